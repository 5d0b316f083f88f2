// The set-up page's drawn widgets rendered into bitmaps: the steps strip's rows, badges and hits,
// key rows' geometry, repaints, clicks and held jogs, text blocks' heights, the tool table's rows,
// notes and scrolling, and the position readout.
#include "setup_env.h"

#include <wx/sizer.h>

#include "canvas.h"
#include "pages/setup_widgets.h"
#include "widgets/draw_prims.h"
#include "widgets/fonts.h"
#include "widgets/text.h"

namespace {

// Seven step rows: step 0 is in state 0, step 1 is in state 3 and is current with a hint, and
// steps 2 to 6 are in state 4. The tests below read state 0 as a done row, state 3 on the current
// row as a warned row, and state 4 as a row still to do.
struct SetupStepsTest : SetupTest {
    void SetUp() override
    {
        SetupTest::SetUp();
        sm_info_t &i = su_rw(sm_info());
        // One state per row, in row order; memcpy fills all seven ints of step_state.
        const int states[7] = {0, 3, 4, 4, 4, 4, 4};
        memcpy(i.step_state, states, sizeof states);
        i.step = 1;
        strcpy(i.hint, "Home the machine");
    }
};

TEST_F(SetupStepsTest, RowsBadgesAndTheCurrentMarker)
{
    // With shown set to 2, row 2 is drawn as the selected one, even though step 1 is the current
    // step.
    SetupSteps strip(top, su_frame());
    strip.shown = 2;
    const int W = 216;
    wxImage im = su_render(&strip, wxSize(W, 600));
    // Every render rebuilds one hit per row, with ids 1000 to 1006 in row order.
    ASSERT_EQ(strip.hits.size(), 7u);
    for (int i = 0; i < 7; i++) {
        EXPECT_EQ(strip.hits[i].id, 1000 + i);
        // Rows are 44 px tall, start 44 px from the top and are inset 6 px on each side. For
        // example, row 3 spans y 176 to 220 and x 6 to 210.
        EXPECT_EQ(strip.hits[i].rect, wxRect(6, 44 + 44 * i, W - 12, 44)) << i;
    }
    // x 19, y 66 lands in the badge at the vertical middle of row 0.
    EXPECT_EQ(su_px(im, 19, 44 + 22), tok.good) << "the done row's badge";
    EXPECT_EQ(su_px(im, W - 30, 44 + 2 * 44 + 8), tok.accent_ground) << "the selected row's ground";
    // The marker sits 17 px from the right edge, mid-row. Row 1 is the current row and is warned,
    // so its marker is in the bad colour.
    EXPECT_EQ(su_px(im, W - 17, 44 + 44 + 22), tok.bad) << "the warned current row's marker";
    EXPECT_NE(su_px(im, W - 17, 44 + 3 * 44 + 22), tok.bad) << "no marker on a row still to do";

    // Shop sizes make the rows 52 px tall while the top offset stays at 44, so row 1 starts at 44
    // + 52 = 96.
    sizes_set(true);
    su_render(&strip, wxSize(W, 600));
    EXPECT_EQ(strip.hits[1].rect, wxRect(6, 44 + 52, W - 12, 52)) << "shop sizes";
}

TEST_F(SetupStepsTest, AccessibleNamesAndStates)
{
    SetupSteps strip(top, su_frame());
    // Names come from the id minus 1000, so 1000 is the first step and 1006 is the last.
    EXPECT_EQ(strip.AccName(1000), "Power");
    EXPECT_EQ(strip.AccName(1006), "Cut");
    // State 2 for the done row and 0 for the current row, as they are reported to accessibility.
    EXPECT_EQ(strip.AccState(1000), 2);
    EXPECT_EQ(strip.AccState(1001), 0);
    // Ids just below the range, just above it and far outside it give an empty name, state 0, and
    // clicks that run no command.
    for (int bad : {999, 1007, 2000}) {
        EXPECT_EQ(strip.AccName(bad), "") << bad;
        EXPECT_EQ(strip.AccState(bad), 0) << bad;
        strip.Clicked(bad);
    }
    EXPECT_TRUE(sut.commands.empty());
}

using KeyRowTest = SetupTest;

TEST_F(KeyRowTest, KeysSitInColumnsWithGaps)
{
    // A row of three columns. The hit ids count up from 2000, one per key in the order the keys
    // were added.
    KeyRow row(top, su_frame(), 3, false);
    for (int i = 0; i < 6; i++) row.Own([] { return wxString("k"); }, {}, [] {});
    double x, y, w;
    // Key boxes are 40 px tall with 8 px gaps and no outer margin. In 300 px, three keys and two
    // gaps give w = (300 − 16) / 3 = 94.667. Key 4 is in column 1 of row 1, so x = 94.667 + 8 and
    // y = 40 + 8.
    row.KeyBox(4, 300, &x, &y, &w);
    EXPECT_NEAR(w, 94.667, 1e-3);
    EXPECT_NEAR(x, 102.667, 1e-3);
    EXPECT_EQ(y, 40 + 8);
    KeyRow five(top, su_frame(), 5, false);
    // Five columns in 400 px give w = (400 − 32) / 5 = 73.6. Key 6 is in column 1 of row 1, so x =
    // 73.6 + 8 = 81.6.
    five.KeyBox(6, 400, &x, &y, &w);
    EXPECT_NEAR(w, 73.6, 1e-9);
    EXPECT_NEAR(x, 81.6, 1e-9);
    EXPECT_EQ(y, 48);
    su_render(&row, wxSize(300, 88));
    ASSERT_EQ(row.hits.size(), 6u);
    EXPECT_EQ(row.hits[4].id, 2004);
    // The drawn hit rounds the box from 102.667 to 103 and from 94.667 to 95. 88 px of height
    // holds two rows: 40 + 8 + 40.
    EXPECT_EQ(row.hits[4].rect, wxRect(103, 48, 95, 40));
}

TEST_F(KeyRowTest, UpdateRepaintsOnlyWhenShownAndChanged)
{
    wxString label = "One";
    auto *row = new Counted<KeyRow>(top, su_frame(), 2, false);
    row->Own([&label] { return label; }, {}, [] {});
    // A hidden row does not repaint on update.
    row->Hide();
    row->Update(false);
    EXPECT_EQ(row->repaints, 0) << "hidden";
    row->Show();
    // settle lets the repaints caused by showing the row run before the count is cleared.
    settle();
    row->repaints = 0;
    // The first update while shown repaints once. A second update with the same label repaints
    // nothing.
    row->Update(false);
    EXPECT_EQ(row->repaints, 1);
    row->Update(false);
    EXPECT_EQ(row->repaints, 1) << "nothing changed";
    label = "Two";
    // Two updates after one label change add only one repaint. Passing true repaints even without
    // a change.
    row->Update(false);
    row->Update(false);
    EXPECT_EQ(row->repaints, 2) << "the label changed once";
    row->Update(true);
    EXPECT_EQ(row->repaints, 3) << "forced";
    delete row;   // its label reads a local of this test
}

TEST_F(KeyRowTest, ClicksRunEnabledKeysOnly)
{
    int runs = 0, refused = 0;
    bool open = false;
    KeyRow row(top, su_frame(), 2, false);
    // Key 2000 runs command 4, key 2001 has no enabled callback, and key 2002's callback reads
    // open, which is false.
    row.Cmd(4);                                           // home: disabled without a machine
    row.Own([] { return wxString("mine"); }, {}, [&runs] { runs++; });
    row.Own([] { return wxString("shut"); }, [&open] { return open; }, [&refused] { refused++; });
    ASSERT_FALSE(sm_cmd_enabled(4));
    // Ids outside 2000 to 2002 and the two disabled keys do nothing: no command reaches the frame
    // and the refused key's action never runs.
    for (int id : {1999, 2000, 2002, 2003, -1}) row.Clicked(id);
    EXPECT_TRUE(sut.commands.empty());
    EXPECT_EQ(refused, 0);
    row.Clicked(2001);
    EXPECT_EQ(runs, 1) << "no enabled callback: always acts";
    EXPECT_TRUE(row.Acts(2001));
    EXPECT_FALSE(row.Acts(2000));
    EXPECT_FALSE(row.Acts(2002));
    // The disabled command key reports accessible state 1. An owned key is named by its label
    // callback, and an owned key without a tip gives an empty one.
    EXPECT_EQ(row.AccState(2000), 1);
    EXPECT_EQ(row.AccName(2002), "shut");
    EXPECT_EQ(row.AccName(2007), "");
    EXPECT_EQ(row.TipFor(2001), "");

    // A ready snapshot enables command 4, so the same click now sends 4 through the frame.
    su_take(su_ready());
    ASSERT_TRUE(sm_cmd_enabled(4));
    row.Clicked(2000);
    EXPECT_EQ(sut.commands, std::vector<int>{4});
}

TEST_F(KeyRowTest, HoldToJogPressesAndReleasesOnce)
{
    su_take(su_ready());
    KeyRow row(top, su_frame(), 2, false);
    // Keys 2000 to 2005 map to commands 28 to 33, so key 2001 is command 29 (X+).
    for (int c = 28; c <= 33; c++) row.Cmd(c);
    ASSERT_TRUE(sm_run(35));   // single steps
    sut.log.clear();
    // In single-step mode a press returns false and logs nothing, so the following click runs the
    // command once.
    EXPECT_FALSE(row.Pressed(2001)) << "a press of X+ without Shift is a click";
    EXPECT_TRUE(sut.log.empty());
    row.Clicked(2001);
    EXPECT_EQ(sut.commands, std::vector<int>{29});

    // Mode 40 sets the manual step to 5. In that mode a press starts a jog on axis 1 and logs one
    // "$J=G91 G21 X…" line.
    ASSERT_TRUE(sm_run(40));   // hold to jog
    ASSERT_EQ(sm_manual()->step, 5);
    sut.log.clear();
    EXPECT_TRUE(row.Pressed(2001));
    EXPECT_EQ(row.held_cmd, 29);
    EXPECT_EQ(sm_manual()->held_axis, 1);
    ASSERT_EQ(sut.log.size(), 1u);
    EXPECT_EQ(sut.log[0].rfind("» $J=G91 G21 X", 0), 0u) << sut.log[0];
    // A second release of a key that is no longer held neither logs nor changes state, so the log
    // grows by exactly one line.
    row.Released(2001);
    row.Released(2001);
    EXPECT_EQ(row.held_cmd, -1);
    EXPECT_EQ(sut.log.size(), 2u) << "released once";
    EXPECT_EQ(sm_manual()->held_axis, -1);
    // 2006 has no key among the six added.
    EXPECT_FALSE(row.Pressed(2006)) << "past the last key";
    // Puts the manual mode back to single steps.
    sm_run(35);
}

using TextBlockTest = SetupTest;

TEST_F(TextBlockTest, HeightFollowsTheWrappedText)
{
    int relayouts = 0;
    // The callback runs each time Measure changes the block's minimum height.
    auto *block = new TextBlock(top, su_frame(), [&relayouts] { relayouts++; });
    block->text = "A tool change waits for the tool to be put in by hand, then for Cycle start.";
    block->SetSize(8, 40);
    // At 8 px wide the minimum height stays 1, so the height does not change and no relayout is
    // asked for.
    block->Measure();
    EXPECT_EQ(block->GetMinSize().y, 1) << "8 px wide";
    EXPECT_EQ(relayouts, 0);
    // At 120 px the sentence wraps onto lines taller than 20 px in total, and the height change
    // calls back once.
    block->SetSize(120, 40);
    block->Measure();
    int tall = block->GetMinSize().y;
    EXPECT_GT(tall, 20);
    EXPECT_EQ(relayouts, 1);
    block->Measure();
    EXPECT_EQ(relayouts, 1) << "unchanged height";
    // Empty text drops the height back to 1 and calls back again. Measuring again with no change
    // does not call back.
    block->text.clear();
    block->Measure();
    EXPECT_EQ(block->GetMinSize().y, 1) << "empty text";
    EXPECT_EQ(relayouts, 2);
    block->Measure();
    EXPECT_EQ(relayouts, 2);
}

struct ToolTableTest : SetupTest {
    // Writes the tool table (JSON keyed by tool number), the spindle's tool spec and the
    // automatic-change flag into a ready snapshot, then hands it to the model.
    void Tools(const char *tools, const char *spindle, bool automatic)
    {
        bridge_state_t *s = su_ready();
        strcpy(s->job.tools, tools);
        strcpy(s->tool_spec, spindle);
        s->job.tool_auto = automatic;
        su_take(s);
    }
};

TEST_F(ToolTableTest, RowsMarkTheToolInTheSpindle)
{
    // Rows are ordered by tool number (1, 5, 12), not by their order in the JSON. Only T5's spec
    // matches the spindle's spec.
    Tools("{\"12\":\"ball 4 L18\",\"1\":\"flat 3 n2 L15\",\"5\":\"flat 6 n2 L20\"}", "flat 6 n2 L20", false);
    ToolTable table(top, su_frame());
    const int W = 640;
    wxImage im = su_render(&table, wxSize(W, 300));
    int top_of[3] = {34, 62, 90};   // rows 1, 5 and 12 below the header
    for (int i = 0; i < 3; i++) {
        // Each row is 28 px tall and starts 34 px from the top, so cy is the row's middle. Only
        // the spindle's row has the accent ground at the left and the accent badge at the right.
        int cy = top_of[i] + 14;
        bool spindle = i == 1;
        EXPECT_EQ(su_px(im, 12, cy) == tok.accent_ground, spindle) << "highlight of row " << i;
        EXPECT_EQ(su_px(im, W - 20, cy) == tok.accent, spindle) << "badge of row " << i;
    }
    // A reference canvas draws "T12" at row 3's position in the bold monospaced font, to be
    // compared with that box in the render.
    Canvas want(W, 300);
    fill_rect(want.gc, 0, 0, W, 300, tok.panel, 0);
    set_font(want.gc, mono_font(top, sz.mono_pt + 0.5, true), tok.ink);
    text_in(want.gc, "T12", 16, 90, 48, 28, -1);
    EXPECT_TRUE(su_same_box(im, want.image(), wxRect(16, 90, 48, 28))) << "T12 in the monospaced font";
}

TEST_F(ToolTableTest, NotesFollowTheTableAndItsFlag)
{
    ToolTable table(top, su_frame());
    // text_scan counts each text drawn while on and records the first Latin one. With no snapshot,
    // the only text is the note.
    text_scan = TextScan{};
    text_scan.on = true;
    su_render(&table, wxSize(640, 300));
    text_scan.on = false;
    EXPECT_EQ(text_scan.seen, 1) << "only the note";
    EXPECT_TRUE(text_scan.first_latin.StartsWith("No tool table: an example part brings its own."));
    struct {
        bool automatic;
        const char *begins;
    } cases[] = {{true, "The program changes tools"}, {false, "A tool change (M6) waits"}};
    for (auto &c : cases) {
        // With one tool, the note starts at 10 + 24 + 28 + 8 = 70: below the header, one 28 px row
        // and an 8 px gap. Its wording follows the automatic flag.
        Tools("{\"1\":\"flat 3 n2 L15\"}", "", c.automatic);
        text_scan = TextScan{};
        text_scan.on = true;
        su_render(&table, wxSize(640, 300));
        text_scan.on = false;
        // A table draws the header, whose first text is "TOOL", plus the row and the note: more
        // than four texts in all.
        EXPECT_GT(text_scan.seen, 4);
        EXPECT_EQ(text_scan.first_latin, "TOOL");
        wxImage im = su_render(&table, wxSize(640, 300));
        Canvas want(640, 300);
        fill_rect(want.gc, 0, 0, 640, 300, tok.panel, 0);
        set_font(want.gc, ui_font(top, sz.text_pt - 0.5, false), tok.ink_soft);
        text_wrap(want.gc, T("tools", c.automatic ? "The program changes tools from this table by itself (M6): the "
                                                    "tool goes in, the machine measures its length on the tool "
                                                    "setter and carries on."
                                                  : "A tool change (M6) waits: put the table's tool in (\"Change "
                                                    "tool\" in the Tool step), then \"Cycle start\"; the machine "
                                                    "measures its length on the tool setter and carries on."),
                  16, 10 + 24 + 28 + 8, 640 - 32, 99, true);
        EXPECT_TRUE(su_same_box(im, want.image(), wxRect(0, 70, 640, 60))) << c.begins;
    }
}

TEST_F(ToolTableTest, WheelScrollsWithinTheContent)
{
    std::string tools = "{";
    // Builds {"1":…,"2":…,…,"20":…} with a comma before every entry but the first.
    for (int t = 1; t <= 20; t++) tools += (t > 1 ? "," : "") + ("\"" + std::to_string(t) + "\":\"flat 3 n2 L15\"");
    Tools((tools + "}").c_str(), "", false);
    auto *table = new ToolTable(top, su_frame());
    table->SetSize(640, 200);
    su_render(table, wxSize(640, 200));
    int content = table->content;
    // content is the full drawn height, which is more than 20 rows of 28 px.
    EXPECT_GT(content, 20 * 28);
    // A notch down (−1) scrolls 40 px. A notch up on the table itself scrolls back to 0.
    table->WheelElsewhere(-1);
    EXPECT_EQ(table->scroll, 40);
    table->Wheel(0, 1, false);
    EXPECT_EQ(table->scroll, 0);
    table->WheelElsewhere(1);
    EXPECT_EQ(table->scroll, 0) << "never above the top";
    // A large scroll is clamped to content − 200, the last position that still fills the 200 px
    // view.
    table->WheelElsewhere(-100);
    EXPECT_EQ(table->scroll, content - 200) << "never past the content";
    su_render(table, wxSize(640, 200));
    // Drawing while scrolled measures the same content height.
    EXPECT_EQ(table->content, content);
}

TEST_F(ToolTableTest, UpdateRepaintsOnATableChange)
{
    auto *table = new Counted<ToolTable>(top, su_frame());
    table->SetSize(640, 200);
    settle();
    table->repaints = 0;
    table->Update(false);
    // With no snapshot there is no table to change, so an update repaints nothing.
    EXPECT_EQ(table->repaints, 0) << "no snapshot, nothing drawn yet";
    // The new table repaints once over two updates. Changing only the automatic flag counts as a
    // change.
    Tools("{\"1\":\"flat 3 n2 L15\"}", "", false);
    table->Update(false);
    table->Update(false);
    EXPECT_EQ(table->repaints, 1);
    Tools("{\"1\":\"flat 3 n2 L15\"}", "", true);
    table->Update(false);
    EXPECT_EQ(table->repaints, 2) << "the automatic flag";
}

using PosBlockTest = SetupTest;

TEST_F(PosBlockTest, FaintDashesWhileTheControllerIsOff)
{
    // su_rw gives a writable view of the model's readouts. pos[0][0] is the X row's value.
    sm_readouts_t &r = su_rw(sm_readouts());
    r.controller_on = false;
    strcpy(r.wcs, "G54");
    strcpy(r.unit, "mm");
    strcpy(r.pos[0][0], "12.500");
    PosBlock block(top, su_frame());
    const int W = 320, H = 96;
    wxImage im = su_render(&block, wxSize(W, H));
    // The expected image for the X row: the value right-aligned in the monospaced font at x 40, 32
    // px tall, and "G54" at the right in the small faint interface font.
    auto reference = [&](const wxString &pos, const wxColour &ink) {
        Canvas c(W, H);
        fill_rect(c.gc, 0, 0, W, H, tok.well, 0);
        set_font(c.gc, mono_font(top, 15, true), ink);
        text_in(c.gc, pos, 40, 0, W - 100, 32, 1);
        set_font(c.gc, ui_font(top, 8.5, false), tok.ink_faint);
        text_in(c.gc, "G54", W - 52, 0, 40, 32, -1);
        return c.image();
    };
    // While the controller is off, the value "12.500" is replaced by a dash in the faint ink.
    wxImage off = reference(wxString::FromUTF8("—"), tok.ink_faint);
    EXPECT_TRUE(su_same_box(im, off, wxRect(40, 4, W - 100, 24))) << "the dash in the faint colour";
    EXPECT_TRUE(su_same_box(im, off, wxRect(W - 52, 4, 40, 24))) << "the work system on the X row";
    // Turning the controller on shows the stored value in the normal ink.
    r.controller_on = true;
    im = su_render(&block, wxSize(W, H));
    EXPECT_TRUE(su_same_box(im, reference("12.500", tok.ink), wxRect(40, 4, W - 100, 24)));
    // The readouts are shared model state, so they are zeroed for the tests that follow.
    r = sm_readouts_t{};
}

}  // namespace
