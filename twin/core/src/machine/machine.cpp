// Machine archive loader: parses the KR-5's JSON description, applies the --set overrides to the
// tree, reads axes, limit sensors, wiring, board, supply, faults, tool setter, touch probe and
// collision geometry into plant_cfg, board_cfg, the wiring table and the groups, and hands the
// same tree to the section loaders of the drives, errors, spindle, sound, workpiece, set-up and
// provenance trace. Owns the stored overrides and the forced drive model and handwheel option.
#include "machine/machine.h"

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <numbers>

#include "foundation/json.h"
#include "machine/drive.h"
#include "machine/geom.h"
#include "sim/sim.h"
#include "machine/hy.h"
#include "machine/panel.h"
#include "machine/ptrace.h"
#include "machine/plant.h"
#include "machine/sound.h"
#include "machine/zone.h"

// Filled only by a load that parses: reset_records zeroes this and the other records below before
// the overrides are applied, so a document that does not parse leaves the previous configuration
// in place.
plant_cfg_t plant_cfg;
board_cfg_t board_cfg;
char wire_names[PLANT_MAX_WIRES][16];
int plant_n_wires;
plant_wiring_t plant_wiring;
gbox plant_groups[PLANT_MAX_GROUPS];
int plant_n_groups;
double plant_group_floor;

// Each entry is a strdup copy that is never freed. Every later load applies them again, in the
// order they were stored.
static char *g_overrides[PLANT_MAX_OVERRIDES];   // kept for the life of the process
static int g_n_overrides;
// -1 keeps the archive's value; 0 or more replaces MPG_ENABLE when read_board runs.
static int g_mpg_force = -1;
static int g_drive_force = -1;


// ---- reading helpers -------------------------------------------------------------------------

struct path_buf {
    // Longer formatted paths are cut to 199 characters by vsnprintf, and the lookup then runs on
    // the shortened path.
    char s[200];
};

static path_buf vpath(const char *fmt, va_list ap)
{
    path_buf p;
    vsnprintf(p.s, sizeof p.s, fmt, ap);
    return p;
}

// Writes only while msg is still empty, so the first fault of a load is the one reported. A null
// msg or a zero size makes the call do nothing.
void arch_msg(char *msg, size_t size, const char *fmt, ...)
{
    if (!msg || !size || msg[0]) return;
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(msg, size, fmt, ap);
    va_end(ap);
}

// Returns 0 on a fault instead of stopping, so a loader can read all its fields in a row and check
// msg once at the end.
static double need_at(json_node *root, char *msg, size_t size, const char *path)
{
    json_node *n = json_path(root, path);
    if (!n) {
        arch_msg(msg, size, "machine archive: missing %s", path);
        return 0;
    }
    if (n->kind != JSON_NUMBER) {
        arch_msg(msg, size, "machine archive: %s is not a number", path);
        return 0;
    }
    return json_num(n, 0);
}

double need_num(json_node *root, char *msg, size_t size, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    path_buf p = vpath(fmt, ap);
    va_end(ap);
    return need_at(root, msg, size, p.s);
}

double arch_num(json_node *root, double def, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    path_buf p = vpath(fmt, ap);
    va_end(ap);
    // The formatted path is looked up, and the node found, or null when there is none, goes to
    // json_num with def.
    return json_num(json_path(root, p.s), def);
}

const char *arch_str(json_node *root, const char *def, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    path_buf p = vpath(fmt, ap);
    va_end(ap);
    return json_str(json_path(root, p.s), def);
}

bool arch_bool(json_node *root, bool def, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    path_buf p = vpath(fmt, ap);
    va_end(ap);
    json_node *n = json_path(root, p.s);
    // Only a JSON boolean counts, so a number such as 1 or the text "true" in the archive gives
    // def.
    return n && n->kind == JSON_BOOL ? n->flag : def;
}

static int clamp_int(double v, int lo, int hi)
{
    // Truncates toward zero after the range check, so 3.9 gives 3 and -2.5 gives -2. The negated
    // test also sends NaN to lo, because every comparison with NaN is false.
    if (!(v >= lo)) return lo;       // NaN too
    if (v > hi) return hi;
    return (int)v;
}

int arch_int(json_node *root, int def, int lo, int hi, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    path_buf p = vpath(fmt, ap);
    va_end(ap);
    json_node *n = json_path(root, p.s);
    if (!n || n->kind != JSON_NUMBER) return def;
    return clamp_int(json_num(n, 0), lo, hi);
}

static void copy_text(char *dst, size_t size, const char *src)
{
    // A null source becomes an empty string. Longer text is cut to size - 1 characters and always
    // ends with a terminator.
    snprintf(dst, size, "%s", src ? src : "");
}

// ---- overrides -------------------------------------------------------------------------------

int plant_override(const char *text)
{
    // The '=' test here is what lets apply_override take strchr's result without checking it for
    // null. A seventeenth override, or a failed strdup, returns 0 and stores nothing.
    if (!text || !strchr(text, '=') || g_n_overrides >= PLANT_MAX_OVERRIDES) return 0;
    char *copy = strdup(text);
    if (!copy) return 0;
    g_overrides[g_n_overrides++] = copy;
    return 1;
}

