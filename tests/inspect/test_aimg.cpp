// Analysis pictures: request normalisation, the scene reader, the summaries and words of every
// kind, and the pictures themselves read back by Pillow and checked by pngcheck.
#include <gtest/gtest.h>

#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "../foundation/py_peer.h"
#include "foundation/img.h"
#include "foundation/json.h"
#include "inspect/aimg.h"
#include "inspect/aimg_int.h"

namespace {

std::string aimgt_b64(const void *p, size_t n)
{
    // A zeroed jb_buf is filled with the base64 of n bytes. A null text gives the empty string.
    jb_buf b = {};
    jb_base64(&b, p, n);
    std::string s = b.text ? b.text : "";
    jb_free(&b);
    return s;
}

// A scene of an nx x ny stock at the table's origin, 1 mm cells, blank 40 mm high.
struct aimgt_scene {
    // The grids are nx by ny, one value per cell, in row order: cell (iu, iv) is index iv * nx +
    // iu.
    int nx, ny;
    std::vector<float> top;
    std::vector<uint32_t> line;
    std::vector<float> dev;   // empty: no design part
    double res = 1, angle = 0;
    std::string extra;        // more keys of "stock"

    // The grids are sent as the base64 of their raw 4-byte values in host byte order. The angle is
    // printed with %.17g so that the loaded double equals the one set here.
    std::string json() const
    {
        char head[400];
        snprintf(head, sizeof head,
                 "{\"table\":{\"origin\":[0,0],\"z\":-5},\"tool\":\"6 mm flat end mill\",\"stock\":{\"nx\":%d,"
                 "\"ny\":%d,\"u0\":0,\"v0\":0,\"res\":%g,\"height\":40,\"pose\":{\"at\":[0,0],\"angle\":%.17g,"
                 "\"z\":0},\"material\":\"AW-6061\",\"color\":[0.8,0.5,0.2]",
                 nx, ny, res, angle);
        std::string s = head;
        s += ",\"top\":\"" + aimgt_b64(top.data(), top.size() * 4) + "\"";
        s += ",\"line\":\"" + aimgt_b64(line.data(), line.size() * 4) + "\"";
        if (!dev.empty()) s += ",\"dev\":\"" + aimgt_b64(dev.data(), dev.size() * 4) + "\"";
        // extra lands inside the "stock" object. The two closing braces end "stock" and then the
        // whole scene.
        return s + extra + "}}";
    }
};

// Every cell is at height h with line tag 0. dev stays empty, so there is no design part.
aimgt_scene aimgt_flat(int nx, int ny, float h)
{
    aimgt_scene s;
    s.nx = nx;
    s.ny = ny;
    s.top.assign((size_t)nx * ny, h);
    s.line.assign((size_t)nx * ny, 0);
    return s;
}

// ok is aimg_draw's result. png and json are the buffers' texts, empty when nothing was written,
// and words and err are its two messages.
struct aimgt_out {
    int ok;
    std::string png, json, words, err;
};

struct aimgt_run {
    // The default name appears in every expected error and word text below. An empty scene,
    // profile or summary means the run has none.
    std::string name = "run r1";
    std::string scene;
    std::vector<run_sample_t> samples;
    std::vector<run_curve_t> curves;
    std::string profile, summary, program;
    // Sample times are reported relative to start: with start 10, a sample at 11 s is reported at
    // 1.000 s.
    double start = 0;
};

struct aimgt_src {
    aimg_src_t src = {};
    json_node *scene = nullptr, *profile = nullptr, *summary = nullptr;
    // src points into r's strings and vectors, so r must outlive this object. A text that fails to
    // parse leaves its node null, as if absent.
    explicit aimgt_src(const aimgt_run &r)
    {
        char err[200];
        if (!r.scene.empty()) scene = json_parse(r.scene.c_str(), err, sizeof err);
        if (!r.profile.empty()) profile = json_parse(r.profile.c_str(), err, sizeof err);
        if (!r.summary.empty()) summary = json_parse(r.summary.c_str(), err, sizeof err);
        src = {r.name.c_str(), scene,        r.samples.data(), (int32_t)r.samples.size(), r.curves.data(),
               (int32_t)r.curves.size(), r.start, profile, summary, r.program.c_str()};
    }
    ~aimgt_src()
    {
        json_free(scene);
        json_free(profile);
        json_free(summary);
    }
};

// The second run is built only when given, and only comparisons use it. Every text is copied out
// before the buffers are freed.
aimgt_out aimgt_draw(const aimgt_run &a, aimg_opts_t o, const aimgt_run *b = nullptr)
{
    aimgt_src sa(a);
    aimgt_src *sb = b ? new aimgt_src(*b) : nullptr;
    jb_buf png = {}, json = {};
    char words[1600], err[500];
    aimgt_out out;
    out.ok = aimg_draw(&sa.src, sb ? &sb->src : nullptr, &o, &png, &json, words, sizeof words, err, sizeof err);
    out.png = png.text ? png.text : "";
    out.json = json.text ? json.text : "";
    out.words = words;
    out.err = err;
    jb_free(&png);
    jb_free(&json);
    delete sb;
    return out;
}

std::string aimgt_bytes(const std::string &b64)
{
    // The decoded length comes from the count of base64 digits, without padding or line breaks:
    // "AAAA" gives 4 * 6 / 8 = 3 bytes, "AA==" gives 2 * 6 / 8 = 1.
    size_t digits = 0;
    for (char c : b64) digits += isalnum((unsigned char)c) || c == '+' || c == '/';
    size_t n = digits * 6 / 8;
    uint8_t *p = aimg::b64_decode(b64.c_str(), n);
    std::string s = p ? std::string((const char *)p, n) : "";
    free(p);
    return s;
}

// Width and height from the PNG's IHDR.
void aimgt_ihdr(const std::string &png, int *w, int *h)
{
    // After the 8-byte PNG signature come the IHDR chunk's 4-byte length and 4-byte type, so width
    // and height are the big-endian words at bytes 16 and 20. A failed size assertion returns
    // early and leaves w and h as the caller set them.
    std::string b = aimgt_bytes(png);
    ASSERT_GE(b.size(), 24u);
    auto be = [&](size_t at) {
        return (int)((uint8_t)b[at] << 24 | (uint8_t)b[at + 1] << 16 | (uint8_t)b[at + 2] << 8 | (uint8_t)b[at + 3]);
    };
    *w = be(16);
    *h = be(20);
}

// Writes the picture to a scratch folder and asks Pillow (and pngcheck) about it.
struct aimgt_file {
    // scratch is declared before path, so the folder exists when path is built from it. Swapping
    // the two members would break that.
    Scratch scratch;
    std::string path;
    explicit aimgt_file(const std::string &png) : path(scratch / "p.png") { write_file(path, aimgt_bytes(png)); }
    std::string pil(const std::string &args)
    {
        int st = -1;
        // Runs the Pillow helper script with quoted paths and expects it to exit 0.
        std::string s = run("'" KR5_PIL_PYTHON3 "' '" KR5_SOURCE_DIR "/tests/inspect/aimg_pil.py' '" + path + "' " + args, &st);
        EXPECT_EQ(st, 0) << s;
        return s;
    }
    // Pixels near each colour, all read in one pass of the script.
    std::vector<long> counts(const std::vector<int32_t> &colours, int tol = 0)
    {
        // One " count RRGGBB tol" request per colour, answered in one pass of the script.
        std::string args;
        char a[64];
        for (int32_t c : colours) {
            snprintf(a, sizeof a, " count %06X %d", (unsigned)c, tol);
            args += a;
        }
        std::vector<long> out;
        std::string said = pil(args);
        // Reads the answer's integers in order and stops at the first text that is not a number.
        for (const char *p = said.c_str(); *p;) {
            char *end;
            out.push_back(strtol(p, &end, 10));
            if (end == p) break;
            p = end;
        }
        // If the script gave fewer numbers than colours, the rest are zero. Extra numbers are
        // dropped.
        out.resize(colours.size());
        return out;
    }
    long count(int32_t colour, int tol = 0) { return counts({colour}, tol)[0]; }
    bool pngcheck()
    {
        int st = -1;
        std::string s = run("pngcheck '" + path + "' 2>&1", &st);
        EXPECT_EQ(st, 0) << s;
        return st == 0;
    }
};

aimg_opts_t aimgt_opts(const char *kind, const char *color = nullptr, const char *view = nullptr)
{
    // The parameters come as kind, colour, view, but the struct takes view before colour. The
    // zeros select the default sizes and settings.
    return {kind, view, color, 0, 0, 0, 0, false};
}

run_sample_t aimgt_sample(float t, float x, float y, float z, float feed, float force, int line)
{
    // The last value is the program line, stored as a float.
    return {t, x, y, z, feed, force, 10, 0.5f, (float)line};
}

aimgt_run aimgt_stock_run(const aimgt_scene &s)
{
    aimgt_run r;
    r.scene = s.json();
    return r;
}

}   // namespace

