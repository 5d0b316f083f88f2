// The CAM self-test's ISO fits check.
#pragma once

// Row 51: ISO 286's deviations, fits as written, sized programs and fits in inspection.
void fits_test(void);
