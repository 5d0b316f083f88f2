// The rapid check: the "--tool-r" reader, counted areas of rapids into uncut stock, cut slots,
// tool changes, comments and G53 lines, and the line reader.
#include <gtest/gtest.h>

#include <algorithm>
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

// Moves at one height lower a band at once: every cell must end as stamping each sample's whole
// disc leaves it (samples every half cell, arcs by angle), for lines, short and long arcs both
// ways, full circles, moves of no length, radii below the cell and ramps.
TEST(CliRapids, MovesLowerWhatTheirSamplesWholeDiscsLower)
{
    const int nx = 120, ny = 100;
    std::vector<float> mine(nx * ny, 0.0f), whole(nx * ny, 0.0f);
    rg_grid_t g = {};
    g.cells = mine.data(), g.nx = nx, g.ny = ny, g.x0 = -2.03, g.y0 = -1.97, g.cell = 0.1;
    // Every cell of the disc's box tried: none can be missed.
    auto whole_stamp = [&](double x, double y, double z, double r) {
        int c0 = std::max(0, (int)((x - fabs(r) - g.x0) / g.cell) - 2), c1 = std::min(nx - 1, (int)((x + fabs(r) - g.x0) / g.cell) + 2);
        int r0 = std::max(0, (int)((y - fabs(r) - g.y0) / g.cell) - 2), r1 = std::min(ny - 1, (int)((y + fabs(r) - g.y0) / g.cell) + 2);
        for (int row = r0; row <= r1; row++)
            for (int col = c0; col <= c1; col++) {
                double dx = g.x0 + (col + 0.5) * g.cell - x, dy = g.y0 + (row + 0.5) * g.cell - y;
                float &c = whole[(size_t)row * nx + col];
                if (dx * dx + dy * dy <= r * r && (double)c > z) c = (float)z;
            }
    };
    // The samples of a move, placed as the check places them.
    auto whole_move = [&](int motion, const double *f, const double *t, double ci, double cj) {
        double cx = f[0] + ci, cy = f[1] + cj, a0 = 0, a1 = 0, rad = 0, len;
        bool arc = motion >= 2;
        if (arc) {
            a0 = atan2(f[1] - cy, f[0] - cx), a1 = atan2(t[1] - cy, t[0] - cx);
            if (motion == 3 && !(a1 > a0 + 1e-12)) a1 += 2 * M_PI;
            if (motion == 2 && !(a1 < a0 - 1e-12)) a1 -= 2 * M_PI;
            rad = hypot(f[0] - cx, f[1] - cy), len = fabs(a1 - a0) * rad;
        } else {
            len = hypot(t[0] - f[0], t[1] - f[1]);
        }
        long n = (long)ceil(len / (0.5 * g.cell)) + 2;
        for (long i = 0; i < n; i++) {
            double u = (double)i / (double)(n - 1), z = f[2] + u * (t[2] - f[2]);
            if (!(z < 0)) continue;
            double a = a0 + u * (a1 - a0);
            if (arc) whole_stamp(cx + rad * cos(a), cy + rad * sin(a), z, g.r);
            else whole_stamp(f[0] + u * (t[0] - f[0]), f[1] + u * (t[1] - f[1]), z, g.r);
        }
    };
    srand(11);
    auto pick = [](double lo, double hi) { return lo + (hi - lo) * (rand() % 10007) / 10006.0; };
    double at[3] = {4, 3, -1};
    for (int k = 0; k < 400; k++) {
        if (k % 9 == 0) g.r = k % 45 == 0 ? 0.04 : pick(0.3, 3.2);
        double to[3] = {pick(0, 8), pick(0, 6), k % 13 == 0 ? pick(-3, 1) : at[2]};
        if (k % 17 == 0) to[0] = at[0], to[1] = at[1];   // no length, or straight down
        if (k % 29 == 0) to[2] = at[2] = -pick(0, 3);
        int motion = k % 4;
        double ci = 0, cj = 0;
        if (motion >= 2) {
            ci = pick(-2, 2), cj = pick(-2, 2);
            // A full circle half the time: back to the start about the centre.
            if (k % 8 < 4) to[0] = at[0], to[1] = at[1];
            else {
                double rad = hypot(ci, cj), a = pick(-M_PI, M_PI);
                to[0] = at[0] + ci + rad * cos(a), to[1] = at[1] + cj + rad * sin(a);
            }
        }
        rg_cut(&g, motion, at, to, ci, cj);
        whole_move(motion, at, to, ci, cj);
        for (int a = 0; a < 3; a++) at[a] = to[a];
    }
    int differ = 0, low = 0;
    for (size_t i = 0; i < mine.size(); i++) differ += mine[i] != whole[i], low += whole[i] < 0;
    EXPECT_EQ(differ, 0);
    EXPECT_GT(low, nx * ny / 4);   // the moves did cut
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
