// The audit-log viewer's model over a private audit folder of hand-written day files: the day
// list, loading a day or the last 24 hours, filters and search, who texts, one call, the detail,
// following the files as they grow, are cut or get a new day, and the CSV export read back by
// Python's csv module and csvkit.
#include <gtest/gtest.h>

#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include "foundation/audit.h"
#include "foundation/i18n.h"
#include "foundation/json.h"
#include "foundation/plat.h"
#include "studio_support/studio_log.h"
#include "test_files.h"

namespace slg_test {

// Runs a shell command through popen and returns what it printed, with trailing newlines cut off.
// If popen fails, the result is empty, so the csvkit check below treats the tool as absent.
std::string slg_run(const std::string &cmd)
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

// Gives a platform ISO time stamp from `ago` seconds before now. The tests use 60 seconds back,
// which keeps their records inside the "Last 24 hours" view.
std::string slg_stamp(double ago = 0)
{
    char buf[64];
    plat_time_iso(buf, sizeof buf, plat_utc() - ago);
    return buf;
}

// Names the day file after the local calendar date of now minus `ago`, in the form
// audit-YYYY-MM-DD.jsonl.
std::string slg_today_name(double ago = 0)
{
    time_t t = (time_t)(plat_utc() - ago);
    struct tm tm;
    localtime_r(&t, &tm);
    char buf[40];
    strftime(buf, sizeof buf, "audit-%Y-%m-%d.jsonl", &tm);
    return buf;
}

// Builds one audit line by joining strings. ts, sev, cat and act are always written. `who` is
// pasted in as raw JSON, unquoted, and only when it is not empty. `more` goes in just before the
// closing brace, so it must start with a comma. With no `who`, the model treats the record as the
// system's.
std::string slg_rec(const std::string &ts, const char *sev, const char *cat, const char *act, const std::string &who,
                const std::string &more = "")
{
    std::string s = "{\"ts\":\"" + ts + "\",\"sev\":\"" + sev + "\",\"cat\":\"" + cat + "\",\"act\":\"" + act + "\"";
    if (!who.empty()) s += ",\"who\":" + who;
    return s + more + "}\n";
}

// Reads one column of every visible row, top to bottom, so a whole filtered table can be checked
// against a vector in one expectation.
std::vector<std::string> slg_cells(int column)
{
    std::vector<std::string> v;
    for (int r = 0; r < slg_rows(); r++) v.push_back(slg_cell(r, column));
    return v;
}

} // namespace slg_test

using namespace slg_test;

struct SlgModel : testing::Test {
    TempDir dir;
    void SetUp() override
    {
        // Ends any model state left by an earlier test before pointing the audit folder at this
        // test's private directory.
        slg_end();
        audit_set_dir(dir.path.c_str());
        // Selects English because the expectations compare English texts.
        i18n_select("en");
    }
    void TearDown() override
    {
        slg_end();
        audit_set_dir(nullptr);
    }
    // Today's file with records of the last minutes: info, warning and error, user, AI and system.
    std::string t;
    // Writes seven lines, and five of them are JSON objects. The bare text line and the array
    // "[1,2]" are not taken as records, which is why every total below is 5. The two AI records
    // share correlation id c-1, and only the first carries a German translation.
    void today()
    {
        // Keeps the stamp so the time cells and the exported time can be compared with it.
        t = slg_stamp(60);
        write_text(dir / slg_today_name().c_str(),
                   slg_rec(t, "info", "operator", "operator.jog", R"({"kind":"user","name":"operator"})") +
                       "not json at all\n[1,2]\n" +
                       slg_rec(t, "warn", "ai", "ai.call", R"({"kind":"ai","name":"bot","model":"m1"})",
                           R"(,"corr":"c-1","msg":"He said \"hi\"\r\nthen left","msg_loc":"Er","lang":"de")") +
                       slg_rec(t, "error", "ai", "ai.fail", R"({"kind":"ai","name":"bot","model":"m1"})", R"(,"corr":"c-1")") +
                       slg_rec(t, "info", "odd", "x.start", R"({"kind":"system","name":"cli"})", R"(,"msg":"=1+2")") +
                       slg_rec(t, "info", "system", "sys.tick", ""));
    }
};

