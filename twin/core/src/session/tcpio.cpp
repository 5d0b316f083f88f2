// Real-time inputs, the input log and replay. Each input becomes a record scheduled as an input
// event and one log line; a replay reads the lines back into the same records at the same ticks,
// so the deterministic twin repeats the run. The real-time loop itself will live here too.
#include "session/tcpio.h"

#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "board/ctl.h"
#include "foundation/i18n.h"
#include "foundation/json.h"
#include "foundation/plat.h"
#include "foundation/tr_format.h"
#include "machine/machine.h"
#include "machine/panel.h"
#include "machine/plant.h"
#include "stock/setup.h"
#include "stock/stock.h"
#include "session/mpg_host.h"
#include "session/pendant.h"
#include "session/sender.h"
#include "session/ui.h"
#include "session/world.h"
#include "sim/nvs_emu.h"
#include "sim/rec.h"
#include "sim/sim.h"
#include "sim/sim_link.h"

// Each io_input_* call takes a tick from io_stamp_take and wraps the input in a heap io_in record.
// sim_schedule_input later hands that record to apply_input at the tick, and log_input writes one
// line to the log file, the recorder or both. Replay goes the other way: read_log applies '#'
// header lines to the machine as it meets them, turns each input line back into the same record,
// and follows branch lines into parent logs up to the limit tick. replay_run then runs to the end
// line, or until the machine is quiet. io_stamp keeps the last tick handed out, and io_effect
// holds the functions applied inputs finally call.
io_stamp_t io_stamp;
rt_clock_t rt_clock = {0, 0, 1, 0, 0, 0, 0};

static const uint64_t STAMP_AHEAD = 10 * SIM_MS;   // how far past the current tick a stamp may lie
// Seconds that io_stamp.busy_until is pushed past the wall clock by each input that accepted()
// marks busy.
static const double BUSY_S = 0.05;
// Bytes per scheduled handwheel record and per 'mpg' log line; the line carries twice this many
// hex digits.
static const size_t MPG_PIECE = 4096;
// Bytes of one host log line: "%llu %s #%lu" must stay within the reader's line limit.
static const size_t HOST_PIECE = (IO_LOG_LINE_MAX - 20 - 1 - 2 - 10) / 2;
// Text inputs longer than this would not fit one log line.
static const size_t TEXT_MAX = IO_LOG_LINE_MAX - 40;
// Branch logs nested deeper than this are refused; the chain holds one more entry, for the
// outermost log.
enum { MAX_BRANCH_DEPTH = 16 };

// One scheduled input, freed once applied.
struct io_in {
    // Nonzero marks a pin input; apply_input tests it before anything else, so it wins over kind
    // and fault.
    uint8_t pin;
    uint16_t value;       // the pin's bit, or the host lines
    // The pin's level; apply_input passes true for any nonzero value.
    uint8_t level;
    char fault[48];       // "wire mode"
    char kind;            // 0 host bytes, 'c' (a cut), 'l' 'h' 'm' 'p' 'r' 's' 't' 'w'
    // Tag given with host bytes, passed to the host effect and logged as '#N' when nonzero.
    int32_t tag;
    // Count of bytes in data; new_input allocates one more zero byte, so text kinds stay
    // terminated.
    uint64_t len;
    uint8_t data[];       // the bytes, or a text with its terminating zero
};

// ---- the stamp -------------------------------------------------------------------------------

static double clock_elapsed(void)
{
    // Wall seconds since the clock's anchor; when paced, they are scaled by factor.
    double e = plat_now() - rt_clock.anchor_wall;
    if (!rt_clock.fastest) return e * rt_clock.factor;
    // As fast as possible: while the loop is at rest or waits for the operator, time passes at
    // wall speed; otherwise each wall second counts as 100000, so stamps run out to
    // io_stamp_take's cap.
    return loop_at_rest() || waiting_operator() ? e : e * 100000;
}

// The tick an input takes effect at. It is the tick after sim.now, or the tick the running clock
// says it is now when that is later, capped STAMP_AHEAD past sim.now. Example: sim.now 1000 and a
// clock tick of 995 give 1001; a clock tick of 1500.7 gives 1500 if the cap is higher.
uint64_t io_stamp_take(void)
{
    uint64_t start = sim.now + 1, t = start;
    // Only a running, unpaused clock that is not in lockstep moves stamps past start; otherwise
    // every input takes the next tick.
    if (rt_clock.running && !rt_clock.paused && !rt_clock.lockstep) {
        double e = clock_elapsed();
        if (e > 0) {
            double c = (double)rt_clock.anchor_tick + e * (double)SIM_HZ;
            uint64_t cap = sim.now + STAMP_AHEAD;
            if (c > (double)start) t = c >= (double)cap ? cap : (uint64_t)c;
        }
    }
    // Stamps do not go backwards: a later stamp already handed out that still lies within the
    // window is reused.
    if (t < io_stamp.last && io_stamp.last <= sim.now + STAMP_AHEAD) t = io_stamp.last;
    io_stamp.last = t;
    return t;
}

// ---- applying an input at its tick -----------------------------------------------------------

// A translated message, as a console note or as "kr5sim: " and the text on standard error.
static void say(bool console, const char *format, ...) __attribute__((format(printf, 2, 3)));
// With console true, the text is formatted into a 1400-byte buffer and shown as a UI note;
// otherwise format and arguments go to tr_vcomplain.
static void say(bool console, const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    if (console) {
        char text[1400];
        tr_vsnprintf(text, sizeof text, format, ap);
        ui_hook_note(text);
    } else {
        tr_vcomplain(format, ap);
    }
    va_end(ap);
}

// Set-up must be allowed before the tool spec is tried; the reason for either refusal goes to the
// console.
static void apply_tool(const char *spec)
{
    char why[400];
    if (setup_allowed(why, sizeof why) && stock_set_tool(spec, why, sizeof why))
        say(true, i18n_gettext("twin", "Tool change: %s"), spec);
    else say(true, i18n_gettext("twin", "Tool change refused: %s"), why);
}

// Same pattern as apply_tool; on success the message gives the removed volume, formatted by
// stock_q.
static void apply_stock(const char *path)
{
    char why[400];
    if (setup_allowed(why, sizeof why) && stock_restore(path, why, sizeof why))
        say(true, i18n_gettext("twin", "The workpiece as it was cut elsewhere: %s removed so far"),
            stock_q(11, 1, stock.removed_mm3));
    else say(true, i18n_gettext("twin", "Workpiece snapshot refused: %s"), why);
}

