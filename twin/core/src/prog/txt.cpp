// Controller texts: the host's own copy of the controller's error and alarm explanations and the
// names of the machine parts that meet in collisions and near misses. The tables hold English;
// every lookup translates through the catalogues, so the texts follow the language of the moment.
#include "prog/txt.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "foundation/i18n.h"
#include "foundation/json.h"
#include "foundation/tr_format.h"

namespace {

// One table row: a controller code and the English text for it. The English text is also the key
// that i18n_gettext translates at lookup time.
struct code_text {
    int32_t code;
    const char *text;
};

// 253 stands between 89 and 90, as the controller numbers them; every walk keeps this order.
const code_text errors[] = {
    {1, i18n_mark("error", "A G-code word has no letter: every word is a letter followed by a number")},
    {2, i18n_mark("error", "A number is missing or is not a valid number")},
    {3, i18n_mark("error", "Unknown or unsupported '$' command")},
    {4, i18n_mark("error", "A negative value was given where only positive values are allowed")},
    {5, i18n_mark("error", "Homing is not enabled in the settings ($22)")},
    {6, i18n_mark("error", "The step pulse must be at least 2 microseconds long")},
    {7, i18n_mark("error", "Stored settings could not be read; the affected settings were set to their defaults")},
    {8, i18n_mark("error", "This '$' command is only accepted while the machine is idle")},
    {9, i18n_mark("error", "G-code is not accepted during an alarm or while jogging")},
    {10, i18n_mark("error", "Soft limits need homing: enable homing ($22) first")},
    {11, i18n_mark("error", "The line was longer than the controller accepts and was not executed")},
    {12, i18n_mark("error", "The value would make the step rate higher than the controller can produce")},
    {13, i18n_mark("error", "The safety door is open")},
    {14, i18n_mark("error", "The text is too long to be stored (startup line or build info)")},
    {15, i18n_mark("error", "The jog target is outside the machine's travel; the jog was not done")},
    {16, i18n_mark("error", "A jog command needs '=' and may only contain jog words")},
    {17, i18n_mark("error", "Laser mode needs a PWM spindle output")},
    {18, i18n_mark("error", "The controller was reset")},
    {19, i18n_mark("error", "The value must be greater than zero")},
    {20, i18n_mark("error", "The block holds an unsupported or invalid G-code command")},
    {21, i18n_mark("error", "Two commands of the same modal group in one block")},
    {22, i18n_mark("error", "No feed rate has been set")},
    {23, i18n_mark("error", "This command needs a whole number")},
    {24, i18n_mark("error", "Two commands in the block both want the axis words")},
    {25, i18n_mark("error", "A word appears twice in the block")},
    {26, i18n_mark("error", "The command needs axis words and the block has none")},
    {27, i18n_mark("error", "Invalid line number")},
    {28, i18n_mark("error", "A value word the command needs is missing")},
    {29, i18n_mark("error", "G59.1, G59.2 and G59.3 are not supported")},
    {30, i18n_mark("error", "G53 only works with G0 and G1")},
    {31, i18n_mark("error", "The block has axis words that no command uses")},
    {32, i18n_mark("error", "An arc (G2/G3) needs at least one axis word in its plane")},
    {33, i18n_mark("error", "The motion target is invalid")},
    {34, i18n_mark("error", "The arc radius is invalid")},
    {35, i18n_mark("error", "An arc (G2/G3) needs at least one offset word (I, J or K) in its plane")},
    {36, i18n_mark("error", "The block has value words that no command uses")},
    {37, i18n_mark("error", "G43.1 needs the configured tool length axis")},
    {38, i18n_mark("error", "The tool number is higher than supported, or no such tool")},
    {39, i18n_mark("error", "A value is out of range")},
    {40, i18n_mark("error", "Not allowed while a tool change is waiting")},
    {41, i18n_mark("error", "The spindle must run for this motion (CSS or spindle-synchronized)")},
    {42, i18n_mark("error", "Threading needs the ZX plane (G18)")},
    {43, i18n_mark("error", "The feed rate is higher than the maximum")},
    {44, i18n_mark("error", "The spindle speed is out of range")},
    {45, i18n_mark("error", "A limit switch is active: only homing is allowed")},
    {46, i18n_mark("error", "Home the machine first ($H)")},
    {47, i18n_mark("error", "The current tool is not known: set it with M61")},
    {48, i18n_mark("error", "Conflicting value words")},
    {49, i18n_mark("error", "The power-on self test failed: switch the controller off and on")},
    {50, i18n_mark("error", "The emergency stop is active")},
    {51, i18n_mark("error", "A motor drive reports a fault")},
    {52, i18n_mark("error", "The setting value is out of range")},
    {53, i18n_mark("error", "No such setting on this controller")},
    {54, i18n_mark("error", "The retract position is below the drilling depth")},
    {55, i18n_mark("error", "Two auto-squared axes cannot be homed together")},
    {56, i18n_mark("error", "This coordinate system is locked ($486)")},
    {57, i18n_mark("error", "Unexpected program start/end mark (%)")},
    {58, i18n_mark("error", "The port is not available")},
    {60, i18n_mark("error", "The SD card could not be mounted")},
    {62, i18n_mark("error", "The directory could not be listed")},
    {63, i18n_mark("error", "No such directory")},
    {64, i18n_mark("error", "The SD card is not mounted")},
    {65, i18n_mark("error", "No file system is mounted (no card?)")},
    {66, i18n_mark("error", "The file system is read only")},
    {71, i18n_mark("error", "Expression: unknown operator or function")},
    {72, i18n_mark("error", "Expression: division by zero")},
    {73, i18n_mark("error", "Expression: argument out of range")},
    {74, i18n_mark("error", "Expression: invalid argument")},
    {75, i18n_mark("error", "Expression: syntax error")},
    {76, i18n_mark("error", "Expression: the result is no number")},
    {77, i18n_mark("error", "Authentication required")},
    {78, i18n_mark("error", "Access denied")},
    {79, i18n_mark("error", "Not allowed while a critical event is active")},
    {80, i18n_mark("error", "This O-word statement needs a program the controller can read again (from its file system)")},
    {81, i18n_mark("error", "Unknown or misplaced O-word statement")},
    {82, i18n_mark("error", "Too many O-word blocks or calls open at once")},
    {83, i18n_mark("error", "No room left for the O-word statement")},
    {84, i18n_mark("error", "The file could not be opened")},
    {85, i18n_mark("error", "The file system could not be formatted")},
    {86, i18n_mark("error", "The port cannot be used")},
    {87, i18n_mark("error", "There is a tool in the spindle")},
    {88, i18n_mark("error", "There is no tool in the spindle")},
    {89, i18n_mark("error", "The file could not be deleted")},
    {253, i18n_mark("error", "User-defined error")},
    {90, i18n_mark("error", "Cutter radius compensation is already active")},
    {91, i18n_mark("error", "This command is not allowed during cutter radius compensation")},
    {92, i18n_mark("error", "Cutter radius compensation is not valid for this move")},
};

// Alarm codes run without gaps from 1 to 22. The error table skips some numbers (59, 61 and 67 to
// 70, for example), and lookups for those numbers give "".
const code_text alarms[] = {
    {1, i18n_mark("alarm", "Hard limit: a limit switch was hit during motion. The position is probably lost; home again")},
    {2, i18n_mark("alarm", "Soft limit: the motion target is outside the machine's travel. The position is kept; you may unlock")},
    {3, i18n_mark("alarm", "Reset or emergency stop during motion. The position is probably lost; home again")},
    {4, i18n_mark("alarm", "Probe: the probe was not in the expected state when the probing cycle started")},
    {5, i18n_mark("alarm", "Probe: no contact within the programmed travel")},
    {6, i18n_mark("alarm", "Homing: the homing cycle was reset")},
    {7, i18n_mark("alarm", "Homing: the safety door was opened during homing")},
    {8, i18n_mark("alarm", "Homing: the pull-off did not clear the limit switch. Check the pull-off distance ($27) and the wiring")},
    {9, i18n_mark("alarm", "Homing: no limit switch found within the search distance. Check the travel settings and the wiring")},
    {10, i18n_mark("alarm", "Emergency stop. Release it, then reset")},
    {11, i18n_mark("alarm", "Homing required: run the homing cycle ($H)")},
    {12, i18n_mark("alarm", "A limit switch is active. Clear it before going on")},
    {13, i18n_mark("alarm", "Probe protection: the probe was triggered outside a probing cycle")},
    {14, i18n_mark("alarm", "The spindle did not reach its speed in time")},
    {15, i18n_mark("alarm", "Homing: the second switch of an auto-squared axis was not found")},
    {16, i18n_mark("alarm", "The power-on self test failed")},
    {17, i18n_mark("alarm", "A motor drive reports a fault")},
    {18, i18n_mark("alarm", "Homing: the homing settings are not valid")},
    {19, i18n_mark("alarm", "Modbus: no answer or a bad answer from a device (e.g. the VFD)")},
    {20, i18n_mark("alarm", "The I/O expander does not answer")},
    {21, i18n_mark("alarm", "The non-volatile storage (settings memory) failed")},
    {22, i18n_mark("alarm", "A buffer overflowed")},
};

// Maps a node identifier, compared byte for byte with strcmp, to the English part name used as the
// translation key.
struct node_name {
    const char *node;
    const char *name;
};

// Node names as the machine model and the collision zones give them.
const node_name parts[] = {
    {"tool", i18n_mark("part", "tool")},
    {"nut", i18n_mark("part", "collet nut")},
    {"shaft", i18n_mark("part", "spindle shaft")},
    {"nose", i18n_mark("part", "spindle nose")},
    {"spindle", i18n_mark("part", "spindle")},
    {"cap", i18n_mark("part", "spindle rear cap")},
    {"table", i18n_mark("part", "table")},
    {"setter_flange", i18n_mark("part", "tool setter base")},
    {"setter_body", i18n_mark("part", "tool setter body")},
    {"setter_plunger", i18n_mark("part", "tool setter plunger")},
    {"setter_port", i18n_mark("part", "tool setter cable outlet")},
    {"setter_screw", i18n_mark("part", "tool setter screw")},
    {"stock", i18n_mark("part", "workpiece")},
    {"x_carriage", i18n_mark("part", "X carriage")},
    {"workpiece", i18n_mark("part", "workpiece")},
    {"vise_plate", i18n_mark("part", "vise subplate")},
    {"vise_body", i18n_mark("part", "vise body")},
    {"vise_jaw_back", i18n_mark("part", "vise back jaw")},
    {"vise_jaw_front", i18n_mark("part", "vise front jaw")},
    {"parallel", i18n_mark("part", "parallel")},
    {"parallel_back", i18n_mark("part", "back parallel")},
    {"parallel_front", i18n_mark("part", "front parallel")},
    {"tool_neck", i18n_mark("part", "tool neck")},
    {"tool_shank", i18n_mark("part", "tool shank")},
    {"probe", i18n_mark("part", "touch probe")},
    {"probe_body", i18n_mark("part", "touch probe body")},
    {"probe_stylus", i18n_mark("part", "touch probe stylus")},
    {"z_slide", i18n_mark("part", "Z slide")},
    {"beam", i18n_mark("part", "beam")},
};

// The pieces of a strap clamp, after "clamp<N>_".
const node_name clamp[] = {
    {"strap", i18n_mark("clamp", "strap")},
    {"heel", i18n_mark("clamp", "heel block")},
    {"stud", i18n_mark("clamp", "stud")},
    {"nut", i18n_mark("clamp", "nut")},
};

// Scans the table linearly and translates the first row whose code matches, in the given context.
// A code that is absent gives the empty literal rather than null, so callers can always
// dereference the result.
const char *lookup(const code_text *table, size_t n, const char *context, int32_t code)
{
    // The search is linear because the error table is not sorted (253 sits before 90), so a binary
    // search would miss rows.
    for (size_t i = 0; i < n; i++)
        if (table[i].code == code) return i18n_gettext(context, table[i].text);
    // "" means no such code, and txt_explain treats an empty text the same as a missing one.
    return "";
}

// A decimal number right after the prefix: its value and where it ends; false without digits.
bool number_after(const char *text, const char *prefix, long *value, const char **end)
{
    // The prefix must match exactly and case-sensitively. For example, "clamp12_nut" with the
    // prefix "clamp" gives a value of 12, and end points at "_nut".
    size_t n = strlen(prefix);
    if (strncmp(text, prefix, n) != 0) return false;
    const char *p = text + n;
    // At least one digit must follow the prefix, so "clamp_nut" and "error:" both give false.
    if (*p < '0' || *p > '9') return false;
    long v = 0;
    while (*p >= '0' && *p <= '9') {
        // Once v reaches 100000000, further digits are still consumed but no longer change v. The
        // largest value is therefore 99999999*10+9 = 999999999, which still fits the int casts
        // made by the callers.
        if (v < 100000000) v = v * 10 + (*p - '0');
        p++;
    }
    *value = v;
    *end = p;
    // Leading zeros are accepted: "error:007" gives 7.
    return true;
}

// With a size of 0, nothing is written. Otherwise snprintf cuts the text to size-1 bytes and
// always ends it with a NUL.
void txt_put(char *buf, size_t size, const char *text)
{
    if (size) snprintf(buf, size, "%s", text);
}

// Splits "a/b" at the first slash; each side cut to `cap_a` and `cap_b` bytes.
bool split_pair(const char *pair, char *a, size_t cap_a, char *b, size_t cap_b)
{
    // Only the first slash splits the text, so "a/b/c" gives a="a" and b="b/c".
    const char *slash = strchr(pair, '/');
    if (!slash) return false;
    size_t la = (size_t)(slash - pair);
    // Callers pass 40-byte buffers, so a first node longer than 39 bytes is cut to 39. For
    // example, "tool/table" gives a="tool" and b="table".
    if (la > cap_a - 1) la = cap_a - 1;
    memcpy(a, pair, la);
    a[la] = 0;
    // The second side goes through snprintf, which likewise cuts it to cap_b-1 bytes and ends it
    // with a NUL.
    snprintf(b, cap_b, "%s", slash + 1);
    return true;
}

} // namespace

