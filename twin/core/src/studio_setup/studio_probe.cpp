// Probing model: one static panel record that the probe panel draws. Cycles and dry runs go to
// the tool "probe_cycle" through the window's tool runner; the only command sent to the twin
// itself is the G10 L2 line that sets a work zero.
#include "studio_setup/studio_probe.h"

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "foundation/bridge.h"
#include "foundation/i18n.h"
#include "foundation/json.h"
#include "foundation/loc.h"
#include "foundation/plat.h"
#include "foundation/tr_format.h"
#include "stock/stock.h"
#include "studio/sgn.h"
#include "studio/studio.h"
#include "studio_setup/studio_setup_int.h"
#include "ui/bridge.h"

// The one panel record. Every public entry calls spr_panel first, which fills in its defaults on
// the first call.
static spr_panel_t spr_p;
// The plan-check (dry run) state, initialised by position. The values must follow the order of
// spr_dry_t's fields.
static spr_dry_t spr_d = {0, 0, 0, 0, -1e9, false, false, nullptr, "", "", 0, "", {}, 0, -1, -1};
// Parts of the last real run's answer: the calibration id for keeping it, and the P number and
// axis words for the zero line. Cleared at each start.
static spr_answer_t spr_a;
static bool spr_set_up;
// The machine's kept calibration as the last snapshot gave it, for the compensation line.
static char spr_cal_when[40];
// The ring diameter of the machine's kept calibration, written into the compensation line with the
// calibration's time.
static double spr_cal_ring;

// Translates "probe" strings at the moment of use. The tables below hold only i18n_mark'd English.
#define SPR_T(text) i18n_gettext("probe", text)

// key goes into the tool arguments as "cycle". points[0] is the default count and points[1] the
// "more" choice.
struct spr_cycle_row { const char *key, *name; int points[2]; };
// The index is the cycle number used everywhere: 0 edge, 1 corner, 2 bore, 3 boss, 4 surface, 5
// calibrate. It drives the switches, the field visibility and the zero texts.
static const spr_cycle_row spr_cycles[6] = {
    {"edge", i18n_mark("probe", "Edge"), {1, 2}},
    {"corner", i18n_mark("probe", "Corner"), {2, 3}},
    {"bore", i18n_mark("probe", "Bore centre"), {4, 8}},
    {"boss", i18n_mark("probe", "Boss centre"), {4, 8}},
    {"surface", i18n_mark("probe", "Z surface"), {4, 8}},
    {"calibrate", i18n_mark("probe", "Ring calibration"), {4, 8}},
};
// Indexed by spr_p.side, in the same order as the face names below.
static const char *const spr_side_keys[4] = {"x-", "x+", "y-", "y+"};
static const char *const spr_side_names[4] = {i18n_mark("probe", "Left (X−)"), i18n_mark("probe", "Right (X+)"),
                                              i18n_mark("probe", "Front (Y−)"), i18n_mark("probe", "Back (Y+)")};
static const char *const spr_corner_keys[4] = {"front-left", "front-right", "back-left", "back-right"};
static const char *const spr_corner_names[4] = {i18n_mark("probe", "Front left"), i18n_mark("probe", "Front right"),
                                                i18n_mark("probe", "Back left"), i18n_mark("probe", "Back right")};
// Indexed by the control's work offset number. The G10 L2 P number is this index plus one, so G54
// is P1.
static const char *const spr_wcs_names[9] = {"G54", "G55", "G56", "G57", "G58", "G59", "G59.1", "G59.2", "G59.3"};
// Indexed by spr_label(i). spr_title, for instance, uses 11 and 12 for Outside and Inside.
static const char *const spr_labels[32] = {
    i18n_mark("probe", "Touch-probe cycles"), i18n_mark("probe", "Results as measured"),
    i18n_mark("probe", "Which corner"), i18n_mark("probe", "Which face"), i18n_mark("probe", "Points"),
    i18n_mark("probe", "From the corner"), i18n_mark("probe", "Depth"), i18n_mark("probe", "Diameter"),
    i18n_mark("probe", "Start"), i18n_mark("probe", "Ring diameter"), i18n_mark("probe", "Position"),
    i18n_mark("probe", "Outside"), i18n_mark("probe", "Inside"), i18n_mark("probe", "From the blank"),
    i18n_mark("probe", "Given X Y"), i18n_mark("probe", "From the blank (the tube's bore)"),
    i18n_mark("probe", "Given"), i18n_mark("probe", "%s (below the top, the ball's centre)"),
    i18n_mark("probe", "as the ring's certificate says"), i18n_mark("probe", "Show the path in 3D"),
    i18n_mark("probe", "Start probing…"), i18n_mark("probe", "Start calibrating…"),
    i18n_mark("probe", "Copy the program"), i18n_mark("probe", "Measure again"),
    i18n_mark("probe", "Set the zero…"), i18n_mark("probe", "Keep for this machine"),
    i18n_mark("probe", "Don't keep"), i18n_mark("probe", "Inspection report (against the design part)"),
    i18n_mark("probe", "later"), i18n_mark("probe", "In the twin only"),
    i18n_mark("probe", "The twin's numbers show the method and the flow, not this machine's measuring accuracy."),
    i18n_mark("probe", "In the spindle"),
};

// ---- small helpers ---------------------------------------------------------------------------

static void spr_log(const char *fmt, ...)
{
    // Without a log sink nothing is formatted. The text is formatted into 1200 bytes, then copied
    // into a 600-byte line for the sink.
    if (!spr_p.on_log) return;
    char line[600];
    va_list ap;
    va_start(ap, fmt);
    char buf[1200];
    vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    ss_copy(line, sizeof line, buf);
    spr_p.on_log(line);
}

// Numbers outside 0..8 show as G54.
static const char *spr_wcs_name(int w) { return w >= 0 && w <= 8 ? spr_wcs_names[w] : "G54"; }

// A value is NAN when its field is empty or could not be read.
static bool spr_given(int i) { return !std::isnan(spr_p.values[i]); }

static void spr_field_text(int i)
{
    spr_field_t &f = spr_p.fields[i];
    double v = spr_p.values[i];
    // The ring diameter (field 3) always shows three decimals, as a certificate gives it. The
    // other fields use the shortest form. Rewriting a field also clears its error.
    ss_copy(f.text, sizeof f.text, std::isnan(v) ? "" : i == 3 ? Qn(Q_LEN, 3, v) : Qgn(Q_LEN, v));
    f.bad = false;
    f.reason[0] = 0;
}

static void spr_visibility(void)
{
    int c = spr_p.cycle;
    // Field 0 is the depth (edge, corner, bore, boss), 1 the inset from the corner, 2 the diameter
    // (bore, boss), 3 the ring diameter (calibrate), and 4 and 5 the given X and Y. spr_args sends
    // each value under the same conditions.
    spr_p.fields[0].shown = c <= 3;
    spr_p.fields[1].shown = c == 1;
    spr_p.fields[2].shown = c == 2 || c == 3;
    spr_p.fields[3].shown = c == 5;
    spr_p.fields[4].shown = spr_p.fields[5].shown = spr_p.at_given;
}

static uint32_t spr_fnv(uint32_t h, const char *s)
{
    // One FNV-1a step per byte. spr_update starts it from 2166136261 and chains the arguments with
    // the state key.
    for (; *s; s++) h = (h ^ (unsigned char)*s) * 16777619u;
    return h;
}

// ---- panel and setters -----------------------------------------------------------------------

spr_panel_t *spr_panel(void)
{
    // Defaults on the first call: an edge at 1 point, depth 3 and inset 5, the other fields empty,
    // nothing found, cal_state -1 (no probe known) and rev 1.
    if (spr_set_up) return &spr_p;
    spr_set_up = true;
    spr_p.cycle = 0;
    spr_p.points = 1;
    spr_p.values[0] = 3;
    spr_p.values[1] = 5;
    for (int i = 2; i < 6; i++) spr_p.values[i] = NAN;
    for (double &f : spr_p.found) f = NAN;
    spr_p.not_shadow = true;
    spr_p.cal_state = -1;
    for (int i = 0; i < 6; i++) spr_field_text(i);
    spr_visibility();
    spr_p.rev = 1;
    return &spr_p;
}

static void spr_changed(void)
{
    // The cycle and at_given decide which fields are shown, so both setters that change them come
    // through here.
    spr_visibility();
    spr_p.dirty = true;
}

