// The AI activity model against a twin host of the tests' own (sac_host.cpp) in a private state
// folder: the status line and tables, change detection, the commands and the run picture.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "foundation/plat.h"
#include "sac_host.h"
#include "studio/studio_aiact.h"

namespace {

// The state folder every test shares, set before anything reads it.
struct state_folder {
    std::string dir;
    state_folder()
    {
        // mkdtemp fills in the X's; if it fails, /tmp is used.
        char t[] = "/tmp/kr5-sac-XXXXXX";
        dir = mkdtemp(t) ? t : "/tmp";
        // The object is global, so the variable is set before any test runs.
        setenv("FERROWVALE_STATE_DIR", dir.c_str(), 1);
        // This program passes for kr5sim as an AppImage does: a host started on demand is kr5sim,
        // and every host here carries kr5sim's build.
        std::string self = plat_exe_path();
        // APPDIR becomes the folder of this test program, and APPIMAGE points at the kr5sim build.
        setenv("APPDIR", self.substr(0, self.rfind('/')).c_str(), 1);
        setenv("APPIMAGE", KR5SIM_EXE, 1);
    }
    // Removes the folder and everything in it when the program ends; the result of system is
    // discarded.
    ~state_folder() { (void)!system(("rm -rf '" + dir + "'").c_str()); }
} folder;

// Keeps the first 10 characters of the ISO timestamp (the date) and appends the given time, so
// "08:00:00" gives today at 08:00 UTC; the model shows a time of today without its date.
std::string today_at(const char *hms)
{
    char iso[48];
    plat_time_iso(iso, sizeof iso, plat_utc());
    return std::string(iso, 10) + "T" + hms + ".000+00:00";
}

// Of the six machines in the pool, three are hidden copies. sandbox-a is busy, has an empty
// status, and was last used on another day. Run "r 7/x" has no done flag. stage and calls let a
// test change exactly one cell in the runs table and one in the clients table.
std::string status_json(const std::string &stage = "cutting", const std::string &calls = "3")
{
    return "{\"pid\":4242,\"started\":\"" + today_at("08:00:00") +
           "\",\"connections\":2,\"idle_s\":5,\"idle_exit_s\":1800,\"http_port\":8766,\"retiring\":true,"
           "\"pool\":{\"machines\":["
           "{\"name\":\"window\",\"kind\":\"window\",\"generation\":1,\"status\":\"Idle\",\"busy\":false},"
           "{\"name\":\"h1\",\"kind\":\"hidden copy\"},{\"name\":\"h2\",\"kind\":\"hidden copy\"},"
           "{\"name\":\"h3\",\"kind\":\"hidden copy\"},"
           "{\"name\":\"sandbox-a\",\"kind\":\"background\",\"generation\":3,\"status\":\"\",\"busy\":true,"
           "\"drive_model\":\"\",\"last_used\":\"2025-03-04T05:06:07.000+00:00\",\"status_at\":\"" +
           today_at("09:10:11") +
           "\"},"
           "{\"name\":\"sandbox-b\",\"kind\":\"background\",\"generation\":1,\"status\":\"Run\",\"drive_model\":\"L2\"}]"
           ",\"runs\":[{\"run\":\"r1\",\"program\":\"a.nc\",\"machine\":\"sandbox-a\",\"client\":\"Claude\",\"done\":true,"
           "\"lines\":1,\"lines_answered\":1,\"simulated_s\":0.5,\"stage\":\"" +
           stage +
           "\"},{\"run\":\"r 7/x\",\"program\":\"b.nc\",\"lines\":40,\"lines_answered\":12,\"simulated_s\":3.25}]},"
           "\"clients\":[{\"client\":\"Claude\",\"version\":\"1.0\",\"transport\":\"stdio\",\"calls\":" +
           calls + ",\"running\":1}]}";
}

struct Sac : ::testing::Test {
    sac_fake_host *host = nullptr;
    void SetUp() override
    {
        // Each test gets a fresh fake host answering with the default status; TearDown ends the
        // model before it stops the host.
        host = sac_host_start();
        ASSERT_NE(host, nullptr);
        sac_host_status(host, status_json());
    }
    void TearDown() override
    {
        sac_end();
        sac_host_stop(host);
    }
    // Ticks until the ask under way (and any command after it) was taken; at most 10 s.
    void settle()
    {
        // At most 1000 ticks of 10 ms, that is 10 s, until neither an ask nor a drawing is under
        // way.
        for (int i = 0; i < 1000; i++) {
            sac_tick(plat_now());
            if (!sac_view()->asking && !sac_view()->drawing) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        FAIL() << "the model kept asking";
    }
};

TEST_F(Sac, StatusBecomesTheLineAndTheTables)
{
    sac_show(true);
    // Before the first answer the counts are -1, meaning not known yet, unlike the 0 shown when no
    // host answers.
    EXPECT_STREQ(sac_view()->status, "Asking the twin host…");
    EXPECT_EQ(sac_view()->machines, -1);
    EXPECT_EQ(sac_view()->clients, -1);
    EXPECT_FALSE(sac_view()->answered);
    settle();
    const sac_view_t *v = sac_view();
    EXPECT_TRUE(v->answered);
    EXPECT_TRUE(v->host_running);
    EXPECT_EQ(v->machines, 3) << "the window's and two background machines; hidden copies are left out";
    EXPECT_EQ(v->clients, 1);
    // idle_exit_s 1800 is shown as 30 min, and the start time, being today, as a time only.
    EXPECT_NE(strstr(v->status, "process 4242, started 08:00:00; connections: 2; unused for 5 s (it quits after 30 min)"),
              nullptr)
        << v->status;
    // http_port brings "local URL open" and retiring true brings "making way for a new version".
    EXPECT_NE(strstr(v->status, "; local URL open; making way for a new version"), nullptr) << v->status;
    int w = sac_row_of(SAC_MACHINES, "window"), a = sac_row_of(SAC_MACHINES, "sandbox-a");
    ASSERT_GE(w, 0);
    ASSERT_GE(a, 0);
    EXPECT_EQ(sac_row_of(SAC_MACHINES, "h1"), -1);
    // An empty status reads "(not read yet)", busy true reads Busy, a last_used on another day
    // reads month-day hours:minutes, and an empty drive_model reads "Default (L1)"; sandbox-b,
    // with no busy field, reads Idle.
    EXPECT_STREQ(sac_cell(SAC_MACHINES, w, 1), "—");
    EXPECT_STREQ(sac_cell(SAC_MACHINES, w, 8), "(the window's)");
    EXPECT_STREQ(sac_cell(SAC_MACHINES, a, 2), "(not read yet)");
    EXPECT_STREQ(sac_cell(SAC_MACHINES, a, 3), "09:10:11") << "a time of today";
    EXPECT_STREQ(sac_cell(SAC_MACHINES, a, 4), "Busy");
    EXPECT_STREQ(sac_cell(SAC_MACHINES, a, 6), "03-04 05:06") << "a time of another day";
    EXPECT_STREQ(sac_cell(SAC_MACHINES, a, 8), "Default (L1)");
    EXPECT_STREQ(sac_cell(SAC_MACHINES, sac_row_of(SAC_MACHINES, "sandbox-b"), 4), "Idle");
    // A run with done true is Ended and one without is Running; a single line is written "line",
    // and 3.25 s is shown with one decimal as 3.2.
    EXPECT_STREQ(sac_cell(SAC_RUNS, 0, 4), "Ended");
    EXPECT_STREQ(sac_cell(SAC_RUNS, 0, 5), "1 / 1 line, 0.5 s");
    EXPECT_STREQ(sac_cell(SAC_RUNS, 1, 4), "Running");
    EXPECT_STREQ(sac_cell(SAC_RUNS, 1, 5), "12 / 40 lines, 3.2 s");
    EXPECT_STREQ(sac_cell(SAC_CLIENTS, 0, 5), "3");
    EXPECT_STREQ(sac_cell(SAC_CLIENTS, 0, 6), "1");
    // A row out of range gives an empty string, not a null pointer.
    EXPECT_STREQ(sac_cell(SAC_CLIENTS, 9, 0), "") << "out of range";
    // With the host running, button 3 is enabled and button 4 is not; NoUsableAnswer shows the
    // reverse.
    EXPECT_TRUE(sac_button_enabled(3));
    EXPECT_FALSE(sac_button_enabled(4));
}

TEST_F(Sac, RowsSerialMovesOncePerChangedTable)
{
    sac_show(true);
    settle();
    // rows_serial moves only when a table's contents change: an unchanged status leaves it as it
    // was, while a new stage and a new call count move it by 2, one for each changed table;
    // revision moves as well.
    int serial = sac_view()->rows_serial, revision = sac_view()->revision;
    sac_refresh();
    settle();
    EXPECT_EQ(sac_view()->rows_serial, serial) << "the same status again";
    sac_host_status(host, status_json("finishing", "4"));
    sac_refresh();
    settle();
    EXPECT_EQ(sac_view()->rows_serial, serial + 2) << "one cell in runs, one in clients";
    EXPECT_GT(sac_view()->revision, revision);
}

TEST_F(Sac, OnlyTheLastCommandWaitsAndWindowIsRefused)
{
    sac_show(true);
    settle();
    int window = sac_row_of(SAC_MACHINES, "window"), a = sac_row_of(SAC_MACHINES, "sandbox-a");
    // The host's record of lines is cleared so that the list checked below starts with the
    // refresh.
    sac_host_forget(host);
    // Closing the window's machine is refused on the spot, with a message and nothing sent.
    EXPECT_FALSE(sac_close_machine(window));
    EXPECT_STREQ(sac_view()->message, "\"window\" is the machine in your window; it cannot be closed from here");
    EXPECT_FALSE(sac_view()->asking) << "nothing sent for the window's machine";
    // With the host delaying its answer by 0.4 s the refresh stays under way; sac_tick returns 0.1
    // while a thread runs, and 0.0 once the view is hidden.
    sac_host_delay(host, 0.4);
    sac_refresh();
    EXPECT_DOUBLE_EQ(sac_tick(plat_now()), 0.1) << "a thread runs";
    // Both commands are accepted while the refresh waits, but only the last one is sent, so the
    // host sees status, stop_run for row 1 ("r 7/x", sent with its space and slash as they are),
    // and a following status.
    EXPECT_TRUE(sac_close_machine(a));
    EXPECT_TRUE(sac_stop_run(1));
    EXPECT_STREQ(sac_view()->message, "Asked the host to stop the selected run");
    settle();
    std::vector<std::string> lines = sac_host_lines(host);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "{\"cmd\":\"status\"}");
    EXPECT_EQ(lines[1], "{\"cmd\":\"stop_run\",\"run\":\"r 7/x\"}");
    EXPECT_EQ(lines[2], "{\"cmd\":\"status\"}");
    sac_show(false);
    EXPECT_EQ(sac_tick(plat_now()), 0.0);
}

TEST_F(Sac, NoRowSelected)
{
    sac_show(true);
    settle();
    // A negative or too large row is refused with a message naming the table; sac_run_image checks
    // against the runs table.
    EXPECT_FALSE(sac_stop_run(-1));
    EXPECT_STREQ(sac_view()->message, "First select a row under \"Runs\"");
    EXPECT_FALSE(sac_close_machine(99));
    EXPECT_STREQ(sac_view()->message, "First select a row under \"Background machines\"");
    EXPECT_FALSE(sac_run_image(7, nullptr));
    EXPECT_STREQ(sac_view()->message, "First select a row under \"Runs\"");
}

// No host at all, and a host whose reply does not parse: the host counts as not running.
TEST_F(Sac, NoUsableAnswer)
{
    // Round 0 has no host at all; round 1 has a host whose reply is empty and does not parse. Both
    // give answered with counts of 0 and the reversed buttons. sac_end between rounds makes the
    // next sac_show ask again.
    for (int round = 0; round < 2; round++) {
        if (round == 0) {
            sac_host_stop(host);
            host = nullptr;
        } else {
            host = sac_host_start();
            ASSERT_NE(host, nullptr);
            sac_host_status(host, "");
        }
        sac_show(true);
        settle();
        const sac_view_t *v = sac_view();
        EXPECT_TRUE(v->answered);
        EXPECT_FALSE(v->host_running);
        EXPECT_EQ(v->machines, 0);
        EXPECT_EQ(v->clients, 0);
        EXPECT_EQ(std::string(v->status).rfind("The twin host is not running: ", 0), 0u) << v->status;
        EXPECT_EQ(sac_rows(SAC_RUNS), 0);
        EXPECT_TRUE(sac_button_enabled(4));
        EXPECT_FALSE(sac_button_enabled(3));
        sac_end();
    }
}

// The picture hook is a plain function, so what it receives is kept in this global for the tests
// to check.
struct picture_seen {
    std::string path, title;
} seen;

void on_picture(const char *path, const char *title)
{
    seen.path = path;
    seen.title = title;
}

TEST_F(Sac, RunPictureIsWrittenPrivately)
{
    sac_host_t hooks{nullptr, on_picture};
    sac_set_host(&hooks);
    sac_show(true);
    settle();
    // "iVBORw0KGgo=" is the PNG signature; stray characters are skipped.
    sac_host_tool_result(host, "{\"content\":[{\"type\":\"text\",\"text\":\"ok\"},{\"type\":\"image\",\"mimeType\":\"image/png\","
                               "\"data\":\"iVBO\\nRw0KGgo=\"}]}");
    seen = {};
    // A file already at the picture's name, reached through a link, is replaced and not written through.
    std::string dir = folder.dir + "/pictures", victim = folder.dir + "/victim";
    mkdir(dir.c_str(), 0700);
    FILE *f = fopen(victim.c_str(), "w");
    fputs("keep", f);
    fclose(f);
    std::string png = dir + "/ferrowvale-run-r_7_x-workpiece.png";
    ASSERT_EQ(symlink(victim.c_str(), png.c_str()), 0);
    ASSERT_TRUE(sac_run_image(1, nullptr));
    // While the picture is being drawn, button 1 is disabled and a second request is refused.
    EXPECT_FALSE(sac_button_enabled(1));
    EXPECT_FALSE(sac_run_image(1, nullptr)) << "one picture at a time";
    settle();
    EXPECT_EQ(seen.path, png);
    EXPECT_EQ(seen.title, "Result picture of run r 7/x (b.nc)");
    struct stat st;
    // lstat does not follow links, so this checks that the path itself is now a regular file with
    // mode 0600 and 8 bytes, while the linked file still reads "keep".
    ASSERT_EQ(lstat(png.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_size, 8);
    f = fopen(victim.c_str(), "r");
    char back[8] = "";
    fgets(back, sizeof back, f);
    fclose(f);
    EXPECT_STREQ(back, "keep");
    // Only the last result_image line sent decides the result; it must name the run, the kind
    // workpiece and path true.
    bool asked_with_path = false;
    for (const std::string &l : sac_host_lines(host))
        if (l.find("\"result_image\"") != std::string::npos)
            asked_with_path = l.find("{\"run\":\"r 7/x\",\"kind\":\"workpiece\",\"path\":true}") != std::string::npos;
    EXPECT_TRUE(asked_with_path);
    sac_set_host(nullptr);
}

TEST_F(Sac, RunPictureErrors)
{
    sac_show(true);
    settle();
    // A first line such as "[run r9]" is dropped from error text; an empty remainder gives "the
    // call failed"; no image gives "no picture in the answer"; and plain text without an image is
    // shown with CR and LF each turned into a space.
    struct {
        const char *result, *message;
    } cases[] = {
        {"{\"isError\":true,\"content\":[{\"type\":\"text\",\"text\":\"[run r9]\\nThere is no run r9: list them.\"}]}",
         "The run's picture could not be drawn: There is no run r9: list them."},
        {"{\"isError\":true,\"content\":[{\"type\":\"text\",\"text\":\"[run r9]\\n\"}]}",
         "The run's picture could not be drawn: the call failed"},
        {"{\"content\":[]}", "The run's picture could not be drawn: no picture in the answer"},
        {"{\"content\":[{\"type\":\"text\",\"text\":\"plain\\r\\ntwo\"}]}", "The run's picture could not be drawn: plain  two"},
    };
    for (const auto &c : cases) {
        sac_host_tool_result(host, c.result);
        // Each case uses row 0 with the kind "section", and the picture button is enabled again
        // once the answer is taken.
        ASSERT_TRUE(sac_run_image(0, "section"));
        settle();
        EXPECT_STREQ(sac_view()->message, c.message) << c.result;
        EXPECT_TRUE(sac_button_enabled(1));
    }
}

}  // namespace

// ---- the real twin host --------------------------------------------------------------------------------------------

#include <csignal>

#include "ai/ai_host.h"
#include "foundation/json.h"

namespace {

// kr5sim's own twin host in the tests' state folder, ended with the test.
struct real_host {
    // Reads the host's pid from host.json (at most 2047 bytes) and asks it to quit. It then probes
    // with kill(pid, 0) up to 200 times 50 ms (10 s) and sends SIGKILL if the process is still
    // there. A missing file gives pid 0, which skips the wait.
    ~real_host()
    {
        std::string text;
        FILE *f = fopen((folder.dir + "/host.json").c_str(), "r");
        char buf[2048];
        size_t n = f ? fread(buf, 1, sizeof buf - 1, f) : 0;
        if (f) fclose(f);
        buf[n] = 0;
        json_node *h = json_parse(buf, nullptr, 0);
        int pid = (int)json_num(json_get(h, "pid"), 0);
        json_free(h);
        char msg[300];
        json_free(ai_host_admin("{\"cmd\":\"quit\",\"why\":\"the test ended\"}", false, nullptr, msg, sizeof msg, 5));
        for (int i = 0; pid > 0 && i < 200 && kill(pid, 0) == 0; i++) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        if (pid > 0 && kill(pid, 0) == 0) kill(pid, SIGKILL);
    }
};

// Ticks until nothing runs, at most `seconds`.
bool sac_idle_within(double seconds)
{
    // Like settle, but bounded by a time in seconds and without failing the test.
    for (double end = plat_now() + seconds; plat_now() < end;) {
        sac_tick(plat_now());
        if (!sac_view()->asking && !sac_view()->drawing) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

}  // namespace

TEST(SacRealHost, PictureOfAShortRun)
{
    if (system("command -v pngcheck >/dev/null 2>&1") != 0) GTEST_SKIP() << "pngcheck is not installed (scripts/install-deps.sh)";
    real_host host;
    char msg[400] = "";
    // Opening a client may start the host on demand, and the state folder's environment makes that
    // host kr5sim.
    ai_host_client *c = ai_host_client_open("sac test", nullptr, msg, sizeof msg);
    ASSERT_TRUE(c) << msg;
    // A blank on the practice machine, so that the run leaves a workpiece to draw.
    jb_buf result{};
    json_node *blank = json_parse("{\"size\":[40,30,10]}", nullptr, 0);
    ASSERT_TRUE(ai_host_client_call(c, "setup_workpiece", blank, &result, nullptr, msg, sizeof msg)) << msg;
    json_free(blank);
    EXPECT_EQ(strstr(result.text, "\"isError\":true"), nullptr) << result.text;
    jb_free(&result);
    result = jb_buf{};
    // A relative move of X by -1 followed by M30, with a 20 s budget; the answer must report
    // Completed.
    json_node *args = json_parse("{\"gcode\":\"G21 G91\\nG0 X-1\\nM30\\n\",\"budget_s\":20}", nullptr, 0);
    bool called = ai_host_client_call(c, "program_simulate", args, &result, nullptr, msg, sizeof msg);
    json_free(args);
    ai_host_client_close(c);
    ASSERT_TRUE(called) << msg;
    EXPECT_NE(strstr(result.text, "Completed"), nullptr) << result.text;
    jb_free(&result);

    sac_host_t hooks{nullptr, on_picture};
    sac_set_host(&hooks);
    seen = {};
    sac_show(true);
    ASSERT_TRUE(sac_idle_within(20));
    // In the fresh state folder the run just made is expected to be r1.
    int row = sac_row_of(SAC_RUNS, "r1");
    ASSERT_GE(row, 0) << sac_view()->status;
    EXPECT_STREQ(sac_cell(SAC_RUNS, row, 4), "Ended");
    ASSERT_TRUE(sac_run_image(row, nullptr));
    ASSERT_TRUE(sac_idle_within(60));
    // An empty message means the picture was drawn without error.
    EXPECT_STREQ(sac_view()->message, "");
    EXPECT_EQ(seen.title, "Result picture of run r1 (" + std::string(sac_cell(SAC_RUNS, row, 1)) + ")");
    EXPECT_EQ(seen.path, folder.dir + "/pictures/ferrowvale-run-r1-workpiece.png");
    std::string said;
    // The shell appends pngcheck's exit status as "rc=", so rc=0 in the output means the file
    // passed.
    FILE *p = popen(("pngcheck '" + seen.path + "' 2>&1; echo rc=$?").c_str(), "r");
    char line[512];
    while (p && fgets(line, sizeof line, p)) said += line;
    if (p) pclose(p);
    EXPECT_NE(said.find("rc=0"), std::string::npos) << said;
    sac_set_host(nullptr);
    sac_end();
}
