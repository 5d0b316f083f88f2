// Cutting the workpiece: cell cutting and removal, the tool envelopes, chunking and the cut
// driver, the motion checks, and sameness for any number of threads.
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "foundation/pool.h"
#include "machine/machine.h"
#include "machine/drive.h"
#include "sim/sim.h"
#include "sim/trace.h"
#include "stock/stock_cut.h"
#include "stock_util.h"

namespace {

// A block of the sizes placed with its bottom at z 0 and its frame on the machine's.
void place_block(double l, double w, double h, double cell)
{
    setup_spec_t b = blank_of(STOCK_KIND_BLOCK, l, w, h);
    stock_pose_t pose = {0, 0, 0, 0};
    char msg[200];
    ASSERT_TRUE(stock_place(&b, &pose, nullptr, msg, sizeof msg, cell)) << msg;
}

void mount(const char *spec)
{
    char msg[200];
    ASSERT_TRUE(stock_set_tool(spec, msg, sizeof msg)) << msg;
}

struct CutTest : ::testing::Test {
    char *events = nullptr;
    size_t events_len = 0;
    void SetUp() override
    {
        load_archive(R"({"cutting":{"chunk_mm":0.5,"chunk_ms":20,"force_step":"chunk","merge_tol_um":0.1,
                         "pyramid":true,"sweep_reach":true,"runout":{"envelope":false}}})");
        sim_init(1000);
        sim.powered = 0;
        plant_cfg.tool_extra_mm = 0;
        plant_cfg.n_spindle_parts = 0;
        stock_set_fidelity(0);
        stock_hook = stock_hooks{};
        trace.event_file = open_memstream(&events, &events_len);
        mount("flat 6 n2");
    }
    void TearDown() override
    {
        stock_remove();
        stock_force_step(0);
        stock_hook = stock_hooks{};
        fclose(trace.event_file);
        trace.event_file = nullptr;
        free(events);
        sweep_list_cap(SIZE_MAX);
        load_archive(R"({"cutting":{"chunk_mm":0.5,"runout":{"envelope":true}}})");
    }
    std::string trace_text(void)
    {
        fflush(trace.event_file);
        return std::string(events, events_len);
    }
    // Steps from a to b in n equal parts, each taking dt ticks of virtual time.
    void move(const double a[3], const double b[3], int n, uint64_t dt, void (*after)(int) = nullptr)
    {
        for (int k = 0; k < n; k++) {
            double p[3], q[3];
            for (int c = 0; c < 3; c++) p[c] = a[c] + (b[c] - a[c]) * k / n, q[c] = a[c] + (b[c] - a[c]) * (k + 1) / n;
            stock_move(p, q, sim.now, sim.now + dt);
            sim.now += dt;
            if (after) after(k);
        }
    }
    int pending(void)
    {
        double pts[512][3];
        return stock_chunk_points(pts, 512);
    }
};

// ---- cells ----------------------------------------------------------------------------------------

TEST_F(CutTest, CellCuttingAndRemovalKeepTheColumnAndItsVoids)
{
    place_block(10, 10, 10, 1);
    EXPECT_DOUBLE_EQ(cell_cut(2, 2, 3), 7);
    EXPECT_DOUBLE_EQ(cell_cut(2, 2, 3), 0);

    EXPECT_NEAR(cell_remove(5, 5, 4, 6), 2, 1e-6);
    float b, t;
    stock_cell(5, 5, &b, &t);
    EXPECT_EQ(t, 10);
    EXPECT_EQ(b, 0);
    const stock_gap_t *g = stock_gap(stock_cell_gaps(5, 5));
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(g->lo, 4);
    EXPECT_EQ(g->hi, 6);
    EXPECT_EQ(g->next, 0u);
    EXPECT_NEAR(material_in(5, 5, 0, 10), 8, 1e-6);
    EXPECT_EQ(stock_gap_cells(), 1);

    EXPECT_NEAR(cell_remove(5, 5, 5.9998, 7), 1, 1e-4);   // within 0.0005 of the void: merged
    g = stock_gap(stock_cell_gaps(5, 5));
    EXPECT_EQ(g->lo, 4);
    EXPECT_EQ(g->hi, 7);
    EXPECT_EQ(g->next, 0u);

    EXPECT_NEAR(cell_cut(5, 5, 5), 3, 1e-6);   // inside the void: it opens into the cut
    stock_cell(5, 5, &b, &t);
    EXPECT_EQ(t, 4);
    EXPECT_EQ(stock_cell_gaps(5, 5), 0u);
    EXPECT_EQ(stock_gap_cells(), 0);

    EXPECT_NEAR(cell_remove(6, 6, 0, 2), 2, 1e-6);   // from the table up: the bottom rises
    stock_cell(6, 6, &b, &t);
    EXPECT_EQ(b, 2);
    EXPECT_NEAR(cell_remove(7, 7, 2.0003, 3), 0.9997, 1e-5);
    EXPECT_NEAR(cell_remove(7, 7, 0, 2), 2, 1e-6);
    stock_cell(7, 7, &b, &t);
    EXPECT_EQ(b, 3);
    EXPECT_EQ(stock_cell_gaps(7, 7), 0u);
}

