// The probe panel in a shown frame beside a real 3D view (Mesa under the private Xvfb), over the
// probing, inspection and reports models fed snapshots and scripted tool answers: which cards and
// rows show, typed text, the path, touches and marks in the view, the class choice, the results
// chips and sentences, the clipboard (read back with xclip) and making and opening reports.
#include "probe_env.h"

#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include <wx/choice.h>
#include <wx/modalhook.h>
#include <wx/msgdlg.h>
#include <wx/radiobut.h>
#include <wx/sizer.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

#include "cam/cam_job.h"
#include "foundation/i18n.h"
#include "foundation/json.h"
#include "foundation/loc.h"
#include "pages/probe_insp.h"
#include "pages/probe_panel.h"
#include "pages/probe_parts.h"
#include "prog/progstore.h"
#include "studio/sgn.h"
#include "studio/studio_ai.h"
#include "studio_setup/studio_inspect.h"
#include "studio_setup/studio_reports.h"
#include "v3d_fixture.h"
#include "view/overlay.h"
#include "view/view3d_window.h"
#include "widgets/text.h"

// Every v3d_path_show of the panel passes here (the link wraps its mangled name), so tests count
// the draws.
static int pt_path_shows = 0;
// The link routes every panel call of v3d_path_show here; the wrapper counts the call and then
// calls the real function, so the view still draws or clears the path while tests compare counts.
extern "C" void __real__Z13v3d_path_showP6view3dPK7spath_t(view3d *v, const spath_t *path);
extern "C" void __wrap__Z13v3d_path_showP6view3dPK7spath_t(view3d *v, const spath_t *path)
{
    pt_path_shows++;
    __real__Z13v3d_path_showP6view3dPK7spath_t(v, path);
}
// Counts calls to v3d_frame_stock_top, which the results step uses to frame the part from above;
// the real function's answer is passed back unchanged.
static int pt_tops = 0;
extern "C" bool __real__Z19v3d_frame_stock_topP6view3d(view3d *v);
extern "C" bool __wrap__Z19v3d_frame_stock_topP6view3d(view3d *v)
{
    pt_tops++;
    return __real__Z19v3d_frame_stock_topP6view3d(v);
}

// Whether the box holds a pixel near the colour (text is drawn smoothed).
static bool pt_near(const wxImage &im, wxRect box, const wxColour &c)
{
    // Scans the box row by row and stops at the first pixel whose colour is close enough, so one
    // matching pixel anywhere in the smoothed text is enough.
    for (int y = box.y; y < box.GetBottom(); y++)
        for (int x = box.x; x < box.GetRight(); x++) {
            wxColour p = su_px(im, x, y);
            // Closeness is the sum of the three channel differences below 60; for example a target
            // of (255,0,0) against a pixel (230,20,10) gives 25+20+10 = 55, which counts as near.
            if (abs(p.Red() - c.Red()) + abs(p.Green() - c.Green()) + abs(p.Blue() - c.Blue()) < 60) return true;
        }
    return false;
}

namespace {

// The scripted tool host: answers by tool name, records the calls, fails the tools in `fails`
// with their refusal, and holds "block" until released.
struct pt_host_t {
    // Guards the call log, the answers and the refusal list, which pt_call reads while a test body
    // may be changing them between runs.
    std::mutex lock;
    std::vector<std::string> calls;
    // answer goes to ordinary calls, dry to calls whose arguments carry "dry": true, and sheet to
    // every setup_sheet call whatever its flag.
    std::string answer = "{}", dry = "{}", sheet = "{}";
    // Each name listed here is refused with the error text "<name>: this tool is not built yet",
    // which the panel's failure text and report message repeat.
    std::vector<std::string> fails;
    // Atomic because the "block" tool spins on it outside the lock; TearDown sets it so a blocked
    // call cannot keep the runner busy into the next test.
    std::atomic<bool> release{false};
} pt;

// Records the name before checking refusals, so a refused call still appears in pt.calls; the lock
// is dropped before the "block" loop so the test can change answers while it waits.
bool pt_call(ai_session *, const char *name, const json_node *args, jb_buf *out, ai_progress_fn, const void *,
             std::atomic<int> *, char *err, size_t size)
{
    std::string n = name;
    {
        std::lock_guard<std::mutex> g(pt.lock);
        pt.calls.push_back(n);
        for (auto &f : pt.fails)
            if (f == n) {
                snprintf(err, size, "%s: this tool is not built yet", name);
                return false;
            }
    }
    if (n == "block") {
        while (!pt.release) plat_sleep(0.001);
        jb_puts(out, "{}");
        return true;
    }
    // A missing "dry" member reads as false, so any call without the flag gets the ordinary
    // answer.
    bool dry = json_flag(json_get((json_node *)args, "dry"), false);
    std::lock_guard<std::mutex> g(pt.lock);
    // setup_sheet is checked first, so a dry setup_sheet call still gets the sheet; a dry
    // "probe_cycle" gets pt.dry and a plain one gets pt.answer.
    jb_puts(out, n == "setup_sheet" ? pt.sheet.c_str() : dry ? pt.dry.c_str() : pt.answer.c_str());
    return true;
}

// Polls up to 5000 times with 1 ms sleeps, about five seconds at most, so a tool that never
// finishes cannot hang the test.
void pt_wait()
{
    for (int i = 0; i < 5000 && sgn_tool_busy(); i++) {
        sgn_poll();
        if (sgn_tool_busy()) plat_sleep(0.001);
    }
    // One more poll after the loop delivers an answer that finished on the last busy check, and
    // also runs once when nothing was busy at the start.
    sgn_poll();
}

// Message boxes and dialogs answered without showing; their messages kept.
struct PtHook : wxModalDialogHook {
    std::vector<wxString> messages;
    int dialogs = 0;
    int Enter(wxDialog *dialog) override
    {
        dialogs++;
        if (auto *m = dynamic_cast<wxMessageDialogBase *>(dialog)) messages.push_back(m->GetMessage());
        return wxID_OK;
    }
    void Exit(wxDialog *) override {}
};

// The panel's own process owns the clipboard, so xclip's request can only be answered while the
// event loop runs; the read happens on a thread while this thread keeps settling the UI.
std::string pt_clipboard()
{
    std::string out;
    std::atomic<bool> done{false};
    std::thread t([&] {
        // timeout caps xclip at five seconds when nobody answers; if popen fails the result stays
        // empty and done is still set, so the loop below ends.
        if (FILE *p = popen("timeout 5 xclip -o -selection clipboard 2>/dev/null", "r")) {
            char buf[4096];
            size_t n;
            while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
            pclose(p);
        }
        done = true;
    });
    while (!done) {
        settle();
        wxMilliSleep(2);
    }
    t.join();
    return out;
}

// A dry answer that carries a program and only "ok" checks; SetUp installs it as the default dry
// answer, and with it the first start button is enabled.
const char pt_dry_ok[] = R"({"structuredContent":{"homed":true,"program":["G90","G0 X10 Y10 Z5","G38.2 Z-1 F300"],)"
                         R"("checks":[{"key":"probe","level":"ok","input":"open"},{"key":"machine","level":"ok",)"
                         R"("state":"Idle","homed":true},{"key":"limits","level":"ok"},{"key":"depth","level":"ok","depth":3}]}})";

// Each test gets a shown host with the panel filling it, a 3D view beside it, fresh probing and
// inspection models, and a temporary programs folder that TearDown removes.
struct PanelTest : ProbeTest {
    scene_t scene = v3d_test_scene();
    View3D *view = nullptr;
    ProbePanel *panel = nullptr;
    int relayouts = 0;
    // Bridge state fed to sm_update and spr_update; tests edit fields such as shadow.on and feed
    // it again to move the models.
    bridge_state_t s = {};
    // Copy of the inspection view taken in SetUp and written back in TearDown, since tests write
    // into the shared view through insp().
    sin_view_t sin_kept;
    std::string dir;
    // Static because the studio hook lambdas capture nothing and can reach only static members.
    static View3D *the_view;
    static int the_ws;

