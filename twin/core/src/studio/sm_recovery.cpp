// Alarm recovery advice and restart from a line: the advice sentence and the next action of the
// machine bar, the numbered recovery steps, the memory of an injected fault that explains a drive
// alarm, and the restart program the twin works out for a stop line, tried on a copy if asked.
#include <cstdlib>
#include <cstring>

#include "foundation/i18n.h"
#include "foundation/json.h"
#include "foundation/plat.h"
#include "prog/txt.h"
#include "studio/sm_private.h"
#include "studio/studio_info.h"
#include "ui/bridge.h"

// Set by sm_advise on each call to the action index (into actions) that the machine bar suggests
// next, 0 meaning none; recovery_build reads it to pick the current step and sm_next_action hands
// it to the do-the-next-step command.
int32_t sm_next_act;

// One entry per action index: name is the long text used for step names and "Next step", key_text
// the shorter text shown on the button, key the function key shown beside it (empty when there is
// none); the texts are only marked here and translated where they are used.
struct recovery_action_t {
    const char *name;
    const char *key_text;
    const char *key;
};

// Indexed by action number 0-8, entry 0 being "no action"; the indexes must stay in step with the
// numbers used by state_advice, alarm_action and recovery_build and with the next_cmd table of the
// run code, which maps 2 and 3 to the E-stop key, 5 to reset, 6 to home and 8 to cycle start.
static const recovery_action_t actions[9] = {
    {"", "", ""},
    {i18n_mark("action", "Switch the mains on"), i18n_mark("action", "Switch the mains on"), ""},
    {i18n_mark("action", "Release the E-stop"), i18n_mark("action", "Release the E-stop"), "F1"},
    {i18n_mark("action", "Press the E-stop, cut the drives' power"), i18n_mark("action", "Press the E-stop"), "F1"},
    {i18n_mark("action", "Power on"), i18n_mark("action", "Power on"), "F2"},
    {i18n_mark("action", "Reset"), i18n_mark("action", "Reset"), "F12"},
    {i18n_mark("action", "Home"), i18n_mark("action", "Home"), "F3"},
    {i18n_mark("action", "Unlock"), i18n_mark("action", "Unlock"), "F4"},
    {i18n_mark("action", "Cycle start"), i18n_mark("action", "Cycle start"), ""},
};

// The steps handed out by sm_recovery; recovery_build clears and refills this same object on every
// sm_advise call, so the returned pointer stays valid while its contents change.
static sm_recovery_t rec;

// The last injected fault: its name, the UTC wall clock as hh:mm:ss for display, and the monotonic
// time that recovery_build uses to judge its age.
static struct {
    char name[96];
    char clock[16];
    double at;
    bool have;
} injected;

// The alarm that was active at the last reset and when that reset happened, so alarm_action can
// move past "Reset" once a reset of this same alarm has had time to act.
static struct {
    int32_t alarm;
    double at;
    bool have;
} reset_memory;

int32_t sm_next_action(void)
{
    return sm_next_act;
}

const sm_recovery_t *sm_recovery(void)
{
    return &rec;
}

// A null name is kept as an empty string.
void sm_fault_injected(const char *name)
{
    sm_copy(injected.name, name ? name : "");
    char iso[64] = "";
    plat_time_iso(iso, sizeof iso, plat_utc());
    // Characters 11-18 of an ISO form like YYYY-MM-DDThh:mm:ss are the time of day; a string
    // shorter than 19 characters leaves the clock empty instead of copying from past its end.
    if (strlen(iso) >= 19) sm_copyn(injected.clock, sizeof injected.clock, iso + 11, 8);
    else injected.clock[0] = 0;
    injected.at = plat_now();
    injected.have = true;
}

void sm_reset_noted(void)
{
    // Without a snapshot the remembered alarm is 0.
    reset_memory.alarm = sm_snap.have ? sm_snap.snap.alarm : 0;
    reset_memory.at = plat_now();
    reset_memory.have = true;
}

// ---- advice -----------------------------------------------------------------------------------------

