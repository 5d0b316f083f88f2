// Binary frames. One version 1 frame serves every mode 1 client; the common part of version 2
// is built once and only the curves section is made per client. Buffers are kept from frame to
// frame and emptied after each.
#include "ui/ui_binary.h"

#include <cmath>
#include <cstring>

#include "sim/sim.h"
#include "ui/ui_publish.h"
#include "ui/ui_state.h"
#include "ui/ws.h"

namespace {

// Once the gathered events pass 1 MiB, further events are only counted as dropped. The check comes
// before the append, so the buffer can end up one event over the limit.
constexpr size_t EVENTS_MAX = 1 << 20;

// Between frames, path holds raw path_sample_t records, curve holds raw curve_row_t records,
// events holds encoded event records and sections holds ready-made sections. v1 and v2 are the
// outgoing frames. Clearing resets only the lengths, so the storage is reused from frame to frame.
struct {
    jb_buf path, curve, events, sections, v1, v2;
    uint32_t n_events, dropped;
} B;

void put_f32(jb_buf *b, double v)
{
    // Narrows to single precision and writes the float's four bytes in memory order.
    float f = (float)v;
    jb_put(b, &f, 4);
}

void put_u16(jb_buf *b, uint32_t v)
{
    // Counts above the u16 range are clamped rather than wrapped: 70000 is written as 65535.
    uint16_t x = (uint16_t)(v > 65535 ? 65535 : v);
    jb_put(b, &x, 2);
}

void put_u32(jb_buf *b, uint32_t v) { jb_put(b, &v, 4); }

void pad4(jb_buf *b)
{
    static const char zero[4] = {};
    // Pads with zeros to the next multiple of four, so 13 bytes gain 3 to reach 16. This keeps
    // every section and record 4-aligned.
    if (b->len % 4) jb_put(b, zero, 4 - b->len % 4);
}

// Writes 4+2+2+8+36+8+4 = 64 bytes, which matches the constant put in the second u16. The
// positions and feed are narrowed to floats, while the time stays a full double.
void frame_header(jb_buf *b, const bridge_state_t *s, int version, uint32_t samples, uint32_t rows)
{
    jb_put(b, "KR5F", 4);
    put_u16(b, (uint32_t)version);
    put_u16(b, 64);
    jb_put(b, &s->t, 8);
    for (int a = 0; a < 3; a++) put_f32(b, s->pos[a]);
    for (int a = 0; a < 3; a++) put_f32(b, s->mpos[a]);
    for (int a = 0; a < 3; a++) put_f32(b, s->wpos[a]);
    put_f32(b, s->feed);
    put_f32(b, s->spindle.rpm);
    put_u16(b, samples);
    put_u16(b, rows);
}

void samples(jb_buf *b, double t0, uint32_t n)
{
    // Reads each gathered path sample as nine doubles. The first is the time, written relative to
    // t0 so it fits a float. Fields 1 to 7 go out as floats and field 8 as a u32, so each sample
    // takes 36 bytes.
    const double *v = (const double *)B.path.text;
    for (uint32_t i = 0; i < n; i++, v += 9) {
        for (int k = 0; k < 8; k++) put_f32(b, k ? v[k] : v[0] - t0);
        put_u32(b, (uint32_t)v[8]);
    }
}

uint8_t drive_code(const char *state)
{
    // A drive state's code is its index in this list, and any other text gives 255.
    static const char *const names[] = {"off", "boot", "disabled", "ready", "alarm"};
    for (int i = 0; i < 5; i++)
        if (!strcmp(state, names[i])) return (uint8_t)i;
    return 255;
}

void state_section(jb_buf *b, const bridge_state_t *s)
{
    // Builds a fixed 128-byte payload. The state text fills bytes 0 to 11 and has no terminator
    // when it is 12 characters long. Then come alarm and pending at 12, flags at 16, four bytes at
    // 20, overrides at 24, wcs at 30, integers at 32 and floats at 60. Drive codes sit at 124 to
    // 126 and the spindle drive code at 127.
    uint8_t p[128] = {};
    memcpy(p, s->state, strnlen(s->state, 12));
    uint16_t u16[2] = {(uint16_t)s->alarm, (uint16_t)s->ctl.pending};
    memcpy(p + 12, u16, 4);
    const uint8_t bits[26] = {s->mains,          s->v24,           s->mcu,          s->paused,
                              s->probe,          s->estop,         s->motorfault,   s->door,
                              s->estop_button,   s->ctl.flood,     s->ctl.mist,     s->ctl.sp,
                              s->ctl.ccw,        s->drives.km1,    s->drives.bus,   s->ctl.soft,
                              s->job.running,    s->cut.cutting,   s->setter_pressed, s->spindle.run,
                              s->spindle.talks,  s->job.macro.running, s->job.sb.on, s->drives.present,
                              s->geom.on,        s->cut.active};
    uint32_t flags = 0;
    // Bit i is set when entry i is nonzero, so flood (index 9) is bit 9.
    for (int i = 0; i < 26; i++) flags |= (uint32_t)(bits[i] != 0) << i;
    memcpy(p + 16, &flags, 4);
    p[20] = (uint8_t)s->homed;
    p[21] = (uint8_t)s->pos_valid;
    p[22] = (uint8_t)s->limits;
    p[23] = (uint8_t)s->max_inputs;
    uint16_t ov[3] = {(uint16_t)s->ctl.ov[0], (uint16_t)s->ctl.ov[1], (uint16_t)s->ctl.ov[2]};
    memcpy(p + 24, ov, 6);
    p[30] = (uint8_t)s->ctl.wcs;
    int32_t i32[8] = {s->ctl.tool, (int32_t)s->collisions, (int32_t)s->near.count, (int32_t)s->job.exec,
                      s->job.line, s->job.acked, s->job.lines, 0};
    // Copies 28 bytes, which is the first seven of the eight integers, filling bytes 32 to 59.
    memcpy(p + 32, i32, 28);
    const float f[16] = {(float)s->ctl.s,          (float)s->spindle.amps,   (float)s->spindle.load,
                         (float)s->ctl.tlo,        (float)s->speed,          (float)s->factor,
                         (float)s->drives.ferr[0], (float)s->drives.ferr[1], (float)s->drives.ferr[2],
                         (float)s->mpos_lag[0],    (float)s->mpos_lag[1],    (float)s->mpos_lag[2],
                         (float)s->cut.force,      (float)s->cut.margin,     (float)s->cut.removed,
                         (float)s->near.gap};
    memcpy(p + 60, f, 64);
    for (int a = 0; a < 3; a++) p[124 + a] = drive_code(s->drives.state[a]);
    // "ready" gives 2, "boot" gives 1 and anything else gives 0.
    p[127] = !strcmp(s->spindle.vfd, "ready") ? 2 : !strcmp(s->spindle.vfd, "boot") ? 1 : 0;
    section_append(b, 1, p, sizeof p);
}

// Section 3 for one client: the subscribed columns, thinned to its interval.
void curves_section(jb_buf *b, ws_sub_t *sub, double t0, uint32_t rows)
{
    uint8_t cols[14];
    int c = 0;
    // Bit k of the mask picks column k of the 14. For example, mask 0x6 picks columns 1 and 2. A
    // zero mask picks all 14.
    for (int k = 1; k <= 14; k++)
        if (!sub->mask || (sub->mask >> k & 1)) cols[c++] = (uint8_t)k;
    double interval = sub->interval > 0 ? sub->interval : 0.01;
    // The section length and row count are written as zero here and patched once the rows are
    // known.
    size_t start = b->len;
    uint16_t head[2] = {3, 0};
    jb_put(b, head, 4);
    put_u32(b, 0);
    size_t body = b->len;
    put_u16(b, (uint32_t)c);
    size_t count_at = b->len;
    put_u16(b, 0);
    jb_put(b, cols, (size_t)c);
    pad4(b);
    const double *v = (const double *)B.curve.text;
    uint32_t sent = 0;
    // Each curve row is 15 doubles: the time, then columns 1 to 14. At most 65535 rows go out
    // because the count is a u16.
    for (uint32_t i = 0; i < rows && sent < 65535; i++, v += 15) {
        // If the client's next due time lies more than two intervals past this row, the clock has
        // moved back. Resetting last then lets rows through again.
        if (sub->last > v[0] + 2 * interval) sub->last = 0;   // time went back
        // A row is kept once its time reaches the due time (with 1e-6 slack), and the next one is
        // due an interval later. With an interval of 0.01 and rows at 0, 0.004, 0.008 and 0.012,
        // the rows at 0 and 0.012 are sent.
        if (v[0] < sub->last - 1e-6) continue;
        put_f32(b, v[0] - t0);
        for (int k = 0; k < c; k++) put_f32(b, v[cols[k]]);
        sub->last = v[0] + interval;
        sent++;
    }
    // A null buffer means nothing was stored, so there is nothing to patch.
    if (!b->text) return;
    uint16_t n16 = (uint16_t)sent;
    memcpy(b->text + count_at, &n16, 2);
    // The length runs from the column count to the end of the rows and excludes the closing
    // padding, as section_append does.
    uint32_t len = (uint32_t)(b->len - body);
    memcpy(b->text + start + 4, &len, 4);
    pad4(b);
}

}   // namespace

