// The twin host: one background kr5sim per state folder that owns the assistant's practice
// machines and runs, so they outlive the clients that use them. It publishes itself in host.json,
// serves MCP or admin lines on each connection, ends by itself after a time without use, and makes
// way when a client of another build asks it to retire.
#include "ai/ai_host.h"
#include "ai/ai_host_line.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>

#include "ai/ai_fnv.h"
#include "ai/ai_mcp.h"
#include "ai/ai_tools.h"
#include "board/ctl.h"
#include "foundation/audit.h"
#include "foundation/i18n.h"
#include "foundation/loc.h"
#include "foundation/plat.h"
#include "foundation/prefs.h"
#include "prog/progstore.h"
#include "ui/api.h"

// At most 64 connections are served at once; a connection accepted while every slot is busy is
// closed at once. HOST_RETIRE_S is how long a retiring host keeps open connections before it quits
// anyway, and HOST_MIB is the log size above which host_open_log starts the log over.
enum { HOST_SLOTS = 64 };
static const double HOST_RETIRE_S = 60, HOST_MIB = 1048576;

// One connection's socket and thread. conn_thread sets finished as its very last step, so
// host_accept_all may join the thread and reuse the slot only after the connection is fully
// closed.
struct host_slot {
    int sock;
    std::atomic<int> finished;
    plat_thread *thread;
};

// The one process-wide state, H. The atomics quit and retiring are read without the lock. quit is
// set by the interrupt handler, the admin "quit" command and host_check_use. retiring is set once,
// by host_retire.
struct host_state {
    int listener, port;
    char token[40];
    char build[120];
    double started;               // UTC
    plat_mutex *lock;             // connections, last use, the log, the end reason, the HTTP fields
    int connections;
    double last_use;              // monotonic
    std::atomic<uint32_t> quit;
    std::atomic<int> retiring;
    double retire_time;
    // idle_exit is the number of seconds without use before the host ends. idle_fixed is true when
    // --idle-exit or HOST_IDLE set it, so a re-read of the settings leaves it alone.
    double idle_exit;
    bool idle_fixed;
    // Held from start so that a second host for the same lock name refuses to run. It is handed
    // back on retirement so a newer host can start while this one winds down.
    plat_lockfile *instance;
    FILE *log;
    int http_port;
    char http_token[80];
    char end_reason[240];
    host_slot slots[HOST_SLOTS];
    char started_text[40];
    char drive[8];
};

static host_state H;

// ---- files ---------------------------------------------------------------------------------------

bool engine_file(const char *base, const char *ext, char *out, size_t size)
{
    // Builds "<state>/<base>.<ext>" in out. For "host" and "json" an older
    // "<state>/host-kernel.json" is renamed to host.json when that name is free; otherwise it is
    // set aside as "host-kernel.json.preview". Returns false, with out left empty, when there is
    // no state folder.
    const char *state = plat_state_dir();
    // A zero size leaves out untouched.
    if (size) out[0] = 0;
    if (!state) return false;
    char old[1200], kept[1300];
    snprintf(out, size, "%s/%s.%s", state, base, ext);
    snprintf(old, sizeof old, "%s/%s-kernel.%s", state, base, ext);
    if (plat_file_exists(old)) {
        if (!plat_file_exists(out)) {
            plat_rename(old, out);
        } else {
            snprintf(kept, sizeof kept, "%s.preview", old);
            plat_rename(old, kept);
        }
    }
    return true;
}

const char *ai_host_file(void)
{
    // The path is a static buffer shared by all callers, and each call rebuilds it, which can also
    // run the renaming in engine_file.
    static char path[1200];
    return engine_file("host", "json", path, sizeof path) ? path : nullptr;
}

const char *build_id(void)
{
    static char id[120];
    static std::atomic<int> done{0};
    // The signature of the kept executable is worked out on the first call; every later call
    // returns the same buffer, which holds "unknown" if the signature could not be read.
    if (!done) {
        if (!plat_file_sig(plat_exe_path_kept(), id, sizeof id)) snprintf(id, sizeof id, "unknown");
        done = 1;
    }
    return id;
}

