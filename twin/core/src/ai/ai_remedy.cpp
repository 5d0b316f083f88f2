// The remedy step: reads a run's per-line rows, finds the lines that chattered, overloaded the
// spindle or bent the tool on a finishing pass and the fits that want a spring pass, and changes
// the generation options (one tool) or the job's features (several tools) for the next version.
// Every change is a note in the adjustments text and a reason; one step can be taken back whole.
#include "ai/ai_remedy.h"

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ai/ai_helpers.h"

namespace {

// Reads a number from a row, with 0 as the default given to json_num; a NaN or infinite value also
// comes back as 0, so later comparisons such as margin > 1.0 simply fail for it.
double rm_num(const json_node *row, const char *key)
{
    double v = json_num(json_get((json_node *)row, key), 0);
    return std::isfinite(v) ? v : 0;
}

// A row's line; 0 for none or one no program has.
int32_t rm_line(const json_node *row)
{
    double v = rm_num(row, "line");
    return v >= 0 && v <= 2147483647.0 ? (int32_t)v : 0;
}

const cam_line_tag_t *rm_tag(const gen_info_t *info, int32_t line)
{
    return info->map && line >= 1 && line <= info->lines ? &info->map[line - 1] : nullptr;
}

// The feature (from 0) a line's tag names, or -1.
int rm_feat_of(const gen_info_t *info, int32_t line)
{
    // Tags number features from 1 and use 0 for no feature, so a tag of 3 gives feature 2 and a
    // tag of 0 gives -1.
    const cam_line_tag_t *t = rm_tag(info, line);
    return t && t->feature >= 1 ? t->feature - 1 : -1;
}

const gen_feat_t *rm_feat(const gen_info_t *info, int f)
{
    // The index must be inside both the fixed REMEDY_FEATS bound and the job's own feat_count.
    return f >= 0 && f < REMEDY_FEATS && f < info->feat_count ? &info->feats[f] : nullptr;
}

double rm_load(const json_node *row)
{
    // Load as a fraction of full, the larger of power over 800 W and load_pct over 100: 960 W and
    // 90 % give 1.2, which is over 1.0 and so counts as a load finding.
    return fmax(rm_num(row, "power_w") / 800, rm_num(row, "load_pct") / 100);
}

// The feature's depth of cut as set, else as written.
double rm_feat_ap(const gen_feat_t *g)
{
    return g->ap_set > 0 ? g->ap_set : g->ap;
}

// The copy of the state a step may change, taken before it changes anything.
void rm_undo_take(remedy_state_t *r, const gen_params_t *p)
{
    // valid is cleared first so that a failed allocation leaves no undo at all; the
    // feature-reasons copy is allocated once, kept for later steps and freed by remedy_free.
    remedy_undo_t &u = r->undo;
    u.valid = 0;
    if (r->feature_reasons && !u.feature_reasons) {
        u.feature_reasons = (why_rec *)calloc(REMEDY_FEATS, sizeof(why_rec));
        if (!u.feature_reasons) return;
    }
    u.speed_fixed = r->speed_fixed;
    memcpy(u.feature_speed_fixed, r->feature_speed_fixed, sizeof u.feature_speed_fixed);
    memcpy(u.narrowed, r->narrowed, sizeof u.narrowed);
    u.options = *p;
    if (r->reasons) u.reasons = *r->reasons;
    if (r->feature_reasons) memcpy(u.feature_reasons, r->feature_reasons, REMEDY_FEATS * sizeof(why_rec));
    // Only the length of the adjustments text is kept, because notes are only appended;
    // rm_adjust_cut trims back to it.
    u.adjust_len = r->adjust ? strlen(r->adjust) : 0;
    u.valid = 1;
}

void rm_adjust_cut(remedy_state_t *r, size_t len)
{
    // Trims by writing a terminator; a length at or past the buffer's size leaves the text as it
    // is.
    if (r->adjust && len < r->adjust_size) r->adjust[len] = 0;
}

size_t rm_adjust_len(const remedy_state_t *r)
{
    return r->adjust ? strlen(r->adjust) : 0;
}

// Replaces the step's features with new ones.
void rm_step_take(json_node **step, json_node *feats)
{
    // Takes ownership of feats and frees the features the step held before.
    json_free(*step);
    *step = feats;
}

why_t *rm_job_why(remedy_state_t *r, int entry)
{
    // Without a caller's reasons record, why_set writes into this shared throwaway entry, so
    // callers need not test for null.
    static why_t scratch;
    return r->reasons ? &r->reasons->e[entry] : &scratch;
}

why_t *rm_feat_why(remedy_state_t *r, int f, int entry)
{
    static why_t scratch;
    return r->feature_reasons && f >= 0 && f < REMEDY_FEATS ? &r->feature_reasons[f].e[entry] : &scratch;
}

// ---- the step's remedies, by kind ------------------------------------------------------------------

struct rm_ctx {
    // The remedy record, whose notes, reasons and fixed flags the remedies update.
    remedy_state_t *r;
    // The generation options; single-tool remedies change them in place.
    gen_params_t *p;
    gen_info_t *info;
    // Set when the job changes tools (tool_changes > 0); remedies then edit per-feature cutting
    // values in the features JSON and leave the options alone.
    bool per_feature;
    // Owned by the step and null until the first feature edit; remedy_step lends it through
    // r->kept so each later remedy edits on top of the earlier ones.
    json_node *feats;   // the step's features so far
};

int remedy_load(rm_ctx *x, const finding_t *h, int f)
{
    remedy_state_t *r = x->r;
    double L = h->value;
    // The negated test also turns away a NaN load.
    if (!(L > 0)) return 0;
    if (x->per_feature) {
        const gen_feat_t *g = rm_feat(x->info, f);
        // A feed the feature's own cutting values give is left alone.
        if (!g || cutting_gives(feature_cutting(r, f), "feed")) return 0;
        double f0 = g->feed_set > 0 ? g->feed_set : g->feed;
        double nf = floor(f0 * 0.8 / L / 10) * 10;
        if (!(nf >= 10)) return 0;
        json_node *nj = features_with(remedy_base(r), f, "feed", nf);
        if (!nj) return 0;
        rm_step_take(&x->feats, nj);
        why_set(rm_feat_why(r, f, WHY_FEED), "power", "\"line\":%d,\"load_pct\":%.0f", h->line, L * 100);
        remedy_note(r, "feature %d: F %.0f -> %.0f (line %d: %.0f %% of the spindle's load)", f + 1, f0, nf, h->line,
                    L * 100);
        return 1;
    }
    if (cutting_gives(r->cutting, "feed")) return 0;
    double f0 = x->info->feed;
    double nf = floor(f0 * 0.8 / L / 10) * 10;
    if (!(nf >= 10)) return 0;
    why_set(rm_job_why(r, WHY_FEED), "power", "\"line\":%d,\"load_pct\":%.0f", h->line, L * 100);
    remedy_note(r, "F %.0f -> %.0f (line %d: %.0f %% of the spindle's load)", f0, nf, h->line, L * 100);
    x->p->feed = nf;
    return 1;
}

// h->value is the deflection over the 0.01 mm limit. The new finishing step is max(first depth /
// 6, s * 0.8 / R): s 1.0 and R 2 give 0.4, but a first depth of 3 sets the floor at 0.5, so the
// step becomes 0.5, still below 1.0 and so a change.
int remedy_defl(rm_ctx *x, const finding_t *h, int f)
{
    remedy_state_t *r = x->r;
    const gen_feat_t *g = rm_feat(x->info, f);
    const cam_line_tag_t *t = rm_tag(x->info, h->line);
    double R = h->value, d = rm_num(h->row, "deflection_mm");
    // Drilling-like operations have no layers, so there is no finishing step to make smaller.
    if (!g || !t || no_layers(g->op) || !(R > 0) || cutting_gives(feature_cutting(r, f), "finish_ap")) return 0;
    double s = t->ap;
    if (!x->per_feature) {
        if (cutting_gives(r->cutting, "finish_ap")) return 0;
        double n = fmax(r->first_ap / 6, s * 0.8 / R);
        if (!(s > n + 1e-6)) return 0;
        why_set(rm_job_why(r, WHY_FINISH), "deflection", "\"line\":%d,\"deflection_mm\":%.4f,\"limit_mm\":%.3f", h->line,
                d, 0.01);
        x->p->finish_ap = n;
        remedy_note(r, "walls finished in steps of %.2f mm, not %.2f (line %d: the tool bends %.3f mm, %.2f at most)", n,
                    s, h->line, d, 0.01);
        return 1;
    }
    // The feature's first depth is recorded once, so the floor of a sixth stays tied to the depth
    // seen first and does not sink with each later reduction.
    if (!(r->feature_first_ap[f] > 0)) r->feature_first_ap[f] = rm_feat_ap(g);
    double n = fmax(r->feature_first_ap[f] / 6, s * 0.8 / R);
    if (!(s > n + 1e-6)) return 0;
    json_node *nj = features_with(remedy_base(r), f, "finish_ap", n);
    if (!nj) return 0;
    rm_step_take(&x->feats, nj);
    why_set(rm_feat_why(r, f, WHY_FINISH), "deflection", "\"line\":%d,\"deflection_mm\":%.4f,\"limit_mm\":%.3f", h->line,
            d, 0.01);
    remedy_note(r,
                "feature %d: walls finished in steps of %.2f mm, not %.2f (line %d: the tool bends %.3f mm, %.2f at most)",
                f + 1, n, s, h->line, d, 0.01);
    return 1;
}

// The width of the fit's tolerance zone; with a second fit (kinds other than 'd' and 'w') that has
// a finite nominal and upper limit, the narrower of the two: 0.025 and 0.018 give 0.018.
double rm_zone(const gen_feat_t *g)
{
    double zone = g->fit_upper - g->fit_lower;
    bool two = g->fit_kind != 'd' && g->fit_kind != 'w' && std::isfinite(g->fit2_nominal);
    if (two && std::isfinite(g->fit2_upper)) zone = fmin(zone, g->fit2_upper - g->fit2_lower);
    return zone;
}

// A spring pass is asked for when twice the deflection exceeds a quarter of the zone: d 0.003 in a
// 0.02 zone gives 0.006 / 0.005 = 1.2. A feature whose original entry already has a "spring" key
// is skipped.
int remedy_spring(rm_ctx *x, const finding_t *h, int f)
{
    remedy_state_t *r = x->r;
    const gen_feat_t *g = rm_feat(x->info, f);
    double d = rm_num(h->row, "deflection_mm");
    if (!g || json_get(json_at(r->features, (size_t)f), "spring") || !(spring_m(g, d) > 1.0)) return 0;
    // The raw value 1 is written as the feature's top-level "spring" key, not inside its cutting
    // values.
    json_node *nj = features_with_raw(remedy_base(r), f, "spring", "1");
    if (!nj) return 0;
    rm_step_take(&x->feats, nj);
    double zone = rm_zone(g);
    why_set(rm_feat_why(r, f, WHY_FIT), "deflection", "\"line\":%d,\"deflection_mm\":%.4f,\"zone_mm\":%.4f", h->line, d,
            zone);
    remedy_note(r,
                "feature %d: a spring pass (its fit %s: the finishing pass bends the tool %.4f mm - the twin's estimate, "
                "line %d - and twice that is over a quarter of the %.4f mm zone)",
                f + 1, g->fit_class, d, h->line, zone);
    return 1;
}

// Hands the finding's value, the row's ae_mm and the factor to remedy_narrower, and takes its
// features only when it reports a change; otherwise any features it built are freed.
int rm_narrower(rm_ctx *x, const finding_t *h, bool cheaper, double k_factor)
{
    json_node *nj = nullptr;
    int n = remedy_narrower(x->r, x->p, x->info, h->line, cheaper, &nj, h->value, rm_num(h->row, "ae_mm"), k_factor);
    if (n && nj) rm_step_take(&x->feats, nj);
    else json_free(nj);
    return n;
}

// The shallower depth of cut for chatter (the narrower cut when a shallower step cannot be had or
// costs more).
int remedy_depth(rm_ctx *x, const finding_t *h, int f, double k)
{
    remedy_state_t *r = x->r;
    const cam_line_tag_t *t = rm_tag(x->info, h->line);
    const gen_feat_t *g = rm_feat(x->info, f);
    double A, floor_ap;
    if (x->per_feature) {
        if (!g) return rm_narrower(x, h, false, 0.6);
        A = rm_feat_ap(g), floor_ap = r->feature_first_ap[f] / 6;
        if (!(A > floor_ap + 1e-6)) return rm_narrower(x, h, false, 0.6);
    } else {
        A = x->info->ap, floor_ap = r->first_ap / 6;
    }
    double s = t ? t->ap : 0, P = g ? g->ap : x->info->ap;
    // A line without a tag, a step already at the floor, or no programmed depth turns to the
    // narrower cut instead.
    if (!t || !(s > floor_ap + 1e-6) || !(P > 0)) return rm_narrower(x, h, false, 0.6);
    double n = P <= A + 1e-6 ? fmax(floor_ap, A * k * s / P) : fmax(floor_ap, 0.25 * k * s);
    if (!(n < A - 1e-6)) return rm_narrower(x, h, false, 0.6);
    // More layers can cost more than the chatter gain is worth: 3 layers at ratio 0.45 need
    // ceil(6.67) = 7, a cost of 2.33, over 1 / k = 2, so a cheaper narrower cut is tried first.
    // narrowed is set before the try, so each feature gets this try once even when it fails and
    // falls through to the depth change.
    if (f >= 0 && f < REMEDY_FEATS && !r->narrowed[f] && A > 0) {
        double cost = layers_cost(x->info, f, n / A, nullptr);
        if (cost > 1 / k + 1e-9) {
            r->narrowed[f] = 1;
            if (rm_narrower(x, h, true, k)) return 1;
        }
    }
    if (x->per_feature) {
        json_node *nj = features_with(remedy_base(r), f, "ap", n);
        if (!nj) return 0;
        rm_step_take(&x->feats, nj);
        why_set(rm_feat_why(r, f, WHY_AP), "chatter", "\"line\":%d,\"margin\":%.2f", h->line, h->value);
        remedy_note(r, "feature %d: depth of cut %.2f -> %.2f mm (line %d: %.2f mm steps, chatter margin %.2f)", f + 1, A,
                    n, h->line, s, h->value);
        return 1;
    }
    x->p->ap = n;
    why_set(rm_job_why(r, WHY_AP), "chatter", "\"line\":%d,\"margin\":%.2f", h->line, h->value);
    remedy_note(r, "depth of cut %.2f -> %.2f mm (line %d: %.2f mm steps, chatter margin %.2f)", A, n, h->line, s,
                h->value);
    return 1;
}

// The best speed of the row when changing to it helps, else 0.
double rm_speed_to(const rm_ctx *x, const finding_t *h, double s0)
{
    // The row's best speed is accepted only within 0.7 to 1.8 times the present speed, clipped to
    // the machine's limits: at 10000 with rpm_max 15000 that is 7000 to 15000. speed_helps then
    // decides whether it is worth the change.
    double best = rm_num(h->row, "best_s");
    double lo = fmax(0.7 * s0, x->p->rpm_min), hi = fmin(1.8 * s0, x->p->rpm_max);
    if (!(best >= lo && best <= hi)) return 0;
    bool helps = speed_helps(best, rm_num(h->row, "best_alim_mm"), rm_num(h->row, "ap_mm"), rm_num(h->row, "s"),
                             rm_num(h->row, "rpm"), nullptr);
    return helps ? best : 0;
}

// Does a line's move meet one of the semi-finishing areas?
bool rm_meets_semi(const char *program, int32_t line, const json_node *semi)
{
    // Follows X and Y modally through the program text up to the line; the box runs from the
    // position the line starts at to the position it ends at, so it covers the line's move.
    double x = NAN, y = NAN, box[4] = {INFINITY, INFINITY, -INFINITY, -INFINITY};
    const char *p = program;
    for (int32_t n = 1; *p && n <= line; n++) {
        const char *end = strchr(p, '\n');
        size_t len = end ? (size_t)(end - p) : strlen(p);
        // Before the line is read, the box is set to the position carried in from earlier lines.
        if (n == line && std::isfinite(x) && std::isfinite(y)) box[0] = box[2] = x, box[1] = box[3] = y;
        bool comment = false;
        for (size_t i = 0; i < len; i++) {
            char ch = p[i];
            // Text in parentheses and everything after ';' is skipped, so coordinates in comments
            // do not move the position.
            if (ch == '(') comment = true;
            else if (ch == ')') comment = false;
            else if (ch == ';') break;
            else if (!comment && (ch == 'X' || ch == 'x' || ch == 'Y' || ch == 'y')) {
                char *e;
                double v = strtod(p + i + 1, &e);
                // Only a letter followed by a number that strtod can read changes the position.
                if (e != p + i + 1) (ch == 'X' || ch == 'x' ? x : y) = v;
            }
        }
        if (n == line && std::isfinite(x) && std::isfinite(y)) {
            box[0] = fmin(box[0], x), box[1] = fmin(box[1], y), box[2] = fmax(box[2], x), box[3] = fmax(box[3], y);
        }
        if (!end) break;
        p = end + 1;
    }
    // The box is still empty when no X and Y were known by the end of the line, and then nothing
    // is met.
    if (!(box[0] <= box[2])) return false;
    auto meets = [&](const json_node *a) {
        // An area is [x0, y0, x1, y1]; fewer than four items never meet, and a NaN item fails
        // every comparison.
        if (!a || a->kind != JSON_ARRAY || a->count < 4) return false;
        double v[4];
        for (int k = 0; k < 4; k++) v[k] = json_num(json_at((json_node *)a, (size_t)k), NAN);
        return v[2] >= box[0] && v[0] <= box[2] && v[3] >= box[1] && v[1] <= box[3];
    };
    // Every entry of "areas" is tried first, then the single "area".
    const json_node *areas = json_get((json_node *)semi, "areas");
    for (size_t i = 0; areas && areas->kind == JSON_ARRAY && i < areas->count; i++)
        if (meets(json_at((json_node *)areas, i))) return true;
    return meets(json_get((json_node *)semi, "area"));
}

// Chatter on a 3D finishing feature. The nearest earlier rough3d feature on the same geometry
// decides the path: a depth within its wall leave plus its depth (+0.05) points at roughing stock,
// anything deeper at the semi-finishing pass.
int remedy_3d(rm_ctx *x, const finding_t *h, int f)
{
    remedy_state_t *r = x->r;
    double ap = rm_num(h->row, "ap_mm"), m = h->value;
    json_node *nj = nullptr;
    int n = 0;
    auto semi_remedy = [&]() {
        n = remedy_semi(r, x->p, x->info, f, h->line, &nj, m, ap);
        // Semi-finishing first; failing that, roughing is changed in mode 1.
        if (!n) n = remedy_rough3d(r, x->info, f, h->line, 1, &nj, m, ap);
    };
    int rb = rough_before(r, x->info, f);
    const gen_feat_t *g = rb >= 0 ? &x->info->feats[rb] : nullptr;
    // A roughing feature without a finite wall leave counts 0.3 mm: with a roughing depth of 1.0
    // the threshold is 1.35, so a row at 1.2 takes the first branch.
    double side = g && std::isfinite(g->leave_wall) ? g->leave_wall : 0.3;
    if (g && ap <= side + g->ap + 0.05) {
        const json_node *semi = json_get(json_at((json_node *)remedy_base(r), (size_t)f), "semi");
        bool has_area = semi && (json_get((json_node *)semi, "area") || json_get((json_node *)semi, "areas"));
        bool in_text = r->program && h->line >= 1 && h->line <= x->info->lines;
        // With semi areas given, only a line in a semi pass, or one whose move meets an area, is
        // remedied; any other line is left alone.
        if (has_area && in_text) {
            if (semi_pass_of(r->program, h->line) || rm_meets_semi(r->program, h->line, semi)) semi_remedy();
        } else {
            // Without areas, roughing is changed in mode 0 first, then semi-finishing.
            n = remedy_rough3d(r, x->info, f, h->line, 0, &nj, m, ap);
            if (!n) semi_remedy();
        }
    } else {
        semi_remedy();
    }
    if (n && nj) rm_step_take(&x->feats, nj);
    else json_free(nj);
    return n;
}

int chatter_single(rm_ctx *x, const finding_t *h, int f)
{
    remedy_state_t *r = x->r;
    // k = 0.8 / margin is the share of the cut to keep: margin 1.6 gives 0.5.
    double m = h->value, k = 0.8 / m, s0 = x->info->rpm;
    // The speed is changed at most once, and not at all when it is fixed by the caller or the
    // cutting values.
    double best = r->speed_fixed ? 0 : rm_speed_to(x, h, s0);
    if (best > 0) {
        r->speed_fixed = 1;
        remedy_note(r, "S %.0f -> %.0f (line %d, chatter margin %.2f)", s0, best, h->line, m);
        why_set(rm_job_why(r, WHY_RPM), "chatter", "\"from\":%.0f,\"line\":%d,\"margin\":%.2f", s0, h->line, m);
        x->p->rpm = best;
        if (!cutting_gives(r->cutting, "feed")) {
            why_set(rm_job_why(r, WHY_FEED), "chipload", "\"rpm\":%.0f", best);
            // A feed the cutting values do not give is cleared to 0 and its reason recorded as
            // chipload at the new speed.
            x->p->feed = 0;
        }
        return 1;
    }
    const cam_line_tag_t *t = rm_tag(x->info, h->line);
    const gen_feat_t *g = rm_feat(x->info, f);
    if (!t || (g && no_layers(g->op))) return 0;
    // A cut-1 line is narrowed through finish_ap and a cut-0 line through the depth of cut; other
    // lines get the narrower cut.
    if (t->cut == 1) {
        double s = t->ap, floor_ap = r->first_ap / 6;
        if (!cutting_gives(r->cutting, "finish_ap") && s > floor_ap + 1e-6) {
            // Step 1.0 with k 0.5 and a first depth of 3 gives max(0.5, 0.5) = 0.5.
            double n = fmax(floor_ap, s * k);
            x->p->finish_ap = n;
            x->p->no_corner_steps = 1;   // the walls are stepped already: no corner steps on top
            remedy_note(r, "walls finished in steps of %.2f mm, not %.2f (line %d, chatter margin %.2f)", n, s, h->line, m);
            why_set(rm_job_why(r, WHY_FINISH), "chatter", "\"line\":%d,\"margin\":%.2f", h->line, m);
            return 1;
        }
        return rm_narrower(x, h, false, 0.6);
    }
    // A depth fixed by the cutting values leaves only the narrower cut.
    if (t->cut == 0) return r->ap_fixed ? rm_narrower(x, h, false, 0.6) : remedy_depth(x, h, f, k);
    return rm_narrower(x, h, false, 0.6);
}

int chatter_feature(rm_ctx *x, const finding_t *h, int f)
{
    remedy_state_t *r = x->r;
    const gen_feat_t *g = rm_feat(x->info, f);
    const cam_line_tag_t *t = rm_tag(x->info, h->line);
    if (!g) return 0;
    why_rec saved = r->feature_reasons ? r->feature_reasons[f] : why_rec{};
    double m = h->value, k = 0.8 / m;
    if (!(r->feature_first_ap[f] > 0)) r->feature_first_ap[f] = rm_feat_ap(g);
    const json_node *own = feature_cutting(r, f);
    int n = 0;
    // Each feature's speed is changed at most once, and not at all when its own cutting values
    // give rpm.
    double best = r->feature_speed_fixed[f] ? 0 : rm_speed_to(x, h, g->rpm);
    if (best > 0) {
        json_node *nj = features_with(remedy_base(r), f, "rpm", best);
        if (nj) {
            rm_step_take(&x->feats, nj);
            r->feature_speed_fixed[f] = 1;
            remedy_note(r, "feature %d: S %.0f -> %.0f (line %d, chatter margin %.2f)", f + 1, g->rpm, best, h->line, m);
            why_set(rm_feat_why(r, f, WHY_RPM), "chatter", "\"from\":%.0f,\"line\":%d,\"margin\":%.2f", g->rpm, h->line, m);
            if (!cutting_gives(own, "feed")) why_set(rm_feat_why(r, f, WHY_FEED), "chipload", "\"rpm\":%.0f", best);
            n = 1;
        }
    } else if (!no_layers(g->op) && t) {
        // finish3d features go to the 3D path whatever the line's cut kind.
        if (!strcmp(g->op, "finish3d")) {
            n = remedy_3d(x, h, f);
        } else if (t->cut == 1) {
            double s = t->ap, floor_ap = r->feature_first_ap[f] / 6;
            if (!cutting_gives(own, "finish_ap") && s > floor_ap + 1e-6) {
                double v = fmax(floor_ap, s * k);
                json_node *nj = features_with(remedy_base(r), f, "finish_ap", v);
                if (nj) {
                    rm_step_take(&x->feats, nj);
                    remedy_note(r, "feature %d: walls finished in steps of %.2f mm, not %.2f (line %d, chatter margin %.2f)",
                                f + 1, v, s, h->line, m);
                    why_set(rm_feat_why(r, f, WHY_FINISH), "chatter", "\"line\":%d,\"margin\":%.2f", h->line, m);
                    n = 1;
                }
            } else {
                n = rm_narrower(x, h, false, 0.6);
            }
        } else if (t->cut == 0) {
            n = cutting_gives(own, "ap") ? rm_narrower(x, h, false, 0.6) : remedy_depth(x, h, f, k);
        } else {
            n = rm_narrower(x, h, false, 0.6);
        }
    }
    if (!n && r->feature_reasons) r->feature_reasons[f] = saved;
    return n;
}

// Dispatches on the finding's kind letter: 'l' load, 'd' deflection, 's' spring pass, 'c' chatter.
int remedy_one(rm_ctx *x, const finding_t *h, int f)
{
    switch (h->kind) {
    case 'l': return remedy_load(x, h, f);
    case 'd': return remedy_defl(x, h, f);
    case 's': return remedy_spring(x, h, f);
    case 'c': return x->per_feature ? chatter_feature(x, h, f) : chatter_single(x, h, f);
    default: return 0;
    }
}

struct rm_findings {
    finding_t *items;
    int n, cap;
};

// Grows by doubling from 64; when realloc fails the finding is dropped and the list stays as it
// was.
void rm_finding_add(rm_findings *l, double value, int32_t line, char kind, const json_node *row)
{
    if (l->n == l->cap) {
        int cap = l->cap ? l->cap * 2 : 64;
        finding_t *p = (finding_t *)realloc(l->items, (size_t)cap * sizeof *p);
        if (!p) return;
        l->items = p, l->cap = cap;
    }
    l->items[l->n++] = finding_t{value, line, kind, row};
}

// Findings are gathered in order chatter, load, deflection, spring; after sorting, this order
// still decides ties between equal values.
void rm_findings_of(const json_node *rows, const gen_info_t *info, rm_findings *l)
{
    size_t n = rows && rows->kind == JSON_ARRAY ? rows->count : 0;
    for (size_t i = 0; i < n; i++) {
        const json_node *row = json_at((json_node *)rows, i);
        // Rows that name no line are skipped for chatter and load; deflection rows are found
        // through their tagged line instead.
        if (!json_get((json_node *)row, "line")) continue;   // a row that names no line is no finding
        double m = rm_num(row, "margin");
        if (m > 1.0) rm_finding_add(l, m, rm_line(row), 'c', row);
    }
    for (size_t i = 0; i < n; i++) {
        const json_node *row = json_at((json_node *)rows, i);
        if (!json_get((json_node *)row, "line")) continue;
        double L = rm_load(row);
        if (L > 1.0) rm_finding_add(l, L, rm_line(row), 'l', row);
    }
    double ratio[REMEDY_FEATS];
    int32_t line[REMEDY_FEATS];
    const json_node *picked[REMEDY_FEATS];
    defl_feats(rows, info, ratio, line, picked);
    // Deflection findings need a ratio over 1.2, that is more than 0.012 mm.
    for (int f = 0; f < REMEDY_FEATS; f++)
        if (ratio[f] > 1.2 && picked[f]) rm_finding_add(l, ratio[f], line[f], 'd', picked[f]);
    fit_defl_feats(rows, info, ratio, line, picked);
    for (int f = 0; f < info->feat_count && f < REMEDY_FEATS; f++) {
        if (!picked[f]) continue;
        // ratio * 0.01 turns the ratio back into millimetres for spring_m.
        double M = spring_m(&info->feats[f], ratio[f] * 0.01);
        if (M > 1.0) rm_finding_add(l, M, line[f], 's', picked[f]);
    }
}

// The two largest deflections of a feature's rows.
struct rm_defl_pair {
    // The second largest is used where there is one, so a single spike does not decide a feature.
    double top, second;
    int32_t top_line, second_line;
    const json_node *top_row, *second_row;
};

// A row counts only with at least 1 mm of cut, at least 0.1 mm³ removed and some deflection.
bool rm_defl_row_ok(const json_node *row, double *d)
{
    *d = rm_num(row, "deflection_mm");
    return rm_num(row, "cut_mm") >= 1 && rm_num(row, "removed_mm3") >= 0.1 && *d > 0;
}

// Keeps the two largest: 0.02, 0.05, 0.03 leave top 0.05 and second 0.03; the first row always
// fills top and pushes the empty one down.
void rm_defl_push(rm_defl_pair *p, double d, int32_t line, const json_node *row)
{
    if (!p->top_row || d > p->top) {
        p->second = p->top, p->second_line = p->top_line, p->second_row = p->top_row;
        p->top = d, p->top_line = line, p->top_row = row;
    } else if (!p->second_row || d > p->second) {
        p->second = d, p->second_line = line, p->second_row = row;
    }
}

// The ratio is the picked deflection over 0.01 mm: a second largest of 0.015 gives 1.5. A feature
// without rows gives 0 and a null pick; the result is the worst ratio of all features.
double rm_defl_out(const rm_defl_pair *pairs, double *ratios, int32_t *lines, const json_node **picked)
{
    double worst = 0;
    for (int f = 0; f < REMEDY_FEATS; f++) {
        const rm_defl_pair &p = pairs[f];
        bool two = p.second_row != nullptr;
        double d = two ? p.second : p.top_row ? p.top : 0;
        double ratio = d / 0.01;
        if (ratios) ratios[f] = ratio;
        if (lines) lines[f] = two ? p.second_line : p.top_line;
        if (picked) picked[f] = two ? p.second_row : p.top_row;
        worst = fmax(worst, ratio);
    }
    return worst;
}

// Only rows on cut-1 lines tagged with a feature within REMEDY_FEATS count, and finish3d features
// are left out.
void rm_defl_gather(const json_node *rows, const gen_info_t *info, rm_defl_pair *pairs)
{
    size_t n = rows && rows->kind == JSON_ARRAY ? rows->count : 0;
    for (size_t i = 0; i < n; i++) {
        const json_node *row = json_at((json_node *)rows, i);
        int32_t line = rm_line(row);
        const cam_line_tag_t *t = rm_tag(info, line);
        double d;
        if (!t || t->cut != 1 || t->feature < 1 || t->feature > REMEDY_FEATS || !rm_defl_row_ok(row, &d)) continue;
        if (t->feature <= info->feat_count && !strcmp(info->feats[t->feature - 1].op, "finish3d")) continue;
        rm_defl_push(&pairs[t->feature - 1], d, line, row);
    }
}

}   // namespace

