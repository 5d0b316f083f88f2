// The program editor's model: the editor's text beside the machine's program. The main frame's
// tick feeds it snapshots, programs, profiles, lint reports and log lines; the window's tool runner
// hands it generated and optimised programs. It drives the page's two Scintilla views only through
// the message functions of its hooks. Window thread only.
#pragma once

#include <cstddef>
#include <cstdint>

struct bridge_state_t;
struct bridge_profile_t;
struct lint_report_t;
struct jb_buf;

// The page's side of the editor; every field but sci_editor may be null.
struct sed_hooks_t {
    void *page;
    long (*sci_editor)(void *page, unsigned message, unsigned long wparam, long lparam);
    long (*sci_compare)(void *page, unsigned message, unsigned long wparam, long lparam);
    int (*h_scale)(int pixels);
    const char *mono_face;
    int font_size;
    const char *sans_face;
    void (*h_log)(const char *line);
    void (*h_start)(void);
    void (*h_open)(void);
    void (*h_relayout)(void);
    void (*h_focus_machine)(void);
    void (*h_focus_editor)(void);
    void (*h_pauses_changed)(void);
    void (*h_generate)(void);
    void (*h_status)(void);
    void (*h_later)(int kind, int ms);
    void (*h_find_box)(int kind, const char *text);
    void (*h_menu)(int line, int x, int y);
    void (*h_save_file)(const char *suggested_name);
    bool (*h_optimize)(const char *text, const char *name, const char *arguments);
    bool (*h_tool_busy)(void);
    int (*h_tool_progress)(char *buf, size_t size);
    void (*h_tool_cancel)(void);
};

enum { SED_COLOURS = 39 };   // palette entries, 0xRRGGBB

// Key codes beside the printable keys (their upper-case ASCII codes), and modifier bits.
enum {
    SED_KEY_ENTER = 256, SED_KEY_ESC = 257, SED_KEY_BACKSPACE = 258, SED_KEY_DELETE = 259, SED_KEY_UP = 260,
    SED_KEY_DOWN = 261, SED_KEY_LEFT = 262, SED_KEY_RIGHT = 263, SED_KEY_HOME = 264, SED_KEY_END = 265,
    SED_KEY_F5 = 266, SED_KEY_F10 = 267, SED_KEY_MENU = 268,
};
enum { SED_MOD_CTRL = 1, SED_MOD_SHIFT = 2, SED_MOD_ALT = 4 };

// A Scintilla notification of one of the page's views, as the page's event gave it.
struct sed_notification_t {
    int view;                // 0 the editor, 1 the compare view
    int code;                // the SCN_ number
    long position;
    int modification, lines_added, margin, updated;
};

// The editor's facts for the side card, the part-save dialog and the self-test; zero before
// sed_init.
struct sed_info_t {
    bool shown, modified, in_step, differs, comparing, check_done;
    int caret_line;          // 1-based
    int errors, warnings, notes;
    int current_line;        // the executing line's editor line, 1-based; 0 none
    int version, compared_version;
    int hunks, changed, added, removed, fs_only;
    double left_time, right_time;         // run times of the compared text and the editor's
    double left_changed, right_changed;   // of their differing lines
    int optimisations;
    bool optimised_taken;
    double time_before, time_after;
    char verdict[300];
};

// One item of a line menu; the caller owns the array.
struct sed_item_t {
    int id;                  // the command; 0 a header, or with an empty text a separator
    int level;               // level n + 1 items belong to the nearest earlier item of level n
    bool enabled, mark;
    char text[320];          // translated; a tab separates the shortcut shown at the right
};

int sed_init(const sed_hooks_t *hooks);   // 0 without hooks or sci_editor
void sed_allow(bool allowed);
void sed_show(bool shown);
bool sed_comparing(void);
const char *sed_status(void);             // the three-line status text, rebuilt
void sed_info(sed_info_t *out);
void sed_user_touch(void);
void sed_timer(int kind);                 // 1 the check timer, 2 the status timer
char *sed_text(void);                     // the caller frees; null before sed_init
bool sed_save_file(const char *path);
const char *sed_file_types(void);
void sed_take_version(const char *name, const char *text, int version);
void sed_colours(const uint32_t *palette);   // SED_COLOURS entries; null: the built-in light one

