// The CAM job tree and the dock's checks and versions lists in a test frame on the private X
// server, over a scripted model that logs the calls that change something, with the menus'
// choices given through the popup seam. Pictures go to build/test-shots/.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include <wx/dcmemory.h>
#include <wx/frame.h>
#include <wx/graphics.h>
#include <wx/log.h>
#include <wx/menu.h>
#include <wx/sizer.h>
#include <wx/stc/stc.h>

#include "foundation/i18n.h"
#include "pages/cam_page.h"
#include "widgets/fonts.h"
#include "widgets/text.h"
#include "widgets/tokens.h"
#include "wx_env.h"

// One static holds all of the model's scripted state, and every lambda in ct_calls reads or writes
// it; each fixture's SetUp resets only the fields its own tests use, so any other field keeps what
// the last test left there.
static struct {
    scm_view_t view;
    std::vector<scm_row_t> rows;
    // selected is the row index the model reports through c.selected; setups is what c.setups
    // returns, and a nonzero count puts the job in set-ups.
    int selected = -1, setups = 0;
    int readable = 1000;   // rows the model can still read
    std::vector<std::string> parts;
    std::vector<std::string> log;
    std::vector<scm_check_t> checks;
    std::vector<scm_version_t> versions;
    int check_fetches = 0;
    bool take_ok = false, undo_ok = false;
    // The preview text and its key are handed out together by c.preview; the dock tests expect a
    // reload only when the key changes.
    const char *preview = nullptr;
    int32_t preview_key = 0;
    // the popup seam: what the last menu held and the choice to answer
    std::vector<std::string> menu;
    // ct_popup returns this id; wxID_NONE acts as a menu closed with no choice made.
    int answer = wxID_NONE;
} ct;

static void ct_log(const std::string &s) { ct.log.push_back(s); }

// These are the operation names that c.op_name returns for indexes 0 to 8; the More menu test
// expects Pocket as its first operation item.
static const char *const ct_ops[] = {"Pocket", "Contour", "Engrave", "Face", "Slot", "Drill", "Bore", "Chamfer", "Thread milling"};

// Starts from whatever cam_scm holds at the call, so any entry not replaced here keeps that
// behaviour; source_name and turn_name stay the real scm functions.
static cam_calls ct_calls(void)
{
    cam_calls c = cam_scm;
    // Poll is logged, so a refresh after an action shows up as a "poll" line after that action's
    // own line.
    c.poll = [](const bridge_state_t *) { ct_log("poll"); };
    c.view = [] { return static_cast<const scm_view_t *>(&ct.view); };
    c.selected = [] { return ct.selected; };
    // Past the end, or at or beyond readable, the row cannot be read; with readable 1 and four
    // rows, row 0 reads and row 1 already fails.
    c.row = [](int i, scm_row_t *out) {
        if (i < 0 || i >= static_cast<int>(ct.rows.size()) || i >= ct.readable) return false;
        *out = ct.rows[static_cast<size_t>(i)];
        return true;
    };
    c.rows = [] { return static_cast<int>(ct.rows.size()); };
    // Undo is logged either way, and undo_ok decides whether it reports that something was undone.
    c.undo = [] { ct_log("undo"); return ct.undo_ok; };
    c.parts = [] { return static_cast<int>(ct.parts.size()); };
    c.setups = [] { return ct.setups; };
    c.init = [](const scm_host_t *host) { ct_log(std::string("init ") + host->author); };
    c.select = [](int i) { ct_log("select " + std::to_string(i)); };
    c.add_shape = [](int k) { ct_log("add shape " + std::to_string(k)); };
    c.add_op = [](int k) { ct_log("add op " + std::to_string(k)); };
    // Set-up and part additions always succeed, so only the menu answer decides what gets logged.
    c.add_setup = [](int k) { ct_log("add setup " + std::to_string(k)); return true; };
    c.add_part = [](int k) { ct_log("add part " + std::to_string(k)); return true; };
    c.source_name = scm_source_name;
    c.turn_name = scm_turn_name;
    c.op_name = [](int i) { return i >= 0 && i < 9 ? ct_ops[i] : ""; };
    // Copies min(room, size) versions and returns that count; scripted versions beyond the room
    // are never handed out.
    c.versions = [](scm_version_t *out, int room) {
        int n = std::min(room, static_cast<int>(ct.versions.size()));
        for (int i = 0; i < n; i++) out[i] = ct.versions[static_cast<size_t>(i)];
        return n;
    };
    c.version_take = [](int v) { ct_log("take " + std::to_string(v)); return ct.take_ok; };
    // Each fetch is counted, so the hidden-list test can tell whether the dock asked at all.
    c.checks = [](scm_check_t *out, int max) {
        ct.check_fetches++;
        int n = std::min(max, static_cast<int>(ct.checks.size()));
        for (int i = 0; i < n; i++) out[i] = ct.checks[static_cast<size_t>(i)];
        return n;
    };
    // The key is written even when the text is null, so the dock sees a key of 0 together with no
    // program.
    c.preview = [](int32_t *key) {
        *key = ct.preview_key;
        return ct.preview;
    };
    return c;
}

// Converting to UTF-8 lets the tests compare against byte literals such as "—" and "…".
static std::string ct_text(const wxString &s) { return std::string(s.utf8_str()); }

// Flattens a menu into ct.menu: a separator becomes "---", a leaf becomes "label id" with "
// disabled" added when greyed, and a submenu becomes "label >" followed by its items indented two
// more spaces; a submenu line is rebuilt, so it carries no id and no disabled mark.
static void ct_menu_lines(wxMenu *menu, const std::string &indent)
{
    for (wxMenuItem *item : menu->GetMenuItems()) {
        if (item->IsSeparator()) {
            ct.menu.push_back(indent + "---");
            continue;
        }
        std::string line = indent + ct_text(item->GetItemLabelText()) + " " + std::to_string(item->GetId());
        if (!item->IsEnabled()) line += " disabled";
        if (item->GetSubMenu()) {
            line = indent + ct_text(item->GetItemLabelText()) + " >";
            ct.menu.push_back(line);
            ct_menu_lines(item->GetSubMenu(), indent + "  ");
            continue;
        }
        ct.menu.push_back(line);
    }
}

