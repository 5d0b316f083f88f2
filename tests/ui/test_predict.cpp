// Run prediction: how runs of the file are recognised, the file's refusals and the calls that
// only move the status; then real predictions on a background twin (a kr5sim child), in a child
// of the test so that the twin the job is taken from is its own.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "ai/ai_twin.h"
#include "child.h"
#include "foundation/json.h"
#include "foundation/plat.h"
#include "machine_util.h"
#include "session/job.h"
#include "test_files.h"
#include "twin_up.h"
#include "ui/predict.h"
#include "ui/ui_output.h"

namespace {

// The exact message `predict_run_missed` leaves when the file's first program line came while the
// machine was still moving; it is checked word for word both in the status and in the bridge
// state.
const char STANDSTILL[] = "the file began before the machine had come to rest after the line before it (or within "
                          "0.3 s): no prediction for this run - start the file at a standstill";

// Returns the status by value instead of through the out-parameter, so a test can read one field
// inline, as in `status().state`.
predict_status_t status(void)
{
    predict_status_t st;
    predict_status(&st);
    return st;
}

// Waits (in wall time) until the prediction leaves the states given.
predict_status_t settle(std::initializer_list<int> busy)
{
    predict_status_t st = status();
    // Polls every 20 ms for at most four times `KR5_CHILD_WAIT_S` of wall time; on timeout it
    // returns the last status, still busy, so the caller's state check fails instead of hanging.
    for (double end = plat_now() + 4 * KR5_CHILD_WAIT_S; plat_now() < end; plat_sleep(0.02)) {
        st = status();
        bool waiting = false;
        // A state counts as busy if it equals any one given; `settle({PREDICT_IDLE,
        // PREDICT_PREPARING})` returns as soon as RUNNING, DONE or FAILED shows.
        for (int b : busy) waiting |= st.state == b;
        if (!waiting) break;
    }
    return st;
}

// A background twin that refuses homing and takes everything else.
int g_fake;
// The handle is only the address of `g_fake`; none of the fake hooks looks through it.
ai_twin *fake_start(const char *, const char *, char *, size_t) { return (ai_twin *)&g_fake; }
json_node *fake_request(ai_twin *, const char *line, char *err, size_t size, double)
{
    // Only a request line holding the quoted "$H" fails, with a Grbl-style alarm text; the
    // failed-homing test expects that text quoted after its own prefix.
    if (strstr(line, "\"$H\"")) {
        snprintf(err, size, "error:9 (G-code locked out during alarm)");
        return nullptr;
    }
    // Every other request answers ok at t 1 with the goal met.
    return json_parse("{\"ok\":true,\"t\":1,\"met\":true}", nullptr, 0);
}
double fake_time(const ai_twin *) { return 1; }
void fake_close(ai_twin *) {}

}   // namespace

// The canonical form is upper case with whitespace, parenthesised comments (nested too) and
// everything from ';' dropped, and it stops at the first line break; a line of comment alone
// becomes empty.
TEST(Predict, CanonicalLines)
{
    const struct {
        const char *line, *canon;
    } cases[] = {
        {"g0 x1 y2", "G0X1Y2"},
        {"G0\tX1 (to (the) start) Y2 ; then", "G0X1Y2"},
        {"G1 X1\r\nG1 X2", "G1X1"},
        {"(only a comment)", ""},
        {" % ", "%"},
    };
    for (auto &c : cases) {
        char out[160];
        predict_canonical(c.line, out, sizeof out);
        EXPECT_STREQ(out, c.canon) << c.line;
    }
    // A 300-character line gives 159 characters even into a 400-byte buffer, the same limit the
    // 160-byte buffers above allow.
    std::string longer(300, 'x');
    char out[400];
    predict_canonical(longer.c_str(), out, sizeof out);
    EXPECT_EQ(strlen(out), 159u);
}

TEST(Predict, FilesAndTheirFirstProgramLine)
{
    TempDir dir;
    // The first program line comes after '%', a comment and a blank line; its canonical form is
    // `G0X5Y5`, which the "moving" line below also reduces to.
    file_put(dir / "p.nc", "%\n(set-up sheet 3)\n\n  g0 x5 (start) y5\nG1 X10 F600\n%\n");
    // Holds only '%' marks and comments, with CRLF endings, so it has no program line and is
    // refused.
    file_put(dir / "none.nc", "%\r\n(nothing)\r\n; at all\r\n%\r\n");
    char err[300];
    EXPECT_FALSE(predict_set_file((dir / "missing.nc").c_str(), err, sizeof err));
    EXPECT_EQ(std::string(err), "cannot read " + dir / "missing.nc");
    EXPECT_FALSE(predict_set_file((dir / "none.nc").c_str(), err, sizeof err));
    EXPECT_EQ(std::string(err), dir / "none.nc" + " has no program line");
    ASSERT_TRUE(predict_set_file((dir / "p.nc").c_str(), err, sizeof err)) << err;
    EXPECT_TRUE(predict_on());
    EXPECT_EQ(status().state, PREDICT_IDLE);

    // Another line at rest starts nothing; the file's first line while moving is noted.
    predict_run_start("G1 X10 F600");
    // `G1 X10 F600` is not the file's first line, so neither this call nor the start above changes
    // the state, and the run end leaves real at 0.
    predict_run_missed("G1 X10 F600");
    predict_run_end(3);
    predict_status_t st = status();
    EXPECT_EQ(st.state, PREDICT_IDLE);
    EXPECT_STREQ(st.msg, "");
    EXPECT_EQ(st.real, 0);
    predict_run_missed("G0X5Y5 ; moving");
    EXPECT_STREQ(status().msg, STANDSTILL);

    // `predict_fill` carries the state and the message into the bridge state the UI reads.
    bridge_state_t s = {};
    predict_fill(&s);
    EXPECT_EQ(s.predict.state, PREDICT_IDLE);
    EXPECT_STREQ(s.predict.msg, STANDSTILL);
}

