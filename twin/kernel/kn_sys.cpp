// The "$" command interpreter and the handlers of the commands that belong to no other module:
// toggles, check mode, unlock, sleep, restore, startup lines, build info and the short status
// lines. Listings run as jobs of the channel that asked; their answer follows the last line.
#include "kn_sys.h"

#include <string.h>

#include "kn_aux.h"
#include "kn_channel.h"
#include "kn_error.h"
#include "kn_file.h"
#include "kn_home.h"
#include "kn_ngc_exec.h"
#include "kn_ngc_read.h"
#include "kn_probe.h"
#include "kn_proto.h"
#include "kn_report.h"
#include "kn_settings.h"
#include "kn_settings_list.h"
#include "kn_spindle.h"
#include "kn_state.h"
#include "kn_stop.h"
#include "kn_store.h"
#include "kn_sysparam.h"
#include "kn_text.h"
#include "kn_tool.h"

// Stored texts of exactly 68 characters are accepted, because the build-info and startup-line
// checks refuse only a strlen above this.
#define TEXT_MAX 68            // characters of a stored startup line or build-info text
// try_line cuts a longer piece to 256 characters plus the terminator. Pieces of a stored startup
// line are already within TEXT_MAX, so the cut does not occur for them.
#define PIECE_SIZE 257         // one startup-line piece as it is run
// Bit i of an axis mask maps to the i-th letter, so mask 0x05 prints "XZ". put_axes reads only the
// first k->axes letters.
#define AXIS_LETTERS "XYZABC"
// There are 16 characters, one for each bit of the control word. A space marks a bit that
// cmd_last_events never prints.
#define PIN_LETTERS "RHSDLTEOFM Q  P "

// A handler returns 0 for success or an error code. It returns KN_LATER when the answer is sent
// elsewhere, either by a job or by the handler itself, so that the caller does not answer a second
// time.
typedef uint32_t (*cmd_fn)(kn_kernel *k, int ch, char *value);   // value null: no "=" given

struct command {
    // This is compared exactly against the name after normalise, so it must be upper case with no
    // spaces.
    const char *name;
    cmd_fn handler;
    uint8_t no_value;          // a line that gives a value does not match the row
    uint8_t critical;          // refused while a critical event is active or asleep
    // A row whose help is null gets no line in the help listing.
    const char *help;
};

// Settings may be changed in idle, in check mode, or in any state that kn_alarmed reports as an
// alarm.
static bool settable_state(const kn_kernel *k)
{
    return k->state == KN_IDLE || k->state == KN_CHECK || kn_alarmed(k);
}

// Any one of these four flags blocks the table rows marked critical.
static bool critical_event(const kn_kernel *k)
{
    return k->soft_stop || k->critical || k->estop_at_start || k->reset_pending;
}

// The job is begun on the channel that asked. KN_LATER keeps the interpreter silent, because the
// job answers after its last line.
static uint32_t sys_start(kn_kernel *k, int ch, kn_job_fn job, int32_t param = 0)
{
    kn_job_begin(k, ch, job, param);
    return KN_LATER;
}

// A setting number as "$$=", "$SED=" and a bare "$<n>" take it: a whole number from 0 on,
// read to the end of the text. Numbers beyond the table stay beyond it.
static bool read_number(const char *text, uint32_t *number)
{
    size_t pos = 0;
    float f;
    // The text must be fully consumed ("12x" fails). The negated comparison also rejects NaN along
    // with negatives.
    if (!kn_read_float(text, &pos, &f) || text[pos] || !(f >= 0)) return false;
    if (f >= 65536.0f) {
        *number = 65535;
        return true;
    }
    uint32_t n = (uint32_t)f;
    // Fractions are refused: "1.5" gives n = 1, and 1.0 is not equal to 1.5.
    if ((float)n != f) return false;
    *number = n;
    return true;
}

static char *put_axes(const kn_kernel *k, char *p, uint32_t mask)
{
    for (int i = 0; i < k->axes; i++)
        if (mask & (1u << i)) *p++ = AXIS_LETTERS[i];
    *p = 0;
    // The returned pointer sits on the terminator, so the next kn_put continues the same text.
    return p;
}

