// The CAM self-test's inspection bench and the made-up part's inspection. The probe is
// simulated from the part's height function alone (a ball resting on the surface for downward
// touches, small steps sideways), so the planner, the cycles' evaluation and the twin's
// predictions are checked against a part whose true shape is known exactly.
#include "cam_cli/selftest_inspect.h"

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cam_cli/selftest.h"
#include "cam_cli/selftest_util.h"
#include "foundation/json.h"
#include "inspect/inspect.h"
#include "inspect/probe.h"

namespace {

// Shared by ip_grid_top's rounding and the cell size handed to inspect_predict, so the simulated
// twin samples the part on the grid the predictions assume; the rows allow a predicted value one
// cell (0.05) off.
const double ip_cell = 0.05;   // the simulated twin's cells (mm)

// The part's own height function when it has one, else the made-up block ip_top; x and y are part
// coordinates, not machine ones.
double ip_h(const ip_part_t *part, double x, double y)
{
    return part && part->h ? part->h(part, x, y) : ip_top(x, y);
}

// Inclusive: a point exactly r from the centre counts as inside, so round edges belong to the
// feature.
bool ip_near(double x, double y, double cx, double cy, double r)
{
    return std::hypot(x - cx, y - cy) <= r;
}

// The last check of that name in the report's entry for the feature and hole.
json_node *ipt_check(json_node *report, int feature, int hole, const char *name)
{
    json_node *features = json_get(report, "features");
    for (size_t i = 0; features && i < features->count; i++) {
        json_node *f = json_at(features, i);
        // An entry missing its feature or hole number reads as 0, so hole 0 matches the entries of
        // features that have no holes.
        if ((int)json_num(json_get(f, "feature"), 0) != feature || (int)json_num(json_get(f, "hole"), 0) != hole)
            continue;
        json_node *checks = json_get(f, "checks"), *found = nullptr;
        for (size_t k = 0; checks && k < checks->count; k++)
            if (!strcmp(json_str(json_get(json_at(checks, k), "name"), ""), name)) found = json_at(checks, k);
        // The search ends at the first entry whose feature and hole match: a null here means that
        // entry lacks the check, and no later entry is tried.
        return found;
    }
    return nullptr;
}

// The report numbers features by their place in this list from 1, as ipt_rows use them: 4.2 is the
// drill's second point at (105, 45), which ip_top places at 105.2, and 7 is the engraving, the one
// feature left unmeasured.
const char ipt_job[] =
    "{\"tool\": \"flat 6 n3 L20\", \"features\": ["
    "{\"op\": \"pocket\", \"shape\": \"rect\", \"x0\": 10, \"y0\": 10, \"x1\": 50, \"y1\": 40, \"depth\": 5},"
    "{\"op\": \"pocket\", \"shape\": \"circle\", \"cx\": 80, \"cy\": 25, \"d\": 20, \"depth\": 4},"
    "{\"op\": \"slot\", \"x0\": 20, \"y0\": 55, \"x1\": 60, \"y1\": 55, \"width\": 8, \"depth\": 3},"
    "{\"op\": \"drill\", \"tool\": \"drill 6 118\", \"points\": [[105, 15], [105, 45]], \"depth\": 20},"
    "{\"op\": \"face\", \"x0\": -5, \"y0\": 66, \"x1\": 125, \"y1\": 75, \"depth\": 0.5},"
    "{\"op\": \"chamfer\", \"shape\": \"rect\", \"x0\": 10, \"y0\": 10, \"x1\": 50, \"y1\": 40, \"width\": 1, "
    "\"tool\": \"v 6 90\"},"
    "{\"op\": \"engrave\", \"text\": \"KR5\", \"x\": 70, \"y\": 60, \"height\": 5, \"depth\": 0.2},"
    "{\"op\": \"chamfer\", \"shape\": \"circle\", \"cx\": 105, \"cy\": 15, \"d\": 6, \"width\": 1, \"tool\": \"v 6 90\"},"
    "{\"op\": \"chamfer\", \"shape\": \"rect\", \"x0\": 0, \"y0\": 0, \"x1\": 120, \"y1\": 70, \"width\": 1, "
    "\"tool\": \"v 6 90\"}]}";

// One expected check: the report entry's feature and hole, the check's name, the value both the
// measurement and the twin's prediction must be near, the verdict, and how far the measurement may
// stray.
struct ipt_row_t {
    int feature, hole;
    const char *check;
    double value;
    const char *verdict;
    double within;
};

// size_x is 40.03 because ip_top's rect pocket spans 9.985 to 50.015 where 10 to 50 is drawn; its
// centre stays 30, so only the size moves and the verdict stays ok.
const ipt_row_t ipt_rows[] = {
    {1, 0, "size_x", 40.03, "ok", 0.002},       {1, 0, "size_y", 30, "ok", 0.002},
    {1, 0, "center_x", 30, "ok", 0.002},        {1, 0, "center_y", 25, "ok", 0.002},
    {1, 0, "depth", 5, "ok", 0.002},            {2, 0, "diameter", 20, "ok", 0.002},
    {2, 0, "depth", 4, "ok", 0.002},            {3, 0, "width", 8, "ok", 0.002},
    {3, 0, "depth", 3, "ok", 0.002},            {4, 1, "diameter", 6, "ok", 0.002},
    {4, 2, "center_x", 105.2, "out", 0.002},    {5, 0, "depth", 0.5, "ok", 0.002},
    {6, 0, "chamfer_width", 1, "ok", 0.002},    {6, 0, "chamfer_depth", 1, "ok", 0.002},
    {6, 0, "chamfer_angle", 45, "ok", 0.02},    {8, 0, "chamfer_width", 1, "ok", 0.002},
    {8, 0, "chamfer_depth", 1, "ok", 0.002},    {8, 0, "chamfer_angle", 45, "ok", 0.02},
    {9, 0, "chamfer_width", 1, "ok", 0.002},    {9, 0, "chamfer_depth", 1, "ok", 0.002},
    {9, 0, "chamfer_angle", 45, "ok", 0.02},
};

void ipt_rows_check(json_node *report, st_text_t *t)
{
    for (const ipt_row_t &row : ipt_rows) {
        json_node *c = ipt_check(report, row.feature, row.hole, row.check);
        // The NAN defaults make every comparison below false, so a check missing from the report,
        // or a value missing from a check, fails the row instead of passing as zero.
        double measured = json_num(json_get(c, "measured"), NAN), predicted = json_num(json_get(c, "predicted"), NAN);
        const char *verdict = json_str(json_get(c, "verdict"), "?");
        // The prediction is held to one twin cell (0.05), except the chamfer angle, in degrees,
        // which gets 0.5.
        double twin = !strcmp(row.check, "chamfer_angle") ? 0.5 : 0.05;
        bool held = c && std::fabs(measured - row.value) <= row.within && !strcmp(verdict, row.verdict) &&
                    std::fabs(predicted - row.value) <= twin;
        if (!held)
            st_add(t, " %d.%d %s: measured %.4f predicted %.4f %s (want %.4f %s);", row.feature, row.hole, row.check,
                    measured, predicted, verdict, row.value, row.verdict);
    }
    json_node *features = json_get(report, "features");
    int not_measured = 0;
    for (size_t i = 0; features && i < features->count; i++)
        not_measured += !strcmp(json_str(json_get(json_at(features, i), "verdict"), ""), "not measured");
    double out = json_path_num(report, "summary.out", NAN);
    // The reference touch must sit at the blank's middle, (60, 35) on the 120 x 70 block, where no
    // feature or chamfer reaches.
    bool reference = std::fabs(json_path_num(report, "reference.at.0", NAN) - 60) <= 1e-6 &&
                     std::fabs(json_path_num(report, "reference.at.1", NAN) - 35) <= 1e-6;
    // Exactly one check may be out, the offset hole's centre; a summary.out read as NAN also fails
    // here.
    if (not_measured != 1 || out != 1 || !reference)
        st_add(t, " %d not measured (want 1: the engraving), %g out, reference %s;", not_measured, out,
                json_str(json_path(report, "reference.how"), "?"));
}

}   // namespace

