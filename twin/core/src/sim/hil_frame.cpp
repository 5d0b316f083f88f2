// HIL frame codec: frame layout, checksum, the item stream of state frames, the writer and the
// resynchronising reader.
#include "sim/hil_frame.h"

#include <cstring>

// Every frame is 8 header bytes (the A5 5A sync, type, a zero byte, then the 16-bit payload length
// and sequence number), the payload, and a 2-byte checksum; a 4096-byte payload gives the 4104 of
// HF_MAX_FRAME.
enum { HEADER = 8, TRAILER = 2 };

// Bitwise, most significant bit first: each byte is XORed into the high byte, then eight shifts
// apply the 0x1021 polynomial whenever the top bit falls out; an empty input returns the 0xFFFF
// start value.
uint16_t hf_crc16(const uint8_t *p, size_t n)
{
    uint16_t crc = 0xFFFF;
    for (size_t i = 0; i < n; i++) {
        crc ^= (uint16_t)(p[i] << 8);
        for (int b = 0; b < 8; b++) crc = (crc & 0x8000) ? (uint16_t)((crc << 1) ^ 0x1021) : (uint16_t)(crc << 1);
    }
    return crc;
}

// ---- little-endian helpers ------------------------------------------------------------------

static void hil_put_le(uint8_t *p, uint64_t v, int n)
{
    for (int i = 0; i < n; i++) p[i] = (uint8_t)(v >> (8 * i));
}

static uint64_t get_le(const uint8_t *p, int n)
{
    uint64_t v = 0;
    for (int i = 0; i < n; i++) v |= (uint64_t)p[i] << (8 * i);
    return v;
}

// Counts the 7-bit groups put_leb will emit without writing them: 0 still takes one byte, 300
// takes two.
static size_t leb_size(uint64_t v)
{
    size_t n = 1;
    while (v >= 0x80) v >>= 7, n++;
    return n;
}

// Unsigned LEB128, low seven bits first, with bit 7 set on every byte but the last; 300 becomes
// 0xAC 0x02.
static size_t put_leb(uint8_t *p, uint64_t v)
{
    size_t n = 0;
    while (v >= 0x80) {
        p[n++] = (uint8_t)(v | 0x80);
        v >>= 7;
    }
    p[n++] = (uint8_t)v;
    return n;
}

// False for a number that runs past the end or over 63 bits.
static bool get_leb(const uint8_t *p, size_t len, size_t *pos, uint64_t *out)
{
    uint64_t v = 0;
    for (int shift = 0; shift < 63; shift += 7) {
        if (*pos >= len) return false;
        uint8_t b = p[(*pos)++];
        // The ninth byte holds bits 56 to 62 and must end the number, which keeps values within 63
        // bits.
        if (shift == 56 && (b & 0x80)) return false;
        v |= (uint64_t)(b & 0x7F) << shift;
        if (!(b & 0x80)) {
            *out = v;
            return true;
        }
    }
    return false;
}

// ---- writer ---------------------------------------------------------------------------------

void hf_writer_init(hf_writer *w, uint8_t *buf)
{
    *w = hf_writer{};
    // Zeroing first starts the sequence at 0 and clears pos, last_tick and overflow; buf must hold
    // HF_MAX_FRAME bytes.
    w->buf = buf;
}

// Header and checksum around the payload already at offset 8.
static size_t finish(hf_writer *w, uint8_t type, size_t len)
{
    uint8_t *b = w->buf;
    b[0] = 0xA5;
    b[1] = 0x5A;
    b[2] = type;
    b[3] = 0;
    hil_put_le(b + 4, len, 2);
    // Each finished frame takes the next sequence number, wrapping from 65535 to 0.
    hil_put_le(b + 6, w->seq++, 2);
    // The checksum covers type, the zero byte, length, sequence and payload, but not the two sync
    // bytes, and is stored right after the payload.
    hil_put_le(b + HEADER + len, hf_crc16(b + 2, HEADER - 2 + len), 2);
    return HEADER + len + TRAILER;
}

