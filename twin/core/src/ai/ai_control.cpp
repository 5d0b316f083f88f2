// The assistant's operator panel: one machine_control call performs one operator action on a
// machine - homing, unlocking, reset, hold and cycle start, stopping, a move, the main switch, the
// E-stop, a fresh practice machine, the window's clock, the overrides - with the user's yes on the
// window for each change, and answers with the machine's state afterwards.
#include "ai/ai_control.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

#include "ai/ai_bgm.h"
#include "ai/ai_helpers.h"
#include "ai/ai_machines.h"
#include "ai/ai_mdi.h"
#include "ai/ai_osrc.h"
#include "ai/ai_status.h"
#include "ai/ai_twin.h"
#include "board/ctl.h"
#include "foundation/i18n.h"
#include "foundation/json.h"
#include "foundation/plat.h"

// The JSON schema of machine_control's arguments: only action is required and no other keys are
// allowed. Its action enum, MC_ACTIONS and the branches of t_machine_control and mc_perform name
// the same seventeen actions, so a new action goes into all of them.
const char MACHINE_CONTROL_INPUT[] =
    "{\"type\":\"object\",\"properties\":{\"action\":{\"type\":\"string\",\"enum\":[\"home\",\"unlock\",\"reset\",\"hol"
    "d\",\"resume\",\"stop\",\"move\",\"power_on\",\"power_off\",\"estop\",\"estop_release\",\"restart\",\"speed\",\"t"
    "o_end\",\"pause_sim\",\"resume_sim\",\"override\"]},\"machine\":{\"type\":\"string\"},\"feed\":{\"type\":\"number"
    "\"},\"spindle\":{\"type\":\"number\"},\"rapid\":{\"type\":\"number\",\"enum\":[25,50,100]},\"factor\":{\"type\":"
    "\"number\"},\"on\":{\"type\":\"boolean\",\"default\":true},\"x\":{\"type\":\"number\"},\"y\":{\"type\":\"numbe"
    "r\"},\"z\":{\"type\":\"number\"},\"frame\":{\"type\":\"string\",\"enum\":[\"work\",\"machine\"],\"default\":\"wor"
    "k\"},\"safe_z\":{\"type\":\"boolean\",\"default\":true},\"force\":{\"type\":\"boolean\",\"default\":false},\"driv"
    "e\":{\"type\":\"string\",\"enum\":[\"L0\",\"L1\",\"L2\",\"L3\"]}},\"required\":[\"action\"],\"additionalPropert"
    "ies\":false}";
// The schema of the tool's answer; action, did, status and next are the fields mc_answer writes.
const char MACHINE_CONTROL_OUTPUT[] =
    "{\"type\":\"object\",\"properties\":{\"machine\":{\"type\":\"object\"},\"notice\":{\"type\":\"string\"},\"status\":{\"t"
    "ype\":\"object\",\"properties\":{\"state\":{\"type\":\"string\"},\"homed\":{\"type\":\"boolean\"},\"alarm\":{},\"virtua"
    "l_time_s\":{\"type\":\"number\"}}},\"action\":{\"type\":\"string\"},\"did\":{\"type\":\"array\",\"items\":{\"type\":\"st"
    "ring\"}},\"next\":{\"type\":\"string\"}}}";

