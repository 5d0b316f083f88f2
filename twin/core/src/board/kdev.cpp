// Firmware debug channel. A frame is [type, sequence, data..., CRC low, CRC high], COBS-encoded
// and ended by a zero byte; numbers are little-endian. Replies are decoded into JSON objects of
// at most 2,047 characters; a list that would not fit is cut, the object stays whole.
#include "board/kdev.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "foundation/crc16.h"
#include "foundation/json.h"
#include "foundation/le.h"
#include "sim/sim.h"
#include "sim/trace.h"

// A request has at most WORDS words of at most WORD_MAX characters; RX_MAX bounds an encoded
// incoming frame and PAYLOAD_MAX the unencoded request (type, sequence, up to 8 data bytes, 2 CRC
// bytes = 12 at most).
enum { WORDS = 4, WORD_MAX = 31, RX_MAX = 4096, JSON_MAX = 2047, PAYLOAD_MAX = 16 };

static bool g_echo;

void kdev_set_echo(bool on) { g_echo = on; }

// Receive state shared by kdev_rx and frame_done, plus the sequence counter that kdev_request
// advances.
static struct {
    uint8_t seq;                // of the last request sent
    uint8_t rx[RX_MAX];         // encoded bytes of the frame being received
    size_t rx_len;
    uint32_t bad;
} g;

// ---- requests ------------------------------------------------------------------------------

struct words {
    int n;
    char w[WORDS][WORD_MAX + 1];
};

// false when there are more words than fit or a word is too long.
static bool split(const char *text, words *out)
{
    // Words past a failed split are left as they were; callers read out->n first.
    out->n = 0;
    for (const char *p = text;;) {
        while (*p == ' ' || *p == '\t') p++;
        if (!*p) return true;
        size_t len = strcspn(p, " \t");
        // A fifth word or a 32-character word fails the whole split, and kdev_request then reports
        // the text as unknown.
        if (out->n == WORDS || len > WORD_MAX) return false;
        memcpy(out->w[out->n], p, len);
        out->w[out->n++][len] = 0;
        p += len;
    }
}

// A whole word as a number in [lo, hi]; base 0 takes decimal, octal and hex.
static bool kdev_number(const char *word, int base, long long lo, long long hi, long long *out)
{
    // An empty word is refused because strtoll would take it as 0; a leading '-' is refused where
    // negatives are out of range, so "-0" is not read as 0.
    if (!*word || (lo >= 0 && word[0] == '-')) return false;
    errno = 0;
    char *end;
    long long v = strtoll(word, &end, base);
    // *end must be the terminator, so "12x" is refused; errno catches values beyond long long.
    if (*end || errno || v < lo || v > hi) return false;
    *out = v;
    return true;
}

struct request {
    uint8_t type;
    uint8_t data[8];
    int len;
    bool bad_crc;
};

// Writes the value low byte first; a negative value goes out in two's complement, so -1 in 4 bytes
// becomes FF FF FF FF.
static void put_le(request *r, long long v, int bytes)
{
    for (int i = 0; i < bytes; i++) r->data[r->len++] = (uint8_t)((unsigned long long)v >> (8 * i));
}

// "break <slot> line|tag <n>" becomes type 16 with 6 data bytes: slot, kind (1 for line, 2 for
// tag) and n as 32 bits.
static bool parse_break(const words &w, request *r)
{
    long long slot, n;
    int kind = !strcmp(w.w[2], "line") ? 1 : !strcmp(w.w[2], "tag") ? 2 : 0;
    if (w.n != 4 || !kind || !kdev_number(w.w[1], 10, 0, 255, &slot) ||
        !kdev_number(w.w[3], 0, INT32_MIN, INT32_MAX, &n))
        return false;
    r->type = 16;
    put_le(r, slot, 1);
    put_le(r, kind, 1);
    put_le(r, n, 4);
    return true;
}

static bool parse_clear(const words &w, request *r)
{
    // "clear all" is sent as slot 255.
    long long slot = 255;
    if (w.n != 2 || (strcmp(w.w[1], "all") != 0 && !kdev_number(w.w[1], 10, 0, 255, &slot))) return false;
    r->type = 17;
    put_le(r, slot, 1);
    return true;
}

// "trace <start> <count>": start as 32 bits in any base, count as one decimal byte.
static bool parse_trace(const words &w, request *r)
{
    long long a, b;
    if (w.n != 3 || !kdev_number(w.w[1], 0, 0, UINT32_MAX, &a) || !kdev_number(w.w[2], 10, 0, 255, &b))
        return false;
    r->type = 32;
    put_le(r, a, 4);
    put_le(r, b, 1);
    return true;
}

