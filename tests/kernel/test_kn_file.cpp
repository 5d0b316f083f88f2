// Files and programs on the controller: paths, listings, running a file with its line reader,
// end, rerun and failure, the "|SD:" field, the other "$F" commands and their refusals.
#include <gtest/gtest.h>

#include <string.h>

#include <string>

#include "kn_channel.h"
#include "kn_file.h"
#include "kn_init.h"
#include "test_board_fs.h"
#include "test_board_motion.h"
#include "test_board_sys.h"
#include "test_board_talk.h"

// The file system is fitted before start so the kernel meets it at start-up. Start-up text is
// drained so each test sees only its own answers. f is channel 0's file state.
struct KernelFile : ::testing::Test {
    motion_board b;
    test_fs fs;
    kn_kernel *k = b.k;
    kn_file_state &f = b.k->ch[0].file;

    void SetUp() override
    {
        test_fs_fit(b, fs);
        b.start();
        b.plain_machine();
        drain_all(b);
    }
    std::string ask0(const std::string &line) { return ask(b, 0, line); }
    // Board milliseconds with a foreground pass after each; what channel 0 got.
    std::string run(int ms)
    {
        std::string out;
        // Each simulated millisecond ticks the board, runs one foreground pass and collects
        // channel 0's output, so answers keep the order they were produced in.
        for (int i = 0; i < ms; i++) {
            b.tick(1);
            kn_poll(k);
            out += b.drain(0);
        }
        return out;
    }
    std::string status()
    {
        // One pass answers the status request. Reading it does not advance the board's time.
        b.send(0, "?");
        kn_poll(k);
        return b.drain(0);
    }
};

TEST_F(KernelFile, PathsResolveAgainstTheWorkingDirectory)
{
    static const struct { const char *cwd, *text, *want; } cases[] = {
        {"", "a.nc", "/a.nc"},          {"", "  /d/./e//f", "/d/e/f"},   {"/jobs", "part.nc", "/jobs/part.nc"},
        {"/jobs", "../x.nc", "/x.nc"},  {"/jobs", "/y.nc", "/y.nc"},     {"", "../../..", "/"},
        {"/a/b", "..", "/a"},           {"/jobs", ".", "/jobs"},
    };
    // 112 bytes hold every case; only the last check narrows the buffer to 8.
    char out[112];
    for (auto &c : cases) {
        strcpy(f.cwd, c.cwd);
        ASSERT_TRUE(kn_file_path(k, 0, c.text, out, sizeof out)) << c.text;
        EXPECT_STREQ(out, c.want) << c.cwd << " + " << c.text;
    }
    // An empty working directory stands for the root. A text of blanks resolves to no path.
    f.cwd[0] = 0;
    EXPECT_FALSE(kn_file_path(k, 0, "   ", out, sizeof out));
    EXPECT_FALSE(kn_file_path(k, 0, "abcdefgh", out, 8));   // "/abcdefgh" does not fit
}

TEST_F(KernelFile, RunAndEnterFollowTheWorkingDirectory)
{
    fs.add("/jobs/part.nc", "G21\n");
    fs.add("/x.nc", "G21\n");
    EXPECT_EQ(ask0("$CWD=jobs"), "ok\r\n");
    EXPECT_EQ(ask0("$PWD"), "[CWD:/jobs]\r\nok\r\n");
    EXPECT_EQ(ask0("$F=part.nc"), "[MSG:Pgm End]\r\n");   // a program's own lines answer only errors
    EXPECT_STREQ(f.name, "part.nc");
    EXPECT_STREQ(f.program_dir, "/jobs");
    EXPECT_EQ(f.current, nullptr);
    EXPECT_EQ(ask0("$F=../x.nc"), "[MSG:Pgm End]\r\n");
    EXPECT_STREQ(f.name, "x.nc");
    EXPECT_STREQ(f.program_dir, "/");
    // Naming a directory with $F makes it the working directory and answers ok. The root is kept
    // as an empty cwd.
    EXPECT_EQ(ask0("$F=/"), "ok\r\n");
    EXPECT_STREQ(f.cwd, "");
    // Both programs ran to their end, and no file stays open.
    EXPECT_EQ(fs.open_files(), 0);
}