TEST(Predict, StateNames)
{
    // States 0 to 5 map to these names in order; -1 and 6 both fall outside and read "?".
    const char *names[] = {"off", "idle", "preparing", "running", "done", "failed"};
    for (int i = 0; i < 6; i++) EXPECT_STREQ(predict_state_name(i), names[i]);
    EXPECT_STREQ(predict_state_name(6), "?");
    EXPECT_STREQ(predict_state_name(-1), "?");
}

TEST(Predict, AFailedHomingEndsThePrediction)
{
    // The lambda runs in a child process and its returned string is compared here; the fake hooks
    // are installed only inside that child.
    EXPECT_EQ(in_child([] {
                  predict_hook = predict_twin_hooks{fake_start, fake_request, fake_time, fake_close};
                  TempDir dir;
                  file_put(dir / "p.nc", "G0 X1\n");
                  char err[300];
                  if (!predict_set_file((dir / "p.nc").c_str(), err, sizeof err)) return std::string(err);
                  predict_run_start("G0 X1");
                  // Waits only while preparing; the refused homing should leave the prediction
                  // FAILED.
                  predict_status_t st = settle({PREDICT_PREPARING});
                  predict_stop();
                  if (st.state != PREDICT_FAILED) return std::string("state ") + predict_state_name(st.state);
                  return std::string(st.msg);
              }),
              "homing the background twin failed: error:9 (G-code locked out during alarm)");
}

// One background twin after the other: a run stopped while it goes, then a run predicted to its
// end on a machine with a G92 offset.
TEST(Predict, BackgroundTwinRunsTheFile)
{
    EXPECT_EQ(in_child([] {
                  // Brings up a twin in this child; a non-empty result is the reason it could not
                  // start.
                  std::string up = twin_machine_up(out_byte, g_out);
                  if (!up.empty()) return "twin: " + up;
                  ai_twin_program(KR5SIM_EXE);
                  SanitizerLogs logs;   // a background twin's standard error goes nowhere
                  TempDir dir;
                  // The 600 s dwell keeps the prediction running for as long as the test looks at
                  // it.
                  file_put(dir / "slow.nc", "G21 G90\nG4 P600\n");
                  char err[300];
                  if (!predict_set_file((dir / "slow.nc").c_str(), err, sizeof err)) return std::string(err);
                  // The canonical form of this line is `G21G90`, the file's first program line, so
                  // the run is recognised although it is written differently.
                  predict_run_start("g21g90 (units)");
                  predict_status_t st = settle({PREDICT_IDLE, PREDICT_PREPARING});
                  if (st.state != PREDICT_RUNNING) return std::string("not running: ") + st.msg;
                  predict_run_start("G21 G90");   // ignored while the worker runs
                  if (status().state != PREDICT_RUNNING) return std::string("a second start was not ignored");
                  std::string files;
                  // Collects the names beginning with "predict-", each followed by a space, so
                  // ".nvs " matches only a name that ends in ".nvs".
                  plat_list_dir(plat_private_dir(), [](const char *name, long long, void *u) {
                      if (!strncmp(name, "predict-", 8)) *(std::string *)u += std::string(name) + " ";
                  }, &files);
                  if (files.find(".nvs ") == std::string::npos) return "no EEPROM image in the own folder: " + files;
                  // The real run ends after 4.5 s; stopping then leaves FAILED with "stopped"
                  // while keeping that real time.
                  predict_run_end(4.5);
                  predict_stop();
                  st = status();
                  if (st.state != PREDICT_FAILED || strcmp(st.msg, "stopped") || st.real != 4.5)
                      return std::string("stopping gave ") + predict_state_name(st.state) + ": " + st.msg;
                  predict_run_start("G4 P1");   // another line at rest
                  if (status().state != PREDICT_IDLE) return std::string("another line did not make it idle");

                  // Sets a G92 offset on the twin; the prediction that follows must say it does
                  // not carry it.
                  job_manual("G92 X1");
                  if (!run_until([] { return job_quiet(); }, 5)) return std::string("G92 not taken");
                  file_put(dir / "p.nc", "%\n(short)\nG4 P0.5\nG4 P0.5\n");
                  if (!predict_set_file((dir / "p.nc").c_str(), err, sizeof err)) return std::string(err);
                  predict_run_start("g4 p0.5 (wait)");
                  st = settle({PREDICT_PREPARING, PREDICT_RUNNING});
                  if (st.state != PREDICT_DONE) return std::string("not done: ") + st.msg;
                  // Two dwells of 0.5 s.
                  if (!(st.s >= 1 && st.s < 1.5) || st.progress != st.s) return "predicted " + std::to_string(st.s);
                  if (strcmp(st.msg, "the machine had a G92 offset the prediction does not carry"))
                      return std::string("message: ") + st.msg;
                  predict_stop();
                  // The snapshot and EEPROM image lived in this process's own folder and are gone.
                  std::string left;
                  // After the stop, no "predict-" file may remain in the private folder.
                  plat_list_dir(plat_private_dir(), [](const char *name, long long, void *u) {
                      if (!strncmp(name, "predict-", 8)) *(std::string *)u += std::string(name) + " ";
                  }, &left);
                  if (!left.empty()) return "left behind: " + left;
                  // The child returns empty only if no background twin wrote a sanitizer report.
                  std::string reports = logs.reports();
                  return reports.empty() ? std::string() : "a background twin reported a problem:\n" + reports;
              }),
              "");
}
