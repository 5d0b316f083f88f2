// The window's AI switch against the recording bridge and a twin host the test plays (the admin
// line answered in this process): the settings' reading rules, the bridge words, the request
// bar's state, the labels, the practice line, the window line, the worker threads, and what
// reaches the presence record and the audit log.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/audit.h"
#include "foundation/bridge.h"
#include "foundation/i18n.h"
#include "foundation/json.h"
#include "foundation/plat.h"
#include "foundation/prefs.h"
#include "studio/studio.h"
#include "studio/studio_ai.h"
#include "sai_played.h"
#include "studio_fixture.h"
#include "ui/api_control.h"
#include "ui/bridge.h"
#include "ui/ui_cmd.h"

// ---- the twin host the test plays ----------------------------------------------------------------------

namespace {

// Shared state of the twin host the test plays, read by the wrapped admin call (which may run on
// the window's worker threads) and written by the tests, so every access goes through the mutex
// below.
struct sai_played_host {
    // Guards all the other fields, so a test can swap the answer or delay while a worker thread is
    // inside the wrapped call.
    std::mutex m;
    std::vector<std::string> lines;     // every admin line, in order
    std::vector<std::string> extra;     // the launch arguments of each, joined by " "
    std::function<std::string(const std::string &)> answer;   // "" answers nothing
    // Seconds the wrapped call sleeps before answering, so a test can play a slow host; zero means
    // no wait.
    double delay_s = 0;
    bool real = false;   // pass the lines to the real twin host
};
sai_played_host sai_played;

}  // namespace

// The real admin call, reached only when `real` is set or when the test quits a host it started
// itself.
extern "C" json_node *__real__Z13ai_host_adminPKcbPKS0_Pcmd(const char *line, bool may_start, const char *const *args,
                                                           char *msg, size_t size, double timeout_s);
// Under the __wrap_/__real_ pairing, the window's admin calls land here: each line and its launch
// arguments are recorded, then the test's answer function decides the reply.
extern "C" json_node *__wrap__Z13ai_host_adminPKcbPKS0_Pcmd(const char *line, bool may_start, const char *const *args,
                                                           char *msg, size_t size, double timeout_s)
{
    // In real mode nothing is recorded and the line goes straight to the running host.
    if (sai_played.real) return __real__Z13ai_host_adminPKcbPKS0_Pcmd(line, may_start, args, msg, size, timeout_s);
    // The answer and delay are copied under the lock and used after it is released, so the sleep
    // and the answer function never hold the mutex against the test thread.
    std::function<std::string(const std::string &)> answer;
    double delay;
    {
        std::lock_guard<std::mutex> l(sai_played.m);
        sai_played.lines.push_back(line);
        std::string joined;
        // The arguments are a null-terminated array; a null array or an empty one records "", as
        // the switch-off line shows.
        for (int i = 0; args && args[i]; i++) joined += (i ? " " : "") + std::string(args[i]);
        sai_played.extra.push_back(joined);
        answer = sai_played.answer;
        delay = sai_played.delay_s;
    }
    // The sleep happens outside the lock, so a test may reset delay_s while a call is still
    // waiting; the call keeps the delay it copied.
    if (delay > 0) std::this_thread::sleep_for(std::chrono::duration<double>(delay));
    std::string reply = answer ? answer(line) : "";
    // An empty reply plays a host that did not answer: the caller gets null and the message in its
    // buffer.
    if (reply.empty()) {
        snprintf(msg, size, "the twin host did not answer");
        return nullptr;
    }
    // Any other reply is parsed as the host's JSON answer; an answer without http_port is how a
    // host that opened no port is played.
    return json_parse(reply.c_str(), msg, size);
}

// Restores the default twin host between tests: an "http" line with "on":true gets port 40123 and
// anything else port 0, which is where every 40123 below comes from.
void sai_played_reset(void)
{
    std::lock_guard<std::mutex> l(sai_played.m);
    sai_played.lines.clear();
    sai_played.extra.clear();
    sai_played.delay_s = 0;
    sai_played.answer = [](const std::string &line) {
        if (line.find("\"on\":true") != std::string::npos) return std::string("{\"ok\":true,\"http_port\":40123}");
        return std::string("{\"ok\":true,\"http_port\":0}");
    };
}

// A copy of the recorded admin lines taken under the lock, so callers can read it while worker
// threads keep appending.
std::vector<std::string> sai_played_lines(void)
{
    std::lock_guard<std::mutex> l(sai_played.m);
    return sai_played.lines;
}

namespace {

// The same locked copy as above, for use inside this file.
std::vector<std::string> sai_admin_lines(void)
{
    std::lock_guard<std::mutex> l(sai_played.m);
    return sai_played.lines;
}

// Reads a whole file in binary; a missing or unreadable file gives "", which json_parse then
// rejects in the callers.
std::string sai_file_text(const std::string &path)
{
    std::string out;
    FILE *f = fopen(path.c_str(), "rb");
    if (!f) return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    fclose(f);
    return out;
}

// True only for exactly 32 lowercase hex digits, the form every generated token is checked
// against; uppercase digits fail.
bool sai_hex32(const std::string &t)
{
    return t.size() == 32 && t.find_first_not_of("0123456789abcdef") == std::string::npos;
}

}  // namespace

// Ends a real twin host a test started: reads its pid from host.json in the state folder, sends
// "quit" without starting a host, then waits up to 200 × 50 ms = 10 s for the pid to go before
// killing it.
void sai_host_quit(void)
{
    json_node *h = json_parse(sai_file_text(std::string(getenv("FERROWVALE_STATE_DIR")) + "/host.json").c_str(), nullptr, 0);
    int pid = (int)json_num(json_get(h, "pid"), 0);
    json_free(h);
    char msg[300];
    // may_start is false so that quitting can never launch a new host; the reply is freed unread.
    json_free(__real__Z13ai_host_adminPKcbPKS0_Pcmd("{\"cmd\":\"quit\",\"why\":\"the test ended\"}", false, nullptr, msg,
                                                    sizeof msg, 5));
    // kill with signal 0 only checks whether the pid still exists; a missing file leaves pid 0 and
    // skips both the wait and the kill.
    for (int i = 0; pid > 0 && i < 200 && kill(pid, 0) == 0; i++) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (pid > 0 && kill(pid, 0) == 0) kill(pid, SIGKILL);
}

