// MCP over Streamable HTTP on the loopback interface at "/mcp": session requests live in up to 16
// sessions named by Mcp-Session-Id (the least recently used one gives way to a 17th), stateless
// "2026-07-28" requests share one connection record. Every answer is one whole response with a
// length; there are no long-lived streams. Refusals (host, origin, token, path, method, size)
// are answered here and never reach the tool host.
#include "ai/ai_mcp.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "ai/ai_host_line.h"
#include "ai/ai_tools.h"
#include "foundation/plat.h"
#include "ui/api.h"

// HTTP_BODY_MAX caps Content-Length at 64 MiB. HTTP_HEAD_MAX bounds how far the blank line that
// ends the head is searched for. HTTP_READ is the size of each receive. HTTP_ONE_WRITE is the
// largest body sent together with its header.
enum : size_t { HTTP_BODY_MAX = (size_t)64 << 20, HTTP_HEAD_MAX = 64 << 10, HTTP_READ = 64 << 10, HTTP_ONE_WRITE = 256 << 10 };
// HTTP_SESSIONS bounds the session table and HTTP_CONNS the connection threads served at once; a
// connection beyond them gets 503.
enum { HTTP_SESSIONS = 16, HTTP_CONNS = 32 };

// Passed to mcp_new for every session and the shared record; ai_mcp_http_start passes null to
// ai_tools_init instead when it is empty.
char mcp_http_drive[8];

// A connection thread's place in http.conns. The thread sets done as its last step, so the
// listener can join it and reuse the place.
struct http_conn_place {
    plat_thread *thread;
    int sock;
    std::atomic<int> done;
};

// The single server's state. lock guards sessions, shared and each session's in_use, closed and
// last_active. fd is -1 while stopped, which is how start and stop tell whether the server runs.
static struct {
    int fd = -1;
    char token[80];
    char window_file[700];
    plat_mutex *lock;
    mcp_conn *sessions[HTTP_SESSIONS];
    mcp_conn *shared;
    std::atomic<uint32_t> stop;
    plat_thread *listener;
    int port;
    http_conn_place conns[HTTP_CONNS];
} http;

// ---- writing responses ----------------------------------------------------------------------------

static bool http_write(int sock, const char *p, size_t n)
{
    // Every write gets 30 seconds from its start; false means the peer did not take all the bytes
    // in time.
    return host_send_all(sock, p, n, plat_now() + 30);
}

// type null: no body. extra: whole header lines, each ended by CR LF.
static void http_respond(int sock, int status, const char *reason, const char *type, const char *extra,
                         const char *body, size_t len)
{
    jb_buf h{};
    jb_putf(&h, "HTTP/1.1 %d %s\r\n", status, reason);
    if (type) jb_putf(&h, "Content-Type: %s\r\n", type);
    if (extra) jb_puts(&h, extra);
    // Content-Length is 0 for a bodiless answer whatever len says, so a 202 or 204 never promises
    // bytes that will not follow.
    jb_putf(&h, "Content-Length: %lu\r\nCache-Control: no-store\r\n\r\n", (unsigned long)(type ? len : 0));
    // A small answer goes out in one write: the client wakes once for it, not for each part.
    bool whole = type && len && len <= HTTP_ONE_WRITE;
    if (whole) jb_put(&h, body, len);
    // A body over 256 KiB goes out in a second write, and only when the header went out. A 1 MiB
    // reply is two writes; a 2 KiB reply is one.
    if (http_write(sock, h.text, h.len) && type && len && !whole) http_write(sock, body, len);
    jb_free(&h);
}

static void http_json(int sock, int status, const char *reason, const char *body, const char *extra = nullptr)
{
    http_respond(sock, status, reason, "application/json", extra, body, strlen(body));
}

static const char *http_reason(int status)
{
    // Only the statuses the handling chooses (200, 400, 404) are named; any other status gets OK.
    return status == 400 ? "Bad Request" : status == 404 ? "Not Found" : "OK";
}

// ---- reading requests -----------------------------------------------------------------------------

struct http_req {
    // The parsed request head. Every text is cut to its array, and content_length stays 0 when the
    // header is absent or too_large is set.
    char method[12];
    char target[300];
    char session[80];
    char auth[200];
    char version[40];
    char mcp_method[80];
    char mcp_name[300];
    char origin[200];
    char host[200];
    bool has_origin, has_host;
    size_t content_length;
    bool too_large;
};

