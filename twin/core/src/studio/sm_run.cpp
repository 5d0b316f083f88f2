// Command execution: the command table's commands become bridge commands for the twin, the
// model's own choices and a console line each; cycle start with its fits refinement, stop and
// do-the-next-step decide between several roads.
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "cam/cam_job.h"
#include "foundation/i18n.h"
#include "foundation/json.h"
#include "foundation/plat.h"
#include "studio/sm_act.h"
#include "studio/studio_info.h"
#include "ui/bridge.h"

// The console sink; while none is set every note is dropped.
static void (*sm_run_log)(const char *line);

void sm_on_log(void (*fn)(const char *line))
{
    sm_run_log = fn;
}

// Formats into a 1200-character line and hands it to the sink; nothing is formatted without a
// sink.
void sm_note(const char *fmt, ...)
{
    if (!sm_run_log) return;
    char line[1200];
    va_list ap;
    va_start(ap, fmt);
    sm_vfmt(line, sizeof line, fmt, ap);
    va_end(ap);
    sm_run_log(line);
}

void sm_note_line(const char *line)
{
    sm_note("» %s", line);
}

// The command starts zeroed; name is copied in, while text is passed only as a pointer.
void sm_send(bridge_cmd_kind_t kind, uint8_t flag, double value, const char *name, const char *text)
{
    bridge_cmd_t c = {};
    c.kind = kind;
    c.flag = flag;
    c.value = value;
    if (name) sm_copy(c.name, name);
    c.text = (char *)text;   // the bridge copies it
    bridge_command(&c);
}

void sm_send_line(const char *line)
{
    sm_send(BRIDGE_LINE, 0, 0, nullptr, line);
}

// Sends one realtime byte to the controller, outside the line queue.
void sm_send_rt(uint8_t byte)
{
    bridge_cmd_t c = {};
    c.kind = BRIDGE_RT;
    c.byte = byte;
    bridge_command(&c);
}

// The value travels in the flag, narrowed to 8 bits.
static void sm_run_input(const char *name, int value)
{
    sm_send(BRIDGE_INPUT, (uint8_t)value, 0, name, nullptr);
}

static void sm_run_line_noted(const char *line)
{
    sm_send_line(line);
    sm_note_line(line);
}

// ---- starting the program and the fits request ------------------------------------------------------------

void sm_start_program(void)
{
    // Any pending fits request is dropped first, so sm_fits_step cannot start the program a second
    // time. The note differs when the program check is still running (check_state 1 or 3) or has
    // reported issues.
    const bridge_state_t &s = sm_snap.snap;
    sm_fits_drop();
    sm_send(BRIDGE_JOB_START, 0, 0, nullptr, nullptr);
    if (s.job.check_state == 1 || s.job.check_state == 3)
        sm_note(i18n_gettext(nullptr, "» Cycle start: the program starts (its check still runs: what it finds shows "
                                      "when it is done)"));
    else if (s.job.issues != 0)
        sm_note(i18n_gettext(nullptr, "» Cycle start: the program starts (the program check reported problems, see "
                                      "the program page)"));
    else
        sm_note(i18n_gettext(nullptr, "» Cycle start: the program starts"));
}

void sm_fits_drop(void)
{
    sm_fits = fits_request_t{};
}

bool sm_start_waits(void)
{
    // True while a fits request waits and the job has not started, including when no snapshot
    // exists.
    return sm_fits.waiting && !(sm_snap.have && sm_snap.snap.job.running);
}

// Whether the newest CAM job kept beside the program measures fits: in its features or in those
// of one of its set-ups. A job that does not load has none.
static bool sm_run_job_has_fits(const char *name)
{
    // A missing or empty name, or a job that fails to load, gives false. The job's own features
    // are checked first, then each set-up's until one has fits.
    if (!name || !*name) return false;
    char err[200];
    json_node *job = cam_job_load(name, 0, nullptr, err, sizeof err);
    if (!job) return false;
    bool fits = job_fits(json_get(job, "features"));
    json_node *setups = json_get(job, "setups");
    if (setups && setups->kind == JSON_ARRAY)
        for (size_t i = 0; i < setups->count && !fits; i++) fits = job_fits(json_get(setups->items[i], "features"));
    json_free(job);
    return fits;
}

