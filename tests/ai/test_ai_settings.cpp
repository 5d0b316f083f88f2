// The window's settings and machine library as tools: read without a window, every value checked
// before a window is looked at, a change asked once and sent as one request to a real headless
// window, and the library's machines added, renamed and switched with and without a window.
#include <gtest/gtest.h>

#include <string>

#include "ai/ai_settings.h"
#include "ai_library_fixture.h"
#include "foundation/i18n.h"
#include "session/machines.h"

// The fixture starts translations in English after the library fixture's own set-up, because every
// message below is compared as exact English text.
class AiSettings : public AiLibraryTest {
protected:
    void SetUp() override
    {
        // The base set-up runs first: the tests below use its scratch directory and its pool.
        AiLibraryTest::SetUp();
        i18n_init("en", false);
    }
};

TEST_F(AiSettings, ReadWithoutAWindow)
{
    // The settings file is written straight into the scratch state and read by prefs_load. Only
    // language and rate are in it, so region and units come back as "auto" and both currency
    // fields come back empty.
    audit_spit(scratch.dir + "/state/settings.json", R"({"ui":{"language":"de"},"cost":{"rate":12.5}})");
    prefs_load();
    LibCall read(tool_settings, "settings", "{}");
    ASSERT_TRUE(read.ok) << read.error();
    EXPECT_EQ(read.str("settings.language"), "de");
    EXPECT_EQ(read.num("settings.machine_rate"), 12.5);
    EXPECT_EQ(read.str("settings.region"), "auto");
    EXPECT_EQ(read.str("settings.units"), "auto");
    EXPECT_EQ(read.str("settings.currency"), "");
    EXPECT_EQ(read.str("settings.currency_symbol"), "");
    EXPECT_EQ(read.str("choices.language.0"), "auto");
    // Each tag is wrapped in spaces, so find(" de ") matches only an entry that is exactly de and
    // not one that merely contains it.
    std::string languages = " ";
    json_node *l = read.at("choices.language");
    // If choices.language is missing, l is null and the loop adds nothing. The find below then
    // fails and prints the empty list.
    for (size_t i = 0; l && i < l->count; i++) languages += std::string(json_str(l->items[i])) + " ";
    EXPECT_NE(languages.find(" de "), std::string::npos) << languages;
    // The region choices hold "auto" and then "lang". The count check needs at least one real
    // region after them.
    EXPECT_EQ(read.str("choices.region.1"), "lang");
    EXPECT_GT(json_get(read.at("choices"), "region")->count, 2u);
    EXPECT_EQ(read.str("choices.units.0"), "auto");
    EXPECT_GT(json_get(read.at("choices"), "units")->count, 1u);
    // An empty machine_name shows that the read took no machine, so no window was needed.
    EXPECT_EQ(read.call.c.machine_name, std::string()) << "no window needed";
}

TEST_F(AiSettings, EveryValueCheckedBeforeAnyWindow)
{
    // Each row pairs the arguments with the exact error. In the first row, privacy is reported
    // instead of the bad currency. Lowercase "usd" fails like "EURO". "123456789" is 9 bytes, one
    // over the limit. 1000001 is one over the top rate. "45" fails because it is text, not a
    // number.
    const char *cases[][2] = {
        {R"({"currency":"EURO","privacy":true})",
         "privacy: not a setting an AI may change - language, region, units, currency, currency_symbol, machine_rate; "
         "the others only the user, in Tools > Settings"},
        {R"({"currency":"EURO"})", "currency: an ISO 4217 code such as CNY, USD, EUR, or \"\" for the region's"},
        {R"({"currency":"usd"})", "currency: an ISO 4217 code such as CNY, USD, EUR, or \"\" for the region's"},
        {R"({"currency_symbol":"123456789"})", "currency_symbol: at most 8 bytes, no ';' or '='"},
        {R"({"currency_symbol":"a=b"})", "currency_symbol: at most 8 bytes, no ';' or '='"},
        {R"({"machine_rate":1000001})", "machine_rate: a number, 0 .. 1000000 (0: none)"},
        {R"({"machine_rate":"45"})", "machine_rate: a number, 0 .. 1000000 (0: none)"},
        {R"({"units":"furlongs"})", "units: \"auto\" or one of the systems (settings without arguments lists them)"},
        {R"({"region":"xx-YY"})", "region: \"auto\", \"lang\" or a region such as \"de-DE\" (settings without arguments lists them)"},
        {R"({"language":"tlh"})", "language: \"auto\" or a language pack's tag (settings without arguments lists them)"},
        {R"({"language":7})", "the settings' values are text (machine_rate a number)"},
    };
    for (auto &k : cases) {
        LibCall call(tool_settings, "settings", k[0]);
        EXPECT_FALSE(call.ok) << k[0];
        EXPECT_EQ(call.error(), k[1]) << k[0];
        // Even a rejected value must leave machine_name empty: the checks finish before any window
        // is taken.
        EXPECT_EQ(call.call.c.machine_name, std::string()) << k[0];
    }
    // A valid value with no window file set fails with the no-window message. Only its prefix is
    // compared.
    LibCall nowhere(tool_settings, "settings", R"({"machine_rate":0})");
    EXPECT_EQ(nowhere.error().rfind("No Studio window: the settings are the window's - the user opens Studio, or "
                                    "changes them there (Tools > Settings) - ",
                                    0),
              0u)
        << nowhere.error();
}

