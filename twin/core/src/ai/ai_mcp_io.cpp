// MCP over line-delimited streams: standard input/output and the twin host's sockets, one JSON
// message per line. Tool calls run on call threads of their own so that a ping or a cancel is
// answered while a tool works; ending a connection cancels and joins its calls. Also the --mcp
// command line, which serves in this process or hands over to the relay.
#include "ai/ai_mcp.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

#include "ai/ai_host_line.h"
#include "ai/ai_relay.h"
#include "ai/ai_session.h"
#include "ai/ai_tools.h"
#include "ai/ai_twin.h"
#include "foundation/audit.h"
#include "foundation/i18n.h"
#include "foundation/plat.h"
#include "prog/progstore.h"
#include "ui/api.h"

// A 32 MiB program escaped into one line fits; anything longer is refused, not buffered.
enum : size_t { IO_LINE_MAX = (size_t)80 << 20, IO_BLOCK = 64 << 10 };

// ---- reading lines --------------------------------------------------------------------------------

struct io_call_arg {
    // Handed to a call thread, which frees it. slot->line is the message the thread answers and
    // then frees.
    mcp_conn *conn;
    mcp_call_thread *slot;
};

static void io_send_reply(mcp_conn *c, jb_buf *reply)
{
    // A transport without send drops the reply; the buffer is freed either way.
    if (reply->len && c->send) c->send(c, reply->text, reply->len);
    jb_free(reply);
}

static void io_call_thread(void *p)
{
    io_call_arg *a = (io_call_arg *)p;
    plat_thread_name("mcp call");
    jb_buf reply{};
    handle_text(a->conn, a->slot->line, &reply, nullptr);
    io_send_reply(a->conn, &reply);
    free(a->slot->line);
    a->slot->line = nullptr;
    // done is set only after the line is freed, so the reader may then join the thread and reuse
    // the slot.
    a->slot->done = 1;
    free(a);
}

// A call that no thread can take is answered at once, so the reader never stops reading.
static void io_refuse_call(mcp_conn *c, const char *line)
{
    json_node *msg = json_parse(line, nullptr, 0);
    json_node *id = json_get(msg, "id");
    // With no id there is nothing to refuse, so the line is handled on the reader thread like any
    // other.
    if (!id) {
        json_free(msg);
        jb_buf reply{};
        handle_text(c, line, &reply, nullptr);   // not a request after all: answered as ever
        return io_send_reply(c, &reply);
    }
    jb_buf idt{}, reply{};
    jb_json(&idt, id);
    char msgtext[120];
    snprintf(msgtext, sizeof msgtext, "too many calls at once on this connection (%d): wait for an answer",
             MCP_CALL_THREADS);
    // The error is -32000, sent with the request's own id passed as JSON text, for example 7 or
    // "a" with its quotes.
    mcp_error(&reply, idt.text, -32000, msgtext, nullptr);
    jb_free(&idt);
    json_free(msg);
    io_send_reply(c, &reply);
}

static bool io_start_call(mcp_reader *r, char *line)
{
    // The first slot that is empty, or whose thread has finished, is taken; a finished thread is
    // joined first.
    for (mcp_call_thread &t : r->calls) {
        if (t.thread && !t.done) continue;
        if (t.thread) plat_thread_join(t.thread);
        t.thread = nullptr;
        t.done = 0;
        t.line = line;
        io_call_arg *a = (io_call_arg *)malloc(sizeof *a);
        if (!a) break;
        a->conn = r->conn;
        a->slot = &t;
        t.thread = plat_thread_try(io_call_thread, a);
        if (t.thread) return true;
        free(a);
        // On failure the line returns to the caller, which refuses the call and frees the line.
        t.line = nullptr;
        break;
    }
    return false;
}

