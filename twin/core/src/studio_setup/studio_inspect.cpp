// Inspection model, planning and starting: one static view record kept current from the twin's
// snapshot. The tool "inspect_part" plans in the background (what can be measured, the touches,
// why the rest cannot) once its inputs have stood still, and measures when the user starts it;
// both calls go through the window's tool runner. The answer's wording is in
// studio_inspect_results.cpp.
#include "studio_setup/studio_inspect.h"

#include <strings.h>

#include <cctype>
#include <cstdarg>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cam/cam_job.h"
#include "foundation/bridge.h"
#include "foundation/i18n.h"
#include "foundation/json.h"
#include "foundation/loc.h"
#include "foundation/plat.h"
#include "foundation/prefs.h"
#include "foundation/tr_format.h"
#include "studio/sgn.h"
#include "studio/studio_ai.h"
#include "studio_setup/studio_inspect_int.h"
#include "studio_setup/studio_probe.h"

// Looks a text up in the "inspect" domain at the moment of use, so rows stored through i18n_mark
// are translated only when shown, in whatever catalogue is current then.
#define SIN_T(text) i18n_gettext("inspect", text)

namespace sin_m {

// The one view record that every function here reads and writes; sin_view hands out a pointer to
// it, and rev is bumped whenever something the view shows has changed.
sin_view_t v;

// Copies src into a buffer of size bytes and always terminates it; a null src gives an empty
// string and size 0 writes nothing. On truncation it backs off over UTF-8 continuation bytes so no
// sequence is split: "abé" (a, b, 0xC3, 0xA9) into 4 bytes starts at n 3, sees 0xA9, steps to 2,
// and keeps "ab".
void put(char *dst, size_t size, const char *src)
{
    if (!size) return;
    size_t n = src ? strlen(src) : 0;
    if (n >= size) {
        n = size - 1;
        while (n > 0 && ((unsigned char)src[n] & 0xC0) == 0x80) n--;
    }
    if (n) memmove(dst, src, n);
    dst[n] = 0;
}

// Formats through tr_vsnprintf into a 2048-byte scratch buffer, then cuts the result to size with
// put, so it never ends in half a UTF-8 character.
void fmt(char *dst, size_t size, const char *format, ...)
{
    char text[2048];
    va_list ap;
    va_start(ap, format);
    tr_vsnprintf(text, sizeof text, format, ap);
    va_end(ap);
    put(dst, size, text);
}

// The view's fixed captions, kept untranslated and read by index 0 to 17 through sin_text, which
// translates each one on every read.
static const char *const texts[18] = {
    i18n_mark("inspect", "Measure the part"),
    i18n_mark("inspect", "Measurement results"),
    i18n_mark("inspect", "General tolerances"),
    i18n_mark("inspect", "for the sizes the drawing gives no tolerance"),
    i18n_mark("inspect", "Measuring…"),
    i18n_mark("inspect", "Show the touches in 3D"),
    i18n_mark("inspect", "Start measuring…"),
    i18n_mark("inspect", "The record of what was measured is written once and never changed; its SHA-256 goes into the audit log."),
    i18n_mark("inspect", "Measure those out again"),
    i18n_mark("inspect", "Copy the results"),
    i18n_mark("inspect", "Generate the inspection report…"),
    i18n_mark("inspect", "“Measured” is what the probe measured on this machine. “Twin” is the twin's estimate from the same "
                         "touches on the part the twin cut - not a measuring uncertainty; nothing here says how precisely the "
                         "machine measures or positions. The whole table is in the dock's “Inspection results”."),
    i18n_mark("inspect", "Check"),
    i18n_mark("inspect", "Design"),
    i18n_mark("inspect", "Tolerance"),
    i18n_mark("inspect", "Measured"),
    i18n_mark("inspect", "Deviation"),
    i18n_mark("inspect", "Twin"),
};

// The work systems as the probing model names them.
static const char *const wcs_names[9] = {"G54", "G55", "G56", "G57", "G58", "G59", "G59.1", "G59.2", "G59.3"};

// ---- the planner's reasons in the user's words -------------------------------------------------

struct reason_row {
    const char *pattern;   // "%n" for each argument
    const char *kinds;     // L length (mm), D angle (degrees), I whole number, S text
    const char *shown;     // "%s" for each argument; null: the pattern itself
};

static const reason_row reasons[31] = {
    {"a %n mm core stands inside it (its %n mm tool cuts a ring along the wall): no room for a %n mm ball to come down round it", "LLL",
     i18n_mark("inspect", "a %s core stands inside it (its %s tool cuts a ring along the wall): no room for a %s ball to come down round it")},
    {"the blank stands round it past its %n mm tool's cut: no room for a %n mm ball to come down beside it", "LL",
     i18n_mark("inspect", "the blank stands round it past its %s tool's cut: no room for a %s ball to come down beside it")},
    {"a chamfer without a width", "", i18n_mark("inspect", "a chamfer without a width")},
    {"a chamfer of an outline other than a rectangle or a circle: not measured yet", "",
     i18n_mark("inspect", "a chamfer of an outline other than a rectangle or a circle: not measured yet")},
    {"a chamfer whose material side the job does not say (no pocket, contour or hole with this outline, nor the blank's edge): not measured", "",
     i18n_mark("inspect", "a chamfer whose material side the job does not say (no pocket, contour or hole with this outline, nor the blank's edge): not measured")},
    {"a chamfer %n wide: too narrow for a %n mm ball", "LL", i18n_mark("inspect", "a chamfer %s wide: too narrow for a %s ball")},
    {"a V-carving without a V-bit: not measured", "", i18n_mark("inspect", "a V-carving without a V-bit: not measured")},
    {"engraved with an end mill: its groove's walls are upright - not measured yet", "",
     i18n_mark("inspect", "engraved with an end mill: its groove's walls are upright - not measured yet")},
    {"its lines: %n", "S", i18n_mark("inspect", "its lines: %s")},
    {"a groove %n mm wide (%n deep, %n degrees): a %n mm ball needs %n across - two touches on each flank; a smaller ball", "LLDLL",
     i18n_mark("inspect", "a groove %s wide (%s deep, %s): a %s ball needs %s across - two touches on each flank; a smaller ball")},
    {"nowhere straight and clear of the rest for a %n mm ball (%n mm wide at the least, %n long): not measured", "LLL",
     i18n_mark("inspect", "nowhere straight and clear of the rest for a %s ball (%s wide at the least, %s long): not measured")},
    {"a contour on the line: no face of the part to touch", "", i18n_mark("inspect", "a contour on the line: no face of the part to touch")},
    {"%n mm deep: too shallow for a %n mm ball (%n mm at least)", "LLL", i18n_mark("inspect", "%s deep: too shallow for a %s ball (%s at least)")},
    {"%n mm deep: too shallow for a %n mm ball", "LL", i18n_mark("inspect", "%s deep: too shallow for a %s ball")},
    {"d %n: a %n mm ball does not fit with room to move", "LL", i18n_mark("inspect", "Ø%s: a %s ball does not fit with room to move")},
    {"%n mm wide: a %n mm ball does not fit with room to move", "LL", i18n_mark("inspect", "%s wide: a %s ball does not fit with room to move")},
    {"an outline other than a rectangle or a circle: not measured yet", "",
     i18n_mark("inspect", "an outline other than a rectangle or a circle: not measured yet")},
    {"widened by feature %n after it (%n): measured there", "IS", i18n_mark("inspect", "widened by feature %s after it (%s): measured there")},
    {"no holes in it", "", i18n_mark("inspect", "no holes in it")},
    {"deeper than the probe's stylus reaches, its opening narrower than the probe's body: not measured", "",
     i18n_mark("inspect", "deeper than the probe's stylus reaches, its opening narrower than the probe's body: not measured")},
    {"a deeper feature goes through its floor where the probe would touch it: not measured", "",
     i18n_mark("inspect", "a deeper feature goes through its floor where the probe would touch it: not measured")},
    {"the faced area is not on the blank, or too small to touch", "",
     i18n_mark("inspect", "the faced area is not on the blank, or too small to touch")},
    {"3D surfaces: not measured yet (a chamfer's face and a V groove's flanks are - these are not planes)", "",
     i18n_mark("inspect", "3D surfaces: not measured yet (a chamfer's face and a V groove's flanks are - these are not planes)")},
    {"a thread's pitch diameter is under its crests, on its flanks: the twin's probe does not reach there yet; its crests are its bore's, "
     "measured with that bore", "",
     i18n_mark("inspect", "a thread's pitch diameter is under its crests, on its flanks: the twin's probe does not reach there yet; its "
                          "crests are its bore's, measured with that bore")},
    {"the wall (under its edge's chamfer) too short to tell a lean: two depths max(1 mm, a fifth of it) apart", "",
     i18n_mark("inspect", "the wall (under its edge's chamfer) too short to tell a lean: two depths a fifth of it, at least 1 mm, apart")},
    {"the probe's stylus too short to touch the wall at two depths far enough apart to tell a lean", "",
     i18n_mark("inspect", "the probe's stylus too short to touch the wall at two depths far enough apart to tell a lean")},
    {"the twin's grid (%n mm, its simulation resolution - not the machine's) is coarser than a quarter of the fit's zone (%n mm): not "
     "judged in the twin", "LL",
     i18n_mark("inspect", "the twin's grid (%s, its simulation resolution - not the machine's) is coarser than a quarter of the fit's "
                          "zone (%s): not judged in the twin")},
    {"the twin's grid (%n mm, its simulation resolution - not the machine's) is coarser than a quarter of the tolerance (%n mm): not "
     "judged in the twin", "LL",
     i18n_mark("inspect", "the twin's grid (%s, its simulation resolution - not the machine's) is coarser than a quarter of the "
                          "tolerance (%s): not judged in the twin")},
    {"the twin's grid (%n mm, its simulation resolution - not the machine's; %n scaled to the wall's height) is coarser than a quarter "
     "of the fit's zone (%n mm): not judged in the twin", "LLL",
     i18n_mark("inspect", "the twin's grid (%s, its simulation resolution - not the machine's; %s scaled to the wall's height) is "
                          "coarser than a quarter of the fit's zone (%s): not judged in the twin")},
    {"the twin's grid (%n mm, its simulation resolution - not the machine's; %n scaled to the wall's height) is coarser than a quarter "
     "of the tolerance (%n mm): not judged in the twin", "LLL",
     i18n_mark("inspect", "the twin's grid (%s, its simulation resolution - not the machine's; %s scaled to the wall's height) is "
                          "coarser than a quarter of the tolerance (%s): not judged in the twin")},
    {"not measured", "", i18n_mark("inspect", "not measured")},
};

// A tail the planner may add to any reason.
static const reason_row reason_ball = {" - a %n mm ball would", "L", i18n_mark("inspect", " - a %s ball would")};

// Arguments captured by reason_match. num holds each argument in pattern order; for an S argument
// it holds the index into text instead. n counts all arguments and texts counts the captured
// texts, which are at most two.
struct reason_args {
    int n;
    double num[6];
    char text[2][160];
    int texts;
};

// Matches the text's beginning against the row's pattern; on success *rest is what follows.
static bool reason_match(const reason_row &row, const char *text, reason_args *a, const char **rest)
{
    // Walks the pattern and the text together: literal bytes must be equal one by one, and each
    // "%n" consumes one argument of the kind given at that position.
    const char *p = row.pattern, *t = text;
    a->n = a->texts = 0;
    while (*p) {
        if (p[0] != '%' || p[1] != 'n') {
            if (*t != *p) return false;
            p++, t++;
            continue;
        }
        p += 2;
        // More than six arguments fail. A kinds string shorter than the pattern's count of "%n"
        // also fails, through the NUL test below.
        if (a->n >= 6) return false;
        char kind = row.kinds[a->n];
        if (!kind) return false;
        // A text argument runs up to the first place where the pattern's next literal piece
        // appears, found with strstr, so a captured text never contains that piece.
        if (kind == 'S') {
            if (a->texts >= 2) return false;
            // the text runs to the next literal piece of the pattern, or to the end
            size_t lit = strcspn(p, "%");
            // lit is 0 when the pattern ends right after this "%n", as in "its lines: %n"; the
            // capture then takes the rest of the text. Only the first 199 bytes of a longer piece
            // are searched for.
            const char *end;
            if (!lit) {
                end = t + strlen(t);
            } else {
                char piece[200];
                if (lit >= sizeof piece) lit = sizeof piece - 1;
                memcpy(piece, p, lit);
                piece[lit] = 0;
                end = strstr(t, piece);
                if (!end) return false;
            }
            size_t len = (size_t)(end - t);
            // The copy is capped at 159 bytes and backed off to a UTF-8 boundary, but t still
            // moves to end, so only the stored text is shortened, not the match.
            if (len > 159) {
                len = 159;
                while (len > 0 && ((unsigned char)t[len] & 0xC0) == 0x80) len--;
            }
            memcpy(a->text[a->texts], t, len);
            a->text[a->texts][len] = 0;
            a->num[a->n] = a->texts++;
            t = end;
        } else {
            // A number is read with strtod; no digits fails the row. Example: "8.3 mm deep: too
            // shallow for a 2 mm ball (2.6 mm at least)" against its row gives 8.3, 2 and 2.6,
            // with nothing left over.
            char *end = nullptr;
            a->num[a->n] = strtod(t, &end);
            if (!end || end == t) return false;
            t = end;
        }
        a->n++;
    }
    *rest = t;
    return true;
}

// The row's shown text with its arguments, appended to out.
static void reason_put(const reason_row &row, const reason_args &a, char *out, size_t size)
{
    // All six argument strings are always built and passed to the format; the positions past a.n
    // stay empty, and the shown text uses as many of them as it has "%s".
    char args[6][160];
    for (int i = 0; i < 6; i++) {
        args[i][0] = 0;
        if (i >= a.n) continue;
        switch (row.kinds[i]) {
        // Lengths go through Qsize with Q_LEN, which the self-test requires to match what the
        // views write. Angles are %g with a degree sign. Whole numbers are clamped to ±1e9 before
        // the cast to int, so the conversion is defined.
        case 'L': put(args[i], sizeof args[i], Qsize(Q_LEN, a.num[i])); break;
        case 'D': snprintf(args[i], sizeof args[i], "%g°", a.num[i]); break;
        case 'I': snprintf(args[i], sizeof args[i], "%d", (int)fmax(-1e9, fmin(1e9, a.num[i]))); break;
        case 'S': put(args[i], sizeof args[i], a.text[(int)a.num[i]]); break;
        default: snprintf(args[i], sizeof args[i], "%g", a.num[i]); break;
        }
    }
    // Appends rather than overwrites, which is how the ball tail follows the row's text; once out
    // has no room left, nothing is added.
    size_t used = strlen(out);
    if (used + 1 >= size) return;
    fmt(out + used, size - used, SIN_T(row.shown), args[0], args[1], args[2], args[3], args[4], args[5]);
}

// Rewrites a planner reason in the user's words into out and returns 1 when a row matched;
// otherwise it copies the text unchanged and returns 0. Size 0 returns 0 without writing. Example:
// "d 2: a 2 mm ball does not fit with room to move - a 1 mm ball would" matches the "d %n" row and
// leaves " - a 1 mm ball would", which reason_ball takes, so both translated pieces are written.
int cam_reason(const char *text, char *out, size_t size)
{
    if (!size) return 0;
    out[0] = 0;
    if (!text) return 0;
    for (const reason_row &row : reasons) {
        reason_args a, b;
        const char *rest = nullptr, *after = nullptr;
        if (!reason_match(row, text, &a, &rest)) continue;
        if (!*rest) {
            reason_put(row, a, out, size);
            return 1;
        }
        // The only leftover allowed is the ball tail, and it must itself be consumed to the end;
        // any other leftover lets the later rows try.
        if (reason_match(reason_ball, rest, &b, &after) && !*after) {
            reason_put(row, a, out, size);
            reason_put(reason_ball, b, out, size);
            return 1;
        }
    }
    // If no row matched, the planner's own words are kept, and the self-test checks exactly this.
    put(out, size, text);
    return 0;
}

// Counts as a hole when what begins "hole d", or when the op is "bore" and what is not a "circle"
// outline; a circular bore is titled a round bore instead. This choice decides whether a centre
// check reads "position" or "centre". Neither argument may be null.
bool is_hole(const char *op, const char *what)
{
    return !strncmp(what, "hole d", 6) || (!strcmp(op, "bore") && strncmp(what, "circle", 6) != 0);
}

// ---- small helpers -----------------------------------------------------------------------------

static uint32_t fnv(uint32_t h, const char *s)
{
    // One 32-bit FNV-1a pass over s, continued from h so that several strings chain into one hash;
    // a null or empty s leaves h as it is. Pieces are chained without separators, so "ab" then "c"
    // hashes the same as "a" then "bc".
    for (; s && *s; s++) h = (h ^ (unsigned char)*s) * 16777619u;
    return h;
}

// Returns the part after the last '/' or '\\', or the whole path when it has neither; path must
// not be null.
static const char *base_name(const char *path)
{
    const char *b = path;
    for (const char *p = path; *p; p++)
        if (*p == '/' || *p == '\\') b = p + 1;
    return b;
}

// A setting read as a whole number; anything out of range reads as the default.
static int setting_int(const char *key, int def)
{
    // A NaN, an infinity or a magnitude of 1e9 or more falls back to def, so the cast to int stays
    // defined; a fraction is truncated toward zero, so 2.7 reads as 2.
    double x = prefs_num(key, def);
    return std::isfinite(x) && fabs(x) < 1e9 ? (int)x : def;
}

// Gives the tolerance letter for tol_class 0 to 3 (f, m, c, v), followed by H, K or L for
// form_class 1 to 3, or nothing for 0; tol_class 1 with form_class 2 gives "mK". The static buffer
// is rewritten on every call.
static const char *class_code(void)
{
    static char code[4];
    code[0] = "fmcv"[v.tol_class & 3];
    code[1] = v.form_class >= 1 && v.form_class <= 3 ? "HKL"[v.form_class - 1] : 0;
    code[2] = 0;
    return code;
}

// ---- readiness ---------------------------------------------------------------------------------

static void check(int state, const char *text, const char *hint)
{
    // Appends a readiness line; after six, further lines are dropped. start_why treats state 2 as
    // blocking a start, while 0 and 1 let it pass.
    if (v.n_lines >= 6) return;
    sin_line_t &l = v.lines[v.n_lines++];
    l.state = state;
    put(l.text, sizeof l.text, text);
    put(l.hint, sizeof l.hint, hint ? hint : "");
}

static void probe_line(const bridge_state_t *s)
{
    // The tool counts as a probe only when tool_spec begins with "probe".
    if (strncmp(s->tool_spec, "probe", 5) != 0) {
        check(2, i18n_gettext("probe", "The spindle holds no touch probe"), "");
    } else if (s->probe_cal.have) {
        char hm[8] = "", hint[200];
        // Takes the five bytes from offset 11 of the calibration time, and only when that string
        // is longer than 15 bytes; otherwise the hint shows an empty time.
        if (strlen(s->probe_cal.when) > 15) put(hm, 6, s->probe_cal.when + 11);
        fmt(hint, sizeof hint, i18n_gettext("inspect", "(%s, ring Ø%s)"), hm, Qn(Q_LEN, 3, s->probe_cal.ring_d));
        check(0, i18n_gettext("inspect", "The spindle holds the probe, calibrated"), hint);
    } else {
        // An uncalibrated probe gives a state-1 line, so this line alone does not block a start.
        check(1, i18n_gettext("inspect", "The probe is not calibrated: calibrate it on the ring first"), "");
    }
}

static void zero_line(void)
{
    const char *same = i18n_gettext("inspect", "Measure with the work zero the part was cut with");
    // The comparison is impossible when no cut was recorded, when the cut program's file name
    // differs from the current one (directories ignored, case ignored), or when no plan has given
    // the zero's machine position; each of these gives a warning, not a block.
    if (!v.cut_known || strcasecmp(base_name(v.cut_program), base_name(v.program)) != 0 || !v.zero_known) {
        check(1, same, "");
        return;
    }
    // Straight-line distance between the plan's zero position and the zero recorded at the cut's
    // start, taken over all three axes.
    double d2 = 0;
    for (int a = 0; a < 3; a++) d2 += (v.zero_mpos[a] - v.cut_zero[a]) * (v.zero_mpos[a] - v.cut_zero[a]);
    double d = sqrt(d2);
    if (d <= 0.001 + 1e-9) {   // the limit itself passes, whatever the rounding of the offsets
        check(0, i18n_gettext("inspect", "G54 is the one the part was cut with"), "");
        return;
    }
    char text[300], num[48];
    put(num, sizeof num, Qn(Q_LEN, 3, d));
    fmt(text, sizeof text, i18n_gettext("inspect", "The work zero is not the one the part was cut with: %s %s off"), num, q_sym(Q_LEN));
    // Any gap beyond 0.001 blocks starting (state 2); the text shows the gap through Qn with the
    // length unit's symbol.
    check(2, text, "");
}

static void machine_line(const bridge_state_t *s)
{
    // Only the first failing condition is reported, in this order: the spindle above 1 rpm, any of
    // the three lowest homed bits clear, then a state other than "Idle".
    if (s->spindle.rpm > 1) {
        check(2, i18n_gettext("probe", "The spindle turns: stop it first (M5)"), "");
    } else if ((s->homed & 7u) != 7u) {
        check(2, i18n_gettext("inspect", "Not homed: home the machine first"), "");
    } else if (strcmp(s->state, "Idle") != 0) {
        char text[300];
        fmt(text, sizeof text, i18n_gettext("probe", "The machine is %s, not idle"), s->state);
        check(2, text, "");
    } else {
        check(0, i18n_gettext("probe", "The spindle stands, the machine is homed and idle"), "");
    }
}

// ---- arguments and planning --------------------------------------------------------------------

static void args_json(bool plan, jb_buf *b)
{
    // Builds the tool's arguments: the program and the tolerance class code. "only" is written
    // only when the user has switched some feature off, and then it lists the features still on,
    // which may be none. The plan flag asks for a plan rather than a measurement.
    jb_puts(b, "{\"program\":");
    jb_str(b, v.program);
    jb_putf(b, ",\"tol\":{\"class\":\"%s\"}", class_code());
    if (v.n_off > 0) {
        jb_puts(b, ",\"only\":[");
        bool first = true;
        for (int i = 0; i < v.n_items; i++) {
            if (!v.items[i].on) continue;
            jb_putf(b, "%s%d", first ? "" : ",", v.items[i].feature);
            first = false;
        }
        jb_puts(b, "]");
    }
    if (plan) jb_puts(b, ",\"plan\":true");
    jb_puts(b, "}");
}

// Declared ahead so plan_again can hand it to the tool runner as the answer's callback.
void plan_done(uintptr_t value, const char *answer, const char *error);

static void plan_again(const bridge_state_t *s)
{
    // Plans only while the view is shown, a job exists, no measurement or result is showing (state
    // 0), and a snapshot is at hand.
    if (!v.shown || !v.has_job || v.state != 0 || !s) return;
    jb_buf b = {};
    args_json(true, &b);
    char key[400];
    // The snapshot fields that change a plan: the tool, whether a calibration exists, the homed
    // bits, and the work offset and G92 to four decimals. These are hashed together with the
    // arguments and the set-up's place.
    snprintf(key, sizeof key, "|%s|%d|%u|%.4f %.4f %.4f|%.4f %.4f %.4f", s->tool_spec, (int)s->probe_cal.have, s->homed,
             s->ctl.wcs_off[0], s->ctl.wcs_off[1], s->ctl.wcs_off[2], s->ctl.g92[0], s->ctl.g92[1], s->ctl.g92[2]);
    uint32_t h = fnv(fnv(fnv(2166136261u, b.text), key), s->setup.place);
    // Every change of the inputs restarts the settle clock, so jogging the offsets tick after tick
    // sends no plan until they stand still.
    if (h != v.plan_hash) {
        v.plan_hash = h;
        v.hash_changed_at = plat_now();
    }
    // Nothing is sent while a plan is in flight, while the runner is busy, while spr_tools_wanted
    // returns true, when this hash was already planned, or when less than 0.3 has passed on
    // plat_now's clock since the last change.
    if (v.plan_busy || sgn_tool_busy() || spr_tools_wanted() || h == v.planned_hash || plat_now() - v.hash_changed_at < 0.3) {
        jb_free(&b);
        return;
    }
    // planned_hash is recorded only when the runner accepted the call, so a refused call is tried
    // again on a later update.
    if (sgn_tool_start_ui("inspect_part", b.text, plan_done, 0)) {
        v.planning = v.plan_busy = 1;
        v.planned_hash = h;
        v.rev++;
    }
    jb_free(&b);
}

// ---- the items of a plan -----------------------------------------------------------------------

struct group_t {
    // One plan feature, gathered from every plan entry that has its number. It keeps the first
    // entry's op, what and skip, counts the entries flagged as holes, and collects the union of
    // their check names: up to 24, each cut to 15 bytes.
    int feature;
    char op[16], what[64], skip[300];
    int holes;
    int n_checks;
    char checks[24][16];
};

// Reads "rect W x H" from the start of what.
static bool scan_rect(const char *what, double *w, double *h) { return sscanf(what, "rect %lf x %lf", w, h) == 2; }

// fmt must end in "%n"; end stays -1 unless sscanf reached it, so "slot 3" without " wide" fails
// even though the number was read.
static bool scan_num(const char *what, const char *fmt, double *x)
{
    int end = -1;
    return sscanf(what, fmt, x, &end) == 1 && end >= 0;
}

// True only when all of what is one number, with nothing after it but spaces: "6.5 " gives 6.5,
// while "6.5 mm" is false.
static bool bare_number(const char *what, double *x)
{
    char *end = nullptr;
    *x = strtod(what, &end);
    if (!end || end == what) return false;
    while (*end == ' ') end++;
    return !*end;
}

// Gives the word each check name shows in an item's list. Several names share one word, such as
// size_x and size_y, so item_checks lists that word once. Any name starting with "straight" reads
// "straightness", and an unknown name is shown as it is.
static const char *check_word(const char *name, const char *op, bool hole)
{
    if (!strcmp(name, "diameter")) return i18n_gettext("inspect", "diameter");
    if (!strcmp(name, "center_x") || !strcmp(name, "center_y"))
        return hole ? i18n_gettext("inspect", "position") : i18n_gettext("inspect", "centre");
    if (!strcmp(name, "size_x") || !strcmp(name, "size_y")) return i18n_gettext("inspect", "length and width");
    if (!strcmp(name, "depth") || !strcmp(name, "chamfer_depth") || !strcmp(name, "groove_depth")) return i18n_gettext("inspect", "depth");
    if (!strcmp(name, "width") || !strcmp(name, "chamfer_width") || !strcmp(name, "groove_width")) return i18n_gettext("inspect", "width");
    if (!strcmp(name, "flatness"))
        return !strcmp(op, "pocket") ? i18n_gettext("inspect", "the floor's flatness") : i18n_gettext("inspect", "flatness");
    if (!strcmp(name, "perpendicular"))
        return hole ? i18n_gettext("inspect", "the axis' perpendicularity") : i18n_gettext("inspect", "the walls' perpendicularity");
    if (!strcmp(name, "circularity")) return i18n_gettext("inspect", "circularity");
    if (!strncmp(name, "straight", 8)) return i18n_gettext("inspect", "straightness");
    if (!strcmp(name, "chamfer_angle") || !strcmp(name, "groove_angle")) return i18n_gettext("inspect", "angle");
    if (!strcmp(name, "groove_offset")) return i18n_gettext("inspect", "offset");
    return name;
}

// The fit of the job's feature: its "fit", else its "tol", else what follows the size in "d".
static void job_fit(json_node *f, char *fit, size_t size)
{
    // Missing keys read as empty through json_str's default, so the lookup falls through from
    // "fit" to "tol" and then to "d".
    put(fit, size, json_str(json_get(f, "fit"), ""));
    if (!*fit) put(fit, size, json_str(json_get(f, "tol"), ""));
    if (*fit) return;
    const char *d = json_str(json_get(f, "d"), "");
    // Skips to the first letter or sign in "d": "10H7" gives "H7" and "6+0.1" gives "+0.1"; with
    // neither, the fit stays empty.
    for (; *d; d++)
        if (isalpha((unsigned char)*d) || *d == '+' || *d == '-') break;
    put(fit, size, d);
}

// Titles an item from the plan's what text, trying the shapes in a fixed order: rect, circle, hole
// or bare bore diameter, slot, faced, chamfer, V groove, then the op alone. The job's feature,
// when found, adds the fit, and for a pocket a finite positive depth. Example: what "circle d 20
// outside", op "contour" and fit "h7" give the boss title with Ø20 and " h7".
static void item_title(const group_t &g, json_node *jf, sin_item_t &it)
{
    char fit[48] = "", suffix[64] = "", depth_text[96] = "";
    double depth = NAN;
    if (jf) {
        job_fit(jf, fit, sizeof fit);
        json_node *d = json_get(jf, "depth");
        if (d && d->kind == JSON_NUMBER) depth = d->number;
    }
    if (fit[0]) snprintf(suffix, sizeof suffix, " %s", fit);
    if (!strcmp(g.op, "pocket") && std::isfinite(depth) && depth > 0)
        fmt(depth_text, sizeof depth_text, i18n_gettext("inspect", " · %s deep"), Qgn(Q_LEN, depth));
    const char *what = g.what, *op = g.op;
    double w = 0, h = 0, d = 0;
    char a[48], b[48];
    char *t = it.title;
    size_t n = sizeof it.title;
    if (scan_rect(what, &w, &h)) {
        put(a, sizeof a, Qgn(Q_LEN, w));
        put(b, sizeof b, Qgn(Q_LEN, h));
        if (!strcmp(op, "pocket")) fmt(t, n, i18n_gettext("inspect", "Pocket %s × %s%s"), a, b, depth_text);
        else fmt(t, n, i18n_gettext("inspect", "Outline %s × %s"), a, b);
    } else if (sscanf(what, "circle d %lf", &d) == 1) {
        put(a, sizeof a, Qgn(Q_LEN, d));
        if (!strcmp(op, "pocket")) fmt(t, n, i18n_gettext("inspect", "Round pocket Ø%s%s%s"), a, suffix, depth_text);
        else if (strstr(what, "outside")) fmt(t, n, i18n_gettext("inspect", "Boss Ø%s%s"), a, suffix);
        else fmt(t, n, i18n_gettext("inspect", "Round bore Ø%s%s"), a, suffix);
    } else if (sscanf(what, "hole d %lf", &d) == 1 || (!strcmp(op, "bore") && bare_number(what, &d))) {
        put(a, sizeof a, Qgn(Q_LEN, d));
        // holes counts the plan entries flagged as holes; 0 or 1 gives the single-hole wording,
        // and more adds "× n".
        if (g.holes <= 1) fmt(t, n, i18n_gettext("inspect", "Hole Ø%s%s"), a, suffix);
        else fmt(t, n, i18n_gettext("inspect", "Hole Ø%s%s × %d"), a, suffix, g.holes);
    } else if (scan_num(what, "slot %lf wide%n", &w)) {
        fmt(t, n, i18n_gettext("inspect", "Slot %s wide%s"), Qgn(Q_LEN, w), suffix);
    } else if (scan_num(what, "faced %lf deep%n", &d)) {
        fmt(t, n, i18n_gettext("inspect", "Face, %s deep"), Qgn(Q_LEN, d));
    } else if (sscanf(what, "chamfer %lf", &w) == 1) {
        fmt(t, n, i18n_gettext("inspect", "Chamfer %s"), Qgn(Q_LEN, w));
    } else if (!strncmp(what, "V groove", 8)) {
        put(t, n, i18n_gettext("inspect", "V groove"));
    } else if (!strcmp(op, "engrave")) {
        put(t, n, i18n_gettext("inspect", "Engraving"));
    } else if (!strcmp(op, "thread")) {
        put(t, n, i18n_gettext("inspect", "Thread"));
    } else if (!strcmp(op, "finish3d") || !strcmp(op, "rough3d")) {
        put(t, n, i18n_gettext("inspect", "3D surface"));
    } else {
        // When none of the shapes match, the title is the raw op and feature number, untranslated.
        snprintf(t, n, "%s %d", op, g.feature);
    }
}

// Joins the translated check words with ", ". A word is skipped when a strstr search already finds
// it in the list, so a word that sits inside a longer one, as "width" inside "length and width",
// is not added again.
static void item_checks(const group_t &g, sin_item_t &it)
{
    bool hole = is_hole(g.op, g.what);
    it.checks[0] = 0;
    for (int i = 0; i < g.n_checks; i++) {
        const char *w = check_word(g.checks[i], g.op, hole);
        if (strstr(it.checks, w)) continue;
        size_t used = strlen(it.checks);
        if (used) put(it.checks + used, sizeof it.checks - used, ", "), used = strlen(it.checks);
        put(it.checks + used, sizeof it.checks - used, w);
    }
}

// Empty when the plan gave no skip reason. Threads, 3D surfaces and engravings cut with an end
// mill share one sentence; 25 is the length of "engraved with an end mill". Every other reason
// goes through cam_reason, so an unrecognised one still appears in the planner's words.
static void item_why(const group_t &g, sin_item_t &it)
{
    it.why[0] = 0;
    if (!g.skip[0]) return;
    const char *op = g.op;
    if (!strcmp(op, "thread") || !strcmp(op, "finish3d") || !strcmp(op, "rough3d") ||
        (!strcmp(op, "engrave") && !strncmp(g.skip, "engraved with an end mill", 25))) {
        put(it.why, sizeof it.why, i18n_gettext("inspect", "not measured: engravings, threads and 3D surfaces are not measured"));
        return;
    }
    char reason[300];
    cam_reason(g.skip, reason, sizeof reason);
    fmt(it.why, sizeof it.why, i18n_gettext("inspect", "not measured: %s"), reason);
}

// Linear search of the features the user switched off.
static bool is_off(int feature)
{
    for (int i = 0; i < v.n_off; i++)
        if (v.off[i] == feature) return true;
    return false;
}

// Works in two passes: it first groups the plan's features by number in the order first seen, then
// loads the CAM job once to title each group, rebuilding v.items in group order.
static void items_of(json_node *plan)
{
    // Static storage, some 18 KB for the 24 groups rather than stack space; each slot is reset
    // when a new group takes it.
    static group_t groups[24];
    int n = 0;
    json_node *fs = json_get(plan, "features");
    for (size_t i = 0; fs && fs->kind == JSON_ARRAY && i < fs->count; i++) {
        json_node *e = json_at(fs, i);
        double fx = json_num(json_get(e, "feature"), NAN);
        // The feature number must be finite and within ±1e9 so that the cast to int is defined.
        if (!std::isfinite(fx) || fabs(fx) > 1e9) continue;
        int feature = (int)fx, k = 0;
        while (k < n && groups[k].feature != feature) k++;
        if (k == n) {
            if (n >= 24) continue;   // further features are dropped
            group_t &g = groups[n++];
            g = group_t{};
            g.feature = feature;
            put(g.op, sizeof g.op, json_str(json_get(e, "op"), ""));
            put(g.what, sizeof g.what, json_str(json_get(e, "what"), ""));
            put(g.skip, sizeof g.skip, json_str(json_get(e, "skip"), ""));
        }
        group_t &g = groups[k];
        // A feature's hole count grows once for each plan entry whose "hole" is above 0.
        if (json_num(json_get(e, "hole"), 0) > 0) g.holes++;
        json_node *cs = json_get(e, "checks");
        for (size_t c = 0; cs && cs->kind == JSON_ARRAY && c < cs->count; c++) {
            char name[16];
            put(name, sizeof name, json_str(json_at(cs, c), ""));
            if (!name[0]) continue;
            bool seen = false;
            for (int j = 0; j < g.n_checks && !seen; j++) seen = !strcmp(g.checks[j], name);
            if (!seen && g.n_checks < 24) put(g.checks[g.n_checks++], 16, name);
        }
    }
    char err[200];
    // With an empty program name no job is loaded, so the titles carry no fit or depth.
    json_node *job = v.program[0] ? cam_job_load(v.program, 0, nullptr, err, sizeof err) : nullptr;
    json_node *jfs = json_get(job, "features");
    for (int k = 0; k < n; k++) {
        const group_t &g = groups[k];
        sin_item_t &it = v.items[k];
        it = sin_item_t{};
        it.feature = g.feature;
        // The job's features are 1-based: feature n is element n - 1, and a number below 1 has no
        // job entry.
        json_node *jf = g.feature >= 1 && jfs && jfs->kind == JSON_ARRAY ? json_at(jfs, (size_t)(g.feature - 1)) : nullptr;
        item_title(g, jf, it);
        item_checks(g, it);
        item_why(g, it);
        // An item starts switched on unless it has a reason against it or the user switched its
        // feature off. off survives replanning of the same program, and take_program clears it
        // when the program changes.
        it.on = !it.why[0] && !is_off(g.feature);
    }
    // Slots from an earlier, longer plan stay in memory, but n_items hides them.
    v.n_items = n;
    json_free(job);
}

// ---- the plan's answer -------------------------------------------------------------------------

static void plan_read(json_node *plan)
{
    items_of(plan);
    // Both touch counts are clamped to 0 through 1e9 before the cast to int; a missing key reads
    // as 0.
    int touches = (int)fmax(0, fmin(1e9, json_num(json_get(plan, "touches"), 0)));
    int form = (int)fmax(0, fmin(1e9, json_num(json_get(plan, "form_touches"), 0)));
    double seconds = json_num(json_get(plan, "seconds"), 0);
    char time[64];
    // Under 90 seconds, or not a number at all (the negated test catches NaN, printed as 0), the
    // time is shown in seconds. From 90 it is shown in whole minutes, rounded, so 150 s shows as 3
    // minutes.
    if (!(seconds >= 90)) fmt(time, sizeof time, i18n_gettext("inspect", "%.0f s"), std::isfinite(seconds) ? seconds : 0.0);
    else fmt(time, sizeof time, i18n_gettext("inspect", "%.0f minutes"), round(fmin(seconds, 1e9) / 60));
    fmt(v.touches_line, sizeof v.touches_line,
                i18n_ngettext("inspect", "%d touch, about %s.", "%d touches, about %s.", (uint64_t)touches), touches, time);
    // Form class 0 gives a hint to add a letter; 1 to 3 names H, K or L and the extra touches, and
    // "% 3" keeps the index in range.
    if (v.form_class == 0) {
        put(v.form_line, sizeof v.form_line, i18n_gettext("inspect", "Add H, K or L for the form checks (more touches)"));
    } else {
        char letter[2] = {"HKL"[(v.form_class - 1) % 3], 0};
        fmt(v.form_line, sizeof v.form_line,
                    i18n_ngettext("inspect", "%s: the form checks as well (flatness, perpendicularity, circularity), %d more touch",
                                  "%s: the form checks as well (flatness, perpendicularity, circularity), %d more touches",
                                  (uint64_t)form),
                    letter, form);
    }
    json_node *pts = json_get(plan, "points");
    // Keeps at most 400 touch points in all, skipping any whose "at" is not three numbers;
    // plan_done zeroed the counts before this call.
    for (size_t i = 0; pts && pts->kind == JSON_ARRAY && i < pts->count && v.n_touches < 400; i++) {
        json_node *p = json_at(pts, i), *at = json_get(p, "at");
        if (!at || at->kind != JSON_ARRAY || at->count != 3) continue;
        bool numbers = true;
        for (size_t k = 0; k < 3; k++) numbers = numbers && json_at(at, k)->kind == JSON_NUMBER;
        if (!numbers) continue;
        int t = v.n_touches++;
        for (size_t k = 0; k < 3; k++) v.touch_at[t][k] = (float)json_at(at, k)->number;
        // A touch counts as downward when its direction's z is below -0.5; a missing direction
        // reads as 0 and counts as from the side.
        v.touch_down[t] = json_num(json_at(json_get(p, "dir"), 2), 0) < -0.5;
        if (v.touch_down[t]) v.n_down++;
        else v.n_side++;
    }
    fmt(v.side_line, sizeof v.side_line, i18n_gettext("inspect", "Touches from the side (%d)"), v.n_side);
    fmt(v.down_line, sizeof v.down_line, i18n_gettext("inspect", "Touches downward (%d)"), v.n_down);
    json_node *z = json_get(plan, "zero_mpos");
    // The zero position is taken only as three finite numbers. plan_done cleared zero_known before
    // this, so an answer without it leaves zero_line warning.
    if (z && z->kind == JSON_ARRAY && z->count == 3) {
        bool finite = true;
        for (size_t k = 0; k < 3; k++) {
            v.zero_mpos[k] = json_num(json_at(z, k), NAN);
            finite = finite && std::isfinite(v.zero_mpos[k]);
        }
        v.zero_known = finite;
    }
    v.plan_ready = 1;
}

// The runner's callback for plan calls. It keeps a copy of the raw answer for sin_plan_json,
// clears the busy flags and the old touches, then reads structuredContent.plan or records why none
// came.
void plan_done(uintptr_t, const char *answer, const char *error)
{
    free(v.plan_text);
    v.plan_text = answer ? strdup(answer) : nullptr;
    v.plan_busy = v.planning = 0;
    v.plan_error[0] = 0;
    v.zero_known = 0;
    v.n_touches = v.n_side = v.n_down = 0;
    json_node *root = answer ? json_parse(answer, nullptr, 0) : nullptr;
    json_node *plan = json_path(root, "structuredContent.plan");
    if (plan && plan->kind == JSON_OBJECT) {
        plan_read(plan);
    } else {
        // The runner's error is used when it is non-empty, then the answer's own
        // structuredContent.error, then a generic text; start_why shows whichever is chosen.
        const char *why = error && *error ? error : json_str(json_path(root, "structuredContent.error"), "");
        put(v.plan_error, sizeof v.plan_error, *why ? why : i18n_gettext("inspect", "no plan in the answer"));
        v.plan_ready = 0;
        v.touches_line[0] = 0;
    }
    json_free(root);
    v.rev++;
}

// ---- why measuring cannot start ----------------------------------------------------------------

static void start_why(void)
{
    // Puts the one reason measuring cannot start into v.why, checked in priority order: no job, a
    // shadowed machine, measuring already, a blocking readiness line, a plan error, no plan yet, a
    // busy runner, and no feature chosen.
    const char *w = "";
    const sin_line_t *blocks = nullptr;
    for (int i = 0; i < v.n_lines && !blocks; i++)
        if (v.lines[i].state == 2) blocks = &v.lines[i];
    bool any_on = false;
    for (int i = 0; i < v.n_items; i++) any_on = any_on || v.items[i].on;
    if (!v.has_job) w = i18n_gettext("inspect", "No CAM job yet: generate a program in CAM first");
    else if (v.shadow) w = i18n_gettext("probe", "The twin follows a real machine: probe there with its own control");
    else if (v.state == 1) w = i18n_gettext("inspect", "Measuring…");
    else if (blocks) w = blocks->text;
    else if (v.plan_error[0]) w = v.plan_error;
    else if (!v.plan_ready) w = i18n_gettext("inspect", "Working out what to measure…");
    else if (any_on) w = sgn_tool_busy() ? i18n_gettext("probe", "A call to the twin's tools is going on") : "";
    else w = i18n_gettext("inspect", "Choose at least one feature to measure");
    if (w != v.why) put(v.why, sizeof v.why, w);
    // ready holds exactly when no reason was found.
    v.ready = !v.why[0];
}

// ---- the update --------------------------------------------------------------------------------

static void read_settings(void)
{
    // Read once. The class defaults to 1, which class_code writes as "m", and is masked to 0
    // through 3. The form defaults to 2, K; a stored form outside 0 to 3 reads as 0, meaning no
    // form checks.
    if (v.init_done) return;
    v.init_done = 1;
    v.tol_class = setting_int("inspect.class", 1) & 3;
    int form = setting_int("inspect.form", 2);
    v.form_class = form >= 0 && form <= 3 ? form : 0;
}

static void take_run(const bridge_state_t *s)
{
    // A run in state "Check" does not count. Only the change from not running to running records a
    // cut, so a run that is still going never overwrites it.
    bool running = s->job.running && strcmp(s->state, "Check") != 0;
    if (running && !v.was_running) {
        put(v.cut_program, sizeof v.cut_program, s->job.name);
        // The zero of the cut is the work offset plus G92 on each axis, which zero_line later
        // compares with the planned zero.
        for (int a = 0; a < 3; a++) v.cut_zero[a] = s->ctl.wcs_off[a] + s->ctl.g92[a];
        v.cut_known = 1;
        // A new cut while results are shown sends the view back to planning and clears
        // planned_hash, so a fresh plan is asked for.
        if (v.state == 2) {
            v.state = 0;
            v.planned_hash = 0;
            v.rev++;
        }
    }
    v.was_running = running;
}

// Follows the program name that sai_program_text reports. On a change it drops everything tied to
// the old program: switched-off features, output lines, result rows, items, the cause and the
// plan.
static void take_program(void)
{
    const char *name = "";
    sai_program_text(&name);
    // A null name is treated as the empty one, meaning no program.
    if (!name) name = "";
    char now[200];
    put(now, sizeof now, name);
    if (!strcmp(now, v.program)) return;
    put(v.program, sizeof v.program, now);
    v.n_off = v.n_out_lines = v.n_rows = v.n_items = 0;
    v.cause[0] = v.touches_line[0] = 0;
    // Shown results are dropped, but a measurement in progress (state 1) keeps its state.
    if (v.state == 2) v.state = 0;
    v.plan_ready = 0;
    v.planned_hash = 0;
    v.rev++;
}

// Shows the program's file name, or a dash when there is none, and the active work system; a
// number outside 0 to 8, or no snapshot, shows G54.
static void heading(const bridge_state_t *s)
{
    int w = s ? s->ctl.wcs : 0;
    fmt(v.heading, sizeof v.heading, i18n_gettext("inspect", "against the job's design · %s · %s"),
        v.program[0] ? base_name(v.program) : "—", wcs_names[w >= 0 && w <= 8 ? w : 0]);
}

static void take_progress(void)
{
    // Progress is fetched only while measuring, and rev moves only when its text changed.
    if (v.state != 1) return;
    char p[300];
    sgn_tool_progress(p, sizeof p);
    if (strcmp(p, v.progress) != 0) {
        put(v.progress, sizeof v.progress, p);
        v.rev++;
    }
}

// What the view shows of the readiness and the heading; rev moves only when it changed.
static void look(void)
{
    // The seed mixes the number of lines with ready; the why text, every line's text and hint, the
    // heading, and one flag each for job and shadow are then chained on.
    uint32_t h = (uint32_t)(7 * v.n_lines + v.ready);
    h = fnv(h, v.why);
    for (int i = 0; i < v.n_lines; i++) h = fnv(fnv(h, v.lines[i].text), v.lines[i].hint);
    h = fnv(fnv(h, v.heading), v.has_job ? "j" : "-");
    h = fnv(h, v.shadow ? "s" : "-");
    if (h != v.look_hash) {
        v.look_hash = h;
        v.rev++;
    }
}



// Builds the class's name, for example cls 1 with form 2 gives "ISO 2768-mK"; a form outside 1 to
// 3 adds no letter. The static buffer is rewritten on every call.
static const char *class_name(unsigned cls, int form)
{
    static char name[24];
    static const char *const forms[3] = {"H", "K", "L"};
    snprintf(name, sizeof name, "ISO 2768-%c%s", "fmcv"[cls & 3], form >= 1 && form <= 3 ? forms[form - 1] : "");
    return name;
}

static void set_class(unsigned cls, unsigned form)
{
    // Marks the settings as read first, so a later update does not read the stored values over the
    // ones set here.
    read_settings();
    v.tol_class = (int)(cls & 3);
    v.form_class = form < 4 ? (int)form : 0;
    // Stored for the next session. Since args_json carries class_code, the new class also changes
    // the plan hash, and plan_again then asks again.
    prefs_set_num("inspect.class", v.tol_class);
    prefs_set_num("inspect.form", v.form_class);
    v.rev++;
}

// Items that have a reason against them cannot be switched. The off list keeps each feature at
// most once, and at most 64 of them; switching on removes a feature by moving the last entry into
// its place, since order there does not matter. The change alters args_json, so it triggers a
// replan.
static void item_on(int index, int on)
{
    if (index < 0 || index >= v.n_items || v.items[index].why[0]) return;
    sin_item_t &it = v.items[index];
    it.on = on != 0;
    int at = -1;
    for (int i = 0; i < v.n_off && at < 0; i++)
        if (v.off[i] == it.feature) at = i;
    if (!on && at < 0 && v.n_off < 64) v.off[v.n_off++] = it.feature;
    if (on && at >= 0) v.off[at] = v.off[--v.n_off];
    v.rev++;
}

// Runs once per snapshot. The readiness lines are rebuilt from nothing on every call, and s may be
// null, in which case there are none and plan_again does nothing. start_why must follow the lines
// and plan_again, and look comes last because it hashes what they produced.
static void update(const bridge_state_t *s)
{
    // The pointer is kept as given; nothing in this file copies the snapshot.
    v.snapshot = s;
    read_settings();
    if (s) take_run(s);
    take_program();
    v.has_job = v.program[0] != 0;
    v.shadow = s && s->shadow.on;
    heading(s);
    v.n_lines = 0;
    if (s) {
        probe_line(s);
        zero_line();
        machine_line(s);
    }
    take_progress();
    plan_again(s);
    start_why();
    look();
}

// With again 0 it measures the planned, switched-on features and needs ready. With again set it
// measures only the features that any check in the last results judged "out". It returns 1 only
// when the tool runner accepted the call.
static int start(int again)
{
    start_why();
    if (v.shadow) return 0;
    jb_buf b = {};
    if (v.ready && !again) {
        args_json(false, &b);
    } else {
        // A first start that is not ready gives up. A repeat needs either ready, or results
        // showing (state 2) with the runner idle.
        if (!again || (!v.ready && (v.state != 2 || sgn_tool_busy()))) return 0;
        int feats[96], n = 0;
        json_node *root = v.result_text ? json_parse(v.result_text, nullptr, 0) : nullptr;
        json_node *fs = json_path(root, "structuredContent.features");
        // Collects, without duplicates and up to 96, the finite feature numbers in which any
        // check's verdict is "out".
        for (size_t i = 0; fs && fs->kind == JSON_ARRAY && i < fs->count && n < 96; i++) {
            json_node *f = json_at(fs, i), *cs = json_get(f, "checks");
            bool out = false;
            for (size_t c = 0; cs && cs->kind == JSON_ARRAY && c < cs->count && !out; c++)
                out = !strcmp(json_str(json_get(json_at(cs, c), "verdict"), ""), "out");
            double fx = json_num(json_get(f, "feature"), NAN);
            if (!out || !std::isfinite(fx) || fabs(fx) > 1e9) continue;
            bool seen = false;
            for (int k = 0; k < n && !seen; k++) seen = feats[k] == (int)fx;
            if (!seen) feats[n++] = (int)fx;
        }
        json_free(root);
        // If nothing was out, there is nothing to measure again, and no call is made.
        if (!n) return 0;
        jb_puts(&b, "{\"program\":");
        jb_str(&b, v.program);
        // A repeat has no plan flag and lists the out features whether or not they are switched
        // on.
        jb_putf(&b, ",\"tol\":{\"class\":\"%s\"},\"only\":[", class_code());
        for (int k = 0; k < n; k++) jb_putf(&b, "%s%d", k ? "," : "", feats[k]);
        jb_puts(&b, "]}");
    }
    // run_done receives the measurement's answer.
    bool took = sgn_tool_start_ui("inspect_part", b.text, run_done, 0);
    jb_free(&b);
    if (!took) return 0;
    // State 1 marks measuring. The old error and progress are cleared and the start time is taken
    // from plat_now.
    v.run_busy = 1;
    v.state = 1;
    v.run_error[0] = v.progress[0] = 0;
    v.started_at = plat_now();
    v.rev++;
    return 1;
}

// Self-test of cam_reason on sample planner texts; each one must be recognised. Case 0 must show
// both sizes in the form Qsize gives, case 3 must keep the feature number and its kind, and case 4
// must keep the captured words. An unknown text must come back unchanged with 0. It returns an
// empty string on success, or a description of the first case that failed.
static const char *test_reasons(void)
{
    static char fault[600];
    static const char *const cam[9] = {
        "d 2: a 2 mm ball does not fit with room to move - a 1 mm ball would",
        "8.3 mm deep: too shallow for a 2 mm ball (2.6 mm at least)",
        "2 mm wide: a 2 mm ball does not fit with room to move",
        "widened by feature 3 after it (pocket): measured there",
        "its lines: no closed outline in layer CH_CENTRE",
        "a groove 0.58 mm wide (0.5 deep, 60 degrees): a 2 mm ball needs 2.31 across - two touches on each flank; a smaller ball",
        "deeper than the probe's stylus reaches, its opening narrower than the probe's body: not measured",
        ("the twin's grid (0.020 mm, its simulation resolution - not the machine's) is coarser than a quarter of the fit's zone "
         "(0.0038 mm): not judged in the twin"),
        "a chamfer 0.3 wide: too narrow for a 2 mm ball",
    };
    char out[600];
    fault[0] = 0;
    for (int i = 0; i < 9; i++) {
        if (!cam_reason(cam[i], out, sizeof out)) {
            snprintf(fault, sizeof fault, "not recognised: %s", cam[i]);
            return fault;
        }
        if (i == 0) {
            char two[48], one[48];
            put(two, sizeof two, Qsize(Q_LEN, 2));
            put(one, sizeof one, Qsize(Q_LEN, 1));
            if (!strstr(out, two) || !strstr(out, one)) {
                snprintf(fault, sizeof fault, "the sizes not written as the views do (%.40s, %.40s): %.300s", two, one, out);
                return fault;
            }
        }
        if (i == 3 && (!strstr(out, "3") || !strstr(out, "pocket"))) {
            snprintf(fault, sizeof fault, "the feature or its kind lost: %s", out);
            return fault;
        }
        if (i == 4 && !strstr(out, "no closed outline in layer CH_CENTRE")) {
            snprintf(fault, sizeof fault, "the words kept lost: %s", out);
            return fault;
        }
    }
    const char *unknown = "a reason CAM does not write";
    if (cam_reason(unknown, out, sizeof out) || strcmp(out, unknown) != 0)
        snprintf(fault, sizeof fault, "an unknown reason not kept as it is: %s", out);
    return fault;
}

}  // namespace sin_m