// The header's value, cut to the room for it; false when the header is absent.
static bool http_header(const char *head, size_t head_len, const char *name, char *out, size_t size)
{
    size_t n = strlen(name);
    const char *end = head + head_len;
    for (const char *line = head; line < end;) {
        const char *eol = (const char *)memchr(line, '\n', (size_t)(end - line));
        if (!eol) eol = end;
        // A header matches only at a line's start, case-insensitively, with the colon right after
        // the name, so "X-Host:" or "Host :" never match. The first matching line wins.
        if ((size_t)(eol - line) > n && !strncasecmp(line, name, n) && line[n] == ':') {
            const char *v = line + n + 1;
            while (v < eol && (*v == ' ' || *v == '\t')) v++;
            const char *ve = eol;
            // Leading spaces and tabs are skipped and a trailing CR removed; trailing spaces stay
            // in the value.
            if (ve > v && ve[-1] == '\r') ve--;
            size_t len = (size_t)(ve - v);
            // A longer value is cut to size-1 bytes, so size must be at least 1.
            if (len >= size) len = size - 1;
            memcpy(out, v, len);
            out[len] = 0;
            return true;
        }
        line = eol + 1;
    }
    // out is emptied, so callers may test out[0] without checking the result.
    out[0] = 0;
    return false;
}

// The value of one base64 digit, or -1 for any other character, including the '=' padding.
static int http_b64(char ch)
{
    if (ch >= 'A' && ch <= 'Z') return ch - 'A';
    if (ch >= 'a' && ch <= 'z') return ch - 'a' + 26;
    if (ch >= '0' && ch <= '9') return ch - '0' + 52;
    return ch == '+' ? 62 : ch == '/' ? 63 : -1;
}

// "=?base64?...?=" decoded in place; other values stay as they are.
static void http_unbase64(char *v)
{
    size_t n = strlen(v);
    // Prefix and suffix take 11 bytes, so at least one digit must lie between them.
    if (n < 12 || strncmp(v, "=?base64?", 9) || strcmp(v + n - 2, "?=")) return;
    char *out = v;
    unsigned acc = 0;
    int bits = 0;
    for (const char *p = v + 9; p < v + n - 2; p++) {
        int d = http_b64(*p);
        // Decoding ends at the first non-digit, so padding and anything after it are dropped.
        if (d < 0) break;
        acc = (acc << 6) | (unsigned)d;
        bits += 6;
        // Each full byte is taken from the top of the gathered bits. For example,
        // "=?base64?aGk=?=" gives "hi" with two bits left over. Output never outruns input, which
        // is why decoding in place works.
        if (bits >= 8) {
            bits -= 8;
            *out++ = (char)((acc >> bits) & 0xff);
        }
    }
    *out = 0;
}

static void http_parse(const char *head, size_t head_len, http_req *q)
{
    *q = http_req{};
    const char *sp = (const char *)memchr(head, ' ', head_len);
    size_t mlen = sp ? (size_t)(sp - head) : 0;
    // The method is whatever precedes the first space, cut to 11 characters; with no space at all
    // it is empty.
    snprintf(q->method, sizeof q->method, "%.*s", (int)(mlen < 11 ? mlen : 11), head);
    if (sp) {
        const char *t = sp + 1, *te = t;
        while (te < head + head_len && *te != ' ' && *te != '\r' && *te != '\n') te++;
        size_t tlen = (size_t)(te - t);
        snprintf(q->target, sizeof q->target, "%.*s", (int)(tlen < 299 ? tlen : 299), t);
        // The query string is dropped, so "/mcp?x=1" is routed as "/mcp".
        q->target[strcspn(q->target, "?")] = 0;
    }
    http_header(head, head_len, "Mcp-Session-Id", q->session, sizeof q->session);
    http_header(head, head_len, "Authorization", q->auth, sizeof q->auth);
    http_header(head, head_len, "MCP-Protocol-Version", q->version, sizeof q->version);
    http_header(head, head_len, "Mcp-Method", q->mcp_method, sizeof q->mcp_method);
    http_header(head, head_len, "Mcp-Name", q->mcp_name, sizeof q->mcp_name);
    // Only the two Mcp- headers may arrive base64-encoded; they are decoded after being cut to
    // their arrays.
    http_unbase64(q->mcp_method);
    http_unbase64(q->mcp_name);
    q->has_origin = http_header(head, head_len, "Origin", q->origin, sizeof q->origin);
    q->has_host = http_header(head, head_len, "Host", q->host, sizeof q->host);
    char cl[40];
    if (http_header(head, head_len, "Content-Length", cl, sizeof cl)) {
        char *end = nullptr;
        unsigned long long v = strtoull(cl, &end, 10);
        // A negative length, or one over 64 MiB, marks the request too large. Text strtoull cannot
        // read gives 0, which means an empty body.
        q->too_large = v > HTTP_BODY_MAX || cl[0] == '-';
        q->content_length = q->too_large ? 0 : (size_t)v;
    }
}

