// The window's AI access switch: opens and closes the twin's control port through the bridge,
// asks the twin host for its local HTTP endpoint and for the state of its practice machines on
// two short worker threads, keeps the presence record, and rebuilds the one view record everything
// on screen reads. The workers write only their own result fields and then their done flag; the
// window thread reads the results after it joined them, so the flags are the only shared words.
#include "studio/studio_ai.h"
#include "studio/studio_ai_state.h"   // what the client, copy and menu files share with this one

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ai/ai_host.h"
#include "ai/ai_twin.h"
#include "foundation/bridge.h"
#include "foundation/i18n.h"
#include "foundation/json.h"
#include "foundation/plat.h"
#include "foundation/prefs.h"
#include "foundation/tr_format.h"
#include "studio/studio.h"
#include "ui/api.h"
#include "ui/bridge.h"

namespace {

// The HTTP port used when the stored setting is missing or falls outside 1-65535.
const int SAI_DEFAULT_PORT = 8766;
// SAI_ASK_S sets how far ahead a newly shown request's deadline lies. SAI_POLL_S is the gap
// between status polls. The two wait values are passed to ai_host_admin as each worker's wait.
const double SAI_ASK_S = 60, SAI_POLL_S = 2, SAI_HTTP_WAIT_S = 20, SAI_STATUS_WAIT_S = 3;

// Holds one HTTP request at a time. The window thread fills cmd, path and want before it starts
// the worker. The worker reads them, writes the result fields, then sets done. sai_http_take
// copies the results into port_now and err_now after the join.
struct sai_http_state {
    plat_thread *thread;
    std::atomic<bool> done;
    // True for an open request, false for a close. The worker keeps a port only when this is true.
    bool want;
    char cmd[300];
    char path[1200];
    int result_port;       // the worker's
    char result_err[300];  // the worker's
    int port_now;          // the window thread's, taken over from a finished request
    char err_now[300];
};

// gen counts status documents pushed in through sai_host_answer. gen_at_start records gen when a
// poll begins, so a poll reply that is older than a pushed answer gets dropped in sai_status_join.
struct sai_practice_state {
    plat_thread *thread;
    std::atomic<bool> done;
    char *reply;           // the worker's: compact JSON, null when none came
    uint32_t gen_at_start;
    uint32_t gen;
    char *status;          // the latest status document
    // When status was taken. It is added to the machines' last_tool_age_s so the 60 s recency test
    // ages correctly.
    double status_at;
    int32_t serial;        // the language the line was built in
    double next_poll;
    char line[300];
    // How many unfinished runs sit on practice machines in the latest status.
    int running;
};

// An owned strdup copy of the loaded program, with its line count.
struct sai_program_copy {
    char *text;
    char name[96];
    int lines;
};

sai_settings_t sai_cfg;
sai_pending_t sai_pasted;   // the pasted program waiting for the user's OK (studio_ai_copy.cpp)
bool sai_loaded;   // saving before the first load would write empty settings over the stored ones
// The one view record the screen reads. Its revision rises only when the content differs.
sai_view_t sai_rec;
bool sai_is_on;
bool sai_have_snap;
bridge_state_t sai_snap;
sai_http_state sai_web;
sai_practice_state sai_pr;
sai_program_copy sai_prog;
// The ask id shown in the bar, 0 when none. sai_answer replies for this id.
int32_t sai_shown_id;
double sai_shown_deadline;
// Rises once each time a new ask id appears.
int32_t sai_seq;
sai_host_t sai_hooks;
void (*sai_log)(const char *line);
// The self-test folder. When set, the window file lives there, sai_init does not switch the AI on,
// and sai_end tells the host to quit.
char sai_folder[700];
// The ISO start time, stamped at the first presence write and reused by every later one.
char sai_started[48];

// ---- texts -----------------------------------------------------------------------------------------

// Drops an incomplete multi-byte sequence that a cut left at the end.
char *sai_whole(char *buf)
{
    // Walks back over up to four continuation bytes (10xxxxxx). Example: a buffer ending E2 82
    // gives tail 1, and lead E2 needs 3; 1+1 < 3, so the lead is zeroed. A complete E2 82 AC gives
    // tail 2, and 3 is not below 3, so it stays.
    size_t n = strlen(buf), i = n, tail = 0;
    while (i > 0 && tail < 4 && ((unsigned char)buf[i - 1] & 0xC0) == 0x80) i--, tail++;
    // An empty buffer, or one made only of continuation bytes, is returned unchanged.
    if (i == 0) return buf;
    unsigned char lead = (unsigned char)buf[i - 1];
    size_t need = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
    // A lead below 0xC0 (ASCII or a stray byte) is never cut.
    if (lead >= 0xC0 && tail + 1 < need) buf[i - 1] = 0;
    return buf;
}

// Copies with truncation; a null src becomes empty. A character split by the cut is then dropped.
char *sai_put(char *dst, size_t size, const char *src)
{
    snprintf(dst, size, "%s", src ? src : "");
    return sai_whole(dst);
}

// A translated format through the positional formatter, cut to a whole character.
static char *sai_vfmt(char *dst, size_t size, const char *f, va_list ap)
{
    // Positional formatting lets a translation reorder its arguments.
    tr_vsnprintf(dst, size, f, ap);
    return sai_whole(dst);
}

static void sai_vsay(const char *f, va_list ap)
{
    // With no log sink set, nothing gets formatted. Longer messages are cut to 1200 bytes, on a
    // whole character.
    if (!sai_log) return;
    char line[1200];
    sai_log(sai_vfmt(line, sizeof line, f, ap));
}

char *sai_fmt(char *dst, size_t size, const char *f, ...)
{
    va_list ap;
    va_start(ap, f);
    sai_vfmt(dst, size, f, ap);
    va_end(ap);
    return dst;
}

void sai_say(const char *f, ...)
{
    va_list ap;
    va_start(ap, f);
    sai_vsay(f, ap);
    va_end(ap);
}

// The asker's own wording only when it is in the window's language.
const char *sai_in_language(const char *english, const char *local, const char *tag)
{
    // The local text is used only when it is non-empty and its tag resolves to the window's
    // current language. An unknown tag (negative) falls back to English.
    int lang = i18n_find(tag);
    bool same = local[0] && lang >= 0 && lang == i18n_find(i18n_tag());
    return same ? local : english;
}

// ---- the twin and the presence record ---------------------------------------------------------------

void sai_send(const char *word, double number, uint8_t flag, char *text)
{
    // Sends one BRIDGE_CONTROL command. This file's words are open, close, policy and answer;
    // number becomes the value and flag the extra byte.
    bridge_cmd_t c = {};
    c.kind = BRIDGE_CONTROL;
    c.value = number;
    c.flag = flag;
    sai_put(c.name, sizeof c.name, word);
    c.text = text;   // the bridge keeps its own copy
    bridge_command(&c);
}

// Writes one JSON line with pid, start time and the AI flag to the presence file next to the
// window file. Without a path, nothing is written.
void sai_presence(bool ai)
{
    const char *path = ai_window_presence_file(sai_window_file());
    if (!path) return;
    if (!sai_started[0]) plat_time_iso(sai_started, sizeof sai_started, plat_utc());
    char line[200];
    snprintf(line, sizeof line, "{\"pid\":%lu,\"started\":\"%s\",\"ai\":%s}\n", (unsigned long)plat_pid(),
             sai_started, ai ? "true" : "false");
    int why = 0;
    plat_write_file(path, line, strlen(line), &why);   // a record that cannot be written is skipped
}

// ---- the HTTP endpoint ------------------------------------------------------------------------------

void sai_http_worker(void *)
{
    plat_thread_name("window http");
    const char *args[] = {"--window-file", sai_web.path, nullptr};
    char err[300] = "";
    // The window-file argument goes only with an open request that has a known path. The reply's
    // http_port is read, defaulting to 0.
    json_node *reply = ai_host_admin(sai_web.cmd, sai_web.want, sai_web.want && sai_web.path[0] ? args : nullptr, err, sizeof err, SAI_HTTP_WAIT_S);
    double port = json_num(json_get(reply, "http_port"), 0);
    json_free(reply);
    // A close request, or a port outside 1-65535, yields 0.
    sai_web.result_port = sai_web.want && port >= 1 && port <= 65535 ? (int)port : 0;
    // An open that gave no port and no error still leaves an error text for the screen.
    if (sai_web.want && !sai_web.result_port && !err[0]) snprintf(err, sizeof err, "the twin host could not open an HTTP port");
    sai_put(sai_web.result_err, sizeof sai_web.result_err, err);
    // The release store comes after every result field is written. It pairs with the acquire load
    // in sai_update.
    sai_web.done.store(true, std::memory_order_release);
}

// The join blocks until the worker ends, so the result fields are no longer being written when
// they are copied.
void sai_http_take(void)
{
    plat_thread_join(sai_web.thread);
    sai_web.thread = nullptr;
    sai_web.port_now = sai_web.result_port;
    sai_put(sai_web.err_now, sizeof sai_web.err_now, sai_web.result_err);
}

void sai_http_request(bool on)
{
    // Returns early when the port's open state already matches and no request is in flight. For
    // example, port_now 8766 with on true returns here.
    if ((sai_web.port_now > 0) == on && !sai_web.thread) return;
    // There is only one set of request fields, so an in-flight request is finished first.
    if (sai_web.thread) sai_http_take();
    jb_buf b{};
    // A token of 15 characters or fewer is replaced and saved before it is sent.
    if (on && strlen(sai_cfg.token) <= 15) {
        api_random_token(sai_cfg.token, sizeof sai_cfg.token);
        sai_settings_save();
    }
    if (on) {
        // jb_str writes the token as an escaped JSON string.
        jb_putf(&b, "{\"cmd\":\"http\",\"on\":true,\"port\":%d,\"token\":", sai_cfg.http_port);
        jb_str(&b, sai_cfg.token);
        jb_puts(&b, "}");
    } else {
        jb_puts(&b, "{\"cmd\":\"http\",\"on\":false}");
    }
    char *cmd = jb_take(&b);
    snprintf(sai_web.cmd, sizeof sai_web.cmd, "%s", cmd ? cmd : "");
    free(cmd);
    sai_put(sai_web.path, sizeof sai_web.path, sai_window_file());
    sai_web.want = on;
    sai_web.result_port = 0;
    sai_web.result_err[0] = 0;
    // done is cleared before the start so sai_update cannot take a stale finish as this one.
    sai_web.done.store(false, std::memory_order_release);
    sai_web.thread = plat_thread_start(sai_http_worker, nullptr);
    // If the thread fails to start, the port reads as closed and the error text says why.
    if (!sai_web.thread) {
        sai_web.port_now = 0;
        sai_put(sai_web.err_now, sizeof sai_web.err_now, "no thread could be started for the twin host's HTTP endpoint");
        return;
    }
    // A close is waited for here, so port_now is 0 when the call returns. An open finishes later
    // in sai_update.
    if (!on) sai_http_take();
}

// Closes, blocking, then opens again if HTTP is configured. Port and token changes go through
// here.
void sai_http_reopen(void)
{
    sai_http_request(false);
    if (sai_cfg.http) sai_http_request(true);
}

// ---- the practice line ------------------------------------------------------------------------------

void sai_status_worker(void *)
{
    plat_thread_name("ai practice");
    char err[300];
    // On success the reply is stored as a malloc'd compact string. On failure reply stays null and
    // only done is set.
    json_node *reply = ai_host_admin("{\"cmd\":\"status\"}", false, nullptr, err, sizeof err, SAI_STATUS_WAIT_S);
    if (reply) {
        jb_buf b{};
        jb_json(&b, reply);
        sai_pr.reply = jb_take(&b);
        json_free(reply);
    }
    sai_pr.done.store(true, std::memory_order_release);
}

// Takes over the worker's reply. It is kept only when keep is true and no sai_host_answer bumped
// gen during the poll; otherwise it is freed.
void sai_status_join(bool keep)
{
    plat_thread_join(sai_pr.thread);
    sai_pr.thread = nullptr;
    char *reply = sai_pr.reply;
    sai_pr.reply = nullptr;
    if (keep && reply && sai_pr.gen_at_start == sai_pr.gen) {
        free(sai_pr.status);
        sai_pr.status = reply;
        sai_pr.status_at = plat_now();
    } else {
        free(reply);
    }
}

int sai_whole_number(json_node *n)
{
    double v = json_num(n, 0);
    // Values outside ±1e9 become 0, so the int cast stays defined.
    return v >= -1e9 && v <= 1e9 ? (int)v : 0;
}

bool sai_practice_machine(const char *name)
{
    // Practice machines have a non-empty name that is not "window" and does not start with '~'.
    return name[0] && strcmp(name, "window") && name[0] != '~';
}

// Priority for the line: the first unfinished run on a practice machine, else the first unfinished
// run on a '~' machine, else the first busy background machine with a last tool, else the first
// one whose last tool is at most 60 s old. It records the language serial used.
void sai_practice_rebuild(void)
{
    sai_pr.line[0] = 0;
    sai_pr.running = 0;
    sai_pr.serial = i18n_serial();
    // A missing or unparseable status leaves the line empty and the count at 0.
    json_node *doc = sai_pr.status ? json_parse(sai_pr.status, nullptr, 0) : nullptr;
    if (!doc) return;
    json_node *runs = json_path(doc, "pool.runs"), *machines = json_path(doc, "pool.machines");
    json_node *first = nullptr, *hidden = nullptr;
    for (size_t i = 0; json_at(runs, i); i++) {
        json_node *r = json_at(runs, i), *done = json_get(r, "done");
        const char *machine = json_str(json_get(r, "machine"));
        // Only a JSON true in done skips a run. A missing or non-boolean done counts as
        // unfinished.
        if (done && done->kind == JSON_BOOL && done->flag) continue;
        if (sai_practice_machine(machine)) {
            sai_pr.running++;
            if (!first) first = r;
        } else if (machine[0] == '~' && !hidden) {
            hidden = r;
        }
    }
    char name[64], program[200];
    if (first || hidden) {
        json_node *r = first ? first : hidden;
        sai_put(name, sizeof name, json_str(json_get(r, "machine")));
        sai_put(program, sizeof program, json_str(json_get(r, "program")));
        int at = sai_whole_number(json_get(r, "lines_answered")), of = sai_whole_number(json_get(r, "lines"));
        if (first) sai_fmt(sai_pr.line, sizeof sai_pr.line, i18n_gettext(nullptr, "AI on practice machine \"%s\": %s, line %d of %d"), name, program, at, of);
        else sai_fmt(sai_pr.line, sizeof sai_pr.line, i18n_gettext(nullptr, "AI checks %s on a hidden copy: line %d of %d"), program, at, of);
        json_free(doc);
        return;
    }
    json_node *recent = nullptr;
    int recent_age = 0;
    for (size_t i = 0; json_at(machines, i); i++) {
        json_node *m = json_at(machines, i), *busy = json_get(m, "busy");
        if (strcmp(json_str(json_get(m, "kind")), "background") || !json_str(json_get(m, "last_tool"))[0]) continue;
        // Age is -1 when missing. Otherwise it is advanced by the time since the status was taken:
        // 40 s in a status taken 15 s ago gives 55 (recent), while 50 gives 65 (not recent).
        double age = json_num(json_get(m, "last_tool_age_s"), -1);
        if (age >= 0) age += plat_now() - sai_pr.status_at;
        // The first busy background machine returns at once and wins over any recent one found
        // before it.
        if (busy && busy->kind == JSON_BOOL && busy->flag) {
            sai_put(name, sizeof name, json_str(json_get(m, "name")));
            sai_fmt(sai_pr.line, sizeof sai_pr.line, i18n_gettext(nullptr, "AI on practice machine \"%s\": %s"), name, json_str(json_get(m, "last_tool")));
            json_free(doc);
            return;
        }
        if (!recent && age >= 0 && age <= 60) recent = m, recent_age = (int)age;
    }
    if (recent) {
        sai_put(name, sizeof name, json_str(json_get(recent, "name")));
        sai_fmt(sai_pr.line, sizeof sai_pr.line, i18n_gettext(nullptr, "AI used practice machine \"%s\" %d s ago: %s"), name, recent_age,
            json_str(json_get(recent, "last_tool")));
    }
    json_free(doc);
}

// ---- the view ---------------------------------------------------------------------------------------

void sai_view_request(sai_view_t *v, const char *name)
{
    // A new ask id starts a fresh 60 s deadline and bumps the sequence. The same id keeps its
    // deadline across rebuilds.
    if (sai_snap.ai.ask_id != sai_shown_id) {
        sai_shown_id = sai_snap.ai.ask_id;
        sai_shown_deadline = plat_now() + SAI_ASK_S;
        sai_seq++;
    }
    const char *asked = sai_in_language(sai_snap.ai.ask_text, sai_snap.ai.ask_loc, sai_snap.ai.ask_lang);
    // State 4 marks a pending request. sai_view_status uses 0 off, 1 on, 2 connected and 3
    // practice.
    v->state = 4;
    sai_put(v->label, sizeof v->label, i18n_gettext(nullptr, "AI awaits your OK"));
    v->asking = 1;
    sai_fmt(v->text, sizeof v->text, i18n_gettext(nullptr, "%s asks: %s"), name, asked);
    v->bar = true;
    sai_put(v->bar_title, sizeof v->bar_title, name);
    sai_put(v->bar_text, sizeof v->bar_text, asked);
    v->ask_id = sai_shown_id;
    v->deadline = sai_shown_deadline;
}

void sai_view_status(sai_view_t *v, const char *name)
{
    // Clearing the id makes sai_answer return 0 while no request is shown.
    sai_shown_id = 0;
    int clients = sai_have_snap ? sai_snap.ai.clients : 0;
    bool practice = sai_pr.line[0] != 0;
    if (sai_is_on && clients > 0) {
        v->state = 2;
        if (clients == 1) sai_put(v->label, sizeof v->label, i18n_gettext(nullptr, "AI connected"));
        else sai_fmt(v->label, sizeof v->label, i18n_gettext(nullptr, "AI connected %d"), clients);
    } else {
        // A practice line gives state 3 even with the switch off, as long as no client is
        // connected.
        v->state = practice ? 3 : sai_is_on ? 1 : 0;
        sai_put(v->label, sizeof v->label, sai_is_on ? i18n_gettext(nullptr, "AI on") : i18n_gettext(nullptr, "AI off"));
    }
    // Sub-line priority: the running count, else the practice line, else the client's name when
    // exactly one is connected.
    if (sai_pr.running > 0)
        sai_fmt(v->sub, sizeof v->sub,
            i18n_ngettext(nullptr, "%d practice machine running", "%d practice machines running", (uint64_t)sai_pr.running),
            sai_pr.running);
    else if (practice) sai_put(v->sub, sizeof v->sub, sai_pr.line);
    else if (sai_is_on && clients == 1) sai_put(v->sub, sizeof v->sub, name);
    // With the switch off, the text is only the practice line, which may be empty.
    if (!sai_is_on) {
        sai_put(v->text, sizeof v->text, sai_pr.line);
        return;
    }
    const char *activity = clients > 0 ? sai_in_language(sai_snap.ai.activity, sai_snap.ai.activity_loc, sai_snap.ai.activity_lang) : "";
    if (!sai_have_snap || sai_snap.ai.port == 0) sai_put(v->text, sizeof v->text, i18n_gettext(nullptr, "AI access: the control port is not open yet"));
    else if (clients <= 0) sai_put(v->text, sizeof v->text, i18n_gettext(nullptr, "AI access on: waiting for an AI client (AI ▾ → Connect AI clients)"));
    else if (activity[0]) sai_fmt(v->text, sizeof v->text, i18n_gettext(nullptr, "AI connected (%s): %s"), name, activity);
    else sai_fmt(v->text, sizeof v->text, i18n_gettext(nullptr, "AI connected (%s)%s"), name, "");
    // The practice line is appended after the existing text, within the space left.
    if (practice) {
        size_t n = strlen(v->text);
        sai_fmt(v->text + n, sizeof v->text - n, " · %s", sai_pr.line);
    }
}

void sai_view_build(void)
{
    sai_view_t v;
    // Zero-filling first makes the memcmp below compare equal padding and unused text bytes.
    memset(&v, 0, sizeof v);
    v.on = sai_is_on;
    const char *name = sai_have_snap && sai_snap.ai.activity_client[0] ? sai_snap.ai.activity_client : i18n_gettext(nullptr, "AI");
    // The request view is built only with the switch on, a snapshot present and a nonzero ask id.
    if (sai_is_on && sai_have_snap && sai_snap.ai.ask_id != 0) sai_view_request(&v, name);
    else sai_view_status(&v, name);
    if (sai_pr.line[0]) sai_fmt(v.window_title, sizeof v.window_title, i18n_gettext(nullptr, "%s — %s"), sm_app_title(), sai_pr.line);
    else sai_put(v.window_title, sizeof v.window_title, sm_app_title());
    sai_put(v.practice, sizeof v.practice, sai_pr.line);
    v.ask_seq = sai_seq;
    // The old revision is carried over, so it rises only when some other byte differs.
    v.revision = sai_rec.revision;
    if (memcmp(&v, &sai_rec, sizeof v)) {
        v.revision++;
        memcpy(&sai_rec, &v, sizeof v);
    }
}

// The first caller loads the stored settings.
void sai_ready(void)
{
    if (!sai_loaded) sai_settings_load();
}

}  // namespace