// Breakpoints on machine lines (1-based).
bool sed_brk_on(int line);
void sed_brk_toggle(int line);
void sed_brk_clear(void);
bool sed_mark(int line, bool current);

void sed_log(const char *line);
void sed_state(const bridge_state_t *s);
void sed_program(int version, int program_id, const char *name, const char *text);
void sed_profile(const bridge_profile_t *p);
void sed_lint(const lint_report_t *r);
void sed_select(int line);
void sed_relang(void);
bool sed_big(void);
void sed_tool_note(int activity);   // 0 none, 1 optimising, 2 a generation or a set-up check runs
void sed_take_program(const char *name, const char *text, int version, const char *log_line);
// The workpiece set-up for tool calls as one JSON object; false without a snapshot or a set-up.
bool sed_setup_json(const bridge_state_t *s, jb_buf *b);
bool sed_has_finding(int line, const char *rule);   // a 1-based editor line, 0 any; rule null: any
const char *sed_compare_head(void);                 // empty while not comparing

// Line menus: the editor's for a 1-based editor line (0: the pause conditions alone), the
// listings' for a 1-based machine line; each returns the items filled.
int sed_menu(int line, sed_item_t *items, int capacity);
void sed_line_command(int line, int id);
int sed_listing_menu(int line, sed_item_t *items, int capacity);
void sed_listing_command(int line, int id);
const char *sed_restart_question(bool title);

// The find box: kind 0 find, 1 go to line, 2 replace.
const char *sed_box_cue(int kind, bool replacing);
bool sed_find(const char *text, bool forward);
int sed_replace(const char *text, const char *replacement, bool all);   // the number replaced
bool sed_goto(int line);

// Keys (true when used), buttons 0 to 7 and notifications (true for a handled code).
bool sed_key(int key, int modifiers, bool editor_focused);
bool sed_send_key(int key, int modifiers);   // an editing command bound to exactly these modifiers
void sed_send_char(const char *text);
void sed_button(int button);
const char *sed_button_text(int button);
bool sed_button_enabled(int button);
bool sed_notify(const sed_notification_t *n);
void sed_optimize(void);
void sed_optimize_done(const char *result, const char *error);

#ifdef KR5_SED_TEST
// The test build's view into the model and its internal steps.
struct sed_test_view {
    bool ready, shown, differs, settle_pending, check_pending;
    int version, program_id, count, first, last, revision;
    const char *name;
    const int *map;          // null until the program settles
    const uint8_t *flags;
    const char *note;
};
void sed_test_reset(void);
sed_test_view sed_test_peek(void);
bool sed_test_load(bool announce);
void sed_test_save(void);                 // the editor's own save, announced
void sed_test_brk_line(int editor_line);
void sed_test_when_do(int id);
void sed_test_style(int view, long position);
void sed_test_margins(void);
void sed_test_run_note(const char *text, double time, double removed);
int sed_test_slot(const char *text, unsigned *stamp);   // the profile slot of a text, -1 none
const char *sed_test_version_when(int version);
int sed_test_when_items(sed_item_t *items, int capacity, int level);
void sed_test_modified(long position, int lines_added);   // an insertion or deletion in the editor
void sed_test_compare(int version);       // Ctrl+D's step: the version before `version`, 0 the newest
void sed_test_compare_close(void);
void sed_test_step(bool down);            // Alt+Down / Alt+Up
void sed_test_sync(void);
void sed_test_fix(int editor_line);
void sed_test_box(int kind);
void sed_test_menu_at_caret(int line);
int sed_test_request(void);               // the newest check request's id
int sed_test_hunks(void);
void sed_test_compare_diff(const char *editor_text);   // the hunks and markers against the compared text
#endif
