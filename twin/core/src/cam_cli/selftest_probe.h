// The CAM self-test's touch-probe checks: each cycle's program is run against analytic surfaces
// and an analytic probe instead of a machine, and its reports evaluated back.
#pragma once

// Row 24: edge, corners, bore, boss, surface, ring calibration and the refusals, and [PRB:] lines.
void probe_cycles_test(void);
