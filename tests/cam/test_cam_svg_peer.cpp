// Real peers of the SVG readers. Inkscape exports hand-made drawings (plain and Inkscape SVG) and
// measures every object's box with --query-all; our reading of each export must give the same
// boxes. svgpath rewrites random path data into absolute commands with arcs as cubics; our reading
// of both strings must agree in area and box. Without the peer installed the test is skipped.
#include <cmath>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../foundation/py_peer.h"
#include "cam/cam_path.h"
#include "cam/cam_svg_doc.h"
#include "cam/cam_svg_path.h"

namespace {

struct peer_box {
    std::string id;
    double x, y, w, h;
};

// The boxes of the objects whose id starts with "o", in document order, converted to mm.
std::vector<peer_box> inkscape_boxes(const std::string &file)
{
    std::vector<peer_box> out;
    std::istringstream lines(run("inkscape --query-all '" + file + "' 2>/dev/null"));
    std::string line;
    while (std::getline(lines, line)) {
        peer_box b;
        char id[200];
        if (sscanf(line.c_str(), "%199[^,],%lf,%lf,%lf,%lf", id, &b.x, &b.y, &b.w, &b.h) != 5 || id[0] != 'o') continue;
        b.id = id;
        const double mm = 25.4 / 96;
        b.x *= mm, b.y *= mm, b.w *= mm, b.h *= mm;
        out.push_back(b);
    }
    return out;
}

cam_box_t peer_bbox(const cam_paths_t &set)
{
    cam_box_t b = {HUGE_VAL, HUGE_VAL, -HUGE_VAL, -HUGE_VAL};
    cam_paths_bbox(&set, &b);
    return b;
}

}  // namespace

TEST(CamSvgPeer, InkscapeExportsGiveTheBoxesInkscapeMeasures)
{
    if (system("inkscape --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "inkscape is not installed (scripts/install-deps.sh)";
    Scratch s;
    for (const char *source : {"objects", "page"}) {
        std::string src = std::string(KR5_SOURCE_DIR) + "/tests/cam/data/inkscape/" + source + ".svg";
        for (const char *mode : {"--export-plain-svg", "--export-type=svg"}) {
            std::string out = s / (std::string(source) + (mode[9] == 'p' ? "-plain.svg" : "-inkscape.svg")).c_str();
            int status = 0;
            run(std::string("inkscape ") + mode + " --export-filename='" + out + "' '" + src + "' 2>/dev/null", &status);
            ASSERT_EQ(status, 0) << source << " " << mode;
            std::vector<peer_box> want = inkscape_boxes(out);
            ASSERT_GE(want.size(), 4u) << out;
            std::string text = read_file(out);
            cam_paths_t set;
            cam_paths_init(&set);
            char notes[600], err[600] = "";
            double page[2];
            ASSERT_TRUE(cam_svg_doc(text.c_str(), &set, page, notes, sizeof notes, err, 0.001, 0, sizeof err)) << err;
            ASSERT_EQ((size_t)set.n, want.size()) << out << ": " << notes;
            for (int i = 0; i < set.n; i++) {
                cam_box_t b = {HUGE_VAL, HUGE_VAL, -HUGE_VAL, -HUGE_VAL};
                cam_path_bbox(&set.p[i], &b);
                const peer_box &w = want[(size_t)i];
                std::string what = std::string(source) + " " + mode + " " + w.id;
                EXPECT_NEAR(b.xmin, w.x, 0.01) << what;
                EXPECT_NEAR(b.ymin, w.y, 0.01) << what;
                EXPECT_NEAR(b.xmax - b.xmin, w.w, 0.01) << what;
                EXPECT_NEAR(b.ymax - b.ymin, w.h, 0.01) << what;
            }
            cam_paths_free(&set);
        }
    }
}

TEST(CamSvgPeer, SvgpathRewritingsReadAlike)
{
    std::string web = std::string(KR5_SOURCE_DIR) + "/twin/web";
    if (system(("node --version >/dev/null 2>&1 && [ -d '" + web + "/node_modules/svgpath' ]").c_str()) != 0)
        GTEST_SKIP() << "node or the svgpath package is missing (scripts/install-deps.sh)";
    int status = 0;
    std::istringstream lines(run("node '" + std::string(KR5_SOURCE_DIR) + "/tests/cam/svgpath_peer.mjs' '" + web + "' 200 91", &status));
    ASSERT_EQ(status, 0);
    std::string line;
    int pairs = 0;
    while (std::getline(lines, line)) {
        size_t tab = line.find('\t');
        ASSERT_NE(tab, std::string::npos) << line;
        std::string original = line.substr(0, tab), rewritten = line.substr(tab + 1);
        cam_paths_t a, b;
        cam_paths_init(&a);
        cam_paths_init(&b);
        char err[600];
        ASSERT_TRUE(cam_svg_path(original.c_str(), &a, err, sizeof err, 1e-5)) << original << ": " << err;
        ASSERT_TRUE(cam_svg_path(rewritten.c_str(), &b, err, sizeof err, 1e-5)) << rewritten << ": " << err;
        cam_box_t ba = peer_bbox(a), bb = peer_bbox(b);
        // svgpath's cubic for up to a quarter of an ellipse lies up to 0.027 % of its radius outside
        // it, so the rewriting itself is only that close: 0.03 % of the size, 0.06 % of the area.
        double w = ba.xmax - ba.xmin, h = ba.ymax - ba.ymin, size = fmax(w, h);
        EXPECT_NEAR(bb.xmin, ba.xmin, 3e-4 * size) << original << "\n" << rewritten;
        EXPECT_NEAR(bb.ymin, ba.ymin, 3e-4 * size) << original << "\n" << rewritten;
        EXPECT_NEAR(bb.xmax, ba.xmax, 3e-4 * size) << original << "\n" << rewritten;
        EXPECT_NEAR(bb.ymax, ba.ymax, 3e-4 * size) << original << "\n" << rewritten;
        EXPECT_NEAR(cam_paths_area(&b), cam_paths_area(&a), 6e-4 * w * h) << original << "\n" << rewritten;
        cam_paths_free(&a);
        cam_paths_free(&b);
        pairs++;
    }
    EXPECT_EQ(pairs, 200);
}
