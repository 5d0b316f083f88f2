// Real-time loop. Each pass brings virtual time up to the wall clock's target in slices of at
// most 2 ms (and 10 ms of wall time), serves the sender and handwheel connections between
// passes, and sleeps in one poll whose time-out shrinks while inputs arrive and grows while the
// machine idles. The clock is anchored (tick, wall time) and re-anchored at every change of
// factor, pause or fastest mode, so virtual time never jumps.
#include "session/rt.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "board/ctl.h"
#include "board/lstat.h"
#include "foundation/i18n.h"
#include "foundation/plat.h"
#include "foundation/tr_format.h"
#include "session/job.h"
#include "session/mpg_host.h"
#include "session/sender.h"
#include "session/ui.h"
#include "session/world.h"
#include "sim/cost.h"
#include "sim/nvs_emu.h"
#include "sim/sim.h"
#include "sim/sim_link.h"
#include "stock/stock.h"

rt_stats_t rt_stats;

static const uint64_t SLICE = 48000;            // 2 ms of virtual time
static const double SLICE_WALL_S = 0.010;       // simulation a pass may do before looking around
static const double FAST_POLL_S = 0.005;
static const double IDLE_POLL_MAX_S = 0.050;
static const double PUBLISH_S = 1.0 / 30, PUBLISH_FAST_S = 0.1, FRAME_S = 1.0 / 60;
static const double LOG_FLUSH_S = 1.0;         // a session killed outright loses at most this
static const uint64_t START_TICKS = 120000000;  // the firmware gets 5 s to start
enum { MPG_OUT = 1024, RECV_MAX = 4096, POLL_MAX = 32 };
// The sender's output: its input is not read while SENDER_OUT_FULL bytes wait for it, and a line
// is taken only whole, while LINE_ROOM more bytes fit. The input the link holds already still
// gets its answers, and a short request can have a long one ("$$"): the buffer is sized for a
// link's worth of such requests (untouched pages cost nothing).
enum { SENDER_OUT = 16 << 20, SENDER_OUT_FULL = 4096, LINE_ROOM = 4096 };

// Requests from other threads: written by the requester, taken by the loop at its passes.
static std::atomic<bool> g_stop;
static std::atomic<int> g_pause_req{-1}, g_fastest_req{-1};
static std::atomic<double> g_wanted_factor{0};
static std::atomic<bool> g_lite;
static std::atomic<double> g_speed{0}, g_busy_speed{0};
static plat_waker *g_waker;

// Running the loaded program to its end: asked for, then running fastest until the job is
// over; the fastest flag and factor it gives back, and where it started (virtual seconds and
// progress) for the estimate of what is left.
enum { TO_END_OFF, TO_END_ASKED, TO_END_RUNNING };
static struct {
    std::atomic<int> state;
    bool fastest;
    double factor;
    double start_t, start_progress;
} E;

// The published clock: a sequence lock over the anchor.
static struct {
    std::atomic<uint32_t> seq;
    std::atomic<uint64_t> tick;
    std::atomic<double> wall, factor;
    std::atomic<bool> paused, running, fastest;
} P;

struct link_conn {
    int listener = -1, fd = -1;
    uint8_t *out;
    size_t out_n, out_cap;
    bool mid_line;                // the last byte received was not a line end
    bool line_open, dropping;     // sender: a line is being buffered; it did not fit and goes
    bool told;                    // sender: the user was told that lines were dropped
};

static uint8_t (&g_sender_out)[SENDER_OUT] = plat_pages_of<uint8_t[SENDER_OUT]>();   // mapped on first touch
static uint8_t g_mpg_out[MPG_OUT];

static struct {
    const rt_settings *s;
    uint64_t limit, lag_limit;
    link_conn sender{-1, -1, g_sender_out, 0, SENDER_OUT, false, false, false, false};
    link_conn mpg{-1, -1, g_mpg_out, 0, MPG_OUT, false, false, false, false};
    uint64_t rx_in_flight, rx_due;      // sender bytes scheduled but not yet in the link
    uint64_t inputs_seen;
    double next_publish, next_frame, speed_wall, idle_timeout, last_active, last_timeout, next_log_flush;
    uint64_t speed_tick;
    bool woke;
    bool browser;                       // the browser port is open
    bool lockstep;                      // the lockstep API's client owns the clock
    bool control;                       // the control port for AI clients is open
    bool mtc;                           // the MTConnect adapter listens
} L;

// ---- pacing ----------------------------------------------------------------------------------------

uint64_t rt_lag_limit(double factor)
{
    return factor > 0 ? (uint64_t)(0.5 * factor * (double)SIM_HZ) : 12000000;
}

void rt_anchor(rt_clock_t *c, uint64_t tick, double wall)
{
    c->anchor_tick = tick;
    c->anchor_wall = wall;
}

