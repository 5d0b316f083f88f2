// Weak stand-ins for kernel operations whose modules are not built yet; see kn_pending.h.
#include "kn_pending.h"

#define PENDING __attribute__((weak))

// The settings the board simulates, read from the kernel's settings block.
PENDING bool kn_setting(const kn_kernel *k, uint32_t number, double *value)
{
    const kn_settings &s = k->set;
    if (number >= 100 && number < 100 + KN_AXES_MAX) *value = s.steps_per_mm[number - 100];
    else if (number >= 110 && number < 110 + KN_AXES_MAX) *value = s.max_rate[number - 110];
    else if (number >= 120 && number < 120 + KN_AXES_MAX) *value = s.accel[number - 120];
    else if (number >= 130 && number < 130 + KN_AXES_MAX) *value = s.max_travel[number - 130];
    else if (number >= 44 && number <= 46) *value = s.homing_cycle[number - 44];
    else {
        switch (number) {
        case 0: *value = s.step_pulse_us; break;
        case 2: *value = s.step_invert; break;
        case 3: *value = s.dir_invert; break;
        case 4: *value = s.enable_invert; break;
        case 5: *value = s.limit_invert; break;
        case 12: *value = s.arc_tolerance; break;
        case 14: *value = s.control_invert; break;
        case 15: *value = s.coolant_invert; break;
        case 21: *value = s.hard_limits; break;
        case 22: *value = s.homing; break;
        case 23: *value = s.homing_dir_invert; break;
        case 27: *value = s.homing_pulloff; break;
        case 29: *value = s.pulse_delay_us; break;
        case 341: *value = s.tool_change_mode; break;
        case 346: *value = s.tc_options; break;
        case 720: *value = s.mpg_baud; break;
        default: return false;
        }
    }
    return true;
}

// No device channel yet: every byte is refused and nothing is sent.
PENDING bool kn_dev_rx(kn_kernel *, uint8_t) { return false; }
PENDING int kn_dev_tx_take(kn_kernel *, uint8_t *, int) { return 0; }

PENDING const char *kn_text_error(uint32_t) { return nullptr; }
PENDING const char *kn_text_alarm(uint32_t) { return nullptr; }
