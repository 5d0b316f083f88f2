// SVG documents into paths in millimetres: the page from width, height and viewBox, the drawing
// elements walked with their transforms and `use` references, and a note of what was left out.
// The result stays in page orientation (Y down, origin at the page's top-left corner).
#pragma once

#include <cstddef>

#include "cam/cam_path.h"

// Appends the document's shapes to the set and writes the page's width and height in mm; true
// when at least one path was added. notes (may be null) is emptied, then gets what was left out.
// On failure false with one sentence in err, and the set is as before. tolerance <= 0 means
// 0.005 mm, px_per_inch <= 0 means 96.
bool cam_svg_doc(const char *text, cam_paths_t *set, double page[2], char *notes, size_t notesn, char *err,
                 double tolerance, double px_per_inch, size_t errn);
