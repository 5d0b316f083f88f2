// Gamepad. A stick jog is a stream of short relative jogs: every 20 ms the commanded point is
// topped up to the machine's stopping distance ahead, so letting go stops the machine quickly
// and a turn of the stick never leaves a long jog to finish first.
#include "session/pad.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "board/ctl.h"
#include "foundation/audit.h"
#include "machine/plant.h"
#include "sim/sim.h"

// 480,000 ticks make 20 ms, the same 24,000 ticks per millisecond that TICK in the pendant uses.
static const uint64_t PERIOD = 480000;   // 20 ms
// Both tables are indexed by step_sel and speed_sel, which start at 1 after the initialiser and
// pad_reset: 0.1 mm steps at 0.3 of the axis rate.
static const double STEPS[3] = {0.01, 0.1, 1.0};
static const double SPEEDS[3] = {0.1, 0.3, 1.0};
static const uint8_t JOG_CANCEL = 0x85;

// The table order is the order in which pad_format writes pressed buttons.
static const struct {
    const char *name;
    uint16_t bit;
} BUTTONS[] = {
    {"UP", PAD_UP}, {"DOWN", PAD_DOWN}, {"LEFT", PAD_LEFT}, {"RIGHT", PAD_RIGHT},
    {"START", PAD_START}, {"BACK", PAD_BACK}, {"LS", PAD_LS}, {"RS", PAD_RS}, {"LB", PAD_LB},
    {"RB", PAD_RB}, {"A", PAD_A}, {"B", PAD_B}, {"X", PAD_X}, {"Y", PAD_Y},
};

static struct {
    pad_state_t state;
    bool streaming, active;
    uint32_t gen;                 // a reset makes a scheduled period lapse
    double cmd[3];                // where the sent jogs end
    double dir[3], speed;         // the last jog's direction (unit) and speed
    int step_sel, speed_sel;
    bool jog_audited;             // the stream's first jog since the last input was audited
    pad_line_fn line;
    pad_sinks_t sinks;
    bool have_sinks;
    pad_stats_t n;
} G = {{}, false, false, 0, {}, {}, 0, 1, 1, false, nullptr, {}, false, {}};

// ---- state texts ---------------------------------------------------------------------------

static int button_bit(const char *name, size_t len)
{
    // The lengths must be equal too, so only a whole name matches. An empty piece, as in "A++B" or
    // "A+", gives 0 and fails the word.
    for (auto &b : BUTTONS)
        if (strlen(b.name) == len && !strncmp(b.name, name, len)) return b.bit;
    return 0;
}

static bool read_buttons(const char *w, uint16_t *bits)
{
    // "none" adds no bits. Any other word is a '+'-joined list in which every piece must be a
    // known name.
    if (!strcmp(w, "none")) return true;
    for (const char *s = w;;) {
        size_t n = strcspn(s, "+");
        int bit = button_bit(s, n);
        if (!bit) return false;
        *bits |= (uint16_t)bit;
        if (!s[n]) return true;
        s += n + 1;
    }
}

static bool read_axis(const char *w, pad_state_t *o)
{
    static const struct { const char *key; size_t off; double lo; } AXES[] = {
        {"lx=", offsetof(pad_state_t, lx), -1}, {"ly=", offsetof(pad_state_t, ly), -1},
        {"rx=", offsetof(pad_state_t, rx), -1}, {"ry=", offsetof(pad_state_t, ry), -1},
        {"lt=", offsetof(pad_state_t, lt), 0},  {"rt=", offsetof(pad_state_t, rt), 0},
    };
    for (auto &a : AXES) {
        // The first three characters, '=' included, select the field, which is written through its
        // offset.
        if (strncmp(w, a.key, 3)) continue;
        char *end;
        double v = strtod(w + 3, &end);
        // The number is rejected when it is empty, followed by other text, infinite or NaN.
        // Otherwise it is clamped, so "lx=1.5" gives 1 and "lt=-0.3" gives 0.
        if (end == w + 3 || *end || !std::isfinite(v)) return false;
        *(double *)((char *)o + a.off) = fmin(fmax(v, a.lo), 1.0);
        return true;
    }
    return false;
}

