// System parameters. Nothing is stored here: every value is read from the interpreter's modal
// state, the coordinate data, the step position, the settings, the tool table, the probe result
// and the height map when it is asked for. Positions are millimetres, or inches under $13 where
// a program expects the units the host reads.
#include "kn_sysparam.h"

#include <math.h>
#include <string.h>

#include "kn_channel.h"
#include "kn_expr.h"
#include "kn_ngc_target.h"
#include "kn_probe.h"
#include "kn_state.h"
#include "kn_text.h"

// fold keeps at most this many characters. No name in names is that long, so a longer input can
// never match.
#define NAME_SIGNIFICANT 23
// Width of the _x to _w and _abs_x to _abs_w name blocks, and the number of axis entries in each
// 20-number coordinate-system block.
#define AXIS_DIGITS 9          // X Y Z A B C U V W
#define TOOL_TABLE_SIZE 32
#define MM_PER_INCH 25.4

// ---------------------------------------------------------------------------------------------
// Positions

static double user_units(const kn_kernel *k, double mm) { return k->set.report_inches ? mm / MM_PER_INCH : mm; }

// Steps to millimetres. A steps_per_mm of zero or less gives 0 instead of a division. For example,
// 800 steps at 80 steps/mm gives 10 mm.
static double steps_mm(const kn_kernel *k, int axis, int32_t steps)
{
    float spm = k->set.steps_per_mm[axis];
    return spm > 0 ? steps / (double)spm : 0;
}

static double machine_mm(const kn_kernel *k, int axis) { return steps_mm(k, axis, k->steps[axis]); }

// The total offset between machine and work position: the active coordinate system, plus G92, plus
// tool length offset.
static double offset_mm(const kn_kernel *k, int axis)
{
    const kn_modal *g = &k->gc;
    return g->coord[g->coord_system][axis] + g->g92[axis] + g->tlo[axis];
}

// Current position of an axis in work coordinates; 0 beyond the machine's axes.
static double work_mm(const kn_kernel *k, int axis)
{
    if (axis >= k->axes) return 0;
    int cs = k->gc.coord_system;
    // In a rotated coordinate system, X and Y depend on both machine coordinates, so
    // kn_ngc_work_xy gets both and the wanted one is picked afterwards.
    if (axis < 2 && kn_ngc_turned(k, cs)) {
        double x, y;
        kn_ngc_work_xy(k, cs, &x, &y, machine_mm(k, 0), machine_mm(k, 1));
        return axis == 0 ? x : y;
    }
    double m = machine_mm(k, axis);
    // With the height map on, the map's correction at the current machine XY is removed from Z
    // before the offsets are subtracted.
    if (axis == 2 && kn_hm_on(k)) m -= kn_hm_dz(k, machine_mm(k, 0), machine_mm(k, 1));
    return m - offset_mm(k, axis);
}

// The last probe position against the coordinate system that was active when it ran.
static double probe_mm(const kn_kernel *k, int axis)
{
    if (axis >= k->axes) return 0;
    const kn_modal *g = &k->gc;
    // A stored probe coordinate system that is out of range falls back to system 0 instead of
    // indexing past coord.
    int cs = k->probe.coord_system < KN_COORD_SYSTEMS ? k->probe.coord_system : 0;
    // Only the coordinate system offset is subtracted here. G92 and tool length offset are not.
    auto relative = [&](int a) { return steps_mm(k, a, k->probe.trigger[a]) - g->coord[cs][a]; };
    if (axis >= 2 || !kn_ngc_turned(k, cs)) return relative(axis);
    double dx = relative(0), dy = relative(1);
    // The XY difference is turned back by the negative of the system's rotation, which gives the
    // position in the system's own axes.
    turn_xy(&dx, &dy, -g->rotation[cs]);
    return axis == 0 ? dx : dy;
}

// Returns 0 for axis digits the machine lacks, so values[] is never read past k->axes.
static double of_axis(const kn_kernel *k, int axis, const double *values)
{
    return axis < k->axes ? values[axis] : 0;
}

// ---------------------------------------------------------------------------------------------
// Named parameters

