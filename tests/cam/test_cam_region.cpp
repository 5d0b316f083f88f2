// Regions, offsets and bands: arcs come back exact, results keep their convention (orientation,
// start vertex, order, tags), bad input gives its message, and threads share nothing.
#include <array>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "cam/cam_region.h"
#include "cam_fail_alloc.h"

namespace {

// Owns a path set for the test's life. Each vertex is x, y and the tangent of a quarter of the
// sweep to the next vertex: 0 is straight, positive turns counterclockwise, and 1 is a half turn,
// as the lune's values bear out.
struct rg_set {
    cam_paths_t s;
    rg_set() { cam_paths_init(&s); }
    ~rg_set() { cam_paths_free(&s); }
    rg_set &loop(std::vector<std::array<double, 3>> v, bool closed = true)
    {
        cam_path_t *p = cam_paths_add(&s);
        for (auto &q : v) cam_path_add(p, q[0], q[1], q[2]);
        p->closed = closed;
        // Every input path starts with no enclosing path.
        p->tag = -1;
        return *this;
    }
    rg_set &rect(double x0, double y0, double x1, double y1, bool ccw = true)
    {
        if (ccw) return loop({{x0, y0, 0}, {x1, y0, 0}, {x1, y1, 0}, {x0, y1, 0}});
        // The same rectangle walked the other way round, clockwise.
        return loop({{x0, y0, 0}, {x0, y1, 0}, {x1, y1, 0}, {x1, y0, 0}});
    }
    // Two half turns between the lowest and the highest point make the whole circle,
    // counterclockwise with the default b = 1.
    rg_set &circle(double cx, double cy, double r, double b = 1) { return loop({{cx, cy - r, b}, {cx, cy + r, b}}); }
};

// Checks the result convention; "" when it holds.
std::string rg_convention(const cam_paths_t &r)
{
    for (int i = 0; i < r.n; i++) {
        const cam_path_t &p = r.p[i];
        if (!p.closed || p.n < 2) return "path " + std::to_string(i) + " is open or short";
        // depth counts the enclosing paths by following tags. An index past the end, or a chain
        // longer than the set (a cycle), is a bad tag.
        int depth = 0;
        for (int t = p.tag; t >= 0; t = r.p[t].tag) {
            if (t >= r.n || ++depth > r.n) return "bad tag";
        }
        double a = cam_path_area(&p);
        // Even depth, an outer boundary or an island, must have positive area; odd depth, a hole,
        // must have negative area.
        if ((depth % 2 == 0) != (a > 0)) return "path " + std::to_string(i) + " is wrongly oriented";
        // Each path starts at its lowest vertex, the leftmost among equal lowest.
        for (int k = 1; k < p.n; k++)
            if (p.v[k][1] < p.v[0][1] || (p.v[k][1] == p.v[0][1] && p.v[k][0] < p.v[0][0]))
                return "path " + std::to_string(i) + " does not start at its lowest vertex";
        // Paths are sorted by their start vertex, y first and then x.
        if (i > 0) {
            const cam_path_t &q = r.p[i - 1];
            if (q.v[0][1] > p.v[0][1] || (q.v[0][1] == p.v[0][1] && q.v[0][0] > p.v[0][0]))
                return "paths out of order";
        }
    }
    return "";
}

// Compares counts, tags and vertex bits, so a last-bit difference, or -0 against 0, counts as a
// difference.
std::string rg_same(const cam_paths_t &x, const cam_paths_t &y)
{
    if (x.n != y.n) return "the counts differ";
    for (int k = 0; k < x.n; k++) {
        if (x.p[k].n != y.p[k].n || x.p[k].tag != y.p[k].tag ||
            memcmp(x.p[k].v, y.p[k].v, sizeof(double[3]) * (size_t)x.p[k].n) != 0)
            return "path " + std::to_string(k) + " differs";
    }
    return "";
}

// Counts arc vertices, any value past 1e-12 being an arc.
int rg_arcs(const cam_path_t &p)
{
    int n = 0;
    for (int i = 0; i < p.n; i++) n += fabs(p.v[i][2]) > 1e-12;
    return n;
}

}  // namespace

