// The picture viewer's window: a floating frame with its bar (fit, actual size, save, the size
// line) over PictureArea, which paints the model's view record and hands wheel, drags and double
// clicks back to the model (studio_support/studio_viewer.h).
#pragma once

#include <wx/frame.h>
#include <wx/string.h>

#include "support_ui/support_ui.h"

typedef struct _cairo_surface cairo_surface_t;
class wxButton;
class wxPanel;
class wxStaticText;

class PictureArea : public wxWindow {
public:
    explicit PictureArea(wxWindow *parent);
    ~PictureArea() override;
    void OnPaint(wxPaintEvent &e);

    int last_x = 0, last_y = 0;
    cairo_surface_t *bitmap = nullptr;   // the current picture, made once a load
    int bitmap_serial = -1;              // the load serial the bitmap was made for

private:
    void OnSize(wxSizeEvent &e);
    void OnWheel(wxMouseEvent &e);
    void OnDown(wxMouseEvent &e);
    void OnMove(wxMouseEvent &e);
    void OnUp(wxMouseEvent &e);
    void OnDouble(wxMouseEvent &e);
};

class PictureViewer : public wxFrame {
public:
    explicit PictureViewer(StudioFrame *main_window);
    ~PictureViewer() override;
    void Sync();
    void SaveAs();

    PictureArea *area = nullptr;
    StudioFrame *main = nullptr;
    wxButton *fit = nullptr, *actual = nullptr, *save = nullptr;
    wxStaticText *size_line = nullptr;
    int revision = -1;

private:
    wxPanel *panel = nullptr;
};

// The two modal steps of "Save as…"; a test puts its own in. ask_path: the chosen path, empty
// when the user cancelled; tell: the warning box.
struct viewer_port {
    wxString (*ask_path)(wxWindow *parent);
    void (*tell)(wxWindow *parent, const wxString &text, const wxString &caption);
};
extern viewer_port viewer_hook;

void viewer_show(void);
PictureViewer *viewer_window(void);   // null before the first picture was shown
