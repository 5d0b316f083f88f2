// Host channels. The receive ring has one writer (the receive interrupt, which only moves rx_w)
// and one reader (the foreground, which only moves rx_r); the transmit ring the other way round.
// Request words are ORed by the interrupt side and exchanged to 0 by the foreground.
#include "kn_channel.h"

#include <string.h>

#include "kn_aux.h"
#include "kn_file.h"
#include "kn_oword.h"
#include "kn_stop.h"
#include "kn_text.h"
#include "kn_ym.h"

#define CR 0x0D
#define LF 0x0A

static bool valid(int ch) { return ch >= 0 && ch < KN_CHANNELS; }

static void request(kn_channel *c, uint32_t bits) { __atomic_fetch_or(&c->requests, bits, __ATOMIC_RELAXED); }

static void lex_clear(kn_channel *c)
{
    c->lex_count = 0;
    c->lex_text = c->lex_paren = c->lex_semi = 0;
}

// Keeps the lexer state of the line being received, which decides whether ?, !, ~ and
// non-ASCII bytes are text or commands.
static void lex_byte(const kn_kernel *k, kn_channel *c, uint8_t b)
{
    if (b == CR || b == LF) {
        lex_clear(c);
    } else if (b < 0x20) {
        // backspace and 0x14 are stored but not counted
    } else if (b == ' ') {
        if (c->lex_count) c->lex_count++;
    } else if ((b == '$' || b == '[') && c->lex_count == 0) {
        c->lex_text = k->set.legacy_rt == 0;
        c->lex_count++;
    } else if (b == '(') {
        if (!c->lex_text && !c->lex_semi) c->lex_text = c->lex_paren = 1;
        c->lex_count++;
    } else if (b == ')') {
        if (!c->lex_semi && c->lex_paren) c->lex_text = c->lex_paren = 0;
        c->lex_count++;
    } else if (b == ';') {
        if (!c->lex_paren) {
            c->lex_semi = 1;
            c->lex_text = 0;
        }
        c->lex_count++;
    } else {
        c->lex_count++;
    }
}

// Set while a byte is offered ahead of its turn: the ring is then left alone and only the
// lexer moves, and g_ahead_ring tells that the byte was one for the ring.
static bool g_ahead, g_ahead_ring;

static int to_ring(const kn_kernel *k, kn_channel *c, uint8_t b, int32_t tag)
{
    if (g_ahead) {
        lex_byte(k, c, b);
        g_ahead_ring = true;
        return 1;
    }
    uint16_t w = c->rx_w;
    uint16_t next = (uint16_t)((w + 1) % KN_RX_SIZE);
    if (next == kn_load16(&c->rx_r)) return 0;
    lex_byte(k, c, b);
    c->rx[w] = b;
    c->tags[w] = b == LF ? tag : 0;
    kn_store16(&c->rx_w, next);
    return 1;
}

// Bytes that are text only inside a comment or a "$" line; dropped elsewhere.
static int text_only(const kn_kernel *k, kn_channel *c, uint8_t b, int32_t tag)
{
    return c->lex_text ? to_ring(k, c, b, tag) : 1;
}

static void input_stop(kn_channel *c, uint32_t bits)
{
    lex_clear(c);
    c->utf8_left = 0;
    c->line_start = c->rx_w;
    request(c, KN_RQ_DROPPED | bits);
}

static void override_byte(kn_kernel *k, uint8_t b)
{
    uint8_t w = k->ov_w, next = (uint8_t)((w + 1) % KN_OV_QUEUE);
    if (next == __atomic_load_n(&k->ov_r, __ATOMIC_ACQUIRE)) return;
    k->ov_queue[w] = b;
    __atomic_store_n(&k->ov_w, next, __ATOMIC_RELEASE);
}

