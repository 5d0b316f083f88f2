// Adaptive clearing: the planner's grid and first entry, lobes no helix enters, every plan
// replayed on a fine raster of its own (the new area of each step, links clear of material, the
// areas accounted for), the planner's refusals, and the operation's layers, fallback and entries.
#include <cmath>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cam/cam_aplan.h"
#include "cam/cam_gen.h"
#include "cam/cam_gen_int.h"
#include "cam/cam_ops.h"
#include "cam/cam_post.h"
#include "cam/cam_region.h"
#include "gen_run.h"
#include "pocket_fixture.h"

namespace {

// Owns one path set for a test: initialized on construction, freed when it goes out of scope.
struct ad_set_t {
    cam_paths_t p;
    ad_set_t() { cam_paths_init(&p); }
    ~ad_set_t() { cam_paths_free(&p); }
};

// A region from rectangles {x0, y0, x1, y1} (their union).
void ad_rects(const std::vector<std::vector<double>> &rects, ad_set_t *out)
{
    cam_paths_t raw;
    cam_paths_init(&raw);
    // Each rectangle becomes a closed loop (x0,y0) (x1,y0) (x1,y1) (x0,y1), counter-clockwise when
    // x0 < x1 and y0 < y1; cam_region over the lone set merges overlaps, as the L and T cases
    // need.
    for (const auto &r : rects) {
        cam_path_t *p = cam_paths_add(&raw);
        p->closed = 1;
        cam_path_add(p, r[0], r[1], 0), cam_path_add(p, r[2], r[1], 0);
        cam_path_add(p, r[2], r[3], 0), cam_path_add(p, r[0], r[3], 0);
    }
    char err[200];
    ASSERT_EQ(cam_region(&raw, 1, nullptr, 0, 0, &out->p, err, sizeof err), 1) << err;
    cam_paths_free(&raw);
}

void ad_grow(const ad_set_t &in, double d, ad_set_t *out)
{
    char err[200];
    // Whatever out held is dropped before the offset fills it.
    cam_paths_free(&out->p);
    // A negative d shrinks the area: the tests pass -R or -(R + clear) to get the room where the
    // tool's centre may go.
    ASSERT_EQ(cam_offset(&in.p, &out->p, err, sizeof err, d), 1) << err;
}

// Frees the plan's moves when the test ends, also after a failed ASSERT.
struct ad_plan_t {
    cam_aplan_t plan = {};
    ~ad_plan_t() { cam_aplan_free(&plan); }
};

cam_aplan_params_t ad_params(double R, double ae, bool need_helix)
{
    // Every other field stays zero; a cell of 0 leaves the cell size to the planner, 0.25 mm in
    // the first test for R 3 and ae 1.
    cam_aplan_params_t p = {};
    p.radius = R, p.ae = ae, p.need_helix = need_helix ? 1 : 0;
    return p;
}

// The oracle: the area on a 0.02 mm raster, cut by the tool swept along the plan.
struct ad_raster_t {
    double x0 = 0, y0 = 0, px = 0.02;
    int nx = 0, ny = 0;
    std::vector<uint8_t> s;   // 0 outside the area, 1 material, 2 cut

