// Inspection report files: CSV and PDF written beside each other and never over another file,
// kept when identical, their audit entry, and records, reports and setup sheets checked against the log.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "foundation/audit.h"
#include "foundation/json.h"
#include "foundation/sha256.h"
#include "inspect/irep.h"

#include "../foundation/py_peer.h"

namespace {

// Each test gets a fresh temporary folder. Its audit log goes to logs inside it, reports go to
// Reports, and the checked-in record text is read once per test.
class IrepFiles : public ::testing::Test {
protected:
    std::string dir, out, record;
    void SetUp() override
    {
        char tmpl[] = "/tmp/kr5-irep-files-XXXXXX";
        dir = mkdtemp(tmpl) ? tmpl : "";
        out = dir + "/Reports";
        // The log open from an earlier test is closed before the folder is changed, and only then
        // is the log opened again as "cli" at level 2. TearDown closes it and resets the folder to
        // nullptr.
        audit_close();
        audit_set_dir((dir + "/logs").c_str());
        audit_set_level(2);
        audit_init("cli");
        record = read_file(KR5_SOURCE_DIR "/tests/inspect/data/irep_record.json");
    }
    void TearDown() override
    {
        audit_close();
        audit_set_dir(nullptr);
        std::string cmd = "rm -rf '" + dir + "'";
        if (!dir.empty()) {
            EXPECT_EQ(system(cmd.c_str()), 0);
        }
    }
    // kinds is a bit mask: 1 writes the CSV alone, leaving f.pdf empty, and 3 writes the CSV and
    // the PDF. Every report is named "bracket" in out. err must hold 256 chars, since that size is
    // passed on.
    int write(int kinds, bool inch, irep_files_t *f, char *err)
    {
        irep_opts_t o = {};
        o.inch = inch;
        return irep_write(record.data(), record.size(), "bracket", out.c_str(), kinds, &o, f, err, 256);
    }
    // The data of the newest audit entry of the action.
    std::string newest(const char *action)
    {
        jb_buf b = {};
        int count = 0;
        // The newest entry of category "program" and the given action is asked for. Element 0's
        // "data" member is written back out as JSON text, and an empty string is returned when
        // there is none.
        audit_query(nullptr, nullptr, "program", action, nullptr, nullptr, nullptr, 0, 0, 1, &b, &count);
        json_node *n = json_parse(b.text, nullptr, 0);
        jb_free(&b);
        jb_buf d = {};
        jb_json(&d, json_path(json_at(n, 0), "data"));
        json_free(n);
        std::string s = d.text ? d.text : "";
        jb_free(&d);
        return s;
    }
};

// First the CSV alone gives bracket.csv, newly written. With kinds 3 the same CSV is kept while
// the PDF is new. Repeating that keeps both. The inch option changes the contents, so neither file
// matches and both move together to the next free name, bracket-2.
TEST_F(IrepFiles, WritesKeepsAndTakesTheNextName)
{
    irep_files_t f;
    char err[256] = "";
    ASSERT_EQ(write(1, false, &f, err), 1) << err;
    EXPECT_EQ(std::string(f.csv), out + "/bracket.csv");
    EXPECT_STREQ(f.pdf, "");
    EXPECT_FALSE(f.csv_kept);
    // csv_bytes is the size of the file as it stands on disk.
    EXPECT_EQ(read_file(f.csv).size(), f.csv_bytes);
    // audit_flush makes the entry visible to audit_query. The data carries the record's name and
    // the digest passed in, a csv object, and no "pdf" member when no PDF was written.
    irep_audit_report("bracket", "feed", &f, nullptr, nullptr);
    audit_flush();
    std::string data = newest("program.inspection_report");
    EXPECT_NE(data.find("\"record\":\"bracket\",\"record_sha256\":\"feed\",\"csv\":{\"file\":"), std::string::npos) << data;
    EXPECT_EQ(data.find("\"pdf\""), std::string::npos);

    ASSERT_EQ(write(3, false, &f, err), 1) << err;
    EXPECT_TRUE(f.csv_kept);
    EXPECT_FALSE(f.pdf_kept);
    ASSERT_EQ(write(3, false, &f, err), 1) << err;
    EXPECT_TRUE(f.csv_kept && f.pdf_kept);
    EXPECT_EQ(std::string(f.pdf), out + "/bracket.pdf");
    ASSERT_EQ(write(3, true, &f, err), 1) << err;
    EXPECT_EQ(std::string(f.csv), out + "/bracket-2.csv");
    EXPECT_EQ(std::string(f.pdf), out + "/bracket-2.pdf");
    EXPECT_FALSE(f.csv_kept || f.pdf_kept);
}

TEST_F(IrepFiles, Refusals)
{
    irep_files_t f;
    char err[256] = "";
    EXPECT_EQ(irep_write("{oops", 5, "x", out.c_str(), 3, nullptr, &f, err, sizeof err), 0);
    // rfind with position 0 tests that err starts with the prefix. The parser's message follows
    // the prefix.
    EXPECT_EQ(std::string(err).rfind("the record is not JSON: ", 0), 0u) << err;
    write_file(dir + "/plain", "x");
    // A plain file stands where a parent folder is needed, so no Reports folder can be made under
    // it.
    EXPECT_EQ(irep_write("{}", 2, "x", (dir + "/plain/sub").c_str(), 1, nullptr, &f, err, sizeof err), 0);
    EXPECT_STREQ(err, "no folder for the reports");
    // Every candidate name holds something else.
    mkdir(out.c_str(), 0700);
    write_file(out + "/x.csv", "other");
    // x.csv and x-2 .. x-999 all hold different text, so no candidate name is free or identical.
    // The write fails, and f.csv is left empty.
    for (int n = 2; n <= 999; n++) write_file(out + "/x-" + std::to_string(n) + ".csv", "other");
    EXPECT_EQ(irep_write("{}", 2, "x", out.c_str(), 1, nullptr, &f, err, sizeof err), 0);
    EXPECT_EQ(std::string(err), "no free name for the report in " + out);
    EXPECT_STREQ(f.csv, "");
    irep_check_t c;
    // A path that cannot be read is refused, and so is a folder.
    EXPECT_EQ(irep_verify((dir + "/none").c_str(), &c, err, sizeof err), 0);
    EXPECT_EQ(std::string(err), dir + "/none cannot be read");
    EXPECT_EQ(irep_verify(dir.c_str(), &c, err, sizeof err), 0);
}

TEST_F(IrepFiles, VerifiesRecordsAndReports)
{
    irep_files_t f;
    char err[256] = "", sha[65];
    std::string path = dir + "/bracket.json";
    mkdir(dir.c_str(), 0700);
    ASSERT_EQ(irep_record_write(path.c_str(), record.data(), record.size(), sha, err, sizeof err), 1) << err;
    ASSERT_EQ(write(3, false, &f, err), 1) << err;
    // The report's audit entry records the PDF's and the CSV's digests with the actor "tester";
    // the verification below looks the files up by those digests.
    irep_audit_report("bracket", sha, &f, "tester", nullptr);

    irep_check_t c;
    // The PDF is found in the log under the report action and message, with the digest recorded
    // for it, and the log's chain checks whole.
    ASSERT_EQ(irep_verify(f.pdf, &c, err, sizeof err), 1) << err;
    EXPECT_TRUE(c.found);
    EXPECT_STREQ(c.act, "program.inspection_report");
    EXPECT_STREQ(c.msg, "Inspection report of bracket written");
    EXPECT_STREQ(c.sha256, f.pdf_sha256);
    EXPECT_TRUE(c.chain_whole) << c.chain;
    // Only the report names the record so far: its "record_sha256" stands in.
    ASSERT_EQ(irep_verify(path.c_str(), &c, err, sizeof err), 1);
    EXPECT_TRUE(c.found);
    EXPECT_STREQ(c.act, "program.inspection_report");
    // Once the record's own entry is logged, verifying the record names the inspection action in
    // place of the report's.
    irep_audit_record("bracket", path.c_str(), sha, 4, 3, 1, 0, 1, "tester", nullptr);
    ASSERT_EQ(irep_verify(path.c_str(), &c, err, sizeof err), 1);
    EXPECT_STREQ(c.act, "program.inspection");

    std::string csv = read_file(f.csv);
    // Flipping one bit in the middle of the CSV leaves a digest that no entry names. found turns
    // false, while the chain text is still filled in.
    csv[csv.size() / 2] ^= 1;
    write_file(f.csv, csv);
    ASSERT_EQ(irep_verify(f.csv, &c, err, sizeof err), 1);
    EXPECT_FALSE(c.found);
    EXPECT_NE(c.chain[0], 0);
}

TEST_F(IrepFiles, VerifiesSetupSheets)
{
    // The page is 35 bytes, the number given as "bytes" in the entry below.
    const std::string sheet = dir + "/s.html", html = "<!doctype html><title>sheet</title>";
    write_file(sheet, html);
    irep_check_t c;
    char err[256] = "", sha[65];
    // Before any entry names the sheet's digest, verification still succeeds but finds nothing.
    ASSERT_EQ(irep_verify(sheet.c_str(), &c, err, sizeof err), 1) << err;
    EXPECT_FALSE(c.found);
    sha256_hex(html.data(), html.size(), sha);
    std::string data = std::string("{\"file\":\"s.html\",\"sha256\":\"") + sha + "\",\"bytes\":35,\"programs\":[],\"by\":\"cli\"}";
    // The setup-sheet entry is written straight to the log with the sheet's SHA-256, after which
    // the same file is found under that action.
    audit_tr(1, 0, "program", "program.setup_sheet", nullptr, data.c_str(), "Setup sheet of %s written", "s");
    ASSERT_EQ(irep_verify(sheet.c_str(), &c, err, sizeof err), 1) << err;
    EXPECT_TRUE(c.found);
    EXPECT_STREQ(c.act, "program.setup_sheet");
    EXPECT_TRUE(c.chain_whole) << c.chain;
}

}   // namespace
