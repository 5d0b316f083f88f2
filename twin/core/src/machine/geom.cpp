// Geometric and thermal errors. Stand-in until the error model is built: the model stays off,
// so carriages and the tool tip are the axis positions themselves.
#include "machine/geom.h"

static double g_last_tip[3];

bool geom_load(json_node *, char *, size_t) { return true; }

bool geom_on(void) { return false; }

double geom_carriage(int, double position) { return position; }

void geom_tip(const double axes[3], double tip[3])
{
    for (int a = 0; a < 3; a++) tip[a] = axes[a];
}

const double *geom_last_tip(void) { return g_last_tip; }

void geom_commit(const double axes[3]) { geom_tip(axes, g_last_tip); }

void geom_reset(const double axes[3]) { geom_tip(axes, g_last_tip); }

void geom_thermal_start(void) {}
void geom_set_thermal(int, double) {}
void geom_set_datum(const stock_pose_t *) {}
