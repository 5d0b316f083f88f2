// Program lint. The line rules run the preview interpreter block by block on a scratch preview
// that is emptied before every block, so a program of any length needs only one block's points.
// Sentences are made twice: in the user's language and units, and in English with millimetres
// for the API and the logs.
#include "prog/gprev_lint.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "foundation/i18n.h"
#include "foundation/loc.h"
#include "foundation/tr_format.h"
#include "session/job.h"
#include "stock/stock.h"

namespace {

// Each code passed to lint_add must appear here, because level_of looks the code up by string
// comparison and falls back to 'I' otherwise. gprev_lint_rules hands out this same array with a
// count of 18, so the array size and that count must change together.
const gprev_rule rules[18] = {
    {"S01", "warning", i18n_mark("", "No safe start block before the first move (units G20/G21, distance G90/G91, plane, work coordinates): the program relies on the controller's state")},
    {"S02", "warning", i18n_mark("", "No M2/M30 at the end: the controller keeps its modes (G91 ...), the spindle and the coolant")},
    {"S03", "info", i18n_mark("", "A tool change (M6) with the tool below Z0: retract first (the KR-5's controller lifts Z itself with $341=3, other controllers may not)")},
    {"S04", "error", i18n_mark("", "A cutting move (G1/G2/G3) before any F: the controller refuses it (error:22) or runs it at the feed left from before")},
    {"S05", "warning", i18n_mark("", "The spindle started without S, or S outside the spindle's range ($31 .. $30)")},
    {"S06", "info", i18n_mark("", "F above the axes' top speed in the move's direction ($110 .. $112): the planner caps it")},
    {"S08", "info", i18n_mark("", "Dense short lines: the planner's queue holds too little path to brake from F, so the feed stays lower (estimated from $120 .. $122 and the queue's length)")},
    {"S09", "info", i18n_mark("", "A deep straight plunge (G1 down Z only): consider a ramp or a helix, and a center-cutting tool")},
    {"S10", "warning", i18n_mark("", "A rapid (G0) below Z0 (the work's top when the zero is set there) and deeper than the program has cut so far: a rapid into material breaks tools (the preview checks against the workpiece)")},
    {"S11", "error", i18n_mark("", "An arc the controller refuses (error:33): R with the start as the end, R shorter than half the chord, or I/J/K whose radius to the end differs by more than 0.005 mm and 0.1 %")},
    {"S12", "warning", i18n_mark("", "The water-cooled spindle turns during feed moves without its coolant (M8): it must not run dry")},
    {"S14", "warning", i18n_mark("", "A tool of another length than the one the work zero (Z) was set with, and nothing measures it before the first cut (M6, G43, a new Z0): the program cuts the difference too deep or too shallow")},
    {"S15", "warning", i18n_mark("", "A Fanuc system variable read (#2000-#2999 tool offsets, #4000-#4999 modal information): this controller has none - it reads 0, so the line runs with 0 in its place (G43 H#4120 runs as H0: no tool length offset)")},
    {"S16", "error", i18n_mark("", "G33 threading or G33.1 rigid tapping on a machine without a spindle encoder: the controller refuses both (error:20) and the program stops there")},
    {"S17", "warning", i18n_mark("", "A character the controller acts on as a real-time command the moment it arrives, wherever it stands - in a comment too: '!' feed hold, '~' cycle start, '?' a status report, control bytes (0x18 a reset) and a byte 0x80-0xBF that is not part of a UTF-8 character. Studio leaves comments out when it sends a program, other senders may not: write comments in plain ASCII")},
    {"S20", "warning", i18n_mark("", "Z goes down after a tool change (M6) before X and Y move: with $341 1 to 3 and bit 0 of $346 clear the change leaves the spindle over the tool setter (G59.3) or where the tool was measured, not where the program had it")},
    {"S21", "error", i18n_mark("", "A work coordinate system turned about Z (G10 L2/L20 with R): the twin's program check, its collision preview and the shadow guard do not turn it yet - they show and check the program unturned, not where the machine goes")},
    {"S22", "warning", i18n_mark("", "The Z surface map is on ($HM): the twin's program check, its collision preview and the shadow guard do not follow its Z offsets (up to 2 mm) - the program runs as the map moves it")},
};

// One byte that the controller acts on the moment it arrives. sev runs from 1 to 3: rt_add keeps
// the highest sev seen, and the byte-level S17 turns 3 into 'E', 2 into 'W' and anything else into
// 'I'.
struct rt_row {
    uint8_t byte, sev;
    const char *name;   // context "real-time command"
};

// rt_find searches this table linearly, first match wins. Any byte listed here counts as a
// real-time command in gprev_lint_bytes unless it belongs to a valid UTF-8 sequence. That is why
// the 0x80-0xBF entries only fire for stray bytes.
const rt_row rt_cmd[40] = {
    {0x03, 3, i18n_mark("real-time command", "reset")},
    {0x05, 1, i18n_mark("real-time command", "status report")},
    {0x18, 3, i18n_mark("real-time command", "reset")},
    {0x19, 3, i18n_mark("real-time command", "stop")},
    {'!', 2, i18n_mark("real-time command", "feed hold")},
    {'?', 1, i18n_mark("real-time command", "status report")},
    {'~', 3, i18n_mark("real-time command", "cycle start")},
    {0x80, 1, i18n_mark("real-time command", "status report")},
    {0x81, 3, i18n_mark("real-time command", "cycle start")},
    {0x82, 2, i18n_mark("real-time command", "feed hold")},
    {0x83, 1, i18n_mark("real-time command", "G-code state report")},
    {0x84, 2, i18n_mark("real-time command", "safety door")},
    {0x85, 3, i18n_mark("real-time command", "jog cancel: drops the input")},
    {0x87, 1, i18n_mark("real-time command", "status report")},
    {0x88, 2, i18n_mark("real-time command", "optional stop on/off")},
    {0x89, 2, i18n_mark("real-time command", "single block on/off")},
    {0x8A, 2, i18n_mark("real-time command", "fan on/off")},
    {0x8B, 2, i18n_mark("real-time command", "MPG mode off")},
    {0x8C, 1, i18n_mark("real-time command", "auto reports on/off")},
    {0x90, 2, i18n_mark("real-time command", "feed override reset")},
    {0x91, 2, i18n_mark("real-time command", "feed override coarse up")},
    {0x92, 2, i18n_mark("real-time command", "feed override coarse down")},
    {0x93, 2, i18n_mark("real-time command", "feed override fine up")},
    {0x94, 2, i18n_mark("real-time command", "feed override fine down")},
    {0x95, 2, i18n_mark("real-time command", "rapid override reset")},
    {0x96, 2, i18n_mark("real-time command", "rapid override medium")},
    {0x97, 2, i18n_mark("real-time command", "rapid override low")},
    {0x98, 2, i18n_mark("real-time command", "rapid override lowest")},
    {0x99, 2, i18n_mark("real-time command", "spindle override reset")},
    {0x9A, 2, i18n_mark("real-time command", "spindle override coarse up")},
    {0x9B, 2, i18n_mark("real-time command", "spindle override coarse down")},
    {0x9C, 2, i18n_mark("real-time command", "spindle override fine up")},
    {0x9D, 2, i18n_mark("real-time command", "spindle override fine down")},
    {0x9E, 2, i18n_mark("real-time command", "spindle stop in a hold")},
    {0x9F, 3, i18n_mark("real-time command", "soft E-stop")},
    {0xA0, 2, i18n_mark("real-time command", "flood coolant on/off")},
    {0xA1, 2, i18n_mark("real-time command", "mist coolant on/off")},
    {0xA2, 1, i18n_mark("real-time command", "PID report")},
    {0xA3, 3, i18n_mark("real-time command", "tool change done")},
    {0xA4, 2, i18n_mark("real-time command", "probe connected on/off")},
};

// ---- findings ---------------------------------------------------------------------------------

struct sink {
    // cap is forced to 0 when the caller gave no array or no room, so room() is false from the
    // start and nothing is ever written through out.
    gprev_finding *out;
    int32_t cap, n;
    bool room() const { return n < cap; }
};

// Turns the rule's level word into one capital by shifting its first letter. For example "warning"
// gives 'w' - 'a' + 'A' = 'W'.
char level_of(const char *code)
{
    for (const gprev_rule &r : rules)
        if (!strcmp(r.code, code)) return (char)(r.level[0] - 'a' + 'A');
    // A code missing from rules is reported as info rather than failing.
    return 'I';
}

// A new finding at the end of the array; null when it is full.
gprev_finding *lint_add(sink *k, int32_t line, const char *code)
{
    // When the array is full this returns null. say and fix both return early on null, so findings
    // past cap are dropped without any other effect.
    if (!k->room()) return nullptr;
    // n is advanced before the fields are filled. The memset leaves text, en, fix and mark empty
    // until say and fix write them.
    gprev_finding *f = &k->out[k->n++];
    memset(f, 0, sizeof *f);
    f->line = line;
    // Codes longer than the field are truncated, not overflowed.
    snprintf(f->code, sizeof f->code, "%s", code);
    f->level = level_of(code);
    return f;
}

// Writes the sentence twice: translated with the user's units, then English with millimetres.
template <class W> void say(gprev_finding *f, W write)
{
    // The writer lambda runs twice, so it must only format: no counters and no state changes
    // inside it.
    if (!f) return;
    write(f->text, sizeof f->text);
    // Only the second call runs between stock_en_begin and stock_en_end. The same lambda therefore
    // fills f->text in the user's form and f->en in the English millimetre form.
    stock_en_begin();
    write(f->en, sizeof f->en);
    stock_en_end();
}

// Stores a replacement text and a one-character mark with the finding. It is a no-op on a null
// finding, so callers can pass lint_add's result unchecked.
void fix(gprev_finding *f, const char *text, char mark)
{
    if (!f) return;
    snprintf(f->fix, sizeof f->fix, "%s", text);
    f->mark = mark;
}

// ---- words of a block --------------------------------------------------------------------------

// Short names for the block's words, used on nearly every line below.
bool axes(const gprev_words *w) { return gprev_has(w, 'X') || gprev_has(w, 'Y') || gprev_has(w, 'Z'); }

// Work Z is machine Z minus the active work offset, the G92 offset and the tool length offset. For
// example, machine Z -40 with a work offset of -30, G92 0 and a tool length offset of 2 gives -40
// - (-28) = -12.
double work_z(const gprev_interp *s, double machine_z)
{
    return machine_z - (s->wcs[s->wcs_active][2] + s->g92[2] + s->tlo);
}

// ---- program-wide memory -----------------------------------------------------------------------

struct lint_state {
    // units, distance, plane and wcs only record whether some block set that mode before the first
    // move, for S01. f_seen and inverse follow F and G93/G94, and s_seen follows S for the M3/M4
    // check.
    bool units, distance, plane, wcs, first_move, f_seen, inverse, s_seen;
    // This is the lowest work Z reached by any feed so far. calloc starts it at 0, and S10
    // compares rapids against fmin(deepest, 0).
    double deepest;
    // This is the S20 watch. pending is armed after a tool change, pend_at is the machine position
    // where the change left the spindle, and pend_z is the Z it left at.
    bool pending;
    double pend_at[3], pend_z;
    int32_t pend_kind;                  // 1 over the tool setter, 2 where the tool was measured
    // These describe the open run of short G1 blocks: its first line, the number of blocks, the
    // summed feed length and the highest F, all consumed by close_run.
    int32_t run_first, run_count;
    double run_sum, run_f;
    // s12 and s14 make each of those rules report at most once per program. measured becomes true
    // once any block has measured or re-zeroed the tool.
    bool s12, s14, measured;
    // There is one bit per variable number, at index n - 2000. Bits for 3000-3999 are never set
    // because parameters skips those numbers.
    uint8_t assigned[3000 / 8];         // #2000 .. #4999
};

// file_lines maps an index into lines to the source line number. Without it, lines are numbered
// from 1 in order.
int32_t line_of(const int32_t *file_lines, int32_t i) { return file_lines ? file_lines[i] : i + 1; }

// S15: a Fanuc system variable read before the program assigned it.
void parameters(sink *k, lint_state *L, const char *t, int32_t line)
{
    // At most one S15 is reported per line, for its first unassigned read.
    bool reported = false;
    // The scan ends at ';', which starts a comment to the end of the line. Parenthesized comments
    // are jumped over, and an unclosed '(' ends the scan.
    for (const char *p = t; *p && *p != ';'; p++) {
        if (*p == '(') {
            const char *close = strchr(p, ')');
            if (!close) break;
            p = close;
            continue;
        }
        // Only a '#' directly followed by a digit starts a variable number.
        if (*p != '#' || !(p[1] >= '0' && p[1] <= '9')) continue;
        char *end;
        long n = strtol(p + 1, &end, 10);
        // Placing p on the last digit makes the loop's p++ resume right after the number.
        p = end - 1;
        // Only the tool offset range 2000-2999 and the modal range 4000-4999 are system variables
        // here.
        if (!((n >= 2000 && n <= 2999) || (n >= 4000 && n <= 4999))) continue;
        const char *q = end;
        while (*q == ' ' || *q == '\t') q++;
        int bit = (int)(n - 2000);
        // "#n =" counts as an assignment, and later reads of n are not reported. The check runs
        // before the reported test, so assignments after a report on the same line are still
        // recorded.
        if (*q == '=') {
            L->assigned[bit / 8] |= (uint8_t)(1 << (bit % 8));
            continue;
        }
        // A read is reported only when this line has no S15 yet and the program has not assigned
        // the number earlier. An assignment earlier on the same line also counts.
        if (reported || (L->assigned[bit / 8] & (1 << (bit % 8)))) continue;
        reported = true;
        gprev_finding *f = lint_add(k, line, "S15");
        say(f, [&](char *b, size_t n2) {
            tr_snprintf(b, n2,
                        i18n_gettext("", "#%ld is a Fanuc system variable (%s): this controller has none - it reads "
                                         "0 here, so the line runs with 0 in its place"),
                        n, n < 3000 ? i18n_gettext("", "a tool offset") : i18n_gettext("", "modal information"));
        });
    }
}

// The line with the number after its first S replaced by the speed; false when there is none or
// the line grows too long.
bool s_fix(const char *t, double speed, char *out, size_t size)
{
    // This uses the same comment rules as parameters. The difference is that an unclosed '(' fails
    // the whole fix.
    for (const char *p = t; *p && *p != ';'; p++) {
        if (*p == '(') {
            const char *close = strchr(p, ')');
            if (!close) return false;
            p = close;
            continue;
        }
        // Only the first S outside comments is replaced, in either case.
        if (*p != 'S' && *p != 's') continue;
        const char *q = p + 1;
        while (*q == ' ' || *q == '\t') q++;
        // An optional sign, then digits and dots form the number. For "M3 S" with nothing after it
        // q == d, so there is no fix.
        if (*q == '+' || *q == '-') q++;
        const char *d = q;
        while ((*q >= '0' && *q <= '9') || *q == '.') q++;
        if (q == d) return false;
        // The text before the S and after the number is kept, and the S is written upper case with
        // the rounded speed. For example, "M3 S30000 (x)" with speed 24000 becomes "M3 S24000
        // (x)"; a sign before the number is dropped.
        int len = snprintf(out, size, "%.*sS%.0f%s", (int)(p - t), t, speed, q);
        // A result of 200 characters or more is refused, as is one that snprintf truncated to
        // size.
        return len > 0 && len < 200 && (size_t)len < size;
    }
    return false;
}

// The run of short lines ends: S08 when the planner cannot reach the feed along it.
void close_run(sink *k, lint_state *L, const gprev_ctx *c)
{
    // The run counter is reset before the length test, so every call starts a fresh run whether or
    // not S08 follows.
    int32_t count = L->run_count;
    L->run_count = 0;
    // Runs shorter than 20 blocks are never reported.
    if (count < 20) return;
    // A queue length of 16 is assumed when the context gives none.
    int N = c->planner_queue > 0 ? c->planner_queue : 16;
    double a = 0;
    // a is the smaller positive acceleration of the first two axes. Z does not take part, and a
    // stays 0 when neither is set.
    for (int i = 0; i < 2; i++)
        if (c->accel[i] > 0 && (a == 0 || c->accel[i] < a)) a = c->accel[i];
    // v is the speed, in mm/min, from which the planner can still brake to a stop within N queued
    // blocks of mean length m. For example, a = 500, N = 16 and m = 0.2 give sqrt(3200) * 60,
    // about 3394 mm/min.
    double m = L->run_sum / count, v = sqrt(2 * a * N * m) * 60;
    // Nothing is reported without an acceleration, or unless v falls below 97 % of the run's
    // highest F. In the example above, F5000 reports because 3394 < 4850; a NaN v fails the
    // comparison and returns.
    if (a <= 0 || !(v < 0.97 * L->run_f)) return;
    // The finding goes on the run's first line, not on the line that ended it.
    gprev_finding *f = lint_add(k, L->run_first, "S08");
    say(f, [&](char *b, size_t n) {
        tr_snprintf(b, n,
                    i18n_ngettext("", "%d short line from line %d (mean %s): with %d blocks queued the planner "
                                      "reaches about %.0f of F%.0f mm/min",
                                  "%d short lines from line %d (mean %s): with %d blocks queued the planner "
                                  "reaches about %.0f of F%.0f mm/min",
                                  (uint64_t)count),
                    count, L->run_first, stock_q(0, 3, m), N, v, L->run_f);
    });
}

// What a block's points did, in machine coordinates and work Z.
struct block_moves {
    // length covers every segment of the block, and feed_length covers only the non-rapid ones.
    double length, feed_length;
    // plunge_only starts true and is cleared by any segment that moves in X or Y or goes up in Z.
    bool rapids, feeds, feed_xy, plunge_only;
    double low_rapid;          // lowest work Z of rapids that do not rise; HUGE_VAL when none
    bool low_rapid_xy;
    double low_feed;           // lowest work Z of feeds
    // These are the absolute per-axis distances of the feed segments, summed separately for the
    // S06 direction check.
    double travel[3];
    // This is the block's final machine position. It is the start again when the block produced no
    // points.
    double last[3];
};

// The preview stores displaced points, so subtracting disp gives machine coordinates. Segments are
// measured one after another, starting from the position before the block.
void measure(const gprev_interp *s, const gprev_t *p, const double start[3], block_moves *m)
{
    const gprev_ctx *c = s->ctx;
    memset(m, 0, sizeof *m);
    m->low_rapid = m->low_feed = HUGE_VAL;
    m->plunge_only = true;
    double a[3] = {start[0], start[1], start[2]};
    memcpy(m->last, start, sizeof m->last);
    // Half the tool diameter widens the blank's XY bounds, so a rapid whose tool edge reaches over
    // the blank still counts.
    double grow = c->tool_d > 0 ? c->tool_d / 2 : 0;
    for (int32_t i = 0; i < p->n; i++) {
        double b[3];
        for (int k = 0; k < 3; k++) b[k] = p->xyz[3 * (size_t)i + k] - c->disp[k];
        double d[3] = {b[0] - a[0], b[1] - a[1], b[2] - a[2]};
        double len = sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
        bool xy = fabs(d[0]) > 1e-6 || fabs(d[1]) > 1e-6;
        m->length += len;
        if (xy || d[2] > 0) m->plunge_only = false;
        // The low two bits of kind hold the motion type. Other bits, such as GPREV_MACHINE, are
        // flags.
        if ((p->kind[i] & 3) == GPREV_RAPID) {
            m->rapids = true;
            // Tool changes and machine-frame moves go where the machine must: not into the work.
            if (d[2] <= 0 && !(p->kind[i] & GPREV_MACHINE)) {
                // Three samples are taken per descending rapid: its start (j = 0), its midpoint (j
                // = 1) and its end (j = 2).
                for (int j = 0; j <= 2; j++) {
                    double q[3];
                    for (int k = 0; k < 3; k++) q[k] = a[k] + d[k] * j / 2;
                    // The blank is compared in displaced coordinates as [x min, y min, x max, y
                    // max]. Samples outside it are ignored, so rapids beside the work never lower
                    // low_rapid.
                    if (c->blank_known) {
                        double x = q[0] + c->disp[0], y = q[1] + c->disp[1];
                        if (x < c->blank[0] - grow || x > c->blank[2] + grow || y < c->blank[1] - grow ||
                            y > c->blank[3] + grow)
                            continue;
                    }
                    // The segment that gives the lowest sample also decides low_rapid_xy. This
                    // chooses the "across" or "down" wording of S10.
                    double z = work_z(s, q[2]);
                    if (z < m->low_rapid) m->low_rapid = z, m->low_rapid_xy = xy;
                }
            }
        } else {
            m->feeds = true;
            m->feed_length += len;
            if (xy) m->feed_xy = true;
            for (int k = 0; k < 3; k++) m->travel[k] += fabs(d[k]);
            // Both ends of every feed segment are taken, so the deepest point counts wherever it
            // lies.
            m->low_feed = fmin(m->low_feed, fmin(work_z(s, a[2]), work_z(s, b[2])));
        }
        memcpy(a, b, sizeof a);
    }
    // This keeps the last point; with no points it is still the start copied above.
    memcpy(m->last, a, sizeof m->last);
}

// S20: Z going down after a tool change before X and Y moved away from where it left the spindle.
void after_change(sink *k, lint_state *L, const gprev_interp *s, const gprev_t *p, int32_t from, int32_t line)
{
    // This follows the preview points after a tool change until Z descends (S20) or X/Y move first
    // (the watch ends quietly). It may continue over later blocks while pending stays set.
    const gprev_ctx *c = s->ctx;
    double prev[3];
    // The comparison starts from where the change left the spindle, or from where the previous
    // block ended.
    memcpy(prev, L->pend_at, sizeof prev);
    // The loop stops as soon as the watch is resolved, so at most one S20 comes from one change.
    for (int32_t i = from; i < p->n && L->pending; i++) {
        double b[3];
        for (int j = 0; j < 3; j++) b[j] = p->xyz[3 * (size_t)i + j] - c->disp[j];
        // Z must drop below both the previous point and the Z the change left at. Small wobbles
        // within 1e-6 are ignored.
        if (b[2] < prev[2] - 1e-6 && b[2] < L->pend_z - 1e-6) {
            L->pending = false;
            double z = work_z(s, b[2]);
            // The kind is copied for the lambda. A value of 1 gives the tool setter sentence; any
            // other value gives the measured-position sentence.
            int kind = L->pend_kind;
            gprev_finding *f = lint_add(k, line, "S20");
            say(f, [&](char *buf, size_t n) {
                if (kind == 1)
                    tr_snprintf(buf, n,
                                i18n_gettext("", "Z goes down to Z%.3f after the tool change before X and Y are where "
                                                 "the program means: with $341=%d and bit 0 of $346 clear the change "
                                                 "leaves the spindle over the tool setter (G59.3), so the tool comes "
                                                 "down on it - move X and Y first, then Z"),
                                z, c->tc_mode);
                else
                    tr_snprintf(buf, n,
                                i18n_gettext("", "Z goes down to Z%.3f after the tool change before X and Y are where "
                                                 "the program means: with $341=%d and bit 0 of $346 clear the spindle "
                                                 "stays where the tool was measured (a touch plate, or G30), not where "
                                                 "the program had it - move X and Y first, then Z"),
                                z, c->tc_mode);
            });
        } else if (fabs(b[0] - prev[0]) > 1e-6 || fabs(b[1] - prev[1]) > 1e-6) {
            // X or Y moved before Z went down, so this change is ruled out without a finding.
            L->pending = false;
        }
        // The next segment is compared with this point.
        memcpy(prev, b, sizeof prev);
    }
}

// Runs before the interpreter, so s->pos is the arc's start. The end is worked out the same way a
// move would place it: G53 words are machine values, G91 adds to the position, and otherwise the
// active origin is added.
void arc_check(sink *k, const gprev_interp *s, const gprev_words *w, int32_t line)
{
    // Indexed by s->plane, these give the two in-plane axes: index 0 uses X and Y, index 1 uses Z
    // and X, and index 2 uses Y and Z.
    static const int plane_axes[3][2] = {{0, 1}, {2, 0}, {1, 2}};
    static const char axis_letter[3] = {'X', 'Y', 'Z'}, offset_letter[3] = {'I', 'J', 'K'};
    bool g53 = gprev_has_g(w, 530);
    double end[3];
    for (int i = 0; i < 3; i++) {
        end[i] = s->pos[i];
        if (!gprev_has(w, axis_letter[i])) continue;
        double v = gprev_val(w, axis_letter[i]) * s->units;
        // The tool length offset belongs to the Z origin only.
        double origin = s->wcs[s->wcs_active][i] + s->g92[i] + (i == 2 ? s->tlo : 0);
        end[i] = g53 ? v : s->incremental ? s->pos[i] + v : origin + v;
    }
    int A = plane_axes[s->plane][0], B = plane_axes[s->plane][1];
    double d1 = end[A] - s->pos[A], d2 = end[B] - s->pos[B];
    // kase is 0 when the arc is fine, 1 for an R arc ending at its start, 2 for an R shorter than
    // half the chord, and 3 for I/J/K radii that disagree.
    int kase = 0;
    double r = 0, half = 0, r0 = 0, r1 = 0;
    if (gprev_has(w, 'R')) {
        r = fabs(gprev_val(w, 'R')) * s->units;
        bool same = true;
        for (int i = 0; i < 3; i++) same = same && fabs(end[i] - s->pos[i]) <= 1e-9;
        // h2 is (2r)² minus the squared chord, so a negative value means the chord is longer than
        // the diameter. It counts only beyond a tiny relative tolerance: r = 5 with a chord of
        // 10.1 gives h2 = -2.01, so kase 2 with half 5.05.
        double h2 = 4 * r * r - d1 * d1 - d2 * d2;
        if (same) kase = 1;
        else if (h2 < 0 && -h2 > 4 * r * r * 1e-6 + 1e-9) kase = 2, half = hypot(d1, d2) / 2;
    } else {
        // A missing I, J or K counts as 0, so the centre sits on the start in that axis.
        double o1 = gprev_has(w, offset_letter[A]) ? gprev_val(w, offset_letter[A]) * s->units : 0;
        double o2 = gprev_has(w, offset_letter[B]) ? gprev_val(w, offset_letter[B]) * s->units : 0;
        // r0 runs from the start to the centre, and r1 from the centre to the end.
        r0 = hypot(o1, o2);
        r1 = hypot(d1 - o1, d2 - o2);
        double diff = fabs(r1 - r0);
        // A mismatch counts when it is above 0.005 and also above either 0.5 or 0.1 % of r0. For
        // example, r0 = 10 with r1 = 10.02 reports, while r0 = 100 with r1 = 100.02 does not.
        if (diff > 0.005 && (diff > 0.5 || diff > 0.001 * r0)) kase = 3;
    }
    if (!kase) return;
    gprev_finding *f = lint_add(k, line, "S11");
    say(f, [&](char *b, size_t n) {
        if (kase == 1) {
            tr_snprintf(b, n, "%s", i18n_gettext("", "R-form arc whose end is its start (a full circle needs I/J/K)"));
        } else if (kase == 2) {
            tr_snprintf(b, n, i18n_gettext("", "R%.4f is shorter than half the chord (%.4f mm)"), r, half);
        } else {
            char a1[64], a2[64];
            snprintf(a1, sizeof a1, "%s", stock_q(0, 4, r1));
            snprintf(a2, sizeof a2, "%s", stock_q(0, 4, r0));
            tr_snprintf(b, n, i18n_gettext("", "The radius to the end (%s) differs from the radius to the start (%s) "
                                               "by %s"),
                        a1, a2, stock_q(0, 4, fabs(r1 - r0)));
        }
    });
}

// Before the lines: the Z map and turned work offsets, which the twin does not follow.
void context_rules(sink *k, const gprev_ctx *c)
{
    if (c->zmap_on) {
        gprev_finding *f = lint_add(k, 0, "S22");
        say(f, [&](char *b, size_t n) {
            char x0[48], x1[48], y0[48];
            // zmap_ext is read as X from, X to, Y from, Y to, in the order the sentence prints
            // them.
            snprintf(x0, sizeof x0, "%s", stock_qn(0, 1, c->zmap_ext[0]));
            snprintf(x1, sizeof x1, "%s", stock_qn(0, 1, c->zmap_ext[1]));
            snprintf(y0, sizeof y0, "%s", stock_qn(0, 1, c->zmap_ext[2]));
            tr_snprintf(b, n,
                        i18n_gettext("", "The Z surface map is on over X %s .. %s, Y %s .. %s: the twin's program "
                                         "check, its collision preview and the shadow guard do not follow its Z offsets "
                                         "(up to 2 mm) - the program runs as the map moves it"),
                        x0, x1, y0, stock_qn(0, 1, c->zmap_ext[3]));
        });
    }
    // There is one S21 for each of the nine work coordinate systems with a rotation beyond 1e-9.
    for (int i = 0; i < 9; i++) {
        if (fabs(c->wcs_rot[i]) <= 1e-9) continue;
        gprev_finding *f = lint_add(k, 0, "S21");
        say(f, [&](char *b, size_t n) {
            tr_snprintf(b, n,
                        i18n_gettext("", "%s is turned %.3f degrees about Z (G10 L2 R): the twin's program check, its "
                                         "collision preview and the shadow guard do not turn it yet - the path shown "
                                         "is not where the machine goes"),
                        gprev_wcs_names[i], c->wcs_rot[i]);
        });
    }
}

// Steps before the block runs; false when the block is not to be run.
bool before(sink *k, lint_state *L, const gprev_interp *s, const gprev_words *w, const char *t, int32_t line,
            int32_t *motion)
{
    // Runs on the block's words before the interpreter moves, so s still holds the modes and
    // position from before the block. It returns false only for G33/G33.1, and for those the block
    // is never run.
    const gprev_ctx *c = s->ctx;
    if (gprev_has_g(w, 100) && gprev_has(w, 'L') && (gprev_val(w, 'L') == 2 || gprev_val(w, 'L') == 20) &&
        gprev_has(w, 'R') && gprev_val(w, 'R') != 0) {
        // P selects the coordinate system. Without P, or with P below 1, the active one is named.
        double P = gprev_has(w, 'P') ? gprev_val(w, 'P') : 0;
        // Clamped before rounding: a P past any long would round to nonsense.
        int idx = P >= 1 ? (int)lround(fmin(P, 10)) - 1 : s->wcs_active;
        // After clamping, P10 gives index 9, which is outside the nine names and falls back to
        // "G54".
        const char *name = idx >= 0 && idx < 9 ? gprev_wcs_names[idx] : "G54";
        double R = gprev_val(w, 'R');
        gprev_finding *f = lint_add(k, line, "S21");
        say(f, [&](char *b, size_t n) {
            tr_snprintf(b, n,
                        i18n_gettext("", "G10 with R turns %s %g degrees about Z: the twin's program check, its collision "
                                         "preview and the shadow guard do not turn it yet - from this line on they show "
                                         "and check the program unturned"),
                        name, R);
        });
    }
    // The block is not given to the interpreter, so its position, modes and points stay as before.
    if (gprev_has_g(w, 330) || gprev_has_g(w, 331)) {
        bool tap = gprev_has_g(w, 331);
        gprev_finding *f = lint_add(k, line, "S16");
        say(f, [&](char *b, size_t n) {
            if (tap)
                tr_snprintf(b, n, "%s",
                            i18n_gettext("", "G33.1 rigid tapping needs a spindle encoder, which this machine lacks: the "
                                             "controller refuses the line (error:20) and the program stops there - tap "
                                             "by hand or mill the thread"));
            else
                tr_snprintf(b, n, "%s",
                            i18n_gettext("", "G33 threading needs a spindle encoder, which this machine lacks: the "
                                             "controller refuses the line (error:20) and the program stops there - "
                                             "mill the thread instead"));
        });
        return false;
    }
    // These flags only note that the mode was set somewhere before the first move; the values
    // themselves are not checked.
    if (gprev_has_g(w, 200) || gprev_has_g(w, 210)) L->units = true;
    if (gprev_has_g(w, 900) || gprev_has_g(w, 910)) L->distance = true;
    if (gprev_has_g(w, 170) || gprev_has_g(w, 180) || gprev_has_g(w, 190)) L->plane = true;
    static const int32_t wcs_codes[9] = {540, 550, 560, 570, 580, 590, 591, 592, 593};
    for (int32_t g : wcs_codes)
        if (gprev_has_g(w, g)) L->wcs = true;
    // G93 clears f_seen, so the next cutting move without its own F is reported as refused.
    if (gprev_has_g(w, 930)) L->f_seen = false, L->inverse = true;
    if (gprev_has_g(w, 940)) L->inverse = false;
    // The modal motion is overridden by any G0/G1/G2/G3 word on this block, the last one winning.
    // G codes are compared as tenfold integers.
    int32_t m = s->motion;
    for (int i = 0; i < w->ng; i++)
        if (w->g[i] == 0 || w->g[i] == 10 || w->g[i] == 20 || w->g[i] == 30) m = w->g[i];
    *motion = m;
    // A block moves when it has axis words, its motion is 0 to 3 tenfold, and it is not one of the
    // non-motion G codes tested here whose axis words are not an ordinary move.
    bool moving = axes(w) && !gprev_has_g(w, 100) && !gprev_has_g(w, 920) && !gprev_has_g(w, 280) &&
                  !gprev_has_g(w, 300) && !gprev_has_g(w, 431) && (m == 0 || m == 10 || m == 20 || m == 30);
    if (moving && !L->first_move) {
        L->first_move = true;
        // S01 needs units or distance mode to be missing. Plane and work offset only join the list
        // of missing items.
        if (!L->units || !L->distance) {
            gprev_finding *f = lint_add(k, line, "S01");
            fix(f, "G21 G90 G17 G94 G54", 'b');
            // The flags are copied so the lambda, which runs twice, reads fixed values.
            bool seen[4] = {L->units, L->distance, L->plane, L->wcs};
            say(f, [&](char *b, size_t n) {
                const char *items[4] = {i18n_gettext("start block", "units (G21/G20)"),
                                        i18n_gettext("start block", "distance mode (G90/G91)"),
                                        i18n_gettext("start block", "plane (G17)"),
                                        i18n_gettext("start block", "work offset (G54)")};
                char list[300] = "";
                for (int i = 0; i < 4; i++) {
                    if (seen[i]) continue;
                    size_t at = strlen(list);
                    snprintf(list + at, sizeof list - at, "%s%s", at ? ", " : "", items[i]);
                }
                tr_snprintf(b, n, i18n_gettext("", "No safe start block before the first move: missing %s"), list);
            });
        }
    }
    if (gprev_has(w, 'F')) L->f_seen = true;
    if (gprev_has(w, 'S')) {
        // S05 reports only beyond 0.5 rpm outside a configured limit; an S of 0 never counts as
        // too low.
        double S = gprev_val(w, 'S'), lo = c->spindle_min, hi = c->spindle_max;
        if ((hi > 0 && S > hi + 0.5) || (S > 0 && lo > 0 && S < lo - 0.5)) {
            // The suggested speed is the top of the range when S is too high, otherwise the
            // bottom. For example, with 6000 .. 24000, S30000 suggests 24000 and S3000 suggests
            // 6000.
            double speed = hi > 0 && S > hi ? hi : lo;
            gprev_finding *f = lint_add(k, line, "S05");
            char fixed[400];
            if (s_fix(t, speed, fixed, sizeof fixed)) fix(f, fixed, 'r');
            say(f, [&](char *b, size_t n) {
                tr_snprintf(b, n, i18n_gettext("", "S%.0f is outside the spindle's range %.0f .. %.0f rpm ($31 .. "
                                                   "$30): it runs at %.0f"),
                            S, lo, hi, speed);
            });
        }
        // Any S counts as seen, even one outside the range.
        L->s_seen = true;
    }
    // M3 or M4 before any S in the program. The wording depends on whether the controller already
    // has a speed.
    if ((gprev_has_m(w, 3) || gprev_has_m(w, 4)) && !L->s_seen) {
        int mm = gprev_has_m(w, 4) ? 4 : 3;
        gprev_finding *f = lint_add(k, line, "S05");
        say(f, [&](char *b, size_t n) {
            if (c->speed <= 0)
                tr_snprintf(b, n, i18n_gettext("", "M%d without S: the spindle would turn at 0 rpm - cutting with it "
                                                   "standing"), mm);
            else tr_snprintf(b, n, i18n_gettext("", "M%d without S: the spindle runs at the S left from before"), mm);
        });
    }
    // An M6 with the tool below work Z0 gets S03. The fix is a machine-coordinate rapid to the
    // home Z.
    if (gprev_has_m(w, 6)) {
        double z = work_z(s, s->pos[2]);
        if (z < -1e-6) {
            gprev_finding *f = lint_add(k, line, "S03");
            char text[64];
            snprintf(text, sizeof text, "G53 G0 Z%.3f", c->home[2]);
            fix(f, text, 'b');
            say(f, [&](char *b, size_t n) {
                tr_snprintf(b, n, i18n_gettext("", "M6 with the tool at Z%.3f (below Z0): retract first"), z);
            });
        }
    }
    // A cutting move before any F is refused when the controller has no feed or inverse time is
    // on. Setting f_seen keeps this to one finding until the next G93.
    if (moving && (m == 10 || m == 20 || m == 30) && !L->f_seen) {
        bool refused = c->feed <= 0 || L->inverse;
        // 10, 20 and 30 become G1, G2 and G3 in the sentence.
        int g = m / 10;
        gprev_finding *f = lint_add(k, line, "S04");
        say(f, [&](char *b, size_t n) {
            if (refused) tr_snprintf(b, n, i18n_gettext("", "G%d before any F: the controller refuses it (error:22)"),
                g);
            else tr_snprintf(b, n, i18n_gettext("", "G%d before any F: it runs at the feed left from before"), g);
        });
        L->f_seen = true;
    }
    // Only arcs that really move are checked, using the words and the start position from before
    // the block.
    if (moving && (m == 20 || m == 30)) arc_check(k, s, w, line);
    return true;
}

// These blocks count as measuring or re-zeroing the tool for S14: M6, the G43 variants, G49, G10
// or G92 with a Z word, and G38.2 to G38.5.
bool measures(const gprev_words *w)
{
    if (gprev_has_m(w, 6) || gprev_has_g(w, 430) || gprev_has_g(w, 431) || gprev_has_g(w, 432) || gprev_has_g(w, 490))
        return true;
    if ((gprev_has_g(w, 100) || gprev_has_g(w, 920)) && gprev_has(w, 'Z')) return true;
    for (int32_t g = 382; g <= 385; g++)
        if (gprev_has_g(w, g)) return true;
    return false;
}

// Steps after the block ran: its moves measured against the program so far.
void after(sink *k, lint_state *L, const gprev_interp *s, const gprev_words *w, const double start[3],
           int32_t motion, int32_t line)
{
    // Runs after the interpreter, so s holds the new modes and p holds only this block's points,
    // the scratch preview having been cleared before the block.
    const gprev_ctx *c = s->ctx;
    const gprev_t *p = s->p;
    // A tool change inside this block arms S20 when tc_mode is 1 to 3 and the change left the
    // spindle in state 1 or 2. The watch then starts at the point before the change (or the
    // block's start when the change is its first point) and continues over this block's remaining
    // points.
    if (s->tc_point >= 0 && c->tc_mode >= 1 && c->tc_mode <= 3 && (s->left == 1 || s->left == 2)) {
        L->pending = true;
        L->pend_kind = s->left;
        L->pend_z = s->left_z;
        if (s->tc_point > 0)
            for (int j = 0; j < 3; j++) L->pend_at[j] = p->xyz[3 * (size_t)(s->tc_point - 1) + j] - c->disp[j];
        else memcpy(L->pend_at, start, sizeof L->pend_at);
        after_change(k, L, s, p, s->tc_point, line);
    } else if (L->pending) {
        after_change(k, L, s, p, 0, line);
    }
    block_moves m;
    measure(s, p, start, &m);
    // G53 blocks and blocks without a rapid over the blank never get S10.
    if (!gprev_has_g(w, 530) && m.rapids && m.low_rapid < HUGE_VAL) {
        // cut is the deepest feed so far but never above 0. A rapid must go more than 0.01 below
        // it: with a cut to -3, a rapid to -3.005 passes and one to -3.02 reports. With nothing
        // cut yet, a rapid to -0.02 reports.
        double cut = fmin(L->deepest, 0);
        if (m.low_rapid < cut - 0.01) {
            double z = m.low_rapid;
            bool across = m.low_rapid_xy;
            gprev_finding *f = lint_add(k, line, "S10");
            say(f, [&](char *b, size_t n) {
                if (across)
                    tr_snprintf(b, n, i18n_gettext("", "A rapid (G0) across at Z%.3f over the blank, below Z0 and "
                                                       "deeper than the program has cut so far (Z%.3f)"), z, cut);
                else
                    tr_snprintf(b, n, i18n_gettext("", "A rapid (G0) down to Z%.3f over the blank, below Z0 and "
                                                       "deeper than the program has cut so far (Z%.3f)"), z, cut);
            });
        }
    }
    if (m.feeds) {
        // deepest is updated after the S10 test, so this block's own feeds do not excuse its
        // rapids.
        if (m.low_feed < L->deepest) L->deepest = m.low_feed;
        bool g1 = motion == 10;
        double F = s->feed;
        // S06 applies to G1 outside inverse time only.
        if (g1 && F > 0 && m.length > 1e-6 && !L->inverse) {
            // top is the lowest F at which one axis would reach its rapid rate in this direction.
            // For travel X 30 and Y 40 (Lt 50) with rapids 5000 and 4000, the limits are 8333 and
            // 5000, so F6000 reports because it exceeds 5005.
            double Lt = sqrt(m.travel[0] * m.travel[0] + m.travel[1] * m.travel[1] + m.travel[2] * m.travel[2]);
            double top = HUGE_VAL;
            for (int i = 0; i < 3; i++)
                if (m.travel[i] > 1e-9 && c->rapid[i] > 0) top = fmin(top, c->rapid[i] * Lt / m.travel[i]);
            if (top < HUGE_VAL && F > top * 1.001) {
                gprev_finding *f = lint_add(k, line, "S06");
                say(f, [&](char *b, size_t n) {
                    tr_snprintf(b, n, i18n_gettext("", "F%.0f is above the axes' top speed in this direction (%.0f "
                                                       "mm/min): the planner caps it"), F, top);
                });
            }
        }
        // S09 applies to G1 blocks whose points only went down in Z. The depth is measured in
        // machine Z from the block's start.
        if (g1 && m.plunge_only && !m.feed_xy) {
            double depth = start[2] - m.last[2];
            bool known = c->tool_d > 0;
            // The depth must exceed the tool diameter, or 3 when the diameter is unknown.
            if (known ? depth > c->tool_d + 1e-6 : depth > 3.000001) {
                gprev_finding *f = lint_add(k, line, "S09");
                say(f, [&](char *b, size_t n) {
                    char d[64];
                    snprintf(d, sizeof d, "%s", stock_q(0, 2, depth));
                    if (known)
                        tr_snprintf(b, n, i18n_gettext("", "A straight plunge of %s (the tool is %s): into material, "
                                                           "consider a ramp or a helix (into a drilled hole or a "
                                                           "cleared area: never mind)"),
                                    d, stock_q(0, 1, c->tool_d));
                    else
                        tr_snprintf(b, n, i18n_gettext("", "A straight plunge of %s (more than %s): into material, "
                                                           "consider a ramp or a helix (into a drilled hole or a "
                                                           "cleared area: never mind)"),
                                    d, stock_q(0, 1, 3.0));
                });
            }
        }
        // S12 reports on the first feed block where a water-cooled spindle turns without flood
        // coolant, and only once per program.
        if (!L->s12 && c->water_cooled && s->spindle_on && !s->flood_on) {
            L->s12 = true;
            gprev_finding *f = lint_add(k, line, "S12");
            fix(f, "M8", 'b');
            say(f, [&](char *b, size_t n) {
                tr_snprintf(b, n, "%s", i18n_gettext("", "The spindle turns during feed moves without its coolant "
                                                         "(M8)"));
            });
        }
        // S14 is decided at the first feed block of the program only, whether or not it reports.
        // measured already includes this block, since the loop sets it before running the block.
        if (!L->s14) {
            L->s14 = true;
            double d = c->tool_len_diff;
            // The sign of the length difference picks "too deep" or "too shallow". Differences
            // under 0.05 are ignored.
            if (!L->measured && fabs(d) >= 0.05) {
                gprev_finding *f = lint_add(k, line, "S14");
                say(f, [&](char *b, size_t n) {
                    char q[64];
                    snprintf(q, sizeof q, "%s", stock_q(0, 2, fabs(d)));
                    if (d > 0)
                        tr_snprintf(b, n, i18n_gettext("", "The tool in the spindle is %s longer than the one the "
                                                           "work zero (Z) was set with, and nothing measures it "
                                                           "before this first cut: it cuts %s too deep - set Z0 "
                                                           "again, or change it with M6 and measure it"), q, q);
                    else
                        tr_snprintf(b, n, i18n_gettext("", "The tool in the spindle is %s shorter than the one the "
                                                           "work zero (Z) was set with, and nothing measures it "
                                                           "before this first cut: it cuts %s too shallow - set Z0 "
                                                           "again, or change it with M6 and measure it"), q, q);
                });
            }
        }
    }
    // Only G1 blocks without rapids and with 0 < feed length < 0.5 extend the run. Any other block
    // closes it through close_run.
    if (motion == 10 && !m.rapids && m.feed_length > 0 && m.feed_length < 0.5) {
        if (!L->run_count) L->run_first = line, L->run_sum = 0, L->run_f = 0;
        L->run_count++;
        L->run_sum += m.feed_length;
        L->run_f = fmax(L->run_f, s->feed);
    } else {
        close_run(k, L, c);
    }
}

// ---- real-time bytes -------------------------------------------------------------------------

struct rt_list {
    // bytes keeps the first 16 distinct bytes, beyond counts distinct bytes past those 16, top is
    // the highest severity, hits counts every occurrence, and seen marks each byte value once.
    uint8_t bytes[16];
    int32_t n, beyond, top, hits;
    bool seen[256];
};

// Returns the table row for the byte, or null when the byte is not a real-time command.
const rt_row *rt_find(uint8_t b)
{
    for (const rt_row &r : rt_cmd)
        if (r.byte == b) return &r;
    return nullptr;
}

// Every occurrence raises hits, but a byte is listed and weighed only the first time it is seen.
void rt_add(rt_list *l, const rt_row *r)
{
    l->hits++;
    if (l->seen[r->byte]) return;
    l->seen[r->byte] = true;
    if (l->n < 16) l->bytes[l->n++] = r->byte;
    else l->beyond++;
    if (r->sev > l->top) l->top = r->sev;
}

// At most three entries, the most severe first.
void rt_words(const rt_list *l, char *out, size_t size)
{
    // At most three entries are listed, severity 3 first, then 2, then 1. Within one severity they
    // keep their first-seen order, and ", ..." follows when more distinct bytes were found.
    out[0] = 0;
    size_t at = 0;
    int listed = 0;
    for (int sev = 3; sev >= 1; sev--)
        for (int i = 0; i < l->n && listed < 3; i++) {
            const rt_row *r = rt_find(l->bytes[i]);
            if (!r || r->sev != sev) continue;
            char one[120];
            const char *name = i18n_gettext("real-time command", r->name);
            // Printable bytes are shown quoted, all others as hex.
            if (r->byte >= 32 && r->byte < 127) snprintf(one, sizeof one, "'%c' (%s)", r->byte, name);
            else snprintf(one, sizeof one, "0x%02X (%s)", r->byte, name);
            int w = snprintf(out + at, size - at, "%s%s", listed ? i18n_gettext("real-time list", ", ") : "", one);
            if (w > 0) at += (size_t)w;
            // After truncation, at stays on the terminating zero, so later writes get size - at =
            // 1 and append nothing.
            if (at >= size) at = size - 1;
            listed++;
        }
    // Bytes past the first 16 count through beyond, so ", ..." also covers bytes that were never
    // stored.
    if (listed < l->n + l->beyond && at < size)
        snprintf(out + at, size - at, "%s...", i18n_gettext("real-time list", ", "));
}

// Recognizes a lead byte of 0xC2-0xDF, 0xE0-0xEF or 0xF0-0xF4 followed by 1, 2 or 3 continuation
// bytes that all lie before end. len is the total length, and a lone byte in 0x80-0xBF is never a
// lead.
bool utf8_seq(const unsigned char *p, const unsigned char *end, int *len)
{
    unsigned char c = *p;
    int more = c >= 0xC2 && c <= 0xDF ? 1 : c >= 0xE0 && c <= 0xEF ? 2 : c >= 0xF0 && c <= 0xF4 ? 3 : 0;
    if (!more || end - p <= more) return false;
    for (int i = 1; i <= more; i++)
        if ((p[i] & 0xC0) != 0x80) return false;
    *len = more + 1;
    return true;
}

} // namespace