int pad_parse(const char *text, pad_state_t *out)
{
    // The state builds up in a local, so out stays untouched when the text fails. Fields that are
    // not named stay zero, and a repeated axis word overrides the earlier one.
    pad_state_t s = {};
    for (const char *p = text ? text : "";;) {
        p += strspn(p, " \t\r\n");
        if (!*p) break;
        size_t n = strcspn(p, " \t\r\n");
        // Words longer than 63 characters are refused so that they fit w with its terminator.
        if (n > 63) return 0;
        char w[64];
        memcpy(w, p, n);
        w[n] = 0;
        p += n;
        if (!read_axis(w, &s) && !read_buttons(w, &s.buttons)) return 0;
    }
    *out = s;
    return 1;
}

void pad_format(const pad_state_t *s, char *buf, size_t size)
{
    if (!size) return;
    size_t n = 0;
    buf[0] = 0;
    for (auto &b : BUTTONS) {
        if (!(s->buttons & b.bit)) continue;
        // snprintf returns the length it wanted, so n can pass size. The check below then stops
        // with the truncated text.
        n += (size_t)snprintf(buf + n, n < size ? size - n : 0, "%s%s", n ? "+" : "", b.name);
        if (n >= size) return;
    }
    // With no button written, "none" begins the text, so the output reads back through pad_parse,
    // with axes rounded to three decimals.
    snprintf(buf + n, size - n, "%s lx=%.3f ly=%.3f rx=%.3f ry=%.3f lt=%.3f rt=%.3f",
             n ? "" : "none", s->lx, s->ly, s->rx, s->ry, s->lt, s->rt);
}

// ---- sinks, cancelling, stick speed --------------------------------------------------------

void pad_sink(pad_line_fn line, const pad_sinks_t *sinks)
{
    G.line = line;
    G.have_sinks = sinks != nullptr;
    // The sinks are copied by value. have_sinks records whether any were given, since a zeroed
    // struct alone cannot tell.
    G.sinks = sinks ? *sinks : pad_sinks_t{};
}

static const pad_sinks_t *sinks(void) { return G.have_sinks ? &G.sinks : nullptr; }

static void cancel(void)
{
    // The cancel byte goes out only while a sent jog may still run (active). active is cleared
    // even when no byte sink exists.
    if (G.active && G.have_sinks && G.sinks.byte) {
        G.sinks.byte(G.sinks.ctx, JOG_CANCEL);
        G.n.cancels++;
        audit_pad(2, "operator.jog_cancel", "{\"byte\":\"0x85\"}", "Stop jogging");
    }
    G.active = false;
}

// Below 0.2 the stick gives nothing; above that the speed rises with the square. For example, x =
// 0.6 gives s = 0.5 and returns 0.25, and x = -1 returns -1.
static double curve(double x)
{
    double a = fabs(x);
    if (a <= 0.2) return 0;
    double s = (a - 0.2) / 0.8;
    return copysign(s * s, x);
}

static bool held(void) { return G.state.buttons & (PAD_LB | PAD_RB); }

// The speed the sticks ask for (mm/s), its per-axis parts and the acceleration to plan with.
static double ask(double vel[3], double *accel)
{
    vel[0] = vel[1] = vel[2] = 0;
    *accel = 0;
    ctl_view_t v;
    // A stick jog needs power, LB or RB held, and a controller view; otherwise the stick asks for
    // nothing.
    if (!sim.powered || !held() || !ctl_view(&v)) return 0;
    double s[3] = {curve(G.state.lx), curve(G.state.ly), curve(G.state.ry)};
    double sum = 0;
    for (int a = 0; a < 3; a++) {
        // max_rate is per minute, so it is divided by 60. For example, lx = 1, a rate of 3000 and
        // speed_sel 1 give 1 × 50 × 0.3 = 15 mm/s.
        vel[a] = s[a] * v.max_rate[a] / 60.0 * SPEEDS[G.speed_sel];
        sum += vel[a] * vel[a];
        // The plan uses the smallest positive acceleration among the moving axes, and stays 0 when
        // none has one.
        if (vel[a] != 0 && v.accel[a] > 0 && (*accel == 0 || v.accel[a] < *accel)) *accel = v.accel[a];
    }
    return sqrt(sum);
}

