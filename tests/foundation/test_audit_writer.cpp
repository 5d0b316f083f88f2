// Audit day files and the writer: the first line of a day, the chain across days and across
// processes, records held while the disk fails and the gap reported, a group that failed
// part-way written once, and old day files removed by size.
#include <csignal>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include "audit_fixture.h"

namespace {

// Drives the audit writer through its test fixture: audit_init opens the log for a named process,
// emit queues records, and audit_flush or audit_close writes them. The tests then read the day
// file back with audit_lines or records and check it with audit_check or chain_errors. Each record
// line ends in an "h" value: the SHA-256 of the previous value, a newline and the line without
// that field. A fresh chain starts from zeros, the 64 '0' characters held here. Disk faults come
// from a directory put where the day file belongs and from a file size limit, and other days'
// files are written by hand with audit_spit.
const std::string zeros(64, '0');

// out holds the 64 hex digits plus room for a terminating NUL, which the conversion to std::string
// relies on.
std::string sha_hex(const std::string &s)
{
    char out[65];
    sha256_hex(s.data(), s.size(), out);
    return out;
}

// Recomputes every "h" of a file from its first value; the number of lines that disagree.
int chain_errors(const std::vector<std::string> &lines, std::string prev)
{
    int bad = 0;
    for (auto &l : lines) {
        // A line shorter than 73 characters cannot hold the 72-character tail ,"h":"<64 hex>"}
        // plus any text, so -1 marks the file as unreadable instead of counting it.
        if (l.size() < 73) return -1;
        // Worked: for {"a":1,"h":"<64 hex>"} the last 72 characters are dropped and "}" is put
        // back, giving {"a":1}, the text that was hashed; the digest starts 66 characters from the
        // end, before the closing quote and brace.
        std::string text = l.substr(0, l.size() - 72) + "}";
        std::string h = l.substr(l.size() - 66, 64);
        // Each line is hashed after the previous line's stored value, not a recomputed one, so one
        // bad line counts once and does not spoil the lines after it.
        if (sha_hex(prev + "\n" + text) != h) bad++;
        prev = h;
    }
    return bad;
}

TEST_F(AuditTest, AFreshFolderStartsWithTheDaysFirstRecord)
{
    audit_init("cli");
    emit(1, "system", "test.one");
    auto lines = audit_lines(today_file());
    // The lines are read again after audit_flush; emit only queues records, and the first reading
    // is replaced.
    audit_flush();
    lines = audit_lines(today_file());
    // Two lines: the day's log.file record with seq 0, and the emitted record.
    ASSERT_EQ(lines.size(), 2u);
    Rec first(lines[0]);
    EXPECT_EQ(first.str("act"), "log.file");
    EXPECT_EQ(first.num("seq"), 0);
    EXPECT_EQ(first.str("who.name"), "audit log");
    EXPECT_EQ(first.str("msg"), "A new day of the audit log");
    // With no earlier day file, data.previous is present but JSON null, and previous_h is the zero
    // value.
    EXPECT_TRUE(first.has("data.previous"));
    EXPECT_EQ(json_path(first.n, "data.previous")->kind, JSON_NULL);
    EXPECT_EQ(first.str("data.previous_h"), zeros);
    EXPECT_EQ(chain_errors(lines, zeros), 0);
    struct stat st;
    ASSERT_EQ(stat(dir.c_str(), &st), 0);
    // The folder is created owner-only (0700) and the day file owner read/write (0600).
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(stat(today_file().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(AuditTest, ANewDayNamesThePreviousFileAndItsLastValue)
{
    plat_mkdir(dir.c_str());
    // A day file three days back holds one valid record chained from zeros; the text without its
    // last brace plus the h field rebuilds the form that chain_errors expects.
    std::string old_name = "audit-" + audit_day(3) + ".jsonl";
    std::string text = "{\"ts\":\"x\",\"act\":\"old\"}";
    std::string h = sha_hex(zeros + "\n" + text);
    audit_spit(dir + "/" + old_name, text.substr(0, text.size() - 1) + ",\"h\":\"" + h + "\"}\n");
    audit_spit(dir + "/audit-" + audit_day(2) + ".jsonl", "");   // empty files are passed over
    audit_init("cli");
    emit(1, "system", "test.one");
    auto recs = records(true);
    ASSERT_EQ(recs.size(), 2u);
    // The new day's first record names the newest non-empty earlier file and copies its last h, so
    // the chain runs on across days.
    EXPECT_EQ(recs[0].str("data.previous"), old_name);
    EXPECT_EQ(recs[0].str("data.previous_h"), h);
    EXPECT_EQ(chain_errors(audit_lines(today_file()), h), 0);
    audit_check_result r;
    // audit_check accepts the whole folder, the old file included.
    EXPECT_TRUE(audit_check(&r));
}

TEST_F(AuditTest, ALineAddedByHandIsChainedOnFromItsOwnHash)
{
    audit_init("cli");
    emit(1, "system", "test.one");
    audit_flush();
    // A line without an h field is appended behind the writer's back, after a flush.
    FILE *f = fopen(today_file().c_str(), "ab");
    fputs("hand made\n", f);
    fclose(f);
    emit(1, "system", "test.two");
    auto lines = audit_lines(today_file());
    audit_flush();
    lines = audit_lines(today_file());
    // log.file, test.one, the hand-made line and test.two.
    ASSERT_EQ(lines.size(), 4u);
    // With no h of its own, the hand-made line's chain value is the SHA-256 of the zero value, a
    // newline and its text, not of the line before it; the next record is hashed from that value.
    EXPECT_EQ(chain_errors({lines[3]}, sha_hex(zeros + "\nhand made")), 0);
}

TEST_F(AuditTest, TwoProcessesAppendingAtOnceKeepTheChain)
{
    plat_mkdir(dir.c_str());
    // fork gives two processes that append to one day file at the same time.
    pid_t child = fork();
    if (child == 0) {
        audit_init("child");
        for (int i = 0; i < 300; i++) emit(1, "system", "child.rec");
        audit_close();
        // _exit ends the child without running the exit handlers it copied from the parent.
        _exit(0);
    }
    audit_init("parent");
    for (int i = 0; i < 300; i++) {
        emit(1, "system", "parent.rec");
        // The parent flushes every 50 records, so it writes in several groups while the child is
        // writing.
        if (i % 50 == 0) audit_flush();
    }
    audit_close();
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    audit_check_result r;
    // audit_check follows the chain through both processes' lines.
    EXPECT_TRUE(audit_check(&r)) << r.kind << " " << r.line;
    // 601 = 300 + 300 + one log.file line, so only one of the two processes wrote the day's first
    // record.
    EXPECT_EQ(r.records, 601);
}

TEST_F(AuditTest, RecordsWaitWhileTheFolderFailsAndTheGapIsReported)
{
    plat_mkdir(dir.c_str());
    ASSERT_EQ(mkdir(today_file().c_str(), 0700), 0);   // the day file cannot be opened
    audit_init("cli");
    // One more record than the 100,000 the writer holds while it cannot write.
    for (int i = 0; i < 100001; i++) emit(1, "system", "test.held");
    audit_flush();
    char problem[300];
    // audit_healthy is false and names the path it could not open.
    EXPECT_FALSE(audit_healthy(problem, sizeof problem));
    EXPECT_EQ(std::string(problem), "cannot open " + today_file());
    ASSERT_EQ(rmdir(today_file().c_str()), 0);
    // Once the path is free, the next flush writes the held records.
    audit_flush();
    EXPECT_TRUE(audit_healthy(problem, sizeof problem));
    auto lines = audit_lines(today_file());
    ASSERT_EQ(lines.size(), 100002u);   // "log.file", 100,000 records, "log.gap"
    Rec second(lines[1]), last_held(lines[100000]), gap(lines[100001]);
    EXPECT_EQ(last_held.num("seq") - second.num("seq"), 99999);   // the oldest was dropped
    EXPECT_EQ(gap.str("act"), "log.gap");
    EXPECT_EQ(gap.str("sev"), "warn");
    // records_held counts the records written late; records_lost counts the one dropped.
    EXPECT_EQ(gap.num("data.records_held"), 100000);
    EXPECT_EQ(gap.num("data.records_lost"), 1);
    EXPECT_NE(gap.str("msg").find("100000 records written late, some were lost"), std::string::npos);
    int order_breaks = 0;
    for (size_t i = 2; i < 100001; i++)
        order_breaks += Rec(lines[i]).num("seq") != Rec(lines[i - 1]).num("seq") + 1;
    EXPECT_EQ(order_breaks, 0);
}

TEST_F(AuditTest, AGroupThatFailedPartWayIsWrittenOnce)
{
    // Ignoring SIGXFSZ makes a write past the size limit fail with an error instead of ending the
    // process.
    signal(SIGXFSZ, SIG_IGN);
    rlimit old;
    // old is kept so that the limit can be lifted again before the second flush.
    getrlimit(RLIMIT_FSIZE, &old);
    rlimit small = old;
    small.rlim_cur = 3000;   // room for the first line and a few records, not for all
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    audit_init("cli");
    for (int i = 0; i < 40; i++) emit(1, "system", "test.cut", "{\"pad\":\"xxxxxxxxxxxxxxxxxxxxxxxxxxxxxx\"}");
    audit_flush();
    std::string cut = audit_slurp(today_file());   // taken back to where the failed group began
    EXPECT_LT(cut.size(), 3000u);
    // The file ends on a whole line or is empty, so no half record stays behind.
    EXPECT_TRUE(cut.empty() || cut.back() == '\n');
    setrlimit(RLIMIT_FSIZE, &old);
    // With the limit lifted, the group is written again in full.
    audit_flush();
    auto recs = records();
    // The 40 records once each in seq order, then the gap record; audit_check then accepts the
    // file, so the cut left no trace in the chain.
    ASSERT_EQ(recs.size(), 41u);
    for (int i = 1; i < 40; i++) EXPECT_EQ(recs[(size_t)i].num("seq"), recs[0].num("seq") + i);
    EXPECT_EQ(recs[40].str("act"), "log.gap");
    audit_check_result r;
    EXPECT_TRUE(audit_check(&r));
}

TEST_F(AuditTest, RetentionRemovesTheOldestFilesUntilTheTotalFits)
{
    plat_mkdir(dir.c_str());
    // Each file is 600 KiB, so one fits the 1 MB limit and two do not, whichever size a megabyte
    // is taken to be.
    std::string big(600 * 1024, 'x');
    for (int d = 3; d >= 1; d--) audit_spit(dir + "/audit-" + audit_day(d) + ".jsonl", big + "\n");
    audit_spit(today_file(), big + "\n");   // today's is never removed
    prefs_set_num("audit.max_mb", 1);
    audit_init("cli");
    emit(1, "system", "test.one");
    auto recs = records();
    // Worked: 2400 KiB with today's file; removing day 3 leaves 1800, day 2 leaves 1200, day 1
    // leaves 600, so all three older files go and today's stays.
    EXPECT_FALSE(plat_file_exists((dir + "/audit-" + audit_day(3) + ".jsonl").c_str()));
    EXPECT_FALSE(plat_file_exists((dir + "/audit-" + audit_day(2) + ".jsonl").c_str()));
    EXPECT_FALSE(plat_file_exists((dir + "/audit-" + audit_day(1) + ".jsonl").c_str()));
    EXPECT_TRUE(plat_file_exists(today_file().c_str()));
    ASSERT_EQ(recs.size(), 3u);   // the line by hand, the record, the removal
    EXPECT_EQ(recs[2].str("act"), "log.retention");
    EXPECT_EQ(recs[2].str("msg"), "Removed 3 old audit log files (retention rules)");
    // The removal record carries the limit it applied.
    EXPECT_EQ(recs[2].num("data.max_mb"), 1);
}

TEST_F(AuditTest, RetentionStopsOnceTheTotalFits)
{
    plat_mkdir(dir.c_str());
    std::string big(600 * 1024, 'x');
    // No day file of today exists here: the three files total 1800 KiB, removing day 3 leaves
    // 1200, still over, and removing day 2 leaves 600 plus the new small day file, which fits, so
    // day 1 is kept.
    for (int d = 3; d >= 1; d--) audit_spit(dir + "/audit-" + audit_day(d) + ".jsonl", big + "\n");
    prefs_set_num("audit.max_mb", 1);
    audit_init("cli");
    emit(1, "system", "test.one");
    auto recs = records();
    EXPECT_FALSE(plat_file_exists((dir + "/audit-" + audit_day(3) + ".jsonl").c_str()));
    EXPECT_FALSE(plat_file_exists((dir + "/audit-" + audit_day(2) + ".jsonl").c_str()));
    EXPECT_TRUE(plat_file_exists((dir + "/audit-" + audit_day(1) + ".jsonl").c_str()));
    ASSERT_EQ(recs.size(), 2u);
    EXPECT_EQ(recs[1].str("msg"), "Removed 2 old audit log files (retention rules)");
}

TEST_F(AuditTest, CloseWritesWhatIsQueued)
{
    audit_init("cli");
    for (int i = 0; i < 500; i++) emit(1, "system", "test.q");
    audit_close();
    // The 500 queued records plus the day's first line.
    EXPECT_EQ(audit_lines(today_file()).size(), 501u);
    char buf[100];
    EXPECT_TRUE(audit_healthy(buf, sizeof buf));
    // After close, audit_healthy reports true with the text "not started".
    EXPECT_STREQ(buf, "not started");
}

}  // namespace
