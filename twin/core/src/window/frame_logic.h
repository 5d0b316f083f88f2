// The main frame's rules that need no window: frame pacing, the listings' current-line key and
// error-mark digest, and the key table. The frame calls them with what it reads from the toolkit.
#pragma once

#include <cstdint>

struct bridge_state_t;

// FERROWVALE_FPS as given (null when unset): 0 when unset, else clamped to 10-240.
int frame_fps_override(const char *value);

// Frames per second and swap interval from the display's refresh rate (0 unknown), the
// override (0 none), and the renderer (none, hardware or software OpenGL).
struct frame_pace_t {
    int fps;
    double period;
    int swap;   // 0 without a renderer
};
frame_pace_t frame_pace(int refresh, int fps_override, bool renderer, bool software);

// The listings' current line from the machine bar's line and the last stop line: the key that
// tells a change, the line to show and whether the lines up to it are shaded.
struct line_mark_t {
    int32_t key, line;
    bool shade;
};
line_mark_t frame_line_mark(int32_t bar_line, int32_t stop_line);

// FNV-1a over the check run's error lines and codes (at most 64); 0 outside a check run.
uint32_t frame_err_hash(const bridge_state_t *s);
int frame_err_count(const bridge_state_t *s);   // the marks to set: 0 outside a check run

// ---- keys ---------------------------------------------------------------------------------------

enum { FK_CTRL = 1, FK_SHIFT = 2, FK_ALT = 4 };
enum { FK_ARRANGE_LEFT = 65536, FK_ARRANGE_RIGHT, FK_ARRANGE_UP, FK_ARRANGE_DOWN, FK_ARRANGE_ENTER,
       FK_ARRANGE_ESC };

// What the key table asks of the frame and its models.
struct fk_host {
    void *user;
    void (*command)(void *user, int cmd);
    bool (*jog_press)(void *user, int direction, bool held);
    void (*jog_release)(void *user);
    void (*mpg_turn)(void *user, int detents);
    int (*jog_step)(void *user);          // the manual record's step, 5 hold to jog
    int (*mpg_axis)(void *user);          // 0 none
    int (*workspace)(void *user);
    const char *(*state)(void *user);     // the snapshot's state text
    bool (*typing)(void *user);
    bool (*arranging)(void *user);        // arrange mode on and the middle panel shown
    bool (*ss_key)(void *user, int key, int mods);
    bool (*takes_space)(void *user);
    void (*cam_undo)(void *user);
};

struct fk_state {
    int held_jog_key = -1;
    bool held_jog_watch = false;
    bool in_char_hook = false;
};

// One key (the toolkit's code, FK_ modifiers); true when used.
bool fk_key(fk_state *st, const fk_host *h, int code, int mods, bool down, bool repeat);
// The key hook's layout mapping by X11 hardware code: the digit row and ", . /".
int fk_layout_code(int code, int hardware);