// Replaces cam_popup: it records what the menu held and returns ct.answer without showing
// anything.
static int ct_popup(wxWindow *, wxMenu *menu)
{
    ct.menu.clear();
    ct_menu_lines(menu, "");
    return ct.answer;
}

// Builds a row with setup -1; snprintf cuts title and line to their buffers, so an over-long title
// is stored truncated.
static scm_row_t ct_row(int kind, int depth, int index, const char *title, const char *line = "")
{
    scm_row_t r{};
    r.kind = kind, r.depth = depth, r.index = index, r.setup = -1;
    snprintf(r.title, sizeof r.title, "%s", title);
    snprintf(r.line, sizeof r.line, "%s", line);
    return r;
}

// Counts the pixels in box whose three channels each lie within tolerance of c; the box is clipped
// to the image first, and tolerance 0 means an exact match.
static int ct_near(const wxImage &im, const wxRect &box, const wxColour &c, int tolerance)
{
    int n = 0;
    for (int y = std::max(0, box.y); y < std::min(im.GetHeight(), box.GetBottom() + 1); y++)
        for (int x = std::max(0, box.x); x < std::min(im.GetWidth(), box.GetRight() + 1); x++)
            if (std::abs(im.GetRed(x, y) - c.Red()) <= tolerance && std::abs(im.GetGreen(x, y) - c.Green()) <= tolerance &&
                std::abs(im.GetBlue(x, y) - c.Blue()) <= tolerance)
                n++;
    return n;
}

// Swaps cam_scm and cam_popup for the scripted versions, builds a 420×700 frame holding one tree,
// and restores both tables in TearDown.
struct CamTreeTest : testing::Test {
    wxFrame *top = nullptr;
    CamTree *tree = nullptr;
    cam_calls saved{};
    int (*saved_popup)(wxWindow *, wxMenu *) = nullptr;

    void SetUp() override
    {
        // Saved before anything is replaced, so TearDown puts back exactly what was there.
        saved = cam_scm;
        saved_popup = cam_popup;
        ct.view = scm_view_t{};
        snprintf(ct.view.program_name, sizeof ct.view.program_name, "generated.nc");
        snprintf(ct.view.status, sizeof ct.view.status, "Ready");
        ct.rows.clear();
        ct.selected = -1, ct.setups = 0, ct.readable = 1000;
        ct.parts.clear();
        ct.log.clear();
        ct.answer = wxID_NONE;
        ct.undo_ok = false;
        // This is set before cam_tree_create, so the init the tree makes during creation reaches
        // the scripted model.
        cam_scm = ct_calls();
        cam_popup = ct_popup;
        tokens_set(false);
        top = new wxFrame(nullptr, wxID_ANY, "tree", wxDefaultPosition, wxSize(420, 700));
        auto *s = new wxBoxSizer(wxVERTICAL);
        tree = static_cast<CamTree *>(cam_tree_create(top, nullptr));
        s->Add(tree, 1, wxEXPAND);
        top->SetSizer(s);
        top->Show();
        settle();
    }
    void TearDown() override
    {
        // Destroy on a top-level window is carried out later, at idle time, so settling comes
        // before the real tables return, while the tree still exists.
        top->Destroy();
        settle();
        cam_scm = saved;
        cam_popup = saved_popup;
        tokens_set(false);
    }
    // Renders into a 24-bit bitmap of any size, whatever size the frame has; Render also refills
    // tree->hits, so HitOf and Keys describe the last Paint. The DC's scope closes before
    // ConvertToImage so that the bitmap is no longer selected.
    wxImage Paint(int w, int h, int hovered = -1)
    {
        tree->hovered = hovered;
        wxBitmap bmp(w, h, 24);
        {
            wxMemoryDC dc(bmp);
            tree->Render(dc, wxSize(w, h));
        }
        return bmp.ConvertToImage();
    }
    // Returns the first hit with this id, or null when the last Paint did not place it.
    const Drawn::Hit *HitOf(int id)
    {
        for (const Drawn::Hit &h : tree->hits)
            if (h.id == id) return &h;
        return nullptr;
    }
    // Collects the key hits, which are ids from 3900 on, leaving out the undo key 3902; they come
    // in drawn order.
    std::vector<int> Keys()
    {
        std::vector<int> ids;
        for (const Drawn::Hit &h : tree->hits)
            if (h.id >= 3900 && h.id != 3902) ids.push_back(h.id);
        return ids;
    }
    // The width of a text as the tree measures it.
    double Measure(const wxString &text, double pt, bool bold)
    {
        // Uses the same renderer, font and text_w as the tree, so expected positions line up with
        // real pixels; the context is deleted by hand.
        wxBitmap bmp(8, 8, 24);
        wxMemoryDC dc(bmp);
        wxGraphicsContext *gc = studio_renderer()->CreateContext(dc);
        set_font(gc, ui_font(tree, pt, bold), tok.ink);
        double w = text_w(gc, text);
        delete gc;
        return w;
    }
    bool Logged(const std::string &line) { return std::find(ct.log.begin(), ct.log.end(), line) != ct.log.end(); }
};

TEST_F(CamTreeTest, CreationStartsTheModelAsTheOperator)
{
    // The host's author is logged by the scripted init as "init operator".
    EXPECT_TRUE(Logged("init operator"));
    EXPECT_EQ(tree_of, tree);
    // -1 means the tree has not seen any model revision yet.
    EXPECT_EQ(tree->seen_rev, -1);
    EXPECT_EQ(tree->GetMinSize().x, 312);
}

