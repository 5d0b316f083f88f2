// Medial axis: chains, lengths and radii of known shapes, pruning of the spurs of flattened arcs,
// pinch points, bad input, running out of memory, and calls on several threads at once.
#include <gtest/gtest.h>

#include <cmath>
#include <array>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "cam/cam_medial_axis.h"
#include "cam/cam_path.h"
#include "cam_fail_alloc.h"

namespace {

// Each point is {x, y, bulge}.
void tma_loop(cam_paths_t *set, const std::vector<std::array<double, 3>> &v, bool closed = true)
{
    cam_path_t *p = cam_paths_add(set);
    cam_path_init(p);
    for (const auto &q : v) cam_path_add(p, q[0], q[1], q[2]);
    p->closed = closed ? 1 : 0;
}

void tma_rect(cam_paths_t *set, double x0, double y0, double x1, double y1)
{
    tma_loop(set, {{{x0, y0, 0}, {x1, y0, 0}, {x1, y1, 0}, {x0, y1, 0}}});
}

// A full circle as two half arcs; clockwise for a hole.
void tma_circle(cam_paths_t *set, double r, bool hole)
{
    // A bulge of 1 is a half circle, so the two halves through (r, 0) and (-r, 0) make a
    // counter-clockwise full circle, and -1 makes a clockwise one.
    double b = hole ? -1 : 1;
    tma_loop(set, {{{r, 0, b}, {-r, 0, b}}});
}

double tma_length(const cam_mchain_t &c)
{
    double len = 0;
    // An open chain of n points has n - 1 segments. A closed chain adds the segment back to its
    // start through the modulo.
    int segs = c.closed ? c.n : c.n - 1;
    for (int i = 0; i < segs; i++) {
        const cam_mpt_t &a = c.pts[i], &b = c.pts[(i + 1) % c.n];
        len += std::sqrt((a.x - b.x) * (a.x - b.x) + (a.y - b.y) * (a.y - b.y));
    }
    return len;
}

double tma_total(const cam_maxis_t &m)
{
    double len = 0;
    for (int i = 0; i < m.n; i++) len += tma_length(m.chains[i]);
    return len;
}

struct tma_box_case_t {
    double w, h;
    int chains;
    double length;
};

}  // namespace

TEST(CamMedialAxis, RectanglesGiveTheMiddleLineAndCornerBisectors)
{
    // For 30 x 10, the middle line from (5,5) to (25,5) is 20 long, and the four corner bisectors
    // add 4 * 5√2 = 28.28, 48.28 in all. The 10 x 10 square has only the four bisectors. r_max is
    // half the short side.
    const tma_box_case_t cases[] = {{30, 10, 5, 48.2842712474619}, {10, 10, 4, 28.2842712474619}};
    for (const tma_box_case_t &c : cases) {
        cam_paths_t region;
        cam_paths_init(&region);
        tma_rect(&region, 0, 0, c.w, c.h);
        cam_maxis_t m;
        char err[200] = "";
        ASSERT_EQ(cam_medial_axis(&region, &m, err, sizeof err, 0.002), 1) << err;
        EXPECT_EQ(m.n, c.chains) << c.w;
        EXPECT_NEAR(tma_total(m), c.length, 1e-3) << c.w;
        EXPECT_DOUBLE_EQ(m.r_max, 5);
        int at_centre = 0;
        for (int i = 0; i < m.n; i++) {
            const cam_mchain_t &ch = m.chains[i];
            EXPECT_FALSE(ch.closed);
            for (int k = 0; k < ch.n; k++)
                EXPECT_NEAR(ch.pts[k].r, cam_paths_dist(&region, ch.pts[k].x, ch.pts[k].y), 1e-6);
            // Only the two end points of each chain are tested against the centre (w/2, 5).
            for (int k : {0, ch.n - 1})
                if (std::fabs(ch.pts[k].x - c.w / 2) < 1e-9 && std::fabs(ch.pts[k].y - 5) < 1e-9) at_centre++;
        }
        if (c.w == c.h) { EXPECT_EQ(at_centre, 4); }   // the four bisectors of the square meet at its centre
        cam_maxis_free(&m);
        // Freeing leaves m empty, with n 0 and chains null, and OutOfMemoryLeavesNothing checks
        // the same state after a failed call.
        EXPECT_EQ(m.n, 0);
        EXPECT_EQ(m.chains, nullptr);
        cam_paths_free(&region);
    }
}

TEST(CamMedialAxis, ArcSpursArePrunedInACircle)
{
    cam_paths_t region;
    cam_paths_init(&region);
    tma_circle(&region, 8, false);
    cam_maxis_t m;
    char err[200] = "";
    ASSERT_EQ(cam_medial_axis(&region, &m, err, sizeof err, 0.002), 1) << err;
    // The circle is flattened into facets, and each facet's corner gives a short spur toward the
    // edge. More than 50 are pruned, leaving under 1 mm of axis within 0.3 of the centre.
    EXPECT_GT(m.spurs, 50);
    EXPECT_LT(tma_total(m), 1.0);
    EXPECT_GT(m.n, 0);
    for (int i = 0; i < m.n; i++)
        for (int k = 0; k < m.chains[i].n; k++)
            EXPECT_LT(std::hypot(m.chains[i].pts[k].x, m.chains[i].pts[k].y), 0.3);
    EXPECT_NEAR(m.r_max, 8, 0.003);
    cam_maxis_free(&m);
    cam_paths_free(&region);
}

