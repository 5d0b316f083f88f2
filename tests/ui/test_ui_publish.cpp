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
#include "stock/setup.h"
#include "stock/stock.h"
#include "stock/stock_cut.h"
#include "ui/bridge.h"
#include "ui/ui_binary.h"
#include "ui/ui_msg.h"
#include "ui/ui_output.h"
#include "ui/ui_publish.h"
#include "ui/ws.h"
#include "ws_peer.h"

namespace {

double g_publish_wall;
int64_t g_check;
bool g_answered;
double g_margin;

double wall(void) { return g_publish_wall; }
int64_t check(void) { return g_check; }
int answer(int64_t id, double *margin)
{
    if (id != 5 || !g_answered) return 0;
    *margin = g_margin;
    return 1;
}

struct Publish : ::testing::Test {
    void SetUp() override
    {
        char msg[300];
        run_wire();
        ASSERT_TRUE(plant_load_machine_text(builtin_archive().c_str(), msg, sizeof msg)) << msg;
        sim.now = 0;
        g_publish_wall = 100;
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

// The curves section of a version 2 frame: its columns and rows (time first, then one value a
// column). False without the section.
bool curves_of(const std::string &f, std::vector<int> *cols, std::vector<std::vector<float>> *rows)
{
    auto u16 = [&](size_t at) { return (int)((uint8_t)f[at] | (uint8_t)f[at + 1] << 8); };
    size_t at = 64 + (size_t)u16(60) * 36;
    while (at + 8 <= f.size()) {
        uint32_t len;
        memcpy(&len, f.data() + at + 4, 4);
        if (u16(at) == 3) {
            size_t body = at + 8;
            int c = u16(body), n = u16(body + 2);
            cols->clear();
            for (int k = 0; k < c; k++) cols->push_back((uint8_t)f[body + 4 + k]);
            size_t p = body + (4 + (size_t)c + 3) / 4 * 4;
            rows->clear();
            for (int r = 0; r < n; r++, p += 4 * (size_t)(c + 1)) {
                std::vector<float> row((size_t)c + 1);
                memcpy(row.data(), f.data() + p, row.size() * 4);
                rows->push_back(row);
            }
            return true;
        }
        at = (at + 8 + len + 3) / 4 * 4;
    }
    return false;
}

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
    g_publish_wall += 3;                      // 3 s of wall time without an answer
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
        g_publish_wall += dt;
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
    g_publish_wall += 1;
    ui_publish(1);
    EXPECT_FALSE(bridge_take_profile(&p));
}

// The window's workpiece: the view of a 20 x 10 x 10 mm block in cells of 0.2 mm over its own
// 0.1 mm, looked at every sixth publication and at once after a set-up change, and the fine
// detail the window asks for.
TEST_F(Publish, TheWindowGetsTheWorkpieceEverySixthPublicationAndTheDetailItAsks)
{
    bridge_attach();
    stock_view_cells(100);
    setup_spec_t blank = {};
    blank.kind = STOCK_KIND_BLOCK, blank.size[0] = 20, blank.size[1] = 10, blank.size[2] = 10;
    stock_pose_t pose = {100, 50, 0, -40};
    char msg[300];
    ASSERT_TRUE(stock_place(&blank, &pose, nullptr, msg, sizeof msg, 0.1)) << msg;
    stock_copy_t c = {};
    auto taken_after = [&](int publications) {
        for (int i = 0; i < publications; i++) ui_publish(1);
        return bridge_take_stock(&c);
    };
    ASSERT_TRUE(taken_after(1));   // the first publication looks at once
    EXPECT_EQ(std::vector<int>({c.nx, c.ny}), std::vector<int>({100, 50}));
    EXPECT_DOUBLE_EQ(c.cell, 0.2);
    EXPECT_DOUBLE_EQ(c.base_cell, 0.1);
    EXPECT_EQ(std::vector<double>({c.u0, c.v0, c.x0, c.y0, c.z0, c.height}),
              std::vector<double>({-10, -5, 100, 50, -40, 10}));
    EXPECT_EQ(c.detail, 0);
    EXPECT_EQ(c.top[0], 10.0f);
    EXPECT_EQ(c.bot[0], 0.0f);
    ASSERT_TRUE(c.cover && c.ptop && c.pfrac);
    EXPECT_EQ(c.cover[0], 255);
    EXPECT_EQ(c.part, 0);
    EXPECT_EQ(c.has_dev, 0);
    EXPECT_TRUE(std::isnan(c.dlo[0]));
    EXPECT_EQ(0, memcmp(c.color, setup_material_color(stock_mat.key), sizeof c.color));
    int32_t first = c.version;

    // A cut lands with the sixth publication, its line tag with it.
    cell_cut(10, 10, 4);
    stock_view_line(10, 10, (3u << 21) | 12);
    EXPECT_FALSE(taken_after(5));
    ASSERT_TRUE(taken_after(1));
    int k = 5 * 100 + 5;
    EXPECT_GT(c.version, first);
    EXPECT_EQ(c.top[k], 4.0f);
    EXPECT_EQ(c.cut[k] & 1, 1);
    EXPECT_EQ(c.tags[k], (3u << 21) | 12);
    EXPECT_EQ(c.ptop[k], 10.0f);   // the cell's other three workpiece cells stand uncut
    EXPECT_EQ(c.pfrac[k], (uint8_t)lround(255.0 * 3 / 4));

    // A set-up change looks at once; then six publications with nothing new store nothing.
    cell_cut(30, 10, 2);
    char out[300];
    EXPECT_FALSE(setup_command("{\"op\":\"flip\"}", out, sizeof out));   // refused, still a change
    ASSERT_TRUE(taken_after(1));
    EXPECT_EQ(c.top[5 * 100 + 15], 2.0f);
    EXPECT_FALSE(taken_after(6));

    // Fine detail: the window's request, answered with its serial at the sixth publication; again
    // only when the workpiece changes under it or the window asks for another.
    bridge_detail_t ask = {8, 6, 10, 8, 0.1, 3};
    bridge_detail_ask(&ask);
    stock_copy_t d = {};
    for (int i = 0; i < 5; i++) ui_publish(1);
    EXPECT_FALSE(bridge_take_stock_detail(&d));
    ui_publish(1);
    ASSERT_TRUE(bridge_take_stock_detail(&d));
    EXPECT_EQ(std::vector<int>({d.version, d.nx, d.ny, d.detail}), std::vector<int>({3, 10, 8, 1}));
    EXPECT_DOUBLE_EQ(d.cell, 0.1);
    EXPECT_DOUBLE_EQ(d.base_cell, 0);
    EXPECT_DOUBLE_EQ(d.u0, -10 + 0.8);
    EXPECT_EQ(d.top[(10 - 6) * 10 + 10 - 8], 4.0f);
    for (int i = 0; i < 6; i++) ui_publish(1);
    EXPECT_FALSE(bridge_take_stock_detail(&d));
    cell_cut(9, 7, 1);
    for (int i = 0; i < 6; i++) ui_publish(1);
    ASSERT_TRUE(bridge_take_stock_detail(&d));
    EXPECT_EQ(d.top[(7 - 6) * 10 + 9 - 8], 1.0f);
    ask.request = 4, ask.cols = 5;
    bridge_detail_ask(&ask);
    for (int i = 0; i < 6; i++) ui_publish(1);
    ASSERT_TRUE(bridge_take_stock_detail(&d));
    EXPECT_EQ(std::vector<int>({d.version, d.nx}), std::vector<int>({4, 5}));

    // The workpiece taken off: an empty view, once.
    stock_remove();
    ASSERT_TRUE(taken_after(6));
    EXPECT_EQ(std::vector<int>({c.nx, c.ny}), std::vector<int>({0, 0}));
    EXPECT_FALSE(taken_after(6));
    bridge_stock_free(&c);
    bridge_stock_free(&d);
    stock_view_cells(0);
}

// Curve subscriptions in binary frames: force alone every 0.1 s of virtual time (an unknown name
// ignored), or every column at the 0.01 s floor; a row older than the last sent by more than two
// intervals means time went back, and rows flow again at once.
TEST_F(Publish, BinaryCurvesComeAtEachClientsPaceAndAgainAfterTimeGoesBack)
{
    ASSERT_TRUE(ws_listen(0, false, nullptr, ui_on_message));
    Peer force(ws_port()), all(ws_port());
    join(force);
    join(all);
    force.send_all(frame(1, "{\"binary\":2,\"curves\":[\"force\",\"nope\"],\"curve_dt\":0.1}"));
    all.send_all(frame(1, "{\"binary\":2,\"curve_dt\":0.001}"));
    ASSERT_TRUE(force.pump([] { return ws_binary_clients_v(2) == 2; }));
    sim.now = SIM_HZ;   // the frame's times are relative to 1 s
    auto rows_from = [](double t0, int n) {
        for (int i = 0; i < n; i++) {
            curve_row_t r = {};
            r.v[0] = t0 + i * 0.01;
            r.v[5] = 100 + i;
            ui_binary_row(&r);
        }
        ui_publish_binary();
    };
    auto got = [](Peer &p, std::vector<int> *cols, std::vector<std::vector<float>> *rows) {
        std::string f;
        int op = 0;
        EXPECT_TRUE(p.pump([&] { return next_frame(p.got, f, &op); }));
        EXPECT_EQ(op, 2);
        EXPECT_TRUE(curves_of(f, cols, rows));
    };
    std::vector<int> cols;
    std::vector<std::vector<float>> rows;
    rows_from(0, 100);   // 0 .. 0.99 s
    got(force, &cols, &rows);
    EXPECT_EQ(cols, std::vector<int>{5});
    ASSERT_EQ(rows.size(), 10u);
    for (size_t i = 0; i < rows.size(); i++) {
        EXPECT_NEAR(rows[i][0], -1 + 0.1 * (double)i, 1e-5) << i;
        EXPECT_EQ(rows[i][1], 100 + 10 * (float)i) << i;
    }
    got(all, &cols, &rows);
    EXPECT_EQ(cols.size(), 14u);
    EXPECT_EQ(rows.size(), 100u);

    rows_from(0.3, 21);   // back to 0.3 .. 0.5 s
    got(force, &cols, &rows);
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_NEAR(rows[0][0], 0.3 - 1, 1e-5);
    EXPECT_NEAR(rows[2][0], 0.5 - 1, 1e-5);
    got(all, &cols, &rows);
    EXPECT_EQ(rows.size(), 21u);
}

}  // namespace