    explicit ad_raster_t(const cam_paths_t *area)
    {
        cam_box_t b;
        cam_paths_bbox(area, &b);
        // Pads the area's box by 1 mm each side and marks each cell by its centre: a 20 mm square
        // gives about 1100 x 1100 cells.
        x0 = b.xmin - 1, y0 = b.ymin - 1;
        nx = (int)std::ceil((b.xmax - b.xmin + 2) / px), ny = (int)std::ceil((b.ymax - b.ymin + 2) / px);
        s.assign((size_t)nx * ny, 0);
        for (int j = 0; j < ny; j++)
            for (int i = 0; i < nx; i++) s[(size_t)j * nx + i] = cam_paths_inside(area, 0, cx(i), cy(j)) ? 1 : 0;
    }
    double cx(int i) const { return x0 + (i + 0.5) * px; }
    double cy(int j) const { return y0 + (j + 0.5) * px; }
    // Material within rad of the segment a-b, in mm2; cut when `cut` is set.
    double sweep(double ax, double ay, double bx, double by, double rad, bool cut)
    {
        // Only the capsule's box, widened by one cell each side and clamped to the raster, is
        // scanned.
        int i0 = std::max(0, (int)((std::min(ax, bx) - rad - x0) / px) - 1);
        int i1 = std::min(nx - 1, (int)((std::max(ax, bx) + rad - x0) / px) + 1);
        int j0 = std::max(0, (int)((std::min(ay, by) - rad - y0) / px) - 1);
        int j1 = std::min(ny - 1, (int)((std::max(ay, by) + rad - y0) / px) + 1);
        double dx = bx - ax, dy = by - ay, len2 = dx * dx + dy * dy;
        long n = 0;
        for (int j = j0; j <= j1; j++)
            for (int i = i0; i <= i1; i++) {
                uint8_t &c = s[(size_t)j * nx + i];
                // Only material (1) counts, so a sweep returns the new area it reaches, not what
                // earlier moves already cut.
                if (c != 1) continue;
                double qx = cx(i) - ax, qy = cy(j) - ay;
                // t is the cell centre's projection onto the segment, clamped to [0, 1]; a
                // zero-length segment takes t = 0, making the capsule a disc round a.
                double t = len2 > 0 ? std::min(1.0, std::max(0.0, (qx * dx + qy * dy) / len2)) : 0;
                double ex = qx - t * dx, ey = qy - t * dy;
                if (ex * ex + ey * ey > rad * rad) continue;
                n++;
                if (cut) c = 2;
            }
        return n * px * px;
    }
    double count(uint8_t v) const
    {
        long n = 0;
        for (uint8_t c : s) n += c == v;
        return n * px * px;
    }
};

// Replays the plan: the faults found, one a line; "" when none. Without `engagement` only full
// slotting bounds a step (a lobe entered on a tiny helix is slotted out).
std::string ad_oracle(const cam_paths_t *area, const cam_paths_t *room, const cam_aplan_t &plan, double R, double ae,
                      double L, bool engagement = true)
{
    ad_raster_t r(area);
    std::string faults;
    // c, the plan's cell, is the slack a grid-based plan is allowed.
    double x = NAN, y = NAN, c = plan.cell;
    int ramp = 0;
    char line[300];
    for (int k = 0; k < plan.count; k++) {
        const cam_aplan_move_t &m = plan.moves[k];
        if (m.kind == 'e') {
            // An entry helix at (m.x, m.y) of radius m.r clears a disc of radius m.r + R; the tool
            // then stands at the helix's end (x + r, y) and the engagement count restarts.
            r.sweep(m.x, m.y, m.x, m.y, m.r + R, true);
            x = m.x + m.r, y = m.y, ramp = 0;
            continue;
        }
        if (m.kind == 'l') {
            // A link must meet no material with the tool shrunk by one cell: for R 3 and a 0.25
            // cell, a 2.75 mm disc along the link. It then cuts with the full radius so later
            // steps are not charged for it.
            double touched = r.sweep(x, y, m.x, m.y, R - c, false);
            if (touched > 0) {
                snprintf(line, sizeof line, "move %d: the link from (%.3f, %.3f) to (%.3f, %.3f) meets %.4f mm2\n", k,
                         x, y, m.x, m.y, touched);
                faults += line;
            }
            r.sweep(x, y, m.x, m.y, R, true);
            x = m.x, y = m.y, ramp = 0;
            continue;
        }
        double len = std::hypot(m.x - x, m.y - y), added = r.sweep(x, y, m.x, m.y, R, true);
        // No step may add more than a full-width slot of its length, 2 R len, beyond 0.01 mm2 of
        // raster noise.
        if (added > 2 * R * len + 0.01) {
            snprintf(line, sizeof line, "move %d: %.4f mm2 over slotting (%.4f mm2)\n", k, added, 2 * R * len);
            faults += line;
        }
        // The first three steps after each entry or link are exempt; after that a step may add at
        // most 1.3 ae L, 1.3 mm2 for ae 1 and L 1.
        if (engagement && ramp >= 3 && added > 1.3 * ae * L) {
            snprintf(line, sizeof line, "move %d at (%.3f, %.3f): %.4f mm2 new in one step, over 1.3 ae L (%.4f)\n",
                     k, m.x, m.y, added, 1.3 * ae * L);
            faults += line;
        }
        ramp++;
        x = m.x, y = m.y;
    }
    // Cut, left and set aside against the raster: what it cut and the material it left within
    // R - c of the room, where the planner counts a cell reachable.
    cam_paths_t reach;
    char err[200];
    // The offset's error sentence becomes the fault text.
    if (!cam_offset(room, &reach, err, sizeof err, R - c)) return err;
    long left = 0;
    for (int j = 0; j < r.ny; j++)
        for (int i = 0; i < r.nx; i++)
            left += r.s[(size_t)j * r.nx + i] == 1 && cam_paths_inside(&reach, 0, r.cx(i), r.cy(j));
    cam_paths_free(&reach);
    double raster = r.count(2) + left * r.px * r.px, sum = plan.cut_area + plan.left_area + plan.lobe_area;
    // The plan's own cut, left and lobe areas must agree with the raster within 2%.
    if (std::fabs(sum - raster) > 0.02 * raster) {
        snprintf(line, sizeof line, "cut, left and lobes %.3f, the raster %.3f\n", sum, raster);
        faults += line;
    }
    return faults;
}

// Counts moves of one kind ('e', 'l' or 'f').
int ad_kind_count(const cam_aplan_t &plan, uint8_t kind)
{
    int n = 0;
    for (int k = 0; k < plan.count; k++) n += plan.moves[k].kind == kind;
    return n;
}

}  // namespace

