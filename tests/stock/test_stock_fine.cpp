// Fine regions: the fit check, creation with the material carried over, replacement, removal,
// the resolution query, and cutting them.
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "foundation/pool.h"
#include "machine/machine.h"
#include "sim/sim.h"
#include "sim/trace.h"
#include "stock/stock_cut.h"
#include "stock_util.h"

namespace {

// Each test gets a fresh simulation, a cutting configuration and the "flat 2 n2" tool; TearDown
// undoes what tests change, including the block cap, the cellwise switch and the configuration,
// which it loads back with chunk_mm 0.5 and the runout envelope on.
struct FineTest : ::testing::Test {
    char *events = nullptr;
    size_t events_len = 0;
    char msg[400] = "";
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
        // Trace events go to an in-memory stream so that trace_text can search the messages the
        // refine calls print.
        trace.event_file = open_memstream(&events, &events_len);
        mount("flat 2 n2");
    }
    void TearDown() override
    {
        stock_remove();
        fine_blocks_cap(SIZE_MAX);
        fine_cellwise(-1);
        // The stream must be closed before events is freed: until fclose the stream owns the
        // buffer and may move it.
        fclose(trace.event_file);
        trace.event_file = nullptr;
        free(events);
        load_archive(R"({"cutting":{"chunk_mm":0.5,"runout":{"envelope":true}}})");
    }
    void mount(const char *spec) { ASSERT_TRUE(stock_set_tool(spec, msg, sizeof msg)) << msg; }
    // A block of 20 x 20 x 10 mm, its frame on the machine's, bottom at z 0.
    void place_block(double cell = 0.1)
    {
        setup_spec_t b = blank_of(STOCK_KIND_BLOCK, 20, 20, 10);
        stock_pose_t pose = {0, 0, 0, 0};
        ASSERT_TRUE(stock_place(&b, &pose, nullptr, msg, sizeof msg, cell)) << msg;
    }
    std::string trace_text(void)
    {
        // Without this fflush, events and events_len may not yet hold the latest messages.
        fflush(trace.event_file);
        return std::string(events, events_len);
    }
    // Splits a to b into n equal segments of 2400 time units each, queued back to back; tops are
    // read only after the flush. For example, -10 to 10 with n 400 gives 0.05 mm steps.
    void move(const double a[3], const double b[3], int n)
    {
        for (int k = 0; k < n; k++) {
            double p[3], q[3];
            // p and q use the same formula at k/n and (k+1)/n, so each segment starts exactly
            // where the last one ended.
            for (int c = 0; c < 3; c++) p[c] = a[c] + (b[c] - a[c]) * k / n, q[c] = a[c] + (b[c] - a[c]) * (k + 1) / n;
            stock_move(p, q, sim.now, sim.now + 2400);
            sim.now += 2400;
        }
        stock_flush();
    }
    bool set(const char *id, double x0, double x1, double y0, double y1, double cell)
    {
        return stock_refine_set(id, msg, sizeof msg, x0, x1, y0, y1, cell);
    }
};

// The top of a region's cell holding the blank-frame point.
float top_at(int index, double u, double v)
{
    // Maps (u, v) to a cell by flooring its offset from the region's corner over the cell size,
    // then indexes row by row. For example, a region from -2 at 0.02 mm puts u 0 in column floor(2
    // / 0.02) = 100. It returns NaN when no region has that index.
    const stock_fine_t *f;
    if (!stock_refine_get(index, &f, nullptr, nullptr, nullptr, nullptr, nullptr)) return NAN;
    int i = (int)floor((u - f->u_min) / f->cell), j = (int)floor((v - f->v_min) / f->cell);
    return f->top[(size_t)j * f->nx + i];
}

