// Spindle drive: a Huanyang HY series VFD and its motor. Bus bytes arrive as events of the
// RS-485 line; the output, the rotor and the DC bus advance in a 1 ms tick that runs only while
// something moves, so an idle drive costs nothing.
#include "machine/hy.h"

#include <cinttypes>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "foundation/json.h"
#include "machine/plant.h"
#include "machine/plant_power.h"
#include "machine/spenc.h"
#include "sim/hil.h"
#include "sim/sim.h"
#include "sim/trace.h"

namespace {

// Count of drive parameters, PD000 to PD184; read_params caps numbers at 184 to match, and
// parameter numbers arriving over the bus or through hy_param are checked against it before
// indexing pd.
constexpr int NPD = 185;

// Configuration built by hy_load: the parameter words, bus timing, drive limits and motor
// constants derived from the nameplate. valid stays 0 until hy_load succeeds, and most entry
// points return early while it is 0.
struct hy_cfg {
    uint8_t valid;
    // Words as the drive stores them, a value in parameter units times pd_scale: PD005 of 400.00
    // Hz is held as 40000.
    uint16_t pd[NPD];
    double reply_latency_s, min_gap_s, boot_s, bus_capacitance_f, lu_v, control_off_v, control_w;
    double rated_current_a, oc_factor, overload_factor, overload_s, dc_bus_v, ou_v, ou_stall_v, loss_w;
    double slip_hz;
    int32_t pole_pairs;
    double rated_torque_nm, no_load_current_a, current_scale, rated_power_w, breakdown_torque_nm;
    double breakdown_slip_rad_s, volts_per_hz, inertia_kgm2, friction_nm, viscous_nms, rated_motor_a;
};

// Live drive and motor state, cleared whole by hy_init. speed is the signed rotor speed in rad/s,
// dir the latched sign of the output, and fault and warning are short codes that are empty when
// clear.
struct hy_state {
    int32_t state;
    uint8_t mains, run, reverse, pump, coolant_cmd;
    double f_set_hz, f_out_hz;
    int32_t dir;
    double speed, torque_nm, current_a;
    // overload integrates the squared current excess over rated motor current, in seconds; dry_s
    // counts seconds of rotation with the pump off.
    double overload, load_nm, dry_s;
    char fault[4], warning[4];
    uint8_t stall;
    // current_filt follows current_a with a 50 ms time constant and feeds slip compensation;
    // ot_timer counts seconds above the over-torque threshold.
    double current_filt, ot_timer, bus_v_max, bus_v;
    // One bus frame collects here until its silence timer fires; reply_start and reply_end bound
    // the drive's own transmission in sim ticks so overlapping bytes can be detected.
    uint8_t buf[32];
    int32_t len;
    uint8_t garbled;
    uint8_t ticking;
    uint8_t replied;
    uint64_t frames, replies, ignored;
    uint64_t reply_start, reply_end;
};

// Generations outlive a power-on: events already queued must lapse, not match a reset count.
struct hy_gens {
    // Each counter tags one kind of pending event: boot completions, mains switches, frame ends
    // and ticks. Bumping a counter makes every earlier event of that kind return on arrival. G is
    // never cleared, so reply_mode also survives hy_init.
    uint32_t boot, mains, frame, tick;
    int32_t reply_mode;
};

hy_cfg C;
hy_state S;
hy_gens G;

// BOOT lasts from mains return until boot_s has elapsed; only READY answers the bus and can drive
// the output.
enum { ST_OFF = 0, ST_BOOT = 1, ST_READY = 2 };
// Order matches the MODES names in hy_fault, whose index becomes reply_mode.
enum { RM_OK, RM_EXCEPTION, RM_GARBAGE, RM_LATE, RM_SILENT };

// Stored counts per parameter unit. For example, PD014 of 8.0 s is stored as 80, and hy_pd(14)
// gives back 8.0.
int pd_scale(int n)
{
    if ((n >= 3 && n <= 7) || n == 11) return 100;
    if ((n >= 8 && n <= 10) || (n >= 14 && n <= 17) || n == 121 || n == 125 || n == 141 || n == 142) return 10;
    return 1;
}

double hy_pd(int n) { return (double)C.pd[n] / pd_scale(n); }

// Rounds seconds to sim ticks; zero, negative or NaN gives 0, so the event is scheduled for now.
uint64_t secs(double s) { return s > 0 ? (uint64_t)llround(s * (double)SIM_HZ) : 0; }

// PD164 indexes the baud table, and any value past 3 falls back to 9600. PD165 selects the format:
// 1 and 4 give parity 1, 2 and 5 give parity 2, and the rest give none.
rs485_line_t drive_line(void)
{
    static const uint32_t BAUDS[] = {4800, 9600, 19200, 38400};
    rs485_line_t l;
    int b = C.pd[164];
    l.baud = b <= 3 ? BAUDS[b] : 9600;
    int f = C.pd[165];
    l.parity = (f == 1 || f == 4) ? 1 : (f == 2 || f == 5) ? 2 : 0;
    return l;
}

// Only formats 3 to 5 take frames; with any other format hy_from_bus marks every byte garbled.
bool rtu(void) { return C.pd[165] >= 3 && C.pd[165] <= 5; }

// Bitwise CRC-16 with initial value 0xFFFF and reflected polynomial 0xA001, the Modbus RTU check;
// reply and frame_end_ev put the low byte first.
uint16_t crc16(const uint8_t *p, int n)
{
    uint16_t crc = 0xFFFF;
    for (int i = 0; i < n; i++) {
        crc ^= p[i];
        for (int b = 0; b < 8; b++) crc = (crc & 1) ? (uint16_t)((crc >> 1) ^ 0xA001) : (uint16_t)(crc >> 1);
    }
    return crc;
}

// speed is mechanical, since w_syn is divided by pole pairs, so 2513.3 rad/s reads as 24000 rpm.
double rpm_now(void) { return S.speed * 60 / (2 * M_PI); }

void vtrace(const char *word)
{
    trace_event("vfd %s f=%.2f rpm=%.0f I=%.2f", word, S.f_out_hz, rpm_now(), S.current_a);
}

// Called whenever the fault code or control power changes, so the plant re-reads the drive.
void relay_changed(void) { plant_vfd_changed(); }

// ---- the tick -----------------------------------------------------------------------------------

void tick_ev(uint64_t gen);

// The ticking flag keeps one chain alive at a time. hy_init clears the flag and bumps G.tick, so
// an old chain dies and a new one can start.
void start_tick(void)
{
    if (!C.valid || S.ticking) return;
    S.ticking = 1;
    sim_schedule(sim.now + SIM_MS, tick_ev, G.tick);
}

// Latches a code of at most three characters and cuts run and output at once, so the rotor coasts.
// Only control_off or hy_init clears an arbitrary code; mains_ev clears only LU.
void trip(const char *code)
{
    snprintf(S.fault, sizeof S.fault, "%s", code);
    S.run = 0;
    S.f_out_hz = 0;
    S.dir = 0;
    vtrace(S.fault);
    relay_changed();
}

// Control power is lost, so everything the board holds resets and pending frame and boot events
// are orphaned. Rotor speed and bus voltage are left alone, so the rotor keeps coasting.
void control_off(void)
{
    S.f_set_hz = S.f_out_hz = 0;
    S.run = 0;
    S.dir = 0;
    S.warning[0] = S.fault[0] = 0;
    S.ot_timer = S.overload = 0;
    S.stall = 0;
    S.len = 0;
    S.garbled = 0;
    G.frame++;
    G.boot++;
    S.state = ST_OFF;
    vtrace("control off");
    relay_changed();
}

// V/f curve through the origin, (PD007, PD010), (PD006, PD009) and (PD004, PD008), linear between
// points and flat at PD008 above PD004. With points (0.5, 8), (2.5, 15) and (400, 220), 200 Hz
// gives 15 + 205 × 197.5 / 397.5 ≈ 116.9 V.
double vf_volts(double f)
{
    struct pt {
        double f, v;
    } pts[4] = {{0, 0}, {hy_pd(7), hy_pd(10)}, {hy_pd(6), hy_pd(9)}, {hy_pd(4), hy_pd(8)}};
    if (f >= pts[3].f) return hy_pd(8);
    for (int i = 1; i < 4; i++) {
        if (f > pts[i].f) continue;
        double df = pts[i].f - pts[i - 1].f;
        // Coinciding or reversed corner frequencies take the upper point's voltage rather than
        // divide by zero.
        if (df <= 0) return pts[i].v;
        return pts[i - 1].v + (pts[i].v - pts[i - 1].v) * (f - pts[i - 1].f) / df;
    }
    return hy_pd(8);
}

double sgn(double x) { return x > 0 ? 1 : x < 0 ? -1 : 0; }

// Steps 2 to 4 of a tick: the frequency the output heads for and how it gets there.
double output_frequency(int cmd_dir)
{
    // Every ramp moves f_out by PD005 per PD014 or PD015 seconds, so the ramp times span zero to
    // maximum: PD005 400 with PD014 8 gives 0.05 Hz per tick.
    const double dt = 0.001, I0 = C.no_load_current_a, Ir = C.rated_motor_a;
    double u = 0;
    if (S.run) {
        u = S.f_set_hz;
        // Slip compensation adds PD147 percent of rated slip frequency, scaled by where filtered
        // current lies between no-load and rated, capped at 1.5. With I0 2 A, Ir 5 A and a
        // filtered current of 3.5 A, r is 0.5; with 16 Hz slip and PD147 of 100, the target rises
        // by 8 Hz.
        if (C.pd[147] && I0 < Ir && S.f_set_hz > 0) {
            double r = (S.current_filt - I0) / (Ir - I0);
            r = r < 0 ? 0 : r > 1.5 ? 1.5 : r;
            u += hy_pd(147) / 100 * C.slip_hz * r;
        }
        // The lower limit PD011 applies even to a set frequency of 0 while running.
        if (u < hy_pd(11)) u = hy_pd(11);
        if (u > hy_pd(5)) u = hy_pd(5);
        // A reversal asked while the output still turns the old way targets 0, and motor adopts
        // the new direction only once f_out has reached zero.
        if (S.dir && S.dir != cmd_dir) u = 0;
    }
    bool held = false;
    // Stall prevention, with its limit at PD120 percent of PD142. It engages only at the target
    // frequency with current above the limit, and releases below 95 percent of it. While engaged
    // the normal ramp is skipped, and excess current pulls the frequency down over PD121, never
    // below PD011.
    if (C.pd[120] && S.run && S.f_out_hz > 0) {
        double L = hy_pd(142) * hy_pd(120) / 100;
        if (!S.stall && S.f_out_hz >= u - 1e-9 && S.current_a > L) {
            S.stall = 1;
            vtrace("stall prevention");
        } else if (S.stall && S.current_a < 0.95 * L) {
            S.stall = 0;
        }
        if (S.stall) {
            held = true;
            if (S.current_a > L) {
                double t = hy_pd(121) > 0.1 ? hy_pd(121) : 0.1;
                S.f_out_hz -= hy_pd(5) / t * dt;
                if (S.f_out_hz < hy_pd(11)) S.f_out_hz = hy_pd(11);
            }
        }
    } else {
        S.stall = 0;
    }
    if (held) return u;
    if (S.f_out_hz < u) {
        // A limit of 0 is the drive's "no limit", not a drive that never accelerates.
        double lim = hy_pd(142) * hy_pd(119) / 100;
        if (!C.pd[119] || S.current_a <= lim) {
            double t = hy_pd(14) > 0.1 ? hy_pd(14) : 0.1;
            S.f_out_hz += hy_pd(5) / t * dt;
            if (S.f_out_hz > u) S.f_out_hz = u;
        }
    } else if (S.f_out_hz > u) {
        // PD026 of 1 with run dropped cuts the output at once instead of ramping.
        if (C.pd[26] == 1 && !S.run) {
            S.f_out_hz = 0;
        } else if (C.pd[118] && S.bus_v > C.ou_stall_v) {
            double fe = fabs(S.speed) * C.pole_pairs / (2 * M_PI);
            if (fe > hy_pd(5)) fe = hy_pd(5);
            if (S.f_out_hz < fe) S.f_out_hz = fe;
        } else {
            double t = hy_pd(15) > 0.1 ? hy_pd(15) : 0.1;
            S.f_out_hz -= hy_pd(5) / t * dt;
            if (S.f_out_hz < u) S.f_out_hz = u;
        }
    }
    return u;
}

// Step 5: torque and current of the motor at this output; returns the synchronous speed.
double motor(int cmd_dir)
{
    // With no output there is no field, so torque and current are zero and the direction is
    // released for the next start.
    if (S.f_out_hz <= 0) {
        S.f_out_hz = 0;
        S.dir = 0;
        S.current_a = S.torque_nm = 0;
        return 0;
    }
    if (!S.dir) S.dir = cmd_dir;
    double V = vf_volts(S.f_out_hz);
    // Signed mechanical synchronous speed; x is the slip measured in breakdown slips.
    double w_syn = S.dir * 2 * M_PI * S.f_out_hz / C.pole_pairs;
    double x = fabs(w_syn - S.speed) / C.breakdown_slip_rad_s;
    // Flux term: applied volts per hertz against the rated ratio, squared, and capped at 1.3 so
    // boosted low-frequency voltage cannot give unbounded torque.
    double phi = V / S.f_out_hz / C.volts_per_hz;
    phi *= phi;
    if (phi > 1.3) phi = 1.3;
    // Kloss curve scaled by flux: at x = 1 the torque is breakdown_torque_nm × phi, and its sign
    // follows the slip.
    S.torque_nm = x > 0 ? sgn(w_syn - S.speed) * phi * 2 * C.breakdown_torque_nm / (1 / x + x) : 0;
    // The torque-producing current saturates at current_scale and adds in quadrature to I0. At
    // rated slip x equals k from hy_load, which makes the total exactly Ir at full flux.
    double ia = C.current_scale * x / sqrt(1 + x * x), I0 = C.no_load_current_a;
    S.current_a = sqrt(ia * ia + I0 * I0) * sqrt(phi);
    return w_syn;
}

void mechanics(void)
{
    // R is the magnitude of resisting torque (viscous, friction and load), always opposing motion,
    // stepped by Euler over 1 ms.
    double R = fabs(S.speed) * C.viscous_nms + C.friction_nm + S.load_nm, T = S.torque_nm;
    if (S.speed == 0) {
        // From standstill the rotor moves only when drive torque exceeds R.
        if (fabs(T) > R) S.speed = (T - sgn(T) * R) / C.inertia_kgm2 * 0.001;
        return;
    }
    double before = S.speed;
    S.speed += (T - R * sgn(before)) / C.inertia_kgm2 * 0.001;
    // When a step would cross zero and the drive cannot overcome R, the rotor stops rather than
    // oscillating around zero.
    if (sgn(S.speed) != sgn(before) && fabs(T) <= R) S.speed = 0;
}

void protection(bool out_on, bool u_reached)
{
    const double dt = 0.001;
    // Over-torque, set by PD123 (1 warns, other nonzero values trip), counts only at the target
    // frequency with output on, above PD124 percent of PD142 for PD125 seconds.
    if (C.pd[123] && out_on && S.run && u_reached && S.current_a > hy_pd(124) / 100 * hy_pd(142)) {
        S.ot_timer += dt;
        if (S.ot_timer >= hy_pd(125)) {
            if (C.pd[123] == 1) {
                if (strcmp(S.warning, "OT")) {
                    snprintf(S.warning, sizeof S.warning, "OT");
                    vtrace("over-torque warning");
                }
            } else {
                trip("OT");
                return;
            }
        }
    } else {
        S.ot_timer = 0;
        if (!strcmp(S.warning, "OT")) S.warning[0] = 0;
    }
    // The SC warning mirrors stall prevention but never replaces another warning.
    if (S.stall && !S.warning[0]) snprintf(S.warning, sizeof S.warning, "SC");
    if (!S.stall && !strcmp(S.warning, "SC")) S.warning[0] = 0;

    if (S.current_a > C.oc_factor * C.rated_current_a) {
        trip("OC");
        return;
    }
    // Overload integrates x² - 1 while above rated motor current and bleeds 0.1 per second below
    // it. With a factor of 1.5 and 60 s the limit is 75, reached by a steady 1.5 × current (1.25
    // per second) after 60 s.
    if (out_on && C.pd[142]) {
        double x = S.current_a / hy_pd(142);
        if (x > 1) S.overload += (x * x - 1) * dt;
        else S.overload = S.overload - 0.0001 > 0 ? S.overload - 0.0001 : 0;
        if (S.overload > (C.overload_factor * C.overload_factor - 1) * C.overload_s) trip("OL");
    }
}

void dc_bus(double power_w, bool out_on)
{
    // Energy bookkeeping with E = ½CV²: 680 µF at 311 V holds about 32.9 J. With control off the
    // voltage is left as it stands.
    const double Cb = C.bus_capacitance_f, nominal = 0.5 * Cb * C.dc_bus_v * C.dc_bus_v;
    if (S.state == ST_OFF) return;
    double E = 0.5 * Cb * S.bus_v * S.bus_v;
    if (S.mains) {
        // With mains the supply refills the bus to nominal at once, so only regenerated power, a
        // negative power_w, can raise it, and OU trips only with the output on.
        E -= ((out_on ? C.loss_w : 0) + C.control_w + power_w) * 0.001;
        S.bus_v = sqrt(2 * (E > nominal ? E : nominal) / Cb);
        if (S.bus_v > S.bus_v_max) S.bus_v_max = S.bus_v;
        if (S.bus_v > C.ou_v && out_on) trip("OU");
        return;
    }
    // Without mains the bus only drains; 15 W of control alone takes about 1.3 s from 311 V to 200
    // V. Regeneration cannot lift it past nominal.
    E -= (power_w + C.control_w) * 0.001;
    S.bus_v = E > 0 ? sqrt(2 * (E < nominal ? E : nominal) / Cb) : 0;
    if (S.bus_v < C.lu_v && S.state == ST_READY && !S.fault[0]) trip("LU");
    if (S.bus_v < C.control_off_v) control_off();
}

// One millisecond of the drive; true while the tick must go on.
bool step(void)
{
    int cmd_dir = S.reverse ? -1 : 1;
    // The output exists only when READY and unfaulted; otherwise it drops at once and the rotor
    // coasts.
    bool out_on = S.state == ST_READY && !S.fault[0];
    double u = 0;
    if (!out_on) {
        S.stall = 0;
        S.f_out_hz = 0;
        S.dir = 0;
        S.current_a = S.torque_nm = 0;
    } else {
        u = output_frequency(cmd_dir);
    }
    double w_syn = out_on ? motor(cmd_dir) : 0;
    mechanics();
    // The encoder model receives rotor speed in revolutions per second.
    spenc_motion(sim.now, S.speed / (2 * M_PI));
    // Filter of 1 ms steps with a 50 ms time constant.
    S.current_filt += (S.current_a - S.current_filt) * 0.001 / 0.05;
    // A zero output counts as off, so protection and drive losses ignore it.
    out_on = out_on && S.f_out_hz > 0;
    if (S.state == ST_READY && !S.fault[0]) protection(out_on, S.f_out_hz >= u - 1e-9);
    dc_bus(w_syn * S.torque_nm, out_on && !S.fault[0]);
    if (S.speed != 0) {
        if (!S.pump) S.dry_s += 0.001;
        if (plant_hook.odo_spindle) plant_hook.odo_spindle(0.001);
    }
    // The tick ends only when output and rotor are at rest and the bus has settled within 0.5 V of
    // nominal, with mains present or control off. Without mains it keeps ticking until
    // control_off.
    if (S.f_out_hz > 0 || S.speed != 0) return true;
    bool output_off = !(S.state == ST_READY && !S.fault[0]) || S.f_out_hz <= 0 || !S.run;
    if (output_off && (S.mains || S.state == ST_OFF) && S.bus_v <= C.dc_bus_v + 0.5) {
        S.torque_nm = S.current_a = 0;
        return false;
    }
    return true;
}

void tick_ev(uint64_t gen)
{
    // A stale generation, or a chain already stopped, ends here.
    if (gen != G.tick || !S.ticking) return;
    if (step()) sim_schedule(sim.now + SIM_MS, tick_ev, G.tick);
    else S.ticking = 0;
}

// ---- the bus ------------------------------------------------------------------------------------

void reply_byte_ev(uint64_t arg)
{
    // The argument packs the byte in its low 8 bits and the boot generation above; bytes of a
    // reply cut off by power loss or a reboot are dropped.
    if ((uint32_t)(arg >> 8) != G.boot || S.state != ST_READY) return;
    rs485_from_device((uint8_t)arg, drive_line());
}

void reply(const uint8_t *body, int n, bool broadcast)
{
    // Broadcast frames are executed but never answered; silent mode drops every reply.
    if (broadcast || G.reply_mode == RM_SILENT) return;
    uint8_t out[16];
    // Exception mode swaps any answer for a fixed four-byte body with the function's high bit set.
    if (G.reply_mode == RM_EXCEPTION) {
        out[0] = body[0];
        out[1] = (uint8_t)(body[1] | 0x80);
        out[2] = 0x01;
        out[3] = 0x04;
        n = 4;
    } else {
        memcpy(out, body, (size_t)n);
    }
    uint16_t crc = crc16(out, n);
    // The CRC is taken before the last body byte is flipped, so the receiver sees a failing check.
    if (G.reply_mode == RM_GARBAGE) out[n - 1] ^= 0x5A;
    out[n] = (uint8_t)(crc & 0xFF);
    out[n + 1] = (uint8_t)(crc >> 8);
    n += 2;
    S.replies++;
    uint64_t c = rs485_char_ticks(drive_line());
    // Late mode adds 0.12 s. Each byte lands one character time after the previous one, and
    // reply_end feeds the collision checks in hy_from_bus.
    S.reply_start = sim.now + secs(C.reply_latency_s + (G.reply_mode == RM_LATE ? 0.12 : 0));
    S.reply_end = S.reply_start + (uint64_t)n * c;
    S.replied = 1;
    for (int i = 0; i < n; i++)
        sim_schedule(S.reply_start + (uint64_t)(i + 1) * c, reply_byte_ev, out[i] | ((uint64_t)G.boot << 8));
}

// Bits: running, reverse, output active, and output still on after run was dropped.
uint8_t control_status(void)
{
    uint8_t st = 0;
    if (S.run) st |= 0x01;
    if (S.reverse) st |= 0x04;
    if (S.f_out_hz > 0) {
        st |= 0x08;
        if (!S.run) st |= 0x40;
    }
    return st;
}

// Registers are scaled to integers: Hz × 100, A × 10, and rpm from PD144 (rpm at 50 Hz), so 400 Hz
// with PD144 of 3000 reads 24000. Unlisted items read 0, negative or NaN values read 0, and large
// values saturate at 0xFFFF.
uint16_t status_item(int n)
{
    double v = 0;
    switch (n) {
    case 0: v = S.f_set_hz * 100; break;
    case 1: v = S.f_out_hz * 100; break;
    case 2: v = S.current_a * 10; break;
    case 3: v = hy_pd(144) * S.f_out_hz / 50; break;
    case 4: v = S.bus_v; break;
    case 5: v = hy_vout(); break;
    case 7: v = 30 + (C.rated_current_a > 0 ? 10 * S.current_a / C.rated_current_a : 0); break;
    default: break;
    }
    v = round(v);
    if (!(v > 0)) return 0;
    return v >= 65535 ? 0xFFFF : (uint16_t)v;
}

void execute(const uint8_t *f, int lenbyte)
{
    // d reads data bytes after the length byte, and gives 0 past lenbyte.
    auto d = [&](int i) -> uint8_t { return i < lenbyte ? f[3 + i] : 0; };
    uint8_t addr = f[0], fn = f[1];
    bool bc = addr == 0;
    uint8_t r[8] = {addr, fn};
    switch (fn) {
    case 1: {
        int n = d(0);
        if (n >= NPD) {
            uint8_t e[4] = {addr, 0x81, 0x01, (uint8_t)n};
            reply(e, 4, bc);
            return;
        }
        r[2] = 0x03, r[3] = (uint8_t)n, r[4] = (uint8_t)(C.pd[n] >> 8), r[5] = (uint8_t)C.pd[n];
        reply(r, 6, bc);
        return;
    }
    case 2: {
        int n = d(0);
        // With a length below 3, the single data byte is the value.
        uint16_t value = lenbyte < 3 ? d(1) : (uint16_t)(d(1) * 256 + d(2));
        // Writes are refused while PD000 equals 1.
        if (n >= NPD || C.pd[0] == 1) {
            uint8_t e[4] = {addr, 0x82, 0x01, (uint8_t)n};
            reply(e, 4, bc);
            return;
        }
        C.pd[n] = value;
        start_tick();
        r[2] = 0x03, r[3] = (uint8_t)n, r[4] = (uint8_t)(value >> 8), r[5] = (uint8_t)value;
        reply(r, 6, bc);
        return;
    }
    case 3: {
        uint8_t st = control_status();
        // Commands are obeyed only when PD001 is 2, otherwise they are acknowledged and ignored.
        // The reply carries the status from before the command, stop outranks run, run is refused
        // while faulted, and either 0x04 or 0x10 selects reverse.
        if (C.pd[1] == 2) {
            if (d(0) & 0x08) {
                if (S.run) vtrace("stop");
                S.run = 0;
            } else if ((d(0) & 0x01) && !S.fault[0]) {
                S.reverse = (d(0) & 0x14) != 0;
                if (!S.run) vtrace(S.reverse ? "run reverse" : "run forward");
                S.run = 1;
            }
            start_tick();
        }
        r[2] = 0x01, r[3] = st;
        reply(r, 4, bc);
        return;
    }
    case 4: {
        int n = d(0);
        uint16_t v = status_item(n);
        r[2] = 0x03, r[3] = (uint8_t)n, r[4] = (uint8_t)(v >> 8), r[5] = (uint8_t)v;
        reply(r, 6, bc);
        return;
    }
    case 5:
        // Set frequency in hundredths of a hertz, high byte first: 0x9C 0x40 is 40000, or 400.00
        // Hz. It applies only when PD002 is 2, and the frame is echoed either way.
        if (C.pd[2] == 2) {
            S.f_set_hz = (d(0) * 256 + d(1)) / 100.0;
            start_tick();
        }
        r[2] = (uint8_t)lenbyte, r[3] = d(0), r[4] = d(1);
        reply(r, 5, bc);
        return;
    default: S.ignored++;
    }
}

void frame_end_ev(uint64_t gen)
{
    // Each byte reschedules this timer under a new G.frame, so only the timer of the last byte
    // sees the frame.
    if ((uint32_t)gen != G.frame) return;
    int len = S.len;
    bool garbled = S.garbled;
    S.len = 0;
    S.garbled = 0;
    if (!len) return;
    if (garbled) {
        S.ignored++;
        return;
    }
    S.frames++;
    const uint8_t *f = S.buf;
    // Total length must be the length byte plus 5 (address, function, length, two CRC bytes). The
    // address must be the nonzero PD163 or broadcast 0, and the function must be 1 to 5.
    bool ok = len >= 5 && len == f[2] + 5 && C.pd[163] && (f[0] == C.pd[163] || f[0] == 0) && f[1] >= 1 &&
              f[1] <= 5;
    if (ok) {
        uint16_t crc = crc16(f, len - 2);
        ok = f[len - 2] == (crc & 0xFF) && f[len - 1] == (crc >> 8);
    }
    if (!ok) {
        S.ignored++;
        return;
    }
    execute(f, f[2]);
}

void boot_ev(uint64_t gen)
{
    if ((uint32_t)gen != G.boot || S.state != ST_BOOT) return;
    S.state = ST_READY;
    vtrace("ready");
}

void mains_ev(uint64_t arg)
{
    // The argument packs on/off in bit 0 and the generation above, so a later hy_mains cancels any
    // pending switch.
    if ((uint32_t)(arg >> 1) != G.mains) return;
    bool on = arg & 1;
    if (!on && S.mains) {
        S.mains = 0;
        S.pump = 0;
        vtrace("mains off");
    } else if (on && !S.mains) {
        // Mains return recharges the bus at once and clears only an LU fault. If control stayed
        // READY through the dip, the boot is skipped.
        S.mains = 1;
        S.bus_v = C.dc_bus_v;
        S.pump = S.coolant_cmd;
        vtrace("mains on");
        if (!strcmp(S.fault, "LU")) {
            S.fault[0] = 0;
            relay_changed();
        }
        if (S.state != ST_READY) {
            S.state = ST_BOOT;
            vtrace("booting");
            G.boot++;
            sim_schedule(sim.now + secs(C.boot_s), boot_ev, G.boot);
        }
    } else {
        // No change of mains means no new tick.
        return;
    }
    start_tick();
}

// ---- loading ------------------------------------------------------------------------------------

bool read_params(json_node *set, const char *prefix, char *msg, size_t size)
{
    // A missing or non-object set is not an error. Keys must be PD followed by digits, at most six
    // characters, numbered 184 or lower. Values are non-negative numbers in parameter units whose
    // scaled form fits 16 bits: "PD005": 400 stores 40000.
    if (!set || set->kind != JSON_OBJECT) return true;
    for (size_t i = 0; i < set->count; i++) {
        const char *name = set->keys[i];
        json_node *v = set->items[i];
        bool ok = name[0] == 'P' && name[1] == 'D' && name[2] >= '0' && name[2] <= '9' && strlen(name) <= 6;
        long n = -1;
        if (ok) {
            char *end;
            n = strtol(name + 2, &end, 10);
            ok = !*end && n <= 184;
        }
        double x = ok && v && v->kind == JSON_NUMBER ? json_num(v, -1) : -1;
        double stored = ok ? round(x * pd_scale((int)n)) : -1;
        if (!ok || !(x >= 0) || !(stored <= 65535)) {
            snprintf(msg, size, "machine archive: %s: bad parameter %s", prefix, name);
            return false;
        }
        C.pd[n] = (uint16_t)stored;
    }
    return true;
}

}   // namespace

