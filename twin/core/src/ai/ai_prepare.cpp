// Applying a setup source to a twin: the example's own loader, or blank, tool, tool table,
// workpiece as cut, G54 and design part in turn; a later set-up of a job turned and held as its
// step says. The tools that copy a machine's set-up onto a practice machine and load examples.
#include "ai/ai_prepare.h"

#include <cmath>
#include <cstdio>
#include <cstring>

#include "ai/ai_helpers.h"
#include "ai/ai_machines.h"
#include "ai/ai_osrc.h"
#include "ai/ai_runs.h"
#include "ai/ai_settings.h"
#include "ai/ai_setup.h"
#include "ai/ai_tools.h"
#include "ai/ai_twin.h"
#include "foundation/i18n.h"
#include "foundation/json.h"
#include "foundation/plat.h"

namespace {

// The label is written under pool.lock, the same lock t_setup_copy takes to read design_part back.
// snprintf cuts a value longer than the field, so a long part path is stored truncated.
void prep_label(ai_call *c, const char *fmt, const char *value)
{
    plat_mutex_lock(pool.lock);
    snprintf(c->machine->design_part, sizeof c->machine->design_part, fmt, value);
    plat_mutex_unlock(pool.lock);
}

// Sends the G54 lines and reads what the controller said to them; an "error:" fails the call.
bool prep_zero(ai_call *c, const char *const *lines, int count)
{
    // Pending output is taken and thrown away first, so the take after the wait holds only what
    // the controller answered to these lines.
    json_free(rq(c, "{\"cmd\":\"take\"}", 60));
    send_lines(c, lines, count);
    until(c, "idle", 10, 15);
    json_node *t = rq(c, "{\"cmd\":\"take\"}", 60);
    json_node *out = json_get(t, "lines");
    // A reply without a "lines" array counts as no errors, so the call then succeeds. Only a line
    // that begins with "error:" fails it, and the first such line is quoted, cut to 300
    // characters.
    for (size_t i = 0; out && out->kind == JSON_ARRAY && i < out->count; i++) {
        const char *line = json_str(json_at(out, i));
        if (!strncmp(line, "error:", 6)) {
            fail(c, "the work zero was not set on the copy: [%.300s]", line);
            json_free(t);
            return false;
        }
    }
    json_free(t);
    return true;
}

bool prep_g54(ai_call *c, const double *g, bool clear_g92)
{
    char set[160];
    snprintf(set, sizeof set, "G10 L2 P1 X%.4f Y%.4f Z%.4f", g[0], g[1], g[2]);
    const char *with_clear[] = {"G92.1", set, "G54"};
    const char *plain[] = {set, "G54"};
    return clear_g92 ? prep_zero(c, with_clear, 3) : prep_zero(c, plain, 2);
}

// {"cmd":"example","id":...}
json_node *prep_example_request(ai_call *c, const char *id)
{
    jb_buf b = {};
    jb_puts(&b, "{\"cmd\":\"example\",\"id\":");
    jb_str(&b, id);
    jb_puts(&b, "}");
    return rqj(c, &b, 60);
}

// The steps run in this order: ask for the example, wait for "example", then read example_state.
// The machine is labelled "example:<id>" only when that state says ready.
bool prep_example(ai_call *c, const char *id)
{
    json_node *a = prep_example_request(c, id);
    if (!a) return fail(c, "the example did not load: %s", c->twin_error);
    json_free(a);
    if (!until(c, "example", 300, 180)) return fail(c, "the example %s did not finish loading", id);
    a = rq(c, "{\"cmd\":\"example_state\"}", 30);
    if (!a) return fail(c, "%s", c->twin_error);
    bool ready = jflag(a, "ready");
    json_free(a);
    if (!ready) return fail(c, "the example %s could not be set up", id);
    prep_label(c, "example:%s", id);
    return true;
}

// The tool and the tool table of the set-up (next: of a later set-up of a job).
bool prep_tools(ai_call *c, const char *tool, const char *tools, bool next)
{
    // An empty tool string skips the tool request, and a null tools skips the tool table. The next
    // flag changes only the wording of the failures.
    if (*tool) {
        jb_buf b = {};
        jb_puts(&b, "{\"cmd\":\"tool\",\"spec\":");
        jb_str(&b, tool);
        jb_puts(&b, "}");
        json_node *a = rqj(c, &b, 30);
        if (!a && next) return fail(c, "this setup's tool %.80s: %.300s", tool, c->twin_error);
        if (!a) return fail(c, "the tool %.80s was not taken: %.300s", tool, c->twin_error);
        json_free(a);
    }
    if (tools) {
        jb_buf b = {};
        // tools is pasted into the request unquoted, so it must already be JSON text, such as an
        // array.
        jb_putf(&b, "{\"cmd\":\"tooltable\",\"tools\":%s,\"auto\":true}", tools);
        json_node *a = rqj(c, &b, 30);
        if (!a && next) return fail(c, "this setup's tool table: %.300s", c->twin_error);
        if (!a) return fail(c, "the tool table was not taken: %.300s", c->twin_error);
        json_free(a);
    }
    settle(c, 0.001);
    // The check that the tool was taken runs only when a tool was named. A set-up with only a
    // table succeeds after the settle.
    return !*tool || tool_must(c, tool, next ? "this setup's tool" : "the tool");
}

// The workpiece a snapshot holds, with the volume it had lost when it was taken.
bool prep_stock(ai_call *c, const char *file, double removed)
{
    // The stock_load reply is not looked at. Success is judged by the removed volume the summary
    // reports afterwards, which must lie within 0.001 mm³ of removed. For example, 1234.5 against
    // 1234.5004 passes. A missing summary or field reads as NAN and fails.
    jb_buf b = {};
    jb_puts(&b, "{\"cmd\":\"stock_load\",\"file\":");
    jb_str(&b, file);
    jb_puts(&b, "}");
    json_free(rqj(c, &b, 30));
    settle(c, 0.001);
    json_node *s = rq(c, "{\"cmd\":\"summary\"}", 60);
    bool same = s && fabs(jnum(s, "summary.stock.removed_mm3", NAN) - removed) < 0.001;
    json_free(s);
    return same;
}

// The state frame's spec, moved as the step wants, sent with setup_must.
template <typename F> bool prep_respec(ai_call *c, const char *what, F write)
{
    // The state answer is freed right after write returns, so write must copy into b everything it
    // takes from the spec node.
    json_node *a = rq(c, "{\"cmd\":\"state\"}", 60);
    if (!a) return fail(c, "%s", c->twin_error);
    jb_buf b = {};
    write(&b, json_path(a, "frame.setup.spec"));
    json_free(a);
    bool ok = setup_must(c, b.text, what);
    jb_free(&b);
    return ok;
}

// fmod keeps the sign of its first argument, so a negative remainder is lifted by 360. For
// example, -90 becomes 270 and 450 becomes 90.
double prep_turn(double angle)
{
    double a = fmod(angle, 360);
    return a < 0 ? a + 360 : a;
}

bool prep_hold(ai_call *c, const osrc_hold *h, const char *what)
{
    // An empty fixture name means the step keeps the current holding. Nothing is sent and the step
    // succeeds.
    if (!h->fixture[0]) return true;
    return prep_respec(c, what, [&](jb_buf *b, json_node *spec) { spec_held(b, spec, h->fixture, h->sides, h->protrude); });
}

// The machine setup_copy reads: "from", else the window when it is open with AI on.
bool prep_from(ai_call *c, char *from, size_t size)
{
    // An explicit "from" wins over the window and is copied cut to size. The caller's buffer holds
    // 24 bytes.
    const char *given = arg_str(c->args, "from", nullptr);
    if (given) {
        snprintf(from, size, "%s", given);
        return true;
    }
    bool open = false, on = false;
    // An empty window_file is passed as nullptr rather than as an empty path.
    ai_window_presence(pool.window_file[0] ? pool.window_file : nullptr, &open, &on);
    if (!open || !on)
        return fail(c, "from: which machine to copy (the user's window is %s)",
                    open ? "open but its AI switch is off" : "not open");
    snprintf(from, size, "window");
    return true;
}

}   // namespace