// Per-test setup: a fresh temporary folder, a fake clock, a known token and default settings, a
// drained bridge recording and a log hook that collects the window's console lines in `log`.
struct Sai : ::testing::Test {
    std::vector<std::string> log;
    std::string dir;
    snap_builder snap;
    double t0 = 0;   // the clock at the start: later than every poll time an earlier test left

    // The order matters: settings are loaded before the first tick, and the tick and bridge drain
    // run before the log hook is set, so tests start with an empty log and an empty recording.
    void SetUp() override
    {
        i18n_init("en", false);
        char tmpl[] = "/tmp/kr5-sai-XXXXXX";
        dir = mkdtemp(tmpl);
        sai_test_dir(dir.c_str());
        // Each test starts 1000 s after the previous test's start, so times stored by an earlier
        // test are always in the past.
        static double base = 0;
        base += 1000;
        t0 = base;
        clock_set(t0);
        sai_played_reset();
        // A fixed valid token, so admin lines can be compared as exact strings.
        prefs_set_str("ai.token", "0123456789abcdef0123456789abcdef");
        prefs_set_num("ai.confirm", 0);
        prefs_set_bool("ai.http", false);
        prefs_set_num("ai.http_port", 8766);
        sai_settings_load();
        // The hook is cleared first so the setup tick's messages are not collected.
        sai_on_log(nullptr);
        tick();
        bridge_recorded();
        Sai *self = this;
        // The hook takes a lambda that captures nothing, so it reaches the current fixture through
        // this static pointer, which is reset in every SetUp.
        static Sai *current;
        current = self;
        sai_on_log([](const char *line) { current->log.push_back(line); });
    }
    // Teardown first unhooks the log and then switches off, clears the practice status, ticks with
    // an empty snapshot and ends the window, so no state leaks into the next test; the host file
    // and bridge recording are cleared as well.
    void TearDown() override
    {
        sai_on_log(nullptr);
        sai_switch(false);
        sai_host_answer(nullptr);
        sai_update(snap_builder().get());
        sai_end();
        host_runs(false);
        bridge_recorded();
        clock_off();
        (void)!system(("rm -rf '" + dir + "'").c_str());
    }
    void tick() { sai_update(snap.get()); }
    // The twin host's file, whose presence makes the tick poll the host's status.
    static std::string host_file(void) { return std::string(getenv("FERROWVALE_STATE_DIR")) + "/host.json"; }
    // Creates an empty-object host.json to make the tick poll the host's status, or removes it to
    // stop the polls.
    static void host_runs(bool yes)
    {
        if (!yes) {
            remove(host_file().c_str());
            return;
        }
        FILE *f = fopen(host_file().c_str(), "w");
        ASSERT_TRUE(f);
        fputs("{}", f);
        fclose(f);
    }
    // Ticks until the endpoint's request is done (real time, at most 5 s).
    void settle()
    {
        // At most 500 × 10 ms = 5 s; each pass ticks so the finished worker's result is taken into
        // the view.
        for (int i = 0; i < 500 && sai_http_busy(); i++) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            tick();
        }
        ASSERT_FALSE(sai_http_busy());
    }
    std::string window_line()
    {
        // Fills the buffer and returns its text, compared whole or searched by the tests.
        char buf[1400];
        return sai_window_line(buf, sizeof buf);
    }
};

namespace {

// The exact console line logged when the switch turns on; tests compare the whole log against it.
const char *const SAI_ON_LINE =
    "» AI access on: registered AI clients can now look at this machine and work with it; they ask in a bar at the "
    "window's bottom before they change it (AI ▾ → Connect AI clients)";

}  // namespace

// ---- settings ---------------------------------------------------------------------------------------------