TEST_F(KernelFile, RefusalsOfRunningAndDirectories)
{
    fs.add("/p.nc", "G4 P0.5\n");
    // A path of 71 characters to a directory is refused with 63 both as a program and as a working
    // directory. Naming a file as the working directory gets the same code.
    std::string deep = "/" + std::string(70, 'd');
    fs.mkdir(deep);
    EXPECT_EQ(ask0("$F=missing.nc"), "error:84\r\n");
    EXPECT_EQ(ask0("$F=" + deep), "error:63\r\n");
    EXPECT_EQ(ask0("$CWD=" + deep), "error:63\r\n");
    EXPECT_EQ(ask0("$CWD=p.nc"), "error:63\r\n");
    // While the 0.5 s dwell runs, the start gets no answer.
    EXPECT_EQ(ask0("$F=p.nc"), "");
    EXPECT_EQ(ask(b, 1, "$F=p.nc"), "error:9\r\n");    // one program at a time
    // 700 ms covers the dwell, after which the program ends and the channel is free.
    EXPECT_EQ(run(700), "[MSG:Pgm End]\r\n");
    // An alarm refuses a start with the same 9 as another channel's running program. An unmounted
    // card refuses both running and listing with 65.
    k->state = KN_ALARM;
    EXPECT_EQ(ask0("$F=p.nc"), "error:9\r\n");
    k->state = KN_IDLE;
    fs.mounted = false;
    EXPECT_EQ(ask0("$F=p.nc"), "error:65\r\n");
    EXPECT_EQ(ask0("$F"), "error:65\r\n");
}

TEST_F(KernelFile, FlatListingWalksThreeLevelsBelow)
{
    fs.add("/a.nc", "G0");
    fs.add("/d/b.nc", "G21\n");
    fs.add("/d/e/f/c.txt", "x");
    fs.add("/d/e/f/g/h.nc", "x");
    fs.add("/x.dxf", "0");
    fs.add("/odd~name.nc", "");
    // Root files come first, then each subdirectory's files. c.txt, three levels below, is listed,
    // but h.nc, four below, is not. x.dxf appears only with $F+, and odd~name.nc is listed but
    // marked UNUSABLE.
    std::string out = ask0("$F");
    EXPECT_EQ(out, "[FILE:/a.nc|SIZE:2]\r\n"
                   "[FILE:/odd~name.nc|SIZE:0|UNUSABLE]\r\n"
                   "[FILE:/d/b.nc|SIZE:4]\r\n"
                   "[FILE:/d/e/f/c.txt|SIZE:1]\r\n"
                   "ok\r\n");
    out = ask0("$F+");
    EXPECT_NE(out.find("[FILE:/x.dxf|SIZE:1]\r\n"), std::string::npos);
    EXPECT_EQ(out.find("h.nc"), std::string::npos);
}

TEST_F(KernelFile, HierarchicalListingShowsOneDirectory)
{
    fs.add("/d/b.nc", "G21\n");
    fs.add("/d/e/c.nc", "x");
    fs.add("/d/n.dxf", "x");
    // Bit 0x04 of fs_options lists one directory with relative names, directories as SIZE:-1 and,
    // away from the root, a ".." entry.
    k->set.fs_options |= 0x04;
    EXPECT_EQ(ask0("$F"), "[FILE:/d|SIZE:-1]\r\nok\r\n");
    ask0("$CWD=/d");
    EXPECT_EQ(ask0("$F"), "[FILE:..|SIZE:-1]\r\n[FILE:b.nc|SIZE:4]\r\n[FILE:e|SIZE:-1]\r\nok\r\n");
    EXPECT_EQ(ask0("$F+"),
              "[FILE:..|SIZE:-1]\r\n[FILE:b.nc|SIZE:4]\r\n[FILE:e|SIZE:-1]\r\n[FILE:n.dxf|SIZE:1]\r\nok\r\n");
}

