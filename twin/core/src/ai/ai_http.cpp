// Outgoing HTTP/1.1. Plain http (local model servers) is spoken on our own non-blocking sockets,
// every wait in steps of at most 100 ms so a cancel is seen quickly. https goes through the
// system's libcurl, which is not linked but loaded on the first https request: the program starts
// on systems without it and only https fails there.
#include "ai/ai_http.h"

#include <dlfcn.h>
#include <poll.h>

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "foundation/plat.h"

static const char USER_AGENT[] = "FerrowvaleStudio/1.2.1";

// The names are tried in order until one loads; the null entry ends the list.
const char *ai_http_curl_names[4] = {"libcurl.so.4", "libcurl-gnutls.so.4", "libcurl.so", nullptr};

void ai_http_resp_free(ai_http_resp *r)
{
    if (!r) return;
    free(r->body);
    r->body = nullptr;
    r->length = 0;
}

static bool http_fail(ai_http_resp *out, char *err, size_t size, const char *msg)
{
    ai_http_resp_free(out);
    out->retry_after = 0;
    snprintf(err, size, "%s", msg);
    return false;
}

// ---- the transfer library -------------------------------------------------------------------------

// The few libcurl values used, from its stable ABI: the library is loaded, not compiled against.
enum : int {
    CU_OPT_WRITEDATA = 10001, CU_OPT_URL = 10002, CU_OPT_POSTFIELDS = 10015, CU_OPT_USERAGENT = 10018,
    CU_OPT_HTTPHEADER = 10023, CU_OPT_HEADERDATA = 10029, CU_OPT_CUSTOMREQUEST = 10036,
    CU_OPT_XFERINFODATA = 10057, CU_OPT_WRITEFUNCTION = 20011, CU_OPT_HEADERFUNCTION = 20079,
    CU_OPT_XFERINFOFUNCTION = 20219, CU_OPT_POSTFIELDSIZE_LARGE = 30120, CU_OPT_NOPROGRESS = 43,
    CU_OPT_POST = 47, CU_OPT_FOLLOWLOCATION = 52, CU_OPT_HTTPGET = 80, CU_OPT_NOSIGNAL = 99,
    CU_OPT_TIMEOUT_MS = 155, CU_OPT_CONNECTTIMEOUT_MS = 156,
    CU_INFO_RESPONSE_CODE = 0x200002, CU_GLOBAL_ALL = 3,
};

struct curl_slist;
struct cu_lib {
    bool loaded;
    char name[40];
    void *(*easy_init)(void);
    int (*easy_setopt)(void *, int, ...);
    int (*easy_perform)(void *);
    int (*easy_getinfo)(void *, int, ...);
    void (*easy_cleanup)(void *);
    const char *(*easy_strerror)(int);
    curl_slist *(*slist_append)(curl_slist *, const char *);
    void (*slist_free_all)(curl_slist *);
    int (*global_init)(long);
};

static cu_lib cu;

template <class F> static bool cu_sym(void *lib, const char *name, F *fn)
{
    *fn = (F)dlsym(lib, name);
    return *fn != nullptr;
}

static void curl_load_once(void)
{
    static std::once_flag once;
    // call_once lets the first caller do the loading while concurrent callers wait, and a failed
    // load is never retried.
    std::call_once(once, [] {
        for (const char *const *n = ai_http_curl_names; *n; n++) {
            void *lib = dlopen(*n, RTLD_NOW | RTLD_LOCAL);
            if (!lib) continue;
            cu_lib c{};
            bool all = cu_sym(lib, "curl_easy_init", &c.easy_init) && cu_sym(lib, "curl_easy_setopt", &c.easy_setopt) &&
                       cu_sym(lib, "curl_easy_perform", &c.easy_perform) &&
                       cu_sym(lib, "curl_easy_getinfo", &c.easy_getinfo) &&
                       cu_sym(lib, "curl_easy_cleanup", &c.easy_cleanup) &&
                       cu_sym(lib, "curl_easy_strerror", &c.easy_strerror) &&
                       cu_sym(lib, "curl_slist_append", &c.slist_append) &&
                       cu_sym(lib, "curl_slist_free_all", &c.slist_free_all) &&
                       cu_sym(lib, "curl_global_init", &c.global_init);
            // A library is accepted only if it provides every symbol and its global init succeeds;
            // otherwise it is closed and the next name is tried.
            if (!all || c.global_init(CU_GLOBAL_ALL) != 0) {
                dlclose(lib);
                continue;
            }
            c.loaded = true;
            snprintf(c.name, sizeof c.name, "%s", *n);
            // The whole table is copied in one step, so cu.loaded is set only together with every
            // function pointer.
            cu = c;
            return;
        }
    });
}