enum {
    // Each id is the index of its text in names, so the enum and the array must keep the same
    // order. N_WORK and N_MACHINE each cover AXIS_DIGITS ids, and the static_assert below checks
    // the total count.
    N_VMAJOR, N_VMINOR, N_LINE, N_MOTION, N_PLANE, N_CCOMP, N_METRIC, N_IMPERIAL, N_ABSOLUTE,
    N_INCREMENTAL, N_INVERSE_TIME, N_PER_MINUTE, N_PER_REV, N_COORD, N_TOOL_OFFSET, N_RETRACT_R,
    N_RETRACT_OLD_Z, N_RPM_MODE, N_CSS_MODE, N_IJK_ABSOLUTE, N_DIAMETER, N_RADIUS, N_SPINDLE_ON,
    N_SPINDLE_CW, N_MIST, N_FLOOD, N_SPEED_OV, N_FEED_OV, N_ADAPTIVE, N_FEED_HOLD, N_FEED, N_RPM,
    N_WORK, N_MACHINE = N_WORK + AXIS_DIGITS, N_CURRENT_TOOL = N_MACHINE + AXIS_DIGITS,
    N_CURRENT_POCKET, N_SELECTED_TOOL, N_SELECTED_POCKET, N_CALL_LEVEL, N_PROBE, N_PROBE2,
    N_SETTER, N_ACTIVE_PROBE, N_HOMED_STATE, N_HOMED_AXES, N_TABLE_SIZE, N_FREE_MEMORY, N_COUNT
};

static const char *const names[N_COUNT] = {
    "_vmajor", "_vminor", "_line", "_motion_mode", "_plane", "_ccomp", "_metric", "_imperial",
    "_absolute", "_incremental", "_inverse_time", "_units_per_minute", "_units_per_rev",
    "_coord_system", "_tool_offset", "_retract_r_plane", "_retract_old_z", "_spindle_rpm_mode",
    "_spindle_css_mode", "_ijk_absolute_mode", "_lathe_diameter_mode", "_lathe_radius_mode",
    "_spindle_on", "_spindle_cw", "_mist", "_flood", "_speed_override", "_feed_override",
    "_adaptive_feed", "_feed_hold", "_feed", "_rpm",
    "_x", "_y", "_z", "_a", "_b", "_c", "_u", "_v", "_w",
    "_abs_x", "_abs_y", "_abs_z", "_abs_a", "_abs_b", "_abs_c", "_abs_u", "_abs_v", "_abs_w",
    "_current_tool", "_current_pocket", "_selected_tool", "_selected_pocket", "_call_level",
    "_probe_state", "_probe2_state", "_toolsetter_state", "_active_probe", "_homed_state",
    "_homed_axes", "_tool_table_size", "_free_memory"};
static_assert(N_COUNT == 63);

// Motion modes in the interpreter's order, G0 to G80.
static const uint16_t motion_nr[] = {0,   10,  20,  30,  50,  510, 330, 3310, 760, 382, 383,
                                     384, 385, 730, 810, 820, 830, 840, 850,  860, 890, 800};
// Ties the table length to the interpreter's motion modes. named() indexes it with g->motion and
// returns 0 for any mode past NGC_G80.
static_assert(sizeof motion_nr / sizeof motion_nr[0] == NGC_G80 + 1);

// Systems 0 to 5 give 540 to 590 in steps of 10, and later systems give 591 upwards. For example,
// cs 2 gives 560 and cs 7 gives 592.
static int coord_nr(int cs) { return cs < 6 ? 540 + 10 * cs : 591 + (cs - 6); }

// When kn_homing_axes reports axes in cycles, homing must be enabled and every one of those axes
// must be homed. Otherwise the result depends on the settings bits and on every axis in `all`
// being homed.
static bool homed_state(const kn_kernel *k)
{
    uint8_t all;
    uint8_t cycles = kn_homing_axes(k, &all);
    if (cycles) return kn_homing_enabled(k) && (k->homed & cycles) == cycles;
    return (k->set.homing & 0x22) && (k->homed & all) == all;
}

// -1 when the selected tool is already the current one, that is, when no change is pending.
static double selected_tool(const kn_modal *g)
{
    return g->selected_tool != g->current_tool ? g->selected_tool : -1;
}

