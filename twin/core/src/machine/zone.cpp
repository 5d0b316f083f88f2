// Collision zones: the spindle stack and the machine groups against the table, its items, the
// set-up's fixtures and the workpiece's box, in the table frame (origin at the table's centre,
// z = 0 on its top). Every step asks zone_hit, so it rejects early: by the highest item top,
// then by the circle around all items.
#include "machine/zone.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "machine/machine.h"
#include "machine/plant.h"
#include "sim/sim.h"
#include "sim/trace.h"

namespace {

// Values every test starts from, recomputed when the items change.
struct derived {
    double top;          // highest item top (items 1 ..), at least 0
    int plunger;         // the setter's plunger, -1 without one
    double c[2], r;      // circle around the items in plan
    double piece_r_max;  // widest spindle part
};

// The geometry a test or cast works on: the live configuration or a snapshot.
struct geo {
    const plant_cfg_t *cfg;
    const gbox *groups;
    int n_groups;
    double group_floor;
    derived d;
    zone_item work;
    bool has_work;
};

// These starting values match what zone_derive gives a configuration with fewer than two items.
// The huge r keeps farther false, so until the items are derived every test walks all of them.
derived D = {0, -1, {0, 0}, 1.4142135623730951e9, 0};
// The deepest z reach of spindle part 0 into a cuttable item. spindle_hit raises it,
// zone_derive(void) resets it to 0, and plant_cut_into reads it.
double g_cut_into;
// Index 0 throttles the spindle near-miss test and index 1 the groups' test; see near_due.
uint64_t g_near_tick[2];
bool g_near_ran[2];
// The pair name and tick of the last reported near miss, used to fold repeats of one pair into one
// report.
char g_last_near[40];
uint64_t g_last_near_tick, g_last_coll_tick;

// Tick spans, compared as doubles against tick differences. A repeat of the same pair within
// TICKS_COLL or TICKS_NEAR only refreshes the stored tick, and near tests closer together than
// TICKS_NEAR_TEST are skipped.
const double TICKS_COLL = 2399999, TICKS_NEAR = 11999999, TICKS_NEAR_TEST = 120000;

// Item 0 is left out of the top, the plunger and the circle, so reach's answer of 1 keeps only
// item 0. Example: items spanning x -100..100 and y -50..50 give c = (0, 0) and r = hypot(200,
// 100) / 2 ≈ 111.8. When several items have the probe flag, the last one becomes the plunger.
derived zone_derive(const plant_cfg_t *cfg)
{
    derived d = {0, -1, {0, 0}, 1.4142135623730951e9, 0};
    double lo[2] = {HUGE_VAL, HUGE_VAL}, hi[2] = {-HUGE_VAL, -HUGE_VAL};
    for (int i = 1; i < cfg->n_zone_items; i++) {
        const zone_item &z = cfg->zone_items[i];
        if (z.max[2] > d.top) d.top = z.max[2];
        if (z.probe) d.plunger = i;
        for (int k = 0; k < 2; k++) {
            lo[k] = fmin(lo[k], z.min[k]);
            hi[k] = fmax(hi[k], z.max[k]);
        }
    }
    // With no item past item 0, lo and hi are still infinite, so the starting centre and radius
    // are kept.
    if (cfg->n_zone_items >= 2) {
        d.c[0] = (lo[0] + hi[0]) / 2;
        d.c[1] = (lo[1] + hi[1]) / 2;
        d.r = hypot(hi[0] - lo[0], hi[1] - lo[1]) / 2;
    }
    for (int i = 0; i < cfg->n_spindle_parts; i++) d.piece_r_max = fmax(d.piece_r_max, cfg->spindle_parts[i].r);
    return d;
}

bool starts_with(const char *s, const char *prefix) { return strncmp(s, prefix, strlen(prefix)) == 0; }

// Converts the workpiece bounds into the table frame: x and y less table_origin, z less
// ref_tip_on_table_z. It calls plant_work_hook.bounds unchecked, so callers must first make sure
// the hook is set; work_box does this.
__attribute__((noinline)) bool work_box_fill(zone_item *w)
{
    double lo[3], hi[3];
    if (!plant_work_hook.bounds(lo, hi)) return false;
    // Asked several times a step: one copy of a filled record, not a clear (rep stos) and a print.
    static const zone_item blank = [] {
        zone_item z{};
        snprintf(z.name, sizeof z.name, "workpiece");
        z.is_box = 1;
        return z;
    }();
    *w = blank;
    for (int k = 0; k < 2; k++) {
        w->min[k] = lo[k] - plant_cfg.table_origin[k];
        w->max[k] = hi[k] - plant_cfg.table_origin[k];
    }
    w->min[2] = lo[2] - plant_cfg.ref_tip_on_table_z;
    w->max[2] = hi[2] - plant_cfg.ref_tip_on_table_z;
    return true;
}

// Table-frame box of the workpiece, false without one. Every step asks, mostly with none.
inline bool work_box(zone_item *w)
{
    if (!plant_work_hook.bounds || !plant_work_active()) return false;
    return work_box_fill(w);
}

// D is copied by value, so a later zone_derive leaves a geo that is already built unchanged.
geo live(bool with_work)
{
    geo g = {&plant_cfg, plant_groups, plant_n_groups, plant_group_floor, D, {}, false};
    if (with_work) g.has_work = work_box(&g.work);
    return g;
}

// The bottom is tip_z + h0. Part 0 and the tool parts (index n_spindle_base and up) are also
// lowered by tool_extra_mm; base parts 1 .. n_spindle_base-1 are not. Example: tip_z 10, h0 0 and
// extra 25 give -15 for part 0.
double part_bottom(const plant_cfg_t *cfg, int i, double tip_z)
{
    const spindle_part &p = cfg->spindle_parts[i];
    double b = tip_z + p.h0;
    if (i == 0 || i >= cfg->n_spindle_base) b -= cfg->tool_extra_mm;
    return b;
}

// y always follows pos. x follows it only for moves ≥ 1, and z only for moves == 2. Otherwise the
// group's box stays where it was configured in the table frame.
void place_group(const plant_cfg_t *cfg, const gbox &g, const double pos[3], double lo[3], double hi[3])
{
    double off[3] = {0, pos[1] - cfg->table_origin[1], 0};
    if (g.moves >= 1) off[0] = pos[0] - cfg->table_origin[0];
    if (g.moves == 2) off[2] = pos[2] - cfg->ref_tip_on_table_z;
    for (int k = 0; k < 3; k++) {
        lo[k] = g.min[k] + off[k];
        hi[k] = g.max[k] + off[k];
    }
}

// The inequalities are strict, so boxes that only share a face do not overlap.
bool boxes_overlap(const double lo[3], const double hi[3], const zone_item &z)
{
    for (int k = 0; k < 3; k++)
        if (!(lo[k] < z.max[k] && z.min[k] < hi[k])) return false;
    return true;
}

// The gap on each axis is clamped at 0, and the result is the length of these gaps. Overlapping or
// touching boxes give 0. Example: gaps of 3 and 4 on two axes give 5.
double box_gap(const double lo[3], const double hi[3], const zone_item &z)
{
    double s = 0;
    for (int k = 0; k < 3; k++) {
        double g = fmax(fmax(z.min[k] - hi[k], lo[k] - z.max[k]), 0);
        s += g * g;
    }
    return sqrt(s);
}

// Distance in plan from (x, y) to the item's outline, 0 inside.
double plan_gap(const zone_item &z, double x, double y)
{
    // A circular item gives the distance from its centre less its radius.
    if (!z.is_box) return hypot(x - z.cx, y - z.cy) - z.r;
    double du, dv;
    // A rotated box is measured in its own frame. fabs folds the point into one quadrant, so only
    // the excess past half_len and half_wid counts.
    if (z.rotated) {
        double u = fabs((x - z.cx) * z.cos + (y - z.cy) * z.sin), v = fabs((y - z.cy) * z.cos - (x - z.cx) * z.sin);
        du = fmax(u - z.half_len, 0);
        dv = fmax(v - z.half_wid, 0);
    } else {
        du = fmax(fmax(z.min[0] - x, x - z.max[0]), 0);
        dv = fmax(fmax(z.min[1] - y, y - z.max[1]), 0);
    }
    return hypot(du, dv);
}

// The workpiece box counts only when the geo holds one.
double highest_top(const geo &g) { return g.has_work ? fmax(g.d.top, g.work.max[2]) : g.d.top; }

// The same for the live items beside the workpiece's box, when there is one.
double top_with(bool has_work, const zone_item &work) { return has_work ? fmax(D.top, work.max[2]) : D.top; }

// Whether hypot(du, dv) > r, the squares deciding where they lie well clear of r's (hypot is
// within an ulp); a near case, or an r whose square would lose its bits, takes hypot itself.
bool farther(double du, double dv, double r)
{
    // Outside this range r * r could overflow or underflow. Example: du 3, dv 4 and r 4.9 give s =
    // 25 against r2 = 24.01, so the answer is true without calling hypot.
    if (r > 1e-100 && r < 1e100) {
        double s = du * du + dv * dv, r2 = r * r;
        if (s > r2 * (1 + 1e-9)) return true;
        if (s < r2 * (1 - 1e-9)) return false;
    }
    return hypot(du, dv) > r;
}

// The items the spindle at (x, y) can reach: all, or only the table when it is far from them.
int reach(const geo &g, double x, double y, double margin)
{
    // The margin widens the circle by the widest spindle part plus the near-miss distance, so
    // nothing within reach is dropped.
    bool far = farther(x - g.d.c[0], y - g.d.c[1], g.d.r + g.d.piece_r_max + margin);
    return far ? 1 : g.cfg->n_zone_items;
}

void join(char *out, size_t size, const char *a, const char *b) { snprintf(out, size, "%s/%s", a, b); }

} // namespace

