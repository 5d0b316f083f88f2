// The CAM self-test's checks of the standard cutters and of the material names of other standards,
// with the inch fractions the cutters' names are written in.
#pragma once

#include <cstddef>

// A length in mm as a machinist writes it in inches: the simplest fraction of 1/64" with the
// inch mark ("1/4\"", "1 1/8\"", "1\""); the text's length, or 0 (out empty) when the length is
// not a positive multiple of 1/64".
int inch_fraction(char out[24], double mm);

// Row 119: each standard cutter read, found at its own index and named as its spec says; the
// lookups and the reamer.
void tool_std_test(void);
// Rows 120 and 121: the names of other standards read as the catalogue's codes, the generator
// and set-ups on them; each name tagged with its system and the closest grades.
void material_alias_test(void);
