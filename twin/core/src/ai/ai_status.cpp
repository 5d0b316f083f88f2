// The status view of a machine, written from the twin's state frame in a fixed order, and the
// machine_status tool: brief, full (with the controller's inspection) or the loaded program in
// pages; while a run holds the machine, the state that run read last.
#include "ai/ai_status.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>

#include "ai/ai_checks.h"
#include "ai/ai_helpers.h"
#include "ai/ai_machines.h"
#include "ai/ai_runs.h"
#include "ai/ai_setup.h"
#include "ai/ai_tools.h"
#include "ai/ai_twin.h"
#include "board/ctl.h"
#include "foundation/plat.h"

namespace {

// The error text for a detail value other than brief, full or program.
const char *const STATUS_DETAIL_HELP =
    "detail: \"brief\" (default), \"full\" (also the controller's modes, offsets and planner queue) or \"program\" "
    "(the program loaded, in pages: offset, limit)";

// Casts away const only so that json_path can be called on a frame that is only read.
json_node *status_mut(const json_node *j) { return const_cast<json_node *>(j); }

void status_copy(jb_buf *b, const json_node *f, const char *path)
{
    // Copies the node at path as JSON, or writes null when the frame or the path is missing.
    json_node *v = f ? json_path(status_mut(f), path) : nullptr;
    if (v) jb_json(b, v);
    else jb_puts(b, "null");
}

void status_bool(jb_buf *b, const char *key, bool on) { jb_putf(b, ",\"%s\":%s", key, on ? "true" : "false"); }

const char *status_alarm_text(int code)
{
    // The controller's text for the alarm code, or "unknown alarm" when it has none or it is
    // empty.
    const char *t = ctl_alarm_doc(code);
    return t && *t ? t : "unknown alarm";
}

void status_clock(jb_buf *b, const json_node *f)
{
    double factor = jnum(f, "factor", 1);
    jb_puts(b, ",\"clock\":{\"factor\":");
    // A factor of 0 is shown as "fastest" rather than as a number.
    if (factor == 0) jb_puts(b, "\"fastest\"");
    else jb_num(b, factor);
    jb_puts(b, ",\"actual_x\":");
    // The actual speed is rounded to tenths: 2.345 gives 2.3.
    jb_num(b, round(jnum(f, "speed", 0) * 10) / 10);
    status_bool(b, "lite", jnum(f, "lite", 0) != 0);
    status_bool(b, "paused", jnum(f, "paused", 0) != 0);
    bool to_end = jnum(f, "to_end", 0) != 0;
    status_bool(b, "to_end", to_end);
    // The to-end progress, rounded to thousandths, and the seconds left appear only while to_end
    // is on.
    if (to_end) {
        jb_puts(b, ",\"to_end_done\":");
        jb_num(b, round(jnum(f, "to_end_frac", 0) * 1000) / 1000);
        jb_puts(b, ",\"to_end_left_s\":");
        jb_num(b, round(jnum(f, "to_end_left_s", 0)));
    }
    const char *busiest = jstr(f, "busiest", "");
    // busiest and its share appear only when the frame names one.
    if (*busiest) {
        jb_puts(b, ",\"busiest\":");
        jb_str(b, busiest);
        jb_puts(b, ",\"busiest_share\":");
        jb_num(b, jnum(f, "busiest_share", 0));
    }
    jb_puts(b, "}");
}

// The last state frame a run read on this machine, copied under the pool's lock.
struct status_kept {
    // Copies, not pointers, so the frame can still be read after the pool's lock is released.
    char run[16], program[96];
    int32_t line, lines;
    double age;
    std::string frame;
};

// Each matching run overwrites k, so the last live run on this machine in pool order wins; done
// runs and runs without a frame are skipped.
bool status_kept_frame(const char *machine, status_kept *k)
{
    bool found = false;
    plat_mutex_lock(pool.lock);
    for (ai_run *r : pool.runs) {
        if (!r || r->done || !r->machine || strcmp(r->machine->name, machine) || !r->machine->frame_json) continue;
        snprintf(k->run, sizeof k->run, "%s", r->id);
        snprintf(k->program, sizeof k->program, "%s", r->program);
        k->line = r->lines_answered;
        k->lines = r->lines;
        // The age is the time between now and when the run stored the frame; the status reports it
        // in seconds.
        k->age = plat_now() - r->machine->frame_time;
        k->frame = r->machine->frame_json;
        found = true;
    }
    plat_mutex_unlock(pool.lock);
    return found;
}

bool status_from_run(ai_call *c, const char *machine)
{
    status_kept k{};
    if (!status_kept_frame(machine, &k)) return false;
    // An unparsable kept frame returns false, so the caller asks the twin instead.
    json_node *f = json_parse(k.frame.c_str(), nullptr, 0);
    if (!f) return false;
    snprintf(c->machine_name, sizeof c->machine_name, "%s", machine);
    jb_puts(&c->out, "{\"status\":");
    // The clock is shown only for the machine named "window".
    put_status_view(&c->out, f, !strcmp(machine, "window"));
    jb_puts(&c->out, ",\"running\":{\"run\":");
    jb_str(&c->out, k.run);
    jb_puts(&c->out, ",\"program\":");
    jb_str(&c->out, k.program);
    jb_putf(&c->out, ",\"line\":%d,\"lines\":%d,\"state_age_s\":", k.line, k.lines);
    jb_num(&c->out, round(k.age * 10) / 10);
    jb_puts(&c->out, ",\"note\":\"the run holds the machine: this is the state it read last; run_status {run} waits for "
                     "its report, run_status {run, stop: true} ends it\"},\"machines\":");
    put_machines(&c->out);
    jb_puts(&c->out, "}");
    say(c, "'%s': %s%s, %s; running %s (run %s), line %d of %d - as the run read it %.1f s ago.", machine,
        jstr(f, "state", "?"), jnum(f, "alarm", 0) != 0 ? " with an alarm" : "",
        jnum(f, "homed", 0) == 7 ? "homed" : "NOT homed", k.program, k.run, k.line, k.lines, k.age);
    json_free(f);
    return true;
}

// The user's window in a line of the notice, when the call looked at another machine.
void status_window_line(ai_call *c)
{
    // Adds a sentence about the user's window machine to the notice; nothing is added if the
    // window is not both open and on, the attach fails or no frame comes back.
    bool open = false, on = false;
    // An empty window file name is passed as null.
    ai_window_presence(pool.window_file[0] ? pool.window_file : nullptr, &open, &on);
    if (!open || !on) return;
    char err[300];
    ai_twin *t = ai_twin_attach(pool.window_file[0] ? pool.window_file : nullptr, c->client, err, sizeof err);
    if (!t) return;
    json_node *a = ai_twin_request(t, "{\"cmd\":\"state\"}", err, sizeof err, 10);
    json_node *f = json_get(a, "frame");
    if (f) {
        size_t n = strlen(c->notice);
        char alarm[32] = "";
        if (jnum(f, "alarm", 0) != 0) snprintf(alarm, sizeof alarm, " (ALARM:%d)", (int)jnum(f, "alarm", 0));
        // Appended after any existing notice, separated by a space.
        snprintf(c->notice + n, sizeof c->notice - n, "%sThe machine in the user's window is now: %s%s, %s.",
                 n ? " " : "", jstr(f, "state", "?"), alarm, jnum(f, "homed", 0) == 7 ? "homed" : "NOT homed");
    }
    json_free(a);
    ai_twin_close(t);
}

void status_resumed(ai_call *c, const json_node *f)
{
    // Adds nothing unless the world says it resumed from a saved session.
    if (jnum(f, "world.resumed", 0) == 0) return;
    size_t n = strlen(c->notice);
    snprintf(c->notice + n, sizeof c->notice - n,
             "%sThis machine resumed as the session saved at %s left it: the workpiece with its cuts, the tool, the "
             "offsets and settings as they were; its controller started cold and unhomed.",
             n ? " " : "", jstr(f, "world.saved_at", "?"));
}

int status_brief_or_full(ai_call *c, bool full)
{
    json_node *a = rq(c, "{\"cmd\":\"state\"}", 60);
    if (!a) return fail(c, "%s", c->twin_error);
    json_node *f = json_get(a, "frame");
    if (f) note_status(c, f);
    // Whether the clock is shown depends on whether the machine's twin is the window.
    bool window = ai_twin_is_window(c->machine->twin);
    jb_puts(&c->out, "{\"status\":");
    put_status_view(&c->out, f, window);
    if (full) {
        src lines = {};
        // Full adds the controller's inspection only when the source loads; if it does not, the
        // key is simply left out.
        if (src_load(c, &lines)) {
            jb_puts(&c->out, ",\"controller\":");
            put_inspect(c, &c->out, &lines, true);
        }
        src_free(&lines);
    }
    ai_room room;
    room_of(&room, c, f);
    jb_puts(&c->out, ",\"room\":");
    if (room.valid) put_room(&c->out, &room);
    else jb_puts(&c->out, "null");
    jb_puts(&c->out, ",\"machines\":");
    put_machines(&c->out);
    jb_puts(&c->out, "}");
    // The window line is added only when this call was not already looking at the window.
    if (strcmp(c->machine_name, "window")) status_window_line(c);
    char alarm[300] = "", piece[300] = "no workpiece on the table", words[700] = "";
    int code = (int)jnum(f, "alarm", 0);
    if (code) snprintf(alarm, sizeof alarm, " (ALARM:%d, %s)", code, status_alarm_text(code));
    // The piece text is built only when a blank is on the table; otherwise it stays "no workpiece
    // on the table".
    if (jnum(f, "setup.on", 0) != 0)
        snprintf(piece, sizeof piece, "a %s %s in the %s", jstr(f, "setup.spec.material", ""),
                 jstr(f, "setup.spec.shape", ""), jstr(f, "setup.spec.fixture", ""));
    if (room.valid) room_words_as(&room, words, sizeof words, true);
    say(c, "%s: %s%s, %s; tool %s; %s; %s.%s", who(c), jstr(f, "state", "?"), alarm,
        jnum(f, "homed", 0) == 7 ? "homed" : "NOT homed", jstr(f, "tool_spec", "?"), piece,
        jnum(f, "job.running", 0) != 0 ? "a program is running" : "no program running", words);
    status_resumed(c, f);
    json_free(a);
    return 1;
}

// The page of lines offset .. offset + limit of the text; where the next page begins, or -1.
long status_page(const char *text, long offset, long limit, std::string *page, long *count)
{
    const char *p = text;
    for (long i = 0; i < offset && *p; i++) {
        const char *nl = strchr(p, '\n');
        // A last line without a line feed moves p to the end, so an offset past the end yields an
        // empty page and -1.
        p = nl ? nl + 1 : p + strlen(p);
    }
    *count = 0;
    const char *from = p;
    while (*p && *count < limit) {
        const char *nl = strchr(p, '\n');
        p = nl ? nl + 1 : p + strlen(p);
        ++*count;
    }
    page->assign(from, (size_t)(p - from));
    return *p ? offset + *count : -1;
}

int status_program(ai_call *c)
{
    // A negative offset is raised to 0; a limit of 0 or less gives an empty page with no lines
    // returned.
    long offset = (long)arg_num(c->args, "offset", 0), limit = (long)arg_num(c->args, "limit", 400);
    if (offset < 0) offset = 0;
    json_node *a = rq(c, "{\"cmd\":\"program\"}", 30);
    if (!a) return fail(c, "%s", c->twin_error);
    const char *name = jstr(a, "name", "");
    int lines = (int)jnum(a, "lines", 0);
    std::string page;
    long count = 0, next = status_page(jstr(a, "text", ""), offset, limit > 0 ? limit : 0, &page, &count);
    jb_puts(&c->out, "{\"program\":{\"name\":");
    jb_str(&c->out, name);
    jb_putf(&c->out, ",\"lines\":%d,\"running\":%s,\"first_line\":%ld,\"text\":", lines,
            jflag(a, "running") ? "true" : "false", offset + 1);
    jb_strn(&c->out, page.data(), page.size());
    jb_putf(&c->out, ",\"returned_lines\":%ld", count);
    if (next >= 0) jb_putf(&c->out, ",\"next_offset\":%ld", next);
    // The preview comes from a fresh state; if that request fails, the preview is left out.
    json_node *s = rq(c, "{\"cmd\":\"state\"}", 60);
    json_node *f = json_get(s, "frame");
    if (f) {
        note_status(c, f);
        jb_puts(&c->out, ",\"preview\":{\"issues\":");
        status_copy(&c->out, f, "job.issues");
        jb_puts(&c->out, ",\"issues_text\":");
        status_copy(&c->out, f, "job.check");
        jb_puts(&c->out, ",\"estimated_time_s\":");
        status_copy(&c->out, f, "job.plan_s");
        jb_puts(&c->out, "}");
    }
    jb_puts(&c->out, "}}");
    if (*name) say(c, "The program on %s: %s, %d lines (%ld from line %ld).", who(c), name, lines, count, offset + 1);
    else say(c, "No program is loaded on %s.", who(c));
    json_free(s);
    json_free(a);
    return 1;
}

}   // namespace

