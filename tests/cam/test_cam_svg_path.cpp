// SVG path data: the commands with their relative forms and repeated groups, compact numbers and
// flags, arcs as bulges with radii scaled up, flattening within the tolerance, closing, every
// message with its character position, and a failure leaving the set as it was.
#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cam/cam_path.h"
#include "cam/cam_svg_path.h"
#include "cam_fail_alloc.h"

namespace {

const double kSvgPi = 3.141592653589793;
// The example path that follows every path error message.
const std::string kHeart =
    "e.g. \"M 10,30 A 20,20 0,0,1 50,30 A 20,20 0,0,1 90,30 Q 90,60 50,90 Q 10,60 10,30 Z\" (a heart)";

// One vertex: its bulge belongs to the segment that leaves it, so an arc from (0, 0) puts its
// bulge on the first vertex.
struct vtx {
    double x, y, bulge;
};
struct shape {
    std::vector<vtx> v;
    bool closed;
};

// The paths of `data`, each with its vertices; empty with *err set on failure.
std::vector<shape> read(const char *data, std::string *err = nullptr, double tol = 0.001)
{
    cam_paths_t set;
    cam_paths_init(&set);
    char buf[400] = "";
    std::vector<shape> out;
    if (cam_svg_path(data, &set, buf, sizeof buf, tol)) {
        for (int i = 0; i < set.n; i++) {
            shape s{{}, set.p[i].closed != 0};
            for (int k = 0; k < set.p[i].n; k++) s.v.push_back({set.p[i].v[k][0], set.p[i].v[k][1], set.p[i].v[k][2]});
            out.push_back(s);
        }
    }
    if (err) *err = buf;
    cam_paths_free(&set);
    return out;
}

std::string describe(const std::vector<shape> &shapes)
{
    std::string s;
    for (const auto &p : shapes) {
        s += p.closed ? "closed:" : "open:";
        for (const auto &v : p.v) s += " (" + std::to_string(v.x) + " " + std::to_string(v.y) + " " + std::to_string(v.bulge) + ")";
        s += "; ";
    }
    return s;
}

// The shapes match when their path counts, closed flags and vertex counts are equal and every x, y
// and bulge is within eps.
bool near(const std::vector<shape> &a, const std::vector<shape> &b, double eps)
{
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); i++) {
        if (a[i].closed != b[i].closed || a[i].v.size() != b[i].v.size()) return false;
        for (size_t k = 0; k < a[i].v.size(); k++)
            if (fabs(a[i].v[k].x - b[i].v[k].x) > eps || fabs(a[i].v[k].y - b[i].v[k].y) > eps ||
                fabs(a[i].v[k].bulge - b[i].v[k].bulge) > eps)
                return false;
    }
    return true;
}

}  // namespace

TEST(CamSvgPath, CommandsGiveTheseVertices)
{
    const struct {
        const char *data;
        std::vector<shape> want;
    } cases[] = {
        {"M 0 0 A 3 3 0 0 0 12 0", {{{{0, 0, -1}, {12, 0, 0}}, false}}},
        {"M 0 0 A 1 1 0 0 1 10 0", {{{{0, 0, 1}, {10, 0, 0}}, false}}},
        {"m1 1h4v4h-4z", {{{{1, 1, 0}, {5, 1, 0}, {5, 5, 0}, {1, 5, 0}}, true}}},
        {"M0 0a5 5 0 1010 0", {{{{0, 0, -1}, {10, 0, 0}}, false}}},
        {"L 3 4", {{{{0, 0, 0}, {3, 4, 0}}, false}}},
        {"M 1 1 M 2 2 L 3 3", {{{{2, 2, 0}, {3, 3, 0}}, false}}},
        {"M 0 0 L 10 0 10 10", {{{{0, 0, 0}, {10, 0, 0}, {10, 10, 0}}, false}}},
        {"M 0 0 10 0 10 10 Z", {{{{0, 0, 0}, {10, 0, 0}, {10, 10, 0}}, true}}},
        {"M 0 0 L 10 0 L 10 10 L 0 0", {{{{0, 0, 0}, {10, 0, 0}, {10, 10, 0}}, true}}},
        {"M 0 0 L 10 0 L 0 0", {{{{0, 0, 0}, {10, 0, 0}}, true}}},
        {"M 3 3 L 3 3", {{{{3, 3, 0}, {3, 3, 0}}, false}}},   // a single segment stays open
        {"M 0 0 A 5 5 0 0 1 10 0 A 5 5 0 0 1 0 0 Z", {{{{0, 0, 1}, {10, 0, 1}}, true}}},
        {"M100-200L.5.5l1e1,0h5v-5z", {{{{100, -200, 0}, {.5, .5, 0}, {10.5, .5, 0}, {15.5, .5, 0}, {15.5, -4.5, 0}}, true}}},
        {"M 0 0 L 1 0 Z l 0 5 m 1 1 l 1 0", {{{{0, 0, 0}, {1, 0, 0}}, true}, {{{0, 0, 0}, {0, 5, 0}}, false},
                                             {{{1, 6, 0}, {2, 6, 0}}, false}}},
        {"M 0 0 H 3 h 1 V 2 v 1 z M 9 9 Z L 1 1", {{{{0, 0, 0}, {3, 0, 0}, {4, 0, 0}, {4, 2, 0}, {4, 3, 0}}, true},
                                                  {{{9, 9, 0}, {1, 1, 0}}, false}}},
        {"M 0 0 A 0 5 0 0 1 4 4 A 3 3 0 0 1 4 4", {{{{0, 0, 0}, {4, 4, 0}}, false}}},   // zero radius; no move
    };
    for (const auto &c : cases) {
        std::string err;
        auto got = read(c.data, &err);
        EXPECT_TRUE(near(got, c.want, 1e-12)) << c.data << " gives " << describe(got) << err;
    }
}

