// RGB canvas and its drawing primitives.
#include "foundation/img.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// 5x7 glyphs, one byte a row, bit 4 the leftmost column: ASCII 32..126, then µ, °, ³.
const uint8_t font[98][7] = {
    {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}, {0x04, 0x04, 0x04, 0x04, 0x04, 0x00, 0x04},
    {0x0A, 0x0A, 0x0A, 0x00, 0x00, 0x00, 0x00}, {0x0A, 0x0A, 0x1F, 0x0A, 0x1F, 0x0A, 0x0A},
    {0x04, 0x0F, 0x14, 0x0E, 0x05, 0x1E, 0x04}, {0x18, 0x19, 0x02, 0x04, 0x08, 0x13, 0x03},
    {0x0C, 0x12, 0x14, 0x08, 0x15, 0x12, 0x0D}, {0x0C, 0x04, 0x08, 0x00, 0x00, 0x00, 0x00},
    {0x02, 0x04, 0x08, 0x08, 0x08, 0x04, 0x02}, {0x08, 0x04, 0x02, 0x02, 0x02, 0x04, 0x08},
    {0x00, 0x04, 0x15, 0x0E, 0x15, 0x04, 0x00}, {0x00, 0x04, 0x04, 0x1F, 0x04, 0x04, 0x00},
    {0x00, 0x00, 0x00, 0x00, 0x0C, 0x04, 0x08}, {0x00, 0x00, 0x00, 0x1F, 0x00, 0x00, 0x00},
    {0x00, 0x00, 0x00, 0x00, 0x00, 0x0C, 0x0C}, {0x00, 0x01, 0x02, 0x04, 0x08, 0x10, 0x00},
    {0x0E, 0x11, 0x13, 0x15, 0x19, 0x11, 0x0E}, {0x04, 0x0C, 0x04, 0x04, 0x04, 0x04, 0x0E},
    {0x0E, 0x11, 0x01, 0x02, 0x04, 0x08, 0x1F}, {0x1F, 0x02, 0x04, 0x02, 0x01, 0x11, 0x0E},
    {0x02, 0x06, 0x0A, 0x12, 0x1F, 0x02, 0x02}, {0x1F, 0x10, 0x1E, 0x01, 0x01, 0x11, 0x0E},
    {0x06, 0x08, 0x10, 0x1E, 0x11, 0x11, 0x0E}, {0x1F, 0x01, 0x02, 0x04, 0x08, 0x08, 0x08},
    {0x0E, 0x11, 0x11, 0x0E, 0x11, 0x11, 0x0E}, {0x0E, 0x11, 0x11, 0x0F, 0x01, 0x02, 0x0C},
    {0x00, 0x0C, 0x0C, 0x00, 0x0C, 0x0C, 0x00}, {0x00, 0x0C, 0x0C, 0x00, 0x0C, 0x04, 0x08},
    {0x02, 0x04, 0x08, 0x10, 0x08, 0x04, 0x02}, {0x00, 0x00, 0x1F, 0x00, 0x1F, 0x00, 0x00},
    {0x08, 0x04, 0x02, 0x01, 0x02, 0x04, 0x08}, {0x0E, 0x11, 0x01, 0x02, 0x04, 0x00, 0x04},
    {0x0E, 0x11, 0x01, 0x0D, 0x15, 0x15, 0x0E}, {0x0E, 0x11, 0x11, 0x1F, 0x11, 0x11, 0x11},
    {0x1E, 0x11, 0x11, 0x1E, 0x11, 0x11, 0x1E}, {0x0E, 0x11, 0x10, 0x10, 0x10, 0x11, 0x0E},
    {0x1C, 0x12, 0x11, 0x11, 0x11, 0x12, 0x1C}, {0x1F, 0x10, 0x10, 0x1E, 0x10, 0x10, 0x1F},
    {0x1F, 0x10, 0x10, 0x1E, 0x10, 0x10, 0x10}, {0x0E, 0x11, 0x10, 0x17, 0x11, 0x11, 0x0F},
    {0x11, 0x11, 0x11, 0x1F, 0x11, 0x11, 0x11}, {0x0E, 0x04, 0x04, 0x04, 0x04, 0x04, 0x0E},
    {0x07, 0x02, 0x02, 0x02, 0x02, 0x12, 0x0C}, {0x11, 0x12, 0x14, 0x18, 0x14, 0x12, 0x11},
    {0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x1F}, {0x11, 0x1B, 0x15, 0x15, 0x11, 0x11, 0x11},
    {0x11, 0x11, 0x19, 0x15, 0x13, 0x11, 0x11}, {0x0E, 0x11, 0x11, 0x11, 0x11, 0x11, 0x0E},
    {0x1E, 0x11, 0x11, 0x1E, 0x10, 0x10, 0x10}, {0x0E, 0x11, 0x11, 0x11, 0x15, 0x12, 0x0D},
    {0x1E, 0x11, 0x11, 0x1E, 0x14, 0x12, 0x11}, {0x0F, 0x10, 0x10, 0x0E, 0x01, 0x01, 0x1E},
    {0x1F, 0x04, 0x04, 0x04, 0x04, 0x04, 0x04}, {0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x0E},
    {0x11, 0x11, 0x11, 0x11, 0x11, 0x0A, 0x04}, {0x11, 0x11, 0x11, 0x15, 0x15, 0x15, 0x0A},
    {0x11, 0x11, 0x0A, 0x04, 0x0A, 0x11, 0x11}, {0x11, 0x11, 0x11, 0x0A, 0x04, 0x04, 0x04},
    {0x1F, 0x01, 0x02, 0x04, 0x08, 0x10, 0x1F}, {0x0E, 0x08, 0x08, 0x08, 0x08, 0x08, 0x0E},
    {0x00, 0x10, 0x08, 0x04, 0x02, 0x01, 0x00}, {0x0E, 0x02, 0x02, 0x02, 0x02, 0x02, 0x0E},
    {0x04, 0x0A, 0x11, 0x00, 0x00, 0x00, 0x00}, {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x1F},
    {0x08, 0x04, 0x02, 0x00, 0x00, 0x00, 0x00}, {0x00, 0x00, 0x0E, 0x01, 0x0F, 0x11, 0x0F},
    {0x10, 0x10, 0x16, 0x19, 0x11, 0x11, 0x1E}, {0x00, 0x00, 0x0E, 0x10, 0x10, 0x11, 0x0E},
    {0x01, 0x01, 0x0D, 0x13, 0x11, 0x11, 0x0F}, {0x00, 0x00, 0x0E, 0x11, 0x1F, 0x10, 0x0E},
    {0x06, 0x09, 0x08, 0x1C, 0x08, 0x08, 0x08}, {0x00, 0x0F, 0x11, 0x11, 0x0F, 0x01, 0x0E},
    {0x10, 0x10, 0x16, 0x19, 0x11, 0x11, 0x11}, {0x04, 0x00, 0x0C, 0x04, 0x04, 0x04, 0x0E},
    {0x02, 0x00, 0x06, 0x02, 0x02, 0x12, 0x0C}, {0x10, 0x10, 0x12, 0x14, 0x18, 0x14, 0x12},
    {0x0C, 0x04, 0x04, 0x04, 0x04, 0x04, 0x0E}, {0x00, 0x00, 0x1A, 0x15, 0x15, 0x11, 0x11},
    {0x00, 0x00, 0x16, 0x19, 0x11, 0x11, 0x11}, {0x00, 0x00, 0x0E, 0x11, 0x11, 0x11, 0x0E},
    {0x00, 0x00, 0x1E, 0x11, 0x1E, 0x10, 0x10}, {0x00, 0x00, 0x0D, 0x13, 0x0F, 0x01, 0x01},
    {0x00, 0x00, 0x16, 0x19, 0x10, 0x10, 0x10}, {0x00, 0x00, 0x0E, 0x10, 0x0E, 0x01, 0x1E},
    {0x08, 0x08, 0x1C, 0x08, 0x08, 0x09, 0x06}, {0x00, 0x00, 0x11, 0x11, 0x11, 0x13, 0x0D},
    {0x00, 0x00, 0x11, 0x11, 0x11, 0x0A, 0x04}, {0x00, 0x00, 0x11, 0x11, 0x15, 0x15, 0x0A},
    {0x00, 0x00, 0x11, 0x0A, 0x04, 0x0A, 0x11}, {0x00, 0x00, 0x11, 0x11, 0x0F, 0x01, 0x0E},
    {0x00, 0x00, 0x1F, 0x02, 0x04, 0x08, 0x1F}, {0x02, 0x04, 0x04, 0x08, 0x04, 0x04, 0x02},
    {0x04, 0x04, 0x04, 0x04, 0x04, 0x04, 0x04}, {0x08, 0x04, 0x04, 0x02, 0x04, 0x04, 0x08},
    {0x00, 0x00, 0x08, 0x15, 0x02, 0x00, 0x00}, {0x00, 0x11, 0x11, 0x11, 0x13, 0x1D, 0x10},
    {0x0C, 0x12, 0x0C, 0x00, 0x00, 0x00, 0x00}, {0x18, 0x04, 0x08, 0x04, 0x18, 0x00, 0x00},
};