const char *const *plant_overrides(int *n)
{
    if (n) *n = g_n_overrides;
    return g_overrides;
}

void plant_mpg_force(int n) { g_mpg_force = n < 0 ? -1 : n; }
// Any value outside 0..3 is stored as -1, which keeps the archive's model.
void plant_drive_model(int n) { g_drive_force = n < 0 || n > 3 ? -1 : n; }

// A number only when the whole text reads as one; infinities and NaN are not numbers here.
static bool read_number(const char *s, double *out)
{
    // strtod skips leading white space but the whole rest must be used, so "12abc", "" and "5 "
    // are rejected. Finite values only, so "inf" and "nan" fail too.
    char *end;
    double v = strtod(s, &end);
    if (end == s || *end || !std::isfinite(v)) return false;
    *out = v;
    return true;
}

// Changes the parsed tree in place, before any loader reads it. A path longer than 127 characters
// is cut, and usually then finds no entry.
static bool apply_override(json_node *root, const char *ov, char *msg, size_t size)
{
    const char *eq = strchr(ov, '=');
    char path[128];
    size_t len = (size_t)(eq - ov);
    if (len > sizeof path - 1) len = sizeof path - 1;
    memcpy(path, ov, len);
    path[len] = 0;
    const char *value = eq + 1;

    json_node *n = json_path(root, path);
    if (!n) {
        arch_msg(msg, size, "--set %s: no such entry in the machine archive", path);
        return false;
    }
    // Clears the flag the lookup may have set, so an overridden entry counts as read only when a
    // loader reads it.
    n->was_read = false;    // finding the entry is not a read by a loader
    double v;
    switch (n->kind) {
    case JSON_NUMBER:
        if (!read_number(value, &v)) {
            arch_msg(msg, size, "--set %s: '%s' is not a number", path, value);
            return false;
        }
        n->number = v;
        return true;
    case JSON_BOOL:
        // Only the four exact spellings are accepted; "yes" or "TRUE" fail the load.
        if (!strcmp(value, "true") || !strcmp(value, "1")) n->flag = true;
        else if (!strcmp(value, "false") || !strcmp(value, "0")) n->flag = false;
        else {
            arch_msg(msg, size, "--set %s: '%s' is not true or false", path, value);
            return false;
        }
        return true;
    case JSON_STRING:
        return json_set_text(n, value);
    // A null entry takes its type from the value. A number is tried first, then true or false, and
    // anything else becomes text, so "1" becomes the number 1 and not true.
    case JSON_NULL:
        if (read_number(value, &v)) {
            n->kind = JSON_NUMBER;
            n->number = v;
        } else if (!strcmp(value, "true") || !strcmp(value, "false")) {
            n->kind = JSON_BOOL;
            n->flag = value[0] == 't';
        } else {
            return json_set_text(n, value);
        }
        return true;
    default:
        arch_msg(msg, size, "--set %s: not a number, true/false or text", path);
        return false;
    }
}

// ---- limit sensor trigger points ---------------------------------------------------------------
// The program's own series, so that the trigger points are the same on every platform.

static double own_exp(double x)
{
    // Splits x into k·ln2 + r with |r| at most ln2/2, sums 30 Taylor terms of e^r, and scales by
    // 2^k. For x = 1: k = floor(1.4427 + 0.5) = 1, r = 0.3069, the sum is 1.3591, and ldexp gives
    // 2.7183.
    if (std::isnan(x)) return x;
    if (x < -745) return 0;
    if (x > 710) return HUGE_VAL;
    int k = (int)std::floor(x / std::numbers::ln2 + 0.5);
    double r = x - k * std::numbers::ln2;
    double term = 1, sum = 1;
    for (int i = 1; i <= 29; i++) {
        term *= r / i;
        sum += term;
    }
    return std::ldexp(sum, k);
}

static double own_log(double y)
{
    // Negative input gives NaN, 0 gives -infinity, and infinity gives itself.
    if (std::isnan(y) || y < 0) return NAN;
    if (y == 0) return -HUGE_VAL;
    if (std::isinf(y)) return y;
    int e;
    double m = std::frexp(y, &e);          // m in [0.5, 1)
    // Doubles a mantissa below 1/√2, so m lies in [0.707, 1.414) and t = (m-1)/(m+1) stays within
    // ±0.172. The atanh series then converges fast. For y = 8: frexp gives 0.5 and 4, this step
    // gives m = 1 and e = 3, so t = 0 and the result is 3·ln2 = 2.079.
    if (m < 0.7071067811865476) {
        m *= 2;
        e -= 1;
    }
    double t = (m - 1) / (m + 1), t2 = t * t, power = t, sum = 0;
    for (int j = 1; j <= 79; j += 2) {
        sum += power / j;
        power *= t2;
    }
    return 2 * sum + e * std::numbers::ln2;
}