TEST(CamRegion, CircleComesBackExact)
{
    rg_set a;
    a.circle(4, 4, 3);
    cam_paths_t out;
    char err[200] = "";
    ASSERT_TRUE(cam_region(&a.s, 1, nullptr, 1, 0, &out, err, sizeof err)) << err;
    ASSERT_EQ(out.n, 1);
    ASSERT_EQ(out.p[0].n, 2);
    const double want[2][3] = {{4, 1, 1}, {4, 7, 1}};
    // A lone circle goes through the region and comes back with the very bits it went in with.
    EXPECT_EQ(memcmp(out.p[0].v, want, sizeof want), 0);
    EXPECT_EQ(out.p[0].tag, -1);
    cam_paths_free(&out);
}

TEST(CamRegion, RoundedRectangleKeepsItsArcs)
{
    const double b = 0.41421356237309503;   // a quarter turn
    rg_set a;
    a.loop({{2, 0, 0}, {18, 0, b}, {20, 2, 0}, {20, 8, b}, {18, 10, 0}, {2, 10, b}, {0, 8, 0}, {0, 2, b}});
    cam_paths_t out;
    char err[200] = "";
    // With the same set on both sides and op 0, the rounded rectangle comes back: four arcs and
    // four edges, each arc within 1e-4 of its input value.
    ASSERT_TRUE(cam_region(&a.s, 1, &a.s, 1, 0, &out, err, sizeof err)) << err;
    ASSERT_EQ(out.n, 1);
    EXPECT_EQ(rg_arcs(out.p[0]), 4);
    EXPECT_EQ(out.p[0].n, 8);
    for (int i = 0; i < out.p[0].n; i++) {
        if (fabs(out.p[0].v[i][2]) > 1e-12) {
            EXPECT_NEAR(out.p[0].v[i][2], b, 1e-4);
        }
    }
    EXPECT_NEAR(cam_path_area(&out.p[0]), cam_path_area(&a.s.p[0]), 1e-3);
    EXPECT_EQ(rg_convention(out), "");
    cam_paths_free(&out);
}

TEST(CamRegion, LuneOfTwoCircles)
{
    rg_set a, b;
    a.circle(0, 0, 5);
    b.circle(6, 0, 5);
    cam_paths_t out;
    char err[200] = "";
    // By the result, op 2 leaves a less b. Circles of radius 5 that are 6 apart meet at (3, ±4),
    // with a 3-4-5 triangle on either side.
    ASSERT_TRUE(cam_region(&a.s, 1, &b.s, 1, 2, &out, err, sizeof err)) << err;
    ASSERT_EQ(out.n, 1);
    const cam_path_t &p = out.p[0];
    // Two arcs meeting at (3, -4) and (3, 4), where the sampled chords cross: within the
    // flattening tolerance of the true points. The one on b is the shorter, turning clockwise.
    ASSERT_EQ(p.n, 2);
    EXPECT_NEAR(p.v[0][0], 3, 0.0005);
    EXPECT_NEAR(p.v[0][1], -4, 0.0005);
    EXPECT_NEAR(p.v[1][0], 3, 0.0005);
    EXPECT_NEAR(p.v[1][1], 4, 0.0005);
    double sweep_b = 2 * 0.9272952180016122, sweep_a = 2 * 3.141592653589793 - sweep_b;   // 2 asin(4/5)
    // b's arc bounds the lune from inside a, so it turns clockwise and its value is negative.
    EXPECT_NEAR(p.v[0][2], -std::tan(sweep_b / 4), 1e-4);
    EXPECT_NEAR(p.v[1][2], std::tan(sweep_a / 4), 1e-3);
    // Segment 0 runs on b, centre 6, and segment 1 on a, centre 0, both with radius 5.
    for (int i = 0; i < 2; i++) {
        cam_seg_t s;
        cam_path_seg(&p, i, &s);
        EXPECT_NEAR(s.r, 5, 0.001);
        EXPECT_NEAR(s.cx, i == 0 ? 6 : 0, 0.001);
    }
    EXPECT_EQ(rg_convention(out), "");
    cam_paths_free(&out);
}

