// Carving the display copy: merging tool tips into segments, lowering tops through gaps, the
// heads of undercutting tools, the tiles a change dirties, and a randomised run that must stay
// inside every grid.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>

#include "foundation/json.h"
#include "machine/machine.h"
#include "sim/sim.h"
#include "stock/stock.h"
#include "stock_grid.h"
#include "view/carve.h"
#include "view/scene.h"
#include "view/stock_tiles.h"

namespace {

// Gives each test its own carve state and tile set. The constructor resets the carve state before
// the first tip arrives. The destructor frees the tiles, so they are also released when an ASSERT
// leaves the test early.
struct Carver {
    carve_t cv = {};
    stock_tiles_t t = {};
    Carver() { carve_reset(&cv); }
    ~Carver() { stock_tiles_free(&t); }
};

// Parses a tool spec with stock_parse_tool. A parse failure is a non-fatal failure that prints the
// parser's error text. The zero-initialised tool is still returned, so the test runs on.
stock_tool_t tool_of(const char *spec)
{
    stock_tool_t tool = {};
    char err[240];
    EXPECT_TRUE(stock_parse_tool(spec, &tool, err, sizeof err)) << err;
    return tool;
}

// Builds a kind-6 tool field by field instead of parsing a spec. The radius is always half the
// diameter, and the head height and neck come straight from the arguments.
stock_tool_t tslot(double d, double head, double neck)
{
    stock_tool_t tool = {};
    tool.kind = 6, tool.diameter = d, tool.radius = d / 2, tool.head_t = head, tool.neck = neck, tool.flutes = 2;
    return tool;
}

// Feeds one tool tip to carve_point with zeros for the two arguments between the tool id and the
// tip. Line and tool id default to 1, so consecutive calls with the defaults belong to the same
// line and tool.
void point(Carver &k, StockGrid &g, const stock_tool_t &tool, double x, double y, double z, int32_t line = 1,
           int32_t tool_id = 1)
{
    const double tip[3] = {x, y, z};
    carve_point(&k.cv, &g.c, &k.t, &tool, tool_id, 0, 0, tip, line);
}

}  // namespace

// The third tip is only 0.004 off the line through the first two, so the segment just grows to end
// at x 2 with length 2. The fourth tip, 0.01 off, bends enough to start a new segment at the
// previous end (2, 0.004).
TEST(Carve, CollinearPointsMergeIntoOneSegment)
{
    StockGrid g(0, 0, 1, 1);
    Carver k;
    stock_tool_t tool = tool_of("flat 6 n2");
    point(k, g, tool, 0, 0, 0);
    point(k, g, tool, 1, 0, 0);
    point(k, g, tool, 2, 0.004, 0);
    EXPECT_EQ(k.cv.start[0], 0);
    EXPECT_EQ(k.cv.end[0], 2);
    EXPECT_NEAR(k.cv.len, 2, 1e-12);
    point(k, g, tool, 3, 0.01, 0);
    EXPECT_EQ(k.cv.start[0], 2);
    EXPECT_EQ(k.cv.start[1], 0.004);
    EXPECT_EQ(k.cv.end[0], 3);
    EXPECT_TRUE(k.cv.dir_ok);
    // Back by less than a micrometre: a bend to a point that gives no direction.
    point(k, g, tool, 3 - 5e-7, 0.01, 0);
    EXPECT_FALSE(k.cv.dir_ok);
    EXPECT_EQ(k.cv.len, 0);
    // The segment after a degenerate bend starts at the last real tip, x 3.
    EXPECT_EQ(k.cv.start[0], 3);
}

// A kind-5 tool is placed at z 5, deep inside the 10 mm blank, so only its kind can stop it from
// cutting. Any other kind is held 0.1 mm above the top. Either way no cell may change.
TEST(Carve, ToolAboveTheBlankOrAProbeChangesNothing)
{
    for (const char *spec : {"flat 6 n2", "probe 2"}) {
        StockGrid g(20, 20, 1, 10);
        Carver k;
        // The tiles must be sized to the grid's cell counts before carving, because carving marks
        // tiles as it lowers cells.
        stock_tiles_reset(&k.t, 20, 20);
        stock_tool_t tool = tool_of(spec);
        double z = tool.kind == 5 ? 5 : 10.1;
        point(k, g, tool, -8, 0, z);
        point(k, g, tool, 8, 0, z);
        carve_flush(&k.cv, &g.c, &k.t);
        EXPECT_EQ(k.cv.changed, 0) << spec;
        // ASSERT stops at the first cell that moved, instead of printing all 400.
        for (float v : g.top) ASSERT_EQ(v, 10);
    }
}