bool zone_overlap(const zone_item *z, double r, double x, double y)
{
    // The test is strict, so a circle that only touches the item does not overlap. A circular item
    // compares squared distances, which avoids a square root.
    if (!z->is_box) return (r + z->r) * (r + z->r) > (x - z->cx) * (x - z->cx) + (y - z->cy) * (y - z->cy);
    double du, dv;
    if (z->rotated) {
        double u = fabs((x - z->cx) * z->cos + (y - z->cy) * z->sin), v = fabs((y - z->cy) * z->cos - (x - z->cx) * z->sin);
        du = fmax(u - z->half_len, 0);
        dv = fmax(v - z->half_wid, 0);
    } else {
        du = fmax(fmax(z->min[0] - x, x - z->max[0]), 0);
        dv = fmax(fmax(z->min[1] - y, y - z->max[1]), 0);
    }
    // A box uses the same excess per axis as plan_gap, compared squared against r.
    return r * r > du * du + dv * dv;
}

void zone_derive(void)
{
    // plant_set_fixture calls this after changing items; resetting g_cut_into starts a new depth
    // record with the new set-up.
    D = zone_derive(&plant_cfg);
    g_cut_into = 0;
}

int zone_plunger(void) { return D.plunger; }

// The moving groups against the workpiece's box and the items; past the floor test.
__attribute__((noinline)) static int groups_hit(const double pos[3], bool has_work, const zone_item &work, int *part,
                                                int *item)
{
    // Returns the first overlap found, not the worst. Groups report part 100 + i, which keeps them
    // apart from spindle part indices.
    const plant_cfg_t &c = plant_cfg;
    for (int i = 0; i < plant_n_groups; i++) {
        double lo[3], hi[3];
        place_group(&c, plant_groups[i], pos, lo, hi);
        // The workpiece has no item number; the caller names it by the workpiece's box.
        if (has_work && boxes_overlap(lo, hi, work)) {
            *part = 100 + i;
            *item = -1;
            return 1;
        }
        for (int k = 0; k < c.n_zone_items; k++)
            if (boxes_overlap(lo, hi, c.zone_items[k])) {
                *part = 100 + i;
                *item = k;
                return 1;
            }
    }
    return 0;
}

