// Gauge, knob and bar painters. All scales span 270° from 135° (lower left) over the top to 405°
// (lower right); lines have round caps and joins. Fonts are given in px and made at 0.75 × that
// size in points.
#include "panels/painters.h"

#include <algorithm>
#include <cmath>

#include <wx/brush.h>
#include <wx/graphics.h>

#include "widgets/draw_prims.h"
#include "widgets/fonts.h"
#include "widgets/text.h"
#include "widgets/tokens.h"

// box width, arc radius, arc width, zone radius, target mark radii (inner, outer), value font,
// value box top and height, unit box top, label box top
const double gauge_a[11] = {112, 47, 7, 53.5, 40.5, 54.5, 21, 40, 24, 66, 96};
// Every entry is read by gauge as e[0] … e[10]. The centre offsets 56 and 86 written in gauge are
// half of entry 0 (112 and 172), so a change to the box width must be made there too.
const double gauge_b[11] = {172, 77, 11, 85.5, 68.5, 86.5, 30, 62, 34, 103, 156};
// diameter, tick inner radius, minor and major tick outer radius, face radius, pointer length,
// value font, caption font
const double knob_a[8] = {68, 25, 28, 31, 22, 17, 12, 12};
// Entry 0 sets both the knob's centre (half of it) and the caption row's top, which is y + entry 0
// − 2.
const double knob_b[8] = {112, 47, 50, 53, 44, 39, 18, 14};
// label, value and unit fonts, text row height, gap, bar height, zone opacity, mark height
const double bar_a[8] = {12, 12.5, 12.5, 17, 5, 6, 0.35, 12};
// Entries 3 and 4 put the track below a text row and a gap. Entry 6 becomes the band alpha: 0.35 ×
// 255 rounds to 89, and 0.45 × 255 rounds to 115.
const double bar_b[8] = {13.5, 16, 13, 22, 6, 10, 0.45, 16};

// Degrees to radians, for cos, sin and AddArc.
static const double pt_rad = M_PI / 180.0;

double scale_deg(double f)
{
    // Fraction 0 maps to 135°, 0.5 to 270° (straight up, since screen y runs down) and 1 to 405°.
    // Nothing is clamped here, so callers clamp the fraction first.
    return 135.0 + f * 270.0;
}

wxColour level_fill(int level)
{
    // Every level other than 2 and 3, level 4 included, gets the chart ink. gauge and bar leave
    // out the level-4 fill themselves.
    return level == 2 ? tok.warn_fill : level == 3 ? tok.bad_fill : tok.chart_ink;
}

wxColour level_text(int level)
{
    // Unlisted levels fall back to the normal ink.
    return level == 2 ? tok.warn : level == 3 ? tok.bad : level == 4 ? tok.ink_faint : tok.ink;
}

static void pt_pen(wxGraphicsContext *gc, const wxColour &c, double width)
{
    gc->SetPen(gc->CreatePen(wxGraphicsPenInfo(c, width).Cap(wxCAP_ROUND).Join(wxJOIN_ROUND)));
}

static void pt_arc(wxGraphicsContext *gc, double cx, double cy, double r, double f0, double f1,
                   const wxColour &c, double width)
{
    // An empty or reversed span strokes nothing, so a zone or fill whose bounds meet is skipped
    // without a special case.
    if (f1 <= f0) return;
    pt_pen(gc, c, width);
    wxGraphicsPath p = gc->CreatePath();
    double a0 = scale_deg(f0) * pt_rad, a1 = scale_deg(f1) * pt_rad;
    p.MoveToPoint(cx + r * cos(a0), cy + r * sin(a0));
    // With clockwise true and y running down, the angle grows over the top of the circle from a0
    // to a1.
    p.AddArc(cx, cy, r, a0, a1, true);
    gc->StrokePath(p);
}