void spr_set_cycle(int c)
{
    spr_panel();
    // Out-of-range or unchanged cycles are ignored. A new cycle starts at its smaller point count,
    // so switching to a bore gives 4.
    if (c < 0 || c > 5 || c == spr_p.cycle) return;
    spr_p.cycle = c;
    spr_p.points = spr_cycles[c].points[0];
    spr_changed();
}

void spr_set_side(int s)
{
    spr_panel();
    // Side, corner and inside only change the arguments, so they mark the panel dirty without
    // recomputing visibility.
    if (s < 0 || s > 3 || s == spr_p.side) return;
    spr_p.side = s;
    spr_p.dirty = true;
}

void spr_set_corner(int c)
{
    spr_panel();
    if (c < 0 || c > 3 || c == spr_p.corner) return;
    spr_p.corner = c;
    spr_p.dirty = true;
}

void spr_set_inside(bool b)
{
    spr_panel();
    if (b == spr_p.inside) return;
    spr_p.inside = b;
    spr_p.dirty = true;
}

void spr_set_points(bool more)
{
    spr_panel();
    // more picks the cycle's larger count: a corner goes from 2 to 3, a bore from 4 to 8.
    int p = spr_cycles[spr_p.cycle].points[more ? 1 : 0];
    if (p == spr_p.points) return;
    spr_p.points = p;
    spr_changed();
}

void spr_set_at_given(bool b)
{
    spr_panel();
    if (b == spr_p.at_given) return;
    spr_p.at_given = b;
    spr_changed();
}

void spr_set_field(int i, const char *text)
{
    spr_panel();
    if (i < 0 || i > 5) return;
    spr_field_t &f = spr_p.fields[i];
    // Clearing an already empty field returns early, and so does setting the same text, so neither
    // bumps rev.
    if (!text || !*text) {
        if (!f.text[0] && std::isnan(spr_p.values[i])) return;
        f.text[0] = 0;
        spr_p.values[i] = NAN;
        f.bad = false;
        f.reason[0] = 0;
    } else {
        if (!strcmp(f.text, text)) return;
        ss_copy(f.text, sizeof f.text, text);
        double v = NAN;
        // A readable text sets the value, and reason says how it was read. An unreadable one sets
        // NAN and bad with q_why's explanation. A bad field blocks ready only while it is shown.
        if (q_parse(Q_LEN, f.text, &v)) {
            f.bad = false;
            spr_p.values[i] = v;
            ss_copy(f.reason, sizeof f.reason, q_reads(Q_LEN, f.text));
        } else {
            f.bad = true;
            spr_p.values[i] = NAN;
            ss_copy(f.reason, sizeof f.reason, q_why(Q_LEN, f.text));
        }
    }
    spr_changed();
}

void spr_on_log(void (*fn)(const char *line)) { spr_p.on_log = fn; }

// Each call with true stamps the time. spr_shown_recently counts the panel as shown for one second
// after that, so it has to be called again while the panel stays on screen. False pushes the stamp
// far into the past.
void spr_visible(bool shown) { spr_d.visible_at = shown ? plat_now() : -1e9; }

// ---- word tables -------------------------------------------------------------------------------

const char *spr_cycle_name(int c) { return c >= 0 && c < 6 ? SPR_T(spr_cycles[c].name) : ""; }
const char *spr_side_name(int s) { return s >= 0 && s < 4 ? SPR_T(spr_side_names[s]) : ""; }
const char *spr_corner_name(int c) { return c >= 0 && c < 4 ? SPR_T(spr_corner_names[c]) : ""; }
const char *spr_label(int i) { return i >= 0 && i < 32 ? SPR_T(spr_labels[i]) : ""; }

const char *spr_points_name(bool more)
{
    int c = spr_panel()->cycle;
    // Edge and corner word their larger count as including the turn. Every other cycle, calibrate
    // and surface included, says 4 or 8 points.
    if (c == 0) return more ? i18n_gettext("probe", "2 points (the turn too)") : i18n_gettext("probe", "1 point");
    if (c == 1) return more ? i18n_gettext("probe", "3 points (the turn too)") : i18n_gettext("probe", "2 points");
    return more ? i18n_gettext("probe", "8 points") : i18n_gettext("probe", "4 points");
}

// ---- tool arguments ----------------------------------------------------------------------------

static void spr_args(bool dry, jb_buf *b)
{
    // The dry run's text is also hashed into the signature (spr_update), so a change in any
    // argument asks for a new plan. A default edge reads
    // {"machine":"window","cycle":"edge","side":"x-","points":1,"depth":3.000000,"dry":true}.
    const spr_panel_t &p = spr_p;
    jb_puts(b, "{\"machine\":\"window\",\"cycle\":");
    jb_str(b, spr_cycles[p.cycle].key);
    switch (p.cycle) {
    case 0:
        jb_puts(b, ",\"side\":");
        jb_str(b, spr_side_keys[p.side]);
        jb_putf(b, ",\"points\":%d", p.points);
        break;
    case 1:
        jb_puts(b, ",\"corner\":");
        jb_str(b, spr_corner_keys[p.corner]);
        jb_putf(b, ",\"inside\":%s", p.inside ? "true" : "false");
        // The inset, diameters and depth are sent only when given. When a value is left out, the
        // tool uses its own choice.
        if (spr_given(1)) jb_putf(b, ",\"inset\":%.6f", p.values[1]);
        jb_putf(b, ",\"points\":%d", p.points);
        break;
    case 2:
    case 3:
        jb_putf(b, ",\"points\":%d", p.points);
        if (spr_given(2)) jb_putf(b, ",\"d\":%.6f", p.values[2]);
        break;
    case 5:
        if (spr_given(3)) jb_putf(b, ",\"d\":%.6f", p.values[3]);
        // A real calibration run asks the tool not to keep it. Keeping is a separate call made by
        // spr_cal_keep with the answer's cal_id.
        if (!dry) jb_puts(b, ",\"keep\":false");
        break;
    default:
        break;
    }
    if (p.cycle <= 3 && spr_given(0)) jb_putf(b, ",\"depth\":%.6f", p.values[0]);
    // A given position goes only with both X and Y. With either missing, spr_why blocks the start.
    if (p.at_given && spr_given(4) && spr_given(5)) jb_putf(b, ",\"at\":[%.6f,%.6f]", p.values[4], p.values[5]);
    if (dry) jb_puts(b, ",\"dry\":true");
    jb_puts(b, "}");
}

// ---- the probe card ----------------------------------------------------------------------------