TEST(CamRegion, HolesAndIslandsAreTied)
{
    rg_set a;
    // An outer rectangle, two circular holes and an island inside the first hole, all drawn
    // counterclockwise, so orientation and tags must come from nesting alone.
    a.rect(0, 0, 30, 20).circle(8, 10, 5).circle(22, 10, 4).circle(8, 10, 2);
    cam_paths_t out;
    char err[200] = "";
    ASSERT_TRUE(cam_region(&a.s, 0, nullptr, 0, 0, &out, err, sizeof err)) << err;
    ASSERT_EQ(out.n, 4);
    EXPECT_EQ(rg_convention(out), "");
    EXPECT_EQ(out.p[0].v[0][0], 0);
    EXPECT_EQ(out.p[0].v[0][1], 0);
    EXPECT_EQ(out.p[0].tag, -1);
    // Holes by their lowest vertex: (8, 5) then (22, 6); the island at (8, 8) inside the first.
    EXPECT_EQ(out.p[1].v[0][1], 5);
    EXPECT_EQ(out.p[1].tag, 0);
    EXPECT_LT(cam_path_area(&out.p[1]), 0);
    EXPECT_EQ(out.p[2].v[0][1], 6);
    EXPECT_EQ(out.p[2].tag, 0);
    EXPECT_EQ(out.p[3].v[0][1], 8);
    EXPECT_EQ(out.p[3].tag, 1);
    int count = 0;
    // Here the pieces are the paths at even depth: the outer one, 0, and the island, 3.
    int *pieces = cam_region_pieces(&out, &count);
    ASSERT_EQ(count, 2);
    EXPECT_EQ(pieces[0], 0);
    EXPECT_EQ(pieces[1], 3);
    free(pieces);
    cam_paths_t piece;
    // Piece 0 holds the outer path and its two holes, with tags renumbered into the piece; the
    // island is left to its own piece.
    ASSERT_TRUE(cam_region_piece(&out, 0, &piece));
    ASSERT_EQ(piece.n, 3);
    EXPECT_EQ(piece.p[0].tag, -1);
    EXPECT_EQ(piece.p[1].tag, 0);
    EXPECT_EQ(piece.p[2].tag, 0);
    cam_paths_free(&piece);
    ASSERT_TRUE(cam_region_piece(&out, 3, &piece));
    EXPECT_EQ(piece.n, 1);
    cam_paths_free(&piece);
    cam_paths_free(&out);
}

TEST(CamRegion, RulesOfEachSide)
{
    rg_set star, square;
    std::vector<std::array<double, 3>> tips;
    for (int i = 0; i < 5; i++) {   // every second tip of a pentagon: one self-crossing loop
        double a = 1.5707963267948966 + i * 4 * 3.141592653589793 / 5;
        tips.push_back({10 * std::cos(a), 10 * std::sin(a), 0});
    }
    star.loop(tips);
    square.rect(20, 20, 21, 21);
    // The tips' radius over the inner pentagon's: r = 10 cos 72 / cos 36.
    double r = 10 * 0.30901699437494745 / 0.8090169943749475;
    double pentagon = 2.5 * r * r * 0.9510565162951535, points = 5 * 0.5 * (10 - r * 0.8090169943749475) * 2 * r * 0.5877852522924731;
    struct {
        int rule;
        double area;
    } cases[] = {{1, pentagon + points}, {0, points}};
    for (auto c : cases) {
        cam_paths_t out;
        char err[200] = "";
        ASSERT_TRUE(cam_region(&star.s, c.rule, nullptr, c.rule, 0, &out, err, sizeof err)) << err;
        EXPECT_NEAR(cam_paths_area(&out), c.area, 1e-3) << c.rule;
        EXPECT_EQ(rg_convention(out), "");
        cam_paths_free(&out);
        // With the square under the other rule each side keeps its own.
        ASSERT_TRUE(cam_region(&star.s, c.rule, &square.s, !c.rule, 0, &out, err, sizeof err)) << err;
        // The unit square adds 1 under either rule, since it does not cross itself.
        EXPECT_NEAR(cam_paths_area(&out), c.area + 1, 1e-3) << c.rule;
        EXPECT_EQ(rg_convention(out), "");
        cam_paths_free(&out);
    }
}

