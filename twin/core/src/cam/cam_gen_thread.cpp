// Thread designations and the operations inside holes made before: grooves cut with a T-slot
// cutter and threads milled with a single-profile thread mill.
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cam/cam_gen_int.h"
#include "cam/cam_moves.h"
#include "foundation/cam_math.h"
#include "foundation/json.h"
#include "stock/stock.h"

// These are the ISO coarse pitches as {diameter, pitch}, looked up by exact diameter for an M
// thread given without a pitch: M8 gives 1.25.
static const double gth_coarse[36][2] = {
    {1, 0.25},   {1.2, 0.25}, {1.4, 0.3}, {1.6, 0.35}, {1.8, 0.35}, {2, 0.4},  {2.2, 0.45}, {2.5, 0.45}, {3, 0.5},
    {3.5, 0.6},  {4, 0.7},    {4.5, 0.75}, {5, 0.8},   {6, 1},      {7, 1},    {8, 1.25},   {10, 1.5},   {12, 1.75},
    {14, 2},     {16, 2},     {18, 2.5},  {20, 2.5},  {22, 2.5},   {24, 3},   {27, 3},     {30, 3.5},   {33, 3.5},
    {36, 4},     {39, 4},     {42, 4.5},  {45, 4.5},  {48, 5},     {52, 5},   {56, 5.5},   {60, 5.5},   {64, 6},
};

// Each row gives a unified size's diameter in inches and its UNC and UNF threads per inch, with 0
// where a series has none.
struct gth_unified_t {
    const char *size;
    double d;
    int unc, unf;
};
static const gth_unified_t gth_unified[] = {
    {"#0", 0.06, 0, 80},      {"#1", 0.073, 64, 72},   {"#2", 0.086, 56, 64},   {"#3", 0.099, 48, 56},
    {"#4", 0.112, 40, 48},    {"#5", 0.125, 40, 44},   {"#6", 0.138, 32, 40},   {"#8", 0.164, 32, 36},
    {"#10", 0.19, 24, 32},    {"#12", 0.216, 24, 28},  {"1/4", 0.25, 20, 28},   {"5/16", 0.3125, 18, 24},
    {"3/8", 0.375, 16, 24},   {"7/16", 0.4375, 14, 20}, {"1/2", 0.5, 13, 20},   {"9/16", 0.5625, 12, 18},
    {"5/8", 0.625, 11, 18},   {"3/4", 0.75, 10, 16},   {"7/8", 0.875, 9, 14},   {"1", 1.0, 8, 12},
    {"1 1/8", 1.125, 7, 12},  {"1 1/4", 1.25, 7, 12},  {"1 3/8", 1.375, 6, 12}, {"1 1/2", 1.5, 6, 12},
    {"1 3/4", 1.75, 5, 0},
};

// Each row gives a BSP size's diameter in mm and its threads per inch. iso7 marks the rows the Rc,
// Rp and BSPT branch accepts, while G and BSPP accept every row.
struct gth_bsp_t {
    const char *size;
    double d;
    int tpi;
    bool iso7;
};
static const gth_bsp_t gth_bsp[] = {
    {"1/16", 7.723, 28, true},  {"1/8", 9.728, 28, true},    {"1/4", 13.157, 19, true},   {"3/8", 16.662, 19, true},
    {"1/2", 20.955, 14, true},  {"5/8", 22.911, 14, false},  {"3/4", 26.441, 14, true},   {"7/8", 30.201, 14, false},
    {"1", 33.249, 11, true},    {"1 1/8", 37.897, 11, false}, {"1 1/4", 41.91, 11, true}, {"1 1/2", 47.803, 11, true},
    {"1 3/4", 53.746, 11, false}, {"2", 59.614, 11, true},    {"2 1/4", 65.71, 11, false}, {"2 1/2", 75.184, 11, true},
    {"3", 87.884, 11, true},
};