uint64_t rt_clock_tick(const rt_clock_t *c, double wall, bool wall_pace)
{
    double e = wall - c->anchor_wall;
    if (!(e > 0)) return c->anchor_tick;
    e *= !c->fastest ? c->factor : wall_pace ? 1 : 100000;
    double t = (double)c->anchor_tick + e * (double)SIM_HZ;
    return t < 0x1p63 ? (uint64_t)t : (uint64_t)1 << 63;
}

uint64_t rt_target(rt_clock_t *c, uint64_t now, double wall, uint64_t lag_limit, bool wall_pace)
{
    if (c->fastest && !c->paused) {
        double e = wall - c->anchor_wall;
        e = e < 0 ? 0 : e > 0.1 ? 0.1 : e;
        rt_anchor(c, now, wall);
        return now + (wall_pace ? (uint64_t)(e * (double)SIM_HZ) : 1000 * SIM_HZ);
    }
    if (c->paused) {
        rt_anchor(c, now, wall);
        return now;
    }
    uint64_t target = rt_clock_tick(c, wall, wall_pace);
    if (target > now + lag_limit) {
        rt_anchor(c, now, wall);
        return now + SLICE;
    }
    return target;
}

// ---- the machine's state as the loop sees it -------------------------------------------------------

bool loop_at_rest(void)
{
    if (job_running()) return false;
    if (!sim.powered) return true;
    double speed;
    bool ccw;
    ctl_modal_t m;
    ctl_modal(&m);
    return ctl_quiet() && !ctl_spindle(&speed, &ccw) && !m.coolant;
}

bool waiting_operator(void)
{
    if (!sim.powered || !job_running()) return false;
    int32_t state = ctl_state();
    if (state == CTL_HOLD && ctl_hold_done() && !job_presses_on()) return true;
    if (state == CTL_DOOR) return true;
    if (state != CTL_TOOL || ctl_motion()) return false;
    return !(job_tool_auto_on() && job_tool_table_get(job_tool_change_pending()));
}

static bool wall_pace(void) { return loop_at_rest() || waiting_operator(); }

// In shadow mode the sender talks to the real machine; the twin's answers are not for it.
static bool shadowing(void) { return ui_hook.shadow_on && ui_hook.shadow_on(); }

// Settled enough for the world to be saved: no job, and the controller off or idle, in an alarm,
// stopped or asleep.
static bool settled(void)
{
    if (job_running()) return false;
    if (!sim.powered) return true;
    int32_t state = ctl_state();
    return state == CTL_IDLE || state == CTL_ALARM || state == CTL_ESTOP || state == CTL_SLEEP;
}

// ---- the published clock -----------------------------------------------------------------------

static double pace_of(bool fastest, double factor)
{
    if (!fastest) return factor;
    double busy = g_busy_speed.load();
    return busy > 0 ? (busy > 1 ? busy : 1) : 20;
}

static void publish_clock(void)
{
    P.seq.fetch_add(1);
    P.tick.store(rt_clock.anchor_tick, std::memory_order_relaxed);
    P.wall.store(rt_clock.anchor_wall, std::memory_order_relaxed);
    P.factor.store(pace_of(rt_clock.fastest, rt_clock.factor), std::memory_order_relaxed);
    P.paused.store(rt_clock.paused, std::memory_order_relaxed);
    P.running.store(rt_clock.running, std::memory_order_relaxed);
    P.fastest.store(rt_clock.fastest, std::memory_order_relaxed);
    P.seq.fetch_add(1);
}

static void reanchor(double wall)
{
    rt_anchor(&rt_clock, sim.now, wall);
    publish_clock();
}

bool rt_clock_at(double wall, double *t, double *factor, bool *paused)
{
    for (int i = 0; i < 64; i++) {
        uint32_t s0 = P.seq.load();
        if (s0 & 1) continue;
        uint64_t tick = P.tick.load(std::memory_order_relaxed);
        double anchor = P.wall.load(std::memory_order_relaxed), f = P.factor.load(std::memory_order_relaxed);
        bool p = P.paused.load(std::memory_order_relaxed), running = P.running.load(std::memory_order_relaxed);
        if (P.seq.load() != s0) continue;
        if (!running) return false;
        double e = wall - anchor;
        *t = (double)tick / (double)SIM_HZ + (p ? 0 : (e > 0 ? e : 0) * f);
        *factor = f;
        *paused = p;
        return true;
    }
    return false;
}

void rt_clock_play(bool paused, double seconds, double factor)
{
    rt_clock.anchor_tick = seconds > 0 ? (uint64_t)(seconds * (double)SIM_HZ) : 0;
    rt_clock.anchor_wall = plat_now();
    rt_clock.factor = factor;
    rt_clock.paused = paused;
    rt_clock.running = 1;
    publish_clock();
}

// ---- requests ----------------------------------------------------------------------------------

void rt_wake(void) { plat_waker_wake(g_waker); }

void rt_stop(void)
{
    g_stop = true;
    rt_wake();
}

void rt_pause(bool on)
{
    g_pause_req = on ? 1 : 0;
    rt_wake();
}

