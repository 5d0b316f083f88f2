// Shape summaries on small shapes whose answers are known: a square, a circle, two squares on a
// bridge, a ring and open lines; the JSON, the text line and the picture's size, with pngcheck.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "cam/cam_import.h"
#include "cam/cam_summary.h"
#include "foundation/json.h"

namespace {

// Appends a closed four-vertex path that runs counter-clockwise with y upward: (x, y), (x+w, y),
// (x+w, y+h), (x, y+h). The third argument of cam_path_add is the bulge, and 0 makes each edge
// straight.
void sum_rect(cam_shape_t *sh, double x, double y, double w, double h)
{
    cam_path_t *p = cam_paths_add(&sh->paths);
    cam_path_init(p);
    p->closed = 1;
    cam_path_add(p, x, y, 0), cam_path_add(p, x + w, y, 0), cam_path_add(p, x + w, y + h, 0), cam_path_add(p, x, y + h, 0);
}

// Two half-circle arcs, counter-clockwise.
void sum_circle(cam_shape_t *sh, double cx, double cy, double r)
{
    cam_path_t *p = cam_paths_add(&sh->paths);
    cam_path_init(p);
    p->closed = 1;
    // A bulge of 1 is a half turn, so the two vertices at opposite ends of a diameter give a full
    // circle of radius r.
    cam_path_add(p, cx - r, cy, 1), cam_path_add(p, cx + r, cy, 1);
}

// An open path of one straight segment, because closed is left as cam_path_init set it.
void sum_line(cam_shape_t *sh, double x0, double y0, double x1, double y1)
{
    cam_path_t *p = cam_paths_add(&sh->paths);
    cam_path_init(p);
    cam_path_add(p, x0, y0, 0), cam_path_add(p, x1, y1, 0);
}

// Owns one shape and its summary. The shape is freed when the fixture goes out of scope, so each
// test needs no cleanup of its own.
struct SumShape {
    cam_shape_t sh;
    cam_summary_t s;
    SumShape() { cam_shape_init(&sh); }
    ~SumShape() { cam_shape_free(&sh); }
    void sum()
    {
        char err[300] = "";
        // ASSERT_TRUE inside a helper returns only from sum(), so a failed summary does not stop
        // the calling test. err starts empty so the streamed message is "" if nothing was written.
        ASSERT_TRUE(cam_shape_summary(&sh, &s, err, sizeof err)) << err;
    }
    std::string json() const
    {
        // Zero-initialised so that text stays null when nothing is written. The next line maps
        // that null to "".
        jb_buf b = {};
        cam_summary_json(&b, &s);
        std::string t = b.text ? b.text : "";
        // The string has already copied the text, so freeing the buffer here is done after the
        // copy.
        jb_free(&b);
        return t;
    }
    std::string text() const
    {
        char t[600];
        // The result is cut to fit t. The open-paths test shows a 12-byte buffer keeping 11
        // characters.
        cam_summary_text(&s, t, sizeof t);
        return t;
    }
};

// Reads a big-endian 32-bit value. PNG stores the IHDR width at byte 16 and the height at byte 20,
// after the 8-byte signature and the chunk's length and type.
uint32_t sum_be32(const uint8_t *p) { return (uint32_t)p[0] << 24 | p[1] << 16 | p[2] << 8 | p[3]; }

}  // namespace

TEST(CamSummary, SquareHasFourSharpInnerCornersAndBothSymmetries)
{
    SumShape q;
    sum_rect(&q.sh, 0, 0, 30, 30);
    q.sum();
    EXPECT_EQ(q.s.regions, 1);
    EXPECT_EQ(q.s.islands, 0);
    EXPECT_DOUBLE_EQ(q.s.area_mm2, 900);
    // Each of the square's four corners turns inward for a pocket cut inside it, so all four count
    // as sharp inner corners.
    EXPECT_EQ(q.s.sharp_inner_corners, 4);
    EXPECT_EQ(q.s.sharp_outer_corners, 0);
    // The halving ends where the region drops loops about 0.01 mm across.
    EXPECT_NEAR(q.s.largest_tool_mm, 30, 0.011);
    // The struct holds 0 here, but the JSON below writes null for narrowest_mm.
    EXPECT_EQ(q.s.narrowest_mm, 0);
    EXPECT_TRUE(q.s.left_right && q.s.top_bottom);
    // The length of 120 is the perimeter, 4 x 30. The tool size is written to two decimals, so 30
    // less about 0.01 prints as 29.99.
    EXPECT_EQ(q.json(), "\"bbox\":[0,0,30,30],\"size_mm\":[30,30],\"closed_outlines\":1,\"open_paths\":0,\"regions\":1,"
                        "\"islands\":0,\"area_mm2\":900,\"sharp_inner_corners\":4,\"sharpest_inner_corner\":[0,0],"
                        "\"min_inner_radius_mm\":0,\"sharp_outer_corners\":0,\"min_outer_radius_mm\":null,"
                        "\"largest_tool_mm\":29.99,\"narrowest_mm\":null,"
                        "\"symmetric\":{\"left_right\":true,\"top_bottom\":true},\"length_mm\":120");
    EXPECT_EQ(q.text(), "1 closed outline; 30 x 30 mm (X0..30 Y0..30); area 900 mm2; left-right and top-bottom symmetric; "
                        "4 sharp inner corners (the sharpest at X0 Y0): a pocket leaves its tool's radius there; "
                        "tools up to 29.99 mm fit");
}

