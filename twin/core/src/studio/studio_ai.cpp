// The window's AI access switch: opens and closes the twin's control port through the bridge,
// asks the twin host for its local HTTP endpoint and for the state of its practice machines on
// two short worker threads, keeps the presence record, and rebuilds the one view record everything
// on screen reads. The workers write only their own result fields and then their done flag; the
// window thread reads the results after it joined them, so the flags are the only shared words.
#include "studio/studio_ai.h"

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

const int DEFAULT_PORT = 8766;
const double ASK_WINDOW_S = 60, POLL_EVERY_S = 2, HTTP_WAIT_S = 20, STATUS_WAIT_S = 3;

struct http_state {
    plat_thread *thread;
    std::atomic<bool> done;
    bool want;
    char cmd[300];
    char path[1200];
    int result_port;       // the worker's
    char result_err[300];  // the worker's
    int port_now;          // the window thread's, taken over from a finished request
    char err_now[300];
};

struct practice_state {
    plat_thread *thread;
    std::atomic<bool> done;
    char *reply;           // the worker's: compact JSON, null when none came
    uint32_t gen_at_start;
    uint32_t gen;
    char *status;          // the latest status document
    double status_at;
    int32_t serial;        // the language the line was built in
    double next_poll;
    char line[300];
    int running;
};

struct program_copy {
    char *text;
    char name[96];
    int lines;
};

sai_settings_t S;
sai_view_t V;
bool switch_on;
bool have_snap;
bridge_state_t snap;
http_state H;
practice_state P;
program_copy prog;
int32_t shown_id;
double shown_deadline;
int32_t ask_seq;
sai_host_t host;
void (*log_fn)(const char *line);
char test_dir[700];
char presence_started[48];

// ---- texts -----------------------------------------------------------------------------------------

// Drops an incomplete multi-byte sequence that a cut left at the end.
char *whole(char *buf)
{
    size_t n = strlen(buf), i = n, tail = 0;
    while (i > 0 && tail < 4 && ((unsigned char)buf[i - 1] & 0xC0) == 0x80) i--, tail++;
    if (i == 0) return buf;
    unsigned char lead = (unsigned char)buf[i - 1];
    size_t need = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
    if (lead >= 0xC0 && tail + 1 < need) buf[i - 1] = 0;
    return buf;
}

char *put(char *dst, size_t size, const char *src)
{
    snprintf(dst, size, "%s", src ? src : "");
    return whole(dst);
}

// A translated format through the positional formatter, cut to a whole character.
char *fmt(char *dst, size_t size, const char *f, ...)
{
    va_list ap;
    va_start(ap, f);
    tr_vsnprintf(dst, size, f, ap);
    va_end(ap);
    return whole(dst);
}

void say(const char *f, ...)
{
    if (!log_fn) return;
    char line[1200];
    va_list ap;
    va_start(ap, f);
    tr_vsnprintf(line, sizeof line, f, ap);
    va_end(ap);
    log_fn(whole(line));
}

// The asker's own wording only when it is in the window's language.
const char *in_window_language(const char *english, const char *local, const char *tag)
{
    int lang = i18n_find(tag);
    bool same = local[0] && lang >= 0 && lang == i18n_find(i18n_tag());
    return same ? local : english;
}

// ---- the twin and the presence record ---------------------------------------------------------------

void send_control(const char *word, double number, uint8_t flag, char *text)
{
    bridge_cmd_t c = {};
    c.kind = BRIDGE_CONTROL;
    c.value = number;
    c.flag = flag;
    put(c.name, sizeof c.name, word);
    c.text = text;   // the bridge keeps its own copy
    bridge_command(&c);
}

void write_presence(bool ai)
{
    const char *path = ai_window_presence_file(sai_window_file());
    if (!path) return;
    if (!presence_started[0]) plat_time_iso(presence_started, sizeof presence_started, plat_utc());
    char line[200];
    snprintf(line, sizeof line, "{\"pid\":%lu,\"started\":\"%s\",\"ai\":%s}\n", (unsigned long)plat_pid(),
             presence_started, ai ? "true" : "false");
    int why = 0;
    plat_write_file(path, line, strlen(line), &why);   // a record that cannot be written is skipped
}

// ---- the HTTP endpoint ------------------------------------------------------------------------------

