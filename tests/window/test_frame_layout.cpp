// The main frame's layout rules without a window: the pane table and its stored JSON, the fit of
// the panes to the middle panel, sash drags and clamps, the 3D view's sash bands, the window's
// place at start, menu key texts and recent items, drop and export names.
#include <gtest/gtest.h>

#include <string>

#include "foundation/json.h"
#include "window/frame_logic.h"
#include "window/studio_frame.h"

// Parses the text, reads the pane sizes into a plain int array and writes them back out, so each
// case compares the normalised JSON that survives panes_parse; the document can be freed first
// because the sizes already sit in the array.
static std::string lay_parse_json(const char *text)
{
    char err[200];
    json_node *doc = json_parse(text, err, sizeof err);
    // Twelve slots, one per pane index 0 to 11; the expected JSON shows index 3 stored as cam_tree
    // and 11 as dock_program.
    int sizes[12];
    panes_parse(doc, sizes);
    json_free(doc);
    wxString out;
    panes_json(sizes, &out);
    return out.utf8_string();
}

TEST(Panes, StoredSizesRoundTripAndBadValuesGiveTheDefault)
{
    // All zeros means every pane sits at its default, and panes_json writes only nonzero sizes, so
    // the result is the empty object.
    int sizes[12] = {};
    wxString out;
    panes_json(sizes, &out);
    EXPECT_EQ(out, "{}");
    sizes[3] = 250, sizes[11] = 400;
    panes_json(sizes, &out);
    EXPECT_EQ(out, "{\"cam_tree\":250,\"dock_program\":400}");
    // 250.9 comes back as 250: a fractional size is truncated, not rounded.
    EXPECT_EQ(lay_parse_json("{\"cam_tree\":250.9,\"dock_program\":400}"), "{\"cam_tree\":250,\"dock_program\":400}");
    // 299 is refused, while 4000 in the next cases is kept, so the accepted sizes run up to 4000
    // inclusive.
    EXPECT_EQ(lay_parse_json("{\"setup_panel\":299}"), "{}") << "below the minimum";
    EXPECT_EQ(lay_parse_json("{\"shop_left\":\"wide\"}"), "{}") << "not a number";
    EXPECT_EQ(lay_parse_json("{\"setup_panel\":4000}"), "{\"setup_panel\":4000}");
    // All three entries are bad in different ways (4001 is above the top, 100 is too small for the
    // tree, "x" is not a number), and none of them survives.
    EXPECT_EQ(lay_parse_json("{\"right\":4001,\"cam_tree\":100,\"dock_run\":\"x\"}"), "{}");
    int none[12];
    // A null document still fills every slot with 0, the default marker.
    panes_parse(nullptr, none);
    for (int v : none) EXPECT_EQ(v, 0);
    // Indices outside 0..11 give an empty name and a zero default.
    EXPECT_STREQ(pane_name(12), "");
    EXPECT_EQ(pane_default(-1), 0);
}

// One fit case: workspace, the shop and yield flags, the middle panel's width W and height H, and
// the pane index whose fitted size is expected in want.
struct lay_fit_case {
    int ws;
    bool shop;
    int W, H;
    bool yield;
    int pane, want;
};

