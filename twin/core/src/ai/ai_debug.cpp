// The debugger's copy "~dbg": a program run on it to a file line or a condition, where virtual
// time stands mid-motion; then inspected, stepped, continued or ended. And a restart of the
// loaded program from a file line, with the start block the twin builds from the program's own
// state before it.
#include "ai/ai_debug.h"

#include <cmath>
#include <cstdio>
#include <cstring>

#include "ai/ai_checks.h"
#include "ai/ai_helpers.h"
#include "ai/ai_machines.h"
#include "ai/ai_osrc.h"
#include "ai/ai_prepare.h"
#include "ai/ai_runs.h"
#include "ai/ai_tools.h"
#include "ai/ai_twin.h"
#include "foundation/i18n.h"
#include "foundation/plat.h"

namespace {

// Sent as "note" with each run_to and continue answer.
const char DEBUG_NOTE[] =
    "virtual time stands here - the machine mid-motion exactly as the program has it (a debugger's pause, not single "
    "block: nothing about the motion changes). program_debug for more, program_debug to go on a little, "
    "program_debug with continue: true to the next pause or the end";

// The same test as the operator panel's: true only for a machine whose twin is the window's.
bool debug_window(const ai_call *c) { return c->machine && ai_twin_is_window(c->machine->twin); }

// Only a JSON true or a nonzero number is true; a missing key, a string or null gives false, with
// no default.
bool debug_true(const json_node *args, const char *key)
{
    json_node *v = args ? json_get(const_cast<json_node *>(args), key) : nullptr;
    return v && ((v->kind == JSON_BOOL && v->flag) || (v->kind == JSON_NUMBER && v->number != 0));
}

// Uses an existing twin only (use_twin with false); the failure names the "twin" argument, or
// "sandbox".
bool debug_take(ai_call *c)
{
    if (use_twin(c, false)) return true;
    return fail(c, "no twin '%s' in this session yet", arg_str(c->args, "twin", "sandbox"));
}

// The program loaded, not started, with its breakpoints; false with the call failed.
bool debug_start(ai_call *c, int line, const json_node *when)
{
    if (!use_twin(c, false) || !ready_did(c, nullptr)) return false;
    // A tools object, when given, is sent as the tool table with auto on; its answer is dropped.
    json_node *tools = c->args ? json_get(c->args, "tools") : nullptr;
    if (tools && tools->kind == JSON_OBJECT) {
        jb_buf b{};
        jb_puts(&b, "{\"cmd\":\"tooltable\",\"tools\":");
        jb_json(&b, tools);
        jb_puts(&b, ",\"auto\":true}");
        json_free(rqj(c, &b, 30));
    }
    // The program goes to the twin as a job named by "name" (default program.nc) with the gcode
    // text; a missing gcode sends an empty text.
    jb_buf b{};
    jb_puts(&b, "{\"cmd\":\"job\",\"name\":");
    jb_str(&b, arg_str(c->args, "name", "program.nc"));
    jb_puts(&b, ",\"text\":");
    jb_str(&b, arg_str(c->args, "gcode", ""));
    jb_puts(&b, "}");
    json_node *a = rqj(c, &b, 120);
    if (!a) return fail(c, "the program was not taken: %s", c->twin_error);
    json_free(a);
    bool window = debug_window(c);
    json_node *fresh = c->args ? json_get(c->args, "fresh") : nullptr;
    // On a practice machine, unless fresh is explicitly false, the state's setup spec is sent
    // again as a setup command whenever setup is on. This happens before the breakpoints are set.
    if (!window && !(fresh && fresh->kind == JSON_BOOL && !fresh->flag)) {
        json_node *st = rq(c, "{\"cmd\":\"state\"}", 60);
        json_node *spec = json_path(st, "frame.setup.spec");
        if (spec && jnum(st, "frame.setup.on", 0) != 0) {
            jb_buf text{}, q{};
            jb_json(&text, spec);
            jb_puts(&q, "{\"cmd\":\"setup\",\"json\":");
            // The spec goes as a JSON string, not as an object.
            jb_str(&q, text.text ? text.text : "");
            jb_puts(&q, "}");
            jb_free(&text);
            json_free(rqj(c, &q, 30));
            settle(c, 0.001);
        }
        json_free(st);
    }
    jb_puts(&b, "{\"cmd\":\"breakpoints\"");
    // A line of 0 or below sets no line pause; when goes in as given.
    if (line > 0) jb_putf(&b, ",\"lines\":[%d]", line);
    if (when) {
        jb_puts(&b, ",\"when\":");
        jb_json(&b, when);
    }
    jb_puts(&b, "}");
    a = rqj(c, &b, 30);
    if (!a) return fail(c, "the pause was not set: %s", c->twin_error);
    json_free(a);
    // On the window, the simulation is unpaused before job_start.
    if (window) json_free(rq(c, "{\"cmd\":\"pause\",\"on\":false}", 10));
    a = rq(c, "{\"cmd\":\"job_start\"}", 30);
    if (!a) return fail(c, "the program did not start: %s", c->twin_error);
    json_free(a);
    note(c, i18n_mark("ai", "running to line %d"), line);
    return true;
}

double debug_budget(const ai_call *c)
{
    // budget_s defaults to 40 s and is held between 1 and wait_max(): e.g. 0.2 gives 1, and 500
    // gives wait_max() when that is lower.
    return fmin(wait_max(), fmax(arg_num(c->args, "budget_s", 40), 1));
}

// The pause (or null) and the where view, after the program's lines are read; false with the
// call failed.
bool debug_where(ai_call *c, jb_buf *b, const json_node *pause)
{
    src lines{};
    if (!src_load(c, &lines)) return fail(c, "%s", c->twin_error);
    // The comma is written only when b already holds more than "{". debug_step passes "{" alone,
    // while debug_run_to passes an object that already holds reached.
    jb_puts(b, b->len > 1 ? ",\"pause\":" : "\"pause\":");
    if (pause) jb_json(b, pause);
    else jb_puts(b, "null");
    jb_puts(b, ",\"where\":");
    // false here; debug_inspect calls put_inspect with true.
    put_inspect(c, b, &lines, false);
    src_free(&lines);
    return true;
}

// The second half of run_to and of continue: the run to the pause and the answer.
int debug_run_to(ai_call *c, bool continuing)
{
    // line is clamped to -1 .. 1e9 before the int cast, so very large values cannot overflow it.
    int line = (int)fmin(fmax(arg_num(c->args, "line", 0), -1), 1e9);
    json_node *when = c->args ? json_get(c->args, "when") : nullptr;
    // The continue action, or a continue: true argument even on run_to, goes on with the existing
    // twin. Otherwise a new start needs line > 0 or when.
    if (continuing || debug_true(c->args, "continue")) {
        if (!use_twin(c, false)) return 0;
    } else {
        if (line <= 0 && !when)
            return fail(c, "program_debug wants line (a file line of the program) and/or when (conditions)");
        if (!debug_start(c, line, when)) return 0;
    }
    json_node *pause = nullptr;
    // The branches below read 1 as reached, 0 as ended first, -1 as budget spent and -2 as twin
    // gone. timeout_s defaults to 3600 and is at least 0.
    int got = run_to_pause(c, &pause, fmax(arg_num(c->args, "timeout_s", 3600), 0), debug_budget(c));
    if (got == -2) return fail(c, "the twin stopped answering: %s", c->twin_error);
    jb_buf b{};
    jb_puts(&b, got == 1 ? "{\"reached\":true" : "{\"reached\":false");
    if (got == 0) jb_puts(&b, ",\"status\":\"the program ended (or stopped) before the line or condition came\"");
    if (got == -1)
        jb_puts(&b, ",\"status\":\"not there yet within budget_s: the twin stands where it got to - call program_debug "
                    "again with continue: true\"");
    bool ok = debug_where(c, &b, pause);
    if (ok) {
        jb_puts(&b, ",\"note\":");
        jb_str(&b, DEBUG_NOTE);
        jb_puts(&b, "}");
        // The answer replaces c->out only after debug_where succeeds. b is then emptied, so the
        // jb_free below does not free c->out's text.
        jb_free(&c->out);
        c->out = b;
        b = jb_buf{};
        if (got == 1)
            say(c, "Paused at t = %.3f s on line %d: %s.", jnum(pause, "t", 0), (int)jnum(pause, "line", 0),
                jstr(pause, "text", ""));
        else if (got == 0) say(c, "The program ended before that line or condition.");
        else say(c, "Not there yet (budget_s): call again with continue: true.");
    }
    jb_free(&b);
    json_free(pause);
    return ok;
}

int debug_step(ai_call *c)
{
    const char *until_what = arg_str(c->args, "until", "time");
    bool time = !strcmp(until_what, "time"), block = !strcmp(until_what, "block"), to_pause = !strcmp(until_what, "pause");
    if (!time && !block && !to_pause)
        return fail(c, "until: time (ms), block (the stepper's next block) or pause (the next pause or the end)");
    if (!debug_take(c)) return 0;
    double ms = arg_num(c->args, "ms", 10);
    // ms is checked for every until value, not only time. It defaults to 10 and must lie in 0 < ms
    // ≤ 600000.
    if (!(ms > 0 && ms <= 600000)) return fail(c, "ms: 0 .. 600000");
    bool window = debug_window(c);
    // On the window, the clock runs for a time or block step and is paused again afterwards,
    // unless the step stopped at a pause.
    if (window && !to_pause) json_free(rq(c, "{\"cmd\":\"pause\",\"on\":false}", 10));
    json_node *a = nullptr, *pause = nullptr;
    if (time) {
        // ms becomes seconds (10 ms gives 0.010000 s). On the window the twin gets wall 30 and the
        // request a 60 s limit; a practice machine gets 600 s.
        a = window ? rq(c, "{\"cmd\":\"advance\",\"s\":%.6f,\"wall\":30}", 60, ms / 1000)
                   : rq(c, "{\"cmd\":\"advance\",\"s\":%.6f}", 600, ms / 1000);
    } else if (block) {
        a = window ? rq(c, "{\"cmd\":\"until\",\"what\":\"block\",\"timeout\":30,\"wall\":30}", 60)
                   : rq(c, "{\"cmd\":\"until\",\"what\":\"block\",\"timeout\":60}", 600);
    } else {
        // until pause goes through run_to_pause, as continue does, with the same budget.
        int got = run_to_pause(c, &pause, fmax(arg_num(c->args, "timeout_s", 3600), 0), debug_budget(c));
        if (got == -2) return fail(c, "the twin stopped answering: %s", c->twin_error);
    }
    if (a) {
        json_node *p = json_get(a, "pause");
        if (p && p->kind == JSON_OBJECT) {
            // The pause object is copied by serializing and re-parsing it, so it lives on after
            // the answer a is freed.
            jb_buf copy{};
            jb_json(&copy, p);
            pause = json_parse(copy.text, nullptr, 0);
            jb_free(&copy);
        }
        json_free(a);
    }
    if (window && !to_pause && !pause) json_free(rq(c, "{\"cmd\":\"pause\",\"on\":true}", 10));
    jb_buf b{};
    jb_puts(&b, "{");
    bool ok = debug_where(c, &b, pause);
    if (ok) {
        jb_puts(&b, "}");
        jb_free(&c->out);
        c->out = b;
        b = jb_buf{};
        say(c, "%s", pause ? "Stopped at a pause." : "Stepped.");
    }
    jb_free(&b);
    json_free(pause);
    return ok;
}

int debug_inspect(ai_call *c)
{
    if (!debug_take(c)) return 0;
    src lines{};
    if (!src_load(c, &lines)) return fail(c, "%s", c->twin_error);
    jb_free(&c->out);
    put_inspect(c, &c->out, &lines, true);
    src_free(&lines);
    // The inspect view just written is parsed back to word the sentence; a missing state shows as
    // "?".
    json_node *v = json_parse(c->out.text, nullptr, 0);
    say(c, "At t = %.3f s, %s, line %d.", jnum(v, "t", 0), *jstr(v, "state", "") ? jstr(v, "state", "") : "?",
        (int)jnum(v, "line", 0));
    json_free(v);
    return 1;
}

int debug_end(ai_call *c)
{
    if (!debug_take(c)) return 0;
    plat_mutex_lock(pool.lock);
    // The twin is detached under the lock and closed after it is released. The ~dbg slot stays,
    // but t_program_debug counts a slot as debugging only when it has a twin, so a later continue,
    // step, inspect or end is refused.
    ai_twin *gone = c->machine->twin;
    c->machine->twin = nullptr;
    plat_mutex_unlock(pool.lock);
    ai_twin_close(gone);
    jb_free(&c->out);
    jb_puts(&c->out, "{\"ended\":true}");
    say(c, "The debugger's copy has ended.");
    return 1;
}

}   // namespace