// The "error" context passed here is the same context the table rows are marked with, so the
// catalogue lookup can find them.
const char *txt_error(int32_t code)
{
    return lookup(errors, sizeof errors / sizeof *errors, "error", code);
}

const char *txt_alarm(int32_t code)
{
    return lookup(alarms, sizeof alarms / sizeof *alarms, "alarm", code);
}

// Tries three forms in order: an exact name from parts, then clamp<N>_<piece>, then vblock<N> with
// an optional suffix. Any other name is copied unchanged. buf is returned in every case, including
// when size is 0 and nothing was written.
char *txt_part(const char *name, char *buf, size_t size)
{
    // The exact table is checked first, so a bare "nut" is named "collet nut"; the clamp's "nut"
    // is only reached through the "clamp<N>_" prefix.
    for (const node_name &p : parts)
        if (strcmp(name, p.node) == 0) {
            txt_put(buf, size, i18n_gettext("part", p.name));
            return buf;
        }
    long n;
    const char *rest;
    // This needs an underscore right after the digits. "clamp3_heel" becomes "clamp 3 heel block"
    // in English, while "clamp3" or "clamp3_bolt" falls through to the later checks and ends up
    // unchanged.
    if (number_after(name, "clamp", &n, &rest) && *rest == '_')
        for (const node_name &c : clamp)
            if (strcmp(rest + 1, c.node) == 0) {
                // The piece name is translated in the "clamp" context and then placed into the
                // "part" format. The number goes in as an int, which is safe because number_after
                // keeps it at or below 999999999.
                if (size) tr_snprintf(buf, size, i18n_gettext("part", "clamp %d %s"), (int)n, i18n_gettext("clamp", c.name));
                return buf;
            }
    // Any text after the number other than exactly "_back" or "_front" is dropped. For example,
    // "vblock2_left" gives "V-block 2", and "vblockX" with no digits falls through and is copied
    // unchanged.
    if (number_after(name, "vblock", &n, &rest)) {
        const char *fmt = strcmp(rest, "_back") == 0    ? i18n_gettext("part", "V-block %d, back")
                          : strcmp(rest, "_front") == 0 ? i18n_gettext("part", "V-block %d, front")
                                                        : i18n_gettext("part", "V-block %d");
        if (size) tr_snprintf(buf, size, fmt, (int)n);
        return buf;
    }
    // An unknown node is shown under its raw identifier, so something readable still appears.
    txt_put(buf, size, name);
    return buf;
}

