// Recordings: the MCAP writer (version "0", unchunked, thirteen JSON channels with their
// schemas, a summary with statistics and a checked footer) and the VCD writer (the board's pins
// and the machine's lines at nanosecond resolution). Everything runs on the twin's thread.
#include "sim/rec.h"

#include <cinttypes>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include "foundation/cam_zip.h"
#include "foundation/plat.h"
#include "sim/mcu.h"
#include "sim/nvs_emu.h"
#include "sim/sim.h"

// The tick of the next sample; UINT64_MAX while no recording runs, so the loop in
// rec_before_advance never fires. rec_start sets it to one period, and each sample moves it on by
// one period.
uint64_t rec_next = UINT64_MAX;
// Raised by rec_start when a VCD file is open, and by rec_open_vcd when one opens during a
// recording; rec_finish and rec_reset lower it. Nothing in this file reads it.
bool rec_vcd_maybe;
// Callbacks into the rest of the twin. Each is checked for null before use, and "", "L0" or zeros
// stand in when it is absent.
rec_source rec_hook;

// Channel ids run from 1 to 13 and index TOPICS, SCHEMAS, count and last. Slot 0 is unused, so the
// ids written to the file equal these enum values.
enum { N_CH = 13, CH_MACHINE = 1, CH_DRIVES, CH_SPINDLE, CH_CONTROLLER, CH_POWER, CH_SERIAL_IN, CH_SERIAL_OUT,
       CH_EVENTS, CH_UI, CH_CUT, CH_INPUT, CH_SHADOW, CH_SOUND };
// UI_PERIOD is the number of ticks between browser state frames, and UI_MAX bounds a frame's
// length. MAX_SIGNALS bounds the VCD table and, through code(), keeps every identifier a printable
// character.
enum { UI_PERIOD = 800000, UI_MAX = 8190, MAX_SIGNALS = 64 };

// Topics in channel-id order. The schema name is the topic without its leading slash.
static const char *const TOPICS[N_CH + 1] = {"",        "/machine", "/drives",     "/spindle", "/controller",
                                              "/power",  "/serial/in", "/serial/out", "/events", "/ui/state",
                                              "/cut",    "/input",   "/shadow",     "/sound"};

// Build the JSON Schema texts by string-literal concatenation; they are undefined right after the
// table.
#define NUM "{\"type\":\"number\"}"
#define INT "{\"type\":\"integer\"}"
#define BOOL "{\"type\":\"boolean\"}"
#define STR "{\"type\":\"string\"}"
#define ARR(x) "{\"type\":\"array\",\"items\":" x "}"
#define NUMS ARR(NUM)
#define OBJ(p) "{\"type\":\"object\",\"properties\":{" p "}}"

// One schema per channel, in id order. It must stay in step with TOPICS and with the members the
// sample and event writers below produce.
static const char *const SCHEMAS[N_CH + 1] = {
    "",
    OBJ("\"t\":" NUM ",\"pos\":" NUMS ",\"mpos\":" ARR("{\"type\":[\"number\",\"null\"]}") ",\"lost\":" ARR(INT)
        ",\"feed\":" NUM ",\"tip\":" NUMS),
    OBJ("\"t\":" NUM ",\"ferr_um\":" NUMS ",\"state\":" ARR(STR) ",\"km1\":" BOOL ",\"bus48\":" BOOL),
    OBJ("\"t\":" NUM ",\"f_out\":" NUM ",\"rpm\":" NUM ",\"amps\":" NUM ",\"load_pct\":" NUM ",\"torque_nm\":" NUM
        ",\"bus_v\":" NUM ",\"cmd_rpm\":" NUM ",\"run\":" BOOL ",\"pump\":" BOOL ",\"power\":" STR ",\"fault\":" STR),
    OBJ("\"t\":" NUM ",\"state\":" STR ",\"alarm\":" INT ",\"homed\":" INT ",\"limits\":" INT ",\"probe\":" BOOL
        ",\"estop\":" BOOL ",\"motor_fault\":" BOOL ",\"door\":" BOOL ",\"on\":" BOOL),
    OBJ("\"t\":" NUM ",\"mains\":" BOOL ",\"v24\":" BOOL ",\"mcu\":" BOOL ",\"km1\":" BOOL ",\"bus48\":" BOOL
        ",\"vfd_mains\":" BOOL ",\"vfd\":" STR ",\"pump\":" BOOL),
    OBJ("\"text\":" STR),
    OBJ("\"line\":" STR),
    OBJ("\"text\":" STR),
    "{\"type\":\"object\"}",
    OBJ("\"t\":" NUM ",\"cutting\":" BOOL ",\"mrr_mm3_s\":" NUM ",\"ap_mm\":" NUM ",\"ae_mm\":" NUM ",\"fz_mm\":" NUM
        ",\"rpm\":" NUM ",\"fx_n\":" NUM ",\"fy_n\":" NUM ",\"fz_n\":" NUM ",\"torque_nm\":" NUM ",\"power_w\":" NUM
        ",\"kc_j_mm3\":" NUM ",\"removed_mm3\":" NUM),
    OBJ("\"line\":" STR),
    OBJ("\"host_s\":" NUM ",\"dir\":" STR ",\"data\":" STR),
    OBJ("\"t\":" NUM ",\"rps\":" NUMS ",\"steps\":" NUMS ",\"load\":" NUMS ",\"hold\":" NUMS ",\"f1\":" NUM
        ",\"m\":" NUM ",\"amps\":" NUM ",\"fc\":" NUM ",\"frot\":" NUM ",\"tpf\":" NUM ",\"harm\":" NUMS ",\"mrr\":" NUM
        ",\"chat_hz\":" NUM ",\"chat\":" NUM ",\"pump\":" BOOL ",\"mpos\":" NUMS ",\"km1\":" BOOL ",\"estop\":" BOOL
        ",\"probe\":" BOOL),
};
#undef NUM
#undef INT
#undef BOOL
#undef STR
#undef ARR
#undef NUMS
#undef OBJ

// ---- state --------------------------------------------------------------------------------------