void http_worker(void *)
{
    plat_thread_name("window http");
    const char *args[] = {"--window-file", H.path, nullptr};
    char err[300] = "";
    json_node *reply = ai_host_admin(H.cmd, H.want, H.want && H.path[0] ? args : nullptr, err, sizeof err, HTTP_WAIT_S);
    double port = json_num(json_get(reply, "http_port"), 0);
    json_free(reply);
    H.result_port = H.want && port >= 1 && port <= 65535 ? (int)port : 0;
    if (H.want && !H.result_port && !err[0]) snprintf(err, sizeof err, "the twin host could not open an HTTP port");
    put(H.result_err, sizeof H.result_err, err);
    H.done.store(true, std::memory_order_release);
}

void http_take(void)
{
    plat_thread_join(H.thread);
    H.thread = nullptr;
    H.port_now = H.result_port;
    put(H.err_now, sizeof H.err_now, H.result_err);
}

void http_request(bool on)
{
    if ((H.port_now > 0) == on && !H.thread) return;
    if (H.thread) http_take();
    jb_buf b{};
    if (on) {
        jb_putf(&b, "{\"cmd\":\"http\",\"on\":true,\"port\":%d,\"token\":", S.http_port);
        jb_str(&b, S.token);
        jb_puts(&b, "}");
    } else {
        jb_puts(&b, "{\"cmd\":\"http\",\"on\":false}");
    }
    char *cmd = jb_take(&b);
    snprintf(H.cmd, sizeof H.cmd, "%s", cmd ? cmd : "");
    free(cmd);
    put(H.path, sizeof H.path, sai_window_file());
    H.want = on;
    H.result_port = 0;
    H.result_err[0] = 0;
    H.done.store(false, std::memory_order_release);
    H.thread = plat_thread_start(http_worker, nullptr);
    if (!H.thread) {
        H.port_now = 0;
        put(H.err_now, sizeof H.err_now, "no thread could be started for the twin host's HTTP endpoint");
        return;
    }
    if (!on) http_take();
}

void http_reopen(void)
{
    http_request(false);
    if (S.http) http_request(true);
}

// ---- the practice line ------------------------------------------------------------------------------

void status_worker(void *)
{
    plat_thread_name("ai practice");
    char err[300];
    json_node *reply = ai_host_admin("{\"cmd\":\"status\"}", false, nullptr, err, sizeof err, STATUS_WAIT_S);
    if (reply) {
        jb_buf b{};
        jb_json(&b, reply);
        P.reply = jb_take(&b);
        json_free(reply);
    }
    P.done.store(true, std::memory_order_release);
}

void status_join(bool keep)
{
    plat_thread_join(P.thread);
    P.thread = nullptr;
    char *reply = P.reply;
    P.reply = nullptr;
    if (keep && reply && P.gen_at_start == P.gen) {
        free(P.status);
        P.status = reply;
        P.status_at = plat_now();
    } else {
        free(reply);
    }
}

int whole_number(json_node *n)
{
    double v = json_num(n, 0);
    return v >= -1e9 && v <= 1e9 ? (int)v : 0;
}

bool practice_machine(const char *name)
{
    return name[0] && strcmp(name, "window") && name[0] != '~';
}

void practice_rebuild(void)
{
    P.line[0] = 0;
    P.running = 0;
    P.serial = i18n_serial();
    json_node *doc = P.status ? json_parse(P.status, nullptr, 0) : nullptr;
    if (!doc) return;
    json_node *runs = json_path(doc, "pool.runs"), *machines = json_path(doc, "pool.machines");
    json_node *first = nullptr, *hidden = nullptr;
    for (size_t i = 0; json_at(runs, i); i++) {
        json_node *r = json_at(runs, i), *done = json_get(r, "done");
        const char *machine = json_str(json_get(r, "machine"));
        if (done && done->kind == JSON_BOOL && done->flag) continue;
        if (practice_machine(machine)) {
            P.running++;
            if (!first) first = r;
        } else if (machine[0] == '~' && !hidden) {
            hidden = r;
        }
    }
    char name[64], program[200];
    if (first || hidden) {
        json_node *r = first ? first : hidden;
        put(name, sizeof name, json_str(json_get(r, "machine")));
        put(program, sizeof program, json_str(json_get(r, "program")));
        int at = whole_number(json_get(r, "lines_answered")), of = whole_number(json_get(r, "lines"));
        if (first) fmt(P.line, sizeof P.line, i18n_gettext(nullptr, "AI on practice machine \"%s\": %s, line %d of %d"), name, program, at, of);
        else fmt(P.line, sizeof P.line, i18n_gettext(nullptr, "AI checks %s on a hidden copy: line %d of %d"), program, at, of);
        json_free(doc);
        return;
    }
    json_node *recent = nullptr;
    int recent_age = 0;
    for (size_t i = 0; json_at(machines, i); i++) {
        json_node *m = json_at(machines, i), *busy = json_get(m, "busy");
        if (strcmp(json_str(json_get(m, "kind")), "background") || !json_str(json_get(m, "last_tool"))[0]) continue;
        double age = json_num(json_get(m, "last_tool_age_s"), -1);
        if (age >= 0) age += plat_now() - P.status_at;
        if (busy && busy->kind == JSON_BOOL && busy->flag) {
            put(name, sizeof name, json_str(json_get(m, "name")));
            fmt(P.line, sizeof P.line, i18n_gettext(nullptr, "AI on practice machine \"%s\": %s"), name, json_str(json_get(m, "last_tool")));
            json_free(doc);
            return;
        }
        if (!recent && age >= 0 && age <= 60) recent = m, recent_age = (int)age;
    }
    if (recent) {
        put(name, sizeof name, json_str(json_get(recent, "name")));
        fmt(P.line, sizeof P.line, i18n_gettext(nullptr, "AI used practice machine \"%s\" %d s ago: %s"), name, recent_age,
            json_str(json_get(recent, "last_tool")));
    }
    json_free(doc);
}

