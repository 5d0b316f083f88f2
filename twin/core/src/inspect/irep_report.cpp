// Inspection report contents: the header block, the number formats, tolerance bases, verdicts,
// summary and notes shared by both reports, and the CSV report whole.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "foundation/i18n.h"
#include "foundation/json.h"
#include "inspect/irep.h"
#include "inspect/irep_int.h"

namespace irep_text {

// Yields NAN for a missing or non-number node, so every formatter below treats an absent value
// like a non-finite one and leaves its field empty.
double num_of(json_node *n) { return n && n->kind == JSON_NUMBER ? n->number : NAN; }

// Reads the number through json_num with def as fallback, then clamps it to int's range so the
// cast cannot overflow; e.g. 3e10 gives 2147483647 and -3e10 the most negative int.
int int_of(json_node *n, int def)
{
    double v = json_num(n, def);
    // NaN is the only value unequal to itself; it returns def instead of reaching the cast.
    if (!(v == v)) return def;
    return v >= 2147483647.0 ? 2147483647 : v <= -2147483648.0 ? -2147483647 - 1 : (int)v;
}

// Returns def unless the node is a string with text, so callers can pass a json_get result for a
// missing member directly.
static const char *irep_str(json_node *n, const char *def)
{
    return n && n->kind == JSON_STRING && n->text ? n->text : def;
}

// Only these two keys are angles: they print in degrees with two places and are never converted to
// inches, while every other key is a length.
bool is_angle(const char *key) { return key && (!strcmp(key, "chamfer_angle") || !strcmp(key, "groove_angle")); }

// A signed zero keeps its '+'.
static void irep_plus_zero(char *buf)
{
    // Only a text beginning with '-' that holds nothing but zeros and a point is flipped, e.g.
    // "-0.000" becomes "+0.000" while "-0.001" stays.
    if (buf[0] != '-') return;
    for (const char *p = buf + 1; *p; p++)
        if (*p != '0' && *p != '.') return;
    buf[0] = '+';
}

// "%s" into a buffer, cut to its size.
static void irep_copy(char *buf, size_t size, const char *text)
{
    // A zero-size buffer gets nothing, not even a terminator.
    if (!size) return;
    size_t n = strlen(text);
    // Truncation keeps room for the terminator.
    if (n >= size) n = size - 1;
    memcpy(buf, text, n);
    buf[n] = 0;
}

// printf's "%.Nf" was most of the CSV's time: the digits are made here unless the value lies so
// near a rounding half (or is so large) that only printf's exact arithmetic can tell the way.
// Returns the length, as printf would.
static int irep_fixed(char *buf, size_t size, double v, int places, bool plus)
{
    // places indexes these tables, so it must lie in 0 to 5.
    static const double scale[] = {1, 10, 100, 1000, 10000, 100000};
    static const char *const formats[2][6] = {{"%.0f", "%.1f", "%.2f", "%.3f", "%.4f", "%.5f"},
                                              {"%+.0f", "%+.1f", "%+.2f", "%+.3f", "%+.4f", "%+.5f"}};
    // e.g. v = -1.2346 at 3 places gives s = 1234.6, whole 1234 and frac 0.6, so r below is 1235
    // and the text is "-1.235".
    double s = std::fabs(v) * scale[places];
    double whole = std::floor(s), frac = s - whole;
    // From 1e9 up the whole part may not fit the digit loop's unsigned long, and within 1e-6 of a
    // half the double's error could flip the rounding, so both cases go to snprintf; NaN fails s <
    // 1e9 and goes there too.
    if (!(s < 1e9) || std::fabs(frac - 0.5) < 1e-6) return snprintf(buf, size, formats[plus][places], v);
    // Above one half rounds up; below, the whole part is kept as it is.
    unsigned long r = (unsigned long)whole + (frac > 0.5 ? 1 : 0);
    char digits[24];
    int n = 0;
    // Digits come out least significant first, so the buffer is read backwards below.
    do {
        digits[n++] = (char)('0' + r % 10);
        r /= 10;
    } while (r);
    while (n <= places) digits[n++] = '0';
    // The zero padding above gives at least places + 1 digits, so 0.05 at 3 places (r = 50, stored
    // "0500" from the units up) prints "0.050" with its leading zero.
    char t[32];
    int k = 0;
    // signbit rather than v < 0, so -0.0 keeps its '-' as printf would; irep_plus_zero later turns
    // a signed zero into '+'.
    if (std::signbit(v)) t[k++] = '-';
    else if (plus) t[k++] = '+';
    for (int i = n - 1; i >= 0; i--) {
        t[k++] = digits[i];
        // The point follows the units digit, which sits at index places; with 0 places no point is
        // written.
        if (i == places && places) t[k++] = '.';
    }
    t[k] = 0;
    // The copy is cut to the buffer, but k is the full length, as snprintf returns, so a caller
    // must not index past size.
    irep_copy(buf, size, t);
    return k;
}

// Lengths print in millimetres with 3 places or in inches (mm / 25.4) with 4, sign forcing '+' on
// non-negative values; a non-finite value leaves the string empty. E.g. 12.7 mm in inches prints
// "0.5000".
void fmt_len(char *buf, size_t size, double mm, bool inch, bool sign)
{
    if (!size) return;
    buf[0] = 0;
    if (!std::isfinite(mm)) return;
    double v = inch ? mm / 25.4 : mm;
    irep_fixed(buf, size, v, inch ? 4 : 3, sign);
    if (sign) irep_plus_zero(buf);
}

// Angles keep their value in degrees with 2 places whatever the unit; every other key goes through
// fmt_len.
void fmt_val(char *buf, size_t size, const char *key, double v, bool inch, bool sign)
{
    if (!is_angle(key)) {
        fmt_len(buf, size, v, inch, sign);
        return;
    }
    if (!size) return;
    buf[0] = 0;
    if (!std::isfinite(v)) return;
    irep_fixed(buf, size, v, 2, sign);
    if (sign) irep_plus_zero(buf);
}

// A limit deviation in mm with 4 places or in inches with 5, always signed, then stripped of
// trailing zeros down to a minimum length; a magnitude under half the last place prints as a bare
// "0" with no sign.
static void irep_limit(char *buf, size_t size, double mm, bool inch)
{
    double v = inch ? mm / 25.4 : mm;
    if (std::fabs(v) < (inch ? 0.000005 : 0.00005)) {
        irep_copy(buf, size, "0");
        return;
    }
    int n = irep_fixed(buf, size, v, inch ? 5 : 4, true);
    // keep is the shortest length the stripping may reach: 6 characters for mm as in "+0.010", 7
    // for inches as in "+0.0100", so a one-digit value keeps at least 3 or 4 decimals; e.g. mm
    // "+0.0100" trims to "+0.010". The n < size test keeps a truncated result from being indexed
    // past its end.
    int keep = inch ? 7 : 6;
    while (n > keep && n < (int)size && buf[n - 1] == '0') buf[--n] = 0;
}

// Writes "upper/lower" from the check's tol_upper and tol_lower, e.g. 0.025 and 0 mm give
// "+0.025/0"; if either is missing or not finite the result stays empty.
void fmt_fit(char *buf, size_t size, json_node *check, bool inch)
{
    if (!size) return;
    buf[0] = 0;
    double up = num_of(json_get(check, "tol_upper")), lo = num_of(json_get(check, "tol_lower"));
    if (!std::isfinite(up) || !std::isfinite(lo)) return;
    char a[64], b[64];
    irep_limit(a, sizeof a, up, inch);
    irep_limit(b, sizeof b, lo, inch);
    size_t la = strlen(a);
    // Fast path when a and the slash fit; otherwise snprintf cuts the whole pair to size.
    if (la + 1 < size) {
        memcpy(buf, a, la);
        buf[la] = '/';
        irep_copy(buf + la + 1, size - la - 1, b);
    } else {
        snprintf(buf, size, "%s/%s", a, b);
    }
}

// Says where a check's tolerance came from, long or short. Branches are tried in order: an ISO 286
// fit string, then no basis or a "given" member, then ISO 2768-2 with its table number, then the
// 2768-1 angle, edge or linear tables. A missing class reads as "f" and a missing table as
// "linear".
void basis_text(char *buf, size_t size, json_node *check, bool inch, bool long_form)
{
    char t[512];
    json_node *b = json_get(check, "tol_basis");
    const char *unit = inch ? "in" : "mm";
    const char *cls = irep_str(json_get(b, "class"), "f");
    const char *table = irep_str(json_get(b, "table"), "linear");
    char len[64];
    if (b && json_get(b, "fit") && json_get(b, "fit")->kind == JSON_STRING) {
        const char *fit = json_get(b, "fit")->text;
        if (long_form) snprintf(t, sizeof t, "ISO 286 %s", fit);
        else irep_copy(t, sizeof t, fit);
    } else if (!b || json_get(b, "given")) {
        irep_copy(t, sizeof t, long_form ? i18n_gettext("inspection", "given in the call") : "given");
    } else if (!strcmp(irep_str(json_get(b, "standard"), ""), "ISO 2768-2")) {
        // Here the same "table" member is read as a number, defaulting to 1, whereas the branches
        // below read it as a string.
        int number = int_of(json_get(b, "table"), 1);
        fmt_len(len, sizeof len, num_of(json_get(b, "length")), inch, false);
        if (long_form) snprintf(t, sizeof t, i18n_gettext("inspection", "ISO 2768-2 %s, table %d (%s %s)"), cls, number, len, unit);
        else snprintf(t, sizeof t, "%s t%d", cls, number);
    } else if (!strcmp(table, "angle")) {
        fmt_len(len, sizeof len, num_of(json_get(b, "shorter_leg")), inch, false);
        if (long_form) snprintf(t, sizeof t, i18n_gettext("inspection", "ISO 2768-1 %s, angle (shorter leg %s %s)"), cls, len, unit);
        else snprintf(t, sizeof t, "%s %s", cls, "ang");
    } else {
        bool edge = !strcmp(table, "edge");
        if (long_form)
            snprintf(t, sizeof t, i18n_gettext("inspection", "ISO 2768-1 %s, %s"), cls,
                     edge ? i18n_gettext("inspection", "broken edge") : i18n_gettext("inspection", "linear size"));
        else snprintf(t, sizeof t, "%s %s", cls, edge ? "edge" : "lin");
    }
    // The result is capped at 119 characters plus terminator whatever the buffer size.
    irep_copy(buf, size < 120 ? size : 120, t);
}

// A finite probe_lobing on the check replaces its note with a fixed sentence giving that lobing as
// a length; otherwise the check's own note is copied, capped at 399 characters.
void note_text(char *buf, size_t size, json_node *check, bool inch)
{
    double lobing = num_of(json_get(check, "probe_lobing"));
    if (std::isfinite(lobing)) {
        char len[64];
        fmt_len(len, sizeof len, lobing, inch, false);
        snprintf(buf, size,
                 i18n_gettext("inspection", "not calibrated by direction: the circularity holds the probe's own lobing, about %s %s"),
                 len, inch ? "in" : "mm");
        return;
    }
    irep_copy(buf, size < 400 ? size : 400, irep_str(json_get(check, "note"), ""));
}

// Maps a verdict to its translated label; a null, missing or unrecognised verdict shows as "not
// measured".
const char *verdict_label(const char *verdict)
{
    static const char *const known[] = {i18n_mark("inspection", "ok"), i18n_mark("inspection", "out"),
                                        i18n_mark("inspection", "no tolerance"), i18n_mark("inspection", "not judged")};
    // The verdict is matched against the table's entries and the match is translated in the same
    // domain.
    for (const char *k : known)
        if (verdict && !strcmp(verdict, k)) return i18n_gettext("inspection", k);
    return i18n_gettext("inspection", "not measured");
}

// Translated display name of a check key; an unknown key shows as the key itself and a null key as
// an empty string.
const char *check_label(const char *key)
{
    static const char *const table[][2] = {
        {"size_x", i18n_mark("inspection", "size X")},
        {"size_y", i18n_mark("inspection", "size Y")},
        {"center_x", i18n_mark("inspection", "centre X")},
        {"center_y", i18n_mark("inspection", "centre Y")},
        {"diameter", i18n_mark("inspection", "diameter")},
        {"width", i18n_mark("inspection", "width")},
        {"depth", i18n_mark("inspection", "depth")},
        {"chamfer_width", i18n_mark("inspection", "chamfer width")},
        {"chamfer_depth", i18n_mark("inspection", "chamfer depth")},
        {"chamfer_angle", i18n_mark("inspection", "chamfer angle")},
        {"flatness", i18n_mark("inspection", "flatness")},
        {"perpendicular", i18n_mark("inspection", "perpendicular")},
        {"circularity", i18n_mark("inspection", "circularity")},
        {"straight_x0", i18n_mark("inspection", "straightness X-")},
        {"straight_x1", i18n_mark("inspection", "straightness X+")},
        {"straight_y0", i18n_mark("inspection", "straightness Y-")},
        {"straight_y1", i18n_mark("inspection", "straightness Y+")},
        {"groove_width", i18n_mark("inspection", "groove width")},
        {"groove_depth", i18n_mark("inspection", "groove depth")},
        {"groove_angle", i18n_mark("inspection", "groove angle")},
        {"groove_offset", i18n_mark("inspection", "groove offset")},
    };
    for (auto &e : table)
        if (key && !strcmp(key, e[0])) return i18n_gettext("inspection", e[1]);
    return key ? key : "";
}

// One line built from result.summary's counts, each 0 when missing; the "not judged" and "features
// not measured" parts are appended only when their counts are positive.
void summary_text(char *buf, size_t size, json_node *record)
{
    json_node *s = json_path(record, "result.summary");
    auto count = [s](const char *k) { return int_of(json_get(s, k), 0); };
    char t[400];
    // snprintf returns the length it wanted, so after truncation n can exceed the buffer; the n <
    // sizeof t tests below then keep further appends from writing past t.
    size_t n = (size_t)snprintf(t, sizeof t, i18n_gettext(nullptr, "%d checks: %d ok, %d out, %d not measured"), count("checks"),
                                count("ok"), count("out"), count("not_measured"));
    if (count("not_judged") > 0 && n < sizeof t)
        n += (size_t)snprintf(t + n, sizeof t - n, i18n_gettext(nullptr, ", %d not judged in the twin"), count("not_judged"));
    if (count("features_not_measured") > 0 && n < sizeof t)
        snprintf(t + n, sizeof t - n, i18n_gettext(nullptr, "; %d features not measured (each with its reason)"),
                 count("features_not_measured"));
    // The 400-byte text is copied into buf, cut to size.
    snprintf(buf, size, "%s", t);
}

// True when any check of any feature in result.features has the member, whatever its value; a
// missing or non-array list gives false.
bool has_check(json_node *record, const char *member)
{
    json_node *features = json_path(record, "result.features");
    for (size_t i = 0; features && features->kind == JSON_ARRAY && i < features->count; i++) {
        json_node *checks = json_get(features->items[i], "checks");
        for (size_t j = 0; checks && checks->kind == JSON_ARRAY && j < checks->count; j++)
            if (json_get(checks->items[j], member)) return true;
    }
    return false;
}

// Fills out with three fixed notes, then one for fits and one for form checks when the record has
// any; out needs room for five, and the count, 3 to 5, is returned.
int notes(json_node *record, const char *out[5])
{
    int n = 0;
    out[n++] = i18n_gettext(nullptr, "The twin's estimate is what the twin computed for the same touches on the workpiece it "
                           "simulated. It is not the machine's or the probe's measuring uncertainty.");
    out[n++] = i18n_gettext(nullptr, "This report says nothing about how precisely the machine measures or positions: its "
                           "numbers are this inspection's results only.");
    out[n++] = i18n_gettext(nullptr, "To check this file: inspect_report {verify: \"<file>\"} or kr5sim --inspect-verify FILE "
                           "finds its SHA-256 in the audit log and checks the log's chain.");
    if (has_check(record, "fit"))
        out[n++] = i18n_gettext(nullptr, "Fits: the limit deviations of ISO 286-1:2010 (or as the job gives them), judged as "
                               "measured minus nominal; the part was cut to the middle of the zone. Not judged in the "
                               "twin: its grid - the simulation's resolution, not the machine's - is coarser than a "
                               "quarter of the zone.");
    if (has_check(record, "form"))
        out[n++] = i18n_gettext(nullptr, "Form (ISO 2768-2): least-squares estimates from a few touches - a circle's 8, a long "
                               "wall's 5, a floor's 9 - not ISO 1101's minimum zone, which gives the same or less from "
                               "the same points; lobing and waviness between the touches can be missed. "
                               "Perpendicularity: the walls (a hole's axis) touched at two depths, against the "
                               "machine's Z, scaled to the wall's height. Circularity also holds the probe's own lobing "
                               "unless a calibration by direction takes it out. An inspection reference, not a CMM's "
                               "form measurement.");
    return n;
}

// Rewrites a "YYYY-MM-DDThh:mm:ss" stamp as "YYYY-MM-DD hh:mm:ss UTC" plus any offset found after
// the seconds; text that does not parse is copied unchanged.
static void irep_time(char *buf, size_t size, const char *time)
{
    int y, mo, d, h, mi, s;
    if (sscanf(time, "%4d-%2d-%2dT%2d:%2d:%2d", &y, &mo, &d, &h, &mi, &s) != 6) {
        snprintf(buf, size, "%s", time);
        return;
    }
    // The search starts after the 19 characters of date and time, so a '-' inside the date is
    // never taken and fractional seconds are skipped; e.g. a trailing "+02:00" gives "UTC+02:00".
    const char *zone = strlen(time) > 19 ? strpbrk(time + 19, "+-Z") : nullptr;
    // 'Z' or no marker adds nothing after "UTC".
    if (!zone || *zone == 'Z') zone = "";
    snprintf(buf, size, "%04d-%02d-%02d %02d:%02d:%02d UTC%s", y, mo, d, h, mi, s, zone);
}

// Formats the first n numbers of a JSON array into 64-byte rows; a missing or non-number item
// leaves its row empty.
static void irep_lens(char out[][64], json_node *arr, int n, bool inch)
{
    for (int i = 0; i < n; i++) fmt_len(out[i], 64, num_of(json_at(arr, (size_t)i)), inch, false);
}

// Names an ISO 2768-1 class letter; any letter other than m, c or v, f included, reads as fine.
static const char *irep_tol_name(char letter)
{
    switch (letter) {
    case 'm': return i18n_gettext("inspection", "medium");
    case 'c': return i18n_gettext("inspection", "coarse");
    case 'v': return i18n_gettext("inspection", "very coarse");
    default: return i18n_gettext("inspection", "fine");
    }
}

// Fills rows with the header block in display order and returns how many it used. Rows for the
// controller, the blank with its material and fixture, the cutting tool and the calibration appear
// only when the record has them, so the count varies; rows must hold the most this can add, 18.
int header(json_node *r, const char *sha256, const irep_opts_t *o, row *rows)
{
    int n = 0;
    bool inch = o && o->inch;
    const char *unit = inch ? "in" : "mm";
    char v[4][64];
    // Each call claims the next row: the label is translated, the text cleared so a row whose
    // snprintf is skipped still reads empty, and the text buffer returned for writing.
    auto add = [&](const char *label) -> char * {
        rows[n].label = i18n_gettext(nullptr, label);
        rows[n].text[0] = 0;
        return rows[n++].text;
    };
    // Every row's text is written with the size of one row's buffer.
    const size_t cap = sizeof rows[0].text;
    snprintf(add(i18n_mark("", "Report")), cap, "%s", irep_str(json_get(r, "id"), ""));
    irep_time(add(i18n_mark("", "Time")), cap, irep_str(json_get(r, "time"), ""));
    snprintf(add(i18n_mark("", "Software")), cap, "%s", irep_str(json_get(r, "studio"), ""));
    // Only machine.kind "window" is described as the user's machine; any other kind, or none, as a
    // practice machine.
    bool window = !strcmp(irep_str(json_path(r, "machine.kind"), ""), "window");
    snprintf(add(i18n_mark("", "Machine")), cap, "%s (%s)", irep_str(json_path(r, "machine.name"), "?"),
             window ? i18n_gettext(nullptr, "the machine in the user's window") : i18n_gettext(nullptr, "a practice machine in the twin"));
    const char *controller = irep_str(json_get(r, "controller"), "");
    if (*controller) snprintf(add(i18n_mark("", "Controller")), cap, "%s", controller);
    snprintf(add(i18n_mark("", "Inspected by")), cap, "%s", irep_str(json_path(r, "who.client"), "?"));
    // Without a program name the features came in the call; with one, a missing version prints as
    // 0.
    if (json_path(r, "program.name"))
        snprintf(add(i18n_mark("", "Program")), cap, "%s v%d, SHA-256 %s", irep_str(json_path(r, "program.name"), ""),
                 int_of(json_path(r, "program.version"), 0), irep_str(json_path(r, "program.sha256"), ""));
    else snprintf(add(i18n_mark("", "Program")), cap, "%s", i18n_gettext(nullptr, "the features given in the call"));
    if (json_path(r, "setup.shape")) {
        irep_lens(v, json_path(r, "setup.size"), 3, inch);
        snprintf(add(i18n_mark("", "Blank")), cap, "%s %s x %s x %s %s", irep_str(json_path(r, "setup.shape"), ""), v[0], v[1], v[2], unit);
        const char *material = irep_str(json_path(r, "setup.material"), "");
        const char *as = irep_str(json_path(r, "setup.material_as"), "");
        if (*as) snprintf(add(i18n_mark("", "Material")), cap, i18n_gettext(nullptr, "%s (as written: %s)"), material, as);
        else snprintf(add(i18n_mark("", "Material")), cap, "%s", material);
        const char *fixture = irep_str(json_path(r, "setup.fixture"), "");
        if (*fixture) snprintf(add(i18n_mark("", "Fixture")), cap, "%s", fixture);
    }
    // The work offset row is always written; missing coordinates print empty.
    irep_lens(v, json_get(r, "work_offset"), 3, inch);
    snprintf(add(i18n_mark("", "Work offset")), cap, "X %s Y %s Z %s %s", v[0], v[1], v[2], unit);
    const char *tool = irep_str(json_path(r, "job.tool"), "");
    if (*tool) snprintf(add(i18n_mark("", "Cutting tool")), cap, "%s", tool);
    snprintf(add(i18n_mark("", "Probe")), cap, "%s", irep_str(json_path(r, "probe.spec"), "?"));
    json_node *comp = json_path(r, "probe.comp");
    // A probe.comp with r_eff counts as compensated; lobing and phase then default to 0 when
    // absent.
    if (json_get(comp, "r_eff")) {
        fmt_len(v[0], 64, num_of(json_get(comp, "r_eff")), inch, false);
        fmt_len(v[1], 64, json_num(json_get(comp, "lobing"), 0), inch, false);
        snprintf(add(i18n_mark("", "Compensation")), cap, i18n_gettext(nullptr, "effective radius %s, lobing %s (phase %.1f degrees) - %s"), v[0],
                 v[1], json_num(json_get(comp, "phase_deg"), 0), irep_str(json_get(comp, "source"), ""));
    } else {
        snprintf(add(i18n_mark("", "Compensation")), cap, "%s", i18n_gettext(nullptr, "nominal values: no calibration"));
    }
    json_node *cal = json_path(r, "probe.calibration");
    // The calibration row appears only when probe.calibration is an object.
    if (cal && cal->kind == JSON_OBJECT) {
        fmt_len(v[0], 64, num_of(json_get(cal, "ring_d")), inch, false);
        fmt_len(v[1], 64, num_of(json_get(cal, "max_dev")), inch, false);
        snprintf(add(i18n_mark("", "Calibration")), cap, i18n_gettext(nullptr, "ring gauge d %s %s, %s, by %s; its touches within %s %s of the fit"),
                 v[0], unit, irep_str(json_get(cal, "when"), "?"), irep_str(json_get(cal, "by"), "?"), v[1], unit);
    }
    json_node *ref = json_path(r, "result.reference");
    // With a touch point the row gives it and the top's signed offset from the top as set up, e.g.
    // "+0.012"; without one the text says depths use the set-up top.
    if (json_get(ref, "at")) {
        irep_lens(v, json_get(ref, "at"), 2, inch);
        fmt_len(v[2], 64, num_of(json_get(ref, "top_vs_setup")), inch, true);
        snprintf(add(i18n_mark("", "Reference")), cap, i18n_gettext(nullptr, "the top touched at X %s Y %s: %s %s from the top as set up"), v[0],
                 v[1], v[2], unit);
    } else {
        snprintf(add(i18n_mark("", "Reference")), cap, "%s",
                 i18n_gettext(nullptr, "no top left untouched to measure from: depths from the blank's top as set up"));
    }
    // tol_class holds the 2768-1 letter first and, when two or more characters long, the 2768-2
    // class second; e.g. "mH" shows class m (medium) and H for form checks. An empty or missing
    // class means f.
    const char *cls = irep_str(json_path(r, "result.summary.tol_class"), "f");
    char c1 = *cls ? cls[0] : 'f';
    if (strlen(cls) >= 2)
        snprintf(add(i18n_mark("", "Tolerances")), cap,
                 i18n_gettext(nullptr, "ISO 2768-1:1989 class %s (%s), unless given in the call; ISO 2768-2:1989 class %c for the "
                             "form checks"),
                 std::string(1, c1).c_str(), irep_tol_name(c1), cls[1]);
    else snprintf(add(i18n_mark("", "Tolerances")), cap, i18n_gettext(nullptr, "ISO 2768-1:1989 class %s (%s), unless given in the call"),
                  *cls ? cls : "f", irep_tol_name(c1));
    // The SHA-256 is the caller's argument; null prints as empty.
    snprintf(add(i18n_mark("", "Record SHA-256")), cap, "%s", sha256 ? sha256 : "");
    return n;
}

}   // namespace irep_text


