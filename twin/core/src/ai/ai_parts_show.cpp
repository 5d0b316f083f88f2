// part_load sets a machine up again from a part-library record through the twin's own loader and
// reports what differs; window_show turns its arguments into the window's show items, in their
// fixed order, and asks nobody: only what the window shows changes.
#include "ai/ai_parts_show.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ai/ai_helpers.h"
#include "ai/ai_machines.h"
#include "ai/ai_runs.h"
#include "foundation/i18n.h"
#include "foundation/json.h"
#include "prog/parts.h"

// The tool's description as the model reads it, with its argument and answer schemas following.
const char PART_LOAD_DESC[] =
    "A part library record set up again on a machine as it was cut, as the Studio window's \"Make another the same…\" "
    "does and as an example loads: its blank and fixture, T1 in the spindle, the tool table, homing, the work zero as "
    "recorded, and the program - the version it was cut with, its SHA-256 checked - loaded, not started (program_run "
    "starts it). The window's machine only with the user's yes there. Refused when that version is not in the "
    "programs' folder any more or its text changed; when it would not be as it was cut - another machine, a tool the "
    "program calls missing from the recorded table - refused saying what differs, nothing changed: tell the user, and "
    "only if they still want it call again with force: true.";
const char PART_LOAD_INPUT[] =
    "{\"type\":\"object\",\"properties\":{\"id\":{\"type\":\"string\"},\"force\":{\"type\":\"boolean\",\"default\":false},"
    "\"machine\":{\"type\":\"string\"}},\"required\":[\"id\"],\"additionalProperties\":false}";
const char PART_LOAD_OUTPUT[] =
    "{\"type\":\"object\",\"properties\":{\"machine\":{\"type\":\"object\"},\"notice\":{\"type\":\"string\"},\"id\":{\"typ"
    "e\":\"string\"},\"name\":{\"type\":\"string\"},\"loaded\":{\"type\":\"boolean\"},\"program\":{\"type\":\"string\"},"
    "\"version\":{\"type\":\"integer\"},\"zero\":{\"type\":[\"object\",\"null\"]},\"started\":{\"type\":\"boolean\"},\"dif"
    "fers\":{\"type\":\"string\"}}}";
const char WINDOW_SHOW_DESC[] =
    "As you guide the user, show them in their own Studio window what you mean: a workspace (setup, cam, program, run, "
    "analysis, diagnostics), the 3D view's side (iso, front, right, top), the tool tip's trail, the program's path and "
    "the tool's close-up on or off, the trail's colouring (plain, feed, force, chip, margin, line) and the workpiece's "
    "(material, deviation, line), the dock's page (program, curves, console, messages, tools, ai; in the CAM workspace "
    "checks, versions, preview; in Setup inspect), a step of the Setup panel (power, homing, workpiece, tools, zero, "
    "program, cut). The window does it as the user's own clicks would: only what it shows changes - nothing on the "
    "machine, no yes asked. Give one or more; they are done in that order (the workspace first).";
const char WINDOW_SHOW_INPUT[] =
    "{\"type\":\"object\",\"properties\":{\"workspace\":{\"type\":\"string\",\"enum\":[\"setup\",\"cam\",\"program\",\"run"
    "\",\"analysis\",\"diagnostics\"]},\"view\":{\"type\":\"string\",\"enum\":[\"iso\",\"front\",\"right\",\"top\"]},\"tra"
    "il_colour\":{\"type\":\"string\",\"enum\":[\"plain\",\"feed\",\"force\",\"chip\",\"margin\",\"line\"]},\"stock_colour"
    "\":{\"type\":\"string\",\"enum\":[\"material\",\"deviation\",\"line\"]},\"setup_step\":{\"type\":\"string\",\"enum\":["
    "\"power\",\"homing\",\"workpiece\",\"tools\",\"zero\",\"program\",\"cut\"]},\"trail\":{\"type\":\"boolean\"},\"path\""
    ":{\"type\":\"boolean\"},\"close_up\":{\"type\":\"boolean\"},\"dock\":{\"type\":\"string\",\"enum\":[\"program\",\"cur"
    "ves\",\"console\",\"messages\",\"tools\",\"ai\",\"checks\",\"versions\",\"preview\",\"inspect\"]}},\"additionalProper"
    "ties\":false}";
