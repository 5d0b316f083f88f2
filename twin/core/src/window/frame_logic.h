// The main frame's rules that need no window: frame pacing, the listings' current-line key and
// error-mark digest, and the key table. The frame calls them with what it reads from the toolkit.
#pragma once

#include <cstdint>

#include <wx/string.h>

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

// ---- panes --------------------------------------------------------------------------------------

// The width fit's primary and secondary pane and the dock pane of a workspace; -1 for none.
int pane_primary(int workspace, bool shop);
int pane_secondary(int workspace, bool shop);
int pane_dock(int workspace);
// Fits the stored sizes (0 the default) to a middle panel of W x H px; yield: the approval bar
// takes 48 px of the dock's room.
void pane_fit_sizes(int workspace, bool shop, int W, int H, bool yield, const int *stored, int *out);
// The value to store for pane i asked to px (0 the default) from its current size and the room
// the 3D view can give: 0 when that lands on the default.
int pane_clamp(int i, int cur, int room, int px);
// The size a sash drag asks for from the size at its start and the pointer's movement.
int pane_drag(int i, int size0, int dx, int dy);
// The sash bands of the 3D view window (w x h) at (x, y): the pane and the edge kind (1 left,
// 2 right, 3 bottom), -1 and 0 for none.
int pane_view_edge(int workspace, bool shop, bool dock_in_use, bool pick_shown, int w, int h, int x, int y,
                   int *kind);

// ---- window place -------------------------------------------------------------------------------

struct place_box {
    int x, y, w, h;
};
// The frame's place at start from a saved place (null when none or too small) and the client
// area of the display that holds its title bar's middle (null when none), else centred in the
// default area.
place_box place_pick(const place_box *saved, const place_box *saved_area, const place_box &default_area);
bool place_usable(const place_box &saved);   // at least 400 x 300

// ---- menus --------------------------------------------------------------------------------------

// Whether a key text is an accelerator (F keys; Ctrl+ or Alt+ with one letter, digit or ","
// after the last "+") rather than a hint.
bool menu_key_is_accel(const char *key);
// The recent-programs item text of path i (1-8), with "&" doubled.
wxString menu_recent_text(int i, const char *path);

// ---- drops and export ---------------------------------------------------------------------------

// Whether a file name carries one of the G-code extensions, in any case.
bool drop_gcode_name(const char *path);
// The export path with ".csv" appended unless it ends with it in any case.
wxString export_csv_path(const wxString &path);