static void io_line(mcp_reader *r, const char *start, size_t n)
{
    while (n && (*start == ' ' || *start == '\t')) start++, n--;
    if (!n) return;
    char *line = (char *)malloc(n + 1);
    if (!line) return;
    memcpy(line, start, n);
    line[n] = 0;
    // Any line whose text holds "tools/call" goes to a call thread. Every other message is
    // answered here, in arrival order, even while calls run.
    if (strstr(line, "\"tools/call\"")) {
        if (io_start_call(r, line)) return;
        io_refuse_call(r->conn, line);
        free(line);
        return;
    }
    jb_buf reply{};
    handle_text(r->conn, line, &reply, nullptr);
    free(line);
    io_send_reply(r->conn, &reply);
}

static void io_too_long(mcp_reader *r)
{
    jb_buf reply{};
    // The id is null because the message was never parsed.
    mcp_error(&reply, nullptr, -32700, "message too long", nullptr);
    io_send_reply(r->conn, &reply);
    // The rest of the line is dropped up to its newline; lines_feed clears skipping when that
    // newline is in the same block.
    r->skipping = 1;
    r->len = 0;
}

static bool io_room(mcp_reader *r, size_t more)
{
    // One spare byte is kept beyond the data, and growth is to twice the need. For example, 100
    // bytes held plus 50 more gives a capacity of 302.
    if (r->len + more + 1 <= r->cap) return true;
    size_t cap = (r->len + more + 1) * 2;
    char *b = (char *)realloc(r->buf, cap);
    if (!b) return false;
    r->buf = b;
    r->cap = cap;
    return true;
}

void lines_feed(mcp_reader *r, const char *bytes, size_t len)
{
    while (len) {
        const char *nl = (const char *)memchr(bytes, '\n', len);
        // take runs through the newline, or to the end of the bytes when the line goes on in a
        // later call.
        size_t take = nl ? (size_t)(nl - bytes) + 1 : len;
        if (r->skipping) {
            // The newline ends the dropped line, and the next line is read normally.
            if (nl) r->skipping = 0;
        } else if (r->len + take - (nl ? 1 : 0) > IO_LINE_MAX) {
            io_too_long(r);
            if (nl) r->skipping = 0;
        } else if (!io_room(r, take)) {
            if (!r->no_memory) fprintf(stderr, "kr5sim: out of memory reading a message: it is dropped\n");
            r->no_memory = 1;
            // When the buffer cannot grow, what was buffered is dropped, and so is the rest of the
            // line if it goes on later. The notice is printed once per reader.
            r->len = 0;
            r->skipping = !nl;
        } else {
            memcpy(r->buf + r->len, bytes, take);
            r->len += take;
            if (nl) {
                // n drops the newline and any CR before it, so CR LF lines work. For example, a
                // 9-byte "{\"a\":1}\r\n" gives n 7.
                size_t n = r->len - 1;
                if (n && r->buf[n - 1] == '\r') n--;
                // len is reset before io_line, which copies the line out of buf before anything
                // else is fed.
                r->len = 0;
                io_line(r, r->buf, n);
            }
        }
        bytes += take;
        len -= take;
    }
}

static void io_audit_end(mcp_conn *c)
{
    char client[80];
    plat_mutex_lock(c->lock);
    snprintf(client, sizeof client, "%s", c->client);
    plat_mutex_unlock(c->lock);
    // An end is audited only when initialize named a client; the name is copied under the lock.
    if (client[0] && audit_wants(2, "ai"))
        mcp_audit_client("ai.disconnect", client, i18n_mark("audit", "AI client disconnected (MCP)"), nullptr);
}

void lines_end(mcp_reader *r, int cancel)
{
    mcp_conn *c = r->conn;
    io_audit_end(c);
    plat_mutex_lock(c->lock);
    // Each running call gets the given cancel value before the joins, so a tool can stop early
    // instead of running to its end.
    for (mcp_slot &s : c->slots)
        if (s.running) s.cancel = cancel;
    plat_mutex_unlock(c->lock);
    // The calls are joined before mcp_free because each still uses the connection and may still
    // send on it.
    for (mcp_call_thread &t : r->calls) {
        if (t.thread) plat_thread_join(t.thread);
        t.thread = nullptr;
        free(t.line);
        t.line = nullptr;
    }
    mcp_free(c);
    r->conn = nullptr;
    free(r->buf);
    r->buf = nullptr;
    r->len = r->cap = 0;
}