const char WINDOW_SHOW_OUTPUT[] =
    "{\"type\":\"object\",\"properties\":{\"machine\":{\"type\":\"object\"},\"notice\":{\"type\":\"string\"},\"shown\":{\"t"
    "ype\":\"boolean\"},\"what\":{\"type\":\"string\"}}}";

namespace {

// A number counts as true when it is not zero; other kinds go through json_flag; a missing
// argument is false.
bool show_flag(const json_node *args, const char *key)
{
    json_node *v = args ? json_get(const_cast<json_node *>(args), key) : nullptr;
    if (v && v->kind == JSON_NUMBER) return json_num(v, 0) != 0;
    return v && json_flag(v, false);
}

// A boolean show item: "view.<key>=1" or "=0" when the argument is given.
void show_switch(ai_call *c, jb_buf *b, const char *key)
{
    // Only an argument that is given yields an item; items are joined by ';'. Example: trail true
    // and path false give "view.trail=1;view.path=0".
    if (!c->args || !json_get(c->args, key)) return;
    jb_putf(b, "%sview.%s=%d", b->len ? ";" : "", key, show_flag(c->args, key) ? 1 : 0);
}

// The show text of the call's arguments; false with the call failed.
bool show_text(ai_call *c, jb_buf *b)
{
    // Null-terminated lists of the values show_add accepts for each argument.
    static const char *const workspaces[] = {"setup", "cam", "program", "run", "analysis", "diagnostics", nullptr};
    static const char *const views[] = {"iso", "front", "right", "top", nullptr};
    static const char *const trails[] = {"plain", "feed", "force", "chip", "margin", "line", nullptr};
    static const char *const stocks[] = {"material", "deviation", "line", nullptr};
    static const char *const steps[] = {"power", "homing", "workpiece", "tools", "zero", "program", "cut", nullptr};
    static const char *const docks[] = {"program", "curves", "console", "messages", "tools", "ai",
                                        "checks", "versions", "preview", "inspect", nullptr};
    // Items are added in a fixed order: workspace, view, trail and stock colouring, setup step,
    // the three switches, then dock last. show_add leaves its reason in c->twin_error, which the
    // failure message repeats.
    bool ok = show_add(c, b, "workspace", workspaces, "workspace.", false) &&
              show_add(c, b, "view", views, "view.", false) &&
              show_add(c, b, "trail_colour", trails, "view.trail_", false) &&
              show_add(c, b, "stock_colour", stocks, "view.stock_", false) &&
              show_add(c, b, "setup_step", steps, "", true);
    if (!ok) return fail(c, "%s", c->twin_error);
    for (const char *key : {"trail", "path", "close_up"}) show_switch(c, b, key);
    // A dock page becomes two items, "view.dock=1;view.dock_<page>".
    if (!show_add(c, b, "dock", docks, "view.dock=1;view.dock_", false)) return fail(c, "%s", c->twin_error);
    // Empty text means no argument was given.
    if (b->len) return true;
    return fail(c, "window_show wants something to show: workspace, view, trail, path, close_up, trail_colour, "
                   "stock_colour, dock or setup_step");
}

// Waits for the twin's loader and checks that it got ready; false with the call failed.
bool part_loaded(ai_call *c, const char *name)
{
    // Waits on the twin's "example" loader, then asks example_state. A state that is not ready
    // fails the call with the twin's msg.
    if (!until(c, "example", 300, 180))
        return fail(c, "\"%s\" did not finish loading (%s)", name, c->twin_error[0] ? c->twin_error : "timeout");
    json_node *s = rq(c, "{\"cmd\":\"example_state\"}", 30);
    if (!s) return fail(c, "%s", c->twin_error);
    bool ready = jflag(s, "ready");
    if (!ready) fail(c, "\"%s\" could not be set up: %s", name, jstr(s, "msg", ""));
    json_free(s);
    return ready;
}

}   // namespace

