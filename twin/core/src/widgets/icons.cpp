// Icon table and icon painting: the 64 built-in icons, their SVG documents, the toolkit bitmaps
// rasterised from them (kept for good) and the graphics bitmaps made per renderer (bounded by
// emptying the cache whole), and the maker's mark.
#include "widgets/icons.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <vector>

#include <wx/graphics.h>
#include <wx/window.h>

#include "widgets/tokens.h"

// Every icon shares one 24-unit view box, so the stroke widths and coordinates in the table are in
// the same units.
#define BOX "0 0 24 24"

// Each row gives the name, the view box and the SVG body without colour or paint attributes;
// icon_svg wraps the body in a group that carries the fill or the stroke.
const icon_row icon_src[64] = {
    {"mill", BOX,
     "<rect x=\"5\" y=\"3\" width=\"5\" height=\"15\" rx=\"1\"/>"
     "<rect x=\"10\" y=\"5\" width=\"8\" height=\"5\" rx=\"1\"/>"
     "<path d=\"M13 10h2v3l-1 2-1-2z\"/>"
     "<rect x=\"3\" y=\"18\" width=\"18\" height=\"3\" rx=\"1\"/>"},
    {"setup", BOX,
     "<rect x=\"4\" y=\"14\" width=\"16\" height=\"6\" rx=\"1\"/>"
     "<rect x=\"8\" y=\"8\" width=\"8\" height=\"6\" rx=\"1\"/>"
     "<path d=\"M12 3v3M9.5 4.5L12 7l2.5-2.5\"/>"},
    {"cam", BOX,
     "<path d=\"M4 18C8 18 8 6 12 6s4 12 8 12\"/>"
     "<circle cx=\"4\" cy=\"18\" r=\"2\"/><circle cx=\"12\" cy=\"6\" r=\"2\"/>"
     "<circle cx=\"20\" cy=\"18\" r=\"2\"/>"},
    {"program", BOX,
     "<path d=\"M6 3h9l4 4v14H6z\"/><path d=\"M15 3v4h4M9 11h6M9 14h6M9 17h4\"/>"},
    {"run", BOX, "<circle cx=\"12\" cy=\"12\" r=\"9\"/><path d=\"M10 8.5v7l5.5-3.5z\"/>"},
    {"analyse", BOX,
     "<path d=\"M4 20h16\"/><rect x=\"6\" y=\"12\" width=\"3\" height=\"6\" rx=\"0.5\"/>"
     "<rect x=\"11\" y=\"7\" width=\"3\" height=\"11\" rx=\"0.5\"/>"
     "<rect x=\"16\" y=\"10\" width=\"3\" height=\"8\" rx=\"0.5\"/>"},
    {"diag", BOX,
     "<rect x=\"3\" y=\"5\" width=\"18\" height=\"14\" rx=\"2\"/><path d=\"M6 12h3l2-4 2 8 2-4h3\"/>"},
    {"ai", BOX, "<path d=\"M12 3l2 6 6 2-6 2-2 6-2-6-6-2 6-2z\"/><path d=\"M19 3v4M17 5h4\"/>"},
    {"chev", BOX, "<path d=\"M7 10l5 5 5-5\"/>"},
    {"chevr", BOX, "<path d=\"M10 7l5 5-5 5\"/>"},
    {"chevu", BOX, "<path d=\"M7 14l5-5 5 5\"/>"},
    {"play", BOX, "<path d=\"M8 5.5v13l10.5-6.5z\"/>"},
    {"pause", BOX,
     "<rect x=\"7\" y=\"5.5\" width=\"3.5\" height=\"13\" rx=\"1\"/>"
     "<rect x=\"13.5\" y=\"5.5\" width=\"3.5\" height=\"13\" rx=\"1\"/>"},
    {"stop", BOX, "<rect x=\"6.5\" y=\"6.5\" width=\"11\" height=\"11\" rx=\"1\"/>"},
    {"single", BOX,
     "<path d=\"M6.5 5.5v13l9-6.5z\"/><rect x=\"16.5\" y=\"5.5\" width=\"2\" height=\"13\" rx=\"0.5\"/>"},
    {"reset", BOX, "<path d=\"M5 12a7 7 0 1 0 2.05-4.95\"/><path d=\"M5 4v4h4\"/>"},
    {"home", BOX, "<path d=\"M4 11.5L12 4l8 7.5V20H4z\"/><path d=\"M10 20v-5h4v5\"/>"},
    {"unlock", BOX,
     "<rect x=\"5\" y=\"11\" width=\"14\" height=\"10\" rx=\"2\"/><path d=\"M8 11V7a4 4 0 0 1 7.5-2\"/>"},
    {"power", BOX, "<path d=\"M12 3v9\"/><path d=\"M7.5 6.5a7 7 0 1 0 9 0\"/>"},
    {"coolant", BOX, "<path d=\"M12 3.5c3 4 6 7.5 6 10.5a6 6 0 0 1-12 0c0-3 3-6.5 6-10.5z\"/>"},
    {"spindle", BOX,
     "<rect x=\"8\" y=\"3\" width=\"8\" height=\"6\" rx=\"1\"/><path d=\"M10.5 9h3v8l-1.5 3-1.5-3z\"/>"
     "<path d=\"M5 13a7 4 0 0 0 3 3M19 13a7 4 0 0 1-3 3\"/>"},
    {"check", BOX, "<path d=\"M5 12.5l4.5 4.5L19 7.5\"/>"},
    {"alert", BOX, "<path d=\"M12 3.5L21.5 20h-19z\"/><path d=\"M12 10v4.5M12 17.2v.1\"/>"},
    {"info", BOX, "<circle cx=\"12\" cy=\"12\" r=\"9\"/><path d=\"M12 11v6M12 7.5v.1\"/>"},
    {"x", BOX, "<path d=\"M6.5 6.5l11 11M17.5 6.5l-11 11\"/>"},
    {"search", BOX, "<circle cx=\"10.5\" cy=\"10.5\" r=\"6\"/><path d=\"M15 15l5.5 5.5\"/>"},
    {"plus", BOX, "<path d=\"M12 5v14M5 12h14\"/>"},
    {"help", BOX,
     "<circle cx=\"12\" cy=\"12\" r=\"9\"/>"
     "<path d=\"M9.5 9.5a2.5 2.5 0 1 1 3.5 2.3c-.7.4-1 1-1 1.7v.5M12 17v.1\"/>"},
    {"cube", BOX, "<path d=\"M12 3l8 4.5v9L12 21l-8-4.5v-9z\"/><path d=\"M4 7.5l8 4.5 8-4.5M12 12v9\"/>"},
    {"front", BOX,
     "<rect x=\"4\" y=\"8\" width=\"12\" height=\"12\" rx=\"0.5\"/><path d=\"M4 8l4-4h12v12l-4 4M16 8l4-4\"/>"},
    {"side", BOX, "<path d=\"M14 8l6-4v12l-6 4z\"/><path d=\"M14 8H4v12h10M4 8l6-4h10\"/>"},
    {"top", BOX, "<path d=\"M4 8l8-4 8 4-8 4z\"/><path d=\"M4 8v8l8 4 8-4V8M12 12v8\"/>"},
    {"follow", BOX,
     "<circle cx=\"12\" cy=\"12\" r=\"6\"/><circle cx=\"12\" cy=\"12\" r=\"2\"/>"
     "<path d=\"M12 2v4M12 18v4M2 12h4M18 12h4\"/>"},
    {"eye", BOX,
     "<path d=\"M2.5 12S6 5.5 12 5.5 21.5 12 21.5 12 18 18.5 12 18.5 2.5 12 2.5 12z\"/>"
     "<circle cx=\"12\" cy=\"12\" r=\"3\"/>"},
    {"tool", BOX,
     "<rect x=\"9\" y=\"3\" width=\"6\" height=\"7\" rx=\"1\"/><path d=\"M9.5 10h5v8.5L12 21l-2.5-2.5z\"/>"
     "<path d=\"M9.5 13l5-2M9.5 16.5l5-2\"/>"},
    {"stock", BOX, "<path d=\"M3 9l9-4 9 4v7l-9 4-9-4z\"/><path d=\"M3 9l9 4 9-4M12 13v7\"/>"},
    {"shape", BOX, "<circle cx=\"8\" cy=\"9\" r=\"5\"/><rect x=\"11\" y=\"11\" width=\"10\" height=\"10\" rx=\"1\"/>"},
    {"op", BOX,
     "<rect x=\"3\" y=\"4\" width=\"18\" height=\"16\" rx=\"2\"/><path d=\"M7 8h10L7 12h10L7 16h10\"/>"},
    {"version", BOX,
     "<circle cx=\"6\" cy=\"5\" r=\"2\"/><circle cx=\"6\" cy=\"19\" r=\"2\"/>"
     "<circle cx=\"18\" cy=\"8\" r=\"2\"/><path d=\"M6 7v10M18 10c0 4-6 3-11 7.5\"/>"},
    {"hourglass", BOX,
     "<path d=\"M6 3h12M6 21h12\"/><path d=\"M7 3c0 5 5 6 5 9s-5 4-5 9h10c0-5-5-6-5-9s5-4 5-9z\"/>"},
    {"zero", BOX, "<circle cx=\"12\" cy=\"12\" r=\"7\"/><path d=\"M12 2v20M2 12h20\"/>"},
    {"probe", BOX,
     "<rect x=\"8\" y=\"2.5\" width=\"8\" height=\"7\" rx=\"1\"/><path d=\"M11 9.5h2v7.5h-2z\"/>"
     "<circle cx=\"12\" cy=\"19\" r=\"2.5\"/>"},
    {"door", BOX, "<path d=\"M6 3h12v18H6z\"/><path d=\"M4 21h16\"/><circle cx=\"15\" cy=\"12\" r=\"1\"/>"},
    {"atc", BOX,
     "<circle cx=\"12\" cy=\"12\" r=\"8.5\"/><circle cx=\"12\" cy=\"12\" r=\"2\"/>"
     "<circle cx=\"12\" cy=\"6\" r=\"1.5\"/><circle cx=\"17.2\" cy=\"15\" r=\"1.5\"/>"
     "<circle cx=\"6.8\" cy=\"15\" r=\"1.5\"/>"},
    {"folder", BOX,
     "<path d=\"M3 6.5A1.5 1.5 0 0 1 4.5 5H9l2 2h8.5A1.5 1.5 0 0 1 21 8.5v9a1.5 1.5 0 0 1-1.5 "
     "1.5h-15A1.5 1.5 0 0 1 3 17.5z\"/>"},
    {"import", BOX,
     "<path d=\"M12 3v11M7.5 9.5L12 14l4.5-4.5\"/>"
     "<path d=\"M4 15v4a1 1 0 0 0 1 1h14a1 1 0 0 0 1-1v-4\"/>"},
    {"copy", BOX,
     "<rect x=\"8\" y=\"8\" width=\"12\" height=\"12\" rx=\"2\"/>"
     "<path d=\"M16 8V5a1 1 0 0 0-1-1H5a1 1 0 0 0-1 1v10a1 1 0 0 0 1 1h3\"/>"},
    {"log", BOX, "<rect x=\"4\" y=\"3\" width=\"16\" height=\"18\" rx=\"2\"/><path d=\"M8 8h8M8 12h8M8 16h5\"/>"},
    {"gear", BOX,
     "<path d=\"M10.3 3h3.4l.5 2.6 1.8.8 2.2-1.5 2.4 2.4-1.5 2.2.8 1.8 2.6.5v3.4l-2.6.5-.8 1.8 "
     "1.5 2.2-2.4 2.4-2.2-1.5-1.8.8-.5 2.6h-3.4l-.5-2.6-1.8-.8-2.2 1.5-2.4-2.4 1.5-2.2-.8-1.8"
     "L3 13.7v-3.4l2.6-.5.8-1.8-1.5-2.2 2.4-2.4 2.2 1.5 1.8-.8z\"/>"
     "<circle cx=\"12\" cy=\"12\" r=\"3\"/>"},
    {"layers", BOX, "<path d=\"M12 3l9 5-9 5-9-5z\"/><path d=\"M3 12l9 5 9-5M3 16l9 5 9-5\"/>"},
    {"skipback", BOX,
     "<path d=\"M18 5.5v13L9 12z\"/><rect x=\"5.5\" y=\"5.5\" width=\"2\" height=\"13\" rx=\"0.5\"/>"},
    {"more", BOX,
     "<circle cx=\"6\" cy=\"12\" r=\"1.1\"/><circle cx=\"12\" cy=\"12\" r=\"1.1\"/>"
     "<circle cx=\"18\" cy=\"12\" r=\"1.1\"/>"},
    {"user", BOX, "<circle cx=\"12\" cy=\"8\" r=\"4\"/><path d=\"M4 21c0-4.5 3.5-7 8-7s8 2.5 8 7z\"/>"},
    {"pencil", BOX,
     "<path d=\"M4 20l1-5L15.5 4.5a2.1 2.1 0 0 1 3 0l1 1a2.1 2.1 0 0 1 0 3L9 19z\"/>"
     "<path d=\"M13.5 6.5l4 4\"/>"},
    {"clock", BOX, "<circle cx=\"12\" cy=\"12\" r=\"9\"/><path d=\"M12 7v5l3.5 2\"/>"},
    {"undo", BOX, "<path d=\"M9 14L4 9l5-5\"/><path d=\"M4 9h10.5a5.5 5.5 0 0 1 0 11H11\"/>"},
    {"link", BOX,
     "<path d=\"M10 14a4 4 0 0 0 5.7 0l3-3a4 4 0 0 0-5.7-5.7l-1 1\"/>"
     "<path d=\"M14 10a4 4 0 0 0-5.7 0l-3 3a4 4 0 0 0 5.7 5.7l1-1\"/>"},
    {"panel", BOX, "<rect x=\"3\" y=\"4\" width=\"18\" height=\"16\" rx=\"2\"/><path d=\"M15 4v16\"/>"},
    {"wave", BOX, "<path d=\"M2 12h2l2-6 3 12 3-14 3 16 3-12 2 4h2\"/>"},
    {"msg", BOX,
     "<path d=\"M4 5h16a1 1 0 0 1 1 1v10a1 1 0 0 1-1 1H10l-5 4v-4H4a1 1 0 0 1-1-1V6a1 1 0 0 1 1-1z\"/>"},
    {"console", BOX,
     "<rect x=\"3\" y=\"4\" width=\"18\" height=\"16\" rx=\"2\"/><path d=\"M7 9l3 3-3 3M12 15h5\"/>"},
    {"eyeoff", BOX,
     "<path d=\"M2.5 12S6 5.5 12 5.5 21.5 12 21.5 12 18 18.5 12 18.5 2.5 12 2.5 12z\"/>"
     "<path d=\"M4 4l16 16\"/>"},
    {"dash", BOX, "<rect x=\"5\" y=\"11\" width=\"14\" height=\"2\" rx=\"1\"/>"},
    {"grip", BOX,
     "<circle cx=\"9\" cy=\"6\" r=\"1.2\"/><circle cx=\"15\" cy=\"6\" r=\"1.2\"/>"
     "<circle cx=\"9\" cy=\"12\" r=\"1.2\"/><circle cx=\"15\" cy=\"12\" r=\"1.2\"/>"
     "<circle cx=\"9\" cy=\"18\" r=\"1.2\"/><circle cx=\"15\" cy=\"18\" r=\"1.2\"/>"},
};
#undef BOX

