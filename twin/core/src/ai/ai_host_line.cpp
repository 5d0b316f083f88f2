// The twin host's line protocol: one JSON message per line on a 127.0.0.1 socket, a hello that
// proves the client read host.json, and the client side every user of the host shares: finding
// the host, starting it, asking one of another build to make way, admin lines, and the
// in-process MCP client.
#include "ai/ai_host.h"
#include "ai/ai_host_line.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <poll.h>

#include "board/ctl.h"
#include "foundation/plat.h"

// ---- framing -----------------------------------------------------------------------------------

bool host_send_all(int sock, const char *p, size_t n, double deadline)
{
    // Loops until every byte is out, since a non-blocking send may take only part of the buffer;
    // on a full socket it polls for room in steps of at most 100 ms and gives up once the deadline
    // has passed or the error is anything other than would-block.
    while (n) {
        long w = plat_send(sock, p, n);
        if (w > 0) {
            p += w;
            n -= (size_t)w;
            continue;
        }
        if (!plat_would_block() || plat_now() > deadline) return false;
        struct pollfd pf = {sock, POLLOUT, 0};
        plat_poll(&pf, 1, 100);
    }
    return true;
}

bool send_line(int sock, const char *text)
{
    if (sock < 0) return false;
    // One 30 s deadline is shared by the text and its newline, so a slow peer cannot get 30 s for
    // each of them.
    double deadline = plat_now() + 30;
    return host_send_all(sock, text, strlen(text), deadline) && host_send_all(sock, "\n", 1, deadline);
}

void lr_reset(host_reader *r, int sock)
{
    free(r->buf);
    r->buf = nullptr;
    r->len = r->cap = 0;
    r->sock = sock;
}

static char *hl_take_line(host_reader *r, const char *nl)
{
    // The newline is dropped and next skips past it; a CR before the newline is also stripped, but
    // only from lines longer than one byte.
    size_t n = (size_t)(nl - r->buf), next = n + 1;
    if (n > 1 && r->buf[n - 1] == '\r') n--;
    char *line = (char *)malloc(n + 1);
    if (!line) return nullptr;
    memcpy(line, r->buf, n);
    line[n] = 0;
    // Whatever followed the newline moves to the front, so the buffer always starts at the next
    // unread line.
    memmove(r->buf, r->buf + next, r->len - next);
    r->len -= next;
    return line;
}

int lr_line(host_reader *r, char **line, const std::atomic<uint32_t> *stop, double timeout_s)
{
    enum { CHUNK = 16384 };
    *line = nullptr;
    double end = plat_now() + timeout_s;
    // scanned marks how far the buffer has already been searched, so each pass looks for a newline
    // only in the bytes that have just arrived.
    size_t scanned = 0;
    for (;;) {
        const char *nl = r->len > scanned ? (const char *)memchr(r->buf + scanned, '\n', r->len - scanned) : nullptr;
        if (nl) {
            *line = hl_take_line(r, nl);
            return *line ? 1 : -1;
        }
        scanned = r->len;
        // Once more than HOST_LINE_MAX bytes are buffered with no newline among them, the
        // connection counts as broken.
        if (r->len > HOST_LINE_MAX) return -1;
        // The buffer always keeps room for a full CHUNK plus one spare byte; from empty the first
        // growth gives (0 + 16384 + 1) * 2 = 32770 bytes.
        if (r->cap - r->len < CHUNK + 1) {
            size_t cap = (r->len + CHUNK + 1) * 2;
            char *b = (char *)realloc(r->buf, cap);
            if (!b) return -1;
            r->buf = b;
            r->cap = cap;
        }
        long n = plat_recv(r->sock, r->buf + r->len, CHUNK);
        if (n > 0) {
            r->len += (size_t)n;
            continue;
        }
        // A read of 0 is the peer closing; any error other than would-block is also treated as a
        // closed connection.
        if (n == 0 || !plat_would_block()) return -1;
        if (stop && *stop) return -1;
        double left = end - plat_now();
        // A timeout returns 0 and keeps the buffered bytes, so the next call continues the same
        // partial line.
        if (left <= 0) return 0;
        struct pollfd pf = {r->sock, POLLIN, 0};
        // The wait is capped at 250 ms so that a raised stop flag is noticed quickly even when the
        // timeout is long.
        plat_poll(&pf, 1, (int)ceil((left < 0.25 ? left : 0.25) * 1000));
    }
}