// ---- settings ---------------------------------------------------------------------------------------

sai_settings_t *sai_settings(void)
{
    sai_ready();
    return &sai_cfg;
}

void sai_settings_load(void)
{
    // Set before anything else: sai_settings_save calls sai_ready, which would otherwise call this
    // function again without end.
    sai_loaded = true;
    sai_cfg.on = prefs_bool("ai.on", false);
    double confirm = prefs_num("ai.confirm", 0);
    // Only a stored value in [1,2) gives 1. For example 1.5 gives 1, and 2 gives 0.
    sai_cfg.confirm = confirm >= 1 && confirm < 2 ? 1 : 0;
    double port = prefs_num("ai.http_port", SAI_DEFAULT_PORT);
    sai_cfg.http_port = port >= 1 && port < 65536 ? (int)port : SAI_DEFAULT_PORT;
    sai_cfg.http = prefs_bool("ai.http", false);
    prefs_str("ai.token", "", sai_cfg.token, sizeof sai_cfg.token);
    // A short or missing token is replaced and saved at once.
    if (strlen(sai_cfg.token) <= 15) {
        api_random_token(sai_cfg.token, sizeof sai_cfg.token);
        sai_settings_save();
    }
}

void sai_settings_save(void)
{
    sai_ready();
    prefs_set_bool("ai.on", sai_cfg.on);
    prefs_set_num("ai.confirm", sai_cfg.confirm);
    prefs_set_bool("ai.http", sai_cfg.http);
    prefs_set_num("ai.http_port", sai_cfg.http_port);
    prefs_set_str("ai.token", sai_cfg.token);
    // All five keys are written before the save.
    prefs_save("operator");
}

