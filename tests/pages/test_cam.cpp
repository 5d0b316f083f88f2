// The CAM job page's form panel, header, tags and scene texts in a test frame on the private X
// server, over a scripted model that logs every call the page makes.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include <wx/button.h>
#include <wx/dcmemory.h>
#include <wx/dcscreen.h>
#include <wx/frame.h>
#include <wx/sizer.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>
#include <wx/tglbtn.h>

#include "foundation/i18n.h"
#include "manual/studio_help.h"
#include "pages/cam_page.h"
#include "pages/help_window.h"
#include "v3d_fixture.h"
#include "view/overlay.h"
#include "view/view3d.h"
#include "view/view3d_window.h"
#include "widgets/studio_port.h"
#include "widgets/fonts.h"
#include "widgets/tokens.h"
#include "wx_env.h"

// The scripted model.
struct cf_field {
    // Defaults give a plain field with nothing chosen (chosen -1) and origin 0; the tests below
    // set kind to 2, 8, 9 and 10 for their points, box, turns and parts cases.
    int kind = 1;
    std::string key, label, value, unit, tag, tip, remark;
    int origin = 0, chosen = -1, mark = 0;
};
// Shared scripted state that every callback in cf_calls reads or writes; CamForm::SetUp resets
// most of it, but the CamScenes and CamView tests set only what they use, so fields like nest,
// parts and v3 carry over between tests unless reset.
static struct {
    scm_view_t view;
    std::vector<scm_row_t> rows;
    int selected = -1;
    std::vector<cf_field> fields;
    // The field lookup returns nullptr for any index at or above this, even when cf.fields holds
    // more entries, so a test can make the model drop fields partway through a build.
    int known = 1000;   // fields the model still knows
    std::vector<std::string> log;
    // The two text checks in cf_calls compare against this: exactly this text gets the warning
    // "Not a number" and no reading, and any other text gets the reading "reads as 4 mm" and no
    // warning.
    std::string why_bad;   // text refused
    bool choose_ok = true, busy = false, undo_ok = false;
    // One slot reused by every field lookup, so a pointer the page gets stays meaningful only
    // until the next lookup; its strings point into cf.fields and need that vector left unchanged.
    scm_field_t out;
    scm_nest3d_t nest;
    // Backing store for nest.copies; NestLegendAndTexts fills five of the 64 entries.
    scm_nest3d_copy_t copies[64];
    std::vector<std::string> parts;
    scm_view3d_t v3;
    bool v3_on = false;
} cf;

// Every logged call lands here in order, and tests assert on the whole list, its first entry or
// its last.
static void cf_log(const std::string &s) { cf.log.push_back(s); }

// Entries are matched to the members of cam_calls by position, so an entry added here or moved
// must follow that struct's order; unlogged entries return fixed values.
static cam_calls cf_calls = {
    [](const bridge_state_t *) { cf_log("poll"); },
    [] { return static_cast<const scm_view_t *>(&cf.view); },
    [] { cf_log("selected"); return cf.selected; },
    [](int i, scm_row_t *out) {
        // Out-of-range indices report no row rather than reading past rows.
        if (i < 0 || i >= static_cast<int>(cf.rows.size())) return false;
        *out = cf.rows[static_cast<size_t>(i)];
        return true;
    },
    [] { cf_log("fields"); return static_cast<int>(cf.fields.size()); },
    [](int i) -> const scm_field_t * {
        cf_log("field");
        // Logs before the range check, so a refused lookup still shows up as "field" in the log.
        if (i < 0 || i >= static_cast<int>(cf.fields.size()) || i >= cf.known) return nullptr;
        const cf_field &f = cf.fields[static_cast<size_t>(i)];
        cf.out = scm_field_t{};
        cf.out.kind = f.kind, cf.out.origin = f.origin, cf.out.chosen = f.chosen, cf.out.mark = f.mark;
        // An empty key reaches the page as a null key, not an empty string.
        cf.out.key = f.key.empty() ? nullptr : f.key.c_str();
        cf.out.label = f.label.c_str(), cf.out.value = f.value.c_str(), cf.out.unit = f.unit.c_str();
        cf.out.origin_tag = f.tag.c_str(), cf.out.origin_tip = f.tip.c_str(), cf.out.remark = f.remark.c_str();
        cf.out.hint = "";
        cf.out.icon = "";
        return &cf.out;
    },
    [](int, int) { return ""; },
    [](int i, const char *t) { cf_log("set " + std::to_string(i) + " " + t); return true; },
    [](int i, int c) { cf_log("choose " + std::to_string(i) + " " + std::to_string(c)); return cf.choose_ok; },
    [](int, const char *t) { return cf.why_bad == t ? "" : "reads as 4 mm"; },
    [](int, const char *t) { return cf.why_bad == t ? "Not a number" : ""; },
    [](int r, const char *t) { cf_log("count " + std::to_string(r) + " " + t); return true; },
    [] { return false; },
    [] { cf_log("remove"); return true; },
    [](int d) { cf_log("move " + std::to_string(d)); },
    [] { cf_log("import"); return true; },
    [](const bridge_state_t *) { cf_log("generate"); return true; },
    [] { cf_log("simulate"); return true; },
    [] { return cf.busy; },
    [] { cf_log("undo"); return cf.undo_ok; },
    [] { cf_log("end"); },
    [] { return static_cast<int>(cf.parts.size()); },
    [](int i) { return i >= 0 && i < static_cast<int>(cf.parts.size()) ? cf.parts[static_cast<size_t>(i)].c_str() : ""; },
    [] { cf_log("view3d"); return cf.v3_on ? static_cast<const scm_view3d_t *>(&cf.v3) : nullptr; },
    [] { cf_log("nest3d"); return static_cast<const scm_nest3d_t *>(&cf.nest); },
    [](const scm_host_t *) { cf_log("init"); },
    [] { return static_cast<int>(cf.rows.size()); },
    [](int i) { cf_log("select " + std::to_string(i)); },
    [] { return 0; },
    [](int k) { cf_log("add shape " + std::to_string(k)); },
    [](int k) { cf_log("add op " + std::to_string(k)); },
    [](int k) { cf_log("add setup " + std::to_string(k)); return true; },
    [](int k) { cf_log("add part " + std::to_string(k)); return true; },
    [](int) { return ""; },
    [](int) { return ""; },
    [](int) { return ""; },
    [](scm_version_t *, int) { return 0; },
    [](int) { return false; },
    [](scm_check_t *, int) { return 0; },
    [](int32_t *key) -> const char * { *key = 0; return nullptr; },
};

