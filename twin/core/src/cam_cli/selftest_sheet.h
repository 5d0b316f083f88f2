// The CAM self-test's setup-sheet checks: the page's exact texts for a job in two setups, and
// what it says, and never says, about a program it reads only in part.
#pragma once

// Row 33: two setups on the vise, on clamps, on tape; a setup without operations refused.
void sheet_test(void);
// Row 34: a program longer than the preview reads, and one with more operations than kept.
void sheet_part_test(void);