// ---------------------------------------------------------------------------------------------
// Reports, jogs and listings

static uint32_t cmd_modes(kn_kernel *k, int ch, char *)
{
    kn_report_modes(k, ch);
    // After printing the modes, bit 0x0020 of the channel's report field is also set.
    k->ch[ch].report |= 0x0020;
    return 0;
}

static uint32_t cmd_jog(kn_kernel *k, int ch, char *value)
{
    // A bare "$J" with no "=" is answered as an unknown command rather than as an empty jog.
    if (!value) return KN_E_UNKNOWN_DOLLAR;
    // Jogging is accepted in idle, while already jogging, and in the tool state.
    if (k->state != KN_IDLE && k->state != KN_JOG && k->state != KN_TOOL) return KN_E_IDLE_ONLY;
    return kn_ngc_exec(k, ch, value, 1);
}

static uint32_t cmd_params(kn_kernel *k, int ch, char *value)
{
    // "$#=<x>" reports one parameter at once. A bare "$#" lists everything through a job.
    return value ? kn_param_report(k, ch, value) : sys_start(k, ch, kn_job_params);
}

static uint32_t cmd_settings(kn_kernel *k, int ch, char *value)
{
    if (!value) {
        // The full listing is refused only while running or in hold. Every other state, alarms
        // included, may list.
        if (k->state == KN_RUN || k->state == KN_HOLD) return KN_E_IDLE_ONLY;
        return sys_start(k, ch, kn_job_settings);
    }
    uint32_t number;
    if (!read_number(value, &number)) return KN_E_BAD_NUMBER;
    // The setting number is passed as the job's parameter for "$$=<n>" and "$+=<n>".
    return sys_start(k, ch, kn_job_setting_details, (int32_t)number);
}

static uint32_t cmd_describe(kn_kernel *k, int ch, char *value)
{
    uint32_t number;
    // "$SED" requires "=<number>". A missing value and a bad number give the same error.
    if (!value || !read_number(value, &number)) return KN_E_BAD_NUMBER;
    return kn_setting_describe(k, ch, number);
}

static uint32_t cmd_build_info(kn_kernel *k, int ch, char *value)
{
    if (!value) return sys_start(k, ch, kn_job_build_info);
    // Storing a text is allowed in the settable states and also while asleep. Showing it has no
    // state check.
    if (!settable_state(k) && k->state != KN_SLEEP) return KN_E_IDLE_ONLY;
    if (strlen(value) > TEXT_MAX) return KN_E_UNKNOWN_DOLLAR;
    strcpy(k->build_info, value);
    kn_store_build_info(k);
    return 0;
}

static uint32_t cmd_startup_lines(kn_kernel *k, int ch, char *)
{
    if (!settable_state(k)) return KN_E_IDLE_ONLY;
    return sys_start(k, ch, kn_job_startup_lines);
}

static uint32_t cmd_pin_state(kn_kernel *k, int ch, char *) { return sys_start(k, ch, kn_aux_job_pins); }
static uint32_t cmd_alarms(kn_kernel *k, int ch, char *) { return sys_start(k, ch, job_alarms); }
static uint32_t cmd_alarms_csv(kn_kernel *k, int ch, char *) { return sys_start(k, ch, job_alarms_csv); }
static uint32_t cmd_errors(kn_kernel *k, int ch, char *) { return sys_start(k, ch, job_errors); }
static uint32_t cmd_errors_csv(kn_kernel *k, int ch, char *) { return sys_start(k, ch, job_errors_csv); }
static uint32_t cmd_groups(kn_kernel *k, int ch, char *) { return sys_start(k, ch, kn_job_groups); }
static uint32_t cmd_es(kn_kernel *k, int ch, char *) { return sys_start(k, ch, kn_job_settings_es); }
static uint32_t cmd_esg(kn_kernel *k, int ch, char *) { return sys_start(k, ch, kn_job_settings_esg); }
static uint32_t cmd_esh(kn_kernel *k, int ch, char *) { return sys_start(k, ch, kn_job_settings_esh); }
static uint32_t cmd_everything(kn_kernel *k, int ch, char *) { return sys_start(k, ch, job_enumerate_all); }
// Answers ok and prints nothing. It serves the "PINS" and "DWNGRD" rows.
static uint32_t cmd_nothing(kn_kernel *, int, char *) { return 0; }