static void spr_probe_card(const bridge_state_t *s)
{
    char key[512];
    // The card is rebuilt only when this key or the shadow flag changes. Clearing card_key
    // (spr_relocale, the self-test) forces a rebuild.
    snprintf(key, sizeof key, "%s|%d|%d|%s|%s|%.6f", s->tool_spec, s->ctl.tool, s->probe_cal.have, s->probe_cal.when,
             s->probe_cal.by, s->probe_cal.ring_d);
    bool shadow = s->shadow.on;
    if (!strcmp(key, spr_p.card_key) && shadow == spr_p.shadow) return;
    ss_copy(spr_p.card_key, sizeof spr_p.card_key, key);
    spr_p.shadow = shadow;
    spr_p.not_shadow = !shadow;
    spr_p.dirty = true;
    stock_tool_t t = {};
    char msg[200];
    // An empty spec, a spec that stock_parse_tool rejects, or a tool that is not a probe all leave
    // the card without a probe. Its title is the tool's name, or "no tool".
    if (!s->tool_spec[0] || !stock_parse_tool(s->tool_spec, &t, msg, sizeof msg) || t.kind != TOOL_PROBE) {
        spr_p.has_probe = false;
        spr_p.cal_state = -1;
        spr_p.cal_word[0] = 0;
        const char *name = s->tool_spec[0] ? sm_tool_name(s->tool_spec) : nullptr;
        ss_copy(spr_p.probe_title, sizeof spr_p.probe_title, name && *name ? name : i18n_gettext("probe", "no tool"));
        ss_copy(spr_p.cal_line, sizeof spr_p.cal_line,
                 i18n_gettext("probe", "Put the touch probe in the spindle to probe (the Tool step: \"probe 2 L30\")."));
        return;
    }
    spr_p.has_probe = true;
    char ball[48], len[48] = "";
    ss_copy(ball, sizeof ball, Qdia(Q_LEN, t.diameter));
    if (t.stick_out > 0) ss_copy(len, sizeof len, Qdia(Q_LEN, t.stick_out));
    int tool = s->ctl.tool;
    if (len[0]) {
        if (tool > 0) tr_snprintf(spr_p.probe_title, sizeof spr_p.probe_title, i18n_gettext("probe", "T%d touch probe Ø%s · L%s"), tool, ball, len);
        else tr_snprintf(spr_p.probe_title, sizeof spr_p.probe_title, i18n_gettext("probe", "Touch probe Ø%s · L%s"), ball, len);
    } else if (tool > 0) {
        tr_snprintf(spr_p.probe_title, sizeof spr_p.probe_title, i18n_gettext("probe", "T%d touch probe Ø%s"), tool, ball);
    } else {
        tr_snprintf(spr_p.probe_title, sizeof spr_p.probe_title, i18n_gettext("probe", "Touch probe Ø%s"), ball);
    }
    const auto &c = s->probe_cal;
    // The calibration counts only when it was made with this ball, within 1e-6. The time shown is
    // the five characters from offset 11 of when, taken only when when is longer than 15.
    if (c.have && fabs(c.ball_d - t.diameter) <= 1e-6) {
        spr_p.cal_state = 0;
        char hm[8] = "";
        if (strlen(c.when) > 15) ss_copy(hm, 6, c.when + 11);
        tr_snprintf(spr_p.cal_word, sizeof spr_p.cal_word, i18n_gettext("probe", "Calibrated %s"), hm);
        char by[120];
        // An empty author or "user" reads "by you"; any other author is named.
        if (!c.by[0] || !strcmp(c.by, "user")) ss_copy(by, sizeof by, i18n_gettext("probe", "by you"));
        else tr_snprintf(by, sizeof by, i18n_gettext("probe", "by %s"), c.by);
        char ring[48];
        snprintf(ring, sizeof ring, "%.3f", c.ring_d);
        tr_snprintf(spr_p.cal_line, sizeof spr_p.cal_line, i18n_gettext("probe", "Calibration: ring Ø%s, this machine · %s"), ring, by);
        return;
    }
    spr_p.cal_state = 1;
    ss_copy(spr_p.cal_word, sizeof spr_p.cal_word, i18n_gettext("probe", "Not calibrated"));
    // A calibration made with another ball is named with both diameters. Without one, the line
    // warns that results are off by the pretravel.
    if (c.have && c.ball_d > 0) {
        char other[48], ring[48];
        ss_copy(other, sizeof other, Qdia(Q_LEN, c.ball_d));
        ss_copy(ring, sizeof ring, Qdia(Q_LEN, c.ring_d));
        tr_snprintf(spr_p.cal_line, sizeof spr_p.cal_line,
                    i18n_gettext("probe", "This machine's calibration was made with a Ø%s ball (ring Ø%s); this probe's ball is Ø%s - "
                          "calibrate it in a ring gauge on its own."),
                    other, ring, ball);
    } else {
        ss_copy(spr_p.cal_line, sizeof spr_p.cal_line,
                 i18n_gettext("probe", "Uncalibrated, the results are off by a pretravel: a bore measures two pretravels large, a boss "
                       "two small. Calibrate in a ring gauge first."));
    }
}

// ---- checks ------------------------------------------------------------------------------------

static void spr_add(spr_check_t *list, int *n, int level, const char *text, const char *detail)
{
    // At most eight checks, the size of the lists; later ones are dropped. Level 0 is fine, 1 a
    // note, and 2 blocks a start (see the ready test in spr_update).
    if (*n >= 8) return;
    spr_check_t &c = list[(*n)++];
    c.level = level;
    ss_copy(c.text, sizeof c.text, text);
    ss_copy(c.detail, sizeof c.detail, detail ? detail : "");
}

static void spr_probe_check(bool triggered, int level, spr_check_t *list, int *n)
{
    // A negative level lets the panel choose from its own state. Otherwise the level is the one
    // the tool's answer gave.
    if (!spr_p.has_probe) spr_add(list, n, level < 0 ? 2 : level, i18n_gettext("probe", "The spindle holds no touch probe"), "");
    else if (triggered)
        spr_add(list, n, level < 0 ? 2 : level,
                i18n_gettext("probe", "The probe input reads triggered: the probe touches something, or it is not connected"), "");
    else spr_add(list, n, level < 0 ? 0 : level, i18n_gettext("probe", "A touch probe in the spindle, not triggered"), i18n_gettext("probe", "(input: open)"));
}

static void spr_machine_check(const char *state, bool homed, bool spinning, int level, spr_check_t *list, int *n)
{
    char text[200];
    int lv;
    // The spindle turning is tested first, so it blocks even when the machine is idle and homed.
    // An Alarm is only a note, and any other state, such as "Run", blocks.
    if (spinning) lv = 2, ss_copy(text, sizeof text, i18n_gettext("probe", "The spindle turns: stop it first (M5)"));
    else if (!strcmp(state, "Idle") && homed) lv = 0, ss_copy(text, sizeof text, i18n_gettext("probe", "The spindle stands, the machine is homed and idle"));
    else if (!strcmp(state, "Idle")) lv = 1, ss_copy(text, sizeof text, i18n_gettext("probe", "Not homed yet: the cycle homes the machine first"));
    else if (!strcmp(state, "Alarm")) lv = 1, ss_copy(text, sizeof text, i18n_gettext("probe", "In an alarm: the cycle resets and homes the machine first"));
    else lv = 2, tr_snprintf(text, sizeof text, i18n_gettext("probe", "The machine is %s, not idle"), state);
    spr_add(list, n, level < 0 ? lv : level, text, "");
}

static int spr_level(json_node *e)
{
    // A missing level counts as ok, and so does any word other than "bad" or "warn".
    const char *l = json_str(json_get(e, "level"), "ok");
    return !strcmp(l, "bad") ? 2 : !strcmp(l, "warn") ? 1 : 0;
}

static void spr_depth_line(json_node *e, int lv, spr_check_t *list, int *n)
{
    double d = json_num(json_get(e, "depth"), 0);
    char dt[48], half[48], text[200], detail[120] = "";
    ss_copy(dt, sizeof dt, Qg(Q_LEN, d));
    ss_copy(half, sizeof half, Qg(Q_LEN, 0.5));
    json_node *body = json_get(e, "limit_body"), *pr = json_get(e, "protrude");
    // The probe's body reaching the blank wins first. Depth 12 with limit_body 10 at level 2 gives
    // the body sentence.
    if (lv == 2 && body && d > json_num(body, 0) + 1e-9) {
        tr_snprintf(text, sizeof text, i18n_gettext("probe", "Depth %s: the probe's body would touch the blank below %s - less depth"), dt,
                    Qg(Q_LEN, json_num(body, 0)));
    } else if (!pr) {
        if (lv == 2) tr_snprintf(text, sizeof text, i18n_gettext("probe", "Depth %s: the tip would come within %s of the blank's bottom - less depth"), dt, half);
        else if (spr_p.cycle == 4) ss_copy(text, sizeof text, i18n_gettext("probe", "The surface touched from above"));
        else tr_snprintf(text, sizeof text, i18n_gettext("probe", "Depth %s below the top"), dt);
    } else {
        char prt[48];
        ss_copy(prt, sizeof prt, Qg(Q_LEN, json_num(pr, 0)));
        double limit = json_num(json_get(e, "limit"), INFINITY);
        // With protrude, a blocked depth beyond limit names the jaws. A blocked depth within it
        // falls back to the bottom margin. Otherwise the depth is enough, and the detail explains
        // why by level.
        if (lv == 2 && d > limit + 1e-9)
            tr_snprintf(text, sizeof text, i18n_gettext("probe", "Depth %s: the blank stands %s above the jaws, %s deep at most"), dt, prt,
                        Qg(Q_LEN, limit));
        else if (lv == 2)
            tr_snprintf(text, sizeof text, i18n_gettext("probe", "Depth %s: the tip would come within %s of the blank's bottom - less depth"), dt, half);
        else {
            tr_snprintf(text, sizeof text, i18n_gettext("probe", "Depth %s, the blank stands %s above the jaws: enough"), dt, prt);
            if (lv == 1) tr_snprintf(detail, sizeof detail, i18n_gettext("probe", "(not in the setup: %s taken)"), prt);
            else tr_snprintf(detail, sizeof detail, i18n_gettext("probe", "(no deeper than that less the ball's radius and %s)"), Qgn(Q_LEN, 0.5));
        }
    }
    spr_add(list, n, lv, text, detail);
}

