// G-code output safety: text made safe for the controller that reads programs byte by byte.
#pragma once

#include <cstddef>

// Writes the UTF-8 text as plain ASCII a G-code comment can hold: the controller's real-time
// characters replaced, accented letters and signs spelled out, anything else an underscore.
// Returns the bytes written (without the terminating zero); a capacity of 0 writes nothing.
size_t plain_ascii(char *dst, size_t cap, const char *text);
