// Settings values: lookup, reading, validated changes with their side effects, defaults and
// the start-up repair. Rows and their limits are in kn_settings_table.cpp.
#include "kn_settings.h"

#include <float.h>
#include <string.h>

#include "kn_aux.h"
#include "kn_error.h"
#include "kn_report.h"
#include "kn_shaper.h"
#include "kn_spindle.h"
#include "kn_store.h"
#include "kn_text.h"
#include "kn_tick.h"
#include "kn_view.h"

// Bit of the stored $22 value. cross_effects copies axis 0's homing rates to every axis only while
// homing is on (bit 0) and this bit is clear.
#define HOMING_PER_AXIS_RATES 0x200
// get_uint reads $676 bit 0 from this bit, and cross_effects writes it back after each $676
// change, so the two always agree.
#define HOMING_KEEP_HOMED 0x80     // an unused $22 bit holds the inverse of $676 bit 0

// Name i belongs to bit i of the port's control_mask. This is the option list computed for $14 and
// $17.
static const char *const control_names[10] = {
    "Reset", "Feed hold", "Cycle start", "Safety door", "Block delete", "Optional stop", "EStop",
    "Probe connected", "Motor fault", "Motor warning"};

// A per-axis row holds KN_AXES_MAX values of row->size bytes, one after another from row->offset.
// For example, size 4 and axis 2 give offset + 8. Rows that are not per-axis ignore axis.
static uint8_t *value_at(kn_kernel *k, const kn_setting_def *row, uint8_t axis)
{
    uint8_t *block = reinterpret_cast<uint8_t *>(&k->set);
    return block + row->offset + ((row->flags & KN_SF_AXIS) ? axis * row->size : 0);
}

// Reuses the writable overload. The result goes back out as const, so nothing writes through it.
static const uint8_t *value_at(const kn_kernel *k, const kn_setting_def *row, uint8_t axis)
{
    return value_at(const_cast<kn_kernel *>(k), row, axis);
}

// Reads through memcpy, so the byte block needs no float alignment or type punning.
static float get_float(const kn_kernel *k, const kn_setting_def *row, uint8_t axis)
{
    float v;
    memcpy(&v, value_at(k, row, axis), sizeof v);
    return v;
}

// Sizes 1 and 2 keep only the low bytes, so 300 stored at size 1 becomes 44. Any other size writes
// all 4 bytes. kn_setting_set only gets here after check_uint has capped the value to the size.
static void put_uint(uint8_t *at, uint8_t size, uint32_t v)
{
    if (size == 1) {
        *at = (uint8_t)v;
    } else if (size == 2) {
        uint16_t s = (uint16_t)v;
        memcpy(at, &s, 2);
    } else {
        memcpy(at, &v, 4);
    }
}

// $24 and $25 step back while the per-axis homing rates are on.
bool kn_setting_hidden(const kn_kernel *k, const kn_setting_def *row)
{
    // kn_setting_find still returns hidden rows. nth_setting leaves them out of listings, and
    // check_float refuses to write them.
    return (row->number == 24 || row->number == 25) && kn_homing_rates_per_axis(k);
}

bool kn_setting_available(const kn_kernel *k, const kn_setting_def *row)
{
    // A row with no available callback is always available.
    return !row->available || row->available(k);
}

// The first row whose number range contains the number wins. A per-axis row covers number up to
// number + axes - 1. For example, row 100 with 3 axes matches 100, 101 and 102, with axis = number
// - 100.
const kn_setting_def *kn_setting_find(const kn_kernel *k, uint32_t number, uint8_t *axis)
{
    for (const kn_setting_def &row : kn_setting_defs) {
        bool per_axis = row.flags & KN_SF_AXIS;
        bool match = per_axis ? number >= row.number && number < (uint32_t)row.number + k->axes
                              : number == row.number;
        if (!match) continue;
        // A match that is not available ends the search with null; later rows are not tried.
        if (!kn_setting_available(k, &row)) return nullptr;
        if (axis) *axis = per_axis ? (uint8_t)(number - row.number) : 0;
        return &row;
    }
    return nullptr;
}

// Reads the raw value by size: 1, 2, or otherwise 4 bytes.
uint32_t get_uint(const kn_kernel *k, uint16_t number, uint8_t size, uint8_t flags, uint16_t offset,
                  uint8_t axis)
{
    const uint8_t *at = reinterpret_cast<const uint8_t *>(&k->set) + offset +
                        ((flags & KN_SF_AXIS) ? axis * size : 0);
    uint32_t v = 0;
    if (size == 1) {
        v = *at;
    } else if (size == 2) {
        uint16_t s;
        memcpy(&s, at, 2);
        v = s;
    } else {
        memcpy(&v, at, 4);
    }
    // Bit 0 of $676 is not taken from storage. It is 1 when HOMING_KEEP_HOMED is clear in the
    // homing value and 0 when it is set.
    if (number == 676) v = (v & ~1u) | ((k->set.homing & HOMING_KEEP_HOMED) ? 0 : 1);
    return v;
}

