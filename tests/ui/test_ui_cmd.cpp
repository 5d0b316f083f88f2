// Window commands run straight through exec_command, their answers read from the bridge. Each
// test runs in a child: the bridge and the breakpoints are process-wide.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "board/lstat.h"
#include "entry/run.h"
#include "foundation/i18n.h"
#include "machine_util.h"
#include "mcap_file.h"
#include "session/job.h"
#include "session/rt.h"
#include "session/tcpio.h"
#include "twin_up.h"
#include "ui/bridge.h"
#include "ui/player.h"
#include "ui/ui_cmd.h"
#include "ui/ui_output.h"
#include "ui/ui_state.h"

namespace {

// Returns a failure message with the source line from the enclosing lambda. in_child's result is
// compared with "", so an empty string means pass.
#define FAIL_IF(cond, what) \
    do { \
        if (cond) return std::string(what) + " (line " + std::to_string(__LINE__) + ")\n"; \
    } while (0)

// Builds a bridge command from a plain int kind, a value and a heap copy of text, with null passed
// through as null. The copy is freed as soon as exec_command returns, and the function returns
// exec_command's result.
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

// "12,0,-3,40" arms only the positive lines, so the spec holds 12 and 40 in order (count 2). An
// empty text then disarms, and a null text leaves it disarmed.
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

// 20001 lines are more than the lint takes: the report echoes value 7 as request, sets too_long
// and checks nothing. The one-line second program is short enough, yet it is still unchecked
// because run_wire alone leaves the twin unpowered.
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

// Lint text follows i18n_init. The findings come in the lint's own order, not sorted by program
// line, and each carries a rule, a line, a fix, a mark and translated text.
TEST(WindowCommands, LintFindingsComeInTheUsersLanguage)
{
    EXPECT_EQ(in_child([] {
                  run_wire();
                  bridge_attach();
                  i18n_init("de", false);
                  FAIL_IF(strcmp(i18n_tag(), "de") != 0, i18n_tag());
                  run(29, "G0 X1\n(Stop!)\nG1 X2\n", 3);
                  lint_report_t r = {};
                  FAIL_IF(!bridge_take_lint(&r), "no report");
                  std::string got;
                  for (int i = 0; i < r.count; i++) got += std::string(r.findings[i].rule) + "@" + std::to_string(r.findings[i].line) + " ";
                  FAIL_IF(got != "S01@1 S04@3 S02@3 S17@2 ", got);
                  FAIL_IF(strcmp(r.findings[0].fix, "G21 G90 G17 G94 G54") != 0 || r.findings[0].mark != 'b', "fix");
                  FAIL_IF(strcmp(r.findings[0].text, "Kein sicherer Startsatz vor der ersten Bewegung: es fehlen "
                                                      "Einheiten (G21/G20), Maßangabe (G90/G91), Ebene (G17), "
                                                      "Werkstückversatz (G54)") != 0,
                          r.findings[0].text);
                  // Every finding after the first is checked for fragments of the English texts,
                  // so none is left untranslated.
                  for (int i = 1; i < r.count; i++) {
                      std::string t = r.findings[i].text;
                      FAIL_IF(t.find("No ") == 0 || t.find("before any F") != std::string::npos ||
                                  t.find("Real-time") != std::string::npos,
                              "English: " + t);
                  }
                  return std::string();
              }),
              "");
}

TEST(WindowCommands, StartingFromALineLoadsTheRestartProgram)
{
    EXPECT_EQ(in_child([] {
                  std::string up = twin_machine_up(out_byte, g_out);
                  FAIL_IF(!up.empty(), "twin: " + up);
                  bridge_attach();
                  std::string program = "G21 G90 G17 G54\n";
                  for (int i = 2; i <= 45; i++) program += "G1 X" + std::to_string(i) + " F500\n";
                  program += "M30\n";
                  job_load("p.nc", program.c_str());
                  char line[600];
                  // Drains the console lines from loading so that only the restart's own line is
                  // read later.
                  while (bridge_take_line(line, sizeof line)) {}
                  // 99 lies past the 46-line program: the preview has no text, number 0 and a
                  // title saying so.
                  run(30, nullptr, 99);
                  char *text = nullptr, *title = nullptr;
                  int32_t number = -1;
                  FAIL_IF(!bridge_take_restart(&text, &title, &number), "no preview");
                  FAIL_IF(text || number != 0 || strcmp(title, "No program line at or after line 99") != 0, title);
                  free(title);
                  run(30, nullptr, 40);
                  FAIL_IF(!bridge_take_restart(&text, &title, &number), "no second preview");
                  std::string preview = text ? text : "";
                  free(text), free(title);
                  FAIL_IF(number != 40 || preview.find("(restart before line 40") != 0, preview);
                  // The value 40 chosen for the preview is loaded: the job is renamed and its text
                  // equals the preview exactly.
                  run(28, nullptr, 40);
                  FAIL_IF(strcmp(job_name(), "p.nc (from line 40)") != 0, job_name());
                  FAIL_IF(preview != job_text(), std::string("loaded: ") + job_text());
                  FAIL_IF(preview.find("G53 G0 X39.0000 Y0.0000\nG1 Z0.0000 F500.0\nF500.0\nG1 X40 F500\n") ==
                              std::string::npos,
                          preview);
                  FAIL_IF(!bridge_take_line(line, sizeof line), "no console line");
                  FAIL_IF(strcmp(line, ":: Program loaded to start from line 40: it first runs a lead-in (G21, to "
                                       "above the start point, then down); press \"Cycle start\" to begin. Run it in "
                                       "the twin with the machined workpiece first, then on the real machine") != 0,
                          line);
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
                  // Kinds outside the command table, 37 and -1, return 0 and write no console
                  // line.
                  FAIL_IF(run(37, "G0 X1") != 0 || run(-1, "G0 X1") != 0, "a kind beyond the table acted");
                  FAIL_IF(bridge_take_line(line, sizeof line), "a kind beyond the table wrote a line");
                  // With nothing loaded, starting from a line is refused with a console line and
                  // no preview.
                  run(28, nullptr, 5);
                  FAIL_IF(!bridge_take_line(line, sizeof line), "no line");
                  FAIL_IF(strcmp(line, ":: No program loaded (or the controller has no power)") != 0, line);
                  run(32, "{not json", 0);   // unparsable: absent, the table stays
                  FAIL_IF(job_tool_table_get(1) != nullptr, "tool table changed");
                  run(21, "{not json", 0);   // an export of nothing named
                  FAIL_IF(!bridge_take_line(line, sizeof line), "no line for the export");
                  // 27 is the length of ":: Workpiece not exported: ", so only the prefix is fixed
                  // and the reason after it may vary.
                  FAIL_IF(strncmp(line, ":: Workpiece not exported: ", 27) != 0, line);
                  return std::string();
              }),
              "");
}

// With a job running, both the start-from-line command and a manual line are answered with one
// refusal line each. The job keeps running and its version is unchanged.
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
                  // The refusal must not leave a restart preview behind.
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

// Compute to the end: refused with the reason, else the loaded program starts and the state
// says so until the command is taken back, which stops the program.
TEST(WindowCommands, ComputingToTheEndStartsTheProgramOrSaysWhyNot)
{
    EXPECT_EQ(in_child([] {
                  run_wire();
                  bridge_attach();
                  // Sends only the flag; no text or value is used for kind 36.
                  auto to_end = [](bool on) {
                      bridge_cmd_t c = {};
                      c.kind = (bridge_cmd_kind_t)36;
                      c.flag = on;
                      exec_command(&c);
                  };
                  static bridge_state_t st;
                  char line[300];
                  struct {
                      bool lockstep;
                      const char *line;
                  } refused[] = {
                      {false, ":: Not computed to the end: no program loaded"},
                      {true, ":: Not computed to the end: a lockstep session: its client moves time (until the "
                             "job's end there)"},
                  };
                  // Each refusal gives exactly its reason line. Lockstep is checked with no
                  // program loaded, so that reason takes priority over the missing program.
                  for (auto &r : refused) {
                      rt_clock.lockstep = r.lockstep;
                      to_end(true);
                      FAIL_IF(!bridge_take_line(line, sizeof line), std::string("no line for ") + r.line);
                      FAIL_IF(strcmp(line, r.line) != 0, line);
                  }
                  // Lockstep is cleared before the program is loaded, so the accepting case is not
                  // refused again.
                  rt_clock.lockstep = 0;
                  job_load("p.nc", "G0 X1\nG0 X2\n");
                  to_end(true);
                  // A second "on" while already computing writes no line and does not restart the
                  // job.
                  to_end(true);   // on already: nothing more
                  FAIL_IF(bridge_take_line(line, sizeof line), std::string("a line: ") + line);
                  FAIL_IF(!job_running(), "the program did not start");
                  fill_state(&st, 0);
                  // Right after the start, the state reports computing to the end with no progress
                  // yet and zero seconds left.
                  FAIL_IF(st.to_end != 1 || st.to_end_frac != 0 || st.to_end_left_s != 0, "the state does not say it");
                  // Taking the command back clears to_end and sets the job to stopping.
                  to_end(false);
                  fill_state(&st, 0);
                  FAIL_IF(st.to_end != 0, "still computing to the end");
                  FAIL_IF(!st.job.stopping, "the program was not stopped");
                  return std::string();
              }),
              "");
}

// With a one-frame recording playing, a part save returns 0. It is answered on the part-saved
// channel with the request id, ok false and the reason, and also with a console line.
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
                  // Unloads the recording before the child returns.
                  player_unload();
                  return std::string();
              }),
              "");
}

}  // namespace