// ---- the checks -----------------------------------------------------------------------------------

// The name before the port must be this computer's own, exactly.
static bool http_host_ok(const http_req *q)
{
    if (!q->has_host) return false;
    char name[200];
    snprintf(name, sizeof name, "%s", q->host);
    // A bracketed IPv6 host keeps its brackets and loses only ":port". For example, "[::1]:8080"
    // becomes "[::1]", while "[::1]x" is refused.
    if (name[0] == '[') {
        char *close = strchr(name, ']');
        if (!close) return false;
        if (close[1] && close[1] != ':') return false;
        close[1] = 0;
    } else {
        // For example, "localhost:8080" becomes "localhost", while "localhost.example:80" stays as
        // it is and fails the comparison below.
        name[strcspn(name, ":")] = 0;
    }
    return !strcmp(name, "127.0.0.1") || !strcmp(name, "localhost") || !strcmp(name, "[::1]");
}

static bool http_origin_ok(const http_req *q)
{
    // A request without Origin passes this check; the Host check still applies to it.
    if (!q->has_origin) return true;
    static const char *const ours[] = {"http://localhost", "http://127.0.0.1", "https://localhost",
                                       "https://127.0.0.1", "http://[::1]", "https://[::1]"};
    for (const char *o : ours) {
        size_t n = strlen(o);
        if (!strncmp(q->origin, o, n) && (!q->origin[n] || q->origin[n] == '/' || q->origin[n] == ':')) return true;
    }
    return false;
}

static bool http_token_ok(const http_req *q)
{
    // With no token set, Authorization is not checked at all.
    if (!http.token[0]) return true;
    static const char bearer[] = "Bearer ";
    size_t k = strlen(http.token), n = strlen(q->auth);
    // A length mismatch sets diff, and every token byte is compared whatever came before;
    // positions past the given value compare against 0. For example, token "abc" needs an
    // Authorization of exactly 10 bytes, "Bearer abc".
    unsigned diff = (unsigned)(n != k + sizeof bearer - 1);
    for (size_t i = 0; i < k; i++) {
        char given = i + sizeof bearer - 1 < n ? q->auth[i + sizeof bearer - 1] : 0;
        diff |= (unsigned)(uint8_t)given ^ (uint8_t)http.token[i];
    }
    // The "Bearer " prefix itself is checked separately, after the loop.
    return !diff && !strncmp(q->auth, bearer, sizeof bearer - 1);
}

// ---- sessions -------------------------------------------------------------------------------------

// Under the lock: taken out of the table, freed now when no request uses it (the caller frees
// what comes back), else by the last request on it.
static mcp_conn *http_retire(int i)
{
    mcp_conn *c = http.sessions[i];
    http.sessions[i] = nullptr;
    // closed tells http_done_with to free the session once the last request using it ends.
    c->closed = 1;
    return c->in_use ? nullptr : c;
}

static mcp_conn *http_new_session(void)
{
    // Made outside the lock. in_use starts at 1 for the request that creates the session, which
    // must end with http_done_with.
    mcp_conn *c = mcp_new(mcp_http_drive, http.window_file);
    if (!c) return nullptr;
    c->transport = "http";
    c->in_use = 1;
    c->last_active = plat_now();
    // Clients send this random text back in Mcp-Session-Id.
    api_random_token(c->session_id, sizeof c->session_id);
    mcp_conn *gone = nullptr;
    plat_mutex_lock(http.lock);
    int place = -1;
    for (int i = 0; i < HTTP_SESSIONS && place < 0; i++)
        if (!http.sessions[i]) place = i;
    // All 16 places are full, so the session with the oldest last_active gives way. It is freed
    // after the lock is released, unless a request still holds it.
    if (place < 0) {
        place = 0;
        for (int i = 1; i < HTTP_SESSIONS; i++)
            if (http.sessions[i]->last_active < http.sessions[place]->last_active) place = i;
        gone = http_retire(place);
    }
    http.sessions[place] = c;
    plat_mutex_unlock(http.lock);
    // gone is null when the evicted session is still in use; its last request frees it then.
    mcp_free(gone);
    return c;
}

