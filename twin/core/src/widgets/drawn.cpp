/*
 * Turns paint, mouse, wheel, capture and focus events into calls on a subclass's hit list. Each
 * paint clears the list and lets the subclass Draw and add its items again; the mouse handlers
 * then map a pointer position to an index with HitAt and call the subclass's virtual hooks with
 * that item's id. On most mouse events pane edges are checked before the items, so a press near an
 * edge starts a sash drag that the frame carries out. State shared by all drawn widgets lives in
 * the globals below: the wheel remainder, the widget showing a keyboard mark, the pending Tab
 * direction and the shadow switch.
 */
#include "widgets/drawn.h"

#include <cstdlib>
#include <cstring>
#include <cxxabi.h>
#include <memory>
#include <set>
#include <string>
#include <typeinfo>

#include <wx/dcbuffer.h>
#include <wx/dcmemory.h>
#include <wx/brush.h>
#include <wx/graphics.h>
#include <wx/pen.h>

#include "foundation/plat.h"
#include "widgets/studio_port.h"
#include "widgets/tokens.h"

// Shared by every drawn widget: the part of the wheel rotation that has not yet made a whole step,
// carried over to the next wheel event.
int wheel_acc = 0;
// The widget that is showing a keyboard focus mark, or null; it is cleared when that widget drops
// its mark or is destroyed.
Drawn *kbd_drawn = nullptr;
// The direction of a Tab move into the next widget: 1 forward, -1 backward, 0 none. OnFocus reads
// it and then resets it.
int tab_dir = 0;
// When set, OnPaint also copies each painted area into the widget's shadow image.
bool drawn_shadows = false;
bool studio_legacy = false;

// Interned class names: PaintName hands out c_str pointers into this set, and they stay valid
// because set nodes do not move and the set is never freed.
static std::set<std::string> *names;

Drawn::Drawn(wxWindow *parent, StudioFrame *frame_, const wxSize &size)
    : wxWindow(parent, wxID_ANY, wxDefaultPosition, size,
               wxBORDER_NONE | wxWANTS_CHARS | wxFULL_REPAINT_ON_RESIZE, "panel"),
      frame(frame_)
{
    // The paint background style lets the buffered DC in OnPaint cover every pixel without the
    // toolkit erasing the window first.
    SetBackgroundStyle(wxBG_STYLE_PAINT);
    Bind(wxEVT_PAINT, &Drawn::OnPaint, this);
    for (auto t : {wxEVT_LEFT_DOWN, wxEVT_LEFT_UP, wxEVT_LEFT_DCLICK, wxEVT_MOTION,
                   wxEVT_LEAVE_WINDOW, wxEVT_MOUSEWHEEL})
        Bind(t, &Drawn::OnMouse, this);
    Bind(wxEVT_MOUSE_CAPTURE_LOST, &Drawn::OnCaptureLost, this);
    Bind(wxEVT_KEY_DOWN, &Drawn::OnKey, this);
    Bind(wxEVT_SET_FOCUS, &Drawn::OnFocus, this);
    Bind(wxEVT_KILL_FOCUS, &Drawn::OnFocus, this);
}

Drawn::~Drawn()
{
    // Clears the shared pointer so that later checks such as drawn_takes_space never reach a
    // destroyed widget.
    if (kbd_drawn == this) kbd_drawn = nullptr;
}

void Drawn::Clicked(int id)
{
    // A widget made without a frame has nowhere to run commands.
    studio_command(frame, id);
}

void Drawn::AddHit(const wxRect &rect, int id, const wxString &name)
{
    // Items are kept in the order they were added, and HitAt returns the first match, so where
    // rectangles overlap the earlier item wins.
    hits.push_back({rect, id, name});
}

int Drawn::HitAt(const wxPoint &p) const
{
    for (size_t i = 0; i < hits.size(); i++)
        if (hits[i].rect.Contains(p)) return (int)i;
    return -1;
}

int Drawn::IdAt(int index) const
{
    // The bounds check lets callers pass the -1 from HitAt or an index from an older hit list
    // directly.
    return index >= 0 && index < (int)hits.size() ? hits[index].id : -1;
}

