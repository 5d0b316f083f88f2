// Speed and depths from the twin's models before a generated program is tried: the stability
// model gives the stable depth of each cut over a range of speeds, and the speed that removes
// most within 80 % of it is taken with the depths lowered to that; the load model gives each
// operation's power, sideways force and deflection, and the depth of cut is lowered until the
// spindle and the fixture hold, the walls' step until the tool gives less than 0.01 mm.
#include "ai/ai_choose.h"

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "ai/ai_helpers.h"
#include "stock/stock.h"

// The request goes through "%s", so braces or percent signs in its JSON are never read as a
// format.
static json_node *choose_rq_twin(ai_call *c, const char *request, double limit_s)
{
    return rq(c, "%s", limit_s, request);
}

// Both choosers ask through this pointer, so assigning another function changes where their
// answers come from.
json_node *(*choose_rq)(ai_call *c, const char *request, double limit_s) = choose_rq_twin;

namespace {

// Stable depths at or above this are worded as "any depth". The 999 given to missing limits is
// counted the same way.
const double CH_ANY_DEPTH = 998;

void ch_note_add(char *note, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
// Appends while the note has room. vsnprintf truncates what does not fit, and a full note takes
// nothing more.
void ch_note_add(char *note, const char *fmt, ...)
{
    size_t len = strlen(note);
    if (len >= CHOOSE_NOTE_SIZE) return;
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(note + len, CHOOSE_NOTE_SIZE - len, fmt, ap);
    va_end(ap);
}

const char *ch_sep(const char *note)
{
    return note[0] ? "; " : "";
}

// The parser's message is dropped; only success counts.
bool ch_tool(const gen_params_t *p, stock_tool_t *t)
{
    char msg[200];
    *t = stock_tool_t{};
    return stock_parse_tool(p->tool, t, msg, sizeof msg) != 0;
}

// The answer counts only for the material the options name (the whole code, not its beginning).
bool ch_same_material(const json_node *answer, const gen_params_t *p)
{
    const json_node *m = json_get((json_node *)answer, "material");
    const char *mat = m && m->kind == JSON_STRING ? m->text : "?";
    return !strcmp(mat, p->material);
}

bool ch_is_array(const json_node *n)
{
    return n && n->kind == JSON_ARRAY;
}

// One cut asked about.
struct ch_cut {
    double ae, ap;
    bool slot;
};

// What the features say about the job.
struct ch_kinds {
    bool pocket, slot, contour, inside, all_outside;
    double contour_ae;
    bool contour_slot;
};

void ch_kinds_of(const json_node *features, const gen_info_t *info, ch_kinds *k)
{
    *k = ch_kinds{};
    // "All outside" starts true and is cleared by any feature other than an outside contour, and
    // also when there are no features at all.
    k->all_outside = true;
    bool any = false;
    for (size_t i = 0; ch_is_array(features) && i < features->count; i++) {
        json_node *f = json_at((json_node *)features, i);
        const char *op = jstr(f, "op", "");
        // Features without an op get the one the generator derives.
        if (!*op) op = gen_op_of(f);
        const char *side = jstr(f, "side", "outside");
        bool contour = !strcmp(op, "contour");
        any = true;
        k->pocket |= !strcmp(op, "pocket");
        k->slot |= !strcmp(op, "slot");
        k->contour |= contour;
        // Pockets and inside contours count as inside; they decide the wall cut's width below.
        k->inside |= !strcmp(op, "pocket") || (contour && !strcmp(side, "inside"));
        if (!contour || strcmp(side, "outside")) k->all_outside = false;
    }
    if (!any) k->all_outside = false;
    // Only the first 12 cut records are read. The widest contour step and any contour cut of kind
    // 's' are kept.
    for (int i = 0; i < info->cut_count && i < 12; i++) {
        const gen_cut_rec_t &c = info->cuts[i];
        if (strcmp(c.strategy, "contour")) continue;
        k->contour_ae = fmax(k->contour_ae, c.ae);
        k->contour_slot |= c.kind == 's';
    }
}

std::string ch_depth_words(double a)
{
    if (a >= CH_ANY_DEPTH) return "any depth";
    char t[40];
    snprintf(t, sizeof t, "%.2f mm", a);
    return t;
}

double ch_alim_at(const json_node *alim, int cut, int i)
{
    const json_node *row = json_at((json_node *)alim, (size_t)cut);
    const json_node *v = ch_is_array(row) ? json_at((json_node *)row, (size_t)i) : nullptr;
    // A missing or non-finite limit reads as 999, so that speed and cut are treated as unlimited.
    return v && v->kind == JSON_NUMBER && std::isfinite(v->number) ? v->number : 999;
}

}   // namespace

bool stab_choose(ai_call *c, gen_params_t *p, const gen_info_t *info, const json_node *features,
                 const json_node *cutting, char *note, why_rec *reasons)
{
    // An empty note on return means nothing was changed.
    note[0] = 0;
    why_rec scratch{};
    if (!reasons) reasons = &scratch;
    bool fix_rpm = cutting_gives(cutting, "rpm"), fix_ap = cutting_gives(cutting, "ap");
    bool fix_fin = cutting_gives(cutting, "finish_ap"), fix_feed = cutting_gives(cutting, "feed");
    stock_tool_t tool;
    double S = info->rpm, F = info->feed, ap = info->ap;
    // No choice is made with tool changes, when rpm, ap and finish_ap are all fixed, when the tool
    // does not parse, or when S or ap is not positive (NaN included).
    if (info->tool_changes > 0 || (fix_rpm && fix_ap && fix_fin) || !ch_tool(p, &tool) || !(S > 0) || !(ap > 0))
        return false;
    ch_kinds k;
    ch_kinds_of(features, info, &k);
    ch_cut cuts[3];
    int n = 0, slot = -1, wall = -1;
    double a_s = ap;
    // A job of outside contours without slotting is asked about as one cut at the contour's step.
    if (k.all_outside && !k.contour_slot && k.contour_ae > 0) {
        cuts[n++] = {k.contour_ae, ap, false};
    } else {
        cuts[n++] = {info->ae, ap, false};
        if (k.slot || k.pocket || k.contour) {
            // A slot-only job slots at 60 % of the depth; pockets and contours slot at the full
            // depth.
            a_s = !k.pocket && !k.contour ? 0.6 * ap : ap;
            slot = n;
            cuts[n++] = {tool.diameter, a_s, true};
        }
    }
    // The deepest single wall step among the lines whose cut value is 1. Zero means there are no
    // such walls and no wall cut is asked about.
    double W = 0;
    for (int32_t l = 0; info->map && l < info->lines; l++)
        if (info->map[l].cut == 1) W = fmax(W, info->map[l].ap);
    if (W > 0) {
        wall = n;
        // Pockets and inside cuts use the program's step as the wall cut's width; other jobs use
        // 0.2 mm.
        cuts[n++] = {k.pocket || k.inside ? info->ae : 0.2, W, false};
    }
    jb_buf b{};
    // Speeds from 0.7 to 1.8 times S, clamped to the machine's speed limits. For example S 10000
    // with limits 6000..24000 asks about 7000..18000.
    jb_putf(&b, "{\"cmd\":\"stability\",\"rpm\":%.0f,\"range\":[%.0f,%.0f],\"window\":0.10,\"cuts\":[", S,
            fmax(0.7 * S, p->rpm_min), fmin(1.8 * S, p->rpm_max));
    for (int i = 0; i < n; i++)
        jb_putf(&b, "%s{\"ae\":%.4f,\"ap\":%.4f,\"milling\":\"%s\"}", i ? "," : "", cuts[i].ae, cuts[i].ap,
                cuts[i].slot ? "slot" : "down");
    jb_puts(&b, "]}");
    json_node *a = b.text ? choose_rq(c, b.text, 60) : nullptr;
    jb_free(&b);
    const json_node *rpm = json_get(a, "rpm"), *alim = json_get(a, "alim_mm");
    // The answer needs a limit row for each cut asked about.
    if (!a || !ch_same_material(a, p) || !ch_is_array(rpm) || !ch_is_array(alim) || rpm->count == 0 || alim->count < (size_t)n) {
        json_free(a);
        return false;
    }
    // Without a machine feed limit, 3000 is used as the cap.
    double xy = p->feed_max > 0 ? p->feed_max : 3000;
    // At most 16 speeds are weighed.
    int speeds = rpm->count < 16 ? (int)rpm->count : 16, best = 0;
    double d[16], w[16], merit[16], A[16];
    for (int i = 0; i < speeds; i++) {
        double r = json_num(json_at((json_node *)rpm, (size_t)i), 0);
        A[i] = ch_alim_at(alim, 0, i);
        double B = slot >= 0 ? ch_alim_at(alim, slot, i) : 999, L = wall >= 0 ? ch_alim_at(alim, wall, i) : 0;
        // Depth at speed i is ap, capped at 80 % of the roughing limit and at 80 % of the slot
        // limit scaled from the slot's depth to ap. Example: ap 2, a_s 1.2, B 1, A 3 gives min(2,
        // 1.33, 2.4) = 1.33 mm.
        d[i] = fmin(ap, fmin(0.8 * B * ap / a_s, 0.8 * A[i]));
        // The wall step is lowered only when the walls go deeper than 80 % of their stable depth.
        w[i] = wall >= 0 && W > 0.8 * L ? 0.8 * L : 0;
        // Merit is removal per time: the feed grows with speed (constant chip load) up to the cap,
        // times the depth.
        merit[i] = fmin(r * F / S, xy) * d[i];
        if (merit[i] > merit[best]) best = i;
    }
    int stand = 0;
    // The speed moves only if the best beats the first entry, read as S, by at least 20 %.
    if (!fix_rpm && !(1.2 * merit[0] > merit[best]) && best != 0) {
        double r = json_num(json_at((json_node *)rpm, (size_t)best), 0);
        ch_note_add(note,
                 "S %.0f -> %.0f (the stability model: a roughing step stays stable to %s within 10 %% of it, to %s within "
                 "10 %% of S%.0f)",
                 S, r, ch_depth_words(A[best]).c_str(), ch_depth_words(A[0]).c_str(), S);
        // A depth that is stable at any depth is recorded as -1.
        why_set(&reasons->e[WHY_RPM], "lobe", "\"from\":%.0f,\"a_lim\":%.3f,\"a_lim_from\":%.3f", S,
                A[best] >= CH_ANY_DEPTH ? -1 : A[best], A[0] >= CH_ANY_DEPTH ? -1 : A[0]);
        p->rpm = r;
        if (!fix_feed) {
            // The feed is cleared, and its reason becomes chip load at the new speed.
            p->feed = 0;
            why_set(&reasons->e[WHY_FEED], "chipload", "\"rpm\":%.0f", r);
        }
        stand = best;
    }
    // Depths are judged at the speed that stands: the new one, or the first entry.
    double r_k = json_num(json_at((json_node *)rpm, (size_t)stand), S);
    if (!fix_ap && d[stand] < ap - 0.001 && strlen(note) < CHOOSE_NOTE_SIZE) {
        // The depth is not lowered below an eighth of the material's step; "held" marks that this
        // floor was reached.
        bool held = ap / 8 > d[stand];
        double v = fmax(d[stand], ap / 8);
        // a_lim undoes the 80 % factor to record the stable depth itself.
        why_set(&reasons->e[WHY_AP], "stability", "\"rpm\":%.0f,\"a_lim\":%.3f,\"frac\":0.8%s", r_k, d[stand] / 0.8,
                held ? ",\"held\":true" : "");
        ch_note_add(note, "%sdepth of cut %.2f -> %.2f mm (80 %% of the stable depth%s)", ch_sep(note), ap, v,
                 held ? "; held at an eighth of the material's step, so it may still chatter" : "");
        p->ap = v;
    }
    // w is nonzero only when the walls had to be stepped.
    if (!fix_fin && w[stand] > 0 && strlen(note) < CHOOSE_NOTE_SIZE) {
        double v = fmax(w[stand], ap / 8);
        why_set(&reasons->e[WHY_FINISH], "stability", "\"rpm\":%.0f,\"a_lim\":%.3f,\"frac\":0.8", r_k, w[stand] / 0.8);
        ch_note_add(note, "%swalls finished in steps of %.2f mm, not %.2f at once (80 %% of the stable depth)", ch_sep(note), v,
                 W);
        p->finish_ap = v;
    }
    json_free(a);
    return note[0] != 0;
}

bool load_choose(ai_call *c, gen_params_t *p, const gen_info_t *info, const json_node *cutting, char *note,
                 why_rec *reasons)
{
    note[0] = 0;
    why_rec scratch{};
    if (!reasons) reasons = &scratch;
    bool fix_ap = cutting_gives(cutting, "ap"), fix_fin = cutting_gives(cutting, "finish_ap");
    stock_tool_t tool;
    double S = info->rpm, ap = info->ap;
    int ops = info->cut_count < 12 ? info->cut_count : 12;
    // No choice is made with tool changes, with no cut records, when S or ap is not positive, when
    // ap and finish_ap are both fixed, or when the tool does not parse.
    if (info->tool_changes > 0 || ops < 1 || !(S > 0) || !(ap > 0) || (fix_ap && fix_fin) || !ch_tool(p, &tool))
        return false;
    // Without a flute count, 2 flutes are assumed.
    int flutes = tool.flutes > 0 ? tool.flutes : 2;
    jb_buf b{};
    jb_puts(&b, "{\"cmd\":\"cut_load\",\"cuts\":[");
    for (int i = 0; i < ops; i++) {
        const gen_cut_rec_t &o = info->cuts[i];
        // Feed per tooth: 600 mm/min with 2 flutes at S 10000 is 0.03 mm.
        jb_putf(&b, "%s{\"ae\":%.4f,\"ap\":%.4f,\"fz\":%.6f,\"rpm\":%.0f,\"milling\":\"%s\"}", i ? "," : "", o.ae, o.ap,
                o.feed / (flutes * S), S, o.kind == 's' ? "slot" : "down");
    }
    jb_puts(&b, "]}");
    json_node *a = b.text ? choose_rq(c, b.text, 30) : nullptr;
    jb_free(&b);
    const json_node *loads = json_get(a, "loads");
    if (!a || !ch_same_material(a, p) || !ch_is_array(loads)) {
        json_free(a);
        return false;
    }
    const json_node *hn = json_get(a, "hold_n");
    // Without a fixture hold, the fixture sets no limit.
    double H = hn && hn->kind == JSON_NUMBER && std::isfinite(hn->number) ? hn->number : INFINITY;
    // worst_q starts at 1, so only an overloaded cut supplies the words and the reason.
    double step = INFINITY, allowed = INFINITY, worst_q = 1;
    char words[200] = "", why_src[16] = "", why_frag[160] = "";
    for (int i = 0; i < ops && (size_t)i < loads->count; i++) {
        const json_node *l = json_at((json_node *)loads, (size_t)i);
        if (!l || l->kind != JSON_OBJECT) continue;
        const gen_cut_rec_t &o = info->cuts[i];
        double P = jnum(l, "power_w", 0), Pmax = jnum(l, "power_max_w", 0), N = jnum(l, "force_n", 0);
        double D = jnum(l, "deflection_mm", 0);
        // Finishing cuts only set the wall step, scaled so the deflection stays at 0.01 mm: ap 5
        // with 0.02 mm of deflection gives a 2.5 mm step.
        if (o.kind == 'f') {
            if (D > 0.01) step = fmin(step, 0.01 * o.ap / D);
            continue;
        }
        bool hold = std::isfinite(H) && H > 0;
        if (!(Pmax > 0) && !hold) continue;
        // Load is power over 80 % of the rated power, or sideways force over half the hold,
        // whichever is larger. Only loads above 1 lower the depth.
        double pr = Pmax > 0 ? P / (0.8 * Pmax) : 0, fr = hold ? N / (0.5 * H) : 0, q = fmax(pr, fr);
        if (!(q > 1)) continue;
        bool narrow = !strcmp(o.strategy, "adaptive") || !strcmp(o.strategy, "trochoidal slot");
        // Adaptive and trochoidal cuts are limited to a quarter of their own depth over the load;
        // other cuts to ap over it. Example: ap 4 at a load of 2 allows 2 mm.
        allowed = fmin(allowed, narrow ? 0.25 * o.ap / q : ap / q);
        if (q > worst_q) {
            worst_q = q;
            if (pr >= fr) {
                snprintf(words, sizeof words, "the %s cut takes %.0f W, %.0f %% of the spindle's %.0f W at S%.0f",
                         o.strategy, P, 100 * P / Pmax, Pmax, S);
                snprintf(why_src, sizeof why_src, "power");
                snprintf(why_frag, sizeof why_frag, "\"w\":%.0f,\"rated_w\":%.0f,\"rpm\":%.0f", P, Pmax, S);
            } else {
                snprintf(words, sizeof words, "the %s cut pushes %.0f N sideways, the fixture holds %.0f N", o.strategy, N,
                         H);
                snprintf(why_src, sizeof why_src, "fixture");
                snprintf(why_frag, sizeof why_frag, "\"n\":%.0f,\"hold_n\":%.0f", N, H);
            }
        }
    }
    if (!fix_ap && std::isfinite(allowed)) {
        // The depth is not lowered below a quarter of ap.
        double v = fmax(0.25 * ap, allowed);
        why_set(&reasons->e[WHY_AP], why_src, "%s", why_frag);
        ch_note_add(note, "depth of cut %.2f -> %.2f mm (%s)", ap, v, words);
        p->ap = v;
    }
    if (!fix_fin && std::isfinite(step)) {
        // The wall step is at least 0.05 mm, and it replaces finish_ap only when finish_ap is
        // unset or larger.
        step = fmax(step, 0.05);
        if ((!(p->finish_ap > 0) || p->finish_ap > step) && strlen(note) < CHOOSE_NOTE_SIZE) {
            p->finish_ap = step;
            why_set(&reasons->e[WHY_FINISH], "deflection", "\"limit_mm\":0.01");
            ch_note_add(note, "%swalls finished in steps of %.2f mm (the tool gives less than 0.01 mm)", ch_sep(note), step);
        }
    }
    json_free(a);
    return note[0] != 0;
}
