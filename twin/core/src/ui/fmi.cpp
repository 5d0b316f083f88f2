// FMI view: the variable table, reading and setting through the twin's state and inputs, the
// stepping requests of the lockstep client and the FMI 2.0 model description.
#include "ui/fmi.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "foundation/bridge.h"
#include "foundation/json.h"
#include "session/job.h"
#include "session/tcpio.h"
#include "sim/sim.h"
#include "stock/setup.h"
#include "stock/stock.h"
#include "ui/api_int.h"
#include "ui/ui_output.h"
#include "ui/ui_state.h"

namespace {

// The variable table in model description order. A variable's 1-based position here is its index
// in ModelStructure, and the order also feeds fmi_guid, so moving an entry changes both. Value
// references must stay unique, because fmi_find returns the first match. The Boolean inputs 100 to
// 105 are also stored in in_bool at position vr - 100.
const fmi_var_t VARS[] = {
    {1, "machine.x", FMI_REAL, FMI_OUTPUT, FMI_CONTINUOUS, "mm",
     "X carriage where it really is (the plant: machine frame, table's front left corner 0)"},
    {2, "machine.y", FMI_REAL, FMI_OUTPUT, FMI_CONTINUOUS, "mm",
     "Y where it really is"},
    {3, "machine.z", FMI_REAL, FMI_OUTPUT, FMI_CONTINUOUS, "mm",
     "Z (the reference tool tip) where it really is"},
    {4, "mpos.x", FMI_REAL, FMI_OUTPUT, FMI_CONTINUOUS, "mm",
     "the controller's machine position MPos X"},
    {5, "mpos.y", FMI_REAL, FMI_OUTPUT, FMI_CONTINUOUS, "mm",
     "MPos Y"},
    {6, "mpos.z", FMI_REAL, FMI_OUTPUT, FMI_CONTINUOUS, "mm",
     "MPos Z"},
    {7, "wpos.x", FMI_REAL, FMI_OUTPUT, FMI_CONTINUOUS, "mm",
     "work position WPos X (the active coordinate system, G92, the tool offset)"},
    {8, "wpos.y", FMI_REAL, FMI_OUTPUT, FMI_CONTINUOUS, "mm",
     "WPos Y"},
    {9, "wpos.z", FMI_REAL, FMI_OUTPUT, FMI_CONTINUOUS, "mm",
     "WPos Z"},
    {10, "feed", FMI_REAL, FMI_OUTPUT, FMI_CONTINUOUS, "mm/min",
     "the controller's feed rate now (its stepper's rate)"},
    {11, "spindle.rpm", FMI_REAL, FMI_OUTPUT, FMI_CONTINUOUS, "rpm",
     "the spindle's speed (the VFD and motor model)"},
    {12, "spindle.load", FMI_REAL, FMI_OUTPUT, FMI_CONTINUOUS, "%",
     "the spindle's load"},
    {13, "spindle.current", FMI_REAL, FMI_OUTPUT, FMI_CONTINUOUS, "A",
     "the VFD's output current"},
    {14, "cut.force", FMI_REAL, FMI_OUTPUT, FMI_CONTINUOUS, "N",
     "the cutting force in the XY plane"},
    {15, "cut.torque", FMI_REAL, FMI_OUTPUT, FMI_CONTINUOUS, "N.m",
     "the cutting torque"},
    {16, "cut.power", FMI_REAL, FMI_OUTPUT, FMI_CONTINUOUS, "W",
     "the cutting power"},
    {17, "cut.chatter_margin", FMI_REAL, FMI_OUTPUT, FMI_CONTINUOUS, "1",
     "the depth of cut over the stable depth (1: the stability limit)"},
    {18, "cut.removed", FMI_REAL, FMI_OUTPUT, FMI_CONTINUOUS, "mm3",
     "material removed so far"},
    {19, "ferr.x", FMI_REAL, FMI_OUTPUT, FMI_CONTINUOUS, "mm",
     "the X drive's following error (drive models L1 and up; 0 below)"},
    {20, "ferr.y", FMI_REAL, FMI_OUTPUT, FMI_CONTINUOUS, "mm",
     "the Y drive's following error"},
    {21, "ferr.z", FMI_REAL, FMI_OUTPUT, FMI_CONTINUOUS, "mm",
     "the Z drive's following error"},
    {22, "tool.length_offset", FMI_REAL, FMI_OUTPUT, FMI_CONTINUOUS, "mm",
     "the tool length offset in use (G43.1, Z)"},
    {30, "state", FMI_INTEGER, FMI_OUTPUT, FMI_DISCRETE, "",
     "the controller's state: 0 Off, 1 Idle, 2 Run, 3 Jog, 4 Home, 5 Hold, 6 Door, 7 Tool, 8 Check, 9 Sleep, 10 Alarm, 11 E-stop"},
    {31, "alarm", FMI_INTEGER, FMI_OUTPUT, FMI_DISCRETE, "",
     "the alarm code shown (0: none)"},
    {32, "homed", FMI_INTEGER, FMI_OUTPUT, FMI_DISCRETE, "",
     "axes homed: bit 0 X, 1 Y, 2 Z"},
    {33, "position_valid", FMI_INTEGER, FMI_OUTPUT, FMI_DISCRETE, "",
     "axes whose physical position is what the controller thinks it is"},
    {34, "collisions", FMI_INTEGER, FMI_OUTPUT, FMI_DISCRETE, "",
     "collisions so far"},
    {35, "near_misses", FMI_INTEGER, FMI_OUTPUT, FMI_DISCRETE, "",
     "near misses so far (within the archive's safety distance)"},
    {36, "line", FMI_INTEGER, FMI_OUTPUT, FMI_DISCRETE, "",
     "the program's file line the controller took last (0: none)"},
    {37, "limits", FMI_INTEGER, FMI_OUTPUT, FMI_DISCRETE, "",
     "limit inputs read as triggered: bit a <A>_LIMIT, 3 + a <A>_LIMIT_MAX"},
    {40, "probe", FMI_BOOLEAN, FMI_OUTPUT, FMI_DISCRETE, "",
     "the probe input (the tool setter) reads triggered"},
    {41, "estop", FMI_BOOLEAN, FMI_OUTPUT, FMI_DISCRETE, "",
     "the E-stop signal at the controller"},
    {43, "motor_fault", FMI_BOOLEAN, FMI_OUTPUT, FMI_DISCRETE, "",
     "the drives' ALM chain open"},
    {44, "km1", FMI_BOOLEAN, FMI_OUTPUT, FMI_DISCRETE, "",
     "KM1 closed: the drives' 48 V on"},
    {45, "cutting", FMI_BOOLEAN, FMI_OUTPUT, FMI_DISCRETE, "",
     "the tool is in material"},
    {46, "job_running", FMI_BOOLEAN, FMI_OUTPUT, FMI_DISCRETE, "",
     "a program runs"},
    {47, "spindle.on", FMI_BOOLEAN, FMI_OUTPUT, FMI_DISCRETE, "",
     "M3/M4 as programmed"},
    {48, "coolant.flood", FMI_BOOLEAN, FMI_OUTPUT, FMI_DISCRETE, "",
     "M8 as programmed"},
    {100, "in.estop", FMI_BOOLEAN, FMI_INPUT, FMI_DISCRETE, "",
     "the E-stop button SB0 pressed"},
    {102, "in.start", FMI_BOOLEAN, FMI_INPUT, FMI_DISCRETE, "",
     "the START button pressed (KM1's latch)"},
    {103, "in.mains", FMI_BOOLEAN, FMI_INPUT, FMI_DISCRETE, "",
     "the mains switch QF1 on"},
    {104, "in.feedhold", FMI_BOOLEAN, FMI_INPUT, FMI_DISCRETE, "",
     "the feed hold button pressed"},
    {105, "in.cyclestart", FMI_BOOLEAN, FMI_INPUT, FMI_DISCRETE, "",
     "the cycle start button pressed"},
    {110, "in.line", FMI_STRING, FMI_INPUT, FMI_DISCRETE, "",
     "a G-code line into the controller's counted input (each time it is set)"},
    {111, "in.rt", FMI_INTEGER, FMI_INPUT, FMI_DISCRETE, "",
     "a real-time byte (each time it is set): 24 reset, 33 feed hold, 63 status, 126 cycle start, 133 jog cancel, 144.. overrides"},
    {112, "in.fault", FMI_STRING, FMI_INPUT, FMI_DISCRETE, "",
     "a wiring fault as wire=mode (x_min=open, setter=short, rs485=ok, ...)"},
    {200, "tool", FMI_STRING, FMI_PARAMETER, FMI_TUNABLE, "",
     "the cutter in the spindle (\"flat 6 n2 L15.5\")"},
    {201, "setup", FMI_STRING, FMI_PARAMETER, FMI_TUNABLE, "",
     "the workpiece on the table: setup's JSON spec (\"\": nothing)"},
};
const int N_VARS = (int)(sizeof VARS / sizeof VARS[0]);
// Adding or removing a variable means changing this count too.
static_assert(sizeof VARS / sizeof VARS[0] == 48, "the model description's indexes are fixed");

// A state's position in this list is the Integer value of "state" (vr 30). For example, "Hold" is
// 5. The order must match the description of vr 30.
const char *const STATES[] = {"Off", "Idle", "Run", "Jog", "Home", "Hold", "Door", "Tool", "Check", "Sleep", "Alarm", "E-stop"};

// The twin's state as of the last fmi_snapshot. output() reads only this copy, so reads between
// snapshots all see the same moment.
bridge_state_t st;
// Indexed by vr - 100, so slot 1 (vr 101) is never used. Slot 3 (vr 103) starts true to match the
// start="true" written for it in the model description.
bool in_bool[6] = {false, false, false, true};   // vr 100 .. 105; the mains switch starts on, as described
// The last text set on in.line, kept even when the controller refused it, so fmi_get reports what
// was last sent.
char in_line[1024];
// The last real-time byte sent, always 0 .. 255 after wrapping.
int32_t in_rt;
// The last in.fault spec that io_input_fault accepted. A refused spec leaves the previous one
// here.
char in_fault[64];
// The communication point where the last step ended, kept as the master's own t + h and not the
// rounded simulation tick. At -1, req_fmi_step takes the expected point from the simulation clock
// instead.
double fmi_t = -1;   // where the last step ended, -1 unset

// Control pins of the Boolean inputs, 0 for none.
uint32_t pin_of(uint32_t vr)
{
    // A nonzero pin is how fmi_get and fmi_set pick the Boolean input path, so a new Boolean input
    // needs a case here and a slot in in_bool.
    switch (vr) {
    case 100: return 0x40;
    case 102: return 0x8000;
    case 103: return 0x4000;
    case 104: return 0x2;
    case 105: return 0x4;
    }
    return 0;
}

double output(uint32_t vr)
{
    // Every output comes from the snapshot st. Integer and Boolean fields come back as doubles,
    // and a reference not listed gives 0.
    switch (vr) {
    case 1: case 2: case 3: return st.pos[vr - 1];
    case 4: case 5: case 6: return st.mpos[vr - 4];
    case 7: case 8: case 9: return st.wpos[vr - 7];
    case 10: return st.feed;
    case 11: return st.spindle.rpm;
    case 12: return st.spindle.load;
    case 13: return st.spindle.amps;
    case 14: return st.cut.force;
    case 15: return st.cut.torque;
    case 16: return st.cut.power;
    case 17: return st.cut.margin;
    case 18: return st.cut.removed;
    case 19: case 20: case 21: return st.drives.ferr[vr - 19];
    case 22: return st.ctl.tlo;
    case 30:
        // The index of the state text in STATES, or -1 when the text matches none of the 12.
        for (int i = 0; i < 12; i++)
            if (!strcmp(st.state, STATES[i])) return i;
        return -1;
    case 31: return st.alarm;
    case 32: return st.homed;
    case 33: return st.pos_valid;
    case 34: return st.collisions;
    case 35: return st.near.count;
    case 36: return st.job.line;
    case 37: return st.limits;
    case 40: return st.probe;
    case 41: return st.estop;
    case 43: return st.motorfault;
    case 44: return st.drives.km1;
    case 45: return st.cut.cutting;
    case 46: return st.job.running;
    case 47: return st.ctl.sp;
    case 48: return st.ctl.flood;
    }
    return 0;
}

// The description as XML attribute text.
void put_xml(FILE *f, const char *s)
{
    // Escapes the four characters that matter inside a double-quoted attribute and copies every
    // other byte unchanged, apostrophes included.
    for (; *s; s++) {
        if (*s == '"') fputs("&quot;", f);
        else if (*s == '&') fputs("&amp;", f);
        else if (*s == '<') fputs("&lt;", f);
        else if (*s == '>') fputs("&gt;", f);
        else fputc(*s, f);
    }
}

// The 64-bit FNV-1a offset basis and prime.
const uint64_t FNV_BASIS = 0xcbf29ce484222325ull, FNV_PRIME = 0x100000001b3ull;

uint64_t fmi_fnv(uint64_t h, const char *s)
{
    // FNV-1a: each byte is XORed in and then multiplied by the prime. The hash carries on from h,
    // so calls can be chained over several strings.
    for (; *s; s++) h = (h ^ (uint8_t)*s) * FNV_PRIME;
    return h;
}

// ---- the lockstep requests -----------------------------------------------------------------------

void req_vars(json_node *)
{
    api_answer_ok_begin();
    api_puts(",\"vars\":[");
    for (int i = 0; i < N_VARS; i++) {
        const fmi_var_t &v = VARS[i];
        // Name and unit are printed as they are, so they must hold no character that JSON needs
        // escaped. Only the description goes through api_put_str.
        api_putf("%s{\"vr\":%u,\"name\":\"%s\",\"type\":\"%s\",\"causality\":\"%s\",\"variability\":\"%s\",\"unit\":\"%s\","
                 "\"description\":",
                 i ? "," : "", v.vr, v.name, fmi_type_name(v.type), fmi_causality_name(v.causality),
                 fmi_variability_name(v.variability), v.unit);
        api_put_str(v.description);
        api_puts("}");
    }
    api_puts("]");
    api_answer_end();
}

// A value reference from a JSON number; UINT32_MAX for anything else.
uint32_t vr_of(json_node *n)
{
    // Non-numbers, negatives, NaN (whose comparison fails) and values from 4294967295 up all give
    // UINT32_MAX, which is in no table entry. A fraction is truncated, so 3.7 becomes 3.
    if (!n || n->kind != JSON_NUMBER || !(n->number >= 0 && n->number < 4294967295.0)) return UINT32_MAX;
    return (uint32_t)n->number;
}

void req_get(json_node *root)
{
    json_node *vrs = json_get(root, "vr");
    if (!vrs || vrs->kind != JSON_ARRAY) return api_answer_error("fmi_get wants \"vr\":[...]");
    // Every reference is checked before any value is written, so an error answer never carries
    // partial values. A non-number element shows up in the message as 4294967295.
    for (size_t k = 0; k < vrs->count; k++) {
        uint32_t vr = vr_of(json_at(vrs, k));
        if (!fmi_find(vr)) return api_answer_error("fmi_get: no variable %u", vr);
    }
    // One snapshot serves the whole request, so all values come from the same instant.
    fmi_snapshot();
    static fmi_value_t v;
    api_answer_ok_begin();
    api_puts(",\"values\":[");
    for (size_t k = 0; k < vrs->count; k++) {
        uint32_t vr = vr_of(json_at(vrs, k));
        const fmi_var_t *var = fmi_find(vr);
        fmi_get(vr, &v);
        if (k) api_puts(",");
        switch (var->type) {
        case FMI_REAL: api_putf("%.9g", v.number); break;
        // An Integer is printed truncated toward zero, and a non-finite value is printed as 0.
        case FMI_INTEGER: api_putf("%lld", (long long)(std::isfinite(v.number) ? v.number : 0)); break;
        // Any nonzero number is true.
        case FMI_BOOLEAN: api_puts(v.number != 0 ? "true" : "false"); break;
        default: api_put_str(v.text);
        }
    }
    api_puts("]");
    api_answer_end();
}

void req_set(json_node *root)
{
    json_node *vrs = json_get(root, "vr"), *values = json_get(root, "values");
    if (!vrs || vrs->kind != JSON_ARRAY || !values || values->kind != JSON_ARRAY)
        return api_answer_error("fmi_set wants \"vr\":[...] and \"values\":[...]");
    // Values are applied in order and the request stops at the first failure. The variables set
    // before that failure stay set, and values beyond the count of "vr" are ignored.
    for (size_t k = 0; k < vrs->count; k++) {
        uint32_t vr = vr_of(json_at(vrs, k));
        if (k >= values->count) return api_answer_error("fmi_set: no value for %u", vr);
        json_node *val = json_at(values, k);
        const fmi_var_t *var = fmi_find(vr);
        // A string input or parameter must get a JSON string. An output or an unknown reference is
        // left for fmi_set to refuse with its own message.
        if (var && var->type == FMI_STRING && var->causality != FMI_OUTPUT && (!val || val->kind != JSON_STRING))
            return api_answer_error("fmi_set: %s is a String", var->name);
        // Only numbers and booleans (true as 1) give a number; anything else gives 0. So a string
        // sent to a Boolean input sets it false.
        double number = 0;
        if (val && val->kind == JSON_NUMBER) number = val->number;
        else if (val && val->kind == JSON_BOOL) number = val->flag;
        char msg[200];
        if (!fmi_set(vr, val && val->kind == JSON_STRING ? val->text : nullptr, msg, sizeof msg, number))
            return api_answer_error("%s", msg);
    }
    api_answer_ok_begin();
    api_answer_end();
}

void req_fmi_step(json_node *root)
{
    json_node *hn = json_get(root, "h"), *tn = json_get(root, "t");
    double h = hn && hn->kind == JSON_NUMBER ? hn->number : -1;
    double t = tn && tn->kind == JSON_NUMBER ? tn->number : -1;
    // A missing or non-number "h" is -1 and is refused. NaN fails the comparison and is refused
    // too.
    if (!(h >= 0 && h <= 1e6)) return api_answer_error("fmi_step wants \"h\": 0 .. 1e6 s");
    // "t" must be within 1e-6 s of where the last step ended. A missing "t" is -1 and can never
    // match, since the expected point is never negative.
    double expected = fmi_t >= 0 ? fmi_t : (double)sim.now / (double)SIM_HZ;
    if (!(fabs(t - expected) <= 1e-6))
        return api_answer_error("fmi_step: currentCommunicationPoint %.9f is not where the last step ended (%.9f)", t,
                                expected);
    // The target tick is rounded from t + h. For example, with sim.now already at or past it, s is
    // 0 and the run covers no time; otherwise s is the remaining ticks in seconds.
    long long target = std::llround((t + h) * (double)SIM_HZ);
    double s = target > (long long)sim.now ? (double)(target - (long long)sim.now) / (double)SIM_HZ : 0;
    // Stored before the run starts, so the next request's t is compared with the master's exact
    // sum and rounding to ticks does not build up across steps.
    fmi_t = t + h;
    // Nothing is answered here; the answer is left to the run started.
    api_start_run(s, nullptr, nullptr, 0, 0);
}

void req_events(json_node *)
{
    api_coll &e = api_cur->events;
    api_answer_ok_begin();
    api_putf(",\"dropped\":%lu,\"events\":[", (unsigned long)e.dropped);
    // The collected event text is inserted as the body of the array.
    if (e.b.len) api_put(e.b.text, e.b.len);
    api_puts("]");
    api_answer_end();
    // Once written, the events and the count of dropped events are cleared, so each event is
    // reported once.
    e.b.len = 0;
    if (e.b.text) e.b.text[0] = 0;
    e.dropped = 0;
}

// Command names the lockstep client can send, each with the function that answers it.
const struct {
    const char *name;
    void (*answer)(json_node *root);
} FMI_TABLE[] = {
    {"fmi_vars", req_vars},     {"fmi_get", req_get},       {"fmi_set", req_set},
    {"fmi_step", req_fmi_step}, {"fmi_events", req_events},
};

}  // namespace

