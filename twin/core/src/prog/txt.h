// The controller's error and alarm explanations and the names of the machine's parts, kept by
// the host and translated at the moment they are looked up.
#pragma once

#include <cstddef>
#include <cstdint>

// The user's name of one machine part node; unknown nodes come back unchanged.
char *txt_part(const char *name, char *buf, size_t size);
// "a/b": "<a> hit <b>"; without a slash the one node's name.
char *txt_collision(const char *pair, char *buf, size_t size);
// "a/b": "<a> to <b>" (the caller adds the distance); without a slash the one node's name.
char *txt_near(const char *pair, char *buf, size_t size);
// The translated text of an error or alarm code; "" for a code that is not in the table.
const char *txt_error(int32_t code);
const char *txt_alarm(int32_t code);
// "error:N" or "ALARM:N" followed by its explanation in brackets; null when there is none.
char *txt_explain(const char *line, char *buf, size_t size);
// The browser's "texts" message in the current language: its length, or -1 when it does not
// fit (the destination is then untouched).
int txt_json(char *dst, size_t size);