TEST(CamAdaptivePlan, TheGridAndTheFirstEntry)
{
    ad_set_t sq, room;
    ad_rects({{0, 0, 20, 20}}, &sq);
    // The room is the square shrunk by R = 3, 3..17 on each axis.
    ad_grow(sq, -3, &room);
    ad_plan_t p;
    char err[400] = "";
    cam_aplan_params_t prm = ad_params(3, 1, true);
    ASSERT_EQ(cam_adaptive_plan(&sq.p, &room.p, &prm, &p.plan, err, sizeof err), 1) << err;
    EXPECT_EQ(p.plan.cell, 0.25);
    // 82 x 82 cells from (-0.25, -0.25): the room's middle falls between cells 40 and 41 of each
    // axis, and of the equal ones the first in index order is taken; a helix of 0.6 R.
    ASSERT_GT(p.plan.count, 0);
    const cam_aplan_move_t &e = p.plan.moves[0];
    EXPECT_EQ(e.kind, 'e');
    EXPECT_DOUBLE_EQ(e.x, 9.875);
    EXPECT_DOUBLE_EQ(e.y, 9.875);
    EXPECT_DOUBLE_EQ(e.r, 1.8);
    EXPECT_EQ(p.plan.entries, 1);
    EXPECT_EQ(p.plan.lobes, 0);
    EXPECT_EQ(p.plan.left_area, 0);
    // Steps of L = 1, halved or quartered where a full one finds no way.
    double x = e.x + e.r, y = e.y;
    int full = 0, walked = 0;
    for (int k = 1; k < p.plan.count; k++) {
        const cam_aplan_move_t &m = p.plan.moves[k];
        double len = std::hypot(m.x - x, m.y - y);
        // Only a step right after another step counts, so the first step after an entry or link,
        // whatever its length, is left out.
        if (m.kind == 'f' && k > 0 && p.plan.moves[k - 1].kind == 'f') {
            walked++;
            full += std::fabs(len - 1) < 1e-9;
        }
        x = m.x, y = m.y;
    }
    // More than three quarters of those steps must be of the full length 1.
    EXPECT_GT(full, walked * 3 / 4);
    // steps counts exactly the plan's 'f' moves.
    EXPECT_EQ(p.plan.steps, ad_kind_count(p.plan, 'f'));
    EXPECT_EQ(ad_oracle(&sq.p, &room.p, p.plan, 3, 1, 1), "");
}

