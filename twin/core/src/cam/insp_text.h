// Texts the probing and inspection modules share: messages into the caller's buffer and fixed
// fields cut on a character boundary. The fits module writes its messages with them too.
#pragma once

#include <cstddef>

// snprintf into the caller's message buffer (which may be absent); returns 0, the failure.
int insp_say(char *msg, size_t msgsz, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
// Copies at most size - 1 of the first n bytes of src, cut on a UTF-8 character boundary.
void insp_copy_cut(char *dst, size_t size, const char *src, size_t n);
// The same for the whole text.
void insp_copy(char *dst, size_t size, const char *src);
