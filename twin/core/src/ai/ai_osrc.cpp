// Setup sources and what is done with them: where a hidden copy comes from, taking and preparing
// the copy, making a machine ready to run (reset, unlock, home) and starting a program as a run
// once its check lets it.
#include "ai/ai_osrc.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ai/ai_check.h"
#include "ai/ai_checks.h"
#include "ai/ai_helpers.h"
#include "ai/ai_machines.h"
#include "ai/ai_mdi.h"
#include "ai/ai_prepare.h"
#include "ai/ai_runs.h"
#include "ai/ai_tools.h"
#include "ai/ai_twin.h"
#include "board/ctl.h"
#include "foundation/i18n.h"
#include "foundation/json.h"
#include "foundation/plat.h"

namespace {

// Preview issue kinds that stop a run on the user's machine; osrc_gate_issue compares each issue's
// "kind" against every entry, so the order of this list does not matter.
const char *const OSRC_GATE_KINDS[] = {"collision", "rapid_cut", "stopped_cut", "travel"};

// A member of a parsed tree as JSON text (malloc'd), or null when missing or null.
char *osrc_text(json_node *v)
{
    // A missing member and an explicit JSON null both give null, so "spec": null reads as no
    // set-up at all.
    if (!v || v->kind == JSON_NULL) return nullptr;
    // The subtree is written back out as text and jb_take hands the malloc'd buffer to the caller;
    // spec and tools taken this way are freed by osrc_free.
    jb_buf b = {};
    jb_json(&b, v);
    return jb_take(&b);
}

// Fills the source from the call's "setup" object: spec is required, tool and tools are optional,
// and g54 is taken only when its first three elements are numbers. For example [-200,-150,-50]
// sets g54, while [1,2] or a string element leaves has_g54 at 0 from the zero fill.
bool osrc_from_setup(ai_call *c, osrc *s, json_node *setup)
{
    s->spec = osrc_text(json_get(setup, "spec"));
    // A set-up without spec ends the source here with the call's error set; nothing else is read.
    if (!s->spec)
        return fail(c, "setup wants spec (the workpiece's setup as the twin's state shows it: setup.spec)");
    // "%s" with snprintf truncates to the field and copies an empty string when setup.tool is
    // absent.
    snprintf(s->tool, sizeof s->tool, "%s", jstr(setup, "tool", ""));
    s->tools = osrc_text(json_get(setup, "tools"));
    json_node *g = json_get(setup, "g54");
    if (g && g->kind == JSON_ARRAY && g->count >= 3 && json_at(g, 0)->kind == JSON_NUMBER &&
        json_at(g, 1)->kind == JSON_NUMBER && json_at(g, 2)->kind == JSON_NUMBER) {
        s->has_g54 = 1;
        for (int i = 0; i < 3; i++) s->g54[i] = json_at(g, (size_t)i)->number;
    }
    snprintf(s->part, sizeof s->part, "%s", jstr(setup, "part", ""));
    return true;
}

// From the machine the call names: its set-up, tool, tool table, G54 and workpiece as cut.
bool osrc_from_machine(ai_call *c, osrc *s, bool missing_ok)
{
    // With missing_ok, a machine that does not exist yet ("no machine" error) is not a failure:
    // the error is cleared and the source stays empty, which on_copy relies on.
    if (!use_twin(c, false)) {
        if (missing_ok && !strncmp(c->error, "no machine", 10)) {
            c->error[0] = 0;
            return true;
        }
        return false;
    }
    json_node *a = rq(c, "{\"cmd\":\"state\"}", 60);
    if (!a) return fail(c, "%s", c->twin_error);
    json_node *f = json_get(a, "frame");
    note_status(c, f);
    char label[640];
    // The machine's design part is read under pool.lock, the lock the shared pool records are
    // guarded by elsewhere in this code.
    plat_mutex_lock(pool.lock);
    snprintf(label, sizeof label, "%s", c->machine->design_part);
    plat_mutex_unlock(pool.lock);
    // A machine set up from an example keeps only the id after "example:"; spec, tool and G54 are
    // not read, since an example overrides everything else in the source.
    if (!strncmp(label, "example:", 8)) {
        snprintf(s->example, sizeof s->example, "%s", label + 8);
        json_free(a);
        return true;
    }
    // The spec is taken only while setup.on is nonzero; otherwise spec stays null and
    // osrc_from_call_as may reject the source.
    if (jnum(f, "setup.on", 0) != 0) s->spec = osrc_text(json_path(f, "setup.spec"));
    const char *tool = jstr(f, "tool_spec", "");
    double out = jnum(f, "tool_stickout", 0);
    // The stickout is appended as " L<mm>" unless the spec already carries " L" or the stickout is
    // not positive: tool "6 flat" with stickout 25 gives "6 flat L25.000".
    if (*tool && !strstr(tool, " L") && out > 0) snprintf(s->tool, sizeof s->tool, "%s L%.3f", tool, out);
    else snprintf(s->tool, sizeof s->tool, "%s", tool);
    s->tools = osrc_text(json_path(f, "job.tools"));
    // Unlike osrc_from_setup, a wcs_off array counts even when elements are not numbers; those
    // read 0 through json_num.
    json_node *g = json_path(f, "ctl.wcs_off");
    if (g && g->kind == JSON_ARRAY) {
        s->has_g54 = 1;
        for (int i = 0; i < 3; i++) s->g54[i] = json_num(json_at(g, (size_t)i), 0);
    }
    snprintf(s->part, sizeof s->part, "%s", label);
    // Only stock "fresh" counts as fresh; the default "current" and any other value keep the
    // workpiece as cut, which is snapshotted only when there is a spec.
    s->fresh = !strcmp(arg_str(c->args, "stock", "current"), "fresh");
    if (s->spec && !s->fresh) snap_take(c, s);
    json_free(a);
    return true;
}

// The Off and E-stop states, which only the user or a restart can end.
bool osrc_dead(ai_call *c, const char *state)
{
    // Only the exact states "Off" and "E-stop" count; any other state returns false and leaves the
    // call's error untouched.
    bool off = !strcmp(state, "Off"), estop = !strcmp(state, "E-stop");
    if (!off && !estop) return false;
    // The window twin is ended by the user, any other twin by a restart, so the advice in the
    // error follows which kind it is.
    bool window = ai_twin_is_window(c->machine ? c->machine->twin : nullptr);
    fail(c, "the machine is %s: %s", off ? "switched off" : "in E-stop",
         window ? (off ? "the user has to switch it on in the window" : "the user has to release the E-stop in the window")
                : "machine_control restart starts a fresh one");
    return true;
}

// Reads state, alarm code and homed value from one state frame; missing members read as an empty
// state and 0.
bool osrc_state(ai_call *c, char *state, size_t size, int *alarm, int *homed)
{
    json_node *a = rq(c, "{\"cmd\":\"state\"}", 60);
    if (!a) return fail(c, "%s", c->twin_error);
    json_node *f = json_get(a, "frame");
    note_status(c, f);
    snprintf(state, size, "%s", jstr(f, "state", ""));
    *alarm = (int)jnum(f, "alarm", 0);
    *homed = (int)jnum(f, "homed", 0);
    json_free(a);
    return true;
}

// A $ line sent, then idle awaited; the window runs in real time, so its answer comes first.
bool osrc_line_idle(ai_call *c, const char *text, double timeout_s, double wall_s)
{
    // The line's request id is used only on the window twin, where the MDI answer is awaited
    // before waiting for idle; elsewhere the wait for idle starts at once.
    json_node *a = rq(c, "{\"cmd\":\"line\",\"text\":\"%s\"}", 30, text);
    int id = (int)jnum(a, "id", 0);
    json_free(a);
    if (id && ai_twin_is_window(c->machine->twin)) mdi_answered(c, id, timeout_s);
    return until(c, "idle", timeout_s, wall_s);
}

bool osrc_home(ai_call *c, jb_buf *steps)
{
    if (steps) did(steps, "home ($H)");
    note(c, i18n_mark("ai", "homing (%s)"), "$H");
    // Both the answer and the wall timeout are 120 s; the error falls back to "120 s" when the
    // twin reports no text of its own.
    if (!osrc_line_idle(c, "$H", 120, 120)) return fail(c, "homing did not finish (%s)", c->twin_error[0] ? c->twin_error : "120 s");
    char state[32];
    int alarm = 0, homed = 0;
    if (!osrc_state(c, state, sizeof state, &alarm, &homed)) return false;
    // Homing counts as done only when homed reads exactly 7; any other value reports the current
    // state and alarm.
    if (homed != 7) {
        const char *doc = ctl_alarm_doc(alarm);
        return fail(c, "homing failed: state %s, alarm %d (%s)", state, alarm, doc ? doc : "");
    }
    return true;
}

// The first preview issue of a kind the user's machine must not run into, or null.
json_node *osrc_gate_issue(json_node *check)
{
    // Issues are walked in list order and the first one of a gated kind is returned; a missing or
    // non-array issue list gives null.
    json_node *issues = json_path(check, "preview.issues");
    for (size_t i = 0; issues && issues->kind == JSON_ARRAY && i < issues->count; i++) {
        json_node *it = json_at(issues, i);
        for (const char *k : OSRC_GATE_KINDS)
            if (!strcmp(jstr(it, "kind", ""), k)) return it;
    }
    return nullptr;
}

// Writes {"ran":false,"reason":...,"check":...} to the call's output, with check copied verbatim,
// so it must already be JSON text. The call is flagged as an error, yet true is returned so the
// caller treats the start as answered.
bool osrc_not_run(ai_call *c, const char *reason, const char *check)
{
    jb_puts(&c->out, "{\"ran\":false,\"reason\":");
    jb_str(&c->out, reason);
    jb_puts(&c->out, ",\"check\":");
    jb_puts(&c->out, check);
    jb_puts(&c->out, "}");
    c->is_error = 1;
    return true;
}

// Checks the program first; false when the start ends here (refused, or the check failed).
bool osrc_check_lets(ai_call *c, const char *text, const char *name, bool *stop)
{
    *stop = false;
    jb_buf check = {};
    bool clean = false, passed = false;
    // A check that could not run at all sets stop, so start_program_as returns false with the
    // call's error from check_into.
    if (!check_into(c, &check, text, name, &clean, &passed)) {
        jb_free(&check);
        *stop = true;
        return false;
    }
    json_node *j = json_parse(check.text, nullptr, 0);
    json_node *issues = json_path(j, "preview.issues");
    // The call's issue list is replaced by this check's issues; freeing it first means none from
    // an earlier check survive when this one has no array.
    jb_free(&c->issues);
    if (issues && issues->kind == JSON_ARRAY) jb_json(&c->issues, issues);
    bool ok = true;
    // Not passed: a non-empty "refused" member means the controller refused lines, otherwise an
    // alarm cut the check short.
    if (!passed) {
        json_node *refused = json_get(j, "refused");
        const char *why = refused && refused->count ? "the controller refuses lines of this program"
                                                    : "the check was interrupted by an alarm";
        osrc_not_run(c, why, check.text);
        say(c, "Not run: the check found problems (%s): see check; program_check gives the same.", why);
        ok = false;
    } else if (json_node *it = ai_twin_is_window(c->machine->twin) ? osrc_gate_issue(j) : nullptr) {
        osrc_not_run(c, "on the user's machine, not with a collision, a rapid move into material, a cut with the "
                        "spindle stopped or a move out of travel in the check's preview", check.text);
        const char *what = jstr(it, "text", "");
        // %.419s caps the issue text so the message stays bounded; an issue without text is named
        // by its kind.
        say(c, "Not run on the user's machine: the check's preview finds %.419s. program_simulate shows what would "
               "happen; change the program - or, if the user wants it anyway, check_first: false runs it (the user "
               "still allows it in the window).", *what ? what : jstr(it, "kind", ""));
        ok = false;
    }
    json_free(j);
    jb_free(&check);
    return ok;
}

}   // namespace

