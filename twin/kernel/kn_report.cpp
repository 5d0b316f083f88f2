// Reports. Hosts parse these texts, so every field and separator is fixed to the character.
// Short reports are written at once; the long listings are jobs that write one line per pass
// while the transmit ring has room for it.
#include "kn_report.h"

#include <string.h>

#include "kn_channel.h"
#include "kn_file.h"
#include "kn_ngc_target.h"
#include "kn_planner.h"
#include "kn_probe.h"
#include "kn_settings.h"
#include "kn_spindle.h"
#include "kn_state.h"
#include "kn_text.h"
#include "kn_tool.h"

// Multiplying millimetres by this factor (1/25.4) gives inches.
#define INCH 0.03937008f
// Bit i of a pin word is printed as character i of this string. A space means the bit has no
// letter and is skipped, so each of the 16 bits maps to at most one letter.
#define PIN_LETTERS "RHSDLTEOFM Q  P "

static const char *const coord_names[KN_COORD_SYSTEMS] = {"G54", "G55", "G56",   "G57",  "G58",
                                                          "G59", "G59.1", "G59.2", "G59.3"};

// Falls back to 0 (G54) for an out-of-range index, so indexing the name tables and the coord array
// stays in bounds.
static int coord_system(const kn_kernel *k)
{
    return k->gc.coord_system < KN_COORD_SYSTEMS ? k->gc.coord_system : 0;
}

// A value as a whole number for a report: truncated, 0 below 1 or for no number, and the
// largest u32 above it (a plain cast of a larger value is undefined).
static uint32_t report_whole(double v)
{
    // The negated test also sends NaN here, because every comparison with NaN is false. A value of
    // 5e9 gives 4294967295.
    if (!(v > 0)) return 0;
    return v < 4294967296.0 ? (uint32_t)v : 4294967295u;
}

static bool encoder_speed(const kn_kernel *k) { return k->port->encoder && k->set.spindle_ppr > 0; }

// Decides whether the status report shows a live feed and which countdown period is used. In the
// tool state, only movement in progress or queued motion counts as busy.
static bool busy(kn_kernel *k)
{
    switch (k->state) {
    case KN_HOME: case KN_RUN: case KN_HOLD: case KN_JOG: case KN_DOOR: return true;
    case KN_TOOL: return k->mo.moving || kn_motion_queued(k);
    default: return false;
    }
}

// Inches are written with 4 decimals and millimetres with 3.
static char *put_mm(const kn_kernel *k, char *dst, double mm)
{
    return k->set.report_inches ? kn_put_float(dst, 4, (float)mm * INCH) : kn_put_float(dst, 3, (float)mm);
}

// Each channel's next status report carries the added bits. Only the low 16 bits survive the cast.
void kn_report_add(kn_kernel *k, uint32_t bits)
{
    for (kn_channel &c : k->ch) c.report |= (uint16_t)bits;
}

void kn_report_banner(kn_kernel *k, int ch)
{
    kn_out_gated(k, ch, "\r\nGrbl 1.1f ['$' or '$HELP' for help]\r\n");
    kn_channel *c = &k->ch[ch];
    // Zeroing both countdowns makes the next status report on this channel due for the override
    // field and the offset field at once.
    c->report |= 0x008C;
    c->ov_countdown = c->wco_countdown = 0;
}

// Each machine position is derived from steps. Each offset is coord + G92 + tool-length offset,
// with every term cast to float before summing. For a turned system, X and Y offsets are
// recomputed as machine minus work, so work = machine - offset still holds. With the height map
// on, its dz is added to the Z offset and returned.
void kn_report_offsets(kn_kernel *k, double *machine, double *offset, double *dz)
{
    const kn_modal *g = &k->gc;
    int cs = coord_system(k);
    *dz = 0;
    for (int i = 0; i < k->axes; i++) {
        float spm = k->set.steps_per_mm[i];
        // A steps-per-mm of 0 or below reports 0 instead of dividing.
        machine[i] = spm > 0 ? k->steps[i] / (double)spm : 0;
        offset[i] = (float)g->coord[cs][i] + (float)g->g92[i] + (float)g->tlo[i];
    }
    if (k->axes >= 2 && kn_ngc_turned(k, cs)) {
        double wx, wy;
        kn_ngc_work_xy(k, cs, &wx, &wy, machine[0], machine[1]);
        offset[0] = machine[0] - wx;
        offset[1] = machine[1] - wy;
    }
    if (k->hm.on && k->axes >= 3) {
        *dz = kn_hm_dz(k, machine[0], machine[1]);
        offset[2] += *dz;
    }
}

// ---------------------------------------------------------------------------------------------
// Status report fields, in the order they appear.

struct status_ctx {
    // Carries one report's state between the field writers. put_position fills machine and offset,
    // and put_to_go and put_work_offset read them later, so the position field must be written
    // first.
    int ch;
    bool full;
    uint16_t rq;               // the report word for this report
    bool busy;
    // keep_wco marks an offset field that was due but deferred. It is turned into report bit
    // 0x0001 after sending, which forces the field into the next report.
    bool show_ov, show_wco, keep_wco;
    double machine[KN_AXES_MAX], offset[KN_AXES_MAX];
};