// ---- standard input/output ------------------------------------------------------------------------

static void io_write_all(int fd, const char *p, size_t n)
{
    while (n) {
        ssize_t w = write(fd, p, n);
        // Interrupted writes are retried and partial writes continued; any other failure drops the
        // rest without a word.
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return;
        p += w;
        n -= (size_t)w;
    }
}

static void io_stdout_send(mcp_conn *c, const char *bytes, size_t len)
{
    // The lock keeps each message and its line feed together when several call threads answer at
    // once.
    plat_mutex_lock(c->lock);
    io_write_all(1, bytes, len);
    io_write_all(1, "\n", 1);
    plat_mutex_unlock(c->lock);
}

int ai_mcp_serve_stdio(const char *drive, const char *window_file)
{
    ai_tools_init(drive, window_file);
    ai_mcp_init();
    audit_init("mcp");
    audit_tr(1, 0, "system", "system.start", nullptr, nullptr, "MCP server started (standard input and output, in this process)");
    mcp_reader *r = new mcp_reader();
    r->conn = mcp_new(drive, window_file);
    if (!r->conn) {
        fprintf(stderr, "kr5sim: out of memory\n");
        delete r;
        return 1;
    }
    r->conn->send = io_stdout_send;
    r->conn->transport = "stdio";
    // The window file named in the notice is the given one, else the one from ai_twin_window_file.
    const char *file = window_file && *window_file ? window_file : ai_twin_window_file();
    fprintf(stderr,
            "kr5sim: MCP server on standard input and output (protocols %s and %s .. %s), machines in this process; "
            "the window's AI switch writes %s\n",
            "2026-07-28", "2024-11-05", "2025-11-25", file ? file : "");
    char *block = (char *)malloc(IO_BLOCK);
    // Reading stops at end of input or on a read error; if the block cannot be allocated, nothing
    // is read.
    while (block) {
        ssize_t n = read(0, block, IO_BLOCK);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        lines_feed(r, block, (size_t)n);
    }
    free(block);
    fprintf(stderr, "kr5sim: MCP client gone: ending\n");
    // Cancel value 1: the client's input ended.
    lines_end(r, 1);
    delete r;
    ai_tools_shutdown("the MCP server process it ran in ended (its client closed it)");
    audit_tr(1, 0, "system", "system.end", nullptr, nullptr, "MCP server ended (this process)");
    audit_close();
    return 0;
}

// ---- host sockets ---------------------------------------------------------------------------------

static void io_sock_send(mcp_conn *c, const char *bytes, size_t len)
{
    plat_mutex_lock(c->lock);
    const char *parts[2] = {bytes, "\n"};
    size_t sizes[2] = {len, 1};
    // One 30-second deadline covers both the message and its line feed.
    double deadline = plat_now() + 30;
    for (int i = 0; i < 2 && !c->send_broken; i++)
        if (!host_send_all(c->sock, parts[i], sizes[i], deadline)) c->send_broken = 1;
    plat_mutex_unlock(c->lock);
}

