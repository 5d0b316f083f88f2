// Settings model: the table of the preferences the settings window edits, a working copy of their
// values while the window is open, and what Apply, the buttons and the About page do. No window
// code; the window and the program reach it through the host record. Window thread only.
#pragma once

#include <cstddef>
#include <cstdint>

struct json_node;

// One row of the field table.
struct spf_item {
    int page;                     // 0 General … 5 About
    int kind;                     // 0 choice, 1 check, 2 integer, 3 number, 4 text, 5 folder, 6 button, 7 note
    const char *key;              // null for buttons and notes (row 24 excepted)
    const char *label_ctx, *label;
    const char *choice_ctx;
    const char *const *choices;   // null-terminated English labels, or null
    const char *values;           // stored values separated by "|", or null
    double def_num;               // integers, numbers, checks, the index of plain choices
    const char *def_text;         // texts, folders and the stored default of special lists
    int action;                   // 0 none, 1 to 12
    int list;                     // 0 none, 1 languages, 2 regions, 3 unit systems
    int as_above;                 // an audit category row: the window indents it
};

// What the window draws for one row; rewritten by each spf_field call.
struct spf_field_t {
    int page;              // -1 in the empty view
    int kind;              // 0 choice, 1 text, 2 number, 3 check, 4 button, 5 folder, 6 note
    const char *key;
    const char *label;
    const char *button;    // "Browse…" for folders, "Show" for masked texts, else null
    int choices;
    int selection;         // choices and checks, else -1
    const char *value;
    uint8_t enabled, as_above, integer, read_only, mono;
    const char *hint;
    uint8_t masked;        // a secret: shown as dots until the user asks to see it
};

// The window's services; any of them may be null and the model skips what needs it.
struct spf_host_t {
    bool selftest;
    void (*on_log)(const char *line);
    void (*on_applied)(void);
    void (*on_audit_log)(void);
    void (*on_activity)(void);
    void (*on_assistant)(void);
    void (*on_connect)(void);
    void (*ai_set)(bool on);
    bool (*ai_get)(void);
    void (*on_factory_reset)(void);
    void (*on_browse)(int row, const char *title, const char *current);
    void (*on_open_folder)(const char *path);
    bool (*on_copy)(const char *text);
    bool (*on_region_name)(const char *tag, char *buf, size_t size);
};

const spf_item *spf_item_at(int row);   // null outside 0 to 44

void spf_open(const spf_host_t *host, int page);
void spf_cancel(void);
int spf_apply(void);   // 1 when the settings file was written
// An assistant's request "key=value;key=value;…": the parts naming a row it may change and a value
// the row takes are set, the others logged as not taken; then applied and saved as the
// assistant's change. The apply's result.
int spf_ai_request(const char *text);
const char *spf_text(int index);
const char *spf_page_name(int index);
int spf_page(void);
void spf_set_page(int page);
int spf_fields(void);
const spf_field_t *spf_field(int row);
const char *spf_choice(int row, int index);
int spf_find(const char *key);
bool spf_set(int row, const char *text);
bool spf_choose(int row, int index);
bool spf_action(int row);
void spf_folder_chosen(int row, const char *path);
const char *spf_note(void);
int spf_note_kind(void);
int spf_rev(void);
int spf_texts_rev(void);

// For tests: the monotonic clock of the factory reset's two clicks, and the twin host's answer to
// {"cmd":"status"} (a parsed answer the model frees, or null); null restores the program's own.
void spf_set_clock(double (*now)(void));
void spf_set_host_status(json_node *(*status)(void));
