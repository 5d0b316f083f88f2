// Breakpoints: a run pauses by itself at file lines or when something happens on the machine.
// The statistics' hooks test the armed conditions; a firing records the pause, in English and
// in the user's language, and raises the scheduler's hold. Everything runs on the simulation thread.
#include <cmath>
#include <cstdio>
#include <cstring>

#include "board/ctl.h"
#include "board/lstat.h"
#include "board/lstat_state.h"
#include "foundation/i18n.h"
#include "foundation/json.h"
#include "foundation/loc.h"
#include "foundation/tr_format.h"
#include "machine/hy.h"
#include "sim/sim.h"
#include "stock/stock.h"

// Removal within this many ticks of the last removing chunk keeps the run counted as cutting, and
// makes a rapid chunk count as recent for the rapid_cut test; after this long with nothing
// removed, cutting drops, so the next removal fires "cut" again.
static constexpr uint64_t OUT_OF_CUT = 6000000;   // 0.25 s without removal leaves the material

// The breakpoints' whole state, shared by every hook below; count only grows, while the latches
// and line tracking are reset by lstat_break_set and lstat_brk_begin.
static struct {
    bool armed;
    lstat_break_t spec;
    lstat_stop_t last;
    char lang[24];
    uint32_t count;
    // Each flag is true while its value stays above its limit, so a threshold pause fires once per
    // excursion and not on every chunk.
    bool force_over, load_over, ferr_over, margin_over;
    bool cutting;
    uint64_t removed_at;
    // Set when a near-miss pause fires and cleared when a block starts, so each block gives at
    // most one near-miss pause.
    bool near_latch;
    // The line from the previous lstat_brk_line call; breakpoints in the range (last_line, new
    // line] count as crossed.
    int32_t last_line;
    int32_t poll_bits;
    bool poll_seen;
} B;

// bit is the group's flag in spec.modal; shift and width select its field in the packed modal
// word, e.g. wcs reads bits 4..7 with mask 15. The order matches modal_text and MODAL_EN.
static const struct {
    const char *name;
    uint32_t bit;
    int shift, width;
} MODAL[8] = {
    {"distance", 1, 0, 1},   {"units", 2, 1, 1}, {"plane", 4, 2, 2},    {"wcs", 8, 4, 4},
    {"feed_mode", 16, 8, 2}, {"tool", 32, 14, 2}, {"spindle", 64, 10, 2}, {"coolant", 128, 12, 2},
};

// A null or unknown name gives 0, which parse_when rejects.
uint32_t lstat_modal_bit(const char *name)
{
    for (auto &m : MODAL)
        if (name && !strcmp(name, m.name)) return m.bit;
    return 0;
}

// Indices follow MODAL; the default case covers index 7.
static const char *modal_text(int i)
{
    switch (i) {
    case 0: return i18n_gettext("pause", "The distance mode (G90/G91) changed");
    case 1: return i18n_gettext("pause", "The units (G20/G21) changed");
    case 2: return i18n_gettext("pause", "The plane (G17/G18/G19) changed");
    case 3: return i18n_gettext("pause", "The work coordinate system (G54..) changed");
    case 4: return i18n_gettext("pause", "The feed mode (G93/G94) changed");
    case 5: return i18n_gettext("pause", "The tool (T) changed");
    case 6: return i18n_gettext("pause", "The spindle (M3/M4/M5) changed");
    default: return i18n_gettext("pause", "The coolant (M7/M8/M9) changed");
    }
}

static const char *const MODAL_EN[8] = {
    "The distance mode (G90/G91) changed", "The units (G20/G21) changed",
    "The plane (G17/G18/G19) changed",     "The work coordinate system (G54..) changed",
    "The feed mode (G93/G94) changed",     "The tool (T) changed",
    "The spindle (M3/M4/M5) changed",      "The coolant (M7/M8/M9) changed",
};

// ---- parsing -------------------------------------------------------------------------------

