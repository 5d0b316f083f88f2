// The canvas: anti-aliased lines, fills, depth test, font, tick helpers and their limits.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>

#include "foundation/img.h"
#include "test_util.h"

namespace {

const int32_t WHITE = 0xFFFFFF, BLACK = 0x000000;

// Owns one image for a test's scope; pixels are 3 bytes each in row-major order, so at() reads
// channel k (0 to 2) of pixel (x, y) at byte (y * w + x) * 3 + k.
struct Canvas {
    img_t *im;
    Canvas(int w, int h, int32_t c = WHITE) : im(img_new(w, h, c)) {}
    ~Canvas() { img_free(im); }
    int at(int x, int y, int k = 0) const { return im->px[((size_t)y * im->w + x) * 3 + k]; }
    bool same(const Canvas &o) const
    {
        // Equal only if both sizes match and every pixel byte matches.
        return im->w == o.im->w && im->h == o.im->h && !memcmp(im->px, o.im->px, (size_t)im->w * im->h * 3);
    }
    bool blank() const
    {
        // True when every byte is 255, i.e. the canvas is still the default white.
        for (size_t i = 0; i < (size_t)im->w * im->h * 3; i++)
            if (im->px[i] != 255) return false;
        return true;
    }
};

// Black over white at a coverage, as the blend rounds it.
int over_white(double cov) { return cov >= 1 ? 0 : (int)(255 - 255 * cov + 0.5); }

}  // namespace

TEST(Img, SizesOutsideOneTo4096GiveNull)
{
    // Each dimension must lie in 1..4096, so zero, negative and 4097 are all rejected.
    for (auto wh : {std::pair{0, 10}, {10, 0}, {4097, 1}, {1, 4097}, {-1, 5}, {5, -3}})
        EXPECT_EQ(img_new(wh.first, wh.second, 0), nullptr) << wh.first << " x " << wh.second;
    img_t *big = img_new(4096, 4096, 0x123456);
    ASSERT_NE(big, nullptr);
    // The last byte is the blue channel of the last pixel: a colour packs as 0xRRGGBB, so 0x123456
    // gives 0x56 and the fill reaches the end of the buffer.
    EXPECT_EQ(big->px[(size_t)4096 * 4096 * 3 - 1], 0x56);
    img_free(big);
}

TEST(Img, FailedAllocationGivesNull)
{
    // Bytes without repeats: one token each, so the token list outgrows the cap.
    std::string big(64 << 20, 0);
    uint32_t r = 1;
    for (char &ch : big) ch = (char)((r = r * 1103515245u + 12345u) >> 24);
    // Allocated before the cap so that img_png has an image to encode under it.
    img_t *picture = img_new(4096, 4096, 0);
    ASSERT_NE(picture, nullptr);
    AddressCap cap(8 << 20);
    // Without a cap none of the failure paths below can be reached, so the test is skipped.
    if (!cap.set) {
        img_free(picture);
        GTEST_SKIP() << "cannot cap the address space";
    }
    EXPECT_EQ(img_new(4096, 4096, 0), nullptr);
    // Outputs start as non-null junk so the checks prove that failure resets them to nullptr and
    // 0.
    uint8_t *png = (uint8_t *)1;
    size_t png_len = 99;
    EXPECT_EQ(img_png(picture, &png, &png_len), 0);
    EXPECT_EQ(png, nullptr);
    EXPECT_EQ(png_len, 0u);
    img_free(picture);
    uint8_t *out = (uint8_t *)1;
    size_t len = 99;
    EXPECT_EQ(img_zlib((const uint8_t *)big.data(), big.size(), &out, &len), 0);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(len, 0u);
}

TEST(Img, ZeroLengthLineOfWidthTwoIsARoundDot)
{
    Canvas c(20, 20);
    img_line(c.im, BLACK, 10, 10, 10, 10, 2);
    for (int y = 0; y < 20; y++)
        for (int x = 0; x < 20; x++) {
            double d = std::hypot(x + 0.5 - 10, y + 0.5 - 10);
            // Coverage ramps from 1 at distance 0.5 to 0 at 1.5. Pixel (10, 10) has its centre at
            // (10.5, 10.5): d ≈ 0.707, cov ≈ 0.793, giving 53. Pixel (11, 10) has d ≈ 1.58, so it
            // stays 255.
            double cov = std::min(1.0, std::max(0.0, 1.5 - d));
            ASSERT_EQ(c.at(x, y), cov > 0 ? over_white(cov) : 255) << x << "," << y;
        }
}

