// Setup sheet document: the page of one and of two setups (paper, probing steps, the sacrificial
// plate, numbering and the sum of times, escaping), the refusal without operations, and the file
// written beside its temporary name and never over another sheet. Every page parses with html5lib
// in strict mode and passes tidy; the two-setup sheet printed by chromium fills two A4 pages.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <sys/wait.h>

#include <gtest/gtest.h>

#include "cam/cam_gen.h"
#include "foundation/json.h"
#include "inspect/ssheet.h"
#include "prog/progstore.h"

namespace {

// Fixture that builds a setup sheet around a fixed job: a pocket on tool 1 and a drill on tool 2,
// an optional blank parsed from blank_json, the work-zero kind given in zero, and one or two
// setups. The sheet and its setups hold pointers into this object's own job and ops members, and
// the destructor frees job and blank, so an ssh_page must not be copied or moved.
struct ssh_page {
    ssheet_t sheet;
    // One gen_info_t per setup, so setups may be only 1 or 2; a larger count would write past this
    // array in the constructor loop.
    gen_info_t ops[2] = {};
    json_node *job = nullptr, *blank = nullptr;
    std::string html, error;
    ssh_page(const char *blank_json, const char *zero, int setups = 1)
    {
        char err[200];
        job = json_parse("{\"name\":\"bracket\",\"tool\":\"flat 6 n3 L20\",\"tools\":{\"2\":\"drill 5 118 n2 L30\"},"
                         "\"features\":[{\"op\":\"pocket\",\"x0\":5,\"y0\":5,\"x1\":30,\"y1\":20,\"depth\":3},"
                         "{\"op\":\"drill\",\"points\":[[40,10]],\"tool\":2,\"depth\":8}]}",
                         err, sizeof err);
        // A null blank_json leaves the sheet with no blank; NoOperationsNoPage relies on this.
        blank = blank_json ? json_parse(blank_json, err, sizeof err) : nullptr;
        ssheet_init(&sheet);
        sheet.job = job, sheet.blank = blank, sheet.name = "bracket", sheet.paper = 1;
        sheet.probe = "probe 2 L30", sheet.machine = "KR-5", sheet.date = "2026-12-15";
        sheet.tip_top = 80, sheet.ref_stickout = 15.5, sheet.z_travel = 80;
        sheet.n_setups = setups;
        // Every setup gets the same two operations. Their line spans, 1 to 3 for the pocket and 4
        // to 5 for the drill, cover the five newline-ended lines of u.program. The pocket's rpm,
        // feed, three layers and entry kind 'h' are the values that the one-setup test expects to
        // find in its operations row.
        for (int s = 0; s < setups; s++) {
            gen_info_t &o = ops[s];
            snprintf(o.feats[0].op, sizeof o.feats[0].op, "pocket");
            o.feats[0].tool_no = 1, o.feats[0].first_line = 1, o.feats[0].last_line = 3, o.feats[0].rpm = 12000;
            o.feats[0].feed = 800, o.feats[0].layer_count = 3, o.feats[0].entry_kind = 'h';
            snprintf(o.feats[1].op, sizeof o.feats[1].op, "drill");
            o.feats[1].tool_no = 2, o.feats[1].first_line = 4, o.feats[1].last_line = 5;
            o.feat_count = 2;
            ssheet_setup_t &u = sheet.setups[s];
            // The program text is the same for every setup; each setup's zero kind is the string
            // passed to the constructor.
            u.job = job, u.ops = &o, u.zero = zero, u.top = 40, u.z0 = 30, u.version = 3;
            u.program = "G0 Z5\nG1 Z-3 F800\nG1 X20\nG0 Z5\nG1 Z-8 F200\n";
        }
    }
    ~ssh_page()
    {
        json_free(job);
        json_free(blank);
    }
    // Returns true only when ssheet_html produced text. The page is copied by its reported length
    // rather than up to a terminator, and error always takes err, so it stays empty on success.
    bool build()
    {
        size_t len = 0;
        char err[200] = "";
        char *text = ssheet_html(&sheet, &len, err, sizeof err);
        html = text ? std::string(text, len) : "";
        error = err;
        free(text);
        return text != nullptr;
    }
    bool has(const std::string &part) const { return html.find(part) != std::string::npos; }
};

// mkstemp overwrites the XXXXXX in path in place, so the returned string is the created file's
// unique name. Removing the file is left to the caller.
std::string ssh_temp_file(const std::string &text)
{
    char path[] = "/tmp/kr5-ssh-XXXXXX";
    int fd = mkstemp(path);
    FILE *f = fdopen(fd, "w");
    fwrite(text.data(), 1, text.size(), f);
    fclose(f);
    return path;
}

// html5lib in strict mode and tidy's errors: both quiet for a sound page.
void ssh_peers_accept(const std::string &html)
{
    // The strict parser raises on the first parse error, and the raised error makes python exit
    // nonzero. The page path reaches the script as sys.argv[1].
    std::string path = ssh_temp_file(html);
    std::string parse = std::string(KR5_PIL_PYTHON3) + " -c \"import html5lib,sys; html5lib.HTMLParser(strict=True).parse(open(sys.argv[1],'rb'))\" " +
                        path + " 2>&1";
    EXPECT_EQ(system(parse.c_str()), 0) << "html5lib";
    // tidy -errors: 0 clean, 1 warnings only, 2 errors.
    std::string tidy = "tidy -errors -q " + path + " 2>&1";
    int rc = system(tidy.c_str());
    // WIFEXITED rules out a tidy that was killed by a signal, whose status would otherwise pass
    // the < 2 test.
    EXPECT_TRUE(WIFEXITED(rc) && WEXITSTATUS(rc) < 2) << "tidy";
    remove(path.c_str());
}

}   // namespace