// Each row gives an NPT size's D and L1 in inches and its threads per inch n, which thread_of's
// formula uses.
struct gth_npt_t {
    const char *size;
    double D, L1, n;
};
static const gth_npt_t gth_npt[] = {
    {"1/16", 0.3125, 0.16, 27}, {"1/8", 0.405, 0.1615, 27}, {"1/4", 0.54, 0.2278, 18},  {"3/8", 0.675, 0.24, 18},
    {"1/2", 0.84, 0.32, 14},    {"3/4", 1.05, 0.339, 14},   {"1", 1.315, 0.4, 11.5},    {"1 1/4", 1.66, 0.42, 11.5},
    {"1 1/2", 1.9, 0.42, 11.5}, {"2", 2.375, 0.436, 11.5},
};

// Blanks trimmed, upper case, each run of blanks and hyphens one blank; false when it does not fit.
static bool gth_norm(const char *in, char *out, size_t size)
{
    // gap turns on only after some output, so leading blanks vanish. A blank is written only
    // before a following character, so trailing ones vanish too: "m8 - 1" gives "M8 1".
    size_t n = 0;
    bool gap = false;
    for (const char *c = in; *c; c++) {
        if (*c == ' ' || *c == '\t' || *c == '-') {
            gap = n > 0;
            continue;
        }
        if (gap) {
            // n + 1 keeps room for the terminator.
            if (n + 1 >= size) return false;
            out[n++] = ' ';
            gap = false;
        }
        if (n + 1 >= size) return false;
        out[n++] = (char)toupper((unsigned char)*c);
    }
    out[n] = 0;
    return true;
}

// The text with the first `word` taken out and double quotes dropped, normalised.
static bool gth_without(const char *text, const char *word, char *out, size_t size)
{
    // The copy stops at 128 bytes, so a longer text is cut before normalising.
    char tmp[128];
    size_t n = 0;
    const char *at = word ? strstr(text, word) : nullptr;
    for (const char *c = text; *c && n + 1 < sizeof tmp;) {
        // Only the first match of word is replaced, by a blank: "1/4 NPT" gives "1/4".
        if (c == at) {
            tmp[n++] = ' ';
            c += strlen(word);
            continue;
        }
        if (*c != '"') tmp[n++] = *c;
        c++;
    }
    tmp[n] = 0;
    return gth_norm(tmp, out, size);
}

static int gth_fail(char *err, size_t size, const char *format, const char *text)
{
    snprintf(err, size, format, text);
    return 0;
}

// The text is read as size, hyphen, count and series, as in "1/4-20 UNC".
static int gth_unified_of(const char *text, double *d, double *P, char *label, char *err, size_t size)
{
    const char *unknown =
        "thread: '%s' is not a designation this knows - ISO metric M8 or M8x1, unified 1/4-20 UNC, #10-32 UNF, BSP "
        "parallel G1/4, or a pipe taper 1/4 NPT, Rc1/4";
    const char *cut = nullptr;
    // The cut is the last hyphen followed by a digit with no slash after it. "1-1/4-7 UNC"
    // therefore splits at "-7", and the head normalises to "1 1/4".
    for (const char *c = text; *c; c++)
        if (*c == '-' && isdigit((unsigned char)c[1]) && !strchr(c + 1, '/')) cut = c;
    if (!cut) return gth_fail(err, size, unknown, text);
    char head[80], sz[80], series[80];
    snprintf(head, sizeof head, "%.*s", (int)(cut - text), text);
    if (!gth_norm(head, sz, sizeof sz)) return gth_fail(err, size, unknown, text);
    char *end;
    long n = strtol(cut + 1, &end, 10);
    // The series is whatever follows the count, normalised, so "20 unc" gives "UNC".
    if (!gth_norm(end, series, sizeof series)) return gth_fail(err, size, unknown, text);
    const gth_unified_t *row = nullptr;
    for (const gth_unified_t &u : gth_unified)
        if (!strcmp(u.size, sz)) row = &u;
    if (!row) return gth_fail(err, size, unknown, text);
    // An empty series, UN, UNS and UNEF accept any count from 4 to 128. UNC and UNF need the
    // table's count for that size.
    bool any = !series[0] || !strcmp(series, "UN") || !strcmp(series, "UNS") || !strcmp(series, "UNEF");
    bool fits = n >= 4 && n <= 128 &&
                (any || (!strcmp(series, "UNC") && n == row->unc) || (!strcmp(series, "UNF") && n == row->unf));
    if (!fits) {
        char counts[64];
        if (row->unc && row->unf) snprintf(counts, sizeof counts, "%d (UNC) or %d (UNF)", row->unc, row->unf);
        else if (row->unc) snprintf(counts, sizeof counts, "%d (UNC)", row->unc);
        else snprintf(counts, sizeof counts, "%d (UNF)", row->unf);
        snprintf(err, size, "thread: '%s' - %s is %s threads per inch (e.g. %s-%d)", text, row->size, counts, row->size,
                 row->unc ? row->unc : row->unf);
        return 0;
    }
    *d = row->d * 25.4, *P = 25.4 / (double)n;
    // The label names the series that the count matches in the table, so "1/4-28 UN" is labelled
    // UNF.
    const char *name = n == row->unc ? "UNC" : n == row->unf ? "UNF" : "UN";
    snprintf(label, 64, "%s-%ld %s", row->size, n, name);
    return 1;
}