// Glyphs with descenders: the character, then 9 rows (the last two below the line).
const uint8_t low[7][10] = {
    {'g', 0x00, 0x00, 0x0F, 0x11, 0x11, 0x11, 0x0F, 0x01, 0x0E},
    {'j', 0x02, 0x00, 0x06, 0x02, 0x02, 0x02, 0x02, 0x12, 0x0C},
    {'p', 0x00, 0x00, 0x1E, 0x11, 0x11, 0x11, 0x1E, 0x10, 0x10},
    {'q', 0x00, 0x00, 0x0F, 0x11, 0x11, 0x11, 0x0F, 0x01, 0x01},
    {'y', 0x00, 0x00, 0x11, 0x11, 0x11, 0x11, 0x0F, 0x01, 0x0E},
    {',', 0x00, 0x00, 0x00, 0x00, 0x00, 0x0C, 0x0C, 0x04, 0x08},
    {';', 0x00, 0x00, 0x0C, 0x0C, 0x00, 0x0C, 0x0C, 0x04, 0x08},
};

// The nine colours img_ramp blends between, evenly spaced over 0..1, so stop k sits at t = k/8.
const int32_t stops[9] = {0x30123B, 0x466BE3, 0x28BBEC, 0x31F299, 0xA2FC3C,
                          0xEDD03A, 0xFB8022, 0xD23105, 0x7A0403};

