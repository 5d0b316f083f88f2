// The picture viewer's model: fitting, zoom about a point and its limits, the size line, the list
// of 64 with titles cut on a character, saving the bytes as read and the view's revision.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "png_make.h"
#include "studio_support/studio_viewer.h"
#include "test_files.h"

// Tests share the viewer's state, so each starts and ends with none open; TearDown also drops the
// show callback, empties the area and restores fitting.
struct ViewerFixture : ::testing::Test {
    TempDir dir;
    void SetUp() override { siv_end(); }
    void TearDown() override
    {
        siv_end();
        siv_on_show(nullptr);
        siv_area(0, 0, 1);
        siv_fit();
    }
    // A w x h grey picture written as name.
    std::string picture(const char *name, int w, int h)
    {
        std::string raw;
        // Each row is a zero byte, PNG's no-filter mark, then w mid-grey 8-bit samples.
        for (int y = 0; y < h; y++) raw += '\0' + std::string((size_t)w, '\x80');
        std::string path = dir / name;
        write_text(path, pngmk_file(pngmk_ihdr((uint32_t)w, (uint32_t)h, 8, 0), raw));
        return path;
    }
};

TEST_F(ViewerFixture, FitsZoomsAndKeepsLimits)
{
    siv_area(820, 420, 1);
    ASSERT_EQ(1, siv_open(picture("a.png", 20, 10).c_str(), "a"));
    // Fitting leaves 16 px of margin at scale 1: (820 − 16) / 20 = 40.2 across and (420 − 16) / 10
    // = 40.4 down, and the smaller, 40.2, wins.
    EXPECT_STREQ(siv_view()->size_line, "20 × 10 pixels, 4020 % (fit to window)");
    // That is 8 px each side, so the picture is centred.
    EXPECT_DOUBLE_EQ(siv_view()->origin_x, (820 - 20 * 40.2) / 2);
    siv_zoom(1, 100, 100);
    // One step in from 40.2 gives 16, the upper limit, even though the fitted zoom was above it.
    EXPECT_EQ(siv_view()->zoom, 16);
    EXPECT_STREQ(siv_view()->size_line, "20 × 10 pixels, 1600 %");
    siv_actual();
    const siv_view_t *v = siv_view();
    EXPECT_DOUBLE_EQ(v->zoom, 1);
    EXPECT_TRUE(v->smooth);
    // The area's centre stays on the same picture point from 1600 % to 100 %.
    siv_zoom(-3, 410, 210);
    EXPECT_STREQ(siv_view()->size_line, "20 × 10 pixels, 51 %");
    // Thirty steps out stop at 0.05, the lower limit.
    siv_zoom(-30, 0, 0);
    EXPECT_DOUBLE_EQ(siv_view()->zoom, 0.05);
    // Resizing after a zoom keeps it; fitting again follows resizes.
    siv_area(400, 300, 1);
    EXPECT_DOUBLE_EQ(siv_view()->zoom, 0.05);
    siv_fit();
    siv_area(420, 320, 2);
    // Across: (420 − 32) / 20 = 19.4; down: (320 − 32) / 10 = 28.8; the width decides.
    EXPECT_DOUBLE_EQ(siv_view()->zoom, (420 - 32) / 20.0);   // 16 px margins at scale 2
    siv_pan(5, 7);
    // Panning ends fitting, so the resize below keeps 19.4.
    EXPECT_FALSE(siv_view()->fit);
    siv_area(820, 420, 1);
    EXPECT_DOUBLE_EQ(siv_view()->zoom, (420 - 32) / 20.0);
}