double ip_top(double x, double y)
{
    // Written as a negation so NaN coordinates also fall off the block; -infinity then leaves a
    // ball over the edge with nothing beneath it.
    if (!(x >= 0 && x <= 120 && y >= 0 && y <= 70)) return -INFINITY;
    double h;
    // The rect pocket drawn 10 to 50 in x is cut 0.015 wider on each side, 40.03 in all; y stays
    // exactly 10 to 40.
    if (x >= 9.985 && x <= 50.015 && y >= 10 && y <= 40) {
        h = -5;
    } else if (ip_near(x, y, 80, 25, 10)) {
        h = -4;
    } else if (x >= 16 && x <= 64 && y >= 51 && y <= 59 &&
               ((x >= 20 && x <= 60) || ip_near(x, y, 20, 55, 4) || ip_near(x, y, 60, 55, 4))) {
        h = -3;
    } else if (ip_near(x, y, 105, 15, 3) || ip_near(x, y, 105.2, 45, 3)) {
        return -20;
    } else if (y >= 66) {
        h = -0.5;
    } else {
        // m is the largest of the distances outside the pocket's four sides, so it traces a
        // square-cornered band; within 1 mm the top falls at 45 degrees: m = 0.4 gives -0.6, and m
        // = 0 meets the pocket's edge at -1, a chamfer 1 wide and 1 deep.
        double m = std::fmax(std::fmax(y - 40, 10 - y), std::fmax(x - 50.015, 9.985 - x));
        h = m < 1 ? m - 1 : 0;
    }
    // The first hole's mouth chamfer: from radius 4 in to the hole's radius 3, h falls from 0 to
    // -1, e.g. d = 3.5 gives -0.5; points at or inside radius 3 have already returned.
    double d = std::hypot(x - 105, y - 15);
    if (d < 4) h = std::fmin(h, d - 4);
    // The blank's edge chamfer from the distance to the nearest side; the minimum keeps the deeper
    // of it and the face, e.g. y = 69.8 gives min(-0.5, -0.8) = -0.8.
    double t = std::fmin(std::fmin(x, 120 - x), std::fmin(y, 70 - y));
    if (t < 1) h = std::fmin(h, t - 1);
    return h;
}