// GREY draws the colour bar's frame; DARK draws its ticks, labels and title.
const int32_t GREY = 0x606060, DARK = 0x303030;

// A NaN fails both comparisons and comes back unchanged.
inline double clamp01(double v) { return v < 0 ? 0 : (v > 1 ? 1 : v); }

// The pixel range [lo, hi) of the canvas that covers lo_d..hi_d, empty when outside.
inline void span(double lo_d, double hi_d, int n, int *lo, int *hi)
{
    // Floor and ceil widen the range so that partly covered edge pixels are included; for example,
    // 2.3..5.1 gives [2, 6).
    double a = std::floor(lo_d), b = std::ceil(hi_d);
    if (a < 0) a = 0;
    if (b > n) b = n;
    // The negated test also catches NaN bounds. A span wholly off one side, such as -5..-2 giving
    // a = 0 and b = -2, becomes [0, 0), so the caller's loops run zero times.
    if (!(a < b)) a = b = 0;
    *lo = (int)a;
    *hi = (int)b;
}

// Next glyph of UTF-8 text: its font index, or the descender entry in *lowrow.
int next_glyph(const unsigned char **p, const uint8_t **lowrow)
{
    const unsigned char *s = *p;
    // Reads the lead byte and moves past it. Callers stop at the terminating NUL, so the function
    // is never entered on it.
    unsigned c = *s++;
    *lowrow = nullptr;
    // Control bytes, DEL and stray continuation bytes each become one "?" and consume one byte.
    int g = '?' - 32;
    // Printable ASCII maps straight to its font row, c - 32. Letters listed in `low` also report
    // their nine-row descender glyph.
    if (c >= 32 && c < 127) {
        g = (int)c - 32;
        for (auto &l : low)
            if (l[0] == c) *lowrow = l + 1;
    } else if (c == 0xC2 && (*s == 0xB5 || *s == 0xB0 || *s == 0xB3)) {
        // The three two-byte sequences after 0xC2 map to the glyphs after '~' (index 94), in the
        // order the font comment gives.
        g = *s == 0xB5 ? 95 : (*s == 0xB0 ? 96 : 97);
        // Consumes the second byte of the pair.
        s++;
    } else if (c >= 0xC0) {
        // One "?" for the whole character, however many bytes it has.
        int more = c >= 0xF0 ? 3 : (c >= 0xE0 ? 2 : 1);
        while (more-- > 0 && (*s & 0xC0) == 0x80) s++;
    }
    *p = s;
    // The continuation-skipping loop stops at the first byte that is not 10xxxxxx, so a cut-short
    // sequence never swallows the terminating NUL.
    return g;
}

// Counts glyphs as next_glyph splits them, so a multi-byte character counts once. A two-byte "µ"
// adds 1, not 2.
int glyph_count(const char *text)
{
    int n = 0;
    const unsigned char *p = (const unsigned char *)text;
    const uint8_t *l;
    while (*p) {
        next_glyph(&p, &l);
        n++;
    }
    return n;
}

// False as soon as any value is NaN or infinite; an empty list gives true.
bool finite_all(std::initializer_list<double> v)
{
    for (double d : v)
        if (!std::isfinite(d)) return false;
    return true;
}

// The shared line body; z0/z1 only matter with a depth buffer and use_z.
void line_core(img_t *im, int32_t colour, double x0, double y0, double z0, double x1, double y1,
               double z1, double width, double opacity, bool use_z, double bias)
{
    // Any non-finite coordinate, width or opacity draws nothing.
    if (!im || !finite_all({x0, y0, x1, y1, width, opacity})) return;
    if (use_z && !finite_all({z0, z1, bias})) return;
    // Half-width is at least 0.5. A line narrower than one pixel is drawn one pixel wide, with its
    // opacity scaled down further on.
    double hw = width < 1 ? 0.5 : width / 2;
    // Coverage falls to zero at distance hw + 0.5 from the centre line, so a margin of hw + 1
    // holds the whole soft edge.
    double grow = hw + 1;
    int bx0, bx1, by0, by1;
    // Bounding box of the segment plus margin, clipped to the canvas.
    span(std::min(x0, x1) - grow, std::max(x0, x1) + grow, im->w, &bx0, &bx1);
    span(std::min(y0, y1) - grow, std::max(y0, y1) + grow, im->h, &by0, &by1);
    // A box of more than four million pixels is skipped entirely rather than clipped further.
    if ((double)(bx1 - bx0) * (by1 - by0) > 4000000.0) return;
    // Width 0.4, for example, is drawn as a one-pixel line at 40% of the requested opacity.
    if (width < 1) opacity *= width;
    double dx = x1 - x0, dy = y1 - y0, len2 = dx * dx + dy * dy;
    for (int j = by0; j < by1; j++) {
        for (int i = bx0; i < bx1; i++) {
            // Offset of the pixel centre from the start point.
            double px = i + 0.5 - x0, py = j + 0.5 - y0;
            // The projection onto the segment is clamped to 0..1, which gives round end caps. A
            // zero-length segment uses t = 0 and draws a dot.
            double t = len2 <= 1e-12 ? 0 : clamp01((px * dx + py * dy) / len2);
            double ex = px - t * dx, ey = py - t * dy;
            // Full coverage within hw - 0.5 of the line, none beyond hw + 0.5, linear between.
            // With hw = 1, a pixel centre at distance 1 gets 0.5.
            double cov = clamp01(hw + 0.5 - std::sqrt(ex * ex + ey * ey));
            // A positive aa_steps quantises coverage. With 4 steps, 0.3 becomes round(1.2)/4 =
            // 0.25 and 0.1 becomes 0, which the next test then skips.
            if (im->aa_steps > 0) cov = std::round(cov * im->aa_steps) / im->aa_steps;
            if (cov <= 0) continue;
            // The depth test uses the same t to interpolate z. A smaller z is nearer, matching the
            // INFINITY reset in img_zbuffer. The pixel is skipped when z exceeds the stored depth
            // plus bias. Lines only read the buffer, never write it.
            if (use_z && im->z) {
                double z = z0 + (z1 - z0) * t;
                if (z > im->z[(size_t)j * im->w + i] + bias) continue;
            }
            img_blend(im, i, j, colour, cov * opacity);
        }
    }
}

}  // namespace

