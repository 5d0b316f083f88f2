// The probe panel's card framework rendered off-screen: a card's corners and margins, parts that
// fit their minimum height to their width, the button row's wrapping, hidden, disabled and
// too-wide keys, and the overflow check with the text scan it borrows.
#include "probe_env.h"

#include <wx/sizer.h>

#include "canvas.h"
#include "pages/probe_parts.h"
#include "widgets/draw_prims.h"
#include "widgets/text.h"

namespace {

using ProbeCardTest = ProbeTest;

TEST_F(ProbeCardTest, CardShowsItsParentInTheCornersAndHoldsPartsInItsMargins)
{
    // The host's red shows wherever the card does not paint.
    host->SetBackgroundColour(wxColour(200, 30, 40));
    auto *card = new PrCard(host);
    auto *sep = new PrSep(card, su_frame(), {});
    card->body->Add(sep, 0, wxEXPAND);
    card->SetSize(300, 100);
    card->Layout();
    // The card keeps a 12 px margin at each side and 10 px at the top, so the separator starts at
    // (12, 10) and is 300 - 24 wide.
    EXPECT_EQ(sep->GetPosition(), wxPoint(12, 10));
    EXPECT_EQ(sep->GetSize().x, 300 - 24);
    EXPECT_EQ(card->GetName(), "panel");

    wxBitmap bm(300, 100, 24);
    {
        wxMemoryDC dc(bm);
        // The DC is scoped so that the bitmap is released before it is converted to an image.
        card->Paint(dc, wxSize(300, 100));
    }
    wxImage im = bm.ConvertToImage();
    // The corner pixel keeps the parent's colour, the middle is the panel colour, and the top and
    // right edges carry the outline.
    EXPECT_EQ(su_px(im, 0, 0), wxColour(200, 30, 40)) << "the parent's colour in the corner";
    EXPECT_EQ(su_px(im, 150, 50), tok.panel);
    // Compared by RGB alone, so alpha plays no part.
    EXPECT_EQ(su_px(im, 150, 0).GetRGB(), tok.line.GetRGB()) << "the outline";
    EXPECT_EQ(su_px(im, 299, 50).GetRGB(), tok.line.GetRGB());
}

// A part whose height is set by the test, counting its questions.
struct FixedPart : PrPart {
    double h = 10;
    int asked = 0;
    using PrPart::PrPart;
    void Draw(wxGraphicsContext *, const wxSize &) override {}
    // Counts each call, so a test can see whether the height was asked for.
    double Height(int) override
    {
        asked++;
        return h;
    }
};

TEST_F(ProbeCardTest, PartsTakeTheirHeightUpToAWholePixelOnAWidthChange)
{
    // relayout captures this local, so the part is deleted before the test returns.
    int relayouts = 0;
    auto *part = new FixedPart(host, su_frame(), [&relayouts] { relayouts++; });
    settle();
    relayouts = 0;
    struct {
        double h;
        int min_h;
    } cases[] = {{33.01, 34}, {20.2, 21}, {0, 1}, {-3, 1}, {40, 40}};
    // The width grows by one for each case, so every size event is a width change.
    int width = 151;
    for (auto &c : cases) {
        part->h = c.h;
        size_event(part, width++);
        EXPECT_EQ(part->GetMinSize().y, c.min_h) << c.h;
        // last_w holds the width that was last laid out.
        EXPECT_EQ(part->last_w, width - 1);
    }
    EXPECT_EQ(relayouts, 4) << "the 1 px of a height of -3 was already the minimum";

    int asked = part->asked;
    part->h = 70;
    // Same width as last time: neither the height nor the minimum changes.
    size_event(part, width - 1);
    EXPECT_EQ(part->asked, asked) << "an unchanged width asks nothing";
    EXPECT_EQ(part->GetMinSize().y, 40);
    EXPECT_EQ(relayouts, 4);
    // With no owner to tell, the part still updates its own minimum height.
    part->relayout = nullptr;
    size_event(part, width);
    EXPECT_EQ(part->GetMinSize().y, 70) << "without an owner to tell it still fits itself";
    delete part;   // its relayout reads a local of this test
}

struct ProbeButtonRowTest : ProbeTest {
    wxFont font() { return ui_font(top, 9.375, true); }
    // The label's line width plus 28 px of padding.
    double key_w(const wxString &label) { return line_w(top, font(), label) + 28; }
    PrBtns *row(std::vector<PrBtn> buttons, int width, int btn_h = 28)
    {
        // Sized and rendered at once, so placed and hits are filled in before the test reads them.
        auto *r = new PrBtns(host, su_frame(), {}, std::move(buttons), btn_h);
        r->SetSize(width, 100);
        su_render(r, wxSize(width, 100));
        return r;
    }
    static PrBtn key(const char *label, std::function<void()> action = [] {})
    {
        PrBtn b;
        b.label = [label] { return wxString::FromUTF8(label); };
        b.action = std::move(action);
        return b;
    }
};

TEST_F(ProbeButtonRowTest, TheFirstKeysWrapOntoRowsAbove)
{
    double w = key_w("Again");
    // Room for two keys with the 8 px gap between them and 12 px to spare, but not for three.
    int W = (int)std::ceil(2 * w + 20);
    PrBtns *r = row({key("Again"), key("Again"), key("Again")}, W);
    int rows = 0;
    // Keys fill the bottom row from the right; the first key wraps alone to the row above, at the
    // right edge.
    r->Place(W, &rows);
    EXPECT_EQ(rows, 2);
    // Rows stack with 6 px between them and 8 px above: 8 + 28 + 6 + 28 = 70, and 36 for a single
    // row.
    EXPECT_EQ(r->Height(W), 70);
    ASSERT_EQ(r->placed.size(), 3u);
    EXPECT_EQ(r->placed[2], wxRect((int)(W - w), 42, (int)w, 28));
    EXPECT_EQ(r->placed[1], wxRect((int)(W - 2 * w - 8), 42, (int)w, 28));
    EXPECT_EQ(r->placed[0], wxRect((int)(W - w), 8, (int)w, 28)) << "alone above, at the right edge";
    EXPECT_NEAR(r->placed[1].x, 12, 1);
    EXPECT_NEAR(r->placed[2].x, w + 20, 1);
    ASSERT_EQ(r->hits.size(), 3u);
    for (int n = 0; n < 3; n++) EXPECT_EQ(r->hits[n].id, 1100 + n);

    // Three keys and two 8 px gaps, rounded up: this is the narrowest width that keeps one row.
    int exact = (int)std::ceil(3 * w + 16);
    r->Place(exact, &rows);
    EXPECT_EQ(rows, 1) << "a row exactly as wide as its keys and gaps";
    EXPECT_EQ(r->Height(exact), 36);
    r->Place(exact - 1, &rows);
    EXPECT_EQ(rows, 2);
    // With 30 px keys: 30 * 2 + 6 + 8 = 74.
    PrBtns *tall = row({key("Again"), key("Again"), key("Again")}, W, 30);
    EXPECT_EQ(tall->Height(W), 30 * 2 + 6 + 8);
}

TEST_F(ProbeButtonRowTest, AHiddenKeyLeavesNoGapButKeepsItsHit)
{
    bool shown = false;
    std::vector<PrBtn> keys = {key("Copy the program"), key("Measure again"), key("Set the zero…")};
    // visible captures the local shown, so the row is deleted before the test returns.
    keys[1].visible = [&shown] { return shown; };
    PrBtns *r = row(keys, 500);
    double w0 = key_w("Copy the program"), w2 = key_w(wxString::FromUTF8("Set the zero…"));
    // The hidden key gets an empty rect, and the next key closes up with only the one 8 px gap.
    EXPECT_EQ(r->placed[1], wxRect());
    EXPECT_EQ(r->placed[0].x, (int)(500 - w2 - 8 - w0));
    EXPECT_EQ(r->placed[0].y, 8);
    ASSERT_EQ(r->hits.size(), 3u);
    // The hit keeps its id 1101 but has an empty rect, and acts on nothing.
    EXPECT_EQ(r->hits[1].id, 1101);
    EXPECT_EQ(r->hits[1].rect, wxRect());
    EXPECT_FALSE(r->Acts(1101));
    EXPECT_EQ(r->Outside(), "");
    delete r;   // its key reads a local of this test
}

TEST_F(ProbeButtonRowTest, AKeyWiderThanTheRowLiesPastItsEdge)
{
    const char *label = "Inspection report (against the design part)";
    // A 60 px row is narrower than this key, so the key starts left of 0.
    PrBtns *r = row({key(label)}, 60);
    EXPECT_LT(r->placed[0].x, 0);
    EXPECT_EQ(r->Outside(), label);
    // pr_overflow puts "past the edge: " before the key's label.
    EXPECT_EQ(pr_overflow({r}), wxString("past the edge: ") + label);
}

TEST_F(ProbeButtonRowTest, ADisabledKeyDrawsOffRunsNothingAndTakesNoFocus)
{
    int runs = 0;
    std::vector<PrBtn> keys = {key("Start", [&runs] { runs++; }), key("Later", [&runs] { runs += 10; }),
                               key("Again", [&runs] { runs += 100; })};
    // Key 1101 is disabled and key 1102 is drawn as primary.
    keys[1].enabled = [] { return false; };
    keys[2].primary = true;
    auto *r = new Counted<PrBtns>(host, su_frame(), std::function<void()>(), keys, 28);
    r->SetSize(500, 36);
    wxImage im = su_render(r, wxSize(500, 36));
    const wxRect &k = r->placed[1];
    // The expected picture of the disabled key, drawn alone on the panel colour and compared only
    // inside its rect.
    Canvas want(500, 36);
    fill_rect(want.gc, 0, 0, 500, 36, tok.panel, 0);
    draw_key(want.gc, top, k.x, k.y, k.width, k.height, "Later", "", 0, tok.accent, acc_ink(), false, false, 9.375);
    EXPECT_TRUE(su_same_box(im, want.image(), k)) << "drawn in the disabled state";
    EXPECT_EQ(su_px(im, r->placed[2].x + 4, 18), tok.accent) << "the primary key is filled";

    r->repaints = 0;
    // A click on a disabled key runs nothing but still repaints the row once.
    r->Clicked(1101);
    EXPECT_EQ(runs, 0);
    EXPECT_EQ(r->repaints, 1) << "refreshed all the same";
    r->Clicked(1102);
    EXPECT_EQ(runs, 100);
    // Ids outside 1100 to 1102 run nothing, and they have no name, no state and no action.
    for (int bad : {1099, 1103, 1000, 1900}) {
        r->Clicked(bad);
        EXPECT_EQ(r->AccName(bad), "") << bad;
        EXPECT_EQ(r->AccState(bad), 0) << bad;
        EXPECT_FALSE(r->Acts(bad)) << bad;
    }
    EXPECT_EQ(runs, 100);
    // Accessibility state 1 marks the disabled key; the enabled ones report 0.
    EXPECT_EQ(r->AccState(1101), 1);
    EXPECT_EQ(r->AccState(1100), 0);
    EXPECT_EQ(r->AccName(1102), "Again");

    // Focus order runs through the enabled keys only, and moving past the last one gives -1.
    int first = r->NextFocus(-1, true);
    ASSERT_GE(first, 0);
    int second = r->NextFocus(first, true);
    EXPECT_EQ(r->IdAt(first), 1100);
    EXPECT_EQ(r->IdAt(second), 1102) << "the keyboard skips the disabled key";
    EXPECT_EQ(r->NextFocus(second, true), -1);
    delete r;   // its keys read a local of this test
}

// A scan with something in every counter and text, as a language check around the call leaves it.
TextScan busy_scan(void)
{
    // Every counter and text is set to something other than its default, so any change that
    // pr_overflow makes shows up in expect_scan.
    TextScan s;
    s.on = true;
    s.seen = 7, s.cjk = 1, s.latin = 5, s.cut = 2, s.strict_cut = 1, s.missing = 1;
    s.first_cut = "before", s.first_cjk = "前", s.first_latin = "Earlier", s.first_strict_cut = "key";
    s.allow = "允许";
    s.cjk_samples = {"前"};
    s.strict_samples = {"key"};
    s.missing_samples = {"?"};
    return s;
}

// Compares field by field, so a failure names the field that differs.
void expect_scan(const TextScan &a, const TextScan &b)
{
    EXPECT_EQ(a.on, b.on);
    EXPECT_EQ(a.strict, b.strict);
    EXPECT_EQ(a.seen, b.seen);
    EXPECT_EQ(a.cjk, b.cjk);
    EXPECT_EQ(a.latin, b.latin);
    EXPECT_EQ(a.cut, b.cut);
    EXPECT_EQ(a.strict_cut, b.strict_cut);
    EXPECT_EQ(a.missing, b.missing);
    EXPECT_EQ(a.first_cut, b.first_cut);
    EXPECT_EQ(a.first_cjk, b.first_cjk);
    EXPECT_EQ(a.first_latin, b.first_latin);
    EXPECT_EQ(a.first_strict_cut, b.first_strict_cut);
    EXPECT_EQ(a.allow, b.allow);
    EXPECT_EQ(a.cjk_samples, b.cjk_samples);
    EXPECT_EQ(a.strict_samples, b.strict_samples);
    EXPECT_EQ(a.missing_samples, b.missing_samples);
}

TEST_F(ProbeButtonRowTest, OverflowNamesWhatIsCutOrPastTheEdgeAndLeavesTheScanAsItWas)
{
    spr_panel_t &m = model();
    // The model is set to a probe with no calibration line, so the title is the head's only long
    // text.
    m.cal_state = -1;
    m.has_probe = true;
    m.cal_line[0] = 0;
    const char *long_title = "T5 touch probe Ø2 · L30, the ball kept clean and the stylus checked for run-out";
    auto *head = new PrHead(host, su_frame(), {});
    head->SetSize(220, 20);
    PrBtns *keys = row({key("Start probing")}, 220);
    // Moved below the head, so the two parts do not overlap.
    keys->SetSize(0, 230, 220, 36);
    auto *wide = row({key("Inspection report (against the design part)")}, 60);
    // A hidden part is not reported, even though its key lies past the edge.
    wide->Hide();
    settle();

    struct {
        const char *title;
        const char *answer;
    } cases[] = {
        {"T5 touch probe Ø2", ""},
        {long_title, "cut: T5 touch probe Ø2 · L30, the ball kept clean and the stylus checked for run-out"},
    };
    for (auto &c : cases) {
        // snprintf keeps the title within the model's buffer.
        snprintf(m.probe_title, sizeof m.probe_title, "%s", c.title);
        // pr_overflow runs its own scan, and the global scan must come back exactly as it was
        // before the call.
        text_scan = busy_scan();
        EXPECT_EQ(pr_overflow({head, keys, wide}), wxString::FromUTF8(c.answer)) << c.title;
        expect_scan(text_scan, busy_scan());
    }

    wide->Show();
    settle();
    text_scan = busy_scan();
    // An item past the edge is reported ahead of a cut text.
    EXPECT_EQ(pr_overflow({head, keys, wide}), "past the edge: Inspection report (against the design part)")
        << "an item past an edge comes before a cut text";
    expect_scan(text_scan, busy_scan());
    // Reset so that the busy scan does not carry over into later tests.
    text_scan = TextScan{};
}

}  // namespace
