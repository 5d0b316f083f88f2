// The run summary's "stock" member: the keys the comparison, the regions, the chunking, the wear
// and the program lines add, and the whole member as JSON.
#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "machine/machine.h"
#include "sim/sim.h"
#include "stock/stock_cut.h"
#include "stock/wear.h"
#include "stock_util.h"
#include "test_files.h"

namespace {

// Each test starts from this archive with no workpiece: SetUp also resets the simulation, the
// plant's spindle stack, the stock hooks and the wear books, then mounts "flat 2 n2". TearDown
// unloads any part and removes the stock, so no later test inherits a placed blank.
class StockSummary : public ::testing::Test {
protected:
    char msg[400] = "";
    void SetUp() override
    {
        // These settings come back in the member's "chunking" key, which AnUncutBlank expects to
        // read step "chunk", merge_tol_um 0.1 and pyramid false.
        load_archive(R"({"cutting":{"chunk_mm":0.5,"chunk_ms":20,"force_step":"chunk","stock_res_mm":0.1,
                         "merge_tol_um":0.1,"pyramid":false}})");
        // With fidelity 0, AnUncutBlank expects the "chunking" key to report "fidelity": "batch".
        stock_set_fidelity(0);
        sim_init(1000);
        sim.powered = 0;
        plant_cfg.tool_extra_mm = 0;
        plant_cfg.n_spindle_parts = 0;
        stock_hook = stock_hooks{};
        // The wear books last as long as the process: start them empty.
        wear_reset();
        // The wear books list this tool: AnUncutBlank expects spec "flat 2 n2", d_mm 2 and
        // in_spindle true.
        ASSERT_TRUE(stock_set_tool("flat 2 n2", msg, sizeof msg)) << msg;
    }
    void TearDown() override
    {
        stock_unload_part();
        stock_remove();
    }
    // A 20 x 20 x 10 mm block is 4000 mm3, the volume AnUncutBlank expects. At 0.1 mm cells it has
    // 200 x 200 = 40000 cells, the total behind the part test's "uncovered" count.
    void place(void)
    {
        setup_spec_t b = blank_of(STOCK_KIND_BLOCK, 20, 20, 10);
        stock_pose_t pose = {0, 0, 0, 0};
        ASSERT_TRUE(stock_place(&b, &pose, nullptr, msg, sizeof msg, 0.1)) << msg;
    }
    // Captures the member as text. open_memstream updates text and len only when the stream is
    // flushed or closed, so fclose must come before the string is built. With no workpiece the
    // result is empty.
    std::string member(void)
    {
        char *text = nullptr;
        size_t len = 0;
        FILE *f = open_memstream(&text, &len);
        stock_summary(f);
        fclose(f);
        std::string out(text, len);
        free(text);
        return out;
    }
    // The member as a JSON object of its own.
    json_node *parsed(const std::string &m)
    {
        // The member ends in ",\n" (AnUncutBlank looks for "}},\n"). Dropping those two characters
        // and wrapping the rest in braces gives an object whose single key is "stock".
        std::string doc = "{" + m.substr(0, m.size() - 2) + "}";
        char err[200];
        json_node *root = json_parse(doc.c_str(), err, sizeof err);
        EXPECT_NE(root, nullptr) << err << "\n" << doc;
        return root;
    }
};

TEST_F(StockSummary, AnUncutBlank)
{
    EXPECT_EQ(member(), "");
    place();
    std::string m = member();
    EXPECT_NE(m.find("\"removed_mm3\": 0.0000, "), std::string::npos) << m;
    EXPECT_NE(m.find("\"volume_mm3\": 4000.000, "), std::string::npos) << m;
    EXPECT_NE(m.find("\"left_mm3\": 4000.0000, "), std::string::npos) << m;
    EXPECT_EQ(m.find("\"part\""), std::string::npos);
    EXPECT_EQ(m.find("\"refine"), std::string::npos);
    // The "at" object is written only with a root stress. After max_root_mpa is set to 12 below,
    // both "root_stress" and its "at" appear.
    EXPECT_EQ(m.find("\"at\": {"), std::string::npos);   // no root stress yet
    EXPECT_NE(m.find(", \"part_dt_k\": 0.0000, \"chunking\": {\"step\": \"chunk\", \"fidelity\": \"batch\", "
                     "\"merge_tol_um\": 0.1, \"pyramid\": false, \"chunks\": "),
              std::string::npos)
        << m;
    // The wear books (the mounted tool's, nothing cut yet), then the empty line tallies close it.
    size_t wear = m.find(", \"wear\": {\"track\": true, \"effect\": false, \"alpha_deg\": 10, \"tools\": [{\"spec\": "
                         "\"flat 2 n2\", \"d_mm\": 2, \"in_spindle\": true, \"contact_s\": 0.0000");
    // The search for the closing text starts at the wear key, so it checks that the empty "lines"
    // tally follows the wear books and ends the member.
    EXPECT_NE(wear, std::string::npos) << m;
    EXPECT_NE(m.find("}]}, \"lines\": {}},\n", wear), std::string::npos) << m;
    stock.max_root_mpa = 12;
    EXPECT_NE(member().find("\"root_stress\": {\"max_mpa\": 12.0, "), std::string::npos);
    EXPECT_NE(member().find("\"at\": {\"t\": "), std::string::npos);
}