static bool truthy(json_node *n)
{
    // Only booleans and nonzero numbers are true; strings, null and other kinds read as false.
    if (n->kind == JSON_BOOL) return n->flag;
    return n->kind == JSON_NUMBER && n->number != 0;
}

// Non-numbers read as 0, which leaves a threshold off and fails the line check.
static double lstat_number(json_node *n) { return n->kind == JSON_NUMBER ? n->number : 0; }

// On an error it writes msg and returns 0, and out may already be partly filled. Any unknown key
// rejects the whole spec, a repeated threshold key keeps its last value, and modal bits
// accumulate.
static int parse_when(json_node *w, lstat_break_t *out, char *msg, size_t size)
{
    if (w->kind != JSON_OBJECT) {
        snprintf(msg, size, "when: an object, e.g. {\"force_n\":80,\"cut\":true}");
        return 0;
    }
    for (size_t i = 0; i < w->count; i++) {
        const char *k = w->keys[i];
        json_node *v = w->items[i];
        if (!strcmp(k, "force_n")) out->force_n = lstat_number(v);
        else if (!strcmp(k, "load_pct")) out->load_pct = lstat_number(v);
        else if (!strcmp(k, "ferr_mm")) out->ferr_mm = lstat_number(v);
        else if (!strcmp(k, "margin")) out->margin = lstat_number(v);
        else if (!strcmp(k, "near_mm")) out->near_mm = lstat_number(v);
        else if (!strcmp(k, "cut")) out->cut = truthy(v);
        else if (!strcmp(k, "rapid_cut")) out->rapid_cut = truthy(v);
        else if (!strcmp(k, "collision")) out->collision = truthy(v);
        else if (!strcmp(k, "alarm")) out->alarm = truthy(v);
        else if (!strcmp(k, "state")) out->state = truthy(v);
        else if (!strcmp(k, "modal")) {
            // A modal value that is not an array is skipped without an error.
            if (v->kind != JSON_ARRAY) continue;
            for (size_t j = 0; j < v->count; j++) {
                uint32_t bit = v->items[j]->kind == JSON_STRING ? lstat_modal_bit(v->items[j]->text) : 0;
                if (!bit) {
                    snprintf(msg, size, "modal: distance, units, plane, wcs, feed_mode, tool, spindle or coolant");
                    return 0;
                }
                out->modal |= bit;
            }
        } else {
            // %.40s caps how much of the unknown key is echoed into msg.
            snprintf(msg, size,
                     "when: no condition %.40s (force_n, load_pct, ferr_mm, margin, near_mm, cut, rapid_cut, "
                     "collision, alarm, state, modal)",
                     k);
            return 0;
        }
    }
    return 1;
}

// A null spec, or one without lines or when, returns 1 with an all-off spec, which lstat_break_set
// treats as disarmed.
int lstat_break_parse(json_node *spec, lstat_break_t *out, char *msg, size_t size)
{
    *out = lstat_break_t{};
    json_node *lines = spec ? json_get(spec, "lines") : nullptr;
    if (lines && lines->kind == JSON_ARRAY) {
        for (size_t i = 0; i < lines->count; i++) {
            double v = lstat_number(lines->items[i]);
            if (!(v >= 1)) {
                snprintf(msg, size, "lines: file line numbers from 1");
                return 0;
            }
            // Entries past 64 are dropped silently, and values above 2e9 are clamped so they fit
            // int32_t.
            if (out->count < 64) out->lines[out->count++] = v > 2e9 ? 2000000000 : (int32_t)v;
        }
    }
    json_node *when = spec ? json_get(spec, "when") : nullptr;
    return when ? parse_when(when, out, msg, size) : 1;
}

// ---- arming --------------------------------------------------------------------------------