// A straight edge crossing a circle twice joins two points that both carry the circle's tag: the
// edge between them stays straight, under the pre-pass too.
TEST(CamRegion, ChordAcrossACircleStaysStraight)
{
    rg_set a, b;
    a.circle(0, 0, 3);
    b.rect(-5, -5, 5, 1);
    double cap = 9 * std::acos(1.0 / 3) - 1 * std::sqrt(8.0);   // the part above y = 1
    for (int rule_b : {1, 0}) {
        cam_paths_t out;
        char err[200] = "";
        // op 1 keeps what a and b share: the circle less its cap above y = 1. The chord from (-√8,
        // 1) to (√8, 1) is then the only straight edge, whichever rule the rectangle has.
        ASSERT_TRUE(cam_region(&a.s, 1, &b.s, rule_b, 1, &out, err, sizeof err)) << err;
        ASSERT_EQ(out.n, 1);
        EXPECT_NEAR(cam_path_area(&out.p[0]), 9 * M_PI - cap, 0.01);
        int straight = 0;
        for (int i = 0; i < out.p[0].n; i++) straight += out.p[0].v[i][2] == 0;
        EXPECT_EQ(straight, 1);
        EXPECT_EQ(rg_convention(out), "");
        cam_paths_free(&out);
    }
}

TEST(CamRegion, OpenPathsAndSliversGo)
{
    rg_set a;
    // An open path counts for nothing, and a 100 by 0.0000005 rectangle is dropped as a sliver, by
    // region and offset alike.
    a.loop({{0, 0, 0}, {10, 0, 0}, {10, 10, 0}}, false).rect(0, 0, 100, 0.0000005);
    cam_paths_t out;
    char err[200] = "";
    ASSERT_TRUE(cam_region(&a.s, 1, nullptr, 1, 0, &out, err, sizeof err)) << err;
    EXPECT_EQ(out.n, 0);
    ASSERT_TRUE(cam_offset(&a.s, &out, err, sizeof err, 1)) << err;
    EXPECT_EQ(out.n, 0);
}

TEST(CamOffset, RectangleGrowsAndShrinks)
{
    rg_set a;
    a.rect(0, 0, 20, 10);
    cam_paths_t out;
    char err[200] = "";
    // Grown by 2, the corners become quarter turns of radius 2, and the edges lie on y = -2, x =
    // 22, y = 12 and x = -2. The path starts at (0, -2), the left end of the lowest edge.
    ASSERT_TRUE(cam_offset(&a.s, &out, err, sizeof err, 2)) << err;
    ASSERT_EQ(out.n, 1);
    const cam_path_t &p = out.p[0];
    EXPECT_EQ(rg_arcs(p), 4);
    EXPECT_EQ(p.n, 8);
    EXPECT_NEAR(p.v[0][0], 0, 0.0003);
    EXPECT_NEAR(p.v[0][1], -2, 0.0003);
    for (int i = 0; i < p.n; i++) {
        cam_seg_t s;
        cam_path_seg(&p, i, &s);
        if (s.arc) {
            EXPECT_NEAR(s.r, 2, 0.0003);
            EXPECT_NEAR(p.v[i][2], 0.41421356, 1e-4);
        } else {
            bool side = (fabs(s.y0 + 2) < 3e-4 && fabs(s.y1 + 2) < 3e-4) || (fabs(s.x0 - 22) < 3e-4 && fabs(s.x1 - 22) < 3e-4) ||
                        (fabs(s.y0 - 12) < 3e-4 && fabs(s.y1 - 12) < 3e-4) || (fabs(s.x0 + 2) < 3e-4 && fabs(s.x1 + 2) < 3e-4);
            EXPECT_TRUE(side) << i;
        }
    }
    cam_paths_free(&out);
    // Shrunk by 3, the corners stay sharp: 3 to 17 by 3 to 7.
    ASSERT_TRUE(cam_offset(&a.s, &out, err, sizeof err, -3)) << err;
    ASSERT_EQ(out.n, 1);
    ASSERT_EQ(out.p[0].n, 4);
    const double want[4][3] = {{3, 3, 0}, {17, 3, 0}, {17, 7, 0}, {3, 7, 0}};
    for (int i = 0; i < 4; i++)
        for (int k = 0; k < 3; k++) EXPECT_NEAR(out.p[0].v[i][k], want[i][k], 0.0003);
    cam_paths_free(&out);
    // Shrunk by 5, the rectangle 10 high has no width left, so nothing comes back.
    ASSERT_TRUE(cam_offset(&a.s, &out, err, sizeof err, -5)) << err;
    EXPECT_EQ(out.n, 0);
}

