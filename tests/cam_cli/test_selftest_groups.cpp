// The CAM self-test's planning, report, setup-sheet and fits checks against fakes of the code
// they check: each fake brings in one fault, and the check that guards against it must fail
// saying where. The groups' sources are built here again, their calls turned to the fakes.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <string>

#include "cam/fits.h"
#include "cam_cli/selftest.h"
#include "cli_run.h"
#include "foundation/json.h"
#include "inspect/inspect.h"
#include "inspect/irep.h"
#include "inspect/pdf.h"
#include "inspect/ssheet.h"

namespace {

enum sg_fault_t {
    SG_NONE,
    SG_BODY_IGNORED,     // the planner plans as if the probe's shape were not known
    SG_CLOCK_DATE,       // the PDF stamped with the clock's time, not the record's
    SG_CJK_ONE_COLUMN,   // a CJK character counted as one Courier column
    SG_TENTHS,           // a sheet writing a time in tenths of a second
    SG_ENOUGH_PAST,      // a sheet saying "Enough Z" where it did not read the heights
    SG_K7_NO_DELTA,      // K7 at 5 mm without ISO 286-2's delta
    SG_N7_NO_DELTA,      // N7 at 8 mm without ISO 286-2's delta
};

sg_fault_t sg_fault = SG_NONE;

// Replaces every `from` in the text with `to`.
std::string sg_replace(std::string s, const std::string &from, const std::string &to)
{
    for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) s.replace(at, from.size(), to);
    return s;
}

}   // namespace

int sg_inspect_plan(inspect_plan_t *plan, json_node *features, json_node *options, char *msg, size_t size)
{
    if (sg_fault == SG_BODY_IGNORED) plan->stylus = plan->body_d = 0;
    return inspect_plan(plan, features, options, msg, size);
}

uint8_t *sg_irep_pdf(json_node *record, const char *sha256, const irep_opts_t *opts, size_t *len)
{
    json_node *time = json_get(record, "time");
    std::string kept = json_str(time, "");
    if (sg_fault == SG_CLOCK_DATE) json_set_text(time, "2031-01-02T10:20:30.000+00:00");
    uint8_t *pdf = irep_pdf(record, sha256, opts, len);
    if (sg_fault == SG_CLOCK_DATE) json_set_text(time, kept.c_str());
    return pdf;
}

int sg_pdf_cols(const pdf_t *d, const char *text)
{
    int cols = pdf_cols(d, text);
    if (sg_fault != SG_CJK_ONE_COLUMN) return cols;
    for (const unsigned char *p = (const unsigned char *)text; *p; p++) cols -= (*p & 0xF0) == 0xE0;
    return cols;
}

char *sg_ssheet_html(const ssheet_t *sheet, size_t *len_out, char *err, size_t err_size)
{
    char *page = ssheet_html(sheet, len_out, err, err_size);
    if (!page || sg_fault == SG_NONE) return page;
    std::string s = page;
    free(page);
    if (sg_fault == SG_TENTHS) s = sg_replace(s, " s<", ".4 s<");
    if (sg_fault == SG_ENOUGH_PAST) s += "<p>Enough Z for the probe and every tool.</p>\n";
    if (len_out) *len_out = s.size();
    return strdup(s.c_str());
}

int sg_fits_class(const char *text, fits_t *fit, char *msg, size_t msgsz, double nominal)
{
    int ok = fits_class(text, fit, msg, msgsz, nominal);
    if (ok && sg_fault == SG_K7_NO_DELTA && !strcmp(text, "K7") && nominal == 5) fit->lower = -0.012, fit->upper = 0;
    if (ok && sg_fault == SG_N7_NO_DELTA && !strcmp(text, "N7") && nominal == 8) fit->lower = -0.025, fit->upper = -0.010;
    return ok;
}

#define inspect_plan sg_inspect_plan
#define irep_pdf sg_irep_pdf
#define pdf_cols sg_pdf_cols
#define ssheet_html sg_ssheet_html
#define fits_class sg_fits_class
#define probe_body_test sg_probe_body_test
#define inspect_core_test sg_inspect_core_test
#define inspect_small_ball_test sg_inspect_small_ball_test
#define inspect_report_test sg_inspect_report_test
#define sheet_test sg_sheet_test
#define sheet_part_test sg_sheet_part_test
#define fits_test sg_fits_test
#include "../../twin/core/src/cam_cli/selftest_plan.cpp"
#include "../../twin/core/src/cam_cli/selftest_report.cpp"
#include "../../twin/core/src/cam_cli/selftest_sheet.cpp"
#include "../../twin/core/src/cam_cli/selftest_fits.cpp"
#undef inspect_plan
#undef irep_pdf
#undef pdf_cols
#undef ssheet_html
#undef fits_class
#undef probe_body_test
#undef inspect_core_test
#undef inspect_small_ball_test
#undef inspect_report_test
#undef sheet_test
#undef sheet_part_test
#undef fits_test

namespace {

// The line the check printed with that fault.
std::string sg_line(sg_fault_t fault, void (*group)(void))
{
    sg_fault = fault;
    std::string dir = cli_tmpdir();
    cli_catch out(1, dir + "/out");
    group();
    std::string text = out.done();
    rmdir(dir.c_str());
    sg_fault = SG_NONE;
    return text;
}

}   // namespace