// Neither the ".1" suffix nor notes.txt is a day-file name, so the list holds only its first
// entry. A day, row or detail past the end gives an empty text.
TEST_F(SlgModel, NoDayFilesGiveOnlyTheLastDay)
{
    write_text(dir / "audit-2026-01-01.jsonl.1", "");
    write_text(dir / "notes.txt", "");
    slg_open();
    EXPECT_EQ(slg_days(), 1);
    EXPECT_STREQ(slg_day(0), "Last 24 hours");
    EXPECT_STREQ(slg_day(1), "");
    EXPECT_STREQ(slg_status(), "0 records (of 0 in the last 24 hours)");
    EXPECT_EQ(slg_rows(), 0);
    EXPECT_STREQ(slg_cell(0, 0), "");
    EXPECT_STREQ(slg_detail(0), "");
}

// Writes 401 day files, yet the list has 401 entries including "Last 24 hours", so only 400 dates
// are listed.
TEST_F(SlgModel, AtMost400DaysNewestFirst)
{
    for (int i = 0; i < 401; i++) {
        char name[40];
        snprintf(name, sizeof name, "audit-%04d-01-01.jsonl", 1600 + i);
        write_text(dir / name, "");
    }
    slg_open();
    ASSERT_EQ(slg_days(), 401);
    // Entry 0 is the last-24-hours entry, so the comparison starts with entries 1 and 2. Comparing
    // the texts works because fixed-width ISO dates sort like their strings.
    for (int k = 2; k <= 400; k++) ASSERT_GT(std::string(slg_day(k - 1)), std::string(slg_day(k))) << k;
    // Four day texts stay valid together.
    const char *a = slg_day(1), *b = slg_day(2), *c = slg_day(3), *d = slg_day(4);
    // Ten characters is a "YYYY-MM-DD" date.
    EXPECT_EQ(std::string(a).size(), 10u);
    EXPECT_STRNE(a, b);
    EXPECT_STRNE(c, d);
    EXPECT_STRNE(a, d);
}

TEST_F(SlgModel, ADayLoadsOnlyItselfAndShowsTheTimeOfDay)
{
    const char *days[3] = {"2026-03-01", "2026-03-02", "2026-03-03"};
    for (int i = 0; i < 3; i++)
        write_text(dir / ("audit-" + std::string(days[i]) + ".jsonl").c_str(),
                   slg_rec(std::string(days[i]) + "T10:11:12.345+01:00", "info", "machine", "m.x", "") +
                       slg_rec(std::string(days[i]) + "T10:11:13.000+01:00", "info", "machine", "m.y", ""));
    today();
    slg_open();
    ASSERT_EQ(slg_days(), 5);
    // The three March days are not in the 24-hour view, so only today's five objects count.
    EXPECT_EQ(slg_total(), 5);   // the last 24 hours: today's five objects
    std::string t0 = slg_cell(0, 0);
    // The 24-hour view shows month-day plus clock time, 18 characters. For example,
    // "2026-03-02T10:11:12.345+01:00" gives substr(5,5) "03-02" and substr(11,12) "10:11:12.345".
    EXPECT_EQ(t0.size(), 18u);
    EXPECT_EQ(t0, t.substr(5, 5) + " " + t.substr(11, 12)) << t0;
    int k = 0;
    // Finds the entry by its text because the test does not fix where today's date sorts among the
    // others.
    for (int e = 1; e < slg_days(); e++)
        if (std::string(slg_day(e)) == "2026-03-02") k = e;
    ASSERT_GT(k, 0);
    slg_choose_day(k);
    EXPECT_EQ(slg_day_chosen(), k);
    EXPECT_EQ(slg_total(), 2);
    // A chosen day shows only the time of day. The +01:00 offset is dropped, not converted.
    EXPECT_EQ(slg_cells(0), (std::vector<std::string>{"10:11:12.345", "10:11:13.000"}));
    EXPECT_STREQ(slg_status(), "2 records (of 2 on this day)");
    // An index past the list is ignored, and the chosen day stays k.
    slg_choose_day(99);
    EXPECT_EQ(slg_day_chosen(), k);
}