static bool drives_ok(const bridge_state_t &s)
{
    // Any one of the three drives in "alarm" fails the check at once; otherwise KM1, the bus and
    // the absence of a motor fault must all hold.
    for (int i = 0; i < 3; i++)
        if (!strcmp(s.drives.state[i], "alarm")) return false;
    return s.drives.km1 && s.drives.bus && !s.motorfault;
}

// Each hint begins with ": " because sm_advise appends it straight after the alarm's name; codes
// not listed give an empty hint, as do 17 when there are no drives and 19 while the spindle VFD
// does not answer.
static const char *alarm_hint(const bridge_state_t &s)
{
    switch (s.alarm) {
    case 1:
    case 3: return i18n_gettext("advice", ": reset, then home again");
    case 2: return i18n_gettext("advice", ": unlock, then check the program and the work zero");
    case 10: return i18n_gettext("advice", ": release the E-stop, press \"Power on\", then reset");
    case 11: return i18n_gettext("advice", ": press \"Home\"");
    case 17:
        if (!s.drives.present) return "";
        // For ALARM:17 the hint follows the drives: recovered needs only reset and home, KM1 still
        // closed needs the full power cycle, and KM1 open needs "Power on" first.
        if (drives_ok(s)) return i18n_gettext("advice", ": the drives have recovered, press \"Reset\", then home");
        if (s.drives.km1)
            return i18n_gettext("advice", ": a drive alarm clears only without power - E-stop, release, power on, reset, home");
        return i18n_gettext("advice", ": press \"Power on\" to power the drives, then reset and home");
    case 19:
        if (!s.spindle.talks) return "";
        return i18n_gettext("advice", ": the VFD answers normally now - most likely it had no power at start-up and the "
                                      "alarm waited for this reset (finding 56); press \"Unlock\"");
    default: return "";
    }
}

// Rule h: after a reset at this same alarm (and a moment to take effect) the next step moves on.
static int32_t alarm_action(const bridge_state_t &s)
{
    // after is true only for a reset of this same code more than 0.6 s ago. Example: ALARM:1 reset
    // 1 s ago gives 6 (Home), reset 0.3 s ago still gives 5 (Reset); ALARM:2 after its reset gives
    // 7 (Unlock). Codes 11 and 19 ignore the reset memory.
    int32_t code = s.alarm;
    bool after = reset_memory.have && reset_memory.alarm == code && plat_now() - reset_memory.at > 0.6;
    if (code == 11) return 6;
    if (code == 19) return s.spindle.talks ? 7 : 5;
    if (!after) return 5;
    if (code == 1 || code == 3 || code == 8 || code == 9 || code == 10 || code == 17) return 6;
    return 7;
}

// Matches any state that begins with word, so every "Hold" variant counts as a hold.
static bool state_prefix(const char *state, const char *word)
{
    return !strncmp(state, word, strlen(word));
}

// action indexes actions; level is the bar severity chosen below (1 for stops and alarms, 2 for
// notices), and message stays empty when only an action is suggested.
struct advice_t {
    int32_t action;
    int32_t level;
    char message[300];
};

