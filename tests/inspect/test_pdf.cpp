// PDF writer: WinAnsi bytes, CJK text runs and columns, picture intake, the file's object
// numbering and cross-reference offsets, sameness of two renders, and the file read back by qpdf
// and poppler.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/img.h"
#include "inspect/pdf.h"

#include "../foundation/py_peer.h"

namespace {

// Drives the PDF writer through its C interface and checks the bytes it produces. Helpers convert
// text with a 256-byte buffer, read a page's content stream, finish a document into a std::string
// and build PNG inputs by hand. Each test builds a pdf_t with pdf_new, draws into it, inspects
// page content or the finished file, then releases it with pdf_free. pdft_check_xref walks the
// finished file's cross-reference table, so each document test also proves every object offset.
// Renders with a fixed date and ID are compared byte for byte, and when a PIL-equipped Python is
// configured the file is read back by qpdf and poppler.
std::string pdft_winansi(const char *text)
{
    char out[256];
    size_t n = pdf_winansi(text, out, sizeof out);
    // The string is built from the n bytes pdf_winansi reports rather than read up to a
    // terminator, so converted bytes above 127 are kept as they are.
    return std::string(out, n);
}

// Returns the page's content stream as drawn so far, before pdf_finish; page defaults to the first
// page, index 0.
std::string pdft_content(pdf_t *d, int page = 0) { return std::string(d->pages[page].text, d->pages[page].len); }

std::string pdft_finish(pdf_t *d, const char *title = "t", const char *date = "", const char *id = "00ff")
{
    size_t len = 0;
    // The producer name is fixed here; pdf_finish hands back a malloc'd buffer and its length, or
    // null, and the helper frees it after copying, returning "" when nothing came back.
    uint8_t *p = pdf_finish(d, title, date, "kr5sim", id, &len);
    std::string s = p ? std::string((const char *)p, len) : "";
    free(p);
    return s;
}

// A PNG of the given header fields around a short data chunk; CRCs are left zero as the writer
// ignores them.
std::vector<uint8_t> pdft_png(int depth, int colour, int interlace)
{
    // Starts with the fixed PNG signature; each chunk then adds its length as four big-endian
    // bytes, its four-letter type, its data and a zero CRC.
    std::vector<uint8_t> v = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
    auto chunk = [&v](const char *type, std::vector<uint8_t> data) {
        uint32_t n = (uint32_t)data.size();
        // Shifts of 24, 16, 8 and 0 write the length most significant byte first, so 13 becomes 0
        // 0 0 13.
        for (int s = 24; s >= 0; s -= 8) v.push_back((uint8_t)(n >> s));
        v.insert(v.end(), type, type + 4);
        v.insert(v.end(), data.begin(), data.end());
        v.insert(v.end(), 4, 0);
    };
    // IHDR data are width 2 and height 1 as big-endian words, then depth, colour type, compression
    // 0, filter 0 and interlace. The picture data are split over two IDAT chunks of 3 and 2 bytes,
    // so the writer must join them.
    chunk("IHDR", {0, 0, 0, 2, 0, 0, 0, 1, (uint8_t)depth, (uint8_t)colour, 0, 0, (uint8_t)interlace});
    chunk("IDAT", {1, 2, 3});
    chunk("IDAT", {4, 5});
    chunk("IEND", {});
    return v;
}

// Each cross-reference entry points at its "%d 0 obj" and the trailer's startxref at "xref".
void pdft_check_xref(const std::string &f)
{
    // Takes the last startxref; the 10 skips "startxref\n" to reach the decimal offset written
    // after it.
    size_t x = f.rfind("startxref\n");
    ASSERT_NE(x, std::string::npos);
    size_t at = strtoul(f.c_str() + x + 10, nullptr, 10);
    ASSERT_EQ(f.compare(at, 5, "xref\n"), 0);
    // The table starts "xref\n0 N", so the entry count N begins 7 bytes past the offset.
    int entries = atoi(f.c_str() + at + 7);
    // Entry 0 is the free-list head ending "65535 f \n"; skipping its 9 bytes lands on entry 1,
    // and each later entry is a fixed 20 bytes, as the PDF format lays them out.
    const char *row = f.c_str() + f.find("65535 f \n", at) + 9;
    for (int i = 1; i < entries; i++, row += 20) {
        size_t off = strtoul(row, nullptr, 10);
        std::string head = std::to_string(i) + " 0 obj\n";
        EXPECT_EQ(f.compare(off, head.size(), head), 0) << "object " << i;
    }
    // The trailer's /Size must equal the entry count, entry 0 included.
    EXPECT_NE(f.find("/Size " + std::to_string(entries) + " "), std::string::npos);
}

TEST(Pdf, WinAnsiBytes)
{
    // Each multi-byte UTF-8 character that has a WinAnsi code becomes that single byte; ASCII
    // passes through unchanged.
    EXPECT_EQ(pdft_winansi("\xE2\x82\xAC" "5 \xE2\x80\x94 \xC2\xBD \xE2\x84\xA2"), "\x80\x35\x20\x97\x20\xBD\x20\x99");
    // The last character has no WinAnsi byte and comes out as '?'.
    EXPECT_EQ(pdft_winansi("\xC3\x98" "6 \xC2\xB1" "0.05 \xC2\xB5m \xE2\x80\x93 \xE4\xB8\xAD"),
              "\xD8\x36\x20\xB1\x30\x2E\x30\x35\x20\xB5\x6D\x20\x96\x20\x3F");
    // A tab is written as a space.
    EXPECT_EQ(pdft_winansi("\xE2\x88\x92" "1\t"), "-1 ");
    // Bytes that do not form well-formed UTF-8 still produce output, as '?' marks, rather than
    // being skipped.
    EXPECT_EQ(pdft_winansi("\xC2\x8D\xC3"), "??");
    char small[3] = {'x', 'x', 'x'};
    // The output is NUL-terminated within the given size: 3 bytes of room hold "ab" and the
    // terminator, and the count returned leaves the terminator out.
    EXPECT_EQ(pdf_winansi("abc", small, 3), 2u);
    EXPECT_STREQ(small, "ab");
    // With room for 1 byte only the terminator fits, so nothing is converted and 0 is returned.
    EXPECT_EQ(pdf_winansi("abc", small, 1), 0u);
    EXPECT_EQ(pdf_winansi("abc", small, 0), 0u);
    EXPECT_EQ(pdf_winansi("", small, 3), 0u);
}

TEST(Pdf, CjkRunsAndColumns)
{
    pdf_t *d = pdf_new(595.28, 841.89);
    // After pdf_cjk(d, 1), text in font 1 switches to /F5 for each run of CJK characters, written
    // as 2-byte hex codes, and back to /F2 for the rest. In this mode the run is also drawn with
    // text render mode 2 and a 0.36 line width, then reset to mode 0.
    pdf_cjk(d, 1);
    pdf_text(d, 1, "\xE6\xB7\xB1\xE5\xBA\xA6 5", 50, 700, 12);
    EXPECT_EQ(pdft_content(d),
              "BT /F2 12 Tf 1 0 0 1 50 700 Tm /F5 12 Tf 2 Tr 0.36 w <6DF15EA6> Tj 0 Tr /F2 12 Tf ( 5) Tj ET\n");
    // Columns: a WinAnsi character counts one and each 3-byte character two, so 1 + 4 + 2 = 7.
    EXPECT_EQ(pdf_cols(d, "\xC2\xB1" "0.1 \xE6\xB7\xB1"), 7);
    // pdf_cut returns the byte length of the longest prefix that fits: 5 columns hold the 2-byte
    // character and "0.1 " (6 bytes), and the wide character that would make 7 is left out.
    EXPECT_EQ(pdf_cut(d, "\xC2\xB1" "0.1 \xE6\xB7\xB1", 5), 6u);
    pdf_free(d);

    d = pdf_new(612, 792);
    // Mode 2 uses the same /F5 name but changes neither render mode nor width, and the parentheses
    // in the WinAnsi part are escaped with backslashes.
    pdf_cjk(d, 2);
    pdf_text(d, 2, "\xE6\xA4\x9C\xE6\x9F\xBB OK (1)", 40, 800, 10);
    EXPECT_EQ(pdft_content(d), "BT /F3 10 Tf 1 0 0 1 40 800 Tm /F5 10 Tf <691C67FB> Tj /F3 10 Tf ( OK \\(1\\)) Tj ET\n");
    EXPECT_EQ(pdf_cols(d, "\xC3\x98" "8 \xE5\xAD\x94\xE5\xBE\x84"), 7);
    // With 4 columns the prefix stops at 3 columns and 4 bytes, since the next character is two
    // columns wide and would make 5; a wide character is not split.
    EXPECT_EQ(pdf_cut(d, "\xC3\x98" "8 \xE5\xAD\x94\xE5\xBE\x84", 4), 4u);
    EXPECT_EQ(pdf_cut(d, "", 4), 0u);
    std::string f = pdft_finish(d);
    EXPECT_NE(f.find("/BaseFont /KozMinPro-Regular /Encoding /UniJIS-UCS2-H"), std::string::npos);
    EXPECT_NE(f.find("/Ordering (Japan1) /Supplement 4"), std::string::npos);
    // The finished file carries mode 2's font with its Japan1 ordering, and /F5 refers to object
    // 7.
    EXPECT_NE(f.find("/F5 7 0 R >>"), std::string::npos);
    pdft_check_xref(f);
    pdf_free(d);
}

TEST(Pdf, TextWithoutCjkModeAndOperators)
{
    pdf_t *d = pdf_new(612, 792);
    // Without pdf_cjk a character with no WinAnsi byte becomes '?', WinAnsi bytes above 127 are
    // written as octal escapes, and a backslash is doubled.
    pdf_text(d, 0, "\xE4\xB8\xAD \xC2\xB1\\", 10.5, 20, 9);
    // Empty text still writes a BT ... ET block with an empty string.
    pdf_text(d, 0, "", 1, 2, 3);
    // Font index 4 writes nothing: the expected content has no line for it.
    pdf_text(d, 4, "never", 1, 2, 3);
    // A 0xRRGGBB colour sets both fill (rg) and stroke (RG), each channel divided by 255 to three
    // decimals: 0x40 is 64/255 = 0.251.
    pdf_rgb(d, 0x0040FF);
    // The line width is written first; 0.0004 prints as 0 at this precision.
    pdf_line(d, 0, 0.0004, 612, 1.25, 0.5);
    // A filled rectangle writes only "re f", with no line width.
    pdf_rect(d, true, 1, 2, 3, 4, 9);
    pdf_rect(d, false, 1, 2, 3, 4, 0.75);
    EXPECT_EQ(pdft_content(d), "BT /F1 9 Tf 1 0 0 1 10.5 20 Tm (? \\261\\\\) Tj ET\n"
                               "BT /F1 3 Tf 1 0 0 1 1 2 Tm () Tj ET\n"
                               "0 0.251 1 rg 0 0.251 1 RG\n"
                               "0.5 w 0 0 m 612 1.25 l S\n"
                               "1 2 3 4 re f\n"
                               "0.75 w 1 2 3 4 re S\n");
    std::string f = pdft_finish(d);
    // With no CJK text there is no /F5 anywhere in the file.
    EXPECT_EQ(f.find("/F5"), std::string::npos);
    pdf_free(d);
}

TEST(Pdf, PicturesTakenAndRefused)
{
    struct {
        int depth, colour, interlace;
        // Only 8-bit truecolour (PNG colour type 2) without interlace is taken; alpha (6), palette
        // (3), 16-bit and interlaced images are refused.
        bool taken;
    } cases[] = {{8, 2, 0, true}, {8, 6, 0, false}, {8, 3, 0, false}, {16, 2, 0, false}, {8, 2, 1, false}};
    for (auto &c : cases) {
        pdf_t *d = pdf_new(100, 100);
        std::vector<uint8_t> png = pdft_png(c.depth, c.colour, c.interlace);
        EXPECT_EQ(pdf_png(d, png.data(), png.size(), 1, 2, 30, 40), c.taken) << c.depth << " " << c.colour;
        pdf_free(d);
    }
    // Cut inside the IEND chunk: the data before it is kept.
    pdf_t *d = pdf_new(100, 100);
    pdf_cjk(d, 1);
    std::vector<uint8_t> png = pdft_png(8, 2, 0);
    // Dropping the last 6 bytes ends the data inside the 12-byte IEND chunk; both IDAT chunks are
    // already read, so the picture is still taken.
    ASSERT_TRUE(pdf_png(d, png.data(), png.size() - 6, 1, 2, 30, 40));
    ASSERT_EQ(d->images_count, 1);
    // The IDAT payloads are stored joined, in order, without being decoded.
    EXPECT_EQ(std::string((const char *)d->images[0].data, d->images[0].len), std::string("\1\2\3\4\5"));
    // The picture is drawn by scaling the unit square to 30 by 40 and moving it to (1, 2), inside
    // q ... Q so the matrix does not carry over to later drawing.
    EXPECT_EQ(pdft_content(d), "q 30 0 0 40 1 2 cm /Im1 Do Q\n");
    // 32 bytes end before the IHDR chunk does (8 signature bytes plus 25 make 33), so the header
    // cannot be read and the picture is refused.
    EXPECT_FALSE(pdf_png(d, png.data(), 32, 0, 0, 1, 1));
    std::string f = pdft_finish(d);
    // The CJK mode was set but never used: no font objects, the picture is object 7.
    EXPECT_NE(f.find("7 0 obj\n<< /Type /XObject /Subtype /Image /Width 2 /Height 1"), std::string::npos);
    // The parameters describe PNG-predicted rows (predictor 15) of 2 pixels with 3 colours at 8
    // bits, letting a reader undo the row filters; /Length is the 5 joined bytes.
    EXPECT_NE(f.find("/Predictor 15 /Colors 3 /BitsPerComponent 8 /Columns 2 >> /Length 5 >>"), std::string::npos);
    EXPECT_NE(f.find("/XObject << /Im1 7 0 R >>"), std::string::npos);
    pdft_check_xref(f);
    pdf_free(d);
}

TEST(Pdf, DocumentStructure)
{
    pdf_t *d = pdf_new(595.28, 841.89);
    // A 700-character title is cut to 511 characters in the file.
    std::string title(700, 'a');
    std::string f = pdft_finish(d, title.c_str(), "D:20250131235958-05'00'", "0123abcd");
    EXPECT_EQ(pdf_pages(d), 1);
    // The file opens with the version line and a comment line of four bytes above 127, which marks
    // it as binary.
    EXPECT_EQ(f.compare(0, 15, "%PDF-1.4\n%\xE2\xE3\xCF\xD3\n"), 0);
    // The single page is object 7.
    EXPECT_NE(f.find("/Kids [7 0 R] /Count 1"), std::string::npos);
    EXPECT_NE(f.find("/MediaBox [0 0 595.28 841.89]"), std::string::npos);
    EXPECT_NE(f.find("/Title (" + std::string(511, 'a') + ") "), std::string::npos);
    // The date string goes in unchanged as both the creation and the modification date.
    EXPECT_NE(f.find("/CreationDate (D:20250131235958-05'00') /ModDate (D:20250131235958-05'00')"), std::string::npos);
    // The ID string is written as both halves of /ID.
    EXPECT_NE(f.find("/ID [<0123abcd> <0123abcd>]"), std::string::npos);
    EXPECT_EQ(f.substr(f.size() - 6), "%%EOF\n");
    pdft_check_xref(f);
    pdf_free(d);

    d = pdf_new(612, 792);
    pdf_page(d);
    pdf_page(d);
    pdf_on(d, 0);
    // After pdf_on(d, 0) and pdf_on(d, 7) the text does not land on page 1.
    pdf_on(d, 7);
    pdf_text(d, 0, "first", 1, 1, 1);
    EXPECT_EQ(pdft_content(d, 1), "");
    // A title with characters outside WinAnsi is written as a hex string starting with FEFF, the
    // UTF-16 byte-order mark; the four-byte UTF-8 character becomes two 16-bit units.
    f = pdft_finish(d, "\xE6\xA4\x9C\xF0\x9F\x98\x80");
    EXPECT_NE(f.find("/Title <FEFF691CD83DDE00>"), std::string::npos);
    // With the date left at the helper's default, no /CreationDate entry appears.
    EXPECT_EQ(f.find("/CreationDate"), std::string::npos);
    EXPECT_NE(f.find("/Kids [7 0 R 9 0 R] /Count 2"), std::string::npos);
    pdft_check_xref(f);
    pdf_free(d);
}

std::string pdft_render(bool plain, int cjk = 1)
{
    // A 24 by 16 picture with a rectangle drawn on it is encoded by img_png, so the writer gets a
    // real compressed PNG rather than the hand-built one.
    img_t *im = img_new(24, 16, 0x2060A0);
    img_rect(im, 0xFF8000, 4, 4, 12, 10);
    uint8_t *png = nullptr;
    size_t png_len = 0;
    img_png(im, &png, &png_len);
    img_free(im);
    pdf_t *d = pdf_new(612, 792);
    pdf_plain(d, plain);
    pdf_cjk(d, cjk);
    pdf_text(d, 1, "Bore \xC3\x98" "6 ok", 50, 700, 12);
    // The CJK line matches the mode, so the peer test can find the expected text in each file.
    pdf_text(d, 0, cjk == 1 ? "\xE6\xB7\xB1\xE5\xBA\xA6 5" : "\xE6\xA4\x9C\xE6\x9F\xBB OK", 50, 680, 12);
    pdf_png(d, png, png_len, 50, 400, 240, 160);
    pdf_page(d);
    pdf_text(d, 2, "second page", 50, 700, 10);
    // A fixed title, date and ID make two renders comparable byte for byte.
    std::string f = pdft_finish(d, "Report", "D:20250131235958Z", "abcdef");
    pdf_free(d);
    free(png);
    return f;
}

TEST(Pdf, SameCallsSameBytes)
{
    for (bool plain : {false, true}) {
        std::string a = pdft_render(plain), b = pdft_render(plain);
        EXPECT_EQ(a, b);
        // Compressed streams appear only when plain is false.
        EXPECT_EQ(a.find("/Filter /FlateDecode >>") != std::string::npos, !plain);
        pdft_check_xref(a);
    }
}

#ifdef KR5_PIL_PYTHON3
// The file as qpdf and poppler see it: structure, text, fonts and the picture's pixels.
TEST(Pdf, PeersReadTheFile)
{
    // Skips when qpdf or poppler's pdftotext is not installed.
    if (system("command -v qpdf >/dev/null && command -v pdftotext >/dev/null") != 0) GTEST_SKIP() << "no qpdf or poppler";
    char tmpl[] = "/tmp/kr5-pdf-XXXXXX";
    // mkdtemp replaces the XXXXXX in place, so tmpl then names the new directory.
    ASSERT_TRUE(mkdtemp(tmpl));
    std::string dir = tmpl, f = pdft_render(false);
    write_file(dir + "/a.pdf", f);
    write_file(dir + "/b.pdf", pdft_render(false, 2));
    // set -e makes any failing command fail the script; "! grep -q STSong" checks mode 2's file
    // carries no mode-1 font. pdfimages writes im-000.png, and PIL checks its size and two pixels,
    // background and rectangle, against the colours drawn.
    std::string script =
        "set -e; cd '" + dir + "'; qpdf --check a.pdf >/dev/null; pdftotext -enc UTF-8 a.pdf a.txt;"
        " grep -q 'Bore Ø6 ok' a.txt; grep -q '深度 5' a.txt; grep -q 'second page' a.txt;"
        " pdffonts a.pdf | grep -q STSong-Light; pdfimages -png a.pdf im;"
        " qpdf --check b.pdf >/dev/null; pdftotext -enc UTF-8 b.pdf b.txt; grep -q '検査 OK' b.txt;"
        " pdffonts b.pdf >b.fonts; grep -q KozMinPro-Regular b.fonts; ! grep -q STSong b.fonts;"
        " " KR5_PIL_PYTHON3 " -c \"from PIL import Image; im=Image.open('im-000.png').convert('RGB');"
        " assert im.size==(24,16); assert im.getpixel((0,0))==(0x20,0x60,0xA0); assert im.getpixel((6,6))==(0xFF,0x80,0)\"";
    EXPECT_EQ(system(script.c_str()), 0);
    // Removes the temporary directory and its files.
    std::string rm = "rm -rf '" + dir + "'";
    EXPECT_EQ(system(rm.c_str()), 0);
}
#endif

}   // namespace