static char *put_position(kn_kernel *k, char *p, status_ctx *s)
{
    double dz, pos[KN_AXES_MAX];
    kn_report_offsets(k, s->machine, s->offset, &dz);
    // Status-report setting bit 0x0001 picks machine position. Otherwise work position is machine
    // minus offset.
    bool mpos = k->set.status_report & 0x0001;
    for (int i = 0; i < k->axes; i++) pos[i] = mpos ? s->machine[i] : s->machine[i] - s->offset[i];
    return kn_put_axes_d(k, kn_put(p, mpos ? "|MPos:" : "|WPos:"), pos);
}

static char *put_buffers(kn_kernel *k, char *p, int ch)
{
    // One slot is subtracted when the channel has dropped input, and the result is clamped at 0.
    int rx = kn_rx_free(k, ch) - (k->ch[ch].dropped ? 1 : 0);
    p = kn_put_u32(kn_put(p, "|Bf:"), (uint32_t)kn_motion_free(k));
    *p++ = ',';
    return kn_put_u32(p, (uint32_t)(rx < 0 ? 0 : rx));
}

static char *put_to_go(kn_kernel *k, char *p, const status_ctx *s)
{
    const float *target = kn_motion_target(k);
    // With no motion target, the DTG field is left out entirely.
    if (!target) return p;
    double dtg[KN_AXES_MAX];
    for (int i = 0; i < k->axes; i++) dtg[i] = target[i] - s->machine[i];
    return kn_put_axes_d(k, kn_put(p, "|DTG:"), dtg);
}

static char *put_feed_speed(kn_kernel *k, char *p, const status_ctx *s)
{
    float f = k->mo.report_feed;
    if (k->set.report_inches) f /= 25.4f;
    // The feed shows 0 unless busy. The speed is rounded by adding 0.5 before truncation, so 999.6
    // is printed as 1000. A third value, the measured speed, appears only with a VFD or a usable
    // encoder.
    uint32_t feed = s->busy ? report_whole(f) : 0;
    if (!kn_spindle_variable(k)) return kn_put_u32(kn_put(p, "|F:"), feed);
    float speed = 0;
    if (k->sp.dir) speed = kn_laser(k) ? k->sp.laser_power : k->sp.speed;
    p = kn_put_u32(kn_put(p, "|FS:"), feed);
    *p++ = ',';
    p = kn_put_u32(p, report_whole(speed + 0.5f));
    if (kn_has_vfd(k) || encoder_speed(k)) {
        *p++ = ',';
        p = kn_put_u32(p, report_whole(kn_spindle_actual(k) + 0.5f));
    }
    return p;
}

static char *put_pins(kn_kernel *k, char *p, const status_ctx *s)
{
    char letters[24], *l = letters;
    uint16_t control = kn_control_active(k);
    // When control bit 0x400 is set, limit letters are suppressed. That bit is masked off below,
    // and its letter slot is a space anyway.
    if (!(control & 0x400)) {
        uint8_t limits = kn_limits_active(k);
        for (int i = 0; i < k->axes; i++)
            if (limits & (1u << i)) *l++ = "XYZABC"[i];
    }
    uint32_t bits = control & ~0x400u;
    // Extra states are folded into the pin word. For example, single block sets bit 11, which
    // prints 'Q', and report bit 0x1000 sets bit 2, which prints 'S'.
    if (k->single_block) bits |= 0x0800;
    if (k->opt_stop) bits |= 0x0020;
    if (k->block_delete) bits |= 0x0010;
    if (kn_probe_active(k)) bits |= 0x4000;
    if (s->rq & 0x1000) bits |= 0x0004;
    for (int i = 0; i < 16; i++)
        if ((bits & (1u << i)) && PIN_LETTERS[i] != ' ') *l++ = PIN_LETTERS[i];
    *l = 0;
    // With no letters at all, no Pn field is written.
    return l == letters ? p : kn_put(kn_put(p, "|Pn:"), letters);
}

// The override field is shown when its countdown reaches 0 or report bit 0x0002 or 0x8000 forces
// it. The countdown then restarts at 19 when busy or 9 when idle, giving every 20th or 10th
// report. When idle, a pending count is capped at 9, so a machine that stops waits no longer than
// the idle period.
static void decide_overrides(kn_kernel *k, kn_channel *c, status_ctx *s)
{
    if (!(k->set.status_report & 0x0040)) return;
    if (c->ov_countdown == 0 || (s->rq & (0x0002 | 0x8000))) {
        c->ov_countdown = s->busy ? 19 : 9;
        s->show_ov = true;
        if (!s->full) {
            // In a partial report, showing overrides also requests the accessory field when the
            // spindle runs or coolant is on. A coolant_out of 255 counts as off.
            if (k->sp.dir) s->rq |= 0x0004;
            if (k->sp.coolant_out != 255 && k->sp.coolant_out) s->rq |= 0x0008;
        }
    } else {
        c->ov_countdown--;
        if (k->state == KN_IDLE && c->ov_countdown > 9) c->ov_countdown = 9;
    }
}

