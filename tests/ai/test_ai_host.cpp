// The twin host as clients meet it: `kr5sim --host-launch` and `--host` in a state folder of the
// test's own, admin lines over raw sockets, idle exit, retirement, a crashed host's file, and the
// relay `kr5sim --mcp` surviving a host that is killed. Every host started is ended by "quit" or
// by its pid, never by name.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "../support/child.h"
#include "../support/loopback.h"
#include "foundation/json.h"

namespace {

std::string ahost_read(const std::string &path)
{
    std::vector<uint8_t> b = file_bytes(path);
    return std::string(b.begin(), b.end());
}

// The next line from fd behind what is pending; "" after the time, at_end when the peer closed.
std::string ahost_next_line(int fd, std::string *pending, double seconds, const char *at_end)
{
    if (fd < 0) return at_end;
    double end = plat_now() + seconds;
    for (;;) {
        size_t nl = pending->find('\n');
        if (nl != std::string::npos) {
            std::string l = pending->substr(0, nl);
            pending->erase(0, nl + 1);
            return l;
        }
        struct pollfd pf = {fd, POLLIN, 0};
        double left = end - plat_now();
        if (left <= 0 || poll(&pf, 1, (int)(left * 1000) + 1) <= 0) return "";
        char buf[65536];
        ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0) return at_end;
        pending->append(buf, (size_t)n);
    }
}

// One line-speaking socket to a host.
struct AhostLine {
    int fd = -1;
    std::string pending;
    explicit AhostLine(int port) { fd = loopback_connect(port); }
    ~AhostLine() { close(fd); }
    void send(const std::string &text)
    {
        std::string l = text + "\n";
        for (size_t at = 0; at < l.size();) {
            ssize_t n = write(fd, l.data() + at, l.size() - at);
            if (n <= 0) return;
            at += (size_t)n;
        }
    }
    // The next line; "" after the time; "<closed>" when the host closed without one.
    std::string line(double seconds = 10) { return ahost_next_line(fd, &pending, seconds, "<closed>"); }
    std::string ask(const std::string &text)
    {
        send(text);
        return line();
    }
};

// A host ends as a zombie until the system reaps it (it is no child of ours).
bool ahost_alive(int pid)
{
    if (pid <= 0 || (kill(pid, 0) != 0 && errno != EPERM)) return false;
    std::string stat = ahost_read("/proc/" + std::to_string(pid) + "/stat");
    size_t at = stat.rfind(')');
    return at == std::string::npos || at + 2 >= stat.size() || stat[at + 2] != 'Z';
}

bool ahost_wait_gone(int pid, double seconds)
{
    for (double end = plat_now() + seconds; plat_now() < end; plat_sleep(0.05))
        if (!ahost_alive(pid)) return true;
    return !ahost_alive(pid);
}

// A state folder of the test's own and the hosts that ran in it; those still running at the end
// are told to quit, then ended by their pid.
struct AhostFolder {
    SanitizerLogs reports;
    TempDir dir;
    std::string state = dir / "state", logs = dir / "logs";
    std::set<int> pids;
    std::map<std::string, std::string> env;

