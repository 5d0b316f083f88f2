// Preview issues and the program check. The window checks on a thread of its own from a snapshot
// taken on the twin's thread, so a long program does not hold the twin; there the sentences are
// left out (the language may change meanwhile) and made afterwards for the language of the moment.
#include "prog/gprev_check.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "foundation/i18n.h"
#include "foundation/tr_format.h"
#include "machine/machine.h"
#include "machine/plant_switch.h"
#include "prog/txt.h"

namespace {

// Scans a built preview segment by segment and attaches at most one issue of each check to it: dry
// spindle, rapid or stopped cut, shank or probe-body collision, zone collision and soft-limit
// travel. Tool changes recorded in the preview swap the swept tool, its length and its runout
// envelope once their point is reached. A snapshot of the tool table, stock shadow and plant zones
// is taken first, so the scan can run away from the twin. Per thread, g_defer makes made() leave
// an issue's text unwritten; gprev_issue_words writes it later.
thread_local bool g_defer;   // sentences wait for gprev_issue_words

// A null issue, from a full list, is ignored, so callers can pass issue()'s result straight in.
void made(gprev_issue *is)
{
    if (is && !g_defer) gprev_issue_text(is, is->text, sizeof is->text);
}

// The sentence of an issue in the language and units of the moment.
void sentence(const gprev_issue *is, char *buf, size_t size)
{
    // Each formatted quantity is copied into its own buffer before the sentence is built from
    // them.
    char a[64], b[64], c[64], pair[160];
    switch (is->kind) {
    // For kind 0, value holds the point count: it picks the plural form and is printed as an int.
    case 0:
        tr_snprintf(buf, size,
                    i18n_ngettext("", "The program is too long: only its first %d point was previewed and checked",
                                  "The program is too long: only its first %d points were previewed and checked",
                                  (uint64_t)is->value),
                    (int)is->value);
        break;
    case 1:
        tr_snprintf(buf, size,
                    i18n_gettext("", "Line %d: the spindle turns with the coolant off (M8); the water-cooled spindle "
                                     "must not run dry"),
                    is->line);
        break;
    case 2:
        snprintf(a, sizeof a, "%s", stock_q(0, 2, is->value));
        tr_snprintf(buf, size, i18n_gettext("", "Line %d: a rapid move (G0) cuts %s into the workpiece"), is->line, a);
        break;
    case 3:
        snprintf(a, sizeof a, "%s", stock_q(0, 2, is->value));
        tr_snprintf(buf, size, i18n_gettext("", "Line %d: cuts %s deep into the workpiece with the spindle stopped"),
                    is->line, a);
        break;
    case 4:
        txt_collision(is->pair, pair, sizeof pair);
        snprintf(a, sizeof a, "%s", stock_qn(0, 3, is->pos[0]));
        snprintf(b, sizeof b, "%s", stock_qn(0, 3, is->pos[1]));
        snprintf(c, sizeof c, "%s", stock_qn(0, 3, is->pos[2]));
        tr_snprintf(buf, size, i18n_gettext("", "Line %d: %s (X %s Y %s Z %s)"), is->line, pair, a, b, c);
        break;
    case 5: {
        char m[64];
        snprintf(m, sizeof m, "%s", stock_qn(0, 3, is->value));
        snprintf(a, sizeof a, "%s", stock_qn(0, 3, is->lower));
        snprintf(b, sizeof b, "%s", stock_qn(0, 3, is->upper));
        tr_snprintf(buf, size,
                    i18n_gettext("", "Line %d: %c leaves the travel (MPos %s, allowed %s .. %s): soft-limit alarm "
                                     "ALARM:2"),
                    is->line, is->axis, m, a, b);
        break;
    }
    // Copying is skipped when the destination is the issue's own text, since snprintf would read
    // and write the same buffer.
    default:
        if (buf != is->text) snprintf(buf, size, "%s", is->text);
        break;
    }
}

// Which checks have reported once (a dropped issue counts as reported).
struct reported {
    // A flag is set even when the issue list was full, so that check stops for the rest of the
    // run.
    bool dry, rapid, stopped, shank, zone, travel;
};

void point(const gprev_t *p, int32_t i, double out[3])
{
    for (int k = 0; k < 3; k++) out[k] = p->xyz[3 * (size_t)i + k];
}

// The first division point of the segment outside the travel, as issue 5.
void travel_check(gprev_t *p, const gprev_ctx *ctx, const double a[3], const double b[3], int32_t line,
                  reported *r)
{
    // Example: a 3 mm move gives parts 6 and tests at 0.5 mm steps, ending at b; a zero or NaN
    // length fails parts >= 1 and tests b alone.
    double len = sqrt((b[0] - a[0]) * (b[0] - a[0]) + (b[1] - a[1]) * (b[1] - a[1]) + (b[2] - a[2]) * (b[2] - a[2]));
    // Two divisions a millimetre; a move of absurd length (beyond half a kilometre) gets no more.
    double parts = ceil(2 * len);
    int n = !(parts >= 1) ? 1 : parts > 1e6 ? 1000000 : (int)parts;
    for (int k = 1; k <= n; k++) {
        double q[3];
        for (int j = 0; j < 3; j++) q[j] = a[j] + (b[j] - a[j]) * k / n;
        for (int ax = 0; ax < 3; ax++) {
            // The preview added disp to every point, so subtracting it gives the controller's
            // position, tested against the travel with 0.001 of slack.
            double m = q[ax] - ctx->disp[ax];
            if (m >= ctx->travel_min[ax] - 0.001 && m <= ctx->travel_max[ax] + 0.001) continue;
            r->travel = true;
            gprev_issue *is = issue(p, line, q, 5);
            if (is) {
                is->value = m;
                is->lower = ctx->travel_min[ax];
                is->upper = ctx->travel_max[ax];
                is->axis = "XYZ"[ax];
                made(is);
            }
            // Only the first point outside the travel is reported, on the first axis that fails.
            return;
        }
    }
}

// The tool against the shadow: the rapid and stopped cuts, then the shank. False once the shank
// has hit, after which these checks stop.
void work_check(gprev_t *p, gprev_snap *snap, const stock_tool_t *tool, double f, double comp, double env,
                const double a[3], const double b[3], int kind, bool probing, int32_t line, reported *r)
{
    // Both ends are lowered by f, the tool length in use, before being swept through the shadow.
    double ta[3] = {a[0], a[1], a[2] - f}, tb[3] = {b[0], b[1], b[2] - f}, at[3];
    if (!probing) {
        double depth = stock_shadow_sweep_tool(&snap->shadow, tool, ta, tb, true, at, env);
        // A stopped cut is a feed move whose spindle bit is clear; bits 0 to 2 must equal
        // GPREV_FEED exactly.
        bool rapid = (kind & 3) == GPREV_RAPID, stopped = (kind & 7) == GPREV_FEED;
        if (depth > 0.01 && ((rapid && !r->rapid) || (stopped && !r->stopped))) {
            // The hit point comes back in the lowered frame; adding f back and removing comp
            // returns it to preview coordinates.
            at[2] += f - comp;
            gprev_issue *is = issue(p, line, at, rapid ? 2 : 3);
            (rapid ? r->rapid : r->stopped) = true;
            if (is) is->value = depth, made(is);
        }
    }
    // The shank is tested on probing moves as well, after the probe segment has been cut short.
    double depth = stock_shadow_shank(&snap->shadow, tool, ta, tb, at);
    if (depth > 0.01) {
        r->shank = true;
        at[2] += f - comp;
        gprev_issue *is = issue(p, line, at, 4);
        if (is) {
            is->value = depth;
            snprintf(is->pair, sizeof is->pair, "%s", tool->kind == TOOL_PROBE ? "probe_body/workpiece"
                                                                              : "tool_shank/workpiece");
            made(is);
        }
    }
}

} // namespace