// ---- the record --------------------------------------------------------------------------------------

void remedy_init(remedy_state_t *r, json_node *features, json_node *cutting, bool speed_fixed, why_rec *reasons,
                 why_rec *feature_reasons, double first_ap, char *adjust, size_t adjust_size)
{
    *r = remedy_state_t{};
    r->features = features;
    r->cutting = cutting;
    // The speed counts as fixed when the caller says so or the job's cutting values give rpm;
    // likewise the depth for ap.
    r->speed_fixed = speed_fixed || cutting_gives(cutting, "rpm");
    r->ap_fixed = cutting_gives(cutting, "ap");
    for (int f = 0; f < REMEDY_FEATS && features && (size_t)f < features->count; f++)
        r->feature_speed_fixed[f] = cutting_gives(json_get(json_at(features, (size_t)f), "cutting"), "rpm");
    r->reasons = reasons;
    r->feature_reasons = feature_reasons;
    r->first_ap = first_ap;
    r->adjust = adjust;
    r->adjust_size = adjust_size;
}

// Only the undo copy belongs to the record; features, cutting values, reasons and the adjustments
// buffer stay the caller's.
void remedy_free(remedy_state_t *r)
{
    if (!r) return;
    free(r->undo.feature_reasons);
    r->undo.feature_reasons = nullptr;
    r->undo.valid = 0;
}

