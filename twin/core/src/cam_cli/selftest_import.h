// The CAM self-test's checks of the drawing importers: SVG path data, SVG documents and DXF
// drawings read from literals. Each test function prints its checks through `check`.
#pragma once

struct jb_buf;

// Rows 74 to 89: the heart of path data, compact numbers, scaled radii, errors with their place;
// an SVG document; DXF drawings joined, in inches, with curves, hostile and large.
void import_test(void);
// Appends the DXF drawing the checks read by that name ("D1" to "D6", "hatch") to out; false for
// another name.
bool import_dxf(const char *name, jb_buf *out);
