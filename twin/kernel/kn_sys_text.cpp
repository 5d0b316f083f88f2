// The firmware's texts for error codes, alarm codes and settings groups. Senders show them to
// the operator and the host side reads them too, so they are fixed to the character.
#include "kn_sys.h"

#include "kn_error.h"
#include "kn_settings_list.h"
#include "kn_text.h"

// One row of a code table: the code number and its fixed text.
struct code_text {
    int16_t code;
    const char *text;
};

// Holds exactly KN_ERROR_CODES rows, from 0 up to 253. The codes have gaps (there is no 59 or 61,
// and nothing from 67 to 70), so a code is found by scanning the rows and never by using the code
// as an index. error_line, by contrast, walks the rows by position.
static const code_text errors[KN_ERROR_CODES] = {
    {0, ""},
    {1, "A G-code word has no letter: every word is a letter followed by a number."},
    {2, "A number is missing or is not a valid number."},
    {3, "Unknown or unsupported '$' command."},
    {4, "A negative value was given where only positive values are allowed."},
    {5, "Homing is not enabled in the settings ($22)."},
    {6, "The step pulse must be at least 2 microseconds long."},
    {7, "Stored settings could not be read; the affected settings were set to their defaults."},
    {8, "This '$' command is only accepted while the machine is idle."},
    {9, "G-code is not accepted during an alarm or while jogging."},
    {10, "Soft limits need homing: enable homing ($22) first."},
    {11, "The line was longer than the controller accepts and was not executed."},
    {12, "The value would make the step rate higher than the controller can produce."},
    {13, "The safety door is open."},
    {14, "The text is too long to be stored (startup line or build info)."},
    {15, "The jog target is outside the machine's travel; the jog was not done."},
    {16, "A jog command needs '=' and may only contain jog words."},
    {17, "Laser mode needs a PWM spindle output."},
    {18, "The controller was reset."},
    {19, "The value must be greater than zero."},
    {20, "The block holds an unsupported or invalid G-code command."},
    {21, "Two commands of the same modal group in one block."},
    {22, "No feed rate has been set."},
    {23, "This command needs a whole number."},
    {24, "Two commands in the block both want the axis words."},
    {25, "A word appears twice in the block."},
    {26, "The command needs axis words and the block has none."},
    {27, "Invalid line number."},
    {28, "A value word the command needs is missing."},
    {29, "G59.1, G59.2 and G59.3 are not supported."},
    {30, "G53 only works with G0 and G1."},
    {31, "The block has axis words that no command uses."},
    {32, "An arc (G2/G3) needs at least one axis word in its plane."},
    {33, "The motion target is invalid."},
    {34, "The arc radius is invalid."},
    {35, "An arc (G2/G3) needs at least one offset word (I, J or K) in its plane."},
    {36, "The block has value words that no command uses."},
    {37, "G43.1 needs the configured tool length axis."},
    {38, "The tool number is higher than supported, or no such tool."},
    {39, "A value is out of range."},
    {40, "Not allowed while a tool change is waiting."},
    {41, "The spindle must run for this motion (CSS or spindle-synchronized)."},
    {42, "Threading needs the ZX plane (G18)."},
    {43, "The feed rate is higher than the maximum."},
    {44, "The spindle speed is out of range."},
    {45, "A limit switch is active: only homing is allowed."},
    {46, "Home the machine first ($H)."},
    {47, "The current tool is not known: set it with M61."},
    {48, "Conflicting value words."},
    {49, "The power-on self test failed: switch the controller off and on."},
    {50, "The emergency stop is active."},
    {51, "A motor drive reports a fault."},
    {52, "The setting value is out of range."},
    {53, "No such setting on this controller."},
    {54, "The retract position is below the drilling depth."},
    {55, "Two auto-squared axes cannot be homed together."},
    {56, "This coordinate system is locked ($486)."},
    {57, "Unexpected program start/end mark (%)."},
    {58, "The port is not available."},
    {60, "The SD card could not be mounted."},
    {62, "The directory could not be listed."},
    {63, "No such directory."},
    {64, "The SD card is not mounted."},
    {65, "No file system is mounted (no card?)."},
    {66, "The file system is read only."},
    {71, "Expression: unknown operator or function."},
    {72, "Expression: division by zero."},
    {73, "Expression: argument out of range."},
    {74, "Expression: invalid argument."},
    {75, "Expression: syntax error."},
    {76, "Expression: the result is no number."},
    {77, "Authentication required."},
    {78, "Access denied."},
    {79, "Not allowed while a critical event is active."},
    {80, "This O-word statement needs a program the controller can read again (from its file system)."},
    {81, "Unknown or misplaced O-word statement."},
    {82, "Too many O-word blocks or calls open at once."},
    {83, "No room left for the O-word statement."},
    {84, "The file could not be opened."},
    {85, "The file system could not be formatted."},
    {86, "The port cannot be used."},
    {87, "There is a tool in the spindle."},
    {88, "There is no tool in the spindle."},
    {89, "The file could not be deleted."},
    {253, "User-defined error."},
};

