// Audit reading: the query with its filters and paging, the reader that follows the day files,
// the verification with its verdicts, and the command-line modes --audit-verify and --audit-search.
#include <cstring>

#include "audit_fixture.h"
#include "child.h"

namespace {

// Wraps audit_query with no who or machine filter and returns the JSON array as a string, empty
// when nothing was written.
std::string query(const char *since, const char *until, const char *cat, const char *act, int min_sev,
                  int offset, int limit, int *count, const char *text = nullptr)
{
    jb_buf b = {};
    audit_query(since, until, cat, act, nullptr, nullptr, text, min_sev, offset, limit, &b, count);
    std::string s = b.text ? b.text : "";
    jb_free(&b);
    return s;
}

// The records' "data"."i" (or their "seq" when they have none), in the order given.
std::vector<double> seqs(const std::string &array)
{
    // Reads data.i where a test set it, else seq, and -1 when neither is there; a text that does
    // not parse gives an empty list.
    std::vector<double> out;
    json_node *n = json_parse(array.c_str(), nullptr, 0);
    for (size_t i = 0; n && i < n->count; i++) {
        json_node *id = json_path(n->items[i], "data.i");
        out.push_back(json_num(id ? id : json_get(n->items[i], "seq"), -1));
    }
    json_free(n);
    return out;
}

// A line whose record is the given text, chained on `prev`.
std::string chained(const std::string &text, std::string &prev)
{
    char h[65];
    // The hash covers the previous hash, a newline and the record text; the closing brace is
    // replaced by an "h" member and prev moves on to this hash.
    sha256_hex((prev + "\n" + text).data(), prev.size() + 1 + text.size(), h);
    prev = h;
    return text.substr(0, text.size() - 1) + ",\"h\":\"" + h + "\"}\n";
}

class AuditRead : public AuditTest {
protected:
    // Two day files of three records each, chained as the writer chains them.
    void two_days()
    {
        plat_mkdir(dir.c_str());
        // The first day's previous_h is 64 zeros, and each day's log.file line carries the last
        // hash of the day before, which links the two files.
        std::string prev(64, '0'), text;
        const char *days[] = {"2026-12-10", "2026-12-11"};
        for (const char *d : days) {
            // Each file starts with its log.file line at 08:00, then records seq 1 to 3 at
            // 09:00:01 to 09:00:03.
            std::string file = "{\"ts\":\"" + std::string(d) + "T08:00:00.000+01:00\",\"seq\":0,\"act\":\"log.file\","
                               "\"data\":{\"previous_h\":\"" + prev + "\"}}";
            text = chained(file, prev);
            for (int i = 1; i <= 3; i++)
                text += chained("{\"ts\":\"" + std::string(d) + "T09:00:0" + std::to_string(i) +
                                    ".000+01:00\",\"seq\":" + std::to_string(i) + ",\"act\":\"t.r\"}",
                                prev);
            audit_spit(dir + "/audit-" + d + ".jsonl", text);
        }
    }
    std::string day(int i) { return dir + (i ? "/audit-2026-12-11.jsonl" : "/audit-2026-12-10.jsonl"); }
    audit_check_result check()
    {
        audit_check_result r;
        audit_check(&r);
        return r;
    }
    std::string verdict(const audit_check_result &r)
    {
        char buf[2000];
        audit_check_text(&r, buf, sizeof buf);
        return buf;
    }
};

TEST_F(AuditRead, QueryPagesNewestFirstAndCountsEveryMatch)
{
    audit_init("cli");
    // 50 operator jogs with data.i 1 to 50, then five machine records that the category filter
    // must leave out.
    for (int i = 1; i <= 50; i++) emit(1, "operator", "operator.jog", ("{\"i\":" + std::to_string(i) + "}").c_str());
    for (int i = 0; i < 5; i++) emit(1, "machine", "machine.state");
    int count = -1;
    // Offset 20 and limit 20, newest first, skip 50 to 31 and return 30 down to 11, while count
    // still reports all 50 matches.
    auto got = seqs(query(nullptr, nullptr, "operator", "operator.", 0, 20, 20, &count));
    EXPECT_EQ(count, 50);
    ASSERT_EQ(got.size(), 20u);
    EXPECT_EQ(got.front(), 30);   // the 21st newest of seq 1..50
    EXPECT_EQ(got.back(), 11);    // the 40th
}

TEST_F(AuditRead, QueryFilters)
{
    audit_init("cli");
    audit_event ev = {};
    ev.vt = ev.ms = -1;
    ev.ok = -1;
    ev.level = 1;
    ev.category = "machine";
    ev.action = "machine.alarm";
    ev.severity = 2;
    ev.machine = "kr5-a";
    ev.data = "{\"i\":1}";
    audit_emit(&ev);
    ev.severity = 1;
    ev.action = "machine.slip";
    ev.who_kind = "user";
    ev.who_name = "anna";
    ev.data = "{\"i\":2}";
    audit_emit(&ev);
    ev.severity = 0;
    ev.action = "machine.state";
    ev.machine = "other";
    ev.msg = "find me";
    ev.data = "{\"i\":3}";
    audit_emit(&ev);
    // Min severity keeps records at or above it; who "user" matches the kind and "nn" part of
    // "anna", which the third record keeps since ev is not reset; "kr5" matches part of "kr5-a".
    struct { int min_sev; const char *text; const char *who; const char *mc; std::vector<double> want; } cases[] = {
        {1, nullptr, nullptr, nullptr, {2, 1}},
        {2, nullptr, nullptr, nullptr, {1}},
        {0, "find me", nullptr, nullptr, {3}},
        {0, nullptr, "user", nullptr, {3, 2}},
        {0, nullptr, "nn", nullptr, {3, 2}},
        {0, nullptr, nullptr, "kr5", {2, 1}},
    };
    for (auto &c : cases) {
        jb_buf b = {};
        int count;
        audit_query(nullptr, nullptr, nullptr, nullptr, c.who, c.mc, c.text, c.min_sev, 0, 100, &b, &count);
        EXPECT_EQ(seqs(b.text), c.want) << c.min_sev << " " << (c.text ? c.text : "");
        jb_free(&b);
    }
}

TEST_F(AuditRead, SinceAndUntilSelectADayAndUnparsableLinesAreSkipped)
{
    two_days();
    FILE *f = fopen(day(0).c_str(), "ab");
    // A line that is not JSON and one cut off in the middle are appended to the first day; the
    // queries must skip both.
    fputs("not json\n{\"ts\":\"2026-12-10T10:00\n", f);
    fclose(f);
    int count;
    // Both bounds as a bare day select all of 2026-12-11; the "t." filter leaves out the log.file
    // line.
    auto got = seqs(query("2026-12-11", "2026-12-11", nullptr, "t.", 0, 0, 100, &count));
    EXPECT_EQ(got, (std::vector<double>{3, 2, 1}));
    // An until of 09:00:02 still includes seq 2 at 09:00:02.000, so seq 3 and the next day fall
    // outside.
    got = seqs(query("2026-12-10", "2026-12-10T09:00:02", nullptr, "t.", 0, 0, 100, &count));
    EXPECT_EQ(got, (std::vector<double>{2, 1}));
}

TEST_F(AuditRead, AnIntactFolderAndItsVerdict)
{
    two_days();
    auto r = check();
    EXPECT_EQ(r.mismatches, 0);
    EXPECT_EQ(r.files, 2);
    // Two files of four lines each, log.file lines included.
    EXPECT_EQ(r.records, 8);
    EXPECT_EQ(verdict(r), "Intact: 2 files, 8 records, the hash chain matches from start to end");
}

TEST_F(AuditRead, OneChangedCharacterIsOneMismatchAtItsLine)
{
    two_days();
    std::string text = audit_slurp(day(0));
    // The index lands on the digit after "seq": (6 characters), turning seq 2 into 7 on the file's
    // third line.
    text[text.find("\"seq\":2") + 6] = '7';
    audit_spit(day(0), text);
    auto r = check();
    // Only one mismatch is expected, so the lines after the changed one must still check out
    // against its stored hash.
    EXPECT_EQ(r.mismatches, 1);
    EXPECT_EQ(r.kind, 3);
    EXPECT_EQ(r.line, 3);
    EXPECT_EQ(verdict(r), "Chain broken: 2 files, 8 records, 1 mismatch; the first: audit-2026-12-10.jsonl line 3: "
                          "the hash does not match (this record or one before it was changed, removed or inserted)");
}

TEST_F(AuditRead, ADeletedLineIsOneMismatchAtTheNextLine)
{
    two_days();
    auto lines = audit_lines(day(0));
    // Dropping the seq 1 line makes seq 2 the second line; its hash was built on the removed line,
    // so the mismatch is reported there.
    audit_spit(day(0), lines[0] + "\n" + lines[2] + "\n" + lines[3] + "\n");
    auto r = check();
    EXPECT_EQ(r.mismatches, 1);
    EXPECT_EQ(r.kind, 3);
    EXPECT_EQ(r.line, 2);
}

TEST_F(AuditRead, ALineWithoutAHashIsReported)
{
    two_days();
    FILE *f = fopen(day(1).c_str(), "ab");
    fputs("{\"by\":\"hand\"}\n", f);
    fclose(f);
    auto r = check();
    EXPECT_EQ(r.kind, 2);
    // The appended line is the fifth of the second day's file and is counted as a record, 9 in
    // all.
    EXPECT_EQ(r.line, 5);
    EXPECT_EQ(r.records, 9);
    EXPECT_NE(verdict(r).find("audit-2026-12-11.jsonl line 5: no hash (damaged or added by hand)"), std::string::npos);
}

TEST_F(AuditRead, RemovingTheOldestDayStillVerifiesButTheStartIsNotChecked)
{
    two_days();
    remove(day(0).c_str());
    auto r = check();
    EXPECT_EQ(r.mismatches, 0);
    // The remaining file's previous_h points into the removed file, so the start of the chain
    // cannot be verified, though nothing mismatches.
    EXPECT_FALSE(r.start_verified);
    // The command-line mode prints the same result as one JSON line and exits with 0 for an
    // unbroken chain.
    Outcome o = run_child(KR5SIM_EXE, {"--audit-verify", dir.c_str()});
    EXPECT_EQ(o.code, 0);
    EXPECT_EQ(o.out, "{\"folder\":\"" + dir + "\",\"files\":1,\"records\":4,\"broken\":0,\"days_linked\":true,"
                     "\"first\":null,\"start_verified\":false}\n");
}

TEST_F(AuditRead, RemovingADayInTheMiddleBreaksTheLink)
{
    two_days();
    // The last line ends with 64 hex digits and "}, so size - 66 is where the hash starts.
    std::string prev = audit_lines(day(1)).back().substr(audit_lines(day(1)).back().size() - 66, 64);
    std::string third = "{\"ts\":\"2026-12-12T08:00:00.000+01:00\",\"seq\":0,\"act\":\"log.file\",\"data\":"
                        "{\"previous_h\":\"" + prev + "\"}}";
    std::string p2 = prev;
    audit_spit(dir + "/audit-2026-12-12.jsonl", chained(third, p2));
    // With 2026-12-11 gone, the 12th's previous_h is the removed file's last hash, not the 10th's,
    // so the days no longer link; records are 4 + 1 = 5 and the exit code is 1.
    remove(day(1).c_str());
    Outcome o = run_child(KR5SIM_EXE, {"--audit-verify", "--log-dir", dir.c_str()});
    EXPECT_EQ(o.code, 1);
    EXPECT_EQ(o.out, "{\"folder\":\"" + dir + "\",\"files\":2,\"records\":5,\"broken\":1,\"days_linked\":false,"
                     "\"first\":\"audit-2026-12-12.jsonl: does not follow on from audit-2026-12-10.jsonl (a day's "
                     "file was removed or changed)\"}\n");
}

TEST_F(AuditRead, OneFileIsVerifiedAlone)
{
    two_days();
    // Given a file instead of a folder, the output has no folder or days_linked member.
    Outcome o = run_child(KR5SIM_EXE, {"--audit-verify", day(1).c_str()});
    EXPECT_EQ(o.code, 0);
    EXPECT_EQ(o.out, "{\"files\":1,\"records\":4,\"broken\":0,\"first\":null,\"start_verified\":false}\n");
}

TEST_F(AuditRead, WithoutAFolderBothModesSaySo)
{
    // A path two levels below a folder that does not exist; both modes exit with 2.
    std::string none = scratch.dir + "/missing/deeper";
    for (const char *mode : {"--audit-verify", "--audit-search"}) {
        Outcome o = run_child(KR5SIM_EXE, {mode, "--log-dir", none.c_str()});
        EXPECT_EQ(o.code, 2) << mode;
        EXPECT_EQ(o.out, "{\"error\":\"no log folder\"}\n") << mode;
    }
}

TEST_F(AuditRead, SearchPrintsTheMatchingRecordsInFileOrder)
{
    audit_init("cli");
    emit(1, "system", "s.one", "{\"n\":\"needle 1\"}");
    emit(1, "system", "s.two");
    emit(1, "system", "s.three", "{\"n\":\"needle 2\"}");
    audit_close();
    // records counts all four lines of the day, log.file included, while matching counts the two
    // with "needle" in them.
    Outcome o = run_child(KR5SIM_EXE, {"--audit-search", "needle", "--log-dir", dir.c_str(), "--hours", "1"});
    EXPECT_EQ(o.code, 0);
    json_node *n = json_parse(o.out.c_str(), nullptr, 0);
    ASSERT_TRUE(n) << o.out;
    EXPECT_EQ(json_num(json_get(n, "records"), -1), 4);
    EXPECT_EQ(json_num(json_get(n, "matching"), -1), 2);
    json_node *found = json_get(n, "found");
    ASSERT_EQ(found->count, 2u);
    EXPECT_STREQ(json_str(json_get(found->items[0], "act"), ""), "s.one");
    EXPECT_STREQ(json_str(json_get(found->items[1], "act"), ""), "s.three");
    EXPECT_STREQ(json_str(json_at(json_get(n, "files"), 0), ""), ("audit-" + audit_day() + ".jsonl").c_str());
    json_free(n);
    // No match gives exit code 1 with an empty found array.
    o = run_child(KR5SIM_EXE, {"--log-dir", dir.c_str(), "--audit-search", "nothing like it"});
    EXPECT_EQ(o.code, 1);
    EXPECT_NE(o.out.find(",\"records\":4,\"matching\":0,\"found\":[\n]}"), std::string::npos) << o.out;
}

TEST_F(AuditRead, SearchOfADay)
{
    two_days();
    // --day limits the search to that day's file, whose four lines hold three "t.r" records.
    Outcome o = run_child(KR5SIM_EXE, {"--log-dir", dir.c_str(), "--audit-search", "t.r", "--day", "2026-12-10"});
    EXPECT_EQ(o.code, 0);
    EXPECT_NE(o.out.find(",\"day\":\"2026-12-10\",\"files\":[\"audit-2026-12-10.jsonl\"],\"records\":4,\"matching\":3,"),
              std::string::npos)
        << o.out;
}

// Counts each line passed to it through the int behind user.
void count_line(const char *, void *user) { ++*(int *)user; }

TEST_F(AuditRead, AReaderWithADayKeepsToIt)
{
    two_days();
    audit_reader *r = audit_reader_open("2026-12-10", 0);
    int n = 0;
    EXPECT_EQ(audit_reader_more(r, count_line, &n), 4);
    // A later day's file appears, but the reader keeps to its day and the next call reads nothing
    // from it.
    audit_spit(dir + "/audit-2026-12-13.jsonl", "{}\n");
    FILE *f = fopen(day(0).c_str(), "ab");
    fputs("{\"half\":", f);
    fclose(f);
    EXPECT_EQ(audit_reader_more(r, count_line, &n), 0);   // an incomplete line waits
    f = fopen(day(0).c_str(), "ab");
    fputs("1}\n", f);
    fclose(f);
    // Once the line is finished with its newline, it is delivered as one line.
    EXPECT_EQ(audit_reader_more(r, count_line, &n), 1);
    audit_reader_close(r);
}

TEST_F(AuditRead, AReaderWithoutADayFollowsFromItsStartTime)
{
    two_days();
    audit_reader *all = audit_reader_open(nullptr, 0);
    // Without a day or a start time the reader takes both day files.
    EXPECT_EQ(all->count, 2);
    audit_reader_close(all);
    double since = 20798 * 86400.0 + 7.5 * 3600.0;   // 2026-12-11T08:30+01:00
    // 08:30+01:00 on 2026-12-11 is after all of the first day, so only the second day's file is
    // taken.
    audit_reader *r = audit_reader_open(nullptr, since);
    ASSERT_EQ(r->count, 1);
    EXPECT_STREQ(audit_reader_file(r, 0), "audit-2026-12-11.jsonl");
    EXPECT_EQ(audit_reader_file(r, 1), nullptr);
    int n = 0;
    EXPECT_EQ(audit_reader_more(r, count_line, &n), 3);   // the first line is older
    audit_spit(dir + "/audit-2026-12-12.jsonl", "{}\n");
    // A newer day's file appearing after the reader's last file makes the next call return -1.
    EXPECT_EQ(audit_reader_more(r, count_line, &n), -1);
    audit_reader_close(r);
    r = audit_reader_open(nullptr, since);
    audit_reader_more(r, count_line, &n);
    audit_spit(day(1), "{}\n");   // cut under the reader
    // A file rewritten shorter than what was already read also makes the call return -1.
    EXPECT_EQ(audit_reader_more(r, count_line, &n), -1);
    audit_reader_close(r);
}

}  // namespace

