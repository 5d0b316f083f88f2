// The main frame's shell on a private Xvfb: panes and docks, the close sequence and the window's
// place file, workspace switches and their marks, appearance and language, the menus, program
// drops and the utility commands.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtk/gtk.h>
#include <wx/clipbrd.h>
#include <wx/dnd.h>
#include <wx/dialog.h>
#include <wx/display.h>
#include <wx/menu.h>
#include <wx/simplebook.h>
#include <wx/stc/stc.h>
#include <wx/textctrl.h>

#include "editor/console.h"
#include "editor/program_page.h"
#include "foundation/builtin.h"
#include "foundation/i18n.h"
#include "foundation/loc.h"
#include "foundation/prefs.h"
#include "panels/panels.h"
#include "studio/studio.h"
#include "session/world.h"
#include "ui/bridge.h"
#include "view/pickbar.h"
#include "view/view3d.h"
#include "view/view3d_window.h"
#include "widgets/tokens.h"
#include "window/gui_app.h"
#include "window/studio_frame.h"
#include "wx_env.h"

namespace fs = std::filesystem;

static std::string sh_last_line(Console *c)
{
    // Walks back from the last line to the first non-empty one, so a trailing empty line does not
    // hide the last message.
    int n = c->log->GetLineCount();
    std::string line;
    for (int i = n - 1; i >= 0 && line.empty(); i--) line = c->log->GetLineText(i).utf8_str().data();
    return line;
}

static int sh_lines_with(Console *c, const std::string &part)
{
    // Counts the lines that contain part, so a test can tell whether a message was written once or
    // twice.
    int hits = 0;
    for (int i = 0; i < c->log->GetLineCount(); i++)
        hits += c->log->GetLineText(i).utf8_string().find(part) != std::string::npos;
    return hits;
}

// Each test gets a new frame on a fresh temporary state directory named through
// FERROWVALE_STATE_DIR; the directory is removed afterwards, so saved settings and window places
// never leak between tests.
struct Shell : testing::Test {
    StudioFrame *f = nullptr;
    fs::path dir;
    const builtin_file *model = nullptr, *machine = nullptr;   // a 3D view when both are set
    wxSize size = {1600, 1000};
    void SetUp() override
    {
        // Toolkit asserts are counted instead of aborting, and TearDown fails the test with the
        // first one if any fired.
        wxSetAssertHandler(on_assert);
        asserts = 0;
        char tmpl[] = "/tmp/kr5-shell-XXXXXX";
        // mkdtemp fills in the XXXXXX of tmpl in place; dir keeps its own copy of the path once
        // tmpl goes out of scope.
        dir = mkdtemp(tmpl);
        setenv("FERROWVALE_STATE_DIR", dir.c_str(), 1);
        // The variable is set before prefs_load, so the load sees the test's own directory, where
        // later tests look for settings.json.
        prefs_load();
        sm_init("KR-5", false);
        tokens_set(false);
        // With both built-ins the frame gets the model's bytes and the machine JSON and builds a
        // 3D view; otherwise it starts with no model and an empty "{}" machine.
        if (model && machine)
            f = new StudioFrame((const unsigned char *)model->begin, (size_t)(model->end - model->begin), machine->begin,
                                nullptr);
        else
            f = new StudioFrame(nullptr, 0, "{}", nullptr);
        f->SetSize(size);
        f->Show();
        settle();
    }
    void TearDown() override
    {
        // Destroy only queues the frame's end; settle lets it run before the environment is reset
        // and the directory is removed.
        if (f) f->Destroy();
        settle();
        unsetenv("FERROWVALE_STATE_DIR");
        prefs_load();
        fs::remove_all(dir);
        EXPECT_EQ(asserts, 0) << assert_first;
    }
};

// ---- panes and docks ----------------------------------------------------------------------------

TEST_F(Shell, PanesResizeStoreAndReset)
{
    // Workspace 1 shows the CAM tree, pane 3.
    f->SetWorkspace(1);
    settle();
    f->PaneTo(3, 250);
    f->PaneTo(11, 400);
    wxString json;
    panes_json(f->pane_size, &json);
    EXPECT_EQ(json, "{\"cam_tree\":250,\"dock_program\":400}");
    // The tree's minimum width follows its stored size.
    EXPECT_EQ(f->cam_tree->GetMinSize().x, 250);
    f->PaneTo(3, pane_default(3));
    EXPECT_EQ(f->pane_size[3], 0) << "dragged to its default";
    f->SashBegin(3, wxPoint(500, 500));
    f->SashMove(wxPoint(540, 500));
    // A 40 px drag from the tree's default of 312 gives 352.
    EXPECT_EQ(f->pane_size[3], 352) << "the tree's sash is its right edge";
    f->SashEnd();
    EXPECT_EQ(f->sash_pane, -1);
    // After SashEnd the sash pane is −1, so this move changes nothing.
    f->SashMove(wxPoint(900, 500));
    EXPECT_EQ(f->pane_size[3], 352) << "no drag after the release";
    f->PaneTo(12, 300);
    // Command 149 puts every pane back to 0, its default.
    f->Command(149);
    for (int s : f->pane_size) EXPECT_EQ(s, 0);
    // Yielding takes 48 px off the dock's minimum height; ending it gives them back.
    f->DockYield(true);
    EXPECT_EQ(f->dock_book->GetMinSize().y, f->dock_height - 48);
    f->DockYield(false);
    EXPECT_EQ(f->dock_book->GetMinSize().y, f->dock_height);
}