    void SetUp() override
    {
        ProbeTest::SetUp();
        i18n_select("en");
        loc_refresh();
        // The host gives only the tool-call entry; version is static and grows by one per test, so
        // each test's bridge state carries a setup version no earlier test used.
        static const sgn_host_t h = {nullptr, nullptr, nullptr, pt_call};
        static unsigned version = 5000;
        sgn_init(&h);
        {
            std::lock_guard<std::mutex> g(pt.lock);
            pt.calls.clear();
            pt.fails.clear();
            // pt_dry_ok is the default dry answer, so a dry run started by the first refresh finds
            // a program.
            pt.answer = "{}", pt.dry = pt_dry_ok, pt.sheet = "{}";
        }
        pt.release = false;
        sin_kept = *sin_view();
        // mkdtemp fills in the Xs in place and returns null on failure, which leaves dir empty and
        // stops the test at the assertion below.
        char tmpl[] = "/tmp/kr5-ppanel-XXXXXX";
        dir = mkdtemp(tmpl) ? tmpl : "";
        ASSERT_NE(dir, "");
        // The _inspections and Reports folders are created before progstore_set_root points at
        // them.
        ASSERT_EQ(system(("mkdir -p '" + dir + "/programs/_inspections' '" + dir + "/programs/Reports'").c_str()), 0);
        progstore_set_root((dir + "/programs").c_str());

        auto *vp = new wxPanel(top, wxID_ANY, wxPoint(800, 0), wxSize(100, 100));
        wxString err;
        view = view3d_create(vp, su_frame(), &scene, &err);
        the_view = view;
        the_ws = 0;
        studio_hook.view3d = [](StudioFrame *) { return the_view; };
        studio_hook.workspace = [](StudioFrame *) { return the_ws; };

        // Resets the probing model to the edge cycle with field 0 at "3", so every test starts
        // from the same choices whatever an earlier test left.
        spr_again();
        spr_set_at_given(false);
        spr_set_cycle(0);
        spr_set_points(false);
        spr_set_side(0);
        spr_set_field(0, "3");
        snprintf(s.tool_spec, sizeof s.tool_spec, "probe 2 L30");
        snprintf(s.state, sizeof s.state, "Idle");
        s.homed = 7;
        s.setup.version = ++version;
        sm_update(&s);
        spr_update(&s);

        auto *sizer = new wxBoxSizer(wxVERTICAL);
        // The relayout callback only counts requests; the fixture does the layout itself below.
        panel = dynamic_cast<ProbePanel *>(probe_panel_new(host, su_frame(), [this] { relayouts++; }));
        ASSERT_NE(panel, nullptr);
        sizer->Add(panel, 1, wxEXPAND);
        host->SetSizer(sizer);
        host->Layout();
        settle();
        // The panel is synced once after layout so its cards start from the model's state.
        panel->Sync(true);
    }
    void TearDown() override
    {
        // Releasing first lets a blocked "block" call return, so pt_wait ends quickly and sgn_end
        // finds no tool still running.
        pt.release = true;
        pt_wait();
        // Leave clears the path and overlays while the view still exists; the view is deleted only
        // after.
        if (panel) panel->Leave();
        if (view) view3d_delete(view);
        view = the_view = nullptr;
        sgn_end();
        spr_again();
        spr_visible(false);
        su_rw(sin_view()) = sin_kept;
        // The overlays are shared between tests, so they are hidden here rather than left to the
        // next test.
        overlay_touch.shown = overlay_marks.shown = 0;
        progstore_set_root(nullptr);
        studio_hook.view3d = nullptr;
        studio_hook.workspace = nullptr;
        ProbeTest::TearDown();
        if (!dir.empty()) {
            EXPECT_EQ(system(("rm -rf '" + dir + "'").c_str()), 0);
        }
    }
    // A cycle run to its answer and the panel refreshed.
    void run(const char *answer)
    {
        {
            std::lock_guard<std::mutex> g(pt.lock);
            pt.answer = answer;
        }
        // The model is fed the bridge state before starting so spr_start judges current values; on
        // refusal the assertion prints the model's reason.
        spr_update(&s);
        ASSERT_TRUE(spr_start()) << spr_panel()->why;
        pt_wait();
        // After the answer arrives the model is fed again, then the panel is synced fully to show
        // the new stage.
        spr_update(&s);
        panel->Sync(true);
    }
    sin_view_t &insp() { return su_rw(sin_view()); }
    // Returns the nth part of type P in all_parts order, counting only parts of that type;
    // part<PrInspItems>(1) skips the first match, and nullptr comes back when there are fewer.
    template <class P> P *part(int nth = 0)
    {
        for (PrPart *p : panel->all_parts) {
            auto *q = dynamic_cast<P *>(p);
            if (q && nth-- == 0) return q;
        }
        return nullptr;
    }
    // IsShown reads only the window's own flag, so a hidden card reads as hidden even inside a
    // shown panel.
    bool shown(wxWindow *w) { return w->IsShown(); }
};
View3D *PanelTest::the_view = nullptr;
int PanelTest::the_ws = 0;

// ---- probing side -------------------------------------------------------------------------------

TEST_F(PanelTest, FailedEdgeCycleShowsOnlyTheResultCardWithItsFailureInRed)
{
    // An unparseable answer ends the cycle at stage 3, the failure stage, where only the third
    // card is shown.
    run("not json");
    ASSERT_EQ(spr_panel()->stage, 3);
    EXPECT_FALSE(shown(panel->cards[0]));
    EXPECT_FALSE(shown(panel->cards[1]));
    EXPECT_TRUE(shown(panel->cards[2]));
    EXPECT_TRUE(shown(panel->fail_text));
    EXPECT_FALSE(shown(panel->result)) << "no result part for a failure";
    settle();
    // The failure text is rendered at its own client size and searched for a pixel near the bad
    // colour; the height check rules out an empty box.
    wxSize sz = panel->fail_text->GetClientSize();
    ASSERT_GT(sz.y, 6);
    EXPECT_TRUE(pt_near(su_render(panel->fail_text, sz), wxRect(wxPoint(0, 0), sz), tok.bad));
}

TEST_F(PanelTest, ToolNotBuiltEndsAsAFailureNeverAResult)
{
    {
        std::lock_guard<std::mutex> g(pt.lock);
        // The cycle tool is refused, so the model's failure text holds the host's error and no
        // zero is offered.
        pt.fails = {"probe_cycle"};
    }
    run("{}");
    EXPECT_EQ(spr_panel()->stage, 3);
    EXPECT_NE(std::string(spr_panel()->fail_text).find("not built yet"), std::string::npos) << spr_panel()->fail_text;
    EXPECT_EQ(spr_zero(), nullptr);
    EXPECT_TRUE(shown(panel->fail_text));
    EXPECT_FALSE(shown(panel->result));
}

TEST_F(PanelTest, RingCalibrationShowsItsRowsInTheProbingCardUntilKept)
{
    // Cycle 5 with field 3 at "20" gives the ring calibration, whose start button reads "Start
    // calibrating…".
    spr_set_cycle(5);
    spr_set_field(3, "20");
    panel->Sync(true);
    EXPECT_EQ(panel->start_btns->AccName(PR_BTN_HIT + 1), wxString::FromUTF8("Start calibrating…"));
    run(R"({"structuredContent":{"result":{"r_eff":0.985,"pretravel_xy":0.015,"lobing":0.002,"phase_deg":12,)"
        R"("center":[-100,-75]},"cal_id":"c7","touches":[]}})");
    // A calibration stays at stage 2 in the probing card: its rows and the keep buttons show
    // there, and the result card stays hidden.
    ASSERT_EQ(spr_panel()->stage, 2);
    EXPECT_TRUE(shown(panel->cards[1]));
    EXPECT_FALSE(shown(panel->cards[2]));
    for (wxWindow *w : {(wxWindow *)panel->sep2, (wxWindow *)panel->cal_result, (wxWindow *)panel->keep_btns})
        EXPECT_TRUE(shown(w));
    EXPECT_EQ(panel->keep_btns->AccName(PR_BTN_HIT), "Don't keep");
    EXPECT_EQ(panel->keep_btns->AccName(PR_BTN_HIT + 1), "Keep for this machine");
    EXPECT_EQ(panel->keep_btns->AccState(PR_BTN_HIT), 0);
    EXPECT_EQ(panel->keep_btns->AccState(PR_BTN_HIT + 1), 0);
    {
        std::lock_guard<std::mutex> g(pt.lock);
        // Keeping sends another tool call; its answer reports the kept calibration.
        pt.answer = R"({"structuredContent":{"calibration_kept":{"ring_d":20}}})";
    }
    panel->keep_btns->Clicked(PR_BTN_HIT + 1);
    pt_wait();
    panel->Sync(true);
    ASSERT_TRUE(spr_panel()->cal_kept);
    // After keeping, both keep buttons read state 1, as the disabled start button does elsewhere
    // in these tests.
    EXPECT_EQ(panel->keep_btns->AccState(PR_BTN_HIT), 1);
    EXPECT_EQ(panel->keep_btns->AccState(PR_BTN_HIT + 1), 1);
}

TEST_F(PanelTest, ShadowModeDisablesTheSettingsAndTheZero)
{
    spr_set_cycle(1);
    run(R"({"structuredContent":{"result":{"x":31.2,"y":18.4},"work":{}}})");
    ASSERT_EQ(spr_panel()->stage, 2);
    EXPECT_TRUE(shown(panel->cards[3])) << "the twin's note while not shadowing";
    EXPECT_EQ(panel->result_btns->AccState(PR_BTN_HIT + 2), 0);
    // Turning shadow mode on in the bridge state reaches the panel only after spr_update and a
    // sync.
    s.shadow.on = 1;
    spr_update(&s);
    ASSERT_TRUE(spr_panel()->shadow);
    panel->Sync(true);
    wxWindow *controls[] = {panel->corner,    panel->side,      panel->outside,   panel->inside,   panel->points[0],
                            panel->points[1], panel->start[0],  panel->start[1],  panel->fields[0], panel->fields[1],
                            panel->fields[2], panel->fields[3], panel->fields[4], panel->fields[5]};
    // Every setting control and start button is disabled, and the twin's note card is hidden; the
    // zero button keeps its label but turns to state 1.
    for (wxWindow *w : controls) EXPECT_FALSE(w->IsThisEnabled()) << w->GetName();
    EXPECT_FALSE(shown(panel->cards[3]));
    EXPECT_EQ(panel->result_btns->AccName(PR_BTN_HIT + 2), wxString::FromUTF8("Set the zero…"));
    EXPECT_EQ(panel->result_btns->AccState(PR_BTN_HIT + 2), 1);
}

TEST_F(PanelTest, EdgeToCornerSwapsRowsAndRadiosAndALanguageKeepsTheChoices)
{
    // The edge cycle shows the face row only; the corner cycle swaps it for the corner row and the
    // distance row.
    EXPECT_TRUE(shown(panel->row_labels[1]));
    EXPECT_FALSE(shown(panel->row_labels[0]));
    EXPECT_FALSE(shown(panel->row_labels[3]));
    spr_set_cycle(1);
    panel->Sync(false);
    EXPECT_FALSE(shown(panel->row_labels[1])) << "Which face";
    EXPECT_TRUE(shown(panel->row_labels[0]));
    EXPECT_TRUE(shown(panel->row_labels[3]));
    EXPECT_EQ(panel->row_labels[0]->GetLabelText(), "Which corner");
    EXPECT_EQ(panel->row_labels[3]->GetLabelText(), "From the corner");
    EXPECT_EQ(panel->points[0]->GetLabel(), "2 points");
    EXPECT_EQ(panel->points[1]->GetLabel(), "3 points (the turn too)");

    spr_set_corner(2);
    spr_set_points(true);
    panel->Sync(true);
    ASSERT_EQ(panel->corner->GetSelection(), 2);
    ASSERT_TRUE(panel->points[1]->GetValue());
    // After switching to German, labels come from the model's text functions while the corner and
    // points choices stay as chosen.
    ASSERT_TRUE(i18n_select("de"));
    loc_refresh();
    panel->Sync(false);
    EXPECT_EQ(panel->row_labels[0]->GetLabelText(), U(spr_label(2)));
    EXPECT_NE(panel->row_labels[0]->GetLabelText(), "Which corner");
    EXPECT_EQ(panel->corner->GetString(2), U(spr_corner_name(2)));
    EXPECT_EQ(panel->points[1]->GetLabel(), U(spr_points_name(true)));
    EXPECT_NE(panel->points[1]->GetLabel(), "3 points (the turn too)");
    EXPECT_EQ(panel->corner->GetSelection(), 2);
    EXPECT_TRUE(panel->points[1]->GetValue());
    EXPECT_EQ(panel->class_label->GetLabelText(), U(sin_text(2)));
    i18n_select("en");
    loc_refresh();
    panel->Sync(false);
    EXPECT_EQ(panel->row_labels[0]->GetLabelText(), "Which corner");
}

TEST_F(PanelTest, TypedTextIsNeverReplacedOnlyItsReasonAndTint)
{
    wxTextCtrl *f = panel->fields[0];
    f->SetFocus();
    // Focus arrives through the event loop, so the test settles up to 100 times with 5 ms sleeps
    // until the field has it.
    for (int i = 0; i < 100 && wxWindow::FindFocus() != f; i++) {
        settle();
        wxMilliSleep(5);
    }
    ASSERT_EQ(wxWindow::FindFocus(), f);
    // SetValue sends a text event in wx, so the model receives the typed text as if the user had
    // typed it.
    f->SetValue("abc");   // as typed: the text event carries it into the model
    EXPECT_STREQ(spr_panel()->fields[0].text, "abc");
    ASSERT_TRUE(spr_panel()->fields[0].bad);
    EXPECT_TRUE(shown(panel->reasons[0]));
    EXPECT_EQ(panel->reasons[0]->GetForegroundColour(), tok.bad);
    EXPECT_EQ(f->GetBackgroundColour(), tok.bad_ground);

    // The model's text changes to a valid "4" while the field holds "abc": the panel keeps the
    // typed text but drops the reason and the bad tint, which follow the model.
    spr_set_field(0, "4");   // the model's text moves while the user types
    panel->Sync(true);
    EXPECT_EQ(f->GetValue(), "abc") << "typed text stays";
    EXPECT_FALSE(shown(panel->reasons[0]));
    EXPECT_NE(f->GetBackgroundColour(), tok.bad_ground);

    // Once focus moves away, a sync replaces the field with the model's text.
    panel->fields[1]->SetFocus();
    settle();
    panel->Sync(true);
    EXPECT_EQ(f->GetValue(), "4") << "without the focus the model's text shows";
}

TEST_F(PanelTest, SetTheZeroOpensNoDialogDuringTheSelfTest)
{
    spr_set_cycle(1);
    run(R"({"structuredContent":{"result":{"x":31.2,"y":18.4},"work":{}}})");
    ASSERT_NE(spr_zero(), nullptr);
    PtHook hook;
    hook.Register();
    // With self_test set, the zero button neither shows a dialog nor sends anything, so the stage
    // stays 2.
    sut.vars.self_test = true;
    panel->result_btns->Clicked(PR_BTN_HIT + 2);
    sut.vars.self_test = false;
    hook.Unregister();
    EXPECT_EQ(hook.dialogs, 0);
    EXPECT_EQ(spr_panel()->stage, 2) << "nothing was sent";
}

// ---- the path, touches and marks in the 3D view -------------------------------------------------

TEST_F(PanelTest, PathWaitsForADryAnswerDrawsOncePerAnswerAndLeavesWithTheCard)
{
    ASSERT_TRUE(view3d_ok(view)) << "Mesa under Xvfb gives a usable view";
    // Until the model holds a dry answer for its current arguments.
    auto dry = [&] {
        spr_update(&s);
        for (int i = 0; i < 100 && !spr_dry_fresh(); i++) {
            plat_sleep(0.03);
            spr_update(&s);
            pt_wait();
        }
        ASSERT_TRUE(spr_dry_fresh());
        panel->Sync(false);
    };
    {
        std::lock_guard<std::mutex> g(pt.lock);
        pt.dry = R"({"structuredContent":{"homed":true,"checks":[]}})";
    }
    dry();
    // A dry answer without a program leaves the first start button at state 1.
    EXPECT_EQ(panel->start_btns->AccState(PR_BTN_HIT), 1) << "a dry answer without a program";
    {
        std::lock_guard<std::mutex> g(pt.lock);
        pt.dry = pt_dry_ok;
    }
    // Changing field 0 changes the arguments, so the model asks for a new dry answer.
    spr_set_field(0, "3.5");
    dry();
    ASSERT_EQ(panel->start_btns->AccState(PR_BTN_HIT), 0) << "a dry answer with a program";
    pt_path_shows = 0;
    // Clicking the first start button draws the path once; further syncs, full or not, do not draw
    // again for the same answer.
    panel->start_btns->Clicked(PR_BTN_HIT);
    EXPECT_EQ(pt_path_shows, 1);
    EXPECT_TRUE(v3d_path_shown(view3d_model(view)));
    for (int i = 0; i < 3; i++) panel->Sync(i == 1);
    EXPECT_EQ(pt_path_shows, 1) << "once per answer";
    spr_set_field(0, "4");
    dry();
    EXPECT_EQ(pt_path_shows, 2) << "a new answer draws again";

    // The overlays are set shown by hand so the test can see that Leave hides them too.
    overlay_touch.shown = overlay_marks.shown = 1;
    // Leave goes through v3d_path_show once more, raising the count to 3, and the path is no
    // longer shown.
    panel->Leave();
    EXPECT_EQ(pt_path_shows, 3);
    EXPECT_FALSE(v3d_path_shown(view3d_model(view)));
    EXPECT_FALSE(overlay_touch.shown);
    EXPECT_FALSE(overlay_marks.shown);
    panel->Sync(true);
    spr_set_field(0, "5");
    dry();
    // After coming back a new dry answer draws nothing until the path is asked for again.
    EXPECT_EQ(pt_path_shows, 3) << "coming back draws nothing by itself";
    EXPECT_FALSE(overlay_touch.shown || overlay_marks.shown);
}

TEST_F(PanelTest, MeasuringToResultsRereadsFramesOnceAndMarksInTheZeroPlane)
{
    ASSERT_TRUE(view3d_ok(view));
    double zero[3];
    // Touches and marks arrive relative to the work zero; the overlay adds this zero per axis.
    spath_zero(sm_state(), zero);

    sin_view_t &v = insp();
    // Bumping rev tells the panel the inspection view changed; state 0 is idle, 1 measuring and 2
    // results, as the checks below read them.
    v.state = 0, v.n_touches = 3, v.rev += 1;
    float at[3][3] = {{1, 2, -1}, {5, 6, -2}, {7, 8, -3}};
    for (int i = 0; i < 3; i++) {
        for (int a = 0; a < 3; a++) v.touch_at[i][a] = at[i][a];
        v.touch_down[i] = i == 1;
    }
    snprintf(v.side_line, sizeof v.side_line, "side");
    snprintf(v.down_line, sizeof v.down_line, "down");
    panel->Sync(true);
    EXPECT_EQ(panel->measure_btns->AccState(PR_BTN_HIT), 0);
    panel->measure_btns->Clicked(PR_BTN_HIT);
    ASSERT_TRUE(overlay_touch.shown);
    ASSERT_EQ(overlay_touch.count, 3);
    for (int i = 0; i < 3; i++) {
        // Each touch point is shifted by the zero: the touch (1,2,-1) with a zero of (zx,zy,zz)
        // lands at (1+zx, 2+zy, -1+zz).
        for (int a = 0; a < 3; a++) EXPECT_DOUBLE_EQ(overlay_touch.points[i][a], (double)at[i][a] + zero[a]);
        EXPECT_EQ(overlay_touch.done[i], i == 1);
    }
    EXPECT_STREQ(overlay_touch.legend[0], "side");
    EXPECT_STREQ(overlay_touch.legend[1], "down");

    // While measuring, the touch overlay hides, the measure button turns to state 1 and the class
    // choice is disabled.
    v.state = 1, v.rev += 1;
    panel->Sync(false);
    EXPECT_FALSE(overlay_touch.shown) << "only while idle";
    EXPECT_EQ(panel->measure_btns->AccState(PR_BTN_HIT), 1);
    EXPECT_FALSE(panel->class_choice->IsThisEnabled());

    // Workspace 2 is chosen so the results step sends no dock command; the stale text shows that
    // the reports were read again.
    the_ws = 2;
    pt_tops = 0;
    v.state = 2, v.rev += 1, v.n_marks = 2;
    v.marks[0] = sin_mark_t{1, 10, 20, 8, 8, 1, "Ø8 bore"};
    v.marks[1] = sin_mark_t{2, -3, 4, 12, 6, -1, "pocket"};
    snprintf(su_rw(srt_state()).where, sizeof srt_state()->where, "stale");
    sut.commands.clear();
    panel->Sync(false);
    EXPECT_STRNE(srt_state()->where, "stale") << "the reports are read again";
    EXPECT_TRUE(sut.commands.empty()) << "the dock page only from workspace 0";
    EXPECT_EQ(pt_tops, 1) << "framed from the top";
    EXPECT_EQ(probe_panel_insp_card(panel), 2);
    ASSERT_TRUE(overlay_marks.shown);
    ASSERT_EQ(overlay_marks.count, 2);
    for (int i = 0; i < 2; i++) {
        // Marks lie in the zero plane: x and y shift by the zero, z is the zero's own z, and the
        // half sizes are half the width and height, so mark 0's 8 by 8 box gives 4 by 4.
        EXPECT_DOUBLE_EQ(overlay_marks.points[i][0], v.marks[i].x + zero[0]);
        EXPECT_DOUBLE_EQ(overlay_marks.points[i][1], v.marks[i].y + zero[1]);
        EXPECT_DOUBLE_EQ(overlay_marks.points[i][2], zero[2]);
        EXPECT_DOUBLE_EQ(overlay_marks.half[i][0], v.marks[i].w / 2);
        EXPECT_DOUBLE_EQ(overlay_marks.half[i][1], v.marks[i].h / 2);
        EXPECT_EQ(overlay_marks.kinds[i], v.marks[i].kind);
        EXPECT_EQ(overlay_marks.results[i], v.marks[i].state);
        EXPECT_STREQ(overlay_marks.labels[i], v.marks[i].label);
    }
    // A new revision in the same results state does not frame the view again.
    v.rev += 1;
    panel->Sync(true);
    EXPECT_EQ(pt_tops, 1) << "framed once";

    v.state = 1, v.rev += 1;
    panel->Sync(false);
    EXPECT_FALSE(overlay_marks.shown) << "another measurement hides them";
    // Back at workspace 0, entering results sends exactly one command.
    the_ws = 0;
    v.state = 2, v.rev += 1;
    panel->Sync(false);
    EXPECT_EQ(sut.commands, std::vector<int>{144});
}

// ---- measuring card -----------------------------------------------------------------------------

TEST_F(PanelTest, ClassChoiceCallsTheModelAndFollowsIt)
{
    // SetSelection sends no event in wx, so the choice event is built and processed by hand, as a
    // user's pick would send it.
    auto choose = [&](int k) {
        panel->class_choice->SetSelection(k);
        wxCommandEvent e(wxEVT_CHOICE, panel->class_choice->GetId());
        e.SetEventObject(panel->class_choice);
        e.SetInt(k);
        panel->class_choice->GetEventHandler()->ProcessEvent(e);
    };
    ASSERT_EQ(panel->class_choice->GetCount(), 16u);
    EXPECT_EQ(panel->class_choice->GetString(13), U(sin_class_name(3, 1)));
    choose(2);
    EXPECT_EQ(sin_view()->tol_class, 2);
    EXPECT_EQ(sin_view()->form_class, 0);
    choose(13);
    EXPECT_EQ(sin_view()->tol_class, 3);
    EXPECT_EQ(sin_view()->form_class, 1);
    panel->class_choice->SetSelection(0);
    // A full sync selects the model's class again over a selection made only in the widget.
    panel->InspSync(true);
    EXPECT_EQ(panel->class_choice->GetSelection(), 13) << "the model's class selected again";
    // Changing the class in the model moves the choice to that class's entry.
    sin_class(1, 2);
    panel->InspSync(false);
    EXPECT_EQ(panel->class_choice->GetSelection(), 8);
}

TEST_F(PanelTest, FeaturesThatCannotBeMeasuredOrWhileMeasuringStayAsTheyAre)
{
    sin_view_t &v = insp();
    v.n_items = 2, v.state = 0, v.rev += 1;
    v.items[0] = sin_item_t{1, "Pocket 1", "depth, width", "", 0};
    // The second item has a reason it cannot be measured, so a click leaves it off.
    v.items[1] = sin_item_t{2, "Chamfer", "", "not measured: too small for the ball", 0};
    panel->Sync(true);
    auto *items = part<PrInspItems>();
    ASSERT_NE(items, nullptr);
    items->Clicked(PR_ITEM_HIT + 1);
    EXPECT_EQ(sin_view()->items[1].on, 0);
    EXPECT_EQ(items->AccState(PR_ITEM_HIT + 1) & 1, 1);
    // While measuring, clicks change nothing and the row does not act; back at idle it acts again.
    v.state = 1;
    items->Clicked(PR_ITEM_HIT);
    EXPECT_EQ(sin_view()->items[0].on, 0);
    EXPECT_FALSE(items->Acts(PR_ITEM_HIT));
    v.state = 0;
    EXPECT_TRUE(items->Acts(PR_ITEM_HIT));
    // The accessible name joins the item's name and its detail with two spaces.
    EXPECT_EQ(items->AccName(PR_ITEM_HIT), "Pocket 1  depth, width");
}

TEST_F(PanelTest, HeadKeepsItsSubtitleBesideTheTitleUntilTheyNoLongerFit)
{
    snprintf(insp().heading, sizeof insp().heading, "3 features of plate.nc, 14 touches, about 2 min");
    auto *head = part<PrInspHead>();
    ASSERT_NE(head, nullptr);
    ASSERT_FALSE(head->results);
    // The width needed for title and subtitle on one line: the bold title width plus 1, an 8 px
    // gap, the subtitle width plus 1, and 26 more; rounded up, this is the narrowest width that
    // keeps them side by side.
    double need = line_w(head, ui_font(head, 9.75, true), U(sin_text(0))) + 1 + 8 +
                  line_w(head, ui_font(head, 9, false), U(insp().heading)) + 1 + 26;
    int fits = (int)std::ceil(need);
    double h = -1;
    EXPECT_FALSE(head->Under(fits, &h));
    EXPECT_EQ(h, 0);
    // At that width the head is 26 tall; 2 px narrower the subtitle moves under the title and the
    // height becomes 22 plus the subtitle's height plus 4.
    EXPECT_EQ(head->Height(fits), 26);
    EXPECT_TRUE(head->Under(fits - 2, &h));
    EXPECT_GT(h, 0);
    EXPECT_EQ(head->Height(fits - 2), 22 + h + 4);
    // Three lines of the subtitle font, measured on one letter, bound the subtitle height even at
    // 60 px wide.
    double three = wrapped_h(head, ui_font(head, 9, false), "M", 1000, 1) * 3;
    head->Under(60, &h);
    EXPECT_LE(h, three + 1) << "at most three lines";
}

// ---- results card -------------------------------------------------------------------------------

TEST_F(PanelTest, ChipsWrapTheNotJudgedOneAndOutsideStaysEmpty)
{
    sin_view_t &v = insp();
    v.state = 2, v.n_out = 1, v.n_not_judged = 2, v.rev += 1;
    snprintf(v.ok_text, sizeof v.ok_text, "3 within tolerance");
    snprintf(v.out_text, sizeof v.out_text, "1 out of tolerance");
    snprintf(v.not_judged_text, sizeof v.not_judged_text, "2 not judged in the twin");
    panel->Sync(true);
    auto *r = part<PrInspResult>();
    ASSERT_NE(r, nullptr);
    wxRect2DDouble c[3];
    // Chips returns the number of chip rows: one row at 2000 px, two once the third chip no longer
    // fits.
    ASSERT_EQ(r->Chips(2000, c), 1);
    // The width ends 10 px after the second chip, leaving room for two chips but not the third.
    int W = (int)(c[1].m_x + c[1].m_width) + 10;   // room for two chips, not the third
    ASSERT_EQ(r->Chips(W, c), 2);
    EXPECT_DOUBLE_EQ(c[2].m_x, 0);
    // The wrapped chip starts a new row at x 0, 26 px down, while the second stays on the first
    // row.
    EXPECT_DOUBLE_EQ(c[2].m_y, 26);
    EXPECT_DOUBLE_EQ(c[1].m_y, 0);
    r->SetSize(W, 80);
    // Outside stays empty when the chips fit within the set size.
    EXPECT_EQ(r->Outside(), "");
    v.n_not_judged = 0;
    EXPECT_EQ(r->Chips(W, c), 1);
    // With nothing not judged, that chip is skipped: one row, and its rectangle has zero width.
    EXPECT_EQ(c[2].m_width, 0) << "a skipped chip's rectangle is empty";
}

TEST(ProbePanelCause, SplitsAtTheFirstSentenceEnd)
{
    // Each case gives the cause, the expected first sentence and the rest.
    struct {
        const char *cause, *head, *body;
    } cases[] = {
        {"The tool wore. Change it before the next part.", "The tool wore.", "Change it before the next part."},
        {"刃物が摩耗しました。交換してください。", "刃物が摩耗しました。", "交換してください。"},
        {"The tool wore (see v1.2 notes)", "The tool wore (see v1.2 notes)", ""},
    };
    // The Japanese full stop ends a sentence too; the dot in "v1.2" does not, and a cause with no
    // sentence end stays whole with an empty body.
    for (auto &c : cases) {
        wxString head, body;
        PrInspResult::CauseParts(wxString::FromUTF8(c.cause), &head, &body);
        EXPECT_EQ(head, wxString::FromUTF8(c.head)) << c.cause;
        EXPECT_EQ(body, wxString::FromUTF8(c.body)) << c.cause;
    }
}

TEST_F(PanelTest, MeasuredValueOfAnOutSentenceIsMonospacedWhenItFits)
{
    sin_view_t &v = insp();
    v.state = 2, v.n_out = 1, v.n_not_judged = 0, v.n_out_lines = 1, v.rev += 1;
    v.cause[0] = 0;
    snprintf(v.ok_text, sizeof v.ok_text, "ok");
    snprintf(v.out_text, sizeof v.out_text, "1 out");
    snprintf(v.out_lines[0], sizeof v.out_lines[0], "Bore 8H7 measured 8.031 mm, 0.016 mm over");
    snprintf(v.out_measured[0], sizeof v.out_measured[0], "8.031 mm");
    panel->Sync(true);
    auto *r = part<PrInspResult>();
    ASSERT_NE(r, nullptr);
    // Renders the result at width w after putting `measured` into the out line's value slot; the
    // rest of the sentence stays the same.
    auto shot = [&](int w, const char *measured) {
        snprintf(v.out_measured[0], sizeof v.out_measured[0], "%s", measured);
        return su_render(r, wxSize(w, 120));
    };
    // The same one-line layout with another word in the monospaced font: only the value differs.
    wxImage value = shot(500, "8.031 mm"), word = shot(500, "measured");
    // Only the pixels of "Bore 8H7" before the value must match between the two renders; past it,
    // the monospaced value makes the images differ.
    int before = (int)line_w(r, ui_font(r, 9, false), "Bore 8H7");
    EXPECT_TRUE(su_same_box(value, word, wxRect(18, 26, before, 21))) << "the words before both as they were";
    EXPECT_FALSE(su_same_box(value, word, wxRect(18, 26, 480, 21)));
    EXPECT_FALSE(su_same_box(value, shot(500, ""), wxRect(18, 26, 480, 21))) << "not the plain sentence";
    wxRect narrow(0, 26, 150, 90);
    // At 150 px the sentence wraps, and the value is drawn in the sentence's own font, the same as
    // with no value at all.
    EXPECT_TRUE(su_same_box(shot(150, "8.031 mm"), shot(150, ""), narrow)) << "wrapped in one font when it does not fit";
}

TEST_F(PanelTest, CopyTheProgramAndTheResults)
{
    spr_set_cycle(1);
    run(R"({"structuredContent":{"result":{"x":31.2,"y":18.4},"work":{},"program":["G38.2 X40 F300","G38.2 Y30 F300"]}})");
    ASSERT_STRNE(spr_program(), "");
    // The first result button puts the probing program on the clipboard exactly as the model holds
    // it.
    panel->result_btns->Clicked(PR_BTN_HIT);
    EXPECT_EQ(pt_clipboard(), spr_program());

    sin_view_t &v = insp();
    v.state = 2, v.n_rows = 1, v.rev += 1;
    v.rows[0] = sin_row_t{};
    snprintf(v.rows[0].label, sizeof v.rows[0].label, "Bore 1 Ø");
    snprintf(v.rows[0].design, sizeof v.rows[0].design, "8.000");
    snprintf(v.rows[0].measured, sizeof v.rows[0].measured, "8.031");
    panel->Sync(true);
    // sin_table_text hands back an allocated string freed here after copying; the copy button must
    // put the same tab-separated table on the clipboard.
    char *table = sin_table_text();
    ASSERT_NE(table, nullptr);
    std::string want = table;
    free(table);
    panel->results_btns->Clicked(PR_BTN_HIT + 1);
    EXPECT_EQ(pt_clipboard(), want);
    EXPECT_NE(want.find('\t'), std::string::npos);
}

// ---- reports ------------------------------------------------------------------------------------

struct ReportTest : PanelTest {
    PtHook hook;
    std::string made, opened_log;
    std::string path_kept;

