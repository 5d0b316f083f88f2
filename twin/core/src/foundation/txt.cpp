// The controller's 22 alarm texts for the program's own use: the same words as the firmware's
// table, looked up in the program's language.
#include "foundation/txt.h"

#include "foundation/i18n.h"

const char *txt_alarm(int32_t code)
{
    switch (code) {
    case 1: return i18n_gettext("alarm", "Hard limit: a limit switch was hit during motion. The position is probably lost; home again.");
    case 2: return i18n_gettext("alarm", "Soft limit: the motion target is outside the machine's travel. The position is kept; you may unlock.");
    case 3: return i18n_gettext("alarm", "Reset or emergency stop during motion. The position is probably lost; home again.");
    case 4: return i18n_gettext("alarm", "Probe: the probe was not in the expected state when the probing cycle started.");
    case 5: return i18n_gettext("alarm", "Probe: no contact within the programmed travel.");
    case 6: return i18n_gettext("alarm", "Homing: the homing cycle was reset.");
    case 7: return i18n_gettext("alarm", "Homing: the safety door was opened during homing.");
    case 8: return i18n_gettext("alarm", "Homing: the pull-off did not clear the limit switch. Check the pull-off distance ($27) and the wiring.");
    case 9: return i18n_gettext("alarm", "Homing: no limit switch found within the search distance. Check the travel settings and the wiring.");
    case 10: return i18n_gettext("alarm", "Emergency stop. Release it, then reset.");
    case 11: return i18n_gettext("alarm", "Homing required: run the homing cycle ($H).");
    case 12: return i18n_gettext("alarm", "A limit switch is active. Clear it before going on.");
    case 13: return i18n_gettext("alarm", "Probe protection: the probe was triggered outside a probing cycle.");
    case 14: return i18n_gettext("alarm", "The spindle did not reach its speed in time.");
    case 15: return i18n_gettext("alarm", "Homing: the second switch of an auto-squared axis was not found.");
    case 16: return i18n_gettext("alarm", "The power-on self test failed.");
    case 17: return i18n_gettext("alarm", "A motor drive reports a fault.");
    case 18: return i18n_gettext("alarm", "Homing: the homing settings are not valid.");
    case 19: return i18n_gettext("alarm", "Modbus: no answer or a bad answer from a device (e.g. the VFD).");
    case 20: return i18n_gettext("alarm", "The I/O expander does not answer.");
    case 21: return i18n_gettext("alarm", "The non-volatile storage (settings memory) failed.");
    case 22: return i18n_gettext("alarm", "A buffer overflowed.");
    default: return "";
    }
}

const char *txt_explain(const char *, char *, size_t) { return nullptr; }

size_t plain_ascii(char *out, size_t room, const char *text)
{
    if (!room) return 0;
    size_t n = 0;
    for (const unsigned char *p = (const unsigned char *)text; *p && n + 1 < room; p++) {
        unsigned char c = *p;
        if (c >= 0x80) continue;
        out[n++] = c == '!' ? '.' : c == '?' ? '_' : c == '~' ? '-' : c < 0x20 || c == 0x7F ? ' ' : (char)c;
    }
    out[n] = 0;
    return n;
}
