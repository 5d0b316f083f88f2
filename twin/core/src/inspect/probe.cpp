// Probe cycles: reads a probe job, plans the touches of its cycle and writes the G38 program and
// its touch map. One builder makes the program, counts its moves for the evaluator and checks the
// soft limits, so the line numbers, the move list and the reports always agree.
#include "inspect/probe.h"

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <numbers>

#include "foundation/cam_math.h"
#include "cam/insp_text.h"

namespace probe_in {
// A job's cycle is an index into this table: probe_job_read sets it from the matching name, and
// the PROBE_ cycle constants are compared against it, so this order has to match those constants.
const char *const cycles[8] = {"edge", "corner", "bore", "boss", "surface", "calibrate", "pocket", "web"};
// g38 writes roles[role] into the touch map for each recorded move, so this order has to match the
// PROBE_PROTECT, PROBE_FAST, PROBE_RELEASE and PROBE_SLOW values that write_touch passes.
const char *const roles[4] = {"protect", "fast", "release", "slow"};
}

namespace probe_pg {

// The component of a unit vector at 45 degrees, used for the diagonal directions of an 8-point
// round cycle.
const double diag = 0.7071067811865476;


// Required members are read with NAN as the default, and the caller then rejects any result that
// is not finite.
double num(json_node *n, const char *key, double def)
{
    return json_num(json_get(n, key), def);
}

// An [x, y] member: an array of at least two entries whose first two are finite numbers.
bool xy_of(json_node *n, const char *key, double out[2])
{
    json_node *a = json_get(n, key);
    // A missing member, a non-array or an array of fewer than two entries is refused before
    // anything is written to out.
    if (!a || a->kind != JSON_ARRAY || a->count < 2) return false;
    for (int i = 0; i < 2; i++) {
        json_node *v = json_at(a, (size_t)i);
        // If the second entry is bad, out[0] has already been written, so callers must not rely on
        // out after a false result.
        if (!v || v->kind != JSON_NUMBER || !std::isfinite(v->number)) return false;
        out[i] = v->number;
    }
    return true;
}

// A count: the number truncated toward zero when it lies in [lo, hi], else lo - 1.
int count_of(double x, int lo, int hi)
{
    // For example, 2.9 with [1, 8] gives 2, and 9 gives 0. NaN fails both comparisons and also
    // gives lo - 1, so callers only need to test the result against lo.
    double t = std::trunc(x);
    return t >= lo && t <= hi ? (int)t : lo - 1;
}

// Appends a touch to job->touches. The callers bound the count: an edge has at most 8 touches, a
// corner 3, a round cycle 8, a rectangle 4, and a surface grid PROBE_TOUCHES.
probe_touch_t *add_touch(probe_job_t *job, double x, double y, double z, double dx, double dy, double dz,
                         double reach, bool flag)
{
    probe_touch_t *t = &job->touches[job->n_touches++];
    t->from[0] = x;
    t->from[1] = y;
    t->from[2] = z;
    // Adding 0.0 turns a -0.0 component into +0.0, so the program and the map never print a
    // negative zero.
    t->dir[0] = dx + 0.0;
    t->dir[1] = dy + 0.0;
    t->dir[2] = dz + 0.0;
    t->reach = reach;
    // When true, write_touch rises to safe Z and crosses there before this touch. When false, it
    // moves straight from where the previous touch returned.
    t->via_safe_z = flag;
    return t;
}

// The planning below shares these: the ball's radius, clear, search and the touch Z.
struct plan {
    // Each refusal below returns insp_say's result into msg. Callers treat that result as false.
    probe_job_t *job;
    json_node *o;
    double r, c, s, z;
    char *msg;
    size_t msgsz;
};

// Usage text for every refusal of an edge job, whichever member was wrong.
const char edge_msg[] =
    "edge: side (x-, x+, y-, y+: the face, x- the blank's least X), face (its expected machine coordinate), "
    "along (the other axis' machine coordinate to touch at), z (the machine Z to touch at); points 1, or 2 to 8 "
    "spread over span mm along the face (its turn too; 3 or more: its straightness)";

// Plans points touches on one face, all at Z z. For example, with face 10, side "x-", ball radius
// 1, clear 3 and search 5, the ball centre starts at X 6, which leaves its surface 3 from the
// face. It moves +X with a reach of 8, so the search ends 5 mm past the face.
int plan_edge(plan *p)
{
    probe_job_t *job = p->job;
    const char *side = job->side;
    double face = num(p->o, "face", NAN), along = num(p->o, "along", NAN), span = num(p->o, "span", 10);
    int points = count_of(num(p->o, "points", 1), 1, 8);
    bool side_ok = strlen(side) == 2 && (side[0] == 'x' || side[0] == 'y') && (side[1] == '-' || side[1] == '+');
    if (!side_ok || !std::isfinite(face) || !std::isfinite(along) || !std::isfinite(p->z) || !(span > 0 && span <= 500) ||
        points < 1)
        return insp_say(p->msg, p->msgsz, "%s", edge_msg);
    job->points = points;
    int axis = side[0] == 'x' ? 0 : 1;
    // A "-" side is the face at the blank's least coordinate. The probe therefore starts below it
    // and moves in the + direction, and a "+" side is the reverse.
    double t = side[1] == '-' ? 1 : -1;
    for (int k = 0; k < points; k++) {
        // Offsets spread evenly and centred on along. Three points over span 10 give -5, 0 and 5.
        // Only the first touch crosses at safe Z, and the rest slide along the face at touch
        // height.
        double o = points == 1 ? 0 : ((double)k / (points - 1) - 0.5) * span;
        double across = face - t * (p->r + p->c), at = along + o;
        if (axis == 0)
            add_touch(job, across, at, p->z, t, 0, 0, p->c + p->s, k == 0);
        else
            add_touch(job, at, across, p->z, 0, t, 0, p->c + p->s, k == 0);
    }
    return 1;
}

// Plans points - 1 touches on the corner's X face, stepped span apart from inset, then one touch
// on its Y face at inset. For example, a front-left corner at (0, 0) from outside, with ball
// radius 1, clear 3 and inset 5, starts at (-4, 5) moving +X, and then at (5, -4) moving +Y.
int plan_corner(plan *p)
{
    probe_job_t *job = p->job;
    double span = num(p->o, "span", 10), inset = num(p->o, "inset", 5), at[2];
    int points = count_of(num(p->o, "points", 2), 2, 3);
    if (points < 2 || !(span > 0 && span <= 500))
        return insp_say(p->msg, p->msgsz, "%s",
                      "corner: points 2 (a touch a face), or 3 (two on its X face, span mm apart: the blank's turn and "
                      "the corner where its faces meet)");
    const char *name = json_str(json_get(p->o, "corner"), nullptr);
    // job->side was already copied from the "side" member, so that member names the corner when
    // "corner" is absent.
    if (!name) name = job->side;
    // "left" and "right" may appear anywhere in the name, but "front" and "back" must begin it.
    // Any other name leaves a sign at 0 and is refused below.
    double sx = strstr(name, "left") ? 1 : strstr(name, "right") ? -1 : 0;
    double sy = !strncmp(name, "front", 5) ? 1 : !strncmp(name, "back", 4) ? -1 : 0;
    if (sx == 0 || sy == 0 || !xy_of(p->o, "at", at) || !std::isfinite(p->z) || !(inset >= 1) || !std::isfinite(inset))
        return insp_say(p->msg, p->msgsz, "%s",
                      "corner: corner (front-left, front-right, back-left, back-right), at ([x, y]: its expected machine "
                      "position), z (the machine Z to touch at), inset (mm from the corner along each face, at least 1; "
                      "default 5), inside (true: a pocket's corner, touched from inside)");
    insp_copy(job->side, sizeof job->side, name);
    job->points = points;
    // Only a JSON true makes the corner inside. The sign t then flips both approaches, so the
    // probe starts within the pocket and moves out toward the walls.
    job->inside = json_get(p->o, "inside") && json_get(p->o, "inside")->kind == JSON_BOOL && json_get(p->o, "inside")->flag;
    double t = job->inside ? -1 : 1, reach = p->c + p->s;
    for (int k = 0; k < points - 1; k++)
        add_touch(job, at[0] - sx * t * (p->r + p->c), at[1] + sy * (inset + k * span), p->z, sx * t, 0, 0, reach, k == 0);
    // The Y-face touch always crosses at safe Z, because it starts round the corner from the
    // X-face touches.
    add_touch(job, at[0] + sx * inset, at[1] - sy * t * (p->r + p->c), p->z, 0, sy * t, 0, reach, true);
    return 1;
}

// Bore, boss and calibrate: 4 or 8 touches around a circle.
int plan_round(plan *p)
{
    probe_job_t *job = p->job;
    const char *name = probe_in::cycles[job->cycle];
    bool calibrate = job->cycle == PROBE_CALIBRATE, bore = job->cycle == PROBE_BORE;
    double centre[2], d = num(p->o, "d", NAN);
    // Calibrate always uses 8 touches. Any other points value than 4 or 8 is refused below,
    // including 5 to 7, which count_of lets through.
    int points = calibrate ? 8 : count_of(num(p->o, "points", 4), 4, 8);
    if (!xy_of(p->o, "center", centre) || !(d > 0) || !std::isfinite(d) || !std::isfinite(p->z) ||
        (points != 4 && points != 8))
        return insp_say(p->msg, p->msgsz,
                      "%s: center ([x, y]: its expected machine position), d (its diameter%s, mm), z (the machine Z to "
                      "touch at)%s",
                      name, calibrate ? ": the ring gauge's, known" : ", nominal", calibrate ? "" : ", points (4 or 8)");
    job->d = d;
    job->points = points;
    double R = d / 2, r = p->r, c = p->c, s = p->s;
    // The ball must have at least 0.5 mm of play inside the radius. For example, d 6 with a 2 mm
    // ball gives R - r = 2.
    if ((bore || calibrate) && !(R - r >= 0.5))
        return insp_say(p->msg, p->msgsz,
                      "%s: a %g mm ball does not fit a %g mm bore with room to move (half a millimetre at least)", name,
                      2 * r, d);
    static const double dirs4[4][2] = {{1, 0}, {0, 1}, {-1, 0}, {0, -1}};
    static const double dirs8[8][2] = {{1, 0}, {diag, diag}, {0, 1}, {-diag, diag}, {-1, 0}, {-diag, -diag}, {0, -1}, {diag, -diag}};
    const double(*u)[2] = points == 4 ? dirs4 : dirs8;
    // core is read only for a bore and kerf only for a boss, so each is ignored by the other
    // cycles.
    double core = bore ? num(p->o, "core", 0) : 0, kerf = job->cycle == PROBE_BOSS ? num(p->o, "kerf", 0) : 0;
    if (bore && core > 0) {
        // The start radius is the larger of clear inside the wall and ball radius plus 0.5 outside
        // the core. For example, d 20, r 1, c 3 and core 10 give max(6, 6.5) = 6.5, which leaves
        // 2.5 to the wall, plus search. Every touch crosses at safe Z because the core stands
        // between the start points.
        double a = std::fmax(R - r - c, core / 2 + r + 0.5);
        if (!((R - r) - a >= 0.5))
            return insp_say(p->msg, p->msgsz,
                          "bore: a %g mm ball does not fit between its core (%g mm across) and its wall (%g mm) with "
                          "room to move (half a millimetre each side)",
                          2 * r, core, d);
        for (int k = 0; k < points; k++)
            add_touch(job, centre[0] + a * u[k][0], centre[1] + a * u[k][1], p->z, u[k][0], u[k][1], 0, (R - r - a) + s, true);
    } else if (job->cycle == PROBE_BOSS) {
        // h is the ball centre's start distance outside the boss wall. By default the ball surface
        // starts clear from the wall.
        double h = c + r;
        if (kerf > 0) {
            // A kerf caps h so the ball stays 0.5 mm off the cut's outer side. For example, kerf
            // 4, r 1 and c 3 give min(2.5, 4) = 2.5, which passes the r + 0.5 = 1.5 check, and the
            // reach is 1.5 + search. The touches move inward, each one crossing at safe Z.
            h = std::fmin(kerf - r - 0.5, c + r);
            if (!(h >= r + 0.5))
                return insp_say(p->msg, p->msgsz,
                              "boss: a %g mm ball does not fit in the %g mm cut round it with room to move (half a "
                              "millimetre each side)",
                              2 * r, kerf);
        }
        for (int k = 0; k < points; k++)
            add_touch(job, centre[0] + (R + h) * u[k][0], centre[1] + (R + h) * u[k][1], p->z, -u[k][0], -u[k][1], 0,
                      (h - r) + s, true);
    } else {
        // Without a core, every touch starts at the centre and returns there. Later touches
        // therefore need no approach move, and only the first crosses at safe Z.
        for (int k = 0; k < points; k++)
            add_touch(job, centre[0], centre[1], p->z, u[k][0], u[k][1], 0, (R - r) + s, k == 0);
    }
    return 1;
}

int plan_surface(plan *p)
{
    probe_job_t *job = p->job;
    double at[2], size[2] = {0, 0}, sz = num(p->o, "surface_z", NAN);
    json_node *grid = json_get(p->o, "grid");
    double gx = 1, gy = 1;
    // A missing or non-array grid means one touch. A non-numeric entry also counts as 1.
    if (grid && grid->kind == JSON_ARRAY) {
        gx = json_num(json_at(grid, 0), 1);
        gy = json_num(json_at(grid, 1), 1);
    }
    int nx = count_of(gx, 1, PROBE_TOUCHES), ny = count_of(gy, 1, PROBE_TOUCHES);
    // Each count is capped on its own and then their product is checked, so a 1 by PROBE_TOUCHES
    // grid passes but a 2 by PROBE_TOUCHES grid does not.
    bool ok = xy_of(p->o, "at", at) && std::isfinite(sz) && nx >= 1 && ny >= 1 && nx * ny <= PROBE_TOUCHES;
    // size is needed only when there is more than one touch. It must be positive along each axis
    // that has more than one point.
    if (ok && nx * ny > 1)
        ok = xy_of(p->o, "size", size) && size[0] >= 0 && size[1] >= 0 && (nx == 1 || size[0] > 0) &&
             (ny == 1 || size[1] > 0);
    if (!ok)
        return insp_say(p->msg, p->msgsz,
                      "surface: at ([x, y]: the machine position to touch at - a grid's centre) and surface_z (where the "
                      "probe's tip should meet it: machine Z); grid [nx, ny] (%d touches at most) over size [w, h] mm: "
                      "the plane through them",
                      PROBE_TOUCHES);
    job->grid_nx = nx;
    job->grid_ny = ny;
    for (int j = 0; j < ny; j++)
        for (int q = 0; q < nx; q++) {
            // Odd rows run backwards, so consecutive touches are neighbours. With nx 3, row 0
            // visits columns 0, 1, 2 and row 1 visits 2, 1, 0.
            int i = j % 2 ? nx - 1 - q : q;
            double fx = nx == 1 ? 0 : (double)i / (nx - 1) - 0.5, fy = ny == 1 ? 0 : (double)j / (ny - 1) - 0.5;
            // Each touch starts clear above surface_z and moves down with a reach of clear plus
            // search. The "z" member is not used here, and only the grid's first touch crosses at
            // safe Z.
            add_touch(job, at[0] + fx * size[0], at[1] + fy * size[1], sz + p->c, 0, 0, -1, p->c + p->s, job->n_touches == 0);
        }
    return 1;
}

int plan_rect(plan *p)
{
    probe_job_t *job = p->job;
    bool pocket = job->cycle == PROBE_POCKET;
    const char *name = probe_in::cycles[job->cycle];
    double centre[2], size[2] = {0, 0}, angle = num(p->o, "angle_deg", 0);
    const char *axes = json_str(json_get(p->o, "axes"), "xy");
    bool want_x = strchr(axes, 'x') != nullptr, want_y = strchr(axes, 'y') != nullptr;
    // axes may contain only 'x' and 'y' characters and must contain at least one. Each named axis
    // needs a positive size.
    bool ok = axes[strspn(axes, "xy")] == 0 && (want_x || want_y) && xy_of(p->o, "center", centre) &&
              xy_of(p->o, "size", size) && (!want_x || size[0] > 0) && (!want_y || size[1] > 0) &&
              std::isfinite(p->z) && std::isfinite(angle);
    if (!ok)
        return insp_say(p->msg, p->msgsz,
                      "%s: center ([x, y]: its expected machine position), size ([w, h]: nominal, along its axes), z "
                      "(the machine Z to touch at); axes x, y or xy (default), angle_deg (the rectangle turned)",
                      name);
    double core[2] = {0, 0};
    bool has_core = false;
    if (pocket && json_get(p->o, "core")) {
        if (!xy_of(p->o, "core", core) || core[0] < 0 || core[1] < 0)
            return insp_say(p->msg, p->msgsz, "%s", "pocket: core [w, h] - the material standing inside it, mm along its axes");
        has_core = core[0] > 0 && core[1] > 0;
    }
    double kerf = pocket ? 0 : num(p->o, "kerf", 0);
    double cs = 1, sn = 0;
    if (angle != 0) cam_sincos(&sn, &cs, angle * (std::numbers::pi / 180));
    // The rectangle's own X and Y directions, turned by angle_deg. With no angle they are the
    // machine axes.
    double rect_axes[2][2] = {{cs, sn}, {-sn, cs}};
    double r = p->r, c = p->c, s = p->s;
    for (int a = 0; a < 2; a++) {
        if (!(a == 0 ? want_x : want_y)) continue;
        const double *e = rect_axes[a];
        double H = size[a] / 2;
        // Each probed axis's direction and nominal size is recorded in order. probe_found later
        // tests n_axes == 2.
        job->axes[job->n_axes][0] = e[0] + 0.0;
        job->axes[job->n_axes][1] = e[1] + 0.0;
        job->size_nominal[job->n_axes++] = size[a];
        if (pocket && !(H - r >= 0.5))
            return insp_say(p->msg, p->msgsz,
                          "pocket: a %g mm ball does not fit %g mm across with room to move (half a millimetre at least)",
                          2 * r, size[a]);
        // Without a core, a pocket's two touches start at the centre and search out to each wall.
        double start = 0, reach = (H - r) + s;
        if (pocket && has_core) {
            // With a core, the start is worked out as for a cored bore, but along this axis. The
            // touches then start on opposite sides of the core, so each one crosses at safe Z.
            start = std::fmax(H - r - c, core[a] / 2 + r + 0.5);
            if (!((H - r) - start >= 0.5))
                return insp_say(p->msg, p->msgsz,
                              "pocket: a %g mm ball does not fit between its core (%g mm) and its walls (%g mm) with "
                              "room to move (half a millimetre each side)",
                              2 * r, core[a], size[a]);
            reach = (H - r - start) + s;
        }
        // m is a web's start distance outside each wall. A kerf caps it exactly as a boss's kerf
        // caps h.
        double m = c + r;
        if (!pocket && kerf > 0) {
            m = std::fmin(kerf - r - 0.5, c + r);
            if (!(m >= r + 0.5))
                return insp_say(p->msg, p->msgsz,
                              "web: a %g mm ball does not fit in the %g mm cut round it with room to move (half a "
                              "millimetre each side)",
                              2 * r, kerf);
        }
        // Two touches per axis, the + side first. A pocket's touches move outward, and a web's
        // start outside and move inward.
        for (int g = 1; g >= -1; g -= 2) {
            if (pocket)
                add_touch(job, centre[0] + g * start * e[0], centre[1] + g * start * e[1], p->z, g * e[0], g * e[1], 0, reach,
                          has_core || job->n_touches == 0);
            else
                add_touch(job, centre[0] + g * (H + m) * e[0], centre[1] + g * (H + m) * e[1], p->z, -g * e[0], -g * e[1], 0,
                          (m - r) + s, true);
        }
    }
    return 1;
}

int read_probe(probe_job_t *job, json_node *o, char *msg, size_t msgsz)
{
    json_node *pr = json_get(o, "probe");
    double d = num(pr, "d", 0);
    // Any missing, non-numeric or out-of-range diameter is refused here, because num's default of
    // 0 fails the test.
    if (!(d > 0 && d <= 20))
        return insp_say(msg, msgsz, "%s",
                      "probe.d: the ball's diameter, mm (0 .. 20) - the touch probe's tool spec 'probe 2' has 2");
    job->ball_r = d / 2;
    json_node *reff = json_get(pr, "r_eff");
    // An r_eff that is not a finite number is treated as absent, and pretravel_xy is used instead.
    if (reff && (reff->kind != JSON_NUMBER || !std::isfinite(reff->number))) reff = nullptr;
    if (reff)
        job->pretravel_xy = job->ball_r - reff->number;
    else
        job->pretravel_xy = num(pr, "pretravel_xy", 0);
    double lobing = num(pr, "lobing", 0), phase = num(pr, "phase_deg", 0);
    double sn = 0, cs = 1;
    // The phase is tripled before taking the cosine and sine. The lobing is then stored as those
    // two parts at three times the phase.
    if (phase != 0) cam_sincos(&sn, &cs, 3 * phase * (std::numbers::pi / 180));
    job->lobing_c = lobing * cs;
    job->lobing_s = lobing * sn;
    job->pretravel_z = num(pr, "pretravel_z", 0);
    const char *source = json_str(json_get(pr, "source"), nullptr);
    if (!source) {
        // A value that is not a number counts as given too.
        auto given = [&](const char *k) {
            json_node *v = json_get(pr, k);
            return v && (v->kind != JSON_NUMBER || v->number != 0);
        };
        // With r_eff given, only a nonzero pretravel derived from it counts. Otherwise a
        // pretravel_xy member counts.
        bool any = (reff ? job->pretravel_xy != 0 : given("pretravel_xy")) || given("lobing") || given("pretravel_z");
        source = any ? "given" : "none";
    }
    insp_copy(job->source, sizeof job->source, source);
    double pt = job->pretravel_xy;
    // NaN in any value fails these tests, because the comparisons are written negated. The message
    // reports the effective radius rather than the pretravel alone.
    if (!(job->ball_r - pt > 0) || !(std::fabs(pt) <= 1) || !(std::fabs(lobing) <= 0.2) ||
        !(std::fabs(job->pretravel_z) <= 1) || !std::isfinite(job->lobing_c) || !std::isfinite(job->lobing_s))
        return insp_say(msg, msgsz,
                      "probe: an effective radius above 0 and pretravels under 1 mm (lobing under 0.2) - got r_eff %.4f, "
                      "pretravel_xy %.4f, lobing %.4f, pretravel_z %.4f",
                      job->ball_r - pt, pt, lobing, job->pretravel_z);
    return 1;
}

int read_motion(probe_job_t *job, json_node *o, char *msg, size_t msgsz)
{
    job->safe_z = num(o, "safe_z", NAN);
    if (!std::isfinite(job->safe_z))
        return insp_say(msg, msgsz, "%s", "safe_z: the machine Z (MPos) to move across at, above the blank and its fixture");
    // Feed defaults in mm/min. Each feed must be positive and at or under its cap.
    job->fast = num(o, "fast", 300);
    job->slow = num(o, "slow", 20);
    job->release = num(o, "release", 100);
    job->protect = num(o, "protect", 600);
    if (!(job->slow > 0 && job->slow <= 25) || !(job->fast > 0 && job->fast <= 1000) ||
        !(job->release > 0 && job->release <= 1000) || !(job->protect > 0 && job->protect <= 2000))
        return insp_say(msg, msgsz,
                      "feeds (mm/min): slow up to %.0f (docs/11 section 18), fast and release up to 1000, protect up to "
                      "2000 - got slow %g, fast %g, release %g, protect %g",
                      25.0, job->slow, job->fast, job->release, job->protect);
    return 1;
}

int read_frames(probe_job_t *job, json_node *o, char *msg, size_t msgsz)
{
    json_node *env = json_get(o, "env");
    json_node *mn = json_get(env, "min"), *mx = json_get(env, "max");
    // Soft limits apply only when both min and max are arrays of three or more. A non-numeric
    // entry leaves that side open (minus or plus infinity).
    if (mn && mx && mn->kind == JSON_ARRAY && mx->kind == JSON_ARRAY && mn->count >= 3 && mx->count >= 3) {
        job->env_on = true;
        for (size_t i = 0; i < 3; i++) {
            job->env_min[i] = json_num(json_at(mn, i), -INFINITY);
            job->env_max[i] = json_num(json_at(mx, i), INFINITY);
        }
    }
    json_node *wcs = json_get(o, "wcs");
    if (wcs && wcs->kind == JSON_OBJECT) {
        double p = num(wcs, "p", 1);
        // The work offset index must be a whole number from 1 to 6. Missing off or g92 entries
        // count as 0.
        if (!(p >= 1 && p <= 6 && p == std::trunc(p))) return insp_say(msg, msgsz, "%s", "wcs.p: 1 (G54) .. 6 (G59)");
        job->wcs_on = true;
        job->wcs_p = (int)p;
        for (size_t i = 0; i < 3; i++) {
            job->wcs_off[i] = json_num(json_at(json_get(wcs, "off"), i), 0);
            job->wcs_g92[i] = json_num(json_at(json_get(wcs, "g92"), i), 0);
        }
        job->wcs_tlo = num(wcs, "tlo", 0);
    }
    json_node *set = json_get(o, "set");
    if (set && set->kind == JSON_OBJECT) {
        bool found[3];
        // Which axes can be set depends on the planned touches, through n_axes, so this function
        // must run after planning.
        probe_found(job, found);
        static const char *const names[3] = {"x", "y", "z"};
        for (int i = 0; i < 3; i++) {
            json_node *v = json_get(set, names[i]);
            if (!v) continue;
            if (!found[i]) return insp_say(msg, msgsz, "set.%s: %s", names[i], "this cycle does not find that axis");
            if (v->kind != JSON_NUMBER || !std::isfinite(v->number))
                return insp_say(msg, msgsz, "set.%s: %s", names[i], "a number (the work coordinate the feature gets)");
            job->set_on[i] = true;
            job->set_val[i] = v->number;
        }
        // Tested after the per-axis checks, so an axis error is reported first even when wcs is
        // also missing.
        if (!job->wcs_on) return insp_say(msg, msgsz, "%s", "set needs wcs: {p, off, g92, tlo} - the work offsets now");
    }
    return 1;
}

} // namespace probe_pg