// Lateral overlap at which a sensor with effective distance s switches at gap g.
static double overlap_at(double g, double s, double lambda, double w)
{
    // For a gap below s, u lies in (0, 1), so u/(1-u) is positive. At g = s, u reaches 1 and the
    // logit divides by zero, which is why derive_triggers checks both gaps first. A gap of s -
    // λ·ln2 gives u = 0.5, a log of 0 and an overlap of 0.
    double u = own_exp((g - s) / lambda);
    return w * own_log(u / (1 - u));
}

struct switch_phys {
    double sn, gap_design, spot_r, lambda, w, temp_c, temp_coeff;
    double gap[2], unit_sr[2];
    const char *target[2];
    const char *anchor;
};

// Each trigger is the archive position moved by the difference between the overlap needed at the
// real gap and the overlap at the reference. With the "model" anchor the reference is minus the
// spot radius; any other anchor uses the nominal sensor at the design gap.
static void derive_triggers(json_node *root, int a, const switch_phys &p, char *msg, size_t size)
{
    switch_cfg *sw = &plant_cfg.switches[a];
    double reference;
    if (!strcmp(p.anchor, "model")) {
        reference = -p.spot_r;
    } else {
        if (!(p.gap_design < p.sn)) {
            arch_msg(msg, size, "machine archive: axes.%d.switch: design gap beyond the sensing distance", a);
            return;
        }
        reference = overlap_at(p.gap_design, p.sn, p.lambda, p.w);
    }
    json_node *materials = json_get(root, "sensor_materials");
    for (int k = 0; k < 2; k++) {
        json_node *m = json_get(materials, p.target[k]);
        if (!m) {
            arch_msg(msg, size, "machine archive: target material '%s' is not in sensor_materials", p.target[k]);
            return;
        }
        double factor = json_num(m, 1);
        // The temperature, the material factor and the per-end unit factor scale the nominal
        // distance. For example 40 °C, 0.001 per K, factor 1, sn 4 mm and unit_sr 1 give 1.02·4 =
        // 4.08 mm.
        double s = (1 + (p.temp_c - 20) * p.temp_coeff) * factor * p.sn * p.unit_sr[k];
        // A target beyond the effective distance is never seen. The end is marked dead and keeps
        // its archive position, so the trigger still holds a finite value.
        if (p.gap[k] >= s) {
            sw->dead[k] = 1;
            sw->trigger[k] = sw->pos[k];
            continue;
        }
        double offset = overlap_at(p.gap[k], s, p.lambda, p.w) - reference;
        // A positive offset moves each end outward: the min end goes lower and the max end goes
        // higher.
        sw->trigger[k] = k == 0 ? sw->pos[0] - offset : sw->pos[1] + offset;
    }
}

static void read_switch(json_node *root, int a, char *msg, size_t size)
{
    switch_cfg *sw = &plant_cfg.switches[a];
    // Every field is read even after a miss, and each need_num returns 0 on a fault, so msg holds
    // the first missing key. The check before derive_triggers keeps zeros out of the formulas.
    auto need = [&](const char *key) { return need_num(root, msg, size, "axes.%d.switch.%s", a, key); };
    switch_phys p = {};
    sw->pos[0] = need("min");
    sw->pos[1] = need("max");
    p.sn = need("sn_mm");
    p.gap_design = need("gap_design_mm");
    p.spot_r = need("spot_r_cad_mm");
    p.lambda = need("lambda_mm");
    p.w = need("w_mm");
    sw->hyst_mm = need("hyst_mm");
    sw->response_s = need("response_ms") / 1000;
    sw->jitter_s = need("jitter_ms") / 1000;
    sw->repeat_sigma_mm = need("repeat_sigma_mm");
    // Optional, unlike the other timing fields: an absent ready_ms gives 0 s.
    sw->ready_s = arch_num(root, 0, "axes.%d.switch.ready_ms", a) / 1000;
    p.temp_c = need("temp_c");
    p.temp_coeff = need("temp_coeff_per_k");
    // The "cad" default sends derive_triggers down the design-gap branch.
    p.anchor = arch_str(root, "cad", "axes.%d.switch.anchor", a);
    for (int k = 0; k < 2; k++) {
        p.gap[k] = need_num(root, msg, size, "axes.%d.switch.gap_mm.%d", a, k);
        p.unit_sr[k] = need_num(root, msg, size, "axes.%d.switch.unit_sr.%d", a, k);
    }
    for (int k = 0; k < 2; k++) {
        p.target[k] = arch_str(root, nullptr, "axes.%d.switch.target.%d", a, k);
        if (!p.target[k]) arch_msg(msg, size, "machine archive: missing axes.%d.switch.target.%d", a, k);
    }
    if (msg[0]) return;
    derive_triggers(root, a, p, msg, size);
}

// ---- the sections of load_root ---------------------------------------------------------------