TEST_F(FineTest, TheDirectiveRegionAndItsLimits)
{
    ASSERT_TRUE(setup_stock_spec("50,150,25,125,-60,-80,0.1", msg, sizeof msg)) << msg;
    EXPECT_EQ(stock_refine_res_over(0, 200, 0, 150), 0);   // no regions
    ASSERT_TRUE(stock_refine(msg, sizeof msg, 90, 110, 65, 85, 0.05)) << msg;
    EXPECT_NE(trace_text().find("stock refined 400 x 400 cells of 0.05 mm"), std::string::npos) << trace_text();
    EXPECT_TRUE(stock_refine_set("named", msg, sizeof msg, 60, 61, 30, 31, 0.01)) << msg;
    EXPECT_NE(trace_text().find("stock refined named: 100 x 100 cells of 0.01 mm"), std::string::npos);
    EXPECT_TRUE(stock_refine_remove("named"));
    // 20 / 0.05 = 400 cells a side, so 400 x 400 = 160000: only the directive region is left after
    // "named" is removed.
    EXPECT_EQ(stock_refine_cells(), 160000);
    EXPECT_EQ(stock_refine_res_over(100, 101, 70, 71), 0.05);
    EXPECT_EQ(stock_refine_res_over(50, 60, 30, 40), 0);
    double box[4];
    ASSERT_TRUE(stock_refine_get(0, nullptr, box, nullptr, nullptr, nullptr, nullptr));
    EXPECT_NEAR(box[0], 90, 1e-9);
    EXPECT_NEAR(box[3], 85, 1e-9);
    // 100 mm at 0.005 mm is 20000 cells a side, 400 million in all, over the 25 million a region
    // may take.
    EXPECT_FALSE(stock_refine(msg, sizeof msg, 50, 150, 25, 125, 0.005));
    EXPECT_STREQ(msg, "finer region %refine would take 400000000 cells (100.00 x 100.00 mm at 0.005 mm) - one region "
                      "may take at most 25000000 (about 100 MB): make it smaller, or its cells coarser (0.02 mm or "
                      "coarser here)");
    EXPECT_EQ(stock_refine_count(), 1);   // the refusal left the region
    // An all-zero box and cell clears every region, and it still returns true when there are none.
    EXPECT_TRUE(stock_refine(msg, sizeof msg, 0, 0, 0, 0, 0));
    EXPECT_EQ(stock_refine_count(), 0);
    EXPECT_EQ(stock_refine_cells(), 0);
    EXPECT_TRUE(stock_refine(msg, sizeof msg, 0, 0, 0, 0, 0));   // none left: still true
    stock_remove();
    EXPECT_EQ(stock_refine_res_over(0, 200, 0, 150), 0);
}

TEST_F(FineTest, IdsCellsAndPlace)
{
    stock_refine_fit_t fit;
    // Without a workpiece the fit check returns 0 and names the region in its message.
    EXPECT_EQ(stock_refine_fit(&fit, "a", 0, -1, 1, -1, 1, 0.01), 0);
    EXPECT_STREQ(fit.message, "finer region a: no workpiece on the table");
    place_block();
    // Ids of 63 characters pass, while ids of 64 characters and empty ids are refused.
    std::string id63(63, 'x'), id64(64, 'x');
    EXPECT_TRUE(set(id63.c_str(), -1, 0, -1, 0, 0.05)) << msg;
    EXPECT_FALSE(set(id64.c_str(), -1, 0, -1, 0, 0.05));
    EXPECT_STREQ(msg, "a finer region needs an id of 1 to 63 characters");
    EXPECT_FALSE(set("", -1, 0, -1, 0, 0.05));
    // 0.001 mm is the finest cell accepted; 0.0009 is refused, and so is a cell equal to the
    // workpiece's 0.1 mm.
    EXPECT_TRUE(set("fine", 0, 1, 0, 1, 0.001)) << msg;
    EXPECT_FALSE(set("finer", 0, 1, 0, 1, 0.0009));
    EXPECT_STREQ(msg, "finer region finer: cells of 0.0009 mm - they must be finer than the workpiece's own (0.1 mm) "
                      "and no finer than 0.001 mm (the twin's simulation resolution there, not the machine's accuracy)");
    EXPECT_FALSE(set("same", 0, 1, 0, 1, 0.1));
    EXPECT_FALSE(set("off", 30, 40, 0, 1, 0.01));
    EXPECT_STREQ(msg, "finer region off is not on the workpiece (less than one 0.01 mm cell of it is)");
    // The blank ends at x 10, so 9.5 to 12 keeps 0.5 mm, or 50 columns of 0.01 mm; it is the third
    // region, index 2.
    EXPECT_TRUE(set("edge", 9.5, 12, 0, 1, 0.01)) << msg;   // clipped to the blank
    int nx;
    ASSERT_TRUE(stock_refine_get(2, nullptr, nullptr, nullptr, nullptr, &nx, nullptr));
    EXPECT_EQ(nx, 50);
    EXPECT_EQ(stock_refine_count(), 3);
    // The whole 20 x 20 mm top at 0.002 mm is 10000 x 10000 = 100 million cells: refused with code
    // 2 and room 25000000.
    EXPECT_EQ(stock_refine_fit(&fit, "big", 0, -10, 10, -10, 10, 0.002), 0);
    EXPECT_EQ(fit.code, 2);
    EXPECT_EQ(fit.room, 25000000);
}