// Title wins when set; otherwise the program name loses a ".nc" ending in any case ("Bracket.NC"
// gives "Bracket"), keeps any other ending ("part.ncx"), and ".nc" alone gives an empty name.
TEST(CamTreeName, TitleElseTheProgramWithoutItsEnding)
{
    struct { const char *title, *file, *shown; } cases[] = {
        {"", "Bracket.NC", "Bracket"}, {"", "part.ncx", "part.ncx"}, {"", "plate.nc", "plate"},
        {"Lid", "lid.nc", "Lid"},      {"", ".nc", ""},
    };
    for (auto c : cases) {
        scm_view_t v{};
        snprintf(v.title, sizeof v.title, "%s", c.title);
        snprintf(v.program_name, sizeof v.program_name, "%s", c.file);
        EXPECT_EQ(ct_text(cam_job_name(&v)), c.shown) << c.file;
    }
}

TEST_F(CamTreeTest, ChipsNeedAVersionAndRoom)
{
    const int W = 400, H = 300;
    wxRect chips(40, 12, W - 80, 18);
    // A changed text together with ai_unchanged set is what makes the violet note chip; the
    // version chip is drawn in raised.
    snprintf(ct.view.changed, sizeof ct.view.changed, "AI changed it at 10:02");
    ct.view.ai_unchanged = 1;
    ct.view.version_no = 0;
    wxImage im = Paint(W, H);
    // With version 0, neither chip colour appears in the strip y 12 to 29.
    EXPECT_EQ(ct_near(im, chips, tok.raised, 0) + ct_near(im, chips, tok.violet_ground, 0), 0) << "version 0: no chip";

    ct.view.version_no = 3;
    // The left margin of 14, the "Job" width, 8, the bold version width, 12 and 6 place the note
    // after the chip; the same sum with "v2" is used in the next test.
    double x_note = 14 + Measure(T("cam", "Job"), 9, false) + 8 + Measure("v3", 8.25, true) + 12 + 6;
    // the note's room, W - 14 - x_note, is 15 to 16 px, then 16 to 17 px
    for (int room : {15, 16}) {
        // ceil rounds the width up, so room 15 gives between 15 and 16 px and room 16 between 16
        // and 17; only the second shows the note.
        int w = static_cast<int>(std::ceil(x_note + 14 + room));
        im = Paint(w, H);
        EXPECT_EQ(ct_near(im, wxRect(0, 12, w, 18), tok.violet_ground, 0) > 0, room == 16) << "room " << room;
        EXPECT_GT(ct_near(im, wxRect(0, 12, w, 18), tok.raised, 0), 0) << "the version chip stays";
    }
}

TEST_F(CamTreeTest, UndoKeyOnlyWithUndoAndItsRoomGoesToTheChips)
{
    const int H = 300;
    ct.view.version_no = 2;
    snprintf(ct.view.changed, sizeof ct.view.changed, "AI changed it at 10:02");
    ct.view.ai_unchanged = 1;
    snprintf(ct.view.undo_tip, sizeof ct.view.undo_tip, "Undo the AI's change (Ctrl+Z)\nsecond line");
    // The undo key's room is worked out from the same x_note sum as in the chip test.
    double x_note = 14 + Measure(T("cam", "Job"), 9, false) + 8 + Measure("v2", 8.25, true) + 12 + 6;
    int w = static_cast<int>(std::ceil(x_note + 14 + 17));   // 17 to 18 px for the note without undo
    ct.view.can_undo = 0;
    wxImage im = Paint(w, H);
    // can_undo 0: no undo key, and the note fits in the 17 to 18 px room.
    EXPECT_EQ(HitOf(3902), nullptr);
    EXPECT_GT(ct_near(im, wxRect(0, 12, w, 18), tok.violet_ground, 0), 0) << "the note takes the undo key's room";

    ct.view.can_undo = 1;
    im = Paint(w, H);
    ASSERT_NE(HitOf(3902), nullptr);
    // The key is 20 px square and ends 15 px from the right edge, so at width w it starts at w -
    // 35.
    EXPECT_EQ(HitOf(3902)->rect, wxRect(w - 35, 11, 20, 20));
    EXPECT_EQ(ct_near(im, wxRect(0, 12, w, 18), tok.violet_ground, 0), 0);
    // The accessible name is the first line of undo_tip, the tooltip the whole text; a row id has
    // no tip.
    EXPECT_EQ(ct_text(tree->AccName(3902)), "Undo the AI's change (Ctrl+Z)");
    EXPECT_EQ(ct_text(tree->TipFor(3902)), "Undo the AI's change (Ctrl+Z)\nsecond line");
    EXPECT_EQ(ct_text(tree->TipFor(3000)), "");
}

TEST_F(CamTreeTest, UndoRefreshesOnlyWhenItUndidSomething)
{
    // A forced update first, so the render count is taken after a full refresh.
    cam_update(nullptr, true);
    settle();
    uint64_t renders = tree->renders;
    ct.log.clear();
    tree->Clicked(3902);
    settle();
    EXPECT_EQ(ct.log, (std::vector<std::string>{"undo"}));
    // A failed undo logs only "undo" and paints nothing.
    EXPECT_EQ(tree->renders, renders);
    ct.undo_ok = true;
    ct.log.clear();
    tree->Clicked(3902);
    settle();
    EXPECT_EQ(ct.log, (std::vector<std::string>{"undo", "poll"}));
    EXPECT_GT(tree->renders, renders) << "forced: repainted though the revision did not move";
}