const char *fmi_type_name(int type)
{
    static const char *const n[] = {"Real", "Integer", "Boolean", "String"};
    // Out-of-range codes fall back to the last name. The same holds for causality ("parameter")
    // and variability ("tunable") below.
    return n[type >= 0 && type < 4 ? type : 3];
}

const char *fmi_causality_name(int causality)
{
    static const char *const n[] = {"output", "input", "parameter"};
    return n[causality >= 0 && causality < 3 ? causality : 2];
}

const char *fmi_variability_name(int variability)
{
    static const char *const n[] = {"continuous", "discrete", "tunable"};
    return n[variability >= 0 && variability < 3 ? variability : 2];
}

int fmi_var_count(void) { return N_VARS; }
const fmi_var_t *fmi_var(int index) { return index >= 0 && index < N_VARS ? &VARS[index] : nullptr; }

const fmi_var_t *fmi_find(uint32_t vr)
{
    // A linear search over the 48 entries.
    for (auto &v : VARS)
        if (v.vr == vr) return &v;
    return nullptr;
}

void fmi_snapshot(void) { ui_fill_state(&st, 0); }

bool fmi_get(uint32_t vr, fmi_value_t *out)
{
    // Cleared first, so an unknown reference leaves 0 and "".
    out->number = 0;
    out->text[0] = 0;
    const fmi_var_t *v = fmi_find(vr);
    if (!v) return false;
    // Outputs come from the snapshot. Inputs report the value last set through fmi_set, not the
    // plant's state.
    if (v->causality == FMI_OUTPUT) {
        out->number = output(vr);
    } else if (pin_of(vr)) {
        out->number = in_bool[vr - 100];
    } else if (vr == 110) {
        snprintf(out->text, sizeof out->text, "%s", in_line);
    } else if (vr == 111) {
        out->number = in_rt;
    } else if (vr == 112) {
        snprintf(out->text, sizeof out->text, "%s", in_fault);
    } else if (vr == 200) {
        snprintf(out->text, sizeof out->text, "%s", stock_tool_spec());
    } else if (vr == 201) {
        const setup_spec_t *s = setup_current();
        // With no setup placed, or when formatting gives nothing, the value is "".
        if (s && setup_format(s, "place", out->text, sizeof out->text) <= 0) out->text[0] = 0;
    }
    return true;
}