static void pt_ray(wxGraphicsContext *gc, double cx, double cy, double deg, double r0, double r1,
                   const wxColour &c, double width)
{
    pt_pen(gc, c, width);
    double a = deg * pt_rad;
    // r0 and r1 are distances from the centre along the angle. With r0 = 0 the ray starts at the
    // centre, as the knob pointer does.
    gc->StrokeLine(cx + r0 * cos(a), cy + r0 * sin(a), cx + r1 * cos(a), cy + r1 * sin(a));
}

static wxFont pt_ui(wxWindow *w, double px, bool bold)
{
    return ui_font(w, 0.75 * px, bold);
}

static wxFont pt_mono(wxWindow *w, double px, bool bold)
{
    return mono_font(w, 0.75 * px, bold);
}

// ---- gauge ------------------------------------------------------------------------------------------

static void pt_detail(wxGraphicsContext *gc, wxWindow *window, double x, double y, const sm_gauge_t &g,
                      double left_limit, double right_limit, double *extent)
{
    wxString text = U(g.detail);
    // The line may reach 32 px left of the 112 px box and 144 px right of its left edge, but never
    // past the caller's limits.
    double l = std::max(x - 32, left_limit), r = std::min(x + 144, right_limit);
    double px = 11.5;
    set_font(gc, pt_ui(window, px, false), tok.ink_soft);
    double tw = text_w(gc, text);
    // There are at most four 0.5 px steps (11.5 → 11 → 10.5 → 10 → 9.5), so the font never drops
    // below 9.5 px. Text still wider is given only r − l.
    for (int i = 0; i < 4 && tw > r - l; i++) {
        px -= 0.5;
        set_font(gc, pt_ui(window, px, false), tok.ink_soft);
        tw = text_w(gc, text);
    }
    double w = std::min(tw, r - l);
    // The text is centred on the gauge's centre (x + 56), pulled left to end by r, then right to
    // start at l, so l wins. Example: x = 0, wide limits, tw = 80 gives tx = min(16, 64) = 16.
    double tx = std::max(std::min(x + 56 - w / 2, r - w), l);
    text_in(gc, text, tx, y + 110, w + 1, 16, -1);
    if (extent) extent[0] = tx, extent[1] = tx + tw;
}

void gauge(wxGraphicsContext *gc, wxWindow *window, double x, double y, const sm_gauge_t &g,
           bool large, double left_limit, double right_limit, double *extent)
{
    const double *e = large ? gauge_b : gauge_a;
    // The centre is half of the box width, so the dial fills the top square of the box.
    double cx = x + (large ? 86 : 56), cy = y + (large ? 86 : 56);
    // A zero or negative max gives fraction 0. Example: value 150 of max 120 gives q = 1.25 and f
    // = 1, a full arc.
    double q = g.max > 0 ? g.value / g.max : 0;
    double f = q > 0 ? std::min(q, 1.0) : 0;
    // The drawing order is track, zones on the larger radius, fill over the track, then the target
    // mark, so each later stroke lies on top.
    pt_arc(gc, cx, cy, e[1], 0, 1, tok.well, e[2]);
    // warn and alarm are scale fractions, not values. Zones appear only when 0 < warn < alarm:
    // green up to warn, amber up to alarm, red to the end.
    if (g.warn > 0 && g.warn < g.alarm) {
        pt_arc(gc, cx, cy, e[3], 0, g.warn, large ? tok.good : tok.good_line, 2.5);
        pt_arc(gc, cx, cy, e[3], g.warn, g.alarm, large ? tok.warn_fill : tok.warn_line, 2.5);
        pt_arc(gc, cx, cy, e[3], g.alarm, 1, tok.bad, 2.5);
    }
    // A fill under 0.2 % of the scale is left out. Level 4 shows only the bare track.
    if (f > 0.002 && g.level != 4) pt_arc(gc, cx, cy, e[1], 0, f, level_fill(g.level), e[2]);
    if (g.target > 0 && g.max > 0)
        pt_ray(gc, cx, cy, scale_deg(std::min(g.target / g.max, 1.0)), e[4], e[5], tok.ink, 2);
    set_font(gc, pt_mono(window, e[6], true), level_text(g.level));
    text_in(gc, U(g.value_text), x, y + e[7], e[0], e[8], 0);
    set_font(gc, ui_font(window, 8.25, false), tok.ink_faint);
    text_in(gc, U(g.unit), x, y + e[9], e[0], 14, 0);
    set_font(gc, ui_font(window, 9, true), tok.ink_soft);
    // The label box is 16 px wider than the gauge, 8 px on each side.
    text_in(gc, U(g.label), x - 8, y + e[10], e[0] + 16, 16, 0);
    // Only the normal size draws the detail line, so extent is left untouched for large gauges.
    if (!large) pt_detail(gc, window, x, y, g, left_limit, right_limit, extent);
}

