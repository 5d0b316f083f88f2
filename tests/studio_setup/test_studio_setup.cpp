// The set-up model's draft: fields filled and read back exactly, shapes and fixtures, the
// buttons that may act, the information text, commands to the twin and set-up files.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <unistd.h>

#include "foundation/json.h"
#include "foundation/plat.h"
#include "ss_fixture.h"

namespace {

using SsDraft = SsTest;

// The first update fills the draft's default size of 120, 80 and 20 into the fields and sets the
// changed flag. Switching to imperial units and refilling the panel shows the 50 mm width in
// inches.
TEST_F(SsDraft, FirstSnapshotFillsTheDefaultAndUntouchedFieldsReadBackExactly)
{
    ss_update(&s);
    EXPECT_EQ(field(0), "120");
    EXPECT_EQ(field(1), "80");
    EXPECT_EQ(field(2), "20");
    EXPECT_TRUE(ss_selftest().changed);

    loc_set("ui.units", "imperial");
    su.draft.size[0] = 50;
    ss_fill_panel();
    EXPECT_EQ(field(0), "1.9685");
    ss_set_field(1, "3");   // an edit elsewhere reads every field back
    // Field 0 still shows 1.9685, and 1.9685 × 25.4 = 49.9999, so its value must not be read back
    // from its text. The draft keeps exactly 50, while the edited field gives 3 × 25.4 = 76.2 mm.
    EXPECT_EQ(su.draft.size[0], 50.0);
    EXPECT_NEAR(su.draft.size[1], 76.2, 1e-9);
}

// Text that reads as the value already in the draft changes neither that value nor the changed
// flag, and the panel keeps showing it as typed. Text that does not read leaves the value alone
// and gives the field a reason.
TEST_F(SsDraft, ANumberTypedAsTheSameValueStaysAsTyped)
{
    ss_update(&s);
    bool changed = ss_selftest().changed;
    ss_set_field(2, "20.00");
    EXPECT_EQ(su.draft.size[2], 20.0);
    EXPECT_EQ(ss_selftest().changed, changed);
    ss_fill_panel();
    EXPECT_EQ(field(2), "20.00");
    ss_set_field(2, "abc");   // does not read: the draft keeps its value
    EXPECT_EQ(su.draft.size[2], 20.0);
    EXPECT_STRNE(ss_field_why(2), "");
}

// With the vise chosen, a rod keeps the vise. From the clamps, a rod moves to the V-block and
// takes a 25 by 80 size, and a tube goes back to the clamps.
TEST_F(SsDraft, ShapesChooseTheirFixtures)
{
    ss_update(&s);
    ss_set_fixture(3);   // vise
    ASSERT_TRUE(ss_set_shape(SETUP_ROD));
    EXPECT_EQ(su.draft.fixture, SETUP_VISE);
    ss_set_fixture(0);   // clamps
    ASSERT_TRUE(ss_set_shape(SETUP_BLOCK));
    ASSERT_TRUE(ss_set_shape(SETUP_ROD));
    EXPECT_EQ(su.draft.fixture, SETUP_VBLOCK);
    EXPECT_EQ(su.draft.size[0], 25.0);
    EXPECT_EQ(su.draft.size[1], 80.0);
    ASSERT_TRUE(ss_set_shape(SETUP_TUBE));
    EXPECT_EQ(su.draft.fixture, SETUP_CLAMPS);

    setup_spec_t before = su.draft;
    uint32_t rev = pan().rev;
    // An STL shape cannot be picked here and 6 is past the shapes. Both refusals leave every byte
    // of the draft, and the panel's revision, as they were.
    EXPECT_FALSE(ss_set_shape(SETUP_STL));
    EXPECT_FALSE(ss_set_shape(6));
    EXPECT_EQ(memcmp(&before, &su.draft, sizeof before), 0);
    EXPECT_EQ(pan().rev, rev);
}

TEST_F(SsDraft, ButtonsFollowTheSetUpInForce)
{
    // With no cut active and nothing in force, Flip, Revert and Remove are all off. An edit turns
    // on only Revert, and an active cut then turns on Remove.
    s.cut.active = 0;
    ss_update(&s);
    EXPECT_FALSE(pan().buttons[2]);   // Flip: nothing in force
    EXPECT_FALSE(pan().buttons[4]);   // Revert: nothing edited
    EXPECT_FALSE(pan().buttons[3]);   // Remove: nothing on the table
    ss_set_field(0, "100");
    EXPECT_TRUE(pan().buttons[4]);
    EXPECT_FALSE(pan().buttons[2]);
    s.cut.active = 1;
    ss_update(&s);
    EXPECT_TRUE(pan().buttons[3]);

    setup_spec_t spec;
    setup_default(&spec);
    in_force(spec);
    ss_update(&s);   // the dirty draft stays
    // A different material and an edited field 4 leave button 1 off and button 0 on, and they add
    // a "To set up:" line to the information text.
    ss_set_material(1);
    ss_set_field(4, "90");
    EXPECT_FALSE(pan().buttons[1]) << "another material needs Place";
    EXPECT_TRUE(pan().buttons[0]);
    EXPECT_NE(std::string(pan().info).find("To set up: "), std::string::npos);

    // The twin carried out the user's place: its new version equals the draft.
    setup_format(&su.draft, "place", s.setup.place, sizeof s.setup.place);
    // Bumping the version makes the next update take s.setup.place as the twin's new set-up. That
    // text was formatted from the draft, so the draft matches it, is no longer dirty, and the "To
    // set up:" line goes.
    s.setup.version++;
    ss_update(&s);
    EXPECT_FALSE(ss_selftest().dirty);
    EXPECT_EQ(std::string(pan().info).find("To set up: "), std::string::npos);
}

TEST_F(SsDraft, InformationTextWordsRefusalsSlipsAndMargins)
{
    setup_spec_t spec;
    setup_default(&spec);
    in_force(spec);
    // The text must name the default material with 520 g. The expected 0.5 mm for slips of 0.3 and
    // 0.4 equals √(0.3² + 0.4²), and two slips make the text warn.
    s.setup.mass = 520;
    s.setup.slips = 2;
    s.setup.slip[0] = 0.3, s.setup.slip[1] = 0.4;
    ss_update(&s);
    std::string info = pan().info;
    EXPECT_NE(info.find("On the table: Aluminum alloy 6061-T6, 520 g."), std::string::npos) << info;
    EXPECT_NE(info.find("slipped in the fixture 2 times, by 0.5 mm"), std::string::npos) << info;
    EXPECT_TRUE(pan().info_warns);

    s.setup.slips = 0;
    // With no slips left, a margin of 1.5 against 3 advised is worded with both numbers.
    s.setup.margin[0] = 1.5, s.setup.margin[1] = 3;
    ss_update(&s);
    info = pan().info;
    EXPECT_NE(info.find("The holding margin is only 1.5× (holding force / peak cutting force, ≥ 3 advised)"),
              std::string::npos)
        << info;

    // A zero margin leaves nothing to warn about. A width of 5000 then makes the draft impossible,
    // which brings the warning back and turns button 0 off.
    s.setup.margin[0] = 0;
    ss_update(&s);
    EXPECT_FALSE(pan().info_warns);
    ss_set_field(0, "5000");
    info = pan().info;
    EXPECT_NE(info.find("It cannot be set up like this: "), std::string::npos) << info;
    EXPECT_TRUE(pan().info_warns);
    EXPECT_FALSE(pan().buttons[0]);
}

TEST_F(SsDraft, CommandsReachTheBridgeAsValidJson)
{
    // Each export must queue exactly one command of kind 21 whose text parses as JSON with path,
    // format and frame. Kind 3 is a PNG of the program, 1 an STL of the blank and 2 an STL in the
    // machine frame. "hm" gains .png, while "HM.PNG" is kept as it is. The quote, backslash and
    // tab of the last path must come back unchanged through the JSON escaping.
    s.cut.active = 1;
    ss_update(&s);
    struct {
        const char *path;
        int kind;
        const char *sent, *format, *frame;
    } cases[] = {
        {"hm", 3, "hm.png", "png", "program"},
        {"HM.PNG", 3, "HM.PNG", "png", "program"},
        {"w.stl", 1, "w.stl", "stl", "blank"},
        {"a\"b\\c\td", 2, "a\"b\\c\td", "stl", "machine"},
    };
    for (auto &c : cases) {
        ASSERT_TRUE(ss_export(c.path, c.kind)) << c.path;
        auto cmds = ss_test_take();
        ASSERT_EQ(cmds.size(), 1u);
        EXPECT_EQ(cmds[0].kind, 21);
        json_node *j = json_parse(cmds[0].text.c_str(), nullptr, 0);
        ASSERT_NE(j, nullptr) << cmds[0].text;
        EXPECT_STREQ(json_str(json_get(j, "path")), c.sent);
        EXPECT_STREQ(json_str(json_get(j, "format")), c.format);
        EXPECT_STREQ(json_str(json_get(j, "frame")), c.frame);
        json_free(j);
    }
    // An empty path, kind 4 and an inactive cut are all refused, and none of them queues a
    // command.
    EXPECT_FALSE(ss_export("", 0));
    EXPECT_FALSE(ss_export("x", 4));
    s.cut.active = 0;
    ss_update(&s);
    EXPECT_FALSE(ss_export("x", 0));
    EXPECT_TRUE(ss_test_take().empty());
}

TEST_F(SsDraft, RunSendsPlaceAndTheToolChangeIsRefusedWhileNotAllowed)
{
    ss_update(&s);
    // Action 0 queues one kind-11 command whose text starts with the place operation, and it logs
    // that command behind "» Setup". Flip and index 5 are refused.
    ASSERT_TRUE(ss_run(0));
    auto cmds = ss_test_take();
    ASSERT_EQ(cmds.size(), 1u);
    EXPECT_EQ(cmds[0].kind, 11);
    EXPECT_EQ(cmds[0].text.rfind("{\"op\":\"place\",", 0), 0u) << cmds[0].text;
    EXPECT_TRUE(logged("» Setup {\"op\":\"place\""));
    EXPECT_FALSE(ss_run(2));   // Flip: nothing in force
    EXPECT_FALSE(ss_run(5));

    // A tool change queues kind 12 with ss_tool_spec(0) as its text. Once the twin says setting up
    // is not allowed, the tool change and the place are both refused, the twin's reason shows in
    // the information text, and nothing is queued.
    ASSERT_TRUE(ss_tool_change(0));
    cmds = ss_test_take();
    ASSERT_EQ(cmds.size(), 1u);
    EXPECT_EQ(cmds[0].kind, 12);
    EXPECT_EQ(cmds[0].text, ss_tool_spec(0));
    s.setup.allowed = 0;
    snprintf(s.setup.why, sizeof s.setup.why, "The spindle is turning");
    ss_update(&s);
    EXPECT_FALSE(ss_tool_change(0));
    EXPECT_FALSE(ss_run(0));
    EXPECT_NE(std::string(pan().info).find("No setting up now: The spindle is turning"), std::string::npos);
    EXPECT_TRUE(ss_test_take().empty());
}

// Each test gets its own directory, made by mkdtemp under /tmp and removed with all its contents
// in TearDown. write puts bytes there unchanged and returns the full path.
struct SsFiles : SsTest {
    std::string dir;
    void SetUp() override
    {
        SsTest::SetUp();
        char tmpl[] = "/tmp/ss_files_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
    }
    void TearDown() override
    {
        plat_remove_tree(dir.c_str());
        SsTest::TearDown();
    }
    std::string write(const char *name, const std::string &bytes)
    {
        std::string p = dir + "/" + name;
        FILE *f = fopen(p.c_str(), "wb");
        fwrite(bytes.data(), 1, bytes.size(), f);
        fclose(f);
        return p;
    }
};

// A binary STL of a box x0..x1, y0..y1, z0..z1 (12 facets).
std::string ss_box_stl(double x1, double y1, double z1)
{
    // Binary STL layout: an 80-byte header, a 32-bit facet count, then for each facet a normal and
    // three corners of three floats each, plus a 2-byte attribute. That is 50 bytes a facet, so 12
    // facets make 684 bytes in all. The lambdas append each value's bytes in the host's order.
    std::string b(80, '\0');
    auto u32 = [&](uint32_t v) { b.append((const char *)&v, 4); };
    auto f32 = [&](float v) { b.append((const char *)&v, 4); };
    u32(12);
    // Index 0 or 1 along an axis picks the box's low or high coordinate, so the box starts at the
    // origin.
    double X[2] = {0, x1}, Y[2] = {0, y1}, Z[2] = {0, z1};
    auto P = [&](int i, int j, int k, float *out) { out[0] = (float)X[i], out[1] = (float)Y[j], out[2] = (float)Z[k]; };
    // Each face as two triangles, corners listed counter-clockwise from outside.
    const int faces[6][4][3] = {
        {{0, 0, 0}, {0, 1, 0}, {1, 1, 0}, {1, 0, 0}}, {{0, 0, 1}, {1, 0, 1}, {1, 1, 1}, {0, 1, 1}},
        {{0, 0, 0}, {1, 0, 0}, {1, 0, 1}, {0, 0, 1}}, {{0, 1, 0}, {0, 1, 1}, {1, 1, 1}, {1, 1, 0}},
        {{0, 0, 0}, {0, 0, 1}, {0, 1, 1}, {0, 1, 0}}, {{1, 0, 0}, {1, 1, 0}, {1, 1, 1}, {1, 0, 1}},
    };
    for (auto &f : faces)
        for (int t = 0; t < 2; t++) {
            // The face's corners 0, 1, 2, 3 are split as a fan: t = 0 gives 0, 1, 2 and t = 1
            // gives 0, 2, 3.
            int idx[3] = {0, t + 1, t + 2};
            // Normals are written as zero; only the corners carry the box's extent.
            for (int n = 0; n < 3; n++) f32(0);
            for (int c : idx) {
                float p[3];
                P(f[c][0], f[c][1], f[c][2], p);
                for (float v : p) f32(v);
            }
            b.append(2, '\0');
        }
    return b;
}

TEST_F(SsFiles, OpenReadsAnStlBlankOrASetUpAndReportsWhatFails)
{
    ss_update(&s);
    // An STL blank opens from an upper-case .STL name. Its size is the box's extent, 30 × 16 × 8,
    // to float precision, and the width field becomes read-only.
    std::string stl = write("B.STL", ss_box_stl(30, 16, 8));
    ASSERT_TRUE(ss_open(stl.c_str())) << ss_file_err;
    EXPECT_EQ(su.draft.kind, (uint32_t)SETUP_STL);
    EXPECT_NEAR(su.draft.size[0], 30, 1e-4);
    EXPECT_NEAR(su.draft.size[1], 16, 1e-4);
    EXPECT_NEAR(su.draft.size[2], 8, 1e-4);
    EXPECT_TRUE(pan().fields[0].read_only);

    setup_spec_t before = su.draft;
    // A JSON file cut off after its first key fails without touching the draft. The error is
    // logged behind ":: ", shown in the information text, and makes the text warn.
    std::string bad = write("bad.json", "{\"shape\": ");
    EXPECT_FALSE(ss_open(bad.c_str()));
    EXPECT_EQ(memcmp(&before, &su.draft, sizeof before), 0);
    EXPECT_STRNE(ss_file_err, "");
    EXPECT_TRUE(logged(std::string(":: ") + ss_file_err));
    EXPECT_NE(std::string(pan().info).find(ss_file_err), std::string::npos);
    EXPECT_TRUE(pan().info_warns);

    // Open errors name only the file's base name, and a 240-character STL path is refused as too
    // long.
    EXPECT_FALSE(ss_open((dir + "/none/missing.json").c_str()));
    EXPECT_STREQ(ss_file_err, "Could not open missing.json");
    EXPECT_FALSE(ss_stl(std::string(240, 'a').c_str()));
    EXPECT_STREQ(ss_file_err, "The STL file's path is too long");
}

TEST_F(SsFiles, SaveWritesThePlaceTextAndKeepsTheOldFileOnFailure)
{
    ss_update(&s);
    // The saved file must equal ss_json() plus a newline, with no material_as key even after the
    // material was set from typed text, and no .tmp file may be left beside it.
    ss_set_material_typed(1, "3.4365");
    std::string path = dir + "/setup.json";
    ASSERT_TRUE(ss_save(path.c_str()));
    FILE *f = fopen(path.c_str(), "rb");
    ASSERT_NE(f, nullptr);
    char text[1200] = "";
    size_t n = fread(text, 1, sizeof text - 1, f);
    fclose(f);
    EXPECT_EQ(std::string(text, n), std::string(ss_json()) + "\n");
    EXPECT_EQ(std::string(text).find("material_as"), std::string::npos);
    EXPECT_FALSE(plat_file_exists((path + ".tmp").c_str()));

    // A save into a missing directory fails, names only the base name in its error, and logs it.
    EXPECT_FALSE(ss_save((dir + "/no/such/setup.json").c_str()));
    EXPECT_STREQ(ss_file_err, "Could not save setup.json");
    EXPECT_TRUE(logged(":: Could not save setup.json"));
}

TEST_F(SsDraft, OutOfRangeIndexesAnswerEmpty)
{
    // Indexes past either end of the fields, fixtures and materials change nothing, and the name
    // lookups give empty text. Dialog 5 does not exist, while dialogs 3 and 0 offer 4 and 2 file
    // filters.
    ss_update(&s);
    setup_spec_t before = su.draft;
    ss_set_field(7, "1");
    ss_set_field(-1, "1");
    ss_set_fixture(8);
    ss_set_material(99);
    EXPECT_EQ(memcmp(&before, &su.draft, sizeof before), 0);
    EXPECT_STREQ(ss_label(10), "");
    EXPECT_STREQ(ss_button_label(8), "");
    EXPECT_STREQ(ss_shape_name(-1), "");
    EXPECT_STREQ(ss_tool_name(37), "");
    EXPECT_STREQ(ss_material_name(24), "");
    EXPECT_EQ(ss_dialog(5), nullptr);
    EXPECT_EQ(ss_dialog(3)->n_filters, 4);
    EXPECT_EQ(ss_dialog(0)->n_filters, 2);
}

}   // namespace