// Codes 1 to 22 in order with no gaps, so row i holds code i + 1. alarm_line relies on this and
// turns a list position directly into a code.
static const code_text alarms[KN_ALARM_CODES] = {
    {1, "Hard limit: a limit switch was hit during motion. The position is probably lost; home again."},
    {2, "Soft limit: the motion target is outside the machine's travel. The position is kept; you may unlock."},
    {3, "Reset or emergency stop during motion. The position is probably lost; home again."},
    {4, "Probe: the probe was not in the expected state when the probing cycle started."},
    {5, "Probe: no contact within the programmed travel."},
    {6, "Homing: the homing cycle was reset."},
    {7, "Homing: the safety door was opened during homing."},
    {8, "Homing: the pull-off did not clear the limit switch. Check the pull-off distance ($27) and the wiring."},
    {9, "Homing: no limit switch found within the search distance. Check the travel settings and the wiring."},
    {10, "Emergency stop. Release it, then reset."},
    {11, "Homing required: run the homing cycle ($H)."},
    {12, "A limit switch is active. Clear it before going on."},
    {13, "Probe protection: the probe was triggered outside a probing cycle."},
    {14, "The spindle did not reach its speed in time."},
    {15, "Homing: the second switch of an auto-squared axis was not found."},
    {16, "The power-on self test failed."},
    {17, "A motor drive reports a fault."},
    {18, "Homing: the homing settings are not valid."},
    {19, "Modbus: no answer or a bad answer from a device (e.g. the VFD)."},
    {20, "The I/O expander does not answer."},
    {21, "The non-volatile storage (settings memory) failed."},
    {22, "A buffer overflowed."},
};

// Not sized by a constant and not sorted (42 comes before 37). text_find scans every row, so the
// order of the rows changes nothing.
static const code_text groups[] = {
    {0, "Root"},          {1, "General"},       {2, "Control signals"},
    {3, "Limits"},        {5, "Coolant"},       {6, "Spindle"},
    {9, "Tool change"},   {11, "Homing"},       {12, "Probing"},
    {13, "Parking/Safety door"},                {14, "Jogging"},
    {18, "Aux ports"},    {19, "ModBus"},       {35, "Stepper"},
    {42, "MPG/Pendant"},  {37, "VFD"},          {43, "Axis"},
    {44, "X-axis"},       {45, "Y-axis"},       {46, "Z-axis"},
    {47, "A-axis"},       {48, "B-axis"},       {49, "C-axis"},
};

// Linear scan that returns the first row whose code matches, or nullptr, for example for error 59.
// N is deduced from the array, so one template serves all three tables.
template <size_t N> static const char *text_find(const code_text (&table)[N], uint32_t code)
{
    for (const code_text &row : table)
        if ((uint32_t)row.code == code) return row.text;
    return nullptr;
}

// Each lookup is only a text_find call on its table; callers must handle nullptr for an unknown
// code.
const char *kn_text_error(uint32_t code) { return text_find(errors, code); }
const char *kn_text_alarm(uint32_t code) { return text_find(alarms, code); }
const char *kn_text_group(uint32_t group) { return text_find(groups, group); }

// Decides whether an error code belongs in a listing. File-system errors are listed only when a
// port exists and has a file system open, and the two card errors also need that file system to be
// removable. With no port, fs is false and every one of these codes is left out. All other codes
// are always listed.
bool kn_error_listed(const kn_kernel *k, uint32_t code)
{
    bool fs = k->port && k->port->fs_open;
    switch (code) {
    case KN_E_DIR_LIST: case KN_E_NO_DIR: case KN_E_NO_FILE_SYSTEM: case KN_E_READ_ONLY:
    case KN_E_FORMAT: case KN_E_FILE_DELETE: return fs;
    case KN_E_CARD_MOUNT: case KN_E_CARD_NOT_MOUNTED: return fs && k->port->fs_removable;
    default: return true;
    }
}