    AhostFolder()
    {
        plat_mkdir(state.c_str());
        plat_mkdir(logs.c_str());
    }
    ~AhostFolder()
    {
        int pid = 0;
        json_node *f = host_json(&pid);
        if (f && pid != getpid() && ahost_alive(pid)) {
            AhostLine a((int)json_num(json_get(f, "port"), 0));
            greet(a, json_str(json_get(f, "token")), "admin");
            a.ask("{\"cmd\":\"quit\",\"why\":\"the test ended\"}");
        }
        json_free(f);
        for (int p : pids)
            if (!ahost_wait_gone(p, KR5_CHILD_WAIT_S)) {
                kill(p, SIGKILL);
                ADD_FAILURE() << "host " << p << " did not end";
            }
        // What a killed host left (a twin it was starting) ends by its pid too.
        for (int p : procs_here(nullptr)) kill(p, SIGTERM);
        for (int p : procs_here(nullptr))
            if (!ahost_wait_gone(p, KR5_CHILD_WAIT_S)) kill(p, SIGKILL);
        std::string r = reports.reports();
        if (!r.empty()) ADD_FAILURE() << "a child reported a problem:\n" << r;
    }
    // The live processes started with this folder whose command line holds one of the arguments
    // (null: any), found by their environment.
    std::vector<int> procs_here(std::initializer_list<const char *> *args)
    {
        std::string mine = "FERROWVALE_STATE_DIR=" + state + std::string("\0", 1);
        std::vector<std::string> names;
        std::vector<int> found;
        plat_list_subdirs("/proc", [](const char *name, void *u) {
            ((std::vector<std::string> *)u)->push_back(name);
        }, &names);
        for (auto &n : names) {
            if (n.find_first_not_of("0123456789") != std::string::npos || atoi(n.c_str()) == getpid()) continue;
            std::string cmd = ahost_read("/proc/" + n + "/cmdline"), env = ahost_read("/proc/" + n + "/environ");
            bool wanted = !args;
            for (const char *a : args ? *args : std::initializer_list<const char *>{})
                wanted |= cmd.find(std::string(a) + std::string("\0", 1)) != std::string::npos;
            if (wanted && env.find(mine) != std::string::npos && ahost_alive(atoi(n.c_str())))
                found.push_back(atoi(n.c_str()));
        }
        return found;
    }
    std::string file(const char *name) const { return dir / ("state/" + std::string(name)).c_str(); }
    // host.json parsed (null when missing or not JSON), its pid noted.
    json_node *host_json(int *pid = nullptr)
    {
        json_node *f = json_parse(ahost_read(file("host.json")).c_str(), nullptr, 0);
        int p = (int)json_num(json_get(f, "pid"), 0);
        if (p > 0 && p != getpid()) pids.insert(p);
        if (pid) *pid = p;
        return f;
    }
    // Waits for a host.json naming a live process other than `not_pid`; its pid, or 0.
    int wait_host(int not_pid = 0, double seconds = KR5_CHILD_WAIT_S)
    {
        for (double end = plat_now() + seconds; plat_now() < end; plat_sleep(0.05)) {
            int pid = 0;
            json_free(host_json(&pid));
            if (pid > 0 && pid != not_pid && ahost_alive(pid)) return pid;
        }
        return 0;
    }
    static std::string greet(AhostLine &a, const std::string &token, const char *role)
    {
        return a.ask("{\"kr5host\":1,\"token\":\"" + token + "\",\"role\":\"" + role + "\",\"client\":\"test\"}");
    }
    // An admin connection to the current host, greeted.
    AhostLine *admin()
    {
        json_node *f = host_json();
        AhostLine *a = new AhostLine((int)json_num(json_get(f, "port"), 0));
        std::string ok = greet(*a, json_str(json_get(f, "token")), "admin");
        EXPECT_EQ(ok.rfind("{\"ok\":true", 0), 0u) << ok;
        json_free(f);
        return a;
    }
    // kr5sim with this folder, standard input from `in`; standard error in *err.
    pid_t start(std::vector<std::string> args, int in, int out, const std::string &err_path)
    {
        pid_t pid = fork();
        if (pid == 0) {
            dup2(in, 0);
            dup2(out, 1);
            int e = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            dup2(e, 2);
            for (int fd = 3; fd < 256; fd++) close(fd);
            setenv("FERROWVALE_STATE_DIR", state.c_str(), 1);
            setenv("FERROWVALE_LOGDIR", logs.c_str(), 1);
            unsetenv("FERROWVALE_HOST_IDLE");
            for (auto &kv : env) setenv(kv.first.c_str(), kv.second.c_str(), 1);
            std::vector<char *> argv = {(char *)KR5SIM_EXE};
            for (auto &a : args) argv.push_back((char *)a.c_str());
            argv.push_back(nullptr);
            execv(KR5SIM_EXE, argv.data());
            _exit(127);
        }
        return pid;
    }
    // Runs to its end with no input; its exit code and standard error.
    int run(std::vector<std::string> args, std::string *err = nullptr)
    {
        std::string err_path = dir / "run-stderr";
        int null = open("/dev/null", O_RDWR);
        pid_t pid = start(args, null, null, err_path);
        close(null);
        int status = 0;
        waitpid(pid, &status, 0);
        std::string e = ahost_read(err_path);
        expect_no_sanitizer_report("kr5sim", e);
        if (err) *err = e;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    int launch()
    {
        EXPECT_EQ(run({"--host-launch"}), 0);
        return wait_host();
    }
    std::string audit_text() const
    {
        std::string all;
        std::vector<std::string> names;
        plat_list_dir(logs.c_str(), [](const char *name, long long, void *u) {
            ((std::vector<std::string> *)u)->push_back(name);
        }, &names);
        for (auto &n : names) all += ahost_read(logs + "/" + n);
        return all;
    }
};

std::string ahost_hex(uint64_t v)
{
    char b[20];
    snprintf(b, sizeof b, "%016llx", (unsigned long long)v);
    return b;
}

TEST(AiHost, LaunchPublishesItselfAndLocksByTheFolder)
{
    AhostFolder h;
    chmod(h.state.c_str(), 0755);
    int pid = h.launch();
    ASSERT_GT(pid, 0);
    // host.json holds the token: only its owner reads it or the folder.
    struct stat st;
    ASSERT_EQ(stat(h.state.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(stat(h.file("host.json").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    std::string text = ahost_read(h.file("host.json"));
    ASSERT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
    json_node *f = h.host_json();
    std::vector<std::string> keys;
    for (size_t i = 0; f && i < f->count; i++) keys.push_back(f->keys[i]);
    EXPECT_EQ(keys, (std::vector<std::string>{"pid", "port", "token", "build", "exe", "started", "protocol"}));
    std::string token = json_str(json_get(f, "token"));
    EXPECT_EQ(token.size(), 32u);
    EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos) << token;
    EXPECT_EQ(json_num(json_get(f, "protocol"), 0), 1);
    json_free(f);

    // The program's own start value, not the published 0xcbf29ce484222325.
    uint64_t fnv = 0x14650fb0739d0383ull;
    for (unsigned char c : h.state) fnv = (fnv ^ c) * 0x100000001b3ull;
    EXPECT_TRUE(plat_file_exists(h.file(("FerrowvaleStudioHost" + ahost_hex(fnv) + "K.lock").c_str()).c_str()));

    // A second host on the same folder makes way at once.
    std::string err;
    EXPECT_EQ(h.run({"--host"}, &err), 0);
    EXPECT_NE(err.find("kr5sim --host: a twin host already runs for " + h.state), std::string::npos) << err;
    EXPECT_TRUE(ahost_alive(pid));
}

TEST(AiHost, AdminLinesAndTheirAnswers)
{
    AhostFolder h;
    ASSERT_GT(h.launch(), 0);
    int pid = 0;
    json_node *f = h.host_json(&pid);
    int port = (int)json_num(json_get(f, "port"), 0);
    std::string token = json_str(json_get(f, "token"));
    json_free(f);

    AhostLine wrong(port);
    EXPECT_EQ(AhostFolder::greet(wrong, token.substr(1) + "0", "admin"), "{\"ok\":false,\"error\":\"wrong token\"}");
    EXPECT_EQ(wrong.line(), "<closed>");
    AhostLine garbled(port);
    EXPECT_EQ(garbled.ask("kr5host"), "{\"ok\":false,\"error\":\"wrong token\"}");

    AhostLine a(port);
    EXPECT_EQ(AhostFolder::greet(a, token, "admin"), "{\"ok\":true,\"pid\":" + std::to_string(pid) + ",\"protocol\":1}");
    struct {
        const char *ask, *answer;   // the answer whole, or its start when it ends in "..."
    } cases[] = {
        {"{\"cmd\":\"restart\"}",
         "{\"ok\":false,\"error\":\"unknown request: status, quit, retire, http, stop_run, close_machine or ping\"}"},
        {"[1]", "{\"ok\":false,\"error\":\"unknown request: ..."},
        {"{\"cmd\":\"stop_run\",\"run\":\"r77\"}", "{\"ok\":false,\"error\":\"no run going by that id\"}"},
        {"{\"cmd\":\"close_machine\",\"name\":\"sandbox-none\"}",
         "{\"ok\":false,\"error\":\"no such background machine, or it is busy\"}"},
        {"{\"cmd\":\"ping\"}", "{\"ok\":true}"},
        {"{\"cmd\":", "{\"ok\":false,\"error\":\"..."},
        {"{\"cmd\":\"http\",\"on\":false}", "{\"ok\":true,\"http_port\":0}"},
    };
    for (auto &c : cases) {
        std::string got = a.ask(c.ask), want = c.answer;
        if (want.size() > 3 && want.compare(want.size() - 3, 3, "...") == 0)
            EXPECT_EQ(got.rfind(want.substr(0, want.size() - 3), 0), 0u) << c.ask << " -> " << got;
        else
            EXPECT_EQ(got, want) << c.ask;
    }

    // One endpoint however often it is asked for; a token made here is shown once.
    json_node *one = json_parse(a.ask("{\"cmd\":\"http\",\"on\":true}").c_str(), nullptr, 0);
    json_node *two = json_parse(a.ask("{\"cmd\":\"http\",\"on\":true,\"port\":0,\"token\":\"x\"}").c_str(), nullptr, 0);
    int http = (int)json_num(json_get(one, "http_port"), 0);
    EXPECT_GT(http, 0);
    EXPECT_EQ(strlen(json_str(json_get(one, "token"))), 32u);
    EXPECT_EQ(json_num(json_get(two, "http_port"), 0), http);
    EXPECT_EQ(json_get(two, "token"), nullptr);
    json_free(one);
    json_free(two);
    EXPECT_EQ(a.ask("{\"cmd\":\"http\",\"on\":false}"), "{\"ok\":true,\"http_port\":0}");

    AhostLine b(port);
    AhostFolder::greet(b, token, "admin");
    json_node *st = json_parse(a.ask("{\"cmd\":\"status\"}").c_str(), nullptr, 0);
    EXPECT_EQ(json_num(json_get(st, "connections"), 0), 2);
    EXPECT_EQ(json_num(json_get(st, "idle_exit_s"), 0), 1800);
    EXPECT_EQ(json_num(json_get(st, "pid"), 0), pid);
    EXPECT_NE(json_get(st, "pool"), nullptr);
    EXPECT_EQ(json_get(json_get(st, "clients"), "x"), nullptr);
    EXPECT_EQ(json_get(st, "clients") ? json_get(st, "clients")->kind : -1, JSON_ARRAY);
    json_free(st);

    EXPECT_EQ(b.ask("{\"cmd\":\"quit\",\"why\":\"the test is done with it\"}"), "{\"ok\":true}");
    EXPECT_TRUE(ahost_wait_gone(pid, KR5_CHILD_WAIT_S));
    EXPECT_FALSE(plat_file_exists(h.file("host.json").c_str()));
    std::string log = ahost_read(h.file("host.log"));
    EXPECT_NE(log.find(" ending: the test is done with it\n"), std::string::npos) << log;
    EXPECT_NE(log.find(" ended\n"), std::string::npos) << log;
    EXPECT_EQ(log.find(token), std::string::npos);
    std::string audit = h.audit_text();
    EXPECT_NE(audit.find("host.start"), std::string::npos);
    EXPECT_NE(audit.find("host.end"), std::string::npos);
    EXPECT_EQ(audit.find(token), std::string::npos);
}

TEST(AiHost, TheSixtyFifthConnectionIsClosedUnanswered)
{
    AhostFolder h;
    ASSERT_GT(h.launch(), 0);
    json_node *f = h.host_json();
    int port = (int)json_num(json_get(f, "port"), 0);
    std::string token = json_str(json_get(f, "token"));
    json_free(f);
    // One after the other, each greeted, so that the host's short queue of new connections never
    // fills (the system would drop them and make them call again a second later).
    std::vector<AhostLine *> held;
    for (int i = 0; i < 64; i++) {
        held.push_back(new AhostLine(port));
        ASSERT_EQ(AhostFolder::greet(*held.back(), token, "admin").rfind("{\"ok\":true", 0), 0u) << i;
    }
    AhostLine extra(port);
    EXPECT_EQ(AhostFolder::greet(extra, token, "admin"), "<closed>");
    EXPECT_EQ(held[63]->ask("{\"cmd\":\"ping\"}"), "{\"ok\":true}");
    for (AhostLine *l : held) delete l;
}

TEST(AiHost, TwoLaunchesAtOnceLeaveOneHost)
{
    AhostFolder h;
    int null = open("/dev/null", O_RDWR);
    std::string e1 = h.dir / "e1", e2 = h.dir / "e2";
    pid_t a = h.start({"--host-launch"}, null, null, e1), b = h.start({"--host-launch"}, null, null, e2);
    close(null);
    waitpid(a, nullptr, 0);
    waitpid(b, nullptr, 0);
    int pid = h.wait_host();
    ASSERT_GT(pid, 0);
    // Both started a host; the one without the lock ended at once. Launchers and hosts are counted
    // until only one is left.
    std::initializer_list<const char *> modes = {"--host", "--host-launch"};
    size_t hosts = 0;
    for (double end = plat_now() + KR5_CHILD_WAIT_S; plat_now() < end && hosts != 1; plat_sleep(0.1))
        hosts = h.procs_here(&modes).size();
    plat_sleep(0.5);
    hosts = h.procs_here(&modes).size();
    EXPECT_EQ(hosts, 1u);
    EXPECT_TRUE(ahost_alive(pid));
}

TEST(AiHost, IdleExitAndSettingsSeenAgain)
{
    // One host ends by itself; one is kept alive by an admin connection; two follow the settings
    // file, one of them with the idle time fixed by the environment.
    AhostFolder idle, held, follows, fixed;
    idle.env["FERROWVALE_HOST_IDLE"] = "2";
    held.env["FERROWVALE_HOST_IDLE"] = "2";
    fixed.env["FERROWVALE_HOST_IDLE"] = "600";
    int idle_pid = idle.launch();
    ASSERT_GT(idle_pid, 0);
    ASSERT_GT(held.launch(), 0);
    std::unique_ptr<AhostLine> keep(held.admin());
    ASSERT_GT(follows.launch(), 0);
    ASSERT_GT(fixed.launch(), 0);
    std::unique_ptr<AhostLine> a(follows.admin()), b(fixed.admin());

    EXPECT_TRUE(ahost_wait_gone(idle_pid, 30));
    std::string log = ahost_read(idle.file("host.log"));
    EXPECT_NE(log.find("ending: the twin host ended after 0 min without use"), std::string::npos) << log;
    EXPECT_NE(idle.audit_text().find("the twin host ended after 0 min without use"), std::string::npos);
    EXPECT_FALSE(plat_file_exists(idle.file("host.json").c_str()));

    for (AhostFolder *f : {&follows, &fixed}) {
        FILE *out = fopen(f->file("settings.json").c_str(), "w");
        fputs("{\"ai\":{\"host_idle_min\":5}}", out);
        fclose(out);
    }
    double follows_s = 0;
    for (double end = plat_now() + 10; plat_now() < end && follows_s != 300; plat_sleep(0.2)) {
        json_node *st = json_parse(a->ask("{\"cmd\":\"status\"}").c_str(), nullptr, 0);
        follows_s = json_num(json_get(st, "idle_exit_s"), 0);
        json_free(st);
    }
    EXPECT_EQ(follows_s, 300);
    json_node *st = json_parse(b->ask("{\"cmd\":\"status\"}").c_str(), nullptr, 0);
    EXPECT_EQ(json_num(json_get(st, "idle_exit_s"), 0), 600);
    json_free(st);

    EXPECT_EQ(keep->ask("{\"cmd\":\"ping\"}"), "{\"ok\":true}");
    EXPECT_GT(held.wait_host(), 0);   // still there, a second past its idle time
}

TEST(AiHost, AnotherBuildRetiresAndADeadHostIsReplaced)
{
    AhostFolder h;
    int old = h.launch();
    ASSERT_GT(old, 0);
    std::string text = ahost_read(h.file("host.json"));
    size_t at = text.find("\"build\":\"") + 9;
    text.replace(at, text.find('"', at) - at, "0-0.000000001");
    FILE *out = fopen(h.file("host.json").c_str(), "w");
    fputs(text.c_str(), out);
    fclose(out);

    // The next client asks it to make way and starts a host of its own build.
    std::string err;
    EXPECT_EQ(h.run({"--mcp"}, &err), 0);
    EXPECT_NE(err.find("kr5sim: MCP relay to the twin host (" + h.file("host.json") + ")"), std::string::npos) << err;
    int now = h.wait_host(old);
    EXPECT_GT(now, 0);
    EXPECT_NE(now, old);
    EXPECT_TRUE(ahost_wait_gone(old, 60));
    std::string log = ahost_read(h.file("host.log"));
    EXPECT_NE(log.find("retiring: the twin host was replaced by another build of kr5sim\n"), std::string::npos) << log;

    // A host.json left by a process that has ended leads to a new host.
    pid_t dead = fork();
    if (dead == 0) _exit(0);
    waitpid(dead, nullptr, 0);
    AhostFolder crashed;
    out = fopen(crashed.file("host.json").c_str(), "w");
    fprintf(out, "{\"pid\":%d,\"port\":1,\"token\":\"t\",\"build\":\"b\",\"exe\":\"x\",\"started\":\"s\",\"protocol\":1}\n",
            (int)dead);
    fclose(out);
    EXPECT_EQ(crashed.run({"--mcp"}), 0);
    int fresh = crashed.wait_host();
    EXPECT_GT(fresh, 0);
    EXPECT_NE(fresh, (int)dead);

    // A host never removes a file that names another process.
    std::unique_ptr<AhostLine> a(crashed.admin());
    text = ahost_read(crashed.file("host.json"));
    std::string mine = "{\"pid\":" + std::to_string(getpid()) + text.substr(text.find(','));
    out = fopen(crashed.file("host.json").c_str(), "w");
    fputs(mine.c_str(), out);
    fclose(out);
    EXPECT_EQ(a->ask("{\"cmd\":\"quit\"}"), "{\"ok\":true}");
    EXPECT_TRUE(ahost_wait_gone(fresh, KR5_CHILD_WAIT_S));
    EXPECT_EQ(ahost_read(crashed.file("host.json")), mine);
}

TEST(AiHost, UnknownOptionsAreRefused)
{
    AhostFolder h;
    for (auto args : std::vector<std::vector<std::string>>{{"--host", "--bogus", "1"}, {"--host", "--drive"}}) {
        std::string err;
        EXPECT_EQ(h.run(args, &err), 2);
        EXPECT_NE(err.find("kr5sim --host: unknown option " + args[1] +
                           " (--idle-exit S, --drive L0..L3, --window-file FILE, --workdir DIR, --http PORT, "
                           "--http-token T, --engine E)\n"),
                  std::string::npos)
            << err;
    }
    EXPECT_FALSE(plat_file_exists(h.file("host.json").c_str()));
}

// The relay with pipes to its standard input and output.
struct AhostRelay {
    AhostFolder &h;
    pid_t pid = -1;
    int in = -1, out = -1;
    std::string pending, err_path;
    AhostRelay(AhostFolder &folder, const char *name) : h(folder), err_path(folder.dir / name)
    {
        int to[2], from[2];
        if (pipe(to) || pipe(from)) return;
        pid = h.start({"--mcp"}, to[0], from[1], err_path);
        close(to[0]);
        close(from[1]);
        in = to[1];
        out = from[0];
    }
    ~AhostRelay()
    {
        if (in >= 0) close(in);
        close(out);
        if (pid > 0) waitpid(pid, nullptr, 0);
    }
    void send(const std::string &text)
    {
        std::string l = text + "\n";
        EXPECT_EQ(write(in, l.data(), l.size()), (ssize_t)l.size());
    }
    std::string line(double seconds = KR5_CHILD_WAIT_S) { return ahost_next_line(out, &pending, seconds, ""); }
    // Closes standard input: the exit code.
    int end()
    {
        close(in);
        in = -1;
        int status = 0;
        waitpid(pid, &status, 0);
        pid = -1;
        expect_no_sanitizer_report("kr5sim --mcp", err());
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    std::string err() const { return ahost_read(err_path); }
    void initialize()
    {
        send("{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"initialize\",\"params\":{\"protocolVersion\":\"2025-06-18\","
             "\"capabilities\":{},\"clientInfo\":{\"name\":\"relay test\",\"version\":\"1\"}}}");
        EXPECT_EQ(line().rfind("{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{\"protocolVersion\":\"2025-06-18\"", 0), 0u);
        send("{\"jsonrpc\":\"2.0\",\"method\":\"notifications/initialized\"}");
    }
    // The sandbox's generation from machine_status with id n; -1 without one.
    double sandbox_generation(int n)
    {
        send("{\"jsonrpc\":\"2.0\",\"id\":" + std::to_string(n) +
             ",\"method\":\"tools/call\",\"params\":{\"name\":\"machine_status\",\"arguments\":{\"machine\":\"sandbox\"}}}");
        std::string l = line();
        json_node *m = json_parse(l.c_str(), nullptr, 0);
        double g = json_path_num(m, "result.structuredContent.machine.generation", -1);
        EXPECT_EQ(json_num(json_get(m, "id"), 0), n) << l;
        json_free(m);
        return g;
    }
};

TEST(AiHost, TheRelayOutlivesAKilledHost)
{
    AhostFolder h;
    std::vector<std::string> out;
    {
        AhostRelay r(h, "relay1");
        r.initialize();
        int pid = h.wait_host();
        ASSERT_GT(pid, 0);
        EXPECT_NE(r.err().find("kr5sim: MCP relay to the twin host (" + h.file("host.json") +
                               "); the machines stay when this process ends\n"),
                  std::string::npos);
        // The call's first twin takes far longer to start than the kill.
        r.send("{\"jsonrpc\":\"2.0\",\"id\":\"s1\",\"method\":\"tools/call\",\"params\":{\"name\":\"machine_status\","
               "\"arguments\":{\"machine\":\"sandbox\"}}}");
        {
            // Killed before the relay has written the call, the relay would hand it to the next host.
            // A status the host is too busy to answer (starting the call's machine) means it has it.
            std::unique_ptr<AhostLine> a(h.admin());
            for (double end = plat_now() + 5; plat_now() < end; plat_sleep(0.02)) {
                a->send("{\"cmd\":\"status\"}");
                std::string s = a->line(1);
                if (s.empty() || s.find("\"running\":1") != std::string::npos) break;
            }
        }
        kill(pid, SIGKILL);
        out.push_back(r.line());
        EXPECT_EQ(out.back(), "{\"jsonrpc\":\"2.0\",\"id\":\"s1\",\"error\":{\"code\":-32000,\"message\":\"the twin host "
                              "ended while this request ran; a new host is starting - its background machines are new "
                              "ones (not homed, nothing on the table)\"}}");
        r.send("{\"jsonrpc\":\"2.0\",\"id\":2,\"method\":\"ping\"}");
        out.push_back(r.line());
        EXPECT_EQ(out.back(), "{\"jsonrpc\":\"2.0\",\"id\":2,\"result\":{}}");
        EXPECT_NE(r.err().find("kr5sim: the twin host went away; starting it again\n"), std::string::npos);
        double g = r.sandbox_generation(3);
        EXPECT_GE(g, 1);
        EXPECT_EQ(r.end(), 0);
        EXPECT_GT(h.wait_host(pid, 1), 0);   // the new host stays

        AhostRelay again(h, "relay2");
        again.initialize();
        EXPECT_EQ(again.sandbox_generation(1), g);
        EXPECT_EQ(again.end(), 0);
    }
    for (auto &l : out) EXPECT_EQ(l.find("kr5-relay-init"), std::string::npos) << l;
}

}   // namespace