bool fmi_set(uint32_t vr, const char *text, char *msg, size_t size, double number)
{
    const fmi_var_t *v = fmi_find(vr);
    // The checks run in this order: unknown reference, then output, then a String without text.
    if (!v) return snprintf(msg, size, "no variable %u", vr), false;
    if (v->causality == FMI_OUTPUT) return snprintf(msg, size, "%s is an output: it cannot be set", v->name), false;
    if (v->type == FMI_STRING && !text) return snprintf(msg, size, "%s is a String", v->name), false;
    if (uint32_t pin = pin_of(vr)) {
        // The value is recorded before the pin is driven, so fmi_get reports it right away.
        in_bool[vr - 100] = number != 0;
        io_input_pin(pin, number != 0);
        return true;
    }
    switch (vr) {
    case 110:
        snprintf(in_line, sizeof in_line, "%.1023s", text);
        // Refused when a program runs or the controller's queue is full. in_line already holds the
        // text even then.
        if (!job_manual(in_line))
            return snprintf(msg, size, "in.line not taken (a program runs, or the controller's queue is full)"), false;
        return true;
    case 111: {
        // Truncated toward zero, then wrapped into 0 .. 255: 300 gives 44, -1 gives 255, 24.9
        // gives 24. NaN or infinity gives 0.
        double b = std::isfinite(number) ? fmod(trunc(number), 256) : 0;
        if (b < 0) b += 256;
        in_rt = (int32_t)b;
        job_rt((uint8_t)in_rt);
        return true;
    }
    case 112: {
        const char *eq = strchr(text, '=');
        // There must be an "=" that is not the first character, with a wire name of at most 31
        // characters. The mode is cut to 31 characters. For example, "x_min=open" gives wire
        // "x_min" and mode "open".
        if (!eq || eq == text || eq - text > 31) return snprintf(msg, size, "in.fault wants wire=mode"), false;
        char wire[32], mode[32];
        snprintf(wire, sizeof wire, "%.*s", (int)(eq - text), text);
        snprintf(mode, sizeof mode, "%.31s", eq + 1);
        if (!io_input_fault(wire, mode))
            return snprintf(msg, size, "in.fault: no wire %s or no mode %s", wire, mode), false;
        snprintf(in_fault, sizeof in_fault, "%.63s", text);
        return true;
    }
    // Handed on without checking its result, so setting a tool always succeeds here.
    case 200: ui_input_tool(text); return true;
    // An empty setup becomes the remove operation, as the description of vr 201 says ("" for
    // nothing).
    case 201: ui_input_setup(*text ? text : "{\"op\":\"remove\"}"); return true;
    }
    // Reached only by a non-output variable with no case above. Every such variable in VARS has
    // one.
    return snprintf(msg, size, "%s cannot be set", v->name), false;
}

