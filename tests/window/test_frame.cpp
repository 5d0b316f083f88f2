// The main frame on a private Xvfb: its window tree, the text in place of a 3D view that cannot
// load, its layout count and its own commands; the window's assertion and news hooks.
#include <gtest/gtest.h>

#include <gtk/gtk.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>
#include <wx/dcmemory.h>
#include <wx/dcscreen.h>
#include <wx/log.h>
#include <wx/simplebook.h>
#include <wx/sizer.h>
#include <wx/stattext.h>

#include "editor/console.h"
#include "foundation/img.h"
#include "foundation/prefs.h"
#include "editor/editor.h"
#include "editor/listing.h"
#include "panels/panel_port.h"
#include "pages/cam_page.h"
#include "pages/pages.h"
#include "pages/parts_lib.h"
#include "panels/panels.h"
#include "studio/sgn.h"
#include "studio/studio.h"
#include "studio/studio_info.h"
#include "studio_support/studio_viewer.h"
#include "support_ui/restart_window.h"
#include "support_ui/viewer_window.h"
#include "ui/bridge.h"
#include "widgets/titlebar.h"
#include "widgets/tokens.h"
#include "window/gui_app.h"
#include "window/studio_frame.h"
#include "wx_env.h"

// The console log's last line of text.
static std::string last_logged(Console *c)
{
    // Walks back from the last line and skips empty ones, such as the one after a closing newline;
    // an empty log gives "".
    int n = c->log->GetLineCount();
    std::string line;
    for (int i = n - 1; i >= 0 && line.empty(); i--) line = c->log->GetLineText(i).utf8_str().data();
    return line;
}

// Each test gets a new 1600 by 1000 frame, shown, whose state lives in a fresh temporary folder;
// TearDown fails the test if any wx assertion fired in the meantime.
struct Frame : testing::Test {
    StudioFrame *f = nullptr;
    std::string state;   // the frame reads and writes its layout and settings here, not in the user's folder
    void SetUp() override
    {
        // on_assert counts assertions in asserts and keeps the first message in assert_first, as
        // the GuiHooks test below checks.
        wxSetAssertHandler(on_assert);
        asserts = 0;
        char tmpl[] = "/tmp/kr5-frame-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        state = tmpl;
        // Set before prefs_load, so the preferences are read from the new folder rather than the
        // usual one.
        setenv("FERROWVALE_STATE_DIR", state.c_str(), 1);
        prefs_load();
        sm_init("KR-5", true);
        tokens_set(false);
        f = new StudioFrame(nullptr, 0, "{}", nullptr);
        f->SetSize(1600, 1000);
        f->Show();
        settle();
    }
    void TearDown() override
    {
        // A frame's Destroy is deferred, so the settle that follows lets it actually go before the
        // next test builds one.
        if (f) f->Destroy();
        settle();
        // With the variable gone, prefs_load reads the usual place again for the code that runs
        // afterwards.
        unsetenv("FERROWVALE_STATE_DIR");
        prefs_load();
        (void)!system(("rm -rf '" + state + "'").c_str());
        EXPECT_EQ(asserts, 0) << assert_first;
    }
};