void section_append(jb_buf *b, int type, const void *data, size_t len)
{
    // Header layout: type as u16, a zero u16, then the unpadded payload length as u32.
    uint16_t head[2] = {(uint16_t)type, 0};
    jb_put(b, head, 4);
    put_u32(b, (uint32_t)len);
    if (len) jb_put(b, data, len);
    pad4(b);
}

// The raw records are copied as they are and encoded only when the frame is built.
void ui_binary_sample(const path_sample_t *p) { jb_put(&B.path, p, sizeof *p); }
void ui_binary_row(const curve_row_t *r) { jb_put(&B.curve, r, sizeof *r); }
void ui_binary_workpiece(const void *data, size_t len) { section_append(&B.sections, 4, data, len); }

void ui_binary_clear(void)
{
    B.path.len = B.curve.len = B.events.len = B.sections.len = 0;
    B.n_events = B.dropped = 0;
}

// Records an event only while a version 2 client is connected. Each record is an 8-byte time in
// seconds (tick / SIM_HZ), kind, a zero byte, and the text length as low then high byte. The text
// follows with no terminator, padded to 4, so "abc" takes 16 bytes.
void ui_event(uint64_t tick, int kind, const char *text)
{
    if (!ws_binary_clients_v(2)) return;
    if (B.events.len > EVENTS_MAX) {
        B.dropped++;
        return;
    }
    double t = (double)tick / (double)SIM_HZ;
    size_t n = text ? strlen(text) : 0;
    if (n > 65535) n = 65535;
    uint8_t head[4] = {(uint8_t)kind, 0, (uint8_t)n, (uint8_t)(n >> 8)};
    jb_put(&B.events, &t, 8);
    jb_put(&B.events, head, 4);
    if (n) jb_put(&B.events, text, n);
    pad4(&B.events);
    B.n_events++;
}

