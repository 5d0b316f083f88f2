// kr5sim's command line: the start-up check of the firmware's RAM, the EEPROM image options,
// bad command lines, messages, the kind of run, a recording played to the browser view, reading
// "key=value" specifications and the chatter analyses.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "child.h"
#include "entry/cli.h"
#include "foundation/json.h"
#include "foundation/plat.h"
#include "loopback.h"
#include "test_files.h"

namespace {

TEST(Cli, MissingRamSectionsStopTheProgram)
{
    Outcome r = run_child(KR5SIM_BARE, {"--version"});
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(r.err, "kr5sim: the firmware's RAM sections are missing (see src/fw_ram)\n");
    EXPECT_EQ(r.out, "");
}

TEST(Cli, WriteThroughFileIsCreatedFromTheStartImage)
{
    TempDir dir;
    std::string src = dir / "src.nvs", through = dir / "through.nvs", saved = dir / "saved.nvs";
    FILE *f = fopen(src.c_str(), "wb");
    fputs("KR5", f);
    fclose(f);

    Outcome r = run_child(KR5SIM_EXE, {"--nvs", src.c_str(), "--nvs-through", through.c_str(),
                                       "--save-nvs", saved.c_str()});
    EXPECT_EQ(r.code, 0) << r.err;
    std::vector<uint8_t> want(4096, 0xFF);
    want[0] = 'K', want[1] = 'R', want[2] = '5';
    EXPECT_EQ(file_bytes(through), want);
    EXPECT_EQ(file_bytes(saved), want);

    // An existing write-through file wins over the start image.
    r = run_child(KR5SIM_EXE, {"--nvs", "blank", "--nvs-through", through.c_str(), "--save-nvs",
                               saved.c_str()});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(file_bytes(saved), want);
}

TEST(Cli, EepromFileProblems)
{
    TempDir dir;
    std::string bad = dir / "no/such/through.nvs", saved = dir / "no/saved.nvs";
    Outcome r = run_child(KR5SIM_EXE, {"--nvs-through", bad.c_str()});
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(r.err, "kr5sim: cannot write " + bad + "\n");

    r = run_child(KR5SIM_EXE, {"--save-nvs", saved.c_str()});   // a file asked for and not written
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(r.err, "kr5sim: cannot write " + saved + "\n");

    r = run_child(KR5SIM_EXE, {"--nvs"});
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(r.err.rfind("usage: kr5sim", 0), 0u) << r.err;
}

// An EEPROM image that cannot be read ends the run before it starts, with a message that names
// the file and what is wrong; a real-time run does not name it as its image first.
TEST(Cli, UnreadableEepromImageEndsTheRun)
{
    TempDir dir;
    std::string missing = dir / "missing.nvs", fifo = dir / "fifo", saved = dir / "saved.nvs";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    int fd = plat_listen(0, false);
    std::string port = std::to_string(plat_sock_port(fd));
    plat_close(fd);
    const char *not_regular = ": not a regular file (a folder, a pipe or a device)\n";
    struct Case { std::vector<const char *> args; std::string err; } cases[] = {
        {{"--nvs", missing.c_str(), "--save-nvs", saved.c_str()}, "kr5sim: --nvs " + missing + ": no such file\n"},
        {{"--nvs", dir.path.c_str(), "--save-nvs", saved.c_str()}, "kr5sim: --nvs " + dir.path + not_regular},
        {{"--nvs", fifo.c_str(), "--save-nvs", saved.c_str()}, "kr5sim: --nvs " + fifo + not_regular},
        {{"--nvs-through", fifo.c_str()}, "kr5sim: --nvs-through " + fifo + not_regular},
        {{"--nvs", missing.c_str(), "--tcp", port.c_str()}, "kr5sim: --nvs " + missing + ": no such file\n"},
    };
    for (auto &c : cases) {
        Outcome r = run_child(KR5SIM_EXE, c.args);
        EXPECT_EQ(r.code, 2) << c.err;
        EXPECT_EQ(r.err.substr(r.err.size() > c.err.size() ? r.err.size() - c.err.size() : 0), c.err) << r.err;
        EXPECT_EQ(r.err.find("EEPROM image"), std::string::npos) << r.err;
        EXPECT_EQ(r.out, "");
    }
    EXPECT_FALSE(plat_file_exists(saved.c_str()));
}

// A pipe where a file is read is refused at once, never waited on for a writer; so is a log
// whose branch line names one, and that name is never opened.
TEST(Cli, PipesAreRefusedNotWaitedOn)
{
    TempDir dir;
    std::string fifo = dir / "fifo", log = dir / "b.log";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    FILE *f = fopen(log.c_str(), "w");
    fputs("# branch fifo 10\n# end 100\n", f);
    fclose(f);
    struct Case { std::vector<const char *> args; std::string err; } cases[] = {
        {{"--replay", fifo.c_str()},
         "kr5sim: cannot read " + fifo + ": not a regular file (a folder, a pipe or a device)\n"},
        {{"--replay", log.c_str()}, "kr5sim: " + log + " names fifo, which is not a file in its folder\n"},
    };
    for (auto &c : cases) {
        Outcome r = run_child(KR5SIM_EXE, c.args);
        EXPECT_EQ(r.code, 2) << c.err;
        EXPECT_EQ(r.err, c.err);
    }
}

// A run that keeps an audit log, in a folder that cannot be made, says so once instead of
// losing every record unseen.
TEST(Cli, AnAuditFolderThatCannotBeMadeIsSaidOnce)
{
    TempDir dir;
    std::string file = dir / "file", logs = file + "/logs";
    FILE *f = fopen(file.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fclose(f);
    setenv("FERROWVALE_STATE_DIR", dir.path.c_str(), 1);   // where the control file goes
    Outcome r = run_child(KR5SIM_EXE, {"--log-dir", logs.c_str(), "--control", "0", "--control-token", "x",
                                       "--max-time", "0.2"});
    unsetenv("FERROWVALE_STATE_DIR");
    EXPECT_EQ(r.code, 0) << r.err;
    std::string said = "kr5sim: cannot make the audit log's folder " + logs + ": this run keeps no audit log\n";
    size_t at = r.err.find(said);
    EXPECT_NE(at, std::string::npos) << r.err;
    EXPECT_EQ(r.err.find(said, at == std::string::npos ? 0 : at + 1), std::string::npos) << r.err;
}

// A file the program writes goes through a temporary it makes afresh: a link planted at that
// name is never written through, the write fails and says which file.
TEST(Cli, WritersNeverFollowALinkAtTheirTemporary)
{
    TempDir dir;
    std::string scenario = dir / "s.nc", victim = dir / "victim";
    for (const std::string &path : {scenario, victim}) {
        FILE *f = fopen(path.c_str(), "w");
        fputs("; keep\n", f);
        fclose(f);
    }
    const char *s = scenario.c_str(), *block = "0,100,0,50,-60,-80";
    struct Case { const char *option; std::vector<const char *> more; } cases[] = {
        {"--wav", {s}},
        {"--stock-stl", {"--stock", block, s}},
        {"--stock-png", {"--stock", block, s}},
        {"--params-trace", {s}},
        {"--chatter-cache", {s}},
        {"--lang-template", {}},
    };
    for (auto &c : cases) {
        std::string out = dir / (c.option + 2);
        ASSERT_EQ(symlink(victim.c_str(), (out + ".tmp").c_str()), 0);
        std::vector<const char *> args = {c.option, out.c_str()};
        args.insert(args.end(), c.more.begin(), c.more.end());
        Outcome r = run_child(KR5SIM_EXE, args);
        std::vector<uint8_t> kept = file_bytes(victim);
        EXPECT_TRUE(std::string(kept.begin(), kept.end()) == "; keep\n") << c.option << " wrote through the link";
        EXPECT_NE(r.err.find(out), std::string::npos) << c.option << ": " << r.err;
        struct stat st;
        EXPECT_NE(stat(out.c_str(), &st), 0) << c.option;
    }
}

// Every file named on the command line is opened without waiting: a pipe in its place is
// refused at once, and the message names it (and, where it is read, says it is no file).
TEST(Cli, EveryNamedFileRefusesAPipe)
{
    TempDir dir;
    std::string fifo = dir / "fifo", scenario = dir / "s.nc", at = "@" + fifo;
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    FILE *f = fopen(scenario.c_str(), "w");
    fputs("; nothing\n", f);
    fclose(f);
    const char *s = scenario.c_str(), *p = fifo.c_str();
    std::string read = "cannot read " + fifo + ": not a regular file (a folder, a pipe or a device)\n";
    std::string write = "kr5sim: cannot write " + fifo + "\n";
    struct Case { std::vector<const char *> args; int code; std::string said; } cases[] = {
        {{p}, 2, "kr5sim: " + read},
        {{"--machine", p, s}, 2, "kr5sim: " + read},
        {{"--setup", at.c_str(), s}, 2, "kr5sim: --setup: " + read},
        {{"--part", p, s}, 2, "kr5sim: " + read},
        {{"--chatter-cache", p, s}, 0, "kr5sim: " + read},
        {{"--hil-replay", p}, 2, "kr5sim: --hil-replay " + read},
        {{"--play", p}, 2, "kr5sim: " + read},
        {{"--sound-analyse", p}, 2, "kr5sim: --sound-analyse " + read},
        {{"--lang-check", p}, 1, fifo + ": not a regular file (a folder, a pipe or a device)\n"},
        {{"--lockstep", "0", "--api-token-file", p}, 2,
         "kr5sim: --api-token-file " + fifo + ": not a regular file of yours that only you may read (chmod 600)\n"},
        {{"--mcap", p, s}, 2, write},
        {{"--steps", p, s}, 2, write},
        {{"--events", p, s}, 2, write},
        {{"--lockstep", "0", "--record", p}, 2, write},
    };
    for (auto &c : cases) {
        Outcome r = run_child(KR5SIM_EXE, c.args);
        EXPECT_EQ(r.code, c.code) << c.args[0];
        EXPECT_NE((r.out + r.err).find(c.said), std::string::npos) << c.args[0] << "\n" << r.out << r.err;
    }
}

}  // namespace

namespace {

void repeat_option(std::vector<std::string> *args, const char *option, const char *value, int times)
{
    for (int i = 0; i < times; i++) {
        args->push_back(option);
        args->push_back(value);
    }
}

std::vector<const char *> c_args(const std::vector<std::string> &v)
{
    std::vector<const char *> out;
    for (auto &s : v) out.push_back(s.c_str());
    return out;
}

bool is_usage(const Outcome &r) { return r.code == 2 && r.out.empty() && r.err.rfind("usage: kr5sim", 0) == 0; }

}  // namespace

// Every bad command line ends with the usage text and status 2, before anything runs.
TEST(Cli, BadCommandLinesGiveTheUsageText)
{
    TempDir dir;
    std::string scenario = dir / "s.nc";
    fclose(fopen(scenario.c_str(), "w"));
    const char *s = scenario.c_str();
    std::vector<std::vector<const char *>> cases = {
        {"--nonsense", s},
        {"-", s},
        {s, "--machine"},                       // an option without its value
        {s, "--tcp"},
        {"--tcp", "70000"},                     // no such port
        {"--tcp", "23x"},
        {s, "--max-time", "-1"},
        {s, "--max-time", "ten"},
        {s, "--drive", "L4"},
        {s, "--mpg", "1"},
        {s, "--fidelity", "exact"},
        {s, "--control-confirm", "maybe"},
        {s, "--fg-cost", "1,2"},
        {s, "--fg-cost", "1,2,3,4"},
        {s, "--pos", "1,2,x"},
        {s, "--seed", "-5"},
        {s, "--set", "no-equals-sign"},
        {s, "--threads", "0"},
        {"--tcp", "0", "--ws", "0"},            // nothing to run: port 0 is no port
        {"--echo"},
    };
    for (auto &args : cases) {
        Outcome r = run_child(KR5SIM_EXE, args);
        std::string line;
        for (auto a : args) line += std::string(a) + " ";
        EXPECT_TRUE(is_usage(r)) << line << "-> " << r.code << ": " << r.err.substr(0, 200);
    }
}

TEST(Cli, RepeatableOptionsHaveTheirLimits)
{
    TempDir dir;
    std::string scenario = dir / "s.nc";
    fclose(fopen(scenario.c_str(), "w"));
    struct Case { const char *option, *value; int allowed; } cases[] = {
        {"--fault", "y_min=open", 8},
        {"--link-param", "jitter_us=1", 16},
        {"--set", "axes.0.steps_per_mm=800", 16},
    };
    for (auto &c : cases) {
        for (int n : {c.allowed, c.allowed + 1}) {
            std::vector<std::string> args = {scenario, "--max-time", "1"};
            repeat_option(&args, c.option, c.value, n);
            Outcome r = run_child(KR5SIM_EXE, c_args(args));
            EXPECT_EQ(is_usage(r), n > c.allowed) << c.option << " x" << n << ": " << r.err.substr(0, 200);
            if (n == c.allowed) {
                EXPECT_EQ(r.code, 0) << c.option << ": " << r.err;
                EXPECT_EQ(r.out.rfind("{\n", 0), 0u) << c.option;
            }
        }
    }
}

TEST(Cli, MessagesOfTheCommandLine)
{
    TempDir dir;
    std::string scenario = dir / "s.nc", missing = dir / "missing.nc", comments = dir / "comments.nc";
    fclose(fopen(scenario.c_str(), "w"));
    FILE *f = fopen(comments.c_str(), "w");
    fputs("%\n(only a comment)\n ; and a note\n%\n", f);
    fclose(f);
    const char *s = scenario.c_str();
    struct Case { std::vector<const char *> args; std::string err; } cases[] = {
        {{"--engine", "grbl", s}, "kr5sim: no engine 'grbl' in this build (kernel)\n"},
        {{s, "--engine", "kernel", "--engine", "other"}, "kr5sim: no engine 'other' in this build (kernel)\n"},
        {{s, missing.c_str()}, "kr5sim: cannot read " + missing + "\n"},
        {{s, dir.path.c_str()}, "kr5sim: cannot read " + dir.path + ": not a regular file (a folder, a pipe or a device)\n"},
        {{"--replay", missing.c_str()}, "kr5sim: cannot read " + missing + "\n"},
        {{"--play", missing.c_str()}, "kr5sim: cannot read " + missing + "\n"},
        {{"--hil-replay", "log.hil", s}, "kr5sim: --hil-replay takes no files and runs alone (no --replay, no ports)\n"},
        {{"--hil-replay", "log.hil", "--tcp", "5000"}, "kr5sim: --hil-replay takes no files and runs alone (no --replay, no ports)\n"},
        {{"--replay", "run.log", "--branch", "3"}, "kr5sim: --branch needs --ws, --tcp, --lockstep or --gui to carry on with\n"},
        {{s, "--bind", "0.0.0.0"}, "kr5sim: --bind takes local (this computer only) or any (every network interface), not '0.0.0.0'\n"},
        {{s, "--bind", "foo"}, "kr5sim: --bind takes local (this computer only) or any (every network interface), not 'foo'\n"},
        {{s, "--bind", ""}, "kr5sim: --bind takes local (this computer only) or any (every network interface), not ''\n"},
        {{"--set", "axes.0.nothing=1", "--l3-dyno"}, "kr5sim: --set axes.0.nothing: no such entry in the machine archive\n"},
        {{"--machine", missing.c_str(), "--lobes", "ap=1"}, "kr5sim: cannot open " + missing + "\n"},
        {{"--machine", missing.c_str(), "--l3-dyno", "24"}, "kr5sim: cannot open " + missing + "\n"},
        {{"--predict", missing.c_str(), s}, "kr5sim: --predict: cannot read " + missing + "\n"},
        {{"--predict", comments.c_str(), s}, "kr5sim: --predict: " + comments + " has no program line\n"},
        // alone, with nothing else to run: their own reason, not the usage text
        {{"--predict", s}, "kr5sim: --predict needs --shadow HOST[:PORT]|DEVICE: it acts on a real machine's runs\n"},
        {{"--shadow-guard"}, "kr5sim: --shadow-guard needs --shadow HOST[:PORT]|DEVICE: it acts on a real machine's runs\n"},
    };
    for (auto &c : cases) {
        Outcome r = run_child(KR5SIM_EXE, c.args);
        EXPECT_EQ(r.code, 2) << c.err;
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.out, "");
    }
}