TEST_F(CutTest, ABlockCutThroughHoldsMinusInfinityAndIsSkipped)
{
    place_block(32, 32, 10, 1);
    for (int j = 0; j < 16; j++)
        for (int i = 0; i < 16; i++) cell_remove(i, j, 0, 10);
    blocks_measure(0, 15, 0, 15);
    EXPECT_EQ(stock_blk_max[0], -INFINITY);
    EXPECT_EQ(stock_blk_max[1], 10);
    // A chunk over that block only finds nothing to cut there.
    double a[3] = {-8, -8, 5}, b[3] = {-7, -8, 5};
    move(a, b, 4, 2400);
    stock_flush();
    EXPECT_EQ(stock.removed_mm3, 0);
}

// ---- envelopes -----------------------------------------------------------------------------------

stock_tool_t tool_of(const char *spec)
{
    stock_tool_t t;
    char msg[200];
    EXPECT_TRUE(stock_parse_tool(spec, &t, msg, sizeof msg)) << msg;
    return t;
}

TEST_F(CutTest, EnvelopesOfTheToolKinds)
{
    stock_tool_t flat = tool_of("flat 6 n2"), ball = tool_of("ball 6 n2");
    double a[3] = {0, 0, 5}, b[3] = {0, 0, 2};
    // A flat plunge: the lower end within R + e, nothing outside.
    for (double r : {0.0, 2.0, 3.05}) {
        double p[2] = {r, 0};
        EXPECT_EQ(envelope_at(&flat, p, a, b, 0, 0.1), 2) << r;
    }
    double far[2] = {3.2, 0};
    EXPECT_EQ(envelope_at(&flat, far, a, b, 0, 0.1), HUGE_VAL);
    // A level ball at z0: a circle's rise beside the path, z0 under it.
    double la[3] = {-5, 0, 1}, lb[3] = {5, 0, 1};
    for (double r : {0.0, 1.0, 2.5}) {
        double p[2] = {0.3, r};
        EXPECT_NEAR(envelope_at(&ball, p, la, lb, 0, 0), 1 + 3 - sqrt(9 - r * r), 1e-12) << r;
    }
    // Past the segment's end, outside its end circle: untouched, inside it: reached.
    double beyond[2] = {7.5, 2.5}, within[2] = {7, 1};
    EXPECT_EQ(envelope_at(&flat, beyond, la, lb, 0, 0), HUGE_VAL);
    EXPECT_EQ(envelope_at(&flat, within, la, lb, 0, 0), 1);
    // A bull with no corner is the flat tool, with its corner the whole radius the ball.
    stock_tool_t bull0 = flat, bullR = flat;
    bull0.kind = bullR.kind = TOOL_BULL;
    bull0.corner = 0, bullR.corner = 3;
    double ra[3] = {-4, 0, 3}, rb[3] = {4, 0.5, 1};
    for (double y : {-2.0, 0.0, 1.3, 2.9}) {
        double p[2] = {0.2, y};
        EXPECT_NEAR(envelope_at(&bull0, p, ra, rb, 0, 0), envelope_at(&flat, p, ra, rb, 0, 0), 1e-9) << y;
        EXPECT_NEAR(envelope_at(&bullR, p, ra, rb, 0, 0), envelope_at(&ball, p, ra, rb, 0, 0), 1e-4) << y;
    }
    // A 90 degree V: 45 degree flanks.
    stock_tool_t v = tool_of("v 6 90");
    for (double r : {0.0, 1.0, 3.0}) {
        double p[2] = {0, r};
        EXPECT_NEAR(stock_tool_envelope(&v, p, la, lb, 0), 1 + r, 2e-4) << r;   // the search's tolerance
    }
    stock_tool_t tslot = tool_of("tslot 20 t5 d8");
    EXPECT_EQ(stock_tool_envelope(&tslot, far, a, b, 0), HUGE_VAL);
}

TEST_F(CutTest, SweepReportsTheLowerSegmentOnTiesAndTheEarliestThroughTheBottom)
{
    place_block(20, 20, 10, 0.5);
    // Two segments at the same height over the same cells: the first is reported.
    double pts[3][3] = {{-1, 0, 8}, {1, 0, 8}, {-1, 0, 8}};
    sweep_ctx ctx = {pts, 3, &stock_tool, 0, 0};
    ASSERT_TRUE(sweep_prepare(3, pts, 0, 39, 20, 20, 3));
    sweep_row(&ctx, 0, 0);
    int n;
    const sweep_cell *list = sweep_list(0, &n);
    ASSERT_GT(n, 0);
    for (int k = 0; k < n; k++) EXPECT_EQ(list[k].seg, 0) << list[k].i;
    // Through the bottom: the first segment that reached it, not the lowest.
    double deep[4][3] = {{0, 0.25, 12}, {0, 0.25, -1}, {0, 0.25, -3}, {0, 0.25, -5}};
    sweep_ctx c2 = {deep, 4, &stock_tool, 0, 0};
    ASSERT_TRUE(sweep_prepare(4, deep, 0, 39, 20, 20, 3));
    sweep_row(&c2, 0, 0);
    list = sweep_list(0, &n);
    ASSERT_GT(n, 0);
    for (int k = 0; k < n; k++) {
        EXPECT_EQ(list[k].seg, 0);
        EXPECT_EQ(list[k].z, -1);
    }
}

