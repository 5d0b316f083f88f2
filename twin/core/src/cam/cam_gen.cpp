// The program generator: a job's features become one program - the checks before anything is
// written, the header, each feature with its tool, cutting data and operation, the footer and the
// summary that maps every line to its feature and layer.
#include "cam/cam_gen.h"

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cam/cam_gen_int.h"
#include "cam/cam_moves.h"
#include "cam/cam_post.h"
#include "foundation/cam_math.h"
#include "foundation/i18n.h"
#include "foundation/json.h"

// A null p is ignored. Everything not set below is zero from the value-initialisation, and g54_z
// starts as NaN.
void gen_defaults(gen_params_t *p)
{
    if (!p) return;
    *p = gen_params_t{};
    snprintf(p->material, sizeof p->material, "6061-T6");
    snprintf(p->tool, sizeof p->tool, "flat 6 n3 L20");
    p->safe_z = 5;
    p->rpm_min = 3000, p->rpm_max = 24000;
    p->feed_max = 3000;
    p->accel = 300;
    p->pump = 1;
    const gen_ring_t rings[4] = {{9.5, 15.5}, {8.5, 26.8}, {24, 44}, {32.5, 50}};
    for (int i = 0; i < 4; i++) p->holder[i] = rings[i];
    p->holder_count = 4;
    p->holder_ref = 15.5;
    p->g54_z = NAN;
    p->f32_safe = 1;
}

// Writes a fixed number of decimals using integer arithmetic on x x 10^decimals, rounded by
// cam_round64. E.g. x = -3.14159 with 3 decimals gives v = -3142, a = 3142, "-3.142". The sign
// comes from x; the digits come from the magnitude.
gen_num_t gen_f(double x, int decimals)
{
    gen_num_t n = {};
    int64_t scale = 1;
    for (int i = 0; i < decimals; i++) scale *= 10;
    // Values that are not finite, or whose scaled magnitude passes 9e18 near the int64 limit, go
    // to cam_fmt.
    if (!std::isfinite(x) || fabs(x) * (double)scale > 9e18) {
        cam_fmt(n.s, sizeof n.s, decimals, x);
        return n;
    }
    int64_t v = cam_round64(x * (double)scale);
    const char *sign = x < 0 ? "-" : "";
    uint64_t a = (uint64_t)(v < 0 ? -v : v);
    if (decimals <= 0) snprintf(n.s, sizeof n.s, "%s%llu", sign, (unsigned long long)a);
    else
        snprintf(n.s, sizeof n.s, "%s%llu.%0*llu", sign, (unsigned long long)(a / (uint64_t)scale), decimals,
                 (unsigned long long)(a % (uint64_t)scale));
    return n;
}

gen_num_t gen_g(double x)
{
    gen_num_t n = {};
    cam_fmt_g(n.s, sizeof n.s, x);
    return n;
}

// Rounds half away from zero: 2.5 gives 3, -2.5 gives -3.
double gen_round(double v)
{
    return v < 0 ? -floor(-v + 0.5) : floor(v + 0.5);
}

// ceil of x is taken with 1e-9 slack, so 3.0000000001 counts as 3, not 4; the result is clamped to
// 1..most, so 0 or a negative x gives 1.
int gen_count(double x, int most)
{
    double c = ceil(x - 1e-9);
    return c < 1 ? 1 : c > most ? most : (int)c;
}

void comment(gen_state_t *g, const char *format, ...)
{
    // Longer text is cut to 479 characters.
    char text[480];
    va_list ap;
    va_start(ap, format);
    vsnprintf(text, sizeof text, format, ap);
    va_end(ap);
    cam_tp_comment(&g->tp, "%s", text);
}

// Appends text to g->notes, separated by "; ". It adds nothing when fewer than three bytes would
// be left after the separator; otherwise snprintf cuts the text to fit.
void note(gen_state_t *g, const char *format, ...)
{
    size_t used = strlen(g->notes), size = sizeof g->notes;
    size_t sep = used ? 2 : 0;
    if (used + sep + 3 > size) return;
    char text[800];
    va_list ap;
    va_start(ap, format);
    vsnprintf(text, sizeof text, format, ap);
    va_end(ap);
    snprintf(g->notes + used, size - used, "%s%s", used ? "; " : "", text);
}

void machine_top(gen_state_t *g)
{
    char z[32];
    cam_fmt(z, sizeof z, 3, g->top_z);
    // Machine coordinates (G53) at top_z, written with 3 decimals.
    cam_tp_line(&g->tp, CAM_LINE_MODE | CAM_LINE_LOST, "G53 G0 Z%s", -1, z);
}