TEST_F(Shell, SashBandsOfTheSideWindows)
{
    f->SetWorkspace(1);
    settle();
    wxSize s = f->cam_tree->GetClientSize();
    int kind = -1;
    // Two pixels inside the tree's right edge lie in its band; six pixels in lie outside. kind is
    // 1 here, as for a left-side pane.
    EXPECT_EQ(f->PaneEdge(f->cam_tree, wxPoint(s.x - 2, 10), &kind), 3);
    EXPECT_EQ(kind, 1);
    EXPECT_EQ(f->PaneEdge(f->cam_tree, wxPoint(s.x - 6, 10), &kind), -1);
    EXPECT_EQ(kind, 0);
    // y = 1 is the dock tabs' top edge, which is pane 10's sash.
    EXPECT_EQ(f->PaneEdge(f->dock_tabs, wxPoint(40, 1), &kind), 10);
    EXPECT_EQ(kind, 3);
    f->FoldDock(true);
    EXPECT_FALSE(f->dock_book->IsShown());
    EXPECT_EQ(f->PaneEdge(f->dock_tabs, wxPoint(40, 1), &kind), -1) << "a folded dock has no sash";
    f->SetWorkspace(3);
    // The right panel's left edge is pane 0's band, with kind 2 for a right-side pane.
    EXPECT_EQ(f->PaneEdge(f->right_panel, wxPoint(1, 10), &kind), 0);
    EXPECT_EQ(kind, 2);
}

TEST_F(Shell, ConsolePageTakesTheFocus)
{
    // The console page puts the focus in its entry, so typing() is true.
    f->SetDock(2);
    settle();
    EXPECT_EQ(wxWindow::FindFocus(), f->console_dock->entry);
    EXPECT_TRUE(f->typing());
    EXPECT_EQ(f->dock_tabs->page, 2);
    EXPECT_EQ(f->dock_of[3], 2) << "remembered for Run";
    // Page 10 is refused and the console stays.
    f->SetDock(10);
    EXPECT_EQ(f->dock_tabs->page, 2);
}

TEST_F(Shell, ListingLineTextForThePick)
{
    f->dock_listing->SetReadOnly(false);
    f->dock_listing->SetText("G0 X1   \nG1 X2\t\n");
    EXPECT_STREQ(listing_line_text(1, f), "G0 X1");
    EXPECT_STREQ(listing_line_text(2, f), "G1 X2");
    EXPECT_EQ(listing_line_text(0, f), nullptr);
    EXPECT_EQ(listing_line_text(9, f), nullptr);
    EXPECT_FALSE(f->Pick(10, 10)) << "no 3D view";
}

// ---- with the built-in machine's 3D view --------------------------------------------------------

struct ShellView : Shell {
    void SetUp() override
    {
        model = builtin_find("/out/web/kr5.glb");
        machine = builtin_find("/twin/machine/kr5.machine.json");
        ASSERT_TRUE(model && machine) << "the built-in machine is missing";
        // The software renderer draws fewer pixels at 1100 x 760.
        size = {1100, 760};   // fewer pixels for the software renderer
        Shell::SetUp();
        ASSERT_TRUE(f->view_ok()) << f->view_error.utf8_string();
        v3d_glides(view3d_model(f->view), false);
    }
};

TEST_F(ShellView, SashBandsOnTheViewFollowTheWorkspace)
{
    wxWindow *v = view3d_window(f->view);
    f->SetWorkspace(0);
    settle();
    // The view's size is read again after every switch, because each workspace lays it out anew.
    wxSize s = v->GetClientSize();
    int kind = -1;
    EXPECT_EQ(f->PaneEdge(v, wxPoint(s.x - 2, s.y / 2), &kind), 2) << "Setup's right band: the step panel";
    EXPECT_EQ(kind, 2);
    EXPECT_EQ(f->PaneEdge(v, wxPoint(1, s.y / 2), &kind), 1) << "Setup's left band: the step list";
    EXPECT_EQ(kind, 1);
    EXPECT_EQ(f->PaneEdge(v, wxPoint(s.x / 2, s.y / 2), &kind), -1);
    f->SetWorkspace(2);
    settle();
    s = v->GetClientSize();
    EXPECT_EQ(f->PaneEdge(v, wxPoint(s.x - 2, s.y / 2), &kind), -1) << "Program has no right pane";
    EXPECT_EQ(kind, 0);
    f->SetWorkspace(3);
    settle();
    s = v->GetClientSize();
    EXPECT_EQ(f->PaneEdge(v, wxPoint(s.x / 2, s.y - 2), &kind), 8) << "Run's dock";
    EXPECT_EQ(kind, 3);
    pickbar_set(f->pick_bar, "Line 12: G1 X10");
    settle();
    s = v->GetClientSize();
    // With the pick bar shown the view's bottom edge no longer borders the dock, so the band is
    // gone.
    EXPECT_EQ(f->PaneEdge(v, wxPoint(s.x / 2, s.y - 2), &kind), -1) << "the pick bar lies between view and dock";
    EXPECT_EQ(kind, 0);
    pickbar_set(f->pick_bar, "");
}

TEST_F(ShellView, ADockPageOtherThanTheConsoleHandsTheTypingFocusToTheView)
{
    f->SetWorkspace(0);
    f->SetDock(2);
    settle();
    ASSERT_EQ(wxWindow::FindFocus(), f->console_dock->entry);
    f->SetDock(4);
    settle();
    // Any dock page other than the console hands the focus to the 3D view.
    EXPECT_EQ(wxWindow::FindFocus(), view3d_window(f->view));
    EXPECT_FALSE(f->typing());
}

