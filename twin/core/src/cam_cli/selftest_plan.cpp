// The CAM self-test's inspection-planning checks. Each fills an inspection plan by hand, plans a
// job's features and reads what was planned: the items, their checks' reasons, and the probe
// cycles' jobs read back as the probe would plan their touches.
#include "cam_cli/selftest_plan.h"

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "cam_cli/selftest.h"
#include "cam_cli/selftest_util.h"
#include "foundation/json.h"
#include "inspect/inspect.h"
#include "inspect/probe.h"

namespace {

// The plan is large: one, kept off the stack and cleared for each use.
inspect_plan_t ipl_plan;

// Clears the plan and sets what every test here shares: the origin, the top and the safe height.
inspect_plan_t *ipl_fresh(void)
{
    // Assigning a value-initialised plan zeroes every count and pointer, so nothing from the
    // previous test's plan is seen. Each earlier use must have gone through ipl_done first.
    ipl_plan = inspect_plan_t{};
    // Feature coordinates are shifted by this origin in the planned touches. For example, a circle
    // centred at (30, 25) is checked at (-150, -115), and a rectangle from 60..90 by 15..35 is
    // checked at (-105, -115).
    ipl_plan.origin[0] = -180;
    ipl_plan.origin[1] = -140;
    ipl_plan.top_z = -50;
    ipl_plan.safe_z = -40;
    return &ipl_plan;
}

// The blank runs from (0, 0) to (x1, y1), with the given height.
void ipl_blank(inspect_plan_t *p, double x1, double y1, double height)
{
    p->blank[0] = p->blank[1] = 0;
    p->blank[2] = x1;
    p->blank[3] = y1;
    p->height = height;
}

// The probe's JSON carries only the ball diameter, and ball_d is set to the same value so both
// descriptions agree.
void ipl_probe(inspect_plan_t *p, double ball)
{
    snprintf(p->probe_json, sizeof p->probe_json, "{\"d\":%g}", ball);
    p->ball_d = ball;
}

// Plans the job's features; the plan's cycles stay until ipl_done.
int ipl_run(inspect_plan_t *p, json_node *job, char *msg, size_t size)
{
    // The plan keeps a pointer into the caller's job rather than a copy, so the job must stay
    // parsed until ipl_done clears it.
    p->tools = json_get(job, "tools");
    return inspect_plan(p, json_get(job, "features"), nullptr, msg, size);
}

void ipl_done(inspect_plan_t *p)
{
    inspect_free(p);
    p->tools = nullptr;
}

// A cycle's job text, or null for a cycle the plan does not have.
const char *ipl_cycle(const inspect_plan_t *p, int c)
{
    // Items that were not measured carry a negative main_cycle, and this range check turns that
    // into null. Every reader below treats null as a failed check.
    return c >= 0 && c < p->n_cycles ? p->cycles[c] : nullptr;
}

// A cycle's job read as the probe plans it; false when it cannot be.
bool ipl_touches(const inspect_plan_t *p, int c, probe_job_t *job)
{
    // An empty or missing cycle skips parsing, so ok stays false.
    const char *text = ipl_cycle(p, c);
    char err[300];
    json_node *o = text ? json_parse(text, err, sizeof err) : nullptr;
    *job = probe_job_t{};
    // The job was zeroed first, so a failed parse or read leaves no touches for the caller to
    // trust.
    bool ok = o && probe_job_read(o, job, err, sizeof err);
    json_free(o);
    return ok;
}

double ipl_cycle_num(const inspect_plan_t *p, int c, const char *key)
{
    const char *text = ipl_cycle(p, c);
    char err[300];
    json_node *o = text ? json_parse(text, err, sizeof err) : nullptr;
    // When the cycle or the key is missing, the result is NaN. ipl_eq never matches NaN, so a
    // missing value fails the comparison instead of passing by accident.
    double v = json_path_num(o, key, NAN);
    json_free(o);
    return v;
}

const inspect_check_t *ipl_check(const inspect_item_t *it, const char *name)
{
    // The loop is bounded by both the reported count and the array size, so a count larger than
    // the array cannot read past it.
    for (int i = 0; i < it->n_checks && i < INSPECT_CHECKS; i++)
        if (!strcmp(it->checks[i].name, name)) return &it->checks[i];
    return nullptr;
}

bool ipl_why_has(const inspect_check_t *c, const char *text)
{
    // A missing check or an empty reason both give false, so a failed ipl_check lookup folds
    // straight into the test's condition.
    return c && c->why && strstr(c->why, text);
}

// How far touch k starts from (x, y); not a number when there is no such touch.
double ipl_from(const probe_job_t *job, int k, double x, double y)
{
    // Distances are measured in the plan's shifted coordinates, so callers must pass the feature's
    // point with the origin already added.
    if (k < 0 || k >= job->n_touches) return NAN;
    return std::hypot(job->touches[k].from[0] - x, job->touches[k].from[1] - y);
}

bool ipl_all_let_down(const probe_job_t *job)
{
    // Requires every touch to come down from the safe height.
    for (int k = 0; k < job->n_touches; k++)
        if (!job->touches[k].via_safe_z) return false;
    // A job with no touches would pass the loop vacuously, so it is counted as a failure here.
    return job->n_touches > 0;
}

bool ipl_eq(double a, double b)
{
    // Uses an absolute tolerance, which suits values in millimetres; any NaN operand gives false.
    return std::fabs(a - b) <= 1e-9;
}

// ---- the probe's body --------------------------------------------------------------------------

const char ipl_body_job[] =
    "{\"features\": [{\"op\": \"pocket\", \"shape\": \"rect\", \"x0\": 80, \"y0\": 10, \"x1\": 90, \"y1\": 20, "
    "\"depth\": 20},{\"op\": \"pocket\", \"shape\": \"rect\", \"x0\": 30, \"y0\": 15, \"x1\": 70, \"y1\": 55, "
    "\"depth\": 40},{\"op\": \"pocket\", \"shape\": \"rect\", \"x0\": 85, \"y0\": 40, \"x1\": 115, \"y1\": 60, "
    "\"depth\": 5}]}";

// Holds one entry per pocket, in feature order: the wall cycle's z, whether a floor cycle was
// planned, and whether the depth check's reason mentions the probe's body.
struct ipl_body_t {
    double walls[3];
    int floors[3], body[3];
};

// One plan of the three pockets with the probe's shape; false with the message when it fails.
bool ipl_body_plan(json_node *job, double stylus, double body_d, ipl_body_t *out, char *msg, size_t size)
{
    inspect_plan_t *p = ipl_fresh();
    ipl_blank(p, 120, 70, 50);
    ipl_probe(p, 2);
    // A zero stylus and body diameter stand for a probe whose shape is not known, which is how the
    // second plan in probe_body_test is made.
    p->stylus = stylus;
    p->body_d = body_d;
    p->job_tool_d = 6;
    int ok = ipl_run(p, job, msg, size);
    // The readings below index items 0 to 2 directly, so any other item count is treated as a
    // failure.
    if (ok && p->n_items != 3) {
        snprintf(msg, size, "%d features planned, not 3", p->n_items);
        ok = 0;
    }
    for (int i = 0; ok && i < 3; i++) {
        const inspect_item_t *it = &p->items[i];
        // A wall cycle that is missing gives NaN here, which then fails the comparison in
        // probe_body_test.
        out->walls[i] = ipl_cycle_num(p, it->main_cycle, "z");
        out->floors[i] = it->floor_cycle >= 0;
        out->body[i] = ipl_why_has(ipl_check(it, "depth"), "probe's body");
    }
    // Runs on failure too, so the plan's cycles are released before the next ipl_fresh.
    ipl_done(p);
    return ok;
}

// ---- detail text -------------------------------------------------------------------------------

// ---- an inside contour's core ------------------------------------------------------------------

const char ipl_core_job[] =
    "{\"tools\": {\"1\": \"flat 6 n2 L15.5\", \"2\": \"flat 2 n2 L10\"}, \"features\": [{\"op\": \"contour\", "
    "\"side\": \"inside\", \"shape\": \"circle\", \"cx\": 30, \"cy\": 25, \"d\": 22, \"depth\": 6.3, \"tool\": 1},"
    "{\"op\": \"contour\", \"side\": \"inside\", \"shape\": \"rect\", \"x0\": 60, \"y0\": 15, \"x1\": 90, \"y1\": 35, "
    "\"depth\": 6.3, \"tool\": 1},{\"op\": \"contour\", \"side\": \"inside\", \"shape\": \"circle\", \"cx\": 110, "
    "\"cy\": 25, \"d\": 8, \"depth\": 6.3, \"tool\": 2},{\"op\": \"pocket\", \"shape\": \"circle\", \"cx\": 30, "
    "\"cy\": 55, \"d\": 12, \"depth\": 3, \"tool\": 1},{\"op\": \"bore\", \"points\": [[30, 55]], \"d\": 3.4, "
    "\"depth\": 6.3, \"tool\": 2},{\"op\": \"contour\", \"side\": \"outside\", \"shape\": \"circle\", \"cx\": 110, "
    "\"cy\": 55, \"d\": 6, \"depth\": 6.3, \"tool\": 1},{\"op\": \"contour\", \"side\": \"outside\", \"shape\": "
    "\"rect\", \"x0\": 60, \"y0\": 45, \"x1\": 90, \"y1\": 62, \"depth\": 6.3, \"tool\": 2}]}";

bool ipl_has(const char *text, const char *part)
{
    return text && strstr(text, part);
}

// The cycle text of an item, else its reason.
const char *ipl_said(const inspect_plan_t *p, const inspect_item_t *it)
{
    // Items that were not measured have no cycle, so their reason is shown instead.
    const char *c = ipl_cycle(p, it->main_cycle);
    return c ? c : it->why;
}

bool ipl_core_items(const inspect_plan_t *p)
{
    // Kept static because the probe job is large; each ipl_touches call resets it before reading.
    static probe_job_t job;
    const inspect_item_t *it = p->items;
    // The circle's core: touches down in the 6 mm kerf round the 10 mm core.
    bool one = ipl_has(ipl_cycle(p, it[0].main_cycle), "\"core\":10.000000") &&
               ipl_touches(p, it[0].main_cycle, &job) && job.n_touches == 4 && ipl_all_let_down(&job) &&
               ipl_eq(ipl_from(&job, 0, -150, -115), 7) && ipl_eq(ipl_from(&job, 3, -150, -115), 7) &&
               ipl_eq(job.touches[0].reach, 8);
    // The expected core is the 30 by 20 rectangle less a 6 mm kerf on each side, which gives 18 by
    // 8. The first touch starts 11 from the centre (-105, -115) and the third starts 6 from it.
    bool two = ipl_has(ipl_cycle(p, it[1].main_cycle), "\"core\":[18.000000,8.000000]") &&
               ipl_touches(p, it[1].main_cycle, &job) && job.n_touches == 4 && ipl_all_let_down(&job) &&
               ipl_eq(ipl_from(&job, 0, -105, -115), 11) && ipl_eq(ipl_from(&job, 2, -105, -115), 6);
    // The 8 mm circle is cut with tool 2, and its item must have no cycle and a reason that names
    // the core and the lack of room.
    bool three = it[2].main_cycle < 0 && ipl_has(it[2].why, "core stands inside") && ipl_has(it[2].why, "no room");
    // The pocket at (30, 55) appears at (-150, -85). Its second touch starts at the centre without
    // a trip to the safe height. Its floor is skipped because the bore at the same point goes
    // deeper.
    bool four = ipl_cycle(p, it[3].main_cycle) && !ipl_has(ipl_cycle(p, it[3].main_cycle), "core") &&
                ipl_touches(p, it[3].main_cycle, &job) && job.n_touches == 4 && job.touches[0].via_safe_z &&
                !job.touches[1].via_safe_z && ipl_eq(ipl_from(&job, 1, -150, -85), 0) && it[3].floor_cycle < 0 &&
                ipl_why_has(ipl_check(&it[3], "depth"), "deeper feature");
    return one && two && three && four;
}

const inspect_item_t *ipl_item_of(const inspect_plan_t *p, int feature)
{
    // Items are looked up by feature number rather than by position, because not every feature
    // need yield an item in sequence.
    for (int i = 0; i < p->n_items && i < INSPECT_ITEMS; i++)
        if (p->items[i].feature == feature) return &p->items[i];
    return nullptr;
}

bool ipl_outside_items(const inspect_plan_t *p)
{
    static probe_job_t job;
    const inspect_item_t *six = ipl_item_of(p, 6), *seven = ipl_item_of(p, 7);
    // Feature 6 is the outside circle at (110, 55), which appears at (-70, -85). It is cut with
    // tool 1, hence the 6 mm kerf.
    bool kerf = six && ipl_has(ipl_cycle(p, six->main_cycle), "\"kerf\":6.000000") &&
                ipl_touches(p, six->main_cycle, &job) && job.n_touches == 4 && ipl_eq(ipl_from(&job, 0, -70, -85), 7) &&
                ipl_eq(job.touches[0].reach, 8);
    // Feature 7 is the outside rectangle cut with tool 2, whose kerf leaves no room for the ball.
    bool none = seven && seven->main_cycle < 0 && ipl_has(seven->why, "stands round it") && ipl_has(seven->why, "no room");
    return kerf && none;
}

}   // namespace