// Copies the language part of a locale tag, everything before the first '-' or '_', at most 7
// characters, so "pt_BR" and "pt-BR" both give "pt"; a null tag gives "".
static const char *irep_tag_part(const char *tag, char out[8])
{
    size_t n = 0;
    for (const char *p = tag ? tag : ""; *p && *p != '-' && *p != '_' && n < 7; p++) out[n++] = *p;
    out[n] = 0;
    return out;
}

// True when the tag's language part is in this list; regions never matter.
bool irep_latin(const char *tag)
{
    static const char *const latin[] = {"en", "de", "fr", "es", "it", "pt", "nl", "sv", "da",
                                        "nb", "nn", "no", "fi", "is", "ga", "ca", "eu", "gl"};
    char part[8];
    irep_tag_part(tag, part);
    for (const char *l : latin)
        if (!strcmp(part, l)) return true;
    return false;
}

// 1 for "zh", 2 for "ja", 0 otherwise; these are the modes pdf_cjk accepts, 1 selecting
// cjk_fonts[0] and 2 cjk_fonts[1].
int irep_cjk(const char *tag)
{
    char part[8];
    irep_tag_part(tag, part);
    return !strcmp(part, "zh") ? 1 : !strcmp(part, "ja") ? 2 : 0;
}

namespace irep_text {

// One field, quoted when it holds a comma, quote or line end; a text that a spreadsheet would
// take for a formula gets a leading "'".
void put_csv(jb_buf *b, const char *field, bool text, bool last = false)
{
    // A null field writes as an empty one.
    if (!field) field = "";
    // Only text fields are guarded, so numeric columns written with text false keep a leading '-'
    // or '+', e.g. "-0.012" stays a number.
    bool formula = text && field[0] && strchr("=+-@", field[0]);
    bool quote = false;
    size_t len = 0;
    for (; field[len]; len++)
        if (field[len] == ',' || field[len] == '"' || field[len] == '\r' || field[len] == '\n') quote = true;
    // A field with a comma, quote, CR or LF is wrapped in quotes; when it also looks like a
    // formula the apostrophe goes inside them, so =a,b is written as "'=a,b".
    if (quote) {
        jb_puts(b, formula ? "\"'" : "\"");
        for (const char *p = field; *p;) {
            const char *q = strchr(p, '"');
            // Each chunk runs up to and including the next quote, which is then written a second
            // time; e.g. a"b becomes "a""b".
            size_t n = q ? (size_t)(q - p) + 1 : strlen(p);
            jb_put(b, p, n);   // a quote is written twice
            if (q) jb_put(b, "\"", 1);
            p += n;
        }
        jb_put(b, "\"", 1);
    } else {
        if (formula) jb_put(b, "'", 1);
        jb_put(b, field, len);
    }
    // last ends the record with CRLF; otherwise a comma separates it from the next field.
    if (last) jb_put(b, "\r\n", 2);
    else jb_put(b, ",", 1);
}

}   // namespace irep_text