// Control bytes below 0x20 and DEL.
static int rx_control(kn_kernel *k, int ch, uint8_t b, bool prev_esc, int32_t tag)
{
    kn_channel *c = &k->ch[ch];
    switch (b) {
    case 0x01: case 0x02: kn_ym_start(k, ch, b); return 1;
    case 0x03: request(c, KN_RQ_RESET | KN_RQ_RESET_ESTOP); return 1;
    case 0x05: if (!k->auto_report) request(c, KN_RQ_STATUS); return 1;
    case 0x08: case CR: case LF: return to_ring(k, c, b, tag);
    case 0x14:
        if (prev_esc && k->port && k->port->reboot) {
            request(c, KN_RQ_REBOOT);
            return 1;
        }
        return to_ring(k, c, b, tag);
    case 0x18: request(c, KN_RQ_RESET); return 1;
    case 0x19: input_stop(c, KN_RQ_STOP); return 1;
    case 0x7F: return text_only(k, c, b, tag);
    default: return 1;   // other control bytes are dropped
    }
}

// Bytes 0x80 and above that are not UTF-8 continuation bytes.
static int rx_high(kn_kernel *k, int ch, uint8_t b, int32_t tag)
{
    kn_channel *c = &k->ch[ch];
    if (b >= 0xC2 && b <= 0xF4) {
        c->utf8_left = b <= 0xDF ? 1 : b <= 0xEF ? 2 : 3;
        return text_only(k, c, b, tag);
    }
    if (b == 0x8A || (b >= 0x90 && b <= 0x9E) || b == 0xA0 || b == 0xA1) {
        override_byte(k, b);
        return 1;
    }
    switch (b) {
    case 0x80: if (!k->auto_report) request(c, KN_RQ_STATUS); return 1;
    case 0x81: request(c, KN_RQ_CYCLE_START); return 1;
    case 0x82: request(c, KN_RQ_HOLD); return 1;
    case 0x83: request(c, KN_RQ_GC_STATE); return 1;
    case 0x84: request(c, KN_RQ_DOOR); return 1;
    case 0x85: input_stop(c, KN_RQ_JOG_CANCEL); return 1;
    case 0x87: request(c, KN_RQ_STATUS | KN_RQ_STATUS_FULL); return 1;
    case 0x88: k->opt_stop = !k->opt_stop; return 1;
    case 0x89: k->single_block = !k->single_block; return 1;
    case 0x8B:
        if (k->port && k->port->mpg_port && (ch == 2 || k->mpg_mode)) {
            request(c, KN_RQ_MPG);
            return 1;
        }
        return text_only(k, c, b, tag);
    case 0x8C:
        if (k->set.autoreport_ms) {
            k->auto_report = !k->auto_report;
            return 1;
        }
        return text_only(k, c, b, tag);
    case 0x9F:
        k->soft_stop = 1;
        request(c, KN_RQ_SOFT_ESTOP);
        return 1;
    case 0xA3: request(c, KN_RQ_TOOL_DONE); return 1;
    default: return 1;   // 0x86, 0x8D-0x8F, 0xA2, 0xA4-0xC1, 0xF5-0xFF are dropped
    }
}

int kn_rx_tagged(kn_kernel *k, int ch, uint8_t b, int32_t tag)
{
    if (!valid(ch)) return 1;
    kn_channel *c = &k->ch[ch];
    kn_changed(k);
    c->rx_count++;
    if (c->ymodem && kn_ym_rx(k, ch, b)) return 1;
    bool prev_esc = c->prev_esc;
    c->prev_esc = b == 0x1B;
    if (c->utf8_left) {
        if (b >= 0x80 && b <= 0xBF) {
            if (c->lex_text && !to_ring(k, c, b, tag)) return 0;
            c->utf8_left--;
            return 1;
        }
        c->utf8_left = 0;
    }
    if (b < 0x20 || b == 0x7F) return rx_control(k, ch, b, prev_esc, tag);
    if (b >= 0x80) return rx_high(k, ch, b, tag);
    if (b == '?' || b == '!' || b == '~') {
        if (c->lex_text && !k->set.legacy_rt) return to_ring(k, c, b, tag);
        request(c, b == '?' ? KN_RQ_STATUS : b == '!' ? KN_RQ_HOLD : KN_RQ_CYCLE_START);
        return 1;
    }
    return to_ring(k, c, b, tag);
}

