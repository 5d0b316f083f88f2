// The assistant's tool host as the window reaches it in-process: sessions, one tool call, the
// shutdown at close and the window's control file.
#pragma once

#include <atomic>
#include <cstddef>

struct ai_session;
struct json_node;
struct jb_buf;

typedef void (*ai_progress_fn)(const void *ctx, const char *text);
// One tool call: true with the MCP tool result in out; false with the reason in err.
typedef bool (*ai_tools_call_fn)(ai_session *s, const char *name, const json_node *args, jb_buf *out,
                                 ai_progress_fn progress, const void *ctx, std::atomic<int> *cancel, char *err,
                                 size_t size);

ai_session *ai_session_new(const char *drive, const char *control_file);   // null on failure
void ai_session_via(ai_session *s, const char *via);   // at most 15 characters, "mcp" when empty
void ai_session_window_ui(ai_session *s, bool on);
void ai_session_free(ai_session *s);   // null allowed
bool ai_tools_call(ai_session *s, const char *name, const json_node *args, jb_buf *out, ai_progress_fn progress,
                   const void *ctx, std::atomic<int> *cancel, char *err, size_t size);
void ai_tools_shutdown(const char *reason);
const char *ai_twin_window_file(void);   // "ai.json" in the state folder, null without one
