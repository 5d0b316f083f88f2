// Window commands run straight through exec_command, their answers read from the bridge. Each
// test runs in a child: the bridge and the breakpoints are process-wide.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "board/lstat.h"
#include "entry/run.h"
#include "machine_util.h"
#include "mcap_file.h"
#include "session/job.h"
#include "ui/bridge.h"
#include "ui/player.h"
#include "ui/ui_cmd.h"

namespace {

#define FAIL_IF(cond, what) \
    do { \
        if (cond) return std::string(what) + " (line " + std::to_string(__LINE__) + ")\n"; \
    } while (0)

long run(int kind, const char *text, double value = 0)
{
    bridge_cmd_t c = {};
    c.kind = (bridge_cmd_kind_t)kind;
    c.value = value;
    c.text = text ? strdup(text) : nullptr;
    long r = exec_command(&c);
    free(c.text);
    return r;
}

TEST(WindowCommands, BreakpointListsArmPositiveLinesAndAnEmptyTextDisarms)
{
    EXPECT_EQ(in_child([] {
                  run_wire();
                  run(27, "12,0,-3,40");
                  const lstat_break_t *b = lstat_break_spec();
                  FAIL_IF(!lstat_break_armed() || !b, "not armed");
                  FAIL_IF(b->count != 2 || b->lines[0] != 12 || b->lines[1] != 40,
                          "lines " + std::to_string(b->count));
                  run(27, "");
                  FAIL_IF(lstat_break_armed(), "still armed");
                  run(27, nullptr);
                  FAIL_IF(lstat_break_armed(), "armed by nothing");
                  return std::string();
              }),
              "");
}

TEST(WindowCommands, LintOfALongProgramIsNotChecked)
{
    EXPECT_EQ(in_child([] {
                  run_wire();
                  bridge_attach();
                  std::string text;
                  for (int i = 0; i < 20001; i++) text += "G1 X1 F100\n";
                  run(29, text.c_str(), 7);
                  lint_report_t r = {};
                  FAIL_IF(!bridge_take_lint(&r), "no report");
                  FAIL_IF(r.request != 7, "request");
                  FAIL_IF(!r.too_long || r.checked, "too_long/checked");
                  run(29, "G1 X1 F100\n", 8);
                  FAIL_IF(!bridge_take_lint(&r), "no second report");
                  FAIL_IF(r.too_long || r.checked, "an unpowered twin was checked");
                  return std::string();
              }),
              "");
}

TEST(WindowCommands, RefusalsAndUnknownKinds)
{
    EXPECT_EQ(in_child([] {
                  run_wire();
                  bridge_attach();
                  char line[300];
                  FAIL_IF(run(37, "G0 X1") != 0 || run(-1, "G0 X1") != 0, "a kind beyond the table acted");
                  FAIL_IF(bridge_take_line(line, sizeof line), "a kind beyond the table wrote a line");
                  run(28, nullptr, 5);
                  FAIL_IF(!bridge_take_line(line, sizeof line), "no line");
                  FAIL_IF(strcmp(line, ":: No program loaded (or the controller has no power)") != 0, line);
                  run(32, "{not json", 0);   // unparsable: absent, the table stays
                  FAIL_IF(job_tool_table_get(1) != nullptr, "tool table changed");
                  run(21, "{not json", 0);   // an export of nothing named
                  FAIL_IF(!bridge_take_line(line, sizeof line), "no line for the export");
                  FAIL_IF(strncmp(line, ":: Workpiece not exported: ", 27) != 0, line);
                  return std::string();
              }),
              "");
}

TEST(WindowCommands, DuringAJobStartingFromALineAndManualLinesAreOnlyRefused)
{
    EXPECT_EQ(in_child([] {
                  run_wire();
                  bridge_attach();
                  job_load("p.nc", "G0 X1\nG0 X2\n");
                  job_start();
                  FAIL_IF(!job_running(), "the job did not start");
                  char line[300];
                  run(28, nullptr, 2);
                  FAIL_IF(!bridge_take_line(line, sizeof line), "no line for kind 28");
                  FAIL_IF(strcmp(line, ":: A program is running: stop it before starting from a line") != 0, line);
                  char *text = nullptr, *title = nullptr;
                  int32_t number = 0;
                  FAIL_IF(bridge_take_restart(&text, &title, &number), "kind 28 answered a restart");
                  int32_t version = job_version();
                  run(0, "G0 X5");
                  FAIL_IF(!bridge_take_line(line, sizeof line), "no line for kind 0");
                  FAIL_IF(strcmp(line, ":: Not sent: a job is running (send manual commands once the job has ended)") != 0,
                          line);
                  FAIL_IF(bridge_take_line(line, sizeof line), std::string("more lines: ") + line);
                  FAIL_IF(!job_running() || job_version() != version, "the job was disturbed");
                  return std::string();
              }),
              "");
}

TEST(WindowCommands, InPlaybackAPartSaveIsAnsweredAsRefused)
{
    EXPECT_EQ(in_child([] {
                  TempDir dir;
                  std::string rec = one_frame_recording().write(dir, "rec.mcap");
                  char msg[1400] = "";
                  FAIL_IF(!player_load(rec.c_str(), msg, sizeof msg), msg);
                  run_wire();
                  bridge_attach();
                  FAIL_IF(run(33, "{\"name\":\"p\"}", 6) != 0, "kind 33 answered success");
                  int32_t request = 0;
                  bool ok = true;
                  char id[64], path[300], text[300];
                  FAIL_IF(bridge_take_part_saved(&request, &ok, id, sizeof id, path, sizeof path, text, sizeof text) <= 0,
                          "no answer");
                  FAIL_IF(request != 6 || ok, "request " + std::to_string(request));
                  FAIL_IF(strcmp(text, "a recording is playing: the machine takes no commands") != 0, text);
                  char line[300];
                  FAIL_IF(!bridge_take_line(line, sizeof line), "no line");
                  FAIL_IF(strcmp(line, ":: Playback mode: the machine takes no commands") != 0, line);
                  player_unload();
                  return std::string();
              }),
              "");
}

}  // namespace
