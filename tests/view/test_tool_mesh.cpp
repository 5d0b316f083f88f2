// The tool in the spindle: the flat cutter's flutes, helix and fade, the probe's colours, every
// kind's mesh being sound, and the spin and blur curves.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <string>
#include <vector>

#include "fail_alloc.h"
#include "stock/stock.h"
#include "view/scene.h"
#include "view/tool_mesh.h"
#include "view/vmesh.h"
#include "mesh_check.h"

namespace {

// Both constants are in metres, as the scene stores them; `polar` subtracts them from the float
// vertex coordinates and multiplies by 1000 to report millimetres.
const double TIP = 0.1;               // m, the scene's tool tip height
const double CX = 0.01, CY = 0.02;    // m, the scene's tool centre

// A tool 15.5 long with radius 3: the tests expect the mesh to reach 15.5 mm above the tip and a
// flat 6 to stay at 3 mm from the axis above its flutes. Tip height and centre are the only
// placement.
scene_t tool_scene()
{
    scene_t s = {};
    s.tool_length = 15.5, s.tool_radius = 3;
    s.tool_tip = (float)TIP, s.tool_centre[0] = (float)CX, s.tool_centre[1] = (float)CY;
    return s;
}

// A spec that fails to parse marks the running test failed, but the possibly half-filled tool is
// still returned, so the caller carries on with it.
stock_tool_t parsed(const char *spec)
{
    stock_tool_t t = {};
    char err[300];
    EXPECT_TRUE(stock_parse_tool(spec, &t, err, sizeof err)) << spec << ": " << err;
    return t;
}

// Builds the tool mesh and its blur mesh from zeroed meshes and frees both when it leaves scope.
// Tests read `scene_tool_last()` right after constructing one, so that record describes this
// build.
struct Built {
    vmesh_t tool = {}, blur = {};
    Built(const stock_tool_t &t, double extra = 0)
    {
        scene_t s = tool_scene();
        scene_tool_mesh(&tool, &blur, &s, &t, extra);
    }
    ~Built()
    {
        vmesh_free(&tool);
        vmesh_free(&blur);
    }
};

// Height above the tip (mm), distance from the axis (mm) and angle of vertex i.
struct Polar {
    double h, r, a;
};
// Height is measured from the tip lowered by `extra` mm (divided by 1000 to metres). With extra 5
// a tip at 0.095 m reads h = 0, and the top reads 15.5 + 5.
Polar polar(const vmesh_t &m, int i, double extra = 0)
{
    const float *v = m.vertices + VMESH_FLOATS * i;
    double x = v[0] - CX, y = v[1] - CY;
    return {(v[2] - (TIP - extra / 1000)) * 1000, hypot(x, y) * 1000, atan2(y, x)};
}

// Checks a whole triangle list, every index inside the vertex array, every float finite, and
// normals (floats 3..5) of unit length. An ASSERT failing here returns from this helper only, not
// from the calling test.
void expect_sound(const vmesh_t &m, const std::string &what)
{
    ASSERT_EQ(m.n_indices % 3, 0) << what;
    for (int i = 0; i < m.n_indices; i++) ASSERT_LT(m.indices[i], (uint32_t)m.n_vertices) << what;
    for (int i = 0; i < m.n_vertices; i++) {
        const float *v = m.vertices + VMESH_FLOATS * i;
        for (int k = 0; k < VMESH_FLOATS; k++) ASSERT_TRUE(std::isfinite(v[k])) << what << " vertex " << i;
        ASSERT_NEAR(sqrt(v[3] * v[3] + v[4] * v[4] + v[5] * v[5]), 1, 1e-4) << what << " vertex " << i;
    }
}

// For "flat 6 n2" the radius is 3 mm, so the twist tan(30°)/3 turns the flutes by about 0.192 rad
// per mm of height.
TEST(ToolMesh, FlatCutterFlutesFadeBelowTheTop)
{
    Built b(parsed("flat 6 n2"));
    const tool_build_t *last = scene_tool_last();
    EXPECT_EQ(last->columns, 64);
    EXPECT_DOUBLE_EQ(last->top, 15.5);
    EXPECT_DOUBLE_EQ(last->flute.flute_end, 15);
    EXPECT_DOUBLE_EQ(last->flute.run_out, 3);
    EXPECT_DOUBLE_EQ(last->flute.twist, tan(M_PI / 6) / 3);
    expect_sound(b.tool, "flat 6");

    double top = 0, deep_low = 3, deep_fade = 3, deep_high = 3;
    for (int i = 0; i < b.tool.n_vertices; i++) {
        Polar p = polar(b.tool, i);
        top = fmax(top, p.h);
        // Vertices near the top and inside the radius belong to the cap, not to the side, and
        // would spoil the depth minima below.
        if (p.r < 2.9 && p.h > 15.4) continue;   // the top's cap
        if (p.h > 0.5 && p.h < 11.5) deep_low = fmin(deep_low, p.r);
        if (p.h > 13 && p.h < 14.5) deep_fade = fmin(deep_fade, p.r);
        if (p.h >= 15.01) deep_high = fmin(deep_high, p.r);
    }
    EXPECT_NEAR(top, 15.5, 1e-3);
    // The deepest point in the fluted zone is 55% of the 3 mm radius, within 0.05 mm.
    EXPECT_NEAR(deep_low, 3 * 0.55, 0.05);   // down to the gully floor
    EXPECT_GT(deep_fade, deep_low + 0.1);     // shallower where the flutes run out
    EXPECT_LT(deep_fade, 2.99);
    EXPECT_NEAR(deep_high, 3, 1e-3);          // plain above the flute end
}

// For each height (keyed in µm) the angle of the nearest vertex is compared with the first
// height's angle plus twist × height difference. Taken modulo π because two flutes repeat each
// half turn, it may miss by at most one of the 64 columns.
TEST(ToolMesh, FlutesTurnOnAThirtyDegreeHelix)
{
    Built b(parsed("flat 6 n2"));
    // Per height on the fluted side: the angle of the deepest point, within half a turn.
    std::map<long, std::pair<double, double>> deepest;   // height in um -> (radius, angle)
    for (int i = 0; i < b.tool.n_vertices; i++) {
        Polar p = polar(b.tool, i);
        if (p.h < 0.5 || p.h > 11.5) continue;
        long key = lround(p.h * 1000);
        auto it = deepest.find(key);
        if (it == deepest.end() || p.r < it->second.first) deepest[key] = {p.r, p.a};
    }
    ASSERT_GE(deepest.size(), 4u);
    double twist = tan(M_PI / 6) / 3, column = 2 * M_PI / 64;
    auto first = deepest.begin();
    for (auto &[key, v] : deepest) {
        double dh = (key - first->first) / 1000.0;
        double turned = v.second - first->second.second - twist * dh;
        turned = remainder(turned, M_PI);   // two flutes repeat every half turn
        EXPECT_LE(fabs(turned), column + 1e-3) << "at " << key / 1000.0 << " mm";
    }
}

// Vertices at the cutter's 0.1 mm radius below 13 mm must run up to the 12 mm reach, with no gap
// of 0.1 mm or more between neighbouring heights.
TEST(ToolMesh, AFineCutterOnALongReachHasNoGapBelowItsShank)
{
    // 0.2 mm on a 12 mm reach: the helix wants ~350 steps up the side, more than a strip holds.
    Built b(parsed("flat 0.2 n2 s3 l12"));
    expect_sound(b.tool, "flat 0.2");
    std::vector<double> heights;
    for (int i = 0; i < b.tool.n_vertices; i++) {
        Polar p = polar(b.tool, i);
        if (p.r <= 0.1 + 1e-3 && p.h < 13) heights.push_back(p.h);   // not the top cap
    }
    std::sort(heights.begin(), heights.end());
    ASSERT_FALSE(heights.empty());
    EXPECT_NEAR(heights.back(), 12, 1e-3);
    double gap = 0;
    for (size_t i = 1; i < heights.size(); i++) gap = fmax(gap, heights[i] - heights[i - 1]);
    EXPECT_LT(gap, 0.1);
}

// 1 + cos(asin 0.35) is the height where a unit circle centred 1 mm above the tip is 0.35 mm wide,
// about 1.937 mm. Vertices below take the ruby colour and above the stem colour. Vertices on that
// seam may carry either, so they are skipped. The blur mesh is empty but its generation still
// advanced.
TEST(ToolMesh, ProbeIsARubyBallOnAStem)
{
    Built b(parsed("probe 2"));
    EXPECT_EQ(scene_tool_last()->columns, 64);
    EXPECT_FALSE(scene_tool_last()->fluted);
    EXPECT_EQ(b.blur.n_vertices, 0);
    EXPECT_GT(b.blur.generation, 0u);
    expect_sound(b.tool, "probe");
    const float ruby_srgb[3] = {0.69f, 0.063f, 0.165f}, stem_srgb[3] = {0.725f, 0.741f, 0.761f};
    float ruby[3], stem[3];
    vmesh_linear(ruby_srgb, ruby);
    vmesh_linear(stem_srgb, stem);
    double ball_top = 1 + cos(asin(0.35));
    int below = 0, above = 0;
    for (int i = 0; i < b.tool.n_vertices; i++) {
        Polar p = polar(b.tool, i);
        if (fabs(p.h - ball_top) < 1e-3) continue;
        const float *want = p.h < ball_top ? ruby : stem;
        (p.h < ball_top ? below : above)++;
        for (int k = 0; k < 3; k++) ASSERT_FLOAT_EQ(b.tool.vertices[VMESH_FLOATS * i + 6 + k], want[k]) << p.h;
    }
    EXPECT_GT(below, 0);
    EXPECT_GT(above, 0);
}

// Each spec is built with no extra length and with 5 mm. The blur must exist for every kind but
// the probe. The mesh must start at version 1 and span the tip to 15.5 mm plus the extra.
TEST(ToolMesh, EveryKindIsSound)
{
    const char *specs[] = {"flat 6 n2",       "flat 3 n1",        "flat 10 n4 s12 l20", "flat 12 n8 s16 l30",
                           "ball 6 n2",       "ball 2 n3 s6 l8",  "bull 8 1 n4",        "v 6 60 n2",
                           "v 6 90 n1 s8 l10", "drill 5 118 n2",  "drill 1 n2",         "reamer 6",
                           "probe 2",         "tslot 12 3 d5 n4", "dovetail 10 60 n6",  "lollipop 6 n4",
                           "thread 8 60 d4 n3", "flat 0.04 n2"};
    for (const char *spec : specs)
        for (double extra : {0.0, 5.0}) {
            stock_tool_t t = parsed(spec);
            Built b(t, extra);
            std::string what = std::string(spec) + " extra " + std::to_string(extra);
            expect_sound(b.tool, what);
            expect_sound(b.blur, what + " blur");
            EXPECT_EQ(wound_against_normals(b.tool), 0) << what;
            EXPECT_EQ(wound_against_normals(b.blur), 0) << what;
            EXPECT_GT(b.tool.n_vertices, 0) << what;
            EXPECT_EQ(b.tool.version, 1u) << what;
            EXPECT_EQ(b.blur.n_vertices > 0, t.kind != TOOL_PROBE) << what;
            double lo = 1e9, hi = -1e9;
            for (int i = 0; i < b.tool.n_vertices; i++) lo = fmin(lo, polar(b.tool, i, extra).h), hi = fmax(hi, polar(b.tool, i, extra).h);
            EXPECT_NEAR(lo, 0, 1e-3) << what;   // the tip is where the tool length says
            EXPECT_NEAR(hi, 15.5 + extra, 1e-3) << what;
        }
}

// Expected column counts per cutter; the probe has no flutes and still gets 64.
TEST(ToolMesh, ColumnsGrowWithTheFlutes)
{
    struct {
        const char *spec;
        int columns;
    } cases[] = {{"flat 3 n1", 48},  {"flat 6 n2", 64},         {"bull 8 1 n3", 84},
                 {"flat 10 n4", 96}, {"flat 12 n8 s16 l30", 160}, {"probe 2", 64}};
    for (auto &c : cases) {
        Built b(parsed(c.spec));
        EXPECT_EQ(scene_tool_last()->columns, c.columns) << c.spec;
    }
}

// Kind, angle, head and neck are set directly, past the parser, so zero, negative, over 180° and
// NaN angles reach the mesh builder.
TEST(ToolMesh, AnglesOutsideTheParsersRangeStayFinite)
{
    for (double angle : {0.0, -10.0, 180.0, 400.0, (double)NAN})
        for (uint32_t kind : {(uint32_t)TOOL_V, (uint32_t)TOOL_DRILL, (uint32_t)TOOL_DOVETAIL}) {
            stock_tool_t t = parsed("v 6 n2");
            t.kind = kind, t.angle = angle, t.head_t = 2, t.neck = 3;
            Built b(t);
            expect_sound(b.tool, "angle " + std::to_string(angle));
        }
}

// Allocation failures are switched on only for the first build and off again (0) before the full
// build it is compared with.
TEST(ToolMesh, StripsThatFindNoRoomAreSkipped)
{
    stock_tool_t t = parsed("flat 12 n8 s16 l30");
    // Growth past the first few strips fails: the mesh keeps what fitted, and it is whole.
    fail_alloc_from(100000);
    Built b(t);
    fail_alloc_from(0);
    expect_sound(b.tool, "short of memory");
    Built full(t);
    EXPECT_LT(b.tool.n_vertices, full.tool.n_vertices);
}

TEST(ToolSpin, SpeedAndBlurCurves)
{
    struct {
        double rpm, rev_s;
        float blur;
    } cases[] = {
        {0, 0, 0},         {0.5, 0, 0},    {-0.5, 0, 0}, {150, 150 / 1500.0 * 1.95 + 0.25, 0},
        {1500, 2.2, 0.72f * (1350 / 2850.0f) * (1350 / 2850.0f) * (3 - 2 * 1350 / 2850.0f)},
        {-3000, 2.2, 0.72f}, {24000, 2.2, 0.72f}, {NAN, 0, 0},
    };
    for (auto &c : cases) {
        EXPECT_NEAR(scene_spin_rev_s(c.rpm), c.rev_s, 1e-12) << c.rpm;
        EXPECT_NEAR(scene_spin_blur(c.rpm), c.blur, 1e-6) << c.rpm;
    }
}

}  // namespace