// ---- knobs ------------------------------------------------------------------------------------------

void knob_xs(wxGraphicsContext *gc, wxWindow *window, const wxString captions[2], bool large,
             double x0, double min_gap, double xs[2], double right_edge)
{
    const double *e = large ? knob_b : knob_a;
    double d = e[0], line[2];
    set_font(gc, pt_mono(window, e[6], true), tok.ink);
    // "200%" is the top of the 10 … 200 range, so placement stays put as the percent changes.
    double value_w = text_w(gc, "200%");
    set_font(gc, pt_ui(window, e[7], false), tok.ink_soft);
    // Each caption line is the value, a 4 px gap and the caption, just as knob lays it out.
    for (int i = 0; i < 2; i++) line[i] = value_w + 4 + text_w(gc, captions[i]);
    xs[0] = x0 + std::max(0.0, (line[0] - d) / 2);
    // The knobs must be half of each line plus 12 px apart, or min_gap if that is larger.
    double dist = std::max(min_gap, (line[0] + line[1]) / 2 + 12);
    // The second knob keeps its diameter, or half its line past its centre, whichever is more,
    // clear of right_edge.
    double limit = right_edge - std::max(d, d / 2 + line[1] / 2);
    xs[1] = xs[0] + dist;
    // When right_edge leaves too little room, the spacing shrinks but never below min_gap, so
    // min_gap wins over right_edge.
    if (xs[1] > limit) xs[1] = std::max(limit, xs[0] + min_gap);
}

void knob(wxGraphicsContext *gc, wxWindow *window, double x, double y, int percent, bool active,
          bool lit, const wxString &caption, bool large, double *extent)
{
    const double *e = large ? knob_b : knob_a;
    double cx = x + e[0] / 2, cy = y + e[0] / 2;
    // 10 % maps to 0 and 200 % to 1. Example: 100 % gives 90/190 ≈ 0.47, which is about 263°.
    double f = std::clamp((percent - 10) / 190.0, 0.0, 1.0);
    // There are 20 ticks spaced 270/19 ≈ 14.2° apart. Major tick 9 sits at about 263°, exactly
    // where 100 % points.
    for (int i = 0; i < 20; i++) {
        bool major = i == 0 || i == 9 || i == 19;
        pt_ray(gc, cx, cy, 135.0 + i * 270.0 / 19, e[1], major ? e[3] : e[2], tok.ink_faint,
               major ? 1.6 : 1.0);
    }
    gc->SetPen(gc->CreatePen(wxGraphicsPenInfo(active ? tok.line_strong : tok.line, 1.2)));
    gc->SetBrush(wxBrush(lit ? tok.panel : tok.raised));
    gc->DrawEllipse(cx - e[4], cy - e[4], 2 * e[4], 2 * e[4]);
    wxColour ink = active ? tok.ink : tok.ink_faint;
    pt_ray(gc, cx, cy, scale_deg(f), 0, e[5], ink, 3);
    gc->SetPen(*wxTRANSPARENT_PEN);
    gc->SetBrush(wxBrush(ink));
    gc->DrawEllipse(cx - 3, cy - 3, 6, 6);

    // Text is measured with each font in turn, so each font is set again before its text is drawn.
    wxString value = wxString::Format("%d%%", percent);
    wxFont value_font = pt_mono(window, e[6], true), caption_font = pt_ui(window, e[7], false);
    set_font(gc, value_font, ink);
    double vw = text_w(gc, value);
    set_font(gc, caption_font, tok.ink_soft);
    double cw = text_w(gc, caption);
    // Value and caption form one line centred on the knob, starting 2 px above the knob's bottom
    // edge.
    double total = vw + 4 + cw, tx = cx - total / 2, ty = y + e[0] - 2, th = large ? 24 : 17;
    set_font(gc, value_font, ink);
    text_in(gc, value, tx, ty, vw + 1, th, -1);
    set_font(gc, caption_font, tok.ink_soft);
    text_in(gc, caption, tx + vw + 4, ty, cw + 1, th, -1);
    if (extent) extent[0] = tx, extent[1] = tx + total;
}

