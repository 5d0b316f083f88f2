// Publishing without a running twin: virtual time is moved by hand, the wall clock and the
// chatter answers come from the test, and what goes out is read from the bridge or a browser.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "board/lstat.h"
#include "entry/run.h"
#include "foundation/json.h"
#include "machine/plant.h"
#include "machine_util.h"
#include "sim/sim.h"
#include "stock/stock.h"
#include "ui/bridge.h"
#include "ui/ui_binary.h"
#include "ui/ui_output.h"
#include "ui/ui_publish.h"
#include "ui/ws.h"
#include "ws_peer.h"

namespace {

double g_wall;
int64_t g_check;
bool g_answered;
double g_margin;

double wall(void) { return g_wall; }
int64_t check(void) { return g_check; }
int answer(int64_t id, double *margin)
{
    if (id != 5 || !g_answered) return 0;
    *margin = g_margin;
    return 1;
}

void ignore(const char *, size_t) {}

struct Publish : ::testing::Test {
    void SetUp() override
    {
        char msg[300];
        run_wire();
        ASSERT_TRUE(plant_load_machine_text(builtin_archive().c_str(), msg, sizeof msg)) << msg;
        sim.now = 0;
        g_wall = 100;
        g_check = 0;
        g_answered = false;
        ui_publish_forget();
        ui_publish_test_hooks(wall, answer, check);
    }
    void TearDown() override
    {
        ui_publish_test_hooks(nullptr, nullptr, nullptr);
        stock.active = stock.cutting = 0;
        ws_close_all();
    }
    // ui_sample after every 2 ms slice up to t seconds.
    void run_to(double t)
    {
        while ((double)sim.now / SIM_HZ < t - 1e-9) {
            sim.now += 48000;
            ui_sample();
        }
    }
};

std::vector<std::string> types(Peer &p, std::vector<std::string> *payloads = nullptr)
{
    for (int i = 0; i < 20; i++) ws_poll(), p.take();
    std::vector<std::string> out;
    std::string payload;
    int op;
    while (next_frame(p.got, payload, &op)) {
        if (op != 1) continue;
        json_node *n = json_parse(payload.c_str(), nullptr, 0);
        EXPECT_TRUE(n) << payload.substr(0, 200);
        out.push_back(json_str(json_get(n, "type"), ""));
        json_free(n);
        if (payloads) payloads->push_back(payload);
    }
    return out;
}

}   // namespace

TEST_F(Publish, AStandingToolGivesNoSamplesAndARowEveryHalfSecond)
{
    bridge_attach();
    run_to(2.0);
    path_sample_t s[64];
    curve_row_t r[64];
    EXPECT_EQ(bridge_take_samples(s, 64), 1);   // where it stands, once
    int n = bridge_take_curve(r, 64);
    ASSERT_EQ(n, 4);
    for (int i = 1; i < n; i++) {
        EXPECT_GE(r[i].v[0] - r[i - 1].v[0], 0.5 - 1e-9) << i;
        EXPECT_LT(r[i].v[0] - r[i - 1].v[0], 0.515) << i;   // rows are looked at every 10 ms
    }
}

TEST_F(Publish, ARowWhoseMarginComesLateGoesOutWithoutItAndIsPatched)
{
    bridge_attach();
    stock.active = stock.cutting = 1;
    g_check = 5;
    run_to(0.01);
    curve_row_t r[8];
    path_sample_t s[8];
    curve_patch_t patch[8];
    EXPECT_EQ(bridge_take_curve(r, 8), 0);    // waiting for the answer
    EXPECT_EQ(bridge_take_samples(s, 8), 0);
    g_check = 0;
    g_wall += 3;                              // 3 s of wall time without an answer
    run_to(0.012);
    ASSERT_GE(bridge_take_curve(r, 8), 1);
    EXPECT_TRUE(std::isnan(r[0].v[9]));
    double t = r[0].v[0];
    EXPECT_EQ(bridge_take_curve_patch(patch, 8), 0);
    g_answered = true;
    g_margin = 0.7;
    run_to(0.014);
    ASSERT_EQ(bridge_take_curve_patch(patch, 8), 1);
    EXPECT_EQ(patch[0].t, t);
    EXPECT_EQ(patch[0].value, 0.7);
}