void lstat_break_set(const lstat_break_t *spec)
{
    B.spec = spec ? *spec : lstat_break_t{};
    const lstat_break_t &s = B.spec;
    // Thresholds count only when above 0, so negative ones stay off.
    B.armed = s.force_n > 0 || s.load_pct > 0 || s.ferr_mm > 0 || s.margin > 0 || s.near_mm > 0 || s.cut ||
              s.rapid_cut || s.collision || s.alarm || s.state || s.count > 0 || s.modal;
    B.force_over = B.load_over = B.ferr_over = B.margin_over = false;
    // Seeded from the stock so that arming in the middle of a cut does not fire "cut" on the next
    // chunk.
    B.cutting = stock_active() && stock.cutting;
    B.poll_seen = false;
    // Seeded with the current line so breakpoints on lines already passed do not fire.
    B.last_line = lstat_cur_line();
    // The foreground poll is requested only when the alarm or state condition needs it.
    sim.poll_stats = B.armed && (s.alarm || s.state);
}

bool lstat_break_armed(void) { return B.armed; }
const lstat_break_t *lstat_break_spec(void) { return &B.spec; }
const lstat_stop_t *lstat_break_last(void) { return &B.last; }
// fired becomes 0, so lstat_break_json writes null.
void lstat_break_clear(void) { B.last = lstat_stop_t{}; }
uint32_t lstat_break_count(void) { return B.count; }

// Run start: last_line 0 lets a breakpoint on any line from 1 fire. The spec and armed flag are
// kept, so the breakpoints stay armed from one run to the next.
void lstat_brk_begin(void)
{
    B.last_line = 0;
    B.force_over = B.load_over = B.ferr_over = B.margin_over = false;
    B.cutting = false;
    B.near_latch = false;
}

// ---- firing --------------------------------------------------------------------------------

// `say` formats the sentence with the format it is given: once in English with base units, once
// translated in the user's units.
template <typename F> static void fire(const char *kind, double value, const char *en, const char *loc, F say)
{
    // Each firing replaces the previous record.
    B.last = lstat_stop_t{};
    // The language is saved at firing so the JSON reports the language text_loc was written in.
    snprintf(B.lang, sizeof B.lang, "%s", i18n_tag());
    B.last.fired = 1;
    B.last.t = sim.now;
    B.last.line = lstat_cur_line();
    snprintf(B.last.kind, sizeof B.last.kind, "%s", kind);
    B.last.value = value;
    sim.hold = 1;
    B.count++;
    // The localized text is written first; the English pass runs between stock_en_begin and
    // stock_en_end, which gives the English wording with base units.
    say(B.last.text_loc, sizeof B.last.text_loc, loc);
    stock_en_begin();
    say(B.last.text, sizeof B.last.text, en);
    stock_en_end();
}

static void fire_text(const char *kind, double value, const char *en, const char *loc)
{
    // The fixed sentence is copied through "%s" so a '%' in a translation is not read as a format.
    fire(kind, value, en, loc, [](char *o, size_t c, const char *f) { snprintf(o, c, "%s", f); });
}

void lstat_brk_line(int32_t line)
{
    int32_t was = B.last_line;
    B.last_line = line;
    // No pause while unpowered or while the controller reports alarm, check or e-stop.
    if (!B.armed || !sim.powered || (ctl_state_bits() & (CTL_BIT_ALARM | CTL_BIT_CHECK | CTL_BIT_ESTOP))) return;
    for (int i = 0; i < B.spec.count; i++) {
        int32_t l = B.spec.lines[i];
        if (l <= was || l > line) continue;
        if (l == line)
            fire("line", l, "Breakpoint: line %d", i18n_gettext("pause", "Breakpoint: line %d"),
                 [&](char *o, size_t c, const char *f) { tr_snprintf(o, c, f, l); });
        else
            fire("line", l, "Breakpoint: line %d (line %d is the first after it that takes time)",
                 i18n_gettext("pause", "Breakpoint: line %d (line %d is the first after it that takes time)"),
                 [&](char *o, size_t c, const char *f) { tr_snprintf(o, c, f, l, line); });
        // Only the first crossed entry, in list order, fires.
        return;
    }
}