// A designation is parsed into diameter, pitch, profile angle, taper on the diameter and factor k,
// defaulting to 60 degrees and no taper. The forms are tried in order: NPTF refused, NPT,
// Rc/Rp/BSPT, bare R refused, M, G/BSPP, then unified.
int thread_of(const char *text, double *d, double *pitch, double *angle, double *taper, double *k, char *label,
              char *err, size_t err_size)
{
    *d = *pitch = *taper = *k = 0, *angle = 60;
    label[0] = 0;
    char t[64];
    if (!text || !gth_norm(text, t, sizeof t))
        return gth_fail(err, err_size,
                        "thread: '%s' is too long for a designation (M8, M8x1, 1/4-20 UNC, #10-32, G1/4)", text ? text : "");
    char size[64];
    // NPTF is tested before NPT because "NPT" is also found inside "NPTF".
    if (strstr(t, "NPTF"))
        return gth_fail(err, err_size,
                        "thread: '%s' is a dryseal thread (NPTF) - it seals on its crests and roots, which a thread "
                        "mill's profile does not make sure of: not milled here; NPT (with a sealant) is",
                        text);
    if (strstr(t, "NPT")) {
        // "1/4 NPT" and "1/4-18 NPT" both match the 1/4 row, the second through with_n "1/4 18",
        // since the hyphen was normalised to a blank.
        gth_without(t, "NPT", size, sizeof size);
        for (const gth_npt_t &r : gth_npt) {
            char with_n[64];
            snprintf(with_n, sizeof with_n, "%s %s", r.size, gen_g(r.n).s);
            if (strcmp(size, r.size) && strcmp(size, with_n)) continue;
            *d = (r.D - (0.05 * r.D + 1.1) / r.n + 0.0625 * r.L1 + 0.8 / r.n) * 25.4;
            *pitch = 25.4 / r.n, *taper = 0.0625, *k = 1.6;
            snprintf(label, 64, "%s-%s NPT", r.size, gen_g(r.n).s);
            return 1;
        }
        return gth_fail(err, err_size,
                        "thread: '%s' is not an NPT size (ASME B1.20.1: 1/16-27, 1/8-27, 1/4-18, 3/8-18, 1/2-14, 3/4-14, "
                        "1-11.5, 1 1/4-11.5, 1 1/2-11.5, 2-11.5 NPT)",
                        text);
    }
    // RC and RP must start the text, while BSPT may stand anywhere.
    bool rc = !strncmp(t, "RC", 2), rp = !strncmp(t, "RP", 2), bspt = strstr(t, "BSPT") != nullptr;
    if (rc || rp || bspt) {
        gth_without(t, bspt ? "BSPT" : rc ? "RC" : "RP", size, sizeof size);
        for (const gth_bsp_t &r : gth_bsp) {
            // Only iso7 rows count here. Rc and BSPT get taper 0.0625 and Rp none.
            if (!r.iso7 || strcmp(size, r.size)) continue;
            *d = r.d, *pitch = 25.4 / r.tpi, *angle = 55, *taper = rp ? 0 : 0.0625;
            snprintf(label, 64, "%s%s (%d tpi)", rp ? "Rp" : "Rc", r.size, r.tpi);
            return 1;
        }
        return gth_fail(err, err_size,
                        "thread: '%s' is not an ISO 7 size (Rc1/16, Rc1/8, Rc1/4, Rc3/8, Rc1/2, Rc3/4, Rc1, Rc1 1/4 ... "
                        "Rc3; Rp the same)",
                        text);
    }
    // A bare R followed by a digit or blank is refused. RC and RP never reach this line.
    if (t[0] == 'R' && (isdigit((unsigned char)t[1]) || t[1] == ' '))
        return gth_fail(err, err_size,
                        "thread: '%s' is an external taper (ISO 7 R) - the thread op mills internal threads; the "
                        "internal taper is Rc (Rc1/4), the parallel one Rp",
                        text);
    if (t[0] == 'M' && (isdigit((unsigned char)t[1]) || t[1] == ' ')) {
        const char *c = t + 1;
        while (*c == ' ') c++;
        const char *end;
        double dm = cam_strtod(c, &end);
        // A null end from cam_strtod is treated as nothing read.
        if (!end) end = c;   // nothing read
        double P = 0;
        bool ok = end != c && std::isfinite(dm) && dm > 0;
        c = end;
        while (ok && *c == ' ') c++;
        // The pitch follows an X (the text is upper case here) or the two-byte sequence tested.
        if (ok && (*c == 'X' || !strncmp(c, "\xC3\x97", 2))) {
            c += *c == 'X' ? 1 : 2;
            while (*c == ' ') c++;
            P = cam_strtod(c, &end);
            if (!end) end = c;
            ok = end != c && std::isfinite(P);
            c = end;
            while (ok && *c == ' ') c++;
        }
        // Any text left over after the numbers fails.
        if (!ok || *c)
            return gth_fail(err, err_size,
                            "thread: '%s' - a metric thread is M and its diameter, a fine one with x and its pitch (M8, "
                            "M8x1)",
                            text);
        // With no pitch the coarse one is used, matched by exact diameter: M7 gives 1, and M9 is
        // refused.
        if (!(P > 0)) {
            for (const auto &row : gth_coarse)
                if (fabs(row[0] - dm) <= 1e-9) P = row[1];
            if (!(P > 0)) {
                snprintf(err, err_size, "thread: M%s is not in the ISO coarse table - give its pitch (M%sx1)",
                         gen_g(dm).s, gen_g(dm).s);
                return 0;
            }
        }
        *d = dm, *pitch = P;
        snprintf(label, 64, "M%s x %s", gen_g(dm).s, gen_g(P).s);
        return 1;
    }
    bool g = t[0] == 'G', bspp = !strncmp(t, "BSPP", 4);
    if (g || bspp) {
        // Normalising what follows the prefix makes "G 1/4" and "G1/4" both give "1/4".
        gth_norm(t + (g ? 1 : 4), size, sizeof size);
        for (const gth_bsp_t &r : gth_bsp) {
            if (strcmp(size, r.size)) continue;
            *d = r.d, *pitch = 25.4 / r.tpi, *angle = 55;
            snprintf(label, 64, "G%s (%d tpi)", r.size, r.tpi);
            return 1;
        }
        return gth_fail(err, err_size,
                        "thread: '%s' is not a BSP parallel size (ISO 228: G1/8, G1/4, G3/8, G1/2, G3/4, G1, G1 1/4 ... "
                        "G3)",
                        text);
    }
    // Anything else is tried as a unified inch thread, on the original text rather than the
    // normalised one.
    return gth_unified_of(text, d, pitch, label, err, err_size);
}

