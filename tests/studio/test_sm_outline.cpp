// The program outline: sections from comments and from the generator's report, layers, the rows
// record and its window, the toolpath legend and the pass kinds.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fail_alloc.h"
#include "foundation/i18n.h"
#include "studio/sm_private.h"
#include "studio/studio_info.h"
#include "studio_fixture.h"

namespace {

// The labels of the section rows, nothing marked.
std::vector<std::string> outline_section_rows(const char *text)
{
    studio_fresh(false);
    sm_program("p.nc", text);
    outline_rows();
    std::vector<std::string> out;
    const sm_outline_t *o = sm_outline();
    for (int i = 0; i < o->row_count; i++)
        if (o->rows[i].kind == 1) out.push_back(o->rows[i].label);
    return out;
}

std::string outline_at(int32_t line)
{
    char buf[160];
    return outline_where_z(line, true, buf, sizeof buf);
}

// A program of n short sections after a first code line: "(op k)" then one move each.
std::string many_sections(int n)
{
    std::string t = "G0 X0\n";
    for (int k = 1; k <= n; k++) t += "(op " + std::to_string(k) + ")\nG1 X" + std::to_string(k) + "\n";
    return t;
}

std::string report(const std::string &gcode, const std::string &ops)
{
    std::string esc;
    for (char c : gcode) esc += c == '\n' ? std::string("\\n") : std::string(1, c);
    return "{\"structuredContent\":{\"gcode\":\"" + esc + "\",\"operations\":[" + ops + "]}}";
}

const char *const NINE = "G0 Z5\nG1 X1\nG1 X2\nG1 X3\nG1 X4\nG1 X5\nG1 X6\nG1 X7\nG0 Z5";

}  // namespace

TEST(SmOutline, SectionsFromComments)
{
    const struct {
        const char *text;
        std::vector<std::string> rows;
    } cases[] = {
        // A window-CAM program: operation keys name the sections, M30 after the last motion ends it.
        {"(program zero: the block's corner)\nG21 G90\n(contour outside, 2 mm deep)\nG0 X0 Y0\nG1 Z-1\n"
         "(drill 4 holes: 3 mm)\nG81 X5 Y5 Z-3\nG80\nM5\nM30",
         {"Start", "Contour", "Drill", "End"}},
        // A comment that names no operation keeps its own text and no key.
        {"(program zero: corner)\nG0 X0\n(rough the left side)\nG1 X5\nM30", {"Start", "rough the left side", "End"}},
        // Two sections of one key are numbered.
        {"(program zero: corner)\nG0 X0\n(pocket one)\nG1 X1\n(pocket two)\nG1 X2", {"Start", "Pocket 1", "Pocket 2"}},
        // No comments at all.
        {"G0 X0\nG1 X1", {"Whole program"}},
        // Comments before the first code line stay in the start; outside a CAM program no keys.
        {"(my part)\n(contour first)\nG0 X0\n(contour outside)\nG1 X1", {"Start", "contour outside"}},
    };
    for (auto &c : cases) EXPECT_EQ(outline_section_rows(c.text), c.rows) << c.text;
    outline_section_rows(cases[0].text);
    EXPECT_EQ(std::string(sm_outline()->rows[3].lines), "8\xE2\x80\x93" "10");
    outline_section_rows(cases[1].text);
    EXPECT_EQ(sm_outl.sections[1].op[0], 0);
}

