// Text measuring, wrapping and painting: the graphics-font cache behind set_font, the shaped
// layouts kept per font and text, the one-line fit with an ellipsis, the line-breaking rules
// shared by painted blocks and native labels (at spaces, never between a number and its unit,
// anywhere in CJK text, never before closing or after opening punctuation) and the text scan with
// its glyph check.
#include "widgets/text.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <tuple>
#include <unordered_map>
#include <utility>

#include <gdk/gdk.h>
#include <pango/pangocairo.h>
#include <wx/fontutil.h>
#include <wx/graphics.h>
#include <wx/settings.h>
#include <wx/stattext.h>
#include <wx/window.h>

TextScan text_scan;

static const wxString ellipsis = wxString::FromUTF8("…");

// Marks that may not begin a line; native labels also keep ASCII marks with their word.
static const wxString &closing_painted(void)
{
    static const wxString s = wxString::FromUTF8("，。、；：！？）」』】〉》”’…％・ー");
    return s;
}

static const wxString &closing_native(void)
{
    static const wxString s = wxString::FromUTF8("，。、；：！？）」』】〉》”’…％,.;:!?)]}%・ー");
    return s;
}

// Marks that may not end a line.
static const wxString &opening(void)
{
    static const wxString s = wxString::FromUTF8("（「『【〈《“‘");
    return s;
}

// ---- fonts on a context ---------------------------------------------------------------------

// A graphics font with what the shaped-text path needs to draw as the toolkit would.
struct made_font {
    wxGraphicsFont graphics;
    wxFont font;
    std::string face;   // the key without the colour: every colour shares the layouts
    double rgba[4];
};

typedef std::pair<std::string, uint32_t> font_key;
static std::map<font_key, made_font> fonts_made;

// The font set last and the context it was set on: texts on that context use it.
static const wxGraphicsContext *chosen_gc;
static const made_font *chosen;

static void forget_layouts(void);

// Working a font's key out asks Pango for its family, which costs more than drawing a short
// text: a font object seen before goes straight to its entry. The copy held here keeps the
// object's data its own, so its address is never another font's.
struct seen_key {
    const void *data, *renderer;
    double dpi;
    uint32_t rgba;
    bool operator<(const seen_key &o) const
    {
        return std::tie(data, renderer, dpi, rgba) < std::tie(o.data, o.renderer, o.dpi, o.rgba);
    }
};
struct seen_font {
    wxFont font;
    const made_font *made;
};
static std::map<seen_key, seen_font> fonts_seen;

static const made_font *make_font(wxGraphicsRenderer *renderer, const wxFont &font,
                                  const wxColour &colour, double dpi_y, uint32_t rgba)
{
    char text[400];
    snprintf(text, sizeof text, "%p|%s|%.2f|%d|%d|%d|%.1f|%d%d", (void *)renderer,
             (const char *)font.GetFaceName().utf8_str(), font.GetFractionalPointSize(),
             font.GetNumericWeight(), (int)font.GetStyle(), (int)font.GetFamily(), dpi_y,
             (int)font.GetUnderlined(), (int)font.GetStrikethrough());
    font_key key(text, rgba);
    auto hit = fonts_made.find(key);
    if (hit == fonts_made.end()) {
        // Colours or sizes that vary without end must not grow the cache without end.
        if (fonts_made.size() > 4000) {
            fonts_made.clear();
            fonts_seen.clear();
            forget_layouts();
        }
        made_font made = {renderer->CreateFont(font, colour), font, text,
                          {colour.Red() / 255.0, colour.Green() / 255.0, colour.Blue() / 255.0,
                           colour.Alpha() / 255.0}};
        hit = fonts_made.emplace(key, made).first;
    }
    return &hit->second;
}

void set_font(wxGraphicsContext *gc, const wxFont &font, const wxColour &colour)
{
    if (!gc || !font.IsOk()) return;
    wxDouble dpi_x = 96, dpi_y = 96;
    gc->GetDPI(&dpi_x, &dpi_y);
    wxGraphicsRenderer *renderer = gc->GetRenderer();
    uint32_t rgba = (uint32_t)colour.Red() << 24 | (uint32_t)colour.Green() << 16 |
                    (uint32_t)colour.Blue() << 8 | colour.Alpha();
    seen_key seen = {font.GetRefData(), renderer, dpi_y, rgba};
    auto known = fonts_seen.find(seen);
    const made_font *made;
    if (known != fonts_seen.end()) {
        made = known->second.made;
    } else {
        made = make_font(renderer, font, colour, dpi_y, rgba);
        if (fonts_seen.size() > 4000) fonts_seen.clear();
        fonts_seen.emplace(seen, seen_font{font, made});
    }
    gc->SetFont(made->graphics);
    chosen_gc = gc;
    chosen = made;
}

