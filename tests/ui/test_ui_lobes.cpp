// The stability lobe diagram: the default slot with no cut yet, the speed axis from the spindle's
// range, limits that are not finite, the browsers' message and the window's command.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "foundation/json.h"
#include "machine_util.h"
#include "stock/stock.h"
#include "ui/bridge.h"
#include "ui/ui_cmd.h"
#include "ui/ui_lobes.h"

namespace {

// Dynamics with the spindle's range given; Kt = 0 gives no limit anywhere, quickly.
void load_dynamics(const char *range)
{
    // The range text is spliced in unquoted, so each case must pass a JSON array. With ktc_n_mm2
    // at 0 no depth limit is finite, which keeps the diagram quick to compute.
    std::string text = std::string(R"({"cutting":{"ktc_n_mm2":0,"compliance":{},"dynamics":{"structure_fn_hz":[185,230],)") +
                       R"("tool_fn_hz":2600,"rpm_range":)" + range + "}}}";
    char err[200];
    json_node *root = json_parse(text.c_str(), err, sizeof err);
    // A fatal assertion here leaves only this helper, so the calling test carries on with whatever
    // stock was loaded before.
    ASSERT_NE(root, nullptr) << err;
    stock_load(root);
    json_free(root);
    char msg[200];
    ASSERT_TRUE(stock_set_tool("flat 6 n2", msg, sizeof msg)) << msg;
}

}   // namespace

TEST(UiLobes, DefaultSlotOverTheSpindlesRange)
{
    // The inverted [2500,2000] keeps its low end but falls back to 24000 for the high end, while
    // [0,0] takes both defaults, 6000 and 24000. At a step of 100, the n points reach rpm0 + (n -
    // 1) * 100: 4000 + 220 * 100 = 26000 in the first case and 18000 + 120 * 100 = 30000 in the
    // second.
    struct {
        const char *range;
        double low, high, rpm0;
        int n;
    } cases[] = {{"[0,0]", 6000, 24000, 4000, 221}, {"[20000,29000]", 20000, 29000, 18000, 121},
                 {"[2500,2000]", 2500, 24000, 1000, 251}};
    for (auto &c : cases) {
        // Each case loads the dynamics anew, so nothing of the previous range is left.
        load_dynamics(c.range);
        bridge_lobes_t lb;
        ui_lobes(&lb);
        EXPECT_EQ(lb.from_cut, 0);
        EXPECT_STREQ(lb.tool, "flat 6 n2");
        EXPECT_EQ(lb.ae, 6);
        EXPECT_EQ(lb.ap, 1);
        EXPECT_EQ(lb.rpm_now, 18000);   // no controller runs
        EXPECT_EQ(lb.rpm_range[0], c.low) << c.range;
        EXPECT_EQ(lb.rpm_range[1], c.high) << c.range;
        EXPECT_EQ(lb.rpm0, c.rpm0) << c.range;
        EXPECT_EQ(lb.step, 100);
        EXPECT_EQ(lb.n_zoa, c.n) << c.range;
        // This is an ASSERT so that index 12 below is never read past a shorter list. The first
        // and last td speeds are the range's two ends.
        ASSERT_EQ(lb.n_td, 13);
        EXPECT_EQ(lb.td_rpm[0], c.low);
        EXPECT_EQ(lb.td_rpm[12], c.high);
        EXPECT_EQ(lb.td_ap[6], 1000);   // no finite limit
        EXPECT_EQ(lb.zoa[c.n - 1], 1000);
    }
}

TEST(UiLobes, MessageEscapesItsTextsAndIsNeverCut)
{
    bridge_lobes_t lb = {};
    size_t len;
    // A zeroed diagram has no zoa points, and then no message is made at all.
    EXPECT_EQ(ui_lobes_json(&lb, &len), nullptr);   // no points, no message
    strcpy(lb.tool, "flat 6 \"n2\"");
    strcpy(lb.material, "a\\b");
    lb.n_zoa = 400, lb.n_td = 13;
    for (float &z : lb.zoa) z = 3e38f;   // 44 characters each: beyond 16 KiB in all
    char *text = ui_lobes_json(&lb, &len);
    ASSERT_NE(text, nullptr);
    // The text is longer than 16384 bytes, yet the parse below still finds all 400 values, so it
    // is not cut at that size.
    EXPECT_GT(len, 16384u);
    char err[200];
    json_node *root = json_parse(text, err, sizeof err);
    ASSERT_NE(root, nullptr) << err;
    EXPECT_STREQ(json_str(json_get(root, "tool"), ""), "flat 6 \"n2\"");
    EXPECT_STREQ(json_str(json_get(root, "material"), ""), "a\\b");
    EXPECT_EQ(json_get(root, "zoa")->count, 400u);
    EXPECT_EQ(json_get(root, "td")->count, 13u);
    json_free(root);
    // The caller releases the message with free.
    free(text);
}

TEST(UiLobes, WindowCommandStoresEvenAnEmptyDiagram)
{
    EXPECT_EQ(in_child([] {
                  bridge_attach();
                  json_node *root = json_parse(R"({"cutting":{}})", nullptr, 0);
                  stock_load(root);
                  json_free(root);
                  bridge_cmd_t c = {};
                  c.kind = (bridge_cmd_kind_t)16;
                  exec_command(&c);
                  bridge_lobes_t lb;
                  // It is set to 7 first, so a take that touches nothing can be told apart from an
                  // empty diagram that was really stored.
                  lb.n_zoa = 7;
                  if (!bridge_take_lobes(&lb)) return std::string("nothing stored");
                  return lb.n_zoa == 0 ? std::string() : "points " + std::to_string(lb.n_zoa);
              }),
              "");
}
