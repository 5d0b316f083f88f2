// The AI activity window over the activity model, which asks the tests' own twin host
// (tests/studio/sac_host.cpp) in a private state folder; buttons pressed and keys sent as the
// toolkit's events, the stop-host question answered by a modal-dialog hook.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/frame.h>
#include <wx/modalhook.h>
#include <wx/msgdlg.h>
#include <wx/stattext.h>

#include "foundation/i18n.h"
#include "foundation/plat.h"
#include "pages/activity.h"
#include "pages/pages.h"
#include "sac_host.h"
#include "studio/studio_aiact.h"
#include "widgets/fonts.h"
#include "widgets/studio_port.h"
#include "widgets/tokens.h"
#include "wx_env.h"

namespace {

// The state folder (host.json, settings) every test shares, set before anything reads it.
struct state_folder {
    std::string dir;
    state_folder()
    {
        char t[] = "/tmp/kr5-activity-XXXXXX";
        // mkdtemp replaces the XXXXXX in `t` in place and returns `t` itself, so the folder's name
        // is read back from `t`.
        dir = mkdtemp(t) ? t : "/tmp";
        // The third argument 1 overwrites any value already set. Because `folder` is a
        // namespace-scope object, it is built before any test runs, so the model reads its state
        // from here and not from the user's folder.
        setenv("FERROWVALE_STATE_DIR", dir.c_str(), 1);
    }
    // The `(void)!` discards system's result without the warning about an ignored return value.
    ~state_folder() { (void)!system(("rm -rf '" + dir + "'").c_str()); }
} folder;

// Takes the first ten characters of the ISO time as today's date. For "08:00:00" that gives the
// date followed by T08:00:00.000+00:00.
std::string today_at(const char *hms)
{
    char iso[48];
    plat_time_iso(iso, sizeof iso, plat_utc());
    return std::string(iso, 10) + "T" + hms + ".000+00:00";
}

// The host's status reply at the start of each test: three machines, two runs and one client.
// opened() waits for these counts, and the status line is checked for pid 4242.
std::string status_json(void)
{
    return "{\"pid\":4242,\"started\":\"" + today_at("08:00:00") +
           "\",\"connections\":2,\"idle_s\":5,\"idle_exit_s\":1800,\"http_port\":8766,"
           "\"pool\":{\"machines\":["
           "{\"name\":\"window\",\"kind\":\"window\",\"generation\":1,\"status\":\"Idle\",\"busy\":false},"
           "{\"name\":\"sandbox-a\",\"kind\":\"background\",\"generation\":3,\"status\":\"Run\",\"busy\":true},"
           "{\"name\":\"sandbox-b\",\"kind\":\"background\",\"generation\":1,\"status\":\"Idle\"}]"
           ",\"runs\":[{\"run\":\"r1\",\"program\":\"a.nc\",\"machine\":\"sandbox-a\",\"client\":\"Claude\",\"done\":true,"
           "\"lines\":1,\"lines_answered\":1,\"simulated_s\":0.5},"
           "{\"run\":\"r2\",\"program\":\"b.nc\",\"lines\":40,\"lines_answered\":12,\"simulated_s\":3.25}]},"
           "\"clients\":[{\"client\":\"Claude\",\"version\":\"1.0\",\"transport\":\"stdio\",\"calls\":3,\"running\":1}]}";
}

// Answers every modal dialog with `answer` and keeps what the message boxes asked.
struct Answer : wxModalDialogHook {
    // Cancel by default, so the stop-host question is declined unless a test sets OK.
    int answer = wxID_CANCEL;
    std::vector<std::pair<wxString, wxString>> asked;   // caption, message
    // Returning something other than wxID_NONE keeps wxWidgets from showing the dialog and makes
    // ShowModal return that value, so no window ever blocks the test.
    int Enter(wxDialog *dialog) override
    {
        // Only message boxes are recorded; any other dialog is answered but leaves no entry.
        if (auto *box = dynamic_cast<wxMessageDialog *>(dialog)) asked.emplace_back(box->GetCaption(), box->GetMessage());
        return answer;
    }
    void Exit(wxDialog *) override {}
};

// A substring match over every line the fake host received, so "quit" also matches a longer
// command that contains it.
bool sent(sac_fake_host *host, const char *what)
{
    std::vector<std::string> lines = sac_host_lines(host);
    return std::any_of(lines.begin(), lines.end(), [what](const std::string &l) { return l.find(what) != std::string::npos; });
}

struct Activity : testing::Test {
    // The fields are static because one window and one host serve the whole suite.
    static studio_vars vars;
    static wxFrame *top;
    static sac_fake_host *host;
    // The vars record's address is the frame handle, and the vars hook below casts it back.
    static StudioFrame *frame() { return reinterpret_cast<StudioFrame *>(&vars); }