bool rt_paused(void) { return P.paused.load(); }

void rt_set_factor(double f)
{
    if (f == 0) {
        g_fastest_req = 1;
    } else if (f > 0 && f <= 1000) {
        g_fastest_req = 0;
        g_wanted_factor = f;
    }
    rt_wake();
}

double rt_factor(void) { return P.fastest.load() ? 0 : P.factor.load(); }

double rt_pace(void) { return pace_of(P.fastest.load(), P.factor.load()); }

double rt_speed(void) { return g_speed.load(); }

void rt_set_lite(bool on)
{
    g_lite = on;
    rt_wake();
}

bool rt_lite(void) { return g_lite && (P.fastest.load() || E.state != TO_END_OFF || P.factor.load() >= 100); }

// ---- to the end ------------------------------------------------------------------------------------

static bool refuse(char *why, size_t size, const char *text)
{
    snprintf(why, size, "%s", text);
    return false;
}

// The loaded program started, when it can be.
static bool start_job(char *why, size_t size)
{
    if (ui_hook.example_busy && ui_hook.example_busy())
        return refuse(why, size, i18n_gettext("twin", "an example or a part library record is still being set up: "
                                                      "once it is ready"));
    int lines = 0;
    const int *src;
    job_lines(&lines, &src);
    if (!lines) return refuse(why, size, i18n_gettext("twin", "no program loaded"));
    if (job_start_refused(why, size)) return false;
    if (ui_hook.preview_path) ui_hook.preview_path();
    job_start();
    if (!job_running())
        return refuse(why, size, i18n_gettext("twin", "the program did not start (the window's notes say why)"));
    return true;
}

bool rt_to_end(bool on, char *why, size_t size)
{
    if (!on) {
        if (E.state.exchange(TO_END_OFF) == TO_END_OFF) return true;
        g_fastest_req = E.fastest ? 1 : 0;
        g_wanted_factor = E.factor;
        if (job_running() && ui_hook.stop) ui_hook.stop();
        rt_wake();
        return true;
    }
    if (E.state != TO_END_OFF) return true;
    if (rt_clock.lockstep || L.lockstep)
        return refuse(why, size, i18n_gettext("twin", "a lockstep session: its client moves time (until the job's end "
                                                      "there)"));
    if (shadowing()) return refuse(why, size, i18n_gettext("twin", "shadow mode: the twin follows the real machine's time"));
    if (!job_running() && !start_job(why, size)) return false;
    E.fastest = rt_clock.fastest;
    E.factor = rt_clock.fastest ? 1 : rt_clock.factor;
    E.state = TO_END_ASKED;
    rt_wake();
    return true;
}

// How far the program has run by the preview's times: the line the controller executes (a
// line of the loaded program, else none yet) against the whole.
static double to_end_progress(void)
{
    uint32_t tag = (uint32_t)ctl_exec_tag();
    int line = tag >> 21 == job_prog_id() ? (int)(tag & 0x1FFFFF) : 0;
    double at = 0, total = 0;
    if (!ui_hook.preview_time || !ui_hook.preview_time(line, &at, &total) || !(total > 0)) return 0;
    double p = at / total;
    return p < 0 ? 0 : p > 1 ? 1 : p;
}

bool rt_to_end_state(double *progress, double *left_s)
{
    *progress = *left_s = 0;
    int state = E.state;
    if (state != TO_END_RUNNING) return state != TO_END_OFF;
    double p = to_end_progress(), speed = g_speed.load(), gained = p - E.start_progress;
    *progress = p;
    if (p > 0.02 && speed > 0)
        *left_s = (sim_now_s() - E.start_t) / (gained > 0.001 ? gained : 0.001) * (1 - p) / speed;
    return true;
}

// ---- connections -----------------------------------------------------------------------------------

// Sends what the peer takes; what it does not take now waits for the next flush.
static void rt_flush(link_conn *c)
{
    if (c->fd < 0 || !c->out_n) return;
    long n = plat_send(c->fd, c->out, c->out_n);
    if (n <= 0) {
        // A handwheel that does not read for a whole buffer loses it rather than stall the twin.
        if (c == &L.mpg && c->out_n == c->out_cap) c->out_n = 0;
        return;
    }
    memmove(c->out, c->out + n, c->out_n - (size_t)n);
    c->out_n -= (size_t)n;
}

static void put(link_conn *c, uint8_t byte)
{
    if (c->fd < 0) return;
    if (c->out_n == c->out_cap) rt_flush(c);
    if (c->out_n < c->out_cap) c->out[c->out_n++] = byte;
    if (byte == '\n' || c->out_n == c->out_cap) rt_flush(c);
}