// ---- the switch -------------------------------------------------------------------------------------

void sai_init(bool on_at_start)
{
    sai_settings_load();
    // The switch turns on when it was stored on or is requested at start, but never with a
    // self-test folder set.
    bool on = (sai_cfg.on || on_at_start) && !sai_folder[0];
    // The presence record is written before the switch, with the current state; sai_switch
    // rewrites it when it turns on.
    sai_presence(sai_is_on);
    if (on) sai_switch(true);
    sai_view_build();
}

void sai_end(void)
{
    // A pending poll is joined and its reply discarded. The HTTP close then blocks until it
    // finishes.
    if (sai_pr.thread) sai_status_join(false);
    sai_http_request(false);
    const char *presence = ai_window_presence_file(sai_window_file());
    if (presence) plat_remove(presence);
    if (sai_folder[0]) {
        char err[300];
        json_free(ai_host_admin("{\"cmd\":\"quit\",\"why\":\"the self-test ended\"}", false, nullptr, err, sizeof err, 5));
    }
    free(sai_pr.status);
    sai_pr.status = nullptr;
    sai_pr.line[0] = 0;
    sai_pr.running = 0;
    free(sai_prog.text);
    sai_prog = sai_program_copy{};
    free(sai_pasted.text);
    sai_pasted = sai_pending_t{};
}