bool host_token_equal(const char *given, const char *want)
{
    size_t n = strlen(want), g = strlen(given);
    // A length mismatch is folded into diff rather than returned at once, and every byte of want
    // is compared, so the time taken does not depend on where the tokens differ; an empty expected
    // token never matches.
    unsigned diff = g != n;
    for (size_t i = 0; i < n; i++) diff |= (unsigned char)want[i] ^ (unsigned char)(i < g ? given[i] : 0);
    return n && !diff;
}

// ---- the hello ---------------------------------------------------------------------------------

bool hello(int sock, const char *token, const char *role, const char *client, char *msg, size_t size)
{
    jb_buf b{};
    jb_puts(&b, "{\"kr5host\":1,\"token\":");
    jb_str(&b, token);
    jb_puts(&b, ",\"role\":");
    jb_str(&b, role);
    jb_puts(&b, ",\"client\":");
    jb_str(&b, client ? client : "?");
    jb_puts(&b, "}");
    bool sent = b.text && send_line(sock, b.text);
    jb_free(&b);
    // The reader is local and is freed when the function returns, so any bytes the host sends
    // after its greeting would be lost; that is why leftover bytes count as a refusal below.
    host_reader r{sock, nullptr, 0, 0};
    char *line = nullptr;
    if (!sent || lr_line(&r, &line, nullptr, 10) != 1) {
        snprintf(msg, size, "the twin host did not answer");
        lr_reset(&r, -1);
        return false;
    }
    char err[200] = "";
    json_node *a = json_parse(line, err, sizeof err);
    bool ok = false;
    if (!a) {
        snprintf(msg, size, "the twin host refused: %s", err);
    } else if (!json_flag(json_get(a, "ok"), false)) {
        snprintf(msg, size, "the twin host refused: %s", json_str(json_get(a, "error"), "?"));
    } else if (r.len) {
        snprintf(msg, size, "the twin host answered more than its greeting");
    } else {
        ok = true;
    }
    json_free(a);
    free(line);
    lr_reset(&r, -1);
    return ok;
}

// ---- finding the host ----------------------------------------------------------------------------

int connect_to(int port)
{
    int sock = plat_connect_start("127.0.0.1", port);
    if (sock < 0) return -1;
    // Waits up to 3 s for the non-blocking connect, checking every 5 ms.
    double end = plat_now() + 3;
    for (;;) {
        int done = plat_connect_done(sock);
        if (done > 0) return sock;
        if (done < 0 || plat_now() > end) break;
        plat_sleep(0.005);
    }
    plat_close(sock);
    return -1;
}

int try_host(const char *role, const char *client, bool *other_build, int *port, char *token, size_t token_size,
             char *msg, size_t size)
{
    *other_build = false;
    *port = 0;
    if (token_size) token[0] = 0;
    char path[1200];
    char *body = nullptr;
    size_t len = 0;
    json_node *f = nullptr;
    // An unreadable or malformed host.json is reported the same way as a missing one.
    if (engine_file("host", "json", path, sizeof path) && plat_read_regular(path, true, &body, &len))
        f = json_parse(body, nullptr, 0);
    free(body);
    if (!f || f->kind != JSON_OBJECT) {
        json_free(f);
        snprintf(msg, size, "no twin host is running");
        return -1;
    }
    double pid = json_num(json_get(f, "pid"), 0), p = json_num(json_get(f, "port"), 0);
    *port = p >= 1 && p <= 65535 ? (int)p : 0;
    // The token is cut to 79 bytes so that it fits the 80-byte buffers its callers pass in.
    snprintf(token, token_size, "%.79s", json_str(json_get(f, "token"), ""));
    *other_build = strcmp(json_str(json_get(f, "build"), ""), build_id()) != 0;
    json_free(f);
    // The pid is range-checked before the cast to int; a host whose process is gone is never
    // reported as another build, so the caller does not try to retire it.
    if (!(pid >= 1 && pid <= 2147483647.0) || !plat_pid_alive((int)pid)) {
        *other_build = false;
        snprintf(msg, size, "the twin host that wrote %s has ended", path);
        return -1;
    }
    // This returns -1 with other_build and the port and token still set, which lets hl_try ask the
    // old host to retire.
    if (*other_build) {
        snprintf(msg, size, "the twin host runs another build of kr5sim");
        return -1;
    }
    int sock = *port ? connect_to(*port) : -1;
    if (sock < 0) {
        snprintf(msg, size, "the twin host's port %d does not answer", *port);
        return -1;
    }
    if (!hello(sock, token, role, client, msg, size)) {
        plat_close(sock);
        return -1;
    }
    return sock;
}

