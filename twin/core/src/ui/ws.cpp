// HTTP and WebSocket server. Just enough HTTP/1.1 for GET and the RFC 6455 upgrade: one request
// per connection, frames read whole into the slot's input buffer (grown only for a frame larger
// than it), output queued per slot and sent as far as the socket takes it. Nothing blocks and no
// limit is waited out: a client over one is dropped and the others go on.
#include "ui/ws.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "foundation/builtin.h"
#include "foundation/i18n.h"
#include "foundation/json.h"
#include "foundation/plat.h"
#include "foundation/sha1.h"
#include "foundation/tr_format.h"

namespace {

// At most eight connections at once; a further accept is closed at once.
constexpr int SLOTS = 8;
// IN_SIZE is the starting input capacity. SPARE bytes always lie past in_cap, so frames() can
// write a terminator just after a payload that ends at the capacity.
constexpr uint64_t IN_SIZE = 262144, SPARE = 16;
// FRAME_MAX caps a frame with a 64-bit length at 32 MiB. WS_OUT_MAX caps a slot's unsent output at
// 64 MiB, past which it is dropped.
constexpr uint64_t FRAME_MAX = 33554432, WS_OUT_MAX = 67108864;
// Caps on the decoded path and the query; their buffers take one more byte for the terminator.
constexpr size_t PATH_MAX_DECODED = 1008, QUERY_MAX = 511;
// A connection has this long (wall time) to show the token; until then no frame longer than the
// token message {"token":"<32 hex digits>"}, with room for blanks, is taken.
constexpr double TOKEN_WAIT_S = 5;
// The token message is 44 bytes, so 128 leaves room for blanks.
constexpr uint64_t TOKEN_FRAME_MAX = 128;

// fd -1 marks a free slot. Input holds in_n bytes of in_cap. Output runs from out_pos (already
// sent) to out_n. binary is the mode set by ws_want_binary, 0..2. sub is zeroed at upgrade.
struct slot_t {
    int fd;
    uint8_t upgraded, closing;
    uint8_t authed;           // showed the run's token: it sends and receives from now on
    double opened;            // the wall clock at its accept
    uint8_t *in;
    uint64_t in_n, in_cap;
    uint8_t *out;
    uint64_t out_pos, out_n, out_cap;
    int32_t binary;
    ws_sub_t sub;
};

// One static instance. current names the slot whose message the handler is running, else -1. clock
// is replaceable through ws_set_clock.
struct server_t {
    int listener = -1;
    int port;
    bool any;
    slot_t slots[SLOTS];
    char root[1024];
    char token[33];
    void (*handler)(const char *, size_t);
    ws_export_fn hook;
    int current = -1;
    uint64_t accepted;
    double (*clock)(void) = plat_now;
} ws_srv;

// Only upgraded slots that showed the token receive broadcasts and count as clients.
bool live(int i) { return ws_srv.slots[i].fd >= 0 && ws_srv.slots[i].upgraded && ws_srv.slots[i].authed; }

// Frees both buffers and zeroes the slot. fd -1 frees it for the next accept.
void drop(int i)
{
    slot_t &c = ws_srv.slots[i];
    if (c.fd >= 0) plat_close(c.fd);
    free(c.in);
    free(c.out);
    memset(&c, 0, sizeof c);
    c.fd = -1;
}

// Sends what waits; a closing slot whose reply is out is dropped.
void flush(int i)
{
    slot_t &c = ws_srv.slots[i];
    while (c.fd >= 0 && c.out_pos < c.out_n) {
        long n = plat_send(c.fd, c.out + c.out_pos, c.out_n - c.out_pos);
        if (n > 0) {
            c.out_pos += (uint64_t)n;
        } else if (n < 0 && plat_would_block()) {
            return;
        } else {
            drop(i);
            return;
        }
    }
    if (c.fd < 0) return;
    // Everything went out, so the buffer restarts at its front.
    c.out_pos = c.out_n = 0;
    if (c.closing) drop(i);
}

// Appends to the slot's output and sends; false when the slot was dropped (a backlog over the
// cap: a browser that cannot keep up).
bool queue(int i, const void *data, uint64_t len)
{
    slot_t &c = ws_srv.slots[i];
    if (c.fd < 0) return false;
    uint64_t unsent = c.out_n - c.out_pos;
    // The cap is checked before anything is copied, so a dropped slot never gets the new bytes.
    if (unsent + len > WS_OUT_MAX) {
        drop(i);
        return false;
    }
    if (c.out_pos) {
        memmove(c.out, c.out + c.out_pos, unsent);
        c.out_pos = 0;
        c.out_n = unsent;
    }
    uint64_t need = unsent + len;
    if (need > c.out_cap) {
        uint8_t *grown = (uint8_t *)realloc(c.out, need * 2);
        if (!grown) {
            drop(i);
            return false;
        }
        c.out = grown;
        c.out_cap = need * 2;
    }
    if (len) memcpy(c.out + c.out_n, data, len);
    c.out_n += len;
    flush(i);
    // flush may have dropped the slot, so its fd is read again.
    return ws_srv.slots[i].fd >= 0;
}

// Server frames are unmasked and final. Lengths up to 125 go in the second byte, up to 65535 after
// a 126 in two big-endian bytes, else after a 127 in eight. Example: 300 gives bytes 126, 1, 44
// and a 4-byte header.
void send_frame(int i, int opcode, const void *data, uint64_t len)
{
    uint8_t h[10];
    size_t n = 2;
    h[0] = (uint8_t)(0x80 | opcode);
    if (len <= 125) {
        h[1] = (uint8_t)len;
    } else if (len <= 65535) {
        h[1] = 126;
        h[2] = (uint8_t)(len >> 8);
        h[3] = (uint8_t)len;
        n = 4;
    } else {
        h[1] = 127;
        for (int k = 0; k < 8; k++) h[2 + k] = (uint8_t)(len >> (56 - 8 * k));
        n = 10;
    }
    // When queuing the header drops the slot, the payload is not queued.
    if (!queue(i, h, n) || !len) return;
    queue(i, data, len);
}

// ---- HTTP -------------------------------------------------------------------------------------

void reply(int i, const char *status, const char *type, const void *body, size_t len)
{
    char head[512];
    int n = snprintf(head, sizeof head,
                     "HTTP/1.1 %s\r\nContent-Type: %s\r\nContent-Length: %lu\r\nCache-Control: no-cache\r\n"
                     "Connection: close\r\n\r\n",
                     status, type, (unsigned long)len);
    // The body is queued only if the head was.
    if (queue(i, head, (uint64_t)n) && len) queue(i, body, len);
    // Both header and body are queued before this flag is set.
    ws_srv.slots[i].closing = 1;   // set once all is queued: the slot goes when the reply is out
}

// 10 is the length of "forbidden\n".
void forbidden(int i) { reply(i, "403 Forbidden", "text/plain", "forbidden\n", 10); }

// Matched on the last dot in the path, ignoring case; anything unmatched is sent as octet-stream.
const char *content_type(const char *path)
{
    static const struct {
        const char *ext, *type;
    } table[] = {
        {".html", "text/html; charset=utf-8"}, {".js", "text/javascript; charset=utf-8"},
        {".mjs", "text/javascript; charset=utf-8"}, {".css", "text/css; charset=utf-8"},
        {".json", "application/json"}, {".glb", "model/gltf-binary"}, {".svg", "image/svg+xml"},
        {".png", "image/png"}, {".nc", "text/plain; charset=utf-8"}, {".txt", "text/plain; charset=utf-8"},
    };
    const char *dot = strrchr(path, '.');
    if (dot)
        for (auto &t : table)
            if (!strcasecmp(dot, t.ext)) return t.type;
    return "application/octet-stream";
}

int hex(int ch)
{
    if (ch >= '0' && ch <= '9') return ch - '0';
    if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
    if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
    return -1;
}

// The request target's path, percent-decoded, up to a blank, "?" or the end.
void decode_path(const char *t, char *out)
{
    size_t n = 0;
    while (*t && *t != ' ' && *t != '?' && *t != '\r' && *t != '\n' && n < PATH_MAX_DECODED) {
        int a, b;
        if (*t == '%' && (a = hex(t[1])) >= 0 && (b = hex(t[2])) >= 0) {
            out[n++] = (char)(a * 16 + b);
            t += 3;
        } else {
            out[n++] = *t++;
        }
    }
    out[n] = 0;
}

// Skips the path and copies up to QUERY_MAX bytes after the '?'.
void query_of(const char *t, char *out)
{
    size_t n = 0;
    while (*t && *t != ' ' && *t != '?' && *t != '\r' && *t != '\n') t++;
    if (*t == '?')
        for (t++; *t && *t != ' ' && *t != '\r' && *t != '\n' && n < QUERY_MAX;) out[n++] = *t++;
    out[n] = 0;
}

// A header's value (after its colon and blanks, up to the line end), or null when absent.
const char *http_header(const char *head, const char *name, char *out, size_t size)
{
    size_t k = strlen(name);
    for (const char *line = strchr(head, '\n'); line; line = strchr(line, '\n')) {
        line++;
        if (strncasecmp(line, name, k) || line[k] != ':') continue;
        const char *v = line + k + 1;
        while (*v == ' ' || *v == '\t') v++;
        size_t n = strcspn(v, "\r\n");
        if (n >= size) n = size - 1;
        memcpy(out, v, n);
        out[n] = 0;
        return out;
    }
    return nullptr;
}

// A Host naming this computer: a page of another site that a rebinding name led here names that
// site instead.
bool host_ok(const char *head)
{
    if (ws_srv.any) return true;
    char host[256];
    if (!http_header(head, "Host", host, sizeof host)) return false;
    char *end = host[0] == '[' ? strchr(host, ']') : strchr(host, ':');
    size_t n = end ? (size_t)(end - host) + (host[0] == '[') : strlen(host);
    host[n] = 0;
    return !strcasecmp(host, "127.0.0.1") || !strcasecmp(host, "localhost") || !strcmp(host, "[::1]");
}

// An Origin is the page's own when it is http:// and the Host the request was sent to.
bool origin_ok(const char *head)
{
    char origin[300], host[256];
    if (!http_header(head, "Origin", origin, sizeof origin)) return true;
    if (!http_header(head, "Host", host, sizeof host)) return false;
    return !strncasecmp(origin, "http://", 7) && !strcasecmp(origin + 7, host);
}

// An empty server token, before listening or after closing, matches nothing. Differences are ORed
// over every byte so the time taken does not depend on where they differ.
bool token_equal(const char *given, size_t n)
{
    size_t k = strlen(ws_srv.token);
    if (!k || n != k) return false;
    unsigned diff = 0;
    for (size_t i = 0; i < k; i++) diff |= (unsigned)(uint8_t)given[i] ^ (uint8_t)ws_srv.token[i];
    return diff == 0;
}

// A path ending in '/' gets index.html. With a root set, files come only from disk under it;
// otherwise only from the built-in table. The caller has checked that the path starts with '/', so
// it is not empty.
void serve_file(int i, const char *path)
{
    char name[PATH_MAX_DECODED + 16];
    snprintf(name, sizeof name, "%s%s", path, path[strlen(path) - 1] == '/' ? "index.html" : "");
    if (ws_srv.root[0]) {
        char full[sizeof ws_srv.root + sizeof name];
        snprintf(full, sizeof full, "%s%s", ws_srv.root, name);
        char *body;
        size_t len;
        if (!plat_read_regular(full, false, &body, &len)) return reply(i, "404 Not Found", "text/plain", "not found\n", 10);
        reply(i, "200 OK", content_type(name), body, len);
        free(body);
        return;
    }
    const builtin_file *f = builtin_find(name);
    if (!f) return reply(i, "404 Not Found", "text/plain", "not found\n", 10);
    reply(i, "200 OK", content_type(name), f->begin, (size_t)(f->end - f->begin));
}

// Needs the token in the query. The hook fills body, length, type and name: on true the body goes
// as an attachment, on false a body it left is sent as the error text. The body is freed on every
// path.
void serve_export(int i, const char *path, const char *query)
{
    if (!ws_query_token(query)) return forbidden(i);
    char *body = nullptr, name[128] = "download";
    size_t len = 0;
    const char *type = "application/octet-stream";
    if (ws_srv.hook(path, query, &body, &len, &type, name, sizeof name)) {
        char head[512];
        int n = snprintf(head, sizeof head,
                         "HTTP/1.1 200 OK\r\nContent-Type: %s\r\nContent-Length: %lu\r\nContent-Disposition: "
                         "attachment; filename=\"%s\"\r\nCache-Control: no-cache\r\nConnection: close\r\n\r\n",
                         type, (unsigned long)len, name);
        if (queue(i, head, (uint64_t)n) && len) queue(i, body, len);
        ws_srv.slots[i].closing = 1;
    } else if (body) {
        reply(i, "404 Not Found", "text/plain; charset=utf-8", body, len);
    } else {
        reply(i, "404 Not Found", "text/plain; charset=utf-8", "not found\n", 10);
    }
    free(body);
}

// The accept value is base64(SHA-1(key + the fixed GUID of RFC 6455)). The header bytes are
// removed from the input, so whatever followed them is read as the first frame.
void upgrade(int i, const char *key, const char *query, size_t head_len)
{
    slot_t &c = ws_srv.slots[i];
    char joined[128];
    snprintf(joined, sizeof joined, "%s258EAFA5-E914-47DA-95CA-C5AB0DC85B11", key);
    uint8_t digest[20];
    sha1(joined, strlen(joined), digest);
    jb_buf accept = {};
    jb_base64(&accept, digest, sizeof digest);
    memmove(c.in, c.in + head_len, c.in_n - head_len);
    c.in_n -= head_len;
    c.upgraded = 1;
    c.binary = 0;
    memset(&c.sub, 0, sizeof c.sub);
    // The token may come in the query; else the first message must bring it.
    if (ws_query_token(query)) {
        c.authed = 1;
        ws_srv.accepted++;
    }
    char head[256];
    int n = snprintf(head, sizeof head,
                     "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                     "Sec-WebSocket-Accept: %s\r\n\r\n",
                     accept.text ? accept.text : "");
    jb_free(&accept);
    queue(i, head, (uint64_t)n);
}

// Once the header is complete: answer it, or upgrade and leave what follows as frames.
void http_request(int i)
{
    slot_t &c = ws_srv.slots[i];
    uint8_t *end = (uint8_t *)memmem(c.in, c.in_n, "\r\n\r\n", 4);
    if (!end) return;
    size_t head_len = (size_t)(end - c.in) + 4;
    char *head = (char *)malloc(head_len + 1);
    if (!head) return drop(i);
    memcpy(head, c.in, head_len);
    head[head_len] = 0;
    char key[128], path[PATH_MAX_DECODED + 1], query[QUERY_MAX + 1];
    bool ws = http_header(head, "Sec-WebSocket-Key", key, sizeof key) != nullptr;
    if (strncmp(head, "GET ", 4)) {
        reply(i, "405 Method Not Allowed", "text/plain", "GET only\n", 9);
        // The 405 is queued and the slot dropped straight away.
        drop(i);
    } else if (decode_path(head + 4, path), query_of(head + 4, query), !host_ok(head)) {
        forbidden(i);
    } else if (ws) {
        // A query that names a token must carry the right one. A query without one upgrades
        // unauthorised, pending the token message.
        if (origin_ok(head) && (!strstr(query, "token=") || ws_query_token(query))) upgrade(i, key, query, head_len);
        else forbidden(i);
    } else if (strstr(path, "..") || strchr(path, '\\') || path[0] != '/') {
        forbidden(i);
    } else if (!strcmp(path, "/")) {
        static const char moved[] = "HTTP/1.1 302 Found\r\nLocation: /twin/web/\r\nContent-Length: 0\r\n"
                                    "Connection: close\r\n\r\n";
        queue(i, moved, sizeof moved - 1);
        c.closing = 1;
    } else if (!strncmp(path, "/export/", 8) && ws_srv.hook) {
        serve_export(i, path, query);
    } else {
        serve_file(i, path);
    }
    free(head);
}

// The first text message of a client without the token in its query: it must be the token.
bool token_message(int i, const char *text)
{
    json_node *n = json_parse(text, nullptr, 0);
    const char *t = json_str(json_get(n, "token"), "");
    bool ok = token_equal(t, strlen(t));
    json_free(n);
    if (!ok) {
        drop(i);
        return false;
    }
    ws_srv.slots[i].authed = 1;
    ws_srv.accepted++;
    return true;
}

// Handles whole frames while they are buffered.
void frames(int i)
{
    for (;;) {
        slot_t &c = ws_srv.slots[i];
        if (c.fd < 0 || c.in_n < 2) return;
        int opcode = c.in[0] & 15;
        bool masked = c.in[1] & 0x80;
        uint64_t len = c.in[1] & 127, hl = 2;
        if (len == 126) {
            if (c.in_n < 4) return;
            len = (uint64_t)c.in[2] << 8 | c.in[3];
            hl = 4;
        } else if (len == 127) {
            if (c.in_n < 10) return;
            len = 0;
            for (int k = 0; k < 8; k++) len = len << 8 | c.in[2 + k];
            hl = 10;
            // Only the 64-bit form can exceed FRAME_MAX; the 16-bit form tops out at 65535.
            if (len > FRAME_MAX) return drop(i);
        }
        // Before the token, any frame longer than the token message drops the slot.
        if (!c.authed && len > TOKEN_FRAME_MAX) return drop(i);
        uint64_t at = hl + (masked ? 4 : 0), whole = at + len;
        // Grows so the whole frame fits, keeping SPARE bytes past the new capacity.
        if (whole > c.in_cap) {
            uint8_t *grown = (uint8_t *)realloc(c.in, whole + SPARE);
            if (!grown) return drop(i);
            c.in = grown;
            c.in_cap = whole;
        }
        if (c.in_n < whole) return;
        uint8_t *p = c.in + at;
        if (masked)
            for (uint64_t k = 0; k < len; k++) p[k] ^= c.in[hl + (k & 3)];
        // A close frame gets an empty close back, then the slot goes.
        if (opcode == 8) {
            static const uint8_t bye[2] = {0x88, 0x00};
            queue(i, bye, 2);
            return drop(i);
        }
        // A ping gets a pong with the same payload.
        if (opcode == 9) {
            send_frame(i, 10, p, len);
        } else if (opcode == 1 && !c.authed) {
            // Terminates the payload for the parser, using the byte past it (room guaranteed by
            // SPARE), and restores it afterwards.
            uint8_t kept = p[len];
            p[len] = 0;
            if (!token_message(i, (const char *)p)) return;
            p[len] = kept;
        } else if (opcode == 1 && ws_srv.handler) {
            uint8_t kept = p[len];
            p[len] = 0;
            // Lets the handler reach this slot through ws_want_binary and ws_current_sub.
            ws_srv.current = i;
            ws_srv.handler((const char *)p, (size_t)len);
            ws_srv.current = -1;
            // The handler may have dropped this slot, for example through a send past the backlog
            // cap.
            if (ws_srv.slots[i].fd < 0) return;
            p[len] = kept;
        }
        if (ws_srv.slots[i].fd < 0) return;
        memmove(c.in, c.in + whole, c.in_n - whole);
        c.in_n -= whole;
        // Once a large frame is gone and the rest fits, the buffer shrinks back to its starting
        // size.
        if (c.in_cap > IN_SIZE && c.in_n < IN_SIZE) {
            uint8_t *shrunk = (uint8_t *)realloc(c.in, IN_SIZE + SPARE);
            if (shrunk) {
                c.in = shrunk;
                c.in_cap = IN_SIZE;
            }
        }
    }
}

// Takes every pending connection. With no free slot, or no input buffer, the new socket is closed.
void accept_all(void)
{
    for (int fd; (fd = plat_accept(ws_srv.listener)) >= 0;) {
        int i = 0;
        while (i < SLOTS && ws_srv.slots[i].fd >= 0) i++;
        if (i == SLOTS) {
            plat_close(fd);
            continue;
        }
        slot_t &c = ws_srv.slots[i];
        memset(&c, 0, sizeof c);
        c.in = (uint8_t *)malloc(IN_SIZE + SPARE);
        if (!c.in) {
            plat_close(fd);
            c.fd = -1;
            continue;
        }
        c.fd = fd;
        c.in_cap = IN_SIZE;
        c.opened = ws_srv.clock();
    }
}

// Output is flushed first. A closing slot reads nothing more and only waits for its reply to go
// out.
void serve(int i)
{
    slot_t &c = ws_srv.slots[i];
    flush(i);
    if (c.fd < 0 || c.closing) return;
    long n = plat_recv(c.fd, c.in + c.in_n, c.in_cap - c.in_n);
    // A read of 0 means the peer closed.
    if (n == 0 || (n < 0 && !plat_would_block())) return drop(i);
    if (n > 0) c.in_n += (uint64_t)n;
    if (!c.upgraded) http_request(i);
    if (ws_srv.slots[i].fd >= 0 && ws_srv.slots[i].upgraded) frames(i);
    // A buffer still full after handling holds a request header that never ended within it.
    if (ws_srv.slots[i].fd >= 0 && !ws_srv.slots[i].closing && ws_srv.slots[i].in_n >= ws_srv.slots[i].in_cap) drop(i);
}

}   // namespace