static advice_t state_advice(const bridge_state_t &s, bool drive_alarm)
{
    // Cases are tried in priority order and the first match wins, so mains off hides everything
    // else. During a replay the advice is empty with action 0. In the Alarm state only the action
    // is set: the message stays empty because sm_advise already shows the alarm text.
    advice_t a = {0, 0, ""};
    auto say = [&](int32_t action, int32_t level, const char *text) {
        a.action = action;
        a.level = level;
        sm_copy(a.message, text);
    };
    bool hold = state_prefix(s.state, "Hold");
    if (s.play.replay) return a;
    if (!s.mains) say(1, 2, i18n_gettext("advice", "Main switch off (QF1): controller, drives and VFD without power"));
    else if (!s.mcu) say(0, 2, i18n_gettext("advice", "The controller is starting…"));
    else if (s.estop_button)
        say(2, 1, i18n_gettext("advice", "E-stop pressed: the machine is stopped, the drives have no power"));
    else if (drive_alarm)
        say(3, 1, i18n_gettext("advice", "Drive alarm: it clears only when the drives lose power (E-stop → power on)"));
    else if (s.drives.present && !s.drives.km1)
        say(4, 2, i18n_gettext("advice", "The drives have no power (KM1 open): press \"Power on\""));
    else if (!strcmp(s.state, "E-stop")) say(5, 1, i18n_gettext("advice", "E-stop released: press \"Reset\" to clear it"));
    else if (!strcmp(s.state, "Alarm")) a.action = alarm_action(s);
    else if (hold && (s.ctl.modal.motion == 140 || s.ctl.modal.motion == 141) && s.probe)
        say(5, 1, i18n_gettext("advice", "The probe touched during a feed hold: press \"Reset\" and probe again - \"Cycle start\" "
                                         "would drive on past the contact"));
    else if (hold && !s.job.stopping) say(8, 2, i18n_gettext("advice", "Feed hold: press \"Cycle start\" to go on"));
    else if (!strcmp(s.state, "Tool") && !s.job.stopping && !s.job.tool_auto) {
        // The tool named is the pending tool change, falling back to the controller's current tool
        // when that is 0.
        a.action = 8;
        a.level = 2;
        sm_fmt(a.message, sizeof a.message,
               i18n_gettext("advice", "Tool change: put T%d in, measure it, then press \"Cycle start\""),
               s.job.tc ? s.job.tc : s.ctl.tool);
    } else if (!strcmp(s.state, "Idle") && (s.homed & 7) != 7 && !s.job.running && !s.example.busy && !s.job.macro.running)
        say(6, 2, i18n_gettext("advice", "The machine is not homed: home it first to set up the machine coordinates"));
    else if (!strcmp(s.state, "Door") && !s.alarm)
        say(0, 2, i18n_gettext("advice", "The guard door is open: close it, then press \"Cycle start\" to go on"));
    return a;
}

// ---- recovery steps ------------------------------------------------------------------------------

static const char *const D_KM1_OPENS = i18n_mark("", "KM1 opens: a drive's ALM clears only when it loses power");
// These detail texts are only marked for translation here; step_add translates them as each step
// is added, so a language change shows on the next rebuild.
static const char *const D_KM1_CLOSES = i18n_mark("", "KM1 closes: the drives have power again");
static const char *const D_KEEPS_17 =
    i18n_mark("", "The controller keeps ALARM:17 after the drives recover: this step cannot be left out");
static const char *const D_HOME_AGAIN =
    i18n_mark("", "The power was off: the actual position is not to be trusted, home again");

// At most 6 steps are kept and later ones are dropped. Action 0 is the jog step: a fixed name, no
// key, and is_action false, so it can never become the current step.
static void step_add(int32_t action, const char *detail)
{
    if (rec.n_steps >= 6) return;
    sm_recovery_step_t &st = rec.steps[rec.n_steps++];
    // Clears whatever the previous build left in this slot.
    memset(&st, 0, sizeof st);
    if (action > 0) {
        sm_copy(st.name, i18n_gettext("action", actions[action].name));
        sm_copy(st.action_text, i18n_gettext("action", actions[action].key_text));
        sm_copy(st.key, actions[action].key);
        st.is_action = true;
    } else {
        sm_copy(st.name, i18n_gettext("action", "Jog off the limit switch"));
        sm_copy(st.action_text, st.name);
    }
    if (detail) sm_copy(st.detail, i18n_gettext("", detail));
}