// The sender's output waits for it, since its input is held back meanwhile. Should the buffer
// fill all the same, whole lines are dropped, never part of one: a line cut in two would run
// into the next.
static void sender_put(uint8_t byte)
{
    link_conn *c = &L.sender;
    if (c->fd < 0) return;
    if (!c->line_open) {
        c->line_open = true;
        if (c->out_n + LINE_ROOM > c->out_cap) rt_flush(c);
        c->dropping = c->out_n + LINE_ROOM > c->out_cap;
        if (c->dropping && !c->told) {
            c->told = true;
            tr_complain("%s", i18n_gettext("twin", "the sender does not read the controller's answers: whole lines "
                                                   "of them are dropped until it does"));
        }
    }
    // A line longer than the room left keeps its end, so that it still ends where it did.
    if (!c->dropping && (c->out_n + 1 < c->out_cap || (byte == '\n' && c->out_n < c->out_cap)))
        c->out[c->out_n++] = byte;
    if (byte != '\n') return;
    c->line_open = false;
    rt_flush(c);
}

static void shadow_pass(void)
{
    if (ui_hook.shadow_poll) ui_hook.shadow_poll(L.sender.fd);
}

void rt_out(uint8_t byte)
{
    sender_sink(byte);
    if (ui_hook.output_byte) ui_hook.output_byte(byte);
    if (!shadowing()) sender_put(byte);
}

void mpg_out(uint8_t byte) { put(&L.mpg, byte); }

static void close_conn(link_conn *c)
{
    plat_close(c->fd);
    c->fd = -1;
    c->out_n = 0;
    c->line_open = c->dropping = c->told = false;
}

// How many sender bytes may be read now: the link holds at most its limit, counting the bytes
// already scheduled for it, and nothing is read while the sender leaves its answers unread.
// While this is 0 the socket is not read and TCP holds the sender back.
static size_t sender_room(void)
{
    if (L.sender.out_n >= SENDER_OUT_FULL) return 0;
    if (sim.now > L.rx_due) L.rx_in_flight = 0;
    size_t room = sim_rx_room();
    room = room > L.rx_in_flight ? room - (size_t)L.rx_in_flight : 0;
    return room < (size_t)RECV_MAX ? room : (size_t)RECV_MAX;
}

// One sender at a time: one that connects meanwhile is closed at once, unread, rather than left
// waiting to run what it sent once the first has gone.
static void turn_away_others(int listener)
{
    for (int fd; (fd = plat_accept(listener)) >= 0;) {
        plat_close(fd);
        // TRANSLATORS: %.3f is virtual time in seconds.
        tr_complain(i18n_gettext("twin", "another sender was turned away at t = %.3f s: one sender at a time"),
                    sim_now_s());
    }
}

// The sender's bytes go to the real machine; its coming and going leaves the twin's lines alone.
static void serve_shadow_sender(link_conn *c)
{
    uint8_t buf[RECV_MAX];
    long n = plat_recv(c->fd, buf, sizeof buf);
    if (n > 0) {
        if (ui_hook.shadow_from_sender) ui_hook.shadow_from_sender(buf, (size_t)n);
    } else if (n == 0 || !plat_would_block()) {
        close_conn(c);
        tr_complain(i18n_gettext("twin", "sender disconnected at t = %.3f s"), sim_now_s());
    }
}

static void serve_sender(void)
{
    link_conn *c = &L.sender;
    if (c->fd < 0 && c->listener >= 0 && (c->fd = plat_accept(c->listener)) >= 0) {
        // TRANSLATORS: %.3f is virtual time in seconds.
        tr_complain(i18n_gettext("twin", "sender connected at t = %.3f s"), sim_now_s());
        if (!shadowing()) io_sender_lines(sim_link()->connect_dtr ? 3 : 0);
    }
    if (c->fd < 0) return;
    if (c->listener >= 0) turn_away_others(c->listener);
    if (shadowing()) return serve_shadow_sender(c);
    rt_flush(c);
    size_t room = sender_room();
    if (!room) return;
    uint8_t buf[RECV_MAX];
    long n = plat_recv(c->fd, buf, room);
    if (n > 0) {
        io_input_bytes(buf, (size_t)n);
        L.rx_in_flight += (uint64_t)n;
        L.rx_due = io_stamp.last;
        c->mid_line = buf[n - 1] != '\n' && buf[n - 1] != '\r';
    } else if (n == 0 || !plat_would_block()) {
        close_conn(c);
        tr_complain(i18n_gettext("twin", "sender disconnected at t = %.3f s"), sim_now_s());
        // A line cut off by the disconnection must not run as the start of the next sender's.
        if (c->mid_line) io_sender_cut();
        c->mid_line = false;
        io_sender_lines(0);
    }
}

static void serve_handwheel(void)
{
    link_conn *c = &L.mpg;
    if (c->fd < 0 && c->listener >= 0 && (c->fd = plat_accept(c->listener)) >= 0)
        tr_complain(i18n_gettext("twin", "handwheel connected at t = %.3f s"), sim_now_s());
    if (c->fd < 0) return;
    uint8_t buf[RECV_MAX];
    long n = plat_recv(c->fd, buf, sizeof buf);
    if (n > 0) {
        io_input_mpg(buf, (size_t)n);
    } else if (n == 0 || !plat_would_block()) {
        close_conn(c);
        tr_complain(i18n_gettext("twin", "handwheel disconnected at t = %.3f s"), sim_now_s());
        return;
    }
    rt_flush(c);
}

