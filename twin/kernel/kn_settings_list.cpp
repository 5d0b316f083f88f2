// Settings listings and help. Senders parse "$ES", "$ESH", "$ESG" and "$EG" to build their
// settings pages, so every separator is fixed. A setting is shown as nth_setting orders and
// filters the table: per-axis rows once per configured axis, unavailable and hidden rows left out.
#include "kn_settings_list.h"

#include <string.h>

#include "kn_channel.h"
#include "kn_error.h"
#include "kn_report.h"
#include "kn_settings.h"
#include "kn_sys.h"
#include "kn_text.h"

#define GROUP_NONE 255         // a help topic without settings

// Help topics matched by kn_help. A number is the setting group the topic lists. Groups 44 to 49
// are skipped beyond the configured axes.
static const struct {
    const char *name;
    uint8_t group;
} list_help_groups[] = {
    {"Root", 0}, {"General", 1}, {"Control signals", 2}, {"Limits", 3}, {"Dual axis", GROUP_NONE},
    {"Coolant", 5}, {"Spindle", 6}, {"Spindle sync", GROUP_NONE}, {"Tool change", 9},
    {"Homing", 11}, {"Probing", 12}, {"Parking/Safety door", 13}, {"Jogging", 14},
    {"Stepper", 35}, {"Stepper driver", GROUP_NONE}, {"MPG/Pendant", 42}, {"Axis", 43},
    {"X-axis", 44}, {"Y-axis", 45}, {"Z-axis", 46}, {"A-axis", 47}, {"B-axis", 48},
    {"C-axis", 49}, {"Aux ports", 18}, {"ModBus", 19}, {"VFD", 37}};

// Indexed by row type for the "$ESH" datatype column. Axis masks show as "bitfield".
static const char *const type_names[8] = {"bool",    "bitfield", "xbitfield", "radiobuttons",
                                          "bitfield", "integer",  "float",     "string"};

static const char *text_or_empty(const char *text) { return text ? text : ""; }

// ---------------------------------------------------------------------------------------------
// Jobs

int kn_job_lines(kn_kernel *k, kn_job *job, int items, int room, kn_line_fn fn)
{
    // The job can be resumed: job->step persists between calls.
    char line[KN_LISTING_LINE];
    for (; job->step < items; job->step++) {
        // An item that gives no line is skipped without any room check.
        if (!fn(k, job->step, job->state[0], line)) continue;
        // Room is checked after the line is built but before it is sent. The call returns 0 with
        // step unchanged, so the next call rebuilds and sends the same item and none is lost.
        if (kn_out_room(k, job->out_ch) < room) return 0;
        kn_out(k, job->out_ch, line);
    }
    return 1;
}

void kn_job_begin(kn_kernel *k, int ch, kn_job_fn handler, int32_t param)
{
    // The job's output goes to the same channel. The param is placed in state[0] afterwards, and
    // kn_job_lines hands it to every line function.
    kn_job_start(k, ch, handler, ch, 0);
    k->ch[ch].job.state[0] = param;
}

// Counts by stepping nth_setting until it fails, so the count follows the current axes and
// availability on each call.
static int visible_count(const kn_kernel *k)
{
    const kn_setting_def *row;
    uint8_t axis;
    int n = 0;
    while (nth_setting(k, n, &row, &axis)) n++;
    return n;
}

// ---------------------------------------------------------------------------------------------
// The parts of a setting's lines

static uint32_t shown_number(const kn_setting_def *row, uint8_t axis)
{
    // A per-axis row shows its number plus the axis: row 100, axis 2 gives $102.
    return row->number + ((row->flags & KN_SF_AXIS) ? axis : 0u);
}

static char *put_flag(char *p, const char *sep, bool on)
{
    return kn_put(kn_put(p, sep), on ? "1" : "0");
}

// The option list or display format; axis masks show none in "$ES" and "axes" in "$ESH".
static char *list_options(const kn_kernel *k, const kn_setting_def *row, char *p, bool listing_es)
{
    if (row->type == KN_ST_AXISMASK) return kn_put(p, listing_es ? "" : "axes");
    return put_format(k, row, p);
}