static mcp_conn *http_find(const char *id)
{
    mcp_conn *found = nullptr;
    plat_mutex_lock(http.lock);
    for (mcp_conn *c : http.sessions)
        if (c && id[0] && !strcmp(c->session_id, id)) found = c;
    if (found) {
        // in_use keeps the session alive past eviction or DELETE until http_done_with. Refreshing
        // last_active keeps a busy session from being the next one evicted.
        found->in_use++;
        found->last_active = plat_now();
    }
    plat_mutex_unlock(http.lock);
    return found;
}

static void http_done_with(mcp_conn *c)
{
    plat_mutex_lock(http.lock);
    // The session is freed only when it was retired and this was the last request on it.
    bool gone = --c->in_use == 0 && c->closed;
    plat_mutex_unlock(http.lock);
    if (gone) mcp_free(c);
}

// An unknown or missing id still gets 204. A session that is still in use is freed by its last
// request.
static void http_delete(int sock, const http_req *q)
{
    mcp_conn *gone = nullptr;
    plat_mutex_lock(http.lock);
    for (int i = 0; i < HTTP_SESSIONS; i++)
        if (http.sessions[i] && q->session[0] && !strcmp(http.sessions[i]->session_id, q->session))
            gone = http_retire(i);
    plat_mutex_unlock(http.lock);
    mcp_free(gone);
    http_respond(sock, 204, "No Content", nullptr, nullptr, nullptr, 0);
}

// ---- POST -----------------------------------------------------------------------------------------

static mcp_request http_facts(const http_req *q)
{
    mcp_request rq{};
    rq.is_http = 1;
    // Stays 200 unless handle_text chooses otherwise. The header texts are copied already decoded.
    rq.status = 200;
    snprintf(rq.version, sizeof rq.version, "%s", q->version);
    snprintf(rq.method, sizeof rq.method, "%s", q->mcp_method);
    snprintf(rq.name, sizeof rq.name, "%s", q->mcp_name);
    return rq;
}

static void http_stateless(int sock, const http_req *q, const char *body)
{
    const char *p = body;
    while (*p == ' ' || *p == '\t' || *p == '\r' || *p == '\n') p++;
    // Only the stateless path refuses a JSON array: after leading whitespace, '[' means a batch.
    if (*p == '[')
        return http_json(sock, 400, "Bad Request",
                         "{\"jsonrpc\":\"2.0\",\"id\":null,\"error\":{\"code\":-32600,\"message\":\"one request or "
                         "notification per POST (no batches in 2026-07-28)\"}}");
    plat_mutex_lock(http.lock);
    // The shared record is made on the first stateless request and lives until ai_mcp_http_stop.
    // It is never retired and never counted in use.
    if (!http.shared) {
        http.shared = mcp_new(mcp_http_drive, http.window_file);
        if (http.shared) http.shared->transport = "http";
    }
    mcp_conn *c = http.shared;
    plat_mutex_unlock(http.lock);
    if (!c) return http_json(sock, 503, "Service Unavailable", "{\"error\":\"out of memory\"}");
    mcp_request rq = http_facts(q);
    jb_buf reply{};
    handle_text(c, body, &reply, &rq);
    // An empty reply means there is nothing to answer, as for a notification: 202 with no body.
    if (!reply.len) {
        http_respond(sock, 202, "Accepted", nullptr, nullptr, nullptr, 0);
    } else if (rq.sse) {
        http_respond(sock, rq.status, http_reason(rq.status), "text/event-stream", "X-Accel-Buffering: no\r\n",
                     reply.text, reply.len);
    } else {
        http_respond(sock, rq.status, http_reason(rq.status), "application/json", nullptr, reply.text, reply.len);
    }
    jb_free(&reply);
}