// The spindle stack against the items; past the test of the lowest part against the highest top.
__attribute__((noinline)) static int spindle_hit(const double prev[3], const double pos[3], int *part, int *item)
{
    const plant_cfg_t &c = plant_cfg;
    // The spindle's plan position in the table frame. farther is called with no margin here,
    // unlike the near test.
    double tip_z = pos[2] - c.ref_tip_on_table_z, x = pos[0] - c.table_origin[0], y = pos[1] - c.table_origin[1];
    bool far = farther(x - D.c[0], y - D.c[1], D.r + D.piece_r_max);
    int n_items = far ? 1 : c.n_zone_items;
    // The previous position matters only to the plunger rule below.
    double px = prev[0] - c.table_origin[0], py = prev[1] - c.table_origin[1];
    double prev_bottom = part_bottom(&c, 0, prev[2] - c.ref_tip_on_table_z);
    for (int i = 0; i < c.n_spindle_parts; i++) {
        const spindle_part &p = c.spindle_parts[i];
        double bottom = part_bottom(&c, i, tip_z), top = tip_z + p.h1;
        // A part whose bottom is at or above every item top cannot touch any item.
        if (bottom >= D.top) continue;
        for (int k = 0; k < n_items; k++) {
            const zone_item &z = c.zone_items[k];
            if (!(bottom < z.max[2] && z.min[2] < top) || !zone_overlap(&z, p.r, x, y)) continue;
            // Part 0 entering a cuttable item is recorded as a depth, not as a collision. Example:
            // an item top at 20 and a bottom at 18.5 raise g_cut_into to at least 1.5.
            if (z.cuttable && i == 0) {
                g_cut_into = fmax(g_cut_into, z.max[2] - bottom);
                continue;
            }
            // Pressing the setter is allowed only when part 0 covers the plunger in plan both
            // before and now, and neither bottom has gone below the plunger top less the
            // overtravel. Example: top 50 and overtravel 3 give a floor of 47; a bottom at 48
            // passes, and a bottom at 46 collides.
            if (k == D.plunger && i == 0) {
                double floor = z.max[2] - c.setter_overtravel_mm;
                if (zone_overlap(&z, p.r, px, py) && prev_bottom >= floor && bottom >= floor) continue;
            }
            *part = i;
            *item = k;
            return 1;
        }
    }
    return 0;
}