bool hy_load(json_node *root, char *msg, size_t size)
{
    // C is reset first, so any failure leaves the drive absent.
    C = hy_cfg{};
    if (!spenc_load(root, msg, size)) return false;
    json_node *sp = json_get(root, "spindle");
    // Without a spindle section the load succeeds with no drive.
    if (!sp) return true;
    // Factory values load first, so params override them.
    if (!read_params(json_path(sp, "vfd.factory"), "spindle.vfd", msg, size) ||
        !read_params(json_path(sp, "vfd.params"), "spindle.vfd", msg, size))
        return false;
    C.reply_latency_s = json_path_num(sp, "vfd.reply_latency_ms", 5) / 1000;
    C.min_gap_s = json_path_num(sp, "vfd.min_gap_ms", 5) / 1000;
    C.boot_s = json_path_num(sp, "vfd.boot_s", 1.5);
    C.bus_capacitance_f = json_path_num(sp, "vfd.bus_capacitance_uf", 680) * 1e-6;
    C.lu_v = json_path_num(sp, "vfd.lu_v", 200);
    C.control_off_v = json_path_num(sp, "vfd.control_off_v", 100);
    C.control_w = json_path_num(sp, "vfd.control_w", 15);
    C.rated_current_a = json_path_num(sp, "vfd.rated_current_a", 7);
    C.oc_factor = json_path_num(sp, "vfd.oc_factor", 2);
    C.overload_factor = json_path_num(sp, "vfd.overload_factor", 1.5);
    C.overload_s = json_path_num(sp, "vfd.overload_s", 60);
    C.dc_bus_v = json_path_num(sp, "vfd.dc_bus_v", 311);
    C.ou_v = json_path_num(sp, "vfd.ou_v", 400);
    C.ou_stall_v = json_path_num(sp, "vfd.ou_stall_v", 380);
    C.loss_w = json_path_num(sp, "vfd.loss_w", 25);
    C.rated_power_w = json_path_num(sp, "motor.rated_power_w", 800);
    double fr = json_path_num(sp, "motor.rated_freq_hz", 400);
    double Ir = json_path_num(sp, "motor.rated_current_a", 5);
    double poles = json_path_num(sp, "motor.poles", 2);
    double I0 = json_path_num(sp, "motor.no_load_current_a", 2);
    double Vr = json_path_num(sp, "motor.rated_voltage_v", 220);
    double slip = json_path_num(sp, "motor.rated_slip", 0.04);
    double b = json_path_num(sp, "motor.breakdown_torque_ratio", 2);
    C.inertia_kgm2 = json_path_num(sp, "motor.inertia_kgm2", 0.00008);
    C.friction_nm = json_path_num(sp, "motor.friction_nm", 0.005);
    C.viscous_nms = json_path_num(sp, "motor.viscous_nms", 0.00001);
    // Fewer than 2 poles count as one pair; odd counts truncate.
    C.pole_pairs = poles < 2 ? 1 : (int32_t)(poles / 2);
    C.volts_per_hz = fr != 0 ? Vr / fr : 0;
    C.slip_hz = fr * slip;
    C.no_load_current_a = I0;
    C.rated_motor_a = Ir;
    // PD005 must be nonzero too, and a failure resets C again.
    if (!(Ir > I0 && C.inertia_kgm2 > 0 && b > 1 && slip > 0 && C.pd[5] > 0 && fr > 0 && slip < 1 &&
          C.volts_per_hz > 0 && C.rated_power_w > 0)) {
        snprintf(msg, size, "machine archive: spindle: implausible motor or VFD data");
        C = hy_cfg{};
        return false;
    }
    // With 400 Hz, one pair, slip 0.04 and 800 W, ws is 2513.3 rad/s and rated torque is 800 /
    // (0.96 × 2513.3) ≈ 0.332 Nm. With a ratio of 2, breakdown torque is 0.663 Nm.
    double ws = 2 * M_PI * fr / C.pole_pairs;
    C.rated_torque_nm = C.rated_power_w / ((1 - slip) * ws);
    C.breakdown_torque_nm = C.rated_torque_nm * b;
    // k solves the Kloss curve for rated torque, k² - 2bk + 1 = 0, and is rated slip in breakdown
    // slips. With b = 2, k ≈ 0.268, breakdown slip ≈ 375 rad/s and current_scale ≈ 17.7 A for 5 A
    // rated and 2 A no-load.
    double k = b - sqrt(b * b - 1);
    C.breakdown_slip_rad_s = slip * ws / k;
    C.current_scale = sqrt(k * k + 1) * sqrt(Ir * Ir - I0 * I0) / k;
    C.valid = 1;
    return true;
}

