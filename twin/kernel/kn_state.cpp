// Machine states, alarms and inputs. kn_inputs_changed runs in the input interrupt and reaches
// the foreground only through the input words, the change counter and the input-event word.
#include "kn_state.h"

#include "kn_channel.h"
#include "kn_hold.h"
#include "kn_home.h"
#include "kn_text.h"
#include "kn_view.h"

static bool alarm_code(uint32_t s) { return s == KN_ALARM || s == KN_ESTOP; }

void kn_state_set(kn_kernel *k, uint32_t state)
{
    uint32_t old = k->state;
    // Leaving ALARM or ESTOP for any other state clears the alarm code; entering or staying in one
    // keeps it.
    if (alarm_code(old) && !alarm_code(state)) k->alarm = 0;
    if (state == old) return;
    k->state = state;
    kn_trace(k, KN_TR_STATE, (uint8_t)state, (int32_t)old, 0);
}

void kn_alarm_raise(kn_kernel *k, uint32_t code)
{
    // A repeat of the current alarm while already in an alarm state is dropped, so its message
    // goes out once.
    if (code == k->alarm && alarm_code(k->state)) return;
    kn_trace(k, KN_TR_ALARM, (uint8_t)code, (int32_t)k->state, 0);
    k->alarm = code;
    // Code 10 puts the machine in ESTOP and any other code in ALARM; the ALARM:<code> line then
    // goes to all channels through kn_out_gated.
    k->state = code == 10 ? KN_ESTOP : KN_ALARM;
    char text[24];
    kn_put(kn_put_u32(kn_put(text, "ALARM:"), code), "\r\n");
    kn_out_gated(k, KN_CH_ALL, text);
}

static char door_digit(const kn_kernel *k)
{
    // 2 while still decelerating or while pulling out and parking, 4 while the spindle is restored
    // or parking returns, otherwise 1 or 0 by the door input.
    if (k->hold_sub == 1 || k->park_phase == 1 || k->park_phase == 2) return '2';
    if (k->restore_phase == 2 || k->park_phase > 3) return '4';
    return (kn_control_active(k) & KN_CTL_DOOR) ? '1' : '0';
}

char *kn_put_state(const kn_kernel *k, char *dst, bool with_code)
{
    // Indexed directly by state number, with an entry for every state up to ESTOP; any higher
    // state prints nothing.
    static const char *const names[] = {"Idle", "Alarm", "Check", "Home", "Run", "Hold",
                                        "Jog", "Door", "Sleep", "Tool", "Alarm"};
    if (k->state > KN_ESTOP) {
        *dst = 0;
        return dst;
    }
    dst = kn_put(dst, names[k->state]);
    if (alarm_code(k->state)) {
        // The alarm code follows the name when the caller asks for it or when bit 0x400 of the
        // status-report setting is set.
        if (k->alarm && (with_code || (k->set.status_report & 0x400))) {
            *dst++ = ':';
            dst = kn_put_u32(dst, k->alarm);
        }
    } else if (k->state == KN_HOLD) {
        dst = kn_put(dst, k->hold_sub == 1 ? ":1" : ":0");
    } else if (k->state == KN_DOOR) {
        *dst++ = ':';
        *dst++ = door_digit(k);
        *dst = 0;
    }
    return dst;
}

void kn_inputs_read(kn_kernel *k)
{
    if (!k->port || !k->port->inputs) return;
    uint64_t in = k->port->inputs(k->port->user);
    // The port packs limits in bits 0–15, control inputs in bits 16–31 and the probe in bits
    // 32–39.
    k->limits = (uint16_t)in;
    k->control = (uint16_t)(in >> 16);
    k->probe_in = (uint8_t)(in >> 32);
}

uint16_t kn_control_active(const kn_kernel *k)
{
    uint16_t mask = k->port ? k->port->control_mask : 0;
    // Inversion comes before the port's mask, so inputs the port lacks never read active.
    return (uint16_t)((k->control ^ k->set.control_invert) & mask);
}