// ---- life cycle ---------------------------------------------------------------------------------

void ws_set_http(ws_export_fn hook) { ws_srv.hook = hook; }

// Resets every slot and makes a fresh token, 16 random bytes as 32 hex digits. The port actually
// bound is read back from the socket.
bool ws_listen(int port, bool any, const char *root, void (*handler)(const char *, size_t))
{
    for (auto &c : ws_srv.slots) {
        memset(&c, 0, sizeof c);
        c.fd = -1;
    }
    snprintf(ws_srv.root, sizeof ws_srv.root, "%s", root ? root : "");
    ws_srv.handler = handler;
    ws_srv.any = any;
    ws_srv.current = -1;
    uint8_t raw[16];
    if (!plat_random(raw, sizeof raw)) {
        tr_complain(i18n_gettext("twin", "cannot listen on port %d: the system gives no random numbers for the "
                                         "browser view's access token"),
                    port);
        return false;
    }
    // Each byte gives two digits. snprintf's terminator is overwritten by the next byte, and the
    // last one lands at token[32].
    for (int k = 0; k < 16; k++) snprintf(ws_srv.token + 2 * k, 3, "%02x", raw[k]);
    ws_srv.listener = plat_listen(port, any);
    if (ws_srv.listener < 0) {
        // Clears the token so no connection can authorise.
        ws_srv.token[0] = 0;
        fprintf(stderr, "kr5sim: cannot listen on port %d (in use?)\n", port);
        return false;
    }
    ws_srv.port = plat_sock_port(ws_srv.listener);
    return true;
}

