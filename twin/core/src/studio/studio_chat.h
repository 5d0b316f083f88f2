// The assistant's chat model (sch_): the conversation with a language model that uses the twin's
// tools, the provider connection (preset, base URL, model, key) with the model listing and the
// cloud agreement, the provider keys kept protected in "ai_keys.json", and the panel record the
// assistant window draws from. Window thread only; turns and listings run on one worker thread.
#pragma once

#include <cstddef>
#include <cstdint>

struct bridge_state_t;

// The window's services, any of them null.
struct sch_hooks_t {
    void (*wake)(void);                  // worker thread: have sch_poll run soon on the window thread
    char *(*context)(void);              // a new context text for the message, or null; the model frees it
    void (*access)(void);                // turns the window's AI access on before a turn
    bool (*protect)(const uint8_t *key, size_t len, uint8_t **out, size_t *out_len);
    bool (*unprotect)(const uint8_t *in, size_t len, uint8_t **out, size_t *out_len);
    void *spare;                         // stays null on this platform
    bool (*in_keyring)(void);            // the last protected key went to the desktop keyring
    bool (*ask)(const char *title, const char *text);   // yes/no; null counts as yes
    const char *dir;                     // the self-test's folder, or null
    bool (*forget)(const uint8_t *in, size_t len);      // drops the keyring item a protected form names
    int (*view_open)(const char *path, const char *title);   // the picture viewer
    void (*view_end)(void);
};

// One conversation item as the view shows it; texts point into the model until it changes.
struct sch_item_t {
    int32_t kind;        // 0 you, 1 AI, 2 tool call, 3 result, 4 failure, 5 picture, 6 stopped, 7 error
    int32_t colour;      // index for sch_colour
    const char *label;
    const char *text;
    const char *tool;
    const char *path;    // the picture file, "" when none
    int32_t width, height;
    int32_t number;      // picture number, -1 when not a picture
    const char *caption;
    const char *alt;
};

struct sch_panel_t {
    uint32_t rev;            // moves whenever any other field changed
    uint32_t conversation;   // moves when the view must show the items again from the first
    int32_t count;
    int32_t preset;
    char base[300];
    char model[128];
    uint32_t models_rev;
    uint32_t key_rev;        // moves when the view must empty its key box
    char key_hint[160];
    bool key_ok;
    bool attach;
    bool busy;
    bool send_ok, stop_ok, list_ok, new_ok;
    char status[1400];
    int32_t policy;
};

void sch_init(const sch_hooks_t *hooks);
void sch_poll(void);
void sch_end(void);

const sch_panel_t *sch_panel(void);
bool sch_item(int index, sch_item_t *out);
uint32_t sch_colour(int index);   // 0xRRGGBB
const char *sch_label(int number);
char *sch_transcript(void);       // the caller frees it
bool sch_busy(void);
int sch_turns(void);
int sch_pictures(void);
bool sch_ready(void);
bool sch_attached(void);
int sch_policy(void);
char *sch_context(const char *name, const char *text, const bridge_state_t *s);   // the caller frees it

bool sch_send(const char *text);
void sch_stop(void);
void sch_new(void);
void sch_open_picture(int number);
void sch_set_attach(bool on);
void sch_set_policy(int policy);

// The provider connection (studio_chat_conn.cpp).
int sch_presets(void);
const char *sch_preset_label(int index);
int sch_models(void);
const char *sch_model_at(int index);
void sch_set_preset(int index);
void sch_set_base(const char *text);
void sch_set_model(const char *text);
void sch_set_key(const char *text);
void sch_list_models(void);
void sch_save_key(void);
bool sch_cloud_question(char *name, size_t size);
void sch_cloud_agree(void);
bool sch_use_local(void);
void sch_use(int preset, const char *base, const char *model, const char *key);