void fmi_guid(char out[40])
{
    // The hash covers the name, type name, causality name and reference of each variable, in table
    // order. Editing a unit, a variability or a description therefore keeps the GUID.
    uint64_t h = FNV_BASIS;
    for (auto &v : VARS) {
        h = fmi_fnv(h, v.name);
        h = fmi_fnv(h, fmi_type_name(v.type));
        h = fmi_fnv(h, fmi_causality_name(v.causality));
        h = (h ^ v.vr) * FNV_PRIME;
    }
    // A second 64-bit value derived from h, so that the 128 bits of the GUID are not just h twice.
    uint64_t g = (h ^ 0x9e3779b97f4a7c15ull) * FNV_PRIME;
    g ^= g >> 29;
    // h fills the first three groups; g gives the fourth (its top 16 bits) and the last (its low
    // 48 bits). The text is 38 characters plus the NUL, which fits in 40.
    snprintf(out, 40, "{%08x-%04x-%04x-%04x-%012llx}", (unsigned)(h >> 32), (unsigned)((h >> 16) & 0xffff),
             (unsigned)(h & 0xffff), (unsigned)(g >> 48), (unsigned long long)(g & 0xffffffffffffull));
}

void fmi_write_model_description(FILE *f)
{
    char guid[40];
    fmi_guid(guid);
    fprintf(f, "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
               "<fmiModelDescription fmiVersion=\"2.0\" modelName=\"KR-5 digital twin\" guid=\"%s\"\n"
               "  description=\"The KR-5 micro mill's digital twin: its controller firmware on an emulated Teensy 4.1, "
               "the machine, drives, spindle and cut (kr5sim; FMI-shaped over its lockstep API, not a packaged FMU)\"\n"
               "  generationTool=\"kr5sim\" variableNamingConvention=\"structured\" numberOfEventIndicators=\"0\">\n"
               "  <CoSimulation modelIdentifier=\"kr5sim\" needsExecutionTool=\"true\" "
               "canHandleVariableCommunicationStepSize=\"true\" canInterpolateInputs=\"false\"\n"
               "    maxOutputDerivativeOrder=\"0\" canRunAsynchronuously=\"false\" "
               "canBeInstantiatedOnlyOncePerProcess=\"true\" canNotUseMemoryManagementFunctions=\"true\"\n"
               "    canGetAndSetFMUstate=\"false\" canSerializeFMUstate=\"false\" providesDirectionalDerivative=\"false\"/>\n"
               "  <UnitDefinitions>\n",
            guid);
    // Each unit used in VARS, given as SI base exponents and a factor. For example, mm/min is
    // 0.001 / 60 = 1.6667e-05 m/s, and rpm is 2π / 60 = 0.10472 per second. A unit added to VARS
    // needs a row here.
    static const char *const units[][2] = {
        {"mm", "m=\"1\" factor=\"0.001\""},
        {"mm/min", "m=\"1\" s=\"-1\" factor=\"1.6666666666666667e-05\""},
        {"rpm", "s=\"-1\" factor=\"0.10471975511965977\""},
        {"%", "factor=\"0.01\""},
        {"A", "A=\"1\""},
        {"N", "kg=\"1\" m=\"1\" s=\"-2\""},
        {"N.m", "kg=\"1\" m=\"2\" s=\"-2\""},
        {"W", "kg=\"1\" m=\"2\" s=\"-3\""},
        {"mm3", "m=\"3\" factor=\"1e-09\""},
        {"1", ""},
    };
    for (auto &u : units) fprintf(f, "    <Unit name=\"%s\"><BaseUnit %s/></Unit>\n", u[0], u[1]);
    fputs("  </UnitDefinitions>\n  <DefaultExperiment startTime=\"0.0\" stepSize=\"0.01\"/>\n  <ModelVariables>\n", f);
    for (int i = 0; i < N_VARS; i++) {
        const fmi_var_t &v = VARS[i];
        // The index written here is the same 1-based index the ModelStructure section uses.
        fprintf(f, "    <!-- index %d -->\n    <ScalarVariable name=\"%s\" valueReference=\"%u\" description=\"", i + 1,
                v.name, v.vr);
        put_xml(f, v.description);
        const char *type = fmi_type_name(v.type);
        // Outputs are calculated and get no start value. Only a Real with a unit gets a unit
        // attribute.
        if (v.causality == FMI_OUTPUT) {
            fprintf(f, "\" causality=\"output\" variability=\"%s\" initial=\"calculated\">\n      <%s",
                    fmi_variability_name(v.variability), type);
            if (v.type == FMI_REAL && *v.unit) fprintf(f, " unit=\"%s\"", v.unit);
        } else {
            // Inputs and parameters get start values, and parameters also get initial="exact".
            // Numbers start at 0, Booleans at false (except vr 103, which starts true to match
            // in_bool), and strings at "".
            fprintf(f, "\" causality=\"%s\" variability=\"%s\"%s>\n      <%s", fmi_causality_name(v.causality),
                    fmi_variability_name(v.variability), v.causality == FMI_PARAMETER ? " initial=\"exact\"" : "", type);
            if (v.type == FMI_REAL) {
                if (*v.unit) fprintf(f, " unit=\"%s\"", v.unit);
                fputs(" start=\"0\"", f);
            } else if (v.type == FMI_INTEGER) {
                fputs(" start=\"0\"", f);
            } else if (v.type == FMI_BOOLEAN) {
                fputs(v.vr == 103 ? " start=\"true\"" : " start=\"false\"", f);
            } else {
                fputs(" start=\"\"", f);
            }
        }
        fputs("/>\n    </ScalarVariable>\n", f);
    }
    fputs("  </ModelVariables>\n  <ModelStructure>\n", f);
    // Both passes write the same list, so every output appears under Outputs and again under
    // InitialUnknowns.
    for (int pass = 0; pass < 2; pass++) {
        fputs(pass ? "    <InitialUnknowns>\n" : "    <Outputs>\n", f);
        for (int i = 0; i < N_VARS; i++)
            if (VARS[i].causality == FMI_OUTPUT) fprintf(f, "      <Unknown index=\"%d\"/>\n", i + 1);
        fputs(pass ? "    </InitialUnknowns>\n" : "    </Outputs>\n", f);
    }
    fputs("  </ModelStructure>\n</fmiModelDescription>\n", f);
}

int fmi_model_description_cli(const char *path)
{
    return ui_write_doc(path, fmi_write_model_description);
}

// The next fmi_step is then checked against the simulation clock rather than the last step's end.
void fmi_forget_time(void) { fmi_t = -1; }

bool api_fmi_request(json_node *root, const char *cmd)
{
    // Returns false with nothing answered when cmd names none of the FMI commands.
    for (auto &r : FMI_TABLE)
        if (!strcmp(r.name, cmd)) {
            r.answer(root);
            return true;
        }
    return false;
}