TEST(CamAdaptivePlan, ALobeNoHelixEntersIsSetAside)
{
    // A 20 mm square, and beyond a 4 mm slot a lobe 6.6 mm wide: its room, under 1.4 mm across,
    // takes no helix of R / 4.
    ad_set_t area, room;
    ad_rects({{0, 0, 20, 20}, {19, 8, 27, 12}, {26, 5, 32.6, 15}}, &area);
    ad_grow(area, -3, &room);
    ad_plan_t with;
    char err[400] = "";
    cam_aplan_params_t prm = ad_params(3, 1, true);
    ASSERT_EQ(cam_adaptive_plan(&area.p, &room.p, &prm, &with.plan, err, sizeof err), 1) << err;
    EXPECT_EQ(with.plan.lobes, 1);
    EXPECT_GT(with.plan.lobe_area, 30);
    EXPECT_GT(with.plan.lobe_x, 28);
    EXPECT_LT(with.plan.lobe_x, 30);
    // The square's room is 3..17, so no move reaching X 20 means nothing was planned in the slot
    // or lobe.
    for (int k = 0; k < with.plan.count; k++) EXPECT_LT(with.plan.moves[k].x, 20) << k;
    EXPECT_EQ(ad_oracle(&area.p, &room.p, with.plan, 3, 1, 1), "");

    // Without the helix rule the lobe is entered by a small helix.
    ad_plan_t without;
    prm.need_helix = 0;
    ASSERT_EQ(cam_adaptive_plan(&area.p, &room.p, &prm, &without.plan, err, sizeof err), 1) << err;
    EXPECT_EQ(without.plan.lobes, 0);
    EXPECT_EQ(without.plan.lobe_area, 0);
    bool entered = false;
    for (int k = 0; k < without.plan.count; k++) {
        const cam_aplan_move_t &m = without.plan.moves[k];
        if (m.kind != 'e') continue;
        // Even the small helix keeps a radius of at least 0.05.
        EXPECT_GE(m.r, 0.05);
        entered = entered || m.x > 26;
    }
    EXPECT_TRUE(entered);
    // Engagement is not checked here, since the lobe entered on a small helix is slotted out.
    EXPECT_EQ(ad_oracle(&area.p, &room.p, without.plan, 3, 1, 1, false), "");
}

TEST(CamAdaptivePlan, PlansReplayedOnAFineRaster)
{
    // An L, a narrow engagement on a small tool, and a T whose stem takes the tool's centre on a
    // line under a millimetre wide.
    struct {
        std::vector<std::vector<double>> rects;
        double R, ae, clear;
    } cases[] = {
        {{{0, 0, 30, 12}, {0, 0, 12, 25}}, 3, 1.2, 0.2},
        {{{0, 0, 16, 14}}, 2, 0.4, 0},
        {{{0, 0, 24, 10}, {8, 10, 14, 20}}, 2.5, 0.6, 0.1},
    };
    for (const auto &c : cases) {
        ad_set_t area, room;
        ad_rects(c.rects, &area);
        // The room also keeps clear mm from the wall.
        ad_grow(area, -(c.R + c.clear), &room);
        ad_plan_t p;
        char err[400] = "";
        cam_aplan_params_t prm = ad_params(c.R, c.ae, true);
        ASSERT_EQ(cam_adaptive_plan(&area.p, &room.p, &prm, &p.plan, err, sizeof err), 1) << err;
        // L as the oracle takes it, min(R/2, max(ae, 2 cell)); with a 0.25 mm cell, R 2 and ae 0.4
        // give min(1, max(0.4, 0.5)) = 0.5.
        double L = std::fmin(c.R / 2, std::fmax(c.ae, 2 * p.plan.cell));
        EXPECT_EQ(ad_oracle(&area.p, &room.p, p.plan, c.R, c.ae, L), "") << c.R << " " << c.ae;
    }
}

