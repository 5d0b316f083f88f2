// World persistence: the machine's state kept between runs, and its odometers.
#pragma once

// One step the physics executed on an axis (+1 or -1); the third argument is not used.
void world_odo_step(int axis, int dir, int unused);
// Seconds of spindle running time.
void world_odo_spindle(double s);

// Whether the world was restored from its folder, its save time and the seconds the machine stood
// switched off.
bool world_loaded(void);
const char *world_saved_at(void);
double world_off_s(void);
