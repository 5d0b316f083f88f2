// Job streamer, line by line: cleaning, exec tags, flow control, tracked manual lines, jog
// cancel, error clearing, the ends of a run, the check mode and the macros. The controller here
// is the test: it reads what the streamer sends and answers through job_output_line.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "board/ctl.h"
#include "fg_test.h"
#include "foundation/json.h"
#include "session/job.h"
#include "session/tcpio.h"
#include "sim/sim.h"

namespace {

// What reached the controller's link: whole lines, and real-time bytes as "<0x..>".
std::vector<std::string> g_sent;
// Holds the bytes written since the last newline, so a line that reaches the link over several
// host calls is joined here; only the tag of the call that carries the '\n' is appended to it.
std::string g_part;

// The effect table as it stood before any test swapped its host sink; TearDown puts it back so
// tests run after these do not keep writing into g_sent.
const io_effects g_real = io_effect;

// Host sink installed by SetUp. It cuts the byte stream into lines, adding " #tag" when the tag is
// not 0, and records bytes of 0x80 and up, '!' and 0x18 as single "<0x..>" entries. Example: "G0
// X1\n" with tag 5 gives "G0 X1 #5"; a lone 0x85 gives "<0x85>".
size_t watch_host(const void *bytes, size_t count, int32_t tag)
{
    const char *p = (const char *)bytes;
    for (size_t i = 0; i < count; i++) {
        unsigned char c = (unsigned char)p[i];
        if (c == '\n') {
            // A tag of 0 leaves the line bare, which is how the manual lines appear in the
            // expected lists below.
            g_sent.push_back(g_part + (tag ? " #" + std::to_string(tag) : ""));
            g_part.clear();
        } else if (c >= 0x80 || c == '!' || c == 0x18) {
            char b[8];
            snprintf(b, sizeof b, "<0x%02x>", c);
            g_sent.push_back(b);
        } else {
            g_part += (char)c;
        }
    }
    // Reports every byte as taken, so the writer never holds anything back for a later call.
    return count;
}

// The controller's start-up line; feeding it through job_output_line is how these tests restart
// the controller and end whatever is in flight.
const char BANNER[] = "Grbl 1.1f ['$' or '$HELP' for help]";

// A twin whose firmware only yields; the streamer's state left by an earlier test is cleared by
// a controller restart.
struct Job : ::testing::Test {
    // Order matters: the twin and the I/O layer are reset before the host sink is hooked, and the
    // banner then clears any streamer state an earlier test left behind.
    void SetUp() override
    {
        twin_reset();
        io_reset();
        twin_engine = 0;   // the controller's questions get neutral answers: idle and quiet
        // From here every byte the streamer writes to the link goes through watch_host.
        io_effect.host = watch_host;
        job_output_line(BANNER);
        // Drops a note an earlier test may have left, so a test that reads job_take_note sees only
        // its own.
        job_take_note();
        // An empty program, so no earlier test's program is still loaded.
        job_load("empty", "");
        deliver();
        // Anything the set-up calls sent is delivered and then discarded, so each test starts from
        // an empty record.
        g_sent.clear();
    }
    void TearDown() override
    {
        deliver();   // no input is left scheduled for the next test's fresh scheduler to drop
        // Puts the real host sink back after the recording one.
        io_effect = g_real;
        twin_engine = 1;
    }