double ip_grid_top(void *context, double *centre, double x, double y)
{
    const ip_part_t *part = (const ip_part_t *)context;
    // The middle of the 0.05 cell holding x, y: x = 1.23 gives floor(24.6) = 24 and (24 + 0.5) *
    // 0.05 = 1.225; floor keeps negative coordinates in their own cell.
    double cx = (std::floor(x / ip_cell) + 0.5) * ip_cell, cy = (std::floor(y / ip_cell) + 0.5) * ip_cell;
    if (centre) centre[0] = cx, centre[1] = cy;
    return ip_h(part, cx, cy);
}

bool ip_trigger(const ip_part_t *part, const double from[3], const double dir[3], double out[3], double travel)
{
    // Part coordinates of the start; z stays in machine terms and has part->z taken off only where
    // it is compared.
    double x0 = from[0] - part->x, y0 = from[1] - part->y;
    // A direction mostly downward (z below -0.5) is a top touch; every other direction runs the
    // step search further down.
    if (dir[2] < -0.5) {
        // The ball's centre where it rests over the start: the highest of the surface under it.
        double rest = -INFINITY;
        // The ball's unit radius sampled at 0.01 mm over a 201 x 201 grid, keeping the points
        // within the disc; each point's surface height plus the sphere's rise sqrt(1 - r2) above
        // it bounds how low the centre can rest.
        for (int i = -100; i <= 100; i++) {
            for (int j = -100; j <= 100; j++) {
                double r2 = (i * 0.01) * (i * 0.01) + (j * 0.01) * (j * 0.01);
                if (r2 > 1) continue;
                rest = std::fmax(rest, ip_h(part, x0 + i * 0.01, y0 + j * 0.01) + std::sqrt(1 - r2));
            }
        }
        // Off the block everywhere beneath the ball the rest stays -infinity, and the touch finds
        // nothing.
        if (!std::isfinite(rest)) return false;
        // The ball's lowest point at rest, back in machine terms; the touch fails when it lies
        // more than travel below the start, and a start already below it triggers where it stands.
        double low = rest - 1 + part->z;
        if (from[2] - low > travel) return false;
        out[0] = from[0];
        out[1] = from[1];
        out[2] = std::fmin(from[2], low);
        return true;
    }
    // Negative or NaN travel finds nothing.
    if (!(travel >= 0)) return false;
    for (long k = 0;; k++) {
        // Steps of 0.2 um, so a 10 mm travel can take 50000 steps.
        double s = k * 0.0002;
        if (s > travel) return false;
        double px = x0 + s * dir[0], py = y0 + s * dir[1], pz = from[2] - part->z + s * dir[2];
        // The surface is read one ball radius ahead along dir's x and y, and the touch triggers
        // once it stands at or above the ball centre's height, pz + 1; the point given is the
        // ball's lowest point at that step, in machine coordinates.
        if (ip_h(part, px + dir[0], py + dir[1]) >= pz + 1) {
            for (int a = 0; a < 3; a++) out[a] = from[a] + s * dir[a];
            return true;
        }
    }
}

