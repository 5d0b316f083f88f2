// The CAM self-test's checks of the 3D strategies on made-up parts: finishing by each strategy,
// semi-finish, roughing, pencil lines, rest finishing, cancellation and ridge control. Each test
// function prints its checks through `check`.
#pragma once

// Rows 106 to 114: a dome finished three ways, semi-finished and roughed; a boss's pencil line
// and rest; cancellation; the ridges left on a filleted boss.
void finish3d_test(void);
// Row 45: rest roughing between ribs after a larger cutter, and without rest.
void rough3d_rest_test(void);