int kn_rx(kn_kernel *k, int ch, uint8_t byte) { return kn_rx_tagged(k, ch, byte, 0); }

void kn_rx_lex_now(const kn_kernel *k, int ch, kn_rx_lex *lex)
{
    *lex = {};
    if (!valid(ch)) return;
    const kn_channel *c = &k->ch[ch];
    *lex = {c->lex_count, c->lex_text, c->lex_paren, c->lex_semi, c->prev_esc, c->utf8_left};
}

static void lex_swap(kn_channel *c, kn_rx_lex *l)
{
    kn_rx_lex mine = {c->lex_count, c->lex_text, c->lex_paren, c->lex_semi, c->prev_esc, c->utf8_left};
    c->lex_count = l->count;
    c->lex_text = l->text;
    c->lex_paren = l->paren;
    c->lex_semi = l->semi;
    c->prev_esc = l->prev_esc;
    c->utf8_left = l->utf8_left;
    *l = mine;
}

int kn_rx_ahead(kn_kernel *k, int ch, uint8_t byte, kn_rx_lex *lex)
{
    if (!valid(ch)) return 1;
    kn_channel *c = &k->ch[ch];
    if (c->ymodem) return 0;   // a transfer takes every byte in its turn
    uint16_t offered = c->rx_count;
    lex_swap(c, lex);
    g_ahead = true;
    g_ahead_ring = false;
    kn_rx_tagged(k, ch, byte, 0);
    g_ahead = false;
    lex_swap(c, lex);
    if (g_ahead_ring) {
        c->rx_count = offered;   // counted when it comes in its turn
        return 0;
    }
    if (byte != 0x18 && byte != 0x03) return 1;
    // The stream starts afresh after a reset; the ring's unfinished line goes with the flush.
    *lex = {};
    lex_clear(c);
    c->utf8_left = 0;
    c->prev_esc = 0;
    return 2;
}

void kn_rx_cut(kn_kernel *k, int ch)
{
    if (!valid(ch)) return;
    kn_channel *c = &k->ch[ch];
    kn_guard(k, 1);
    uint16_t r = c->rx_r, w = kn_load16(&c->rx_w), keep = r;
    for (uint16_t i = r; i != w; i = (uint16_t)((i + 1) % KN_RX_SIZE))
        if (c->rx[i] == CR || c->rx[i] == LF) keep = (uint16_t)((i + 1) % KN_RX_SIZE);
    auto from_r = [&](uint16_t i) { return (i - r + KN_RX_SIZE) % KN_RX_SIZE; };
    if (from_r(c->line_start) > from_r(keep) && from_r(c->line_start) <= from_r(w)) c->line_start = keep;
    kn_store16(&c->rx_w, keep);
    lex_clear(c);
    c->utf8_left = 0;
    c->prev_esc = 0;
    // A line read whole and waiting (held) or a file's line is no part of the host's last line.
    if (keep == r && !c->held && !c->file.current && !c->file.pending) kn_line_clear(k, ch);
    kn_guard(k, 0);
    kn_changed(k);
}

int kn_rx_get(kn_kernel *k, int ch)
{
    if (!valid(ch)) return -1;
    kn_channel *c = &k->ch[ch];
    uint16_t r = c->rx_r;
    if (r == kn_load16(&c->rx_w)) return -1;
    uint8_t b = c->rx[r];
    if (b == LF) c->tag = c->tags[r];
    if (b == CR) c->tag = 0;
    kn_store16(&c->rx_r, (uint16_t)((r + 1) % KN_RX_SIZE));
    kn_changed(k);   // the bytes waiting are part of the view, even when no answer follows
    return b;
}

void kn_rx_flush(kn_kernel *k, int ch)
{
    if (!valid(ch)) return;
    kn_channel *c = &k->ch[ch];
    uint16_t w = kn_load16(&c->rx_w);
    kn_store16(&c->rx_r, w);
    lex_clear(c);
    c->utf8_left = 0;
    c->line_start = w;
    c->tag = 0;
    c->dropped = 0;
}