TEST_F(CamTreeTest, RowsStackAtUnroundedHeightsWithWholePixelHits)
{
    const int W = 400;
    ct.rows = {ct_row(4, 1, 0, "1 Pocket"), ct_row(4, 1, 1, "2 Contour", "x"), ct_row(4, 1, 2, "3 Drill")};
    Paint(W, 600);
    ASSERT_NE(HitOf(3002), nullptr);
    EXPECT_EQ(HitOf(3000)->rect, wxRect(0, 91, W, 26));
    EXPECT_EQ(HitOf(3001)->rect, wxRect(0, 117, W, 40));
    EXPECT_EQ(HitOf(3002)->rect, wxRect(0, 157, W, 26)) << "starts at 157.8";

    // a row whose top is H - 48 is neither drawn nor hit
    ct.rows = {ct_row(4, 1, 0, "a"), ct_row(4, 1, 1, "b"), ct_row(4, 1, 2, "c"), ct_row(4, 1, 3, "d")};
    // At height 91 + 78 + 48 = 217 the fourth row's top, 169, is H - 48 and is left out; one more
    // pixel and it is drawn.
    Paint(W, 91 + 3 * 26 + 48);
    EXPECT_NE(HitOf(3002), nullptr);
    EXPECT_EQ(HitOf(3003), nullptr);
    Paint(W, 91 + 3 * 26 + 49);
    EXPECT_NE(HitOf(3003), nullptr);

    // a row that can no longer be read ends the rows; its name falls back to the base's
    ct.readable = 1;
    Paint(W, 600);
    EXPECT_NE(HitOf(3000), nullptr);
    EXPECT_EQ(HitOf(3001), nullptr);
    EXPECT_EQ(HitOf(3003), nullptr);
    EXPECT_NE(HitOf(3900), nullptr) << "the keys are still drawn";
    // Id 3002 has no readable row, so the tree hands the name over to Drawn::AccName.
    EXPECT_EQ(tree->AccName(3002), tree->Drawn::AccName(3002));
}

TEST_F(CamTreeTest, TurnCardIsNeverHoverFilledAndItsOutlineLightsUp)
{
    const int W = 400;
    // A kind-8 card at depth 0 makes a 50 px hit whether or not it is hovered.
    ct.rows = {ct_row(8, 0, 1, "Turn over", "About U, 180°")};
    for (bool hot : {false, true}) {
        wxImage im = Paint(W, 400, hot ? 0 : -1);
        ASSERT_NE(HitOf(3000), nullptr);
        EXPECT_EQ(HitOf(3000)->rect, wxRect(0, 91, W, 50));
        // Columns x 0 to 7 must never take the raised hover fill, hovered or not.
        EXPECT_EQ(ct_near(im, wxRect(0, 91, 8, 50), tok.raised, 0), 0) << "no hover fill beside the card";
        wxRect left_edge(10, 101, 1, 30);
        // The card's left outline at x 10 is accent at rest and accent_text when hovered;
        // tolerance 12 lets antialiased edge pixels count.
        EXPECT_EQ(ct_near(im, left_edge, tok.accent_text, 12) > 0, hot) << "hot " << hot;
        EXPECT_EQ(ct_near(im, left_edge, tok.accent, 12) > 0, !hot) << "hot " << hot;
    }
}

TEST_F(CamTreeTest, AiBadgeFollowsTheShortenedLabel)
{
    const int W = 400;
    std::string long_title(200, 'M');
    ct.rows = {ct_row(4, 1, 0, long_title.c_str()), ct_row(4, 1, 1, "Pocket")};
    // by_other rows get a violet badge; leftmost finds the first column that has violet_line or
    // violet_ground in y0 + 4 to y0 + 21.
    ct.rows[0].by_other = ct.rows[1].by_other = 1;
    wxImage im = Paint(W, 400);
    auto leftmost = [&](int y0) {
        for (int x = 0; x < W; x++)
            if (ct_near(im, wxRect(x, y0 + 4, 1, 18), tok.violet_line, 0) + ct_near(im, wxRect(x, y0 + 4, 1, 18), tok.violet_ground, 0))
                return x;
        return -1;
    };
    // 400 - 14 - 20 - 44 = 322 px for a depth-1 label starting at x 44; the badged long title is
    // cut to 322 - 30 = 292, so its badge starts at 44 + 292 + 6 = 342.
    double avail = W - 14 - 20 - 44;
    EXPECT_NEAR(leftmost(91), 44 + (avail - 30) + 6, 1) << "the label's room is 30 px shorter";
    // A short label keeps its measured width at 9.375 pt, with the badge 6 px after it.
    EXPECT_NEAR(leftmost(117), 44 + Measure("Pocket", 9.375, false) + 6, 1);
}

TEST_F(CamTreeTest, WarnedRowsAndAlertsInAmber)
{
    const int W = 400;
    // The set-up row is kind 0 at depth 0 and is marked bad; the second row is kind 7 at depth 1,
    // an alert.
    ct.rows = {ct_row(0, 0, 0, "Setup 1", "No blank on the table"), ct_row(7, 1, 0, "Alert", "the tool is too short")};
    ct.rows[0].bad = 1;
    wxImage im = Paint(W, 400);
    wxRect label0(48, 94, 150, 16), state0(48, 114, 150, 15), mark0(W - 28, 91, 14, 41);
    EXPECT_EQ(ct_near(im, label0, tok.warn, 40), 0) << "a top-level label stays in ink";
    EXPECT_GT(ct_near(im, label0, tok.ink, 40), 0);
    EXPECT_GT(ct_near(im, state0, tok.warn, 40), 0);
    EXPECT_GT(ct_near(im, mark0, tok.warn, 40), 0);
    // The set-up row has a state line, so it is 40.8 px tall and the alert starts at 131.8.
    double y1 = 91 + 40.8;
    wxRect label1(44, static_cast<int>(y1) + 4, 100, 15), state1(44, static_cast<int>(y1) + 23, 150, 15);
    EXPECT_GT(ct_near(im, label1, tok.warn, 40), 0) << "an alert's label is amber";
    EXPECT_EQ(ct_near(im, state1, tok.warn, 40), 0) << "its state muted";
    EXPECT_GT(ct_near(im, wxRect(W - 28, static_cast<int>(y1), 14, 41), tok.warn, 40), 0);
}