// Handles the three refine forms: 'clear', 'set' with five numbers and a name, or 'remove' with a
// name.
static void apply_refine(const char *text)
{
    char why[400] = "", name[128];
    double b[5];
    int n = 0;
    bool ok;
    if (!strcmp(text, "clear")) {
        stock_refine_clear();
        return;
    }
    // The trailing %n and the !text[n] test reject extra words. Example: 'remove a b' reads the
    // name 'a', n points at 'b', and the text falls through to the usage message.
    if (sscanf(text, "set %lf %lf %lf %lf %lf %127s %n", &b[0], &b[1], &b[2], &b[3], &b[4], name, &n) == 6 &&
        !text[n]) {
        ok = stock_refine_set(name, why, sizeof why, b[0], b[1], b[2], b[3], b[4]);
    } else if (sscanf(text, "remove %127s %n", name, &n) == 1 && !text[n]) {
        ok = stock_refine_remove(name);
        if (!ok) tr_snprintf(why, sizeof why, i18n_gettext("twin", "there is no finer region %s"), name);
    } else {
        ok = false;
        tr_snprintf(why, sizeof why,
                    i18n_gettext("twin", "'%.200s' is not set X0 X1 Y0 Y1 RES NAME, remove NAME or clear"), text);
    }
    if (!ok) say(true, i18n_gettext("twin", "Finer region refused: %s"), why);
}

// 'none' unloads the comparison part; any other text is three origin numbers followed by a name,
// and the name is everything after the numbers, spaces included.
static void apply_part(const char *text)
{
    char why[400];
    double o[3];
    int n = 0;
    if (!strcmp(text, "none")) {
        stock_unload_part();
        say(true, "%s", i18n_gettext("twin", "Part comparison: cleared"));
        return;
    }
    // Fails when fewer than three numbers parse or no name follows them.
    if (sscanf(text, "%lf %lf %lf %n", &o[0], &o[1], &o[2], &n) != 3 || !text[n]) {
        say(true, i18n_gettext("twin", "Part comparison failed: %s"), text);
        return;
    }
    const char *name = text + n;
    if (!stock_load_part(name, o, why, sizeof why)) {
        say(true, i18n_gettext("twin", "Part comparison failed: %s"), why);
        return;
    }
    // The coordinates are formatted here to three decimals and passed to the translated message as
    // strings.
    char x[32], y[32], z[32];
    snprintf(x, sizeof x, "%.3f", o[0]);
    snprintf(y, sizeof y, "%.3f", o[1]);
    snprintf(z, sizeof z, "%.3f", o[2]);
    // Without an active workpiece the part is still loaded; the message says it takes effect after
    // set-up.
    if (stock_active())
        say(true, i18n_gettext("twin", "Part comparison: %s, origin at machine coordinates %s %s %s "
                                       "(the program zero)"),
            name, x, y, z);
    else
        say(true, i18n_gettext("twin", "Part comparison: %s, origin at machine coordinates %s %s %s "
                                       "(the program zero); in effect once a workpiece is set up"),
            name, x, y, z);
}

// The table through which applied inputs reach the link, the handwheel host and the plant.
// apply_input checks cut for null before calling it and calls the other entries without a check.
io_effects io_effect = {sim_rx_push_tagged, sim_lines_set, mpg_host_send, plant_control_input, plant_set_fault,
                        sim_rx_cut};

// Splits the 'wire mode' text kept in io_in::fault; text with fewer than two words does nothing.
static void apply_fault(const char *text)
{
    char wire[32], mode[32];
    if (sscanf(text, "%31s %31s", wire, mode) == 2) io_effect.fault(wire, mode);
}

// Unknown kinds do nothing; 'h' reports only a failure, while 's' reports success or refusal.
static void apply_text(char kind, const char *text)
{
    char why[400];
    switch (kind) {
    case 'h':
        if (!pendant_apply(text, why, sizeof why)) say(true, "%s", why);
        break;
    case 's':
        if (setup_command(text, why, sizeof why)) say(true, "%s", setup_message());
        else say(true, i18n_gettext("twin", "Setup refused: %s"), why);
        break;
    case 't': apply_tool(text); break;
    case 'w': apply_stock(text); break;
    case 'r': apply_refine(text); break;
    case 'p': apply_part(text); break;
    }
}

// Runs at the record's tick with the io_in pointer carried in the scheduler's integer argument. It
// tests pin, then fault text, then kind, and frees the record afterwards, so each record is
// applied once.
static void apply_input(uint64_t arg)
{
    io_in *in = (io_in *)(uintptr_t)arg;
    if (in->pin) io_effect.pin(in->value, in->level != 0);
    else if (in->fault[0]) apply_fault(in->fault);
    else if (in->kind == 0) io_effect.host(in->data, in->len, in->tag);
    else if (in->kind == 'l') io_effect.lines(in->value);
    else if (in->kind == 'c') {
        if (io_effect.cut) io_effect.cut();
    }
    else if (in->kind == 'm') io_effect.mpg(in->data, in->len);
    else apply_text(in->kind, (const char *)in->data);
    free(in);
}

// Returns a zeroed record with len bytes copied and one extra zero byte after them; if allocation
// fails, the process aborts.
static io_in *new_input(char kind, const void *data, size_t len)
{
    io_in *in = (io_in *)calloc(1, sizeof(io_in) + len + 1);
    if (!in) {
        fputs("kr5sim: out of memory for an input\n", stderr);
        abort();
    }
    in->kind = kind;
    in->len = len;
    if (len) memcpy(in->data, data, len);
    return in;
}

// The record's pointer travels through the scheduler as a uint64_t, and apply_input turns it back.
static void schedule(uint64_t tick, io_in *in) { sim_schedule_input(tick, apply_input, (uint64_t)(uintptr_t)in); }

// ---- the input functions ---------------------------------------------------------------------

static void accepted(bool busy)
{
    // Counts every accepted input; busy ones also keep io_stamp.busy_until BUSY_S past the current
    // wall time.
    io_stamp.inputs++;
    if (busy) io_stamp.busy_until = plat_now() + BUSY_S;
}