void sai_switch(bool on)
{
    sai_ready();
    if (on) {
        // Each open carries a fresh random token and the window file path as "token\npath". Both
        // buffers are zeroed after sending, and a failed malloc sends a null text.
        char token[40];
        api_random_token(token, sizeof token);
        size_t len = strlen(token) + 1 + strlen(sai_window_file()) + 1;
        char *text = (char *)malloc(len);
        if (text) snprintf(text, len, "%s\n%s", token, sai_window_file());
        memset(token, 0, sizeof token);
        sai_send("open", sai_cfg.confirm, 0, text);
        if (text) memset(text, 0, len);
        free(text);
        sai_is_on = true;
        sai_cfg.on = true;
        // Opens the endpoint only when configured; otherwise a request of false closes any open
        // one.
        sai_http_request(sai_cfg.http);
        sai_presence(true);
        sai_settings_save();
        sai_say(i18n_gettext(nullptr, "» AI access on: registered AI clients can now look at this machine and work with it; they ask in a "
               "bar at the window's bottom before they change it (AI ▾ → Connect AI clients)"));
    } else {
        sai_send("close", 0, 0, nullptr);
        sai_is_on = false;
        sai_cfg.on = false;
        sai_http_request(false);
        sai_presence(false);
        sai_settings_save();
        sai_say(i18n_gettext(nullptr, "» AI access off"));
    }
    sai_view_build();
}

