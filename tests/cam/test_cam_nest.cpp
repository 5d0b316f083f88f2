// Nesting: rows of squares, quarter turns, a disc in an L's notch, discs in a ring's hole and the
// cut order, symmetric turns, transforms, bad input, and both geometry modules on four threads.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "cam/cam_medial_axis.h"
#include "cam/cam_nest.h"
#include "cam/cam_path.h"
#include "cam_fail_alloc.h"

namespace {

void tnn_loop(cam_paths_t *set, const std::vector<std::array<double, 3>> &v, int tag = -1)
{
    // Each vertex's third value is passed on as given: 0 for straight sides, plus or minus 1 for
    // the half arcs of the discs.
    cam_path_t *p = cam_paths_add(set);
    cam_path_init(p);
    for (const auto &q : v) cam_path_add(p, q[0], q[1], q[2]);
    p->closed = 1;
    // tag is the index of the loop this one is a hole of, -1 for an outer loop.
    p->tag = tag;
}

void tnn_rect(cam_paths_t *set, double x0, double y0, double x1, double y1)
{
    tnn_loop(set, {{{x0, y0, 0}, {x1, y0, 0}, {x1, y1, 0}, {x0, y1, 0}}});
}

// A disc about the origin as two half arcs; a clockwise hole of the loop before it when `hole`.
void tnn_disc(cam_paths_t *set, double r, bool hole = false)
{
    // -1 runs the two half arcs the other way round, clockwise; set->n - 1, taken before tnn_loop
    // adds the loop, is the loop just before.
    double b = hole ? -1 : 1;
    tnn_loop(set, {{{r, 0, b}, {-r, 0, b}}}, hole ? set->n - 1 : -1);
}

// Owns the shapes, the parts naming them and the result, and frees them in that order of need on
// destruction.
struct tnn_nest_t {
    std::vector<cam_paths_t> shapes;
    std::vector<cam_nest_part_t> parts;
    cam_nest_params_t params = {};
    cam_nest_t result = {};
    char err[300] = "";
    // parts keep pointers into shapes, so shapes must never reallocate: eight is the most shapes
    // one nest may have.
    tnn_nest_t() { shapes.reserve(8); }
    ~tnn_nest_t()
    {
        cam_nest_free(&result);
        for (cam_paths_t &s : shapes) cam_paths_free(&s);
    }
    cam_paths_t *shape()
    {
        shapes.emplace_back();
        cam_paths_init(&shapes.back());
        return &shapes.back();
    }
    // turns decides which quarter turns are tried: the tests expect 1 to keep the part unturned
    // and 3 to admit turn 1.
    void part(const cam_paths_t *s, int count, int turns) { parts.push_back({s, count, turns}); }
    void plate(double x1, double y1, double gap, double margin)
    {
        params.x1 = x1, params.y1 = y1, params.gap = gap, params.margin = margin;
    }
    int run() { return cam_nest(parts.data(), (int)parts.size(), &params, &result, err, sizeof err); }
    // Copy i of the result: its part's outline moved into place.
    cam_paths_t placed(int i)
    {
        cam_paths_t out;
        cam_paths_copy(&out, parts[(size_t)result.places[i].part].shape);
        double m[6];
        cam_nest_matrix(&result.places[i], m);
        cam_paths_transform(&out, m, 0.001);
        return out;
    }
};

// Least distance between two placed outlines, from the vertices of either to the other.
double tnn_gap(const cam_paths_t &a, const cam_paths_t &b)
{
    // Measures both ways, from every flattened vertex of one outline to the other outline, taking
    // the least.
    double best = 1e300;
    for (int pass = 0; pass < 2; pass++) {
        const cam_paths_t &from = pass ? b : a, &to = pass ? a : b;
        for (int i = 0; i < from.n; i++) {
            int count = 0;
            double(*pts)[2] = cam_path_points(&from.p[i], &count, 0.001);
            for (int k = 0; k < count; k++) best = std::fmin(best, cam_paths_dist(&to, pts[k][0], pts[k][1]));
            free(pts);
        }
    }
    return best;
}

// Every copy inside the margin and no two closer than the gap (nor overlapping).
void tnn_check_layout(tnn_nest_t &t)
{
    const cam_nest_params_t &p = t.params;
    std::vector<cam_paths_t> copies;
    for (int i = 0; i < t.result.n; i++) {
        copies.push_back(t.placed(i));
        cam_box_t box;
        cam_paths_bbox(&copies.back(), &box);
        // Each copy's box must keep the margin from the plate's edges, with 1e-6 of slack.
        EXPECT_GE(box.xmin, p.x0 + p.margin - 1e-6) << i;
        EXPECT_GE(box.ymin, p.y0 + p.margin - 1e-6) << i;
        EXPECT_LE(box.xmax, p.x1 - p.margin + 1e-6) << i;
        EXPECT_LE(box.ymax, p.y1 - p.margin + 1e-6) << i;
    }
    for (size_t i = 0; i < copies.size(); i++)
        for (size_t j = i + 1; j < copies.size(); j++) {
            // 0.001 of slack for the flattening of arcs.
            EXPECT_GE(tnn_gap(copies[i], copies[j]), p.gap - 0.001) << i << " " << j;
            const cam_path_t &a = copies[i].p[0], &b = copies[j].p[0];
            // A copy wholly inside another would be far from its outline and pass the gap check,
            // so one vertex of each is also tested for lying inside the other.
            EXPECT_FALSE(cam_paths_inside(&copies[j], 0, a.v[0][0], a.v[0][1])) << i << " in " << j;
            EXPECT_FALSE(cam_paths_inside(&copies[i], 0, b.v[0][0], b.v[0][1])) << j << " in " << i;
        }
    for (cam_paths_t &c : copies) cam_paths_free(&c);
}

}  // namespace