static char *put_work_offset(kn_kernel *k, kn_channel *c, char *p, status_ctx *s)
{
    if (!(k->set.status_report & 0x0020)) return p;
    bool turned = k->axes >= 2 && kn_ngc_turned(k, coord_system(k));
    // When the offset is due but overrides already appear in this report and no forcing bit is
    // set, the offset waits one report. The countdown is not reset, so the two fields share a
    // report only when forced. The period restarts at 29 when busy or 9 when idle.
    if (c->wco_countdown == 0 || (s->rq & (0x0001 | 0x0100 | 0x0800 | 0x8000))) {
        if (s->show_ov && !(s->rq & (0x0100 | 0x0800 | 0x8000))) {
            s->keep_wco = true;
        } else {
            c->wco_countdown = s->busy ? 29 : 9;
            s->show_wco = true;
        }
    } else {
        c->wco_countdown--;
        if (k->state == KN_IDLE && c->wco_countdown > 9) c->wco_countdown = 9;
    }
    // A turned coordinate system writes WCO in every report, whether or not it is due.
    if (!s->show_wco && !turned) return p;
    p = kn_put_axes_d(k, kn_put(p, "|WCO:"), s->offset);
    if (s->rq & 0x0100) p = kn_put(kn_put(p, "|WCS:"), coord_names[coord_system(k)]);
    return p;
}

static char *put_accessories(kn_kernel *k, char *p, const status_ctx *s)
{
    // The field appears for report bits 0x0004, 0x0008 or 0x0010, or for a pending tool change.
    // Spindle direction 2 prints 'C' and any other running direction prints 'S'.
    if (!(s->rq & 0x001C) && !k->tool_change_pending) return p;
    uint8_t coolant = k->sp.coolant_out == 255 ? 0 : k->sp.coolant_out;
    p = kn_put(p, "|A:");
    if (k->sp.dir) *p++ = k->sp.dir == 2 ? 'C' : 'S';
    if (coolant & 1) *p++ = 'F';
    if (coolant & 2) *p++ = 'M';
    // 'T' marks the pending change only when report bit 0x0010 is clear.
    if (k->tool_change_pending && !(s->rq & 0x0010)) *p++ = 'T';
    *p = 0;
    return p;
}

static char *put_homed(kn_kernel *k, char *p)
{
    uint8_t all;
    // When no axes are returned, homing setting bits 0x22 decide whether the field appears at all,
    // and the full set is checked instead. H:1 needs every checked axis homed, and the raw homed
    // mask follows when bit 0x02 is set.
    uint8_t axes = kn_homing_axes(k, &all);
    if (!axes) {
        if (!(k->set.homing & 0x22)) return p;
        axes = all;
    }
    p = kn_put(p, (k->homed & axes) == axes ? "|H:1" : "|H:0");
    if (k->set.homing & 0x02) {
        *p++ = ',';
        p = kn_put_u32(p, k->homed);
    }
    return p;
}

static char *put_flags(kn_kernel *k, char *p, const status_ctx *s)
{
    if (s->rq & 0x0200) {
        p = kn_put(p, "|Sc:");
        for (int i = 0; i < 3; i++)
            if (k->gc.scale[i] != 1) *p++ = "XYZ"[i];
        *p = 0;
    }
    // Printed only when an autoreport period is set: with the period when auto reporting is on,
    // and bare when it is off.
    if ((s->rq & (0x8000 | 0x0040)) && k->set.autoreport_ms) {
        p = k->auto_report ? kn_put_u32(kn_put(p, "|AR:"), k->set.autoreport_ms) : kn_put(p, "|AR");
    }
    if (s->rq & 0x0040) p = kn_put(p, k->mpg_mode ? "|MPG:1" : "|MPG:0");
    if (s->rq & 0x0020) p = put_homed(k, p);
    if ((s->rq & 0x4000) && k->set.mode == 2) p = kn_put(p, k->gc.diameter ? "|D:1" : "|D:0");
    if (s->rq & 0x0010) p = kn_put_i32(kn_put(p, "|T:"), k->gc.current_tool);
    if (s->rq & 0x0400) p = kn_put(p, "|P:0");
    if (s->rq & 0x0080) p = kn_put(p, (k->tool_ref.flags & 4) ? "|TLR:1" : "|TLR:0");
    return p;
}

static char *put_input_wait(kn_kernel *k, char *p, const status_ctx *s)
{
    // Each channel owns one mask bit. The In field is skipped while the result is -2. Writing it
    // clears only this channel's bit, so other channels still get the same result.
    uint8_t bit = (uint8_t)(1u << s->ch);
    if (!((k->aux.report_mask & bit) || s->full) || k->aux.report_result == -2) return p;
    p = kn_put_i32(kn_put(p, "|In:"), k->aux.report_result);
    k->aux.report_mask &= (uint8_t)~bit;
    return p;
}