// Each side must be 1..4096; anything else returns null.
img_t *img_new(int w, int h, int32_t colour)
{
    if (w < 1 || w > 4096 || h < 1 || h > 4096) return nullptr;
    // calloc leaves every field not set below at zero, so a new canvas has no depth buffer (z
    // null) and aa_steps 0.
    img_t *im = (img_t *)calloc(1, sizeof *im);
    if (!im) return nullptr;
    // Three bytes per pixel, R then G then B, rows packed with no padding. At most 4096 × 4096 × 3
    // = 50,331,648 bytes.
    im->px = (uint8_t *)malloc((size_t)w * h * 3);
    if (!im->px) {
        free(im);
        return nullptr;
    }
    im->w = w;
    im->h = h;
    // The colour is 0xRRGGBB; each channel is taken from its byte.
    uint8_t rgb[3] = {(uint8_t)(colour >> 16), (uint8_t)(colour >> 8), (uint8_t)colour};
    for (size_t i = 0, n = (size_t)w * h; i < n; i++) memcpy(im->px + 3 * i, rgb, 3);
    return im;
}

// Accepts null. Frees the pixels, the depth buffer if any, and the canvas itself.
void img_free(img_t *im)
{
    if (!im) return;
    free(im->px);
    free(im->z);
    free(im);
}

// Allocates the depth buffer on first use, and on every call resets each entry to INFINITY so the
// first drawn depth always wins. If malloc fails, z stays null and drawing goes on without depth
// tests.
void img_zbuffer(img_t *im)
{
    if (!im) return;
    size_t n = (size_t)im->w * im->h;
    if (!im->z) im->z = (float *)malloc(n * sizeof(float));
    if (!im->z) return;
    for (size_t i = 0; i < n; i++) im->z[i] = INFINITY;
}

// Averages each 2×2 block, rounding to nearest. For example, 10, 11, 12 and 13 give (46 + 2) / 4 =
// 12.
img_t *img_half(const img_t *im)
{
    if (!im) return nullptr;
    // Odd sizes round down, so a 5-pixel-wide source gives 2 columns and its last column is
    // dropped. A 1-pixel side stays 1.
    int w = std::max(im->w / 2, 1), h = std::max(im->h / 2, 1);
    img_t *out = img_new(w, h, 0);
    if (!out) return nullptr;
    for (int j = 0; j < h; j++) {
        // The clamp matters only for a source one pixel high; that row is then counted twice.
        int r0 = 2 * j, r1 = std::min(2 * j + 1, im->h - 1);
        for (int i = 0; i < w; i++) {
            int c0 = 2 * i, c1 = std::min(2 * i + 1, im->w - 1);
            for (int k = 0; k < 3; k++) {
                // Reads channel k of source pixel (r, c).
                auto at = [&](int r, int c) { return (int)im->px[((size_t)r * im->w + c) * 3 + k]; };
                out->px[((size_t)j * w + i) * 3 + k] =
                    (uint8_t)((at(r0, c0) + at(r0, c1) + at(r1, c0) + at(r1, c1) + 2) / 4);
            }
        }
    }
    return out;
}

// Copies src with its top-left at (x, y), clipped to dst. For x = -3, the first three source
// columns are skipped.
void img_paste(img_t *dst, const img_t *src, int x, int y)
{
    if (!dst || !src) return;
    // The 64-bit arithmetic keeps -x and dst->w - x from overflowing for extreme offsets.
    int64_t i0 = std::max<int64_t>(0, -(int64_t)x), i1 = std::min<int64_t>(src->w, (int64_t)dst->w - x);
    // The source lies wholly left or right of dst.
    if (i0 >= i1) return;
    // memmove: a canvas may be pasted onto itself.
    for (int64_t j = std::max<int64_t>(0, -(int64_t)y); j < src->h && j + y < dst->h; j++)
        memmove(dst->px + ((size_t)(j + y) * dst->w + x + i0) * 3, src->px + ((size_t)j * src->w + i0) * 3,
                (size_t)(i1 - i0) * 3);
}