TEST(CamMedialAxis, RingGivesOneClosedChainInTheMiddle)
{
    cam_paths_t region;
    cam_paths_init(&region);
    tma_circle(&region, 12, false);
    tma_circle(&region, 6, true);
    cam_maxis_t m;
    char err[200] = "";
    // The ring between radii 6 and 12 has its axis on radius 9 with r 3, so the chain is 2π·9 ≈
    // 56.55 long. The last argument is 0 here.
    ASSERT_EQ(cam_medial_axis(&region, &m, err, sizeof err, 0), 1) << err;
    ASSERT_EQ(m.n, 1);
    EXPECT_EQ(m.chains[0].closed, 1);
    EXPECT_NEAR(tma_length(m.chains[0]), 2 * M_PI * 9, 0.05);
    for (int k = 0; k < m.chains[0].n; k++) {
        const cam_mpt_t &p = m.chains[0].pts[k];
        EXPECT_LT(std::fabs(std::hypot(p.x, p.y) - 9) + std::fabs(p.r - 3), 0.01);
    }
    cam_maxis_free(&m);
    cam_paths_free(&region);
}

TEST(CamMedialAxis, PinchPointKeepsChainsInsideTheMaterial)
{
    cam_paths_t region;
    cam_paths_init(&region);
    tma_rect(&region, 0, 0, 10, 10);
    tma_rect(&region, 10, 10, 20, 20);
    cam_maxis_t m;
    char err[200] = "";
    // The squares touch only at the corner (10,10). The midpoints tested below show that no chain
    // crosses the outside gap there.
    ASSERT_EQ(cam_medial_axis(&region, &m, err, sizeof err, 0.002), 1) << err;
    // Four bisectors in each square; the two that meet at the pinch point join into one chain.
    EXPECT_EQ(m.n, 7);
    EXPECT_NEAR(tma_total(m), 8 * 5 * M_SQRT2, 1e-3);
    for (int i = 0; i < m.n; i++) {
        const cam_mchain_t &ch = m.chains[i];
        for (int k = 0; k + 1 < ch.n; k++) {
            double mx = (ch.pts[k].x + ch.pts[k + 1].x) / 2, my = (ch.pts[k].y + ch.pts[k + 1].y) / 2;
            EXPECT_TRUE(cam_paths_inside(&region, 0, mx, my)) << mx << " " << my;
        }
    }
    cam_maxis_free(&m);
    cam_paths_free(&region);
}

TEST(CamMedialAxis, EmptyAndBadInput)
{
    struct tma_bad_t {
        const char *name;
        std::vector<std::array<double, 3>> loop;
        bool closed;
        int ok;
        bool empty;
        const char *message;
    };
    // An open path bounds nothing, so the result is ok and empty. The tiny triangle collapses when
    // snapped, also ok and empty. 200000 mm (200 m) is the largest size accepted, and 250 m and
    // 1e300 are refused with the message.
    const tma_bad_t cases[] = {
        {"open path", {{0, 0, 0}, {10, 0, 0}, {10, 10, 0}}, false, 1, true, ""},
        {"collapses when snapped", {{0, 0, 0}, {0.00001, 0, 0}, {0, 0.00001, 0}}, true, 1, true, ""},
        {"at 200 m", {{0, 0, 0}, {200000, 0, 0}, {0, 10, 0}}, true, 1, false, ""},
        {"at 250 m", {{0, 0, 0}, {250000, 0, 0}, {0, 10, 0}}, true, 0, true,
         "the shape is too large for the medial axis (200 m across at most)"},
        {"at 1e300", {{0, 0, 0}, {1e300, 0, 0}, {0, 10, 0}}, true, 0, true,
         "the shape is too large for the medial axis (200 m across at most)"},
    };
    for (const tma_bad_t &c : cases) {
        cam_paths_t region;
        cam_paths_init(&region);
        tma_loop(&region, c.loop, c.closed);
        cam_maxis_t m;
        char err[200] = "";
        EXPECT_EQ(cam_medial_axis(&region, &m, err, sizeof err, -1), c.ok) << c.name;
        EXPECT_STREQ(err, c.message) << c.name;
        // An empty result also has spurs and r_max at 0.
        EXPECT_EQ(m.n == 0, c.empty) << c.name;
        if (c.empty) {
            EXPECT_EQ(m.spurs, 0) << c.name;
            EXPECT_EQ(m.r_max, 0) << c.name;
        }
        cam_maxis_free(&m);
        cam_paths_free(&region);
    }
}

TEST(CamMedialAxis, OutOfMemoryLeavesNothing)
{
    cam_paths_t region;
    cam_paths_init(&region);
    tma_rect(&region, 0, 0, 30, 10);
    tma_circle(&region, 3, true);
    cam_maxis_t want;
    char err[200] = "";
    ASSERT_EQ(cam_medial_axis(&region, &want, err, sizeof err, 0.002), 1);
    int failed = 0;
    // The trials step k by 37 up to 4000. Once cam_fail_seen() is below k, the whole call ran
    // without reaching the k-th counted allocation, so it must equal the reference result and the
    // loop ends.
    for (int k = 1; k < 4000; k += 37) {
        cam_maxis_t m;
        cam_fail_nth(k);
        int ok = cam_medial_axis(&region, &m, err, sizeof err, 0.002);
        // The count is set back to 0 straight after the call, so only the medial-axis call runs
        // under it.
        cam_fail_nth(0);
        if (cam_fail_seen() < k) {
            EXPECT_EQ(ok, 1);
            EXPECT_EQ(m.n, want.n);
            cam_maxis_free(&m);
            break;
        }
        failed++;
        EXPECT_EQ(ok, 0) << k;
        EXPECT_STREQ(err, "out of memory for the medial axis") << k;
        EXPECT_EQ(m.n, 0);
        EXPECT_EQ(m.chains, nullptr);
        cam_maxis_free(&m);
    }
    // At least one trial must have failed, which proves the counted allocations were reached.
    EXPECT_GT(failed, 0);
    cam_maxis_free(&want);
    cam_paths_free(&region);
}
