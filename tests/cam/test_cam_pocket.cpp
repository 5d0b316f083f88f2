// Pockets: the ring tree cut from the deepest spot out with its entries, the zigzag runs, the
// narrow rooms no ring reaches, the inner corners in steps, the operation's start Z, rest and
// floor pass, its reach report, every refusal word for word, and pockets cut on the twin.
#include <array>
#include <cmath>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cam/cam_gen.h"
#include "cam/cam_gen_int.h"
#include "cam/cam_ops.h"
#include "cam/cam_post.h"
#include "cam/cam_region.h"
#include "cam/cam_walls.h"
#include "cut_check.h"
#include "foundation/json.h"
#include "gen_run.h"
#include "pocket_fixture.h"

namespace {

// A region from closed loops (non-zero rule).
struct pk_region_t {
    cam_paths_t p;
    pk_region_t() { cam_paths_init(&p); }
    ~pk_region_t() { cam_paths_free(&p); }
};

void pk_make(const std::vector<std::vector<double>> &loops, pk_region_t *out)
{
    cam_paths_t raw;
    cam_paths_init(&raw);
    for (const auto &l : loops) {
        cam_path_t *path = cam_paths_add(&raw);
        path->closed = 1;
        for (size_t i = 0; i + 2 < l.size(); i += 3) cam_path_add(path, l[i], l[i + 1], l[i + 2]);
    }
    char err[200];
    ASSERT_EQ(cam_region(&raw, 1, nullptr, 0, 0, &out->p, err, sizeof err), 1) << err;
    cam_paths_free(&raw);
}

void pk_circle(double cx, double cy, double d, pk_region_t *out)
{
    pk_make({{cx + d / 2, cy, 1, cx - d / 2, cy, 1}}, out);
}

void pk_rect(double x0, double y0, double x1, double y1, pk_region_t *out)
{
    pk_make({{x0, y0, 0, x1, y0, 0, x1, y1, 0, x0, y1, 0}}, out);
}

double pk_radius(const cam_move_t &m) { return std::hypot(m.x - m.cx, m.y - m.cy); }

// The tool's position after each move of the record (NaN until an axis is first given).
std::vector<std::array<double, 3>> pk_positions(const cam_tp_t &tp)
{
    std::vector<std::array<double, 3>> at;
    std::array<double, 3> p = {NAN, NAN, NAN};
    for (int k = 0; k < tp.n; k++) {
        const cam_move_t &m = tp.moves[k];
        if (m.kind <= CAM_MOVE_ARC) {
            if (!std::isnan(m.x)) p[0] = m.x;
            if (!std::isnan(m.y)) p[1] = m.y;
            if (!std::isnan(m.z)) p[2] = m.z;
        }
        at.push_back(p);
    }
    return at;
}

// Layer floors of feature i from the summary.
std::vector<double> pk_layers(const gen_run_t &r, int i)
{
    std::vector<double> z;
    const gen_feat_t &f = r.info.feats[i];
    for (int k = 0; k < f.layer_count; k++) z.push_back(std::round(r.info.layers[f.layer_base + k].z * 1000));
    return z;
}

}  // namespace