// Only the diameter is wanted from thread_of. A null or unknown text gives 0, and the message is
// discarded.
int gen_thread_d(const char *text, double *d)
{
    double P, a, taper, k;
    char label[64], err[400];
    if (!text) return 0;
    return thread_of(text, d, &P, &a, &taper, &k, label, err, sizeof err);
}

static const char *gth_holes(int n)
{
    return n == 1 ? "hole" : "holes";
}

// A groove of diameter d is cut at each point inside an existing bore. A T-slot disc goes down the
// hole and works out into the wall in turns, over as many Z passes as the width needs.
int op_groove(gen_state_t *g, gen_op_t *o)
{
    double pts[256][2], depth, d, bore;
    int n = points_of(o, pts);
    if (!n || !depth_of(o, &depth) || !need(o, "d", &d) || !need(o, "bore", &bore)) return 0;
    if (g->tool_kind != TOOL_TSLOT) {
        snprintf(o->err, o->err_size,
                 "groove wants a T-slot cutter in the spindle - a disc on a thinner neck, e.g. tool \"tslot 16 0.8 d6\" "
                 "(16 mm across, 0.8 thick, a 6 mm neck)");
        return 0;
    }
    // E is how far the disc reaches past its neck: a 16 mm disc on a 6 mm neck gives 5.
    double T = g->tool_head, D = g->tool_d, N = g->tool_neck, E = D / 2 - N / 2;
    if (!(d > bore + 0.01 && bore > 0)) {
        snprintf(o->err, o->err_size, "groove: d %s mm - its diameter, wider than the hole it is cut in (bore %s mm)",
                 gen_g(d).s, gen_g(bore).s);
        return 0;
    }
    // The disc must pass down the bore with 0.1 mm all round.
    if (D > bore - 0.2) {
        snprintf(o->err, o->err_size,
                 "groove: the %s mm disc does not go down the %s mm hole with %s mm all round - a disc of %s mm at most",
                 gen_g(D).s, gen_g(bore).s, gen_g(0.1).s, gen_g(bore - 0.2).s);
        return 0;
    }
    // At full depth the neck's edge lies N/2 + (d - D)/2 from the centre and must stay 0.1 inside
    // the bore. For bore 20, d 24, D 16 and N 6 that is 3 + 4 = 7 against 9.9.
    if (N / 2 + (d / 2 - D / 2) > bore / 2 - 0.1) {
        snprintf(o->err, o->err_size,
                 "groove: %s mm into the wall, but the %s mm disc reaches %s mm past its %s mm neck - the neck would "
                 "rub the hole's wall (%s mm off it at least): a disc reaching further, or a thinner neck",
                 gen_g((d - bore) / 2).s, gen_g(D).s, gen_g(E).s, gen_g(N).s, gen_g(0.1).s);
        return 0;
    }
    double width = json_num(json_get(o->feature, "width"), NAN);
    // width defaults to the disc's thickness, giving one pass.
    if (!json_get(o->feature, "width")) width = T;
    if (!(width >= T - 1e-9 && width <= 50)) {
        snprintf(o->err, o->err_size,
                 "groove: width %s mm - its height along Z: the %s mm disc's thickness at least (and 50 at most)",
                 gen_g(width).s, gen_g(T).s);
        return 0;
    }
    double step = json_num(json_get(o->feature, "step"), NAN);
    // The default step is a quarter of E, at most 0.3.
    if (!json_get(o->feature, "step")) step = fmin(E / 4, 0.3);
    if (!(step >= 0.01 && step <= E)) {
        snprintf(o->err, o->err_size,
                 "groove: step %s mm - how far into the wall each turn goes, 0.01 to the %s mm the disc reaches past its "
                 "neck",
                 gen_g(step).s, gen_g(E).s);
        return 0;
    }
    if (T > g->cut.ap) {
        // A disc thicker than the cut's ap scales the step by ap/T, with that factor at least 0.1
        // and the step at least 0.01. ap 0.5, T 1 and step 0.3 give 0.15.
        step = fmax(fmax(g->cut.ap / T, 0.1) * step, 0.01);
        comment(g, "groove: the cut asked %s mm deep, the disc %s thick - %s mm into the wall a turn instead",
                gen_g(g->cut.ap).s, gen_g(T).s, gen_g(step).s);
    }
    // a0 is the centre offset at which the disc touches the bore, and w the radial depth into the
    // wall.
    double a0 = bore / 2 - D / 2, w = (d - bore) / 2;
    int turns = gen_count(w / step, 1 << 20);
    if (turns < 1) turns = 1;
    int passes = width <= T + 1e-9 ? 1 : gen_count((width - T) / (0.8 * T), 1 << 20) + 1;
    // The groove feed is 40% of the cut feed, and the radial steps out move at half of that.
    double Fg = gen_round(0.4 * g->cut.feed), Fr = gen_round(0.5 * Fg);
    comment(g, "groove %d %s D%s in the D%s %s, %s mm high from Z%s: %d %s into the wall, %d %s", n, gth_holes(n),
            gen_g(d).s, gen_g(bore).s, gth_holes(n), gen_g(width).s, gen_f(-depth, 3).s, turns,
            turns == 1 ? "turn" : "turns", passes, passes == 1 ? "pass" : "passs");
    area_points(g, pts, n, d / 2 + 0.06);
    cam_tp_t *tp = &g->tp;
    cam_tp_cuts(tp, 0, T, T);
    for (int k = 0; k < n; k++) {
        double cx = pts[k][0], cy = pts[k][1];
        cam_op_retract(tp, &g->cut);
        cam_tp_rapid(tp, cx, cy, NAN);
        // The tool goes to Z1 above each hole before feeding down.
        cam_tp_rapid(tp, NAN, NAN, 1);
        for (int i = 0; i < passes; i++) {
            // The first pass is at -depth, and later ones rise in equal steps to -depth + width -
            // T.
            double z = -depth + (passes == 1 ? 0 : i * (width - T) / (passes - 1));
            cam_tp_feed(tp, NAN, NAN, z, g->cut.plunge);
            // The lead-in is a half circle from the centre to 0.1 short of the wall, centred
            // halfway, made only when that offset exceeds 0.01.
            if (a0 - 0.1 > 0.01) cam_tp_arc(tp, 0, cx + a0 - 0.1, cy, NAN, cx + (a0 - 0.1) / 2, cy, Fg);
            for (int j = 1; j <= turns; j++) {
                // Each turn steps out by w/turns, then runs a full circle about the hole's centre,
                // ending where it started.
                cam_tp_feed(tp, cx + a0 + j * w / turns, cy, NAN, Fr);
                cam_tp_arc(tp, 0, tp->pos[0], tp->pos[1], NAN, cx, cy, Fg);
            }
            // The disc returns to the centre before the next pass, so the move in Z stays clear of
            // the wall.
            cam_tp_feed(tp, cx, cy, NAN, Fg);
        }
        cam_op_retract(tp, &g->cut);
    }
    return 1;
}