const char *probe_cycle_name(int cycle)
{
    return cycle >= 0 && cycle < 8 ? probe_in::cycles[cycle] : "";
}

const char *probe_role_name(int role)
{
    return role >= 0 && role < 4 ? probe_in::roles[role] : "";
}

int probe_job_read(json_node *o, probe_job_t *job, char *msg, size_t msgsz)
{
    using namespace probe_pg;
    *job = probe_job_t{};
    const char *cycle = json_str(json_get(o, "cycle"), "");
    job->cycle = -1;
    for (int i = 0; i < 8; i++)
        if (!strcmp(cycle, probe_in::cycles[i])) job->cycle = i;
    if (job->cycle < 0)
        return insp_say(msg, msgsz, "cycle: edge, corner, bore, boss, surface, calibrate, pocket or web - got '%s'", cycle);
    if (!read_probe(job, o, msg, msgsz) || !read_motion(job, o, msg, msgsz)) return 0;
    // The ball radius, clear (default 3), search (default 5) and the touch Z (default NaN), shared
    // with the planner.
    plan p = {job, o, job->ball_r, num(o, "clear", 3), num(o, "search", 5), num(o, "z", NAN), msg, msgsz};
    if (!(p.c >= 0.5 && p.c <= 50) || !(p.s > 0 && p.s <= 50))
        return insp_say(msg, msgsz,
                      "clear (0.5 .. 50 mm: how far from the face the probe starts) and search (up to 50 mm: how far "
                      "past where the face should be it looks) - got %g, %g",
                      p.c, p.s);
    job->search = p.s;
    // Copied before planning, because plan_edge reads it and plan_corner falls back to it.
    insp_copy(job->side, sizeof job->side, json_str(json_get(o, "side"), ""));
    int ok = 0;
    switch (job->cycle) {
    case PROBE_EDGE: ok = plan_edge(&p); break;
    case PROBE_CORNER: ok = plan_corner(&p); break;
    case PROBE_SURFACE: ok = plan_surface(&p); break;
    case PROBE_POCKET:
    case PROBE_WEB: ok = plan_rect(&p); break;
    default: ok = plan_round(&p); break;
    }
    if (!ok) return 0;
    // Every touch is reached by descending from safe Z. A touch start more than 1e-9 above it is
    // refused. For a surface, that start is surface_z plus clear.
    for (int k = 0; k < job->n_touches; k++)
        if (job->touches[k].from[2] > job->safe_z + 1e-9)
            return insp_say(msg, msgsz, "safe_z %.3f is below where touch %d starts (Z %.3f): it must be above the blank and its fixture",
                          job->safe_z, k + 1, job->touches[k].from[2]);
    return read_frames(job, o, msg, msgsz);
}