TEST(CamAdaptivePlan, RefusalsLeaveAnEmptyPlan)
{
    // none stays empty: an area or room with no loops.
    ad_set_t sq, none, speck, thin, big, tight, tight_room;
    ad_rects({{0, 0, 20, 20}}, &sq);
    ad_rects({{5, 5, 5.01, 5.01}}, &speck);
    ad_rects({{0, 0, 5000, 0.01}}, &thin);
    ad_rects({{0, 0, 500, 500}}, &big);
    ad_rects({{0, 0, 4.8, 4.8}}, &tight);
    ad_grow(tight, -2, &tight_room);
    struct {
        const cam_paths_t *area, *room;
        double R, ae, cell;
        const char *sentence;
        int narrow;
    } cases[] = {
        {&sq.p, &none.p, 3, 1, 0, "adaptive: no room for the tool's centre in the pocket", 1},
        {&sq.p, &speck.p, 3, 1, 0, "adaptive: the pocket is narrower than the tool (6 mm) everywhere", 1},
        {&thin.p, &thin.p, 1, 0.1, 0.005,
         "adaptive: the pocket is 5000 x 0.01 mm - too long and thin for the walk's grid (cells of 0.006 mm); "
         "strategy rings",
         0},
        {&big.p, &big.p, 3, 0.01, 0,
         "adaptive: the pocket is too large for the walk's grid at this engagement (cells of 0.408 mm, 0.01 mm cut "
         "beside the tool) - a larger ae (0.82 mm at least), a larger tool, or strategy rings",
         0},
        // No tool, and a room without a pocket round it: refused, not planned.
        {&sq.p, &sq.p, 0, 1, 0, "adaptive: a tool of radius 0 mm and 1 mm beside it - both more than 0", 0},
        {&none.p, &sq.p, 3, 1, 0, "adaptive: the pocket has no area", 0},
        {&tight.p, &tight_room.p, 2, 0.4, 0,
         "adaptive: no room to enter the pocket by a helix - 0.34 mm round where it is widest (X2.4 Y2.4) for the 4 "
         "mm cutter, a quarter of its radius (0.50 mm) at the least: a straight plunge it would be; a smaller cutter "
         "(3.7 mm at the most)",
         0},
    };
    // Every refusal returns 0 with its sentence, sets too_narrow only in the first two cases, and
    // leaves no moves, count or cut area.
    for (const auto &c : cases) {
        ad_plan_t p;
        char err[400] = "";
        cam_aplan_params_t prm = ad_params(c.R, c.ae, true);
        // A cell of 0 leaves the size to the planner; only the thin case forces 0.005.
        prm.cell = c.cell;
        EXPECT_EQ(cam_adaptive_plan(c.area, c.room, &prm, &p.plan, err, sizeof err), 0);
        EXPECT_STREQ(err, c.sentence);
        EXPECT_EQ(p.plan.too_narrow, c.narrow) << c.sentence;
        EXPECT_EQ(p.plan.moves, nullptr);
        EXPECT_EQ(p.plan.count, 0);
        EXPECT_EQ(p.plan.cut_area, 0);
    }
}

namespace {

// Helix descents: per move of the record, the position before it.
struct ad_helix_t {
    // cx, cy and r are the helix's centre and radius, the radius taken from the position before
    // its first arc; z_from is the Z it starts down from; layer comes from the move's tag.
    double cx, cy, r, z_from;
    int layer;
};

// Walks the record keeping the last known X, Y and Z; a NaN coordinate in a move leaves that axis
// as it was.
std::vector<ad_helix_t> ad_helixes(const cam_tp_t &tp)
{
    std::vector<ad_helix_t> out;
    double p[3] = {NAN, NAN, NAN};
    bool in = false;
    for (int k = 0; k < tp.n; k++) {
        const cam_move_t &m = tp.moves[k];
        // Kinds after CAM_MOVE_ARC are skipped without ending a run of arcs, as in is left
        // untouched.
        if (m.kind > CAM_MOVE_ARC) continue;
        bool down = m.kind == CAM_MOVE_ARC && !std::isnan(m.z) && m.z < p[2] - 1e-9;
        // Consecutive descending arcs make one helix, recorded at its first arc; a level arc or
        // any line ends it.
        if (down && !in) out.push_back({m.cx, m.cy, std::hypot(p[0] - m.cx, p[1] - m.cy), p[2], m.tag.layer});
        in = down;
        if (!std::isnan(m.x)) p[0] = m.x;
        if (!std::isnan(m.y)) p[1] = m.y;
        if (!std::isnan(m.z)) p[2] = m.z;
    }
    return out;
}


}  // namespace

