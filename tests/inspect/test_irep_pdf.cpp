// Inspection report PDF: the checked-in record on A4, sameness of renders, a long record over
// several pages, CJK line breaks, the picture, and the file read back by qpdf and poppler.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <gtest/gtest.h>
#include <unistd.h>

#include "foundation/i18n.h"
#include "foundation/img.h"
#include "foundation/json.h"
#include "inspect/irep.h"

#include "../foundation/py_peer.h"

namespace {

std::string ipd_text() { return read_file(KR5_SOURCE_DIR "/tests/inspect/data/irep_record.json"); }

// The record text with members added at its end.
std::string ipd_with(const std::string &extra)
{
    // rfind finds the record's closing brace. The extra members are spliced in before it after a
    // comma, which assumes the object already has at least one member.
    std::string s = ipd_text();
    size_t end = s.rfind('}');
    return s.substr(0, end) + "," + extra + "}\n";
}

std::string ipd_render(const std::string &text, irep_opts_t o)
{
    char err[256];
    json_node *r = json_parse(text.c_str(), err, sizeof err);
    EXPECT_TRUE(r) << err;
    size_t len = 0;
    // A fixed 64-digit digest goes into every render. Its first 32 digits appear twice as the
    // PDF's /ID, which is checked in RecordOnA4.
    uint8_t *p = irep_pdf(r, "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef", &o, &len);
    json_free(r);
    // A failed render comes back as an empty string, so later searches fail in place of crashing.
    std::string s = p ? std::string((const char *)p, len) : "";
    free(p);
    return s;
}

size_t ipd_count(const std::string &s, const std::string &what)
{
    size_t n = 0;
    // Searching again from i + 1 counts overlapping occurrences too.
    for (size_t i = s.find(what); i != std::string::npos; i = s.find(what, i + 1)) n++;
    return n;
}

std::string ipd_picture()
{
    // A 48 x 32 picture in 0x204080 with a rectangle of 0x30C050. PeersReadTheReport expects the
    // first colour at pixel (0,0) and the second at (10,10).
    img_t *im = img_new(48, 32, 0x204080);
    img_rect(im, 0x30C050, 8, 8, 24, 20);
    uint8_t *png = nullptr;
    size_t len = 0;
    img_png(im, &png, &len);
    img_free(im);
    jb_buf b = {};
    jb_puts(&b, "\"image\":{\"w\":48,\"h\":32,\"png\":\"");
    // The PNG goes base64-encoded into an "image" member, ready for ipd_with.
    jb_base64(&b, png, len);
    jb_puts(&b, "\"}");
    free(png);
    char *t = jb_take(&b);
    std::string s = t;
    free(t);
    return s;
}

TEST(IrepPdf, RecordOnA4)
{
    irep_opts_t o = {};
    // plain leaves the content streams uncompressed, so the text operators can be searched. With
    // plain off the output uses /FlateDecode.
    o.plain = true;
    std::string f = ipd_render(ipd_text(), o);
    // The MediaBox is A4 in points, 595.28 x 841.89. The CreationDate carries the record's local
    // time with its -05'00' offset.
    for (const char *want : {"(Inspection report) Tj", "(diameter) Tj", "(+0.012/0 H7) Tj", "(0\\26030') Tj",
                             "(Page 1 of 1) Tj", "(out) Tj", "/Count 1 ", "/MediaBox [0 0 595.28 841.89]",
                             "/CreationDate (D:20250131235958-05'00')", "(+0.080) Tj", "(bore  hole d 6 at 10, 5) Tj"})
        EXPECT_NE(f.find(want), std::string::npos) << want;
    EXPECT_EQ(ipd_count(f, "/ID [<"), 1u);
    EXPECT_NE(f.find("/ID [<0123456789abcdef0123456789abcdef> <0123456789abcdef0123456789abcdef>]"), std::string::npos);
    // Two renders of the same record with the same options are byte for byte equal, for A4 and for
    // letter (612 x 792) alike.
    EXPECT_EQ(f, ipd_render(ipd_text(), o));
    o.plain = false;
    o.letter = true;
    std::string z = ipd_render(ipd_text(), o);
    EXPECT_NE(z.find("/MediaBox [0 0 612 792]"), std::string::npos);
    EXPECT_NE(z.find("/FlateDecode"), std::string::npos);
    EXPECT_EQ(z, ipd_render(ipd_text(), o));
}

TEST(IrepPdf, LongRecordRunsOverPages)
{
    std::string features = "{\"result\":{\"features\":[";
    // 120 features of one check each must overflow onto at least three pages.
    for (int i = 1; i <= 120; i++) {
        features += (i > 1 ? "," : "");
        features += "{\"feature\":" + std::to_string(i) + ",\"op\":\"pocket\",\"what\":\"rect\",\"checks\":[{\"name\":"
                    "\"depth\",\"nominal\":3,\"tol\":0.05,\"measured\":3.01,\"deviation\":0.01,\"verdict\":\"ok\"}]}";
    }
    features += "]},\"id\":\"long\"}";
    irep_opts_t o = {};
    o.plain = true;
    std::string f = ipd_render(features, o);
    size_t at = f.find("/Count ");
    ASSERT_NE(at, std::string::npos);
    // atoi reads the page total from just past the 7 characters of "/Count ".
    int pages = atoi(f.c_str() + at + 7);
    EXPECT_GE(pages, 3);
    // Every page's content opens its table with the head, except a last page of notes only.
    size_t heads = ipd_count(f, "(Nominal) Tj");
    // heads + 1 >= pages allows exactly one page without the table head, the notes-only last page.
    EXPECT_GE(heads + 1, (size_t)pages);
    EXPECT_NE(f.find("(Page 3 of " + std::to_string(pages) + ") Tj"), std::string::npos);
}

TEST(IrepPdf, CjkWhyWrapsBetweenCharacters)
{
    // 57 columns of wide characters a line: the why below is broken between them but never
    // before a full stop or after an opening bracket.
    std::string why;
    // 56 wide characters come first, so the full stop and the opening bracket fall at columns 57
    // and 58, at the first line's break.
    for (int i = 0; i < 56; i++) why += "\xE6\xB7\xB1";   // 深
    why += "\xE3\x80\x82\xE3\x80\x8C\xE6\xB7\xB1";        // 。「深
    for (int i = 0; i < 20; i++) why += "\xE6\xB7\xB1";
    std::string rec = "{\"result\":{\"features\":[{\"feature\":1,\"op\":\"x\",\"what\":\"y\",\"why\":\"" + why + "\"}]}}";
    irep_opts_t o = {};
    o.plain = true;
    o.cjk = 1;
    std::string f = ipd_render(rec, o);
    // cjk value 1 selects the STSong-Light font, the value irep_cjk gives for zh.
    EXPECT_NE(f.find("/BaseFont /STSong-Light"), std::string::npos);
    // Each line of the why is one CJK run: none may start with 3002 or end with 300C.
    size_t runs = 0;
    // Only strings of uppercase hex digits shown by Tj count as CJK runs. Each character takes
    // four hex digits, so the first and last four are its first and last characters' codes.
    for (size_t i = f.find("<"); i != std::string::npos; i = f.find("<", i + 1)) {
        size_t e = f.find("> Tj", i);
        if (e == std::string::npos || f.find_first_not_of("0123456789ABCDEF", i + 1) != e) continue;
        std::string hex = f.substr(i + 1, e - i - 1);
        runs++;
        EXPECT_NE(hex.substr(0, 4), "3002") << hex;
        EXPECT_NE(hex.substr(hex.size() - 4), "300C") << hex;
    }
    // At least two runs proves that the why was broken at least once.
    EXPECT_GE(runs, 2u);
}

TEST(IrepPdf, PeersReadTheReport)
{
    // The test is skipped without qpdf and pdftotext. The default options compress the streams and
    // use A4.
    if (system("command -v qpdf >/dev/null && command -v pdftotext >/dev/null") != 0) GTEST_SKIP() << "no qpdf or poppler";
    irep_opts_t o = {};
    std::string f = ipd_render(ipd_with(ipd_picture()), o);
    ASSERT_NE(f.find("/Subtype /Image"), std::string::npos);
    // The process id keeps concurrent runs in separate folders.
    std::string dir = "/tmp/kr5-irep-pdf-" + std::to_string(getpid());
    std::string mk = "mkdir -p " + dir;
    ASSERT_EQ(system(mk.c_str()), 0);
    write_file(dir + "/r.pdf", f);
    // Under set -e any failing step fails the script. qpdf checks the structure, and the text read
    // back must hold the bore's and depth's rows. No STSong or KozMin font may appear for English.
    // The extracted image must keep its size and colours, and a crop of the page rendered at 50
    // dpi must hold more than one colour.
    std::string script = "set -e; cd " + dir +
                         "; qpdf --check r.pdf >/dev/null; pdftotext -layout -enc UTF-8 r.pdf r.txt;"
                         " grep -q 'diameter.*6.000.*+0.012/0 H7.*6.002.*6.005.*+0.005.*+0.003.*ok' r.txt;"
                         " grep -q 'depth.*3.080.*out' r.txt; grep -q 'Page 1 of 1' r.txt;"
                         " ! pdffonts r.pdf | grep -q -e STSong -e KozMin; pdfimages -png r.pdf im;"
                         " pdftoppm -r 50 -png r.pdf page;"
                         " " KR5_PIL_PYTHON3 " -c \"from PIL import Image; im=Image.open('im-000.png').convert('RGB');"
                         " assert im.size==(48,32) and im.getpixel((0,0))==(0x20,0x40,0x80) and im.getpixel((10,10))==(0x30,0xC0,0x50);"
                         " p=Image.open('page-1.png').convert('RGB'); assert len(p.crop((100,150,300,250)).getcolors(99999))>1\"";
    EXPECT_EQ(system(script.c_str()), 0);
    std::string rm = "rm -rf " + dir;
    EXPECT_EQ(system(rm.c_str()), 0);
}

TEST(IrepPdf, EnglishOrTheLanguageInUse)
{
    // ja is selected, so irep_cjk gives 2. The english option decides whether the report follows
    // the language or falls back to English with a note.
    ASSERT_TRUE(i18n_select("ja"));
    irep_opts_t o = {};
    o.plain = true;
    o.cjk = irep_cjk(i18n_tag());
    o.english = true;
    std::string en = ipd_render(ipd_text(), o);
    o.english = false;
    std::string ja = ipd_render(ipd_text(), o);
    // English is selected again before the checks, so the language does not stay "ja" for later
    // tests even when a check fails.
    i18n_select("en");
    EXPECT_NE(en.find("(Written in English: the language in use needs letters"), std::string::npos);
    EXPECT_NE(en.find("(Inspection report) Tj"), std::string::npos);
    EXPECT_EQ(en.find("/F5"), std::string::npos);
    // The Japanese render uses font /F5, KozMinPro-Regular, in text render mode 2 (fill then
    // stroke) with a 0.48 line width. Its title is a UTF-16 string that opens with the FEFF mark.
    EXPECT_NE(ja.find("/F5 16 Tf 2 Tr 0.48 w <"), std::string::npos);
    EXPECT_NE(ja.find("/BaseFont /KozMinPro-Regular"), std::string::npos);
    EXPECT_NE(ja.find("/Title <FEFF"), std::string::npos);
    EXPECT_EQ(ja.find("Written in English"), std::string::npos);
}

TEST(IrepPdf, BrokenPictureIsLeftOut)
{
    irep_opts_t o = {};
    o.plain = true;
    // The png value is not a whole PNG image. The picture is left out while the rest of the report
    // is still drawn.
    std::string f = ipd_render(ipd_with("\"image\":{\"w\":4,\"h\":4,\"png\":\"iVBORw0KGgo=\"}"), o);
    EXPECT_EQ(f.find("/Subtype /Image"), std::string::npos);
    EXPECT_NE(f.find("(diameter) Tj"), std::string::npos);
}

}   // namespace
