// The curves view's painting: the legend chips, the time-window choice and one band per shown
// curve with its min/max-per-column trace, the margin's limit line, its label and the time axis.
#include "panels/panels.h"

#include <cmath>

#include <wx/pen.h>

#include "foundation/i18n.h"
#include "foundation/loc.h"
#include "foundation/tr_format.h"
#include "ui/ui_publish.h"
#include "widgets/draw_prims.h"
#include "widgets/fonts.h"
#include "widgets/text.h"
#include "widgets/tokens.h"

// The same in both themes.
static const unsigned cp_rgb[CURVES_N] = {0x1F6FEB, 0x8250DF, 0x1A7F37, 0xBF8700, 0xCF222E, 0xE16F24, 0x6E7781,
                                          0x0A8F8F, 0xD63384, 0x57606A, 0xCF222E, 0x1A7F37, 0x1F6FEB, 0x9A6700};

static wxColour cp_colour(int n)
{
    // n counts from 1. The packed value is split into its red, green and blue bytes, e.g. 0x123456
    // gives (0x12, 0x34, 0x56).
    unsigned c = cp_rgb[n - 1];
    return wxColour((c >> 16) & 255, (c >> 8) & 255, c & 255);
}

static bool cp_whole(double v)
{
    // True when v has no fractional part; such values get zero decimals in the labels.
    return v == std::floor(v);
}