TEST_F(FineTest, SixtyFourRegionsAtMostAndReplacementKeepsItsPlace)
{
    place_block();
    char id[8];
    for (int k = 0; k < 64; k++) {
        snprintf(id, sizeof id, "r%d", k);
        // Each region is 0.2 x 0.2 mm at 0.05 mm, 4 x 4 = 16 cells, and they are spaced 0.25 mm
        // apart from x -9 up to 6.95.
        ASSERT_TRUE(set(id, -9 + k * 0.25, -8.8 + k * 0.25, 0, 0.2, 0.05)) << msg;
    }
    stock_refine_fit_t fit;
    EXPECT_EQ(stock_refine_fit(&fit, "r64", 0, 0, 1, 0, 1, 0.05), 0);
    EXPECT_EQ(fit.code, 4);
    EXPECT_EQ(fit.room, 64);
    EXPECT_FALSE(set("r64", 0, 1, 0, 1, 0.05));
    EXPECT_STREQ(msg, "finer region r64: at most 64 regions at once - remove some first (refine remove)");
    // Replacing r10 keeps index 10 even at the limit; at 1 x 1 mm it holds 20 x 20 = 400 cells,
    // hence 63 * 16 + 400.
    EXPECT_TRUE(set("r10", 0, 1, 0, 1, 0.05)) << msg;
    const stock_fine_t *f;
    ASSERT_TRUE(stock_refine_get(10, &f, nullptr, nullptr, nullptr, nullptr, nullptr));
    EXPECT_STREQ(f->id, "r10");
    EXPECT_EQ(f->nx, 20);
    EXPECT_EQ(stock_refine_cells(), 63 * 16 + 400);
    // A second removal of the same id fails.
    EXPECT_TRUE(stock_refine_remove("r0"));
    EXPECT_FALSE(stock_refine_remove("r0"));
    ASSERT_TRUE(stock_refine_get(9, &f, nullptr, nullptr, nullptr, nullptr, nullptr));
    EXPECT_STREQ(f->id, "r10");   // the later ones moved down in order
    EXPECT_EQ(stock_refine_count(), 63);
}

TEST_F(FineTest, CutsAndCarriesTheMaterialOver)
{
    place_block();
    ASSERT_TRUE(set("a", -2, 2, -2, 2, 0.02)) << msg;
    EXPECT_EQ(top_at(0, 0, 0), 10);
    double a[3] = {-10, 0, 8}, b[3] = {10, 0, 8};
    // With the test's 2 mm slot, the 4 mm the slot crosses inside the region gives 4 * 2 * 2 = 16
    // mm3 removed; v 1.5 lies outside the slot and keeps its top of 10.
    move(a, b, 400);   // a 2 mm slot, 2 mm deep, across the region
    EXPECT_EQ(top_at(0, 0, 0), 8);
    EXPECT_EQ(top_at(0, 0, 1.5), 10);
    const stock_fine_t *f;
    ASSERT_TRUE(stock_refine_get(0, &f, nullptr, nullptr, nullptr, nullptr, nullptr));
    EXPECT_NEAR(f->removed_mm3, 4 * 2 * 2, 0.3);
    // Moved over: its own heights where it overlaps, the cut coarse cells and the blank elsewhere.
    ASSERT_TRUE(set("a", -1, 3, -2, 2, 0.02)) << msg;
    EXPECT_EQ(top_at(0, 0, 0), 8);
    EXPECT_EQ(top_at(0, 2.5, 0), 8);
    EXPECT_EQ(top_at(0, 2.5, 1.5), 10);
    EXPECT_EQ(stock_refine_count(), 1);
}

