// The CAM self-test's checks of regions, offsets, bands and fitted arcs against exact geometry.
// Each test function prints its checks through `check`.
#pragma once

// Rows 60 to 70: a circle and a plate with a hole made regions, shrunk and grown; points inside;
// a band round a line; arcs fitted to a circle's chords and to a straight run.
void region_test(void);
// Row 105: 40 seeded random outlines, each offset 7 ways and tested point by point against the
// definition of an offset.
void offset_fuzz_test(void);