// "raw <hex type> [badcrc]" sends a bare type with no data; badcrc spoils the CRC so the
// firmware's rejection path can be exercised.
static bool parse_raw(const words &w, request *r)
{
    long long t;
    if (w.n < 2 || w.n > 3 || !kdev_number(w.w[1], 16, 0, 255, &t)) return false;
    if (w.n == 3 && strcmp(w.w[2], "badcrc") != 0) return false;
    r->type = (uint8_t)t;
    r->bad_crc = w.n == 3;
    return true;
}

static bool parse(const words &w, request *r)
{
    // These requests carry no data, and words after the name are ignored, so "state now" is sent
    // as "state".
    static const struct { const char *name; uint8_t type; } plain[] = {
        {"hello", 1}, {"state", 2}, {"list", 18}, {"resume", 19}, {"step", 20},
    };
    const char *cmd = w.w[0];
    for (auto &p : plain)
        if (!strcmp(cmd, p.name)) {
            r->type = p.type;
            return true;
        }
    long long v;
    if (!strcmp(cmd, "telemetry")) {
        if (w.n != 2 || !kdev_number(w.w[1], 10, INT16_MIN, INT16_MAX, &v)) return false;
        r->type = 3;
        put_le(r, v, 2);
        return true;
    }
    if (!strcmp(cmd, "mask")) {
        if (w.n != 2 || !kdev_number(w.w[1], 16, 0, UINT32_MAX, &v)) return false;
        r->type = 33;
        put_le(r, v, 4);
        return true;
    }
    if (!strcmp(cmd, "break")) return parse_break(w, r);
    if (!strcmp(cmd, "clear")) return parse_clear(w, r);
    if (!strcmp(cmd, "trace")) return parse_trace(w, r);
    if (!strcmp(cmd, "raw")) return parse_raw(w, r);
    return false;
}

// COBS: each code byte n is followed by n - 1 non-zero bytes; the zero delimiter follows.
static size_t cobs_encode(const uint8_t *in, size_t n, uint8_t *out)
{
    // Example: 11 00 22 encodes to 02 11 02 22 00. Each zero closes a block whose code byte is
    // written back at code_at. A run of 254 non-zero bytes closes a block with code 255, which
    // stands for no zero.
    size_t code_at = 0, o = 1;
    uint8_t code = 1;
    for (size_t i = 0; i < n; i++) {
        if (in[i]) {
            out[o++] = in[i];
            code++;
        }
        if (!in[i] || code == 255) {
            out[code_at] = code;
            code_at = o++;
            code = 1;
        }
    }
    // The last block's code is filled in even when empty, so an input ending in zero ends with a
    // code byte of 1.
    out[code_at] = code;
    out[o++] = 0;
    return o;
}

int kdev_request(const char *text, uint8_t *frame, size_t *len, char *err, size_t errlen)
{
    words w;
    bool fits = split(text, &w);
    if (fits && w.n == 0) {
        // %% gives a literal percent sign, so the message starts "%dev:".
        snprintf(err, errlen, "%%dev: what?");
        return 0;
    }
    request r = {};
    if (!fits || !parse(w, &r)) {
        snprintf(err, errlen, "%%dev: unknown request '%s'", text);
        return 0;
    }
    // The sequence runs 1..255 and skips 0 when it wraps.
    g.seq = g.seq == 255 ? 1 : (uint8_t)(g.seq + 1);
    uint8_t payload[PAYLOAD_MAX];
    size_t n = 0;
    payload[n++] = r.type;
    payload[n++] = g.seq;
    memcpy(payload + n, r.data, (size_t)r.len);
    n += (size_t)r.len;
    uint16_t crc = crc16_ccitt(payload, n);
    // XOR with 0x55 changes both CRC bytes, so a badcrc request never checks out.
    uint8_t x = r.bad_crc ? 0x55 : 0;
    payload[n++] = (uint8_t)(crc & 0xFF) ^ x;
    payload[n++] = (uint8_t)(crc >> 8) ^ x;
    *len = cobs_encode(payload, n, frame);
    return 1;
}

// ---- replies -------------------------------------------------------------------------------

static int32_t i32le(const uint8_t *p) { return (int32_t)le32_get(p); }