size_t set_font_cached(void)
{
    return fonts_made.size();
}

// ---- shaped texts ----------------------------------------------------------------------------

// Shaping is most of what a text costs to measure or paint, and panels paint the same labels many
// times a second: each font and text keeps its layout, and painting only renders it. The steps
// are the cairo renderer's own for a text (layout with the font's description and attributes,
// colour as the source, move to the point, show), so the pixels are the same.

static PangoContext *shaping;   // one for every layout, brought up to each cairo context
static cairo_font_options_t *shaping_options;
static cairo_matrix_t shaping_matrix;
static std::unordered_map<std::string, PangoLayout *> layouts;

static void forget_layouts(void)
{
    for (auto &l : layouts) g_object_unref(l.second);
    layouts.clear();
}

size_t text_layouts_cached(void)
{
    return layouts.size();
}

// The cairo context behind `gc` when the shaped path may serve it: the cairo renderer, and the
// font chosen on this context.
static cairo_t *shaped_target(wxGraphicsContext *gc)
{
    if (!gc || gc != chosen_gc || !chosen || gc->GetRenderer() != wxGraphicsRenderer::GetCairoRenderer())
        return nullptr;
    // The renderer scales fonts by the desktop's font resolution when it is not 96 dpi; such
    // texts are left to it.
    GdkScreen *screen = gdk_screen_get_default();
    if ((screen ? float(gdk_screen_get_resolution(screen) / 96.0) : 1.0f) != 1.0f) return nullptr;
    return (cairo_t *)gc->GetNativeContext();
}

// Pango re-shapes every layout of a context whose options or matrix it is told about, even
// unchanged ones, so it is told only when they changed.
static void shaping_for(cairo_t *cr)
{
    cairo_font_options_t *now = cairo_font_options_create();
    cairo_surface_get_font_options(cairo_get_target(cr), now);
    cairo_font_options_t *set = cairo_font_options_create();
    cairo_get_font_options(cr, set);
    cairo_font_options_merge(now, set);
    cairo_font_options_destroy(set);
    cairo_matrix_t m;
    cairo_get_matrix(cr, &m);
    m.x0 = m.y0 = 0;
    bool same = shaping && cairo_font_options_equal(now, shaping_options) &&
                !memcmp(&m, &shaping_matrix, sizeof m);
    if (!same) {
        if (!shaping) shaping = pango_font_map_create_context(pango_cairo_font_map_get_default());
        pango_cairo_update_context(cr, shaping);
        if (shaping_options) cairo_font_options_destroy(shaping_options);
        shaping_options = now;
        shaping_matrix = m;
    } else {
        cairo_font_options_destroy(now);
    }
}

static PangoLayout *shaped(cairo_t *cr, const wxString &text)
{
    shaping_for(cr);
    wxScopedCharBuffer utf8 = text.utf8_str();
    std::string key = chosen->face;
    key += '\0';
    key.append(utf8.data(), utf8.length());
    auto hit = layouts.find(key);
    if (hit != layouts.end()) return hit->second;
    if (layouts.size() >= 4000) forget_layouts();
    PangoLayout *layout = pango_layout_new(shaping);
    pango_layout_set_font_description(layout, chosen->font.GetNativeFontInfo()->description);
    pango_layout_set_text(layout, utf8.data(), (int)utf8.length());
    chosen->font.GTKSetPangoAttrs(layout);
    layouts.emplace(std::move(key), layout);
    return layout;
}

static void text_draw(wxGraphicsContext *gc, const wxString &text, double x, double y)
{
    cairo_t *cr = shaped_target(gc);
    if (!cr) return gc->DrawText(text, x, y);
    if (text.empty()) return;
    PangoLayout *layout = shaped(cr, text);
    cairo_set_source_rgba(cr, chosen->rgba[0], chosen->rgba[1], chosen->rgba[2], chosen->rgba[3]);
    cairo_move_to(cr, x, y);
    pango_cairo_show_layout(cr, layout);
}

// ---- measuring -------------------------------------------------------------------------------