TEST(SsheetHtml, OneSetupCentreZero)
{
    // A block in a vise standing 6 mm over the jaws. Paper 1 is expected to print as A4 portrait,
    // and the sizes are expected with one decimal.
    ssh_page p("{\"shape\":\"block\",\"size\":[60,40,20],\"fixture\":\"vise\",\"protrude\":6}", "center");
    ASSERT_TRUE(p.build()) << p.error;
    EXPECT_TRUE(p.has("size: A4 portrait")) << p.html.substr(0, 400);
    for (const char *s : {"Left (X−)", "Right (X+)", "Front (Y−)", "Back (Y+)", "<h2>Work zero</h2>",
                          "a block 60.0 mm × 40.0 mm × 20.0 mm (X × Y × Z)", "vise - the blank 6.0 mm over the jaws",
                          "<td class=\"n\">1</td><td>pocket</td><td>rings; helix in</td><td class=\"n\">T1</td>",
                          "Z clearance", "<svg class=\"view\"", "First-article inspection", "Inspection report no.:"})
        EXPECT_TRUE(p.has(s)) << s;
    // The count of 5 comes from the five lines of the program that the fixture gives each setup.
    EXPECT_TRUE(p.has(" · 5 lines · SHA-256 ")) << p.html;
    // written_by is never set by the fixture, so the page must not carry the credit line.
    EXPECT_FALSE(p.has("Written by"));
    ssh_peers_accept(p.html);
}

// Each shape's sizes read in its own words: a tube or hex bar does not fit the block's.
TEST(SsheetHtml, BlankRowPerShape)
{
    static const struct {
        const char *blank, *row;
    } cases[] = {
        {"{\"shape\":\"block\",\"size\":[60,40,20]}", "a block 60.0 mm × 40.0 mm × 20.0 mm (X × Y × Z)"},
        {"{\"shape\":\"cylinder\",\"size\":[50,30]}", "round, 50.0 mm across, 30.0 mm long"},
        {"{\"shape\":\"tube\",\"size\":[50,40,30]}", "a tube 50.0 mm across, 40.0 mm inside, 30.0 mm long"},
        {"{\"shape\":\"hex\",\"size\":[24,35]}", "a hex bar 24.0 mm across flats, 35.0 mm long"},
    };
    // Each shape gets a fresh page with no fixture, so the Blank row holds only the shape's own
    // wording.
    for (const auto &c : cases) {
        ssh_page p(c.blank, "center");
        ASSERT_TRUE(p.build()) << p.error;
        EXPECT_TRUE(p.has(std::string("<tr><td>Blank</td><td>") + c.row + "</td></tr>")) << c.blank;
    }
}