void prog_free(gen_state_t *g)
{
    cam_tp_free(&g->tp);
    free(g->probes);
    free(g->probe_feature);
    free(g->holes);
    free(g->tabs);
    // tabs is cleared here; on success gen_program has already handed it to info and nulled it.
    g->tabs = nullptr, g->tab_count = g->tab_cap = 0;
    surf_free(g);
    g->probes = nullptr, g->probe_feature = nullptr, g->holes = nullptr;
    g->probe_count = g->probe_cap = g->hole_count = g->hole_cap = 0;
    for (cam_paths_t &band : g->bands) cam_paths_free(&band);
    for (cam_paths_t &area : g->cleared) cam_paths_free(&area);
}

// The feature's cutting.rpm, rounded, when it lies within rpm_min to rpm_max; otherwise 0, meaning
// the tool's own speed.
double own_speed(const json_node *feature, const gen_params_t *p)
{
    json_node *c = json_get((json_node *)feature, "cutting");
    double rpm = json_num(json_get(c, "rpm"), 0);
    if (c && c->kind == JSON_OBJECT && rpm >= p->rpm_min && rpm <= p->rpm_max) return gen_round(rpm);
    return 0;
}

void cut_kind(gen_state_t *g, const char *strategy, char kind, double ae, double ap, double feed)
{
    // Only flat, ball and bull end mills are recorded.
    if (g->tool_kind != GEN_FLAT && g->tool_kind != GEN_BALL && g->tool_kind != GEN_BULL) return;
    // The feature's first cut is kept for its summary row; gen_feature clears has_first_cut before
    // each feature.
    if (!g->has_first_cut) {
        g->has_first_cut = 1;
        g->first_cut[0] = ae, g->first_cut[1] = ap, g->first_cut[2] = feed;
    }
    for (int i = 0; i < g->cut_count; i++) {
        gen_cut_rec_t &c = g->cuts[i];
        if (c.kind != kind || strcmp(c.strategy, strategy)) continue;
        // For each pair of kind and strategy, the cut with the largest ae x ap x feed is kept.
        if (ae * ap * feed > c.ae * c.ap * c.feed) c.ae = ae, c.ap = ap, c.feed = feed;
        return;
    }
    // There are 12 slots at most; a new pair beyond them is dropped.
    if (g->cut_count >= 12) return;
    gen_cut_rec_t &c = g->cuts[g->cut_count++];
    c.ae = ae, c.ap = ap, c.feed = feed, c.kind = kind;
    snprintf(c.strategy, sizeof c.strategy, "%s", strategy);
}

// The example of each op that has one, for messages that do not name their feature.
static const char *gen_example(const char *op)
{
    if (!strcmp(op, "face")) return "{\"op\": \"face\", \"x0\": 0, \"y0\": 0, \"x1\": 60, \"y1\": 40, \"depth\": 0.5}";
    if (!strcmp(op, "slot"))
        return "{\"op\": \"slot\", \"x0\": 10, \"y0\": 20, \"x1\": 50, \"y1\": 20, \"depth\": 2}";
    if (!strcmp(op, "engrave"))
        return "{\"op\": \"engrave\", \"text\": \"KR-5\", \"x\": 10, \"y\": 10, \"height\": 8, \"depth\": 0.3}";
    if (!strcmp(op, "chamfer"))
        return "{\"op\": \"chamfer\", \"shape\": \"rect\", \"x0\": 0, \"y0\": 0, \"x1\": 60, \"y1\": 40, "
               "\"width\": 0.5} (a V-bit: its tip along the edges)";
    if (!strcmp(op, "vcarve"))
        return "{\"op\": \"vcarve\", \"text\": \"KR-5\", \"font\": \"sans\", \"text_height\": 10, \"center\": "
               "[30, 20]} (a V-bit; or any closed outline: geometry, svg_path, shape ...)";
    return nullptr;
}

static bool gen_cancelled(const gen_params_t *p)
{
    // A relaxed load is enough, as only the flag's value is read.
    return p->cancel && p->cancel->load(std::memory_order_relaxed) != 0;
}

static void gen_err(char *err, size_t size, const char *format, ...) __attribute__((format(printf, 3, 4)));
static void gen_err(char *err, size_t size, const char *format, ...)
{
    if (!err || !size) return;
    va_list ap;
    va_start(ap, format);
    vsnprintf(err, size, format, ap);
    va_end(ap);
}

