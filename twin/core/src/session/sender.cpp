// Batch sender. The script is every kept line of the scenario files with its tag; lines go to the
// controller under the character-counting rule (never more than the controller's receive buffer
// in flight), each answer retires the oldest line in flight, and a '%' line is a directive that
// runs, or waits, in virtual time. A scenario error ends the process with status 2 at once.
#include "session/sender.h"

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "board/board.h"
#include "board/ctl.h"
#include "board/kdev.h"
#include "foundation/plat.h"
#include "machine/drive.h"
#include "machine/geom.h"
#include "machine/hy.h"
#include "machine/plant.h"
#include "session/mpg_host.h"
#include "session/pad.h"
#include "session/ui.h"
#include "sim/hil.h"
#include "sim/sim.h"
#include "sim/sim_link.h"
#include "sim/trace.h"
#include "stock/setup.h"
#include "stock/stock.h"

sender_stats_t sender_stats;

enum {
    RING = 4096,          // lines in flight at most
    RX_BUFFER = 1024,     // the controller's receive buffer
    LINE_BITS = 21,       // a tag's line number; the file number sits above it
};

// A growable list of line texts (and, for the script, their tags).
struct line_list {
    char **text;
    uint32_t *tag;
    size_t n, cap, next;   // next: the first line not yet sent
};

struct sender_state {
    line_list script, injected;
    uint32_t files;               // scenario files loaded so far
    uint32_t ring[RING];          // bytes of each line in flight
    uint64_t head, tail;
    uint64_t in_flight;           // their sum
    char eol[3] = "\n";      // the line end of every line sent
    bool started, hold, stopped, cancel_wait;
    bool alarmed;                 // an alarm was reported while lines were in flight
    bool sleeping;
    uint64_t sleep_until;
    int tool_phase;
    uint64_t tool_ack;
    char out[SENDER_LINE_MAX + 1];
    size_t out_len;
    size_t len_of, len;           // script line len_of - 1 has len characters
    // Moved by every change the window rule reads (lines in flight, the hold, the stop, the
    // injected lines); while it stands still a script line the window refused stays refused.
    uint64_t moves;
    uint64_t full_moves;
    size_t full_at;               // script line full_at - 1 was refused at full_moves
};

static sender_state S;

[[noreturn]] __attribute__((format(printf, 1, 2))) static void fail(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    fputs("sender: ", stderr);
    vfprintf(stderr, fmt, ap);
    fputc('\n', stderr);
    va_end(ap);
    exit(2);
}

static void *grow(void *p, size_t n, size_t size)
{
    void *q = realloc(p, n * size);
    if (!q) fail("out of memory for the script");
    return q;
}

static void list_add(line_list *l, const char *text, uint32_t tag, size_t first_cap)
{
    if (l->n == l->cap) {
        l->cap = l->cap ? l->cap * 2 : first_cap;
        l->text = (char **)grow(l->text, l->cap, sizeof *l->text);
        l->tag = (uint32_t *)grow(l->tag, l->cap, sizeof *l->tag);
    }
    char *copy = strdup(text);
    if (!copy) fail("out of memory for the script");
    l->text[l->n] = copy;
    l->tag[l->n++] = tag;
}

// ---- loading -----------------------------------------------------------------------------------

// Keeps a line without its trailing blanks and line ends and its leading blanks, unless it is
// then empty or a comment.
static void keep_line(char *line, uint32_t tag)
{
    size_t n = strlen(line);
    while (n && strchr(" \t\r\n", line[n - 1])) line[--n] = 0;
    char *p = line + strspn(line, " \t");
    if (*p && *p != ';') list_add(&S.script, p, tag, 256);
}

int sender_load(const char *path, char *err, size_t errlen)
{
    *err = 0;
    int why;
    FILE *f = plat_fopen_regular(path, false, &why);
    if (!f) {
        plat_read_error(err, errlen, path, why);
        return 0;
    }
    uint32_t file = ++S.files;
    char line[SENDER_LINE_MAX + 3];   // the line, a carriage return and one character too many
    size_t n = 0;
    unsigned long number = 0;
    int c;
    do {
        c = getc(f);
        if (c != EOF && c != '\n') {
            if (n < sizeof line - 1) line[n++] = (char)c;
            continue;
        }
        if (c == EOF && n == 0) break;
        number++;
        line[n] = 0;
        size_t len = n;
        if (len && line[len - 1] == '\r') len--;
        if (len > SENDER_LINE_MAX) {
            // A G-code line cut in two would run as two different lines.
            snprintf(err, errlen, "%s line %lu is longer than %d characters; split it into shorter lines",
                     path, number, SENDER_LINE_MAX);
            fclose(f);
            return -1;
        }
        keep_line(line, file << LINE_BITS | (uint32_t)(number & ((1u << LINE_BITS) - 1)));
        n = 0;
    } while (c != EOF);
    bool read_error = ferror(f);   // a folder opens but cannot be read
    fclose(f);
    if (read_error) S.files--;
    return read_error ? 0 : 1;
}