// The groups' test with a workpiece that may have a box.
__attribute__((noinline)) static int groups_hit_work(const double pos[3], int *part, int *item)
{
    zone_item work;
    bool has_work = work_box_fill(&work);
    // The && keeps groups_hit from running unless the highest top, counting the workpiece box, is
    // above the groups' floor.
    return top_with(has_work, work) > plant_group_floor && groups_hit(pos, has_work, work, part, item);
}

// Passed only with has_work false, so its fields are never read.
const zone_item NO_WORK = {};

// Groups are tested before the spindle, and the first hit wins. part and item are written only on
// a hit. The spindle test looks at the items alone; only the groups see the workpiece box.
int zone_hit(const double prev[3], const double pos[3], int *part, int *item)
{
    const plant_cfg_t &c = plant_cfg;
    if (plant_n_groups > 0) {
        // Every step comes here, nearly always without a workpiece and below the groups' floor.
        if (plant_work_hook.bounds && plant_work_active()) {
            if (groups_hit_work(pos, part, item)) return 1;
        } else if (D.top > plant_group_floor && groups_hit(pos, false, NO_WORK, part, item)) {
            return 1;
        }
    }
    if (c.n_spindle_parts <= 0) return 0;
    // This cheap rejection uses the same lowest bottom that spindle_hit computes for part 0.
    if (D.top <= part_bottom(&c, 0, pos[2] - c.ref_tip_on_table_z)) return 0;
    return spindle_hit(prev, pos, part, item);
}

void note_collision(const char *part, const char *item, const double point[3], uint64_t tick)
{
    char name[40];
    // snprintf limits the "part/item" name to 39 characters.
    join(name, sizeof name, part, item);
    // setter_hit is set on every call that names a setter item, repeats included.
    if (starts_with(item, "setter")) plant.setter_hit = 1;
    // A tick earlier than the stored one, as after a rewind, also counts as a repeat. A long
    // contact with one pair is therefore counted once, as long as each step falls within
    // TICKS_COLL of the last.
    if (plant.collisions > 0 && !strcmp(name, plant.last_collision) &&
        (tick < g_last_coll_tick || (double)(tick - g_last_coll_tick) <= TICKS_COLL)) {
        g_last_coll_tick = tick;
        return;
    }
    g_last_coll_tick = tick;
    plant.collisions++;
    // A whole 40-byte name is copied, so last_collision and first_collision must each hold at
    // least 40 bytes.
    memcpy(plant.last_collision, name, sizeof name);
    if (plant_hook.collision) plant_hook.collision(name);
    // The pair, point and tick of the first collision are kept until collisions is cleared
    // elsewhere.
    if (plant.collisions == 1) {
        memcpy(plant.first_collision, name, sizeof name);
        memcpy(plant.first_collision_at, point, sizeof plant.first_collision_at);
        plant.first_collision_tick = tick;
    }
    trace_event_at(tick, "collision %s %.4f %.4f %.4f", name, point[0], point[1], point[2]);
}

void plant_collision_with(const char *part, const char *item, const double point[3])
{
    char cut[20];
    // The item name is cut to 19 characters before the names are joined.
    snprintf(cut, sizeof cut, "%s", item);
    note_collision(part, cut, point, sim.now);
}

void plant_near_with(const char *part, const char *item, double d, const double point[3])
{
    char name[40];
    join(name, sizeof name, part, item);
    // The tag is printed as two fields: the bits above 21 as one number, and the low 21 bits as
    // the other.
    uint32_t tag = sim.powered && plant_hook.exec_tag ? (uint32_t)plant_hook.exec_tag() : 0;
    // The near hook hears every call, including the repeats that are folded away below.
    if (plant_hook.near) plant_hook.near(d);
    // nearest_mm == 0 means no near miss has been recorded yet, so the first distance always
    // replaces it.
    if (plant.nearest_mm == 0 || plant.nearest_mm > d) {
        plant.nearest_mm = d;
        memcpy(plant.nearest_pair, name, sizeof name);
        memcpy(plant.nearest_at, point, sizeof plant.nearest_at);
        plant.nearest_tag = tag;
    }
    uint64_t now = sim.now;
    if (plant.near_misses > 0 && !strcmp(name, g_last_near) &&
        (now < g_last_near_tick || (double)(now - g_last_near_tick) <= TICKS_NEAR)) {
        g_last_near_tick = now;
        return;
    }
    g_last_near_tick = now;
    memcpy(g_last_near, name, sizeof name);
    // near_misses keeps counting, but only the first 20 misses are traced.
    if (++plant.near_misses <= 20)
        trace_event("near miss %s %.2f mm at %.3f %.3f %.3f (line %u:%d)", name, d, point[0], point[1], point[2],
                    tag >> 21, (int)(tag & 0x1FFFFF));
}

// At most one test of each kind every 5 ms.
static bool near_due(int which)
{
    if (plant_cfg.near_miss_mm <= 0) return false;
    // A clock that has gone back (now earlier than the stored tick) lets the test run again at
    // once.
    if (g_near_ran[which] && sim.now >= g_near_tick[which] && (double)(sim.now - g_near_tick[which]) < TICKS_NEAR_TEST)
        return false;
    g_near_ran[which] = true;
    g_near_tick[which] = sim.now;
    return true;
}