// Builds a row with the given placement; snprintf cuts a long title to fit r.title and always ends
// it with a terminator.
static scm_row_t cf_row(int kind, int index, const char *title, int setup = -1, int number = 1, int count = 1)
{
    scm_row_t r{};
    r.kind = kind, r.index = index, r.setup = setup, r.number = number, r.count = count;
    snprintf(r.title, sizeof r.title, "%s", title);
    return r;
}

// Each test gets a fresh model, the scripted calls, the light theme and a new 520 by 640 frame
// holding one CAM panel.
struct CamForm : testing::Test {
    wxFrame *top = nullptr;
    CamPanel *panel = nullptr;
    void SetUp() override
    {
        cf.view = scm_view_t{};
        // Row 0 is the kind 4 row in setup 1, number 3 of 5; row 1 is kind 2 with index -2; row 2
        // is kind 0. KeysFollowTheRow depends on these three kinds.
        cf.rows = {cf_row(4, 0, "3 Face the top", 1, 3, 5), cf_row(2, -2, "shape1"), cf_row(0, 0, "Setup 1", 0)};
        cf.selected = 0;
        cf.fields.clear();
        cf.known = 1000;
        cf.log.clear();
        cf.why_bad = "x";
        cf.choose_ok = true, cf.busy = false, cf.undo_ok = false;
        // Installed before Make so the panel created there already calls the scripted model.
        cam_scm = cf_calls;
        tokens_set(false);
        Make();
    }
    void Make()
    {
        top = new wxFrame(nullptr, wxID_ANY, "cam", wxDefaultPosition, wxSize(520, 640));
        auto *s = new wxBoxSizer(wxVERTICAL);
        // cam_panel_create returns a plain window pointer; the cast gives the tests its members
        // such as ctls, layout and the footer buttons.
        panel = static_cast<CamPanel *>(cam_panel_create(top, nullptr));
        s->Add(panel, 1, wxEXPAND);
        top->SetSizer(s);
        top->Show();
        // Runs pending events so sizes and layout are real before the first test measures them.
        settle();
    }
    void TearDown() override
    {
        top->Destroy();
        settle();
        // Cleared after the frame is destroyed so CamHooks.NothingWithoutAFormPanel, which asserts
        // it is null, sees no panel left over from a CamForm test.
        panel_of = nullptr;
    }
    void Tick(bool force = false)
    {
        // Bumping rev is what makes cam_update rebuild; without it only "poll" is asked, as
        // UnchangedRevisionAsksOnlyTheView checks.
        cf.view.rev++;
        cam_update(nullptr, force);
    }
    CamPanel::Ctl *Rec(int field)
    {
        // Finds the control record for a field index, or nullptr when the build made none for it.
        for (CamPanel::Ctl &c : panel->ctls)
            if (c.field == field) return &c;
        return nullptr;
    }
    void Width(int w)
    {
        // Height stays 640; Layout and settle make the size events run so panel->layout reflects
        // the new width before the caller reads it.
        top->SetClientSize(w, 640);
        top->Layout();
        settle();
    }
};

TEST_F(CamForm, KeysFollowTheWidthBands)
{
    // S is the footer's two button widths; the bands are at least S+104 for layout 0, S+36 to
    // S+103 for layout 1, and below S+36 for layout 2. S+104 gives 0, S+103 gives 1, S+35 gives 2,
    // and S+104 again gives 0, so the change works in both directions.
    int S = panel->simulate->GetBestSize().x + panel->generate->GetBestSize().x;
    // What the frame adds around the panel, so asking for c.w plus this leaves the panel's client
    // width at exactly c.w, which the ASSERT confirms.
    int frame_extra = top->GetClientSize().x - panel->GetClientSize().x;
    struct { int w, layout; } cases[] = {{S + 104, 0}, {S + 103, 1}, {S + 35, 2}, {S + 104, 0}};
    for (auto c : cases) {
        Width(c.w + frame_extra);
        ASSERT_EQ(panel->GetClientSize().x, c.w);
        EXPECT_EQ(panel->layout, c.layout) << "width S + " << c.w - S;
    }
    Width(S + 50 + frame_extra);
    EXPECT_EQ(panel->layout, 1);
    // Widths S+50 and S+60 both fall in band 1, so the generate button must stay in the same sizer
    // object.
    wxSizer *holder = panel->generate->GetContainingSizer();
    Width(S + 60 + frame_extra);
    EXPECT_EQ(panel->generate->GetContainingSizer(), holder) << "a resize within a band re-lays nothing";
}

TEST_F(CamForm, UnchangedRevisionAsksOnlyTheView)
{
    cf.fields = {cf_field{}};
    Tick();
    // After a real tick, a second update with the same revision may call nothing but poll.
    cf.log.clear();
    cam_update(nullptr, false);
    for (const std::string &l : cf.log) EXPECT_EQ(l, "poll");
}

TEST_F(CamForm, TypingDefersARebuildOfTheSameRow)
{
    cf_field f;
    f.key = "depth", f.label = "Depth", f.value = "3";
    // Two fields from one template; the second gets its own key and value so a rebuild can be seen
    // on the field that has no focus.
    cf.fields = {f, f};
    cf.fields[1].key = "width", cf.fields[1].value = "8";
    Tick();
    int builds = panel->builds;
    // While an edit of the selected row has focus, a model change must not rebuild, so what the
    // user is typing ("3" here) stays.
    Rec(0)->edit->SetFocus();
    settle();
    ASSERT_EQ(wxWindow::FindFocus(), Rec(0)->edit);
    cf.fields[0].value = "5", cf.fields[1].value = "9";
    cf.view.fields_rev++;
    Tick();
    EXPECT_EQ(panel->builds, builds);
    EXPECT_EQ(Rec(0)->edit->GetValue(), "3");
    // Moving focus away lets the deferred rebuild run on the next update even with no new
    // revision, and field 1 then shows the model's "9".
    panel->generate->SetFocus();
    settle();
    cam_update(nullptr, false);
    EXPECT_EQ(panel->builds, builds + 1) << "the tick after the focus left rebuilds";
    EXPECT_EQ(Rec(1)->edit->GetValue(), "9");
    Rec(0)->edit->SetFocus();
    settle();
    // Selecting a different row rebuilds at once even though field 0's edit has focus again.
    cf.selected = 2;
    cf.view.fields_rev++;
    Tick();
    EXPECT_EQ(panel->builds, builds + 2) << "another row rebuilds at once";
}