static void read_axes(json_node *root, char *msg, size_t size)
{
    for (int a = 0; a < 3; a++) {
        plant_cfg.steps_per_mm[a] = need_num(root, msg, size, "axes.%d.steps_per_mm", a);
        // Any value that is not negative, 0 included, counts as +1.
        plant_cfg.dir_sign[a] = need_num(root, msg, size, "axes.%d.dir_sign", a) < 0 ? -1 : 1;
        plant_cfg.hard_stop_min[a] = need_num(root, msg, size, "axes.%d.hard_stop.0", a);
        plant_cfg.hard_stop_max[a] = need_num(root, msg, size, "axes.%d.hard_stop.1", a);
        plant_cfg.power_on_pos[a] = need_num(root, msg, size, "power_on_pos.%d", a);
    }
    // Stops at the first axis whose switch left a message, since later axes would only add
    // messages that arch_msg drops.
    for (int a = 0; a < 3 && !msg[0]; a++) read_switch(root, a, msg, size);
    // Axis 0's contact type stands for all three axes; only the exact text "NC" selects normally
    // closed.
    plant_cfg.switches_nc = !strcmp(arch_str(root, "NO", "axes.0.switch.contact"), "NC");
    for (int a = 0; a < 3; a++)
        if (!strcmp(arch_str(root, "shared", "axes.%d.switch.inputs", a), "separate"))
            plant_cfg.separate_inputs |= (uint16_t)(1u << a);
}

// Returns the new wire's index, or -1 once PLANT_MAX_WIRES wires exist. Names are cut to 15
// characters.
static int add_wire(const char *name)
{
    if (plant_n_wires >= PLANT_MAX_WIRES) return -1;
    copy_text(wire_names[plant_n_wires], sizeof wire_names[0], name);
    return plant_n_wires++;
}

// Must run after read_axes, which sets separate_inputs. Indices follow the order of the add_wire
// calls: shared inputs on every axis plus a spindle and its relay give 3 + 4 + 2 = 9 wires, and
// separate inputs give 6 + 4 + 2 = 12, the maximum.
static void read_wiring(json_node *root)
{
    char name[16];
    for (int a = 0; a < 3; a++) {
        char letter = (char)('x' + a);
        if (plant_cfg.separate_inputs & (1u << a)) {
            snprintf(name, sizeof name, "%c_min", letter);
            plant_wiring.limit[a][0] = add_wire(name);
            snprintf(name, sizeof name, "%c_max", letter);
            plant_wiring.limit[a][1] = add_wire(name);
        } else {
            snprintf(name, sizeof name, "%c_switch", letter);
            plant_wiring.limit[a][0] = plant_wiring.limit[a][1] = add_wire(name);
        }
    }
    plant_wiring.setter = add_wire("setter");
    plant_wiring.alm = add_wire("alm");
    plant_wiring.estop = add_wire("estop");
    plant_wiring.km1 = add_wire("estop_km1");
    bool spindle = json_get(root, "spindle") != nullptr;
    plant_wiring.rs485 = spindle ? add_wire("rs485") : -1;
    // The relay wire needs both a spindle section and drives.alm.vfd_relay set to the boolean
    // true.
    plant_wiring.vfd_relay = spindle && arch_bool(root, false, "drives.alm.vfd_relay") ? add_wire("vfd_relay") : -1;
    for (int w = 0; w < plant_n_wires; w++) {
        const char *flex = arch_str(root, "", "wires.%s.flex", wire_names[w]);
        // A wire with no flex entry gets 0; the header defines that as flexing with every axis.
        plant_wiring.flex[w] = (uint8_t)((strchr(flex, 'X') ? 1 : 0) | (strchr(flex, 'Y') ? 2 : 0) |
                                         (strchr(flex, 'Z') ? 4 : 0));
    }
}

// Bit b is set when names[b] appears anywhere in the list. Unknown names and repeats change
// nothing, and a null list gives 0. For example ["reset", "estop"] gives 1 | 16 = 17.
static int name_mask(json_node *list, const char *const *names, int n_names)
{
    int mask = 0;
    for (size_t i = 0; list && i < list->count; i++) {
        const char *s = json_str(json_at(list, i), "");
        for (int b = 0; b < n_names; b++)
            if (!strcmp(s, names[b])) mask |= 1 << b;
    }
    return mask;
}

static const char *const SIGNAL_NAMES[] = {"reset", "feed_hold", "cycle_start", "safety_door",
                                           "estop", "motor_fault", "motor_warning"};

static void read_link(json_node *board, int kind, const char *name)
{
    link_cfg *l = &board_cfg.links[kind];
    json_node *o = json_path(board, name);
    // A link that is absent, or not an object, keeps the defaults set by read_board.
    if (!o || o->kind != JSON_OBJECT) return;
    board_cfg.link_present[kind] = 1;
    l->kind = kind;
    l->baud = json_num(json_get(o, "baud"), 115200);
    l->adapter_timer_ms = json_num(json_get(o, "adapter_timer_ms"), 0);
    l->adapter_packet = arch_int(o, 0, 0, 1 << 20, "adapter_packet");
    l->frame_us = json_num(json_get(o, "frame_us"), 0);
    l->poll_us = json_num(json_get(o, "poll_us"), 50);
    l->tx_flush_us = json_num(json_get(o, "tx_flush_us"), 75);
    l->poll_bytes = arch_int(o, 20, 0, 1 << 20, "poll_bytes");
    l->packet = arch_int(o, 512, 0, 1 << 20, "packet");
    l->rx_capacity = arch_int(o, 4096, 0, 1 << 24, "rx_capacity");
    l->tx_buffer = arch_int(o, 6124, 0, 1 << 24, "tx_buffer");
    l->host_out_latency_us = json_num(json_get(o, "host_out_latency_us"), 0);
    l->host_in_latency_us = json_num(json_get(o, "host_in_latency_us"), 0);
    l->jitter_us = json_num(json_get(o, "jitter_us"), 0);
}

