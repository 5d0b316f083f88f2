// Collision zones. Stand-in until the zone tests are built: nothing collides and nothing comes
// near; only the plunger is found, as the last item flagged as the setter's probe, and the
// mounted tool's parts join the spindle stack.
#include "machine/zone.h"

#include "machine/machine.h"

int zone_hit(const double *, const double *, int *, int *) { return 0; }
void note_collision(const char *, const char *, const double *, uint64_t) {}
void near_check(const double *) {}
void group_near_check(const double *) {}

int zone_plunger(void)
{
    int found = -1;
    for (int i = 1; i < plant_cfg.n_zone_items; i++)
        if (plant_cfg.zone_items[i].probe) found = i;
    return found;
}

void plant_tool_parts(const spindle_part *parts, int n)
{
    int base = plant_cfg.n_spindle_base, k = 0;
    for (; k < n && base + k < PLANT_MAX_SPINDLE_PARTS; k++) {
        spindle_part p = parts[k];
        if (p.h1 <= 0) p.h1 = plant_cfg.spindle_parts[0].h1;
        plant_cfg.spindle_parts[base + k] = p;
    }
    plant_cfg.n_spindle_parts = base + k;
}
