// Joining open pieces: drops pieces drawn twice, chains open pieces whose ends meet into longer
// paths, closes a chain whose ends meet, and drops duplicates again.
#pragma once

#include "cam/cam_path.h"

// Works in place; the survivors keep their input order. joined counts the pieces attached to
// others, twice the paths dropped as copies. 0 with the set unchanged for tol <= 0 or no scratch
// memory; 0 with a valid but incomplete set when memory runs out while a chain grows.
int cam_paths_join(cam_paths_t *set, int *joined, int *twice, double tol);