TEST_F(CamForm, ModelChangesRefreshUnfocusedFieldsWithoutSetting)
{
    cf_field n;
    n.key = "depth", n.value = "3";
    cf_field parts;
    // Tab-separated parts line; the page turns it into controls keyed "parts#0" and so on.
    parts.kind = 10, parts.value = "A\t3\t3\t0";
    cf.fields = {n, parts};
    Tick();
    // Focus goes to a button so neither field is held back by the typing deferral.
    panel->generate->SetFocus();
    cf.log.clear();
    cf.fields[0].value = "4", cf.fields[1].value = "A\t7\t3\t0";
    Tick();
    EXPECT_EQ(Rec(0)->edit->GetValue(), "4");
    for (const CamPanel::Ctl &c : panel->ctls) {
        if (c.key == "parts#0") { EXPECT_EQ(c.edit->GetValue(), "3"); }
    }
    // Refreshing from the model writes into the controls directly; no "set" call may go back to
    // the model.
    for (const std::string &l : cf.log) EXPECT_NE(l.rfind("set ", 0), 0u) << l;
}

TEST_F(CamForm, StatusDoesNotRepeatAWarning)
{
    cf_field n;
    n.key = "depth", n.value = "x";
    cf.fields = {n};
    // "Not a number" is also the field warning for the value "x" (why_bad), so the status line
    // stays empty; a different error does show there.
    snprintf(cf.view.error, sizeof cf.view.error, "Not a number");
    Tick();
    EXPECT_TRUE(Rec(0)->warning->IsShown());
    EXPECT_EQ(panel->status->GetLabel(), "");
    snprintf(cf.view.error, sizeof cf.view.error, "Something else");
    Tick();
    EXPECT_EQ(panel->status->GetLabel(), "Something else");
}

TEST_F(CamForm, KeysFollowTheRow)
{
    // Row 0 (kind 4) enables the up and down arrows, row 1 (kind 2) shows import, row 2 and no
    // selection show neither.
    struct { int selected; bool import, arrows; } cases[] = {{0, false, true}, {1, true, false}, {2, false, false}, {-1, false, false}};
    for (auto c : cases) {
        cf.selected = c.selected;
        Tick();
        EXPECT_EQ(panel->import->IsShown(), c.import) << c.selected;
        EXPECT_EQ(panel->up->IsEnabled(), c.arrows) << c.selected;
        EXPECT_EQ(panel->down->IsEnabled(), c.arrows) << c.selected;
    }
    // Generate is disabled while the model is busy and while sim_fresh is set, and enabled only
    // when both are clear.
    cf.busy = true;
    Tick();
    EXPECT_FALSE(panel->generate->IsEnabled());
    cf.busy = false, cf.view.sim_fresh = 1;
    Tick();
    EXPECT_FALSE(panel->generate->IsEnabled());
    cf.view.sim_fresh = 0;
    Tick();
    EXPECT_TRUE(panel->generate->IsEnabled());
    cf.log.clear();
    // Sends the button event the way a click would; the first logged call must be a move of -1.
    wxCommandEvent press(wxEVT_BUTTON, panel->up->GetId());
    press.SetEventObject(panel->up);
    panel->up->GetEventHandler()->ProcessEvent(press);
    ASSERT_FALSE(cf.log.empty());
    EXPECT_EQ(cf.log[0], "move -1");
}

TEST_F(CamForm, RefusedNumberIsMarkedUntilCorrected)
{
    cf_field n;
    n.key = "depth", n.value = "4", n.unit = "mm";
    cf.fields = {n};
    Tick();
    CamPanel::Ctl *c = Rec(0);
    // Saved so the test can check the background returns to it once the value is accepted.
    wxColour plain = c->edit->GetBackgroundColour();
    c->edit->SetValue("x");   // raises the text event: set, then the feedback
    EXPECT_TRUE(c->warning->IsShown());
    EXPECT_EQ(c->warning->GetLabel(), "Not a number");
    EXPECT_EQ(c->warning->GetForegroundColour(), tok.bad);
    EXPECT_EQ(c->edit->GetBackgroundColour(), tok.bad_ground);
    EXPECT_EQ(cf.log.back(), "set 0 x");
    // "4" differs from why_bad, so the warning hides and the reading line shows the scripted
    // reading.
    c->edit->SetValue("4");
    EXPECT_FALSE(c->warning->IsShown());
    EXPECT_EQ(c->edit->GetBackgroundColour(), plain);
    EXPECT_TRUE(c->reading->IsShown());
    EXPECT_EQ(c->reading->GetLabel(), "reads as 4 mm");
}

TEST_F(CamForm, PointsReadUnderTheField)
{
    cf_field p;
    // A kind 2 field shows its reading in the warning line; the separate reading line is absent or
    // hidden.
    p.kind = 2, p.key = "points", p.value = "1,2";
    cf.fields = {p};
    Tick();
    CamPanel::Ctl *c = Rec(0);
    ASSERT_NE(c->warning, nullptr);
    EXPECT_TRUE(c->warning->IsShown());
    EXPECT_EQ(c->warning->GetLabel(), "reads as 4 mm");
    EXPECT_TRUE(c->reading == nullptr || !c->reading->IsShown());
}

TEST_F(CamForm, TagMovesToItsOwnRowWhenNarrow)
{
    cf_field n;
    // A field with origin 3, a tag and a tip gives a CamTag among the body's children.
    n.key = "feed", n.value = "400", n.unit = "mm/min", n.origin = 3, n.tag = "Set by you", n.tip = "You gave it";
    cf.fields = {n};
    Tick(true);
    // True when the first CamTag found sits more than 4 px below the edit's top, that is, on a row
    // of its own.
    auto tag_row = [&] {
        for (wxWindow *w : panel->body->GetChildren())
            if (auto *t = dynamic_cast<CamTag *>(w)) return t->GetPosition().y > Rec(0)->edit->GetPosition().y + 4;
        return false;
    };
    panel->body->Layout();
    EXPECT_FALSE(tag_row());
    // At 360 px the tag no longer fits beside the field and drops to the next row.
    Width(360);
    Tick(true);
    panel->body->Layout();
    EXPECT_TRUE(tag_row());
}