// ---- requests -----------------------------------------------------------------------------------

TEST(Aimg, SizesAreNormalised)
{
    struct {
        // Widths are clamped to 320..1600 and heights to 240..1200. Zero or a negative number
        // takes the default, 960 wide or 640 high.
        int w, h, want_w, want_h;
    } cases[] = {{319, 0, 320, 640}, {700, 1201, 700, 1200}, {1601, -1, 1600, 640}, {0, 100, 960, 240}};
    aimgt_run r = aimgt_stock_run(aimgt_flat(4, 3, 40));
    for (auto &c : cases) {
        aimg_opts_t o = aimgt_opts("workpiece", nullptr, "top");
        o.width = c.w;
        o.height = c.h;
        aimgt_out out = aimgt_draw(r, o);
        ASSERT_EQ(out.ok, 1) << out.err;
        int w = 0, h = 0;
        aimgt_ihdr(out.png, &w, &h);
        EXPECT_EQ(w, c.want_w) << c.w;
        EXPECT_EQ(h, c.want_h) << c.h;
    }
}

TEST(Aimg, BadRequestsSayWhy)
{
    // stock has only a scene. moved has two samples at different places. one has a single sample.
    // finished has only a summary. nothing has nothing at all.
    aimgt_run stock = aimgt_stock_run(aimgt_flat(2, 2, 40));
    aimgt_run moved;
    moved.samples = {aimgt_sample(0, 0, 0, 0, 100, 0, 1), aimgt_sample(1, 5, 0, 0, 100, 0, 1)};
    aimgt_run one;
    one.samples = {aimgt_sample(0, 0, 0, 0, 100, 0, 1)};
    aimgt_run finished;
    finished.summary = "{\"simulated_time_s\":3}";
    aimgt_run nothing;
    struct {
        const aimgt_run *run;
        const char *kind, *color;
        const char *err;
    } cases[] = {
        {&stock, "Toolpath", nullptr, "kind: workpiece, toolpath, deviation, profile, timeline or comparison"},
        {&stock, "Workpiece", nullptr, "kind: workpiece, toolpath, deviation, profile, timeline or comparison"},
        {&moved, "toolpath", "Force", "color: feed, force, chip, margin, line, z or limit"},
        {&one, "toolpath", "Force",
         "run r1 kept no toolpath (nothing moved, or not a run of this version): simulate the program first "
         "(program_simulate)"},
        {&nothing, "workpiece", nullptr,
         "no workpiece on the table of run r1: nothing to draw (setup_workpiece puts one there)"},
        {&nothing, "deviation", nullptr, "no workpiece on the table of run r1"},
        {&stock, "deviation", nullptr,
         "no design part set for run r1: a deviation map needs one (setup_example sets the example's; setup_part)"},
        {&stock, "workpiece", "deviation",
         "color \"deviation\" needs a design part (setup_part), and run r1 has none"},
        {&nothing, "timeline", nullptr, "run r1 kept no curves (not a run of this version, or it did not move)"},
        {&nothing, "profile", nullptr,
         "run r1 has no line profile (it did not run to its end, or not in this version)"},
        {&finished, "comparison", nullptr, "comparison: two finished runs (runs: [\"r1\", \"r2\"])"},
    };
    // Kind and colour names are case-sensitive. One sample is not a toolpath, and a comparison
    // needs a second run. Each failure gives ok 0, the exact message and no picture.
    for (auto &c : cases) {
        aimgt_out out = aimgt_draw(*c.run, aimgt_opts(c.kind, c.color));
        EXPECT_EQ(out.ok, 0) << c.kind;
        EXPECT_EQ(out.err, c.err) << c.kind;
        EXPECT_EQ(out.png, "") << c.kind;
    }
}

