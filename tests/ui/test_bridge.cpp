// Window bridge: the news rule of state publications, the rings and queues losing their oldest
// entries, commands queued while others run, a publishing and a taking thread side by side, and
// the machine's events that the snapshots the window takes leave in the audit log.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "../foundation/audit_fixture.h"
#include "ui/bridge.h"

namespace {

int g_news;
void count_news(void) { g_news++; }

// The bridge is one per process: every test starts by draining what earlier tests left.
void drain(void)
{
    bridge_attach();
    bridge_on_news(count_news);
    bridge_state_t s;
    while (bridge_take_state(&s)) {}
    static path_sample_t p[4096];
    while (bridge_take_samples(p, 4096) > 0) {}
    char line[300];
    while (bridge_take_line(line, sizeof line)) {}
    while (bridge_take_part_saved(nullptr, nullptr, nullptr, 0, nullptr, 0, nullptr, 0)) {}
    bridge_run_commands(nullptr);
    g_news = 0;
}

bridge_state_t at(double t, double speed)
{
    bridge_state_t s = {};
    s.t = t;
    s.speed = speed;
    strcpy(s.state, "Idle");
    return s;
}

TEST(Bridge, TimesOnlySnapshotsWakeTheWindowAfterATenthOfASecond)
{
    drain();
    bridge_state_t s = at(1.0, 1), got;
    s.collisions = 42;   // differs from whatever an earlier test showed
    bridge_publish(&s);
    EXPECT_EQ(g_news, 1);
    ASSERT_TRUE(bridge_take_state(&got));
    uint32_t rev = got.rev;
    s.t = 1.05;
    bridge_publish(&s);
    EXPECT_EQ(g_news, 1);
    ASSERT_TRUE(bridge_take_state(&got));
    EXPECT_EQ(got.rev, rev + 1);
    EXPECT_EQ(got.t, 1.05);
    EXPECT_FALSE(bridge_take_state(&got));
    s.t = 1.1;
    bridge_publish(&s);
    EXPECT_EQ(g_news, 2);
    s.collisions = 43;   // a real change wakes at once
    s.t = 1.11;
    bridge_publish(&s);
    EXPECT_EQ(g_news, 3);
}

TEST(Bridge, AtSpeedTwentyTimesOnlyNewsComesEveryTwoSeconds)
{
    drain();
    bridge_state_t s = at(100, 20);
    s.collisions = 7;
    bridge_publish(&s);
    g_news = 0;
    // 30 publications a wall second, each 2/3 s of virtual time: 200 s in all
    for (int i = 1; i <= 300; i++) {
        s.t = 100 + i * (20.0 / 30);
        bridge_publish(&s);
    }
    EXPECT_EQ(g_news, 100);
}

TEST(Bridge, FullRingsLoseTheirOldestEntries)
{
    drain();
    for (int i = 0; i < 65537; i++) {
        path_sample_t p = {};
        p.t = i;
        bridge_sample(&p);
    }
    static path_sample_t out[65536];
    ASSERT_EQ(bridge_take_samples(out, 512), 512);
    EXPECT_EQ(out[0].t, 1);
    EXPECT_EQ(out[511].t, 512);
    EXPECT_EQ(bridge_take_samples(out, 65536), 65536 - 512);
    EXPECT_EQ(out[65536 - 513].t, 65536);
    EXPECT_EQ(bridge_take_samples(out, 0), 0);

    std::string long_line(300, 'x');
    long_line[254] = 'y';
    bridge_line(long_line.c_str());
    char buf[400];
    ASSERT_TRUE(bridge_take_line(buf, sizeof buf));
    EXPECT_EQ(strlen(buf), 255u);
    EXPECT_EQ(buf[254], 'y');
    bridge_line("abcdef");
    ASSERT_TRUE(bridge_take_line(buf, 4));
    EXPECT_STREQ(buf, "abc");
}

TEST(Bridge, ANinthPartAnswerDropsTheFirst)
{
    drain();
    for (int i = 1; i <= 9; i++) {
        part_answer_t a = {};
        a.request = i;
        a.ok = 1;
        snprintf(a.part_id, sizeof a.part_id, "part-%d", i);
        bridge_part_saved(&a);
    }
    int32_t req;
    bool ok;
    char id[4];
    for (int want = 2; want <= 9; want++) {
        ASSERT_EQ(bridge_take_part_saved(&req, &ok, id, sizeof id, nullptr, 0, nullptr, 0), 1);
        EXPECT_EQ(req, want);
        EXPECT_TRUE(ok);
        EXPECT_STREQ(id, "par");
    }
    EXPECT_EQ(bridge_take_part_saved(&req, nullptr, nullptr, 0, nullptr, 0, nullptr, 0), 0);
}

std::vector<std::string> g_ran;

void run_one(const bridge_cmd_t *c)
{
    g_ran.push_back(c->text ? c->text : c->name);
    if (g_ran.size() == 1) {   // queued while the queue runs: waits for the next call
        bridge_cmd_t late = {};
        late.kind = BRIDGE_LINE;
        late.text = (char *)"late 1";
        bridge_command(&late);
        late.text = (char *)"late 2";
        bridge_command(&late);
    }
}

TEST(Bridge, CommandsQueuedWhileOthersRunWaitForTheNextCall)
{
    drain();
    g_ran.clear();
    bridge_cmd_t c = {};
    c.kind = BRIDGE_LINE;
    char text[] = "G0 X1";
    c.text = text;
    bridge_command(&c);
    text[0] = 'X';   // the queue holds its own copy
    c.text = nullptr;
    strcpy(c.name, "second");
    bridge_command(&c);
    bridge_run_commands(run_one);
    EXPECT_EQ(g_ran, (std::vector<std::string>{"G0 X1", "second"}));
    g_ran.clear();
    bridge_run_commands(run_one);
    // the first of these queues two more again, for the call after
    EXPECT_EQ(g_ran, (std::vector<std::string>{"late 1", "late 2"}));
    bridge_run_commands(nullptr);
}

TEST(Bridge, CheckStateNames)
{
    const char *want[] = {"none", "running", "done", "stale", "none", "none"};
    int codes[] = {0, 1, 2, 3, 7, -1};
    for (int i = 0; i < 6; i++) EXPECT_STREQ(bridge_check_state_name(codes[i]), want[i]) << codes[i];
}

TEST(Bridge, MailboxesHandOverTheirContent)
{
    drain();
    bridge_program(3, 5, "part.nc", nullptr);
    int32_t v = 0, prog = 0;
    char name[8], *text = nullptr;
    ASSERT_TRUE(bridge_take_program(&v, &prog, name, sizeof name, &text));
    EXPECT_EQ(v, 3);
    EXPECT_EQ(prog, 5);
    EXPECT_STREQ(name, "part.nc");
    ASSERT_NE(text, nullptr);
    EXPECT_STREQ(text, "");
    free(text);
    EXPECT_FALSE(bridge_take_program(&v, &prog, name, sizeof name, &text));

    bridge_restart(nullptr, nullptr, 4);
    char *t = (char *)1, *title = nullptr;
    int32_t number = 0;
    ASSERT_TRUE(bridge_take_restart(&t, &title, &number));
    EXPECT_EQ(t, nullptr);
    EXPECT_STREQ(title, "");
    EXPECT_EQ(number, 4);
    free(title);

    float pts[2][3] = {{1, 2, 3}, {4, 5, 6}};
    uint8_t kinds[2] = {0, 1};
    int32_t lines[2] = {1, 2};
    float lengths[2] = {0, 5};
    float issues[20][3] = {{7, 8, 9}};   // twenty given, sixteen kept
    bridge_preview(9, &pts[0][0], kinds, lines, lengths, 2, issues, 20);
    preview_copy_t c = {};
    ASSERT_TRUE(bridge_take_preview(&c));
    EXPECT_EQ(c.version, 9u);
    EXPECT_EQ(c.count, 2);
    EXPECT_EQ(c.pts[5], 6);
    EXPECT_EQ(c.n_issues, 16u);
    free(c.pts);
    free(c.kinds);
    free(c.lines);
    free(c.lengths);
}

// The simulation thread publishes and pushes while the window thread takes.
TEST(Bridge, PublishingAndTakingThreadsRunSideBySide)
{
    drain();
    std::atomic<bool> done{false};
    std::thread sim([&] {
        bridge_state_t s = at(0, 1);
        for (int i = 0; i < 1000; i++) {
            s.t = i / 30.0;
            s.job.acked = i / 7;
            bridge_publish(&s);
            path_sample_t p = {};
            p.t = i;
            bridge_sample(&p);
            bridge_line("note");
        }
        done = true;
    });
    bridge_state_t got;
    static path_sample_t ps[256];
    char line[64];
    double last_t = -1;
    bool ordered = true;
    while (!done) {
        if (bridge_take_state(&got)) {
            ordered &= got.t >= last_t;
            last_t = got.t;
        }
        bridge_take_samples(ps, 256);
        bridge_take_line(line, sizeof line);
        bridge_cmd_t c = {};
        c.kind = BRIDGE_JOB_START;
        bridge_command(&c);
    }
    sim.join();
    bridge_run_commands(nullptr);
    EXPECT_TRUE(ordered);
}

}  // namespace

