// Recent programs and "recent.json", opening files, the run history, tool texts, the keys text
// and seeking in a replay.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>

#include "foundation/plat.h"
#include "studio/sm_act.h"
#include "studio_fixture.h"

namespace {

// Reads the whole "recent.json" from the state directory as raw bytes, so a test can compare the
// exact text written, including its closing newline.
std::string recent_file_text()
{
    std::ifstream f(std::string(plat_state_dir()) + "/recent.json", std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// Asks for at most eight paths. Only the count that sm_recent returns is copied, so slots it left
// unfilled are never read.
std::vector<std::string> recent_list()
{
    const char *paths[8];
    int n = sm_recent(paths, 8);
    return std::vector<std::string>(paths, paths + n);
}

}  // namespace

// Adding a path that is already listed moves it to the front instead of adding it twice, so x, y,
// x leaves [x, y].
TEST(SmRecent, KeepsEightNewestFirstInItsFile)
{
    sm_recent_clear();
    sm_recent_add("/p/x.nc");
    sm_recent_add("/p/y.nc");
    sm_recent_add("/p/x.nc");
    EXPECT_EQ(recent_file_text(), "{\"programs\":[\"/p/x.nc\",\"/p/y.nc\"]}\n");
    // A 400-character path, an empty path and a null path are each turned away, and the list stays
    // at two.
    sm_recent_add(std::string(400, 'a').c_str());
    sm_recent_add("");
    sm_recent_add(nullptr);
    EXPECT_EQ(recent_list().size(), 2u);
    // In the file the quote is escaped with a backslash, while the list holds the raw path.
    sm_recent_add("/p/a\"b.nc");
    EXPECT_EQ(recent_file_text(), "{\"programs\":[\"/p/a\\\"b.nc\",\"/p/x.nc\",\"/p/y.nc\"]}\n");
    // After a"b, x and y, seven more paths make ten in all. Only the newest eight stay: /q/6 down
    // to /q/0, then a"b.
    for (int i = 0; i < 7; i++) sm_recent_add(("/q/" + std::to_string(i)).c_str());
    std::vector<std::string> list = recent_list();
    ASSERT_EQ(list.size(), 8u);
    EXPECT_EQ(list.front(), "/q/6");
    EXPECT_EQ(list.back(), "/p/a\"b.nc");   // x and y dropped out
    // /q/4 sits third, behind /q/6 and /q/5. Moving it up leaves the count at 8 and pushes the
    // other two back one place each.
    sm_recent_add("/q/4");                   // third place to the front
    list = recent_list();
    EXPECT_EQ(list.size(), 8u);
    EXPECT_EQ((std::vector<std::string>(list.begin(), list.begin() + 4)),
              (std::vector<std::string>{"/q/4", "/q/6", "/q/5", "/q/3"}));
    // Removing a listed path drops the count to 7. Removing a path that is not listed changes
    // nothing.
    sm_recent_remove("/q/5");
    sm_recent_remove("/nowhere");
    EXPECT_EQ(recent_list().size(), 7u);
    // Read back from the file as written.
    sm_recent_forget();
    EXPECT_EQ(recent_list().size(), 7u);
    // A file of 65,536 bytes is ignored whole.
    std::string big = "{\"programs\":[\"/p/z.nc\"]}";
    big += std::string(65536 - big.size(), ' ');
    std::ofstream(std::string(plat_state_dir()) + "/recent.json", std::ios::binary) << big;
    sm_recent_forget();
    EXPECT_TRUE(recent_list().empty());
    // At 65,535 bytes the same content is read, which puts the limit between these two sizes.
    big.resize(65535);
    std::ofstream(std::string(plat_state_dir()) + "/recent.json", std::ios::binary) << big;
    sm_recent_forget();
    EXPECT_EQ(recent_list(), std::vector<std::string>{"/p/z.nc"});
    // Clears the list so the next test starts empty.
    sm_recent_clear();
}

TEST(SmRecent, OpensFilesIntoTheTwin)
{
    sm_recent_clear();
    // Each call to bridge_recorded returns the commands gathered so far and empties the record, so
    // this call discards anything left from earlier tests.
    bridge_recorded();
    std::string dir = plat_state_dir();
    // The space in "part one.nc" checks that the command's name keeps it.
    std::string small = dir + "/part one.nc", huge = dir + "/huge.nc";
    std::ofstream(small) << "G0 X1\n";
    char err[600];
    ASSERT_TRUE(sm_open_file(small.c_str(), err, sizeof err));
    std::vector<recorded_cmd> got = bridge_recorded();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].cmd.kind, BRIDGE_JOB_LOAD);
    // The command carries only the base name, while the text is the file's content byte for byte.
    EXPECT_STREQ(got[0].cmd.name, "part one.nc");
    EXPECT_EQ(got[0].text, "G0 X1\n");
    // A file that opens goes to the recent list under its full path.
    EXPECT_EQ(recent_list(), std::vector<std::string>{small});
    EXPECT_FALSE(sm_open_file((dir + "/none.nc").c_str(), err, sizeof err));
    // When the file is missing, the error text is just the path, with no reason added.
    EXPECT_EQ(std::string(err), dir + "/none.nc");
    { std::ofstream touch(huge); }
    // truncate grows the empty file to one byte over 256 MiB without writing any data.
    ASSERT_EQ(truncate(huge.c_str(), 256LL * 1024 * 1024 + 1), 0);
    EXPECT_FALSE(sm_open_file(huge.c_str(), err, sizeof err));
    EXPECT_EQ(std::string(err), huge + " (larger than 256 MiB)");
    // Neither failed open sent a command.
    EXPECT_TRUE(bridge_recorded().empty());
    remove(huge.c_str());
    // The "demo" id sends one command named "demo.nc". The indexed id in ExamplesFromTheIndex
    // keeps its own id as the name.
    sm_example_load("demo");
    got = bridge_recorded();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_STREQ(got[0].cmd.name, "demo.nc");
    sm_recent_clear();
}

