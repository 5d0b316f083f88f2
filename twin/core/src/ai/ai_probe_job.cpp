// The probe job from the machine's state: where the blank is in machine coordinates, how deep the
// ball may touch with the vise's jaws and the probe's body round it, the height to move across
// at, the probe's compensation, the soft limits and the active work offset. A real run stops at
// the first fault; a dry run keeps going and says each fault as a check.
#include "ai/ai_probe_job.h"

#include <cmath>
#include <cstdio>
#include <cstring>

#include "ai/ai_helpers.h"
#include "ai/ai_probe_ready.h"
#include "ai/ai_tools.h"
#include "inspect/probe.h"
#include "stock/stock.h"

namespace {

// The state a job is built from; lengths mm, positions machine coordinates.
struct pj {
    // The context a job is built from. A null k means a real run, which stops at the first fault
    // and writes the reason into msg (size bytes). A non-null k means a dry run, which adds each
    // finding to k's two check lists and goes on.
    ai_call *c;
    int cycle;
    const json_node *f, *sum;
    json_node *args;
    probe_checks *k;
    char *msg;
    size_t size;
    stock_tool_t tool;
    double ball_d, r;
    // d is pos minus mpos per axis. Subtracting it turns a position in the reported frame into
    // machine coordinates. off, g92 and tlo turn work coordinates into machine coordinates.
    double d[3], off[3], g92[3], tlo, tool_off;
    bool env_known;
    double env_min[3], env_max[3];
    bool blank;
    // The blank's X and Y spans and its top and bottom Z in machine coordinates. They are only
    // meaningful when blank is true.
    double bx[2], by[2], btop, bbot;
    const char *shape;
    double size_mm[3];
    bool at_given, top_given;
    double at[2], top;
    double depth, clear, z, safe;
    bool has_d;
    double round_d;
};

// Reads element axis of the array at key by building a path such as "pos.0". def is returned when
// that element is absent.
double pj_axis(const json_node *j, const char *key, int axis, double def)
{
    char path[48];
    snprintf(path, sizeof path, "%s.%d", key, axis);
    return jnum(j, path, def);
}

// True only for an array of at least three elements whose first three are all finite numbers.
bool pj_three(const json_node *j, const char *key)
{
    json_node *a = json_path((json_node *)j, key);
    if (!a || a->kind != JSON_ARRAY || a->count < 3) return false;
    for (size_t i = 0; i < 3; i++) {
        json_node *v = json_at(a, i);
        if (!v || v->kind != JSON_NUMBER || !std::isfinite(v->number)) return false;
    }
    return true;
}

// Returns 0 so that a caller can write return pj_fail(...) and pass the failure up in one step.
int pj_fail(pj *p, const char *text)
{
    snprintf(p->msg, p->size, "%s", text);
    return 0;
}

// The "probe" and "machine" checks of a dry run.
void pj_ready_checks(pj *p, int ready, const char *why)
{
    const json_node *f = p->f;
    const char *spec = jstr(f, "tool_spec", "");
    bool triggered = probe_triggered(f);
    jb_buf data = {};
    jb_puts(&data, "\"tool\":");
    jb_str(&data, spec);
    jb_putf(&data, ",\"input\":\"%s\"", triggered ? "triggered" : "clear");
    char text[600];
    snprintf(text, sizeof text, "a touch probe in the spindle (ball d %g mm), its input clear", p->ball_d);
    // Only a ready of 1 is reported as bad, with probe_ready's reason. Any other value gets the ok
    // text.
    check_add(&p->k->first, "probe", ready == 1 ? "bad" : "ok", ready == 1 ? why : text, data.text);
    jb_free(&data);

    const char *state = jstr(f, "state", "?");
    // The machine counts as homed only when the field equals 7 exactly.
    bool homed = jnum(f, "homed", 0) == 7;
    double rpm = jnum(f, "spindle.rpm", 0);
    const char *level = "ok";
    // Either a commanded spindle (ctl.sp non-zero) or a measured speed above 1 rpm makes this
    // check bad.
    if (jnum(f, "ctl.sp", 0) != 0 || rpm > 1) {
        level = "bad";
        snprintf(text, sizeof text, "the spindle turns: a touch probe probes with the spindle stopped (M5)");
    } else if (!strcmp(state, "Off") || !strcmp(state, "E-stop") || (strcmp(state, "Idle") && strcmp(state, "Alarm"))) {
        level = "bad";
        snprintf(text, sizeof text, "the machine is %s, not idle", state);
    } else if (!strcmp(state, "Alarm") || !homed) {
        level = "warn";
        snprintf(text, sizeof text, "%s: the cycle resets and homes the machine first",
                 !strcmp(state, "Alarm") ? "in alarm" : "not homed yet");
    } else {
        snprintf(text, sizeof text, "the spindle stopped, the machine homed and idle");
    }
    jb_puts(&data, "\"state\":");
    jb_str(&data, state);
    jb_putf(&data, ",\"homed\":%s,\"spindle_rpm\":%.0f", homed ? "true" : "false", rpm);
    check_add(&p->k->first, "machine", level, text, data.text);
    jb_free(&data);
}

// Offsets, soft limits and (dry runs of a machine not homed) where homing will put it.
void pj_frames(pj *p)
{
    const json_node *f = p->f;
    bool homed = jnum(f, "homed", 0) == 7;
    for (int i = 0; i < 3; i++) {
        // Example: pos 10 and mpos 210 give d = -200. A blank edge at 10 in the reported frame
        // then sits at 210 in machine coordinates.
        p->d[i] = pj_axis(f, "pos", i, 0) - pj_axis(f, "mpos", i, 0);
        p->off[i] = pj_axis(f, "ctl.wcs_off", i, 0);
        p->g92[i] = pj_axis(f, "ctl.g92", i, 0);
        p->env_min[i] = pj_axis(f, "ctl.env_min", i, -INFINITY);
        p->env_max[i] = pj_axis(f, "ctl.env_max", i, INFINITY);
    }
    p->tlo = jnum(f, "ctl.tlo", 0);
    p->tool_off = jnum(f, "tool_offset", 0);
    // Soft limits are treated as known only on a homed machine.
    p->env_known = homed;
    // A real run stops here and never applies a predicted home shift.
    if (!p->k) return;
    p->k->not_homed = !homed;
    // The shift is used only on a machine that is not homed, and only if the shift and both
    // predicted limit arrays each hold three finite numbers.
    if (homed || !pj_three(f, "home_shift") || !pj_three(f, "home_env.min") || !pj_three(f, "home_env.max")) return;
    json_node *from = json_get((json_node *)f, "home_shift_from");
    if (!from || from->kind != JSON_ARRAY || from->count < 3) return;
    for (size_t i = 0; i < 3; i++) {
        const char *s = json_str(json_at(from, i), "");
        // Every axis's source must be "measured", "archive" or "homed". A single other value drops
        // the whole prediction.
        if (strcmp(s, "measured") && strcmp(s, "archive") && strcmp(s, "homed")) return;
    }
    p->k->shift_used = true;
    p->env_known = true;
    for (int i = 0; i < 3; i++) {
        p->k->shift[i] = pj_axis(f, "home_shift", i, 0);
        snprintf(p->k->shift_from[i], sizeof p->k->shift_from[i], "%s", json_str(json_at(from, (size_t)i), ""));
        // Taking the shift out of d moves the blank, later converted by pj_blank, to where it will
        // lie after homing.
        p->d[i] -= p->k->shift[i];
        p->env_min[i] = pj_axis(f, "home_env.min", i, -INFINITY);
        p->env_max[i] = pj_axis(f, "home_env.max", i, INFINITY);
    }
}

void pj_blank(pj *p)
{
    // Shape and size are read even without a setup, because pj_round_d and the cycle builders read
    // them.
    json_node *block = json_path((json_node *)p->sum, "stock.block");
    p->shape = jstr(p->sum, "stock.shape", "");
    for (int i = 0; i < 3; i++) p->size_mm[i] = pj_axis(p->sum, "stock.size", i, 0);
    // A blank exists only when setup.on is set and stock.block holds six finite numbers. These are
    // read as X min, X max, Y min, Y max, top and bottom.
    if (!jflag(p->sum, "setup.on") || !block || block->kind != JSON_ARRAY || block->count < 6) return;
    double b[6];
    for (size_t i = 0; i < 6; i++) {
        json_node *v = json_at(block, i);
        if (!v || v->kind != JSON_NUMBER || !std::isfinite(v->number)) return;
        b[i] = v->number;
    }
    p->blank = true;
    p->bx[0] = b[0] - p->d[0];
    p->bx[1] = b[1] - p->d[0];
    p->by[0] = b[2] - p->d[1];
    p->by[1] = b[3] - p->d[1];
    // Z also adds tool_offset, and this is applied to both top and bottom.
    p->btop = b[4] - p->d[2] + p->tool_off;
    p->bbot = b[5] - p->d[2] + p->tool_off;
}

// at and top into machine coordinates; 0 with the message when neither they nor the blank tell.
int pj_where(pj *p)
{
    // at, when present, must be exactly two numbers of at most 1e5 in size. A wrong element fails
    // the whole call.
    json_node *at = json_get(p->args, "at");
    if (at) {
        bool ok = at->kind == JSON_ARRAY && at->count == 2;
        for (size_t i = 0; ok && i < 2; i++) {
            json_node *v = json_at(at, i);
            ok = v && v->kind == JSON_NUMBER && fabs(v->number) <= 1e5;
            // Work to machine: x = 5 with an X offset of -200 and g92 0 gives -195.
            if (ok) p->at[i] = v->number + p->off[i] + p->g92[i];
        }
        if (!ok) return pj_fail(p, "at: [x, y] in the work coordinates of the active system");
        p->at_given = true;
    }
    json_node *top = json_get(p->args, "top");
    // A present but malformed top fails, rather than falling back to the blank.
    if (top && !(top->kind == JSON_NUMBER && fabs(top->number) <= 1e5))
        return pj_fail(p, "top: the work Z the depth is measured from, mm");
    if (top) {
        // top also adds the tool length offset. Example: top 0, Z offset -100, g92 0, tlo 50 gives
        // -50.
        p->top = top->number + p->off[2] + p->g92[2] + p->tlo;
        p->top_given = true;
    } else if (p->blank) {
        p->top = p->btop;
    } else {
        // Without top and without a blank this fails even when at was given.
        return pj_fail(p, "no blank on the table: give at ([x, y], work coordinates) and top (the work Z the depth is "
                          "measured from)");
    }
    return 1;
}

// A round cycle's diameter: the argument, else the blank's (a tube's bore, a tube's or cylinder's outside).
void pj_round_d(pj *p)
{
    json_node *d = json_get(p->args, "d");
    // An explicit finite d always wins, for every cycle.
    if (d && d->kind == JSON_NUMBER && std::isfinite(d->number)) {
        p->has_d = true;
        p->round_d = d->number;
        return;
    }
    if (!p->blank) return;
    bool tube = !strcmp(p->shape, "tube"), cylinder = !strcmp(p->shape, "cylinder");
    // For a bore or calibration on a tube, size_mm[1] is taken as the bore. For a boss on a tube
    // or cylinder, size_mm[0] is taken as the outside.
    if ((p->cycle == PROBE_BORE || p->cycle == PROBE_CALIBRATE) && tube && p->size_mm[1] > 0) {
        p->has_d = true;
        p->round_d = p->size_mm[1];
    } else if (p->cycle == PROBE_BOSS && (tube || cylinder) && p->size_mm[0] > 0) {
        p->has_d = true;
        p->round_d = p->size_mm[0];
    }
}

bool pj_in_vise(const pj *p)
{
    // True only for a vise fixture, a top derived from the blank rather than given, and a cycle
    // that touches the blank's outside (edge, corner, boss).
    return !strcmp(jstr(p->sum, "setup.spec.fixture", ""), "vise") && !p->top_given &&
           (p->cycle == PROBE_EDGE || p->cycle == PROBE_CORNER || p->cycle == PROBE_BOSS);
}

// The depth against the blank's bottom, the vise's jaws and the probe's body; 0 with the message
// on a fault (a dry run then has its "depth" check, bad).
int pj_depth(pj *p)
{
    // A surface cycle touches from above, so depth limits do not apply. It is always ok.
    if (p->cycle == PROBE_SURFACE) {
        if (p->k) check_add(&p->k->second, "depth", "ok", "the surface touched from above", "\"depth\":0");
        return 1;
    }
    char text[700], data[200];
    snprintf(data, sizeof data, "\"depth\":%g", p->depth);
    const char *level = "ok";
    bool fault = false;
    double protrude = jnum(p->sum, "setup.spec.protrude", NAN);
    bool no_protrude = !std::isfinite(protrude);
    // With no finite protrusion in the setup, 5 mm is assumed. The final check is then only a
    // warning.
    if (no_protrude) protrude = 5;
    // Example: protrusion 5 and ball radius 1 give a limit of 5 - 1 - 0.5 = 3.5 mm.
    double limit = protrude - p->r - 0.5;
    snprintf(text, sizeof text, "depth %g mm below the top", p->depth);
    // z is the ball's lowest point. Example: top 20, depth 3, r 1 gives z = 16. This is a fault
    // when the bottom is above 15.5.
    if (p->blank && p->bbot + 0.5 > p->z) {
        fault = true;
        snprintf(text, sizeof text, "depth %g: the probe's tip would come within half a millimetre of the blank's bottom "
                 "(%.2f mm high) - less depth", p->depth, p->btop - p->bbot);
    } else if (p->blank && pj_in_vise(p) && p->r + p->depth + 0.5 > protrude) {
        fault = true;
        snprintf(text, sizeof text, "depth %g: the blank stands only %g mm above the vise's jaws - the ball (radius %g) "
                 "touches at most %.1f deep there", p->depth, protrude, p->r, limit);
        snprintf(data, sizeof data, "\"depth\":%g,\"protrude\":%g,\"limit\":%.3f", p->depth, protrude, limit);
    } else if (p->blank) {
        // The probe body's geometry comes from the probe_cal command. Missing fields read as 0,
        // and a from of 0 disables this test.
        json_node *a = rq(p->c, "{\"cmd\":\"probe_cal\"}", 30);
        double from = jnum(a, "probe_geometry.body_from_mm", 0), body_d = jnum(a, "probe_geometry.body_d_mm", 0);
        json_free(a);
        // Example: z 16, from 4 gives bottom 20. With top 20, under = 1 and the allowed depth is 3
        // - 1 = 2.
        double bottom = p->z + from, under = p->top + 1 - bottom;
        bool round_open = p->cycle == PROBE_BORE || p->cycle == PROBE_CALIBRATE;
        // A bore or ring wide enough (d at least body_d + 2) lets the body go down into it without
        // touching the top.
        bool wide = round_open && p->has_d && p->round_d >= body_d + 2;
        if (from > 0 && bottom < p->top + 1 && !wide) {
            fault = true;
            snprintf(text, sizeof text, "depth %g: the probe's body (%g mm across, %g mm over the ball's lowest point) "
                     "would come %.2f mm under the blank's top round the touch%s - at most %.2f deep here",
                     p->depth, body_d, from, under, round_open && p->has_d ? ", the opening narrower than it" : "",
                     p->depth - under);
            snprintf(data, sizeof data, "\"depth\":%g,\"limit_body\":%.3f", p->depth, p->depth - under);
        }
    }
    // A real run fails with the text. A dry run records a bad depth check and still returns 1, so
    // the other checks are gathered too.
    if (fault) {
        if (!p->k) return pj_fail(p, text);
        check_add(&p->k->second, "depth", "bad", text, data);
        return 1;
    }
    // A real run reports nothing for a depth that passes.
    if (!p->k) return 1;
    if (p->blank && pj_in_vise(p)) {
        snprintf(text, sizeof text, "depth %g mm: the blank stands %g mm above the vise's jaws - enough (at most %.1f: the "
                 "protrusion less the ball's radius and 0.5)%s", p->depth, protrude, limit,
                 no_protrude ? "; the protrusion is not in the setup: 5 mm assumed" : "");
        snprintf(data, sizeof data, "\"depth\":%g,\"protrude\":%g,\"limit\":%.3f", p->depth, protrude, limit);
        level = no_protrude ? "warn" : "ok";
    }
    check_add(&p->k->second, "depth", level, text, data);
    return 1;
}

// The height to move across at; 0 with the message when a real run finds no room.
int pj_safe(pj *p)
{
    double over_top = fmax(jnum(p->sum, "setup.fixture_over_top_mm", 0), 0);
    // Example: top -50, nothing over the top, clear 3 gives safe -45: 5 mm over the blank.
    p->safe = p->top + over_top + p->clear + 2;
    // The travel height is capped 0.05 mm under the Z soft limit when the limits are known.
    if (p->env_known && std::isfinite(p->env_max[2]) && p->env_max[2] - 0.05 < p->safe) p->safe = p->env_max[2] - 0.05;
    char text[900], data[300];
    // Room means at least 1 mm over the blank and fixture after the cap. Example: env_max -49.2
    // gives safe -49.25, below -49, so there is no room.
    if (p->safe < p->top + over_top + 1) {
        snprintf(text, sizeof text, "no room above the blank for the probe to move across (%.2f mm under the top of the "
                 "travel): a shorter probe, or the blank lower", p->env_max[2] - p->top - over_top);
        if (!p->k) return pj_fail(p, text);
        double tip_top = jnum(p->sum, "setup.z.tip_top_mm", NAN), top_mm = jnum(p->sum, "setup.z.top_mm", NAN);
        // The amount missing from that 1 mm, never negative.
        double short_mm = fmax(p->top + over_top + 1 - p->safe, 0);
        snprintf(data, sizeof data, "\"short_mm\":%.3f", short_mm);
        // The detail about the probe's tip and the set-up's top is appended only when both values
        // are in the setup.
        if (std::isfinite(tip_top) && std::isfinite(top_mm)) {
            size_t n = strlen(text);
            snprintf(text + n, sizeof text - n, " - with Z at its top the probe's tip is %.2f mm over the table, the "
                     "set-up's top %.2f: %.2f short of the millimetre over it the probe moves across at", tip_top, top_mm,
                     short_mm);
            snprintf(data, sizeof data, "\"tip_top_mm\":%.3f,\"top_mm\":%.3f,\"short_mm\":%.3f", tip_top, top_mm, short_mm);
        }
        check_add(&p->k->second, "safe_z", "bad", text, data);
        return 1;
    }
    if (!p->k) return 1;
    // Machine to work, the inverse of pj_where's conversion of top.
    double work = p->safe - p->off[2] - p->g92[2] - p->tlo, over = p->safe - p->top - over_top;
    snprintf(text, sizeof text, "moves across at Z %.3f (work; %.3f machine), %.1f mm over the blank%s", work, p->safe, over,
             over_top > 0 ? " and the fixture" : "");
    snprintf(data, sizeof data, "\"safe_z\":%.4f,\"safe_z_work\":%.4f,\"over_mm\":%.4f", p->safe, work, over);
    // Less than 2 mm of clearance is only a warning.
    check_add(&p->k->second, "safe_z", over < 2 ? "warn" : "ok", text, data);
    return 1;
}

void pj_pair(jb_buf *b, const char *key, double x, double y)
{
    // Adding 0.0 turns -0.0 into 0.0, so no "-0.000000" is printed.
    jb_putf(b, ",\"%s\":[%.6f,%.6f]", key, x + 0.0, y + 0.0);
}

int pj_edge(pj *p, jb_buf *b)
{
    const char *side = arg_str(p->args, "side", "");
    // Only these four sides are accepted. The letter picks the axis and the sign picks the low or
    // high face.
    if (strcmp(side, "x-") && strcmp(side, "x+") && strcmp(side, "y-") && strcmp(side, "y+"))
        return pj_fail(p, "edge: side x- (the blank's face at its least X, touched from outside moving +X), x+, y- (its "
                          "front) or y+");
    int axis = side[0] == 'x' ? 0 : 1;
    bool low = side[1] == '-';
    double face, along;
    if (p->at_given) {
        face = p->at[axis];
        // With at given, at supplies the face coordinate on the touched axis and the position
        // along it on the other.
        along = p->at[1 - axis];
    } else if (p->blank) {
        const double *span = axis == 0 ? p->bx : p->by, *other = axis == 0 ? p->by : p->bx;
        face = low ? span[0] : span[1];
        // Without at, the face is the blank's near or far side and the touch is centred on the
        // other axis.
        along = (other[0] + other[1]) / 2;
    } else {
        return pj_fail(p, "edge: no blank on the table - give at, a point on the face (work coordinates)");
    }
    jb_puts(b, ",\"side\":");
    jb_str(b, side);
    jb_putf(b, ",\"face\":%.6f,\"along\":%.6f", face, along);
    // With two or more points and no span given, the span is 60% of the blank's extent along the
    // face. Example: 40 mm gives 24.
    if (arg_num(p->args, "points", 1) >= 2 && !json_get(p->args, "span") && p->blank) {
        const double *other = axis == 0 ? p->by : p->bx;
        jb_putf(b, ",\"span\":%.6f", 0.6 * (other[1] - other[0]));
    }
    return 1;
}

int pj_corner(pj *p, jb_buf *b)
{
    const char *corner = arg_str(p->args, "corner", "front-left");
    bool inside = arg_bool(p->args, "inside", false);
    double at[2] = {p->at[0], p->at[1]};
    if (!p->at_given) {
        // An inside corner needs at, because the blank's corners are its outside.
        if (!p->blank || inside) {
            char text[200];
            snprintf(text, sizeof text, "corner: give at, the corner's expected place (work coordinates)%s",
                     inside ? " - a pocket's corner is not the blank's" : "");
            return pj_fail(p, text);
        }
        // "right" anywhere in the name picks max X. A name starting with "back" picks max Y.
        // Anything else picks min X and min Y.
        at[0] = strstr(corner, "right") ? p->bx[1] : p->bx[0];
        at[1] = !strncmp(corner, "back", 4) ? p->by[1] : p->by[0];
    }
    jb_puts(b, ",\"corner\":");
    jb_str(b, corner);
    jb_putf(b, ",\"inside\":%s", inside ? "true" : "false");
    pj_pair(b, "at", at[0], at[1]);
    if (arg_num(p->args, "points", 2) == 3 && !json_get(p->args, "span")) {
        double extent = p->blank && !inside ? p->by[1] - p->by[0] : 0;
        // Example: a Y extent of 40 and the default inset 5 give span 24 - 5 = 19. With no usable
        // extent, the span is -inset.
        double span = 0.6 * extent - arg_num(p->args, "inset", 5);
        // Written as a negation so that a NaN span also fails.
        if (!(span >= 1)) {
            char text[200];
            snprintf(text, sizeof text, "corner by three: give span (mm between the two touches on its X face, from inset "
                     "on)%s", extent > 0 ? " - the face is too short for the default" : "");
            return pj_fail(p, text);
        }
        jb_putf(b, ",\"span\":%.6f", span);
    }
    return 1;
}

int pj_surface(pj *p, jb_buf *b)
{
    bool tube = p->blank && !strcmp(p->shape, "tube");
    json_node *grid = json_get(p->args, "grid"), *size = json_get(p->args, "size");
    double at[2];
    if (p->at_given) {
        at[0] = p->at[0];
        at[1] = p->at[1];
    } else if (p->blank) {
        at[0] = (p->bx[0] + p->bx[1]) / 2;
        at[1] = (p->by[0] + p->by[1]) / 2;
        // A tube without a grid is touched on its ring. (outside + bore) / 4 is the mean of the
        // two radii. Example: 40 and 20 give 15 mm right of the centre.
        if (tube && !grid) at[0] += (p->size_mm[0] + p->size_mm[1]) / 4;
    } else {
        return pj_fail(p, "surface: give at (where to touch, work coordinates)");
    }
    pj_pair(b, "at", at[0], at[1]);
    // The expected surface Z is the top from pj_where, in machine coordinates.
    jb_putf(b, ",\"surface_z\":%.6f", p->top);
    if (!grid) return 1;
    jb_puts(b, ",\"grid\":");
    jb_json(b, grid);
    if (size) {
        jb_puts(b, ",\"size\":");
        jb_json(b, size);
    } else if (p->blank && !tube && !p->at_given) {
        pj_pair(b, "size", 0.6 * (p->bx[1] - p->bx[0]), 0.6 * (p->by[1] - p->by[0]));
    } else {
        char text[200];
        snprintf(text, sizeof text, "surface grid: give size ([w, h] mm about at)%s",
                 tube ? " - a tube's top is a ring round its bore" : "");
        return pj_fail(p, text);
    }
    return 1;
}

int pj_round(pj *p, jb_buf *b)
{
    bool middle = p->blank && (!strcmp(p->shape, "tube") || !strcmp(p->shape, "cylinder"));
    // The centre may come from a tube or cylinder blank, but d must always be known.
    if ((!p->at_given && !middle) || !p->has_d) {
        char text[200];
        snprintf(text, sizeof text, "%s: give at (its centre, work coordinates) and d (%s)", probe_cycle_name(p->cycle),
                 p->cycle == PROBE_CALIBRATE ? "the ring gauge's known diameter" : "its nominal diameter");
        return pj_fail(p, text);
    }
    if (p->at_given) pj_pair(b, "center", p->at[0], p->at[1]);
    else pj_pair(b, "center", (p->bx[0] + p->bx[1]) / 2, (p->by[0] + p->by[1]) / 2);
    jb_putf(b, ",\"d\":%.6f", p->round_d);
    return 1;
}

// "probe": the ball and its compensation - given in the call, else the machine's calibration.
void pj_probe(pj *p, jb_buf *b)
{
    jb_putf(b, ",\"probe\":{\"d\":%.6f", p->ball_d);
    json_node *given = json_get(p->args, "probe");
    if (given && given->kind == JSON_OBJECT) {
        // Only finite numbers among these keys are copied. Other keys in the given object are
        // ignored.
        for (const char *key : {"r_eff", "pretravel_xy", "lobing", "phase_deg", "pretravel_z"}) {
            json_node *v = json_get(given, key);
            if (v && v->kind == JSON_NUMBER && std::isfinite(v->number)) jb_putf(b, ",\"%s\":%.6f", key, v->number);
        }
        jb_puts(b, ",\"source\":\"given in the call\"}");
        return;
    }
    probe_comp comp = {};
    char source[300];
    // Compensation fields are added only when probe_cal_get returns true. The ball's d is always
    // written.
    if (probe_cal_get(p->c, &comp, source, sizeof source, p->ball_d))
        jb_putf(b, ",\"r_eff\":%.6f,\"lobing\":%.6f,\"phase_deg\":%.4f", comp.r_eff, comp.lobing, comp.phase_deg);
    if (source[0]) {
        jb_puts(b, ",\"source\":");
        jb_str(b, source);
    }
    jb_puts(b, "}");
}

// The active work offset's number from 1 (G54) to 6 (G59).
int pj_wcs(const json_node *f)
{
    double w = jnum(f, "ctl.wcs", 0);
    // 0..5 maps to 1..6, and a fraction is truncated (2.5 gives 3). Anything outside the range, or
    // a missing field, gives 1.
    return w >= 0 && w <= 5 ? (int)w + 1 : 1;
}

void pj_tail(pj *p, jb_buf *b)
{
    // Infinite limits are clamped to ±1e9 so that the JSON holds finite numbers.
    if (p->env_known)
        jb_putf(b, ",\"env\":{\"min\":[%.6f,%.6f,%.6f],\"max\":[%.6f,%.6f,%.6f]}", fmax(p->env_min[0], -1e9),
                fmax(p->env_min[1], -1e9), fmax(p->env_min[2], -1e9), fmin(p->env_max[0], 1e9), fmin(p->env_max[1], 1e9),
                fmin(p->env_max[2], 1e9));
    jb_putf(b, ",\"wcs\":{\"p\":%d,\"off\":[%.6f,%.6f,%.6f],\"g92\":[%.6f,%.6f,%.6f],\"tlo\":%.6f}",
            pj_wcs(p->f), p->off[0], p->off[1], p->off[2], p->g92[0], p->g92[1], p->g92[2], p->tlo);
    json_node *set = json_get(p->args, "set");
    if (set) {
        jb_puts(b, ",\"set\":");
        jb_json(b, set);
    }
    // Closes the object opened in probe_job_of.
    jb_puts(b, "}");
}

}   // namespace