// Both the source and the fragment are cut to their fixed buffers.
void why_set(why_t *e, const char *src, const char *fmt, ...)
{
    snprintf(e->src, sizeof e->src, "%s", src);
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(e->frag, sizeof e->frag, fmt, ap);
    va_end(ap);
}

// Appends a note, "; " before every one but the first; nothing is written once the buffer is full.
void remedy_note(remedy_state_t *r, const char *fmt, ...)
{
    if (!r->adjust || r->adjust_size < 2) return;
    size_t len = strlen(r->adjust), room = r->adjust_size - 1;
    if (len >= room) return;
    // A single note is cut at 1200 bytes before it is appended.
    char part[1200];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(part, sizeof part, fmt, ap);
    va_end(ap);
    snprintf(r->adjust + len, r->adjust_size - len, "%s%s", len ? "; " : "", part);
    // A part cut at the end is cut back to a whole character.
    size_t end = strlen(r->adjust);
    // When the note filled the buffer, trailing continuation bytes (10xxxxxx) and then a lead byte
    // (11xxxxxx) are dropped, never past where this note began; a note ending in a lone lead byte
    // 0xC2 loses that byte.
    if (end == room) {
        while (end > len && ((unsigned char)r->adjust[end - 1] & 0xC0) == 0x80) end--;
        if (end > len && (unsigned char)r->adjust[end - 1] >= 0xC0) end--;
        r->adjust[end] = 0;
    }
}

