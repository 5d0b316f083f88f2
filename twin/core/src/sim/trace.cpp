// Event trace. All writers run on the simulation thread.
#include "sim/trace.h"

#include <cstdarg>
#include <cstring>

#include "sim/hil.h"
#include "sim/rec.h"
#include "sim/sim.h"

// Folds each step pulse, controller output byte and input change into running FNV-1a hashes and
// counters in trace. Output lines and named events go to the events file, the recording and the
// registered listeners. Output bytes gather in two line buffers in g. One holds up to 1023
// characters for classifying a finished line into the answers or others hash. The other is flushed
// to the sinks at a newline or every 255 characters. trace_init resets everything except the two
// open files and the listeners.
trace_rec trace;

static const uint64_t FNV_BASIS = 0xcbf29ce484222325ull;
static const uint64_t FNV_PRIME = 0x100000001b3ull;
// HASH_LINE and EVENT_LINE are buffer capacities not counting the terminating zero; MAX_LISTENERS
// caps trace_listen.
enum { HASH_LINE = 1023, EVENT_LINE = 255, MAX_LISTENERS = 4 };

static struct {
    char hash_line[HASH_LINE + 1];
    size_t hash_len;
    char event_line[EVENT_LINE + 1];
    size_t event_len;
    trace_listener listeners[MAX_LISTENERS];
    int n_listeners;
} g;

static uint64_t fnv_byte(uint64_t h, uint8_t b) { return (h ^ b) * FNV_PRIME; }

static uint64_t fnv_bytes(uint64_t h, const char *s, size_t n)
{
    for (size_t i = 0; i < n; i++) h = fnv_byte(h, (uint8_t)s[i]);
    return h;
}

// A number as its 8 bytes, least significant first.
static uint64_t fnv_u64(uint64_t h, uint64_t v)
{
    for (int i = 0; i < 8; i++) h = fnv_byte(h, (uint8_t)(v >> (8 * i)));
    return h;
}

static void tell(uint64_t tick, int kind, const char *text)
{
    for (int i = 0; i < g.n_listeners; i++) g.listeners[i](tick, kind, text);
}

void trace_init(void)
{
    // The open step and event files survive the reset; the rest of trace, pos and the counts
    // included, returns to zero before the hashes are set to the basis.
    FILE *steps = trace.step_file, *events = trace.event_file;
    trace = trace_rec{};
    trace.step_file = steps;
    trace.event_file = events;
    trace.steps_hash = trace.output_hash = trace.input_hash = FNV_BASIS;
    trace.answers_hash = trace.others_hash = FNV_BASIS;
    // Partial lines are dropped, but listeners stay registered.
    g.hash_len = g.event_len = 0;
}

static void event_v(uint64_t tick, const char *fmt, va_list ap)
{
    // Text beyond 511 characters is cut here, so the file, the recording and the listeners all get
    // the same cut text.
    char text[512];
    vsnprintf(text, sizeof text, fmt, ap);
    if (trace.event_file) fprintf(trace.event_file, "%llu %s\n", (unsigned long long)tick, text);
    rec_event(tick, text);
    tell(tick, 0, text);
}

void trace_event(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    event_v(sim.now, fmt, ap);
    va_end(ap);
}

void trace_event_at(uint64_t tick, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    event_v(tick, fmt, ap);
    va_end(ap);
}

// FNV-1a over n zero bytes is n multiplications by the prime: every step hashes high bytes that
// are zero (ticks below 2^40, the step word's high bytes), so their work folds into one.
static const uint64_t FNV_PRIME_3 = FNV_PRIME * FNV_PRIME * FNV_PRIME;
static const uint64_t FNV_PRIME_4 = FNV_PRIME_3 * FNV_PRIME, FNV_PRIME_6 = FNV_PRIME_3 * FNV_PRIME_3;

static inline uint64_t fnv_low(uint64_t h, uint64_t v, int n)
{
#pragma GCC unroll 8
    for (int i = 0; i < n; i++) h = fnv_byte(h, (uint8_t)(v >> (8 * i)));
    return h;
}