// ---- lines in flight -----------------------------------------------------------------------------

static bool nothing_in_flight(void) { return S.head == S.tail; }

static void forget_in_flight(void)
{
    S.moves++;
    S.tail = S.head;
    S.in_flight = 0;
    S.hold = false;
}

static void retire_oldest(void)
{
    if (nothing_in_flight()) return;
    S.moves++;
    S.in_flight -= S.ring[S.tail++ % RING];
}

// Every line answered and nothing on its way to the controller.
static bool all_acked(void) { return nothing_in_flight() && sim_rx_pending() == 0; }

static void push_line(const char *text, size_t len, uint32_t tag)
{
    size_t eol = strlen(S.eol);
    sim_rx_push(text, len);
    sim_rx_push_tagged(S.eol, eol, (int32_t)tag);
    sender_stats.lines_sent++;
    S.moves++;
    S.ring[S.head++ % RING] = (uint32_t)(len + eol);
    S.in_flight += len + eol;
    S.hold = text[0] == '$';
}

// The window rule: a '$' line goes alone, and so does the line after it; every line fits the
// controller's receive buffer beside those in flight. False when the line must wait.
static bool try_send(const char *text, size_t len, uint32_t tag)
{
    if ((text[0] == '$' || S.hold) && !nothing_in_flight()) return false;
    if (len + 1 + S.in_flight > RX_BUFFER - 1) return false;
    if (S.head - S.tail >= RING) return false;
    push_line(text, len, tag);
    return true;
}

// The length of the script's line i, measured once: while the window is full the same line is
// tried after every turn of the controller.
static size_t script_len(size_t i)
{
    if (S.len_of != i + 1) {
        S.len_of = i + 1;
        S.len = strlen(S.script.text[i]);
    }
    return S.len;
}

// ---- sending -------------------------------------------------------------------------------------

// Lines the controller dropped at an alarm are never answered: once it is at rest with nothing
// left to read or to send, those still in flight are forgotten.
static void forget_dropped(void)
{
    if (!S.alarmed || !sim.powered) return;
    if (nothing_in_flight()) {
        S.alarmed = false;
        return;
    }
    if (sim_rx_pending() || ctl_rx_count() || !sim_tx_idle() || !ctl_quiet()) return;
    forget_in_flight();
    S.alarmed = false;
}

static int script_directive(size_t i);

// The jog cancel when its turn has come, the injected lines, then the script.
[[gnu::noinline]] static void send_what_fits(void)
{
    if (S.cancel_wait) {
        if (!nothing_in_flight()) return;
        uint8_t cancel = 0x85;
        sim_rx_push(&cancel, 1);
        S.cancel_wait = false;
    }
    line_list &sc = S.script;
    if (S.full_moves == S.moves && S.full_at == sc.next + 1) return;
    line_list &inj = S.injected;
    for (; inj.next < inj.n; inj.next++)
        if (!try_send(inj.text[inj.next], strlen(inj.text[inj.next]), 0)) return;
    while (sc.next < sc.n) {
        const char *text = sc.text[sc.next];
        if (text[0] == '%') {
            S.stopped = false;
            if (!script_directive(sc.next)) return;
        } else if (S.stopped && text[0] != '$') {
            sender_stats.lines_skipped++;
        } else if (!try_send(text, script_len(sc.next), sc.tag[sc.next])) {
            S.full_moves = S.moves;
            S.full_at = sc.next + 1;
            return;
        }
        sc.next++;
    }
}

// Inline in the batch run's stop predicate, which runs after every foreground turn.
[[gnu::always_inline]] static inline void poll(void)
{
    if (!S.started) return;
    if (sim.powered && board_critical() && sim_rx_pending() == 0 && ctl_rx_count() == 0) forget_in_flight();
    if (S.alarmed) forget_dropped();
    // Most turns the window still refuses the same line: nothing it reads has moved.
    if (!S.cancel_wait && S.full_moves == S.moves && S.full_at == S.script.next + 1) return;
    send_what_fits();
}