// Every cell the sweep lists holds the lowest envelope of all the chunk's segments (the earliest
// on ties), and every cell it leaves out has none below its top: the sweep passes over segments
// it judges too far off to matter, never over one that matters. (Without the reach by depth,
// which cuts a ball's runout band short at the top.)
TEST_F(CutTest, RoundToolsSweepTheLowestEnvelopeOfEverySegment)
{
    load_archive(R"({"cutting":{"sweep_reach":false}})");
    place_block(20, 20, 10, 0.1);
    double pts[49][3];
    for (int k = 0; k < 49; k++) pts[k][0] = -6 + 0.25 * k, pts[k][1] = 0.2 + 0.1 * sin(k), pts[k][2] = 9.4 + 0.5 * sin(0.7 * k);
    for (const char *spec : {"ball 6 n2", "bull 6 r1 n2", "v 6 90"}) {
        mount(spec);
        double tv = stock_tool.kind == TOOL_V ? tan(stock_tool.angle * M_PI / 360) : 0;
        for (double e : {0.0, 0.05}) {
            sweep_ctx ctx = {pts, 49, &stock_tool, tv, e};
            ASSERT_TRUE(sweep_prepare(49, pts, 0, 199, 60, 140, 3.2));
            for (int r = 0; r <= 80; r += 4) {
                sweep_row(&ctx, r, 0);
                int n, k = 0, j = 60 + r;
                const sweep_cell *list = sweep_list(r, &n);
                for (int i = 0; i < 200; i++) {
                    float bottom, top, best = INFINITY;
                    stock_cell(i, j, &bottom, &top);
                    double p[2] = {(i + 0.5) * 0.1 - 10, (j + 0.5) * 0.1 - 10};
                    int seg = -1;
                    for (int s = 0; s < 48; s++) {
                        float z = (float)envelope_at(&stock_tool, p, pts[s], pts[s + 1], tv, e);
                        if (z < best) best = z, seg = s;
                    }
                    if (!(best < top)) continue;
                    ASSERT_LT(k, n) << spec << " e " << e << " cell " << i << "," << j;
                    EXPECT_EQ(list[k].i, i) << spec << " e " << e << " row " << j;
                    EXPECT_EQ(list[k].seg, seg) << spec << " e " << e << " cell " << i << "," << j;
                    EXPECT_EQ(list[k].z, best) << spec << " e " << e << " cell " << i << "," << j;
                    k++;
                }
                EXPECT_EQ(k, n) << spec << " e " << e << " row " << j;
            }
        }
    }
}

TEST_F(CutTest, AnUndercutHeadLeavesVoidsUnderTheTop)
{
    place_block(40, 20, 10, 0.05);
    mount("tslot 10 t2 d4");
    double a[3] = {-5, 0, 5}, b[3] = {5, 0, 5};
    move(a, b, 1000, 2400);
    stock_flush();
    double want = (10 * 10 + M_PI * 25) * stock_tool.head_t;   // the disc's swept area, its thickness
    EXPECT_NEAR(stock.removed_mm3, want, want * 0.01);
    EXPECT_GT(stock_gap_cells(), 0);
    float bottom, top;
    stock_cell(400, 200, &bottom, &top);   // under the path: the top stands
    EXPECT_EQ(top, 10);
    EXPECT_NEAR(material_in(400, 200, 0, 10), 10 - stock_tool.head_t, 1e-4);
}

// ---- chunks ---------------------------------------------------------------------------------------

TEST_F(CutTest, ASlotRemovesItsVolumeOnceAndTheBottomMessageOnce)
{
    place_block(40, 20, 10, 0.02);
    double top[3] = {-10, 0, 12}, in[3] = {-10, 0, 9}, end[3] = {10, 0, 9};
    move(top, in, 300, 2400);
    move(in, end, 2000, 2400);
    stock_flush();
    double want = 6 * 20 + M_PI * 9;
    EXPECT_NEAR(stock.removed_mm3, want, want * 0.005);
    EXPECT_GT(stock_cut_count(), 0u);
    EXPECT_EQ(stock.through_bottom_mm3, 0);
    // Sideways below the bottom, twice: one message, both volumes. (A plunge in short chunks
    // meets only cells already cut down to the bottom.)
    double low[3] = {10, 0, -1}, back[3] = {5, 0, -1}, back2[3] = {0, 0, -1};
    move(end, low, 100, 2400);
    move(low, back, 500, 2400);
    stock_flush();
    double first = stock.through_bottom_mm3;
    EXPECT_NEAR(first, 6 * 5 * 1, 1.5);
    move(back, back2, 500, 2400);
    stock_flush();
    EXPECT_NEAR(stock.through_bottom_mm3, 2 * first, 1.5);
    std::string t = trace_text();
    size_t at = t.find("cut through the stock bottom at 9.500 0.000 -1.000\n");
    EXPECT_NE(at, std::string::npos) << t;
    EXPECT_EQ(t.find("cut through the stock bottom", at + 1), std::string::npos) << t;
}

