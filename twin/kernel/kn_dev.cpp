// Device channel: a binary channel for a debugging client on the board's side. Frames are
// [type, sequence, payload, CRC-16 low, high], COBS-encoded and ended by a zero byte.
#include "kn_dev.h"

#include <string.h>

#include "kn_spindle.h"
#include "kn_state.h"
#include "kn_tick.h"
#include "kn_view.h"
#include "kn_channel.h"
#include "kn_store.h"

namespace {

// FRAME_MAX bounds an incoming frame as received, still encoded. OUT_MAX bounds an outgoing frame
// before its CRC. STEP_SLOT equals SLOTS, so it names a stop from step mode rather than a break
// slot.
enum { RX_RING = 256, TX_RING = 2048, FRAME_MAX = 160, OUT_MAX = 300, SLOTS = 8, STEP_SLOT = 8 };
enum { NAK_TYPE = 1, NAK_LENGTH = 2, NAK_ARG = 3 };

// A frame being built; what would pass the size limit is left out.
struct frame {
    // Two bytes beyond OUT_MAX leave room for the CRC that dev_send appends.
    uint8_t b[OUT_MAX + 2];
    int n = 0;
    void u8(uint32_t v)
    {
        if (n < OUT_MAX) b[n++] = (uint8_t)v;
    }
    // Little-endian: u16(0x1234) appends 0x34 then 0x12.
    void u16(uint32_t v) { u8(v), u8(v >> 8); }
    void u32(uint32_t v) { u16(v), u16(v >> 16); }
    void f32(float v)
    {
        uint32_t u;
        memcpy(&u, &v, sizeof u);
        u32(u);
    }
    frame(uint8_t type, uint8_t seq) { u8(type), u8(seq); }
};

// out[0] is reserved for the first code. Each code is one more than the non-zero bytes after it; a
// zero byte, or a run of 254, closes a block. {0x11,0x00,0x22} becomes 02 11 02 22 00.
int cobs_encode(const uint8_t *in, int n, uint8_t *out)
{
    int code_at = 0, o = 1;
    uint8_t code = 1;
    for (int i = 0; i < n; i++) {
        if (in[i]) {
            out[o++] = in[i];
            code++;
        }
        if (!in[i] || code == 0xFF) {
            out[code_at] = code;
            code_at = o++;
            code = 1;
        }
    }
    out[code_at] = code;
    out[o++] = 0;
    return o;
}

// -1 for a zero code byte or a run past the end.
int cobs_decode(const uint8_t *in, int n, uint8_t *out)
{
    int o = 0;
    // Takes the bytes without the ending zero. Each code copies code-1 bytes, then adds a zero
    // unless the code was 0xFF or the input has ended. 02 11 02 22 gives 11 00 22.
    for (int i = 0; i < n;) {
        int code = in[i++];
        if (code == 0 || i + code - 1 > n) return -1;
        for (int j = 1; j < code; j++) out[o++] = in[i++];
        if (code != 0xFF && i < n) out[o++] = 0;
    }
    return o;
}

void dev_send(kn_kernel *k, frame &f)
{
    // The CRC covers type, sequence and payload, and goes out low byte first.
    uint16_t crc = kn_crc16(0xFFFF, f.b, f.n);
    f.n = f.n > OUT_MAX ? OUT_MAX : f.n;
    f.b[f.n++] = (uint8_t)crc;
    f.b[f.n++] = (uint8_t)(crc >> 8);
    // Worst-case COBS output: one code byte per 254 data bytes, plus the first code and the ending
    // zero.
    uint8_t enc[OUT_MAX + 2 + OUT_MAX / 254 + 4];
    int len = cobs_encode(f.b, f.n, enc);
    kn_dev *d = &k->dev;
    uint16_t w = d->tx_w, r = kn_load16(&d->tx_r);
    // One byte is always left empty so that r == w means empty. With r == w, 2047 bytes are free.
    int free_bytes = (r - w - 1 + TX_RING) % TX_RING;
    if (free_bytes < len) {
        d->dropped++;   // a frame goes whole or not at all
        return;
    }
    for (int i = 0; i < len; i++) d->tx[(w + i) % TX_RING] = enc[i];
    kn_store16(&d->tx_w, (uint16_t)((w + len) % TX_RING));
    if (k->port && k->port->tx_notify) k->port->tx_notify(k->port->user, KN_CH_ALL);
}

void ack(kn_kernel *k, uint8_t type, uint8_t seq)
{
    // An acknowledgement echoes the request's type and sequence. A refusal, type 0xFF, adds a
    // reason.
    frame f(0x83, seq);
    f.u8(type);
    dev_send(k, f);
}

void nak(kn_kernel *k, uint8_t type, uint8_t seq, uint8_t reason)
{
    frame f(0xFF, seq);
    f.u8(type);
    f.u8(reason);
    dev_send(k, f);
}

void send_info(kn_kernel *k, uint8_t seq)
{
    frame f(0x81, seq);
    f.u8(1);
    f.u8(k->axes);
    f.u32(k->port ? k->port->clock : 0);
    f.u16(KN_TRACE_SIZE);
    f.u8(SLOTS);
    f.u16(RX_RING);
    f.u16(TX_RING);
    f.u8(5);
    for (const char *v = "1.0.0"; *v; v++) f.u8((uint8_t)*v);
    dev_send(k, f);
}

void send_state(kn_kernel *k, uint8_t seq)
{
    const kn_motion *mo = &k->mo;
    // Blocks between tail and head in the motion ring. The line reported is the oldest one's, or 0
    // when none wait.
    int queued = (mo->head - mo->tail + KN_BLOCK_SLOTS) % KN_BLOCK_SLOTS;
    frame f(0x82, seq);
    f.u8(k->state);
    f.u8(k->alarm);
    f.u8(k->hold_sub);
    f.u8(k->homed);
    f.u8(k->axes);
    for (int i = 0; i < k->axes; i++) f.u32((uint32_t)k->steps[i]);
    f.f32(mo->report_feed);
    f.u32(queued ? mo->blocks[mo->tail].line_number : 0);
    f.u16((uint32_t)queued);
    f.u8(k->sp.dir);
    // Speed reads 0 while the spindle is stopped, and coolant reads 0 when its output is 255.
    f.f32(k->sp.dir ? k->sp.speed : 0);
    f.f32(kn_spindle_actual(k));
    f.u8(k->sp.coolant_out == 255 ? 0 : k->sp.coolant_out & 3);
    f.u32((uint32_t)k->gc.current_tool);
    f.u8(k->tool_change_pending);
    f.u16(kn_limits_ends(k));
    f.u16(kn_control_active(k));
    f.u8(kn_probe_active(k));
    f.u8(k->ov_feed);
    f.u8(k->ov_rapid);
    f.u8(k->ov_spindle);
    f.u8(k->dev.halted);
    f.u32(__atomic_load_n(&k->trace_seq, __ATOMIC_RELAXED));
    dev_send(k, f);
}

// Sent unprompted with sequence 0 when a break halts the program.
void send_break(kn_kernel *k)
{
    const kn_dev *d = &k->dev;
    frame f(0x90, 0);
    f.u8(d->slot);
    f.u32((uint32_t)d->break_line);
    f.u32((uint32_t)d->break_tag);
    for (int i = 0; i < k->axes; i++) f.u32((uint32_t)k->steps[i]);
    dev_send(k, f);
}

// Only slots with a non-zero kind are reported, each as index, kind and value.
void send_breaks(kn_kernel *k, uint8_t seq)
{
    frame f(0x92, seq);
    for (int i = 0; i < SLOTS; i++) {
        const kn_break_slot *s = &k->dev.breaks[i];
        if (!s->kind) continue;
        f.u8((uint32_t)i);
        f.u8(s->kind);
        f.u32((uint32_t)s->value);
    }
    dev_send(k, f);
}

void send_trace(kn_kernel *k, uint8_t seq, uint32_t first, int count)
{
    // Each entry takes 20 bytes, so 12 entries plus the 7 bytes around them give 247, within
    // OUT_MAX. next tells the client where to ask again.
    kn_trace_entry e[12];
    uint32_t next = first;
    int n = kn_trace_read(k, first, e, count < 12 ? count : 12, &next);
    frame f(0xA0, seq);
    f.u32(next);
    f.u8((uint32_t)n);
    for (int i = 0; i < n; i++) {
        f.u32(e[i].ms);
        f.u16(e[i].us);
        f.u8(e[i].kind);
        f.u8(e[i].a);
        f.u32((uint32_t)e[i].v1);
        f.u32((uint32_t)e[i].v2);
        f.u32(e[i].seq);
    }
    dev_send(k, f);
}

uint32_t le32(const uint8_t *p)
{
    return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

void request_cycle_start(kn_kernel *k)
{
    // Only raises the cycle-start request on channel 0. Acting on it happens where requests are
    // read.
    __atomic_fetch_or(&k->ch[0].requests, (uint32_t)KN_RQ_CYCLE_START, __ATOMIC_RELAXED);
}

// A decoded frame with a good CRC; len counts type, sequence and CRC.
void handle(kn_kernel *k, const uint8_t *p, int len)
{
    kn_dev *d = &k->dev;
    uint8_t type = p[0], seq = p[1];
    const uint8_t *a = p + 2;
    // Fixed lengths include type, sequence and CRC. Type 16 takes 10 bytes: 2 header, slot, kind,
    // a 4-byte value and 2 CRC. Types not listed are not length-checked.
    static const struct { uint8_t type, len; } fixed[] = {{3, 6}, {16, 10}, {17, 5}, {32, 9}, {33, 8}};
    for (auto &x : fixed)
        if (x.type == type && x.len != len) return nak(k, type, seq, NAK_LENGTH);
    switch (type) {
    case 1: return send_info(k, seq);
    case 2: return send_state(k, seq);
    case 3:
        d->interval_ms = (uint16_t)(a[0] | a[1] << 8);
        // A next time of 0 makes the next poll send the state at once.
        d->next_state = 0;
        return ack(k, type, seq);
    case 16:
        // Kind 1 matches a line number and kind 2 a tag in kn_dev_break_check. Kind 0 leaves the
        // slot unused.
        if (a[0] >= SLOTS || a[1] >= 3) return nak(k, type, seq, NAK_ARG);
        d->breaks[a[0]].kind = a[1];
        d->breaks[a[0]].value = (int32_t)le32(a + 2);
        return ack(k, type, seq);
    case 17:
        // Slot 255 clears every slot.
        if (a[0] == 255)
            memset(d->breaks, 0, sizeof d->breaks);
        else if (a[0] < SLOTS)
            d->breaks[a[0]] = kn_break_slot{};
        else
            return nak(k, type, seq, NAK_ARG);
        return ack(k, type, seq);
    case 18: return send_breaks(k, seq);
    case 19:
        // Only a program held at a break is started again: a client never starts one the
        // operator holds or has not started.
        if (!d->halted) return nak(k, type, seq, NAK_ARG);
        d->step_mode = 0;
        request_cycle_start(k);
        return ack(k, type, seq);
    case 20:
        // Resumes a halted program in step mode, so the next block checked stops again.
        d->step_mode = 1;
        if (d->halted) request_cycle_start(k);
        return ack(k, type, seq);
    case 32: return send_trace(k, seq, le32(a), a[4]);
    case 33:
        k->trace_mask = le32(a);
        return ack(k, type, seq);
    default: return nak(k, type, seq, NAK_TYPE);
    }
}

void frame_end(kn_kernel *k)
{
    kn_dev *d = &k->dev;
    uint8_t p[FRAME_MAX];
    // A frame that overflowed, or holds no bytes, is discarded.
    int len = d->frame_overflow || !d->frame_len ? -1 : cobs_decode(d->frame, d->frame_len, p);
    d->frame_len = 0;
    d->frame_overflow = 0;
    // At least type, sequence and two CRC bytes are needed. A bad CRC drops the frame without
    // reply.
    if (len < 4 || kn_crc16(0xFFFF, p, len - 2) != (uint16_t)(p[len - 2] | p[len - 1] << 8)) return;
    handle(k, p, len);
}

} // namespace

bool kn_dev_rx(kn_kernel *k, uint8_t byte)
{
    kn_dev *d = &k->dev;
    // One slot stays empty. With the ring full, false is returned and the byte is not stored.
    uint16_t w = d->rx_w, next = (uint16_t)((w + 1) % RX_RING);
    if (next == kn_load16(&d->rx_r)) return false;
    d->rx[w] = byte;
    kn_store16(&d->rx_w, next);
    kn_changed(k);
    return true;
}

int kn_dev_tx_take(kn_kernel *k, uint8_t *buf, int n)
{
    kn_dev *d = &k->dev;
    uint16_t r = d->tx_r, w = kn_load16(&d->tx_w);
    int taken = 0;
    if (r == w) return 0;
    // Copies at most n bytes, up to the write index read once at the start.
    for (; taken < n && r != w; taken++, r = (uint16_t)((r + 1) % TX_RING)) buf[taken] = d->tx[r];
    kn_store16(&d->tx_r, r);
    if (taken) kn_changed(k);
    return taken;
}

// Out of line: the idle pass does not pay for its frame.
static __attribute__((noinline)) void dev_poll_work(kn_kernel *k)
{
    kn_dev *d = &k->dev;
    uint16_t r0 = d->rx_r, w0 = d->tx_w;
    // The write index is read once, so bytes arriving meanwhile wait for the next pass. A zero
    // byte ends a frame. Bytes past FRAME_MAX mark it overflowed until that zero.
    for (uint16_t r = d->rx_r, w = kn_load16(&d->rx_w); r != w; r = d->rx_r) {
        uint8_t b = d->rx[r];
        kn_store16(&d->rx_r, (uint16_t)((r + 1) % RX_RING));
        if (b == 0)
            frame_end(k);
        else if (d->frame_len < FRAME_MAX)
            d->frame[d->frame_len++] = b;
        else
            d->frame_overflow = 1;
    }
    if (d->report_pending) {
        d->report_pending = 0;
        send_break(k);
    }
    if (d->interval_ms && k->port && k->port->now) {
        uint64_t now = kn_now(k);
        if (now >= d->next_state) {
            // The period is clock x interval_ms / 1000, taken to 48 bits. A clock of 1000000 at
            // 100 ms gives 100000.
            uint64_t span = ((uint64_t)k->port->clock * d->interval_ms) & 0xFFFFFFFFFFFFull;
            d->next_state = now + span / 1000;
            send_state(k, 0);
        }
    }
    // Others are told of the change only when bytes were read or a frame was queued.
    if (d->rx_r != r0 || d->tx_w != w0) kn_changed(k);
}

// Most passes bring no byte, no report and no timed state.
bool kn_dev_idle(const kn_kernel *k)
{
    const kn_dev *d = &k->dev;
    // A timed state report keeps every pass busy so the time can be checked.
    return d->rx_r == kn_load16(&d->rx_w) && !d->report_pending && !d->interval_ms;
}

void kn_dev_poll(kn_kernel *k)
{
    if (!kn_dev_idle(k)) dev_poll_work(k);
}

void kn_dev_reset(kn_kernel *k)
{
    kn_dev *d = &k->dev;
    // Breakpoints and the timed state interval survive a reset.
    d->step_mode = d->halted = d->active = d->report_pending = 0;
}

void kn_dev_detached(kn_kernel *k)
{
    // A partial frame and unread bytes are thrown away, breakpoints cleared and timed state
    // stopped.
    kn_dev *d = &k->dev;
    d->step_mode = 0;
    d->interval_ms = 0;
    d->frame_len = 0;
    d->frame_overflow = 0;
    kn_store16(&d->rx_r, kn_load16(&d->rx_w));
    memset(d->breaks, 0, sizeof d->breaks);
}

uint32_t kn_dev_break_check(kn_kernel *k, uint32_t line_number, uint32_t tag)
{
    kn_dev *d = &k->dev;
    // The held block coming back after a resume or a step (even once step mode is off).
    if (d->active && (uint32_t)d->break_line == line_number && (uint32_t)d->break_tag == tag) {
        d->active = d->halted = 0;
        return 0;
    }
    int slot = STEP_SLOT;
    for (int i = 0; i < SLOTS; i++) {
        const kn_break_slot *s = &d->breaks[i];
        // Line breaks match only positive line numbers, and tag breaks only non-zero tags.
        if ((s->kind == 1 && (int32_t)line_number > 0 && s->value == (int32_t)line_number) ||
            (s->kind == 2 && tag && (uint32_t)s->value == tag)) {
            slot = i;
            break;
        }
    }
    // No slot matched and step mode is off, so the block runs.
    if (slot == STEP_SLOT && !d->step_mode) return 0;
    // The halt waits until the machine is idle and motion has run out, so it lands between blocks.
    if (k->state != KN_IDLE || !kn_motion_idle(k)) return KN_BUSY;
    d->active = 1;
    // Step mode is cleared, so each step command stops only one further block.
    d->step_mode = 0;
    d->halted = 1;
    d->break_line = (int32_t)line_number;
    d->break_tag = (int32_t)tag;
    d->slot = (uint8_t)slot;
    // The break report goes out on the next poll.
    d->report_pending = 1;
    kn_state_set(k, KN_HOLD);
    k->hold_sub = 0;
    kn_out_msg(k, KN_CH_ALL, "Break");
    kn_trace(k, KN_TR_DEVICE, (uint8_t)slot, (int32_t)line_number, (int32_t)tag);
    kn_changed(k);
    return KN_BUSY;
}