static char *put_load(kn_kernel *k, char *p, const status_ctx *s)
{
    if (!kn_has_vfd(k)) return p;
    // The spindle report is refreshed on every status report that has a VFD. The load field
    // follows only when the load changed or report bit 0x2000 or 0x8000 forces it.
    kn_spindle_report(k);
    float load;
    bool changed = kn_spindle_load_changed(k, &load);
    if (!changed && !(s->rq & (0x2000 | 0x8000))) return p;
    return kn_put_float(kn_put(p, "|Sl:"), 1, load);
}

static char *put_tail(kn_kernel *k, char *p, const status_ctx *s)
{
    p = kn_file_report(k, p);
    if (s->full) {
        p = kn_put(p, "|FW:Ferrowvale");
        // In a full report, $C:1 is added for a critical state, an emergency stop at start, or
        // sleep.
        if (k->critical || k->estop_at_start || k->state == KN_SLEEP) p = kn_put(p, "|$C:1");
    }
    return kn_put(p, ">\r\n");
}

// With a handwheel port, the other side of the link sees the report too.
static void send_report(kn_kernel *k, int ch, const char *text)
{
    kn_out_gated(k, ch, text);
    if (!k->port->mpg_port) return;
    // Reports on channels 0 and 1 are mirrored to channel 2. A report on channel 2 is mirrored to
    // channel 0 only in handwheel mode. The copy is sent only when the whole text fits, so it is
    // never cut.
    int other = ch != 2 ? 2 : (k->mpg_mode ? 0 : -1);
    if (other >= 0 && kn_out_room(k, other) >= (int)strlen(text)) kn_out_gated(k, other, text);
}

static void send_modes(kn_kernel *k, int ch);

void kn_report_status(kn_kernel *k, int ch, bool full)
{
    kn_channel *c = &k->ch[ch];
    status_ctx s = {};
    s.ch = ch;
    s.full = full;
    s.rq = c->report;
    s.busy = busy(k);
    uint16_t sr = k->set.status_report;

    char text[1024], *p = kn_put(text, "<");
    p = kn_put_state(k, p, full);
    p = put_position(k, p, &s);
    if (sr & 0x0002) p = put_buffers(k, p, ch);
    if (sr & 0x0004) {
        uint32_t line = kn_motion_line_number(k);
        if ((int32_t)line > 0) p = kn_put_u32(kn_put(p, "|Ln:"), line);
    }
    if (sr & 0x2000) p = put_to_go(k, p, &s);
    if (sr & 0x0008) p = put_feed_speed(k, p, &s);
    if (sr & 0x0010) p = put_pins(k, p, &s);
    // The forcing bits are added after the pin field, so put_pins sees only the channel's own
    // report word, while every later field treats a full report as forced.
    if (full) s.rq |= 0xC7FC;
    decide_overrides(k, c, &s);
    p = put_work_offset(k, c, p, &s);
    if (s.show_ov) {
        p = kn_put_u32(kn_put(p, "|Ov:"), k->ov_feed);
        *p++ = ',';
        p = kn_put_u32(p, k->ov_rapid);
        *p++ = ',';
        p = kn_put_u32(p, k->ov_spindle);
    }
    p = put_accessories(k, p, &s);
    p = put_flags(k, p, &s);
    p = put_input_wait(k, p, &s);
    p = put_load(k, p, &s);
    put_tail(k, p, &s);

    send_report(k, ch, text);
    // The channel's report word is consumed by this report. Bits added later by kn_report_add
    // accumulate until the next one.
    c->report = s.keep_wco ? 0x0001 : 0;
    // With setting bit 0x0200, the modal line follows each status report, but send_modes writes it
    // only when it changed.
    if (sr & 0x0200) send_modes(k, ch);
}

// ---------------------------------------------------------------------------------------------
// "[GC:" line.

