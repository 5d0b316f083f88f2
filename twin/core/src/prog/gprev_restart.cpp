// Restart state, restart program and shadow guard. All three drive the preview interpreter line
// by line on a scratch preview that is emptied before every block, so they need one block's
// points at a time whatever the program's length.
#include "prog/gprev_restart.h"

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "foundation/i18n.h"
#include "foundation/loc.h"
#include "foundation/tr_format.h"
#include "machine/machine.h"
#include "machine/zone.h"
#include "prog/gprev_check.h"
#include "prog/txt.h"
#include "stock/stock.h"
#include "stock/stock_shadow.h"

namespace {

// Skips only spaces and tabs; line ends such as '\r' are left for the caller.
const char *skip_blanks(const char *t)
{
    while (*t == ' ' || *t == '\t') t++;
    return t;
}

// Called once the first character is known to be '$': true for "$H" or "$h" standing alone or
// followed by a space, so "$HX" is not taken as homing.
bool is_home(const char *t) { return (t[1] == 'H' || t[1] == 'h') && (!t[2] || t[2] == ' '); }

// ---- the restart program's text --------------------------------------------------------------

struct text_buf {
    // Null until the first piece is stored; once anything is stored it is always zero-terminated.
    char *s;
    // len counts the text without its terminating zero; cap is the allocated size.
    size_t len, cap;
};

// Appends n bytes and a newline; a failed growth drops the piece.
void put_bytes(text_buf *b, const char *piece, size_t n)
{
    // Room is needed for the piece, its newline and the terminating zero, hence the 2. The first
    // growth asks for 4096 + n + 2; for a 10-byte piece that is 4108. Later growths double and add
    // the piece, so even a piece longer than the buffer fits in one step.
    if (b->len + n + 2 > b->cap) {
        size_t cap = b->cap ? b->cap * 2 + n + 2 : 4096 + n + 2;
        char *s = (char *)realloc(b->s, cap);
        // realloc leaves the old block intact on failure, so the text keeps every earlier piece.
        if (!s) return;
        b->s = s;
        b->cap = cap;
    }
    memcpy(b->s + b->len, piece, n);
    b->len += n;
    b->s[b->len++] = '\n';
    b->s[b->len] = 0;
}

void restart_put(text_buf *b, const char *format, ...) __attribute__((format(printf, 2, 3)));
void restart_put(text_buf *b, const char *format, ...)
{
    char piece[400];   // a piece is cut to 399 bytes
    va_list ap;
    va_start(ap, format);
    // On truncation vsnprintf returns the length it wanted, which can exceed the buffer, so the
    // stored length is taken with strlen.
    int n = vsnprintf(piece, sizeof piece, format, ap);
    va_end(ap);
    if (n < 0) return;
    put_bytes(b, piece, strlen(piece));
}

// The caller's two note buffers and their sizes; either may be null or zero-sized, and append then
// writes nothing to it.
struct notes_t {
    char *user, *en;
    size_t user_size, en_size;
};

void append(char *buf, size_t size, const char *text)
{
    if (!buf || !size) return;
    size_t at = strlen(buf);
    // At least two free bytes are needed (one character and the zero); otherwise the text is
    // dropped whole, and snprintf cuts anything longer to the room left.
    if (size - at < 2) return;
    snprintf(buf + at, size - at, "%s", text);
}

// A note in the user's language and in English; the format comes from a lookup, made once as
// the user reads it and once in English.
template <class F, class... A> void note_in(char *text, size_t size, F format, A... args)
{
    // Without arguments the looked-up text is printed through "%s", so a '%' in it is not read as
    // a conversion.
    if constexpr (sizeof...(A) == 0) snprintf(text, size, "%s", format());
    else tr_snprintf(text, size, format(), args...);
}

template <class F, class... A> void note(notes_t *n, F format, A... args)
{
    char text[700];
    note_in(text, sizeof text, format, args...);
    append(n->user, n->user_size, text);
    i18n_english_begin();
    note_in(text, sizeof text, format, args...);
    i18n_english_end();
    append(n->en, n->en_size, text);
}

} // namespace

// ---- restart state -----------------------------------------------------------------------------

