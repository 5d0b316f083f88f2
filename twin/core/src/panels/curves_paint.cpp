// The curves view's painting, kept simple for now: a row of legend entries and the time-window
// choice, then each shown curve in its own lane over the chosen window, one pixel column at a time.
#include "panels/panels.h"

#include <algorithm>
#include <cmath>

#include <wx/pen.h>

#include "ui/ui_publish.h"
#include "widgets/draw_prims.h"
#include "widgets/fonts.h"
#include "widgets/text.h"
#include "widgets/tokens.h"

static const token_ref cp_colour[CURVES_N] = {
    &Tokens::accent, &Tokens::path_blue, &Tokens::violet, &Tokens::orange, &Tokens::bad,
    &Tokens::good, &Tokens::warn, &Tokens::code_violet, &Tokens::path_pink, &Tokens::axis_x,
    &Tokens::axis_x, &Tokens::axis_y, &Tokens::axis_z, &Tokens::code_orange};

void CurvesView::Draw(wxGraphicsContext *gc, const wxSize &size)
{
    double W = size.x, H = size.y;
    fill_rect(gc, 0, 0, W, H, tok.panel, 0);
    // Legend row, then the window choice at its right end.
    double x = 8;
    const double row_h = 24;
    set_font(gc, ui_font(this, 8.25, false), tok.ink_soft);
    for (int c = 0; c < CURVES_N; c++) {
        wxString name = U(ui_curve_name(c + 1, nullptr));
        double w = text_w(gc, name) + 18;
        if (shown[c]) fill_rect(gc, x, 7, 10, 10, tok.*cp_colour[c], 2);
        else frame_rect(gc, x, 7, 10, 10, tok.edge, 2, 1);
        set_font(gc, ui_font(this, 8.25, false), shown[c] ? tok.ink : tok.ink_faint);
        text_in(gc, name, x + 14, 0, w - 14, row_h, -1);
        AddHit(wxRect((int)x, 0, (int)w, (int)row_h), 2000 + c, name);
        x += w + 6;
    }
    static const wxString labels[3] = {"10 s", "30 s", "120 s"};
    double sw = 150, sx = std::max(x, W - sw - 8);
    int hov = hovered >= (int)hits.size() && hovered < (int)hits.size() + 3 ? hovered - (int)hits.size() : -1;
    segments(gc, this, sx, 2, sw, row_h - 4, 3, labels, window, hov);
    for (int i = 0; i < 3; i++) AddHit(wxRect((int)(sx + i * sw / 3), 0, (int)(sw / 3), (int)row_h), 2100 + i, labels[i]);

    double top = row_h + 4, plot_h = H - top - 4;
    int lanes = 0;
    for (bool s : shown) lanes += s;
    set_font(gc, ui_font(this, 9, false), tok.ink_faint);
    if (count == 0) return text_in(gc, T("dock", "Curves show here once the machine moves"), 0, top, W, plot_h, 0);
    if (lanes == 0) return text_in(gc, T("dock", "Choose a curve"), 0, top, W, plot_h, 0);

    static const double spans[3] = {10, 30, 120};
    int newest = (head + CURVES_RING - 1) % CURVES_RING, first = count >= CURVES_RING ? head : 0;
    double t1 = times[newest], t0 = t1 - spans[window];
    double lane_h = plot_h / lanes, lane_top = top;
    double px_per_s = (W - 16) / spans[window];
    for (int c = 0; c < CURVES_N; c++) {
        if (!shown[c]) continue;
        frame_rect(gc, 8, lane_top, W - 16, lane_h, tok.line, 0, 1);
        float scale = peak(c + 1);
        if (!(scale > 0)) scale = 1;
        wxGraphicsPath path = gc->CreatePath();
        bool open = false;
        int col = -1;
        float v[4] = {};
        for (int k = 0; k <= count; k++) {
            int p = (first + k) % CURVES_RING;
            int at_col = k < count && times[p] >= t0 ? (int)std::floor(8 + (times[p] - t0) * px_per_s) : -1;
            float val = k < count ? values[c][p] : NAN;
            if (k < count && at_col < 0) continue;
            if (col >= 0 && (at_col != col || k == count)) curves_column(path, open, col, v, lane_top, lane_h, scale);
            if (k == count) break;
            if (!std::isfinite(val)) {
                // A gap ends the stretch.
                if (at_col != col) open = false;
                col = at_col == col ? col : -1;
                continue;
            }
            if (at_col != col) v[0] = v[1] = v[2] = val, col = at_col;
            v[1] = std::min(v[1], val), v[2] = std::max(v[2], val), v[3] = val;
        }
        gc->SetPen(wxPen(tok.*cp_colour[c], 1));
        gc->StrokePath(path);
        lane_top += lane_h;
    }
}