TEST_F(Frame, WindowTreeFollowsTheTableWithTheTextInPlaceOfTheView)
{
    EXPECT_EQ(f->GetTitle().utf8_string(), sm_app_title());
    EXPECT_EQ(the_frame, f);
    EXPECT_FALSE(f->view_ok());
    ASSERT_NE(f->view_text, nullptr);
    EXPECT_EQ(f->view_text->GetLabel().utf8_string().rfind("The 3D view is not available: ", 0), 0u)
        << f->view_text->GetLabel();
    // The two null entries leave sizer items 5 and 6 unchecked; every other item must hold these
    // windows in this order.
    wxWindow *order[] = {f->title_bar, f->top_bar, f->middle, f->placeholder, f->library_page,
                         (wxWindow *)nullptr, (wxWindow *)nullptr, f->ai_bar, f->machine_bar};
    wxSizerItemList &items = f->GetSizer()->GetChildren();
    ASSERT_EQ(items.size(), 9u);
    int i = 0;
    for (wxSizerItem *it : items) {
        if (order[i]) {
            EXPECT_EQ(it->GetWindow(), order[i]) << "sizer item " << i;
        }
        i++;
    }
    for (wxWindow *hidden : {(wxWindow *)f->placeholder, f->library_page, (wxWindow *)f->shop_left_column,
                             (wxWindow *)f->shop_right_column, (wxWindow *)f->shop_part[3]})
        EXPECT_FALSE(hidden->IsShown()) << hidden->GetClassInfo()->GetClassName();
    EXPECT_TRUE(f->right_panel->IsShownOnScreen()) << "Run: the right panel beside the view column";
    // The dock book keeps at least 216 pixels of height at this frame size.
    EXPECT_GE(f->dock_book->GetSize().y, 216);
    EXPECT_EQ(f->dock_book->GetPageCount(), 10u);
    EXPECT_EQ(f->top_bar->workspace, 3);
}

TEST_F(Frame, HeaderBarTakesNoRoom)
{
    ASSERT_NE(f->title_bar, nullptr);
    // The frame's GTK titlebar widget must ask for no height and, when visible, be given none, so
    // the client area starts at the top.
    GtkWidget *bar = gtk_window_get_titlebar(GTK_WINDOW(f->GetHandle()));
    ASSERT_NE(bar, nullptr);
    int min = -1, nat = -1;
    gtk_widget_get_preferred_height(bar, &min, &nat);
    EXPECT_EQ(min, 0);
    EXPECT_EQ(nat, 0);
    if (gtk_widget_get_visible(bar)) {
        EXPECT_EQ(gtk_widget_get_allocated_height(bar), 0);
    }
    EXPECT_EQ(f->GetSize().y, f->GetClientSize().y) << "the frame's client area is all of it";
    EXPECT_EQ(f->title_bar->GetPosition().y, 0);
}

TEST_F(Frame, LayoutIsCounted)
{
    uint64_t before = f->layouts;
    f->Layout();
    f->Layout();
    EXPECT_EQ(f->layouts, before + 2);
}

TEST_F(Frame, OwnCommandsSwitchWorkspacesAndIgnoreUnknownOnes)
{
    f->Command(127);   // CAM
    // Checked only where workspace 1 can be shown; elsewhere the command may leave the workspace
    // as it is.
    if (sm_workspace_shown(1)) {
        EXPECT_EQ(f->top_bar->workspace, 1);
    }
    f->top_bar->workspace = 1;
    f->Command(68);    // cycle start from CAM runs in Run
    EXPECT_EQ(f->top_bar->workspace, 3);
    uint64_t ticks = f->ticks;
    // 163 and -1 lie just outside 0-162, so neither of them ticks.
    f->Command(163);
    f->Command(-1);
    EXPECT_EQ(f->ticks, ticks) << "commands outside 0-162 do nothing";
    f->Command(134);
    EXPECT_TRUE(f->dock_tabs->folded);
    EXPECT_EQ(f->ticks, ticks + 1) << "a command ends with a tick";
    f->Command(113);   // a "return" row: no tick
    EXPECT_EQ(f->ticks, ticks + 1);
}