// count, when given, is set to the table's size.
const gprev_rule *gprev_lint_rules(int32_t *count)
{
    if (count) *count = 18;
    return rules;
}

// Returns the number of findings written to out, never more than cap. The findings are in the
// order found, which is not sorted by line.
int32_t gprev_lint(const char *const *lines, const int32_t *file_lines, int32_t count, const gprev_ctx *ctx,
                   gprev_finding *out, int32_t cap)
{
    // Without an array or with cap below 1 there is no room, and the function returns 0 right
    // away.
    sink k = {out, cap > 0 && out ? cap : 0, 0};
    if (!ctx || !k.room()) return 0;
    // calloc zeroes the state: every flag false, deepest 0, no run, and no variables assigned.
    lint_state *L = (lint_state *)calloc(1, sizeof *L);
    if (!L) return 0;
    // p is the scratch preview the interpreter writes into. It is cleared before each block, so it
    // only ever holds one block's points.
    gprev_t p = {};
    gprev_interp s;
    interp_start(&s, ctx, &p);
    context_rules(&k, ctx);
    gprev_words w;
    // The loop stops as soon as the findings array is full, and the later rules are skipped.
    for (int32_t i = 0; i < count && k.room(); i++) {
        int32_t line = line_of(file_lines, i);
        const char *t = lines[i] ? lines[i] : "";
        while (*t == ' ' || *t == '\t') t++;
        // Empty lines and '%' lines are not blocks.
        if (!*t || *t == '%') continue;
        // '$' lines are controller commands, not G-code. "$H" alone or followed by a space puts
        // the position at home and ends any S20 watch; all other '$' lines are ignored.
        if (*t == '$') {
            if ((t[1] == 'H' || t[1] == 'h') && (!t[2] || t[2] == ' ')) {
                memcpy(s.pos, ctx->home, sizeof s.pos);
                L->pending = false;
            }
            continue;
        }
        // S15 scans the raw text before parsing, so lines the parser rejects are still checked.
        parameters(&k, L, t, line);
        // Rejected lines only raise skipped; they get no rules and are not run.
        if (!parse(t, &w)) {
            p.skipped++;
            continue;
        }
        // measured is set before the block's rules, so a block that measures and then cuts counts
        // as measured for S14.
        if (measures(&w)) L->measured = true;
        int32_t motion;
        if (!before(&k, L, &s, &w, t, line, &motion)) continue;
        // This is the position before the block, which after() needs for its segments and its
        // plunge depth.
        double start[3] = {s.pos[0], s.pos[1], s.pos[2]};
        // The skipped count is kept across the clear, so rejected lines add up over the whole
        // program.
        int32_t skipped = p.skipped;
        gprev_clear(&p);   // one block's points at a time
        p.skipped = skipped;
        s.line = line;
        block(&s, &w);
        after(&k, L, &s, &w, start, motion, line);
    }
    // A run of short lines that reaches the end of the program is still judged.
    if (k.room()) close_run(&k, L, ctx);
    // The interpreter never saw a program end, so S02 goes on the last line's number, or 0 for an
    // empty program.
    if (!s.ended && k.room()) {
        int32_t last = count > 0 ? line_of(file_lines, count - 1) : 0;
        gprev_finding *f = lint_add(&k, last, "S02");
        fix(f, "M5 M9\nG90\nM30", 'a');
        // These modes are read after the last block. Only those still active are listed in the
        // sentence.
        bool g91 = s.incremental, turning = s.spindle_on, flood = s.flood_on;
        say(f, [&](char *b, size_t n) {
            const char *items[3];
            int ni = 0;
            if (g91) items[ni++] = i18n_gettext("program end", "G91 stays on");
            if (turning) items[ni++] = i18n_gettext("program end", "the spindle keeps turning");
            if (flood) items[ni++] = i18n_gettext("program end", "the coolant keeps running");
            char list[300] = "";
            for (int j = 0; j < ni; j++) {
                size_t at = strlen(list);
                snprintf(list + at, sizeof list - at, "%s%s", j ? ", " : "", items[j]);
            }
            if (!ni) tr_snprintf(b, n, "%s", i18n_gettext("", "No M2/M30 at the end"));
            else if (g91) tr_snprintf(b, n, i18n_gettext("", "No M2/M30 at the end: %s"), list);
            else tr_snprintf(b, n, i18n_gettext("", "No M2/M30 at the end, %s"), list);
        });
    }
    // Frees the scratch preview's points; the interpreter state owns nothing else here.
    gprev_free(&p);
    free(L);
    return k.n;
}