const char *gprev_issue_kind(int32_t kind)
{
    static const char *const keys[6] = {"too_long", "dry_spindle", "rapid_cut", "stopped_cut", "collision", "travel"};
    // Any kind outside 0..5 maps to "?".
    return kind >= 0 && kind < 6 ? keys[kind] : "?";
}

void gprev_issue_text(const gprev_issue *is, char *buf, size_t size)
{
    // A zero size writes nothing at all.
    if (!size) return;
    if (is->kind < 0 || is->kind > 5) {
        if (buf != is->text) snprintf(buf, size, "%s", is->text);
        return;
    }
    char tmp[400];
    sentence(is, tmp, sizeof tmp);   // the issue's own text may be the destination
    snprintf(buf, size, "%s", tmp);
}

void gprev_issue_en(const gprev_issue *is, char *buf, size_t size)
{
    // The text is made between stock_en_begin and stock_en_end, and the two calls stay paired.
    stock_en_begin();
    gprev_issue_text(is, buf, size);
    stock_en_end();
}

void gprev_issue_words(gprev_t *p)
{
    // Writes the sentences that a deferred check left out, in the language and units in force now.
    for (int32_t i = 0; i < p->n_issues; i++) gprev_issue_text(&p->issues[i], p->issues[i].text, sizeof p->issues[i].text);
}

