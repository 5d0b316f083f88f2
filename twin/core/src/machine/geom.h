// Geometric and thermal errors of the machine's axes.
#pragma once

#include <cstddef>

struct json_node;

// Reads the archive's "accuracy" section; false with a message in msg.
bool geom_load(json_node *root, char *msg, size_t size);

bool geom_on(void);
// Where the carriage stands along its axis for that axis position (what the limit sensors see).
double geom_carriage(int axis, double position);
void geom_tip(const double axes[3], double tip[3]);   // the tool tip with the errors applied
const double *geom_last_tip(void);
void geom_commit(const double axes[3]);               // the axes moved; only when on
void geom_reset(const double axes[3]);                // power-on
void geom_thermal_start(void);
// A thermal state: 0-2 screw rise of X, Y, Z (K), 3 spindle growth (um), 4 frame, 5 ambient (K).
void geom_set_thermal(int index, double value);
// The workpiece's placed position as the thermal datum; null restores the default.
struct stock_pose_t;
void geom_set_datum(const stock_pose_t *pose);