namespace {

// The list that mc_known matches against and that the fail message shows. Entries are separated by
// exactly ", ", which mc_known's word-start test relies on. "restart" is listed though
// t_machine_control routes it before the check.
const char *const MC_ACTIONS = "home, unlock, reset, hold, resume, stop, move, power_on, power_off, estop, estop_release, "
                               "restart, speed, to_end, pause_sim, resume_sim, override";

// What one call knows of the machine and what it did.
struct mc_state {
    // The action word as given; mc_perform dispatches on it and mc_answer echoes it.
    const char *action;
    // Read once by mc_read from the state before the action: homed holds only when the frame's
    // homed value equals 7, and idle only for the state "Idle".
    bool homed, idle;
    // mains reads as 1 when the frame has no mains value, so only an explicit 0 makes power_on
    // switch the main switch. alarm holds the alarm number only while the state is "Alarm", and 0
    // otherwise.
    int mains, alarm;
    // When set, resume refuses to send cycle start.
    bool probe_hold;
    // The Z entry of the controller's home position; a move's safe-Z line goes to this height in
    // machine coordinates.
    double home_z;
    // The did list's items as JSON text; they are joined into the answer's "did" array and its
    // sentence, and t_machine_control frees them.
    jb_buf did;
    // Non-empty text goes out as "next". mc_move also marks the call an error when it fills this,
    // while reset, power_on and estop_release fill it as plain advice.
    char next[300];
};

// Reads a boolean argument that also takes a number, where any nonzero value is true; a missing
// key or null args gives def.
bool mc_flag(const json_node *args, const char *key, bool def)
{
    json_node *v = args ? json_get(const_cast<json_node *>(args), key) : nullptr;
    if (!v) return def;
    if (v->kind == JSON_NUMBER) return json_num(v, 0) != 0;
    return json_flag(v, def);
}

// Sends one real-time command named by byte and drops the answer, so a failure here is not
// reported. byte goes into the JSON unescaped, and each caller in this file passes a fixed word
// ("reset", "!" or "~").
void mc_rt(ai_call *c, const char *byte)
{
    char text[80];
    // The request is formatted here and passed through "%s", so rq's own formatting sees no format
    // characters in it.
    snprintf(text, sizeof text, "{\"cmd\":\"rt\",\"byte\":\"%s\"}", byte);
    json_free(rq(c, "%s", 30, text));
}

// Sets a named input of the twin (mains, estop, start); the answer is dropped, as in mc_rt.
void mc_input(ai_call *c, const char *name, int value)
{
    json_free(rq(c, "{\"cmd\":\"input\",\"name\":\"%s\",\"value\":%d}", 30, name, value));
}

// A momentary press: start goes to 1, stays there across settle(c, 0.1), then goes back to 0, as a
// push button would.
void mc_start_pulse(ai_call *c)
{
    mc_input(c, "start", 1);
    settle(c, 0.1);
    mc_input(c, "start", 0);
}

// The user's yes for a question with nothing to fill in.
bool mc_ask(ai_call *c, const char *kind, const char *question)
{
    // The untranslated question and its translation go to confirm_ask together; callers mark the
    // text with i18n_mark.
    return confirm_ask(c, kind, question, i18n_gettext("ai", question), false);
}

// True only when the call has a machine and that machine's twin is the window's.
bool mc_is_window(const ai_call *c) { return c->machine && ai_twin_is_window(c->machine->twin); }

// ---- restart ----------------------------------------------------------------------------------

int mc_restart(ai_call *c)
{
    // The name comes from "machine", else from "twin", else it is "sandbox".
    const char *name = arg_str(c->args, "machine", arg_str(c->args, "twin", "sandbox"));
    // The window's machine is refused before any slot is taken.
    if (!strcmp(name, "window"))
        return fail(c, "the window's machine is the user's: it is not restarted by the AI (a practice machine is, e.g. "
                       "\"sandbox\")");
    const char *drive = arg_str(c->args, "drive", nullptr);
    // drive, when given, must be exactly one of L0 .. L3.
    if (drive && strcmp(drive, "L0") && strcmp(drive, "L1") && strcmp(drive, "L2") && strcmp(drive, "L3"))
        return fail(c, "drive: L0, L1, L2 or L3");
    if (!acquire_slot_as(c, name, false)) return 0;
    ai_machine *m = c->machine;
    // Under the pool lock the drive model is stored, the design part is cleared and the old twin
    // is unlinked. Its generation is read in the same section, so other calls that look at the
    // slot under the lock find no twin while the old one closes.
    plat_mutex_lock(pool.lock);
    if (drive) snprintf(m->drive_model, sizeof m->drive_model, "%s", drive);
    ai_twin *old = m->twin;
    uint32_t gen = m->generation;
    m->twin = nullptr;
    m->design_part[0] = 0;
    plat_mutex_unlock(pool.lock);
    // The old generation's end is reported only when that twin was alive and its generation is
    // above 0; the close happens in any case.
    if (old && ai_twin_alive(old) && gen > 0) gen_ended(m->name, gen, "restarted on request");
    ai_twin_close(old);
    // ensure_twin with true builds the new twin, and the news text then shows its generation.
    if (!ensure_twin(c, true)) return 0;
    plat_mutex_lock(pool.lock);
    snprintf(m->news, sizeof m->news,
             "The practice machine \"%s\" was restarted as asked (generation %u): powered up, not homed, nothing on the "
             "table.", m->name, m->generation);
    plat_mutex_unlock(pool.lock);
    machine_block(c, m);
    jb_puts(&c->out, "{\"restarted\":true,\"twin\":");
    jb_str(&c->out, m->name);
    jb_puts(&c->out, ",\"controller\":");
    jb_str(&c->out, ai_twin_banner(m->twin));
    jb_puts(&c->out, ",\"drive_model\":");
    // The drive model shown is the machine's own, else the pool's, else "archive default".
    jb_str(&c->out, m->drive_model[0] ? m->drive_model : pool.drive_model[0] ? pool.drive_model : "archive default");
    jb_puts(&c->out, "}");
    say(c, "A fresh KR-5 twin '%s': powered up, not homed, empty table.", m->name);
    return 1;
}

// ---- home and unlock --------------------------------------------------------------------------

bool mc_home(ai_call *c, mc_state *s)
{
    // force is read with mc_flag, so a 1 counts as true.
    bool force = mc_flag(c->args, "force", false);
    // When the machine is already homed and idle and force is not set, no question is asked and
    // the did list says why.
    if (s->homed && s->idle && !force) {
        did(&s->did, "nothing: already homed and idle (force: true homes again)");
        return true;
    }
    if (!mc_ask(c, "home", i18n_mark("ai", "Home the machine (reset and unlock first if it is in an alarm)"))) return false;
    // When the machine is not both homed and idle, ready_did does the work and its result becomes
    // the action's. The plain $H below is sent only when force re-homes a machine that is already
    // homed and idle.
    if (!(s->homed && s->idle)) return ready_did(c, &s->did);
    did(&s->did, "home ($H)");
    json_free(rq(c, "{\"cmd\":\"line\",\"text\":\"$H\"}", 30));
    // Waits up to 120 s for Idle. On failure the message names the twin's error, or the 120 s
    // limit when there is no error.
    if (!until(c, "idle", 120, 120)) return fail(c, "homing did not finish (%s)", c->twin_error[0] ? c->twin_error : "120 s");
    return true;
}

// The latest time MDI lines may wait. On the window it is the wait limit less 3 s from now (with
// wait_max() at 30, now + 27 s); practice machines get no limit.
double mc_deadline(const ai_call *c) { return mc_is_window(c) ? plat_now() + wait_max() - 3 : INFINITY; }

bool mc_unlock(ai_call *c, mc_state *s)
{
    if (!mc_ask(c, "unlock", i18n_mark("ai", "Unlock the machine ($X) without homing"))) return false;
    // For alarms 1 and 2, a reset and a 0.5 s settle come before $X, as the did text says.
    if (s->alarm == 1 || s->alarm == 2) {
        did(&s->did, "reset (Ctrl-X): after a limit alarm the controller takes nothing else");
        mc_rt(c, "reset");
        settle(c, 0.5);
    }
    did(&s->did, "unlock ($X)");
    // $X goes through mdi_lines, which reports whether the line was sent, answered or refused; its
    // echo goes into a scratch buffer that is thrown away.
    const char *line[] = {"$X"};
    jb_buf scratch = {};
    mdi_send r = {};
    mdi_lines(c, line, 1, &scratch, &r, 30, mc_deadline(c));
    jb_free(&scratch);
    // If $X was not sent or not answered, the call fails and points to machine_status.
    if (r.not_answered || r.not_sent) return fail(c, "the controller did not answer $X (machine_status shows its state)");
    if (r.refused) {
        // Doc and next are looked up only for codes of 0 and above; a negative refused_code
        // carries no error number.
        const char *doc = r.refused_code >= 0 ? ctl_error_doc(r.refused_code) : nullptr;
        const char *next = r.refused_code >= 0 ? error_next(r.refused_code) : nullptr;
        return fail(c, "the controller refused $X: error:%d %s%s%s", r.refused_code, doc ? doc : "", next ? " - " : "",
                    next ? next : "");
    }
    return true;
}

// ---- move -------------------------------------------------------------------------------------

bool mc_move(ai_call *c, mc_state *s)
{
    json_node *x = json_get(c->args, "x"), *y = json_get(c->args, "y"), *z = json_get(c->args, "z");
    double v[3];
    // Only numeric axes count; an axis left out becomes NaN, which mc_move_lines reads as "stays".
    bool given[3] = {x && x->kind == JSON_NUMBER, y && y->kind == JSON_NUMBER, z && z->kind == JSON_NUMBER};
    for (int i = 0; i < 3; i++) v[i] = given[i] ? json_num(i == 0 ? x : i == 1 ? y : z, 0) : NAN;
    if (!given[0] && !given[1] && !given[2]) return fail(c, "move wants x, y and/or z (mm)");
    const char *frame = arg_str(c->args, "frame", "work");
    if (strcmp(frame, "work") && strcmp(frame, "machine"))
        return fail(c, "frame: \"work\" (G54, the default) or \"machine\" (MPos)");
    // Checked after the arguments, so argument errors are reported before the homing state.
    if (!s->homed) return fail(c, "the machine is not homed: machine_control {action: \"home\"} first");
    std::string lines[3];
    // feed defaults to 0, which yields G0 rapid lines; safe_z defaults to true.
    int n = mc_move_lines(v, !strcmp(frame, "machine"), arg_num(c->args, "feed", 0), mc_flag(c->args, "safe_z", true),
                          s->home_z, lines);
    // The question shows the first line and, when there is more than one line, the last one after
    // "; ".
    if (!confirm(c, "mdi", i18n_mark("ai", "Move the machine: %s%s%s"), lines[0].c_str(), n > 1 ? "; " : "",
                 n > 1 ? lines[n - 1].c_str() : ""))
        return false;
    const char *texts[3];
    for (int i = 0; i < n; i++) texts[i] = lines[i].c_str();
    // The answer object is opened here and left open after the comma at the "," below. mc_answer
    // then finds c->out non-empty, adds no "{", and goes on with "action".
    jb_puts(&c->out, "{\"lines\":");
    mdi_send r = {};
    // mdi_lines writes the "lines" value into c->out and stops at the window's deadline.
    mdi_lines(c, texts, n, &c->out, &r, 120, mc_deadline(c));
    jb_puts(&c->out, ",");
    // Waits for Idle whatever mdi_lines reported; the wait's own result is not checked.
    until(c, "idle", 120, 120);
    // Every line is listed as done, including any that come after a refused line.
    for (int i = 0; i < n; i++) did(&s->did, texts[i]);
    // A refused line with a code of 0 or above is a controller error:N. A negative code is an
    // alarm whose number is the code negated, e.g. -1 gives ALARM:1.
    if (r.refused && r.refused_code >= 0) {
        const char *doc = ctl_error_doc(r.refused_code), *next = error_next(r.refused_code);
        snprintf(s->next, sizeof s->next, "line %d was refused: error:%d %s%s%s", r.refused_line, r.refused_code,
                 doc ? doc : "", next ? " - " : "", next ? next : "");
    } else if (r.refused) {
        const char *doc = ctl_alarm_doc(-r.refused_code);
        snprintf(s->next, sizeof s->next, "line %d ran into ALARM:%d %s - %s", r.refused_line, -r.refused_code,
                 doc ? doc : "?", mdi_alarm_next(-r.refused_code));
    } else if (r.not_sent || r.not_answered) {
        snprintf(s->next, sizeof s->next, "the move did not finish");
    }
    // Any of these outcomes marks the call an error but still returns true, so mc_answer reports
    // the state and the next text.
    if (s->next[0]) c->is_error = 1;
    return true;
}

// ---- the window's clock -----------------------------------------------------------------------

bool mc_clock(ai_call *c, mc_state *s)
{
    const char *action = s->action;
    // Only the window's machine has a clock to change.
    if (!mc_is_window(c))
        return fail(c, "%s is the window's clock: a practice machine runs as fast as it can already (lockstep)", action);
    char request[120], words[200];
    if (!strcmp(action, "speed")) {
        json_node *f = json_get(c->args, "factor");
        // A missing or non-numeric factor becomes NaN, which fails every comparison below and so
        // is refused.
        double factor = f && f->kind == JSON_NUMBER ? f->number : NAN;
        // Allowed factors are exactly 0 or 0.5 .. 1000. E.g. 0.3 and 2000 fail, while 100 passes
        // and is noted as lite.
        if (!(factor == 0 || (factor >= 0.5 && factor <= 1000)))
            return fail(c, "speed wants factor: 0.5 .. 1000 times real time, or 0 for the fastest the computer goes");
        snprintf(request, sizeof request, "{\"cmd\":\"factor\",\"factor\":%g}", factor);
        if (factor == 0) snprintf(words, sizeof words, "speed: the fastest (the window's picture 10 frames a second)");
        else snprintf(words, sizeof words, "speed: x%g%s", factor, factor >= 100 ? " (lite: what only the views see thinned)" : "");
    } else if (!strcmp(action, "to_end")) {
        bool on = mc_flag(c->args, "on", true);
        // Turning to_end on asks the user; turning it off does not.
        if (on && !mc_ask(c, "run", i18n_mark("ai", "Compute the program to its end, not shown frame by frame (started "
                                                     "if it is only loaded)")))
            return false;
        snprintf(request, sizeof request, "{\"cmd\":\"to_end\",\"on\":%s}", on ? "true" : "false");
        snprintf(words, sizeof words, "%s",
                 on ? "computing the program to its end (machine_status / run_status show how far it is)"
                    : "stopped computing to the end: the program stopped there, as Stop");
    } else {
        bool pause = !strcmp(action, "pause_sim");
        // pause_sim goes ahead without a question; resume_sim asks first.
        if (!pause && !mc_ask(c, "run", i18n_mark("ai", "Let the paused simulation go on"))) return false;
        snprintf(request, sizeof request, "{\"cmd\":\"pause\",\"on\":%s}", pause ? "true" : "false");
        snprintf(words, sizeof words, "%s",
                 pause ? "the simulation paused: virtual time stands, the machine where it is" : "the simulation goes on");
    }
    // The request built above goes through "%s", as in mc_rt.
    json_node *a = rq(c, "%s", 30, request);
    if (!a) return fail(c, "%s: %s", action, c->twin_error);
    json_free(a);
    did(&s->did, words);
    // The 0.2 s settle comes before mc_answer reads the state.
    settle(c, 0.2);
    return true;
}

// ---- overrides --------------------------------------------------------------------------------

bool mc_override(ai_call *c, mc_state *s)
{
    // -1 marks a value as not given; mc_override_bytes skips values below 0 the same way.
    double want[3] = {-1, -1, -1};   // feed, spindle, rapid
    const char *keys[3] = {"feed", "spindle", "rapid"};
    int given = 0;
    for (int i = 0; i < 3; i++) {
        json_node *v = json_get(c->args, keys[i]);
        if (!v) continue;
        // A key that is present but not a finite number fails the whole call.
        if (v->kind != JSON_NUMBER || !std::isfinite(v->number))
            return fail(c, "override: feed and spindle 10 .. 200 %%, rapid 25, 50 or 100 %% (numbers)");
        want[i] = v->number;
        given++;
    }
    if (!given)
        return fail(c, "override wants feed (10 .. 200 %%), spindle (10 .. 200 %%) and/or rapid (25, 50 or 100 %%)");
    // feed and spindle must be 10 .. 200, and rapid only 25, 50 or 100; e.g. feed 5 or rapid 75
    // fail.
    bool bad = (want[0] >= 0 && (want[0] < 10 || want[0] > 200)) || (want[1] >= 0 && (want[1] < 10 || want[1] > 200)) ||
               (want[2] >= 0 && want[2] != 25 && want[2] != 50 && want[2] != 100);
    if (bad) return fail(c, "override: feed and spindle 10 .. 200 %%, rapid 25, 50 or 100 %%");
    // A paused simulation is refused; a state that cannot be read counts as not paused.
    json_node *st = rq(c, "{\"cmd\":\"state\"}", 60);
    bool paused = st && jnum(json_get(st, "frame"), "paused", 0) != 0;
    json_free(st);
    if (paused)
        return fail(c, "the simulation on %s is paused: resume it (machine_control resume_sim) before the overrides", who(c));
    if (!mc_ask(c, "run", i18n_mark("ai", "Set the overrides (feed, spindle, rapid) as the AI asks"))) return false;
    // 39 is the most mc_override_bytes can write: 19 each for feed and spindle (at 199 %) and one
    // for rapid.
    uint8_t bytes[39];
    int n = mc_override_bytes(want[0], want[1], want[2], bytes);
    for (int i = 0; i < n; i++) {
        json_node *a = rq(c, "{\"cmd\":\"rt\",\"byte\":\"0x%02X\"}", 30, bytes[i]);
        if (!a) return fail(c, "override: %s", c->twin_error);
        json_free(a);
        // A 0.05 s settle follows every 8 bytes except the last; e.g. 19 bytes get pauses after
        // the 8th and the 16th.
        if ((i + 1) % 8 == 0 && i + 1 < n) settle(c, 0.05);
    }
    settle(c, 0.2);
    char asked[80] = "";
    size_t used = 0;
    const char *fmts[3] = {"feed %.0f %% ", "spindle %.0f %% ", "rapid %.0f %% "};
    for (int i = 0; i < 3; i++)
        if (want[i] >= 0) used += snprintf(asked + used, sizeof asked - used, fmts[i], want[i]);
    json_node *after = rq(c, "{\"cmd\":\"state\"}", 60);
    json_node *f = json_get(after, "frame");
    // The frame lists the overrides as feed, rapid, spindle (ctl.ov.0..2), so have[] is reordered
    // here to feed, spindle, rapid to match want[]. A missing value reads as -1.
    int have[3] = {(int)jnum(f, "ctl.ov.0", -1), (int)jnum(f, "ctl.ov.2", -1), (int)jnum(f, "ctl.ov.1", -1)};
    bool differs = false;
    // A given value differs when its rounded percentage is not the controller's; when the state
    // cannot be read, nothing is compared.
    for (int i = 0; after && i < 3; i++) differs = differs || (want[i] >= 0 && (int)lround(want[i]) != have[i]);
    json_free(after);
    char words[300];
    if (differs) {
        // A mismatch marks the call an error, but the action still returns true so mc_answer
        // reports the state.
        c->is_error = 1;
        snprintf(words, sizeof words, "override: %sasked, the controller has feed %d %%, rapid %d %%, spindle %d %% (the "
                 "real-time bytes, %d of them: some were not taken)", asked, have[0], have[2], have[1], n);
    } else {
        snprintf(words, sizeof words, "override: %s(the controller's real-time bytes, %d of them)", asked, n);
    }
    did(&s->did, words);
    return true;
}

// ---- the other actions ------------------------------------------------------------------------

bool mc_perform(ai_call *c, mc_state *s)
{
    // home, unlock, move, override and the clock actions go to their own functions, and the rest
    // are handled here. reset, hold, stop, power_off and estop ask nothing; resume, power_on and
    // estop_release ask first.
    const char *a = s->action;
    if (!strcmp(a, "home")) return mc_home(c, s);
    if (!strcmp(a, "unlock")) return mc_unlock(c, s);
    if (!strcmp(a, "move")) return mc_move(c, s);
    if (!strcmp(a, "override")) return mc_override(c, s);
    if (!strcmp(a, "speed") || !strcmp(a, "to_end") || !strcmp(a, "pause_sim") || !strcmp(a, "resume_sim"))
        return mc_clock(c, s);
    if (!strcmp(a, "reset")) {
        did(&s->did, "reset (Ctrl-X)");
        mc_rt(c, "reset");
        settle(c, 0.5);
        snprintf(s->next, sizeof s->next, "after a reset in motion the position is lost: machine_control {action: \"home\"}");
    } else if (!strcmp(a, "hold")) {
        did(&s->did, "feed hold (!)");
        mc_rt(c, "!");
        settle(c, 0.3);
    } else if (!strcmp(a, "resume")) {
        // probe_hold comes from the state read before the action.
        if (s->probe_hold)
            return fail(c, "held on a probing move (G38.2/G38.3) with the probe touched: some controllers drive on past "
                           "the contact on cycle start, up to the G38 target - machine_control {action: \"reset\"}, then "
                           "probe again");
        if (!mc_ask(c, "run", i18n_mark("ai", "Resume (cycle start)"))) return false;
        did(&s->did, "cycle start (~)");
        mc_rt(c, "~");
        settle(c, 0.3);
    } else if (!strcmp(a, "stop")) {
        did(&s->did, "stop the program (feed hold, stand still, reset)");
        json_free(rq(c, "{\"cmd\":\"job_stop\",\"why\":\"machine_control stop\"}", 30));
        // Waits up to 60 s for Idle after job_stop; the wait's result is not checked.
        until(c, "idle", 60, 60);
    } else if (!strcmp(a, "power_on")) {
        if (!mc_ask(c, "power", i18n_mark("ai", "Switch the machine on (main switch, then the \"Power on\" button)")))
            return false;
        // The main switch is turned on only when the state read before the action showed it off.
        // START is pulsed in either case, followed by a 3 s settle.
        if (s->mains == 0) {
            did(&s->did, "main switch on (QF1)");
            mc_input(c, "mains", 1);
            settle(c, 0.5);
        }
        did(&s->did, "START (KM1: drives and spindle powered)");
        mc_start_pulse(c);
        settle(c, 3);
        snprintf(s->next, sizeof s->next, "after power-on the controller wants homing: machine_control {action: \"home\"}");
    } else if (!strcmp(a, "power_off")) {
        did(&s->did, "main switch off (QF1)");
        mc_input(c, "mains", 0);
        settle(c, 0.3);
    } else if (!strcmp(a, "estop")) {
        did(&s->did, "E-stop pressed");
        mc_input(c, "estop", 1);
        settle(c, 0.2);
    } else if (!strcmp(a, "estop_release")) {
        if (!mc_ask(c, "power", i18n_mark("ai", "Release the E-stop and power on again (the \"Power on\" button, then "
                                                 "reset)")))
            return false;
        did(&s->did, "E-stop released");
        // The release runs in order: estop to 0, a START pulse, 1.5 s, then a reset and 0.5 s.
        // Each step is listed in did as it goes.
        mc_input(c, "estop", 0);
        settle(c, 0.2);
        did(&s->did, "START (KM1)");
        mc_start_pulse(c);
        settle(c, 1.5);
        did(&s->did, "reset (Ctrl-X)");
        mc_rt(c, "reset");
        settle(c, 0.5);
        snprintf(s->next, sizeof s->next, "the position is lost after an E-stop: machine_control {action: \"home\"}");
    }
    return true;
}

// Matches action as a whole word in MC_ACTIONS. A hit counts only when it starts the list or
// follows ", ", and ends at a comma or at the list's end; otherwise the search goes on past it.
// E.g. "set" is found inside "reset", fails the start test, and is unknown. An empty action is
// unknown because n is 0.
bool mc_known(const char *action)
{
    size_t n = strlen(action);
    for (const char *p = MC_ACTIONS; n && (p = strstr(p, action)); p += n) {
        bool starts = p == MC_ACTIONS || p[-2] == ',';
        bool ends = p[n] == 0 || p[n] == ',';
        if (starts && ends) return true;
    }
    return false;
}

void mc_read(mc_state *s, const json_node *f)
{
    s->homed = jnum(f, "homed", 0) == 7;
    const char *state = jstr(f, "state", "");
    s->idle = !strcmp(state, "Idle");
    s->mains = (int)jnum(f, "mains", 1);
    s->alarm = !strcmp(state, "Alarm") ? (int)jnum(f, "alarm", 0) : 0;
    s->probe_hold = jflag(f, "probe_hold");
    // ctl.home.2 is the Z home height; it reads as 0 when the frame lacks it.
    s->home_z = jnum(f, "ctl.home.2", 0);
}

// The final state, the result and the sentence; false when the state cannot be read.
bool mc_answer(ai_call *c, mc_state *s)
{
    // A second state read, after the action. If it fails, whatever the action did still stands,
    // but the call fails.
    json_node *a = rq(c, "{\"cmd\":\"state\"}", 60);
    if (!a) return fail(c, "%s", c->twin_error);
    json_node *f = json_get(a, "frame");
    note_status(c, f);
    // The object is opened here only when c->out is empty; mc_move leaves an open object that ends
    // in a comma.
    if (!c->out.len) jb_puts(&c->out, "{");
    jb_puts(&c->out, "\"action\":");
    jb_str(&c->out, s->action);
    jb_puts(&c->out, ",\"did\":[");
    // The did items are already JSON text and go in as they are.
    if (s->did.len) jb_puts(&c->out, s->did.text);
    jb_puts(&c->out, "],\"status\":");
    put_status_view(&c->out, f, mc_is_window(c));
    const char *state = jstr(f, "state", "?");
    int alarm = !strcmp(state, "Alarm") ? (int)jnum(f, "alarm", 0) : 0;
    // For alarm 11, when the action left no advice, the answer advises homing.
    if (alarm == 11 && !s->next[0])
        snprintf(s->next, sizeof s->next, "the controller wants homing: machine_control {action: \"home\"}");
    if (s->next[0]) {
        jb_puts(&c->out, ",\"next\":");
        jb_str(&c->out, s->next);
    }
    jb_puts(&c->out, "}");
    char alarm_words[200] = "";
    if (alarm) {
        const char *doc = ctl_alarm_doc(alarm);
        snprintf(alarm_words, sizeof alarm_words, " (ALARM:%d, %s)", alarm, doc ? doc : "?");
    }
    // The sentence says FAILED when any step set is_error, and NOT homed unless the final homed
    // value is 7.
    say(c, "%s on %s: %s (%s). Now %s%s, %s.%s%s", s->action, who(c), c->is_error ? "FAILED" : "done",
        s->did.text ? s->did.text : "", *state ? state : "?", alarm_words, jnum(f, "homed", 0) == 7 ? "homed" : "NOT homed",
        s->next[0] ? " Next: " : "", s->next);
    json_free(a);
    return true;
}

}   // namespace