static char *put_modes(kn_kernel *k, char *p)
{
    // Every table below is indexed by a modal value and clamped to entry 0 when out of range.
    static const char *const motions[22] = {
        "G0", "G1", "G2", "G3", "G5", "G5.1", "G33", "G33.1", "G76", "G38.2", "G38.3",
        "G38.4", "G38.5", "G73", "G81", "G82", "G83", "G84", "G85", "G86", "G89", "G80"};
    static const char *const feed_modes[3] = {" G94", " G93", " G95"};
    static const char *const tlo_modes[4] = {" G49", " G43", " G43.1", " G43.2"};
    static const char *const comp_modes[3] = {" G40", " G41", " G42"};
    static const char *const spindles[3] = {" M5", " M3", " M4"};
    const kn_modal *g = &k->gc;
    bool lathe = k->set.mode == 2;
    p = kn_put(kn_put(p, "[GC:"), g->motion < 22 ? motions[g->motion] : "G0");
    p = kn_put(kn_put(p, " "), coord_names[coord_system(k)]);
    bool g92 = false;
    // G92 is listed only when some axis has a nonzero G92 value.
    for (int i = 0; i < k->axes; i++) g92 |= g->g92[i] != 0;
    if (g92) p = kn_put(p, " G92");
    if (lathe) p = kn_put(p, g->diameter ? " G7" : " G8");
    p = kn_put(p, g->plane == 1 ? " G18" : g->plane == 2 ? " G19" : " G17");
    p = kn_put(p, g->inch ? " G20" : " G21");
    p = kn_put(p, g->incremental ? " G91" : " G90");
    p = kn_put(p, feed_modes[g->feed_mode < 3 ? g->feed_mode : 0]);
    if (lathe && kn_spindle_variable(k)) p = kn_put(p, g->css ? " G96" : " G97");
    p = kn_put(p, comp_modes[g->cutter_comp < 3 ? g->cutter_comp : 0]);
    p = kn_put(p, tlo_modes[g->tlo_mode < 4 ? g->tlo_mode : 0]);
    p = kn_put(p, g->retract_r ? " G99" : " G98");
    if (g->scaling) {
        p = kn_put(p, " G51:");
        for (int i = 0; i < 3; i++)
            if (g->scale[i] != 1) *p++ = "XYZ"[i];
        *p = 0;
    } else {
        p = kn_put(p, " G50");
    }
    p = kn_put(p, spindles[g->spindle < 3 ? g->spindle : 0]);
    if (k->tool_change_pending) p = kn_put(p, " M6");
    // Coolant bit 1 prints M7 and bit 0 prints M8; neither prints M9.
    if (g->coolant & 2) p = kn_put(p, (g->coolant & 1) ? " M7 M8" : " M7");
    else p = kn_put(p, (g->coolant & 1) ? " M8" : " M9");
    if (g->override_disable & 1) p = kn_put(p, " M50");
    if (g->override_disable & 2) p = kn_put(p, " M51");
    if (g->override_disable & 4) p = kn_put(p, " M53");
    // M56 needs both parking bit 4 and override-disable bit 8.
    if ((k->set.parking & 4) && (g->override_disable & 8)) p = kn_put(p, " M56");
    p = kn_put_i32(kn_put(p, " T"), g->current_tool);
    double feed = k->set.report_inches ? g->feed / 25.4 : g->feed;
    p = kn_put_u32(kn_put(p, " F"), report_whole(feed));
    if (kn_spindle_variable(k)) p = kn_put_u32(kn_put(p, " S"), report_whole(g->speed + 0.5));
    return kn_put(p, "]\r\n");
}

static void tlo_pairs(const kn_kernel *k, double out[3][2])
{
    // The pairs are zeroed first so the hash and memcmp below see fixed bytes. The second column
    // of each pair is always 0.
    memset(out, 0, sizeof(double[3][2]));
    for (int i = 0; i < 3 && i < k->axes; i++) out[i][0] = k->gc.tlo[i];
}

static uint32_t fnv(uint32_t h, const void *data, size_t n)
{
    const uint8_t *b = static_cast<const uint8_t *>(data);
    // Each byte is XORed in and then multiplied by the prime, in the FNV-1a order. The seed is
    // given by the caller.
    for (size_t i = 0; i < n; i++) h = (h ^ b[i]) * 16777619u;
    return h;
}

static char *put_tlo(kn_kernel *k, char *p)
{
    return kn_put(kn_put_axes_d(k, kn_put(p, "[TLO:"), k->gc.tlo), "]\r\n");
}

static void send_modes(kn_kernel *k, int ch)
{
    char line[400];
    put_modes(k, line);
    double tlo[3][2];
    tlo_pairs(k, tlo);
    uint32_t h = fnv(0x811C9DC5u, line, strlen(line));
    h = fnv(h, tlo, sizeof tlo);
    // Folding in whether macros exist resends the line when macro_count moves between zero and
    // nonzero, even though the text stays the same.
    h = (h ^ (k->macro_count > 0 ? 1u : 0u)) * 16777619u;

    kn_channel *c = &k->ch[ch];
    // In handwheel mode everything goes to channel 2. Otherwise a request from channel 2 is
    // answered on channel 0, and a handwheel port also gets a copy of the GC line but not of the
    // TLO line.
    int to = k->mpg_mode ? 2 : (ch == 2 ? 0 : ch);
    bool copy = !k->mpg_mode && k->port->mpg_port && to != 2;
    // The fingerprint is stored under the requesting channel even when the line goes elsewhere. An
    // unchanged line and unchanged offsets send nothing.
    if (h != c->gc_fingerprint) {
        c->gc_fingerprint = h;
        kn_out_gated(k, to, line);
        if (copy) kn_out_gated(k, 2, line);
    }
    if (memcmp(tlo, c->tlo_sent, sizeof tlo) != 0) {
        memcpy(c->tlo_sent, tlo, sizeof tlo);
        put_tlo(k, line);
        kn_out_gated(k, to, line);
    }
}

// Always sends and leaves the fingerprint untouched, so the next automatic send still compares
// against the older state.
void kn_report_modes(kn_kernel *k, int ch)
{
    char line[400];
    put_modes(k, line);
    kn_out_gated(k, ch, line);
}