// The chunk, the trail and the cuts behind the tool are held in the blank's frame: a blank moved
// away from the tool under way is not cut on from where the tool was in the old place.
TEST_F(CutTest, AMovedBlankIsCutOnlyWhereTheToolIsNow)
{
    place_block(40, 20, 10, 0.1);
    double a[3] = {-10, 0, 9}, b[3] = {-5, 0, 9}, c[3] = {-4, 0, 9};
    move(a, b, 500, 2400);
    stock_flush();
    double before = stock.removed_mm3;
    EXPECT_GT(before, 0);
    stock_pose_t away = {100, 0, 0, 0};
    stock_set_pose(&away);
    EXPECT_EQ(pending(), 0);
    move(b, c, 100, 2400);   // 100 mm beside the blank now
    stock_flush();
    EXPECT_EQ(stock.removed_mm3, before);
}

int32_t tag_of_line(void) { return (3 << 21) | 17; }
bool always_rapid(void) { return true; }

TEST_F(CutTest, RapidCutsAreToldEightTimesAndAllCounted)
{
    place_block(40, 20, 10, 0.1);
    stock_hook.exec_tag = tag_of_line;
    stock_hook.rapid = always_rapid;
    double a[3] = {-15, 0, 9}, b[3] = {15, 0, 9};
    move(a, b, 3000, 2400);
    stock_flush();
    EXPECT_GT(stock.rapid_cuts, 8u);
    EXPECT_NEAR(stock.rapid_mm3, stock.removed_mm3, 1e-9);
    std::string t = trace_text();
    int told = 0;
    for (size_t at = t.find("cut in a rapid move "); at != std::string::npos; at = t.find("cut in a rapid move ", at + 1)) {
        told++;
        EXPECT_NE(t.find("(line 3:17)", at), std::string::npos);
    }
    EXPECT_EQ(told, 8);
}

TEST_F(CutTest, LiveChunksAreTwoPointsClosedByLengthOrTime)
{
    place_block(40, 20, 10, 0.02);
    stock_set_fidelity(1);
    // 1280 steps of 2^-7 mm: 0.5 mm is 64 steps; fast (20 chunks by length) or slow (by time).
    struct {
        uint64_t dt;
        uint64_t cuts;
        double v;
    } cases[] = {{2400, 20, -4}, {240000, 640, 4}};
    for (auto &c : cases) {
        uint64_t before = stock_cut_count();
        double a[3] = {-5, c.v, 9}, b[3] = {5, c.v, 9};
        static int most;
        most = 0;
        move(a, b, 1280, c.dt, [](int) {
            double pts[512][3];
            most = std::max(most, stock_chunk_points(pts, 512));
        });
        EXPECT_LE(most, 2);
        EXPECT_EQ(stock_cut_count() - before, c.cuts) << c.dt;
        stock_flush();
    }
    EXPECT_EQ(stock_fidelity_parse("Live"), -1);
    EXPECT_EQ(stock_fidelity_parse("live"), 1);
    EXPECT_EQ(stock_fidelity_parse("batch"), 0);
    EXPECT_STREQ(stock_fidelity_name(0), "batch");
}

TEST_F(CutTest, SixtyFourCollinearPointsMergeAndTheNextStartsAPoint)
{
    place_block(40, 20, 10, 0.02);
    double a[3] = {-5, 0, 12}, b[3] = {-5 + 65 * 0.0009765625, 0, 12};
    move(a, b, 65, 100);
    EXPECT_EQ(pending(), 2);
    EXPECT_EQ(stock_chunk_merged(), 64);
    double c[3] = {b[0] + 0.0009765625, 0, 12};
    move(b, c, 1, 100);
    EXPECT_EQ(pending(), 3);
    EXPECT_EQ(stock_chunk_merged(), 0);
}

// Six steps along u, step k lifted 0.9 of the tolerance: every point merges. The seventh ends
// half the tolerance low, which tilts the segment enough to leave only the lifted point outside,
// wherever it sits among the merged ones.
TEST_F(CutTest, OnePointOutsideTheToleranceKeepsTheNextPoint)
{
    place_block(40, 20, 10, 0.02);
    const double w = 0.0025;   // ideal drives
    for (int lifted : {0, 2, 3, 4, 5}) {
        stock_cut_reset();
        double prev[3] = {-5, 0, 12};
        for (int k = 1; k <= 6; k++) {
            double p[3] = {-5 + 0.01 * k, k == lifted ? 0.9 * w : 0, 12};
            move(prev, p, 1, 100);
            memcpy(prev, p, sizeof p);
        }
        ASSERT_EQ(pending(), 2) << lifted;
        ASSERT_EQ(stock_chunk_merged(), 5) << lifted;
        double t[3] = {-5 + 0.07, -0.5 * w, 12};
        move(prev, t, 1, 100);
        EXPECT_EQ(pending(), lifted ? 3 : 2) << lifted;
        EXPECT_EQ(stock_chunk_merged(), lifted ? 0 : 6) << lifted;
    }
}

