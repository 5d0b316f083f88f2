// The 3D view's window: the OpenGL canvas with its 4.1 core context, the frame in thirteen steps
// (model tick, renderer, set-up model, close-up, overlay, swap, timing), and the pointer: overlay
// first, then pane sashes grabbed from inside the view, picks, orbit, pan, zoom and set-up drags.
#include "view/view3d_window.h"

#include <cfloat>
#include <cmath>
#include <cstdlib>

#include <wx/app.h>
#include <wx/dcclient.h>

#include "foundation/plat.h"
#include "stock/stock.h"
#include "view/overlay.h"
#include "view/ss_camera.h"
#include "view/view3d.h"
#include "view/view_port.h"
#include "widgets/studio_port.h"
#include "widgets/tokens.h"

// ---- the canvas ---------------------------------------------------------------------------------

ViewWindow::ViewWindow(wxWindow *parent, const wxGLAttributes &attrs, View3D *v)
    : wxGLCanvas(parent, attrs, wxID_ANY, wxDefaultPosition, wxDefaultSize,
                 wxBORDER_NONE | wxWANTS_CHARS | wxFULL_REPAINT_ON_RESIZE, "GLCanvas"),
      view(v)
{
    // The paint background style leaves the window unerased, so only the GL drawing covers the
    // canvas.
    SetBackgroundStyle(wxBG_STYLE_PAINT);
    // Every pointer event, including leaving the window, goes to the one OnMouse handler.
    for (const wxEventTypeTag<wxMouseEvent> &t : {wxEVT_LEFT_DOWN, wxEVT_LEFT_UP, wxEVT_RIGHT_DOWN, wxEVT_RIGHT_UP, wxEVT_MIDDLE_DOWN,
                          wxEVT_MIDDLE_UP, wxEVT_MOTION, wxEVT_MOUSEWHEEL, wxEVT_LEFT_DCLICK, wxEVT_LEAVE_WINDOW})
        Bind(t, &ViewWindow::OnMouse, this);
    // Losing capture must end any drag or sash move, or drag and sash would stay set.
    Bind(wxEVT_MOUSE_CAPTURE_LOST, &ViewWindow::OnCaptureLost, this);
    Bind(wxEVT_PAINT, &ViewWindow::OnPaint, this);
    Bind(wxEVT_SIZE, &ViewWindow::OnSize, this);
}

ViewWindow::~ViewWindow()
{
    // The back-pointer is cleared only if the handle still points at this window.
    if (view && view->window == this) view->window = nullptr;
}

static void dirty(View3D *v)
{
    // Only marks the model. The frame itself is drawn later, when view3d_due reports it.
    if (v && v->model) v->model->dirty = true;
}

void ViewWindow::OnPaint(wxPaintEvent &)
{
    // A paint DC must still be made in the handler even though nothing is drawn here.
    wxPaintDC dc(this);   // frames are drawn from the main frame's idle and timer paths
    dirty(view);
    wxWakeUpIdle();
}

void ViewWindow::OnSize(wxSizeEvent &e)
{
    dirty(view);
    wxWakeUpIdle();
    // Skipping lets the default size handling still run.
    e.Skip();
}

// ---- the handle ---------------------------------------------------------------------------------

View3D *view3d_create(wxWindow *parent, StudioFrame *frame, const scene_t *scene, wxString *error)
{
    // The handle is returned even on failure. view3d_ok and the error text tell whether it can
    // draw.
    View3D *v = new View3D();
    v->frame = frame;
    v->scene = scene;
    wxGLAttributes attrs;
    // Asks for 4-sample multisampling first. If the display refuses it, the view retries without
    // it and records 1 sample for the renderer.
    attrs.PlatformDefaults().RGBA().DoubleBuffer().Depth(24).Stencil(8).SampleBuffers(1).Samplers(4).EndList();
    v->samples = 4;
    if (!wxGLCanvas::IsDisplaySupported(attrs)) {
        attrs.Reset();
        attrs.PlatformDefaults().RGBA().DoubleBuffer().Depth(24).Stencil(8).EndList();
        v->samples = 1;
    }
    v->window = new ViewWindow(parent, attrs, v);
    wxGLContextAttrs cattrs;
    // Requires a 4.1 core profile. A context that fails leaves the window in place but marks the
    // view unusable.
    cattrs.PlatformDefaults().CoreProfile().OGLVersion(4, 1).EndList();
    v->context = new wxGLContext(v->window, nullptr, &cattrs);
    if (!v->context->IsOK()) {
        v->usable = false;
        v->error = "OpenGL 4.1 core is not available";
    } else if (!(v->model = v3d_new(scene))) {
        v->usable = false;
        v->error = "out of memory";
    }
    if (error) *error = v->error;
    return v;
}