TEST(Img, ThinLineBlendsOneRowAtItsWidth)
{
    Canvas c(30, 20);
    // y = 10.5 is the centre of row 10, so a width of 0.5 covers half of it: over_white(0.5) =
    // 128. Rows 9 and 11 get nothing.
    img_line(c.im, BLACK, 2, 10.5, 25, 10.5, 0.5);
    EXPECT_EQ(c.at(10, 10), over_white(0.5));
    for (int x = 0; x < 30; x++) {
        EXPECT_EQ(c.at(x, 9), 255) << x;
        EXPECT_EQ(c.at(x, 11), 255) << x;
    }
}

TEST(Img, CoverageStepsDropFaintAndFillStrongPixels)
{
    // A width-1 line at y = 11.4: row 11's centres are 0.1 away (coverage 0.9), row 10's 0.9 (0.1).
    Canvas c(30, 20);
    // With three steps, the test expects coverage 0.9 to become full black and 0.1 to leave the
    // pixel white.
    c.im->aa_steps = 3;
    img_line(c.im, BLACK, 0, 11.4, 30, 11.4, 1);
    EXPECT_EQ(c.at(15, 11), 0);
    EXPECT_EQ(c.at(15, 10), 255);
    EXPECT_EQ(c.at(15, 12), 255);
}

TEST(Img, NonFiniteOrHugeLinesDrawNothing)
{
    Canvas c(4096, 4096);
    img_line(c.im, BLACK, NAN, 1, 5, 5, 1);
    img_line_a(c.im, BLACK, 1, 1, INFINITY, 5, 1, 1);
    img_line_z(c.im, BLACK, 1, 1, NAN, 9, 9, 0, 1, 0);
    // A width of 3000 widens the bounding box to the whole canvas, and the test expects that line
    // to be refused.
    img_line(c.im, BLACK, 10, 10, 4000, 4000, 3000);   // box of 4096 x 4096 pixels
    EXPECT_TRUE(c.blank());
    img_line(c.im, BLACK, 10, 10, 1500, 1500, 3);      // box of about 1500 x 1500: drawn
    // (700, 700) lies on the diagonal, well inside a width of 3.
    EXPECT_EQ(c.at(700, 700), 0);
}

TEST(Img, EvenOddFillLeavesADoublyTracedSquareEmpty)
{
    const img_pt once[4] = {{2, 2}, {12, 2}, {12, 12}, {2, 12}};
    img_pt twice[8];
    // Every interior point is crossed twice, so even-odd filling counts it as outside.
    for (int i = 0; i < 8; i++) twice[i] = once[i % 4];
    Canvas a(16, 16), b(16, 16);
    img_polygon(a.im, once, 4, BLACK, 1);
    img_polygon(b.im, twice, 8, BLACK, 1);
    EXPECT_EQ(a.at(7, 7), 0);
    EXPECT_EQ(a.at(1, 7), 255);
    EXPECT_TRUE(b.blank());
}

TEST(Img, TriangleAtEqualDepthKeepsTheFirst)
{
    Canvas c(20, 20);
    img_zbuffer(c.im);
    const img_pt3 t1[3] = {{0, 0, 1}, {20, 0, 1}, {0, 20, 1}};
    const img_pt3 t2[3] = {{0, 0, 1}, {0, 20, 1}, {20, 0, 1}};   // same place, other winding
    const img_pt3 near[3] = {{0, 0, 0.5}, {20, 0, 0.5}, {0, 20, 0.5}};
    img_tri(c.im, t1, 0xFF0000);
    // Same depth as t1: the depth test lets an equal depth keep the earlier red, so green never
    // lands.
    img_tri(c.im, t2, 0x00FF00);
    EXPECT_EQ(c.at(3, 3, 0), 255);
    EXPECT_EQ(c.at(3, 3, 1), 0);
    // Depth 0.5 is smaller than 1, and smaller depth counts as nearer.
    img_tri(c.im, near, 0x0000FF);   // nearer wins
    EXPECT_EQ(c.at(3, 3, 2), 255);
    EXPECT_EQ(c.at(3, 3, 0), 0);
    // x + y = 30 lies past the hypotenuse at 20, so the pixel stays white.
    EXPECT_EQ(c.at(15, 15, 0), 255);   // outside the triangles
}

TEST(Img, TextWidthAndUnknownCharacters)
{
    // The two-byte UTF-8 sequence counts as one character, so "µm" is two glyphs.
    EXPECT_EQ(img_text_w(2, "\xC2\xB5m"), 22);
    EXPECT_EQ(img_text_w(1, ""), 0);
    EXPECT_EQ(img_text_w(1, nullptr), 0);
    EXPECT_EQ(img_text_w(1, "\xE4\xB8\xAD"), 5);   // one CJK character: one glyph
    Canvas a(20, 12), b(20, 12);
    img_text(a.im, 1, BLACK, 0, "\xE4\xB8\xAD", 2, 2);
    img_text(b.im, 1, BLACK, 0, "?", 2, 2);
    // An unknown character draws exactly as "?".
    EXPECT_TRUE(a.same(b));
    EXPECT_FALSE(a.blank());
}