namespace {

// What a command prints, and its exit status.
std::string ssh_output(const std::string &cmd, int *status)
{
    // Reads the command's whole standard output in 4096-byte chunks. When popen fails, the output
    // is empty and *status is -1; a command killed by a signal also gives -1.
    std::string out;
    FILE *p = popen(cmd.c_str(), "r");
    char buf[4096];
    for (size_t n; p && (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    int rc = p ? pclose(p) : -1;
    *status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
    return out;
}

}   // namespace

// Printed by chromium to A4: each setup starts a page of its own with its Z clearance (the header,
// a setup's tables and its top view take more than one page), the top views at most 95 mm high and
// drawn with the blank's fill.
TEST(SsheetHtml, TwoSetupsPrintEachOnItsOwnPage)
{
    // An empty KR5_NODE means node was not found at build time, so printing cannot be tried.
    if (!*KR5_NODE) GTEST_SKIP() << "node is not installed (scripts/install-deps.sh)";
    // Two setups with a corner zero; setup 2 is turned over about X.
    ssh_page p("{\"shape\":\"block\",\"size\":[120,80,10],\"fixture\":\"vise\"}", "corner", 2);
    p.sheet.setups[1].turn = "u";
    ASSERT_TRUE(p.build()) << p.error;
    // The pdf and png names are taken from the bare temporary name before it gets .html, so all
    // three share one base name. html is updated after the rename so that the final cleanup
    // removes the renamed file.
    std::string html = ssh_temp_file(p.html), pdf = html + ".pdf", png = html + ".png";
    rename(html.c_str(), (html + ".html").c_str());
    html += ".html";
    int status;
    // print_sheet.mjs prints JSON whose view_mm holds each top view's printed height. Exit status
    // 77 is its signal for missing browser packages.
    std::string out = ssh_output(std::string(KR5_NODE) + " " KR5_SOURCE_DIR "/tests/inspect/print_sheet.mjs " + html +
                                     " " + pdf + " " + png,
                                 &status);
    if (status == 77) GTEST_SKIP() << "chromium or twin/web's packages are missing";
    ASSERT_EQ(status, 0) << out;
    json_node *answer = json_parse(out.c_str(), nullptr, 0), *views = json_get(answer, "view_mm");
    EXPECT_TRUE(views && views->count == 2) << out;
    // 95.05 leaves 0.05 mm for rounding over the 95 mm limit.
    for (size_t i = 0; views && i < views->count; i++) EXPECT_LE(views->items[i]->number, 95.05) << out;
    json_free(answer);
    std::string info = ssh_output("pdfinfo " + pdf, &status);
    size_t at = info.find("\nPages:");
    ASSERT_NE(at, std::string::npos) << info;
    // Adding 7 skips the newline and "Pages:"; atoi then skips the spaces before the count.
    int pages = atoi(info.c_str() + at + 7);
    EXPECT_GE(pages, 2);
    int second = 0;   // the page that setup 2 starts
    // Each page's text is extracted on its own. rfind with position 0 is true only when the page
    // begins with the setup heading, so a later mention of "Setup 2 of 2" does not count as setup
    // 2 starting there.
    for (int page = 1; page <= pages; page++) {
        std::string text = ssh_output("pdftotext -f " + std::to_string(page) + " -l " + std::to_string(page) + " " + pdf +
                                          " -",
                                      &status);
        bool starts_two = text.rfind("Setup 2 of 2", 0) == 0;
        if (starts_two) second = page;
        if (page == 1 || starts_two) {
            EXPECT_NE(text.find("Z clearance"), std::string::npos) << "page " << page << ":\n" << text;
        }
        if (page == 1) {
            EXPECT_NE(text.find("Setup 1 of 2"), std::string::npos) << text;
        }
    }
    EXPECT_GT(second, 1) << "setup 2 does not start a page";
    // The blank's fill, #f4f1ea, in the first top view.
    std::string share = ssh_output(std::string(KR5_PIL_PYTHON3) +
                                       " -c \"import sys; from PIL import Image; im = Image.open(sys.argv[1]).convert('RGB'); "
                                       "px = list(im.getdata()); print(sum(1 for c in px if max(abs(c[0]-244), "
                                       "abs(c[1]-241), abs(c[2]-234)) <= 2) / len(px))\" " +
                                       png,
                                   &status);
    // More than 5% of the png's pixels must lie within 2 of the fill in every channel.
    EXPECT_GT(atof(share.c_str()), 0.05) << share;
    // On failure the html, pdf and png are left in /tmp for inspection.
    if (!HasFailure()) for (const std::string &f : {html, pdf, png}) remove(f.c_str());
}

TEST(SsheetHtml, TwoSetupsTapeAndEscaping)
{
    // A tape fixture over a 6 mm MDF plate. The expected plate size, 140 by 100, is 20 mm more
    // than the 120 by 80 blank in both X and Y.
    ssh_page p("{\"shape\":\"block\",\"size\":[120,80,10],\"fixture\":\"tape\",\"sacrificial\":{\"material\":\"MDF\","
               "\"thickness\":6}}",
               "corner", 2);
    // The quote, ampersand and angle bracket must come out as entities; the check that the raw
    // text "a<b" is absent backs up the escaped form's presence.
    p.sheet.name = "a<b & \"c\"";
    p.sheet.written_by = "kr5sim 1.0";
    p.sheet.setups[1].turn = "u";
    // Setup 2 overrides the blank's fixture with its own.
    p.sheet.setups[1].fixture = "clamps";
    ASSERT_TRUE(p.build()) << p.error;
    // Operations are numbered as setup.operation, so setup 2's pocket is 2.1; "1.1, 2.1" lists
    // both setups' uses of the same operation.
    for (const char *s : {"(MDF, 6.0 mm thick, 140.0 mm × 100.0 mm)", "<section class=\"setup later\">",
                          "Program, setup 2", "<td class=\"n\">2.1</td>", "All 2 setups: ",
                          "Turn the part over about X: front and back change places.",
                          "Corner › Front left, Outside; X0 Y0 at the corner.", "a&lt;b &amp; &quot;c&quot;",
                          "Written by kr5sim 1.0", "<td>1.1, 2.1</td>"})
        EXPECT_TRUE(p.has(s)) << s;
    EXPECT_FALSE(p.has("a<b")) << "unescaped name";
    ssh_peers_accept(p.html);
}

TEST(SsheetHtml, NoOperationsNoPage)
{
    ssh_page p(nullptr, "center");
    // With no operations, ssheet_html returns null and build reports false with this message.
    p.ops[0].feat_count = 0;
    EXPECT_FALSE(p.build());
    EXPECT_EQ(p.error, "no operations: the job's program has none to list");
}

TEST(SsheetHtml, WritingTheFile)
{
    char dir_tmpl[] = "/tmp/kr5-ssheet-XXXXXX";
    std::string dir = mkdtemp(dir_tmpl);
    // With no path given, ssheet_write picks the file under the program store's root, which is
    // pointed at the temporary folder here and reset before the test ends.
    progstore_set_root(dir.c_str());
    char path[1400], sha[65], err[300];
    // sha receives 64 hex digits plus a terminator, hence 65 bytes.
    ASSERT_TRUE(ssheet_write("<p>a</p>", 8, "bracket", nullptr, path, sizeof path, sha, err, sizeof err)) << err;
    EXPECT_EQ(strlen(sha), 64u);
    std::string first = path;
    ASSERT_TRUE(ssheet_write("<p>a</p>", 8, "bracket", nullptr, path, sizeof path, sha, err, sizeof err)) << err;
    EXPECT_EQ(first, path);   // the same sheet again: the same file
    // Different content under the same name must not overwrite the first sheet and is expected to
    // get a "-2" suffix.
    ASSERT_TRUE(ssheet_write("<p>b</p>", 8, "bracket", nullptr, path, sizeof path, sha, err, sizeof err)) << err;
    EXPECT_NE(first, path);
    EXPECT_NE(std::string(path).find("-2.html"), std::string::npos) << path;
    // The temporary ".tmp" name beside the final file must be gone once the write succeeds.
    FILE *f = fopen((std::string(path) + ".tmp").c_str(), "rb");
    EXPECT_EQ(f, nullptr);
    if (f) fclose(f);
    std::string bad = dir + "/none/x.html";
    // An explicit path in a folder that does not exist fails, and err names that path.
    EXPECT_FALSE(ssheet_write("x", 1, "bracket", bad.c_str(), path, sizeof path, sha, err, sizeof err));
    EXPECT_EQ(std::string(err), "cannot write " + bad);
    progstore_set_root(nullptr);
    std::string rm = "rm -rf '" + dir + "'";
    EXPECT_EQ(system(rm.c_str()), 0);
}

TEST(SsheetHtml, DurationsAndFixtures)
{
    char buf[64];
    // 59.4 s rounds to "59 s" and 0.5 s shows as "1 s", not 0; 125 s must be written without a
    // decimal point.
    EXPECT_STREQ(sheet_duration(buf, 59.4), "59 s");
    EXPECT_STREQ(sheet_duration(buf, 0.5), "1 s");
    EXPECT_EQ(std::string(sheet_duration(buf, 125)).find('.'), std::string::npos);
    EXPECT_STREQ(fixture_name("tape"), "double-sided tape");
    // A fixture with no known phrase is returned unchanged.
    EXPECT_STREQ(fixture_name("vblock"), "vblock");
}