TEST(CamPocket, RingsFromTheDeepestSpotOutWithTheirEntries)
{
    gen_run_t r;
    gen_run(R"([{"op":"pocket","shape":"circle","cx":40,"cy":30,"d":24,"depth":4}])", pk_params(), &r);
    ASSERT_EQ(r.err, "");
    EXPECT_NE(pk_comment(r, "(pocket circle D24 at X40 Y30, 4 mm deep: 4 layers, 4 rings round the deepest spot out "
                            "to the wall)"),
              "");

    pk_region_t c;
    pk_circle(40, 30, 24, &c);
    cam_cut_t cut = pk_cut();
    pk_tp_t t;
    cam_op_info_t info;
    char err[300] = "";
    const double z[4] = {-1, -2, -3, -4};
    ASSERT_EQ(cam_op_pocket(&t.tp, &cut, &c.p, z, 4, "pocket", 4, &info, err, sizeof err), 1) << err;
    EXPECT_EQ(info.rings, 4u);
    EXPECT_EQ(t.tp.entry_kind, 'r');
    // The first layer: the innermost ring first, ramped into; the others reached without a rapid.
    std::set<long> radii;
    int first_arc = -1, rapids_after = 0;
    bool cutting = false;
    auto at = pk_positions(t.tp);
    for (int k = 0; k < t.tp.n; k++) {
        const cam_move_t &m = t.tp.moves[k];
        if (m.tag.layer != 1 || m.tag.cut != 0) continue;
        if (m.kind == CAM_MOVE_ARC) {
            radii.insert(std::lround(pk_radius(m) * 1000));
            if (first_arc < 0) first_arc = k;
        }
        if (m.kind == CAM_MOVE_ARC && std::fabs(at[k][2] - (-1)) < 1e-9) cutting = true;
        if (cutting && m.kind == CAM_MOVE_RAPID) rapids_after++;
    }
    EXPECT_TRUE(cutting);
    EXPECT_EQ(radii, (std::set<long>{1600, 4000, 6400, 8800}));
    ASSERT_GE(first_arc, 0);
    EXPECT_NEAR(pk_radius(t.tp.moves[first_arc]), 1.6, 1e-6);
    EXPECT_EQ(rapids_after, 0);

    // A ring under 3 mm long: a helix at its centroid, then the lap.
    pk_region_t small;
    pk_circle(10, 10, 11.8, &small);
    pk_tp_t h;
    ASSERT_EQ(cam_op_pocket(&h.tp, &cut, &small.p, z, 1, "pocket", 1, &info, err, sizeof err), 1) << err;
    EXPECT_EQ(info.rings, 2u);
    EXPECT_EQ(h.tp.entry_kind, 'h');
    int helix_arcs = 0;
    auto hat = pk_positions(h.tp);
    for (int k = 1; k < h.tp.n; k++) {
        const cam_move_t &m = h.tp.moves[k];
        if (m.kind != CAM_MOVE_ARC || !(hat[k][2] < hat[k - 1][2])) continue;
        helix_arcs++;
        EXPECT_NEAR(m.cx, 10, 1e-9);
        EXPECT_NEAR(m.cy, 10, 1e-9);
        EXPECT_NEAR(pk_radius(m), 1.8, 1e-9);   // 0.6 r: the room round the centre is wider
    }
    EXPECT_GT(helix_arcs, 0);
    bool lapped = false;
    for (int k = 0; k < h.tp.n; k++) lapped = lapped || (h.tp.moves[k].kind == CAM_MOVE_ARC && std::fabs(pk_radius(h.tp.moves[k]) - 0.3) < 1e-6);
    EXPECT_TRUE(lapped);
}

