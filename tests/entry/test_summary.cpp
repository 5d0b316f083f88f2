// The run summary: its layout and the values of the groups that are built.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "entry/summary.h"
#include "foundation/json.h"
#include "machine/machine.h"
#include "session/sender.h"
#include "sim/nvs_emu.h"
#include "sim/sim.h"
#include "sim/sim_link.h"
#include "sim/sim_link.h"
#include "sim/trace.h"

namespace {

std::string summary_text(double wall_s)
{
    FILE *f = tmpfile();
    summary_write(f, wall_s);
    std::string text;
    rewind(f);
    for (int c; (c = fgetc(f)) != EOF;) text += (char)c;
    fclose(f);
    return text;
}

std::vector<std::string> lines_of(const std::string &text)
{
    std::vector<std::string> lines;
    size_t at = 0;
    for (size_t nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1)
        lines.push_back(text.substr(at, nl - at));
    return lines;
}

}  // namespace

TEST(Summary, OneGroupALineWithTheLastWithoutComma)
{
    trace_init();
    std::string text = summary_text(1.0);
    std::vector<std::string> lines = lines_of(text);
    ASSERT_GE(lines.size(), 4u);
    EXPECT_EQ(lines.front(), "{");
    EXPECT_EQ(lines.back(), "}");
    for (size_t i = 1; i + 1 < lines.size(); i++) {
        // The parameter trace's group goes on with its predictions on a deeper-indented line.
        bool goes_on = lines[i].rfind("    \"predictions\": ", 0) == 0 && lines[i - 1].rfind("  \"params\": ", 0) == 0;
        EXPECT_TRUE(lines[i].rfind("  \"", 0) == 0 || goes_on) << lines[i];
        EXPECT_EQ(lines[i].back() == ',', i + 2 < lines.size()) << lines[i];
    }
    EXPECT_EQ(lines[lines.size() - 2].rfind("  \"hash\": {\"steps\": \"", 0), 0u);

    char err[200];
    json_node *root = json_parse(text.c_str(), err, sizeof err);
    ASSERT_NE(root, nullptr) << err << "\n" << text;
    json_free(root);
}

TEST(Summary, ValuesOfTheRun)
{
    sim_rec kept = sim;
    sim.now = 2 * SIM_HZ;
    sim.busy_ticks = SIM_HZ / 2;
    sim.resumes = 7;
    sim.powered = 0;
    board_cfg.present = 0;
    char err[200];
    ASSERT_TRUE(sim_link_choose("uart", nullptr, 0, err, sizeof err, 0)) << err;   // whatever ran before
    ASSERT_TRUE(nvs_emu_write_through("/tmp/a \"quoted\" name.nvs"));
    sender_stats = {};
    sender_stats.lines_sent = 3;
    strcpy(sender_stats.last_alarm, "ALARM:1");

    struct Case { double wall_s; const char *speed; } cases[] = {{0.5, "4.0"}, {0, "0.0"}, {-1, "0.0"}};
    for (auto &c : cases) {
        std::string text = summary_text(c.wall_s);
        EXPECT_NE(text.find(std::string("\"sim_s\": 2.000000, \"wall_s\": ") +
                            (c.wall_s == 0.5 ? "0.500" : c.wall_s == 0 ? "0.000" : "-1.000") +
                            ", \"speed_x\": " + c.speed + ",\n"), std::string::npos) << text;
        EXPECT_NE(text.find("\"tick_hz\": 24000000, \"board\": \"generic\", \"link\": \"uart\", \"engine\": \"kernel\""),
                  std::string::npos) << text;
        EXPECT_NE(text.find("\"fg\": {\"busy_s\": 0.500000, \"busy_pct\": 25.000, "), std::string::npos) << text;
        EXPECT_NE(text.find("\"fg_resumes\": 7, "), std::string::npos) << text;
        EXPECT_NE(text.find("\"through\": \"/tmp/a \\\"quoted\\\" name.nvs\"}"), std::string::npos) << text;
        EXPECT_NE(text.find("\"controller\": false, \"cold_starts\": "), std::string::npos) << text;
        EXPECT_NE(text.find("\"underruns\": 0, \"lines_sent\": 3, "), std::string::npos) << text;
        EXPECT_NE(text.find("\"last_alarm\": \"ALARM:1\", \"last_status\": \"\",\n"), std::string::npos) << text;
    }
    nvs_emu_write_through(nullptr);
    EXPECT_NE(summary_text(1).find("\"through\": null}"), std::string::npos);
    sim = kept;
}

// Texts the controller or the machine wrote reach the summary as JSON strings, whatever they hold.
TEST(Summary, TextsAreJsonStrings)
{
    sender_stats = {};
    strcpy(sender_stats.last_alarm, "ALARM:9 \"quoted\" \\ back");
    strcpy(sender_stats.last_status, "<Idle|\x01\t>");
    std::string text = summary_text(1);
    char err[200];
    json_node *root = json_parse(text.c_str(), err, sizeof err);
    ASSERT_NE(root, nullptr) << err << "\n" << text;
    EXPECT_STREQ(json_str(json_get(root, "last_alarm"), ""), sender_stats.last_alarm);
    EXPECT_STREQ(json_str(json_get(root, "last_status"), ""), sender_stats.last_status);
    EXPECT_EQ(json_get(root, "pos_why")->count, 3u);
    json_free(root);
    sender_stats = {};
}