TEST(CamAdaptive, ThePocketsCommentAndItsLayers)
{
    gen_run_t r;
    gen_run(R"([{"op":"pocket","shape":"rect","x0":0,"y0":0,"x1":50,"y1":35,"depth":4,"strategy":"adaptive",
                 "ae":1.2}])",
            pk_params(), &r);
    ASSERT_EQ(r.err, "");
    EXPECT_NE(pk_comment(r, "(adaptive: 1.20 mm beside the tool, 4.80 mm deep at a time, F696 for the thinner chips)"),
              "")
        << r.text.substr(0, 2000);
    EXPECT_NE(pk_comment(r, "(pocket X0..50 Y0..35 R0, 4 mm deep: adaptive, 1.2 mm cut beside the tool, 1 layer, "
                         "entered "),
              "")
        << r.text.substr(0, 2000);

    gen_run_t deep;
    gen_run(R"([{"op":"pocket","shape":"rect","x0":0,"y0":0,"x1":50,"y1":35,"depth":12,"strategy":"adaptive",
                 "ae":1.2}])",
            pk_params(), &deep);
    ASSERT_EQ(deep.err, "");
    EXPECT_NE(pk_comment(deep, "(pocket X0..50 Y0..35 R0, 12 mm deep: adaptive, 1.2 mm cut beside the tool, 3 layers, "
                            "entered "),
              "");
    // 12 mm at 4.8 mm a layer takes 3 layers.
    EXPECT_EQ(deep.info.feats[0].layer_count, 3);

    // Three adaptive layers: every entry's helix again in each, from 0.5 mm over the layer before.
    ad_set_t rect;
    ad_rects({{0, 0, 50, 35}}, &rect);
    cam_cut_t cut = pk_cut(), cut_a = cut;
    cut_a.ap = 4, cut_a.feed = 700, cut_a.feed_link = 2000;
    // za holds the three adaptive layer floors; zr lists twelve levels a millimetre apart.
    const double za[3] = {-4, -8, -12}, zr[12] = {-1, -2, -3, -4, -5, -6, -7, -8, -9, -10, -11, -12};
    pk_tp_t t;
    cam_op_info_t info;
    char err[400] = "";
    ASSERT_EQ(cam_op_adaptive(&t.tp, &cut_a, &cut, zr, 12, &rect.p, 1.2, 12, za, 3, "pocket", &info, err, sizeof err),
              1)
        << err;
    EXPECT_GT(info.count_a, 0);
    EXPECT_GT(info.steps, 0);
    // No comment in the record reports a missing quarter-radius helix.
    EXPECT_EQ(t.comments_with("no helix of a quarter"), 0);
    std::vector<ad_helix_t> hx = ad_helixes(t.tp);
    // Indexed by layer number 1 to 3; entry 0 stays unused.
    std::vector<std::vector<ad_helix_t>> per(4);
    for (const ad_helix_t &h : hx)
        if (h.layer >= 1 && h.layer <= 3) per[h.layer].push_back(h);
    ASSERT_EQ((int)per[1].size(), info.count_a);
    // Layer 1 starts its helixes 0.5 over the top (Z0); layers 2 and 3 start 0.5 over the floor
    // before, -4 + 0.5 = -3.5 and -8 + 0.5 = -7.5.
    const double from[4] = {0, 0.5, -3.5, -7.5};
    for (int j = 1; j <= 3; j++) {
        ASSERT_EQ(per[j].size(), per[1].size()) << j;
        for (size_t e = 0; e < per[j].size(); e++) {
            // Each layer repeats layer 1's helix centres in the same order.
            EXPECT_DOUBLE_EQ(per[j][e].cx, per[1][e].cx);
            EXPECT_DOUBLE_EQ(per[j][e].cy, per[1][e].cy);
            EXPECT_NEAR(per[j][e].z_from, from[j], 1e-9) << j;
        }
    }
    // Links at the link feed, steps at the cutting feed.
    std::set<long> feeds;
    // Only layer 2's feed moves: rapids and comments are left out.
    for (int k = 0; k < t.tp.n; k++)
        if (t.tp.moves[k].tag.layer == 2 && t.tp.moves[k].kind != CAM_MOVE_RAPID &&
            t.tp.moves[k].kind != CAM_MOVE_COMMENT)
            feeds.insert(std::lround(t.tp.moves[k].feed));
    EXPECT_TRUE(feeds.count(700));
    // The link feed 2000 is only required when info.count_b is nonzero.
    if (info.count_b > 0) {
        EXPECT_TRUE(feeds.count(2000));
    }
}

