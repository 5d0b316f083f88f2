// The CAM self-test's fixtures against hand-worked cases: program words and lines, arcs turned to
// lines, nests measured, PDF cross-reference tables (beside qpdf), the progress callback, the
// made-up parts' heights, the test meshes, and the measures of what 3D toolpaths left.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <string>

#include "cam/cam_cutter.h"
#include "cam/cam_dropcutter.h"
#include "cam/cam_import.h"
#include "cam/cam_mesh.h"
#include "cam/cam_nest.h"
#include "cam/cam_passes.h"
#include "cam/cam_path.h"
#include "cam/cam_region.h"
#include "cam/cam_tp.h"
#include "cam_cli/selftest_util.h"
#include "cli_run.h"
#include "inspect/pdf.h"

namespace {

// A toolpath of hand-made moves.
struct su_tp {
    cam_tp_t tp;
    su_tp() { cam_tp_init(&tp); }
    ~su_tp() { cam_tp_free(&tp); }
    void add(int kind, double x, double y, double z, int cw = 0, double cx = NAN, double cy = NAN)
    {
        if (tp.n == tp.cap) {
            tp.cap = tp.cap ? tp.cap * 2 : 16;
            tp.moves = (cam_move_t *)realloc(tp.moves, sizeof(cam_move_t) * tp.cap);
        }
        cam_move_t m = {};
        m.kind = (uint8_t)kind, m.cw = (uint8_t)cw, m.x = x, m.y = y, m.z = z, m.cx = cx, m.cy = cy, m.feed = 1000;
        tp.moves[tp.n++] = m;
    }
};

int su_feeds(const cam_tp_t *tp)
{
    int n = 0;
    for (int i = 0; i < tp->n; i++) n += tp->moves[i].kind == CAM_MOVE_FEED;
    return n;
}

double su_flat_plate(double, double) { return 0; }

std::string su_pdf()
{
    pdf_t *d = pdf_new(595, 842);
    pdf_text(d, 0, "inspection report", 72, 770, 12);
    pdf_page(d);
    pdf_text(d, 2, "page two", 72, 770, 10);
    size_t len = 0;
    uint8_t *bytes = pdf_finish(d, "report", "D:20260101000000Z", "kr5sim", "00ff", &len);
    std::string text(bytes ? (const char *)bytes : "", len);
    free(bytes);
    pdf_free(d);
    return text;
}

}   // namespace

TEST(SelftestFixtures, CountLinesTakesTheWordWholeOrBeforeABlank)
{
    EXPECT_EQ(count_lines("G1 Z-8\nG1 Z-8 F995\nG1 Z-80", "G1 Z-8"), 2);
    EXPECT_EQ(count_lines("T1 M6\nG0 X0\nT1 M6", "T1 M6"), 2);   // the last line needs no line feed
    EXPECT_EQ(count_lines("", "G0"), 0);
    EXPECT_EQ(count_lines(nullptr, "G0"), 0);
}

TEST(SelftestFixtures, WordsOfReadsOutsideCommentsWithinTheLength)
{
    struct {
        const char *line;
        size_t len;   // 0: the whole line
        int xy, z, m6, g53;
        double zval;   // NAN: no Z
    } cases[] = {
        {"G0 X1 (M6) M6", 0, 1, 0, 1, 0, NAN},
        {"G53 G0 Z0", 0, 0, 1, 0, 1, 0},
        {"G1 Z-8 Z-2 F100", 0, 0, 1, 0, 0, -2},   // the last Z wins
        {"G1 Z-8 ; Y5 M6", 0, 0, 1, 0, 0, -8},    // ";" ends the line
        {"(G53 (Z1) X2) M06 Y.5", 0, 1, 0, 1, 0, NAN},
        {"G1 X", 0, 0, 0, 0, 0, NAN},             // a letter at the end is no word
        {"G1 Zabc x1 M6.0", 0, 0, 0, 1, 0, NAN},
        {"G1 Z-12345", 6, 0, 1, 0, 0, -1},        // never read past the length
        {"", 0, 0, 0, 0, 0, NAN},
    };
    for (auto &c : cases) {
        uint8_t xy = 9, z = 9, m6 = 9, g53 = 9;
        double zval = 42;
        words_of(c.line, c.len ? c.len : strlen(c.line), &xy, &z, &m6, &g53, &zval);
        EXPECT_EQ(xy, c.xy) << c.line;
        EXPECT_EQ(z, c.z) << c.line;
        EXPECT_EQ(m6, c.m6) << c.line;
        EXPECT_EQ(g53, c.g53) << c.line;
        if (std::isnan(c.zval))
            EXPECT_TRUE(std::isnan(zval)) << c.line;
        else
            EXPECT_EQ(zval, c.zval) << c.line;
    }
}