TEST_F(SlgModel, FiltersAndSearch)
{
    today();
    slg_open();
    ASSERT_EQ(slg_total(), 5);
    // Filter 0 is severity (1 warnings and errors, 2 errors), filter 1 is category and filter 2 is
    // who (1 user, 2 AI, 3 system). Column 5 is the action.
    struct {
        int filter, entry;
        std::vector<std::string> acts;
    } cases[] = {
        {0, 1, {"ai.call", "ai.fail"}},
        {0, 2, {"ai.fail"}},
        {1, 5, {"ai.call", "ai.fail"}},
        {1, 1, {}},
        {1, 6, {"sys.tick"}},   // "odd" passes no category but All
        {2, 1, {"operator.jog"}},
        {2, 2, {"ai.call", "ai.fail"}},
        {2, 3, {"x.start", "sys.tick"}},   // a record without "who" is the system's
    };
    for (auto &c : cases) {
        // Clears all filters before each case, so each case checks one filter on its own.
        slg_show_all();
        slg_set_filter(c.filter, c.entry);
        EXPECT_EQ(slg_filter(c.filter), c.entry);
        EXPECT_EQ(slg_cells(5), c.acts) << c.filter << "/" << c.entry;
    }
    slg_show_all();
    // Severity entry 3 and the filter indexes 3 and -1 do not exist. After these calls, filter 0
    // is still All and all five rows show.
    slg_set_filter(0, 3);
    slg_set_filter(3, 0);
    slg_set_filter(-1, 0);
    EXPECT_EQ(slg_filter(0), 0);
    EXPECT_EQ(slg_rows(), 5);
    // Search matches the raw line text, keys included, and is case-sensitive. "act" is found in
    // every line's key, and "ACT" in none.
    slg_search("act");
    EXPECT_EQ(slg_rows(), 5);
    slg_search("ACT");
    EXPECT_EQ(slg_rows(), 0);
    // A null text clears the search in the same way as an empty one.
    slg_search(nullptr);
    EXPECT_STREQ(slg_search_text(), "");
    EXPECT_EQ(slg_rows(), 5);
    // The category filter has entries 0 to 6, so entry 7 is empty.
    EXPECT_EQ(slg_filter_items(1), 7);
    EXPECT_STREQ(slg_filter_item(0, 1), "Warnings and errors");
    EXPECT_STREQ(slg_filter_item(1, 7), "");
    EXPECT_STREQ(slg_filter_item(5, 0), "");
    // Column 2 is the category. The unknown "odd" category shows empty, and column 1 shows info as
    // "·".
    EXPECT_EQ(slg_cells(2), (std::vector<std::string>{"Operator", "AI", "AI", "", "System"}));
    EXPECT_EQ(slg_cells(1), (std::vector<std::string>{"·", "Warning", "Error", "·", "·"}));
}

// Enough records for the line store's several blocks: a search finds exactly the records that
// hold the text, at a line's start, middle or end and in the last record of a block, with or
// without a filter, and keeps doing so for lines appended while following.
TEST_F(SlgModel, SearchAcrossManyRecords)
{
    std::string t0 = slg_stamp(60), text;
    std::vector<std::string> want;
    for (int i = 0; i < 9000; i++) {
        // The hits are i = 0, 997, ..., 8973 and also the very last record, 8999: eleven in all,
        // spread over the line store's blocks.
        bool hit = i % 997 == 0 || i == 8999;
        std::string act = "a." + std::to_string(i);
        std::string pad(300 + i % 50, 'x');   // about 3 MB in all
        text += slg_rec(t0, i % 2 ? "warn" : "info", "machine", act.c_str(), "",
                        ",\"msg\":\"" + pad + (hit ? "needle" : "") + "\"");
        if (hit) want.push_back(act);
    }
    write_text(dir / slg_today_name().c_str(), text);
    slg_open();
    ASSERT_EQ(slg_total(), 9000);
    slg_search("needle");
    EXPECT_EQ(slg_cells(5), want);
    // Every line begins with `{"ts"`, so a match at a line's first bytes finds every record.
    slg_search("{\"ts\"");   // every line's first bytes
    EXPECT_EQ(slg_rows(), 9000);
    // The closing quote pins the match to the end of the act value in the last line.
    slg_search("a.8999\"");
    EXPECT_EQ(slg_cells(5), std::vector<std::string>{"a.8999"});
    slg_search("needle");
    slg_set_filter(0, 1);
    std::vector<std::string> warned;
    for (const std::string &a : want)
        if (std::stoi(a.substr(2)) % 2) warned.push_back(a);
    EXPECT_EQ(slg_cells(5), warned);
    slg_set_filter(0, 0);
    FILE *f = fopen((dir / slg_today_name().c_str()).c_str(), "ab");
    ASSERT_NE(f, nullptr);
    // Appended while "needle" is being searched: late.one must join the hits and late.two must
    // not.
    fputs(slg_rec(t0, "info", "machine", "late.one", "", ",\"msg\":\"needle\"").c_str(), f);
    fputs(slg_rec(t0, "info", "machine", "late.two", "").c_str(), f);
    fclose(f);
    // A tick gives 1 when records were appended, 2 when it reloaded and 0 when nothing changed.
    EXPECT_EQ(slg_tick(), 1);
    want.push_back("late.one");
    EXPECT_EQ(slg_cells(5), want);
}

