// Material names of the set-up page: the typed search through the alias table, what the user
// wrote sent with the set-up and shown beside the name, and the "also" line of the region.
#include <gtest/gtest.h>

#include <string>

#include "ss_fixture.h"
#include "stock/material.h"

namespace {

using SsMaterial = SsTest;

// Gives the index of the material whose key matches exactly, or −1 when none does; the tests
// assert the index before they use it.
int ss_test_material(const char *key)
{
    for (int i = 0; i < ss_materials(); i++)
        if (!strcmp(setup_material_at(i)->key, key)) return i;
    return -1;
}

TEST_F(SsMaterial, AWerkstoffnummerFindsItsGradeAndGoesOutWithThePlace)
{
    int m7075 = ss_test_material("7075-T6");
    ASSERT_GE(m7075, 0);
    char line[300];
    // The typed number resolves through the alias table to the index of 7075-T6 and explains the
    // match in line; an unknown name gives −1 and advice, and an empty search gives −1 and an
    // empty line.
    EXPECT_EQ(ss_material_search("3.4365", line, sizeof line), m7075);
    EXPECT_STREQ(line, "3.4365 (EN AW-7075) → Aluminum alloy 7075-T6 (its cutting data)");
    EXPECT_EQ(ss_material_search("unobtainium", line, sizeof line), -1);
    EXPECT_STREQ(line, "No material called “unobtainium”. Choose the closest from the list, or add this material "
                       "to the machine archive later.");
    EXPECT_EQ(ss_material_search("", line, sizeof line), -1);
    EXPECT_STREQ(line, "");

    ss_update(&s);
    // The draft takes the material's key and the shown name adds what was typed; ss_run then
    // queues one command that carries both material and material_as.
    ss_set_material_typed(m7075, "3.4365");
    EXPECT_STREQ(su.draft.material, "7075-T6");
    EXPECT_STREQ(ss_material_shown("7075-T6"), "Aluminum alloy 7075-T6 (you wrote 3.4365)");
    ASSERT_TRUE(ss_run(0));
    auto cmds = ss_test_take();
    ASSERT_EQ(cmds.size(), 1u);
    json_node *j = json_parse(cmds[0].text.c_str(), nullptr, 0);
    ASSERT_NE(j, nullptr) << cmds[0].text;
    EXPECT_STREQ(json_str(json_get(j, "material_as")), "3.4365");
    EXPECT_STREQ(json_str(json_get(j, "material")), "7075-T6");
    json_free(j);

    // Typed again for the material already chosen: a new revision, no draft change.
    uint32_t rev = ss_panel()->rev;
    // Typing the key itself raises the panel revision, drops the "you wrote" part and leaves
    // material_as out of the next command.
    ss_set_material_typed(m7075, "7075-T6");
    EXPECT_GT(ss_panel()->rev, rev);
    EXPECT_STREQ(ss_material_shown("7075-T6"), "Aluminum alloy 7075-T6");
    ss_run(0);
    EXPECT_EQ(ss_test_take()[0].text.find("material_as"), std::string::npos);
}

TEST_F(SsMaterial, AlsoLinesFollowTheRegion)
{
    int m7075 = ss_test_material("7075-T6"), mdf = ss_test_material("MDF");
    ASSERT_GE(mdf, 0);
    struct {
        const char *region;
        const char *want;
    } cases[] = {
        {"en-US", "also UNS A97075"},
        {"de-DE", "also EN AW-7075 · 3.4365"},
        {"ja-JP", "also A7075"},
    };
    for (auto &c : cases) {
        // Each region names its own aliases for 7075-T6, MDF has none in any region, and index −1
        // gives an empty string.
        loc_set("ui.region", c.region);
        EXPECT_STREQ(ss_material_also(m7075), c.want) << c.region;
        EXPECT_STREQ(ss_material_also(mdf), "") << c.region;
    }
    EXPECT_STREQ(ss_material_also(-1), "");
}

}   // namespace