void sm_fits_step(double now)
{
    // Called with the current time. The request is dropped when there is no snapshot, the job is
    // already running or a different program is loaded.
    if (!sm_fits.waiting) return;
    const bridge_state_t &s = sm_snap.snap;
    if (!sm_snap.have || s.job.running || strncmp(s.job.name, sm_fits.name, sizeof sm_fits.name)) {
        sm_fits_drop();
        return;
    }
    // Once asked is set, this step does nothing more while the request stays.
    if (sm_fits.asked) return;
    fits_ask();
    // fits_ask is retried on each step; 3 s after the cycle start without it being accepted, the
    // program starts anyway without the finer grid. Example: asked at 10 s, a step at 12.5 s
    // retries, one at 13.1 s starts.
    if (sm_fits.asked || now - sm_fits.asked_at < 3) return;
    sm_note(i18n_gettext(nullptr, "» The twin's grid was not made finer at the fits (%s): they will not be judged when "
                                  "this part is measured"),
            i18n_gettext("fits", "the twin's tools were busy"));
    sm_start_program();
}

static bool sm_run_held(const bridge_state_t &s)
{
    // A held program is resumed with the realtime byte instead of being started again.
    return !strncmp(s.state, "Hold", 4) || !strcmp(s.state, "Tool") || !strcmp(s.state, "Door");
}

static void sm_run_cycle_start(void)
{
    // The roads in order: a paused simulation (not a replay) resumes; a running single-block job
    // with a next block and no run-to steps one block; an idle, loaded, unheld program starts,
    // first asking for the fits refinement when its CAM job has fits and this is not a restart;
    // anything else, such as a running job without single block, gets the 0x7E realtime byte.
    const bridge_state_t &s = sm_snap.snap;
    if (sm_snap.have && s.paused && !s.play.replay) {
        sm_send(BRIDGE_PAUSE, 0, 0, nullptr, nullptr);
        sm_note(i18n_gettext(nullptr, "» Cycle start: the simulation goes on"));
        return;
    }
    if (s.job.running) {
        if (s.job.sb.on && s.job.sb.next > 0 && s.job.sb.run_to == 0) {
            sm_send(BRIDGE_STEP, 0, 0, nullptr, nullptr);
            sm_note(i18n_gettext(nullptr, "» Cycle start: next block"));
            return;
        }
    } else if (s.job.lines > 0 && !sm_run_held(s)) {
        // A second cycle start while the fits request waits does nothing.
        if (sm_fits.waiting) return;
        if (s.job.restart >= 1 || !sm_run_job_has_fits(s.job.name)) {
            sm_start_program();
            return;
        }
        sm_fits = fits_request_t{};
        sm_fits.waiting = true;
        sm_fits.asked_at = plat_now();
        sm_copy(sm_fits.name, s.job.name);
        sm_note(i18n_gettext(nullptr, "» Cycle start: the twin first makes its grid finer where the program's fits "
                                      "will be measured…"));
        fits_ask();
        return;
    }
    sm_send_rt(0x7E);
    sm_note(i18n_gettext(nullptr, "» Cycle start (~)"));
}

static void sm_run_stop(void)
{
    const bridge_state_t &s = sm_snap.snap;
    // When only the fits wait is pending, nothing is sent to the bridge and the start is simply
    // cancelled; otherwise a job stop is sent. Both roads drop the request.
    if (!sm_fits.waiting || s.job.running || s.example.busy) {
        sm_send(BRIDGE_JOB_STOP, 0, 0, nullptr, nullptr);
        if (s.example.busy)
            sm_note(i18n_gettext(nullptr, "» Stop: the example's loading is cancelled"));
        else if (s.job.stopping)
            sm_note(i18n_gettext(nullptr, "» Stop again: reset at once (while the machine still moves the controller "
                                          "loses the position: ALARM:3, home again)"));
        else
            sm_note(i18n_gettext(nullptr, "» Stop the program: feed hold, a reset once standing (at a tool change wait "
                                          "a reset at once)"));
        sm_fits_drop();
        return;
    }
    sm_fits_drop();
    sm_note(i18n_gettext(nullptr, "» Stop: the program does not start (it waited for the twin's finer grid at its fits)"));
}

// ---- choices -------------------------------------------------------------------------------------------------------

static const char *const sm_run_level_about[5] = {
    i18n_mark("", "Demo: the Run workspace with the example parts, cycle start and the readings"),
    i18n_mark("", "Operator: adds Setup and Program, the machine's keys, overrides, jogging and the handwheel, the "
                       "console, the tool table, settings, the audit log and the AI"),
    i18n_mark("", "Technician: adds Diagnostics and fault injection, arranging the workpiece and the factory reset"),
    i18n_mark("", "Engineer: adds CAM and Analysis, the cut readings, curves, colourings and stability lobes"),
    i18n_mark("", "Researcher: adds the model's values and its data"),
};

