// Host channels: per channel a receive ring with its tag ring filled from the receive interrupt,
// the real-time byte filter, line assembly, and a transmit ring the board drains.
#pragma once

#include "kn_kernel.h"

// Receive side (interrupt context): non-zero when the byte was consumed, 0 when the receive
// ring was full and the byte may be offered again.
int kn_rx(kn_kernel *k, int ch, uint8_t byte);
int kn_rx_tagged(kn_kernel *k, int ch, uint8_t byte, int32_t tag);

// The receive lexer's state at one place in the stream.
struct kn_rx_lex {
    uint16_t count;
    uint8_t text, paren, semi, prev_esc, utf8_left;
};
// The state after the last byte the receive ring took.
void kn_rx_lex_now(const kn_kernel *k, int ch, kn_rx_lex *lex);
// A byte still waiting behind a full receive ring, offered ahead of its turn: a real-time byte
// is acted on now, as the controller picks those out of the stream as they arrive (1, or 2 for
// a reset, which voids the bytes waiting before it as it flushes the ring); a byte for the ring
// is left to be offered again in its turn (0). `lex` is the lexer's state at the byte's place in
// the stream and moves past it.
int kn_rx_ahead(kn_kernel *k, int ch, uint8_t byte, kn_rx_lex *lex);

// The host's stream ended in the middle of a line (its sender went away): the bytes of that
// unfinished line are dropped, those in the ring after its last line end and, when the ring
// holds none, the part already read into the line.
void kn_rx_cut(kn_kernel *k, int ch);

// Receive ring, foreground side.
int kn_rx_get(kn_kernel *k, int ch);          // next byte, -1 when empty
void kn_rx_flush(kn_kernel *k, int ch);
static inline int kn_rx_free(const kn_kernel *k, int ch);
int kn_rx_lines(const kn_kernel *k, int ch);  // LF bytes waiting
int kn_rx_set_aside(kn_kernel *k, int ch, uint8_t *bytes, int32_t *tags, int max);
// Puts a set-aside block back ahead of whatever arrived since; 0 when it does not fit now
// (nothing changed: keep the block and try again later).
int kn_rx_put_back(kn_kernel *k, int ch, const uint8_t *bytes, const int32_t *tags, int n);

// Line assembly: 1 when the channel's line buffer holds a complete line; *last (may be null)
// gets the last byte taken.
int kn_line_next(kn_kernel *k, int ch, int *last);
void kn_line_clear(kn_kernel *k, int ch);

int kn_ov_take(kn_kernel *k, uint8_t *byte);
static inline bool kn_ov_waiting(const kn_kernel *k)
{
    return k->ov_r != __atomic_load_n(&k->ov_w, __ATOMIC_ACQUIRE);
}

// Transmit side.
static inline int kn_out_room(const kn_kernel *k, int ch);
static inline int kn_tx_pending(const kn_kernel *k, int ch);
int kn_tx_take(kn_kernel *k, int ch, uint8_t *buf, int n);
void kn_out(kn_kernel *k, int ch, const char *text);          // ch KN_CH_ALL: every channel
void kn_out_gated(kn_kernel *k, int ch, const char *text);
void kn_out_raw(kn_kernel *k, int ch, const char *text);
void kn_out_line(kn_kernel *k, int ch, const char *text);
void kn_out_msg(kn_kernel *k, int ch, const char *text);
void kn_out_status(kn_kernel *k, int ch, uint32_t code);

void kn_job_start(kn_kernel *k, int ch, kn_job_fn handler, int out_ch, uint32_t result);
void kn_stream_open(kn_kernel *k, int ch, int open);

// Ring fill levels are asked for on every pass: kept inline, and the sizes are powers of two.
static_assert((KN_RX_SIZE & (KN_RX_SIZE - 1)) == 0 && (KN_TX_SIZE & (KN_TX_SIZE - 1)) == 0);

static inline int kn_ring_used(const uint16_t *w, const uint16_t *r, int size)
{
    return (__atomic_load_n(w, __ATOMIC_ACQUIRE) - __atomic_load_n(r, __ATOMIC_ACQUIRE)) & (size - 1);
}

static inline int kn_rx_free(const kn_kernel *k, int ch)
{
    if (ch < 0 || ch >= KN_CHANNELS) return 0;
    return KN_RX_SIZE - 1 - kn_ring_used(&k->ch[ch].rx_w, &k->ch[ch].rx_r, KN_RX_SIZE);
}

static inline int kn_tx_pending(const kn_kernel *k, int ch)
{
    if (ch < 0 || ch >= KN_CHANNELS) return 0;
    return kn_ring_used(&k->ch[ch].tx_w, &k->ch[ch].tx_r, KN_TX_SIZE);
}

static inline int kn_out_room(const kn_kernel *k, int ch)
{
    return ch >= 0 && ch < KN_CHANNELS ? KN_TX_SIZE - 1 - kn_tx_pending(k, ch) : 0;
}
