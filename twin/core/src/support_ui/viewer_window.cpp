// The picture viewer's window. The model (siv_) holds the list, the picture, zoom and origin; the
// window only draws its view record and hands clicks, wheel turns and drags back. One window per
// process, made by the first picture shown and afterwards only shown and hidden.
#include "support_ui/viewer_window.h"

#include <cairo.h>

#include <wx/app.h>
#include <wx/button.h>
#include <wx/dcbuffer.h>
#include <wx/filedlg.h>
#include <wx/graphics.h>
#include <wx/msgdlg.h>
#include <wx/panel.h>
#include <wx/sizer.h>
#include <wx/stattext.h>
#include <wx/weakref.h>

#include "studio_support/studio_viewer.h"
#include "widgets/fonts.h"
#include "widgets/studio_port.h"
#include "widgets/tokens.h"

// The one viewer window, held weakly so that it reads null once the frame has been destroyed;
// viewer_show then builds a new one.
static wxWeakRef<PictureViewer> viewer_win;
static StudioFrame *viewer_main;
static wxWeakRef<wxTopLevelWindow> viewer_main_top;   // to tell when the main window has gone
// Whether the main frame had a top window at viewer_init, so that a frame that never had one is
// not taken as gone when viewer_main_top is null.
static bool viewer_main_had_top;

// The ground painted before the picture; it also shows around a picture smaller than the area.
static const wxColour viewer_ground(232, 234, 237);

// A frame without a vars record counts as not under self-test.
static bool viewer_self_test(StudioFrame *frame)
{
    studio_vars *v = studio_vars_of(frame);
    return v && v->self_test;
}

// The default "Save as…" step: siv_label 3 is the dialog's message, 4 the default file name and 5
// the wildcard; a cancelled dialog gives the empty string the port expects.
static wxString viewer_ask_path(wxWindow *parent)
{
    wxFileDialog dlg(parent, U(siv_label(3)), wxEmptyString, U(siv_label(4)), U(siv_label(5)),
                     wxFD_SAVE | wxFD_OVERWRITE_PROMPT);
    return dlg.ShowModal() == wxID_OK ? dlg.GetPath() : wxString();
}

static void viewer_tell(wxWindow *parent, const wxString &text, const wxString &caption)
{
    wxMessageBox(text, caption, wxOK | wxICON_WARNING, parent);
}

// A test may replace either pointer; SaveAs checks each for null before calling it.
viewer_port viewer_hook = {viewer_ask_path, viewer_tell};

// ---- the picture area ------------------------------------------------------------------------------

PictureArea::PictureArea(wxWindow *parent)
    : wxWindow(parent, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxFULL_REPAINT_ON_RESIZE | wxBORDER_NONE)
{
    // wxAutoBufferedPaintDC needs the paint background style, and the paint handler clears the
    // whole area itself.
    SetBackgroundStyle(wxBG_STYLE_PAINT);
    Bind(wxEVT_PAINT, &PictureArea::OnPaint, this);
    Bind(wxEVT_SIZE, &PictureArea::OnSize, this);
    Bind(wxEVT_MOUSEWHEEL, &PictureArea::OnWheel, this);
    Bind(wxEVT_LEFT_DOWN, &PictureArea::OnDown, this);
    Bind(wxEVT_MOTION, &PictureArea::OnMove, this);
    Bind(wxEVT_LEFT_UP, &PictureArea::OnUp, this);
    Bind(wxEVT_LEFT_DCLICK, &PictureArea::OnDouble, this);
    // An empty handler, because wxWidgets complains when a window holding the mouse capture loses
    // it with no handler bound.
    Bind(wxEVT_MOUSE_CAPTURE_LOST, [](wxMouseCaptureLostEvent &) {});
}

PictureArea::~PictureArea()
{
    // The area owns the surface; it is also destroyed and replaced in OnPaint on each new load.
    if (bitmap) cairo_surface_destroy(bitmap);
}

// The picture as a Cairo image surface, made once a load: zoom and pan only move the drawing
// rectangle. Null when Cairo cannot hold it.
static cairo_surface_t *viewer_surface(const siv_view_t *v)
{
    // RGB24 keeps each pixel in a 32-bit word as 0x00RRGGBB, while the model's pixels are three
    // bytes, red first: (255, 128, 0) becomes 0x00FF8000.
    cairo_surface_t *s = cairo_image_surface_create(CAIRO_FORMAT_RGB24, (int)v->width, (int)v->height);
    if (cairo_surface_status(s) != CAIRO_STATUS_SUCCESS) {
        cairo_surface_destroy(s);
        return nullptr;
    }
    // Cairo requires a flush before writing the data directly and mark_dirty afterwards.
    cairo_surface_flush(s);
    unsigned char *data = cairo_image_surface_get_data(s);
    int stride = cairo_image_surface_get_stride(s);
    const uint8_t *p = v->pixels;
    for (uint32_t y = 0; y < v->height; y++) {
        // The stride can exceed width × 4, so each row starts at y × stride rather than right
        // after the previous one.
        uint32_t *row = (uint32_t *)(data + (size_t)y * stride);
        for (uint32_t x = 0; x < v->width; x++, p += 3) row[x] = (uint32_t)p[0] << 16 | (uint32_t)p[1] << 8 | p[2];
    }
    cairo_surface_mark_dirty(s);
    return s;
}