// Without a slash, the whole text is named as a single node, the same way txt_part does it.
char *txt_collision(const char *pair, char *buf, size_t size)
{
    // The node identifiers are held at 40 bytes and their display names at 64, so a translated
    // name longer than 63 bytes is cut before it is placed into the sentence.
    char a[40], b[40], na[64], nb[64];
    if (!split_pair(pair, a, sizeof a, b, sizeof b)) return txt_part(pair, buf, size);
    txt_part(a, na, sizeof na);
    txt_part(b, nb, sizeof nb);
    // The sentence order lives in the translated format, so a language can reorder the two names.
    if (size) tr_snprintf(buf, size, i18n_gettext("", "%s hit %s"), na, nb);
    return buf;
}

// Splits the same way as txt_collision but copies only the first node. The second node is read
// straight from pair, so it is not cut to 39 bytes.
char *txt_near(const char *pair, char *buf, size_t size)
{
    const char *slash = strchr(pair, '/');
    if (!slash) return txt_part(pair, buf, size);
    char a[40], na[64], nb[64];
    size_t la = (size_t)(slash - pair);
    // The first node is capped at 39 bytes, matching the 40-byte buffer a.
    if (la > sizeof a - 1) la = sizeof a - 1;
    memcpy(a, pair, la);
    a[la] = 0;
    txt_part(a, na, sizeof na);
    txt_part(slash + 1, nb, sizeof nb);
    // Only the two names are given; the distance is not part of this text.
    if (size) tr_snprintf(buf, size, i18n_gettext("", "%s to %s"), na, nb);
    return buf;
}

