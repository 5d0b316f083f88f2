// The MCP server: JSON-RPC 2.0 messages from AI clients answered with the tool table, the
// resources and the prompts (ai_mcp.cpp, ai_mcp_res.cpp), carried over standard input/output and
// the twin host's sockets (ai_mcp_io.cpp) or Streamable HTTP (ai_mcp_http.cpp).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "foundation/json.h"

struct ai_session;
struct plat_mutex;
struct mcp_conn;

enum { MCP_SLOTS = 32, MCP_LIVE = 96 };

// Writes one whole message; the transport adds the line feed.
typedef void (*mcp_send_fn)(mcp_conn *c, const char *bytes, size_t len);

struct mcp_slot {
    uint8_t running;
    char id[80];                  // the request's id as JSON text
    std::atomic<int> cancel;      // 1: cancelled by the client or its input ended; 2: connection closed
};

// One MCP connection: a client over standard input/output or a host socket, one HTTP session, or
// the shared stateless HTTP endpoint.
struct mcp_conn {
    ai_session *session;
    char protocol[16];            // negotiated by initialize; empty until then
    plat_mutex *lock;             // the slots, the counters and the texts below
    mcp_slot slots[MCP_SLOTS];
    mcp_send_fn send;             // null for transports that only answer (HTTP)
    int sock;                     // a host socket, else -1
    std::atomic<int> send_broken;
    char client[80];
    char client_version[40];
    const char *transport;        // "stdio", "host" or "http"
    uint32_t calls;
    char last_tool[48];
    double last_call;             // UTC seconds; 0: none
    double started;               // UTC seconds
    double last_active;           // monotonic seconds (HTTP)
    char session_id[40];
    int32_t in_use;
    uint8_t closed;
};

// The facts of an HTTP request that the answer depends on.
struct mcp_request {
    int32_t is_http;
    char version[40];             // MCP-Protocol-Version
    char method[80];              // Mcp-Method
    char name[300];               // Mcp-Name
    int32_t status;               // 200 unless the handling chose 400 or 404
    uint8_t sse;                  // the reply is an event stream
};

void ai_mcp_init(void);
mcp_conn *mcp_new(const char *drive, const char *window_file);   // null when out of memory
void mcp_free(mcp_conn *c);                                        // its calls joined first

// One incoming text answered into reply (left empty when nothing is to be answered); rq null
// outside HTTP.
void handle_text(mcp_conn *c, const char *text, jb_buf *reply, mcp_request *rq);
void handle(mcp_conn *c, json_node *msg, jb_buf *reply, mcp_request *rq);
// A tools/call request: its result, or false with the reason and its error code.
bool call_tool(mcp_conn *c, const char *id, json_node *params, jb_buf *result, char *reason, size_t size, int *code);
// The dispatcher's progress callback; ctx is the call's own record.
void progress(const void *ctx, const char *text);
// The error answer of a request whose id is JSON text ("null" when none).
void mcp_error(jb_buf *b, const char *id, int code, const char *message, const char *data);
// An audit record of an AI client (category "ai", via "mcp"): English, then translated.
void mcp_audit_client(const char *action, const char *client, const char *english, const char *data);
// The clients for the twin host's status: a JSON array.
void ai_mcp_describe(jb_buf *b);
const char *ai_instructions(void);

// ---- resources and prompts (ai_mcp_res.cpp) ---------------------------------------------------
void ai_resources_list(jb_buf *b);
bool ai_resources_read(const char *uri, jb_buf *b, char *reason, size_t size);
void ai_prompts_list(jb_buf *b);
bool ai_prompts_get(const char *name, const json_node *args, jb_buf *b, char *reason, size_t size);
// A material code's text as the machine description names it; null for another code.
const char *ai_material_text(const char *code);

// ---- line transports and the command line (ai_mcp_io.cpp) --------------------------------------
enum { MCP_CALL_THREADS = 64 };

struct plat_thread;
struct mcp_call_thread {
    plat_thread *thread;
    char *line;
    std::atomic<int> done;
};

// One line-delimited connection: the bytes not yet consumed and the calls running on threads.
struct mcp_reader {
    mcp_conn *conn;
    char *buf;
    size_t len, cap;
    uint8_t skipping;             // the rest of a line too long to take is being dropped
    uint8_t no_memory;            // the buffer could not grow: told once
    mcp_call_thread calls[MCP_CALL_THREADS];
};

// Handles every complete line of the received bytes; tools/call lines run on call threads.
void lines_feed(mcp_reader *r, const char *bytes, size_t len);
// Ends the connection: cancels its calls with the value, joins them and frees the connection.
void lines_end(mcp_reader *r, int cancel);
int ai_mcp_serve_stdio(const char *drive, const char *window_file);
// Serves a twin host's accepted socket until it closes, a send breaks or *stop turns nonzero.
void ai_mcp_serve_socket(int sock, const char *first, size_t first_len, std::atomic<uint32_t> *stop);
int ai_mcp_main(int argc, char **argv);   // --mcp, with the rest of the command line

// ---- Streamable HTTP (ai_mcp_http.cpp) --------------------------------------------------------
extern char mcp_http_drive[8];            // the drive model of new sessions; set before starting
int ai_mcp_http_start(int port, const char *token, const char *window_file);   // the port, or -1
void ai_mcp_http_stop(void);