// Ignores pixels off the canvas and coverage that is zero, negative or NaN. Coverage of 1 or more
// overwrites. Below 1 it mixes linearly with rounding: 0 toward 255 at 0.5 gives 128.
void img_blend(img_t *im, int x, int y, int32_t colour, double coverage)
{
    if (!im || x < 0 || y < 0 || x >= im->w || y >= im->h || !(coverage > 0)) return;
    uint8_t *p = im->px + ((size_t)y * im->w + x) * 3;
    int c[3] = {(colour >> 16) & 255, (colour >> 8) & 255, colour & 255};
    for (int k = 0; k < 3; k++)
        p[k] = coverage >= 1 ? (uint8_t)c[k] : (uint8_t)(int)(p[k] + (c[k] - p[k]) * coverage + 0.5);
}

// Antialiased by exact area. Each pixel's coverage is the product of its row and column overlap
// with the rectangle. With x0 = 2.5 and x1 = 4, column 2 gets 0.5 and column 3 gets 1.
void img_rect(img_t *im, int32_t colour, double x0, double y0, double x1, double y1)
{
    if (!im || !finite_all({x0, y0, x1, y1})) return;
    // Corners may be given in either order.
    if (x0 > x1) std::swap(x0, x1);
    if (y0 > y1) std::swap(y0, y1);
    int i0, i1, j0, j1;
    span(x0, x1, im->w, &i0, &i1);
    span(y0, y1, im->h, &j0, &j1);
    for (int j = j0; j < j1; j++) {
        // Overlap of row [j, j+1) with [y0, y1); the column overlap below works the same way.
        double cy = clamp01(std::min(y1, j + 1.0) - std::max(y0, (double)j));
        for (int i = i0; i < i1; i++) {
            double cx = clamp01(std::min(x1, i + 1.0) - std::max(x0, (double)i));
            img_blend(im, i, j, colour, cx * cy);
        }
    }
}

// The frame lies inside the rectangle, `width` thick. The side bars stop where the top and bottom
// bars start, so no pixel is blended twice.
void img_frame(img_t *im, int32_t colour, double x0, double y0, double x1, double y1, double width)
{
    img_rect(im, colour, x0, y0, x1, y0 + width);
    img_rect(im, colour, x0, y1 - width, x1, y1);
    img_rect(im, colour, x0, y0 + width, x0 + width, y1 - width);
    img_rect(im, colour, x1 - width, y0 + width, x1, y1 - width);
}

// Opaque line with no depth test.
void img_line(img_t *im, int32_t colour, double x0, double y0, double x1, double y1, double width)
{
    line_core(im, colour, x0, y0, 0, x1, y1, 0, width, 1, false, 0);
}

// Line with a depth-free opacity.
void img_line_a(img_t *im, int32_t colour, double x0, double y0, double x1, double y1, double width,
                double opacity)
{
    line_core(im, colour, x0, y0, 0, x1, y1, 0, width, opacity, false, 0);
}

// Line tested against the depth buffer, when one exists, with the given bias.
void img_line_z(img_t *im, int32_t colour, double x0, double y0, double z0, double x1, double y1,
                double z1, double width, double bias)
{
    line_core(im, colour, x0, y0, z0, x1, y1, z1, width, 1, true, bias);
}

// `phase` carries the dash pattern from one segment to the next, so a polyline drawn piece by
// piece keeps an unbroken rhythm. A null phase starts at 0 and reports nothing.
void img_dashed(img_t *im, int32_t colour, double *phase, double x0, double y0, double x1, double y1,
                double width, double dash, double gap)
{
    if (!finite_all({x0, y0, x1, y1, dash, gap})) return;
    double dx = x1 - x0, dy = y1 - y0, len = std::sqrt(dx * dx + dy * dy);
    double period = dash + gap;
    // A zero-length segment, or a pattern with no positive period, draws nothing and leaves phase
    // unchanged.
    if (len < 1e-9 || !(period > 0)) return;
    double start = phase && std::isfinite(*phase) ? *phase : 0;
    // A pattern of more than ten million pieces would stall the caller: it is not drawn.
    for (double s = 0; s < len && len / period <= 1e7;) {
        // Position within the period; fmod can be negative for a negative phase, so it is wrapped.
        double q = std::fmod(start + s, period);
        if (q < 0) q += period;
        double step;
        // Inside a dash, draw up to the end of the dash or of the segment, whichever comes first.
        if (q < dash) {
            step = std::min(dash - q, len - s);
            double a = s / len, b = (s + step) / len;
            img_line(im, colour, x0 + dx * a, y0 + dy * a, x0 + dx * b, y0 + dy * b, width);
        } else {
            step = std::min(period - q, len - s);
        }
        // A minimum step guarantees progress when rounding leaves the step at zero.
        s += std::max(step, 1e-9);
    }
    // With dash 4, gap 2, length 10 and start 0, phase becomes 10 mod 6 = 4, so the next segment
    // begins in the gap.
    if (phase) *phase = std::fmod(len + start, period);
}

