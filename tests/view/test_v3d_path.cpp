// Path display: dashed rapids, feed lists by layer range and pass kind, breaks at kind 0, the
// ghost, the point at a time, and paths built from G-code.
#include <gtest/gtest.h>

#include "fail_alloc.h"
#include "v3d_fixture.h"

namespace {

// Parallel arrays for a path; the spath_t returned by path() points into the vectors, so it is
// valid only while this object lives and is not added to.
struct P {
    std::vector<float> pts;
    std::vector<uint8_t> kinds;
    std::vector<int32_t> lines;
    std::vector<float> times;
    void add(float x, float y, float z, uint8_t kind, int32_t line = 0, float t = 0)
    {
        pts.insert(pts.end(), {x, y, z});
        kinds.push_back(kind), lines.push_back(line), times.push_back(t);
    }
    spath_t path(bool with_times = true)
    {
        spath_t p = {};
        p.count = (int32_t)kinds.size();
        p.pts = pts.data(), p.kinds = kinds.data(), p.lines = lines.data();
        // Without times, lookups by time have nothing to work from.
        p.times = with_times ? times.data() : nullptr;
        return p;
    }
};

struct PathView {
    scene_t s = v3d_test_scene();
    view3d *v = v3d_new(&s);
    ~PathView() { v3d_free(v); }
    const path_lines_t &list(int i) const { return v->lists[i]; }
    // Length (mm) of segment k of a list.
    double seg(int i, int k) const
    {
        // Each list stores segments as point pairs, six floats each, in scene metres.
        const float *a = list(i).pts + 6 * k;
        double d = 0;
        for (int j = 0; j < 3; j++) d += (a[3 + j] - a[j]) * (a[3 + j] - a[j]);
        return sqrt(d) * 1000;
    }
    // Scene x back in mm, restoring the 100 mm offset the fixture's scene applies.
    double x_mm(int i, int point) const { return list(i).pts[3 * point] * 1000 + 100; }
};

TEST(V3dPath, RapidsAreDashedByLength)
{
    struct { float len; int dashes; double dash, every; } cases[] = {
        {4.9f, 1, 4.9, 0}, {5, 1, 5, 0}, {10, 2, 3, 5}, {12.5f, 2, 3.75, 6.25}, {3000, 400, 4.5, 7.5},
    };
    for (auto &c : cases) {
        PathView w;
        P p;
        p.add(0, 0, 0, 0);
        p.add(c.len, 0, 0, 1);
        spath_t sp = p.path();
        v3d_path_show(w.v, &sp);
        ASSERT_EQ(w.list(1).count, 2 * c.dashes) << c.len;
        // For the long rapid only dashes 0, 133, 266 and 399 are checked.
        for (int k = 0; k < c.dashes; k += c.dashes > 2 ? 133 : 1) {
            EXPECT_NEAR(w.seg(1, k), c.dash, 1e-3) << c.len << " dash " << k;
            EXPECT_NEAR(w.x_mm(1, 2 * k), k * c.every, 2e-3) << c.len << " dash " << k;
        }
        int32_t total = 0;
        // The result counts source points; total counts drawn points.
        EXPECT_EQ(v3d_path_points(w.v, &total), 2);
        EXPECT_EQ(total, 2 * c.dashes);
    }
}

TEST(V3dPath, KindZeroBreaksTheLineAndFeedsGoByLayerAndPass)
{
    PathView w;
    P p;
    p.add(0, 0, 0, 0, 0);
    p.add(10, 0, 0, 2, 1);   // line 1
    // List 0 holds plain feeds, list 5 lines in the layer range, and lists 3 and 4 pass kinds 3
    // and 4.
    p.add(20, 0, 0, 0, 0);   // a new polyline: no segment from the point before
    p.add(30, 0, 0, 3, 2);   // line 2
    p.add(40, 0, 0, 2, 0);   // line 0: never highlighted
    p.add(50, 0, 0, 2, 3);   // line 3
    spath_t sp = p.path();
    v3d_path_show(w.v, &sp);
    // Four segments, the break skipping point 1 to point 2, make eight points.
    EXPECT_EQ(w.list(0).count, 8);   // layer 0-0 at start: nothing highlighted
    EXPECT_EQ(w.list(5).count, 0);
    EXPECT_NEAR(w.x_mm(0, 2), 20, 1e-3);   // second segment starts at the kind-0 point
    int version = w.list(0).version;
    v3d_path_layer(w.v, 0, 0);   // no change, no rebuild
    EXPECT_EQ(w.list(0).version, version);
    v3d_path_layer(w.v, 0, 2);
    EXPECT_EQ(w.list(5).count, 4);   // lines 1 and 2, not line 0
    EXPECT_EQ(w.list(0).count, 4);

    const uint8_t passes[4] = {3, 4, 3, 2};   // line 3 lies at the pass count's end
    v3d_path_passes(w.v, passes, 3);
    v3d_path_layer(w.v, 1, 1);
    EXPECT_EQ(w.list(5).count, 2);   // line 1: in range wins over its pass kind
    EXPECT_EQ(w.list(3).count, 2);   // line 2: pass kind 3
    EXPECT_EQ(w.list(4).count, 0);
    EXPECT_EQ(w.list(0).count, 4);   // line 0, and line 3 beyond the pass count
    // A null pass list clears the pass kinds.
    v3d_path_passes(w.v, nullptr, 3);
    EXPECT_EQ(w.list(3).count, 0);
}

TEST(V3dPath, PointAtATimeClampsToTheEnds)
{
    PathView w;
    P p;
    p.add(0, 0, 0, 0, 1, 1);
    p.add(10, 0, 0, 2, 2, 2);
    p.add(10, 20, 0, 2, 3, 4);
    spath_t sp = p.path();
    v3d_path_show(w.v, &sp);
    // The length equals the last point's time, 4.
    EXPECT_DOUBLE_EQ(v3d_path_len(w.v), 4);
    float out[3];
    int32_t line = -1;
    struct { double t; double x, y; int line; } cases[] = {
        {-5, 0, 0, 1}, {1, 0, 0, 1}, {1.5, 5, 0, 2}, {3, 10, 10, 3}, {4, 10, 20, 3}, {99, 10, 20, 3},
    };
    for (auto &c : cases) {
        ASSERT_TRUE(v3d_path_at(w.v, out, &line, c.t));
        EXPECT_NEAR(out[0] * 1000 + 100, c.x, 1e-3) << c.t;
        EXPECT_NEAR(out[1] * 1000 + 75, c.y, 1e-3) << c.t;
        EXPECT_EQ(line, c.line) << c.t;
    }
    spath_t nt = p.path(false);
    v3d_path_show(w.v, &nt);
    // A path without times cannot place a time and has no length.
    EXPECT_FALSE(v3d_path_at(w.v, out, nullptr, 1));
    EXPECT_EQ(v3d_path_len(w.v), 0);
}

TEST(V3dPath, GhostWaitsForASetPathAndHidingNothingChangesNothing)
{
    PathView w;
    int version = w.list(0).version;
    // Hiding when nothing is shown does not rebuild.
    v3d_path_show(w.v, nullptr);
    EXPECT_EQ(w.list(0).version, version);
    float g[6] = {0, 0, 0, 10, 0, 0};
    uint8_t gk[2] = {0, 2};
    v3d_path_ghost(w.v, g, gk, 2);
    EXPECT_EQ(w.v->n_ghost, 2);
    // The ghost is stored, but its list stays empty until a set path shows.
    EXPECT_EQ(w.list(6).count, 0);
    P p;
    p.add(0, 0, 0, 0);
    p.add(1, 0, 0, 2);
    spath_t sp = p.path();
    v3d_path_show(w.v, &sp);
    ASSERT_TRUE(v3d_path_shown(w.v));
    // A period of 2.5 mm fits four times into 10 mm, so dash 3 starts at 7.5.
    ASSERT_EQ(w.list(6).count, 8);   // 1.5 on, 1.0 off over 10 mm: four dashes
    EXPECT_NEAR(w.seg(6, 0), 1.5, 1e-4);
    EXPECT_NEAR(w.seg(6, 3), 1.5, 1e-4);
    EXPECT_NEAR(w.x_mm(6, 6), 7.5, 1e-3);
    v3d_path_show(w.v, nullptr);
    EXPECT_FALSE(v3d_path_shown(w.v));
    // Hiding the path empties the ghost and feed lists.
    EXPECT_EQ(w.list(6).count, 0);
    EXPECT_EQ(w.list(0).count, 0);
}

TEST(V3dPath, MarksGetRedBoxesWhileThePathShows)
{
    PathView w;
    // Marks are set straight on the program path, so the rebuild draws boxes without any points.
    w.v->prog_path.n_marks = 2;
    srnd_frame_t f;
    path_rebuild(w.v);
    EXPECT_GT(w.v->marks_mesh.n_indices, 0);
    v3d_frame(w.v, &f, false);
    // Overlay slot 3 stays empty while the program path has fewer than two points.
    EXPECT_EQ(f.overlay[3].mesh, nullptr);   // a path of fewer than two points
    P p;
    p.add(0, 0, 0, 0);
    p.add(1, 0, 0, 2);
    spath_t sp = p.path();
    v3d_path_show(w.v, &sp);                 // a set path has no marks
    EXPECT_EQ(w.v->marks_mesh.n_indices, 0);
}

TEST(V3dPath, AShowThatCannotCopyHidesTheSetPath)
{
    PathView w;
    P small, big;
    small.add(0, 0, 0, 0);
    small.add(1, 0, 0, 2);
    for (int i = 0; i < 20000; i++) big.add((float)i, 0, 0, i ? 2 : 0);
    spath_t sp = small.path(), bp = big.path();
    v3d_path_show(w.v, &sp);
    ASSERT_TRUE(v3d_path_shown(w.v));
    // The large path's points alone take 240000 bytes, more than the 100000 allowed, so the copy
    // fails and the path already shown is hidden too.
    fail_alloc_from(100000);
    v3d_path_show(w.v, &bp);
    fail_alloc_from(0);
    EXPECT_FALSE(v3d_path_shown(w.v));
    EXPECT_EQ(w.v->set_path.count, 0);
    EXPECT_EQ(w.list(0).count, 0);
}

bridge_state_t snap_at_zero()
{
    bridge_state_t s = {};
    s.ctl.wcs = 0;
    // Work offset 0 is at 10, 20, -30 with a tool offset of 5 and every axis rate at 3000.
    s.ctl.wcs_off[0] = 10, s.ctl.wcs_off[1] = 20, s.ctl.wcs_off[2] = -30;
    s.tool_offset = 5;
    for (int a = 0; a < 3; a++) s.max_rate[a] = 3000;
    return s;
}

TEST(V3dPath, ZeroIsTheProgramZeroLessTheToolLength)
{
    bridge_state_t s = snap_at_zero();
    double z[3];
    spath_zero(&s, z);
    EXPECT_NEAR(z[0], 10, 1e-4);
    EXPECT_NEAR(z[1], 20, 1e-4);
    // Z is the offset less the tool: -30 - 5 = -35.
    EXPECT_NEAR(z[2], -35, 1e-4);
    spath_t p = {};
    ASSERT_TRUE(spath_build("G90 G0 X0 Y0 Z0\n", &s, 1, &p));   // bit 0: no offsets, Z not lowered
    EXPECT_EQ(p.version, 1);
    EXPECT_NEAR(p.pts[3 * (p.count - 1) + 0], 0, 1e-4);
    EXPECT_NEAR(p.pts[3 * (p.count - 1) + 2], 0, 1e-4);
    spath_free(&p);
}

TEST(V3dPath, BuildRefusesTextWithoutMoves)
{
    spath_t p = {};
    // A null text, an empty one, a comment and blank lines have no moves: each is refused and the
    // path left empty.
    const char *texts[] = {nullptr, "", "(only a comment)\n", "   \n\n"};
    for (const char *t : texts) {
        EXPECT_FALSE(spath_build(t, nullptr, 0, &p)) << (t ? t : "null");
        EXPECT_EQ(p.count, 0);
        EXPECT_EQ(p.pts, nullptr);
    }
    ASSERT_TRUE(spath_build("G0 X10\nG1 X20 F600\n", nullptr, 0, &p));
    EXPECT_EQ(p.kinds[p.count - 1], 2);
    EXPECT_EQ(p.lines[p.count - 1], 2);
    ASSERT_NE(p.times, nullptr);
    EXPECT_NEAR(p.times[p.count - 1] - p.times[p.count - 2], 1.0, 0.2);   // 10 mm at 600 mm/min
    spath_free(&p);
    // Freeing nulls the points, so a freed path reads as empty.
    EXPECT_EQ(p.pts, nullptr);
}

}  // namespace