TEST_F(SlgModel, WhoTextsAndFlags)
{
    today();
    slg_open();
    // Column 3 joins kind and name. A system record with no name, or with no who at all, shows
    // "System · " with nothing after it.
    EXPECT_EQ(slg_cells(3),
              (std::vector<std::string>{"Operator", "AI · bot / m1", "AI · bot / m1", "System · command line", "System · "}));
    EXPECT_STREQ(slg_test_process_names(), "");
    EXPECT_EQ(slg_row_flags(0), 0);
    EXPECT_EQ(slg_row_flags(1), 3);
    EXPECT_EQ(slg_row_flags(2), 5);
    // A row past the end has no flags.
    EXPECT_EQ(slg_row_flags(9), 0);
    // The translated message only in its own language.
    EXPECT_STREQ(slg_cell(1, 6), "He said \"hi\"\r\nthen left");
    ASSERT_TRUE(i18n_select("de"));
    EXPECT_STREQ(slg_cell(1, 6), "Er");
    EXPECT_STREQ(slg_status(), "5 Einträge (von 5 in den letzten 24 Stunden)");
    i18n_select("en");
    EXPECT_STREQ(slg_status(), "5 records (of 5 in the last 24 hours)");
    // Column 7 and row -1 are out of range and give empty texts.
    EXPECT_STREQ(slg_cell(1, 7), "");
    EXPECT_STREQ(slg_cell(-1, 0), "");
}

TEST_F(SlgModel, OneCallUntilShowAll)
{
    today();
    slg_open();
    int rev = slg_rev();
    // Row 0 has no correlation id, so it opens no call and the view stays unchanged. The revision
    // check at 275 confirms this.
    EXPECT_EQ(slg_same_call(0), 0);
    EXPECT_EQ(slg_same_call(17), 0);
    EXPECT_FALSE(slg_one_call());
    EXPECT_EQ(slg_rows(), 5);
    EXPECT_EQ(slg_rev(), rev);
    // Row 1 carries c-1, so the view narrows to the two records with that id.
    EXPECT_EQ(slg_same_call(1), 1);
    EXPECT_TRUE(slg_one_call());
    EXPECT_EQ(slg_cells(5), (std::vector<std::string>{"ai.call", "ai.fail"}));
    EXPECT_STREQ(slg_status(), "2 records of one AI call (of 5 in the last 24 hours)");
    // A search applies on top of the one-call view, leaving one of its two records.
    slg_search("fail");
    EXPECT_STREQ(slg_status(), "1 record of one AI call (of 5 in the last 24 hours)");
    // Show all leaves the one-call view, and the status returns to the plain count.
    slg_show_all();
    EXPECT_FALSE(slg_one_call());
    EXPECT_STREQ(slg_status(), "5 records (of 5 in the last 24 hours)");
}

TEST_F(SlgModel, DetailIsIndentedByTwoBlanks)
{
    // Lines without a slg_stamp belong to the last 24 hours.
    write_text(dir / slg_today_name().c_str(), "{\"a\":[],\"b\":{\"c\":1},\"d\":[true,null,\"x\\\"y\"]}\n{\"e\":{}}\n");
    slg_open();
    ASSERT_EQ(slg_rows(), 2);
    // Each nesting level is indented by two blanks. Empty arrays and objects still open and close
    // on separate lines, and string escapes are kept as written.
    EXPECT_STREQ(slg_detail(0), "{\n  \"a\": [\n  ],\n  \"b\": {\n    \"c\": 1\n  },\n  \"d\": [\n    true,\n    null,\n"
                                "    \"x\\\"y\"\n  ]\n}");
    EXPECT_STREQ(slg_detail(1), "{\n  \"e\": {\n  }\n}");
    // A row past the end has no detail.
    EXPECT_STREQ(slg_detail(2), "");
}

TEST_F(SlgModel, EmptyObjectDetail)
{
    write_text(dir / "audit-2026-02-02.jsonl", "{}\n");
    slg_open();
    // Entry 1 is the only dated file. Its empty object has no ts, so the time cell is empty, and
    // with no who it counts as the system's.
    slg_choose_day(1);
    ASSERT_EQ(slg_rows(), 1);
    EXPECT_STREQ(slg_detail(0), "{\n}");
    EXPECT_STREQ(slg_cell(0, 0), "");
    EXPECT_STREQ(slg_cell(0, 3), "System · ");
}