TEST(CamOffset, CircleStaysACircle)
{
    // Either way, the circle keeps its centre (1, 2) and its two half turns, with radius 8 + d.
    for (double d : {2.0, -2.0}) {
        rg_set a;
        a.circle(1, 2, 8);
        cam_paths_t out;
        char err[200] = "";
        ASSERT_TRUE(cam_offset(&a.s, &out, err, sizeof err, d)) << err;
        ASSERT_EQ(out.n, 1);
        ASSERT_EQ(out.p[0].n, 2);
        EXPECT_NEAR(out.p[0].v[0][0], 1, 1e-9);
        EXPECT_NEAR(out.p[0].v[0][1], 2 - 8 - d, 1e-7);
        EXPECT_NEAR(out.p[0].v[1][1], 2 + 8 + d, 1e-7);
        EXPECT_EQ(out.p[0].v[0][2], 1);
        cam_paths_free(&out);
    }
}

TEST(CamOffset, ClockwiseLoopGrowsLikeCounterClockwise)
{
    rg_set cw, ccw;
    cw.rect(0, 0, 10, 10, false);
    ccw.rect(0, 0, 10, 10);
    cam_paths_t a, b;
    char err[200] = "";
    ASSERT_TRUE(cam_offset(&cw.s, &a, err, sizeof err, 1)) << err;
    ASSERT_TRUE(cam_offset(&ccw.s, &b, err, sizeof err, 1)) << err;
    ASSERT_EQ(a.n, 1);
    ASSERT_EQ(b.n, 1);
    ASSERT_EQ(a.p[0].n, b.p[0].n);
    // The orientation given makes no difference: both give the same bits.
    EXPECT_EQ(memcmp(a.p[0].v, b.p[0].v, sizeof(double[3]) * (size_t)a.p[0].n), 0);
    // The area is the 12 square less its four unit corner squares, plus four quarter discs of
    // radius 1: 144 - 4 + π.
    EXPECT_NEAR(cam_path_area(&a.p[0]), 144 - 4 + 3.14159265, 1e-3);
    cam_paths_free(&a);
    cam_paths_free(&b);
    // A hole inside an outer loop still shrinks.
    rg_set ring;
    ring.rect(0, 0, 20, 20).rect(5, 5, 15, 15, false);
    // The clockwise inner rectangle nested in the outer one is a hole, so its 10 square shrinks to
    // 8, giving area -64.
    ASSERT_TRUE(cam_offset(&ring.s, &a, err, sizeof err, 1)) << err;
    ASSERT_EQ(a.n, 2);
    EXPECT_NEAR(cam_path_area(&a.p[1]), -64, 1e-3);
    cam_paths_free(&a);
}