static bool both_limits(const kn_setting_def *row)
{
    // Both limits must be present and non-empty.
    return row->min && *row->min && row->max && *row->max;
}

static char *put_range(char *p, const kn_setting_def *row)
{
    return kn_put(kn_put(kn_put(kn_put(p, ", range: "), row->min), " - "), row->max);
}

// With both limits this gives ", range: a - b". Otherwise it gives each one present, for example
// ", min: 0".
static char *put_numeric_tail(char *p, const kn_setting_def *row)
{
    if (both_limits(row)) {
        p = put_range(p, row);
    } else {
        if (row->min && *row->min) p = kn_put(kn_put(p, ", min: "), row->min);
        if (row->max && *row->max) p = kn_put(kn_put(p, ", max: "), row->max);
    }
    if (row->flags & KN_SF_REBOOT) p = kn_put(p, ", reboot required");
    return kn_put(p, "\r\n");
}

static char *put_option_details(const kn_kernel *k, const kn_setting_def *row, char *p)
{
    bool bits = row->type == KN_ST_BITFIELD || row->type == KN_ST_XBITFIELD;
    p = kn_put(p, row->type == KN_ST_BITFIELD    ? " as bitfield:"
                  : row->type == KN_ST_XBITFIELD ? " as bitfield where setting bit 0 enables the rest:"
                                                 : ":");
    // Half a line is used for the option list, leaving room for the text that surrounds each
    // entry.
    char list[KN_LISTING_LINE / 2];
    put_format(k, row, list);
    const char *option = list;
    // An "N/A" entry is not printed but still uses up an index, so the numbers and bit values stay
    // on their true bit positions.
    for (uint32_t i = 0; *option; i++) {
        const char *end = strchr(option, ',');
        size_t len = end ? (size_t)(end - option) : strlen(option);
        if (!(len == 3 && memcmp(option, "N/A", 3) == 0)) {
            p = kn_put(kn_put_u32(kn_put(p, "\r\n    "), i), " - ");
            memcpy(p, option, len);
            p += len;
            *p = 0;
            // For example, a third option shows "(4)". Masking i with 31 keeps the shift inside 32
            // bits.
            if (bits) p = kn_put(kn_put_u32(kn_put(p, " ("), 1u << (i & 31)), ")");
        }
        if (!end) break;
        option = end + 1;
    }
    if (both_limits(row)) p = put_range(p, row);
    if (row->flags & KN_SF_REBOOT) p = kn_put(p, "\r\n\r\nReboot required.");
    return kn_put(p, "\r\n");
}

static char *put_details(const kn_kernel *k, const kn_setting_def *row, uint8_t axis, char *p)
{
    // Each entry starts with a blank line, then "$number: name", then a tail that depends on the
    // type.
    p = kn_put(kn_put_u32(kn_put(p, "\r\n$"), shown_number(row, axis)), ": ");
    p = kn_setting_name(row, axis, p);
    switch (row->type) {
    case KN_ST_BOOL: return put_numeric_tail(kn_put(p, " as boolean"), row);
    case KN_ST_AXISMASK: return put_numeric_tail(kn_put(p, " as axismask"), row);
    case KN_ST_BITFIELD:
    case KN_ST_XBITFIELD:
    case KN_ST_RADIO: return put_option_details(k, row, p);
    default:
        // Other types, such as integer and float, show their unit after " in ".
        if (row->unit && *row->unit) p = kn_put(kn_put(p, " in "), row->unit);
        return put_numeric_tail(p, row);
    }
}

// The unit column of "$ESH": a kind name for option and mask types, otherwise the row's unit.
static const char *unit_column(const kn_setting_def *row)
{
    switch (row->type) {
    case KN_ST_RADIO: return "integer";
    case KN_ST_BOOL: return "boolean";
    case KN_ST_AXISMASK: case KN_ST_BITFIELD: case KN_ST_XBITFIELD: return "mask";
    default: return text_or_empty(row->unit);
    }
}