// ---- the view ---------------------------------------------------------------------------------------

void view_request(sai_view_t *v, const char *name)
{
    if (snap.ai.ask_id != shown_id) {
        shown_id = snap.ai.ask_id;
        shown_deadline = plat_now() + ASK_WINDOW_S;
        ask_seq++;
    }
    const char *asked = in_window_language(snap.ai.ask_text, snap.ai.ask_loc, snap.ai.ask_lang);
    v->state = 4;
    put(v->label, sizeof v->label, i18n_gettext(nullptr, "AI awaits your OK"));
    v->asking = 1;
    fmt(v->text, sizeof v->text, i18n_gettext(nullptr, "%s asks: %s"), name, asked);
    v->bar = true;
    put(v->bar_title, sizeof v->bar_title, name);
    put(v->bar_text, sizeof v->bar_text, asked);
    v->ask_id = shown_id;
    v->deadline = shown_deadline;
}

void view_status(sai_view_t *v, const char *name)
{
    shown_id = 0;
    int clients = have_snap ? snap.ai.clients : 0;
    bool practice = P.line[0] != 0;
    if (switch_on && clients > 0) {
        v->state = 2;
        if (clients == 1) put(v->label, sizeof v->label, i18n_gettext(nullptr, "AI connected"));
        else fmt(v->label, sizeof v->label, i18n_gettext(nullptr, "AI connected %d"), clients);
    } else {
        v->state = practice ? 3 : switch_on ? 1 : 0;
        put(v->label, sizeof v->label, switch_on ? i18n_gettext(nullptr, "AI on") : i18n_gettext(nullptr, "AI off"));
    }
    if (P.running > 0)
        fmt(v->sub, sizeof v->sub,
            i18n_ngettext(nullptr, "%d practice machine running", "%d practice machines running", (uint64_t)P.running),
            P.running);
    else if (practice) put(v->sub, sizeof v->sub, P.line);
    else if (switch_on && clients == 1) put(v->sub, sizeof v->sub, name);
    if (!switch_on) {
        put(v->text, sizeof v->text, P.line);
        return;
    }
    const char *activity = clients > 0 ? in_window_language(snap.ai.activity, snap.ai.activity_loc, snap.ai.activity_lang) : "";
    if (!have_snap || snap.ai.port == 0) put(v->text, sizeof v->text, i18n_gettext(nullptr, "AI access: the control port is not open yet"));
    else if (clients <= 0) put(v->text, sizeof v->text, i18n_gettext(nullptr, "AI access on: waiting for an AI client (AI ▾ → Connect AI clients)"));
    else if (activity[0]) fmt(v->text, sizeof v->text, i18n_gettext(nullptr, "AI connected (%s): %s"), name, activity);
    else fmt(v->text, sizeof v->text, i18n_gettext(nullptr, "AI connected (%s)%s"), name, "");
    if (practice) {
        size_t n = strlen(v->text);
        fmt(v->text + n, sizeof v->text - n, " · %s", P.line);
    }
}

void view_build(void)
{
    sai_view_t v;
    memset(&v, 0, sizeof v);
    v.on = switch_on;
    const char *name = have_snap && snap.ai.activity_client[0] ? snap.ai.activity_client : i18n_gettext(nullptr, "AI");
    if (switch_on && have_snap && snap.ai.ask_id != 0) view_request(&v, name);
    else view_status(&v, name);
    if (P.line[0]) fmt(v.window_title, sizeof v.window_title, i18n_gettext(nullptr, "%s — %s"), sm_app_title(), P.line);
    else put(v.window_title, sizeof v.window_title, sm_app_title());
    put(v.practice, sizeof v.practice, P.line);
    v.ask_seq = ask_seq;
    v.revision = V.revision;
    if (memcmp(&v, &V, sizeof v)) {
        v.revision++;
        memcpy(&V, &v, sizeof v);
    }
}

}  // namespace