TEST_F(SlgModel, FollowingAppendsReloadsOnANewDayAndOnACut)
{
    today();
    std::string path = dir / slg_today_name().c_str();
    slg_open();
    // Nothing has changed since opening, so the tick returns 0.
    EXPECT_EQ(slg_tick(), 0);
    FILE *f = fopen(path.c_str(), "ab");
    ASSERT_TRUE(f);
    fputs(slg_rec(slg_stamp(1), "info", "program", "p.open", "").c_str(), f);
    fclose(f);
    EXPECT_EQ(slg_tick(), 1);
    EXPECT_EQ(slg_total(), 6);
    // With following off, the shorter rewrite goes unnoticed, and the tick returns 0.
    slg_follow(false);
    write_text(path, slg_rec(slg_stamp(1), "info", "program", "p.one", ""));   // shorter than before
    EXPECT_EQ(slg_tick(), 0);
    slg_follow(true);
    // Once following is back on, the tick sees the file is shorter than what was read and reloads,
    // returning 2 and leaving one record.
    EXPECT_EQ(slg_tick(), 2);
    EXPECT_EQ(slg_total(), 1);
    int days = slg_days();
    // A new day file makes the tick reload. It is listed as the newest date, and its record also
    // counts in the 24-hour view because its stamp is recent.
    write_text(dir / "audit-2999-01-01.jsonl", slg_rec(slg_stamp(1), "info", "program", "p.two", ""));
    EXPECT_EQ(slg_tick(), 2);
    EXPECT_EQ(slg_days(), days + 1);
    EXPECT_STREQ(slg_day(1), "2999-01-01");
    EXPECT_EQ(slg_total(), 2);
}

TEST_F(SlgModel, ExportReadBackByPython)
{
    today();
    slg_open();
    // Warnings and errors leave the two AI records.
    slg_set_filter(0, 1);
    ASSERT_EQ(slg_rows(), 2);
    std::string out = dir / "out.csv";
    std::string status = slg_status();
    // A null path, an empty path and a folder that does not exist all return 0 and leave the
    // status as it was.
    EXPECT_EQ(slg_export(nullptr), 0);
    EXPECT_EQ(slg_export(""), 0);
    EXPECT_EQ(slg_export((dir / "no/such/folder.csv").c_str()), 0);
    EXPECT_EQ(slg_status(), status);
    ASSERT_EQ(slg_export(out.c_str()), 1);
    EXPECT_EQ(slg_status(), "Exported 2 records to " + out);
    std::vector<uint8_t> bytes = file_bytes(out);
    std::string text(bytes.begin(), bytes.end());
    // The file opens with the three UTF-8 BOM bytes and ends its header with CR LF. 3 + 61 header
    // characters + 2 = 66 bytes.
    EXPECT_EQ(text.substr(0, 66), "\xEF\xBB\xBFtime,severity,category,who,machine,action,message,correlation\r\n");
    // Python reads with utf-8-sig so the BOM is stripped, and with newline='' so quoted line
    // breaks stay inside their fields.
    std::string py = slg_run("python3 -c \"import csv,json,sys; r=list(csv.reader(open(sys.argv[1],encoding='utf-8-sig',"
                         "newline=''))); print(json.dumps(r))\" '" + out + "'");
    // Severity is exported as one letter. The CR LF inside the message becomes two blanks, the
    // machine column is empty, and the time is the full stamp.
    EXPECT_EQ(py, R"([["time", "severity", "category", "who", "machine", "action", "message", "correlation"], [")" + t +
                      R"(", "w", "ai", "AI \u00b7 bot / m1", "", "ai.call", "He said \"hi\"  then left", "c-1"], [")" + t +
                      R"(", "e", "ai", "AI \u00b7 bot / m1", "", "ai.fail", "", "c-1"]])");
    // csvclean only runs when it is installed, and its exit code must be 0.
    if (!slg_run("command -v csvclean").empty()) {
        std::string clean = slg_run("cd '" + dir.path + "' && csvclean -n out.csv 2>&1; echo rc=$?");
        EXPECT_NE(clean.find("rc=0"), std::string::npos) << clean;
    }
}

TEST_F(SlgModel, ExportGuardsFormulasAndFailsCleanly)
{
    today();
    slg_open();
    // Who = system keeps x.start and sys.tick.
    slg_set_filter(2, 3);
    ASSERT_EQ(slg_rows(), 2);
    std::string out = dir / "f.csv";
    ASSERT_EQ(slg_export(out.c_str()), 1);
    std::vector<uint8_t> bytes = file_bytes(out);
    std::string text(bytes.begin(), bytes.end());
    // The message "=1+2" is written as "'=1+2", so a spreadsheet shows it as text, not as a
    // formula.
    EXPECT_NE(text.find(",\"'=1+2\","), std::string::npos) << text;
    // A write that fails: the partial file goes and the status stays.
    std::string status = slg_status();
    std::string full = dir / "full.csv";
    {
        FileSizeCap cap(40);
        EXPECT_EQ(slg_export(full.c_str()), 0);
    }
    EXPECT_FALSE(plat_file_exists(full.c_str()));
    EXPECT_EQ(slg_status(), status);
}