// Fill and ring are blended independently, fill first; IMG_NONE skips either one.
void img_disc(img_t *im, int32_t fill, int32_t ring, double cx, double cy, double radius,
              double ring_width)
{
    if (!im || !finite_all({cx, cy, radius, ring_width})) return;
    // The bounding radius covers the ring's outer half-width plus one pixel of soft edge.
    double R = radius + ring_width / 2 + 1;
    int i0, i1, j0, j1;
    span(cx - R, cx + R + 1, im->w, &i0, &i1);   // ceil(cx + R) inclusive
    span(cy - R, cy + R + 1, im->h, &j0, &j1);
    for (int j = j0; j < j1; j++) {
        for (int i = i0; i < i1; i++) {
            // Distance from the pixel centre to the disc's centre.
            double d = std::hypot(i + 0.5 - cx, j + 0.5 - cy);
            // Full fill inside radius - 0.5, fading to none at radius + 0.5.
            if (fill != IMG_NONE) img_blend(im, i, j, fill, clamp01(radius + 0.5 - d));
            // The ring is full within ring_width/2 - 0.5 of the circle and fades over the next
            // pixel.
            if (ring != IMG_NONE && ring_width > 0)
                img_blend(im, i, j, ring, clamp01(0.5 + ring_width / 2 - std::fabs(d - radius)));
        }
    }
}

// Scanline fill using four sub-rows per pixel row and the even-odd rule. Horizontal coverage is
// exact, so edges are smooth in both directions.
void img_polygon(img_t *im, const img_pt *pts, int count, int32_t colour, double opacity)
{
    // Fewer than three points, or any non-finite point, draws nothing.
    if (!im || !pts || count < 3) return;
    double minx = INFINITY, maxx = -INFINITY, miny = INFINITY, maxy = -INFINITY;
    for (int k = 0; k < count; k++) {
        if (!finite_all({pts[k].x, pts[k].y})) return;
        minx = std::min(minx, pts[k].x);
        maxx = std::max(maxx, pts[k].x);
        miny = std::min(miny, pts[k].y);
        maxy = std::max(maxy, pts[k].y);
    }
    int i0, i1, j0, j1;
    span(minx, maxx, im->w, &i0, &i1);
    span(miny, maxy, im->h, &j0, &j1);
    if (i0 >= i1 || j0 >= j1) return;
    // `cov` holds one value per box column; `xs` holds edge crossings, at most one per edge.
    double *cov = (double *)malloc(sizeof(double) * (size_t)(i1 - i0));
    double *xs = (double *)malloc(sizeof(double) * (size_t)count);
    if (!cov || !xs) {
        free(cov);
        free(xs);
        return;
    }
    for (int j = j0; j < j1; j++) {
        std::fill(cov, cov + (i1 - i0), 0.0);
        for (int k = 0; k < 4; k++) {
            // Sub-rows sit at j + 0.125, 0.375, 0.625 and 0.875.
            double y = j + (k + 0.5) / 4;
            int n = 0;
            for (int e = 0; e < count; e++) {
                const img_pt &a = pts[e], &b = pts[(e + 1) % count];
                // The half-open test counts a vertex shared by two edges once. A horizontal edge
                // never passes it, so the division cannot be by zero.
                if (std::min(a.y, b.y) <= y && y < std::max(a.y, b.y))
                    xs[n++] = a.x + (y - a.y) / (b.y - a.y) * (b.x - a.x);
            }
            std::sort(xs, xs + n);
            // Sorted crossings pair up as inside spans, which gives the even-odd rule.
            for (int m = 0; m + 1 < n; m += 2) {
                double l = std::max(xs[m], (double)i0), r = std::min(xs[m + 1], (double)i1);
                for (int i = (int)std::floor(l); i < r && i < i1; i++) {
                    double part = std::min(r, i + 1.0) - std::max(l, (double)i);
                    // Each sub-row adds a quarter of the horizontal overlap; a pixel covered on
                    // all four sub-rows totals 1.
                    if (part > 0) cov[i - i0] += 0.25 * part;
                }
            }
        }
        // Overlapping spans can push the sum past 1, so it is capped.
        for (int i = i0; i < i1; i++)
            if (cov[i - i0] > 0) img_blend(im, i, j, colour, std::min(cov[i - i0], 1.0) * opacity);
    }
    free(cov);
    free(xs);
}

