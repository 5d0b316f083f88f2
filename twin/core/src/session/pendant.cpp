// Handwheel pendant. Detents gather between the 60 ms ticks; each tick turns them into one jog
// that keeps the commanded point (the aim) at most a bounded lead ahead of the machine, so a
// fast spin never runs away after the wheel stops.
#include "session/pendant.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "board/ctl.h"
#include "foundation/audit.h"
#include "session/mpg_host.h"
#include "sim/sim.h"

// 1,440,000 ticks make 60 ms.
static const uint64_t TICK = 1440000;          // 60 ms
// Ticks come 1,440,000 apart, so the age passes 2,879,999 on every second tick: a "?" goes out
// every 120 ms.
static const uint64_t POLL_AGE = 2879999;      // a status poll older than this is repeated
static const uint64_t JOG_AUDIT_GAP = 12000000;   // 0.5 s between audited jogs
static const double INCREMENTS[3] = {0.001, 0.01, 0.1};
static const uint8_t MPG_KEY = 0x8B, RESET_KEY = 0x18;

static pendant_t pend;
static struct {
    // The sign gives the direction, and each tick empties it.
    int64_t pending;             // detents not yet turned into motion, signed
    // This is where the sent jogs end on the selected axis.
    double aim;
    bool aim_set;
    bool jog_audited;
    uint64_t jog_audit_at;
    bool polled;
    uint64_t poll_at;
    // Controller bytes are gathered here until a line end.
    char line[256];
    size_t len;
    uint32_t gen;                // a stale tick lapses
} pend_jog;

static void send_text(const char *s) { mpg_host_send((const uint8_t *)s, strlen(s)); }

static void drop_pending(void)
{
    pend.dropped += (uint64_t)llabs(pend_jog.pending);
    pend_jog.pending = 0;
}

// The memset leaves axis off, increment 0 and velocity mode. Bumping gen makes a tick already
// scheduled lapse.
void pendant_reset(void)
{
    memset(&pend, 0, sizeof pend);
    strcpy(pend.state, "?");
    pend_jog.pending = 0;
    pend_jog.aim = 0;
    pend_jog.aim_set = pend_jog.jog_audited = pend_jog.polled = false;
    pend_jog.len = 0;
    pend_jog.gen++;
}

const pendant_t *pendant_state(void) { return &pend; }

// ---- the controller's lines ----------------------------------------------------------------

static void read_status(const char *s)
{
    // The state word runs from after '<' up to the first '|' or '>', at most 15 characters. For
    // example, "<Jog|MPos:…>" gives "Jog".
    size_t n = strcspn(s + 1, "|>");
    if (n > 15) n = 15;
    memcpy(pend.state, s + 1, n);
    pend.state[n] = 0;
    if (const char *m = strstr(s, "|MPos:")) {
        char *end;
        const char *p = m + 6;
        for (int a = 0; a < 3; a++) {
            pend.mpos[a] = strtod(p, &end);
            // strtod stops at each comma, which is then skipped to reach the next axis.
            p = *end == ',' ? end + 1 : end;
        }
    }
    // Only '1' after "|MPG:" means the handwheel has control. A status without the field leaves
    // in_control as it was.
    if (const char *g = strstr(s, "|MPG:")) pend.in_control = g[5] == '1';
}

static void read_line(const char *s)
{
    if (s[0] == '<') read_status(s);
    else if (!strcmp(s, "ok")) pend.oks++;
    else if (!strncmp(s, "error:", 6)) {
        pend.errors++;
        pend.last_error = atoi(s + 6);
    }
}

void pendant_from_controller(uint8_t byte)
{
    // '\r' is dropped, so lines ending in CRLF and in LF read alike.
    if (!pend.plugged || byte == '\r') return;
    if (byte != '\n') {
        // A line over 255 characters keeps only its start; the rest is lost up to the line end.
        if (pend_jog.len < sizeof pend_jog.line - 1) pend_jog.line[pend_jog.len++] = (char)byte;
        return;
    }
    pend_jog.line[pend_jog.len] = 0;
    pend_jog.len = 0;
    read_line(pend_jog.line);
}

// ---- turning detents into a jog ------------------------------------------------------------

static double axis_rate(int a)
{
    ctl_view_t v;
    // max_rate is per minute, giving mm/s. Without a view or a positive rate, 50 mm/s is assumed.
    double r = ctl_view(&v) ? v.max_rate[a] / 60.0 : 0;
    return r > 0 ? r : 50.0;
}

static bool jogging_allowed(void)
{
    bool idle = !strcmp(pend.state, "Idle"), jog = !strncmp(pend.state, "Jog", 3);
    return pend.in_control && (idle || jog) && sim.powered;
}