// The listener comes first, then each open slot while room lasts. A closing slot asks only for
// POLLOUT, and only while output waits.
int ws_pollfds(struct pollfd *fds, int room)
{
    if (ws_srv.listener < 0 || room <= 0) return 0;
    int n = 0;
    fds[n++] = pollfd{ws_srv.listener, POLLIN, 0};
    for (int i = 0; i < SLOTS && n < room; i++) {
        const slot_t &c = ws_srv.slots[i];
        if (c.fd < 0) continue;
        short ev = (short)((c.closing ? 0 : POLLIN) | (c.out_n > c.out_pos ? POLLOUT : 0));
        fds[n++] = pollfd{c.fd, ev, 0};
    }
    return n;
}

// Plain HTTP connections never authorise either, so they too go after TOKEN_WAIT_S.
void ws_poll(void)
{
    if (ws_srv.listener < 0) return;
    accept_all();
    double now = ws_srv.clock();
    for (int i = 0; i < SLOTS; i++) {
        // A page's request and its reply take far less; an idle connection would hold the slot.
        if (ws_srv.slots[i].fd >= 0 && !ws_srv.slots[i].authed && now - ws_srv.slots[i].opened > TOKEN_WAIT_S) drop(i);
        if (ws_srv.slots[i].fd >= 0) serve(i);
    }
}