// A thread is milled in each prepared hole with a single-profile mill, climbing helically from
// below the depth. Parallel threads take one arc per turn; tapered ones take 48 arcs per turn on a
// radius that follows Z.
int op_thread(gen_state_t *g, gen_op_t *o)
{
    double pts[256][2], depth;
    int n = points_of(o, pts);
    if (!n || !depth_of(o, &depth)) return 0;
    json_node *des = json_get(o->feature, "thread");
    double d = 0, P = 0, angle = 60, taper = 0, k = 0;
    char label[64];
    // A designation and an explicit d or pitch exclude each other.
    if (des && (json_get(o->feature, "d") || json_get(o->feature, "pitch"))) {
        snprintf(o->err, o->err_size,
                 "thread: give either the thread (\"M8\", \"1/4-20 UNC\", \"G1/4\") or d and pitch, not both");
        return 0;
    }
    if (des) {
        if (!thread_of(json_str(des, ""), &d, &P, &angle, &taper, &k, label, o->err, o->err_size)) return 0;
    } else if (!need(o, "d", &d) || !need(o, "pitch", &P)) {
        return 0;
    }
    if (g->tool_kind != TOOL_THREAD) {
        snprintf(o->err, o->err_size,
                 "thread wants a thread mill in the spindle (e.g. tool \"thread 5 60\": 5 mm across, a 60 degree "
                 "profile)");
        return 0;
    }
    double D = g->tool_d;
    // With a designation, the mill's profile must be within 1 degree of the thread's angle. With d
    // and pitch, the mill's own angle is used.
    if (des && fabs(g->tool_angle - angle) > 1) {
        snprintf(o->err, o->err_size,
                 "thread: %s has a %s degree profile - it wants a %s degree thread mill (tool \"thread %s %s\"), the "
                 "spindle's has %s",
                 label, gen_g(angle).s, gen_g(angle).s, gen_g(D).s, gen_g(angle).s, gen_g(g->tool_angle).s);
        return 0;
    }
    if (!des) angle = g->tool_angle;
    double L = 0;
    // L is how far the taper narrows the diameter over the whole turns below the top: (turns x P -
    // P/2) x taper.
    if (taper > 0) L = (gen_count((depth + P / 2) / P, 1 << 20) * P - P / 2) * taper;
    // rt is the radius the mill's centre circles at the bottom, where the diameter is d - L, and
    // it must be at least 0.1.
    double rt = (d - L - D) / 2;
    if (rt < 0.1) {
        snprintf(o->err, o->err_size, "thread: the %s mm thread mill does not fit a %s mm thread with room to go round",
                 gen_g(D).s, gen_g(d).s);
        return 0;
    }
    if (!(P >= 0.2 && P <= 6)) {
        snprintf(o->err, o->err_size, "thread: pitch %s mm (0.2 to 6; M8: 1.25, M6: 1, M5: 0.8)", gen_g(P).s);
        return 0;
    }
    // Without k from the designation, 60 degree profiles take 1.0825 and 55 degree ones 1.280654,
    // split at 57.5. b is the bore the mill must go down: M8 x 1.25 gives 8 - 1.353 = 6.647.
    if (!(k > 0)) k = angle >= 57.5 ? 1.0825 : 1.280654;
    double b = d - L - k * P;
    if (!des) snprintf(label, sizeof label, "M%s x %s", gen_g(d).s, gen_g(P).s);
    if (D > b - 0.2) {
        // The suggested mill is b - 0.2 rounded down to a half millimetre, at least 0.5: b 6.647
        // gives 6.
        double prop = fmax(floor(2 * (b - 0.2)) / 2, 0.5);
        snprintf(o->err, o->err_size,
                 "thread: the %s mm thread mill is too wide to go down the %s mm bore of the %s thread (its minor "
                 "diameter) - a thread mill of %s mm or less, e.g. tool \"thread %s %s\"",
                 gen_g(D).s, gen_f(b, 2).s, label, gen_g(prop).s, gen_g(prop).s, gen_g(angle).s);
        return 0;
    }
    const char *hand = json_str(json_get(o->feature, "hand"), "right");
    if (strcmp(hand, "right") && strcmp(hand, "left")) {
        snprintf(o->err, o->err_size, "thread: hand '%s' (right, left)", hand);
        return 0;
    }
    bool left = !strcmp(hand, "left");
    int turns = gen_count((depth + P / 2) / P, 1 << 20);
    double h = g->tool_head;
    // The helix starts half a pitch below the turns' whole pitches, and a further half the head's
    // height down.
    double z0 = P / 2 - turns * P - h / 2;
    double Ft = gen_round(0.4 * g->cut.feed);
    if (!reach_ok(o, -z0)) return 0;
    double U = -INFINITY;
    // The holes' top is the highest hole_top at the thread's radius over all points, and never
    // above 0.
    for (int i = 0; i < n; i++) U = fmax(U, hole_top(g, pts[i][0], pts[i][1], d / 2));
    double top = fmin(U, 0);
    char suffix[48] = "";
    if (top < 0) {
        // When the holes start below Z0, the turns are reduced by gen_count of top/P, a negative
        // top, but kept at least one.
        turns = turns + gen_count(top / P, 1 << 20) >= 1 ? turns + gen_count(top / P, 1 << 20) : 1;
        snprintf(suffix, sizeof suffix, " from Z%s, the holes' top", gen_f(top, 3).s);
    }
    if (taper > 0)
        comment(g,
                "thread %d %s %s %s hand, %s mm long%s, taper 1 in %s on the diameter (%s mm across the roots at the "
                "top): %d %s from the bottom up, each in %d arcs",
                n, gth_holes(n), label, hand, gen_g(depth + top).s, suffix, gen_g(1 / taper).s, gen_f(d, 3).s, turns,
                turns == 1 ? "turn" : "turns", 48);
    else
        comment(g, "thread %d %s %s %s hand, %s mm long%s: %d %s from the bottom up", n, gth_holes(n), label, hand,
                gen_g(depth + top).s, suffix, turns, turns == 1 ? "turn" : "turns");
    area_points(g, pts, n, d / 2 + 0.06);
    cam_tp_t *tp = &g->tp;
    cam_tp_cuts(tp, 0, P, P);
    // The left hand cuts with the other arc direction. The helix always climbs, so the direction
    // alone sets the hand.
    int cw = left ? 1 : 0;
    for (int j = 0; j < n; j++) {
        double cx = pts[j][0], cy = pts[j][1];
        cam_op_retract(tp, &g->cut);
        cam_tp_rapid(tp, cx, cy, NAN);
        cam_tp_rapid(tp, NAN, NAN, 1);
        cam_tp_feed(tp, NAN, NAN, z0, g->cut.plunge);
        // The lead-in is a half circle from the centre out to rt, centred halfway.
        cam_tp_arc(tp, cw, cx + rt, cy, NAN, cx + rt / 2, cy, Ft);
        if (taper <= 0) {
            // Each full circle rises one pitch.
            for (int i = 1; i <= turns; i++) cam_tp_arc(tp, cw, cx + rt, cy, z0 + i * P, cx, cy, Ft);
        } else {
            for (int i = 1; i <= 48 * turns; i++) {
                double z = z0 + i * P / 48;
                double a = (i % 48) * 2 * M_PI / 48 * (left ? -1 : 1);
                // The radius follows Z: at z = -h/2 it is (d - D)/2, and below that it shrinks by
                // taper/2 per mm, so the path widens as it climbs.
                double rad = ((h / 2 + z) * taper + d - D) / 2;
                double sn, cs;
                cam_sincos(&sn, &cs, a);
                double ex = cx + rad * cs, ey = cy + rad * sn;
                double sx = tp->pos[0], sy = tp->pos[1];
                double ux = ex - sx, uy = ey - sy, ul = hypot(ux, uy);
                // Each segment's centre is the hole's centre moved along the chord onto the
                // chord's perpendicular bisector. Both ends are then equally far from it though
                // the radius changes.
                double ccx = cx, ccy = cy;
                if (ul > 1e-12) {
                    ux /= ul, uy /= ul;
                    double t = ((sx + ex) / 2 - cx) * ux + ((sy + ey) / 2 - cy) * uy;
                    ccx = cx + t * ux, ccy = cy + t * uy;
                }
                cam_tp_arc(tp, cw, ex, ey, z, ccx, ccy, Ft);
            }
        }
        // The lead-out is a half circle back to the centre, centred halfway.
        cam_tp_arc(tp, cw, cx, cy, NAN, (cx + tp->pos[0]) / 2, (cy + tp->pos[1]) / 2, Ft);
        cam_op_retract(tp, &g->cut);
    }
    return 1;
}