static char *put_probe(kn_kernel *k, char *p)
{
    double pos[KN_AXES_MAX];
    for (int i = 0; i < k->axes; i++) {
        float spm = k->set.steps_per_mm[i];
        pos[i] = spm > 0 ? k->probe.trigger[i] / (double)spm : 0;
    }
    p = kn_put_axes_d(k, kn_put(p, "[PRB:"), pos);
    // The contact flag follows the positions as :1 or :0.
    return kn_put(p, k->probe.contact ? ":1]\r\n" : ":0]\r\n");
}

void kn_report_probe(kn_kernel *k, int ch)
{
    char line[160];
    put_probe(k, line);
    // Unlike the other reports, this one uses kn_out instead of kn_out_gated.
    kn_out(k, ch, line);
}

// ---------------------------------------------------------------------------------------------
// Listing jobs: each step writes the job's next line when it fits, skipping lines that do not
// apply, and reports done after the last.

typedef bool (*line_fn)(kn_kernel *k, int item, char *line);   // false: nothing for this item

// Returns 1 when done and 0 otherwise. Items with no line are skipped in the same call. When free
// room is below room, step does not advance, so the same line is rebuilt on the next pass. For
// example, with 2 items and step 1 written, step becomes 2 and the call returns 1.
static int run_listing(kn_kernel *k, kn_job *job, int items, int room, line_fn fn)
{
    char line[512];
    while (job->step < items) {
        if (!fn(k, job->step, line)) {
            job->step++;
            continue;
        }
        if (kn_out_room(k, job->out_ch) < room) return 0;
        kn_out(k, job->out_ch, line);
        job->step++;
        return job->step >= items;
    }
    return 1;
}

// Tool items cover tools 1 to KN_TOOLS-1, one per item. The home, offset, probe and setter lines
// follow them.
enum { P_SCALE, P_COORDS, P_G28 = P_COORDS + KN_COORD_SYSTEMS, P_G30, P_G92, P_TOOLS,
       P_HOME = P_TOOLS + KN_TOOLS - 1, P_TLO, P_PRB, P_TLR, P_TLR_AT, P_END };

static char *put_position_line(kn_kernel *k, char *p, const char *name, const double *v)
{
    p = kn_put_axes_d(k, kn_put(kn_put(kn_put(p, "["), name), ":"), v);
    return p;
}

static bool params_line(kn_kernel *k, int item, char *p)
{
    const kn_modal *g = &k->gc;
    if (item == P_SCALE) {
        if (!g->scaling) return false;
        float scale[KN_AXES_MAX];
        // Only X, Y and Z have scale factors; other axes are listed as 1.
        for (int i = 0; i < KN_AXES_MAX; i++) scale[i] = i < 3 ? g->scale[i] : 1;
        p = kn_put_values(k, kn_put(p, "[G51:"), scale);
    } else if (item < P_G28) {
        int cs = item - P_COORDS;
        p = put_position_line(k, p, coord_names[cs], g->coord[cs]);
        // A rotation is appended only when it is nonzero.
        if (g->rotation[cs] != 0) p = kn_put_float(kn_put(p, ":"), 3, (float)g->rotation[cs]);
    } else if (item == P_G28 || item == P_G30 || item == P_G92) {
        const char *name = item == P_G28 ? "G28" : item == P_G30 ? "G30" : "G92";
        p = put_position_line(k, p, name, item == P_G28 ? g->g28 : item == P_G30 ? g->g30 : g->g92);
    } else if (item < P_HOME) {
        int t = item - P_TOOLS + 1;
        // Tool t is listed only when bit t-1 of the defined mask is set. Its offsets and radius
        // are read at index t.
        if (!(k->tools.defined & (1u << (t - 1)))) return false;
        p = kn_put_values(k, kn_put(kn_put_u32(kn_put(p, "[T:"), (uint32_t)t), "|"), k->tools.offset[t]);
        float r = k->tools.radius[t];
        p = k->set.report_inches ? kn_put_float(kn_put(p, "|"), 4, r * INCH) : kn_put_float(kn_put(p, "|"), 3, r);
        p = kn_put_u32(kn_put(p, "|6,0,0||"), (uint32_t)t);
    } else if (item == P_HOME) {
        if (!kn_homing_enabled(k)) return false;
        p = kn_put_u32(kn_put(put_position_line(k, p, "HOME", k->home_pos), ":"), k->homed);
    } else if (item == P_TLO) {
        p = kn_put_axes_d(k, kn_put(p, "[TLO:"), g->tlo);
    } else if (item == P_PRB) {
        // put_probe ends its own line, so this item returns before the shared closing.
        put_probe(k, p);
        return true;
    } else if (item == P_TLR) {
        if (!(k->tool_ref.flags & 4)) return false;
        float spm = k->set.steps_per_mm[2];
        p = put_mm(k, kn_put(p, "[TLR:"), spm > 0 ? k->tool_ref.steps[2] / (double)spm : 0);
    } else {
        if (!(k->tool_ref.flags & 4)) return false;
        double x, y;
        bool at = kn_tool_ref_at_setter(k, &x, &y);
        p = put_mm(k, kn_put(put_mm(k, kn_put(p, "[TLR@:"), x), ","), y);
        // The suffix is :2:1 when the tool is at the setter, else :2:0.
        p = kn_put(p, at ? ":2:1" : ":2:0");
    }
    kn_put(p, "]\r\n");
    return true;
}