void probe_body_test(void)
{
    const char *name = "the probe's body kept over the material round each touch (round 17): a deep narrow "
                       "pocket's floor not measured, said why; a deep wide one's walls touched no deeper than the "
                       "stylus reaches, its floor measured; a shallow one as before; the probe's shape not known: "
                       "as before";
    char err[300], msg[300] = "";
    json_node *job = json_parse(ipl_body_job, err, sizeof err);
    ipl_body_t known = {}, unknown = {};
    // The second plan runs only if the first succeeds, so msg always holds the message of
    // whichever plan failed.
    bool planned = ipl_body_plan(job, 15, 20, &known, msg, sizeof msg) && ipl_body_plan(job, 0, 0, &unknown, msg, sizeof msg);
    json_free(job);
    if (!planned) {
        check(name, 0, "plan: %s", msg);
        return;
    }
    const double *w = known.walls, *u = unknown.walls;
    // With the probe's shape known, the narrow first pocket loses its floor check for the body's
    // sake. The deep second pocket's wall is touched at -64, against -71 when the shape is not
    // known.
    bool held = ipl_eq(w[0], -61) && !known.floors[0] && known.body[0] && ipl_eq(w[1], -64) && known.floors[1] &&
                !known.body[1] && ipl_eq(w[2], -53.5) && known.floors[2] && ipl_eq(u[1], -71) && unknown.floors[0];
    check(name, held,
          "walls at %g, %g, %g (not known: %g, %g, %g); floors %d%d%d, not measured for the body %d%d%d (not known: "
          "floors %d%d%d)",
          w[0], w[1], w[2], u[0], u[1], u[2], known.floors[0], known.floors[1], known.floors[2], known.body[0],
          known.body[1], known.body[2], unknown.floors[0], unknown.floors[1], unknown.floors[2]);
}