// Flat-coloured triangle, no antialiasing: a pixel is set when its centre lies inside. Either
// winding works, because the weights are divided by the signed area.
void img_tri(img_t *im, const img_pt3 p[3], int32_t colour)
{
    if (!im || !p) return;
    double area = (p[1].x - p[0].x) * (p[2].y - p[0].y) - (p[1].y - p[0].y) * (p[2].x - p[0].x);
    // Degenerate or non-finite triangles draw nothing.
    if (!std::isfinite(area) || std::fabs(area) < 1e-12) return;
    int i0, i1, j0, j1;
    span(std::min({p[0].x, p[1].x, p[2].x}), std::max({p[0].x, p[1].x, p[2].x}), im->w, &i0, &i1);
    span(std::min({p[0].y, p[1].y, p[2].y}), std::max({p[0].y, p[1].y, p[2].y}), im->h, &j0, &j1);
    for (int j = j0; j < j1; j++) {
        double y = j + 0.5;
        for (int i = i0; i < i1; i++) {
            double x = i + 0.5;
            // Barycentric weights of the pixel centre for p[0] and p[1]; p[2]'s weight is the
            // remainder.
            double wa = ((p[1].x - x) * (p[2].y - y) - (p[1].y - y) * (p[2].x - x)) / area;
            double wb = ((p[2].x - x) * (p[0].y - y) - (p[2].y - y) * (p[0].x - x)) / area;
            double wc = 1 - wa - wb;
            // The small tolerance keeps centres lying exactly on an edge.
            if (wa < -1e-9 || wb < -1e-9 || wc < -1e-9) continue;
            size_t at = (size_t)j * im->w + i;
            if (im->z) {
                float z = (float)(wa * p[0].z + wb * p[1].z + wc * p[2].z);
                float old = im->z[at];
                // Draws only when the new depth is nearer than the stored one, or the stored one
                // is NaN. At equal depth the earlier triangle stays.
                if (!(old > z) && !std::isnan(old)) continue;
                im->z[at] = z;
            }
            // Written directly, not blended.
            im->px[at * 3] = (uint8_t)(colour >> 16);
            im->px[at * 3 + 1] = (uint8_t)(colour >> 8);
            im->px[at * 3 + 2] = (uint8_t)colour;
        }
    }
}

// Each glyph is 5 columns plus 1 of spacing, minus the trailing spacing. "ab" at scale 2 gives 2 ×
// (12 - 1) = 22.
int img_text_w(int scale, const char *text)
{
    if (!text || !*text) return 0;
    return scale * (6 * glyph_count(text) - 1);
}

// align 1 centres on x, align 2 ends at x, any other value starts at x. y is the top of the glyph
// box.
void img_text(img_t *im, int scale, int32_t colour, int align, const char *text, double x, double y)
{
    if (!im || !text || !*text || scale < 1 || !finite_all({x, y})) return;
    double w = img_text_w(scale, text);
    if (align == 1) x -= w / 2;
    else if (align == 2) x -= w;
    // Snapping to whole pixels keeps each glyph cell sharp.
    double xr = std::floor(x + 0.5), yr = std::floor(y + 0.5);
    // Bounds the coordinates before they are converted to int.
    if (std::fabs(xr) > 1e7 || std::fabs(yr) > 1e7) return;
    int gx = (int)xr, gy = (int)yr;
    const unsigned char *p = (const unsigned char *)text;
    while (*p) {
        const uint8_t *rows;
        int g = next_glyph(&p, &rows);
        // Descender glyphs have nine rows and reach 2 × scale below the seven-row line.
        int nrows = rows ? 9 : 7;
        if (!rows) rows = font[g];
        // Column c is bit 4 - c, so the leftmost column is 0x10.
        for (int r = 0; r < nrows; r++)
            for (int c = 0; c < 5; c++)
                if (rows[r] & (16 >> c))
                    img_rect(im, colour, gx + c * scale, gy + r * scale, gx + (c + 1) * scale,
                             gy + (r + 1) * scale);
        gx += 6 * scale;
    }
}

// The background spans 2 × scale beyond the text on the left, right and top, and down to y + 10 ×
// scale, which clears descenders (9 rows) by one row.
void img_label(img_t *im, int scale, int32_t colour, int32_t background, int align, const char *text,
               double x, double y)
{
    if (!im || !text) return;
    double w = img_text_w(scale, text);
    if (align == 1) x -= w / 2;
    else if (align == 2) x -= w;
    if (background != IMG_NONE)
        img_rect(im, background, x - 2 * scale, y - 2 * scale, x + w + 2 * scale, y + 10 * scale);
    // x already includes the alignment, so the text is drawn left-aligned.
    img_text(im, scale, colour, 0, text, x, y);
}

// Linear mix per channel, with t clamped to 0..1 and NaN treated as 0. Black and white at 0.5 give
// 0x808080.
int32_t img_mix(int32_t a, int32_t b, double t)
{
    t = std::isnan(t) ? 0 : clamp01(t);
    int32_t out = 0;
    for (int s = 16; s >= 0; s -= 8) {
        double ca = (a >> s) & 255, cb = (b >> s) & 255;
        out |= (int32_t)std::floor(ca + (cb - ca) * t + 0.5) << s;
    }
    return out;
}

// Piecewise linear through the stops. t = 0.3 gives 8t = 2.4, so stops[2] and stops[3] are mixed
// at 0.4. t = 1 uses interval 7 at fraction 1, which is stops[8].
int32_t img_ramp(double t)
{
    // Non-finite input gives the grey 0x808080.
    if (!std::isfinite(t)) return 0x808080;
    if (t < 0) return stops[0];
    if (t > 1) return stops[8];
    int i = std::min((int)std::floor(8 * t), 7);
    return img_mix(stops[i], stops[i + 1], 8 * t - i);
}