const char *Drawn::PaintName()
{
    // The name is worked out once per object and cached in paint_name.
    if (paint_name) return paint_name;
    const char *raw = typeid(*this).name();
    // A leading '*' in the type name is skipped before demangling.
    if (*raw == '*') raw++;
    int status = 0;
    char *nice = abi::__cxa_demangle(raw, nullptr, nullptr, &status);
    if (!names) names = new std::set<std::string>;
    // Falls back to the mangled name when demangling fails. For a name already in the set, insert
    // returns the existing element, so each class name is stored only once.
    paint_name = names->insert(status == 0 && nice ? nice : raw).first->c_str();
    free(nice);
    return paint_name;
}

bool drawn_paint_direct(void) { return false; }

void Drawn::Render(wxDC &dc, wxSize size)
{
    wxGraphicsRenderer *r = studio_renderer();
    wxGraphicsContext *gc = r ? r->CreateContextFromUnknownDC(dc) : nullptr;
    if (!gc) return;   // nothing drawn; the last hit list stays
    // A size with no area means "use the DC's size"; OnPaint passes (-1, -1) when the old paint
    // mode is on.
    if (size.x <= 0 || size.y <= 0) size = dc.GetSize();
    gc->SetAntialiasMode(wxANTIALIAS_DEFAULT);
    // The list is rebuilt by Draw on every render, so hovered, pressed and focus_item are indices
    // into a list that may have changed length since the last paint.
    hits.clear();
    renders++;
    Draw(gc, size);
    // The focus mark is drawn last so it sits above the items, and only while focus_item is still
    // a valid index in the new list.
    if (focus_shown && HasFocus() && focus_item >= 0 && focus_item < (int)hits.size())
        DrawFocusMark(gc);
    delete gc;
}

void Drawn::OnPaint(wxPaintEvent &)
{
    // Static, so the environment variable is read only once per process and applies to every drawn
    // widget.
    static int old = -1;
    if (old < 0) old = getenv("FERROWVALE_UAT_OLD_PAINT") ? 1 : 0;
    double start = plat_now();
    {
        // The inner block destroys the buffered DC, which copies the buffer to the window, before
        // the paint time is measured.
        wxAutoBufferedPaintDC dc(this);
        // Holds the dirty area only while the paint runs, so Draw can use it; afterwards it is set
        // back to an empty rectangle.
        paint_box = GetUpdateRegion().GetBox();
        Render(dc, old ? wxSize(-1, -1) : GetClientSize());
        if (drawn_shadows) ShadowPaint(dc);
    }
    paint_box = wxRect();
    studio_vars *v = studio_vars_of(frame);
    if (v && v->paint_timing) {
        // Each entry pairs the start time with the paint's duration, converted to milliseconds.
        v->paint_times.push_back({start, (plat_now() - start) * 1000.0});
        v->paint_names.push_back(PaintName());
    }
}

void Drawn::ShadowPaint(wxDC &dc)
{
    wxSize cs = GetClientSize();
    int w = cs.x, h = cs.y;
    if (w <= 0 || h <= 0) return;
    // The image is recreated whenever the client size changes and is filled with magenta, so any
    // area that has never been copied stands out.
    if (!shadow.IsOk() || shadow.GetWidth() != w || shadow.GetHeight() != h) {
        shadow.Create(w, h, false);
        shadow.SetRGB(wxRect(0, 0, w, h), 255, 0, 255);   // never painted stands out
    }
    // Copies only the rectangles being repainted, clipped to the client area, from the paint DC
    // into the shadow.
    for (wxRegionIterator it(GetUpdateRegion()); it; ++it) {
        wxRect r = wxRect(it.GetRect()).Intersect(wxRect(0, 0, w, h));
        if (r.IsEmpty()) continue;
        wxBitmap bm(r.width, r.height, 24);
        wxMemoryDC mem(bm);
        mem.Blit(0, 0, r.width, r.height, &dc, r.x, r.y, wxCOPY);
        mem.SelectObject(wxNullBitmap);
        shadow.Paste(bm.ConvertToImage(), r.x, r.y);
    }
}