// The window's machine is saved before anything else. Then, under pool.lock, the twin is detached
// and the label cleared, so no reader under that lock sees a twin that is being closed. The close
// itself runs after the unlock. The three steps after it stop at the first one that fails.
bool prepare(ai_call *c, const osrc *s)
{
    ai_machine *m = c->machine;
    // On the user's own machine nothing may be lost: its world is saved before anything changes.
    if (ai_twin_is_window(m->twin)) {
        json_node *saved = rq(c, "{\"cmd\":\"world_save\"}", 60);
        if (!saved) return fail(c, "the window's machine could not be saved first: %s", c->twin_error);
        json_free(saved);
    }
    plat_mutex_lock(pool.lock);
    ai_twin *old = m->twin;
    m->twin = nullptr;
    m->design_part[0] = 0;
    plat_mutex_unlock(pool.lock);
    ai_twin_close(old);
    return ensure_twin(c, true) && ready_did(c, nullptr) && apply_setup(c, s);
}

bool apply_setup(ai_call *c, const osrc *s)
{
    // An example takes the place of every other first-set-up field. A later set-up still follows
    // it when s->next is set.
    if (s->example[0]) {
        if (!prep_example(c, s->example)) return false;
    } else {
        // The order matters. The workpiece spec comes first, then the tools, then the cut stock on
        // that blank, then G54, and last the design part. A snapshot whose removed volume does not
        // match is reported with the hint to start from a fresh blank.
        if (s->spec && !setup_must(c, s->spec, "the workpiece was not set up")) return false;
        if (!prep_tools(c, s->tool, s->tools, false)) return false;
        if (s->snapshot[0] && !prep_stock(c, s->snapshot, s->removed_mm3))
            return fail(c, "the workpiece as it is on %s could not be copied here (the blank differs?): stock: \"fresh\" "
                           "starts from a new blank", s->snapshot_machine);
        // This G54 is set without G92.1.
        if (s->has_g54 && !prep_g54(c, s->g54, false)) return false;
        if (s->part[0]) {
            jb_buf b = {};
            jb_puts(&b, "{\"cmd\":\"part\",\"path\":");
            jb_str(&b, s->part);
            jb_puts(&b, "}");
            // The part request's reply is not checked. Only the settle follows it.
            json_free(rqj(c, &b, 30));
            settle(c, 0.001);
        }
        // The label is set even when part is empty, which leaves an empty label. prepare cleared
        // it already.
        prep_label(c, "%s", s->part);
    }
    // Output left over from the set-up is drained, so later reads of the controller start empty.
    json_free(rq(c, "{\"cmd\":\"take\"}", 60));
    return !s->next || apply_next(c, s);
}