TEST(CamPocket, ZigzagPassLinesAndRuns)
{
    struct {
        const char *job, *comment;
    } cases[] = {
        {R"([{"op":"pocket","shape":"rect","x0":0,"y0":0,"x1":50,"y1":30,"depth":2,"strategy":"zigzag"}])",
         "(pocket X0..50 Y0..30 R0, 2 mm deep: zigzag at 0 degrees, 10 pass lines 2.36 mm apart in 1 run, 2 layers)"},
        {R"([{"op":"pocket","shape":"rect","x0":0,"y0":0,"x1":50,"y1":30,"depth":2,"strategy":"zigzag","angle":45}])",
         "(pocket X0..50 Y0..30 R0, 2 mm deep: zigzag at 45 degrees, "},
        // A U: the arms lie farther apart along the wall than 3 ae.
        {R"([{"op":"pocket","shape":"polygon","points":[[0,0],[40,0],[40,30],[28,30],[28,10],[12,10],[12,30],[0,30]],
             "depth":1,"strategy":"zigzag"}])",
         nullptr},
    };
    for (const auto &c : cases) {
        gen_run_t r;
        gen_run(c.job, pk_params(), &r);
        ASSERT_EQ(r.err, "") << c.job;
        if (c.comment) {
            EXPECT_NE(pk_comment(r, c.comment), "") << r.text.substr(0, 2000);
        }
    }
    pk_region_t u;
    pk_make({{0, 0, 0, 40, 0, 0, 40, 30, 0, 28, 30, 0, 28, 10, 0, 12, 10, 0, 12, 30, 0, 0, 30, 0}}, &u);
    cam_cut_t cut = pk_cut();
    pk_tp_t t;
    cam_op_info_t info;
    char err[300];
    const double z = -1;
    ASSERT_EQ(cam_op_zigzag(&t.tp, &cut, &u.p, &z, 1, "u", 90, 1, &info, err, sizeof err), 1) << err;
    EXPECT_EQ(info.count_a, 1);   // across the arms at 90 degrees: one run
    pk_tp_t a;
    ASSERT_EQ(cam_op_zigzag(&a.tp, &cut, &u.p, &z, 1, "u", 0, 1, &info, err, sizeof err), 1) << err;
    EXPECT_EQ(info.count_a, 2);

    // A 40 x 20 rectangle: W 33.6 x 13.6, 6 lines 2.267 apart, all in one run of passes along X.
    pk_region_t rect;
    pk_rect(0, 0, 40, 20, &rect);
    pk_tp_t p;
    ASSERT_EQ(cam_op_zigzag(&p.tp, &cut, &rect.p, &z, 1, "r", 0, 1, &info, err, sizeof err), 1) << err;
    EXPECT_EQ(info.rings, 6u);
    EXPECT_EQ(info.count_a, 1);
    std::set<long> ys;
    for (int k = 0; k < p.tp.n; k++) {
        const cam_move_t &m = p.tp.moves[k];
        if (m.kind == CAM_MOVE_FEED && m.tag.cut == 0 && k && std::fabs(p.tp.moves[k - 1].y - m.y) < 1e-9 &&
            std::fabs(p.tp.moves[k - 1].x - m.x) > 30)
            ys.insert(std::lround(m.y * 1000));
    }
    EXPECT_EQ(ys, (std::set<long>{3200, 4333, 6600, 8867, 11133, 13400, 15667, 16800}));   // and W's edges
}

TEST(CamPocket, ARoomNoRingReachesIsCutAlongItsLoop)
{
    pk_region_t slot;
    pk_rect(0, 0, 30, 6.3, &slot);
    cam_cut_t cut = pk_cut();
    const double z[2] = {-1, -2};
    cam_op_info_t info;
    char err[300];
    pk_tp_t rings;
    ASSERT_EQ(cam_op_pocket(&rings.tp, &cut, &slot.p, z, 2, "slot", 2, &info, err, sizeof err), 1) << err;
    EXPECT_EQ(info.rings, 0u);
    EXPECT_EQ(info.unringed, 1);
    for (int layer = 1; layer <= 2; layer++) {
        bool along = false;
        auto at = pk_positions(rings.tp);
        for (int k = 0; k < rings.tp.n; k++) {
            const cam_move_t &m = rings.tp.moves[k];
            along = along || (m.tag.layer == layer && m.kind == CAM_MOVE_FEED && std::fabs(at[k][2] - z[layer - 1]) < 1e-9 &&
                              std::fabs(at[k][1] - 3.15) < 0.16 && std::fabs(at[k][0] - 3) < 1e-6);
        }
        EXPECT_TRUE(along) << "layer " << layer;
    }
    pk_tp_t zz;
    ASSERT_EQ(cam_op_zigzag(&zz.tp, &cut, &slot.p, z, 2, "slot", 0, 2, &info, err, sizeof err), 1) << err;
    EXPECT_EQ(zz.program(), rings.program());
}