TEST_F(SlgModel, VerifyAndEnd)
{
    // No verification has run before opening.
    EXPECT_FALSE(slg_verify_ok());
    slg_open();
    slg_verify();
    EXPECT_TRUE(slg_verify_ok());
    EXPECT_STREQ(slg_folder(), dir.path.c_str());
    std::string verdict = slg_verify_text();
    EXPECT_EQ(verdict.rfind("Intact: ", 0), 0u) << verdict;
    // The verdict is added to the record count after ". " and stays there when the filter changes.
    EXPECT_EQ(slg_status(), "0 records (of 0 in the last 24 hours). " + verdict);
    // The verdict stays in the status after a filter change.
    slg_set_filter(0, 2);
    EXPECT_EQ(slg_status(), "0 records (of 0 in the last 24 hours). " + verdict);
    // Ending clears the verdict and the status and leaves following switched on.
    slg_end();
    EXPECT_FALSE(slg_verify_ok());
    EXPECT_STREQ(slg_status(), "");
    EXPECT_TRUE(slg_following());
}

TEST_F(SlgModel, TablesAndLabels)
{
    EXPECT_STREQ(slg_label(0), "Audit log (who did what, when, on which machine)");
    EXPECT_STREQ(slg_label(8), "Export…");
    // Labels, columns and widths past their tables give an empty text or 0, and an unknown fit
    // gives a null pointer.
    EXPECT_STREQ(slg_label(11), "");
    EXPECT_STREQ(slg_column(6), "Summary");
    EXPECT_STREQ(slg_column(7), "");
    EXPECT_EQ(slg_column_width(3), 170);
    EXPECT_EQ(slg_column_width(7), 0);
    // The sample text for sizing the time column has the same 18-character shape as a 24-hour time
    // cell.
    EXPECT_STREQ(slg_column_fit(0, 1), "00-00 00:00:00.000");
    EXPECT_STREQ(slg_column_fit(2, 6), "System");
    EXPECT_EQ(slg_column_fit(2, 7), nullptr);
    EXPECT_EQ(slg_column_fit(3, 1), nullptr);
    EXPECT_EQ(slg_column_fit(0, -1), nullptr);
    slg_save_dialog_t d = slg_export_dialog();
    EXPECT_STREQ(d.file_name, "Audit log.csv");
    EXPECT_STREQ(d.filter, "CSV (*.csv)");
    EXPECT_STREQ(d.pattern, "*.csv");
}

