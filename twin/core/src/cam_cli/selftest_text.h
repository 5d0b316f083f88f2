// The CAM self-test's checks of the other import sources: placement, formula curves, basic
// shapes, single-stroke and outline text. Each test function prints its checks through `check`.
#pragma once

// Rows 90 to 98: a shape placed too far out, a heart from its formula and a formula that cannot
// be read, a plate with a hole and a slot, strokes and outlines of text and their refusals.
void text_test(void);