static void spr_checks_dry(json_node *checks, bool after_homing, bool stale, spr_check_t *list, int *n)
{
    // Reads the tool's check list in order until eight lines are full.
    for (size_t i = 0; checks && checks->kind == JSON_ARRAY && i < checks->count && *n < 8; i++) {
        json_node *e = json_at(checks, i);
        const char *key = json_str(json_get(e, "key"), "");
        int lv = spr_level(e);
        char text[200];
        if (!strcmp(key, "shadow")) {
            spr_add(list, n, lv, i18n_gettext("probe", "The twin follows a real machine: probe there with its own control"), "");
        } else if (!strcmp(key, "probe")) {
            // When stale, the probe and machine entries are skipped. spr_checks has already added
            // live lines for them from the current state.
            if (!stale) spr_probe_check(!strcmp(json_str(json_get(e, "input"), ""), "triggered"), lv, list, n);
        } else if (!strcmp(key, "machine")) {
            if (!stale)
                spr_machine_check(json_str(json_get(e, "state"), "?"), json_flag(json_get(e, "homed"), false),
                                  json_num(json_get(e, "spindle_rpm"), 0) > 1, lv, list, n);
        } else if (!strcmp(key, "limits")) {
            if (lv == 0)
                spr_add(list, n, 0,
                        after_homing ? i18n_gettext("probe", "Every move within the soft limits it will have after homing (the twin's estimate)")
                                     : i18n_gettext("probe", "Every move within the soft limits"),
                        i18n_gettext("probe", "(a fast touch going its whole way too)"));
            else if (lv == 1) spr_add(list, n, 1, i18n_gettext("probe", "The soft limits are not known: the moves are not checked against them"), "");
            else
                spr_add(list, n, 2,
                        after_homing ? i18n_gettext("probe", "A move goes outside the soft limits it will have after homing (the twin's estimate)")
                                     : i18n_gettext("probe", "A move goes outside the soft limits"),
                        "");
        } else if (!strcmp(key, "safe_z")) {
            json_node *tip = json_get(e, "tip_top_mm"), *top = json_get(e, "top_mm");
            if (lv == 2 && (!tip || !top)) {
                ss_copy(text, sizeof text, i18n_gettext("probe", "No room above the blank to move across: a shorter probe, or the blank lower"));
            } else if (lv == 2) {
                char a[48], b[48];
                ss_copy(a, sizeof a, Qg(Q_LEN, json_num(tip, 0)));
                ss_copy(b, sizeof b, Qg(Q_LEN, json_num(top, 0)));
                tr_snprintf(text, sizeof text,
                            i18n_gettext("probe", "No room above the blank to move across: with Z at its top the probe's tip is %s over "
                                  "the table, the set-up's top %s - %s short. A shorter probe, or the blank lower"),
                            a, b, Qg(Q_LEN, json_num(json_get(e, "short_mm"), 0)));
            } else {
                const char *fx = json_str(json_get(e, "fixture"), "");
                char z[48];
                ss_copy(z, sizeof z, Q(Q_LEN, 1, json_num(json_get(e, "safe_z_work"), 0)));
                const char *fmt = !strcmp(fx, "vise") ? i18n_gettext("probe", "Safe height Z %s, %s above the blank and the jaws")
                                  : (!strcmp(fx, "clamps") || !strcmp(fx, "vblock"))
                                      ? i18n_gettext("probe", "Safe height Z %s, %s above the blank and its fixture")
                                      : i18n_gettext("probe", "Safe height Z %s, %s above the blank");
                tr_snprintf(text, sizeof text, fmt, z, Qg(Q_LEN, json_num(json_get(e, "over_mm"), 0)));
            }
            spr_add(list, n, lv, text, "");
        } else if (!strcmp(key, "depth")) {
            spr_depth_line(e, lv, list, n);
        } else {
            // An unknown key shows the answer's own text, or else the key itself.
            const char *t = json_str(json_get(e, "text"), "");
            spr_add(list, n, lv, *t ? t : key, "");
        }
    }
}

// ---- the update --------------------------------------------------------------------------------

static void spr_dry_done(uintptr_t value, const char *result, const char *error);
static void spr_result_words(json_node *sc);

// Counts the panel as shown for one second after spr_visible(true).
static bool spr_shown_recently(void) { return plat_now() - spr_d.visible_at < 1.0; }

static void spr_take_state(const bridge_state_t *s)
{
    spr_p.have_state = true;
    ss_copy(spr_p.tool_spec, sizeof spr_p.tool_spec, s->tool_spec);
    ss_copy(spr_p.state_name, sizeof spr_p.state_name, s->state);
    spr_p.idle = !strcmp(s->state, "Idle");
    // Homed needs the three lowest bits all set (7), one bit per axis in this mask.
    spr_p.homed = (s->homed & 7u) == 7u;
    spr_p.example_busy = s->example.busy;
    spr_p.spinning = s->spindle.rpm > 1;
    spr_p.probe_triggered = s->probe;
    spr_p.wcs = s->ctl.wcs;
    for (int i = 0; i < 3; i++) spr_p.g92[i] = s->ctl.g92[i];
    spr_p.tlo = s->ctl.tlo;
    // The kept calibration is copied for the compensation line, which is written later from a
    // result and has no snapshot.
    ss_copy(spr_cal_when, sizeof spr_cal_when, s->probe_cal.have ? s->probe_cal.when : "");
    spr_cal_ring = s->probe_cal.ring_d;
    spr_probe_card(s);
}

static void spr_take_progress(void)
{
    // Progress is read only while a run is going on, and it marks the panel dirty only when the
    // text changed.
    if (spr_p.stage != 1) return;
    char prog[200];
    sgn_tool_progress(prog, sizeof prog);
    if (prog[0] && strcmp(prog, spr_p.progress)) {
        ss_copy(spr_p.progress, sizeof spr_p.progress, prog);
        spr_p.dirty = true;
    }
}

static void spr_live_checks(spr_check_t *list, int *n)
{
    // Both lines use level -1, so the panel picks their level from the copied state.
    spr_probe_check(spr_p.probe_triggered, -1, list, n);
    spr_machine_check(spr_p.state_name, spr_p.homed, spr_p.spinning, -1, list, n);
}

static void spr_checks(void)
{
    spr_p.n_checks = 0;
    if (!spr_p.have_state) return;
    // The dry answer is parsed on each call. after is set when the answer says not homed and gives
    // a home_shift, so the limit lines speak of the limits after homing.
    json_node *ans = spr_d.answer ? json_parse(spr_d.answer, nullptr, 0) : nullptr;
    bool after = ans && !json_flag(json_get(ans, "homed"), true) && json_get(ans, "home_shift");
    // An answer for the current signature gives the full list. It is reworded only when the answer
    // or the locale changed since the last time; otherwise the cached lines are copied back.
    if (ans && spr_d.answered_sig == spr_d.sig) {
        if (spr_d.cached_for == spr_d.answered && spr_d.cached_loc == loc_serial()) {
            memcpy(spr_p.checks, spr_d.cached_checks, sizeof spr_p.checks);
            spr_p.n_checks = spr_d.cached_n;
        } else {
            spr_checks_dry(json_get(ans, "checks"), after, false, spr_p.checks, &spr_p.n_checks);
            memcpy(spr_d.cached_checks, spr_p.checks, sizeof spr_p.checks);
            spr_d.cached_n = spr_p.n_checks;
            spr_d.cached_for = spr_d.answered;
            spr_d.cached_loc = loc_serial();
        }
    } else if (ans) {
        spr_live_checks(spr_p.checks, &spr_p.n_checks);
        spr_checks_dry(json_get(ans, "checks"), after, true, spr_p.checks, &spr_p.n_checks);
    } else {
        spr_live_checks(spr_p.checks, &spr_p.n_checks);
        // With no answer, the call's error is shown only when it belongs to the current signature.
        // Otherwise a note says the checks come at the start.
        if (spr_d.error[0] && spr_d.answered_sig == spr_d.sig) spr_add(spr_p.checks, &spr_p.n_checks, 2, spr_d.error, "");
        else spr_add(spr_p.checks, &spr_p.n_checks, 1, i18n_gettext("probe", "The soft limits, the safe height and the depth are checked as it starts"), "");
    }
    json_free(ans);
}