TEST(CamBand, PolylineAndPoint)
{
    rg_set a;
    a.loop({{0, 0, 0}, {10, 0, 0}, {10, 10, 0}}, false);
    cam_paths_t out;
    char err[200] = "";
    // The band covers every point within 1.5 of the open polyline.
    ASSERT_TRUE(cam_band(&a.s, &out, err, sizeof err, 1.5)) << err;
    ASSERT_EQ(out.n, 1);
    EXPECT_EQ(rg_convention(out), "");
    // Straight sides, two half discs and the corner arc on the outside of the left turn; the
    // sides overlap by a 1.5 square inside the turn.
    EXPECT_EQ(rg_arcs(out.p[0]), 3);
    double pi = 3.141592653589793;
    // Two sides of 10 by 3 less their overlap, plus π r² times a half, a half and a quarter.
    EXPECT_NEAR(cam_path_area(&out.p[0]), 20 * 3 - 1.5 * 1.5 + pi * 1.5 * 1.5 * (0.5 + 0.5 + 0.25), 2e-3);
    for (int i = 0; i < out.p[0].n; i++) {
        cam_seg_t s;
        cam_path_seg(&out.p[0], i, &s);
        if (s.arc) {
            EXPECT_NEAR(s.r, 1.5, 3e-4);
        }
    }
    cam_paths_free(&out);
    rg_set pt;
    // A single point gives a circle of radius 2 round it, as two half turns from its lowest point.
    pt.loop({{3, 4, 0}}, false);
    ASSERT_TRUE(cam_band(&pt.s, &out, err, sizeof err, 2)) << err;
    ASSERT_EQ(out.n, 1);
    ASSERT_EQ(out.p[0].n, 2);
    const double want[2][3] = {{3, 2, 1}, {3, 6, 1}};
    EXPECT_EQ(memcmp(out.p[0].v, want, sizeof want), 0);
    cam_paths_free(&out);
}

TEST(CamRegion, BadInputMessages)
{
    rg_set a, huge, big;
    a.rect(0, 0, 1, 1);
    // Rectangles 1e300 and 1e15 wide are out of range for these calls, and both fail with the
    // coordinates sentence.
    huge.rect(0, 0, 1e300, 1);
    big.rect(0, 0, 1e15, 1);
    struct {
        std::function<int(cam_paths_t *, char *, size_t)> call;
        const char *want;
    } cases[] = {
        {[&](cam_paths_t *o, char *e, size_t n) { return cam_offset(&a.s, o, e, n, NAN); }, "offset: nan mm is not a distance"},
        {[&](cam_paths_t *o, char *e, size_t n) { return cam_band(&a.s, o, e, n, -1); }, "band: -1 mm is not a radius"},
        {[&](cam_paths_t *o, char *e, size_t n) { return cam_band(&a.s, o, e, n, 0); }, "band: 0 mm is not a radius"},
        {[&](cam_paths_t *o, char *e, size_t n) { return cam_region(&huge.s, 1, &a.s, 1, 0, o, e, n); },
         "the region could not be worked out (coordinates out of range?)"},
        {[&](cam_paths_t *o, char *e, size_t n) { return cam_region(&big.s, 1, nullptr, 1, 0, o, e, n); },
         "the region could not be worked out (coordinates out of range?)"},
        {[&](cam_paths_t *o, char *e, size_t n) { return cam_offset(&big.s, o, e, n, 1); },
         "the offset could not be worked out (coordinates out of range?)"},
        {[&](cam_paths_t *o, char *e, size_t n) { return cam_band(&huge.s, o, e, n, 1); },
         "the band could not be worked out (coordinates out of range?)"},
    };
    for (auto &c : cases) {
        cam_paths_t out;
        char err[200] = "";
        // Each refusal writes its sentence and leaves out with no paths and a null array.
        EXPECT_FALSE(c.call(&out, err, sizeof err));
        EXPECT_STREQ(err, c.want);
        EXPECT_EQ(out.n, 0);
        EXPECT_EQ(out.p, nullptr);
    }
}