// ---- the jog stream ------------------------------------------------------------------------

static void pad_audit_line(const char *line, const char *format)
{
    char data[160];
    snprintf(data, sizeof data, "{\"line\":\"%.120s\"}", line);
    // line + 3 leaves out the "$J=" prefix from the text.
    audit_pad(2, "operator.jog", data, format, line + 3);
}

static void pad_send_jog(const double dir[3], double d, double v)
{
    char line[160];
    int n = snprintf(line, sizeof line, "$J=G91 G21");
    for (int a = 0; a < 3; a++)
        if (dir[a] != 0) n += snprintf(line + n, sizeof line - (size_t)n, " %c%.4f", "XYZ"[a], dir[a] * d);
    snprintf(line + n, sizeof line - (size_t)n, " F%.1f", v * 60);
    if (G.line) G.line(line);
    // cmd follows where the sent jogs end, which segment compares with the plant position.
    for (int a = 0; a < 3; a++) G.cmd[a] += dir[a] * d;
    G.n.jogs++;
    // Only the first jog of a fresh stream after each input is audited. pad_input re-arms
    // jog_audited.
    if (!G.active && !G.jog_audited) {
        G.jog_audited = true;
        pad_audit_line(line, "Jog with the gamepad %.120s");
    }
    G.active = true;
}

static void segment(uint64_t gen)
{
    // A stale generation or a stopped stream ends the chain without rescheduling.
    if ((uint32_t)gen != G.gen || !G.streaming) return;
    double vel[3], a;
    double v = ask(vel, &a);
    if (v <= 0) {
        cancel();
        G.streaming = false;
        return;
    }
    double dir[3] = {vel[0] / v, vel[1] / v, vel[2] / v};
    double dot = dir[0] * G.dir[0] + dir[1] * G.dir[1] + dir[2] * G.dir[2];
    // The running jog is dropped and cmd re-based on the plant position when nothing runs, when
    // the direction turns more than about 30 degrees (cos 30° ≈ 0.866), or when the speed falls
    // below half.
    if (!G.active || dot < 0.866 || v < 0.5 * G.speed) {
        cancel();
        for (int i = 0; i < 3; i++) G.cmd[i] = plant_pos(i);
    }
    memcpy(G.dir, dir, sizeof dir);
    G.speed = v;
    double ahead = 0;
    // This is how far the commanded end lies ahead along the new direction, never counted as
    // negative.
    for (int i = 0; i < 3; i++) ahead += dir[i] * (G.cmd[i] - plant_pos(i));
    ahead = fmax(ahead, 0);
    G.n.max_ahead_mm = fmax(G.n.max_ahead_mm, ahead);
    if (a <= 0) a = 100;
    // The target lead is the stopping distance v²/2a plus 0.14 s of travel. For example, v = 15
    // and a = 500 give 0.225 + 2.1 = 2.325 mm; with 1.5 mm already ahead, d = 0.825.
    double d = v * v / (2 * a) + 0.14 * v - ahead;
    // A top-up shorter than a quarter of a period's travel (15 mm/s: 0.075 mm) is held back rather
    // than sent.
    if (d >= v * 0.25 * 0.02) pad_send_jog(dir, d, v);
    else G.n.held_back++;
    sim_schedule(sim.now + PERIOD, segment, G.gen);
}

// ---- applying a state ----------------------------------------------------------------------

static void press(int button)
{
    // This presses only. The release comes from pad_input when A or B lets go.
    panel_press(button, true, sinks());
    G.n.presses++;
    bool pin = panel_via(button) == PANEL_PIN;
    if (button == PANEL_CYCLE_START)
        audit_pad(2, "operator.cycle_start", pin ? "{\"pin\":\"cycle_start\"}" : "{\"byte\":\"0x7e\"}",
                  "Cycle start");
    else
        audit_pad(2, "operator.feed_hold", pin ? "{\"pin\":\"feed_hold\"}" : "{\"byte\":\"0x21\"}", "Feed hold");
}