TEST(CamPocket, InnerCornersInSteps)
{
    pk_region_t sq;
    pk_rect(0, 0, 30, 30, &sq);
    cam_paths_t R, W;
    char err[300];
    ASSERT_TRUE(cam_offset(&sq.p, &R, err, sizeof err, -3));
    ASSERT_TRUE(cam_offset(&sq.p, &W, err, sizeof err, -3.2));
    corner_t c[16];
    ASSERT_EQ(corners_of(&R.p[0], &R, &W, c, 3, 0.2), 4);
    for (int k = 0; k < 4; k++) {
        EXPECT_GE(c[k].steps, 2);
        EXPECT_LE(c[k].steps, 8);
        EXPECT_EQ(c[k].steps, std::min(8, (int)std::ceil(c[k].angle / std::acos(1 - 0.2 / 3) - 0.2 - 1e-9)));
    }
    EXPECT_EQ(corners_of(&R.p[0], &R, &W, c, 3, 0), 0);
    pk_region_t round;
    pk_circle(0, 0, 60, &round);   // the wall's radius 27 is far over 4 r
    cam_paths_t Rc, Wc;
    ASSERT_TRUE(cam_offset(&round.p, &Rc, err, sizeof err, -3));
    ASSERT_TRUE(cam_offset(&round.p, &Wc, err, sizeof err, -3.2));
    EXPECT_EQ(corners_of(&Rc.p[0], &Rc, &Wc, c, 3, 0.2), 0);
    for (cam_paths_t *p : {&R, &W, &Rc, &Wc}) cam_paths_free(p);

    // Three wall steps; the corners' comment once, its wall engagement acos(1 - 0.2 / 3).
    cam_cut_t cut = pk_cut();
    cut.finish_ap = 1;
    const double z[3] = {-1, -2, -3};
    cam_op_info_t info;
    pk_tp_t t;
    ASSERT_EQ(cam_op_pocket(&t.tp, &cut, &sq.p, z, 3, "sq", 3, &info, err, sizeof err), 1) << err;
    EXPECT_EQ(t.comments_with("walls: 4 inner corners in up to "), 1);
    EXPECT_EQ(t.comments_with(", 21 on a wall"), 1);
    pk_tp_t plain;
    cut.corner_steps = 0;
    ASSERT_EQ(cam_op_pocket(&plain.tp, &cut, &sq.p, z, 3, "sq", 3, &info, err, sizeof err), 1) << err;
    EXPECT_EQ(plain.comments_with("walls:"), 0);
    EXPECT_LT(plain.tp.n, t.tp.n);
}

TEST(CamPocket, WallsToSizeServeWhatTheClearingReached)
{
    // A square the clearing reached, and beside it a slot only just wider than the tool.
    pk_region_t two;
    pk_make({{0, 0, 0, 30, 0, 0, 30, 30, 0, 0, 30, 0}, {35, 0, 0, 65, 0, 0, 65, 6.3, 0, 35, 6.3, 0}}, &two);
    cam_paths_t R, W;
    char err[300];
    cam_cut_t cut = pk_cut();
    ASSERT_EQ(pocket_rooms(&cut, &two.p, &R, &W, err, sizeof err), 1) << err;
    cut.spring = 1, cut.corner_steps = 0;
    const double points[2][2] = {{15, 15}, {16, 15}}, z[2] = {-1, -2};
    pk_tp_t t;
    walls_to_size(&t.tp, &cut, &R, &W, points, 2, 2, 0, z, 2);
    int slot_layers[3] = {0, 0, 0}, slot_walls = 0, corner_laps = 0;
    auto at = pk_positions(t.tp);
    for (int k = 0; k < t.tp.n; k++) {
        const cam_move_t &m = t.tp.moves[k];
        double x = at[k][0], y = at[k][1], zz = at[k][2];
        if (m.kind == CAM_MOVE_RAPID || m.kind == CAM_MOVE_COMMENT) continue;
        bool in_slot = x > 37.9 && x < 62.1 && y > 2.9 && y < 3.4;
        if (in_slot && m.tag.cut == 0 && (zz == -1 || zz == -2)) slot_layers[(int)-zz] = 1;
        if (in_slot && m.tag.cut == 1) slot_walls++;
        if (m.tag.cut == 1 && std::fabs(x - 27) < 1e-9 && std::fabs(y - 27) < 1e-9 && zz == -2) corner_laps++;
    }
    EXPECT_EQ(slot_layers[1] + slot_layers[2], 2);
    EXPECT_EQ(slot_walls, 0);
    EXPECT_EQ(corner_laps, 2);   // spring 1: lapped twice
    cam_paths_free(&R), cam_paths_free(&W);
}