static void spr_why(void)
{
    const char *w = "";
    // The first matching reason wins, in this order. An empty why means nothing here blocks a
    // start.
    if (spr_p.shadow) w = i18n_gettext("probe", "The twin follows a real machine: probe there with its own control");
    else if (spr_p.stage == 1 || (sgn_tool_busy() && !spr_d.running)) w = i18n_gettext("probe", "A call to the twin's tools is going on");
    else if (spr_p.example_busy) w = i18n_gettext("probe", "An example part is being set up: wait until it is ready");
    else if (spr_p.at_given && (!spr_given(4) || !spr_given(5))) w = i18n_gettext("probe", "Give X and Y, or start from the blank");
    else if (spr_p.cycle == 5 && !spr_given(3)) w = i18n_gettext("probe", "Give the ring's diameter");
    ss_copy(spr_p.why, sizeof spr_p.why, w);
}

static void spr_relocale(void)
{
    // Fields holding an error keep the user's text. The others are rewritten in the new locale's
    // number format.
    for (int i = 0; i < 6; i++)
        if (!spr_p.fields[i].bad) spr_field_text(i);
    spr_visibility();
    spr_p.card_key[0] = 0;
    // A shown result is reworded from the kept JSON, so the result texts follow the new language
    // without a new run.
    if (spr_p.stage == 2 && spr_p.result_json) {
        json_node *sc = json_parse(spr_p.result_json, nullptr, 0);
        if (sc) spr_result_words(sc);
        json_free(sc);
    }
    spr_p.dirty = true;
}

static void spr_maybe_dry(void)
{
    // A plan is asked only while the panel is shown, nothing is running and the tool runner is
    // free.
    if (!spr_shown_recently() || spr_p.stage != 0 || spr_d.running || sgn_tool_busy()) return;
    // It waits 0.25 s after the last signature change, so typing does not start a call per
    // keystroke, and asks once per signature.
    if (plat_now() - spr_d.sig_changed_at < 0.25 || spr_d.sig == spr_d.asked_sig) return;
    spr_d.asked_sig = spr_d.sig;
    jb_buf b = {};
    spr_args(true, &b);
    // running holds whether the runner took the call, so a refused call is asked again only after
    // the signature changes.
    spr_d.running = sgn_tool_start_ui("probe_cycle", b.text, spr_dry_done, 0);
    jb_free(&b);
}

void spr_update(const bridge_state_t *s)
{
    // -1 means not seen yet. The first call records the locale without rewording anything.
    static int32_t seen_loc = -1;
    spr_panel();
    if (loc_serial() != seen_loc) {
        if (seen_loc != -1) spr_relocale();
        seen_loc = loc_serial();
    }
    if (s) spr_take_state(s);
    spr_take_progress();
    // While hidden and not running, only the rev bump for pending changes is published. No plan is
    // asked and no checks are rebuilt.
    if (!spr_shown_recently() && spr_p.stage != 1) {
        if (spr_p.dirty) spr_p.rev++, spr_p.dirty = false;
        return;
    }
    // With no snapshot (spr_start passes null), the previous state key stays, so the signature
    // changes only with the arguments.
    if (s)
        snprintf(spr_d.state_key, sizeof spr_d.state_key, "|%s|%s|%u|%d|%d|%u|%d|%d|%d|%.4f %.4f %.4f|%.4f %.4f %.4f|%.4f",
                 s->tool_spec, s->state, s->homed, spr_p.spinning, s->probe, (unsigned)s->setup.version, s->ctl.wcs,
                 s->shadow.on, s->ctl.hm, s->ctl.wcs_off[0], s->ctl.wcs_off[1], s->ctl.wcs_off[2], s->ctl.g92[0],
                 s->ctl.g92[1], s->ctl.g92[2], s->ctl.tlo);
    jb_buf b = {};
    spr_args(true, &b);
    // The signature hashes the dry arguments and then the state key. A change in either one
    // restarts the 0.25 s wait.
    uint32_t sig = spr_fnv(spr_fnv(2166136261u, b.text), spr_d.state_key);
    jb_free(&b);
    if (sig != spr_d.sig) spr_d.sig = sig, spr_d.sig_changed_at = plat_now();
    spr_maybe_dry();
    // The checks, ready and why are kept from before the rebuild, so rev is bumped only when
    // something the panel shows changed.
    spr_check_t before[8];
    int n_before = spr_p.n_checks;
    memcpy(before, spr_p.checks, sizeof before);
    bool ready_before = spr_p.ready;
    char why_before[240];
    ss_copy(why_before, sizeof why_before, spr_p.why);
    spr_checks();
    spr_why();
    // Ready needs no blocking reason, no check at level 2, and no shown field with an error. A bad
    // field that is hidden does not count.
    bool ok = !spr_p.why[0];
    for (int i = 0; i < spr_p.n_checks; i++) ok = ok && spr_p.checks[i].level < 2;
    for (int i = 0; i < 6; i++) ok = ok && !(spr_p.fields[i].shown && spr_p.fields[i].bad);
    spr_p.ready = ok;
    char touch[300];
    // The feeds are fixed numbers formatted into a translated line. Comparing the line below
    // catches a change of language.
    tr_snprintf(touch, sizeof touch, i18n_gettext("probe", "Each touch: a protected move G38.3 F%d → a fast touch F%d → back off → a slow touch F%d."),
                600, 300, 20);
    bool changed = n_before != spr_p.n_checks || memcmp(before, spr_p.checks, sizeof before) ||
                   ready_before != spr_p.ready || strcmp(why_before, spr_p.why) || strcmp(touch, spr_p.touch_line);
    ss_copy(spr_p.touch_line, sizeof spr_p.touch_line, touch);
    if (changed || spr_p.dirty) spr_p.rev++, spr_p.dirty = false;
}

// ---- starting and answers ----------------------------------------------------------------------

static void spr_done(uintptr_t value, const char *result, const char *error);
static void spr_keep_done(uintptr_t value, const char *result, const char *error);

bool spr_start(void)
{
    // The update runs first so ready reflects the present state.
    spr_update(nullptr);
    if (!spr_p.ready) return false;
    // While a plan call is going on, the start is deferred: spr_dry_done calls spr_start again
    // when it finishes. True here means accepted, not started.
    if (spr_d.running) {
        spr_d.start_after = true;
        return true;
    }
    jb_buf b = {};
    spr_args(false, &b);
    spr_a = spr_answer_t{};
    // The cycle that ran is recorded, so the result is worded for it even if the panel's cycle
    // changes afterwards.
    spr_p.result_cycle = spr_p.cycle;
    spr_p.started_at = plat_now();
    spr_p.started_utc = plat_utc();
    spr_p.progress[0] = 0;
    bool took = sgn_tool_start_ui("probe_cycle", b.text, spr_done, 0);
    jb_free(&b);
    // The stage moves to running only when the runner took the call. A refused start returns false
    // with the stage unchanged.
    if (took) {
        spr_p.stage = 1;
        spr_log(i18n_gettext("probe", "» Probe cycle: %s"), spr_cycle_name(spr_p.cycle));
    }
    spr_p.dirty = true;
    spr_update(nullptr);
    return took;
}

void spr_again(void)
{
    // Does nothing during a run. From a result or a failure it goes back to the setup stage and
    // clears the failure text.
    if (spr_p.stage == 1) return;
    spr_p.stage = 0;
    spr_p.fail_text[0] = 0;
    spr_p.dirty = true;
}

// The answer's failure: its "error", else the call's error, else the first content text, else
// the parser's message.
static void spr_fail_of(json_node *root, const char *error, const char *parse_err, char *out, size_t size)
{
    const char *e = json_str(json_path(root, "structuredContent.error"), "");
    if (!*e && error && *error) e = error;
    if (!*e && root) e = json_str(json_get(json_at(json_get(root, "content"), 0), "text"), "");
    if (!*e) e = parse_err;
    ss_copy(out, size, e);
}

static void spr_lines(json_node *arr, const char *sep, bool after_each, char *out, size_t size)
{
    // after_each puts sep after every line, so ["G0 Z5","G38.3 X-10"] gives "G0 Z5\nG38.3 X-10\n".
    // Without it, sep goes only between lines and there is no final line feed.
    jb_buf b = {};
    for (size_t i = 0; arr && arr->kind == JSON_ARRAY && i < arr->count; i++) {
        if (i && !after_each) jb_puts(&b, sep);
        jb_puts(&b, json_str(json_at(arr, i), ""));
        if (after_each) jb_puts(&b, sep);
    }
    ss_copy(out, size, b.text ? b.text : "");
    jb_free(&b);
}

