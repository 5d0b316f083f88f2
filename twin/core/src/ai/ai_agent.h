// The chat agent: one conversation of a language model (an OpenAI-style or an Anthropic provider)
// that uses the assistant's own tools, in this process or through the twin host.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "foundation/json.h"

struct ai_session;

// A provider, its address, model and key; copied into the agent.
struct ai_model_cfg {
    char provider[16];     // "openai" or "anthropic"
    char base[300];        // the API's base address, e.g. ending in "/v1"
    char model[128];
    char key[400];         // may be empty for local servers
    int max_tokens;        // below 1: 4096 (anthropic only)
    double timeout_s;      // per request; 0 or less: 300
};

struct ai_agent_call {
    char id[96];
    char name[64];
    char *args;            // JSON text
};

struct ai_agent_result {
    char id[96];
    char name[64];
    char *text;
    char *picture;         // base64 PNG, or null
    bool is_error;
};

enum { AI_MSG_USER = 0, AI_MSG_ASSISTANT = 1, AI_MSG_RESULTS = 2 };

struct ai_agent_msg {
    int kind;
    char *text;
    ai_agent_call *calls;
    int ncalls;
    ai_agent_result *results;
    int nresults;
};

// Tool calls through someone else (the twin host's client): the shape of ai_host_client_call.
typedef bool (*ai_agent_tool_fn)(void *user, const char *tool, const json_node *args, jb_buf *result,
                                 const std::atomic<int> *cancel, char *msg, size_t size);

struct ai_agent {
    ai_session *session;
    ai_agent_tool_fn tool_fn;
    void *tool_user;
    ai_model_cfg cfg;
    ai_agent_msg *msgs;
    int count, cap;
    char *tools_anthropic;
    char *tools_openai;
    uint64_t context_hash;    // of the window context last sent; 0 when none
};

// Event kinds of a turn.
enum { AI_EV_TEXT = 0, AI_EV_CALL = 1, AI_EV_RESULT = 2, AI_EV_ERROR = 3, AI_EV_WAIT = 4 };
typedef void (*ai_agent_event_fn)(void *user, int kind, const char *name, const char *text);

ai_agent *ai_agent_new(ai_session *s, const ai_model_cfg *cfg);   // null when out of memory
void ai_agent_tools(ai_agent *a, ai_agent_tool_fn fn, void *user);
void ai_agent_model(ai_agent *a, const ai_model_cfg *cfg);       // the conversation stays
void ai_agent_clear(ai_agent *a);
void ai_agent_free(ai_agent *a);                                 // null allowed
int ai_agent_messages(const ai_agent *a);                        // 0 for null
// One turn: true when the model gave its final answer.
bool ai_agent_turn(ai_agent *a, const char *user_text, const char *context, ai_agent_event_fn ev, void *ev_user,
                   std::atomic<int> *cancel, char *err, size_t size);
// The provider's model ids as a JSON array of strings.
bool ai_models_list(const ai_model_cfg *cfg, jb_buf *out, const std::atomic<int> *cancel, char *err, size_t size);
// ai_agent_tools' function for a twin host client (user: the ai_host_client).
bool host_tool(void *user, const char *tool, const json_node *args, jb_buf *result, const std::atomic<int> *cancel,
               char *msg, size_t size);
// Whether an address may carry an API key: https, or plain http to this computer's own address.
bool ai_key_route_ok(const char *base);
