// Geometric and thermal errors of the machine's axes: lead, straightness and angular errors,
// squareness, the nut's play, and the growth of screws, spindle and frame as they warm.
#pragma once

#include <cstddef>

struct json_node;

// Reads the archive's "accuracy" section; false with a message in msg.
bool geom_load(json_node *root, char *msg, size_t size);
// --geom: 1 on, 0 off, -1 as the archive says; applied at the next load.
void geom_force(int n);

bool geom_on(void);
bool geom_thermal_dynamic(void);   // on, with the dynamic thermal model
// Where the carriage stands along its axis for that axis position (what the limit sensors see).
double geom_carriage(int axis, double position);
void geom_tip(const double axes[3], double tip[3]);   // the tool tip with the errors applied
const double *geom_last_tip(void);
void geom_error(double out[3]);                       // last tip less last axis positions
void geom_commit(const double axes[3]);               // the axes moved; only when on
void geom_reset(const double axes[3]);                // power-on
void geom_thermal_start(void);
// A thermal state: 0-2 screw rise of X, Y, Z (K), 3 spindle growth (um), 4 frame, 5 ambient (K).
void geom_set_thermal(int index, double value);
double geom_thermal_get(int index);
void geom_thermal_cool(double seconds);   // the machine stood switched off that long
// The workpiece's placed position as the thermal datum; null restores the default.
struct stock_pose_t;
void geom_set_datum(const stock_pose_t *pose);
double geom_frame_dt(void);     // K, 0 when off
double geom_ambient_dt(void);   // K, 0 when off
double geom_texp(double x);     // e^x, 0 below -700
// The run summary's "geom" member.
void geom_summary(char *buf, size_t size);