TEST(SmRuns, HistoryKeepsTheLast64)
{
    // Runs 1 to 65 each start at i×10 s and stop 4 s later. The history holds 64, so run 1 falls
    // out and runs[0] is run 2.
    studio_fresh(true);
    const sm_run_t *runs = nullptr;
    for (int i = 1; i <= 65; i++) {
        snap_builder b;
        // The builder keeps the fields it was given, so the name set here is still present on the
        // stopping update below.
        b.set("job.name", ("/p/run" + std::to_string(i) + ".nc").c_str()).set("job.running", 1).set("t", i * 10.0);
        sm_update(b.get());
        // Every run except the last ends with kind 1. The last ends with kind 0, which is stored
        // as 2 and shown as "Stopped".
        b.set("job.running", 0).set("job.end", i == 65 ? 0 : 1).set("t", i * 10.0 + 4);
        sm_update(b.get());
    }
    ASSERT_EQ(sm_runs(&runs), 64);
    EXPECT_STREQ(runs[0].name, "run2.nc");
    EXPECT_EQ(runs[63].end, 2);
    EXPECT_EQ(runs[63].duration, 4);
    EXPECT_STREQ(sm_run_end_text(runs[63].end), "Stopped");
    // End kinds outside the known range give an empty text instead of failing.
    EXPECT_STREQ(sm_run_end_text(9), "");
    EXPECT_STREQ(sm_run_end_text(-1), "");
}

TEST(SmRuns, SeekStaysInTheRecording)
{
    studio_fresh(true);
    bridge_recorded();
    // Before any snapshot has arrived, a seek sends nothing.
    sm_seek(5);   // no snapshot
    snap_builder b;
    sm_update(b.get());
    sm_seek(5);   // no replay
    // Only a replay snapshot takes seeks. Its end time of 42 s bounds the target.
    b.s.play.replay = 1;
    b.s.play.end_t = 42;
    sm_update(b.get());
    // 1e9 is clamped down to the end (42), and -3 is clamped up to 0. These give the two commands
    // of kind 8 checked below.
    sm_seek(1e9);
    sm_seek(-3);
    std::vector<recorded_cmd> got = bridge_recorded();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].cmd.kind, 8);
    EXPECT_EQ(got[0].cmd.value, 42);
    EXPECT_EQ(got[1].cmd.value, 0);
}