// Writes two lowercase digits per byte and a terminating zero, so out needs 2n+1 bytes.
static void hex(char *out, const uint8_t *p, size_t n)
{
    static const char D[] = "0123456789abcdef";
    for (size_t i = 0; i < n; i++) {
        out[2 * i] = D[p[i] >> 4];
        out[2 * i + 1] = D[p[i] & 15];
    }
    out[2 * n] = 0;
}

static char g_hex[2 * HOST_PIECE + 1];

// Splits the bytes into HOST_PIECE pieces, all scheduled at the one tick, each with the tag and
// its own log line. Example: two and a half pieces' worth of bytes give three records and three
// lines.
bool io_input_line(const void *bytes, size_t len, int32_t tag)
{
    uint64_t t = io_stamp_take();
    // Empty input is accepted without a record or a line, but the stamp taken above has already
    // moved io_stamp.last.
    if (!len) return true;
    accepted(true);
    const uint8_t *p = (const uint8_t *)bytes;
    for (size_t off = 0; off < len; off += HOST_PIECE) {
        size_t n = len - off < HOST_PIECE ? len - off : HOST_PIECE;
        io_in *in = new_input(0, p + off, n);
        in->tag = tag;
        schedule(t, in);
        hex(g_hex, p + off, n);
        // The tag is logged as its unsigned 32-bit value after '#', and input_line reads it back
        // with strtoul.
        if (tag) log_input("%llu %s #%lu", (unsigned long long)t, g_hex, (unsigned long)(uint32_t)tag);
        else log_input("%llu %s", (unsigned long long)t, g_hex);
    }
    return true;
}

bool io_input_bytes(const void *bytes, size_t len) { return io_input_line(bytes, len, 0); }

// Splits and logs like host bytes, but in MPG_PIECE pieces under the word 'mpg', applied through
// the mpg effect.
bool io_input_mpg(const void *bytes, size_t len)
{
    uint64_t t = io_stamp_take();
    if (!len) return true;
    accepted(true);
    const uint8_t *p = (const uint8_t *)bytes;
    for (size_t off = 0; off < len; off += MPG_PIECE) {
        size_t n = len - off < MPG_PIECE ? len - off : MPG_PIECE;
        schedule(t, new_input('m', p + off, n));
        hex(g_hex, p + off, n);
        log_input("%llu mpg %s", (unsigned long long)t, g_hex);
    }
    return true;
}

// A text input with line breaks turned into spaces, scheduled and logged under its word.
static bool text_input(char kind, const char *word, const char *text, uint64_t t)
{
    // Longer texts are refused before anything is counted, scheduled or logged.
    size_t n = strlen(text);
    if (n > TEXT_MAX) return false;
    accepted(true);
    io_in *in = new_input(kind, text, n);
    // Line breaks become spaces in the record itself, so the applied text and the logged line are
    // the same and one log line holds the whole input.
    for (size_t i = 0; i < n; i++)
        if (in->data[i] == '\n' || in->data[i] == '\r') in->data[i] = ' ';
    schedule(t, in);
    log_input("%llu %s %s", (unsigned long long)t, word, (const char *)in->data);
    return true;
}

// The stamp is taken before the check, so a pendant text that is refused still moves
// io_stamp.last; reason is filled by pendant_check.
bool io_input_pendant(const char *text, char *reason, size_t size)
{
    uint64_t t = io_stamp_take();
    if (!pendant_check(text, reason, size)) return false;
    return text_input('h', "pendant", text, t);
}

// Only the low 16 bits of pin and the low 8 of level are kept, and the log line carries those same
// values, so replay applies what was applied live.
bool io_input_pin(uint32_t pin, int level)
{
    uint64_t t = io_stamp_take();
    accepted(true);
    io_in *in = new_input(0, nullptr, 0);
    in->pin = 1;
    in->value = (uint16_t)(pin & 0xFFFF);
    in->level = (uint8_t)(level & 0xFF);
    schedule(t, in);
    log_input("%llu pin %u %d", (unsigned long long)t, (unsigned)in->value, (int)in->level);
    return true;
}

// Line states requested here and by the sender; g_lines_effect is the combined state last put in
// effect, and -1 means it has not yet been read from sim_lines().
static int g_own_lines, g_sender_lines, g_lines_effect = -1;

// Schedules and logs a lines input only when the OR of both sources differs from the state in
// effect. Example: own DTR (1) with sender RTS (2) gives 3; repeating either call leaves 3 and
// schedules nothing.
static bool lines_changed(uint64_t t)
{
    int effect = (g_own_lines | g_sender_lines) & 3;
    if (g_lines_effect < 0) g_lines_effect = sim_lines();
    // No change still returns true, but it is not counted as an accepted input.
    if (effect == g_lines_effect) return true;
    g_lines_effect = effect;
    accepted(true);
    io_in *in = new_input('l', nullptr, 0);
    in->value = (uint16_t)effect;
    schedule(t, in);
    log_input("%llu lines %u", (unsigned long long)t, (unsigned)effect);
    return true;
}

// Clears the stamp, the counters and both line sources, and forgets the state in effect, so the
// next change is compared with sim_lines() again.
void io_reset(void)
{
    io_stamp = {};
    g_own_lines = g_sender_lines = 0;
    g_lines_effect = -1;
}

bool io_input_lines(bool dtr, bool rts)
{
    uint64_t t = io_stamp_take();
    // Bit 0 is DTR and bit 1 is RTS, the same two bits the sender passes.
    g_own_lines = (dtr ? 1 : 0) | (rts ? 2 : 0);
    return lines_changed(t);
}

bool io_sender_lines(int lines)
{
    uint64_t t = io_stamp_take();
    // Only the two low bits are kept.
    g_sender_lines = lines & 3;
    return lines_changed(t);
}

// After the sender's last bytes at the same or a later tick, so that they are in the link.
bool io_sender_cut(void)
{
    uint64_t t = io_stamp_take();
    // Counted as accepted, but busy_until is left alone.
    accepted(false);
    schedule(t, new_input('c', nullptr, 0));
    log_input("%llu cut", (unsigned long long)t);
    return true;
}

bool io_input_fault(const char *wire, const char *mode)
{
    uint64_t t = io_stamp_take();
    // Both names must be under 16 characters, which keeps 'wire mode' within io_in::fault and
    // within the %15s that replay reads the mode with; plant_fault_valid decides the rest.
    if (!wire || !mode || strlen(wire) >= 16 || strlen(mode) >= 16 || !plant_fault_valid(wire, mode)) return false;
    accepted(false);
    io_in *in = new_input(0, nullptr, 0);
    snprintf(in->fault, sizeof in->fault, "%s %s", wire, mode);
    schedule(t, in);
    log_input("%llu fault %s %s", (unsigned long long)t, wire, mode);
    return true;
}

