// The CAM self-test's checks of the adaptive clearing planner. The test function prints its
// checks through `check`.
#pragma once

// Rows 71 to 73: a plate with an island cleared within the tool centre's room; two pockets across
// a rib entered on helixes where they are widest and a pocket too tight for one refused; the
// corner behind an island, too tight for a helix, set aside.
void adaptive_test(void);
