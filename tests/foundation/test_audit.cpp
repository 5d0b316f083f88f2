// Audit records: levels per category, the environment's level, the members of a line in their
// order, masked secrets, data that is not JSON, and the short forms of long texts.
#include <cstring>
#include <malloc.h>

#include "audit_fixture.h"

namespace {

// The operator category's own level 4 lets its level-3 record through, while machine keeps the
// general level 2, so only its level-2 record is written: two of three.
TEST_F(AuditTest, ACategoryLevelReplacesTheGeneralLevel)
{
    prefs_set_num("audit.cat_operator", 4);
    audit_init("cli");
    emit(3, "operator", "operator.step");
    emit(3, "machine", "machine.state");
    emit(2, "machine", "machine.slip");
    auto recs = records();
    ASSERT_EQ(recs.size(), 2u);
    EXPECT_EQ(recs[0].str("act"), "operator.step");
    EXPECT_EQ(recs[1].str("act"), "machine.slip");
}

// With the general level 0 the operator record at level 1 is dropped, and only the ai category,
// raised to 4, is written.
TEST_F(AuditTest, GeneralLevelZeroWritesOnlyCategoriesOfTheirOwn)
{
    audit_set_level(0);
    prefs_set_num("audit.cat_ai", 4);
    audit_init("cli");
    emit(1, "operator", "operator.home");
    emit(4, "ai", "ai.call");
    auto recs = records();
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].str("act"), "ai.call");
}

TEST_F(AuditTest, TheEnvironmentsLevelBeatsTheOptionAndTheSetting)
{
    // Names and digits map to levels, 9 is clamped to 4, and anything unrecognised ("verbose",
    // empty, -2) gives 1, the option set in each pass, not the setting's 2.
    struct { const char *env; int want; } cases[] = {
        {"detailed", 3}, {"off", 0}, {"4", 4}, {"9", 4}, {"verbose", 1}, {"", 1}, {"-2", 1},
    };
    prefs_set_num("audit.level", 2);
    for (auto &c : cases) {
        audit_set_level(1);
        env.set("FERROWVALE_AUDIT_LEVEL", c.env);
        audit_init("cli");
        EXPECT_EQ(audit_level(nullptr), c.want) << c.env;
        audit_close();
    }
}

TEST_F(AuditTest, ALevelChangeInTheSettingsIsRecorded)
{
    env.set("FERROWVALE_AUDIT_LEVEL", nullptr);
    audit_init("cli");
    EXPECT_EQ(audit_level(nullptr), 2);
    prefs_set_num("audit.level", 3);
    audit_settings_changed();   // the option holds the level for this run
    EXPECT_EQ(audit_level(nullptr), 2);
    // The environment's 4 does take effect, and that change is the only record, worded with the
    // old and the new level.
    env.set("FERROWVALE_AUDIT_LEVEL", "4");
    audit_settings_changed();
    auto recs = records();
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].str("act"), "audit.level");
    EXPECT_EQ(recs[0].str("msg"), "Audit log detail level: 2 → 4 (settings changed)");
}

TEST_F(AuditTest, MembersComeInTheirOrderAndAbsentOnesAreLeftOut)
{
    audit_init("window");
    audit_event ev = {};
    ev.level = 1;
    ev.severity = 2;
    ev.who_kind = "user";
    ev.who_name = "operator";
    ev.who_model = "m1";
    ev.via = "gamepad";
    ev.machine = "window";
    ev.vt = 1.23456;
    ev.msg = "Hello";
    ev.msg_loc = "Hello";
    ev.data = "[1,2]";
    ev.ok = 1;
    ev.ms = 12.6;
    ev.corr = "c-1";
    audit_emit(&ev);
    ev = audit_event{};
    ev.level = 1;
    ev.severity = 7;
    ev.vt = -1;
    ev.ok = -1;
    ev.ms = -1;
    audit_emit(&ev);
    audit_flush();
    auto lines = audit_lines(today_file());
    // Three lines: the file's own "log.file" line, then the two records.
    ASSERT_EQ(lines.size(), 3u);
    std::string full = lines[1], bare = lines[2];
    // Every line ends with the 72-character hash member (6 for ,"h":" plus 64 hex digits plus "}),
    // cut off here so the tail can be compared exactly; the expected text shows 1.23456 written as
    // 1.235, 12.6 ms as 13, and msg_loc equal to msg left out.
    std::string full_tail = full.substr(full.find(",\"lvl\""));
    EXPECT_EQ(full_tail.substr(0, full_tail.size() - 72),
              ",\"lvl\":1,\"sev\":\"error\",\"cat\":\"system\",\"act\":\"?\",\"who\":{\"kind\":\"user\",\"name\":"
              "\"operator\",\"model\":\"m1\"},\"via\":\"gamepad\",\"mc\":\"window\",\"vt\":1.235,\"msg\":\"Hello\","
              "\"data\":[1,2],\"ok\":true,\"ms\":13,\"corr\":\"c-1\"");
    EXPECT_EQ(full.rfind("{\"ts\":\"", 0), 0u);
    EXPECT_NE(full.find("\",\"seq\":"), std::string::npos);
    EXPECT_NE(full.find(",\"pid\":" + std::to_string(getpid()) + ",\"proc\":\"window\",\"lvl\""), std::string::npos);
    EXPECT_EQ(Rec(bare).num("seq"), Rec(full).num("seq") + 1);
    std::string bare_tail = bare.substr(bare.find(",\"lvl\""));
    // With nothing set but severity 7, the record falls back to "info", category "system", action
    // "?" and the process as the system actor, and vt, ok and ms stay out.
    EXPECT_EQ(bare_tail.substr(0, bare_tail.size() - 72),
              ",\"lvl\":1,\"sev\":\"info\",\"cat\":\"system\",\"act\":\"?\",\"who\":{\"kind\":\"system\",\"name\":"
              "\"window\"}");
}

