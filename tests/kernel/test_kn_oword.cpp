// O-word flow control and subroutines: conditionals, loops, calls and returns from a file, the
// streamed loops and subroutines replayed from the store, the forward scan, subroutine and macro
// files, M98/M99, and the refusals that reset the O-word state.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "kn_oword.h"
#include "test_fs_program.h"

namespace {

struct OwordTest : FsProgramTest {
    // Runs a program from the file system to its end; what channel 0 got.
    std::string run(const std::string &text, const std::string &path = "/main.nc")
    {
        fs.add(path, text);
        b.line("$F=" + path);
        for (int i = 0; i < 5000 && !idle(); i++) b.run_ms(1);
        b.run_ms(2);
        return b.take();
    }
};

const char *const END = "[MSG:Pgm End]\r\n";

TEST_F(OwordTest, ConditionalsTakeExactlyOneBranch)
{
    const char *prog = "#100=0\n"
                       "O100 IF [#1 GT 5]\n#100=[#100+1]\n"
                       "O100 ELSEIF [#1 GT 2]\n#100=[#100+10]\n"
                       "O100 ELSE\n#100=[#100+100]\n"
                       "O100 ENDIF\nM30\n";
    const struct { double v, want; } cases[] = {{7, 1}, {3, 10}, {0, 100}};
    for (const auto &c : cases) {
        ASSERT_EQ(kn_param_set(k, 1, "", c.v), 0);
        EXPECT_EQ(run(std::string("#1=") + std::to_string(c.v) + "\n" + prog), END);
        EXPECT_EQ(param(100), c.want) << c.v;
    }
}

TEST_F(OwordTest, LoopsRunTheirRounds)
{
    const struct { const char *prog; double want; } cases[] = {
        {"#100=0\nO1 REPEAT [0]\n#100=[#100+1]\nO1 ENDREPEAT\nM30\n", 0},
        {"#100=0\nO1 REPEAT [2.5]\n#100=[#100+1]\nO1 ENDREPEAT\nM30\n", 3},
        {"#100=20\nO2 DO\n#100=[#100+1]\nO2 WHILE [#100 LT 10]\nM30\n", 21},   // once before the test
        {"#100=0\nO3 WHILE [0]\n#100=1\nO3 ENDWHILE\n#101=5\nM30\n", 0},
        {"#100=0\nO3 WHILE [#100 LT 4]\n#100=[#100+1]\nO3 ENDWHILE\nM30\n", 4},
        // the label folds to lower case: one loop
        {"#100=0\nO<Loop> REPEAT [2]\n#100=[#100+1]\nO<LOOP> ENDREPEAT\nM30\n", 2},
        // BREAK inside an IF leaves both
        {"#100=0\nO4 WHILE [1]\n#100=[#100+1]\nO5 IF [#100 EQ 3]\nO4 BREAK\n#100=50\nO5 ENDIF\n"
         "O4 ENDWHILE\nM30\n", 3},
        // CONTINUE in the last round leaves the loop
        {"#100=0\nO6 REPEAT [2]\n#100=[#100+1]\nO6 CONTINUE\n#100=50\nO6 ENDREPEAT\nM30\n", 2},
        {"#100=0\n#101=0\nO7 DO\n#100=[#100+1]\nO7 CONTINUE\n#101=1\nO7 WHILE [#100 LT 3]\nM30\n", 3},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(run(c.prog), END) << c.prog;
        EXPECT_EQ(param(100), c.want) << c.prog;
    }
    EXPECT_EQ(param(101), 0);
}

TEST_F(OwordTest, TwentyNestedBlocksPassTheTwentyFirstIsRefused)
{
    std::string open, close;
    for (int i = 1; i <= 20; i++) {
        open += "O" + std::to_string(i) + " IF [1]\n";
        close = "O" + std::to_string(i) + " ENDIF\n" + close;
    }
    EXPECT_EQ(run(open + "#100=7\n" + close + "M30\n"), END);
    EXPECT_EQ(param(100), 7);
    std::string out = run(open + "O21 IF [1]\nO21 ENDIF\n" + close + "M30\n");
    EXPECT_EQ(out.substr(0, 9), "error:82\r");
    EXPECT_EQ(k->ow.depth, 0);   // the error reset the O-word state
}

TEST_F(OwordTest, CallsPassArgumentsAndReturnValues)
{
    EXPECT_EQ(run("O200 CALL [1] [2]\n#100=#<_value>\n#101=#<_value_returned>\n"
                  "O201 CALL\n#102=#<_value>\n#103=#<_value_returned>\nM30\n"
                  "O200 SUB\n#110=#1\n#111=#2\nO200 RETURN [#1+#2]\nO200 ENDSUB\n"
                  "O201 SUB\nO201 ENDSUB\n"),
              END);
    EXPECT_EQ(param(100), 3);
    EXPECT_EQ(param(101), 1);
    EXPECT_EQ(param(102), 0);
    EXPECT_EQ(param(103), 0);
    EXPECT_EQ(param(110), 1);
    EXPECT_EQ(param(111), 2);
    EXPECT_EQ(k->ow.call_level, 0);
}

// The modes M73 saved come back when the subroutine that saved them returns; M70's stay saved.
TEST_F(OwordTest, M73RestoresTheModesWhenItsSubroutineReturns)
{
    const struct { const char *body; double incremental, feed; } cases[] = {
        {"M73\nG91\nF300\nO100 ENDSUB\n", 0, 100},
        {"M73\nG91\nF300\nO100 RETURN\nO100 ENDSUB\n", 0, 100},
        {"M70\nG91\nF300\nO100 ENDSUB\n", 1, 300},
        // a call one level deeper returns without restoring the save of its caller
        {"M73\nO101 CALL\n#102=#<_incremental>\nO100 ENDSUB\nO101 SUB\nG91\nO101 ENDSUB\n", 0, 100},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(run(std::string("G90 F100\nO100 CALL\n#100=#<_incremental>\n#101=#<_feed>\nM30\nO100 SUB\n") +
                      c.body),
                  END)
            << c.body;
        EXPECT_EQ(param(100), c.incremental) << c.body;
        EXPECT_EQ(param(101), c.feed) << c.body;
    }
    EXPECT_EQ(param(102), 1);   // G91 of the inner call stood until the outer return
}

// Every way a call can end brings back what M73 saved in it: a file that runs out, a macro's M99
// or its end. The restore waits for the call's moves to end and, when the call started the spindle,
// for the spindle to stop.
TEST_F(OwordTest, M73RestoresTheModesHoweverTheCallEnds)
{
    const struct { const char *path, *head, *tail, *call; } cases[] = {
        {"/sub_a.ngc", "O<sub_a> SUB\n", "G1 X1\n", "O<sub_a> CALL"},
        {"/P100.macro", "", "G1 X1\nM99\n", "G65 P100"},
        {"/P101.macro", "", "G1 X1\n", "G65 P101"},
        {"/P102.macro", "", "G1 X1 M99\n", "G65 P102"},
    };
    for (const char *spin : {"", "M3 S1000\n"}) {
        for (const auto &c : cases) {
            std::string what = std::string(c.call) + " " + spin;
            fs.add(c.path, std::string(c.head) + "M73\nG91\nF300\n" + spin + c.tail);
            EXPECT_EQ(run(std::string("G90 F100 M5\n#104=#5420\n") + c.call +
                          "\n#100=#<_incremental>\n#101=#<_feed>\n#102=#<_spindle_on>\n#103=[#5420-#104]\nM30\n"),
                      END)
                << what;
            EXPECT_EQ(param(100), 0) << what;
            EXPECT_EQ(param(101), 100) << what;
            EXPECT_EQ(param(102), 0) << what;
            EXPECT_NEAR(param(103), 1, 1e-9) << what;   // the move ran once
            EXPECT_EQ(k->gc.saved.valid, 0) << what;
        }
    }
}

// The call is further down: its line is offered again while the scan reads ahead.
TEST_F(OwordTest, ForwardScanFindsALaterSubroutine)
{
    std::string filler;
    for (int i = 0; i < 40; i++) filler += "(a comment line to make the file longer)\n";
    EXPECT_EQ(run("#100=0\nO300 CALL\nO300 CALL\nM30\n" + filler + "O300 SUB\n#100=[#100+1]\nO300 ENDSUB\n"), END);
    EXPECT_EQ(param(100), 2);
}

TEST_F(OwordTest, SubroutineFilesAndMacroFiles)
{
    fs.add("/lib/probe_x.ngc", "O<probe_x> SUB\n#100=[#100+1]\n");   // no ENDSUB: returns at its end
    fs.add("/P100.macro", "#101=[#101+1]\nM99\n");
    fs.add("/P1000.macro", "#102=#24\n");
    EXPECT_EQ(run("#100=0\n#101=0\nO<probe_x> CALL\nO<probe_x> CALL\nM98 P100 L2\n#103=1\nM30\n", "/lib/main.nc"), END);
    EXPECT_EQ(param(100), 2);
    EXPECT_EQ(param(101), 2);
    EXPECT_EQ(param(103), 1);
    // from the root a file in /lib is not found
    EXPECT_EQ(run("O<probe_x> CALL\nM30\n").substr(0, 9), "error:84\r");
}

TEST_F(OwordTest, M98RunsASubprogramOfTheFile)
{
    EXPECT_EQ(run("#100=0\nM98 P1000 L3\n#101=#100\nM30\nO1000\n#100=[#100+1]\nM99\n"), END);
    EXPECT_EQ(param(101), 3);
    EXPECT_EQ(stream("M98 P50"), "error:39\r\n");
}

TEST_F(OwordTest, StreamedLoopRunsFromTheStore)
{
    EXPECT_EQ(stream("#100=0"), "ok\r\n");
    EXPECT_EQ(stream("O5 DO"), "ok\r\n");
    EXPECT_EQ(stream("#100=[#100+1]"), "ok\r\n");
    EXPECT_EQ(param(100), 0);   // collected, not run
    // the replay runs as the channel's program; the line that started it is answered after it
    EXPECT_EQ(stream("O5 WHILE [#100 LT 4]"), "ok\r\n");
    EXPECT_EQ(param(100), 4);
    EXPECT_EQ(k->ch[0].oword.write, 0);   // the loop's text left the store
    EXPECT_EQ(stream("O6 ENDWHILE"), "error:80\r\n");
    EXPECT_EQ(stream("O6 BREAK"), "error:80\r\n");
}

// A sender counts answers: each streamed line gets exactly one, the line that starts a replay
// from the store included (an error inside the replay is its answer).
TEST_F(OwordTest, EveryStreamedLineGetsOneAnswer)
{
    const struct { std::vector<std::string> lines; size_t errors; } cases[] = {
        {{"#100=0", "O1 WHILE [#100 LT 3]", "#100=[#100+1]", "G4 P0", "O1 ENDWHILE"}, 0},
        {{"O2 REPEAT [2]", "G4 P0", "O2 ENDREPEAT"}, 0},
        {{"O<s> SUB", "G4 P0", "O<s> ENDSUB", "O<s> CALL", "O<s> CALL"}, 0},
        {{"O3 DO", "G1 X1 F0", "O3 WHILE [0]"}, 1},
    };
    for (const auto &c : cases) {
        size_t oks = 0, errors = 0;
        for (const std::string &line : c.lines) {
            std::string out = stream(line);
            for (size_t p = 0; (p = out.find("ok\r\n", p)) != std::string::npos; p++) oks++;
            for (size_t p = 0; (p = out.find("error:", p)) != std::string::npos; p++) errors++;
        }
        EXPECT_EQ(oks + errors, c.lines.size()) << c.lines[1];
        EXPECT_EQ(errors, c.errors) << c.lines[1];
    }
}

TEST_F(OwordTest, AFailingLineInAReplayedLoopLeavesNoBlockOpen)
{
    EXPECT_EQ(stream("O5 DO"), "ok\r\n");
    EXPECT_EQ(stream("G1 X1 F0"), "ok\r\n");
    EXPECT_NE(stream("O5 WHILE [0]").find("error:22"), std::string::npos);
    EXPECT_EQ(k->ow.depth, 0);
    EXPECT_EQ(k->ch[0].file.current, nullptr);
    EXPECT_EQ(stream("G4 P0"), "ok\r\n");
}

TEST_F(OwordTest, StreamedSubroutineIsStoredAndCalled)
{
    EXPECT_EQ(stream("#100=0"), "ok\r\n");
    EXPECT_EQ(stream("O<twice> SUB"), "ok\r\n");
    EXPECT_EQ(stream("#100=[#100+#1]"), "ok\r\n");
    EXPECT_EQ(stream("O<twice> ENDSUB"), "ok\r\n");
    EXPECT_EQ(param(100), 0);
    EXPECT_EQ(stream("O<twice> CALL [5]"), "ok\r\n");
    EXPECT_EQ(stream("O<TWICE> CALL [2]"), "ok\r\n");
    EXPECT_EQ(param(100), 7);
    EXPECT_EQ(k->ow.call_level, 0);
    EXPECT_EQ(stream("O9 CALL"), "error:80\r\n");
}

TEST_F(OwordTest, StoreLimits)
{
    for (int i = 0; i < 16; i++) {
        std::string n = std::to_string(i + 1);
        ASSERT_EQ(stream("O" + n + " SUB"), "ok\r\n");
        ASSERT_EQ(stream("O" + n + " ENDSUB"), "ok\r\n");
    }
    EXPECT_EQ(stream("O17 SUB"), "error:83\r\n");
    EXPECT_EQ(stream("G4 P0"), "error:83\r\n");
    EXPECT_EQ(stream("O17 ENDSUB"), "error:83\r\n");
    EXPECT_EQ(stream("O16 SUB"), "ok\r\n");   // a stored one may be replaced
    EXPECT_EQ(stream("O16 ENDSUB"), "ok\r\n");

    kn_oword_store_clear(k, 0);
    EXPECT_EQ(stream("O1 REPEAT [1]"), "ok\r\n");
    std::string line(100, ' ');
    line = "G4 P0 (" + line + ")";
    std::string out;
    for (int i = 0; i < 45; i++) {
        b.line(line);   // no latch release: every line after the overflow is refused
        b.run_ms(1);
        out += b.take();
    }
    EXPECT_NE(out.find("error:83"), std::string::npos);
    EXPECT_EQ(out.substr(out.size() - 10), "error:83\r\n");
    EXPECT_EQ(stream("O1 ENDREPEAT"), "error:83\r\n");
    EXPECT_EQ(k->ch[0].oword.collect_kind, 0);
    EXPECT_EQ(stream("G4 P0"), "ok\r\n");
}

TEST_F(OwordTest, RefusalsResetTheState)
{
    const struct { const char *line; const char *answer; } cases[] = {
        {"O<> IF [1]", "error:81\r\n"},   {"O<x>", "error:81\r\n"},
        {"O1 ALARM [0]", "error:81\r\n"},
        {"O1 ERROR [0]", "ok\r\n"},       {"O1 ERROR [300]", "error:81\r\n"},
        {"O1 ERROR [12]", "error:12\r\n"}, {"O1 IF", "error:81\r\n"},
        {"O1 IF [1] X", "error:81\r\n"},  {"O1 ENDIF", "error:81\r\n"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(stream(c.line), c.answer) << c.line;
        EXPECT_EQ(k->ow.depth, 0) << c.line;
    }
    EXPECT_EQ(run("O1 IF [1]\nO1 ELSE\nO1 ELSE\nO1 ENDIF\nM30\n").substr(0, 9), "error:81\r");
    EXPECT_EQ(run("O2 SUB\nO3 ENDSUB\nO2 ENDSUB\nO2 CALL\nM30\n").substr(0, 9), "error:81\r");
    EXPECT_EQ(run("O4 WHILE [1]\nO5 BREAK\nO4 ENDWHILE\nM30\n").substr(0, 9), "error:81\r");
    EXPECT_EQ(k->ow.depth, 0);
    EXPECT_EQ(k->ow.call_level, 0);
}

TEST_F(OwordTest, AlarmStatementRaisesTheAlarm)
{
    b.line("O1 ALARM [12]");
    b.run_ms(5);
    EXPECT_NE(b.take().find("ALARM:12"), std::string::npos);
    EXPECT_EQ(k->alarm, 12u);
}

TEST_F(OwordTest, CallLimits)
{
    std::string subs;
    for (int i = 1; i <= 11; i++)
        subs += "O" + std::to_string(i) + " SUB\n" + (i < 11 ? "O" + std::to_string(i + 1) + " CALL\n" : "") +
                "O" + std::to_string(i) + " ENDSUB\n";
    EXPECT_EQ(run("O1 CALL\nM30\n" + subs).substr(0, 9), "error:82\r");
    std::string many;
    for (int i = 1; i <= 33; i++) many += "O" + std::to_string(i) + " SUB\nO" + std::to_string(i) + " ENDSUB\n";
    EXPECT_EQ(run(many + "M30\n").substr(0, 9), "error:83\r");
}

// Two names whose hashes meet are still two subroutines.
TEST_F(OwordTest, CollidingNamesDoNotCallEachOther)
{
    // FNV-1a with bit 31 set: find two short names with one label by brute force
    auto label = [](const std::string &s) {
        uint32_t h = 2166136261u;
        for (char c : s) h = (h ^ (uint8_t)c) * 16777619u;
        return h | 0x80000000u;
    };
    std::string a, c;
    std::map<uint32_t, std::string> seen;
    for (int i = 0; i < 2000000 && a.empty(); i++) {
        std::string s = "n" + std::to_string(i);
        auto [it, fresh] = seen.emplace(label(s), s);
        if (!fresh) {
            a = it->second;
            c = s;
        }
    }
    ASSERT_FALSE(a.empty());
    EXPECT_EQ(run("#100=0\nO<" + a + "> CALL\nM30\nO<" + c + "> SUB\n#100=1\nO<" + c + "> ENDSUB\n").substr(0, 9),
              "error:84\r");   // not found in the program, and no file of that name
    EXPECT_EQ(param(100), 0);
}

// Without a file system a loop replayed from the store ends with a reset.
TEST(OwordBare, StoreSourceDoesNotOutliveAReset)
{
    spindle_board b;
    b.fit_pwm();
    b.start();
    b.run_ms(1);
    b.take();
    kn_kernel *k = b.k;
    b.line("O2 SUB");
    b.line("O2 ENDSUB");
    b.line("O1 WHILE [1]");
    b.line("G4 P0.5");
    b.line("O1 ENDWHILE");
    b.run_ms(20);
    EXPECT_EQ(k->ch[0].file.current, &k->ch[0].oword);
    b.send(0, "\x18");
    b.run_ms(20);
    EXPECT_EQ(k->ch[0].file.current, nullptr);
    EXPECT_EQ(k->ch[0].file.pending, nullptr);
    EXPECT_EQ(k->ch[0].oword.write, 0);   // the stored subroutine went with the reset, and stays gone
    EXPECT_EQ(k->ch[0].oword.sub_count, 0);
    b.take();
    b.line("G4 P0");
    b.run_ms(5);
    EXPECT_EQ(b.take(), "ok\r\n");
}

}  // namespace