TEST_F(Sai, SettingsReadingRules)
{
    // Each row sets the three stored values, reloads, and states the values read back and whether
    // the token had to be replaced.
    struct {
        const char *token;
        double port, confirm;
        bool new_token;
        int want_port, want_confirm;
    } cases[] = {
        {"abcdefghij", 8000, 1, true, 8000, 1},
        {"abcdefghijklmnopqrst", -5, 1.7, false, 8766, 1},
        {"abcdefghijklmnop", 65536, 3, false, 8766, 0},
        {"abcdefghijklmno", 65535.9, 2, true, 65535, 0},
        {"", 0, -1, true, 8766, 0},
    };
    // Traced from the rows: tokens of 10 and 15 characters and the empty one are replaced, 16 and
    // 20 kept; ports -5, 0 and 65536 fall back to 8766 while 65535.9 reads as 65535; confirm 1.7
    // reads 1 and 2, 3 and -1 read 0.
    for (auto &c : cases) {
        prefs_set_str("ai.token", c.token);
        prefs_set_num("ai.http_port", c.port);
        prefs_set_num("ai.confirm", c.confirm);
        sai_settings_load();
        const sai_settings_t *s = sai_settings();
        EXPECT_EQ(s->http_port, c.want_port) << c.token;
        EXPECT_EQ(s->confirm, c.want_confirm) << c.token;
        if (c.new_token) {
            EXPECT_TRUE(sai_hex32(s->token)) << s->token;
            // all five saved at once: the file read back holds the new token and the rules' values
            prefs_load();
            char stored[80];
            EXPECT_STREQ(prefs_str("ai.token", "", stored, sizeof stored), s->token);
            for (const char *key : {"ai.on", "ai.confirm", "ai.http", "ai.http_port", "ai.token"})
                EXPECT_TRUE(prefs_has(key)) << key;
            EXPECT_EQ(prefs_num("ai.http_port", 0), c.want_port);
        } else {
            EXPECT_STREQ(s->token, c.token);
        }
    }
    // The preferences file holding the token must be readable by its owner only.
    struct stat st;
    ASSERT_EQ(stat(prefs_file(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// ---- switching ---------------------------------------------------------------------------------------------

TEST_F(Sai, SwitchOnOpensTheControlPortAndTheEndpointOffClosesBoth)
{
    // Settings are changed directly in memory here, without going through the stored preferences.
    sai_settings()->confirm = 1;
    sai_settings()->http = true;
    sai_switch(true);
    // Switching on sends one bridge control "open" whose text is the new control token, a newline,
    // then the control file's path in the test folder.
    std::vector<recorded_cmd> cmds = bridge_recorded();
    ASSERT_EQ(cmds.size(), 1u);
    EXPECT_EQ(cmds[0].cmd.kind, BRIDGE_CONTROL);
    EXPECT_STREQ(cmds[0].cmd.name, "open");
    EXPECT_EQ(cmds[0].cmd.value, 1);
    std::string control = dir + "/ai.json";
    EXPECT_EQ(std::string(sai_window_file()), control);
    size_t nl = cmds[0].text.find('\n');
    ASSERT_NE(nl, std::string::npos);
    std::string first = cmds[0].text.substr(0, nl);
    EXPECT_TRUE(sai_hex32(first)) << cmds[0].text;
    EXPECT_EQ(cmds[0].text.substr(nl + 1), control);
    ASSERT_EQ(log, std::vector<std::string>{SAI_ON_LINE});
    // The endpoint opens on a worker thread, so its port is only known after settling.
    settle();
    EXPECT_EQ(sai_http_now(), 40123);
    std::vector<std::string> lines = sai_admin_lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "{\"cmd\":\"http\",\"on\":true,\"port\":8766,\"token\":\"0123456789abcdef0123456789abcdef\"}");
    // The admin line carries the control file's path as its launch argument.
    EXPECT_EQ(sai_played.extra[0], "--window-file " + control);
    EXPECT_TRUE(sai_view()->on);

    // on again while open: a new control token, no admin call
    sai_switch(true);
    // A second "on" sends a fresh control token through the bridge but no admin line, since the
    // endpoint is already open.
    cmds = bridge_recorded();
    ASSERT_EQ(cmds.size(), 1u);
    EXPECT_STREQ(cmds[0].cmd.name, "open");
    EXPECT_NE(cmds[0].text.substr(0, cmds[0].text.find('\n')), first);
    EXPECT_EQ(sai_admin_lines().size(), 1u);

    log.clear();
    // Switching off is synchronous for the endpoint: the admin "off" line has been sent and the
    // port reads 0 before this returns.
    sai_switch(false);
    cmds = bridge_recorded();
    ASSERT_EQ(cmds.size(), 1u);
    EXPECT_STREQ(cmds[0].cmd.name, "close");
    EXPECT_FALSE(sai_http_busy());   // off waits for the host
    EXPECT_EQ(sai_http_now(), 0);
    EXPECT_EQ(sai_admin_lines().back(), "{\"cmd\":\"http\",\"on\":false}");
    EXPECT_EQ(sai_played.extra.back(), "");
    EXPECT_EQ(log, std::vector<std::string>{"» AI access off"});
    EXPECT_FALSE(sai_view()->on);
}

TEST_F(Sai, PolicyAndTokenChangesReachTheTwinAndTheHost)
{
    // A policy of 7 reaches the bridge as 0, while 1 passes through unchanged.
    sai_policy(7);
    std::vector<recorded_cmd> cmds = bridge_recorded();
    ASSERT_EQ(cmds.size(), 1u);
    EXPECT_STREQ(cmds[0].cmd.name, "policy");
    EXPECT_EQ(cmds[0].cmd.value, 0);
    sai_policy(1);
    EXPECT_EQ(bridge_recorded()[0].cmd.value, 1);

    sai_settings()->http = true;
    sai_switch(true);
    settle();
    size_t before = sai_admin_lines().size();
    // 65600 is above any port and leaves no trace, and 8766 equals the current port, so neither
    // call reaches the host.
    sai_http_port(65600);
    sai_http_port(8766);
    EXPECT_EQ(sai_admin_lines().size(), before);
    EXPECT_EQ(sai_settings()->http_port, 8766);

    // A new token reopens the endpoint: an "off" line, then an "on" line carrying the new token,
    // two lines in all.
    std::string old = sai_settings()->token;
    sai_token_new();
    settle();
    EXPECT_TRUE(sai_hex32(sai_settings()->token));
    EXPECT_NE(old, sai_settings()->token);
    std::vector<std::string> lines = sai_admin_lines();
    ASSERT_EQ(lines.size(), before + 2);
    EXPECT_EQ(lines[before], "{\"cmd\":\"http\",\"on\":false}");
    EXPECT_NE(lines[before + 1].find(sai_settings()->token), std::string::npos);
    EXPECT_EQ(sai_http_now(), 40123);

    // the token sent is never empty: the host never has to make one up
    sai_settings()->token[0] = 0;
    // With the token emptied, a port change makes a new token before the "on" line is sent.
    sai_http_port(8800);
    settle();
    EXPECT_TRUE(sai_hex32(sai_settings()->token));
    EXPECT_NE(sai_admin_lines().back().find(std::string("\"token\":\"") + sai_settings()->token + "\""), std::string::npos);
}

// What the settings window applied: a new policy goes to the twin, the endpoint follows the http
// flag, and reopens only when its port or token changed; the switch itself stays.
TEST_F(Sai, AppliedSettingsReachTheTwinAndTheEndpoint)
{
    sai_switch(true);
    bridge_recorded();
    // The stored ai.on is false, yet applying keeps the switch on; only the confirm value travels,
    // as a bridge policy of 1.
    prefs_set_num("ai.confirm", 1);
    prefs_set_bool("ai.on", false);
    sai_settings_applied();
    std::vector<recorded_cmd> cmds = bridge_recorded();
    ASSERT_EQ(cmds.size(), 1u);
    EXPECT_STREQ(cmds[0].cmd.name, "policy");
    EXPECT_EQ(cmds[0].cmd.value, 1);
    EXPECT_TRUE(sai_view()->on);
    EXPECT_TRUE(sai_admin_lines().empty());

    // The stored http flag now turns the endpoint on, so exactly one admin line is sent.
    prefs_set_bool("ai.http", true);
    sai_settings_applied();
    settle();
    EXPECT_EQ(sai_admin_lines().size(), 1u);
    EXPECT_EQ(sai_http_now(), 40123);
    // Applying with nothing changed sends neither an admin line nor a bridge command.
    sai_settings_applied();   // nothing changed
    EXPECT_EQ(sai_admin_lines().size(), 1u);
    EXPECT_TRUE(bridge_recorded().empty());

    // A port change closes and reopens: lines one and two are the "off" and the "on" with 9200.
    prefs_set_num("ai.http_port", 9200);
    sai_settings_applied();
    settle();
    std::vector<std::string> lines = sai_admin_lines();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[1], "{\"cmd\":\"http\",\"on\":false}");
    EXPECT_NE(lines[2].find("\"port\":9200"), std::string::npos) << lines[2];

    // The http flag turned off closes the endpoint at once, and the port reads 0 without settling.
    prefs_set_bool("ai.http", false);
    sai_settings_applied();
    EXPECT_EQ(sai_admin_lines().back(), "{\"cmd\":\"http\",\"on\":false}");
    EXPECT_EQ(sai_http_now(), 0);
}

// ---- requests ------------------------------------------------------------------------------------------------

TEST_F(Sai, AWaitingRequestShowsTheBarWithItsDeadline)
{
    sai_switch(true);
    bridge_recorded();
    // The snapshot plays the twin: control port open, one client, and request 7 whose localised
    // wording is German.
    snap.set("ai.port", 45000).set("ai.clients", 1);
    snprintf(snap.s.ai.activity_client, sizeof snap.s.ai.activity_client, "Claude");
    snap.s.ai.ask_id = 7;
    snprintf(snap.s.ai.ask_text, sizeof snap.s.ai.ask_text, "start the program");
    snprintf(snap.s.ai.ask_loc, sizeof snap.s.ai.ask_loc, "das Programm starten");
    snprintf(snap.s.ai.ask_lang, sizeof snap.s.ai.ask_lang, "de");
    // A waiting request gives state 4, and the bar's deadline is the moment the request was first
    // seen plus 60 s.
    tick();
    const sai_view_t *v = sai_view();
    int seq = v->ask_seq;
    EXPECT_EQ(v->state, 4);
    EXPECT_STREQ(v->label, "AI awaits your OK");
    EXPECT_STREQ(v->sub, "");
    EXPECT_EQ(v->asking, 1);
    EXPECT_STREQ(v->text, "Claude asks: start the program");   // the window speaks English
    EXPECT_TRUE(v->bar);
    EXPECT_STREQ(v->bar_title, "Claude");
    EXPECT_STREQ(v->bar_text, "start the program");
    EXPECT_EQ(v->ask_id, 7);
    EXPECT_DOUBLE_EQ(v->deadline, t0 + 60);

    // The same request 10 s later keeps its deadline and sequence; a new id counts as a new
    // request, so 8 gets t0 + 10 + 60 = t0 + 70 and the sequence moves up by one.
    clock_step(10);
    tick();
    EXPECT_DOUBLE_EQ(v->deadline, t0 + 60);
    EXPECT_EQ(v->ask_seq, seq);
    snap.s.ai.ask_id = 8;
    tick();
    EXPECT_DOUBLE_EQ(v->deadline, t0 + 70);
    EXPECT_EQ(v->ask_seq, seq + 1);

    // the asker's wording only when its tag is the window's language
    snprintf(snap.s.ai.ask_lang, sizeof snap.s.ai.ask_lang, "en");
    // With the tag now "en", matching the window's language, the bar shows the asker's own wording
    // instead of ask_text.
    snprintf(snap.s.ai.ask_loc, sizeof snap.s.ai.ask_loc, "start it, please");
    tick();
    EXPECT_STREQ(v->bar_text, "start it, please");

    log.clear();
    // Refusing returns 1 and sends "answer" for the request now shown, id 8, with flag 0 for no.
    EXPECT_EQ(sai_answer(false), 1);
    std::vector<recorded_cmd> cmds = bridge_recorded();
    ASSERT_EQ(cmds.size(), 1u);
    EXPECT_STREQ(cmds[0].cmd.name, "answer");
    EXPECT_EQ(cmds[0].cmd.value, 8);
    EXPECT_EQ(cmds[0].cmd.flag, 0);
    EXPECT_EQ(log, std::vector<std::string>{"» The AI's request refused"});

    // With no request waiting the bar closes, and answering returns 0 and sends nothing.
    snap.s.ai.ask_id = 0;
    tick();
    EXPECT_FALSE(v->bar);
    EXPECT_EQ(sai_answer(true), 0);
    EXPECT_TRUE(bridge_recorded().empty());
}

// ---- labels ---------------------------------------------------------------------------------------------------

TEST_F(Sai, LabelsFollowTheSwitchTheClientsAndThePort)
{
    // Each row gives the switch, the control port, the client count and activity, and the state,
    // label, sub and text expected; several clients put their count in the label, a single one its
    // name in the sub.
    struct {
        bool on;
        int port, clients;
        const char *client, *activity;
        int state;
        const char *label, *sub, *text;
    } cases[] = {
        {true, 45000, 3, "Codex", "", 2, "AI connected 3", "", "AI connected (Codex)"},
        {true, 45000, 1, "Claude", "reads the program", 2, "AI connected", "Claude", "AI connected (Claude): reads the program"},
        {true, 45000, 0, "", "", 1, "AI on", "", "AI access on: waiting for an AI client (AI ▾ → Connect AI clients)"},
        {true, 0, 0, "", "", 1, "AI on", "", "AI access: the control port is not open yet"},
        {false, 0, 0, "", "", 0, "AI off", "", ""},
    };
    for (auto &c : cases) {
        sai_switch(c.on);
        snap.set("ai.port", c.port).set("ai.clients", c.clients);
        snprintf(snap.s.ai.activity_client, sizeof snap.s.ai.activity_client, "%s", c.client);
        snprintf(snap.s.ai.activity, sizeof snap.s.ai.activity, "%s", c.activity);
        // rev is read before the tick but never compared.
        int rev = sai_view()->revision;
        tick();
        const sai_view_t *v = sai_view();
        EXPECT_EQ(v->state, c.state) << c.label;
        EXPECT_STREQ(v->label, c.label);
        EXPECT_STREQ(v->sub, c.sub) << c.label;
        EXPECT_STREQ(v->text, c.text);
        EXPECT_STREQ(v->window_title, sm_app_title());
        // A second tick on the same snapshot must leave the revision alone, so a changed revision
        // only ever means a changed view.
        int again = v->revision;
        tick();
        EXPECT_EQ(v->revision, again) << "an unchanged view keeps its revision";
        (void)rev;
    }

    // off with a practice line
    sai_host_answer("{\"pool\":{\"machines\":[{\"name\":\"bg1\",\"kind\":\"background\",\"busy\":true,\"last_tool\":\"run_program\"}]}}");
    // With the switch off, a busy background machine in the host's status gives state 3, and its
    // practice line is added to the window title after a dash.
    tick();
    const sai_view_t *v = sai_view();
    EXPECT_EQ(v->state, 3);
    EXPECT_STREQ(v->label, "AI off");
    EXPECT_STREQ(v->practice, "AI on practice machine \"bg1\": run_program");
    EXPECT_EQ(std::string(v->window_title), std::string(sm_app_title()) + " — AI on practice machine \"bg1\": run_program");
}

// ---- the practice line ----------------------------------------------------------------------------------------

TEST_F(Sai, PracticeLineFromStatusFixtures)
{
    // The status is the host's JSON; a null sub means the sub equals the practice line.
    struct {
        const char *status;
        const char *line, *sub;
    } cases[] = {
        {R"({"pool":{"runs":[{"machine":"window","done":false,"program":"w.nc","lines_answered":1,"lines":9},
             {"machine":"bg1","done":false,"program":"pocket.nc","lines_answered":12,"lines":40},
             {"machine":"bg2","done":false,"program":"b.nc","lines_answered":1,"lines":2}]}})",
         "AI on practice machine \"bg1\": pocket.nc, line 12 of 40", "2 practice machines running"},
        {R"({"pool":{"runs":[{"machine":"bg1","done":true,"program":"x.nc"},
             {"machine":"bg3","done":0,"program":"y.nc","lines_answered":3,"lines":5}]}})",
         "AI on practice machine \"bg3\": y.nc, line 3 of 5", "1 practice machine running"},
        {R"({"pool":{"runs":[{"machine":"window","done":false,"program":"w.nc"},
             {"machine":"~opt-a","done":false,"program":"opt.nc","lines_answered":4,"lines":8}]}})",
         "AI checks opt.nc on a hidden copy: line 4 of 8", nullptr},
        {R"({"pool":{"machines":[{"name":"window","kind":"window","busy":true,"last_tool":"jog"},
             {"name":"bg1","kind":"background","busy":false,"last_tool":"","last_tool_age_s":1},
             {"name":"bg2","kind":"background","busy":true,"last_tool":"check_program"}]}})",
         "AI on practice machine \"bg2\": check_program", nullptr},
        {R"({"pool":{"machines":[{"name":"bg1","kind":"background","busy":false,"last_tool":"run","last_tool_age_s":61}]}})", "", ""},
        {R"({"pool":{"machines":[{"name":"bg1","kind":"background","busy":false,"last_tool":"run"}]}})", "", ""},
        {"not json", "", ""},
        {nullptr, "", ""},
    };
    // Traced from the rows: the machine named "window" is never shown, done runs are skipped (0
    // counts as not done), a name starting with "~" is described as a hidden copy, and the sub
    // counts the other running machines, two in the first row.
    for (auto &c : cases) {
        sai_host_answer(c.status);
        tick();
        const sai_view_t *v = sai_view();
        EXPECT_STREQ(v->practice, c.line) << (c.status ? c.status : "null");
        EXPECT_STREQ(v->sub, c.sub ? c.sub : c.line);
        // The switch is off in this test, so the state is 3 with a practice line and 0 without
        // one.
        EXPECT_EQ(v->state, c.line[0] ? 3 : 0);
    }
}