// Builds one text of "name=via " pairs for panel_set, skipping names panel_find does not know. An
// entry may be an object with "via" or a plain string; "?" stands in when neither gives text. A
// panel_set failure is printed and does not fail the load.
static void read_panel(json_node *root)
{
    json_node *panel = json_path(root, "controller.panel");
    if (!panel || panel->kind != JSON_OBJECT) return;
    char spec[256] = "";
    for (size_t i = 0; i < panel->count; i++) {
        const char *name = panel->keys[i];
        if (panel_find(name) < 0) continue;
        json_node *m = panel->items[i];
        const char *via = m->kind == JSON_OBJECT ? json_str(json_get(m, "via"), "?") : json_str(m, "?");
        size_t used = strlen(spec);
        // Once the 256-byte buffer is full, the later pairs are cut off.
        snprintf(spec + used, sizeof spec - used, "%s=%s ", name, via);
    }
    char err[256];
    if (!panel_set(spec, err, sizeof err)) fprintf(stderr, "kr5sim: machine archive: %s\n", err);
}

static void read_board(json_node *root)
{
    // 56 below is 8 + 16 + 32: safety_door, estop and motor_fault in the bit layout of name_mask
    // over SIGNAL_NAMES.
    memset(&board_cfg, 0, sizeof board_cfg);
    board_cfg.signals = 56;
    board_cfg.link_present[LINK_UART] = 1;
    board_cfg.links[LINK_UART].baud = 115200;
    board_cfg.step_timer_hz = (double)SIM_HZ;
    panel_reset();
    json_node *b = json_path(root, "controller.board");
    // Without a board section the defaults stand, and the firmware options, MPG_ENABLE, the panel
    // and the links are not read; board_cfg.mpg stays 0 even when forced.
    if (!b) return;
    board_cfg.present = 1;
    copy_text(board_cfg.id, sizeof board_cfg.id, json_str(json_get(b, "id"), "?"));
    board_cfg.step_timer_hz = json_num(json_get(b, "f_step_timer_hz"), (double)SIM_HZ);
    board_cfg.timer_period_extra = arch_int(b, 0, -1000000, 1000000, "timer_period_extra");
    board_cfg.timer_max_cycles = arch_int(b, 1048575, 0, 0x7fffffff, "timer_max_cycles");
    board_cfg.wake_up_ms = json_num(json_get(b, "wake_up_ms"), 2);
    board_cfg.step_pulse_latency_us = json_num(json_get(b, "step_pulse_latency_us"), 0.2);
    board_cfg.step_toff_min_us = json_num(json_get(b, "step_toff_min_us"), 2);
    board_cfg.debounce_ms = arch_int(b, 0, 0, 1000000, "debounce_ms");

    board_cfg.reboot = arch_bool(root, false, "controller.firmware_options.driver.reboot");
    board_cfg.rtc = arch_bool(root, false, "controller.firmware_options.driver.rtc");
    // Read even when forced, so that a replay's parameter trace matches the run it replays.
    int mpg = arch_int(root, 0, 0, 255, "controller.firmware_options.my_machine_h.MPG_ENABLE");
    board_cfg.mpg = g_mpg_force >= 0 ? g_mpg_force : mpg;
    read_panel(root);

    json_node *signals = json_get(b, "signals");
    // The default mask is replaced only by an actual array, and an empty array gives 0.
    if (signals && signals->kind == JSON_ARRAY) board_cfg.signals = name_mask(signals, SIGNAL_NAMES, 7);
    // Only the first four names are eligible, so listing "estop" here sets no bit.
    board_cfg.debounced = name_mask(json_get(b, "debounced"), SIGNAL_NAMES, 4);

    read_link(b, LINK_UART, "links.uart");
    read_link(b, LINK_USB_CDC, "links.usb_cdc");
    read_link(b, LINK_TELNET, "links.telnet");

    const char *def = json_str(json_get(b, "link_default"), "uart");
    // Any value other than "usb_cdc" or "telnet", misspellings included, falls back to the UART.
    board_cfg.link_default = !strcmp(def, "usb_cdc") ? LINK_USB_CDC : !strcmp(def, "telnet") ? LINK_TELNET : LINK_UART;

    json_node *id = json_get(b, "identity");
    copy_text(board_cfg.driver, sizeof board_cfg.driver, json_str(json_get(id, "driver"), ""));
    copy_text(board_cfg.driver_version, sizeof board_cfg.driver_version, json_str(json_get(id, "driver_version"), ""));
    copy_text(board_cfg.driver_options, sizeof board_cfg.driver_options, json_str(json_get(id, "driver_options"), ""));
    copy_text(board_cfg.board, sizeof board_cfg.board, json_str(json_get(id, "board"), ""));
    copy_text(board_cfg.twin_marker, sizeof board_cfg.twin_marker, json_str(json_get(id, "twin_marker"), ""));
    board_cfg.mcu_mhz = arch_int(id, 0, 0, 1000000, "mcu_mhz");

    board_cfg.fg_cost_line_us = arch_num(b, 0, "fg_cost_us.line");
    board_cfg.fg_cost_plan_block_us = arch_num(b, 0, "fg_cost_us.plan_block");
    board_cfg.fg_cost_segment_us = arch_num(b, 0, "fg_cost_us.segment");

    // A difference above half a hertz only prints a warning and does not fail the load.
    if (std::fabs(board_cfg.step_timer_hz - (double)SIM_HZ) > 0.5)
        fprintf(stderr, "kr5sim: the archive's board steps at %.0f Hz, this build's clock is %lu Hz\n",
                board_cfg.step_timer_hz, (unsigned long)SIM_HZ);
}