// The 18-byte payload is version, tick rate (4 bytes), axis count, then the three scaled
// steps-per-mm values at offsets 6, 10 and 14.
size_t hf_hello(hf_writer *w, const hf_hello_t *h)
{
    uint8_t *p = w->buf + HEADER;
    p[0] = h->version;
    hil_put_le(p + 1, h->tick_hz, 4);
    p[5] = h->axes;
    for (int a = 0; a < 3; a++) hil_put_le(p + 6 + 4 * a, h->steps_per_mm_x1000[a], 4);
    return finish(w, HF_HELLO, 18);
}

// Must precede hf_state_add: the payload opens with the period start and end, items follow at pos,
// and the first item's delta is measured from start.
void hf_state_begin(hf_writer *w, uint64_t start, uint64_t end)
{
    hil_put_le(w->buf + HEADER, start, 8);
    hil_put_le(w->buf + HEADER + 8, end, 8);
    w->pos = HEADER + 16;
    w->last_tick = start;
    w->overflow = false;
}

// An item's kind and data, without its delta; returns the bytes written to p.
static size_t encode_item(const hf_item_t *it, uint8_t *p)
{
    size_t n = 0;
    p[n++] = it->kind;
    switch (it->kind) {
    case 1:
    // Kinds 1 and 8 pack the index into the low 7 bits and the flag into bit 7, so index values
    // above 127 lose their top bit.
    case 8: p[n++] = (uint8_t)((it->index & 0x7F) | (it->flag ? 0x80 : 0)); break;
    case 2:
    case 3:
        p[n++] = it->index;
        p[n++] = it->flag;
        break;
    case 4:
    case 6: {
        // Capped at 64 because the decoder rejects longer runs and bytes holds 64; an unknown kind
        // writes only its kind byte.
        uint8_t c = it->count > 64 ? 64 : it->count;
        p[n++] = c;
        memcpy(p + n, it->bytes, c);
        n += c;
        break;
    }
    case 5:
        hil_put_le(p + n, (uint16_t)it->value16, 2);
        n += 2;
        break;
    case 7:
        hil_put_le(p + n, it->value32, 4);
        p[n + 4] = it->flag;
        n += 5;
        break;
    case 9:
        for (int i = 0; i < 3; i++) n += put_leb(p + n, it->v[i]);
        break;
    default: break;
    }
    return n;
}

bool hf_state_add(hf_writer *w, const hf_item_t *it)
{
    // Encoding into tmp first leaves the frame untouched when the item does not fit; the largest
    // item, kind 4 or 6 with 64 bytes, takes 66.
    uint8_t tmp[96];
    size_t n = encode_item(it, tmp);
    // A tick before the last one is stored as delta 0, so decoded ticks never go backwards; with
    // last_tick 100, an item at 90 reads back as 100.
    uint64_t delta = it->tick > w->last_tick ? it->tick - w->last_tick : 0;
    // The room check counts the trailer; overflow stays set until the next hf_state_begin, and the
    // items already added still form a valid frame.
    if (w->pos + n + leb_size(delta) + TRAILER > HF_MAX_FRAME) {
        w->overflow = true;
        return false;
    }
    memcpy(w->buf + w->pos, tmp, n);
    w->pos += n;
    // On the wire an item is kind, data, then delta, the order hf_state_next reads back.
    w->pos += put_leb(w->buf + w->pos, delta);
    if (it->tick > w->last_tick) w->last_tick = it->tick;
    return true;
}

// The payload length is everything past the header: the 16-byte period plus the items.
size_t hf_state_end(hf_writer *w) { return finish(w, HF_STATE, w->pos - HEADER); }

// The 34-byte payload is the tick, u at 8, 12 and 16, s at 20 and 22, b at 24 and 25, w at 26 and
// 30.
size_t hf_command(hf_writer *w, const hf_command_t *c)
{
    uint8_t *p = w->buf + HEADER;
    hil_put_le(p, c->tick, 8);
    for (int i = 0; i < 3; i++) hil_put_le(p + 8 + 4 * i, c->u[i], 4);
    for (int i = 0; i < 2; i++) hil_put_le(p + 20 + 2 * i, (uint16_t)c->s[i], 2);
    p[24] = c->b[0];
    p[25] = c->b[1];
    for (int i = 0; i < 2; i++) hil_put_le(p + 26 + 4 * i, c->w[i], 4);
    return finish(w, HF_COMMAND, 34);
}

