// Collision zones. Stand-in until the zone tests are built: nothing collides and nothing comes
// near; only the plunger is found, as the last item flagged as the setter's probe.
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
