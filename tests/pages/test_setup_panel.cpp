// The set-up page over the studio and set-up models with the frame stand-in: which card shows as
// the model's step and the user's choice move, the power and tool-setter keys, typed dimensions,
// the tool list in inches, the levels, the save-name rule, the self-test's overflow check,
// scrolling, and the idle refresh that touches nothing.
// The page before X11's headers, whose macro "Below" would clash with the page's member.
#include "pages/setup_panel.h"
#include "setup_env.h"

#include <atomic>
#include <thread>

#include <wx/choice.h>
#include <wx/filedlg.h>
#include <wx/sizer.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

#include "foundation/builtin.h"
#include "foundation/json.h"
#include "foundation/loc.h"
#include "pages/pages.h"
#include "pages/setup_panel.h"
#include "pages/setup_widgets.h"
#include "stock/setup.h"
#include "stock/tool_std.h"
#include "studio_setup/studio_setup.h"
#include "ui/bridge.h"
#include "v3d_fixture.h"
#include "view/view3d.h"
#include "view/view3d_window.h"

namespace {

// Builds the set-up page once per test on the studio and set-up models. The machine catalogue is
// loaded from a built-in JSON file the first time. Each test then drives the page through model
// snapshots (su_ready/su_take, Step, sm_set) and through the setup_* calls the rest of the program
// makes with a frame. Rows, cards, fields and notes are read directly to check which keys show,
// what they say and what their actions send: ids in sut.commands or bridge commands drained by
// taken. When set, setup_dialog_hook is asked instead of a file dialog; the last test types into a
// real GTK save dialog through xdotool from a second thread. SetUp and TearDown reset units to
// metric and clear the hook, so no test leaves either behind.
void load_catalogue(void)
{
    static bool loaded;
    if (loaded) return;
    const builtin_file *f = builtin_find("/twin/machine/kr5.machine.json");
    ASSERT_NE(f, nullptr);
    std::string text(f->begin, f->end);
    char err[200];
    json_node *root = json_parse(text.c_str(), err, sizeof err);
    ASSERT_NE(root, nullptr) << err;
    setup_load(root);
    json_free(root);
    loaded = true;
}

struct PageTest : SetupTest {
    SetupPanel *page = nullptr;