// One sequence is chosen by priority: drive alarm, then E-stop pressed or ALARM:10, then the
// E-stop state, then no alarm (no steps, no title, no cause), then by alarm code. Example: a drive
// alarm gives five steps: press the E-stop, release it, power on, reset, home.
static void recovery_build(const bridge_state_t &s, bool drive_alarm, const char *advice)
{
    memset(&rec, 0, sizeof rec);
    int32_t code = s.alarm;
    if (drive_alarm) {
        step_add(3, D_KM1_OPENS);
        step_add(2, nullptr);
        step_add(4, D_KM1_CLOSES);
        step_add(5, D_KEEPS_17);
        step_add(6, D_HOME_AGAIN);
    } else if (s.estop_button || code == 10) {
        step_add(2, nullptr);
        step_add(4, D_KM1_CLOSES);
        step_add(5, nullptr);
        step_add(6, D_HOME_AGAIN);
    } else if (!strcmp(s.state, "E-stop")) {
        step_add(5, nullptr);
        step_add(6, nullptr);
    } else if (code == 0) {
        return;
    } else if (code == 1) {
        step_add(5, nullptr);
        step_add(7, nullptr);
        step_add(0, i18n_mark("", "Jog off the limit switch by hand (Manual)"));
        step_add(6, nullptr);
    } else if (code == 3 || code == 8 || code == 9) {
        step_add(5, nullptr);
        step_add(6, nullptr);
    } else if (code == 11) {
        step_add(6, nullptr);
    } else if (code == 17) {
        step_add(5, D_KEEPS_17);
        step_add(6, D_HOME_AGAIN);
    } else {
        step_add(5, nullptr);
        step_add(7, nullptr);
    }
    // The current step is the first action step whose translated name equals that of sm_next_act;
    // both names come from the same lookup, so they compare equal. With no match, or no next
    // action, current stays 0 from the clear above.
    const char *next = sm_next_act ? i18n_gettext("action", actions[sm_next_act].name) : nullptr;
    for (int32_t i = 0; next && i < rec.n_steps; i++)
        if (rec.steps[i].is_action && !strcmp(rec.steps[i].name, next)) {
            rec.current = i;
            break;
        }
    if (code) sm_fmt(rec.title, sizeof rec.title, i18n_gettext("advice", "ALARM:%d recovery steps"), code);
    else sm_copy(rec.title, i18n_gettext("advice", "Recovery steps"));
    // The cause is the bar's advice, replaced below with the drive's own cause when a drive alarm
    // is the reason.
    sm_copy(rec.cause, advice);
    if (!drive_alarm) return;
    int axis = 0;
    // The last axis in XYZ order reporting an alarm is named.
    for (int i = 0; i < 3; i++)
        if (!strcmp(s.drives.state[i], "alarm")) axis = i;
    char detail[200];
    sm_fmt(detail, sizeof detail,
           i18n_gettext("advice", "%c's drive reports ALM: the controller stops all axes, the spindle and the pump."),
           "XYZ"[axis]);
    // An injected fault is credited as the cause only within an hour (3600 s of the monotonic
    // clock) of its injection.
    if (injected.have && plat_now() - injected.at < 3600)
        sm_fmt(rec.cause, sizeof rec.cause,
               i18n_gettext("advice", "Cause: the Diagnostics workspace injected \"%s\" (%s, you). %s"), injected.name,
               injected.clock, detail);
    else sm_fmt(rec.cause, sizeof rec.cause, i18n_gettext("advice", "Cause: %s"), detail);
}

