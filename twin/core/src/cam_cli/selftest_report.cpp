// The CAM self-test's inspection-report checks: ISO 2768-1's table, a made-up inspection record
// rendered as CSV and PDF (the same bytes every time, its /ID and date from the record), a long
// one over several pages, the report files written once, and the PDF's character sets.
#include "cam_cli/selftest_report.h"

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "cam_cli/selftest.h"
#include "cam_cli/selftest_util.h"
#include "foundation/i18n.h"
#include "foundation/img.h"
#include "foundation/json.h"
#include "foundation/plat.h"
#include "foundation/sha256.h"
#include "inspect/inspect.h"
#include "inspect/irep.h"
#include "inspect/pdf.h"

namespace {

// Counts every match, overlaps included, because each search restarts one character after the last
// hit: "aa" in "aaa" gives 2. An empty needle gives 0 because the loop condition is checked before
// any count.
size_t irt_count(const std::string &hay, const std::string &needle)
{
    size_t n = 0;
    for (size_t at = hay.find(needle); !needle.empty() && at != std::string::npos; at = hay.find(needle, at + 1)) n++;
    return n;
}

// Positional option sets, one for each rendering the checks ask for. irt_mm is used for the mm
// CSV, the A4 PDF, the long PDF and the first two file writes. irt_inch is used for the inch CSV
// and the third write. irt_letter is used for the PDF expected at 612 x 792 with /FlateDecode.
// irt_zh is used for the Chinese PDF.
const irep_opts_t irt_mm = {false, false, true, true, 0};
const irep_opts_t irt_inch = {true, false, true, true, 0};
const irep_opts_t irt_letter = {false, true, true, false, 0};
const irep_opts_t irt_zh = {false, false, false, true, 1};

// Each row gives a class letter, a table kind, a length and the value inspect_iso2768 must return.
// A NaN in want means the result must itself be NaN, since NaN never compares equal.
void irt_tables(st_text_t *t)
{
    static const struct {
        char cls;
        int kind;
        double length, want;
    } rows[] = {
        {'f', 0, 25, 0.1},  {'m', 0, 25, 0.2},  {'c', 0, 25, 0.5},    {'v', 0, 25, 1.0},   {'f', 0, 2, 0.05},
        {'v', 0, 2, NAN},   {'f', 0, 2500, NAN}, {'m', 0, 2500, 2.0}, {'c', 0, 500, 2.0},  {'v', 0, 1500, 6.0},
        {'f', 1, 2, 0.2},   {'c', 1, 4, 1.0},   {'v', 1, 10, 2.0},    {'f', 2, 5, 1.0},    {'c', 2, 30, 1.0},
        {'v', 2, 200, 0.5}, {'m', 2, 500, 1.0 / 12},
    };
    for (const auto &r : rows) {
        double got = inspect_iso2768(r.cls, r.kind, r.length);
        // Values are compared within 1e-12 and not exactly, so rows such as 1.0 / 12 pass despite
        // floating-point rounding.
        bool held = std::isnan(r.want) ? std::isnan(got) : std::fabs(got - r.want) <= 1e-12;
        if (!held) st_add(t, " ISO 2768-1 %c table %d at %g: %g (want %g);", r.cls, r.kind, r.length, got, r.want);
    }
}

// The three features of the made-up record.
const char irt_features[] =
    "{\"feature\":1,\"op\":\"pocket\",\"what\":\"rect 20 x 15\",\"at\":[15,12.5],\"checks\":["
    "{\"name\":\"size_x\",\"nominal\":20,\"tol\":0.1,\"tol_basis\":{\"standard\":\"ISO 2768-1\",\"class\":\"f\","
    "\"table\":\"linear\"},\"predicted\":20,\"measured\":20.0012,\"deviation\":0.0012,\"twin_diff\":0.0012,"
    "\"verdict\":\"ok\"},"
    "{\"name\":\"depth\",\"nominal\":3,\"tol\":0.05,\"tol_basis\":{\"given\":true},\"predicted\":3,\"measured\":3.08,"
    "\"deviation\":0.08,\"twin_diff\":0.08,\"verdict\":\"out\"}]},"
    "{\"feature\":2,\"op\":\"chamfer\",\"what\":\"chamfer 1.5 of a rect\",\"at\":[15,5],\"checks\":["
    "{\"name\":\"chamfer_angle\",\"nominal\":45,\"tol\":1,\"tol_basis\":{\"standard\":\"ISO 2768-1\",\"class\":\"f\","
    "\"table\":\"angle\",\"shorter_leg\":1.5},\"predicted\":45,\"measured\":45.1,\"deviation\":0.1,\"twin_diff\":0.1,"
    "\"verdict\":\"ok\"}]},"
    "{\"feature\":3,\"op\":\"engrave\",\"what\":\"engrave\",\"verdict\":\"not measured\","
    "\"why\":\"engraved lines: too narrow to touch\"}";

// The made-up record; with `drills`, the 90 drilled holes after feature 3 and no picture.
std::string irt_record(bool drills)
{
    // The summary and probe fields are fixed text. The caller hashes the whole returned string,
    // trailing newline included, and the CSV and PDF must carry that hash.
    std::string s =
        "{\"record\":\"inspection\",\"format\":1,\"id\":\"part-20261006-031502\",\"time\":\"2026-10-06T03:15:02.123+04:00\","
        "\"studio\":\"Ferrowvale Studio 0.12.0\",\"machine\":{\"name\":\"sandbox\",\"kind\":\"background\"},"
        "\"controller\":\"[VER:1.1f.20250807:]\",\"who\":{\"client\":\"self-test\"},"
        "\"program\":{\"name\":\"part.nc\",\"version\":2,\"sha256\":\"ab\"},"
        "\"job\":{\"tool\":\"flat 6 n3 L20\",\"features\":[]},"
        "\"setup\":{\"op\":\"place\",\"shape\":\"block\",\"size\":[60,40,15],\"material\":\"45\",\"material_as\":\"C45\","
        "\"fixture\":\"vise\"},\"work_offset\":[-130,-95,-60],"
        "\"probe\":{\"spec\":\"probe 2 L30\",\"comp\":{\"d\":2,\"r_eff\":0.995,\"lobing\":0.001,\"phase_deg\":12.5,"
        "\"source\":\"this machine's ring-gauge calibration\"},\"calibration\":{\"ball_d\":2,\"r_eff\":0.995,"
        "\"ring_d\":20,\"max_dev\":0.0012,\"when\":\"2026-10-06T02:00:00+04:00\",\"by\":\"user\"}},"
        "\"tol\":{\"given\":null},\"result\":{\"features\":[";
    s += irt_features;
    // Only the long record gets the drills. They are numbered 4 to 93 so they follow feature 3,
    // and they sit at x = k % 50 + 5, which runs 5 to 54 and repeats from k = 50. Each one opens
    // with a comma, because irt_features ends on feature 3's closing brace.
    for (int k = 0; drills && k < 90; k++) {
        char f[600];
        snprintf(f, sizeof f,
                 ",{\"feature\":%d,\"op\":\"drill\",\"what\":\"hole d 6\",\"hole\":1,\"at\":[%d,30],\"checks\":["
                 "{\"name\":\"diameter\",\"nominal\":6,\"tol\":0.05,\"tol_basis\":{\"standard\":\"ISO 2768-1\","
                 "\"class\":\"f\",\"table\":\"linear\"},\"predicted\":6,\"measured\":6.001,\"deviation\":0.001,"
                 "\"twin_diff\":0.001,\"verdict\":\"ok\"}]}",
                 k + 4, k % 50 + 5);
        s += f;
    }
    // The summary still says 3 checks with the holes added, so both records carry the same
    // summary.
    s += "],\"summary\":{\"checks\":3,\"ok\":2,\"out\":1,\"not_measured\":1,\"tol_class\":\"f\"},"
         "\"reference\":{\"how\":\"depths from a touch on the top\",\"at\":[57,3],\"top_vs_setup\":-0.001}},"
         "\"twin_cell_mm\":0.05,\"image\":";
    uint8_t *png = nullptr;
    size_t png_len = 0;
    // Only the short record gets an 8 x 6 PNG, stored as base64. If making or encoding the image
    // fails, "null" is written instead, and the PDF check for /Subtype /Image then notes it.
    img_t *im = drills ? nullptr : img_new(8, 6, 0x808080);
    if (im && img_png(im, &png, &png_len) && png) {
        jb_buf b = {};
        jb_base64(&b, png, png_len);
        s += "{\"png\":\"";
        s += b.text ? b.text : "";
        s += "\",\"w\":8,\"h\":6}";
        jb_free(&b);
    } else {
        s += "null";
    }
    // png stays null when no PNG was made, and freeing null does nothing, so one free serves both
    // branches.
    free(png);
    if (im) img_free(im);
    s += "}\n";
    return s;
}

void irt_csv(st_text_t *t, json_node *record, const char *sha)
{
    // The English strings below must match the CSV text, so both renderings are made with English
    // selected. The English mode ends before any comparison.
    i18n_english_begin();
    size_t len = 0;
    char *mm = irep_csv(record, sha, &irt_mm, &len);
    // A failed rendering becomes an empty string, so every wanted row is then noted as missing.
    std::string csv = mm ? std::string(mm, len) : "";
    char *in = irep_csv(record, sha, &irt_inch, &len);
    std::string inch = in ? std::string(in, len) : "";
    free(mm), free(in);
    i18n_english_end();
    // Each needle is a whole CSV fragment. Numbers in mm have three decimals and a sign on
    // deviations: measured 20.0012 prints as 20.001 and +0.001. Angles have two decimals. The
    // checked rows stop after the verdict's comma, leaving the last field free.
    static const char *const wanted[] = {
        "\xEF\xBB\xBFInspection report\r\n",
        "Material,45 (as written: C45)\r\n",
        ("1,,pocket,rect 20 x 15,size X,size_x,mm,20.000,0.100,\"ISO 2768-1 f, linear size\",20.000,20.001,+0.001,"
         "+0.001,ok,"),
        "1,,pocket,rect 20 x 15,depth,depth,mm,3.000,0.050,given in the call,3.000,3.080,+0.080,+0.080,out,",
        ("2,,chamfer,chamfer 1.5 of a rect,chamfer angle,chamfer_angle,deg,45.00,1.00,\"ISO 2768-1 f, angle (shorter "
         "leg 1.500 mm)\",45.00,45.10,+0.10,+0.10,ok,"),
        // Ten empty fields, as the checked rows have ten between "what" and the verdict.
        "3,,engrave,engrave,,,,,,,,,,,not measured,engraved lines: too narrow to touch\r\n",
        "Summary,\"3 checks: 2 ok, 1 out, 1 not measured\"\r\n",
        "ring gauge d 20.000 mm, 2026-10-06T02:00:00+04:00, by user",
    };
    // Only the first 60 characters of a missing needle go into the note.
    for (const char *w : wanted)
        if (csv.find(w) == std::string::npos) st_add(t, " CSV without \"%.60s\";", w);
    if (csv.find(sha) == std::string::npos) st_add(t, " CSV without the record's SHA-256;");
    // In inch the size row converts: 20 mm / 25.4 gives 0.7874, and 0.1 mm gives 0.0039. The angle
    // stays in degrees at 45.00. On a miss, 80 characters from the first "size_x" are shown.
    if (inch.find("size_x,in,0.7874,0.0039,") == std::string::npos ||
        inch.find("chamfer_angle,deg,45.00,") == std::string::npos) {
        size_t at = inch.find("size_x");
        st_add(t, " the CSV in inch: %.80s;", at == std::string::npos ? "?" : inch.c_str() + at);
    }
}

std::string irt_pdf(json_node *record, const char *sha, const irep_opts_t *opts)
{
    size_t len = 0;
    // A null record gives an empty string without calling irep_pdf. A failed long-record parse
    // therefore shows up later as a failed xref check.
    uint8_t *bytes = record ? irep_pdf(record, sha, opts, &len) : nullptr;
    std::string s = bytes ? std::string((const char *)bytes, len) : "";
    free(bytes);
    return s;
}

bool irt_xref(const std::string &pdf)
{
    int objects = 0;
    // An empty PDF fails before pdf_xref_ok is called. The object count it reports is not used.
    return !pdf.empty() && pdf_xref_ok(pdf.data(), pdf.size(), &objects);
}

void irt_pdfs(st_text_t *t, json_node *record, json_node *long_record, const char *sha)
{
    // Each PDF is rendered twice so that any byte difference between two runs of the same input is
    // caught.
    std::string a4 = irt_pdf(record, sha, &irt_mm), a4_again = irt_pdf(record, sha, &irt_mm);
    std::string letter = irt_pdf(record, sha, &irt_letter), letter_again = irt_pdf(record, sha, &irt_letter);
    std::string longer = irt_pdf(long_record, sha, &irt_mm);
    if (a4.empty() || a4 != a4_again || letter.empty() || letter != letter_again)
        st_add(t, " the PDF not the same bytes twice;");
    if (!irt_xref(a4)) st_add(t, " the PDF's xref does not hold;");
    if (!irt_xref(letter)) st_add(t, " the compressed PDF's xref does not hold;");
    // "(Page 1 of 1)" and "/Count 1 " require the short record to fit on one page. The MediaBox is
    // A4 in points. In "1\\260" the backslash is doubled in C so the PDF holds an octal escape.
    static const char *const texts[] = {"(Inspection report) Tj", "(size X) Tj", "(out) Tj", "(Page 1 of 1) Tj",
                                        "/Count 1 ", "/Subtype /Image", "/CreationDate (D:20261006031502+04'00')",
                                        "/MediaBox [0 0 595.28 841.89]", "(20.001) Tj", "(+0.080) Tj", "1\\260"};
    for (const char *text : texts)
        if (a4.find(text) == std::string::npos) st_add(t, " PDF without %s;", text);
    // The /ID must begin with the first 32 hex digits of the record's SHA-256 and must appear
    // exactly once.
    if (irt_count(a4, "/ID [<" + std::string(sha, 32) + ">") != 1) st_add(t, " PDF without its /ID;");
    if (letter.find("/MediaBox [0 0 612 792]") == std::string::npos || letter.find("/FlateDecode") == std::string::npos)
        st_add(t, " the Letter PDF;");
    // The trailing space keeps "/Type /Pages" out of the page count. The long check passes when
    // the table's head is on every page or on all but the last: 4 pages with 3 heads passes, 4
    // pages with 2 heads fails.
    size_t pages = irt_count(longer, "/Type /Page "), heads = irt_count(longer, "(Nominal) Tj");
    if (!irt_xref(longer) || pages <= 1 || heads <= 1 || heads + 1 < pages)
        st_add(t, " 93 features: %zu pages, the table's head on %zu (the notes alone may take the last);", pages, heads);
    // /F5 is the font name the CJK checks expect, so an English record must never pull in that
    // font.
    if (a4.find("/F5") != std::string::npos || a4.find("STSong") != std::string::npos)
        st_add(t, " the English PDF with a CJK font;");
}

// UTF-8 as UTF-16 hexadecimal, four digits a character; what is not a three-byte sequence "?".
std::string irt_utf16(const char *text)
{
    std::string out;
    const unsigned char *p = (const unsigned char *)text;
    char hex[8];
    while (*p) {
        if (*p < 0x80) {
            snprintf(hex, sizeof hex, "%04X", *p++);
        } else if ((*p & 0xF0) == 0xE0 && (p[1] & 0xC0) == 0x80 && (p[2] & 0xC0) == 0x80) {
            snprintf(hex, sizeof hex, "%04X", ((p[0] & 0x0F) << 12) | ((p[1] & 0x3F) << 6) | (p[2] & 0x3F));
            p += 3;
        } else {
            snprintf(hex, sizeof hex, "%04X", '?');
            p++;
        }
        out += hex;
    }
    return out;
}

void irt_chinese(st_text_t *t, json_node *record, const char *sha)
{
    // The current tag is copied before switching, so it can be restored and then compared
    // afterwards.
    char saved[32];
    snprintf(saved, sizeof saved, "%s", i18n_tag());
    std::string pdf, again, run, title;
    // If zh-CN cannot be selected, nothing is rendered, held stays false, and the failure is noted
    // with zero counts.
    bool selected = i18n_select("zh-CN");
    if (selected) {
        std::string hex = irt_utf16(i18n_gettext(nullptr, "Inspection report"));
        // The translated title must be drawn once as a hex string, followed by a reset to render
        // mode 0. The /Title must be UTF-16 with the FEFF mark and must continue with a space
        // (0020).
        run = "<" + hex + "> Tj 0 Tr";
        title = "/Title <FEFF" + hex + "0020";
        pdf = irt_pdf(record, sha, &irt_zh);
        again = irt_pdf(record, sha, &irt_zh);
    }
    i18n_select(saved);
    static const char *const texts[] = {
        "/Type0 /BaseFont /STSong-Light /Encoding /UniGB-UCS2-H /DescendantFonts [8 0 R]",
        ("/CIDFontType0 /BaseFont /STSong-Light /CIDSystemInfo << /Registry (Adobe) /Ordering (GB1) /Supplement 4 >> "
         "/FontDescriptor 9 0 R /DW 1200"),
        "/F5 7 0 R",
        "/F5 16 Tf 2 Tr 0.48 w ",
    };
    for (const char *text : texts)
        if (selected && pdf.find(text) == std::string::npos) st_add(t, " the Chinese PDF without %s;", text);
    size_t runs = selected ? irt_count(pdf, run) : 0, titles = selected ? irt_count(pdf, title) : 0;
    // Held requires all of the following: the same bytes twice, a valid xref, the title drawn and
    // named exactly once, no English fallback note, and the language restored.
    bool held = selected && pdf == again && irt_xref(pdf) && runs == 1 && titles == 1 &&
                pdf.find("Written in English") == std::string::npos && !strcmp(i18n_tag(), saved);
    if (!held)
        st_add(t, " the Chinese PDF: %zu bytes, its title %s %zu, %s %zu, language back to %s;", pdf.size(), run.c_str(),
                runs, title.c_str(), titles, i18n_tag());
}

std::string irt_doc(bool japanese, const char *text, int *cols, size_t *cut)
{
    // A one-page A4 document is built with the low-level PDF calls, without an inspection record.
    // This tests font selection and column measurement on their own.
    pdf_t *d = pdf_new(595.28, 841.89);
    if (!d) return "";
    pdf_plain(d, true);
    // Font set 2 is the Japanese one, matching irep_cjk("ja_JP") == 2 in irt_names.
    if (japanese) pdf_cjk(d, 2);
    pdf_page(d);
    pdf_text(d, 2, text, 40, 800, 10);
    // The expected 7 columns come from Ø, 8 and the space at one column each, plus two CJK
    // characters at two columns each.
    if (cols) *cols = pdf_cols(d, "Ø8 孔径");
    if (cut) *cut = pdf_cut(d, "Ø8 孔径", 4);
    size_t len = 0;
    uint8_t *bytes = pdf_finish(d, "t", "x", "", "00", &len);
    std::string s = bytes ? std::string((const char *)bytes, len) : "";
    free(bytes);
    pdf_free(d);
    return s;
}

void irt_japanese(st_text_t *t)
{
    int cols = 0;
    size_t cut = 0;
    std::string ja = irt_doc(true, "検査 OK (1)", &cols, &cut), plain = irt_doc(false, "孔 1", nullptr, nullptr);
    // In the expected Japanese stream, the CJK run is written in /F5 as hex, and the rest goes
    // back to /F3 with its parentheses escaped. Without CJK fonts, the CJK character prints as "?"
    // and /F5 never appears.
    bool held = irt_xref(ja) && cols == 7 && cut == 4 &&
                ja.find("/BaseFont /KozMinPro-Regular /Encoding /UniJIS-UCS2-H") != std::string::npos &&
                ja.find("/Ordering (Japan1) /Supplement 4") != std::string::npos &&
                ja.find("BT /F3 10 Tf 1 0 0 1 40 800 Tm /F5 10 Tf <691C67FB> Tj /F3 10 Tf ( OK \\(1\\)) Tj ET") !=
                    std::string::npos &&
                plain.find("Tm (? 1) Tj ET") != std::string::npos && plain.find("/F5") == std::string::npos;
    if (!held) st_add(t, " Japanese / columns: %zu bytes, %d columns, cut %zu;", ja.size(), cols, cut);
}

void irt_files(st_text_t *t, const std::string &record)
{
    char folder[1024];
    // The folder name is taken from the microsecond clock modulo 1000000007, so separate runs use
    // separate folders.
    long long stamp = (long long)std::floor(plat_utc() * 1000000) % 1000000007LL;
    snprintf(folder, sizeof folder, "%s/irep-selftest-%lld", plat_temp_dir(), stamp);
    static irep_files_t first, second, third;
    // The three result structs are static, so they are zeroed on each call.
    first = second = third = irep_files_t{};
    char err[600] = "";
    // The second write repeats the first with the same record and options. It must find the
    // identical files and keep them, at the same PDF path and hash. The third write, in inch with
    // argument 1, must put its CSV under a "-2" name and write no PDF. err holds only the last
    // failure.
    int a = irep_write(record.data(), record.size(), "part", folder, 3, &irt_mm, &first, err, sizeof err);
    int b = irep_write(record.data(), record.size(), "part", folder, 3, &irt_mm, &second, err, sizeof err);
    int c = irep_write(record.data(), record.size(), "part", folder, 1, &irt_inch, &third, err, sizeof err);
    bool held = a && b && c && !first.csv_kept && !first.pdf_kept && second.csv_kept && second.pdf_kept &&
                !strcmp(first.pdf, second.pdf) && !strcmp(first.pdf_sha256, second.pdf_sha256) &&
                strstr(third.csv, "-2.csv") && !third.csv_kept && !third.pdf[0];
    if (!held)
        st_add(t, " files: written %d %d %d, kept %d %d / %d %d, the inch CSV %s;", a, b, c, first.csv_kept,
                first.pdf_kept, second.csv_kept, second.pdf_kept, third.csv);
    // The folder the check made goes as a whole, whatever was written into it.
    plat_remove_tree(folder);
}

void irt_names(st_text_t *t)
{
    char win[64];
    size_t n = pdf_winansi("Ø6 ±0.05 µm – 中", win, sizeof win);
    static const unsigned char want[] = {0xD8, 0x36, 0x20, 0xB1, 0x30, 0x2E, 0x30, 0x35,
                                         0x20, 0xB5, 0x6D, 0x20, 0x96, 0x20, 0x3F, 0x00};
    // The comparison covers the terminating zero, so n must be one less than the table's size. On
    // a mismatch, up to 40 converted bytes are shown in hex.
    if (n != sizeof want - 1 || memcmp(win, want, sizeof want)) {
        char hex[200] = "";
        for (size_t i = 0; i < n && i < 40; i++) snprintf(hex + strlen(hex), sizeof hex - strlen(hex), "%02X ", (unsigned char)win[i]);
        st_add(t, " WinAnsi: %s;", hex);
    }
    char safe[40], empty[40];
    irep_safe("my part/1.nc", safe, sizeof safe);
    irep_safe("", empty, sizeof empty);
    // irep_safe must turn the space and slash into underscores, and must turn an empty name into
    // "features". Chinese and Japanese are not Latin. irep_cjk returns 1 for Chinese, 2 for
    // Japanese (the ja_JP form is accepted) and 0 for other languages.
    bool held = !strcmp(safe, "my_part_1.nc") && !strcmp(empty, "features") && irep_latin("de-DE") && irep_latin("en") &&
                !irep_latin("zh-CN") && !irep_latin("ja") && irep_cjk("zh-CN") == 1 && irep_cjk("ja_JP") == 2 &&
                irep_cjk("de") == 0;
    if (!held) st_add(t, " names / languages: %s %s;", safe, empty);
}

}   // namespace