TEST(CamNest, SquaresFillRowsFromTheBottomLeft)
{
    tnn_nest_t t;
    cam_paths_t *sq = t.shape();
    tnn_rect(sq, 0, 0, 20, 20);
    t.part(sq, 10, 1);
    // Room inside the margin is 74 x 54 mm. A row takes three squares (3 x 20 + 2 x 4.04 = 68.08),
    // and two rows fit (44.04), so 6 of the 10.
    t.plate(80, 60, 4, 3);
    ASSERT_EQ(t.run(), 1) << t.err;
    ASSERT_EQ(t.result.n, 6);
    EXPECT_EQ(t.result.placed[0], 6);
    EXPECT_NEAR(t.result.places[0].x, 3.02, 1e-9);
    EXPECT_NEAR(t.result.places[0].y, 3.02, 1e-9);
    // Neighbours sit 24.04 apart, a little over square plus gap, and the first lands at 3.02, just
    // past the margin.
    EXPECT_NEAR(t.result.places[1].x - t.result.places[0].x, 24.04, 0.001);
    EXPECT_NEAR(t.result.places[1].y, 3.02, 1e-9);
    for (int i = 0; i < t.result.n; i++) {
        EXPECT_EQ(t.result.places[i].copy, i);
        EXPECT_EQ(t.result.places[i].turn, 0);
        EXPECT_EQ(t.result.places[i].host, -1);
    }
    // Placed area 6 x 400 = 2400 mm2; the plate is 80 x 60 = 4800 mm2.
    EXPECT_DOUBLE_EQ(t.result.area, 2400);
    EXPECT_DOUBLE_EQ(t.result.plate_area, 4800);
    tnn_check_layout(t);
    cam_nest_t again;
    char err[200];
    // A second run from the same input must give the same places byte for byte.
    ASSERT_EQ(cam_nest(t.parts.data(), 1, &t.params, &again, err, sizeof err), 1);
    ASSERT_EQ(again.n, t.result.n);
    EXPECT_EQ(memcmp(again.places, t.result.places, sizeof(cam_nest_place_t) * (size_t)again.n), 0);
    cam_nest_free(&again);
}