bool ai_http_https(void)
{
    curl_load_once();
    return cu.loaded;
}

// The body as it arrives; bodies stop at 64 MiB.
struct cu_body {
    char *buf;
    size_t len, cap;
    bool too_long;
};

static size_t cu_write(char *data, size_t one, size_t n, void *user)
{
    cu_body *b = (cu_body *)user;
    size_t add = one * n;
    // Room is always kept for a terminating zero; the capacity doubles from 16384, so the largest
    // buffer is 67108864 bytes, and any answer that needs more sets too_long.
    if (b->len + add + 1 > b->cap) {
        size_t cap = b->cap ? b->cap : 16384;
        while (cap < b->len + add + 1 && cap <= 67108865) cap *= 2;
        if (cap > 67108865) {
            b->too_long = true;
            // Returning less than the bytes handed in makes libcurl abort the transfer; too_long
            // lets the caller report why.
            return 0;
        }
        char *p = (char *)realloc(b->buf, cap);
        if (!p) return 0;
        b->buf = p;
        b->cap = cap;
    }
    memcpy(b->buf + b->len, data, add);
    b->len += add;
    b->buf[b->len] = 0;
    return add;
}

// The decimal number after blanks, at most 100,000,000 (outside bytes are bounded before use).
static int leading_number(const char *p, const char *end)
{
    while (p < end && (*p == ' ' || *p == '\t')) p++;
    long v = 0;
    while (p < end && isdigit((unsigned char)*p) && v < 100000000) v = v * 10 + (*p++ - '0');
    return (int)v;
}

static size_t cu_header(char *data, size_t one, size_t n, void *user)
{
    ai_http_resp *r = (ai_http_resp *)user;
    size_t len = one * n;
    // libcurl calls this once per header line; the length check requires at least one byte after
    // the colon, and the name is matched in any letter case.
    if (len > 12 && !strncasecmp(data, "Retry-After:", 12)) {
        int v = leading_number(data + 12, data + len);
        if (v > 0) r->retry_after = v;
    }
    return len;
}

static int cu_progress(void *user, int64_t, int64_t, int64_t, int64_t)
{
    const std::atomic<int> *cancel = (const std::atomic<int> *)user;
    // A nonzero return makes libcurl abort the transfer, which is how a cancel stops an https
    // request.
    return cancel && cancel->load() ? 1 : 0;
}

static curl_slist *cu_headers(const char *headers, const char *content_type, bool has_body)
{
    curl_slist *list = nullptr;
    for (const char *p = headers; p && *p;) {
        size_t n = strcspn(p, "\r\n");
        // Headers come as one string split at CR and LF; empty lines and lines of 2048 bytes or
        // more are skipped.
        if (n >= 1 && n <= 2047) {
            char line[2048];
            memcpy(line, p, n);
            line[n] = 0;
            list = cu.slist_append(list, line);
        }
        p += n;
        while (*p == '\r' || *p == '\n') p++;
    }
    if (has_body) {
        char line[300];
        snprintf(line, sizeof line, "Content-Type: %s", content_type);
        list = cu.slist_append(list, line);
    }
    return list;
}