// A null text is treated as empty; each kind goes through text_input under its own log word.
bool io_input_setup(const char *text) { return text_input('s', "setup", text ? text : "", io_stamp_take()); }
bool io_input_tool(const char *spec) { return text_input('t', "tool", spec ? spec : "", io_stamp_take()); }
bool io_input_stock(const char *path) { return text_input('w', "stock", path ? path : "", io_stamp_take()); }
bool io_input_refine(const char *text) { return text_input('r', "refine", text ? text : "", io_stamp_take()); }

// An empty or null name schedules and logs 'none', which unloads the part. Otherwise the origin is
// written with four decimals ahead of the name, and a result longer than TEXT_MAX is refused.
bool io_input_part(const char *name, double x, double y, double z)
{
    uint64_t t = io_stamp_take();
    if (!name || !*name) return text_input('p', "part", "none", t);
    char text[TEXT_MAX + 1];
    int n = snprintf(text, sizeof text, "%.4f %.4f %.4f %s", x, y, z, name);
    if (n < 0 || (size_t)n >= sizeof text) return false;
    return text_input('p', "part", text, t);
}

// ---- the log writer ----------------------------------------------------------------------------

static struct {
    // The open log file, or null when only the recorder takes lines, or nothing does.
    FILE *f;
    // The log's path and its folder; file names written into the header are made relative to dir.
    char path[4096], dir[4096];
    // Set by any failed write, flush or close since log_open; log_close reports it.
    bool failed;
} log_w;
// One formatted log line; vsnprintf cuts longer ones.
static char g_line[70000];

// Gives '.' for a bare name, '/' for a file in the root, and otherwise everything before the last
// slash: 'a/b/c.log' gives 'a/b'.
static void folder_of(const char *path, char *dir, size_t size)
{
    const char *slash = strrchr(path, '/');
    if (!slash) snprintf(dir, size, ".");
    else if (slash == path) snprintf(dir, size, "/");
    else snprintf(dir, size, "%.*s", (int)(slash - path), path);
}

static const char *base_name(const char *path)
{
    const char *slash = strrchr(path, '/');
    return slash ? slash + 1 : path;
}

// Keeps the path and its folder for later relative names; a path too long for log_w.path is
// refused with the same message as a failed open.
int log_open(const char *path, char *err, size_t errlen)
{
    if (strlen(path) >= sizeof log_w.path) {
        tr_snprintf(err, errlen, i18n_gettext("twin", "cannot write %s"), path);
        return 0;
    }
    snprintf(log_w.path, sizeof log_w.path, "%s", path);
    folder_of(path, log_w.dir, sizeof log_w.dir);
    log_w.failed = false;
    // Written in place, not moved over at the end: a session that is killed keeps what it logged.
    log_w.f = plat_fopen_private(log_w.path, "wb");
    if (!log_w.f) {
        tr_snprintf(err, errlen, i18n_gettext("twin", "cannot write %s"), path);
        return 0;
    }
    return 1;
}

// True when lines have somewhere to go: the file, the recorder, or both.
bool log_active(void) { return log_w.f || rec_active(); }

void log_line(const char *text)
{
    // Each line goes to the file with a newline and, separately, to the recorder when one is
    // active.
    if (log_w.f && (fputs(text, log_w.f) < 0 || fputc('\n', log_w.f) < 0)) log_w.failed = true;
    if (rec_active()) rec_input_line(text);
}

void log_input(const char *format, ...)
{
    // Skips formatting when no sink is active.
    if (!log_active()) return;
    va_list ap;
    va_start(ap, format);
    vsnprintf(g_line, sizeof g_line, format, ap);
    va_end(ap);
    log_line(g_line);
}

void log_flush(void)
{
    if (log_w.f && fflush(log_w.f) != 0) log_w.failed = true;
}

// Succeeds at once when no file is open. Otherwise the end line goes out first, because replay
// stops its run at that tick, and any write error since log_open makes the close fail.
int log_close(uint64_t end_tick, char *err, size_t errlen)
{
    if (!log_w.f) return 1;
    log_input("# end %llu", (unsigned long long)end_tick);
    if (fflush(log_w.f) != 0) log_w.failed = true;
    if (fclose(log_w.f) != 0) log_w.failed = true;
    log_w.f = nullptr;
    if (log_w.failed) {
        tr_snprintf(err, errlen, i18n_gettext("twin", "cannot write %s"), log_w.path);
        return 0;
    }
    return 1;
}

// The part of a resolved file name below a resolved folder, or null when it lies elsewhere.
static const char *inside(const char *dir, const char *file)
{
    size_t n = strlen(dir);
    // Example: dir '/a/b' with file '/a/b/c' gives 'c'; file '/a/bc' fails the '/' test below; dir
    // '/' gives everything after the first slash.
    if (strncmp(file, dir, n)) return nullptr;
    if (n == 1) return file + 1;   // the root folder
    return file[n] == '/' ? file + n + 1 : nullptr;
}

// A file's name as the log should carry it: relative to the log's folder when it lies inside.
static const char *name_in_log(const char *path, char *out, size_t size)
{
    char dir[PATH_MAX], file[PATH_MAX];
    // Both folder and file are resolved with realpath, so links and '.' parts cannot hide where
    // the file lies; any failure keeps the path as given.
    if (!realpath(log_w.dir, dir) || !realpath(path, file) || !inside(dir, file)) return path;
    snprintf(out, size, "%s", inside(dir, file));
    return out;
}

static bool wire_fault(const char *item, char *name, char *mode)
{
    // Splits 'name=mode', each part under 32 characters; false when either part is missing.
    return sscanf(item, "%31[^=]=%31s", name, mode) == 2;
}

// The power-on faults: wires in the machine's order, then the rest (drives, the spindle drive).
static void write_faults(const io_log_head *h)
{
    char name[32], mode[32];
    // Wires come out in plant order, whatever order the faults were given in.
    for (int w = 0; w < plant_n_wires; w++)
        for (int i = 0; i < h->n_faults; i++)
            if (wire_fault(h->faults[i], name, mode) && !strcmp(name, plant_wire_name(w)))
                log_input("# power-on fault %s %s", name, mode);
    for (int i = 0; i < h->n_faults; i++) {
        bool wire = false;
        if (!wire_fault(h->faults[i], name, mode)) continue;
        // A name that matches no wire was skipped by the first loop, so it is written here in its
        // given order.
        for (int w = 0; w < plant_n_wires; w++) wire = wire || !strcmp(name, plant_wire_name(w));
        if (!wire) log_input("# power-on fault %s %s", name, mode);
    }
}