// ---------------------------------------------------------------------------------------------
// Listing lines

static bool value_line(kn_kernel *k, int item, int32_t, char *p)
{
    const kn_setting_def *row;
    uint8_t axis;
    if (!nth_setting(k, item, &row, &axis)) return false;
    // Gives "$number=value\r\n".
    p = kn_put(kn_put_u32(kn_put(p, "$"), shown_number(row, axis)), "=");
    kn_put(kn_setting_value(k, row, axis, p), "\r\n");
    return true;
}

static bool es_line(kn_kernel *k, int item, int32_t, char *p)
{
    const kn_setting_def *row;
    uint8_t axis;
    if (!nth_setting(k, item, &row, &axis)) return false;
    // Field order is: number, group, name, unit, type code, options, min, max, reboot flag, zero
    // flag.
    p = kn_put(kn_put_u32(kn_put(p, "[SETTING:"), shown_number(row, axis)), "|");
    p = kn_put(kn_put_u32(p, kn_setting_group(row, axis)), "|");
    p = kn_put(kn_setting_name(row, axis, p), "|");
    p = kn_put(kn_put(p, text_or_empty(row->unit)), "|");
    p = kn_put(kn_put_u32(p, row->type), "|");
    p = kn_put(list_options(k, row, p, true), "|");
    p = kn_put(kn_put(kn_put(p, text_or_empty(row->min)), "|"), text_or_empty(row->max));
    p = put_flag(p, "|", row->flags & KN_SF_REBOOT);
    kn_put(put_flag(p, "|", row->flags & KN_SF_ZERO), "]\r\n");
    return true;
}

static bool esh_line(kn_kernel *k, int item, int32_t, char *p)
{
    // Item 0 is the header, so setting i is item i + 1, and the job asks for 1 + visible_count
    // items.
    if (item == 0) {
        kn_put(p, "$-Code\tSetting\tUnits\tDatatype\tData format\tSetting Description\tMin\tMax\r\n");
        return true;
    }
    const kn_setting_def *row;
    uint8_t axis;
    if (!nth_setting(k, item - 1, &row, &axis)) return false;
    p = kn_put(kn_put_u32(p, shown_number(row, axis)), "\t");
    p = kn_put(kn_setting_name(row, axis, p), "\t");
    p = kn_put(kn_put(p, unit_column(row)), "\t");
    p = kn_put(kn_put(p, row->type < 8 ? type_names[row->type] : ""), "\t");
    p = kn_put(list_options(k, row, p, false), "\t");
    p = kn_put(kn_put(p, text_or_empty(row->description)), "\t");
    p = kn_put(kn_put(kn_put(p, text_or_empty(row->min)), "\t"), text_or_empty(row->max));
    p = put_flag(p, "\t", row->flags & KN_SF_REBOOT);
    kn_put(put_flag(p, "\t", row->flags & KN_SF_ZERO), "\r\n");
    return true;
}

static char *put_quoted(char *p, const char *text, bool last)
{
    return kn_put(kn_put(kn_put(p, "\""), text), last ? "\"" : "\",");
}

static bool esg_line(kn_kernel *k, int item, int32_t, char *p)
{
    if (item == 0) {
        // The column names keep a leading blank inside the quotes, as senders expect.
        kn_put(p, "\"$-Code\",\" Setting\",\" Units\",\" Setting Description\"\r\n");
        return true;
    }
    const kn_setting_def *row;
    uint8_t axis;
    if (!nth_setting(k, item - 1, &row, &axis)) return false;
    char number[12], name[96];
    kn_put_u32(number, shown_number(row, axis));
    kn_setting_name(row, axis, name);
    p = put_quoted(p, number, false);
    p = put_quoted(p, name, false);
    p = put_quoted(p, text_or_empty(row->unit), false);
    p = put_quoted(p, text_or_empty(row->description), false);
    kn_put(p, "\r\n");
    return true;
}