// The order is: load the previous set-up's cut stock and check its removed volume, match the
// spec's angle to the stock's, hold it as before, turn it (for 'v', 180° about Z and then a flip;
// for 'u', a flip only), hold it in the new fixture, load this set-up's tools, and set its zero
// with G92.1.
bool apply_next(ai_call *c, const osrc *s)
{
    jb_buf b = {};
    jb_puts(&b, "{\"cmd\":\"stock_load\",\"file\":");
    jb_str(&b, s->prev_snapshot);
    jb_puts(&b, "}");
    json_node *a = rqj(c, &b, 30);
    if (!a) return fail(c, "the workpiece the setup before left could not be loaded: %.300s", c->twin_error);
    json_free(a);
    settle(c, 0.001);
    json_node *sum = rq(c, "{\"cmd\":\"summary\"}", 60);
    bool same = sum && fabs(jnum(sum, "summary.stock.removed_mm3", NAN) - s->prev_removed_mm3) < 0.001;
    // The stock's angle is read before the summary is freed. The spec is compared with it below.
    double loaded_angle = jnum(sum, "summary.stock.angle_deg", 0);
    json_free(sum);
    if (!same) return fail(c, "the workpiece the setup before left could not be put on this blank");
    json_node *st = rq(c, "{\"cmd\":\"state\"}", 60);
    if (!st) return fail(c, "%s", c->twin_error);
    double spec_angle = jnum(st, "frame.setup.spec.angle", 0);
    json_free(st);
    // remainder maps the difference into -180 .. 180, so angles one full turn apart count as
    // equal. For example, a loaded angle of -90 becomes 270, and a spec of 270 needs no respec.
    if (fabs(remainder(prep_turn(loaded_angle) - spec_angle, 360)) > 1e-6 &&
        !prep_respec(c, "setting it up as the setup before left it",
                     [&](jb_buf *o, json_node *spec) { spec_turned(o, spec, prep_turn(loaded_angle)); }))
        return false;
    if (!prep_hold(c, &s->hold_as_before, "holding it as the setup before did")) return false;
    if (s->turn == 'v' &&
        !prep_respec(c, "turning it 180 degrees about Z", [&](jb_buf *o, json_node *spec) {
            spec_turned(o, spec, prep_turn(jnum(spec, "angle", 0) + 180));
        }))
        return false;
    if ((s->turn == 'u' || s->turn == 'v') && !setup_must(c, "{\"op\":\"flip\"}", "turning it over")) return false;
    if (!prep_hold(c, &s->new_fixture, "holding it in the new fixture")) return false;
    if (!prep_tools(c, s->next_tool, s->next_tools, true)) return false;
    // Here G92.1 goes first, so any G92 offset left from the earlier set-up does not shift the new
    // zero.
    if (s->has_zero && !prep_g54(c, s->next_zero, true)) return false;
    json_free(rq(c, "{\"cmd\":\"take\"}", 60));
    return true;
}