TEST(CamPocket, StartZRestAndFloor)
{
    gen_params_t p = pk_params();
    p.ap = 1;
    struct {
        const char *job, *part;
        std::vector<double> layers;   // of the last feature, um
    } cases[] = {
        {R"([{"op":"face","x0":0,"y0":0,"x1":60,"y1":40,"depth":1},
             {"op":"pocket","shape":"rect","x0":10,"y0":10,"x1":40,"y1":30,"depth":3}])",
         "(pocket X10..40 Y10..30 R0, from Z-1.000, the top faced before, 3 mm deep: ", {-2000, -3000}},
        {R"([{"op":"pocket","shape":"rect","x0":0,"y0":0,"x1":50,"y1":40,"depth":2},
             {"op":"pocket","shape":"rect","x0":10,"y0":10,"x1":40,"y1":30,"depth":3}])",
         "(pocket X10..40 Y10..30 R0, from Z-2.000, the floor of a pocket before, 3 mm deep: ", {-3000}},
        {R"([{"op":"pocket","shape":"rect","x0":0,"y0":0,"x1":50,"y1":40,"depth":2.98},
             {"op":"pocket","shape":"rect","x0":10,"y0":10,"x1":40,"y1":30,"depth":3}])",
         "(pocket X10..40 Y10..30 R0, 3 mm deep: ", {-1000, -2000, -3000}},
        {R"([{"op":"pocket","shape":"rect","x0":10,"y0":10,"x1":40,"y1":30,"depth":3,"rest":true}])",
         "(pocket X10..40 Y10..30 R0, what stands of it from Z0.000, 3 mm deep: ", {-1000, -2000, -3000}},
        {R"([{"op":"pocket","shape":"rect","x0":10,"y0":10,"x1":40,"y1":30,"depth":3,"floor":0.3}])",
         "(pocket X10..40 Y10..30 R0: its floor at 3 mm deep in one zigzag pass at 0 degrees - ", {-900, -1800, -2700}},
    };
    for (const auto &c : cases) {
        gen_run_t r;
        gen_run(c.job, p, &r);
        ASSERT_EQ(r.err, "") << c.job;
        EXPECT_NE(pk_comment(r, c.part), "") << c.job << "\n" << r.text.substr(0, 3000);
        EXPECT_EQ(pk_layers(r, r.info.feat_count - 1), c.layers) << c.job;
    }
    gen_run_t f;
    gen_run(cases[4].job, p, &f);
    EXPECT_NE(pk_comment(f, "(pocket X10..40 Y10..30 R0: its floor at").find("; the layers left 0.3 mm over it)"),
              std::string::npos);
    bool floor_tag = false;
    for (int l = 0; l < f.info.lines; l++) floor_tag = floor_tag || f.info.map[l].cut == 2;
    EXPECT_TRUE(floor_tag);

    // "rest" over a deeper pocket before: nothing to cut, said so, and done.
    gen_run_t rest;
    gen_run(R"([{"op":"pocket","shape":"rect","x0":0,"y0":0,"x1":50,"y1":40,"depth":5},
                {"op":"pocket","shape":"rect","x0":10,"y0":10,"x1":40,"y1":30,"depth":3,"rest":true}])",
            p, &rest);
    ASSERT_EQ(rest.err, "");
    EXPECT_NE(std::string(rest.info.notes).find("pocket X10..40 Y10..30 R0: nothing the 6 mm tool reaches stands "
                                                 "over 3 mm deep there (the workpiece in the twin and the pockets "
                                                 "before) - nothing to cut"),
              std::string::npos)
        << rest.info.notes;
    EXPECT_EQ(rest.info.feats[1].first_line, rest.info.feats[1].last_line);   // its comment alone
}