// The step's features edited so far when a step lends them, else the job's own.
const json_node *remedy_base(const remedy_state_t *r)
{
    return r->kept ? r->kept : r->features;
}

// Only a positive number counts as given; 0, a negative number or a string leave the value to the
// remedies.
bool cutting_gives(const json_node *cutting, const char *name)
{
    const json_node *v = json_get((json_node *)cutting, name);
    return v && v->kind == JSON_NUMBER && v->number > 0;
}

const json_node *feature_cutting(const remedy_state_t *r, int f)
{
    if (f < 0 || !r->features) return nullptr;
    return json_get(json_at(r->features, (size_t)f), "cutting");
}

// ---- editing the features ------------------------------------------------------------------------

static json_node *rm_features_edit(const json_node *features, int i, const char *name, const char *value, bool raw)
{
    if (!features || features->kind != JSON_ARRAY || i < 0 || (size_t)i >= features->count) return nullptr;
    jb_buf b{};
    jb_puts(&b, "[");
    for (size_t k = 0; k < features->count; k++) {
        const json_node *e = json_at((json_node *)features, k);
        if (k) jb_puts(&b, ",");
        // Every other element, and a target that is not an object, is copied unchanged.
        if ((int)k != i || e->kind != JSON_OBJECT) {
            jb_json(&b, e);
            continue;
        }
        jb_puts(&b, "{");
        bool any = false;
        for (size_t m = 0; m < e->count; m++) {
            const char *key = e->keys[m];
            // The old key (raw) or the old cutting object is left out here and written again at
            // the end, so the changed key moves last.
            if (raw ? !strcmp(key, name) : !strcmp(key, "cutting")) continue;
            if (any) jb_puts(&b, ",");
            jb_str(&b, key);
            jb_puts(&b, ":");
            jb_json(&b, e->items[m]);
            any = true;
        }
        if (any) jb_puts(&b, ",");
        if (raw) {
            jb_str(&b, name);
            jb_puts(&b, ":");
            jb_puts(&b, value);
        } else {
            jb_puts(&b, "\"cutting\":{");
            const json_node *c = json_get((json_node *)e, "cutting");
            bool inner = false;
            for (size_t m = 0; c && c->kind == JSON_OBJECT && m < c->count; m++) {
                if (!strcmp(c->keys[m], name)) continue;
                if (inner) jb_puts(&b, ",");
                jb_str(&b, c->keys[m]);
                jb_puts(&b, ":");
                jb_json(&b, c->items[m]);
                inner = true;
            }
            if (inner) jb_puts(&b, ",");
            jb_str(&b, name);
            jb_puts(&b, ":");
            jb_puts(&b, value);
            jb_puts(&b, "}");
        }
        jb_puts(&b, "}");
    }
    jb_puts(&b, "]");
    json_node *out = b.text ? json_parse(b.text, nullptr, 0) : nullptr;
    jb_free(&b);
    return out;
}