// The frame makes the job tree, which starts the real CAM model: its rows are painted, every one
// of them and every key named for a screen reader. The picture goes to build/test-shots/.
TEST_F(Frame, CamWorkspaceShowsTheJobTreeOverTheModel)
{
    ASSERT_EQ(tree_of, f->cam_tree);
    f->Command(127);   // CAM
    settle();
    if (!tree_of->IsShownOnScreen()) GTEST_SKIP() << "no CAM workspace on this machine";
    cam_update(f, true);
    settle();
    tree_of->Update();
    int rows = 0;
    // Hits with ids from 3000 up to 3899 are counted as painted rows.
    for (const Drawn::Hit &h : tree_of->hits) rows += h.id >= 3000 && h.id < 3900;
    EXPECT_GT(rows, 0);
    int acting = 0, unnamed = 0;
    // AccCheck reports through pointers, and only the count of unnamed keys is checked here; it
    // must be zero.
    tree_of->AccCheck(&acting, &unnamed, nullptr, nullptr);
    EXPECT_EQ(unnamed, 0);
    wxLogNull quiet;
    if (!wxImage::FindHandler(wxBITMAP_TYPE_PNG)) wxImage::AddHandler(new wxPNGHandler);
    wxSize size = f->GetClientSize();
    wxBitmap shot(size.x, size.y, 24);
    {
        wxMemoryDC mem(shot);
        wxScreenDC screen;
        wxPoint at = f->GetScreenPosition();
        mem.Blit(0, 0, size.x, size.y, &screen, at.x, at.y);
    }
    if (!wxDirExists(SHOTS_DIR)) wxMkdir(SHOTS_DIR);
    shot.SaveFile(wxString(SHOTS_DIR) + "/cam-workspace.png", wxBITMAP_TYPE_PNG);
}

// The colour the X server shows inside the top bar's logo key, left of the logo: the accent ground
// while the library page shows, the bar's own colour otherwise. Read from the root window, so only
// paints that reached the screen count.
static wxColour logo_ground(TopBar *bar)
{
    // Reads one pixel from the root window, 10 pixels in from the bar's left edge and halfway
    // down; if the spot cannot be read, the result is a default wxColour.
    wxPoint at = bar->GetScreenPosition();
    GdkPixbuf *pb = gdk_pixbuf_get_from_window(gdk_get_default_root_window(), at.x + 10,
                                               at.y + bar->GetClientSize().y / 2, 1, 1);
    if (!pb) return wxColour();
    const guchar *p = gdk_pixbuf_get_pixels(pb);
    wxColour c(p[0], p[1], p[2]);
    g_object_unref(pb);
    return c;
}

static bool near_colour(const wxColour &a, const wxColour &b)
{
    // Red, green and blue may each differ by up to 3, and alpha is ignored: (10,20,30) matches
    // (13,17,30) but not (14,20,30).
    return abs(a.Red() - b.Red()) <= 3 && abs(a.Green() - b.Green()) <= 3 && abs(a.Blue() - b.Blue()) <= 3;
}

static std::string rgb(const wxColour &c)
{
    return c.GetAsString(wxC2S_HTML_SYNTAX).utf8_string();
}

// The library page takes the workspace's place and the top bar is painted for it at once; closing
// it brings the workspace back and the bar's usual look.
TEST_F(Frame, LibraryPageTakesTheWorkspacesPlaceAndTheTopBarFollows)
{
    // Starts from workspace 3 with the right panel on screen, as SetUp leaves it.
    ASSERT_EQ(f->top_bar->workspace, 3);
    ASSERT_TRUE(f->right_panel->IsShownOnScreen());
    EXPECT_TRUE(near_colour(logo_ground(f->top_bar), tok.panel)) << rgb(logo_ground(f->top_bar));
    // Command 120 toggles the library page: this call opens it and the same command below closes
    // it.
    f->Command(120);
    settle();
    ASSERT_TRUE(library_shown(f));
    EXPECT_TRUE(f->library_page->IsShownOnScreen());
    EXPECT_FALSE(f->middle->IsShown());
    EXPECT_FALSE(f->right_panel->IsShownOnScreen());
    EXPECT_GT(f->library_page->GetSize().y, f->GetClientSize().y / 2) << "the page has the workspace's room";
    EXPECT_TRUE(near_colour(logo_ground(f->top_bar), tok.accent_ground)) << rgb(logo_ground(f->top_bar));
    f->Command(120);
    settle();
    EXPECT_FALSE(library_shown(f));
    EXPECT_FALSE(f->library_page->IsShown());
    EXPECT_TRUE(f->middle->IsShown());
    EXPECT_TRUE(f->right_panel->IsShownOnScreen());
    EXPECT_EQ(f->top_bar->workspace, 3);
    EXPECT_TRUE(near_colour(logo_ground(f->top_bar), tok.panel)) << rgb(logo_ground(f->top_bar));
}