// Writes the twelve columns from Check to Why not measured for one check, continuing a row whose
// Feature, Hole, Op and Shape are already written, and ends the row.
static void irep_csv_check(jb_buf *b, json_node *f, json_node *c, bool inch)
{
    const char *key = irep_text::irep_str(json_get(c, "name"), "");
    json_node *why_node = json_get(c, "why"), *note_node = json_get(c, "note");
    char t[128];
    irep_text::put_csv(b, irep_text::check_label(key), true);
    irep_text::put_csv(b, key, true);
    // The unit follows fmt_val's choice: deg for the angle keys, otherwise in or mm.
    irep_text::put_csv(b, irep_text::is_angle(key) ? "deg" : inch ? "in" : "mm", true);
    irep_text::fmt_val(t, sizeof t, key, irep_text::num_of(json_get(c, "nominal")), inch, false);
    irep_text::put_csv(b, t, false);
    // A fit check shows its upper/lower limits in the tolerance column; others show the symmetric
    // tol.
    if (json_get(c, "fit")) irep_text::fmt_fit(t, sizeof t, c, inch);
    else irep_text::fmt_val(t, sizeof t, key, irep_text::num_of(json_get(c, "tol")), inch, false);
    irep_text::put_csv(b, t, false);
    irep_text::basis_text(t, sizeof t, c, inch, true);
    irep_text::put_csv(b, t, true);
    // Only deviation and twin_diff, i 2 and 3, print with a forced sign.
    static const char *const values[] = {"predicted", "measured", "deviation", "twin_diff"};
    for (int i = 0; i < 4; i++) {
        irep_text::fmt_val(t, sizeof t, key, irep_text::num_of(json_get(c, values[i])), inch, i >= 2);
        irep_text::put_csv(b, t, false);
    }
    // A missing verdict is passed as "not measured", which verdict_label also gives for anything
    // unknown.
    irep_text::put_csv(b, irep_text::verdict_label(irep_text::irep_str(json_get(c, "verdict"), "not measured")), true);
    const char *why = irep_text::irep_str(why_node, "");
    // Without a note the why text closes the row as it is; with one, the note follows after "; "
    // only when a why node exists.
    if (!note_node) {
        irep_text::put_csv(b, why, true, true);
        return;
    }
    char note[400], both[1200];
    irep_text::note_text(note, sizeof note, c, inch);
    snprintf(both, sizeof both, "%s%s%s", why, why_node ? "; " : "", note);
    irep_text::put_csv(b, both, true, true);
    (void)f;
}