TEST_F(ShellView, CamFramesTheWorkpieceAndLeavingRestoresTheCamera)
{
    view3d *m = view3d_model(f->view);
    // A 40 x 30 mm block of 1 mm cells, as the twin's stock copy brings it.
    const int nx = 40, ny = 30;
    std::vector<float> top(nx * ny, 20), bot(nx * ny, 0), ptop(nx * ny, 20);
    std::vector<uint8_t> cut(nx * ny, 0), cover(nx * ny, 255), pfrac(nx * ny, 0);
    std::vector<uint32_t> tags(nx * ny, 0);
    stock_copy_t c = {};
    // u0 and v0 put the grid's middle at the block's x0, y0 of (100, 75); with z0 at −60 and a
    // height of 20 the middle is at −60 + 10 = −50, the point CAM must frame.
    c.nx = nx, c.ny = ny, c.cell = 1, c.u0 = -nx / 2.0, c.v0 = -ny / 2.0;
    c.x0 = 100, c.y0 = 75, c.z0 = -60, c.height = 20;
    c.top = top.data(), c.bot = bot.data(), c.ptop = ptop.data(), c.cut = cut.data(), c.cover = cover.data();
    c.pfrac = pfrac.data(), c.tags = tags.data();
    ASSERT_TRUE(bridge_stock_copy(&m->incoming, &c));
    stock_apply(m);
    ASSERT_EQ(v3d_stock(m)->nx, nx);

    f->SetWorkspace(3);
    // Run's camera is set to preset 0 and recorded, so the return to Run can be checked against
    // it.
    v3d_preset(m, 0);
    const double yaw = m->yaw, pitch = m->pitch, dist = m->dist;
    const std::vector<float> target(m->target, m->target + 3);
    f->SetWorkspace(1);
    float centre[3];
    const double mm[3] = {100, 75, -50};   // the block's middle
    v3d_mm_scene(m, mm, centre);
    for (int a = 0; a < 3; a++) EXPECT_NEAR(m->target[a], centre[a], 1e-4) << a;
    // 40 mm times 4.5 is 180 mm, 0.18 after the division by 1000.
    EXPECT_NEAR(m->dist, 40 * 4.5 / 1000, 1e-9) << "the block's longer side, 4.5 times";
    // A framed camera matches no preset.
    EXPECT_EQ(v3d_preset_of(m), -1);
    m->dist = 0.5;   // zoomed in CAM: staying there keeps it
    f->SetWorkspace(1);
    EXPECT_EQ(m->dist, 0.5);
    // Back in Run the camera is exactly as recorded, its preset is 0 again and saved is false.
    f->SetWorkspace(3);
    EXPECT_EQ(m->yaw, yaw);
    EXPECT_EQ(m->pitch, pitch);
    EXPECT_EQ(m->dist, dist);
    EXPECT_EQ(std::vector<float>(m->target, m->target + 3), target);
    EXPECT_EQ(v3d_preset_of(m), 0);
    EXPECT_FALSE(m->saved);
}

// ---- close and place ----------------------------------------------------------------------------

static std::vector<std::string> sh_steps;

TEST_F(Shell, CloseEndsEverythingInOrderAndWritesThePlace)
{
    bridge_attach();
    // Drains any pending commands with a no-op, so only the commands sent by the close are seen
    // afterwards.
    bridge_run_commands([](const bridge_cmd_t *) {});
    sh_steps.clear();
    // close_log gets each step's name; the expected list fixes their order, from writing the
    // layout and place to destroying the 3D view.
    f->close_log = [](const char *step) { sh_steps.push_back(step); };
    wxCloseEvent e(wxEVT_CLOSE_WINDOW);
    f->OnClose(e);
    EXPECT_EQ(sh_steps, (std::vector<std::string>{"layout", "place", "manual", "assistant_end", "cam_end", "sgn_end",
                                                  "ai_end", "siv_end", "slg_end", "news_off", "stop", "timers",
                                                  "view3d_destroy"}));
    EXPECT_FALSE(alive.load());
    // kinds is static, so the captureless lambda can reach it.
    static std::vector<int> kinds;
    kinds.clear();
    bridge_run_commands([](const bridge_cmd_t *c) { kinds.push_back(c->kind); });
    EXPECT_EQ(kinds, std::vector<int>{7}) << "the last command stops the machine";
    fs::path place = dir / "window.json";
    ASSERT_TRUE(fs::exists(place));
    // The place file exists and no .tmp file is left beside it.
    EXPECT_FALSE(fs::exists(dir / "window.json.tmp"));
    wxPoint p = f->GetPosition();
    wxSize s = f->GetSize();
    std::string want = std::to_string(p.x) + " " + std::to_string(p.y) + " " + std::to_string(s.x) + " " +
                       std::to_string(s.y) + " false";
    // jq prints x, y, w, h and max on one line, to compare with the frame's position and size.
    EXPECT_EQ(sh("jq -r '\"\\(.x) \\(.y) \\(.w) \\(.h) \\(.max)\"' " + place.string()), want);
}

TEST_F(Shell, SelfTestCloseWritesNoPlaceAndTellsTheHostToQuit)
{
    // In a self-test the close skips the place file and asks the host to quit, once.
    f->vars.self_test = true;
    sh_steps.clear();
    f->close_log = [](const char *step) { sh_steps.push_back(step); };
    wxCloseEvent e(wxEVT_CLOSE_WINDOW);
    f->OnClose(e);
    EXPECT_EQ(std::count(sh_steps.begin(), sh_steps.end(), "place"), 0);
    EXPECT_EQ(std::count(sh_steps.begin(), sh_steps.end(), "host_quit"), 1);
    EXPECT_FALSE(fs::exists(dir / "window.json"));
}

