// Lockstep API requests: the connection and its time, the program and its run, the inputs and
// operator devices. Each request is answered on the simulation thread while virtual time stands
// still; a failure changes nothing and answers one error line in English.
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>

#include "board/board.h"
#include "board/ctl.h"
#include "board/lstat.h"
#include "foundation/i18n.h"
#include "foundation/json.h"
#include "foundation/plat.h"
#include "machine/drive.h"
#include "machine/hy.h"
#include "machine/machine.h"
#include "machine/panel.h"
#include "machine/plant.h"
#include "machine/probe.h"
#include "prog/gprev_check.h"
#include "prog/gprev_lint.h"
#include "prog/gprev_restart.h"
#include "session/job.h"
#include "session/mpg_host.h"
#include "session/pad.h"
#include "session/pendant.h"
#include "session/rt.h"
#include "session/tcpio.h"
#include "sim/mpg_uart.h"
#include "sim/sim.h"
#include "stock/stock.h"
#include "ui/api.h"
#include "ui/api_int.h"
#include "ui/example.h"
#include "ui/fmi.h"
#include "ui/shadow.h"
#include "ui/ui_msg.h"
#include "ui/ui_output.h"
#include "ui/ui_preview.h"
#include "ui/ui_state.h"

namespace {

// The upper bound for both "advance" seconds and "until" timeouts; time_ok accepts 0 through 1e6
// inclusive.
const double TIME_MAX_S = 1e6;
// Indexed by the state that job_manual_state returns. req_answer reads only indexes 0 to 6 and
// turns any other value into "unknown", so the seven entries must stay in this order.
const char *const LINE_STATES[] = {"unknown", "queued", "sent", "ok", "error", "dropped", "lost"};
const char *const EXAMPLE_LOADING = "an example is loading (its program comes with its zero): wait for it or job_stop";
const char *const NO_UART = "the board has no handwheel UART (the firmware's MPG_ENABLE is not 2: --mpg 2)";

// An integer argument, clamped to the int range before it is converted.
int32_t int_of(json_node *n, double def)
{
    // The comparison is written as !(v > -2e9) so that NaN also lands on the lower clamp. For
    // example, 3e9 gives 2000000000, -5.7 truncates to -5, and NaN gives -2000000000.
    double v = json_num(n, def);
    if (!(v > -2e9)) return -2000000000;
    return v < 2e9 ? (int32_t)v : 2000000000;
}

// NaN fails both comparisons, so a non-numeric time is refused like a negative one.
bool time_ok(double s) { return s >= 0 && s <= TIME_MAX_S; }

// The real-time seconds a run may last: taken when given, and always for a control client.
double wall_of(json_node *root)
{
    // A lockstep client without "wall" gets 0. A control client always gets a value, 600 s when
    // "wall" is absent. A zero, negative or NaN result becomes 0.
    json_node *w = json_get(root, "wall");
    if (!w && !api_cur->control) return 0;
    double s = json_num(w, 600);
    return s > 0 ? s : 0;
}

// ---- connection and time ----------------------------------------------------------------------

void req_hello(json_node *)
{
    // The head written by api_answer_ok_begin is followed by the API version 2, the plant's name,
    // a fixed CPU clock of 24000000 and whether this client came in on the control port.
    api_answer_ok_begin();
    api_puts(",\"api\":2,\"machine\":");
    api_put_str(plant_cfg.name);
    api_putf(",\"f_cpu\":24000000,\"control\":%s", api_bool(api_cur->control));
    api_answer_end();
}

void req_advance(json_node *root)
{
    // The time is checked before fmi_forget_time and api_start_run, so a refused request leaves
    // both untouched. No answer is written here: the started run answers once it is over.
    double s = json_num(json_get(root, "s"), 0);
    if (!time_ok(s)) return api_answer_error("the time must be 0 .. 1e6 s");
    fmi_forget_time();
    api_start_run(s, nullptr, nullptr, 0, wall_of(root));
}

void req_until(json_node *root)
{
    // The defaults are "idle", a 60 s timeout, the state "Idle" and line id 0. The timeout is
    // checked before the condition, so a bad timeout reports the time error even when "what" is
    // unknown too.
    const char *what = json_str(json_get(root, "what"), "idle");
    double timeout = json_num(json_get(root, "timeout"), 60);
    if (!time_ok(timeout)) return api_answer_error("the time must be 0 .. 1e6 s");
    if (!api_condition_known(what))
        return api_answer_error("until what? idle, job, state, cut, example, break, block or answered");
    fmi_forget_time();
    api_start_run(timeout, what, json_str(json_get(root, "state"), "Idle"), int_of(json_get(root, "id"), 0),
                  wall_of(root));
}

void req_take(json_node *) { api_answer_take(); }

void req_state(json_node *)
{
    // Static and reused by every call, which holds only because requests run on the simulation
    // thread alone.
    static bridge_state_t s;
    // The client's clock moves only on request: a measured speed would make answers differ
    // from run to run.
    ui_fill_state(&s, api_cur->control ? rt_speed() : 0);
    // ui_state_json_put leaves the object open, so the brace below closes it before it is embedded
    // as "frame".
    jb_buf b = {};
    ui_state_json_put(&s, &b);
    jb_puts(&b, "}");   // the record is left open for the publisher's keys
    api_answer_ok_begin();
    api_puts(",\"frame\":");
    api_put_json(&b);
    api_answer_end();
    jb_free(&b);
}

// The summary through a file of its own in the process's private folder.
bool summary_text(std::string *out)
{
    // Counts up on every call. Together with the pid and the millisecond clock it keeps two
    // summaries asked for within the same millisecond from choosing the same name.
    static unsigned counter;
    const char *dir = plat_private_dir();
    // Fails when there is no private folder or no summary hook installed. Both cases get the same
    // error answer from req_summary.
    if (!dir || !api_hook.summary) return false;
    char path[1200];
    snprintf(path, sizeof path, "%s/kr5sim-summary-%lu-%lu-%u.json", dir, (unsigned long)plat_pid(),
             (unsigned long)(plat_now() * 1000), ++counter);
    // O_EXCL and O_NOFOLLOW make open fail rather than reuse an existing file or follow a link at
    // that path. Mode 0600 keeps the file to this user.
    int fd = open(path, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    // "w+" lets the hook write and this function read the text back through the same stream. If
    // fdopen fails, the bare descriptor is closed and the file removed by hand.
    FILE *f = fdopen(fd, "w+");
    if (!f) {
        close(fd);
        unlink(path);
        return false;
    }
    api_hook.summary(f, api_since_listen());
    // The text must be flushed and the stream rewound before fread can see what the hook wrote.
    // Any stream error marks the whole summary as failed.
    bool good = fflush(f) == 0 && !ferror(f) && fseek(f, 0, SEEK_SET) == 0;
    char chunk[8192];
    for (size_t n; good && (n = fread(chunk, 1, sizeof chunk, f)) > 0;) out->append(chunk, n);
    good = good && !ferror(f);
    fclose(f);
    // The file is removed whether or not reading succeeded, so no summary files accumulate.
    unlink(path);
    while (!out->empty() && (out->back() == '\n' || out->back() == ' ' || out->back() == '\r')) out->pop_back();
    for (char &c : *out)
        if (c == '\n' || c == '\r') c = ' ';
    // An empty summary counts as a failure even when all the file steps succeeded.
    return good && !out->empty();
}

void req_summary(json_node *)
{
    std::string text;
    if (!summary_text(&text)) return api_answer_error("no temporary file for the summary");
    api_answer_ok_begin();
    api_puts(",\"summary\":");
    // The text goes in unquoted, exactly as the hook wrote it into the .json file.
    api_put(text.data(), text.size());
    api_answer_end();
}

void req_quit(json_node *)
{
    // The answer is queued before the quit is asked for, so the client receives its ok line.
    api_answer_ok();
    api_want_quit();
}

// ---- program and run ------------------------------------------------------------------------------

void req_line(json_node *root)
{
    // Without "text" nothing is queued and the answer is queued:false with id 0. With text, a
    // refusal answers its reason, and an id of 0 from job_manual_id is also reported as
    // queued:false.
    json_node *t = json_get(root, "text");
    uint32_t id = 0;
    if (t) {
        char why[800];
        if (job_line_refused(json_str(t), why, sizeof why)) return api_answer_error("%s", why);
        id = job_manual_id(json_str(t));
    }
    api_answer_ok_begin();
    api_putf(",\"queued\":%s,\"id\":%u", api_bool(id != 0), id);
    api_answer_end();
}

void req_answer(json_node *root)
{
    int32_t code = 0;
    // A negative id wraps to a large unsigned value, which job_manual_state is left to judge.
    int st = job_manual_state((uint32_t)int_of(json_get(root, "id"), 0), &code);
    api_answer_ok_begin();
    // The numeric "code" is reported alongside the state name.
    api_putf(",\"line\":\"%s\",\"code\":%d", st >= 0 && st <= 6 ? LINE_STATES[st] : "unknown", code);
    api_answer_end();
}

void answer_job(void)
{
    int count = 0;
    const int *src;
    // Only the line count is used here; the source map is ignored.
    job_lines(&count, &src);
    api_answer_ok_begin();
    api_putf(",\"lines\":%d,\"prog\":%u,\"running\":%s", count, job_prog_id(), api_bool(job_running()));
    api_answer_end();
}

void req_job(json_node *root)
{
    json_node *text = json_get(root, "text");
    // "text" must be a JSON string. "name" is optional and defaults to "program.nc".
    if (!text || text->kind != JSON_STRING) return api_answer_error("job wants its text");
    // All refusals come before job_load, so a refused request leaves the loaded program as it was.
    // The start refusal is consulted only when a start or a check was asked for.
    if (job_running()) return api_answer_error("a program is running");
    char why[800];
    if (!example_allows(why, sizeof why)) return api_answer_error("%s", EXAMPLE_LOADING);
    bool start = json_flag(json_get(root, "start"), false), check = json_flag(json_get(root, "check"), false);
    if ((start || check) && job_start_refused(why, sizeof why)) return api_answer_error("%s", why);
    job_load(json_str(json_get(root, "name"), "program.nc"), json_str(text));
    // When both "check" and "start" are given, only the check runs and the program is not started.
    if (check) {
        if (!job_check(why, sizeof why)) return api_answer_error("check: %s", why);
    } else if (start) {
        job_start();
    }
    answer_job();
}

void req_job_start(json_node *)
{
    char why[800];
    // Unlike req_job, the example check comes before the running check, so both conditions
    // together report the example message.
    if (!example_allows(why, sizeof why)) return api_answer_error("%s", EXAMPLE_LOADING);
    if (job_running()) return api_answer_error("a program is running");
    int count = 0;
    const int *src;
    job_lines(&count, &src);
    // Refuses to start an empty program before asking job_start_refused about the machine.
    if (!count) return api_answer_error("no program loaded");
    if (job_start_refused(why, sizeof why)) return api_answer_error("%s", why);
    job_start();
    answer_job();
}

void req_job_stop(json_node *)
{
    // Always answers ok, whether or not anything was running.
    ui_stop();
    api_answer_ok();
}

void req_program(json_node *)
{
    int count = 0;
    const int *src;
    job_lines(&count, &src);
    api_answer_ok_begin();
    api_puts(",\"name\":");
    api_put_str(job_name());
    api_putf(",\"lines\":%d,\"version\":%d,\"running\":%s,\"text\":", count, job_version(), api_bool(job_running()));
    api_put_str(job_text());
    api_answer_end();
}

void req_single_block(json_node *root)
{
    // "on" defaults to true. The only refusal reported is the controller being off.
    if (!job_single_block(json_flag(json_get(root, "on"), true))) return api_answer_error("the controller is off");
    api_answer_ok();
}

void req_step(json_node *)
{
    char why[800];
    // job_step supplies the whole refusal text.
    if (!job_step(why, sizeof why)) return api_answer_error("%s", why);
    api_answer_ok();
}

void req_run_to(json_node *root)
{
    char why[800];
    // "line" defaults to 0, and int_of clamps it; job_run_to decides whether the line is
    // acceptable.
    if (!job_run_to(int_of(json_get(root, "line"), 0), why, sizeof why)) return api_answer_error("%s", why);
    api_answer_ok();
}

void req_breakpoints(json_node *root)
{
    lstat_break_t spec;
    char msg[600];
    // The parser's message is answered as is. On success the breakpoints are replaced, and the
    // answer echoes how many lines the spec holds.
    if (!lstat_break_parse(root, &spec, msg, sizeof msg)) return api_answer_error("%s", msg);
    lstat_break_set(&spec);
    api_answer_ok_begin();
    api_putf(",\"armed\":%s,\"lines\":%d", api_bool(lstat_break_armed()), spec.count);
    api_answer_end();
}

void req_profile(json_node *root)
{
    jb_buf b = {};
    // Sort defaults to "line" and every window argument defaults to 0; lstat_json interprets them.
    lstat_json(&b, json_str(json_get(root, "sort"), "line"), int_of(json_get(root, "offset"), 0),
               int_of(json_get(root, "limit"), 0), int_of(json_get(root, "from"), 0), int_of(json_get(root, "to"), 0));
    api_answer_ok_begin();
    api_puts(",\"profile\":");
    api_put_json(&b);
    api_answer_end();
    jb_free(&b);
}

bool req_all_homed(void)
{
    // An unpowered controller counts as not homed without consulting the view.
    if (!sim.powered) return false;
    ctl_view_t v;
    return ctl_view(&v)->all_homed != 0;
}

void req_preview(json_node *)
{
    // With no preview every figure is 0 and the issue list is empty. "checked" reports whether all
    // axes are homed, not whether a preview exists.
    const gprev_t *p = ui_preview_now();
    api_answer_ok_begin();
    api_putf(",\"t_s\":%.3f,\"feed_mm\":%.3f,\"rapid_mm\":%.3f,\"skipped\":%d,\"ended\":%d,\"points\":%d,\"checked\":%s,"
             "\"issues\":[",
             p ? p->est_s : 0, p ? p->feed_mm : 0, p ? p->rapid_mm : 0, p ? p->skipped : 0, p ? p->end_line : 0,
             p ? p->n : 0, api_bool(req_all_homed()));
    for (int i = 0; p && i < p->n_issues; i++) {
        const gprev_issue &is = p->issues[i];
        char en[400];
        // Each issue's text is rendered in English, unlike the localized text lint adds.
        gprev_issue_en(&is, en, sizeof en);
        api_putf("%s{\"line\":%d,\"kind\":", i ? "," : "", is.line);
        api_put_str(gprev_issue_kind(is.kind));
        api_putf(",\"at\":[%.3f,%.3f,%.3f],\"text\":", is.pos[0], is.pos[1], is.pos[2]);
        api_put_str(en);
        api_puts("}");
    }
    api_puts("]");
    api_answer_end();
}

// The most findings one lint answer reports; any further findings are not listed.
const int32_t LINT_MAX = 400;

void req_lint(json_node *root)
{
    json_node *t = json_get(root, "text");
    // The given text when it is a string, otherwise the loaded program.
    const char *text = t && t->kind == JSON_STRING && t->text ? t->text : job_text();
    gprev_ctx ctx = {};
    // The preview context is filled only with power on. Otherwise lint runs against a zeroed
    // context.
    if (sim.powered) ui_preview_ctx(&ctx);
    gprev_finding *found = (gprev_finding *)calloc(LINT_MAX, sizeof *found);
    if (!found) return api_answer_error("not enough memory for the findings");
    int32_t n = gprev_lint_text(text, &ctx, found, LINT_MAX);
    int count = 0;
    int *src = nullptr;
    // The split serves only to count the program's lines and is freed at once.
    char **lines = job_split(text, &src, &count);
    job_split_free(lines, src, count);
    api_answer_ok_begin();
    api_putf(",\"lines\":%d,\"lang\":", count);
    api_put_str(i18n_tag());
    api_puts(",\"findings\":[");
    for (int32_t i = 0; i < n; i++) {
        const gprev_finding &f = found[i];
        api_putf("%s{\"line\":%d,\"rule\":", i ? "," : "", f.line);
        api_put_str(f.code);
        // Level 'E' is reported as error and 'W' as warning; anything else is info. The English
        // and the localized text are both sent.
        api_putf(",\"severity\":\"%s\",\"text\":", f.level == 'E' ? "error" : f.level == 'W' ? "warning" : "info");
        api_put_str(f.en);
        api_puts(",\"text_loc\":");
        api_put_str(f.text);
        // A fix is reported only when it is non-empty. Its place is 'b' before, 'a' after, or
        // otherwise a replacement of the line.
        if (f.fix[0]) {
            api_puts(",\"fix\":");
            api_put_str(f.fix);
            api_putf(",\"fix_where\":\"%s\"", f.mark == 'b' ? "before" : f.mark == 'a' ? "after" : "replace");
        }
        api_puts("}");
    }
    api_puts("]");
    api_answer_end();
    free(found);
}

void req_restart(json_node *root)
{
    int count = 0;
    const int *src = nullptr;
    char *const *lines = job_lines(&count, &src);
    if (!count) return api_answer_error("no program loaded");
    int32_t wanted = int_of(json_get(root, "line"), 0);
    // File lines count from 1, so 0, a negative number or a missing "line" is refused.
    if (wanted < 1) return api_answer_error("restart wants the file line to start at (\"line\": 1 ..)");
    bool load = json_flag(json_get(root, "load"), false), start = json_flag(json_get(root, "start"), false);
    char why[800];
    // Running, example and start checks apply only when the program is to be loaded or started. A
    // plain request only computes the restart text.
    if (load || start) {
        if (job_running()) return api_answer_error("a program is running: stop it first (job_stop)");
        if (!example_allows(why, sizeof why)) return api_answer_error("an example is loading: wait for it or job_stop");
        if (start && job_start_refused(why, sizeof why)) return api_answer_error("%s", why);
    }
    // Power is needed even for a request that only computes, because the preview context comes
    // from the live controller.
    if (!sim.powered) return api_answer_error("the controller is off");
    gprev_ctx ctx;
    ui_preview_ctx(&ctx);
    gprev_state st;
    // The state found may belong to a later line than the one asked for. The answer reports
    // st.line, not the requested line.
    if (!gprev_state_at((const char *const *)lines, src, count, &ctx, wanted, &st))
        return api_answer_error("the program has no line to run at or after that one");
    // Homing leaves Z at its top: 2 mm below clears the workpiece and stays inside the travel.
    double safe_z = json_num(json_get(root, "safe_z"), ctx.home[2] - 2);
    char notes[701] = "";
    // A null result is answered with empty text and loaded:false rather than an error.
    char *text = gprev_restart((const char *const *)lines, src, count, &st, &ctx, nullptr, safe_z, 0, notes,
                               sizeof notes);
    char name[200];
    snprintf(name, sizeof name, "%.100s (from line %d)", job_name(), st.line);
    bool loaded = false;
    // "start" takes effect only together with "load". The restart line is recorded right after the
    // new text is loaded.
    if (load && text) {
        job_load(name, text);
        job_set_restart(st.line);
        loaded = true;
        if (start) job_start();
    }
    static const char *const wcs[] = {"G54", "G55", "G56", "G57", "G58", "G59", "G59.1", "G59.2", "G59.3"};
    api_answer_ok_begin();
    // The coolant's low byte is flood and its high byte mist. Spindle 0 is shown as M5. The motion
    // is read as tenths, so 10 prints as "G1" and 383 as "G38.3".
    api_putf(
        ",\"line\":%d,\"state\":{\"units\":\"%s\",\"distance\":\"%s\",\"plane\":\"G%d\",\"wcs\":\"%s\","
        "\"feed_mode\":\"%s\",\"feed\":%.1f,\"rpm\":%.0f,\"spindle\":\"M%d\",\"flood\":%s,\"mist\":%s,"
        "\"tool\":%d,\"tool_changed_to\":%d,\"motion\":\"G%g\",\"mpos\":[%.4f,%.4f,%.4f],"
        "\"work\":[%.4f,%.4f,%.4f],\"lines_not_followed\":%d}",
        st.line, st.inch ? "G20" : "G21", st.incremental ? "G91" : "G90", st.plane,
        st.wcs >= 0 && st.wcs < 9 ? wcs[st.wcs] : "G54", st.inverse_time ? "G93" : "G94", st.feed, st.speed,
        st.spindle ? st.spindle : 5, api_bool(st.coolant & 0xff), api_bool(st.coolant >> 8), st.selected, st.changed_to,
        st.motion / 10.0, st.mpos[0], st.mpos[1], st.mpos[2], st.work[0], st.work[1], st.work[2], st.not_followed);
    api_putf(",\"loaded\":%s,\"running\":%s,\"name\":", api_bool(loaded), api_bool(job_running()));
    api_put_str(name);
    api_puts(",\"notes\":");
    api_put_str(notes);
    api_puts(",\"text\":");
    api_put_str(text ? text : "");
    api_answer_end();
    free(text);
}

const char *motion_name(const ctl_view_t &v)
{
    // Codes 140 to 143 all report as "G38", and every code not listed here is shown as "G8x".
    switch (v.motion_full) {
    case 0: return "G0";
    case 1: return "G1";
    case 2: return "G2";
    case 3: return "G3";
    case 80: return "G80";
    case 140: case 141: case 142: case 143: return "G38";
    default: return "G8x";
    }
}

const char *wcs_name(int w)
{
    static const char *const names[] = {"G54", "G55", "G56", "G57", "G58", "G59", "G59.1", "G59.2", "G59.3"};
    // Indexes outside the nine coordinate systems give "?".
    return w >= 0 && w < 9 ? names[w] : "?";
}

// The program line the controller executes now, with its text; 0 and "" for another program's.
int current_line(const char **text)
{
    *text = "";
    uint32_t tag = lstat_current();
    if ((tag >> 21) != job_prog_id()) return 0;
    int line = (int)(tag & 0x1FFFFF), count = 0;
    const int *src = nullptr;
    char *const *lines = job_lines(&count, &src);
    // src maps split lines to file lines. The last matching line supplies the text, and the text
    // stays "" when no line matches.
    for (int i = 0; i < count; i++)
        if (src && src[i] == line) *text = lines[i];
    return line;
}

void inspect_modal(const ctl_view_t &v)
{
    // The note warns that these modes are the parser's, which runs ahead of the motion being
    // executed.
    api_puts(",\"modal\":{\"note\":\"the parser's: it runs ahead of the motion by the planner's queue\"");
    api_putf(",\"motion\":\"%s\",\"units\":\"%s\",\"distance\":\"%s\",\"plane\":\"G%d\",\"wcs\":\"%s\"",
             motion_name(v), v.inch ? "G20" : "G21", v.incremental ? "G91" : "G90", v.plane, wcs_name(v.wcs));
    api_putf(",\"feed_mode\":\"G%d\",\"feed\":%.1f,\"spindle\":\"%s\",\"rpm\":%.0f,\"coolant\":\"%s\",\"tool\":%d,"
             "\"tlo\":%.4f}",
             v.feed_mode, v.feed, !v.spindle_on ? "M5" : v.spindle_ccw ? "M4" : "M3", v.spindle_speed,
             v.flood ? "M8" : v.mist ? "M7" : "M9", v.tool, v.tlo);
}

void inspect_offsets(const ctl_view_t &v)
{
    api_puts(",\"offsets\":{");
    for (int w = 0; w < 9; w++)
        api_putf("%s\"%s\":[%.4f,%.4f,%.4f]", w ? "," : "", wcs_name(w), v.offsets[w][0], v.offsets[w][1],
                 v.offsets[w][2]);
    api_putf(",\"G92\":[%.4f,%.4f,%.4f]}", v.g92[0], v.g92[1], v.g92[2]);
}

void inspect_position(const ctl_view_t &v)
{
    double w[3];
    // Work position is machine position minus the work coordinate offset, per axis.
    for (int a = 0; a < 3; a++) w[a] = v.mpos[a] - v.wco[a];
    api_putf(",\"position\":{\"mpos\":[%.4f,%.4f,%.4f],\"wpos\":[%.4f,%.4f,%.4f],\"machine_mm\":[%.4f,%.4f,%.4f]",
             v.mpos[0], v.mpos[1], v.mpos[2], w[0], w[1], w[2], plant_pos(0), plant_pos(1), plant_pos(2));
    // Following errors are added only when drives are configured.
    if (drive_cfg.present)
        api_putf(",\"following_error_mm\":[%.5f,%.5f,%.5f]", drive[0].ferr, drive[1].ferr, drive[2].ferr);
    api_puts("}");
    vfd_status_t vfd;
    hy_status(&vfd);
    api_putf(",\"speed\":{\"feed_mm_min\":%.1f,\"rpm\":%.0f,\"load_pct\":%.1f}", v.rate, vfd.rpm, vfd.load_pct);
}

void inspect_planner(void)
{
    int blocks = ctl_queue_blocks();
    api_putf(",\"planner\":{\"blocks\":%d,\"size\":%d,\"rx_lines\":%d,\"queue\":[", blocks, ctl_queue_size(),
             ctl_rx_lines());
    for (int i = 0; i < blocks && i < 16; i++) {
        ctl_block_t b;
        if (!ctl_queue_block(i, &b)) break;
        int line = ((uint32_t)b.tag >> 21) == job_prog_id() ? (int)(b.tag & 0x1FFFFF) : 0;
        api_putf("%s{\"line\":%d,\"mm\":%.4f,\"f_prog\":%.1f,\"entry\":%.1f,\"rapid\":%s,\"target\":[%.4f,%.4f,%.4f]}",
                 i ? "," : "", line, b.length, b.feed, b.entry_speed, api_bool(b.rapid), b.target[0], b.target[1],
                 b.target[2]);
    }
    api_puts("]}");
}

void inspect_cut(void)
{
    // The whole "cut" object is left out when no stock is active.
    if (!stock_active()) return;
    bool on = stock.cutting;
    const stock_cut_t &k = stock.last_cut;
    api_putf(",\"cut\":{\"cutting\":%s,\"force_n\":%.1f,\"chip_mm\":%.4f,\"margin\":", api_bool(on),
             on ? std::sqrt(k.fx * k.fx + k.fy * k.fy) : 0.0, on ? k.h_max : 0.0);
    // JSON has no infinity or NaN, so a non-finite or idle margin is written as null.
    if (on && std::isfinite(k.margin)) api_putf("%.3f", k.margin);
    else api_puts("null");
    api_putf(",\"ap_mm\":%.3f,\"ae_mm\":%.3f,\"mrr_mm3_s\":%.2f,\"power_w\":%.1f,\"removed_mm3\":%.3f}", on ? k.ap : 0,
             on ? k.ae : 0, on ? k.mrr : 0, on ? k.power : 0, stock.removed_mm3);
}

void answer_inspect(json_node *)
{
    // Inspection needs power because every section reads the controller's view.
    if (!sim.powered) return api_answer_error("the controller is off");
    ctl_view_t v;
    ctl_view(&v);
    const char *text;
    int line = current_line(&text);
    api_answer_ok_begin();
    api_putf(",\"line\":%d,\"line_text\":", line);
    api_put_str(text);
    // probe_hold requires a feed hold while motion code 140 or 141 is active and the plant has
    // seen the probe.
    bool probing = v.motion_full == 140 || v.motion_full == 141;
    api_putf(",\"probe_hold\":%s", api_bool(ctl_state() == CTL_HOLD && probing && plant_probe_seen()));
    inspect_modal(v);
    inspect_offsets(v);
    inspect_position(v);
    inspect_planner();
    inspect_cut();
    const lstat_stop_t *stop = lstat_break_last();
    api_puts(",\"pause\":");
    // "pause" is null unless the last breakpoint stop actually fired.
    if (stop && stop->fired) {
        jb_buf b = {};
        lstat_break_json(&b, stop);
        api_put_json(&b);
        jb_free(&b);
    } else {
        api_puts("null");
    }
    api_answer_end();
}

void req_pause(json_node *root)
{
    bool on = json_flag(json_get(root, "on"), true);
    // Only a control client pauses the real-time loop; a lockstep client is always told
    // paused:false. Resuming also clears the breakpoint stop.
    if (api_cur->control) {
        rt_pause(on);
        if (!on) lstat_break_clear();
    }
    api_answer_ok_begin();
    api_putf(",\"paused\":%s", api_bool(api_cur->control && on));
    api_answer_end();
}

const char *const OWN_CLOCK = "the session's own clock only (the window's machine): a practice machine runs as fast as it can";

void req_factor(json_node *root)
{
    if (!api_cur->control) return api_answer_error("%s", OWN_CLOCK);
    // The default -1 makes a missing factor fail the range check. NaN fails it too.
    double f = json_num(json_get(root, "factor"), -1);
    if (!(f == 0 || (f >= 0.5 && f <= 1000))) return api_answer_error("factor: 0.5 .. 1000, or 0 for the fastest");
    rt_set_factor(f);
    api_answer_ok_begin();
    api_putf(",\"factor\":%g,\"to_end\":false", f);
    api_answer_end();
}

void req_to_end(json_node *root)
{
    if (!api_cur->control) return api_answer_error("%s", OWN_CLOCK);
    // This is refused while a real machine is attached, since the twin then follows that machine's
    // time.
    if (shadow_on()) return api_answer_error("a real machine is attached (shadow mode): the twin follows its time, at x1");
    bool on = json_flag(json_get(root, "on"), true);
    char why[200];
    if (!rt_to_end(on, why, sizeof why)) return api_answer_error("%s", why);
    api_answer_ok_begin();
    // The answer reports the factor rt_factor now holds rather than one given in the request.
    api_putf(",\"factor\":%g,\"to_end\":%s", rt_factor(), api_bool(on));
    api_answer_end();
}

// ---- inputs and devices ------------------------------------------------------------------------------

void req_rt(json_node *root)
{
    // ui_rt_byte returns a negative value for text it cannot map.
    int byte = ui_rt_byte(json_str(json_get(root, "byte")));
    if (byte < 0) return api_answer_error("rt wants a byte");
    job_rt((uint8_t)byte);
    api_answer_ok();
}

void req_lines(json_node *root)
{
    // DTR and RTS each default to asserted.
    io_input_lines(json_flag(json_get(root, "dtr"), true), json_flag(json_get(root, "rts"), true));
    api_answer_ok();
}

void req_input(json_node *root)
{
    // A zero mask means the name is unknown.
    uint32_t mask = ui_pin_mask(json_str(json_get(root, "name")));
    if (!mask) return api_answer_error("input: estop, reset, feedhold, cyclestart, door, motorfault, start or mains");
    io_input_pin(mask, json_flag(json_get(root, "value"), false));
    api_answer_ok();
}

void req_fault(json_node *root)
{
    // "mode" defaults to "ok".
    if (!io_input_fault(json_str(json_get(root, "wire")), json_str(json_get(root, "mode"), "ok")))
        return api_answer_error("no such wire or mode (plant.h)");
    api_answer_ok();
}

int hex_digit(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

void req_mpg(json_node *root)
{
    if (board_cfg.mpg != 2) return api_answer_error("%s", NO_UART);
    json_node *send = json_get(root, "send");
    // A "send" string is fed first, raw; decoded "hex" bytes follow it.
    if (send && send->kind == JSON_STRING) io_input_mpg(send->text, strlen(send->text));
    const char *hex = json_str(json_get(root, "hex"));
    uint8_t bytes[512];
    size_t n = 0;
    // Decoding reads pairs of characters and stops at a trailing odd character, at a non-hex pair
    // or at 512 bytes. For example, "0aFFz1" sends 0x0a and 0xff.
    for (; n < sizeof bytes && hex[0] && hex[1]; hex += 2) {
        int hi = hex_digit(hex[0]), lo = hex_digit(hex[1]);
        if (hi < 0 || lo < 0) break;
        bytes[n++] = (uint8_t)(hi << 4 | lo);
    }
    if (n) io_input_mpg(bytes, n);
    // Static so the 4 KB buffer stays off the stack. Each call reports only the bytes received
    // since the last take.
    static uint8_t got[4096];
    size_t got_n = mpg_host_take(got, sizeof got);
    const mpg_uart_counts_t *u = mpg_uart_counts();
    api_answer_ok_begin();
    api_puts(",\"got\":");
    api_put_strn((const char *)got, got_n);
    api_putf(",\"pending\":%u,\"uart\":{\"baud\":%u,\"tx\":%u,\"rx\":%u,\"garbled\":%u,\"lost\":%u}",
             (unsigned)mpg_uart_tx_count(), mpg_uart_baud(), u->tx, u->rx, u->garbled, u->lost);
    api_answer_end();
}

void req_pendant(json_node *root)
{
    if (board_cfg.mpg != 2) return api_answer_error("%s", NO_UART);
    const char *what = json_str(json_get(root, "do"));
    char reason[200];
    // An empty "do" only reports the pendant state.
    if (*what && !io_input_pendant(what, reason, sizeof reason)) return api_answer_error("%s", reason);
    const pendant_t *p = pendant_state();
    api_answer_ok_begin();
    api_putf(",\"pendant\":{\"plugged\":%s,\"want\":%s,\"mpg\":%s,\"axis\":%d,\"inc\":%d,\"path\":%s,\"state\":",
             api_bool(p->plugged), api_bool(p->take), api_bool(p->in_control), p->axis, p->inc, api_bool(p->path));
    api_put_str(p->state);
    api_putf(",\"mpos\":[%.4f,%.4f,%.4f],\"detents\":%ld,\"dropped\":%ld,\"lines\":%u,\"oks\":%u,\"errors\":%u,"
             "\"last_error\":%d}",
             p->mpos[0], p->mpos[1], p->mpos[2], (long)p->turned, (long)p->dropped, (unsigned)p->jogs,
             (unsigned)p->oks, (unsigned)p->errors, p->last_error);
    api_answer_end();
}

// These routes pass pad and panel outputs into the same live inputs the rt, input and mpg requests
// use. A negative byte count becomes 0.
void pin_sink(void *, uint32_t bit, int level) { io_input_pin(bit, level); }
void byte_sink(void *, uint8_t b) { job_rt(b); }
void mpg_sink(void *, const uint8_t *bytes, int n) { io_input_mpg(bytes, n > 0 ? (size_t)n : 0); }
const pad_sinks_t SINKS = {nullptr, byte_sink, pin_sink, mpg_sink};   // the live routes

void req_pad(json_node *root)
{
    const char *text = json_str(json_get(root, "state"));
    pad_state_t st;
    // An empty state is refused before parsing. The pad's sinks are set again before every input.
    if (!*text || !pad_parse(text, &st))
        return api_answer_error("pad wants its \"state\": \"LB+A lx=0.5\" (\"none\": all let go)");
    pad_sink(api_pad_line, &SINKS);
    pad_input(&st);
    api_answer_ok();
}


void req_panel(json_node *root)
{
    json_node *button = json_get(root, "button");
    // Without "button" the request only reports the panel. "down" defaults to pressed.
    if (button) {
        int b = panel_find(json_str(button));
        if (b < 0) return api_answer_error("panel: no such button (cycle_start, feed_hold)");
        panel_press(b, json_flag(json_get(root, "down"), true), &SINKS);
    }
    api_answer_ok_begin();
    api_puts(",\"panel\":{");
    // Two panel buttons are reported, each with the route its press takes.
    for (int b = 0; b < 2; b++) {
        if (b) api_puts(",");
        api_put_str(panel_name(b));
        api_puts(":");
        api_put_str(panel_via_name(panel_via(b)));
    }
    api_puts("}");
    api_answer_end();
}

// Searched front to back by exact name, so the first entry with a given name wins.
const struct {
    const char *name;
    void (*answer)(json_node *root);
} REQ_TABLE[] = {
    {"hello", req_hello},       {"advance", req_advance},     {"until", req_until},
    {"take", req_take},         {"state", req_state},         {"summary", req_summary},
    {"quit", req_quit},         {"line", req_line},           {"answer", req_answer},
    {"job", req_job},           {"job_start", req_job_start}, {"job_stop", req_job_stop},
    {"program", req_program},   {"single_block", req_single_block}, {"step", req_step},
    {"run_to", req_run_to},     {"breakpoints", req_breakpoints},   {"profile", req_profile},
    {"preview", req_preview},   {"lint", req_lint},           {"restart", req_restart},
    {"inspect", answer_inspect}, {"pause", req_pause},        {"factor", req_factor},
    {"to_end", req_to_end},     {"rt", req_rt},               {"lines", req_lines},
    {"input", req_input},       {"fault", req_fault},         {"mpg", req_mpg},
    {"pendant", req_pendant},   {"pad", req_pad},             {"panel", req_panel},
};

}  // namespace

void api_request(json_node *root, const char *cmd)
{
    for (auto &r : REQ_TABLE)
        if (!strcmp(r.name, cmd)) return r.answer(root);
    // Names not in the table go to the stock requests, then to FMI. The error message quotes at
    // most 60 characters of the name.
    if (api_stock_request(root, cmd) || api_fmi_request(root, cmd)) return;
    api_answer_error("no such request: %.60s", cmd);
}