void trace_step(uint16_t step_bits, uint16_t dir_bits)
{
    trace.step_events++;
    // Gives the same hash as fnv_u64 over the tick and then over the word dir_bits << 16 |
    // step_bits, but skips byte loops for bytes known to be zero.
    uint64_t h = trace.steps_hash, now = sim.now;
    if (now >> 40) h = fnv_u64(h, now);
    else h = fnv_low(h, now, 5) * FNV_PRIME_3;
    // Example: with step_bits 0x05 and dir_bits 0x04 the word's bytes are 05, 00, 04 and five
    // zeros. That is one fnv_byte, a bare multiply for the zero, the XOR of 04, then one multiply
    // for that byte and five for the zeros: FNV_PRIME_6.
    if ((step_bits | dir_bits) >> 8) h = fnv_low(h, (uint64_t)dir_bits << 16 | step_bits, 4) * FNV_PRIME_4;
    else h = (fnv_byte(h, (uint8_t)step_bits) * FNV_PRIME ^ dir_bits) * FNV_PRIME_6;   // only the low bytes set
    trace.steps_hash = h;
    // Bits 0 to 2 are X, Y and Z, and a set direction bit counts down. With step_bits 5 and
    // dir_bits 4, X gains one and Z loses one; higher step bits are hashed but move no axis.
    for (unsigned bits = step_bits & 7u; bits; bits &= bits - 1) {   // only the axes that stepped
        int a = __builtin_ctz(bits);
        trace.pos[a] += (dir_bits >> a & 1) ? -1 : 1;
    }
    if (trace.step_file)
        fprintf(trace.step_file, "%llu %u %u\n", (unsigned long long)sim.now, step_bits, dir_bits);
}

void trace_input(int port, uint16_t value)
{
    hil_log_input(port, value);
    trace.input_events++;
    // The tick comes first, then port and value packed into one word.
    trace.input_hash = fnv_u64(fnv_u64(trace.input_hash, sim.now), (uint64_t)port << 16 | value);
    if (trace.event_file)
        fprintf(trace.event_file, "%llu in port%d=0x%04x\n", (unsigned long long)sim.now, port, value);
}

static void write_event_line(void)
{
    // event_line has a spare byte for the terminator, so a full 255-character line still fits.
    g.event_line[g.event_len] = 0;
    if (trace.event_file)
        fprintf(trace.event_file, "%llu out %s\n", (unsigned long long)sim.now, g.event_line);
    rec_out_line(g.event_line);
    tell(sim.now, 1, g.event_line);
    g.event_len = 0;
}

// A complete output line into the answers or the others hash.
static void classify_line(void)
{
    const char *s = g.hash_line;
    size_t n = g.hash_len;
    // Only a line that is exactly "ok" or starts with "error:" is an answer; "okay" falls through
    // to the other branches.
    if ((n == 2 && !memcmp(s, "ok", 2)) || (n >= 6 && !memcmp(s, "error:", 6))) {
        trace.answers_hash = fnv_byte(fnv_bytes(trace.answers_hash, s, n), '\n');
        trace.answers_seen = 1;
    } else if (n && s[0] == '<') {
        // a status report: how often they are asked for must not change the fingerprint
    } else if (trace.answers_seen) {
        // Reached only after the first answer, so lines before it leave both hashes untouched; an
        // empty line adds just the newline.
        trace.others_hash = fnv_byte(fnv_bytes(trace.others_hash, s, n), '\n');
    }
    g.hash_len = 0;
}

void trace_output(uint8_t byte)
{
    trace.output_bytes++;
    // Every byte, carriage returns included, is hashed with its tick, so the same text sent at
    // other ticks changes this hash.
    trace.output_hash = fnv_byte(fnv_u64(trace.output_hash, sim.now), byte);
    // A carriage return never enters either buffer; it only flushes an event line that is already
    // full.
    if (byte == '\r') {
        if (g.event_len == EVENT_LINE) write_event_line();
        return;
    }
    if (byte == '\n') {
        classify_line();
        write_event_line();
        return;
    }
    // Bytes past 1023 are left out of classification, yet the line is still classified at its
    // newline.
    if (g.hash_len < HASH_LINE) g.hash_line[g.hash_len++] = (char)byte;
    // A 300-character line reaches the sinks as 255 and then 45 characters.
    if (g.event_len == EVENT_LINE) write_event_line();
    g.event_line[g.event_len++] = (char)byte;
}

void trace_listen(trace_listener fn)
{
    // Null, a fifth listener and one already present are ignored; nothing removes a listener.
    if (!fn || g.n_listeners == MAX_LISTENERS) return;
    for (int i = 0; i < g.n_listeners; i++)
        if (g.listeners[i] == fn) return;
    g.listeners[g.n_listeners++] = fn;
}

// Depends only on the answers and others hashes, so timing, status reports and lines before the
// first answer leave it unchanged.
uint64_t trace_fp_a(void) { return fnv_u64(fnv_u64(FNV_BASIS, trace.answers_hash), trace.others_hash); }

uint64_t trace_fp_b(void)
{
    uint64_t h = FNV_BASIS;
    for (int64_t p : trace.pos) h = fnv_u64(h, (uint64_t)p);
    return h;
}

uint64_t trace_combined(void)
{
    // Steps, output and input hashes in that order; all three include ticks, so any timing change
    // shows here.
    return fnv_u64(fnv_u64(fnv_u64(FNV_BASIS, trace.steps_hash), trace.output_hash), trace.input_hash);
}
