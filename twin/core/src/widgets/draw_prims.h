// The drawn widgets' painting vocabulary: crisp rectangles on whole pixels, key caps, command
// keys, segmented choices, the clock's ground and the timeline seek. None of these adds items
// to a hit list. Window thread only.
#pragma once

#include <wx/colour.h>
#include <wx/gdicmn.h>
#include <wx/string.h>

class Drawn;
class wxGraphicsContext;
class wxWindow;

// Each edge to the nearest whole pixel, halves upward; sizes from the rounded edges.
void snap(double &x, double &y, double &w, double &h);
void fill_rect(wxGraphicsContext *gc, double x, double y, double w, double h,
               const wxColour &colour, double radius);
// An outline that lies wholly inside the snapped rectangle.
void frame_rect(wxGraphicsContext *gc, double x, double y, double w, double h,
                const wxColour &colour, double radius, double width);
// kind: 0 disabled, 1 enabled, 2 coloured, 3 coloured and on.
void draw_key(wxGraphicsContext *gc, wxWindow *window, double x, double y, double w, double h,
              const wxString &label, const wxString &key, int kind, const wxColour &fill_colour,
              const wxColour &text_colour, bool hovered, bool pressed, double pt);
void cmd_key(wxGraphicsContext *gc, Drawn *widget, double x, double y, double w, double h,
             int cmd, bool hovered, bool pressed, bool on);
void segments(wxGraphicsContext *gc, wxWindow *window, double x, double y, double w, double h,
              int count, const wxString *labels, int selected, int hovered);
void clock_ground(wxGraphicsContext *gc, wxWindow *window, const wxRect &rect, bool hovered);
void seek_at(const wxRect &rect, int x);

class wxIconBundle;
// The application icon set, nine sizes of the maker's mark, built once.
wxIconBundle *app_icons(void);
// Gives the set to every top-level window that has no icon yet.
void app_icons_on(void);

// What draw_key decided, for tests and diagnostics: the last key's ground, label size and
// label offset below the centre.
struct key_look {
    wxColour ground;
    double pt;
    double dy;
};
extern key_look draw_key_last;