json_node *features_with(const json_node *features, int i, const char *name, double number)
{
    jb_buf v{};
    jb_num(&v, number);
    // The number is written by jb_num and then placed as raw text inside cutting.
    json_node *out = v.text ? rm_features_edit(features, i, name, v.text, false) : nullptr;
    jb_free(&v);
    return out;
}

json_node *features_with_raw(const json_node *features, int i, const char *name, const char *text)
{
    return text ? rm_features_edit(features, i, name, text, true) : nullptr;
}

// ---- small rules -------------------------------------------------------------------------------------

bool no_layers(const char *op)
{
    // Operations with no depth layers, which the depth and finishing remedies leave alone.
    return !strcmp(op, "drill") || !strcmp(op, "ream") || !strcmp(op, "thread") || !strcmp(op, "perlage");
}

double layers_cost(const gen_info_t *info, int f, double x, int32_t *count)
{
    if (count) *count = 0;
    if (!(x > 0)) return INFINITY;
    int32_t n = f >= 0 && f < REMEDY_FEATS && f < info->feat_count ? info->feats[f].layer_count : 0;
    if (n < 1) return 1 / x;
    // The 1e-9 keeps an exact quotient such as 4 / 0.5 = 8 from rounding up to 9 through float
    // error.
    double c = ceil(n / x - 1e-9);
    if (count) *count = c < 2147483647.0 ? (int32_t)c : 2147483647;
    return c / n;
}

