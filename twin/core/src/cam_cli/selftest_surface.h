// The CAM self-test's checks of work on a stored dome (engraving, roughing, a thread, rest roughing,
// semi-finishing), of the waterline's arcs and the written program's Z, and of how the tool is
// brought to a cut after a change of tool or from the machine's top. Each test function prints
// its checks through `check`.
#pragma once

// Row 37: an engraving that follows the dome.
void surface_engrave_test(void);
// Row 38: 3D roughing's entries where no helix fits.
void rough3d_plunge_test(void);
// Row 39: a thread on the dome's finished slope.
void surface_hole_test(void);
// Row 40: a rest roughing's allowance.
void rest_allow_test(void);
// Row 41: semi-finishes before a 3D finish.
void semi_test(void);
// Rows 42 and 43: the waterline's arcs; the program's Z against the toolpath's.
void level_fit_test(void);
// Rows 46 to 49: across before down after a change of tool, between engravings, in the 3D
// strategies and in the toolpath record.
void m6_across_test(void);