    // Lets the inputs the streamer made reach the link.
    static void deliver() { sim_run(sim.now + 100, nullptr); }
    // Delivers, then hands over and clears the record, so each call returns only what arrived
    // since the previous call and a second call in a row returns nothing.
    static std::vector<std::string> sent()
    {
        deliver();
        std::vector<std::string> s = g_sent;
        g_sent.clear();
        return s;
    }
    // The pump after the answer lets the streamer send whatever that answer freed, which the
    // flow-control checks rely on to see the next line in sent().
    static void answer(const char *line)
    {
        job_output_line(line);
        job_pump();
    }
    // Answers "ok" to every line sent so far, until nothing more comes.
    static std::vector<std::string> answer_all()
    {
        std::vector<std::string> all;
        // Capped at 100 rounds so a streamer that keeps sending cannot hang the test.
        for (int round = 0; round < 100; round++) {
            std::vector<std::string> s = sent();
            if (s.empty()) break;
            for (auto &l : s) {
                all.push_back(l);
                // Entries starting with '<' are real-time bytes, which get no "ok"; an empty line
                // (l[0] is '\0') is still answered.
                if (l[0] != '<') answer("ok");
            }
        }
        return all;
    }
};

using V = std::vector<std::string>;

TEST_F(Job, CleaningKeepsSourceNumbers)
{
    // job_split fills src and n; job_split_free releases the lines and src together.
    int *src, n;
    char **lines = job_split("G1 X1 (plain) Y2 ; end\n(msg,Tool ok!)\n  %  \n( open\nG0 X1!?~\r\n"
                             "(MSG,caf\xc3\xa9 ~ (a) \x01)\nM5 (a)(b) ) \n",
                             &src, &n);
    // Seven source lines give five: the line of only '%' and the one left inside an unclosed '('
    // are dropped.
    ASSERT_EQ(n, 5);
    V got(lines, lines + n);
    // Comments and text after ';' go, and so do '!', '?' and '~' in G-code; inside a message
    // comment '!' becomes '.', '~' becomes '-', 'é' becomes 'e' and the control byte is dropped.
    EXPECT_EQ(got, (V{"G1 X1  Y2", "(msg,Tool ok.)", "G0 X1", "(MSG,cafe - (a) )", "M5  )"}));
    EXPECT_EQ(std::vector<int>(src, src + n), (std::vector<int>{1, 2, 5, 6, 7}));
    job_split_free(lines, src, n);
}

TEST_F(Job, ExecTagCarriesTheProgramId)
{
    // Each load raises the program id, so loading repeats until the id is 2.
    job_load("p", "G0 X1\n\n\n\nG0 X2\n");
    while (job_prog_id() != 2) job_load("p", "G0 X1\n\n\n\nG0 X2\n");
    // The source line sits in the low 21 bits and the program id above them: 5 | (2 << 21) =
    // 4,194,309.
    EXPECT_EQ(job_exec_tag(5), 5u | (2u << 21));
    job_start();
    EXPECT_EQ(sent(), (V{"G0 X1 #" + std::to_string(1 | 2 << 21), "G0 X2 #" + std::to_string(5 | 2 << 21)}));
    job_output_line(BANNER);
    while (job_prog_id() != 2047) job_load("p", "G0\n");
    EXPECT_EQ(job_version() % 2047, 2046);
    job_load("p", "G0\n");
    // After 2047 the id wraps to 1, not 0.
    EXPECT_EQ(job_prog_id(), 1u);
}

TEST_F(Job, FlowControlCountsBytesAndWaitsBehindDollarLines)
{
    // 599 bytes plus the newline make 600 on the link.
    std::string long_line(599, 'G');
    ASSERT_TRUE(job_manual(long_line.c_str()));
    ASSERT_TRUE(job_manual(long_line.c_str()));
    EXPECT_EQ(sent().size(), 1u);   // 600 + 600 > 1000
    answer("ok");
    // The second long line goes only once the first is answered and its bytes freed.
    EXPECT_EQ(sent().size(), 1u);
    answer("ok");

    ASSERT_TRUE(job_manual("G0 X1"));
    // A '$' line waits until everything before it is answered, and nothing after it is sent until
    // it is answered, so the three lines go one at a time.
    ASSERT_TRUE(job_manual("$#"));
    ASSERT_TRUE(job_manual("G0 X2"));
    EXPECT_EQ(sent(), V{"G0 X1"});
    answer("ok");
    EXPECT_EQ(sent(), V{"$#"});
    answer("ok");
    EXPECT_EQ(sent(), V{"G0 X2"});
    answer("ok");
    // Nothing queued and nothing unanswered.
    EXPECT_TRUE(job_quiet());
}

TEST_F(Job, LinesTooLongForTheControllerAreRefused)
{
    std::string line(1000, 'G');
    // 1000 bytes are refused; 999 are taken.
    EXPECT_FALSE(job_manual(line.c_str()));
    EXPECT_TRUE(job_manual(line.substr(1).c_str()));
    answer_all();
    job_load("long", ("G0 X1\n" + line + "\nG0 X2\n").c_str());
    job_start();
    EXPECT_EQ(sent(), (V{"G0 X1 #" + std::to_string(job_exec_tag(1)), "<0x21>"}));   // stopped there
    EXPECT_EQ(job_end_code(), 4);
    EXPECT_TRUE(job_failed());
    EXPECT_STREQ(job_message(),
                 "Line 2 is 1000 bytes long: the controller takes lines of at most 999 bytes, so the program cannot go on");
    // The restart ends the stop that the feed hold began.
    job_output_line(BANNER);
}

TEST_F(Job, JogCancelDropsQueuedJogsAndWaitsForTheOneInFlight)
{
    uint32_t ids[4];
    // Four jogs are queued; only the first reaches the link at once.
    for (auto &id : ids) id = job_manual_id("$J=G91 X1 F100");
    EXPECT_EQ(sent(), V{"$J=G91 X1 F100"});
    job_rt(0x85);
    for (int i = 1; i < 4; i++) {
        int32_t code;
        // Queued jogs are dropped by the cancel: state 5 with code -2.
        EXPECT_EQ(job_manual_state(ids[i], &code), 5);
        EXPECT_EQ(code, -2);
    }
    ASSERT_TRUE(job_manual("G0 X1"));
    // The cancel waits for the jog in flight, and a manual line queued meanwhile waits behind it.
    EXPECT_EQ(sent(), V{});   // nothing while the cancel waits
    answer("ok");
    EXPECT_EQ(job_manual_state(ids[0], nullptr), 3);
    // Once the jog in flight is answered (state 3), the cancel byte goes out first and then the
    // held line.
    EXPECT_EQ(sent(), (V{"<0x85>", "G0 X1"}));
    answer("ok");
}

TEST_F(Job, ErrorToAManualLineDropsTheQueueAndClearsTheLock)
{
    // The five G0 lines wait behind the '$' line.
    uint32_t first = job_manual_id("$I");
    uint32_t ids[5];
    for (auto &id : ids) id = job_manual_id("G0 X1");
    EXPECT_EQ(sent(), V{"$I"});
    answer("error:20");
    int32_t code;
    // The failed line gets state 4 with the controller's error code; the queued lines get state 5
    // with the same code.
    EXPECT_EQ(job_manual_state(first, &code), 4);
    EXPECT_EQ(code, 20);
    for (auto id : ids) {
        EXPECT_EQ(job_manual_state(id, &code), 5);
        EXPECT_EQ(code, 20);
    }
    // An empty line is sent to clear the controller's error lock.
    EXPECT_EQ(sent(), V{""});
    EXPECT_STREQ(job_take_note(), ":: After an error the controller refuses every G-code line that follows with the "
                                  "same error, until it gets an empty line, a $ command or a reset: an empty line was "
                                  "sent to clear it; the lines still queued were dropped");
    // A note is handed over once; the next take returns null.
    EXPECT_EQ(job_take_note(), nullptr);
    EXPECT_TRUE(job_output_line("ok"));   // the empty line's answer is not shown
    EXPECT_TRUE(job_quiet());
}

TEST_F(Job, BannerLosesTrackedLinesInFlight)
{
    std::vector<uint32_t> ids;
    for (int i = 0; i < 10; i++) ids.push_back(job_manual_id("G4 P0"));
    // Ten short lines fit in the byte budget together.
    EXPECT_EQ(sent().size(), 10u);
    // A restart with lines in flight marks each lost: state 6, code -1.
    EXPECT_FALSE(job_output_line(BANNER));
    for (auto id : ids) {
        int32_t code;
        EXPECT_EQ(job_manual_state(id, &code), 6);
        EXPECT_EQ(code, -1);
    }
    EXPECT_TRUE(job_quiet());
}

TEST_F(Job, OnlyThe512NewestIdsAreTracked)
{
    // The '$' line is sent and left unanswered (state 2), so the 511 lines after it stay queued.
    uint32_t first = job_manual_id("$I");
    for (int i = 0; i < 511; i++) job_manual_id("G0");
    EXPECT_EQ(job_manual_state(first, nullptr), 2);
    uint32_t last = job_manual_id("G0");
    // Ids rise by one per line, so the 513th id is first + 512 and pushes the oldest out of the
    // 512 tracked.
    EXPECT_EQ(last, first + 512);
    int32_t code = 7;
    // An id no longer tracked gives state 0 and sets the code to 0.
    EXPECT_EQ(job_manual_state(first, &code), 0);
    EXPECT_EQ(code, 0);
    EXPECT_EQ(job_manual_state(last, nullptr), 1);
    // Id 0 is never tracked.
    EXPECT_EQ(job_manual_state(0, nullptr), 0);
    job_output_line(BANNER);
}

TEST_F(Job, MpgModeRefusesLinesAndLosesThoseInFlightWhenItEnds)
{
    uint32_t id = job_manual_id("G4 P1");
    sent();
    // A status report with MPG:1 puts the streamer in MPG mode.
    job_output_line("<Idle|MPos:0.000,0.000,0.000|FS:0,0|MPG:1>");
    char why[300];
    EXPECT_FALSE(job_manual("G0 X1"));
    EXPECT_TRUE(job_line_refused("G0 X1", why, sizeof why));
    EXPECT_STREQ(why, "a handwheel has control (MPG mode): the controller reads none of the sender's lines until the "
                      "handwheel gives control back (its MPG key, or 0x8B)");
    // MPG:0 ends the mode, and the line still in flight is counted lost.
    job_output_line("<Idle|MPos:0.000,0.000,0.000|FS:0,0|MPG:0>");
    int32_t code;
    EXPECT_EQ(job_manual_state(id, &code), 6);
    EXPECT_EQ(code, -1);
    EXPECT_FALSE(job_mpg_mode());
}

// The time of a run is up to the M2 or M30 answer, else up to the first idle tick.
TEST_F(Job, RunEndsOnTheSecondIdleTick)
{
    // The last program line and the run time it should give: 1.0 ends the time at the end line's
    // answer (t1 - t0, about 1 s), 2.0 at the idle tick a second later.
    struct {
        const char *last;
        double seconds;
    } cases[] = {{"M30", 1.0}, {"m2", 1.0}, {"M02", 1.0}, {"G0 M030", 1.0},
                 {"M300", 2.0}, {"M3.0", 2.0}, {"G0 X2", 2.0}, {"M20", 2.0}};
    for (auto &c : cases) {
        job_load("p", (std::string("G0 X1\n") + c.last + "\n").c_str());
        double t0 = (double)sim.now / SIM_HZ;
        job_start();
        ASSERT_EQ(sent().size(), 2u);
        answer("ok");
        // One simulated second passes between the two answers; t1 is the time of the second "ok".
        sim_run(sim.now + SIM_HZ, nullptr);
        answer("ok");
        double t1 = (double)sim.now / SIM_HZ;
        job_watch(t1 + 0.5, "Run");
        job_watch(t1 + 1.0, "Idle");
        // The first Idle report does not end the run.
        EXPECT_TRUE(job_running()) << c.last;
        job_watch(t1 + 1.03, "Idle");
        // The second Idle report ends it.
        EXPECT_FALSE(job_running()) << c.last;
        EXPECT_EQ(job_end_code(), 1);
        char want[100];
        snprintf(want, sizeof want, "Done: 2 lines in %.1f s (simulated time)",
                 c.seconds == 1.0 ? t1 - t0 : t1 + 1.0 - t0);
        EXPECT_STREQ(job_message(), want) << c.last;
    }
}

TEST_F(Job, ErrorEndsTheRunAndStopsIt)
{
    job_load("p", "G0 X1\nG5 X1 (bad)\nG0 X3\n");
    job_start();
    EXPECT_EQ(sent().size(), 3u);
    answer("ok");
    answer("error:20");
    EXPECT_EQ(job_end_code(), 4);
    EXPECT_TRUE(job_failed());
    EXPECT_STREQ(job_message(), "Line 2 G5 X1 → error:20 (The block holds an unsupported or invalid G-code command)");
    EXPECT_TRUE(job_running());   // stopping until the controller restarts
    std::vector<std::string> s = sent();
    ASSERT_FALSE(s.empty());
    answer("error:20");   // a further error is a further stop: the reset
    // A second error while stopping makes the streamer send the soft reset (0x18).
    EXPECT_EQ(sent(), V{"<0x18>"});
    job_output_line(BANNER);
    EXPECT_FALSE(job_running());
    EXPECT_EQ(job_end_code(), 4);
    // Code and message from the first error survive the restart.
    EXPECT_STREQ(job_message(), "Line 2 G5 X1 → error:20 (The block holds an unsupported or invalid G-code command)");
}

TEST_F(Job, StopAtIdleWithNothingInFlightResetsAtOnce)
{
    job_load("p", "G0 X1\n");
    job_start();
    answer_all();
    job_stop();
    // Nothing is moving or in flight, so the reset is sent at once, with no feed hold first.
    EXPECT_EQ(sent(), V{"<0x18>"});
    job_output_line(BANNER);
    EXPECT_EQ(job_end_code(), 2);
    EXPECT_FALSE(job_failed());
    EXPECT_STREQ(job_message(), "Stopped");
}

TEST_F(Job, StopHoldsAgainEveryQuarterSecondUntilTheMachineRests)
{
    job_load("p", "G1 X1 F100\n");
    job_start();
    sent();
    job_stop();   // the line in flight: the controller is busy
    // A line is in flight, so the stop starts with a feed hold.
    EXPECT_EQ(sent(), V{"<0x21>"});
    // 5.9 M ticks, and then 6.1 M in all, bracket a quarter second at 24,000,000 ticks per second:
    // no new hold at the first Idle, one at the second.
    sim_run(sim.now + 5900000, nullptr);
    job_watch(1, "Idle");
    EXPECT_EQ(sent(), V{});
    sim_run(sim.now + 200000, nullptr);
    job_watch(1, "Idle");
    EXPECT_EQ(sent(), V{"<0x21>"});
    job_stop();
    job_stop();
    // Stops after the first send the reset only once.
    EXPECT_EQ(sent(), V{"<0x18>"});   // once
    job_output_line(BANNER);
    EXPECT_EQ(job_end_code(), 2);
}

TEST_F(Job, UnaskedRestartInterruptsTheJob)
{
    job_load("p", "G0 X1\n");
    job_start();
    job_output_line(BANNER);
    // A restart the streamer did not ask for ends the job with code 3.
    EXPECT_EQ(job_end_code(), 3);
    EXPECT_TRUE(job_failed());
    EXPECT_STREQ(job_message(), "Controller reset, job interrupted");
}

TEST_F(Job, CheckListsTheFirstThreeErrors)
{
    job_load("p", "G0 X1\nG0 X2\nG0 X3\nG0 X4\nG0 X5\nG0 X6\nG0 X7\nG0 X8\nG0 X9\nG0 X10\n");
    char why[300];
    // Returns 1 and sends "$C" to enter check mode.
    ASSERT_EQ(job_check(why, sizeof why), 1) << why;
    EXPECT_EQ(sent(), V{"$C"});
    EXPECT_TRUE(job_output_line("ok"));
    std::vector<std::string> seen;
    for (int line = 1; line <= 10; line++) {
        // In check mode each line is sent alone and waits for its answer.
        job_pump();
        std::vector<std::string> s = sent();
        ASSERT_EQ(s.size(), 1u) << line;
        seen.push_back(s[0]);
        bool bad = line == 2 || line == 4 || line == 7 || line == 9;
        answer(bad ? "error:33" : "ok");
        if (bad && line < 10) {
            EXPECT_EQ(sent(), V{""}) << line;   // the error lock is cleared before the next line
            answer("ok");
        }
    }
    EXPECT_EQ(seen.size(), 10u);
    EXPECT_FALSE(job_running());
    // Code 6 with four failed lines; the message lists the first three and then an ellipsis.
    EXPECT_EQ(job_end_code(), 6);
    EXPECT_TRUE(job_failed());
    EXPECT_STREQ(job_message(), "Check done: 10 lines, 4 lines with errors: line 2: error:33 (The motion target is "
                                "invalid); line 4: error:33 (The motion target is invalid); line 7: error:33 (The "
                                "motion target is invalid); …");
    int lines[64], codes[64];
    EXPECT_EQ(job_check_errors(lines, codes, 64), 4);
    EXPECT_EQ(lines[3], 9);
    EXPECT_EQ(sent(), V{"$C"});   // to leave check mode
    // A new check is refused until the controller has left check mode, which these tests end with
    // the answer and a restart.
    EXPECT_EQ(job_check(why, sizeof why), 0);
    EXPECT_STREQ(why, "The last check is still leaving check mode");
    job_output_line("ok");
    job_output_line(BANNER);
    EXPECT_EQ(job_check(why, sizeof why), 1);
    job_stop();
    // Stopping a check gives its own code, 7.
    EXPECT_EQ(job_end_code(), 7);
    EXPECT_STREQ(job_message(), "Check stopped");
    job_output_line(BANNER);
}

TEST_F(Job, CheckModeRefusedByTheController)
{
    job_load("p", "G0 X1\n");
    char why[300];
    ASSERT_EQ(job_check(why, sizeof why), 1);
    EXPECT_EQ(sent(), V{"$C"});
    job_output_line("error:9");
    EXPECT_FALSE(job_running());
    // The controller's error to "$C" ends the check with code 8, and an empty line then clears the
    // error lock.
    EXPECT_EQ(job_end_code(), 8);
    EXPECT_STREQ(job_message(), "Cannot enter check mode (the controller must be idle: home first, or unlock with $X): "
                                "error:9 (G-code is not accepted during an alarm or while jogging)");
    EXPECT_EQ(sent(), V{""});
}

TEST_F(Job, RefusalsChangeNothing)
{
    char why[300];
    job_load("p", "");
    EXPECT_EQ(job_check(why, sizeof why), 0);
    EXPECT_STREQ(why, "No program loaded");
    job_load("p", "G0 X1\n");
    ASSERT_TRUE(job_manual("$I"));
    EXPECT_EQ(job_check(why, sizeof why), 0);
    EXPECT_STREQ(why, "The controller still has lines it has not answered: try again shortly");
    answer_all();
    // Stepping needs a running program.
    EXPECT_FALSE(job_step(why, sizeof why));
    EXPECT_STREQ(why, "No program is running");
    job_start();
    sent();
    EXPECT_EQ(job_check(why, sizeof why), 0);
    EXPECT_STREQ(why, "A job is running");
    EXPECT_FALSE(job_manual("G0 X2"));
    EXPECT_EQ(job_tool_macro(true, 0, 0, 0, why, sizeof why, 0), 0);
    EXPECT_STREQ(why, "A job is running");
    EXPECT_FALSE(job_run_to(99, why, sizeof why));
    EXPECT_STREQ(why, "No program line at or after line 99");
    EXPECT_FALSE(job_run_to(1, why, sizeof why));
    EXPECT_STREQ(why, "Line 1 has run already (or is running)");
    job_output_line(BANNER);
    // Direction 5 is refused with the same message as a ball radius of 0.
    EXPECT_EQ(job_probe_macro(5, 0, 0, 0, why, sizeof why, 1.5), 0);
    EXPECT_STREQ(why, "Edge finding: wrong direction, or the spindle holds no touch probe");
    EXPECT_EQ(job_probe_macro(1, 0, 0, 0, why, sizeof why, 0), 0);
    EXPECT_STREQ(why, "Edge finding: wrong direction, or the spindle holds no touch probe");
    EXPECT_FALSE(job_macro_running());
    // None of these refusals sent anything.
    EXPECT_EQ(sent(), V{});
}

TEST_F(Job, EdgeFindingSetsTheWorkZeroAtTheEdge)
{
    char why[300];
    ASSERT_EQ(job_probe_macro(1, 2.0, 0, 0, why, sizeof why, 1.5), 1) << why;
    EXPECT_STREQ(job_macro_msg(), "Finding the edge: probing X-, once fast, then once slowly");
    // A second macro is refused while one is running.
    EXPECT_EQ(job_probe_macro(1, 0, 0, 0, why, sizeof why, 1.5), 0);
    EXPECT_STREQ(why, "Tool setting or edge finding is already under way");
    job_output_line("[PRB:40.300,10.000,-5.000:1]");
    job_output_line("[PRB:40.000,10.000,-5.000:1]");
    EXPECT_FALSE(job_macro_running());
    EXPECT_FALSE(job_macro_failed());
    // The edge is the slow touch less the ball radius: 40.000 - 1.500 = 38.500; the G10 value 36.5
    // is 2.0 below that, the macro's second argument.
    EXPECT_EQ(answer_all(), (V{"G91 G38.2 X-20.000 F150", "G0 X2.000", "G38.2 X-4.000 F40", "G0 X2.000", "G90",
                               "G10 L2 P0 X36.5000"}));
    EXPECT_STREQ(job_macro_msg(), "Edge finding X-: the edge is at MPos X 38.500 (probe ball radius 1.50, fast and "
                                  "slow touch 0.300 mm apart); the work coordinates' X zero is set there");
}

TEST_F(Job, ToolSetterMeasuresReferenceThenOffset)
{
    char why[300];
    ASSERT_EQ(job_tool_macro(false, -175, -10, -53, why, sizeof why, -2), 0);
    EXPECT_STREQ(why, "No reference tool yet: with the tool the work zero was set with, press \"Measure reference "
                      "tool\" first");
    ASSERT_EQ(job_tool_macro(true, -175, -10, -53, why, sizeof why, -2), 1) << why;
    // Z goes to -2 first, then X and Y, and the probe runs 66 mm down to Z -68, 15 below the -53
    // given.
    EXPECT_EQ(answer_all(), (V{"G53 G0 Z-2.000", "G53 G0 X-175.000 Y-10.000", "G91 G38.2 Z-66.000 F200", "G0 Z2",
                               "G38.2 Z-4 F40", "G90 G53 G0 Z-2.000"}));
    job_output_line("[PRB:-175.000,-10.000,-53.300:1]");
    job_output_line("[PRB:-175.000,-10.000,-53.000:1]");
    EXPECT_TRUE(job_have_tool_ref());
    // Measuring the reference clears any length offset with G49.
    EXPECT_EQ(answer_all(), V{"G49"});
    EXPECT_STREQ(job_macro_msg(), "Reference tool measured: contact at MPos Z -53.000 (fast and slow touch 0.300 mm "
                                  "apart). Set the work Z zero with this tool; after a tool change press \"Set tool "
                                  "offset\"");
    ASSERT_EQ(job_tool_macro(false, -175, -10, -53, why, sizeof why, -2), 1) << why;
    answer_all();
    job_output_line("[PRB:-175.000,-10.000,-51.700:1]");
    job_output_line("[PRB:-175.000,-10.000,-51.500:1]");
    // The offset is the slow touch less the reference: -51.5 - (-53.0) = 1.5.
    EXPECT_EQ(answer_all(), V{"G43.1 Z1.5000"});
    EXPECT_STREQ(job_macro_msg(), "Tool length offset G43.1 Z1.500: this tool is 1.500 mm longer than the reference "
                                  "tool (fast and slow touch 0.200 mm apart)");
}

TEST_F(Job, FailedMacroPutsTheControllerBackInAbsoluteMode)
{
    char why[300];
    struct {
        const char *line, *msg;
    } cases[] = {
        {"[PRB:0.000,0.000,-70.000:0]", "Tool setting failed: the probing move did not touch the tool setter"},
        {"ALARM:4", "Tool setting interrupted: ALARM:4 (Probe: the probe was not in the expected state when "
                    "the probing cycle started)"},
        {BANNER, "Tool setting interrupted: the controller restarted"},
    };
    for (auto &c : cases) {
        // Direction 4 starts a tool setting.
        ASSERT_EQ(job_probe_macro(4, 0, 0, 0, why, sizeof why, 1), 1) << why;
        sent();
        job_output_line(c.line);
        EXPECT_FALSE(job_macro_running());
        EXPECT_TRUE(job_macro_failed());
        EXPECT_STREQ(job_macro_msg(), c.msg);
        job_output_line(BANNER);
        job_watch(1, "Alarm");
        // Nothing is sent while the status reads Alarm.
        EXPECT_EQ(sent(), V{});
        job_watch(2, "Idle");
        // At the first Idle the macro's failure is followed by "G90", so a relative mode left by
        // the macro does not outlast it.
        EXPECT_EQ(sent(), V{"G90"});
        job_output_line("ok");
    }
}

TEST_F(Job, FullQueueFailsTheMacroAndKeepsWhatWasQueued)
{
    ASSERT_TRUE(job_manual("$I"));   // nothing passes it until it is answered
    // The '$' line holds back the 4,094 lines queued after it, so the macro's lines cannot be
    // added.
    for (int i = 0; i < 4096 - 2; i++) ASSERT_TRUE(job_manual("G4 P0"));
    char why[300];
    EXPECT_EQ(job_tool_macro(true, 0, 0, 0, why, sizeof why, 0), 0);
    EXPECT_STREQ(why, "Tool setting not started: the controller's buffer is full");
    EXPECT_TRUE(job_macro_failed());
    EXPECT_FALSE(job_macro_running());
    job_rt(0x85);   // drops no G4: only jogs go
    // The queued lines are still there after the failed macro and the cancel.
    EXPECT_FALSE(job_quiet());
    job_output_line(BANNER);
}

TEST_F(Job, ToolTableAsJson)
{
    // A quote and a backslash make the text need JSON escapes.
    std::string text(300, 'x');
    text[5] = '"';
    text[9] = '\\';
    for (int t = 1; t <= 99; t++) ASSERT_TRUE(job_tool_table_set(t, text.c_str()));
    // Tool numbers run from 1 to 99.
    EXPECT_FALSE(job_tool_table_set(100, "flat 6"));
    char out[4000];
    int n = job_tool_table_text(out, sizeof out);
    // The text stays under 1599 bytes, n is its length, and it parses with tool 1's text back
    // whole, escapes included.
    EXPECT_LT(n, 1599);
    EXPECT_EQ((size_t)n, strlen(out));
    char err[200];
    json_node *root = json_parse(out, err, sizeof err);
    ASSERT_NE(root, nullptr) << err << "\n" << out;
    EXPECT_STREQ(json_str(json_get(root, "1"), ""), text.c_str());
    json_free(root);

    root = json_parse("{\"3\":\"ball 3\",\"x\":\"flat 1\",\"100\":\"flat 2\",\"4\":4}", err, sizeof err);
    // Loading replaces the whole table: the key "x", the key "100" and the number 4 are skipped,
    // and tool 1 is gone.
    job_tool_table_json(root);
    json_free(root);
    EXPECT_STREQ(job_tool_table_get(3), "ball 3");
    EXPECT_EQ(job_tool_table_get(1), nullptr);
    n = job_tool_table_text(out, sizeof out);
    EXPECT_STREQ(out, "{\"3\":\"ball 3\"}");
    // Cleared so later tests start with no tools.
    job_tool_table_clear();
}

}  // namespace