TEST(SelftestFixtures, TpFlatTurnsHalfCirclesIntoChordsOfTheirSize)
{
    struct {
        double r;
        int feeds;
    } cases[] = {{10, 629}, {1, 112}};
    for (auto &c : cases) {
        su_tp src;
        src.add(CAM_MOVE_RAPID, c.r, 0, 5);
        src.add(CAM_MOVE_COMMENT, NAN, NAN, NAN);
        src.add(CAM_MOVE_ARC, -c.r, 0, 3, 0, 0, 0);   // counter-clockwise over the top, 2 mm down
        cam_tp_t flat;
        tp_flat(&src.tp, &flat);
        ASSERT_EQ(flat.n, 1 + c.feeds) << c.r;
        EXPECT_EQ(su_feeds(&flat), c.feeds);
        for (int i = 1; i < flat.n; i++) {
            const cam_move_t &m = flat.moves[i];
            EXPECT_NEAR(std::hypot(m.x, m.y), c.r, 1e-9);
            EXPECT_GE(m.y, -1e-9);
        }
        const cam_move_t &last = flat.moves[flat.n - 1];
        EXPECT_EQ(last.x, -c.r);
        EXPECT_EQ(last.y, 0);
        EXPECT_EQ(last.z, 3);
        int half = c.feeds / 2;   // Z runs down evenly
        EXPECT_NEAR(flat.moves[half].z, 5 - 2.0 * half / c.feeds, 1e-12);
        cam_tp_free(&flat);
    }
}

TEST(SelftestFixtures, TpFlatClockwiseFullTurnsAndArcsFromNowhere)
{
    su_tp src;
    src.add(CAM_MOVE_ARC, 5, 0, NAN, 0, 0, 0);   // start unknown: one straight feed
    src.add(CAM_MOVE_LINE, NAN, NAN, NAN);
    src.add(CAM_MOVE_ARC, 5, 0, NAN, 1, 0, 0);   // from (5, 0) back to it: a whole turn, clockwise
    cam_tp_t flat;
    tp_flat(&src.tp, &flat);
    ASSERT_GT(flat.n, 2);
    EXPECT_EQ(flat.moves[0].kind, CAM_MOVE_FEED);
    EXPECT_EQ(flat.moves[0].x, 5);
    EXPECT_LT(flat.moves[1].y, 0);   // clockwise from (5, 0) goes down first
    double chord = std::fmin(std::sqrt(8e-4 * 5), 0.05);
    EXPECT_EQ(flat.n - 1, (int)std::ceil(2 * M_PI * 5 / chord));
    EXPECT_EQ(flat.moves[flat.n - 1].x, 5);
    cam_tp_free(&flat);
}