bool gprev_state_at(const char *const *lines, const int32_t *file_lines, int32_t count, const gprev_ctx *ctx,
                    int32_t wanted, gprev_state *out)
{
    // Zeroed first; index stays -1 when no line at or after wanted is found, and the function then
    // returns false.
    memset(out, 0, sizeof *out);
    out->index = -1;
    gprev_t p = {};
    gprev_interp s;
    interp_start(&s, ctx, &p);
    gprev_words w;
    for (int32_t i = 0; i < count; i++) {
        // Blank and '%' lines are neither run nor compared with wanted.
        const char *t = skip_blanks(lines[i] ? lines[i] : "");
        if (!*t || *t == '%') continue;
        int32_t line = file_lines ? file_lines[i] : i + 1;
        if (line >= wanted) {
            out->line = line;
            out->index = i;
            break;
        }
        // Once the program has ended, lines are only scanned to find the target.
        if (s.ended) continue;
        if (*t == '$') {
            // Of the '$' commands, only homing moves the position, to ctx->home; the others leave
            // the state as it is.
            if (is_home(t)) memcpy(s.pos, ctx->home, sizeof s.pos);
            continue;
        }
        if (!parse(t, &w)) {
            // An unreadable line is skipped but counted, and the restart notes that the state may
            // be off.
            out->not_followed++;
            continue;
        }
        // Emptying the preview before each block keeps memory to one block's points.
        gprev_clear(&p);
        s.line = line;
        block(&s, &w);
    }
    gprev_free(&p);
    out->inch = s.units != 1;
    out->incremental = s.incremental;
    out->inverse_time = s.inverse;
    out->r_return = s.r_return;
    // Stored as the G number that the restart writes, 17 plus the interpreter's plane index.
    out->plane = 17 + s.plane;
    out->wcs = s.wcs_active;
    out->motion = s.motion;
    out->feed = s.feed;
    out->speed = s.speed;
    // Only the direction while the spindle runs; 0 makes the restart write M5.
    out->spindle = s.spindle_on ? s.dir : 0;
    // Flood goes in the low byte and mist in bit 8; gprev_restart unpacks them with & 0xFF and >>
    // 8.
    out->coolant = (uint16_t)((s.flood_on ? 1 : 0) | (s.mist_on ? 1 << 8 : 0));
    out->selected = s.selected;
    out->changed_to = s.last_m6;
    out->tlo_set = s.tlo_set;
    out->tlo = s.tlo;
    out->g92_used = s.g92_used;
    memcpy(out->g92, s.g92, sizeof out->g92);
    memcpy(out->mpos, s.pos, sizeof out->mpos);
    // Machine position less the active offset, G92 and, on Z only, the tool length offset. Machine
    // Z -50, offset Z -80, G92 0 and offset 10 give work Z 20.
    for (int i = 0; i < 3; i++) out->work[i] = s.pos[i] - s.wcs[s.wcs_active][i] - s.g92[i] - (i == 2 ? s.tlo : 0);
    out->cyc_r = s.cyc_r;
    out->cyc_depth = s.cyc_depth;
    out->ended = s.ended;
    return out->index >= 0;
}

// True when the line carries X, Y or Z but no G word of its own that moves or takes axis words. G
// numbers are held times ten, so G38.2 is 382 and G53 is 530.
bool needs_motion_word(const char *line)
{
    gprev_words w;
    if (!line || !parse(skip_blanks(line), &w)) return false;
    if (!gprev_has(&w, 'X') && !gprev_has(&w, 'Y') && !gprev_has(&w, 'Z')) return false;
    for (int i = 0; i < w.ng; i++) {
        int32_t g = w.g[i];
        if (g == 0 || g == 10 || g == 20 || g == 30 || (g >= 382 && g <= 385) || g == 730 ||
            (g >= 800 && g <= 890 && g % 10 == 0) || g == 530 || g == 280 || g == 300 || g == 920 || g == 100 ||
            g == 431)
            return false;
    }
    return true;
}

// ---- restart program ---------------------------------------------------------------------------