// The order of the two machine_override writes matters. It first names the source, so
// osrc_from_call_as reads that machine's set-up. It then names the target, so use_twin opens the
// practice machine that apply_setup changes.
int t_setup_copy(ai_call *c)
{
    char from[24];
    if (!prep_from(c, from, sizeof from)) return 0;
    const char *to = arg_str(c->args, "to", "sandbox");
    if (!strcmp(to, "window"))
        return fail(c, "setup_copy copies onto a practice machine (to: \"sandbox\" or \"sandbox-<name>\"); the user's "
                       "machine is set up in the window, or with setup_workpiece and the other setup tools");
    if (!strcmp(from, to)) return fail(c, "from and to are the same machine");
    snprintf(c->machine_override, sizeof c->machine_override, "%s", from);
    osrc *s = osrc_from_call_as(c, true);
    if (!s) return 0;
    char source[24];
    // The name osrc_from_call_as resolved is preferred. When there is none, the raw "from" stands.
    snprintf(source, sizeof source, "%s", c->machine_name[0] ? c->machine_name : from);
    snprintf(c->machine_override, sizeof c->machine_override, "%s", to);
    bool ok = use_twin(c, true) && ready_did(c, nullptr) && apply_setup(c, s);
    // The source is freed on both paths before the early return on failure.
    if (ok) say_started(c, s);
    osrc_free(s);
    if (!ok) return 0;
    json_node *a = rq(c, "{\"cmd\":\"state\"}", 60);
    if (!a) return fail(c, "%s", c->twin_error);
    json_node *f = json_get(a, "frame");
    note_status(c, f);
    jb_puts(&c->out, "{\"copied_from\":");
    jb_str(&c->out, source);
    jb_puts(&c->out, ",\"workpiece\":");
    put_setup_view(&c->out, f);
    jb_puts(&c->out, ",\"tool\":");
    jb_str(&c->out, jstr(f, "tool_spec", ""));
    jb_puts(&c->out, ",\"tool_table\":");
    json_node *table = json_path(f, "job.tools");
    if (table) jb_json(&c->out, table);
    else jb_puts(&c->out, "null");
    jb_puts(&c->out, ",\"g54_offset_mpos\":");
    json_node *g = json_path(f, "ctl.wcs_off");
    if (g) jb_json(&c->out, g);
    else jb_puts(&c->out, "null");
    // design_part is copied under the lock prep_label writes it with, so the answer never reads a
    // half-written label.
    char label[640];
    plat_mutex_lock(pool.lock);
    snprintf(label, sizeof label, "%s", c->machine->design_part);
    plat_mutex_unlock(pool.lock);
    jb_puts(&c->out, ",\"design_part\":");
    if (label[0]) jb_str(&c->out, label);
    else jb_puts(&c->out, "null");
    jb_puts(&c->out, ",\"workpiece_state\":");
    jb_str(&c->out, c->started_from[0] ? c->started_from : "the same blank, not cut yet");
    jb_puts(&c->out, "}");
    // Any nonzero setup.on counts as a placed workpiece.
    bool placed = jnum(f, "setup.on", 0) != 0;
    bool started = c->started_from[0] != 0;
    say(c, "The setup of %s is on %s now: %s%s%s, tool %s. It runs faster than real time there.", source, who(c),
        placed ? "the same blank and fixture" : "no workpiece", started ? ", " : "",
        started && strlen(c->started_from) > 5 ? c->started_from + 5 : "", jstr(f, "tool_spec", "?"));
    json_free(a);
    return 1;
}