static void step(uint16_t pressed)
{
    static const struct { uint16_t bit; int axis; double sign; } DPAD[] = {
        {PAD_UP, 1, 1}, {PAD_DOWN, 1, -1}, {PAD_LEFT, 0, -1}, {PAD_RIGHT, 0, 1},
    };
    ctl_view_t v;
    if (!ctl_view(&v)) return;
    // Only the first pressed direction in table order steps. For example, UP with RIGHT steps only
    // Y.
    for (auto &d : DPAD) {
        if (!(pressed & d.bit)) continue;
        char line[96];
        // F takes mm per minute, so max_rate is used without division here.
        snprintf(line, sizeof line, "$J=G91 G21 %c%.4f F%.1f", "XYZ"[d.axis], d.sign * STEPS[G.step_sel],
                 SPEEDS[G.speed_sel] * v.max_rate[d.axis]);
        // pad_input calls this only when G.line is set.
        G.line(line);
        G.n.steps++;
        pad_audit_line(line, "Step with the gamepad %.120s");
        return;
    }
}

void pad_input(const pad_state_t *s)
{
    uint16_t before = G.state.buttons;
    G.state = *s;
    G.n.inputs++;
    G.jog_audited = false;
    uint16_t pressed = (uint16_t)(s->buttons & ~before), released = (uint16_t)(before & ~s->buttons);
    // Releases are handled before the power check, so a button held across power-off does not stay
    // pressed.
    if (released & PAD_A) panel_press(PANEL_CYCLE_START, false, sinks());
    if (released & PAD_B) panel_press(PANEL_FEED_HOLD, false, sinks());
    if (!sim.powered) return;
    if (pressed & PAD_A) press(PANEL_CYCLE_START);
    if (pressed & PAD_B) press(PANEL_FEED_HOLD);
    if (pressed & PAD_X) G.step_sel = (G.step_sel + 1) % 3;
    if (pressed & PAD_Y) G.speed_sel = (G.speed_sel + 1) % 3;
    double vel[3], a;
    // With no stick speed any stream is cancelled, and a d-pad press steps, but only while LB or
    // RB is held.
    if (ask(vel, &a) <= 0) {
        cancel();
        if (held() && (pressed & (PAD_UP | PAD_DOWN | PAD_LEFT | PAD_RIGHT)) && G.line) step(pressed);
    } else if (!G.streaming) {
        G.streaming = true;
        // The first segment runs at the input's tick. Later periods read whatever state the newest
        // input left.
        segment(G.gen);
    }
}

void pad_stats(pad_stats_t *out)
{
    *out = G.n;
    out->step_mm = STEPS[G.step_sel];
    out->speed = SPEEDS[G.speed_sel];
}

void pad_summary(FILE *f)
{
    // A run that had no gamepad input writes no "pad" line.
    if (!G.n.inputs) return;
    pad_stats_t s;
    pad_stats(&s);
    fprintf(f, "  \"pad\": {\"inputs\": %lu, \"jogs\": %lu, \"steps\": %lu, \"cancels\": %lu, \"presses\": %lu, "
               "\"held_back\": %lu, \"max_ahead_mm\": %.3f, \"step_mm\": %g, \"speed\": %g},\n",
            (unsigned long)s.inputs, (unsigned long)s.jogs, (unsigned long)s.steps, (unsigned long)s.cancels,
            (unsigned long)s.presses, (unsigned long)s.held_back, s.max_ahead_mm, s.step_mm, s.speed);
}

void pad_reset(void)
{
    // The generation keeps rising across the wipe, so a period already scheduled lapses. G = {}
    // also drops the line sink, the sinks and the counts.
    uint32_t gen = G.gen + 1;
    G = {};
    G.gen = gen;
    G.step_sel = G.speed_sel = 1;
}