// Lines are taken exactly when json_parse reads them as objects, and filtered on the values it
// reads, however the line is spelt: escapes in keys and values, repeated keys, odd numbers, depth.
TEST_F(SlgModel, LinesAreTakenAsTheJsonReaderReadsThem)
{
    // Holds 63 nested arrays inside the object, while the next line holds 64, so the parser's
    // depth limit falls between or beyond them. The model must agree with it either way.
    std::string deep64 = "{\"act\":\"deep64\",\"x\":" + std::string(63, '[') + std::string(63, ']') + "}";
    std::string deep65 = "{\"act\":\"deep65\",\"x\":" + std::string(64, '[') + std::string(64, ']') + "}";
    std::vector<std::string> lines = {
        R"({"act":"plain","sev":"error","cat":"ai","who":{"kind":"ai","name":"bot"},"corr":"c-1"})",
        R"(  {"act":"blanks","sev":"warn"}	)",
        R"({"act":"esc-key","s\u0065v":"error","c\u0061t":"setup"})",
        R"({"act":"esc-value","sev":"\u0065rror","cat":"mac\u0068ine","who":{"k\u0069nd":"ai"}})",
        R"({"act":"twice","sev":"info","sev":"error","cat":"ai","cat":"setup"})",
        R"({"act":"who-twice","who":{"kind":"ai","kind":"user"},"who":{"kind":"user"}})",
        R"({"act":"who-text","who":"ai"})",
        R"({"act":"who-list","who":[{"kind":"ai"}]})",
        R"({"act":"sev-number","sev":5,"cat":null})",
        R"({"act":"nul-cat","cat":"machine\u0000x"})",
        R"({"act":"corr-esc","c\u006frr":"c-1","who":{"kind":"ai"}})",
        R"({"act":"corr-long-a","corr":"0123456789012345678901234567890-a"})",
        R"({"act":"corr-long-b","corr":"0123456789012345678901234567890-b"})",
        R"({"act":"nums","a":[01,+1,.5,5.,-0,1e5,1E-3,0x1F,inf,12345678901234567890123,1e400]})",
        R"({"act":"escapes","a":"\x\/\"\\\b","b":"\uD83D\uDE00\uD800"})",
        R"({"act":"words","a":[true,false,null]})",
        R"({"act":"empty","a":{},"b":[],"c":""})",
        R"({})",
        deep64,
        deep65,
        R"({"act":"trailing-comma","a":1,})",
        R"({"act":"list-comma","a":[1,]})",
        R"({"act":"bad-u","a":"\u12G4"})",
        R"({"act":"half-u","a":"\uD800\u"})",
        R"({"act":"garbage"} x)",
        R"({"act":"nan","a":nan})",
        R"({"act":"tru","a":tru})",
        R"({"act":"exp","a":1e})",
        R"({"act":"minus","a":-})",
        R"({"act":"open)",
        R"({"act":"no-colon" 1})",
        R"({"act":"bare",a:1})",
        R"(["act"])",
        R"("act")",
        R"({"act":"backslash-end\)",
        std::string("{\"act\":\"nul-after\"}\0 x", 22),
        std::string("{\"act\":\"nul-in-text\0\"}", 22),
    };
    std::string text;
    for (const std::string &l : lines) text += l + "\n";
    write_text(dir / "audit-2026-04-04.jsonl", text);
    slg_open();
    slg_choose_day(1);

    // What json_parse makes of each line, by the rules of the filters.
    struct want_t {
        std::string act;
        char sev, who;
        std::string cat, corr;
    };
    std::vector<want_t> want;
    // The expectations are built with json_parse, so they follow the reader, whatever it accepts.
    for (const std::string &l : lines) {
        json_node *root = json_parse(l.c_str(), nullptr, 0);
        if (root && root->kind == JSON_OBJECT) {
            auto str = [](json_node *n, const char *key) {
                json_node *v = json_get(n, key);
                return v && v->kind == JSON_STRING ? std::string(v->text) : std::string();
            };
            std::string sev = str(root, "sev"), who = str(json_get(root, "who"), "kind");
            // A missing or non-string sev counts as info, and a missing who kind as system.
            // Correlation ids are compared by their first 31 bytes.
            want.push_back({str(root, "act"), sev.empty() ? 'i' : sev[0], who.empty() ? 's' : who[0],
                            str(root, "cat").c_str(), str(root, "corr").substr(0, 31).c_str()});
        }
        json_free(root);
    }
    ASSERT_EQ(slg_total(), (int)want.size());
    // At least 19 lines must parse, which rules out agreeing with a reader that rejects every
    // line.
    EXPECT_GE(want.size(), 19u);
    std::vector<std::string> all;
    for (const want_t &w : want) all.push_back(w.act);
    EXPECT_EQ(slg_cells(5), all);

    // Category entries 1 to 6 index this table, and entry 0 is All.
    static const char *const cats[7] = {"", "machine", "operator", "program", "setup", "ai", "system"};
    static const char who_letter[4] = {0, 'u', 'a', 's'};
    for (int f = 0; f < 3; f++)
        for (int e = 1; e < slg_filter_items(f); e++) {
            slg_show_all();
            slg_set_filter(f, e);
            std::vector<std::string> acts;
            for (const want_t &w : want) {
                // Severity entry 1 keeps anything but info, and entry 2 keeps errors only.
                bool pass = f == 0 ? (e == 1 ? w.sev != 'i' : w.sev == 'e') : f == 1 ? w.cat == cats[e] : w.who == who_letter[e];
                if (pass) acts.push_back(w.act);
            }
            EXPECT_EQ(slg_cells(5), acts) << f << "/" << e;
        }
    // One call: the escaped key's record belongs to the same call; ids agree in their first 31 bytes.
    for (const char *act : {"plain", "corr-long-a"}) {
        slg_show_all();
        slg_search(act);
        ASSERT_EQ(slg_rows(), 1) << act;
        // The row found decides which id is expected: "c-1" for plain, or the shared 31-byte
        // prefix for corr-long-a, which also covers corr-long-b.
        std::string corr = slg_cell(0, 5) == std::string("plain") ? "c-1" : "0123456789012345678901234567890";
        slg_search("");
        int row = -1;
        for (int r = 0; r < slg_rows(); r++)
            if (slg_cell(r, 5) == std::string(act)) row = r;
        ASSERT_EQ(slg_same_call(row), 1);
        std::vector<std::string> acts;
        for (const want_t &w : want)
            if (w.corr == corr) acts.push_back(w.act);
        EXPECT_EQ(slg_cells(5), acts) << act;
    }
}