// The nearest earlier rough3d feature whose "geometry" text matches this feature's; features
// without one match each other through the empty default.
int rough_before(const remedy_state_t *r, const gen_info_t *info, int f)
{
    const json_node *feats = r->features;
    const char *geo = jstr(json_at((json_node *)feats, (size_t)f), "geometry", "");
    for (int k = f - 1; k >= 0; k--) {
        if (k >= info->feat_count || k >= REMEDY_FEATS || strcmp(info->feats[k].op, "rough3d")) continue;
        if (!strcmp(jstr(json_at((json_node *)feats, (size_t)k), "geometry", ""), geo)) return k;
    }
    return -1;
}

// Larger value first, then the lower line, then the kind letter in ascending order.
int hot_cmp(const finding_t *a, const finding_t *b)
{
    if (a->value != b->value) return a->value > b->value ? -1 : 1;
    if (a->line != b->line) return a->line < b->line ? -1 : 1;
    return (a->kind > b->kind) - (a->kind < b->kind);
}

// ---- the measures ------------------------------------------------------------------------------------

double worst_of(const json_node *rows, int32_t *line)
{
    double worst = 0;
    int32_t at = 0;
    for (size_t i = 0; rows && rows->kind == JSON_ARRAY && i < rows->count; i++) {
        const json_node *row = json_at((json_node *)rows, i);
        double m = rm_num(row, "margin");
        if (m > worst) worst = m, at = rm_line(row);
    }
    if (line) *line = at;
    return worst;
}