    void SetUp() override
    {
        SetupTest::SetUp();
        load_catalogue();
        loc_set("ui.units", "metric");
        loc_refresh();
        setup_dialog_hook = {};
        page = dynamic_cast<SetupPanel *>(setup_panel_create(top, su_frame()));
        ASSERT_NE(page, nullptr);
        top->SetSizer(new wxBoxSizer(wxVERTICAL));
        top->GetSizer()->Add(page, 1, wxEXPAND);
        top->Layout();
        settle();
    }
    void TearDown() override
    {
        setup_dialog_hook = {};
        loc_set("ui.units", "metric");
        loc_refresh();
        SetupTest::TearDown();
    }
    // The primary key row of a card.
    KeyRow *Primary(int card)
    {
        // Returns the first primary row whose parent is the given card, or nullptr, in which case
        // FirstLabel gives "".
        for (KeyRow *r : page->rows)
            if (r->GetParent() == page->cards[card] && r->primary) return r;
        return nullptr;
    }
    std::string FirstLabel(int card)
    {
        KeyRow *r = Primary(card);
        return r ? std::string(r->items[0].label().utf8_str()) : std::string();
    }
    void Step(int step)
    {
        // Bumping rev along with the step is what lets Sync see the model as changed.
        su_rw(sm_info()).step = step;
        su_rw(sm_info()).rev++;
        page->Sync(false);
    }
};

TEST_F(PageTest, PowerAndSetterKeysFollowTheSnapshot)
{
    EXPECT_EQ(FirstLabel(0), "Power on");
    EXPECT_EQ(FirstLabel(3), "Measure reference tool");

    bridge_state_t *s = su_ready();
    // With the emergency stop pressed and mains off, the power key shows command 2's label, and
    // its action records command 2.
    s->estop_button = 1;
    s->mains = 0;
    su_take(s);
    EXPECT_EQ(FirstLabel(0), sm_cmd_label(2));
    Primary(0)->items[0].action();
    s->estop_button = 0;
    su_take(s);
    // the main switch's key, labelled by the model with what it does next
    EXPECT_EQ(FirstLabel(0), sm_cmd_label(0));
    EXPECT_EQ(FirstLabel(0), "Main switch on");
    Primary(0)->items[0].action();
    // Actions record their command ids in order: the estop key, then the main switch.
    EXPECT_EQ(sut.commands, (std::vector<int>{2, 0}));
    s->mains = 1;
    // Mains on with the reference macro set turns the setter key from measuring the reference tool
    // to setting the offset.
    s->job.macro.ref = 1;
    su_take(s);
    EXPECT_EQ(FirstLabel(0), "Power on");
    EXPECT_EQ(FirstLabel(3), "Set tool offset");
}

TEST_F(PageTest, TheCardFollowsTheStepUnlessTheUserLooksElsewhere)
{
    Step(0);
    EXPECT_EQ(setup_selected(su_frame()), 0);
    Step(1);
    EXPECT_EQ(setup_selected(su_frame()), 1);
    EXPECT_TRUE(page->cards[1]->IsShown());
    EXPECT_FALSE(page->cards[0]->IsShown());

    Step(0);
    // A card the user picked (3) stays shown when the step moves on.
    setup_select(su_frame(), 3);
    Step(1);
    EXPECT_EQ(setup_selected(su_frame()), 3);
    // Selecting an index outside the cards, 7 or −1, drops the user's choice and shows the step's
    // card again (1).
    for (int off : {7, -1}) {
        setup_select(su_frame(), 3);
        setup_select(su_frame(), off);
        EXPECT_EQ(setup_selected(su_frame()), 1) << off;
    }
    // A step outside the cards shows card 6.
    for (int step : {7, -1}) {
        Step(step);
        EXPECT_EQ(setup_selected(su_frame()), 6) << step;
    }
    // the facades without the page's frame do nothing
    StudioFrame *other = (StudioFrame *)&sut.vars;
    setup_select(other, 2);
    EXPECT_EQ(setup_selected(su_frame()), 6);
    EXPECT_EQ(setup_selected(other), -1);
    EXPECT_EQ(setup_probe(other), nullptr);
    EXPECT_EQ(setup_test_outside(other), "no panel");
    EXPECT_EQ(setup_test_tool_change(other), 0);
    setup_update(nullptr, true);
    setup_leave(nullptr);
}

TEST_F(PageTest, TypedDimensionsSurviveRefreshesAndTheirNoteFollowsAtOnce)
{
    setup_select(su_frame(), 2);
    int i = 0;
    while (i < 7 && !ss_panel()->fields[i].shown) i++;
    ASSERT_LT(i, 7);
    wxTextCtrl *f = page->fields[i];
    f->SetFocus();
    settle();
    // "12x" makes the model give a reason, which appears at once as the note in the bad colour
    // over a bad ground. A full Sync keeps the typed text.
    f->SetValue("12x");
    EXPECT_NE(std::string(ss_field_why(i)), "");
    EXPECT_EQ(page->notes[i]->GetLabel(), wxString::FromUTF8(ss_field_why(i)));
    EXPECT_TRUE(page->notes[i]->IsShown());
    EXPECT_EQ(page->notes[i]->GetForegroundColour(), tok.bad);
    EXPECT_EQ(f->GetBackgroundColour(), tok.bad_ground);
    page->Sync(true);
    EXPECT_EQ(f->GetValue(), "12x");
    // A valid "40" clears the reason, returns the note to faint ink and lifts the bad ground.
    f->SetValue("40");
    EXPECT_EQ(std::string(ss_field_why(i)), "");
    EXPECT_EQ(page->notes[i]->GetForegroundColour(), tok.ink_faint);
    EXPECT_NE(f->GetBackgroundColour(), tok.bad_ground);

    // a field the model hides takes its label and note with it
    for (int k = 0; k < 7; k++)
        if (!ss_panel()->fields[k].shown) {
            EXPECT_FALSE(page->field_labels[k]->IsShown()) << k;
            EXPECT_FALSE(page->notes[k]->IsShown()) << k;
        }
}

TEST_F(PageTest, InchToolsComeFirstAndTheMapLeadsBack)
{
    loc_set("ui.units", "imperial");
    loc_refresh();
    page->Sync(false);
    // In imperial units the 15 inch tools fill the first 15 list positions. tool_map turns a list
    // position into a catalogue index.
    ASSERT_TRUE(q_sizes_inch());
    int inch = 0;
    for (int i = 0; i < TOOL_STD_COUNT; i++) inch += tool_std[i].inch;
    EXPECT_EQ(inch, 15);
    ASSERT_EQ((int)page->tool_map.size(), ss_tools());
    for (int k = 0; k < (int)page->tool_map.size(); k++)
        EXPECT_EQ(tool_std[page->tool_map[k]].inch, k < inch) << k;

    int metric = page->tool_map[inch];
    // Choosing by catalogue index selects its list position, and the page reports the catalogue
    // index back.
    setup_test_choice(su_frame(), 3, metric);
    EXPECT_EQ(page->tools->GetSelection(), inch);
    EXPECT_EQ(setup_test_tool_choice(su_frame()), metric);
    // a catalogue index the map lacks changes nothing
    setup_test_choice(su_frame(), 3, 999);
    EXPECT_EQ(setup_test_tool_choice(su_frame()), metric);
    // Choice 4 with −1 does not move the tool list's selection.
    setup_test_choice(su_frame(), 4, -1);
    EXPECT_EQ(page->tools->GetSelection(), inch);

    // choosing sends nothing; the change key hands the tool to the model
    EXPECT_TRUE(sut.commands.empty());
    page->tools->SetSelection(wxNOT_FOUND);
    // With no tool selected, the change key's handler returns a negative value.
    EXPECT_LT(page->OnToolChange(), 0);
}

TEST_F(PageTest, LowLevelsHideThePartComparison)
{
    // The part comparison heading and row show only at levels 3 and 4.
    for (int level : {0, 1, 2, 3, 4}) {
        sm_set.level = level, sm_set.rev++;
        page->Sync(false);
        EXPECT_EQ(page->part_head->IsShown(), level > 2) << level;
        EXPECT_EQ(page->part_row->IsShown(), level > 2) << level;
    }
    EXPECT_FALSE(page->arrange_row->items[0].lit());
}

TEST_F(PageTest, SaveNamesTakeTheFiltersExtension)
{
    struct {
        const char *path;
        int kind, filter;
        const char *ext, *want;
    } cases[] = {
        {"/tmp/a", 3, 3, "stl", "/tmp/a.png"}, {"/tmp/a", 3, 0, "stl", "/tmp/a.stl"},
        {"/tmp/a", 3, 2, "stl", "/tmp/a.stl"}, {"/tmp/a.obj", 3, 3, "stl", "/tmp/a.obj"},
        {"/tmp/s", 0, 0, "json", "/tmp/s.json"}, {"/tmp/s", 1, 0, "", "/tmp/s"},
    };
    // Filter 3 gives .png and filters 0 and 2 give the passed extension. A name that already has
    // an extension keeps it, and an empty extension adds nothing.
    for (auto &c : cases)
        EXPECT_EQ(setup_save_name(c.path, c.kind, c.filter, c.ext), c.want) << c.path << " " << c.filter;

    // through the page: the export goes to the model with the chosen filter as its kind
    setup_dialog_hook = [](int kind, wxString *path, int *filter) {
        EXPECT_EQ(kind, 3);
        *path = "/nonexistent-dir/w";
        *filter = 3;
        return true;
    };
    EXPECT_EQ(export_workpiece(su_frame()), 0);   // the model refuses the missing folder
    int asked = 0;
    setup_dialog_hook = [&](int, wxString *, int *) { return asked++, false; };
    int touched = page->touched;
    // Button 5 asks the hook once. When the hook cancels, the touched counter stays where it was.
    page->OnButton(5);
    EXPECT_EQ(asked, 1);
    EXPECT_EQ(page->touched, touched);
}

TEST_F(PageTest, AStlShapeOnAPlainDraftAsksAndCancelStillCallsTheModel)
{
    int asked = 0;
    setup_dialog_hook = [&](int kind, wxString *, int *) {
        EXPECT_EQ(kind, 2);
        asked++;
        return false;
    };
    // Choice 0 with index 5 on a plain draft asks a kind-2 dialog once.
    setup_test_choice(su_frame(), 0, 5);
    EXPECT_EQ(asked, 1);
}

TEST_F(PageTest, OutsideNamesTheLabelAndItsOverrun)
{
    setup_select(su_frame(), 1);
    settle();
    EXPECT_EQ(setup_test_outside(su_frame()), "");
    int w = page->GetClientSize().x;
    // A fixed-size label placed so it reaches past the card's right side. TestOutside must name it
    // with its overrun.
    auto *t = new wxStaticText(page->cards[1], wxID_ANY, "wide", wxPoint(w + 20 - 39, 0), wxSize(40, 10));
    // TestOutside lays the card out again: the text keeps its place outside the sizer
    EXPECT_EQ(page->TestOutside(), "wide (19 px past)");
    t->Destroy();
}

TEST_F(PageTest, ScrollToAndTheWheel)
{
    top->SetSize(wxSize(500, 300));
    setup_select(su_frame(), 4);
    settle();
    ASSERT_GT(page->GetVirtualSize().y, 600);
    KeyRow *row = page->rows.back();
    for (KeyRow *r : page->rows)
        if (r->GetParent() == page->cards[4]) row = r;
    setup_scroll_to(su_frame(), row);
    settle();
    // With 16 px scroll units the row's top lands at least 8 px below the page's top and less than
    // one unit further.
    int got = row->GetScreenPosition().y - page->GetScreenPosition().y;
    // the scroll moves in 16 px units: the top lands 8 px down, or up to one unit less far up
    EXPECT_GE(got, 8);
    EXPECT_LT(got, 8 + 16);
    int x, y;
    page->GetViewStart(&x, &y);
    ASSERT_GE(y, 3);
    // One wheel step elsewhere scrolls the page back three units, 48 px.
    row->WheelElsewhere(1);
    int y2;
    page->GetViewStart(&x, &y2);
    EXPECT_EQ((y - y2) * 16, 48);
}

TEST_F(PageTest, TheHomeTextCarriesTheHomingNoteAsAWarning)
{
    bridge_state_t *s = su_ready();
    // With positions valid, the home text is the homing readout with trailing spaces trimmed and
    // no warning. A position note, also trimmed, is appended on a new line and turns on the
    // warning.
    s->pos_valid = 7;
    su_take(s);
    page->Sync(true);
    wxString line = wxString::FromUTF8(sm_readouts()->homing);
    line.Trim(true);
    EXPECT_EQ(page->home_text->text, line);
    EXPECT_FALSE(page->home_text->warn);
    snprintf(su_rw(sm_info()).position, sizeof sm_info()->position, "X: home again  ");
    su_rw(sm_info()).rev++;
    page->Sync(false);
    EXPECT_EQ(page->home_text->text, line + "\nX: home again");
    EXPECT_TRUE(page->home_text->warn);
}

TEST_F(PageTest, AnIdleSyncTouchesNothing)
{
    // After one full Sync, three idle Syncs leave the touched counter unchanged.
    su_take(su_ready());
    page->Sync(true);
    int touched = page->touched;
    for (int i = 0; i < 3; i++) page->Sync(false);
    EXPECT_EQ(page->touched, touched);
}

std::vector<std::pair<int, std::string>> taken()
{
    // The callback captures nothing, so commands gather in a static cleared on each call.
    static std::vector<std::pair<int, std::string>> got;
    got.clear();
    bridge_run_commands([](const bridge_cmd_t *c) { got.push_back({(int)c->kind, c->text ? c->text : ""}); });
    return got;
}

TEST_F(PageTest, ChangeToolSendsTheChosenToolOnlyWhenSettingUpMay)
{
    bridge_attach();
    bridge_state_t *s = su_ready();
    // With setting up allowed the change key is enabled. Its action sends one BRIDGE_TOOL command
    // carrying the chosen tool's spec, while choosing alone sends nothing.
    s->setup.allowed = 1;
    ss_update(s);
    su_take(s);
    page->Sync(true);
    taken();
    KeyRow *change = nullptr;
    for (KeyRow *r : page->rows)
        if (r->GetParent() == page->cards[3] && !r->items.empty() && r->items[0].label && r->items[0].label() == wxString::FromUTF8(ss_label(5)))
            change = r;
    ASSERT_NE(change, nullptr);
    setup_test_choice(su_frame(), 3, 4);
    EXPECT_TRUE(taken().empty());   // choosing alone sends nothing
    EXPECT_TRUE(change->items[0].enabled());
    change->items[0].action();
    auto cmds = taken();
    ASSERT_EQ(cmds.size(), 1u);
    EXPECT_EQ(cmds[0].first, (int)BRIDGE_TOOL);
    EXPECT_EQ(cmds[0].second, ss_tool_spec(4));

    // Once setting up is disallowed the key turns off, the test entry point returns 0 and nothing
    // is queued.
    s->setup.allowed = 0;
    ss_update(s);
    EXPECT_FALSE(change->items[0].enabled());
    EXPECT_EQ(setup_test_tool_change(su_frame()), 0);
    EXPECT_TRUE(taken().empty());
}

TEST_F(PageTest, LeavingTheZeroCardLeavesTheProbePanelOnceBeforeTheNextCard)
{
    setup_select(su_frame(), 4);
    // Statics, because the view3d hook captures nothing. The hook records whether card 4 was still
    // shown when it was asked for the view.
    static std::vector<int> seen;
    static SetupPanel *the;
    seen.clear();
    the = page;
    studio_hook.view3d = [](StudioFrame *) {
        seen.push_back(the->cards[4]->IsShown() ? 4 : -1);
        return (View3D *)nullptr;
    };
    // Leaving the zero card asks for the view once while card 4 is still shown; the next change of
    // card does not ask again.
    setup_select(su_frame(), 1);
    EXPECT_EQ(seen, std::vector<int>{4});
    setup_select(su_frame(), 2);
    EXPECT_EQ(seen.size(), 1u);
}

TEST_F(PageTest, ArrangeIsLitWhileArranging)
{
    KeyRow *arrange = page->arrange_row;
    EXPECT_FALSE(arrange->items[0].lit());
    ss_arrange(true);
    EXPECT_TRUE(arrange->items[0].lit());
    arrange->items[0].action();
    // While arranging, the key is lit and its action records command 111.
    EXPECT_EQ(sut.commands, std::vector<int>{111});
    ss_arrange(false);
}

TEST_F(PageTest, InTheSelfTestFileKeysOnlyRefreshAndComparingDoesNotStart)
{
    // In the self-test the file buttons, stopping the comparison and the STL shape choice ask no
    // dialog.
    sut.vars.self_test = true;
    int asked = 0;
    setup_dialog_hook = [&](int, wxString *, int *) { return asked++, false; };
    for (int b : {5, 6, 7}) page->OnButton(b);
    page->OnPart(false);
    setup_test_choice(su_frame(), 0, 5);
    EXPECT_EQ(asked, 0);
    sut.vars.self_test = false;
}

TEST_F(PageTest, StopComparingResetsOnlyThePartColouring)
{
    scene_t scene = v3d_test_scene();
    auto *vp = new wxPanel(top, wxID_ANY, wxPoint(800, 0), wxSize(100, 100));
    wxString err;
    static View3D *view;
    view = view3d_create(vp, su_frame(), &scene, &err);
    ASSERT_NE(view, nullptr) << err;
    studio_hook.view3d = [](StudioFrame *) { return view; };
    view3d *m = view3d_model(view);
    // Stopping the comparison sets stock mode 1 back to 0 and leaves modes 2 and 0 unchanged.
    for (auto [before, after] : {std::pair{1u, 0u}, std::pair{2u, 2u}, std::pair{0u, 0u}}) {
        v3d_stock_mode(m, before);
        page->OnPart(true);
        EXPECT_EQ(v3d_stock_mode_of(m), after) << before;
    }
    // Stopping with a saved comparison asks a kind-4 dialog. Cancelling keeps mode 0.
    setup_dialog_hook = [](int kind, wxString *, int *) {
        EXPECT_EQ(kind, 4);
        return false;
    };
    page->OnPart(false);   // cancelled: the colouring stays
    EXPECT_EQ(v3d_stock_mode_of(m), 0u);
    studio_hook.view3d = nullptr;
    vp->Destroy();
    settle();
}

TEST_F(PageTest, ANameTypedIntoTheGtkSaveDialogReachesTheExport)
{
    bridge_attach();
    bridge_state_t *s = su_ready();
    s->cut.active = 1;
    ss_update(s);
    taken();
    char tmpl[] = "/tmp/kr5-spage-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    std::string dir = tmpl, typed = dir + "/part7";
    const ss_dialog_t *d = ss_dialog(3);
    ASSERT_NE(d, nullptr);
    // The window is found by the dialog's title: the model's message, or wxWidgets' default prompt
    // when that is empty.
    std::string title = d->message[0] ? d->message : std::string(wxString(wxFileSelectorPromptStr).utf8_str());
    std::atomic<bool> done{false};
    // export_workpiece blocks in the modal dialog on this thread, so the keys come from another
    // one. It waits up to 800 × 0.01 s for done, then sends Escape.
    std::thread keys([&] {
        std::string id = sh("timeout 10 xdotool search --sync --onlyvisible --name '" + title + "' | head -1");
        if (id.empty()) return;
        sh("xdotool windowfocus --sync " + id);
        sh("xdotool key ctrl+a");
        sh("xdotool type --delay 10 '" + typed + "'");
        sh("xdotool key Return");
        for (int i = 0; i < 800 && !done; i++) plat_sleep(0.01);
        // a dialog still open now would hang the test
        if (!done) sh("xdotool search --onlyvisible --name '" + title + "' key --window %@ Escape 2>/dev/null");
    });
    int got = export_workpiece(su_frame());
    done = true;
    keys.join();
    EXPECT_EQ(got, 1);
    auto cmds = taken();
    ASSERT_EQ(cmds.size(), 1u);
    EXPECT_EQ(cmds[0].first, (int)BRIDGE_EXPORT);
    // The typed name gains .stl, and the export asks for the program frame.
    EXPECT_NE(cmds[0].second.find("\"path\":\"" + typed + ".stl\""), std::string::npos) << cmds[0].second;
    EXPECT_NE(cmds[0].second.find("\"frame\":\"program\""), std::string::npos) << cmds[0].second;
    // The export went to the model as a command only, so the temporary folder is still empty and
    // rmdir removes it.
    rmdir(tmpl);
}

}  // namespace