bool view3d_ok(View3D *v) { return v && v->usable; }
ViewWindow *view3d_window(View3D *v) { return v ? v->window : nullptr; }
srnd_t *view3d_renderer(View3D *v) { return v ? v->renderer : nullptr; }
view3d *view3d_model(View3D *v) { return v ? v->model : nullptr; }

static bool shown(View3D *v) { return v->window && v->window->IsShown(); }

bool view3d_due(View3D *v)
{
    // Returns false while the window is hidden or before the first frame has made a renderer.
    if (!v || !v->usable || !v->renderer || !v->model || !shown(v)) return false;
    uint32_t rev = view_hook.ss_view_rev ? view_hook.ss_view_rev() : 0;
    // A frame is due when the model is dirty, the set-up revision changed since the last frame, or
    // the overlay is busy.
    return v3d_is_dirty(v->model) || rev != v->setup_rev || overlay_busy();
}

void view3d_colours(View3D *v)
{
    if (!v) return;
    // Six background values for the dark theme. Any other theme gets all zeros.
    static const float dark[6] = {0.063f, 0.086f, 0.110f, 0.012f, 0.020f, 0.027f};
    for (int i = 0; i < 6; i++) v->background[i] = tok.dark ? dark[i] : 0.0f;
    overlay_colours();
    dirty(v);
}

bool view3d_camera(View3D *v, ss_camera_t *camera)
{
    // Needs a frame already drawn, because the camera is rebuilt from the last frame's
    // description.
    if (!v || !v->window || !v->described) return false;
    wxSize sz = v->window->GetClientSize();
    if (sz.x <= 0 || sz.y <= 0) return false;
    ss_camera_of(camera, &v->last, sz.x, sz.y, 1.0);
    return true;
}

void view3d_destroy(View3D *v)
{
    if (!v) return;
    // GL objects are freed with the context current, but only when the window is on screen. The
    // order is overlay, renderer, model, then context. The handle and window stay alive.
    if (v->renderer && v->window && v->window->IsShownOnScreen() && v->context) v->window->SetCurrent(*v->context);
    if (v->overlay_made) {
        overlay_shutdown();
        v->overlay_made = false;
    }
    if (v->renderer) srnd_destroy(v->renderer);
    v->renderer = nullptr;
    if (v->model) v3d_free(v->model);
    v->model = nullptr;
    delete v->context;
    v->context = nullptr;
    v->usable = false;
}

void view3d_delete(View3D *v)
{
    if (!v) return;
    view3d_destroy(v);
    // Clearing the window's back-pointer makes later events on the window return early in OnMouse.
    if (v->window) v->window->view = nullptr;
    delete v;
}

// ---- a frame ------------------------------------------------------------------------------------

static int px_side(double logical, double scale)
{
    // Logical size times the content scale, rounded, never below 16 pixels. 800 at scale 1.5 gives
    // 1200, and 5 at scale 2 gives 16.
    long n = std::lround(logical * scale);
    return n < 16 ? 16 : (int)n;
}

static bool first_frame(View3D *v)
{
    wxSize sz = v->window->GetClientSize();
    double scale = v->window->GetContentScaleFactor();
    // The renderer can only be made once the window is on screen and the context is current. Until
    // then each render call tries again.
    if (!v->window->IsShownOnScreen() || !v->window->SetCurrent(*v->context)) return false;
    srnd_options_t opt = {v->samples};
    char err[300] = "";
    v->renderer = srnd_create(&opt, v->scene, px_side(sz.x, scale), px_side(sz.y, scale), err, sizeof err);
    if (!v->renderer) {
        v->usable = false;
        v->error = wxString::FromUTF8(err);
        return false;
    }
    // A software renderer gets half the stock cells, 400 instead of 800, and no fine stock detail.
    bool soft = srnd_software(v->renderer);
    stock_view_cells(soft ? 400 : 800);
    v3d_r5_detail_allow(!soft);
    return true;
}

