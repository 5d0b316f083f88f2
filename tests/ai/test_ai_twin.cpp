// The twin connection: a real background twin (its greeting, its token kept off the command
// line, its private log, its end), late answers, a child that will not start, and a scripted
// window on a socket of the test's own for answers that are wrong.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "ai/ai_bgm.h"
#include "ai/ai_helpers.h"
#include "ai/ai_twin.h"
#include "board/ctl.h"
#include "child.h"
#include "foundation/plat.h"
#include "test_files.h"

namespace {

// The children of this process that run kr5sim.
std::vector<int> twin_children(void)
{
    // Lists every direct child of this process, whatever program it runs, by reading each entry
    // under /proc; if opendir fails, d is null and the loop ends at once with an empty list.
    std::vector<int> out;
    DIR *d = opendir("/proc");
    while (dirent *e = d ? readdir(d) : nullptr) {
        int pid = atoi(e->d_name);
        // Entries that are not process ids, such as "self", give 0 from atoi and are skipped.
        if (pid <= 0) continue;
        std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
        std::string line;
        std::getline(f, line);
        // The process name sits in parentheses and may itself hold spaces or a ')', so the last
        // ')' marks its end; the state letter and then the parent pid follow after ") ".
        size_t close = line.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(line.substr(close + 2));
        char state;
        int ppid = 0;
        rest >> state >> ppid;
        if (ppid == getpid()) out.push_back(pid);
    }
    if (d) closedir(d);
    return out;
}

std::string twin_cmdline(int pid)
{
    // The arguments in cmdline are separated by NUL bytes; turning each one into a space lets a
    // whole run of arguments be found with one find.
    std::ifstream f("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
    std::string s((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    for (char &c : s)
        if (!c) c = ' ';
    return s;
}

std::vector<std::string> twin_logs(void)
{
    std::vector<std::string> out;
    plat_list_dir(plat_private_dir(), [](const char *name, long long, void *u) {
        // The prefix is eleven characters long; u is the output vector, handed through
        // plat_list_dir as the callback's user pointer.
        if (!strncmp(name, "kr5sim-mcp-", 11)) ((std::vector<std::string> *)u)->push_back(name);
    }, &out);
    return out;
}

// A window of the test's own on a loopback port: it greets every client and then answers each
// request line with the next line of its script; it closes the connection when the script says
// "close".
struct ScriptedWindow {
    int listener = -1, port = 0;
    std::vector<std::string> script;
    // Every line the window received, the hello first, in order; the tests read it to check what
    // the client sent.
    std::vector<std::string> heard;
    std::thread server;

    explicit ScriptedWindow(std::vector<std::string> lines) : script(std::move(lines))
    {
        listener = plat_listen(0, false);
        port = plat_sock_port(listener);
        // The server thread starts at once; the destructor joins it, so serve must end on its own:
        // after one client closes, after the script's "close", after 10 s with no client, or after
        // 20 s of talk.
        server = std::thread([this] { serve(); });
    }
    ~ScriptedWindow()
    {
        server.join();
        plat_close(listener);
    }
    void serve()
    {
        pollfd p = {listener, POLLIN, 0};
        // Only one client is ever accepted, so a second attach to the same window would find
        // nobody answering.
        if (poll(&p, 1, 10000) <= 0) return;
        int fd = plat_accept(listener);
        if (fd < 0) return;
        std::string in;
        size_t next = 0;
        bool greeted = false;
        // A fixed 20 s deadline bounds the whole conversation, however the client behaves.
        for (double end = plat_now() + 20; plat_now() < end;) {
            size_t lf = in.find('\n');
            if (lf != std::string::npos) {
                heard.push_back(in.substr(0, lf));
                in.erase(0, lf + 1);
                // The first line, whatever it says, gets the greeting; each later line gets the
                // next script line, and "close" once the script runs out. With the script {"a"}:
                // hello gets the greeting, the first request gets "a", and the second ends the
                // connection.
                std::string reply = !greeted ? "{\"ok\":true,\"control\":true}" : next < script.size() ? script[next++] : "close";
                greeted = true;
                // "close" is never sent: closing the socket is what the client sees as the twin
                // being gone.
                if (reply == "close") break;
                reply += "\n";
                (void)!send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
                continue;
            }
            char buf[4096];
            // A negative return counts as no data yet, so the loop sleeps 2 ms and reads again; 0
            // means the client has closed.
            long n = plat_recv(fd, buf, sizeof buf);
            if (n > 0) in.append(buf, (size_t)n);
            else if (n == 0) break;
            else plat_sleep(0.002);
        }
        plat_close(fd);
    }
};

std::string control_file(const TempDir &d, int port, long pid)
{
    std::string path = d / "ai.json";
    // The token is always "t". The tests pass pid 0 for a window whose pid is not checked, a
    // reaped child's pid for a window that has ended, and their own pid for a live one.
    std::ofstream(path) << "{\"port\":" << port << ",\"token\":\"t\",\"pid\":" << pid << "}\n";
    return path;
}

// Simulated seconds that take a twin well over a second of real time: a sanitized twin runs
// many times slower, so it is given less, to answer within the next request's wait.
#if KR5_CHILD_WAIT_S > 30
const int TWIN_LONG_S = 1000;
#else
const int TWIN_LONG_S = 20000;
#endif

}   // namespace

// One background twin through its life: started, asked, late, and closed.
TEST(AiTwin, ABackgroundTwinFromStartToEnd)
{
    // Collects sanitizer reports made while the test runs; the last line requires there to be
    // none.
    SanitizerLogs reports;
    ai_twin_program(KR5SIM_EXE);
    char err[600] = "";
    ai_twin *t = ai_twin_start("L1", err, sizeof err);
    ASSERT_NE(t, nullptr) << err;
    EXPECT_TRUE(ctl_banner(ai_twin_banner(t))) << ai_twin_banner(t);
    EXPECT_FALSE(ai_twin_is_window(t));
    EXPECT_TRUE(ai_twin_alive(t));

    std::vector<int> kids = twin_children();
    // Exactly one child must exist; the checks on its command line and its log that follow depend
    // on it.
    ASSERT_EQ(kids.size(), 1u);
    std::string cmd = twin_cmdline(kids[0]);
    EXPECT_NE(cmd.find("--lockstep 0 --exit-with-client --drive L1"), std::string::npos) << cmd;
    // A process's command line can be read through /proc by other processes, so the token must not
    // be in it.
    EXPECT_EQ(cmd.find("token"), std::string::npos) << cmd;
    std::vector<std::string> logs = twin_logs();
    ASSERT_EQ(logs.size(), 1u);
    struct stat st;
    std::string log = std::string(plat_private_dir()) + "/" + logs[0];
    ASSERT_EQ(stat(log.c_str(), &st), 0);
    // Only the owner may read or write the twin's log.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // An answer later than its timeout is dropped before the next request's own answer.
    json_node *a = ai_twin_requestf(t, err, sizeof err, 1, "{\"cmd\":\"advance\",\"s\":%d}", TWIN_LONG_S);
    // A one-second wait for an advance of TWIN_LONG_S simulated seconds must run out, while the
    // twin keeps working.
    EXPECT_EQ(a, nullptr);
    EXPECT_STREQ(err, "the twin did not answer within 1 s (it is still working on it)");
    a = ai_twin_request(t, "{\"cmd\":\"state\"}", err, sizeof err, 60);
    ASSERT_NE(a, nullptr) << err;
    // If the late advance answer were taken as this reply, it would carry no frame; a frame time
    // at least TWIN_LONG_S shows the advance finished and the state reply was the one read.
    EXPECT_GE(json_path_num(a, "frame.t", 0), TWIN_LONG_S);
    EXPECT_GE(ai_twin_time(t), TWIN_LONG_S);

    // The slot's status line from the twin's own frame.
    ai_tools_init(nullptr, nullptr);
    ai_call *c = new ai_call{};
    ai_machine m = {};
    m.twin = t;
    c->machine = &m;
    // A newly started twin is not homed, so the status line made from its frame says so.
    note_status(c, json_get(a, "frame"));
    json_free(a);
    EXPECT_NE(m.status[0], 0);
    EXPECT_NE(std::string(m.status).find(", not homed"), std::string::npos) << m.status;
    EXPECT_GT(m.status_time, 0);
    // Each field adds a part of the line: state Alarm with alarm 9 gives "Alarm 9"; homed 7, which
    // is not zero, gives "homed"; the job gives "p.nc 3/10 running" from acked/lines; estop gives
    // "E-stop".
    json_node *f = json_parse("{\"state\":\"Alarm\",\"alarm\":9,\"homed\":7,\"job\":{\"name\":\"p.nc\",\"acked\":3,"
                              "\"lines\":10,\"running\":1},\"estop\":1}", nullptr, 0);
    note_status(c, f);
    json_free(f);
    EXPECT_STREQ(m.status, "Alarm 9, homed, p.nc 3/10 running, E-stop");
    EXPECT_TRUE(pulse(c));
    EXPECT_TRUE(until(c, "idle", 1, 0)) << c->twin_error;
    delete c;

    ai_twin_close(t);
    // Passes if the child's pid is no longer alive or it no longer appears as the one child, so a
    // reused pid cannot make it fail.
    EXPECT_FALSE(plat_pid_alive(kids[0]) && twin_children().size() == 1) << "the child is reaped";
    EXPECT_TRUE(twin_children().empty());
    EXPECT_TRUE(twin_logs().empty()) << "its log goes with it";
    EXPECT_EQ(reports.reports(), "");
}

TEST(AiTwin, AChildThatWillNotStartSaysWhy)
{
    TempDir d;
    std::string script = d / "no-licence.sh";
    // The script writes one line to stderr and exits with status 3 without ever greeting.
    std::ofstream(script) << "#!/bin/sh\necho 'no licence here' >&2\nexit 3\n";
    chmod(script.c_str(), 0700);
    ai_twin_program(script.c_str());
    char err[600] = "";
    double start = plat_now();
    ai_twin *t = ai_twin_start_nvs(nullptr, nullptr, err, sizeof err);
    ai_twin_program(nullptr);
    EXPECT_EQ(t, nullptr);
    // Under two seconds shows the failure is taken from the child's exit and not from a timeout.
    EXPECT_LT(plat_now() - start, 2.0);
    // The child's stderr line is given as the reason after the fixed opening.
    EXPECT_STREQ(err, "the twin did not start: no licence here");
    EXPECT_TRUE(twin_logs().empty()) << "its log is deleted";
    EXPECT_TRUE(twin_children().empty()) << "and the child reaped";
}

TEST(AiTwin, WrongAnswersEachHaveTheirSentence)
{
    TempDir d;
    ScriptedWindow w({"not json", "{\"ok\":false}", "{\"ok\":false,\"error\":\"no program loaded\"}",
                      "{\"ok\":true}", "{\"ok\":true,\"t\":5}", "close"});
    char err[600] = "";
    // Attaching sends the hello, which the window answers with its greeting before any script line
    // is used.
    ai_twin *t = ai_twin_attach(control_file(d, w.port, 0).c_str(), "tester", err, sizeof err);
    ASSERT_NE(t, nullptr) << err;
    EXPECT_TRUE(ai_twin_is_window(t));
    EXPECT_STREQ(ai_twin_banner(t), "the window's KR-5");
    struct {
        const char *error;
    } cases[] = {{"the twin's answer is not JSON: "}, {"refused"}, {"no program loaded"}, {nullptr}, {nullptr},
                 {"the twin is gone (a new one starts on the next call)"}, {"the twin is gone (a new one starts on the next call)"}};
    for (auto &k : cases) {
        json_node *a = ai_twin_request(t, "{\"cmd\":\"state\"}", err, sizeof err, 10);
        // An answer comes back exactly when no error is expected.
        EXPECT_EQ(a != nullptr, k.error == nullptr) << err;
        if (k.error) {
            // A prefix check, since the not-JSON message can go on to quote the answer it got.
            EXPECT_EQ(std::string(err).rfind(k.error, 0), 0u) << err;
        }
        json_free(a);
    }
    // The fourth answer carries no "t" and the fifth sets 5; no later answer changes it.
    EXPECT_EQ(ai_twin_time(t), 5) << "an answer without \"t\" keeps the time";
    EXPECT_FALSE(ai_twin_alive(t));
    ai_twin_close(t);
    ASSERT_FALSE(w.heard.empty());
    // The hello carries the control file's token and the client name given to attach.
    EXPECT_EQ(w.heard[0], "{\"cmd\":\"hello\",\"token\":\"t\",\"client\":\"tester\"}");
}

TEST(AiTwin, ControlFilesThatLeadNowhere)
{
    TempDir d;
    char err[600] = "";
    struct {
        std::string file, error;
    } cases[] = {
        {d / "missing.json", "the window is not open, or its AI switch is off (no " + d / "missing.json" + ")"},
        {control_file(d, 0, 0), "the window's control port (0) does not answer: is its AI switch on?"},
    };
    for (auto &k : cases) {
        // Port 0 in the control file cannot be connected to, so the second case fails at the
        // connection.
        EXPECT_EQ(ai_twin_attach(k.file.c_str(), nullptr, err, sizeof err), nullptr);
        EXPECT_EQ(err, k.error);
    }
    // A window that has ended is refused before anything connects.
    ScriptedWindow never({});
    // The child exits at once and is reaped, so its pid names a process that has ended.
    pid_t dead = fork();
    if (dead == 0) _exit(0);
    waitpid(dead, nullptr, 0);
    EXPECT_EQ(ai_twin_attach(control_file(d, never.port, dead).c_str(), nullptr, err, sizeof err), nullptr);
    EXPECT_STREQ(err, "the window that opened the AI access has ended (open it again and switch AI on)");
    // The scripted window gets one client to end it.
    ai_twin *t = ai_twin_attach(control_file(d, never.port, getpid()).c_str(), nullptr, err, sizeof err);
    ASSERT_NE(t, nullptr) << err;
    ai_twin_close(t);
    // The refused attach opened no connection, so the window heard only this attach's hello and
    // its quit.
    ASSERT_EQ(never.heard.size(), 2u) << "the refused attach sent nothing";
    // With no client name given, "AI" is sent.
    EXPECT_EQ(never.heard[0], "{\"cmd\":\"hello\",\"token\":\"t\",\"client\":\"AI\"}");
    EXPECT_EQ(never.heard[1], "{\"cmd\":\"quit\"}");
    std::string unreadable = d / "dir.json";
    mkdir(unreadable.c_str(), 0700);
    // A directory in the control file's place is reported just like a missing file.
    EXPECT_EQ(ai_twin_attach(unreadable.c_str(), nullptr, err, sizeof err), nullptr);
    EXPECT_EQ(err, "the window is not open, or its AI switch is off (no " + unreadable + ")");
}

TEST(AiTwin, PresenceFromTheLiveProcessesTheFilesName)
{
    TempDir d;
    std::string ctl = d / "ai.json";
    EXPECT_EQ(std::string(ai_window_presence_file(ctl.c_str())), d / "ai-window.json");
    // A bare file name gets "./" as its folder.
    EXPECT_STREQ(ai_window_presence_file("ai.json"), "./ai-window.json");
    // The folder ends at the last backslash too; the new name is joined with '/'.
    EXPECT_STREQ(ai_window_presence_file("C:\\s\\ai.json"), "C:\\s/ai-window.json");
    bool open = true, on = true;
    ai_window_presence(ctl.c_str(), &open, &on);
    EXPECT_FALSE(open);
    // Both flags are written even when neither file exists, overwriting the true values they held.
    EXPECT_FALSE(on);
    std::ofstream(d / "ai-window.json") << "{\"pid\":" << getpid() << "}\n";
    ai_window_presence(ctl.c_str(), &open, &on);
    EXPECT_TRUE(open);
    // A presence file with a live pid means the window is open; with no control file, AI is off.
    EXPECT_FALSE(on);
    std::ofstream(d / "ai-window.json") << "{\"pid\":0}\n";
    control_file(d, 1, getpid());
    ai_window_presence(ctl.c_str(), &open, &on);
    EXPECT_TRUE(open);
    // Here the presence pid is 0, yet both come out true: the control file's live pid alone shows
    // the window open with AI on.
    EXPECT_TRUE(on);
}
