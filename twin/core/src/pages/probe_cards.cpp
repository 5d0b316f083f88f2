// The probe panel's card framework: rounded cards, parts that fit their height to their width,
// the wrapping button row, the shared text measuring and the overflow check.
#include "pages/probe_cards.h"

#include <algorithm>
#include <cmath>
#include <memory>

#include <wx/bitmap.h>
#include <wx/dcbuffer.h>
#include <wx/dcmemory.h>
#include <wx/graphics.h>
#include <wx/pen.h>

#include "widgets/draw_prims.h"
#include "widgets/fonts.h"
#include "widgets/text.h"
#include "widgets/tokens.h"

// ---- card ---------------------------------------------------------------------------------------

PrCard::PrCard(wxWindow *parent)
    : wxPanel(parent, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxTAB_TRAVERSAL | wxBORDER_NONE, "panel")
{
    // The background is never erased by the system; Paint covers the whole card.
    SetBackgroundStyle(wxBG_STYLE_PAINT);
    SetBackgroundColour(tok.panel);
    // Children go into body, inset 10 px top and bottom and 12 px left and right by the outer
    // sizer.
    auto *outer = new wxBoxSizer(wxVERTICAL);
    body = new wxBoxSizer(wxVERTICAL);
    outer->AddSpacer(10);
    outer->Add(body, 1, wxEXPAND | wxLEFT | wxRIGHT, 12);
    outer->AddSpacer(10);
    SetSizer(outer);
    Bind(wxEVT_PAINT, &PrCard::OnPaint, this);
    Bind(wxEVT_SIZE, &PrCard::OnSize, this);
}

void PrCard::Paint(wxDC &dc, wxSize size)
{
    std::unique_ptr<wxGraphicsContext> gc(studio_renderer() ? studio_renderer()->CreateContextFromUnknownDC(dc)
                                                             : nullptr);
    // No renderer or an empty size draws nothing.
    if (!gc || size.x <= 0 || size.y <= 0) return;
    gc->SetAntialiasMode(wxANTIALIAS_DEFAULT);
    // The corners outside the rounding are filled with the parent's background, or ground without
    // a parent, so the card looks rounded.
    wxColour behind = GetParent() ? GetParent()->GetBackgroundColour() : tok.ground;
    gc->SetPen(*wxTRANSPARENT_PEN);
    gc->SetBrush(wxBrush(behind));
    gc->DrawRectangle(0, 0, size.x, size.y);
    gc->SetBrush(wxBrush(tok.panel));
    gc->DrawRoundedRectangle(0, 0, size.x, size.y, 8);
    half_pixel_outline(gc.get(), 0, 0, size.x, size.y, tok.line, 8);
}

void half_pixel_outline(wxGraphicsContext *gc, double x, double y, double w, double h, const wxColour &colour,
                        double radius)
{
    gc->SetPen(wxPen(colour, 1));
    gc->SetBrush(*wxTRANSPARENT_BRUSH);
    // The context would move the stroke another half pixel by itself, blurring it over two.
    bool offset = gc->OffsetEnabled();
    gc->DisableOffset();
    // Inset by half a pixel and shrunk by one, so a 1 px stroke covers whole pixels just inside w
    // by h; the caller's offset setting is restored after.
    gc->DrawRoundedRectangle(x + 0.5, y + 0.5, w - 1, h - 1, radius);
    gc->EnableOffset(offset);
}

void PrCard::OnPaint(wxPaintEvent &)
{
    wxAutoBufferedPaintDC dc(this);
    Paint(dc, GetClientSize());
}

void PrCard::OnSize(wxSizeEvent &e)
{
    // The rounded edge depends on the size, so the whole card is repainted.
    Refresh(false);
    e.Skip();
}

// ---- part ---------------------------------------------------------------------------------------

PrPart::PrPart(wxWindow *parent, StudioFrame *frame_, std::function<void()> relayout_)
    : Drawn(parent, frame_, wxSize(-1, 1)), relayout(std::move(relayout_))
{
    // Starts 1 px tall; Refit sets the real height once a width is known.
    Bind(wxEVT_SIZE, &PrPart::OnSize, this);
}

