// The background tool runner: one assistant tool call at a time on the thread "studio tool call",
// its result handed to the caller's completion on the window thread; and the program generation
// requests built on it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "ai/ai_tools.h"

struct bridge_state_t;
struct json_node;

// Called on the window thread with exactly one of result and error non-null (the error never
// empty); both belong to the runner and live only during the call.
typedef void (*sgn_done_fn)(uintptr_t value, const char *result, const char *error);

struct sgn_host_t {
    void (*line)(const char *text);   // a console and editor log line
    void (*wake)(void);               // on the runner thread when a call finished
    const char *folder;               // the self-test's AI folder, else null
    ai_tools_call_fn call;            // the tool call; null: ai_tools_call
};

void sgn_init(const sgn_host_t *host);
bool sgn_tool_start(const char *name, const char *args_json, sgn_done_fn done, uintptr_t value);
bool sgn_tool_start_ui(const char *name, const char *args_json, sgn_done_fn done, uintptr_t value);
bool sgn_tool_busy(void);
void sgn_tool_cancel(void);
void sgn_tool_progress(char *dst, size_t n);
bool sgn_optimize(const char *args_json);
void sgn_poll(void);
void sgn_end(void);
bool sgn_abandoned(void);   // a call still ran 30 s after sgn_end asked it to stop
void tc_progress(const void *ctx, const char *text);
void sgn_line(const char *text);   // through the host line function, when there is one
bool sgn_has_line(void);

// ---- generation requests ----------------------------------------------------------------------------

void blank_size(const bridge_state_t *state, double size[3]);
bool sgn_template(const bridge_state_t *state, unsigned kind, char *buf, size_t n);
void info_set(void);
bool features_ok(const json_node *features, const bridge_state_t *state, char *why, size_t n);
bool generate_call(const char *key, const char *items_json, const char *nest_json, const char *name, const char *title,
                   const char *description, bool verify, const bridge_state_t *state, char *why, size_t n);
char *gen_line(json_node *p, const char *name, bool trial, char *out, size_t size);   // out: 2,400 bytes
void gen_done(uintptr_t value, const char *result, const char *error);
void check_done(uintptr_t value, const char *result, const char *error);
const char *sgn_last_result(const char **name, int *seq);
const char *sgn_last_check(int *seq);
bool sgn_checking(void);