TEST(SelftestFixtures, NestCheckMeasuresOverlapAndReachPastTheMargin)
{
    cam_paths_t square, region;
    cam_paths_init(&square);
    rect(&square, 0, 10, 10);
    char err[300];
    ASSERT_TRUE(cam_region(&square, 1, nullptr, 1, 0, &region, err, sizeof err)) << err;
    cam_nest_part_t part = {&region, 2, 1};
    cam_nest_place_t places[2] = {{0, 0, 0, 0, 0, -1}, {0, 1, 0, 9, 0, -1}};
    cam_nest_t nest = {};
    nest.places = places;
    nest.n = 2;
    cam_nest_params_t params = {};
    params.x1 = params.y1 = 100;
    double overlap = -1, reach = -1;
    nest_check(&part, 1, &params, &nest, &overlap, &reach);
    EXPECT_NEAR(overlap, 10, 1e-6);
    EXPECT_EQ(reach, 0);

    // 2 mm apart with a gap of 2: just touching grown; a margin of 1 passed by 1 at the left.
    places[1].x = 12;
    params.gap = 2;
    params.margin = 1;
    nest_check(&part, 1, &params, &nest, &overlap, &reach);
    EXPECT_LT(overlap, 1e-6);
    EXPECT_NEAR(reach, 1, 1e-9);

    // A copy turned a quarter about its origin lies left of it: -10..0 in X.
    places[1] = {0, 1, 1, 50, 50, -1};
    places[0].x = 45;
    places[0].y = 45;
    params.gap = 0;
    params.margin = 0;
    nest_check(&part, 1, &params, &nest, &overlap, &reach);
    EXPECT_NEAR(overlap, 25, 1e-6);
    cam_paths_free(&square);
    cam_paths_free(&region);
}

TEST(SelftestFixtures, PdfXrefOkAcceptsTheWritersFilesAndRefusesDamagedOnes)
{
    std::string good = su_pdf();
    int objects = -1;
    ASSERT_EQ(pdf_xref_ok(good.data(), good.size(), &objects), 1);
    EXPECT_GT(objects, 4);

    std::string no_lf = good.substr(0, good.size() - 1);
    std::string first = good;
    size_t at = first.rfind("xref\n0 ");
    ASSERT_NE(at, std::string::npos);
    first[at + 5] = '1';
    std::string off = good;
    size_t entry = off.find(" 00000 n \n", at);   // object 1's entry: its offset one byte on
    ASSERT_NE(entry, std::string::npos);
    int digit = (int)entry - 1;
    while (off[digit] == '9') off[digit--] = '0';
    off[digit]++;
    std::string garbage(64, 'x');
    for (const std::string *bad : {&no_lf, &first, &off, &garbage}) {
        objects = -1;
        EXPECT_EQ(pdf_xref_ok(bad->data(), bad->size(), &objects), 0);
        EXPECT_EQ(objects, 0);
    }
    // Every prefix of the file is refused without reading past its end.
    for (size_t n = 0; n < good.size(); n += 97) EXPECT_EQ(pdf_xref_ok(good.data(), n, nullptr), 0) << n;
}

TEST(SelftestFixtures, PdfXrefOkAgreesWithQpdf)
{
    bool have = false;
    cli_sh("qpdf --version >/dev/null 2>&1", &have);
    if (!have) GTEST_SKIP() << "qpdf is not installed";
    // (A file without its last line feed qpdf lets through, as PDF readers do: the writer's own
    // files always end with one.)
    std::string good = su_pdf();
    std::string off = good, first = good;
    size_t table = good.rfind("xref\n0 ");
    size_t entry = off.find(" 00000 n \n", table);
    off[entry - 1] = off[entry - 1] == '9' ? '8' : (char)(off[entry - 1] + 1);
    first[table + 5] = '1';
    std::string dir = cli_tmpdir();
    for (const std::string *pdf : {&good, &off, &first}) {
        cli_write(dir + "/r.pdf", *pdf);
        bool clean = false;
        cli_sh("qpdf --check " + dir + "/r.pdf >/dev/null 2>&1", &clean);
        EXPECT_EQ(clean, pdf_xref_ok(pdf->data(), pdf->size(), nullptr) == 1);
    }
    remove((dir + "/r.pdf").c_str());
    rmdir(dir.c_str());
}

TEST(SelftestFixtures, JobProgressListsEachCallAndCancelsAtItsIndex)
{
    job_progress_t p = {};
    const char *ops[] = {"face", "pocket", "pocket", ""};
    for (int i = 0; i < 4; i++) job_progress(&p, i, 3, ops[i]);
    EXPECT_EQ(p.calls, 4);
    EXPECT_STREQ(p.text, "0/3 face, 1/3 pocket, 2/3 pocket, 3/3 -");

    std::atomic<int32_t> cancel{0};
    job_progress_t q = {};
    q.cancel_at = 1;
    q.cancel = &cancel;
    job_progress(&q, 0, 3, "face");
    EXPECT_EQ(cancel.load(), 0);
    job_progress(&q, 1, 3, "pocket");
    EXPECT_EQ(cancel.load(), 1);

    job_progress_t many = {};
    for (int i = 0; i < 100; i++) job_progress(&many, i, 100, "contour");
    EXPECT_EQ(many.calls, 100);
    EXPECT_EQ(strlen(many.text), sizeof many.text - 1);
}