// A pointer to the live record, so the caller sees every later update through it.
const sin_view_t *sin_view(void) { return &sin_m::v; }
// The raw answer of the last plan call, or null before any plan has come or when the answer was
// null.
const char *sin_plan_json(void) { return sin_m::v.plan_text; }
// The caption at index i, translated now; an index outside 0 to 17 gives an empty string.
const char *sin_text(int i) { return i >= 0 && i < 18 ? SIN_T(sin_m::texts[i]) : ""; }
int sin_rows(void) { return sin_m::v.n_rows; }
const char *sin_class_name(unsigned cls, int form) { return sin_m::class_name(cls, form); }
void sin_class(unsigned cls, unsigned form) { sin_m::set_class(cls, form); }
void sin_item_on(int index, int on) { sin_m::item_on(index, on); }
// Only sets the flag; plan_again reads it on the next update.
void sin_shown(int on) { sin_m::v.shown = on != 0; }
void sin_update(const bridge_state_t *s) { sin_m::update(s); }
int sin_start(int again) { return sin_m::start(again); }
const char *sin_test_reasons(void) { return sin_m::test_reasons(); }

// Cancels only while measuring; a plan call in flight is left to finish.
void sin_cancel(void)
{
    if (sin_m::v.state == 1) sgn_tool_cancel();
}
