// The CAM self-test's checks of the CAM's own maths and number texts against the platform's.
// Each test function prints its checks through `check`.
#pragma once

// Rows 56 to 59: sines and the rest against libm over 4,001 angles; numbers written, numbers far
// out of range read, and numbers read to the nearest double.
void math_test(void);