// ---------------------------------------------------------------------------------------------
// Toggles, check mode, unlock, homing, sleep, tool length

static uint32_t toggle(kn_kernel *k, int ch, uint8_t *flag)
{
    *flag = !*flag;
    // Flips the flag between 0 and 1 and tells the channel its new state.
    kn_out_msg(k, ch, *flag ? "Enabled" : "Disabled");
    return 0;
}

static uint32_t cmd_block_delete(kn_kernel *k, int ch, char *) { return toggle(k, ch, &k->block_delete); }
static uint32_t cmd_single_block(kn_kernel *k, int ch, char *) { return toggle(k, ch, &k->single_block); }
static uint32_t cmd_optional_stop(kn_kernel *k, int ch, char *) { return toggle(k, ch, &k->opt_stop); }

static uint32_t cmd_check(kn_kernel *k, int ch, char *)
{
    // A second "$C" leaves check mode. The handler answers ok itself before the reset and returns
    // KN_LATER, so the channel gets exactly one answer.
    if (k->state == KN_CHECK) {
        kn_out_msg(k, ch, "Disabled");
        kn_proto_answer(k, ch, 0);
        kn_proto_reset(k);
        return KN_LATER;
    }
    if (k->state != KN_IDLE) return KN_E_IDLE_ONLY;
    kn_state_set(k, KN_CHECK);
    kn_out_msg(k, ch, "Enabled");
    return 0;
}

static uint32_t cmd_unlock(kn_kernel *k, int ch, char *)
{
    // Unlocking when no alarm is active succeeds and does nothing.
    if (!kn_alarmed(k)) return 0;
    // The refusal reasons are checked in this order, and the first that applies is the one
    // reported.
    uint16_t control = kn_control_active(k);
    if (k->alarm == KN_A_SELF_TEST) return KN_E_SELF_TEST;
    if (control & KN_CTL_ESTOP) return KN_E_ESTOP;
    if (control & KN_CTL_DOOR) return KN_E_DOOR_OPEN;
    if (control & KN_CTL_RESET) return KN_E_RESET;
    // Active limit inputs block the unlock only when both low bits of the hard-limits setting are
    // set.
    if ((k->set.hard_limits & 3) == 3 && kn_limits_active(k)) return KN_E_LIMIT_ACTIVE;
    if (kn_homing_required(k)) return KN_E_NOT_HOMED;
    kn_out_msg(k, ch, "Caution: Unlocked");
    kn_state_set(k, KN_IDLE);
    return 0;
}

static uint32_t home(kn_kernel *k, int ch, uint8_t axes)
{
    // Homing a single axis (axes nonzero) also needs bit 0x02 of the homing setting. Homing all
    // axes needs only homing to be enabled.
    if (!kn_homing_enabled(k) || (axes && !(k->set.homing & 0x02))) return KN_E_HOMING_DISABLED;
    if (k->state != KN_IDLE && !kn_alarmed(k)) return KN_E_IDLE_ONLY;
    return kn_home_start(k, ch, axes);
}

static uint32_t cmd_home(kn_kernel *k, int ch, char *) { return home(k, ch, 0); }
static uint32_t cmd_home_x(kn_kernel *k, int ch, char *) { return home(k, ch, 0x01); }
static uint32_t cmd_home_y(kn_kernel *k, int ch, char *) { return home(k, ch, 0x02); }
static uint32_t cmd_home_z(kn_kernel *k, int ch, char *) { return home(k, ch, 0x04); }

static uint32_t cmd_sleep(kn_kernel *k, int ch, char *)
{
    // Without sleep enabled, "$SLP" answers as an unknown command.
    if (!k->set.sleep_enable) return KN_E_UNKNOWN_DOLLAR;
    // In the alarm state the command answers ok and the controller does not go to sleep.
    if (k->state == KN_ALARM) return 0;
    if (k->state != KN_IDLE) return KN_E_IDLE_ONLY;
    // The ok is sent before sleeping, because no answer follows once asleep. It is not sent when
    // kn_proto_file_job holds for the channel.
    if (!kn_proto_file_job(k, ch)) kn_proto_answer(k, ch, 0);
    kn_proto_sleep(k);
    return KN_LATER;
}