static void audit_jog(const char *line)
{
    // While jogging goes on, at most one jog is audited per 0.5 s of virtual time.
    if (pend_jog.jog_audited && sim.now - pend_jog.jog_audit_at < JOG_AUDIT_GAP) return;
    pend_jog.jog_audited = true;
    pend_jog.jog_audit_at = sim.now;
    char data[160];
    snprintf(data, sizeof data, "{\"line\":\"%.100s\"}", line);
    audit_handwheel(2, "operator.jog", data, "Jog with the handwheel %.120s", line);
}

static void pendant_send_jog(int a, double allowed)
{
    double s = INCREMENTS[pend.inc], r = axis_rate(a);
    // The epsilon keeps floor from losing a whole detent to rounding. For example, 0.03 / 0.01 can
    // come out just under 3. Detents beyond what fits are counted as dropped.
    int64_t fit = (int64_t)floor(allowed / s + 1e-9), want = llabs(pend_jog.pending);
    if (fit > want) fit = want;
    pend.dropped += (uint64_t)(want - fit);
    if (fit <= 0) return;
    double d = (pend_jog.pending < 0 ? -1.0 : 1.0) * (double)fit * s;
    // The feed covers d in 60 ms, clamped to 30 mm/min and to the axis rate. For example, 0.5 mm
    // gives 500 mm/min.
    double f = fmin(fmax(fabs(d) / 0.06 * 60.0, 30.0), r * 60.0);
    char line[80];
    snprintf(line, sizeof line, "$J=G91 G21 %c%.3f F%.0f", "XYZ"[a], d, f);
    send_text(line);
    send_text("\n");
    pend.jogs++;
    pend_jog.aim += d;
    audit_jog(line);
}

static void pendant_flush(void)
{
    // With the axis off, detents are lost and the aim forgotten.
    if (pend.axis == 0) {
        drop_pending();
        pend_jog.aim_set = false;
        return;
    }
    int a = pend.axis - 1;
    // While the controller is idle nothing is queued, so the aim restarts from the machine
    // position, as it does after an axis change or a plug-in.
    if (!strcmp(pend.state, "Idle") || !pend_jog.aim_set) {
        pend_jog.aim = pend.mpos[a];
        pend_jog.aim_set = true;
    }
    if (!jogging_allowed()) {
        drop_pending();
        return;
    }
    if (pend_jog.pending) {
        double r = axis_rate(a), lead = fabs(pend_jog.aim - pend.mpos[a]);
        // Path mode lets the lead grow to a second of full-rate travel. Velocity mode sends at
        // most 60 ms' worth and keeps the lead under 120 ms'. For example, r = 50 and lead = 4
        // give min(3, 2) = 2 mm.
        double allowed = pend.path ? r - lead : fmin(0.06 * r, 0.12 * r - lead);
        if (allowed > 0) pendant_send_jog(a, allowed);
        else pend.dropped += (uint64_t)llabs(pend_jog.pending);
    }
    // The detents are spent every tick, whether sent or counted as dropped.
    pend_jog.pending = 0;
}

static void tick(uint64_t gen)
{
    // An unplugged pendant or an old chain stops here without rescheduling.
    if ((uint32_t)gen != pend_jog.gen || !pend.plugged) return;
    if (!pend_jog.polled || sim.now - pend_jog.poll_at > POLL_AGE) {
        send_text("?");
        pend_jog.polled = true;
        pend_jog.poll_at = sim.now;
    }
    // The flush uses the last status read; the answer to this poll arrives later.
    pendant_flush();
    sim_schedule(sim.now + TICK, tick, pend_jog.gen);
}

// ---- the pendant's switches and keys -------------------------------------------------------

void pendant_plug(bool on)
{
    // Returning on no change keeps a single tick chain. The gen bump ends any older one.
    if (on == (bool)pend.plugged) return;
    if (on) audit_handwheel(2, "operator.handwheel_plug", "{\"plugged\":true}", "Handwheel plugged in");
    else audit_handwheel(2, "operator.handwheel_plug", "{\"plugged\":false}", "Handwheel unplugged");
    pend.plugged = on;
    pend_jog.gen++;
    if (on) {
        pend_jog.len = 0;
        pend_jog.polled = false;
        pend_jog.aim_set = false;
        sim_schedule(sim.now + TICK, tick, pend_jog.gen);
    } else {
        // Detents lost on unplugging are not counted as dropped.
        pend_jog.pending = 0;
        pend.take = 0;
    }
}

void pendant_take(bool on)
{
    if (!pend.plugged) return;
    // The MPG key toggles control, so it is sent only when the wish differs from what the
    // controller last reported. take records the wish either way.
    if (on != (bool)pend.in_control) {
        mpg_host_send(&MPG_KEY, 1);
        if (on) audit_handwheel(2, "operator.mpg_take", "{\"byte\":\"0x8b\"}",
                                "Take control with the handwheel (its MPG key)");
        else audit_handwheel(2, "operator.mpg_release", "{\"byte\":\"0x8b\"}",
                             "Give control back from the handwheel (its MPG key)");
    }
    pend.take = on;
}

