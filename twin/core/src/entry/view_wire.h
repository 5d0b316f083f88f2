// The 3D view's hook entries that the studio model answers.
#pragma once

void view_wire(void);   // part of the run's wiring