int t_setup_example(ai_call *c)
{
    // With an id given, this loads that example. Without one, it only lists the examples.
    if (c->args && json_get(c->args, "id")) return t_load_example(c);
    jb_buf list = {};
    put_examples(&list);
    jb_puts(&c->out, list.text);
    jb_free(&list);
    say(c, "The examples that come with the twin; load one with setup_example.");
    return 1;
}

int t_load_example(ai_call *c)
{
    json_node *given = c->args ? json_get(c->args, "id") : nullptr;
    // id must be a non-empty JSON string. A number or an empty text fails here.
    if (!given || given->kind != JSON_STRING || !given->text[0]) return fail(c, "setup_example wants id (see setup_example)");
    char id[64];
    snprintf(id, sizeof id, "%s", given->text);
    // The length check comes before the lookup, so an overlong id is rejected rather than being
    // truncated to 63 characters and matched as a known example.
    if (strlen(given->text) >= sizeof id || !example_known(id))
        return fail(c, "unknown example '%.80s': see setup_example", given->text);
    bool run = arg_bool(c->args, "run", false);
    if (!use_twin(c, true)) return 0;
    // The user confirms before the twin is touched. A refusal returns 0 with nothing sent.
    if (!confirm(c, "example", i18n_mark("ai", "Load the example %s: its blank, fixture, tools and program replace what "
                                                "is set up now, and the machine homes%s"), id, run ? "; then run it" : ""))
        return 0;
    note(c, i18n_mark("ai", "loading the example %s"), id);
    json_node *a = prep_example_request(c, id);
    if (!a) return fail(c, "the example did not load: %s", c->twin_error);
    json_free(a);
    if (!until(c, "example", 300, 180))
        return fail(c, "the example %s did not finish loading (%s)", id, c->twin_error[0] ? c->twin_error : "timeout");
    a = rq(c, "{\"cmd\":\"example_state\"}", 30);
    if (!a) return fail(c, "%s", c->twin_error);
    bool ready = jflag(a, "ready");
    // The message is copied out because it points into the answer freed on the next line.
    char msg[300];
    snprintf(msg, sizeof msg, "%s", jstr(a, "msg", ""));
    json_free(a);
    if (!ready) return fail(c, "the example %s could not be set up: %s", id, msg);
    prep_label(c, "example:%s", id);
    settle(c, 0.001);
    json_node *s = rq(c, "{\"cmd\":\"state\"}", 60);
    if (!s) return fail(c, "%s", c->twin_error);
    json_node *f = json_get(s, "frame");
    note_status(c, f);
    char name[96];
    // The name is copied before the state is freed, because the run path passes it on to run_start
    // after that free.
    snprintf(name, sizeof name, "%s", jstr(f, "job.name", id));
    int lines = (int)jnum(f, "job.lines", 0);
    // The run path writes no answer of its own. run_start takes over, with timeout_s defaulting to
    // 3600.
    if (run) {
        json_free(s);
        a = rq(c, "{\"cmd\":\"job_start\"}", 30);
        if (!a) return fail(c, "the program did not start: %s", c->twin_error);
        json_free(a);
        return run_start(c, name, arg_num(c->args, "timeout_s", 3600));
    }
    jb_puts(&c->out, "{\"example\":");
    jb_str(&c->out, id);
    jb_puts(&c->out, ",\"ready\":true,\"setup\":");
    put_setup_view(&c->out, f);
    jb_puts(&c->out, ",\"tools\":");
    json_node *table = json_path(f, "job.tools");
    if (table) jb_json(&c->out, table);
    else jb_puts(&c->out, "null");
    jb_puts(&c->out, ",\"program\":{\"name\":");
    jb_str(&c->out, name);
    jb_putf(&c->out, ",\"lines\":%d},\"note\":\"blank placed, tool table loaded, homed, G54 on the blank, design part "
                     "loaded for comparison; simulate it with setup_example run=true or send your own program\"}", lines);
    say(c, "Example %s is set up on '%s': program %s (%d lines) loaded, not started.", id, c->machine_name, name, lines);
    json_free(s);
    return 1;
}
