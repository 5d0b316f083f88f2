// The assistant's tool host as the window reaches it in-process: sessions, one tool call, the
// shutdown at close; the context of one tool call and the tool pool every call shares.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "ai/ai_machines.h"
#include "ai/ai_session.h"
#include "ai/ai_twin.h"
#include "foundation/json.h"

struct ai_run;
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
    char error[800];
    ai_progress_fn progress;
    const void *progress_ctx;
    std::atomic<int> *cancel;     // non-zero: the client cancelled the call
    ai_machine *machine;          // the slot held, or null
    uint32_t call_no;
    char twin_error[600];
    uint8_t keep_twin;            // handed to a run: not let go after the handler
    uint8_t released;             // let go of its machine
    char client[64];
    uint8_t window_ui;            // acts for the window's own user interface
    char machine_name[24];
    char notice[1400];
    jb_buf image;                 // base64 of one PNG
    jb_buf issues;                // the preview's issues of the program
    char started_from[240];
    char detail[700];
    char fit[700];
    uint8_t is_error;             // a success marked as an error result
    char machine_override[24];    // a machine the handler forced (a hidden copy)
    const char *tool;
    uint8_t no_wait;              // start and answer at once
    int32_t shape_count;          // the shape's sample points
    double *shape_points;         // x, y pairs
    double *shape_heights;
    char shape_source[64];
    char corr[32];                // "c%lx-%d": this process's id and the call number
    jb_buf machine_json;          // the machine block of the result
};

enum { AI_MACHINES = 16, AI_RUNS = 16 };

// The tool pool: one per process, guarded by its mutex.
struct ai_pool {
    plat_mutex *lock;
    char drive_model[8];          // for new practice machines; empty: the program's own
    char window_file[700];        // the window's control file; empty: "ai.json" in the state folder
    ai_machine machines[AI_MACHINES];
    ai_run *runs[AI_RUNS];
    uint32_t run_counter;
    uint32_t call_counter;
    uint8_t host;                 // this process is the twin host: machine generations are kept
};

extern ai_pool pool;

// Sets the pool up on the first call (its mutex); the first drive model and window file given
// stay for the life of the process.
void ai_tools_init(const char *drive, const char *window_file);
void ai_tools_host(int on);

ai_session *ai_session_new(const char *drive, const char *control_file);   // null on failure
void ai_session_via(ai_session *s, const char *via);   // at most 15 characters, "mcp" when empty
void ai_session_window_ui(ai_session *s, bool on);
void ai_session_free(ai_session *s);   // null allowed
bool ai_tools_call(ai_session *s, const char *name, const json_node *args, jb_buf *out, ai_progress_fn progress,
                   const void *ctx, std::atomic<int> *cancel, char *err, size_t size);
void ai_tools_shutdown(const char *reason);