TEST(CamPocket, RestOverTheTwinsHeightGrid)
{
    // A 40 x 30 grid of 1 mm cells: a 4 mm step stands only over x < 20.
    std::vector<float> z(40 * 30);
    for (int j = 0; j < 30; j++)
        for (int i = 0; i < 40; i++) z[(size_t)j * 40 + i] = i < 20 ? -0.5f : -4.0f;
    gen_hgrid_t grid = {0.5, 0.5, 1, 40, 30, z.data()};
    gen_params_t p = pk_params();
    p.stock_grid = &grid;
    gen_run_t r;
    gen_run(R"([{"op":"pocket","shape":"rect","x0":0,"y0":0,"x1":40,"y1":30,"depth":3,"rest":true}])", p, &r);
    ASSERT_EQ(r.err, "");
    EXPECT_NE(pk_comment(r, "(pocket X0..40 Y0..30 R0, what stands of it from Z-0.500, 3 mm deep: "), "");
    double xmax = -1;
    for (int l = 0; l < r.info.lines; l++) {
        const std::string &line = r.lines[l];
        size_t at = line.find('X');
        if (r.info.map[l].feature == 1 && line.compare(0, 2, "G1") == 0 && at != std::string::npos)
            xmax = std::max(xmax, std::stod(line.substr(at + 1)));
    }
    EXPECT_GT(xmax, 20);
    EXPECT_LT(xmax, 20 + 1 + 3 + 1e-6);   // what stands, grown by the cell and the tool's reach
}

TEST(CamPocket, CornersAndGapsTheToolCannotReach)
{
    gen_run_t r;
    gen_run(R"([{"op":"pocket","shape":"rect","x0":0,"y0":0,"x1":30,"y1":20,"r":1,"depth":2}])", pk_params(), &r);
    ASSERT_EQ(r.err, "");
    EXPECT_NE(pk_comment(r, "(the corners come out R3: the tool's radius)"), "");
    gen_run_t l;
    gen_run(R"([{"op":"pocket","shape":"polygon","points":[[0,0],[30,0],[30,20],[16,20],[16,30],[12,30],[12,20],
                [0,20]],"depth":2}])",
            pk_params(), &l);
    ASSERT_EQ(l.err, "");
    std::string c = pk_comment(l, "(the tool does not reach ");
    EXPECT_NE(c.find(" in 5 places, the largest at X14.0 Y"), std::string::npos) << c;
    EXPECT_NE(c.find(": corners and gaps narrower than its 6 mm)"), std::string::npos) << c;
    EXPECT_NE(std::string(l.info.notes).find("pocket polygon of 8 points: the 6 mm tool does not reach "),
              std::string::npos)
        << l.info.notes;
    EXPECT_NE(std::string(l.info.notes).find("corners narrower than its radius stay round (R3), gaps narrower than "
                                             "it uncut; a smaller tool gets closer"),
              std::string::npos);
}