TEST_F(KernelFile, LineReaderDeliversLinesAsTheyEnd)
{
    // The physical lines are G21 (1), empty (2), \x01G90 (3), empty (4) and G91 without a line end
    // (5). \r\n counts as one line end, and line_no counts skipped lines too.
    fs.add("/p.nc", "  G21\r\n\r\n\x01G90\n\nG91");
    char name[] = "p.nc";
    // kn_file_cmd opens the program and returns 0. Lines are then pulled one at a time through the
    // board's line reader.
    ASSERT_EQ(kn_file_cmd(k, 0, name), 0u);
    EXPECT_EQ(b.next_line(0), "G21");
    EXPECT_EQ(f.line_no, 1);
    EXPECT_EQ(b.next_line(0), "G90");    // control bytes dropped, empty lines skipped
    EXPECT_EQ(f.line_no, 3);
    EXPECT_EQ(b.next_line(0), "G91");    // the last line without its line end
    EXPECT_EQ(f.line_no, 5);
    EXPECT_EQ(b.next_line(0), "<none>");
    EXPECT_EQ(f.current, nullptr);      // idle at its end: the program is over
    EXPECT_EQ(b.drain(0), "[MSG:Pgm End]\r\n");
}

TEST_F(KernelFile, ALongLineFailsTheProgram)
{
    fs.add("/p.nc", "G21\n" + std::string(300, 'X') + "\nG0 X1\n");
    b.send(0, "$F=p.nc\n");
    std::string out = run(5);
    EXPECT_EQ(out, "error:11\r\n[MSG:p.nc: line 2]\r\n");
    EXPECT_EQ(f.current, nullptr);
    EXPECT_EQ(fs.open_files(), 0);
    // last_answer is back to 0, and the channel takes plain commands again.
    EXPECT_EQ(k->last_answer, 0u);
    EXPECT_EQ(ask0("G21"), "ok\r\n");
}

TEST_F(KernelFile, RerunWaitsForCycleStart)
{
    fs.add("/p.nc", "G91 G1 X2 F600\n");
    // $FR arms the rerun before the program is started.
    EXPECT_EQ(ask0("$FR"), "ok\r\n");
    b.send(0, "$F=p.nc\n");
    // After 60 ms the 2 mm X move is under way, and the status report carries the SD field with
    // the file name.
    std::string out = run(60);
    std::string st = status();
    EXPECT_NE(st.find("|SD:"), std::string::npos) << st;
    EXPECT_NE(st.find(",p.nc"), std::string::npos) << st;
    out += run(1000);
    EXPECT_EQ(out, "[MSG:Pgm End]\r\n[MSG:Press cycle start to rerun job]\r\n");
    EXPECT_NE(status().find("|SD:Pending"), std::string::npos);
    // 2 mm at 2000 steps means 1000 steps/mm. Cycle start "~" runs the program again to 4000 and
    // asks again.
    EXPECT_EQ(k->steps[0], 2000);
    b.send(0, "~");
    out = run(1000);
    EXPECT_EQ(k->steps[0], 4000);    // the program ran again
    EXPECT_EQ(out, "[MSG:Pgm End]\r\n[MSG:Press cycle start to rerun job]\r\n");
    // A reset ends the pending rerun and closes the file.
    talk(b, 0, "\x18");
    EXPECT_EQ(f.current, nullptr);
    EXPECT_EQ(fs.open_files(), 0);
}

TEST_F(KernelFile, ProgressShowsInTheStatusReport)
{
    fs.add("/p.nc", "G91 G1 X5 F600\n;\n");
    b.send(0, "$F=p.nc\n");
    EXPECT_EQ(status().find("|SD:"), std::string::npos);    // pending until the reader takes it
    run(20);
    char out[64];
    // Position and size are set by hand to check the percentage: 500 of 1000 shows as 50.0.
    f.size = 1000;
    f.pos = 500;
    *kn_file_report(k, out) = 0;
    EXPECT_STREQ(out, "|SD:50.0,p.nc");
    // At the file's end a running machine shows 99.9, and only an idle one shows 100.0.
    f.pos = f.size;
    k->state = KN_RUN;
    *kn_file_report(k, out) = 0;
    EXPECT_STREQ(out, "|SD:99.9,p.nc");
    k->state = KN_IDLE;
    *kn_file_report(k, out) = 0;
    EXPECT_STREQ(out, "|SD:100.0,p.nc");
}