TEST_F(CamTreeTest, NestJobOffersPartBetweenShapeAndOperation)
{
    ct.parts = {"bracket"};
    Paint(600, 400);
    // With parts the keys run Shape, Part, Operation, More, and no Setup key is drawn.
    EXPECT_EQ(Keys(), (std::vector<int>{3900, 3904, 3901, 3905}));
    ct.parts.clear();
    ct.setups = 2;
    Paint(600, 400);
    EXPECT_EQ(Keys(), (std::vector<int>{3900, 3901, 3903})) << "a job in set-ups has no More… key when all fit";
}

TEST_F(CamTreeTest, NarrowTreeDropsPlusIconsThenKeysIntoMore)
{
    // Widths of the three key labels at 9 pt, as the tree measures them, for working out where
    // each layout stops fitting.
    double lw[3] = {Measure(T("cam", "Shape…"), 9, false), Measure(T("cam", "Operation…"), 9, false),
                    Measure(T("cam", "Setup…"), 9, false)};
    // full allows 42 px per key with its plus icon, compact 24 without it; two covers Shape and
    // Operation only; the constant 61 or 62 is the rest of the width the test adds beyond these
    // sums.
    double full = lw[0] + lw[1] + lw[2] + 3 * 42 + 16, compact = lw[0] + lw[1] + lw[2] + 3 * 24 + 16;
    double two = lw[0] + lw[1] + 2 * 24 + 8;
    struct { int w; std::vector<int> keys; int first_width_extra; size_t over; } cases[] = {
        {static_cast<int>(std::ceil(full)) + 62, {3900, 3901, 3903, 3905}, 42, 0},
        {static_cast<int>(std::ceil(full)) + 61, {3900, 3901, 3903, 3905}, 24, 0},
        {static_cast<int>(std::ceil(compact)) + 61, {3900, 3901, 3905}, 24, 1},
        {static_cast<int>(std::ceil(two)) + 61, {3900, 3905}, 24, 2},
    };
    for (auto &c : cases) {
        Paint(c.w, 400);
        EXPECT_EQ(Keys(), c.keys) << "width " << c.w;
        EXPECT_EQ(HitOf(3900)->rect.width, static_cast<int>(lw[0] + c.first_width_extra)) << "width " << c.w;
        EXPECT_EQ(tree->over.size(), c.over) << "width " << c.w;
    }
    // The loop ends on the narrowest case, and in that case More holds Operation, then Setup.
    ASSERT_EQ(tree->over.size(), 2u);
    EXPECT_EQ(tree->over[0].id, 3901);
    EXPECT_EQ(tree->over[1].id, 3903);

    // In the More menu, set-ups are numbered from 2001, so 2003 stands for set-up 2.
    ct.answer = 2003;
    tree->Clicked(3905);
    ASSERT_GE(ct.menu.size(), 16u);
    EXPECT_EQ(ct.menu[0], "Operation… >");
    EXPECT_EQ(ct.menu[1], "  Pocket 1001");
    EXPECT_EQ(ct.menu[10], "Setup… >");
    EXPECT_EQ(ct.menu[13], "  " + ct_text(U(scm_turn_name(2))) + " 2003");
    EXPECT_EQ(ct.menu[14], "---");
    EXPECT_EQ(ct.menu[15], "Nest… >");
    EXPECT_TRUE(Logged("add setup 2"));
    EXPECT_TRUE(Logged("poll")) << "the page refreshes after the addition";
}

TEST_F(CamTreeTest, MenuClosedWithoutAChoiceChangesNothing)
{
    Paint(600, 400);
    // For every drawn key, closing its menu without a choice must log nothing, not even a poll.
    for (int key : {3900, 3901, 3903, 3905}) {
        ct.log.clear();
        ct.answer = wxID_NONE;
        tree->Clicked(key);
        EXPECT_TRUE(ct.log.empty()) << key << ": " << (ct.log.empty() ? "" : ct.log[0]);
    }
    ct.answer = 999;   // the disabled item, should it come back
    // Clicked acts on a key id even when that key is not drawn; the next test clicks keys without
    // any Paint at all.
    tree->Clicked(3904);
    EXPECT_TRUE(ct.log.empty());
}

TEST_F(CamTreeTest, AddKeysCallTheirModelAdditions)
{
    struct { int key, answer; const char *call; } cases[] = {
        {3900, 6, "add shape 5"}, {3901, 1, "add op 0"}, {3903, 3, "add setup 2"}, {3904, 5, "add part 4"},
    };
    for (auto c : cases) {
        ct.log.clear();
        ct.answer = c.answer;
        tree->Clicked(c.key);
        EXPECT_TRUE(Logged(c.call)) << c.call;
    }
    ct.log.clear();
    // There are no rows here; clicking row id 3002 still passes index 2 to the model.
    tree->Clicked(3002);
    EXPECT_EQ(ct.log.size() > 0 ? ct.log[0] : "", "select 2") << "a vanished row still selects through the model";
}

TEST_F(CamTreeTest, PartMenuOffersNamedImportedShapesOnly)
{
    // Kind-2 rows under Shapes: the one with a negative index is not offered as a part.
    ct.rows = {ct_row(1, 0, -1, "Shapes"), ct_row(2, 1, -2, "shape3 (new)")};
    // KeyMenu returns a menu the caller owns; the second argument is the base its ids start from,
    // and here no item depends on it.
    wxMenu *menu = tree->KeyMenu(3904, 0);
    ct_popup(tree, menu);
    delete menu;
    ASSERT_EQ(ct.menu.size(), 1u);
    // When no shape qualifies, the menu holds only a disabled hint with id 999.
    EXPECT_EQ(ct.menu[0], "No shapes yet: import one with Shape… 999 disabled");

    ct.rows.push_back(ct_row(2, 1, 4, "lid v2"));
    // The label comes from the tag, and the expected line keeps the ampersand as written.
    snprintf(ct.rows.back().tag, sizeof ct.rows.back().tag, "lid & cap");
    ct.rows.push_back(ct_row(2, 1, 5, "unnamed"));
    menu = tree->KeyMenu(3904, 1000);
    ct_popup(tree, menu);
    delete menu;
    // With base 1000, shape 4 gets id 1005; the row named "unnamed" has no tag and is left out.
    EXPECT_EQ(ct.menu, (std::vector<std::string>{"lid & cap 1005"}));

    // a nest has no set-ups: "More…" says so
    ct.parts = {"lid"};
    Paint(600, 400);
    ct.answer = wxID_NONE;
    tree->Clicked(3905);
    ASSERT_FALSE(ct.menu.empty());
    // Once the job has parts, More ends with a disabled Setup item, id 998.
    EXPECT_EQ(ct.menu.back(), "Setup… (not with a nest yet) 998 disabled");
}