void sender_poll(void) { poll(); }

bool sender_machine_quiet(void) { return !sim.powered || ctl_quiet(); }

// Inline in the batch run's stop predicate too: mostly the script is not through yet.
[[gnu::always_inline]] static inline bool sender_finished(void)
{
    return S.started && S.script.next == S.script.n && S.injected.next == S.injected.n && all_acked() &&
           sim_tx_idle() && sender_machine_quiet();
}

bool sender_done(void) { return sender_finished(); }

bool sender_started(void) { return S.started; }

bool batch_done(void)
{
    poll();
    return sender_finished();
}

const char *sender_inject(const char *line)
{
    S.moves++;
    list_add(&S.injected, line, 0, 64);
    return S.injected.text[S.injected.n - 1];
}

// Jog lines not yet sent go; the cancel itself waits until the lines in flight are answered.
void rt_push(uint8_t byte)
{
    if (byte == 0x85) {
        S.moves++;
        line_list &inj = S.injected;
        size_t kept = inj.next;
        for (size_t i = inj.next; i < inj.n; i++) {
            if (!strncmp(inj.text[i], "$J=", 3)) {
                free(inj.text[i]);
                continue;
            }
            inj.text[kept] = inj.text[i];
            inj.tag[kept++] = inj.tag[i];
        }
        inj.n = kept;
        if (!nothing_in_flight()) {
            S.cancel_wait = true;
            return;
        }
    }
    sim_rx_push(&byte, 1);
}

// ---- the controller's output ----------------------------------------------------------------------

static void sender_copy_text(char *dst, size_t size, const char *src) { snprintf(dst, size, "%s", src); }

static void output_line(const char *line)
{
    if (sender_stats.echo) printf("[%12.6f] %s\n", (double)sim.now / SIM_HZ, line);
    if (ctl_banner(line)) {
        if (S.started) sender_stats.resets++;
        S.started = true;
        S.alarmed = false;
        forget_in_flight();
        return;
    }
    if (!S.started) return;
    if (!strncmp(line, "ok", 2)) {
        sender_stats.ok++;
        retire_oldest();
    } else if (!strncmp(line, "error:", 6)) {
        sender_stats.errors++;
        retire_oldest();
    } else if (!strncmp(line, "ALARM:", 6)) {
        sender_stats.alarms++;
        sender_copy_text(sender_stats.last_alarm, sizeof sender_stats.last_alarm, line);
        S.moves++;
        S.stopped = true;
        S.alarmed = !nothing_in_flight();
    } else if (line[0] == '<') {
        sender_copy_text(sender_stats.last_status, sizeof sender_stats.last_status, line);
    }
}

void sender_on_output(uint8_t byte)
{
    if (byte == '\r') return;
    if (byte != '\n') {
        if (S.out_len < SENDER_LINE_MAX) S.out[S.out_len++] = (char)byte;
        return;
    }
    S.out[S.out_len] = 0;
    S.out_len = 0;
    output_line(S.out);
}

void sender_sink(uint8_t byte)
{
    trace_output(byte);
    sender_on_output(byte);
}

// ---- directives ----------------------------------------------------------------------------------

// A directive line in words: the name, then words of up to 127, 63 and 31 characters; `rest` is
// the line after the name.
struct directive {
    const char *line;
    char name[32], w1[128], w2[64], w3[32];
    const char *rest;
};

static const char *take_word(const char *p, char *out, size_t size)
{
    p += strspn(p, " \t");
    size_t n = strcspn(p, " \t");
    snprintf(out, size, "%.*s", (int)n, p);
    return p + n;
}

static void sender_split(const char *line, directive *d)
{
    d->line = line;
    const char *p = take_word(line + 1, d->name, sizeof d->name);
    d->rest = p + strspn(p, " \t");
    p = take_word(p, d->w1, sizeof d->w1);
    p = take_word(p, d->w2, sizeof d->w2);
    take_word(p, d->w3, sizeof d->w3);
}

// Seconds of virtual time in ticks, rounded; what is not a number, or negative, is no time.
static uint64_t ticks_of(const char *text)
{
    double s = strtod(text, nullptr);
    if (!(s > 0)) return 0;
    double t = std::round(s * (double)SIM_HZ);
    return t < 0x1p62 ? (uint64_t)t : (uint64_t)1 << 62;
}