// The two axis ranges are handled before the switch. Machine positions past the machine's axes
// give 0, and work_mm does the same for work positions.
static double named(const kn_kernel *k, int id)
{
    const kn_modal *g = &k->gc;
    if (id >= N_WORK && id < N_MACHINE) return user_units(k, work_mm(k, id - N_WORK));
    if (id >= N_MACHINE && id < N_CURRENT_TOOL) {
        int axis = id - N_MACHINE;
        return axis < k->axes ? user_units(k, machine_mm(k, axis)) : 0;
    }
    switch (id) {
    case N_VMAJOR: return 1.1;
    case N_VMINOR: return 260923;
    case N_LINE: return g->line_number;
    case N_MOTION: return g->motion <= NGC_G80 ? motion_nr[g->motion] : 0;
    // Plane 0, 1 and 2 give 170, 180 and 190. The cutter compensation value on the next line is
    // built the same way from 400.
    case N_PLANE: return 170 + 10 * g->plane;
    case N_CCOMP: return 400 + 10 * g->cutter_comp;
    case N_METRIC: return !g->inch;
    case N_IMPERIAL: return g->inch != 0;
    case N_ABSOLUTE: return !g->incremental;
    case N_INCREMENTAL: return g->incremental != 0;
    case N_INVERSE_TIME: return g->feed_mode == 1;
    case N_PER_MINUTE: return g->feed_mode == 0;
    case N_PER_REV: return g->feed_mode == 2;
    case N_COORD: return coord_nr(g->coord_system);
    case N_TOOL_OFFSET: return g->tlo_mode != 0;
    case N_RETRACT_R: return !g->retract_r;
    case N_RETRACT_OLD_Z: return g->retract_r != 0;
    case N_RPM_MODE: return 1;
    case N_DIAMETER: return g->diameter != 0;
    case N_RADIUS: return !g->diameter;
    case N_SPINDLE_ON: return g->spindle != 0;
    case N_SPINDLE_CW: return g->spindle == 1;
    // In coolant, bit 1 is mist and bit 0 is flood. In override_disable, bits 0, 1 and 2 turn off
    // feed override, speed override and feed hold, and a parameter reads 1 when its bit is clear.
    case N_MIST: return (g->coolant & 2) != 0;
    case N_FLOOD: return (g->coolant & 1) != 0;
    case N_SPEED_OV: return !(g->override_disable & 2);
    case N_FEED_OV: return !(g->override_disable & 1);
    case N_FEED_HOLD: return !(g->override_disable & 4);
    case N_FEED: return g->feed;
    case N_RPM: return g->speed;
    case N_CURRENT_TOOL:
    case N_CURRENT_POCKET: return g->current_tool;
    case N_SELECTED_TOOL:
    case N_SELECTED_POCKET: return selected_tool(g);
    case N_PROBE: return kn_probe_active(k);
    case N_PROBE2:
    case N_SETTER: return -1;
    case N_HOMED_STATE: return homed_state(k);
    case N_HOMED_AXES: return k->homed;
    case N_TABLE_SIZE: return TOOL_TABLE_SIZE;
    case N_FREE_MEMORY: return -1;
    default: return 0;   // the modes and flags this controller does not have
    }
}

// The name with control characters and blanks dropped and letters lowered, as far as it counts.
static void fold(const char *name, char out[NAME_SIGNIFICANT + 1])
{
    // Skips every character up to and including the blank, lowers only A to Z, and stops after
    // NAME_SIGNIFICANT kept characters.
    int n = 0;
    for (const char *c = name; *c && n < NAME_SIGNIFICANT; c++) {
        if ((unsigned char)*c <= ' ') continue;
        out[n++] = *c >= 'A' && *c <= 'Z' ? (char)(*c - 'A' + 'a') : *c;
    }
    out[n] = 0;
}

static int name_id(const char *name)
{
    char folded[NAME_SIGNIFICANT + 1];
    fold(name, folded);
    // Only names that start with '_' and have more to them are looked up. For example, "_ X" folds
    // to "_x" and gives N_WORK.
    if (folded[0] != '_' || !folded[1]) return -1;
    for (int i = 0; i < N_COUNT; i++)
        if (strcmp(folded, names[i]) == 0) return i;
    return -1;
}

// ---------------------------------------------------------------------------------------------
// Numbered parameters

static bool in(uint32_t n, uint32_t lo, uint32_t hi) { return n >= lo && n <= hi; }

// Offsets and rotations of the nine coordinate systems, #5221 to #5390, 20 numbers apart.
static bool coord_block(const kn_kernel *k, uint32_t n, double *v)
{
    // Each system takes 20 numbers. For example, n = 5241 gives s = 1, r = 0, which is the X
    // offset of the second system. r = 9 gives the rotation. r from 10 to 19 is no parameter, and
    // the caller then reports it as not found.
    uint32_t s = (n - 5221) / 20, r = (n - 5221) % 20;
    if (r < AXIS_DIGITS) *v = of_axis(k, (int)r, k->gc.coord[s]);
    else if (r == AXIS_DIGITS) *v = k->gc.rotation[s];
    else return false;
    return true;
}

// Twice the current tool's radius. A tool number outside the table gives 0.
static double tool_diameter(const kn_kernel *k)
{
    int32_t t = k->gc.current_tool;
    return t >= 0 && t < KN_TOOLS ? 2.0 * k->tools.radius[t] : 0;
}