static void spr_done(uintptr_t, const char *result, const char *error)
{
    // The duration is measured from spr_start's plat_now. The previous result's JSON is freed
    // whether or not this run succeeds.
    spr_p.took = plat_now() - spr_p.started_at;
    free(spr_p.result_json);
    spr_p.result_json = nullptr;
    char err[300] = "";
    json_node *root = result ? json_parse(result, err, sizeof err) : nullptr;
    json_node *sc = json_get(root, "structuredContent");
    spr_lines(json_get(sc, "program"), "\n", true, spr_p.program, sizeof spr_p.program);
    // Success needs a structuredContent with a "result" and no "error". Its serialised form is
    // kept so spr_relocale can reword it later.
    if (sc && !*json_str(json_get(sc, "error"), "") && json_get(sc, "result")) {
        jb_buf b = {};
        jb_json(&b, sc);
        spr_p.result_json = jb_take(&b);
        // zero_ready is cleared so the next spr_zero takes the axes from this result.
        spr_p.zero_ready = false;
        spr_p.stage = 2;
        spr_result_words(sc);
        spr_p.cal_kept = json_get(sc, "calibration_kept") != nullptr;
        ss_copy(spr_a.cal_id, sizeof spr_a.cal_id, json_str(json_get(sc, "cal_id"), ""));
        json_node *sp = json_get(sc, "set_parts");
        // The tool's set_parts, when present, supply the P number and ready-made axis words.
        // spr_zero_line prefers them over values it computes itself.
        spr_a.set_p = (int)json_num(json_get(sp, "p"), 0);
        const char *k[3] = {"x", "y", "z"};
        for (int i = 0; i < 3; i++) ss_copy(spr_a.set_word[i], 32, json_str(json_get(sp, k[i]), ""));
        spr_p.fail_text[0] = 0;
        spr_log(i18n_gettext("probe", "» Probe cycle done: %s"), spr_p.result_title);
    } else {
        // Stage 3 shows the failure. The text comes from spr_fail_of's order of sources.
        spr_p.stage = 3;
        spr_fail_of(root, error, err, spr_p.fail_text, sizeof spr_p.fail_text);
        spr_log(i18n_gettext("probe", "» Probe cycle failed: %s"), spr_p.fail_text);
    }
    json_free(root);
    spr_p.dirty = true;
}

static void spr_dry_done(uintptr_t, const char *result, const char *error)
{
    spr_d.running = false;
    // The answer is tied to the signature it was asked for, which may already be older. answered
    // counts answers so the check cache and spr_plan's callers can tell a new one.
    spr_d.answered_sig = spr_d.asked_sig;
    free(spr_d.answer);
    spr_d.answer = nullptr;
    spr_d.answered++;
    spr_d.program[0] = spr_d.error[0] = 0;
    char err[300] = "";
    json_node *root = result ? json_parse(result, err, sizeof err) : nullptr;
    json_node *sc = json_get(root, "structuredContent");
    // Only an answer with checks is kept. Anything else becomes an error, falling back to the
    // parser's message or "the call failed".
    if (sc && json_get(sc, "checks")) {
        jb_buf b = {};
        jb_json(&b, sc);
        spr_d.answer = jb_take(&b);
        spr_lines(json_get(sc, "program"), "\n", false, spr_d.program, sizeof spr_d.program);
    } else {
        spr_fail_of(root, error, "", spr_d.error, sizeof spr_d.error);
        if (!spr_d.error[0]) ss_copy(spr_d.error, sizeof spr_d.error, err[0] ? err : "the call failed");
    }
    json_free(root);
    spr_p.dirty = true;
    // Runs a start that spr_start deferred while this plan was being checked.
    if (spr_d.start_after) {
        spr_d.start_after = false;
        spr_start();
    }
}

void spr_cal_keep(void)
{
    // Only after a calibration result that has an id and is not yet kept, and never while
    // following a real machine.
    if (!spr_p.is_cal || spr_p.cal_kept || !spr_a.cal_id[0] || spr_p.shadow) return;
    jb_buf b = {};
    jb_puts(&b, "{\"machine\":\"window\",\"cycle\":\"calibrate\",\"save\":");
    jb_str(&b, spr_a.cal_id);
    jb_puts(&b, "}");
    sgn_tool_start_ui("probe_cycle", b.text, spr_keep_done, 0);
    jb_free(&b);
}

static void spr_keep_done(uintptr_t, const char *result, const char *error)
{
    json_node *root = result ? json_parse(result, nullptr, 0) : nullptr;
    json_node *sc = json_get(root, "structuredContent");
    // On success the id is cleared, so the same calibration cannot be sent a second time.
    if (sc && json_get(sc, "calibration_kept")) {
        spr_p.cal_kept = true;
        spr_a.cal_id[0] = 0;
        spr_log("%s", i18n_gettext("probe", "» The probe's calibration is kept with this machine"));
    } else {
        spr_p.cal_kept = false;
        char why[600];
        spr_fail_of(root, error, "", why, sizeof why);
        spr_log(i18n_gettext("probe", "» Probe cycle failed: %s"), why);
    }
    json_free(root);
    spr_p.dirty = true;
}

void spr_cal_drop(void)
{
    // Clearing the id makes spr_cal_keep do nothing for this result.
    spr_a.cal_id[0] = 0;
    spr_p.dirty = true;
}

const char *spr_plan(int *answered)
{
    // The count is given even when there is no program. The program is returned only with a kept
    // answer and a non-empty program.
    if (answered) *answered = spr_d.answered;
    return spr_d.answer && spr_d.program[0] ? spr_d.program : nullptr;
}

const char *spr_program(void) { return spr_p.program; }

bool spr_dry_fresh(void)
{
    // Fresh means an answer or an error exists for the current signature and no call is going on.
    return (spr_d.answer || spr_d.error[0]) && spr_d.answered_sig == spr_d.sig && !spr_d.running;
}

bool spr_tools_wanted(void)
{
    // True while a plan call is running, or while a changed signature still waits to be asked.
    return spr_shown_recently() && spr_p.stage == 0 && (spr_d.running || spr_d.sig != spr_d.asked_sig);
}

// ---- a result in words -------------------------------------------------------------------------

static void spr_row(const char *label, double machine, double work, bool measure, const char *text)
{
    // At most six rows. A text is shown as given in the machine column. measure rows are values
    // measured, not coordinates, and get no work column.
    if (spr_p.n_rows >= 6) return;
    spr_row_t &r = spr_p.rows[spr_p.n_rows++];
    ss_copy(r.label, sizeof r.label, label);
    r.measure = measure;
    r.work[0] = 0;
    if (text) ss_copy(r.machine, sizeof r.machine, text);
    else ss_copy(r.machine, sizeof r.machine, Qn(Q_LEN, 3, machine));
    // The work coordinate shows only when the answer gave one.
    if (!measure && std::isfinite(work)) ss_copy(r.work, sizeof r.work, Qn(Q_LEN, 3, work));
}

static void spr_title(void)
{
    const spr_panel_t &p = spr_p;
    int c = p.result_cycle;
    // more is judged by the panel's current point count against the cycle that ran.
    bool more = p.points == spr_cycles[c].points[1];
    if (c == 0)
        tr_snprintf(spr_p.result_title, sizeof p.result_title, "%s · %s, %s", spr_cycle_name(0), spr_side_name(p.side),
                    spr_points_name(more));
    else if (c == 1)
        tr_snprintf(spr_p.result_title, sizeof p.result_title, "%s · %s, %s, %s", spr_cycle_name(1),
                    spr_corner_name(p.corner), p.inside ? spr_label(12) : spr_label(11), spr_points_name(more));
    else if (c == 2 || c == 3)
        tr_snprintf(spr_p.result_title, sizeof p.result_title, "%s · %s", spr_cycle_name(c),
                    p.points == 8 ? i18n_gettext("probe", "8 points") : i18n_gettext("probe", "4 points"));
    else ss_copy(spr_p.result_title, sizeof p.result_title, spr_cycle_name(c));
}