static uint32_t row_uint(const kn_kernel *k, const kn_setting_def *row, uint8_t axis)
{
    return get_uint(k, row->number, row->size, row->flags, row->offset, axis);
}

// Fails for unknown, unavailable and string rows. Floats are widened, and every other type is read
// as an unsigned value.
bool kn_setting(const kn_kernel *k, uint32_t number, double *value)
{
    uint8_t axis;
    const kn_setting_def *row = kn_setting_find(k, number, &axis);
    if (!row || row->type == KN_ST_STRING) return false;
    *value = row->type == KN_ST_FLOAT ? (double)get_float(k, row, axis) : (double)row_uint(k, row, axis);
    return true;
}

// A missing setting and a stored 0 both give 0 here.
double kn_setting_num(const kn_kernel *k, uint32_t number)
{
    double v = 0;
    return kn_setting(k, number, &v) ? v : 0;
}

char *kn_setting_value(const kn_kernel *k, const kn_setting_def *row, uint8_t axis, char *text)
{
    if (row->type == KN_ST_FLOAT)
        return kn_put_float(text, kn_format_decimals(row->format), get_float(k, row, axis));
    return kn_put_u32(text, row_uint(k, row, axis));
}

// Per-axis rows get a letter prefix, for example "Y-axis " for axis 1. An axis out of range falls
// back to "X".
char *kn_setting_name(const kn_setting_def *row, uint8_t axis, char *text)
{
    if (row->flags & KN_SF_AXIS) {
        *text++ = "XYZABC"[axis < KN_AXES_MAX ? axis : 0];
        text = kn_put(text, "-axis ");
    }
    return kn_put(text, row->name);
}

uint8_t kn_setting_group(const kn_setting_def *row, uint8_t axis)
{
    // Axis rows report their own group, one per axis: axis 2 gives 46. These are the numbers that
    // list_help_groups and group_line use for the axis groups.
    return (row->flags & KN_SF_AXIS) ? (uint8_t)(44 + axis) : row->group;
}

// The index counts only available, unhidden rows. A per-axis row takes k->axes consecutive
// indexes, and axis is the position within them. It returns false once the index passes the last
// visible setting.
bool nth_setting(const kn_kernel *k, int index, const kn_setting_def **row, uint8_t *axis)
{
    for (const kn_setting_def &r : kn_setting_defs) {
        if (!kn_setting_available(k, &r) || kn_setting_hidden(k, &r)) continue;
        int count = (r.flags & KN_SF_AXIS) ? k->axes : 1;
        if (index < count) {
            *row = &r;
            *axis = (r.flags & KN_SF_AXIS) ? (uint8_t)index : 0;
            return true;
        }
        index -= count;
    }
    return false;
}

// Names joined by commas, "N/A" where the bit is missing from mask, up to its highest bit.
static char *put_names(char *text, const char *const *names, int count, uint32_t mask)
{
    *text = 0;
    // The list stops at the highest set bit below count. Mask 0b101 gives "Reset,N/A,Cycle start",
    // and mask 0 gives empty text.
    int last = -1;
    for (int i = 0; i < count; i++)
        if (mask & (1u << i)) last = i;
    for (int i = 0; i <= last; i++) {
        if (i) *text++ = ',';
        text = kn_put(text, (mask & (1u << i)) ? names[i] : "N/A");
    }
    return text;
}

// Gives "Aux 0,Aux 1,...". A count of 0 gives empty text.
static char *put_ports(char *text, int count)
{
    *text = 0;
    for (int i = 0; i < count; i++) {
        if (i) *text++ = ',';
        text = kn_put_u32(kn_put(text, "Aux "), (uint32_t)i);
    }
    return text;
}

// The row's own format wins. Otherwise the list is computed from the row number and the board
// port. Without a port the mask and counts are 0, so the list is empty.
char *put_format(const kn_kernel *k, const kn_setting_def *row, char *text)
{
    if (row->format) return kn_put(text, row->format);
    const kn_port *p = k->port;
    switch (row->number) {
    case 14: case 17: return put_names(text, control_names, 10, p ? p->control_mask : 0);
    case 42:
        *text = 0;
        for (int i = 0; i < k->axes; i++) {
            if (i) *text++ = ',';
            *text++ = "XYZABC"[i];
        }
        *text = 0;
        return text;
    case 370: case 371: return put_ports(text, p ? p->aux_in_count : 0);
    case 372: return put_ports(text, p ? p->aux_out_count : 0);
    default: return kn_put(text, row->type == KN_ST_AXISMASK ? "axes" : "");
    }
}