TEST(Carve, FlatToolLowersTheCellsUnderItsPath)
{
    StockGrid g(20, 20, 1, 10);
    Carver k;
    stock_tiles_reset(&k.t, 20, 20);
    stock_tool_t tool = tool_of("flat 4 n2");
    // A 4 mm flat tool at z 7 runs from x -5 to 5 along y 0.5, which is the centre row of the 20
    // by 20 grid.
    point(k, g, tool, -5, 0.5, 7, 42);
    point(k, g, tool, 5, 0.5, 7, 42);
    carve_flush(&k.cv, &g.c, &k.t);
    EXPECT_GT(k.cv.changed, 0);
    EXPECT_EQ(g.top[g.k(10, 10)], 7);   // centre (0.5, 0.5), on the path
    EXPECT_EQ(g.top[g.k(10, 15)], 10);  // 5 mm aside
    // Bit 1 of cut marks a cell lowered from the top. The tslot test checks bit 2 for a bottom
    // that rose.
    EXPECT_EQ(g.cut[g.k(10, 10)] & 1, 1);
    // The cell keeps the program line (42) of the tip that cut it.
    EXPECT_EQ(g.line[g.k(10, 10)], 42);
    // A second flush of the same segment has nothing left to sweep.
    int64_t changed = k.cv.changed;
    carve_flush(&k.cv, &g.c, &k.t);
    EXPECT_EQ(k.cv.changed, changed);
}

TEST(Carve, LoweringStopsAtTheBottomAndOpensGapsItReaches)
{
    StockGrid g(4, 4, 1, 10);
    Carver k;
    stock_tiles_reset(&k.t, 4, 4);
    g.bot[g.k(0, 0)] = 2;
    g.dmin[g.k(0, 0)] = 0.5f, g.dmax[g.k(0, 0)] = 0.7f;
    // The cell is lowered to -5, but its bottom is at 2, so the top stops at 2. dmin and dmax move
    // by the same 8 mm the top fell: 0.5 - 8 = -7.5 and 0.7 - 8 = -7.3.
    cell_lower(&k.cv, &g.c, &k.t, 0, 0, (int64_t)g.k(0, 0), -5);
    EXPECT_EQ(g.top[g.k(0, 0)], 2);
    EXPECT_FLOAT_EQ(g.dmin[g.k(0, 0)], -7.5f);
    EXPECT_FLOAT_EQ(g.dmax[g.k(0, 0)], -7.3f);

    // A ball plunging to 3 mm into a cell whose gap spans 2 to 4 mm takes the gap's roof too.
    g.gap(2, 2, 2, 4);
    stock_tool_t ball = tool_of("ball 1 n2");
    // These are the centre of cell (2, 2): the grid's corner u0, v0 plus two and a half 1 mm
    // cells. With no angle or offset, machine coordinates equal grid coordinates.
    double cx = g.c.u0 + 2.5, cy = g.c.v0 + 2.5;
    point(k, g, ball, cx, cy, 12);
    point(k, g, ball, cx, cy, 3);
    carve_flush(&k.cv, &g.c, &k.t);
    // The top lands on the gap's floor at 2 mm, not at the 3 mm plunge depth, because the material
    // between the gap and the tip is gone.
    EXPECT_EQ(g.top[g.k(2, 2)], 2);
    float gaps[2][2];
    // The gap merged into open air above, so none is left in the list.
    EXPECT_EQ(cell_gap_list(&g.c, (int64_t)g.k(2, 2), gaps), 0);
}

