// The restart window on a private Xvfb over the studio model's restart view, with the twin's
// answer put into the bridge by hand and a stand-in for the background tool runner; its place
// and focus under a window manager (openbox).
#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <string>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include <wx/button.h>
#include <wx/display.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

#include "fake_main.h"
#include "studio/sgn.h"
#include "studio/studio_info.h"
#include "support_ui/restart_window.h"
#include "ui/bridge.h"

namespace {

// Static hooks that SetUp installs as sm_runner. start counts its calls and keeps the completion
// callback, so a test ends a trial itself by calling runner::done. busy reports busy_now, which
// lets a test flip the runner between busy and idle without starting anything.
struct runner {
    static inline bool busy_now;
    static inline int starts;
    static inline sgn_done_fn done;
    // Ignores both strings and the last argument and always reports that the start succeeded.
    static bool start(const char *, const char *, sgn_done_fn d, uintptr_t)
    {
        starts++;
        done = d;
        return true;
    }
    static bool busy(void) { return busy_now; }
};

// The lines the window asked the twin to work the restart out for.
std::vector<int> previews_asked(void)
{
    // The static vector is cleared first, so the result holds only what this one call collects.
    // The tests count on a second call not returning the same commands again: SetUp calls this
    // once and drops the result so that earlier requests are not counted.
    static std::vector<int> lines;
    lines.clear();
    bridge_run_commands([](const bridge_cmd_t *c) {
        // Only commands of kind 30 are kept, and each one's value is narrowed to int as the line
        // asked for.
        if (c->kind == 30) lines.push_back((int)c->value);
    });
    return lines;
}

std::string label(wxWindow *w) { return w->GetLabel().utf8_string(); }

} // namespace

// Each case gets a fresh fake_main. The runner hooks are swapped in SetUp and put back in
// TearDown, so no other test sees them.
struct RestartWin : testing::Test {
    fake_main m;
    void SetUp() override
    {
        // The bridge is attached once for the process; later cases reuse it.
        if (!bridge_attached()) bridge_attach();
        previews_asked();
        runner::busy_now = false;
        runner::starts = 0;
        // Both counters are reset before the hooks go in, so each case starts idle with zero
        // starts.
        sm_runner = {runner::start, runner::busy};
    }
    void TearDown() override
    {
        // Closing the main window must take the restart window with it, which the next check
        // confirms.
        m.close();
        EXPECT_EQ(restart_window(), nullptr) << "the window goes with the main window";
        // Leaves the model without a program or a trial for the next case.
        if (sm_restart_view()->trying && runner::done) runner::done(0, nullptr, "ended");
        // Restores the sgn_tool_start and sgn_tool_busy pair that the other tests expect.
        sm_runner = {sgn_tool_start, sgn_tool_busy};
    }
    // The twin's answer to the preview.
    static void answer(const char *program, const char *note, int line)
    {
        // The order matters. The answer goes into the bridge, sm_restart_take moves it into the
        // model, and restart_sync copies the model into the window. Without the last step the
        // window would still show the old program.
        bridge_restart(program, note, line);
        sm_restart_take();
        restart_sync();
    }
};

TEST_F(RestartWin, WithoutAStopLineAsksForLineZeroAndHidesTheHeadline)
{
    m.open(false);
    restart_open(m.frame());
    RestartWindow *w = restart_window();
    ASSERT_NE(w, nullptr);
    // Lets pending layout and show events run before sizes and visibility are read.
    settle();
    EXPECT_EQ(previews_asked(), std::vector<int>{0});
    EXPECT_TRUE(w->IsShown());
    EXPECT_FALSE(w->headline->IsShown());
    EXPECT_EQ(w->GetTitle().utf8_string(), "Preview the start");
    EXPECT_EQ(label(w->status), "Working the restart out…");
    EXPECT_EQ(w->program->GetValue(), "");
    EXPECT_FALSE(w->try_button->IsEnabled()) << "no program yet";
    EXPECT_EQ(label(w->try_button), "Try on a copy");
    EXPECT_EQ(label(w->close_button), "Close");
    EXPECT_EQ(w->close_button->GetId(), wxID_CANCEL);
    // The window may open larger than its minimum but never smaller than 480 by 360.
    EXPECT_GE(w->GetSize().x, 480);
    EXPECT_GE(w->GetSize().y, 360);
    EXPECT_EQ(w->GetMinSize(), wxSize(480, 360));
}