void sai_policy(int policy)
{
    sai_ready();
    // 1 means changes go ahead without asking, as sai_window_line words it. Any other value
    // becomes 0.
    sai_cfg.confirm = policy == 1 ? 1 : 0;
    sai_send("policy", sai_cfg.confirm, 0, nullptr);
    sai_settings_save();
    sai_view_build();
}

void sai_http(bool on)
{
    sai_ready();
    // The setting is always stored. The endpoint follows it only while the switch is on.
    sai_cfg.http = on;
    sai_settings_save();
    if (sai_is_on) sai_http_request(on);
    sai_view_build();
}

void sai_http_port(unsigned port)
{
    sai_ready();
    // A port above 65535, or one equal to the current port, is ignored.
    if (port > 65535 || (int)port == sai_cfg.http_port) return;
    sai_cfg.http_port = (int)port;
    sai_settings_save();
    if (sai_is_on && sai_cfg.http) sai_http_reopen();
    sai_view_build();
}

void sai_token_new(void)
{
    sai_ready();
    // The endpoint is reopened so it serves under the new token.
    api_random_token(sai_cfg.token, sizeof sai_cfg.token);
    sai_settings_save();
    if (sai_is_on && sai_cfg.http) sai_http_reopen();
    sai_view_build();
}

void sai_settings_applied(void)
{
    // Re-reads preferences changed elsewhere but keeps the live switch state. It sends the policy
    // only on a change, and reopens the endpoint when HTTP was toggled or, with HTTP on, the port
    // or token changed.
    sai_settings_t was = sai_cfg;
    sai_settings_load();
    sai_cfg.on = sai_is_on;
    if (sai_cfg.confirm != was.confirm) sai_send("policy", sai_cfg.confirm, 0, nullptr);
    bool endpoint_changed = sai_cfg.http_port != was.http_port || strcmp(sai_cfg.token, was.token);
    if (sai_is_on && (sai_cfg.http != was.http || (sai_cfg.http && endpoint_changed))) sai_http_reopen();
    // The old copy holds the token, so it is zeroed.
    memset(&was, 0, sizeof was);
    sai_view_build();
}