TEST(Carve, TslotOpensOneGapAndAnOverlappingPassWidensIt)
{
    StockGrid g(30, 30, 1, 10);
    Carver k;
    stock_tiles_reset(&k.t, 30, 30);
    // The tool is 10 mm wide with a 2 mm head and a neck of 4. Its tip at z 4 runs the whole 40 mm
    // across the 30 mm grid.
    stock_tool_t tool = tslot(10, 2, 4);
    point(k, g, tool, -20, 0.5, 4);
    point(k, g, tool, 20, 0.5, 4);
    carve_flush(&k.cv, &g.c, &k.t);
    int64_t cell = (int64_t)g.k(15, 15);
    float gaps[2][2];
    // One gap from the tip at 4 up to the head's top at 4 + 2 = 6. The cell's top stays at 10, so
    // nothing above the head was cut.
    ASSERT_EQ(cell_gap_list(&g.c, cell, gaps), 1);
    EXPECT_NEAR(gaps[0][0], 4, 1e-6);
    EXPECT_NEAR(gaps[0][1], 6, 1e-6);
    EXPECT_EQ(g.top[cell], 10);
    point(k, g, tool, -20, 0.5, 5);   // a bend: the second pass
    point(k, g, tool, 20, 0.5, 5);
    // The second pass spans 5 to 7. It overlaps the existing 4 to 6, so the two merge into one gap
    // from 4 to 7 instead of making a second entry.
    carve_flush(&k.cv, &g.c, &k.t);
    ASSERT_EQ(cell_gap_list(&g.c, cell, gaps), 1);
    EXPECT_NEAR(gaps[0][0], 4, 1e-6);
    EXPECT_NEAR(gaps[0][1], 7, 1e-6);
    // A pass under two gaps that are kept: the third, highest, is dropped.
    g.glo[2 * cell] = 2, g.ghi[2 * cell] = 3, g.glo[2 * cell + 1] = 5, g.ghi[2 * cell + 1] = 6;
    stock_tool_t thin = tslot(10, 0.5, 4);
    // Tool id 2 differs from the earlier passes. The 0.5 mm head at z 1 opens 1 to 1.5, below both
    // kept gaps, so it takes slot 0 and 2 to 3 moves to slot 1.
    point(k, g, thin, -20, 0.5, 1, 1, 2);
    point(k, g, thin, 20, 0.5, 1, 1, 2);
    carve_flush(&k.cv, &g.c, &k.t);
    ASSERT_EQ(cell_gap_list(&g.c, cell, gaps), 2);
    EXPECT_NEAR(gaps[0][0], 1, 1e-6);
    EXPECT_NEAR(gaps[1][0], 2, 1e-6);
    // Under the material: the bottom rises and takes the gaps below the head's top.
    StockGrid h(30, 30, 1, 10);
    // Cell (15, 15) of a fresh grid gets a gap from 1 to 2.
    h.gap(15, 15, 1, 2);
    Carver k2;
    stock_tiles_reset(&k2.t, 30, 30);
    // With its tip at -0.5, the 2 mm head spans -0.5 to 1.5. It starts below the blank and reaches
    // into the 1 to 2 gap.
    point(k2, h, tool, -20, 0.5, -0.5);
    point(k2, h, tool, 20, 0.5, -0.5);
    carve_flush(&k2.cv, &h.c, &k2.t);
    // The head's top at 1.5 is inside the gap, so the bottom rises past the material it removed to
    // the gap's roof at 2, and bit 2 of cut records it.
    EXPECT_NEAR(h.bot[cell], 2, 1e-6);
    EXPECT_EQ(h.cut[cell] & 2, 2);
    EXPECT_EQ(cell_gap_list(&h.c, cell, gaps), 0);
}

TEST(Carve, ChangeAtFourTilesMarksAllAndCutsItsOwn)
{
    StockGrid g(64, 64, 1, 10);
    scene_t sc = {};
    Carver k;
    // Building from an empty scene makes clean tiles, and this test reads four of them.
    stock_tiles_build(&k.t, &sc, &g.c, 0, 0);
    for (int q = 0; q < 4; q++) ASSERT_EQ(k.t.dirty[q], 0);
    // Lowering cell (32, 32) by 5 mm counts as one change, and only one cell is lowered.
    cell_lower(&k.cv, &g.c, &k.t, 32, 32, (int64_t)g.k(32, 32), 5);
    for (int q = 0; q < 4; q++) {
        EXPECT_EQ(k.t.dirty[q], 1) << q;
        // Cell (32, 32) is where the four tiles meet. All four must redraw because they share its
        // edge, but only tile 3, which holds the cell, is flagged as cut.
        EXPECT_EQ(k.t.cut[q], q == 3) << q;
    }
    EXPECT_EQ(k.cv.changed, 1);
}