TEST(CamPocket, BadPocketsAreRefusedWithTheirSentence)
{
    const std::string base = R"("op":"pocket","shape":"rect","x0":0,"y0":0,"x1":40,"y1":30,)";
    struct {
        std::string job, sentence;
    } cases[] = {
        {R"("op":"pocket","shape":"circle","cx":20,"cy":20,"d":6.08,"depth":2)",
         "pocket: a circle of 6.08 mm is not wider than the tool (6 mm): bore or drill it"},
        {base + R"("depth":0.9,"floor":0.5)", "pocket: floor 0.5 mm - what the layers leave over the floor for its "
                                              "finishing pass (a zigzag at the depth before the walls): 0 (none, the "
                                              "default) to 1, under half the depth - e.g. {\"op\": \"pocket\", "
                                              "\"shape\": \"circle\", \"cx\": 30, \"cy\": 30, \"d\": 20, \"depth\": 3, "
                                              "\"floor\": 0.1}"},
        {base + R"("depth":0.9,"floor":0.5,"strategy":"spiral")", "pocket: floor 0.5 mm - what the layers leave over "
                                                                  "the floor for its finishing pass (a zigzag at the "
                                                                  "depth before the walls): 0 (none, the default) to "
                                                                  "1, under half the depth - e.g. {\"op\": "
                                                                  "\"pocket\", \"shape\": \"circle\", \"cx\": 30, "
                                                                  "\"cy\": 30, \"d\": 20, \"depth\": 3, \"floor\": "
                                                                  "0.1}"},
        {base + R"("depth":2,"strategy":"zigzag","angle":361)",
         "pocket: angle 361 - the passes' direction, degrees from +X (0: along X)"},
        {base + R"("depth":2,"strategy":"adaptive","ae":0.1)",
         "pocket: ae 0.1 mm - the width cut beside the tool, 2 to 50 % of its diameter (6 mm; 10 % if left out)"},
        {base + R"("depth":2,"strategy":"spiral")",
         "pocket: strategy 'spiral' - rings (from the middle out to the walls, the default), adaptive (a set width "
         "cut all the way round, deeper and faster: ae, the width, 10 % of the tool by default) or zigzag (straight "
         "passes to and fro; angle: their direction, degrees from +X)"},
        {R"("op":"pocket","shape":"rect","x0":0,"y0":0,"x1":5,"y1":30,"depth":2)",
         "pocket: the outline is narrower than the tool (6 mm) everywhere"},
    };
    for (const auto &c : cases) {
        gen_run_t r;
        gen_run("[{" + c.job + "}]", pk_params(), &r);
        EXPECT_NE(r.err.find(c.sentence), std::string::npos) << c.job << "\n" << r.err;
    }

    cam_cut_t cut = pk_cut();
    cut.ae = 0.001;
    pk_region_t big;
    pk_rect(0, 0, 500, 500, &big);
    const double z = -1;
    cam_op_info_t info;
    char err[400];
    pk_tp_t t;
    EXPECT_EQ(cam_op_zigzag(&t.tp, &cut, &big.p, &z, 1, "big", 0, 1, &info, err, sizeof err), 0);
    EXPECT_STREQ(err, "zigzag: 493600 passes a layer - the stepover (ae 0.001 mm) is too small for a pocket 493.6 mm "
                      "across; ae 2 to 50 % of the tool, e.g. 1.2 mm");
    EXPECT_EQ(t.tp.n, 0);
    cut.ae = 0;   // rings that do not shrink
    pk_region_t sq;
    pk_rect(0, 0, 30, 30, &sq);
    EXPECT_EQ(cam_op_pocket(&t.tp, &cut, &sq.p, &z, 1, "sq", 1, &info, err, sizeof err), 0);
    EXPECT_STREQ(err, "pocket: ring 2 is no smaller than the one before (556.96 mm2) - the geometry failed on this "
                      "outline; a simpler one (fewer points, a larger tolerance) avoids it");
    EXPECT_EQ(t.tp.n, 0);
}