// A recording with one UI frame and nothing else.
static std::string one_frame_recording(const TempDir &dir)
{
    std::string b = "\x89MCAP0\r\n", topic = "/ui/state", data = "{\"type\":\"state\",\"state\":\"Idle\"}";
    auto le = [&b](uint64_t v, int n) {
        for (int i = 0; i < n; i++) b += (char)(v >> (8 * i));
    };
    b += (char)0x04, le(8 + topic.size(), 8), le(9, 2), le(9, 2), le(topic.size(), 4), b += topic;
    b += (char)0x05, le(22 + data.size(), 8), le(9, 2), le(0, 4), le(0, 8), le(0, 8), b += data;
    std::string path = dir / "run.mcap";
    FILE *f = fopen(path.c_str(), "wb");
    fwrite(b.data(), 1, b.size(), f);
    fclose(f);
    return path;
}

// The kind of run follows from the options; each kind, or the real-time port it needs, names
// itself while it is not built, and a built one refuses options that are not its own.
TEST(Cli, KindOfRunIsSettled)
{
    TempDir dir;
    std::string recording = one_frame_recording(dir);
    struct Case { std::vector<const char *> args; const char *kind, *err; } cases[] = {
        {{"--play", recording.c_str()}, "the window", nullptr},   // with the built-in files it plays in the window
        {{"--nonsense", "--host"}, "the twin host",
         "kr5sim --host: unknown option --nonsense (--idle-exit S, --drive L0..L3, --window-file FILE, --workdir DIR, "
         "--http PORT, --http-token T, --engine E)\n"},
    };
    for (auto &c : cases) {
        Outcome r = run_child(KR5SIM_EXE, c.args);
        EXPECT_EQ(r.code, 2) << c.kind;
        EXPECT_EQ(r.err, c.err ? std::string(c.err) : std::string("kr5sim: not built yet: ") + c.kind + "\n");
    }
}