TEST(SmTools, BriefTexts)
{
    // r1 is dropped from the text, "bull" becomes "bull nose", n1 is singular, n0 is left out, and
    // a kind that is not known, like "odd", is kept as written.
    const char *cases[][2] = {
        {"bull 10 r1 n4 L30", "bull nose Ø10 4 flutes L30"},
        {"drill 5 n1", "drill Ø5 1 flute"},
        {"ball 3 n2", "ball Ø3 2 flutes"},
        {"probe 2 L30", "probe Ø2 L30"},
        {"flat 6 n3 L20", "flat Ø6 3 flutes L20"},
        {"flat 6 n0", "flat Ø6"},
        {"odd 4", "odd Ø4"},
        {"", ""},
    };
    char out[160];
    for (auto &c : cases) EXPECT_STREQ(tool_brief(c[0], out), c[1]) << c[0];
    // A null description gives an empty text, just as an empty one does.
    EXPECT_STREQ(tool_brief(nullptr, out), "");
    EXPECT_STREQ(sm_test_tool_brief(), "");
    EXPECT_STREQ(sm_tool_name(""), "");
    // sm_tool_name gives the same brief text as tool_brief.
    EXPECT_STREQ(sm_tool_name("ball 3 n2"), "ball Ø3 2 flutes");
}

TEST(SmRuns, KeysTextHasTwelveLines)
{
    std::string keys = sm_keys_text();
    // Eleven newlines for twelve lines means the last line ends without one.
    EXPECT_EQ(std::count(keys.begin(), keys.end(), '\n'), 11);
    EXPECT_NE(keys.find("Step: 1 = 0.01  2 = 0.1  3 = 1  4 = 10  5 = 50 mm  6 = hold to jog; speed: Ctrl+1..4 = "
                        "100 / 300 / 1500 / 3000 mm/min\n"),
              std::string::npos)
        << keys;
}

// With KR5_JQ_DIR set, "recent.json" with awkward paths is left there for jq.
TEST(SmRecent, FileForJq)
{
    sm_recent_clear();
    // The paths hold a quote, backslashes, a tab, non-ASCII letters and a control byte. All five
    // must come back after the list is reloaded from the file.
    const char *paths[] = {"/p/a\"b.nc", "C:\\parts\\x.nc", "/p/tab\there.nc", "/p/ü é.nc", "/p/\x01.nc"};
    for (const char *p : paths) sm_recent_add(p);
    sm_recent_forget();
    EXPECT_EQ(recent_list().size(), 5u);
    const char *keep = getenv("KR5_JQ_DIR");
    // The file is copied only when the variable is set and not empty. Otherwise the test still
    // checks that the list reloads.
    if (keep && *keep) {
        std::ifstream in(std::string(plat_state_dir()) + "/recent.json", std::ios::binary);
        std::ofstream(std::string(keep) + "/recent.json", std::ios::binary) << in.rdbuf();
    }
    sm_recent_clear();
}

TEST(SmRuns, ExamplesFromTheIndex)
{
    std::string dir = std::string(plat_state_dir()) + "/examples";
    // The result of mkdir is ignored, so a directory left over from an earlier run is reused.
    mkdir(dir.c_str(), 0700);
    // Of the three entries, the second has no id.
    std::ofstream(dir + "/index.json") << R"({"examples":[{"id":"bracket","title":"Bracket","material":"6061"},
        {"title":"No id"},{"id":"c","title":"C","material":"POM"}]})";
    setenv("FERROWVALE_EXAMPLES_DIR", dir.c_str(), 1);
    char ids[2][32], labels[2][200];
    // Asked for two, it returns the first two entries. The entry without an id gets "?", and a
    // label reads "id  title · material".
    ASSERT_EQ(sm_examples(2, ids, labels), 2);
    EXPECT_STREQ(ids[0], "bracket");
    EXPECT_STREQ(labels[0], "bracket  Bracket · 6061");
    EXPECT_STREQ(ids[1], "?");
    // The variable is unset before the load. Loading an indexed example sends BRIDGE_EXAMPLE with
    // the id, not a file.
    unsetenv("FERROWVALE_EXAMPLES_DIR");
    bridge_recorded();
    sm_example_load("bracket");
    std::vector<recorded_cmd> got = bridge_recorded();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].cmd.kind, BRIDGE_EXAMPLE);
    EXPECT_STREQ(got[0].cmd.name, "bracket");
}