TEST(CamSvgPath, RadiiTooSmallAreScaledUp)
{
    cam_paths_t set;
    cam_paths_init(&set);
    char err[300];
    // With tol 0 the arc stays a single bulge. Chord 12 needs radius 6 with its centre at the
    // midpoint (6, 0).
    ASSERT_TRUE(cam_svg_path("M 0 0 A 3 3 0 0 0 12 0", &set, err, sizeof err, 0));
    cam_seg_t seg;
    cam_path_seg(&set.p[0], 0, &seg);
    EXPECT_NEAR(seg.r, 6, 1e-12);
    EXPECT_NEAR(seg.cx, 6, 1e-12);
    EXPECT_NEAR(seg.cy, 0, 1e-12);
    cam_paths_free(&set);
}

TEST(CamSvgPath, LargeCircularArcsTakeTwoSegments)
{
    // Flags 1 and 1 followed directly by x = 10; the current point is the subpath start (100, -200).
    auto got = read("M100-200z m0 0 a10 10 0 1110 10");
    ASSERT_EQ(got.size(), 1u) << describe(got);
    ASSERT_EQ(got[0].v.size(), 3u) << describe(got);
    EXPECT_NEAR(got[0].v[2].x, 110, 1e-12);
    EXPECT_NEAR(got[0].v[2].y, -190, 1e-12);
    // Three quarters of a turn counter-clockwise about (110, -200): two bulges of tan(3 pi / 16).
    EXPECT_NEAR(got[0].v[0].bulge, tan(3 * kSvgPi / 16), 1e-12);
    EXPECT_NEAR(got[0].v[1].bulge, tan(3 * kSvgPi / 16), 1e-12);
    EXPECT_NEAR(got[0].v[1].x, 110 + 10 * cos(kSvgPi / 4), 1e-9);
    EXPECT_NEAR(got[0].v[1].y, -200 - 10 * sin(kSvgPi / 4), 1e-9);
}

TEST(CamSvgPath, ShorthandAndRelativeFormsMatchTheirLongForms)
{
    const struct {
        const char *shorthand, *longhand;
    } cases[] = {
        {"M 0 0 L 10 0 S 20 10 20 0", "M 0 0 L 10 0 C 10 0 20 10 20 0"},
        {"M0 0 C 0 10 10 10 10 0 S 20 -10 20 0", "M0 0 C 0 10 10 10 10 0 C 10 -10 20 -10 20 0"},
        {"M0 0 C 0 10 10 10 10 0 s 10 -10 10 0", "M0 0 C 0 10 10 10 10 0 C 10 -10 20 -10 20 0"},
        {"M0 0 Q 5 10 10 0 T 20 0", "M0 0 Q 5 10 10 0 Q 15 -10 20 0"},
        {"M0 0 Q 5 10 10 0 t 10 0 t 10 0", "M0 0 Q 5 10 10 0 Q 15 -10 20 0 Q 25 10 30 0"},
        {"M0 0 L 5 5 T 10 0", "M0 0 L 5 5 Q 5 5 10 0"},
        {"M0 0 Q 3 9 9 0", "M0 0 C 2 6 5 6 9 0"},
        {"m 1 1 c 0 1 1 1 1 0 0 1 1 1 1 0", "M 1 1 C 1 2 2 2 2 1 C 2 2 3 2 3 1"},
        {"m 1 1 q 1 2 2 0", "M 1 1 Q 2 3 3 1"},
        {"M 1 1 a 2 1 30 1 0 3 2", "M 1 1 A 2 1 30 1 0 4 3"},
        {"M 1 1 2 2 m 1 1 2 2", "M 1 1 L 2 2 M 3 3 L 5 5"},
        {"M1,1 , 2,2", "M 1 1 L 2 2"},
    };
    for (const auto &c : cases) {
        std::string e1, e2;
        auto a = read(c.shorthand, &e1), b = read(c.longhand, &e2);
        EXPECT_FALSE(a.empty()) << c.shorthand << ": " << e1;
        EXPECT_TRUE(near(a, b, 1e-9)) << c.shorthand << " gives " << describe(a) << " but " << c.longhand << " gives "
                                      << describe(b) << e2;
    }
}