// The feature's own cutting values over its tool's; false when one is out of range.
static bool gen_own_cutting(gen_state_t *g, const gen_params_t *p, json_node *c, int i, bool drill, char *err,
                            size_t size)
{
    // With no cutting object the tool's values stay. In what follows, any value of 0 means not
    // given.
    if (!c) return true;
    double D = g->tool_d;
    bool ok = c->kind == JSON_OBJECT;
    json_node *cs = ok ? json_get(c, "corner_steps") : nullptr;
    if (cs && cs->kind != JSON_BOOL) ok = false;
    auto val = [&](const char *key) {
        json_node *v = json_get(c, key);
        if (v && v->kind != JSON_NUMBER) ok = false;
        return v && v->kind == JSON_NUMBER ? v->number : 0;
    };
    // val sets ok to false when a key holds anything but a number; the values are read only while
    // ok holds.
    double rpm = ok ? val("rpm") : 0, feed = ok ? val("feed") : 0, ap = ok ? val("ap") : 0;
    double ae = ok ? val("ae") : 0, fin = ok ? val("finish_ap") : 0;
    auto in = [](double v, double lo, double hi) { return v == 0 || (v >= lo && v <= hi); };
    if (ok && !(in(rpm, p->rpm_min, p->rpm_max) && (feed == 0 || (feed > 0 && feed <= g->feed_max)) &&
                in(ap, 0.02, 2 * D) && in(ae, 0.01, D) && in(fin, 0.05, 2 * D)))
        ok = false;
    if (!ok) {
        gen_err(err, size,
                "feature %d: cutting - its own values, any of rpm (%s to %s), feed (mm/min, %s at most), ap (mm, 0.02 "
                "to twice the tool's diameter), ae (mm, 0.01 to the diameter), finish_ap (mm), corner_steps (true, "
                "false: a wall's inner corners in steps first) - e.g. {\"op\": \"pocket\", \"shape\": \"circle\", "
                "\"cx\": 30, \"cy\": 20, \"d\": 16, \"depth\": 3, \"cutting\": {\"rpm\": 18000, \"ap\": 0.8}}",
                i + 1, gen_g(p->rpm_min).s, gen_g(p->rpm_max).s, gen_g(g->feed_max).s);
        return false;
    }
    cam_cut_t &k = g->cut;
    double old_feed = k.feed, old_plunge = k.plunge, old_rpm = g->rpm;
    // With a feed given, the plunge keeps its ratio to the feed, capped at feed_max_z. E.g. feed
    // 1000 and plunge 300 moved to feed 1500 gives plunge 450; the ramp feed is 60 % of the feed.
    if (feed > 0) {
        if (rpm > 0) g->rpm = gen_round(rpm);
        k.feed = gen_round(feed);
        k.plunge = gen_round(fmin(g->feed_max_z, k.feed * old_plunge / old_feed));
        k.feed_ramp = gen_round(0.6 * k.feed);
    } else if (rpm > 0) {
        k.feed = gen_round(fmin(old_feed * rpm / old_rpm, drill ? g->feed_max_z : g->feed_max));
        k.plunge = gen_round(fmin(g->feed_max_z, old_plunge * rpm / old_rpm));
        k.feed_ramp = gen_round(0.6 * k.feed);
        g->rpm = gen_round(rpm);
    }
    if (ap > 0) k.ap = ap;
    if (ae > 0) k.ae = ae;
    // With finish_ap given, corner_steps is false unless it is set true; without finish_ap, it
    // only changes when present.
    if (fin > 0) {
        k.finish_ap = fin;
        k.corner_steps = cs && cs->flag;
    } else if (cs) {
        k.corner_steps = cs->flag;
    }
    return true;
}

// These 15 names are exactly those gen_feature_op dispatches, checked before dispatch.
static const char *const gen_ops[] = {"face",    "pocket", "slot",  "contour", "drill",   "bore",    "ream",    "engrave",
                                      "chamfer", "thread", "groove", "perlage", "vcarve", "rough3d", "finish3d"};

