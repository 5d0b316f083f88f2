// The CAM self-test's nesting checks: parts on a plate, into notches and holes, seeded random
// parts, an outline of many short lines, and nested jobs with their tools and features. Each
// test function prints its checks through `check`.
#pragma once

// Rows 8 to 10: edge to edge from the bottom left, a disc into an L's notch, a bar only turned.
void nest_test(void);
// Row 11: 24 seeded random cases, each nested twice.
void nest_fuzz_test(void);
// Row 12: discs into a ring's hole; none with the holes taken as filled.
void nest_holes_test(void);
// Row 13: a disc of 2,000 short lines, 6 copies within 30 s.
void nest_lines_test(void);
// Row 14: the cut-outs of a nest whose parts drill with another tool go back to the job's tool.
void nest_tools_test(void);
// Row 54: a part's features turned a quarter and moved.
void nest_features_test(void);
// Row 55: washers laid out on a plate and the job of features the nest makes.
void nest_job_test(void);