// Returns null for a null line, for a line that starts with neither "error:" nor "ALARM:"
// (case-sensitive), for code 0, and for any code without a table text. If size is 0, buf is
// returned without being written.
char *txt_explain(const char *line, char *buf, size_t size)
{
    if (!line) return nullptr;
    long code;
    const char *end, *text = nullptr;
    // Only the digits decide the code; anything after them stays in the line but is ignored for
    // the lookup.
    if (number_after(line, "error:", &code, &end)) {
        // Code 0 is never looked up, because no table row holds it.
        if (code > 0) text = txt_error((int32_t)code);
    } else if (number_after(line, "ALARM:", &code, &end)) {
        if (code > 0) text = txt_alarm((int32_t)code);
    }
    // This checks for both null (no prefix matched) and "" (the code is not in the table). For
    // example, "error:59" gives null.
    if (!text || !*text) return nullptr;
    // The whole original line is kept in front of the bracket, so "error:22" becomes "error:22 (No
    // feed rate has been set)" in English.
    if (size) tr_snprintf(buf, size, i18n_gettext("", "%s (%s)"), line, text);
    return buf;
}

// Builds the whole message on the heap first, so the destination is only written once the full
// length is known.
int txt_json(char *dst, size_t size)
{
    // The builder starts zeroed and is filled by successive jb_* appends; jb_take then hands the
    // text over, and it is released with free below.
    jb_buf b = {};
    jb_puts(&b, "{\"type\":\"texts\",\"lang\":");
    jb_str(&b, i18n_tag());
    jb_puts(&b, ",\"errors\":{");
    for (size_t i = 0; i < sizeof errors / sizeof *errors; i++) {
        // Each code becomes a string key, since JSON keys must be strings. A comma goes before
        // every entry except the first, and the entries follow table order, so "253" lands between
        // "89" and "90".
        jb_putf(&b, "%s\"%d\":", i ? "," : "", (int)errors[i].code);
        // Each text is translated in the same context the table marks it with, so the message
        // follows the language of the moment, whose tag went into "lang".
        jb_str(&b, i18n_gettext("error", errors[i].text));
    }
    jb_puts(&b, "},\"alarms\":{");
    for (size_t i = 0; i < sizeof alarms / sizeof *alarms; i++) {
        jb_putf(&b, "%s\"%d\":", i ? "," : "", (int)alarms[i].code);
        jb_str(&b, i18n_gettext("alarm", alarms[i].text));
    }
    jb_puts(&b, "}}");
    char *text = jb_take(&b);
    // If jb_take gives null, -1 is returned and dst is left untouched.
    if (!text) return -1;
    size_t len = strlen(text);
    int result = -1;
    // len < size leaves room for the terminating NUL. The second bound keeps len within what the
    // int return value can hold.
    if (len < size && len < 0x7fffffff) {
        // len + 1 bytes are copied so that the NUL comes along too.
        memcpy(dst, text, len + 1);
        result = (int)len;
    }
    // The heap copy is freed whether or not it fit, so -1 never leaks it.
    free(text);
    return result;
}