// ---------------------------------------------------------------------------------------------
// Code listings. The CSV forms start with a header line (item 0).

enum { LIST_PLAIN = 0, LIST_CSV = 1 };

// Builds tag, code, "||", text, "]\r\n", for example "[ALARMCODE:5||Probe: no contact ...]". A
// null text becomes empty, so codes missing from a table still give a well-formed line. Returns
// the terminator so the caller can go on writing.
static char *put_code_line(char *p, const char *tag, int16_t code, const char *text)
{
    p = kn_put(kn_put_u32(kn_put(p, tag), (uint32_t)code), "||");
    return kn_put(kn_put(p, text ? text : ""), "]\r\n");
}

// One CSV row: the quoted code, a fixed "N/A" second column, then the quoted text.
static char *put_code_csv(char *p, int16_t code, const char *text)
{
    p = kn_put(kn_put_u32(kn_put(p, "\""), (uint32_t)code), "\",\"N/A\",\"");
    return kn_put(kn_put(p, text ? text : ""), "\"\r\n");
}

// In CSV form, item 0 is the header row and the later items move down by one, so CSV item 3 and
// plain item 2 both give alarm code 3. This works only because the alarm codes run from 1 without
// gaps. Always returns true, so every alarm item gives a line.
static bool alarm_line(int item, int form, char *p)
{
    if (form == LIST_CSV) {
        if (item == 0) {
            kn_put(p, "\"Alarm Code in v1.1+\",\" Alarm Message in v1.0-\",\" Alarm Description\"\r\n");
            return true;
        }
        item--;
    }
    int16_t code = (int16_t)(item + 1);
    const char *text = kn_text_alarm((uint32_t)code);
    if (form == LIST_CSV)
        put_code_csv(p, code, text);
    else
        put_code_line(p, "[ALARMCODE:", code, text);
    return true;
}

// The item is a row position in errors and not a code: plain item 58 is code 58, but item 59 is
// code 60. In CSV form, item 0 is the header and the rows start at item 1. Returns false without
// writing anything when kn_error_listed rejects the row's code. Plain item 0 is code 0, with an
// empty text.
static bool error_line(const kn_kernel *k, int item, int form, char *p)
{
    if (form == LIST_CSV) {
        if (item == 0) {
            kn_put(p, "\"Error Code in v1.1+\",\"Error Message in v1.0-\",\"Error Description\"\r\n");
            return true;
        }
        item--;
    }
    const code_text &e = errors[item];
    if (!kn_error_listed(k, (uint32_t)e.code)) return false;
    if (form == LIST_CSV)
        put_code_csv(p, e.code, e.text);
    else
        put_code_line(p, "[ERRORCODE:", e.code, e.text);
    return true;
}

// Adapters that give the two line builders the callback signature kn_job_lines expects. The
// int32_t argument is not used.
static bool alarm_plain(kn_kernel *, int item, int32_t, char *p) { return alarm_line(item, LIST_PLAIN, p); }
static bool alarm_csv(kn_kernel *, int item, int32_t, char *p) { return alarm_line(item, LIST_CSV, p); }
static bool error_plain(kn_kernel *k, int item, int32_t, char *p) { return error_line(k, item, LIST_PLAIN, p); }
static bool error_csv(kn_kernel *k, int item, int32_t, char *p) { return error_line(k, item, LIST_CSV, p); }

// The item counts match the line builders: one item per table row for the plain forms, and one
// more for the CSV header. Giving a CSV job only the row count would drop the last row.
int job_alarms(kn_kernel *k, kn_job *job) { return kn_job_lines(k, job, KN_ALARM_CODES, 1024, alarm_plain); }
int job_alarms_csv(kn_kernel *k, kn_job *job) { return kn_job_lines(k, job, KN_ALARM_CODES + 1, 1024, alarm_csv); }
int job_errors(kn_kernel *k, kn_job *job) { return kn_job_lines(k, job, KN_ERROR_CODES, 1024, error_plain); }
int job_errors_csv(kn_kernel *k, kn_job *job) { return kn_job_lines(k, job, KN_ERROR_CODES + 1, 1024, error_csv); }