// Writes the session's starting state as '#' lines for header() to read back. Because replay reads
// a branch's whole parent log where the branch line stands, the lines after it here (seed, faults,
// fidelity, lines, tool, setup) override what the parent set.
void log_header(const io_log_head *h)
{
    if (!log_active()) return;
    char text[512], name[4096];
    log_input("# kr5sim input log v2, F_CPU %lu", (unsigned long)SIM_HZ);
    // Hash of the EEPROM image at start; read_log warns when the replay's own image differs.
    log_input("# nvs %016llx", (unsigned long long)nvs_emu_hash());
    log_input("# engine %s", ctl_engine_name());
    log_input("# mpg %d", (int)board_cfg.mpg);
    panel_spec(text, sizeof text);
    log_input("# panel %s", text);
    // The log's own path, or the recorder's file when only recording.
    const char *where = log_w.f ? log_w.path : rec_mcap_file();
    // When the emulated memory is written through, its image is saved beside the log as
    // '<log>.nvs' and named by its base name, which header_image resolves in the log's folder.
    if (nvs_emu_through() && where) {
        snprintf(name, sizeof name, "%s.nvs", where);
        if (nvs_emu_save(name, nullptr, 0)) log_input("# nvs-image %s.nvs", base_name(where));
    }
    if (h && h->branch_log)
        log_input("# branch %s %llu", name_in_log(h->branch_log, name, sizeof name),
                  (unsigned long long)h->branch_tick);
    // A zero seed writes no seed line.
    if (plant_get_seed()) log_input("# seed %llu", (unsigned long long)plant_get_seed());
    if (h) write_faults(h);
    log_input("# fidelity %s", stock_fidelity_name(stock_fidelity()));
    log_input("# lines %u", (unsigned)sim_lines());
    log_input("# tool %s", stock_tool_spec());
    static char setup[1600];
    if (const setup_spec_t *now = setup_current()) {
        setup_spec_t spec = *now;   // a mesh beside the log is named relative to it
        snprintf(spec.path, sizeof spec.path, "%s", name_in_log(now->path, name, sizeof name));
        setup_format(&spec, "place", setup, sizeof setup);
        log_input("# setup %s", setup);
    }
    // The world module writes its own header lines through log_line; header() passes lines it does
    // not know to world_head_line.
    world_head(log_line, log_w.f ? log_w.path : rec_mcap_file());
}

// ---- reading a log -----------------------------------------------------------------------------

struct chain {
    // Device and inode of each log being read, outermost first; a repeat means a branch leads back
    // to a log already open.
    dev_t dev[MAX_BRANCH_DEPTH + 1];
    ino_t ino[MAX_BRANCH_DEPTH + 1];
    int n;
};

struct reader {
    // The log's path as given, used in messages.
    const char *path;
    // The folder that names read from this log are confined to.
    char dir[4096];
    FILE *f;
    unsigned long lineno;
    // The caller's error buffer; a branch reader shares its parent's.
    char *err;
    size_t errlen;
};

// Room for a line of IO_LOG_LINE_MAX characters plus carriage return, newline and zero, so a CRLF
// line at the limit still fits.
static char g_read[IO_LOG_LINE_MAX + 3];

// Opens a log as a regular file and puts it on the chain; 0 (*why says why) when it cannot be
// opened. A log named by another has its real path and is never opened through a symbolic link.
static int io_open_log(reader *r, const char *path, chain *c, bool named, int *why = nullptr)
{
    memset(r, 0, sizeof *r);
    r->path = path;
    folder_of(path, r->dir, sizeof r->dir);
    struct stat st;
    // A named log is opened with plat's named-file rules; why gets plat's reason on failure.
    r->f = plat_fopen_regular(path, named, why);
    if (!r->f || fstat(fileno(r->f), &st) != 0) {
        if (r->f) fclose(r->f);
        r->f = nullptr;
        return 0;
    }
    // Returns -1 when the same file, by device and inode, is already on the chain, and -2 when the
    // chain is full.
    for (int i = 0; i < c->n; i++)
        if (c->dev[i] == st.st_dev && c->ino[i] == st.st_ino) return -1;
    // Room for MAX_BRANCH_DEPTH+1 entries: the outermost log plus that many branches.
    if (c->n > MAX_BRANCH_DEPTH) return -2;
    c->dev[c->n] = st.st_dev;
    c->ino[c->n] = st.st_ino;
    c->n++;
    return 1;
}

// Opens the log named in a branch line; 0 with err set.
static int open_branch(reader *r, const char *path, chain *c, const char *from, char *err, size_t errlen)
{
    int ok = io_open_log(r, path, c, true);
    // Turns io_open_log's codes into translated messages.
    if (ok == -1)
        tr_snprintf(err, errlen, i18n_gettext("twin", "%s: the branch log %s is already on the chain"), from,
                    path);
    else if (ok == -2)
        tr_snprintf(err, errlen, i18n_gettext("twin", "%s: its branch logs go deeper than %d"), from,
                    (int)MAX_BRANCH_DEPTH);
    else if (!ok)
        tr_snprintf(err, errlen, i18n_gettext("twin", "cannot read %s"), path);
    if (ok != 1 && r->f) fclose(r->f);
    return ok == 1;
}

// The next line without its line end into g_read; 0 at the end, -1 when it is too long.
static int next_line(reader *r)
{
    if (!fgets(g_read, sizeof g_read, r->f)) return 0;
    r->lineno++;
    size_t n = strlen(g_read);
    // A line without a newline that is not at end of file filled the buffer, so it is too long;
    // only a file's last line may lack its newline.
    if (n && g_read[n - 1] == '\n') {
        g_read[--n] = 0;
    } else if (!feof(r->f)) {
        tr_snprintf(r->err, r->errlen, i18n_gettext("twin", "%s: line %lu is longer than %d characters"),
                    r->path, r->lineno, (int)IO_LOG_LINE_MAX);
        return -1;
    }
    // CRLF logs read the same as LF ones.
    if (n && g_read[n - 1] == '\r') g_read[--n] = 0;
    return 1;
}