struct buf_t {
    // p and cap come from realloc, and len bytes are in use. A zeroed buf_t is empty and grows on
    // its first put.
    uint8_t *p;
    size_t len, cap;
};

struct vcd_signal {
    const char *scope;
    char name[24];
    // -1 makes the $dumpvars section print x. It also guarantees the first real value is written,
    // since v_write skips only equal values.
    int value;        // 0, 1, -1 not yet known
    // -2 marks the three step outputs, which rec_step_to drives by signal index. line is the
    // rec_line number, or -1 when there is none.
    int port;         // 0-9, -1 none, -2 a step output
    int bit;
    int line;
};

static struct {
    // failed is sticky: a short write or a printf error on either file sets it, and only rec_reset
    // clears it.
    bool on, failed;
    char *mcap_path, *vcd_path;
    double period_ms = 1;
    // period is the sample period in ticks, derived from period_ms in rec_start. ui_next is the
    // tick at which the next browser frame is due.
    uint64_t period, ui_next;
    uint64_t ui_dropped;
    // MCAP
    FILE *mcap;
    // Bytes handed to the MCAP file so far. The summary offsets and the footer are computed from
    // it, so every byte must go through mcap_write.
    uint64_t offset;
    // body is scratch reused for every record body. summary collects the summary section so its
    // records can be measured and CRC-checked before they are written.
    buf_t body, summary;
    uint64_t messages, t_min, t_max;
    // count[ch] is both the next message's sequence number and that channel's total in the
    // statistics.
    uint64_t count[N_CH + 1];
    // The last message text written on each channel, from its comparison point on. It is owned
    // here and freed in rec_reset.
    char *last[N_CH + 1];
    // VCD
    FILE *vcd;
    vcd_signal sig[MAX_SIGNALS];
    int n_sig;
    uint64_t vcd_last_t;
    bool vcd_any_t;
    uint64_t changes;
    // The tick at which each axis's step pulse falls, or 0 when none is pending. A pulse is at
    // least one tick wide, so a pending fall is never 0.
    uint64_t fall[3];
    int machine_sig;   // index of "km1", the first sampled signal
} rec_state;

uint64_t rec_ns(uint64_t t)
{
    // Whole seconds convert exactly. The rest is scaled by 1953125/46875 (about 41.67 ns a tick),
    // and adding 23437, about half of 46875, rounds to the nearest nanosecond. Splitting first
    // keeps the product small. Example: one tick gives (1953125 + 23437) / 46875 = 42 ns.
    return (t / SIM_HZ) * 1000000000ull + ((t % SIM_HZ) * 1953125ull + 23437) / 46875;
}

static double secs(uint64_t t) { return (double)t / (double)SIM_HZ; }

// ---- bytes out ----------------------------------------------------------------------------------

static void buf_need(buf_t *b, size_t more)
{
    if (b->len + more <= b->cap) return;
    // Growing to twice the needed size plus 256 keeps appends amortised; for example, len 0 and
    // more 9 give a capacity of 274. A failed realloc aborts the run rather than dropping part of
    // a recording.
    size_t cap = 2 * (b->len + more) + 256;
    uint8_t *p = (uint8_t *)realloc(b->p, cap);
    if (!p) abort();
    b->p = p;
    b->cap = cap;
}

static void put(buf_t *b, const void *p, size_t n)
{
    buf_need(b, n);
    memcpy(b->p + b->len, p, n);
    b->len += n;
}

static void rec_put_le(buf_t *b, uint64_t v, int n)
{
    uint8_t x[8];
    // Little-endian, the byte order of every MCAP integer; n is 1, 2, 4 or 8 here.
    for (int i = 0; i < n; i++) x[i] = (uint8_t)(v >> (8 * i));
    put(b, x, (size_t)n);
}

static void put_str(buf_t *b, const char *s)
{
    size_t n = strlen(s);
    // MCAP strings are a 4-byte length followed by the bytes, with no terminator.
    rec_put_le(b, n, 4);
    put(b, s, n);
}

static void mcap_write(const void *p, size_t n)
{
    if (!rec_state.mcap) return;
    // A short write marks the recording failed. The offset still advances by n, so later offsets
    // agree with the layout that was meant to be written.
    if (fwrite(p, 1, n, rec_state.mcap) != n) rec_state.failed = true;
    rec_state.offset += n;
}

// A record: opcode, body length, body. Into the summary buffer while that is being built.
static void record(uint8_t op, const buf_t *body, buf_t *into)
{
    uint8_t head[9];
    head[0] = op;
    // The body length follows the opcode as a little-endian 64-bit value, nine header bytes in
    // all.
    for (int i = 0; i < 8; i++) head[1 + i] = (uint8_t)((uint64_t)body->len >> (8 * i));
    if (into) {
        put(into, head, 9);
        put(into, body->p, body->len);
        return;
    }
    mcap_write(head, 9);
    mcap_write(body->p, body->len);
}

static buf_t *body_start(void)
{
    // Every record body shares one buffer, so a body must be recorded before the next body_start.
    rec_state.body.len = 0;
    return &rec_state.body;
}

// ---- JSON strings -------------------------------------------------------------------------------