// ---- the scene ----------------------------------------------------------------------------------

TEST(AimgScene, GridsDecodeOrLeaveNoStock)
{
    // The last line tag carries high bits above its line number, and these must survive decoding.
    aimgt_scene s = aimgt_flat(3, 2, 7.5f);
    s.line = {1, 2, 3, 4, 5, 0x200006};
    std::string js = s.json();
    // Line breaks and "=" inside a grid are skipped.
    size_t at = js.find("\"line\":\"") + 10;
    // The offset 10 skips the 8-character "line" key and its quote, then two base64 digits. The
    // break lands inside the encoded data.
    js.insert(at, "\n=\r\n");
    char err[200];
    json_node *n = json_parse(js.c_str(), err, sizeof err);
    ASSERT_TRUE(n) << err;
    aimg_scene_t sc;
    ASSERT_TRUE(aimg::scene_load(n, &sc));
    EXPECT_EQ(sc.line[5], 0x200006u);
    EXPECT_EQ(sc.top[2], 7.5f);
    // The colour 0.8, 0.5, 0.2 becomes 204, 128, 51 in 0..255, that is 0xCC8033.
    EXPECT_EQ(sc.colour, 0xCC8033);
    EXPECT_EQ(std::string(sc.material), "AW-6061");
    // hi is the blank's far corner: nx * res = 3 in X, and the blank's height 40 in Z.
    EXPECT_DOUBLE_EQ(sc.hi[0], 3);
    EXPECT_DOUBLE_EQ(sc.hi[2], 40);
    aimg::scene_free(&sc);
    json_free(n);

    aimgt_scene shorter = aimgt_flat(3, 2, 1);
    shorter.line.pop_back();
    // Five tags of 4 bytes give 20 bytes. With three zero bytes added the grid has 23, one short
    // of the 24 that six cells need.
    std::vector<uint8_t> bytes((uint8_t *)shorter.line.data(), (uint8_t *)shorter.line.data() + 20);
    bytes.push_back(0), bytes.push_back(0), bytes.push_back(0);   // one byte short of the last tag
    std::string bad = shorter.json();
    size_t l0 = bad.find("\"line\":\"") + 8, l1 = bad.find('"', l0);
    bad.replace(l0, l1 - l0, aimgt_b64(bytes.data(), bytes.size()));
    aimgt_scene huge = aimgt_flat(1, 1, 1);
    std::string too_many = huge.json();
    // About four million cells in one row must be refused.
    too_many.replace(too_many.find("\"nx\":1"), 6, "\"nx\":4000001");
    // Each of these texts fails to load. The scene then has no stock and no top grid, and
    // scene_free is still called on it.
    for (const std::string &text : {bad, too_many, std::string("{\"stock\":null}")}) {
        json_node *m = json_parse(text.c_str(), err, sizeof err);
        ASSERT_TRUE(m) << err;
        EXPECT_FALSE(aimg::scene_load(m, &sc)) << text.substr(0, 80);
        EXPECT_FALSE(sc.present);
        EXPECT_EQ(sc.top, nullptr);
        aimg::scene_free(&sc);
        json_free(m);
    }
}