TEST_F(Shell, PlaceReadsTheSavedPlaceAndFallsBackQuietly)
{
    wxRect area = wxDisplay(0u).GetClientArea();
    // The saved box starts 600 px before the right edge of the work area but is 1000 wide, so it
    // must be pulled 400 px left.
    std::ofstream(dir / "window.json") << "{\"x\":" << area.x + area.width - 600 << ",\"y\":" << area.y + 10
                                       << ",\"w\":1000,\"h\":600,\"max\":false}\n";
    f->Place();
    settle();
    EXPECT_EQ(f->GetSize(), wxSize(1000, 600));
    EXPECT_EQ(f->GetPosition().x, area.x + area.width - 1000) << "pulled back onto its display";
    std::ofstream(dir / "window.json") << "not json";
    f->Place();
    settle();
    // Text that is not JSON gives the default 1600 x 1000, cut down to the work area.
    EXPECT_EQ(f->GetSize(), wxSize(std::min(area.width, 1600), std::min(area.height, 1000)));
    fs::remove(dir / "window.json");
    f->SetSize(500, 400);
    f->Place();
    settle();
    // Without a file the default applies as well, whatever size the frame had before.
    EXPECT_EQ(f->GetSize(), wxSize(std::min(area.width, 1600), std::min(area.height, 1000)));
}

// ---- workspaces ---------------------------------------------------------------------------------

static std::vector<std::string> sh_mark_names(StudioFrame *f)
{
    // Names of the marks from the last recorded switch, in order.
    std::vector<std::string> names;
    for (auto &m : f->ws_marks.back()) names.push_back(m.first);
    return names;
}

TEST_F(Shell, SwitchesRecordTheirMarksInOrder)
{
    // With ws_timing on, each switch records its named marks in ws_marks.
    f->ws_timing = true;
    f->SetWorkspace(2);
    EXPECT_EQ(sh_mark_names(f),
              (std::vector<std::string>{"start", "library", "camera", "top", "dock", "middle.show", "arrange.start",
                                        "arrange.shop_parts", "arrange.dock", "arrange.setup_show", "arrange.cam_show",
                                        "arrange.right_show", "arrange.program_show", "arrange.sizer",
                                        "arrange.apply_panes", "arrange.left_layout", "arrange", "diag.show",
                                        "program.shown", "analysis.show", "placeholder.show", "frame.layout",
                                        "middle.layout", "update", "frozen_end", "thaw"}));
    f->SetWorkspace(4);
    std::vector<std::string> names = sh_mark_names(f);
    // Workspace 4 records no arrange.* marks, ends with update, frozen_end and thaw, and hides the
    // middle panel.
    for (auto &n : names) EXPECT_NE(n.rfind("arrange.", 0), 0u) << n;
    ASSERT_GE(names.size(), 3u);
    EXPECT_EQ(std::vector<std::string>(names.end() - 3, names.end()),
              (std::vector<std::string>{"update", "frozen_end", "thaw"}));
    EXPECT_FALSE(f->middle->IsShown());
    f->SetWorkspace(6);
    // Workspace 6 does not exist: no record is added and the frame stays in workspace 4.
    EXPECT_EQ(f->ws_marks.size(), 2u) << "no such workspace";
    EXPECT_EQ(f->top_bar->workspace, 4);
    f->ws_timing = false;
}

TEST_F(Shell, RunToRunKeepsTheDockPageAndLaysTheFrameOutOnlyWhenNeeded)
{
    f->SetDock(3);
    uint64_t layouts = f->layouts;
    // A switch to Run from Run keeps the dock page and runs no frame layout; a switch to workspace
    // 4 does.
    f->SetWorkspace(3);
    EXPECT_EQ(f->dock_tabs->page, 3);
    EXPECT_EQ(f->layouts, layouts) << "fast switching: no full-area window changed";
    f->SetWorkspace(4);
    EXPECT_GT(f->layouts, layouts);
    f->dock_of[0] = 2;
    f->SetWorkspace(0);
    // Setup offers no console, so the remembered page 2 gives way to page 4, and that choice is
    // stored.
    EXPECT_EQ(f->dock_tabs->page, 4) << "Setup does not offer the console; the inspection page is hidden";
    EXPECT_EQ(f->dock_of[0], 4);
}

TEST_F(Shell, LoweringTheLevelInCamLandsInRunOnTheProgramPage)
{
    f->SetWorkspace(1);
    f->SetDock(5);
    f->Command(150);   // Demo
    settle();
    EXPECT_EQ(sm_level(), 0);
    // Demo drops the level to 0, lands in Run on dock page 0 and rebuilds the menus without item
    // 137; menu ids are 6100 plus the command number.
    EXPECT_EQ(f->top_bar->workspace, 3);
    EXPECT_EQ(f->dock_tabs->page, 0);
    EXPECT_EQ(f->MenuItem(6100 + 137), nullptr) << "the menus were rebuilt for Demo";
    f->Command(153);
}

// ---- appearance, language and units -------------------------------------------------------------

TEST_F(Shell, DarkAppearanceCarriesOtherWindowsColours)
{
    wxDialog dlg(nullptr, wxID_ANY, "other");
    auto *panel = new wxPanel(&dlg);
    // This panel uses the panel token, while the next one has its own colour.
    panel->SetBackgroundColour(tok.panel);
    auto *own = new wxPanel(&dlg);
    own->SetBackgroundColour(wxColour(1, 2, 3));
    dlg.Show();
    settle();
    f->Command(147);   // dark
    EXPECT_TRUE(tok.dark);
    // Going dark repaints the other window's panel in the new panel token but leaves a panel with
    // its own colour alone.
    EXPECT_EQ(panel->GetBackgroundColour(), tok.panel);
    EXPECT_EQ(own->GetBackgroundColour(), wxColour(1, 2, 3));
    EXPECT_EQ(f->middle->GetBackgroundColour(), tok.ground);
    // Command 146 goes back to light.
    f->Command(146);
    dlg.Hide();
}