TEST_F(ViewerFixture, BadSizesStepsAndDistancesAreIgnored)
{
    siv_area(820, 420, 0);   // scale 0 counts as 1
    siv_open(picture("a.png", 20, 10).c_str(), nullptr);
    // A copy, not the pointer, so the revision can be compared after the ignored calls.
    const siv_view_t before = *siv_view();
    siv_area(NAN, 100, 1);
    siv_zoom(INFINITY, 1, 1);
    siv_zoom(1, NAN, 1);
    siv_pan(NAN, 1);
    siv_zoom(0, 1, 1);
    const siv_view_t *v = siv_view();
    EXPECT_EQ(v->revision, before.revision);
    EXPECT_DOUBLE_EQ(v->zoom, 40.2);
    // A null title falls back to "Picture".
    EXPECT_STREQ(v->title, "Picture");
}

TEST_F(ViewerFixture, ListKeepsSixtyFourAndCutsTitles)
{
    std::string a = picture("a.png", 2, 2);
    siv_open(a.c_str(), "first");
    // Reopening the same path replaces its entry and title instead of adding one.
    siv_open(a.c_str(), "again");
    EXPECT_EQ(siv_count(), 1);
    EXPECT_STREQ(siv_title(0), "again");
    for (int i = 1; i <= 64; i++) siv_open((dir / ("missing" + std::to_string(i) + ".png").c_str()).c_str(), "");
    // The 64 new entries push out a.png, the oldest.
    EXPECT_EQ(siv_count(), 64);
    EXPECT_EQ(siv_current(), 63);
    EXPECT_EQ(siv_path(63), dir / "missing64.png");
    EXPECT_EQ(siv_path(0), dir / "missing1.png");
    std::string e;
    while (e.size() < 330) e += "é";
    siv_open(a.c_str(), e.c_str());
    // Each é is two UTF-8 bytes; the 330-byte title is cut to 318 bytes, not splitting a
    // character, and a.png returns as the newest entry.
    EXPECT_EQ(strlen(siv_title(63)), 318u);   // 159 whole characters
    // An index past the end gives an empty title and cannot be shown.
    EXPECT_STREQ(siv_title(64), "");
    EXPECT_EQ(siv_show(64), 0);
}

TEST_F(ViewerFixture, BadPicturesStillBecomeCurrentAndSaveAsRead)
{
    siv_area(820, 420, 1);
    int shown = 0;
    // The callback is a lambda without captures, so the counter is reached through a static.
    static int *counter;
    counter = &shown;
    siv_on_show([] { ++*counter; });
    EXPECT_EQ(0, siv_open("", "x"));
    EXPECT_STREQ(siv_why(), "no picture");
    EXPECT_EQ(0, siv_open(std::string(1024, 'a').c_str(), "x"));
    EXPECT_STREQ(siv_why(), "the picture's path is too long");
    EXPECT_EQ(shown, 0);
    std::string junk = dir / "junk.png";
    write_text(junk, "not a picture at all");
    int serial = siv_view()->load_serial;
    // A file that fails to decode still becomes current, fires the callback and bumps load_serial.
    EXPECT_EQ(0, siv_open(junk.c_str(), "junk"));
    EXPECT_EQ(shown, 1);
    EXPECT_STREQ(siv_why(), "not a PNG");
    const siv_view_t *v = siv_view();
    EXPECT_FALSE(v->has_picture);
    EXPECT_EQ(v->load_serial, serial + 1);
    EXPECT_STREQ(v->size_line, "0 × 0 pixels, 100 % (fit to window)");
    std::string copy = dir / "copy.png";
    // Saving copies the bytes as read, even undecodable ones.
    ASSERT_EQ(1, siv_save(copy.c_str()));
    std::vector<uint8_t> got = file_bytes(copy);
    EXPECT_EQ(std::string(got.begin(), got.end()), "not a picture at all");
    EXPECT_EQ(0, siv_save((dir / "no/such/folder.png").c_str()));
    EXPECT_EQ(0, siv_save(""));
    siv_end();
    // With nothing current, saving fails.
    EXPECT_EQ(0, siv_save(copy.c_str()));
    EXPECT_EQ(siv_current(), -1);
}