// Refreshes sm_next_act and the recovery steps as well as the bar, so it must run before those are
// read. Without a snapshot an all-zero state is used.
void sm_advise(sm_machine_bar_t *bar)
{
    static const bridge_state_t none = {};
    const bridge_state_t &s = sm_snap.have ? sm_snap.snap : none;
    bar->advice[0] = 0;
    if (s.alarm) {
        sm_fmt(bar->advice, sizeof bar->advice, "ALARM:%d %s", s.alarm, txt_alarm(s.alarm));
        // The hint is added only in the Alarm or E-stop states.
        if (!strcmp(s.state, "Alarm") || !strcmp(s.state, "E-stop")) sm_append(bar->advice, sizeof bar->advice, alarm_hint(s));
    }
    bool drive_alarm = false;
    // A drive alarm counts only when drives are present.
    for (int i = 0; s.drives.present && i < 3; i++) drive_alarm = drive_alarm || !strcmp(s.drives.state[i], "alarm");
    advice_t a = state_advice(s, drive_alarm);
    sm_next_act = a.action;
    // Alarm text wins over the state's message and always shows at level 1.
    if (bar->advice[0]) {
        bar->advice_level = 1;
    } else if (a.message[0]) {
        sm_copy(bar->advice, a.message);
        bar->advice_level = a.level;
    } else {
        sm_copy(bar->advice, i18n_gettext("advice", "No alarm"));
        bar->advice_level = 0;
    }
    sm_copy(bar->next_action, a.action ? i18n_gettext("action", actions[a.action].key_text) : "");
    recovery_build(s, drive_alarm, bar->advice);
    bar->alarm_line[0] = 0;
    if (bar->advice_level == 1) {
        // The alarm line shows only at level 1: the alarm's name when there is one, otherwise the
        // level-1 advice itself, such as E-stop pressed.
        if (s.alarm) sm_fmt(bar->alarm_line, sizeof bar->alarm_line, "ALARM:%d %s", s.alarm, txt_alarm(s.alarm));
        else sm_copy(bar->alarm_line, bar->advice);
    }
    bar->next_step[0] = 0;
    if (a.action)
        sm_fmt(bar->next_step, sizeof bar->next_step, i18n_gettext("advice", "Next step: %s"),
               i18n_gettext("action", actions[a.action].name));
}

// ---- restart from a line ---------------------------------------------------------------------------

sm_runner_t sm_runner = {sgn_tool_start, sgn_tool_busy};

// rview.rev is bumped on every change so a viewer can tell when to redraw; rview_serial starts at
// -1 so the first sm_restart_view call also bumps it.
static sm_restart_view_t rview;
static char restart_advice[240];
static int32_t rview_serial = -1;

// The operation holding the stop line and, through layer, the number of its layer (0 none).
static int32_t restart_find(int32_t *layer)
{
    *layer = 0;
    // Only sections of kind 0 holding the stop line are considered, and the first such section
    // answers. The restart line is the first line of the layer holding the stop, or the section's
    // first line when no layer does. Example: section 100-500 with layers 100-199 and 200-299,
    // stop 250, gives 200 and layer 2. A stop of 0 or less gives 0.
    int32_t stop = sm_stop_line();
    if (stop <= 0) return 0;
    for (int32_t i = 0; i < sm_outl.section_count; i++) {
        const outline_section_t &s = sm_outl.sections[i];
        if (s.kind != 0 || stop < s.first || stop > s.last) continue;
        int32_t line = s.first;
        for (int32_t k = 0; k < s.layer_count; k++) {
            const outline_layer_t &l = sm_outl.layers[s.layer0 + k];
            if (stop >= l.first && stop <= l.last) line = l.first, *layer = k + 1;
        }
        return line;
    }
    return 0;
}

int32_t sm_restart_line(void)
{
    int32_t layer;
    return restart_find(&layer);
}

const char *sm_restart_text(void)
{
    int32_t layer;
    int32_t line = restart_find(&layer);
    restart_advice[0] = 0;
    // With no restart line an empty text is returned.
    if (line <= 0) return restart_advice;
    if (layer)
        sm_fmt(restart_advice, sizeof restart_advice,
               i18n_gettext("outline", "After the recovery: start again from line %s (the start of layer %d); try the start "
                                       "on a copy first"),
               grouped(line), layer);
    else
        sm_fmt(restart_advice, sizeof restart_advice,
               i18n_gettext("outline", "After the recovery: start again from line %s (where this part begins); try the "
                                       "start on a copy first"),
               grouped(line));
    return restart_advice;
}

// The command carries the line as its value; the view waits until sm_restart_take picks up the
// answer, and an earlier try's result is cleared.
void sm_restart_preview(int32_t line)
{
    bridge_cmd_t c;
    memset(&c, 0, sizeof c);
    c.kind = (bridge_cmd_kind_t)30;
    c.value = line;
    bridge_command(&c);
    rview.waiting = true;
    rview.asked_line = line;
    rview.result[0] = 0;
    rview.rev++;
}

