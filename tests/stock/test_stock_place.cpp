// Placement, moving, turning over and removal of the workpiece.
#include <algorithm>
#include <cmath>
#include <string>

#include "stock_util.h"
#include "test_files.h"
#include "../foundation/test_util.h"

namespace {

// Builds a pose from millimetres and an angle in degrees, turning the angle into radians; for
// example at(100, 75, 90, -80) gives an angle of π/2 with the blank's bottom at z -80.
stock_pose_t at(double x, double y, double angle_deg = 0, double z = 0)
{
    return {x, y, angle_deg * M_PI / 180, z};
}

// Each test starts from an archive whose stock_res_mm is 0.02 mm, the cell that a size of zero or
// less falls back to. TearDown removes the workpiece so that no test's cells reach the next one.
class StockPlace : public ::testing::Test {
protected:
    void SetUp() override { load_archive(R"({"cutting":{"stock_res_mm":0.02}})"); }
    void TearDown() override { stock_remove(); }

    // Fails the test with stock_place's own message when placement is refused. Because ASSERT_TRUE
    // sits in a void helper, a failure returns only from the helper, and the caller carries on.
    void place(const setup_spec_t &b, const stock_pose_t &p, double cell)
    {
        char msg[300] = "";
        ASSERT_TRUE(stock_place(&b, &p, nullptr, msg, sizeof msg, cell)) << msg;
    }
};

// Writes a cut cell and, when asked, a void inside it.
void cut_cell(int i, int j, float bottom, float top, float void_lo = 0, float void_hi = 0)
{
    // tile_alloc gives the tile that holds cell (i, j). The ASSERT returns from cut_cell when no
    // tile can be had.
    stock_tile_t *t = tile_alloc(i, j);
    ASSERT_NE(t, nullptr);
    // Tiles are STOCK_TILE cells square and stored row by row, so cell (i, j) sits at row j mod
    // STOCK_TILE, column i mod STOCK_TILE of its tile.
    size_t s = (size_t)(j % STOCK_TILE) * STOCK_TILE + i % STOCK_TILE;
    t->bottom[s] = bottom, t->top[s] = top;
    // An empty or inverted range writes no void. This includes the default 0, 0.
    if (void_hi <= void_lo) return;
    // The gap array is made on first use and zeroed, so every slot starts with no list.
    if (!t->gaps) t->gaps = (uint32_t *)calloc(STOCK_TILE_CELLS, sizeof(uint32_t));
    // The gap cell count grows only on a cell's first void. Two voids in one cell, as in the
    // turning-over test, count once.
    if (!t->gaps[s]) stock_gap_cells_add(1);
    t->gaps[s] = gap_new(t->gaps[s], void_lo, void_hi);
}

// One cell's solid span and its voids. It compares by value, so whole grids can be checked with
// one EXPECT_EQ.
struct cell_state {
    float bottom, top;
    std::vector<std::pair<float, float>> voids;
    bool operator==(const cell_state &o) const { return bottom == o.bottom && top == o.top && voids == o.voids; }
};

// Lets gtest print a failing cell as bottom..top followed by its voids.
void PrintTo(const cell_state &c, std::ostream *os)
{
    *os << c.bottom << ".." << c.top;
    for (auto &v : c.voids) *os << " void " << v.first << ".." << v.second;
}

// Reads through the public accessors and walks the gap list until index 0. It sorts the voids so
// that their list order never affects a comparison.
cell_state cell_at(int i, int j)
{
    cell_state c;
    stock_cell(i, j, &c.bottom, &c.top);
    for (uint32_t g = stock_cell_gaps(i, j); g; g = stock_gap(g)->next) c.voids.push_back({stock_gap(g)->lo, stock_gap(g)->hi});
    std::sort(c.voids.begin(), c.voids.end());
    return c;
}

// Snapshot of every cell, row by row. Two snapshots are equal only if every cell and void matches.
std::vector<cell_state> all_cells()
{
    std::vector<cell_state> cells;
    for (int j = 0; j < stock.ny; j++)
        for (int i = 0; i < stock.nx; i++) cells.push_back(cell_at(i, j));
    return cells;
}

// A 20 mm blank is smaller than one 25 mm cell. At 0.02 mm, 1000 mm gives 50000 cells a side,
// which is over the limit. After the small blank is placed, a refused placement of the huge one
// must leave it in place.
TEST_F(StockPlace, RefusalsSayWhyAndChangeNothing)
{
    setup_spec_t small = blank_of(STOCK_KIND_BLOCK, 20, 20, 10), huge = blank_of(STOCK_KIND_BLOCK, 1000, 1000, 10);
    char msg[300] = "";
    EXPECT_FALSE(stock_place_check(&small, msg, sizeof msg, 25));
    EXPECT_STREQ(msg, "The workpiece is smaller than one cell (25 mm)");
    EXPECT_FALSE(stock_place_check(&huge, msg, sizeof msg, 0.02));
    EXPECT_STREQ(msg, "50000 x 50000 cells are too many (make the cells larger)");
    EXPECT_TRUE(stock_place_check(&huge, msg, sizeof msg, 0.05));   // 20000 x 20000 is the most
    place(small, at(10, 20), 1);
    // The refusal keeps the placed workpiece: it is still active and still 20 mm long.
    EXPECT_FALSE(stock_place(&huge, nullptr, nullptr, msg, sizeof msg, 0.02));
    EXPECT_TRUE(stock_active());
    EXPECT_EQ(stock.blank.size[0], 20);
}

// A cell of 0 and a cell of -1 both take the archive's stock_res_mm. After the archive is reloaded
// at 0.25, 10 mm / 0.25 gives 40 cells.
TEST_F(StockPlace, CellZeroTakesTheDefault)
{
    place(blank_of(STOCK_KIND_BLOCK, 10, 10, 5), at(0, 0), 0);
    EXPECT_EQ(stock_resolution(), 0.02);
    load_archive(R"({"cutting":{"stock_res_mm":0.25}})");
    place(blank_of(STOCK_KIND_BLOCK, 10, 10, 5), at(0, 0), -1);
    EXPECT_EQ(stock_resolution(), 0.25);
    EXPECT_EQ(stock.nx, 40);
}

// At 1 mm cells the 100 x 60 blank keeps 100 x 60 cells in its own frame. Its top is -80 + 20 =
// -60. Turned 90°, local (50, 0) lands at y = 75 + 50. The bounds are x 100 ± 30 and y 75 ± 50.
TEST_F(StockPlace, PoseGivesTheFrameAndTheBounds)
{
    place(blank_of(STOCK_KIND_BLOCK, 100, 60, 20), at(100, 75, 90, -80), 1);
    EXPECT_EQ(stock.nx, 100);
    EXPECT_EQ(stock.ny, 60);
    EXPECT_DOUBLE_EQ(stock_blank_top(), -60);
    double x, y, u, v;
    stock_to_machine(&x, &y, 50, 0);   // the blank's length now runs along Y
    EXPECT_NEAR(x, 100, 1e-12);
    EXPECT_NEAR(y, 125, 1e-12);
    stock_to_local(&u, &v, x, y);
    EXPECT_NEAR(u, 50, 1e-12);
    EXPECT_NEAR(v, 0, 1e-12);
    double lo[3], hi[3];
    // One box of bounds is reported for the placed workpiece.
    ASSERT_EQ(stock_bounds(lo, hi), 1);
    EXPECT_NEAR(lo[0], 70, 1e-9);
    EXPECT_NEAR(hi[0], 130, 1e-9);
    EXPECT_NEAR(lo[1], 25, 1e-9);
    EXPECT_NEAR(hi[1], 125, 1e-9);
    EXPECT_EQ(lo[2], -80);
    EXPECT_EQ(hi[2], -60);
}

// A 40 mm round blank at 0.1 mm has 400 cells a side with its centre at cell 200, 200. Allocating
// the corner tile must leave the centre cell's 10 mm top as it was.
TEST_F(StockPlace, UntouchedTilesHoldTheBlank)
{
    place(blank_of(STOCK_KIND_CYLINDER, 40, 10), at(0, 0), 0.1);
    float lo, hi;
    stock_cell(200, 200, &lo, &hi);   // the centre
    EXPECT_EQ(hi, 10);
    stock_cell(0, 0, &lo, &hi);       // the corner lies outside the round blank
    EXPECT_EQ(hi, 0);
    ASSERT_NE(tile_alloc(0, 0), nullptr);
    stock_cell(200, 200, &lo, &hi);
    EXPECT_EQ(hi, 10);
}

// The block is 100 x 25 at 0.1 mm, so the workpiece has 1000 x 250 cells. The view keeps that 4:1
// ratio, for example 400 x 100 at 0.25 mm.
TEST_F(StockPlace, ViewGridTakesTheAskedCellsWithinTheirRange)
{
    struct {
        const char *env;
        int asked, nx, ny;
        double cell;
    } cases[] = {
        {nullptr, 0, 400, 100, 0.25},       // automatic: 400 along the longer side
        {"200", 0, 200, 50, 0.5},
        {"200", 1000, 200, 50, 0.5},        // the environment wins
        {"50", 1000, 1000, 250, 0.1},       // out of range: the asked count
        {"50", 50, 400, 100, 0.25},         // both out of range
        {"4000", 0, 1000, 250, 0.1},        // never finer than the workpiece's cells
    };
    // The environment variable is set or cleared and the asked count given before each placement;
    // the grid is then read back after it.
    for (auto &c : cases) {
        if (c.env) setenv("FERROWVALE_R5_VIEW_CELLS", c.env, 1);
        else unsetenv("FERROWVALE_R5_VIEW_CELLS");
        stock_view_cells(c.asked);
        place(blank_of(STOCK_KIND_BLOCK, 100, 25, 5), at(0, 0), 0.1);
        int nx, ny;
        double cell;
        stock_view_size(&nx, &ny, &cell);
        EXPECT_EQ(nx, c.nx) << (c.env ? c.env : "-") << " " << c.asked;
        EXPECT_EQ(ny, c.ny) << (c.env ? c.env : "-") << " " << c.asked;
        EXPECT_DOUBLE_EQ(cell, c.cell) << (c.env ? c.env : "-") << " " << c.asked;
    }
    // Reset both sources so later tests get the automatic grid.
    unsetenv("FERROWVALE_R5_VIEW_CELLS");
    stock_view_cells(0);
}

// Changing the pose changes only the frame. The cells, including the void, stay as they were, x0
// takes the new x, and the top becomes 5 + 10 = 15.
TEST_F(StockPlace, MovingKeepsEveryCell)
{
    place(blank_of(STOCK_KIND_BLOCK, 30, 20, 10), at(0, 0), 0.5);
    cut_cell(3, 4, 0, 6);
    cut_cell(40, 30, 2, 10, 4, 5);
    std::vector<cell_state> before = all_cells();
    stock_pose_t moved = at(50, -20, 30, 5);
    stock_set_pose(&moved);
    EXPECT_EQ(all_cells(), before);
    EXPECT_EQ(stock.x0, 50);
    EXPECT_DOUBLE_EQ(stock_blank_top(), 15);
}

// Turning over maps row j to 39 - j and height z to 10 - z. So 0..6 at row 4 becomes 4..10 at row
// 35, and the voids 1..2 and 7..9 become 8..9 and 1..3. The gap cell count stays the same, and a
// second turn gives back every cell.
TEST_F(StockPlace, TurningOverMirrorsTheCellsAndTwiceGivesThemBack)
{
    place(blank_of(STOCK_KIND_BLOCK, 300, 20, 10), at(0, 0), 0.5);   // 600 x 40 cells: three tiles wide
    cut_cell(3, 4, 0, 6);
    cut_cell(599, 39, 2, 10, 4, 5);
    cut_cell(300, 0, 0, 10, 1, 2);
    cut_cell(300, 0, 0, 10, 7, 9);
    // A cell cut away to 0..0 must stay empty after the turn rather than become 10..10.
    cut_cell(10, 10, 0, 0);   // cut away
    std::vector<cell_state> before = all_cells();
    long gap_cells = stock_gap_cells();
    stock_flip();
    EXPECT_TRUE(stock.flipped);
    EXPECT_EQ((cell_at(3, 35)), (cell_state{4, 10, {}}));
    EXPECT_EQ((cell_at(599, 0)), (cell_state{0, 8, {{5, 6}}}));
    EXPECT_EQ((cell_at(300, 39)), (cell_state{0, 10, {{1, 3}, {8, 9}}}));
    EXPECT_EQ((cell_at(10, 29)), (cell_state{0, 0, {}}));
    EXPECT_EQ(stock_gap_cells(), gap_cells);
    stock_flip();
    EXPECT_FALSE(stock.flipped);
    EXPECT_EQ(all_cells(), before);
    EXPECT_EQ(stock_gap_cells(), gap_cells);
}

// The wedge spans v from -10 to 10 in 1 mm cells, so it has 20 rows. Row 2's centre is v = -7.5,
// where the height 5 - v/2 is 8.75. After the turn, row 17 hangs from the top down to 10 - 8.75.
TEST_F(StockPlace, TurnedOverStlShowsTheMeshUpsideDown)
{
    TempDir dir;
    std::string path = dir / "wedge.stl";
    // A wedge: 10 high at v = -10, 0 high at v = +10 (top face only, so the bottom is 0).
    std::vector<tri> top = {{{-10, -10, 10, 10, -10, 10, 10, 10, 0}}, {{-10, -10, 10, 10, 10, 0, -10, 10, 0}}};
    write_binary_stl(path, top, "wedge", 2);
    place(blank_of(STOCK_KIND_STL, 0, 0, 0, path.c_str()), at(0, 0), 1);
    float lo, hi;
    stock_cell(10, 2, &lo, &hi);   // v = -7.5: high
    EXPECT_NEAR(hi, 8.75, 1e-5);
    stock_flip();
    stock_cell(10, 17, &lo, &hi);  // the same material, now at row ny - 1 - 2 and hanging from the top
    EXPECT_NEAR(lo, 10 - 8.75, 1e-5);
    EXPECT_NEAR(hi, 10, 1e-5);
}

// Removal resets the gap count and the removed volume. Without a workpiece tile_alloc gives null,
// and a second removal does nothing.
TEST_F(StockPlace, RemovalClearsEverything)
{
    place(blank_of(STOCK_KIND_BLOCK, 30, 20, 10), at(0, 0), 0.5);
    cut_cell(40, 30, 2, 10, 4, 5);
    // Set directly so that its reset can be seen.
    stock.removed_mm3 = 5;
    stock_remove();
    EXPECT_FALSE(stock_active());
    EXPECT_EQ(stock_gap_cells(), 0);
    EXPECT_EQ(stock.removed_mm3, 0);
    EXPECT_EQ(tile_alloc(0, 0), nullptr);
    stock_remove();   // safe without one
}

// 1000 mm at 0.1 mm gives 10000 cells a side in 40 x 40 tiles. Under an 8 MiB cap some tiles
// cannot be made. A cell in such a tile still reads the blank's top, and the message appears
// exactly once however many tiles fail.
TEST_F(StockPlace, TilesThatCannotBeMadeStayUncutAndAreReportedOnce)
{
    place(blank_of(STOCK_KIND_BLOCK, 1000, 1000, 10), at(0, 0), 0.1);   // 40 x 40 tiles of 512 KiB
    // stderr is captured before the cap. On a skip the capture is drained so it is not left open.
    testing::internal::CaptureStderr();
    int made = 0;
    {
        // The cap holds only inside this block, so the checks below run without it. t % 40 picks
        // the tile column and t / 40 the row.
        AddressCap cap(8 << 20);
        if (!cap.set) {
            testing::internal::GetCapturedStderr();
            GTEST_SKIP() << "cannot cap the address space";
        }
        for (int t = 0; t < 1600; t++)
            if (tile_alloc(t % 40 * STOCK_TILE, t / 40 * STOCK_TILE)) made++;
    }
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_LT(made, 1600);
    EXPECT_TRUE(stock_out_of_memory());
    float lo, hi;
    stock_cell(39 * STOCK_TILE + 5, 39 * STOCK_TILE + 5, &lo, &hi);   // uncut: the blank
    EXPECT_EQ(hi, 10);
    EXPECT_EQ(err, "kr5sim: the workpiece ran out of memory: parts of it stay uncut\n");
}

// 20000 x 20000 cells pass the size check, but their memory, with a view grid of 4000, does not
// fit under the cap. The refusal must keep the 30 mm workpiece.
TEST_F(StockPlace, PlacementThatCannotHaveItsMemoryPlacesNothing)
{
    place(blank_of(STOCK_KIND_BLOCK, 30, 20, 10), at(0, 0), 0.5);
    stock_view_cells(4000);   // the view grid alone needs more than there is
    setup_spec_t big = blank_of(STOCK_KIND_BLOCK, 1000, 1000, 10);
    stock_pose_t p = at(0, 0);
    char msg[300] = "";
    bool placed;
    {
        AddressCap cap(8 << 20);
        if (!cap.set) GTEST_SKIP() << "cannot cap the address space";
        placed = stock_place(&big, &p, nullptr, msg, sizeof msg, 0.05);
    }
    // The view count is reset before the expectations so that it cannot reach later tests.
    stock_view_cells(0);
    EXPECT_FALSE(placed);
    EXPECT_STREQ(msg, "There is not enough memory for a workpiece of 20000 x 20000 cells (make the cells larger)");
    EXPECT_TRUE(stock_active());
    EXPECT_EQ(stock.blank.size[0], 30);
}

}   // namespace