static bool https_request(const char *method, const char *url, const char *headers, const void *body,
                          size_t body_len, const char *content_type, double timeout_s,
                          const std::atomic<int> *cancel, ai_http_resp *out, char *err, size_t size)
{
    if (!ai_http_https())
        return http_fail(out, err, size, "https needs the system's libcurl (libcurl4 or libcurl3-gnutls); none was found");
    void *h = cu.easy_init();
    if (!h) return http_fail(out, err, size, "libcurl: no handle");
    curl_slist *list = cu_headers(headers, content_type, body != nullptr);
    cu_body got{};
    // A timeout of zero or below becomes 0, which libcurl takes as no overall limit.
    long limit_ms = timeout_s > 0 ? (long)(timeout_s * 1000) : 0;
    cu.easy_setopt(h, CU_OPT_URL, url);
    cu.easy_setopt(h, CU_OPT_USERAGENT, USER_AGENT);
    // NOSIGNAL keeps libcurl from using signals for its timeouts, which matters when requests run
    // on several threads.
    cu.easy_setopt(h, CU_OPT_NOSIGNAL, 1L);
    cu.easy_setopt(h, CU_OPT_TIMEOUT_MS, limit_ms);
    // The connect limit is the overall limit when that is under 15 s, and 15 s otherwise: 5 s
    // gives 5000 ms, while 60 s or no limit gives 15000 ms.
    cu.easy_setopt(h, CU_OPT_CONNECTTIMEOUT_MS, limit_ms >= 1 && limit_ms <= 14999 ? limit_ms : 15000L);
    cu.easy_setopt(h, CU_OPT_WRITEFUNCTION, cu_write);
    cu.easy_setopt(h, CU_OPT_WRITEDATA, &got);
    cu.easy_setopt(h, CU_OPT_HEADERFUNCTION, cu_header);
    cu.easy_setopt(h, CU_OPT_HEADERDATA, out);
    cu.easy_setopt(h, CU_OPT_XFERINFOFUNCTION, cu_progress);
    cu.easy_setopt(h, CU_OPT_XFERINFODATA, (void *)cancel);
    cu.easy_setopt(h, CU_OPT_NOPROGRESS, 0L);
    // Redirects are not followed; a 3xx answer comes back to the caller as it is.
    cu.easy_setopt(h, CU_OPT_FOLLOWLOCATION, 0L);
    if (list) cu.easy_setopt(h, CU_OPT_HTTPHEADER, list);
    if (body) {
        cu.easy_setopt(h, CU_OPT_POST, 1L);
        cu.easy_setopt(h, CU_OPT_POSTFIELDS, body);
        cu.easy_setopt(h, CU_OPT_POSTFIELDSIZE_LARGE, (int64_t)body_len);
    } else {
        cu.easy_setopt(h, CU_OPT_HTTPGET, 1L);
    }
    // A custom method is set only when it differs from the POST or GET that the body selects.
    if (strcmp(method, body ? "POST" : "GET")) cu.easy_setopt(h, CU_OPT_CUSTOMREQUEST, method);
    int rc = cu.easy_perform(h);
    long code = 0;
    cu.easy_getinfo(h, CU_INFO_RESPONSE_CODE, &code);
    cu.easy_cleanup(h);
    if (list) cu.slist_free_all(list);
    if (rc == 0 && code > 0) {
        // A successful answer with an empty body still gets a one-byte buffer holding a zero, so
        // body is never null on success.
        if (!got.buf) got.buf = (char *)calloc(1, 1);
        if (!got.buf) return http_fail(out, err, size, "out of memory");
        out->status = (int)code;
        out->body = got.buf;
        out->length = got.len;
        return true;
    }
    free(got.buf);
    // The cancel is checked first and too_long second, since both also make libcurl report an
    // error of its own.
    const char *why = cancel && cancel->load() ? "cancelled"
                      : got.too_long           ? "the answer is too long"
                      : rc                     ? cu.easy_strerror(rc)
                                               : "no answer";
    return http_fail(out, err, size, why);
}

// ---- plain http -------------------------------------------------------------------------------

// Waits for the events in steps of at most 100 ms; false with "cancelled" or "timed out".
static bool wait_io(int sock, short events, const std::atomic<int> *cancel, char *err, size_t size, double deadline)
{
    for (;;) {
        if (cancel && cancel->load()) {
            snprintf(err, size, "cancelled");
            return false;
        }
        double left = deadline - plat_now();
        if (left <= 0) {
            snprintf(err, size, "timed out");
            return false;
        }
        // Each poll waits at most 100 ms, or only the time left when that is shorter, so a cancel
        // is seen promptly.
        int ms = left >= 0.1 ? 100 : (int)ceil(left * 1000);
        pollfd p = {sock, events, 0};
        int n = plat_poll(&p, 1, ms);
        if (n > 0) return true;
        // An interrupted poll is retried; a poll that timed out also loops back to check the
        // cancel and the deadline.
        if (n < 0 && errno != EINTR) {
            snprintf(err, size, "connection failed");
            return false;
        }
    }
}

