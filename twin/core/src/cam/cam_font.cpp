// Single-stroke text over the Hershey glyph tables (cam_font_data.cpp, made at build time): each
// glyph is its bounds and pen strokes in the Hershey text encoding, y down, 21 units to the
// capitals' height.
#include "cam/cam_font.h"

#include <cmath>
#include <cstdio>
#include <cstring>

#include "cam/cam_expr.h"

// Each table has 96 entries indexed by code - 32, so printable ASCII 32 to 126 uses the first 95.
extern const char *const cam_font_simplex[96];
extern const char *const cam_font_duplex[96];
extern const char *const cam_font_script[96];

struct cf_font_t {
    const char *name;
    const char *description;
    const char *const *glyphs;
};

static const cf_font_t cam_font_data[3] = {
    {"simplex", "Roman Simplex: single strokes, plain", cam_font_simplex},
    {"duplex", "Roman Duplex: double strokes, bolder", cam_font_duplex},
    {"script", "Script Simplex: joined handwriting", cam_font_script},
};

// The lead byte sets the number of continuation bytes, and its remaining bits join six bits from
// each. E.g. C3 A9: 0xC3 & 0x1F = 0x03, (0x03 << 6) | 0x29 = 0xE9.
uint32_t cam_utf8_next(const char **s)
{
    const unsigned char *p = (const unsigned char *)*s;
    uint32_t c = p[0];
    int extra = c < 0x80 ? 0 : (c & 0xE0) == 0xC0 ? 1 : (c & 0xF0) == 0xE0 ? 2 : (c & 0xF8) == 0xF0 ? 3 : -1;
    // min rejects overlong forms. E.g. C0 80 decodes to 0, which is below 0x80, so it reads as
    // U+FFFD with both bytes used.
    uint32_t min = extra == 1 ? 0x80 : extra == 2 ? 0x800 : 0x10000;
    if (extra < 0) {
        *s += 1;
        return 0xFFFD;
    }
    c &= extra == 0 ? 0x7F : 0x3F >> extra;
    for (int i = 1; i <= extra; i++) {
        // A missing continuation byte, the terminating zero included, yields U+FFFD with only the
        // lead byte skipped, so reading never passes the end.
        if ((p[i] & 0xC0) != 0x80) {
            *s += 1;
            return 0xFFFD;
        }
        c = c << 6 | (p[i] & 0x3F);
    }
    *s += 1 + extra;
    // Overlong forms, values above U+10FFFF and surrogates use up their whole sequence.
    if (extra && (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF))) return 0xFFFD;
    return c;
}

static const char *cf_glyph(const cf_font_t *f, uint32_t c)
{
    // A tab draws as a space; every other code outside 32 to 126 has no glyph.
    if (c == '\t') c = ' ';
    return c >= 32 && c <= 126 ? f->glyphs[c - 32] : nullptr;
}

// Every character must be drawable before anything is drawn.
static bool cf_check(const cf_font_t *f, const char *text, char *err, size_t errn)
{
    for (const char *s = text; *s;) {
        const char *at = s;
        uint32_t c = cam_utf8_next(&s);
        // Line breaks are not glyphs: cam_font_text splits lines at '\n' and skips '\r'.
        if (c == '\n' || c == '\r') continue;
        const char *g = cf_glyph(f, c);
        // A glyph needs at least its two bound characters, so a null or shorter entry counts as
        // missing.
        if (g && g[0] && g[1]) continue;
        char shown[8] = "?";
        // The bad character is quoted only when it is printable and its bytes plus a terminator
        // fit in shown; otherwise "?" is shown.
        if (c >= 32 && c != 0x7F && c != 0xFFFD && !(c >= 0x80 && c < 0xA0) && s - at < 8) {
            memcpy(shown, at, (size_t)(s - at));
            shown[s - at] = 0;
        }
        snprintf(err, errn,
                 "text: the single-stroke fonts have no '%s' (U+%04lX): they draw Latin letters, digits and signs "
                 "(ASCII); other scripts need outline fonts (not yet)",
                 shown, (unsigned long)c);
        return false;
    }
    return true;
}