bool spindle_12000(double *speed, bool *ccw)
{
    *speed = 12000, *ccw = false;
    return true;
}

TEST_F(CutTest, ToothStepChunksSpanOneToothPeriod)
{
    place_block(40, 20, 10, 0.02);
    stock_hook.spindle = spindle_12000;
    stock_force_step(1);
    // Time: 60,000 ticks at 12,000 rpm and 2 flutes.
    double a[3] = {-5, 0, 12}, b[3] = {-5, 0.0001 * 60, 12};
    static int at_59, at_60;
    move(a, b, 60, 1000, [](int k) {
        double pts[512][3];
        if (k == 58) at_59 = stock_chunk_points(pts, 512);
        if (k == 59) at_60 = stock_chunk_points(pts, 512);
    });
    EXPECT_GT(at_59, 1);
    EXPECT_EQ(at_60, 1);
    // Length: 0.05 mm, here after 7 steps of 2^-7 mm.
    double c[3] = {b[0], b[1] + 7 * 0.0078125, 12};
    static int at_6, at_7;
    move(b, c, 7, 10, [](int k) {
        double pts[512][3];
        if (k == 5) at_6 = stock_chunk_points(pts, 512);
        if (k == 6) at_7 = stock_chunk_points(pts, 512);
    });
    EXPECT_GT(at_6, 1);
    EXPECT_EQ(at_7, 1);
}

TEST_F(CutTest, StandingStillCutsThePendingChunk)
{
    place_block(40, 20, 10, 0.02);
    double a[3] = {-5, 0, 9}, b[3] = {-4.9, 0, 9};
    move(a, b, 10, 2400);
    ASSERT_GT(pending(), 1);
    EXPECT_EQ(stock.removed_mm3, 0);
    sim_run(sim.now + 60 * SIM_MS, nullptr);
    EXPECT_EQ(pending(), 1);
    EXPECT_GT(stock.removed_mm3, 0);
    EXPECT_EQ(stock.cutting, 0);
}

// ---- bad input and memory -------------------------------------------------------------------------

TEST_F(CutTest, MotionWithoutAWorkpieceOrFarOffCutsNothing)
{
    double a[3] = {0, 0, 0}, b[3] = {1, 0, 0};
    move(a, b, 10, 2400);   // no workpiece: nothing happens
    stock_flush();
    place_block(60, 20, 10, 0.1);   // three tiles along u
    double fa[3] = {500, -700, 2}, fb[3] = {520, -690, 2};
    move(fa, fb, 100, 2400);
    stock_flush();
    for (int k = 0; k < stock_tx * stock_ty; k++) EXPECT_EQ(stock_tiles[k].top, nullptr) << k;   // far off: no tile
    // Across a corner from far outside: the window stays in the grid.
    double ca[3] = {-60, -40, 5}, cb[3] = {-29.5, -9.5, 5};
    move(ca, cb, 50, 2400);
    stock_flush();
    EXPECT_GT(stock.removed_mm3, 0);
    ASSERT_EQ(stock_tx * stock_ty, 3);
    EXPECT_NE(stock_tiles[0].top, nullptr);   // only the corner's tile
    EXPECT_EQ(stock_tiles[1].top, nullptr);
    EXPECT_EQ(stock_tiles[2].top, nullptr);
}

TEST_F(CutTest, RowsThatCannotBeListedStayUncutAndMemoryIsReported)
{
    place_block(40, 20, 10, 0.02);
    sweep_list_cap(1000);
    double a[3] = {-5, 0, 9}, b[3] = {-4, 0, 9};
    move(a, b, 100, 2400);
    stock_flush();
    EXPECT_EQ(stock.removed_mm3, 0);
    EXPECT_TRUE(stock_out_of_memory());
    sweep_list_cap(SIZE_MAX);
    move(b, a, 100, 2400);
    stock_flush();
    EXPECT_GT(stock.removed_mm3, 0);
}

// ---- threads --------------------------------------------------------------------------------------

std::vector<float> cut_tops(bool alone)
{
    place_block(20, 20, 10, 0.02);
    pool_alone(alone);
    double pts[][3] = {{-6, -3, 12}, {-6, -3, 8.5}, {6, 2, 8}, {-2, 5, 7.5}, {-6, -3, 8.5}};
    for (int k = 0; k + 1 < 5; k++) {
        const int n = 400;
        for (int s = 0; s < n; s++) {
            double p[3], q[3];
            for (int c = 0; c < 3; c++)
                p[c] = pts[k][c] + (pts[k + 1][c] - pts[k][c]) * s / n, q[c] = pts[k][c] + (pts[k + 1][c] - pts[k][c]) * (s + 1) / n;
            stock_move(p, q, sim.now, sim.now + 2400);
            sim.now += 2400;
        }
    }
    stock_flush();
    pool_alone(false);
    std::vector<float> out;
    for (int t = 0; t < stock_tx * stock_ty; t++)
        if (stock_tiles[t].top) out.insert(out.end(), stock_tiles[t].top, stock_tiles[t].top + STOCK_TILE_CELLS);
    return out;
}

