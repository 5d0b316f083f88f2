// The live readouts' painters: a round gauge, an override knob with its caption line, the placing
// of a knob pair and a labelled bar. They keep no state and add no hits; every value, zone, level
// and text comes from the studio model's readouts. Window thread only.
#pragma once

#include <wx/colour.h>

#include "studio/studio.h"

class wxGraphicsContext;
class wxString;
class wxWindow;

// Geometry of the normal (`_a`) and large (`_b`) sizes, in px; see painters.cpp for the entries.
extern const double gauge_a[11], gauge_b[11];
extern const double knob_a[8], knob_b[8];
extern const double bar_a[8], bar_b[8];

// The scale's angle in degrees (clockwise from +x, screen y down) of a fraction 0 … 1.
double scale_deg(double f);
// The fill and text colours of a readout level: 2 warning, 3 alarm, 4 idle or no value.
wxColour level_fill(int level);
wxColour level_text(int level);

// extent, when given, receives the detail line's left and right x (normal size only).
void gauge(wxGraphicsContext *gc, wxWindow *window, double x, double y, const sm_gauge_t &g,
           bool large, double left_limit, double right_limit, double *extent);
// The left x of the two knobs of a pair whose caption lines must not collide.
void knob_xs(wxGraphicsContext *gc, wxWindow *window, const wxString captions[2], bool large,
             double x0, double min_gap, double xs[2], double right_edge);
// extent, when given, receives the caption line's left and right x.
void knob(wxGraphicsContext *gc, wxWindow *window, double x, double y, int percent, bool active,
          bool lit, const wxString &caption, bool large, double *extent);
void bar(wxGraphicsContext *gc, wxWindow *window, double x, double y, double width,
         const sm_bar_t &b, bool large);