// ---- slices --------------------------------------------------------------------------------------

static void run_slices(uint64_t target, double pass_start)
{
    for (;;) {
        if (sim.now >= target || g_stop || sim.hold) return;
        uint64_t to = target - sim.now > SLICE ? sim.now + SLICE : target;
        cost_set(1);
        sim_run(to, nullptr);
        cost_set(6);
        stock_chatter_poll();
        cost_set(1);
        rt_flush(&L.sender);
        job_pump();
        if (ui_hook.job_tick) ui_hook.job_tick();
        if (ui_hook.sample) ui_hook.sample();
        if (ui_hook.flush_output) ui_hook.flush_output();
        shadow_pass();
        cost_set(7);
        rt_stats.slices++;
        if (sim.hold) return;
        if (L.lockstep && ui_hook.api_slice_done && ui_hook.api_slice_done()) return;
        if (plat_now() - pass_start > SLICE_WALL_S) {
            rt_stats.overruns++;
            return;
        }
    }
}

// ---- one pass ------------------------------------------------------------------------------------

static bool clock_free(void) { return rt_clock.running && !rt_clock.paused && !rt_clock.lockstep; }

static uint64_t capped(uint64_t target) { return target < L.limit ? target : L.limit; }

// After a long sleep, virtual time first catches up with now, so that the inputs that woke the
// poll are stamped at the right time.
static void catch_up(void)
{
    if (!(L.last_timeout > 0.005000001) || !clock_free() || g_pause_req >= 0 || g_wanted_factor > 0) return;
    double wall = plat_now();
    uint64_t target = capped(rt_clock_tick(&rt_clock, wall, wall_pace()));
    if (sim.now + L.lag_limit >= target) run_slices(target, wall);
}

static void take_pause_request(double wall)
{
    int req = g_pause_req.exchange(-1);
    if (req < 0 || (req != 0) == (rt_clock.paused != 0)) return;
    rt_clock.paused = (uint8_t)req;
    reanchor(wall);
    if (!req) lstat_break_clear();
    const char *what = req ? i18n_gettext("twin", "paused") : i18n_gettext("twin", "resumed");
    // TRANSLATORS: %s is "paused" or "resumed", %.3f virtual time in seconds.
    tr_complain(i18n_gettext("twin", "%s at t = %.3f s"), what, sim_now_s());
}

// A breakpoint fired inside the slices: the scheduler stopped at its tick; the run pauses there.
static void take_breakpoint(double wall)
{
    if (!sim.hold) return;
    sim.hold = 0;
    const lstat_stop_t *b = lstat_break_last();
    tr_complain(i18n_gettext("twin", "paused at t = %.6f s: %s (line %d)"), sim_now_s(), b->text_loc, b->line);
    if (rt_clock.lockstep) return;
    rt_clock.paused = 1;
    reanchor(wall);
    publish_clock();
    char text[600];
    if (b->line)
        tr_snprintf(text, sizeof text, i18n_gettext("twin", ":: Simulation paused (line %d): %s"), b->line,
                    b->text_loc);
    else
        tr_snprintf(text, sizeof text, i18n_gettext("twin", ":: Simulation paused: %s"), b->text_loc);
    ui_hook_note(text);
}

static void set_fastest(bool on, double wall)
{
    if (on == (rt_clock.fastest != 0)) return;
    rt_clock.fastest = on;
    L.lag_limit = rt_lag_limit(rt_clock.factor);
    reanchor(wall);
}

// A run to the end, once asked for, goes fastest; once its job is over it gives the fastest flag
// and the factor back. Otherwise a fastest request applies. The request is spent either way.
static void take_fastest_request(double wall)
{
    int req = g_fastest_req.exchange(-1);
    if (E.state == TO_END_ASKED) {
        E.start_t = sim_now_s();
        E.start_progress = to_end_progress();
        E.state = TO_END_RUNNING;
        set_fastest(true, wall);
    } else if (E.state == TO_END_RUNNING && !job_running()) {
        E.state = TO_END_OFF;
        set_fastest(E.fastest, wall);
        g_wanted_factor = E.factor;
    } else if (req >= 0) {
        set_fastest(req != 0, wall);
    }
}

static void take_factor_request(double wall)
{
    double f = g_wanted_factor.exchange(0);
    if (!(f > 0) || f == rt_clock.factor) return;
    rt_clock.factor = f;
    L.lag_limit = rt_lag_limit(f);
    reanchor(wall);
}