// The close-up shows only while a job runs in the Run workspace on a hardware renderer.
static bool pip_wanted(View3D *v)
{
    // The close-up is never shown on a software renderer, nor when the shop hook answers true.
    if (!v3d_pip_on(v->model) || srnd_software(v->renderer)) return false;
    const bridge_state_t *st = studio_state();
    if (!st || !st->job.running) return false;
    if (studio_hook.shop && studio_hook.shop()) return false;
    return view_hook.workspace && view_hook.workspace(v->frame) == 3;
}

void view3d_render(View3D *v, bool read_back)
{
    if (!v || !v->usable || !shown(v)) return;
    if (!v->renderer && !first_frame(v)) return;
    // The overlay is torn down and rebuilt when its scale is no longer 1 or when
    // overlay_script_now reports false.
    if (v->overlay_made && (!overlay_scale_is(1.0) || !overlay_script_now())) {
        v->window->SetCurrent(*v->context);   // its textures go with the context they were made in
        overlay_shutdown();
        v->overlay_made = false;
        dirty(v);
    }
    if (!v->overlay_made) v->overlay_made = overlay_setup(1.0);
    double now = plat_now();
    uint32_t rev = view_hook.ss_view_rev ? view_hook.ss_view_rev() : 0;
    if (rev != v->setup_rev) {
        v->setup_rev = rev;
        dirty(v);
    }
    // The model's tick reports whether anything changed. Without a change, a busy overlay or a
    // read-back request, no frame is drawn.
    if (!v3d_tick(v->model, !srnd_software(v->renderer), now) && !overlay_busy() && !read_back) return;
    wxSize sz = v->window->GetClientSize();
    double scale = v->window->GetContentScaleFactor();
    if (!v->window->SetCurrent(*v->context)) return;
    int pw = px_side(sz.x, scale), ph = px_side(sz.y, scale);
    // The renderer is resized every frame, from the same rounded pixel sizes the overlay gets.
    srnd_resize(v->renderer, pw, ph, 1.0f);
    srnd_frame_t f = {};
    // The model fills the frame first. The set-up hook adds to it next, and the close-up fields
    // are then set afresh.
    v3d_frame(v->model, &f, read_back);
    if (view_hook.ss_frame) view_hook.ss_frame(&f, v3d_stock(v->model));
    f.pip_on = false;
    f.pip_w = 320;
    f.pip_h = 182;
    if (pip_wanted(v)) {
        f.pip_on = true;
        v3d_pip_camera(v->model, f.pip_eye, f.pip_target);
    }
    if (v->overlay_made) {
        // k is device pixels per logical pixel, so the overlay can scale pointer and layout
        // coordinates.
        float k = sz.x > 0 ? (float)pw / (float)sz.x : 1.0f;
        // ov.window is set only while overlay_frame runs.
        ov.window = v;
        overlay_frame(v->frame, v->model, pw, ph, k);
        ov.window = nullptr;
        f.overlay_fn = overlay_render;
        f.overlay_arg = nullptr;
    }
    for (int i = 0; i < 6; i++) f.background[i] = v->background[i];
    const wxColour *paths[SRND_PATHS] = {&tok.path_blue, &tok.path_grey, &tok.path_blue, &tok.path_pink,
                                         &tok.path_contrast, &tok.accent, &tok.ink_faint};
    // Packs each colour as 0xRRGGBB: red 255, green 128, blue 0 gives 0xFF8000.
    for (int i = 0; i < SRND_PATHS; i++)
        f.path_colors[i] = (int32_t)((paths[i]->Red() << 16) | (paths[i]->Green() << 8) | paths[i]->Blue());
    srnd_draw(v->renderer, &f);
    // The drawn frame is kept so view3d_camera can rebuild the camera for picks and set-up drags.
    v->last = f;
    v->described = true;
    v->window->SwapBuffers();
    v3d_drawn(v->model, now);
    studio_vars *vars = studio_vars_of(v->frame);
    if (!vars) return;
    vars->frames_drawn++;
    if (vars->frame_timing) {
        double draw_ms = 0, other = 0;
        srnd_timing(v->renderer, &draw_ms, &other);
        vars->frame_recs.push_back({now, draw_ms, other});
        // An input stamped by the self-test is matched to this frame once. Latency is now minus
        // the send time, and the pending mark is cleared so the next input can be stamped.
        if (vars->input_pending > 0) {
            vars->latency.push_back({now, now - vars->input_pending});
            vars->input_pending = 0;
        }
    }
}