int t_part_load(ai_call *c)
{
    // The record is read and parsed here only to prove it exists and to take its name (the id when
    // unnamed), before the twin or the user is involved.
    const char *id = arg_str(c->args, "id", nullptr);
    if (!id || !*id) return fail(c, "part_load wants id (part_list lists the records)");
    char *text = parts_read(id);
    if (!text) return fail(c, "no record %s in the part library (part_list lists them)", id);
    char perr[300] = "";
    json_node *record = json_parse(text, perr, sizeof perr);
    free(text);
    if (!record) return fail(c, "record %s cannot be read: %s", id, perr);
    char name[200];
    snprintf(name, sizeof name, "%s", jstr(record, "name", id));
    json_free(record);
    if (!use_twin(c, true)) return 0;
    // Without the user's yes nothing is sent to the twin.
    if (!confirm(c, "setup",
                 i18n_mark("ai", "Load \"%s\" from the part library onto the machine: its blank, fixture, tool table, "
                                 "work zero and program replace what is set up now, and the machine homes (not started)"),
                 name))
        return 0;
    note(c, i18n_mark("ai", "loading %s from the part library"), name);
    jb_buf q = {};
    jb_puts(&q, "{\"cmd\":\"part_load\",\"id\":");
    jb_str(&q, id);
    // force goes to the twin as a JSON boolean, and a non-zero number counts as true.
    jb_putf(&q, ",\"force\":%s}", show_flag(c->args, "force") ? "true" : "false");
    json_node *a = rqj(c, &q, 60);
    if (!a) return fail(c, "\"%s\" was not set up: %s", name, c->twin_error);
    // loaded false means the twin refused; its "why" is capped at 999 characters and the machine
    // is unchanged.
    if (!jflag(a, "loaded")) {
        fail(c, "%.999s. Nothing was changed: tell the user what differs, and only if they still want it call "
                "part_load again with force: true", jstr(a, "why", ""));
        json_free(a);
        return 0;
    }
    // differs is copied, truncated to 999 characters, so it outlives a, which is freed next.
    char differs[1000];
    snprintf(differs, sizeof differs, "%s", jstr(a, "differs", ""));
    // The answer is built before waiting, but only written to c->out after part_loaded succeeds. A
    // load that fails leaves no answer behind.
    jb_buf answer = {};
    jb_puts(&answer, "{\"id\":");
    jb_str(&answer, id);
    jb_puts(&answer, ",\"name\":");
    jb_str(&answer, name);
    jb_puts(&answer, ",\"program\":");
    jb_str(&answer, jstr(a, "program", ""));
    jb_putf(&answer, ",\"version\":%d,\"zero\":", (int)jnum(a, "version", 0));
    json_node *zero = json_get(a, "zero");
    if (zero && zero->kind == JSON_OBJECT) jb_json(&answer, zero);
    else jb_puts(&answer, "null");
    jb_puts(&answer, ",\"loaded\":true,\"started\":false");
    if (differs[0]) {
        jb_puts(&answer, ",\"differs\":");
        jb_str(&answer, differs);
    }
    jb_puts(&answer, "}");
    json_free(a);
    if (!part_loaded(c, name)) {
        jb_free(&answer);
        return 0;
    }
    settle(c, 0.001);
    jb_puts(&c->out, answer.text);
    jb_free(&answer);
    say(c, "\"%s\" from the part library is set up on %s as it was cut - blank, tools, homed, work zero, its program "
           "loaded - not started (program_run starts it)%s%s.", name, who(c), differs[0] ? "; it differs: " : "",
        differs);
    return 1;
}

int t_window_show(ai_call *c)
{
    jb_buf what = {};
    // Arguments are checked before the window is involved, so a bad value fails even with no
    // window open.
    if (!show_text(c, &what)) {
        jb_free(&what);
        return 0;
    }
    // c->twin_error is cleared so a later failure message carries only the window request's
    // reason.
    c->twin_error[0] = 0;
    if (!use_window(c, "No Studio window to show it in: window_show is about the user's own window")) {
        jb_free(&what);
        return 0;
    }
    jb_buf q = {};
    jb_puts(&q, "{\"cmd\":\"show\",\"what\":");
    jb_str(&q, what.text);
    jb_puts(&q, "}");
    // A single show request carries every item as one ';'-joined text, in the order show_text
    // built it.
    json_node *a = rqj(c, &q, 10);
    if (!a) {
        jb_free(&what);
        return fail(c, "The window did not take it: %s", c->twin_error);
    }
    json_free(a);
    jb_puts(&c->out, "{\"shown\":true,\"what\":");
    jb_str(&c->out, what.text);
    jb_puts(&c->out, "}");
    say(c, "The user's Studio window shows it now (%s) - as their own clicks would: only what the window shows "
           "changed, nothing on the machine. A dock page another workspace has not is left out.", what.text);
    jb_free(&what);
    return 1;
}