// The state goes to the views 30 times a second (10 in the fastest mode), binary frames 60
// times; the loop keeps the measured speed they are given.
static void publish(double wall)
{
    if (wall >= L.next_frame) {
        if (ui_hook.frame) ui_hook.frame();
        L.next_frame += FRAME_S;
        if (L.next_frame < wall) L.next_frame = wall + FRAME_S;
    }
    if (wall < L.next_publish) return;
    if (wall - L.speed_wall >= 0.5) {
        double speed = ((double)(sim.now - L.speed_tick) / (double)SIM_HZ) / (wall - L.speed_wall);
        g_speed = speed;
        if (rt_clock.fastest && !wall_pace()) g_busy_speed = speed;
        L.speed_tick = sim.now;
        L.speed_wall = wall;
    }
    if (ui_hook.publish) ui_hook.publish(g_speed.load());
    double period = rt_clock.fastest || E.state != TO_END_OFF ? PUBLISH_FAST_S : PUBLISH_S;
    L.next_publish += period;
    if (L.next_publish < wall) L.next_publish = wall + period;
}

// The poll's deadline: close while a sender talks, backing off to 50 ms while nothing happens.
static double deadline(double wall)
{
    bool inputs = io_stamp.inputs != L.inputs_seen;
    L.inputs_seen = io_stamp.inputs;
    bool talking = L.sender.fd >= 0;
    bool active = talking || inputs || L.woke || !loop_at_rest();
    L.woke = false;
    double timeout, until;
    cost_want(active && !rt_clock.lockstep && (rt_clock.fastest || E.state != TO_END_OFF || rt_clock.factor >= 50));
    if (active) {
        L.last_active = wall;
        L.idle_timeout = FAST_POLL_S;
        timeout = FAST_POLL_S;
        double busy = io_stamp.busy_until - wall;
        if (talking && busy > 0) timeout = busy > 0.040 ? 0.00025 : 0.001;
        until = wall + timeout;
        uint64_t next = sim_link_next_out();
        if (talking && clock_free() && !rt_clock.fastest && next != ~0ull && next > sim.now) {
            double at = rt_clock.anchor_wall +
                        (double)(next - rt_clock.anchor_tick) / ((double)SIM_HZ * rt_clock.factor);
            if (at < until) until = at;
        }
    } else {
        if (wall - L.last_active >= 0.5) {
            L.idle_timeout *= 1.5;
            if (L.idle_timeout > IDLE_POLL_MAX_S) L.idle_timeout = IDLE_POLL_MAX_S;
        } else {
            L.idle_timeout = FAST_POLL_S;
        }
        until = wall + L.idle_timeout;
    }
    if (L.browser && L.next_frame < until) until = L.next_frame;
    return until < L.next_publish ? until : L.next_publish;
}

static int poll_entry(pollfd *fds, int n, int fd, short events)
{
    if (fd < 0 || n >= POLL_MAX) return n;
    fds[n].fd = fd;
    fds[n].events = events;
    fds[n].revents = 0;
    return n + 1;
}

static void sleep_in_poll(double until, uint64_t target)
{
    double wall = plat_now();
    L.last_timeout = 0;
    if (until <= wall || sim.now < target) return;
    pollfd fds[POLL_MAX];
    int n = 0;
    // A sender held back by a full link or by its unread answers is not read; its hang-up, or
    // room for its answers, wakes the poll.
    bool reading = L.sender.fd < 0 || shadowing() || sender_room() > 0;
    short events = (short)((reading ? POLLIN : 0) | (L.sender.fd >= 0 && L.sender.out_n ? POLLOUT : 0));
    n = poll_entry(fds, n, L.sender.fd >= 0 ? L.sender.fd : L.sender.listener, events);
    if (L.sender.fd >= 0) n = poll_entry(fds, n, L.sender.listener, POLLIN);   // others to turn away
    n = poll_entry(fds, n, L.mpg.fd >= 0 ? L.mpg.fd : L.mpg.listener, POLLIN);
    if (L.browser && ui_hook.pollfds) n += ui_hook.pollfds(fds + n, POLL_MAX - n);
    if (L.lockstep && ui_hook.api_pollfds) n += ui_hook.api_pollfds(fds + n, POLL_MAX - n);
    if (L.mtc) n += mtc_hook.pollfds(fds + n, POLL_MAX - 2 - n);
    // The window may open the control port at any time, so it is always asked.
    if (ui_hook.ctl_pollfds) n += ui_hook.ctl_pollfds(fds + n, POLL_MAX - 2 - n);
    if (ui_hook.shadow_pollfds) n += ui_hook.shadow_pollfds(fds + n, POLL_MAX - 2 - n);
    int waker = n;
    n = poll_entry(fds, n, plat_waker_fd(g_waker), POLLIN);
    n = poll_entry(fds, n, plat_interrupt_fd(), POLLIN);
    L.last_timeout = until - wall;
    cost_set(0);
    plat_poll_s(fds, n, L.last_timeout);
    cost_set(7);
    rt_stats.polls++;
    rt_stats.poll_s += plat_now() - wall;
    if (fds[waker].revents) {
        plat_waker_drain(g_waker);
        L.woke = true;
    }
}