TEST(SmOutline, LayersFromComments)
{
    outline_section_rows("G0 Z5\n(pocket the middle)\n(Layer 1 at Z=-0.5)\nG1 Z-0.5\n(Layer 2 at Z=-1.5)\n(feed slower here)\n"
                 "G1 Z-1.5\n(pass 3)\nG1 Z-2\n(\xE7\xAC\xAC" "4\xE5\xB1\x82)\nG1 Z-3");
    ASSERT_EQ(sm_outl.section_count, 2);   // the comment right after a layer comment starts none
    ASSERT_EQ(sm_outl.sections[1].layer_count, 4);
    const char *z[] = {"Z-0.5", "Z-1.5", "", ""};
    for (int k = 0; k < 4; k++) EXPECT_STREQ(sm_outl.layers[k].z, z[k]) << k;
    int32_t layer, count, first, last;
    ASSERT_TRUE(sm_layer_at(6, &layer, &count, &first, &last));
    EXPECT_EQ(layer, 2);
    EXPECT_EQ(count, 4);
    EXPECT_EQ(first, 5);
    EXPECT_EQ(last, 7);
    EXPECT_EQ(outline_at(6), "pocket the middle · layer 2/4 · Z-1.5");
    EXPECT_EQ(outline_at(11), "pocket the middle · layer 4/4");
    EXPECT_EQ(outline_at(2), "pocket the middle");
    EXPECT_EQ(outline_at(0), "");
    EXPECT_FALSE(sm_layer_at(1, &layer, &count, &first, &last));
    EXPECT_FALSE(sm_layer_at(12, &layer, &count, &first, &last));
}

TEST(SmOutline, SectionsFromTheGeneratorReport)
{
    studio_fresh(false);
    sm_program("g.nc", NINE);
    // Operations with impossible lines are skipped.
    sm_program_ops(report(NINE, "{\"op\":\"contour\",\"lines\":[2,3]},{\"op\":\"drill\",\"lines\":[4,4]},"
                                "{\"op\":\"contour\",\"lines\":[5,6]},{\"op\":\"drill\",\"lines\":[7,8]},"
                                "{\"op\":\"pocket\",\"lines\":[7,3]},{\"op\":\"face\",\"lines\":[8,40]}")
                         .c_str());
    ASSERT_TRUE(sm_outl.from_generator);
    outline_rows();
    std::vector<std::string> names;
    for (int i = 0; i < sm_outline()->row_count; i++) names.push_back(sm_outline()->rows[i].label);
    EXPECT_EQ(names, (std::vector<std::string>{"Start", "Contour 1", "Drill 2", "Contour 3", "Drill 4", "End"}));
}

TEST(SmOutline, PassesLegendAndLayersOfTheReport)
{
    studio_fresh(false);
    sm_program("g.nc", NINE);
    sm_program_ops(report(NINE, "{\"op\":\"pocket\",\"lines\":[2,5],\"layers\":[{\"lines\":[2,3],\"z\":-1},"
                                "{\"lines\":[4,4],\"z\":-2}],\"passes\":[{\"lines\":[2,4],\"kind\":\"rough\"},"
                                "{\"lines\":[5,5],\"kind\":\"wall\"},{\"lines\":[3,9],\"kind\":\"floor\"}]},"
                                "{\"op\":\"contour\",\"lines\":[6,9],\"layers\":[{\"lines\":[6,6],\"z\":-1},"
                                "{\"lines\":[8,8],\"z\":-2}]}")
                         .c_str());
    ASSERT_TRUE(sm_outl.from_generator);
    sm_legend_row_t rows[12];
    int n = sm_path_legend(rows, 12);
    ASSERT_EQ(n, 5);
    const struct {
        int colour;
        const char *label;
    } want[] = {{2, "Pocket · roughing"}, {4, "Pocket · walls"}, {2, "Contour · roughing"}, {3, "Contour · finishing"}, {1, "Rapids"}};
    for (int i = 0; i < n; i++) {
        EXPECT_EQ(rows[i].colour, want[i].colour) << i;
        EXPECT_STREQ(rows[i].label, want[i].label) << i;
    }
    int32_t count, rev;
    const uint8_t *kinds = sm_pass_kinds(&count, &rev);
    ASSERT_TRUE(kinds);
    ASSERT_EQ(count, 10);
    EXPECT_EQ(std::vector<int>(kinds + 1, kinds + 10), (std::vector<int>{0, 2, 2, 2, 4, 2, 2, 2, 3}));
    int32_t layer, lc, first, last;
    EXPECT_TRUE(sm_layer_at(8, &layer, &lc, &first, &last));
    EXPECT_EQ(layer, 2);
    EXPECT_FALSE(sm_layer_at(7, &layer, &lc, &first, &last));   // between two layers
    // The result of another tool: back to the comments, no legend, no pass kinds.
    sm_program_ops("{\"structuredContent\":{\"report\":\"fine\"}}");
    EXPECT_FALSE(sm_outl.from_generator);
    EXPECT_EQ(sm_path_legend(rows, 12), 0);
    EXPECT_EQ(sm_pass_kinds(&count, &rev), nullptr);
    EXPECT_EQ(count, 0);
}