// The summary's line ranges of features and layers, from the line map.
static void gen_ranges(gen_info_t *info)
{
    // Line numbers are 1-based. Tag feature 0 is outside any feature; feature numbers past
    // feat_count (at most 64) are skipped.
    for (int32_t l = 0; l < info->lines; l++) {
        const cam_line_tag_t &t = info->map[l];
        if (!t.feature || t.feature > info->feat_count) continue;
        gen_feat_t &f = info->feats[t.feature - 1];
        if (!f.first_line) f.first_line = l + 1;
        f.last_line = l + 1;
        if (t.layer > f.layer_count) f.layer_count = t.layer;
    }
    int32_t total = 0;
    // layer_base is the running sum of the layer counts. E.g. counts 3, 0, 2 give bases 0, 3, 3
    // and a total of 5.
    for (int i = 0; i < info->feat_count; i++) info->feats[i].layer_base = total, total += info->feats[i].layer_count;
    info->layers = (gen_layer_t *)calloc((size_t)(total ? total : 1), sizeof(gen_layer_t));
    // Without the allocation the summary has no layers, and every feature's base and count are
    // zeroed to match.
    if (!info->layers) {
        for (int i = 0; i < info->feat_count; i++) info->feats[i].layer_base = info->feats[i].layer_count = 0;
        return;
    }
    info->layer_count = total;
    for (int32_t l = 0; l < info->lines; l++) {
        const cam_line_tag_t &t = info->map[l];
        if (!t.feature || t.feature > info->feat_count || !t.layer) continue;
        gen_layer_t &r = info->layers[info->feats[t.feature - 1].layer_base + t.layer - 1];
        // A layer's z is taken from its first line.
        if (!r.first_line) r.first_line = l + 1, r.z = t.layer_z;
        r.last_line = l + 1;
    }
}

// The job-wide inputs and outputs shared by gen_run, gen_feature and gen_feature_op.
struct gen_run_t {
    const json_node *features;
    const gen_params_t *p;
    gen_info_t *info;
    char *err;
    size_t size;
    const gen_mat_t *row;
    int *tools;   // per feature: its tool number, -1 keeping the one before
    char (*specs)[64];
    double through_over;
};

static bool gen_feature_op(gen_state_t *g, gen_run_t *run, int i, const char *op, json_node *f, int fit_spring);

// One feature, from its tool change to its bookkeeping; false with the message.
static bool gen_feature(gen_state_t *g, gen_run_t *run, int i)
{
    const gen_params_t *p = run->p;
    char *err = run->err;
    size_t size = run->size;
    json_node *f = run->features->items[i];
    int count = (int)run->features->count;
    const char *op = json_str(json_get(f, "op"), "");
    if (!*op) op = gen_op_of(f);
    if (p->progress) p->progress(p->user, i, count, op);
    g->feature_index = i;
    g->tp.tag.feature = (uint16_t)(i + 1);
    g->has_first_cut = 0;
    g->tp.entry_kind = 0;
    g->leave_wall = g->leave_floor = NAN;
    // A tool of -1, or the one already in the spindle, means no change.
    if (run->tools[i] >= 0 && run->tools[i] != g->tool_no) {
        cam_op_retract(&g->tp, &g->cut);
        int no = run->tools[i];
        const char *spec = run->specs[i];
        char why[400];
        if (!use_tool(g, p, run->row, spec, 0, why, sizeof why)) {
            gen_err(err, size, "feature %d: T%d \"%.80s\" from the tool table: %s", i + 1, no, spec, why);
            return false;
        }
        double extra = g->tool_L - g->ref_L;
        // The tip's height over the blank at the top of Z travel drops by the extra stick-out, and
        // safe_z plus 0.3 mm must stay under it. E.g. tip_over_top 20 and extra 12 leave 8: safe_z
        // 5 passes; safe_z 8 fails, suggesting floor((20 - 12 - 0.3) x 10) / 10 = 7.7.
        if (p->tip_over_top > 0 && g->tool_L > 0 && g->ref_L > 0 && g->cut.safe_z + 0.3 > p->tip_over_top - extra) {
            snprintf(why, sizeof why,
                     "T%d (%s) sticks out %s mm further than the tool G54's Z was set with: at the top of Z travel "
                     "its tip is %s mm over the blank's top, under the clearance height Z%s it moves over at - a "
                     "shorter stick-out for it (its spec's L), or safe_z %s at most",
                     no, g->spec, gen_g(extra).s, gen_f(p->tip_over_top - extra, 1).s, gen_g(g->cut.safe_z).s,
                     gen_f(floor((p->tip_over_top - extra - 0.3) * 10) / 10, 1).s);
            gen_err(err, size, "feature %d: T%d \"%.80s\" from the tool table: %s", i + 1, no, spec, why);
            return false;
        }
        if (!(p->tip_over_top > 0))
            note(g,
                 "T%d: its stick-out is not checked against the clearance height (the tip's height at the top of Z "
                 "travel is not known)",
                 no);
        // Up to the machine's top before the change, so that a longer tool never goes in over the blank.
        tool_comment(g, p, no);
        machine_top(g);
        cam_tp_line(&g->tp, CAM_LINE_LOST, "T%d M6", -1, no);
        cam_tp_top(&g->tp, g->cut.safe_z);
        if (p->pump) cam_tp_line(&g->tp, 0, "M8", -1);
        double s = own_speed(f, p);
        g->tp.tag.feature = (uint16_t)(i + 1);
        cam_tp_line(&g->tp, 0, "M3 S%s", -1, gen_f(s > 0 ? s : g->rpm, 0).s);
        cam_tp_line(&g->tp, 0, "G4 P3 (up to speed)", -1);
        g->main_rpm = s > 0 ? s : g->rpm;   // the spindle's speed now
        g->tool_no = no;
        g->tool_changes++;
    }
    // The job's cutting values and speed are restored after a successful feature, so one feature's
    // own values never carry into the next.
    cam_cut_t saved = g->cut;
    double saved_rpm = g->rpm;
    bool drill = g->tool_kind == GEN_DRILL;
    if (!gen_own_cutting(g, p, json_get(f, "cutting"), i, drill, err, size)) return false;
    // A speed changed by the feature's own cutting values, without a tool change, is written here.
    if (g->rpm != g->main_rpm) {
        cam_tp_line(&g->tp, 0, "M3 S%s", -1, gen_f(g->rpm, 0).s);
        cam_tp_line(&g->tp, 0, "G4 P3 (to the new speed)", -1);
        g->main_rpm = g->rpm;
    }
    json_node *fitted = nullptr;
    int fit_spring = 0;
    if (!gen_fit_sizes(g, p, i, op, f, &fitted, &fit_spring, err, size)) return false;
    // fitted is a copy of the feature with fitted sizes; f points at it only for the operation,
    // then it is freed.
    if (fitted) f = fitted;
    bool ok = gen_feature_op(g, run, i, op, f, fit_spring);
    json_free(fitted);
    if (ok) {
        cam_tp_cuts(&g->tp, 0, 0, 0);
        g->cut = saved;
        g->rpm = saved_rpm;
    }
    return ok;
}