static bool group_line(kn_kernel *k, int group, int32_t, char *p)
{
    // Here item is a group number.
    const char *name = kn_text_group((uint32_t)group);
    if (!name || !kn_group_used(k, (uint32_t)group)) return false;
    p = kn_put(kn_put_u32(kn_put(p, "[SETTINGGROUP:"), (uint32_t)group), "|");
    // Axis groups 44 to 49 name 43 as their parent. Every other group names 0.
    p = kn_put(kn_put_u32(p, group >= 44 && group <= 49 ? KN_GROUP_AXIS : 0), "|");
    kn_put(kn_put(p, name), "]\r\n");
    return true;
}

static bool details_line(kn_kernel *k, int item, int32_t, char *p)
{
    const kn_setting_def *row;
    uint8_t axis;
    if (!nth_setting(k, item, &row, &axis)) return false;
    put_details(k, row, axis, p);
    return true;
}

static bool group_details_line(kn_kernel *k, int item, int32_t group, char *p)
{
    // state[0] holds the group. Item 0 prints the heading, and later items print only the settings
    // in that group.
    if (item == 0) {
        kn_put(kn_put(kn_put(p, "\r\n---- "), text_or_empty(kn_text_group((uint32_t)group))), ":\r\n");
        return true;
    }
    const kn_setting_def *row;
    uint8_t axis;
    if (!nth_setting(k, item - 1, &row, &axis) || kn_setting_group(row, axis) != group) return false;
    put_details(k, row, axis, p);
    return true;
}

int kn_job_settings(kn_kernel *k, kn_job *job)
{
    // 80 characters of room is enough for a value line. The descriptive listings wait for 1024.
    return kn_job_lines(k, job, visible_count(k), 80, value_line);
}

int kn_job_settings_es(kn_kernel *k, kn_job *job)
{
    return kn_job_lines(k, job, visible_count(k), 1024, es_line);
}

int kn_job_settings_esh(kn_kernel *k, kn_job *job)
{
    return kn_job_lines(k, job, 1 + visible_count(k), 1024, esh_line);
}

int kn_job_settings_esg(kn_kernel *k, kn_job *job)
{
    return kn_job_lines(k, job, 1 + visible_count(k), 1024, esg_line);
}

// Scans every group number from 0 to 255. group_line drops the ones that have no name or are not
// used.
int kn_job_groups(kn_kernel *k, kn_job *job) { return kn_job_lines(k, job, 256, 80, group_line); }

int kn_job_help_settings(kn_kernel *k, kn_job *job)
{
    return kn_job_lines(k, job, visible_count(k), 1024, details_line);
}

int kn_job_help_group(kn_kernel *k, kn_job *job)
{
    return kn_job_lines(k, job, 1 + visible_count(k), 1024, group_details_line);
}

int kn_job_setting_details(kn_kernel *k, kn_job *job)
{
    uint8_t axis;
    // state[0] holds the setting number that kn_job_begin was given.
    const kn_setting_def *row = kn_setting_find(k, (uint32_t)job->state[0], &axis);
    if (!row || kn_setting_hidden(k, row)) {
        // An unknown or hidden setting ends the job at once, with an error result and no output.
        job->result = KN_E_NO_SETTING;
        return 1;
    }
    // Returns 0 so the job retries until 1024 characters of room are free.
    if (kn_out_room(k, job->out_ch) < 1024) return 0;
    char text[KN_LISTING_LINE];
    put_details(k, row, axis, text);
    kn_out(k, job->out_ch, text);
    return 1;
}

// ---------------------------------------------------------------------------------------------
// Descriptions, groups and help topics

uint32_t kn_setting_describe(kn_kernel *k, int ch, uint32_t number)
{
    uint8_t axis;
    const kn_setting_def *row = kn_setting_find(k, number, &axis);
    if (!row) return KN_E_NO_SETTING;
    // A hidden setting gives no output but still succeeds.
    if (kn_setting_hidden(k, row)) return 0;
    char text[KN_LISTING_LINE];
    char *p = kn_put(kn_put_u32(kn_put(text, "[SETTINGDESCR:"), number), "|");
    kn_put(kn_put(p, text_or_empty(row->description)), "]\r\n");
    kn_out(k, ch, text);
    return 0;
}