// Checks each '\n'-separated line for real-time bytes. Bytes in code give one S17 on their line,
// while bytes in comments across the whole text share one S17 on the first line that has them.
int32_t gprev_lint_bytes(const char *text, gprev_finding *out, int32_t cap)
{
    sink k = {out, cap > 0 && out ? cap : 0, 0};
    if (!text || !k.room()) return 0;
    // Both lists come from one zeroed allocation: the first pools comment bytes for the whole
    // text, and the second is reset for every line.
    rt_list *comments = (rt_list *)calloc(2, sizeof(rt_list));
    if (!comments) return 0;
    rt_list *own = comments + 1;
    int32_t comment_lines = 0, first_comment_line = 0, line = 0;
    const unsigned char *p = (const unsigned char *)text;
    while (*p && k.room()) {
        line++;
        const unsigned char *nl = (const unsigned char *)strchr((const char *)p, '\n');
        const unsigned char *end = nl ? nl : p + strlen((const char *)p);
        memset(own, 0, sizeof *own);
        // Comparing with this count later tells whether the line added comment hits.
        int32_t hits_before = comments->hits;
        // open means inside a parenthesis comment, and semi means after ';' to the end of the
        // line.
        bool open = false, semi = false;
        for (const unsigned char *q = p; q < end; q++) {
            unsigned char c = *q;
            // '(' opens a comment only outside one. Any ')' closes the parenthesis state, but semi
            // still holds until the line ends.
            if (c == '(' && !open && !semi) {
                open = true;
                continue;
            }
            if (c == ')') {
                open = false;
                continue;
            }
            if (c == ';' && !open) {
                semi = true;
                continue;
            }
            if (c == '(' || c == ';') continue;
            int len;
            // A valid UTF-8 sequence is skipped whole, so its continuation bytes are not taken for
            // the 0x80-0xBF commands.
            if (utf8_seq(q, end, &len)) {
                q += len - 1;
                continue;
            }
            const rt_row *r = rt_find(c);
            // The hit goes to the program-wide comment list or to this line's own list.
            if (r) rt_add(open || semi ? comments : own, r);
        }
        if (own->n) {
            gprev_finding *f = lint_add(&k, line, "S17");
            if (f) {
                // The finding's level comes from the worst byte on the line, replacing the rule
                // table's level.
                f->level = own->top >= 3 ? 'E' : own->top == 2 ? 'W' : 'I';
                say(f, [&](char *b, size_t n) {
                    char list[400];
                    rt_words(own, list, sizeof list);
                    tr_snprintf(b, n, i18n_gettext("", "Real-time commands within the line itself: %s - Studio "
                                                       "leaves them out, other senders send them and the controller "
                                                       "acts on them at once"), list);
                });
            }
        }
        // A line is counted once, however many comment hits it has.
        if (comments->hits > hits_before) {
            if (!comment_lines) first_comment_line = line;
            comment_lines++;
        }
        // Moves past the newline, or to the terminating zero when this was the last line.
        p = nl ? nl + 1 : end;
    }
    if (comment_lines && k.room()) {
        gprev_finding *f = lint_add(&k, first_comment_line, "S17");
        // The comment-wide finding is info when every byte is severity 1, otherwise a warning. It
        // is never an error.
        f->level = comments->top < 2 ? 'I' : 'W';
        say(f, [&](char *b, size_t n) {
            char list[400];
            rt_words(comments, list, sizeof list);
            tr_snprintf(b, n,
                        i18n_ngettext("", "Real-time commands in the comments of %d line: %s - Studio leaves comments "
                                          "out, other senders may not: plain ASCII is safe",
                                      "Real-time commands in the comments of %d lines: %s - Studio leaves comments out, "
                                      "other senders may not: plain ASCII is safe",
                                      (uint64_t)comment_lines),
                        comment_lines, list);
        });
    }
    free(comments);
    return k.n;
}

// job_split also returns each line's source line number in src. The byte check then fills the
// slots the line lint left over; when the line lint used them all, cap - n is 0 and the byte check
// adds nothing.
int32_t gprev_lint_text(const char *text, const gprev_ctx *ctx, gprev_finding *out, int32_t cap)
{
    int *src = nullptr, count = 0;
    char **lines = job_split(text ? text : "", &src, &count);
    int32_t n = gprev_lint(lines, src, count, ctx, out, cap);
    job_split_free(lines, src, count);
    return n + gprev_lint_bytes(text, out + n, cap - n);
}