void ai_mcp_serve_socket(int sock, const char *first, size_t first_len, std::atomic<uint32_t> *stop)
{
    ai_mcp_init();
    mcp_reader *r = new mcp_reader();
    r->conn = mcp_new(nullptr, nullptr);
    if (!r->conn) {
        delete r;
        return;
    }
    r->conn->send = io_sock_send;
    r->conn->sock = sock;
    r->conn->transport = "host";
    // Bytes the host already read from the socket before handing it over are fed first.
    if (first && first_len) lines_feed(r, first, first_len);
    char *block = (char *)malloc(IO_BLOCK);
    // The loop ends on stop, a broken send, a closed peer or a receive error. With nothing to read
    // it waits up to 250 ms, so stop is noticed.
    while (block && !(stop && *stop) && !r->conn->send_broken) {
        long n = plat_recv(sock, block, IO_BLOCK);
        if (n > 0) {
            lines_feed(r, block, (size_t)n);
        } else if (n < 0 && plat_would_block()) {
            struct pollfd pf = {sock, POLLIN, 0};
            plat_poll(&pf, 1, 250);
        } else {
            break;
        }
    }
    free(block);
    // Cancel value 2: the connection closed.
    lines_end(r, 2);
    delete r;
}

// ---- the --mcp command line -----------------------------------------------------------------------

struct io_opts {
    bool standalone;
    int http_port;                // -1: none
    const char *token;            // given on the command line
    const char *token_file;
    const char *drive;
    const char *window_file;
};

static const char IO_USAGE[] =
    "kr5sim --mcp: unknown option %s (--standalone, --mcp-http PORT, --mcp-token T, --mcp-token-file FILE, --drive "
    "L0..L3, --window-file FILE, --workdir DIR, --host-idle S, --engine E)\n";

static int io_parse(int argc, char **argv, io_opts *o)
{
    // Returns -1 when serving should go on, or exit status 2 after printing why.
    o->http_port = -1;
    for (int i = 1; i < argc; i++) {
        const char *a = argv[i];
        // --mcp itself, and any repeat of it, is skipped.
        if (!strcmp(a, "--mcp")) continue;
        if (!strcmp(a, "--standalone")) {
            o->standalone = true;
            continue;
        }
        static const char *const valued[] = {"--mcp-http", "--mcp-token", "--mcp-token-file", "--drive",
                                             "--window-file", "--workdir", "--host-idle", "--engine"};
        int k = -1;
        // k is the option's index in valued. --host-idle and --engine are consumed here with no
        // effect; ai_relay_main gets the whole command line.
        for (int j = 0; j < 8; j++)
            if (!strcmp(a, valued[j])) k = j;
        if (k < 0 || i + 1 >= argc) {
            fprintf(stderr, IO_USAGE, a);
            return 2;
        }
        const char *v = argv[++i];
        if (k == 0) {
            char *end = nullptr;
            long port = strtol(v, &end, 10);
            // The whole argument must be a number from 0 to 65535, so "80x" or "" is refused.
            if (!*v || *end || port < 0 || port > 65535) {
                fprintf(stderr, IO_USAGE, a);
                return 2;
            }
            o->http_port = (int)port;
        } else if (k == 1) {
            o->token = v;
        } else if (k == 2) {
            o->token_file = v;
        } else if (k == 3) {
            o->drive = v;
        } else if (k == 4) {
            o->window_file = v;
        } else if (k == 5) {
            // --workdir takes effect at once, during parsing.
            progstore_set_root(v);
        }
    }
    if (o->drive && (strlen(o->drive) != 2 || o->drive[0] != 'L' || o->drive[1] < '0' || o->drive[1] > '3')) {
        fprintf(stderr, "kr5sim --mcp: --drive L0, L1, L2 or L3\n");
        return 2;
    }
    return -1;
}