// ---- bar --------------------------------------------------------------------------------------------

void bar(wxGraphicsContext *gc, wxWindow *window, double x, double y, double width,
         const sm_bar_t &b, bool large)
{
    const double *e = large ? bar_b : bar_a;
    double h = e[3], top = y + h + e[4], k = e[5];
    wxFont unit_font = mono_font(window, 0.75 * e[2], false);
    wxFont value_font = pt_mono(window, e[1], true);
    wxString unit = U(b.unit);
    set_font(gc, unit_font, tok.ink_soft);
    // An empty unit takes no room; otherwise it takes its width plus 4 px.
    double uw = unit.empty() ? 0 : text_w(gc, unit) + 4;
    set_font(gc, value_font, level_text(b.level));
    double sample = text_w(gc, "00.000");
    set_font(gc, pt_ui(window, e[0], false), tok.ink_soft);
    // The label's room is sized against the sample "00.000", not the real value, so it does not
    // reflow as values change. It always keeps at least 55 % of the width.
    text_in(gc, U(b.label), x, y, std::max(0.55 * width, width - uw - sample - 8), h, -1);
    if (uw > 0) {
        set_font(gc, unit_font, tok.ink_soft);
        text_in(gc, unit, x + width - uw + 4, y, uw, h, -1);
    }
    set_font(gc, value_font, level_text(b.level));
    // The value box starts at 45 % of the width and stops before the unit.
    text_in(gc, U(b.value_text), x + 0.45 * width, y, 0.55 * width - uw, h, 1);
    fill_rect(gc, x, top, width, k, tok.well, k / 2);
    // Bands also need 0 < warn < alarm. warn, alarm and mark are fractions of the width.
    if (b.bands && b.warn > 0 && b.warn < b.alarm) {
        int alpha = (int)lround(e[6] * 255);
        auto zone = [&](double x0, double w, const wxColour &c) {
            fill_rect(gc, x + x0 * width, top, w * width, k, wxColour(c.Red(), c.Green(), c.Blue(), alpha), 0);
        };
        zone(0, b.warn, tok.good);
        zone(b.warn, b.alarm - b.warn, tok.warn_fill);
        zone(b.alarm, 1 - b.alarm, tok.bad);
    }
    if (b.max > 0) {
        // A value past max fills the whole track. A zero or negative value gives no fill.
        double f = std::min(b.value / b.max, 1.0);
        if (f > 0 && b.level != 4) fill_rect(gc, x, top, f * width, k, level_fill(b.level), k / 2);
    }
    // The mark is a 1.5 px line starting 3 px above the track.
    if (b.mark > 0) fill_rect(gc, x + b.mark * width, top - 3, 1.5, e[7], tok.ink_faint, 0);
}