TEST_F(FineTest, FineCuttingEdgeCases)
{
    place_block();
    ASSERT_TRUE(set("a", -2, 2, -2, 2, 0.02)) << msg;
    ASSERT_TRUE(stock_refine_get(0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr));
    // A mutable pointer to the region is taken so that fine_cut can be called directly and the
    // tops compared after later cuts.
    stock_fine_t *f = &fines[0];
    double above[2][3] = {{-1, 0, 10.5}, {1, 0, 10.5}};
    // This segment runs at z 10.5, above the block's top of 10, and it returns 0.
    EXPECT_EQ(fine_cut(f, above, 2, 1, -1, 1, 0, 0), 0);   // above the region's material
    double a[3] = {0, 0, 12}, b[3] = {0, 0, -3};
    move(a, b, 300);   // through the blank's bottom
    EXPECT_EQ(top_at(0, 0, 0), 0);
    // The plunge ends 3 mm below the bottom, yet no top goes below 0.
    for (int k = 0; k < f->nx * f->ny; k++) ASSERT_GE(f->top[k], 0);
    std::vector<float> before(f->top, f->top + (size_t)f->nx * f->ny);
    mount("tslot 10 t2 d4");
    double c[3] = {-10, 1, 5}, d[3] = {10, 1, 5};
    double removed = stock.removed_mm3;
    move(c, d, 400);
    EXPECT_GT(stock.removed_mm3, removed);   // the coarse grid was cut
    EXPECT_EQ(memcmp(before.data(), f->top, before.size() * sizeof(float)), 0);
}

TEST_F(FineTest, ARegionWithoutBlockArraysStillCuts)
{
    place_block();
    // With the cap at 0, the region is created without block arrays, yet it cuts the same 16 mm3
    // as with them.
    fine_blocks_cap(0);
    ASSERT_TRUE(set("a", -2, 2, -2, 2, 0.02)) << msg;
    const stock_fine_t *f;
    ASSERT_TRUE(stock_refine_get(0, &f, nullptr, nullptr, nullptr, nullptr, nullptr));
    EXPECT_EQ(f->blk_max, nullptr);
    double a[3] = {-10, 0, 8}, b[3] = {10, 0, 8};
    move(a, b, 400);
    EXPECT_EQ(top_at(0, 0, 0), 8);
    EXPECT_NEAR(f->removed_mm3, 16, 0.3);
}

// Places a fresh block and region, picks the cut method and threading, runs the same four-leg path
// of 400 segments per leg, and returns a copy of the region's tops. pool_alone is set back to
// false before it returns.
std::vector<float> fine_tops(bool alone, int cellwise)
{
    char msg[400];
    setup_spec_t blank = blank_of(STOCK_KIND_BLOCK, 20, 20, 10);
    stock_pose_t pose = {0, 0, 0, 0};
    EXPECT_TRUE(stock_place(&blank, &pose, nullptr, msg, sizeof msg, 0.1)) << msg;
    EXPECT_TRUE(stock_refine_set("a", msg, sizeof msg, -5, 5, -5, 5, 0.02)) << msg;
    fine_cellwise(cellwise);
    pool_alone(alone);
    // The path plunges from 12 to 8.5 at (-6, -3), outside the -5..5 region, then crosses it at
    // varying depths and returns to where it started.
    double pts[][3] = {{-6, -3, 12}, {-6, -3, 8.5}, {6, 2, 8}, {-2, 5, 7.5}, {-6, -3, 8.5}};
    for (int k = 0; k + 1 < 5; k++)
        for (int s = 0; s < 400; s++) {
            double p[3], q[3];
            for (int c = 0; c < 3; c++)
                p[c] = pts[k][c] + (pts[k + 1][c] - pts[k][c]) * s / 400,
                q[c] = pts[k][c] + (pts[k + 1][c] - pts[k][c]) * (s + 1) / 400;
            stock_move(p, q, sim.now, sim.now + 2400);
            sim.now += 2400;
        }
    stock_flush();
    pool_alone(false);
    return std::vector<float>(fines[0].top, fines[0].top + (size_t)fines[0].nx * fines[0].ny);
}

TEST_F(FineTest, AnyNumberOfThreadsAndEitherMethodCutTheSameTops)
{
    load_archive(R"({"cutting":{"chunk_mm":5}})");   // chunks big enough for the pool
    mount("ball 3 n2");
    // There are three runs: one thread, the pool, and one thread cellwise. Their tops must match
    // byte for byte.
    std::vector<float> one = fine_tops(true, 0), many = fine_tops(false, 0), cells = fine_tops(true, 1);
    ASSERT_EQ(one.size(), many.size());
    EXPECT_EQ(memcmp(one.data(), many.data(), one.size() * sizeof(float)), 0);
    EXPECT_EQ(memcmp(one.data(), cells.data(), one.size() * sizeof(float)), 0);
    // A minimum below 9, under the uncut top of 10, shows that the path did cut the region.
    EXPECT_LT(*std::min_element(one.begin(), one.end()), 9);
}

} // namespace
