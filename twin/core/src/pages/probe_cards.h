// The probe panel's card framework: a card is a rounded panel holding a column of parts, a part is
// a drawn widget whose height follows from its width, and the button row is the one general part
// (keys right-aligned that wrap upwards). Also the text measuring every part uses and the check
// that finds texts cut short or keys past a part's edge. Window thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include <wx/panel.h>
#include <wx/sizer.h>

#include "widgets/drawn.h"

class wxDC;
class wxGraphicsContext;

// A card: the owner adds its parts to `body`, 12 px in from the sides and 10 px from the edges.
class PrCard : public wxPanel {
public:
    wxBoxSizer *body;

    explicit PrCard(wxWindow *parent);
    // Paints the card at `size` into `dc`: the parent's colour in the corners, the rounded card.
    void Paint(wxDC &dc, wxSize size);

private:
    void OnPaint(wxPaintEvent &e);
    void OnSize(wxSizeEvent &e);
};

// A part: whenever its width changes it asks `Height`, takes that as its minimum height and tells
// its owner through `relayout`.
class PrPart : public Drawn {
public:
    std::function<void()> relayout;
    int32_t last_w = -1;       // the width of the last size event
    double drawn_bottom = 0;   // px, the lowest row a list part reached in its last Draw

    PrPart(wxWindow *parent, StudioFrame *frame, std::function<void()> relayout);

    wxString TipFor(int) override { return wxString(); }
    // The text of an item lying outside the part's width; empty when everything fits.
    virtual wxString Outside() { return wxString(); }
    // The height in pixels the part needs at `width`.
    virtual double Height(int width) = 0;

    // Takes the height for the current width as the minimum height; the owner runs this after a
    // change of content, the size handler after a change of width.
    void Refit();

private:
    void OnSize(wxSizeEvent &e);
};

// One key of a button row. `label` and `action` are required; an empty `enabled` or `visible`
// means true.
struct PrBtn {
    std::function<wxString()> label;
    std::function<bool()> enabled;
    bool primary = false;
    std::function<void()> action;
    std::function<bool()> visible;
};

enum { PR_BTN_HIT = 1100 };

// A row of keys, right-aligned, 8 px apart; the first keys wrap onto rows above. Key n is hit
// 1100 + n.
class PrBtns : public PrPart {
public:
    std::vector<PrBtn> buttons;
    std::vector<wxRect> placed;   // of the last Draw, one per key; a hidden key's is empty
    int32_t btn_h;

    PrBtns(wxWindow *parent, StudioFrame *frame, std::function<void()> relayout, std::vector<PrBtn> buttons,
           int32_t btn_h);

    // The keys' rectangles in a row `width` wide; `rows`, when given, receives the number of rows.
    std::vector<wxRect> Place(int width, int *rows = nullptr);

    void Draw(wxGraphicsContext *gc, const wxSize &size) override;
    double Height(int width) override;
    void Clicked(int id) override;
    bool Acts(int id) override;
    wxString AccName(int id) override;
    int AccState(int id) override;
    wxString Outside() override;

private:
    const PrBtn *At(int id) const;
    bool Enabled(const PrBtn &b) const;
};

// A 1 px outline lying on the pixels just inside the rectangle.
void half_pixel_outline(wxGraphicsContext *gc, double x, double y, double w, double h, const wxColour &colour,
                        double radius);

// The width of a one-line text in `font`; 0 for an empty text.
double line_w(wxWindow *window, const wxFont &font, const wxString &text);
// The height of the text wrapped to `width` in at most `lines` lines, up to a whole pixel; 0 for
// an empty text or a width under 8.
double wrapped_h(wxWindow *window, const wxFont &font, const wxString &text, double width, int lines);

// Renders each part shown on screen off-screen at its client size: "past the edge: " and the first
// item a part reports outside its width, else "cut: " and the first text drawn cut short, else
// empty. The text scan is as it was before the call.
wxString pr_overflow(const std::vector<PrPart *> &parts);