static double number_of(const char *text) { return strtod(text, nullptr); }

// "reset", "0x" and hexadecimal digits, or the word's first character.
static uint8_t rt_byte(const char *word)
{
    if (!strcmp(word, "reset")) return 0x18;
    if (!strncmp(word, "0x", 2)) return (uint8_t)strtoul(word + 2, nullptr, 16);
    return (uint8_t)word[0];
}

static void rt_at(uint64_t byte)
{
    uint8_t b = (uint8_t)byte;
    sim_rx_push(&b, 1);
}

// Faults waiting for their tick; the event carries the index.
static struct {
    char (*wire)[32];
    char (*mode)[16];
    size_t n, cap;
} g_faults;

static void fault_due(uint64_t i)
{
    if (!plant_set_fault(g_faults.wire[i], g_faults.mode[i]))
        fprintf(stderr, "sender: %%fault_at %s %s refused\n", g_faults.wire[i], g_faults.mode[i]);
}

static int d_fault_at(const directive &d)
{
    char wire[32], mode[16];
    snprintf(wire, sizeof wire, "%s", d.w2);
    snprintf(mode, sizeof mode, "%s", d.w3);
    if (!plant_fault_valid(wire, mode)) fail("bad fault '%s'", d.line);
    if (g_faults.n == g_faults.cap) {
        g_faults.cap = g_faults.cap ? g_faults.cap * 2 : 8;
        g_faults.wire = (char(*)[32])grow(g_faults.wire, g_faults.cap, sizeof *g_faults.wire);
        g_faults.mode = (char(*)[16])grow(g_faults.mode, g_faults.cap, sizeof *g_faults.mode);
    }
    memcpy(g_faults.wire[g_faults.n], wire, sizeof wire);
    memcpy(g_faults.mode[g_faults.n], mode, sizeof mode);
    sim_schedule(sim.now + ticks_of(d.w1), fault_due, g_faults.n++);
    return 1;
}

static int d_fault(const directive &d)
{
    if (!plant_set_fault(d.w1, d.w2)) fail("bad fault '%s'", d.line);
    return 1;
}

static int d_wait_hold(const directive &)
{
    return !sim.powered || (sim_rx_pending() == 0 && ctl_hold_done());
}

static int d_wait_idle(const directive &)
{
    return S.injected.next == S.injected.n && all_acked() && sender_machine_quiet() && sim_tx_idle();
}

static int d_sleep(const directive &d)
{
    if (!S.sleeping) {
        S.sleeping = true;
        S.sleep_until = sim.now + ticks_of(d.w1);
    }
    if (sim.now < S.sleep_until) return 0;
    S.sleeping = false;
    return 1;
}

static int d_eol(const directive &d)
{
    static const char *const words[][2] = {{"lf", "\n"}, {"cr", "\r"}, {"crlf", "\r\n"}};
    for (auto &w : words) {
        if (strcmp(d.w1, w[0])) continue;
        snprintf(S.eol, sizeof S.eol, "%s", w[1]);
        return 1;
    }
    fail("%%eol wants lf, cr or crlf, not '%s'", d.w1);
}

static int d_rt(const directive &d)
{
    rt_at(rt_byte(d.w1));
    return 1;
}

static int d_rt_at(const directive &d)
{
    sim_schedule_input(sim.now + ticks_of(d.w1), rt_at, rt_byte(d.w2));
    return 1;
}

static int d_input(const directive &d)
{
    static const struct {
        const char *name;
        uint32_t flag;
    } inputs[] = {
        {"estop", PLANT_IN_ESTOP}, {"reset", 1},  {"feedhold", 2},           {"cyclestart", 4},
        {"door", 8},               {"motorfault", PLANT_IN_MOTOR_FAULT},     {"start", PLANT_IN_START},
        {"mains", PLANT_IN_MAINS},
    };
    for (auto &in : inputs) {
        if (strcmp(d.w1, in.name)) continue;
        plant_control_input(in.flag, number_of(d.w2) != 0);
        return 1;
    }
    fail("unknown input '%s'", d.w1);
}

static int d_stats_reset(const directive &)
{
    plant_stats_reset();
    return 1;
}

static int d_spindle_load(const directive &d)
{
    double v = number_of(d.w1);
    hy_set_load(v > 0 ? v : 0);
    return 1;
}