TEST_F(KernelFile, ResetDuringAProgramTellsTheLine)
{
    fs.add("/p.nc", "G91 G1 X50 F600\nG1 X1\n");
    b.send(0, "$F=p.nc\n");
    run(50);
    b.send(0, "\x18");
    std::string out = run(5);
    EXPECT_NE(out.find("[MSG:Reset during streaming of file at line: 2]"), std::string::npos) << out;
    EXPECT_EQ(fs.open_files(), 0);
}

TEST_F(KernelFile, DeleteAndDirectories)
{
    fs.add("/jobs/a.nc", "x");
    fs.mkdir("/empty");
    ask0("$CWD=/jobs");
    // Deleting the working directory, removing the root or the working directory, and deleting a
    // missing file are all refused with 89.
    EXPECT_EQ(ask0("$FD=/jobs"), "error:89\r\n");    // the working directory
    EXPECT_EQ(ask0("$FRD=/"), "error:89\r\n");
    EXPECT_EQ(ask0("$FRD=/jobs"), "error:89\r\n");
    EXPECT_EQ(ask0("$FD=a.nc"), "ok\r\n");
    EXPECT_FALSE(fs.has("/jobs/a.nc"));
    EXPECT_EQ(ask0("$FD=a.nc"), "error:89\r\n");
    // Making an existing directory, or the root, gives 84.
    EXPECT_EQ(ask0("$FMD=/new"), "ok\r\n");
    EXPECT_EQ(ask0("$FMD=/new"), "error:84\r\n");
    EXPECT_EQ(ask0("$FMD=/"), "error:84\r\n");
    EXPECT_EQ(ask0("$FRD=/empty"), "ok\r\n");
    EXPECT_EQ(ask0("$FD"), "error:3\r\n");
}

TEST_F(KernelFile, DumpSendsTheTextWithCrLf)
{
    // Each of \r, \r\n, \n\r and \n ends one line, and the last line without an end also gets CR
    // LF.
    fs.add("/t.txt", "a\rb\r\nc\n\rd\ne");
    EXPECT_EQ(ask0("$F<=t.txt"), "a\r\nb\r\nc\r\nd\r\ne\r\nok\r\n");
    EXPECT_EQ(ask0("$F<=none.txt"), "error:84\r\n");
    EXPECT_EQ(fs.open_files(), 0);
}

TEST_F(KernelFile, InfoFormatAndCard)
{
    // 2048 B shows as 2.00 KB, while 1024 B stays in bytes. 1000000 B is 976.56 KB (1000000 /
    // 1024), and 3 << 20 is 3.00 MB.
    static const struct { uint32_t total, free_bytes; const char *want; } sizes[] = {
        {2048, 1024, "[FS:SD@/ size 2.00 KB, free 1024 B]\r\nok\r\n"},
        {3u << 20, 1000000, "[FS:SD@/ size 3.00 MB, free 976.56 KB]\r\nok\r\n"},
    };
    for (auto &s : sizes) {
        fs.total = s.total;
        fs.free_bytes = s.free_bytes;
        EXPECT_EQ(ask0("$FI"), s.want);
    }
    fs.add("/a.nc", "x");
    // Formatting with "no" is refused with 3. With "sd" the card is formatted, and a.nc is gone.
    EXPECT_EQ(ask0("$FF=no"), "error:3\r\n");
    EXPECT_EQ(ask0("$FF=sd"), "[MSG:Info: Formatting...]\r\n[MSG:]\r\nok\r\n");
    EXPECT_FALSE(fs.has("/a.nc"));
    EXPECT_EQ(ask0("$FM"), "error:3\r\n");    // a card that stays in
}

TEST(KernelFileCard, MountAndUnmount)
{
    test_board b;
    test_fs fs;
    // With all four operations fitted, unmounting and mounting both answer ok. While unmounted,
    // $FI shows only the label.
    test_fs_fit(b, fs, {true, true, true, true});
    b.start();
    drain_all(b);
    EXPECT_EQ(ask(b, 0, "$FU"), "ok\r\n");
    EXPECT_FALSE(fs.mounted);
    EXPECT_EQ(ask(b, 0, "$FI"), "[FS:SD@/]\r\nok\r\n");
    fs.mounted = true;
    EXPECT_EQ(ask(b, 0, "$FM"), "ok\r\n");
}