static void read_timing(json_node *root)
{
    // Every field here is optional and stored in seconds, so 250 µs becomes 0.00025 s.
    plant_cfg.input_filter_s = arch_num(root, 0, "controller.input_filter_us") / 1e6;
    plant_cfg.boot_s = arch_num(root, 50, "controller.boot_ms") / 1000;
    plant_cfg.psu24_holdup_s = arch_num(root, 80, "supply.psu24_holdup_ms") / 1000;
    plant_cfg.psu24_rise_s = arch_num(root, 100, "supply.psu24_rise_ms") / 1000;
    plant_cfg.glitch_s = arch_num(root, 50, "faults.glitch_us") / 1e6;
    // Converts a rate per metre into a rate per millimetre: the default 5 per m gives 0.005 per
    // mm.
    plant_cfg.intermittent_per_mm = arch_num(root, 5, "faults.intermittent.per_m") / 1000;
    plant_cfg.intermittent_min_s = arch_num(root, 0.2, "faults.intermittent.ms.0") / 1000;
    plant_cfg.intermittent_max_s = arch_num(root, 3, "faults.intermittent.ms.1") / 1000;
}

static void read_setter(json_node *root, char *msg, size_t size)
{
    plant_cfg.setter_overtravel_mm = need_num(root, msg, size, "tool_setter.overtravel");
    const char *contact = arch_str(root, nullptr, "tool_setter.contact");
    if (!contact) arch_msg(msg, size, "machine archive: missing %s", "tool_setter.contact");
    // A missing contact has already left a message. Otherwise only the exact text "NC" makes the
    // setter normally closed.
    plant_cfg.setter_nc = contact && !strcmp(contact, "NC");
    plant_cfg.pretravel_mm = arch_num(root, 0, "tool_setter.pretravel_mm");
    plant_cfg.repeat_sigma_mm = arch_num(root, 0, "tool_setter.repeat_sigma_mm");
    plant_cfg.reset_hyst_mm = arch_num(root, 0, "tool_setter.reset_hyst_mm");
    plant_cfg.bounces = arch_int(root, 0, 0, 1000, "tool_setter.bounces");
    plant_cfg.bounce_s = arch_num(root, 0.5, "tool_setter.bounce_ms") / 1000;
}

static void read_probe(json_node *root, char *msg, size_t size)
{
    const char *model = arch_str(root, "ideal", "touch_probe.model");
    if (!strcmp(model, "typical")) plant_cfg.probe_typical = 1;
    else if (strcmp(model, "ideal") != 0 && size)
        snprintf(msg, size, "touch_probe.model: '%s' is neither ideal nor typical", model);   // replaces an earlier one
    plant_cfg.stylus_travel_mm = arch_num(root, 2, "touch_probe.stylus_travel_mm");
    plant_cfg.stylus_d_mm = arch_num(root, 0, "touch_probe.geometry.stylus_d_mm");
    plant_cfg.body_d_mm = arch_num(root, 0, "touch_probe.geometry.body_d_mm");
    plant_cfg.body_from_mm = arch_num(root, 0, "touch_probe.geometry.body_from_mm");
    json_node *styli = json_path(root, "touch_probe.styli");
    for (size_t i = 0; styli && styli->kind == JSON_ARRAY && i < styli->count && plant_cfg.n_styli < PLANT_MAX_STYLI; i++) {
        json_node *s = styli->items[i];
        double ball = json_num(json_get(s, "ball_d_mm"), 0);
        // Entries with no ball diameter, or one that is zero, negative or NaN, are skipped and
        // take no slot. Each kept stylus inherits the shared stylus diameter and body offset when
        // it lacks its own.
        if (!(ball > 0)) continue;
        stylus_cfg *c = &plant_cfg.styli[plant_cfg.n_styli++];
        c->ball_d_mm = ball;
        c->stylus_d_mm = json_num(json_get(s, "stylus_d_mm"), plant_cfg.stylus_d_mm);
        c->body_from_mm = json_num(json_get(s, "body_from_mm"), plant_cfg.body_from_mm);
    }
    plant_cfg.pretravel_z_mm = arch_num(root, 0, "touch_probe.typical.pretravel_z_mm");
    plant_cfg.pretravel_xy_mm = arch_num(root, 0, "touch_probe.typical.pretravel_xy_mm");
    plant_cfg.lobing_xy_mm = arch_num(root, 0, "touch_probe.typical.lobing_xy_mm");
    plant_cfg.lobing_count = arch_num(root, 3, "touch_probe.typical.lobing_count");
    // The archive gives degrees: 60° becomes π/3 rad.
    plant_cfg.lobing_phase_rad = arch_num(root, 0, "touch_probe.typical.lobing_phase_deg") * std::numbers::pi / 180;
    plant_cfg.repeatability_sigma_mm = arch_num(root, 0, "touch_probe.typical.repeatability_sigma_mm");
    plant_cfg.release_hysteresis_mm = arch_num(root, 0, "touch_probe.typical.release_hysteresis_mm");
}