TEST(Carve, DisplayFinerThanTheWorkpieceSamplesItsCells)
{
    // Display cells of 0.25 mm over workpiece cells of 0.5 mm: both display cells of one base
    // cell take the height at the base cell's centre.
    StockGrid g(40, 40, 0.25, 10);
    // A base cell of 0.5 mm is two 0.25 mm display cells wide.
    g.c.base_cell = 0.5;
    Carver k;
    stock_tiles_reset(&k.t, 40, 40);
    stock_tool_t ball = tool_of("ball 4 n2");
    point(k, g, ball, -6, 0.1, 8);
    point(k, g, ball, 6, 0.1, 8);
    carve_flush(&k.cv, &g.c, &k.t);
    // For each even j, display cells j and j + 1 in column 20 fall in one base cell, so they must
    // hold the same height.
    for (int j = 0; j < 40; j += 2) EXPECT_EQ(g.top[g.k(20, j)], g.top[g.k(20, j + 1)]) << j;
}

// Random grids, corners, angles, detail grids, tools and moves: under AddressSanitizer any read
// or write outside a grid fails the run.
TEST(Carve, RandomRunsStayInsideTheGrid)
{
    // The fixed seed makes every failing run replay the same way.
    std::mt19937 rng(7);
    std::uniform_real_distribution<double> u01(0, 1);
    const char *specs[] = {"flat 3 n2", "ball 2 n2", "bull 6 1 n3", "v 6 90", "drill 3"};
    scene_t sc = {};
    for (int run = 0; run < 60; run++) {
        // Grids from 1 to 70 cells across and 1 to 50 down, including one-cell grids.
        int nx = 1 + (int)(u01(rng) * 70), ny = 1 + (int)(u01(rng) * 50);
        // Cell sizes from 0.2 to 1.2 mm and heights from 5 to 10 mm.
        StockGrid g(nx, ny, 0.2 + u01(rng), 5 + 5 * u01(rng));
        g.c.u0 += (u01(rng) - 0.5) * 5, g.c.v0 += (u01(rng) - 0.5) * 5;
        // The angle covers about a full turn (6.3 rad). The origin is offset and the base lies 2
        // mm below zero.
        g.c.angle = u01(rng) * 6.3, g.c.x0 = u01(rng) * 10, g.c.y0 = -u01(rng) * 10, g.c.z0 = -2;
        g.c.detail = run % 3 == 0, g.c.lying = run % 4 == 0, g.c.has_dev = 1;
        if (run % 5 == 0) g.c.base_cell = g.c.cell * 2.5;
        // Every sixth run sets the four hole values, the last two from half the grid size, so a
        // hole can be a single cell on tiny grids.
        if (run % 6 == 0) g.c.hole[0] = 2, g.c.hole[1] = 1, g.c.hole[2] = nx / 2, g.c.hole[3] = ny / 2;
        for (size_t q = 0; q < g.top.size(); q++) {
            g.top[q] = (float)(g.c.height * u01(rng) * 1.2);
            g.hi[q] = g.top[q] + 0.5f;
            g.cover[q] = (uint8_t)(u01(rng) * 255);
            // A bottom above the top marks the cell as empty.
            if (u01(rng) < 0.1) g.bot[q] = g.top[q] + 1;   // empty
            // Roughly one cell in ten gets a gap from 0.5 to 1 in its first slot, and the grid's
            // gaps flag is raised so the gaps are read.
            if (u01(rng) < 0.1) g.glo[2 * q] = 0.5f, g.ghi[2 * q] = 1.0f, g.c.gaps = 1;
            g.dmin[q] = (float)(u01(rng) - 0.5), g.dmax[q] = g.dmin[q] + 0.1f;
        }
        Carver k;
        // Every seventh run uses the hand-built kind-6 tool in place of the run's spec.
        stock_tool_t tool = run % 7 == 0 ? tslot(4, 1, 2) : tool_of(specs[run % 5]);
        for (int p = 0; p < 30; p++) {
            // Tips spread over twice the grid's extent around its origin, so many fall outside it.
            // Heights run from 1 below the base to 11 above.
            double tip[3] = {g.c.x0 + (u01(rng) - 0.5) * 2 * nx * g.c.cell,
                             g.c.y0 + (u01(rng) - 0.5) * 2 * ny * g.c.cell, g.c.z0 + u01(rng) * 12 - 1};
            // The tool id changes every ten points, and the point number is passed both as the
            // sixth argument and as the line.
            carve_point(&k.cv, &g.c, &k.t, &tool, 1 + p / 10, 0.5, p, tip, p);
            // Flushing every fourth point and rebuilding the tiles every ninth interleaves the two
            // at changing phases.
            if (p % 4 == 0) carve_flush(&k.cv, &g.c, &k.t);
            if (p % 9 == 0) stock_tiles_build(&k.t, &sc, &g.c, run % 3, 0);
        }
        carve_flush(&k.cv, &g.c, &k.t);
        stock_tiles_build(&k.t, &sc, &g.c, run % 3, 0);
        for (int q = 0; q < k.t.across * k.t.down; q++) {
            const vmesh_t &m = k.t.mesh[q];
            // Each index of every tile mesh must name an existing vertex.
            for (int e = 0; e < m.n_indices; e++) ASSERT_LT(m.indices[e], (uint32_t)m.n_vertices);
        }
    }
}