// A board whose file system cannot tell kinds, has no control operation and cannot delete.
TEST(KernelFileBare, FewerOperations)
{
    test_board b;
    test_fs fs;
    test_fs_fit(b, fs, {false, false, false, false});
    b.start();
    drain_all(b);
    fs.add("/d/a.nc", "G21\n");
    // Without delete, $FD gives 66. Without the format operation, formatting starts but ends with
    // 85. The listing still finds the nested /d/a.nc.
    EXPECT_EQ(ask(b, 0, "$FD=/d/a.nc"), "error:66\r\n");
    EXPECT_EQ(ask(b, 0, "$F=/d"), "error:84\r\n");       // not known as a directory: a file that does not open
    EXPECT_EQ(ask(b, 0, "$CWD=/d"), "error:63\r\n");
    EXPECT_EQ(ask(b, 0, "$FI"), "[FS:SD@/]\r\nok\r\n");
    EXPECT_EQ(ask(b, 0, "$FF=yes"), "[MSG:Info: Formatting...]\r\n[MSG:]\r\nerror:85\r\n");
    EXPECT_EQ(ask(b, 0, "$FRD=/d"), "error:89\r\n");
    EXPECT_EQ(ask(b, 0, "$F"), "[FILE:/d/a.nc|SIZE:4]\r\nok\r\n");
    EXPECT_TRUE(fs.has("/d/a.nc"));
}

// The sources O-word flow reads through: going back, looking ahead, stacked files and the store.
TEST_F(KernelFile, NestedSourcesAndPositions)
{
    fs.add("/jobs/main.nc", "G21\nG90\nG91\n");
    fs.add("/jobs/sub.ngc", "G20\n");
    fs.add("/sub.nc", "G0\n");
    fs.add("/P100.macro", "G17\n");
    char name[] = "/jobs/main.nc";
    ASSERT_EQ(kn_file_cmd(k, 0, name), 0u);
    EXPECT_EQ(b.next_line(0), "G21");
    char ahead[8] = {};
    // read_at reads 3 bytes at offset 4, which is G90, without moving the reader.
    EXPECT_EQ(kn_file_read_at(k, 0, 4, ahead, 3), 3);
    EXPECT_STREQ(ahead, "G90");
    EXPECT_EQ(b.next_line(0), "G90");          // the reading position stayed
    ASSERT_TRUE(kn_file_seek(k, 0, 0, 0));
    EXPECT_EQ(b.next_line(0), "G21");
    EXPECT_EQ(f.line_no, 1);

    ASSERT_TRUE(kn_file_sub_open(k, 0, "sub"));   // the program's directory first, ".ngc" first
    EXPECT_STREQ(f.name, "sub.ngc");
    EXPECT_EQ(b.next_line(0), "G20");
    ASSERT_TRUE(kn_file_sub_back(k, 0, 8, 2));
    EXPECT_STREQ(f.name, "main.nc");
    EXPECT_EQ(b.next_line(0), "G91");
    EXPECT_EQ(f.line_no, 3);

    // Macro 100 is found as /P100.macro and 101 is not. Opening it stacks a source at depth 1, and
    // closing returns to 0.
    EXPECT_TRUE(kn_file_macro_exists(k, 100));
    EXPECT_FALSE(kn_file_macro_exists(k, 101));
    ASSERT_TRUE(kn_file_macro_open(k, 0, 100));
    EXPECT_EQ(f.depth, 1);
    EXPECT_EQ(b.next_line(0), "G17");
    kn_file_close(k, 0);
    EXPECT_EQ(f.depth, 0);
    EXPECT_EQ(fs.open_files(), 0);

    // A loop replayed from the store; closing it takes the loop's text out again.
    kn_oword_store &s = k->ch[1].oword;
    // The store holds two lines. Opening at offset 4 replays only G90, and at its end write is cut
    // back to 4.
    memcpy(s.text, "G21\nG90\n", 8);
    s.write = 8;
    ASSERT_TRUE(kn_file_mem_open(k, 1, 4, true));
    EXPECT_EQ(b.next_line(1), "G90");
    EXPECT_EQ(b.next_line(1), "<none>");
    EXPECT_EQ(s.write, 4);
    EXPECT_EQ(k->ch[1].file.current, nullptr);
}