// 0 while no endpoint is open.
int sai_http_now(void)
{
    return sai_web.port_now;
}

bool sai_http_busy(void)
{
    // True from a request's start until sai_http_take joins its worker.
    return sai_web.thread != nullptr;
}

const char *sai_http_error(void)
{
    return sai_web.err_now;
}

// ---- the tick and the requests ----------------------------------------------------------------------

void sai_update(const bridge_state_t *s)
{
    // A null snapshot changes nothing, not even the view.
    if (!s) return;
    memcpy(&sai_snap, s, sizeof sai_snap);
    sai_have_snap = true;
    // Workers are joined here only after their done flag is seen, so the join does not wait.
    if (sai_web.thread && sai_web.done.load(std::memory_order_acquire)) sai_http_take();
    if (sai_pr.thread && sai_pr.done.load(std::memory_order_acquire)) {
        sai_status_join(true);
        sai_practice_rebuild();
    }
    double now = plat_now();
    // At most one poll runs at a time. When the host file is gone, a held status is dropped and
    // the line rebuilt.
    if (now >= sai_pr.next_poll && !sai_pr.thread) {
        sai_pr.next_poll = now + SAI_POLL_S;
        const char *file = ai_host_file();
        if (file && plat_file_exists(file)) {
            sai_pr.gen_at_start = sai_pr.gen;
            sai_pr.reply = nullptr;
            sai_pr.done.store(false, std::memory_order_release);
            sai_pr.thread = plat_thread_start(sai_status_worker, nullptr);
        } else if (sai_pr.status) {
            free(sai_pr.status);
            sai_pr.status = nullptr;
            sai_pr.status_at = now;
            sai_practice_rebuild();
        }
    }
    // The line holds translated text, so a language change rebuilds it.
    if (sai_pr.serial != i18n_serial()) sai_practice_rebuild();
    sai_view_build();
}