static int d_mark(const directive &d)
{
    trace_event("mark %s", strlen(d.line) > 6 ? d.line + 6 : "");
    return 1;
}

static int d_measure(const directive &d)
{
    double pos[3], tip[3];
    for (int a = 0; a < 3; a++) pos[a] = plant_pos(a);
    geom_tip(pos, tip);
    trace_event("measure %s pos %.6f %.6f %.6f tip %.6f %.6f %.6f", d.w1, pos[0], pos[1], pos[2], tip[0],
                tip[1], tip[2]);
    return 1;
}

static int axis_of(const char *word)
{
    return strlen(word) == 1 && word[0] >= 'x' && word[0] <= 'z' ? word[0] - 'x' : -1;
}

static int d_force(const directive &d)
{
    int axis = axis_of(d.w1);
    if (axis < 0) fail("%%force x|y|z NEWTON");
    drive_set_force(axis, number_of(d.w2));
    return 1;
}

static int d_fg_cost(const directive &d)
{
    double us[3];
    const char *p = d.w1;
    for (int k = 0; k < 3; k++) {
        char *end;
        us[k] = strtod(p, &end);
        if (end == p || !std::isfinite(us[k]) || *end != (k < 2 ? ',' : 0)) fail("%%fg_cost LINE,PLAN,SEGMENT (us)");
        p = end + 1;
    }
    board_set_fg_costs(us);
    return 1;
}

static int d_thermal(const directive &d)
{
    static const char *const names[] = {"x", "y", "z", "spindle", "frame", "ambient"};
    for (int i = 0; i < 6; i++) {
        if (strcmp(d.w1, names[i])) continue;
        geom_set_thermal(i, number_of(d.w2));
        return 1;
    }
    if (!strcmp(d.w1, "part")) {
        stock_set_part_dt(number_of(d.w2));
        return 1;
    }
    fail("%%thermal x|y|z|spindle|frame|ambient|part VALUE");
}

// A finer region of the workpiece: X0 X1 Y0 Y1 and the cell (0.01 mm unless given).
static int d_refine(const directive &d)
{
    double v[5] = {0, 0, 0, 0, 0.01};
    int n = sscanf(d.rest, "%lf %lf %lf %lf %lf", &v[0], &v[1], &v[2], &v[3], &v[4]);
    char why[400] = "";
    if (n < 4 || !stock_refine(why, sizeof why, v[0], v[1], v[2], v[3], v[4]))
        fail("%%refine X0 X1 Y0 Y1 [RES]%s%s", why[0] ? ": " : "", why);
    return 1;
}

// The design part FILE with its origin at X Y [Z] (machine mm); a refusal ends the run.
static int d_part(const directive &d)
{
    char path[1024], x[64], y[64], z[64];
    const char *p = take_word(d.rest, path, sizeof path);
    p = take_word(take_word(p, x, sizeof x), y, sizeof y);
    take_word(p, z, sizeof z);
    double o[3] = {number_of(x), number_of(y), number_of(z)};
    char why[400];
    if (!stock_load_part(path, o, why, sizeof why)) fail("%s", why);
    return 1;
}

// A cutter for the spindle; a refusal ends the run.
static void mount(const char *spec)
{
    char why[400];
    if (!stock_set_tool(spec, why, sizeof why)) fail("%s", why);
}

// "tooth" for chunks of one tooth period, any other word for the chunk's own limits.
static int d_force_step(const directive &d)
{
    stock_force_step(!strcmp(d.w1, "tooth"));
    return 1;
}

static int d_tool(const directive &d)
{
    mount(d.rest);
    return 1;
}

// A block held as if bolted down, in place of the workpiece on the table.
static int d_stock(const directive &d)
{
    char why[400];
    if (!setup_stock_spec(d.rest, why, sizeof why)) fail("%s", why);
    return 1;
}

// A set-up command as the user gives it; a refusal is reported and the run goes on.
static int d_setup(const directive &d)
{
    char why[600];
    if (!setup_command(d.rest, why, sizeof why)) fprintf(stderr, "sender: setup refused: %s\n", why);
    return 1;
}