void PictureArea::OnPaint(wxPaintEvent &)
{
    wxAutoBufferedPaintDC dc(this);
    dc.SetBackground(wxBrush(viewer_ground));
    dc.Clear();
    const siv_view_t *v = siv_view();
    if (!v->has_picture || !v->pixels || v->width == 0 || v->height == 0) return;
    // bitmap_serial starts at -1, so the first picture always builds a surface; when
    // viewer_surface fails the serial is still taken, so no retry happens until the next load and
    // only the ground shows.
    if (v->load_serial != bitmap_serial) {
        if (bitmap) cairo_surface_destroy(bitmap);
        bitmap = viewer_surface(v);
        bitmap_serial = v->load_serial;
    }
    wxGraphicsRenderer *r = studio_renderer();
    wxGraphicsContext *gc = r && bitmap ? r->CreateContextFromUnknownDC(dc) : nullptr;
    // The native handle is used as a cairo_t, so this path relies on studio_renderer giving a
    // Cairo-backed renderer.
    cairo_t *cr = gc ? (cairo_t *)gc->GetNativeContext() : nullptr;
    if (cr) {
        // Drawn through Cairo itself: the toolkit's Cairo context leaves its interpolation
        // setting unused, and square pixels need the nearest filter.
        cairo_save(cr);
        // Translate, then scale: picture pixel (x, y) lands at origin + zoom × (x, y); with zoom 2
        // and origin (10, 5), pixel (3, 4) is drawn at (16, 13).
        cairo_translate(cr, v->origin_x, v->origin_y);
        cairo_scale(cr, v->zoom, v->zoom);
        cairo_set_source_surface(cr, bitmap, 0, 0);
        // The filter is set after set_source_surface, which makes the pattern it applies to.
        cairo_pattern_set_filter(cairo_get_source(cr), v->smooth ? CAIRO_FILTER_BEST : CAIRO_FILTER_NEAREST);
        // The rectangle is in picture coordinates, so the fill covers exactly the picture's
        // pixels.
        cairo_rectangle(cr, 0, 0, v->width, v->height);
        cairo_fill(cr);
        cairo_restore(cr);
    }
    delete gc;
}

void PictureArea::OnSize(wxSizeEvent &e)
{
    wxSize s = GetClientSize();
    siv_area(s.x, s.y, 1);
    Refresh(false);
    e.Skip();
}

void PictureArea::OnWheel(wxMouseEvent &e)
{
    // A zero delta is replaced by 120 so the division cannot fail; a rotation of 240 with delta
    // 120 zooms two steps about the pointer.
    int delta = e.GetWheelDelta() ? e.GetWheelDelta() : 120;
    siv_zoom((double)e.GetWheelRotation() / delta, e.GetX(), e.GetY());
    Refresh(false);
}

void PictureArea::OnDown(wxMouseEvent &e)
{
    last_x = e.GetX(), last_y = e.GetY();
    // Capture keeps the drag's motion events coming when the pointer leaves the area; OnUp
    // releases it.
    if (!HasCapture()) CaptureMouse();
    e.Skip();   // the area takes the focus as usual
}

void PictureArea::OnMove(wxMouseEvent &e)
{
    if (!e.LeftIsDown()) return;
    // Each motion pans only by the change since the previous event: down at (100, 50) and a move
    // to (110, 45) pans by (10, -5).
    siv_pan(e.GetX() - last_x, e.GetY() - last_y);
    last_x = e.GetX(), last_y = e.GetY();
    Refresh(false);
}

void PictureArea::OnUp(wxMouseEvent &)
{
    if (HasCapture()) ReleaseMouse();
}

void PictureArea::OnDouble(wxMouseEvent &)
{
    siv_fit();
    Refresh(false);
}

// ---- the window ------------------------------------------------------------------------------------