TEST(AimgScene, CellAtTurnsPointsBackIntoTheGrid)
{
    // A turned and offset stock with half-millimetre cells makes cell_at undo both the turn and
    // the shift.
    aimgt_scene s = aimgt_flat(5, 4, 1);
    s.res = 0.5;
    s.angle = 0.6;
    s.extra = "";
    std::string js = s.json();
    // The 10 characters replaced are exactly "\"at\":[0,0]", which moves the stock to (10, -3).
    js.replace(js.find("\"at\":[0,0]"), 10, "\"at\":[10,-3]");
    char err[200];
    json_node *n = json_parse(js.c_str(), err, sizeof err);
    aimg_scene_t sc;
    ASSERT_TRUE(aimg::scene_load(n, &sc));
    for (int iv = 0; iv < 4; iv++)
        for (int iu = 0; iu < 5; iu++) {
            double x, y;
            // The centre of each cell in stock coordinates is (iu + 0.5) * res, (iv + 0.5) * res.
            // Turning it onto the table and back must give that same cell.
            aimg::stock_point(&sc, (iu + 0.5) * 0.5, (iv + 0.5) * 0.5, &x, &y);
            EXPECT_EQ(aimg::cell_at(&sc, x, y), iv * 5 + iu);
        }
    // u = nx * res exactly lies outside; the two turned points are computed the way cell_at
    // turns them back, so the edge holds to the last bit only with an unturned stock.
    sc.angle = 0, sc.cs = 1, sc.sn = 0;
    EXPECT_EQ(aimg::cell_at(&sc, 10 + 5 * 0.5, -3 + 0.25), -1);
    EXPECT_EQ(aimg::cell_at(&sc, 10 + 5 * 0.5 - 1e-9, -3 + 0.25), 4);
    aimg::scene_free(&sc);
    json_free(n);
}

// ---- workpiece and deviation --------------------------------------------------------------------

TEST(AimgStock, WorkpieceSummaryWordsAndLegend)
{
    // With no kind given, the drawing is of the workpiece, in the iso view, coloured by material.
    aimgt_run r = aimgt_stock_run(aimgt_flat(4, 3, 40));
    aimgt_out out = aimgt_draw(r, aimgt_opts(nullptr));
    ASSERT_EQ(out.ok, 1) << out.err;
    EXPECT_EQ(out.json.rfind("{\"kind\":\"workpiece\",\"of\":\"run r1\",\"view\":\"iso\",\"color_by\":\"material\","
                             "\"material\":\"AW-6061\",\"blank_box_mm\":{\"lo\":[0.00,0.00,0.00],\"hi\":[4.00,3.00,"
                             "40.00]},\"height_mm\":40.00,\"machined_top_pct\":0.0,\"deepest_below_top_mm\":0.000}",
                             0),
              0u)
        << out.json;
    EXPECT_EQ(out.words, "The workpiece (run r1), iso view: AW-6061 blank 40.0 mm high; 0 % of its top machined, the "
                         "deepest surface 0.00 mm below the top (nothing cut yet).");

    aimgt_scene cut = aimgt_flat(4, 3, 40);
    // Cell 5 is cut 8.5 mm below the 40 mm top. Cell 6 keeps its height but has a line tag.
    // Machined counts 2 of 12 cells, 16.7 %, so a tagged cell counts even at full height.
    cut.top[5] = 31.5f;
    cut.line[5] = 12;
    cut.line[6] = 0x400000 | 7;   // the tag's high bits are not the line
    out = aimgt_draw(aimgt_stock_run(cut), aimgt_opts("workpiece", "line", "front"));
    ASSERT_EQ(out.ok, 1) << out.err;
    EXPECT_NE(out.json.find("\"color_by\":\"line\""), std::string::npos);
    // The lines that cut are listed sorted, with the tag's high bits masked off: [7, 12].
    EXPECT_NE(out.json.find("\"machined_top_pct\":16.7,\"deepest_below_top_mm\":8.500,\"lines_that_cut\":[7,12]}"),
              std::string::npos)
        << out.json;
}

TEST(AimgStock, TableAndHeightColours)
{
    // Heights 2.5 mm apart on 1 mm cells never join as one surface, so every top face is flat.
    aimgt_scene s = aimgt_flat(4, 3, 0);
    // Heights run from 1 to 28.5 mm in 2.5 mm steps.
    for (int i = 0; i < 12; i++) s.top[i] = 2.5f * i + 1;
    aimgt_run r = aimgt_stock_run(s);
    aimgt_out top = aimgt_draw(r, aimgt_opts("workpiece", "height", "top"));
    aimgt_out iso = aimgt_draw(r, aimgt_opts("workpiece", "height", "iso"));
    ASSERT_EQ(top.ok, 1) << top.err;
    ASSERT_EQ(iso.ok, 1) << iso.err;
    aimgt_file ft(top.png), fi(iso.png);
    // The table's colour never shows in the top view, but does show in the iso view, within a
    // tolerance of 12.
    EXPECT_EQ(ft.count(0xD3D8DE), 0);
    EXPECT_GT(fi.count(0xD3D8DE, 12), 1000);
    // Seen from above a flat face is lit by 0.34 + 0.56 (L . n) + 0.2.
    double L = 0.72 / sqrt(0.35 * 0.35 + 0.6 * 0.6 + 0.72 * 0.72), k = 0.34 + 0.56 * L + 0.2;
    std::vector<int32_t> want;
    // The ramp goes from 0 at the lowest cell to 1 at the highest: cell i sits at 2.5 i / 27.5.
    for (int i = 0; i < 12; i++) want.push_back(img_shade(img_ramp((2.5 * i) / (2.5 * 11)), k));
    std::vector<long> got = ft.counts(want);
    for (int i = 0; i < 12; i++) EXPECT_GT(got[i], 500) << "cell " << i;
}