static void spr_rows(json_node *res, json_node *work)
{
    switch (spr_p.result_cycle) {
    case 0: {
        // A face whose name starts with 'y' is the Y axis (index 1); any other face is X. Only
        // that axis's found value is set, so the zero can set only it.
        int a = json_str(json_get(res, "face"), "x-")[0] == 'y' ? 1 : 0;
        spr_p.found[a] = json_num(json_get(res, a ? "y" : "x"), NAN);
        char label[64];
        tr_snprintf(label, sizeof label, i18n_gettext("probe", "Face %c"), a ? 'Y' : 'X');
        spr_row(label, spr_p.found[a], json_num(json_get(work, a ? "y" : "x"), NAN), false, nullptr);
        break;
    }
    case 1:
        spr_p.found[0] = json_num(json_get(res, "x"), NAN);
        spr_p.found[1] = json_num(json_get(res, "y"), NAN);
        spr_row(i18n_gettext("probe", "Corner X"), spr_p.found[0], json_num(json_get(work, "x"), NAN), false, nullptr);
        spr_row(i18n_gettext("probe", "Corner Y"), spr_p.found[1], json_num(json_get(work, "y"), NAN), false, nullptr);
        break;
    case 2:
    case 3:
        // Bore and boss give a centre as an [x, y] array. The diameter is a measured value, so it
        // gets no work column.
        spr_p.found[0] = json_num(json_at(json_get(res, "center"), 0), NAN);
        spr_p.found[1] = json_num(json_at(json_get(res, "center"), 1), NAN);
        spr_row(i18n_gettext("probe", "Centre X"), spr_p.found[0], json_num(json_get(work, "x"), NAN), false, nullptr);
        spr_row(i18n_gettext("probe", "Centre Y"), spr_p.found[1], json_num(json_get(work, "y"), NAN), false, nullptr);
        spr_row(i18n_gettext("probe", "Diameter"), 0, NAN, true, Q(Q_LEN, 3, json_num(json_get(res, "d"), 0)));
        break;
    case 4:
        spr_p.found[2] = json_num(json_get(res, "z"), NAN);
        spr_row(i18n_gettext("probe", "Surface Z"), spr_p.found[2], json_num(json_get(work, "z"), NAN), false, nullptr);
        // Tilt and flatness appear only when the answer gives a tilt, which happens with the
        // larger point count.
        if (json_get(res, "tilt_deg")) {
            char t[48];
            snprintf(t, sizeof t, "%.3f°", json_num(json_get(res, "tilt_deg"), 0));
            spr_row(i18n_gettext("probe", "Tilt"), 0, NAN, true, t);
            spr_row(i18n_gettext("probe", "Flatness"), 0, NAN, true, Q(Q_LEN, 3, json_num(json_get(res, "flatness"), 0)));
        }
        break;
    default: {
        // Every cycle other than 0 to 4 is worded as a calibration: effective radius, pretravel,
        // lobing with its phase, and the ring's centre in machine coordinates.
        spr_row(i18n_gettext("probe", "Effective ball radius"), 0, NAN, true, Q(Q_LEN, 3, json_num(json_get(res, "r_eff"), 0)));
        spr_row(i18n_gettext("probe", "XY pretravel"), 0, NAN, true, Q(Q_LEN, 3, json_num(json_get(res, "pretravel_xy"), 0)));
        char t[48], x[48], line[48];
        ss_copy(t, sizeof t, Q(Q_LEN, 3, json_num(json_get(res, "lobing"), 0)));
        snprintf(line, sizeof line, "%s · phase %.0f°", t, json_num(json_get(res, "phase_deg"), 0));
        spr_row(i18n_gettext("probe", "Three lobes"), 0, NAN, true, line);
        ss_copy(x, sizeof x, Qn(Q_LEN, 3, json_num(json_at(json_get(res, "center"), 0), 0)));
        tr_snprintf(line, sizeof line, i18n_gettext("probe", "X %s · Y %s (machine)"), x, Qn(Q_LEN, 3, json_num(json_at(json_get(res, "center"), 1), 0)));
        spr_row(i18n_gettext("probe", "Ring centre"), 0, NAN, true, line);
        break;
    }
    }
}

static void spr_turn(json_node *res)
{
    json_node *r = json_get(res, "rotation_deg");
    if (!r) return;
    double deg = json_num(r, 0);
    char num[32], text[48];
    snprintf(num, sizeof num, "%.2f", fabs(deg));
    // A positive angle is counter-clockwise: -1.234 reads "1.23° clockwise".
    tr_snprintf(text, sizeof text, deg >= 0 ? i18n_gettext("probe", "%s° counter-clockwise") : i18n_gettext("probe", "%s° clockwise"), num);
    spr_row(i18n_gettext("probe", "Turn"), 0, NAN, true, text);
    // The note appears only from 0.005°, which still shows as 0.01 at two decimals.
    if (fabs(deg) >= 0.005)
        tr_snprintf(spr_p.turn_note, sizeof spr_p.turn_note,
                    i18n_gettext("probe", "The blank is turned %s°: the setup's angle can be set to it (in Setup, a step of its own)."), num);
}

static void spr_comp(json_node *comp)
{
    // A calibration run gets the note on keeping it instead of a compensation line.
    if (spr_p.result_cycle == 5) {
        ss_copy(spr_p.cal_note, sizeof spr_p.cal_note,
                 i18n_gettext("probe", "Kept with this machine, it goes with its world archive; a factory reset forgets it. Later cycles "
                       "are compensated by it, their results say which calibration they used."));
        return;
    }
    const char *src = json_str(json_get(comp, "source"), "none");
    // A missing or "none" source means no compensation.
    if (!strcmp(src, "none")) {
        ss_copy(spr_p.comp_line, sizeof spr_p.comp_line,
                 i18n_gettext("probe", "No compensation: the ball's radius as it is - the results are off by the probe's pretravel."));
        return;
    }
    char r[48], l[48];
    ss_copy(r, sizeof r, Q(Q_LEN, 3, json_num(json_get(comp, "r_eff"), 0)));
    ss_copy(l, sizeof l, Q(Q_LEN, 3, json_num(json_get(comp, "lobing"), 0)));
    // With the machine's calibration time known, the line names its time and ring. Otherwise it
    // names the source the answer gave.
    if (strlen(spr_cal_when) > 15) {
        char hm[8], ring[48];
        ss_copy(hm, 6, spr_cal_when + 11);
        ss_copy(ring, sizeof ring, Qdia(Q_LEN, spr_cal_ring));
        tr_snprintf(spr_p.comp_line, sizeof spr_p.comp_line,
                    i18n_gettext("probe", "Compensation: effective ball radius %s, three lobes %s (calibrated %s, ring Ø%s)."), r, l, hm, ring);
        return;
    }
    tr_snprintf(spr_p.comp_line, sizeof spr_p.comp_line, i18n_gettext("probe", "Compensation: effective ball radius %s, three lobes %s (%s)."),
                r, l, src);
}

static void spr_touch_lines(json_node *touches)
{
    // At most 25 touch lines.
    for (size_t i = 0; touches && i < touches->count && spr_p.n_touches < 25; i++) {
        json_node *t = json_at(touches, i), *dir = json_get(t, "dir");
        int a = 0;
        // The axis of the direction's largest component names the touch: [0, -1, 0] gives "−Y".
        // The trigger coordinate on that axis is the ball's centre, with one decimal.
        for (int k = 1; k < 3; k++)
            if (fabs(json_num(json_at(dir, k), 0)) > fabs(json_num(json_at(dir, a), 0))) a = k;
        char name[8], centre[48];
        snprintf(name, sizeof name, "%s%c", json_num(json_at(dir, a), 0) < 0 ? "−" : "+", "XYZ"[a]);
        ss_copy(centre, sizeof centre, Qn(Q_LEN, 1, json_num(json_at(json_get(t, "trigger"), a), 0)));
        char *line = spr_p.touches[spr_p.n_touches++];
        json_node *surf = json_get(t, "surface");
        // The face position is added when the answer gives a surface.
        if (surf) tr_snprintf(line, 128, i18n_gettext("probe", "%d  %s  centre %s → face %s"), (int)i + 1, name, centre, Qn(Q_LEN, 3, json_num(surf, 0)));
        else tr_snprintf(line, 128, i18n_gettext("probe", "%d  %s  centre %s"), (int)i + 1, name, centre);
    }
}