TEST_F(CamForm, TurnsAreComparedExactlyAndRefusalsFlipBack)
{
    cf_field t;
    t.kind = 9, t.label = "Turns";
    // "90,270" turns on the second and fourth of four toggles; with a space after the comma only
    // the second matches, so the parts are compared without trimming.
    struct { const char *value; bool on[4]; } cases[] = {{"90,270", {false, true, false, true}},
                                                          {"90, 270", {false, true, false, false}}};
    for (auto c : cases) {
        t.value = c.value;
        cf.fields = {t};
        Tick(true);
        int k = 0;
        for (wxWindow *w : panel->body->GetChildren()) {
            if (auto *b = dynamic_cast<wxToggleButton *>(w)) { EXPECT_EQ(b->GetValue(), c.on[k]) << c.value << " " << k; k++; }
        }
        EXPECT_EQ(k, 4);
    }
    // With the model refusing a choice, the toggle named "0" switched on by hand must be back off
    // after its event is handled.
    cf.choose_ok = false;
    for (wxWindow *w : panel->body->GetChildren())
        if (auto *b = dynamic_cast<wxToggleButton *>(w); b && w->GetName() == "0") {
            b->SetValue(true);
            wxCommandEvent e(wxEVT_TOGGLEBUTTON, b->GetId());
            e.SetEventObject(b);
            b->GetEventHandler()->ProcessEvent(e);
            EXPECT_FALSE(b->GetValue());
        }
}

TEST_F(CamForm, PartsListSkipsShortLines)
{
    cf_field p;
    // Line B has three columns and is skipped; line C, the third line, becomes "parts#1", so the
    // key numbers count kept lines only. C's "!90" column is shown as "90" in the warn colour and
    // bold.
    p.kind = 10, p.label = "Parts", p.value = "A\t3\t3\t0\nB\t2\t1\nC\t1\t1\t!90";
    cf.fields = {p};
    Tick(true);
    std::vector<std::string> keys;
    for (const CamPanel::Ctl &c : panel->ctls) keys.push_back(c.key);
    EXPECT_EQ(keys, (std::vector<std::string>{"parts#0", "parts#1"}));
    bool seen = false;
    // Searches two levels: the cards under the body, then each card's children.
    for (wxWindow *card : panel->body->GetChildren())
        for (wxWindow *w : card->GetChildren())
            if (auto *s = dynamic_cast<wxStaticText *>(w); s && s->GetName() == "turns" && s->GetLabel() == "90") {
                seen = true;
                EXPECT_EQ(s->GetForegroundColour(), tok.warn);
                EXPECT_EQ(s->GetFont().GetWeight(), wxFONTWEIGHT_BOLD);
            }
    EXPECT_TRUE(seen);
}

TEST_F(CamForm, BoxValueChoosesItsLayout)
{
    struct { const char *value, *layout; } cases[] = {
        {"Size\t40 mm", "table"}, {"1. Clamp\n2. Touch", "list"}, {"Note. Any text", "paragraph"}};
    for (auto c : cases) {
        cf_field b;
        b.kind = 8, b.label = "Box", b.value = c.value;
        cf.fields = {b};
        Tick(true);
        wxWindowList &kids = panel->body->GetChildren();
        ASSERT_EQ(kids.size(), 1u);
        EXPECT_EQ(kids.front()->GetName(), c.layout) << c.value;
    }
}

TEST_F(CamForm, MissingFieldStopsTheBuild)
{
    cf_field n;
    n.key = "a";
    cf.fields = {n, n, n};
    // Three fields but only index 0 resolves; the lookup for index 1 returns nullptr and the build
    // stops with one control.
    cf.known = 1;
    Tick(true);
    EXPECT_EQ(panel->ctls.size(), 1u);
}

TEST_F(CamForm, UndoWithNothingToUndoDoesNotRefresh)
{
    Tick();
    int builds = panel->builds;
    cf.log.clear();
    // undo_ok is false, so the model reports nothing undone; the only call is "undo" and the form
    // is not rebuilt.
    cam_undo(nullptr);
    EXPECT_EQ(cf.log, std::vector<std::string>{"undo"});
    EXPECT_EQ(panel->builds, builds);
}

TEST(CamHead, WordsOfTheRow)
{
    wxString over, title;
    const char *topic = nullptr;
    std::vector<wxString> chips;
    // Setup 1 is shown as "Setup 2" and the leading "3 " is cut from the title; check = 1 gives
    // the "Check passed" chip, and bad = 1 takes it away again.
    scm_row_t op = cf_row(4, 0, "3 Face the top", 1, 3, 5);
    op.check = 1;
    cam_head_words(&op, &over, &title, &topic, &chips);
    EXPECT_EQ(over, U("Setup 2 · Operation 3 / 5"));
    EXPECT_EQ(title, "Face the top");
    EXPECT_STREQ(topic, "cam.operations");
    EXPECT_EQ(chips, std::vector<wxString>{"Check passed"});
    op.bad = 1;
    cam_head_words(&op, &over, &title, &topic, &chips);
    EXPECT_TRUE(chips.empty()) << "an operation that needs attention has no check chip";
    // A kind 11 row: the " × 4" after the name is cut from the title.
    scm_row_t part = cf_row(11, 0, "Bracket × 4", -1, 1, 2);
    cam_head_words(&part, &over, &title, &topic, &chips);
    EXPECT_EQ(title, "Bracket");
    EXPECT_STREQ(topic, "cam.nest");
    // A kind 8 row with index 1 reads "Setup 1 → Setup 2", and a tag adds the "Set by you" chip.
    scm_row_t turn = cf_row(8, 1, "Turn");
    snprintf(turn.tag, sizeof turn.tag, "About U, 180°");
    cam_head_words(&turn, &over, &title, &topic, &chips);
    EXPECT_EQ(over, U("Setup 1 → Setup 2"));
    EXPECT_EQ(chips, std::vector<wxString>{"Set by you"});
    EXPECT_STREQ(topic, "cam.setups");
    // With no row the header shows the placeholder and the panel's own help topic.
    cam_head_words(nullptr, &over, &title, &topic, &chips);
    EXPECT_EQ(title, "Pick a row of the job");
    EXPECT_STREQ(topic, "cam.panel");
}

