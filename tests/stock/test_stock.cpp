// The workpiece model: blank shapes and their columns, the STL blank, the archive's cutting
// keys, the quantity texts and their English mode.
#include <cmath>
#include <string>

#include "foundation/i18n.h"
#include "stock_util.h"
#include "test_files.h"

namespace {

// hx and hy are half extents on the table and height is the vertical size; each volume is checked
// to a relative 1e-6.
TEST(StockShapes, ExtentsAndVolumesOfTheShapes)
{
    struct {
        setup_spec_t blank;
        double hx, hy, height, volume;
    } cases[] = {
        {blank_of(STOCK_KIND_BLOCK, 100, 60, 20), 50, 30, 20, 120000},
        {blank_of(STOCK_KIND_CYLINDER, 40, 10), 20, 20, 10, M_PI * 400 * 10},
        {blank_of(STOCK_KIND_TUBE, 40, 20, 10), 20, 20, 10, M_PI * (1600 - 400) / 4 * 10},
        {blank_of(STOCK_KIND_HEX, 30, 50), 30 / sqrt(3.0), 15, 50, 0.8660254 * 900 * 50},
        {blank_of(STOCK_KIND_ROD, 20, 100), 50, 10, 20, M_PI * 100 * 100},
    };
    for (auto &c : cases) {
        double hx, hy, height;
        char msg[200] = "";
        ASSERT_TRUE(stock_shape_extent(&c.blank, &hx, &hy, &height, msg, sizeof msg)) << msg;
        EXPECT_DOUBLE_EQ(hx, c.hx) << c.blank.kind;
        EXPECT_DOUBLE_EQ(hy, c.hy) << c.blank.kind;
        EXPECT_DOUBLE_EQ(height, c.height) << c.blank.kind;
        EXPECT_NEAR(stock_shape_volume(&c.blank), c.volume, 1e-6 * c.volume) << c.blank.kind;
    }
}

TEST(StockShapes, ColumnsFollowTheShape)
{
    struct {
        setup_spec_t blank;
        double u, v;
        bool inside;
        float bottom, top;
    } cases[] = {
        {blank_of(STOCK_KIND_BLOCK, 100, 60, 20), 49.9, 29.9, true, 0, 20},
        {blank_of(STOCK_KIND_BLOCK, 100, 60, 20), 50.1, 0, false, 0, 0},
        {blank_of(STOCK_KIND_CYLINDER, 40, 10), 14, 14, true, 0, 10},
        {blank_of(STOCK_KIND_CYLINDER, 40, 10), 15, 15, false, 0, 0},
        {blank_of(STOCK_KIND_TUBE, 40, 20, 10), 5, 0, false, 0, 0},
        {blank_of(STOCK_KIND_TUBE, 40, 20, 10), 15, 0, true, 0, 10},
        {blank_of(STOCK_KIND_TUBE, 40, 0, 10), 0, 0, true, 0, 10},   // no bore: a cylinder
        {blank_of(STOCK_KIND_HEX, 30, 50), 17, 0, true, 0, 50},      // a corner lies on u
        {blank_of(STOCK_KIND_HEX, 30, 50), 0, 15.5, false, 0, 0},
        {blank_of(STOCK_KIND_ROD, 20, 100), 0, 0, true, 0, 20},
        {blank_of(STOCK_KIND_ROD, 20, 100), 10, 6, true, 2, 18},
        {blank_of(STOCK_KIND_ROD, 20, 100), 51, 0, false, 0, 0},
    };
    // The column is only checked when the point is inside; bottom and top start at -1 so that a
    // call which writes nothing shows up.
    for (auto &c : cases) {
        float bottom = -1, top = -1;
        EXPECT_EQ(stock_shape_column(&c.blank, &bottom, &top, c.u, c.v), c.inside) << c.blank.kind << " " << c.u;
        if (!c.inside) continue;
        EXPECT_FLOAT_EQ(bottom, c.bottom) << c.blank.kind;
        EXPECT_FLOAT_EQ(top, c.top) << c.blank.kind;
    }
}

TEST(StockShapes, RefusedBlanksSayWhy)
{
    struct {
        setup_spec_t blank;
        const char *msg;
    } cases[] = {
        {blank_of(STOCK_KIND_BLOCK, 1000.01, 10, 10), "Wrong size: size 1 is 1000.01 mm"},
        {blank_of(STOCK_KIND_BLOCK, 10, 10, 0), "Wrong size: size 3 is 0 mm"},
        {blank_of(STOCK_KIND_CYLINDER, 10, -1), "Wrong size: size 2 is -1 mm"},
        {blank_of(STOCK_KIND_TUBE, 20, 19.9, 10),
         "The tube's inner diameter 19.9 must be smaller than its outer diameter 20 by at least 0.2 mm"},
        {blank_of(6, 10, 10, 10), "No such shape"},
        {blank_of(STOCK_KIND_STL, 0), "No file given for the STL blank"},
        {blank_of(STOCK_KIND_STL, 0, 0, 0, "/nonexistent/part.stl"), "Cannot read the STL file: /nonexistent/part.stl"},
    };
    // Each refusal must return false and leave the exact sentence; sizes in the message are
    // numbered from 1.
    for (auto &c : cases) {
        double hx, hy, h;
        char msg[300] = "";
        EXPECT_FALSE(stock_shape_extent(&c.blank, &hx, &hy, &h, msg, sizeof msg));
        EXPECT_STREQ(msg, c.msg);
    }
    // 1000 mm on every side is the largest size accepted, just under the refused 1000.01.
    setup_spec_t largest = blank_of(STOCK_KIND_BLOCK, 1000, 1000, 1000);
    double hx, hy, h;
    char msg[300] = "";
    EXPECT_TRUE(stock_shape_extent(&largest, &hx, &hy, &h, msg, sizeof msg)) << msg;
}

// ---- the STL blank ------------------------------------------------------------------------------

TEST(StockStl, SolidHeaderIsBinaryWhenTheLengthMatches)
{
    TempDir dir;
    std::string path = dir / "box.stl";
    std::vector<tri> box = box_tris(40, 20, 10);
    // The header begins with "solid" as in a text file, yet the file is read as binary, since its
    // length matches the triangle count.
    write_binary_stl(path, box, "solid box made by a CAD program", (uint32_t)box.size());
    setup_spec_t b = blank_of(STOCK_KIND_STL, 0, 0, 0, path.c_str());
    double hx, hy, h;
    char msg[300] = "";
    ASSERT_TRUE(stock_shape_extent(&b, &hx, &hy, &h, msg, sizeof msg)) << msg;
    EXPECT_DOUBLE_EQ(hx, 20);
    EXPECT_DOUBLE_EQ(hy, 10);
    EXPECT_DOUBLE_EQ(h, 10);
    // The mesh volume of 40 × 20 × 10 = 8000 mm³ is checked to within 8.
    EXPECT_NEAR(stock_shape_volume(&b), 8000, 8);
    float lo, hi;
    EXPECT_TRUE(stock_shape_column(&b, &lo, &hi, 0.3, -0.2));   // the mesh is centred on its footprint
    EXPECT_FLOAT_EQ(lo, 0);
    EXPECT_FLOAT_EQ(hi, 10);
    // u = 21 lies just past the half length of 20.
    EXPECT_FALSE(stock_shape_column(&b, &lo, &hi, 21, 0));
}

TEST(StockStl, TruncatedFileKeepsItsWholeTriangles)
{
    TempDir dir;
    std::string path = dir / "cut.stl";
    std::vector<tri> box = box_tris(40, 20, 10);
    // The two triangles of the bottom face whole, the top face's first one cut one byte short.
    write_binary_stl(path, box, "binary", (uint32_t)box.size(), 84 + 50 * 3 - 1);
    setup_spec_t b = blank_of(STOCK_KIND_STL, 0, 0, 0, path.c_str());
    double hx, hy, h;
    char msg[300] = "";
    EXPECT_FALSE(stock_shape_extent(&b, &hx, &hy, &h, msg, sizeof msg));
    EXPECT_STREQ(msg, "The STL's size 40.0 x 20.0 x 0.0 mm does not look like a blank (its unit must be mm)");
}

TEST(StockStl, CountBeyondTheFileReservesOnlyWhatItHolds)
{
    TempDir dir;
    std::string path = dir / "liar.stl";
    std::vector<tri> box = box_tris(30, 30, 5);
    // The header claims 0xFFFFFFFF triangles, far more than the file holds; the reader still loads
    // the box and gives the volume 30·30·5 = 4500.
    write_binary_stl(path, box, "binary", 0xFFFFFFFFu);
    setup_spec_t b = blank_of(STOCK_KIND_STL, 0, 0, 0, path.c_str());
    double hx, hy, h;
    char msg[300] = "";
    ASSERT_TRUE(stock_shape_extent(&b, &hx, &hy, &h, msg, sizeof msg)) << msg;
    EXPECT_NEAR(stock_shape_volume(&b), 4500, 5);
}

TEST(StockStl, TextSheetAndMetresAndEmptyFiles)
{
    TempDir dir;
    auto write = [&](const char *name, const char *text) {
        std::string p = dir / name;
        FILE *f = fopen(p.c_str(), "w");
        fputs(text, f);
        fclose(f);
        return p;
    };
    // One sloped sheet: a column from 0 up to the sheet wherever it lies.
    std::string sheet = write("sheet.stl", "solid s\n facet normal 0 0 1\n  outer loop\n"
                                           "\tvertex 0 0 1\n    vertex 10 0 1\n vertex 0 10 6\n"
                                           "  endloop\n endfacet\nendsolid s\n");
    setup_spec_t b = blank_of(STOCK_KIND_STL, 0, 0, 0, sheet.c_str());
    double hx, hy, h;
    char msg[300] = "";
    ASSERT_TRUE(stock_shape_extent(&b, &hx, &hy, &h, msg, sizeof msg)) << msg;
    float lo, hi;
    // The footprint spans 0–10 in X and Y and is centred at 5, so the point (−4, −3) is (1, 2) in
    // the file, where the sheet lies at 1 + 0.5·2 = 2 before it is shifted down by 1.
    ASSERT_TRUE(stock_shape_column(&b, &lo, &hi, -5 + 1, -5 + 2));
    EXPECT_FLOAT_EQ(lo, 0);
    EXPECT_NEAR(hi, 1, 1e-5);   // moved down so that its lowest point is at 0: 0 + 2 * 0.5
    // The sizes are given in metres, so the blank reads as 0.05 mm across and is refused as too
    // small to be in mm.
    std::string metres = write("m.stl", "solid m\nvertex 0 0 0\nvertex 0.05 0 0\nvertex 0 0.05 0.02\nendsolid\n");
    b = blank_of(STOCK_KIND_STL, 0, 0, 0, metres.c_str());
    EXPECT_FALSE(stock_shape_extent(&b, &hx, &hy, &h, msg, sizeof msg));
    EXPECT_STREQ(msg, "The STL's size 0.1 x 0.1 x 0.0 mm does not look like a blank (its unit must be mm)");
    // A solid with no facets counts as an unreadable file.
    std::string empty = write("e.stl", "solid nothing\nendsolid\n");
    b = blank_of(STOCK_KIND_STL, 0, 0, 0, empty.c_str());
    EXPECT_FALSE(stock_shape_extent(&b, &hx, &hy, &h, msg, sizeof msg));
    EXPECT_EQ(std::string(msg), "Cannot read the STL file: " + empty);
}

// ---- without a workpiece, the cutting keys, the texts --------------------------------------------

TEST(StockModel, WithoutAWorkpiece)
{
    // After the workpiece is removed every query returns its empty value: NaN for the top, zeros
    // for the resolution and extents, and 0 from stock_bounds.
    stock_remove();
    EXPECT_FALSE(stock_active());
    EXPECT_TRUE(std::isnan(stock_blank_top()));
    EXPECT_EQ(stock_resolution(), 0);
    double hu = 1, hv = 1;
    stock_extent(&hu, &hv);
    EXPECT_EQ(hu, 0);
    EXPECT_EQ(hv, 0);
    double lo[3], hi[3];
    EXPECT_EQ(stock_bounds(lo, hi), 0);
}

TEST(StockLoad, SwitchesTakeOnlyTheirOwnTypes)
{
    // Both switches start true, so every case shows what each key changes and what it leaves
    // alone.
    load_archive(R"({"cutting":{"variation":true,"pyramid":true}})");
    struct {
        const char *json;
        uint8_t variation, pyramid;
    } cases[] = {
        {R"({"cutting":{"variation":0}})", 0, 1},
        {R"({"cutting":{"variation":2}})", 1, 1},
        {R"({"cutting":{"variation":false,"pyramid":1}})", 0, 1},   // a number is no boolean
        {R"({"cutting":{"variation":"yes","pyramid":false}})", 0, 0},
    };
    for (auto &c : cases) {
        load_archive(c.json);
        EXPECT_EQ(stock_defaults.variation, c.variation) << c.json;
        EXPECT_EQ(stock_defaults.pyramid, c.pyramid) << c.json;
    }
    // The switches are set back to true so that later tests start from the same state.
    load_archive(R"({"cutting":{"variation":true,"pyramid":true}})");
}

TEST(StockLoad, KeysKeepWhatIsInForceAndScaleTheirUnits)
{
    load_archive(R"({"cutting":{"ktc_n_mm2":900,"stock_res_mm":0.05,"merge_tol_um":0.5,"force_step":"tooth",
                    "runout":{"tir_um":20,"phase_deg":180},"edge":{"radius_um":4},"force_model":"chunk",
                    "dynamics":{"structure_fn_hz":[800,900],"tool_fn_hz":2500,"zeta":[0.02,0.04]},
                    "compliance":{"frame_um_per_100n":[[1,0,0],[0,2,0],[0,0,3]]}},
                    "accuracy":{"thermal":{"bk_at":[10,20,30]}}})");
    // krc is not in the archive and keeps the 250 in force.
    EXPECT_EQ(stock_mat.ktc, 900);
    EXPECT_EQ(stock_mat.krc, 250);   // kept
    EXPECT_EQ(stock_default_res(), 0.05);
    // Micrometres are scaled to millimetres: 0.5 µm is 0.0005 mm, 20 µm of runout is 0.02 mm, 4 µm
    // of edge radius is 0.004 mm, and 180° is π.
    EXPECT_DOUBLE_EQ(stock_defaults.merge_tol_mm, 0.0005);
    EXPECT_EQ(stock_defaults.tooth_step, 1);
    EXPECT_DOUBLE_EQ(stock_kern.tir_mm, 0.02);
    EXPECT_DOUBLE_EQ(stock_kern.phase_rad, M_PI);
    EXPECT_DOUBLE_EQ(stock_kern.edge_mm, 0.004);
    EXPECT_EQ(stock_kern.tooth, 0);
    EXPECT_TRUE(stock_dyn.on);
    EXPECT_EQ(stock_dyn.zeta[2], 0.04);   // the tool's takes the second's
    // The rpm range was not given and takes 6000 as its lower end.
    EXPECT_EQ(stock_dyn.rpm_range[0], 6000);
    EXPECT_TRUE(stock_comp.on);
    // 2 µm per 100 N is 0.002 mm / 100 N = 2e-5 mm per newton.
    EXPECT_DOUBLE_EQ(stock_comp.frame[1][1], 2e-5);
    // bk_at is read from the accuracy section, not from cutting, and still lands in stock_comp.
    EXPECT_EQ(stock_comp.bk_at[2], 30);
    // A later archive without the sections: compliance and dynamics go, the rest stays.
    load_archive(R"({"name":"bare"})");
    EXPECT_FALSE(stock_dyn.on);
    EXPECT_FALSE(stock_comp.on);
    EXPECT_EQ(stock_mat.ktc, 900);
    EXPECT_DOUBLE_EQ(stock_kern.phase_rad, M_PI);
    load_archive(R"({"cutting":{"ktc_n_mm2":750,"stock_res_mm":0.02,"merge_tol_um":0.1,"force_step":"chunk",
                    "runout":{"tir_um":10},"edge":{"radius_um":2},"force_model":"tooth"}})");
    EXPECT_TRUE(std::isnan(stock_kern.phase_rad));   // no phase: one is drawn per tool
}