static uint32_t cmd_tool_reference(kn_kernel *k, int, char *) { return kn_tool_tlr(k); }

static uint32_t cmd_touch_plate(kn_kernel *k, int ch, char *)
{
    uint32_t code = kn_tool_tpw(k);
    // When the measurement cannot finish at once, a job continues it on this channel and answers
    // later.
    if (code == KN_LATER) kn_job_begin(k, ch, kn_tool_tpw_job, 0);
    return code;
}

// ---------------------------------------------------------------------------------------------
// Restore, startup lines

static uint32_t cmd_restore(kn_kernel *k, int ch, char *value)
{
    // The value must be exactly one character: "$RST=$" passes, while "$RST=" and "$RST=$$" do
    // not.
    if (!value || !value[0] || value[1]) return KN_E_UNKNOWN_DOLLAR;
    if (k->state != KN_IDLE && !kn_alarmed(k)) return KN_E_IDLE_ONLY;
    char what = value[0];
    if (what != '$' && what != '#' && what != '*') return KN_E_UNKNOWN_DOLLAR;
    // '$' gives (true, false, false), '#' gives (false, true, false), and '*' gives (true, true,
    // true).
    kn_store_restore(k, what != '#', what != '$', what == '*');
    kn_out_msg(k, ch, "Restoring defaults");
    // The answer goes out before the reset. KN_LATER then stops the interpreter from answering
    // again.
    kn_proto_answer(k, ch, 0);
    kn_proto_reset(k);
    // Report bits 0x000C are queued after every restore except one that clears only the offsets.
    if (what != '#') kn_report_add(k, 0x000C);
    return KN_LATER;
}

// Runs the pieces of a startup line between "|"; the first error ends the try, and so does a
// piece that a job answers later.
static uint32_t try_line(kn_kernel *k, int ch, const char *text)
{
    uint32_t code = 0;
    while (*text) {
        // "G20|G90" runs "G20" and then "G90". Empty pieces, as in "G20||G90" or a trailing "|",
        // are skipped.
        const char *end = strchr(text, '|');
        size_t len = end ? (size_t)(end - text) : strlen(text);
        if (len) {
            char piece[PIECE_SIZE];
            if (len >= PIECE_SIZE) len = PIECE_SIZE - 1;
            memcpy(piece, text, len);
            piece[len] = 0;
            code = kn_ngc_exec(k, ch, piece, 0);
            // KN_LATER also stops the loop, so pieces after one that is answered later are not
            // run.
            if (code) return code;
        }
        if (!end) break;
        text = end + 1;
    }
    return code;
}

static uint32_t set_startup_line(kn_kernel *k, int ch, int line, char *value)
{
    if (!value) return KN_E_UNKNOWN_DOLLAR;
    // An empty value clears the stored line in any state. Only a nonempty line needs a settable
    // state.
    if (value[0] && !settable_state(k)) return KN_E_IDLE_ONLY;
    char *text = kn_ngc_normalize(k, value, nullptr, 0);
    if (strlen(text) > TEXT_MAX) return KN_E_LINE_TOO_LONG;
    uint32_t code = 0;
    if (text[0]) {
        uint32_t state = k->state;
        // While alarmed, the line runs in check mode so it is only checked. The saved state is put
        // back whether or not the check passes.
        if (kn_alarmed(k)) k->state = KN_CHECK;
        code = try_line(k, ch, text);
        k->state = state;
        // Only a real error stops the store. A line answered later is still saved.
        if (code && code != KN_LATER) return code;
    }
    strcpy(k->startup[line], text);
    kn_store_line(k, line);
    // KN_LATER is passed on only if a job is still running on the channel. Otherwise the answer is
    // 0, given now.
    return code == KN_LATER && k->ch[ch].job.handler ? KN_LATER : 0;
}