// Leaving the library for any workspace shows that workspace's own page on screen.
TEST_F(Frame, EachWorkspaceComesBackFromTheLibraryPage)
{
    // Covers workspaces 0 to 5 and skips any that this machine does not show; each round opens the
    // library and leaves it for workspace w.
    for (int w = 0; w < 6; w++) {
        if (!sm_workspace_shown(w)) continue;
        f->Command(120);
        settle();
        ASSERT_TRUE(library_shown(f)) << w;
        // Workspace commands are numbered 126 + w, so 127 is workspace 1, the CAM command used
        // above.
        f->Command(126 + w);
        settle();
        EXPECT_FALSE(library_shown(f)) << w;
        EXPECT_EQ(f->top_bar->workspace, w);
        // Workspaces 0-3 share the middle window; 4 shows the analysis page's window and 5 the
        // diag page's window.
        wxWindow *own = w <= 3 ? (wxWindow *)f->middle : w == 4 ? analysis_window(f->analysis_page)
                                                                  : diag_window(f->diag_page);
        ASSERT_NE(own, nullptr) << w;
        EXPECT_TRUE(own->IsShownOnScreen()) << w;
    }
}

// A part set up from the library closes the page so the machine is in view: the workspace comes
// back with it, not an empty window.
TEST_F(Frame, PartSetUpFromTheLibraryBringsTheWorkspaceBack)
{
    f->Command(120);
    settle();
    ASSERT_TRUE(library_shown(f));
    if (!bridge_attached()) bridge_attach();
    // Drains what is already queued, so the scan below sees only the commands that part_load_send
    // sent.
    bridge_run_commands([](const bridge_cmd_t *) {});
    part_load_send("p-1", false);
    // Static because the lambda captures nothing; request stays -1 unless a command of kind 34
    // arrives.
    static int32_t request = -1;
    bridge_run_commands([](const bridge_cmd_t *c) {
        if (c->kind == 34) request = (int32_t)c->value;
    });
    ASSERT_GT(request, 0);
    part_answer_t a;
    memset(&a, 0, sizeof a);
    a.request = request;
    a.ok = 1;
    bridge_part_loaded(&a);
    // The answer is delivered to the bridge first, then taken up by the frame in parts_answers.
    parts_answers(f);
    settle();
    EXPECT_FALSE(library_shown(f));
    EXPECT_TRUE(f->middle->IsShown());
    EXPECT_TRUE(f->right_panel->IsShownOnScreen());
}

TEST_F(Frame, PrintingNothingSaysSoInTheConsole)
{
    f->vars.self_test = true;
    f->Command(117);
    EXPECT_EQ(last_logged(f->console_dock), "» Nothing to print: open or load a program first");
}

// The commands the window sent the twin, by kind.
static std::vector<int> sent_kinds(void)
{
    // Static because the lambda captures nothing. It is cleared on each call, and each call drains
    // the queue, so it returns only the commands sent since the last call.
    static std::vector<int> kinds;
    kinds.clear();
    bridge_run_commands([](const bridge_cmd_t *c) { kinds.push_back(c->kind); });
    return kinds;
}

static void publish(bridge_state_t *s)
{
    bridge_publish(s);
}

TEST_F(Frame, TickRemembersTheFirstRequestsActsOnLaterOnesAndSendsLiteOnce)
{
    // The settings request is applied and saved: into the test's own state folder.
    bridge_attach();
    // Drains the commands from earlier steps, so the count of kind 35 below covers this test
    // alone.
    sent_kinds();
    static bridge_state_t s;
    memset(&s, 0, sizeof s);
    strcpy(s.state, "Idle");
    s.ai.show_seq = 5, s.ai.settings_seq = 7, s.ai.draft_seq = 2;
    publish(&s);
    // The first tick only records the sequence numbers already published, 5 and 7, and acts on
    // neither of them.
    f->Tick();
    EXPECT_EQ(f->show_seq, 5);
    EXPECT_EQ(f->settings_seq, 7);
    settle();
    EXPECT_TRUE(f->shows.empty()) << "a request pending before the window started is ignored";
    // Both numbers move past what the frame recorded, so this show request and this settings
    // request are taken.
    s.ai.show_seq = 6, s.ai.settings_seq = 8;
    strcpy(s.ai.show, "window:settings");
    publish(&s);
    f->Tick();
    settle();
    ASSERT_EQ(f->shows.size(), 1u);
    EXPECT_EQ(f->shows[0], "window:settings");
    EXPECT_EQ(f->settings_seq, 8) << "a settings request is taken while the settings window is closed";
    publish(&s);
    f->Tick();
    settle();
    EXPECT_EQ(f->shows.size(), 1u) << "the same show number once";
    std::vector<int> kinds = sent_kinds();
    EXPECT_EQ(std::count(kinds.begin(), kinds.end(), 35), 1) << "lite goes out until the setting changes, once";
}