void sm_restart_take(void)
{
    char *text = nullptr, *note = nullptr;
    int32_t number = 0;
    // Nothing is changed when no restart answer is ready, so this can be polled.
    if (!bridge_take_restart(&text, &note, &number)) return;
    // The view owns the program text: the previous one is freed before the new one takes its
    // place, while the note is copied and freed at once.
    free(rview.owned);
    rview.owned = text;
    rview.program = text;
    rview.start_line = number;
    sm_copy(rview.note, note ? note : "");
    free(note);
    // Blanks, one final semicolon (either width), and the blanks before it.
    size_t n = strlen(rview.note);
    // Example: "go on ；  " loses its trailing blanks on pass 0, then the 3-byte full-width
    // semicolon, and pass 1 removes the blank before it, leaving "go on". Only one semicolon is
    // removed.
    for (int pass = 0; pass < 2; pass++) {
        while (n > 0 && strchr(" \t\r\n", rview.note[n - 1])) n--;
        if (pass) break;
        if (n >= 1 && rview.note[n - 1] == ';') n--;
        else if (n >= 3 && !memcmp(rview.note + n - 3, "；", 3)) n -= 3;
        else break;
    }
    rview.note[n] = 0;
    rview.waiting = false;
    rview.rev++;
}

// Any failure (no result, text that does not parse, no structuredContent, no report hook, or a
// hook returning false) gives the "no report" text with the error, or "?" when there is none.
void sm_restart_done(uintptr_t value, const char *result, const char *error)
{
    (void)value;
    char err[160];
    json_node *root = result ? json_parse(result, err, sizeof err) : nullptr;
    json_node *content = json_get(root, "structuredContent");
    rview.trying = false;
    if (!content || !sm_sim_report || !sm_sim_report(content, rview.result, sizeof rview.result))
        sm_fmt(rview.result, sizeof rview.result, i18n_gettext("restart", "The simulation gave no report: %s"),
               error && error[0] ? error : "?");
    json_free(root);
    rview.rev++;
}

bool sm_restart_try(void)
{
    // Refused without a program, while a try is running, without a runner, or while the runner
    // reports busy.
    if (!rview.program || rview.trying || !sm_runner.start || (sm_runner.busy && sm_runner.busy())) return false;
    jb_buf b = {};
    jb_puts(&b, "{\"gcode\":");
    jb_str(&b, rview.program);
    // The arguments are {"gcode": <program>, "budget_s": 40}.
    jb_puts(&b, ",\"budget_s\":40}");
    char *args = jb_take(&b);
    if (!args) return false;
    bool started = sm_runner.start("program_simulate", args, sm_restart_done, 0);
    free(args);
    // trying is set only when the runner accepted the call; sm_restart_done clears it again.
    rview.trying = started;
    rview.result[0] = 0;
    rview.rev++;
    return started;
}

const sm_restart_view_t *sm_restart_view(void)
{
    // A language change bumps rev so the relabelled view is redrawn.
    if (rview_serial != i18n_serial()) {
        rview_serial = i18n_serial();
        rview.rev++;
    }
    sm_copy(rview.preview_label, i18n_gettext("restart", "Preview the start"));
    sm_copy(rview.try_label, i18n_gettext("restart", "Try on a copy"));
    sm_copy(rview.close_label, i18n_gettext("restart", "Close"));
    sm_copy(rview.advice, sm_restart_text());
    // The status is chosen in priority order: waiting, trying, the try's result, the computed
    // start line, or nothing; rev moves only when the text really changes.
    char status[200];
    if (rview.waiting) sm_copy(status, i18n_gettext("restart", "Working the restart out…"));
    else if (rview.trying) sm_copy(status, i18n_gettext("restart", "Running on a copy…"));
    else if (rview.result[0]) sm_copy(status, rview.result);
    else if (rview.program) sm_fmt(status, sizeof status, i18n_gettext("restart", "It starts at line %s"), grouped(rview.start_line));
    else status[0] = 0;
    if (strcmp(status, rview.status)) {
        sm_copy(rview.status, status);
        rview.rev++;
    }
    return &rview;
}