TEST_F(Sai, PracticeLineAgesOnALanguageChange)
{
    // The host file makes the tick poll, but with no answer every poll fails and the status taken
    // below is kept.
    host_runs(true);   // its polls fail: the status stays the one taken
    {
        std::lock_guard<std::mutex> l(sai_played.m);
        sai_played.answer = nullptr;
    }
    // An idle machine whose last tool ran 40 s ago is described by its age.
    sai_host_answer(R"({"pool":{"machines":[{"name":"bg1","kind":"background","busy":false,"last_tool":"run_program","last_tool_age_s":40}]}})");
    tick();
    EXPECT_STREQ(sai_view()->practice, "AI used practice machine \"bg1\" 40 s ago: run_program");
    // 15 s later the line still says 40 s: the age is only worked out again on a new status or a
    // new language.
    clock_step(15);
    tick();   // no new status, no new language: the line stands
    EXPECT_STREQ(sai_view()->practice, "AI used practice machine \"bg1\" 40 s ago: run_program");
    ASSERT_TRUE(i18n_select("de"));
    tick();
    std::string de = sai_view()->practice;
    ASSERT_TRUE(i18n_select("en"));
    tick();
    // Both language switches recompute the age: 40 + 15 = 55 s, in the German line too.
    EXPECT_NE(de.find("55"), std::string::npos) << de;
    EXPECT_STREQ(sai_view()->practice, "AI used practice machine \"bg1\" 55 s ago: run_program");
    // At 61 s the idle machine drops out, matching the status row with last_tool_age_s 61 above.
    clock_step(6);
    ASSERT_TRUE(i18n_select("de"));
    tick();
    ASSERT_TRUE(i18n_select("en"));
    tick();
    EXPECT_STREQ(sai_view()->practice, "");
}