TEST_F(CamForm, TagsSizeByTheirTextAndTakeNoFocus)
{
    // Third argument 3 gives an 18 px tall tag with 14 px added to the text width; 1001 gives 20
    // px and 16 px. Re-applying the font checks the sizes hold after a font change.
    auto *small = new CamTag(panel, nullptr, 3, "Set by you", "You gave it");
    auto *large = new CamTag(panel, nullptr, 1001, "Fits", "");
    small->SetFont(small->GetFont());
    EXPECT_EQ(small->GetMinSize().y, 18);
    EXPECT_EQ(large->GetMinSize().y, 20);
    EXPECT_EQ(small->GetMinSize().x, small->GetTextExtent("Set by you").x + 14);
    EXPECT_EQ(large->GetMinSize().x, large->GetTextExtent("Fits").x + 16);
    // The tag with 3 does not act on id 1000 but still gives its tip for it.
    EXPECT_FALSE(small->Acts(1000));
    EXPECT_EQ(small->TipFor(1000), "You gave it");
    small->Destroy(), large->Destroy();
}

TEST(CamScenes, NestLegendAndTexts)
{
    // CamScenes has no fixture, so it installs the scripted calls itself.
    cam_scm = cf_calls;
    cf.parts = {"A", "B"};
    cf.nest = scm_nest3d_t{};
    cf.nest.plate[0] = 5;
    cf.nest.tabs = 3;
    int n = 0;
    // Part A (index 0) has copies 1 to 3 placed, part B (index 1) copies 1 and 2; the missing
    // entry names B from copy 3. The legend reads "B × 5" with "2" on the right, and the misfit
    // text names copies 3 to 5.
    for (int k = 0; k < 3; k++) cf.copies[n++] = scm_nest3d_copy_t{0, k + 1, 0, 0, 0, 0, 0, 0};
    for (int k = 0; k < 2; k++) cf.copies[n++] = scm_nest3d_copy_t{1, k + 1, 0, 0, 0, 0, 0, 0};
    cf.nest.copies = cf.copies, cf.nest.n_copies = n;
    cf.nest.n_missing = 1;
    cf.nest.missing[0] = scm_nest3d_missing_t{1, 3, 0, 0};
    cam_nest_fill(&cf.nest);
    const ov_nest_t &o = overlay_nest;
    ASSERT_GE(o.line_count, 5);
    EXPECT_STREQ(o.lines[2], "B × 5");
    EXPECT_STREQ(o.line_right[2], "2");
    EXPECT_EQ(o.line_kinds[4], -3);
    EXPECT_STREQ(o.lines[5], "3 do not fit");
    EXPECT_EQ(o.line_kinds[5], -4);
    EXPECT_STREQ(o.misfit, "B: copies 3 to 5 do not fit");
    EXPECT_STREQ(o.zero_text, "Zero");
    cf.parts.clear();
    // Sixteen parts cap the legend at ten lines, the title and nine parts, with the last line of
    // kind 8.
    for (int j = 0; j < 16; j++) cf.parts.push_back("P" + std::to_string(j));
    cam_nest_fill(&cf.nest);
    EXPECT_EQ(o.line_count, 10);
    EXPECT_EQ(o.line_kinds[9], 8) << "the title and nine parts";
}

TEST(CamScenes, TextsAreCutOnCharacterBoundaries)
{
    char out[4];
    // Four bytes hold three plus the terminator; "ab×" would need five since × is two bytes, so
    // the cut stops before it, while "abc" fits exactly.
    cam_cut(out, sizeof out, "ab×c");   // × is two bytes
    EXPECT_STREQ(out, "ab");
    cam_cut(out, sizeof out, "abc");
    EXPECT_STREQ(out, "abc");
}

TEST_F(CamForm, KeysFollowANewLanguageAtOnce)
{
    // The light-theme English widths put the panel in band 0 before the language changes.
    int S = panel->simulate->GetBestSize().x + panel->generate->GetBestSize().x;
    int frame_extra = top->GetClientSize().x - panel->GetClientSize().x;
    Width(S + 104 + frame_extra);
    ASSERT_EQ(panel->layout, 0);
    ASSERT_TRUE(i18n_select("de"));
    cam_relang(nullptr);
    EXPECT_EQ(panel->generate->GetLabel(), U("Programm erzeugen"));
    int S_de = panel->simulate->GetBestSize().x + panel->generate->GetBestSize().x;
    int w = panel->GetClientSize().x;
    // The expected layout is recomputed with the same 104 and 36 px bands from the wider German
    // buttons, without resizing the frame.
    EXPECT_EQ(panel->layout, w >= S_de + 104 ? 0 : w >= S_de + 36 ? 1 : 2);
    EXPECT_NE(panel->layout, 0) << "the longer German keys no longer fit beside the footer";
    // English is selected again so later tests see English labels.
    i18n_select("en");
    cam_relang(nullptr);
}