// calloc leaves every string empty, every pointer null and every flag 0, which the readers of osrc
// take as "not given".
osrc *osrc_new(void) { return (osrc *)calloc(1, sizeof(osrc)); }

void osrc_free(osrc *s)
{
    if (!s) return;
    // A non-empty snapshot path means a temporary file exists and is removed along with the
    // source.
    if (s->snapshot[0]) plat_remove(s->snapshot);
    free(s->spec);
    free(s->tools);
    free(s->next_tools);
    free(s);
}

// Source order: an "example" string wins, then a "setup" object, then the named machine.
osrc *osrc_from_call_as(ai_call *c, bool missing_ok)
{
    osrc *s = osrc_new();
    if (!s) {
        fail(c, "out of memory");
        return nullptr;
    }
    json_node *example = c->args ? json_get(c->args, "example") : nullptr;
    json_node *setup = c->args ? json_get(c->args, "setup") : nullptr;
    bool ok = true;
    if (example && example->kind == JSON_STRING) snprintf(s->example, sizeof s->example, "%s", example->text);
    else if (setup && setup->kind == JSON_OBJECT) ok = osrc_from_setup(c, s, setup);
    else ok = osrc_from_machine(c, s, missing_ok);
    // The twin is released whether or not the source was read, and the machine pointer is cleared,
    // so later steps have to acquire their own machine.
    release_twin(c);   // the copy is what the call goes on with
    c->machine = nullptr;
    if (!ok) {
        osrc_free(s);
        return nullptr;
    }
    // Without missing_ok a source needs an example or a spec; a machine without a workpiece is
    // refused here.
    if (!s->example[0] && !s->spec && !missing_ok) {
        fail(c, "no workpiece on the machine '%s': setup_example or setup_workpiece (setup_copy) there first, or give "
                "example or setup", c->machine_name[0] ? c->machine_name : "sandbox");
        osrc_free(s);
        return nullptr;
    }
    return s;
}