// The manual tool change: wait for the controller's Tool state, acknowledge, give the operator
// half a second, then cycle start, and wait until the controller has left the tool change.
static int d_toolchange(const directive &d)
{
    if (!sim.powered) return 0;
    switch (S.tool_phase) {
    case 0:
        if (!all_acked() || !ctl_tool_state()) return 0;
        rt_at(0xA3);
        if (d.rest[0]) mount(d.rest);
        S.tool_ack = sim.now;
        S.tool_phase = 1;
        return 0;
    case 1:
        if (sim.now - S.tool_ack < SIM_HZ / 2) return 0;
        rt_at(0x81);
        S.tool_phase = 2;
        return 0;
    default:
        if (ctl_tool_change() || ctl_tool_state()) return 0;
        S.tool_phase = 0;
        return 1;
    }
}

static int d_dev(const directive &d)
{
    uint8_t frame[KDEV_FRAME_MAX];
    size_t len;
    char err[200];
    if (!kdev_request(d.rest, frame, &len, err, sizeof err)) fail("%s", err);
    kn_twin_dev_in(frame, (int)len);
    return 1;
}

// The gamepad's sinks in a batch run: this sender's line and real-time byte, the machine's
// control inputs, the handwheel line.
static void pad_line(const char *line) { sender_inject(line); }
static void pad_byte(void *, uint8_t b) { rt_push(b); }
static void pad_pin(void *, uint32_t bit, int level) { plant_control_input(bit, level != 0); }
static void pad_mpg(void *, const uint8_t *bytes, int n) { mpg_host_send(bytes, n > 0 ? (size_t)n : 0); }

static int d_pad(const directive &d)
{
    pad_state_t state;
    if (!pad_parse(d.rest, &state)) fail("bad pad state: %s", d.line);
    static const pad_sinks_t sinks = {nullptr, pad_byte, pad_pin, pad_mpg};
    pad_sink(pad_line, &sinks);
    pad_input(&state);
    return 1;
}

// A whole word that reads as a finite number.
static bool number_word(const char *text, double *out)
{
    char *end;
    *out = strtod(text, &end);
    return end != text && !*end && std::isfinite(*out);
}

static int d_height(const directive &d)
{
    double x, y;
    if (!d.w1[0] || !number_word(d.w2, &x) || !number_word(d.w3, &y)) fail("%%height LABEL X Y");
    trace_event("height %s %.6f %.6f %.6f", d.w1, x, y, stock_height(x, y));
    return 1;
}

static int d_precheck(const directive &d)
{
    if (!d.w1[0]) fail("%%precheck FILE");
    if (!ui_hook.precheck_file) fail("not built yet: %%precheck (the program pre-check)");
    if (ui_hook.precheck_file(d.w1) < 0) fail("cannot read %s", d.w1);
    return 1;
}

static int d_unknown(const directive &d) { fail("unknown directive '%s'", d.line); }

static const struct {
    const char *name;
    int (*run)(const directive &d);
} g_directives[] = {
    {"fault_at", d_fault_at},       {"wait_hold", d_wait_hold}, {"wait_idle", d_wait_idle},
    {"sleep", d_sleep},             {"eol", d_eol},             {"rt", d_rt},
    {"rt_at", d_rt_at},             {"input", d_input},         {"fault", d_fault},
    {"stats_reset", d_stats_reset}, {"spindle_load", d_spindle_load},
    {"toolchange", d_toolchange},   {"mark", d_mark},           {"measure", d_measure},
    {"force", d_force},             {"fg_cost", d_fg_cost},     {"thermal", d_thermal},
    {"dev", d_dev},                 {"pad", d_pad},             {"tool", d_tool},
    {"stock", d_stock},             {"force_step", d_force_step}, {"refine", d_refine},
    {"part", d_part},               {"height", d_height},       {"setup", d_setup},
    {"precheck", d_precheck},
};

static int run_directive(const directive &d);

int sender_directive(const char *line)
{
    directive d;
    sender_split(line, &d);
    return run_directive(d);
}

// A waiting directive of the script is offered again after every turn of the controller; its
// words are read once.
static size_t g_split_of;   // script line g_split_of - 1 is the one in g_split
static directive g_split;

static int script_directive(size_t i)
{
    if (g_split_of != i + 1) {
        g_split_of = i + 1;
        sender_split(S.script.text[i], &g_split);
    }
    return run_directive(g_split);
}

static int run_directive(const directive &d)
{
    for (auto &t : g_directives)
        if (!strcmp(d.name, t.name)) {
            int done = t.run(d);
            if (done && hil_pc_directive(d.name)) hil_log_pc(d.line);   // the PC side's action, for a HIL log
            return done;
        }
    return d_unknown(d);
}