TEST(CamScenes, TurnRowAboutV)
{
    scm_view3d_t r{};
    r.setup = 1, r.turning = 1, r.turn = 1, r.flipped_before = 0, r.flipped = 1;
    r.blank = scm_blank3_t{0, 0, 40, 30, 10, 0};
    r.blank_before = r.blank;
    double zero[3] = {1, 2, 3}, box[6];
    cam_turn_fill(&r, zero, 65, box);
    // The box is the blank moved by zero and by 65 along x: 0 + 65 + 1 = 66 and 40 + 65 + 1 = 106
    // for x, 0 + 2 = 2 and 30 + 2 = 32 for y, 0 + 3 = 3 and 10 + 3 = 13 for z.
    const double want[6] = {66, 2, 3, 106, 32, 13};
    for (int k = 0; k < 6; k++) EXPECT_DOUBLE_EQ(box[k], want[k]) << k;
    const ov_turn_t &o = overlay_turn;
    EXPECT_TRUE(o.shown);
    EXPECT_STREQ(o.letter, "V");
    EXPECT_STREQ(o.texts[0], "Setup 1 done: front up");
    EXPECT_STREQ(o.texts[1], "Setup 2's stock: turned over about V, back up");
    EXPECT_STREQ(o.texts[2], "About V, 180°: the front and back stay, left and right, top and bottom change places");
    EXPECT_DOUBLE_EQ(o.axis_from[1], -15 + 2);
    EXPECT_DOUBLE_EQ(o.axis_to[1], 50 + 2);
    // Half the blank's 40 width, plus the 65 shift, plus zero's x of 1.
    EXPECT_DOUBLE_EQ(o.text_at[1][0], 20 + 65 + 1);
    // Turn 2 hides the labels but still sets the "held another way" text.
    r.turn = 2;
    cam_turn_fill(&r, zero, 65, box);
    EXPECT_FALSE(o.shown) << "a set-up held another way draws no labels";
    EXPECT_STREQ(o.texts[1], "Setup 2's stock: held another way");
}

TEST(CamScenes, GhostsKeepOnlyTheDeepestLevel)
{
    // Cuts at Z-1 and then at Z-2; only the Z-2 level may come back as ghosts.
    static const char *pocket = "G21 G90\nG0 X0 Y0 Z5\nG1 Z-1 F100\nG1 X10\nG1 Z-2\nG1 X0\nG1 Y5\nG0 Z5\n";
    scm_view3d_t r{};
    r.setup = 1, r.n_steps = 1;
    r.steps[0].program = pocket;
    // Identity with 100 added to x, so program X10 lands at 110.
    const double m[12] = {1, 0, 0, 100, 0, 1, 0, 0, 0, 0, 1, 0};
    memcpy(r.steps[0].matrix, m, sizeof m);
    r.steps[0].n_ranges = 1;
    r.steps[0].ranges[0][0] = 1, r.steps[0].ranges[0][1] = 100;
    double zero[3] = {0, 0, 0};
    std::vector<float> pts;
    std::vector<uint8_t> kinds;
    cam_ghosts(&r, zero, 0, &pts, &kinds);
    // Four points: the start at X10, Z-1 (the end of the upper level) and the three Z-2 points,
    // moved to x 110, 110 and 100, 100.
    ASSERT_EQ(kinds, (std::vector<uint8_t>{0, 2, 2, 2}));
    ASSERT_EQ(pts.size(), 12u);
    EXPECT_FLOAT_EQ(pts[0], 110);   // the piece starts where the last upper move ended, carried by m
    EXPECT_FLOAT_EQ(pts[2], -1);
    for (int i = 1; i < 4; i++) EXPECT_FLOAT_EQ(pts[3 * i + 2], -2);
    // A range past every line of the program leaves nothing to draw.
    r.steps[0].ranges[0][0] = 200, r.steps[0].ranges[0][1] = 300;   // no line of it: a facing left out
    cam_ghosts(&r, zero, 0, &pts, &kinds);
    EXPECT_TRUE(kinds.empty());
}

TEST_F(CamForm, ScenesArePolledWithoutA3DView)
{
    // A null frame must not ask for either scene.
    cam_update(nullptr, true);
    for (const std::string &l : cf.log) EXPECT_TRUE(l != "view3d" && l != "nest3d") << "a null frame skips the scenes";
    alignas(8) static char stand_in[8];   // a frame the port knows nothing of: no 3D view
    cf.log.clear();
    // With a frame, both scenes are asked in order, view3d then nest3d, and the nest overlay stays
    // hidden.
    cam_update(reinterpret_cast<StudioFrame *>(stand_in), true);
    std::vector<std::string> scenes;
    for (const std::string &l : cf.log)
        if (l == "view3d" || l == "nest3d") scenes.push_back(l);
    EXPECT_EQ(scenes, (std::vector<std::string>{"view3d", "nest3d"}));
    EXPECT_FALSE(overlay_nest.shown);
}

TEST_F(CamForm, HeaderNamesTheRowAndItsTopic)
{
    // Render sets the header's topic and hit list, so each check follows a fresh paint.
    auto paint = [&] {
        wxBitmap bmp(400, 62);
        wxMemoryDC dc(bmp);
        panel->header->Render(dc, wxSize(400, 62));
    };
    cf.selected = -1;
    paint();
    EXPECT_STREQ(panel->header->topic, "cam.panel");
    ASSERT_FALSE(panel->header->hits.empty());
    EXPECT_EQ(panel->header->hits.back().id, 1900);
    // The help hit is 18 px square, 8 px from the top and 34 px in from the right edge, so x = 366
    // for a 400 px header.
    EXPECT_EQ(panel->header->hits.back().rect, wxRect(400 - 34, 8, 18, 18));
    EXPECT_FALSE(panel->header->TipFor(1900).empty());
    cf.selected = 0;
    paint();
    EXPECT_STREQ(panel->header->topic, "cam.operations");
}

// The screen as the X server holds it, over a window.
static wxImage cf_shot(wxWindow *w)
{
    // Copies what the screen shows under the window into a 24-bit bitmap; the inner block ends
    // both DCs before the bitmap is converted.
    wxSize size = w->GetSize();
    wxPoint at = w->GetScreenPosition();
    wxBitmap shot(size.x, size.y, 24);
    {
        wxMemoryDC mem(shot);
        wxScreenDC screen;
        mem.Blit(0, 0, size.x, size.y, &screen, at.x, at.y);
    }
    return shot.ConvertToImage();
}

static int cf_count(const wxImage &im, const wxColour &c, int tolerance)
{
    // Counts pixels within the tolerance on each channel separately; a tolerance of 0 means an
    // exact match.
    int n = 0;
    for (int y = 0; y < im.GetHeight(); y++)
        for (int x = 0; x < im.GetWidth(); x++)
            if (std::abs(im.GetRed(x, y) - c.Red()) <= tolerance && std::abs(im.GetGreen(x, y) - c.Green()) <= tolerance &&
                std::abs(im.GetBlue(x, y) - c.Blue()) <= tolerance)
                n++;
    return n;
}

