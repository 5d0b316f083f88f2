// Lockstep API: what the server (api.cpp) and its request table (api_req.cpp) share. Not for
// other modules, apart from the tests of the collection buffers.
#pragma once

#include <cstddef>
#include <cstdint>

#include "foundation/json.h"

enum { API_SLOTS = 9 };
static const size_t API_COLLECT_MAX = (size_t)64 << 20;   // per buffer; beyond it items are dropped

// Items that are JSON values, comma-separated, so that an answer wraps them in brackets.
struct api_coll {
    jb_buf b;
    uint64_t dropped;
};

struct api_run {
    uint8_t running;
    char what[10];            // the condition, "t" for time only
    char state[12];           // the wanted state for "state"
    int32_t id;               // the manual line for "answered"
    uint8_t stuck;            // the controller was off or in a stop state when the run began
    uint64_t target;
    uint8_t met;
    double deadline;          // monotonic seconds, 0 for none
    uint32_t breaks;          // break count at start
    uint64_t blocks;          // planner blocks started at start
};

struct api_client {
    uint8_t used;
    int32_t fd;
    uint8_t control, own, authed, closing;
    jb_buf in;
    jb_buf out;
    size_t sent;
    api_coll lines, samples, curves, events, patches;
    uint8_t want_samples, want_curves;
    api_run run;
    char name[64];
    double confirmed_until;   // control clients: changes pass before this monotonic time
    uint32_t ask_id;          // this client's question to the user, 0 when none
    double opened;            // the API's wall clock at the accept: the hello must come within 5 s
};

extern api_client *api_cur;   // the client whose request is being answered

// Appends one item; false (and counted as dropped) when the buffer would pass the cap.
bool api_collect(api_coll *c, const char *item, size_t len, size_t cap = API_COLLECT_MAX);

// ---- answer writers: all append to api_cur's output ---------------------------------------------
void api_put(const char *bytes, size_t len);
void api_puts(const char *text);
void api_putf(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void api_put_str(const char *text);                  // as a JSON string
void api_put_strn(const char *text, size_t len);
void api_put_json(const jb_buf *b);                  // an already written JSON value
void api_answer_ok_begin(void);                      // {"ok":true,"t":...,"state":"..."
void api_answer_end(void);                           // }\n
void api_answer_ok(void);                            // an answer of the head alone
inline const char *api_bool(bool b) { return b ? "true" : "false"; }
void api_answer_error(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void api_answer_take(void);

// ---- runs --------------------------------------------------------------------------------------
// Starts a run of s seconds (checked by the caller); for "until" the condition is given, and the
// run answers at once when it already holds.
void api_start_run(double s, const char *what, const char *state, int32_t id, double wall);
bool api_condition_known(const char *what);
const char *api_state_name(void);                    // "Off" when the controller is off
bool api_stuck(void);                                // off, or in Alarm, E-stop or Off

// ---- the request table (api_req.cpp) ------------------------------------------------------------
void api_request(json_node *root, const char *cmd);  // one request of an authenticated client
// ---- the set-up, workpiece and analysis requests (api_stock.cpp) --------------------------------
bool api_stock_request(json_node *root, const char *cmd);   // false when cmd is not one of them
bool api_fmi_request(json_node *root, const char *cmd);     // the FMI view's (fmi.cpp)
double api_since_listen(void);                       // monotonic seconds since the listener opened
void api_want_quit(void);

// ---- slots, for the control port (api_control.cpp) ----------------------------------------------
api_client *api_slot(int i);                         // 0 the lockstep client, 1..8 control clients
void api_client_open(api_client *c, int fd);         // reset as freshly accepted
void api_client_drop(api_client *c);
bool api_client_read(api_client *c);                 // false when the connection is gone
void api_client_flush(api_client *c);
void api_client_requests(api_client *c);             // its complete lines, as far as they may go
void api_client_run(api_client *c);                  // answers its pending run once it is over
// What the control port adds to the server (api_control.cpp).
bool api_control_hello(const api_client *c, const char *token);   // the token fits the listener
bool api_control_gate(json_node *root, const char *cmd);          // true when answered or refused
void api_control_dropped(const api_client *c);                    // its question ends with it