// Past the test of the lowest part against the highest top.
__attribute__((noinline)) static void near_check_close(const double pos[3])
{
    const plant_cfg_t &c = plant_cfg;
    double nm = c.near_miss_mm;
    double tip_z = pos[2] - c.ref_tip_on_table_z, x = pos[0] - c.table_origin[0], y = pos[1] - c.table_origin[1];
    // The throttle is checked before the loops, so a skipped call does little work.
    if (!near_due(0)) return;
    geo g = live(false);
    int n_items = reach(g, x, y, nm);
    bool skip_setter = false;
    // While part 0 is pressing the setter within its overtravel (with a 1e-6 tolerance), items
    // named "setter…" are ignored, so the press is not reported as a near miss.
    if (D.plunger >= 0) {
        const zone_item &pl = c.zone_items[D.plunger];
        skip_setter = zone_overlap(&pl, c.spindle_parts[0].r, x, y) &&
                      part_bottom(&c, 0, tip_z) >= pl.max[2] - c.setter_overtravel_mm - 1e-6;
    }
    double best = nm;
    int best_part = -1, best_item = -1;
    for (int i = 0; i < c.n_spindle_parts; i++) {
        const spindle_part &p = c.spindle_parts[i];
        double bottom = part_bottom(&c, i, tip_z), top = tip_z + p.h1;
        // A part whose bottom is at least nm above every top cannot come within nm of any item.
        if (bottom >= D.top + nm) continue;
        for (int k = 0; k < n_items; k++) {
            const zone_item &z = c.zone_items[k];
            if ((i == 0 && z.cuttable) || (skip_setter && starts_with(z.name, "setter"))) continue;
            double gz = fmax(fmax(bottom - z.max[2], z.min[2] - top), 0);
            double gp = plan_gap(z, x, y) - p.r;
            // The plan and vertical gaps combine by hypot only when both are positive; otherwise
            // the positive one is used, and 0 results when neither is.
            double d = gp > 0 && gz > 0 ? hypot(gp, gz) : gp > 0 ? gp : gz;
            // d ≤ 1e-6 means contact, which zone_hit handles, so it is not reported here. best
            // starts at nm, so only gaps under nm are reported, and for equal gaps the first pair
            // found wins.
            if (d > 1e-6 && d < best) {
                best = d;
                best_part = i;
                best_item = k;
            }
        }
    }
    if (best_part >= 0) plant_near_with(c.spindle_parts[best_part].name, c.zone_items[best_item].name, best, pos);
}

void near_check(const double pos[3])
{
    const plant_cfg_t &c = plant_cfg;
    double nm = c.near_miss_mm;
    if (nm <= 0 || c.n_spindle_parts <= 0) return;
    // Without this, near_check_close would run its throttle and loops even when the spindle is far
    // above every item.
    if (part_bottom(&c, 0, pos[2] - c.ref_tip_on_table_z) >= D.top + nm) return;
    near_check_close(pos);
}

// Past the floor test.
__attribute__((noinline)) static void group_near_close(const double pos[3], bool has_work, const zone_item &work)
{
    double nm = plant_cfg.near_miss_mm;
    if (!near_due(1)) return;
    double best = nm;
    int best_group = -1;
    const char *best_item = nullptr;
    for (int i = 0; i < plant_n_groups; i++) {
        double lo[3], hi[3];
        place_group(&plant_cfg, plant_groups[i], pos, lo, hi);
        // k = -1 stands for the workpiece box, which is skipped when there is none.
        for (int k = -1; k < plant_cfg.n_zone_items; k++) {
            if (k < 0 && !has_work) continue;
            const zone_item &z = k < 0 ? work : plant_cfg.zone_items[k];
            double d = box_gap(lo, hi, z);
            if (d > 1e-6 && d < best) {
                best = d;
                best_group = i;
                best_item = z.name;
            }
        }
    }
    if (best_group >= 0) {
        char item[20];
        // The item name is cut to 19 characters, as in plant_collision_with.
        snprintf(item, sizeof item, "%s", best_item);
        plant_near_with(plant_groups[best_group].name, item, best, pos);
    }
}

__attribute__((noinline)) static void group_near_work(const double pos[3], double nm)
{
    zone_item work;
    bool has_work = work_box_fill(&work);
    // Groups whose floor is at least nm above the highest top, counting the workpiece box, cannot
    // come within nm of anything.
    if (!(plant_group_floor < top_with(has_work, work) + nm)) return;
    group_near_close(pos, has_work, work);
}

void group_near_check(const double pos[3])
{
    double nm = plant_cfg.near_miss_mm;
    if (nm <= 0 || plant_n_groups <= 0) return;
    if (plant_work_hook.bounds && plant_work_active()) group_near_work(pos, nm);
    else if (plant_group_floor < D.top + nm) group_near_close(pos, false, NO_WORK);
}

