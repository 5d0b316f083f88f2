// The desktop window's entry and its process-wide hooks: `gui_run` starts the toolkit beside the
// twin's running simulation thread and returns the window's exit code.
#pragma once

#include <atomic>
#include <cstddef>

#include <wx/string.h>

class StudioFrame;
class wxWindow;

// What the program hands over for the diagnostics page's text; ports 0 when not running.
struct gui_opts {
    int sender_port, browser_port, mtconnect_port;
    const char *shadow_target;
    const char *replay_name;
};

struct gui_args {
    const unsigned char *model;   // the 3D model's GLB bytes, not owned
    size_t model_len;
    const char *machine_json;     // "{}" when none
    const char *selftest_dir;     // null outside the self-test
    gui_opts opts;
    int exit_code;
};

extern gui_args args;
extern StudioFrame *the_frame;
extern std::atomic<bool> alive;
extern std::atomic<int> news;
extern double t_start;
extern int asserts;
extern char assert_first[600];
extern bool gui_ai_on_start;
extern bool gui_restart;   // start the program again with the same arguments once the window closed

// The GUI self-test lives above the window; the program's wiring fills this record.
struct gui_selftest_hook_t {
    void *(*create)(StudioFrame *frame, const char *folder);
    void (*run)(void *test);
    bool (*finished)(void *test);
    void (*destroy)(void *test);
};
extern gui_selftest_hook_t gui_selftest_hook;

int gui_run(const unsigned char *model, size_t model_len, const char *machine_json, const gui_opts *opts,
            const char *selftest_dir);
void gui_exit_note(const char *note);
void on_crash(int sig);
void on_log(const char *line);
void on_news(void);
void gui_wake(void);   // the tool runner's wake hook: news, and the idle loop woken while alive
void on_assert(const wxString &file, int line, const wxString &func, const wxString &cond, const wxString &msg);

// The machine's name in the archive text: its top-level "name", else "KR-5".
const char *gui_model_name(const char *machine_json, char *buf, size_t size);
// Whether an LC_CTYPE locale name (null when none) must give way to "C.UTF-8".
bool gui_locale_needs_utf8(const char *name);
// The application's appearance: 2 dark, 1 light, else the system's (the start-up value).
void app_set_appearance(int look);
