// The MCP relay that `kr5sim --mcp` runs by default: joins the client's standard input and output
// to an MCP session on the twin host, so the machines stay when the client goes. Lines pass
// unchanged; it keeps only what a lost host needs: the client's initialize lines and the ids still
// waiting for an answer. Without any host it serves in this process instead.
#include "ai/ai_relay.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/socket.h>
#include <unistd.h>

#include "ai/ai_host.h"
#include "ai/ai_host_line.h"
#include "ai/ai_mcp.h"
#include "foundation/plat.h"
#include "prog/progstore.h"

enum { RELAY_PENDING = 256, RELAY_PAIRS = 10, RELAY_BLOCK = 65536 };

struct relay_pending {
    char *id;                     // JSON text: 7, or "abc" with its quotes
    uint64_t seq;
    uint8_t sent;                 // reached the host; unsent ones belong to the standard-input thread
};

struct relay_state {
    plat_mutex *lock;
    int sock;                     // -1 once standard input ended
    uint64_t generation;
    bool lost;                    // this generation's host went away and its sent requests were answered
    char *init;                   // the client's last initialize line
    char *initialized;            // and its last notifications/initialized line
    relay_pending pending[RELAY_PENDING];
    int npending;
    uint64_t seq;
    int sending;                  // the socket the standard-input thread is writing to, else -1
    int close_later;              // a replaced socket still being written to
    std::atomic<uint32_t> stdin_ended;
    const char *args[2 * RELAY_PAIRS + 1];
};

static relay_state R;
static plat_mutex *relay_out_lock;

static const char RELAY_LOST[] = "the twin host ended while this request ran; a new host is starting - its background "
                                 "machines are new ones (not homed, nothing on the table)";

// ---- lines ----------------------------------------------------------------------------------------

// The line's id as JSON text (malloc'd; null without one or when it is not JSON), whether it has a
// method, whether it answers a request, and its method.
static char *msg_id(const char *line, bool *has_method, bool *is_response, char *method, size_t size)
{
    json_node *m = json_parse(line, nullptr, 0);
    json_node *id = m && m->kind == JSON_OBJECT ? json_get(m, "id") : nullptr;
    json_node *meth = m && m->kind == JSON_OBJECT ? json_get(m, "method") : nullptr;
    *has_method = meth != nullptr;
    *is_response = m && m->kind == JSON_OBJECT && (json_get(m, "result") || json_get(m, "error"));
    snprintf(method, size, "%s", meth && meth->kind == JSON_STRING ? meth->text : "");
    char *text = nullptr;
    if (id) {
        jb_buf b{};
        jb_json(&b, id);
        text = jb_take(&b);
    }
    json_free(m);
    return text;
}

// The relay's one way to standard output; the standard-input thread also answers a line it could
// never send.
static void out_line(const char *text, size_t len)
{
    plat_mutex_lock(relay_out_lock);
    for (int part = 0; part < 2; part++) {
        const char *p = part ? "\n" : text;
        size_t n = part ? 1 : len;
        while (n) {
            ssize_t w = write(1, p, n);
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) break;
            p += w;
            n -= (size_t)w;
        }
    }
    plat_mutex_unlock(relay_out_lock);
}

static void relay_answer_lost(const char *id)
{
    jb_buf b{};
    mcp_error(&b, id, -32000, RELAY_LOST, nullptr);
    if (b.text) out_line(b.text, b.len);
    jb_free(&b);
}

// ---- pending ids (under the lock) ------------------------------------------------------------------

static void relay_drop_at(int i)
{
    free(R.pending[i].id);
    R.pending[i] = R.pending[--R.npending];
}

static int relay_find_seq(uint64_t seq)
{
    for (int i = 0; i < R.npending; i++)
        if (R.pending[i].seq == seq) return i;
    return -1;
}

static void relay_keep(char **slot, const char *line)
{
    free(*slot);
    *slot = strdup(line);
}

// ---- client to host -----------------------------------------------------------------------------------

// Notes the line and gives the socket to send it on; seq names its pending entry (0: none).
static int relay_note(const char *line, uint64_t *seq, uint64_t *gen)
{
    bool has_method = false, response = false;
    char method[64];
    char *id = msg_id(line, &has_method, &response, method, sizeof method);
    plat_mutex_lock(R.lock);
    if (!strcmp(method, "initialize")) relay_keep(&R.init, line);
    if (!strcmp(method, "notifications/initialized")) relay_keep(&R.initialized, line);
    *seq = 0;
    if (id && has_method && R.npending < RELAY_PENDING) {
        *seq = ++R.seq;
        R.pending[R.npending++] = {id, *seq, 0};
        id = nullptr;
    }
    free(id);
    *gen = R.generation;
    R.sending = R.sock;
    int sock = R.sock;
    plat_mutex_unlock(R.lock);
    return sock;
}

