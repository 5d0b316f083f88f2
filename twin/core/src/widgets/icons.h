// Icon table and icon painting: every icon of the window is one row of a built-in table of SVG
// fragments on a 24-unit square, made into a document in a colour (outlined or filled),
// rasterised once per name, colour, pixel size and paint, and drawn on whole logical pixels at
// the window's content scale. Window thread only: the caches have no locks.
#pragma once

#include <cstddef>
#include <string>

#include <wx/bmpbndl.h>
#include <wx/bitmap.h>
#include <wx/colour.h>

class wxGraphicsContext;
class wxWindow;

struct icon_row {
    const char *name;
    const char *view_box;
    const char *body;   // shape elements without paint of their own
};

extern const icon_row icon_src[64];

// The SVG document of a named icon in `colour` ("#RRGGBB"); empty for a null or unknown name.
std::string icon_svg(const char *name, const char *colour, bool filled);
bool icon_known(const char *name);

// Empty bundle / invalid bitmap for an unknown name or px <= 0.
wxBitmapBundle icon_bundle(const char *name, const wxColour &colour, int px, bool filled);
wxBitmap icon_bitmap(const char *name, const wxColour &colour, int px, bool filled);

// Paints the icon into the square of `size` logical units at (x, y); nothing when it cannot be
// made.
void draw_icon(wxGraphicsContext *gc, wxWindow *window, const char *name, double x, double y,
               double size, const wxColour &colour, bool filled);
size_t draw_icon_cached(void);   // graphics bitmaps held, for tests and diagnostics

// The maker's mark in the theme's colours.
void draw_logo(wxGraphicsContext *gc, wxWindow *window, double x, double y, double size);
