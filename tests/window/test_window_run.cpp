// The whole program's window run on a private Xvfb, driven by xdotool as a user would: it opens
// beside the twin, Ctrl+Q closes it with status 0, with and without a window manager; without a
// display it ends at once with status 1; the self-test makes its folders and fails its library
// check while the library page is a stand-in.
#include <gtk/gtk.h>
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <string>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "foundation/plat.h"
#include "loopback.h"
#include "test_files.h"

namespace {

// A sanitized program keeps its toolkit's and OpenGL's allocations for its life: not ours.
void child_leak_rules(void)
{
    setenv("LSAN_OPTIONS", "suppressions=" LSAN_SUPP ":print_suppressions=0", 1);
}

std::string sh(const std::string &cmd)
{
    std::string out;
    if (FILE *p = popen(cmd.c_str(), "r")) {
        char buf[256];
        while (fgets(buf, sizeof buf, p)) out += buf;
        pclose(p);
    }
    return out;
}

// The main window's X id once it is mapped; "" when it did not show within the deadline.
std::string window_of(plat_proc *p, const char *title)
{
    double end = plat_now() + 60;
    while (plat_now() < end && plat_proc_alive(p)) {
        std::string id = sh(std::string("xdotool search --onlyvisible --name '^") + title + "$' 2>/dev/null | tail -n 1");
        if (!id.empty()) return id.substr(0, id.find('\n'));
        usleep(100000);
    }
    return "";
}

std::string folder_text(const std::string &dir)
{
    return sh("cat '" + dir + "'/*.jsonl 2>/dev/null");
}

bool is_dir(const std::string &p)
{
    struct stat st;
    return stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

struct Program {
    TempDir tmp;
    plat_proc *p = nullptr;
    std::string err_path;

    void start(std::vector<std::string> args)
    {
        setenv("FERROWVALE_STATE_DIR", (tmp / "state").c_str(), 1);
        setenv("FERROWVALE_LOGDIR", (tmp / "logs").c_str(), 1);
        std::vector<char *> argv = {(char *)KR5SIM_EXE};
        for (auto &a : args) argv.push_back((char *)a.c_str());
        argv.push_back(nullptr);
        err_path = tmp / "stderr";
        child_leak_rules();
        p = plat_proc_start(argv.data(), err_path.c_str());
    }
    int wait()
    {
        int code = plat_proc_wait(p, 90);
        plat_proc_free(p);
        p = nullptr;
        unsetenv("FERROWVALE_STATE_DIR");
        unsetenv("FERROWVALE_LOGDIR");
        return code;
    }
    std::string err()
    {
        std::vector<uint8_t> b = file_bytes(err_path);
        return std::string(b.begin(), b.end());
    }
};

void open_and_quit(void)
{
    Program prog;
    std::string port = std::to_string(loopback_spare_port());
    prog.start({"--gui", "--ws", port});
    std::string id = window_of(prog.p, "Ferrowvale Studio");
    ASSERT_FALSE(id.empty()) << prog.err();
    // The first keys may come before the toolkit took the focus: press again until it ends.
    double end = plat_now() + 60;
    while (plat_proc_alive(prog.p) && plat_now() < end) {
        sh("xdotool windowfocus --sync " + id + " key ctrl+q 2>/dev/null");
        usleep(300000);
    }
    EXPECT_EQ(prog.wait(), 0) << prog.err();
    std::string log = folder_text(prog.tmp / "logs");
    EXPECT_NE(log.find("\"system.start\""), std::string::npos);
    EXPECT_NE(log.find("\"system.end\""), std::string::npos) << "the window ran its shut-down";
}

}   // namespace

TEST(WindowRun, OpensAndCtrlQClosesIt)
{
    open_and_quit();
}

TEST(WindowRun, OpensAndCtrlQClosesItUnderAWindowManager)
{
    pid_t wm = fork();
    if (wm == 0) {
        execlp("openbox", "openbox", "--sm-disable", (char *)nullptr);
        _exit(127);
    }
    ASSERT_GT(wm, 0);
    double end = plat_now() + 30;   // until the desktop offers the active window
    while (plat_now() < end && sh("xdotool getactivewindow 2>&1").find("not to support") != std::string::npos)
        usleep(100000);
    open_and_quit();
    kill(wm, SIGTERM);
    waitpid(wm, nullptr, 0);
}

TEST(WindowRun, WithoutADisplayEndsAtOnceWithStatusOne)
{
    std::string display = getenv("DISPLAY");
    setenv("DISPLAY", ":65000", 1);
    Program prog;
    prog.start({"--gui", "--ws", std::to_string(loopback_spare_port())});
    int code = prog.wait();
    setenv("DISPLAY", display.c_str(), 1);
    EXPECT_EQ(code, 1) << prog.err();
    std::string log = folder_text(prog.tmp / "logs");
    EXPECT_NE(log.find("\"system.start\""), std::string::npos) << log;
    EXPECT_EQ(log.find("\"system.end\""), std::string::npos) << "no end record when the toolkit did not start";
}

TEST(WindowRun, SelfTestMakesItsFoldersAndFailsOnTheStandInLibraryPage)
{
    TempDir tmp;
    std::string dir = tmp / "self test";
    std::vector<char *> argv = {(char *)KR5SIM_EXE, (char *)"--selftest", (char *)dir.c_str(), nullptr};
    std::string err_path = tmp / "stderr";
    child_leak_rules();
    plat_proc *p = plat_proc_start(argv.data(), err_path.c_str());
    int code = plat_proc_wait(p, 120);
    plat_proc_free(p);
    std::vector<uint8_t> b = file_bytes(err_path);
    std::string err(b.begin(), b.end());
    EXPECT_EQ(code, 1) << err;
    EXPECT_NE(err.find("library_page"), std::string::npos) << err;
    for (const char *sub : {"state", "logs", "ai"}) EXPECT_TRUE(is_dir(dir + "/" + sub)) << sub;
    EXPECT_NE(folder_text(dir + "/logs").find("\"system.end\""), std::string::npos) << "the log went to the test's folder";
}