void put_status_view(jb_buf *b, const json_node *f, bool with_clock)
{
    // Keys are written in a fixed order, and a missing field takes its default: 0, an empty string
    // or null.
    int alarm = (int)jnum(f, "alarm", 0);
    jb_puts(b, "{\"virtual_time_s\":");
    jb_num(b, round(jnum(f, "t", 0) * 1000) / 1000);
    jb_puts(b, ",\"state\":");
    jb_str(b, jstr(f, "state", ""));
    if (alarm) {
        jb_putf(b, ",\"alarm\":{\"code\":%d,\"text\":", alarm);
        jb_str(b, status_alarm_text(alarm));
        jb_puts(b, "}");
    } else {
        jb_puts(b, ",\"alarm\":null");
    }
    status_bool(b, "homed", jnum(f, "homed", 0) == 7);
    jb_puts(b, ",\"position_mm\":{\"machine_mpos\":");
    status_copy(b, f, "mpos");
    jb_puts(b, ",\"work\":");
    status_copy(b, f, "wpos");
    jb_puts(b, "},\"g54_offset_mpos\":");
    status_copy(b, f, "ctl.wcs_off");
    if (with_clock) status_clock(b, f);
    // Each override defaults to 100 when the frame does not carry it.
    jb_putf(b, ",\"overrides\":{\"feed\":%d,\"rapid\":%d,\"spindle\":%d}", (int)jnum(f, "ctl.ov.0", 100),
            (int)jnum(f, "ctl.ov.1", 100), (int)jnum(f, "ctl.ov.2", 100));
    jb_puts(b, ",\"tool\":");
    jb_str(b, jstr(f, "tool_spec", ""));
    jb_puts(b, ",\"tool_wear\":");
    status_copy(b, f, "tool_wear");
    jb_puts(b, ",\"spindle\":{\"rpm\":");
    jb_num(b, jnum(f, "spindle.rpm", 0));
    jb_puts(b, ",\"load_pct\":");
    jb_num(b, jnum(f, "spindle.load", 0));
    jb_puts(b, ",\"vfd\":");
    jb_str(b, jstr(f, "spindle.vfd", ""));
    const char *fault = jstr(f, "spindle.fault", "");
    jb_puts(b, ",\"fault\":");
    if (*fault) jb_str(b, fault);
    else jb_puts(b, "null");
    jb_puts(b, "}");
    status_bool(b, "cutting", jnum(f, "cut.cutting", 0) != 0);
    jb_puts(b, ",\"workpiece\":");
    put_setup_view(b, f);
    jb_puts(b, ",\"job\":{\"name\":");
    jb_str(b, jstr(f, "job.name", ""));
    jb_puts(b, ",\"lines\":");
    jb_num(b, jnum(f, "job.lines", 0));
    jb_puts(b, ",\"answered\":");
    jb_num(b, jnum(f, "job.acked", 0));
    status_bool(b, "running", jnum(f, "job.running", 0) != 0);
    const char *msg = jstr(f, "job.msg", "");
    jb_puts(b, ",\"message\":");
    if (*msg) jb_str(b, msg);
    else jb_puts(b, "null");
    jb_puts(b, "},\"collisions\":");
    jb_num(b, jnum(f, "collisions", 0));
    status_bool(b, "e_stop", jnum(f, "estop", 0) != 0);
    jb_puts(b, "}");
}

int t_machine_status(ai_call *c)
{
    const char *detail = arg_str(c->args, "detail", "brief");
    bool brief = !strcmp(detail, "brief"), full = !strcmp(detail, "full"), program = !strcmp(detail, "program");
    if (!brief && !full && !program) return fail(c, "%s", STATUS_DETAIL_HELP);
    // Brief first tries the frame a live run read last, without touching the twin; full and
    // program always go to the twin.
    if (brief && status_from_run(c, machine_arg(c))) return 1;
    if (!use_twin(c, true)) return 0;
    return program ? status_program(c) : status_brief_or_full(c, full);
}