// Each given feed or spindle percentage is reached from 100 %: first the byte that sets 100 %
// (0x90 for feed, 0x99 for spindle), then tens steps (base+1 up, base+2 down), then ones steps
// (base+3 up, base+4 down). E.g. feed 135 gives d = 35: 0x90, three 0x91 and five 0x93, nine bytes
// in all. Spindle 80 gives 0x99 and two 0x9B.
int mc_override_bytes(double feed, double spindle, double rapid, uint8_t out[39])
{
    int n = 0;
    const double values[2] = {feed, spindle};
    const uint8_t base[2] = {0x90, 0x99};
    for (int k = 0; k < 2; k++) {
        // A value below 0 is not given. Values are rounded with lround, so 134.6 counts as 135.
        if (values[k] < 0) continue;
        out[n++] = base[k];
        long d = lround(values[k]) - 100;
        for (long t = labs(d) / 10; t > 0; t--) out[n++] = (uint8_t)(base[k] + (d > 0 ? 1 : 2));
        for (long u = labs(d) % 10; u > 0; u--) out[n++] = (uint8_t)(base[k] + (d > 0 ? 3 : 4));
    }
    // Rapid 100, 50 and 25 give 0x95, 0x96 and 0x97; any other rapid value gives no byte.
    if (rapid == 100) out[n++] = 0x95;
    else if (rapid == 50) out[n++] = 0x96;
    else if (rapid == 25) out[n++] = 0x97;
    return n;
}