TEST_F(StockSummary, Regions)
{
    ASSERT_TRUE(setup_stock_spec("-10,10,-10,10,10,0,0.1", msg, sizeof msg)) << msg;
    // A 2 x 2 mm area at 0.05 mm is 40 x 40 = 1600 cells, the count expected in "refine". This
    // single area does not produce "refine_regions".
    ASSERT_TRUE(stock_refine(msg, sizeof msg, -1, 1, -1, 1, 0.05)) << msg;
    std::string m = member();
    EXPECT_NE(m.find(", \"refine\": {\"res_mm\": 0.05, \"cells\": 1600, \"removed_mm3\": 0.0000}"), std::string::npos)
        << m;
    EXPECT_EQ(m.find("\"refine_regions\""), std::string::npos);
    ASSERT_TRUE(stock_refine_set("a", msg, sizeof msg, 2, 3, 2, 3, 0.05)) << msg;
    // A 1 mm square gives nx 20 at 0.05 mm and 50 at 0.02 mm. The quote in the id must come out
    // escaped; parsing the member at the end checks that the escaped text is still JSON.
    ASSERT_TRUE(stock_refine_set("b\"q", msg, sizeof msg, 4, 5, 4, 5, 0.02)) << msg;
    m = member();
    EXPECT_NE(m.find(", \"refine_regions\": [{\"id\": \"a\", \"res_mm\": 0.05, \"nx\": 20, \"ny\": 20, "
                     "\"removed_mm3\": 0.0000}, {\"id\": \"b\\\"q\", \"res_mm\": 0.02, \"nx\": 50, \"ny\": 50, "
                     "\"removed_mm3\": 0.0000}]"),
              std::string::npos)
        << m;
    json_free(parsed(m));
}

TEST_F(StockSummary, TheLinesThatShapedTheMost)
{
    place();
    // Tag k + 1 shapes k + 1 view cells; tag 40 (version 1, line 3) as many as tag 30.
    for (int k = 0; k < 30; k++)
        for (int c = 0; c <= k; c++) stock_view_line(c, 2 * k, (uint32_t)k + 1);
    // The tag (1 << 21) | 3 prints as "1:3", the version above bit 21 and the line below it. It
    // covers 30 cells, the same count as tag 30.
    for (int c = 0; c < 30; c++) stock_view_line(c, 100, (1u << 21) | 3);
    std::string m = member();
    size_t at = m.find("\"lines\": {");
    ASSERT_NE(at, std::string::npos);
    std::string lines = m.substr(at);
    // Tallies are listed by cell count, largest first. The two 30-cell tags lead, and "0:30" comes
    // before "1:3".
    EXPECT_EQ(lines.rfind("\"lines\": {\"0:30\": 30, \"1:3\": 30, \"0:29\": 29, ", 0), 0u) << lines;
    int n = 0;
    // Each "\": " marks one key: one for "lines" plus one per tally. Of the 31 tags, 24 are kept:
    // the two with 30 cells, then 29 down to 8. That is why "0:8": 8 closes the object.
    for (size_t p = lines.find("\": "); p != std::string::npos; p = lines.find("\": ", p + 1)) n++;
    EXPECT_EQ(n, 1 + 24);   // the key "lines" and 24 of them
    EXPECT_NE(lines.find("\"0:8\": 8}"), std::string::npos) << lines;
}

TEST_F(StockSummary, AfterACutWithAPartAndTwoRegionsTheMemberIsJson)
{
    place();
    TempDir dir;
    std::string part = dir / "part.stl";
    write_binary_stl(part, box_tris(10, 10, 8), "part", 12);
    double origin[3] = {-5, -5, 0};
    ASSERT_TRUE(stock_load_part(part.c_str(), origin, msg, sizeof msg)) << msg;
    ASSERT_TRUE(stock_refine_set("a", msg, sizeof msg, -2, 2, -1, 1, 0.05)) << msg;
    ASSERT_TRUE(stock_refine_set("b", msg, sizeof msg, 3, 4, 3, 4, 0.05)) << msg;
    const double from[3] = {-8, 0, 7}, to[3] = {8, 0, 7};
    for (int k = 0; k < 160; k++) {
        double p[3], q[3];
        // p and q bound the k-th of 160 equal steps from x = -8 to 8, 0.1 mm each, all at z = 7.
        // Each step ends where the next begins, both in place and in time, because sim.now
        // advances by the same interval passed to stock_move.
        for (int c = 0; c < 3; c++) p[c] = from[c] + (to[c] - from[c]) * k / 160, q[c] = from[c] + (to[c] - from[c]) * (k + 1) / 160;
        stock_move(p, q, sim.now, sim.now + 24000);
        sim.now += 24000;
    }
    // A non-finite value has to be written as null, or the member would not parse.
    stock.last_cut.vc = NAN;   // not finite: null
    std::string m = member();
    json_node *root = parsed(m);
    ASSERT_NE(root, nullptr);
    json_node *s = json_get(root, "stock");
    EXPECT_GT(json_num(json_get(s, "removed_mm3"), 0), 0);
    json_node *p = json_get(s, "part");
    ASSERT_NE(p, nullptr) << m;
    // Of the blank's 40000 cells, the part's 10 x 10 mm footprint covers 100 x 100 = 10000, which
    // leaves 30000 uncovered.
    EXPECT_EQ(json_num(json_get(p, "uncovered"), -1), 40000 - 10000);
    EXPECT_GT(json_num(json_get(p, "over"), 0), 0);   // the cut went 1 mm into the part
    // "refine_regions" is an array: a key lookup in it finds nothing, while index 1 holds the
    // second region.
    EXPECT_EQ(json_get(json_get(s, "refine_regions"), "x"), nullptr);
    EXPECT_EQ(json_at(json_get(s, "refine_regions"), 1) != nullptr, true);
    EXPECT_EQ(json_get(json_get(s, "last_cut"), "vc_m_min")->kind, JSON_NULL) << m;
    EXPECT_NE(json_get(s, "lines"), nullptr);
    json_free(root);
}

}   // namespace