void retire_other(int port, const char *token)
{
    int sock = port ? connect_to(port) : -1;
    if (sock < 0) return;
    char msg[300];
    if (hello(sock, token, "admin", "a newer relay", msg, sizeof msg) &&
        send_line(sock, "{\"cmd\":\"retire\",\"why\":\"the twin host was replaced by another build of kr5sim\"}")) {
        host_reader r{sock, nullptr, 0, 0};
        char *line = nullptr;
        // Waits up to 5 s for an answer only so that the retire command is taken before the socket
        // closes; the answer itself is discarded.
        lr_line(&r, &line, nullptr, 5);
        free(line);
        lr_reset(&r, -1);
    }
    plat_close(sock);
}

// Another build's host makes way; true when one was found and asked.
static bool hl_try(const char *role, const char *client, int *sock, char *msg, size_t size)
{
    bool other = false;
    int port = 0;
    char token[80];
    *sock = try_host(role, client, &other, &port, token, sizeof token, msg, size);
    if (other) retire_other(port, token);
    // Clears the copied token from the stack once it has been used.
    memset(token, 0, sizeof token);
    return other;
}

int ai_host_connect(const char *role, const char *client, bool may_start, const char *const *args, char *msg,
                    size_t size)
{
    // argv holds MAX_ARGS entries plus the terminating null; caller arguments beyond that limit
    // are dropped.
    enum { MAX_ARGS = 46 };
    int sock = -1;
    hl_try(role, client, &sock, msg, size);
    if (sock >= 0 || !may_start) return sock;
    const char *argv[MAX_ARGS + 1];
    int n = 0;
    const char *exe = plat_exe_path_kept();
    argv[n++] = exe;
    argv[n++] = "--host-launch";
    bool engine = false;
    for (int i = 0; args && args[i] && n < MAX_ARGS; i++) {
        if (!strcmp(args[i], "--engine")) engine = true;
        argv[n++] = args[i];
    }
    // A host started from a process running the kernel engine is given the same engine, unless the
    // caller's arguments already choose one.
    if (!engine && !strcmp(ctl_engine_name(), "kernel") && n + 2 <= MAX_ARGS) {
        argv[n++] = "--engine";
        argv[n++] = "kernel";
    }
    argv[n] = nullptr;
    if (!plat_spawn_detached((char *const *)argv)) {
        snprintf(msg, size, "could not start the twin host (%s)", exe);
        return -1;
    }
    // Polls every 50 ms for up to 20 s; each attempt can also retire a host of another build that
    // appeared in the meantime.
    for (double end = plat_now() + 20; plat_now() < end;) {
        plat_sleep(0.05);
        hl_try(role, client, &sock, msg, size);
        if (sock >= 0) return sock;
    }
    char log[1200] = "";
    engine_file("host", "log", log, sizeof log);
    snprintf(msg, size, "the twin host did not come up within 20 s (its log: %s)", log);
    return -1;
}

json_node *ai_host_admin(const char *line, bool may_start, const char *const *args, char *msg, size_t size,
                         double timeout_s)
{
    // Each admin line opens its own connection and closes it after one answer.
    int sock = ai_host_connect("admin", "admin", may_start, args, msg, size);
    if (sock < 0) return nullptr;
    host_reader r{sock, nullptr, 0, 0};
    char *answer = nullptr;
    json_node *a = nullptr;
    if (!send_line(sock, line) || lr_line(&r, &answer, nullptr, timeout_s) != 1) {
        snprintf(msg, size, "the twin host did not answer");
    } else {
        char err[200] = "";
        a = json_parse(answer, err, sizeof err);
        if (!a) snprintf(msg, size, "%s", err);
    }
    free(answer);
    lr_reset(&r, -1);
    plat_close(sock);
    return a;
}

// ---- the in-process MCP client ---------------------------------------------------------------------

struct ai_host_client {
    int sock;
    host_reader rd;
    // Calls take ++counter, so their ids start at 1 and never collide with id 0, which the
    // initialize request uses.
    uint64_t counter;            // never reset, so an old session's answer cannot match a new call
    char name[80];
    // The pointed-to list must stay valid while the client lives, because a reconnect reads it
    // again.
    const char *const *args;     // the caller's, kept by reference
};

