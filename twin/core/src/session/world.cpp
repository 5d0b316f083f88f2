// World persistence. Stand-in until the world folder is built: the odometers count nothing.
#include "session/world.h"

void world_odo_step(int, int, int) {}
void world_odo_spindle(double) {}