static void spr_result_words(json_node *sc)
{
    // Everything a result writes is cleared first, so a rewording after a language change starts
    // clean.
    spr_p.n_rows = spr_p.n_touches = 0;
    spr_p.comp_line[0] = spr_p.turn_note[0] = spr_p.cal_note[0] = 0;
    for (double &f : spr_p.found) f = NAN;
    spr_title();
    char at[48], took[48];
    loc_time(at, sizeof at, false, spr_p.started_utc);
    loc_duration(took, sizeof took, spr_p.took);
    tr_snprintf(spr_p.result_when, sizeof spr_p.result_when, i18n_gettext("probe", "%s measured · took %s"), at, took);
    ss_copy(spr_p.col_machine, sizeof spr_p.col_machine, i18n_gettext("probe", "Machine"));
    tr_snprintf(spr_p.col_work, sizeof spr_p.col_work, i18n_gettext("probe", "Work %s"), spr_wcs_name(spr_p.wcs));
    json_node *res = json_get(sc, "result");
    spr_rows(res, json_get(sc, "work"));
    spr_turn(res);
    spr_comp(json_get(sc, "comp"));
    spr_touch_lines(json_get(sc, "touches"));
    // A calibration never offers a zero. Any other cycle offers one when at least one axis was
    // found.
    spr_p.is_cal = spr_p.result_cycle == 5;
    spr_p.can_zero = false;
    for (int i = 0; i < 3 && !spr_p.is_cal; i++) spr_p.can_zero = spr_p.can_zero || std::isfinite(spr_p.found[i]);
}

// ---- the zero ----------------------------------------------------------------------------------

static void spr_zero_line(void)
{
    jb_buf b = {};
    // The answer's P number wins. Otherwise the current work offset's index plus one is used, so
    // G55 (index 1) gives P2.
    jb_putf(&b, "G10 L2 P%d", spr_a.set_p > 0 ? spr_a.set_p : (spr_p.wcs >= 0 && spr_p.wcs <= 8 ? spr_p.wcs : 0) + 1);
    bool any = false;
    for (int a = 0; a < 3; a++) {
        if (!spr_p.axis_found[a] || !spr_p.axis_on[a]) continue;
        any = true;
        if (spr_a.set_word[a][0]) {
            jb_putf(&b, " %s", spr_a.set_word[a]);
            continue;
        }
        // Offset = found - G92, less the tool length offset on Z. A found X of 102.5 with no G92
        // gives X102.5.
        double v = spr_p.found[a] - spr_p.g92[a] - (a == 2 ? spr_p.tlo : 0);
        char num[48];
        // Below 5e-5 the value is written as 0. Trailing zeros and a bare point are trimmed, so
        // "0.0000" becomes "0" and "12.5000" becomes "12.5".
        snprintf(num, sizeof num, "%.4f", fabs(v) < 5e-5 ? 0.0 : v);
        char *e = num + strlen(num) - 1;
        while (e > num && *e == '0') *e-- = 0;
        if (*e == '.') *e = 0;
        jb_putf(&b, " %c%s", "XYZ"[a], num);
    }
    // With no axis both found and chosen, the line is empty and spr_zero_apply refuses.
    ss_copy(spr_p.zero_line, sizeof spr_p.zero_line, any ? b.text : "");
    jb_free(&b);
}

const char *spr_zero(void)
{
    // A zero is offered only for a successful result that found an axis.
    if (spr_p.stage != 2 || !spr_p.can_zero) return nullptr;
    if (!spr_p.zero_ready) {
        // Only on the first call for a result: every found axis starts out chosen. Later toggles
        // from spr_zero_check survive repeated calls.
        for (int a = 0; a < 3; a++) spr_p.axis_found[a] = spr_p.axis_on[a] = std::isfinite(spr_p.found[a]);
        spr_p.zero_ready = true;
    }
    const char *w = spr_wcs_name(spr_p.wcs);
    static const char *const what[5] = {
        i18n_mark("probe", "The face found becomes %s's zero: only the axes measured now."),
        i18n_mark("probe", "The corner found becomes %s's zero: only the axes measured now."),
        i18n_mark("probe", "The bore's centre found becomes %s's zero: only the axes measured now."),
        i18n_mark("probe", "The boss's centre found becomes %s's zero: only the axes measured now."),
        i18n_mark("probe", "The surface found becomes %s's zero: only the axes measured now."),
    };
    tr_snprintf(spr_p.zero_question, sizeof spr_p.zero_question, i18n_gettext("probe", "Set as the %s zero?"), w);
    // The explanation exists for cycles 0 to 4 only. Calibration never gets here because can_zero
    // is false for it.
    if (spr_p.result_cycle < 5) tr_snprintf(spr_p.zero_what, sizeof spr_p.zero_what, SPR_T(what[spr_p.result_cycle]), w);
    for (int a = 0; a < 3; a++) {
        char L = "XYZ"[a];
        if (spr_p.axis_found[a]) tr_snprintf(spr_p.axis_lines[a], 80, i18n_gettext("probe", "%c = 0"), L);
        else tr_snprintf(spr_p.axis_lines[a], 80, i18n_gettext("probe", "%c (%s gives no %c)"), L, spr_cycle_name(spr_p.result_cycle), L);
    }
    ss_copy(spr_p.zero_help, sizeof spr_p.zero_help,
             i18n_gettext("probe", "Offset = the machine coordinate measured − G92 − the value wanted. L2 writes it absolute, wherever "
                   "the probe stopped."));
    tr_snprintf(spr_p.zero_button, sizeof spr_p.zero_button, i18n_gettext("probe", "Set as the %s zero"), w);
    spr_zero_line();
    return spr_p.zero_question;
}

void spr_zero_check(int axis, bool on)
{
    // Only found axes can be switched. The line is rebuilt either way.
    if (axis >= 0 && axis < 3 && spr_p.axis_found[axis]) spr_p.axis_on[axis] = on;
    spr_zero_line();
}

bool spr_zero_apply(void)
{
    // spr_zero rebuilds the line first. Nothing is sent while following a real machine or when no
    // axis is chosen.
    if (!spr_zero() || !spr_p.zero_line[0] || spr_p.shadow) return false;
    bridge_cmd_t c = {};
    c.kind = BRIDGE_LINE;
    c.text = spr_p.zero_line;
    // The G10 L2 line is the only command this panel sends to the twin directly.
    bridge_command(&c);
    spr_log("» %s", spr_p.zero_line);
    return true;
}

// ---- self-test hooks ---------------------------------------------------------------------------

const char *spr_test_checks(const char *json)
{
    // The static buffer is reused, so each call overwrites the previous answer.
    static char first[200];
    first[0] = 0;
    json_node *root = json_parse(json ? json : "", nullptr, 0);
    spr_check_t list[8];
    int n = 0;
    // The list is read as stale, so "probe" and "machine" entries give no line. The result is the
    // first other line's text, or empty.
    spr_checks_dry(root, false, true, list, &n);
    if (n) ss_copy(first, sizeof first, list[0].text);
    json_free(root);
    return first;
}

const char *spr_test_cal_ball(void)
{
    static char msg[400];
    spr_panel();
    // The panel is saved and put back at the end, so this test leaves no trace on what the panel
    // shows.
    spr_panel_t keep = spr_p;
    static bridge_state_t s;
    s = bridge_state_t{};
    snprintf(s.tool_spec, sizeof s.tool_spec, "probe 0.5 L20");
    s.probe_cal.have = 1;
    s.probe_cal.ball_d = 2;
    s.probe_cal.ring_d = 20;
    spr_p.card_key[0] = 0;
    spr_probe_card(&s);
    // With a 2 mm calibration and a 0.5 mm ball, the card must say not calibrated and name both
    // diameters.
    bool other = spr_p.cal_state == 1 && strstr(spr_p.cal_line, Qdia(Q_LEN, 2)) && strstr(spr_p.cal_line, Qdia(Q_LEN, 0.5));
    char line[201];
    ss_copy(line, sizeof line, spr_p.cal_line);
    s.probe_cal.ball_d = 0.5;
    spr_p.card_key[0] = 0;   // the ball is not part of the card's key
    spr_probe_card(&s);
    bool same = spr_p.cal_state == 0;
    spr_p = keep;
    // Null means both cases passed. Otherwise the message gives both outcomes and the first line
    // for reference.
    if (other && same) return nullptr;
    snprintf(msg, sizeof msg, "another ball's calibration %d, the same ball's %d (\"%s\")", other, same, line);
    return msg;
}
