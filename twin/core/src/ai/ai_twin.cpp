// Connections to twins for the assistant. A background twin gets its token through its
// environment, as a command line is readable by every user of the computer, and writes its log
// into this process's private folder. A request whose answer is late leaves that answer owed:
// it is read and dropped before the next request goes out, so answers never shift.
#include "ai/ai_twin.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <string>

#include "board/ctl.h"
#include "foundation/plat.h"
#include "ui/api.h"
#include "ui/api_control.h"

// One connection to a twin, either a background child process this code started or a window's
// control port. Requests and answers travel as single lines of JSON ending in a line feed, one
// answer per request and in the same order.
struct ai_twin {
    int sock;                 // -1 once closed
    plat_proc *proc;          // null for a window connection
    bool window;
    std::string in;           // bytes received and not yet taken as a line
    // The twin's simulated time, taken from the "t" of each answer that carries a number there,
    // including refused ones.
    double t;
    int owed;                 // answers of requests that timed out, still to come
    // The controller's greeting from a started twin, or fixed text for a window connection, which
    // never waits for one.
    char banner[160];
    // Path of the child's log file; empty when there is none, otherwise removed on close.
    char log[700];
};

namespace {

// The reason given whenever the socket is closed, a send fails or the twin hangs up.
const char *const TWIN_GONE = "the twin is gone (a new one starts on the next call)";
const char *const WINDOW_BANNER = "the window's KR-5";
// Set by ai_twin_program; null means the twin is started from this process's own executable.
const char *g_twin_exe;
// The lock is made on the first ai_twin_start_nvs call; it keeps log numbers distinct when several
// twins start at once.
plat_mutex *g_twin_seq_lock;
unsigned g_twin_seq;

// What read_line returns: a whole line, the deadline passed, or the connection ended.
enum { TWIN_LINE = 1, TWIN_TIMED_OUT = 0, TWIN_ENDED = -1 };

void set_err(char *err, size_t size, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
// Accepts a null or zero-size buffer, so callers such as ai_twin_close can drop the reason.
void set_err(char *err, size_t size, const char *fmt, ...)
{
    if (!err || !size) return;
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(err, size, fmt, ap);
    va_end(ap);
}

void twin_close_socket(ai_twin *t)
{
    if (t->sock >= 0) plat_close(t->sock);
    t->sock = -1;
}

// Waits at most one second for the socket to become readable or writable.
void twin_wait_socket(int sock, short events, double left)
{
    pollfd p = {sock, events, 0};
    // More than a second left waits 1000 ms; otherwise left*1000+1 ms, so 0.25 s waits 251 ms and
    // 0.0004 s still waits 1 ms rather than spinning with a zero timeout. The poll result is
    // ignored; callers check again.
    poll(&p, 1, left > 1 ? 1000 : (int)(left * 1000) + 1);
}

// A line already held in the buffer is returned before the socket is read, so bytes kept from an
// earlier read are served first. The line is returned without its line feed, and the rest stays
// buffered.
int read_line(ai_twin *t, std::string *line, double timeout_s)
{
    double deadline = plat_now() + timeout_s;
    for (;;) {
        size_t lf = t->in.find('\n');
        if (lf != std::string::npos) {
            line->assign(t->in, 0, lf);
            t->in.erase(0, lf + 1);
            return TWIN_LINE;
        }
        char buf[65536];
        long n = plat_recv(t->sock, buf, sizeof buf);
        if (n > 0) {
            t->in.append(buf, (size_t)n);
            continue;
        }
        // Zero bytes means the peer closed; any error other than "would block" or an interrupt
        // also ends the connection.
        if (n == 0 || !(plat_would_block() || errno == EINTR)) return TWIN_ENDED;
        double left = deadline - plat_now();
        if (left <= 0) return TWIN_TIMED_OUT;
        twin_wait_socket(t->sock, POLLIN, left);
        // If the child has died, one zero-timeout poll decides: readable data still left keeps the
        // loop draining it, otherwise the call ends now instead of waiting out the deadline.
        if (t->proc && !plat_proc_alive(t->proc)) {
            pollfd p = {t->sock, POLLIN, 0};
            if (poll(&p, 1, 0) <= 0) return TWIN_ENDED;
        }
    }
}

// Sends in a loop until every byte is out, advancing past partial sends; false on a closed peer, a
// real error, or the deadline.
bool twin_send_all(ai_twin *t, const char *text, size_t len, double limit_s)
{
    double deadline = plat_now() + limit_s;
    while (len) {
        long n = plat_send(t->sock, text, len);
        if (n > 0) {
            text += n;
            len -= (size_t)n;
            continue;
        }
        double left = deadline - plat_now();
        if (n == 0 || !(plat_would_block() || errno == EINTR) || left <= 0) return false;
        twin_wait_socket(t->sock, POLLOUT, left);
    }
    return true;
}

// Starts a non-blocking connect to loopback and checks it every 50 ms until it completes, fails or
// runs past limit_s. A port outside 1..65535 gives -1 without trying; a failed or late attempt
// closes its socket.
int connect_local(int port, double limit_s)
{
    if (port <= 0 || port > 65535) return -1;
    int fd = plat_connect_start("127.0.0.1", port);
    double deadline = plat_now() + limit_s;
    while (fd >= 0) {
        int done = plat_connect_done(fd);
        if (done > 0) return fd;
        if (done < 0 || plat_now() > deadline) break;
        pollfd p = {fd, POLLOUT, 0};
        poll(&p, 1, 50);
    }
    if (fd >= 0) plat_close(fd);
    return -1;
}

// True only when the file's "pid" is between 1 and 2147483646 and that process is alive; a missing
// file or field reads as 0 and gives false.
bool live_file(const char *path)
{
    if (!path) return false;
    json_node *j = json_load(path, nullptr, 0);
    double pid = json_num(json_get(j, "pid"), 0);
    json_free(j);
    return pid >= 1 && pid < 2147483647.0 && plat_pid_alive((int)pid);
}

// The end of the child's log as one line: what it said when it would not start.
void twin_log_tail(const char *path, char *out, size_t size)
{
    char *body = nullptr;
    size_t len = 0;
    out[0] = 0;
    if (!plat_read_regular(path, true, &body, &len)) return;
    size_t from = len > 399 ? len - 399 : 0;
    std::string s(body + from, len - from);
    free(body);
    for (char &c : s)
        if (c == '\n' || c == '\r') c = ' ';
    size_t a = s.find_first_not_of(' '), b = s.find_last_not_of(' ');
    if (a != std::string::npos) snprintf(out, size, "%s", s.substr(a, b - a + 1).c_str());
}

// Each try takes the next sequence number under the lock and builds a name from this process's id
// and that number; when creating the file fails, the next number is tried, 100 times at most.
bool twin_new_log(char *path, size_t size)
{
    const char *dir = plat_private_dir();
    if (!dir) return false;
    for (int tries = 0; tries < 100; tries++) {
        plat_mutex_lock(g_twin_seq_lock);
        unsigned n = ++g_twin_seq;
        plat_mutex_unlock(g_twin_seq_lock);
        snprintf(path, size, "%s/kr5sim-mcp-%lu-%u.log", dir, (unsigned long)plat_pid(), n);
        if (plat_create_new(path)) return true;
    }
    return false;
}

// The port the child announces on its standard output; 0 when it says none in 30 s.
int twin_announced_port(plat_proc *p)
{
    // The 30 s deadline covers every line read; lines that are not the announcement are skipped.
    double deadline = plat_now() + 30;
    char line[200];
    for (;;) {
        double left = deadline - plat_now();
        if (left <= 0 || plat_proc_read_line(p, line, sizeof line, left) != 1) return 0;
        int port;
        // An announced port of 0 is ignored and reading goes on.
        if (sscanf(line, "lockstep-port %d", &port) == 1 && port != 0) return port;
    }
}

// Lets simulated time pass until the controller greets; false with the reason.
bool twin_await_banner(ai_twin *t, char *err, size_t size)
{
    char why[600];
    for (int step = 0; step < 300; step++) {
        json_node *a = ai_twin_request(t, "{\"cmd\":\"advance\",\"s\":0.1}", why, sizeof why, 60);
        json_free(a);
        json_node *lines = a ? ai_twin_request(t, "{\"cmd\":\"take\"}", why, sizeof why, 60) : nullptr;
        if (!lines) {
            set_err(err, size, "the twin's controller did not start (%s)", why);
            return false;
        }
        json_node *list = json_get(lines, "lines");
        for (size_t i = 0; list && list->kind == JSON_ARRAY && i < list->count; i++) {
            const char *line = json_str(json_at(list, i), "");
            if (ctl_banner(line)) {
                snprintf(t->banner, sizeof t->banner, "%s", line);
                json_free(lines);
                return true;
            }
        }
        json_free(lines);
    }
    set_err(err, size, "the twin's controller did not start (%s)", "no greeting in 30 s");
    return false;
}

// Zero-filled with no socket yet; a window connection gets its fixed banner here because no
// greeting is awaited for it.
ai_twin *twin_new(bool window)
{
    ai_twin *t = new ai_twin{};
    t->sock = -1;
    t->window = window;
    if (window) snprintf(t->banner, sizeof t->banner, "%s", WINDOW_BANNER);
    return t;
}

// The greeting {"cmd":"hello","token":...,"client":...}; "" when it cannot be built.
std::string twin_hello_text(const char *token, const char *client)
{
    jb_buf b = {};
    jb_puts(&b, "{\"cmd\":\"hello\",\"token\":");
    jb_str(&b, token);
    jb_puts(&b, ",\"client\":");
    jb_str(&b, client);
    jb_puts(&b, "}");
    std::string s = b.text ? std::string(b.text, b.len) : std::string();
    if (b.text) memset(b.text, 0, b.len);
    jb_free(&b);
    return s;
}

// Overwrites the bytes before clearing, since a greeting holds a token.
void twin_wipe(std::string *s)
{
    if (!s->empty()) memset(&(*s)[0], 0, s->size());
    s->clear();
}

// Connects with a 5 s limit and sends the greeting with a 10 s limit; the greeting is wiped
// whether or not it succeeds, and a failed connection is closed before null is returned.
ai_twin *window_connect(int port, std::string *hello, const char *hint, char *err, size_t size)
{
    ai_twin *t = twin_new(true);
    t->sock = connect_local(port, 5);
    if (t->sock < 0) {
        set_err(err, size, "the window's control port (%d) does not answer: %s", port, hint);
        ai_twin_close(t);
        return nullptr;
    }
    char why[600];
    json_node *a = ai_twin_request(t, hello->c_str(), why, sizeof why, 10);
    twin_wipe(hello);
    if (!a) {
        set_err(err, size, "the window refused the connection: %s", why);
        ai_twin_close(t);
        return nullptr;
    }
    json_free(a);
    return t;
}

}   // namespace

// The pointer is kept as given, so the string must outlive every later start.
void ai_twin_program(const char *exe) { g_twin_exe = exe; }

ai_twin *ai_twin_start(const char *drive, char *err, size_t size) { return ai_twin_start_nvs(drive, nullptr, err, size); }

// Steps run in order: a new log file and token, the child started with the token in its
// environment, its announced port, the connection, the greeting, then the controller's banner. Any
// failure closes the half-built twin and returns null with the reason.
ai_twin *ai_twin_start_nvs(const char *drive, const char *nvs, char *err, size_t size)
{
    // A function-local static is set once, so the sequence lock exists before twin_new_log first
    // uses it.
    static plat_mutex *made = g_twin_seq_lock = plat_mutex_new();
    (void)made;
    ai_twin *t = twin_new(false);
    char token[64], env[96];
    if (!twin_new_log(t->log, sizeof t->log) || !api_random_token(token, sizeof token)) {
        set_err(err, size, "could not start a twin (%s)", "no private folder or no random numbers for its token");
        // Clearing the path makes ai_twin_close skip removing a log.
        t->log[0] = 0;
        ai_twin_close(t);
        return nullptr;
    }
    snprintf(env, sizeof env, "FERROWVALE_API_TOKEN=%s", token);
    const char *exe = g_twin_exe ? g_twin_exe : plat_exe_path();
    // Four fixed arguments, at most three option pairs and the closing null fit in 14 slots.
    const char *argv[14] = {exe, "--lockstep", "0", "--exit-with-client"};
    int n = 4;
    if (drive && *drive) argv[n++] = "--drive", argv[n++] = drive;
    if (nvs && *nvs) argv[n++] = "--nvs", argv[n++] = nvs;
    // A twin is given the kernel engine only when this process runs it.
    if (!strcmp(ctl_engine_name(), "kernel")) argv[n++] = "--engine", argv[n++] = "kernel";
    argv[n] = nullptr;
    t->proc = plat_proc_start_env((char *const *)argv, t->log, env);
    // The environment text holding the token is wiped once the child has it.
    memset(env, 0, sizeof env);
    if (!t->proc) {
        set_err(err, size, "could not start a twin (%s)", exe ? exe : "");
        ai_twin_close(t);
        return nullptr;
    }
    // No announced port leaves the socket at -1, and the reason then comes from the log's tail, or
    // "no port" when it is empty.
    int port = twin_announced_port(t->proc);
    t->sock = port ? connect_local(port, 10) : -1;
    if (t->sock < 0) {
        char tail[400];
        twin_log_tail(t->log, tail, sizeof tail);
        set_err(err, size, "the twin did not start: %s", *tail ? tail : "no port");
        ai_twin_close(t);
        return nullptr;
    }
    std::string hello = twin_hello_text(token, "MCP");
    memset(token, 0, sizeof token);
    char why[600];
    json_node *a = ai_twin_request(t, hello.c_str(), why, sizeof why, 30);
    twin_wipe(&hello);
    if (!a) {
        set_err(err, size, "the twin did not greet: %s", why);
        ai_twin_close(t);
        return nullptr;
    }
    json_free(a);
    if (!twin_await_banner(t, err, size)) {
        ai_twin_close(t);
        return nullptr;
    }
    return t;
}

// Reads port, pid and token from the window's control file, or the state folder's ai.json when
// none is given. The token is copied out and wiped inside the parsed tree before the tree is
// freed.
ai_twin *ai_twin_attach(const char *control_file, const char *client, char *err, size_t size)
{
    const char *path = control_file && *control_file ? control_file : ai_twin_window_file();
    if (!path) {
        set_err(err, size, "the window is not open, or its AI switch is off (no %s)", "state folder");
        return nullptr;
    }
    json_node *j = json_load(path, nullptr, 0);
    if (!j || j->kind != JSON_OBJECT) {
        json_free(j);
        set_err(err, size, "the window is not open, or its AI switch is off (no %s)", path);
        return nullptr;
    }
    double port = json_num(json_get(j, "port"), 0), pid = json_num(json_get(j, "pid"), 0);
    std::string token = json_str(json_get(j, "token"), "");
    json_node *tok = json_get(j, "token");
    if (tok && tok->kind == JSON_STRING && tok->text) memset(tok->text, 0, strlen(tok->text));
    json_free(j);
    // Refuses only when a pid of 1 or more is given and it is out of range or no longer alive; a
    // file with no pid goes on to connect.
    if (pid >= 1 && (pid >= 2147483647.0 || !plat_pid_alive((int)pid))) {
        twin_wipe(&token);
        set_err(err, size, "the window that opened the AI access has ended (open it again and switch AI on)");
        return nullptr;
    }
    std::string hello = twin_hello_text(token.c_str(), client && *client ? client : "AI");
    twin_wipe(&token);
    if (hello.empty()) {
        set_err(err, size, "out of memory");
        return nullptr;
    }
    // An out-of-range port becomes 0, which connect_local refuses, so the reason asks about the AI
    // switch.
    int p = port >= 1 && port <= 65535 ? (int)port : 0;
    return window_connect(p, &hello, "is its AI switch on?", err, size);
}

// Uses the endpoint this process's own window opened; the token is wiped on every path.
ai_twin *ai_twin_attach_own(const char *client, char *err, size_t size)
{
    char token[128];
    int port = api_own_endpoint(token, sizeof token);
    if (port <= 0) {
        memset(token, 0, sizeof token);
        set_err(err, size, "the window's own channel is not open in this process (no window's session here)");
        return nullptr;
    }
    std::string hello = twin_hello_text(token, client && *client ? client : "user");
    memset(token, 0, sizeof token);
    if (hello.empty()) {
        set_err(err, size, "out of memory");
        return nullptr;
    }
    return window_connect(port, &hello, "the window's session has ended", err, size);
}

// First reads and drops every answer still owed, waiting at least 120 s for each, so the line read
// next belongs to this request. For example, a request that timed out after 10 s leaves owed at 1,
// and the next call discards that late answer before sending.
json_node *ai_twin_request(ai_twin *t, const char *line, char *err, size_t size, double limit_s)
{
    if (!t || t->sock < 0) {
        set_err(err, size, "%s", TWIN_GONE);
        return nullptr;
    }
    std::string answer;
    while (t->owed > 0) {
        int r = read_line(t, &answer, limit_s > 120 ? limit_s : 120);
        // Failing to drain closes the socket, since answers could no longer be matched to
        // requests.
        if (r != TWIN_LINE) {
            twin_close_socket(t);
            set_err(err, size, "%s",
                    r == TWIN_TIMED_OUT ? "the twin is still busy with an earlier request that took too long" : TWIN_GONE);
            return nullptr;
        }
        t->owed--;
    }
    // A null line sends only a line feed.
    std::string text = line ? line : "";
    text += '\n';
    if (!twin_send_all(t, text.data(), text.size(), 30)) {
        twin_close_socket(t);
        set_err(err, size, "%s", TWIN_GONE);
        return nullptr;
    }
    int r = read_line(t, &answer, limit_s);
    if (r == TWIN_ENDED) {
        twin_close_socket(t);
        set_err(err, size, "%s", TWIN_GONE);
        return nullptr;
    }
    // A late answer keeps the socket open and is counted as owed, to be dropped by the next
    // request.
    if (r == TWIN_TIMED_OUT) {
        t->owed++;
        set_err(err, size, "the twin did not answer within %.0f s (it is still working on it)", limit_s);
        return nullptr;
    }
    char why[200];
    // An answer that is not JSON was still consumed, so requests and answers stay paired and the
    // socket stays open.
    json_node *root = json_parse(answer.c_str(), why, sizeof why);
    if (!root) {
        set_err(err, size, "the twin's answer is not JSON: %.199s", why);
        return nullptr;
    }
    json_node *tn = json_get(root, "t");
    if (tn && tn->kind == JSON_NUMBER) t->t = tn->number;
    json_node *ok = json_get(root, "ok");
    // Only an answer with "ok": true is returned, and the caller frees it; otherwise the reason is
    // its "error" string, or "refused".
    if (ok && ok->kind == JSON_BOOL && ok->flag) return root;
    json_node *e = json_get(root, "error");
    set_err(err, size, "%s", e && e->kind == JSON_STRING ? e->text : "refused");
    json_free(root);
    return nullptr;
}

// Measures the formatted length first, formats into a string one byte longer for the terminator,
// then trims it, so a request has no fixed length limit.
json_node *ai_twin_requestf(ai_twin *t, char *err, size_t size, double limit_s, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(nullptr, 0, fmt, ap);
    va_end(ap);
    if (n < 0) {
        set_err(err, size, "the request could not be written");
        return nullptr;
    }
    std::string line((size_t)n + 1, '\0');
    va_start(ap, fmt);
    vsnprintf(line.data(), line.size(), fmt, ap);
    va_end(ap);
    line.resize((size_t)n);
    return ai_twin_request(t, line.c_str(), err, size, limit_s);
}

// A started twin counts as alive while its process is. A window connection has its pending bytes
// read into the buffer, where read_line will find them; "would block" means still open, while a
// hang-up or error closes the socket.
bool ai_twin_alive(ai_twin *t)
{
    if (!t || t->sock < 0) return false;
    if (t->proc) return plat_proc_alive(t->proc);
    for (;;) {
        char buf[4096];
        long n = plat_recv(t->sock, buf, sizeof buf);
        if (n > 0) {
            t->in.append(buf, (size_t)n);
            continue;
        }
        if (n < 0 && (plat_would_block() || errno == EINTR)) return true;
        twin_close_socket(t);
        return false;
    }
}

bool ai_twin_is_window(const ai_twin *t) { return t && t->window; }
const char *ai_twin_banner(const ai_twin *t) { return t ? t->banner : ""; }
double ai_twin_time(const ai_twin *t) { return t ? t->t : 0; }

void ai_twin_close(ai_twin *t)
{
    if (!t) return;
    if (t->sock >= 0) {
        // With owed reset, the quit request does not wait for late answers; at most 5 s is spent,
        // and its answer and reason are discarded.
        t->owed = 0;   // whatever comes first is dropped alike
        json_free(ai_twin_request(t, "{\"cmd\":\"quit\"}", nullptr, 0, 5));
        twin_close_socket(t);
    }
    if (t->proc) {
        // Its standard output is read to the end, so that a long run summary cannot hold it up.
        double deadline = plat_now() + 5;
        char line[1024];
        while (plat_proc_alive(t->proc) && plat_now() < deadline) {
            // A negative result from reading ends the draining early.
            if (plat_proc_read_line(t->proc, line, sizeof line, 0.05) < 0) break;
        }
        plat_proc_wait(t->proc, 2);
        plat_proc_free(t->proc);
    }
    // The log is removed once the child is gone.
    if (t->log[0]) plat_remove(t->log);
    // Buffered answer bytes are zeroed before the string is freed.
    if (!t->in.empty()) memset(&t->in[0], 0, t->in.size());
    delete t;
}

// Returns a static buffer overwritten by each call; null when there is no state folder.
const char *ai_twin_window_file(void)
{
    static char path[4200];
    const char *dir = plat_state_dir();
    if (!dir || !*dir) return nullptr;
    snprintf(path, sizeof path, "%s/ai.json", dir);
    return path;
}

// The presence file sits in the same folder as the control file, cut at whichever separator comes
// last: "/s/ai.json" gives "/s/ai-window.json", and a bare "ai.json" gives "./ai-window.json".
// Without a control file, the state folder is used.
const char *ai_window_presence_file(const char *control_file)
{
    static char path[4200];
    if (control_file && *control_file) {
        const char *slash = strrchr(control_file, '/'), *back = strrchr(control_file, '\\');
        if (back > slash) slash = back;
        if (!slash) snprintf(path, sizeof path, "./ai-window.json");
        else snprintf(path, sizeof path, "%.*s/ai-window.json", (int)(slash - control_file), control_file);
        return path;
    }
    const char *dir = plat_state_dir();
    if (!dir || !*dir) return nullptr;
    snprintf(path, sizeof path, "%s/ai-window.json", dir);
    return path;
}

// AI counts as on when the control file names a live process; the window counts as open when
// either that file or the presence file does.
void ai_window_presence(const char *control_file, bool *open, bool *ai_on)
{
    bool on = live_file(control_file && *control_file ? control_file : ai_twin_window_file());
    bool shown = on || live_file(ai_window_presence_file(control_file));
    if (open) *open = shown;
    if (ai_on) *ai_on = on;
}
