// The base of every custom-painted widget: a subclass paints and lists its items (the hit list);
// the base turns mouse and keys into item calls, keeps hover, cursor, tooltip and the keyboard
// focus mark in step, lets the pointer grab pane edges and paints through a buffered DC.
// Window thread only.
#pragma once

#include <cstdint>
#include <vector>

#include <wx/arrstr.h>
#include <wx/image.h>
#include <wx/window.h>

class StudioFrame;
class wxGraphicsContext;
class wxDC;

class Drawn : public wxWindow {
public:
    struct Hit {
        wxRect rect;
        int id;
        wxString name;
    };

    Drawn(wxWindow *parent, StudioFrame *frame, const wxSize &size);
    ~Drawn() override;

    uint64_t renders = 0;
    StudioFrame *frame = nullptr;
    std::vector<Hit> hits;
    wxRect paint_box;
    const char *paint_name = nullptr;
    int pressed = -1;
    int hovered = -1;
    int focus_item = -1;
    bool focus_shown = false;
    wxPoint press_at;
    bool held = false;
    bool sash_drag = false;
    bool sash_near = false;
    wxImage shadow;

    virtual wxRect Paced() const { return wxRect(); }
    virtual bool ScrollsV() const { return false; }
    virtual wxString AccName(int id);
    virtual wxString AccText() { return wxString(); }
    virtual wxString AccAlert() { return wxString(); }
    virtual int AccState(int id);
    virtual void Draw(wxGraphicsContext *gc, const wxSize &size) = 0;
    virtual void Clicked(int id);
    virtual bool Pressed(int) { return false; }
    virtual void Released(int) {}
    virtual void Dragged(int, const wxPoint &, const wxPoint &) {}
    virtual void Wheel(int, int, bool) {}
    virtual void DoubleClicked(int) {}
    virtual void WheelElsewhere(int) {}
    virtual wxString TipFor(int id);
    virtual bool Acts(int) { return true; }
    virtual bool HoverAll() { return false; }
    virtual bool MouseFirst(wxMouseEvent &) { return false; }
    virtual void CaptureGone() {}
    virtual bool KeyFirst(wxKeyEvent &) { return false; }

    bool AcceptsFocusFromKeyboard() const override;
#ifdef __WXGTK__
    int GTKIMFilterKeypress(GdkEventKey *) const override { return 0; }   // keys never go to the input method
#endif

    void AddHit(const wxRect &rect, int id, const wxString &name);
    int HitAt(const wxPoint &p) const;
    void Render(wxDC &dc, wxSize size);
    const char *PaintName();
    void Alert() {}
    int NextFocus(int from, bool forward) const;
    void AccCheck(int *acting, int *unnamed, int *unnamed_commands, wxArrayString *list);

    // The id of the item at an index, -1 when the index is outside the hit list.
    int IdAt(int index) const;

    void OnPaint(wxPaintEvent &e);
    void OnMouse(wxMouseEvent &e);
    void OnCaptureLost(wxMouseCaptureLostEvent &e);
    void OnKey(wxKeyEvent &e);
    void OnFocus(wxFocusEvent &e);

private:
    bool SashMouse(wxMouseEvent &e);
    void HoverTo(int t);
    void ShadowPaint(wxDC &dc);
    void DrawFocusMark(wxGraphicsContext *gc);
    void MarkOff();
};

extern int wheel_acc;
extern Drawn *kbd_drawn;
extern int tab_dir;
extern bool drawn_shadows;
// The legacy painting switch: the frame sets it at construction; views then refresh whole.
extern bool studio_legacy;

bool drawn_paint_direct(void);
void drawn_tab_key(bool tab, bool shift);
bool drawn_takes_space(void);