struct http_url {
    char host[256];
    int port;
    char path[2048];
};

static bool parse_url(const char *url, http_url *u, char *err, size_t size)
{
    if (strncmp(url, "http://", 7)) {
        snprintf(err, size, "not an http:// URL: %.200s", url);
        return false;
    }
    const char *p = url + 7;
    // The host runs up to the first ':' or '/'; the query, if any, stays part of the path.
    size_t n = strcspn(p, ":/");
    if (n < 1 || n > 255) {
        snprintf(err, size, "no host in %.200s", url);
        return false;
    }
    memcpy(u->host, p, n);
    u->host[n] = 0;
    p += n;
    u->port = 80;
    if (*p == ':') {
        long port = 0;
        // Digits stop once the value reaches 100000, which keeps long from overflowing;
        // out-of-range or missing ports reuse the "no host" message.
        for (p++; isdigit((unsigned char)*p) && port < 100000; p++) port = port * 10 + (*p - '0');
        if (port < 1 || port > 65535) {
            snprintf(err, size, "no host in %.200s", url);
            return false;
        }
        u->port = (int)port;
    }
    // A URL without a path asks for "/"; longer paths are cut to 2047 bytes.
    snprintf(u->path, sizeof u->path, "%s", *p ? p : "/");
    return true;
}

// A header's value in the header block (by name, any letter case), or null.
static const char *header_value(const char *head, size_t head_len, const char *name)
{
    size_t n = strlen(name);
    for (const char *line = head; line < head + head_len;) {
        const char *eol = (const char *)memchr(line, '\n', (size_t)(head + head_len - line));
        if (!eol) eol = head + head_len;
        // The name must start the line and be followed directly by a colon; the returned value
        // runs on to the line end, CR included, so callers stop at CR or LF themselves.
        if ((size_t)(eol - line) > n && !strncasecmp(line, name, n) && line[n] == ':') {
            const char *v = line + n + 1;
            while (v < eol && (*v == ' ' || *v == '\t')) v++;
            return v;
        }
        line = eol + 1;
    }
    return nullptr;
}

static bool send_all(int sock, const char *p, size_t n, const std::atomic<int> *cancel, char *err, size_t size,
                     double deadline)
{
    while (n) {
        long w = plat_send(sock, p, n);
        if (w > 0) {
            p += w;
            n -= (size_t)w;
            continue;
        }
        // A send of 0, or an error other than would-block, counts as the peer closing.
        if (w < 0 && plat_would_block()) {
            if (!wait_io(sock, POLLOUT, cancel, err, size, deadline)) return false;
            continue;
        }
        snprintf(err, size, "connection closed while sending");
        return false;
    }
    return true;
}

// Answers on plain http stop where the https path stops them too: a local server that never ends
// its answer cannot fill the memory.
enum : size_t { BODY_MAX = (size_t)64 << 20, HEAD_MAX = (size_t)1 << 20 };

struct http_rx {
    char *buf;
    size_t len, cap;
    size_t head;          // the header block's length once it is in, else 0
    size_t want;          // head + Content-Length, or SIZE_MAX when read to the close
};

// Whether the header block and a Content-Length's whole body are in; the block is looked for only
// in the bytes that came since the last look.
static bool rx_complete(http_rx *r, size_t before)
{
    if (!r->head) {
        // The search starts up to three bytes before the new data, so a CRLFCRLF split across two
        // reads is still found.
        size_t from = before > 3 ? before - 3 : 0;
        const char *end = (const char *)memmem(r->buf + from, r->len - from, "\r\n\r\n", 4);
        if (!end) return false;
        r->head = (size_t)(end - r->buf) + 4;
        const char *cl = header_value(r->buf, r->head, "Content-Length");
        r->want = SIZE_MAX;
        // A Content-Length above BODY_MAX, or one that is missing, leaves want at SIZE_MAX, so the
        // answer is read until the server closes.
        if (cl && isdigit((unsigned char)*cl)) {
            unsigned long long n = strtoull(cl, nullptr, 10);
            if (n <= BODY_MAX) r->want = r->head + (size_t)n;
        }
    }
    return r->len >= r->want;
}