void text_extent(wxGraphicsContext *gc, const wxString &text, double *width, double *height)
{
    wxDouble w = 0, h = 0, descent = 0, leading = 0;
    if (cairo_t *cr = shaped_target(gc)) {
        int pw = 0, ph = 0;
        pango_layout_get_pixel_size(shaped(cr, text), &pw, &ph);
        w = pw, h = ph;
    } else {
        gc->GetTextExtent(text, &w, &h, &descent, &leading);
    }
    if (width) *width = w;
    if (height) *height = h;
}

double text_w(wxGraphicsContext *gc, const wxString &text)
{
    double w = 0;
    text_extent(gc, text, &w, nullptr);
    return w;
}

double text_h(wxGraphicsContext *gc)
{
    static const wxString sample = wxString::FromUTF8("Ag汉");
    double h = 0;
    text_extent(gc, sample, nullptr, &h);
    return h;
}

static double whole(double v)
{
    return std::floor(v + 0.5);
}

void text_in(wxGraphicsContext *gc, wxString text, double x, double y, double w, double h,
             int align)
{
    double tw = 0, th = 0;
    text_extent(gc, text, &tw, &th);
    bool too_wide = tw > w && text.length() > 1;
    if (text_scan.on && (too_wide || !text.empty())) text_scan.Saw(text, too_wide);
    if (too_wide) {
        while (text.length() > 1 && text_w(gc, text + ellipsis) > w) text.RemoveLast();
        text += ellipsis;
        text_extent(gc, text, &tw, &th);
    }
    double left = align < 0 ? x : align == 0 ? x + (w - tw) / 2 : x + w - tw;
    text_draw(gc, text, whole(left), whole(y + (h - th) / 2));
}

// ---- breaking --------------------------------------------------------------------------------

static bool is_digit(wxUniChar c)
{
    return c >= '0' && c <= '9';
}

static bool cjk_or_hangul(wxUniChar c)
{
    uint32_t u = c.GetValue();
    return (u >= 0x2E80 && u <= 0x9FFF) || (u >= 0xAC00 && u <= 0xD7AF) ||
           (u >= 0xF900 && u <= 0xFAFF) || (u >= 0xFE30 && u <= 0xFE4F) ||
           (u >= 0xFF00 && u <= 0xFFEF);
}

static bool cjk_text(wxUniChar c)
{
    uint32_t u = c.GetValue();
    return (u >= 0x4E00 && u <= 0x9FFF) || (u >= 0x3000 && u <= 0x303F) ||
           (u >= 0xFF01 && u <= 0xFF5E);
}

size_t break_space(const wxString &text, size_t n)
{
    size_t s = text.rfind(' ', n);
    while (s != wxString::npos && s > 0 && s + 1 < text.length()) {
        wxUniChar before = text[s - 1], after = text[s + 1];
        if (!is_digit(before) || wxIsspace(after) || is_digit(after)) return s;
        s = text.rfind(' ', s - 1);   // "12 mm": keep the number with its unit
    }
    return s;
}

bool cjk_break_ok(const wxString &text, size_t i)
{
    if (i >= text.length()) return false;
    return cjk_or_hangul(text[i - 1]) || cjk_or_hangul(text[i]);
}

bool cjk_char_at(const wxString &text, size_t i)
{
    return i < text.length() && cjk_or_hangul(text[i]);
}

bool has_cjk(const wxString &text)
{
    for (wxUniChar c : text)
        if (cjk_text(c)) return true;
    return false;
}

// Where a line of `rest`, which does not fit, ends: `fits` tells whether a prefix length fits.
template <class Fits>
static size_t break_at(const wxString &rest, const Fits &fits, const wxString &closing)
{
    size_t n = rest.length(), lo = 1, hi = n, e = 0;
    while (lo <= hi) {
        size_t mid = (lo + hi) / 2;
        if (fits(mid)) {
            e = mid;
            lo = mid + 1;
        } else {
            hi = mid - 1;
        }
    }
    if (e == 0) e = 1;   // every line takes at least one character
    size_t s = break_space(rest, e);
    if (s != wxString::npos && s > e / 3 && e < n && !cjk_break_ok(rest, e)) e = s + 1;
    while (e > 1 && e < n && closing.Find(rest[e]) != wxNOT_FOUND) e--;
    while (e > 1 && e < n && opening().Find(rest[e - 1]) != wxNOT_FOUND) e--;
    return e;
}

static std::vector<wxString> paragraphs(const wxString &text)
{
    std::vector<wxString> out;
    if (text.empty()) return out;
    size_t from = 0;
    for (;;) {
        size_t lf = text.find('\n', from);
        out.push_back(text.substr(from, lf == wxString::npos ? wxString::npos : lf - from));
        if (lf == wxString::npos) return out;
        from = lf + 1;
    }
}