void ws_close_all(void)
{
    for (int i = 0; i < SLOTS; i++)
        if (ws_srv.slots[i].fd >= 0) drop(i);
    if (ws_srv.listener >= 0) plat_close(ws_srv.listener);
    ws_srv.listener = -1;
    ws_srv.port = 0;
    ws_srv.token[0] = 0;
}

void ws_set_clock(double (*now)(void)) { ws_srv.clock = now ? now : plat_now; }

const char *ws_token(void) { return ws_srv.token; }
int ws_port(void) { return ws_srv.listener >= 0 ? ws_srv.port : 0; }

// Fields are split on '&' and the first token= field with a value decides. Example:
// "a=1&token=abc" compares "abc", 3 bytes.
bool ws_query_token(const char *query)
{
    for (const char *p = query; p && *p;) {
        size_t n = strcspn(p, "&");
        if (n > 6 && !strncmp(p, "token=", 6)) return token_equal(p + 6, n - 6);
        p += n;
        if (*p) p++;
    }
    return false;
}

// ---- sending ----------------------------------------------------------------------------------

void ws_broadcast(const char *text, size_t len)
{
    if (ws_srv.listener < 0) return;
    for (int i = 0; i < SLOTS; i++)
        if (live(i)) send_frame(i, 1, text, len);
}