TEST_F(CamTreeTest, AccessibleNames)
{
    ct.rows = {ct_row(4, 1, 0, "1 Pocket", "depth 3 mm"), ct_row(3, 0, -1, "Operations")};
    // A row's name is "title - line", or the title alone when there is no state line.
    EXPECT_EQ(ct_text(tree->AccName(3000)), "1 Pocket - depth 3 mm");
    EXPECT_EQ(ct_text(tree->AccName(3001)), "Operations");
    ASSERT_TRUE(i18n_select("de"));
    // Key names go through T in the context "cam", so selecting German changes them.
    EXPECT_EQ(ct_text(tree->AccName(3900)), ct_text(T("cam", "Shape…")));
    EXPECT_NE(ct_text(tree->AccName(3900)), "Shape…") << "translated in the context cam";
    EXPECT_NE(ct_text(tree->AccName(3905)), "More…");
    i18n_select("en");

    // Paint first, so AccCheck has hits to go through: at least one acting item and none unnamed.
    Paint(300, 400);
    int acting = 0, unnamed = 0;
    tree->AccCheck(&acting, &unnamed, nullptr, nullptr);
    EXPECT_GT(acting, 0);
    EXPECT_EQ(unnamed, 0);
}

// Set-up, nest and narrow trees in both themes, as pictures, checked by the selection colour under
// the selected row and the amber of a warned one.
TEST_F(CamTreeTest, ScreenshotsInBothThemes)
{
    wxLogNull quiet;   // a failed save is no reason for a message box on the test server
    // The PNG handler is added only if none is registered yet, so repeated runs do not stack
    // handlers.
    if (!wxImage::FindHandler(wxBITMAP_TYPE_PNG)) wxImage::AddHandler(new wxPNGHandler);
    wxString dir = wxString(SHOTS_DIR);
    if (!wxDirExists(dir)) wxMkdir(dir);
    // A two-set-up job covering every row kind this test draws: set-ups, operations, a program, a
    // turn card, an alert and a total; rows 1 and 3 are ok, and row 2 is both bad and changed by
    // another.
    std::vector<scm_row_t> setups = {ct_row(0, 0, 0, "Setup 1", "Aluminium 80 × 60 × 20 · vise"),
                                     ct_row(4, 1, 0, "1 Face the top", "Ø6 · 0.5 mm"),
                                     ct_row(4, 1, 1, "2 Pocket", "3 mm deep"),
                                     ct_row(5, 1, -1, "Program v4", "12 min"),
                                     ct_row(8, 0, 1, "Turn over", "About U, 180°"),
                                     ct_row(0, 0, 1, "Setup 2", "fixture not changed"),
                                     ct_row(7, 1, 0, "The tool is too short", "needs 32 mm"),
                                     ct_row(9, 0, -1, "Total", "2 set-ups · 21 min")};
    setups[1].ok = setups[3].ok = 1;
    setups[2].bad = 1;
    setups[2].by_other = 1;
    std::vector<scm_row_t> nest = {ct_row(0, 0, -1, "Setup", "Plywood 300 × 200 × 6"), ct_row(10, 1, -1, "Nest", "all 6 placed"),
                                   ct_row(11, 2, 0, "bracket × 4", "4 placed"), ct_row(11, 2, 1, "lid × 2", "2 placed"),
                                   ct_row(12, 1, -1, "Cut out", "6 parts")};
    nest[1].open = 1;
    // selected and warned are row indexes; warned -1 skips the amber check for the nest.
    struct { const char *name; std::vector<scm_row_t> rows; int parts, setups, width, selected, warned; } cases[] = {
        {"setups", setups, 0, 2, 360, 1, 2},
        {"nest", nest, 2, 0, 360, 2, -1},
        {"narrow", setups, 0, 0, 230, 1, 2},
    };
    snprintf(ct.view.title, sizeof ct.view.title, "Bracket");
    ct.view.version_no = 4;
    snprintf(ct.view.changed, sizeof ct.view.changed, "You changed it at 10:02");
    for (bool dark : {false, true}) {
        tokens_set(dark);
        // The exact selection colour for each theme, matched with tolerance 0.
        wxColour selection = dark ? wxColour(0x1F, 0x3B, 0x52) : wxColour(0xCC, 0xE8, 0xFF);
        for (auto &c : cases) {
            ct.rows = c.rows;
            // Only the count of parts matters to the tree's layout, so every name is "part".
            ct.parts.assign(static_cast<size_t>(c.parts), "part");
            ct.setups = c.setups;
            ct.selected = c.selected;
            wxImage im = Paint(c.width, 560);
            im.SaveFile(dir + wxString::Format("/cam-tree-%s-%s.png", c.name, dark ? "dark" : "light"), wxBITMAP_TYPE_PNG);
            const Drawn::Hit *sel = HitOf(3000 + c.selected);
            ASSERT_NE(sel, nullptr) << c.name;
            // An 8 px strip, 2 px in from the left and clear of the top and bottom edges, must be
            // entirely selection colour.
            wxRect under(sel->rect.x + 2, sel->rect.y + 1, 8, sel->rect.height - 2);
            EXPECT_EQ(ct_near(im, under, selection, 0), under.width * under.height) << c.name << " dark " << dark;
            if (c.warned >= 0) {
                const Drawn::Hit *w = HitOf(3000 + c.warned);
                ASSERT_NE(w, nullptr);
                EXPECT_GT(ct_near(im, w->rect, tok.warn, 40), 0) << c.name << " dark " << dark;
            }
        }
    }
}

