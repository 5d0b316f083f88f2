// The material catalogue, table frame and workholding kit from the archive, and the names
// materials carry in other standards.
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "foundation/json.h"
#include "stock/material.h"
#include "stock/setup.h"
#include "stock/stock.h"

namespace {

// ASSERT_NE in a void helper returns from the helper only, so the calling test runs on. The tree
// is freed as soon as setup_load returns, so anything the setup keeps must be its own copy.
void load_setup(const char *text)
{
    char err[200];
    json_node *root = json_parse(text, err, sizeof err);
    ASSERT_NE(root, nullptr) << err;
    setup_load(root);
    json_free(root);
}

TEST(MaterialAlias, NamesFindTheirCodes)
{
    struct {
        const char *name, *code;
    } cases[] = {
        {"Plexiglas", "PMMA"}, {"A36", "Q235"}, {"45号钢", "45"},  {"gg-20", "HT200"}, {"GG 20", "HT200"},
        {"aa 6061 t6", "6061-T6"}, {"ＳＵＳ３０４", "304"},   // fullwidth letters and digits
        {"EN\u2011AW\u00a06061", "6061-T6"},                    // a non-breaking hyphen and a no-break space
        {"", nullptr}, {"-", nullptr}, {nullptr, nullptr}, {"steel", nullptr},
        {"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", nullptr},
    };
    for (auto &c : cases) {
        const char *code = material_code(c.name);
        if (c.code)
            EXPECT_STREQ(code, c.code) << c.name;
        else
            EXPECT_EQ(code, nullptr) << (c.name ? c.name : "(null)");
    }
}

TEST(MaterialAlias, TableNumberingTagsAndRows)
{
    const char *code = nullptr;
    // Row 0 is the canonical 6061-T6, whose alias is its own code; material_match gives the index
    // of the last row, and one past it returns nullptr.
    EXPECT_STREQ(material_alias_at(0, &code), "6061-T6");
    EXPECT_STREQ(code, "6061-T6");
    int last = material_match("machinable wax");
    ASSERT_GT(last, 0);
    EXPECT_STREQ(material_alias_at(last, &code), "machinable wax");
    EXPECT_EQ(material_alias_at(last + 1, &code), nullptr);
    int closest = 0, standard;
    bool c;
    // The loop walks the tags until material_alias_tag returns false; 13 rows carry the closest
    // flag.
    for (int i = 0; material_alias_tag(i, &standard, &c); i++) closest += c;
    EXPECT_EQ(closest, 13);
    ASSERT_TRUE(material_alias_tag(material_match("A36"), &standard, &c));
    EXPECT_STREQ(material_std_id(standard), "ASTM");
    EXPECT_TRUE(c);
    // Standard ids outside the table, both 12 and -1, come back as "?".
    EXPECT_STREQ(material_std_id(12), "?");
    EXPECT_STREQ(material_std_id(-1), "?");
    const char *names[20];
    int stds[20];
    ASSERT_EQ(material_aliases("PMMA", names, stds, nullptr, 20), 6);
    EXPECT_STREQ(names[0], "PMMA");
    EXPECT_STREQ(names[5], "Perspex");
    EXPECT_STREQ(material_std_id(stds[5]), "TRADE");
    // With no output arrays and a cap of 3, the count is still capped at 3.
    EXPECT_EQ(material_aliases("6061-T6", nullptr, nullptr, nullptr, 3), 3);
    EXPECT_EQ(material_aliases("unobtainium", names, nullptr, nullptr, 20), 0);
}

TEST(SetupLoad, WithoutMaterialsOneAluminium)
{
    load_setup(R"({"cutting":{"ktc_n_mm2":800}})");
    ASSERT_EQ(setup_n_materials(), 1);
    const material_t *m = setup_material_at(0);
    EXPECT_STREQ(m->key, "6061-T6");
    EXPECT_STREQ(m->name, "Aluminum alloy 6061-T6");
    EXPECT_STREQ(m->mat.key, "6061-T6");
    EXPECT_NEAR(m->color[0], 0xb9 / 255.0, 1e-6);
    EXPECT_EQ(setup_material_at(1), nullptr);
    // Lookup by key is exact, so "6061" does not find "6061-T6". stock_mat follows the single
    // default row.
    EXPECT_EQ(setup_material("6061"), nullptr);
    EXPECT_STREQ(stock_mat.key, "6061-T6");
}

TEST(SetupLoad, MaterialsTakeTheirDataAndSlots)
{
    std::string list = R"({"cutting":{"materials":[{"name":"no key"},)";
    for (int i = 0; i < 25; i++)
        list += "{\"key\":\"M" + std::to_string(i) + "\",\"ktc_n_mm2\":" + std::to_string(1000 + i) + "},";
    list.back() = ']';
    list += "}}";
    load_setup(list.c_str());
    // 26 elements go in, but the keyless one takes no slot and only 24 fit, so M24 is dropped.
    ASSERT_EQ(setup_n_materials(), 24);
    EXPECT_STREQ(setup_material_at(0)->key, "M0");   // the keyless element took no slot
    EXPECT_STREQ(setup_material_at(23)->key, "M23");
    EXPECT_EQ(setup_material("M24"), nullptr);
    EXPECT_EQ(stock_mat.ktc, 1000);   // the first row is now in use
    EXPECT_STREQ(stock_mat.key, "M0");

    load_setup(R"({"cutting":{"materials":[
        {"key":"A","color":"#FFFFFF","oblique":{"tau_s_mpa":[300],"phi_n_deg":[25]},
         "life":{"vc_ref_m_min":300,"t_ref_min":120,"taylor_n":0.35,"basis":"vb"}},
        {"key":"B","color":"white","kienzle":{"kc11_n_mm2":700,"mc":0.25},
         "oblique":{"tau_s_mpa":[297,1,2,3,4],"phi_n_deg":[26.7],"beta_a_deg":[35],"vc_ref_m_min":400}}]}})");
    const material_t *a = setup_material("A"), *b = setup_material("B");
    ASSERT_TRUE(a && b);
    EXPECT_STREQ(a->name, "A");
    // Without beta_a_deg the oblique data of A is left out whole, tau included, while the life
    // block is kept and "vb" is stored as 'v'.
    EXPECT_EQ(a->mat.oblique, 0);   // no friction angle
    EXPECT_EQ(a->mat.tau[0], 0);
    EXPECT_EQ(a->mat.life.valid, 1);
    EXPECT_EQ(a->mat.life.basis, 'v');
    EXPECT_EQ(a->mat.life.vb_c, 0.3);
    EXPECT_EQ(a->mat.density, 2.7);
    for (int i = 0; i < 3; i++) EXPECT_EQ(setup_material_color("A")[i], 1.0f);
    // "#FFFFFF" reads as 1, 1, 1, but B's named colour "white" and the unknown key "nothing" get
    // other values.
    EXPECT_NEAR(setup_material_color("B")[0], 0.62, 1e-6);
    EXPECT_NEAR(setup_material_color("nothing")[2], 0.67, 1e-6);
    EXPECT_EQ(b->mat.oblique, 1);
    EXPECT_EQ(b->mat.tau[3], 3);
    EXPECT_EQ(b->mat.h_ref, 0.02);
    EXPECT_EQ(b->mat.v_ref, 400);
    EXPECT_EQ(b->mat.kc11, 700);
    EXPECT_EQ(b->mat.life.valid, 0);
}