// Numbers in the gaps between these ranges, such as 5071 to 5160, return false. #5001 to #5060
// always read 0. Only three scale values exist. #5220 counts the systems from 1.
static bool numbered(const kn_kernel *k, uint32_t n, double *v)
{
    const kn_modal *g = &k->gc;
    if (in(n, 5001, 5060)) *v = 0;
    else if (in(n, 5061, 5069)) *v = user_units(k, probe_mm(k, (int)(n - 5061)));
    else if (n == 5070) *v = k->probe.contact != 0;
    else if (in(n, 5161, 5169)) *v = of_axis(k, (int)(n - 5161), g->g28);
    else if (in(n, 5181, 5189)) *v = of_axis(k, (int)(n - 5181), g->g30);
    else if (in(n, 5191, 5199)) *v = n <= 5193 ? g->scale[n - 5191] : 0;
    else if (n == 5210) *v = kn_ngc_g92_active(k);
    else if (in(n, 5211, 5219)) *v = of_axis(k, (int)(n - 5211), g->g92);
    else if (n == 5220) *v = g->coord_system + 1;
    else if (in(n, 5221, 5390)) return coord_block(k, n, v);
    else if (n == 5399) *v = k->aux.report_result;
    else if (n == 5400) *v = g->current_tool;
    else if (in(n, 5401, 5409)) *v = of_axis(k, (int)(n - 5401), g->tlo);
    else if (n == 5410) *v = tool_diameter(k);
    else if (in(n, 5420, 5428)) *v = user_units(k, work_mm(k, (int)(n - 5420)));
    else if (n == 5600) *v = kn_hm_on(k);
    else if (n == 5601) *v = kn_hm_on(k) && k->axes > 2 ? user_units(k, kn_hm_dz(k, machine_mm(k, 0), machine_mm(k, 1))) : 0;
    else return false;
    return true;
}

// Number 0 asks for a name, numbers 1 to 5000 always return false here, and higher numbers go
// through numbered(). The double result is narrowed to float.
bool kn_param_system(const kn_kernel *k, uint32_t number, const char *name, float *value)
{
    double v;
    if (number == 0) {
        int id = name ? name_id(name) : -1;
        if (id < 0) return false;
        v = named(k, id);
    } else if (number <= 5000 || !numbered(k, number, &v)) {
        return false;
    }
    *value = (float)v;
    return true;
}

// ---------------------------------------------------------------------------------------------
// "[PARAM:" line

// Found: "=" and the value with 3 decimals (4 under $13), without trailing zeros or point.
static char *put_value(const kn_kernel *k, char *p, double value)
{
    // kn_put_float always writes a point, so stripping zeros stops at it. "12.500" becomes "=12.5"
    // and "3.000" becomes "=3".
    char *end = kn_put_float(kn_put(p, "="), k->set.report_inches ? 4 : 3, (float)value);
    while (end[-1] == '0') end--;
    if (end[-1] == '.') end--;
    *end = 0;
    return end;
}

// Numbers 1 to 5000 are read through kn_param_get with an empty name, and the rest through
// kn_param_system. Number 0 reaches kn_param_system with a null name and so is never found.
static bool number_value(const kn_kernel *k, uint32_t n, double *value)
{
    if (n >= 1 && n <= 5000) return kn_param_get(k, n, "", value) == 0;
    float f;
    if (!kn_param_system(k, n, nullptr, &f)) return false;
    *value = f;
    return true;
}

// A parameter name as the table keeps it: blanks dropped, letters lowered, 31 characters.
static void table_name(const char *text, char out[32])
{
    int n = 0;
    for (const char *c = text; *c && n < 31; c++) {
        // Differs from fold: only spaces are dropped, up to 31 characters are kept, and no leading
        // '_' is required.
        if (*c == ' ') continue;
        out[n++] = *c >= 'A' && *c <= 'Z' ? (char)(*c - 'A' + 'a') : *c;
    }
    out[n] = 0;
}

uint32_t kn_param_report(kn_kernel *k, int ch, const char *text)
{
    char line[KN_LINE_MAX + 64], *p = kn_put(line, "[PARAM:");
    size_t pos = 0;
    float f;
    double value;
    bool found;
    // The text counts as a number only if all of it reads as a whole, non-negative value below
    // 2^32. "5221" takes this branch, while "5221.5" or "_x" are treated as names.
    if (kn_read_float(text, &pos, &f) && !text[pos] && f >= 0 && f == floorf(f) && f < 4294967296.0f) {
        uint32_t n = (uint32_t)f;
        p = kn_put_u32(p, n);
        found = number_value(k, n, &value);
    } else {
        // The name is echoed exactly as sent, cut at KN_LINE_MAX. The 64 spare bytes of line hold
        // the prefix, the value and "]\r\n". Lookup uses the table form of the name.
        size_t len = strnlen(text, KN_LINE_MAX);
        memcpy(p, text, len);
        p += len;
        char name[32];
        table_name(text, name);
        found = kn_param_get(k, 0, name, &value) == 0;
    }
    p = found ? put_value(k, p, value) : kn_put(p, "=N/A");
    kn_put(p, "]\r\n");
    kn_out(k, ch, line);
    // A missing parameter is answered with "=N/A" and not with an error, so the result is 0 in
    // both cases.
    return 0;
}

#undef NAME_SIGNIFICANT
#undef AXIS_DIGITS
#undef TOOL_TABLE_SIZE
#undef MM_PER_INCH