static void hlog(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
static void hlog(const char *fmt, ...)
{
    // Each line is cut at 1,199 characters and stamped with the UTC time. It is written and
    // flushed under H.lock so that lines from connection threads never interleave. Nothing is
    // written while no log is open, but H.lock must already exist, which ai_host_main ensures
    // before any hlog.
    char stamp[40], text[1200];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    plat_time_iso(stamp, sizeof stamp, plat_utc());
    plat_mutex_lock(H.lock);
    if (H.log) {
        fprintf(H.log, "%s %s\n", stamp, text);
        fflush(H.log);
    }
    plat_mutex_unlock(H.lock);
}

static void host_open_log(void)
{
    char path[1200];
    if (!engine_file("host", "log", path, sizeof path)) return;
    struct stat st;
    // A log over 1 MiB is reopened with "w" so it starts empty; a smaller one is appended to.
    bool big = stat(path, &st) == 0 && (double)st.st_size > HOST_MIB;
    H.log = plat_fopen_private(path, big ? "w" : "a");
}

static bool host_write_file(void)
{
    char path[1200], tmp[1300];
    if (!engine_file("host", "json", path, sizeof path)) {
        hlog("cannot write %s", "host.json");
        return false;
    }
    // The temporary name carries the pid, so two processes writing host.json never share one
    // temporary file.
    snprintf(tmp, sizeof tmp, "%s.%lu.tmp", path, (unsigned long)plat_pid());
    jb_buf b{};
    // The record a client needs to reach this host: its pid, its loopback port, the connection
    // token, the build, the executable, the start time and protocol 1.
    jb_putf(&b, "{\"pid\":%d,\"port\":%d,\"token\":", plat_pid(), H.port);
    jb_str(&b, H.token);
    jb_puts(&b, ",\"build\":");
    jb_str(&b, H.build);
    jb_puts(&b, ",\"exe\":");
    jb_str(&b, plat_exe_path_kept());
    jb_puts(&b, ",\"started\":");
    jb_str(&b, H.started_text);
    jb_puts(&b, ",\"protocol\":1}\n");
    plat_out o;
    // An empty builder means the text could not be built; no file is opened and ok stays false.
    FILE *f = b.text ? plat_out_open(&o, path, tmp) : nullptr;
    bool ok = f && fwrite(b.text, 1, b.len, f) == b.len;
    // ok also takes in the result of closing, so a failed close counts as a failed write.
    if (f) ok = plat_out_close(&o, ok);
    jb_free(&b);
    if (!ok) hlog("cannot write %s", path);
    return ok;
}

// Only this process's own file goes: a newer host may have written it meanwhile.
static void remove_host_file(void)
{
    // A missing or unreadable file leaves nothing to remove. The pid comparison keeps a host.json
    // written by a newer host in place.
    const char *path = ai_host_file();
    char *body = nullptr;
    size_t len = 0;
    if (!path || !plat_read_regular(path, true, &body, &len)) return;
    json_node *f = json_parse(body, nullptr, 0);
    free(body);
    if (json_num(json_get(f, "pid"), 0) == plat_pid()) plat_remove(path);
    json_free(f);
}

static void host_unlock(void)
{
    // The pointer is taken out and cleared under the lock, then released outside it. host_retire
    // and host_end both call this, and the second call no longer finds this lockfile.
    plat_mutex_lock(H.lock);
    plat_lockfile *l = H.instance;
    H.instance = nullptr;
    plat_mutex_unlock(H.lock);
    plat_instance_unlock(l);
}

static void host_end_reason(const char *why)
{
    // The reason is cut at 239 characters; the last call before host_end wins.
    plat_mutex_lock(H.lock);
    snprintf(H.end_reason, sizeof H.end_reason, "%s", why);
    plat_mutex_unlock(H.lock);
}

// ---- settings --------------------------------------------------------------------------------------

static double host_idle_setting(void)
{
    // The preference is in minutes, 30 by default. For example 10 gives 600 s, while zero or a
    // negative value gives 1800 s.
    double s = prefs_num("ai.host_idle_min", 30) * 60;
    return s > 0 ? s : 1800;
}

static void host_settings_sig(char *sig, size_t size)
{
    // The signature is empty when there is no settings file or its signature cannot be read.
    const char *file = prefs_file();
    if (!file || !plat_file_sig(file, sig, size)) sig[0] = 0;
}

static void host_reread_settings(char *sig, size_t size)
{
    // host_loop calls this about every 2 s. Only a changed signature reloads the preferences,
    // audit level, language and localisation, and the idle limit unless idle_fixed holds it. The
    // idle value is worked out before the lock is taken because it reads preferences.
    char now[80];
    host_settings_sig(now, sizeof now);
    if (!strcmp(now, sig)) return;
    snprintf(sig, size, "%s", now);
    prefs_load();
    audit_settings_changed();
    i18n_follow_prefs();
    loc_refresh();
    double idle = H.idle_fixed ? H.idle_exit : host_idle_setting();
    plat_mutex_lock(H.lock);
    H.idle_exit = idle;
    plat_mutex_unlock(H.lock);
    hlog("settings read again: audit level %d, ends after %.0f s without use", audit_level(nullptr), idle);
}

// ---- admin commands ----------------------------------------------------------------------------------

static void host_status(jb_buf *b)
{
    // The counters are copied under the lock and the JSON is built after it is released. idle is
    // the number of monotonic seconds since the last use.
    plat_mutex_lock(H.lock);
    int conns = H.connections, http = H.http_port;
    double idle = plat_now() - H.last_use, idle_exit = H.idle_exit;
    plat_mutex_unlock(H.lock);
    jb_putf(b, "{\"ok\":true,\"pid\":%d,\"started\":", plat_pid());
    jb_str(b, H.started_text);
    jb_puts(b, ",\"build\":");
    jb_str(b, H.build);
    jb_puts(b, ",\"exe\":");
    jb_str(b, plat_exe_path_kept());
    jb_putf(b, ",\"connections\":%d,\"idle_s\":%.1f,\"idle_exit_s\":%.0f,\"retiring\":%s,\"http_port\":%d,\"pool\":",
            conns, idle, idle_exit, H.retiring ? "true" : "false", http);
    ai_tools_describe(b);
    jb_puts(b, ",\"clients\":");
    ai_mcp_describe(b);
    jb_puts(b, "}");
}

static void host_retire(const char *why)
{
    // exchange lets only the first request retire the host; later "retire" commands still answer
    // ok but do nothing.
    static std::atomic<int> begun{0};   // two admin connections may ask at once
    if (begun.exchange(1)) return;
    // Order matters. host.json goes first so new clients stop finding this host, then the instance
    // lock is freed so a newer host can start. Only then is retiring set, which stops accepting
    // and makes greetings other than admin ones be refused. retire_time starts the 60 s grace
    // period.
    host_end_reason(why);
    ai_tools_mark_ended(why);
    audit_tr(1, 0, "system", "host.retire", nullptr, nullptr, "Twin host making way: %s", why);
    remove_host_file();
    host_unlock();
    plat_mutex_lock(H.lock);
    H.retire_time = plat_now();
    H.retiring = 1;
    plat_mutex_unlock(H.lock);
    hlog("retiring: %s", why);
}

// Opens on the port asked for, else on any; 0 when neither.
static int host_http_open(int port, const char *token)
{
    // ai_mcp_http_start gives a port above zero on success. A negative result for a specific port
    // is retried on port 0, meaning any free port. An empty token is passed as null.
    snprintf(mcp_http_drive, sizeof mcp_http_drive, "%s", H.drive);
    int got = ai_mcp_http_start(port, token[0] ? token : nullptr, nullptr);
    if (got < 0 && port != 0) got = ai_mcp_http_start(0, token[0] ? token : nullptr, nullptr);
    return got > 0 ? got : 0;
}

static void host_http(json_node *req, jb_buf *b)
{
    // Only an "on" field that is present and false stops the endpoint and clears its port and
    // token; any other request opens an endpoint if none is open.
    if (json_get(req, "on") && !json_flag(json_get(req, "on"), true)) {
        ai_mcp_http_stop();
        plat_mutex_lock(H.lock);
        H.http_port = 0;
        H.http_token[0] = 0;
        plat_mutex_unlock(H.lock);
        jb_puts(b, "{\"ok\":true,\"http_port\":0}");
        return;
    }
    plat_mutex_lock(H.lock);
    int port = H.http_port;
    // An endpoint that is already open is reported as it is, and the token and port in the request
    // are ignored.
    bool made = false, opened = !port;
    if (opened) {
        // The caller's token is used up to 79 characters. Without one, a random token is made, and
        // only such a made token is returned in the answer; a token the caller gave is never
        // echoed.
        snprintf(H.http_token, sizeof H.http_token, "%.79s", json_str(json_get(req, "token"), ""));
        if (!H.http_token[0]) made = api_random_token(H.http_token, 33) && H.http_token[0];
        double asked = json_num(json_get(req, "port"), 0);
        // A port outside 0 to 65535 becomes 0, which means any port. For example 70000 opens on
        // any free port.
        H.http_port = port = host_http_open(asked >= 0 && asked <= 65535 ? (int)asked : 0, H.http_token);
        // A failed open clears the token, so the next request starts afresh.
        if (!port) H.http_token[0] = 0;
    }
    // The answer is built while the lock is still held, so the token sent is the one that was
    // stored.
    jb_putf(b, "{\"ok\":%s,\"http_port\":%d", port ? "true" : "false", port);
    if (made && port) {
        jb_puts(b, ",\"token\":");
        jb_str(b, H.http_token);
    }
    jb_puts(b, "}");
    plat_mutex_unlock(H.lock);
    if (opened) hlog("HTTP endpoint on port %d", port);
}

static const char HOST_UNKNOWN[] =
    "{\"ok\":false,\"error\":\"unknown request: status, quit, retire, http, stop_run, close_machine or ping\"}";

static void host_admin_answer(const char *line, jb_buf *b)
{
    // When parsing fails, the parser's message becomes the error in the answer.
    char err[200] = "";
    json_node *req = json_parse(line, err, sizeof err);
    if (!req) {
        jb_puts(b, "{\"ok\":false,\"error\":");
        jb_str(b, err);
        jb_puts(b, "}");
        return;
    }
    const char *cmd = json_str(json_get(req, "cmd"), "");
    if (!strcmp(cmd, "status")) {
        host_status(b);
    } else if (!strcmp(cmd, "quit")) {
        // The answer is sent before the host ends; host_loop notices quit within about 250 ms.
        host_end_reason(json_str(json_get(req, "why"), "the twin host was stopped"));
        H.quit = 1;
        jb_puts(b, "{\"ok\":true}");
    } else if (!strcmp(cmd, "retire")) {
        host_retire(json_str(json_get(req, "why"), "the twin host was replaced by a newer kr5sim"));
        jb_puts(b, "{\"ok\":true}");
    } else if (!strcmp(cmd, "http")) {
        host_http(req, b);
    } else if (!strcmp(cmd, "stop_run")) {
        jb_puts(b, ai_tools_stop_run(json_str(json_get(req, "run"), "")) ? "{\"ok\":true}"
                                                                          : "{\"ok\":false,\"error\":\"no run going by that id\"}");
    } else if (!strcmp(cmd, "close_machine")) {
        jb_puts(b, ai_tools_close_machine(json_str(json_get(req, "name"), ""), "closed in the window's AI activity")
                       ? "{\"ok\":true}"
                       : "{\"ok\":false,\"error\":\"no such background machine, or it is busy\"}");
    } else if (!strcmp(cmd, "ping")) {
        jb_puts(b, "{\"ok\":true}");
    } else {
        jb_puts(b, HOST_UNKNOWN);
    }
    json_free(req);
}

// ---- connections -----------------------------------------------------------------------------------

static void host_admin_loop(host_reader *r)
{
    // Each request line gets one answer line. A negative rc ends the connection. A zero rc means
    // no full line yet, so quit is checked again. A failed send also ends the loop.
    while (!H.quit) {
        char *line = nullptr;
        int rc = lr_line(r, &line, &H.quit, 1);
        if (rc < 0) break;
        if (!rc) continue;
        jb_buf b{};
        host_admin_answer(line, &b);
        free(line);
        bool sent = b.text && send_line(r->sock, b.text);
        jb_free(&b);
        if (!sent) break;
    }
}

static void host_greeted(host_reader *r, json_node *h)
{
    // A greeting without a role counts as an MCP client. The client name is cut to 99 characters
    // for the log.
    const char *role = json_str(json_get(h, "role"), "mcp");
    char client[100];
    snprintf(client, sizeof client, "%.99s", json_str(json_get(h, "client"), "?"));
    // While retiring, only admin connections are served; MCP clients are told to connect again so
    // they reach the newer host.
    if (H.retiring && strcmp(role, "admin")) {
        send_line(r->sock,
                  "{\"ok\":false,\"retiring\":true,\"error\":\"this twin host is being replaced: connect again\"}");
        return;
    }
    char ok[80];
    snprintf(ok, sizeof ok, "{\"ok\":true,\"pid\":%d,\"protocol\":1}", plat_pid());
    if (!send_line(r->sock, ok)) return;
    if (!strcmp(role, "admin")) return host_admin_loop(r);
    hlog("%s connected", client);
    // The bytes already read past the greeting line are handed over, so MCP input sent right after
    // the greeting is not lost.
    ai_mcp_serve_socket(r->sock, r->buf, r->len, &H.quit);
    hlog("%s gone", client);
}

static void conn_thread(void *p)
{
    host_slot *s = (host_slot *)p;
    plat_thread_name("twin host conn");
    host_reader r{s->sock, nullptr, 0, 0};
    char *line = nullptr;
    // The first line must arrive in time and carry the token from host.json. Anything else closes
    // the connection after at most a "wrong token" answer.
    if (lr_line(&r, &line, &H.quit, 10) == 1) {
        json_node *h = json_parse(line, nullptr, 0);
        if (!h || !host_token_equal(json_str(json_get(h, "token"), ""), H.token))
            send_line(s->sock, "{\"ok\":false,\"error\":\"wrong token\"}");
        else
            host_greeted(&r, h);
        json_free(h);
    }
    free(line);
    lr_reset(&r, -1);
    plat_close(s->sock);
    plat_mutex_lock(H.lock);
    // The count goes down and last_use is reset when a connection closes, so idle time counts from
    // the last disconnect.
    H.connections--;
    H.last_use = plat_now();
    plat_mutex_unlock(H.lock);
    s->finished = 1;
}

static void host_accept_all(void)
{
    // Takes connections until plat_accept gives no socket or retirement begins, and hands each one
    // to a free or finished slot.
    while (!H.retiring) {
        int sock = plat_accept(H.listener);
        if (sock < 0) return;
        host_slot *s = nullptr;
        for (host_slot &t : H.slots)
            if (!t.thread || t.finished) {
                s = &t;
                break;
            }
        if (!s) {
            plat_close(sock);
            continue;
        }
        // A finished thread is joined before its slot is reused.
        if (s->thread) plat_thread_join(s->thread);
        s->thread = nullptr;
        s->sock = sock;
        // finished is cleared before the thread starts, so the next pass does not take this slot
        // again.
        s->finished = 0;
        plat_mutex_lock(H.lock);
        // The count is raised before the thread starts so host_check_use never sees zero while a
        // connection is being set up. It is lowered again when the thread cannot be started.
        H.connections++;
        plat_mutex_unlock(H.lock);
        s->thread = plat_thread_try(conn_thread, s);
        if (!s->thread) {
            plat_close(sock);
            plat_mutex_lock(H.lock);
            H.connections--;
            plat_mutex_unlock(H.lock);
        }
    }
}

// Idle exit and the end of a retirement.
static void host_check_use(void)
{
    // ai_tools_busy is asked outside the lock; busy tools count as use, so running work keeps the
    // host alive.
    bool busy = ai_tools_busy();
    double now = plat_now();
    plat_mutex_lock(H.lock);
    if (busy) H.last_use = now;
    bool retired_long = H.retiring && now - H.retire_time >= HOST_RETIRE_S;
    // With connections open, only a retirement older than 60 s forces the end. With none, the idle
    // limit applies: for example an idle_exit of 1800 and a last use 1801 s ago ends the host
    // "after 30 min without use". A retiring host ends as soon as its tools are idle.
    if (H.connections > 0) {
        if (retired_long) H.quit = 1;
    } else {
        if (now - H.last_use > H.idle_exit) {
            snprintf(H.end_reason, sizeof H.end_reason, "the twin host ended after %.0f min without use",
                     H.idle_exit / 60);
            H.quit = 1;
        }
        if (H.retiring && (!busy || retired_long)) H.quit = 1;
    }
    plat_mutex_unlock(H.lock);
}

// ---- start, loop and end ------------------------------------------------------------------------------

static void host_on_interrupt(int)
{
    // Records the reason and sets quit, which host_loop checks after each poll.
    host_end_reason("the twin host was interrupted");
    H.quit = 1;
}

struct host_opts {
    // http_port is 0 for any port; the token is null when none was given on the command line.
    int http_port;                // -1: not at start
    const char *http_token;
    const char *window_file;
    const char *drive;
};

static const char HOST_USAGE[] = "kr5sim --host: unknown option %s (--idle-exit S, --drive L0..L3, --window-file FILE, "
                                 "--workdir DIR, --http PORT, --http-token T, --engine E)\n";

// Returns -1 to go on, or 2 after printing the usage for an unknown option or one without a value.
// "--idle-exit" and "--host-idle" are the same option: "600" fixes 600 s, while "abc" or "0" fix
// 1800 s. The "--engine" value is accepted and skipped here.
static int host_parse(int argc, char **argv, host_opts *o)
{
    static const char *const valued[] = {"--idle-exit", "--host-idle", "--drive", "--window-file",
                                         "--workdir",   "--http",      "--http-token", "--engine"};
    for (int i = 1; i < argc; i++) {
        const char *a = argv[i];
        if (!strcmp(a, "--host")) continue;
        int k = -1;
        for (int j = 0; j < 8; j++)
            if (!strcmp(a, valued[j])) k = j;
        if (k < 0 || i + 1 >= argc) {
            fprintf(stderr, HOST_USAGE, a);
            return 2;
        }
        const char *v = argv[++i];
        char *end = nullptr;
        double x = strtod(v, &end);
        bool number = *v && !*end;
        if (k <= 1) {
            H.idle_exit = number && x > 0 ? x : 1800;
            H.idle_fixed = true;
        } else if (k == 2) {
            o->drive = v;
        } else if (k == 3) {
            o->window_file = v;
        } else if (k == 4) {
            progstore_set_root(v);
        } else if (k == 5) {
            // "--http" needs a number from 0 to 65535; 0 means any port.
            if (!number || x < 0 || x > 65535) {
                fprintf(stderr, HOST_USAGE, a);
                return 2;
            }
            o->http_port = (int)x;
        } else if (k == 6) {
            o->http_token = v;
        }
    }
    return -1;
}

static void host_idle_start(void)
{
    // HOST_IDLE in seconds overrides the preference and fixes the limit. host_parse runs
    // afterwards, so the command line wins over both.
    H.idle_exit = host_idle_setting();
    H.idle_fixed = false;
    char buf[64];
    double x = plat_env("HOST_IDLE", buf, sizeof buf) ? atof(buf) : 0;
    if (x > 0) {
        H.idle_exit = x;
        H.idle_fixed = true;
    }
}

static void host_lock_name(char *name, size_t size)
{
    const char *state = plat_state_dir();
    // The lock name is the FNV hash of the state folder's path in 16 hex digits, with "K" added
    // for the "kernel" engine, so the two engines lock separately for the same folder.
    uint64_t h = ai_fnv(state ? state : "", state ? strlen(state) : 0);
    snprintf(name, size, "FerrowvaleStudioHost%016llx%s", (unsigned long long)h,
             !strcmp(ctl_engine_name(), "kernel") ? "K" : "");
}

// The token travels in the environment or the command line; only the latter is seen by all.
static void host_http_at_start(const host_opts *o)
{
    // The token comes from --http-token, else the environment, else a random one is made. Only a
    // made token is printed, next to the port, on stdout. The local copy is wiped at the end;
    // H.http_token keeps the token.
    char token[80] = "";
    if (o->http_token) {
        fprintf(stderr, "kr5sim --host: --http-token shows the token to every user of this computer (the process "
                        "list); FERROWVALE_MCP_TOKEN keeps it private\n");
        snprintf(token, sizeof token, "%s", o->http_token);
    } else if (!plat_env("MCP_TOKEN", token, sizeof token)) {
        token[0] = 0;
    }
    bool made = !token[0] && api_random_token(token, 33) && token[0];
    snprintf(H.http_token, sizeof H.http_token, "%s", token);
    H.http_port = host_http_open(o->http_port, H.http_token);
    if (H.http_port) {
        printf("mcp-port %d\n", H.http_port);
        if (made) printf("mcp-token %s\n", token);
        fflush(stdout);
    }
    hlog("HTTP endpoint on port %d", H.http_port);
    memset(token, 0, sizeof token);
}

static void host_started(void)
{
    hlog("twin host %lu started: port %d, build %s, %s, ends after %.0f s without use", (unsigned long)plat_pid(),
         H.port, H.build, plat_exe_path_kept(), H.idle_exit);
    char exe[400], data[700];
    // audit_str prepares the executable path for the audit record, limited to 300 characters.
    audit_str(exe, sizeof exe, plat_exe_path_kept(), 300);
    snprintf(data, sizeof data, "{\"port\":%d,\"build\":\"%s\",\"exe\":%s,\"idle_exit_s\":%.0f}", H.port, H.build, exe,
             H.idle_exit);
    audit_tr(1, 0, "system", "host.start", nullptr, data, "Twin host started (process %lu)", (unsigned long)plat_pid());
}

static void host_loop(void)
{
    char sig[80];
    host_settings_sig(sig, sizeof sig);
    double checked = plat_now();
    while (!H.quit) {
        // Waits up to 250 ms on the listener and, when it exists, the interrupt descriptor.
        // Settings are checked at most every 2 s, then connections are accepted and use is
        // checked, so quit is seen within about a quarter second.
        struct pollfd pf[2] = {{H.listener, POLLIN, 0}, {plat_interrupt_fd(), POLLIN, 0}};
        plat_poll(pf, pf[1].fd >= 0 ? 2 : 1, 250);
        plat_interrupt_poll();
        if (plat_now() - checked > 2) {
            checked = plat_now();
            host_reread_settings(sig, sizeof sig);
        }
        host_accept_all();
        host_check_use();
    }
}

static int host_end(void)
{
    plat_mutex_lock(H.lock);
    char why[240];
    snprintf(why, sizeof why, "%s", H.end_reason[0] ? H.end_reason : "the twin host was stopped");
    plat_mutex_unlock(H.lock);
    hlog("ending: %s", why);
    // A retiring host already removed its own host.json; the file may now belong to a newer host.
    if (!H.retiring) remove_host_file();
    // The listener and HTTP endpoint close first so no new work arrives. Connection threads, which
    // watch quit, are joined before the tools shut down. The instance lock is released last, so a
    // new host cannot start for this folder while the machines are still ending, unless retirement
    // already gave it up.
    plat_close(H.listener);
    ai_mcp_http_stop();
    for (host_slot &s : H.slots) {
        if (s.thread) plat_thread_join(s.thread);
        s.thread = nullptr;
    }
    ai_tools_shutdown(why);
    audit_tr(1, 0, "system", "host.end", nullptr, nullptr, "Twin host ended: %s", why);
    audit_close();
    hlog("ended");
    plat_mutex_lock(H.lock);
    if (H.log) fclose(H.log);
    H.log = nullptr;
    plat_mutex_unlock(H.lock);
    host_unlock();
    return 0;
}

static int host_fail(int listener)
{
    // listener is -1 when listening itself failed. The exit code 2 marks a failed start; no
    // connection thread exists yet.
    plat_close(listener);
    host_unlock();
    audit_close();
    if (H.log) fclose(H.log);
    H.log = nullptr;
    return 2;
}

int ai_host_main(int argc, char **argv)
{
    host_opts o{};
    // A port of -1 means no HTTP endpoint at start. The idle settings are read before the options
    // so the options override them.
    o.http_port = -1;
    host_idle_start();
    int bad = host_parse(argc, argv, &o);
    if (bad >= 0) return bad;
    const char *state = plat_state_dir();
    if (state) chmod(state, 0700);   // host.json holds the host's token
    char name[80];
    host_lock_name(name, sizeof name);
    H.instance = plat_instance_lock(name);
    // Another host already serving this lock name is not an error, so the exit code is 0.
    if (!H.instance) {
        fprintf(stderr, "kr5sim --host: a twin host already runs for %s\n", state ? state : "?");
        return 0;
    }
    H.lock = plat_mutex_new();
    host_open_log();
    snprintf(H.drive, sizeof H.drive, "%s", o.drive ? o.drive : "");
    ai_tools_init(o.drive, o.window_file);
    ai_mcp_init();
    ai_tools_host(1);
    audit_init("host");
    // Listens on a free port; the log message names 127.0.0.1.
    H.listener = plat_listen(0, false);
    if (H.listener < 0) {
        hlog("cannot listen on 127.0.0.1");
        return host_fail(-1);
    }
    H.port = plat_sock_port(H.listener);
    api_random_token(H.token, 33);
    snprintf(H.build, sizeof H.build, "%s", build_id());
    H.started = plat_utc();
    plat_time_iso(H.started_text, sizeof H.started_text, H.started);
    H.last_use = plat_now();
    // Without a token, or when host.json cannot be written, no client could connect, so the start
    // fails.
    if (!H.token[0] || !host_write_file()) return host_fail(H.listener);
    host_started();
    if (o.http_port >= 0) host_http_at_start(&o);
    // Interrupts are handled only once the host is published and logged.
    plat_on_interrupt(host_on_interrupt);
    host_loop();
    return host_end();
}

int ai_host_launch_main(int argc, char **argv)
{
    // The detached child gets the executable, "--host" and every argument except "--host-launch",
    // up to 46 entries before the closing null, so any further arguments are dropped. For example
    // "kr5sim --host-launch --drive L1" spawns "<exe> --host --drive L1". The result is 0 when the
    // spawn worked, else 1.
    enum { MAX_ARGS = 46 };
    char *args[MAX_ARGS + 1];
    int n = 0;
    args[n++] = (char *)plat_exe_path_kept();
    args[n++] = (char *)"--host";
    for (int i = 1; i < argc && n < MAX_ARGS; i++)
        if (strcmp(argv[i], "--host-launch")) args[n++] = argv[i];
    args[n] = nullptr;
    return plat_spawn_detached(args) ? 0 : 1;
}
