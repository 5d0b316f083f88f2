// The program record: lines, the words of a line, the executing line, the generator's report and
// the per-line planned and measured times.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "fail_alloc.h"
#include "studio/sm_private.h"
#include "studio_fixture.h"
#include "ui/bridge.h"

namespace {

std::string line(int32_t i)
{
    int32_t len;
    const char *p = pline(i, &len);
    return p ? std::string(p, (size_t)len) : "<none>";
}

// A generator result for the program "G0 Z5\nG1 Z-1\nG1 X10\nG1 X20\nG0 Z5".
const char *const GEN_GCODE = "G0 Z5\nG1 Z-1\nG1 X10\nG1 X20\nG0 Z5";
std::string gen_result(const char *gcode)
{
    return std::string("{\"structuredContent\":{\"gcode\":\"") + gcode +
           "\",\"operations\":[{\"op\":\"pocket\",\"lines\":[2,4],\"layers\":[{\"lines\":[2,3],\"z\":-1},"
           "{\"lines\":[4,4],\"z\":-2}],\"passes\":[{\"lines\":[2,3],\"kind\":\"rough\"},{\"lines\":[4,4],\"kind\":\"wall\"}]}]}}";
}

}  // namespace

// A CR before a newline is dropped. A final newline adds no line, but an empty line before it
// stays: "x\n\n" gives 2 lines and "a\n\nb\n" gives 3. An empty text still gives one empty line.
TEST(SmProgram, LinesOfAText)
{
    const struct {
        const char *text;
        int count;
        std::vector<std::string> lines;
    } cases[] = {
        {"G0 X1\r\nG1 X2\r\n", 2, {"G0 X1", "G1 X2"}},
        {"a\n\nb\n", 3, {"a", "", "b"}},
        {"", 1, {""}},
        {"one", 1, {"one"}},
        {"x\n\n", 2, {"x", ""}},
    };
    for (auto &c : cases) {
        sm_program("p.nc", c.text);
        ASSERT_EQ(sm_prog.line_count, c.count) << c.text;
        for (int i = 0; i < c.count; i++) EXPECT_EQ(line(i), c.lines[(size_t)i]) << c.text;
        EXPECT_EQ(line(c.count), "<none>");
        EXPECT_EQ(line(-1), "<none>");
    }
    // A null text is read like an empty one: one empty line, and comment_line goes back to -1.
    sm_program("p.nc", nullptr);
    EXPECT_EQ(sm_prog.line_count, 1);
    EXPECT_EQ(line(0), "");
    EXPECT_EQ(sm_prog.comment_line, -1);
}