static const icon_row *find_row(const char *name)
{
    // A null name finds nothing.
    if (!name) return nullptr;
    // A linear scan comparing names with strcmp; the first row with an equal name is returned.
    for (const icon_row &row : icon_src)
        if (strcmp(row.name, name) == 0) return &row;
    return nullptr;
}

bool icon_known(const char *name)
{
    return find_row(name) != nullptr;
}

std::string icon_svg(const char *name, const char *colour, bool filled)
{
    const icon_row *row = find_row(name);
    // An unknown name gives an empty string, which bundle_of turns into an empty bundle.
    if (!row) return std::string();
    // A null colour leaves the attribute value empty.
    std::string c = colour ? colour : "";
    // Filled icons get a fill and no stroke; outline icons get no fill and a 1.6-unit
    // round-capped, round-joined stroke, which is 1.6 pixels when drawn at 24 pixels.
    std::string paint = filled ? "fill=\"" + c + "\" stroke=\"none\""
                               : "fill=\"none\" stroke=\"" + c +
                                     "\" stroke-width=\"1.6\" stroke-linecap=\"round\" "
                                     "stroke-linejoin=\"round\"";
    // The result is one complete SVG document: the row's view box, a group carrying the paint, and
    // the row's body inside it.
    return std::string("<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"") + row->view_box +
           "\"><g " + paint + ">" + row->body + "</g></svg>";
}

static std::string colour_text(const wxColour &c)
{
    char text[16];
    // Written as "#RRGGBB" in upper-case hex, with alpha left out; e.g. (255,128,0) gives
    // "#FF8000".
    snprintf(text, sizeof text, "#%02X%02X%02X", c.Red(), c.Green(), c.Blue());
    return text;
}

// The toolkit's SVG parser writes into the text it reads, so it gets a copy of its own.
static wxBitmapBundle bundle_of(const std::string &svg, int px)
{
    // Empty text or a size that is not positive gives an empty bundle without calling the parser.
    if (svg.empty() || px <= 0) return wxBitmapBundle();
    std::vector<char> copy(svg.begin(), svg.end());
    copy.push_back('\0');
    // The bundle is made with px by px as its default size.
    return wxBitmapBundle::FromSVG(copy.data(), wxSize(px, px));
}

wxBitmapBundle icon_bundle(const char *name, const wxColour &colour, int px, bool filled)
{
    return bundle_of(icon_svg(name, colour_text(colour).c_str(), filled), px);
}

wxBitmap icon_bitmap(const char *name, const wxColour &colour, int px, bool filled)
{
    // Kept for good and keyed by name, colour, pixel size and fill. A render that fails is stored
    // too, as an invalid bitmap, so it is not attempted again.
    static std::map<std::string, wxBitmap> bitmaps;
    char key[200];
    // E.g. "play/#FF8000/48/1"; a null name is written as empty.
    snprintf(key, sizeof key, "%s/%s/%d/%d", name ? name : "", colour_text(colour).c_str(), px,
             filled ? 1 : 0);
    auto hit = bitmaps.find(key);
    if (hit != bitmaps.end()) return hit->second;
    wxBitmap bitmap;
    // A size of zero or less stores an invalid bitmap without rendering.
    if (px > 0) {
        wxBitmapBundle bundle = icon_bundle(name, colour, px, filled);
        if (bundle.IsOk()) bitmap = bundle.GetBitmap(wxSize(px, px));
    }
    bitmaps.emplace(key, bitmap);
    return bitmap;
}

// Graphics bitmaps for draw_cached; the keys include the renderer's address, so a bitmap made by
// one renderer is not drawn with another.
static std::map<std::string, wxGraphicsBitmap> icons_made;

// The number of graphics bitmaps held, for tests and diagnostics.
size_t draw_icon_cached(void)
{
    return icons_made.size();
}

// Rasterised at device pixels, placed on whole logical pixels.
static void draw_cached(wxGraphicsContext *gc, const std::string &key, const wxBitmap &bitmap,
                        double x, double y, double size)
{
    auto hit = icons_made.find(key);
    if (hit == icons_made.end()) {
        // With no toolkit bitmap nothing is drawn and nothing is stored, so the next call tries
        // again.
        if (!bitmap.IsOk()) return;
        // Past 2000 entries the whole cache is emptied instead of evicting single entries; bitmaps
        // still in use are made again on their next draw.
        if (icons_made.size() > 2000) icons_made.clear();
        hit = icons_made.emplace(key, gc->CreateBitmap(bitmap)).first;
    }
    // A null graphics bitmap stays in the cache but is never drawn.
    if (!hit->second.IsNull())
        gc->DrawBitmap(hit->second, std::floor(x + 0.5), std::floor(y + 0.5), size, size);
}

static int device_px(wxWindow *window, double size)
{
    // Without a window the scale is 1.
    double scale = window ? window->GetContentScaleFactor() : 1.0;
    // E.g. a scale of 1.5 and a size of 16 give a 24-pixel bitmap.
    return (int)std::lround(scale * size);
}

void draw_icon(wxGraphicsContext *gc, wxWindow *window, const char *name, double x, double y,
               double size, const wxColour &colour, bool filled)
{
    if (!gc) return;
    int px = device_px(window, size);
    char key[240];
    // The key holds the renderer address, name, colour, device size and fill, so each distinct
    // look gets its own graphics bitmap.
    snprintf(key, sizeof key, "%p/%s/%02X%02X%02X/%d/%d", (void *)gc->GetRenderer(),
             name ? name : "", colour.Red(), colour.Green(), colour.Blue(), px, filled ? 1 : 0);
    // icon_bitmap supplies the cached toolkit bitmap, and draw_cached turns it into a graphics
    // bitmap once per key.
    draw_cached(gc, key, icon_bitmap(name, colour, px, filled), x, y, size);
}

// The mark: a rounded square in the accent with a mill cutter over a cut step in its ink.
static std::string logo_svg(const wxColour &ground, const wxColour &ink)
{
    // The ground fills the rounded square, and the ink fills the cutter and step group.
    std::string g = colour_text(ground), i = colour_text(ink);
    return "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 24 24\">"
           "<rect x=\"1\" y=\"1\" width=\"22\" height=\"22\" rx=\"5\" fill=\"" + g + "\"/>"
           "<g fill=\"" + i + "\" stroke=\"none\">"
           "<rect x=\"9.5\" y=\"4\" width=\"5\" height=\"4\" rx=\"0.8\"/>"
           "<path d=\"M10.5 8h3v6.5L12 16l-1.5-1.5z\"/>"
           "<path d=\"M4 20v-3h5.5v-1.5h9V20z\"/></g></svg>";
}

void draw_logo(wxGraphicsContext *gc, wxWindow *window, double x, double y, double size)
{
    // Toolkit bitmaps of the mark, kept for good and keyed by the two colours and the device size.
    static std::map<std::string, wxBitmap> bitmaps;
    if (!gc) return;
    int px = device_px(window, size);
    // Both colours are read from the tokens at every call and are part of the key, so new token
    // colours give new bitmaps while the old ones stay cached.
    std::string colours = colour_text(tok.accent) + colour_text(tok.on_accent);
    std::string key = colours + "/" + std::to_string(px);
    auto hit = bitmaps.find(key);
    if (hit == bitmaps.end()) {
        wxBitmapBundle bundle = bundle_of(logo_svg(tok.accent, tok.on_accent), px);
        // A failed render is stored as an invalid bitmap, which draw_cached then neither caches
        // nor draws.
        hit = bitmaps.emplace(key, bundle.IsOk() ? bundle.GetBitmap(wxSize(px, px)) : wxBitmap()).first;
    }
    char gkey[200];
    // The renderer address keeps graphics bitmaps from different renderers apart, as it does in
    // draw_icon.
    snprintf(gkey, sizeof gkey, "%p/logo/%s/%d", (void *)gc->GetRenderer(), colours.c_str(), px);
    draw_cached(gc, gkey, hit->second, x, y, size);
}