// After a send: a sent request is now the host's to answer; a socket replaced meanwhile is closed.
// *lost: it went to a host that is gone (one replaced already, or one whose sent requests were
// answered while this line was still being written). That host may have taken it, so it is
// answered as lost rather than sent again, which could run a call twice.
static void relay_sent(int sock, uint64_t seq, uint64_t gen, bool ok, bool *resend, bool *lost)
{
    plat_mutex_lock(R.lock);
    *resend = !ok;
    *lost = false;
    int i = seq ? relay_find_seq(seq) : -1;
    if (ok && (R.generation != gen || R.lost) && i >= 0 && !R.pending[i].sent) *lost = true;
    else if (ok && i >= 0) R.pending[i].sent = 1;
    R.sending = -1;
    if (R.close_later == sock) {
        plat_close(sock);
        R.close_later = -1;
    }
    plat_mutex_unlock(R.lock);
}

// Gives the entry up: a request that never reached any host is answered here.
static void relay_give_up(uint64_t seq)
{
    plat_mutex_lock(R.lock);
    int i = seq ? relay_find_seq(seq) : -1;
    char *id = nullptr;
    if (i >= 0) {
        id = R.pending[i].id;
        R.pending[i].id = nullptr;
        relay_drop_at(i);
    }
    plat_mutex_unlock(R.lock);
    if (id) relay_answer_lost(id);
    free(id);
}

// A line the host did not take goes once more on the next connection, or is given up.
static void relay_resend(const char *line, uint64_t seq, uint64_t gen)
{
    int sock = -1;
    for (double end = plat_now() + 30; sock < 0 && plat_now() < end && !R.stdin_ended; plat_sleep(0.05)) {
        plat_mutex_lock(R.lock);
        if (R.generation != gen && R.sock >= 0) {
            gen = R.generation;
            sock = R.sending = R.sock;
        }
        plat_mutex_unlock(R.lock);
    }
    if (sock < 0) return relay_give_up(seq);
    bool ok = send_line(sock, line), again = false, lost = false;
    relay_sent(sock, seq, gen, ok, &again, &lost);
    if (again || lost) relay_give_up(seq);
}

static void relay_client_line(const char *line)
{
    uint64_t seq = 0, gen = 0;
    int sock = relay_note(line, &seq, &gen);
    bool ok = sock >= 0 && send_line(sock, line), resend = false, lost = false;
    relay_sent(sock, seq, gen, ok, &resend, &lost);
    if (lost) relay_give_up(seq);
    else if (resend) relay_resend(line, seq, gen);
}

// Cuts the bytes read into lines; a line too long to hold is dropped to its end.
static void relay_feed(char **buf, size_t *len, size_t *cap, bool *skipping, const char *bytes, size_t n)
{
    while (n) {
        const char *nl = (const char *)memchr(bytes, '\n', n);
        size_t take = nl ? (size_t)(nl - bytes) : n;
        if (!*skipping && *len + take > HOST_LINE_MAX) *skipping = true, *len = 0;
        if (!*skipping) {
            if (*len + take + 1 > *cap) {
                size_t c = (*len + take + 1) * 2;
                char *b = (char *)realloc(*buf, c);
                if (!b) {
                    *skipping = true;
                    *len = 0;
                } else {
                    *buf = b;
                    *cap = c;
                }
            }
            if (!*skipping) {
                memcpy(*buf + *len, bytes, take);
                *len += take;
            }
        }
        if (nl) {
            if (!*skipping) {
                size_t k = *len;
                if (k && (*buf)[k - 1] == '\r') k--;
                (*buf)[k] = 0;
                if (k) relay_client_line(*buf);
            }
            *skipping = false;
            *len = 0;
            take++;
        }
        bytes += take;
        n -= take;
    }
}

static void stdin_thread(void *)
{
    plat_thread_name("relay stdin");
    char *buf = nullptr, *block = (char *)malloc(RELAY_BLOCK);
    size_t len = 0, cap = 0;
    bool skipping = false;
    while (block) {
        ssize_t n = read(0, block, RELAY_BLOCK);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        relay_feed(&buf, &len, &cap, &skipping, block, (size_t)n);
    }
    free(block);
    free(buf);
    plat_mutex_lock(R.lock);
    R.stdin_ended = 1;
    if (R.sock >= 0) shutdown(R.sock, SHUT_RDWR);   // the main thread closes it
    R.sock = -1;
    plat_mutex_unlock(R.lock);
}

// ---- host to client -----------------------------------------------------------------------------------

static void relay_forward(const char *line)
{
    bool has_method = false, response = false;
    char method[64];
    char *id = msg_id(line, &has_method, &response, method, sizeof method);
    bool own = false;
    if (id && response) {
        plat_mutex_lock(R.lock);
        for (int i = 0; i < R.npending; i++)
            if (!strcmp(R.pending[i].id, id)) {
                relay_drop_at(i);
                break;
            }
        plat_mutex_unlock(R.lock);
        own = !strcmp(id, "\"kr5-relay-init\"");
    }
    free(id);
    if (!own) out_line(line, strlen(line));
}