// ---- the dock's lists ----

static scm_check_t ct_check(int kind, const char *label, const char *time, int state)
{
    // The result text is "result of " plus the label, so each cell can be traced back to its row.
    scm_check_t c{};
    c.kind = kind, c.state = state;
    snprintf(c.check, sizeof c.check, "%s", label);
    snprintf(c.time, sizeof c.time, "%s", time);
    snprintf(c.result, sizeof c.result, "result of %s", label);
    return c;
}

// Creates the checks list (0), the versions list (1) and the preview (2) through cam_dock_create;
// the popup table is not touched here, and rows, selection and answer are not reset.
struct CamDockTest : testing::Test {
    wxFrame *top = nullptr;
    CamList *checks = nullptr, *versions = nullptr;
    wxStyledTextCtrl *preview = nullptr;
    cam_calls saved{};

    void SetUp() override
    {
        saved = cam_scm;
        ct.view = scm_view_t{};
        ct.setups = 0;
        ct.parts.clear();
        ct.checks.clear();
        ct.versions.clear();
        ct.check_fetches = 0;
        ct.take_ok = false;
        ct.preview = nullptr, ct.preview_key = 0;
        ct.log.clear();
        cam_scm = ct_calls();
        tokens_set(false);
        top = new wxFrame(nullptr, wxID_ANY, "dock", wxDefaultPosition, wxSize(900, 500));
        auto *s = new wxBoxSizer(wxVERTICAL);
        checks = static_cast<CamList *>(cam_dock_create(top, nullptr, 0));
        versions = static_cast<CamList *>(cam_dock_create(top, nullptr, 1));
        preview = static_cast<wxStyledTextCtrl *>(cam_dock_create(top, nullptr, 2));
        for (wxWindow *w : {static_cast<wxWindow *>(checks), static_cast<wxWindow *>(versions), static_cast<wxWindow *>(preview)})
            s->Add(w, 1, wxEXPAND);
        top->SetSizer(s);
        top->Show();
        settle();
    }
    void TearDown() override
    {
        top->Destroy();
        settle();
        cam_scm = saved;
    }
    // Asks a virtual list for a cell the way the control itself would.
    std::string Cell(CamList *l, long item, long column) { return ct_text(l->OnGetItemText(item, column)); }
};

TEST_F(CamDockTest, ColumnsFollowTheJobAtTheNextUpdate)
{
    // A plain job's checks list has 2 columns; the versions list always has 5.
    EXPECT_EQ(checks->GetColumnCount(), 2);
    EXPECT_EQ(versions->GetColumnCount(), 5);
    ct.setups = 2;
    // Columns are rebuilt only by cam_dock_update, not when the model changes.
    EXPECT_EQ(checks->GetColumnCount(), 2) << "not before the update";
    cam_dock_update(nullptr);
    // Set-ups give 7 columns, a nest 3.
    EXPECT_EQ(checks->GetColumnCount(), 7);
    EXPECT_TRUE(checks->by_setups);
    ct.setups = 0;
    ct.parts = {"lid"};
    cam_dock_update(nullptr);
    EXPECT_EQ(checks->GetColumnCount(), 3);
    EXPECT_TRUE(checks->by_nest);
    wxListItem col;
    col.SetMask(wxLIST_MASK_TEXT);
    checks->GetColumn(2, col);
    EXPECT_EQ(ct_text(col.GetText()), "What it means");
    EXPECT_EQ(versions->GetColumnCount(), 5) << "the versions list keeps its columns";
}

TEST_F(CamDockTest, SetupChecksCellsImagesAndTheBoldTotal)
{
    ct.setups = 2;
    ct.checks = {ct_check(1, "Setup 1", "", 1), ct_check(0, "Fit H7", "", 0), ct_check(3, "Total", "21 min", -1),
                 ct_check(2, "Turn over", "", 0)};
    // A checks revision the list has not seen yet makes the update fetch.
    ct.view.checks_rev = 1;
    cam_dock_update(nullptr);
    ASSERT_EQ(checks->GetItemCount(), 4);
    // Column 2 is the time: "—" for a set-up row (kind 1) without one, empty for a kind-0 row, and
    // the total keeps its own.
    EXPECT_EQ(Cell(checks, 0, 2), "—") << "a set-up row without a time";
    EXPECT_EQ(Cell(checks, 1, 2), "") << "a plain row";
    EXPECT_EQ(Cell(checks, 2, 2), "21 min");
    EXPECT_EQ(Cell(checks, 0, 6), "result of Setup 1");
    // Column 6 images follow the state: 1 gives image 0, 0 gives image 1 and -1 gives image 2, but
    // a kind-0 row gets none.
    EXPECT_EQ(checks->OnGetItemColumnImage(0, 6), 0) << "passed: the green check";
    EXPECT_EQ(checks->OnGetItemColumnImage(2, 6), 2);
    EXPECT_EQ(checks->OnGetItemColumnImage(3, 6), 1);
    EXPECT_EQ(checks->OnGetItemColumnImage(1, 6), -1) << "kind 0 rows show none";
    EXPECT_EQ(checks->OnGetItemColumnImage(0, 0), -1);
    ASSERT_NE(checks->OnGetItemAttr(2), nullptr);
    // Only the total, kind 3, gets an attribute, and that attribute has a bold font.
    EXPECT_EQ(checks->OnGetItemAttr(2)->GetFont().GetWeight(), wxFONTWEIGHT_BOLD);
    EXPECT_EQ(checks->OnGetItemAttr(0), nullptr);
    // out of range
    EXPECT_EQ(Cell(checks, 4, 0), "");
    EXPECT_EQ(Cell(checks, -1, 0), "");
    EXPECT_EQ(Cell(checks, 0, 9), "");
    EXPECT_EQ(checks->OnGetItemColumnImage(7, 6), -1);
    EXPECT_EQ(checks->OnGetItemAttr(7), nullptr);
    // a plain job's checks have no images
    ct.setups = 0;
    // Without set-ups the result moves to column 1 and has no image.
    cam_dock_update(nullptr);
    EXPECT_EQ(checks->OnGetItemColumnImage(0, 1), -1);
    EXPECT_EQ(Cell(checks, 0, 1), "result of Setup 1");
}