TEST(SmOutline, RowsWindowAndMarks)
{
    studio_fresh(false);
    sm_program("p.nc", many_sections(59).c_str());   // Start and 59 sections
    sm_outl.stop_line = sm_outl.sections[10].first;
    outline_rows();
    const sm_outline_t *o = sm_outline();
    EXPECT_EQ(o->row_count, 40);
    EXPECT_EQ(o->marked, 10);
    EXPECT_EQ(o->rows[0].first, 1);
    EXPECT_EQ(o->rows[10].state, 3);
    EXPECT_EQ(o->rows[9].state, 2);
    EXPECT_EQ(o->rows[11].state, 0);
    EXPECT_STREQ(o->part_title, "This part");

    sm_program("p.nc", many_sections(99).c_str());
    const struct {
        int section, first_shown, marked;
    } cases[] = {{60, 47, 13}, {95, 60, 35}, {5, 0, 5}};
    for (auto &c : cases) {
        sm_outl.stop_line = sm_outl.sections[c.section].first;
        outline_rows();
        EXPECT_EQ(o->rows[0].first, sm_outl.sections[c.first_shown].first) << c.section;
        EXPECT_EQ(o->marked, c.marked) << c.section;
    }
}

TEST(SmOutline, StoppedRowAndRevisions)
{
    studio_fresh(false);
    std::string t = "G0 X0\n(part a)\n";
    for (int i = 0; i < 1300; i++) t += "G1 X1\n";
    sm_program("p.nc", t.c_str());
    sm_outl.stop_line = 1234;
    outline_rows();
    const sm_outline_t *o = sm_outline();
    ASSERT_EQ(o->marked, 1);
    EXPECT_STREQ(o->rows[1].label, "part a · stopped at 1\xE2\x80\x89" "234");
    int rev = o->rev;
    // Unchanged inputs: no rebuild, even when a per-line array changed behind the outline's back.
    float *run = (float *)calloc(1303, sizeof *run);
    run[3] = 61;
    sm_outl.run_times = run;
    outline_rows();
    EXPECT_EQ(o->rev, rev);
    EXPECT_STREQ(o->rows[1].time, "0:00");
    // A language change alone rebuilds once.
    ASSERT_TRUE(i18n_select("qps-ploc"));
    outline_rows();
    i18n_select("en");
    EXPECT_EQ(o->rev, rev + 1);
    EXPECT_STREQ(o->rows[1].time, "1:01");
    outline_rows();
    EXPECT_EQ(o->rev, rev + 2);   // back to English: the texts change again
    outline_rows();
    EXPECT_EQ(o->rev, rev + 2);
}

TEST(SmOutline, FailedAllocationKeepsTheSectionsMadeSoFar)
{
    studio_fresh(false);
    sm_program("p.nc", "G0 X0\n(a)\nG1 X1");   // the section array exists from here on
    int32_t cap = sm_outl.section_cap;
    std::string t = many_sections(cap + 10);
    fail_alloc_from(sizeof(outline_section_t) * (size_t)(cap + 1));
    sm_program("p.nc", t.c_str());
    fail_alloc_from(0);
    EXPECT_EQ(sm_outl.section_count, cap);
    EXPECT_EQ(sm_outl.sections[cap - 1].last, sm_prog.line_count);
}

TEST(SmOutline, CamCommentSelfTestPasses)
{
    EXPECT_STREQ(sm_test_cam_sections(), "");
}