// ---- the pointer --------------------------------------------------------------------------------

static bool old_paint(void)
{
    // The environment variable is read once and cached in the static for every later call.
    static int on = -1;
    if (on < 0) on = getenv("FERROWVALE_UAT_OLD_PAINT") ? 1 : 0;
    return on == 1;
}

static void wake(View3D *v)
{
    dirty(v);
    wxWakeUpIdle();
}

bool ViewWindow::Sash(wxMouseEvent &e, const wxPoint &p, bool no_capture)
{
    studio_vars *vars = studio_vars_of(view ? view->frame : nullptr);
    StudioFrame *frame = view ? view->frame : nullptr;
    // While a sash drag runs, every event belongs to it: motion with a button held moves the sash,
    // and anything else without the left button ends it.
    if (sash && vars && vars->sash_pane >= 0) {
        if (e.Dragging() && e.ButtonIsDown(wxMOUSE_BTN_ANY)) studio_sash_move(frame, ClientToScreen(p));
        else if (!e.LeftIsDown() || e.LeftUp()) {
            studio_sash_end(frame);
            sash = false;
            if (HasCapture()) ReleaseMouse();
        }
        return true;
    }
    sash = false;
    if (!vars) return false;
    // A view drag, leaving the window or a wheel turn clears any edge hover and lets the event
    // through.
    if (drag || e.Leaving() || e.GetEventType() == wxEVT_MOUSEWHEEL) {
        if (vars->edge_hover >= 0) {
            vars->edge_hover = -1;
            SetCursor(wxNullCursor);
            dirty(view);
        }
        return false;
    }
    int side = 0;
    int edge = studio_pane_edge(frame, this, p, &side);
    if (edge != vars->edge_hover) {
        // Dock edges get a vertical resize cursor, other pane edges a horizontal one.
        if (edge >= 0) SetCursor(wxCursor(pane_is_dock(edge) ? wxCURSOR_SIZENS : wxCURSOR_SIZEWE));
        else SetCursor(wxNullCursor);
        // Setting hovered to -1 forces OnMouse to pick the set-up hover cursor again once the
        // pointer leaves the edge.
        hovered = -1;
        vars->edge_hover = edge;
        vars->edge_side = edge >= 0 ? side : 0;
        dirty(view);
    }
    if (edge < 0) return false;
    if (e.LeftDClick()) studio_pane_to(frame, edge, 0);
    else if (e.LeftDown()) {
        studio_sash_begin(frame, edge, ClientToScreen(p));
        sash = true;
        // no_capture is set during the self-test, which then runs without taking the mouse.
        if (!no_capture && !HasCapture()) CaptureMouse();
    }
    return true;
}

void ViewWindow::OnCaptureLost(wxMouseCaptureLostEvent &)
{
    // A set-up drag cut off by capture loss is still ended through the hook.
    if (drag == 3 && view_hook.ss_drag_end) view_hook.ss_drag_end();
    drag = 0;
    if (sash) {
        studio_sash_end(view ? view->frame : nullptr);
        sash = false;
    }
}

static void input_stamp(View3D *v, long stamp)
{
    studio_vars *vars = studio_vars_of(v->frame);
    if (!vars || !vars->frame_timing || stamp <= 0 || vars->input_pending > 0) return;
    // Real events carry the server's time stamps: only the self-test's small indexes count.
    if ((size_t)stamp > vars->input_sends.size()) return;
    vars->input_pending = vars->input_sends[(size_t)stamp - 1];
}