TEST_F(AuditTest, DataThatIsNotJsonBecomesText)
{
    audit_init("cli");
    emit(1, "system", "a.b", "plain words");
    // "42" is valid JSON yet is still wrapped as text, while "[1,2]" in the members test is kept
    // as it is.
    emit(1, "system", "a.b", "42");
    auto recs = records();
    ASSERT_EQ(recs.size(), 2u);
    EXPECT_EQ(recs[0].str("data.text"), "plain words");
    EXPECT_EQ(recs[1].str("data.text"), "42");
}

TEST_F(AuditTest, SecretsAreMaskedWhateverTheirType)
{
    audit_init("cli");
    // Keys are matched without regard to case and a match masks the whole value, arrays and
    // objects included; "tokens", "author" and "keyboard" stay, so the match is not a plain
    // substring search.
    emit(1, "system", "a.b",
         "{\"api_key\":\"sk-1\",\"inner\":{\"Password\":\"pw\",\"ok\":1},\"tokens\":[1,2],"
         "\"api_keys\":[\"sk-2\",\"sk-3\"],\"x-auth\":{\"v\":1},\"author\":\"me\",\"keyboard\":\"de\","
         "\"list\":[{\"token\":\"t\"}]}");
    auto recs = records();
    ASSERT_EQ(recs.size(), 1u);
    jb_buf b = {};
    jb_json(&b, json_get(recs[0].n, "data"));
    EXPECT_STREQ(b.text, "{\"api_key\":\"***\",\"inner\":{\"Password\":\"***\",\"ok\":1},\"tokens\":[1,2],"
                         "\"api_keys\":\"***\",\"x-auth\":\"***\",\"author\":\"me\",\"keyboard\":\"de\","
                         "\"list\":[{\"token\":\"***\"}]}");
    jb_free(&b);
}

TEST_F(AuditTest, ASavedSecretSettingIsMaskedInItsRecord)
{
    audit_init("cli");
    prefs_set_str("ai.client_secret", "abc");
    prefs_set_str("ui.language", "de");
    // Saving the settings writes one settings.change record; the secret's value is masked while
    // another setting shows its new value under "to".
    ASSERT_TRUE(prefs_save("operator"));
    auto recs = records();
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].str("act"), "settings.change");
    json_node *data = json_get(recs[0].n, "data");
    EXPECT_STREQ(json_str(json_get(data, "ai.client_secret"), ""), "***");
    EXPECT_STREQ(json_str(json_get(json_get(data, "ui.language"), "to"), ""), "de");
}

TEST_F(AuditTest, NothingIsWrittenBeforeTheLogStarts)
{
    // Before audit_init the emit is dropped and audit_wants says no.
    emit(1, "system", "a.b");
    EXPECT_FALSE(audit_wants(1, nullptr));
    audit_init("cli");
    emit(1, "system", "c.d");
    auto recs = records();
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].str("act"), "c.d");
}

TEST_F(AuditTest, AFilteredOutRecordAllocatesNothing)
{
    audit_init("cli");
    struct mallinfo2 before = mallinfo2();
    // Level 4 is above the fixture's level 2, so every call is filtered; mallinfo2's uordblks, the
    // bytes in use, must not grow.
    for (int i = 0; i < 1000; i++) emit(4, "machine", "machine.near_miss", "{\"what\":\"clamp\"}");
    struct mallinfo2 after = mallinfo2();
    EXPECT_EQ(after.uordblks, before.uordblks);
    EXPECT_EQ(records().size(), 0u);
}

TEST(AuditStr, LongTextsAreCutAtACharacterWithTheirLength)
{
    char buf[1200];
    std::string text(1000, 'a');
    // 1000 bytes are cut to 400, with the total length appended inside the quotes.
    audit_str(buf, sizeof buf, text.c_str(), 400);
    EXPECT_EQ(std::string(buf), "\"" + std::string(400, 'a') + "... (1000 bytes)\"");
    std::string wide(399, 'a');   // é across byte 400
    wide.append("\xc3\xa9").append(600, 'b');
    // The two-byte é occupies bytes 399 and 400, so the cut steps back to 399 rather than split
    // it; the total is 399 + 2 + 600 = 1001.
    audit_str(buf, sizeof buf, wide.c_str(), 400);
    EXPECT_EQ(std::string(buf), "\"" + std::string(399, 'a') + "... (1001 bytes)\"");
    audit_str(buf, sizeof buf, "say \"hi\"", 400);
    EXPECT_STREQ(buf, "\"say \\\"hi\\\"\"");
    // A null text is written as an empty JSON string.
    audit_str(buf, sizeof buf, nullptr, 400);
    EXPECT_STREQ(buf, "\"\"");
}

TEST(AuditJsonBrief, LongStringsBecomeTheirSizeAndStart)
{
    std::string doc = "{\"code\":\"" + std::string(10, 'x') + "\\n" + std::string(10, 'y') + "\",\"n\":[1,\"ab\"]}";
    json_node *n = json_parse(doc.c_str(), nullptr, 0);
    jb_buf b = {};
    // The string is 10 + 1 + 10 = 21 bytes in 2 lines, longer than 5, so it becomes its size, line
    // count and first 5 bytes; "ab" is short enough to stay.
    audit_json_brief(n, 5, &b);
    EXPECT_STREQ(b.text, "{\"code\":{\"bytes\":21,\"lines\":2,\"start\":\"xxxxx\"},\"n\":[1,\"ab\"]}");
    jb_free(&b);
    json_free(n);
}

}  // namespace