// True when any slash-separated part is exactly '..': 'a/../b' is true, 'a..b' is false.
static bool has_dotdot(const char *name)
{
    for (const char *s = name; *s;) {
        size_t n = strcspn(s, "/");
        if (n == 2 && s[0] == '.' && s[1] == '.') return true;
        // Steps past the part and, if there is one, its slash.
        s += n + (s[n] == '/');
    }
    return false;
}

// A name from inside a log, confined to the log's folder: relative, no "..", no way out through a
// symbolic link, a regular file. 1 with its real path in out; 0 with the reason, out untouched.
static int resolve_in(const reader *r, const char *name, char *out, size_t size, char *why, size_t whylen)
{
    char joined[PATH_MAX], dir[PATH_MAX], file[PATH_MAX];
    int n = snprintf(joined, sizeof joined, "%s/%s", r->dir, name);
    struct stat st;
    // Checks on the name itself come first. Then both the folder and the joined name are resolved,
    // so a link inside the folder that points elsewhere is caught by inside() below.
    if (!*name || name[0] == '/' || has_dotdot(name) || n < 0 || (size_t)n >= sizeof joined ||
        !realpath(r->dir, dir) || !realpath(joined, file) || stat(file, &st) != 0 || !S_ISREG(st.st_mode)) {
        tr_snprintf(why, whylen, i18n_gettext("twin", "%s names %s, which is not a file in its folder"), r->path,
                    name);
        return 0;
    }
    if (!inside(dir, file) || strlen(file) >= size) {
        tr_snprintf(why, whylen, i18n_gettext("twin", "%s names %s, which leads out of its folder"), r->path,
                    name);
        return 0;
    }
    snprintf(out, size, "%s", file);
    return 1;
}

// Reads pairs of hex digits until a non-digit or an unpaired last digit: 'a1Ff #3' gives two bytes
// and the rest is ignored.
static size_t unhex(const char *s, uint8_t *out)
{
    size_t n = 0;
    auto v = [](char c) { return c <= '9' ? c - '0' : (c | 32) - 'a' + 10; };
    while (isxdigit((unsigned char)s[0]) && isxdigit((unsigned char)s[1])) {
        out[n++] = (uint8_t)(v(s[0]) * 16 + v(s[1]));
        s += 2;
    }
    return n;
}

// The most bytes that one line's hex can hold.
static uint8_t g_bytes[IO_LOG_LINE_MAX / 2 + 1];

struct replay_state {
    // limit: inputs after this tick are skipped; end: the tick from this log's end line.
    uint64_t limit, end;
    // has_hash and hash hold the '# nvs' line's value when the log has one.
    bool has_end, has_hash;
    uint64_t hash;
};

// What the last replay read: the tick of its last input, and whether its log (the outermost,
// which is read last) has an end line; one cut off by a kill has none.
static struct {
    // Largest input tick at or below its log's limit across every log read, branches included.
    uint64_t last_input;
    bool has_end;
} g_replay;

static int read_log(reader *r, uint64_t limit, chain *c, uint64_t *end);

// Reads a '# branch NAME TICK' line; a line that does not parse is ignored. The parent log,
// confined to this log's folder, is read in full right here with the smaller of its tick and this
// log's limit.
static int header_branch(reader *r, replay_state *st, chain *c)
{
    char name[4096], path[8200], why[8400];
    unsigned long long tick;
    if (sscanf(g_read, "# branch %4095s %llu", name, &tick) != 2) return 1;
    if (!resolve_in(r, name, path, sizeof path, why, sizeof why)) {
        snprintf(r->err, r->errlen, "%s", why);
        return 0;
    }
    reader child;
    if (!open_branch(&child, path, c, r->path, r->err, r->errlen)) return 0;
    child.err = r->err;
    child.errlen = r->errlen;
    uint64_t ignored;
    // The parent's end tick is ignored; only the outermost log's end line sets where the run
    // stops.
    int ok = read_log(&child, tick < st->limit ? tick : st->limit, c, &ignored);
    // The parent leaves the chain once read, so a later branch line may name the same file again.
    c->n--;
    return ok;
}

// Looks for the named image, then for '<this log>.nvs' beside it. The image is loaded only when
// the log's hash is known and differs from the current image; log_header writes '# nvs' before '#
// nvs-image', so the hash is set by then.
static void header_image(reader *r, replay_state *st)
{
    const char *name = g_read + strlen("# nvs-image ");
    char path[8200], why[8400];
    bool found = resolve_in(r, name, path, sizeof path, why, sizeof why);
    if (!found) {
        char beside[4200];
        snprintf(beside, sizeof beside, "%s.nvs", base_name(r->path));
        found = resolve_in(r, beside, path, sizeof path, why, sizeof why);
    }
    if (found && st->has_hash && st->hash != nvs_emu_hash()) nvs_emu_init(path);
}

static bool setup_for_replay(reader *r, const char *json, char *out, size_t size);

// A tool text goes straight to stock_set_tool. A setup line is first rewritten with its mesh path
// confined and is skipped if that fails; refusals are printed but do not stop the replay.
static void header_text(reader *r, const char *text, bool tool)
{
    char why[400];
    static char setup[IO_LOG_LINE_MAX + 8200];
    if (!tool && !setup_for_replay(r, text, setup, sizeof setup)) return;
    bool ok = tool ? stock_set_tool(text, why, sizeof why) : setup_restore(setup, why, sizeof why);
    if (!ok) fprintf(stderr, "kr5sim: %s: %s\n", r->path, why);
}