size_t hf_pc(hf_writer *w, uint64_t tick, const char *text)
{
    size_t n = strlen(text);
    // 4088 bytes of text plus the 8-byte tick fill HF_MAX_PAYLOAD exactly; no terminator is
    // stored, the header length gives the text length.
    if (n > HF_MAX_PC_TEXT) n = HF_MAX_PC_TEXT;
    hil_put_le(w->buf + HEADER, tick, 8);
    memcpy(w->buf + HEADER + 8, text, n);
    return finish(w, HF_PC, 8 + n);
}

// ---- reader ---------------------------------------------------------------------------------

void hf_reader_init(hf_reader *r) { *r = hf_reader{}; }

static void drop(hf_reader *r, size_t n)
{
    // n must not exceed fill; the kept bytes move to the front of the buffer.
    memmove(r->buf, r->buf + n, r->fill - n);
    r->fill -= n;
}

// Delivers every whole frame in the buffer; keeps what may still become one.
static size_t scan(hf_reader *r, hf_frame_fn fn, void *user)
{
    size_t delivered = 0;
    for (;;) {
        size_t i = 0;
        while (i < r->fill && !(r->buf[i] == 0xA5 && (i + 1 == r->fill || r->buf[i + 1] == 0x5A))) i++;
        r->skipped += i;
        drop(r, i);
        if (r->fill < HEADER) return delivered;
        size_t len = (size_t)get_le(r->buf + 4, 2);
        // An impossible length marks a false sync; dropping only its first byte lets a real sync
        // inside the dropped region still be found.
        if (len > HF_MAX_PAYLOAD) {
            r->skipped++;
            drop(r, 1);
            continue;
        }
        size_t total = HEADER + len + TRAILER;
        // A plausible frame that is not complete yet stays buffered until more bytes are fed.
        if (r->fill < total) return delivered;
        // On a checksum mismatch one byte is dropped and the search resumes, so a frame hidden
        // inside damaged bytes is still recovered.
        if (hf_crc16(r->buf + 2, HEADER - 2 + len) != (uint16_t)get_le(r->buf + HEADER + len, 2)) {
            r->skipped++;
            drop(r, 1);
            continue;
        }
        // The view points into r->buf and is valid only during the callback, since drop then moves
        // the bytes.
        hf_view v = {r->buf[2], r->buf[3], (uint16_t)get_le(r->buf + 6, 2), r->buf + HEADER, (uint16_t)len};
        r->frames++;
        delivered++;
        // With no callback, frames are only counted.
        if (fn) fn(user, &v);
        drop(r, total);
    }
}

size_t hf_feed(hf_reader *r, const uint8_t *bytes, size_t count, hf_frame_fn fn, void *user)
{
    size_t delivered = 0;
    while (count > 0) {
        // The buffer holds HF_MAX_FRAME + 2 bytes, so when full it starts with a complete frame
        // candidate; scan then always delivers or drops bytes and the loop makes progress.
        size_t room = sizeof r->buf - r->fill, n = count < room ? count : room;
        memcpy(r->buf + r->fill, bytes, n);
        r->fill += n;
        bytes += n;
        count -= n;
        delivered += scan(r, fn, user);
    }
    return delivered;
}

// ---- decoding -------------------------------------------------------------------------------

bool hf_hello_read(const hf_view *v, hf_hello_t *out)
{
    // Longer payloads are accepted and their extra bytes ignored.
    if (v->type != HF_HELLO || v->len < 18) return false;
    const uint8_t *p = v->payload;
    out->version = p[0];
    out->tick_hz = (uint32_t)get_le(p + 1, 4);
    out->axes = p[5];
    for (int a = 0; a < 3; a++) out->steps_per_mm_x1000[a] = (uint32_t)get_le(p + 6 + 4 * a, 4);
    return true;
}