// The feature's spring, fit comments, operation and bookkeeping.
static bool gen_feature_op(gen_state_t *g, gen_run_t *run, int i, const char *op, json_node *f, int fit_spring)
{
    const gen_params_t *p = run->p;
    char *err = run->err;
    size_t size = run->size;
    json_node *spring = json_get(f, "spring");
    // The spring from the fit applies unless the feature sets one. An explicit spring must be a
    // whole number 0 to 3, on a wall operation; the larger of the two is used.
    g->cut.spring = fit_spring;
    if (spring) {
        bool walls = !strcmp(op, "pocket") || !strcmp(op, "contour") || !strcmp(op, "bore") || !strcmp(op, "slot");
        double v = spring->kind == JSON_NUMBER ? spring->number : -1;
        if (!walls || !(v >= 0 && v <= 3 && v == floor(v))) {
            gen_err(err, size,
                    "feature %d (%s): spring - the walls' finishing lap again at size, 0 to 3 times, for what the "
                    "tool's give left (a pocket's, a contour's, a bore's, a slot's walls)",
                    i + 1, op);
            return false;
        }
        g->cut.spring = (int32_t)fmax(v, fit_spring);
    }
    gen_fit_comments(g, i, op);
    bool known = false;
    for (const char *name : gen_ops) known = known || !strcmp(op, name);
    if (!known) {
        gen_err(err, size,
                "feature %d: %s%s%s - each feature says what to do in \"op\": face, pocket, slot, contour, drill, "
                "bore, ream, engrave, chamfer, thread, groove, perlage, vcarve, rough3d, finish3d; e.g. {\"op\": "
                "\"pocket\", \"shape\": \"polygon\", \"points\": [[10, 10], [50, 10], [30, 45]], \"depth\": 5}",
                i + 1, *op ? "op '" : "no op", op, *op ? "'" : "");
        return false;
    }
    char msg[1200] = "";
    gen_op_t o = {f, msg, sizeof msg, op, g};
    int ok;
    if (!strcmp(op, "face")) ok = op_face(g, &o);
    else if (!strcmp(op, "slot")) ok = op_slot(g, &o);
    else if (!strcmp(op, "contour")) ok = op_contour(g, &o);
    else if (!strcmp(op, "drill")) ok = op_drill(g, &o);
    else if (!strcmp(op, "bore")) ok = op_bore(g, &o);
    else if (!strcmp(op, "ream")) ok = op_ream(g, &o);
    else if (!strcmp(op, "groove")) ok = op_groove(g, &o);
    else if (!strcmp(op, "thread")) ok = op_thread(g, &o);
    else if (!strcmp(op, "perlage")) ok = op_perlage(g, &o);
    else if (!strcmp(op, "chamfer")) ok = gen_chamfer(g, &o);
    else if (!strcmp(op, "engrave")) ok = gen_engrave(g, &o);
    else if (!strcmp(op, "vcarve")) ok = gen_vcarve(g, &o);
    else if (!strcmp(op, "finish3d")) ok = op_finish3d(g, &o, p);
    else if (!strcmp(op, "rough3d")) ok = op_rough3d(g, &o, p);
    else if (!strcmp(op, "pocket")) ok = op_pocket(g, &o);
    else ok = 0, snprintf(msg, sizeof msg, "feature %d: op '%s' is not built yet", i + 1, op);
    if (!ok) {
        const char *ex = gen_example(op);
        // Messages that do not begin with "feature " get the feature's number and op, plus the
        // op's example when it has one.
        if (strncmp(msg, "feature ", 8) && ex) gen_err(err, size, "feature %d (%s): %s - e.g. %s", i + 1, op, msg, ex);
        else gen_err(err, size, "%s", msg);
        return false;
    }
    if (g->tp.blind_moves) {
        gen_err(err, size,
                "feature %d (%s): its toolpath goes down before the tool is over its start - a fault in the CAM, not "
                "in the job; the program is not written",
                i + 1, op);
        return false;
    }
    gen_info_t *info = run->info;
    info->feat_tools[i] = g->tool_no;
    double depth = json_num(json_get(f, "depth"), NAN);
    // The feature is flagged when depth + blank_bottom passes 1e-6, which the messages call below
    // the blank's bottom. Cut-out operations count as through cuts and raise the largest
    // overshoot; any other op gets a note.
    if (p->blank && std::isfinite(depth) && depth + p->blank_bottom > 1e-6) {
        bool cut_out = !strcmp(op, "contour") || !strcmp(op, "drill") || !strcmp(op, "bore") || !strcmp(op, "ream") ||
                       !strcmp(op, "slot") || !strcmp(op, "pocket") || !strcmp(op, "thread");
        if (cut_out) info->through++, run->through_over = fmax(run->through_over, depth + p->blank_bottom);
        else
            note(g, "feature %d (%s) is %s mm deep, %s mm below the blank's bottom: a mistake?", i + 1, op,
                 gen_g(depth).s, gen_f(depth + p->blank_bottom, 2).s);
    }
    // Only the first 64 features get a summary row, and feat_count never exceeds 64.
    if (i < 64) {
        gen_feat_t &r = info->feats[i];
        snprintf(r.op, sizeof r.op, "%s", op);
        snprintf(r.strategy, sizeof r.strategy, "%s", json_str(json_get(f, "strategy"), ""));
        r.tool_no = g->tool_no;
        r.rpm = g->rpm;
        // The row shows the first recorded cut when cut_kind saw one, else the feature's set
        // values.
        r.ae = g->has_first_cut ? g->first_cut[0] : g->cut.ae;
        r.ap = g->has_first_cut ? g->first_cut[1] : g->cut.ap;
        r.feed = g->has_first_cut ? g->first_cut[2] : g->cut.feed;
        r.ap_set = g->cut.ap, r.feed_set = g->cut.feed;
        r.entry_kind = g->tp.entry_kind;
        r.entry_d = g->tp.entry_d, r.entry_angle = g->tp.entry_angle, r.entry_feed = g->tp.entry_feed;
        r.leave_wall = g->leave_wall, r.leave_floor = g->leave_floor;
        gen_fit_record(g, &r);
        r.spring = g->cut.spring;
        info->feat_count = i + 1;
    }
    return true;
}