// One header line; 0 when the replay cannot go on.
static int header(reader *r, replay_state *st, chain *c)
{
    const char *s = g_read;
    unsigned long long n;
    unsigned u;
    char a[32], b[32];
    // The forms are tried in this order; any '#' line not matched, comments included, goes to
    // world_head_line last.
    if (sscanf(s, "# end %llu", &n) == 1) {
        st->end = n;
        st->has_end = true;
    } else if (!strncmp(s, "# branch ", 9)) {
        return header_branch(r, st, c);
    } else if (!strncmp(s, "# nvs-image ", 12)) {
        header_image(r, st);
    } else if (sscanf(s, "# nvs %llx", &n) == 1) {
        st->hash = n;
        st->has_hash = true;
    } else if (sscanf(s, "# engine %31s", a) == 1) {
        if (strcmp(a, ctl_engine_name()))
            say(false, i18n_gettext("twin", "warning: the session ran on --engine %s, this replay on %s: "
                                            "it will diverge"),
                a, ctl_engine_name());
    } else if (sscanf(s, "# power-on fault %31s %15s", a, b) == 2) {
        io_effect.fault(a, b);
    } else if (sscanf(s, "# seed %llu", &n) == 1) {
        plant_seed(n);
        sim_link_seed(n);
    } else if (!strncmp(s, "# panel ", 8)) {
        char why[400];
        if (!panel_set(s + 8, why, sizeof why)) fprintf(stderr, "kr5sim: %s: %s\n", r->path, why);
    } else if (sscanf(s, "# lines %u", &u) == 1) {
        // Sets the line state at power-on instead of scheduling a change.
        sim_lines_power_on((int)(u & 3));
    } else if (sscanf(s, "# fidelity %31s", a) == 1) {
        // An unknown fidelity name leaves the current fidelity in place.
        if (stock_fidelity_parse(a) >= 0) stock_set_fidelity(stock_fidelity_parse(a));
    } else if (!strncmp(s, "# tool ", 7)) {
        header_text(r, s + 7, true);
    } else if (!strncmp(s, "# setup ", 8)) {
        header_text(r, s + 8, false);
    } else {
        world_head_line(s, r->path);
    }
    return 1;
}

// A set-up command from a log, its mesh file confined to the log's folder. False: skipped.
static bool setup_for_replay(reader *r, const char *json, char *out, size_t size)
{
    char err[200], path[8200], why[8400];
    // A text that is not a JSON object with a string 'file' is passed on unchanged.
    json_node *root = json_parse(json, err, sizeof err);
    json_node *file = json_get(root, "file");
    bool ok = true;
    if (root && root->kind == JSON_OBJECT && file && file->kind == JSON_STRING) {
        ok = resolve_in(r, json_str(file, ""), path, sizeof path, why, sizeof why);
        if (!ok) fprintf(stderr, "kr5sim: %s\n", why);
        jb_buf b = {};
        jb_puts(&b, "{");
        // Rebuilds the object key by key, in order, with the resolved path in place of 'file'; a
        // path outside the folder stops the rebuild and skips the whole command.
        for (size_t i = 0; ok && i < root->count; i++) {
            jb_putf(&b, "%s", i ? "," : "");
            jb_str(&b, root->keys[i]);
            jb_puts(&b, ":");
            if (root->items[i] == file) jb_str(&b, path);
            else jb_json(&b, root->items[i]);
        }
        jb_puts(&b, "}");
        // Also false when the rebuilt text is missing or does not fit in out.
        ok = ok && b.text && b.len < size;
        if (ok) snprintf(out, size, "%s", b.text);
        jb_free(&b);
    } else {
        snprintf(out, size, "%s", json);
    }
    json_free(root);
    return ok;
}

// A text input's rest of line, with names confined to the log's folder. False: skipped.
static bool text_for_replay(reader *r, char kind, const char *rest, char *out, size_t size)
{
    char why[8400];
    if (kind == 's') return setup_for_replay(r, rest, out, size);
    if (kind == 'w') {
        if (resolve_in(r, rest, out, size, why, sizeof why)) return true;
        fprintf(stderr, "kr5sim: %s\n", why);
        return false;
    }
    double o[3];
    int n = 0;
    // A part line with a name after its three numbers keeps the numbers as written and swaps the
    // name for its resolved path; 'none' passes through unchanged.
    if (kind == 'p' && sscanf(rest, "%lf %lf %lf %n", &o[0], &o[1], &o[2], &n) == 3 && rest[n]) {
        char path[8200];
        if (!resolve_in(r, rest + n, path, sizeof path, why, sizeof why)) {
            fprintf(stderr, "kr5sim: %s\n", why);
            return false;
        }
        snprintf(out, size, "%.*s%s", n, rest, path);
        return true;
    }
    snprintf(out, size, "%s", rest);
    return true;
}

static char g_text[IO_LOG_LINE_MAX + 8200];

// One input line; 0 when it is not one.
static int input_line(reader *r, uint64_t limit)
{
    const char *s = g_read;
    char *p;
    errno = 0;
    // The tick must be a plain decimal number followed by a space; a minus sign or overflow makes
    // the line invalid and stops the replay.
    unsigned long long t = strtoull(s, &p, 10);
    if (p == s || *p != ' ' || errno == ERANGE || s[0] == '-') {
        tr_snprintf(r->err, r->errlen,
            i18n_gettext("twin", "%s: line %lu is neither a header nor an input"), r->path, r->lineno);
        return 0;
    }
    // Inputs after the limit are skipped, but the line still counts as read.
    if (t > limit) return 1;
    if (t > g_replay.last_input) g_replay.last_input = t;
    unsigned u;
    int level, n = 0;
    char word[8], wire[32], mode[32];
    // Each form matches a line the io_input_* writers log. The order matters because the last
    // branch takes any other line as host hex.
    if (sscanf(p, " pin %u %d", &u, &level) == 2) {
        io_in *in = new_input(0, nullptr, 0);
        in->pin = 1;
        in->value = (uint16_t)u;
        in->level = (uint8_t)level;
        schedule(t, in);
    } else if (!strcmp(p, " cut")) {
        schedule(t, new_input('c', nullptr, 0));
    } else if (sscanf(p, " lines %u", &u) == 1) {
        io_in *in = new_input('l', nullptr, 0);
        in->value = (uint16_t)(u & 3);
        schedule(t, in);
    } else if (sscanf(p, " fault %31s %15s", wire, mode) == 2) {
        io_in *in = new_input(0, nullptr, 0);
        snprintf(in->fault, sizeof in->fault, "%s %s", wire, mode);
        schedule(t, in);
    } else if (sscanf(p, " %7s %n", word, &n) == 1 && n && strchr("stpwhr", word[0]) &&
               (!strcmp(word, "setup") || !strcmp(word, "tool") || !strcmp(word, "part") ||
                !strcmp(word, "stock") || !strcmp(word, "pendant") || !strcmp(word, "refine"))) {
        char kind = !strcmp(word, "stock") ? 'w' : !strcmp(word, "pendant") ? 'h' : word[0];
        if (text_for_replay(r, kind, p + n, g_text, sizeof g_text))
            schedule(t, new_input(kind, g_text, strlen(g_text)));
    } else if (!strncmp(p, " mpg ", 5)) {
        size_t len = unhex(p + 5, g_bytes);
        if (len) schedule(t, new_input('m', g_bytes, len));
    } else {
        // Any other line is host bytes: hex after the space, with an optional ' #N' tag; a line
        // without hex digits schedules nothing.
        size_t len = unhex(p + 1, g_bytes);
        const char *tag = strstr(p + 1, " #");
        io_in *in = new_input(0, g_bytes, len);
        in->tag = tag ? (int32_t)strtoul(tag + 2, nullptr, 10) : 0;
        if (len) schedule(t, in);
        else free(in);
    }
    return 1;
}

