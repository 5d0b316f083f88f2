// The inspection results dock over rows the test writes into the inspection model's record:
// heights, the columns' widths in a narrow window, the out-of-tolerance tint, tooltips and
// accessible names, and repaints only after a change.
#include "setup_env.h"

#include "foundation/loc.h"
#include "pages/inspect_dock.h"
#include "pages/pages.h"
#include "studio_setup/studio_inspect.h"
#include "widgets/text.h"

namespace {

void row(int i, const char *label, const char *design, const char *measured, const char *verdict, int sign,
         const char *why)
{
    sin_row_t &r = su_rw(sin_view()).rows[i];
    r = sin_row_t{};
    strcpy(r.label, label);
    strcpy(r.design, design);
    strcpy(r.tol, "±0.1");
    strcpy(r.measured, measured);
    strcpy(r.deviation, "+0.020");
    strcpy(r.twin, "");
    strcpy(r.verdict, verdict);
    r.sign = sign;
    strcpy(r.why, why);
}

struct InspectDockTest : SetupTest {
    sin_view_t kept;
    void SetUp() override
    {
        SetupTest::SetUp();
        kept = *sin_view();
        su_rw(sin_view()).n_rows = 0;
    }
    void TearDown() override
    {
        su_rw(sin_view()) = kept;
        SetupTest::TearDown();
    }
};

TEST_F(InspectDockTest, HeightsFollowTheRows)
{
    InspectTable table(top, su_frame(), wxSize(-1, 1));
    table.Fit();
    EXPECT_EQ(table.GetMinSize().y, 26);
    row(0, "Pocket width", "20.000", "20.020", "within", 1, "");
    row(1, "Bore centre\nY", "10.000\n5.000", "10.010\n5.010", "out", -1, "");
    su_rw(sin_view()).n_rows = 2;
    table.Fit();
    EXPECT_EQ(table.GetMinSize().y, 22 + 19 + 36 + 4);
}

TEST_F(InspectDockTest, NarrowWindowKeepsTheCheckColumnAndTintsOutRows)
{
    row(0, "Pocket width", "20.000", "20.020", "within", 1, "");
    row(1, "Bore centre\nY", "10.000\n5.000", "10.010\n5.010", "out", -1, "");
    su_rw(sin_view()).n_rows = 2;
    InspectTable table(top, su_frame(), wxSize(200, 100));
    wxImage im = su_render(&table, wxSize(200, 100));
    ASSERT_EQ(table.hits.size(), 2u);
    EXPECT_EQ(table.hits[0].rect, wxRect(0, 22, 200, 19));
    EXPECT_EQ(table.hits[1].rect, wxRect(0, 41, 200, 36));
    EXPECT_EQ(table.hits[1].id, 3001);
    // The row that is out has the pale red behind it, where no text is.
    EXPECT_EQ(su_px(im, 82, 41 + 18), tok.bad_ground);
    EXPECT_EQ(su_px(im, 82, 22 + 9), tok.panel);
    // Drawn 200 px wide into a wider bitmap: "Check" keeps its 80 px (nothing between its box and
    // the next column's) and the value columns go on past the edge rather than being squeezed.
    wxBitmap bm(700, 100, 24);
    {
        wxMemoryDC dc(bm);
        dc.SetBackground(*wxWHITE_BRUSH);
        dc.Clear();
        table.Render(dc, wxSize(200, 100));
    }
    wxImage past = bm.ConvertToImage();
    int beyond = 0, gap = 0;
    for (int y = 0; y < 40; y++) {
        for (int x = 201; x < 700; x++) beyond += su_px(past, x, y) != *wxWHITE;
        for (int x = 77; x < 85; x++) gap += su_px(past, x, y) != tok.panel && y != 20;
    }
    EXPECT_GT(beyond, 0);
    EXPECT_EQ(gap, 0);

    // Wide enough for everything: no heading or value is cut short.
    text_scan = TextScan{};
    text_scan.on = true;
    su_render(&table, wxSize(900, 100));
    text_scan.on = false;
    EXPECT_EQ(text_scan.cut, 0) << text_scan.first_cut;
}

TEST_F(InspectDockTest, TipsAndAccessibleNames)
{
    row(0, "Bore centre\nY", "10.000\n5.000", "10.010\n5.010", "not measured", 0,
        "not measured: the probe cannot reach below the clamp");
    su_rw(sin_view()).n_rows = 1;
    InspectTable table(top, su_frame(), wxSize(400, 100));
    EXPECT_EQ(table.TipFor(3000), "not measured: the probe cannot reach below the clamp");
    for (int bad : {2999, 3001, 0}) {
        EXPECT_EQ(table.TipFor(bad), "") << bad;
        EXPECT_EQ(table.AccName(bad), "") << bad;
    }
    EXPECT_EQ(table.AccName(3000), wxString::FromUTF8("Bore centre / Y, Design 10.000 / 5.000, Tolerance ±0.1, "
                                                      "Measured 10.010 / 5.010, Deviation +0.020, not measured"));
    EXPECT_FALSE(table.Acts(3000));
}

TEST_F(InspectDockTest, SyncRepaintsOnlyAfterTheModelOrTheLocaleMoved)
{
    wxWindow *page = inspect_dock_create(top, su_frame());
    auto *p = dynamic_cast<InspectPage *>(page);
    ASSERT_NE(p, nullptr);
    settle();
    inspect_dock_sync(page);
    settle();
    uint64_t renders = p->table->renders;
    for (int i = 0; i < 3; i++) inspect_dock_sync(page);
    settle();
    EXPECT_EQ(p->table->renders, renders) << "nothing changed";
    row(0, "Pocket width", "20.000", "20.020", "within", 1, "");
    su_rw(sin_view()).n_rows = 1;
    su_rw(sin_view()).rev++;
    inspect_dock_sync(page);
    settle();
    EXPECT_GT(p->table->renders, renders);
    EXPECT_EQ(p->table->GetMinSize().y, 22 + 19 + 4);
    renders = p->table->renders;
    loc_refresh();
    inspect_dock_sync(page);
    settle();
    EXPECT_GT(p->table->renders, renders) << "the locale moved";
    inspect_dock_sync(nullptr);
    inspect_dock_sync(top);
}

// A repaint of unchanged rows copies the kept picture: the same pixels as drawing them, and a new
// picture as soon as a row's text, the palette or the size differs from what it was drawn from.
TEST_F(InspectDockTest, KeptPictureMatchesADrawnTableAndFollowsChanges)
{
    auto same = [](const wxImage &a, const wxImage &b) {
        return a.GetSize() == b.GetSize() &&
               memcmp(a.GetData(), b.GetData(), (size_t)a.GetWidth() * a.GetHeight() * 3) == 0;
    };
    // Painted with the text scan on, the table is always drawn, never copied.
    auto drawn = [this](wxSize size) {
        InspectTable fresh(top, su_frame(), size);
        text_scan = TextScan{};
        text_scan.on = true;
        wxImage im = su_render(&fresh, size);
        text_scan.on = false;
        return im;
    };
    row(0, "Pocket width", "20.000", "20.020", "within", 1, "");
    row(1, "Bore centre\nY", "10.000\n5.000", "10.010\n5.010", "out", -1, "");
    su_rw(sin_view()).n_rows = 2;
    wxSize size(600, inspect_table_height());
    InspectTable table(top, su_frame(), size);
    wxImage first = su_render(&table, size);
    ASSERT_NE(table.picture, nullptr);
    EXPECT_TRUE(same(first, drawn(size)));
    EXPECT_TRUE(same(su_render(&table, size), first));
    ASSERT_EQ(table.hits.size(), 2u);
    EXPECT_EQ(table.hits[1].rect, wxRect(0, 41, 600, 36));

    // The model's revision does not move here: the picture follows the texts themselves.
    strcpy(su_rw(sin_view()).rows[1].measured, "10.110\n5.010");
    wxImage changed = su_render(&table, size);
    EXPECT_FALSE(same(changed, first));
    EXPECT_TRUE(same(changed, drawn(size)));

    tokens_set(true);
    wxImage dark = su_render(&table, size);
    wxImage dark_drawn = drawn(size);
    tokens_set(false);
    EXPECT_FALSE(same(dark, changed));
    EXPECT_TRUE(same(dark, dark_drawn));

    wxSize wider(700, size.y);
    EXPECT_TRUE(same(su_render(&table, wider), drawn(wider)));
    EXPECT_EQ(table.hits[0].rect, wxRect(0, 22, 700, 19));
}

}  // namespace