int kn_job_params(kn_kernel *k, kn_job *job) { return run_listing(k, job, P_END, 160, params_line); }

static char *put_control_letters(char *p, uint16_t mask)
{
    for (int i = 0; i < 16; i++)
        if ((mask & (1u << i)) && PIN_LETTERS[i] != ' ') *p++ = PIN_LETTERS[i];
    *p = 0;
    return p;
}

static char *put_axis_letters(const kn_kernel *k, char *p)
{
    for (int i = 0; i < k->axes; i++) *p++ = "XYZABC"[i];
    *p = 0;
    return p;
}

static char *report_options(kn_kernel *k, char *p)
{
    const kn_port *b = k->port;
    const kn_settings *s = &k->set;
    struct { bool on; char letter; } opts[] = {
        {kn_spindle_variable(k), 'V'}, {true, 'N'}, {b->mist != 0, 'M'}, {(s->parking & 1) != 0, 'P'},
        {(s->homing & 8) != 0, 'Z'}, {(s->homing & 2) != 0, 'H'}, {(s->homing & 0x10) != 0, 'T'},
        {(s->probing_options & 1) != 0, 'A'}, {b->s_flag != 0, 'S'}, {(s->parking & 4) != 0, 'R'},
        {!(s->homing & 4), 'L'}, {(b->control_mask & KN_CTL_DOOR) != 0, '+'},
        {!(s->status_report & 0x100), 'W'}};
    p = kn_put(p, "[OPT:");
    for (auto &o : opts)
        if (o.on) *p++ = o.letter;
    // The axis count sits between fixed fields, and the option letters above appear in the order
    // of the table.
    p = kn_put_u32(kn_put(p, ",100,1024,"), k->axes);
    return kn_put(p, ",0");
}

static bool has_sd(const kn_kernel *k) { return kn_has_fs(k) && k->port->fs_removable; }
static bool has_ymodem(const kn_kernel *k) { return k->port->fs_create && k->port->fs_write; }

static char *put_new_options(kn_kernel *k, char *p)
{
    const kn_port *b = k->port;
    const kn_settings *s = &k->set;
    char *start = kn_put(p, "[NEWOPT:");
    p = kn_put(start, s->legacy_rt ? "ENUMS,RT+," : "ENUMS,RT-,");
    struct { bool on; const char *text; } opts[] = {
        {kn_homing_enabled(k), "HOME,"}, {(b->control_mask & KN_CTL_ESTOP) != 0, "ES,"},
        {b->mpg_port != 0, "MPG,"}, {s->mode == 2, "LATHE,"}, {b->reboot != nullptr, "REBOOT,"},
        {s->tool_change_mode != 4, "TC,"}, {b->encoder && s->spindle_ppr > 0, "SS,"}, {true, "SED,"},
        {b->rtc_get != nullptr, "RTC,"}, {has_sd(k), "SD,"}, {has_sd(k) && has_ymodem(k), "YM,"},
        {kn_has_fs(k) && !has_sd(k), "FS,"}, {kn_has_fs(k) && !has_sd(k) && has_ymodem(k), "YM,"}};
    for (auto &o : opts)
        if (o.on) p = kn_put(p, o.text);
    // The trailing comma is dropped only when something follows the tag.
    if (p > start && p[-1] == ',') *--p = 0;
    return p;
}

static char *put_capabilities(kn_kernel *k, char *p)
{
    const kn_port *b = k->port;
    static const char *const spindles[3] = {"none", "pwm", "vfd"};
    // Missing port strings print as "unknown", and an out-of-range spindle kind prints as "none".
    p = kn_put(kn_put(p, "[KNCAP:port="), b->port_kind ? b->port_kind : "unknown");
    p = kn_put(kn_put(p, ",pv=1,view=4,spindle="), spindles[b->spindle_kind < 3 ? b->spindle_kind : 0]);
    p = kn_put(p, b->encoder ? ",encoder=1" : ",encoder=0");
    p = kn_put(p, has_sd(k) ? ",sd=1" : ",sd=0");
    p = kn_put(p, b->mpg_port ? ",mpg=2" : ",mpg=0");
    // Aux counts print as 0 when the port lacks that kind of aux port.
    p = kn_put_u32(kn_put(p, ",aux="), b->aux_in ? b->aux_in_count : 0);
    p = kn_put_u32(kn_put(p, "/"), b->aux_out ? b->aux_out_count : 0);
    p = put_axis_letters(k, kn_put(p, "/0/0,axes="));
    p = kn_put(p, b->probe ? ",probe=1" : ",probe=0");
    p = kn_put(kn_put(p, ",link="), b->link_kind ? b->link_kind : "unknown");
    return kn_put(p, ",rot=1,hmap=1");
}

enum { I_VER, I_OPT, I_AXS, I_NEWOPT, I_FIRMWARE, I_SIGNALS, I_NVS, I_DRIVER, I_DRIVER_VERSION,
       I_DRIVER_OPTIONS, I_BOARD, I_KERNEL, I_KNCAP, I_MODBUS, I_VFD, I_PLUGIN, I_END };