// The token a client must show: the command line's, the environment's, a private file's, else a
// new one that only standard output sees.
static bool io_token(const io_opts *o, char *token, size_t size, bool *made)
{
    *made = false;
    if (o->token) {
        fprintf(stderr, "kr5sim --mcp: --mcp-token shows the token to every user of this computer (the process "
                        "list); FERROWVALE_MCP_TOKEN or --mcp-token-file FILE keep it private\n");
        snprintf(token, size, "%s", o->token);
        return true;
    }
    // The environment is tried before a token file; the first source that gives a token wins.
    if (plat_env("MCP_TOKEN", token, size)) return true;
    if (o->token_file) {
        struct stat st;
        char *body = nullptr;
        size_t len = 0;
        // The token file must be a regular file with no group or other permission bits. For
        // example, mode 0600 passes and 0644 fails.
        if (stat(o->token_file, &st) || !S_ISREG(st.st_mode) || (st.st_mode & 077)) {
            fprintf(stderr, "kr5sim --mcp: --mcp-token-file %s must be a file only you can read (chmod 600 it)\n",
                    o->token_file);
            return false;
        }
        if (!plat_read_regular(o->token_file, true, &body, &len)) {
            fprintf(stderr, "kr5sim --mcp: cannot read %s\n", o->token_file);
            return false;
        }
        // Only the first line counts, and an empty first line means no token.
        size_t n = strcspn(body, "\r\n");
        snprintf(token, size, "%.*s", (int)n, body);
        free(body);
        if (token[0]) return true;
        fprintf(stderr, "kr5sim --mcp: %s holds no token\n", o->token_file);
        return false;
    }
    *made = true;
    if (api_random_token(token, size) && token[0]) return true;
    fprintf(stderr, "kr5sim --mcp: no random source for the HTTP token\n");
    return false;
}

static std::atomic<uint32_t> io_interrupted{0};

static void io_on_interrupt(int)
{
    // The handler only sets the flag; io_serve_http's loop does the rest.
    io_interrupted = 1;
}

static int io_serve_http(const io_opts *o)
{
    char token[80];
    bool made = false;
    // A token problem ends with status 2 before anything starts.
    if (!io_token(o, token, sizeof token, &made)) return 2;
    ai_tools_init(o->drive, o->window_file);
    ai_mcp_init();
    audit_init("mcp");
    audit_tr(1, 0, "system", "system.start", nullptr, nullptr, "MCP server started (local HTTP, in this process)");
    snprintf(mcp_http_drive, sizeof mcp_http_drive, "%s", o->drive ? o->drive : "");
    int port = ai_mcp_http_start(o->http_port, token, o->window_file);
    if (port < 0) {
        fprintf(stderr, "kr5sim --mcp-http: cannot listen on port %d (in use?)\n", o->http_port);
        audit_close();
        return 2;
    }
    // The port actually bound, and the token when it was generated, go to standard output and are
    // flushed at once.
    printf("mcp-port %d\n", port);
    if (made) printf("mcp-token %s\n", token);
    fflush(stdout);
    fprintf(stderr, "kr5sim: MCP server (Streamable HTTP) on http://127.0.0.1:%d/mcp%s; Ctrl-C ends it\n", port,
            " (Authorization: Bearer <token>)");
    plat_on_interrupt(io_on_interrupt);
    while (!io_interrupted) {
        struct pollfd pf = {plat_interrupt_fd(), POLLIN, 0};
        // With no interrupt descriptor, polling zero descriptors just waits 100 ms between flag
        // checks.
        plat_poll(&pf, pf.fd >= 0 ? 1 : 0, 100);
        plat_interrupt_poll();
    }
    // The HTTP server stops, joining its threads and freeing its sessions, before the tools shut
    // down.
    ai_mcp_http_stop();
    ai_tools_shutdown("the MCP server process it ran in ended");
    audit_tr(1, 0, "system", "system.end", nullptr, nullptr, "MCP server ended (this process)");
    audit_close();
    return 0;
}

int ai_mcp_main(int argc, char **argv)
{
    io_opts o{};
    int bad = io_parse(argc, argv, &o);
    if (bad >= 0) return bad;
    // An HTTP port wins over --standalone; with neither, the command line goes to the relay.
    if (o.http_port >= 0) return io_serve_http(&o);
    if (o.standalone) return ai_mcp_serve_stdio(o.drive, o.window_file);
    return ai_relay_main(argc, argv);
}