TEST_F(CutTest, AnyNumberOfThreadsCutsTheSameBytes)
{
    load_archive(R"({"cutting":{"chunk_mm":5}})");   // chunks big enough for the pool
    std::vector<float> one = cut_tops(true);
    double v1 = stock.removed_mm3;
    std::vector<float> many = cut_tops(false);
    ASSERT_FALSE(one.empty());
    EXPECT_EQ(stock.removed_mm3, v1);
    ASSERT_EQ(one.size(), many.size());
    EXPECT_EQ(memcmp(one.data(), many.data(), one.size() * sizeof(float)), 0);
}

// ---- the parts above the cutter -------------------------------------------------------------------

TEST_F(CutTest, AHolderScrapingTheTopForSecondsCountsOneHit)
{
    place_block(40, 20, 10, 0.1);
    plant_cfg.n_spindle_parts = 2;
    plant_cfg.spindle_parts[1] = spindle_part{"holder", 10, 20, 60};
    // The tip 20.05 mm under the top would put the holder 0.05 into it.
    double a[3] = {-15, 0, -10.05}, b[3] = {15, 0, -10.05};
    move(a, b, 30000, 2400);   // 3 s
    stock_flush();
    EXPECT_EQ(stock.holder_hits, 1u);
    EXPECT_STREQ(stock.holder_hit, "holder");
    plant_cfg.n_spindle_parts = 0;
}

TEST_F(CutTest, BlankPointsMapBackToTheMachine)
{
    setup_spec_t b = blank_of(STOCK_KIND_BLOCK, 30, 20, 10);
    stock_pose_t pose = {100, 50, 0.3, -40};
    char msg[200];
    ASSERT_TRUE(stock_place(&b, &pose, nullptr, msg, sizeof msg, 0.5)) << msg;
    plant_cfg.tool_extra_mm = 12;
    double m[3] = {93.5, 58.25, -31}, l[3], back[3];
    local_tip(m, l);
    machine_of(l, back);
    for (int c = 0; c < 3; c++) EXPECT_NEAR(back[c], m[c], 1e-9);
    plant_cfg.tool_extra_mm = 0;
}

}   // namespace

