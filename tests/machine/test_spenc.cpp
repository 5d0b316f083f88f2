// The spindle encoder on its own: counts and index from the angle the drive's speed integrates,
// and the spindle trace.
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/json.h"
#include "machine/spenc.h"
#include "machine_util.h"
#include "sim/sim.h"
#include "test_files.h"

namespace {

// Builds a one-key archive with the line count text as given and loads it, then resets the encoder
// to tick 0 whether or not the load worked. msg receives the loader's message, which stays empty
// when nothing is written.
bool load_ppr(const char *ppr, std::string *msg = nullptr)
{
    std::string text = std::string("{\"spindle\": {\"encoder\": {\"ppr\": ") + ppr + "}}}";
    char err[200], m[200] = "";
    json_node *root = json_parse(text.c_str(), err, sizeof err);
    // When the parse fails, the result is false and spenc_load is never called.
    bool ok = root && spenc_load(root, m, sizeof m);
    json_free(root);
    if (msg) *msg = m;
    spenc_reset(0);
    return ok;
}

// spenc_quad packs two values: the low 32 bits hold the quadrature count and the high 32 bits hold
// the index pulses.
uint32_t count(uint64_t q) { return (uint32_t)q; }
uint32_t index_pulses(uint64_t q) { return (uint32_t)(q >> 32); }

}  // namespace

TEST(Spenc, WithoutLinesOnlyTheIndexCounts)
{
    ASSERT_TRUE(load_ppr("0"));
    spenc_motion(0, 10);               // 10 rev/s from tick 0
    spenc_motion(SIM_HZ / 4, 10);      // 2.5 revolutions
    // Past the last motion update, the angle is extrapolated at the last speed: 10 rev/s × 0.5 s
    // gives 5 revolutions, which means 5 index pulses and, with no lines, no counts.
    uint64_t q = spenc_quad(SIM_HZ / 2, nullptr);   // 5 revolutions, extrapolated
    EXPECT_EQ(count(q), 0u);
    EXPECT_EQ(index_pulses(q), 5u);
    EXPECT_EQ(spenc_pulses(SIM_HZ / 2), 0);
}

TEST(Spenc, CountsInQuadratureAndExtrapolates)
{
    ASSERT_TRUE(load_ppr("100"));
    spenc_motion(0, 2);
    int64_t at = -1;
    uint64_t q = spenc_quad(SIM_HZ * 3 / 4, &at);   // 1.5 revolutions
    // With 100 lines, 2 rev/s for 0.75 s gives 1.5 revolutions. Four counts a line make 600, while
    // spenc_pulses gives 150 lines passed, and the index at revolution 1 is recorded at count 400.
    EXPECT_EQ(count(q), 600u);
    EXPECT_EQ(index_pulses(q), 1u);
    EXPECT_EQ(at, 400);
    EXPECT_EQ(spenc_pulses(SIM_HZ * 3 / 4), 150);
    // Backward, the quadrature count wraps as an unsigned number.
    ASSERT_TRUE(load_ppr("100"));
    spenc_motion(0, -1);
    // -1 rev/s for 0.25 s is -0.25 revolutions, or -100 counts, which reads back as 2^32 - 100.
    EXPECT_EQ(count(spenc_quad(SIM_HZ / 4, nullptr)), (uint32_t)-100);
}

TEST(Spenc, TurningBackAcrossABoundaryRecordsTheBoundaryAbove)
{
    ASSERT_TRUE(load_ppr("100"));
    spenc_motion(0, 1);
    // 1 rev/s for 2.5 s reaches 2.5 revolutions, and the last index is at 2 × 400 = 800.
    spenc_motion(SIM_HZ * 5 / 2, -1);   // forward to 2.5 revolutions, last index 2
    int64_t at = -1;
    spenc_quad(SIM_HZ * 5 / 2, &at);
    EXPECT_EQ(at, 2 * 400);
    // -1 rev/s from 2.5 s to 4.5 s goes back 2 revolutions. That gives 2 index pulses forward plus
    // 2 backward, 4 in all, and 4.5 revolutions travelled gives 450 pulses whatever the direction.
    spenc_motion(SIM_HZ * 9 / 2, 0);    // back to 0.5 in one update: crosses 2, then 1
    uint64_t q = spenc_quad(SIM_HZ * 9 / 2, &at);
    EXPECT_EQ(at, 1 * 400);             // ⌊0.5⌋ + 1
    EXPECT_EQ(index_pulses(q), 4u);
    EXPECT_EQ(spenc_pulses(SIM_HZ * 9 / 2), 450);
}

TEST(Spenc, BadLineCounts)
{
    std::string msg;
    // A fraction, a value above 16383 and a negative value are each rejected with the same message
    // shape, the value printed with %g.
    for (const char *ppr : {"2.5", "20000", "-1"}) {
        EXPECT_FALSE(load_ppr(ppr, &msg)) << ppr;
        char want[120];
        snprintf(want, sizeof want, "spindle.encoder.ppr %g: lines a revolution, a whole number 0 .. 16383",
                 atof(ppr));
        EXPECT_EQ(msg, want);
    }
    // The same check runs when the line count arrives through a whole archive.
    EXPECT_EQ(load(archive_with("\"ppr\": 0", "\"ppr\": 20000")),
              "spindle.encoder.ppr 20000: lines a revolution, a whole number 0 .. 16383");
    // 16383 is the largest line count accepted.
    EXPECT_TRUE(load_ppr("16383"));
}

TEST(Spenc, TheTraceHasItsHeaderAndNothingWhileTheSpindleStands)
{
    TempDir dir;
    std::string path = dir / "spindle.txt";
    ASSERT_TRUE(load_ppr("0"));
    ASSERT_TRUE(spenc_trace_open(path.c_str()));
    // Ticks 1 to 5 ms at 0 rev/s write no trace line.
    for (uint64_t t = 1; t <= 5; t++) spenc_motion(t * SIM_MS, 0);
    spenc_motion(6 * SIM_MS, 1);
    // The trace ends up as the header, 6 ms at 0 revolutions and 7 ms at 0.001 revolutions (1
    // rev/s for 1 ms); tick 8, still standing, adds nothing.
    spenc_motion(7 * SIM_MS, 0);   // stops: the last move is written
    spenc_motion(8 * SIM_MS, 0);
    spenc_trace_close();
    EXPECT_FALSE(spenc_trace_failed());
    std::vector<uint8_t> bytes = file_bytes(path);
    std::string text(bytes.begin(), bytes.end());
    std::vector<std::string> lines;
    for (size_t at = 0, nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1)
        lines.push_back(text.substr(at, nl - at));
    // Only newline-terminated lines are collected, so a trailing partial line would not be
    // counted.
    ASSERT_EQ(lines.size(), 3u) << text;
    EXPECT_EQ(lines[0], "# t_s spindle_rev x_mm y_mm z_mm (machine mm where the steps put the axes)");
    EXPECT_EQ(lines[1].substr(0, 21), "0.006000 0.000000000 ");
    EXPECT_EQ(lines[2].substr(0, 21), "0.007000 0.001000000 ");
}