TEST(CamAdaptive, APocketJustWiderThanTheToolIsCutInRingsAndARefusedPlanCutsNothing)
{
    ad_set_t slot;
    // 6.3 mm leaves the 6 mm tool 0.3 mm of travel across the slot.
    ad_rects({{0, 0, 30, 6.3}}, &slot);
    cam_cut_t cut = pk_cut(), cut_a = cut;
    cut_a.ap = 4, cut_a.feed = 700, cut_a.feed_link = 2000;
    const double za[1] = {-2}, zr[2] = {-1, -2};
    pk_tp_t a, rings;
    cam_op_info_t ia, ir;
    char err[400] = "";
    ASSERT_EQ(cam_op_adaptive(&a.tp, &cut_a, &cut, zr, 2, &slot.p, 1.2, 2, za, 1, "slot", &ia, err, sizeof err), 1)
        << err;
    ASSERT_EQ(cam_op_pocket(&rings.tp, &cut, &slot.p, zr, 2, "slot", 2, &ir, err, sizeof err), 1) << err;
    // The adaptive operation's program must match the ring pocket's character for character, and
    // its unringed count must match too.
    EXPECT_EQ(a.program(), rings.program());
    EXPECT_EQ(ia.unringed, ir.unringed);

    ad_set_t narrow;
    ad_rects({{0, 0, 30, 5}}, &narrow);
    // At 5 mm the slot is narrower than the tool, and the refusal is the pocket's sentence, not
    // the planner's.
    EXPECT_EQ(cam_op_adaptive(&a.tp, &cut_a, &cut, zr, 2, &narrow.p, 1.2, 2, za, 1, "slot", &ia, err, sizeof err), 0);
    EXPECT_STREQ(err, "pocket: the outline is narrower than the tool (6 mm) everywhere");

    // A plan refused: its sentence, and not a move.
    ad_set_t big;
    ad_rects({{0, 0, 500, 500}}, &big);
    pk_tp_t none;
    // ae 0.01 on a 500 mm square brings the planner's grid refusal; only the sentence's start is
    // compared.
    EXPECT_EQ(cam_op_adaptive(&none.tp, &cut_a, &cut, zr, 2, &big.p, 0.01, 2, za, 1, "big", &ia, err, sizeof err), 0);
    EXPECT_EQ(std::string(err).rfind("adaptive: the pocket is too large for the walk's grid at this engagement", 0), 0u)
        << err;
    // The refused operation leaves the record without a move.
    EXPECT_EQ(none.tp.n, 0);
}

TEST(CamAdaptive, ALayerEntersBesideTheRoomsEdgeOnASmallHelix)
{
    ad_set_t room;
    ad_rects({{0, 0, 10, 10}}, &room);
    // A plan by hand: an entry at (5, 0.03) with r 1, 0.03 mm from the room's lower edge, then two
    // steps.
    cam_aplan_move_t moves[3] = {{'e', 5, 0.03, 1}, {'f', 6, 1, 0}, {'f', 7, 1.5, 0}};
    cam_aplan_t plan = {};
    plan.moves = moves, plan.count = 3, plan.cap = 3;
    cam_cut_t cut = pk_cut();
    pk_tp_t t;
    // The tool starts at (5, 5, 5), away from the entry.
    cam_tp_rapid(&t.tp, 5, 5, 5);
    ASSERT_EQ(cam_op_adaptive_layer(&t.tp, &cut, &plan, &room.p, 0.5, -1, 0.5, 0), 1);
    std::vector<ad_helix_t> hx = ad_helixes(t.tp);
    ASSERT_EQ(hx.size(), 1u);
    EXPECT_DOUBLE_EQ(hx[0].cx, 5);
    EXPECT_DOUBLE_EQ(hx[0].cy, 0.03);
    // The helix has radius 0.05, not the plan's 1.
    EXPECT_NEAR(hx[0].r, 0.05, 1e-12);
    bool to_centre = false;
    for (int k = 0; k < t.tp.n; k++) {
        const cam_move_t &m = t.tp.moves[k];
        to_centre = to_centre || (m.kind == CAM_MOVE_RAPID && m.x == 5 && m.y == 0.03);
    }
    EXPECT_TRUE(to_centre);
    // The record ends at the last step's X 7 and at Z -1.
    EXPECT_NEAR(t.tp.pos[0], 7, 1e-9);
    EXPECT_NEAR(t.tp.pos[2], -1, 1e-9);

    // Pieces: the entry alone, then the steps from where its helix ends.
    int count = 0;
    plan_piece_t *pieces = pieces_of(&plan, &count, 0.5);
    ASSERT_NE(pieces, nullptr);
    ASSERT_EQ(count, 2);
    EXPECT_EQ(pieces[0].kind, 'e');
    EXPECT_EQ(pieces[0].path.n, 0);
    EXPECT_EQ(pieces[1].kind, 'f');
    // Three points: the helix's end as the plan gives it, then the two steps.
    ASSERT_EQ(pieces[1].path.n, 3);
    EXPECT_EQ(pieces[1].path.v[0][0], 6);   // the helix's start and end, (x + r, y)
    EXPECT_EQ(pieces[1].path.v[0][1], 0.03);
    for (int k = 0; k < count; k++) cam_path_free(&pieces[k].path);
    free(pieces);
}