void ViewWindow::OnMouse(wxMouseEvent &e)
{
    if (!view || !view->model) return;
    View3D *v = view;
    wxSize sz = GetClientSize();
    wxPoint p = e.GetPosition();
    studio_vars *vars = studio_vars_of(v->frame);
    input_stamp(v, e.GetTimestamp());
    // Sash handling comes first, so pane edges inside the view win over the overlay, picks and
    // camera moves.
    if (Sash(e, p, vars && vars->self_test)) return;
    if (e.Leaving()) {
        if (!old_paint()) {
            // The most negative float puts the pointer far from any on-screen position, so the
            // overlay drops its hover state.
            overlay_mouse(0, -3.4028235e38f, -3.4028235e38f, 0, 0);
            wake(v);
        }
        return;
    }
    if (e.LeftDClick()) return;
    wxEventType t = e.GetEventType();
    bool down = e.ButtonDown(), up = e.ButtonUp(), wheel = t == wxEVT_MOUSEWHEEL;
    // Event kinds for the overlay: 1 press, 2 release, 3 wheel, 0 motion. Buttons: 1 right, 2
    // middle, 0 for left and any other.
    int kind = down ? 1 : up ? 2 : wheel ? 3 : 0;
    int button = e.GetButton() == wxMOUSE_BTN_RIGHT ? 1 : e.GetButton() == wxMOUSE_BTN_MIDDLE ? 2 : 0;
    // A missing wheel delta counts as 120, so a rotation of 240 gives 2 notches.
    int delta = e.GetWheelDelta() ? e.GetWheelDelta() : 120;
    double notches = wheel ? (double)e.GetWheelRotation() / delta : 0;
    bool was_hot = overlay_hot();
    bool used = overlay_mouse(kind, (float)p.x, (float)p.y, button, (float)notches);
    if (was_hot || used) {
        wake(v);
        // An event the overlay used ends here unless a view drag is running, so a drag is never
        // cut off by the overlay.
        if (used && !drag) return;
    } else if (overlay_hot()) wake(v);

    if (wheel) {
        v3d_zoom(v->model, notches, p.x, p.y, sz.x, sz.y);
        wake(v);
        return;
    }
    ss_camera_t cam;
    if (down) {
        drag = 0;
        // Drag codes: 3 is a set-up drag, taken when arranging and the hook accepts the press.
        // Otherwise 1 is a left-button orbit and 2 a pan with any other button.
        if (e.LeftDown() && view_hook.ss_arranging && view_hook.ss_arranging() && view3d_camera(v, &cam) &&
            view_hook.ss_drag_begin && view_hook.ss_drag_begin(&cam, p.x, p.y))
            drag = 3;
        else drag = e.LeftDown() ? 1 : 2;
        press[0] = last[0] = p.x;
        press[1] = last[1] = p.y;
        // The self-test neither takes focus nor captures the mouse.
        if (!(vars && vars->self_test)) {
            SetFocus();
            if (!HasCapture()) CaptureMouse();
        }
        if (drag == 3) wxWakeUpIdle();
        return;
    }
    if (up) {
        if (drag == 3 && view_hook.ss_drag_end) view_hook.ss_drag_end();
        // A left release within 4 pixels of its press counts as a click and picks. A press at
        // (100,100) released at (103,98) picks; one released at (106,100) does not.
        if (drag == 1 && e.LeftUp() && std::abs(p.x - press[0]) <= 4 && std::abs(p.y - press[1]) <= 4 && view_hook.pick)
            view_hook.pick(v->frame, p.x, p.y);
        drag = 0;
        if (HasCapture()) ReleaseMouse();
        wake(v);
        return;
    }
    // Without a held button, motion left over from a drag does nothing, below.
    bool held = e.LeftIsDown() || e.MiddleIsDown() || e.RightIsDown() || e.Aux1IsDown() || e.Aux2IsDown();
    if (held && drag == 3) {
        if (view3d_camera(v, &cam) && view_hook.ss_drag_move)
            view_hook.ss_drag_move(&cam, (e.ShiftDown() ? 1 : 0) | (e.ControlDown() ? 2 : 0), p.x, p.y);
        wake(v);
        return;
    }
    if (held && (drag == 1 || drag == 2)) {
        // Deltas are measured from the last motion, not from the press, so each event moves the
        // camera by only its own step.
        double dx = p.x - last[0], dy = p.y - last[1];
        if (drag == 1) v3d_orbit(v->model, dx, dy, sz.y);
        else v3d_pan(v->model, dx, dy, sz.y);
        last[0] = p.x;
        last[1] = p.y;
        wake(v);
        return;
    }
    if (drag) return;
    bool arranging = view_hook.ss_arranging && view_hook.ss_arranging();
    if (arranging && view3d_camera(v, &cam)) {
        int h = view_hook.ss_hover ? view_hook.ss_hover(&cam, p.x, p.y) : 0;
        if (h != hovered) {
            hovered = h;
            // Hover code 1 gets the sizing cursor and any other nonzero code the hand cursor.
            SetCursor(h == 1 ? wxCursor(wxCURSOR_SIZING) : h ? wxCursor(wxCURSOR_HAND) : wxNullCursor);
            wake(v);
        }
    } else if (hovered) {
        hovered = 0;
        SetCursor(wxNullCursor);
        wake(v);
    }
}