// ---- settings ---------------------------------------------------------------------------------------

sai_settings_t *sai_settings(void)
{
    return &S;
}

void sai_settings_load(void)
{
    S.on = prefs_bool("ai.on", false);
    double confirm = prefs_num("ai.confirm", 0);
    S.confirm = confirm >= 1 && confirm < 2 ? 1 : 0;
    double port = prefs_num("ai.http_port", DEFAULT_PORT);
    S.http_port = port >= 1 && port < 65536 ? (int)port : DEFAULT_PORT;
    S.http = prefs_bool("ai.http", false);
    prefs_str("ai.token", "", S.token, sizeof S.token);
    if (strlen(S.token) <= 15) {
        api_random_token(S.token, sizeof S.token);
        sai_settings_save();
    }
}

void sai_settings_save(void)
{
    prefs_set_bool("ai.on", S.on);
    prefs_set_num("ai.confirm", S.confirm);
    prefs_set_bool("ai.http", S.http);
    prefs_set_num("ai.http_port", S.http_port);
    prefs_set_str("ai.token", S.token);
    prefs_save("operator");
}

// ---- the switch -------------------------------------------------------------------------------------

void sai_init(bool on_at_start)
{
    sai_settings_load();
    bool on = (S.on || on_at_start) && !test_dir[0];
    write_presence(switch_on);
    if (on) sai_switch(true);
    view_build();
}

void sai_end(void)
{
    if (P.thread) status_join(false);
    http_request(false);
    const char *presence = ai_window_presence_file(sai_window_file());
    if (presence) plat_remove(presence);
    if (test_dir[0]) {
        char err[300];
        json_free(ai_host_admin("{\"cmd\":\"quit\",\"why\":\"the self-test ended\"}", false, nullptr, err, sizeof err, 5));
    }
    free(P.status);
    P.status = nullptr;
    P.line[0] = 0;
    P.running = 0;
    free(prog.text);
    prog = program_copy{};
}

void sai_switch(bool on)
{
    if (on) {
        char token[40];
        api_random_token(token, sizeof token);
        size_t len = strlen(token) + 1 + strlen(sai_window_file()) + 1;
        char *text = (char *)malloc(len);
        if (text) snprintf(text, len, "%s\n%s", token, sai_window_file());
        memset(token, 0, sizeof token);
        send_control("open", S.confirm, 0, text);
        if (text) memset(text, 0, len);
        free(text);
        switch_on = true;
        S.on = true;
        http_request(S.http);
        write_presence(true);
        sai_settings_save();
        say(i18n_gettext(nullptr, "» AI access on: registered AI clients can now look at this machine and work with it; they ask in a "
               "bar at the window's bottom before they change it (AI ▾ → Connect AI clients)"));
    } else {
        send_control("close", 0, 0, nullptr);
        switch_on = false;
        S.on = false;
        http_request(false);
        write_presence(false);
        sai_settings_save();
        say(i18n_gettext(nullptr, "» AI access off"));
    }
    view_build();
}

void sai_policy(int policy)
{
    S.confirm = policy == 1 ? 1 : 0;
    send_control("policy", S.confirm, 0, nullptr);
    sai_settings_save();
    view_build();
}

void sai_http(bool on)
{
    S.http = on;
    sai_settings_save();
    if (switch_on) http_request(on);
    view_build();
}

void sai_http_port(unsigned port)
{
    if (port > 65535 || (int)port == S.http_port) return;
    S.http_port = (int)port;
    sai_settings_save();
    if (switch_on && S.http) http_reopen();
    view_build();
}

void sai_token_new(void)
{
    api_random_token(S.token, sizeof S.token);
    sai_settings_save();
    if (switch_on && S.http) http_reopen();
    view_build();
}

void sai_settings_applied(void)
{
    sai_settings_t was = S;
    sai_settings_load();
    S.on = switch_on;
    if (S.confirm != was.confirm) send_control("policy", S.confirm, 0, nullptr);
    bool endpoint_changed = S.http_port != was.http_port || strcmp(S.token, was.token);
    if (switch_on && (S.http != was.http || (S.http && endpoint_changed))) http_reopen();
    memset(&was, 0, sizeof was);
    view_build();
}

int sai_http_now(void)
{
    return H.port_now;
}

bool sai_http_busy(void)
{
    return H.thread != nullptr;
}

const char *sai_http_error(void)
{
    return H.err_now;
}

