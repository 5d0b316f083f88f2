// A whole machine switch of the real program on the tests' private Xvfb, driven by xdotool: the
// switcher opens on Ctrl+Shift+M, a typed name picks the other machine and Enter switches; the
// window closes, its machine is saved, and a new process opens the other machine. The test
// takes in the program's orphans (a child subreaper), so it can end and reap the new process.
#include <gtest/gtest.h>

#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <string>

#include "foundation/json.h"
#include "foundation/plat.h"
#include "loopback.h"
#include "session/world.h"
#include "test_files.h"

namespace {

std::string sh(const std::string &cmd)
{
    std::string out;
    if (FILE *p = popen(cmd.c_str(), "r")) {
        char buf[256];
        while (fgets(buf, sizeof buf, p)) out += buf;
        pclose(p);
    }
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

std::string text_of(const std::string &path)
{
    std::vector<uint8_t> b = file_bytes(path);
    return std::string(b.begin(), b.end());
}

std::string json_text(const std::string &path, const char *key)
{
    json_node *root = json_parse(text_of(path).c_str(), nullptr, 0);
    json_node *v = json_get(root, key);
    std::string out = !v ? "" : v->kind == JSON_NUMBER ? std::to_string((long long)v->number) : json_str(v, "");
    json_free(root);
    return out;
}

template <class F> bool wait_for(F done, double seconds)
{
    double end = plat_now() + seconds;
    while (plat_now() < end) {
        if (done()) return true;
        usleep(100000);
    }
    return done();
}

bool alive(long pid)
{
    int status;
    return pid > 0 && kill((pid_t)pid, 0) == 0 && waitpid((pid_t)pid, &status, WNOHANG) == 0;
}

TEST(MachineSwitch, TheProgramStartsAgainWithTheOtherMachine)
{
    ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    TempDir tmp;
    std::string state = tmp / "state";
    ASSERT_TRUE(plat_mkdir(state.c_str()));
    FILE *f = fopen((state + "/machines.json").c_str(), "w");
    ASSERT_TRUE(f);
    fputs(R"({"current":"default","machines":[{"id":"default","name":"KR-5 · Bench","model":"KR-5"},)"
          R"({"id":"m1","name":"KR-5 Second mill","model":"KR-5"}]})" "\n", f);
    fclose(f);
    setenv("FERROWVALE_STATE_DIR", state.c_str(), 1);
    setenv("FERROWVALE_LOGDIR", (tmp / "logs").c_str(), 1);
    setenv("LSAN_OPTIONS", "suppressions=" LSAN_SUPP ":print_suppressions=0", 1);
    std::string port = std::to_string(loopback_spare_port());
    char *argv[] = {(char *)KR5SIM_EXE, (char *)"--gui", (char *)"--ws", (char *)port.c_str(), nullptr};
    std::string err = tmp / "stderr";
    plat_proc *p = plat_proc_start(argv, err.c_str());
    ASSERT_TRUE(p);
    long first = p->pid;
    std::string presence = state + "/ai-window.json";

    std::string id;
    ASSERT_TRUE(wait_for([&] {
        id = sh("xdotool search --onlyvisible --name '^Ferrowvale Studio$' 2>/dev/null | tail -n 1");
        return !id.empty() && json_text(presence, "pid") == std::to_string(first);
    }, 60)) << text_of(err);
    // the first keys may come before the toolkit took the focus: again until the registry moved
    std::string registry = state + "/machines.json";
    for (int i = 0; i < 6 && json_text(registry, "current") != "m1" && plat_proc_alive(p); i++) {
        sh("xdotool windowfocus --sync " + id + " key ctrl+shift+m 2>/dev/null");
        usleep(500000);
        sh("xdotool type --delay 30 second; xdotool key Return");
        if (!wait_for([&] { return json_text(registry, "current") == "m1"; }, 3))
            sh("xdotool key Escape");
    }
    EXPECT_EQ(json_text(registry, "current"), "m1");
    EXPECT_EQ(plat_proc_wait(p, 60), 0) << text_of(err);
    plat_proc_free(p);

    // the machine left: its world saved, its own layout as it was
    EXPECT_TRUE(plat_file_exists((state + "/world/world.json").c_str()));
    std::string left = state + "/machines/default/ui.json";
    EXPECT_EQ(json_text(left, "workspace"), "3") << text_of(left);
    EXPECT_FALSE(plat_file_exists((state + "/machines/m1/ui.json").c_str()));

    // the new process runs the other machine
    long second = 0;
    EXPECT_TRUE(wait_for([&] {
        std::string pid = json_text(presence, "pid");
        second = pid.empty() ? 0 : std::stol(pid);
        return second && second != first && alive(second);
    }, 60)) << text_of(err);
    EXPECT_TRUE(wait_for([&] { return world_in_use((state + "/machines/m1/world").c_str()); }, 30))
        << text_of(err);
    EXPECT_FALSE(world_in_use((state + "/world").c_str()));
    if (second > 0 && second != first) {
        // a window run does not end on SIGTERM alone: a short grace, then for good
        kill((pid_t)second, SIGTERM);
        if (!wait_for([&] { return !alive(second); }, 2)) {
            kill((pid_t)second, SIGKILL);
            waitpid((pid_t)second, nullptr, 0);
        }
    }
    unsetenv("FERROWVALE_STATE_DIR");
    unsetenv("FERROWVALE_LOGDIR");
}

}   // namespace
