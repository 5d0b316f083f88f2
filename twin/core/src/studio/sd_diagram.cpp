// Electrical diagram model: from each snapshot the fifteen parts of the power and drive chain with
// a state and a value, their details texts, the input LEDs and the wires open to fault injection;
// and the page's two actions, a wire fault and a drive alarm sent to the twin.
#include <cctype>
#include <cmath>
#include <cstdarg>
#include <cstring>

#include "foundation/i18n.h"
#include "foundation/loc.h"
#include "studio/sm_private.h"
#include "studio/studio_info.h"
#include "ui/bridge.h"

// These hold a copy of the last snapshot and the parts, LEDs and details rebuilt from it on every
// sd_update. The *_seen arrays hold the last published copies. n_leds_seen starts at -1 so that
// the first update always bumps rev.
static bridge_state_t st;
static bool have;
static sd_part_t part[15];
static char details[15][1600];
static sd_led_t led[9];
static int n_leds;
static int rev;
static sd_part_t part_seen[15];
static sd_led_t led_seen[9];
static int n_leds_seen = -1;
static void (*log_fn)(const char *line);

// The same index from 0 to 4 selects both the id sent to the twin and the displayed name, so the
// two arrays must keep the same order.
static const char *const mode_ids[5] = {"ok", "open", "short", "intermittent", "glitch"};
static const char *const mode_names[5] = {i18n_mark("wire fault", "Normal"), i18n_mark("wire fault", "Open"),
                                          i18n_mark("wire fault", "Short"), i18n_mark("wire fault", "Intermittent"),
                                          i18n_mark("wire fault", "Glitches")};

// The format attribute lets the compiler check the arguments against fmt. i is not range-checked,
// and callers pass 0 to 14.
static void set(int i, const char *label, int32_t state, bool present, const char *fmt, ...)
    __attribute__((format(printf, 5, 6)));
static void set(int i, const char *label, int32_t state, bool present, const char *fmt, ...)
{
    sd_part_t &p = part[i];
    sm_copy(p.label, label);
    p.value[0] = 0;
    va_list ap;
    va_start(ap, fmt);
    sm_vfmt(p.value, sizeof p.value, fmt, ap);
    va_end(ap);
    p.state = state;
    p.present = present;
}

// LEDs beyond the ninth are dropped. The whole entry is zeroed so that its unused bytes are fixed
// for the memcmp in sd_update.
static void add_led(const char *label, bool lit, int32_t kind)
{
    if (n_leds >= 9) return;
    sd_led_t &l = led[n_leds++];
    memset(&l, 0, sizeof l);
    sm_copy(l.label, label);
    l.lit = lit;
    l.kind = kind;
}