void inspect_report_test(void)
{
    const char *name = "inspection report (docs/11 section 23): ISO 2768-1:1989's four classes; a record's CSV (rows, "
                       "in mm and inch) and PDF (the same bytes twice, every object where its xref says, its texts, "
                       "its /ID and date from the record, A4 and Letter, 93 features on more pages each with the "
                       "table's head); files written once (the same bytes kept, others under the next name); WinAnsi, "
                       "file names, the languages its fonts write; Chinese and Japanese in PDF's standard CJK fonts "
                       "(STSong-Light, KozMinPro-Regular through the UCS-2 CMaps, not embedded: the same bytes twice), "
                       "a CJK character two Courier columns";
    // The note buffer is static and reset each run. Every check appends to it, and t.bad decides
    // the final verdict.
    static st_text_t t;
    t = st_text(900);
    irt_tables(&t);
    std::string text = irt_record(false), long_text = irt_record(true);
    char err[200] = "", sha[65];
    // The hash covers the short record's text only, and the long record's PDF is rendered with
    // that same hash.
    sha256_hex(text.data(), text.size(), sha);
    json_node *record = json_parse(text.c_str(), err, sizeof err);
    // The long record is parsed only after the short one succeeds. err keeps whichever parse
    // failed.
    json_node *long_record = record ? json_parse(long_text.c_str(), err, sizeof err) : nullptr;
    if (!record || !long_record) st_add(&t, " the made-up record: %s;", err);
    // The CSV, PDF and Chinese checks need the parsed record. The Japanese, file and name checks
    // do not, so they run even if parsing fails.
    if (record) irt_csv(&t, record, sha);
    if (record) irt_pdfs(&t, record, long_record, sha);
    if (record) irt_chinese(&t, record, sha);
    irt_japanese(&t);
    // irep_write receives the raw text rather than the parsed tree.
    irt_files(&t, text);
    irt_names(&t);
    json_free(long_record);
    json_free(record);
    check(name, !t.bad, "%s%s", t.bad ? "" : "all as expected", t.text);
}
