// The assistant's tool host: the tool table every listing comes from, the one dispatcher every
// tool call goes through, the context of one call, the tool pool every call shares, and the
// operations that look after the pool from outside.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "ai/ai_machines.h"
#include "ai/ai_session.h"
#include "ai/ai_twin.h"
#include "foundation/json.h"

struct ai_run;
struct ai_shape_pt;
struct plat_mutex;

typedef void (*ai_progress_fn)(const void *ctx, const char *text);
// One tool call: true with the MCP tool result in out; false with the reason in err.
typedef bool (*ai_tools_call_fn)(ai_session *s, const char *name, const json_node *args, jb_buf *out,
                                 ai_progress_fn progress, const void *ctx, std::atomic<int> *cancel, char *err,
                                 size_t size);

// The context of one tool call; zero-filled before every call.
struct ai_call {
    ai_session *session;
    json_node *args;              // an object, or null
    jb_buf out;                   // the structured result
    char text[1500];
    uint8_t is_error;             // a success marked as an error result
    char error[800];
    ai_progress_fn progress;
    const void *progress_ctx;
    std::atomic<int> *cancel;     // non-zero: the client cancelled the call
    ai_machine *machine;          // the slot held, or null
    uint32_t call_no;
    char twin_error[600];
    jb_buf image;                 // base64 of one PNG
    jb_buf issues;                // the preview's issues of the program
    uint8_t keep_twin;            // handed to a run: not let go after the handler
    uint8_t released;             // let go of its machine
    char client[64];
    uint8_t window_ui;            // acts for the window's own user interface
    char machine_name[24];
    jb_buf machine_json;          // the machine block of the result
    char notice[1400];
    char machine_override[24];    // a machine the handler forced (a hidden copy)
    char corr[32];                // "c%lx-%d": this process's id and the call number
    const char *tool;
    uint8_t hidden;               // the machine used is a hidden copy of another
    // Kept for particular tools.
    char started_from[240];
    char detail[700];
    char fit[700];
    uint8_t no_wait;              // start and answer at once
    int32_t shape_count;          // the program's check points
    ai_shape_pt *shape_points;
    double *shape_heights;        // the workpiece's top at each before the run
    double shape_tol;             // the stock's resolution, mm
    char shape_source[64];
};

// Nonzero: success; 0: failed with the call's error set.
typedef int (*ai_tool_fn)(ai_call *c);

enum { AI_HINT_READ_ONLY = 1, AI_HINT_DESTRUCTIVE = 1 << 8, AI_HINT_IDEMPOTENT = 1 << 16 };

// One row of the tool table.
struct ai_tool {
    const char *name;
    const char *title;
    const char *description;
    const char *input_schema;     // literal JSON
    const char *output_schema;    // literal JSON, or null
    uint32_t hints;               // read-only, destructive, idempotent: one byte each
    ai_tool_fn handler;
};

enum { AI_TOOL_COUNT = 46 };
// Not const only so that tests can put a handler of their own in a row.
extern ai_tool tools[AI_TOOL_COUNT];
// The handler of a row whose tool is not in the program yet: it fails every call.
extern ai_tool_fn const ai_tool_stand_in;

enum { AI_MACHINES = 16, AI_RUNS = 16 };

// The tool pool: one per process, guarded by its mutex.
struct ai_pool {
    plat_mutex *lock;
    plat_mutex *manual_lock;      // the manual keeps one loaded language per process
    char drive_model[8];          // for new practice machines; empty: the program's own
    char window_file[700];        // the window's control file; empty: "ai.json" in the state folder
    ai_machine machines[AI_MACHINES];
    ai_run *runs[AI_RUNS];
    uint32_t run_counter;
    uint32_t call_counter;
    uint8_t host;                 // this process is the twin host: machine generations are kept
    std::atomic<uint32_t> frees[AI_MACHINES];   // each slot's lettings go: a call waiting for it sleeps on its count
};

extern ai_pool pool;

// Sets the pool up on the first call (its mutexes); the first drive model and window file given
// stay for the life of the process.
void ai_tools_init(const char *drive, const char *window_file);
void ai_tools_host(int on);
bool ai_tools_busy(void);
void ai_tools_describe(jb_buf *b);   // {"machines":[...],"runs":[...]}
bool ai_tools_stop_run(const char *id);
bool ai_tools_close_machine(const char *name, const char *reason);
void ai_tools_mark_ended(const char *reason);
void ai_tools_shutdown(const char *reason);   // null: "the server ended"

bool ai_tools_call(ai_session *s, const char *name, const json_node *args, jb_buf *out, ai_progress_fn progress,
                   const void *ctx, std::atomic<int> *cancel, char *err, size_t size);
// {"tools":[...]} for an MCP protocol version (null: none negotiated).
void ai_tools_list(jb_buf *b, const char *version);
const char *ai_grbl_error(int code);   // the controller's text for "error:N", or null
const char *ai_grbl_alarm(int code);   // the same for "ALARM:N"

// The step that reads a named program file: the text (the caller frees it) and its line feeds,
// or null with the reason.
char *ai_program_read(const char *path, int *line_feeds, char *err, size_t size);
// Whether the text reads as G-code; false with the reason naming the path.
bool ai_program_check(const char *path, const char *text, size_t len, char *err, size_t size);