TEST_F(Frame, CheckRunErrorsMarkTheListingAndLeavingItClearsThemOnce)
{
    bridge_attach();
    listing_program(f->dock_listing, "G0\nG0\nG0\nG0\nG0\nG0\nG0\nG0\nG0\nG0\n");
    static bridge_state_t s;
    memset(&s, 0, sizeof s);
    s.job.checkrun = 1;
    s.job.n_err = 3;
    for (int i = 0; i < 3; i++) s.job.err_line[i] = 4 * i + 1, s.job.err_code[i] = 20;
    publish(&s);
    f->Tick();
    EXPECT_EQ(listing_error_marks(f->dock_listing), 3);
    for (int line : {1, 5, 9}) EXPECT_TRUE(f->dock_listing->MarkerGet(line - 1) & (1 << 2)) << line;
    // When checkrun drops to 0, the next tick clears all three marks.
    s.job.checkrun = 0;
    publish(&s);
    f->Tick();
    EXPECT_EQ(listing_error_marks(f->dock_listing), 0);
    // The two ticks that follow still see checkrun at 0; the mark survives them, which shows the
    // clearing happens only on the change.
    f->dock_listing->MarkerAdd(0, 2);   // a mark the next clearing would remove
    publish(&s);
    f->Tick();
    f->Tick();
    EXPECT_EQ(listing_error_marks(f->dock_listing), 1) << "cleared once";
}

static std::vector<std::string> tick_steps;

static void log_tick_step(const char *step, int n)
{
    // A count of 1 adds nothing: ("line", 1) gives "line" and ("curves", 256) gives "curves 256".
    tick_steps.push_back(n == 1 ? std::string(step) : std::string(step) + " " + std::to_string(n));
}

TEST_F(Frame, TickHandsTheNewsOnInItsOrderAndTakesEachOnce)
{
    bridge_attach();
    f->Tick();   // the tool runner's first result number is taken here
    tick_steps.clear();
    f->tick_log = log_tick_step;
    static bridge_state_t s;
    memset(&s, 0, sizeof s);
    strcpy(s.state, "Idle");
    bridge_publish(&s);
    bridge_program(1, 7, "part.nc", "G0 X1\nG1 X2 F100\n");
    bridge_line("ok");
    bridge_line("[MSG:Pgm End]");
    bridge_pline_t rows[3] = {};
    bridge_profile_t p = {};
    p.version = 1, p.prog = 7, p.complete = 1, p.max_line = 2, p.total = 1.5, p.lines = rows;
    bridge_profile(&p);
    bridge_lobes_t lobes = {};
    bridge_lobes(&lobes);
    curve_row_t row = {};
    // 300 rows with a rising v[0], which one tick hands on as 256 and then 44.
    for (int i = 0; i < 300; i++) row.v[0] = i * 0.01, bridge_curve(&row);
    bridge_curve_patch(0.5, 2.0);
    f->Tick();
    // The order in which the news is handed on: one step per kind and one per line, with views
    // last on every tick.
    EXPECT_EQ(tick_steps, (std::vector<std::string>{"state", "program", "line", "line", "profile", "lobes",
                                                     "curves 256", "curves 44", "patches", "views"}));
    tick_steps.clear();
    f->Tick();
    EXPECT_EQ(tick_steps, (std::vector<std::string>{"views"})) << "nothing is handed on twice";
    f->tick_log = nullptr;
}