// Every request the lost host had is answered; lines still being sent are their sender's.
static void relay_lost(void)
{
    plat_mutex_lock(R.lock);
    R.lost = true;
    for (int i = 0; i < R.npending;) {
        if (!R.pending[i].sent) {
            i++;
            continue;
        }
        relay_answer_lost(R.pending[i].id);
        relay_drop_at(i);
    }
    plat_mutex_unlock(R.lock);
}

// The new host hears the client's initialize again before any other line; false when standard
// input ended meanwhile.
static bool relay_switch(int old, int sock)
{
    plat_mutex_lock(R.lock);
    if (R.stdin_ended) {
        plat_mutex_unlock(R.lock);
        return false;
    }
    if (R.init) {
        json_node *m = json_parse(R.init, nullptr, 0);
        jb_buf b{};
        jb_puts(&b, "{\"jsonrpc\":\"2.0\",\"id\":\"kr5-relay-init\",\"method\":\"initialize\",\"params\":");
        if (json_node *p = json_get(m, "params")) jb_json(&b, p);
        else jb_puts(&b, "{}");
        jb_puts(&b, "}");
        if (b.text) send_line(sock, b.text);
        jb_free(&b);
        json_free(m);
        if (R.initialized) send_line(sock, R.initialized);
    }
    R.generation++;
    R.lost = false;
    if (R.close_later >= 0 && R.close_later != R.sending) plat_close(R.close_later), R.close_later = -1;
    if (R.sending == old) R.close_later = old;
    else plat_close(old);
    R.sock = sock;
    plat_mutex_unlock(R.lock);
    return true;
}

static int relay_host_loop(plat_thread *reader)
{
    host_reader rd{R.sock, nullptr, 0, 0};
    for (;;) {
        char *line = nullptr;
        int rc = lr_line(&rd, &line, &R.stdin_ended, 1);
        if (rc > 0 && *line) relay_forward(line);
        free(line);
        if (rc >= 0) continue;
        int old = rd.sock;
        if (R.stdin_ended) break;
        lr_reset(&rd, -1);
        shutdown(old, SHUT_RDWR);
        relay_lost();
        fprintf(stderr, "kr5sim: the twin host went away; starting it again\n");
        char msg[600];
        int sock = ai_host_connect("mcp", "relay (again)", true, R.args, msg, sizeof msg);
        if (sock < 0) {
            fprintf(stderr, "kr5sim: %s\n", msg);
            if (!R.stdin_ended) return 1;
            rd.sock = old;
            break;
        }
        if (!relay_switch(old, sock)) {
            plat_close(sock);
            rd.sock = old;
            break;
        }
        rd.sock = sock;
    }
    plat_thread_join(reader);
    plat_close(rd.sock);
    lr_reset(&rd, -1);
    return 0;
}

// ---- start --------------------------------------------------------------------------------------------

int ai_relay_main(int argc, char **argv)
{
    static const char *const passed[][2] = {{"--drive", "--drive"},
                                            {"--window-file", "--window-file"},
                                            {"--workdir", "--workdir"},
                                            {"--host-idle", "--idle-exit"},
                                            {"--engine", "--engine"}};
    const char *drive = nullptr, *window_file = nullptr;
    int n = 0;
    for (int i = 2; i < argc; i++)
        for (const auto &p : passed) {
            if (strcmp(argv[i - 1], p[0]) || n >= 2 * RELAY_PAIRS) continue;
            R.args[n++] = p[1];
            R.args[n++] = argv[i];
            if (!strcmp(p[0], "--drive")) drive = argv[i];
            if (!strcmp(p[0], "--window-file")) window_file = argv[i];
            if (!strcmp(p[0], "--workdir")) progstore_set_root(argv[i]);
        }
    R.args[n] = nullptr;
    R.lock = plat_mutex_new();
    relay_out_lock = plat_mutex_new();
    R.sending = R.close_later = -1;
    char client[40], msg[600];
    snprintf(client, sizeof client, "relay %lu", (unsigned long)plat_pid());
    R.sock = ai_host_connect("mcp", client, true, R.args, msg, sizeof msg);
    if (R.sock < 0) {
        fprintf(stderr, "kr5sim: %s - serving in this process instead\n", msg);
        return ai_mcp_serve_stdio(drive, window_file);
    }
    const char *file = ai_host_file();
    fprintf(stderr, "kr5sim: MCP relay to the twin host (%s); the machines stay when this process ends\n",
            file ? file : "");
    plat_thread *reader = plat_thread_start(stdin_thread, nullptr);
    if (!reader) {
        fprintf(stderr, "kr5sim: cannot start a thread\n");
        return 1;
    }
    return relay_host_loop(reader);
}
