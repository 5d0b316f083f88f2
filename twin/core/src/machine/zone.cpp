// Collision zones. Stand-in until the zone tests are built: nothing collides and nothing comes
// near; only the plunger is found, as the last item flagged as the setter's probe, and the
// mounted tool's parts join the spindle stack.
#include "machine/zone.h"

#include <cstdlib>
#include <cstring>

#include "machine/machine.h"
#include "sim/sim.h"

int zone_hit(const double *, const double *, int *, int *) { return 0; }
void note_collision(const char *, const char *, const double *, uint64_t) {}
void near_check(const double *) {}
void group_near_check(const double *) {}
void plant_collision_with(const char *part, const char *item, const double point[3])
{
    note_collision(part, item, point, sim.now);
}
void plant_near_with(const char *, const char *, double, const double *) {}

int zone_plunger(void)
{
    int found = -1;
    for (int i = 1; i < plant_cfg.n_zone_items; i++)
        if (plant_cfg.zone_items[i].probe) found = i;
    return found;
}

static void tool_parts_into(plant_cfg_t *cfg, const spindle_part *parts, int n)
{
    int base = cfg->n_spindle_base, k = 0;
    for (; k < n && base + k < PLANT_MAX_SPINDLE_PARTS; k++) {
        spindle_part p = parts[k];
        if (p.h1 <= 0) p.h1 = cfg->spindle_parts[0].h1;
        cfg->spindle_parts[base + k] = p;
    }
    cfg->n_spindle_parts = base + k;
}

void plant_tool_parts(const spindle_part *parts, int n) { tool_parts_into(&plant_cfg, parts, n); }

zone_snap_t *plant_zone_snap(void)
{
    zone_snap_t *s = (zone_snap_t *)malloc(sizeof *s);
    if (!s) return nullptr;
    s->cfg = plant_cfg;
    memcpy(s->groups, plant_groups, sizeof s->groups);
    s->n_groups = plant_n_groups;
    s->group_floor = plant_group_floor;
    return s;
}

void plant_zone_snap_free(zone_snap_t *snap) { free(snap); }

void plant_zone_snap_tool_parts(zone_snap_t *snap, const spindle_part *parts, int n, double radius, double extra_mm)
{
    if (snap->cfg.n_spindle_base > 0) snap->cfg.spindle_parts[0].r = radius;
    snap->cfg.tool_extra_mm = extra_mm;
    tool_parts_into(&snap->cfg, parts, n);
}