TEST(SetupLoad, TableFrameGridAndKit)
{
    load_setup(R"({"collision":{"table":{"origin_machine_xy":[90,70]}},"workholding":{"clamp":{"stud_diameter":8},
             "grid":{"x":[-10,10]},"vise":{"clamp_force_n":5000}}})");
    double o[2], z;
    // The table frame returns its Z, -80, and writes the origin given under collision.table.
    EXPECT_EQ(setup_table_frame(o, &z), -80);
    EXPECT_EQ(o[0], 90);
    EXPECT_EQ(o[1], 70);
    const double(*holes)[2];
    // A grid with x and no y yields no holes.
    EXPECT_EQ(setup_grid(&holes), 0);   // "x" without "y"
    const setup_kit_t *k = setup_kit();
    // An 8 mm stud diameter gives stud_r 4; the vise fields left out keep their defaults.
    EXPECT_EQ(k->clamp.stud_r, 4);
    EXPECT_EQ(k->clamp.washer_r, 6);
    EXPECT_EQ(k->vise.clamp_force, 5000);
    EXPECT_EQ(k->vise.jaw_width, 75);
    EXPECT_EQ(strncmp(k->vise.name, "75 mm self-centering", 20), 0);

    load_setup("{}");   // the defaults come back
    EXPECT_EQ(setup_table_frame(o, nullptr), -80);
    EXPECT_EQ(o[0], 100);
    ASSERT_EQ(setup_grid(&holes), 72);
    EXPECT_EQ(holes[0][0], -125);
    EXPECT_EQ(holes[0][1], -100);
    // In the default grid y varies fastest: hole 1 shares hole 0's x and steps y from -100 to -75.
    EXPECT_EQ(holes[1][1], -75);
    EXPECT_EQ(holes[71][0], 125);
    EXPECT_EQ(holes[71][1], 100);
    EXPECT_EQ(setup_kit()->vise.clamp_force, 7400);
    EXPECT_EQ(setup_kit()->clamp.stud_r, 3);
    EXPECT_STREQ(setup_kit()->thread, "M6");

    load_setup(R"({"workholding":{"grid":{"x":[1,2],"y":[5,6,7],"thread":"M8"}}})");
    ASSERT_EQ(setup_grid(&holes), 6);
    // With x [1,2] and y [5,6,7], the 6 holes run (1,5), (1,6), (1,7), (2,5), and so on, so hole 2
    // is (1,7) and hole 3 starts x = 2.
    EXPECT_EQ(holes[2][0], 1);
    EXPECT_EQ(holes[2][1], 7);
    EXPECT_EQ(holes[3][0], 2);
    EXPECT_STREQ(setup_kit()->thread, "M8");
}

}   // namespace