TEST_F(AiSettings, AChangeAskedOnceAndSentAsOneRequest)
{
    {
        // The inner block scopes the declining window, so it is gone before the accepting one
        // starts.
        LibWindow window("no");
        // pool.window_file sends the tool calls to this window's file. snprintf copies the path
        // and cuts it at the buffer's size.
        snprintf(pool.window_file, sizeof pool.window_file, "%s", window.file.c_str());
        LibCall no(tool_settings, "settings", R"({"language":"de","units":"metric","currency":""})");
        EXPECT_FALSE(no.ok);
        // All three changes are asked as one question. An empty currency reads as "(the default)".
        EXPECT_EQ(no.error(), "The user did not allow this in the window (declined): Change the window's settings: "
                              "language de, units metric, currency (the default)?")
            << window.child.err();
    }
    LibWindow window("yes");
    snprintf(pool.window_file, sizeof pool.window_file, "%s", window.file.c_str());
    LibCall yes(tool_settings, "settings", R"({"language":"de","units":"metric"})", 2);
    EXPECT_FALSE(yes.ok);
    // The window said yes, but the settings did not take. A machine_name of "window" shows the
    // request still reached the window.
    EXPECT_EQ(yes.error().rfind("The window did not take them: ", 0), 0u) << yes.error();
    EXPECT_EQ(yes.call.c.machine_name, std::string("window"));
}

TEST_F(AiSettings, TheMachineLibrary)
{
    LibCall list(tool_machine_library, "machine_library", "{}");
    ASSERT_TRUE(list.ok) << list.error();
    const mach_t *first = mach_current();
    ASSERT_NE(first, nullptr);
    std::string first_id = first->id, first_name = first->name;
    // A fresh library holds one machine, the current one, and list names it.
    EXPECT_EQ(list.text(), "1 machine in the library; the window's: " + first_name + ".");

    LibCall nameless(tool_machine_library, "machine_library", R"({"action":"new"})");
    // new without a name fails with the hint for the name.
    EXPECT_EQ(nameless.error(), "machine_library new wants name: what the user will call it (\"KR-5 · Classroom\")");
    // The copy gets a new id, read from entry.id, and the answer's machines list grows to two.
    LibCall copy(tool_machine_library, "machine_library", ("{\"action\":\"copy\",\"id\":\"" + first_id + "\",\"name\":\"Lab\"}").c_str());
    ASSERT_TRUE(copy.ok) << copy.error();
    std::string lab = copy.str("entry.id");
    EXPECT_EQ(copy.text(), "Machine \"Lab\" (" + lab + ") added to the library - its world copied from that one: it "
                           "starts where that one stands; the window starts with it after a switch.");
    EXPECT_EQ(json_get(copy.answer, "machines")->count, 2u);

    LibCall rename(tool_machine_library, "machine_library", ("{\"action\":\"rename\",\"id\":\"" + lab + "\",\"name\":\"Lab 2\"}").c_str());
    ASSERT_TRUE(rename.ok) << rename.error();
    // The rename is written through to state/machines.json in the scratch directory.
    EXPECT_NE(audit_slurp(scratch.dir + "/state/machines.json").find("Lab 2"), std::string::npos);

    LibCall same(tool_machine_library, "machine_library", ("{\"action\":\"switch\",\"id\":\"" + first_id + "\"}").c_str());
    // A switch to the machine that is already current is refused.
    EXPECT_EQ(same.error(), "\"" + first_name + "\" is the window's machine already");
    // With no window open, the switch only makes Lab 2 the current machine for the next start.
    // Nothing is asked, and mach_current reports it at once.
    LibCall closed(tool_machine_library, "machine_library", ("{\"action\":\"switch\",\"id\":\"" + lab + "\"}").c_str());
    ASSERT_TRUE(closed.ok) << closed.error();
    EXPECT_EQ(closed.text(), "The window is not open: it starts with \"Lab 2\" (" + lab + ") next time.");
    EXPECT_EQ(closed.call.c.machine_name, std::string()) << "nothing asked";
    EXPECT_EQ(std::string(mach_current()->id), lab);

    LibCall drop(tool_machine_library, "machine_library", R"({"action":"drop"})");
    // An unknown action fails with the list of accepted ones. drop is not among them.
    EXPECT_EQ(drop.error(), "machine_library wants action: list, new, copy, rename or switch");
}

TEST_F(AiSettings, TheWindowRefusesASwitchItCannotMake)
{
    // The machine comes from new, not copy; only its id is used.
    LibCall copy(tool_machine_library, "machine_library", R"({"action":"new","name":"Lab"})");
    ASSERT_TRUE(copy.ok) << copy.error();
    std::string lab = copy.str("entry.id");
    LibWindow window("yes");
    snprintf(pool.window_file, sizeof pool.window_file, "%s", window.file.c_str());
    // The window answers yes, but it reports that it did not switch. The call still went to the
    // window.
    LibCall sw(tool_machine_library, "machine_library", ("{\"action\":\"switch\",\"id\":\"" + lab + "\"}").c_str(), 2);
    EXPECT_FALSE(sw.ok);
    EXPECT_EQ(sw.error().rfind("the window did not switch: ", 0), 0u) << sw.error();
    EXPECT_EQ(sw.call.c.machine_name, std::string("window"));
}