void hy_init(bool mains_on)
{
    // Power-on: all generations move on, orphaning queued events. With mains on, the drive starts
    // READY with a full bus and no boot delay.
    S = hy_state{};
    G.tick++;
    G.frame++;
    G.boot++;
    G.mains++;
    spenc_reset(sim.now);
    if (!C.valid) return;
    S.mains = mains_on;
    if (mains_on) {
        S.state = ST_READY;
        S.bus_v = S.bus_v_max = C.dc_bus_v;
    }
    relay_changed();
}

void hy_mains(bool on, double delay_s)
{
    if (!C.valid) return;
    G.mains++;
    // The newest call wins, because its generation replaces that of any pending switch.
    sim_schedule(sim.now + secs(delay_s), mains_ev, (on ? 1u : 0u) | ((uint64_t)G.mains << 1));
}

bool hy_coolant(bool on)
{
    if (!C.valid) return false;
    S.coolant_cmd = on;
    // The pump runs only with mains; the return tells whether it could. mains_ev restores it from
    // coolant_cmd.
    S.pump = on && S.mains;
    return S.mains;
}

bool hy_fault(const char *mode)
{
    if (!C.valid || !mode) return false;
    static const char *const MODES[] = {"ok", "exception", "garbage", "late", "silent"};
    for (int i = 0; i < 5; i++)
        if (!strcmp(mode, MODES[i])) {
            G.reply_mode = i;
            return true;
        }
    // "trip:" followed by a code forces that fault (first three characters) only when READY.
    // Otherwise the mode is accepted with no effect, and unknown modes return false.
    if (strncmp(mode, "trip:", 5) || !mode[5]) return false;
    if (S.state == ST_READY) {
        char code[4];
        snprintf(code, sizeof code, "%s", mode + 5);
        trip(code);
        start_tick();
    }
    return true;
}