// Paints top to bottom: chips, window choice, then one band per shown curve and the time axis.
// Chip hits get ids 2000 onward and segment hits 2100 to 2102, matching what Clicked expects.
void CurvesView::Draw(wxGraphicsContext *gc, const wxSize &size)
{
    double W = size.x, H = size.y;
    fill_rect(gc, 0, 0, W, H, tok.panel, 0);

    double x = 8;
    for (int n = 1; n <= CURVES_N; n++) {
        bool on = shown[n - 1];
        wxString name = U(ui_curve_name(n, nullptr));
        set_font(gc, ui_font(this, 8, on), on ? tok.ink : tok.ink_faint);
        double c = text_w(gc, name) + 22;
        // The chips stop before the 130 px kept for the window choice, so curves past that point
        // get no chip on narrow views.
        if (x + c > W - 130) break;
        fill_rect(gc, x, 4, c, 22, hovered == (int)hits.size() ? tok.raised : tok.panel, 4);
        frame_rect(gc, x, 4, c, 22, on ? cp_colour(n) : tok.line, 4, 1);
        fill_rect(gc, x + 6, 12, 6, 6, on ? cp_colour(n) : tok.line_strong, 3);
        text_in(gc, name, x + 16, 4, c - 18, 22, -1);
        AddHit(wxRect((int)x, 4, (int)c, 22), 1999 + n, wxString());
        x += c + 4;
    }

    static const wxString labels[3] = {"10 s", "30 s", "120 s"};
    int first_seg = (int)hits.size();
    // The segment hits come right after the chips, so hovered is turned into a segment index by
    // subtracting first_seg.
    int hov = hovered >= first_seg && hovered < first_seg + 3 ? hovered - first_seg : -1;
    segments(gc, this, W - 124, 4, 116, 22, 3, labels, window, hov);
    for (int i = 0; i < 3; i++) AddHit(wxRect((int)(W - 124 + 116 * i / 3), 4, 38, 22), 2100 + i, wxString());

    int list[CURVES_N], m = 0;
    for (int n = 1; n <= CURVES_N; n++)
        if (shown[n - 1]) list[m++] = n;
    if (m == 0 || count == 0) {
        set_font(gc, ui_font(this, 9, false), tok.ink_faint);
        text_in(gc, count == 0 ? T("dock", "Curves show here once the machine moves") : T("dock", "Choose a curve"), 8, 32,
                W, 24, -1);
        return;
    }

    static const double spans[3] = {10, 30, 120};
    double span = spans[window];
    // The newest sample sits just before head. The oldest is slot 0 until the ring is full, then
    // head, e.g. a full ring with head 5 runs 5 … 4.
    int newest = (head + CURVES_RING - 1) % CURVES_RING, first = count < CURVES_RING ? 0 : head;
    double t_end = times[newest], t0 = t_end - span;
    // The height left under the chips, minus 16 px for the time axis, is shared equally among the
    // shown curves.
    double right = W - 8, pw = right - 8, bh = (H - 32 - 16) / m;
    for (int j = 0; j < m; j++) {
        int n = list[j];
        const float *val = values[n - 1];
        double top = 32 + j * bh;
        double peak = 0;
        bool any = false;
        for (int k = 0; k < count; k++) {
            int p = (first + k) % CURVES_RING;
            if (times[p] < t0 || !std::isfinite(val[p])) continue;
            any = true;
            peak = std::max(peak, (double)std::fabs(val[p]));
        }
        // Sets the band's full-scale value. Curve 9 with a peak under 1.2 is fixed at 1.32, so the
        // limit line at 1 is always on screen (a peak of 0.5 still gives 1.32). Other curves get
        // 110 % of their peak, e.g. 2 gives 2.2, or 1 when nothing is above zero.
        double s = n == 9 && peak < 1.2 ? 1.32 : peak > 0 ? 1.1 * peak : 1;
        fill_rect(gc, 8, top + bh - 1, pw, 1, tok.line, 0);
        // A dashed line where curve 9 would read 1, using the same mapping as curves_column.
        if (n == 9) {
            double y1 = top + bh - 3 - (1 / s) * (bh - 8);
            gc->SetPen(wxPen(tok.bad, 1, wxPENSTYLE_SHORT_DASH));
            gc->StrokeLine(8, y1, right, y1);
        }

        // Trace: first, smallest, largest and last finite value of each column.
        wxGraphicsPath path = gc->CreatePath();
        // Collapses the visible samples into one column per pixel, keeping each column's first,
        // smallest, largest and last finite value. The loop goes one step past count to flush the
        // final column. A column with no finite value clears down, so the next column starts a new
        // subpath and leaves a gap.
        bool down = false, col_open = false, col_finite = false;
        int col = 0;
        float v4[4] = {};
        double last = 0, v_new = NAN;
        for (int k = 0; k <= count; k++) {
            int p = (first + k) % CURVES_RING;
            if (k < count && times[p] < t0) continue;
            int px = k < count ? (int)((times[p] - t0) / span * pw + 8) : 0;
            if (col_open && (k == count || px != col)) {
                if (col_finite) curves_column(path, down, col, v4, top, bh, s);
                else down = false;
                col_open = false;
            }
            if (k == count) break;
            float v = val[p];
            // v_new keeps the newest raw value, even NaN, so the label can tell when curve 9's
            // latest sample is missing.
            v_new = v;
            if (!col_open) col = px, col_open = true, col_finite = false;
            if (!std::isfinite(v)) continue;
            last = v;
            if (!col_finite) v4[0] = v4[1] = v4[2] = v, col_finite = true;
            v4[1] = std::min(v4[1], v), v4[2] = std::max(v4[2], v), v4[3] = v;
        }
        gc->SetPen(wxPen(cp_colour(n), 1));
        gc->StrokePath(path);

        const char *unit = nullptr;
        const char *name = ui_curve_name(n, &unit);
        if (!unit) unit = "";
        int kind = ui_curve_qty(n);
        int d;
        if (kind >= 0) {
            last = q_to((unsigned)kind, last);
            peak = q_to((unsigned)kind, peak);
            // Two decimals are used only when the value is under 10 and not whole, e.g. 3.25 gets
            // two and 12.5 or 3.0 get none. In imperial units, q_dec picks the count for the kind.
            d = std::fabs(last) < 10 && !cp_whole(last) ? (q_imperial() ? q_dec((unsigned)kind, 2) : 2) : 0;
        } else {
            d = std::fabs(last) < 10 && !cp_whole(last) ? 2 : 0;
        }
        int dmax = peak < 10 ? 2 : 0;
        char text[300];
        // When curve 9's newest value is not finite, the label goes through Qmargin. The maximum
        // is shown only if some finite value was seen in the window.
        if (n == 9 && !std::isfinite(v_new)) {
            if (any)
                tr_snprintf(text, sizeof text, i18n_gettext("curves", "%s %s (max %.2f)"), name, Qmargin(true, v_new), peak);
            else
                tr_snprintf(text, sizeof text, i18n_gettext("curves", "%s %s"), name, Qmargin(true, v_new));
        } else {
            tr_snprintf(text, sizeof text, i18n_gettext("curves", "%s %.*f %s (max %.*f)"), name, d, last, unit, dmax,
                        peak);
        }
        wxString label = U(text);
        set_font(gc, ui_font(this, 8, true), cp_colour(n));
        double wl = text_w(gc, label);
        // The panel-coloured backing keeps the trace from running through the label text.
        fill_rect(gc, 10, top + 1, wl + 6, 15, tok.panel, 0);
        text_in(gc, label, 12, top + 1, pw, 15, -1);
    }

    set_font(gc, ui_font(this, 7.5, false), tok.ink_faint);
    for (int k = 0; k <= 5; k++) {
        // Six labels at fifths of the window. Each x is clamped so the first and last stay inside
        // the view, and spans under 20 s get one decimal.
        double xk = std::max(8.0, std::min(k * pw / 5 + 8 - 14, right - 44));
        text_in(gc, wxString::Format("%.*f s", span < 20 ? 1 : 0, t0 + span * k / 5), xk, H - 16, 44, 16, -1);
    }
}