// Sets the limits, loads the starting tool, resolves each feature's tool, writes the header, each
// feature in order and the footer, then posts the program and fills info. Returns the program
// text, or null with err set.
static char *gen_run(gen_state_t *g, gen_run_t *run)
{
    const gen_params_t *p = run->p;
    char *err = run->err;
    size_t size = run->size;
    gen_info_t *info = run->info;
    int count = (int)run->features->count;
    // A safe_z of 0.5 or less, or unset, becomes 5.
    g->cut.safe_z = p->safe_z > 0.5 ? p->safe_z : 5;
    g->cut.clear = 0.2;
    g->cut.ramp_slope = 0.0524;
    g->feed_max = p->feed_max > 0 ? p->feed_max : 3000;
    g->feed_max_z = p->feed_max_z > 0 ? fmin(p->feed_max_z, g->feed_max) : g->feed_max;
    // The arc acceleration is the machine's acceleration times sqrt(3)/2.
    g->tp.arc_accel = p->accel > 0 ? p->accel * 0.8660254037844386 : 0;
    g->feature_index = -1;
    g->top_z = p->top_z;
    g->blank = p->blank, g->blank_bottom = p->blank_bottom, g->g54_z = p->g54_z, g->f32_safe = p->f32_safe;
    g->features = run->features;
    memcpy(g->blank_box, p->blank_box, sizeof g->blank_box);
    g->stock_grid = (const gen_hgrid_t *)p->stock_grid;
    if (!use_tool(g, p, run->row, p->tool, 1, err, size)) return nullptr;
    // The starting tool takes its number from the table when listed there. If its reference length
    // is still unknown, it is measured by loading the table's spec into a scratch state.
    for (int k = 0; k < p->tool_count; k++)
        if (same_tool(p->tools[k].spec, p->tool)) {
            g->tool_no = p->tools[k].number;
            if (!(g->ref_L > 0)) {
                gen_state_t probe = {};
                char why[200];
                probe.feed_max = probe.feed_max_z = g->feed_max;
                if (use_tool(&probe, p, run->row, p->tools[k].spec, 1, why, sizeof why)) g->ref_L = probe.tool_L;
            }
            break;
        }
    bool changes = false;
    for (int i = 0; i < count; i++) {
        json_node *t = json_get(run->features->items[i], "tool");
        run->tools[i] = -1;
        if (!t) continue;
        char why[700];
        if (!feature_tool(p, t, g->tool_no, &run->tools[i], run->specs[i], sizeof run->specs[i], why, sizeof why)) {
            gen_err(err, size, "feature %d: %s", i + 1, why);
            return nullptr;
        }
        changes = changes || run->tools[i] != g->tool_no;
    }
    // tool_no 0 means the starting tool is not in the table, so other tools cannot be measured
    // against it.
    if (changes && g->tool_no == 0) {
        gen_err(err, size,
                "a change of tool wants the tool in the spindle (%s) in the tool table too: G54's Z was set with it, "
                "the others are measured against it - setup_tool {\"tools\": {\"1\": \"%s\", \"2\": \"flat 3 n2 "
                "L15\"}}",
                g->spec, g->spec);
        return nullptr;
    }
    g->main_cut = g->cut;
    comment(g, "%s", p->name[0] ? p->name : "generated by the KR-5 twin: generate_gcode");
    bool ascii = p->material_text[0] != 0;
    // The material as written is shown only when it is non-empty printable ASCII and differs from
    // the name used.
    for (const char *c = p->material_text; *c; c++) ascii = ascii && *c >= 32 && *c < 127;
    if (ascii && strcmp(p->material_text, p->material)) comment(g, "material %s - as written %s", p->material, p->material_text);
    tool_comment(g, p, changes ? g->tool_no : 0);
    if (changes)
        comment(g, "program zero: on the blank's top; the machine's top first; T%d is the length reference", g->tool_no);
    else
        comment(g, "program zero: on the blank's top; the machine's top first");
    cam_tp_line(&g->tp, CAM_LINE_MODE, "G21 G90 G17 G94 G54", -1);
    if (changes) {
        machine_top(g);
        cam_tp_top(&g->tp, g->cut.safe_z);
        cam_tp_line(&g->tp, CAM_LINE_LOST, "T%d M6", -1, g->tool_no);
    }
    machine_top(g);
    cam_tp_top(&g->tp, g->cut.safe_z);
    if (p->pump) cam_tp_line(&g->tp, 0, "M8 (the water-cooled spindle's pump first)", -1);
    // The first speed is the first feature's own rpm when in range, else the tool's.
    double s = own_speed(run->features->items[0], p);
    g->main_rpm = s > 0 ? s : g->rpm;
    cam_tp_line(&g->tp, 0, "M3 S%s", -1, gen_f(g->main_rpm, 0).s);
    cam_tp_line(&g->tp, 0, "G4 P3 (up to speed)", -1);
    double job_rpm = g->rpm;
    for (int i = 0; i < count; i++) {
        // Cancellation is checked before each feature, and again after a failure so that a cancel
        // is reported as such.
        if (gen_cancelled(p) || !gen_feature(g, run, i)) {
            if (gen_cancelled(p)) gen_err(err, size, "cancelled");
            return nullptr;
        }
    }
    if (info->through)
        note(g,
             "%d cut-out%s or hole%s through the blank on purpose, down to %s mm below its bottom: a check says it "
             "cut below the blank's bottom and the tool came near the table - keep the depth, or the parts do not "
             "come free",
             info->through, info->through == 1 ? "" : "s", info->through == 1 ? "" : "s", gen_f(run->through_over, 2).s);
    g->tp.tag.feature = 0;
    cam_op_retract(&g->tp, &g->cut);
    cam_tp_line(&g->tp, 0, "M5", -1);
    if (p->pump) cam_tp_line(&g->tp, 0, "M9", -1);
    machine_top(g);
    cam_tp_line(&g->tp, 0, "M30", -1);
    // The post writes the text and the per-line map that gen_ranges reads.
    char *text = cam_post_grbl(&g->tp, &info->map, &info->lines);
    if (!text) {
        gen_err(err, size, "out of memory writing the program");
        return nullptr;
    }
    probes_out(g, info);
    info->rpm = job_rpm;
    info->feed = g->main_cut.feed, info->plunge = g->main_cut.plunge;
    info->ap = g->main_cut.ap, info->ae = g->main_cut.ae;
    info->feed_len = g->tp.feed_len, info->rapid_len = g->tp.rapid_len;
    snprintf(info->notes, sizeof info->notes, "%s", g->notes);
    memcpy(info->cuts, g->cuts, sizeof info->cuts);
    info->cut_count = g->cut_count;
    info->tool_changes = g->tool_changes;
    gen_ranges(info);
    if (p->progress) p->progress(p->user, count, count, "");
    return text;
}