bool hy_fault_relay(void) { return C.valid && S.fault[0]; }

void hy_from_bus(uint8_t byte, rs485_line_t line)
{
    // Every byte is logged, even when ignored.
    hil_log_bus(byte, line.baud, line.parity);
    if (!C.valid || S.state != ST_READY) return;
    rs485_line_t me = drive_line();
    uint64_t c = rs485_char_ticks(me), cs = rs485_char_ticks(line), now = sim.now;
    // The bus tells parity on from off, as the line itself does.
    bool bad = line.baud != me.baud || (line.parity != 0) != (me.parity != 0) || !rtu();
    // A byte arriving while the drive's reply is on the wire, or within one sender character after
    // it ends, collides with it.
    if (S.replied && now < S.reply_end + cs && S.reply_start < now) bad = true;
    // A new frame must wait min_gap after the last reply.
    if (S.len == 0 && S.replied && now < S.reply_end + secs(C.min_gap_s)) bad = true;
    if (bad) S.garbled = 1;
    if (S.len >= (int)sizeof S.buf) S.garbled = 1;
    else S.buf[S.len++] = byte;
    G.frame++;
    // 3.5 character times of silence end the frame.
    sim_schedule(now + c * 7 / 2, frame_end_ev, G.frame);
}

void hy_set_load(double torque_nm)
{
    // Negative load is clamped to 0, and the tick starts so the rotor responds.
    S.load_nm = torque_nm > 0 ? torque_nm : 0;
    start_tick();
}

