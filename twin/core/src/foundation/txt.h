// The controller's alarm texts as the program shows them, translated in the context "alarm".
#pragma once

#include <cstddef>
#include <cstdint>

// The text of a controller alarm (English inside i18n_english_begin); "" for an unknown code.
const char *txt_alarm(int32_t code);

// The controller's line followed by its explanation in parentheses for "error:N" and "ALARM:N"
// with a known number; null for other lines. Stand-in until the error texts are built: none.
const char *txt_explain(const char *line, char *buf, size_t size);

// The UTF-8 text in plain ASCII ("!" as ".", "?" as "_", "~" as "-", controls as blanks); the
// length written. Stand-in until the letter table is built: other bytes above 127 are dropped.
size_t plain_ascii(char *out, size_t room, const char *text);