TEST(Img, NiceStepsAndTickLabels)
{
    // Each row gives a tick count, a range, the expected step and the first tick. A reversed range
    // (10 to -3), an empty range (3 to 3) and n = 0 still give a step. For 0.013 to 0.2 the first
    // tick is 0.05, the first multiple of the step within the range.
    struct { int n; double a, b, step, first; } steps[] = {
        {5, 0, 1, 0.2, 0}, {5, 3, 3, 0.5, 3}, {5, 10, -3, 2, -2}, {0, 0, 0, 0.2, 0}, {4, 0.013, 0.2, 0.05, 0.05},
    };
    for (auto &s : steps) {
        // Preset so the test catches first not being written.
        double first = -99;
        EXPECT_DOUBLE_EQ(img_nice_step(s.n, &first, s.a, s.b), s.step) << s.a << ".." << s.b;
        EXPECT_DOUBLE_EQ(first, s.first) << s.a << ".." << s.b;
    }
    struct { double v, step; const char *text; } labels[] = {
        {0.30000000000000004, 0.1, "0.3"}, {1e-9, 1, "0"}, {25, 5, "25"}, {0.0123, 1e-4, "0.0123"}, {-1.5, 0.5, "-1.5"},
    };
    char buf[32];
    for (auto &l : labels) {
        img_number(buf, sizeof buf, l.v, l.step);
        EXPECT_STREQ(buf, l.text);
    }
}

TEST(Img, FlatColourBarShowsOneLabelBesideTheMiddle)
{
    Canvas bar(80, 100), expect(80, 100);
    img_colorbar(bar.im, nullptr, nullptr, 10, 20, 20, 80, 0.0123, 0.0123);
    // Everything right of the bar's frame is the one label.
    img_text(expect.im, 1, 0x303030, 0, "0.0123", 25, 47);
    for (int y = 0; y < 100; y++)
        for (int x = 22; x < 80; x++) ASSERT_EQ(bar.at(x, y), expect.at(x, y)) << x << "," << y;
}

TEST(Img, HalfRoundsTheMeanAndReusesTheOddEdge)
{
    Canvas c(3, 3, 0);
    const uint8_t v[9] = {10, 11, 200, 13, 14, 0, 255, 1, 7};
    // Only the red channel is set; the other channels stay 0 from the black fill.
    for (int i = 0; i < 9; i++) c.im->px[i * 3] = v[i];
    img_t *h = img_half(c.im);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->w, 1);
    EXPECT_EQ(h->h, 1);
    // The top-left 2 x 2 block is averaged with half-up rounding: (48 + 2) / 4 = 12.
    EXPECT_EQ(h->px[0], (10 + 11 + 13 + 14 + 2) / 4);
    img_free(h);
    Canvas one(1, 1, 0x0A0B0C);
    h = img_half(one.im);
    ASSERT_NE(h, nullptr);
    // A 1 x 1 image halves to 1 x 1 by reusing its single pixel; 0x0B is its green channel.
    EXPECT_EQ(h->px[1], 0x0B);
    img_free(h);
}

TEST(Img, RectangleBlendsByAreaAndPasteClips)
{
    Canvas c(10, 10);
    // Pixel (5, 3) covers x 5 to 5.5 over a full row, giving 0.5. Pixel (5, 4) also covers only y
    // 4 to 4.25, giving 0.5 * 0.25 = 0.125.
    img_rect(c.im, BLACK, 5.5, 4.25, 2, 2);   // corners in any order
    EXPECT_EQ(c.at(3, 3), 0);
    EXPECT_EQ(c.at(5, 3), over_white(0.5));
    EXPECT_EQ(c.at(5, 4), over_white(0.125));
    EXPECT_EQ(c.at(6, 3), 255);
    Canvas src(4, 4, 0x112233);
    // The 4 x 4 source at (8, -2) lands only on columns 8 to 9 and rows 0 to 1.
    img_paste(c.im, src.im, 8, -2);
    EXPECT_EQ(c.at(9, 1, 2), 0x33);
    EXPECT_EQ(c.at(9, 2, 2), 255);
    EXPECT_EQ(c.at(7, 1, 2), 255);
    Canvas before(10, 10);
    img_paste(before.im, c.im, 0, 0);
    // Extreme offsets that could overflow position arithmetic must paste nothing, as must x = 10,
    // which starts just past the right edge.
    img_paste(c.im, src.im, INT32_MIN, INT32_MAX);
    img_paste(c.im, src.im, 10, 0);
    EXPECT_TRUE(c.same(before));
}