static uint32_t cmd_startup0(kn_kernel *k, int ch, char *value) { return set_startup_line(k, ch, 0, value); }
static uint32_t cmd_startup1(kn_kernel *k, int ch, char *value) { return set_startup_line(k, ch, 1, value); }

// ---------------------------------------------------------------------------------------------
// Short status lines

static uint32_t cmd_spindles(kn_kernel *k, int ch, char *)
{
    // Kind 1 prints the PWM line and kind 2 the Huanyang line. Any other kind prints nothing but
    // still answers ok.
    uint8_t kind = k->port->spindle_kind;
    if (kind == 1) kn_out(k, ch, "0 - PWM\r\n");
    if (kind == 2) kn_out(k, ch, "0 - Huanyang v1\r\n");
    return 0;
}

static uint32_t cmd_spindles_mr(kn_kernel *k, int ch, char *)
{
    const kn_port *b = k->port;
    const char *head;
    // For the Huanyang kind, the longer ability string is used when the VFD limits are known or
    // there is no RS-485 output.
    if (b->spindle_kind == 2)
        head = k->sp.vfd_limits_known || !b->rs485_out ? "[SPINDLE:0|0|2|*SDRVE|Huanyang v1"
                                                       : "[SPINDLE:0|0|2|*SDVE|Huanyang v1";
    else if (b->spindle_kind == 1)
        head = kn_laser(k)                ? "[SPINDLE:0|0|0|*DLIRV|PWM"
               : kn_spindle_variable(k)   ? "[SPINDLE:0|0|0|*DIRV|PWM"
                                          : "[SPINDLE:0|0|1|*DIR|PWM";
    else
        return 0;
    char text[96], *p = kn_put(text, head);
    // The "|<min>,<max>" speed range is added only when the maximum speed is above zero.
    if (k->sp.rpm_max > 0) {
        p = kn_put_float(kn_put(p, "|"), 1, k->sp.rpm_min);
        p = kn_put_float(kn_put(p, ","), 1, k->sp.rpm_max);
    }
    kn_put(p, "]\r\n");
    kn_out(k, ch, text);
    return 0;
}

static uint32_t cmd_clock(kn_kernel *k, int ch, char *value)
{
    const kn_port *b = k->port;
    // A board without an RTC reader treats every "$RTC" form as unknown, including the setting
    // form.
    if (!b->rtc_get) return KN_E_UNKNOWN_DOLLAR;
    if (value) {
        int64_t seconds;
        if (!kn_read_datetime(value, &seconds)) return KN_E_BAD_NUMBER;
        // Setting needs both an rtc_set hook and a true result from it. Otherwise it answers as
        // unknown.
        return b->rtc_set && b->rtc_set(b->user, seconds) ? 0 : KN_E_UNKNOWN_DOLLAR;
    }
    int64_t now;
    if (!b->rtc_get(b->user, &now)) return KN_E_UNKNOWN_DOLLAR;
    char text[48];
    kn_put(kn_put_datetime(kn_put(text, "[RTC:"), now), "]\r\n");
    kn_out(k, ch, text);
    return 0;
}

static uint32_t cmd_limits(kn_kernel *k, int ch, char *)
{
    // The low byte and the high byte each hold an axis mask. For example, 0x0201 prints
    // "[LIMITS:X,Y,,]".
    uint16_t ends = kn_limits_ends(k);
    char text[48], *p = put_axes(k, kn_put(text, "[LIMITS:"), ends & 0xFF);
    kn_put(put_axes(k, kn_put(p, ","), ends >> 8), ",,]\r\n");
    kn_out(k, ch, text);
    return 0;
}

static uint32_t cmd_home_switches(kn_kernel *k, int ch, char *)
{
    char text[32];
    // The switch mask prints as axis letters, e.g. 0x03 gives "[HOMES:XY,:L]".
    kn_put(put_axes(k, kn_put(text, "[HOMES:"), kn_home_switches(k)), ",:L]\r\n");
    kn_out(k, ch, text);
    return 0;
}

