// The tools on the audit log, the manual and the problem reports: records the real audit writer
// made, filtered and paged; the fixture manual searched in its languages; the reports and their conversations as the window's files hold them; and a
// draft refused before any window is looked for, or passed to a real window's control port.
#include <gtest/gtest.h>

#include <string>

#include "ai/ai_info.h"
#include "ai_library_fixture.h"
#include "manual/studio_help.h"

class AiInfo : public AiLibraryTest {
protected:
    // Records written by the real audit writer.
    static void info_records(int count, const char *category, const char *action)
    {
        // Each record goes through the real writer with level 1.
        for (int i = 0; i < count; i++) emit(1, category, action);
    }
};

TEST_F(AiInfo, TheAuditLogFilteredAndPaged)
{
    // Twelve ai records and three machine ones, so the category filter has something to exclude.
    info_records(12, "ai", "ai.tool");
    info_records(3, "machine", "machine.alarm");
    LibCall ai(tool_log_query, "log_query", R"({"category":"ai","limit":200})");
    ASSERT_TRUE(ai.ok) << ai.error();
    json_node *records = ai.at("records");
    ASSERT_NE(records, nullptr);
    EXPECT_EQ(ai.num("matching"), 12);
    EXPECT_EQ(records->count, 12u);
    for (size_t i = 0; i < records->count; i++) EXPECT_EQ(jstr(records->items[i], "cat", ""), std::string("ai"));
    EXPECT_EQ(ai.str("folder"), dir);
    // The field legend begins with the ts field.
    EXPECT_EQ(ai.str("fields").rfind("ts local time; lvl the detail level", 0), 0u);

    // Offset 10 of 12 leaves 2 records, and with nothing beyond them there is no next_offset.
    LibCall tail(tool_log_query, "log_query", R"({"category":"ai","offset":10})");
    EXPECT_EQ(json_get(tail.answer, "records")->count, 2u);
    EXPECT_EQ(tail.at("next_offset"), nullptr);
    EXPECT_EQ(tail.text(), "12 record(s) of the audit log match; 2 from the newest (offset 10).");
    // A page of 5 points the next request at offset 5.
    LibCall page(tool_log_query, "log_query", R"({"category":"ai","limit":5})");
    EXPECT_EQ(json_get(page.answer, "records")->count, 5u);
    EXPECT_EQ(page.num("next_offset"), 5);
    // An offset past the end is not an error: zero records and the same count.
    LibCall beyond(tool_log_query, "log_query", R"({"category":"ai","offset":40})");
    EXPECT_EQ(beyond.text(), "12 record(s) of the audit log match; 0 from the newest (offset 40).");
    // A limit of 0 still returns one record.
    LibCall one(tool_log_query, "log_query", R"({"limit":0})");
    EXPECT_EQ(json_get(one.answer, "records")->count, 1u);
}

TEST_F(AiInfo, AtMostTwoHundredRecords)
{
    // 205 records with a limit of 500: the answer is capped at 200, and next_offset points at the
    // rest.
    info_records(205, "program", "program.start");
    LibCall most(tool_log_query, "log_query", R"({"limit":500})");
    EXPECT_EQ(json_get(most.answer, "records")->count, 200u);
    EXPECT_EQ(most.num("next_offset"), 200);
}

TEST_F(AiInfo, NoAuditFolder)
{
    // The open log is closed before the folder is moved to a path that cannot be a folder, because
    // /dev/null is not a directory.
    audit_close();
    audit_set_dir("/dev/null/logs");
    LibCall call(tool_log_query, "log_query", "{}");
    EXPECT_FALSE(call.ok);
    EXPECT_EQ(call.error(), "there is no audit log on this computer (no folder for it)");
}