double hy_power_max(double rpm)
{
    if (!C.valid || !(rpm > 0)) return 0;
    // Constant rated torque up to rated power: 0.332 Nm at 12000 rpm is about 417 W, and power is
    // capped at 800 W from about 23040 rpm.
    double p = rpm * C.rated_torque_nm * 2 * M_PI / 60;
    return p < C.rated_power_w ? p : C.rated_power_w;
}

double hy_ramp_s(bool accelerating, double rpm)
{
    if (!C.valid || !(hy_pd(5) > 0)) return 0;
    // rpm becomes hertz through PD144, and the ramp time scales against the full span of PD005:
    // 24000 rpm with PD144 3000 is 400 Hz, which takes all of PD014. Without PD144 the result is
    // 0.
    double f = C.pd[144] ? fabs(rpm) * 50 / hy_pd(144) : 0;
    return (accelerating ? hy_pd(14) : hy_pd(15)) * f / hy_pd(5);
}

double hy_param(int n) { return n >= 0 && n < NPD ? hy_pd(n) : 0; }

double hy_vout(void)
{
    if (!C.valid || !(S.f_out_hz > 0)) return 0;
    // Rated volts per hertz times output frequency, capped at PD008; status item 5 reports this
    // value.
    double v = S.f_out_hz * C.volts_per_hz;
    return v < hy_pd(8) ? v : hy_pd(8);
}