// The status poll runs while the host's file exists; an answer taken meanwhile wins over the
// poll's, a failed poll keeps the last status, and the host's file gone clears the line.
TEST_F(Sai, StatusPollsAndTheirStaleRepliesAreDropped)
{
    // Only the status line is answered, and only after 0.3 s, so an answer can be given while the
    // poll is still out.
    host_runs(true);
    const std::string polled = R"({"ok":true,"pool":{"runs":[{"machine":"bg9","done":false,"program":"p.nc","lines_answered":1,"lines":2}]}})";
    {
        std::lock_guard<std::mutex> l(sai_played.m);
        sai_played.delay_s = 0.3;
        sai_played.answer = [polled](const std::string &line) { return line == "{\"cmd\":\"status\"}" ? polled : ""; };
    }
    // The clock moves on so the tick starts a status poll; the ticks in the loop below leave the
    // clock alone, so no second poll starts.
    clock_step(5);
    tick();   // the poll starts
    // This status arrives while the poll is out, and the poll's later reply for bg9 is dropped as
    // stale.
    sai_host_answer(R"({"pool":{"runs":[{"machine":"bg1","done":false,"program":"a.nc","lines_answered":5,"lines":6}]}})");
    for (int i = 0; i < 100; i++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        tick();
    }
    EXPECT_EQ(sai_admin_lines(), std::vector<std::string>{"{\"cmd\":\"status\"}"});
    EXPECT_STREQ(sai_view()->practice, "AI on practice machine \"bg1\": a.nc, line 5 of 6");

    // the next poll's reply is taken
    clock_step(2);
    // The next poll has no newer answer to compete with, so its bg9 reply is taken.
    tick();
    for (int i = 0; i < 100 && std::string(sai_view()->practice).find("bg9") == std::string::npos; i++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        tick();
    }
    EXPECT_STREQ(sai_view()->practice, "AI on practice machine \"bg9\": p.nc, line 1 of 2");

    // a poll without an answer keeps it
    {
        // A poll that gets no answer is still sent, making three admin lines, and keeps the bg9
        // line.
        std::lock_guard<std::mutex> l(sai_played.m);
        sai_played.delay_s = 0;
        sai_played.answer = nullptr;
    }
    clock_step(2);
    tick();
    for (int i = 0; i < 50; i++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        tick();
    }
    EXPECT_EQ(sai_admin_lines().size(), 3u);
    EXPECT_STREQ(sai_view()->practice, "AI on practice machine \"bg9\": p.nc, line 1 of 2");

    // the host's file gone: the line clears
    host_runs(false);
    clock_step(2);
    tick();
    EXPECT_STREQ(sai_view()->practice, "");
}