TEST(StockLoad, DefaultToolIsMountedAtOnce)
{
    // Setting the default tool also mounts it at once, and a later archive replaces the mounted
    // tool as well.
    load_archive(R"({"cutting":{"tool_default":"ball 3 n4"}})");
    EXPECT_STREQ(stock_default_tool(), "ball 3 n4");
    EXPECT_STREQ(stock_tool_spec(), "ball 3 n4");
    load_archive(R"({"cutting":{"tool_default":"flat 6 n2"}})");
    EXPECT_STREQ(stock_tool_spec(), "flat 6 n2");
}

TEST(StockModel, MillingNames)
{
    const struct {
        char letter;
        const char *name;
    } cases[] = {{'d', "down"}, {'p', "plunge"}, {'r', "strip"}, {'s', "slot"}, {'u', "up"}, {'x', ""}, {0, ""}};
    // A letter outside the table, and 0, both give an empty name.
    for (auto &c : cases) EXPECT_STREQ(milling_name(c.letter), c.name) << c.letter;
}

TEST(StockTexts, EnglishModeIsMetricAndNests)
{
    // Ending at a count of zero leaves it at zero, so the single begin below still switches
    // English on.
    stock_en_end();   // never below zero
    EXPECT_FALSE(i18n_english());
    EXPECT_STREQ(stock_q(6, 2, 12.5), "12.50 N");
    // The mode counts its begins: after two begins and one end English is still on.
    stock_en_begin();
    stock_en_begin();
    stock_en_end();
    EXPECT_TRUE(i18n_english());
    EXPECT_STREQ(stock_q(6, 2, 12.5), "12.50 N");
    EXPECT_STREQ(stock_qn(0, 3, 1.5), "1.500");
    EXPECT_STREQ(stock_qg(11, 1250), "1250 mm³");
    EXPECT_STREQ(stock_qgn(0, 0.2), "0.2");
    // A kind beyond the table gets no unit symbol, which leaves only the separating space.
    EXPECT_STREQ(stock_qg(14, 3), "3 ");   // a kind beyond the table has no symbol
    stock_en_end();
    EXPECT_FALSE(i18n_english());
}

TEST(StockTexts, RingKeepsFifteenEarlierTexts)
{
    stock_en_begin();
    const char *first = stock_qgn(0, 1);
    // The fifteen calls for k = 2 … 16 leave the first pointer's text intact, so the ring holds a
    // text through fifteen later ones.
    for (int k = 2; k <= 16; k++) stock_qgn(0, k);
    EXPECT_STREQ(first, "1");
    stock_en_end();
}

}   // namespace