void probe_found(const probe_job_t *job, bool found[3])
{
    found[0] = found[1] = found[2] = false;
    switch (job->cycle) {
    case PROBE_EDGE: found[job->side[0] == 'x' ? 0 : 1] = true; break;
    case PROBE_POCKET:
    // A single-axis pocket or web finds neither X nor Y, so a set on either axis is refused.
    case PROBE_WEB: found[0] = found[1] = job->n_axes == 2; break;
    case PROBE_SURFACE: found[2] = true; break;
    // Corner, bore, boss and calibrate find X and Y.
    default: found[0] = found[1] = true; break;
    }
}

// ---- the program -------------------------------------------------------------------------------

namespace probe_pg {

__attribute__((format(printf, 2, 3))) void line(probe_build_t *st, const char *fmt, ...)
{
    // A line longer than the buffer is cut short by vsnprintf.
    char buf[200];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    // With no prog the line is only counted. probe_g38_count uses this to make a dry run.
    if (st->prog) {
        jb_puts(st->prog, buf);
        jb_puts(st->prog, "\n");
    }
    // Every line is counted, so lines + 1 in g38 is the 1-based number of the next line.
    st->lines++;
}

// Records the G38 move that the next line writes.
void g38(probe_build_t *st, int role, int touch)
{
    // Roles and touches are stored only up to PROBE_MOVES, but n_g38 keeps counting every move.
    if (st->n_g38 < PROBE_MOVES) {
        st->role[st->n_g38] = role;
        st->touch[st->n_g38] = touch;
    }
    // Each map entry gives the next line's number, the role name and the 1-based touch, with a
    // comma before all but the first.
    if (st->map)
        jb_putf(st->map, "%s{\"line\":%d,\"role\":\"%s\",\"touch\":%d}", st->n_g38 ? "," : "", st->lines + 1,
                probe_in::roles[role], touch + 1);
    st->n_g38++;
}

// The axis words of a vector: " X1.5 Y-2" for components above 5e-5 in magnitude.
const char *words(char buf[96], const double v[3])
{
    size_t n = 0;
    buf[0] = 0;
    for (int i = 0; i < 3 && n < 95; i++) {
        // Near-zero and NaN components are left out. An all-zero vector gives an empty string,
        // which write_touch uses to skip its approach move.
        if (!(std::fabs(v[i]) > 5e-5)) continue;
        char num_text[64];
        cam_fmt(num_text, sizeof num_text, 4, v[i]);
        int w = snprintf(buf + n, 96 - n, " %c%s", "XYZ"[i], num_text);
        // snprintf returns the length it wanted, so n is clamped to 95, which keeps the
        // terminator.
        if (w > 0) n += (size_t)w < 96 - n ? (size_t)w : 95 - n;
    }
    return buf;
}

const char *fmt4(char buf[64], double x)
{
    cam_fmt(buf, 64, 4, x);
    return buf;
}

// The soft-limit check: the first breach fails the build.
void inside(probe_build_t *st, int touch, const char *what, const double p[3])
{
    const probe_job_t *job = st->job;
    // Nothing is checked when limits are off or after the first breach, so msg keeps that first
    // report.
    if (!job->env_on || st->failed) return;
    for (int i = 0; i < 3; i++) {
        if (!std::isfinite(p[i])) continue;
        if (p[i] < job->env_min[i] - 1e-6 || p[i] > job->env_max[i] + 1e-6) {
            insp_say(st->msg, st->msgsz, "touch %d: %s would reach %c %.3f, outside the soft limits (%.3f .. %.3f)",
                   touch + 1, what, "XYZ"[i], p[i], job->env_min[i], job->env_max[i]);
            st->failed = true;
            return;
        }
    }
}

void scaled(double out[3], const double v[3], double k)
{
    for (int i = 0; i < 3; i++) out[i] = v[i] * k;
}

// Writes one touch: a comment, a move to its start, and a fast G38.2 along dir for reach. It then
// releases up to 2 mm with G38.4, rapids back 0.5 mm and makes a slow G38.2 of 1 mm, because every
// planned dir is a unit vector. Last it returns to the start in machine coordinates.
void write_touch(probe_build_t *st, int k)
{
    const probe_job_t *job = st->job;
    const probe_touch_t *t = &job->touches[k];
    char w[96], a[64], b[64], c[64];
    line(st, "(touch %d: from X%s Y%s Z%s, moving%s)", k + 1, fmt4(a, t->from[0]), fmt4(b, t->from[1]),
         fmt4(c, t->from[2]), words(w, t->dir));
    double approach[3], v[3];
    // The first touch always crosses at safe Z, because xy_set is false. The rise is skipped when
    // the head is already at safe Z.
    if (t->via_safe_z || !st->xy_set) {
        if (std::fabs(st->cur[2] - job->safe_z) > 1e-9) line(st, "G90 G53 G0 Z%s", fmt4(a, job->safe_z));
        double across[3] = {t->from[0], t->from[1], job->safe_z};
        inside(st, k, "the move across at the safe height", across);
        line(st, "G90 G53 G0 X%s Y%s", fmt4(a, t->from[0]), fmt4(b, t->from[1]));
        approach[0] = approach[1] = 0;
        // The approach is then a straight descent from safe Z to the start's Z.
        approach[2] = t->from[2] - job->safe_z;
    } else {
        for (int i = 0; i < 3; i++) approach[i] = t->from[i] - st->cur[i];
    }
    if (*words(w, approach)) {
        inside(st, k, "the move to its start", t->from);
        g38(st, PROBE_PROTECT, k);
        // A G38.3 stops on contact instead of driving on, and raises no error when nothing is met.
        // A collision on the way is caught while reaching the start still completes.
        line(st, "G91 G38.3%s F%g", w, job->protect);
    }
    scaled(v, t->dir, t->reach);
    double end[3] = {t->from[0] + v[0], t->from[1] + v[1], t->from[2] + v[2]};
    // The end of the full reach is checked against the soft limits. That point is where the probe
    // would stop if the face is not there.
    inside(st, k, "the fast touch, if it meets nothing", end);
    g38(st, PROBE_FAST, k);
    line(st, "G91 G38.2%s F%g", words(w, v), job->fast);
    scaled(v, t->dir, -2);
    g38(st, PROBE_RELEASE, k);
    // This move and the slow touch carry no G91. They rely on the relative mode left by the fast
    // touch's line.
    line(st, "G38.4%s F%g", words(w, v), job->release);
    scaled(v, t->dir, -0.5);
    line(st, "G0%s", words(w, v));
    g38(st, PROBE_SLOW, k);
    line(st, "G38.2%s F%g", words(w, t->dir), job->slow);
    line(st, "G90 G53 G0 X%s Y%s Z%s", fmt4(a, t->from[0]), fmt4(b, t->from[1]), fmt4(c, t->from[2]));
    // The next touch's straight approach is measured from this return point.
    memcpy(st->cur, t->from, sizeof st->cur);
    st->xy_set = true;
}

} // namespace probe_pg