double text_wrap(wxGraphicsContext *gc, const wxString &text, double x, double y, double width,
                 int max_lines, bool draw)
{
    double th = text_h(gc), lh = 1.25 * th;
    if (text.empty() || max_lines < 1) return 0;
    if (draw && text_scan.on) text_scan.Saw(text, false);
    auto fits_of = [&](const wxString &rest) {
        return [&gc, &rest, width](size_t len) { return text_w(gc, rest.Left(len)) <= width; };
    };
    int lines = 0;
    double height = 0;
    for (const wxString &para : paragraphs(text)) {
        if (lines >= max_lines) break;
        if (para.empty()) {
            lines++;
            height += lh;
            continue;
        }
        wxString rest = para;
        while (!rest.empty() && lines < max_lines) {
            size_t e = text_w(gc, rest) <= width ? rest.length()
                                                 : break_at(rest, fits_of(rest), closing_painted());
            wxString line = rest.Left(e);
            rest = rest.Mid(e);
            lines++;
            if (lines == max_lines && !rest.empty()) {
                if (draw) text_in(gc, line + rest, x, y + height, width, lh, -1);
                return height + lh;
            }
            if (draw) {
                line.Trim(true);
                text_draw(gc, line, whole(x), whole(y + height + (lh - th) / 2));
            }
            height += lh;
        }
    }
    return height;
}

wxString wrap_lines(wxWindow *window, const wxString &text, int width)
{
    if (!window || width <= 0) return text;
    auto fits_of = [window, width](const wxString &rest) {
        return [window, &rest, width](size_t len) {
            int w = 0, h = 0;
            window->GetTextExtent(rest.Left(len), &w, &h);
            return w <= width;
        };
    };
    wxString out;
    bool first_para = true;
    for (const wxString &para : paragraphs(text)) {
        if (!first_para) out += '\n';
        first_para = false;
        wxString rest = para;
        bool first_line = true;
        while (!rest.empty()) {
            auto fits = fits_of(rest);
            size_t e = fits(rest.length()) ? rest.length() : break_at(rest, fits, closing_native());
            wxString line = rest.Left(e);
            line.Trim(true);
            if (!first_line) out += '\n';
            out += line;
            first_line = false;
            rest = rest.Mid(e);
            rest.Trim(false);
        }
    }
    return out;
}

void wrap_words(wxStaticText *label, int width)
{
    if (label) label->SetLabel(wrap_lines(label, label->GetLabel(), width));
}

// ---- the text scan ---------------------------------------------------------------------------

// Glyphs that no installed font has, judged in the desktop's default GUI font.
static bool glyphs_missing(const wxString &text)
{
    static PangoLayout *layout = [] {
        PangoContext *context = pango_font_map_create_context(pango_cairo_font_map_get_default());
        PangoLayout *l = pango_layout_new(context);
        g_object_unref(context);   // the layout keeps its own reference
        const wxNativeFontInfo *info = wxSystemSettings::GetFont(wxSYS_DEFAULT_GUI_FONT)
                                           .GetNativeFontInfo();
        if (info && info->description) pango_layout_set_font_description(l, info->description);
        return l;
    }();
    wxScopedCharBuffer utf8 = text.utf8_str();
    pango_layout_set_text(layout, utf8.data(), (int)utf8.length());
    return pango_layout_get_unknown_glyphs_count(layout) > 0;
}

static int ascii_letters(const wxString &text)
{
    int n = 0;
    for (wxUniChar c : text)
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) n++;
    return n;
}

void TextScan::Saw(const wxString &text, bool was_cut)
{
    if (text.empty()) return;
    seen++;
    if (has_cjk(text) && !(!allow.empty() && (text.Contains(allow) || allow.Contains(text)))) {
        if (cjk++ == 0) first_cjk = text;
        if (cjk_samples.size() <= 3) cjk_samples.push_back(text);
    }
    if (ascii_letters(text) > 2 && !text.Contains(wxString::FromUTF8("«"))) {
        if (latin++ == 0) first_latin = text;
    }
    if (was_cut) {
        if (cut++ == 0) first_cut = text;
        if (strict) {
            if (strict_cut++ == 0) first_strict_cut = text;
            if (strict_samples.size() <= 5) strict_samples.push_back(text);
        }
    }
    if (glyphs_missing(text)) {
        missing++;
        if (missing_samples.size() <= 3) missing_samples.push_back(text);
    }
}