TEST_F(RestartWin, OpeningTwiceAsksTwiceAndKeepsOneWindow)
{
    m.open(false);
    restart_open(m.frame());
    RestartWindow *first = restart_window();
    restart_open(m.frame());
    EXPECT_EQ(restart_window(), first);
    EXPECT_EQ(previews_asked(), (std::vector<int>{0, 0}));
    int windows = 0;
    // Counts RestartWindow instances among all top-level windows, to check that the second open
    // did not make another one.
    for (wxWindow *t : wxTopLevelWindows) windows += dynamic_cast<RestartWindow *>(t) != nullptr;
    EXPECT_EQ(windows, 1);
    // With no main window restart_open neither asks for a preview nor shows anything.
    restart_open(nullptr);
    EXPECT_TRUE(previews_asked().empty()) << "nothing without a main window";
}

TEST_F(RestartWin, ProgramShowsAndTheTryIsDisabledWhileATrialRunsOrTheRunnerIsBusy)
{
    m.open(false);
    restart_open(m.frame());
    RestartWindow *w = restart_window();
    ASSERT_NE(w, nullptr);
    answer("G53 G0 Z-1\nG0 X1", "From line 55 with the spindle on first;", 55);
    EXPECT_EQ(w->program->GetValue().utf8_string(), "G53 G0 Z-1\nG0 X1");
    // The expected explanation drops the trailing semicolon that the note was given.
    EXPECT_EQ(label(w->explanation), "From line 55 with the spindle on first");
    EXPECT_EQ(label(w->status), "It starts at line 55");
    EXPECT_TRUE(w->try_button->IsEnabled());

    // The runner busy with another call, then idle again: the model's revision does not move.
    runner::busy_now = true;
    // restart_sync re-reads the runner's busy flag even when the model has not changed, and that
    // flag alone disables the button.
    restart_sync();
    EXPECT_FALSE(w->try_button->IsEnabled());
    runner::busy_now = false;
    restart_sync();
    EXPECT_TRUE(w->try_button->IsEnabled()) << "enabled again once the runner is idle";

    // The click is built and dispatched by hand, so the button's handler runs at once without an X
    // round trip.
    wxCommandEvent click(wxEVT_BUTTON, w->try_button->GetId());
    click.SetEventObject(w->try_button);
    w->try_button->ProcessWindowEvent(click);
    EXPECT_EQ(runner::starts, 1);
    EXPECT_EQ(label(w->status), "Running on a copy…");
    EXPECT_FALSE(w->try_button->IsEnabled());

    // Closing hides the window; the trial goes on and its result shows at the next opening.
    wxCommandEvent close(wxEVT_BUTTON, wxID_CANCEL);
    close.SetEventObject(w->close_button);
    w->close_button->ProcessWindowEvent(close);
    EXPECT_FALSE(w->IsShown());
    EXPECT_TRUE(sm_restart_view()->trying);
    // Finishes the trial while the window is hidden. Close then returns false, because closing
    // only hides the window and never destroys it.
    runner::done(0, nullptr, "the tool timed out");
    EXPECT_FALSE(w->Close()) << "the close box only hides";
    // Reopening sends a new request, and the new answer replaces the program left from before.
    restart_open(m.frame());
    answer("G0 X1", "", 55);
    EXPECT_EQ(w->program->GetValue().utf8_string(), "G0 X1");
    EXPECT_EQ(label(w->status), "It starts at line 55");

    // A real key press through X: the window is focused first, and Escape must then reach its
    // handler.
    sh("xdotool windowfocus --sync " + std::to_string(xid_of(w)) + " key Escape");
    pump(2000, [w] { return !w->IsShown(); });
    EXPECT_FALSE(w->IsShown()) << "Escape hides it";
}

// ---- under a window manager ------------------------------------------------------------------------