// Each settings change bumps the settings revision, saves them and renames the top bar.
static void sm_run_settings_changed(void)
{
    sm_set.rev++;
    sm_settings_save();
    sm_top_bar_names();
}

// The choices of rows 35-51, 145-154 and 14-15; true when cmd is one of them.
static bool sm_run_choice(sm_cmd_t cmd)
{
    // Rows 35-51 go to the four manual choosers as an offset within each group (group 2, the
    // handwheel, also writes a note); 150-154 select the UI level by index into
    // sm_run_level_about; 145-147 the look; 148 toggles shop; 14 and 15 move the spindle speed by
    // 1000 rpm. Choosing the current level or look returns true without saving.
    static const char *const wheel[4] = {
        i18n_mark("", "» Handwheel off"), i18n_mark("", "» Handwheel: X axis"),
        i18n_mark("", "» Handwheel: Y axis"), i18n_mark("", "» Handwheel: Z axis")};
    if (cmd >= 35 && cmd <= 40) sm_manual_choose(0, (int)cmd - 35);
    else if (cmd >= 41 && cmd <= 44) sm_manual_choose(1, (int)cmd - 41);
    else if (cmd >= 45 && cmd <= 48) {
        sm_manual_choose(2, (int)cmd - 45);
        sm_note("%s", i18n_gettext(nullptr, wheel[cmd - 45]));
    } else if (cmd >= 49 && cmd <= 51) sm_manual_choose(3, (int)cmd - 49);
    else if (cmd >= 150 && cmd <= 154) {
        int level = (int)cmd - 150;
        if (level == sm_set.level) return true;
        sm_set.level = level;
        sm_run_settings_changed();
        sm_note(i18n_gettext(nullptr, "» UI level %s"), i18n_gettext(nullptr, sm_run_level_about[level]));
    } else if (cmd >= 145 && cmd <= 147) {
        if (sm_set.look == (int)cmd - 145) return true;
        sm_set.look = (int)cmd - 145;
        sm_run_settings_changed();
    } else if (cmd == 148) {
        sm_set.shop = !sm_set.shop;
        sm_run_settings_changed();
    } else if (cmd == 14 || cmd == 15) sm_rpm_step(cmd == 14 ? -1000 : 1000);
    else return false;
    return true;
}

// ---- actions ----------------------------------------------------------------------------------------------------------

static const double sm_run_factors[10] = {0.5, 1, 2, 5, 10, 20, 50, 100, 200, 0};
static const double sm_run_speeds[6] = {0.25, 0.5, 1, 2, 5, 10};

static bool sm_run_machine(sm_cmd_t cmd);

// Rows 54-63: the override bytes.
static void sm_run_override(sm_cmd_t cmd)
{
    // Rows 54-62 index these bytes; the first three also release knob 0, the next three knob 1,
    // the last three neither. Example: cmd 57 gives index 3, sends 0x9B and releases knob 1. Row
    // 63 sends 0x90 and 0x99 and releases both knobs.
    static const uint8_t bytes[9] = {0x92, 0x90, 0x91, 0x9B, 0x99, 0x9A, 0x97, 0x96, 0x95};
    if (cmd == 63) {
        sm_send_rt(0x90);
        sm_send_rt(0x99);
        sm_knob_release(0);
        sm_knob_release(1);
        sm_note(i18n_gettext(nullptr, "» Feed and spindle overrides back to 100% (Ctrl+0)"));
        return;
    }
    int i = (int)cmd - 54;
    sm_send_rt(bytes[i]);
    if (i < 3) sm_knob_release(0);
    else if (i < 6) sm_knob_release(1);
    sm_note(i18n_gettext(nullptr, "» Override: %s (0x%02X)"), sm_cmd_label(cmd), (unsigned)bytes[i]);
}