static void http_session(int sock, const http_req *q, const char *body)
{
    // An id names an existing session. With no id, or an unknown one, only a body containing
    // "\"initialize\"" may start a new session.
    mcp_conn *c = q->session[0] ? http_find(q->session) : nullptr;
    if (!c) {
        if (!strstr(body, "\"initialize\"")) {
            if (q->session[0]) return http_json(sock, 404, "Not Found", "{\"error\":\"unknown session: initialize again\"}");
            return http_json(sock, 400, "Bad Request", "{\"error\":\"Mcp-Session-Id missing: initialize first\"}");
        }
        c = http_new_session();
        if (!c) return http_json(sock, 503, "Service Unavailable", "{\"error\":\"out of memory\"}");
    }
    mcp_request rq = http_facts(q);
    jb_buf reply{};
    handle_text(c, body, &reply, &rq);
    char header[80];
    // The id is copied before http_done_with, because that call may free c if the session was
    // retired meanwhile.
    snprintf(header, sizeof header, "Mcp-Session-Id: %s\r\n", c->session_id);
    http_done_with(c);
    // Session answers are 200 or 202, and both carry the session id header.
    if (reply.len) http_respond(sock, 200, "OK", "application/json", header, reply.text, reply.len);
    else http_respond(sock, 202, "Accepted", nullptr, header, nullptr, 0);
    jb_free(&reply);
}

static void http_post(int sock, const http_req *q, const char *body)
{
    // The stateless form is chosen by the MCP-Protocol-Version header or by the protocol-version
    // key inside the body; everything else goes through sessions.
    if (!strcmp(q->version, "2026-07-28") || strstr(body, "\"io.modelcontextprotocol/protocolVersion\""))
        http_stateless(sock, q, body);
    else
        http_session(sock, q, body);
}

// ---- one connection -------------------------------------------------------------------------------

// One whole request at the buffer's start: the bytes it took, 0 while incomplete, -1 to close.
static long http_request(int sock, char *buf, size_t len)
{
    char *end = nullptr;
    for (size_t i = 0; i + 3 < len && i < HTTP_HEAD_MAX; i++)
        if (!memcmp(buf + i, "\r\n\r\n", 4)) {
            end = buf + i;
            break;
        }
    if (!end) {
        // With no blank line yet, the function waits for more bytes. Once the buffer passes 64 KiB
        // it answers 431 and closes.
        if (len <= HTTP_HEAD_MAX) return 0;
        http_respond(sock, 431, "Request Header Fields Too Large", nullptr, "Connection: close\r\n", nullptr, 0);
        return -1;
    }
    // head_len includes the last header line's CR LF, and the body starts 2 bytes later. For
    // example, a blank line found at offset 40 gives head_len 42 and a body from 44.
    size_t head_len = (size_t)(end - buf) + 2;
    http_req q;
    http_parse(buf, head_len, &q);
    // A request that is too large is refused before its body is awaited, and the connection closes
    // because that body is never read.
    if (q.too_large) {
        http_respond(sock, 413, "Payload Too Large", nullptr, "Connection: close\r\n", nullptr, 0);
        return -1;
    }
    size_t whole = head_len + 2 + q.content_length;
    // The body is incomplete: returning 0 keeps the bytes for the next receive.
    if (len < whole) return 0;
    char saved = buf[whole];
    buf[whole] = 0;   // the buffer keeps a byte beyond what it holds
    char *body = buf + head_len + 2;
    // The checks run in order: local host and origin (403), token (401), path (404), then method.
    // A refused request's body is consumed as well, and the connection stays open.
    if (!http_host_ok(&q) || !http_origin_ok(&q)) {
        http_json(sock, 403, "Forbidden", "{\"error\":\"only local clients\"}");
    } else if (!http_token_ok(&q)) {
        http_json(sock, 401, "Unauthorized", "{\"error\":\"Authorization: Bearer <token> (the window shows it)\"}",
                  "WWW-Authenticate: Bearer\r\n");
    } else if (strcmp(q.target, "/mcp")) {
        http_json(sock, 404, "Not Found", "{\"error\":\"the MCP endpoint is /mcp\"}");
    } else if (!strcmp(q.method, "DELETE")) {
        http_delete(sock, &q);
    } else if (!strcmp(q.method, "POST")) {
        http_post(sock, &q, body);
    } else {
        http_respond(sock, 405, "Method Not Allowed", nullptr, "Allow: POST, DELETE\r\n", nullptr, 0);
    }
    // The byte overwritten by the terminator may begin the next pipelined request, so it is
    // restored.
    buf[whole] = saved;
    return (long)whole;
}