TEST(AimgStock, DeviationCountsSharesAndWords)
{
    aimgt_scene s = aimgt_flat(2, 2, 40);
    // 0.02 is within tolerance. -0.3 is cut into the part. NaN is not compared. -infinity marks a
    // design wall, counted apart and left out of the shares.
    s.dev = {0.02f, -0.3f, NAN, -INFINITY};
    s.line = {0, 9, 0, 0};
    aimgt_run r = aimgt_stock_run(s);
    // The summary's part_comparison is passed on as run_comparison.
    r.summary = "{\"part_comparison\":{\"max_mm\":0.3}}";
    aimg_opts_t o = aimgt_opts("deviation");
    o.tol = 0.1;
    aimgt_out out = aimgt_draw(r, o);
    ASSERT_EQ(out.ok, 1) << out.err;
    // The worst spot is reported at its cell centre: cell 1 of a 2-wide grid is column 1, row 0,
    // at (1.5, 0.5), with its line tag 9.
    EXPECT_EQ(out.json,
              "{\"kind\":\"deviation\",\"of\":\"run r1\",\"tolerance_mm\":0.1000,\"cells_compared\":2,"
              "\"design_wall_cells\":1,\"within_pct\":50.00,\"material_left_pct\":0.00,\"cut_into_pct\":50.00,"
              "\"worst_cut_into\":[{\"mm\":0.3000,\"line\":9,\"at_mm\":[1.50,0.50]}],\"most_material_left\":[],"
              "\"run_comparison\":{\"max_mm\":0.3}}");
    EXPECT_EQ(out.words, "Deviation of run r1 from the design part (tolerance +/-0.100 mm): 50.0 % within, 0.0 % "
                         "material left, 50.0 % cut into the part. Cut into the part by up to 0.300 mm (line 9).");
    aimgt_file f(out.png);
    // The within-tolerance colour fills most of the picture, compared with a tolerance of 2.
    EXPECT_GT(f.count(0x4DAF62, 2), 1000);
    EXPECT_GT(f.count(0xB4C2B8), 0);   // the design wall in the legend
}

TEST(AimgStock, ToleranceEdgesAndScale)
{
    struct {
        float dev[4];
        double tol;
        const char *shares;
    } cases[] = {
        // Stored as float32, 0.05 lies above the double 0.05 and still counts as within.
        {{0.05f, -0.05f, 0.2f, -0.2f}, 0.05,
         "\"within_pct\":50.00,\"material_left_pct\":25.00,\"cut_into_pct\":25.00"},
        {{NAN, NAN, NAN, NAN}, 0.05, "\"cells_compared\":0,\"design_wall_cells\":0,\"within_pct\":0.00,"
                                     "\"material_left_pct\":0.00,\"cut_into_pct\":0.00"},
    };
    // Positive deviations count as material left and negative ones as cut into. With nothing
    // compared every share is 0 rather than undefined.
    for (auto &c : cases) {
        aimgt_scene s = aimgt_flat(2, 2, 40);
        s.dev.assign(c.dev, c.dev + 4);
        aimg_opts_t o = aimgt_opts("deviation");
        o.tol = c.tol;
        aimgt_out out = aimgt_draw(aimgt_stock_run(s), o);
        ASSERT_EQ(out.ok, 1) << out.err;
        EXPECT_NE(out.json.find(c.shares), std::string::npos) << out.json;
    }
    // A deviation between tolerance and scale takes a blend of the two blues. One past the scale
    // takes the darkest red. NaN gives no colour.
    EXPECT_EQ(aimg::dev_color(0.1, 0.05, 0.25), img_mix(0xA9C9F1, 0x08519C, 0.25));
    EXPECT_EQ(aimg::dev_color(-3, 0.05, 2.0), 0xA50F15);
    EXPECT_EQ(aimg::dev_color(NAN, 0.05, 2.0), IMG_NONE);
}

TEST(AimgStock, WorstSpotsKeepTheirDistance)
{
    // A single row of 40 cells. The spots are reported in order of how bad they are.
    aimgt_scene s = aimgt_flat(40, 1, 40);
    s.dev.assign(40, 0);
    s.dev[0] = -1.0f;
    s.dev[2] = -0.9f;    // closer than 5 cells to the worst: dropped
    s.dev[30] = -0.5f;   // far away: taken
    aimgt_out out = aimgt_draw(aimgt_stock_run(s), aimgt_opts("deviation"));
    ASSERT_EQ(out.ok, 1) << out.err;
    size_t a = out.json.find("\"worst_cut_into\":["), b = out.json.find("],\"most_material_left\"");
    std::string spots = out.json.substr(a, b - a);
    // The reported mm is the magnitude of the cut. Cells 0 and 30 are placed at their centres, 0.5
    // and 30.5.
    EXPECT_EQ(spots, "\"worst_cut_into\":[{\"mm\":1.0000,\"line\":0,\"at_mm\":[0.50,0.50]},"
                     "{\"mm\":0.5000,\"line\":0,\"at_mm\":[30.50,0.50]}");
}

// ---- toolpath and profile -----------------------------------------------------------------------