void probe_checks_free(probe_checks *k)
{
    if (!k) return;
    jb_free(&k->first);
    jb_free(&k->second);
}

void check_add(jb_buf *b, const char *name, const char *level, const char *text, const char *data)
{
    // Every entry after the first gets a leading comma, so the buffer holds a comma-separated list
    // without brackets.
    jb_puts(b, b->len ? ",{\"key\":" : "{\"key\":");
    jb_str(b, name);
    jb_puts(b, ",\"level\":");
    jb_str(b, level);
    jb_puts(b, ",\"text\":");
    jb_str(b, text);
    // data is spliced in as raw JSON members, so it must already be valid "key":value text.
    if (data && *data) {
        jb_puts(b, ",");
        jb_puts(b, data);
    }
    jb_puts(b, "}");
}

int probe_job_of(ai_call *c, int cycle, const json_node *frame, const json_node *summary, jb_buf *job, double *ball_d,
                 char *msg, size_t size, probe_checks *checks)
{
    pj p = {};
    p.c = c;
    p.cycle = cycle;
    p.f = frame;
    p.sum = summary;
    p.args = c->args;
    p.k = checks;
    p.msg = msg;
    p.size = size;
    char why[600];
    // probe_ready returns 0 when the probe is ready. Otherwise why holds the reason.
    int ready = probe_ready(frame, true, &p.tool, why, sizeof why);
    // Only a real run stops when the probe is not ready. A dry run reports it as a check and
    // continues.
    if (ready && !checks) return pj_fail(&p, why);
    // Without a probe tool of positive diameter, a 2 mm ball is assumed.
    p.ball_d = p.tool.kind == TOOL_PROBE && p.tool.diameter > 0 ? p.tool.diameter : 2;
    p.r = p.ball_d / 2;
    if (checks) pj_ready_checks(&p, ready, why);
    // The order matters. pj_frames sets d, which pj_blank uses. pj_blank sets the blank, which
    // pj_where falls back on. pj_where sets top, from which z and the safe height follow.
    pj_frames(&p);
    pj_blank(&p);
    if (!pj_where(&p)) return 0;
    p.depth = arg_num(p.args, "depth", 3);
    // Depth defaults to 3 mm and must lie in (0, 10], except for a surface, which takes any finite
    // value. This fault ends a dry run as well.
    if (!std::isfinite(p.depth) || (cycle != PROBE_SURFACE && !(p.depth > 0 && p.depth <= 10))) {
        pj_fail(&p, "depth: how far below the top the ball's centre touches, mm (above 0, at most 10)");
        if (checks) check_add(&checks->second, "depth", "bad", msg, "\"depth\":0");
        return 0;
    }
    p.clear = arg_num(p.args, "clear", 3);
    // The ball's lowest point: its centre at depth below the top, less the radius.
    p.z = p.top - p.depth - p.r;
    pj_round_d(&p);
    if (!pj_depth(&p)) return 0;
    double angle = jnum(summary, "setup.spec.angle", 0), rest = fmod(fabs(angle), 90);
    // Example: an angle of 30 leaves rest 30, so it fails. An angle of 90 or 180 leaves rest 0 and
    // passes. A corner with at given is exempt.
    if ((cycle == PROBE_EDGE || (cycle == PROBE_CORNER && !p.at_given)) && p.blank && rest > 1e-6 && 90 - rest > 1e-6) {
        snprintf(msg, size, "the blank lies at %g degrees: an edge or a corner is touched across X or Y - give at (where to "
                 "touch) for a face that is", angle);
        return 0;
    }
    if (!pj_safe(&p)) return 0;

    jb_buf b = {};
    jb_puts(&b, "{\"cycle\":");
    jb_str(&b, probe_cycle_name(cycle));
    jb_putf(&b, ",\"safe_z\":%.6f,\"z\":%.6f", p.safe, p.z);
    // Numeric tuning arguments are passed through unchanged. Non-numeric ones are skipped.
    for (const char *key : {"clear", "search", "fast", "slow", "points", "inset", "span"}) {
        json_node *v = json_get(p.args, key);
        if (v && v->kind == JSON_NUMBER) jb_putf(&b, ",\"%s\":%.6f", key, v->number);
    }
    int ok = 0;
    switch (cycle) {
    case PROBE_EDGE: ok = pj_edge(&p, &b); break;
    case PROBE_CORNER: ok = pj_corner(&p, &b); break;
    case PROBE_SURFACE: ok = pj_surface(&p, &b); break;
    // Every cycle not named above (bore, boss, calibrate) goes through the round builder.
    default: ok = pj_round(&p, &b); break;
    }
    if (!ok) {
        jb_free(&b);
        return 0;
    }
    pj_probe(&p, &b);
    pj_tail(&p, &b);
    // The job is appended to the caller's buffer only once every part has succeeded.
    jb_put(job, b.text, b.len);
    jb_free(&b);
    *ball_d = p.ball_d;
    return 1;
}