// Scales each channel by factor, rounds, and clamps to 0..255; a NaN channel becomes 0.
int32_t img_shade(int32_t colour, double factor)
{
    int32_t out = 0;
    for (int s = 16; s >= 0; s -= 8) {
        double v = std::floor(((colour >> s) & 255) * factor + 0.5);
        v = std::isnan(v) ? 0 : std::min(255.0, std::max(0.0, v));
        out |= (int32_t)v << s;
    }
    return out;
}

// Picks a step of 1, 2, 5 or 10 times a power of ten so that the range splits into about `ticks`
// intervals. For 0..7 with 5 ticks: raw is 1.4, m is 1.4, so the step is 1.
double img_nice_step(int ticks, double *first, double a, double b)
{
    double span_ = std::fabs(b - a), step;
    // A zero or non-finite range falls back to |a|. When a is 0 it uses 1, or, when ticks is not
    // positive, the fixed step 0.2.
    if (!(span_ > 0) || !std::isfinite(span_)) {
        if (std::fabs(a) > 0) span_ = std::fabs(a);
        else if (ticks <= 0) span_ = -1;
        else span_ = 1;
    }
    if (span_ < 0) {
        step = 0.2;
    } else {
        if (ticks <= 0) ticks = 5;
        double raw = span_ / ticks;
        double p = std::pow(10.0, std::floor(std::log10(raw)));
        double m = raw / p;
        step = m < 1.5 ? p : (m < 3 ? 2 * p : (m < 7 ? 5 * p : 10 * p));
    }
    // The first multiple of step at or above the lower end. The tolerance keeps a bound already on
    // a multiple from being pushed up by rounding; 0.3..47 with step 10 gives 10.
    if (first) *first = std::ceil(std::min(a, b) / step - 1e-9) * step;
    return step;
}

// Prints value with the fewest decimals (0..6) that make step a whole number. Step 0.25 gives 2
// decimals, step 5 gives 0.
void img_number(char *buf, size_t size, double value, double step)
{
    if (!buf || !size) return;
    int k = 6;
    for (int d = 0; d <= 6; d++) {
        double s = step * std::pow(10.0, d);
        if (std::fabs(s - std::round(s)) <= std::max(s, 1.0) * 1e-6) {
            k = d;
            break;
        }
    }
    // Values within a millionth of a step of zero print as plain zero, with no minus sign.
    if (std::fabs(value) < step * 1e-6) value = 0;
    snprintf(buf, size, "%.*f", k, value);
}

// Vertical bar with vmin's colour (t = 0) at the bottom and vmax's at the top, one rectangle per
// pixel row sampled at its centre. Frame, title and ticks follow; colour_of defaults to img_ramp.
void img_colorbar(img_t *im, const char *title, int32_t (*colour_of)(double), double x0, double y0,
                  double x1, double y1, double vmin, double vmax)
{
    if (!im || !finite_all({x0, y0, x1, y1}) || !(y1 > y0)) return;
    if (!colour_of) colour_of = img_ramp;
    int j0, j1;
    span(y0, y1, im->h, &j0, &j1);
    for (int j = j0; j < j1; j++)
        img_rect(im, colour_of((y1 - (j + 0.5)) / (y1 - y0)), x0, std::max((double)j, y0), x1,
                 std::min(j + 1.0, y1));
    img_frame(im, GREY, x0 - 1, y0 - 1, x1 + 1, y1 + 1, 1);
    if (title && *title) img_text(im, 1, DARK, 0, title, x0, y0 - 16);
    char label[64];
    if (vmax > vmin && std::isfinite(vmax - vmin)) {
        double first = 0;
        // Roughly one tick per 40 pixels of height, and never fewer than 2.
        double step = img_nice_step((int)std::max((y1 - y0) / 40, 2.0), &first, vmin, vmax);
        // A step too small for the range would never end the loop; ticks are few anyway.
        for (int n = 0; n < 1000 && step > 0; n++) {
            double v = first + n * step;
            // Stops past vmax, with a tolerance so that a tick exactly at vmax is kept.
            if (!(v <= vmax + step * 1e-6)) break;
            // vmin maps to y1 (the bottom) and vmax to y0 (the top).
            double y = y1 - (v - vmin) / (vmax - vmin) * (y1 - y0);
            // A tick 4 pixels long and 1 pixel thick, centred on y.
            img_rect(im, DARK, x1, y - 0.5, x1 + 4, y + 0.5);
            img_number(label, sizeof label, v, step);
            // The label's seven rows are centred on the tick.
            img_text(im, 1, DARK, 0, label, x1 + 7, y - 3.5);
        }
    } else if (std::isfinite(vmin)) {
        // With an empty or inverted range, one label is printed mid-bar. Its step is a hundredth
        // of vmin's power of ten: 37 gives step 0.1 and prints "37.0".
        double step = vmin == 0 ? 1 : std::pow(10.0, std::floor(std::log10(std::fabs(vmin)))) / 100;
        img_number(label, sizeof label, vmin, step);
        img_text(im, 1, DARK, 0, label, x1 + 5, (y0 + y1) / 2 - 3);
    }
}