// Right bound minus left bound in glyph units, since the 'R' offsets cancel, times spacing and s
// millimetres per unit.
static double cf_advance(const char *g, double spacing, double s) { return (g[1] - g[0]) * spacing * s; }

static double cf_line_width(const cf_font_t *f, const char *line, double spacing, double s)
{
    double w = 0;
    for (const char *p = line; *p && *p != '\n';) {
        const char *g = cf_glyph(f, cam_utf8_next(&p));
        if (g) w += cf_advance(g, spacing, s);
    }
    return w;
}

// Draws one glyph at the pen; false when out of memory.
static bool cf_draw(cam_shape_t *shape, const char *g, double pen_x, double base, double s, double height)
{
    // Coordinates are offsets from 'R'; subtracting left puts the glyph's left bound at pen_x.
    int left = g[0] - 'R', first = shape->paths.n;
    cam_path_t *path = nullptr;
    for (const char *p = g + 2; p[0] && p[1]; p += 2) {
        // The pair " R" lifts the pen, so the next pair starts a new stroke.
        if (p[0] == ' ' && p[1] == 'R') {
            path = nullptr;
            continue;
        }
        if (!path && !(path = cam_paths_add(&shape->paths))) return false;
        // y is flipped and shifted so a value 9 lands on the baseline; -12 lands 21 units above
        // it, the capitals' height.
        double x = (p[0] - 'R' - left) * s + pen_x, y = (9 - (p[1] - 'R')) * s + base;
        if (!cam_path_add(path, x, y, 0)) return false;
    }
    // A dot becomes a tiny dash.
    for (int i = first; i < shape->paths.n; i++) {
        cam_path_t *dot = &shape->paths.p[i];
        // E.g. at height 8 the dash is 0.08 mm long.
        if (dot->n == 1 && !cam_path_add(dot, dot->v[0][0] + 0.01 * height, dot->v[0][1], 0)) return false;
    }
    return true;
}

bool cam_font_text(const char *text, const char *font, int align, cam_shape_t *shape, char *err, size_t errn,
                   double height, double spacing, double line_gap)
{
    const cf_font_t *f = nullptr;
    const char *name = font && *font ? font : "simplex";
    for (const cf_font_t &row : cam_font_data)
        if (!strcmp(row.name, name)) f = &row;
    if (!f) {
        snprintf(err, errn, "text: no font '%.100s' (%s)", name, "simplex, duplex, script");
        return false;
    }
    if (!(height > 0) || !std::isfinite(height)) {
        char g[40];
        cam_expr_g(g, sizeof g, height);
        snprintf(err, errn, "text: a height of %s mm (the capitals' height, e.g. 8)", g);
        return false;
    }
    if (!(spacing > 0)) spacing = 1;
    if (!(line_gap > 0)) line_gap = 1.6;
    if (!text) text = "";
    // Checking first means a bad character returns before any path is added to shape.
    if (!cf_check(f, text, err, errn)) return false;
    // s is millimetres per glyph unit, e.g. 8 / 21 = 0.381 for an 8 mm height.
    double s = height / 21, base = 0;
    int before = shape->paths.n;
    for (const char *line = text;;) {
        double w = cf_line_width(f, line, spacing, s);
        // align 1 centres the line on x = 0, 2 ends it there, and any other value starts it there.
        double pen = align == 1 ? -w / 2 : align == 2 ? -w : 0;
        const char *p = line;
        while (*p && *p != '\n') {
            const char *g = cf_glyph(f, cam_utf8_next(&p));
            // After cf_check, only '\r' gets here without a glyph.
            if (!g) continue;
            if (!cf_draw(shape, g, pen, base, s, height)) {
                snprintf(err, errn, "text: out of memory");
                return false;
            }
            pen += cf_advance(g, spacing, s);
        }
        // The end of the text stops; a '\n' starts the next line line_gap x height lower.
        if (!*p) break;
        line = p + 1;
        base -= line_gap * height;
    }
    // Fails when no stroke was added, e.g. for empty text.
    if (shape->paths.n == before) {
        snprintf(err, errn, "text: nothing to draw in \"%.40s\"", text);
        return false;
    }
    return true;
}