void ip_preset(inspect_plan_t *plan, const ip_part_t *part)
{
    *plan = inspect_plan_t{};
    // The plan was zeroed first, so nothing from an earlier planning survives; the part's
    // placement becomes the program's origin and top.
    plan->origin[0] = part->x;
    plan->origin[1] = part->y;
    plan->top_z = part->z;
    plan->safe_z = -40;
    plan->blank[0] = plan->blank[1] = 0;
    // The blank matches ip_top's 120 x 70 block, and the 2 mm ball below matches the unit radius
    // ip_trigger assumes.
    plan->blank[2] = 120;
    plan->blank[3] = 70;
    plan->height = 20;
    snprintf(plan->probe_json, sizeof plan->probe_json, "{\"d\":2}");
    plan->ball_d = 2;
    plan->job_tool_d = 6;
}

int ip_probe_all(const inspect_plan_t *plan, const ip_part_t *part, probe_prb_t *results, int most, char *err)
{
    int n = 0;
    // Static, keeping the touch buffer off the stack; it is cleared for each cycle and its touches
    // are read right after probe_program, before the next cycle overwrites them.
    static probe_job_t job;
    for (int c = 0; c < plan->n_cycles && c < INSPECT_CYCLES; c++) {
        char msg[600] = "", perr[300] = "";
        // Each cycle is JSON text; an absent one parses to nothing and fails with both messages
        // empty.
        json_node *o = plan->cycles[c] ? json_parse(plan->cycles[c], perr, sizeof perr) : nullptr;
        job = probe_job_t{};
        jb_buf map = {};
        // probe_program writes no program here, only the touch map that names each G38 move's
        // touch and role.
        bool ok = o && probe_job_read(o, &job, msg, sizeof msg) && probe_program(&job, nullptr, &map, msg, sizeof msg);
        json_free(o);
        if (!ok) {
            // err is taken as 300 bytes; cycles are numbered from 1, and the parse error shows
            // when the probe reader said nothing.
            snprintf(err, 300, " cycle %d: %.200s", c + 1, msg[0] ? msg : perr);
            jb_free(&map);
            return -1;
        }
        // With no map text the parse fails and the cycle adds no results.
        json_node *touch_map = json_parse(map.text ? map.text : "", perr, sizeof perr);
        jb_free(&map);
        json_node *g38 = json_get(touch_map, "g38");
        for (size_t i = 0; g38 && g38->kind == JSON_ARRAY && i < g38->count; i++) {
            json_node *entry = json_at(g38, i);
            // Touch numbers in the map run from 1; an entry without one counts as touch 1.
            int k = (int)json_num(json_get(entry, "touch"), 1) - 1;
            // Touches out of range, or past `most` results, are skipped without error, so the
            // count can fall short of the map's entries.
            if (k < 0 || k >= job.n_touches || k >= PROBE_TOUCHES || n >= most) continue;
            const probe_touch_t *t = &job.touches[k];
            probe_prb_t *r = &results[n++];
            // Protect moves are recorded as not triggered at their start, keeping the results in
            // the map's order for inspect_cycles.
            if (!strcmp(json_str(json_get(entry, "role"), ""), "protect")) {
                memcpy(r->xyz, t->from, sizeof r->xyz);
                r->ok = 0;
            } else if (ip_trigger(part, t->from, t->dir, r->xyz, t->reach)) {
                r->ok = 1;
            } else {
                // A touch that meets nothing within its reach is given at its start with ok 0.
                memcpy(r->xyz, t->from, sizeof r->xyz);
                r->ok = 0;
            }
        }
        json_free(touch_map);
    }
    return n;
}