bool kn_group_used(const kn_kernel *k, uint32_t group)
{
    // Root and the axis parent group are always used. Axis groups count only for configured axes.
    if (group == 0 || group == KN_GROUP_AXIS) return true;
    if (group >= 44 && group < 44u + k->axes) return true;
    for (const kn_setting_def &row : kn_setting_defs)
        if (!(row.flags & KN_SF_AXIS) && row.group == group && kn_setting_available(k, &row)) return true;
    return false;
}

// The name positions reachable after one more topic character c.
static uint64_t list_advance(uint64_t set, char c, const char *name, size_t len)
{
    // Bit p of set means the first p characters of name have matched. A '.' matches any character.
    // For example, with name "AB", set {0} and c 'A' give {1}.
    uint64_t next = 0;
    for (size_t p = 0; p < len; p++)
        if ((set >> p & 1) && (c == '.' || name[p] == c)) next |= 1ull << (p + 1);
    return next;
}

bool topic_fits(const char *topic, const char *name)
{
    size_t len = strlen(name);
    // Positions 0 to len must fit in 64 bits.
    if (len > 63) return false;
    uint64_t set = 1;
    for (size_t i = 0; topic[i]; i++) {
        char c = topic[i];
        // A '$' anchors only as the last character; it requires the whole name to be matched.
        // Anywhere else it is an ordinary character.
        if (c == '$' && !topic[i + 1]) return (set >> len & 1) != 0;
        if (topic[i + 1] == '*') {
            // A character followed by '*' repeats zero or more times. The set keeps growing until
            // it stops changing, and then the '*' is skipped.
            for (uint64_t grown; (grown = set | list_advance(set, c, name, len)) != set;) set = grown;
            i++;
        } else {
            set = list_advance(set, c, name, len);
        }
        // An empty set means no prefix can match, so the check stops early.
        if (!set) return false;
    }
    // Without '$' a prefix is enough: "SET" fits "SETTINGS". "SET$" does not, and "S.*S$" does.
    return true;
}

// A topic name as it is matched: upper case, without spaces, at most 39 characters.
static void topic_key(const char *name, char *key)
{
    // For example, "Parking/Safety door" becomes "PARKING/SAFETYDOOR". The key buffer holds 39
    // characters plus the terminator.
    int n = 0;
    for (; *name && n < 39; name++)
        if (*name != ' ') key[n++] = (*name >= 'a' && *name <= 'z') ? (char)(*name - 'a' + 'A') : *name;
    key[n] = 0;
}

uint32_t kn_help(kn_kernel *k, int ch, const char *topic)
{
    // An empty topic gives the general help. A started job returns KN_LATER, and its output comes
    // later.
    if (!*topic) {
        kn_job_begin(k, ch, kn_job_help, 0);
        return KN_LATER;
    }
    if (topic_fits(topic, "COMMANDS")) {
        kn_job_begin(k, ch, job_help_commands, 0);
        return KN_LATER;
    }
    // Checked before the group table, so the topic "S" opens the settings help and never reaches
    // "Spindle".
    if (topic_fits(topic, "SETTINGS")) {
        kn_job_begin(k, ch, kn_job_help_settings, 0);
        return KN_LATER;
    }
    // The first fitting group in table order wins. A group without settings prints only its
    // heading and returns at once.
    for (const auto &h : list_help_groups) {
        if (h.group >= 44 && h.group <= 49 && h.group - 44 >= k->axes) continue;
        char key[40];
        topic_key(h.name, key);
        if (!topic_fits(topic, key)) continue;
        if (h.group != GROUP_NONE) {
            kn_job_begin(k, ch, kn_job_help_group, h.group);
            return KN_LATER;
        }
        char text[64];
        kn_put(kn_put(kn_put(text, "\r\n---- "), h.name), ":\r\n");
        kn_out(k, ch, text);
        return 0;
    }
    // No match is not an error: the text "N/A" is printed and 0 is returned.
    kn_out(k, ch, "\r\nN/A\r\n");
    return 0;
}

#undef GROUP_NONE