static void read_spindle_parts(json_node *list)
{
    for (size_t i = 0; i < list->count && plant_cfg.n_spindle_parts < PLANT_MAX_SPINDLE_PARTS; i++) {
        json_node *e = list->items[i];
        spindle_part *p = &plant_cfg.spindle_parts[plant_cfg.n_spindle_parts++];
        copy_text(p->name, sizeof p->name, json_str(json_get(e, "id"), "?"));
        p->r = json_num(json_get(e, "r"), 0);
        p->h0 = arch_num(e, 0, "h.0");
        p->h1 = arch_num(e, 0, "h.1");
    }
    // Records how many parts came from the archive, separate from n_spindle_parts.
    plant_cfg.n_spindle_base = plant_cfg.n_spindle_parts;
}

static void read_table_item(json_node *e, zone_item *z)
{
    copy_text(z->name, sizeof z->name, json_str(json_get(e, "id"), "?"));
    z->probe = arch_bool(e, false, "probe");
    // Boxes keep their corners as given. Every other shape is read as a vertical cylinder whose x
    // and y bounds come from centre and radius: c = (10, 20) and r = 5 give x 5..15 and y 15..25.
    if (!strcmp(json_str(json_get(e, "shape"), ""), "box")) {
        z->is_box = 1;
        for (int k = 0; k < 3; k++) {
            z->min[k] = arch_num(e, 0, "min.%d", k);
            z->max[k] = arch_num(e, 0, "max.%d", k);
        }
        return;
    }
    z->cx = arch_num(e, 0, "c.0");
    z->cy = arch_num(e, 0, "c.1");
    z->r = json_num(json_get(e, "r"), 0);
    z->min[0] = z->cx - z->r;
    z->max[0] = z->cx + z->r;
    z->min[1] = z->cy - z->r;
    z->max[1] = z->cy + z->r;
    z->min[2] = arch_num(e, 0, "h.0");
    z->max[2] = arch_num(e, 0, "h.1");
}

static void read_collision(json_node *root, char *msg, size_t size)
{
    json_node *spindle = json_path(root, "collision.spindle");
    json_node *items = json_path(root, "collision.table_items");
    if (!spindle || spindle->kind != JSON_ARRAY) arch_msg(msg, size, "machine archive: missing %s", "collision.spindle");
    if (!items || items->kind != JSON_ARRAY) arch_msg(msg, size, "machine archive: missing %s", "collision.table_items");
    plant_cfg.table_origin[0] = need_num(root, msg, size, "collision.table.origin_machine_xy.0");
    plant_cfg.table_origin[1] = need_num(root, msg, size, "collision.table.origin_machine_xy.1");
    plant_cfg.ref_tip_on_table_z = need_num(root, msg, size, "collision.table.ref_tip_on_table_z");
    plant_cfg.near_miss_mm = arch_num(root, 1, "collision.near_miss_mm");
    // Returns before reading any list when the section is incomplete, so the loops below never see
    // a null or non-array node.
    if (msg[0]) return;

    read_spindle_parts(spindle);
    // Slot 0 must be the tool. A first entry without an id is named "?" and fails this check.
    if (plant_cfg.n_spindle_parts == 0 || strcmp(plant_cfg.spindle_parts[0].name, "tool") != 0) {
        arch_msg(msg, size, "machine archive: collision.spindle must start with the tool");
        return;
    }
    double sx = need_num(root, msg, size, "collision.table.size.0");
    double sy = need_num(root, msg, size, "collision.table.size.1");
    zone_item *table = &plant_cfg.zone_items[0];
    copy_text(table->name, sizeof table->name, "table");
    table->is_box = 1;
    // The table is a box centred on the table origin with its top at z = 0 and a bottom far below.
    // A 400 × 300 table spans x -200..200 and y -150..150.
    table->min[0] = -sx / 2;
    table->min[1] = -sy / 2;
    table->min[2] = -1e9;
    table->max[0] = sx / 2;
    table->max[1] = sy / 2;
    table->max[2] = 0;
    int n = 1;
    // Items fill slots 1 to 47; any beyond PLANT_MAX_ZONE_ITEMS are dropped without a message.
    for (size_t i = 0; i < items->count && n < PLANT_MAX_ZONE_ITEMS; i++) read_table_item(items->items[i], &plant_cfg.zone_items[n++]);
    plant_cfg.n_zone_items = plant_cfg.n_zone_base = n;
}