int t_program_debug(ai_call *c)
{
    const char *action = arg_str(c->args, "action", "");
    plat_mutex_lock(pool.lock);
    // exists is read under the lock, once, and used below for the actions other than run_to.
    ai_machine *m = slot_find("~dbg", false);
    bool exists = m && m->twin;
    plat_mutex_unlock(pool.lock);
    if (!strcmp(action, "run_to")) {
        if (!arg_str(c->args, "gcode", nullptr))
            return fail(c, "run_to wants gcode (the program; it runs on a hidden copy of the machine's setup)");
        osrc *s = osrc_from_call_as(c, true);
        if (!s) return 0;
        // When no machine name is set yet, the one the arguments name is kept before the call
        // switches to ~dbg.
        if (!c->machine_name[0]) snprintf(c->machine_name, sizeof c->machine_name, "%s", machine_arg(c));
        c->hidden = 1;
        // ~dbg is taken and prepared from the source; the source is freed whether this succeeds or
        // not.
        bool ok = acquire_slot_as(c, "~dbg", true) && prepare(c, s);
        osrc_free(s);
        if (!ok) return 0;
        // The twin used by prepare is released, and machine_override names ~dbg before
        // debug_run_to runs.
        release_twin(c);
        snprintf(c->machine_override, sizeof c->machine_override, "~dbg");
        return debug_run_to(c, false);
    }
    bool known = !strcmp(action, "continue") || !strcmp(action, "step") || !strcmp(action, "inspect") ||
                 !strcmp(action, "end");
    if (!known)
        return fail(c, "program_debug wants action: run_to (start: gcode, line and/or when), continue, step, inspect "
                       "or end");
    // The other actions need a ~dbg slot that has a twin.
    if (!exists)
        return fail(c, "no program is being debugged: program_debug {action: \"run_to\", gcode, line} first");
    snprintf(c->machine_override, sizeof c->machine_override, "~dbg");
    c->hidden = 1;
    if (!strcmp(action, "end")) return debug_end(c);
    if (!strcmp(action, "inspect")) return debug_inspect(c);
    if (!strcmp(action, "step")) return debug_step(c);
    return debug_run_to(c, true);
}

