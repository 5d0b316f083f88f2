// The parameter trace: pattern scores, the points the loaders' reads leave, overrides, values,
// and which entries are in use as the run is set up.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "entry/run.h"
#include "foundation/json.h"
#include "machine/ptrace.h"
#include "machine_util.h"
#include "stock/material.h"
#include "stock/setup.h"
#include "stock/stock.h"
#include "test_files.h"

// Tests the parameter trace, which records the archive entries that the loaders actually read.
// ptrace_score scores a provenance pattern against a dotted path. ptrace_collect takes a parsed
// tree and overrides after the reads, ptrace_write writes the entries to params.json, and
// ptrace_counts tallies them. in_use_after loads an archive, and can place a stock block, inside
// in_child; it then reads the in_use flags back from the written trace.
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
    // The tree has two hyst_mm reads, one min that is never read, a string holding a quote and a
    // backslash, an unread entry named in provenance, and two patterns that both cover hyst_mm.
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
    // Only entries read through the json calls enter the trace, so "unread" and axes.0.switch.min
    // stay out of it.
    json_num(json_path(root, "axes.0.switch.hyst_mm"), 0);
    json_num(json_path(root, "axes.1.switch.hyst_mm"), 0);
    json_str(json_get(root, "name"), "");
    // The override marks axes.0's hyst_mm as set and gives it the source "measured" in the output.
    const char *overrides[] = {"axes.0.switch.hyst_mm=0.2"};
    ptrace_collect(root, overrides, 1);
    json_free(root);

    TempDir dir;
    std::string path = dir / "params.json";
    ASSERT_TRUE(ptrace_write(path.c_str()));
    std::vector<uint8_t> bytes = file_bytes(path);
    std::string got(bytes.begin(), bytes.end());
    // hyst_mm takes the longer pattern (score 4) over "axes[].switch", and its quotes are escaped
    // in the output. The quotes and backslash of name come out as apostrophes, and with no pattern
    // its source is "none".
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
    // All three listed entries are in use; only the overridden one is measured and set.
    EXPECT_EQ(c.in_use, 3);
    EXPECT_EQ(c.measured, 1);
    EXPECT_EQ(c.set, 1);
    // A directory that does not exist makes ptrace_write fail.
    EXPECT_FALSE(ptrace_write((dir / "none/params.json").c_str()));
}

// ---- in use as the run is set up -------------------------------------------------------------------

namespace {

// Whether each traced entry is in use, after a load of the archive text and, when a material is
// named, a block of it placed on the table: "path=0|1" lines for the paths beginning with one
// of the prefixes, or what went wrong.
std::string in_use_after(const std::string &archive, const char *material, std::vector<std::string> prefixes)
{
    return in_child([&] {
        run_wire();
        std::string msg = load(archive);
        if (!msg.empty()) return msg;
        if (material) {
            const material_t *m = setup_material(material);
            if (!m) return std::string("no material ") + material;
            setup_spec_t blank = {};
            blank.kind = STOCK_KIND_BLOCK;
            // A 40 × 30 × 10 block of the named material is placed at pose {100, 75, 0, 0} before
            // the trace is written.
            blank.size[0] = 40, blank.size[1] = 30, blank.size[2] = 10;
            stock_pose_t pose = {100, 75, 0, 0};
            char err[300];
            if (!stock_place(&blank, &pose, &m->mat, err, sizeof err, 1)) return std::string(err);
        }
        TempDir dir;
        std::string path = dir / "params.json";
        if (!ptrace_write(path.c_str())) return std::string("the trace was not written");
        std::vector<uint8_t> bytes = file_bytes(path);
        std::string text(bytes.begin(), bytes.end()), out;
        json_node *root = json_parse(text.c_str(), nullptr, 0);
        json_node *points = json_get(root, "params");
        for (size_t i = 0; points && i < points->count; i++) {
            std::string p = json_str(json_get(points->items[i], "path"), "");
            for (auto &pre : prefixes)
                if (p.rfind(pre, 0) == 0)
                    out += p + "=" + (json_get(points->items[i], "in_use")->flag ? "1" : "0") + "\n";
        }
        json_free(root);
        return out;
    });
}

}  // namespace

TEST(Ptrace, TheDynamicThermalEntriesAreInUseOnlyWithThatModelOn)
{
    auto with = [](bool errors, bool dynamic) {
        std::string a = builtin_archive();
        const std::string on = "\"accuracy\": {\n    \"enabled\": ", dyn = "\"dynamic\": {\n        \"enabled\": ";
        // 5 is the length of "false", so that word alone is replaced; if the archive text lacks
        // the pattern, find gives npos and replace throws std::out_of_range.
        a.replace(a.find(on + "false"), on.size() + 5, on + (errors ? "true" : "false"));
        a.replace(a.find(dyn + "false"), dyn.size() + 5, dyn + (dynamic ? "true" : "false"));
        return a;
    };
    struct {
        bool errors, dynamic;
        const char *want;
    } cases[] = {
        {true, true, "accuracy.thermal.dynamic.enabled=1\n"},
        {true, false, "accuracy.thermal.dynamic.enabled=0\n"},
        {false, true, "accuracy.thermal.dynamic.enabled=0\n"},   // the dynamic model rides on the error model
    };
    for (auto &c : cases)
        EXPECT_EQ(in_use_after(with(c.errors, c.dynamic), nullptr, {"accuracy.thermal.dynamic.enabled"}), c.want)
            << c.errors << c.dynamic;
}

TEST(Ptrace, OnlyTheMaterialOnTheTableIsInUse)
{
    // Of the three cutting materials, only 7075-T6, at index 1, is on the table, so it alone is in
    // use.
    std::string got = in_use_after(builtin_archive(), "7075-T6", {"cutting.materials.0.key", "cutting.materials.1.key",
                                                                 "cutting.materials.2.key"});
    EXPECT_EQ(got, "cutting.materials.0.key=0\ncutting.materials.1.key=1\ncutting.materials.2.key=0\n");
    got = in_use_after(builtin_archive(), nullptr, {"cutting.materials.1.key"});
    EXPECT_EQ(got, "cutting.materials.1.key=0\n");   // no workpiece: no material in use
}
