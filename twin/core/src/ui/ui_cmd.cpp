// Window commands: the window queues them in the bridge, the real-time loop runs them here on
// the twin's thread. Refusals are console lines; the kinds that answer store a record in the
// bridge. Three gates come first: the gamepad, playback and shadow mode.
#include "ui/ui_cmd.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "board/ctl.h"
#include "board/lstat.h"
#include "foundation/i18n.h"
#include "foundation/json.h"
#include "foundation/tr_format.h"
#include "prog/gprev_check.h"
#include "prog/gprev_lint.h"
#include "prog/gprev_restart.h"
#include "prog/part_save.h"
#include "ui/example.h"
#include "session/job.h"
#include "session/rt.h"
#include "session/tcpio.h"
#include "sim/sim.h"
#include "ui/bridge.h"
#include "ui/player.h"
#include "ui/shadow.h"
#include "ui/ui_lobes.h"
#include "ui/api.h"
#include "ui/api_control.h"
#include "ui/ui_msg.h"
#include "ui/ui_output.h"
#include "ui/ui_preview.h"
#include "ui/ui_state.h"

namespace {

// Programs with more lines than this are still linted, but they are never built or checked as a
// preview.
constexpr int LINT_TOO_LONG = 20000;
// The findings array has room for these plus GPREV_MAX_ISSUES, so preview issues always fit after
// the lint results.
constexpr int LINT_FINDINGS = 200;   // of the lint rules; the preview issues come on top

// The attribute lets the compiler check the arguments against the format.
void linef(const char *format, ...) __attribute__((format(printf, 1, 2)));
void linef(const char *format, ...)
{
    // Text longer than 1199 characters is cut off before it goes out as one console line.
    char text[1200];
    va_list ap;
    va_start(ap, format);
    tr_vsnprintf(text, sizeof text, format, ap);
    va_end(ap);
    bridge_line(text);
}

// Turns a missing text into an empty string, so callers can search it without a null check.
const char *cmd_text(const bridge_cmd_t *c) { return c->text ? c->text : ""; }

// The window's AI switch: the control port opens with the window's token (a random one when it
// gives none: the port never opens without one) and closes, the user answers, the policy changes.
void control_cmd(const bridge_cmd_t *c)
{
    if (!strcmp(c->name, "open")) {
        const char *text = cmd_text(c), *lf = strchr(text, '\n');
        char token[80], path[700] = "";
        // The text is split at the first newline: "abc\nsock" gives the token "abc" and the path
        // "sock". The token is cut to 79 characters. Without a newline the whole text is the token
        // and the path stays empty.
        snprintf(token, sizeof token, "%.*s", (int)(lf ? lf - text : (long)strlen(text)), text);
        if (lf) snprintf(path, sizeof path, "%s", lf + 1);
        // The policy is applied before the port is opened, so it holds even when opening fails.
        api_control_policy((int)c->value);
        // A random token is asked for only when the window sent none. A failure to make the token
        // or to open the port gives the same console line.
        if ((!token[0] && !api_random_token(token, sizeof token)) || api_control_open(0, token, path[0] ? path : nullptr) < 0)
            bridge_line(i18n_gettext("ui", ":: AI access: the control port did not open"));
    } else if (!strcmp(c->name, "close")) {
        api_control_close();
    } else if (!strcmp(c->name, "answer")) {
        api_control_answer((uint32_t)c->value, c->flag != 0);
    } else if (!strcmp(c->name, "policy")) {
        api_control_policy((int)c->value);
    }
}

// The command's text as JSON; null when absent or unparsable.
json_node *json_of(const bridge_cmd_t *c)
{
    if (!c->text) return nullptr;
    char err[64];
    return json_parse(c->text, err, sizeof err);
}

void part_refused(const bridge_cmd_t *c, const char *msg)
{
    // The answer keeps ok at 0. Kind 33 (save) answers as a save and any other kind as a load.
    part_answer_t a = {};
    a.request = (int32_t)c->value;
    snprintf(a.msg, sizeof a.msg, "%s", msg);
    if (c->kind == 33) bridge_part_saved(&a);
    else bridge_part_loaded(&a);
}

// Saves the finished part; the answer and a console line either way.
void part_save_cmd(const bridge_cmd_t *c)
{
    json_node *req = json_of(c);
    // Anything but a JSON object is passed to part_save as null.
    if (req && req->kind != JSON_OBJECT) {
        json_free(req);
        req = nullptr;
    }
    part_answer_t a = {};
    a.request = (int32_t)c->value;
    jb_buf out = {};
    jb_puts(&out, "{");
    // part_save writes object members into out, and the braces around them make a document. That
    // document is parsed again to pick up id, dir and record.name.
    if (part_save(req, &out, a.msg, sizeof a.msg)) {
        jb_puts(&out, "}");
        char err[64];
        json_node *r = json_parse(out.text, err, sizeof err);
        a.ok = 1;
        snprintf(a.part_id, sizeof a.part_id, "%s", json_str(json_get(r, "id"), ""));
        snprintf(a.folder, sizeof a.folder, "%s", json_str(json_get(r, "dir"), ""));
        const char *name = json_str(json_path(r, "record.name"), "");
        // The console shows the part's name, or its id when the record has no name.
        linef(i18n_gettext("ui", ":: Saved to the part library: %s (%s)"), name[0] ? name : a.part_id, a.folder);
        json_free(r);
    } else {
        linef(i18n_gettext("ui", ":: Not saved to the part library: %s"), a.msg);
    }
    jb_free(&out);
    json_free(req);
    bridge_part_saved(&a);
}

void part_load_cmd(const bridge_cmd_t *c)
{
    json_node *req = json_of(c);
    json_node *force = json_get(req, "force");
    part_answer_t a = {};
    a.request = (int32_t)c->value;
    jb_buf out = {};
    bool refused = false;
    // force counts only when it is the JSON literal true. A string or number has no effect.
    a.ok = part_load(json_str(json_get(req, "id"), ""), force && force->kind == JSON_BOOL && force->flag, &out,
                     &refused, a.msg, sizeof a.msg);
    // flag carries whether the load was refused, as distinct from failed. The loaded JSON in out
    // is discarded.
    a.flag = refused;
    if (!a.ok) linef(i18n_gettext("ui", ":: Not loaded from the part library: %s"), a.msg);
    jb_free(&out);
    json_free(req);
    bridge_part_loaded(&a);
}

void breakpoints(const char *text)
{
    // An empty text clears every breakpoint, text starting with '{' is a JSON spec, and anything
    // else is a list of line numbers.
    if (!text[0]) {
        lstat_break_set(nullptr);
        return;
    }
    lstat_break_t spec = {};
    if (text[0] == '{') {
        char err[64], msg[400];
        json_node *root = json_parse(text, err, sizeof err);
        if (!root || !lstat_break_parse(root, &spec, msg, sizeof msg)) {
            // A parse failure reports the parser's error, and a spec that fails reports
            // lstat_break_parse's message.
            if (!root) snprintf(msg, sizeof msg, "%s", err);
            linef(i18n_gettext("ui", ":: Breakpoint not set: %s"), msg);
        } else {
            lstat_break_set(&spec);
        }
        json_free(root);
        return;
    }
    const char *p = text;
    // Reads comma-separated numbers with spaces allowed, up to 64 of them. "12, 0,40" sets 12 and
    // 40 because numbers of zero or less are skipped. Reading stops at the first other separator,
    // so "3 4" sets only 3.
    while (*p && spec.count < 64) {
        char *end;
        long n = strtol(p, &end, 10);
        if (end == p) break;
        if (n > 0) spec.lines[spec.count++] = (int32_t)n;
        p = end;
        while (*p == ' ') p++;
        if (*p != ',') break;
        p++;
    }
    lstat_break_set(&spec);
}

void lint(const bridge_cmd_t *c)
{
    lint_report_t r = {};
    r.request = (int32_t)c->value;
    int *src = nullptr, count = 0;
    char **lines = job_split(cmd_text(c), &src, &count);
    bool powered = sim.powered != 0;
    // Without power the lint context stays zeroed.
    if (powered) preview_ctx(&r.ctx);
    gprev_finding *found = (gprev_finding *)calloc(LINT_FINDINGS, sizeof *found);
    lint_finding_t *findings = (lint_finding_t *)calloc(LINT_FINDINGS + GPREV_MAX_ISSUES, sizeof *findings);
    int32_t n = 0;
    if (found && findings) {
        // The lint rules take as many slots as they need, up to 200, and the byte checks fill what
        // remains. If either allocation failed, no finding is produced.
        n = gprev_lint((const char *const *)lines, src, count, &r.ctx, found, LINT_FINDINGS);
        n += gprev_lint_bytes(cmd_text(c), found + n, LINT_FINDINGS - n);
    }
    for (int32_t i = 0; i < n; i++) {
        lint_finding_t &f = findings[r.count++];
        f.line = found[i].line;
        f.level = (uint8_t)found[i].level;
        snprintf(f.rule, sizeof f.rule, "%s", found[i].code);
        snprintf(f.text, sizeof f.text, "%s", found[i].text);
        snprintf(f.fix, sizeof f.fix, "%s", found[i].fix);
        f.mark = (uint8_t)found[i].mark;
    }
    r.too_long = count > LINT_TOO_LONG;
    gprev_t p = {};
    ctl_view_t v;
    // The program is built and checked against the tool table only when every axis is homed, no
    // job runs, and the program is nonempty and not over the length limit.
    bool homed = powered && ctl_view(&v) && v.all_homed;
    if (homed && !job_running() && count > 0 && !r.too_long) {
        gprev_build(&p, lines, src, count, &r.ctx);
        gprev_check(&p, &r.ctx, job_tool_table_get);
        r.checked = 1;
        r.plan_s = p.est_s;
        r.skipped = p.skipped;
    }
    // When nothing was built, p is still zeroed and adds no issues.
    for (int i = 0; findings && i < p.n_issues; i++) {
        const gprev_issue &is = p.issues[i];
        lint_finding_t &f = findings[r.count++];
        f.line = is.line;
        // Issue kind 0 becomes 'I', kind 1 becomes 'W' and any other kind 'E'.
        int sev = is.kind == 0 ? 0 : is.kind == 1 ? 1 : 2;   // too_long informs, a dry spindle warns
        f.level = sev == 0 ? 'I' : sev == 1 ? 'W' : 'E';
        snprintf(f.rule, sizeof f.rule, "P");
        snprintf(f.text, sizeof f.text, "%s", is.text);
    }
    r.findings = findings;
    bridge_lint(&r);
    gprev_free(&p);
    free(found);
    free(findings);
    job_split_free(lines, src, count);
}

// The restart state at the wanted line and its program, from the loaded program; false (with
// *text null) when there is no line to run at or after it.
bool restart_text(int32_t wanted, gprev_state *st, char **text, char *notes, size_t size)
{
    *text = nullptr;
    int count = 0;
    const int *src = nullptr;
    // Reads the program already loaded, with each line's source number in src.
    char *const *lines = job_lines(&count, &src);
    gprev_ctx ctx;
    preview_ctx(&ctx);
    if (!gprev_state_at((const char *const *)lines, src, count, &ctx, wanted, st)) return false;
    // Just below the home height: clear of the workpiece, inside the travel.
    *text = gprev_restart((const char *const *)lines, src, count, st, &ctx, notes, ctx.home[2] - 2, size, nullptr, 0);
    return true;
}

void restart(const bridge_cmd_t *c)
{
    // Each refusal is a console line and leaves the loaded program untouched.
    if (job_running()) {
        bridge_line(i18n_gettext("ui", ":: A program is running: stop it before starting from a line"));
        return;
    }
    int count = 0;
    job_lines(&count, nullptr);
    if (!count || !sim.powered) {
        bridge_line(i18n_gettext("ui", ":: No program loaded (or the controller has no power)"));
        return;
    }
    gprev_state st;
    char *text;
    if (!restart_text((int32_t)c->value, &st, &text, nullptr, 0)) {
        bridge_line(i18n_gettext("ui", ":: No line to execute from that line on"));
        return;
    }
    // A state was found but no restart program was made, so nothing is loaded and nothing is said.
    if (!text) return;
    char name[200];
    // At most 100 characters of the job's name go into the new name.
    tr_snprintf(name, sizeof name, i18n_gettext("ui", "%.100s (from line %d)"), job_name(), st.line);
    // The restart program replaces the loaded job, and only then is the start line recorded
    // against it.
    job_load(name, text);
    job_set_restart(st.line);
    free(text);
    linef(i18n_gettext("ui", ":: Program loaded to start from line %d: it first runs a lead-in (%s%s%s, to above the "
                             "start point, then down); press \"Cycle start\" to begin. Run it in the twin with the "
                             "machined workpiece first, then on the real machine"),
          st.line, st.inch ? "G20" : "G21", st.spindle ? i18n_gettext("restart", ", spindle and coolant") : "",
          st.changed_to >= 0 ? i18n_gettext("restart", ", tool") : "");
}

void restart_preview(const bridge_cmd_t *c)
{
    int count = 0;
    job_lines(&count, nullptr);
    if (!count) return bridge_restart(nullptr, i18n_gettext("ui", "No program loaded"), 0);
    if (!sim.powered) return bridge_restart(nullptr, i18n_gettext("ui", "The controller has no power"), 0);
    gprev_state st;
    char *text, notes[701];
    if (!restart_text((int32_t)c->value, &st, &text, notes, sizeof notes)) {
        char msg[200];
        tr_snprintf(msg, sizeof msg, i18n_gettext("ui", "No program line at or after line %d"), (int)c->value);
        return bridge_restart(nullptr, msg, 0);
    }
    bridge_restart(text, notes, text ? st.line : 0);
    free(text);
}

void export_cmd(const bridge_cmd_t *c)
{
    json_node *root = json_of(c);
    const char *path = root ? json_str(json_get(root, "path"), "") : "";
    // Missing fields default to the program frame, STL format, resolution 0 and an empty path.
    const char *frame = root ? json_str(json_get(root, "frame"), "program") : "program";
    const char *format = root ? json_str(json_get(root, "format"), "stl") : "stl";
    double res = root ? json_num(json_get(root, "res"), 0) : 0;
    char msg[1000];
    if (export_workpiece(path, format, frame, msg, sizeof msg, res))
        linef(i18n_gettext("ui", ":: Workpiece exported: %s (%s)"), path, msg);
    else linef(i18n_gettext("ui", ":: Workpiece not exported: %s"), msg);
    json_free(root);
}

bool shadow_refuses(int kind)
{
    // These kinds are refused in shadow mode. Any other kind still runs.
    static const int kinds[] = {0, 1, 2, 3, 5, 13, 18, 20, 34, 36};
    for (int k : kinds)
        if (k == kind) return true;
    return false;
}

}  // namespace