uint64_t ip_fingerprint(const ip_part_t *part, const char *job_text, const char *frame_text, json_node **report,
                        char *err, double lobing)
{
    // Static because the plan and 1024 results are large; each call presets the plan afresh.
    static inspect_plan_t plan;
    static probe_prb_t results[1024];
    if (report) *report = nullptr;
    ip_preset(&plan, part);
    char perr[300] = "", msg[600] = "";
    json_node *job = json_parse(job_text, perr, sizeof perr);
    // A frame is optional; only a frame given but unreadable fails.
    json_node *frame = frame_text ? json_parse(frame_text, perr, sizeof perr) : nullptr;
    if (!job || (frame_text && !frame)) {
        snprintf(err, 300, " plan: %.200s", perr);
        json_free(job), json_free(frame);
        return 0;
    }
    uint64_t hash = 0;
    jb_buf program = {}, out = {};
    // Any failure leaves the hash 0, with err set here, by ip_probe_all or by the cycles.
    if (!inspect_plan(&plan, json_get(job, "features"), frame, msg, sizeof msg)) {
        snprintf(err, 300, " plan: %.200s", msg);
    } else {
        plan.lobing = lobing;
        int n = ip_probe_all(&plan, part, results, 1024, err);
        // The cycles run twice: first to write the probing program, then to evaluate the simulated
        // results; either failing makes n -1 and the hash stays 0.
        if (n >= 0 && (!inspect_cycles(&plan, &program, nullptr, 0, msg, sizeof msg) ||
                       !inspect_cycles(&plan, nullptr, results, n, msg, sizeof msg))) {
            snprintf(err, 300, " cycles: %.200s", msg);
            n = -1;
        }
        if (n >= 0) {
            inspect_predict(&plan, ip_grid_top, (void *)part, ip_cell);
            inspect_report(&plan, &out);
            // FNV-1a 64: start from its offset basis, then for each byte xor it in and multiply by
            // its prime.
            hash = 14695981039346656037ull;
            auto eat = [&hash](const char *bytes, size_t len) {
                for (size_t i = 0; i < len; i++) hash = (hash ^ (unsigned char)bytes[i]) * 1099511628211ull;
            };
            // Each cycle, empty ones included, ends with a newline so the boundaries between
            // cycles count in the hash; the program and then the report follow, in that order.
            for (int c = 0; c < plan.n_cycles && c < INSPECT_CYCLES; c++) {
                if (plan.cycles[c]) eat(plan.cycles[c], strlen(plan.cycles[c]));
                eat("\n", 1);
            }
            if (program.text) eat(program.text, program.len);
            if (out.text) eat(out.text, out.len);
            // The caller frees the report tree.
            if (report) *report = json_parse(out.text ? out.text : "", perr, sizeof perr);
        }
    }
    inspect_free(&plan);
    jb_free(&program), jb_free(&out);
    json_free(job), json_free(frame);
    return hash;
}

void inspect_part_test(void)
{
    const char *name = "inspection with the probe (docs/11 section 22): a made-up part's rect pocket (0.03 wide: "
                       "ok), round pocket, slot, holes (one 0.2 off: out), faced step measured to 2 um against the "
                       "design and the twin's 0.05 grid, depths from a top touch where no feature reaches; the "
                       "pocket's 1 mm chamfer by two touches down onto its face: 1 wide, 1 deep, 45 degrees; the "
                       "first hole's mouth and the blank's edge chamfered alike, their material sides from the hole "
                       "and the blank, the edge's a band - the top's middle left for the reference; the engraving "
                       "not measured";
    static inspect_plan_t plan;
    static probe_prb_t results[256];
    static st_text_t t;
    // t is static and reset on each run, with 900 bytes of message.
    t = st_text(900);
    // The part placed at machine (-180, -140, -50) with no height function of its own, so ip_top
    // is its top.
    const ip_part_t part = {-180, -140, -50, nullptr};
    ip_preset(&plan, &part);
    char perr[300] = "", msg[600] = "";
    json_node *job = json_parse(ipt_job, perr, sizeof perr);
    // A plan that cannot be made fails the check at once with the reason.
    if (!job || !inspect_plan(&plan, json_get(job, "features"), nullptr, msg, sizeof msg)) {
        st_add(&t, " plan: %s", job ? msg : perr);
        inspect_free(&plan);
        json_free(job);
        check(name, 0, "%s", t.text);
        return;
    }
    char err[300] = "";
    int n = ip_probe_all(&plan, &part, results, 256, err);
    // A failed probe run is reported and evaluated as no touches, so the rows also report what is
    // missing.
    if (n < 0) {
        st_add(&t, "%s", err);
        n = 0;
    }
    if (!inspect_cycles(&plan, nullptr, results, n, msg, sizeof msg)) st_add(&t, " reports: %s", msg);
    // The twin's predictions come from ip_grid_top over the same part, cell by cell.
    inspect_predict(&plan, ip_grid_top, (void *)&part, ip_cell);
    jb_buf out = {};
    inspect_report(&plan, &out);
    json_node *report = json_parse(out.text ? out.text : "", perr, sizeof perr);
    jb_free(&out);
    bool failed_before = t.bad;
    ipt_rows_check(report, &t);
    json_free(report);
    inspect_free(&plan);
    json_free(job);
    // "all as expected" appears only when nothing was added to t.
    check(name, !t.bad, "%s%s", t.bad || failed_before ? "" : "all as expected", t.text);
}