// Bit k of the mask selects slots in binary mode k. ws_broadcast_to passes 6 (modes 1 and 2) or 1
// (mode 0).
void ws_broadcast_mask(const char *text, size_t len, uint32_t mask)
{
    if (ws_srv.listener < 0) return;
    for (int i = 0; i < SLOTS; i++)
        if (live(i) && (mask >> ws_srv.slots[i].binary & 1)) send_frame(i, 1, text, len);
}

void ws_broadcast_to(const char *text, size_t len, bool binary) { ws_broadcast_mask(text, len, binary ? 6 : 1); }

// Binary frames go only to slots in mode 1.
void ws_broadcast_binary(const void *data, size_t len)
{
    if (ws_srv.listener < 0) return;
    for (int i = 0; i < SLOTS; i++)
        if (live(i) && ws_srv.slots[i].binary == 1) send_frame(i, 2, data, len);
}

// Sends to one slot in mode 1 or 2.
void ws_send_binary(int slot, const void *data, size_t len)
{
    if (ws_srv.listener < 0 || slot < 0 || slot >= SLOTS || !live(slot) || !ws_srv.slots[slot].binary) return;
    send_frame(slot, 2, data, len);
}

// ---- queries ----------------------------------------------------------------------------------

void ws_want_binary(int mode)
{
    if (ws_srv.current < 0) return;
    ws_srv.slots[ws_srv.current].binary = mode < 0 ? 0 : mode > 2 ? 2 : mode;
}

