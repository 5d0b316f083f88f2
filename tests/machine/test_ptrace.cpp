// The parameter trace: pattern scores, the points the loaders' reads leave, overrides, values.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/json.h"
#include "machine/ptrace.h"
#include "test_files.h"

TEST(Ptrace, PatternScores)
{
    const struct {
        const char *pattern, *path;
        int score;
    } cases[] = {
        {"axes[].switch.sn_mm/gap_mm/gap_design_mm/spot_r_cad_mm", "axes.2.switch.gap_mm.0", 4},
        {"axes[].switch.min/max", "axes.2.switch.gap_mm.0", 0},
        {"axes[].switch.min/max", "axes.0.switch.max", 4},
        {"axes[].switch", "axes.switch.min", 0},            // "[]" needs an index
        {"controller.board.links", "controller.board.links.uart.baud", 3},
        {"drives.motor.rated_*", "drives.motor.rated_current_a", 3},
        {"drives.motor.rated_*", "drives.motor.phase_r", 0},
        {"spindle.vfd.params", "spindle.vfd", 0},           // the path runs out
    };
    for (auto &c : cases) EXPECT_EQ(ptrace_score(c.pattern, c.path), c.score) << c.pattern << " " << c.path;
}

TEST(Ptrace, OnlyReadEntriesWithTheirProvenance)
{
    const char *text = R"({
        "axes": [{"switch": {"hyst_mm": 0.1, "min": 1}}, {"switch": {"hyst_mm": 0.1}}],
        "name": "say \"hi\"\\ now",
        "unread": 5,
        "provenance": {
            "axes[].switch.hyst_mm/response_ms": {"source": "datasheet", "uncertainty": "typical \"values\""},
            "axes[].switch": {"source": "cad"},
            "unread": {"source": "design"}
        }
    })";
    char err[200];
    json_node *root = json_parse(text, err, sizeof err);
    ASSERT_NE(root, nullptr) << err;
    json_num(json_path(root, "axes.0.switch.hyst_mm"), 0);
    json_num(json_path(root, "axes.1.switch.hyst_mm"), 0);
    json_str(json_get(root, "name"), "");
    const char *overrides[] = {"axes.0.switch.hyst_mm=0.2"};
    ptrace_collect(root, overrides, 1);
    json_free(root);

    TempDir dir;
    std::string path = dir / "params.json";
    ASSERT_TRUE(ptrace_write(path.c_str()));
    std::vector<uint8_t> bytes = file_bytes(path);
    std::string got(bytes.begin(), bytes.end());
    EXPECT_EQ(got,
              "{\"params\": [\n"
              " {\"path\": \"axes.0.switch.hyst_mm\", \"value\": 0.1, \"in_use\": true, \"feeds\": [\"sensors\"], "
              "\"source\": \"measured\", \"pattern\": \"axes[].switch.hyst_mm/response_ms\", \"uncertainty\": "
              "\"typical \\\"values\\\"\", \"set\": true},\n"
              " {\"path\": \"axes.1.switch.hyst_mm\", \"value\": 0.1, \"in_use\": true, \"feeds\": [\"sensors\"], "
              "\"source\": \"datasheet\", \"pattern\": \"axes[].switch.hyst_mm/response_ms\", \"uncertainty\": "
              "\"typical \\\"values\\\"\", \"set\": false},\n"
              " {\"path\": \"name\", \"value\": \"say 'hi'' now\", \"in_use\": true, \"feeds\": [], \"source\": \"none\", "
              "\"pattern\": \"\", \"uncertainty\": \"\", \"set\": false}\n"
              "]}\n");
    param_counts_t c;
    ptrace_counts(&c);
    EXPECT_EQ(c.in_use, 3);
    EXPECT_EQ(c.measured, 1);
    EXPECT_EQ(c.set, 1);
    EXPECT_FALSE(ptrace_write((dir / "none/params.json").c_str()));
}