TEST_F(Publish, WithNoListenerNothingAccumulatesAndANewcomerGetsTheIntroductionInOrder)
{
    if (bridge_attached()) GTEST_SKIP() << "an earlier test of this process attached the window's bridge";
    run_to(1.0);   // nobody listens
    ASSERT_TRUE(ws_listen(0, false, nullptr, ignore));
    Peer p(ws_port());
    join(p);
    ui_publish(1);
    std::vector<std::string> payloads;
    std::vector<std::string> got = types(p, &payloads);
    std::vector<std::string> want = {"state", "locale", "texts", "curves", "preview", "program", "fixture"};
    ASSERT_GE(got.size(), want.size());
    EXPECT_EQ(std::vector<std::string>(got.begin(), got.begin() + (long)want.size()), want);
    json_node *state = json_parse(payloads[0].c_str(), nullptr, 0);
    ASSERT_TRUE(state);
    EXPECT_EQ(json_get(state, "path")->count, 0u);
    EXPECT_EQ(json_get(state, "curve")->count, 0u);
    json_free(state);
    // from now on the browser listens: the samples and rows of the next slices come with the state
    sim.now += 48000;
    ui_sample();
    ui_publish(1);
    payloads.clear();
    got = types(p, &payloads);
    ASSERT_EQ(got, std::vector<std::string>{"state"});   // nothing new to introduce
    state = json_parse(payloads[0].c_str(), nullptr, 0);
    EXPECT_EQ(json_get(state, "path")->count, 1u);
    EXPECT_EQ(json_get(state, "curve")->count, 1u);
    json_free(state);
}

TEST_F(Publish, CurveNamesAndKinds)
{
    const char *unit = "x";
    EXPECT_STREQ(ui_curve_name(15, &unit), "");
    EXPECT_STREQ(unit, "");
    EXPECT_STREQ(ui_curve_name(5, &unit), "Cutting force");
    EXPECT_STREQ(ui_curve_name(4, &unit), "Spindle load");
    EXPECT_STREQ(unit, "%");
    EXPECT_EQ(ui_curve_qty(5), 6);
    EXPECT_EQ(ui_curve_qty(4), -1);
    EXPECT_EQ(ui_curve_qty(15), -1);
}

TEST_F(Publish, AFrameIsKR5FWithA64ByteHeaderAndNoEventsSection)
{
    ASSERT_TRUE(ws_listen(0, false, nullptr, [](const char *, size_t) { ws_want_binary(2); }));
    Peer p(ws_port());
    join(p);
    p.send_all(frame(1, "{\"binary\":2}"));
    for (int i = 0; i < 20 && ws_binary_clients_v(2) == 0; i++) ws_poll();
    ASSERT_EQ(ws_binary_clients_v(2), 1);
    run_to(0.1);
    ui_publish_binary();
    for (int i = 0; i < 20; i++) ws_poll(), p.take();
    std::string f;
    int op = 0;
    ASSERT_TRUE(next_frame(p.got, f, &op));
    ASSERT_EQ(op, 2);
    ASSERT_GE(f.size(), 64u);
    EXPECT_EQ(f.substr(0, 4), "KR5F");
    EXPECT_EQ((uint8_t)f[4] | (uint8_t)f[5] << 8, 2);
    EXPECT_EQ((uint8_t)f[6] | (uint8_t)f[7] << 8, 64);
    size_t samples = (uint8_t)f[60] | (uint8_t)f[61] << 8;
    EXPECT_EQ((uint8_t)f[62] | (uint8_t)f[63] << 8, 0);   // version 2: rows go in section 3
    size_t at = 64 + samples * 36;
    std::vector<int> sections;
    while (at + 8 <= f.size()) {
        int type = (uint8_t)f[at] | (uint8_t)f[at + 1] << 8;
        uint32_t len;
        memcpy(&len, f.data() + at + 4, 4);
        sections.push_back(type);
        at += 8 + len;
        at = (at + 3) / 4 * 4;
    }
    EXPECT_EQ(at, f.size());
    EXPECT_EQ(sections, (std::vector<int>{1, 3}));
}

// The window's profile: at once when the statistics change, every half second while they are
// collected, and not again once they are kept.
TEST_F(Publish, ProfileFollowsTheLineStatistics)
{
    bridge_attach();
    bridge_profile_t p;
    while (bridge_take_profile(&p)) free(p.lines);
    lstat_begin(9, 3);
    lstat_parser((int32_t)(9u << 21 | 2));
    sim.now += 10 * SIM_MS;
    ui_publish(1);
    ASSERT_TRUE(bridge_take_profile(&p));
    EXPECT_EQ(p.max_line, 3);
    EXPECT_EQ(p.running, 1);
    EXPECT_FLOAT_EQ(p.lines[2].t, 0.01f);
    free(p.lines);
    std::vector<int> taken;
    for (double dt : {0.1, 0.5}) {
        g_wall += dt;
        ui_publish(1);
        taken.push_back(bridge_take_profile(&p));
        if (taken.back()) free(p.lines);
    }
    EXPECT_EQ(taken, (std::vector<int>{0, 1}));
    lstat_end(1);
    ui_publish(1);
    ASSERT_TRUE(bridge_take_profile(&p));
    EXPECT_EQ(p.running, 0);
    EXPECT_EQ(p.complete, 1);
    free(p.lines);
    g_wall += 1;
    ui_publish(1);
    EXPECT_FALSE(bridge_take_profile(&p));
}