// The largest distance from the curve, sampled at 1,000 parameters, to the flattened path.
double worst_gap(const char *data, double tol, double (*curve)(double t, int axis))
{
    cam_paths_t set;
    cam_paths_init(&set);
    char err[300];
    EXPECT_TRUE(cam_svg_path(data, &set, err, sizeof err, tol)) << err;
    double worst = 0;
    for (int i = 0; i <= 1000 && set.n == 1; i++) {
        double t = i / 1000.0;
        worst = fmax(worst, cam_path_dist(&set.p[0], curve(t, 0), curve(t, 1)));
    }
    // More than 8 vertices shows the curve was flattened and not left as one segment.
    EXPECT_GT(set.n == 1 ? set.p[0].n : 0, 8) << data;
    cam_paths_free(&set);
    return worst;
}

TEST(CamSvgPath, FlattenedCurvesStayWithinTheTolerance)
{
    // Cubic (0,0) (0,100) (100,100) (100,0).
    auto cubic = [](double t, int axis) {
        double u = 1 - t;
        return axis == 0 ? 3 * u * t * t * 100 + t * t * t * 100 : 3 * u * u * t * 100 + 3 * u * t * t * 100;
    };
    // Quadratic (0,0) (50,80) (100,0).
    auto quad = [](double t, int axis) { return axis == 0 ? 100 * t : 2 * (1 - t) * t * 80; };
    // Ellipse rx 10, ry 20 (rx 20 turned by 90 degrees) about (0, 0), from (0, -20) through x > 0.
    auto ellipse = [](double t, int axis) {
        double a = kSvgPi + t * kSvgPi;
        return axis == 0 ? -10 * sin(a) : 20 * cos(a);
    };
    for (double tol : {0.01, 0.0001}) {
        // The factor 1.0001 allows rounding in the distance, above the requested tolerance.
        EXPECT_LE(worst_gap("M 0 0 C 0 100 100 100 100 0", tol, cubic), tol * 1.0001) << tol;
        EXPECT_LE(worst_gap("M 0 0 Q 50 80 100 0", tol, quad), tol * 1.0001) << tol;
        EXPECT_LE(worst_gap("M 0 -20 A 20 10 90 0 1 0 20", tol, ellipse), tol * 1.0001) << tol;
    }
}

TEST(CamSvgPath, ErrorsSayWhereAndHowItIsWritten)
{
    const struct {
        const char *data;
        std::string message;
    } cases[] = {
        {"M 10 10 L 20 X", "SVG path: L wants x y at character 14 (\"X\") - "},
        {"M 0 0 C 1 2 3 4 5 Z", "SVG path: C wants x1 y1 x2 y2 x y at character 19 (\"Z\") - "},
        {"M 0 0 s 1 2 3", "SVG path: s wants x2 y2 x y at character 14 (\"\") - "},
        {"M 0 0 q 1 2, L", "SVG path: q wants x1 y1 x y at character 14 (\"L\") - "},
        {"M 0 0 h", "SVG path: h wants x at character 8 (\"\") - "},
        {"M 0 0 V -", "SVG path: V wants y at character 9 (\"-\") - "},
        {"M 0 0 L 1e999 0", "SVG path: L wants x y at character 9 (\"1e999 0\") - "},
        {"M 0 0 A 5 5 0 0 1 10 0 5 5 0 0 1 20 0 5 5 0 0 1 30",
         "SVG path: A wants rx ry rotation large-arc sweep x y at character 51 (\"\") - "},
        {"M 0 0 A 5 5 0 2 1 10 0",
         "SVG path: A's large-arc and sweep flags are 0 or 1, at character 15 (\"2 1 10 0\") - A rx ry rotation "
         "large-arc sweep x y, "},
        {"M0 0a5 5 0 0 .5 10 0",
         "SVG path: a's large-arc and sweep flags are 0 or 1, at character 14 (\".5 10 0\") - A rx ry rotation "
         "large-arc sweep x y, "},
        {"M 0 0 L 1 1 Z 5", "SVG path: a number after Z at character 15 - "},
        {"M 0 0 L 1 1 z, 5", "SVG path: a number after Z at character 16 - "},
        {"M 0 0 X 1", "SVG path: 'X' at character 7 is not a command (M L H V C S Q T A Z, lower case: relative) - "},
        {"5 5", "SVG path: '5' at character 1 is not a command (M L H V C S Q T A Z, lower case: relative) - "},
        {"M 0 0 L 1 1,,2 2", "SVG path: ',' at character 12 is not a command (M L H V C S Q T A Z, lower case: relative) - "},
        {"M 5 5", "SVG path: no shape in \"M 5 5\" - "},
        {"", "SVG path: no shape in \"\" - "},
        {"M 1 1 Z M 2 2 z", "SVG path: no shape in \"M 1 1 Z M 2 2 z\" - "},
    };
    for (const auto &c : cases) {
        std::string err;
        auto got = read(c.data, &err);
        EXPECT_TRUE(got.empty()) << c.data;
        EXPECT_EQ(err, c.message + kHeart) << c.data;
    }
}