// Words are read without spaces and in either case ("g2x-1.5y+2"). Text in parentheses and after
// ';' is skipped. G38.2 and G83 both give motion 4 and G80 gives 5, while a line with no motion
// word gives -1. An axis letter with no number ("X Y2") sets no has_x. O-words, M98, brackets, '#'
// parameters, G54 and G92.1 set unfollowed.
TEST(SmProgram, WordsOfALine)
{
    const struct {
        const char *text;
        int motion;
        bool has_x, has_y, has_z;
        double x, y, z;
        int distance, units;
        bool machine, unfollowed;
    } cases[] = {
        {"g2x-1.5y+2", 2, true, true, false, -1.5, 2, 0, 0, 0, false, false},
        {"G1X10 Y-2.5 Z.5", 1, true, true, true, 10, -2.5, 0.5, 0, 0, false, false},
        {"G1 (move) X5 ; Y7", 1, true, false, false, 5, 0, 0, 0, 0, false, false},
        {"G38.2 Z-5", 4, false, false, true, 0, 0, -5, 0, 0, false, false},
        {"G83 Z-3", 4, false, false, true, 0, 0, -3, 0, 0, false, false},
        {"G80", 5, false, false, false, 0, 0, 0, 0, 0, false, false},
        {"G91 G20 X1", -1, true, false, false, 1, 0, 0, 91, 20, false, false},
        {"G53 G0 Z-5", 0, false, false, true, 0, 0, -5, 0, 0, true, false},
        {"O100 call", -1, false, false, false, 0, 0, 0, 0, 0, false, true},
        {"M98 P10", -1, false, false, false, 0, 0, 0, 0, 0, false, true},
        {"X5 [1+2]", -1, true, false, false, 5, 0, 0, 0, 0, false, true},
        {"#1=5", -1, false, false, false, 0, 0, 0, 0, 0, false, true},
        {"G54 G0 X0", 0, true, false, false, 0, 0, 0, 0, 0, false, true},
        {"G92.1", -1, false, false, false, 0, 0, 0, 0, 0, false, true},
        {"M3 S1000", -1, false, false, false, 0, 0, 0, 0, 0, false, false},
        {"G1 X1 (open", 1, true, false, false, 1, 0, 0, 0, 0, false, false},
        {"X Y2", -1, false, true, false, 0, 2, 0, 0, 0, false, false},
    };
    for (auto &c : cases) {
        sm_program("p.nc", c.text);
        line_words_t w;
        ASSERT_TRUE(gline_read(0, &w)) << c.text;
        EXPECT_EQ(w.motion, c.motion) << c.text;
        EXPECT_EQ(w.has_x, c.has_x) << c.text;
        EXPECT_EQ(w.has_y, c.has_y) << c.text;
        EXPECT_EQ(w.has_z, c.has_z) << c.text;
        EXPECT_DOUBLE_EQ(w.x, c.x) << c.text;
        EXPECT_DOUBLE_EQ(w.y, c.y) << c.text;
        EXPECT_DOUBLE_EQ(w.z, c.z) << c.text;
        EXPECT_EQ(w.distance, c.distance) << c.text;
        EXPECT_EQ(w.units, c.units) << c.text;
        EXPECT_EQ(w.machine_coords, c.machine) << c.text;
        EXPECT_EQ(w.unfollowed, c.unfollowed) << c.text;
    }
    line_words_t w;
    EXPECT_FALSE(gline_read(5, &w));
}

TEST(SmProgram, ExecutingLine)
{
    studio_fresh(false);
    snap_builder b;
    b.set("job.line", 7).set("job.prog", 3).set("job.exec", (3u << 21) | 42u);
    sm_update(b.get());
    EXPECT_EQ(exec_line(), 0);   // nothing runs
    b.set("job.running", 1);
    sm_update(b.get());
    EXPECT_EQ(exec_line(), 42);
    b.set("job.exec", (2u << 21) | 42u);   // tagged for an older version
    sm_update(b.get());
    EXPECT_EQ(exec_line(), 7);
    b.set("job.exec", (3u << 21) | 42u).set("job.checkrun", 1);
    sm_update(b.get());
    EXPECT_EQ(exec_line(), 7);
}

TEST(SmProgram, PlannedTimesPerLine)
{
    studio_fresh(false);
    sm_program("p.nc", "G0 X0\nG1 X1\nG1 X2");
    int rev = sm_outl.rev;
    const int32_t lines[] = {2, 2, 3, 9};
    const float times[] = {0.5f, 1.0f, 1.75f, 2.0f};
    sm_plan(lines, times, 4);
    ASSERT_NE(sm_outl.plan_times, nullptr);
    EXPECT_FLOAT_EQ(sm_outl.plan_times[1], 0);
    EXPECT_FLOAT_EQ(sm_outl.plan_times[2], 1.0f);
    EXPECT_FLOAT_EQ(sm_outl.plan_times[3], 0.75f);
    EXPECT_GT(sm_outl.rev, rev);
    // A new program keeps the samples and plans again.
    sm_program("q.nc", "G0\nG1\nG1 X3\nG1 X4");
    ASSERT_NE(sm_outl.plan_times, nullptr);
    EXPECT_FLOAT_EQ(sm_outl.plan_times[3], 0.75f);
    // A null line array clears plan_times.
    sm_plan(nullptr, times, 3);
    EXPECT_EQ(sm_outl.plan_times, nullptr);
}

