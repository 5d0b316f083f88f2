// World persistence. Stand-in until the world folder is built: the odometers count nothing.
#include "session/world.h"

void world_odo_step(int, int, int) {}
void world_odo_spindle(double) {}

// Nothing is restored until the world folder exists.
bool world_loaded(void) { return false; }
const char *world_saved_at(void) { return ""; }
double world_off_s(void) { return 0; }