// A bare command line, --gui and --selftest run the window beside the twin: without a display
// the window cannot start and the run ends with status 1.
TEST(Cli, WindowRunWithoutADisplayEndsWithStatusOne)
{
    TempDir dir;
    std::string folder = dir / "self test";
    std::string display = getenv("DISPLAY") ? getenv("DISPLAY") : "";
    unsetenv("DISPLAY");
    Outcome r = run_child(KR5SIM_EXE, {"--selftest", folder.c_str()});
    if (!display.empty()) setenv("DISPLAY", display.c_str(), 1);
    EXPECT_EQ(r.code, 1) << r.err;
    EXPECT_EQ(r.err.find("not built yet"), std::string::npos) << r.err;
}

// kr5sim alone, its window program not built beside it: a window run says how to build that and
// fails, whatever window run it was.
TEST(Cli, WindowRunWithoutTheWindowProgramSaysHowToBuildIt)
{
    TempDir dir;
    std::string exe = dir / "kr5sim";
    if (link(KR5SIM_EXE, exe.c_str()) != 0) {
        std::error_code ec;
        ASSERT_TRUE(std::filesystem::copy_file(KR5SIM_EXE, exe, ec)) << ec.message();
        std::filesystem::permissions(exe, std::filesystem::perms::owner_all);
    }
    std::string hint = "build it with `cmake --build " + dir.path + " --target kr5sim-window`";
    std::vector<std::vector<const char *>> runs = {{}, {"--gui"}, {"--selftest", "out"}};
    for (const auto &args : runs) {
        Outcome r = run_child(exe.c_str(), args);
        EXPECT_EQ(r.code, 2) << r.err;
        EXPECT_NE(r.err.find(dir / "kr5sim-window" + " is not built"), std::string::npos) << r.err;
        EXPECT_NE(r.err.find(hint), std::string::npos) << r.err;
    }
}

