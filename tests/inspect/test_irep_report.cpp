// Inspection reports' contents: language tags, number and fit formats, the header block and the
// CSV report of a checked-in record, read back by python3's csv module.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <unistd.h>

#include <gtest/gtest.h>

#include "foundation/json.h"
#include "inspect/irep.h"
#include "inspect/irep_int.h"

#include "../foundation/py_peer.h"

namespace {

json_node *rpt_fixture()
{
    char err[256] = "";
    // The checked-in record that every content check below reads.
    json_node *r = json_load(KR5_SOURCE_DIR "/tests/inspect/data/irep_record.json", err, sizeof err);
    EXPECT_TRUE(r) << err;
    return r;
}

std::string rpt_csv(json_node *r, bool inch)
{
    irep_opts_t o = {};
    o.inch = inch;
    size_t len = 0;
    // "c0ffee" comes back in the CSV's "Record SHA-256" row.
    char *p = irep_csv(r, "c0ffee", &o, &len);
    std::string s = p ? std::string(p, len) : "";
    free(p);
    return s;
}

TEST(IrepReport, LanguageTags)
{
    // Tags with "_" or "-" before a region count as well as a bare language. Null is not Latin.
    EXPECT_TRUE(irep_latin("pt_BR"));
    EXPECT_TRUE(irep_latin("eu"));
    EXPECT_TRUE(irep_latin("de-DE"));
    EXPECT_FALSE(irep_latin("ko"));
    EXPECT_FALSE(irep_latin("zh-CN"));
    EXPECT_FALSE(irep_latin(nullptr));
    // zh gives 1 and ja gives 2, while ko and "zhx" give 0, so the language part must match
    // exactly and not as a prefix.
    EXPECT_EQ(irep_cjk("zh_TW"), 1);
    EXPECT_EQ(irep_cjk("ja-JP"), 2);
    EXPECT_EQ(irep_cjk("ko"), 0);
    EXPECT_EQ(irep_cjk("zhx"), 0);
}

TEST(IrepReport, NumberFormats)
{
    char buf[64];
    // -0.0001 rounds to zero at three places. With the last flag set it prints "+0.000", and
    // without it the minus stays. NaN prints as nothing.
    irep_text::fmt_len(buf, sizeof buf, -0.0001, false, true);
    EXPECT_STREQ(buf, "+0.000");
    irep_text::fmt_len(buf, sizeof buf, -0.0001, false, false);
    EXPECT_STREQ(buf, "-0.000");
    irep_text::fmt_len(buf, sizeof buf, NAN, false, false);
    EXPECT_STREQ(buf, "");
    // The angle check prints two places, so -0.001 shows as "+0.00".
    irep_text::fmt_val(buf, sizeof buf, "groove_angle", -0.001, true, true);
    EXPECT_STREQ(buf, "+0.00");
    struct {
        const char *json;
        bool inch;
        const char *want;
    } fits[] = {{R"({"tol_upper":0.015,"tol_lower":0})", false, "+0.015/0"},
                {R"({"tol_upper":0.1,"tol_lower":-0.00004})", false, "+0.100/0"},
                {R"({"tol_upper":-0.006,"tol_lower":-0.0215})", false, "-0.006/-0.0215"},
                {R"({"tol_upper":0.012,"tol_lower":0})", true, "+0.00047/0"},
                {R"({"tol_upper":0.012})", false, ""}};
    for (auto &f : fits) {
        char err[128];
        json_node *c = json_parse(f.json, err, sizeof err);
        irep_text::fmt_fit(buf, sizeof buf, c, f.inch);
        EXPECT_STREQ(buf, f.want) << f.json;
        json_free(c);
    }
}

TEST(IrepReport, CsvOfTheRecord)
{
    json_node *r = rpt_fixture();
    ASSERT_TRUE(r);
    std::string csv = rpt_csv(r, false);
    // The CSV opens with the UTF-8 byte order mark. Every line ends in CRLF, the last one
    // included.
    EXPECT_EQ(csv.compare(0, 3, "\xEF\xBB\xBF"), 0);
    for (size_t i = csv.find('\n'); i != std::string::npos; i = csv.find('\n', i + 1)) ASSERT_EQ(csv[i - 1], '\r') << i;
    EXPECT_EQ(csv.substr(csv.size() - 2), "\r\n");
    EXPECT_NE(csv.find("\r\n2,1,bore,\"hole d 6 at 10, 5\",diameter,diameter,mm,6.000,+0.012/0,ISO 286 H7,6.002,6.005,"
                       "+0.005,+0.003,ok,\r\n"),
              std::string::npos);
    EXPECT_NE(csv.find("\r\n1,,pocket,rect 20 x 15,size X,size_x,mm,20.000,0.100,\"ISO 2768-1 f, linear size\",20.000,"
                       "20.001,+0.001,+0.001,ok,\r\n"),
              std::string::npos);
    // The doubled quotes show the CSV quoting. The leading apostrophe shows that a note starting
    // with '-' is prefixed, as "Inspected by" is below for a text starting with '='.
    EXPECT_NE(csv.find("\r\n1,,pocket,rect 20 x 15,depth,depth,mm,3.000,0.050,given in the call,3.000,3.080,+0.080,"
                       "+0.080,out,\"'-the floor \"\"was\"\" low\"\r\n"),
              std::string::npos);
    EXPECT_NE(csv.find("chamfer_angle,deg,45.00,0.50,\"ISO 2768-1 f, angle (shorter leg 1.500 mm)\",45.00,45.20,+0.20,"),
              std::string::npos);
    // A feature that was not measured keeps its row, with empty measure columns and its reason.
    EXPECT_NE(csv.find("\r\n4,,engrave,engrave,,,,,,,,,,,not measured,engraved lines: too narrow to touch\r\n"),
              std::string::npos);
    EXPECT_NE(csv.find("\r\nSummary,\"4 checks: 3 ok, 1 out, 0 not measured; 1 features not measured (each with its "
                       "reason)\"\r\n"),
              std::string::npos);
    EXPECT_NE(csv.find("\r\nTime,2025-01-31 23:59:58 UTC-05:00\r\n"), std::string::npos);
    EXPECT_NE(csv.find("\r\nMaterial,45 (as written: C45)\r\n"), std::string::npos);
    EXPECT_NE(csv.find("\r\nInspected by,'=cmd|' /C calc'!A0\r\n"), std::string::npos);
    EXPECT_NE(csv.find("ring gauge d 20.000 mm, 2026-10-06T02:00:00+04:00, by user"), std::string::npos);
    EXPECT_NE(csv.find("the top touched at X 10.000 Y 5.000: +0.000 mm from the top as set up"), std::string::npos);
    EXPECT_NE(csv.find("\"ISO 2768-1:1989 class f (fine), unless given in the call; ISO 2768-2:1989 class H for the "
                       "form checks\""),
              std::string::npos);
    EXPECT_NE(csv.find("\r\nRecord SHA-256,c0ffee\r\n"), std::string::npos);
    EXPECT_EQ(csv.find("Form (ISO 2768-2)"), std::string::npos);
    // The Fits row is the last line: its CRLF is the one just before the final CRLF.
    EXPECT_EQ(csv.rfind("\r\n,\"Fits: "), csv.rfind("\r\n", csv.size() - 3));
    // A second render of the same record is identical.
    EXPECT_EQ(rpt_csv(r, false), csv);

    std::string in = rpt_csv(r, true);
    // 6 mm prints as 0.2362 in, with its fit in inches, while the angles stay in degrees.
    EXPECT_NE(in.find("diameter,in,0.2362,+0.00047/0,"), std::string::npos);
    EXPECT_NE(in.find("chamfer_angle,deg,45.00,"), std::string::npos);
    json_free(r);
}

TEST(IrepReport, EmptyRecordTakesDefaults)
{
    char err[128];
    json_node *r = json_parse("{}", err, sizeof err);
    std::string csv = rpt_csv(r, false);
    // An empty record still gets every header row, each with its default text.
    EXPECT_NE(csv.find("\r\nMachine,? (a practice machine in the twin)\r\n"), std::string::npos);
    EXPECT_NE(csv.find("\r\nProgram,the features given in the call\r\n"), std::string::npos);
    EXPECT_NE(csv.find("\r\nWork offset,X  Y  Z  mm\r\n"), std::string::npos);
    EXPECT_NE(csv.find("\"ISO 2768-1:1989 class f (fine), unless given in the call\"\r\n"), std::string::npos);
    EXPECT_NE(csv.find("Summary,\"0 checks: 0 ok, 0 out, 0 not measured\"\r\n"), std::string::npos);
    // The report ends with the quoted closing note about the log's chain.
    EXPECT_EQ(csv.substr(csv.size() - 26), "checks the log's chain.\"\r\n");
    json_free(r);
}

#ifdef KR5_PIL_PYTHON3
// python3's csv module reads the report: 16 fields on every row from the column heads on.
TEST(IrepReport, PythonReadsTheCsv)
{
    json_node *r = rpt_fixture();
    ASSERT_TRUE(r);
    std::string path = "/tmp/kr5-irep-csv-" + std::to_string(getpid()) + ".csv";
    std::string csv = rpt_csv(r, false);
    json_free(r);
    write_file(path, csv);
    // utf-8-sig drops the byte order mark, and newline='' lets csv read the CRLFs. The body runs
    // from the "Feature" head to the first empty row: 6 rows of 16 fields each, and row 3 is the
    // bore with its quoted comma.
    std::string cmd = std::string(KR5_PIL_PYTHON3) +
                      " -c \"import csv,sys; rows=list(csv.reader(open(sys.argv[1],encoding='utf-8-sig',newline='')));"
                      " i=[r[:1] for r in rows].index(['Feature']); body=rows[i:rows.index([],i)];"
                      " assert len(body)==6 and all(len(r)==16 for r in body), body;"
                      " assert body[3][3]=='hole d 6 at 10, 5' and body[3][14]=='ok', body\" " +
                      path;
    EXPECT_EQ(system(cmd.c_str()), 0);
    // The temporary CSV is removed whatever the result.
    remove(path.c_str());
}
#endif

}   // namespace
