// The design part and its comparison, the fingerprints, and workpiece snapshots.
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "stock/stock_cut.h"
#include "stock_util.h"
#include "test_files.h"

namespace {

// Two triangles: the rectangle x0..x1, y0..y1 at z0 along x0 and z1 along x1.
std::vector<tri> plane(float x0, float x1, float y0, float y1, float z0, float z1)
{
    // Each triangle holds nine floats, three corners each, and the two share the (x0, y0) and (x1,
    // y1) corners. z depends only on x: z0 on the x0 side and z1 on the x1 side.
    return {{{x0, y0, z0, x1, y0, z1, x1, y1, z1}}, {{x0, y0, z0, x1, y1, z1, x0, y1, z0}}};
}

// Concatenates meshes so that one STL can hold several planes.
std::vector<tri> operator+(std::vector<tri> a, const std::vector<tri> &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// A cell with a chain of voids, head first as given.
void cell_with_voids(int i, int j, const std::vector<std::pair<float, float>> &voids)
{
    stock_tile_t *t = tile_alloc(i, j);
    ASSERT_NE(t, nullptr);
    // The cell's slot in its tile: row j mod STOCK_TILE, column i mod STOCK_TILE.
    size_t s = (size_t)(j % STOCK_TILE) * STOCK_TILE + i % STOCK_TILE;
    // The gaps array is zeroed when first made, so a cell without voids reads head 0, the empty
    // list.
    if (!t->gaps) t->gaps = (uint32_t *)calloc(STOCK_TILE_CELLS, sizeof(uint32_t));
    uint32_t head = 0;
    // The list is built back to front because gap_new puts each void ahead of the current head, so
    // it then reads in the given order.
    for (size_t k = voids.size(); k-- > 0;) head = gap_new(head, voids[k].first, voids[k].second);
    t->gaps[s] = head;
    // The gap-cell counter is raised once per call, so two calls on one cell count it twice.
    stock_gap_cells_add(1);
}

std::vector<std::pair<float, float>> voids_of(int i, int j)
{
    std::vector<std::pair<float, float>> out;
    // Follows the next links until 0, collecting each void as a (lo, hi) pair.
    for (uint32_t g = stock_cell_gaps(i, j); g; g = stock_gap(g)->next) out.push_back({stock_gap(g)->lo, stock_gap(g)->hi});
    return out;
}

// Helpers over StockBlankTest's dir and msg. part writes a binary STL, load loads it with an
// origin offset, snap writes a snapshot, and truncated copies only the first keep bytes of a file
// to make a damaged one.
class StockPart : public StockBlankTest {
protected:
    std::string part(const std::vector<tri> &tris, const char *name = "part.stl")
    {
        std::string path = dir / name;
        write_binary_stl(path, tris, "part", (uint32_t)tris.size());
        return path;
    }
    void load(const std::string &path, double x = 0, double y = 0, double z = 0)
    {
        double o[3] = {x, y, z};
        ASSERT_TRUE(stock_load_part(path.c_str(), o, msg, sizeof msg)) << msg;
    }
    uint64_t fingerprint(void)
    {
        int64_t cells;
        return stock_fingerprint(&cells);
    }
    std::string snap(const char *name)
    {
        std::string path = dir / name;
        stock_snap_info_t info;
        EXPECT_TRUE(stock_snapshot(path.c_str(), &info, msg, sizeof msg)) << msg;
        return path;
    }
    void truncated(const std::string &from, const std::string &to, size_t keep)
    {
        std::vector<uint8_t> b = file_bytes(from);
        ASSERT_LT(keep, b.size());
        FILE *f = fopen(to.c_str(), "wb");
        fwrite(b.data(), 1, keep, f);
        fclose(f);
    }
};

// ---- the design part ------------------------------------------------------------------------------

TEST_F(StockPart, AskedBeforeAWorkpieceLoadsAtThePlacement)
{
    // A missing file fails with a message and leaves no part.
    double o[3] = {0, 0, 0};
    EXPECT_FALSE(stock_load_part((dir / "none.stl").c_str(), o, msg, sizeof msg));
    EXPECT_EQ(std::string(msg), "part: cannot read STL " + dir / "none.stl");
    EXPECT_FALSE(stock_have_part());
    std::string path = part(plane(-10, 10, -10, 10, 0, 0));
    load(path, 0, 0, 4);   // the file's z 0 is machine z 4
    EXPECT_TRUE(stock_have_part());
    EXPECT_EQ(stock_part_path(), path);
    // No blank is placed yet, so there is no deviation.
    EXPECT_TRUE(std::isnan(stock_deviation_at(0, 0)));
    // A 4 × 4 blank with 0.5 cells and its top at 5 stands 1 above the part's z 4.
    place(4, 4, 5, 0.5);
    EXPECT_FLOAT_EQ(stock_deviation_at(0.3, 0.3), 1);
    stock_remove();   // the part stays for the next blank
    place(4, 4, 6, 0.5);
    EXPECT_FLOAT_EQ(stock_deviation_at(0.3, 0.3), 2);
    // Unloading clears the path and makes every deviation NaN again.
    stock_unload_part();
    EXPECT_FALSE(stock_have_part());
    EXPECT_STREQ(stock_part_path(), "");
    EXPECT_TRUE(std::isnan(stock_deviation_at(0.3, 0.3)));
}

TEST_F(StockPart, ToleranceBoundsAndTotals)
{
    // 10 / 0.25 = 40 cells a side, 1600 in all, each with its top at 5.25.
    place(10, 10, 5.25, 0.25);
    stock_cmp_t c;
    stock_compare(&c, 0.25);
    EXPECT_EQ(c.valid, 0);   // no part yet
    EXPECT_EQ(c.tol_mm, 0.25);
    load(part(plane(-20, 20, -20, 20, 5, 5)));
    stock_compare(&c, 0.25);   // every top exactly 0.25 above the part
    EXPECT_EQ(c.valid, 1);
    EXPECT_EQ(c.cells, 1600);
    EXPECT_EQ(c.in_tol, 1600);
    EXPECT_EQ(c.in_tol_normal, 1600);
    EXPECT_EQ(c.under + c.over + c.walls + c.uncovered, 0);
    // Cutting cell (3, 3) to 4.5 puts it 0.5 below the part, so it counts as over. With tol 0.125,
    // every other cell, 0.25 above, counts as under.
    ASSERT_GT(cell_cut(3, 3, 4.5), 0);
    stock_compare(&c, 0.125);
    EXPECT_EQ(c.under, 1599);
    EXPECT_EQ(c.over, 1);
    EXPECT_DOUBLE_EQ(c.max_under_mm, 0.25);
    EXPECT_DOUBLE_EQ(c.max_over_mm, 0.5);
    // Volumes use the 0.25 × 0.25 = 0.0625 cell area: 0.5 deep missing in one cell, 0.25 left in
    // each of the other 1599.
    EXPECT_DOUBLE_EQ(c.missing_mm3, 0.5 * 0.0625);
    EXPECT_DOUBLE_EQ(c.left_mm3, 1599 * 0.25 * 0.0625);
    // RMS = sqrt((1599 × 0.25² + 0.5²) / 1600).
    EXPECT_NEAR(c.rms_mm, sqrt((1599 * 0.0625 + 0.25) / 1600), 1e-12);
}

TEST_F(StockPart, WallOffsetDeviationAtAndUncovered)
{
    // 4 / 0.02 = 200 cells a side, from x −2. Cutting from i = 105, which starts at x 0.1, leaves
    // the wall 0.1 beyond the design step at 0.
    place(4, 4, 10, 0.02);
    // A step down at x 0 from 10 to 5; the low side ends at x 1, past it nothing is designed.
    load(part(plane(-10, 0, -10, 10, 10, 10) + plane(0, 1, -10, 10, 5, 5)));
    for (int j = 0; j < 200; j++)
        for (int i = 105; i < 200; i++) cell_cut(i, j, 5);   // the wall stands 0.1 mm outside
    stock_cmp_t c;
    stock_compare(&c, 0.02);
    ASSERT_GT(c.walls_measured, 200);
    EXPECT_NEAR(c.wall_median_mm, 0.1, 1e-6);
    EXPECT_NEAR(c.wall_left_mm, 0.1, 1e-6);
    EXPECT_EQ(c.wall_cut_mm, 0);
    // The part ends at x 1, so columns 150 to 199 (x 1 to 2) are uncovered: 50 × 200 cells.
    EXPECT_EQ(c.uncovered, 50 * 200);
    EXPECT_EQ(stock_deviation_at(-0.01, 0), INFINITY);   // the wall's cells
    // x 1.5 is on the grid but past the part, so it gives NaN, like a point off the grid.
    EXPECT_TRUE(std::isnan(stock_deviation_at(1.5, 0)));
    EXPECT_TRUE(std::isnan(stock_deviation_at(9, 0)));   // off the grid
    EXPECT_FLOAT_EQ(stock_deviation_at(0.5, 0), 0);
    EXPECT_FLOAT_EQ(stock_deviation_at(0.07, 0), 5);   // the material left by the wall
}

TEST_F(StockPart, NormalDeviationOnASlope)
{
    place(10, 10, 10, 0.05);
    // z0 −1 at x −6 and z1 11 at x 6 give the plane z = x + 5.
    load(part(plane(-6, 6, -6, 6, -1, 11)));   // z = x + 5
    stock_cmp_t c;
    stock_compare(&c, 0.02);
    EXPECT_EQ(c.walls, 0);
    // At the lowest cell centre, x −4.975, the part is at 0.025, which is 9.975 below the top at
    // 10. On a 45° slope the normal distance is that value over √2.
    EXPECT_NEAR(c.max_under_mm, 9.975, 1e-4);
    EXPECT_NEAR(c.max_under_normal_mm, c.max_under_mm / sqrt(2.0), 1e-4);
}

TEST_F(StockPart, FingerprintsDoNotSeeTilesAllocated)
{
    place(100, 100, 10, 0.1);
    // Uncut, the full fingerprint and the grid fingerprint agree.
    uint64_t uncut = fingerprint(), grid = stock_fingerprint_grid();
    EXPECT_EQ(uncut, grid);
    cell_cut(5, 5, 8);
    uint64_t a = fingerprint();
    EXPECT_NE(a, uncut);
    stock_remove();
    place(100, 100, 10, 0.1);
    // A far tile allocated with nothing cut must not change the fingerprint, so the same cut again
    // gives a. The cell count covers all 1000 × 1000 cells.
    ASSERT_NE(tile_alloc(900, 900), nullptr);
    cell_cut(5, 5, 8);
    int64_t cells;
    EXPECT_EQ(stock_fingerprint(&cells), a);
    EXPECT_EQ(cells, 1000000);
    // A refined region enters only the full fingerprint, not the grid one.
    ASSERT_TRUE(stock_refine_set("a", msg, sizeof msg, -1, 1, -1, 1, 0.05)) << msg;
    EXPECT_EQ(stock_fingerprint_grid(), a);
    EXPECT_NE(fingerprint(), a);
    stock_remove();
    // With no blank, the fingerprint and the cell count are both 0.
    EXPECT_EQ(stock_fingerprint(&cells), 0u);
    EXPECT_EQ(cells, 0);
}

// ---- snapshots ----------------------------------------------------------------------------------

TEST_F(StockPart, UncutSnapshotIsTheHeaderAndOneByteATile)
{
    place(100, 100, 10, 0.1);
    std::vector<uint8_t> b = file_bytes(snap("s.snap"));
    // 100 / 0.1 = 1000 cells a side. The file is a 416-byte header starting with the magic,
    // followed by one zero byte for each of the 16 tiles.
    ASSERT_EQ(b.size(), 432u);
    EXPECT_EQ(std::string(b.begin(), b.begin() + 8), "FVSTOCK1");
    for (size_t k = 416; k < 432; k++) EXPECT_EQ(b[k], 0) << k;
    // The temporary file used while writing is gone afterwards.
    EXPECT_TRUE(file_bytes(dir / "s.snap.tmp").empty());
}

TEST_F(StockPart, CutsComeBackWhole)
{
    place(100, 100, 10, 0.1);
    cell_cut(5, 5, 8);
    cell_cut(700, 800, 2);
    std::vector<std::pair<float, float>> many;
    // Three hundred voids, more than 256, go into one cell's list.
    for (int k = 0; k < 300; k++) many.push_back({k * 0.03f, k * 0.03f + 0.01f});   // more than 256
    cell_with_voids(6, 5, many);
    ASSERT_TRUE(stock_refine_set("a", msg, sizeof msg, -1, 1, -1, 1, 0.05)) << msg;
    stock.removed_mm3 = 12.5;
    uint64_t before = fingerprint();
    stock_snap_info_t info;
    std::string path = dir / "s.snap";
    ASSERT_TRUE(stock_snapshot(path.c_str(), &info, msg, sizeof msg)) << msg;
    // info reports the removed volume, the two cut cells and the deepest cut, 10 − 2 = 8.
    EXPECT_EQ(info.removed_mm3, 12.5);
    EXPECT_EQ(info.cells_cut, 2);
    EXPECT_NEAR(info.deepest_mm, 8, 1e-6);
    stock_remove();
    place(100, 100, 10, 0.1);
    // Restoring into a fresh blank on the same grid brings back the cuts, the void chain in order,
    // the region and the removed volume.
    ASSERT_TRUE(stock_restore(path.c_str(), msg, sizeof msg)) << msg;
    EXPECT_EQ(fingerprint(), before);
    EXPECT_EQ(voids_of(6, 5), many);
    EXPECT_EQ(stock_gap_cells(), 1);
    EXPECT_EQ(stock_refine_count(), 1);
    EXPECT_EQ(stock.removed_mm3, 12.5);
    ASSERT_TRUE(stock_restore(path.c_str(), msg, sizeof msg)) << msg;   // again, the same
    EXPECT_EQ(fingerprint(), before);
    // The gap-cell count stays 1, so a second restore replaces the state rather than adding to it.
    EXPECT_EQ(stock_gap_cells(), 1);

    stock_remove();
    // The same size with 0.2 mm cells is 500 × 500 against the snapshot's 1000 × 1000, so the
    // restore is refused.
    place(100, 100, 10, 0.2);
    EXPECT_FALSE(stock_restore(path.c_str(), msg, sizeof msg));
    EXPECT_STREQ(msg, "the snapshot is of another blank (1000 x 1000 cells of 0.1 mm; here 500 x 500 of 0.2 mm)");
}

TEST_F(StockPart, DamagedFilesChangeNothing)
{
    place(100, 100, 10, 0.1);
    cell_cut(5, 5, 8);
    cell_with_voids(6, 5, {{1, 2}, {3, 4}});
    ASSERT_TRUE(stock_refine_set("a", msg, sizeof msg, -1, 1, -1, 1, 0.05)) << msg;
    int nx = 0, ny = 0;
    ASSERT_TRUE(stock_refine_get(0, nullptr, nullptr, nullptr, nullptr, &nx, &ny));
    std::string full = snap("s.snap");
    // tops is the region's nx × ny four-byte values. tile0 is the header plus one byte, and voids0
    // lies past two four-byte values for each cell of a tile.
    size_t size = file_bytes(full).size(), tops = (size_t)nx * ny * 4;
    size_t tile0 = 416 + 1, voids0 = tile0 + 2 * 4 * STOCK_TILE_CELLS;
    stock_remove();
    // A different blank with its own cut at (50, 50); each damaged restore must leave its
    // fingerprint unchanged and no region.
    place(100, 100, 10, 0.1);
    cell_cut(50, 50, 1);
    uint64_t mine = fingerprint();
    const struct {
        size_t keep;
        const char *where;
    } cases[] = {{tile0 + 1000, "in a tile"}, {voids0 + (5 * 256 + 6) * 2 + 2 + 6, "in a void list"},
                 {size - 4, "in a region's tops"}, {size - tops - 136 - 2, "in the region count"}};
    // Each case cuts the file inside a different section, and all must fail with the same message.
    for (auto &c : cases) {
        std::string bad = dir / "bad.snap";
        truncated(full, bad, c.keep);
        EXPECT_FALSE(stock_restore(bad.c_str(), msg, sizeof msg)) << c.where;
        EXPECT_EQ(std::string(msg), bad + " is cut short or damaged") << c.where;
        EXPECT_EQ(fingerprint(), mine) << c.where;
        EXPECT_EQ(stock_refine_count(), 0) << c.where;
    }
}

TEST_F(StockPart, AFileWithoutRegionsRemovesThem)
{
    place(100, 100, 10, 0.1);
    std::string path = snap("s.snap");
    // The region is set after the snapshot was taken; restoring a file that has none drops it.
    ASSERT_TRUE(stock_refine_set("a", msg, sizeof msg, -1, 1, -1, 1, 0.05)) << msg;
    ASSERT_TRUE(stock_restore(path.c_str(), msg, sizeof msg)) << msg;
    EXPECT_EQ(stock_refine_count(), 0);
}

TEST_F(StockPart, ASnapshotTakenElsewhereMovesTheBlankAndThePart)
{
    // The blank sits at x 100, y 50, with z0 −5. The part's origin matches, so the part covers u <
    // 0.
    place(20, 20, 10, 0.1, {100, 50, 0, -5});
    load(part(plane(-10, 0, -10, 10, 0, 0)), 100, 50, 0);   // covers the blank's u < 0, at its z 5
    std::string path = snap("s.snap");
    stock_pose_t away = {130, 40, M_PI / 2, 0};
    // Moved and turned, the part follows the blank, so the deviation in blank coordinates stays 5.
    stock_set_pose(&away);
    EXPECT_FLOAT_EQ(stock_deviation_at(-5, 0), 5);   // the part went with the blank
    EXPECT_TRUE(std::isnan(stock_deviation_at(5, 0)));
    // Restoring puts back the pose saved in the snapshot.
    ASSERT_TRUE(stock_restore(path.c_str(), msg, sizeof msg)) << msg;
    EXPECT_EQ(stock.x0, 100);
    EXPECT_EQ(stock.y0, 50);
    EXPECT_EQ(stock.angle, 0);
    EXPECT_EQ(stock.z0, -5);
    EXPECT_FLOAT_EQ(stock_deviation_at(-5, 0), 5);
    EXPECT_TRUE(std::isnan(stock_deviation_at(5, 0)));
    stock_flip();   // turning over turns the part with it: the top now lies at z 5 below
    EXPECT_FLOAT_EQ(stock_deviation_at(-5, 0), 5);
}

TEST_F(StockPart, Refusals)
{
    stock_snap_info_t info;
    std::string path = dir / "s.snap";
    // Without a blank, both snapshot and restore refuse.
    EXPECT_FALSE(stock_snapshot(path.c_str(), &info, msg, sizeof msg));
    EXPECT_STREQ(msg, "no workpiece on the table");
    EXPECT_FALSE(stock_restore(path.c_str(), msg, sizeof msg));
    EXPECT_STREQ(msg, "no workpiece on the table to take the snapshot's cuts");
    place(10, 10, 10, 0.1);
    // A path in a missing directory can be neither written nor read.
    std::string missing = dir / "no/s.snap";
    EXPECT_FALSE(stock_snapshot(missing.c_str(), &info, msg, sizeof msg));
    EXPECT_EQ(std::string(msg), "cannot write " + missing);
    EXPECT_FALSE(stock_restore(missing.c_str(), msg, sizeof msg));
    EXPECT_EQ(std::string(msg), "cannot read " + missing);
    // An STL file named .snap is rejected as not being a workpiece snapshot.
    std::string other = part(plane(0, 1, 0, 1, 0, 0), "other.snap");
    EXPECT_FALSE(stock_restore(other.c_str(), msg, sizeof msg));
    EXPECT_EQ(std::string(msg), other + " is not a workpiece snapshot");
}

}   // namespace