double over_max(const json_node *rows)
{
    double worst = 0;
    for (size_t i = 0; rows && rows->kind == JSON_ARRAY && i < rows->count; i++)
        worst = fmax(worst, rm_load(json_at((json_node *)rows, i)));
    return worst;
}

double defl_feats(const json_node *rows, const gen_info_t *info, double *ratios, int32_t *lines, const json_node **picked)
{
    rm_defl_pair pairs[REMEDY_FEATS] = {};
    rm_defl_gather(rows, info, pairs);
    return rm_defl_out(pairs, ratios, lines, picked);
}

// Like defl_feats, but a fitted feature with no cut-1 rows (a finish3d one, say) takes any of its
// own rows that pass the row test.
double fit_defl_feats(const json_node *rows, const gen_info_t *info, double *ratios, int32_t *lines,
                      const json_node **picked)
{
    rm_defl_pair pairs[REMEDY_FEATS] = {};
    rm_defl_gather(rows, info, pairs);
    size_t n = rows && rows->kind == JSON_ARRAY ? rows->count : 0;
    for (int f = 0; f < info->feat_count && f < REMEDY_FEATS; f++) {
        if (pairs[f].top_row || !info->feats[f].fit_class[0]) continue;
        for (size_t i = 0; i < n; i++) {
            const json_node *row = json_at((json_node *)rows, i);
            int32_t line = rm_line(row);
            double d;
            if (rm_feat_of(info, line) == f && rm_defl_row_ok(row, &d)) rm_defl_push(&pairs[f], d, line, row);
        }
    }
    return rm_defl_out(pairs, ratios, lines, picked);
}