    void SetUp() override
    {
        PanelTest::SetUp();
        json_node *job = json_parse(R"({"name":"plate.nc","title":"Plate","tool":"flat 6","features":[{"op":"pocket",)"
                                    R"("x0":0,"y0":0,"x1":10,"y1":5,"depth":1,"tool":"flat 6"}]})",
                                    nullptr, 0);
        char err[600] = "";
        // The job must save before any report is made; err carries the reason on failure.
        ASSERT_EQ(cam_job_save("plate.nc", job, nullptr, nullptr, 0, nullptr, err, sizeof err), 1) << err;
        json_free(job);
        sai_program("plate.nc", "G0 X0\n");
        ASSERT_EQ(system(("mkdir -p '" + dir + "/tool' '" + dir + "/bin'").c_str()), 0);
        made = dir + "/tool/sheet.html";
        std::ofstream(made) << "<!doctype html><p>sheet";
        {
            std::lock_guard<std::mutex> g(pt.lock);
            // The setup_sheet answer names the made file as the tool's own output.
            pt.sheet = R"({"structuredContent":{"file":")" + made + R"("}})";
        }
        opened_log = dir + "/opened.txt";
        // The fake xdg-open writes its arguments to opened.txt, so opening a report leaves a line
        // there instead of starting a viewer.
        std::ofstream(dir + "/bin/xdg-open") << "#!/bin/sh\necho \"$@\" >> '" << opened_log << "'\n";
        chmod((dir + "/bin/xdg-open").c_str(), 0755);
        // PATH is kept so TearDown can put it back; the temporary bin folder goes first, so this
        // xdg-open is the one found.
        path_kept = getenv("PATH") ? getenv("PATH") : "";
        setenv("PATH", (dir + "/bin:" + path_kept).c_str(), 1);
        hook.Register();
        // Waits out a dry run that the panel's first refresh may have started, so report starts do
        // not find the runner busy.
        pt_wait();   // a dry run the panel's first refresh may have started
    }
    void TearDown() override
    {
        hook.Unregister();
        setenv("PATH", path_kept.c_str(), 1);
        sai_program("", nullptr);
        sut.vars.self_test = false;
        PanelTest::TearDown();
    }
    std::string opened()
    {
        // Polls up to 400 times with 5 ms sleeps for the log to hold text, settling the UI between
        // reads; empty when nothing opened.
        for (int i = 0; i < 400; i++) {
            std::ifstream f(opened_log);
            std::stringstream b;
            b << f.rdbuf();
            if (!b.str().empty()) return b.str();
            settle();
            wxMilliSleep(5);
        }
        return "";
    }
    // The target path of report item 1, as the reports model reads it.
    std::string target() { return srt_state()->items[1].target; }
};

TEST_F(ReportTest, InSelfTestTheSheetIsCopiedToItsTargetAndNothingOpens)
{
    panel->RepRead();
    // Report 0 has no inspection recorded, so its line explains that, its make button is state 1
    // and a start is refused.
    EXPECT_EQ(probe_panel_report_line(panel, 0),
              "No inspection recorded yet: inspect the part with the touch probe first");
    EXPECT_EQ(panel->rep_btns[0]->AccState(PR_BTN_HIT + 1), 1) << "no inspection to report";
    EXPECT_EQ(panel->results_btns->AccState(PR_BTN_HIT + 2), 1);
    EXPECT_FALSE(probe_panel_report_start(panel, 0));
    EXPECT_EQ(panel->rep_btns[1]->AccState(PR_BTN_HIT), 1) << "nothing to open yet";
    EXPECT_EQ(panel->rep_btns[1]->AccState(PR_BTN_HIT + 1), 0);

    sut.vars.self_test = true;
    ASSERT_TRUE(probe_panel_report_start(panel, 1)) << probe_panel_report_line(panel, 1);
    EXPECT_TRUE(probe_panel_report_busy(panel));
    // Only one report is made at a time; a second start is refused while the first runs.
    EXPECT_FALSE(probe_panel_report_start(panel, 1)) << "one at a time";
    pt_wait();
    EXPECT_FALSE(probe_panel_report_busy(panel));
    ASSERT_NE(target(), "");
    EXPECT_EQ(probe_panel_report_made(panel, 1), wxString::FromUTF8(target()));
    std::ifstream copied(target());
    std::stringstream b;
    b << copied.rdbuf();
    EXPECT_EQ(b.str(), "<!doctype html><p>sheet");
    EXPECT_EQ(hook.dialogs, 0);
    plat_sleep(0.1);
    // The short sleep gives a viewer time to start; no log file means nothing opened.
    EXPECT_FALSE(std::ifstream(opened_log).good()) << "nothing opens in the self-test";

    // Outside the self-test "Open" hands the made file to the system's viewer.
    sut.vars.self_test = false;
    // Outside the self-test, Open hands the made file to xdg-open, which logs its path.
    ASSERT_EQ(panel->rep_btns[1]->AccState(PR_BTN_HIT), 0);
    panel->rep_btns[1]->Clicked(PR_BTN_HIT);
    EXPECT_EQ(opened(), target() + "\n");
}

TEST_F(ReportTest, FailingToolShowsOneMessageAndMakesNothing)
{
    {
        std::lock_guard<std::mutex> g(pt.lock);
        pt.fails = {"setup_sheet"};
    }
    sut.vars.self_test = true;
    ASSERT_TRUE(probe_panel_report_start(panel, 1));
    // The failure arrives after self_test is cleared, so the single message is shown through the
    // hook.
    sut.vars.self_test = false;   // the answer is handled as outside the self-test
    pt_wait();
    ASSERT_EQ(hook.messages.size(), 1u);
    EXPECT_EQ(hook.messages[0], "The report could not be made: setup_sheet: this tool is not built yet");
    EXPECT_EQ(probe_panel_report_made(panel, 1), "");
    EXPECT_FALSE(probe_panel_report_busy(panel));
}

TEST_F(ReportTest, FailedCopyKeepsTheToolsFileAndSaysSo)
{
    sut.vars.self_test = true;
    panel->RepRead();
    ASSERT_NE(target(), "");
    // A folder at the target path makes the copy fail, so the message names both paths and the
    // tool's own file is kept and opened.
    ASSERT_EQ(mkdir(target().c_str(), 0700), 0) << "a folder where the file should go";
    ASSERT_TRUE(probe_panel_report_start(panel, 1));
    sut.vars.self_test = false;
    pt_wait();
    ASSERT_EQ(hook.messages.size(), 1u);
    EXPECT_TRUE(hook.messages[0].StartsWith("The report is in " + made + ": it could not be copied to " + target() +
                                            " ("))
        << hook.messages[0];
    EXPECT_EQ(probe_panel_report_made(panel, 1), wxString::FromUTF8(made)) << "the tool's own file";
    EXPECT_EQ(opened(), made + "\n") << "and it opens from there";
    struct stat st;
    // No partial file with the .tmp suffix remains at the target after the failed copy.
    EXPECT_NE(stat((target() + ".tmp").c_str(), &st), 0) << "no half copy left behind";
}

TEST_F(ReportTest, MadeUnderTheTargetItselfIsNotCopied)
{
    panel->RepRead();
    ASSERT_NE(target(), "");
    // The tool's file is already the target, so the panel records it as made without copying and
    // without a message.
    std::ofstream(target()) << "<!doctype html><p>in place";
    {
        std::lock_guard<std::mutex> g(pt.lock);
        pt.sheet = R"({"structuredContent":{"file":")" + target() + R"("}})";
    }
    sut.vars.self_test = true;
    ASSERT_TRUE(probe_panel_report_start(panel, 1));
    pt_wait();
    EXPECT_EQ(probe_panel_report_made(panel, 1), wxString::FromUTF8(target()));
    EXPECT_EQ(hook.dialogs, 0);
    struct stat st;
    EXPECT_NE(stat((target() + ".tmp").c_str(), &st), 0) << "no copy made";
}

TEST_F(ReportTest, RefusedStartLeavesNothingRunning)
{
    // A "block" call holds the tool runner, so the report start is refused and Report leaves
    // report_running at -1.
    ASSERT_TRUE(sgn_tool_start_ui("block", "{}", [](uintptr_t, const char *, const char *) {}, 0));
    sut.vars.self_test = true;
    EXPECT_FALSE(probe_panel_report_start(panel, 1)) << "the runner is busy";
    panel->Report(1);
    EXPECT_EQ(panel->report_running, -1);
    EXPECT_FALSE(probe_panel_report_busy(panel));
    // Releasing the block lets it finish; the refused report left nothing made and showed no
    // dialog.
    pt.release = true;
    pt_wait();
    EXPECT_EQ(hook.dialogs, 0);
    EXPECT_EQ(probe_panel_report_made(panel, 1), "");
}

// ---- facades ------------------------------------------------------------------------------------

TEST_F(PanelTest, FacadesWithoutAPanelAnswerNothing)
{
    wxWindow *other = host;
    // Each facade given a window that is not a probe panel, or null, answers with its default: the
    // "no probe panel" text, false, null, 0, 99 hint lines, or empty text.
    EXPECT_EQ(probe_panel_overflow(other), "no probe panel");
    EXPECT_EQ(probe_panel_overflow(nullptr), "no probe panel");
    EXPECT_FALSE(probe_panel_test_path(other));
    EXPECT_FALSE(probe_panel_test_touches(other));
    EXPECT_EQ(probe_panel_insp_box(other), nullptr);
    EXPECT_EQ(probe_panel_insp_card(other), 0);
    EXPECT_FALSE(probe_panel_class_fits(other));
    bool under = true;
    EXPECT_EQ(probe_panel_class_hint_lines(other, &under), 99);
    EXPECT_FALSE(probe_panel_report_busy(other));
    EXPECT_EQ(probe_panel_report_made(other, 1), "");
    EXPECT_EQ(probe_panel_report_line(other, 1), "");
    EXPECT_FALSE(probe_panel_report_start(other, 1));
    // Calls that return nothing must simply do nothing for another window.
    probe_panel_sync(other, true);
    probe_panel_leave(other);
    probe_panel_colours(other);

    // A fresh panel reports inspection card 1, its box is the fifth card, and nothing overflows.
    EXPECT_EQ(probe_panel_insp_card(panel), 1);
    EXPECT_EQ(probe_panel_insp_box(panel), panel->cards[4]);
    EXPECT_EQ(probe_panel_overflow(panel), "");
}

}  // namespace