// A profile counts only when its prog equals the snapshot's job.prog, 5 here.
TEST(SmProgram, MeasuredTimesOfThisProgramOnly)
{
    studio_fresh(false);
    sm_program("p.nc", "G0 X0\nG1 X1\nG1 X2");
    snap_builder b;
    b.set("job.prog", 5);
    sm_update(b.get());
    std::vector<bridge_pline_t> rows(6);
    for (int i = 0; i < 6; i++) rows[(size_t)i].t = (float)i;
    bridge_profile_t p = {};
    p.prog = 4;
    p.complete = 1;
    p.max_line = 5;
    p.total = 12;
    p.lines = rows.data();
    int rev = sm_outl.rev;
    sm_profile(&p);
    // The profile of prog 4 is ignored entirely: no times, and rev is not bumped.
    EXPECT_EQ(sm_outl.done_times, nullptr);
    EXPECT_EQ(sm_outl.rev, rev);
    p.prog = 5;
    sm_profile(&p);
    ASSERT_NE(sm_outl.done_times, nullptr);
    // done_times takes each row's t per line (row 3 has t 3), and done_total takes the profile's
    // total.
    EXPECT_FLOAT_EQ(sm_outl.done_times[3], 3);
    EXPECT_EQ(sm_outl.done_total, 12);
    p.running = 1;
    sm_profile(&p);
    // With running set, the same rows go to run_times instead.
    ASSERT_NE(sm_outl.run_times, nullptr);
    EXPECT_FLOAT_EQ(sm_outl.run_times[2], 2);
    // A null profile is accepted.
    sm_profile(nullptr);
}

TEST(SmProgram, GeneratorReportMatchesItsProgram)
{
    studio_fresh(false);
    sm_program("gen.nc", GEN_GCODE);
    const int32_t lines[] = {1, 2, 3, 4, 5};
    const float times[] = {1, 2, 4, 7, 8};
    sm_plan(lines, times, 5);
    EXPECT_EQ(sm_gen_lines_time(2, 4), -1);   // not from the generator yet
    sm_program_ops(gen_result(GEN_GCODE).c_str());
    ASSERT_EQ(sm_gops.op_count, 1);
    EXPECT_STREQ(sm_gops.ops[0].name, "pocket");
    EXPECT_EQ(sm_gops.layer_count, 2);
    EXPECT_FLOAT_EQ(sm_gops.layers[1].z, -2);
    ASSERT_EQ(sm_gops.pass_count, 2);
    EXPECT_EQ(sm_gops.passes[0].colour, 2);
    EXPECT_EQ(sm_gops.passes[0].label, 1);
    EXPECT_EQ(sm_gops.passes[1].colour, 4);
    EXPECT_TRUE(sm_outl.from_generator);
    EXPECT_DOUBLE_EQ(sm_gen_lines_time(2, 4), 1 + 2 + 3);
    // A reversed range, and one running past the program's 5 lines, both give -1.
    EXPECT_EQ(sm_gen_lines_time(4, 2), -1);
    EXPECT_EQ(sm_gen_lines_time(1, 6), -1);
    // Another tool's result empties the report and the outline is built from the comments again.
    int rev = sm_outl.rev;
    sm_program_ops("{\"structuredContent\":{\"report\":\"fine\"}}");
    EXPECT_EQ(sm_gops.text_hash, 0u);
    EXPECT_FALSE(sm_outl.from_generator);
    EXPECT_GT(sm_outl.rev, rev);
    sm_program_ops(gen_result(GEN_GCODE).c_str());
    EXPECT_TRUE(sm_outl.from_generator);
    // An unparsable result empties the report just as another tool's result does.
    sm_program_ops("not json {");
    EXPECT_EQ(sm_gops.text_hash, 0u);
    EXPECT_EQ(sm_gops.op_count, 0);
    EXPECT_FALSE(sm_outl.from_generator);
    // A report of other G-code does not describe this program.
    sm_program_ops(gen_result("G0 Z9").c_str());
    // The report is kept (its hash is nonzero), but it does not drive the outline because its
    // gcode differs from the loaded text.
    EXPECT_NE(sm_gops.text_hash, 0u);
    EXPECT_FALSE(sm_outl.from_generator);
}

TEST(SmProgram, FailedAllocationLeavesNoLinesAndNoRebuild)
{
    studio_fresh(false);
    std::string big(200000, 'x');
    int rev = sm_outl.rev;
    fail_alloc_from(100000);
    sm_program("big.nc", big.c_str());
    fail_alloc_from(0);
    EXPECT_EQ(sm_prog.line_count, 0);
    EXPECT_EQ(sm_outl.rev, rev);
    EXPECT_EQ(pline(0, nullptr), nullptr);
    sm_program("big.nc", big.c_str());
    EXPECT_EQ(sm_prog.line_count, 1);
}
