// The AI menu's table and the entries the model carries out: states by the user level, the switch,
// the policy, the endpoint setting and the clipboard hook; what reaches the twin, the host and the
// settings file.
#include <cstring>

#include "foundation/bridge.h"
#include "sai_ui_fixture.h"
#include "studio/sm_private.h"
#include "studio/studio_ai_menu.h"

namespace {

// Allocates one entry more than the capacity passed to sai_menu, then shrinks the vector to the
// count it returns, so a test sees only the rows written; with capacity 7 that is the first seven
// rows of the table.
std::vector<sai_menu_entry_t> menu(int capacity = 16)
{
    std::vector<sai_menu_entry_t> e((size_t)capacity + 1);
    e.resize((size_t)sai_menu(e.data(), capacity));
    return e;
}

// Returns the first entry with the id, or nullptr; the tests dereference the result at once, so
// each id they look up must be in the menu.
const sai_menu_entry_t *entry(const std::vector<sai_menu_entry_t> &m, int id)
{
    for (auto &e : m)
        if (e.id == id) return &e;
    return nullptr;
}

}  // namespace

// Tests here change the global user level, so the fixture saves sm_set.level before each test and
// puts it back after.
struct SaiMenu : SaiUi {
    int level = 0;
    void SetUp() override
    {
        SaiUi::SetUp();
        level = sm_set.level;
    }
    void TearDown() override
    {
        sm_set.level = level;
        SaiUi::TearDown();
    }
};

TEST_F(SaiMenu, TableInOrder)
{
    // An id of 0 with empty text is a separator and an id of 0 with text is a heading; level 1
    // marks the two policy entries under that heading.
    struct {
        int id, level;
        const char *text;
    } want[] = {
        {1, 0, "The window's AI switch"},
        {0, 0, ""},
        {2, 0, "AI assistant (chat here: your own key or a local model)…"},
        {3, 0, "AI activity (background machines, runs, connected AI clients)…"},
        {0, 0, ""},
        {4, 0, "Connect AI clients…"},
        {0, 0, ""},
        {5, 0, "Copy for an AI (program, setup, check)"},
        {6, 0, "Paste a program from the AI…"},
        {0, 0, ""},
        {0, 0, "Before the AI changes the window's machine"},
        {7, 1, "Ask me every time"},
        {8, 1, "Do not ask (the AI works the window directly)"},
        {9, 0, "Local URL (HTTP, for clients that only take a URL)"},
    };
    std::vector<sai_menu_entry_t> m = menu();
    ASSERT_EQ(m.size(), 14u);
    for (size_t i = 0; i < m.size(); i++) {
        EXPECT_EQ(m[i].id, want[i].id) << i;
        EXPECT_EQ(m[i].level, want[i].level) << i;
        EXPECT_STREQ(m[i].text, want[i].text) << i;
    }
    // Capacity 7 cuts the table after its third separator, before the heading and the level-1
    // entries.
    std::vector<sai_menu_entry_t> seven = menu(7);
    ASSERT_EQ(seven.size(), 7u);
    for (auto &e : seven) EXPECT_FALSE(e.level || (!e.id && e.text[0])) << "no submenu in the first seven";
}

TEST_F(SaiMenu, StatesFollowTheRules)
{
    // At level 0 with the fixture's defaults the activity entry is disabled, the switch and the
    // URL are unchecked, policy 0 checks "Ask me every time", and copy is enabled.
    sm_set.level = 0;
    std::vector<sai_menu_entry_t> m = menu();
    EXPECT_FALSE(entry(m, 3)->enabled) << "Demo";
    EXPECT_FALSE(entry(m, 1)->checked);
    EXPECT_TRUE(entry(m, 7)->checked);
    EXPECT_FALSE(entry(m, 8)->checked);
    EXPECT_FALSE(entry(m, 9)->checked);
    EXPECT_TRUE(entry(m, 5)->enabled);
    // Every setting is flipped at once, and hooks(false) drops the clipboard hook, so each state
    // checked above turns over.
    sm_set.level = 1;
    sai_switch(true);
    sai_policy(1);
    sai_settings()->http = true;
    hooks(false);
    m = menu();
    EXPECT_TRUE(entry(m, 3)->enabled) << "Operator";
    EXPECT_TRUE(entry(m, 1)->checked);
    EXPECT_FALSE(entry(m, 7)->checked);
    EXPECT_TRUE(entry(m, 8)->checked);
    EXPECT_TRUE(entry(m, 9)->checked);
    EXPECT_FALSE(entry(m, 5)->enabled) << "no clipboard hook";
}

TEST_F(SaiMenu, CommandsReachTheTwinTheHostAndTheSettings)
{
    // Entries the model carries out itself return 1; entry 1 toggles the window's switch.
    EXPECT_EQ(sai_menu_command(1), 1);
    EXPECT_TRUE(sai_view()->on);
    // The result is dropped so that the record read below holds only what commands 8 and 7 send;
    // sent[1] comes from 7.
    bridge_recorded();
    EXPECT_EQ(sai_menu_command(8), 1);
    EXPECT_EQ(prefs_num("ai.confirm", -1), 1);
    EXPECT_EQ(sai_menu_command(7), 1);
    std::vector<recorded_cmd> sent = bridge_recorded();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_STREQ(sent[1].cmd.name, "policy");
    EXPECT_EQ(sent[1].cmd.value, 0);
    EXPECT_EQ(prefs_num("ai.confirm", -1), 0);
    size_t before = sai_played_lines().size();
    EXPECT_EQ(sai_menu_command(9), 1);
    // The default false makes a true result come only from the stored setting; the later default
    // true does the same for false.
    EXPECT_TRUE(prefs_bool("ai.http", false));
    // Starting the endpoint runs in the background: this ticks sai_update at most 500 times 10 ms
    // (5 s) until it is no longer busy, after which exactly one new line has gone to the host.
    for (int i = 0; i < 500 && sai_http_busy(); i++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        sai_update(snap_builder().get());
    }
    std::vector<std::string> lines = sai_played_lines();
    ASSERT_EQ(lines.size(), before + 1);
    EXPECT_NE(lines.back().find("\"cmd\":\"http\",\"on\":true"), std::string::npos) << lines.back();
    EXPECT_EQ(sai_http_now(), 40123);
    EXPECT_EQ(sai_menu_command(9), 1);
    EXPECT_FALSE(prefs_bool("ai.http", true));
    EXPECT_EQ(sai_http_now(), 0);
    // Copy needs a program loaded, and then leaves one clip in the fixture's clips.
    sai_program("t.nc", "G0 X1\n");
    EXPECT_EQ(sai_menu_command(5), 1);
    EXPECT_EQ(clips.size(), 1u);
    // The dialog entries, the separator id 0 and the unknown id 10 all return 0, so the model does
    // not carry them out.
    for (int id : {2, 3, 4, 6, 0, 10}) EXPECT_EQ(sai_menu_command(id), 0) << id;
    EXPECT_EQ(sai_menu_command(1), 1);
    EXPECT_FALSE(sai_view()->on);
    EXPECT_EQ(log.back(), "» AI access off");
}