// Rows are read again from the day file: after a filter change each row shows its own line, with
// runs of records longer than the stored steps, a line longer than the reader's pieces, CR LF
// ends and skipped lines between; a file cut shorter shows what is left until the reload.
TEST_F(SlgModel, RowsReadTheirOwnLinesAgain)
{
    std::string text, path = dir / "audit-2026-05-05.jsonl";
    std::vector<std::string> warned;
    // Every third record is a warning, 234 in all, so filtered row n is r.(3n), and row 233 is
    // r.699. Record 300 carries a 70000-byte message.
    for (int i = 0; i < 700; i++) {
        std::string act = "r." + std::to_string(i);
        std::string msg = i == 300 ? std::string(70000, 'm') : "m" + std::to_string(i);
        text += slg_rec("2026-05-05T01:02:03.000+01:00", i % 3 ? "info" : "warn", "machine", act.c_str(), "",
                        ",\"msg\":\"" + msg + "\"");
        if (i % 3 == 0) warned.push_back(act);
        // After i = 7, 57, ... a broken line and an empty line follow, and neither is a record.
        if (i % 50 == 7) text += "{broken\n\n";
        // Lines with i = 1, 41, ... end in CR LF.
        if (i % 40 == 1) text.insert(text.size() - 1, "\r");
    }
    write_text(path, text);
    slg_open();
    slg_choose_day(1);
    ASSERT_EQ(slg_total(), 700);
    slg_set_filter(0, 1);
    EXPECT_EQ(slg_cells(5), warned);
    // Rows read out of order, and the long line's neighbours.
    EXPECT_STREQ(slg_cell(100, 5), "r.300");
    EXPECT_EQ(std::string(slg_cell(100, 6)), std::string(70000, 'm'));
    EXPECT_STREQ(slg_cell(101, 5), "r.303");
    EXPECT_STREQ(slg_cell(0, 5), "r.0");
    EXPECT_STREQ(slg_cell(233, 5), "r.699");
    EXPECT_NE(std::string(slg_detail(14)).find("\"act\": \"r.42\""), std::string::npos) << slg_detail(14);
    // With the quotes, the search matches only the message m301. That record is info, so it shows
    // only once the severity filter is removed.
    slg_search("\"m301\"");
    slg_set_filter(0, 0);
    EXPECT_EQ(slg_cells(5), std::vector<std::string>{"r.301"});
    slg_show_all();
    // Cut shorter: rows past the end may still show what was read, and nothing breaks, until the
    // tick reloads.
    write_text(path, slg_rec("2026-05-05T01:02:03.000+01:00", "info", "machine", "only", ""));
    // Rows past the shortened file are read, and only the absence of a crash is checked, not their
    // texts.
    for (int row : {699, 350, 1}) {
        slg_cell(row, 5);
        slg_detail(row);
    }
    EXPECT_EQ(slg_tick(), 2);
    EXPECT_EQ(slg_cells(5), std::vector<std::string>{"only"});
}

// A search's hits are kept for the same text: records appended while another text or none was
// searched are still found when the text comes back, and a filter change keeps them.
TEST_F(SlgModel, SearchAgainAfterFollowingFindsTheNewRecords)
{
    std::string path = dir / slg_today_name().c_str(), t0 = slg_stamp(60);
    write_text(path, slg_rec(t0, "warn", "machine", "a.1", "", ",\"msg\":\"needle\"") + slg_rec(t0, "info", "machine", "a.2", ""));
    slg_open();
    slg_search("needle");
    EXPECT_EQ(slg_cells(5), std::vector<std::string>{"a.1"});
    // The search is cleared before the append, so the new record arrives while no text is
    // searched.
    slg_search("");
    FILE *f = fopen(path.c_str(), "ab");
    ASSERT_TRUE(f);
    fputs(slg_rec(t0, "info", "machine", "a.3", "", ",\"msg\":\"needle\"").c_str(), f);
    fclose(f);
    EXPECT_EQ(slg_tick(), 1);
    slg_search("needle");
    EXPECT_EQ(slg_cells(5), (std::vector<std::string>{"a.1", "a.3"}));
    // a.3 is info, so the warnings filter hides it, and removing the filter brings it back without
    // searching again.
    slg_set_filter(0, 1);
    EXPECT_EQ(slg_cells(5), std::vector<std::string>{"a.1"});
    slg_set_filter(0, 0);
    EXPECT_EQ(slg_cells(5), (std::vector<std::string>{"a.1", "a.3"}));
}