// The usage text offers no run that would only say it is not built yet: each case is a run and
// the words of the usage text that would offer it.
TEST(Cli, TheUsageTextOffersOnlyWhatRuns)
{
    TempDir dir;
    std::string recording = one_frame_recording(dir), logs = dir / "logs", state = dir / "state";
    std::string port = std::to_string(loopback_spare_port());
    // --mcp starts a twin host that outlives it: in a state folder of this test's, ended below.
    plat_mkdir(state.c_str());
    setenv("FERROWVALE_STATE_DIR", state.c_str(), 1);
    Outcome usage = run_child(KR5SIM_EXE, {"--usage"});
    ASSERT_TRUE(is_usage(usage)) << usage.err;
    struct Case { std::vector<const char *> args; const char *offered; } cases[] = {
        {{}, "kr5sim  "},   // the synopsis line of a bare kr5sim
        {{"--gui"}, " --gui"},
        {{"--ai"}, " --ai "},
        {{"--selftest", "out"}, " --selftest "},
        {{"--selftest-setup", "out"}, " --selftest-setup "},
        {{"--mcp"}, " --mcp"},
        {{"--mcp-http"}, " --mcp-http"},
        {{"--own-call", "{}", "--tcp", port.c_str(), "--log-dir", logs.c_str()}, " --own-call "},
        {{"--play", recording.c_str()}, "--play FILE.mcap ["},   // the browser's port left optional
    };
    for (auto &c : cases) {
        Outcome r = run_child(KR5SIM_EXE, c.args);
        if (r.err.find("not built yet") == std::string::npos) continue;
        EXPECT_EQ(usage.err.find(c.offered), std::string::npos) << c.offered << " is offered, and says " << r.err;
    }
    unsetenv("FERROWVALE_STATE_DIR");
    std::vector<uint8_t> host = file_bytes(state + "/host.json");
    int pid = atoi(std::string(host.begin(), host.end()).c_str() + 7);   // {"pid":N,...
    if (pid > 0) kill(pid, SIGTERM);
    for (double end = plat_now() + KR5_CHILD_WAIT_S; pid > 0 && plat_now() < end && !kill(pid, 0);) plat_sleep(0.05);
}