static bool sm_run_program_cmd(sm_cmd_t cmd)
{
    const bridge_state_t &s = sm_snap.snap;
    switch (cmd) {
    case 66: sm_example_load("demo"); return true;
    case 67:
        sm_send(BRIDGE_CHECK, 0, 0, nullptr, nullptr);
        sm_note(i18n_gettext(nullptr, "» Check program: the controller's check mode ($C) parses it line by line, the "
                                      "machine does not move"));
        return true;
    case 68: sm_run_cycle_start(); return true;
    case 69:
        sm_send_rt('!');
        sm_note(i18n_gettext(nullptr, "» Feed hold (!)"));
        return true;
    case 70: sm_run_stop(); return true;
    case 71:
        // Toggles send the opposite of the snapshot's current flag, so they rely on that snapshot
        // being recent.
        sm_send(BRIDGE_SINGLE_BLOCK, !s.job.sb.on, 0, nullptr, nullptr);
        if (!s.job.sb.on)
            sm_note(i18n_gettext(nullptr, "» Single block: stops after each block (line), \"Cycle start\" runs the next "
                                          "one"));
        else
            sm_note(i18n_gettext(nullptr, "» Single block off: \"Cycle start\" goes on without stops"));
        return true;
    case 72: sm_send(BRIDGE_STEP, 0, 0, nullptr, nullptr); return true;
    case 73: sm_send(BRIDGE_PAUSE, !s.paused, 0, nullptr, nullptr); return true;
    case 84: sm_send((bridge_cmd_kind_t)36, !s.to_end, 0, nullptr, nullptr); return true;
    case 85: sm_send((bridge_cmd_kind_t)9, !s.play.playing, 0, nullptr, nullptr); return true;
    case 86:
        // The branch point is the snapshot's time s.t.
        sm_send(BRIDGE_BRANCH, 0, s.t, nullptr, nullptr);
        sm_note(i18n_gettext(nullptr, "» Branch from here: a new session replays the recording up to here, then goes on "
                                      "live (this window closes)"));
        return true;
    case 93:
        sm_send((bridge_cmd_kind_t)16, 0, 0, nullptr, nullptr);
        sm_note(i18n_gettext(nullptr, "» Working out the stability lobes…"));
        return true;
    default: break;
    }
    // Rows 74-83 pick factors 0-9 from sm_run_factors, and rows 87-92 speeds 0-5 from
    // sm_run_speeds.
    if (cmd >= 74 && cmd <= 83) {
        sm_send(BRIDGE_FACTOR, 0, sm_run_factors[cmd - 74], nullptr, nullptr);
        return true;
    }
    if (cmd >= 87 && cmd <= 92) {
        sm_send((bridge_cmd_kind_t)10, 0, sm_run_speeds[cmd - 87], nullptr, nullptr);
        return true;
    }
    return false;
}

static bool sm_run_setup_cmd(sm_cmd_t cmd)
{
    static const char *const zero[4] = {"X0", "Y0", "Z0", "X0 Y0 Z0"};
    static const char *const macros[5] = {"probe_x+", "probe_x-", "probe_y+", "probe_y-", "probe_z"};
    static const char *const edges[5] = {
        i18n_mark("", "the edge in X+"), i18n_mark("", "the edge in X−"), i18n_mark("", "the edge in Y+"),
        i18n_mark("", "the edge in Y−"), i18n_mark("", "the surface below")};
    char line[64];
    // Rows 16-19 set the work zero in the axes named with G10 L20 P0. Row 20 first rises to the
    // home Z in machine coordinates and only then moves to work X0 Y0, so Z is clear before the XY
    // move.
    if (cmd >= 16 && cmd <= 19) {
        snprintf(line, sizeof line, "G10 L20 P0 %s", zero[cmd - 16]);
        sm_run_line_noted(line);
    } else if (cmd == 20) {
        snprintf(line, sizeof line, "G53 G0 Z%.3f", sm_snap.snap.ctl.home[2]);
        sm_run_line_noted(line);
        sm_run_line_noted("G90 G0 X0 Y0");
    } else if (cmd == 21) {
        sm_send(BRIDGE_MACRO, 0, 0, "tool_ref", nullptr);
        sm_note(i18n_gettext(nullptr, "» Tool setter: the reference tool"));
    } else if (cmd == 22) {
        sm_send(BRIDGE_MACRO, 0, 0, "tool_measure", nullptr);
        sm_note(i18n_gettext(nullptr, "» Tool setter: this tool, its length offset (G43.1)"));
    } else if (cmd >= 23 && cmd <= 27) {
        sm_send(BRIDGE_MACRO, 0, 0, macros[cmd - 23], nullptr);
        sm_note(i18n_gettext(nullptr, "» Probing %s, set as the work zero"), i18n_gettext(nullptr, edges[cmd - 23]));
    } else {
        return false;
    }
    return true;
}