// Counts the comma-separated entries. Empty text still counts as 1, and "Aux 0,Aux 1" gives 2.
// check_uint uses the count as the bitfield width or the number of radio choices.
int format_entries(const kn_kernel *k, const kn_setting_def *row)
{
    char list[400];
    put_format(k, row, list);
    int n = 1;
    for (const char *c = list; *c; c++) n += *c == ',';
    return n;
}

// A limit text that reads as a number.
static bool limit(const char *text, float *v)
{
    // A null or empty limit means there is no limit on that side.
    size_t pos = 0;
    return text && *text && kn_read_float(text, &pos, v);
}

// Without a min, negatives are refused with KN_E_NEGATIVE. With a min, a value below it is refused
// unless it is exactly 0 on a KN_SF_ZERO row. For example, with min "1", 0 passes and 0.5 fails.
static uint32_t check_range(const kn_setting_def *row, double v)
{
    float lo, hi;
    if (limit(row->min, &lo)) {
        if (v < lo && !(v == 0 && (row->flags & KN_SF_ZERO))) return KN_E_SETTING_RANGE;
    } else if (v < 0) {
        return KN_E_NEGATIVE;
    }
    if (limit(row->max, &hi) && v > hi) return KN_E_SETTING_RANGE;
    return 0;
}

// Text after a number that continues it (an exponent, a second point, more digits after a
// blank): the value read is not the number that was written. Units or a comment may follow.
static bool number_goes_on(const char *t)
{
    // An exponent counts only if a digit follows it, so "5e3" goes on and "5e" does not.
    if (*t == 'e' || *t == 'E') {
        t++;
        if (*t == '+' || *t == '-') t++;
        return kn_is_digit(*t);
    }
    while (*t == ' ' || *t == '\t') t++;
    if (*t == '+' || *t == '-' || *t == '.') t++;
    return kn_is_digit(*t);
}

// A row that must be positive takes normal numbers only: the controller's floating-point unit
// flushes subnormal ones to zero, so to it they are the 0 such a row refuses.
static bool positive(float v) { return v >= FLT_MIN; }

// Checks run in this order: parse, hidden, range, then positive. Text that does not parse gives
// KN_E_BAD_NUMBER even for a hidden row.
static uint32_t check_float(const kn_kernel *k, const kn_setting_def *row, const char *text, float *out)
{
    size_t pos = 0;
    if (!kn_read_float(text, &pos, out) || number_goes_on(text + pos)) return KN_E_BAD_NUMBER;
    if (kn_setting_hidden(k, row)) return KN_E_NO_SETTING;
    uint32_t err = check_range(row, *out);
    if (err) return err;
    if ((row->flags & KN_SF_POSITIVE) && !positive(*out)) return KN_E_SETTING_RANGE;
    return 0;
}

// "+" and digits; after one "." only zeros; anything else ends the number, unless it goes on.
static bool read_whole(const char *text, uint32_t *out)
{
    // Each digit is checked against 2^32-1 in 64 bits, so the value cannot wrap. "+7" gives 7 and
    // "12.00" gives 12, while "12.5" fails. Text with no digits before the point fails, including
    // "" and "-3".
    size_t p = *text == '+' ? 1 : 0;
    uint64_t v = 0;
    bool any = false;
    for (; text[p] >= '0' && text[p] <= '9'; p++) {
        v = v * 10 + (uint64_t)(text[p] - '0');
        if (v > 4294967295u) return false;
        any = true;
    }
    if (text[p] == '.')
        for (p++; text[p] >= '0' && text[p] <= '9'; p++)
            if (text[p] != '0') return false;
    *out = (uint32_t)v;
    return any && !number_goes_on(text + p);
}