// Fires for the first watched group in table order whose field changed, with the new field value;
// e.g. wcs going from 1 to 2 fires with value 2.
void lstat_brk_modal(uint16_t was, uint16_t now)
{
    if (!B.armed || !B.spec.modal) return;
    for (int i = 0; i < 8; i++) {
        if (!(B.spec.modal & MODAL[i].bit)) continue;
        int mask = (1 << MODAL[i].width) - 1;
        int a = was >> MODAL[i].shift & mask, b = now >> MODAL[i].shift & mask;
        if (a == b) continue;
        fire_text("modal", b, MODAL_EN[i], modal_text(i));
        return;
    }
}

void lstat_brk_block_started(void) { B.near_latch = false; }

// Fires once per excursion above a threshold.
static void over(bool *latch, double v, double limit, const char *kind, const char *en, const char *loc,
                 unsigned q, int decimals)
{
    // A limit of 0, below 0 or NaN disables the test.
    if (!(limit > 0)) return;
    // Fires only on the upward crossing, and the latch follows each value. With limit 80, the
    // values 70, 90, 95, 75, 85 fire at 90 and again at 85.
    if (v > limit && !*latch)
        fire(kind, v, en, loc, [&](char *o, size_t c, const char *f) {
            // Quantity kinds are formatted with units by stock_q; Q_KINDS passes the raw numbers,
            // as for the load percentage.
            if (q < Q_KINDS) tr_snprintf(o, c, f, stock_q(q, decimals, v), stock_q(q, decimals, limit));
            else tr_snprintf(o, c, f, v, limit);
        });
    *latch = v > limit;
}

// A null cut, or a margin at or below the limit, clears the latch so the next excursion fires
// again.
void lstat_brk_margin(const stock_cut_t *cut)
{
    if (!B.armed || !(B.spec.margin > 0)) return;
    if (cut && cut->margin > B.spec.margin) {
        double m = cut->margin, lim = B.spec.margin;
        if (!B.margin_over)
            fire("margin", m, "The chatter margin %.2f is above %.2f",
                 i18n_gettext("pause", "The chatter margin %.2f is above %.2f"),
                 [&](char *o, size_t c, const char *f) { tr_snprintf(o, c, f, m, lim); });
        B.margin_over = true;
    } else {
        B.margin_over = false;
    }
}

void lstat_brk_chunk(const lstat_chunk_t *k)
{
    if (!B.armed) return;
    double v = k->removed;
    // Removal counts only with a cut record and a positive volume.
    bool removed = k->cut && v > 0;
    // Computed before removed_at moves, so a rapid chunk soon after removal also counts.
    bool recent = B.cutting && sim.now - B.removed_at < OUT_OF_CUT;
    if (removed) {
        B.removed_at = sim.now;
        // "cut" fires only on the change from not cutting to cutting.
        if (!B.cutting && B.spec.cut)
            fire("cut", v, "The tool starts cutting material (%s in the first chunk)",
                 i18n_gettext("pause", "The tool starts cutting material (%s in the first chunk)"),
                 [&](char *o, size_t c, const char *f) { tr_snprintf(o, c, f, stock_q(Q_VOL, 3, v)); });
        B.cutting = true;
    } else if (B.cutting && sim.now - B.removed_at >= OUT_OF_CUT) {
        B.cutting = false;
    }
    // A rapid chunk needs at least 0.01 removed to fire, and it fires on every such chunk with no
    // latch.
    if (B.spec.rapid_cut && (removed || recent) && k->rapid && v >= 0.01)
        fire("rapid_cut", v, "A rapid move (G0) cuts material (%s)",
             i18n_gettext("pause", "A rapid move (G0) cuts material (%s)"),
             [&](char *o, size_t c, const char *f) { tr_snprintf(o, c, f, stock_q(Q_VOL, 3, v)); });
    over(&B.force_over, k->force, B.spec.force_n, "force", "The cutting force %s is above %s",
         i18n_gettext("pause", "The cutting force %s is above %s"), Q_FORCE, 1);
    over(&B.load_over, k->load, B.spec.load_pct, "load", "The spindle load %.0f %% is above %.0f %%",
         i18n_gettext("pause", "The spindle load %.0f %% is above %.0f %%"), Q_KINDS, 0);
    // A chunk whose chatter check is pending skips the margin test here; lstat_brk_margin stays
    // available for the later result.
    if (!k->later) lstat_brk_margin(k->cut);
    over(&B.ferr_over, k->ferr, B.spec.ferr_mm, "ferr", "A drive's following error %s is above %s",
         i18n_gettext("pause", "A drive's following error %s is above %s"), Q_LEN, 4);
}