static void details_cat(char *buf, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
static void details_cat(char *buf, const char *fmt, ...)
{
    // The text is appended after any existing text, capped at the space left in a details row.
    // Once a row is full, later calls add nothing.
    size_t len = strlen(buf);
    if (len + 1 >= sizeof details[0]) return;
    va_list ap;
    va_start(ap, fmt);
    sm_vfmt(buf + len, sizeof details[0] - len, fmt, ap);
    va_end(ap);
}

// The text is prefixed with "» " and passed to the log callback. It is dropped when no callback is
// set.
static void say(const char *text)
{
    char line[600];
    sm_fmt(line, sizeof line, "» %s", text);
    if (log_fn) log_fn(line);
}

static const char *drive_word(const char *state)
{
    if (!strcmp(state, "ready")) return i18n_gettext("drive", "Ready");
    if (!strcmp(state, "disabled")) return i18n_gettext("drive", "Disabled");
    if (!strcmp(state, "alarm")) return i18n_gettext("drive", "Alarm");
    if (!strcmp(state, "boot")) return i18n_gettext("drive", "Starting");
    if (!strcmp(state, "off")) return i18n_gettext("drive", "Off");
    // Any state not listed shows a dash.
    return "—";
}

// ---- update -------------------------------------------------------------------------------------------

static void sd_parts(void)
{
    // State codes as set here: 0 normal, 1 axis not homed, 2 starting or another drive state, 3
    // alarm, fault or pressed, and 4 off or open. The drive-chain parts (4 to 8) count as present
    // only with a drive model, and the VFD (12) only with a spindle model.
    const char *on = i18n_gettext("diagram", "on"), *off = i18n_gettext("diagram", "off");
    const bridge_state_t &s = st;
    bool drv = s.drives.present, spn = s.spindle.present;
    set(0, i18n_gettext("diagram", "Main switch QF1"), s.mains ? 0 : 4, true, "%s", s.mains ? on : off);
    set(1, i18n_gettext("diagram", "24 V supply"), s.v24 ? 0 : 4, true, "%s", s.v24 ? "24 V" : off);
    const char *label = i18n_gettext("diagram", "Controller");
    // With no controller it shows off. In Alarm or E-stop it shows "ALARM:" with the alarm code
    // when that code is nonzero, and otherwise the state label.
    if (!s.mcu) set(2, label, 4, true, "%s", off);
    else if (!strcmp(s.state, "Alarm") || !strcmp(s.state, "E-stop")) {
        if (s.alarm) set(2, label, 3, true, "ALARM:%d", s.alarm);
        else set(2, label, 3, true, "%s", sm_state_label(s.state));
    } else set(2, label, 0, true, "%s", sm_state_label(s.state));
    set(3, i18n_gettext("diagram", "E-stop SB0"), s.estop_button ? 3 : 0, true, "%s",
        s.estop_button ? i18n_gettext("diagram", "pressed") : i18n_gettext("diagram", "released"));
    set(4, "KM1", s.drives.km1 ? 0 : 4, drv, "%s",
        s.drives.km1 ? i18n_gettext("diagram", "closed") : i18n_gettext("diagram", "open"));
    set(5, i18n_gettext("diagram", "48 V supply"), s.drives.bus ? 0 : 4, drv, "%s", s.drives.bus ? "48 V" : off);
    for (int i = 0; i < 3; i++) {
        char name[64];
        const char *d = s.drives.state[i];
        // "ready" maps to 0, "alarm" to 3, "off" to 4, and any other state to 2.
        int32_t state = !strcmp(d, "ready") ? 0 : !strcmp(d, "alarm") ? 3 : !strcmp(d, "off") ? 4 : 2;
        sm_fmt(name, sizeof name, i18n_gettext("diagram", "%c drive"), "XYZ"[i]);
        // Only a ready drive also shows the magnitude of its following error, scaled by 1000.
        if (state == 0) set(6 + i, name, 0, drv, "%s · %s", drive_word(d), Q(Q_FINE, 1, fabs(s.drives.ferr[i]) * 1000));
        else set(6 + i, name, state, drv, "%s", drive_word(d));
        sm_fmt(name, sizeof name, i18n_gettext("diagram", "%c axis"), "XYZ"[i]);
        uint32_t bit = 1u << i;
        // Bit i stands for axis i. An axis that is homed but has an invalid position gets 3, an
        // unhomed axis gets 1, and otherwise it gets 0.
        int32_t ax = (s.homed & bit) && !(s.pos_valid & bit) ? 3 : !(s.homed & bit) ? 1 : 0;
        set(9 + i, name, ax, true, "%s", Q(Q_LEN, 3, s.pos[i]));
    }
    const char *vfd = i18n_gettext("diagram", "VFD");
    // A fault text from the VFD takes precedence over its state.
    if (s.spindle.fault[0]) set(12, vfd, 3, spn, "%s", s.spindle.fault);
    else if (!strcmp(s.spindle.vfd, "ready")) set(12, vfd, 0, spn, "%.1f Hz · %.1f A", s.spindle.f, s.spindle.amps);
    else if (!strcmp(s.spindle.vfd, "boot")) set(12, vfd, 2, spn, "%s", i18n_gettext("drive", "Starting"));
    else set(12, vfd, 4, spn, "%s", off);
    const char *spindle = i18n_gettext("diagram", "Spindle"), *pump = i18n_gettext("diagram", "Coolant pump");
    bool pump_set = false;
    if (spn) {
        double speed = fabs(s.spindle.rpm);
        // With a spindle model, speeds below 1 count as off. A spindle turning without pump
        // feedback is marked 3, and the pump part is then set to 3 as well, showing the flood
        // command.
        int32_t state = speed < 1 ? 4 : s.spindle.pump ? 0 : 3;
        set(13, spindle, state, true, "%s", Q(Q_SPEED, 0, speed));
        if (state == 3) {
            set(14, pump, 3, true, "%s", s.ctl.flood ? on : off);
            pump_set = true;
        }
    } else if (s.ctl.sp) {
        set(13, spindle, s.ctl.s < 1 ? 4 : 0, true, "%s", Q(Q_SPEED, 0, s.ctl.s));
    } else {
        set(13, spindle, 4, true, "%s", Q(Q_SPEED, 0, 0));
    }
    // Otherwise the pump shows on when either the pump feedback or the flood command is set.
    if (!pump_set) {
        bool run = s.spindle.pump || s.ctl.flood;
        set(14, pump, run ? 0 : 4, true, "%s", run ? on : off);
    }
}

static void sd_leds_build(void)
{
    n_leds = 0;
    const bridge_state_t &s = st;
    for (int i = 0; i < 3; i++) {
        char name[48];
        // A set bit in max_inputs gives the axis separate min and max LEDs, read from limits bits
        // i and i+3. Otherwise the axis has one shared LED. That makes 3 to 6 limit LEDs plus
        // three more, so at most 9.
        if (s.max_inputs & (1u << i)) {
            sm_fmt(name, sizeof name, i18n_gettext("", "%c− limit"), "XYZ"[i]);
            add_led(name, s.limits & (1u << i), 0);
            sm_fmt(name, sizeof name, i18n_gettext("", "%c+ limit"), "XYZ"[i]);
            add_led(name, s.limits & (1u << (i + 3)), 0);
        } else {
            sm_fmt(name, sizeof name, i18n_gettext("", "%c limit"), "XYZ"[i]);
            add_led(name, s.limits & (1u << i), 0);
        }
    }
    add_led(i18n_gettext("", "Tool setter"), s.probe, 1);
    add_led(i18n_gettext("", "E-stop"), s.estop, 2);
    add_led(i18n_gettext("led", "Drive alarm"), s.motorfault, 3);
}

// Each row starts with the part's label and value, followed by an info section for its group.
// Parts 0 to 5 get power, 6 to 8 get power and drives, 9 to 11 get position with MPos and WPos,
// and 12 to 14 get spindle. Warnings are appended to every row.
static void sd_details_build(void)
{
    const sm_info_t *inf = sm_info();
    for (int j = 0; j < 15; j++) {
        char *d = details[j];
        d[0] = 0;
        details_cat(d, "%s%s%s\n", part[j].label, part[j].value[0] ? " · " : "", part[j].value);
        if (j <= 5) details_cat(d, "\n%s", inf->power);
        else if (j <= 8) details_cat(d, "\n%s\n%s", inf->power, inf->drives);
        else if (j <= 11) {
            int a = j - 9;
            if (inf->position[0]) details_cat(d, "\n%s", inf->position);
            char mpos[40];
            sm_copy(mpos, Q(Q_LEN, 3, st.mpos[a]));
            details_cat(d, i18n_gettext("diagram", "\nMPos %s · WPos %s"), mpos, Q(Q_LEN, 3, st.wpos[a]));
        } else if (inf->spindle[0]) {
            details_cat(d, "\n%s", inf->spindle);
        }
        if (inf->warnings[0]) details_cat(d, "\n\n%s", inf->warnings);
    }
}

void sd_update(const bridge_state_t *s)
{
    if (!s) return;
    st = *s;
    have = true;
    sd_parts();
    sd_leds_build();
    sd_details_build();
    // rev advances only when the parts, the LEDs or the LED count differ from the last published
    // copy. Details text is not compared.
    if (n_leds != n_leds_seen || memcmp(part, part_seen, sizeof part) || memcmp(led, led_seen, sizeof led)) {
        rev++;
        memcpy(part_seen, part, sizeof part);
        memcpy(led_seen, led, sizeof led);
        n_leds_seen = n_leds;
    }
}

// ---- getters -----------------------------------------------------------------------------------------------

int sd_rev(void)
{
    return rev;
}

const sd_part_t *sd_part(int i)
{
    // An index out of range yields part 0, never null.
    return &part[i >= 0 && i < 15 ? i : 0];
}

const char *sd_details(int i)
{
    return i >= 0 && i < 15 ? details[i] : "";
}

int sd_leds(const sd_led_t **out)
{
    // The pointer refers to the internal array, which the next sd_update rewrites.
    if (out) *out = led;
    return n_leds;
}

int sd_wires(void)
{
    if (!have) return 0;
    // The wire count is clamped to 0..12, and it is 0 before the first snapshot.
    return st.n_wires < 0 ? 0 : st.n_wires > 12 ? 12 : st.n_wires;
}

const char *sd_wire_id(int i)
{
    if (i < 0 || i >= sd_wires()) return "";
    return st.wire_name[i];
}

const char *sd_wire_label(int i)
{
    // The labels rotate through four buffers, so four consecutive results stay valid together. A
    // fifth call overwrites the oldest.
    static char ring[4][64];
    static int next;
    if (i < 0 || i >= sd_wires()) return "";
    next = (next + 1) % 4;
    char *out = ring[next];
    const char *id = st.wire_name[i];
    // An id such as "x_min" becomes "X− limit", "x_max" gets "+", and any other suffix gives "X
    // limit".
    if ((id[0] == 'x' || id[0] == 'y' || id[0] == 'z') && id[1] == '_') {
        const char *rest = id + 2;
        return sm_fmt(out, sizeof ring[0], i18n_gettext("", "%c%s limit"), toupper((unsigned char)id[0]),
                      !strcmp(rest, "min") ? "−" : !strcmp(rest, "max") ? "+" : "");
    }
    static const struct {
        const char *id, *name;
    } names[] = {{"setter", i18n_mark("", "Tool setter")},       {"alm", i18n_mark("", "ALM chain")},
                 {"estop", i18n_mark("", "E-stop line")},         {"estop_km1", i18n_mark("", "KM1 circuit")},
                 {"rs485", i18n_mark("", "RS485 bus")},           {"vfd_relay", i18n_mark("", "VFD fault relay")}};
    // Known ids get a translated name, and any other id is returned as it is.
    for (const auto &n : names)
        if (!strcmp(id, n.id)) return sm_copy(out, sizeof ring[0], i18n_gettext("", n.name));
    return sm_copy(out, sizeof ring[0], id);
}

int sd_wire_mode(int i)
{
    // An unknown mode string reads as 0, normal.
    if (i < 0 || i >= sd_wires()) return 0;
    for (int m = 0; m < 5; m++)
        if (!strcmp(st.wire_mode[i], mode_ids[m])) return m;
    return 0;
}

const char *sd_mode_name(int m)
{
    return m >= 0 && m <= 4 ? i18n_gettext("wire fault", mode_names[m]) : "";
}

// ---- actions --------------------------------------------------------------------------------------------------

static void send_fault(const char *name, const char *mode)
{
    bridge_cmd_t c;
    memset(&c, 0, sizeof c);
    c.kind = BRIDGE_FAULT;
    sm_copy(c.name, name);
    sm_copy(c.arg, mode);
    bridge_command(&c);
}

void sd_fault(int wire, int mode)
{
    // Faults are refused before the first snapshot, for an index or mode out of range, and during
    // replay.
    if (!have || wire < 0 || wire >= sd_wires() || mode < 0 || mode > 4 || st.play.replay) return;
    const char *id = st.wire_name[wire];
    send_fault(id, mode_ids[mode]);
    char text[200];
    // The log line carries the raw mode id, while sm_fault_injected receives the translated mode
    // name.
    sm_fmt(text, sizeof text, i18n_gettext("", "Fault injected: %s %s"), id, mode_ids[mode]);
    say(text);
    sm_fmt(text, sizeof text, "%s %s", id, sd_mode_name(mode));
    sm_fault_injected(text);
}

bool sd_drive_alarm_ok(int axis)
{
    if (!have || st.play.replay || axis < 0 || axis > 2) return false;
    // Without a drive model, any axis may be alarmed. With one, only a ready or disabled drive may
    // be.
    if (!st.drives.present) return true;
    return !strcmp(st.drives.state[axis], "ready") || !strcmp(st.drives.state[axis], "disabled");
}

void sd_drive_alarm(int axis)
{
    if (!sd_drive_alarm_ok(axis)) return;
    char name[16];
    // The fault target is the axis's lowercase letter followed by "_drive", as in "y_drive".
    sm_fmt(name, sizeof name, "%c_drive", "xyz"[axis]);
    send_fault(name, "alarm");
    char text[200];
    sm_fmt(text, sizeof text, i18n_gettext("", "Fault injected: %c drive alarm"), "XYZ"[axis]);
    say(text);
    sm_fmt(text, sizeof text, i18n_gettext("", "%c drive alarm"), "XYZ"[axis]);
    sm_fault_injected(text);
}

// A null callback turns the log output off.
void sd_on_log(void (*fn)(const char *line))
{
    log_fn = fn;
}
