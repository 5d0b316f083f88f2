/*
 * Tests the icon module: the SVG documents built from the icon table, their rasterisation into
 * bitmaps of a given size and colour, and draw_icon, which places bitmaps from a cache on a
 * graphics context. The cases check several things: unknown names, null names and empty sizes give
 * nothing; drawing snaps to whole logical pixels and rasterises at the window's content scale; and
 * the draw cache keys on colour and empties once it passes 2000 entries. The helpers supply a
 * high-density window, a frame destroyed at scope end, and an ink test.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <wx/frame.h>

#include "canvas.h"
#include "widgets/icons.h"

namespace {

const wxColour red(255, 0, 0);

// A window whose content scale is 2, as on a high-density screen.
struct Dense : wxFrame {
    Dense() : wxFrame(nullptr, wxID_ANY, "dense") {}
    double GetContentScaleFactor() const override { return 2; }
};

struct Frame {
    wxFrame *frame = new wxFrame(nullptr, wxID_ANY, "icons");
    ~Frame() { frame->Destroy(); }
};

// True as soon as any pixel has nonzero alpha, or at the first pixel when the image has no alpha
// channel at all; an image with no pixels gives false.
bool inked(const wxBitmap &b)
{
    wxImage im = b.ConvertToImage();
    for (int y = 0; y < im.GetHeight(); y++)
        for (int x = 0; x < im.GetWidth(); x++)
            if (!im.HasAlpha() || im.GetAlpha(x, y) > 0) return true;
    return false;
}

}  // namespace

TEST(Icons, DocumentsOfTheTable)
{
    EXPECT_EQ(icon_svg("check", "#112233", false),
              "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 24 24\"><g fill=\"none\" "
              "stroke=\"#112233\" stroke-width=\"1.6\" stroke-linecap=\"round\" "
              "stroke-linejoin=\"round\"><path d=\"M5 12.5l4.5 4.5L19 7.5\"/></g></svg>");
    std::string plus = icon_svg("plus", "#00FF00", true);
    std::string tail = "<g fill=\"#00FF00\" stroke=\"none\"><path d=\"M12 5v14M5 12h14\"/></g></svg>";
    // Guards the substr below: a document shorter than the tail would make the start position wrap
    // around and substr throw.
    ASSERT_GE(plus.size(), tail.size());
    EXPECT_EQ(plus.substr(plus.size() - tail.size()), tail);
    // Names match case-sensitively, and a null name yields an empty document rather than a crash.
    EXPECT_EQ(icon_svg("Plus", "#00FF00", true), "");
    EXPECT_EQ(icon_svg(nullptr, "#00FF00", true), "");
    EXPECT_TRUE(icon_known("grip"));
    EXPECT_FALSE(icon_known("nope"));
    EXPECT_FALSE(icon_known(nullptr));
}

TEST(Icons, EveryDocumentIsWellFormedAndDraws)
{
    // mkdtemp rewrites the trailing XXXXXX in place, so the template must be a writable array, not
    // a string literal.
    char dir[] = "/tmp/kr5-icons-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string files;
    for (const icon_row &row : icon_src) {
        for (bool filled : {false, true}) {
            std::string path = std::string(dir) + "/" + row.name + (filled ? "-f" : "-o") + ".svg";
            FILE *f = fopen(path.c_str(), "w");
            ASSERT_NE(f, nullptr);
            fputs(icon_svg(row.name, "#204060", filled).c_str(), f);
            fclose(f);
            files += " " + path;

            wxBitmap b = icon_bitmap(row.name, wxColour(0x20, 0x40, 0x60), 24, filled);
            ASSERT_TRUE(b.IsOk()) << row.name;
            EXPECT_EQ(b.GetWidth(), 24);
            EXPECT_EQ(b.GetHeight(), 24);
            // Two stored bodies are bare strokes: filled, they cover nothing.
            bool strokes_only = std::string(row.name) == "x" || std::string(row.name) == "plus";
            // Every other icon, outlined or filled, must leave some ink in its 24-px bitmap.
            EXPECT_EQ(inked(b), !(filled && strokes_only)) << row.name << (filled ? " filled" : "");
        }
    }
    // xmllint exits 0 only when every listed file parses as well-formed XML, so this case needs
    // xmllint on the path.
    EXPECT_EQ(system(("xmllint --noout" + files).c_str()), 0);
    std::filesystem::remove_all(dir);
}

TEST(Icons, UnknownNamesAndEmptySizesGiveNothing)
{
    EXPECT_FALSE(icon_bundle("nope", red, 16, false).IsOk());
    EXPECT_FALSE(icon_bundle("stop", red, 0, false).IsOk());
    EXPECT_TRUE(icon_bundle("stop", red, 16, false).IsOk());
    EXPECT_FALSE(icon_bitmap("nope", red, 16, false).IsOk());
    EXPECT_FALSE(icon_bitmap(nullptr, red, 16, false).IsOk());
    EXPECT_FALSE(icon_bitmap("stop", red, 0, false).IsOk());
    EXPECT_FALSE(icon_bitmap("stop", red, -3, false).IsOk());

    Frame w;
    Canvas c(40, 40);
    // Cache size before the rejected calls, which must add no entry and draw nothing.
    size_t held = draw_icon_cached();
    draw_icon(c.gc, w.frame, "nope", 2, 2, 16, red, true);
    draw_icon(c.gc, w.frame, nullptr, 2, 2, 16, red, true);
    // A size under one pixel is rejected like zero.
    draw_icon(c.gc, w.frame, "stop", 2, 2, 0.4, red, true);
    EXPECT_EQ(draw_icon_cached(), held);
    EXPECT_EQ(first_inked_column(c.image()), -1);
}

TEST(Icons, DrawnOnWholeLogicalPixels)
{
    Frame w;
    for (double x : {10.4, 10.5}) {
        Canvas got(40, 40);
        draw_icon(got.gc, w.frame, "stop", x, 3, 16, red, true);
        Canvas want(40, 40);
        wxBitmap b = icon_bitmap("stop", red, 16, true);
        // Expected placement rounds half up: 10.4 lands on 10 and 10.5 on 11, drawing the icon's
        // own 16-px bitmap unscaled.
        want.gc->DrawBitmap(b, x == 10.4 ? 10 : 11, 3, 16, 16);
        EXPECT_TRUE(same_pixels(got.image(), want.image())) << x;
    }
}

TEST(Icons, RasterisedAtTheContentScale)
{
    Dense *dense = new Dense;
    Canvas got(64, 64);
    // Dense reports a content scale of 2, so the 16-unit icon must be rasterised at 32 px; the
    // 16-px bitmap stretched by the same transform gives different pixels.
    got.gc->Scale(2, 2);
    draw_icon(got.gc, dense, "check", 4, 4, 16, red, false);
    Canvas want(64, 64);
    want.gc->Scale(2, 2);
    wxBitmap b32 = icon_bitmap("check", red, 32, false);
    EXPECT_EQ(b32.GetWidth(), 32);
    want.gc->DrawBitmap(b32, 4, 4, 16, 16);
    Canvas coarse(64, 64);
    coarse.gc->Scale(2, 2);
    coarse.gc->DrawBitmap(icon_bitmap("check", red, 16, false), 4, 4, 16, 16);
    wxImage g = got.image();
    EXPECT_TRUE(same_pixels(g, want.image()));
    EXPECT_FALSE(same_pixels(g, coarse.image()));
    dense->Destroy();
}

TEST(Icons, EachColourIsItsOwnBitmap)
{
    Frame w;
    Canvas c(40, 40);
    size_t held = draw_icon_cached();
    draw_icon(c.gc, w.frame, "info", 0, 0, 20, wxColour(1, 2, 3), false);
    draw_icon(c.gc, w.frame, "info", 0, 0, 20, wxColour(3, 2, 1), false);
    draw_icon(c.gc, w.frame, "info", 0, 0, 20, wxColour(3, 2, 1), false);
    // Two distinct colours add two entries; repeating the second colour reuses its entry.
    EXPECT_EQ(draw_icon_cached(), held + 2);
    EXPECT_FALSE(icon_bitmap("info", wxColour(1, 2, 3), 20, false)
                     .IsSameAs(icon_bitmap("info", wxColour(3, 2, 1), 20, false)));
    EXPECT_TRUE(icon_bitmap("info", wxColour(1, 2, 3), 20, false)
                    .IsSameAs(icon_bitmap("info", wxColour(1, 2, 3), 20, false)));
}

TEST(Icons, GraphicsBitmapsEmptiedPastTwoThousand)
{
    Frame w;
    Canvas c(10, 10);
    int i = 0;
    // Each pass uses a new colour so it adds one entry; the bound stops the loop if the cache
    // never grows.
    while (draw_icon_cached() < 2001) {
        draw_icon(c.gc, w.frame, "dash", 0, 0, 3, wxColour((unsigned long)(0x200000 + i)), true);
        i++;
        ASSERT_LT(i, 5000);
    }
    // After the loop the cache holds 2001 entries; this new colour empties it and then stores
    // itself, leaving one.
    draw_icon(c.gc, w.frame, "dash", 0, 0, 3, wxColour(0x654321), true);
    EXPECT_EQ(draw_icon_cached(), 1u);
}

TEST(Icons, LogoDrawsInTheThemeColours)
{
    Frame w;
    // The logo's colours come from the theme tokens, so a theme is chosen before drawing.
    tokens_set(true);
    Canvas c(40, 40);
    draw_logo(c.gc, w.frame, 4, 4, 24);
    wxImage im = c.image();
    EXPECT_EQ(first_inked_column(im), 5);   // the mark's square starts one unit in
    EXPECT_EQ(im.GetRed(8, 10), 0x3F);       // accent ground
}