// Stores each fitted feature's deflection in millimetres, or NaN when no row was picked.
void fit_defl_set(gen_info_t *info, const json_node *rows)
{
    double ratio[REMEDY_FEATS];
    const json_node *picked[REMEDY_FEATS];
    fit_defl_feats(rows, info, ratio, nullptr, picked);
    for (int f = 0; f < info->feat_count && f < REMEDY_FEATS; f++)
        if (info->feats[f].fit_class[0]) info->feats[f].defl = picked[f] ? ratio[f] * 0.01 : NAN;
}

// Returns 0 for no fit, a spring pass already there, an empty zone, no deflection or a reamed
// feature; otherwise the ratio above 1 that calls for a spring pass.
double spring_m(const gen_feat_t *g, double d)
{
    double zone = rm_zone(g);
    if (!g->fit_class[0] || g->spring > 0 || !(zone > 0) || !(d > 0) || !strcmp(g->op, "ream")) return 0;
    return 2 * d / (0.25 * zone);
}

bool spring_due(const json_node *rows, const gen_info_t *info)
{
    double ratio[REMEDY_FEATS];
    const json_node *picked[REMEDY_FEATS];
    fit_defl_feats(rows, info, ratio, nullptr, picked);
    for (int f = 0; f < info->feat_count && f < REMEDY_FEATS; f++)
        if (picked[f] && spring_m(&info->feats[f], ratio[f] * 0.01) > 1) return true;
    return false;
}

// Uses the same thresholds as rm_findings_of: margin over 1, load over 1, deflection ratio over
// 1.2, spring measure over 1.
bool remedy_wanted(const json_node *rows, const gen_info_t *info)
{
    return worst_of(rows, nullptr) > 1.0 || over_max(rows) > 1.0 || defl_feats(rows, info, nullptr, nullptr, nullptr) > 1.2 ||
           spring_due(rows, info);
}

// ---- the step ------------------------------------------------------------------------------------------

int remedy_step(remedy_state_t *r, gen_params_t *p, gen_info_t *info, json_node *per_line, json_node **out)
{
    // The run's rows are kept on the record for this step's remedies.
    r->per_line = per_line;
    if (out) *out = nullptr;
    rm_findings l{};
    rm_findings_of(per_line, info, &l);
    if (!l.n) {
        free(l.items);
        return 0;
    }
    std::stable_sort(l.items, l.items + l.n, [](const finding_t &a, const finding_t &b) { return hot_cmp(&a, &b) < 0; });
    // The undo copy is taken only once there are findings; a step with none leaves an earlier undo
    // as it was.
    rm_undo_take(r, p);
    // Per-feature mode is chosen whenever the job changes tools.
    rm_ctx x{r, p, info, info->tool_changes > 0, nullptr};
    bool remedied[REMEDY_FEATS] = {};
    bool step_done = false;
    int count = 0;
    for (int i = 0; i < l.n; i++) {
        const finding_t &h = l.items[i];
        int f = rm_feat_of(info, h.line);
        if (x.per_feature) {
            // In per-feature mode each feature gets one remedy, and features marked in r->left are
            // passed over; in single mode the whole job gets one. Spring findings are exempt and
            // may all apply.
            if (f < 0 || f > REMEDY_FEATS - 1 || r->left[f]) continue;
            if (remedied[f] && h.kind != 's') continue;
        } else if (step_done && h.kind != 's') {
            continue;
        }
        json_node *kept_job = r->kept;
        // Remedies read their base through remedy_base, so lending x.feats here makes each build
        // on this step's earlier edits; the job's own kept is restored right after.
        if (x.feats) r->kept = x.feats;
        size_t before = rm_adjust_len(r);
        int n = remedy_one(&x, &h, f);
        r->kept = kept_job;
        if (!n) {
            // A remedy that changed nothing has any notes it wrote trimmed off.
            rm_adjust_cut(r, before);
            continue;
        }
        count++;
        if (h.kind != 's') {
            if (x.per_feature) remedied[f] = true;
            else step_done = true;
        }
    }
    free(l.items);
    // The caller owns the returned features, which are null when no feature was edited.
    if (out) *out = x.feats;
    else json_free(x.feats);
    return count;
}

// Restores options, reasons, fixed speeds and narrowed flags once and trims the notes; a second
// call changes nothing. Either way it returns the adjustments text's length.
size_t remedy_back(remedy_state_t *r, gen_params_t *p)
{
    remedy_undo_t &u = r->undo;
    if (u.valid) {
        *p = u.options;
        if (r->reasons) *r->reasons = u.reasons;
        if (r->feature_reasons && u.feature_reasons)
            memcpy(r->feature_reasons, u.feature_reasons, REMEDY_FEATS * sizeof(why_rec));
        r->speed_fixed = u.speed_fixed;
        memcpy(r->feature_speed_fixed, u.feature_speed_fixed, sizeof u.feature_speed_fixed);
        memcpy(r->narrowed, u.narrowed, sizeof u.narrowed);
        u.valid = 0;
        rm_adjust_cut(r, u.adjust_len);
    }
    return rm_adjust_len(r);
}

void remedy_undo(remedy_state_t *r, gen_params_t *p, const char *message)
{
    remedy_back(r, p);
    // The message is cut to 150 characters inside the note.
    remedy_note(r, "the chatter's next remedy cannot be written (%.150s): the version run is kept", message ? message : "");
}
