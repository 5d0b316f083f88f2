// The chat model's private state, shared by studio_chat.cpp (conversation, worker, key file) and
// studio_chat_conn.cpp (presets, connection check, listing, cloud agreement, saving keys) only.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "ai/ai_agent.h"
#include "foundation/json.h"
#include "studio/studio_chat.h"

struct ai_session;
struct ai_host_client;
struct plat_mutex;
struct plat_thread;

namespace chat {

struct preset {
    const char *id, *label, *protocol, *base, *model;
    bool needs_key;
};
enum { PRESETS = 9, CUSTOM = 8 };
extern const preset presets[PRESETS];

struct event {
    int kind;
    char *a, *b;
    event *next;
};

struct entry {
    int kind;
    char *tool, *text, *display;
    char path[1024];
    int width, height, number;
};

struct state {
    bool started;
    plat_mutex *lock;
    ai_session *session;
    ai_agent *agent;
    plat_thread *thread;

    int job;                    // 0 a turn, 1 a model listing
    std::atomic<int> cancel;
    bool busy;                  // window thread only
    bool done;                  // under the lock
    bool result;
    char *message, *context;
    char error[600];
    ai_model_cfg active;
    jb_buf listing;
    event *head, *tail;
    int turns, listed;

    int preset;
    char base[300], model[128], key[400];
    char **choices;
    int nchoices, choices_cap;
    bool direct;
    ai_model_cfg direct_cfg;
    bool saved_key;

    bool attach;
    int policy;
    int status, number;
    char detail[600];
    uint32_t conversation, key_rev, models_rev;
    int32_t serial;
    sch_panel_t panel, published;

    entry *items;
    int count, cap, next_picture, kept;
    unsigned file_counter;
    char folder[700], control[800];
    ai_host_client *host;
    bool host_failed;
    sch_hooks_t hooks;
};
extern state s;

char *copy(char *dst, size_t size, const char *src);   // cut at a whole UTF-8 character
void set_status(int code, int number, const char *detail);
void panel_done(void);
bool start(int job);

// The key file (studio_chat.cpp).
bool key_load(const char *id, char out[400]);
bool key_save(const char *id, const char *key);

// The connection (studio_chat_conn.cpp).
void preset_show(int index, const char *base, const char *model);
bool model_now(bool need_model);
void key_check(void);
void listing_done(void);
void choices_clear(void);
bool needs_key(void);

}  // namespace chat