// ---- the tick and the requests ----------------------------------------------------------------------

void sai_update(const bridge_state_t *s)
{
    if (!s) return;
    memcpy(&snap, s, sizeof snap);
    have_snap = true;
    if (H.thread && H.done.load(std::memory_order_acquire)) http_take();
    if (P.thread && P.done.load(std::memory_order_acquire)) {
        status_join(true);
        practice_rebuild();
    }
    double now = plat_now();
    if (now >= P.next_poll && !P.thread) {
        P.next_poll = now + POLL_EVERY_S;
        const char *file = ai_host_file();
        if (file && plat_file_exists(file)) {
            P.gen_at_start = P.gen;
            P.reply = nullptr;
            P.done.store(false, std::memory_order_release);
            P.thread = plat_thread_start(status_worker, nullptr);
        } else if (P.status) {
            free(P.status);
            P.status = nullptr;
            P.status_at = now;
            practice_rebuild();
        }
    }
    if (P.serial != i18n_serial()) practice_rebuild();
    view_build();
}

void sai_host_answer(const char *status_json)
{
    P.gen++;
    P.next_poll = plat_now() + POLL_EVERY_S;
    free(P.status);
    P.status = status_json ? strdup(status_json) : nullptr;
    P.status_at = plat_now();
    practice_rebuild();
    if (have_snap) view_build();
}

int sai_answer(bool allow)
{
    if (!shown_id) return 0;
    send_control("answer", shown_id, allow ? 1 : 0, nullptr);
    say(allow ? i18n_gettext(nullptr, "» The AI's request allowed") : i18n_gettext(nullptr, "» The AI's request refused"));
    return 1;
}

void sai_assistant_access(void)
{
    if (switch_on) return;
    sai_switch(true);
    say(i18n_gettext(nullptr, "» The AI panel turned the AI switch on: the model can read the window's program; before it changes "
           "the machine, the window asks you"));
}

// ---- what the views read ----------------------------------------------------------------------------

const sai_view_t *sai_view(void)
{
    if (!V.revision) view_build();
    return &V;
}

const char *sai_window_file(void)
{
    static char path[1200];
    if (test_dir[0]) {
        snprintf(path, sizeof path, "%s/ai.json", test_dir);
    } else {
        const char *state = ai_twin_window_file();
        put(path, sizeof path, state);
    }
    return path;
}

char *sai_window_line(char *buf, size_t size)
{
    if (!buf || !size) return buf;
    char url[80];
    if (H.port_now > 0) snprintf(url, sizeof url, "http://127.0.0.1:%d/mcp", H.port_now);
    else if (!S.http) put(url, sizeof url, i18n_gettext("http", "off"));
    else if (switch_on) put(url, sizeof url, H.thread ? i18n_gettext(nullptr, "opening") : i18n_gettext(nullptr, "did not open (port taken?)"));
    else put(url, sizeof url, i18n_gettext(nullptr, "on while the AI switch is on"));
    if (!switch_on)
        return fmt(buf, size, i18n_gettext(nullptr, "The window's AI switch is off: the AI can use background machines only; local URL: %s"), url);
    int port = have_snap ? snap.ai.port : 0, clients = have_snap ? snap.ai.clients : 0;
    const char *name = have_snap && snap.ai.activity_client[0] ? snap.ai.activity_client : i18n_gettext(nullptr, "AI");
    bool named = clients > 0;
    return fmt(buf, size,
               i18n_gettext(nullptr, "The window's AI switch is on: control port %d, %d connections%s%s%s; before changes it %s; local URL: %s"),
               port, clients, named ? i18n_gettext("paren", " (") : "", named ? name : "",
               named ? i18n_gettext("paren", ")") : "", S.confirm == 1 ? i18n_gettext(nullptr, "does not ask") : i18n_gettext(nullptr, "asks you every time"), url);
}

void sai_program(const char *name, const char *text)
{
    free(prog.text);
    prog.text = text ? strdup(text) : nullptr;
    put(prog.name, sizeof prog.name, name);
    prog.lines = 0;
    if (!prog.text || !prog.text[0]) return;
    for (const char *p = prog.text; *p; p++) prog.lines += *p == '\n';
    if (prog.text[strlen(prog.text) - 1] != '\n') prog.lines++;
}

const char *sai_program_text(const char **name)
{
    if (name) *name = prog.name;
    return prog.text ? prog.text : "";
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
    log_fn = fn;
}

void sai_set_host(const sai_host_t *h)
{
    host = h ? *h : sai_host_t{};
}

void sai_test_dir(const char *folder)
{
    put(test_dir, sizeof test_dir, folder);
}