static float f32le(const uint8_t *p)
{
    uint32_t u = le32_get(p);
    float f;
    memcpy(&f, &u, sizeof f);
    return f;
}

// A list item, when it still fits with the text that must follow the list.
static void item(jb_buf *b, size_t *items, size_t tail_len, const char *fmt, ...)
    __attribute__((format(printf, 4, 5)));

static void item(jb_buf *b, size_t *items, size_t tail_len, const char *fmt, ...)
{
    // The length check uses n, the full formatted length that vsnprintf returns, so an item longer
    // than the buffer may be reserved for more room than it takes.
    char text[128];
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    size_t sep = *items ? 1 : 0;
    // An item that would leave less room than tail_len is skipped, not cut, so the closing text
    // always fits and the object stays valid JSON.
    if (n < 0 || b->len + sep + (size_t)n + tail_len > JSON_MAX) return;
    if (sep) jb_puts(b, ",");
    jb_puts(b, text);
    (*items)++;
}

static void positions(jb_buf *b, const uint8_t *p, size_t count, size_t tail_len)
{
    size_t items = 0;
    for (size_t i = 0; i < count; i++) item(b, &items, tail_len, "%d", i32le(p + 4 * i));
}

static bool reply_info(jb_buf *b, unsigned seq, const uint8_t *d, size_t n)
{
    // Fixed layout: version, axes, tick rate (32 bits), trace (16), breaks (8), rx and tx (16
    // each), then a name length byte at 13 and the name at 14.
    if (n < 14) return false;
    jb_putf(b, "{\"dev\":\"info\",\"seq\":%u,\"ver\":%u,\"axes\":%u,\"tick_hz\":%u,\"trace\":%u,"
               "\"breaks\":%u,\"rx\":%u,\"tx\":%u,\"kernel\":",
            seq, d[0], d[1], le32_get(d + 2), le16_get(d + 6), d[8], le16_get(d + 9), le16_get(d + 11));
    // The name is clipped to the bytes actually present: with n = 20 and a stated length of 10, 6
    // characters are used.
    size_t name = d[13] < n - 14 ? d[13] : n - 14;
    jb_strn(b, d + 14, name);
    jb_puts(b, "}");
    return true;
}

static bool reply_state(jb_buf *b, unsigned seq, const uint8_t *d, size_t n)
{
    // 5 header bytes, 4 per position and 38 bytes of trailing fields (the last a 32-bit value at t
    // + 34) give 4 * count + 43.
    if (n < 5 || n < 4 * (size_t)d[4] + 43) return false;
    size_t count = d[4];
    const uint8_t *t = d + 5 + 4 * count;   // the fields after the positions
    char tail[512];
    // The trailing fields are formatted first so their length is known, and positions are dropped
    // rather than letting the tail overflow JSON_MAX.
    snprintf(tail, sizeof tail,
             "],\"feed\":%.1f,\"line\":%d,\"queued\":%u,\"spindle\":%u,\"target\":%.0f,\"rpm\":%.0f,"
             "\"coolant\":%u,\"tool\":%u,\"tool_change\":%u,\"limits\":%u,\"control\":%u,\"probe\":%u,"
             "\"ov\":[%u,%u,%u],\"at_break\":%u,\"trace\":%u}",
             f32le(t), i32le(t + 4), le16_get(t + 8), t[10], f32le(t + 11), f32le(t + 15), t[19],
             le32_get(t + 20), t[24], le16_get(t + 25), le16_get(t + 27), t[29], t[30], t[31], t[32], t[33],
             le32_get(t + 34));
    jb_putf(b, "{\"dev\":\"state\",\"seq\":%u,\"state\":%u,\"alarm\":%u,\"hold\":%u,\"homed\":%u,\"pos\":[",
            seq, d[0], d[1], d[2], d[3]);
    positions(b, d + 5, count, strlen(tail));
    jb_puts(b, tail);
    return true;
}

static bool reply_break(jb_buf *b, const uint8_t *d, size_t n)
{
    if (n < 9) return false;
    jb_putf(b, "{\"dev\":\"break\",\"slot\":%u,\"line\":%d,\"tag\":%u,\"pos\":[", d[0], i32le(d + 1),
            le32_get(d + 5));
    // The positions take whatever whole 4-byte values follow the 9-byte head; a stray last byte or
    // two are ignored.
    positions(b, d + 9, (n - 9) / 4, 2);
    jb_puts(b, "]}");
    return true;
}