static bool client_start(ai_host_client *c, char *msg, size_t size)
{
    c->sock = ai_host_connect("mcp", c->name, true, c->args, msg, size);
    if (c->sock < 0) return false;
    lr_reset(&c->rd, c->sock);
    jb_buf b{};
    jb_puts(&b, "{\"jsonrpc\":\"2.0\",\"id\":0,\"method\":\"initialize\",\"params\":{\"protocolVersion\":\"2025-06-18\","
                "\"capabilities\":{},\"clientInfo\":{\"name\":");
    jb_str(&b, c->name);
    jb_puts(&b, ",\"version\":\"1\"}}}");
    bool ok = b.text && send_line(c->sock, b.text);
    jb_free(&b);
    // Lines are read until one containing "id":0 arrives; anything the host sends before the
    // initialize answer is skipped, and each read may wait up to 30 s.
    while (ok) {
        char *line = nullptr;
        ok = lr_line(&c->rd, &line, nullptr, 30) == 1;
        bool answer = ok && strstr(line, "\"id\":0");
        free(line);
        if (answer) break;
    }
    if (ok) ok = send_line(c->sock, "{\"jsonrpc\":\"2.0\",\"method\":\"notifications/initialized\"}");
    if (ok) return true;
    snprintf(msg, size, "the twin host did not take the connection");
    plat_close(c->sock);
    c->sock = -1;
    return false;
}

ai_host_client *ai_host_client_open(const char *client, const char *const *args, char *msg, size_t size)
{
    ai_host_client *c = (ai_host_client *)calloc(1, sizeof *c);
    if (!c) {
        snprintf(msg, size, "out of memory");
        return nullptr;
    }
    c->sock = -1;
    c->rd.sock = -1;
    // An empty or null client name becomes "AI".
    snprintf(c->name, sizeof c->name, "%s", client && *client ? client : "AI");
    c->args = args;
    if (client_start(c, msg, size)) return c;
    ai_host_client_close(c);
    return nullptr;
}

static bool hl_gone(ai_host_client *c, char *msg, size_t size)
{
    snprintf(msg, size, "the twin host went away during the call (a new one starts on the next call)");
    plat_close(c->sock);
    c->sock = -1;
    lr_reset(&c->rd, -1);
    return false;
}

// The answer to request n, or null for any other line.
static json_node *hl_answer_to(const char *line, uint64_t n)
{
    json_node *m = json_parse(line, nullptr, 0);
    json_node *id = json_get(m, "id");
    if (id && id->kind == JSON_NUMBER && id->number == (double)n) return m;
    json_free(m);
    return nullptr;
}

bool ai_host_client_call(ai_host_client *c, const char *tool, const json_node *args, jb_buf *result,
                         const std::atomic<int> *cancel, char *msg, size_t size)
{
    // After hl_gone has closed the socket, the next call reconnects and, when needed, starts a new
    // host.
    if (c->sock < 0 && !client_start(c, msg, size)) return false;
    uint64_t n = ++c->counter;
    jb_buf b{};
    jb_putf(&b, "{\"jsonrpc\":\"2.0\",\"id\":%llu,\"method\":\"tools/call\",\"params\":{\"name\":", (unsigned long long)n);
    jb_str(&b, tool);
    jb_puts(&b, ",\"arguments\":");
    if (args) jb_json(&b, args);
    else jb_puts(&b, "{}");
    jb_puts(&b, "}}");
    bool sent = b.text && send_line(c->sock, b.text);
    jb_free(&b);
    if (!sent) return hl_gone(c, msg, size);
    bool cancel_sent = false;
    for (;;) {
        char *line = nullptr;
        // Reads in 1 s slices so a raised cancel is seen within about a second while the call
        // keeps waiting for its answer.
        int rc = lr_line(&c->rd, &line, nullptr, 1);
        if (rc < 0) return hl_gone(c, msg, size);
        if (rc == 0) {
            // The cancellation notice goes out only once; the loop then still waits for the host's
            // answer to request n.
            if (cancel && *cancel && !cancel_sent) {
                char note[160];
                snprintf(note, sizeof note,
                         "{\"jsonrpc\":\"2.0\",\"method\":\"notifications/cancelled\",\"params\":{\"requestId\":%llu}}",
                         (unsigned long long)n);
                cancel_sent = true;
                if (!send_line(c->sock, note)) return hl_gone(c, msg, size);
            }
            continue;
        }
        json_node *a = hl_answer_to(line, n);
        free(line);
        // Notifications and answers to other ids are dropped, including late answers to earlier
        // calls.
        if (!a) continue;
        json_node *r = json_get(a, "result");
        if (r) jb_json(result, r);
        else snprintf(msg, size, "%s", json_str(json_path(a, "error.message"), "the call failed"));
        json_free(a);
        return r != nullptr;
    }
}

void ai_host_client_close(ai_host_client *c)
{
    if (!c) return;
    plat_close(c->sock);
    lr_reset(&c->rd, -1);
    free(c);
}