TEST(CamNest, LongBarFitsOnlyTurned)
{
    for (int turns : {1, 3}) {
        tnn_nest_t t;
        cam_paths_t *bar = t.shape();
        tnn_rect(bar, 0, 0, 90, 10);
        t.part(bar, 2, turns);
        // Inside the margin the plate is 48 wide, too narrow for 90 but room for two bars stood
        // upright, 10 wide, 90 tall.
        t.plate(50, 100, 2, 1);
        ASSERT_EQ(t.run(), 1) << t.err;
        if (turns == 1) {
            EXPECT_EQ(t.result.n, 0);
            // A part that does not fit is not an error: the run succeeds with none placed.
            EXPECT_EQ(t.result.placed[0], 0);
            continue;
        }
        ASSERT_EQ(t.result.n, 2);
        for (int i = 0; i < 2; i++) EXPECT_EQ(t.result.places[i].turn, 1);
        tnn_check_layout(t);
    }
}

TEST(CamNest, DiscGoesIntoTheNotchOfAnL)
{
    tnn_nest_t t;
    cam_paths_t *ell = t.shape();
    tnn_loop(ell, {{{0, 0, 0}, {40, 0, 0}, {40, 15, 0}, {15, 15, 0}, {15, 40, 0}, {0, 40, 0}}});
    cam_paths_t *disc = t.shape();
    tnn_disc(disc, 10);
    t.part(disc, 1, 1);
    t.part(ell, 1, 1);
    // Inside the margin there are 56 x 41 mm: beside the L, 40 + 2 + 20 = 62 is too wide and above
    // it 40 + 2 + 20 is too tall, so the disc can only go in the notch.
    t.plate(58, 43, 2, 1);
    ASSERT_EQ(t.run(), 1) << t.err;
    ASSERT_EQ(t.result.n, 2);
    // The L's area, 40 x 40 - 25 x 25 = 975 mm2, exceeds the disc's 314, and larger parts are
    // placed first.
    EXPECT_EQ(t.result.places[0].part, 1);   // the larger L first
    const cam_nest_place_t &d = t.result.places[1];
    const cam_nest_place_t &l = t.result.places[0];
    EXPECT_EQ(d.part, 0);
    // The disc's box overlaps the L's box: it sits above the lower arm, right of the upright.
    EXPECT_LT(d.x - 10, l.x + 40);
    EXPECT_LT(d.y - 10, l.y + 40);
    EXPECT_GT(d.x - 10, l.x + 15);
    EXPECT_GT(d.y - 10, l.y + 15);
    tnn_check_layout(t);
}

TEST(CamNest, DiscsGoIntoTheRingsHoleAndAreCutFirst)
{
    for (uint8_t filled : {0, 1}) {
        tnn_nest_t t;
        cam_paths_t *ring = t.shape();
        tnn_disc(ring, 40);
        tnn_disc(ring, 25, true);
        cam_paths_t *disc = t.shape();
        tnn_disc(disc, 6);
        t.part(ring, 1, 1);
        t.part(disc, 6, 1);
        // 81 mm inside the margin leaves the 80 mm ring little room beside it, so most discs can
        // only go in its hole.
        t.plate(83, 83, 2, 1);   // the ring is coarsened with an allowance of 0.16 mm
        t.params.x0 = t.params.y0 = 0;
        t.params.holes_filled = filled;
        ASSERT_EQ(t.run(), 1) << t.err;
        ASSERT_GE(t.result.n, 1);
        EXPECT_EQ(t.result.places[0].part, 0);
        const cam_nest_place_t &r = t.result.places[0];
        int in_hole = 0;
        for (int i = 1; i < t.result.n; i++) {
            const cam_nest_place_t &d = t.result.places[i];
            // The ring is drawn about the origin, so the ring's place is its centre and a disc
            // within 25 of it is in the hole.
            bool inside = std::hypot(d.x - r.x, d.y - r.y) < 25;
            in_hole += inside;
            EXPECT_EQ(d.host, inside ? 0 : -1) << i;
        }
        // With holes filled, no disc may go into the hole.
        if (filled) {
            EXPECT_EQ(in_hole, 0);
        } else {
            EXPECT_GE(in_hole, 4);
            std::vector<int> order((size_t)t.result.n, -1);
            cam_nest_cut_order(&t.result, order.data());
            int ring_at = (int)(std::find(order.begin(), order.end(), 0) - order.begin());
            for (int k = 0; k < t.result.n; k++)
                if (t.result.places[order[(size_t)k]].host == 0) { EXPECT_LT(k, ring_at); }
        }
        tnn_check_layout(t);
    }
}

