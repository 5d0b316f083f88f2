// The Generate-program dialog's model: opening from the template, adding features to the list as
// written, the checks before a generation starts, a busy runner, a long name cut at a character,
// and a finished generation raising the counter, over a stand-in tool sgn_call.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "foundation/json.h"
#include "foundation/plat.h"
#include "studio/sgn.h"
#include "studio_support/studio_gen.h"
#include "test_files.h"

namespace sgn_test {

// sgn_lines collects what the host's line callback receives, and sgn_calls the tool names passed
// to sgn_call.
std::vector<std::string> sgn_lines, sgn_calls;
// While this is true, sgn_call waits, which keeps the runner busy.
std::atomic<bool> sgn_hold{false};

// Stands in for the tool: it records the name, waits while sgn_hold is set, then writes a fixed
// result with one setup and reports success.
bool sgn_call(ai_session *, const char *name, const json_node *, jb_buf *out, ai_progress_fn, const void *,
          std::atomic<int> *, char *, size_t)
{
    sgn_calls.push_back(name);
    while (sgn_hold) plat_sleep(0.002);
    jb_puts(out, R"({"structuredContent":{"setups":[{"name":"one","features":1,"lines":20}]}})");
    return true;
}

void sgn_idle()
{
    // Polls up to 20000 times with 1 ms sleeps, so a stuck runner ends the wait after about 20 s
    // instead of hanging the test.
    for (int i = 0; i < 20000 && sgn_tool_busy(); i++) {
        sgn_poll();
        if (sgn_tool_busy()) plat_sleep(0.001);
    }
}

std::string sgn_tmpl(unsigned kind)
{
    char buf[400];
    // Gives the template text for the kind, or an empty string if sgn_template refuses.
    return sgn_template(&sgn_dlg.state, kind, buf, sizeof buf) ? buf : "";
}

} // namespace sgn_test

using namespace sgn_test;

struct SgnModel : testing::Test {
    void SetUp() override
    {
        sgn_lines.clear();
        sgn_calls.clear();
        sgn_hold = false;
        sgn_host_t h = {[](const char *line) { sgn_lines.push_back(line); }, nullptr, nullptr, sgn_call};
        sgn_init(&h);
    }
    void TearDown() override
    {
        // The hold is released first so a waiting call can finish; then closing and ending leave
        // the next test to start from a fresh sgn_init.
        sgn_hold = false;
        sgn_idle();
        sgn_close();
        sgn_end();
    }
};

TEST_F(SgnModel, OpensOnThePocketTemplate)
{
    ASSERT_TRUE(sgn_open(nullptr));
    const sgn_dialog_t *d = sgn_dialog();
    // Opening with no state fills the list with the kind 1 template only.
    EXPECT_EQ(std::string(d->features_view), "[\n  " + sgn_tmpl(1) + "\n]\n");
    EXPECT_STREQ(d->name, "generated.nc");
    EXPECT_FALSE(d->verify);
    // Without a blank in the state the trial run cannot be switched on, and sgn_set_verify
    // refuses.
    EXPECT_FALSE(d->verify_possible);
    EXPECT_FALSE(sgn_set_verify(true));
    EXPECT_FALSE(sgn_dialog()->verify);
    // There are nine kinds, indexed 0 to 8, so index 9 gives an empty name.
    EXPECT_EQ(sgn_kinds(), 9);
    EXPECT_STREQ(sgn_kind_name(3), "Slot (slot)");
    EXPECT_STREQ(sgn_kind_name(9), "");
    EXPECT_STREQ(sgn_label(0), "Generate program (from features)");
    EXPECT_STREQ(sgn_label(7), "");
    // With a blank the trial run may be asked for.
    bridge_state_t s = {};
    // A block blank in the setup makes the trial run possible, and it starts switched on.
    snprintf(s.setup.place, sizeof s.setup.place, R"({"shape":"block","size":[80,50,6]})");
    ASSERT_TRUE(sgn_open(&s));
    EXPECT_TRUE(sgn_dialog()->verify);
    EXPECT_TRUE(sgn_set_verify(false));
    EXPECT_FALSE(sgn_dialog()->verify);
}

