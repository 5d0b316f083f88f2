// Text: single strokes in the Hershey fonts (open paths, baselines, alignment) and outlines from
// TrueType and OpenType fonts (the built-in Noto Sans, fonts of the computer found by family or
// file name in the font folders, refused files and names).
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <unistd.h>

#include <gtest/gtest.h>

#include "cam/cam_font.h"
#include "cam/cam_import.h"
#include "cam/cam_ttf.h"
#include "foundation/json.h"

namespace {

// Runs cam_font_text once in the constructor and keeps the result, the message and the box of all
// paths drawn. The destructor frees the shape.
struct tt_text {
    cam_shape_t shape;
    std::string err;
    bool ok;
    cam_box_t box;
    // Spacing defaults to 1, and gap (lines apart, in capitals' heights) defaults to 1.6. The
    // message buffer starts empty, so err is "" whenever cam_font_text writes nothing.
    tt_text(const char *text, const char *font, int align, double height, double spacing = 1, double gap = 1.6)
    {
        cam_shape_init(&shape);
        char buf[600] = "";
        ok = cam_font_text(text, font, align, &shape, buf, sizeof buf, height, spacing, gap);
        err = buf;
        cam_paths_bbox(&shape.paths, &box);
    }
    ~tt_text() { cam_shape_free(&shape); }
};

TEST(CamFontText, StrokesBaselinesAndAlignment)
{
    // Two lines of height-5 capitals. The first line reaches up to 5, and with the default gap 1.6
    // the second line's baseline lies at -8. No glyph here drops below its baseline, so the box
    // runs from exactly -8 to 5.
    tt_text a("H-8\nH", "duplex", 0, 5);
    ASSERT_TRUE(a.ok) << a.err;
    EXPECT_NEAR(a.box.ymin, -8, 1e-9);   // the second line's baseline: 1.6 x 5 lower
    EXPECT_NEAR(a.box.ymax, 5, 1e-9);
    // Single-stroke glyphs must all come out as open paths.
    for (int i = 0; i < a.shape.paths.n; i++) EXPECT_FALSE(a.shape.paths.p[i].closed);

    // Align 2 ends the text at x = 0: its right edge is at most 0 and within 2 of it. Align 1
    // centres the text about x = 0 within 0.5.
    tt_text right("KR-5", "script", 2, 8), centred("KR-5", "simplex", 1, 8);
    ASSERT_TRUE(right.ok && centred.ok);
    EXPECT_LE(right.box.xmax, 1e-9);
    EXPECT_GT(right.box.xmax, -2);
    EXPECT_NEAR(centred.box.xmin, -centred.box.xmax, 0.5);

    // A null and an empty font name are both accepted. A tab moves the pen exactly as far as a
    // space, so both lines end at the same x.
    tt_text tab("A\tB", nullptr, 0, 10), blank("A B", "", 0, 10);
    ASSERT_TRUE(tab.ok && blank.ok);
    EXPECT_EQ(tab.box.xmax, blank.box.xmax);
}

TEST(CamFontText, Refusals)
{
    // Each case must fail with exactly its message: a font name in the wrong case, a zero height,
    // a non-ASCII letter (named by its code point), a control character (printed as '?'), and text
    // of blanks and line breaks only.
    struct {
        const char *text, *font;
        double height;
        const char *err;
    } cases[] = {
        {"A", "DUPLEX", 5, "text: no font 'DUPLEX' (simplex, duplex, script)"},
        {"A", "simplex", 0, "text: a height of 0 mm (the capitals' height, e.g. 8)"},
        {"gr\xc3\xbc\xc3\x9f", "simplex", 5,
         "text: the single-stroke fonts have no '\xc3\xbc' (U+00FC): they draw Latin letters, digits and signs (ASCII); "
         "other scripts need outline fonts (not yet)"},
        {"a\x01", "simplex", 5,
         "text: the single-stroke fonts have no '?' (U+0001): they draw Latin letters, digits and signs (ASCII); "
         "other scripts need outline fonts (not yet)"},
        {"  \r\n ", "simplex", 5, "text: nothing to draw in \"  \r\n \""},
    };
    for (auto &c : cases) {
        tt_text t(c.text, c.font, 0, c.height);
        EXPECT_FALSE(t.ok) << c.text;
        EXPECT_EQ(t.err, c.err);
    }
}

// cam_ttf_is_font chooses between the outline reader and the single-stroke fonts. Names ending in
// .ttf, .otf or .ttc in any case count as outline fonts when something precedes the suffix, and so
// do the listed family names in any case. Stroke font names, unknown families, .woff, empty and
// null do not.
TEST(CamTtf, FontNames)
{
    struct {
        const char *name;
        bool outline;
    } cases[] = {
        {"TAHOMA", true},  {"\xe9\xbb\x91\xe4\xbd\x93", true}, {"NOTO", true},     {"x.TTC", true},
        {"Noto Sans", true}, {"myfont.OTF", true},             {"duplex", false},  {"Helvetica", false},
        {"font.woff", false}, {"", false},                     {nullptr, false},   {".ttf", false},
    };
    // The null case is printed as "(null)" because streaming a null char pointer is undefined.
    for (auto &c : cases) EXPECT_EQ(cam_ttf_is_font(c.name), c.outline) << (c.name ? c.name : "(null)");
}

// One import of a text specification.
struct tt_import {
    cam_shape_t shape;
    std::string err;
    bool ok;
    explicit tt_import(const std::string &spec)
    {
        // Parses spec as JSON, passes the root to cam_import, keeps its result and message, and
        // frees the tree right away; the shape is freed on destruction.
        char perr[200], buf[1200] = "";
        json_node *root = json_parse(spec.c_str(), perr, sizeof perr);
        EXPECT_NE(root, nullptr) << perr;
        ok = cam_import(root, &shape, buf, sizeof buf);
        err = buf;
        json_free(root);
    }
    ~tt_import() { cam_shape_free(&shape); }
};

// Counts a vertex whose third component differs from 0 by more than 1e-12 as an arc.
bool tt_has_arc(const cam_path_t &p)
{
    for (int i = 0; i < p.n; i++)
        if (std::fabs(p.v[i][2]) > 1e-12) return true;
    return false;
}

TEST(CamTtf, BuiltInOutlines)
{
    // Here the options are nested in a "text" object. Outline text comes out as a filled shape.
    tt_import od(R"({"text": {"text": "OD", "font": "sans", "height": 20}})");
    ASSERT_TRUE(od.ok) << od.err;
    EXPECT_EQ(od.shape.fill, 1);
    ASSERT_EQ(od.shape.paths.n, 4);   // O: outer and counter; D: outer and counter
    // The O's paths lie left of the D's; they are the first two paths drawn.
    const cam_path_t &o0 = od.shape.paths.p[0], &o1 = od.shape.paths.p[1];
    EXPECT_TRUE(o0.closed && o1.closed);
    // Areas of opposite sign mean the outer contour and the counter run in opposite directions.
    EXPECT_LT(cam_path_area(&o0) * cam_path_area(&o1), 0);
    // Each of the O's contours must contain at least one arc.
    EXPECT_TRUE(tt_has_arc(o0) && tt_has_arc(o1));
    cam_box_t d = {INFINITY, INFINITY, -INFINITY, -INFINITY};
    cam_path_bbox(&od.shape.paths.p[2], &d);
    EXPECT_GT(d.xmin, 10);   // the pen moved past the O
    // The D stands on the baseline y = 0 and reaches the asked height 20, within 0.3.
    EXPECT_NEAR(d.ymin, 0, 0.3);
    EXPECT_NEAR(d.ymax, 20, 0.3);

    // Flat form with text_height. With line_gap 0 the second line's baseline still lands at -16 =
    // -1.6 x 10, so 0 falls back to the default gap of 1.6.
    tt_import h(R"({"text": "H\nH", "font": "noto", "text_height": 10, "line_gap": 0})");
    ASSERT_TRUE(h.ok) << h.err;
    cam_box_t b;
    cam_paths_bbox(&h.shape.paths, &b);
    EXPECT_NEAR(b.ymax, 10, 1e-6);
    EXPECT_NEAR(b.ymin, -16, 1e-6);
}

TEST(CamTtf, Refusals)
{
    std::string cjk = "\xe4\xb8\xad";
    struct {
        std::string spec, err;
    } cases[] = {
        {R"({"text": "A", "font": "sans", "spacing": 2000})",
         "text: spacing 2000 mm (more between the letters, e.g. 0.5) or line_gap 1.6 (lines this many capitals' heights "
         "apart, e.g. 1.6) out of range"},
        {R"({"text": "A", "font": "sans", "line_gap": 101})",
         "text: spacing 0 mm (more between the letters, e.g. 0.5) or line_gap 101 (lines this many capitals' heights "
         "apart, e.g. 1.6) out of range"},
        {R"({"text": "A", "font": "sans", "text_height": 20000})",
         "text: a height of 20000 mm (the capitals' height, e.g. 8)"},
        {R"({"text": "   ", "font": "sans"})", "text: nothing to draw (spaces only?)"},
        {R"({"text": ")" + cjk + R"(", "font": "sans"})",
         "text: the font 'sans' has no character U+4E2D (Chinese and Japanese: a font of the computer's, e.g. "
         "\"\xe5\xbe\xae\xe8\xbd\xaf\xe9\x9b\x85\xe9\xbb\x91\" or \"\xe5\xae\x8b\xe4\xbd\x93\")"},
        {R"({"text": "A", "font": "../x.ttf"})",
         "text: font '../x.ttf' - a font of the computer's, by its name or its file in the fonts folder"},
        {R"({"text": "A", "font": "/tmp/x.ttf"})",
         "text: font '/tmp/x.ttf' is not in the computer's fonts folder (/usr/share/fonts): only the computer's own "
         "fonts are read"},
        {R"({"text": "A", "font": "nosuchfont-93.ttf"})",
         "text: font 'nosuchfont-93.ttf' (nosuchfont-93.ttf) is not on this computer - \"sans\" comes with Studio "
         "(Latin letters); for Chinese \"\xe5\xbe\xae\xe8\xbd\xaf\xe9\x9b\x85\xe9\xbb\x91\" or "
         "\"\xe5\xae\x8b\xe4\xbd\x93\" (Windows has them)"},
    };
    for (auto &c : cases) {
        tt_import t(c.spec);
        EXPECT_FALSE(t.ok) << c.spec;
        EXPECT_EQ(t.err, c.err) << c.spec;
        EXPECT_EQ(t.shape.paths.n, 0);
    }
    // Names that are no outline font go to the single-stroke fonts.
    tt_import stroke(R"({"text": "A", "font": "Helvetica"})");
    EXPECT_EQ(stroke.err, "text: no font 'Helvetica' (simplex, duplex, script)");
}

// A HOME of the test's own with fonts under .local/share/fonts, restored afterwards.
class CamTtfHome : public ::testing::Test {
protected:
    // old_home and had_home record HOME before SetUp, so TearDown can restore exactly what was
    // there, including no HOME at all.
    std::filesystem::path home;
    std::string old_home;
    bool had_home = false;
    void SetUp() override
    {
        const char *h = getenv("HOME");
        had_home = h != nullptr;
        old_home = h ? h : "";
        // The process id in the name keeps test processes that run at the same time from sharing
        // one directory.
        home = std::filesystem::temp_directory_path() / ("cam_ttf_home_" + std::to_string(getpid()));
        // Fonts are put in a subfolder of .local/share/fonts, so lookups must search below that
        // folder's top level.
        std::filesystem::create_directories(home / ".local/share/fonts/sub");
        setenv("HOME", home.c_str(), 1);
    }
    void TearDown() override
    {
        if (had_home) setenv("HOME", old_home.c_str(), 1);
        else unsetenv("HOME");
        std::error_code ec;
        // remove_all takes an error_code, so a failed cleanup does not throw from TearDown.
        std::filesystem::remove_all(home, ec);
    }
    // Copies a system font into the subfolder under a new name. The error_code overload returns
    // false instead of throwing when the source is missing, and the tests turn that into a skip.
    bool put(const char *from, const char *as)
    {
        std::error_code ec;
        return std::filesystem::copy_file(from, home / ".local/share/fonts/sub" / as, ec);
    }
};

TEST_F(CamTtfHome, FontsOfTheComputer)
{
    tt_import missing(R"({"text": "A", "font": "Arial"})");
    // The family Arial is looked up as the file arial.ttf. Only the start of the message is
    // compared.
    EXPECT_EQ(missing.err.substr(0, 52), "text: font 'Arial' (arial.ttf) is not on this comput");

    // Liberation Sans is stored as ARIAL.TTF one folder down, so the name must match regardless of
    // case and depth.
    if (!put("/usr/share/fonts/truetype/liberation/LiberationSans-Regular.ttf", "ARIAL.TTF"))
        GTEST_SKIP() << "fonts-liberation is not installed";
    tt_import arial(R"({"text": "Arial", "font": "Arial", "text_height": 10})");
    ASSERT_TRUE(arial.ok) << arial.err;
    EXPECT_EQ(arial.shape.fill, 1);
    EXPECT_GT(arial.shape.paths.n, 5);

    // A file that is no font is refused before the font reader sees it.
    FILE *f = fopen((home / ".local/share/fonts/broken.ttf").c_str(), "wb");
    ASSERT_NE(f, nullptr);
    static const char table_dir[40] = {0, 1, 0, 0, 0, 9};   // nine tables, none of them there
    fwrite(table_dir, 1, sizeof table_dir, f);
    fclose(f);
    // broken.ttf lies directly in the fonts folder, not in the subfolder.
    tt_import broken(R"({"text": "A", "font": "broken.ttf"})");
    EXPECT_EQ(broken.err, "text: font 'broken.ttf' cannot be read (not a TrueType or OpenType font)");

    // The wqy collection is stored as simsun.ttc, the file that the CJK family name in the next
    // spec must resolve to, so a .ttc file is read as well.
    if (!put("/usr/share/fonts/truetype/wqy/wqy-zenhei.ttc", "simsun.ttc"))
        GTEST_SKIP() << "fonts-wqy-zenhei is not installed";
    tt_import song(R"({"text": "\u4e2d\u6587", "font": "\u5b8b\u4f53", "text_height": 10})");
    ASSERT_TRUE(song.ok) << song.err;
    EXPECT_GT(song.shape.paths.n, 4);
    // Every outline contour must be closed.
    for (int i = 0; i < song.shape.paths.n; i++) EXPECT_TRUE(song.shape.paths.p[i].closed);
}

// A font's table, found in its directory; -1 when absent.
long tt_table(const std::string &font, const char *tag)
{
    // Reads n bytes at offset at as one big-endian number, the byte order of TrueType and OpenType
    // files.
    auto u = [&](size_t at, int n) {
        unsigned long v = 0;
        for (int i = 0; i < n; i++) v = v << 8 | (unsigned char)font[at + i];
        return v;
    };
    // The table count is the 16-bit value at offset 4. The 16-byte table records start at offset
    // 12, each with its tag first and the table's offset 8 bytes in.
    for (unsigned long i = 0, n = u(4, 2); i < n; i++)
        if (!font.compare(12 + 16 * i, 4, tag)) return (long)u(12 + 16 * i + 8, 4);
    return -1;
}

// Writes v as a big-endian 16-bit value at offset at.
void tt_put16(std::string &font, long at, int v)
{
    font[(size_t)at] = (char)(v >> 8);
    font[(size_t)at + 1] = (char)v;
}

// Damaged copies of a small font (glyphs .notdef, space, H, O; short loca) are refused before
// the font reader follows them.
TEST_F(CamTtfHome, DamagedFontsAreRefused)
{
    std::string seed;
    {
        FILE *f = fopen(KR5_SOURCE_DIR "/fuzz/corpus/ttf/seed.ttf", "rb");
        ASSERT_NE(f, nullptr);
        char buf[4096];
        seed.assign(buf, fread(buf, 1, sizeof buf, f));
        fclose(f);
    }
    long glyf = tt_table(seed, "glyf"), loca = tt_table(seed, "loca"), cmap = tt_table(seed, "cmap");
    ASSERT_GT(glyf, 0);
    // In the short loca format, entry i holds the glyph's offset into glyf divided by 2. Entry 2
    // (bytes 4-5) is where H, the third glyph, starts, so h points at H's header.
    long h = glyf + 2 * (((unsigned char)seed[loca + 4] << 8) | (unsigned char)seed[loca + 5]);
    std::string whole = seed, truncated = seed.substr(0, seed.size() / 2), far_glyph = seed, loop = seed,
                far_map = seed;
    // Entry 3 (bytes 6-7) is where H ends; 0xFFFF x 2 puts that end 131070 bytes into glyf.
    tt_put16(far_glyph, loca + 6, 0xFFFF);   // H ends far past the file
    tt_put16(loop, h, 0xFFFF);               // H made of H made of H ...
    // A contour count of -1 marks a composite glyph. After the 10-byte header come the component
    // flags at h + 10 and the component's glyph index at h + 12, set to 2, which is H itself.
    tt_put16(loop, h + 10, 0x0020);
    tt_put16(loop, h + 12, 2);
    // Byte cmap + 3 is the low half of cmap's table count. Each 8-byte encoding record from cmap +
    // 4 ends in a 32-bit subtable offset; writing 0x7FFF into its upper half puts every subtable
    // past 2 GB.
    for (int i = 0; i < (unsigned char)seed[cmap + 3]; i++)
        tt_put16(far_map, cmap + 8 + 8 * i, 0x7FFF);   // the character maps far past the file
    struct {
        const std::string *bytes;
        bool ok;
    } cases[] = {{&whole, true}, {&truncated, false}, {&far_glyph, false}, {&loop, false}, {&far_map, false}};
    for (auto &c : cases) {
        // Every case rewrites the same seed.ttf, so each import reads that case's bytes only.
        FILE *f = fopen((home / ".local/share/fonts/sub/seed.ttf").c_str(), "wb");
        ASSERT_NE(f, nullptr);
        fwrite(c.bytes->data(), 1, c.bytes->size(), f);
        fclose(f);
        tt_import t(R"({"text": "HO", "font": "seed.ttf"})");
        EXPECT_EQ(t.ok, c.ok) << t.err;
        if (!c.ok) {
            EXPECT_EQ(t.err, "text: font 'seed.ttf' cannot be read (not a TrueType or OpenType font)");
        }
    }
}

}   // namespace
