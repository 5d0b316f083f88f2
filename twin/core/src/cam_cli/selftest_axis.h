// The CAM self-test's checks of the medial axis, V-carving along it and shape summaries. Each
// test function prints its checks through `check`.
#pragma once

// Rows 99 to 104: the middle lines of a rectangle, a circle and a ring; a rectangle V-carved to
// its depth cap; the heart's and a dumbbell's summaries.
void axis_test(void);