static void pass(void)
{
    catch_up();
    serve_sender();
    shadow_pass();
    serve_handwheel();
    if (L.browser && ui_hook.poll) ui_hook.poll();
    if (ui_hook.commands) ui_hook.commands();
    if (ui_hook.ctl_poll) ui_hook.ctl_poll();
    if (L.mtc) mtc_hook.poll();
    plat_interrupt_poll();
    double wall = plat_now();
    take_pause_request(wall);
    take_fastest_request(wall);
    take_factor_request(wall);
    // The lockstep client's clock moves only as far as its pending run asks.
    uint64_t target = L.lockstep ? capped(ui_hook.api_poll ? ui_hook.api_poll() : sim.now)
                                 : capped(rt_target(&rt_clock, sim.now, wall, L.lag_limit, wall_pace()));
    publish_clock();
    rt_stats.passes++;
    run_slices(target, wall);
    wall = plat_now();
    take_breakpoint(wall);
    if (L.lockstep && ui_hook.api_answer_if_done) ui_hook.api_answer_if_done();
    publish(wall);
    world_autosave(settled(), wall);
    if (wall >= L.next_log_flush) {
        log_flush();
        L.next_log_flush = wall + LOG_FLUSH_S;
    }
    sleep_in_poll(deadline(wall), target);
}

// ---- start and end ---------------------------------------------------------------------------------

static void on_interrupt(int) { rt_stop(); }

static bool controller_started(void) { return sender_started(); }

// The ports the loop owns. 0, or 2 when one cannot be opened.
static int open_ports(const rt_settings *s)
{
    char err[300];
    if (s->mpg_port) {
        L.mpg.listener = io_listen_handwheel(s->mpg_port, s->bind_any, err, sizeof err);
        if (L.mpg.listener < 0) {
            tr_complain("%s", err);
            return 2;
        }
        mpg_host_sink(mpg_out);
    }
    if (s->browser_port) {
        if (!ui_hook.open || !ui_hook.open(s->browser_port, s->bind_any, s->web_dir)) return 2;
        L.browser = true;
    }
    if (s->lockstep_port) {
        if (!ui_hook.api_listen || !ui_hook.api_listen(s->lockstep_port > 0 ? s->lockstep_port : 0)) return 2;
        L.lockstep = true;
    }
    if (ui_hook.own_init) ui_hook.own_init();
    if (s->control_port) {
        int port = s->control_port > 0 ? s->control_port : 0;
        if (!ui_hook.ctl_open || ui_hook.ctl_open(port, s->control_token, s->control_file, s->confirm) < 0) {
            tr_complain(i18n_gettext("twin", "cannot listen on port %d for the control port (in use?)"), port);
            return 2;
        }
        L.control = true;
    }
    if (s->mtconnect_port) {
        if (!mtc_hook.listen || !mtc_hook.listen(s->mtconnect_port, s->bind_any)) return 2;
        L.mtc = true;
    }
    if (s->sender_port) {
        L.sender.listener = plat_listen(s->sender_port, s->bind_any);
        if (L.sender.listener < 0) {
            tr_complain(i18n_gettext("twin", "cannot listen on port %d (in use?)"), s->sender_port);
            return 2;
        }
        if (s->bind_any)
            tr_complain(i18n_gettext("twin", "warning: the sender port %d listens on every network interface: "
                                     "anyone who can reach this computer can move the machine"),
                s->sender_port);
    }
    return 0;
}

// What the user should know before the machine runs: settings memory or a saved machine that
// could not be used.
static void start_notes(void)
{
    char text[1400], parts[300];
    if (*nvs_emu_unreadable()) {
        tr_snprintf(text, sizeof text,
                    i18n_gettext("twin", "The controller's settings memory was not usable (an earlier version's, cut "
                                         "short, damaged or blank): it is kept as %s and the machine starts with the "
                                         "KR-5 factory settings - set your own settings and work offsets again"),
                    nvs_emu_unreadable());
        ui_hook_note(text);
    }
    const char *kept;
    int lost = world_lost(&kept);
    if (lost & WORLD_LOST_ALL) {
        tr_snprintf(text, sizeof text,
                    i18n_gettext("twin", "The saved machine could not be read: it is kept as %s and the machine starts "
                                         "from the factory state - position, tool, set-up and cuts as new"),
                    *kept ? kept : "-");
        ui_hook_note(text);
    } else if (lost) {
        world_lost_parts(lost, parts, sizeof parts);
        tr_snprintf(text, sizeof text,
                    i18n_gettext("twin", "Part of the saved machine could not be restored - %s; the saved file is kept "
                                         "as %s"),
                    parts, *kept ? kept : "-");
        ui_hook_note(text);
    }
}