static uint32_t check_uint(const kn_kernel *k, const kn_setting_def *row, uint32_t v)
{
    switch (row->type) {
    // Bool, bitfield, radio and axis-mask rows are checked here only, never against min, max or
    // size.
    case KN_ST_BOOL: return v <= 1 ? 0 : KN_E_SETTING_RANGE;
    case KN_ST_BITFIELD:
    // A bitfield must fit the option count. With the 10 control names, the value must be below
    // 1024.
    case KN_ST_XBITFIELD: return (uint64_t)v < (1ull << format_entries(k, row)) ? 0 : KN_E_SETTING_RANGE;
    case KN_ST_RADIO: return (int64_t)v < format_entries(k, row) ? 0 : KN_E_SETTING_RANGE;
    // With 3 axes, the largest mask allowed is 7.
    case KN_ST_AXISMASK: return v < (1u << k->axes) ? 0 : KN_E_SETTING_RANGE;
    default: break;
    }
    if (check_range(row, v)) return KN_E_SETTING_RANGE;
    if ((row->size == 1 && v > 255) || (row->size == 2 && v > 65535)) return KN_E_SETTING_RANGE;
    return 0;
}

// Runs only after check_uint has passed, and may adjust the value or refuse it.
static uint32_t rewrite_uint(const kn_kernel *k, const kn_setting_def *row, uint32_t *v)
{
    // $32 = 1 is refused unless the port reports spindle_kind 1.
    if (row->number == 32 && *v == 1 && !(k->port && k->port->spindle_kind == 1)) return KN_E_LASER_PWM;
    // Bits for signals the board lacks are dropped: 0x3 with mask 0x1 stores 0x1.
    if (row->number == 14 || row->number == 17) *v &= k->port ? k->port->control_mask : 0;
    // An xbitfield with bit 0 clear is stored as 0. $22 is the exception: it keeps the 0x10 bit of
    // the current homing value.
    if (row->type == KN_ST_XBITFIELD && !(*v & 1)) *v = row->number == 22 ? (k->set.homing & 0x10) : 0;
    // $41 with both low bits set also gains bit 2, so 3 becomes 7.
    if (row->number == 41 && (*v & 3) == 3) *v |= 4;
    // A nonzero $20 or $40 needs homing enabled in the stored $22 value.
    if ((row->number == 20 || row->number == 40) && *v && !(k->set.homing & 1)) return KN_E_SOFT_LIMIT_HOMING;
    return 0;
}

static bool in_list(uint32_t n, const uint16_t *list, int count)
{
    for (int i = 0; i < count; i++)
        if (list[i] == n) return true;
    return false;
}

// Effects that depend on the old value, noted before the new one is stored.
static void note_change(kn_kernel *k, const kn_setting_def *row, uint8_t axis, const uint8_t *old,
                        const uint8_t *now)
{
    static const uint16_t spindle_floats[] = {30, 31, 33, 34, 35, 36, 340, 394, 539};
    bool changed = memcmp(old, now, row->size) != 0;
    uint32_t n = row->number;
    // The spindle rows report 0x0004 and notify the spindle only when the bytes differ.
    if ((n == 9 || n == 16 || in_list(n, spindle_floats, 9)) && changed) {
        kn_report_add(k, 0x0004);
        kn_spindle_settings_changed(k);
    } else if (n == 130 && changed) {
        // A change to one axis's $130 clears only that axis's homed bit.
        k->homed &= (uint8_t)~(1u << axis);
        kn_report_add(k, 0x0020);
    } else if (n == 32) {
        kn_report_add(k, 0x0004);
        if (now[0] != 2) k->gc.diameter = 0;
        kn_spindle_settings_changed(k);
    }
}

// Spreads axis 0's locate and seek rates to every axis and to the single $24 and $25 values.
static void copy_rates(kn_kernel *k)
{
    for (int i = 0; i < KN_AXES_MAX; i++) {
        k->set.homing_locate_axis[i] = k->set.homing_locate_axis[0];
        k->set.homing_seek_axis[i] = k->set.homing_seek_axis[0];
    }
    k->set.homing_locate_rate = k->set.homing_locate_axis[0];
    k->set.homing_seek_rate = k->set.homing_seek_axis[0];
}

// Runs after the store, so it sees the new value. old_homing lets a $22 change tell whether
// single-rate homing has just been switched on.
static void cross_effects(kn_kernel *k, uint32_t n, uint8_t axis, uint32_t old_homing)
{
    kn_settings *s = &k->set;
    if (n == 24 || n == 25) {
        float *rates = n == 24 ? s->homing_locate_axis : s->homing_seek_axis;
        // A single rate fills all KN_AXES_MAX per-axis slots.
        for (int i = 0; i < KN_AXES_MAX; i++) rates[i] = n == 24 ? s->homing_locate_rate : s->homing_seek_rate;
    } else if (n == 180 && axis == 0) {
        s->homing_locate_rate = s->homing_locate_axis[0];
    } else if (n == 190 && axis == 0) {
        s->homing_seek_rate = s->homing_seek_axis[0];
    } else if (n == 22) {
        bool on = (s->homing & 1) && !(s->homing & HOMING_PER_AXIS_RATES);
        bool was = (old_homing & 1) && !(old_homing & HOMING_PER_AXIS_RATES);
        if (on && !was) copy_rates(k);
        // Turning homing off also turns soft limits and limit jogging off, matching the rule in
        // rewrite_uint.
        if (!(s->homing & 1)) s->soft_limits = s->limit_jog = 0;
    } else if (n == 676) {
        // The stored $676 bit 0 is mirrored inverted into the homing value, which is where
        // get_uint reads it back from.
        if (s->reset_actions & 1)
            s->homing &= (uint16_t)~HOMING_KEEP_HOMED;
        else
            s->homing |= HOMING_KEEP_HOMED;
    }
}

