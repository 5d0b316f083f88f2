// The rapid check: the "--tool-r" reader, counted areas of rapids into uncut stock, cut slots,
// tool changes, comments and G53 lines, and the line reader.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <vector>

#include "cli_run.h"

namespace {

struct crp_outcome {
    int count;
    double area;
    int line;
};

crp_outcome crp_check(const char *program, const char *tool_r)
{
    double radii[RG_TOOLS];
    rg_radii(tool_r, radii);
    crp_outcome o;
    o.count = rapids_into(program, radii, RG_TOOLS, &o.area, &o.line);
    return o;
}

TEST(CliRapids, ToolRadiiTable)
{
    struct {
        const char *spec;
        double def;
        int tool;
        double r;
    } cases[] = {{"1:4", 4, 1, 4}, {"4,1:2", 4, 1, 2}, {"200:5,1", 1, 1, 0}, {"0.5:2", 2, 1, 0},
                 {"2.5", 2.5, 2, 0}, {"1:3,2:1.5", 3, 2, 1.5}, {nullptr, 3, 1, 0}};
    for (const auto &c : cases) {
        double radii[RG_TOOLS];
        rg_radii(c.spec, radii);
        EXPECT_DOUBLE_EQ(radii[0], c.def) << (c.spec ? c.spec : "none");
        EXPECT_DOUBLE_EQ(radii[c.tool], c.r) << (c.spec ? c.spec : "none");
    }
}

TEST(CliRapids, StraightDownIntoStockCountsTheDisc)
{
    for (const char *r : {"1", "5"}) {
        crp_outcome o = crp_check("G0 Z5\nG0 Z-1\n", r);
        double want = M_PI * pow(atof(r) - 0.1, 2);
        EXPECT_EQ(o.count, 1) << r;
        EXPECT_NEAR(o.area, want, 0.03 * want) << r;
        EXPECT_EQ(o.line, 2);
    }
    crp_outcome above = crp_check("G0 Z5\nG0 Z0.5\n", "3");
    EXPECT_EQ(above.count, 0);
    EXPECT_EQ(above.area, 0);
    EXPECT_EQ(above.line, 0);
}

TEST(CliRapids, SidewaysLeavesOutTheStartDisc)
{
    // Tool 1 (0.5 mm) plunges, so only a small disc round the start is cut; tool 2 (3 mm) then
    // rapids sideways: the disc of 3 mm round its start is not counted.
    crp_outcome o = crp_check("T1 G0 Z-0.5\nT2 G0 X20\n", "3,1:0.5,2:3");
    const double R = 3, Rc = 2.9;
    double start_part = Rc * sqrt(R * R - Rc * Rc) + R * R * asin(Rc / R);
    double want = 20 * 2 * Rc + M_PI * Rc * Rc / 2 - start_part;
    EXPECT_EQ(o.count, 2);
    EXPECT_EQ(o.line, 2);
    EXPECT_NEAR(o.area, want, 0.03 * want);
}

TEST(CliRapids, ARapidThroughACutSlotCountsNothing)
{
    crp_outcome o = crp_check("G1 Z-1.5\nG1 X20\nG0 Z-0.5\nG0 X0\n", "3");
    EXPECT_EQ(o.count, 0);
}

TEST(CliRapids, AnArcWidensTheGrid)
{
    // Without the arc's radius in the extent the cells stay 0.1 mm and the disc is about π·2.9².
    crp_outcome narrow = crp_check("G0 Z5\nG0 Z-1\n", "3");
    crp_outcome wide = crp_check("G2 X0 Y0 I3000 Z5\nG0 Z-1\n", "3");
    EXPECT_EQ(wide.count, 1);
    EXPECT_LT(wide.area, 0.6 * narrow.area);
}

// Stamps along moves at one height visit only the cells each disc adds: the grid they leave must be
// the one that stamping every whole disc leaves, cell for cell, at any spacing and height order.
TEST(CliRapids, StampsAlongAMoveLowerWhatWholeDiscsLower)
{
    const int nx = 90, ny = 70;
    std::vector<float> mine(nx * ny, 0.0f), whole(nx * ny, 0.0f);
    rg_grid_t g = {};
    g.cells = mine.data(), g.nx = nx, g.ny = ny, g.x0 = -1.03, g.y0 = -0.97, g.cell = 0.1;
    auto whole_stamp = [&](double x, double y, double z, double r) {
        for (int row = 0; row < ny; row++)
            for (int col = 0; col < nx; col++) {
                double dx = g.x0 + (col + 0.5) * g.cell - x, dy = g.y0 + (row + 0.5) * g.cell - y;
                float &c = whole[(size_t)row * nx + col];
                if (dx * dx + dy * dy <= r * r && (double)c > z) c = (float)z;
            }
    };
    srand(7);
    for (int k = 0; k < 3000; k++) {
        // Runs of stamps a little apart at one height, sometimes a new height, radius or a jump.
        static double x = 3, y = 2, z = -1;
        if (k % 97 == 0) z = -0.1 * (rand() % 30);
        if (k % 331 == 0) g.r = 0.5 + 0.37 * (rand() % 8);
        if (k % 173 == 0) x = 0.1 * (rand() % 80), y = 0.1 * (rand() % 60);
        x += 0.001 * (rand() % 120) - 0.05, y += 0.001 * (rand() % 120) - 0.06;
        rg_stamp(&g, x, y, z);
        whole_stamp(x, y, z, g.r);
    }
    int differ = 0;
    for (size_t i = 0; i < mine.size(); i++) differ += mine[i] != whole[i];
    EXPECT_EQ(differ, 0);
}

TEST(CliRapids, ToolWordsCommentsAndG53)
{
    const double small = M_PI * 1.4 * 1.4;
    struct {
        const char *program;
        int count;
        double area;
    } cases[] = {
        {"T2 G0 Z-1\n", 1, small},
        {"G53 T2 G0 Z-9\nG0 Z-1\n", 1, small},        // G53: its T counts, it moves nothing
        {"G0 X1 (x) Z-1\nG0 X2 ; Z-1\n", 0, 0},       // nothing after "(" or ";" is read
        {"G53 G0 Z-1\n", 0, 0},
        {"G1 Z-1\nG53 G0 X9\nX5\n", 1, -1},           // G53's G0 makes the next move a rapid
        {"M3 S1000\n", 0, 0},
        {"", 0, 0},
    };
    for (const auto &c : cases) {
        crp_outcome o = crp_check(c.program, "3,2:1.5");
        EXPECT_EQ(o.count, c.count) << c.program;
        if (c.area >= 0) {
            EXPECT_NEAR(o.area, c.area, 0.03 * c.area + 1e-9) << c.program;
        }
    }
}

TEST(CliRapids, WordsOfOneLine)
{
    double val[26] = {};
    bool seen[26];
    int motion = 2;
    bool g53 = true;
    const char *a = "G0 X1 ;G1";
    rg_words(a, strlen(a), val, seen, &motion, &g53);
    EXPECT_EQ(motion, 0);
    EXPECT_FALSE(g53);
    for (int i = 0; i < 26; i++) EXPECT_EQ(seen[i], i == 'G' - 'A' || i == 'X' - 'A') << (char)('A' + i);
    EXPECT_EQ(val['X' - 'A'], 1);
    const char *b = "G53 G0 Z-1";
    motion = 1;
    rg_words(b, strlen(b), val, seen, &motion, &g53);
    EXPECT_EQ(motion, 0);
    EXPECT_TRUE(g53);
    EXPECT_EQ(val['Z' - 'A'], -1);
}

TEST(CliRapids, TheCommandPrintsOneObject)
{
    std::string dir = cli_tmpdir();
    cli_write(dir + "/a.nc", "G0 Z5\nG0 Z-2\n");
    cli_write(dir + "/b.nc", "M3 S1000\n");
    cli_result hit = cli_run({"--cam-rapids", dir + "/a.nc"});
    EXPECT_EQ(hit.code, 1);
    EXPECT_EQ(hit.out.rfind("{\"rapids_into_material\":1,", 0), 0u) << hit.out;
    EXPECT_NE(hit.out.find(",\"line\":2}"), std::string::npos) << hit.out;
    EXPECT_TRUE(cli_jq_ok(hit.out));
    cli_result none = cli_run({"--cam-rapids", dir + "/b.nc", "--tool-r", "1"});
    EXPECT_EQ(none.code, 0);
    EXPECT_EQ(none.out, "{\"rapids_into_material\":0,\"largest_mm2\":0.0000,\"line\":0}\n");
    cli_sh("rm -rf " + dir);
}

}   // namespace