bool hf_state_period(const hf_view *v, uint64_t *start, uint64_t *end)
{
    if (v->type != HF_STATE || v->len < 16) return false;
    *start = get_le(v->payload, 8);
    *end = get_le(v->payload + 8, 8);
    return true;
}

// The data of an item of this kind at *pos; false when it runs past the end.
static bool decode_data(const uint8_t *p, size_t len, size_t *pos, hf_item_t *it)
{
    size_t at = *pos;
    switch (it->kind) {
    case 1:
    case 8:
        if (at + 1 > len) return false;
        it->index = p[at] & 0x7F;
        it->flag = p[at] >> 7;
        at += 1;
        break;
    case 2:
    case 3:
        if (at + 2 > len) return false;
        it->index = p[at];
        it->flag = p[at + 1];
        at += 2;
        break;
    case 4:
    case 6:
        // A run longer than 64 is rejected, since bytes holds only 64.
        if (at + 1 > len || p[at] > 64 || at + 1 + p[at] > len) return false;
        it->count = p[at];
        memcpy(it->bytes, p + at + 1, it->count);
        at += 1 + it->count;
        break;
    case 5:
        if (at + 2 > len) return false;
        it->value16 = (int16_t)get_le(p + at, 2);
        at += 2;
        break;
    case 7:
        if (at + 5 > len) return false;
        it->value32 = (uint32_t)get_le(p + at, 4);
        it->flag = p[at + 4];
        at += 5;
        break;
    case 9:
        for (int i = 0; i < 3; i++) {
            uint64_t x;
            // Kind 9 values must fit in 32 bits.
            if (!get_leb(p, len, &at, &x) || x > 0xFFFFFFFFu) return false;
            it->v[i] = (uint32_t)x;
        }
        break;
    // An unknown kind ends iteration, because an item's length depends on its kind, so nothing
    // after it can be located.
    default: return false;
    }
    *pos = at;
    return true;
}

bool hf_state_next(const hf_view *v, size_t *pos, uint64_t *tick, hf_item_t *out)
{
    uint64_t start, end;
    if (!hf_state_period(v, &start, &end)) return false;
    // A position of 0 restarts at the first item, just after the 16-byte period.
    if (*pos == 0) {
        *pos = 16;
        *tick = start;
    }
    if (*pos >= v->len) return false;
    hf_item_t it = {};
    size_t at = *pos;
    it.kind = v->payload[at++];
    uint64_t delta;
    // On failure *pos and *tick stay unchanged, so *pos marks the start of the malformed item.
    if (!decode_data(v->payload, v->len, &at, &it) || !get_leb(v->payload, v->len, &at, &delta)) return false;
    *tick += delta;
    it.tick = *tick;
    *pos = at;
    *out = it;
    return true;
}

bool hf_command_read(const hf_view *v, hf_command_t *out)
{
    if (v->type != HF_COMMAND || v->len < 34) return false;
    const uint8_t *p = v->payload;
    out->tick = get_le(p, 8);
    for (int i = 0; i < 3; i++) out->u[i] = (uint32_t)get_le(p + 8 + 4 * i, 4);
    for (int i = 0; i < 2; i++) out->s[i] = (int16_t)get_le(p + 20 + 2 * i, 2);
    out->b[0] = p[24];
    out->b[1] = p[25];
    for (int i = 0; i < 2; i++) out->w[i] = (uint32_t)get_le(p + 26 + 4 * i, 4);
    return true;
}

bool hf_pc_read(const hf_view *v, uint64_t *tick, char *text, size_t size)
{
    if (v->type != HF_PC || v->len < 8) return false;
    *tick = get_le(v->payload, 8);
    size_t n = v->len - 8u;
    // With size 0 only the tick is read.
    if (size == 0) return true;
    // The text is cut to size - 1 bytes and always NUL-terminated.
    if (n > size - 1) n = size - 1;
    memcpy(text, v->payload + 8, n);
    text[n] = 0;
    return true;
}