static void http_conn_thread(void *p)
{
    http_conn_place *place = (http_conn_place *)p;
    plat_thread_name("mcp http");
    int sock = place->sock;
    // Room for one receive plus the one byte that http_request's terminator needs.
    size_t cap = HTTP_READ + 1, len = 0;
    char *buf = (char *)malloc(cap);
    // The connection ends after 60 seconds without a complete request. It also ends when the
    // server stops, the peer closes, a receive fails or the buffer cannot grow.
    double idle_end = plat_now() + 60;
    bool open = buf != nullptr;
    while (open && !http.stop && plat_now() < idle_end) {
        // Before each receive the buffer grows, at least doubling, until HTTP_READ bytes plus the
        // terminator fit after what it holds.
        if (len + HTTP_READ + 1 > cap) {
            size_t want = cap * 2 > len + HTTP_READ + 1 ? cap * 2 : len + HTTP_READ + 1;
            char *more = (char *)realloc(buf, want);
            if (!more) break;
            buf = more;
            cap = want;
        }
        long n = plat_recv(sock, buf + len, HTTP_READ);
        // 0 is an orderly close; a negative result other than would-block is an error.
        if (n == 0 || (n < 0 && !plat_would_block())) break;
        if (n < 0) {
            struct pollfd pf = {sock, POLLIN, 0};
            // With nothing to read, the wait is at most 200 ms, so http.stop and the idle deadline
            // are checked often.
            plat_poll(&pf, 1, 200);
            continue;
        }
        len += (size_t)n;
        // One receive may hold several requests. Each complete one is answered and removed,
        // leaving the rest at the buffer's start.
        for (;;) {
            long used = http_request(sock, buf, len);
            if (used < 0) open = false;
            if (used <= 0) break;
            memmove(buf, buf + used, len - (size_t)used);
            len -= (size_t)used;
            idle_end = plat_now() + 60;
        }
    }
    free(buf);
    plat_close(sock);
    // Set last, after the socket is closed, so that http_accept_one may join the thread and reuse
    // the place.
    place->done = 1;
}

// ---- the listener ---------------------------------------------------------------------------------

static void http_accept_one(int sock)
{
    // The first place that is empty, or whose thread has finished, is taken; a finished thread is
    // joined first.
    for (http_conn_place &p : http.conns) {
        if (p.thread && !p.done) continue;
        if (p.thread) plat_thread_join(p.thread);
        p.thread = nullptr;
        p.sock = sock;
        p.done = 0;
        p.thread = plat_thread_try(http_conn_thread, &p);
        if (p.thread) return;
        // If the thread cannot start, the search stops here instead of trying other places.
        break;
    }
    // Reached when all 32 places hold running threads, or when a thread could not start.
    http_respond(sock, 503, "Service Unavailable", nullptr, "Connection: close\r\n", nullptr, 0);
    plat_close(sock);
}

static void http_listener(void *)
{
    plat_thread_name("mcp listen");
    while (!http.stop) {
        struct pollfd pf = {http.fd, POLLIN, 0};
        plat_poll(&pf, 1, 200);
        // Pending connections are accepted one after another until plat_accept returns a negative
        // value.
        for (int sock; !http.stop && (sock = plat_accept(http.fd)) >= 0;) http_accept_one(sock);
    }
    // Connection threads see http.stop in their loops. Joining them all here means no request
    // still uses a session when stop frees the sessions.
    for (http_conn_place &p : http.conns) {
        if (p.thread) plat_thread_join(p.thread);
        p.thread = nullptr;
    }
}

int ai_mcp_http_start(int port, const char *token, const char *window_file)
{
    // If the server is already running, the port in use is returned and the new arguments are
    // ignored.
    if (http.fd >= 0) return http.port;
    ai_tools_init(mcp_http_drive[0] ? mcp_http_drive : nullptr, window_file);
    ai_mcp_init();
    int fd = plat_listen(port, false);
    if (fd < 0) return -1;
    snprintf(http.token, sizeof http.token, "%s", token ? token : "");
    snprintf(http.window_file, sizeof http.window_file, "%s", window_file ? window_file : "");
    // The mutex is made once and kept across stop and start.
    if (!http.lock) http.lock = plat_mutex_new();
    http.fd = fd;
    // The port returned is the one the socket reports, not the argument.
    http.port = plat_sock_port(fd);
    // stop is cleared before the listener starts, so a restarted server does not end at once.
    http.stop = 0;
    http.listener = plat_thread_start(http_listener, nullptr);
    return http.port;
}

void ai_mcp_http_stop(void)
{
    if (http.fd < 0) return;
    http.stop = 1;
    // The listener joins every connection thread before returning, so the sessions freed below are
    // in use by none.
    plat_thread_join(http.listener);
    http.listener = nullptr;
    plat_close(http.fd);
    http.fd = -1;
    for (mcp_conn *&c : http.sessions) {
        mcp_free(c);
        c = nullptr;
    }
    mcp_free(http.shared);
    http.shared = nullptr;
}