void Drawn::HoverTo(int t)
{
    // The old item's rectangle is taken before hovered changes; the index is checked because the
    // hit list may have shrunk.
    wxRect old = hovered >= 0 && hovered < (int)hits.size() ? hits[hovered].rect : wxRect();
    wxRect region;
    if (t < 0 || t >= (int)hits.size()) {
        hovered = -1;
        SetCursor(wxNullCursor);
        UnsetToolTip();
        region = old;
    } else {
        hovered = t;
        wxRect now = hits[t].rect;
        // The union repaints both the item left and the item entered, e.g. old (10,10,20,20) and
        // new (40,10,20,20) give (10,10,50,20).
        region = old.width > 0 && old.height > 0 ? old.Union(now) : now;
        int id = hits[t].id;
        // The hand cursor shows only over items whose Acts returns true.
        SetCursor(Acts(id) ? wxCursor(wxCURSOR_HAND) : wxNullCursor);
        wxString tip = TipFor(id);
        if (!tip.empty()) SetToolTip(tip);
        else UnsetToolTip();
    }
    if (!region.IsEmpty() && !HoverAll()) {
        wxRect grown = region;
        // The rectangle is grown by 3 pixels on each side before it is repainted.
        grown.Inflate(3);
        RefreshRect(grown, false);
    } else {
        // A subclass that asks for HoverAll, or an empty region, gets a whole-window refresh.
        Refresh(false);
    }
}

bool Drawn::SashMouse(wxMouseEvent &e)
{
    studio_vars *v = studio_vars_of(frame);
    wxEventType t = e.GetEventType();
    // During a drag every event is consumed: motion with any button down moves the sash, and
    // motion with no button, a left release, or an event with the left button up ends the drag and
    // releases the capture.
    if (sash_drag && v && v->sash_pane >= 0) {
        bool any = e.LeftIsDown() || e.MiddleIsDown() || e.RightIsDown() || e.Aux1IsDown() ||
                   e.Aux2IsDown();
        if (t == wxEVT_MOTION && any) {
            studio_sash_move(frame, ClientToScreen(e.GetPosition()));
        } else if (t == wxEVT_MOTION || t == wxEVT_LEFT_UP || !e.LeftIsDown()) {
            studio_sash_end(frame);
            sash_drag = false;
            if (HasCapture()) ReleaseMouse();
        }
        return true;
    }
    // Clears a drag flag left behind when the frame no longer has a sash pane.
    sash_drag = false;
    if (t == wxEVT_MOUSEWHEEL) return false;
    // Restores the cursor when the pointer leaves an edge, repaints the hovered item and sets
    // hovered to -2.
    auto drop_near = [&] {
        if (!sash_near) return;
        sash_near = false;
        SetCursor(wxNullCursor);
        if (hovered >= 0 && hovered < (int)hits.size()) {
            wxRect r = hits[hovered].rect;
            r.Inflate(3);
            RefreshRect(r, false);
        }
        // -2 is neither an item index nor -1, so the next motion over the widget calls HoverTo
        // again and restores the item's cursor and tooltip.
        hovered = -2;
    };
    // When leaving the window, or while an item is pressed, edges are ignored and the frame's edge
    // highlight is cleared.
    if (t == wxEVT_LEAVE_WINDOW || pressed >= 0) {
        drop_near();
        if (v && v->edge_side != 0) {
            v->edge_hover = -1;
            v->edge_side = 0;
            studio_view_dirty(frame);
        }
        return false;
    }
    int side = 0;
    int edge = studio_pane_edge(frame, this, e.GetPosition(), &side);
    // The cursor and the hover reset change only when the pointer moves onto or off an edge.
    if ((edge >= 0) != sash_near) {
        sash_near = edge >= 0;
        SetCursor(edge < 0 ? wxNullCursor
                           : wxCursor(pane_is_dock(edge) ? wxCURSOR_SIZENS : wxCURSOR_SIZEWE));
        if (hovered >= 0 && hovered < (int)hits.size()) {
            wxRect r = hits[hovered].rect;
            r.Inflate(3);
            RefreshRect(r, false);
        }
        hovered = -2;
    }
    // The frame's edge highlight is updated only when the edge under the pointer changes;
    // studio_view_dirty makes the view redraw it.
    if (v && edge != v->edge_hover) {
        if (edge >= 0) {
            v->edge_hover = edge;
            v->edge_side = side;
            studio_view_dirty(frame);
        } else {
            if (v->edge_side != 0) {
                v->edge_hover = -1;
                v->edge_side = 0;
                studio_view_dirty(frame);
            }
            return false;
        }
    }
    if (edge < 0) return false;
    if (t == wxEVT_LEFT_DCLICK) {
        // A double-click on an edge calls studio_pane_to with 0 for that edge.
        studio_pane_to(frame, edge, 0);
    } else if (t == wxEVT_LEFT_DOWN) {
        studio_sash_begin(frame, edge, ClientToScreen(e.GetPosition()));
        sash_drag = true;
        // Capturing the mouse keeps motion and release events arriving even after the pointer
        // leaves the widget during the drag.
        if (!HasCapture()) CaptureMouse();
    }
    return true;
}