TEST_F(Shell, LanguageChoiceIsStoredAndWrittenOnce)
{
    i18n_init("en", false);
    // Skipped where no German catalogue is found.
    if (i18n_find("de") < 0) GTEST_SKIP() << "no German catalogue";
    f->LanguageChoose("de");
    EXPECT_STREQ(i18n_tag(), "de");
    char buf[32];
    EXPECT_STREQ(prefs_str("ui.language", "", buf, sizeof buf), "de");
    EXPECT_EQ(sh_last_line(f->console_dock), "» Sprache: Deutsch") << "in the language just chosen";
    // The choice is stored in the prefs, announced in German in the console and written to
    // settings.json.
    EXPECT_NE(sh("jq -r '.\"ui.language\"' " + (dir / "settings.json").string()), "") << "saved";
    f->LanguageChoose("de");
    f->LanguageChoose(nullptr);
    // Choosing German again, then null, writes no further line: "Deutsch" appears once.
    EXPECT_EQ(sh_lines_with(f->console_dock, "Deutsch"), 1);
    settle();   // the queued rebuild
    // English again for the later tests.
    i18n_select("en");
    f->Relang();
}

TEST_F(Shell, UnitsInTheSelfTestOnlyOverrideTheRun)
{
    // The AI switch saved its new endpoint token when the window started.
    fs::remove(dir / "settings.json");
    f->vars.self_test = true;
    // In a self-test, imperial units take effect for the run, but settings.json is not written.
    f->UnitsChoose("imperial");
    settle();
    EXPECT_TRUE(q_imperial());
    EXPECT_FALSE(fs::exists(dir / "settings.json")) << "nothing saved";
    // Undoes the choice and reloads the prefs for the later tests.
    f->UnitsChoose(nullptr);
    loc_set("ui.units", nullptr);
    prefs_load();
    loc_refresh();
}

// ---- menus --------------------------------------------------------------------------------------

TEST_F(Shell, MenuLabelsCarryAcceleratorsHintsAndLite)
{
    // Accelerators follow a tab; hints follow four spaces, so they are shown and not bound.
    EXPECT_EQ(menu_label(122).utf8_string(), "Audit log…\tCtrl+L");
    EXPECT_EQ(menu_label(126).utf8_string(), "Setup\tAlt+1");
    EXPECT_EQ(menu_label(34).utf8_string(), "Stop jogging    Esc");
    EXPECT_EQ(menu_label(54).utf8_string(), "feed −10%    Ctrl+↓");
    prefs_set_bool("sim.full_at_speed", false);
    // "Lite" is added while sim.full_at_speed is off and dropped once it is on.
    EXPECT_EQ(menu_label(82).utf8_string(), "×200 real time    Lite");
    prefs_set_bool("sim.full_at_speed", true);
    EXPECT_EQ(menu_label(82).utf8_string(), "×200 real time");
    EXPECT_EQ(menu_count_id(), 6259);
}

static wxMenu *sh_submenu(wxMenu *m, const wxString &title)
{
    // Compares the label with its mnemonic & removed, so "&View" matches "View".
    for (wxMenuItem *it : m->GetMenuItems())
        if (it->GetSubMenu() && wxMenuItem::GetLabelText(it->GetItemLabelText()) == title) return it->GetSubMenu();
    return nullptr;
}

TEST_F(Shell, MenusFollowTheTable)
{
    fs::create_directories(dir / "jobs/M&S");
    std::ofstream(dir / "a.nc") << "G0 X1\n";
    std::ofstream(dir / "jobs/M&S/p&q.nc") << "G0 X1\n";
    // a.nc is added last, so it heads the list as item 7170, and p&q.nc follows as 7171.
    sm_recent_clear();
    sm_recent_add((dir / "jobs/M&S/p&q.nc").c_str());
    sm_recent_add((dir / "a.nc").c_str());
    f->BuildMenus();
    std::vector<std::string> titles;
    for (auto &m : f->title_menus) titles.push_back(m.first.utf8_string());
    EXPECT_EQ(titles, (std::vector<std::string>{"&File", "&Edit", "&View", "&Machine", "&Program", "&Simulation",
                                                "&AI", "&Tools", "&Help"}));
    ASSERT_NE(f->MenuItem(7171), nullptr);
    // The folder shows with & doubled, as in the item's label.
    std::string folder = (dir / "jobs/M&&S").string();
    EXPECT_EQ(f->MenuItem(7171)->GetItemLabel().utf8_string(), "&2  p&&q.nc    " + folder);
    // 7178 is the item that clears the list; it is present while the list has entries.
    EXPECT_NE(f->MenuItem(7178), nullptr);
    int view = f->MenuFind("View");
    ASSERT_GE(view, 0);
    wxMenu *colouring = sh_submenu(f->title_menus[view].second, "Colouring");
    ASSERT_NE(colouring, nullptr);
    std::vector<int> ids;
    // A separator is recorded as 0 so that its place in the submenu is checked too.
    for (wxMenuItem *it : colouring->GetMenuItems()) ids.push_back(it->IsSeparator() ? 0 : it->GetId() - 6100);
    EXPECT_EQ(ids, (std::vector<int>{102, 103, 104, 105, 106, 107, 0, 108, 109, 110}));
    EXPECT_EQ(f->MenuFind("Nothing"), -1);
    EXPECT_TRUE(f->MenuItem(6100 + 129)->IsRadio());
    EXPECT_TRUE(f->MenuItem(6100 + 134)->IsCheck());
    // Command 134 folds the dock; MenusSync clears its check and keeps Run's radio item checked.
    f->Command(134);   // fold
    f->MenusSync();
    EXPECT_FALSE(f->MenuItem(6100 + 134)->IsChecked());
    EXPECT_TRUE(f->MenuItem(6100 + 129)->IsChecked()) << "Run";
    sm_recent_clear();
}