// ---- set-up and tools ---------------------------------------------------------------------------

static void tool_parts_into(plant_cfg_t *cfg, const spindle_part *parts, int n)
{
    // The tool parts go after the base parts, and those beyond PLANT_MAX_SPINDLE_PARTS are
    // dropped. Example: a base of 3, 4 tool parts and a maximum of 6 keep 3 of them, so
    // n_spindle_parts becomes 6.
    int base = cfg->n_spindle_base, k = 0;
    for (; k < n && base + k < PLANT_MAX_SPINDLE_PARTS; k++) {
        spindle_part p = parts[k];
        // A part with no height of its own (h1 ≤ 0) takes the height of part 0.
        if (p.h1 <= 0) p.h1 = cfg->spindle_parts[0].h1;
        cfg->spindle_parts[base + k] = p;
    }
    cfg->n_spindle_parts = base + k;
}

void plant_tool_parts(const spindle_part *parts, int n)
{
    tool_parts_into(&plant_cfg, parts, n);
    // piece_r_max can only grow here; it is recomputed from scratch only by zone_derive.
    for (int i = 0; i < plant_cfg.n_spindle_parts; i++) D.piece_r_max = fmax(D.piece_r_max, plant_cfg.spindle_parts[i].r);
}

void plant_set_fixture(const zone_fixture *parts, int n)
{
    // Fixtures replace the items from n_zone_base on, and items beyond PLANT_MAX_ZONE_ITEMS are
    // dropped. A null parts leaves only the base items.
    int count = plant_cfg.n_zone_base;
    for (int i = 0; parts && i < n && count < PLANT_MAX_ZONE_ITEMS; i++) {
        const zone_fixture &f = parts[i];
        zone_item z = {};
        // sizeof z.name bytes are copied, so f.name must be at least that long; the last byte is
        // then forced to 0.
        memcpy(z.name, f.name, sizeof z.name);
        z.name[sizeof z.name - 1] = 0;
        z.is_box = f.is_box;
        z.cuttable = f.cuttable;
        z.cx = f.cx;
        z.cy = f.cy;
        z.min[2] = f.z0;
        z.max[2] = f.z1;
        double ex, ey;
        if (f.is_box) {
            double a = f.angle_deg * M_PI / 180;
            z.rotated = f.angle_deg != 0;
            z.half_len = f.half_len;
            z.half_wid = f.half_wid;
            z.cos = cos(a);
            z.sin = sin(a);
            // These are the half extents of the rotated rectangle's axis-aligned bounding box.
            // Example: half_len 10, half_wid 5 and 90° give ex ≈ 5 and ey ≈ 10.
            ex = fabs(f.half_len * z.cos) + fabs(f.half_wid * z.sin);
            ey = fabs(f.half_len * z.sin) + fabs(f.half_wid * z.cos);
        } else {
            z.r = f.r;
            ex = ey = f.r;
        }
        z.min[0] = f.cx - ex;
        z.max[0] = f.cx + ex;
        z.min[1] = f.cy - ey;
        z.max[1] = f.cy + ey;
        plant_cfg.zone_items[count++] = z;
    }
    plant_cfg.n_zone_items = count;
    zone_derive();
}

double plant_cut_into(void) { return g_cut_into; }

// ---- snapshots and casts ------------------------------------------------------------------------

zone_snap_t *plant_zone_snap(void)
{
    // Copies the configuration, groups, item top and workpiece box by value, so later casts see
    // the set-up as it was at this moment. Returns nullptr when malloc fails; the caller frees the
    // snapshot with plant_zone_snap_free.
    zone_snap_t *s = (zone_snap_t *)malloc(sizeof *s);
    if (!s) return nullptr;
    s->cfg = plant_cfg;
    memcpy(s->groups, plant_groups, sizeof s->groups);
    s->n_groups = plant_n_groups;
    s->group_floor = plant_group_floor;
    s->zone_top = D.top;
    s->has_work = work_box(&s->work);
    if (!s->has_work) s->work = zone_item{};
    return s;
}

void plant_zone_snap_free(zone_snap_t *snap) { free(snap); }

void plant_zone_snap_tool_parts(zone_snap_t *snap, const spindle_part *parts, int n, double radius, double extra_mm)
{
    // The radius goes on part 0 only when the snapshot has base parts.
    if (snap->cfg.n_spindle_base > 0) snap->cfg.spindle_parts[0].r = radius;
    snap->cfg.tool_extra_mm = extra_mm;
    tool_parts_into(&snap->cfg, parts, n);
}