static bool sm_run_spindle_cmd(sm_cmd_t cmd)
{
    const bridge_state_t &s = sm_snap.snap;
    char line[64];
    if (cmd == 10) {
        sm_send_line(s.ctl.flood ? "M9" : "M8");
        sm_note(s.ctl.flood ? i18n_gettext(nullptr, "» M9 coolant off") : i18n_gettext(nullptr, "» M8 coolant on"));
    } else if (cmd == 11 || cmd == 12) {
        if (!sm_snap.have || !s.ctl.flood) {
            sm_send_line("M8");
            sm_note(i18n_gettext(nullptr, "» M8 (the water-cooled spindle: its coolant first)"));
        }
        snprintf(line, sizeof line, "%s S%.0f", cmd == 11 ? "M3" : "M4", sm_manual()->rpm);
        sm_run_line_noted(line);
    } else if (cmd == 13) {
        sm_run_line_noted("M5");
    } else {
        return false;
    }
    return true;
}

static bool sm_run_machine(sm_cmd_t cmd)
{
    const bridge_state_t &s = sm_snap.snap;
    switch (cmd) {
    case 0:
        // Toggles the mains input and notes the change from the state before it.
        sm_run_input("mains", !s.mains);
        if (s.mains)
            sm_note(i18n_gettext(nullptr, "» Main switch QF1 off: the controller, the drives and the VFD lose their power"));
        else
            sm_note(i18n_gettext(nullptr, "» Main switch QF1 on: 24 V up, the controller starts cold; KM1 is still open, "
                                          "press \"Power on\""));
        return true;
    case 1:
        // Pressing and releasing start in turn acts like a pushbutton press.
        sm_run_input("start", 1);
        sm_run_input("start", 0);
        sm_note(i18n_gettext(nullptr, "» Power on: KM1 closes and holds, the drives get 48 V"));
        return true;
    case 2:
        if (s.estop_button) {
            sm_run_input("estop", 0);
            sm_note(i18n_gettext(nullptr, "» E-stop released"));
        } else {
            sm_fits_drop();
            sm_run_input("estop", 1);
            sm_note(i18n_gettext(nullptr, "» E-stop pressed"));
        }
        return true;
    case 3:
        // The reset is remembered for alarm_action before the byte goes out, and any fits wait is
        // cancelled.
        sm_reset_noted();
        sm_fits_drop();
        sm_send_rt(0x18);
        sm_note(i18n_gettext(nullptr, "» Reset (Ctrl-X)"));
        return true;
    case 4: sm_run_line_noted("$H"); return true;
    case 5: sm_run_line_noted("$X"); return true;
    case 6: {
        // Maps the suggested action to its command: 1 to mains (0), 2 and 3 to the E-stop key (2),
        // 4 to power on (1), 5 to reset (3), 6 to $H (4), 7 to $X (5), 8 to cycle start (68). It
        // runs only when that command is not a view command and is enabled.
        static const sm_cmd_t next_cmd[9] = {0, 0, 2, 2, 1, 3, 4, 5, 68};
        int act = sm_next_action();
        if (act < 1 || act > 8) return false;
        sm_cmd_t next = next_cmd[act];
        return !sm_is_view_cmd(next) && sm_cmd_enabled(next) && sm_run_machine(next);
    }
    case 7: sm_send((bridge_cmd_kind_t)17, !s.guard.on, 0, nullptr, nullptr); return true;
    case 8: sm_send((bridge_cmd_kind_t)17, s.guard.on, 1, nullptr, nullptr); return true;
    case 9: sm_send((bridge_cmd_kind_t)17, s.guard.on, 2, nullptr, nullptr); return true;
    case 34:
        sm_send_rt(0x85);
        sm_note(i18n_gettext(nullptr, "» Stop jogging (0x85)"));
        return true;
    case 52: case 53: sm_mpg_detent(cmd == 52 ? -1 : 1); return true;
    default: break;
    }
    // Jog rows 28-33 are refused while the manual step choice is 5.
    if (cmd >= 28 && cmd <= 33) return sm_manual()->step != 5 && sm_jog_press((int)cmd - 28, false);
    if (cmd >= 54 && cmd <= 63) {
        sm_run_override(cmd);
        return true;
    }
    // Commands not handled here are tried on the spindle, set-up and program handlers in turn; the
    // first that accepts ends the chain.
    return sm_run_spindle_cmd(cmd) || sm_run_setup_cmd(cmd) || sm_run_program_cmd(cmd);
}

bool sm_run(sm_cmd_t cmd)
{
    // Choices skip the enabled and view checks; every other command must be enabled and not a view
    // command.
    if (cmd >= SM_CMD_COUNT) return false;
    if (sm_run_choice(cmd)) return true;
    if (sm_is_view_cmd(cmd) || !sm_cmd_enabled(cmd)) return false;
    return sm_run_machine(cmd);
}
