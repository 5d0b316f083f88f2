// Single-stroke text: a text laid out in the Hershey Roman Simplex, Roman Duplex or Script
// Simplex font as open strokes in millimetres, for engraving along the lines.
#pragma once

#include <cstddef>
#include <cstdint>

#include "cam/cam_import.h"

// Appends the strokes as open paths; the first line's baseline on y = 0 from x = 0 (left), about
// x = 0 (align 1) or ending at x = 0 (align 2); lines go down by line_gap x height. font null or
// "" is "simplex". On failure false with one sentence in err; paths added so far stay.
bool cam_font_text(const char *text, const char *font, int align, cam_shape_t *shape, char *err, size_t errn,
                   double height, double spacing, double line_gap);

// The code point at *s, moving *s past it; a bad sequence reads as U+FFFD (one byte skipped).
uint32_t cam_utf8_next(const char **s);