// Reads the source with missing_ok, so a machine that does not exist yet is accepted, then takes
// the hidden copy and prepares it. say_started runs even when acquiring or preparing failed, and
// the source (and its snapshot file) is freed after prepare has used it.
bool on_copy(ai_call *c, const char *base, int count)
{
    osrc *s = osrc_from_call_as(c, true);
    if (!s) return false;
    if (!c->machine_name[0]) snprintf(c->machine_name, sizeof c->machine_name, "%s", machine_arg(c));
    c->hidden = 1;
    bool ok = acquire_hidden(c, base, count) && prepare(c, s);
    say_started(c, s);
    osrc_free(s);
    return ok;
}

bool ready_did(ai_call *c, jb_buf *steps)
{
    char state[32];
    int alarm = 0, homed = 0;
    if (!osrc_state(c, state, sizeof state, &alarm, &homed)) return false;
    if (osrc_dead(c, state)) return false;
    // The "Alarm" state with code 0 is not treated as an alarm, so readiness then rests on homed
    // alone.
    bool in_alarm = !strcmp(state, "Alarm") && alarm != 0;
    bool ready = !in_alarm && homed == 7;
    // Alarm 11 skips the reset and unlock and goes straight to homing below, because ready stays
    // false.
    if (in_alarm && alarm != 11) {
        char text[64];
        snprintf(text, sizeof text, "reset (Ctrl-X) out of ALARM:%d", alarm);
        if (steps) did(steps, text);
        // A soft reset through the real-time byte, then 0.5 s to settle before the state is read
        // again.
        json_free(rq(c, "{\"cmd\":\"rt\",\"byte\":\"reset\"}", 30));
        settle(c, 0.5);
        if (!osrc_state(c, state, sizeof state, &alarm, &homed)) return false;
        // Still in Alarm but homed: the position is kept, so $X unlocks instead of homing, and
        // readiness depends only on leaving Alarm.
        if (!strcmp(state, "Alarm") && homed == 7) {
            if (steps) did(steps, "unlock ($X): the position was still known");
            osrc_line_idle(c, "$X", 10, 15);
            if (!osrc_state(c, state, sizeof state, &alarm, &homed)) return false;
            ready = strcmp(state, "Alarm") != 0;
        } else {
            ready = strcmp(state, "Alarm") != 0 && homed == 7;
        }
    }
    // Whatever path led here, a machine that is not ready is homed, and a failed homing ends the
    // call.
    if (!ready && !osrc_home(c, steps)) return false;
    // Drains what the twin collected while getting ready, so later takes see only the program's
    // own output.
    json_free(rq(c, "{\"cmd\":\"take\"}", 60));
    return true;
}

