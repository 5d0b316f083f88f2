// The probing and reports models without a window: the cycle's choices and arguments sent to a
// scripted tool host, typed fields, a cycle's result made into the zero line, the summary chip.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/bridge.h"
#include "foundation/json.h"
#include "foundation/plat.h"
#include "studio/sgn.h"
#include "studio_setup/studio_probe.h"
#include "studio_setup/studio_reports.h"
#include "ui/bridge.h"

namespace {

std::mutex spt_lock;
std::vector<std::string> spt_calls;
std::string spt_answer;

bool spt_call(ai_session *, const char *name, const json_node *args, jb_buf *out, ai_progress_fn, const void *,
              std::atomic<int> *, char *, size_t)
{
    jb_buf a = {};
    jb_json(&a, args);
    {
        std::lock_guard<std::mutex> g(spt_lock);
        spt_calls.push_back(std::string(name) + " " + (a.text ? a.text : ""));
    }
    jb_free(&a);
    jb_puts(out, spt_answer.c_str());
    return true;
}

void spt_wait()
{
    for (int i = 0; i < 5000 && sgn_tool_busy(); i++) {
        sgn_poll();
        if (sgn_tool_busy()) plat_sleep(0.001);
    }
    sgn_poll();
}

std::string spt_canon(const char *json)
{
    json_node *n = json_parse(json, nullptr, 0);
    jb_buf b = {};
    jb_json(&b, n);
    std::string s = b.text ? b.text : "";
    jb_free(&b);
    json_free(n);
    return s;
}

}  // namespace

TEST(StudioProbe, PointsFollowTheCycle)
{
    spr_set_cycle(1);
    EXPECT_EQ(spr_panel()->points, 2);
    spr_set_points(true);
    EXPECT_EQ(spr_panel()->points, 3);
    spr_set_cycle(0);
    spr_set_points(true);
    EXPECT_EQ(spr_panel()->points, 2);
    spr_set_points(false);
}

TEST(StudioProbe, BadDepthBlocksAndEmptyingClearsIt)
{
    spr_set_cycle(0);
    spr_set_field(0, "abc");
    EXPECT_TRUE(spr_panel()->fields[0].bad);
    EXPECT_STRNE(spr_panel()->fields[0].reason, "");
    spr_update(nullptr);
    EXPECT_FALSE(spr_panel()->ready);
    EXPECT_STREQ(spr_panel()->fields[0].text, "abc");
    spr_set_field(0, "");
    EXPECT_FALSE(spr_panel()->fields[0].bad);
    spr_set_field(0, "3");
}

TEST(StudioProbe, CornerResultMakesTheZeroLine)
{
    sgn_host_t h = {nullptr, nullptr, nullptr, spt_call};
    sgn_init(&h);
    bridge_attach();
    spt_calls.clear();
    spr_set_cycle(1);
    bridge_state_t s = {};
    snprintf(s.tool_spec, sizeof s.tool_spec, "probe 2 L30");
    snprintf(s.state, sizeof s.state, "Idle");
    s.homed = 7;
    s.ctl.wcs = 1;
    s.ctl.g92[0] = 1;
    spr_visible(true);
    spr_update(&s);
    EXPECT_STREQ(spr_panel()->probe_title, "Touch probe Ø2 · L30");
    spt_answer = R"({"structuredContent":{"result":{"x":31.2,"y":18.4},"work":{}}})";
    ASSERT_TRUE(spr_start());
    spt_wait();
    ASSERT_EQ(spt_calls.size(), 1u);
    EXPECT_EQ(spr_panel()->stage, 2);
    ASSERT_NE(spr_zero(), nullptr);
    EXPECT_STREQ(spr_panel()->zero_line, "G10 L2 P2 X30.2 Y18.4");
    spr_zero_check(0, false);
    spr_zero_check(1, false);
    EXPECT_STREQ(spr_panel()->zero_line, "");
    EXPECT_FALSE(spr_zero_apply());
    spr_again();
    spt_answer = "not json";
    ASSERT_TRUE(spr_start());
    spt_wait();
    EXPECT_EQ(spr_panel()->stage, 3);
    EXPECT_STRNE(spr_panel()->fail_text, "");
    spr_again();
    sgn_end();
}

TEST(StudioProbe, CalibrationBallHook)
{
    const char *m = spr_test_cal_ball();
    EXPECT_EQ(m, nullptr) << m;
}

TEST(StudioReports, Chips)
{
    struct {
        int c, ok, out, nj;
        const char *text;
        bool bad, warn;
    } cases[] = {
        {7, 5, 2, 0, "2 out of tolerance", true, false},
        {6, 4, 0, 2, "2 not judged in the twin", false, true},
        {6, 5, 0, 0, "5 of 6 within tolerance", false, true},
        {1, 1, 0, 0, "all within tolerance", false, false},
        {0, 0, 0, 0, "", false, false},
    };
    for (auto &c : cases) {
        char buf[80];
        bool bad, warn;
        srt_test_chip(c.c, c.ok, c.out, c.nj, buf, sizeof buf, &bad, &warn);
        EXPECT_STREQ(buf, c.text);
        EXPECT_EQ(bad, c.bad) << c.text;
        EXPECT_EQ(warn, c.warn) << c.text;
    }
}

TEST(StudioReports, ArgumentsAndAnswers)
{
    char buf[300];
    srt_args(0, buf, sizeof buf);
    EXPECT_EQ(spt_canon(buf), spt_canon(R"({"inspection":"last","format":"both"})"));
    srt_read("a\"b.nc");
    srt_args(1, buf, sizeof buf);
    json_node *n = json_parse(buf, nullptr, 0);
    ASSERT_NE(n, nullptr) << buf;
    EXPECT_STREQ(json_str(json_get(n, "program")), "a\"b.nc");
    json_free(n);
    EXPECT_TRUE(srt_result_file(1, R"({"structuredContent":{"file":"/r/x.html"}})", buf, sizeof buf));
    EXPECT_STREQ(buf, "/r/x.html");
    EXPECT_FALSE(srt_result_file(0, "nope", buf, sizeof buf));
}