char *gprev_restart(const char *const *lines, const int32_t *file_lines, int32_t count, const gprev_state *st,
                    const gprev_ctx *ctx, char *notes, double safe_z, size_t notes_size, char *notes_en,
                    size_t notes_en_size)
{
    (void)file_lines;
    if (notes && notes_size) notes[0] = 0;
    if (notes_en && notes_en_size) notes_en[0] = 0;
    // st must come from a successful gprev_state_at over these same lines; a failed one (index -1)
    // gives null.
    if (!st || st->index < 0 || st->index >= count) return nullptr;
    notes_t n = {notes, notes_en, notes_size, notes_en_size};
    text_buf b = {};
    // The lead-in is written in millimetres whatever the program's units, so that no machine
    // height is read as inches; an inch program gets its G20 just before its own lines.
    double f = st->inch ? 25.4 : 1;
    int line = st->line;
    restart_put(&b, "(restart before line %d: the program's state there, from the lines before it)", line);
    // The first move is a retract in machine coordinates, before any tool, offset or spindle
    // change.
    restart_put(&b, "G53 G0 Z%.3f", safe_z);
    // The lead-in's feeds are mm/min: an inverse-time program gets its G93 just before its lines.
    restart_put(&b, "G21 G90 G%d G94 %s", st->plane, st->wcs >= 0 && st->wcs < 9 ? gprev_wcs_names[st->wcs] : "G54");
    if (st->changed_to >= 0) {
        int tool = st->changed_to;
        // A matching tool in the spindle gets only a note; any other tool gets T M6 and a second
        // retract.
        if (tool == ctx->tool) {
            note(&n, [] { return i18n_gettext("", "T%d (the program's tool at line %d) is in the spindle already: "
                                                  "its length offset must still be the one measured for it; "); },
                 tool, line);
        } else {
            restart_put(&b, "T%d M6", tool);
            restart_put(&b, "G53 G0 Z%.3f", safe_z);
            note(&n, [] { return i18n_gettext("", "the program changed to T%d before line %d: the restart changes "
                                                  "the tool again (and measures it); "); },
                 tool, line);
        }
    }
    if (st->tlo_set) {
        // A zero offset is written as G49 (cancel), any other value as G43.1.
        if (st->tlo != 0) restart_put(&b, "G43.1 Z%.4f", st->tlo);
        else restart_put(&b, "G49");
    }
    bool flood = st->coolant & 0xFF, mist = st->coolant >> 8;
    // Both coolants give "M8 M7", mist alone "M7".
    if (flood || mist) restart_put(&b, "%s%s", flood ? "M8" : "", mist ? (flood ? " M7" : "M7") : "");
    if (st->spindle) {
        restart_put(&b, "S%.0f M%d", st->speed, st->spindle);
        // The dwell grows with speed: runup 2 at S12000 gives 24, written as P24.5.
        double runup = ctx->runup * st->speed / 1000;
        if (runup > 0) restart_put(&b, "G4 P%.1f", runup + 0.5);
    } else {
        restart_put(&b, "M5");
    }
    restart_put(&b, "G53 G0 X%.4f Y%.4f", st->mpos[0], st->mpos[1]);
    // The drop goes to 2 mm above the start point only when safe Z is higher. With start machine Z
    // -40 and safe Z -5 it writes G53 G0 Z-38.
    if (safe_z > st->mpos[2] + 2) restart_put(&b, "G53 G0 Z%.4f", st->mpos[2] + 2);
    // The descent's feed is mm/min; without a feed, or under inverse time, it uses 100.
    double feed = st->feed > 0 && !st->inverse_time ? st->feed : 100;
    if (st->g92_used) {
        // With G92 the descent stays in machine coordinates and G92 then declares the work
        // position there, which restores the offset.
        restart_put(&b, "G53 G1 Z%.4f F%.1f", st->mpos[2], feed);
        restart_put(&b, "G92 X%.4f Y%.4f Z%.4f", st->work[0], st->work[1], st->work[2]);
        note(&n, [] {
            return i18n_gettext("", "the program used G92: the restart sets it again at the start point; ");
        });
    } else {
        // Without G92 the descent uses work Z, read in the active work offset with G21 and G90
        // already set.
        restart_put(&b, "G1 Z%.4f F%.1f", st->work[2], feed);
    }
    // The program's modes are restored only after the lead-in's own moves, and F comes before G93,
    // so the lead-in ran in mm, absolute and G94.
    if (st->feed > 0 && !st->inverse_time) restart_put(&b, "F%.1f", st->feed);
    if (st->inverse_time) restart_put(&b, "G93");
    if (st->incremental) restart_put(&b, "G91");
    if (st->r_return) restart_put(&b, "G99");
    if (st->inch) restart_put(&b, "G20");
    if (st->not_followed > 0)
        note(&n, [] { return i18n_gettext("", "%d line(s) before it could not be followed (parameters, expressions): "
                                              "check the state; "); },
             st->not_followed);
    // Lines from the restart line to the end are copied; only the first may get the modal motion
    // put in front of it.
    for (int32_t i = st->index; i < count; i++) {
        const char *t = lines[i] ? lines[i] : "";
        if (i == st->index && needs_motion_word(t)) {
            int32_t m = st->motion;
            // The mode divided by ten gives G0 to G3 in front of a line with bare axis words.
            if (m == 0 || m == 10 || m == 20 || m == 30) {
                restart_put(&b, "G%d %s", m / 10, t);
                continue;
            }
            // A modal canned cycle (G81 to G89) is repeated with its R and depth, divided by f
            // into inches for an inch program. R of 25.4 mm becomes R1.0000.
            if (m >= 810 && m <= 890 && m % 10 == 0) {
                restart_put(&b, "G%d R%.4f Z%.4f %s", m / 10, st->cyc_r / f, st->cyc_depth / f, t);
                continue;
            }
        }
        put_bytes(&b, t, strlen(t));
    }
    // Null here means no growth ever succeeded. Any other buffer comes from realloc and is the
    // caller's to free.
    if (!b.s) {
        // Not even the first piece could be had.
        return nullptr;
    }
    return b.s;
}

