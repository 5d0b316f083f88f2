// Shadow mode end to end: a second `kr5sim --tcp` twin stands for the real machine, reached over
// TCP and over a socat pty pair as a serial port; a sender streams a few hundred lines to the
// shadowing twin. Each test starts two or three children and costs seconds.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "child.h"
#include "loopback.h"
#include "foundation/plat.h"
#include "test_files.h"

namespace {

// Reads the whole file into a string; a file that cannot be opened gives an empty string, so
// callers can poll a log before the child has created it.
std::string slurp(const std::string &path)
{
    std::ifstream f(path);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// Polls every 0.05 s until KR5_CHILD_WAIT_S has passed. It rereads the whole file each time, so
// text that a child writes in several pieces is still found once it is complete.
bool wait_for(const std::string &path, const char *text)
{
    for (double end = plat_now() + KR5_CHILD_WAIT_S; plat_now() < end; plat_sleep(0.05))
        if (slurp(path).find(text) != std::string::npos) return true;
    return false;
}

// Runs one child process with its own state directory under dir. On destruction it stops the child
// and checks the child's stderr log for sanitizer reports, so every test also fails on a report
// from any child. who, the executable plus the role name, labels that check.
struct Child {
    plat_proc *proc = nullptr;
    std::string who, err;

    Child(const TempDir &dir, const char *name, std::vector<std::string> args) : who(args[0] + " (" + name + ")")
    {
        // The stderr log is dir/NAME.err, the file that wait_for and slurp watch.
        err = dir / (std::string(name) + ".err").c_str();
        std::string state = dir / name;
        // A failing mkdir, for example because the directory already exists, is ignored.
        mkdir(state.c_str(), 0700);
        // The variable is set only around the start, so this child inherits it. It is then unset
        // so the test process, and the next Child with its own directory, do not keep it.
        setenv("FERROWVALE_STATE_DIR", state.c_str(), 1);
        std::vector<char *> argv;
        // The c_str pointers stay valid because args outlives the start call; the cast only fits
        // the char *argv[] signature.
        for (auto &a : args) argv.push_back((char *)a.c_str());
        argv.push_back(nullptr);
        proc = plat_proc_start(argv.data(), err.c_str());
        unsetenv("FERROWVALE_STATE_DIR");
    }
    ~Child()
    {
        // A start that failed leaves proc null, and there is nothing to stop or check.
        if (!proc) return;
        // SIGINT lets the child take its own exit path before the wait and the log check, rather
        // than being killed outright.
        kill(proc->pid, SIGINT);
        plat_proc_wait(proc, KR5_CHILD_WAIT_S);
        plat_proc_free(proc);
        expect_no_sanitizer_report_in(who, err);
    }
};

// Streams `count` dwells after a first line, each sent when the last one was answered.
int stream(int port, int count, std::string *other)
{
    // -1 for a failed connect keeps that case apart from a connection that answered nothing (0).
    int fd = loopback_connect(port);
    if (fd < 0) return -1;
    int oks = 0;
    std::string in;
    // The loop sends count+1 lines: first a zero dwell, then count dwells of P0.005. For count 300
    // a clean run therefore answers 301 oks.
    for (int i = 0; i <= count; i++) {
        std::string line = i ? "G4 P0.005\n" : "G4 P0\n";
        // A short or failed send ends the stream and returns the oks counted so far.
        if (send(fd, line.data(), line.size(), 0) != (long)line.size()) break;
        // Reads until one answer, ok or error:, arrives for the line just sent, so at most one
        // line is in flight.
        for (;;) {
            size_t nl = in.find('\n');
            if (nl == std::string::npos) {
                char buf[4096];
                long n = recv(fd, buf, sizeof buf, 0);
                // If the peer closes or recv fails, the oks counted so far are returned; the
                // caller sees the shortfall.
                if (n <= 0) return close(fd), oks;
                in.append(buf, (size_t)n);
                continue;
            }
            std::string got = in.substr(0, nl);
            in.erase(0, nl + 1);
            if (!got.empty() && got.back() == '\r') got.pop_back();
            if (got == "ok") {
                oks++;
                break;
            }
            // An error answers the line without counting it. It is kept in other so the mismatch
            // in the count shows the reason.
            if (got.rfind("error:", 0) == 0) {
                *other += got + "\n";
                break;
            }
            // Lines starting with '<' are passed over; any other unsolicited line is recorded and
            // fails the test through other.
            if (got[0] != '<') *other += got + "\n";
        }
    }
    close(fd);
    return oks;
}

// Starts the shadowing twin on shadow_port against machine_address. It waits until the settings
// have been compared, streams the lines, and then checks the log: settings matched, nothing
// differed, and the run's twin time was reported.
void shadow_run(const char *machine_address, const TempDir &dir, int shadow_port)
{
    Child shadow(dir, "shadow",
                 {KR5SIM_EXE, "--tcp", std::to_string(shadow_port), "--nvs", "blank", "--shadow", machine_address});
    // The settings are compared before the sender comes, so that its first line finds both at rest.
    ASSERT_TRUE(wait_for(shadow.err, "Shadow: Controller ")) << slurp(shadow.err);
    std::string other;
    const int lines = 300;
    // lines + 1 counts the leading G4 P0 that stream sends before the dwells.
    EXPECT_EQ(stream(shadow_port, lines, &other), lines + 1) << other;
    EXPECT_EQ(other, "");
    // The timing line comes only after the run ends, so this waits for it before the log is read
    // for the checks below.
    EXPECT_TRUE(wait_for(shadow.err, "Shadow: this run took ")) << slurp(shadow.err);
    std::string err = slurp(shadow.err);
    EXPECT_NE(err.find("Shadow: Settings match ("), std::string::npos) << err;
    // Any "differ" anywhere in the log fails, whichever part of the shadow comparison wrote it.
    EXPECT_EQ(err.find("differ"), std::string::npos) << err;
    EXPECT_NE(err.find("s in the twin"), std::string::npos) << err;
}

TEST(ShadowRun, OverTcpEveryLineIsAnsweredOnceAndTheRunIsTimed)
{
    TempDir dir;
    int mport = loopback_spare_port(), sport = loopback_spare_port();
    Child machine(dir, "machine", {KR5SIM_EXE, "--tcp", std::to_string(mport), "--nvs", "blank"});
    // The shadow must not connect before the machine twin listens; its sender line in the log
    // marks that point.
    ASSERT_TRUE(wait_for(machine.err, "G-code sender: ")) << slurp(machine.err);
    shadow_run(("localhost:" + std::to_string(mport)).c_str(), dir, sport);
}

TEST(ShadowRun, OverASerialPortEveryLineIsAnsweredOnceAndTheRunIsTimed)
{
    std::string socat_exe;
    // Finds socat through the shell's command -v; the test is skipped when the lookup prints
    // nothing.
    if (FILE *f = popen("command -v socat", "r")) {
        char path[512] = "";
        // Keeps the path up to the first newline.
        if (fgets(path, sizeof path, f)) socat_exe = std::string(path, strcspn(path, "\n"));
        pclose(f);
    }
    if (socat_exe.empty()) GTEST_SKIP() << "socat is not installed (scripts/install-deps.sh)";
    TempDir dir;
    int mport = loopback_spare_port(), sport = loopback_spare_port();
    Child machine(dir, "machine", {KR5SIM_EXE, "--tcp", std::to_string(mport), "--nvs", "blank"});
    ASSERT_TRUE(wait_for(machine.err, "G-code sender: ")) << slurp(machine.err);
    std::string tty = dir / "tty";
    // socat creates a pty linked at dir/tty and forwards it to the machine twin's TCP port, so the
    // shadow reaches the same twin as a serial device. Declared after machine, it is destroyed
    // first.
    Child socat(dir, "socat",
                {socat_exe, "pty,link=" + tty + ",raw,echo=0", "TCP:127.0.0.1:" + std::to_string(mport)});
    struct stat st;
    // The link appears only once socat is up, so this polls for it within the same time limit as
    // wait_for.
    for (double end = plat_now() + KR5_CHILD_WAIT_S; plat_now() < end && stat(tty.c_str(), &st) != 0;) plat_sleep(0.05);
    ASSERT_EQ(stat(tty.c_str(), &st), 0) << slurp(socat.err);
    shadow_run(tty.c_str(), dir, sport);
}

// Each case runs kr5sim with --tcp 0 plus the case's options and expects exit code 2 with the
// message as a substring.
TEST(ShadowRun, BadAddressesAnOpenSenderPortAndShadowOptionsAloneAreRefused)
{
    // A 64-character host is refused. The expected text holds only the start of the host, which
    // still matches as a substring of the full echo.
    std::string host64(64, 'h');
    std::string nc = testing::TempDir() + "shadow-options-alone.nc";
    // The .nc file exists, so the refusals below are about a missing --shadow and not about a
    // missing file.
    ASSERT_TRUE(file_put(nc, "G4 P0\n"));
    const struct {
        std::vector<const char *> args;
        const char *says;
    } cases[] = {
        {{"--shadow", "host:0"}, "kr5sim: --shadow wants HOST or HOST:PORT, not host:0"},
        {{"--shadow", ":2323"}, "kr5sim: --shadow wants HOST or HOST:PORT, not :2323"},
        {{"--shadow", host64.c_str()}, "kr5sim: --shadow wants HOST or HOST:PORT, not hhhh"},
        {{"--shadow", "localhost:2323", "--bind", "any"}, "anyone on the network could drive the real machine"},
        {{"--shadow-guard", nc.c_str()}, "kr5sim: --shadow-guard needs --shadow HOST[:PORT]|DEVICE"},
        {{"--predict", nc.c_str(), nc.c_str()}, "kr5sim: --predict needs --shadow HOST[:PORT]|DEVICE"},
    };
    for (auto &c : cases) {
        std::vector<const char *> args = {"--tcp", "0"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        Outcome r = run_child(KR5SIM_EXE, args);
        EXPECT_EQ(r.code, 2) << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    }
}

}   // namespace