// The light theme on the X server's screen; the dark one by the controls' own colours and the
// header drawn into a bitmap (a second grab of the screen in one process can come back stale).
TEST_F(CamForm, RefusedFieldOnScreenInBothThemes)
{
    for (bool dark : {false, true}) {
        tokens_set(dark);
        // Reapplies the theme colours to the existing panel after tokens_set.
        cam_colours(nullptr);
        cf_field n;
        n.key = "depth", n.value = "4", n.unit = "mm";
        cf.fields = {n};
        Tick(true);
        CamPanel::Ctl *c = Rec(0);
        c->edit->SetValue("x");
        panel->body->Layout();
        settle();
        EXPECT_EQ(c->edit->GetBackgroundColour(), tok.bad_ground) << "dark " << dark;
        EXPECT_EQ(c->warning->GetForegroundColour(), tok.bad) << "dark " << dark;
        EXPECT_EQ(panel->status->GetForegroundColour(), tok.bad) << "dark " << dark;
        wxBitmap drawn(400, 62, 24);
        {
            wxMemoryDC dc(drawn);
            panel->header->Render(dc, wxSize(400, 62));
        }
        wxImage head = drawn.ConvertToImage();
        // More than half the header's 400 × 62 pixels must be exactly the panel colour in either
        // theme.
        EXPECT_GT(cf_count(head, tok.panel, 0), 400 * 62 / 2) << "dark " << dark;
        if (dark) continue;
        wxImage field = cf_shot(c->edit), line = cf_shot(c->warning);
        // At least a quarter of the edit must show the error ground within 2 per channel; the
        // warning line needs only one pixel within 40 of the bad colour, since text edges blend
        // into the ground.
        EXPECT_GT(cf_count(field, tok.bad_ground, 2), field.GetWidth() * field.GetHeight() / 4);
        EXPECT_GT(cf_count(line, tok.bad, 40), 0);
    }
    tokens_set(false);
}

// A 3D view model without a window, reached through the frame port as the main frame's is.
struct CamView : testing::Test {
    // The model is built from the test scene; v3 has no window but is marked usable so the page
    // will drive it.
    scene_t scene = v3d_test_scene();
    View3D v3;
    alignas(8) char frame_bytes[8] = {};
    StudioFrame *frame = reinterpret_cast<StudioFrame *>(frame_bytes);
    // Static because the hook is a lambda with no captures and must still reach this test's view.
    static View3D *the;
    View3D *(*saved)(StudioFrame *) = nullptr;
    void SetUp() override
    {
        cam_scm = cf_calls;
        v3.model = v3d_new(&scene);
        v3.usable = true;
        the = &v3;
        // The previous hook is kept and restored in TearDown so other tests see the real port.
        saved = studio_hook.view3d;
        studio_hook.view3d = [](StudioFrame *) { return the; };
        // Leaving first means each test starts with the page treating the 3D view as just entered,
        // with its overlays cleared.
        cam_view3d_leave(frame);
        cf.nest = scm_nest3d_t{};
        cf.parts.clear();
    }
    void TearDown() override
    {
        cam_view3d_leave(frame);
        studio_hook.view3d = saved;
        v3d_free(v3.model);
    }
};
View3D *CamView::the = nullptr;

TEST_F(CamView, NestComingOnFramesTheTopOnce)
{
    // Preset 0 first; the first shown nest switches to preset 3, another revision leaves the
    // user's preset 1 alone, and after leaving the next show switches to 3 again.
    v3d_preset(v3.model, 0);
    cf.nest.rev = 1, cf.nest.selected = 1, cf.nest.shown = 1;
    cf.nest.plate[2] = cf.nest.plate[3] = 100;
    view3d_nest(frame);
    EXPECT_EQ(v3d_preset_of(v3.model), 3) << "no stock: the top preset";
    EXPECT_TRUE(overlay_nest.shown);
    EXPECT_STREQ(overlay_nest.zero_text, "Zero: the front left top corner");
    v3d_preset(v3.model, 1);
    cf.nest.rev = 2;
    view3d_nest(frame);
    EXPECT_EQ(v3d_preset_of(v3.model), 1) << "only the first show frames";
    cam_view3d_leave(frame);
    EXPECT_FALSE(overlay_nest.shown);
    view3d_nest(frame);
    EXPECT_EQ(v3d_preset_of(v3.model), 3) << "coming back after leaving frames again";
}

TEST_F(CamView, NestOffHidesItsOverlay)
{
    // An overlay left shown by hand must be hidden when the nest is neither selected nor shown.
    cf.nest.rev = 1, cf.nest.selected = 0, cf.nest.shown = 0;
    overlay_nest.shown = 1;
    view3d_nest(frame);
    EXPECT_FALSE(overlay_nest.shown);
}

TEST_F(CamView, SetupSceneShowsItsProgramAndTheTurnedBlock)
{
    // Static so the program's pointer stays valid over all the view3d_setups calls.
    static char program[200];
    snprintf(program, sizeof program, "G21 G90\nG0 X0 Y0 Z5\nG1 Z-1 F100\nG1 X10\n");
    cf.v3 = scm_view3d_t{};
    cf.v3_on = true;
    cf.v3.rev = 1, cf.v3.setup = 0, cf.v3.turn = 2, cf.v3.program = program;
    view3d_setups(frame);
    ASSERT_TRUE(v3d_path_shown(v3.model));
    int before = v3d_path(v3.model)->count;
    // the program made anew into the same buffer: shown, though the buffer did not move
    snprintf(program, sizeof program, "G21 G90\nG0 X0 Y0 Z5\nG1 Z-1 F100\nG1 X10\nG1 Y10\nG1 X0\n");
    cf.v3.rev = 2;
    view3d_setups(frame);
    EXPECT_GT(v3d_path(v3.model)->count, before);
    // A turning setup, flipped, with turn 0 shows the overlay with the letter U.
    cf.v3.rev = 3, cf.v3.setup = 1, cf.v3.turning = 1, cf.v3.turn = 0, cf.v3.flipped = 1;
    cf.v3.blank = cf.v3.blank_before = scm_blank3_t{0, 0, 40, 30, 10, 0};
    view3d_setups(frame);
    EXPECT_TRUE(overlay_turn.shown);
    EXPECT_STREQ(overlay_turn.letter, "U");
    EXPECT_STREQ(overlay_turn.texts[1], "Setup 2's stock: turned over about U, back up");
    // No setup clears both the path and the turn overlay.
    cf.v3.rev = 4, cf.v3.setup = -1;
    view3d_setups(frame);
    EXPECT_FALSE(v3d_path_shown(v3.model));
    EXPECT_FALSE(overlay_turn.shown);
    // Turned off so later tests get no setup scene from the model.
    cf.v3_on = false;
}