TEST_F(Frame, EveryWaitingCurveRowReachesTheCurvesView)
{
    bridge_attach();
    curve_row_t row = {};
    int before = f->curves_view->count;
    // All 300 rows must arrive in a single tick, even though they are handed on in batches of 256
    // and 44, as the previous test shows.
    for (int i = 0; i < 300; i++) row.v[0] = 1000 + i, bridge_curve(&row);
    f->Tick();
    EXPECT_EQ(f->curves_view->count, before + 300);
    EXPECT_EQ(f->curves_view->at(1, 1299), 0.0f);
}

TEST_F(Frame, AnOutlineClickShowsItsLineInTheDockListing)
{
    // The shared outline is changed in place through const_cast and put back at the end, so later
    // tests see it as it was.
    sm_outline_t &o = *const_cast<sm_outline_t *>(sm_outline());
    sm_outline_t keep = o;
    o.row_count = 1;
    o.rows[0].first = 2;
    listing_program(f->dock_listing, "G0 X0\nG1 X1\nG1 X2\n");
    f->outline_view->Clicked(1700);
    EXPECT_EQ(f->dock_listing->GetSelectionStart(), f->dock_listing->PositionFromLine(1));
    EXPECT_EQ(f->dock_listing->GetSelectionEnd(), f->dock_listing->GetLineEndPosition(1));
    // Showing the clicked line turns following off, and the test turns it back on for the tests
    // that come after.
    EXPECT_FALSE(listing_follows());
    listing_set_follow(true);
    o = keep;
}

TEST_F(Frame, TheToolRunnerLogsToTheConsole)
{
    sgn_line("» runner line");
    EXPECT_EQ(last_logged(f->console_dock), "» runner line");
}

TEST_F(Frame, StepsViewOpensTheRestartWindowAndAPictureTheViewerOverTheFrame)
{
    panel_restart_open(f);
    RestartWindow *r = restart_window();
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->GetParent(), f);
    EXPECT_TRUE(r->IsShown());
    EXPECT_EQ(r->GetPosition(), f->GetPosition() + wxPoint(80, 80));

    char path[] = "/tmp/kr5-frame-picture-XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    // A 3 by 2 image is saved as PNG into the temporary file, and the PNG buffer is released with
    // free.
    img_t *im = img_new(3, 2, 0x336699);
    uint8_t *png = nullptr;
    size_t n = 0;
    ASSERT_TRUE(img_png(im, &png, &n));
    EXPECT_EQ(write(fd, png, n), (ssize_t)n);
    close(fd);
    free(png);
    img_free(im);
    // siv_open returns 1 when the viewer opens; its title is checked only after a frame tick.
    EXPECT_EQ(siv_open(path, "picture"), 1);
    PictureViewer *v = viewer_window();
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v->GetParent(), f);
    EXPECT_TRUE(v->IsShown());
    EXPECT_EQ(v->GetPosition(), f->GetPosition() + wxPoint(40, 40));
    f->Tick();
    EXPECT_EQ(v->GetTitle().utf8_string(), "picture");
    siv_end();
    remove(path);
}

TEST(GuiHooks, TwoAssertionsAreCountedAndTheFirstKept)
{
    asserts = 0;
    assert_first[0] = 0;
    // The first message is kept as "wx assert file:line function: condition message"; the second
    // call only raises the count.
    on_assert("a.cpp", 10, "f", "x > 0", "first");
    on_assert("b.cpp", 20, "g", "y", "second");
    EXPECT_EQ(asserts, 2);
    EXPECT_STREQ(assert_first, "wx assert a.cpp:10 f: x > 0 first");
}

TEST(GuiHooks, NewsBeforeTheWindowIsAliveOnlySetsTheFlag)
{
    // With alive false and news starting at 0, on_news must only set news to 1.
    alive = false;
    news = 0;
    on_news();
    EXPECT_EQ(news.load(), 1);
}