TEST(SelftestFixtures, MadeUpPartsHaveTheirHeights)
{
    struct {
        double (*h)(double, double);
        const char *name;
        double x, y, z;
    } cases[] = {
        {gr_top, "gr_top", 35, 32, -2.6},   // the bottom of the second groove
        {gr_top, "gr_top", 65, 32, 0},
        {gr_top, "gr_top", 35, 20, -1.5},
        {gr_top, "gr_top", 85, 52, -2},     // the strip's ridge line
        {gr_top, "gr_top", 121, 30, -INFINITY},
        {ribs_h, "ribs_h", 0, 0, -6},
        {ribs_h, "ribs_h", 2.5, 0, 0},      // a rib
        {ribs_h, "ribs_h", 7.9, 0, 0},
        {ribs_h, "ribs_h", 12.5, 0, 0},
        {if_top, "if_top", 5, 35, 0},
        {if_top, "if_top", 30, 20, -5.96},  // the floor's ridge
        {if_top, "if_top", 50, 20, 0},      // the leaning wall's top
        {if_top, "if_top", 80, 25, -4},     // the elliptical pocket
        {if_top, "if_top", 105, 45, -20},   // the hole's middle
        {if_top, "if_top", -1, 5, -INFINITY},
        {fillet_h, "fillet_h", 0, 0, 0},
        {fillet_h, "fillet_h", 8, 0, 0},
        {fillet_h, "fillet_h", 30, 30, -5},
    };
    for (auto &c : cases) {
        double z = c.h(c.x, c.y);
        if (std::isinf(c.z))
            EXPECT_EQ(z, c.z) << c.name << " at " << c.x << ", " << c.y;
        else
            EXPECT_NEAR(z, c.z, 1e-9) << c.name << " at " << c.x << ", " << c.y;
    }
    EXPECT_EQ(gr_top(65, 32), 0);
    // 10 degrees of draft: half a millimetre out from the boss's edge, 0.5 / tan 10 deg down.
    EXPECT_NEAR(fillet_h(8.5, 0), -0.5 / std::tan(10 * M_PI / 180), 1e-9);
    EXPECT_NEAR(gr_cut(0, 5, 1, 0, 0, 10, 0, 2, 45), -1, 1e-12);
    EXPECT_NEAR(gr_cut(-0.5, 5, 1, 0, 0, 10, 0, 2, 45), -1, 1e-12);
    EXPECT_NEAR(gr_cut(-3, 5, 1, 0, 0, 10, 0, 2, 45), -3, 1e-12);
}

TEST(SelftestFixtures, DomeMeshClosesThePlateRoundItsLastRingAtZ0)
{
    cam_mesh_t m;
    ASSERT_TRUE(dome_mesh(&m, 128, 32));
    ASSERT_EQ(m.nv, 1 + 32 * 128 + 4);
    for (int k = 0; k < 128; k++) EXPECT_EQ(m.vertices[3 * (1 + 31 * 128 + k) + 2], 0.0) << k;
    EXPECT_EQ(m.vertices[2], 20);
    EXPECT_EQ(m.nt, 128 + 2 * 128 * 31 + 128 + 4);   // a second triangle where each side's corner turns
    for (int i = 0; i < 3 * m.nt; i++) ASSERT_TRUE(m.triangles[i] >= 0 && m.triangles[i] < m.nv);
    // The plate is whole: a needle finds the dome's top and the plate's corners.
    cam_dc_t dc;
    char err[800];
    ASSERT_TRUE(cam_dc_build(&dc, &m, err, sizeof err, 0)) << err;
    cam_cutter_t needle;
    ASSERT_TRUE(cam_cutter(&needle, CAM_CUT_FLAT, err, sizeof err, 0.002, 0, 0));
    EXPECT_NEAR(cam_dc_drop(&dc, &needle, 0, 0, -INFINITY), 20, 1e-3);
    for (double x : {-29.0, 29.0})
        for (double y : {-29.0, 0.5, 29.0}) EXPECT_NEAR(cam_dc_drop(&dc, &needle, x, y, -INFINITY), 0, 1e-9) << x << " " << y;
    cam_dc_free(&dc);
    cam_mesh_free(&m);
    EXPECT_FALSE(dome_mesh(&m, 2, 4));
    EXPECT_EQ(m.nv, 0);
}