TEST_F(SgnModel, AddingAFeatureKeepsTheListAsWritten)
{
    ASSERT_TRUE(sgn_open(nullptr));
    // The new feature goes in before the last closing bracket and any text after it stays. Without
    // a usable list, the whole text is replaced by a new one ending in a newline.
    std::string one = "[\n  " + sgn_tmpl(1) + "\n]\n", slot = sgn_tmpl(3);
    struct {
        const char *name;
        std::string before, after;
    } cases[] = {
        {"dialog's list", one, "[\n  " + sgn_tmpl(1) + ",\n  " + slot + "\n]\n"},
        {"blank list", "[ \t\r\n ]", "[\n  " + slot + "\n]"},
        {"empty text", "", "[\n  " + slot + "\n]\n"},
        {"no brackets", "{\"op\":\"face\"}", "[\n  " + slot + "\n]\n"},
        {"close before open", "] x [", "[\n  " + slot + "\n]\n"},
    };
    for (auto &c : cases) {
        sgn_set_features(c.before.c_str());
        int frev = sgn_dialog()->features_rev;
        ASSERT_TRUE(sgn_add_feature(3)) << c.name;
        EXPECT_EQ(std::string(sgn_dialog()->features_view), c.after) << c.name;
        EXPECT_EQ(sgn_dialog()->features_rev, frev + 1);
    }
    // Kind indices out of range change neither the text nor the dialog revision.
    int rev = sgn_dialog()->rev;
    std::string text = sgn_dialog()->features_view;
    EXPECT_FALSE(sgn_add_feature(9));
    EXPECT_FALSE(sgn_add_feature(-1));
    EXPECT_EQ(sgn_dialog()->features_view, text);
    EXPECT_EQ(sgn_dialog()->rev, rev);
    // Typing does not move the features revision.
    int frev = sgn_dialog()->features_rev;
    sgn_set_features("[1]");
    EXPECT_EQ(sgn_dialog()->features_rev, frev);
}

TEST_F(SgnModel, StartsAreChecked)
{
    char msg[800];
    struct {
        const char *features, *want;
    } cases[] = {
        {"{}", "The features must be a list: [{...}, {...}]"},
        {"[]", "The features must be a list: [{...}, {...}]"},
        {nullptr, "The features are not valid JSON: "},
        {"[", "The features are not valid JSON: "},
    };
    for (auto &c : cases) {
        // The message must start with the expected text; for invalid JSON a parser detail follows,
        // which the length check requires.
        EXPECT_FALSE(sgn_start_job(c.features, "a.nc", nullptr, nullptr, false, nullptr, msg, sizeof msg));
        EXPECT_EQ(std::string(msg).rfind(c.want, 0), 0u) << msg;
        EXPECT_GT(strlen(msg), strlen(c.want) - 2);
    }
    const char *setups_want = "The setups must be a list, each with its features: [{\"features\": [...]}, ...]";
    // Setups must be a non-empty list of objects, each with a non-empty features list.
    for (const char *bad : {"x", "[]", "[{}]", "[{\"features\":[]}]", "{\"features\":[1]}"}) {
        EXPECT_FALSE(sgn_start_setups(bad, "a.nc", "", "", false, nullptr, msg, sizeof msg));
        EXPECT_STREQ(msg, setups_want) << bad;
    }
    const char *nest_want = "The nest must be laid out first: its features and its parts";
    EXPECT_FALSE(sgn_start_nest("[{}]", "{\"parts\":[]}", "a.nc", "", "", false, nullptr, msg, sizeof msg));
    EXPECT_STREQ(msg, nest_want);
    EXPECT_FALSE(sgn_start_nest("[]", "{\"parts\":[1]}", "a.nc", "", "", false, nullptr, msg, sizeof msg));
    EXPECT_STREQ(msg, nest_want);
    // No start that failed its checks reached the tool.
    EXPECT_TRUE(sgn_calls.empty());
    // The message is cut to the caller's buffer at a character.
    char small[12];
    EXPECT_FALSE(sgn_start_job("{}", "a.nc", nullptr, nullptr, false, nullptr, small, sizeof small));
    // A 12-byte buffer takes the first 11 characters and the terminator.
    EXPECT_STREQ(small, "The feature");
}