ws_sub_t *ws_current_sub(void) { return ws_srv.current < 0 ? nullptr : &ws_srv.slots[ws_srv.current].sub; }

// Answers for any index in range, free slot or not.
ws_sub_t *ws_slot_sub(int slot) { return slot < 0 || slot >= SLOTS ? nullptr : &ws_srv.slots[slot].sub; }

int ws_slot_binary(int slot)
{
    return ws_srv.listener >= 0 && slot >= 0 && slot < SLOTS && live(slot) ? ws_srv.slots[slot].binary : 0;
}

int ws_slots(void) { return ws_srv.listener >= 0 ? SLOTS : 0; }

// Mode 0 counts every live slot in a binary mode; any other mode counts just that mode.
int ws_binary_clients_v(int mode)
{
    if (ws_srv.listener < 0) return 0;
    int n = 0;
    for (int i = 0; i < SLOTS; i++)
        if (live(i) && ws_srv.slots[i].binary && (!mode || ws_srv.slots[i].binary == mode)) n++;
    return n;
}

int ws_binary_clients(void) { return ws_binary_clients_v(0); }

int ws_clients(void)
{
    if (ws_srv.listener < 0) return 0;
    int n = 0;
    for (int i = 0; i < SLOTS; i++) n += live(i);
    return n;
}

// Counts authorisations, whether by query or by message, not TCP accepts.
uint64_t ws_accepted(void) { return ws_srv.accepted; }