static void reply_breaks(jb_buf *b, unsigned seq, const uint8_t *d, size_t n)
{
    jb_putf(b, "{\"dev\":\"breaks\",\"seq\":%u,\"list\":[", seq);
    size_t items = 0;
    // Each 6-byte record is slot, kind and a 32-bit value; a partial record at the end is ignored.
    // This reply has no failure case.
    for (size_t i = 0; i + 6 <= n; i += 6) item(b, &items, 2, "[%u,%u,%u]", d[i], d[i + 1], le32_get(d + i + 2));
    jb_puts(b, "]}");
}

static bool reply_trace(jb_buf *b, unsigned seq, const uint8_t *d, size_t n)
{
    if (n < 5) return false;
    jb_putf(b, "{\"dev\":\"trace\",\"seq\":%u,\"next\":%u,\"records\":[", seq, le32_get(d));
    size_t items = 0;
    // The record count at d[4] is obeyed only as far as whole 20-byte records are present.
    for (size_t i = 0; i < d[4] && 5 + 20 * (i + 1) <= n; i++) {
        const uint8_t *r = d + 5 + 20 * i;
        item(b, &items, 2, "[%u,%u,%u,%u,%u,%d,%u]", le32_get(r + 16), le32_get(r), le16_get(r + 4), r[6], r[7],
             i32le(r + 8), le32_get(r + 12));
    }
    jb_puts(b, "]}");
    return true;
}

static void reply(jb_buf *b, const uint8_t *p, size_t len)
{
    unsigned type = p[0], seq = p[1];
    const uint8_t *d = p + 2;
    // n is the data length, without type, sequence and the two CRC bytes; frame_done guarantees
    // len >= 4.
    size_t n = len - 4;
    bool known = true;
    switch (type) {
    case 129: known = reply_info(b, seq, d, n); break;
    case 130: known = reply_state(b, seq, d, n); break;
    case 131: jb_putf(b, "{\"dev\":\"ack\",\"seq\":%u,\"rq\":%u}", seq, n ? d[0] : 0); break;
    case 144: known = reply_break(b, d, n); break;
    case 146: reply_breaks(b, seq, d, n); break;
    case 160: known = reply_trace(b, seq, d, n); break;
    case 255:
        jb_putf(b, "{\"dev\":\"nak\",\"seq\":%u,\"rq\":%u,\"why\":%u}", seq, n ? d[0] : 0, n > 1 ? d[1] : 0);
        break;
    default: known = false;
    }
    if (!known) {
        // Anything written so far is discarded, so an unknown or short reply still yields one
        // small object naming its type and data length.
        b->len = 0;
        jb_putf(b, "{\"dev\":\"frame\",\"type\":%u,\"len\":%zu}", type, n);
    }
}

// 0 when the bytes are not valid COBS.
static size_t cobs_decode(const uint8_t *in, size_t n, uint8_t *out)
{
    size_t o = 0;
    for (size_t i = 0; i < n;) {
        uint8_t code = in[i++];
        // A zero code byte, or a block that runs past the input, makes the whole frame invalid.
        if (code == 0 || i + code - 1 > n) return 0;
        for (int k = 1; k < code; k++) out[o++] = in[i++];
        // A zero is put back after each block except a 255 block and the last one, so 02 11 02 22
        // decodes to 11 00 22.
        if (code != 255 && i < n) out[o++] = 0;
    }
    return o;
}

static void frame_done(void)
{
    // Decoding never lengthens the data, so an RX_MAX buffer always holds the result.
    uint8_t p[RX_MAX];
    size_t len = cobs_decode(g.rx, g.rx_len, p);
    // The receive buffer is emptied before any check, so a bad frame does not spill into the next
    // one.
    g.rx_len = 0;
    // The CRC covers everything before the last two bytes and is stored low byte first; an empty
    // or invalid COBS frame decodes to 0 and is counted here.
    if (len < 4 || crc16_ccitt(p, len - 2) != (uint16_t)(p[len - 2] | p[len - 1] << 8)) {
        g.bad++;
        return;
    }
    jb_buf b = {};
    reply(&b, p, len);
    if (g_echo) printf("[%12.6f] dev> %s\n", (double)sim.now / SIM_HZ, b.text);
    trace_event("dev %s", b.text);
    jb_free(&b);
}

void kdev_rx(uint8_t byte)
{
    if (byte == 0) frame_done();
    else if (g.rx_len < RX_MAX) g.rx[g.rx_len++] = byte;
}

uint32_t kdev_frames_bad(void) { return g.bad; }