static uint32_t cmd_last_events(kn_kernel *k, int ch, char *)
{
    char text[64], *p = kn_put(text, "[LASTEVENTS:");
    bool door = (k->port->control_mask & KN_CTL_DOOR) != 0;
    for (int i = 0; i < 16; i++) {
        char letter = PIN_LETTERS[i];
        // Set bits print their letters in bit order. The 'D' letter needs the board's control mask
        // to include the door input.
        if (!(k->last_control & (1u << i)) || letter == ' ' || (letter == 'D' && !door)) continue;
        *p++ = letter;
    }
    // The latched limits print like $LIM: low-byte axes, a comma, then high-byte axes.
    p = put_axes(k, kn_put(p, ","), k->limit_latch & 0xFF);
    kn_put(put_axes(k, kn_put(p, ","), k->limit_latch >> 8), ",,]\r\n");
    kn_out(k, ch, text);
    return 0;
}

static uint32_t cmd_ports(kn_kernel *k, int ch, char *)
{
    // Ports are numbered from 1. A board with no UARTs prints nothing and still answers ok.
    for (uint32_t i = 1; i <= k->port->uarts; i++) {
        char text[32];
        kn_put(kn_put_u32(kn_put(text, "[PORT:"), i), "|UART||]\r\n");
        kn_out(k, ch, text);
    }
    return 0;
}

static uint32_t cmd_reboot(kn_kernel *k, int ch, char *)
{
    if (!k->port->reboot) return KN_E_UNKNOWN_DOLLAR;
    // Only the request bit is set here, atomically, because requests can be read elsewhere. The
    // command answers ok at once.
    __atomic_fetch_or(&k->ch[ch].requests, (uint32_t)KN_RQ_REBOOT, __ATOMIC_RELAXED);
    return 0;
}

// ---------------------------------------------------------------------------------------------
// The command table, searched in order.