// ---- the machine's events in the audit log ---------------------------------------------------------

namespace {

class BridgeAudit : public AuditTest {
protected:
    void SetUp() override
    {
        AuditTest::SetUp();
        drain();
        audit_init("window");
    }
};

// The window's snapshots, taken one after another, leave the machine's events in the log: the
// first only sets the baseline, the same snapshot twice nothing, a homing and a collision theirs.
TEST_F(BridgeAudit, TheSnapshotsTheWindowTakesLeaveTheMachinesEvents)
{
    bridge_state_t s = at(2.0, 1), got;
    s.mains = s.mcu = 1;
    s.collisions = 7;
    bridge_publish(&s);
    ASSERT_TRUE(bridge_take_state(&got));
    s.t = 2.5;
    s.homed = 7;
    s.collisions = 8;
    bridge_publish(&s);
    ASSERT_TRUE(bridge_take_state(&got));
    EXPECT_FALSE(bridge_take_state(&got));   // nothing new: nothing compared again
    std::vector<std::string> acts;
    for (auto &r : records())
        if (r.str("act").rfind("machine.", 0) == 0) acts.push_back(r.str("act") + " " + r.str("via"));
    EXPECT_EQ(acts, (std::vector<std::string>{"machine.homed window", "machine.collision window"}));
}

}  // namespace