void sai_host_answer(const char *status_json)
{
    // Bumping gen discards any poll in flight. The next poll is pushed 2 s ahead, and the given
    // text is copied.
    sai_pr.gen++;
    sai_pr.next_poll = plat_now() + SAI_POLL_S;
    free(sai_pr.status);
    sai_pr.status = status_json ? strdup(status_json) : nullptr;
    sai_pr.status_at = plat_now();
    sai_practice_rebuild();
    // The view is built only once a snapshot exists.
    if (sai_have_snap) sai_view_build();
}

int sai_answer(bool allow)
{
    // Returns 0 when no request is shown. Otherwise it sends the shown id, with flag 1 to allow
    // and 0 to refuse.
    if (!sai_shown_id) return 0;
    sai_send("answer", sai_shown_id, allow ? 1 : 0, nullptr);
    sai_say(allow ? i18n_gettext(nullptr, "» The AI's request allowed") : i18n_gettext(nullptr, "» The AI's request refused"));
    return 1;
}

void sai_assistant_access(void)
{
    sai_ready();
    // Does nothing when the switch is already on.
    if (sai_is_on) return;
    sai_switch(true);
    sai_say(i18n_gettext(nullptr, "» The AI panel turned the AI switch on: the model can read the window's program; before it changes "
           "the machine, the window asks you"));
}

// ---- what the views read ----------------------------------------------------------------------------

const sai_view_t *sai_view(void)
{
    // Revision 0 means the record was never built.
    if (!sai_rec.revision) sai_view_build();
    return &sai_rec;
}

const char *sai_window_file(void)
{
    // A static buffer, rewritten on each call: the self-test folder's ai.json, else the twin's
    // window file.
    static char path[1200];
    if (sai_folder[0]) {
        snprintf(path, sizeof path, "%s/ai.json", sai_folder);
    } else {
        const char *state = ai_twin_window_file();
        sai_put(path, sizeof path, state);
    }
    return path;
}