// ---- the window line ------------------------------------------------------------------------------------------

TEST_F(Sai, WindowLineSaysWhatTheSwitchAndTheEndpointDo)
{
    // The http flag alone changes the wording about the local URL before the switch is on.
    EXPECT_EQ(window_line(), "The window's AI switch is off: the AI can use background machines only; local URL: off");
    sai_settings()->http = true;
    EXPECT_EQ(window_line(), "The window's AI switch is off: the AI can use background machines only; local URL: on while the AI switch is on");
    // Policy 1 reads as "does not ask" and policy 0 as "asks you every time"; the URL uses the
    // port the twin host gave.
    sai_policy(1);
    sai_switch(true);
    settle();
    snap.set("ai.port", 45000).set("ai.clients", 1);
    snprintf(snap.s.ai.activity_client, sizeof snap.s.ai.activity_client, "Claude");
    tick();
    EXPECT_EQ(window_line(), "The window's AI switch is on: control port 45000, 1 connections (Claude); before changes it "
                             "does not ask; local URL: http://127.0.0.1:40123/mcp");
    sai_policy(0);
    snap.set("ai.clients", 0);
    tick();
    EXPECT_EQ(window_line(), "The window's AI switch is on: control port 45000, 0 connections; before changes it asks "
                             "you every time; local URL: http://127.0.0.1:40123/mcp");
}

// A host that gives no port: the error stays, the line says so, and the tick does not retry.
TEST_F(Sai, AHostWithoutAPortIsNotAskedAgainUntilSomethingChanges)
{
    {
        std::lock_guard<std::mutex> l(sai_played.m);
        // A reply with ok but no http_port plays a host that could not open a port.
        sai_played.answer = [](const std::string &) { return std::string("{\"ok\":true}"); };
    }
    sai_settings()->http = true;
    sai_switch(true);
    settle();
    EXPECT_EQ(sai_http_now(), 0);
    EXPECT_STREQ(sai_http_error(), "the twin host could not open an HTTP port");
    EXPECT_NE(window_line().find("local URL: did not open (port taken?)"), std::string::npos);
    // Five ticks across 15 clock seconds send no second admin line: a failed open is not retried
    // on its own.
    for (int i = 0; i < 5; i++) {
        clock_step(3);
        tick();
    }
    EXPECT_EQ(sai_admin_lines().size(), 1u);
    // A port change asks again with the new port and the unchanged token.
    sai_http_port(9000);   // a change asks again
    settle();
    EXPECT_EQ(sai_admin_lines().back(), "{\"cmd\":\"http\",\"on\":true,\"port\":9000,\"token\":\"0123456789abcdef0123456789abcdef\"}");
}

// ---- threads ----------------------------------------------------------------------------------------------------