TEST(CamSummary, CircleRingAndBridge)
{
    SumShape circle;
    sum_circle(&circle.sh, 0, 0, 6);
    circle.sum();
    EXPECT_EQ(circle.s.sharp_inner_corners + circle.s.sharp_outer_corners, 0);
    // A radius-6 circle has no corners, and its smallest inner radius is its own radius. The
    // largest tool, 12, is its diameter.
    EXPECT_NEAR(circle.s.min_inner_radius_mm, 6, 1e-9);
    EXPECT_NEAR(circle.s.largest_tool_mm, 12, 0.015);
    EXPECT_NE(circle.json().find("\"min_inner_radius_mm\":6,"), std::string::npos) << circle.json();
    EXPECT_NE(circle.text().find("; inner corners round to R6 (a pocket's tool up to 12 mm follows them)"), std::string::npos);

    SumShape ring;
    sum_circle(&ring.sh, 0, 0, 10);
    // Both circles wind the same way, yet the inner one still counts as an island. The area is pi
    // x (10^2 - 5^2) = 75 pi.
    sum_circle(&ring.sh, 0, 0, 5);
    ring.sum();
    EXPECT_EQ(ring.s.regions, 1);
    EXPECT_EQ(ring.s.islands, 1);
    EXPECT_NEAR(ring.s.area_mm2, M_PI * 75, 1e-6);
    EXPECT_NE(ring.json().find("\"islands\":1,"), std::string::npos);
    EXPECT_NE(ring.text().find("2 closed outlines - 1 piece with 1 island; "), std::string::npos) << ring.text();

    // Two 20 mm squares joined by a bar 3 mm wide; the non-zero rule unites the overlaps.
    SumShape bridge;
    // The bar runs over x 19..31 and so overlaps each square by 1 mm. It is centred on y 10 and x
    // 25, so the union stays symmetric both ways. It is 3 mm wide, which is the narrowest width
    // expected.
    bridge.sh.fill = 1;
    sum_rect(&bridge.sh, 0, 0, 20, 20);
    sum_rect(&bridge.sh, 30, 0, 20, 20);
    sum_rect(&bridge.sh, 19, 8.5, 12, 3);
    bridge.sum();
    EXPECT_EQ(bridge.s.regions, 1);
    EXPECT_NEAR(bridge.s.largest_tool_mm, 20, 0.011);
    EXPECT_NEAR(bridge.s.narrowest_mm, 3, 0.011);
    EXPECT_TRUE(bridge.s.left_right && bridge.s.top_bottom);
    EXPECT_NE(bridge.text().find("; it narrows to 3"), std::string::npos) << bridge.text();
}

TEST(CamSummary, OpenPathsOnlyGiveSizeAndLength)
{
    SumShape lines;
    sum_line(&lines.sh, 0, 0, 30, 40);
    sum_line(&lines.sh, 0, 0, 10, 0);
    lines.sum();
    // The JSON stops after open_paths, with no region or corner fields. The length is 50 (the
    // 30-40-50 triangle) plus 10.
    EXPECT_EQ(lines.json(), "\"bbox\":[0,0,30,40],\"size_mm\":[30,40],\"closed_outlines\":0,\"open_paths\":2,\"length_mm\":60");
    EXPECT_EQ(lines.text(), "2 open paths (lines to follow); 30 x 40 mm (X0..30 Y0..40); 60 mm of lines");
    char cut[12];
    // Twelve bytes hold eleven characters and the terminator, so the text is cut in the middle of
    // "paths" with no marker.
    cam_summary_text(&lines.s, cut, sizeof cut);
    EXPECT_STREQ(cut, "2 open path");
}

TEST(CamSummary, PictureSizeFollowsWidthAndTitle)
{
    SumShape r;
    sum_rect(&r.sh, 0, 0, 20, 10);
    sum_line(&r.sh, 2, 2, 18, 8);
    r.sum();
    struct {
        int width;
        const char *title;
        uint32_t w, h;
    } cases[] = {{300, nullptr, 300, 180}, {300, "", 300, 180}, {300, "plate", 300, 194}, {100, nullptr, 160, 8 + 26 + 46}};
    // command -v exits 0 only when pngcheck is on the PATH. When it is missing, only the header
    // sizes are checked.
    bool peer = system("command -v pngcheck >/dev/null 2>&1") == 0;
    for (const auto &c : cases) {
        uint8_t *png = nullptr;
        size_t len = 0;
        // The PNG buffer passes to the caller, who releases it with free at the end of each case.
        ASSERT_TRUE(cam_shape_png(&r.sh, &r.s, c.width, c.title, &png, &len));
        // Reading the height needs bytes 20..23, so at least 24 bytes must be present.
        ASSERT_GT(len, 24u);
        EXPECT_EQ(sum_be32(png + 16), c.w) << c.width;
        EXPECT_EQ(sum_be32(png + 20), c.h) << c.width;
        if (peer) {
            // mkstemp replaces the XXXXXX and creates the file. The file is removed once pngcheck
            // -q has checked it and exited 0.
            char name[] = "/tmp/kr5_sum_XXXXXX";
            int fd = mkstemp(name);
            ASSERT_GE(fd, 0);
            EXPECT_EQ(write(fd, png, len), (ssize_t)len);
            close(fd);
            EXPECT_EQ(system(("pngcheck -q " + std::string(name)).c_str()), 0);
            remove(name);
        }
        free(png);
    }
}