char *sai_window_line(char *buf, size_t size)
{
    if (!buf || !size) return buf;
    sai_ready();
    char url[80];
    // An open endpoint shows its loopback URL. Otherwise the text tells off, opening, failed, or
    // waiting for the switch.
    if (sai_web.port_now > 0) snprintf(url, sizeof url, "http://127.0.0.1:%d/mcp", sai_web.port_now);
    else if (!sai_cfg.http) sai_put(url, sizeof url, i18n_gettext("http", "off"));
    else if (sai_is_on) sai_put(url, sizeof url, sai_web.thread ? i18n_gettext(nullptr, "opening") : i18n_gettext(nullptr, "did not open (port taken?)"));
    else sai_put(url, sizeof url, i18n_gettext(nullptr, "on while the AI switch is on"));
    if (!sai_is_on)
        return sai_fmt(buf, size, i18n_gettext(nullptr, "The window's AI switch is off: the AI can use background machines only; local URL: %s"), url);
    int port = sai_have_snap ? sai_snap.ai.port : 0, clients = sai_have_snap ? sai_snap.ai.clients : 0;
    const char *name = sai_have_snap && sai_snap.ai.activity_client[0] ? sai_snap.ai.activity_client : i18n_gettext(nullptr, "AI");
    // The client's name appears in parentheses only when at least one client is connected.
    bool named = clients > 0;
    return sai_fmt(buf, size,
               i18n_gettext(nullptr, "The window's AI switch is on: control port %d, %d connections%s%s%s; before changes it %s; local URL: %s"),
               port, clients, named ? i18n_gettext("paren", " (") : "", named ? name : "",
               named ? i18n_gettext("paren", ")") : "", sai_cfg.confirm == 1 ? i18n_gettext(nullptr, "does not ask") : i18n_gettext(nullptr, "asks you every time"), url);
}

void sai_program(const char *name, const char *text)
{
    free(sai_prog.text);
    sai_prog.text = text ? strdup(text) : nullptr;
    sai_put(sai_prog.name, sizeof sai_prog.name, name);
    sai_prog.lines = 0;
    if (!sai_prog.text || !sai_prog.text[0]) return;
    // Counts newlines, plus one for a last line that lacks one. "G0\nG1" gives 2, "G0\nG1\n" gives
    // 2, and an empty or null text gives 0.
    for (const char *p = sai_prog.text; *p; p++) sai_prog.lines += *p == '\n';
    if (sai_prog.text[strlen(sai_prog.text) - 1] != '\n') sai_prog.lines++;
}

const char *sai_program_text(const char **name)
{
    if (name) *name = sai_prog.name;
    // Returns an empty text when no program is held.
    return sai_prog.text ? sai_prog.text : "";
}

const char *sai_tip(void)
{
    return i18n_gettext(nullptr, "AI access: when on, registered AI clients (Claude, ChatGPT, Cursor ...) can see and operate this twin; "
              "before a change they ask you in a bar at the window's bottom. The arrow: connect AI clients, copy to "
              "the AI, paste a program from the AI");
}

const char *sai_bar_button(bool allow)
{
    return allow ? i18n_gettext("ai", "Allow") : i18n_gettext("ai", "Refuse");
}

void sai_on_log(void (*fn)(const char *line))
{
    sai_log = fn;
}

void sai_set_host(const sai_host_t *h)
{
    // A null pointer resets every hook to empty.
    sai_hooks = h ? *h : sai_host_t{};
}

void sai_test_dir(const char *folder)
{
    sai_put(sai_folder, sizeof sai_folder, folder);
}

// ---- what the other files of the switch share -----------------------------------------------------

namespace sai_in {

// Accessors for the switch's other files. snap is null before the first update.
const sai_host_t *hooks(void) { return &sai_hooks; }
const char *folder(void) { return sai_folder; }
bool on(void) { return sai_is_on; }
const bridge_state_t *snap(void) { return sai_have_snap ? &sai_snap : nullptr; }
int program_lines(void) { return sai_prog.lines; }
sai_pending_t *pending(void) { return &sai_pasted; }
char *whole(char *buf) { return sai_whole(buf); }
char *put(char *dst, size_t size, const char *src) { return sai_put(dst, size, src); }

char *fmt(char *dst, size_t size, const char *f, ...)
{
    va_list ap;
    va_start(ap, f);
    sai_vfmt(dst, size, f, ap);
    va_end(ap);
    return dst;
}

void say(const char *f, ...)
{
    va_list ap;
    va_start(ap, f);
    sai_vsay(f, ap);
    va_end(ap);
}

}  // namespace sai_in