// Builds the whole CSV in one buffer: title row, header rows as label and text pairs, a blank
// line, the 16-column table with one row per check or one "not measured" row for a feature without
// checks, a blank line, then summary and notes. Returns the text and its length, or null with *len
// 0 when the header rows cannot be allocated.
char *irep_csv(json_node *record, const char *sha256, const irep_opts_t *opts, size_t *len)
{
    if (len) *len = 0;
    // Header rows are needed only until they are written, so they are freed straight after.
    irep_text::row *rows = (irep_text::row *)calloc(irep_text::header_rows, sizeof *rows);
    if (!rows) return nullptr;
    bool inch = opts && opts->inch;
    jb_buf b = {};
    jb_puts(&b, "\xEF\xBB\xBF");
    irep_text::put_csv(&b, i18n_gettext(nullptr, "Inspection report"), true, true);
    int n = irep_text::header(record, sha256, opts, rows);
    for (int i = 0; i < n; i++) {
        irep_text::put_csv(&b, rows[i].label, true);
        irep_text::put_csv(&b, rows[i].text, true, true);
    }
    free(rows);
    jb_puts(&b, "\r\n");
    static const char *const heads[16] = {
        i18n_mark("", "Feature"),
        i18n_mark("", "Hole"),
        i18n_mark("", "Op"),
        i18n_mark("", "Shape"),
        i18n_mark("", "Check"),
        i18n_mark("", "Key"),
        i18n_mark("", "Unit"),
        i18n_mark("", "Nominal"),
        i18n_mark("", "Tolerance +/-"),
        i18n_mark("", "Tolerance basis"),
        i18n_mark("", "Twin's estimate"),
        i18n_mark("", "Measured"),
        i18n_mark("", "Deviation"),
        i18n_mark("", "Measured - twin's estimate"),
        i18n_mark("", "Result"),
        i18n_mark("", "Why not measured"),
    };
    // Only the last heading ends the row.
    for (int i = 0; i < 16; i++) irep_text::put_csv(&b, i18n_gettext(nullptr, heads[i]), true, i == 15);
    json_node *features = json_path(record, "result.features");
    for (size_t i = 0; features && features->kind == JSON_ARRAY && i < features->count; i++) {
        json_node *f = features->items[i];
        json_node *hole = json_get(f, "hole");
        char lead[64];
        char holebuf[24] = "";
        if (hole) snprintf(holebuf, sizeof holebuf, "%d", irep_text::int_of(hole, 0));
        // lead holds the Feature and Hole fields with a trailing comma and bypasses put_csv, as it
        // holds only digits and commas; a feature without a hole leaves Hole empty.
        snprintf(lead, sizeof lead, "%d,%s,", irep_text::int_of(json_get(f, "feature"), 0), holebuf);
        json_node *checks = json_get(f, "checks");
        const char *op = irep_text::irep_str(json_get(f, "op"), ""), *what = irep_text::irep_str(json_get(f, "what"), "");
        size_t count = checks && checks->kind == JSON_ARRAY ? checks->count : 0;
        // A feature with no checks still gets one row, so it is not dropped from the table.
        for (size_t j = 0; j < (count ? count : 1); j++) {
            jb_puts(&b, lead);
            irep_text::put_csv(&b, op, true);
            irep_text::put_csv(&b, what, true);
            if (count) {
                irep_csv_check(&b, f, checks->items[j], inch);
                continue;
            }
            // Ten empty fields span Check through "Measured - twin's estimate", putting the
            // verdict under Result and the feature's why under Why not measured.
            jb_puts(&b, ",,,,,,,,,,");
            irep_text::put_csv(&b, irep_text::verdict_label("not measured"), true);
            irep_text::put_csv(&b, irep_text::irep_str(json_get(f, "why"), ""), true, true);
        }
    }
    char summary[400];
    irep_text::summary_text(summary, sizeof summary, record);
    jb_puts(&b, "\r\n");
    irep_text::put_csv(&b, i18n_gettext(nullptr, "Summary"), true);
    irep_text::put_csv(&b, summary, true, true);
    const char *note[5];
    int nn = irep_text::notes(record, note);
    for (int i = 0; i < nn; i++) {
        // Only the first note row carries the "Notes" label; the rest leave the first column
        // empty.
        irep_text::put_csv(&b, i == 0 ? i18n_gettext(nullptr, "Notes") : "", true);
        irep_text::put_csv(&b, note[i], true, true);
    }
    // The length is read from b before jb_take hands its text out.
    size_t total = b.len;
    char *out = jb_take(&b);
    if (len) *len = total;
    return out;
}