// Length of a valid UTF-8 sequence at p (n bytes left), 0 when none starts there.
static size_t utf8_len(const uint8_t *p, size_t n)
{
    uint8_t c = p[0];
    size_t len;
    uint32_t min;
    // The lead bytes C0, C1 and F5 to FF never start a sequence. The lead byte sets the length and
    // the smallest code point that length may carry.
    if (c >= 0xC2 && c <= 0xDF) len = 2, min = 0x80;
    else if (c >= 0xE0 && c <= 0xEF) len = 3, min = 0x800;
    else if (c >= 0xF0 && c <= 0xF4) len = 4, min = 0x10000;
    else return 0;
    if (len > n) return 0;
    // Keeps the lead byte's payload bits: 0x1F, 0x0F or 0x07 for lengths 2, 3 and 4.
    uint32_t cp = c & (0x3F >> (len - 1));
    for (size_t i = 1; i < len; i++) {
        if ((p[i] & 0xC0) != 0x80) return 0;
        cp = cp << 6 | (p[i] & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    return len;
}

// Appends bytes as the inside of a JSON string, whole characters only, while the result stays
// within room characters. Text mode passes valid UTF-8 through; otherwise every byte outside
// 32..126 is escaped. Returns the bytes of the input taken.
static size_t esc(buf_t *b, const uint8_t *p, size_t n, size_t room, bool text)
{
    size_t i = 0, used = 0;
    while (i < n) {
        char tmp[8];
        size_t in = 1, out;
        uint8_t c = p[i];
        // In text mode a valid sequence is copied as it is; an invalid high byte is escaped like
        // any other byte.
        size_t u = text && c >= 0x80 ? utf8_len(p + i, n - i) : 0;
        if (u) {
            in = out = u;
        } else if (c == '"' || c == '\\') {
            tmp[0] = '\\', tmp[1] = (char)c, out = 2;
        } else if (c < 32 || c >= 127) {
            snprintf(tmp, sizeof tmp, "\\u%04x", c);
            out = 6;
        } else {
            tmp[0] = (char)c, out = 1;
        }
        // A character that would overflow room is never started, so the output is never cut inside
        // an escape or a multibyte character.
        if (used + out > room) break;
        put(b, u ? (const void *)(p + i) : (const void *)tmp, out);
        used += out;
        i += in;
    }
    return i;
}

static void esc_str(buf_t *b, const char *s, size_t room)
{
    if (!s) s = "";
    esc(b, (const uint8_t *)s, strlen(s), room, true);
}

static void putf(buf_t *b, const char *fmt, ...)
{
    va_list ap, ap2;
    va_start(ap, fmt);
    va_copy(ap2, ap);
    // The first pass only measures, and va_copy is needed because it uses up ap. One extra byte is
    // reserved for vsnprintf's terminator, which len does not count and the next append
    // overwrites. An empty result or an error appends nothing.
    int n = vsnprintf(nullptr, 0, fmt, ap);
    va_end(ap);
    if (n > 0) {
        buf_need(b, (size_t)n + 1);
        vsnprintf((char *)b->p + b->len, (size_t)n + 1, fmt, ap2);
        b->len += (size_t)n;
    }
    va_end(ap2);
}

static void puts_(buf_t *b, const char *s) { put(b, s, strlen(s)); }

static const char *tf(bool v) { return v ? "true" : "false"; }

// ---- MCAP messages ------------------------------------------------------------------------------

static void message(int ch, uint64_t tick, const uint8_t *text, size_t n)
{
    if (!rec_state.mcap) return;
    uint64_t ns = rec_ns(tick);
    buf_t *b = body_start();
    // Message record layout: channel id, sequence, log time and publish time (both the virtual
    // time in ns), then the JSON text.
    rec_put_le(b, (uint64_t)ch, 2);
    rec_put_le(b, rec_state.count[ch], 4);
    rec_put_le(b, ns, 8);
    rec_put_le(b, ns, 8);
    put(b, text, n);
    record(0x05, b, nullptr);
    // t_min and t_max feed the statistics, and the first message sets both.
    if (rec_state.messages == 0 || ns < rec_state.t_min) rec_state.t_min = ns;
    if (rec_state.messages == 0 || ns > rec_state.t_max) rec_state.t_max = ns;
    rec_state.messages++;
    rec_state.count[ch]++;
}

// A message written only when its text from `from` on differs from the last one written.
static void message_changed(int ch, uint64_t tick, const buf_t *text, size_t from)
{
    const char *tail = (const char *)text->p + from;
    size_t n = text->len - from;
    char *last = rec_state.last[ch];
    // The first message on a channel is always written, because last is null. After that only a
    // change in the compared tail writes one; two samples that differ only in "t" produce one
    // message.
    if (last && strlen(last) == n && !memcmp(last, tail, n)) return;
    char *copy = (char *)realloc(last, n + 1);
    if (!copy) abort();
    memcpy(copy, tail, n);
    copy[n] = 0;
    rec_state.last[ch] = copy;
    // The stored copy holds only the tail, but the whole text, time included, is written.
    message(ch, tick, text->p, text->len);
}

static buf_t msg;   // the message text being built

static void begin_sampled(uint64_t t)
{
    msg.len = 0;
    // Every sampled message starts with its time and a comma, and sampled_from relies on that to
    // leave the time out of the comparison.
    putf(&msg, "{\"t\":%.6f,", secs(t));
}

static size_t sampled_from(void)
{
    const char *comma = (const char *)memchr(msg.p, ',', msg.len);
    // The index just past the first comma, where the members after "t" begin.
    return (size_t)(comma - (const char *)msg.p) + 1;
}

static void end_sampled(int ch, uint64_t t)
{
    puts_(&msg, "}");
    message_changed(ch, t, &msg, sampled_from());
}

// VFD power state: 2 is ready, 1 is boot, and any other value is off.
static const char *power_name(int state) { return state == 2 ? "ready" : state == 1 ? "boot" : "off"; }

static void sample_machine(uint64_t t, const rec_sample_t *s)
{
    begin_sampled(t);
    putf(&msg, "\"pos\":[%.6f,%.6f,%.6f],\"mpos\":", s->pos[0], s->pos[1], s->pos[2]);
    // The machine position is written as null while the controller is off.
    if (s->ctl_on) putf(&msg, "[%.6f,%.6f,%.6f]", s->mpos[0], s->mpos[1], s->mpos[2]);
    else puts_(&msg, "[null,null,null]");
    putf(&msg, ",\"lost\":[%llu,%llu,%llu],\"feed\":%.1f,\"tip\":[%.6f,%.6f,%.6f]", (unsigned long long)s->lost[0],
         (unsigned long long)s->lost[1], (unsigned long long)s->lost[2], s->feed, s->tip[0], s->tip[1], s->tip[2]);
    end_sampled(CH_MACHINE, t);
}

static void sample_drives(uint64_t t, const rec_sample_t *s)
{
    begin_sampled(t);
    putf(&msg, "\"ferr_um\":[%.2f,%.2f,%.2f],\"state\":[", s->ferr_mm[0] * 1000, s->ferr_mm[1] * 1000,
         s->ferr_mm[2] * 1000);
    for (int a = 0; a < 3; a++) {
        puts_(&msg, a ? ",\"" : "\"");
        // Each drive state is escaped and capped at 64 output characters.
        esc_str(&msg, s->drive_state[a], 64);
        puts_(&msg, "\"");
    }
    putf(&msg, "],\"km1\":%s,\"bus48\":%s", tf(s->km1), tf(s->bus48));
    end_sampled(CH_DRIVES, t);
}

static void sample_spindle(uint64_t t, const rec_sample_t *s)
{
    begin_sampled(t);
    putf(&msg,
         "\"f_out\":%.2f,\"rpm\":%.1f,\"amps\":%.3f,\"load_pct\":%.1f,\"torque_nm\":%.4f,\"bus_v\":%.1f,"
         "\"cmd_rpm\":%.0f,\"run\":%s,\"pump\":%s,\"power\":\"%s\",\"fault\":\"",
         s->f_out, s->rpm, s->amps, s->load_pct, s->torque_nm, s->bus_v, s->cmd_rpm, tf(s->run), tf(s->pump),
         power_name(s->vfd_state));
    esc_str(&msg, s->fault, 64);
    puts_(&msg, "\"");
    end_sampled(CH_SPINDLE, t);
}

static void sample_cut(uint64_t t, const rec_sample_t *s)
{
    begin_sampled(t);
    bool c = s->cutting;
    putf(&msg,
         "\"cutting\":%s,\"mrr_mm3_s\":%.3f,\"ap_mm\":%.4f,\"ae_mm\":%.4f,\"fz_mm\":%.5f,\"rpm\":%.0f,\"fx_n\":%.2f,"
         "\"fy_n\":%.2f,\"fz_n\":%.2f,\"torque_nm\":%.4f,\"power_w\":%.2f,\"kc_j_mm3\":%.3f,\"removed_mm3\":%.3f",
         tf(c), c ? s->mrr : 0.0, c ? s->ap : 0.0, c ? s->ae : 0.0, c ? s->fz : 0.0, c ? s->cut_rpm : 0.0,
         c ? s->fx : 0.0, c ? s->fy : 0.0, c ? s->fz_n : 0.0, c ? s->cut_torque : 0.0, c ? s->power_w : 0.0,
         c ? s->kc : 0.0, s->removed);
    end_sampled(CH_CUT, t);
}

static void sample_controller(uint64_t t, const rec_sample_t *s)
{
    begin_sampled(t);
    // A controller that is off gets fixed values, so its channel stays quiet until it comes on.
    if (!s->ctl_on) {
        puts_(&msg, "\"state\":\"Off\",\"alarm\":0,\"homed\":0,\"limits\":0,\"probe\":false,\"estop\":false,"
                    "\"motor_fault\":false,\"door\":false,\"on\":false");
    } else {
        puts_(&msg, "\"state\":\"");
        esc_str(&msg, s->state, 64);
        putf(&msg, "\",\"alarm\":%d,\"homed\":%u,\"limits\":%u,\"probe\":%s,\"estop\":%s,\"motor_fault\":%s,"
                   "\"door\":%s,\"on\":true",
             s->alarm, s->homed, s->limits, tf(s->probe), tf(s->estop), tf(s->motor_fault), tf(s->door));
    }
    end_sampled(CH_CONTROLLER, t);
}

static void sample_power(uint64_t t, const rec_sample_t *s)
{
    begin_sampled(t);
    putf(&msg, "\"mains\":%s,\"v24\":%s,\"mcu\":%s,\"km1\":%s,\"bus48\":%s,\"vfd_mains\":%s,\"vfd\":\"%s\",\"pump\":%s",
         tf(s->mains), tf(s->v24), tf(s->ctl_on), tf(s->km1), tf(s->bus48), tf(s->vfd_mains),
         s->spindle ? power_name(s->vfd_state) : "none", tf(s->pump));
    end_sampled(CH_POWER, t);
}

// The browser's state frame; one that does not fit whole is dropped, never cut inside a value.
static void sample_ui(uint64_t t)
{
    // A return of UI_MAX or more counts as not fitting, and zero or less as no frame; both are
    // counted in ui_dropped.
    static char frame[UI_MAX + 2];
    if (!rec_hook.ui_state) return;
    int n = rec_hook.ui_state(frame, sizeof frame);
    if (n <= 0 || (size_t)n >= UI_MAX) {
        rec_state.ui_dropped++;
        return;
    }
    msg.len = 0;
    put(&msg, frame, (size_t)n);
    // A closing brace is appended after the frame's n bytes.
    puts_(&msg, "}");
    // When the "state" key is present, the comparison starts there, so changes before it alone
    // write no message. Without the key the whole frame is compared.
    const char *state = strstr((const char *)frame, "\"state\":");
    message_changed(CH_UI, t, &msg, state ? (size_t)(state - frame) : 0);
}

// ---- VCD ----------------------------------------------------------------------------------------

static void vcd_put(const char *fmt, ...)
{
    if (!rec_state.vcd) return;
    va_list ap;
    va_start(ap, fmt);
    // A printf error marks the recording failed, but later writes still go to the file.
    if (vfprintf(rec_state.vcd, fmt, ap) < 0) rec_state.failed = true;
    va_end(ap);
}

static int add_signal(const char *scope, const char *name, int port, int bit, int line, int value)
{
    // Past 64 signals a request is dropped and -1 returned; the callers here ignore the index.
    if (rec_state.n_sig >= MAX_SIGNALS) return -1;
    vcd_signal &s = rec_state.sig[rec_state.n_sig];
    s.scope = scope;
    snprintf(s.name, sizeof s.name, "%s", name);
    s.port = port;
    s.bit = bit;
    s.line = line;
    s.value = value;
    return rec_state.n_sig++;
}

// VCD identifiers: signal 0 is '!' and signal 63 is '`'.
static char code(int i) { return (char)('!' + i); }

static void v_write(int s, uint64_t t, int v)
{
    // Nothing is written for an unknown index, an unchanged value or a closed file.
    if (s < 0 || s >= rec_state.n_sig || rec_state.sig[s].value == v || !rec_state.vcd) return;
    // A time line is written only when time moves on, so all changes at one tick share a single
    // "#" line.
    if (!rec_state.vcd_any_t || t != rec_state.vcd_last_t) {
        vcd_put("#%llu\n", (unsigned long long)rec_ns(t));
        rec_state.vcd_last_t = t;
        rec_state.vcd_any_t = true;
    }
    vcd_put("%d%c\n", v, code(s));
    rec_state.changes++;
    rec_state.sig[s].value = v;
}

// Step pulses that fall at or before `upto`, earliest first.
static void flush_falls(uint64_t upto)
{
    // Repeatedly takes the earliest pending fall not later than upto, so the falls of different
    // axes come out in time order. Example: falls of y at 100 and x at 90, with upto 120, write x
    // at 90 and then y at 100.
    for (;;) {
        int first = -1;
        for (int a = 0; a < 3; a++)
            if (rec_state.fall[a] && rec_state.fall[a] <= upto &&
                (first < 0 || rec_state.fall[a] < rec_state.fall[first]))
                first = a;
        if (first < 0) return;
        // The step signals were declared first, so axis a is signal a.
        v_write(first, rec_state.fall[first], 0);
        rec_state.fall[first] = 0;
    }
}

static bool vcd_on(void) { return rec_state.on && rec_state.vcd; }

void rec_step_to(uint16_t bits)
{
    if (!vcd_on()) return;
    uint64_t now = sim.now;
    // Pulse width in ticks, at 24 ticks a microsecond and at least one tick; 2.5 us gives 60
    // ticks. Without a pulse_us hook the width is one tick.
    double us = rec_hook.pulse_us ? rec_hook.pulse_us() : 0;
    uint64_t width = (uint64_t)(us * 24 + 0.5);
    if (width < 1) width = 1;
    // Falls due by now are written first, so the time lines stay in order.
    flush_falls(now);
    for (int a = 0; a < 3; a++)
        if ((bits >> a & 1) && rec_state.fall[a]) {   // the previous pulse is cut short
            rec_state.fall[a] = 0;
            v_write(a, now, 0);
        }
    // Rising edges are written at now, and their falls wait for a later flush.
    for (int a = 0; a < 3; a++)
        if (bits >> a & 1) {
            v_write(a, now, 1);
            rec_state.fall[a] = now + width;
        }
}

void rec_gpio_to(int port, uint16_t old_level, uint16_t new_level)
{
    // Only real changes count. Pending step falls are flushed first so the time lines stay
    // ordered.
    if (!vcd_on() || old_level == new_level) return;
    flush_falls(sim.now);
    // Every signal on this port takes its bit, and v_write drops the bits that did not change.
    // Step and machine signals have negative ports and never match.
    for (int i = 0; i < rec_state.n_sig; i++)
        if (rec_state.sig[i].port == port) v_write(i, sim.now, new_level >> rec_state.sig[i].bit & 1);
}

void rec_gpio_reset(void)
{
    if (!vcd_on()) return;
    flush_falls(sim.now);
    // Pin signals drop to 0; machine lines and step outputs keep their values.
    for (int i = 0; i < rec_state.n_sig; i++)
        if (rec_state.sig[i].port >= 0) v_write(i, sim.now, 0);
}

void rec_line(int line, int level)
{
    if (!vcd_on()) return;
    flush_falls(sim.now);
    // Signals on this line follow level, with any non-zero level written as 1.
    for (int i = 0; i < rec_state.n_sig; i++)
        if (rec_state.sig[i].line == line) v_write(i, sim.now, level ? 1 : 0);
}

static void declare_signals(const rec_sample_t *s)
{
    static const char AX[] = "xyz";
    char name[24];
    // Order matters: step_x to step_z must be signals 0 to 2 for flush_falls and rec_step_to. All
    // "mcu" signals must also come before the "machine" ones, because vcd_header opens a scope
    // only when the scope name changes.
    for (int a = 0; a < 3; a++) snprintf(name, sizeof name, "step_%c", AX[a]), add_signal("mcu", name, -2, a, -1, 0);
    for (int a = 0; a < 3; a++) snprintf(name, sizeof name, "dir_%c", AX[a]), add_signal("mcu", name, 8, a, -1, 0);
    for (int a = 0; a < 3; a++) snprintf(name, sizeof name, "ena_%c", AX[a]), add_signal("mcu", name, 9, a, -1, 0);
    add_signal("mcu", "out_flood", 4, 0, -1, 0);
    add_signal("mcu", "out_mist", 4, 1, -1, 0);
    for (int a = 0; a < 3; a++)
        snprintf(name, sizeof name, "in_%c_limit", AX[a]), add_signal("mcu", name, 0, a, -1, 0);
    // Max-limit inputs are declared only for the axes whose bit max_inputs sets.
    uint16_t max = rec_hook.max_inputs ? rec_hook.max_inputs() : 0;
    for (int a = 0; a < 3; a++)
        if (max >> a & 1) snprintf(name, sizeof name, "in_%c_limit_max", AX[a]), add_signal("mcu", name, 1, a, -1, 0);
    add_signal("mcu", "in_probe", 5, 0, -1, 0);
    static const struct {
        const char *name;
        int bit;
    } port2[] = {{"in_reset", 0}, {"in_feed_hold", 1}, {"in_cycle_start", 2},
                 {"in_door", 3},  {"in_estop", 6},     {"in_motor_fault", 8}};
    for (auto &p : port2) add_signal("mcu", p.name, 2, p.bit, -1, 0);
    // Pin signals start at the ports' present levels, so the dump begins from the board's actual
    // state.
    for (int i = 0; i < rec_state.n_sig; i++)
        if (rec_state.sig[i].port >= 0)
            rec_state.sig[i].value =
                mcu_gpio_get(rec_state.sig[i].port, (uint16_t)(1u << rec_state.sig[i].bit)) ? 1 : 0;
    add_signal("machine", "mains", -1, 0, 0, s->mains);
    add_signal("machine", "v24", -1, 0, 1, s->v24);
    add_signal("machine", "controller_on", -1, 0, 2, sim.powered ? 1 : 0);
    add_signal("machine", "rs485_de", -1, 0, 3, 0);
    static const char *const sampled[] = {"km1",          "v48",          "vfd_mains",    "vfd_ready",
                                          "vfd_run",      "pump",         "estop_button", "setter_pressed",
                                          "sensor_x_min", "sensor_x_max", "sensor_y_min", "sensor_y_max",
                                          "sensor_z"};
    // sample_signals writes these 13 signals by offset from machine_sig, in exactly this order.
    rec_state.machine_sig = rec_state.n_sig;
    for (const char *n : sampled) add_signal("machine", n, -1, 0, -1, -1);
}

static void vcd_header(void)
{
    const char *machine = rec_hook.machine_name ? rec_hook.machine_name() : "";
    const char *model = rec_hook.drive_model ? rec_hook.drive_model() : "L0";
    // The times in this file are converted by rec_ns to match the 1 ns timescale.
    vcd_put("$comment KR-5 digital twin: %s, drives %s, controller tick %.4g ns (times rounded to 1 ns) $end\n",
            machine, model, 1e9 / (double)SIM_HZ);
    vcd_put("$version kr5sim $end\n$timescale 1 ns $end\n");
    for (int i = 0; i < rec_state.n_sig; i++) {
        // A scope is closed and a new one opened each time the scope name changes.
        if (i == 0 || strcmp(rec_state.sig[i].scope, rec_state.sig[i - 1].scope)) {
            if (i) vcd_put("$upscope $end\n");
            vcd_put("$scope module %s $end\n", rec_state.sig[i].scope);
        }
        vcd_put("$var wire 1 %c %s $end\n", code(i), rec_state.sig[i].name);
    }
    // Initial values are dumped at #0, with unknown ones as x.
    vcd_put("$upscope $end\n$enddefinitions $end\n#0\n$dumpvars\n");
    for (int i = 0; i < rec_state.n_sig; i++) {
        if (rec_state.sig[i].value < 0) vcd_put("x%c\n", code(i));
        else vcd_put("%d%c\n", rec_state.sig[i].value, code(i));
    }
    vcd_put("$end\n");
    // Time 0 counts as already written, so changes at tick 0 join the dump's time line.
    rec_state.vcd_any_t = true;
    rec_state.vcd_last_t = 0;
}

static void sample_signals(uint64_t t, const rec_sample_t *s)
{
    int m = rec_state.machine_sig;
    // Without drives, km1 and the 48 V bus read as on; the VFD lines read false without a spindle.
    bool v[13] = {s->drives ? s->km1 : true,
                  s->drives ? s->bus48 : true,
                  s->vfd_mains,
                  s->spindle && s->vfd_state == 2,
                  s->spindle && s->run,
                  s->spindle && s->pump,
                  s->estop_button,
                  s->setter_pressed,
                  s->sensor[0],
                  s->sensor[1],
                  s->sensor[2],
                  s->sensor[3],
                  s->sensor[4]};
    // The order matches sampled[] in declare_signals.
    for (int i = 0; i < 13; i++) v_write(m + i, t, v[i] ? 1 : 0);
}

// ---- sampling -----------------------------------------------------------------------------------

static void take(rec_sample_t *s)
{
    *s = rec_sample_t{};
    // The sample starts zeroed, so any field the hook leaves alone reads as zero or false. Without
    // a hook, every field does.
    if (rec_hook.sample) rec_hook.sample(s);
}

static void sample(uint64_t t)
{
    rec_sample_t s;
    take(&s);
    if (rec_state.mcap) {
        sample_machine(t, &s);
        // The drives, spindle and cut channels are written only when the sample reports them;
        // machine, controller and power are always written.
        if (s.drives) sample_drives(t, &s);
        if (s.spindle) sample_spindle(t, &s);
        if (s.work) sample_cut(t, &s);
        sample_controller(t, &s);
        sample_power(t, &s);
        // A browser frame is taken every UI_PERIOD ticks. After a longer gap, ui_next jumps to one
        // period past t instead of catching up. Example: ui_next 800,000 and t 2,500,000 give
        // 1,600,000, which is still not after t, so ui_next becomes t plus one period.
        if (t >= rec_state.ui_next) {
            sample_ui(t);
            rec_state.ui_next += UI_PERIOD;
            if (rec_state.ui_next <= t) rec_state.ui_next = t + rec_state.period;
        }
    }
    if (rec_state.vcd) {
        // Pending step falls up to t are written before the sampled lines at t.
        flush_falls(t);
        sample_signals(t, &s);
    }
}

void rec_before_advance(uint64_t t)
{
    if (!rec_state.on) return;
    // Every period boundary up to t is sampled, oldest first, and each sample is stamped with its
    // own boundary tick. Each one takes the state the hook reports at the time of this call.
    while (rec_next <= t) {
        sample(rec_next);
        rec_next += rec_state.period;
    }
}

// ---- event channels -----------------------------------------------------------------------------

static bool mcap_on(void) { return rec_state.on && rec_state.mcap; }

void rec_rx(const uint8_t *bytes, size_t count)
{
    if (!mcap_on()) return;
    msg.len = 0;
    puts_(&msg, "{\"text\":\"");
    // Serial input is raw bytes, escaped one byte at a time. After the 9-byte prefix the room is
    // 4074 characters, so with its closing the message stays within 4085 bytes.
    esc(&msg, bytes, count, 4083 - msg.len, false);
    puts_(&msg, "\"}");
    message(CH_SERIAL_IN, sim.now, msg.p, msg.len);
}

static void text_message(int ch, uint64_t tick, const char *key, const char *text, size_t room)
{
    if (!mcap_on()) return;
    msg.len = 0;
    putf(&msg, "{\"%s\":\"", key);
    esc_str(&msg, text, room);
    puts_(&msg, "\"}");
    message(ch, tick, msg.p, msg.len);
}

// Output, event and input lines are capped by escaped length; a longer text is cut at a whole
// character.
void rec_out_line(const char *line) { text_message(CH_SERIAL_OUT, sim.now, "line", line, 1017); }
void rec_event(uint64_t t, const char *text) { text_message(CH_EVENTS, t, "text", text, 1017); }
void rec_input_line(const char *line) { text_message(CH_INPUT, sim.now, "line", line, 65993); }

void rec_shadow(char dir, const uint8_t *bytes, size_t count, double host_s)
{
    if (!mcap_on()) return;
    while (count > 0) {
        // Long data is split into 1024-byte messages, each carrying the same host time and
        // direction.
        size_t n = count < 1024 ? count : 1024;
        msg.len = 0;
        putf(&msg, "{\"host_s\":%.9f,\"dir\":\"", host_s);
        esc(&msg, (const uint8_t *)&dir, 1, 6, false);
        puts_(&msg, "\",\"data\":\"");
        // The data is escaped in full, since (size_t)-1 sets no limit.
        esc(&msg, bytes, n, (size_t)-1, false);
        puts_(&msg, "\"}");
        message(CH_SHADOW, sim.now, msg.p, msg.len);
        bytes += n;
        count -= n;
    }
}

void rec_sound(uint64_t t, const char *members)
{
    if (!mcap_on()) return;
    // members must be JSON object members without braces. They follow "t" and, as on the sampled
    // channels, are written again only when they change.
    begin_sampled(t);
    puts_(&msg, members);
    end_sampled(CH_SOUND, t);
}

// ---- set-up and end -----------------------------------------------------------------------------

static bool open_file(FILE **f, char **path, const char *p)
{
    *f = plat_fopen_private(p, "wb");
    // The path is stored only once the file is open.
    if (!*f) return false;
    free(*path);
    *path = strdup(p);
    return true;
}

bool rec_open_mcap(const char *path) { return open_file(&rec_state.mcap, &rec_state.mcap_path, path); }
bool rec_open_vcd(const char *path)
{
    bool ok = open_file(&rec_state.vcd, &rec_state.vcd_path, path);
    // A VCD opened during a recording raises rec_vcd_maybe, but signals are declared and the
    // header written only in rec_start.
    if (rec_state.on && rec_state.vcd) rec_vcd_maybe = true;
    return ok;
}

void rec_set_period(double ms)
{
    // Zero, negative values and NaN are ignored. The period is converted to ticks at the next
    // rec_start.
    if (ms > 0) rec_state.period_ms = ms;
}

// The MCAP magic, written at the start of the file and again after the footer.
static const uint8_t MAGIC[8] = {0x89, 'M', 'C', 'A', 'P', '0', '\r', '\n'};

static void schemas_and_channels(buf_t *into)
{
    // Each schema id equals its channel id.
    for (int id = 1; id <= N_CH; id++) {
        buf_t *b = body_start();
        rec_put_le(b, (uint64_t)id, 2);
        put_str(b, TOPICS[id] + 1);
        put_str(b, "jsonschema");
        const char *data = SCHEMAS[id];
        rec_put_le(b, strlen(data), 4);
        put(b, data, strlen(data));
        // With into null the records go straight to the file after the header. With the summary
        // buffer they are repeated there for the summary section.
        record(0x03, b, into);
    }
    for (int id = 1; id <= N_CH; id++) {
        buf_t *b = body_start();
        rec_put_le(b, (uint64_t)id, 2);
        rec_put_le(b, (uint64_t)id, 2);
        put_str(b, TOPICS[id]);
        put_str(b, "json");
        // Each channel has an empty metadata map.
        rec_put_le(b, 0, 4);
        record(0x04, b, into);
    }
}

static void mcap_start(void)
{
    mcap_write(MAGIC, sizeof MAGIC);
    buf_t *b = body_start();
    // Header record: an empty profile, then the library name.
    put_str(b, "");
    put_str(b, "kr5sim");
    record(0x01, b, nullptr);

    char hash[17], period[32];
    // The storage image's hash as 16 hex digits, so a recording can be matched to its starting
    // image.
    snprintf(hash, sizeof hash, "%016llx", (unsigned long long)nvs_emu_hash());
    snprintf(period, sizeof period, "%g", rec_state.period_ms);
    const char *kv[][2] = {{"machine", rec_hook.machine_name ? rec_hook.machine_name() : ""},
                           {"drive_model", rec_hook.drive_model ? rec_hook.drive_model() : "L0"},
                           {"f_cpu", "24000000"},
                           {"nvs", hash},
                           {"sample_period_ms", period},
                           {"time", "virtual, ns from power-on"}};
    buf_t map = {};
    for (auto &p : kv) put_str(&map, p[0]), put_str(&map, p[1]);
    b = body_start();
    put_str(b, "kr5sim");
    rec_put_le(b, map.len, 4);
    put(b, map.p, map.len);
    free(map.p);
    // A metadata record named "kr5sim" holding the run's key-value pairs.
    record(0x0C, b, nullptr);
    schemas_and_channels(nullptr);
}

void rec_start(void)
{
    // Recording starts only when at least one file is open.
    if (!rec_state.mcap && !rec_state.vcd) return;
    rec_state.on = true;
    rec_vcd_maybe = rec_state.vcd != nullptr;
    // The period in ticks, rounded to the nearest tick; a period that rounds to 0 becomes one
    // tick.
    uint64_t p = (uint64_t)(rec_state.period_ms * 0.001 * (double)SIM_HZ + 0.5);
    rec_state.period = p ? p : 1;
    // The first sample falls one period after tick 0.
    rec_next = rec_state.period;
    rec_state.ui_next = UI_PERIOD;
    // Signals are declared from a fresh sample, and the header is written before any change can
    // reach the file.
    if (rec_state.vcd) {
        rec_sample_t s;
        take(&s);
        declare_signals(&s);
        vcd_header();
    }
    if (rec_state.mcap) mcap_start();
}

static bool close_file(FILE **f)
{
    if (!*f) return true;
    // An earlier stream error counts as failure even when fclose succeeds; the pointer is cleared
    // either way.
    bool ok = !ferror(*f);
    ok = fclose(*f) == 0 && ok;
    *f = nullptr;
    return ok;
}

static void mcap_finish(void)
{
    buf_t *b = body_start();
    // A DataEnd record with a zero CRC field closes the data section.
    rec_put_le(b, 0, 4);
    record(0x0F, b, nullptr);

    // The summary starts at the file offset where the data section ended.
    uint64_t summary_start = rec_state.offset;
    buf_t &s = rec_state.summary;
    s.len = 0;
    schemas_and_channels(&s);
    uint64_t schema_len = 0, channel_len = 0;
    {   // the group lengths, from the records just written
        size_t at = 0;
        // Walks the 26 records just built, reading the 8-byte length after each opcode. The first
        // 13 are schemas and the rest are channels.
        for (int i = 0; i < 2 * N_CH; i++) {
            uint64_t len = 0;
            for (int k = 0; k < 8; k++) len |= (uint64_t)s.p[at + 1 + k] << (8 * k);
            (i < N_CH ? schema_len : channel_len) += 9 + len;
            at += 9 + len;
        }
    }
    uint64_t stats_at = summary_start + s.len;
    b = body_start();
    // Statistics fields in MCAP order: message count, schema count, channel count, attachment
    // count 0, metadata count 1 and chunk count 0. Then come the first and last message times, and
    // a 130-byte channel-count map of 13 entries, each a 2-byte id and an 8-byte count.
    rec_put_le(b, rec_state.messages, 8);
    rec_put_le(b, N_CH, 2);
    rec_put_le(b, N_CH, 4);
    rec_put_le(b, 0, 4);
    rec_put_le(b, 1, 4);
    rec_put_le(b, 0, 4);
    rec_put_le(b, rec_state.messages ? rec_state.t_min : 0, 8);
    rec_put_le(b, rec_state.messages ? rec_state.t_max : 0, 8);
    rec_put_le(b, 130, 4);
    for (int id = 1; id <= N_CH; id++) rec_put_le(b, (uint64_t)id, 2), rec_put_le(b, rec_state.count[id], 8);
    record(0x0B, b, &s);
    uint64_t stats_len = summary_start + s.len - stats_at;

    uint64_t offsets_start = summary_start + s.len;
    // One summary-offset record per group: opcode, start and length.
    const struct {
        uint8_t op;
        uint64_t start, len;
    } groups[] = {{0x03, summary_start, schema_len},
                  {0x04, summary_start + schema_len, channel_len},
                  {0x0B, stats_at, stats_len}};
    for (auto &g : groups) {
        b = body_start();
        rec_put_le(b, g.op, 1);
        rec_put_le(b, g.start, 8);
        rec_put_le(b, g.len, 8);
        record(0x0E, b, &s);
    }
    // Footer: its CRC covers the summary and the footer up to its own CRC field.
    rec_put_le(&s, 0x02, 1);
    // The footer is written raw: opcode, then length 20, covering two 8-byte offsets and the
    // 4-byte CRC.
    rec_put_le(&s, 20, 8);
    rec_put_le(&s, summary_start, 8);
    rec_put_le(&s, offsets_start, 8);
    rec_put_le(&s, cam_crc32(s.p, s.len), 4);
    // The summary, offsets and footer go out in one write, followed by the closing magic.
    mcap_write(s.p, s.len);
    mcap_write(MAGIC, sizeof MAGIC);
}

void rec_finish(void)
{
    if (!rec_state.on) return;
    if (rec_state.vcd) {
        // Every pending step fall is written before the VCD closes.
        flush_falls(UINT64_MAX);
        if (!close_file(&rec_state.vcd)) rec_state.failed = true;
    }
    if (rec_state.mcap) {
        mcap_finish();
        if (!close_file(&rec_state.mcap)) rec_state.failed = true;
    }
    // Once recording is off, the hooks return early, and rec_next at UINT64_MAX stops sampling.
    // Paths and counters are kept for rec_summary.
    rec_state.on = false;
    rec_vcd_maybe = false;
    rec_next = UINT64_MAX;
}

bool rec_failed(void) { return rec_state.failed; }
bool rec_active(void) { return rec_state.on; }
// Null once the recording has stopped.
const char *rec_mcap_file(void) { return rec_state.on && rec_state.mcap ? rec_state.mcap_path : nullptr; }

// Writes a JSON member with a trailing comma, for an enclosing object, and writes nothing if no
// file was ever opened. mcap_bytes is the written offset.
void rec_summary(FILE *f)
{
    if (!rec_state.mcap_path && !rec_state.vcd_path) return;
    fprintf(f,
            "  \"recording\": {\"mcap_messages\": %llu, \"mcap_bytes\": %llu, \"vcd_changes\": %llu, \"channels\": {",
            (unsigned long long)rec_state.messages, (unsigned long long)rec_state.offset,
            (unsigned long long)rec_state.changes);
    for (int id = 1; id <= N_CH; id++)
        fprintf(f, "%s\"%s\": %llu", id > 1 ? ", " : "", TOPICS[id], (unsigned long long)rec_state.count[id]);
    fputs("}", f);
    if (rec_state.ui_dropped) fprintf(f, ", \"ui_dropped\": %llu", (unsigned long long)rec_state.ui_dropped);
    fputs("},\n", f);
}

void rec_reset(void)
{
    // Open files are closed without a summary or footer. Assigning {} then clears every counter,
    // the failed flag and the paths.
    if (rec_state.mcap) fclose(rec_state.mcap);
    if (rec_state.vcd) fclose(rec_state.vcd);
    free(rec_state.mcap_path);
    free(rec_state.vcd_path);
    free(rec_state.body.p);
    free(rec_state.summary.p);
    for (char *&l : rec_state.last) free(l);
    rec_state = {};
    rec_vcd_maybe = false;
    rec_state.period_ms = 1;
    rec_next = UINT64_MAX;
}