static bool receive(int sock, http_rx *r, const std::atomic<int> *cancel, char *err, size_t size, double deadline)
{
    for (;;) {
        // Before the header block is in, up to BODY_MAX + HEAD_MAX bytes are allowed; afterwards
        // the allowance is BODY_MAX plus the actual header length.
        if (r->len > BODY_MAX + (r->head ? r->head : HEAD_MAX)) {
            snprintf(err, size, "the answer is too long");
            return false;
        }
        // At least 16385 bytes stay free, so a full 16384-byte read plus the terminating zero
        // always fits; the capacity starts at 65536 and then doubles.
        if (r->cap - r->len < 16385) {
            size_t cap = r->cap ? r->cap * 2 : 65536;
            char *p = (char *)realloc(r->buf, cap);
            if (!p) {
                snprintf(err, size, "out of memory");
                return false;
            }
            r->buf = p;
            r->cap = cap;
        }
        long got = plat_recv(sock, r->buf + r->len, 16384);
        if (got > 0) {
            size_t before = r->len;
            r->len += (size_t)got;
            r->buf[r->len] = 0;
            if (rx_complete(r, before)) return true;
            continue;
        }
        // A close or an error ends the read successfully with whatever has arrived; http_answer
        // then decides whether it is an HTTP answer.
        if (got == 0 || !plat_would_block()) return true;
        if (!wait_io(sock, POLLIN, cancel, err, size, deadline)) return false;
    }
}

// Decodes a chunked body in place; stops at a size of 0, a missing line end or a cut chunk.
static size_t dechunk(char *b, size_t n)
{
    size_t in = 0, out = 0;
    for (;;) {
        const char *eol = (const char *)memmem(b + in, n - in, "\r\n", 2);
        if (!eol) break;
        char *stop = nullptr;
        unsigned long long chunk = strtoull(b + in, &stop, 16);
        // Chunk extensions after the hex size are skipped because the size ends at the first
        // non-hex byte; a size of 0 ends the body.
        if (stop == b + in || chunk == 0) break;
        size_t data = (size_t)(eol - b) + 2;
        // Each chunk must be complete and followed by CRLF; for example, "5\r\nhello\r\n0\r\n\r\n"
        // decodes to "hello" with a length of 5.
        if (chunk > n - data || n - data - chunk < 2 || memcmp(b + data + chunk, "\r\n", 2)) break;
        // out never passes in, so decoding in place never overwrites unread input.
        memmove(b + out, b + data, chunk);
        out += chunk;
        in = data + chunk + 2;
    }
    return out;
}

static bool http_answer(http_rx *r, const http_url *u, ai_http_resp *out, char *err, size_t size)
{
    const char *end = r->buf ? (const char *)memmem(r->buf, r->len, "\r\n\r\n", 4) : nullptr;
    if (!end || strncmp(r->buf, "HTTP/", 5)) {
        snprintf(err, size, "no HTTP answer from %s:%d", u->host, u->port);
        return false;
    }
    size_t head = (size_t)(end - r->buf) + 4;
    const char *sp = (const char *)memchr(r->buf, ' ', head);
    // The three digits of the status; anything longer is no status.
    out->status = sp ? leading_number(sp + 1, r->buf + head) : 0;
    // The status is taken from after the first space; a number above 999 gives status 0.
    if (out->status > 999) out->status = 0;
    const char *ra = header_value(r->buf, head, "Retry-After");
    out->retry_after = ra ? leading_number(ra, r->buf + head) : 0;
    size_t body = r->len - head;
    const char *cl = header_value(r->buf, head, "Content-Length");
    if (cl && isdigit((unsigned char)*cl)) {
        unsigned long long want = strtoull(cl, nullptr, 10);
        // Bytes beyond the Content-Length are dropped; a shorter body than announced is kept as it
        // arrived.
        if (want < body) body = (size_t)want;
    }
    // The body moves to the buffer's start, so the buffer becomes the response body without a
    // copy.
    memmove(r->buf, r->buf + head, body);
    r->len = body;
    return true;
}