int hy_set_rpm(void)
{
    if (!C.valid || !S.run || !(S.f_set_hz > 0)) return 0;
    return (int)lround(hy_pd(144) * S.f_set_hz / 50);
}

void hy_status(vfd_status_t *out)
{
    *out = vfd_status_t{};
    if (!C.valid) return;
    out->present = 1;
    out->state = S.state;
    out->mains = S.mains;
    out->run = S.run;
    out->reverse = S.reverse;
    out->f_set_hz = S.f_set_hz;
    out->f_out_hz = S.f_out_hz;
    out->rpm = rpm_now();
    out->current_a = S.current_a;
    out->load_pct = C.pd[142] ? S.current_a / hy_pd(142) * 100 : 0;
    out->torque_nm = S.torque_nm;
    out->bus_v = S.bus_v;
    memcpy(out->fault, S.fault, sizeof out->fault);
    memcpy(out->warning, S.warning, sizeof out->warning);
    out->bus_v_max = S.bus_v_max;
    out->reply_mode = G.reply_mode;
    out->pump = S.pump;
    out->dry_s = S.dry_s;
    out->frames = S.frames;
    out->replies = S.replies;
    out->ignored = S.ignored;
}

void hy_summary(FILE *f)
{
    vfd_status_t s;
    hy_status(&s);
    if (!s.present) return;
    // An out-of-range state prints as "off"; the member ends with a comma for the enclosing
    // summary.
    static const char *const STATES[] = {"off", "boot", "ready"};
    auto fl = [](bool b) { return b ? "true" : "false"; };
    fprintf(f, "  \"spindle\": {\"vfd\": \"%s\", \"mains\": %s, \"run\": %s, \"f_set_hz\": %.2f, \"f_out_hz\": %.2f, "
               "\"rpm\": %.1f, \"current_a\": %.2f, \"load_pct\": %.1f, \"fault\": ",
            STATES[s.state >= 0 && s.state <= 2 ? s.state : 0], fl(s.mains), fl(s.run), s.f_set_hz, s.f_out_hz, s.rpm,
            s.current_a, s.load_pct);
    json_fput_str(f, s.fault);
    fputs(", \"warning\": ", f);
    json_fput_str(f, s.warning);
    fprintf(f, ", \"bus_v_max\": %.1f, \"pump\": %s, \"dry_s\": %.3f, \"frames\": %" PRIu64 ", \"replies\": %" PRIu64
               ", \"ignored\": %" PRIu64 "},\n",
            s.bus_v_max, fl(s.pump), s.dry_s, s.frames, s.replies, s.ignored);
}