TEST_F(AiInfo, ReportsAsTheWindowLastSawThem)
{
    std::string state = scratch.dir + "/state";
    // Three entries, one without an id. The expected count of 2 shows entries without an id are
    // left out.
    audit_spit(state + "/support.json",
               R"({"tickets":[{"id":"A","title":"Spindle","kind":"problem","status":"solved","updated_at":"2026-05-01",)"
               R"("unread":0},{"title":"no id"},{"id":"B","title":"Probe","kind":"howto","status":"new","unread":2}]})");
    audit_spit(state + "/support-threads.json",
               R"({"threads":{"B":[{"from":"support","at":"2026-05-02","text":"Which probe?"}]}})");
    LibCall all(tool_report_list, "report_list", "{}");
    ASSERT_TRUE(all.ok) << all.error();
    EXPECT_EQ(all.num("count"), 2);
    EXPECT_EQ(all.str("reports.0.id"), "A");
    // Report A has no thread, so it gets no messages field. B has no updated_at, which reads as
    // "".
    EXPECT_EQ(all.at("reports.0.messages"), nullptr);
    EXPECT_EQ(all.str("reports.1.id"), "B");
    EXPECT_EQ(all.str("reports.1.updated_at"), "");
    EXPECT_EQ(all.str("reports.1.messages.0.text"), "Which probe?");
    // "1 not solved" counts only B, since A is solved. "2 replies" is B's unread count.
    EXPECT_EQ(all.text(), "2 reports sent from Studio here: 1 not solved, 2 replies not read yet (the user reads them in "
                          "Help > My reports); the conversations as that window last fetched them.");

    LibCall b(tool_report_list, "report_list", R"({"id":"B"})");
    EXPECT_EQ(b.num("count"), 1);
    EXPECT_EQ(b.str("reports.0.title"), "Probe");
    EXPECT_EQ(b.text(), "1 report sent from Studio here: 1 not solved, 2 replies not read yet (the user reads them in "
                        "Help > My reports); the conversations as that window last fetched them.");
    // An unknown id is an error naming the id, not an empty list.
    LibCall none(tool_report_list, "report_list", R"({"id":"FV-9"})");
    EXPECT_FALSE(none.ok);
    EXPECT_EQ(none.error(), "No report FV-9 was sent from Studio on this computer (report_list without id lists them)");

    // With the list file gone, the answer is an empty list and not an error.
    remove((state + "/support.json").c_str());
    LibCall empty(tool_report_list, "report_list", "{}");
    EXPECT_EQ(empty.num("count"), 0);
    EXPECT_EQ(empty.text(), "No report has been sent from Studio on this computer (report_draft opens one for the user).");
}

TEST_F(AiInfo, ADraftRefusedBeforeAnyWindowIsLookedFor)
{
    // 4001 bytes, one byte over the 4000-byte limit.
    std::string long_text = "{\"text\":\"" + std::string(4001, 'x') + "\"}";
    const std::pair<std::string, std::string> cases[] = {
        {"{}", "report_draft wants text: what happened, as the user would tell it"},
        {R"({"text":""})", "report_draft wants text: what happened, as the user would tell it"},
        {long_text, "text: at most 4000 bytes (UTF-8) - the user adds the rest in the window"},
        {R"({"text":"It stops","kind":"bug"})", "kind: problem, howto or idea"},
    };
    for (const auto &k : cases) {
        LibCall call(tool_report_draft, "report_draft", k.first.c_str());
        EXPECT_FALSE(call.ok);
        EXPECT_EQ(call.error(), k.second);
        // An empty machine name shows that the call was refused before any window lookup.
        EXPECT_EQ(call.call.c.machine_name, std::string()) << "no window looked for";
    }
    LibCall nowhere(tool_report_draft, "report_draft", R"({"text":"It stops"})");
    // A valid draft with no window gets an error that starts with this fixed text.
    EXPECT_EQ(nowhere.error().rfind("No Studio window to show the report in: the user reports it in Studio (Help > "
                                    "Report a problem…) - only the user sends a report - ",
                                    0),
              0u)
        << nowhere.error();
}

TEST_F(AiInfo, AHeadlessWindowRefusesTheDraft)
{
    LibWindow window("yes");
    // The pool is pointed at this window's file, so the draft reaches its control port.
    snprintf(pool.window_file, sizeof pool.window_file, "%s", window.file.c_str());
    LibCall call(tool_report_draft, "report_draft", R"({"text":"It stops at line 12","kind":"howto"})");
    EXPECT_FALSE(call.ok);
    EXPECT_EQ(call.error(), "The window did not take the draft: no window to show the report in") << window.child.err();
    // "window" in the machine name shows the lookup happened and the window itself refused.
    EXPECT_EQ(call.call.c.machine_name, std::string("window"));
}

// Every manual case looks for the folder afresh, with only the fixture's variable set.
class AiManual : public AiInfo {
protected:
    EnvGuard env;
    void SetUp() override
    {
        AiInfo::SetUp();
        // The other two manual variables are cleared, so only the fixture's folder can be found.
        env.set("FERROWVALE_MANUAL_DIR", MANUAL_FIXTURE);
        env.set("KR5TWIN_MANUAL_DIR", nullptr);
        env.set("MANUAL_DIR", nullptr);
        // The cached manual is dropped, so this test searches its folder afresh.
        shp_free();
    }
    void TearDown() override
    {
        // The manual is dropped again, so the next test does not inherit this test's folder.
        shp_free();
        AiInfo::TearDown();
    }
};

