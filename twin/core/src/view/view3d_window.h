// The 3D view's window: the handle the main frame creates, asks whether a frame is due, renders
// and destroys, and the OpenGL canvas that turns paint, size and mouse events into camera moves,
// picks, set-up drags, pane sash drags and overlay input. Window thread only.
#pragma once

#include <wx/glcanvas.h>
#include <wx/string.h>

#include "view/srnd.h"

class StudioFrame;
class ViewWindow;
struct scene_t;
struct view3d;
struct ss_camera_t;

struct View3D {
    ViewWindow *window = nullptr;
    StudioFrame *frame = nullptr;
    const scene_t *scene = nullptr;
    view3d *model = nullptr;
    srnd_t *renderer = nullptr;
    bool usable = true;
    wxString error;
    float background[6] = {0, 0, 0, 0, 0, 0};
    srnd_frame_t last = {};
    bool overlay_made = false;
    bool described = false;
    uint32_t setup_rev = 0;
    wxGLContext *context = nullptr;
    int32_t samples = 1;
};

class ViewWindow : public wxGLCanvas {
public:
    ViewWindow(wxWindow *parent, const wxGLAttributes &attrs, View3D *view);
    ~ViewWindow() override;
    int GTKIMFilterKeypress(GdkEventKey *) const override { return 0; }   // keys skip the input method

    View3D *view;
    uint32_t drag = 0;      // 0 none, 1 orbit, 2 pan, 3 set-up drag
    int32_t hovered = 0;    // set-up handle under the pointer; -1 forces the cursor again
    int last[2] = {0, 0};
    int press[2] = {0, 0};
    bool sash = false;

    void OnMouse(wxMouseEvent &e);
    bool Sash(wxMouseEvent &e, const wxPoint &p, bool no_capture);
    void OnCaptureLost(wxMouseCaptureLostEvent &e);
    void OnPaint(wxPaintEvent &e);
    void OnSize(wxSizeEvent &e);
};

View3D *view3d_create(wxWindow *parent, StudioFrame *frame, const scene_t *scene, wxString *error);
void view3d_render(View3D *v, bool read_back);
bool view3d_due(View3D *v);
bool view3d_ok(View3D *v);
ViewWindow *view3d_window(View3D *v);
srnd_t *view3d_renderer(View3D *v);
view3d *view3d_model(View3D *v);
void view3d_colours(View3D *v);
bool view3d_camera(View3D *v, ss_camera_t *camera);
void view3d_destroy(View3D *v);
void view3d_delete(View3D *v);
// kind 1 left down, 2 left up, 3 motion with left held, other kinds below 4 motion, 4 wheel
// +120, above 4 wheel −120; processed later by the event loop with `stamp` as its time stamp.
void view3d_queue_mouse(View3D *v, int kind, double x, double y, long stamp);
// Processed at once: 1 left down, 2 left up, 3 motion with left held, 4 wheel +120, 5 leaving,
// 0 and above 5 motion.
void view3d_test_mouse(View3D *v, int kind, double x, double y);
