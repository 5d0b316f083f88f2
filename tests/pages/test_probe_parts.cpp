// The probing cards' parts over the probing model's record, rendered off-screen at set widths:
// the probe head's chip, the title's help key, the cycle choice, the checks, the results table,
// the wrapped text and the two hints.
#include "probe_env.h"

#include "canvas.h"
#include "pages/probe_parts.h"
#include "widgets/draw_prims.h"
#include "widgets/text.h"

namespace {

using ProbePartTest = ProbeTest;

// Builds each probing part against a hand-filled record from model(), then checks its Height(W)
// arithmetic, hit rectangles, accessibility answers and the pixels su_render draws. Pixels are
// often compared with a Canvas reference drawn through the same prims. Heights are compared
// exactly with wrapped_h results plus fixed margins, so a changed margin or font size in a part
// shows up as a numeric mismatch. Tests that change shared model fields (cycle, stage, shadow) set
// them back before they end. The two parts whose callbacks capture test locals are heap-allocated
// and deleted before the test returns.
const char *cal_sentence = "Calibration: ring Ø20.000, this machine · by you";

TEST_F(ProbePartTest, HeadWithoutAChipIsOneLine)
{
    spr_panel_t &m = model();
    // A negative state with an empty word and line leaves the head nothing to put in a chip, so at
    // both a narrow and a wide width it stays one 20 px line.
    m.cal_state = -1;
    m.cal_word[0] = m.cal_line[0] = 0;
    snprintf(m.probe_title, sizeof m.probe_title, "flat 6 n2");
    PrHead head(host, su_frame(), {});
    for (int W : {60, 300}) {
        EXPECT_FALSE(head.ChipUnder(W)) << W;
        EXPECT_EQ(head.Height(W), 20) << W;
    }
}

TEST_F(ProbePartTest, HeadPutsTheChipUnderTheLineWhenNarrow)
{
    spr_panel_t &m = model();
    m.has_probe = true;
    snprintf(m.probe_title, sizeof m.probe_title, "T5 touch probe Ø2 · L30");
    snprintf(m.cal_word, sizeof m.cal_word, "Calibrated 09:41");
    snprintf(m.cal_line, sizeof m.cal_line, "%s", cal_sentence);
    PrHead head(host, su_frame(), {});
    wxFont small = ui_font(top, 8.625, false);
    // The chip is its bold word plus 14 px. That width bounds the box searched for the chip's word
    // and where the "one chip only" search to its right begins.
    double chip_w = line_w(top, ui_font(top, 8.625, true), "Calibrated 09:41") + 14;
    struct {
        int state;
        wxColour ground, ink;
    } cases[] = {{0, tok.good_ground, tok.good}, {1, tok.warn_ground, tok.warn}};
    for (auto &c : cases) {
        m.cal_state = c.state;
        const int W = 200;
        // At 200 px the title and chip cannot share a line, but at 1000 px they can.
        ASSERT_TRUE(head.ChipUnder(W));
        EXPECT_FALSE(head.ChipUnder(1000));
        double line_h = wrapped_h(top, small, U(cal_sentence), W, 99);
        EXPECT_GT(line_h, 0);
        // Narrow, the chip drops to its own row, which starts at y 24 and is 20 high, so 44 px
        // come before the sentence. Wide, the 20 px line alone does. Both add 3 px under the
        // sentence.
        EXPECT_EQ(head.Height(W), 44 + line_h + 3);
        EXPECT_EQ(head.Height(1000), 20 + wrapped_h(top, small, U(cal_sentence), 1000, 99) + 3);

        int H = (int)head.Height(W);
        wxImage im = su_render(&head, wxSize(W, H));
        // The point (4, 34) lies 4 px in and 10 px down inside the chip row that begins at y 24.
        EXPECT_EQ(su_px(im, 4, 34), c.ground) << "the chip's ground at (0, 24)";
        EXPECT_TRUE(pr_has(im, wxRect(0, 24, (int)chip_w, 20), c.ink)) << "the chip's word";
        EXPECT_FALSE(pr_has(im, wxRect((int)chip_w + 2, 0, W - (int)chip_w - 2, H), c.ground)) << "one chip only";
        Canvas want(W, H);
        fill_rect(want.gc, 0, 0, W, H, tok.panel, 0);
        set_font(want.gc, small, tok.ink_faint);
        // The reference sentence is drawn from y 47 in faint ink. The comparison starts at y 45,
        // below the chip's bottom at 44, so only the sentence is compared.
        text_wrap(want.gc, U(cal_sentence), 0, 47, W, 99, true);
        EXPECT_TRUE(su_same_box(im, want.image(), wxRect(0, 45, W, H - 45))) << "the sentence from y 47";

        // Wide enough, the chip follows the line 8 px after it.
        const int wide = 1000;
        // The chip's x is label width + 8 + bold title width + 1 + 8. For example, a 40 px label
        // and a 100 px title put it at 157.
        double x0 = line_w(top, ui_font(top, 9.375, false), U(spr_label(31))) + 8;
        double chip_x = x0 + line_w(top, ui_font(top, 9.375, true), U(m.probe_title)) + 1 + 8;
        im = su_render(&head, wxSize(wide, 60));
        EXPECT_EQ(su_px(im, (int)chip_x + 4, 10), c.ground);
        // Wide, the chip row under the line is gone, so the chip's ground no longer shows at (4,
        // 34).
        EXPECT_NE(su_px(im, 4, 34), c.ground);
    }
}

TEST_F(ProbePartTest, TitleHasAHelpKeyOnlyWithATopic)
{
    PrTitle title(host, su_frame(), {});
    title.title = [] { return U(spr_label(0)); };
    su_render(&title, wxSize(300, 26));
    // Without help_topic the title records no hit rectangle and is 26 px high.
    EXPECT_TRUE(title.hits.empty());
    EXPECT_EQ(title.Height(300), 26);

    title.help_topic = "probe.panel";
    title.subtitle = [] { return U(spr_label(1)); };
    su_render(&title, wxSize(300, 26));
    ASSERT_EQ(title.hits.size(), 1u);
    EXPECT_EQ(title.hits[0].id, 1900);
    // The help key is an 18 px square flush with the right edge: 300 − 18 = 282.
    EXPECT_EQ(title.hits[0].rect, wxRect(282, 0, 18, 18));
    EXPECT_EQ(title.hits[0].name, "Help on this (the manual)");
    EXPECT_EQ(title.TipFor(1900), "Help on this (the manual)");
    EXPECT_EQ(title.AccName(1900), "Help on this (the manual)");
    // Ids other than 1900 give an empty tip, and clicking them must do nothing.
    for (int bad : {1899, 1901, 1000, 1100}) {
        EXPECT_EQ(title.TipFor(bad), "") << bad;
        title.Clicked(bad);
    }
}

TEST_F(ProbePartTest, CycleChoiceLaysOutSixSegmentsAndGuardsItsClicks)
{
    spr_panel_t &m = model();
    spr_set_cycle(0);
    m.stage = 0;
    m.shadow = false;
    int picks = 0;
    PrSeg seg(host, su_frame(), {});
    seg.on_pick = [&picks] { picks++; };
    const int W = 300;
    // Six segments sit in two rows of three with 4 px gaps. At 300 px each is (300 − 8) / 3 ≈
    // 97.33 wide, so hits[4] (row two, column two) starts at x ≈ 101, y 34, and hits[2] at x ≈
    // 202.
    double s = (W - 8) / 3.0;
    EXPECT_EQ(seg.Height(W), 70);
    wxImage im = su_render(&seg, wxSize(W, 70));
    ASSERT_EQ(seg.hits.size(), 6u);
    EXPECT_EQ(seg.hits[4].id, 1004);
    EXPECT_EQ(seg.hits[4].rect, wxRect((int)(s + 4), 34, (int)s, 28));
    EXPECT_EQ(seg.hits[2].rect.x, (int)(2 * (s + 4)));
    // Cycle 0 is chosen, so the first segment has the accent ground and the next one the raised
    // ground.
    EXPECT_EQ(su_px(im, 10, 16), tok.accent_ground) << "the chosen cycle";
    EXPECT_EQ(su_px(im, (int)(s + 14), 16), tok.raised);
    EXPECT_EQ(seg.AccName(1005), "Ring calibration");
    // AccState reports 2 for the chosen cycle and 0 for the others. Below, it reports 3 while
    // stage is 1 and 1 while shadow is set.
    EXPECT_EQ(seg.AccState(1000), 2);
    EXPECT_EQ(seg.AccState(1003), 0);

    // A click on a free segment sets the model's cycle and calls on_pick exactly once.
    seg.Clicked(1003);
    EXPECT_EQ(m.cycle, 3);
    EXPECT_EQ(picks, 1);

    m.stage = 1;
    // While probing (stage 1) the click is ignored, yet Acts still answers true. In shadow mode
    // Acts answers false.
    seg.Clicked(1001);
    EXPECT_EQ(m.cycle, 3) << "not while probing";
    EXPECT_EQ(picks, 1);
    EXPECT_TRUE(seg.Acts(1001));
    EXPECT_EQ(seg.AccState(1003), 3);
    m.stage = 0;

    m.shadow = true;
    seg.Clicked(1001);
    EXPECT_EQ(m.cycle, 3) << "not while following a real machine";
    EXPECT_FALSE(seg.Acts(1001));
    EXPECT_EQ(seg.AccState(1001), 1);
    m.shadow = false;

    // These ids fall outside the segments' 1000–1005 range: clicks change nothing and the
    // accessibility answers are empty or 0.
    for (int bad : {999, 1006, 1100, 1900}) {
        seg.Clicked(bad);
        EXPECT_EQ(seg.AccName(bad), "") << bad;
        EXPECT_EQ(seg.AccState(bad), 0) << bad;
    }
    EXPECT_EQ(m.cycle, 3);
    EXPECT_EQ(picks, 1);
    // Puts the cycle back to 0 for the tests that follow on the shared model.
    spr_set_cycle(0);
}

struct ProbeChecksTest : ProbeTest {
    // Fills the model's check list in order. Levels cycle 0, 1, 2 by index, so the third check is
    // level 2. Text and detail are copied with snprintf, which truncates at each buffer's size.
    void checks(std::vector<std::pair<const char *, const char *>> list)
    {
        spr_panel_t &m = model();
        m.n_checks = (int)list.size();
        for (size_t i = 0; i < list.size(); i++) {
            m.checks[i].level = (int)i % 3;
            snprintf(m.checks[i].text, sizeof m.checks[i].text, "%s", list[i].first);
            snprintf(m.checks[i].detail, sizeof m.checks[i].detail, "%s", list[i].second);
        }
    }
};

TEST_F(ProbeChecksTest, ADetailSitsBesideItsNameOrWrapsBelowInAtMostThreeLines)
{
    const char *longer = "the probe's path passes 0.4 mm from the vise jaw on its way down to the face; move it "
                         "clear or start from further out";
    const char *longest = "the probe's path passes 0.4 mm from the vise jaw on its way down to the face; move it "
                          "clear or start from further out, or turn the part";
    checks({{"Probe in the spindle", "ok"}});
    PrChecks list(host, su_frame(), {});
    // The name's text column is the row width less 20, so a 400 px row judges at 380, where "ok"
    // fits beside the name.
    EXPECT_TRUE(list.OneLine(0, 380));
    wxFont font = ui_font(top, 9, false);
    // A one-line row is the name's wrapped height plus 4, but never under 20 px.
    double one = std::max(wrapped_h(top, font, "Probe in the spindle", 380, 9) + 4, 20.0);
    EXPECT_EQ(list.RowH(0, 400), one) << "the name's height alone";
    EXPECT_EQ(list.Height(400), one);
    // drawn_bottom is planted at 5 so the check proves that drawing overwrites it: one 16 px line
    // starting at y 2 ends at 18.
    list.drawn_bottom = 5;
    su_render(&list, wxSize(400, 20));
    EXPECT_EQ(list.drawn_bottom, 18) << "one 16 px line from y 2";

    checks({{"Probe in the spindle", "ok"}, {"Clear of the vise", longer}});
    const int W = 200;
    EXPECT_FALSE(list.OneLine(1, W - 20));
    double name_h = wrapped_h(top, font, "Clear of the vise", W - 20, 9);
    // The detail wraps under the name in the same W − 20 column and is capped at three lines.
    double three = wrapped_h(top, font, longer, W - 20, 3);
    EXPECT_GT(three, 2 * name_h) << "the detail fills its three lines";
    EXPECT_EQ(list.RowH(1, W), name_h + three + 4);
    checks({{"Probe in the spindle", "ok"}, {"Clear of the vise", longest}});
    // The longer detail would need more lines, but the row height stays at three lines.
    EXPECT_EQ(list.RowH(1, W), name_h + three + 4) << "no more than three lines";
    double H = list.Height(W);
    EXPECT_EQ(H, list.RowH(0, W) + list.RowH(1, W));
    su_render(&list, wxSize(W, (int)H));
    // The drawn bottom excludes the row's bottom 2 px of padding: row 0, then 2 above, the name,
    // then the three detail lines.
    EXPECT_EQ(list.drawn_bottom, list.RowH(0, W) + 2 + name_h + three);

    // With no checks the height is 0, and drawing resets the planted 5 to 0.
    checks({});
    EXPECT_EQ(list.Height(W), 0);
    list.drawn_bottom = 5;
    su_render(&list, wxSize(W, 10));
    EXPECT_EQ(list.drawn_bottom, 0);
}

TEST_F(ProbeChecksTest, GlyphsTakeTheirLevelsColour)
{
    checks({{"Fine", ""}, {"A note", ""}, {"Blocks", ""}});
    PrChecks list(host, su_frame(), {});
    wxImage im = su_render(&list, wxSize(300, (int)list.Height(300)));
    // Levels 0, 1 and 2 map to good/✓, warn/! and bad/✕ in that order, matching how checks()
    // assigns levels.
    const wxColour ink[3] = {tok.good, tok.warn, tok.bad};
    const char *glyph[3] = {"✓", "!", "✕"};
    Canvas want(300, im.GetHeight());
    fill_rect(want.gc, 0, 0, 300, im.GetHeight(), tok.panel, 0);
    double y = 0;
    for (int i = 0; i < 3; i++) {
        set_font(want.gc, ui_font(top, 9, true), ink[i]);
        // Each glyph is drawn bold at 9 pt in a 14 × 16 box, 2 px below its row's top.
        text_in(want.gc, wxString::FromUTF8(glyph[i]), 0, y + 2, 14, 16, 0);
        y += list.RowH(i, 300);
    }
    wxImage ref = want.image();
    y = 0;
    for (int i = 0; i < 3; i++) {
        EXPECT_TRUE(su_same_box(im, ref, wxRect(0, (int)y + 2, 14, 16))) << glyph[i];
        y += list.RowH(i, 300);
    }
}

TEST_F(ProbePartTest, ResultRowsAndTheirHeights)
{
    spr_panel_t &m = model();
    m.n_rows = 0;
    m.n_touches = 0;
    m.comp_line[0] = 0;
    PrResult rows(host, su_frame(), {});
    // With rows_only and no rows the part is 0 high and draws only the panel ground.
    rows.rows_only = true;
    EXPECT_EQ(rows.Height(300), 0);
    wxImage im = su_render(&rows, wxSize(300, 20));
    EXPECT_FALSE(pr_has(im, wxRect(0, 0, 300, 20), tok.ink)) << "only the ground";
    EXPECT_EQ(su_px(im, 150, 10), tok.panel);

    m.n_rows = 1;
    snprintf(m.rows[0].label, sizeof m.rows[0].label, "Diameter");
    snprintf(m.rows[0].machine, sizeof m.rows[0].machine, "20.0042 mm");
    m.rows[0].work[0] = 0;
    m.rows[0].measure = true;
    EXPECT_EQ(rows.Height(300), 20);
    const int W = 300;
    // The label column is 36% of the width, 108 px at 300. The value starts 6 px further at 114
    // and runs the remaining 186 px, since work is empty.
    double l = 0.36 * W;
    im = su_render(&rows, wxSize(W, 20));
    Canvas want(W, 20);
    fill_rect(want.gc, 0, 0, W, 20, tok.panel, 0);
    set_font(want.gc, mono_font(top, 9.375, false), tok.ink);
    text_in(want.gc, "20.0042 mm", l + 6, 0, W - l - 6, 20, 1);
    EXPECT_TRUE(su_same_box(im, want.image(), wxRect((int)l + 6, 0, W - (int)l - 6, 20)))
        << "one value across both columns";

    PrResult full(host, su_frame(), {});
    m.n_touches = 2;
    // With two touches: 44 + 20 + 17 + 2 × 18 + 14 = 131. Each touch adds 18 px.
    EXPECT_EQ(full.Height(W), 44 + 20 + 17 + 2 * 18 + 14);
    snprintf(m.comp_line, sizeof m.comp_line, "Ball radius 1.0000 mm taken off every touch.");
    // A compensation line adds 6 px plus its wrapped height in 8.625 pt at the full width.
    EXPECT_EQ(full.Height(W), 44 + 20 + 6 + wrapped_h(top, ui_font(top, 8.625, false), m.comp_line, W, 99) + 17 +
                                  2 * 18 + 14);
}

TEST_F(ProbePartTest, TextIsSizedInPixelsAndEmptyTextTakesOnePixel)
{
    wxString text = "Touch the ring's bore at eight points.";
    // On the heap because the text callback captures a local of this test; it is deleted before
    // the test returns.
    auto *part = new PrText(host, su_frame(), {}, [&text] { return text; }, 12, {});
    const int W = 240;
    wxFont nine = ui_font(top, 9, false);
    // A size of 12 px gives a 9 pt font. The height is the wrapped text plus 6, and drawing starts
    // at y 6.
    EXPECT_EQ(part->Height(W), wrapped_h(top, nine, text, W, 99) + 6) << "12 px is 9 pt";
    int H = (int)part->Height(W);
    wxImage im = su_render(part, wxSize(W, H));
    Canvas want(W, H);
    fill_rect(want.gc, 0, 0, W, H, tok.panel, 0);
    set_font(want.gc, nine, tok.ink_faint);
    text_wrap(want.gc, text, 0, 6, W, 99, true);
    EXPECT_TRUE(su_same_box(im, want.image(), wxRect(0, 0, W, H)));

    text.clear();
    EXPECT_EQ(part->Height(W), 0);
    // Empty text measures 0, yet after a size event the part keeps a minimum height of 1 px.
    size_event(part, W + 1);
    EXPECT_EQ(part->GetMinSize().y, 1);
    delete part;   // its text reads a local of this test
}

TEST_F(ProbePartTest, HintUnderAControlStartsUnderItsAnchor)
{
    auto *anchor = new wxPanel(host, wxID_ANY, wxPoint(10, 0), wxSize(40, 20));
    PrUnderList hint(host, su_frame(), {});
    hint.text = [] { return wxString::FromUTF8("ISO 2768-m: ±0.1 mm up to 6 mm"); };
    hint.anchor = anchor;
    hint.SetSize(50, 30, 200, 20);
    struct {
        int anchor_x, width, indent;
    } cases[] = {{10, 200, 72}, {10, 120, 60}, {10, 1, 0}, {90, 200, 40}, {200, 200, 100}, {200, 1, 0}};
    for (auto &c : cases) {
        anchor->Move(c.anchor_x, 0);
        EXPECT_EQ(hint.Indent(c.width), c.indent) << c.anchor_x << " " << c.width;
    }
    anchor->Move(10, 0);
    wxFont small = ui_font(top, 8.625, false);
    // With the 72 px indent at width 200, the text wraps in 128 px, plus 6.
    EXPECT_EQ(hint.Height(200), wrapped_h(top, small, hint.text(), 128, 99) + 6);
    // When shown answers false the hint takes no height.
    hint.shown = [] { return false; };
    EXPECT_EQ(hint.Height(200), 0);
}

TEST_F(ProbePartTest, HintBesideAControlMovesUnderItPastTwoAndAHalfLines)
{
    bool moved = false;
    int posted = 0;
    auto *hint = new PrBesideHint(host, su_frame(), {});
    hint->text = [] { return wxString("Fits and tolerances follow the drawing's general class unless a feature says more"); };
    hint->moved = &moved;
    hint->on_moved = [&posted] { posted++; };
    // The widest width at which the text needs three lines, and the next, at which it needs two.
    int three = 0;
    // Scans down from 400 px for the widest width needing more than 2.5 lines. The asserts then
    // pin that width to just under 3.5 lines and the next width up to between 1.5 and 2.5.
    for (int w = 400; w > 20 && !three; w--)
        if (hint->Lines(w) > 2.5) three = w;
    ASSERT_GT(three, 0);
    int two = three + 1;
    ASSERT_LE(hint->Lines(two), 2.5);
    ASSERT_GT(hint->Lines(two), 1.5);
    ASSERT_LT(hint->Lines(three), 3.5);

    // At three lines the hint gives up its height and sets moved. on_moved is queued rather than
    // called, and a second call does not queue it again.
    EXPECT_EQ(hint->Height(three), 0);
    EXPECT_TRUE(moved);
    EXPECT_EQ(posted, 0) << "posted, not called from within";
    EXPECT_EQ(hint->Height(three), 0);
    pump(500, [&posted] { return posted > 0; });
    settle();
    EXPECT_EQ(posted, 1) << "once";

    // One pixel wider, the hint fits beside the control again: it takes height, clears moved and
    // queues on_moved a second time.
    EXPECT_GT(hint->Height(two), 6);
    EXPECT_FALSE(moved);
    pump(500, [&posted] { return posted > 1; });
    EXPECT_EQ(posted, 2);

    moved = true;
    // At 7 px the line count cannot be judged, so Height returns 0 when moved is set and only the
    // 6 px padding when it is clear. Neither case queues anything.
    EXPECT_EQ(hint->Height(7), 0) << "too narrow to judge: the flag stands";
    EXPECT_TRUE(moved);
    moved = false;
    EXPECT_EQ(hint->Height(7), 6);
    settle();
    EXPECT_EQ(posted, 2);
    delete hint;   // its callback reads a local of this test
}

TEST_F(ProbePartTest, TwinBadgeAndSeparator)
{
    PrTwin twin(host, su_frame(), {});
    const int W = 360;
    // The twin text wraps in the width less 110 px, and the part is never under 20 px.
    EXPECT_EQ(twin.Height(W),
              std::max(20.0, wrapped_h(top, ui_font(top, 8.625, false), U(spr_label(30)), W - 110, 99)));
    wxImage im = su_render(&twin, wxSize(W, 60));
    EXPECT_EQ(su_px(im, 4, 10), tok.accent_ground);
    EXPECT_TRUE(pr_has(im, wxRect(0, 0, 100, 20), tok.accent_text));

    PrSep sep(host, su_frame(), {});
    // The separator is 17 px high with its line on row 8 and panel ground on row 7.
    EXPECT_EQ(sep.Height(W), 17);
    im = su_render(&sep, wxSize(W, 17));
    EXPECT_EQ(su_px(im, W / 2, 8), tok.line);
    EXPECT_EQ(su_px(im, W / 2, 7), tok.panel);
    // After switching tokens to the dark theme, the same part's next drawing uses the new colours.
    tokens_set(true);
    im = su_render(&sep, wxSize(W, 17));
    EXPECT_EQ(su_px(im, W / 2, 8), wxColour(37, 49, 59)) << "the dark theme at the next drawing";
    EXPECT_EQ(su_px(im, W / 2, 7), wxColour(17, 23, 29));
}

}  // namespace