// info is zeroed first; a null info uses a scratch one, freed before returning. On failure info is
// freed; on success it owns the map, layers, tools, probes and tabs.
char *gen_program(const json_node *features, const gen_params_t *p, gen_info_t *info, char *err, size_t size)
{
    gen_info_t scratch;
    if (!info) info = &scratch;
    *info = gen_info_t{};
    if (!features || features->kind != JSON_ARRAY || features->count == 0) {
        gen_err(err, size, "features: a list of operations, e.g. [{\"op\":\"pocket\",\"x0\":10,...}]");
        return nullptr;
    }
    // This cap also keeps i + 1 within the 16-bit feature tag.
    if (features->count > 32000) {
        gen_err(err, size,
                "features: %lu of them - %d at most in a job; holes alike go as one feature with their points, e.g. "
                "{\"op\": \"drill\", \"points\": [[10, 10], [20, 10]], \"depth\": 5}",
                (unsigned long)features->count, 32000);
        return nullptr;
    }
    const gen_mat_t *row = mat_of(p->material);
    if (!row) {
        gen_err(err, size,
                "material %s: no cutting data (6061-T6, 7075-T6, ADC12, HPb59-1, H59, T2, Q235, 45, 304, HT200, POM, "
                "PMMA, PA6, HDPE, MDF, hardwood, wax)",
                p->material);
        return nullptr;
    }
    gen_import_roots();
    size_t n = features->count;
    // tools and specs hold one entry per feature.
    gen_run_t run = {features, p, info, err, size, row, (int *)calloc(n, sizeof(int)),
                     (char(*)[64])calloc(n, 64), 0};
    info->feat_tools = (int32_t *)calloc(n, sizeof(int32_t));
    info->feat_total = info->feat_tools ? (int32_t)n : 0;
    gen_state_t *g = (gen_state_t *)calloc(1, sizeof(gen_state_t));
    char *text = nullptr;
    // After any failed allocation only the message is set; the frees below accept null pointers.
    if (!run.tools || !run.specs || !info->feat_tools || !g) {
        gen_err(err, size, "out of memory writing the program");
    } else {
        cam_tp_init(&g->tp);
        text = gen_run(g, &run);
        // The tabs move to info and are cleared in g, so prog_free does not free them.
        if (text) {
            info->tabs = g->tabs, info->tab_count = g->tab_count;
            g->tabs = nullptr, g->tab_count = g->tab_cap = 0;
        }
        prog_free(g);
    }
    free(g);
    free(run.tools);
    free(run.specs);
    if (!text) gen_info_free(info);
    if (info == &scratch) gen_info_free(info);
    return text;
}

void gen_info_free(gen_info_t *info)
{
    if (!info) return;
    free(info->map);
    free(info->layers);
    free(info->feat_tools);
    free(info->probes);
    free(info->tabs);
    // Pointers are nulled and counts zeroed, so a second call frees nothing.
    info->map = nullptr, info->layers = nullptr, info->feat_tools = nullptr, info->probes = nullptr;
    info->tabs = nullptr;
    info->lines = info->layer_count = info->probe_count = info->feat_total = info->tab_count = 0;
}