TEST(AimgPath, LargestValueAndRange)
{
    // A square of three 10 mm legs at a height of 5. The times 10..13 are read from start 10.
    aimgt_run r;
    r.samples = {aimgt_sample(10, 0, 0, 5, 300, 0, 1), aimgt_sample(11, 10, 0, 5, 800, 0, 2),
                 aimgt_sample(12, 10, 10, 5, 800, 0, 3), aimgt_sample(13, 0, 10, 5, 200, 0, 4)};
    r.start = 10;
    aimgt_out out = aimgt_draw(r, aimgt_opts("toolpath"));
    ASSERT_EQ(out.ok, 1) << out.err;
    EXPECT_EQ(out.json, "{\"kind\":\"toolpath\",\"of\":\"run r1\",\"view\":\"top\",\"color_by\":\"feed\","
                        "\"samples\":4,\"path_mm\":30.0,\"time_s\":3.00,\"cutting_s\":0.00,\"range\":[0,800],"
                        "\"max\":{\"value\":800,\"unit\":\"mm/min\",\"line\":2,\"at_mm\":[10.000,0.000,5.000],"
                        "\"t_s\":1.000}}");
    EXPECT_EQ(out.words, "The toolpath of run r1 (top view, coloured by feed): 30 mm of path, cutting 0.0 of 3.0 s; "
                         "feed 0..800 mm/min, the highest 800 mm/min at line 2 (X 10.00 Y 0.00 Z 5.00, 1.00 s).");
    // An unknown view for a toolpath gives the iso view. When every force is 0 the range is
    // widened to [0, 1].
    out = aimgt_draw(r, aimgt_opts("toolpath", "force", "side"));
    ASSERT_EQ(out.ok, 1) << out.err;
    EXPECT_NE(out.json.find("\"view\":\"iso\",\"color_by\":\"force\""), std::string::npos);
    EXPECT_NE(out.json.find("\"range\":[0,1]}"), std::string::npos) << out.json;
    // A constant Z keeps its range as [5, 5].
    out = aimgt_draw(r, aimgt_opts("toolpath", "z"));
    EXPECT_NE(out.json.find("\"range\":[5,5]"), std::string::npos) << out.json;
}

TEST(AimgPath, LimitColoursNeedTheLineMaps)
{
    aimgt_run r;
    for (int i = 0; i < 40; i++) r.samples.push_back(aimgt_sample(i, (float)(i % 2) * 50, (float)i, 0, 500, 5, 1));
    r.profile = "{\"max_line\":2,\"per_line\":[{\"line\":1,\"kind\":\"feed\",\"limit\":\"corner\"}]}";
    // max_line 2 lets the limit colours be mapped onto the path's lines. With max_line 0 the path
    // cannot be coloured by limit.
    aimgt_out mapped = aimgt_draw(r, aimgt_opts("toolpath", "limit"));
    r.profile = "{\"max_line\":0,\"per_line\":[{\"line\":1,\"kind\":\"feed\",\"limit\":\"corner\"}]}";
    aimgt_out unmapped = aimgt_draw(r, aimgt_opts("toolpath", "limit"));
    ASSERT_EQ(mapped.ok, 1) << mapped.err;
    ASSERT_EQ(unmapped.ok, 1) << unmapped.err;
    // When colouring by limit, the JSON has no largest value.
    EXPECT_EQ(mapped.json.find("\"max\""), std::string::npos);
    aimgt_file fm(mapped.png), fu(unmapped.png);
    // The legend's swatch is 18 x 10 pixels; the path adds many more in the mapped picture.
    EXPECT_GT(fm.count(0xF28E2B), 1000);
    // Without the maps the corner colour is only in the legend swatch, at most 180 pixels, and the
    // path takes the other colour.
    EXPECT_LE(fu.count(0xF28E2B), 180);
    EXPECT_GT(fu.count(0x2E9E5B), 1000);
}