static const command commands[KN_COMMANDS] = {
    {"G", cmd_modes, 1, 0, "$G - show the G-code parser state."},
    {"J", cmd_jog, 0, 1, "$J=<gcode> - jog."},
    {"#", cmd_params, 0, 0,
     "$# - show the offsets, the probe result and the home position; $#=<n>, $#=<name> - one NGC parameter."},
    {"$", cmd_settings, 0, 0,
     "$$ - show all settings; $$=<n> - details of setting <n>; $<n> - one setting; $<n>=<value> - change it."},
    {"+", cmd_settings, 0, 0, "$+ - show all settings; $+=<n> - details of setting <n>."},
    {"SED", cmd_describe, 0, 0, "$SED=<n> - describe setting <n>."},
    {"B", cmd_block_delete, 1, 1, "$B - switch block delete on/off."},
    {"S", cmd_single_block, 1, 1, "$S - switch single block on/off."},
    {"O", cmd_optional_stop, 1, 1, "$O - switch optional stop (M1) on/off."},
    {"C", cmd_check, 1, 1, "$C - check mode on (reset to leave it): G-code is checked, nothing moves."},
    {"X", cmd_unlock, 0, 1, "$X - unlock after an alarm."},
    {"H", cmd_home, 0, 1, "$H - home."},
    {"HX", cmd_home_x, 0, 1, "$HX, $HY, $HZ - home one axis."},
    {"HY", cmd_home_y, 0, 1, nullptr},
    {"HZ", cmd_home_z, 0, 1, nullptr},
    {"SPINDLES", cmd_spindles, 1, 0, "$SPINDLES - list the spindles."},
    {"SPINDLESH", cmd_spindles_mr, 1, 0, "$SPINDLESH - list the spindles, machine readable."},
    {"SLP", cmd_sleep, 1, 1, "$SLP - go to sleep."},
    {"TLR", cmd_tool_reference, 1, 1, "$TLR - take the last probing as the reference tool length."},
    {"TPW", cmd_touch_plate, 1, 1,
     "$TPW - measure the new tool on the touch plate (tool change $341=1 or 2)."},
    {"I", cmd_build_info, 0, 0, "$I - show what the controller is; $I=<text> - store a text of your own with it."},
    {"I+", cmd_build_info, 1, 0, "$I+ - show what the controller is, everything."},
    {"RST", cmd_restore, 0, 0,
     "$RST=$ - default settings; $RST=# - clear the offsets; $RST=* - both, and the stored lines."},
    {"N", cmd_startup_lines, 1, 0, "$N - show the startup lines."},
    {"N0", cmd_startup0, 0, 1, "$N0=<gcode>, $N1=<gcode> - store a line that runs at start."},
    {"N1", cmd_startup1, 0, 1, nullptr},
    {"EA", cmd_alarms, 1, 0, "$EA - list the alarms."},
    {"EAG", cmd_alarms_csv, 1, 0, "$EAG - list the alarms as CSV."},
    {"EE", cmd_errors, 1, 0, "$EE - list the error codes."},
    {"EEG", cmd_errors_csv, 1, 0, "$EEG - list the error codes as CSV."},
    {"EG", cmd_groups, 1, 0, "$EG - list the setting groups."},
    {"ES", cmd_es, 1, 0, "$ES - list the settings with their formats."},
    {"ESG", cmd_esg, 1, 0, "$ESG - list the settings as CSV."},
    {"ESH", cmd_esh, 1, 0, "$ESH - list the settings with their descriptions."},
    {"PINS", cmd_nothing, 1, 0, "$PINS - list the board's pins."},
    {"REBOOT", cmd_reboot, 1, 0, "$REBOOT - restart the controller."},
    {"RTC", cmd_clock, 0, 0, "$RTC - show the time; $RTC=<ISO 8601 date and time> - set it."},
    {"LIM", cmd_limits, 1, 0, "$LIM - show the limit inputs."},
    {"HSS", cmd_home_switches, 1, 0, "$HSS - show the home switches."},
    {"LEV", cmd_last_events, 1, 0, "$LEV - show the last control and limit input events."},
    {"E*", cmd_everything, 1, 0, "$E* - list the alarms, the errors, the setting groups and the settings."},
    {"PINSTATE", cmd_pin_state, 1, 0, "$PINSTATE - show the auxiliary inputs and outputs."},
    {"PORTS", cmd_ports, 1, 0, "$PORTS - list the serial (UART) ports."},
    {"F", kn_file_cmd, 0, 1,
     "$F - list the programs on the controller; $F=<file> - run one; $F=<directory> - go into it."},
    {"F+", kn_file_cmd_all, 0, 1, "$F+ - list all files."},
    {"FR", kn_file_cmd_rewind, 1, 0,
     "$FR - the next program run from the controller starts over at its end, on cycle start."},
    {"F<", kn_file_cmd_dump, 0, 0, "$F<=<file> - send a file's text."},
    {"FD", kn_file_cmd_delete, 0, 0, "$FD=<file> - delete a file."},
    {"FMD", kn_file_cmd_mkdir, 0, 0, "$FMD=<path> - make a directory."},
    {"FRD", kn_file_cmd_rmdir, 0, 0, "$FRD=<path> - remove an empty directory."},
    {"FF", kn_file_cmd_format, 0, 0, "$FF=yes - format the file system (every file goes)."},
    {"FI", kn_file_cmd_info, 1, 0, "$FI - show the file system, its size and free space."},
    {"FM", kn_file_cmd_mount, 1, 0, "$FM - mount the SD card."},
    {"FU", kn_file_cmd_unmount, 1, 0, "$FU - unmount the SD card (to take it out)."},
    {"CWD", kn_file_cmd_cwd, 0, 0, "$CWD=<path> - set the working directory."},
    {"PWD", kn_file_cmd_cwd, 1, 0, "$PWD - show the working directory."},
    {"DWNGRD", cmd_nothing, 1, 0, nullptr},
};

static bool sys_help_line(kn_kernel *, int item, int32_t, char *p)
{
    // Rows with null help, such as HY, HZ, N1 and DWNGRD, produce no line.
    if (!commands[item].help) return false;
    kn_put(kn_put(p, commands[item].help), "\r\n");
    return true;
}

int job_help_commands(kn_kernel *k, kn_job *job) { return kn_job_lines(k, job, KN_COMMANDS, 256, sys_help_line); }