// check_first false or 0 skips the check; an absent value, true, or any other kind keeps it.
bool start_program_as(ai_call *c, const char *text, const char *name)
{
    json_node *tools = c->args ? json_get(c->args, "tools") : nullptr;
    json_node *first = c->args ? json_get(c->args, "check_first") : nullptr;
    bool check = !(first && ((first->kind == JSON_BOOL && !first->flag) || (first->kind == JSON_NUMBER && first->number == 0)));
    if (check) {
        bool stop = false;
        // A refused program returns true because its result has already been written; a check that
        // could not run returns false.
        if (!osrc_check_lets(c, text, name, &stop)) return !stop;
    }
    if (!ready_did(c, nullptr)) return false;
    // A tools object is loaded as the tool table, with auto set, before the job is sent.
    if (tools && tools->kind == JSON_OBJECT) {
        jb_buf b = {};
        jb_puts(&b, "{\"cmd\":\"tooltable\",\"tools\":");
        jb_json(&b, tools);
        jb_puts(&b, ",\"auto\":true}");
        json_node *a = rqj(c, &b, 30);
        if (!a) return fail(c, "%s", c->twin_error);
        json_free(a);
        settle(c, 0.001);
    }
    char no_fits[8];
    // RUN_NO_FITS=1 turns off fit_regions; fits run only for the program_run tool.
    const char *env = plat_env("RUN_NO_FITS", no_fits, sizeof no_fits);
    if (c->tool && !strcmp(c->tool, "program_run") && !(env && !strcmp(env, "1"))) fit_regions(c, name, nullptr);
    jb_buf b = {};
    jb_puts(&b, "{\"cmd\":\"job\",\"name\":");
    jb_str(&b, name);
    jb_puts(&b, ",\"text\":");
    jb_str(&b, text);
    jb_puts(&b, ",\"start\":true}");
    json_node *a = rqj(c, &b, 120);
    if (!a) return fail(c, "the program did not start: %s", c->twin_error);
    json_free(a);
    // The run is registered with timeout_s from the call, 3600 s by default.
    return run_start(c, name, arg_num(c->args, "timeout_s", 3600));
}