TEST(CamNest, SymmetricTurnsAreNotTried)
{
    tnn_nest_t t;
    // The disc's flattened outline is the same after a half turn but not after a quarter turn.
    cam_paths_t *sq = t.shape();
    tnn_disc(sq, 5);
    cam_paths_t *tri = t.shape();
    tnn_loop(tri, {{{0, 0, 0}, {30, 0, 0}, {0, 8, 0}}});
    t.part(sq, 12, 15);
    t.part(tri, 3, 15);
    t.plate(60, 40, 1, 1);
    ASSERT_EQ(t.run(), 1) << t.err;
    // More than half the 12 discs find room.
    EXPECT_GT(t.result.placed[0], 6);
    for (int i = 0; i < t.result.n; i++)
        if (t.result.places[i].part == 0) { EXPECT_LT(t.result.places[i].turn, 2); }
    tnn_check_layout(t);
}

TEST(CamNest, MatrixAndCutOrderOfNothing)
{
    cam_nest_place_t p = {0, 0, 3, 5, 7, -1};
    double m[6];
    cam_nest_matrix(&p, m);
    const double want[6] = {0, -1, 1, 0, 5, 7};
    // Turn 3 gives this rotation, with the place's X and Y as the last two values.
    for (int i = 0; i < 6; i++) EXPECT_EQ(m[i], want[i]) << i;
    p.turn = -1;
    cam_nest_matrix(&p, m);
    // Turn -1 gives the same matrix as turn 3.
    for (int i = 0; i < 6; i++) EXPECT_EQ(m[i], want[i]) << i;
    cam_nest_t none = {};
    int order[1] = {42};
    cam_nest_cut_order(&none, order);
    // A result with nothing placed writes nothing into the order.
    EXPECT_EQ(order[0], 42);
}

TEST(CamNest, BadInputFailsWithItsMessage)
{
    struct tnn_bad_t {
        const char *name;
        int shape;   // 0 none, 1 square, 2 two squares, 3 open path
        double x1, gap, margin;
        const char *message;   // the whole message, or its start for huge numbers
    };
    const tnn_bad_t cases[] = {
        {"no part", 0, 100, 2, 1, "nesting wants a part at least"},
        {"no room", 1, 10, 0, 5, "the plate 10.000 x 100.000 mm has no room inside a margin of 5.000 mm"},
        {"two pieces", 2, 100, 2, 1, "part 1 is 2 separate pieces: nest each as a part of its own"},
        {"open outline", 3, 100, 2, 1, "part 1 is 0 separate pieces: nest each as a part of its own"},
        {"huge plate", 1, 1e300, 2, 1, "the plate "},
        {"huge gap", 1, 100, 1e300, 1, "the plate "},
        {"plate beyond the integer plane", 1, 1e14, 2, 1, "the plate "},
    };
    for (const tnn_bad_t &c : cases) {
        tnn_nest_t t;
        cam_paths_t *s = t.shape();
        if (c.shape == 1 || c.shape == 2) tnn_rect(s, 0, 0, 10, 10);
        if (c.shape == 2) tnn_rect(s, 20, 0, 30, 10);
        if (c.shape == 3) {
            tnn_rect(s, 0, 0, 10, 10);
            s->p[0].closed = 0;
        }
        if (c.shape > 0) t.part(s, 1, 1);
        t.plate(c.x1, 100, c.gap, c.margin);
        EXPECT_EQ(t.run(), 0) << c.name;
        // rfind at 0 tests only for a prefix; whole messages are compared just below.
        EXPECT_EQ(std::string(t.err).rfind(c.message, 0), 0u) << c.name << ": " << t.err;
        if (strcmp(c.message, "the plate ") != 0) { EXPECT_STREQ(t.err, c.message) << c.name; }
        // A failed run leaves no places and no arrays.
        EXPECT_EQ(t.result.n, 0) << c.name;
        EXPECT_EQ(t.result.places, nullptr) << c.name;
        EXPECT_EQ(t.result.placed, nullptr) << c.name;
    }
}

