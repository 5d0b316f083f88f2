// The overlay drawn with Dear ImGui over the 3D view: its state `ov`, set-up with fonts for every
// script, the frame skeleton, bar items, icons, the colour legend and the input queries the view
// window, the main window and the self-test use. Window thread only: nothing here locks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <wx/colour.h>
#include <wx/string.h>

#include "studio_cam/scm_scenes.h"
#include "view/gfx.h"

class StudioFrame;
struct View3D;
struct view3d;
struct ImFont;
struct ImDrawList;

struct ov_rect { float x, y, w, h; };
struct ov_tex { uint32_t image, view; };

struct ov_state {
    uint8_t ready = 0, hover = 0, capture = 0, rect_hit = 0, active = 0;
    std::vector<ov_rect> rects;          // windows that take the pointer, this frame
    float views_size[2] = {0, 0};
    uint8_t compact = 0, views_inside = 1;
    float s = 1;
    int32_t clicked = 0;
    std::map<int32_t, ov_rect> items;    // by command id, kept across frames
    double last_time = 0;
    ImFont *regular = nullptr, *bold = nullptr;
    int32_t script = 1;
    float css_ratio = 0;
    std::set<uint32_t> tested, missing;
    std::map<std::string, ov_tex> icons;
    uint8_t icons_stale = 0;
    double replay_pos = -1;
    uint8_t replay_playing = 0;
    int32_t replay_layer = 0, replay_layers = 0;
    uint8_t rot_shown = 0;
    uint8_t replay_track = 0;            // the replay bar had room for its track, last frame
    View3D *window = nullptr;            // the view window drawing the frame; null: none
};
extern ov_state ov;

struct Face {
    std::string file;   // empty: none found
    int32_t index = 0;  // face inside a collection
};

// ---- set-up, fonts, glyph coverage -----------------------------------------------------------
bool overlay_setup(double scale);
void overlay_shutdown(void);
void overlay_render(void *arg);
void overlay_colours(void);
bool overlay_scale_is(double scale);
bool overlay_script_now(void);
std::string overlay_face_file(int script);
wxString overlay_missing(void);
const wxString &seen(const wxString &text, ImFont *face);
std::unique_ptr<char[]> utf8_own(const wxString &text);
Face fc_face(const char *pattern);
Face font_face(bool symbol, int script);
Face bold_face(int script);

// ---- the frame -------------------------------------------------------------------------------
void overlay_frame(StudioFrame *frame, view3d *view, int width, int height, float dpi);
// Tests: drawn inside the frame's face and spacing, where the sections go; null: nothing.
extern void (*overlay_test_section)(view3d *view);
struct ov_col { float r, g, b, a; };
ov_col col(const wxColour &c, float alpha);
void style(void);
float css_px(float px);
void bar_sep(void);
void swatch(ImDrawList *dl, ov_col c);
// A closed ring of screen points (x, y pairs) drawn dashed: d·s dashes every (d + 4)·s, t·s thick.
void ov_dashed_loop(ImDrawList *dl, const float *pts, int n, ov_col c, float dash, float thick);

// Clicks queue these on the window thread's event loop; none runs inside a frame.
void ov_act_command(StudioFrame *frame, int id);
void ov_act_frame_stock(StudioFrame *frame, view3d *view);
void ov_act_follow(StudioFrame *frame, view3d *view, bool on);
void ov_act_trail(StudioFrame *frame);
void ov_act_path(StudioFrame *frame);
void ov_act_trail_colour(StudioFrame *frame, int k);
void ov_act_stock_colour(StudioFrame *frame, int k);
void ov_act_pip_off(StudioFrame *frame, view3d *view);

// ---- shared by the sections --------------------------------------------------------------------
unsigned ov_u32(ov_col c);
// A text noted by `seen` in the regular face, as UTF-8.
std::unique_ptr<char[]> ov_txt(const wxString &text);
// An icon over the square (x, y, size); a missing icon is skipped.
void ov_icon_at(ImDrawList *dl, const char *name, const wxColour &ink, float size, float x, float y);
int ov_workspace(StudioFrame *frame);   // 0 Setup … 5 Diagnostics; -1 without a top bar
void ov_mark_dirty(view3d *view);

// ---- sections, in the order the frame draws them --------------------------------------------------
void ov_views(StudioFrame *frame, view3d *view, float W);
void ov_rot_warning(float W);
bool ov_nest_shown(StudioFrame *frame);
void ov_nest_legend(float W);
bool ov_path_legend(StudioFrame *frame, float W);
bool ov_pip(StudioFrame *frame, view3d *view, float W, uint32_t texture);
void ov_fault(view3d *view, float W, float H);
// The fault callout at a motor's screen point; false when the point lies outside the view.
bool ov_callout(float px, float py, const wxString &label, float W, float H);
bool ov_replay_shown(StudioFrame *frame, view3d *view);
void ov_replay_off(view3d *view);
void ov_replay_advance(view3d *view, double len, double dt);
void ov_replay(StudioFrame *frame, view3d *view, float W, float H, double dt);
void ov_chips(float W, float H);
// The axes gizmo for a camera and the model's turn (row-major 4 × 4); false when nothing is drawn.
bool ov_gizmo(const float eye[3], const float target[3], const float root[16], float H);
void ov_colour_legend(view3d *view, float H);
void ov_marks(StudioFrame *frame, view3d *view, float W, float H);
void ov_nest_picture(view3d *view, float W, float H);
void ov_edge_bar(StudioFrame *frame, float W, float H);
void ov_computing(float W, float H);

// Filled by the CAM page between frames, on the window thread; the nest scene is the CAM model's.
struct ov_nest_t {
    uint8_t shown;
    const scm_nest3d_t *nest;
    double zero[3];
    double z;
    char names[16][64];
    char misfit[200];
    char zero_text[120];
    char lines[10][160];
    int32_t line_kinds[10];
    int32_t line_count;
    char line_right[10][16];
    char gap_text[160];
};
struct ov_turn_t {
    uint8_t shown;
    double axis_from[3], axis_to[3];
    char letter[4];
    char texts[3][200];
    double text_at[3][3];
};
struct ov_touch_t {
    uint8_t shown;
    int32_t count;
    double points[400][3];
    uint8_t done[400];
    char legend[2][160];
};
struct ov_marks_t {
    uint8_t shown;
    int32_t count;
    double points[24][3];
    double half[24][2];
    int32_t kinds[24];
    int32_t results[24];
    char labels[24][120];
};
extern ov_nest_t overlay_nest;
extern ov_turn_t overlay_turn;
extern ov_touch_t overlay_touch;
extern ov_marks_t overlay_marks;

// ---- bar items, icons, legend, input ---------------------------------------------------------
bool bar_item(const char *id, const char *icon, const wxString &label, bool active, bool chevron);
float bar_item_w(const wxString &label, bool chevron, bool compact);
uint64_t ov_icon(const char *name, const wxColour &colour, int px);
void ov_icons_drop(void);
void legend(view3d *view);
void ov_minsec(double seconds, char *buf, size_t size);
// A text its buffer cut short ends at its last whole UTF-8 character.
void ov_fit(char *buf);
std::string ov_fitted(const char *buf, size_t size);   // a buffer's text, NUL or not, through ov_fit
wxColour nest_fill(int kind);
bool overlay_mouse(int kind, float x, float y, int button, float wheel);
bool overlay_hot(void);
bool overlay_busy(void);
int overlay_clicked(void);
bool overlay_rect(int id, float *x, float *y, float *w, float *h);
bool overlay_views_inside(void);
bool overlay_rot_shown(void);
wxString overlay_rot_text(double degrees);