TEST(AimgPath, ProfileRowsAndReasons)
{
    std::string per;
    for (int i = 1; i <= 50; i++)
        per += (i > 1 ? "," : "") + std::string("{\"line\":") + std::to_string(i) + ",\"t_s\":" +
               std::to_string(100 - i) + ",\"kind\":\"feed\",\"f_prog\":1000,\"f_reach\":500,\"limit\":\"corner\"}";
    aimgt_run r;
    r.profile = "{\"total_s\":4000,\"per_line\":[" + per + "]}";
    // Each code excerpt is trimmed of its leading tab and spaces and its trailing carriage return.
    r.program = "G0 X0\n\t  G1 X5 F1000\r\n";
    struct {
        int top, rows;
    } cases[] = {{41, 40}, {-5, 15}, {3, 3}};
    for (auto &c : cases) {
        aimg_opts_t o = aimgt_opts("profile");
        o.top = c.top;
        aimgt_out out = aimgt_draw(r, o);
        ASSERT_EQ(out.ok, 1) << out.err;
        size_t rows = 0;
        // Counts the rows in the JSON, moving one past each hit.
        for (size_t at = 0; (at = out.json.find("{\"line\":", at)) != std::string::npos; at++) rows++;
        EXPECT_EQ(rows, (size_t)c.rows) << c.top;
    }
    aimg_opts_t o = aimgt_opts("profile");
    o.top = 2;
    aimgt_out out = aimgt_draw(r, o);
    // shown_s adds the two slowest lines, 99 + 98 = 197 s. Of 4000 s that is 4.9 %, printed as 5
    // %.
    EXPECT_EQ(out.json, "{\"kind\":\"profile\",\"of\":\"run r1\",\"total_s\":4000.000,\"shown_s\":197.000,\"lines\":["
                        "{\"line\":1,\"t_s\":99.0000,\"kind\":\"feed\",\"f_prog\":1000,\"f_reach\":500,\"limit\":"
                        "\"corner\",\"code\":\"G0 X0\"},{\"line\":2,\"t_s\":98.0000,\"kind\":\"feed\",\"f_prog\":1000,"
                        "\"f_reach\":500,\"limit\":\"corner\",\"code\":\"G1 X5 F1000\"}]}");
    EXPECT_EQ(out.words, "The 2 slowest lines of run r1 take 197.0 of 4000.0 s (5 %); the slowest is line 1 (99.00 s, "
                         "feed, feed limited by corner).");

    struct {
        const char *kind;
        double f_reach;
        int limit;
        const char *reason;
    } reasons[] = {{"feed", 970, 2, "F1000 reached 970: corner"},
                   {"feed", 990, 2, ""},
                   {"rapid", 100, 9, "rapid"},
                   {"", 1000, 0, "no motion"}};
    for (auto &c : reasons) {
        // A row with programmed feed 1000. Only the kind, the limit code and the feed reached
        // change between cases.
        aimg_pline_t row = {3, c.limit, 1, 1000, c.f_reach, {}};
        snprintf(row.kind, sizeof row.kind, "%s", c.kind);
        char why[128];
        aimg::pline_reason(&row, why, sizeof why);
        // A feed that reached 970 gets a reason, but one that reached 990 gets none. A rapid line
        // gets "rapid" and a row with no kind gets "no motion".
        EXPECT_STREQ(why, c.reason) << c.kind << " " << c.f_reach;
    }
}

// ---- timeline and comparison --------------------------------------------------------------------

TEST(AimgTime, ComparisonChangesAndColours)
{
    // Two runs compared on their summaries alone. The first run is A and the second is B.
    aimgt_run a, b;
    a.name = "run r1";
    b.name = "run r2";
    a.summary = "{\"simulated_time_s\":20,\"material_removed_mm3\":50}";
    b.summary = "{\"simulated_time_s\":25,\"material_removed_mm3\":60}";
    aimgt_out out = aimgt_draw(a, aimgt_opts("comparison"), &b);
    ASSERT_EQ(out.ok, 1) << out.err;
    // change_pct is (B - A) / A: (25 - 20) / 20 = 25 % for machine time, and (60 - 50) / 50 = 20 %
    // for material removed.
    EXPECT_NE(out.json.find("{\"name\":\"machine time\",\"unit\":\"s\",\"a\":20,\"b\":25,\"change_pct\":25.00}"),
              std::string::npos)
        << out.json;
    EXPECT_NE(out.json.find("\"a\":50,\"b\":60,\"change_pct\":20.00}]}"), std::string::npos) << out.json;
    // Peaks missing from both summaries are shown as 0 -> 0.
    EXPECT_EQ(out.words, "run r1 (A) against run r2 (B): machine time 20.00 -> 25.00 s (+25.0 %), peak cutting force "
                         "0 -> 0 N, peak chatter margin 0.00 -> 0.00, material removed 50.0 -> 60.0 mm\xC2\xB3.");
    aimgt_file f(out.png);
    // A longer machine time is drawn as worse, in red. More material removed is drawn as better,
    // in green.
    EXPECT_GT(f.count(0xC0392B), 10);   // worse: the machine time
    EXPECT_GT(f.count(0x2E8B45), 10);   // better: the material removed
}

TEST(AimgTime, TimelineStripsAndFirstCollision)
{
    aimgt_run r;
    // Fifty curve points 0.2 s apart, so the span ends at 49 * 0.2 = 9.8 s. The force repeats
    // 0..6, and its peak is first reached at i = 6, that is 1.2 s.
    for (int i = 0; i < 50; i++) r.curves.push_back({(float)i * 0.2f, 500, 9000, 20, (float)(i % 7), 100, 12, 0.4f});
    r.samples = {aimgt_sample(0, 0, 0, 0, 500, 1, 3)};
    r.summary = "{\"issues\":[]}";
    aimgt_out four = aimgt_draw(r, aimgt_opts("timeline"));
    ASSERT_EQ(four.ok, 1) << four.err;
    EXPECT_EQ(four.json, "{\"kind\":\"timeline\",\"of\":\"run r1\",\"span_s\":[0.000,9.800],\"peaks\":{"
                         "\"cutting_force_n\":{\"max\":6,\"t_s\":1.200},\"spindle_load_pct\":{\"max\":20,\"t_s\":0.000},"
                         "\"feed_mm_min\":{\"max\":500,\"t_s\":0.000},\"chatter_margin\":{\"max\":0.4,\"t_s\":0.000}}}");
    EXPECT_EQ(four.words, "run r1 over 9.8 s: cutting force up to 6 N (at 1.2 s), spindle load up to 20 % (0.0 s), "
                          "feed up to 500 mm/min, chatter margin up to 0.40 (below 1: stable).");
    aimgt_file f4(four.png);
    // With a single sample there are no line strips, so their colour is absent.
    EXPECT_EQ(f4.count(0x2E9E5B), 0);
    // 120 more samples run to 12 s, which extends the span, and their lines change every 20
    // samples.
    for (int i = 1; i <= 120; i++) r.samples.push_back(aimgt_sample(i * 0.1f, 1, 0, 0, 500, 1, 1 + i / 20 % 3));
    aimgt_out five = aimgt_draw(r, aimgt_opts("timeline"));
    EXPECT_NE(five.json.find("\"span_s\":[0.000,12.000]"), std::string::npos) << five.json;
    aimgt_file f5(five.png);
    EXPECT_GT(f5.count(0x2E9E5B, 40), 50);

    r.summary = "{\"issues\":[\"2 collision(s): X, 4.0 s\"]}";
    aimgt_out one = aimgt_draw(r, aimgt_opts("timeline"));
    // The extra entries are one whose time cannot be read and one without a count before
    // "collision(s)". The picture comes out the same as with "X, 4.0 s" alone, so only that entry
    // is drawn.
    r.summary = "{\"issues\":[\"2 collision(s): bad, soon\",\"2 collision(s): X, 4.0 s\",\"collision(s): Y, 8 s\"]}";
    aimgt_out two = aimgt_draw(r, aimgt_opts("timeline"));
    EXPECT_TRUE(one.png != five.png);
    EXPECT_TRUE(one.png == two.png);
}