int kn_rx_lines(const kn_kernel *k, int ch)
{
    if (!valid(ch)) return 0;
    const kn_channel *c = &k->ch[ch];
    int n = 0;
    for (uint16_t i = kn_load16(&c->rx_r), w = kn_load16(&c->rx_w); i != w; i = (uint16_t)((i + 1) % KN_RX_SIZE))
        n += c->rx[i] == LF;
    return n;
}

int kn_rx_set_aside(kn_kernel *k, int ch, uint8_t *bytes, int32_t *tags, int max)
{
    if (!valid(ch)) return 0;
    kn_channel *c = &k->ch[ch];
    uint16_t r = c->rx_r, w = kn_load16(&c->rx_w);
    int n = 0;
    for (; n < max && r != w; n++, r = (uint16_t)((r + 1) % KN_RX_SIZE)) {
        bytes[n] = c->rx[r];
        if (tags) tags[n] = c->tags[r];
    }
    kn_store16(&c->rx_r, r);
    return n;
}

// The block goes into the free slots just before the read index, so bytes that arrived while
// it was set aside stay behind it instead of being overwritten.
int kn_rx_put_back(kn_kernel *k, int ch, const uint8_t *bytes, const int32_t *tags, int n)
{
    if (!valid(ch) || n < 0) return 0;
    if (n == 0) return 1;
    kn_channel *c = &k->ch[ch];
    kn_guard(k, 1);
    if (n > kn_rx_free(k, ch)) {
        kn_guard(k, 0);
        return 0;
    }
    uint16_t r = (uint16_t)((c->rx_r + KN_RX_SIZE - n) % KN_RX_SIZE);
    for (int i = 0; i < n; i++) {
        uint16_t slot = (uint16_t)((r + i) % KN_RX_SIZE);
        c->rx[slot] = bytes[i];
        c->tags[slot] = tags ? tags[i] : 0;
    }
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
    kn_store16(&c->rx_r, r);
    kn_guard(k, 0);
    return 1;
}

int kn_line_next(kn_kernel *k, int ch, int *last)
{
    if (!valid(ch)) return 0;
    kn_channel *c = &k->ch[ch];
    if (c->file.current || c->file.pending) return kn_file_line(k, ch);
    if (c->dropped && c->line_len == 0) c->locked = 1;
    c->dropped = 0;
    for (;;) {
        int b = kn_rx_get(k, ch);
        if (b < 0) return 0;
        if (last) *last = b;
        if (b == CR || b == LF) {
            if (c->line_len == 0 && !c->overflow && c->last_term && c->last_term != b) {
                c->last_term = 0;   // the second byte of a CR LF or LF CR pair
                continue;
            }
            c->last_term = (uint8_t)b;
            c->line[c->line_len] = 0;
            return 1;
        }
        if (b == 0x08 || b == 0x7F) {
            if (c->line_len) c->line[--c->line_len] = 0;
        } else if (b == ' ' && c->line_len == 0) {
            // leading space
        } else if (b >= 0x20) {
            if (c->line_len < KN_LINE_MAX)
                c->line[c->line_len++] = (char)b;
            else
                c->overflow = 1;
        }
    }
}

void kn_line_clear(kn_kernel *k, int ch)
{
    if (!valid(ch)) return;
    kn_channel *c = &k->ch[ch];
    c->line_len = 0;
    c->overflow = 0;
    c->line[0] = 0;
    c->locked = 0;
}

int kn_ov_take(kn_kernel *k, uint8_t *byte)
{
    uint8_t r = k->ov_r;
    if (r == __atomic_load_n(&k->ov_w, __ATOMIC_ACQUIRE)) return 0;
    *byte = k->ov_queue[r];
    __atomic_store_n(&k->ov_r, (uint8_t)((r + 1) % KN_OV_QUEUE), __ATOMIC_RELEASE);
    return 1;
}