void pendant_axis(int axis)
{
    // A new axis discards the waiting detents without counting them, and forgets the aim.
    if (axis == pend.axis) return;
    pend.axis = axis;
    pend_jog.pending = 0;
    pend_jog.aim_set = false;
}

void pendant_inc(int index) { pend.inc = index; }
void pendant_mode(bool path) { pend.path = path; }

void pendant_key(uint8_t byte)
{
    if (!pend.plugged) return;
    // Any byte is sent; anything other than '~' and '!' is audited as the reset key.
    mpg_host_send(&byte, 1);
    if (byte == '~') audit_handwheel(2, "operator.cycle_start", "{\"byte\":\"0x7e\"}", "Cycle start");
    else if (byte == '!') audit_handwheel(2, "operator.feed_hold", "{\"byte\":\"0x21\"}", "Feed hold");
    else audit_handwheel(2, "operator.reset", "{\"byte\":\"0x18\"}", "Reset (the handwheel's key)");
}

void pendant_wheel(int detents)
{
    if (!pend.plugged) return;
    pend_jog.pending += detents;
    // Detents gather until the next tick, and turned counts them in either direction.
    pend.turned += (uint64_t)llabs(detents);
}

// ---- control texts ---------------------------------------------------------------------------

struct control_t {
    char name[16], value[16];
};

// Two words of at most 15 characters each, and nothing else.
static bool pendant_split(const char *text, control_t *c)
{
    // A null text reads as empty and so fails the split.
    const char *s = text ? text : "";
    char *out[2] = {c->name, c->value};
    for (int w = 0; w < 2; w++) {
        while (*s == ' ' || *s == '\t') s++;
        size_t n = strcspn(s, " \t");
        if (!n || n > 15) return false;
        memcpy(out[w], s, n);
        out[w][n] = 0;
        s += n;
    }
    while (*s == ' ' || *s == '\t') s++;
    // Nothing may follow the second word, so "axis 1 2" is refused.
    return !*s;
}

static bool integer(const char *s, long lo, long hi, long *v)
{
    char *end;
    long x = strtol(s, &end, 10);
    // The whole word must be a base-10 number within range.
    if (end == s || *end || x < lo || x > hi) return false;
    *v = x;
    return true;
}

enum { C_AXIS, C_INC, C_MODE, C_WHEEL, C_KEY, C_PLUG, C_TAKE };

// The control and its value as a number (mode: 1 path; key: the byte); false when unknown.
static bool decode(const control_t *c, int *which, long *v)
{
    static const char *const NAMES[] = {"axis", "inc", "mode", "wheel", "key", "plug", "take"};
    *which = -1;
    // An unknown name leaves which at -1, and the switch then returns false.
    for (int i = 0; i < 7; i++)
        if (!strcmp(c->name, NAMES[i])) *which = i;
    switch (*which) {
    case C_AXIS: return integer(c->value, 0, 3, v);
    case C_INC: return integer(c->value, 0, 2, v);
    case C_WHEEL: return integer(c->value, -100000, 100000, v);
    case C_PLUG:
    // Plug and take accept any 32-bit integer; pendant_apply treats nonzero as on.
    case C_TAKE: return integer(c->value, -2147483647L - 1, 2147483647L, v);
    case C_MODE:
        *v = !strcmp(c->value, "path");
        return *v || !strcmp(c->value, "velocity");
    case C_KEY:
        *v = !strcmp(c->value, "start") ? '~' : !strcmp(c->value, "hold") ? '!'
           : !strcmp(c->value, "reset") ? RESET_KEY : 0;
        return *v != 0;
    }
    return false;
}

static bool pendant_parse(const char *text, int *which, long *v, char *err, size_t size)
{
    control_t c;
    if (!pendant_split(text, &c)) {
        snprintf(err, size, "pendant: '%s' is not \"<control> <value>\"", text ? text : "");
        return false;
    }
    if (!decode(&c, which, v)) {
        // text is not null here, since a null text fails the split above.
        snprintf(err, size, "pendant: no such control or value: '%s'", text);
        return false;
    }
    // On success err is emptied, if it has room, so callers see no stale reason.
    if (size) err[0] = 0;
    return true;
}

// This parses the same way as pendant_apply but changes nothing.
bool pendant_check(const char *text, char *err, size_t size)
{
    int which;
    long v;
    return pendant_parse(text, &which, &v, err, size);
}

int pendant_apply(const char *text, char *err, size_t size)
{
    int which;
    long v;
    if (!pendant_parse(text, &which, &v, err, size)) return 0;
    switch (which) {
    case C_AXIS: pendant_axis((int)v); break;
    case C_INC: pendant_inc((int)v); break;
    case C_MODE: pendant_mode(v != 0); break;
    // The parse limits wheel to ±100,000, so the value fits an int.
    case C_WHEEL: pendant_wheel((int)v); break;
    case C_KEY: pendant_key((uint8_t)v); break;
    case C_PLUG: pendant_plug(v != 0); break;
    case C_TAKE: pendant_take(v != 0); break;
    }
    return 1;
}