long exec_command(const bridge_cmd_t *c)
{
    int kind = c->kind;
    // A kind outside the bridge's range is ignored.
    if (kind < 0 || kind > BRIDGE_KIND_LAST) return 0;
    bool playing = player_active();
    // Kind 31 is dropped silently during playback or shadow mode, with no console line.
    if (kind == 31 && (playing || shadow_on())) return 0;
    // During playback only kinds 7, 8, 9, 10 and 15 go to the player. Every other kind gets a
    // console line, and part save or load also gets a refusal answer.
    if (playing) {
        char msg[600];
        switch (kind) {
        case 7: player_stop(); return 0;
        case 8: player_seek(c->value); return 0;
        case 9: player_play(c->flag != 0); return 0;
        case 10: player_set_speed(c->value); return 0;
        case 15:
            if (!player_branch(msg, sizeof msg, c->value)) linef(i18n_gettext("ui", ":: Branch: %s"), msg);
            return 0;
        default:
            bridge_line(i18n_gettext("ui", ":: Playback mode: the machine takes no commands"));
            if (kind == 33 || kind == 34)
                part_refused(c, i18n_gettext("ui", "a recording is playing: the machine takes no commands"));
            return 0;
        }
    }
    // The shadow gate comes after playback, so a refusal names playback first when both apply.
    if (shadow_on() && shadow_refuses(kind)) {
        bridge_line(i18n_gettext("ui", ":: Shadow mode: the twin follows the real machine's sender, the machine cannot "
                                       "be operated here (setup and tool changes can be made, to keep the twin like "
                                       "the real machine)"));
        if (kind == 34)
            part_refused(c, i18n_gettext("ui", "shadow mode: the twin follows the real machine, nothing is set up on it"));
        return 0;
    }
    char why[800];
    switch (kind) {
    case 0:
        // A manual line goes to job_manual, and its result is returned, only when no job runs and
        // the line itself is accepted.
        if (job_running())
            bridge_line(i18n_gettext("ui", ":: Not sent: a job is running (send manual commands once the job has ended)"));
        else if (job_line_refused(cmd_text(c), why, sizeof why)) linef(i18n_gettext("ui", ":: Not sent: %s"), why);
        else return job_manual(cmd_text(c));
        return 0;
    case 1: job_rt(c->byte); return 0;
    case 2: {
        uint32_t mask = ui_pin_mask(c->name);
        // An unknown pin name gives a zero mask, and the command does nothing.
        return mask ? io_input_pin(mask, c->flag != 0) : 0;
    }
    case 3: return io_input_fault(c->name, c->arg);
    case 4:
        // While example_blocks() is true, loading, starting and checking are ignored without a
        // console line.
        if (!example_blocks()) job_load(c->name, cmd_text(c));
        return 0;
    case 5:
        if (example_blocks()) return 0;
        if (job_start_refused(why, sizeof why)) linef(i18n_gettext("ui", ":: Not started: %s"), why);
        else job_start();
        return 0;
    case 6: ui_stop(); return 0;
    case 7: rt_stop(); return 0;
    case 11:
        if (c->text) ui_input_setup(c->text);
        return 0;
    case 12:
        if (c->text) ui_input_tool(c->text);
        return 0;
    case 13: rt_set_factor(c->value); return 0;
    case 14: rt_pause(c->flag != 0); return 0;
    case 16: {
        bridge_lobes_t lb;
        ui_lobes(&lb);
        bridge_lobes(&lb);
        return 0;
    }
    case 17:
        // Value 1 or 2 releases held guard bytes, with true passed for 2. Any other value turns
        // the guard on or off by flag.
        if (c->value == 1 || c->value == 2) shadow_guard_release(c->value == 2);
        else shadow_guard(c->flag != 0);
        return 0;
    case 18: tool_macro(c->name); return 0;
    case 19: ui_part_load(cmd_text(c)); return 0;
    case 20:
        if (example_blocks()) return 0;
        if (!job_check(why, sizeof why)) linef(i18n_gettext("ui", ":: Check not started: %s"), why);
        return 0;
    case 21: export_cmd(c); return 0;
    case 22:
        if (!example_load(c->name, why, sizeof why)) linef(i18n_gettext("ui", ":: Example not loaded: %s"), why);
        return 0;
    case 23: return job_single_block(c->flag != 0);
    case 24:
        if (!job_step(why, sizeof why)) linef(i18n_gettext("ui", ":: Next block not run: %s"), why);
        return 0;
    case 25:
        if (!job_run_to((int)c->value, why, sizeof why)) linef(i18n_gettext("ui", ":: Did not run to that line: %s"), why);
        return 0;
    case 26: control_cmd(c); return 0;
    case 27: breakpoints(cmd_text(c)); return 0;
    case 28: restart(c); return 0;
    case 29: lint(c); return 0;
    case 30: restart_preview(c); return 0;
    case 31: ui_pad(cmd_text(c)); return 0;
    case 32: {
        json_node *root = json_of(c);
        // The tool table is replaced and automatic tool handling is set only from a JSON object.
        // Anything else is ignored.
        if (root && root->kind == JSON_OBJECT) {
            job_tool_table_json(root);
            job_tool_auto(c->flag != 0);
        }
        json_free(root);
        return 0;
    }
    case 33: part_save_cmd(c); return 0;
    case 34: part_load_cmd(c); return 0;
    case 35: rt_set_lite(c->flag != 0); return 0;
    case 36:
        if (!rt_to_end(c->flag != 0, why, sizeof why)) linef(i18n_gettext("ui", ":: Not computed to the end: %s"), why);
        return 0;
    default: return 0;
    }
}

// Runs each queued command in turn and discards the results.
void ui_run_commands(void) { bridge_run_commands([](const bridge_cmd_t *c) { (void)exec_command(c); }); }