gprev_issue *issue(gprev_t *p, int32_t line, const double pos[3], int32_t kind)
{
    // Past twelve issues this returns null, and the caller's issue is dropped.
    if (p->n_issues >= GPREV_MAX_ISSUES) return nullptr;
    gprev_issue *is = &p->issues[p->n_issues++];
    // Zeroing leaves text and pair empty and the numeric fields at 0 until the caller fills them.
    memset(is, 0, sizeof *is);
    is->line = line;
    memcpy(is->pos, pos, sizeof is->pos);
    is->kind = kind;
    return is;
}

void gprev_too_long(gprev_t *p, int32_t line)
{
    double last[3] = {0, 0, 0};
    // With no points the issue is placed at the origin.
    if (p->n > 0) point(p, p->n - 1, last);
    gprev_issue *is = issue(p, line, last, 0);
    if (is) is->value = p->n, made(is);
}

gprev_snap *gprev_snap_take(gprev_tool_spec lookup)
{
    // calloc zeroes the snapshot, so every tool slot starts out invalid.
    gprev_snap *s = (gprev_snap *)calloc(1, sizeof *s);
    if (!s) return nullptr;
    s->zones = plant_zone_snap();
    s->tool = stock_tool;
    s->env = stock_tool_env();
    s->len = plant_cfg.tool_extra_mm;
    // The smallest known diameter, among the current tool and the valid table tools, sets the
    // shadow's resolution; it stays 0 when none is known.
    double smallest = stock_tool.diameter > 0 ? stock_tool.diameter : 0;
    // Only tools 1 to 99 are looked up, and none at all without a lookup.
    for (int t = 1; lookup && t <= 99; t++) {
        const char *spec = lookup(t);
        gprev_snap_tool &slot = s->tools[t];
        char msg[200];
        if (!spec || !stock_parse_tool(spec, &slot.tool, msg, sizeof msg)) continue;
        slot.valid = 1;
        slot.env = stock_runout_envelope_seed(&slot.tool, plant_get_seed());
        // Without a stick-out or a spindle base the length is NaN, and a change to this tool then
        // keeps the previous f.
        slot.len = slot.tool.stick_out > 0 && plant_cfg.n_spindle_base > 0
                       ? slot.tool.stick_out - plant_cfg.spindle_parts[0].h1
                       : NAN;
        if (slot.tool.diameter > 0 && (smallest == 0 || slot.tool.diameter < smallest)) smallest = slot.tool.diameter;
    }
    s->has_shadow = stock_shadow_make(&s->shadow, stock_shadow_res(smallest)) ? 1 : 0;
    return s;
}

void gprev_snap_free(gprev_snap *snap)
{
    if (!snap) return;
    stock_shadow_free(&snap->shadow);
    plant_zone_snap_free(snap->zones);
    free(snap);
}

double probe_reach(gprev_snap *snap, const stock_tool_t *probe, const double a[3], const double b[3], double runout)
{
    return probe_reach_shadow(&snap->shadow, probe, a, b, runout);
}

double probe_reach_shadow(stock_shadow_t *shadow, const stock_tool_t *probe, const double a[3], const double b[3],
                          double runout)
{
    // touches(t) sweeps the probe from a to the point a fraction t along the segment.
    auto touches = [&](double t) {
        double e[3];
        for (int k = 0; k < 3; k++) e[k] = a[k] + (b[k] - a[k]) * t;
        return stock_shadow_sweep_tool(shadow, probe, a, e, false, nullptr, runout) > 0;
    };
    // A segment that is free all the way returns 1, the full move.
    if (!touches(1)) return 1;
    double lo = 0, hi = 1;
    // Twenty-four halvings leave hi within 2^-24 of the first touching fraction: about 0.6
    // nanometres on a 10 mm move.
    for (int i = 0; i < 24; i++) {
        double mid = (lo + hi) / 2;
        (touches(mid) ? hi : lo) = mid;
    }
    return hi;
}