TEST(Panes, FitKeepsTheViewRoomShrinkingThePrimaryFirst)
{
    // In workspace 1 pane 4 defaults to 360 and pane 3 keeps 312 at 1000 wide: pane 4 alone gives
    // up 40 to reach 320, leaving 1000 − 320 − 312 = 368. At 900 pane 4 stops at its 300 floor and
    // pane 3 drops to 232, again leaving 900 − 300 − 232 = 368. The yield flag gives the dock 48
    // px more, 176 against 128.
    const lay_fit_case cases[] = {
        {1, false, 1000, 900, false, 4, 320}, {1, false, 1000, 900, false, 3, 312},
        {1, false, 900, 900, false, 4, 300},  {1, false, 900, 900, false, 3, 232},
        {0, false, 900, 900, false, 2, 316},  {0, false, 900, 900, false, 1, 216},
        {0, false, 800, 900, false, 2, 300},  {0, false, 800, 900, false, 1, 160},
        {3, false, 1000, 400, false, 8, 128}, {3, false, 1000, 400, true, 8, 176},
        {3, true, 1000, 400, false, 8, 128},  {3, true, 1000, 900, false, 7, 380},
        {3, true, 1000, 900, false, 6, 400},  {2, false, 600, 900, false, 5, 300},
        {1, false, 400, 900, false, 4, 360} /* too narrow to fit */,
        {3, false, 1000, 300, false, 8, 216} /* too low to fit */,
        {4, false, 500, 301, false, 4, 360},  {4, false, 500, 301, false, 8, 216},
    };
    // No stored sizes, so every case starts from the panes' defaults.
    int stored[12] = {};
    for (const lay_fit_case &c : cases) {
        int out[12];
        pane_fit_sizes(c.ws, c.shop, c.W, c.H, c.yield, stored, out);
        EXPECT_EQ(out[c.pane], c.want) << "workspace " << c.ws << " shop " << c.shop << " " << c.W << "x" << c.H
                                       << " pane " << c.pane;
    }
}

TEST(Panes, ClampStoresTheDefaultAsZeroAndKeepsTheViewsRoom)
{
    // A request equal to the default is stored as 0, so the pane keeps following a changed
    // default.
    EXPECT_EQ(pane_clamp(4, 360, 100000, 360), 0) << "dragged to its default";
    EXPECT_EQ(pane_clamp(4, 360, 100000, 0), 0) << "a sash double-click";
    EXPECT_EQ(pane_clamp(4, 360, 100000, 200), 300) << "not below the minimum";
    // 376 is the current 216 plus the 160 still left: the request for 2000 is cut to that.
    EXPECT_EQ(pane_clamp(8, 216, 400 - 240, 2000), 376) << "the view keeps 240 px above the dock";
    EXPECT_EQ(pane_clamp(0, 400, 0, 900), 0) << "no room: the pane stays";
    // Pane 12 lies outside the table and gives 0.
    EXPECT_EQ(pane_clamp(12, 10, 10, 10), 0);
    // For a dock the vertical delta is subtracted: moving up 40 turns 216 into 256.
    EXPECT_EQ(pane_drag(8, 216, 50, -40), 256) << "a dock grows when its top edge goes up";
    // The horizontal delta adds for a pane on the left (312 + 20) and subtracts for one on the
    // right (360 − 20), as the next case shows.
    EXPECT_EQ(pane_drag(3, 312, 20, 0), 332) << "the CAM tree's sash is its right edge";
    EXPECT_EQ(pane_drag(4, 360, 20, 0), 340) << "the CAM panel's sash is its left edge";
    // 10 − 50 would go below zero; the result is floored at 1.
    EXPECT_EQ(pane_drag(2, 10, 50, 0), 1) << "never 0, which would mean the default";
}

TEST(Panes, ViewBandsFollowTheWorkspace)
{
    // Every point lies on an 800 x 600 view. kind is 1 for a left-side pane's band, 2 for a
    // right-side pane's band, 3 for the dock's bottom band, and 0 with pane −1 where no sash is. A
    // shown pick bar removes Run's bottom band. Workspaces 1 and 4 have no band at these points.
    struct {
        int ws;
        bool shop, dock, pick;
        int x, y, pane, kind;
    } cases[] = {
        {0, false, true, false, 798, 300, 2, 2}, {0, false, true, false, 2, 300, 1, 1},
        {2, false, true, false, 798, 300, -1, 0}, {2, false, true, false, 0, 300, 5, 1},
        {3, false, true, false, 400, 598, 8, 3}, {3, false, true, true, 400, 598, -1, 0},
        {3, true, false, false, 799, 300, 7, 2}, {3, true, false, false, 3, 300, 6, 1},
        {1, false, false, false, 400, 599, -1, 0}, {4, false, true, false, 799, 300, -1, 0},
        {1, false, true, false, 400, 300, -1, 0},
    };
    for (auto &c : cases) {
        // Seeded with −5 to prove that pane_view_edge writes kind even when it finds no band.
        int kind = -5;
        EXPECT_EQ(pane_view_edge(c.ws, c.shop, c.dock, c.pick, 800, 600, c.x, c.y, &kind), c.pane)
            << c.ws << " at " << c.x << "," << c.y;
        EXPECT_EQ(kind, c.kind) << c.ws << " at " << c.x << "," << c.y;
    }
}