PictureViewer::PictureViewer(StudioFrame *main_window)
    : wxFrame(studio_top(main_window), wxID_ANY, wxEmptyString, wxDefaultPosition, wxSize(1020, 760),
              wxDEFAULT_FRAME_STYLE | wxFRAME_FLOAT_ON_PARENT),
      main(main_window)
{
    panel = new wxPanel(this, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxTAB_TRAVERSAL | wxBORDER_NONE);
    auto *column = new wxBoxSizer(wxVERTICAL);
    auto *bar = new wxBoxSizer(wxHORIZONTAL);
    fit = new wxButton(panel, wxID_ANY, U(siv_label(0)));
    actual = new wxButton(panel, wxID_ANY, U(siv_label(1)));
    save = new wxButton(panel, wxID_ANY, U(siv_label(2)));
    size_line = new wxStaticText(panel, wxID_ANY, wxEmptyString);
    size_line->SetForegroundColour(tok.ink_soft);
    bar->Add(fit, 0, wxRIGHT, 6);
    bar->Add(actual, 0, wxRIGHT, 6);
    bar->Add(save, 0, wxRIGHT, 12);
    bar->Add(size_line, 0, wxALIGN_CENTER_VERTICAL);
    column->Add(bar, 0, wxALL, 8);
    area = new PictureArea(panel);
    column->Add(area, 1, wxEXPAND);
    panel->SetSizer(column);

    // SetSize is repeated after SetMinSize; under self-test the window is centred, otherwise it
    // opens 40 pixels right and down from the main window.
    SetMinSize(wxSize(420, 300));
    SetSize(wxSize(1020, 760));
    wxWindow *top = studio_top(main_window);
    if (viewer_self_test(main_window)) CentreOnParent();
    else if (top) Move(top->GetPosition() + wxPoint(40, 40));

    // The buttons change the model, then Sync redraws only if the model's revision moved.
    fit->Bind(wxEVT_BUTTON, [this](wxCommandEvent &) { siv_fit(), Sync(); });
    actual->Bind(wxEVT_BUTTON, [this](wxCommandEvent &) { siv_actual(), Sync(); });
    save->Bind(wxEVT_BUTTON, [this](wxCommandEvent &) { SaveAs(); });
    // Closing only hides the frame, so viewer_win keeps pointing at it.
    hide_on_close(this);
}

PictureViewer::~PictureViewer() = default;

void PictureViewer::Sync()
{
    const siv_view_t *v = siv_view();
    // revision starts at -1, so the first Sync always applies; the button labels are read again
    // each time, so new label texts show once the revision changes.
    if (v->revision == revision) return;
    revision = v->revision;
    SetTitle(U(v->title));
    size_line->SetLabel(U(v->size_line));
    fit->SetLabel(U(siv_label(0)));
    actual->SetLabel(U(siv_label(1)));
    save->SetLabel(U(siv_label(2)));
    area->Refresh(false);
    // The size line's text may change length, so the bar is laid out again.
    panel->Layout();
}

void PictureViewer::SaveAs()
{
    // Under self-test no dialog ever opens.
    if (viewer_self_test(main) || !viewer_hook.ask_path) return;
    wxString path = viewer_hook.ask_path(this);
    if (path.empty()) return;
    // siv_save returning true means saved; otherwise the warning uses label 6 as text under label
    // 3 as caption.
    if (siv_save(path.utf8_str())) return;
    if (viewer_hook.tell) viewer_hook.tell(this, U(siv_label(6)), U(siv_label(3)));
}

// ---- entry points ----------------------------------------------------------------------------------

void viewer_init(StudioFrame *frame)
{
    viewer_main = frame;
    viewer_main_top = studio_top(frame);
    viewer_main_had_top = viewer_main_top != nullptr;
    // The model calls viewer_show whenever it has a picture to show.
    siv_on_show(viewer_show);
}

void viewer_show(void)
{
    // A picture opened after the main window has gone (the assistant's chat may end later)
    // shows nothing: the window would float over a parent that no longer exists.
    if (!viewer_main) return;
    if (viewer_main_had_top && (!viewer_main_top || wxTheApp->IsScheduledForDestruction(viewer_main_top))) return;
    if (!viewer_win) viewer_win = new PictureViewer(viewer_main);
    // The area's real size reaches the model before Sync, so the first view is computed for it.
    wxSize s = viewer_win->area->GetClientSize();
    siv_area(s.x, s.y, 1);
    viewer_win->Sync();
    show(viewer_win, viewer_self_test(viewer_main));
}

void viewer_sync(void)
{
    // A hidden window is not synced; viewer_show syncs it before showing it again.
    if (viewer_win && viewer_win->IsShown()) viewer_win->Sync();
}

PictureViewer *viewer_window(void) { return viewer_win.get(); }