// ---- synthetic pointer events -------------------------------------------------------------------

static wxMouseEvent make_event(ViewWindow *w, wxEventType type, double x, double y)
{
    wxMouseEvent e(type);
    e.SetEventObject(w);
    e.SetId(w->GetId());
    // lround rounds halves away from zero, so 10.5 becomes 11.
    e.SetX((int)std::lround(x));
    e.SetY((int)std::lround(y));
    return e;
}

static wxMouseEvent queued_event(ViewWindow *w, int kind, double x, double y)
{
    // Kind 1 presses the left button, 2 releases it, 3 moves with it held, and 0 or below moves
    // with no button. Kind 4 is a wheel turn up and 5 or more a turn down, one notch each.
    wxEventType type = kind == 1 ? wxEVT_LEFT_DOWN : kind == 2 ? wxEVT_LEFT_UP : kind < 4 ? wxEVT_MOTION : wxEVT_MOUSEWHEEL;
    wxMouseEvent e = make_event(w, type, x, y);
    if (kind == 1 || kind == 3) e.SetLeftDown(true);
    if (kind == 1 || kind == 2) e.m_clickCount = 1;
    if (kind >= 4) {
        e.m_wheelDelta = 120;
        e.m_wheelRotation = kind == 4 ? 120 : -120;
        e.m_wheelAxis = wxMOUSE_WHEEL_VERTICAL;
    }
    return e;
}

void view3d_queue_mouse(View3D *v, int kind, double x, double y, long stamp)
{
    if (!v || !v->window) return;
    wxMouseEvent e = queued_event(v->window, kind, x, y);
    // The stamp lets input_stamp match this event to its send time when frame timing is on.
    e.SetTimestamp(stamp);
    // Queued, so it is handled later in the event loop. The queue takes the heap clone, not the
    // local event.
    wxQueueEvent(v->window, e.Clone());
}

void view3d_test_mouse(View3D *v, int kind, double x, double y)
{
    if (!v || !v->window) return;
    // Unlike the queued events, kind 5 leaves the window, kind 4 turns the wheel up only, and any
    // other kind moves with no button.
    wxEventType type = kind == 1 ? wxEVT_LEFT_DOWN : kind == 2 ? wxEVT_LEFT_UP : kind == 3 ? wxEVT_MOTION
                     : kind == 4 ? wxEVT_MOUSEWHEEL : kind == 5 ? wxEVT_LEAVE_WINDOW : wxEVT_MOTION;
    wxMouseEvent e = make_event(v->window, type, x, y);
    if (kind == 1 || kind == 3) e.SetLeftDown(true);
    if (kind == 1 || kind == 2) e.m_clickCount = 1;
    if (kind == 4) {
        e.m_wheelDelta = 120;
        e.m_wheelRotation = 120;
        e.m_wheelAxis = wxMOUSE_WHEEL_VERTICAL;
    }
    // Handled at once, before this call returns.
    v->window->HandleWindowEvent(e);
}