int gprev_check_snap(gprev_t *p, const gprev_ctx *ctx, gprev_snap *snap, const std::atomic<bool> *stop,
                     std::atomic<int32_t> *progress, bool texts)
{
    // The caller's g_defer is saved and restored on both returns.
    bool was = g_defer;
    g_defer = !texts;
    const stock_tool_t *tool = snap ? &snap->tool : nullptr;
    // comp is the Z shift applied to the points; pending is the length difference left by a change
    // cycle, waiting for the next absolute-Z move.
    double f = snap ? snap->len : 0, env = snap ? snap->env : 0, comp = 0, pending = 0;
    bool shadow = snap && snap->has_shadow;
    reported r = {};
    int32_t next_tc = 0;
    for (int32_t i = 1; i < p->n; i++) {
        // Every 4096 points the stop flag is polled and progress stored in thousandths: point 8192
        // of 16384 stores 500.
        if (i % 4096 == 0) {
            if (stop && stop->load()) {
                g_defer = was;
                return 0;
            }
            if (progress) progress->store((int32_t)((int64_t)i * 1000 / p->n));
        }
        // Changes are applied once their point is reached; when several share a point, the last
        // valid one wins.
        for (; next_tc < p->n_tc && p->tc[next_tc].point <= i; next_tc++) {
            int32_t t = p->tc[next_tc].tool;
            // An unknown or unparsed tool keeps the previous tool, length and envelope.
            if (!snap || t < 1 || t > 99 || !snap->tools[t].valid) continue;
            gprev_snap_tool &slot = snap->tools[t];
            tool = &slot.tool;
            if (!std::isnan(slot.len)) f = slot.len;
            env = slot.env;
            if (p->tc[next_tc].cycle) pending = f - snap->len;
            if (snap->zones) stock_zone_snap_tool(snap->zones, tool, f);
        }
        int kind = p->kind[i];
        int32_t line = p->line[i];
        double a[3], b[3];
        point(p, i - 1, a);
        point(p, i, b);
        // The start takes the previous comp and the end the updated one, so the move that applies
        // or clears the shift spans the change.
        a[2] += comp;
        if (kind & GPREV_MACHINE) comp = 0;
        else if (kind & GPREV_ABS_Z) comp = pending;
        b[2] += comp;
        // Bits 0 to 3 equal to feed plus spindle means cutting with the spindle on and the flood
        // bit clear.
        if (ctx->water_cooled && !r.dry && (kind & 15) == (GPREV_FEED | GPREV_SPINDLE)) {
            r.dry = true;
            made(issue(p, line, a, 1));
        }
        bool probing = kind & GPREV_PROBE;
        // Probe moves are shortened to where the probe first touches; without a shadow or a probe
        // in the spindle they are skipped outright.
        if (probing) {
            if (!shadow || tool->kind != TOOL_PROBE) continue;
            double ta[3] = {a[0], a[1], a[2] - f}, tb[3] = {b[0], b[1], b[2] - f};
            double t = probe_reach(snap, tool, ta, tb, env);
            for (int k = 0; k < 3; k++) b[k] = a[k] + (b[k] - a[k]) * t;
        }
        if (shadow && !r.shank) work_check(p, snap, tool, f, comp, env, a, b, kind, probing, line, &r);
        // Probe moves are left out of the zone and travel checks.
        if (probing) continue;
        if (snap && snap->zones && !r.zone) {
            double t;
            char pair[64];
            // t is the fraction along the segment where the zone is first hit.
            if (plant_zone_cast_snap(snap->zones, a, b, &t, pair, sizeof pair)) {
                r.zone = true;
                double at[3];
                for (int k = 0; k < 3; k++) at[k] = a[k] + (b[k] - a[k]) * t;
                gprev_issue *is = issue(p, line, at, 4);
                if (is) snprintf(is->pair, sizeof is->pair, "%s", pair), made(is);
            }
        }
        if (ctx->soft_limits && !r.travel) travel_check(p, ctx, a, b, line, &r);
    }
    g_defer = was;
    // A stopped run returns 0 before this point, keeping only the issues found so far.
    if (progress) progress->store(1000);
    return 1;
}

void gprev_check(gprev_t *p, const gprev_ctx *ctx, gprev_tool_spec lookup)
{
    // The check runs synchronously on the calling thread, writing sentences at once.
    gprev_snap *snap = gprev_snap_take(lookup);
    gprev_check_snap(p, ctx, snap, nullptr, nullptr, true);
    gprev_snap_free(snap);
}