TEST(SelftestFixtures, FieldMeshIsAGridOfTheFunctionsHeights)
{
    cam_mesh_t m;
    ASSERT_TRUE(field_mesh(&m, fillet_h, 5));
    EXPECT_EQ(m.nv, 25);
    EXPECT_EQ(m.nt, 32);
    EXPECT_EQ(m.vertices[0], -20);
    EXPECT_EQ(m.vertices[1], -20);
    EXPECT_EQ(m.vertices[2], -5);
    EXPECT_EQ(m.vertices[3 * 12 + 2], 0);   // the middle, on the boss
    EXPECT_EQ(m.vertices[3 * 24], 20);
    cam_mesh_free(&m);
}

TEST(SelftestFixtures, DomeIntoMeasuresReachIntoTheDomeAndPastTheArea)
{
    const double area[4] = {-5, -5, 5, 5};
    double past = -1;
    {
        su_tp t;
        EXPECT_EQ(dome_into(&t.tp, area, &past, 1, 0), -1e9);
        EXPECT_EQ(past, 0);
    }
    su_tp t;
    t.add(CAM_MOVE_RAPID, 0, NAN, 30);   // Y unknown yet: not measured
    t.add(CAM_MOVE_RAPID, NAN, 0, NAN);
    t.add(CAM_MOVE_FEED, 0, 0, 19);     // a 1 mm ball 1 deep at the apex
    t.add(CAM_MOVE_FEED, 7, 0, 19);     // 2 past the area's edge
    EXPECT_NEAR(dome_into(&t.tp, area, &past, 1, 0), 1, 1e-9);
    EXPECT_NEAR(past, 2, 1e-9);
    // A flat end of radius 1 at the apex 0.5 down, with 0.2 to leave: 0.7.
    su_tp f;
    f.add(CAM_MOVE_RAPID, 0, 0, 30);
    f.add(CAM_MOVE_FEED, 0, 0, 19.5);
    EXPECT_NEAR(dome_into(&f.tp, area, &past, -1, 0.2), 0.7, 1e-9);
    EXPECT_EQ(past, 0);
    // Far off the dome but under the plate's top.
    su_tp u;
    u.add(CAM_MOVE_RAPID, 25, 25, 5);
    u.add(CAM_MOVE_RAPID, 25, 25, -0.5);
    EXPECT_NEAR(dome_into(&u.tp, area, &past, 1, 0), 0.5, 1e-9);
}

TEST(SelftestFixtures, BossIntoFollowsABallRoundTheFoot)
{
    cam_lines3_t lines = {};
    double lo, hi, len;
    EXPECT_EQ(boss_into(&lines, &lo, &hi, &len, 1.5), -1e9);
    EXPECT_TRUE(std::isnan(lo) && std::isnan(hi));
    EXPECT_EQ(len, 0);
    cam_line3_t line = {};
    ASSERT_TRUE(cam_line3_add(&line, -5, -6.5, 0) && cam_line3_add(&line, 5, -6.5, 0) &&
                cam_line3_add(&line, 5, -6.5, 5));
    lines.lines = &line;
    lines.count = 1;
    double reach = boss_into(&lines, &lo, &hi, &len, 1.5);
    EXPECT_NEAR(reach, 0, 1e-9);   // touching the wall along the foot, then up clear of it
    EXPECT_NEAR(lo, 1.5, 1e-9);
    EXPECT_NEAR(hi, 1.5, 1e-9);
    EXPECT_NEAR(len, 15, 1e-9);
    line.pts[1][1] = -6;   // half a millimetre into the wall
    EXPECT_NEAR(boss_into(&lines, &lo, &hi, &len, 1.5), 0.5, 1e-9);
    free(line.pts);
}