static bool build_info_line(kn_kernel *k, int item, char *p)
{
    const kn_port *b = k->port;
    switch (item) {
    case I_VER: p = kn_put(kn_put(p, "[VER:Ferrowvale 1.1f.20260923:"), k->build_info); break;
    case I_OPT: p = report_options(k, p); break;
    case I_AXS: p = put_axis_letters(k, kn_put(kn_put_u32(kn_put(p, "[AXS:"), k->axes), ":")); break;
    case I_NEWOPT: p = put_new_options(k, p); break;
    case I_FIRMWARE: p = kn_put(p, "[FIRMWARE:Ferrowvale"); break;
    case I_SIGNALS: p = put_control_letters(kn_put(p, "[SIGNALS:"), b->control_mask); break;
    case I_NVS: p = kn_put(p, b->nvs_size && b->nvs_read ? "[NVS STORAGE:*FLASH" : "[NVS STORAGE:NONE"); break;
    case I_DRIVER: p = kn_put(kn_put(p, "[DRIVER:"), b->board_name ? b->board_name : ""); break;
    case I_DRIVER_VERSION: p = kn_put(kn_put(p, "[DRIVER VERSION:"), b->driver_version ? b->driver_version : ""); break;
    case I_DRIVER_OPTIONS:
        // Lines whose port text is null are skipped, and both VFD lines need a VFD. The default
        // case serves I_PLUGIN.
        if (!b->driver_options) return false;
        p = kn_put(kn_put(p, "[DRIVER OPTIONS:"), b->driver_options);
        break;
    case I_BOARD:
        if (!b->board_text) return false;
        p = kn_put(kn_put(p, "[BOARD:"), b->board_text);
        break;
    case I_KERNEL: p = kn_put(p, "[KERNEL:1.0.0+f9762e28586c"); break;
    case I_KNCAP: p = put_capabilities(k, p); break;
    case I_MODBUS:
    case I_VFD:
        if (!kn_has_vfd(k)) return false;
        p = kn_put(p, item == I_MODBUS ? "[PLUGIN:MODBUS" : "[PLUGIN:HUANYANG VFD");
        break;
    default:
        if (!b->plugin_text) return false;
        p = kn_put(kn_put(p, "[PLUGIN:"), b->plugin_text);
        break;
    }
    kn_put(p, "]\r\n");
    return true;
}

int kn_job_build_info(kn_kernel *k, kn_job *job) { return run_listing(k, job, I_END, 200, build_info_line); }

static bool startup_line(kn_kernel *k, int item, char *p)
{
    // Item 0 writes $N0= and item 1 writes $N1=. Both are always listed, even when empty.
    p = kn_put(kn_put(p, item ? "$N1=" : "$N0="), k->startup[item]);
    kn_put(p, "\r\n");
    return true;
}

int kn_job_startup_lines(kn_kernel *k, kn_job *job) { return run_listing(k, job, 2, 86, startup_line); }

static const struct {
    const char *name;
    uint8_t group;
} report_help_groups[] = {
    {"Aux ports", 18}, {"Axis", 43}, {"Control signals", 2}, {"Coolant", 5}, {"General", 1},
    {"Homing", 11}, {"Jogging", 14}, {"Limits", 3}, {"ModBus", 19}, {"Parking/Safety door", 13},
    {"Probing", 12}, {"Spindle", 6}, {"Stepper", 35}, {"Tool change", 9}, {"VFD", 37},
    {"X-axis", 44}, {"Y-axis", 45}, {"Z-axis", 46}, {"A-axis", 47}, {"B-axis", 48}, {"C-axis", 49}};

// A group counts when any available setting belongs to it. Groups 44 up to 44+axes-1 also count
// when any available axis setting exists, so with 3 axes groups 44 to 46 match, but 47 to 49 need
// a direct member.
static bool group_has_setting(const kn_kernel *k, uint8_t group)
{
    for (const kn_setting_def &row : kn_setting_defs) {
        if (!kn_setting_available(k, &row)) continue;
        if (row.group == group) return true;
        if ((row.flags & KN_SF_AXIS) && group >= 44 && group < 44 + k->axes) return true;
    }
    return false;
}

static bool report_help_line(kn_kernel *k, int item, char *p)
{
    // Item 0 is the header, and item n lists report_help_groups[n-1].
    if (item == 0) {
        kn_put(p, "Help topics:\r\n Commands\r\n Settings\r\n");
        return true;
    }
    if (!group_has_setting(k, report_help_groups[item - 1].group)) return false;
    kn_put(kn_put(kn_put(p, " "), report_help_groups[item - 1].name), "\r\n");
    return true;
}

int kn_job_help(kn_kernel *k, kn_job *job)
{
    return run_listing(k, job, 1 + (int)(sizeof report_help_groups / sizeof report_help_groups[0]), 64,
                       report_help_line);
}

#undef INCH
#undef PIN_LETTERS