int probe_in::build(const probe_job_t *job, jb_buf *prog, jb_buf *map, probe_build_t *st, char *msg, size_t msgsz)
{
    using namespace probe_pg;
    *st = probe_build_t{};
    st->prog = prog;
    st->map = map;
    st->job = job;
    st->msg = msg;
    st->msgsz = msgsz;
    char a[64];
    // The map is one JSON object: the G38 moves, then the line count and the touches.
    if (map) jb_puts(map, "{\"g38\":[");
    line(st, "(touch probe: %s - fast F%g, slow F%g; results from the slow touches' [PRB:] trigger points)",
         probe_cycle_name(job->cycle), job->fast, job->slow);
    line(st, "G21 G90 G94");
    line(st, "G53 G0 Z%s", fmt4(a, job->safe_z));
    // Setting cur[2] keeps the first touch from repeating the rise. Its X and Y stay 0, which is
    // harmless because xy_set forces a crossing.
    st->cur[2] = job->safe_z;
    int n = job->n_touches < 0 ? 0 : job->n_touches > PROBE_TOUCHES ? PROBE_TOUCHES : job->n_touches;
    for (int k = 0; k < n && !st->failed; k++) write_touch(st, k);
    // On a breach, whatever was already appended stays in prog and in map, and msg holds the
    // reason.
    if (st->failed) return 0;
    line(st, "G90 G53 G0 Z%s", fmt4(a, job->safe_z));
    // Restores absolute mode after the relative G38 moves.
    line(st, "G90");
    if (map) {
        jb_putf(map, "],\"lines\":%d,\"touches\":[", st->lines);
        for (int k = 0; k < n; k++) {
            const probe_touch_t *t = &job->touches[k];
            jb_putf(map, "%s{\"from\":[%.4f,%.4f,%.4f],\"dir\":[%.4f,%.4f,%.4f],\"reach\":%.4f}", k ? "," : "",
                    t->from[0] + 0.0, t->from[1] + 0.0, t->from[2] + 0.0, t->dir[0] + 0.0, t->dir[1] + 0.0,
                    t->dir[2] + 0.0, t->reach);
        }
        jb_puts(map, "]}");
    }
    return 1;
}