namespace {

// The program of a job in an 80 x 60 x 15 blank, cut on the twin against the regions opened by
// the tool's radius at their depths.
struct pk_design_t {
    std::vector<std::pair<cam_paths_t, double>> parts;
    ~pk_design_t()
    {
        for (auto &p : parts) cam_paths_free(&p.first);
    }
    void add(const pk_region_t &region, double depth, double r = 3)
    {
        cam_paths_t in, open;
        char err[200];
        ASSERT_TRUE(cam_offset(&region.p, &in, err, sizeof err, -r));
        ASSERT_TRUE(cam_offset(&in, &open, err, sizeof err, r));
        cam_paths_free(&in);
        parts.push_back({open, depth});
    }
    double at(double x, double y) const
    {
        for (const auto &p : parts)
            if (cam_paths_inside(&p.first, 0, x, y)) return -p.second;
        return 0;
    }
};

void pk_cut_check(const std::string &job, const pk_design_t &design)
{
    gen_params_t p = pk_params();
    snprintf(p.tool, sizeof p.tool, "flat 6 n2 L15.5");
    gen_run_t r;
    gen_run(job, p, &r);
    ASSERT_EQ(r.err, "") << job;
    cut_setup_t setup;
    setup.w = 80, setup.d = 60, setup.h = 15;
    setup.tool = "flat 6 n2 L15.5";
    cut_run_t run = cut_run(setup, [&](double x, double y) { return design.at(x, y); }, r.text);
    EXPECT_EQ(cut_ok(run), "") << job << "\n" << run.out << run.err;
}

}  // namespace

TEST(CamPocketCut, ACircleAndAPocketWithAnIsland)
{
    pk_design_t d;
    pk_region_t circle, island;
    pk_circle(20, 30, 24, &circle);
    pk_make({{42, 8, 0, 76, 8, 0, 76, 52, 0, 42, 52, 0}, {65, 30, -1, 53, 30, -1}}, &island);   // the hole clockwise
    d.add(circle, 4);
    d.add(island, 5);
    pk_cut_check(R"([{"op":"pocket","shape":"circle","cx":20,"cy":30,"d":24,"depth":4},
        {"op":"pocket","shapes":[{"type":"rect","x":42,"y":8,"w":34,"h":44},
         {"type":"circle","cx":59,"cy":30,"d":12,"op":"cut"}],"depth":5}])",
                 d);
}

TEST(CamPocketCut, RoundedRectangleInRingsWithFloorAndSpring)
{
    pk_design_t d;
    pk_region_t rr;
    cam_path_t *path = cam_paths_add(&rr.p);
    round_rect(path, 10, 10, 70, 50, 4);
    d.add(rr, 5);
    pk_cut_check(R"([{"op":"pocket","shape":"rect","x0":10,"y0":10,"x1":70,"y1":50,"r":4,"depth":5,"floor":0.3,
        "spring":1,"cutting":{"finish_ap":2}}])",
                 d);
}

TEST(CamPocketCut, RoundedRectangleInZigzag)
{
    pk_design_t d;
    pk_region_t rr;
    round_rect(cam_paths_add(&rr.p), 10, 10, 70, 50, 4);
    d.add(rr, 5);
    pk_cut_check(R"([{"op":"pocket","shape":"rect","x0":10,"y0":10,"x1":70,"y1":50,"r":4,"depth":5,
        "strategy":"zigzag"}])",
                 d);
}

TEST(CamPocketCut, AdaptiveRectangle)
{
    pk_design_t d;
    pk_region_t rect;
    pk_rect(0, 0, 50, 35, &rect);
    d.add(rect, 4);
    pk_cut_check(R"([{"op":"pocket","shape":"rect","x0":0,"y0":0,"x1":50,"y1":35,"depth":4,"strategy":"adaptive",
        "ae":1.2}])",
                 d);
}

TEST(CamPocketCut, AdaptivePocketWithAnIsland)
{
    pk_design_t di;
    pk_region_t island;
    pk_make({{10, 8, 0, 70, 8, 0, 70, 52, 0, 10, 52, 0}, {46, 30, -1, 34, 30, -1}}, &island);   // the hole clockwise
    di.add(island, 5);
    pk_cut_check(R"([{"op":"pocket","shapes":[{"type":"rect","x":10,"y":8,"w":60,"h":44},
         {"type":"circle","cx":40,"cy":30,"d":12,"op":"cut"}],"depth":5,"strategy":"adaptive","ae":1.5}])",
                 di);
}
