// Browser messages: which key acts, the real-time bytes, the language switch and the uploads.
// Tests that change the twin's process-wide state run in a child.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <sys/stat.h>

#include "entry/run.h"
#include "foundation/i18n.h"
#include "foundation/prefs.h"
#include "machine/machine.h"
#include "machine_util.h"
#include "mcap_file.h"
#include "session/job.h"
#include "session/rt.h"
#include "test_files.h"
#include "ui/bridge.h"
#include "ui/ui_msg.h"
#include "ui/player.h"
#include "ui/ui_output.h"
#include "ui/ws.h"
#include "ws_peer.h"

namespace {

// It returns from the enclosing lambda with the reason and the line where the macro is used, so
// the child's one string tells the parent which check failed. An empty string means every check
// passed.
#define FAIL_IF(cond, what) \
    do { \
        if (cond) return std::string(what) + " (line " + std::to_string(__LINE__) + ")\n"; \
    } while (0)

// The length excludes the terminator, so the handler is given just the text's bytes.
void say(const char *text) { ui_on_message(text, strlen(text)); }

// The twin wired, the window attached and its console emptied.
void wired_with_a_clear_console(void)
{
    // Forgetting the output and draining the bridge drop whatever earlier steps left, so a later
    // bridge_take_line returns only the note under test.
    run_wire();
    ui_output_forget();
    bridge_attach();
    char line[300];
    while (bridge_take_line(line, sizeof line)) {
    }
}

TEST(BrowserMessages, TheFirstKeyInTheTablesOrderActsAlone)
{
    EXPECT_EQ(in_child([] {
                  run_wire();
                  // Both keys sit in one object. The program is loaded under the default name but
                  // not started, since only the first key in the table's order acts.
                  say("{\"job_load\":\"G0 X1\",\"job_start\":1}");
                  FAIL_IF(strcmp(job_text(), "G0 X1") != 0, std::string("not loaded: ") + job_text());
                  FAIL_IF(strcmp(job_name(), "program.nc") != 0, job_name());
                  FAIL_IF(job_running(), "started as well");
                  // The version is kept to show that neither malformed text below loads anything.
                  int32_t version = job_version();
                  say("not json {");
                  say("[\"job_load\",\"G1\"]");
                  FAIL_IF(job_version() != version, "a text that is not an object acted");
                  return std::string();
              }),
              "");
}

TEST(BrowserMessages, RealTimeBytes)
{
    struct {
        const char *text;
        int byte;
    } cases[] = {{"0x85", 0x85}, {"0X18", 0x18}, {"reset", 0x18}, {"!", '!'}, {"~x", '~'}, {"", -1}};
    for (auto &c : cases) EXPECT_EQ(ui_rt_byte(c.text), c.byte) << c.text;
}

TEST(BrowserMessages, PinNames)
{
    struct {
        const char *name;
        uint32_t mask;
    } cases[] = {{"door", 0x8}, {"estop", 0x40}, {"start", 0x8000}, {"nope", 0}, {"", 0}};
    for (auto &c : cases) EXPECT_EQ(ui_pin_mask(c.name), c.mask) << c.name;
}

TEST(BrowserMessages, AKnownLanguageIsSwitchedToAndSaved)
{
    EXPECT_EQ(in_child([] {
                  TempDir state;
                  // The state folder is pointed at a temporary directory, and the child's exit
                  // takes the changed environment with it.
                  setenv("FERROWVALE_STATE_DIR", state.path.c_str(), 1);
                  run_wire();
                  i18n_init("en", false);
                  prefs_load();
                  // An unknown tag is ignored, and English stays.
                  say("{\"lang\":\"xx-nope\"}");
                  FAIL_IF(strcmp(i18n_tag(), "en") != 0, i18n_tag());
                  say("{\"lang\":\"de\"}");
                  FAIL_IF(strcmp(i18n_tag(), "de") != 0, i18n_tag());
                  prefs_load();   // from the file
                  char v[32];
                  prefs_str("ui.language", "", v, sizeof v);
                  FAIL_IF(strcmp(v, "de") != 0, std::string("saved: ") + v);
                  return std::string();
              }),
              "");
}

TEST(BrowserMessages, AnUploadIsWrittenOnceAndAPlantedFileIsNotUsed)
{
    EXPECT_EQ(in_child([] {
                  const char *b64 = "c29saWQgeAplbmRzb2xpZCB4Cg==";   // "solid x\nendsolid x\n"
                  char a[1300], b[1300];
                  // On failure the buffer holds the reason instead of a path, which is why it is
                  // printed.
                  FAIL_IF(!save_upload("part", b64, strlen(b64), a, sizeof a), std::string("first: ") + a);
                  struct stat s1, s2;
                  FAIL_IF(stat(a, &s1) != 0, "not written");
                  // 28 base64 characters with two padding signs decode to 7 * 3 - 2 = 19 bytes.
                  FAIL_IF(s1.st_size != 19, "size " + std::to_string(s1.st_size));
                  FAIL_IF(!save_upload("part", b64, strlen(b64), b, sizeof b), "second");
                  FAIL_IF(strcmp(a, b) != 0, "another name");
                  // The same path and the same inode show that the second upload found its file
                  // and made no new one.
                  FAIL_IF(stat(b, &s2) != 0 || s2.st_ino != s1.st_ino, "written again");
                  FILE *f = fopen(a, "wb");   // other bytes under the name: written anew
                  FAIL_IF(!f, "cannot plant");
                  fputs("planted", f);
                  fclose(f);
                  FAIL_IF(!save_upload("part", b64, strlen(b64), b, sizeof b), "third");
                  // A size back at 19 bytes means the planted content was replaced by the upload's
                  // own.
                  FAIL_IF(stat(b, &s2) != 0 || s2.st_size != 19, "the planted file was used");
                  return std::string();
              }),
              "");
}

// In playback a browser's line goes nowhere near the machine: every browser gets the one note.
TEST(BrowserMessages, InPlaybackALineGetsOnlyThePlaybackNote)
{
    TempDir dir;
    std::string rec = one_frame_recording().write(dir, "rec.mcap");
    char msg[1400] = "";
    // This test runs in the test process itself, so player_unload at its end undoes the playback
    // for later tests.
    ASSERT_TRUE(player_load(rec.c_str(), msg, sizeof msg)) << msg;
    run_wire();
    // Port 0 lets the system choose a port, and ws_port reports it to the peer.
    ASSERT_TRUE(ws_listen(0, false, nullptr, ui_on_message));
    Peer p(ws_port());
    join(p);
    p.send_all(frame(1, "{\"line\":\"G0 X1\"}"));
    std::string payload;
    int op = 0;
    // pump keeps polling until one whole frame has arrived; opcode 1 is a text frame.
    EXPECT_TRUE(p.pump([&] { return next_frame(p.got, payload, &op); }));
    EXPECT_EQ(op, 1);
    EXPECT_EQ(payload, "{\"type\":\"out\",\"lines\":[\":: Playback mode: the machine takes no commands\"]}");
    // Twenty more rounds of polling give any second answer time to arrive, and none must.
    for (int i = 0; i < 20; i++) ws_poll(), p.take();
    EXPECT_EQ(p.got, "");
    EXPECT_TRUE(job_quiet());   // nothing queued for the controller
    ws_close_all();
    player_unload();
}

TEST(BrowserMessages, ALineDuringAJobAndAPendantWithoutItsUartGetNotes)
{
    EXPECT_EQ(in_child([] {
                  wired_with_a_clear_console();
                  char line[300];
                  // The job is started first, so the manual line meets a running job and is
                  // refused.
                  job_load("p.nc", "G0 X1\nG0 X2\n");
                  job_start();
                  FAIL_IF(!job_running(), "the job did not start");
                  // With no handwheel UART in the board's configuration, the pendant message gets
                  // its note.
                  board_cfg.mpg = 0;
                  struct {
                      const char *message, *note;
                  } cases[] = {
                      {"{\"line\":\"G0 X5\"}", ":: Not sent: a job is running (send manual commands once the job has ended)"},
                      {"{\"pendant\":\"x1\"}", ":: The board has no handwheel UART (start the twin with --mpg 2)"},
                  };
                  for (auto &c : cases) {
                      say(c.message);
                      FAIL_IF(!bridge_take_line(line, sizeof line), std::string("no note for ") + c.message);
                      FAIL_IF(strcmp(line, c.note) != 0, line);
                  }
                  return std::string();
              }),
              "");
}

TEST(BrowserMessages, ComputingToTheEndIsAskedForAndTakenBack)
{
    EXPECT_EQ(in_child([] {
                  wired_with_a_clear_console();
                  char line[300];
                  // Without a loaded program, the request only gives a note.
                  say("{\"to_end\":1}");
                  FAIL_IF(!bridge_take_line(line, sizeof line), "no note");
                  FAIL_IF(strcmp(line, ":: Not computed to the end: no program loaded") != 0, line);
                  job_load("p.nc", "G0 X1\n");
                  // true is accepted as well as 1.
                  say("{\"to_end\":true}");
                  double done, left;
                  FAIL_IF(!job_running() || !rt_to_end_state(&done, &left), "not computing to the end");
                  say("{\"to_end\":false}");
                  FAIL_IF(rt_to_end_state(&done, &left), "still computing to the end");
                  // Starting and stopping a computation to the end writes no note to the console.
                  FAIL_IF(bridge_take_line(line, sizeof line), std::string("a note: ") + line);
                  return std::string();
              }),
              "");
}

}  // namespace

TEST(BrowserMessages, ASetupFileOutsideTheWorkFolderIsRefused)
{
    EXPECT_EQ(in_child([] {
                  wired_with_a_clear_console();
                  char line[300];
                  // The setup value is itself a JSON text inside a string. One holds an absolute
                  // path, the other a path that climbs out with "..".
                  const char *bad[] = {"{\"setup\":\"{\\\"file\\\":\\\"/etc/passwd\\\"}\"}",
                                       "{\"setup\":\"{\\\"file\\\":\\\"a/../../b.stl\\\"}\"}"};
                  for (const char *m : bad) {
                      say(m);
                      FAIL_IF(!bridge_take_line(line, sizeof line), std::string("no note for ") + m);
                      // 18 is the length of ":: Setup refused: ", so any reason after that prefix
                      // passes.
                      FAIL_IF(strncmp(line, ":: Setup refused: ", 18) != 0, line);
                  }
                  return std::string();
              }),
              "");
}
