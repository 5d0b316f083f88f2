// The CAM self-test's adaptive clearing checks. The planner is held to what it promises the
// operations: the tool's centre never leaves its room, the area it cuts is what that room
// reaches, every entry is a helix of a quarter of the cutter's radius at least, and a place no
// such helix enters is refused or set aside - never plunged into.
#include "cam_cli/selftest_adaptive.h"

#include <cmath>
#include <cstdio>
#include <cstring>

#include "cam/cam_aplan.h"
#include "cam/cam_path.h"
#include "cam/cam_region.h"
#include "cam_cli/selftest.h"

namespace {

// Row titles, indexed by the three checks below in order.
const char *const sga_names[3] = {
    "adaptive: a plate with an island cleared, the tool's centre where it may be, in few walks",
    "adaptive (finding 213): pockets across a 1 mm rib entered where the helix is widest, a quarter of "
    "the 4 mm cutter's radius round at least; a 4.8 mm pocket too tight for a helix refused, the largest "
    "cutter said",
    "adaptive (round 21): an island 5 mm off two walls, a 6 mm cutter - the corner behind it, too tight "
    "for a helix, left for the walls' rings; the rest walked, every entry a quarter of the radius round "
    "at least",
};

// Adds a closed four-corner path with zero bulges; does nothing if the path cannot be added.
void sga_rect(cam_paths_t *set, double x0, double y0, double x1, double y1)
{
    cam_path_t *p = cam_paths_add(set);
    if (!p) return;
    p->closed = 1;
    cam_path_add(p, x0, y0, 0), cam_path_add(p, x1, y0, 0), cam_path_add(p, x1, y1, 0), cam_path_add(p, x0, y1, 0);
}

// A closed two-point path whose bulges make both edges arcs. With ±1 it is a full circle: (30, 15)
// to (20, 15) gives radius 5 about (25, 15).
void sga_circle(cam_paths_t *set, double xa, double xb, double y, double bulge)
{
    cam_path_t *p = cam_paths_add(set);
    if (!p) return;
    p->closed = 1;
    cam_path_add(p, xa, y, bulge), cam_path_add(p, xb, y, bulge);
}

// The raw loops as a region (even-odd) and the tool centre's room shrunk by `room`; 0 with the
// message.
int sga_regions(cam_paths_t *raw, double room, cam_paths_t *area, cam_paths_t *centre, char *err, size_t size)
{
    // `raw` is freed in every case, so callers set it up again before reuse.
    cam_paths_init(area), cam_paths_init(centre);
    // The tool centre's room is the area offset inwards by `room`, a little over the cutter's
    // radius in each check (3.2, 2.2, 3.1).
    int ok = cam_region(raw, 0, nullptr, 0, 0, area, err, size) && cam_offset(area, centre, err, size, -room);
    cam_paths_free(raw);
    return ok;
}

cam_aplan_params_t sga_params(double radius, double ae)
{
    cam_aplan_params_t p = {};
    p.radius = radius, p.ae = ae, p.need_helix = 1;
    return p;
}

// The smallest radius among the 'e' moves, or INFINITY when there are none.
double sga_narrowest(const cam_aplan_t &plan)
{
    double least = INFINITY;
    for (int k = 0; k < plan.count; k++)
        if (plan.moves[k].kind == 'e') least = fmin(least, plan.moves[k].r);
    return least;
}

void sga_plate(void)
{
    char err[400] = "";
    cam_paths_t raw, A, C, reach;
    cam_paths_init(&raw);
    sga_rect(&raw, 0, 0, 40, 30);
    sga_circle(&raw, 30, 20, 15, -1);
    cam_aplan_t plan = {};
    cam_aplan_params_t params = sga_params(3, 0.6);
    int ok = sga_regions(&raw, 3.2, &A, &C, err, sizeof err) &&
             cam_adaptive_plan(&A, &C, &params, &plan, err, sizeof err);
    // A successful plan clears any message, so the detail starts with the counts.
    if (ok) err[0] = 0;
    bool inside = true;
    // Every move other than 'e' must have its point inside the centre room `C`.
    for (int k = 0; ok && k < plan.count; k++)
        if (plan.moves[k].kind != 'e') inside = inside && cam_paths_inside(&C, 0, plan.moves[k].x, plan.moves[k].y);
    double E = 0;
    // `E` is the centre room grown back by the cutter's radius of 3, the area the tool can reach.
    if (ok && cam_offset(&C, &reach, err, sizeof err, 3)) {
        E = cam_paths_area(&reach);
        cam_paths_free(&reach);
    }
    // The cut area must be within 3 % of `E`, less than 1 % of `E` left, and fewer than 400 links.
    bool held = ok && plan.entries >= 1 && inside && plan.cut_area > 0.97 * E && plan.cut_area < 1.03 * E &&
                plan.left_area < 0.01 * E && plan.links < 400;
    check(sga_names[0], held, "%s%d moves, %ld steps, %d entries, %d links, cut %.1f of %.1f .. %.1f mm2, left %.2f",
          ok ? "" : err, plan.count, (long)plan.steps, plan.entries, plan.links, plan.cut_area, 0.97 * E, E,
          plan.left_area);
    cam_aplan_free(&plan);
    cam_paths_free(&A), cam_paths_free(&C);
}

void sga_rib(void)
{
    char err[400] = "", refused[400] = "";
    cam_paths_t raw, A, C;
    cam_paths_init(&raw);
    // Two 18 mm squares with the 1 mm rib between them at X 18 to 19.
    sga_rect(&raw, 0, 0, 18, 18);
    sga_rect(&raw, 19, 0, 37, 18);
    cam_aplan_t plan = {};
    cam_aplan_params_t params = sga_params(2, 0.4);
    int ok = sga_regions(&raw, 2.2, &A, &C, err, sizeof err) &&
             cam_adaptive_plan(&A, &C, &params, &plan, err, sizeof err);
    if (ok) err[0] = 0;
    // Read before the plan is freed, since the second pocket reuses `plan`.
    int entries = ok ? plan.entries : 0;
    double narrowest = ok ? sga_narrowest(plan) : 0;
    cam_aplan_free(&plan);
    cam_paths_free(&A), cam_paths_free(&C);

    // `raw` was freed by `sga_regions`, so it is set up again for the 4.8 mm square.
    cam_paths_init(&raw);
    sga_rect(&raw, 0, 0, 4.8, 4.8);
    bool said = false;
    if (sga_regions(&raw, 2.2, &A, &C, refused, sizeof refused) && C.n >= 1) {
        int planned = cam_adaptive_plan(&A, &C, &params, &plan, refused, sizeof refused);
        // Needs the plan refused and the message naming both the helix and a smaller cutter; if it
        // planned, `refused` records that instead.
        said = !planned && strstr(refused, "no room to enter the pocket by a helix") &&
               strstr(refused, "a smaller cutter (3.");
        if (planned) snprintf(refused, sizeof refused, "planned with %d entries", plan.entries);
        cam_aplan_free(&plan);
    }
    cam_paths_free(&A), cam_paths_free(&C);
    // Two entries, one per pocket, each at least 0.5 round, a quarter of the 2 mm radius.
    check(sga_names[1], ok && entries == 2 && narrowest >= 0.5 && said,
          "%s%d entries, the narrowest %.2f mm round; %.200s", err, entries, narrowest, refused);
}

void sga_island(void)
{
    char err[400] = "";
    cam_paths_t raw, A, C;
    cam_paths_init(&raw);
    sga_rect(&raw, 0, 0, 30, 20);
    // A circle of radius 3 about (8, 12), so its edge is 5 from the wall at X 0 and 5 from the
    // wall at Y 20.
    sga_circle(&raw, 11, 5, 12, 1);
    cam_aplan_t plan = {};
    cam_aplan_params_t params = sga_params(3, 0.6);
    int ok = sga_regions(&raw, 3.1, &A, &C, err, sizeof err) &&
             cam_adaptive_plan(&A, &C, &params, &plan, err, sizeof err);
    if (ok) err[0] = 0;
    double narrowest = ok ? sga_narrowest(plan) : 0;
    // One tight lobe near X under 5 and Y over 15, of 20 to 45 mm². Entries must be at least 0.75
    // round, a quarter of radius 3, with under 1 mm² left.
    bool held = ok && plan.lobes == 1 && plan.lobe_x < 5 && plan.lobe_y > 15 && plan.lobe_area > 20 &&
                plan.lobe_area < 45 && plan.entries >= 1 && narrowest >= 0.75 && plan.left_area < 1;
    check(sga_names[2], held, "%.200s%d tight (%.2f mm2 at X%.2f Y%.2f), %d entries, the narrowest %.2f mm round, "
          "%.2f mm2 left",
          err, plan.lobes, plan.lobe_area, plan.lobe_x, plan.lobe_y, plan.entries, narrowest, plan.left_area);
    cam_aplan_free(&plan);
    cam_paths_free(&A), cam_paths_free(&C);
}

}   // namespace

void adaptive_test(void)
{
    sga_plate();
    sga_rib();
    sga_island();
}