TEST_F(CamDockTest, VersionsListTheFirst64AndDashForNoProgram)
{
    for (int i = 0; i < 70; i++) {
        scm_version_t v{};
        // Versions run newest first, 70 down to 1, with program 100 - i; the second one has
        // program 0.
        v.version = 70 - i, v.program = i == 1 ? 0 : 100 - i;
        snprintf(v.who, sizeof v.who, "You");
        ct.versions.push_back(v);
    }
    ct.view.versions_rev = 5;
    cam_dock_update(nullptr);
    // Only the first 64 are listed, so the last row is version 70 - 63 = 7.
    ASSERT_EQ(versions->GetItemCount(), 64);
    EXPECT_EQ(Cell(versions, 0, 0), "v70");
    EXPECT_EQ(Cell(versions, 0, 4), "v100");
    // A program of 0 shows as "—".
    EXPECT_EQ(Cell(versions, 1, 4), "—");
    EXPECT_EQ(Cell(versions, 63, 0), "v7");
    EXPECT_EQ(Cell(versions, 64, 0), "");
    EXPECT_EQ(ct_text(versions->GetToolTipText()),
              "Double-click: the job as it was in that version (Ctrl+Z gives the job back)");
}

TEST_F(CamDockTest, HiddenListFetchesNothingUntilShownOrForced)
{
    ct.view.checks_rev = 1;
    cam_dock_update(nullptr);
    int fetched = ct.check_fetches;
    // The first update with a new revision fetches once.
    EXPECT_EQ(fetched, 1);
    cam_dock_update(nullptr);
    EXPECT_EQ(ct.check_fetches, fetched) << "same revision";
    checks->Hide();
    ct.view.checks_rev = 2;
    cam_dock_update(nullptr);
    // A hidden list does not fetch even when the revision has moved.
    EXPECT_EQ(ct.check_fetches, fetched);
    checks->Show();
    cam_dock_update(nullptr);
    // Shown again, it fetches the revision it missed.
    EXPECT_EQ(ct.check_fetches, fetched + 1);
    checks->Hide();
    // A forced update fetches even while the list is hidden.
    cam_dock_update(nullptr, true);
    EXPECT_EQ(ct.check_fetches, fetched + 2) << "forced";
}

TEST_F(CamDockTest, PreviewLoadsOncePerSequenceNumber)
{
    ct.preview = "G0 X0\nG1 X10\n", ct.preview_key = 7;
    cam_dock_update(nullptr);
    EXPECT_EQ(ct_text(preview->GetText()), "G0 X0\nG1 X10\n");
    // The dock leaves the preview read-only, so the test unlocks it before marking the text.
    preview->SetReadOnly(false);
    preview->SetText("marked");
    cam_dock_update(nullptr);
    EXPECT_EQ(ct_text(preview->GetText()), "marked") << "same number: not loaded again";
    ct.preview = nullptr, ct.preview_key = 0;
    cam_dock_update(nullptr);
    // A null program with key 0 empties the preview.
    EXPECT_EQ(ct_text(preview->GetText()), "") << "no program: emptied";
    preview->SetReadOnly(false);
    preview->SetText("marked");
    cam_dock_update(nullptr);
    // The empty state is remembered, so the next update leaves the marked text alone.
    EXPECT_EQ(ct_text(preview->GetText()), "marked") << "emptied once";
}

TEST_F(CamDockTest, DoubleClickTakesAVersionOnlyWhenItReads)
{
    scm_version_t v{};
    v.version = 3;
    ct.versions = {v};
    ct.view.versions_rev = 1;
    cam_dock_update(nullptr);
    // Sends an activation, as a double-click would, through the list's own handler.
    auto activate = [&](long item) {
        wxListEvent e(wxEVT_LIST_ITEM_ACTIVATED, versions->GetId());
        e.SetEventObject(versions);
        e.SetIndex(item);
        versions->GetEventHandler()->ProcessEvent(e);
    };
    ct.log.clear();
    activate(0);
    // take logs "take 3", and with take_ok false no poll follows it.
    EXPECT_EQ(ct.log, (std::vector<std::string>{"take 3"})) << "a failed take refreshes nothing";
    ct.take_ok = true;
    ct.log.clear();
    activate(0);
    EXPECT_EQ(ct.log, (std::vector<std::string>{"take 3", "poll"}));
    ct.log.clear();
    // Item 5 is beyond the single version, so nothing is taken or polled.
    activate(5);
    EXPECT_TRUE(ct.log.empty());
}

TEST_F(CamDockTest, NewLanguageRetitlesTheColumns)
{
    ASSERT_TRUE(i18n_select("de"));
    cam_dock_relang(nullptr);
    wxListItem col;
    col.SetMask(wxLIST_MASK_TEXT);
    versions->GetColumn(0, col);
    // Title and tip are read while German is active, before English is put back.
    std::string title = ct_text(col.GetText());
    std::string tip = ct_text(versions->GetToolTipText());
    // English is restored before the checks, so a failed expectation cannot leave German active
    // for later tests.
    i18n_select("en");
    cam_dock_relang(nullptr);
    EXPECT_EQ(title, "Version");   // the same word in German
    // The tip must differ from the English text, which shows the relabelling reached the tooltip
    // too.
    EXPECT_NE(tip, "Double-click: the job as it was in that version (Ctrl+Z gives the job back)");
}