    static void SetUpTestSuite()
    {
        tokens_set(false);
        // The host is started before ai_start so the model has a host to reach from the first test
        // on.
        host = sac_host_start();
        top = new wxFrame(nullptr, wxID_ANY, "main", wxDefaultPosition, wxSize(600, 300));
        studio_hook.vars = [](StudioFrame *f) { return reinterpret_cast<studio_vars *>(f); };
        studio_hook.top = [](StudioFrame *) { return (wxTopLevelWindow *)top; };
        top->Show();
        ai_start(frame(), nullptr, false);
    }
    static void TearDownTestSuite()
    {
        ai_end();
        // The window's parent goes last; ai_end has already run.
        top->Destroy();   // the activity window goes with its parent
        settle();
        // Once the parent is destroyed and the events have run, no activity window may be left.
        EXPECT_EQ(activity_window(), nullptr);
        studio_hook = {};
        sac_host_stop(host);
    }
    // Resets the shared host for each test. It sets the standard reply and no delay, and forgets
    // the received lines so that sent() sees only this test's traffic.
    void SetUp() override
    {
        ASSERT_NE(host, nullptr);
        sac_host_status(host, status_json());
        sac_host_delay(host, 0);
        sac_host_forget(host);
    }
    void TearDown() override
    {
        // The window outlives each test. Hiding it, and not destroying it, is why a later
        // activity_open finds the same window.
        if (activity_window()) activity_window()->Conceal();
        settle();
    }
    // Opens the window and waits for the host's answer to reach the lists.
    ActivityWindow *opened()
    {
        activity_open(frame());
        ActivityWindow *w = activity_window();
        EXPECT_NE(w, nullptr);
        if (!w) return nullptr;
        // Waits up to 5 s, because the lists fill only after the host answers. The counts 3 and 1
        // are the machines and clients in status_json.
        EXPECT_TRUE(pump(5000, [w] { return w->lists[SAC_MACHINES]->GetItemCount() == 3 && w->lists[SAC_CLIENTS]->GetItemCount() == 1; }))
            << "the host's answer did not show";
        return w;
    }
    // Button indices as the tests use them: 0 stops the selected run, 2 closes a machine, 3 stops
    // the host, 4 starts it and 5 refreshes.
    static void press(ActivityWindow *w, int button)
    {
        wxCommandEvent e(wxEVT_BUTTON, w->buttons[button]->GetId());
        e.SetEventObject(w->buttons[button]);
        w->buttons[button]->ProcessWindowEvent(e);
    }
    static void key(ActivityWindow *w, int code)
    {
        // A char-hook event goes to the window itself, as the toolkit sends keys to the top level
        // before the focused control.
        wxKeyEvent e(wxEVT_CHAR_HOOK);
        e.m_keyCode = code;
        e.SetEventObject(w);
        w->ProcessWindowEvent(e);
    }
    static void select(ActivityWindow *w, int table, int row)
    {
        // Selects the row directly, without a click.
        w->lists[table]->SetItemState(row, wxLIST_STATE_SELECTED, wxLIST_STATE_SELECTED);
    }
};
studio_vars Activity::vars;
wxFrame *Activity::top;
sac_fake_host *Activity::host;

TEST_F(Activity, ListsShowTheModelsRows)
{
    ActivityWindow *w = opened();
    ASSERT_TRUE(w);
    EXPECT_TRUE(w->IsShown());
    EXPECT_EQ(w->GetParent(), top);
    // The window's size is fixed at 1100 by 760, whatever the size of its parent.
    EXPECT_EQ(w->GetSize(), wxSize(1100, 760));
    EXPECT_EQ(w->GetTitle(), U(sac_text(0)));
    EXPECT_EQ(w->lists[SAC_RUNS]->GetItemCount(), 2);
    // Each of the three tables must match the model's own header, column titles and every cell.
    for (int t = 0; t < 3; t++) {
        ASSERT_EQ(w->lists[t]->GetColumnCount(), sac_columns(t));
        wxListItem head;
        head.SetMask(wxLIST_MASK_TEXT);
        ASSERT_TRUE(w->lists[t]->GetColumn(0, head));
        EXPECT_EQ(head.GetText(), U(sac_column(t, 0)));
        EXPECT_EQ(w->heads[t]->GetLabelText(), U(sac_text(2 + t)));
        for (int r = 0; r < sac_rows(t); r++)
            for (int c = 0; c < sac_columns(t); c++)
                EXPECT_EQ(w->lists[t]->GetItemText(r, c), U(sac_cell(t, r, c))) << "table " << t << " row " << r << " column " << c;
    }
    // 4242 is the pid in status_json.
    EXPECT_NE(w->status->GetLabelText().Find("process 4242"), wxNOT_FOUND) << w->status->GetLabelText();
    EXPECT_EQ(w->message->GetForegroundColour(), wxColour(74, 87, 100));
    EXPECT_FALSE(w->buttons[4]->IsEnabled()) << "the host runs: nothing to start";
    EXPECT_TRUE(w->buttons[3]->IsEnabled());
    EXPECT_EQ(w->buttons[5]->GetLabel(), "Refresh");
}

TEST_F(Activity, RefusalsShowInTheMessageLine)
{
    ActivityWindow *w = opened();
    ASSERT_TRUE(w);
    // No run is selected, so the message line gives a refusal.
    press(w, 1);
    EXPECT_EQ(w->message->GetLabelText(), "First select a row under \"Runs\"");
    select(w, SAC_MACHINES, sac_row_of(SAC_MACHINES, "window"));
    // Forgetting the lines here means the check below sees only what the close button might send.
    sac_host_forget(host);
    press(w, 2);
    EXPECT_EQ(w->message->GetLabelText(), "\"window\" is the machine in your window; it cannot be closed from here");
    // Runs pending events so anything sent reaches the host before the check.
    settle();
    EXPECT_FALSE(sent(host, "close_machine"));

    // A selected run is what the button acts on.
    select(w, SAC_RUNS, 1);
    press(w, 0);
    EXPECT_EQ(w->message->GetLabelText(), "Asked the host to stop the selected run");
    // Row 1 of the runs is r2 in status_json. The ask goes out asynchronously, so the test pumps
    // until it arrives.
    EXPECT_TRUE(pump(5000, [] { return sent(host, "{\"cmd\":\"stop_run\",\"run\":\"r2\"}"); }));
}

TEST_F(Activity, StopHostAsksFirst)
{
    ActivityWindow *w = opened();
    ASSERT_TRUE(w);
    Answer hook;
    // From here on, every modal dialog is answered by the hook.
    hook.Register();
    press(w, 3);
    // Exactly one question per press, with the caption and text taken from the model's texts 5 and
    // 6.
    ASSERT_EQ(hook.asked.size(), 1u);
    EXPECT_EQ(hook.asked[0].first, U(sac_text(5)));
    EXPECT_EQ(hook.asked[0].second, U(sac_text(6)));
    settle();
    EXPECT_FALSE(sent(host, "quit")) << "cancelled: nothing is sent";

    hook.answer = wxID_OK;
    press(w, 3);
    // Answered OK, the host is sent the quit command.
    EXPECT_TRUE(pump(5000, [] { return sent(host, "\"cmd\":\"quit\""); }));

    // The self-test stops the host without a question.
    hook.answer = wxID_CANCEL;
    // self_test is set only around this one press.
    vars.self_test = true;
    sac_host_forget(host);
    press(w, 3);
    vars.self_test = false;
    hook.Unregister();
    // Two questions: the cancelled press and the OK press. The self-test press added none.
    EXPECT_EQ(hook.asked.size(), 2u);
    EXPECT_TRUE(pump(5000, [] { return sent(host, "\"cmd\":\"quit\""); }));
}

TEST_F(Activity, EscapeHidesAndStopsAskingUntilOpenedAgain)
{
    ActivityWindow *w = opened();
    ASSERT_TRUE(w);
    // An ordinary key is not consumed, so the window stays shown.
    key(w, 'A');
    EXPECT_TRUE(w->IsShown()) << "other keys go on to the controls";
    key(w, WXK_ESCAPE);
    EXPECT_FALSE(w->IsShown());
    // Hiding also stops the timer that drives the periodic asks.
    EXPECT_FALSE(w->timer.IsRunning());
    pump(200, [] { return false; });   // an ask already under way reaches the host
    sac_host_forget(host);
    pump(2400, [] { return false; });   // past the model's 2 s between asks
    EXPECT_FALSE(sent(host, "status")) << "hidden, the model is not asked";

    activity_open(frame());
    // Opening again reuses the hidden window rather than building a new one.
    EXPECT_EQ(activity_window(), w) << "the same window again";
    EXPECT_TRUE(w->IsShown());
    EXPECT_TRUE(pump(1000, [] { return sent(host, "status"); })) << "opening asks at once";

    // A close that may be refused only hides the window.
    w->Close();
    settle();
    EXPECT_EQ(activity_window(), w);
    EXPECT_FALSE(w->IsShown());
}

TEST_F(Activity, WakeWhileHiddenDoesNotTick)
{
    ActivityWindow *w = opened();
    ASSERT_TRUE(w);
    // A 0.3 s delay keeps the ask under way when the window is hidden.
    sac_host_delay(host, 0.3);
    // Refresh starts an ask at once.
    press(w, 5);
    EXPECT_TRUE(sac_view()->asking);
    key(w, WXK_ESCAPE);
    wxMilliSleep(800);   // the host has answered; the answer waits for a tick
    // A wake while hidden must not take the answer that is waiting.
    activity_wake();
    settle();
    EXPECT_TRUE(sac_view()->asking) << "nobody took the answer while hidden";

    activity_open(frame());
    // Opening ticks and takes the answer that was left waiting.
    EXPECT_TRUE(pump(2000, [] { return !sac_view()->asking; }));
    sac_host_delay(host, 0);
    // With the timer stopped, an answer that arrives can only be taken through the wake, which is
    // what this part checks.
    w->timer.Stop();
    sac_refresh();
    EXPECT_TRUE(pump(1000, [] { return !sac_view()->asking; })) << "shown, a wake ticks at once";
}

TEST_F(Activity, LanguageChangeRebuildsTheColumnsAndKeepsTheRows)
{
    ActivityWindow *w = opened();
    ASSERT_TRUE(w);
    // The German pack must load, or the label checks below would mean nothing.
    ASSERT_TRUE(i18n_select("de"));
    activity_relang();
    wxListItem head;
    head.SetMask(wxLIST_MASK_TEXT);
    ASSERT_TRUE(w->lists[SAC_RUNS]->GetColumn(0, head));
    EXPECT_EQ(head.GetText(), U(sac_column(SAC_RUNS, 0)));
    EXPECT_EQ(w->buttons[5]->GetLabel(), U(sac_button(5)));
    EXPECT_NE(w->buttons[5]->GetLabel(), "Refresh") << "the pack translates the buttons";
    EXPECT_EQ(w->lists[SAC_MACHINES]->GetItemCount(), 3);
    EXPECT_EQ(w->lists[SAC_RUNS]->GetItemCount(), 2);
    EXPECT_EQ(w->lists[SAC_CLIENTS]->GetItemCount(), 1);
    // English is restored for later tests, which expect "Refresh".
    i18n_select("en");
    activity_relang();
    EXPECT_EQ(w->buttons[5]->GetLabel(), "Refresh");
}

}  // namespace