static int rt_open_log(const rt_settings *s)
{
    char err[300];
    if (s->record && !log_open(s->record, err, sizeof err)) {
        tr_complain("%s", err);
        return 2;
    }
    if (log_active()) {
        io_log_head h = {};
        h.branch_log = s->branch_log;
        h.branch_tick = s->branch_tick;
        h.faults = s->faults;
        h.n_faults = s->n_faults;
        log_header(&h);
    }
    return 0;
}

// A port a branched run takes over may still be held by the run it replays: wait for it.
static void wait_for_port(int port)
{
    for (int i = 0; port && i < 100; i++) {
        int fd = plat_listen(port, false);
        if (fd >= 0) return plat_close(fd);
        plat_sleep(0.1);
    }
}

// The session so far, from the log, up to the branch tick. 0, or 2 when the log cannot be read.
static int replay_branch(const rt_settings *s)
{
    char err[8600];
    uint64_t end;
    uint64_t to = s->branch_tick < L.limit ? s->branch_tick : L.limit;
    if (!replay_schedule(s->branch_log, to, &end, err, sizeof err)) {
        tr_complain("%s", err);
        return 2;
    }
    sim_set_tx_sink(sender_sink);
    while (sim.now < end && !g_stop) {   // in slices, so that Ctrl-C is heard
        sim_run(end - sim.now > SLICE * 50 ? sim.now + SLICE * 50 : end, nullptr);
        plat_interrupt_poll();
    }
    // TRANSLATORS: %s is the input log, %.3f virtual time in seconds.
    tr_complain(i18n_gettext("twin", "replayed %s to t = %.3f s; carrying on live from there"), s->branch_log,
                sim_now_s());
    return 0;
}

static void start_messages(const rt_settings *s)
{
    if (L.sender.listener >= 0)
        tr_complain(i18n_gettext("twin", "G-code sender: %s port %d (ioSender Network, UGS tcp://, "
                                 "gSender Ethernet)"),
            s->bind_any ? i18n_gettext("twin", "<this host>") : "localhost", s->sender_port);
    if (L.mtc)
        tr_complain(i18n_gettext("twin", "MTConnect adapter (SHDR): %s port %d (device model: kr5sim "
                                         "--mtconnect-devices)"),
                    s->bind_any ? i18n_gettext("twin", "<this host>") : "localhost", mtc_hook.port());
    if (L.lockstep) return;   // the API said how its clock moves
    tr_complain(i18n_gettext("twin", "time factor %.2f; Ctrl-C (or closing this window) stops the machine"),
        s->factor > 0 ? s->factor : 1);
}

static void start_clock(const rt_settings *s)
{
    double wall = plat_now();
    rt_clock.factor = s->factor > 0 ? s->factor : 1;
    rt_clock.paused = rt_clock.fastest = 0;
    rt_clock.lockstep = L.lockstep;
    rt_clock.running = 1;
    L.lag_limit = rt_lag_limit(rt_clock.factor);
    reanchor(wall);
    L.next_publish = L.next_frame = L.speed_wall = L.last_active = L.next_log_flush = wall;
    L.speed_tick = sim.now;
    L.idle_timeout = FAST_POLL_S;
}

static void end_run(void)
{
    rt_clock.running = 0;
    publish_clock();
    char err[300];
    if (!log_close(sim.now, err, sizeof err)) tr_complain("%s", err);
    close_conn(&L.sender);
    close_conn(&L.mpg);
    plat_close(L.sender.listener);
    plat_close(L.mpg.listener);
    L.sender.listener = L.mpg.listener = -1;
    mpg_host_sink(nullptr);
    if (L.browser && ui_hook.close) ui_hook.close();
    L.browser = false;
    if (ui_hook.ctl_close) ui_hook.ctl_close();
    L.control = false;
    if (ui_hook.shadow_stop) ui_hook.shadow_stop();
    if (ui_hook.own_close) ui_hook.own_close();
    if (L.lockstep && ui_hook.api_close) ui_hook.api_close();
    L.lockstep = false;
    if (L.mtc) mtc_hook.close();
    L.mtc = false;
}

int rt_run(const rt_settings *s, uint64_t limit)
{
    L.s = s;
    L.limit = limit;
    io_reset();
    if (s->branch_log) wait_for_port(s->sender_port);
    int status = open_ports(s);
    if (!status) start_notes();
    if (!status) status = rt_open_log(s);
    if (!status) {
        g_waker = plat_waker_new();
        plat_on_interrupt(on_interrupt);
    }
    if (!status && s->branch_log) status = replay_branch(s);
    if (status) {
        end_run();
        return status;
    }
    sim_set_tx_sink(rt_out);
    int lines = sim_lines();
    io_input_lines(lines & 1, lines & 2);
    // A lockstep client's clock starts at 0: the firmware starts in its first run.
    if (!s->branch_log && !s->lockstep_port) sim_run(limit < START_TICKS ? limit : START_TICKS, controller_started);
    start_messages(s);
    start_clock(s);
    while (!g_stop && sim.now < L.limit) pass();
    end_run();
    return 0;
}