TEST_F(AiManual, HitsWithMarksAndShortSnippets)
{
    LibCall call(tool_manual_search, "manual_search", R"({"q":"spindle speed","lang":"en"})");
    ASSERT_TRUE(call.ok) << call.error();
    EXPECT_EQ(call.str("lang"), "en");
    // pages counts the matching pages, here as many as the hits returned.
    EXPECT_EQ(call.num("pages"), 3);
    json_node *hits = call.at("hits");
    ASSERT_NE(hits, nullptr);
    ASSERT_EQ(hits->count, 3u);
    EXPECT_EQ(call.str("hits.0.chapter"), "Getting started");
    EXPECT_EQ(call.str("hits.0.where"), "User guide");
    EXPECT_EQ(call.str("hits.0.page"), "user/start.html");
    EXPECT_EQ(call.str("hits.1.page"), "user/probing.html#edge");
    // Each snippet marks its hit with ** and has no \x01 byte left in it. It stays under 400 bytes
    // and is valid UTF-8.
    for (size_t i = 0; i < hits->count; i++) {
        std::string snippet = jstr(hits->items[i], "snippet", "");
        EXPECT_NE(snippet.find("**"), std::string::npos) << snippet;
        EXPECT_EQ(snippet.find('\x01'), std::string::npos);
        EXPECT_LT(snippet.size(), 400u);
        EXPECT_TRUE(utf8_valid_text(snippet)) << snippet;
    }
    EXPECT_EQ(call.text().rfind("3 page(s) of the manual (en) have \"spindle speed\" - ", 0), 0u) << call.text();

    LibCall none(tool_manual_search, "manual_search", R"({"q":"tailstock","lang":"en"})");
    ASSERT_TRUE(none.ok);
    EXPECT_EQ(none.at("hits")->count, 0u);
    // Finding no hits still succeeds, with a hint to try fewer or other words.
    EXPECT_EQ(none.text(), "No section of the manual (en) has all of \"tailstock\" - fewer or other words.");
}

TEST_F(AiManual, LanguagesAndTheEnglishFallback)
{
    LibCall de(tool_manual_search, "manual_search", R"({"q":"spindel","lang":"de"})");
    ASSERT_TRUE(de.ok) << de.error();
    EXPECT_EQ(de.str("lang"), "de");
    EXPECT_EQ(de.str("hits.0.chapter"), "Erste Schritte");
    // A language the manual has is searched without any mention of English.
    EXPECT_EQ(de.text().find("English"), std::string::npos);
    // The manifest lists pt-BR but the fixture has no such folder; "../x" is no language at all:
    // both search English and say so.
    for (const char *args : {R"({"q":"spindle","lang":"pt"})", R"({"q":"spindle","lang":"../x"})"}) {
        LibCall call(tool_manual_search, "manual_search", args);
        ASSERT_TRUE(call.ok) << call.error();
        EXPECT_EQ(call.str("lang"), "en");
        EXPECT_NE(call.text().find("(en, English: the manual has not that language)"), std::string::npos)
            << call.text();
    }
}

TEST_F(AiManual, LimitsAndRefusals)
{
    // max 0 still returns one hit, while pages keeps counting all 3 matching pages.
    LibCall one(tool_manual_search, "manual_search", R"({"q":"spindle","max":0})");
    ASSERT_TRUE(one.ok) << one.error();
    EXPECT_EQ(one.at("hits")->count, 1u);
    EXPECT_EQ(one.num("pages"), 3);

    // A 200-byte query is the longest accepted, and 201 bytes is refused.
    std::string longest(200, 'a'), over(201, 'a');
    LibCall fits(tool_manual_search, "manual_search", (R"({"q":")" + longest + "\"}").c_str());
    EXPECT_TRUE(fits.ok) << fits.error();
    // A query that is too long, missing or empty gets the same message.
    for (const std::string &args : {R"({"q":")" + over + "\"}", std::string("{}"), std::string(R"({"q":""})")}) {
        LibCall refused(tool_manual_search, "manual_search", args.c_str());
        EXPECT_FALSE(refused.ok);
        EXPECT_EQ(refused.error(),
                  "manual_search wants q: the words to find (all of them, any case; at most 200 bytes)");
    }

    env.set("FERROWVALE_MANUAL_DIR", "/dev/null/manual");
    // The cache is dropped, so the changed folder is looked for again.
    shp_free();
    LibCall missing(tool_manual_search, "manual_search", R"({"q":"spindle"})");
    EXPECT_FALSE(missing.ok);
    EXPECT_EQ(missing.error(), "No manual beside this program (Ferrowvale Studio's installed manual: Help > "
                               "Documentation in the window)");
}