TEST(CamNest, OutOfMemoryLeavesNothing)
{
    tnn_nest_t t;
    cam_paths_t *ring = t.shape();
    tnn_disc(ring, 20);
    tnn_disc(ring, 12, true);
    t.part(ring, 2, 3);
    t.plate(100, 60, 2, 1);
    ASSERT_EQ(t.run(), 1) << t.err;
    int failed = 0;
    // Fails one allocation after another, every third; when fewer than k were made, nothing
    // failed, so the run must succeed and the sweep ends.
    for (int k = 1; k < 2000; k += 3) {
        cam_nest_t r;
        char err[200] = "";
        cam_fail_nth(k);
        int ok = cam_nest(t.parts.data(), 1, &t.params, &r, err, sizeof err);
        cam_fail_nth(0);
        if (cam_fail_seen() < k) {
            EXPECT_EQ(ok, 1);
            EXPECT_EQ(r.n, t.result.n);
            cam_nest_free(&r);
            break;
        }
        failed++;
        EXPECT_EQ(ok, 0) << k;
        // Each failed allocation must end the run with a message and leave nothing allocated in
        // the result.
        EXPECT_NE(strstr(err, "out of memory"), nullptr) << k << ": " << err;
        EXPECT_EQ(r.places, nullptr);
        EXPECT_EQ(r.placed, nullptr);
        cam_nest_free(&r);
    }
    EXPECT_GT(failed, 0);
}

// Neither module keeps state: four threads at once give what one thread gives.
TEST(CamNest, ThreadsGiveTheSameResults)
{
    // Each call builds its own inputs, so the threads share nothing but the two modules' code.
    auto work = [](std::vector<double> &out) {
        cam_paths_t ring;
        cam_paths_init(&ring);
        tnn_disc(&ring, 20);
        tnn_disc(&ring, 12, true);
        cam_paths_t l;
        cam_paths_init(&l);
        tnn_loop(&l, {{{0, 0, 0}, {30, 0, 0}, {30, 10, 0}, {10, 10, 0}, {10, 30, 0}, {0, 30, 0}}});
        cam_nest_part_t parts[2] = {{&ring, 3, 15}, {&l, 6, 15}};
        cam_nest_params_t params = {0, 0, 120, 90, 2, 1, 0, 0};
        cam_nest_t nest;
        char err[200];
        if (cam_nest(parts, 2, &params, &nest, err, sizeof err))
            for (int i = 0; i < nest.n; i++)
                out.insert(out.end(), {(double)nest.places[i].turn, nest.places[i].x, nest.places[i].y});
        cam_nest_free(&nest);
        cam_maxis_t axis;
        // The medial axis of the L runs in the same threads, its radii added to the output.
        if (cam_medial_axis(&l, &axis, err, sizeof err, 0))
            for (int i = 0; i < axis.n; i++)
                for (int k = 0; k < axis.chains[i].n; k++) out.push_back(axis.chains[i].pts[k].r);
        cam_maxis_free(&axis);
        cam_paths_free(&ring);
        cam_paths_free(&l);
    };
    std::vector<double> one;
    work(one);
    // The single-thread run must produce enough numbers for the comparison to mean something.
    ASSERT_GT(one.size(), 20u);
    std::vector<double> got[4];
    std::vector<std::thread> threads;
    for (auto &g : got) threads.emplace_back(work, std::ref(g));
    for (std::thread &th : threads) th.join();
    // Exact equality: each thread must give every turn, position and radius just as the single run
    // does.
    for (auto &g : got) EXPECT_EQ(g, one);
}
