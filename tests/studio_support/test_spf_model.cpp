// The settings model over a private state folder: defaults, what a stored value shows and what an
// edit stores (read back from the file with jq), the AI switch, the language moving underneath,
// the factory reset's two clicks, the token buttons, the About page and the assistant's requests.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "foundation/audit.h"
#include "foundation/i18n.h"
#include "foundation/json.h"
#include "foundation/loc.h"
#include "foundation/prefs.h"
#include "session/world.h"
#include "studio_support/studio_prefs.h"

namespace spf_test {

// Runs a shell command and returns its output without trailing newlines. It is used here to read
// the settings file with jq.
std::string run(const std::string &cmd)
{
    std::string out;
    if (FILE *p = popen(cmd.c_str(), "r")) {
        char buf[512];
        while (fgets(buf, sizeof buf, p)) out += buf;
        pclose(p);
    }
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

// What the host's callbacks were asked to do.
struct calls {
    std::vector<std::string> log;
    std::vector<bool> ai_set;
    bool ai_on = false;
    int resets = 0, applied = 0, audit_log = 0;
    bool copy_ok = true;
    std::string copied;
};
calls *seen;

spf_host_t recording_host(bool selftest)
{
    spf_host_t h = {};
    h.selftest = selftest;
    h.on_log = [](const char *line) { seen->log.push_back(line); };
    h.on_applied = [] { seen->applied++; };
    h.on_audit_log = [] { seen->audit_log++; };
    // Records each switch call and mirrors its state, so ai_get reports what was last set.
    h.ai_set = [](bool on) { seen->ai_set.push_back(on), seen->ai_on = on; };
    h.ai_get = [] { return seen->ai_on; };
    h.on_factory_reset = [] { seen->resets++; };
    // Stores the copied text and then reports copy_ok, so a test can make the clipboard fail.
    h.on_copy = [](const char *text) { return seen->copied = text, seen->copy_ok; };
    return h;
}

double fake_now;
// Replaces the model's clock so the five-second reset window can be driven with exact times.
double fake_clock(void) { return fake_now; }

const char *fake_answer;
// Parses the prepared answer again on each call. A null answer stands for a host that does not
// answer.
json_node *fake_host(void) { return fake_answer ? json_parse(fake_answer, nullptr, 0) : nullptr; }

// Looks up a key's row. A missing key fails the test without aborting it and returns -1.
int row(const char *key)
{
    int r = spf_find(key);
    EXPECT_GE(r, 0) << key;
    return r;
}

} // namespace spf_test
using namespace spf_test;

struct Spf : testing::Test {
    std::string dir, file;
    calls c;
    void SetUp() override
    {
        char tmpl[] = "/tmp/kr5-spf-XXXXXX";
        dir = mkdtemp(tmpl);
        file = dir + "/settings.json";
        // Clears the variables of the other naming and any region, units or currency override
        // before pointing the state folder at the temporary directory.
        for (auto v : {"KR5TWIN_STATE_DIR", "KR5TWIN_WORKDIR", "FERROWVALE_UNITS", "FERROWVALE_REGION",
                       "FERROWVALE_CURRENCY"})
            unsetenv(v);
        setenv("FERROWVALE_STATE_DIR", dir.c_str(), 1);
        // The programs' and the log's folders, which the hints and the About page make, stay out
        // of the home folder.
        setenv("FERROWVALE_WORKDIR", (dir + "/programs").c_str(), 1);
        setenv("FERROWVALE_LOGDIR", (dir + "/logs").c_str(), 1);
        i18n_init("en", false);
        i18n_select("en");
        seen = &c;
        fake_answer = nullptr;
        spf_set_host_status(fake_host);
        spf_set_clock(fake_clock);
        // Loads the preferences only after the environment is set, so they are read from the empty
        // temporary folder.
        prefs_load();
    }
    void TearDown() override
    {
        spf_set_clock(nullptr);
        spf_set_host_status(nullptr);
        i18n_select("en");
        unsetenv("FERROWVALE_STATE_DIR");
        // Reloads once the state folder variable is gone, so later tests do not start from this
        // test's values.
        prefs_load();
        (void)!system(("rm -rf '" + dir + "'").c_str());
    }
    // Writes raw JSON as the settings file, which must happen before open() to be read.
    void stored(const char *json) { std::ofstream(file) << json; }
    void open(bool selftest = false, int page = 0)
    {
        spf_host_t h = recording_host(selftest);
        spf_open(&h, page);
    }
    // Prints [type, value] compactly, so a check sees how a value was stored. For example, a rate
    // of 12.5 gives ["number",12.5].
    std::string jq(const char *path) { return run("jq -c '" + std::string(path) + " | [type, .]' '" + file + "'"); }
};

TEST_F(Spf, FreshStoreShowsEveryDefault)
{
    open();
    // A text field has selection -1, and a choice field has the index of its current entry. Row 0
    // is ui.level.
    EXPECT_EQ(spf_fields(), 45);
    struct { const char *key; const char *value; int selection; } cases[] = {
        {"ui.level", "3", 3},          {"ui.language", "auto", 0},   {"ui.region", "auto", 0},
        {"ui.units", "auto", 0},       {"ai.http_port", "8766", -1}, {"audit.retention_days", "180", -1},
        {"audit.max_mb", "2048", -1},  {"support.poll", "1", 1},     {"sim.full_at_speed", "0", 0},
        {"ai.host_idle_min", "30", -1}, {"audit.level", "2", 2},     {"audit.cat_ai", "0", 0},
        {"ai.confirm", "0", 0},        {"cost.rate", "0", -1},       {"ui.currency", "", -1},
    };
    for (auto &k : cases) {
        const spf_field_t *f = spf_field(row(k.key));
        EXPECT_STREQ(f->value, k.value) << k.key;
        EXPECT_EQ(f->selection, k.selection) << k.key;
    }
    EXPECT_STREQ(spf_choice(0, spf_field(0)->selection), "Engineer");
    EXPECT_STREQ(spf_choice(row("ui.language"), 0), "As the system");
    EXPECT_STREQ(spf_choice(row("ui.region"), 0), "As the system (its language and region settings)");
    EXPECT_STREQ(spf_choice(row("ui.units"), 0), "As the region measures");

    const spf_field_t *token = spf_field(row("ai.token"));
    EXPECT_TRUE(token->read_only && token->mono && token->masked);
    EXPECT_STREQ(token->button, "Show");
    EXPECT_FALSE(spf_field(row("ui.currency"))->masked);
    EXPECT_TRUE(spf_field(row("audit.cat_setup"))->as_above);
    EXPECT_STREQ(spf_field(row("audit.dir"))->button, "Browse…");
    EXPECT_EQ(spf_field(row("audit.dir"))->kind, 5);

    // Any row out of range gives an empty field with page -1, no key and the enabled flag off.
    for (int bad : {-1, 45, 1000}) {
        const spf_field_t *f = spf_field(bad);
        EXPECT_EQ(f->page, -1);
        EXPECT_FALSE(f->enabled);
        EXPECT_EQ(f->key, nullptr);
        EXPECT_STREQ(f->label, "");
    }
}

// What a stored value shows, what a typed text selects and what the apply stores.
TEST_F(Spf, LoadSetApply)
{
    stored("{\"ui\": {\"language\": \"zh\", \"region\": \"lang\"}, \"ai\": {\"confirm\": 1}}");
    open();
    int lang = row("ui.language");
    // The stored "zh" is shown as "zh-CN".
    EXPECT_STREQ(spf_field(lang)->value, "zh-CN");
    EXPECT_STREQ(spf_field(row("ai.confirm"))->value, "1");
    EXPECT_STREQ(spf_choice(row("ai.confirm"), spf_field(row("ai.confirm"))->selection),
                 "Do not ask (the AI works the window directly)");

    // A decimal comma is taken as 12.5. "inch" is refused even though the imperial choice reads
    // "Inch". Levels above 4 or below 0 are refused. "true" is taken, yet the field shows "0" and
    // the file gets false. Unreadable numbers are taken as typed but stored as 0.
    struct { const char *key, *text; bool taken; const char *shown; } sets[] = {
        {"cost.rate", "12,5", true, "12,5"}, {"ui.units", "imperial", true, "imperial"},
        {"ui.units", "inch", false, "imperial"}, {"ui.level", "4", true, "4"}, {"ui.level", "5", false, "4"},
        {"ui.level", "-1", false, "4"}, {"sim.full_at_speed", "true", true, "0"}, {"support.poll", "1", true, "1"},
        {"audit.retention_days", "abc", true, "abc"}, {"audit.max_mb", "1e999", true, "1e999"},
    };
    for (auto &s : sets) {
        EXPECT_EQ(spf_set(row(s.key), s.text), s.taken) << s.key << " " << s.text;
        EXPECT_STREQ(spf_field(row(s.key))->value, s.shown) << s.key << " " << s.text;
    }
    EXPECT_STREQ(spf_choice(row("ui.units"), spf_field(row("ui.units"))->selection), "Inch");
    EXPECT_STREQ(spf_choice(0, spf_field(0)->selection), "Researcher");

    ASSERT_EQ(spf_apply(), 1);
    EXPECT_EQ(spf_note_kind(), 1);
    struct { const char *path, *want; } files[] = {
        {".cost.rate", "[\"number\",12.5]"},      {".ui.units", "[\"string\",\"imperial\"]"},
        {".ui.level", "[\"number\",4]"},          {".sim.full_at_speed", "[\"boolean\",false]"},
        {".support.poll", "[\"boolean\",true]"},  {".audit.retention_days", "[\"number\",0]"},
        {".audit.max_mb", "[\"number\",0]"},      {".ui.language", "[\"string\",\"zh-CN\"]"},
        {".ai.confirm", "[\"number\",1]"},        {".ui.region", "[\"string\",\"lang\"]"},
        {".ai.on", "[\"null\",null]"},
    };
    // ai.on stays null, because applying the settings never stores the switch.
    for (auto &f : files) EXPECT_EQ(jq(f.path), f.want) << f.path;
    struct stat st;
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    // The settings file is readable and writable by its owner only.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    i18n_select("en");
}

TEST_F(Spf, BadInputChangesNothing)
{
    open(false, 9);
    // Page 9 does not exist, so the dialog opens on page 0.
    EXPECT_EQ(spf_page(), 0);
    int rev = spf_rev();
    EXPECT_FALSE(spf_set(-1, "1"));
    EXPECT_FALSE(spf_set(45, "1"));
    EXPECT_FALSE(spf_set(row("ui.level"), nullptr));
    // Row 17 is a button with no key, and an unknown language is refused.
    EXPECT_FALSE(spf_set(17, "x")) << "a button has no key";
    EXPECT_FALSE(spf_set(row("ui.language"), "xx-nowhere"));
    // Choices run from 0 to 4, so 5 and -1 are refused.
    EXPECT_FALSE(spf_choose(0, 5));
    EXPECT_FALSE(spf_choose(0, -1));
    EXPECT_FALSE(spf_choose(17, 0));
    EXPECT_FALSE(spf_action(0)) << "a row without an action";
    EXPECT_FALSE(spf_action(45));
    // The revision is unchanged, which shows that none of the refused calls touched the model.
    EXPECT_EQ(spf_rev(), rev);
    EXPECT_STREQ(spf_field(0)->value, "3");
    EXPECT_STREQ(spf_choice(0, 9), "");
    EXPECT_STREQ(spf_text(4), "");
    EXPECT_STREQ(spf_page_name(6), "");
    EXPECT_EQ(spf_find(nullptr), -1);
    EXPECT_EQ(spf_find("no.such"), -1);
}

TEST_F(Spf, UntickingTheSwitchSwitchesOnceAndStoresNothing)
{
    c.ai_on = true;
    open();
    int on = row("ai.on");
    // The switch shows the host's live state, not a stored value.
    EXPECT_EQ(spf_field(on)->selection, 1) << "the live switch";
    ASSERT_TRUE(spf_choose(on, 0));
    ASSERT_EQ(spf_apply(), 1);
    // Applying calls the host exactly once with false and writes nothing for ai.on.
    EXPECT_EQ(c.ai_set, std::vector<bool>{false});
    EXPECT_EQ(jq(".ai.on"), "[\"null\",null]");
    EXPECT_EQ(c.applied, 1);
    // Ticked back without applying: nothing.
    spf_choose(on, 1);
    EXPECT_EQ(c.ai_set.size(), 1u);
}

TEST_F(Spf, SelfTestApplyWritesNoFileAndKeepsOverrides)
{
    loc_set("ui.units", "imperial");
    open(true);
    spf_set(row("cost.rate"), "7");
    EXPECT_EQ(spf_apply(), 1);
    EXPECT_EQ(spf_note_kind(), 1);
    // Applying in the self-test returns 1 without creating the file and keeps the imperial
    // override.
    EXPECT_NE(access(file.c_str(), F_OK), 0);
    EXPECT_STREQ(q_system(), "imperial");
    loc_set("ui.units", nullptr);
}

TEST_F(Spf, UnwritableFileStillApplies)
{
    // A folder at the file's path makes the write fail, so apply returns 0 with note kind 2.
    mkdir(file.c_str(), 0700);   // a folder where the file would go
    open();
    spf_set(row("ui.units"), "imperial");
    EXPECT_EQ(spf_apply(), 0);
    EXPECT_EQ(spf_note_kind(), 2);
    EXPECT_STREQ(spf_note(), "Not saved: the settings file cannot be written");
    EXPECT_STREQ(q_system(), "imperial") << "the locale follows all the same";
    EXPECT_EQ(c.applied, 1);
    rmdir(file.c_str());
    // Resets the units and refreshes the locale so later tests start from the default.
    prefs_set_str("ui.units", "auto");
    loc_refresh();
}

TEST_F(Spf, LanguageChangedElsewhereRemakesTheTexts)
{
    open();
    int rev = spf_rev(), texts = spf_texts_rev();
    // A language chosen outside the dialog raises both revisions, and the choice and page texts
    // are taken again from the catalogue.
    ASSERT_TRUE(i18n_select("de"));
    EXPECT_GT(spf_rev(), rev);
    EXPECT_GT(spf_texts_rev(), texts);
    EXPECT_STREQ(spf_choice(row("audit.level"), 1), i18n_gettext("audit level", "Essential"));
    EXPECT_STRNE(spf_choice(row("ui.units"), 0), "As the region measures");
    EXPECT_STREQ(spf_page_name(0), i18n_gettext("settings page", "General"));
    EXPECT_STRNE(spf_page_name(0), "General");
}

TEST_F(Spf, FactoryResetWantsTwoClicksWithinFiveSeconds)
{
    // Row 43 is the factory reset.
    int reset = 43;
    open();
    fake_now = 100;
    spf_action(reset);
    // With no world open, the reset is refused with note kind 7.
    EXPECT_EQ(spf_note_kind(), 7) << "no world open";

    char err[300];
    std::string world = dir + "/world";
    ASSERT_TRUE(world_open(world.c_str(), false, 0, err, sizeof err, -1)) << err;
    // The first click arms the reset with note kind 6, and a second click 4.9 s later resets.
    spf_action(reset);
    EXPECT_EQ(spf_note_kind(), 6);
    fake_now = 104.9;
    spf_action(reset);
    EXPECT_EQ(c.resets, 1);

    fake_now = 200;
    spf_action(reset);
    // A gap of exactly 5 s is too late. The second click arms again instead of resetting.
    fake_now = 205.0;
    spf_action(reset);
    EXPECT_EQ(c.resets, 1) << "5 s later is too late";
    EXPECT_EQ(spf_note_kind(), 6);

    fake_now = 300;
    spf_action(reset);
    // A different button between the two clicks keeps the reset armed.
    spf_action(36);   // "Open the log window" leaves the confirmation armed
    EXPECT_EQ(c.audit_log, 1);
    fake_now = 303;
    spf_action(reset);
    EXPECT_EQ(c.resets, 2);

    // In the self-test both clicks are refused with note kind 7.
    open(true);
    spf_action(reset);
    spf_action(reset);
    EXPECT_EQ(spf_note_kind(), 7) << "the self-test";
    EXPECT_EQ(c.resets, 2);
    world_discard();
    world_close(err, sizeof err);
}

TEST_F(Spf, TokenButtons)
{
    stored("{\"ai\": {\"token\": \"stored-token-0123456789\"}}");
    open();
    int token = row("ai.token");
    // Row 18 makes a new token of 32 lower-case hex characters.
    spf_action(18);
    std::string fresh = spf_field(token)->value;
    EXPECT_EQ(fresh.size(), 32u);
    EXPECT_EQ(fresh.find_first_not_of("0123456789abcdef"), std::string::npos) << fresh;
    EXPECT_EQ(spf_note_kind(), 4);
    c.copy_ok = false;
    // Row 17 copies the token. If the clipboard fails, the note stays as it was.
    spf_action(17);
    EXPECT_EQ(c.copied, fresh);
    EXPECT_EQ(spf_note_kind(), 4) << "a failing clipboard shows no note";
    c.copy_ok = true;
    spf_action(17);
    EXPECT_EQ(spf_note_kind(), 3);
    // Cancelling brings back the stored token.
    spf_cancel();
    EXPECT_STREQ(spf_field(token)->value, "stored-token-0123456789");
}

TEST_F(Spf, AgreedServicesAndAskAgain)
{
    open();
    // Row 25 clears the agreed services, and with nothing agreed no file is written.
    spf_action(25);
    EXPECT_NE(access(file.c_str(), F_OK), 0) << "nothing agreed: nothing saved";
    EXPECT_STREQ(spf_field(24)->label, "Cloud services agreed to: none yet");

    stored("{\"chat\": {\"cloud_ok.anthropic\": \"Anthropic\", \"cloud_ok.openai\": \"OpenAI\"}}");
    open();
    // The stored names are listed after the label, separated by commas.
    EXPECT_STREQ(spf_field(24)->label, "Cloud services agreed to: Anthropic, OpenAI");
    spf_action(25);
    // Clearing stores each service's key as an empty string.
    EXPECT_EQ(jq(".chat[\"cloud_ok.openai\"]"), "[\"string\",\"\"]");
    EXPECT_STREQ(spf_field(24)->label, "Cloud services agreed to: none yet");
}

TEST_F(Spf, AboutPage)
{
    // Row 44 on page 5 builds its text from this answer, and idle_exit_s 1800 is shown as 30 min.
    fake_answer = "{\"pid\":42,\"started\":\"s\",\"connections\":1,\"idle_s\":5,\"idle_exit_s\":1800}";
    open(false, 5);
    std::string about = spf_field(44)->label;
    EXPECT_EQ(about.rfind("Ferrowvale Studio 1.2.1\n\nProgram: ", 0), 0u) << about;
    EXPECT_NE(about.find("): running: process 42, started s, connections: 1, unused for 5 s (it quits after 30 min unused)\n"),
              std::string::npos) << about;
    EXPECT_NE(about.find("\nSettings file: " + file + "\n"), std::string::npos) << about;

    // No answer, and a log folder that cannot be made.
    fake_answer = nullptr;
    audit_close();
    // A folder under /proc cannot be made, so the audit folder is null and the page shows
    // "(none)".
    audit_set_dir("/proc/kr5-no-such/logs");
    ASSERT_EQ(audit_dir(), nullptr);
    // Setting the page again rebuilds the About text without the host's answer.
    spf_set_page(5);
    about = spf_field(44)->label;
    audit_set_dir(nullptr);
    EXPECT_NE(about.find("): not running (it starts by itself when an AI client connects)\n"), std::string::npos) << about;
    EXPECT_NE(about.find("\nAudit log: (none)\n"), std::string::npos) << about;
}

TEST_F(Spf, AssistantRequest)
{
    open();
    // The request is made of key=value pairs split by ";". When every pair is taken, it returns 1
    // and nothing is logged.
    EXPECT_EQ(spf_ai_request("cost.rate=42.5;ui.currency=EUR"), 1);
    EXPECT_EQ(jq(".cost.rate"), "[\"number\",42.5]");
    EXPECT_EQ(jq(".ui.currency"), "[\"string\",\"EUR\"]");
    EXPECT_TRUE(c.log.empty());

    open();
    // The refused pair is logged with its text. The empty piece after the last ";" is logged too,
    // with nothing after the colon.
    spf_ai_request("ui.units=inch;cost.rate=3;");
    EXPECT_EQ(jq(".cost.rate"), "[\"number\",3]");
    std::vector<std::string> want = {"an AI's setting not taken: ui.units=inch", "an AI's setting not taken: "};
    EXPECT_EQ(c.log, want);

    // The assistant may not widen its own rights.
    c.log.clear();
    open();
    // Five keys that would widen the assistant's rights are refused and logged, so only ui.level=4
    // reaches the file.
    spf_ai_request("ai.confirm=1;audit.level=0;files.workdir=/tmp;support.poll=0;chat.cloud_ok.x=y;ui.level=4");
    EXPECT_EQ(c.log.size(), 5u);
    EXPECT_EQ(jq(".ai.confirm"), "[\"number\",0]");
    EXPECT_EQ(jq(".audit.level"), "[\"number\",2]");
    EXPECT_EQ(jq(".ui.level"), "[\"number\",4]");
}

// What the assistant changed is recorded as the assistant's, and what it may not change is
// recorded as refused, with the key.
TEST_F(Spf, AssistantChangesAreAuditedAsTheAssistants)
{
    std::string logs = dir + "/logs";
    audit_close();
    audit_set_dir(logs.c_str());
    audit_set_level(2);
    audit_init("kr5sim");
    open();
    spf_ai_request("cost.rate=5;ai.http=1");
    // Flushes the log so the records are in the day files before cat reads them.
    audit_flush();
    std::string text = run("cat '" + logs + "'/audit-*.jsonl");
    audit_close();
    audit_set_dir(nullptr);
    bool refused = false, changed = false;
    size_t at = 0;
    // Splits the text into lines by hand, and a last line without a newline still counts.
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        std::string line = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
        at = end == std::string::npos ? text.size() : end + 1;
        json_node *r = json_parse(line.c_str(), nullptr, 0);
        std::string act = json_str(json_get(r, "act"), ""), who = json_str(json_path(r, "who.kind"), "");
        if (act == "settings.refused") {
            refused = true;
            EXPECT_EQ(std::string(json_str(json_get(r, "cat"), "")), "ai");
            EXPECT_EQ(std::string(json_str(json_path(r, "data.setting"), "")), "ai.http");
            EXPECT_EQ(who, "ai");
        }
        if (act == "settings.change") {
            changed = true;
            EXPECT_EQ(who, "ai") << line;
        }
        json_free(r);
    }
    EXPECT_TRUE(refused) << text;
    EXPECT_TRUE(changed) << text;
}