TEST(CamRegion, OutOfMemoryLeavesNothing)
{
    rg_set a, b;
    a.rect(0, 0, 10, 10).circle(5, 5, 2);
    b.circle(10, 10, 3);
    const char *what[3] = {"out of memory for the region", "out of memory for the offset", "out of memory for the band"};
    // op 0 is a region, 1 an offset and 2 a band. Each works on holes and circles, so one run
    // makes many allocations.
    auto call = [&](int op, cam_paths_t *out, char *err) {
        return op == 0   ? cam_region(&a.s, 0, &b.s, 1, 3, out, err, 200)
               : op == 1 ? cam_offset(&a.s, out, err, 200, -0.5)
                         : cam_band(&b.s, out, err, 200, 0.5);
    };
    for (int op = 0; op < 3; op++) {
        cam_paths_t want;
        char err[200] = "";
        ASSERT_TRUE(call(op, &want, err)) << err;
        int failed = 0;
        for (int k = 1; k < 5000; k++) {
            cam_paths_t out;
            err[0] = 0;
            cam_fail_nth(k);
            int ok = call(op, &out, err);
            cam_fail_nth(0);
            // When fewer than k allocations happened, none failed: the call ran untouched and any
            // larger k would too, so the loop stops.
            bool done = cam_fail_seen() < k;
            // A failed allocation with a fallback (a sort's buffer) changes nothing.
            if (ok) {
                // A run that still succeeds must give the undisturbed result bit for bit.
                EXPECT_EQ(rg_same(out, want), "") << op << " with allocation " << k << " failing";
            } else {
                failed++;
                // A refusal names its operation and leaves no paths.
                EXPECT_STREQ(err, what[op]);
                EXPECT_EQ(out.n, 0);
            }
            cam_paths_free(&out);
            if (done) break;
        }
        EXPECT_GT(failed, 2) << op;   // under AddressSanitizer only realloc and malloc count, not new
        cam_paths_free(&want);
    }
}

TEST(CamRegion, ThreadsGiveTheSameBits)
{
    rg_set a, b;
    a.rect(0, 0, 20, 10).circle(5, 5, 2);
    b.circle(18, 8, 4).loop({{0, 0, 0}, {30, 0, 0.3}, {0, 25, 0}});
    // Each call's routine, rule, op, distance and radius vary with i, so the 1000 calls cover a
    // spread of cases.
    auto one = [&](int i, cam_paths_t *out) {
        char err[200];
        switch (i % 4) {
        case 0: return cam_region(&a.s, i % 3 != 0, &b.s, 1, i % 5, out, err, sizeof err);
        case 1: return cam_offset(&a.s, out, err, sizeof err, 0.25 * (i % 7) - 0.8);
        case 2: return cam_band(&b.s, out, err, sizeof err, 0.1 + 0.05 * (i % 5));
        default: return cam_offset(&b.s, out, err, sizeof err, 0.7);
        }
    };
    const int calls = 1000;
    std::vector<cam_paths_t> solo(calls), many(calls);
    for (int i = 0; i < calls; i++) ASSERT_TRUE(one(i, &solo[(size_t)i]));
    // The sequential results come first. Then eight threads each take every eighth call into its
    // own slot, and every slot must match its sequential result bit for bit.
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; t++)
        threads.emplace_back([&, t] {
            for (int i = t; i < calls; i += 8) one(i, &many[(size_t)i]);
        });
    for (auto &t : threads) t.join();
    for (int i = 0; i < calls; i++) {
        const cam_paths_t &x = solo[(size_t)i];
        EXPECT_EQ(rg_same(x, many[(size_t)i]), "") << i;
        // The region calls, every fourth one, are also checked against the convention.
        if (i % 4 == 0) {
            EXPECT_EQ(rg_convention(x), "") << i;
        }
        cam_paths_free(&solo[(size_t)i]);
        cam_paths_free(&many[(size_t)i]);
    }
}