// Compares field by field, so a failure names the coordinate that differs.
static void lay_expect_box(const place_box &r, const place_box &want)
{
    EXPECT_EQ(r.x, want.x);
    EXPECT_EQ(r.y, want.y);
    EXPECT_EQ(r.w, want.w);
    EXPECT_EQ(r.h, want.h);
}

TEST(Place, SavedPlaceIsPulledOntoItsDisplayElseCentred)
{
    place_box area = {0, 0, 1920, 1040};
    place_box saved = {1000, 100, 1000, 800};
    // The saved right edge 1000 + 1000 = 2000 lies past 1920, so the box moves left to 920 and
    // keeps its size and y.
    place_box r = place_pick(&saved, &area, area);
    lay_expect_box(r, {920, 100, 1000, 800});
    saved = {-50, 20, 2000, 1200};
    // Larger than the area in both directions, it is cut to fill the area exactly.
    r = place_pick(&saved, &area, area);
    lay_expect_box(r, {0, 0, 1920, 1040});
    saved = {10, 10, 1000, 250};
    // A saved height of 250 is not kept; the result is a 1600 x 1000 box centred in the area:
    // (1920 − 1600) / 2 = 160 and (1040 − 1000) / 2 = 20.
    r = place_pick(&saved, &area, area);
    lay_expect_box(r, {160, 20, 1600, 1000});
    saved = {10, 10, 1000, 800};
    // With a null display area the fallback area is used, and the 1600 x 1000 default is cut down
    // to its 1280 x 700 at its origin.
    r = place_pick(&saved, nullptr, {0, 0, 1280, 700});
    lay_expect_box(r, {0, 0, 1280, 700});   // the title point on no display
}

TEST(Menus, KeysAreAcceleratorsOrHints)
{
    // Modifier combinations and function keys count as accelerators.
    for (const char *accel : {"Ctrl+O", "Alt+3", "Ctrl+,", "Ctrl+Shift+M", "F12", "F1"})
        EXPECT_TRUE(menu_key_is_accel(accel)) << accel;
    // Bare keys, arrows even with Ctrl, Ctrl+Tab, the empty string and a bare "Fn" are hints,
    // shown as text instead of bound.
    for (const char *hint : {"Esc", "←", "PgUp", "1", "X", ",", "?", "Ctrl+↓", "Ctrl+Tab", "", "Fn"})
        EXPECT_FALSE(menu_key_is_accel(hint)) << hint;
    // The item reads "&N", two spaces, the file name, four spaces and the folder, with every &
    // doubled so it does not mark a mnemonic.
    EXPECT_EQ(menu_recent_text(2, "jobs/M&S/p&q.nc").utf8_string(), "&2  p&&q.nc    jobs/M&&S");
    // A bare name gives an empty folder, but the four spaces stay.
    EXPECT_EQ(menu_recent_text(1, "plain.nc").utf8_string(), "&1  plain.nc    ");
}

TEST(Files, DropAndExportNames)
{
    // The extension matches regardless of case, and a folder in front is allowed.
    for (const char *ok : {"parts/b.Gcode", "a.NC", "x.ngc", "y.tap", "z.txt", "w.cnc"})
        EXPECT_TRUE(drop_gcode_name(ok)) << ok;
    // Only the last extension counts, so "b.nc.bak" is refused; a name without an extension and
    // the empty name are refused too.
    for (const char *no : {"notes", "a.gc", "b.nc.bak", ""}) EXPECT_FALSE(drop_gcode_name(no)) << no;
    // ".csv" is added unless the name already ends in it, regardless of case; "run.csv.txt" ends
    // in .txt and gains another.
    EXPECT_EQ(export_csv_path("run.CSV"), "run.CSV");
    EXPECT_EQ(export_csv_path("run"), "run.csv");
    EXPECT_EQ(export_csv_path("run.csv.txt"), "run.csv.txt.csv");
}