TEST_F(SgnModel, ABusyRunnerRefuses)
{
    char msg[800];
    sgn_hold = true;
    // The hold keeps this first generation running, so the later starts find the runner busy.
    ASSERT_TRUE(sgn_start("[{\"op\":\"face\"}]", "", false, nullptr, msg, sizeof msg)) << msg;
    ASSERT_TRUE(sgn_tool_busy());
    const char *busy = "The optimization or generation before is still running: wait for it to finish";
    EXPECT_FALSE(sgn_start_job("[{}]", "a.nc", nullptr, nullptr, false, nullptr, msg, sizeof msg));
    EXPECT_STREQ(msg, busy);
    EXPECT_FALSE(sgn_start_setups("[{\"features\":[{}]}]", "a.nc", "", "", false, nullptr, msg, sizeof msg));
    EXPECT_STREQ(msg, busy);
    EXPECT_FALSE(sgn_start_nest("[{}]", "{\"parts\":[1]}", "a.nc", "", "", false, nullptr, msg, sizeof msg));
    EXPECT_STREQ(msg, busy);
    // Opening while the runner is busy is refused: the dialog stays closed, its revision does not
    // move, and one line goes to the host.
    sgn_close();
    int rev = sgn_dialog()->rev;
    EXPECT_FALSE(sgn_open(nullptr));
    EXPECT_FALSE(sgn_dialog()->open);
    EXPECT_EQ(sgn_dialog()->rev, rev);
    EXPECT_EQ(sgn_lines, (std::vector<std::string>{"» Generate program: the optimization or generation before is still "
                                               "running, wait for it to finish"}));
    sgn_hold = false;
}

TEST_F(SgnModel, GenerateStartsAndTheCounterRises)
{
    ASSERT_TRUE(sgn_open(nullptr));
    std::string name = "a";
    // "é" is two bytes in UTF-8. The name is cut to 95 bytes at a character: "a" plus 47 "é" is
    // 95; without the "a", 47 "é" is 94, because a 95th byte would split a character.
    for (int i = 0; i < 99; i++) name += "é";
    name += "b";   // 200 bytes
    sgn_set_name(name.c_str());
    EXPECT_EQ(strlen(sgn_dialog()->name), 95u);
    sgn_set_name(name.c_str() + 1);
    EXPECT_EQ(strlen(sgn_dialog()->name), 94u);
    EXPECT_TRUE(utf8_valid_text(sgn_dialog()->name));
    sgn_set_name("ab");
    sgn_set_features("{\"op\":\"face\"}");
    int rev = sgn_dialog()->rev;
    // With invalid features the generation fails, the reason is set, the dialog stays open and its
    // revision rises.
    EXPECT_FALSE(sgn_generate());
    EXPECT_STREQ(sgn_dialog()->reason, "The features must be a list: [{...}, {...}]");
    EXPECT_TRUE(sgn_dialog()->open);
    EXPECT_GT(sgn_dialog()->rev, rev);
    sgn_set_features("[{\"op\":\"face\",\"x0\":0,\"y0\":0,\"x1\":10,\"y1\":10,\"depth\":0.2}]");
    int generated = sgn_generated();
    // A successful start closes the dialog and clears the reason; a second call right after is
    // refused.
    ASSERT_TRUE(sgn_generate());
    EXPECT_FALSE(sgn_dialog()->open);
    EXPECT_STREQ(sgn_dialog()->reason, "");
    EXPECT_FALSE(sgn_generate());
    sgn_idle();
    EXPECT_EQ(sgn_calls, (std::vector<std::string>{"program_generate"}));
    // Once idle, the tool was called exactly once and the generated counter rose by one.
    EXPECT_EQ(sgn_generated(), generated + 1);
}