void inspect_core_test(void)
{
    const char *name = "an inside contour's core (round 18, new-23): its touches let down in the kerf round it, a "
                       "circle's and a rectangle's; a kerf too narrow for the ball: not measured, said why; a cleared "
                       "pocket from its centre, its floor over a hole through it not touched, said why; outside "
                       "contours with the blank round them: in the cut, or not measured and why";
    char err[300], msg[300] = "";
    json_node *job = json_parse(ipl_core_job, err, sizeof err);
    inspect_plan_t *p = ipl_fresh();
    // The blank is 6 high, the same as the contours' 6.3 depth less a little, so those cuts go
    // through.
    ipl_blank(p, 130, 70, 6);
    ipl_probe(p, 2);
    p->job_tool_d = 4;
    int ok = ipl_run(p, job, msg, sizeof msg);
    // ipl_core_items reads items 0 to 3 without its own bounds check, so at least four items are
    // required here.
    if (!ok || p->n_items <= 3) {
        check(name, 0, "plan: %s (%d items)", ok ? "too few features planned" : msg, p->n_items);
    } else {
        bool held = ipl_core_items(p) && ipl_outside_items(p);
        static st_text_t t;
        t = st_text(360);
        // Summarises the first four items in the message, whether or not the checks held.
        for (int i = 0; i < 4; i++) {
            const char *said = ipl_said(p, &p->items[i]);
            st_add(&t, "%s%d: %s", i ? "; " : "", p->items[i].feature, said ? said : "");
        }
        const inspect_item_t *six = ipl_item_of(p, 6), *seven = ipl_item_of(p, 7);
        // The precision limits keep the two long cycle texts within the message.
        const char *s6 = six ? ipl_said(p, six) : "not planned", *s7 = seven ? ipl_said(p, seven) : "not planned";
        check(name, held, "%s; 6: %.120s; 7: %.100s", t.text, s6 ? s6 : "", s7 ? s7 : "");
    }
    // Runs on both paths, so the plan is released before the job it points into is freed.
    ipl_done(p);
    json_free(job);
}