// The language menu holds 40 ids (7100-7139): further packs are not listed.
TEST_F(Shell, FortyFiveLanguagesListForty)
{
    fs::path packs = dir / "packs";
    fs::create_directories(packs);
    // Writes 45 minimal catalogues, each carrying only a header with its own tag as the language
    // and the name.
    for (int i = 0; i < 45; i++) {
        char tag[8];
        snprintf(tag, sizeof tag, "x%02d", i);
        std::ofstream(packs / (std::string(tag) + ".po"))
            << "msgid \"\"\nmsgstr \"\"\n\"Content-Type: text/plain; charset=UTF-8\\n\"\n\"Language: " << tag
            << "\\n\"\n\"X-KR5-Name: " << tag << "\\n\"\n\"X-KR5-English-Name: " << tag << "\\n\"\n";
    }
    i18n_init("en", false);
    i18n_add_dir(packs.c_str());
    f->BuildMenus();
    ASSERT_GE(i18n_count(), 45);
    int tools = f->MenuFind("Tools");
    ASSERT_GE(tools, 0);
    wxMenu *lang = sh_submenu(f->title_menus[tools].second, wxString::FromUTF8("Language / 语言"));
    ASSERT_NE(lang, nullptr);
    // The submenu stops at 40 items although 45 languages are known.
    EXPECT_EQ(lang->GetMenuItemCount(), 40u);
    // Drops the packs and rescans so the later tests see only the usual catalogues.
    fs::remove_all(packs);
    i18n_rescan();
}

TEST_F(Shell, ReadOnlyListingRefusesCutAndPasteButCopies)
{
    f->SetDock(0);
    wxStyledTextCtrl *l = f->dock_listing;
    l->SetReadOnly(false);
    l->SetText("G0 X1\n");
    l->SetReadOnly(true);
    l->SetFocus();
    settle();
    ASSERT_EQ(wxWindow::FindFocus(), l);
    l->SetSelection(0, 2);
    // The listing is read-only: cut and paste leave its text unchanged, while copy puts the two
    // selected characters on the clipboard.
    f->EditCommand(wxID_CUT);
    EXPECT_EQ(l->GetText(), "G0 X1\n");
    f->EditCommand(wxID_COPY);
    wxString copied;
    if (wxTheClipboard->Open()) {
        wxTextDataObject data;
        if (wxTheClipboard->GetData(data)) copied = data.GetText();
        wxTheClipboard->Close();
    }
    EXPECT_EQ(copied, "G0");
    f->EditCommand(wxID_PASTE);
    EXPECT_EQ(l->GetText(), "G0 X1\n");
}

// ---- programs and drops -------------------------------------------------------------------------

TEST_F(Shell, DropsOpenOneGcodeFileAndSaySoOtherwise)
{
    wxString why;
    wxArrayString one;
    one.Add("parts/b.Gcode");
    // One G-code file is returned with an empty reason; anything else gives an empty name and the
    // request shown as why.
    EXPECT_EQ(f->DropWhat(one, &why), "parts/b.Gcode");
    EXPECT_TRUE(why.empty());
    const std::string ask = "Drop one G-code file to open it (.nc, .gcode, .ngc, .tap, .txt, .cnc)";
    wxArrayString notes;
    notes.Add("notes");
    EXPECT_EQ(f->DropWhat(notes, &why), "");
    EXPECT_EQ(why.utf8_string(), ask);
    wxArrayString two;
    two.Add("a.nc"), two.Add("b.nc");
    // Two files are refused, and the request appears in the console.
    EXPECT_FALSE(f->DropFiles(two));
    EXPECT_EQ(sh_last_line(f->console_dock), "» " + ask);
    f->Command(150);   // Demo: the drop is ignored without a word
    int lines = f->console_dock->log->GetLineCount();
    // In Demo a drop is refused without a new console line.
    EXPECT_FALSE(f->DropFiles(one));
    EXPECT_EQ(f->console_dock->log->GetLineCount(), lines);
    f->Command(153);
}

TEST_F(Shell, AGoodDropOpensTheProgramAndABadOneSaysWhy)
{
    bridge_attach();
    sm_recent_clear();
    std::string good = (dir / "part.NC").string();
    std::ofstream(good) << "G0 X1\n";
    wxArrayString files;
    files.Add(wxString::FromUTF8(good));
    // A good drop opens the file and puts it at the head of the recent list; the queued menu
    // rebuild then shows it as item 7170.
    EXPECT_TRUE(f->DropFiles(files));
    const char *paths[8];
    ASSERT_EQ(sm_recent(paths, 8), 1);
    EXPECT_EQ(std::string(paths[0]), good);
    settle();
    EXPECT_NE(f->MenuItem(7170), nullptr) << "the menus were rebuilt with the new head";
    files[0] = wxString::FromUTF8((dir / "missing.nc").string());
    // A missing file is refused, and the console line names its path.
    EXPECT_FALSE(f->DropFiles(files));
    EXPECT_EQ(sh_last_line(f->console_dock), "» " + (dir / "missing.nc").string());
    EXPECT_NE(f->dock_listing->GetDropTarget(), nullptr) << "the listing takes drops too";
    sm_recent_clear();
}