int t_program_restart(ai_call *c)
{
    double wanted = arg_num(c->args, "line", 0);
    // A missing, zero, negative or non-numeric line fails, since NaN fails the > test too; large
    // values are clamped to 1e9.
    if (!(wanted > 0)) return fail(c, "program_restart wants line (the file line to start at)");
    int line = (int)fmin(wanted, 1e9);
    bool start = debug_true(c->args, "start");
    if (!debug_take(c)) return 0;
    // With start, the user is asked, and any running job is stopped and waited for (up to 60 s)
    // before the restart.
    if (start) {
        if (!confirm(c, "run",
                     i18n_mark("ai", "Run the program in the window from line %d on (a start block first: modes, tool, "
                                     "spindle, coolant, over the start point, down)"),
                     line))
            return 0;
        json_node *st = rq(c, "{\"cmd\":\"state\"}", 60);
        bool running = jnum(st, "frame.job.running", 0) != 0;
        json_free(st);
        if (running) {
            json_free(rq(c, "{\"cmd\":\"job_stop\",\"why\":\"program_restart starts the program again from a line\"}", 30));
            until(c, "idle", 60, 60);
        }
    }
    char safe_z[48] = "";
    json_node *z = c->args ? json_get(c->args, "safe_z") : nullptr;
    // safe_z is passed to the twin only when it is a finite number, written with four decimals.
    if (z && z->kind == JSON_NUMBER && std::isfinite(z->number)) snprintf(safe_z, sizeof safe_z, ",\"safe_z\":%.4f", z->number);
    // load and start both take the start flag's value.
    const char *b = start ? "true" : "false";
    json_node *a = rq(c, "{\"cmd\":\"restart\",\"line\":%d%s,\"load\":%s,\"start\":%s}", 60, line, safe_z, b, b);
    if (!a) return fail(c, "%s", c->twin_error);
    jb_free(&c->out);
    jb_putf(&c->out, "{\"line\":%d,\"state_before_it\":", (int)jnum(a, "line", 0));
    // The answer's own "state" word comes first; the program's state is the object of that name.
    json_node *state = nullptr;
    for (size_t i = 0; i < a->count && !state; i++)
        if (a->keys && !strcmp(a->keys[i], "state") && a->items[i]->kind == JSON_OBJECT) state = a->items[i];
    if (state) jb_json(&c->out, state);
    else jb_puts(&c->out, "null");
    jb_puts(&c->out, ",\"notes\":");
    jb_str(&c->out, jstr(a, "notes", ""));
    // started mirrors the answer's running flag.
    jb_puts(&c->out, jflag(a, "running") ? ",\"started\":true" : ",\"started\":false");
    jb_puts(&c->out, ",\"program\":");
    jb_str(&c->out, jstr(a, "text", ""));
    jb_puts(&c->out, ",\"note\":\"the state comes from the program's own lines before it (the preview's interpreter); "
                     "run it in a twin first with the workpiece the earlier lines left (the run continues on the same "
                     "workpiece)\"}");
    say(c, "Restart at line %d: a start block of the program's state there, then the rest%s.", (int)jnum(a, "line", 0),
        start ? " - running now" : "");
    json_free(a);
    return 1;
}