namespace {

const double NO_HIT = HUGE_VAL;

// First s in [s0, s1] with |a + s d - c| <= rho.
double disc_entry(const double a[2], const double d[2], double cx, double cy, double rho, double s0, double s1)
{
    // Solves |f + s d|² = rho² as dd s² + 2b s + cc = 0, using the reduced discriminant. Example:
    // a (-10, 0), d (20, 0), centre 0 and rho 5 give b -200, cc 75, q 100, and entry at s 0.25.
    double fx = a[0] - cx, fy = a[1] - cy;
    double dd = d[0] * d[0] + d[1] * d[1];
    // With no plan motion, the answer is s0 (not less than 0) if the point is already inside, and
    // no hit otherwise.
    if (dd < 1e-18) return fx * fx + fy * fy <= rho * rho ? fmax(s0, 0) : NO_HIT;
    double b = fx * d[0] + fy * d[1], cc = fx * fx + fy * fy - rho * rho;
    double disc = b * b - dd * cc;
    if (disc < 0) return NO_HIT;
    double q = sqrt(disc), lo = (-b - q) / dd, hi = (-b + q) / dd;
    double e = fmax(lo, s0);
    return e < fmin(hi, s1) ? e : NO_HIT;
}

// First s in [s0, s1] with the point inside |u| <= hu, |v| <= hv (slabs).
double rect_entry(const double a[2], const double d[2], double hu, double hv, double s0, double s1)
{
    double h[2] = {hu, hv};
    for (int k = 0; k < 2; k++) {
        // For an axis with no motion, the point must already lie within the slab for the whole
        // span.
        if (fabs(d[k]) < 1e-15) {
            if (fabs(a[k]) > h[k]) return NO_HIT;
            continue;
        }
        // Each slab cuts [s0, s1] to the times the point is inside it. <= lets a grazing contact
        // count.
        double t0 = (-h[k] - a[k]) / d[k], t1 = (h[k] - a[k]) / d[k];
        if (t0 > t1) std::swap(t0, t1);
        s0 = fmax(s0, t0);
        s1 = fmin(s1, t1);
    }
    return s0 <= s1 ? s0 : NO_HIT;
}

// First s in [s0, s1] at which a circle of radius r moving from a along d touches the item.
double plan_entry(const zone_item &z, const double a[2], const double d[2], double r, double s0, double s1)
{
    // A box grown by r is two rectangles, each widened by r along one axis, plus a disc at each
    // corner; the earliest entry into any of them is the answer.
    if (!z.is_box) return disc_entry(a, d, z.cx, z.cy, z.r + r, s0, s1);
    double cx, cy, hu, hv, co = 1, si = 0;
    if (z.rotated) {
        cx = z.cx, cy = z.cy, hu = z.half_len, hv = z.half_wid, co = z.cos, si = z.sin;
    } else {
        // An unrotated box uses the centre and half sizes of its bounds, with co 1 and si 0.
        cx = (z.min[0] + z.max[0]) / 2, cy = (z.min[1] + z.max[1]) / 2;
        hu = (z.max[0] - z.min[0]) / 2, hv = (z.max[1] - z.min[1]) / 2;
    }
    double ax = a[0] - cx, ay = a[1] - cy;
    // Start and motion are turned into the box's own frame, where the box is centred and
    // axis-aligned.
    double la[2] = {ax * co + ay * si, ay * co - ax * si}, ld[2] = {d[0] * co + d[1] * si, d[1] * co - d[0] * si};
    double best = fmin(rect_entry(la, ld, hu + r, hv, s0, s1), rect_entry(la, ld, hu, hv + r, s0, s1));
    for (int sx = -1; sx <= 1; sx += 2)
        for (int sy = -1; sy <= 1; sy += 2) best = fmin(best, disc_entry(la, ld, sx * hu, sy * hv, r, s0, s1));
    return best;
}

// The s range in which lo + s dz < zmax and zmin < hi + s dz, within [0, 1].
bool z_range(double lo, double hi, double dz, double zmin, double zmax, double *s0, double *s1)
{
    // With no vertical motion, the spans either overlap for the whole move or not at all.
    if (fabs(dz) < 1e-15) {
        *s0 = 0;
        *s1 = 1;
        return lo < zmax && zmin < hi;
    }
    double a0 = (zmax - lo) / dz, a1 = (zmin - hi) / dz;   // lo + s dz = zmax, hi + s dz = zmin
    // Example: lo 0, hi 10, dz -20, zmin 0 and zmax 5 give a0 -0.25 and a1 0.5, so s runs from 0
    // to 0.5.
    double t0 = fmin(a0, a1), t1 = fmax(a0, a1);
    *s0 = fmax(t0, 0);
    *s1 = fmin(t1, 1);
    return *s0 <= *s1;
}

// Finds the earliest fraction t along the straight move from a to b at which any spindle part or
// group first meets an item. Returns false when there is none; otherwise msg gets "who/what".
bool cast(const geo &g, const double a[3], const double b[3], double *t, char *msg, size_t size)
{
    const plant_cfg_t &c = *g.cfg;
    double A[3] = {a[0] - c.table_origin[0], a[1] - c.table_origin[1], a[2] - c.ref_tip_on_table_z};
    double B[3] = {b[0] - c.table_origin[0], b[1] - c.table_origin[1], b[2] - c.ref_tip_on_table_z};
    double d[3] = {B[0] - A[0], B[1] - A[1], B[2] - A[2]};
    double best = NO_HIT;
    const char *who = nullptr, *what = nullptr;
    for (int i = 0; i < c.n_spindle_parts; i++) {
        const spindle_part &p = c.spindle_parts[i];
        double bottom = part_bottom(&c, i, A[2]), top = A[2] + p.h1;
        for (int k = 0; k < c.n_zone_items; k++) {
            const zone_item &z = c.zone_items[k];
            // Part 0 skips cuttable items, and skips the plunger when the move starts at or above
            // the setter's floor.
            if (i == 0 && (z.cuttable || (k == g.d.plunger && bottom >= z.max[2] - c.setter_overtravel_mm))) continue;
            double s0, s1;
            // Plan entry is searched only within the s range where the heights overlap.
            if (!z_range(bottom, top, d[2], z.min[2], z.max[2], &s0, &s1)) continue;
            double e = plan_entry(z, A, d, p.r, s0, s1);
            if (e < best) best = e, who = p.name, what = z.name;
        }
    }
    double top = highest_top(g);
    // Groups are swept only when their floor lies below the highest top plus the vertical travel.
    if (g.n_groups > 0 && g.group_floor < top + fabs(d[2]))
        for (int i = 0; i < g.n_groups; i++) {
            double lo0[3], hi0[3], lo1[3], hi1[3];
            place_group(&c, g.groups[i], a, lo0, hi0);
            place_group(&c, g.groups[i], b, lo1, hi1);
            for (int k = -1; k < c.n_zone_items; k++) {
                if (k < 0 && !g.has_work) continue;
                const zone_item &z = k < 0 ? g.work : c.zone_items[k];
                double s0 = 0, s1 = 1;
                bool ok = true;
                for (int ax = 0; ax < 3 && ok; ax++) {
                    // A group moves by the same amount on each face, so lo's change serves as the
                    // motion on that axis.
                    double m = lo1[ax] - lo0[ax];
                    if (fabs(m) < 1e-15) {
                        ok = lo0[ax] < z.max[ax] && z.min[ax] < hi0[ax];
                        continue;
                    }
                    double t0 = (z.max[ax] - lo0[ax]) / m, t1 = (z.min[ax] - hi0[ax]) / m;
                    if (t0 > t1) std::swap(t0, t1);
                    s0 = fmax(s0, t0);
                    s1 = fmin(s1, t1);
                    // The span must stay open (s0 < s1), so a group only touching an item does not
                    // hit it.
                    ok = s0 < s1;
                }
                if (ok && s0 < best) best = s0, who = g.groups[i].name, what = z.name;
            }
        }
    // !(best <= 1) also rejects NO_HIT.
    if (!(best <= 1)) return false;
    *t = best;
    if (msg && size) join(msg, size, who, what);
    return true;
}

} // namespace