namespace {

bool spindle_12000_ccw(double *speed, bool *ccw)
{
    *speed = 12000, *ccw = true;
    return true;
}

struct EvalTest : CutTest {
    // From x -25 to 0 at height z and y offset, 0.01 mm each 100 us (fz 0.25 at 12,000 rpm).
    void pass(double y, double z, uint64_t dt = 2400)
    {
        double a[3] = {-25, y, z}, b[3] = {0, y, z};
        move(a, b, 2500, dt);
    }
};

TEST_F(EvalTest, FullWidthPassIsASlot)
{
    place_block(40, 20, 10, 0.02);
    stock_hook.spindle = spindle_12000;
    pass(0, 9);
    const stock_cut_t &c = stock.last_cut;
    EXPECT_EQ(c.milling, 's');
    EXPECT_EQ(c.phi_in, 0);
    EXPECT_EQ(c.phi_out, M_PI);
    EXPECT_NEAR(c.ap, 1, 1e-6);
    EXPECT_NEAR(c.ae, 6, 0.02);
    EXPECT_NEAR(c.fz, 0.25, 1e-9);
    EXPECT_EQ(c.tooth, 1);
    EXPECT_GT(c.torque, 0);
    EXPECT_NEAR(c.power, c.torque * 12000 * 2 * M_PI / 60, 1e-9);
    EXPECT_NEAR(c.tpf_hz, 400, 1e-9);
    EXPECT_GT(c.amp_n[0], 0);
    EXPECT_EQ(c.root_mpa, 0);   // no compliance data: no fluted length for the kernel's moment
    EXPECT_GT(stock.max_force, 0);
    EXPECT_EQ(stock.peak_cut.milling, 's');
}

TEST_F(EvalTest, LeftEdgePassIsUpMillingAndDownWithTheSpindleReversed)
{
    place_block(40, 20, 10, 0.02);
    stock_hook.spindle = spindle_12000;
    pass(-12, 9);   // the tool's left 1 mm in the blank
    EXPECT_EQ(stock.last_cut.milling, 'u');
    EXPECT_NEAR(stock.last_cut.ae, 1, 0.03);
    EXPECT_EQ(stock.last_cut.phi_in, 0);
    EXPECT_NEAR(stock.last_cut.phi_out, acos(1 - stock.last_cut.ae / 3), 1e-12);
    double fy_up = stock.last_cut.fy;
    stock_hook.spindle = spindle_12000_ccw;
    pass(-11, 8);
    EXPECT_EQ(stock.last_cut.milling, 'd');
    EXPECT_NEAR(stock.last_cut.phi_out, M_PI, 1e-12);
    EXPECT_NE(fy_up, 0);
}

TEST_F(EvalTest, SteepDescentIsAPlungeWithThePlungeEnergy)
{
    place_block(40, 20, 10, 0.02);
    stock_hook.spindle = spindle_12000;
    double a[3] = {0, 0, 10.5}, b[3] = {0.01, 0, 9.5};
    move(a, b, 100, 2400);
    stock_flush();
    const stock_cut_t &c = stock.last_cut;
    EXPECT_EQ(c.milling, 'p');
    EXPECT_GT(c.mrr, 0);
    EXPECT_NEAR(c.power, c.mrr * 2.4, 1e-9 * c.power);
    EXPECT_NEAR(c.kc, 2.4, 1e-9);
    EXPECT_EQ(c.amp_n[0], 0);
}

TEST_F(EvalTest, StandingSpindleAndJam)
{
    place_block(40, 20, 10, 0.02);
    pass(0, 9.5);
    EXPECT_EQ(stock.last_cut.torque, 0);
    EXPECT_EQ(stock.last_cut.fx, 0);
    EXPECT_GT(stock.stopped_cuts, 1u);
    std::string t = trace_text();
    size_t at = t.find("cut with the spindle standing ");
    EXPECT_NE(at, std::string::npos) << t;
    EXPECT_EQ(t.find("cut with the spindle standing", at + 1), std::string::npos);
    stock_hook.spindle = spindle_12000;
    pass(0, 8, 200);   // 1.2 m/s: 3 mm per tooth
    EXPECT_GT(stock.jams, 0u);
    EXPECT_LE(stock.last_cut.torque, 3);
    EXPECT_NE(trace_text().find("cut jam: 12000 rpm, "), std::string::npos);
}

TEST_F(EvalTest, CurvatureFactorLowersTheFeedInUpMillingOnALeftTurn)
{
    place_block(40, 20, 10, 0.02);
    stock_hook.spindle = spindle_12000;
    // Up milling 1 mm wide and deep, 100 mm/s: 0.25 mm per tooth on a straight path.
    static const double pts[2][3] = {{0, 0, 9}, {1, 0, 9}};
    eval_in in = {};
    in.V = 1, in.dt = 0.01, in.path = 1, in.pts = pts, in.n = 2;
    // The volume accounts for ten times the straight feed, so no raise is cut short by it.
    in.band[0] = 2.01, in.band[1] = 2.99, in.ap = 1, in.vol = 10, in.len = 1, in.dir[0] = 1;
    const double cases[][2] = {{0, 1}, {0.1, -1}, {-0.1, 2}, {100, 0.001}, {-100, 10}};   // kappa, then how fz goes
    kernel_groups(pts, 2, in.dir);   // a chunk of its own, no contact of an earlier one
    for (const auto &k : cases) {
        in.kappa = k[0];
        stock_eval(&in);
        const stock_cut_t &c = stock.last_cut;
        ASSERT_EQ(c.milling, 'u');
        if (k[1] == -1)
            EXPECT_LT(c.fz, 0.25);
        else if (k[1] == 2)
            EXPECT_GT(c.fz, 0.25);
        else
            EXPECT_NEAR(c.fz, 0.25 * k[1], 1e-12) << k[0];
    }
    stock_hook.spindle = spindle_12000_ccw;   // the band mirrors: down milling
    in.kappa = 0;
    stock_eval(&in);
    EXPECT_EQ(stock.last_cut.milling, 'd');
}

// A wall lap of a 6 mm cutter in a 6.6 mm hole: the arc of its centre is 0.3 mm round, so the
// curvature factor alone would make the chips ten times thicker than the removed volume allows,
// and the spindle stall on a light finishing cut.
TEST_F(EvalTest, CurvatureFactorRaisesTheFeedOnlyAsFarAsTheVolumeGoes)
{
    place_block(40, 20, 10, 0.02);
    stock_hook.spindle = spindle_12000;
    static const double pts[2][3] = {{0, 0, 9}, {1, 0, 9}};
    eval_in in = {};
    in.V = 1, in.dt = 0.01, in.path = 1, in.pts = pts, in.n = 2;
    in.band[0] = 2.01, in.band[1] = 2.99, in.ap = 1, in.len = 1, in.dir[0] = 1, in.kappa = -100;
    // Removed volume over path, depth and width, then the feed per tooth that follows.
    const double cases[][2] = {{1, 0.25}, {0.5, 0.25}, {3, 0.75}, {40, 2.5}};
    kernel_groups(pts, 2, in.dir);
    for (const auto &k : cases) {
        in.vol = k[0];
        stock_eval(&in);
        EXPECT_NEAR(stock.last_cut.fz, k[1], 1e-12) << k[0];
    }
    // Short chunks on a tight arc count too; one with no length for the volume keeps the factor.
    in.vol = 0.03, in.len = 0.03;
    stock_eval(&in);
    EXPECT_NEAR(stock.last_cut.fz, 0.25, 1e-12);
    in.vol = 1, in.len = 0;
    stock_eval(&in);
    EXPECT_NEAR(stock.last_cut.fz, 2.5, 1e-12);
    // The depth noted 1 mm, the tool's contact 3 mm deep: the volume is spread over the contact.
    in.vol = 3, in.len = 1;
    kernel_note(0, 0.5, 2.5, false, in.dir, 9, 12);
    stock_eval(&in);
    EXPECT_NEAR(stock.last_cut.fz, 0.25, 1e-12);
}

}   // namespace