TEST_F(CamForm, TagClickReachesTheFrameAndTabPassesIt)
{
    // Static so the capture-free hook lambda can record the id.
    static int got = -1;
    auto saved = studio_hook.command;
    studio_hook.command = [](StudioFrame *, int id) { got = id; };
    alignas(8) static char frame_bytes[8];
    auto *tag = new CamTag(panel, reinterpret_cast<StudioFrame *>(frame_bytes), 1, "By physics", "Chosen");
    settle();
    int builds = panel->builds;
    // A click forwards command 1000 to the frame hook without rebuilding the form.
    tag->Clicked(1000);
    EXPECT_EQ(got, 1000);
    EXPECT_EQ(panel->builds, builds);
    EXPECT_FALSE(tag->AcceptsFocusFromKeyboard());
    studio_hook.command = saved;
    tag->Destroy();
}

TEST_F(CamForm, HelpKeyOpensTheManualAtItsTopic)
{
    // Manual state is freed before and after so this test reads the fixture manual and leaves none
    // behind.
    shp_free();
    setenv("FERROWVALE_MANUAL_DIR", MANUAL_FIXTURE, 1);
    cf.selected = -1;
    wxBitmap bmp(400, 62);
    {
        wxMemoryDC dc(bmp);
        panel->header->Render(dc, wxSize(400, 62));
    }
    ASSERT_STREQ(panel->header->topic, "cam.panel");
    // 1900 is the header's help hit; clicking it must open the help window, which is then
    // destroyed.
    panel->header->Clicked(1900);
    settle();
    EXPECT_NE(help_window(), nullptr);
    if (wxWindow *w = help_window()) w->Destroy();
    settle();
    unsetenv("FERROWVALE_MANUAL_DIR");
    shp_free();
}

// ---- the window self-test's hooks ----

TEST(CamHooks, NothingWithoutAFormPanel)
{
    // No fixture runs here, so no panel exists; the hooks must fail and leave their outputs
    // untouched.
    ASSERT_EQ(panel_of, nullptr);
    std::string reads = "kept", warning;
    bool refused = false;
    EXPECT_FALSE(cam_test_type("depth", "4"));
    EXPECT_FALSE(cam_test_reads("depth", &reads, &warning, &refused));
    EXPECT_EQ(reads, "kept");
    EXPECT_EQ(cam_panel_outside(), "no panel");
}

TEST_F(CamForm, SelfTestTypesAndReadsAField)
{
    cf_field n;
    n.key = "depth", n.label = "Depth", n.value = "4", n.unit = "mm";
    cf.fields = {n};
    Tick(true);
    cf.log.clear();
    // Each typed text must set the reading, warning and refused flag; refused starts at the
    // opposite value and the strings at "?", so an output left unwritten fails.
    struct { const char *typed, *reads, *warning; bool refused; } cases[] = {
        {"x", "", "Not a number", true},
        {"5", "reads as 4 mm", "", false},
    };
    for (auto c : cases) {
        ASSERT_TRUE(cam_test_type("depth", c.typed));
        std::string reads = "?", warning = "?";
        bool refused = !c.refused;
        ASSERT_TRUE(cam_test_reads("depth", &reads, &warning, &refused));
        EXPECT_EQ(reads, c.reads) << c.typed;
        EXPECT_EQ(warning, c.warning) << c.typed;
        EXPECT_EQ(refused, c.refused) << c.typed;
        EXPECT_EQ(Rec(0)->edit->GetValue(), c.typed);
    }
    // Typing through the hook changes only the edit; the model gets no "set".
    for (const std::string &l : cf.log) EXPECT_NE(l.rfind("set ", 0), 0u) << "typing is not a set: " << l;
    std::string reads = "kept";
    bool refused = false;
    // An unknown key fails, leaves reads as it was, accepts a null warning pointer and does not
    // touch the depth edit.
    EXPECT_FALSE(cam_test_type("width", "3"));
    EXPECT_FALSE(cam_test_reads("width", &reads, nullptr, &refused));
    EXPECT_EQ(reads, "kept");
    EXPECT_EQ(Rec(0)->edit->GetValue(), "5");
}

TEST_F(CamForm, SelfTestFindsAControlPastTheEdge)
{
    Tick(true);
    ASSERT_EQ(cam_panel_outside(), "");
    int w = panel->body->GetClientSize().x;
    auto *text = new wxStaticText(panel->body, wxID_ANY, "Too wide", wxPoint(0, 4), wxSize(60, 16), wxST_NO_AUTORESIZE);
    // The text is 60 px wide and placed so its right edge is `past` px beyond the client width; 5
    // and 3 px past are reported as 3 and 1, while 2 and 1 px are not reported.
    struct { int past; const char *answer; } cases[] = {{5, "Too wide (3 px past)"}, {3, "Too wide (1 px past)"}, {2, ""}, {1, ""}};
    for (auto c : cases) {
        text->Move(w + c.past - 60, 4);
        EXPECT_EQ(cam_panel_outside(), c.answer) << c.past << " px past the client width";
    }
    text->Move(w + 5 - 60, 4);
    text->Hide();
    EXPECT_EQ(cam_panel_outside(), "") << "hidden";
    auto *holder = new wxPanel(panel->body, wxID_ANY, wxPoint(0, 30), wxSize(w, 40));
    new wxStaticText(holder, wxID_ANY, "Inside", wxPoint(w - 20, 0), wxSize(400, 16), wxST_NO_AUTORESIZE);
    // The child's right edge is w - 20 + 400 = w + 380 px, reported as 378 past, the same 2 px
    // less as above.
    EXPECT_EQ(cam_panel_outside(), "Inside (378 px past)") << "found inside a shown child";
    holder->Hide();
    EXPECT_EQ(cam_panel_outside(), "") << "inside a hidden one";
}