bool plant_zone_cast(const double a[3], const double b[3], double *t, char *msg, size_t size)
{
    return cast(live(true), a, b, t, msg, size);
}

bool plant_zone_cast_snap(const zone_snap_t *snap, const double a[3], const double b[3], double *t, char *msg,
                          size_t size)
{
    // The derived values come from the snapshot's own configuration, but the top is the one stored
    // when the snapshot was taken.
    geo g = {&snap->cfg, snap->groups, snap->n_groups, snap->group_floor, zone_derive(&snap->cfg), snap->work,
             snap->has_work != 0};
    g.d.top = snap->zone_top;
    return cast(g, a, b, t, msg, size);
}

uint64_t plant_zone_key(void)
{
    // Folds each byte in with an xor followed by a multiply, so both the values and their order
    // change the key.
    uint64_t h = 0xcbf29ce484222325ULL;
    auto add = [&h](const void *p, size_t n) {
        const unsigned char *s = (const unsigned char *)p;
        for (size_t i = 0; i < n; i++) h = (h ^ s[i]) * 0x100000001b3ULL;
    };
    const plant_cfg_t &c = plant_cfg;
    add(c.spindle_parts, sizeof(spindle_part) * (size_t)c.n_spindle_parts);
    add(c.zone_items, sizeof(zone_item) * (size_t)c.n_zone_items);
    add(c.table_origin, sizeof c.table_origin);
    add(&c.ref_tip_on_table_z, sizeof c.ref_tip_on_table_z);
    add(&c.setter_overtravel_mm, sizeof c.setter_overtravel_mm);
    add(&c.tool_extra_mm, sizeof c.tool_extra_mm);
    // The groups are hashed after the configuration, in the same fixed order on every call.
    add(plant_groups, sizeof(gbox) * (size_t)plant_n_groups);
    return h;
}