// The alarm, error, group and "$ES" listings one after the other; state[0] is the phase.
int job_enumerate_all(kn_kernel *k, kn_job *job)
{
    static const kn_job_fn phases[] = {job_alarms, job_errors, kn_job_groups, kn_job_settings_es};
    // The four phases run in order. A phase returning 0 leaves state[0] unchanged so the same
    // phase resumes on the next call.
    while (job->state[0] < 4) {
        if (!phases[job->state[0]](k, job)) return 0;
        job->state[0]++;
        // step is reset so that each phase starts its own listing from the beginning.
        job->step = 0;
    }
    return 1;
}

// ---------------------------------------------------------------------------------------------
// The interpreter

// Spaces out and letters upper case, up to the first "=".
static void normalise(char *text)
{
    // The name is compacted in place, e.g. " n0 =g20" becomes "N0=g20". Text from the "=" onward
    // is shifted down unchanged, terminator included.
    char *out = text;
    for (; *text && *text != '='; text++) {
        if (*text == ' ') continue;
        *out++ = (*text >= 'a' && *text <= 'z') ? (char)(*text - 'a' + 'A') : *text;
    }
    memmove(out, text, strlen(text) + 1);
}

static uint32_t setting_command(kn_kernel *k, int ch, const char *name, const char *value)
{
    // Both reading and writing a numbered setting need a settable state.
    if (!settable_state(k)) return KN_E_IDLE_ONLY;
    uint32_t number;
    // A name that is neither a table row nor a whole number, such as "$Q", is answered as unknown.
    if (!read_number(name, &number)) return KN_E_UNKNOWN_DOLLAR;
    if (value) {
        uint32_t code = kn_setting_set(k, number, value);
        // KN_BUSY from the setter is reported as the idle-only error.
        return code == KN_BUSY ? (uint32_t)KN_E_IDLE_ONLY : code;
    }
    uint8_t axis;
    const kn_setting_def *row = kn_setting_find(k, number, &axis);
    if (!row) return KN_E_NO_SETTING;
    // The answer reads "$<n>=<value>", e.g. "$110=" followed by the formatted value.
    char text[48], *p = kn_put(kn_put_u32(kn_put(text, "$"), number), "=");
    kn_put(kn_setting_value(k, row, axis, p), "\r\n");
    kn_out(k, ch, text);
    return 0;
}

static uint32_t run_named(kn_kernel *k, int ch, char *name, char *value)
{
    // "$HM" and "$HM:..." go to kn_hm_cmd with the text after "HM", which is empty or starts with
    // ':'.
    if (name[0] == 'H' && name[1] == 'M' && (name[2] == 0 || name[2] == ':'))
        return kn_hm_cmd(k, ch, name + 2, value);
    for (const command &c : commands) {
        // A row that takes no value is skipped when a value is given. So "$G=1" matches no row and
        // falls through to setting_command, which rejects "G" as a number.
        if (strcmp(c.name, name) != 0 || (c.no_value && value)) continue;
        // Only the first matching row decides. A critical row refuses during a critical event or
        // sleep instead of trying later rows.
        if (c.critical && (critical_event(k) || k->state == KN_SLEEP)) return KN_E_CRITICAL;
        return c.handler(k, ch, value);
    }
    return setting_command(k, ch, name, value);
}

uint32_t kn_sys_exec(kn_kernel *k, int ch, char *line)
{
    // A line that is only "$" prints the short help line.
    if (!line[1]) {
        kn_out(k, ch, "[HLP:$$ $# $G $I $N $x=val $Nx=line $J=line $SLP $C $X $H $B ~ ! ? ctrl-x]\r\n");
        return 0;
    }
    char *name = line + 1;
    normalise(name);
    // Any name starting with "HELP" goes to kn_help with the rest of the name.
    if (strncmp(name, "HELP", 4) == 0) return kn_help(k, ch, name + 4);
    char *value = strchr(name, '=');
    // The line is split at the first "=" by writing a terminator there.
    if (value) *value++ = 0;
    uint32_t code = run_named(k, ch, name, value);
    if (value) value[-1] = '=';   // a held line is run again as it came
    return code;
}

#undef TEXT_MAX
#undef PIECE_SIZE
#undef AXIS_LETTERS
#undef PIN_LETTERS
