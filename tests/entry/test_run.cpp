// Run set-up: the board the firmware starts on and the links the sender may choose come from the
// machine archive as loaded, with its --set overrides, and are in place before power-on.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "child.h"
#include "foundation/builtin.h"
#include "test_files.h"

namespace {

void write_file(const std::string &path, const std::string &text)
{
    FILE *f = fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr) << path;
    fputs(text.c_str(), f);
    fclose(f);
}

// The built-in archive with its controller board renamed away.
std::string archive_without_board(void)
{
    const builtin_file *f = builtin_find("/twin/machine/kr5.machine.json");
    EXPECT_NE(f, nullptr);
    if (!f) return "";
    std::string text(f->begin, f->end);
    size_t at = text.find("\"board\": {");
    EXPECT_NE(at, std::string::npos);
    if (at != std::string::npos) text.replace(at, 7, "\"no_board\"");
    return text;
}

}  // namespace

TEST(RunSetUp, BoardAndLinksComeFromTheArchive)
{
    TempDir dir;
    std::string no_board = dir / "no-board.json";
    write_file(no_board, archive_without_board());
    // A feed-hold press of 10 ms: with the archive's 40 ms debounce it never reaches the kernel.
    const char *hold = "%input feedhold 1\n%sleep 0.01\n%rt ?\n%input feedhold 0\n%rt ~\n";
    struct Case {
        std::vector<const char *> args;
        const char *scenario;
        int code;
        bool in_err;
        const char *want;
    } cases[] = {
        {{"--mpg", "2", "--echo"}, "$I\n", 0, false, ",mpg=2,"},
        {{}, hold, 0, false, "\"last_status\": \"<Idle|"},
        {{"--set", "controller.board.debounce_ms=0"}, hold, 0, false, "\"last_status\": \"<Hold:0|"},
        {{"--echo"}, "", 0, false, "[    0.000625] Grbl"},
        {{"--set", "controller.board.links.usb_cdc.host_in_latency_us=1000", "--echo"}, "", 0, false,
         "[    0.001125] Grbl"},
        {{"--set", "controller.board.link_default=telnet"}, "", 0, false, "\"link\": \"telnet\""},
        {{"--machine", no_board.c_str()}, "", 0, false, "\"link\": \"uart\""},
        {{"--machine", no_board.c_str(), "--link", "usb_cdc"}, "", 2, true,
         "kr5sim: the board has no usb_cdc link (machine archive controller.board.links)\n"},
        {{}, "$REBOOT\n", 0, false, "\"errors\": 0, \"alarms\": 0, \"resets\": 1,"},
        {{"--set", "controller.firmware_options.driver.reboot=false"}, "$REBOOT\n", 0, false,
         "\"errors\": 1, \"alarms\": 0, \"resets\": 0,"},
    };
    std::string scenario = dir / "s.nc";
    for (auto &c : cases) {
        write_file(scenario, std::string("; set-up\n") + c.scenario);
        std::vector<const char *> args = c.args;
        args.push_back(scenario.c_str());
        Outcome r = run_child(KR5SIM_EXE, args);
        std::string label = std::string(c.args.empty() ? "(built-in)" : c.args[0]) + " " +
                            (c.args.size() > 1 ? c.args[1] : "") + " / " + c.scenario;
        EXPECT_EQ(r.code, c.code) << label << "\n" << r.err;
        const std::string &text = c.in_err ? r.err : r.out;
        EXPECT_NE(text.find(c.want), std::string::npos) << label << "\n" << text << r.err;
    }
}

// The ideal steps are the plant's own; the drive models are refused until they are built.
TEST(RunSetUp, DriveModelsAreRefusedUntilBuilt)
{
    TempDir dir;
    std::string scenario = dir / "s.nc";
    write_file(scenario, "G91 G1 X1 F600\n");
    for (const char *level : {"L1", "L2", "L3"}) {
        Outcome r = run_child(KR5SIM_EXE, {"--drive", level, scenario.c_str()});
        EXPECT_EQ(r.code, 2) << level;
        EXPECT_EQ(r.err, std::string("kr5sim: not built yet: --drive ") + level + " (the feed drive models)\n");
        EXPECT_EQ(r.out, "") << level;
    }
    Outcome ideal = run_child(KR5SIM_EXE, {"--drive", "L0", scenario.c_str()});
    Outcome plain = run_child(KR5SIM_EXE, {scenario.c_str()});
    EXPECT_EQ(ideal.code, 0) << ideal.err;
    EXPECT_EQ(plain.code, 0) << plain.err;
    EXPECT_NE(ideal.out.find("\"lines_sent\": 1, "), std::string::npos) << ideal.out;
    // Everything from the steps on; the lines before carry the wall time.
    auto steps = [](const std::string &out) {
        size_t at = out.find("\"step_pulses\"");
        return at == std::string::npos ? std::string() : out.substr(at);
    };
    EXPECT_EQ(steps(ideal.out), steps(plain.out));
}

// A breakpoint set through the twin's device console holds the program before its line; the
// resume request runs it on.
TEST(RunDevice, BreakpointHoldsAndResumes)
{
    TempDir dir;
    std::string scenario = dir / "break.nc";
    write_file(scenario, "%dev break 0 line 120\nG91 G1 X1 F600\nN120 G1 X1\n%wait_hold\n%dev resume\nG1 X1\n");
    Outcome r = run_child(KR5SIM_EXE, {"--echo", scenario.c_str()});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.out.find("] [MSG:Break]"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("dev> {\"dev\":\"break\",\"slot\":0,\"line\":120,"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\"mpos\": [3.000000,"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\"errors\": 0,"), std::string::npos) << r.out;
}