TEST_F(Sai, ASlowHostNeverHoldsTheTick)
{
    {
        std::lock_guard<std::mutex> l(sai_played.m);
        // Each admin call now takes 1.5 s, longer than the time allowed for the switch and a tick.
        sai_played.delay_s = 1.5;
    }
    sai_settings()->http = true;
    // Measured on the steady clock, not the test's fake clock; this local t0 hides the fixture's.
    auto t0 = std::chrono::steady_clock::now();
    sai_switch(true);
    EXPECT_TRUE(sai_http_busy());
    EXPECT_NE(window_line().find("local URL: opening"), std::string::npos);
    tick();
    double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_LT(took, 1.0);
    EXPECT_TRUE(sai_http_busy());
    // Waits until the wrapped call has recorded its line, which means it has already taken the 1.5
    // s delay; resetting the delay below affects later calls only.
    for (int i = 0; i < 100 && sai_admin_lines().empty(); i++) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    {
        std::lock_guard<std::mutex> l(sai_played.m);
        sai_played.delay_s = 0;
    }
    // settle allows 5 s, enough for the 1.5 s call to finish.
    settle();
    EXPECT_EQ(sai_http_now(), 40123);
}

// ---- files --------------------------------------------------------------------------------------------------------

TEST_F(Sai, PresenceRecordBesideTheControlFileLeavesTheWindowPlaceAlone)
{
    // window.json holds the window's place and must survive; ai-window.json is the presence record
    // beside the control file.
    std::string place = dir + "/window.json", presence = dir + "/ai-window.json";
    FILE *f = fopen(place.c_str(), "w");
    ASSERT_TRUE(f);
    fputs("{\"x\":10,\"y\":20,\"w\":800,\"h\":600,\"max\":false}\n", f);
    fclose(f);
    // The record holds this process's pid, ai false, a start time, a trailing newline and
    // owner-only permissions.
    sai_init(true);   // a test folder never turns the switch on at start
    EXPECT_FALSE(sai_view()->on);
    std::string text = sai_file_text(presence);
    json_node *p = json_parse(text.c_str(), nullptr, 0);
    ASSERT_TRUE(p) << text;
    EXPECT_EQ(json_num(json_get(p, "pid"), 0), plat_pid());
    EXPECT_FALSE(json_flag(json_get(p, "ai"), true));
    std::string started = json_str(json_get(p, "started"));
    json_free(p);
    EXPECT_EQ(text.back(), '\n');
    struct stat st;
    ASSERT_EQ(stat(presence.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // Switching on rewrites the record with ai true and the same start time.
    sai_switch(true);
    p = json_parse(sai_file_text(presence).c_str(), nullptr, 0);
    EXPECT_TRUE(json_flag(json_get(p, "ai"), false));
    EXPECT_EQ(std::string(json_str(json_get(p, "started"))), started);
    json_free(p);

    // Ending removes the record, leaves the place file byte for byte, and tells the host to quit
    // with its own reason.
    sai_end();
    EXPECT_FALSE(plat_file_exists(presence.c_str()));
    EXPECT_EQ(sai_file_text(place), "{\"x\":10,\"y\":20,\"w\":800,\"h\":600,\"max\":false}\n");
    EXPECT_EQ(sai_admin_lines().back(), "{\"cmd\":\"quit\",\"why\":\"the self-test ended\"}");
}

// A folder where nothing can be written: the record is skipped and the switch still works.
TEST_F(Sai, AnUnwritablePresenceRecordIsSkipped)
{
    // The test folder is moved somewhere it cannot be created, and put back at the end so teardown
    // removes the real folder.
    sai_test_dir("/proc/kr5-no-such-folder");
    sai_init(false);
    sai_switch(true);
    EXPECT_TRUE(sai_view()->on);
    EXPECT_STREQ(bridge_recorded()[0].cmd.name, "open");
    EXPECT_FALSE(plat_file_exists("/proc/kr5-no-such-folder/ai-window.json"));
    sai_switch(false);
    sai_test_dir(dir.c_str());
}

TEST_F(Sai, NeitherTokenReachesTheAuditLogOrTheConsole)
{
    // The audit log is pointed at the test folder at level 2 so everything the switch and token
    // change write can be read back.
    std::string logs = dir + "/logs";
    audit_close();
    audit_set_dir(logs.c_str());
    audit_set_level(2);
    audit_init("kr5sim");
    sai_settings()->http = true;
    sai_switch(true);
    // The control token is the part of the bridge text before the newline.
    std::string control = bridge_recorded()[0].text;
    std::string control_token = control.substr(0, control.find('\n'));
    std::string old = sai_settings()->token;
    sai_token_new();
    settle();
    audit_flush();
    std::string text;
    std::vector<std::string> names;
    // Every file the audit log wrote is read and joined.
    plat_list_dir(logs.c_str(), [](const char *name, long long, void *u) {
        ((std::vector<std::string> *)u)->push_back(name);
    }, &names);
    for (auto &n : names) text += sai_file_text(logs + "/" + n);
    audit_close();
    audit_set_dir(nullptr);
    ASSERT_FALSE(text.empty());
    // None of the three tokens, the control one, the old and the new, may appear in the audit
    // files or the console lines.
    for (const std::string &secret : {control_token, old, std::string(sai_settings()->token)}) {
        EXPECT_EQ(text.find(secret), std::string::npos) << secret;
        for (auto &l : log) EXPECT_EQ(l.find(secret), std::string::npos) << l;
    }
    // The key itself is logged with its value masked as "***".
    EXPECT_NE(text.find("ai.token"), std::string::npos) << text;
    EXPECT_NE(text.find("***"), std::string::npos) << text;
}

// ---- the program copy and whole characters --------------------------------------------------------------------------

TEST_F(Sai, ProgramCopyCutsItsNameToAWholeCharacter)
{
    // 零 takes three UTF-8 bytes at 94 to 96, across the cut, so all three are dropped rather than
    // split, leaving the 94 'a's.
    std::string name = std::string(94, 'a') + "零件.nc";   // the CJK character straddles byte 95
    sai_program(name.c_str(), "G0 X0\nG1 X1");
    const char *got = nullptr;
    EXPECT_STREQ(sai_program_text(&got), "G0 X0\nG1 X1");
    EXPECT_EQ(std::string(got), std::string(94, 'a'));
    // An empty name with null text clears the copy back to "".
    sai_program("", nullptr);
    EXPECT_STREQ(sai_program_text(&got), "");
}

// ---- the real twin host --------------------------------------------------------------------------------------------

namespace {

bool sai_port_refuses(int port)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons((uint16_t)port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // True when nothing accepts on the loopback port; used to prove a closed port is really
    // closed.
    bool refused = connect(fd, (sockaddr *)&a, sizeof a) != 0;
    close(fd);
    return refused;
}

}  // namespace

// `kr5sim --host-launch` in this process's state folder; the switch asks it for the endpoint, the
// official MCP client lists the tools over it, and switching off closes the port.
TEST_F(Sai, RealHostServesTheEndpointToAnMcpClient)
{
    // The node script sits beside this source file and is handed the endpoint's URL and the token.
    std::string here = __FILE__, script = here.substr(0, here.rfind('/')) + "/sai_http_peer.mjs";
    if (system("command -v node >/dev/null 2>&1") != 0) GTEST_SKIP() << "node is not installed (scripts/install-deps.sh)";
    // The variable marks a run this test started, which skips the test there.
    if (getenv("KR5_SAI_PEER")) GTEST_SKIP() << "a program this test started";
    setenv("KR5_SAI_PEER", "1", 1);
    // The host belongs to kr5sim's build: this program passes for kr5sim as an AppImage does, so
    // the host is not taken for another build's, and a host started on demand is kr5sim.
    std::string self = plat_exe_path();
    setenv("APPDIR", self.substr(0, self.rfind('/')).c_str(), 1);
    setenv("APPIMAGE", KR5SIM_EXE, 1);
    // Whatever fails, the host this test started ends by "quit" or its pid, and the variables go.
    struct host_end {
        ~host_end()
        {
            sai_host_quit();
            sai_played.real = false;
            unsetenv("APPDIR");
            unsetenv("APPIMAGE");
            unsetenv("KR5_SAI_PEER");
        }
    } ending;
    // The host is launched with output discarded; then host.json is polled for up to 200 × 50 ms =
    // 10 s until it names a pid.
    ASSERT_EQ(system((std::string("'") + KR5SIM_EXE + "' --host-launch >/dev/null 2>&1").c_str()), 0);
    int pid = 0;
    for (int i = 0; i < 200 && pid <= 0; i++, std::this_thread::sleep_for(std::chrono::milliseconds(50))) {
        json_node *h = json_parse(sai_file_text(host_file()).c_str(), nullptr, 0);
        pid = (int)json_num(json_get(h, "pid"), 0);
        json_free(h);
    }
    ASSERT_GT(pid, 0);
    // From here the window's admin lines reach the running host instead of the played one.
    sai_played.real = true;
    sai_settings()->http = true;
    // Port 0 lets the host pick any free port, read back from sai_http_now.
    sai_http_port(0);   // any free port
    sai_switch(true);
    // Up to 2000 × 10 ms = 20 s for the real host to open the endpoint.
    for (int i = 0; i < 2000 && sai_http_busy(); i++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        tick();
    }
    int port = sai_http_now();
    EXPECT_GT(port, 0) << sai_http_error();
    int rc = -1;
    if (port > 0) {
        std::string cmd = "node '" + script + "' 'http://127.0.0.1:" + std::to_string(port) + "/mcp' '" +
                          sai_settings()->token + "'";
        rc = system(cmd.c_str());
        // An abnormal end counts as 128; exit code 77 means the script's packages are missing and
        // turns into a skip below, after the port check.
        rc = WIFEXITED(rc) ? WEXITSTATUS(rc) : 128;
        if (rc != 77) {
            EXPECT_EQ(rc, 0) << "the MCP client's checks failed";
        }
    }
    sai_switch(false);
    if (port > 0) {
        EXPECT_TRUE(sai_port_refuses(port));
    }
    if (rc == 77) GTEST_SKIP() << "twin/web packages missing (cd twin/web && npm ci)";
}

// The twin's own command executor and port service behind the bridge: the switch's "open" makes
// it write the control file, whose port answers a raw client greeting with the token in it;
// "close" removes it.
TEST_F(Sai, TheTwinBehindTheBridgeOpensTheControlPortAndItsFile)
{
    // Draining the recording first leaves only the switch's "open" to run.
    bridge_recorded();   // attached, and nothing waiting
    sai_switch(true);
    // The recorded commands are run through the twin's own executor, which writes the control file
    // with its port and token.
    bridge_run_commands([](const bridge_cmd_t *c) { exec_command(c); });
    std::string file = sai_window_file();
    json_node *f = json_parse(sai_file_text(file).c_str(), nullptr, 0);
    ASSERT_TRUE(f) << file;
    int port = (int)json_num(json_get(f, "port"), 0);
    std::string token = json_str(json_get(f, "token"));
    json_free(f);
    ASSERT_GT(port, 0);
    EXPECT_TRUE(sai_hex32(token)) << token;

    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons((uint16_t)port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(fd, (sockaddr *)&a, sizeof a), 0);
    // One JSON line with the token from the file; the reply is a line as well.
    std::string hello = "{\"cmd\":\"hello\",\"token\":\"" + token + "\",\"client\":\"raw\"}\n";
    ASSERT_EQ(write(fd, hello.data(), hello.size()), (ssize_t)hello.size());
    std::string reply;
    char buf[4096];
    for (int i = 0; i < 500 && reply.find('\n') == std::string::npos; i++) {
        // The twin's loop serves the port in this thread, so each pass polls it once, then reads
        // with a 10 ms receive timeout, up to 500 passes, until a newline or end of stream.
        api_control_poll();   // the twin's loop serves the port
        timeval tv{0, 10000};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        ssize_t n = read(fd, buf, sizeof buf);
        if (n > 0) reply.append(buf, (size_t)n);
        else if (n == 0) break;
    }
    close(fd);
    EXPECT_NE(reply.find("\"ok\":true"), std::string::npos) << reply;

    sai_switch(false);
    // "close" run through the executor removes the control file and closes its port.
    bridge_run_commands([](const bridge_cmd_t *c) { exec_command(c); });
    EXPECT_FALSE(plat_file_exists(file.c_str()));
    EXPECT_TRUE(sai_port_refuses(port));
}