namespace {

TEST(AuditVerdict, EachKindOfProblemInWords)
{
    // Kinds 1, 2 and 4 each have their own words below; kind 3, the hash mismatch, is checked with
    // a real folder in OneChangedCharacterIsOneMismatchAtItsLine.
    struct { int kind; int64_t line; const char *first; } cases[] = {
        {1, 0, "a.jsonl: cannot read"},
        {2, 7, "a.jsonl line 7: no hash (damaged or added by hand)"},
        {4, 0, "a.jsonl: does not follow on from p.jsonl (a day's file was removed or changed)"},
    };
    for (auto &c : cases) {
        audit_check_result r = {};
        r.found = true;
        r.files = 1;
        r.records = 1;
        // With mismatches 2 the verdict uses the plural, and with files and records at 1 the
        // singular.
        r.mismatches = 2;
        r.kind = c.kind;
        r.line = c.line;
        strcpy(r.file, "a.jsonl");
        strcpy(r.previous, "p.jsonl");
        char buf[2000];
        audit_check_text(&r, buf, sizeof buf);
        EXPECT_EQ(std::string(buf), std::string("Chain broken: 1 file, 1 record, 2 mismatches; the first: ") + c.first);
    }
    // A zeroed result, with found false, reads as no folder.
    audit_check_result none = {};
    char buf[200];
    audit_check_text(&none, buf, sizeof buf);
    EXPECT_STREQ(buf, "No folder for the audit log");
}

}  // namespace