// ---- every kind ---------------------------------------------------------------------------------

TEST(Aimg, EveryKindIsDeterministicAndValid)
{
    // One cut cell and a small deviation everywhere, with one cell cut into, so every kind has
    // something to show.
    aimgt_scene s = aimgt_flat(6, 5, 40);
    s.top[7] = 30, s.line[7] = 4;
    s.dev.assign(30, 0.01f);
    s.dev[7] = -0.2f;
    s.extra = "";
    std::string scene = s.json();
    // The 9 characters replaced are "\"table\":{". Two fixture primitives are put in front of them
    // in the scene.
    scene.replace(scene.find("\"table\":{"), 9,
                  "\"fixture\":{\"prims\":[{\"box\":1,\"c\":[3,-4],\"half\":[5,1],\"h\":[0,20],\"part\":1},"
                  "{\"box\":0,\"c\":[-4,2],\"r\":2,\"h\":[0,10],\"part\":9}]},\"table\":{");
    aimgt_run a;
    a.scene = scene;
    a.samples = {aimgt_sample(0, -2, -2, 50, 0, 0, 1), aimgt_sample(1, 1, 1, 38, 300, 2, 2),
                 aimgt_sample(2, 5, 4, 38, 600, 4, 2), aimgt_sample(3, 5, 4, 50, 0, 0, 3)};
    a.curves = {{0, 300, 9000, 10, 2, 50, 8, 0.2f}, {1, 600, 9000, 30, 4, 90, 12, 1.3f}};
    a.profile = "{\"max_line\":3,\"total_s\":3,\"per_line\":[{\"line\":1,\"t_s\":1,\"kind\":\"rapid\"},"
                "{\"line\":2,\"t_s\":2,\"kind\":\"feed\",\"f_prog\":600,\"f_reach\":300,\"limit\":\"axis\"}]}";
    a.summary = "{\"simulated_time_s\":3,\"material_removed_mm3\":12,\"issues\":[]}";
    a.program = "G0 X0\nG1 X5 F600\nM30\n";
    // The second run is a copy under another name, so a comparison has two finished runs. It is
    // also passed to every other kind.
    aimgt_run b = a;
    b.name = "run r2";
    struct {
        const char *kind, *color, *view;
    } cases[] = {{"workpiece", "material", "iso"}, {"workpiece", "deviation", "right"}, {"deviation", "", ""},
                 {"toolpath", "limit", ""},        {"toolpath", "margin", "front"},     {"profile", "", ""},
                 {"timeline", "", ""},             {"comparison", "", ""}};
    for (auto &c : cases) {
        aimg_opts_t o = aimgt_opts(c.kind, c.color, c.view);
        o.path = true;
        // Drawing twice from the same inputs must give the same picture and summary, byte for
        // byte.
        aimgt_out one = aimgt_draw(a, o, &b), again = aimgt_draw(a, o, &b);
        ASSERT_EQ(one.ok, 1) << c.kind << ": " << one.err;
        EXPECT_EQ(one.png, again.png) << c.kind;
        EXPECT_EQ(one.json, again.json) << c.kind;
        char err[200];
        json_node *n = json_parse(one.json.c_str(), err, sizeof err);
        EXPECT_TRUE(n) << c.kind << ": " << err;
        json_free(n);
        aimgt_file f(one.png);
        EXPECT_TRUE(f.pngcheck()) << c.kind;
        // Every kind comes out at the default 960 x 640 size.
        EXPECT_EQ(f.pil("size"), "960 640\n") << c.kind;
    }
}

TEST(Aimg, TitlesFitWithoutSplittingCharacters)
{
    std::string name;
    // 400 bytes of two-byte characters, far wider than the 300 pixels allowed.
    for (int i = 0; i < 200; i++) name += "\xC3\xA9";   // e acute, two bytes each
    char out[600];
    // The title is cut at whole characters and ends in "...": the bytes before the dots are even
    // in number and the drawn width stays within 300.
    aimg::fit(out, sizeof out, name.c_str(), 2, 300);
    std::string s = out;
    ASSERT_GE(s.size(), 3u);
    EXPECT_EQ(s.substr(s.size() - 3), "...");
    EXPECT_EQ((s.size() - 3) % 2, 0u);
    EXPECT_LE(img_text_w(2, out), 300);
}
