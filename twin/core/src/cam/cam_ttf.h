// Outline text: a text laid out in a TrueType or OpenType font (the built-in Noto Sans or a font
// of the computer's) as closed glyph outlines in millimetres, curves fitted with arcs.
#pragma once

#include <cstddef>
#include <string>

#include "cam/cam_import.h"

// True when the name means an outline font: "sans", "noto", "noto sans", a known family name
// ("Arial", "宋体" ...) or a font file's name (.ttf, .ttc, .otf), letter case ignored.
bool cam_ttf_is_font(const char *name);
// Appends the outlines as closed paths; the first line's baseline on y = 0 from x = 0 (left),
// centred (align 1) or ending at x = 0 (align 2); lines go down by line_gap x height (0: 1.6).
// spacing is extra mm after each character. On failure false with one sentence in err; paths
// added so far stay.
bool cam_ttf_text(const char *text, const char *font, int align, cam_shape_t *shape, char *err, size_t errn,
                  double height, double spacing, double line_gap, double tol);
// The folders the computer's fonts are looked for in (at most 4): their count.
int cam_ttf_folders(std::string out[4]);