static bool plain_request(const char *method, const char *url, const char *headers, const void *body,
                         size_t body_len, const char *content_type, double timeout_s,
                         const std::atomic<int> *cancel, ai_http_resp *out, char *err, size_t size)
{
    http_url u;
    if (!parse_url(url, &u, err, size)) return false;
    // One deadline covers connecting, sending and receiving together.
    double deadline = plat_now() + timeout_s;
    int sock = plat_connect_start(u.host, u.port);
    if (sock < 0) {
        char msg[300];
        snprintf(msg, sizeof msg, "no such host: %s", u.host);
        return http_fail(out, err, size, msg);
    }
    bool ok = wait_io(sock, POLLOUT, cancel, err, size, deadline);
    if (ok && plat_connect_done(sock) < 0) {
        snprintf(err, size, "cannot connect to %s:%d", u.host, u.port);
        ok = false;
    }
    char *head = nullptr;
    if (ok) {
        // The 256 extra bytes cover the fixed header text, the port digits and the Content-Length
        // line.
        size_t cap = strlen(method) + strlen(u.path) + strlen(u.host) + (headers ? strlen(headers) : 0) +
                     (content_type ? strlen(content_type) : 0) + 256;
        head = (char *)malloc(cap);
        if (!head) {
            snprintf(err, size, "out of memory");
            ok = false;
        } else {
            // Connection: close lets a body without a Content-Length be read until the server
            // closes the socket.
            int n = snprintf(head, cap,
                             "%s %s HTTP/1.1\r\nHost: %s:%d\r\nUser-Agent: %s\r\nAccept: */*\r\nConnection: close\r\n%s",
                             method, u.path, u.host, u.port, USER_AGENT, headers ? headers : "");
            if (body) n += snprintf(head + n, cap - (size_t)n, "Content-Type: %s\r\n", content_type);
            // A Content-Length is always sent, 0 when there is no body.
            n += snprintf(head + n, cap - (size_t)n, "Content-Length: %zu\r\n\r\n", body ? body_len : 0);
            ok = send_all(sock, head, (size_t)n, cancel, err, size, deadline) &&
                 (!body || send_all(sock, (const char *)body, body_len, cancel, err, size, deadline));
        }
    }
    free(head);
    http_rx r{};
    ok = ok && receive(sock, &r, cancel, err, size, deadline);
    plat_close(sock);
    // The header block is read before it is moved away.
    bool chunked = false;
    if (ok && r.buf) {
        const char *end = (const char *)memmem(r.buf, r.len, "\r\n\r\n", 4);
        const char *te = end ? header_value(r.buf, (size_t)(end - r.buf) + 4, "Transfer-Encoding") : nullptr;
        char value[120] = "";
        if (te) snprintf(value, sizeof value, "%.*s", (int)strcspn(te, "\r\n"), te);
        chunked = strcasestr(value, "chunked") != nullptr;
    }
    ok = ok && http_answer(&r, &u, out, err, size);
    if (!ok) {
        free(r.buf);
        out->status = 0;
        out->retry_after = 0;
        return false;
    }
    if (chunked) r.len = dechunk(r.buf, r.len);
    // Writing the terminator is in bounds: receive always left a spare byte, and since then the
    // length has only shrunk.
    r.buf[r.len] = 0;
    out->body = r.buf;
    out->length = r.len;
    return true;
}

// ---- the two entry points ---------------------------------------------------------------------

bool ai_http_request_raw(const char *method, const char *url, const char *headers, const void *body,
                         size_t body_len, const char *content_type, double timeout_s,
                         const std::atomic<int> *cancel, ai_http_resp *out, char *err, size_t size)
{
    *out = ai_http_resp{};
    if (size) err[0] = 0;
    // An empty or missing content type means JSON, and an empty method follows from whether there
    // is a body.
    if (!content_type || !*content_type) content_type = "application/json";
    if (!method || !*method) method = body ? "POST" : "GET";
    if (url && !strncmp(url, "https://", 8))
        return https_request(method, url, headers, body, body_len, content_type, timeout_s, cancel, out, err, size);
    return plain_request(method, url ? url : "", headers, body, body_len, content_type, timeout_s, cancel, out, err,
                        size);
}

bool ai_http_request(const char *method, const char *url, const char *headers, const char *body,
                     const std::atomic<int> *cancel, ai_http_resp *out, double timeout_s, char *err, size_t size)
{
    // The body is text here, so its length is taken with strlen, and the content type falls back
    // to JSON.
    return ai_http_request_raw(method, url, headers, body, body ? strlen(body) : 0, nullptr, timeout_s, cancel, out,
                               err, size);
}