// ---- against the workpiece model -------------------------------------------------------------------

namespace {

// What the bridge's copy holds of a workpiece view.
void copy_view(const stock_view_t &v, StockGrid &g)
{
    // Assigning a new StockGrid resizes every array to the view's cell counts before the loop
    // copies into them.
    g = StockGrid(v.nx, v.ny, v.cell, v.height);
    g.c.u0 = v.u0, g.c.v0 = v.v0, g.c.x0 = v.x, g.c.y0 = v.y, g.c.angle = v.angle, g.c.z0 = v.z;
    // The workpiece resolution becomes the base cell, so display cells sample the model as in the
    // fine-display test.
    g.c.base_cell = v.res;
    for (size_t q = 0; q < g.top.size(); q++) {
        g.top[q] = (float)v.top[q], g.bot[q] = (float)v.bot[q];
        // Cut flags are copied only when the view provides them.
        if (v.cut) g.cut[q] = v.cut[q];
    }
}

}  // namespace

TEST(Carve, MatchesTheWorkpieceModelAlongASlot)
{
    char err[200];
    // Configures a 0.1 mm workpiece resolution with the runout envelope off before stock_load
    // reads it.
    json_node *root = json_parse(R"({"cutting":{"stock_res_mm":0.1,"runout":{"envelope":false}}})", err, sizeof err);
    ASSERT_NE(root, nullptr) << err;
    stock_load(root);
    json_free(root);
    sim_init(1000);
    sim.powered = 0;
    plant_cfg.tool_extra_mm = 0;
    plant_cfg.n_spindle_parts = 0;
    stock_set_fidelity(0);
    stock_view_cells(0);
    setup_spec_t blank = {};
    // The blank is a 20 by 10 by 10 mm block at the origin pose.
    blank.kind = STOCK_KIND_BLOCK, blank.size[0] = 20, blank.size[1] = 10, blank.size[2] = 10;
    stock_pose_t pose = {0, 0, 0, 0};
    ASSERT_TRUE(stock_place(&blank, &pose, nullptr, err, sizeof err, 0.1)) << err;
    ASSERT_TRUE(stock_set_tool("flat 4 n2", err, sizeof err)) << err;

    stock_view_t v = {};
    ASSERT_TRUE(stock_view(&v));
    StockGrid g(0, 0, 1, 1);
    copy_view(v, g);

    // The twin cuts a slot 3 mm deep; the display is carved from the same tool tips.
    Carver k;
    stock_tiles_reset(&k.t, g.c.nx, g.c.ny);
    stock_tool_t tool = tool_of("flat 4 n2");
    // The slot runs 12 mm along X at y 0.3 with the tip at z 7: 3 mm into the 10 mm block.
    const double a[3] = {-6, 0.3, 7}, b[3] = {6, 0.3, 7};
    // 48 steps of 0.25 mm each.
    const int n = 48;
    for (int s = 0; s <= n; s++) {
        double p[3];
        for (int c = 0; c < 3; c++) p[c] = a[c] + (b[c] - a[c]) * s / n;
        if (s) {
            double q[3];
            for (int c = 0; c < 3; c++) q[c] = a[c] + (b[c] - a[c]) * (s - 1) / n;
            // Each step is a move from the previous tip lasting 2400 time units, and the clock
            // advances by the same amount so moves do not overlap.
            stock_move(q, p, sim.now, sim.now + 2400);
            sim.now += 2400;
        }
        // The display gets every tip, including the first one, which has no move in front of it.
        carve_point(&k.cv, &g.c, &k.t, &tool, 1, 0, s, p, 1);
    }
    stock_flush();
    carve_flush(&k.cv, &g.c, &k.t);
    ASSERT_TRUE(stock_view(&v));
    ASSERT_EQ(v.nx, g.c.nx);
    int inside = 0;
    for (int j = 0; j < v.ny; j++)
        for (int i = 0; i < v.nx; i++) {
            size_t q = g.k(i, j);
            double twin = v.top[q], carved = g.top[q];
            // The display may cut no more than 0.002 below the model anywhere. It can leave
            // material but never remove more.
            EXPECT_GE(carved, twin - 0.002) << i << ", " << j;
            // Well inside the slot: one workpiece cell from its edges.
            double cu = v.u0 + (i + 0.5) * v.cell, cv = v.v0 + (j + 0.5) * v.cell;
            // du is how far the cell centre lies beyond either end of the slot. With it, hypot
            // gives the distance from the slot's centre segment.
            double du = cu < a[0] ? cu - a[0] : cu > b[0] ? cu - b[0] : 0;
            // Only cells farther than one base cell and one display cell inside the 2 mm tool
            // radius must match within 0.002.
            if (hypot(du, cv - a[1]) < 2 - v.res - v.cell) {
                EXPECT_NEAR(carved, twin, 0.002) << i << ", " << j;
                inside++;
            }
        }
    EXPECT_GT(inside, 1000);
    // This checks that the model itself cut to 7 in the middle column on the row holding y 0.3, so
    // the comparison is not between two uncut grids.
    EXPECT_NEAR(v.top[g.k(v.nx / 2, (int)((0.3 - v.v0) / v.cell))], 7, 1e-4);   // the twin did cut
    EXPECT_GT(k.cv.changed, 0);
    // The placed blank is removed so later tests start without it.
    stock_remove();
}

TEST(Carve, TurnedBlankIsCutInItsOwnFrame)
{
    // Turned a quarter about (10, 5): machine Y runs along the grid's u.
    StockGrid g(20, 10, 1, 10);
    // A quarter turn about (10, 5).
    g.c.x0 = 10, g.c.y0 = 5, g.c.angle = M_PI / 2;
    Carver k;
    stock_tiles_reset(&k.t, 20, 10);
    stock_tool_t tool = tool_of("flat 2 n2");
    point(k, g, tool, 10 - 2.5, -20, 6);   // v = 2.5: row 7
    // The path spans y -20 to 30, so after the turn it crosses every u of the 20 columns.
    point(k, g, tool, 10 - 2.5, 30, 6);
    carve_flush(&k.cv, &g.c, &k.t);
    for (int i = 0; i < 20; i++) {
        // Row 7 is cut to 6 all along, while row 2, 5 mm away on the other side of the pivot,
        // keeps its full 10 mm.
        EXPECT_EQ(g.top[g.k(i, 7)], 6) << i;
        EXPECT_EQ(g.top[g.k(i, 2)], 10) << i;
    }
}