void PrPart::OnSize(wxSizeEvent &e)
{
    int w = e.GetSize().x;
    // Height depends only on width, so a height-only resize does not refit.
    if (w != last_w) {
        last_w = w;
        Refit();
    }
    e.Skip();
}

void PrPart::Refit()
{
    // At least 1 px: a sizer treats a minimum height of 0 as none.
    double h = std::ceil(Height(GetClientSize().x));
    // Rounded up and capped at 1e6; relayout runs only when the minimum actually changes, so an
    // unchanged height asks for no layout.
    int want = h >= 1 ? (int)std::min(h, 1e6) : 1;
    if (want != GetMinSize().y) {
        SetMinSize(wxSize(-1, want));
        if (relayout) relayout();
    }
    Refresh(false);
}

// ---- measuring ----------------------------------------------------------------------------------

static wxGraphicsContext *pc_measurer(const wxFont &font)
{
    wxGraphicsRenderer *r = studio_renderer();
    // The caller owns the context; with no renderer it is null and the measures below return 0.
    wxGraphicsContext *gc = r ? r->CreateMeasuringContext() : nullptr;
    if (gc) set_font(gc, font, tok.ink);
    return gc;
}

double line_w(wxWindow *window, const wxFont &font, const wxString &text)
{
    (void)window;
    if (text.empty()) return 0;
    std::unique_ptr<wxGraphicsContext> gc(pc_measurer(font));
    return gc ? text_w(gc.get(), text) : 0;
}

double wrapped_h(wxWindow *window, const wxFont &font, const wxString &text, double width, int lines)
{
    (void)window;
    // Empty text or a width under 8 measures 0; lines limits the wrapping, and the height is
    // rounded up.
    if (text.empty() || width < 8) return 0;
    std::unique_ptr<wxGraphicsContext> gc(pc_measurer(font));
    return gc ? std::ceil(text_wrap(gc.get(), text, 0, 0, width, lines, false)) : 0;
}

// ---- button row ---------------------------------------------------------------------------------

PrBtns::PrBtns(wxWindow *parent, StudioFrame *frame_, std::function<void()> relayout_, std::vector<PrBtn> buttons_,
               int32_t btn_h_)
    : PrPart(parent, frame_, std::move(relayout_)), buttons(std::move(buttons_)), btn_h(btn_h_)
{
}

std::vector<wxRect> PrBtns::Place(int width, int *rows)
{
    size_t n = buttons.size();
    wxFont font = ui_font(this, 9.375, true);
    std::vector<double> w(n);
    std::vector<int> row(n, -1);
    int breaks = 0;
    double used = 0;
    // From the last key: the last ones fill the bottom row, the first wrap onto rows above.
    for (size_t i = n; i-- > 0;) {
        const PrBtn &b = buttons[i];
        // Hidden keys keep row -1 and an empty rectangle.
        if (b.visible && !b.visible()) continue;
        w[i] = line_w(this, font, b.label()) + 28;
        double gap = used > 0 ? 8 : 0;
        // Rows count from the bottom; a key breaks when 8 + used + its width exceeds width. With
        // width 300 and three keys of 120, the last two share row 0 (248) and the first goes to
        // row 1 (376). A key wider than the row still sits alone on one.
        if (used > 0 && 8 + used + w[i] > width) {
            breaks++;
            used = 0;
            gap = 0;
        }
        row[i] = breaks;
        used += gap + w[i];
    }
    std::vector<double> right(breaks + 1, (double)width);
    std::vector<wxRect> out(n);
    for (size_t i = n; i-- > 0;) {
        int r = row[i];
        if (r < 0) continue;
        right[r] -= w[i];
        // Each row is right-aligned; row r sits at (breaks - r)(btn_h + 6) + 8, so with btn_h 30
        // and one break the top row is at 8 and the bottom row at 44.
        out[i] = wxRect((int)right[r], (int)((breaks - r) * (btn_h + 6.0) + 8), (int)w[i], btn_h);
        right[r] -= 8;
    }
    if (rows) *rows = breaks + 1;
    return out;
}