void ui_publish_binary(void)
{
    // With no binary client connected, the gathered data is thrown away so it does not pile up.
    if (!ws_binary_clients()) return ui_binary_clear();
    static bridge_state_t st;
    fill_state(&st, ui_publish_speed());
    size_t ns = B.path.len / sizeof(path_sample_t), nr = B.curve.len / sizeof(curve_row_t);
    // Both counts are clamped to the u16 range, and only that many records are encoded.
    uint32_t samples_n = (uint32_t)(ns > 65535 ? 65535 : ns), rows_n = (uint32_t)(nr > 65535 ? 65535 : nr);
    if (ws_binary_clients_v(1)) {
        B.v1.len = 0;
        frame_header(&B.v1, &st, 1, samples_n, rows_n);
        samples(&B.v1, st.t, samples_n);
        const double *v = (const double *)B.curve.text;
        // Version 1 sends every curve row in full as 15 floats, with the time made relative to the
        // frame time.
        for (uint32_t i = 0; i < rows_n; i++, v += 15)
            for (int k = 0; k < 15; k++) put_f32(&B.v1, k ? v[k] : v[0] - st.t);
        if (B.v1.text) ws_broadcast_binary(B.v1.text, B.v1.len);
    }
    if (ws_binary_clients_v(2)) {
        B.v2.len = 0;
        // Version 2 gives 0 as the row count in the header because each client's rows travel in
        // its own section 3.
        frame_header(&B.v2, &st, 2, samples_n, 0);
        samples(&B.v2, st.t, samples_n);
        state_section(&B.v2, &st);
        if (B.n_events || B.dropped) {
            // Section 2 is the two u16 counts followed by the event records. The dropped count
            // lets a client see that events were lost.
            jb_buf ev = {};
            put_u16(&ev, B.n_events);
            put_u16(&ev, B.dropped);
            if (B.events.len) jb_put(&ev, B.events.text, B.events.len);
            section_append(&B.v2, 2, ev.text, ev.len);
            jb_free(&ev);
        }
        if (B.sections.len) jb_put(&B.v2, B.sections.text, B.sections.len);
        // Everything up to here is shared. Each client's frame is rebuilt by cutting back to this
        // length and appending only its curves.
        size_t common = B.v2.len;
        for (int i = 0, n = ws_slots(); i < n; i++) {
            // Only slots in binary mode 2 get a per-client frame.
            if (ws_slot_binary(i) != 2) continue;
            B.v2.len = common;
            curves_section(&B.v2, ws_slot_sub(i), st.t, rows_n);
            if (B.v2.text) ws_send_binary(i, B.v2.text, B.v2.len);
        }
    }
    ui_binary_clear();
}