void lstat_brk_near(double d)
{
    // At most one pause per block, and only when the clearance is strictly below the threshold.
    if (!B.armed || !(B.spec.near_mm > 0) || !(d < B.spec.near_mm) || B.near_latch) return;
    B.near_latch = true;
    fire("near", d, "Near miss: %s from a collision", i18n_gettext("pause", "Near miss: %s from a collision"),
         [&](char *o, size_t c, const char *f) { tr_snprintf(o, c, f, stock_q(Q_LEN, 2, d)); });
}

void lstat_brk_collision(const char *text)
{
    // Every collision report fires, with no latch; a null name prints as empty.
    if (!B.armed || !B.spec.collision) return;
    const char *t = text ? text : "";
    fire("collision", 0, "Collision: %s", i18n_gettext("pause", "Collision: %s"),
         [&](char *o, size_t c, const char *f) { tr_snprintf(o, c, f, t); });
}

// ---- the state poll ------------------------------------------------------------------------

void lstat_fg_poll(void)
{
    if (!B.armed || !sim.powered) return;
    int32_t bits = ctl_state_bits();
    // The first poll after arming only takes a baseline, so a state already present does not fire.
    if (!B.poll_seen) {
        B.poll_seen = true;
        B.poll_bits = bits;
        return;
    }
    if (bits == B.poll_bits) return;
    // Entry means some bit of 0x101 is now set when none was before; lstat_note_alarm is called on
    // entry whether or not the alarm breakpoint is on.
    bool entered = (bits & 0x101) && !(B.poll_bits & 0x101);
    B.poll_bits = bits;
    if (entered) {
        lstat_note_alarm();
        if (B.spec.alarm) {
            int32_t code = ctl_alarm();
            fire_text("alarm", code, "The controller raised an alarm",
                      i18n_gettext("pause", "The controller raised an alarm"));
            // Returning here keeps an alarm entry from also firing "state".
            return;
        }
    }
    // Any change of the bits fires, with the new bits as the value.
    if (B.spec.state)
        fire("state", bits, "The controller's state changed (0x%x)",
             i18n_gettext("pause", "The controller's state changed (0x%x)"),
             [&](char *o, size_t c, const char *f) { tr_snprintf(o, c, f, (unsigned)bits); });
}

// ---- the record as JSON --------------------------------------------------------------------

void lstat_break_json(jb_buf *jb, const lstat_stop_t *r)
{
    // A null record, or one that never fired, is written as JSON null.
    if (!r || !r->fired) {
        jb_puts(jb, "null");
        return;
    }
    // The firing tick is turned into seconds with SIM_HZ.
    jb_putf(jb, "{\"t\":%.9f,\"line\":%d,\"kind\":\"%s\",\"value\":", (double)r->t / SIM_HZ, r->line, r->kind);
    jb_num(jb, r->value);
    jb_puts(jb, ",\"text\":");
    jb_str(jb, r->text);
    jb_puts(jb, ",\"text_loc\":");
    jb_str(jb, r->text_loc);
    jb_puts(jb, ",\"lang\":");
    // The saved language is used only for this module's own record; any other record, or an empty
    // saved tag, falls back to the current language.
    jb_str(jb, r == &B.last && B.lang[0] ? B.lang : i18n_tag());
    jb_puts(jb, "}");
}
