// The recordings and the HIL log as the command line runs them: a logged run replayed by the
// follower ends where the run ended, and files that cannot be written end the run with status 2.
#include <gtest/gtest.h>

#include <string>

#include "child.h"
#include "scenarios.h"
#include "test_files.h"

namespace {

std::string member(const std::string &out, const std::string &key)
{
    size_t at = out.find("\"" + key + "\": ");
    if (at == std::string::npos) return "";
    size_t end = out.find_first_of("]}", at);
    return out.substr(at, end - at + 1);
}

}  // namespace

TEST(RunRecordings, AHilLogReplaysToTheSamePosition)
{
    TempDir dir;
    std::string log = dir / "run.hil";
    Outcome run = run_child(KR5SIM_EXE, {"--hil-log", log.c_str(), SETTINGS.c_str(), MOVES.c_str()});
    ASSERT_EQ(run.code, 0) << run.err;
    Outcome follow = run_child(KR5SIM_EXE, {"--hil-replay", log.c_str()});
    ASSERT_EQ(follow.code, 0) << follow.err;
    EXPECT_EQ(member(follow.out, "pos_mm"), member(run.out, "pos_mm"));
    EXPECT_EQ(member(follow.out, "step_pulses"), member(run.out, "step_pulses"));
    EXPECT_NE(follow.out.find("\"hil_replay\": {\"frames\": "), std::string::npos) << follow.out;
    EXPECT_NE(follow.out.find("\"inputs_in_log\": "), std::string::npos);
    EXPECT_NE(follow.out.find(", \"pc\": 1}"), std::string::npos);   // "%plant_init"
    EXPECT_EQ(run.out.find("hil_replay"), std::string::npos);
}

TEST(RunRecordings, FilesThatCannotBeWrittenEndTheRun)
{
    TempDir dir;
    std::string scenario = dir / "s.nc";
    fclose(fopen(scenario.c_str(), "w"));
    std::string nowhere = dir / "no/such/file";
    const struct {
        const char *option;
        std::string said;
    } cases[] = {
        {"--mcap", "kr5sim: cannot write " + nowhere},
        {"--vcd", "kr5sim: cannot write " + nowhere},
        {"--hil-log", "kr5sim: --hil-log cannot write " + nowhere},
    };
    for (auto &c : cases) {
        Outcome r = run_child(KR5SIM_EXE, {c.option, nowhere.c_str(), scenario.c_str()});
        EXPECT_EQ(r.code, 2) << c.option;
        EXPECT_NE(r.err.find(c.said), std::string::npos) << r.err;
        EXPECT_TRUE(r.out.empty());
    }
    // A recording whose writes fail (the disk full): the summary still comes, then status 2.
    std::string vcd = dir / "full.vcd";
    Outcome full;
    {
        FileSizeCap cap(1024);
        full = run_child(KR5SIM_EXE, {"--vcd", vcd.c_str(), SETTINGS.c_str()});
    }
    EXPECT_EQ(full.code, 2);
    EXPECT_NE(full.out.find("\"recording\": {"), std::string::npos);
    EXPECT_NE(full.err.find("kr5sim: cannot write " + vcd), std::string::npos) << full.err;
}

TEST(RunRecordings, AForeignLogIsRefusedBeforeTheRun)
{
    TempDir dir;
    std::string log = dir / "bad.hil";
    FILE *f = fopen(log.c_str(), "wb");
    fputs("not a log", f);
    fclose(f);
    Outcome r = run_child(KR5SIM_EXE, {"--hil-replay", log.c_str()});
    EXPECT_EQ(r.code, 2);
    EXPECT_NE(r.err.find("kr5sim: --hil-replay " + log + ": 9 bytes that are not frames (a damaged log?)"),
              std::string::npos)
        << r.err;
}