// Builds up to three lines in order: the safe-Z lift, the X/Y move, then Z last. G90 marks the
// work frame and G53 the machine frame. feed > 0 gives G1 with F rounded to a whole number,
// otherwise G0. E.g. target (10, NaN, -2) in the work frame with feed 0, safe_z and home_z -1
// gives "G53 G0 Z-1.000", "G90 G0 X10.0000", "G90 G0 Z-2.0000". A Z-only target gives one line and
// no lift.
int mc_move_lines(const double target[3], bool machine, double feed, bool safe_z, double home_z, std::string out[3])
{
    const char *prefix = machine ? "G53 " : "G90 ";
    char motion[8], f[32] = "", part[64];
    snprintf(motion, sizeof motion, "%s", feed > 0 ? "G1" : "G0");
    if (feed > 0) snprintf(f, sizeof f, " F%.0f", feed);
    bool xy = !std::isnan(target[0]) || !std::isnan(target[1]);
    int n = 0;
    // The lift goes to home_z in machine coordinates whatever the frame, and only when X or Y
    // moves.
    if (xy && safe_z) {
        snprintf(part, sizeof part, "G53 G0 Z%.3f", home_z);
        out[n++] = part;
    }
    if (xy) {
        char words[80] = "";
        size_t used = 0;
        if (!std::isnan(target[0])) used += snprintf(words + used, sizeof words - used, " X%.4f", target[0]);
        if (!std::isnan(target[1])) snprintf(words + used, sizeof words - used, " Y%.4f", target[1]);
        char line[160];
        snprintf(line, sizeof line, "%s%s%s%s", prefix, motion, words, f);
        out[n++] = line;
    }
    if (!std::isnan(target[2])) {
        char line[160];
        snprintf(line, sizeof line, "%s%s Z%.4f%s", prefix, motion, target[2], f);
        out[n++] = line;
    }
    return n;
}

int t_machine_control(ai_call *c)
{
    const char *action = arg_str(c->args, "action", "");
    // restart is routed first, before the action check and use_twin, because it builds its own
    // twin.
    if (!strcmp(action, "restart")) return mc_restart(c);
    if (!mc_known(action)) return fail(c, "machine_control wants action: %s", MC_ACTIONS);
    if (!use_twin(c, true)) return 0;
    // hold, stop and estop are flagged as stopping actions for shadow_refuses.
    bool stopping = !strcmp(action, "hold") || !strcmp(action, "stop") || !strcmp(action, "estop");
    if (shadow_refuses(c, stopping)) return 0;
    // The state before the action feeds mc_read, and every decision mc_perform makes rests on this
    // one reading.
    json_node *first = rq(c, "{\"cmd\":\"state\"}", 60);
    if (!first) return fail(c, "%s", c->twin_error);
    mc_state s = {};
    s.action = action;
    json_node *f = json_get(first, "frame");
    note_status(c, f);
    mc_read(&s, f);
    json_free(first);
    // mc_answer runs only when mc_perform returns true; a declined question or a fail ends the
    // call without the final state.
    bool ok = mc_perform(c, &s) && mc_answer(c, &s);
    jb_free(&s.did);
    return ok;
}