// Runs after kn_settings_changed, with the new value already stored.
static void reconfigure(kn_kernel *k, uint32_t n)
{
    static const uint16_t outputs[] = {9, 15, 30, 31, 33, 34, 35, 36, 340, 374, 681};
    if (in_list(n, outputs, 11)) kn_spindle_config(k);
    if (n == 372) kn_aux_refresh(k);
    if (n == 37) kn_motion_drives_keep(k);
    if (n == 341) kn_report_add(k, 0x0080);
    if (n == 13) kn_report_add(k, 0x0001);
}

uint32_t kn_setting_set(kn_kernel *k, uint32_t number, const char *value)
{
    // Called first, so it runs even when the change is then refused.
    kn_changed(k);
    uint8_t axis = 0;
    const kn_setting_def *row = kn_setting_find(k, number, &axis);
    if (!row) return KN_E_NO_SETTING;
    // $100 is refused with KN_BUSY until motion is idle.
    if (row->number == 100 && !kn_motion_idle(k)) return KN_BUSY;
    while (*value == ' ') value++;

    // The new value in stored layout. Every check finishes before anything in the settings block
    // is written, so an error leaves it unchanged.
    uint8_t bytes[4];
    if (row->type == KN_ST_FLOAT) {
        float f;
        uint32_t err = check_float(k, row, value, &f);
        if (err) return err;
        memcpy(bytes, &f, 4);
    } else {
        uint32_t v;
        if (!read_whole(value, &v)) return KN_E_BAD_NUMBER;
        uint32_t err = check_uint(k, row, v);
        if (!err) err = rewrite_uint(k, row, &v);
        if (err) return err;
        put_uint(bytes, row->size, v);
    }

    uint8_t *at = value_at(k, row, axis);
    // Taken before the store, because cross_effects compares the old and new $22.
    uint16_t old_homing = k->set.homing;
    // Must come before the memcpy, because it compares against the old bytes at the destination.
    note_change(k, row, axis, at, bytes);
    memcpy(at, bytes, row->size);
    cross_effects(k, row->number, axis, old_homing);
    kn_settings_changed(k);
    reconfigure(k, row->number);
    kn_trace(k, KN_TR_SETTING, 0, (int32_t)number, 0);
    kn_store_settings(k);
    return 0;
}

void kn_settings_default(kn_kernel *k)
{
    // Zeroes the whole block first, so bytes that no row covers stay 0.
    memset(&k->set, 0, sizeof k->set);
    for (const kn_setting_def &row : kn_setting_defs) {
        // Fills all KN_AXES_MAX slots, not only the configured axes.
        int count = (row.flags & KN_SF_AXIS) ? KN_AXES_MAX : 1;
        for (uint8_t axis = 0; axis < count; axis++) {
            uint8_t *at = value_at(k, &row, axis);
            if (row.type == KN_ST_FLOAT)
                memcpy(at, &row.def, 4);
            else
                put_uint(at, row.size, row.def == -1 ? kn_axes_mask(k) : (uint32_t)row.def);
        }
    }
}

void kn_settings_sane(kn_kernel *k)
{
    for (const kn_setting_def &row : kn_setting_defs) {
        // Only float rows that must be positive are repaired.
        if (row.type != KN_ST_FLOAT || !(row.flags & KN_SF_POSITIVE)) continue;
        int count = (row.flags & KN_SF_AXIS) ? KN_AXES_MAX : 1;
        for (uint8_t axis = 0; axis < count; axis++)
            if (!positive(get_float(k, &row, axis))) memcpy(value_at(k, &row, axis), &row.def, 4);
    }
}

void kn_settings_changed(kn_kernel *k)
{
    // The motion shaper is set up first, then the port's own hook is called if it has one.
    kn_motion_shaper_setup(k);
    if (k->port && k->port->settings_changed) k->port->settings_changed(k->port->user);
}

#undef HOMING_PER_AXIS_RATES
#undef HOMING_KEEP_HOMED