// ---- shadow guard ------------------------------------------------------------------------------

struct gprev_guard {
    // A copy, because the interpreter is started with its address; the caller's context need not
    // outlive the guard.
    gprev_ctx ctx;
    // Kept between calls, so the guard must be fed the program's lines in order.
    gprev_interp s;
    // Emptied before every line, so it holds only that line's points.
    gprev_t p;
    stock_shadow_t shadow;
    uint8_t has_shadow;
};

gprev_guard *gprev_guard_new(const gprev_ctx *ctx)
{
    if (!ctx) return nullptr;
    // calloc's zeroing lets gprev_guard_free work on the preview and shadow whatever they were
    // left holding.
    gprev_guard *g = (gprev_guard *)calloc(1, sizeof *g);
    if (!g) return nullptr;
    g->ctx = *ctx;
    interp_start(&g->s, &g->ctx, &g->p);
    // The shadow's resolution follows the current tool's diameter. Without a shadow only the zone
    // cast is checked.
    g->has_shadow = stock_shadow_make(&g->shadow, stock_shadow_res(stock_tool.diameter)) ? 1 : 0;
    return g;
}

void gprev_guard_free(gprev_guard *g)
{
    if (!g) return;
    gprev_free(&g->p);
    stock_shadow_free(&g->shadow);
    free(g);
}

namespace {

// The line as the controller runs it: comments and ';' tails left out, as the sender does.
void strip_comments(char *t)
{
    // "G1 X5 (cut) Y2 ;end" becomes "G1 X5  Y2". An unclosed '(' ends the line there.
    char *o = t;
    for (char *p = t; *p; p++) {
        if (*p == '(') {
            char *close = strchr(p + 1, ')');
            if (!close) break;
            p = close;
            continue;
        }
        if (*p == ';') break;
        *o++ = *p;
    }
    *o = 0;
    while (o > t && (o[-1] == ' ' || o[-1] == '\t')) *--o = 0;
    // A line that opened with a comment, such as "(a) G0", would otherwise keep a leading blank.
    size_t lead = strspn(t, " \t");
    memmove(t, t + lead, strlen(t + lead) + 1);
}

bool held(char *msg, size_t size, double point[3], const double at[3], const char *format, ...)
    __attribute__((format(printf, 5, 6)));
// Always returns true, so callers return its result to hold the line, with the point and the
// formatted message.
bool held(char *msg, size_t size, double point[3], const double at[3], const char *format, ...)
{
    if (point) memcpy(point, at, 3 * sizeof(double));
    if (msg && size) {
        va_list ap;
        va_start(ap, format);
        tr_vsnprintf(msg, size, format, ap);
        va_end(ap);
    }
    return true;
}

bool hold_at(char *msg, size_t size, double point[3], int32_t line, const char *pair, const double at[3])
{
    char words[200], x[48], y[48];
    txt_collision(pair, words, sizeof words);
    snprintf(x, sizeof x, "%s", Qn(0, 3, at[0]));
    snprintf(y, sizeof y, "%s", Qn(0, 3, at[1]));
    return held(msg, size, point, at, i18n_gettext("", "Line %d: %s (X %s Y %s Z %s)"), line, words, x, y,
                Qn(0, 3, at[2]));
}

bool cannot_check(char *msg, size_t size, double point[3], const double at[3], int32_t line, const char *why)
{
    return held(msg, size, point, at, i18n_gettext("", "Line %d: the shadow guard cannot check this line (%s): held"),
                line, why);
}

} // namespace

