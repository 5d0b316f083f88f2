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
        case 29: *value = s.pulse_delay_us; break;
        case 341: *value = s.tool_change_mode; break;
        case 346: *value = s.tc_options; break;
        default: return false;
        }
    }
    return true;
}

PENDING int kn_dev_tx_take(kn_kernel *, uint8_t *, int) { return 0; }
