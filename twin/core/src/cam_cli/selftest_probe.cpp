// The CAM self-test's touch-probe checks. A cycle's program is written as for the machine, and
// each of its G38 moves is made to trigger where an analytic probe would meet an analytic surface
// (its pretravel and lobing included); the reports that gives are evaluated as the controller's
// would be, so the cycles' planning, program, matching and compensation are all in the loop.
#include "cam_cli/selftest_probe.h"

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <numbers>

#include "cam_cli/selftest.h"
#include "foundation/cam_math.h"
#include "foundation/json.h"
#include "inspect/probe.h"

namespace {

// The probe: effective radius, pretravel across, lobing amplitude and its phase, pretravel down.
struct tp_model_t {
    // tp_contact keeps the ball's centre this far from every face, bore and boss, so the reported
    // point is a centre position; 1 matches the jobs' probe d 2.
    double r;
    double pretravel_xy;
    double lobing;
    double phase_deg;
    double pretravel_z;
};

// With no pretravel or lobing, each trigger lands exactly at contact, so a job that declares no
// compensation should get the nominal answer back.
const tp_model_t tp_ideal = {1, 0, 0, 0, 0};
// Triggers 0.08 plus or minus 0.02 mm late across, with three lobes at 10 degrees, and 0.04 mm
// late going down; a calibration on the ring is expected to return r_eff 0.92, which is 1 less
// 0.08.
const tp_model_t tp_typical = {1, 0.08, 0.02, 10, 0.04};

// What one touch meets. Kinds: 0 a face across X or Y at `plane`; 1 a bore about x, y of radius r
// (met from inside); 2 a boss (from outside); 3 a level top at z; 4 an upright face through x, y
// with the normal (a, b); 5 a tilted top z + a (X - x) + b (Y - y).
struct tp_surface_t {
    // Selects the case in tp_contact; only the fields named for that kind are read.
    int kind;
    double plane, x, y, r, z, a, b;
};

// TP_REPORTS caps the G38 moves read from the touch map; moves past it get no report and are not
// passed to the evaluation.
enum { TP_MSG = 600, TP_REPORTS = 128 };
// Longest failure text kept; tp_fail stops appending once it is reached.
const size_t TP_DETAIL = 900;

// How far past the contact the probe travels before it triggers, moving along u.
double tp_pre(const tp_model_t *m, const double u[3])
{
    // A move mostly downward gets the Z pretravel whatever its sideways part; every other move
    // gets the XY pretravel by the angle of its direction across.
    if (u[2] < -0.5) return m->pretravel_z;
    double theta = cam_atan2(u[1], u[0]);
    // Three lobes a turn. With tp_typical moving +X: theta 0, so 0.08 + 0.02 cos(-30 deg) =
    // 0.097321, the offset tp_edges expects from an uncompensated edge.
    return m->pretravel_xy + m->lobing * cam_cos(3 * (theta - m->phase_deg * (std::numbers::pi / 180)));
}

// The distance from the start f along u to the contact with s; false when the move meets nothing.
bool tp_contact(const tp_model_t *m, const tp_surface_t *s, const double f[3], const double u[3], double *e)
{
    double R = m->r;
    switch (s->kind) {
    case 0: {
        // A face across X or Y is met along the axis the move mostly follows, so a move is taken
        // to run along X or along Y.
        int ax = std::fabs(u[0]) > 0.5 ? 0 : 1;
        *e = (s->plane - R * u[ax] - f[ax]) / u[ax];
        // A move with no part along that axis divides by zero; the non-finite result counts as no
        // contact.
        return std::isfinite(*e);
    }
    case 1:
    case 2: {
        // The centre runs on a circle R inside the wall of a bore and R outside a boss.
        double rr = s->kind == 1 ? s->r - R : s->r + R;
        double dx = f[0] - s->x, dy = f[1] - s->y;
        // Solves |d + e u| = rr for e, which assumes u has unit length across. t is d.u and q is
        // the quarter discriminant.
        double t = u[0] * dx + u[1] * dy, q = t * t - (dx * dx + dy * dy - rr * rr);
        // A negative q means the line misses the circle; the negated test also turns away a NaN.
        if (!(q >= 0)) return false;
        *e = s->kind == 1 ? std::sqrt(q) - t : -t - std::sqrt(q);
        return true;
    }
    // R does not enter here: the stop is where the start's height meets the top, so Z reports come
    // out at the top itself.
    case 3: *e = f[2] - s->z; return true;
    case 4: {
        // den is zero for a move parallel to the face; the resulting non-finite e is refused
        // below.
        double den = s->a * u[0] + s->b * u[1];
        *e = (R - ((f[0] - s->x) * s->a + (f[1] - s->y) * s->b)) / den;
        return std::isfinite(*e);
    }
    // The tilted top's height is taken under the start point, so this case only holds for a
    // straight-down move.
    case 5: *e = f[2] - (s->z + s->a * (f[0] - s->x) + s->b * (f[1] - s->y)); return true;
    // An unknown kind meets nothing, and the move reports no contact.
    default: return false;
    }
}

// Runs one cycle against the surfaces (one a touch in touch order; the last serves the touches
// past them). The G38 move at index `contact` among the protect moves meets something (-1: none).
// The evaluated result as a JSON tree, or null with the message.
json_node *tp_run(const char *job_text, const tp_model_t *model, const tp_surface_t *surfaces, int nsurf, int contact,
                  char msg[TP_MSG], jb_buf *prog)
{
    char err[300] = "";
    msg[0] = 0;
    json_node *root = json_parse(job_text, err, sizeof err);
    if (!root) {
        snprintf(msg, TP_MSG, "job not JSON: %s", err);
        return nullptr;
    }
    // Because the job is static, tp_run is not reentrant; it is reset at each call so no field
    // carries over from the previous run.
    static probe_job_t job;   // large: kept off the stack
    job = probe_job_t{};
    // On failure the job reader's own message is left in msg.
    int ok = probe_job_read(root, &job, msg, TP_MSG);
    json_free(root);
    if (!ok) return nullptr;
    jb_buf map = {};
    // The program goes to prog, and the touch map, which pairs each G38 move with its touch and
    // role, goes to map.
    if (!probe_program(&job, prog, &map, msg, TP_MSG)) {
        jb_free(&map);
        return nullptr;
    }
    json_node *touch_map = json_parse(map.text ? map.text : "", err, sizeof err);
    jb_free(&map);
    json_node *g38 = json_get(touch_map, "g38");
    if (!g38 || g38->kind != JSON_ARRAY) {
        snprintf(msg, TP_MSG, "the touch map has no g38 list: %s", err);
        json_free(touch_map);
        return nullptr;
    }
    static probe_prb_t reports[TP_REPORTS];
    // Reports are indexed in the order the G38 moves appear in the program, which is the order the
    // evaluation reads them.
    int n = g38->count < TP_REPORTS ? (int)g38->count : TP_REPORTS;
    for (int i = 0; i < n; i++) {
        json_node *entry = json_at(g38, (size_t)i);
        // Protect moves are guarded moves that must not touch anything; only measuring moves are
        // run against the surfaces.
        bool protect = !strcmp(json_str(json_get(entry, "role")), "protect");
        // Touches are numbered from 1 in the map; an entry with no touch number reads as touch 1.
        int k = (int)json_num(json_get(entry, "touch"), 1) - 1;
        // A touch the job does not have, or a run with no surfaces, refuses the whole run rather
        // than inventing a report.
        if (k < 0 || k >= job.n_touches || k >= PROBE_TOUCHES || nsurf < 1) {
            snprintf(msg, TP_MSG, "g38 move %d names touch %d of %d", i, k + 1, job.n_touches);
            json_free(touch_map);
            return nullptr;
        }
        const double *f = job.touches[k].from, *u = job.touches[k].dir;
        probe_prb_t &rep = reports[i];
        // Each report starts at the move's start with no contact, which is what a move that meets
        // nothing reports.
        memcpy(rep.xyz, f, sizeof rep.xyz);
        rep.ok = 0;
        if (protect) {
            // Only the protect move at index `contact` reports a hit; tp_refusals passes 0 so the
            // evaluation sees an unexpected contact.
            rep.ok = i == contact;
            continue;
        }
        double e;
        // Touches past the last surface reuse it: a bore's many touches all use one circle, and a
        // corner's third touch uses the third surface.
        if (!tp_contact(model, &surfaces[k < nsurf ? k : nsurf - 1], f, u, &e)) continue;
        // The trigger is the contact plus the pretravel along the move, so the evaluation must
        // subtract the pretravel to get the contact back.
        double go = e + tp_pre(model, u);
        for (int a = 0; a < 3; a++) rep.xyz[a] = f[a] + go * u[a];
        rep.ok = 1;
    }
    json_free(touch_map);
    jb_buf out = {};
    json_node *result = nullptr;
    // The evaluation writes its result as JSON text; a parse failure is reported in msg with the
    // parser's error.
    if (probe_eval(&job, reports, n, &out, msg, TP_MSG)) {
        result = json_parse(out.text ? out.text : "", err, sizeof err);
        if (!result) snprintf(msg, TP_MSG, "the result is not JSON: %s", err);
    }
    jb_free(&out);
    return result;
}

// ---- the check ---------------------------------------------------------------------------------

struct tp_detail_t {
    // One byte more than TP_DETAIL for the terminator; len never exceeds TP_DETAIL.
    char text[TP_DETAIL + 1];
    size_t len;
    bool bad;
};

void tp_fail(tp_detail_t *d, const char *format, ...) __attribute__((format(printf, 2, 3)));
void tp_fail(tp_detail_t *d, const char *format, ...)
{
    // bad is set before the length test, so a failure counts even when its text no longer fits.
    d->bad = true;
    if (d->len >= TP_DETAIL) return;
    va_list ap;
    va_start(ap, format);
    // vsnprintf returns the length it wanted, not what it wrote, so len is clamped to TP_DETAIL;
    // the next call then returns at the length test.
    int n = vsnprintf(d->text + d->len, TP_DETAIL + 1 - d->len, format, ap);
    va_end(ap);
    if (n > 0) d->len = d->len + (size_t)n > TP_DETAIL ? TP_DETAIL : d->len + (size_t)n;
}

// NaN for a missing value makes every comparison with it fail, so an absent field counts as a
// failure in tp_near and in the direct tests.
double tp_num(json_node *r, const char *path)
{
    return json_path_num(r, path, NAN);
}

bool tp_near(json_node *r, const char *path, double want, double tol)
{
    return std::fabs(tp_num(r, path) - want) <= tol;
}

// What went wrong with a run for the detail: its message when refused, else the values read.
const char *tp_why(char out[200], json_node *r, const char *msg, const char *a, const char *b)
{
    // A refused run gives at most 150 characters of its message; otherwise both values are shown,
    // and a null b prints as an empty name and 0.
    if (!r)
        snprintf(out, 200, "refused: %.150s", msg);
    else
        snprintf(out, 200, "%s %.6f %s %.6f", a, tp_num(r, a), b ? b : "", b ? tp_num(r, b) : 0.0);
    return out;
}

// The %s just before the closing brace lets each run add fields such as a work offset, a slow feed
// or an envelope.
const char tp_edge[] =
    "{\"cycle\":\"edge\",\"side\":\"x-\",\"face\":-120.25,\"along\":-75,\"z\":-60,\"safe_z\":-30,\"probe\":{\"d\":2}%s}";

// Runs 1 to 3: the edge, ideal and typical, without and with the probe's pretravel in the job.
void tp_edges(tp_detail_t *d)
{
    char msg[TP_MSG], why[200], job[600];
    // One face across X at -120.25.
    tp_surface_t face = {0, -120.25, 0, 0, 0, 0, 0, 0};
    jb_buf prog = {};
    // Work offset P1 has X at -130 and is set to make the face X 0. The face then sits at work X
    // 9.75 (-120.25 less -130), and the zero is written as G10 L2 P1 X-120.25.
    snprintf(job, sizeof job, tp_edge,
             ",\"wcs\":{\"p\":1,\"off\":[-130,-90,-50],\"g92\":[0,0,0],\"tlo\":0},\"set\":{\"x\":0}");
    json_node *r = tp_run(job, &tp_ideal, &face, 1, -1, msg, &prog);
    const char *set = json_str(json_get(r, "set"), "");
    if (!r || !tp_near(r, "result.x", -120.25, 2e-5) || !tp_near(r, "work.x", 9.75, 2e-5) ||
        strcmp(set, "G10 L2 P1 X-120.25"))
        tp_fail(d, " edge %s;", r ? tp_why(why, r, msg, "result.x", "work.x") : tp_why(why, r, msg, "", ""));
    json_free(r);
    // Each line must appear somewhere in the program text, in any order; the first one missing
    // records the whole program and ends the loop.
    static const char *const lines[] = {"G91 G38.3 Z-30 F600", "G91 G38.2 X8 F300", "G38.4 X-2 F100",
                                        "G0 X-0.5", "G38.2 X1 F20", "G53 G0 X-124.25 Y-75"};
    const char *text = prog.text ? prog.text : "";
    for (const char *line : lines) {
        if (!strstr(text, line)) {
            tp_fail(d, " edge program [%.300s];", text);
            break;
        }
    }
    jb_free(&prog);

    snprintf(job, sizeof job, tp_edge, "");
    r = tp_run(job, &tp_typical, &face, 1, -1, msg, nullptr);
    const double px[3] = {1, 0, 0};
    // With no pretravel in the job, the result should sit past the face by exactly the model's
    // pretravel along +X, 0.097321. A note must also be returned warning of it.
    double off = tp_num(r, "result.x") + 120.25, want = tp_pre(&tp_typical, px);
    if (!r || !(std::fabs(off - want) <= 2e-5) || !json_at(json_get(r, "notes"), 0))
        tp_fail(d, " edge uncalibrated off %.6f (want %.6f);", off, want);
    json_free(r);

    // The job now declares the model's pretravel, lobing and phase, so the evaluation should take
    // them off and find the face exactly.
    snprintf(job, sizeof job,
             "{\"cycle\":\"edge\",\"side\":\"x-\",\"face\":-120.25,\"along\":-75,\"z\":-60,\"safe_z\":-30,"
             "\"probe\":{\"d\":2,\"pretravel_xy\":0.08,\"lobing\":0.02,\"phase_deg\":10}}");
    r = tp_run(job, &tp_typical, &face, 1, -1, msg, nullptr);
    if (!r || !tp_near(r, "result.x", -120.25, 2e-5)) tp_fail(d, " edge compensated %s;", tp_why(why, r, msg, "result.x", nullptr));
    json_free(r);
}

// Runs 4 to 9: corners, bores, the boss and the surface with its zero.
void tp_features(tp_detail_t *d)
{
    char msg[TP_MSG], why[200], job[600];
    // Touch 1 meets the X face at -120, and touch 2, with any later touch, meets the Y face at
    // -95; the start below is 0.4 and 0.3 off that corner.
    tp_surface_t corner_out[2] = {{0, -120, 0, 0, 0, 0, 0, 0}, {0, -95, 0, 0, 0, 0, 0, 0}};
    json_node *r = tp_run("{\"cycle\":\"corner\",\"corner\":\"front-left\",\"at\":[-119.6,-95.3],\"z\":-60,"
                          "\"safe_z\":-30,\"probe\":{\"d\":2}}",
                          &tp_ideal, corner_out, 2, -1, msg, nullptr);
    if (!r || !tp_near(r, "result.x", -120, 2e-5) || !tp_near(r, "result.y", -95, 2e-5))
        tp_fail(d, " corner outside %s;", tp_why(why, r, msg, "result.x", "result.y"));
    json_free(r);

    tp_surface_t corner_in[2] = {{0, -80, 0, 0, 0, 0, 0, 0}, {0, -60, 0, 0, 0, 0, 0, 0}};
    r = tp_run("{\"cycle\":\"corner\",\"corner\":\"back-right\",\"inside\":true,\"at\":[-80.4,-60.2],\"z\":-60,"
               "\"safe_z\":-30,\"probe\":{\"d\":2}}",
               &tp_ideal, corner_in, 2, -1, msg, nullptr);
    if (!r || !tp_near(r, "result.x", -80, 2e-5) || !tp_near(r, "result.y", -60, 2e-5))
        tp_fail(d, " corner inside %s;", tp_why(why, r, msg, "result.x", "result.y"));
    json_free(r);

    // A 20 mm bore at (-100, -75); the jobs give a centre about 0.2 mm off, so the result has to
    // come from the touches and not from the nominal.
    tp_surface_t bore = {1, 0, -100, -75, 10, 0, 0, 0};
    for (int points = 4; points <= 8; points += 4) {
        snprintf(job, sizeof job,
                 "{\"cycle\":\"bore\",\"center\":[-99.8,-75.22],\"d\":20,\"points\":%d,\"z\":-60,\"safe_z\":-30,"
                 "\"probe\":{\"d\":2}}",
                 points);
        r = tp_run(job, &tp_ideal, &bore, 1, -1, msg, nullptr);
        if (!r || !tp_near(r, "result.d", 20, 2e-5) || !tp_near(r, "result.center.0", -100, 2e-5) ||
            !tp_near(r, "result.center.1", -75, 2e-5))
            tp_fail(d, " bore %d points %s;", points, tp_why(why, r, msg, "result.d", "result.center.0"));
        json_free(r);
    }

    // A 12 mm boss at (-60, -40), approached from outside.
    tp_surface_t boss = {2, 0, -60, -40, 6, 0, 0, 0};
    r = tp_run("{\"cycle\":\"boss\",\"center\":[-60.3,-39.9],\"d\":12,\"points\":8,\"z\":-60,\"safe_z\":-30,"
               "\"probe\":{\"d\":2}}",
               &tp_ideal, &boss, 1, -1, msg, nullptr);
    if (!r || !tp_near(r, "result.d", 12, 2e-5) || !tp_near(r, "result.center.0", -60, 2e-5))
        tp_fail(d, " boss %s;", tp_why(why, r, msg, "result.d", "result.center.0"));
    json_free(r);

    // A level top at -71.5. With zero offsets and a TLO of 1.5, setting Z 0 there is expected as
    // G10 L2 P2 Z-73, the top less the TLO.
    tp_surface_t top = {3, 0, 0, 0, 0, -71.5, 0, 0};
    r = tp_run("{\"cycle\":\"surface\",\"at\":[-100,-75],\"surface_z\":-71.2,\"safe_z\":-30,"
               "\"probe\":{\"d\":2,\"pretravel_z\":0.04},\"wcs\":{\"p\":2,\"off\":[0,0,0],\"g92\":[0,0,0],"
               "\"tlo\":1.5},\"set\":{\"z\":0}}",
               &tp_typical, &top, 1, -1, msg, nullptr);
    if (!r || !tp_near(r, "result.z", -71.5, 2e-5) || strcmp(json_str(json_get(r, "set"), ""), "G10 L2 P2 Z-73"))
        tp_fail(d, " surface %s;", tp_why(why, r, msg, "result.z", nullptr));
    json_free(r);
}

// Runs 10 to 12: the ring gauge centred and off centre, then a bore measured with what it gave.
void tp_calibration(tp_detail_t *d)
{
    char msg[TP_MSG], why[200], job[600];
    tp_surface_t ring = {1, 0, -100, -75, 10, 0, 0, 0};
    json_node *r = tp_run("{\"cycle\":\"calibrate\",\"center\":[-100,-75],\"d\":20,\"z\":-60,\"safe_z\":-30,"
                          "\"probe\":{\"d\":2}}",
                          &tp_typical, &ring, 1, -1, msg, nullptr);
    // Read even when r is null, so the failure text below can still print the NaNs.
    double reff = tp_num(r, "result.r_eff"), lobing = tp_num(r, "result.lobing"), phase = tp_num(r, "result.phase_deg");
    // The archive key is one name containing dots, so it is looked up directly and not as a path.
    double archived = json_num(json_get(json_get(r, "archive"), "touch_probe.typical.pretravel_xy_mm"), NAN);
    // Against tp_typical the calibration must return r_eff 1 - 0.08 = 0.92, with the model's
    // lobing and phase, and must archive the 0.08 pretravel.
    bool calibrated = r && std::fabs(reff - 0.92) <= 1e-5 && std::fabs(lobing - 0.02) <= 1e-5 &&
                      std::fabs(phase - 10) <= 0.01 && std::fabs(archived - 0.08) <= 1e-5;
    if (!calibrated)
        tp_fail(d, " calibrate r_eff %.5f lobing %.5f phase %.3f%s%s;", reff, lobing, phase, r ? "" : " refused: ",
                r ? "" : msg);
    json_free(r);

    // The same ring, with the nominal centre 0.15 and 0.13 mm off; the tolerance is looser, at
    // 0.001.
    r = tp_run("{\"cycle\":\"calibrate\",\"center\":[-99.85,-75.13],\"d\":20,\"z\":-60,\"safe_z\":-30,"
               "\"probe\":{\"d\":2}}",
               &tp_typical, &ring, 1, -1, msg, nullptr);
    if (!r || !tp_near(r, "result.r_eff", 0.92, 0.001) || !tp_near(r, "result.center.0", -100, 0.001) ||
        !tp_near(r, "result.lobing", 0.02, 0.001))
        tp_fail(d, " calibrate off-centre %s;", tp_why(why, r, msg, "result.r_eff", "result.center.0"));
    json_free(r);

    // The probe as a calibration would leave it, whether or not this one held.
    snprintf(job, sizeof job,
             "{\"cycle\":\"bore\",\"center\":[-60.1,-40.15],\"d\":12,\"points\":8,\"z\":-60,\"safe_z\":-30,"
             "\"probe\":{\"d\":2,\"r_eff\":%.5f,\"lobing\":%.5f,\"phase_deg\":%.3f}}",
             std::isfinite(reff) ? reff : 1, std::isfinite(lobing) ? lobing : 0, std::isfinite(phase) ? phase : 0);
    // A 12 mm bore probed by tp_typical; its size comes out right only if r_eff, lobing and phase
    // from the first calibration are applied.
    tp_surface_t bore = {1, 0, -60, -40, 6, 0, 0, 0};
    r = tp_run(job, &tp_typical, &bore, 1, -1, msg, nullptr);
    double dd = tp_num(r, "result.d");
    if (!r || !(std::fabs(dd - 12) <= 0.001) || !tp_near(r, "result.center.1", -40, 0.001))
        tp_fail(d, " bore after calibration d %.6f%s%s;", dd, r ? "" : " refused: ", r ? "" : msg);
    json_free(r);
}

// Runs 13 to 15: a face turned 1.5 degrees by two touches and its corner by three, a tilted top.
void tp_turned(tp_detail_t *d)
{
    char msg[TP_MSG];
    double s, c;
    // 1.5 degrees in radians.
    cam_sincos(&s, &c, 0.02617993877991494);
    // The corner (-120, -90) of an unturned part, that is (-20, -15) from (-100, -75), turned 1.5
    // degrees about (-100, -75).
    double px = -100 - 20 * c + 15 * s, py = -75 - 20 * s - 15 * c;
    // Both faces pass through the turned corner. Their normals are the turned -X and -Y, pointing
    // to the side the probe comes from.
    tp_surface_t xface = {4, 0, px, py, 0, 0, -c, -s}, yface = {4, 0, px, py, 0, 0, s, -c};
    // Where the turned X face crosses y -75, the line the job's along names: the face runs in the
    // direction (-s, c) from the corner.
    double want_x = px + (-75 - py) * (-s) / c;

    json_node *r = tp_run("{\"cycle\":\"edge\",\"side\":\"x-\",\"face\":-120,\"along\":-75,\"points\":2,\"span\":10,"
                          "\"z\":-60,\"safe_z\":-30,\"probe\":{\"d\":2}}",
                          &tp_ideal, &xface, 1, -1, msg, nullptr);
    double turn = tp_num(r, "result.rotation_deg"), x = tp_num(r, "result.x");
    if (!r || !(std::fabs(turn - 1.5) <= 2e-5) || !(std::fabs(x - want_x) <= 5e-4))
        tp_fail(d, " edge by two: turn %.5f x %.5f (want %.5f)%s%s;", turn, x, want_x, r ? "" : " refused: ",
                r ? "" : msg);
    json_free(r);

    // The first two touches meet the X face and the third meets the Y face.
    tp_surface_t corner[3] = {xface, xface, yface};
    r = tp_run("{\"cycle\":\"corner\",\"corner\":\"front-left\",\"at\":[-120,-90],\"points\":3,\"span\":10,"
               "\"z\":-60,\"safe_z\":-30,\"probe\":{\"d\":2}}",
               &tp_ideal, corner, 3, -1, msg, nullptr);
    turn = tp_num(r, "result.rotation_deg"), x = tp_num(r, "result.x");
    double y = tp_num(r, "result.y");
    if (!r || !(std::fabs(turn - 1.5) <= 2e-5) || !(std::fabs(x - px) <= 5e-4) || !(std::fabs(y - py) <= 5e-4))
        tp_fail(d, " corner by three: %.5f %.5f turn %.5f (want %.5f %.5f)%s%s;", x, y, turn, px, py,
                r ? "" : " refused: ", r ? "" : msg);
    json_free(r);

    // A top at -71.5 over (-100, -75), rising 0.001 per mm in X and falling 0.0005 per mm in Y.
    tp_surface_t tilted = {5, 0, -100, -75, 0, -71.5, 0.001, -0.0005};
    r = tp_run("{\"cycle\":\"surface\",\"at\":[-100,-75],\"surface_z\":-71.2,\"grid\":[3,3],\"size\":[20,10],"
               "\"safe_z\":-30,\"probe\":{\"d\":2}}",
               &tp_ideal, &tilted, 1, -1, msg, nullptr);
    // A missing flatness reads as 1 and fails; a 3 x 3 grid must report 9 points.
    bool flat = r && tp_near(r, "result.z", -71.5, 2e-5) && tp_near(r, "result.slope.0", 0.001, 1e-7) &&
                tp_near(r, "result.slope.1", -0.0005, 1e-7) && json_path_num(r, "result.flatness", 1) <= 2e-5 &&
                tp_num(r, "result.points") == 9;
    if (!flat) {
        char why[200];
        if (r)
            snprintf(why, sizeof why, "z %.6f slope %.8f %.8f flatness %.6f points %g", tp_num(r, "result.z"),
                     tp_num(r, "result.slope.0"), tp_num(r, "result.slope.1"), json_path_num(r, "result.flatness", 1),
                     tp_num(r, "result.points"));
        else
            snprintf(why, sizeof why, "refused: %.150s", msg);
        tp_fail(d, " surface grid %s;", why);
    }
    json_free(r);
}

// Runs 16 to 18: what must stop a cycle, or keep it from starting.
void tp_refusals(tp_detail_t *d)
{
    char msg[TP_MSG], job[600];
    tp_surface_t face = {0, -120.25, 0, 0, 0, 0, 0, 0};
    snprintf(job, sizeof job, tp_edge, "");
    // Contact index 0 makes the first protect move hit something, so the evaluation must refuse.
    json_node *r = tp_run(job, &tp_ideal, &face, 1, 0, msg, nullptr);
    if (r || !strstr(msg, "unexpected contact")) tp_fail(d, " contact not refused: %.120s;", msg);
    json_free(r);
    // A slow feed of 40 is over the 25 the refusal names.
    snprintf(job, sizeof job, tp_edge, ",\"slow\":40");
    r = tp_run(job, &tp_ideal, &face, 1, -1, msg, nullptr);
    if (r || !strstr(msg, "slow up to 25")) tp_fail(d, " slow F40 not refused: %.120s;", msg);
    json_free(r);
    // A minimum X of -122 puts the approach at X-124.25 outside the envelope.
    snprintf(job, sizeof job, tp_edge, ",\"env\":{\"min\":[-122,-150,-80],\"max\":[0,0,0]}");
    r = tp_run(job, &tp_ideal, &face, 1, -1, msg, nullptr);
    if (r || !strstr(msg, "outside the soft limits")) tp_fail(d, " soft limits not refused: %.120s;", msg);
    json_free(r);
}

// The controller's probe reports as the evaluation reads them, and two that are not.
bool tp_prb_lines(void)
{
    probe_prb_t a = {}, b = {}, c = {}, m = {};
    // Both the ok flag and the coordinates, in either integer or decimal form, are read.
    bool first = probe_prb_parse("[PRB:-1.500,2.25,-3.000:1]", &a) && a.xyz[0] == -1.5 && a.xyz[1] == 2.25 && a.ok == 1;
    // A report with a fourth coordinate is still read, with its third as Z and a flag of 0 giving
    // no contact.
    bool second = probe_prb_parse("[PRB:1,2,3,4.5:0]", &b) && b.xyz[2] == 3 && b.ok == 0;
    // Only two coordinates, or a line that is not a PRB report, must be rejected.
    return first && second && !probe_prb_parse("[PRB:1,2:1]", &c) && !probe_prb_parse("[MSG:x]", &m);
}

}   // namespace

void probe_cycles_test(void)
{
    // Static and reset at each call; every group below adds to the same detail, and the check
    // passes only if none of them set bad.
    static tp_detail_t d;
    d = tp_detail_t{};
    tp_edges(&d);
    tp_features(&d);
    tp_calibration(&d);
    tp_turned(&d);
    tp_refusals(&d);
    if (!tp_prb_lines()) tp_fail(&d, " [PRB:] lines not read as they should;");
    check("touch-probe cycles (docs/11 section 21): edge, corners outside and inside, bore 4 and 8 points and boss "
          "off their centres, surface with a Z pretravel and a TLO, the zero set with G10 L2; a face turned 1.5 "
          "degrees by two touches and its corner by three, a tilted top by a 3 x 3 grid; the ring gauge gives the "
          "model's effective radius, lobes and phase back (centred and 0.2 mm off) and a bore measured with them is "
          "its size; an unexpected contact, a slow touch over F25 and a move outside the soft limits refused",
          !d.bad, "%s", d.bad ? d.text : "18 runs as expected, [PRB:] lines read");
}