// A real drag on the test's X server, as a person makes it: xdotool presses on the selected text
// of a second window, moves onto the editor's second line and lets go.
TEST_F(Shell, TextDraggedFromAnotherWindowLandsInTheEditorWhereItFalls)
{
    ASSERT_NE(f->program_page, nullptr);
    wxStyledTextCtrl *ed = f->program_page->editor;
    f->SetWorkspace(2);
    settle();
    ed->SetText("G0 X1\nG0 X2\n");
    wxFrame *src = new wxFrame(nullptr, wxID_ANY, "source", wxPoint(900, 700), wxSize(300, 120));
    auto *from_text = new wxStyledTextCtrl(src, wxID_ANY);
    from_text->SetText("M3 S1000\n");
    src->Show();
    settle();
    from_text->SetSelection(0, 9);
    // Starts from the middle of the first line's height at its fourth character, inside the
    // selection; the drop point lies just inside the start of the editor's second line.
    wxPoint from = from_text->ClientToScreen(from_text->PointFromPosition(3)) + wxPoint(0, from_text->TextHeight(0) / 2);
    wxPoint to = ed->ClientToScreen(ed->PointFromPosition(ed->PositionFromLine(1))) + wxPoint(1, 2);
    char cmd[400];
    // The drag runs in the background, so system returns at once and the loop below can serve the
    // events the drag brings.
    snprintf(cmd, sizeof cmd,
             "(xdotool mousemove %d %d mousedown 1 sleep 0.1 mousemove %d %d sleep 0.1 mousemove %d %d sleep 0.1 "
             "mousemove %d %d sleep 0.2 mouseup 1) >/dev/null 2>&1 &",
             from.x, from.y, from.x + 20, from.y + 5, (from.x + to.x) / 2, (from.y + to.y) / 2, to.x, to.y);
    ASSERT_EQ(system(cmd), 0);
    // Waits for the editor's text to change, at most 1000 rounds of 10 ms.
    for (int i = 0; i < 1000 && ed->GetText() == "G0 X1\nG0 X2\n"; i++) {
        wxYield();
        wxMilliSleep(10);
    }
    // The dragged text lands at the start of the second line.
    EXPECT_EQ(ed->GetText(), "G0 X1\nM3 S1000\nG0 X2\n");
    src->Destroy();
}

// A file dropped on the editor opens as the program. GTK's drop data is a selection in
// text/uri-list, taken here from a private selection this process owns; the target is called as
// wxGTK calls it when a drag arrives (a file manager to drag from is not at hand).
static void sh_give_uri(GtkClipboard *, GtkSelectionData *sel, guint, gpointer uri)
{
    // Serves the selection as a one-entry URI list; the array is null-terminated as GTK expects.
    gchar *uris[] = {static_cast<gchar *>(uri), nullptr};
    gtk_selection_data_set_uris(sel, uris);
}

TEST_F(Shell, AFileDroppedOnTheEditorOpensAsTheProgram)
{
    bridge_attach();
    sm_recent_clear();
    std::string path = (dir / "drop.nc").string();
    std::ofstream(path) << "G0 X7\n";
    gchar *uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
    ASSERT_NE(uri, nullptr);
    // A selection of this process's own: wait_for_contents calls sh_give_uri and returns the drop
    // data, as a drag from a file manager would bring it.
    GtkClipboard *cb = gtk_clipboard_get(gdk_atom_intern_static_string("KR5_TEST_DROP"));
    GtkTargetEntry uri_list = {(gchar *)"text/uri-list", 0, 0};
    ASSERT_TRUE(gtk_clipboard_set_with_data(cb, &uri_list, 1, sh_give_uri, nullptr, uri));
    GtkSelectionData *sel = gtk_clipboard_wait_for_contents(cb, gdk_atom_intern_static_string("text/uri-list"));
    ASSERT_NE(sel, nullptr);
    wxDropTarget *target = f->program_page->editor->GetDropTarget();
    ASSERT_NE(target, nullptr);
    target->GTKSetDragData(sel);
    // Enter, drag-over and data, in the order wxGTK calls a drop target; OnData reports a copy.
    target->OnEnter(10, 10, wxDragCopy);
    target->OnDragOver(10, 10, wxDragCopy);
    EXPECT_EQ(target->OnData(10, 10, wxDragCopy), wxDragCopy);
    // The drag data is cleared from the target before the selection it points to is freed.
    target->GTKSetDragData(nullptr);
    gtk_selection_data_free(sel);
    gtk_clipboard_clear(cb);
    g_free(uri);
    const char *paths[8];
    // The dropped file opened as the program and became the only recent entry.
    ASSERT_EQ(sm_recent(paths, 8), 1);
    EXPECT_EQ(std::string(paths[0]), path);
    sm_recent_clear();
}

TEST_F(Shell, AGoneRecentEntryLeavesTheList)
{
    sm_recent_clear();
    std::string gone = (dir / "gone.nc").string();
    sm_recent_add(gone.c_str());
    f->BuildMenus();
    // Opening an entry whose file is gone takes it off the list and says so in the console.
    f->OpenRecent(0);
    const char *paths[8];
    EXPECT_EQ(sm_recent(paths, 8), 0);
    EXPECT_EQ(sh_last_line(f->console_dock), "» " + gone + " is no longer there: taken off the list");
    EXPECT_NE(f->MenuItem(7178), nullptr);
    settle();   // the menus are rebuilt after the event
    // Once the rebuild has run, the clear item is disabled because the list is empty.
    EXPECT_FALSE(f->MenuItem(7178)->IsEnabled()) << "nothing left to clear";
    // Indices past the list's end are only called here; TearDown's assert check is what they must
    // pass.
    f->OpenRecent(20);
    f->OpenRecent(8);
}