namespace {

TEST_F(EvalTest, DeepestSideCutKeepsTheWallError)
{
    place_block(40, 20, 10, 0.02);
    stock_hook.spindle = spindle_12000;
    stock_comp_t c0 = stock_comp;
    stock_comp = stock_comp_t{};
    stock_comp.on = 1, stock_comp.tool_e_n_mm2 = 6e5, stock_comp.flute_core = 0.8, stock_comp.flute_length_d = 2.5;
    static const double pts[2][3] = {{0, 0, 9}, {1, 0, 9}};
    eval_in in = {};
    in.V = 1, in.dt = 0.01, in.path = 1, in.pts = pts, in.n = 2;
    in.band[0] = 2.01, in.band[1] = 2.99, in.ap = 1, in.vol = 1, in.len = 1, in.dir[0] = 1;
    stock_eval(&in);
    const stock_wall_t *w = stock_wall();
    ASSERT_TRUE(w->valid);
    EXPECT_EQ(w->ap, 1);
    EXPECT_NE(w->force_n, 0);
    EXPECT_EQ(w->z[10], 1);
    EXPECT_GT(w->err[0], w->err[10]);   // the tip bends furthest
    EXPECT_NEAR(w->err[5], beam_unit(0.5, 0.5) * fabs(w->force_n), 1e-12);
    in.ap = 0.5, in.vol = 0.5;   // shallower: kept
    stock_eval(&in);
    EXPECT_EQ(stock_wall()->ap, 1);
    char *text = nullptr;
    size_t len = 0;
    FILE *f = open_memstream(&text, &len);
    stock_summary(f);
    fclose(f);
    char err5[32];
    snprintf(err5, sizeof err5, "%.3f", w->err[5] * 1000);
    std::string sum(text);
    free(text);
    size_t at = sum.find(", \"wall_error\": {\"ap_mm\": 1.0000, \"force_n\": ");
    ASSERT_NE(at, std::string::npos) << sum;
    std::string wall = sum.substr(at);
    EXPECT_NE(wall.find("\"z_mm\": [0.000, 0.100, 0.200"), std::string::npos) << wall;
    EXPECT_NE(wall.find(std::string(", ") + err5 + ","), std::string::npos) << wall;   // err_um: the errors in um
    stock_remove();
    EXPECT_FALSE(stock_wall()->valid);
    stock_comp = c0;
}

}   // namespace

namespace {

// Along an arc of radius R at y -5 (counter-clockwise when ccw), 0.01 mm a step; the mean
// curvature seen after each 50 steps once the trail is laid.
double arc_kappa(double R, bool ccw)
{
    double prev[3] = {0, -5, 9}, sum = 0;
    int n = 0;
    for (int k = 1; k <= 1000; k++) {
        double a = k * 0.01 / R, q[3] = {R * sin(a), -5 + (ccw ? 1 : -1) * R * (1 - cos(a)), 9};
        stock_move(prev, q, sim.now, sim.now + 2400);
        sim.now += 2400;
        memcpy(prev, q, sizeof prev);
        if (k > 200 && k % 50 == 0) sum += stock_kappa(), n++;
    }
    return sum / n;
}

TEST_F(CutTest, GentleArcsHaveTheirCurvatureWithTheSign)
{
    place_block(40, 20, 10, 0.1);   // coarse: the cells do not matter here
    uint8_t modelled = drive_cfg.modelled;
    drive_cfg.modelled = 1;   // merged to 0.1 um: the chunk keeps points along the arc
    for (double R : {5.0, 20.0, 50.0}) {
        stock_cut_reset();
        EXPECT_NEAR(arc_kappa(R, true), 1 / R, 0.1 / R) << R;
        stock_cut_reset();
        EXPECT_NEAR(arc_kappa(R, false), -1 / R, 0.1 / R) << R;
    }
    // Ideal drives merge to 2.5 um: a chunk along a 50 mm arc is one chord of half a millimetre,
    // too short a walk to see a bend.
    drive_cfg.modelled = 0;
    stock_cut_reset();
    EXPECT_EQ(arc_kappa(50, true), 0);
    drive_cfg.modelled = modelled;
}

// Turning the blank over keeps its place on the table, but the chunk, the trail and the cuts
// behind the tool belong to the side that was up: the cut after the turn starts afresh, and a
// straight step on from an arc shows no bend.
TEST_F(CutTest, ATurnedBlankForgetsThePathCutOnItsOtherSide)
{
    place_block(40, 20, 10, 0.1);
    uint8_t modelled = drive_cfg.modelled;
    drive_cfg.modelled = 1;
    EXPECT_NEAR(arc_kappa(5, true), 0.2, 0.02);
    stock_flush();
    stock_flip();
    EXPECT_EQ(pending(), 0);
    double a = 2, end[3] = {5 * sin(a), -5 + 5 * (1 - cos(a)), 9};   // where the arc ended
    double on[3] = {end[0] + 0.2 * cos(a), end[1] + 0.2 * sin(a), 9};  // along its tangent
    double removed = stock.removed_mm3;
    move(end, on, 20, 2400);
    stock_flush();
    EXPECT_GT(stock.removed_mm3, removed);   // the arc's groove went under: the new top is whole here
    EXPECT_EQ(stock_kappa(), 0);
    drive_cfg.modelled = modelled;
}

}   // namespace