int kn_tx_take(kn_kernel *k, int ch, uint8_t *buf, int n)
{
    if (!valid(ch) || n <= 0) return 0;
    kn_channel *c = &k->ch[ch];
    uint16_t r = c->tx_r, w = kn_load16(&c->tx_w);
    if (r == w) return 0;   // the usual case: nothing to send
    int taken = 0;
    for (; taken < n && r != w; taken++, r = (uint16_t)((r + 1) % KN_TX_SIZE)) buf[taken] = c->tx[r];
    kn_store16(&c->tx_r, r);
    if (taken) kn_changed(k);
    return taken;
}

// Copies as much of the text as fits; the rest is lost.
static void put(kn_kernel *k, int ch, const char *text, bool raw)
{
    kn_channel *c = &k->ch[ch];
    if (!c->open || (c->ymodem && !raw)) return;
    uint16_t w = c->tx_w, r = kn_load16(&c->tx_r);
    for (; *text; text++) {
        uint16_t next = (uint16_t)((w + 1) % KN_TX_SIZE);
        if (next == r) break;
        c->tx[w] = (uint8_t)*text;
        w = next;
    }
    kn_store16(&c->tx_w, w);
    if (k->port && k->port->tx_notify) k->port->tx_notify(k->port->user, ch);
}

static bool gate_open(const kn_kernel *k, int ch)
{
    const kn_port *p = k->port;
    return !k->started || !p || !p->connected || p->connected(p->user, ch);
}

// Calls fn for ch, or for every channel when ch is KN_CH_ALL; gated channels without a host
// are skipped.
template <typename F> static void each(kn_kernel *k, int ch, bool gated, F fn)
{
    for (int i = 0; i < KN_CHANNELS; i++)
        if ((ch == i || ch == KN_CH_ALL) && (!gated || gate_open(k, i))) fn(i);
}

void kn_out(kn_kernel *k, int ch, const char *text)
{
    each(k, ch, false, [&](int i) { put(k, i, text, false); });
}

void kn_out_gated(kn_kernel *k, int ch, const char *text)
{
    each(k, ch, true, [&](int i) { put(k, i, text, false); });
}

void kn_out_raw(kn_kernel *k, int ch, const char *text)
{
    if (valid(ch)) put(k, ch, text, true);
}

void kn_out_line(kn_kernel *k, int ch, const char *text)
{
    each(k, ch, false, [&](int i) {
        put(k, i, text, false);
        put(k, i, "\r\n", false);
    });
}

void kn_out_msg(kn_kernel *k, int ch, const char *text)
{
    each(k, ch, true, [&](int i) {
        put(k, i, "[MSG:", false);
        put(k, i, text, false);
        put(k, i, "]\r\n", false);
    });
}

void kn_out_status(kn_kernel *k, int ch, uint32_t code)
{
    char text[24];
    if (code == 0)
        kn_put(text, "ok\r\n");
    else
        kn_put(kn_put_u32(kn_put(text, "error:"), code), "\r\n");
    kn_out_gated(k, ch, text);
}

void kn_job_start(kn_kernel *k, int ch, kn_job_fn handler, int out_ch, uint32_t result)
{
    if (!valid(ch)) return;
    kn_job *j = &k->ch[ch].job;
    memset(j, 0, sizeof *j);
    j->handler = handler;
    j->out_ch = (uint16_t)out_ch;
    j->result = result;
}

void kn_stream_open(kn_kernel *k, int ch, int open)
{
    if (!valid(ch)) return;
    kn_channel *c = &k->ch[ch];
    if (open) {
        c->open = 1;
        if (c->job_stopped) {
            c->job_stopped = 0;
            kn_out_msg(k, ch, "Host lost - job stopped");
        }
    } else {
        if (c->open) kn_proto_host_lost(k, ch);
        c->open = 0;
        kn_ym_abort(k, ch);
        kn_store16(&c->tx_r, c->tx_w);
        kn_rx_flush(k, ch);
        kn_line_clear(k, ch);
        kn_file_job_dropped(k, ch);
        memset(&c->job, 0, sizeof c->job);
        kn_oword_store_clear(k, ch);
        kn_aux_release(k, ch);
    }
    kn_changed(k);
}

#undef CR
#undef LF