void inspect_small_ball_test(void)
{
    const char *name = "inspection with a smaller ball (round 21, the small stylus): a Ø2 hole and a 2 mm slot - a "
                       "2 mm ball does not fit, the reason says a 1 mm ball would; with a 1 mm ball both measured";
    char err[300];
    json_node *job = json_parse("{\"tools\": {\"1\": \"flat 1 n2 L10\"}, \"features\": [{\"op\": \"bore\", "
                                "\"points\": [[10, 10]], \"d\": 2, \"depth\": 3, \"tool\": 1},{\"op\": \"slot\", "
                                "\"x0\": 20, \"y0\": 10, \"x1\": 30, \"y1\": 10, \"width\": 2, \"depth\": 2, "
                                "\"tool\": 1}]}",
                                err, sizeof err);
    static st_text_t t;
    t = st_text(599);
    bool held = true;
    // Makes exactly two passes, first with the 2 mm ball and then with the 1 mm ball.
    for (double ball = 2; ball >= 1; ball -= 1) {
        char msg[300] = "";
        inspect_plan_t *p = ipl_fresh();
        ipl_blank(p, 40, 20, 6);
        ipl_probe(p, ball);
        p->job_tool_d = 1;
        int ok = ipl_run(p, job, msg, sizeof msg);
        // The larger ball's plan may fail as a whole: what it planned says why.
        if ((ball == 1 && !ok) || p->n_items != 2) {
            held = false;
            char why[330];
            snprintf(why, sizeof why, "%s (%d features)", ok ? "as two" : msg, p->n_items);
            st_add(&t, " ball %g: not planned %s;", ball, why);
        }
        for (int i = 0; i < p->n_items && i < 2; i++) {
            const inspect_item_t *it = &p->items[i];
            // With the 2 mm ball, each reason must say it does not fit and name the 1 mm ball.
            // With the 1 mm ball, each item must have no reason and at least one check.
            bool fits = ball == 2 ? strstr(it->why, "does not fit") && strstr(it->why, "a 1 mm ball would")
                                  : !it->why[0] && it->n_checks >= 1;
            held = held && fits;
            st_add(&t, " ball %g item %d: %s (%d checks);", ball, i + 1, it->why[0] ? it->why : "measured",
                    it->n_checks);
        }
        ipl_done(p);
    }
    json_free(job);
    check(name, held, "%s", t.text);
}