TEST(SelftestGroups, EachFaultFailsTheCheckThatGuardsItSayingWhere)
{
    struct {
        sg_fault_t fault;
        void (*group)(void);
        const char *said;
    } cases[] = {
        // Pocket 1's floor measured where the probe's body would meet the walls.
        {SG_BODY_IGNORED, sg_probe_body_test, "floors 111, not measured for the body 000"},
        {SG_CLOCK_DATE, sg_inspect_report_test, " PDF without /CreationDate (D:20261006031502+04'00');"},
        {SG_CJK_ONE_COLUMN, sg_inspect_report_test, " Japanese / columns: "},
        {SG_TENTHS, sg_sheet_test, " tenths of a second ("},
        {SG_ENOUGH_PAST, sg_sheet_part_test, " 'Enough Z' past what was read;"},
        {SG_K7_NO_DELTA, sg_fits_test, " 5 K7: -12.0/0.0 (want -9.0/3.0);"},
        {SG_N7_NO_DELTA, sg_fits_test, " 8 N7: -25.0/-10.0 (want -19.0/-4.0);"},
    };
    for (auto &c : cases) {
        std::string line = sg_line(c.fault, c.group);
        EXPECT_EQ(line.compare(0, 5, "FAIL "), 0) << "fault " << c.fault << ": " << line;
        EXPECT_NE(line.find(c.said), std::string::npos) << "fault " << c.fault << ": " << line;
    }
}

TEST(SelftestGroups, TheRealCodeHoldsTheChecks)
{
    for (void (*group)(void) : {sg_probe_body_test, sg_inspect_core_test, sg_inspect_small_ball_test,
                                sg_inspect_report_test, sg_sheet_test, sg_fits_test}) {
        std::string line = sg_line(SG_NONE, group);
        EXPECT_EQ(line.compare(0, 5, "ok   "), 0) << line;
    }
}

// The report check's PDFs read by the peers: qpdf finds them sound where pdf_xref_ok does, and a
// copy with a shifted object unsound in both; pdftotext reads the CSV's texts back; pdffonts
// lists the standard CJK font, not embedded.
TEST(SelftestGroups, TheReportPdfsPassQpdfPdftotextAndPdffonts)
{
    bool have = false;
    cli_sh("qpdf --version >/dev/null 2>&1 && pdftotext -v >/dev/null 2>&1 && pdffonts -v >/dev/null 2>&1", &have);
    if (!have) GTEST_SKIP() << "qpdf or poppler-utils is not installed";
    std::string text = irt_record(false);
    char err[200] = "", sha[65];
    sha256_hex(text.data(), text.size(), sha);
    json_node *record = json_parse(text.c_str(), err, sizeof err);
    ASSERT_NE(record, nullptr) << err;
    std::string a4 = irt_pdf(record, sha, &irt_mm), letter = irt_pdf(record, sha, &irt_letter);
    std::string saved = i18n_tag();
    ASSERT_TRUE(i18n_select("zh-CN"));
    std::string zh = irt_pdf(record, sha, &irt_zh);
    i18n_select(saved.c_str());
    json_free(record);
    std::string dir = cli_tmpdir();
    struct {
        const char *name;
        const std::string *pdf;
    } files[] = {{"a4.pdf", &a4}, {"letter.pdf", &letter}, {"zh.pdf", &zh}};
    for (auto &f : files) {
        std::string path = dir + "/" + f.name;
        cli_write(path, *f.pdf);
        bool ok = false;
        cli_sh("qpdf --check " + path + " >/dev/null 2>&1", &ok);
        EXPECT_TRUE(ok) << f.name;
        EXPECT_TRUE(irt_xref(*f.pdf)) << f.name;
    }
    std::string words = cli_sh("pdftotext " + dir + "/a4.pdf - 2>/dev/null");
    for (const char *w : {"Inspection report", "size X", "20.001", "+0.080", "engraved lines: too narrow to touch"})
        EXPECT_NE(words.find(w), std::string::npos) << w << "\n" << words;
    EXPECT_NE(cli_sh("pdftotext " + dir + "/letter.pdf - 2>/dev/null").find("chamfer angle"), std::string::npos);
    std::string fonts = cli_sh("pdffonts " + dir + "/zh.pdf 2>/dev/null");
    size_t at = fonts.find("STSong-Light");
    ASSERT_NE(at, std::string::npos) << fonts;
    std::string row = fonts.substr(at, fonts.find('\n', at) - at);
    EXPECT_NE(row.find(" no "), std::string::npos) << row;   // "emb" no
    // An object moved by one byte: the table no longer points at it, for qpdf and for us.
    std::string damaged = a4;
    size_t obj = damaged.find("\n3 0 obj");
    ASSERT_NE(obj, std::string::npos);
    damaged.insert(obj + 1, " ");
    cli_write(dir + "/bad.pdf", damaged);
    std::string said = cli_sh("qpdf --check " + dir + "/bad.pdf 2>&1");
    EXPECT_NE(said.find("WARNING"), std::string::npos) << said;
    EXPECT_FALSE(irt_xref(damaged));
    for (const char *name : {"a4.pdf", "letter.pdf", "zh.pdf", "bad.pdf"}) remove((dir + "/" + name).c_str());
    rmdir(dir.c_str());
}

// The report check's folder goes as a whole also when the check fails.
TEST(SelftestGroups, AFailingReportCheckLeavesNothingInTheTemporaryFolder)
{
    std::string dir = cli_tmpdir();
    const char *was = getenv("TMPDIR");
    std::string kept = was ? was : "";
    setenv("TMPDIR", dir.c_str(), 1);
    std::string line = sg_line(SG_CLOCK_DATE, sg_inspect_report_test);
    if (was) setenv("TMPDIR", kept.c_str(), 1);
    else unsetenv("TMPDIR");
    EXPECT_EQ(line.compare(0, 5, "FAIL "), 0) << line;
    EXPECT_EQ(rmdir(dir.c_str()), 0) << "something left in " << dir;
}