void Drawn::OnMouse(wxMouseEvent &e)
{
    // A subclass that returns true from MouseFirst takes the event entirely, before hit testing
    // and sash handling.
    if (MouseFirst(e)) return;
    wxEventType t = e.GetEventType();
    int at = t == wxEVT_LEAVE_WINDOW || hits.empty() ? -1 : HitAt(e.GetPosition());
    // The E-stop wins over a pane edge beneath it: a press on it must stop the machine.
    bool estop = t == wxEVT_LEFT_DOWN && IdAt(at) == 2;
    // Widgets without a frame have no pane edges, so the sash code is skipped for them.
    if (frame && !estop && SashMouse(e)) return;
    if (t == wxEVT_MOUSEWHEEL) {
        // A zero wheel delta is replaced by 1 so the division is safe. With a delta of 120, a
        // rotation of 60 gives no step (60 is kept); a further 90 makes 150, which is 1 step with
        // 30 kept. Negative rotations truncate toward zero the same way.
        int delta = e.GetWheelDelta() > 0 ? e.GetWheelDelta() : 1;
        wheel_acc += e.GetWheelRotation();
        int steps = wheel_acc / delta;
        wheel_acc %= delta;
        if (steps == 0) return;
        // Wheel steps outside every item go to WheelElsewhere; over an item they go to Wheel
        // together with the Ctrl state.
        if (at < 0) WheelElsewhere(steps);
        else Wheel(hits[at].id, steps, e.ControlDown());
        return;
    }
    if (t == wxEVT_LEFT_DCLICK) {
        if (at >= 0) DoubleClicked(hits[at].id);
        return;
    }
    if (t == wxEVT_LEFT_DOWN) {
        pressed = at;
        press_at = e.GetPosition();
        // A mouse press takes the keyboard focus mark away.
        MarkOff();
        if (!HasCapture()) CaptureMouse();
        if (at >= 0) {
            int id = hits[at].id;
            if (id == 2) {
                Clicked(2);   // the stop acts on the press
                pressed = -1;
            } else if (Pressed(id)) {
                held = true;
            }
        }
        Refresh(false);
        return;
    }
    if (t == wxEVT_LEFT_UP) {
        if (HasCapture()) ReleaseMouse();
        if (held) {
            held = false;
            Released(IdAt(pressed));
        } else if (at >= 0 && at == pressed) {
            int id = hits[at].id;
            wxPoint d = e.GetPosition() - press_at;
            // For ids 1100 to 1102, a movement of more than 5 pixels (|dx|+|dy|) between press and
            // release means no click; e.g. (4,3) gives 7, so no Clicked call.
            bool turned = abs(d.x) + abs(d.y) > 5 && id >= 1100 && id <= 1102;
            if (!turned) Clicked(id);
        }
        pressed = -1;
        Refresh(false);
        return;
    }
    if (t == wxEVT_MOTION) {
        bool other = e.MiddleIsDown() || e.RightIsDown() || e.Aux1IsDown() || e.Aux2IsDown();
        // While any button is down, motion is a drag: hover stays frozen and, unless the item is
        // held, Dragged gets the press point and the current point.
        if (e.LeftIsDown() || other) {
            if (!held && pressed >= 0) Dragged(IdAt(pressed), press_at, e.GetPosition());
            return;
        }
        if (at != hovered) HoverTo(at);
        return;
    }
    // Leaving the window clears the hover, which resets the cursor and the tooltip.
    if (t == wxEVT_LEAVE_WINDOW && hovered != -1) HoverTo(-1);
}

void Drawn::OnCaptureLost(wxMouseCaptureLostEvent &)
{
    // Another window has taken the mouse: the subclass is told first, then any sash drag or held
    // item is ended so neither stays active without a release event.
    CaptureGone();
    if (sash_drag) {
        sash_drag = false;
        studio_sash_end(frame);
    }
    if (held) {
        held = false;
        Released(IdAt(pressed));
    }
    pressed = -1;
    Refresh(false);
}