uint16_t kn_limits_ends(const kn_kernel *k)
{
    uint8_t axes = kn_axes_mask(k);
    uint8_t second = k->port ? (uint8_t)k->port->second_switches : 0;
    uint8_t lo = (uint8_t)(((uint8_t)k->limits ^ k->set.limit_invert) & axes);
    // The high byte holds second switches, counted only on axes the port marks as having them;
    // both ends share one invert mask.
    uint8_t hi = (uint8_t)(((uint8_t)(k->limits >> 8) ^ k->set.limit_invert) & second & axes);
    return (uint16_t)(lo | hi << 8);
}

uint8_t kn_limits_active(const kn_kernel *k)
{
    uint16_t ends = kn_limits_ends(k);
    return (uint8_t)(ends | ends >> 8);
}

bool kn_probe_active(const kn_kernel *k) { return ((k->probe_in ^ k->set.probe_invert) & 1) != 0; }

bool kn_homing_enabled(const kn_kernel *k) { return (k->set.homing & 1) != 0; }

uint8_t kn_homing_axes(const kn_kernel *k, uint8_t *axes_mask)
{
    uint8_t axes = kn_axes_mask(k);
    if (axes_mask) *axes_mask = axes;
    return (uint8_t)((k->set.homing_cycle[0] | k->set.homing_cycle[1] | k->set.homing_cycle[2]) & axes);
}

bool kn_homing_required(const kn_kernel *k)
{
    // Homing is required only when bits 0 and 2 of the homing setting are both set, and never when
    // no axis is in any homing cycle.
    if ((k->set.homing & 0x5) != 0x5) return false;
    uint8_t homing = kn_homing_axes(k, nullptr);
    return homing && (homing & k->homed) != homing;
}

uint32_t kn_inputs_changed(kn_kernel *k)
{
    // Snapshots taken before the read, so changes and rising edges compare old against new.
    uint8_t old_limits = kn_limits_active(k);
    uint16_t old_control = kn_control_active(k);
    kn_changed(k);
    kn_inputs_read(k);

    uint8_t limits = kn_limits_active(k);
    if (limits != old_limits) {
        kn_trace(k, KN_TR_INPUT, 0, limits, old_limits);
        // With hard limits on and outside homing, the ends that are active are latched.
        if ((k->set.hard_limits & 1) && k->state != KN_HOME) k->limit_latch = kn_limits_ends(k);
    }
    uint16_t control = kn_control_active(k);
    if (control != old_control) {
        kn_trace(k, KN_TR_INPUT, 1, control, old_control);
        if (control) k->last_control = control;
    }
    kn_home_inputs(k, old_limits);

    // Only rising edges make events.
    uint16_t rising = (uint16_t)(control & ~old_control);
    uint32_t events = 0;
    // A rising reset, e-stop or motor-fault input halts every axis right here unless already in
    // ESTOP, and posts a single event: e-stop first, then motor fault, then reset.
    if ((rising & (KN_CTL_RESET | KN_CTL_ESTOP | KN_CTL_MOTOR_FAULT)) && k->state != KN_ESTOP) {
        kn_motion_halt(k, kn_axes_mask(k));
        events = (rising & KN_CTL_ESTOP) ? KN_EV_ESTOP
                 : (rising & KN_CTL_MOTOR_FAULT) ? KN_EV_MOTOR_FAULT : KN_EV_RESET;
    }
    if (rising & KN_CTL_HOLD) events |= KN_EV_HOLD;
    if (rising & KN_CTL_CYCLE_START) events |= KN_EV_CYCLE_START;
    if (rising & KN_CTL_DOOR) events |= KN_EV_DOOR;
    // ORed in atomically, so events posted before the foreground takes the word add up instead of
    // replacing each other.
    if (events) __atomic_fetch_or(&k->input_events, events, __ATOMIC_RELAXED);
    return events;
}