namespace {

// Treats an EWMH window manager as present when the root window carries the
// _NET_SUPPORTING_WM_CHECK property. One item is read from offset 0, and the result is true only
// if the property exists with a non-zero length. The buffer is freed either way.
bool wm_running(void)
{
    GdkAtom type;
    gint format = 0, length = 0;
    guchar *data = nullptr;
    // gdk_property_get is deprecated, so the warning is silenced for this one call.
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    gboolean got = gdk_property_get(gdk_get_default_root_window(),
                                    gdk_atom_intern_static_string("_NET_SUPPORTING_WM_CHECK"),
                                    GDK_NONE, 0, 1, FALSE, &type, &format, &length, &data);
    G_GNUC_END_IGNORE_DEPRECATIONS
    g_free(data);
    return got && length > 0;
}

// In the child, PR_SET_PDEATHSIG makes openbox get SIGTERM if the test process dies, and stdout
// and stderr are sent to /dev/null. If exec fails, the child exits with 127, which the caller sees
// as an early exit.
pid_t start_wm(void)
{
    pid_t pid = fork();
    if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        int null = open("/dev/null", O_RDWR);
        dup2(null, 1);
        dup2(null, 2);
        execlp("openbox", "openbox", "--sm-disable", (char *)nullptr);
        _exit(127);
    }
    return pid;
}

void stop_wm(pid_t wm)
{
    // Kills and reaps the process only when the fork gave a real pid. It then waits up to 3
    // seconds for the property to go, so the next case does not see a manager that is stopping.
    if (wm > 0 && kill(wm, SIGTERM) == 0) waitpid(wm, nullptr, 0);
    pump(3000, [] { return !wm_running(); });
}

} // namespace

TEST_F(RestartWin, UnderOpenboxOpensBesideTheFrameAndInTheSelfTestCentredWithoutFocus)
{
    pid_t wm = start_wm();
    // Stops waiting early if the child has already exited, for example because openbox could not
    // be executed.
    auto started = [wm] { return wm_running() || waitpid(wm, nullptr, WNOHANG) == wm; };
    // A child that exited also ends the wait, so the property is checked once more to tell a
    // running manager from a failed one.
    bool up = wm > 0 && pump(15000, started) && wm_running();
    if (!up) {
        stop_wm(wm);
        GTEST_SKIP() << "no window manager (openbox) here";
    }
    // The same steps run twice: once as a normal user window and once in the self-test.
    for (bool self_test : {false, true}) {
        SCOPED_TRACE(self_test ? "self-test" : "user");
        m.open(self_test, wxPoint(100, 70));
        // Waits for the main window to be activated, so the focus checks below compare against a
        // settled state.
        pump(3000, [&] { return m.top->IsActive(); });
        restart_open(m.frame());
        RestartWindow *w = restart_window();
        ASSERT_NE(w, nullptr);
        pump(3000, [w] { return w->IsShownOnScreen(); });
        settle();
        wxRect r = w->GetRect();
        if (!self_test) {
            // Beside the frame means 80 pixels right of and below the main window's position. The
            // 2-pixel slack allows for the window manager's placement.
            wxPoint want = m.top->GetPosition() + wxPoint(80, 80);
            EXPECT_NEAR(r.x, want.x, 2);
            EXPECT_NEAR(r.y, want.y, 2);
            EXPECT_TRUE(pump(3000, [w] { return w->IsActive(); })) << "shown and raised";
        } else {
            // In the self-test the window is centred on display 0, not on the main window.
            wxRect screen = wxDisplay(0u).GetGeometry();
            EXPECT_NEAR(r.x + r.width / 2, screen.width / 2, 2);
            EXPECT_NEAR(r.y + r.height / 2, screen.height / 2, 2);
            // The predicate is always false, so this is a plain half-second wait that gives a
            // focus change time to happen if it is going to.
            pump(500, [] { return false; });
            EXPECT_FALSE(w->IsActive()) << "the self-test's window takes no focus";
            // The main window must still hold X focus, as reported by xdotool.
            EXPECT_EQ(sh("xdotool getactivewindow"), std::to_string(xid_of(m.top)));
        }
        m.close();
    }
    stop_wm(wm);
}