int probe_program(const probe_job_t *job, jb_buf *prog, jb_buf *map, char *msg, size_t msgsz)
{
    probe_build_t st;
    return probe_in::build(job, prog, map, &st, msg, msgsz);
}

int probe_g38_count(const probe_job_t *job)
{
    probe_build_t st;
    char msg[8];
    // A dry run with a small throwaway message buffer. A refused build counts as 0 moves.
    return probe_in::build(job, nullptr, nullptr, &st, msg, sizeof msg) ? st.n_g38 : 0;
}

double probe_seconds(const probe_job_t *job, double rapid)
{
    // Estimated seconds, in the same order of moves as write_touch. Distances are divided by
    // feeds, which gives minutes.
    double minutes = 0, V = rapid;
    const double *P = nullptr;
    for (int k = 0; k < job->n_touches && k < PROBE_TOUCHES; k++) {
        const probe_touch_t *t = &job->touches[k];
        const double *F = t->from;
        double a = t->reach - job->search;
        if (!P)
            minutes += 30 / V + 100 / V + (job->safe_z - F[2]) / job->protect;
        else if (t->via_safe_z)
            minutes += (job->safe_z - P[2]) / V + std::hypot(F[0] - P[0], F[1] - P[1]) / V + (job->safe_z - F[2]) / job->protect;
        else
            minutes += std::sqrt((F[0] - P[0]) * (F[0] - P[0]) + (F[1] - P[1]) * (F[1] - P[1]) + (F[2] - P[2]) * (F[2] - P[2])) /
                       job->protect;
        // reach minus search is the planned gap to the face. It is charged at the fast feed and
        // again as the rapid return. The release, back-off and slow touch are taken as 0.2, 0.5
        // and 0.55. For example, a gap of 3 at F300 costs 0.6 s.
        minutes += a / job->fast + 0.2 / job->release + 0.5 / V + 0.55 / job->slow + a / V;
        P = F;
    }
    if (P) minutes += (job->safe_z - P[2]) / V;
    // 0.4 s is added for each touch on top of the converted minutes.
    return 60 * minutes + 0.4 * job->n_touches;
}