double PrBtns::Height(int width)
{
    int rows = 1;
    Place(width, &rows);
    // Matches Place: two rows of 30 give 30·2 + 6 + 8 = 74, the bottom of the lower row.
    return rows * btn_h + 6.0 * (rows - 1) + 8;
}

// A key without an enabled callback is enabled.
bool PrBtns::Enabled(const PrBtn &b) const { return !b.enabled || b.enabled(); }

void PrBtns::Draw(wxGraphicsContext *gc, const wxSize &size)
{
    placed = Place(size.x);
    fill_rect(gc, 0, 0, size.x, size.y, tok.panel, 0);
    set_font(gc, ui_font(this, 9.375, true), tok.ink);
    for (size_t n = 0; n < buttons.size(); n++) {
        const PrBtn &b = buttons[n];
        const wxRect &r = placed[n];
        if (!r.IsEmpty()) {
            bool on = Enabled(b);
            int kind = !on ? 0 : b.primary ? 2 : 1;
            draw_key(gc, this, r.x, r.y, r.width, r.height, b.label(), wxString(), kind, tok.accent, acc_ink(),
                     on && hovered == (int)n, on && pressed == (int)n, 9.375);
        }
        // A hit is added for every key, hidden ones with an empty rectangle, so hit index n and
        // key n stay equal for hovered, pressed and At.
        AddHit(r, PR_BTN_HIT + (int)n, wxString());
    }
}

const PrBtn *PrBtns::At(int id) const
{
    int n = id - PR_BTN_HIT;
    return n >= 0 && n < (int)buttons.size() ? &buttons[n] : nullptr;
}

void PrBtns::Clicked(int id)
{
    const PrBtn *b = At(id);
    // A disabled key does nothing, but the row still repaints.
    if (b && Enabled(*b)) b->action();
    Refresh(false);
}

bool PrBtns::Acts(int id)
{
    const PrBtn *b = At(id);
    if (!b || (b->visible && !b->visible())) return false;
    return Enabled(*b);
}

wxString PrBtns::AccName(int id)
{
    const PrBtn *b = At(id);
    return b ? b->label() : wxString();
}

int PrBtns::AccState(int id)
{
    const PrBtn *b = At(id);
    return b && !Enabled(*b) ? 1 : 0;
}

wxString PrBtns::Outside()
{
    // Uses the rectangles from the last Draw, so it reflects only what was last painted.
    int width = GetClientSize().x;
    for (size_t n = 0; n < placed.size() && n < buttons.size(); n++) {
        const wxRect &r = placed[n];
        if (r.IsEmpty()) continue;
        if (r.x < 0 || r.x + r.width > width) return buttons[n].label();
    }
    return wxString();
}

// ---- overflow check -----------------------------------------------------------------------------

wxString pr_overflow(const std::vector<PrPart *> &parts)
{
    // The scan is one global: whoever runs one around this call must find it as it was.
    TextScan kept = text_scan;
    text_scan = TextScan{};
    // A fresh scan is switched on, so text drawn during the renders below records what it cuts.
    text_scan.on = true;
    wxString past;
    for (PrPart *p : parts) {
        if (!p || !p->IsShownOnScreen()) continue;
        wxSize cs = p->GetClientSize();
        if (cs.x <= 0 || cs.y <= 0) continue;
        // Each part is rendered off screen only for the scan; the DC is released before the bitmap
        // goes out of scope.
        wxBitmap bm(cs.x, cs.y, 24);
        {
            wxMemoryDC dc(bm);
            p->Render(dc, cs);
        }
        wxString out = p->Outside();
        // The first part past the edge wins; a cut is reported only when no part overflows.
        if (past.empty() && !out.empty()) past = "past the edge: " + out;
    }
    wxString result = past;
    if (result.empty() && text_scan.cut > 0) result = "cut: " + text_scan.first_cut;
    text_scan = kept;
    return result;
}