bool gprev_guard_line(gprev_guard *g, const char *text, int32_t line, char *msg, size_t size, double point[3])
{
    // Returns true to hold the line, with a message and point; false lets it run.
    if (msg && size) msg[0] = 0;
    if (!g) return false;
    const gprev_ctx *c = &g->ctx;
    gprev_interp *s = &g->s;
    char t[300];
    // Lines are cut to 299 bytes.
    snprintf(t, sizeof t, "%s", skip_blanks(text ? text : ""));
    size_t n = strlen(t);
    while (n && (t[n - 1] == ' ' || t[n - 1] == '\t' || t[n - 1] == '\r' || t[n - 1] == '\n')) t[--n] = 0;
    strip_comments(t);
    gprev_clear(&g->p);
    // Cleared so that lines sent after a program end are still followed.
    s->ended = 0;
    s->line = line;
    double here[3];
    // The position before the line, in the shifted frame that the checks use; reported when the
    // line cannot be checked.
    for (int i = 0; i < 3; i++) here[i] = s->pos[i] + c->disp[i];
    if (!t[0] || t[0] == '%') return false;
    bool jog = false;
    const char *words = t;
    if (t[0] == '$') {
        if (is_home(t)) {
            memcpy(s->pos, c->home, sizeof s->pos);
            return false;
        }
        // A jog moves the machine like a feed move: checked as one, its modes its own.
        if ((t[1] != 'J' && t[1] != 'j') || t[2] != '=') return false;
        jog = true;
        words = t + 3;
    }
    gprev_words w;
    if (!parse(words, &w))
        return cannot_check(msg, size, point, here, line, i18n_gettext("", "it does not read as G-code"));
    if (gprev_has_g(&w, 100) && gprev_has(&w, 'L') && (w.v['L' - 'A'] == 2 || w.v['L' - 'A'] == 20) &&
        gprev_has(&w, 'R') && w.v['R' - 'A'] != 0)
        return held(msg, size, point, here,
                    i18n_gettext("", "Line %d: G10 with R turns a work coordinate system about Z - the twin does not "
                                     "turn it yet, so the shadow guard cannot check what follows"),
                    line);
    double start[3] = {s->pos[0], s->pos[1], s->pos[2]};
    if (jog) {
        // A jog runs as G1 when it names no motion, if there is room for another G word. Every
        // mode is then restored except the new position, so the program's modal state is
        // untouched.
        gprev_interp modes = *s;
        bool motion_word = false;
        for (int i = 0; i < w.ng; i++)
            if (w.g[i] == 0 || w.g[i] == 10 || w.g[i] == 20 || w.g[i] == 30) motion_word = true;
        if (!motion_word && w.ng < 12) w.g[w.ng++] = 10;
        block(s, &w);
        double to[3] = {s->pos[0], s->pos[1], s->pos[2]};
        *s = modes;
        memcpy(s->pos, to, sizeof to);
    } else {
        block(s, &w);
    }
    // A line that produced no points passes.
    if (g->p.n == 0) return false;
    double turned = c->wcs_rot[s->wcs_active >= 0 && s->wcs_active < 9 ? s->wcs_active : 0];
    // A turned work offset holds every moving line except those with G53, which bypass work
    // offsets.
    if (!gprev_has_g(&w, 530) && fabs(turned) > 1e-9) {
        double at[3];
        for (int i = 0; i < 3; i++) at[i] = s->pos[i] + c->disp[i];
        return held(msg, size, point, at,
                    i18n_gettext("", "Line %d: %s is turned %.3f degrees about Z - the twin does not turn it yet, so "
                                     "the shadow guard cannot check this move"),
                    line, gprev_wcs_names[s->wcs_active >= 0 && s->wcs_active < 9 ? s->wcs_active : 0], turned);
    }
    const stock_tool_t *tool = &stock_tool;
    // f is subtracted from Z at both ends before the shadow tests and added back to the reported
    // point.
    double f = plant_cfg.tool_extra_mm, env = stock_tool_env();
    double a[3];
    for (int i = 0; i < 3; i++) a[i] = start[i] + c->disp[i];
    for (int32_t i = 0; i < g->p.n; i++) {
        const float *q = g->p.xyz + 3 * (size_t)i;
        double b[3] = {q[0], q[1], q[2]};
        int kind = g->p.kind[i];
        bool probing = kind & GPREV_PROBE;
        double ta[3] = {a[0], a[1], a[2] - f}, tb[3] = {b[0], b[1], b[2] - f}, at[3];
        // Takes a point from the shifted frame back to the controller's by subtracting disp.
        auto controller = [&](double p3[3]) {
            for (int k = 0; k < 3; k++) p3[k] -= c->disp[k];
        };
        if (probing) {
            if (g->has_shadow && tool->kind == TOOL_PROBE) {
                // Probing moves are checked only with a shadow and a probe tool. The segment is
                // cut to the fraction r the probe reaches, and only the probe body on that part is
                // tested.
                double r = probe_reach_shadow(&g->shadow, tool, ta, tb, env);
                for (int k = 0; k < 3; k++) tb[k] = ta[k] + (tb[k] - ta[k]) * r;
                if (stock_shadow_shank(&g->shadow, tool, ta, tb, at) > 0.01) {
                    at[2] += f;
                    controller(at);
                    return hold_at(msg, size, point, line, "probe_body/workpiece", at);
                }
            }
            memcpy(a, b, sizeof a);
            continue;
        }
        if (g->has_shadow) {
            double depth = stock_shadow_sweep_tool(&g->shadow, tool, ta, tb, true, at, env);
            bool rapid = (kind & 3) == GPREV_RAPID, stopped = (kind & 3) == GPREV_FEED && !(kind & GPREV_SPINDLE);
            // Cut depth over 0.01 holds only rapids and feeds with the spindle stopped; cutting
            // with the spindle on passes.
            if (depth > 0.01 && (rapid || stopped)) {
                at[2] += f;
                controller(at);
                char d[48], x[48], y[48];
                snprintf(d, sizeof d, "%s", Q(0, 2, depth));
                snprintf(x, sizeof x, "%s", Qn(0, 3, at[0]));
                snprintf(y, sizeof y, "%s", Qn(0, 3, at[1]));
                if (rapid)
                    return held(msg, size, point, at,
                                i18n_gettext("", "Line %d: a rapid move (G0) cuts %s into the workpiece (X %s Y %s Z "
                                                 "%s)"),
                                line, d, x, y, Qn(0, 3, at[2]));
                return held(msg, size, point, at,
                            i18n_gettext("", "Line %d: cuts %s into the workpiece with the spindle stopped (X %s Y "
                                             "%s Z %s)"),
                            line, d, x, y, Qn(0, 3, at[2]));
            }
            // Shank or probe-body contact holds any move.
            if (stock_shadow_shank(&g->shadow, tool, ta, tb, at) > 0.01) {
                at[2] += f;
                controller(at);
                return hold_at(msg, size, point, line,
                               tool->kind == TOOL_PROBE ? "probe_body/workpiece" : "tool_shank/workpiece", at);
            }
        }
        double frac;
        char pair[64];
        // frac is how far along a to b the first zone contact lies.
        if (plant_zone_cast(a, b, &frac, pair, sizeof pair)) {
            for (int k = 0; k < 3; k++) at[k] = a[k] + (b[k] - a[k]) * frac;
            controller(at);
            return hold_at(msg, size, point, line, pair, at);
        }
        // Each segment starts where the last one ended.
        memcpy(a, b, sizeof a);
    }
    return false;
}