// ---- utility commands ---------------------------------------------------------------------------

TEST_F(Shell, ExportWithoutSamplesSaysSo)
{
    // With no samples the export only writes a console line.
    f->curves_view->count = 0;
    f->ExportCurves();
    EXPECT_EQ(sh_last_line(f->console_dock), "» Export curves: no data yet (it comes once the machine moves)");
}

TEST_F(Shell, WindowShowRunsViewCommandsOnceAndRefusesOthers)
{
    f->ws_timing = true;
    // Commands are separated by semicolons: the CAM workspace, then dock page 7.
    f->WindowShow("workspace.cam;view.dock_versions=1");
    EXPECT_EQ(f->top_bar->workspace, 1);
    EXPECT_EQ(f->dock_tabs->page, 7);
    size_t switches = f->ws_marks.size();
    f->WindowShow("workspace.cam;view.dock_versions=1");
    // The same workspace named again still counts as a switch, and the page stays at 7.
    EXPECT_EQ(f->ws_marks.size(), switches + 1) << "the workspace again";
    EXPECT_EQ(f->dock_tabs->page, 7);
    f->ws_timing = false;
    // Neither a step value that is not a number nor an unknown key changes the workspace.
    f->WindowShow("setup.step=7;setup.step=x;no.such=1");
    EXPECT_EQ(f->top_bar->workspace, 1);
    // A Setup step command after the Run switch leaves the frame in Setup, workspace 0.
    f->WindowShow("workspace.run;setup.step=4");
    EXPECT_EQ(f->top_bar->workspace, 0);
    bool folded = f->dock_tabs->folded;
    // Quitting is refused, yet view.dock=0 after it still runs and flips the fold.
    f->WindowShow("app.quit;view.dock=0");
    EXPECT_TRUE(f->IsShown()) << "quit is refused";
    EXPECT_NE(f->dock_tabs->folded, folded);
}

TEST_F(Shell, FactoryResetNeedsAWorld)
{
    // Without an open world the reset only explains why nothing happens.
    f->FactoryReset();
    EXPECT_EQ(sh_last_line(f->console_dock),
              "» This window keeps no saved machine (another window has it, or it runs a self-test): nothing to "
              "reset.");
    // The display line is the DPI scale as a rounded percentage.
    EXPECT_EQ(about_display(f), wxString::Format("%d %%", (int)lround(f->GetDPIScaleFactor() * 100)));
}

// The fake clock read through the frame's now hook.
static double sh_clock_now;

TEST_F(Shell, FactoryResetWantsTwoClicksWithinFiveSeconds)
{
    char err[300];
    fs::path world = dir / "world";
    fs::create_directories(world);
    ASSERT_TRUE(world_open(world.c_str(), false, 0, err, sizeof err, 0)) << err;
    gui_restart = false;
    f->now = [] { return sh_clock_now; };
    sh_clock_now = 100;
    f->FactoryReset();
    sh_clock_now = 107;
    f->FactoryReset();
    // Two clicks 7 s apart each arm the reset anew, so its request appears twice and nothing
    // restarts.
    EXPECT_EQ(sh_lines_with(f->console_dock, "again within 5 seconds to confirm"), 2) << "7 s apart: armed twice";
    EXPECT_FALSE(gui_restart);
    sh_clock_now = 110;
    // The third click comes 3 s after the second, within the 5 s, and confirms it.
    f->FactoryReset();
    EXPECT_TRUE(gui_restart);
    settle();   // the queued close runs and the toolkit destroys the frame
    // The queued close has destroyed the frame, so f is cleared to keep TearDown from destroying
    // it again.
    f = nullptr;
    world_close(err, sizeof err);
    EXPECT_FALSE(fs::exists(world / "machine.json")) << "the world was discarded";
    gui_restart = false;
}

// ---- switches and desktop settings read at start: run with them set (see CMakeLists.txt) --------

struct ShellSwitched : Shell {
    void SetUp() override
    {
        const char *fast = getenv("FERROWVALE_WS_FAST");
        // These tests run only when FERROWVALE_WS_FAST is set to 0, alongside the desktop settings
        // named in the message.
        if (!fast || fast[0] != '0') GTEST_SKIP() << "runs with FERROWVALE_WS_FAST=0, GDK_SCALE=2 and a dark theme";
        Shell::SetUp();
    }
};

TEST_F(ShellSwitched, SlowSwitchingLaysTheFrameOutEveryTime)
{
    uint64_t layouts = f->layouts;
    f->SetWorkspace(3);
    // With fast switching off, each switch lays the frame out exactly once more.
    EXPECT_EQ(f->layouts, layouts + 1);
}

TEST_F(ShellSwitched, TitleCarriesTheComparisonMarkOnce)
{
    f->SetTitle("Ferrowvale Studio");
    // Setting the title to its own value adds no second mark.
    f->SetTitle(f->GetTitle());
    EXPECT_EQ(f->GetTitle().utf8_string(),
              "Ferrowvale Studio — UAT 对照：右栏第 10 轮的画法 / comparison: the right column as in round 10");
}

TEST_F(ShellSwitched, DisplayLineAndSystemAppearanceFollowTheDesktop)
{
    // GDK_SCALE=2 gives 200 %.
    EXPECT_EQ(about_display(f), "200 %");
    f->Command(146);   // light
    EXPECT_FALSE(tok.dark);
    // 145 follows the system, whose theme is dark in this run.
    f->Command(145);   // as the system
    EXPECT_TRUE(tok.dark);
}