// A recording played to the browser view: its address with the token, the page served on the
// port, and Ctrl-C ending the run.
TEST(Cli, APlayedRecordingIsServedToTheBrowserView)
{
    TempDir dir;
    std::string recording = one_frame_recording(dir), port = std::to_string(loopback_spare_port());
    ChildTwin play;
    play.start({"--play", recording, "--ws", port});
    ASSERT_NE(play.proc, nullptr);
    std::string err, says = "kr5sim: playing the recording in the UI: http://localhost:" + port + "/twin/web/?token=";
    for (int i = 0; i < 2000 && err.find(says) == std::string::npos && plat_proc_alive(play.proc); i++) {
        plat_sleep(0.01);
        err = play.err();
    }
    ASSERT_NE(err.find(says), std::string::npos) << err;
    int fd = loopback_connect(atoi(port.c_str()));
    ASSERT_GE(fd, 0);
    std::string request = "GET /twin/web/ HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", reply;
    ASSERT_EQ(send(fd, request.data(), request.size(), 0), (long)request.size());
    char buf[4096];
    for (long n; (n = recv(fd, buf, sizeof buf, 0)) > 0;) reply.append(buf, (size_t)n);
    close(fd);
    EXPECT_EQ(reply.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << reply.substr(0, 200);
    kill(play.proc->pid, SIGINT);
    EXPECT_EQ(plat_proc_wait(play.proc, KR5_CHILD_WAIT_S), 0) << play.err();
}

TEST(Cli, SpecGetFindsExactKeys)
{
    char buf[8];
    struct Case { const char *spec, *key, *want; } cases[] = {
        {"ae=3;ap=1", "ap", "1"},
        {" ; ap=2 ;ae=3", "ap", "2 "},
        {"apx=1;ap=4", "ap", "4"},
        {"ap", "ap", nullptr},
        {"xap=1", "ap", nullptr},
        {"ap=", "ap", ""},
        {"tool=flat 6 n2", "tool", "flat 6 "},  // cut to the buffer
        {"", "ap", nullptr},
    };
    for (auto &c : cases) {
        const char *got = spec_get(c.spec, c.key, buf, sizeof buf);
        if (!c.want) {
            EXPECT_EQ(got, nullptr) << c.spec;
            continue;
        }
        EXPECT_EQ(got, buf) << c.spec;
        EXPECT_STREQ(buf, c.want) << c.spec;
    }
}

// The chatter analyses that read the machine archive, each output one JSON object (the fixed
// check and the lattice are tested in process); a material that is not in the catalogue ends
// with status 2 before anything is printed.
TEST(Cli, ChatterModesPrintJson)
{
    struct Case { std::vector<const char *> args; const char *key; } cases[] = {
        {{"--lobes", "rpm=12000:12500:500;methods=zoa"}, "zoa"},
        {{"--chatter-sim", "t=0.01;samples=3"}, "xy_um"},
    };
    for (auto &c : cases) {
        Outcome r = run_child(KR5SIM_EXE, c.args);
        EXPECT_EQ(r.code, 0) << c.args[0] << r.err;
        char err[200];
        json_node *root = json_parse(r.out.c_str(), err, sizeof err);
        ASSERT_NE(root, nullptr) << c.args[0] << ": " << err << "\n" << r.out;
        EXPECT_NE(json_get(root, c.key), nullptr) << c.args[0];
        json_free(root);
    }
    Outcome r = run_child(KR5SIM_EXE, {"--lobes", "mat=unobtainium"});
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(r.err, "kr5sim: no material unobtainium\n");
    EXPECT_EQ(r.out, "");
}