TEST(SelftestFixtures, BallAtStampsTheBallsUnderside)
{
    const int n = 41;
    float grid[n * n];
    for (float &g : grid) g = 10;
    ball_at(grid, n, n, -1, -1, 0.5, 0, 0, 2);   // cell 20, 20 is (0, 0)
    EXPECT_EQ(grid[20 * n + 20], 2.0f);
    EXPECT_NEAR(grid[20 * n + 26], 2 + 0.5 - std::sqrt(0.25 - 0.09), 1e-6);
    EXPECT_EQ(grid[20 * n + 31], 10.0f);   // 0.55 off: outside the ball
    ball_at(grid, n, n, -1, -1, 0.5, 0, 0, 5);   // higher: nothing lowered
    EXPECT_EQ(grid[20 * n + 20], 2.0f);
    ball_at(grid, n, n, -1, -1, 0.5, 1e300, -1e300, 0);   // far off the grid
    ball_at(grid, n, n, -1, -1, 0.5, NAN, 0, 0);
    EXPECT_EQ(grid[0], 10.0f);
}

TEST(SelftestFixtures, RidgeLeftGivesTheScallopBetweenParallelPasses)
{
    cam_mesh_t m;
    ASSERT_TRUE(field_mesh(&m, su_flat_plate, 3));
    cam_dc_t dc;
    char err[800];
    ASSERT_TRUE(cam_dc_build(&dc, &m, err, sizeof err, 0)) << err;
    cam_cutter_t ball;
    ASSERT_TRUE(cam_cutter(&ball, CAM_CUT_BALL, err, sizeof err, 2, 0, 0));
    su_tp t;
    t.add(CAM_MOVE_RAPID, -5, -5, 5);
    for (int k = 0; k <= 20; k++) {   // zigzag 0.5 apart, turning outside the area
        double y = -5 + 0.5 * k, from = k % 2 ? 5 : -5;
        t.add(CAM_MOVE_FEED, from, y, 0);
        t.add(CAM_MOVE_FEED, -from, y, 0);
    }
    const double area[4] = {-3, -3, 3, 3};
    double gouge = -1, where[3] = {-1, -1, -1};
    double left = ridge_left(&t.tp, &dc, &ball, area, &gouge, where);
    EXPECT_NEAR(left, 1 - std::sqrt(1 - 0.25 * 0.25), 1e-4);   // a 1 mm ball 0.5 apart
    EXPECT_NEAR(fmod(where[1] + 5, 0.5), 0.25, 1e-6);           // midway between two passes
    EXPECT_NEAR(where[2], 0, 1e-6);
    EXPECT_NEAR(gouge, 0, 1e-6);

    const double none[4] = {3, 3, -3, -3};
    EXPECT_EQ(ridge_left(&t.tp, &dc, &ball, none, &gouge, where), 99);
    EXPECT_EQ(gouge, 99);
    cam_dc_free(&dc);
    cam_mesh_free(&m);
}

TEST(SelftestFixtures, ShapeOfSaysWhatIsWrongAndLeavesTheShapeEmpty)
{
    cam_shape_t shape;
    char err[800];
    EXPECT_EQ(shape_of("{bad", &shape, err, sizeof err), 0);
    EXPECT_EQ(std::string(err).rfind("json: ", 0), 0u) << err;
    EXPECT_EQ(shape.paths.n, 0);
    cam_shape_free(&shape);
    ASSERT_EQ(shape_of("{\"svg_path\": \"M 0 0 L 10 0 L 10 10 Z\"}", &shape, err, sizeof err), 1) << err;
    EXPECT_EQ(shape.paths.n, 1);
    cam_shape_free(&shape);
    EXPECT_EQ(shape_of("{\"nothing\": 1}", &shape, err, sizeof err), 0);
    EXPECT_EQ(shape.paths.n, 0);
    cam_shape_free(&shape);
}