TEST(CamSvgPath, AFailureLeavesTheSetAsItWas)
{
    cam_paths_t set;
    cam_paths_init(&set);
    char err[300];
    ASSERT_TRUE(cam_svg_path("M 0 0 L 1 1", &set, err, sizeof err, 0));
    // A failure partway through, and a null text, each leave the one path from the first call
    // untouched.
    EXPECT_FALSE(cam_svg_path("M 0 0 L 5 5 M 1 1 L 2 2 C 1 X", &set, err, sizeof err, 0));
    EXPECT_FALSE(cam_svg_path(nullptr, &set, err, sizeof err, 0));
    ASSERT_EQ(set.n, 1);
    EXPECT_EQ(set.p[0].n, 2);
    EXPECT_EQ(set.p[0].v[1][0], 1);
    cam_paths_free(&set);
}

TEST(CamSvgPath, OutOfMemoryRemovesWhatTheCallAdded)
{
    int k = 1;
    // The allocation failure is armed only for the second call, so the first call's single path is
    // always there.
    for (; k < 300; k++) {
        cam_paths_t set;
        cam_paths_init(&set);
        char err[300] = "";
        cam_svg_path("M 0 0 L 1 1", &set, err, sizeof err, 0);
        cam_fail_nth(k);
        // Ten paths in all: the set's array grows past its first eight.
        int ok = cam_svg_path("M 0 0 L 5 5 M 1 1 C 0 10 10 10 10 0 A 5 3 0 0 1 0 0 Z M 9 9 A 2 2 0 1 1 9 10 L 1 1"
                              " M 0 0 h 1 m 0 1 h 1 m 0 1 h 1 m 0 1 h 1 m 0 1 h 1 m 0 1 h 1",
                              &set, err, sizeof err, 0.01);
        cam_fail_nth(0);
        bool failed = cam_fail_seen() >= k;
        EXPECT_EQ(ok, failed ? 0 : 1) << k;
        // A failure must remove every path that the call had added, keeping the earlier one.
        EXPECT_EQ(set.n, failed ? 1 : 10) << k;
        if (failed) {
            EXPECT_STREQ(err, "SVG path: out of memory") << k;
        }
        cam_paths_free(&set);
        if (!failed) break;
    }
    // More than 5 failing runs shows that the call allocates several times before it succeeds.
    EXPECT_GT(k, 5);
    EXPECT_LT(k, 300);
}

TEST(CamSvgPath, EllipticArcsEndExactlyWhateverTheRotation)
{
    // Rotations include large angles, a number with 32 digits and 1e308. Whatever the angle, the
    // arc's end vertex must equal (10, 0) exactly.
    for (const char *rotation : {"0", "30", "-725", "66666666666666666666666666666666", "1e308"}) {
        std::string data = std::string("M0 0 A 8 5 ") + rotation + " 1 0 10 0 L 10 10";
        std::string err;
        auto got = read(data.c_str(), &err);
        ASSERT_EQ(got.size(), 1u) << rotation << ": " << err;
        ASSERT_GE(got[0].v.size(), 3u) << rotation;
        // The final L 10 10 adds the last vertex, so the arc's end is the second last one.
        const vtx &end = got[0].v[got[0].v.size() - 2];
        EXPECT_EQ(end.x, 10) << rotation;
        EXPECT_EQ(end.y, 0) << rotation;
    }
}