static void read_groups(json_node *root)
{
    plant_group_floor = HUGE_VAL;
    json_node *list = json_path(root, "collision.groups");
    for (size_t i = 0; list && list->kind == JSON_ARRAY && i < list->count && plant_n_groups < PLANT_MAX_GROUPS; i++) {
        json_node *e = list->items[i];
        gbox *g = &plant_groups[plant_n_groups++];
        copy_text(g->name, sizeof g->name, json_str(json_get(e, "id"), "?"));
        const char *moves = json_str(json_get(e, "moves"), "");
        // Z takes precedence over X, so "XZ" and "Z" both give 2. A moves text with neither
        // letter, or none, gives 0.
        g->moves = strchr(moves, 'Z') ? 2 : strchr(moves, 'X') ? 1 : 0;
        for (int k = 0; k < 3; k++) {
            g->min[k] = arch_num(e, 0, "min.%d", k);
            g->max[k] = arch_num(e, 0, "max.%d", k);
        }
        // Tracks the lowest bottom over all groups; it stays +infinity when there are none.
        if (g->min[2] < plant_group_floor) plant_group_floor = g->min[2];
    }
}

static void apply_drive_force(char *msg, size_t size)
{
    int n = g_drive_force;
    // The message is written but the flags below are still set from n. A forced 0 turns modelling
    // off whatever the archive says.
    if (n > 0 && !drive_cfg.present)
        arch_msg(msg, size, "--drive L%d: the machine archive has no \"drives\" section", n);
    else if (n == 2 && !drive_cfg.l2_valid)
        arch_msg(msg, size, "--drive L2: the machine archive's drives have no \"l2\" data");
    else if (n == 3 && !drive_cfg.l3_valid)
        arch_msg(msg, size, "--drive L3: the machine archive's motor has no electrical data");
    drive_cfg.modelled = n > 0;
    drive_cfg.l2 = n == 2;
    drive_cfg.l3 = n == 3;
}

static void reset_records(void)
{
    // Runs before the overrides and the section loaders, so nothing from an earlier load survives,
    // including counters that the loaders append to.
    memset(&plant_cfg, 0, sizeof plant_cfg);
    memset(&board_cfg, 0, sizeof board_cfg);
    memset(wire_names, 0, sizeof wire_names);
    plant_n_wires = 0;
    memset(&plant_wiring, 0, sizeof plant_wiring);
    memset(plant_groups, 0, sizeof plant_groups);
    plant_n_groups = 0;
    plant_group_floor = HUGE_VAL;
}

static void load_root(json_node *root, char *msg, size_t size)
{
    // Order matters: read_wiring needs the axes' input layout, and zone_derive needs the collision
    // items and groups. The early sections always run and keep only the first message, while the
    // drive, geometry and spindle loaders run only on a clean load so far.
    read_axes(root, msg, size);
    read_wiring(root);
    read_board(root);
    read_timing(root);
    read_setter(root, msg, size);
    read_probe(root, msg, size);
    read_collision(root, msg, size);
    read_groups(root);
    zone_derive();
    if (plant_work_hook.load) plant_work_hook.load(root);
    // A forced model is applied only when drive_load succeeds.
    if (!msg[0] && drive_load(root, msg, size) && g_drive_force >= 0) apply_drive_force(msg, size);
    if (!msg[0]) geom_load(root, msg, size);
    if (!msg[0]) hy_load(root, msg, size);
    sound_load(root);
    copy_text(plant_cfg.name, sizeof plant_cfg.name, arch_str(root, "?", "name"));
    // The provenance trace also receives the override texts, so it records both the archive and
    // the changes made to it.
    ptrace_collect(root, g_overrides, g_n_overrides);
}

static bool load_tree(json_node *root, char *msg, size_t size)
{
    // Cleared first because arch_msg writes only into an empty message.
    msg[0] = 0;
    reset_records();
    bool ok = true;
    // Stops at the first override that fails; load_root is then skipped and the records stay
    // zeroed from reset_records.
    for (int i = 0; i < g_n_overrides && ok; i++) ok = apply_override(root, g_overrides[i], msg, size);
    if (ok) load_root(root, msg, size);
    // Text returned by arch_str points into the tree, which is freed here, so the loaders copy
    // anything they keep, as copy_text does.
    json_free(root);
    return !msg[0];
}

bool plant_load_machine(const char *path, char *msg, size_t size)
{
    char spare[8];
    // Gives the loaders an 8-byte buffer when the caller passes none, so the msg[0] checks still
    // work. The message is then cut short but still decides the result.
    if (!msg || !size) msg = spare, size = sizeof spare;
    json_node *root = json_load(path, msg, size);
    // A parse failure returns before load_tree, so reset_records never runs and the previous
    // configuration stays.
    return root && load_tree(root, msg, size);
}

bool plant_load_machine_text(const char *text, char *msg, size_t size)
{
    char spare[8];
    if (!msg || !size) msg = spare, size = sizeof spare;
    // Same as plant_load_machine, with the document taken from memory instead of a file.
    json_node *root = json_parse(text, msg, size);
    return root && load_tree(root, msg, size);
}