// Reads to the end or to the first error, applying header lines as they come and scheduling
// inputs; empty lines are skipped and the file is closed either way.
static int read_log(reader *r, uint64_t limit, chain *c, uint64_t *end)
{
    replay_state st = {limit, 0, false, false, 0};
    int ok = 1, got;
    while (ok && (got = next_line(r)) != 0) {
        if (got < 0) ok = 0;
        else if (g_read[0] == '#') ok = header(r, &st, c);
        else if (g_read[0]) ok = input_line(r, limit);
    }
    fclose(r->f);
    r->f = nullptr;
    if (!ok) return 0;
    // The hash is compared after the whole log, so an image loaded by '# nvs-image' is the one
    // compared.
    if (st.has_hash && st.hash != nvs_emu_hash())
        say(false, "%s", i18n_gettext("twin", "warning: the session started from a different EEPROM image "
                                              "(give the same --nvs); the replay will diverge"));
    *end = st.has_end && st.end < limit ? st.end : limit;
    g_replay.has_end = st.has_end;
    return 1;
}

int replay_schedule(const char *path, uint64_t limit, uint64_t *end, char *err, size_t errlen)
{
    chain c = {};
    reader r;
    int why = PLAT_UNREADABLE;
    // The first log is opened as given, not as a named branch; why picks plat's message on
    // failure.
    if (io_open_log(&r, path, &c, false, &why) != 1) {
        plat_read_error(err, errlen, path, why);
        return 0;
    }
    r.err = err;
    r.errlen = errlen;
    // Cleared before reading, so last_input and has_end describe this replay only.
    g_replay = {};
    return read_log(&r, limit, &c, end);
}

// True once the replay has passed every logged input and the batch reports done.
static bool quiet_after_last_input(void) { return sim.now >= g_replay.last_input && batch_done(); }

int replay_run(const char *path, uint64_t limit, char *err, size_t errlen)
{
    uint64_t end;
    if (!replay_schedule(path, limit, &end, err, errlen)) return 0;
    // Output from the replayed machine goes to sender_sink.
    sim_set_tx_sink(sender_sink);
    if (g_replay.has_end) {
        sim_run(end, nullptr);
        return 1;
    }
    // Cut off before its end line: over once the machine is quiet after the last input, as a
    // batch run ends, and at the latest a batch run's time limit after it.
    uint64_t cap = g_replay.last_input + (uint64_t)(SENDER_MAX_TIME_S * (double)SIM_HZ);
    // Example: a last input at tick T gives a cap of T plus SENDER_MAX_TIME_S seconds of ticks,
    // lowered to the limit when that is earlier.
    sim_run(cap < limit ? cap : limit, quiet_after_last_input);
    return 1;
}

// ---- header probes -----------------------------------------------------------------------------

// What the header probes look at: the lines at the top of a log that begin with '#'.
struct head_facts {
    int fidelity, mpg;      // -1 when the header has none
    bool branch_first;      // a branch line comes before the fidelity line
    char branch[8200];      // the first branch line's log, resolved; empty when none
};

// Reads only the leading run of '#' lines and keeps the first fidelity, mpg and resolvable branch
// line. A log reached from a branch (chain not empty) is opened as named.
static bool read_head(const char *path, chain *c, head_facts *h)
{
    reader r;
    char err[200];
    if (io_open_log(&r, path, c, c->n > 0) != 1) return false;
    r.err = err;
    r.errlen = sizeof err;
    h->fidelity = h->mpg = -1;
    h->branch_first = false;
    h->branch[0] = 0;
    char a[32], name[4096], why[8400];
    unsigned long long tick;
    while (next_line(&r) > 0 && g_read[0] == '#') {
        if (h->fidelity < 0 && sscanf(g_read, "# fidelity %31s", a) == 1)
            h->fidelity = stock_fidelity_parse(a) == 1;
        else if (h->mpg < 0 && sscanf(g_read, "# mpg %d", &h->mpg) == 1) continue;
        else if (!h->branch[0] && sscanf(g_read, "# branch %4095s %llu", name, &tick) == 2 &&
                 resolve_in(&r, name, h->branch, sizeof h->branch, why, sizeof why))
            h->branch_first = h->fidelity < 0;
    }
    fclose(r.f);
    return true;
}

// A header value (fidelity or mpg), following the first branch line as each probe does; -1 when none.
static int probe(const char *path, bool fidelity, chain *c)
{
    head_facts h;
    if (!read_head(path, c, &h)) return -1;
    int v = fidelity ? h.fidelity : h.mpg;
    bool follow = h.branch[0] && (fidelity ? h.branch_first || v < 0 : v < 0);
    if (follow) {
        int parent = probe(h.branch, fidelity, c);
        if (parent >= 0) v = parent;
    }
    return v;
}

// A found value above zero gives 1; none found, or 0, gives 0.
int replay_fidelity(const char *path)
{
    chain c = {};
    int v = probe(path, true, &c);
    return v > 0 ? 1 : 0;
}

// -1 when no log along the branch path has an mpg line.
int replay_mpg(const char *path)
{
    chain c = {};
    return probe(path, false, &c);
}

// ---- the handwheel port ------------------------------------------------------------------------

int io_listen_handwheel(int port, bool any, char *err, size_t errlen)
{
    int fd = plat_listen(port, any);
    if (fd < 0) {
        tr_snprintf(err, errlen,
            i18n_gettext("twin", "cannot listen on port %d for a handwheel (in use?)"), port);
        return -1;
    }
    if (any)
        say(false, i18n_gettext("twin", "warning: the handwheel port %d listens on every network interface: "
                                        "anyone who can reach this computer can move the machine"),
            port);
    return fd;
}
