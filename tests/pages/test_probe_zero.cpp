// The set-zero dialog over a corner the probing model found: its texts, the check boxes that
// choose the axes and rebuild the line, OK and Cancel, the active work system, no dialog without
// a result, and once with the keyboard through xdotool. Each test drives the modal dialog from a
// call queued before it opens, and closes it if the test did not, so nothing waits forever.
#include "probe_env.h"

#include <functional>

#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/dialog.h>
#include <wx/stattext.h>

#include "pages/probe_zero.h"
#include "ui/bridge.h"

namespace {

// Drives the set-zero dialog that zero_dialog opens modally. with_dialog queues a CallAfter that
// runs inside the modal loop, finds the dialog among the top-level windows by its name "dialog",
// sorts its check boxes, static texts and OK/Cancel buttons into a ZeroView by type or id, and
// runs the test's code on it. tick and press send the command events a click would, so the
// dialog's own handlers rebuild the G10 line and close the window. sent drains the bridge's
// command queue, so each test reads only what its own dialog queued. SetUp drains it once and
// installs a G54 corner result.
struct ZeroView {
    wxDialog *dialog = nullptr;
    std::vector<wxCheckBox *> axes;
    std::vector<wxStaticText *> texts;   // what, the line, the help
    wxButton *ok = nullptr, *cancel = nullptr;

    // line() is the second static text. "?" comes back when there are fewer than two, so a dialog
    // with missing texts fails the comparisons instead of indexing past the end.
    wxString line() const { return texts.size() > 1 ? texts[1]->GetLabelText() : wxString("?"); }
};

ZeroView open_dialog(void)
{
    ZeroView v;
    for (wxWindow *w : wxTopLevelWindows) {
        auto *d = dynamic_cast<wxDialog *>(w);
        // If several modal dialogs carry the name, the last one listed wins.
        if (d && d->IsModal() && d->GetName() == "dialog") v.dialog = d;
    }
    if (!v.dialog) return v;
    for (wxWindow *c : v.dialog->GetChildren()) {
        // Children are taken in creation order, so axes[0..2] are X, Y and Z as the dialog created
        // them.
        if (auto *b = dynamic_cast<wxCheckBox *>(c)) v.axes.push_back(b);
        else if (auto *t = dynamic_cast<wxStaticText *>(c)) v.texts.push_back(t);
        else if (c->GetId() == wxID_OK) v.ok = dynamic_cast<wxButton *>(c);
        else if (c->GetId() == wxID_CANCEL) v.cancel = dynamic_cast<wxButton *>(c);
    }
    return v;
}

void tick(wxCheckBox *box, bool on)
{
    // SetValue sends no event, so the checkbox event is built with its int set and processed on
    // the box's handler, as a user's click would be.
    box->SetValue(on);
    wxCommandEvent e(wxEVT_CHECKBOX, box->GetId());
    e.SetInt(on);
    e.SetEventObject(box);
    box->GetEventHandler()->ProcessEvent(e);
}

void press(wxButton *button)
{
    // The button event goes straight to the button's handler, which is how OK and Cancel end the
    // modal loop here.
    wxCommandEvent e(wxEVT_BUTTON, button->GetId());
    e.SetEventObject(button);
    button->GetEventHandler()->ProcessEvent(e);
}

struct ProbeZeroTest : ProbeTest {
    void SetUp() override
    {
        ProbeTest::SetUp();
        // Attaches the bridge, then calls sent() to throw away commands queued before this test.
        bridge_attach();
        sent();
        corner(0);
    }
    // A corner found at X 31.2, Y 18.4 in machine coordinates; `wcs` 0 is G54.
    void corner(int wcs)
    {
        spr_panel_t &m = model();
        m.stage = 2;
        m.can_zero = true;
        m.shadow = false;
        m.result_cycle = 1;
        // Z is NaN because a corner finds only X and Y, which is why the dialog disables the Z
        // box.
        m.found[0] = 31.2, m.found[1] = 18.4, m.found[2] = NAN;
        m.g92[0] = m.g92[1] = m.g92[2] = 0;
        m.tlo = 0;
        // wcs 0 gives G54 and P1; wcs 1 gives G55 and P2.
        m.wcs = wcs;
        m.zero_ready = false;
    }
    // The lines queued for the twin since the last call.
    static std::vector<std::string> sent(void)
    {
        // The callback captures nothing, so the lines gather in a static that is cleared on each
        // call and returned as a copy.
        static std::vector<std::string> lines;
        lines.clear();
        bridge_run_commands([](const bridge_cmd_t *c) {
            // Each entry is the command's kind as a number, a space, then its text, e.g. "0 G10 L2
            // P1 Y18.4".
            lines.push_back(std::to_string((int)c->kind) + " " + (c->text ? c->text : ""));
        });
        return lines;
    }
    // Opens the dialog and runs `drive` on it once it is up; whether a dialog came up.
    bool with_dialog(std::function<void(ZeroView &)> drive)
    {
        bool seen = false;
        // The queued call runs once zero_dialog's modal loop is pumping. If no dialog opens, it
        // runs later in settle, finds none, and seen stays false.
        wxTheApp->CallAfter([&] {
            ZeroView v = open_dialog();
            if (!v.dialog) return;
            seen = true;
            drive(v);
            // Ends the modal loop if the test left it open, so zero_dialog returns and the test
            // cannot hang.
            if (v.dialog->IsModal()) {
                ADD_FAILURE() << "the dialog was still open";
                v.dialog->EndModal(wxID_CANCEL);
            }
        });
        zero_dialog(top);
        settle();
        return seen;
    }
};

TEST_F(ProbeZeroTest, CornerAxesChooseTheLineAndOkSendsIt)
{
    bool opened = with_dialog([](ZeroView &v) {
        EXPECT_EQ(v.dialog->GetTitle(), "Set as the G54 zero?");
        ASSERT_EQ(v.axes.size(), 3u);
        ASSERT_EQ(v.texts.size(), 3u);
        ASSERT_TRUE(v.ok && v.cancel);
        EXPECT_TRUE(v.texts[0]->GetLabel().StartsWith("The corner found becomes G54's zero"));
        struct {
            const char *label;
            bool on, enabled;
        } want[3] = {{"X = 0", true, true}, {"Y = 0", true, true}, {"Z (Corner gives no Z)", false, false}};
        for (int a = 0; a < 3; a++) {
            EXPECT_EQ(v.axes[a]->GetLabelText(), want[a].label);
            EXPECT_EQ(v.axes[a]->GetValue(), want[a].on) << a;
            EXPECT_EQ(v.axes[a]->IsEnabled(), want[a].enabled) << a;
        }
        // Both found values go in: P1 selects G54, X31.2 and Y18.4 are the corner.
        EXPECT_EQ(v.line(), "G10 L2 P1 X31.2 Y18.4");
        EXPECT_EQ(v.ok->GetLabel(), "Set as the G54 zero");
        EXPECT_TRUE(v.ok->IsEnabled());

        tick(v.axes[0], false);
        EXPECT_EQ(v.line(), "G10 L2 P1 Y18.4");
        tick(v.axes[1], false);
        // With no axis ticked the line is empty and OK turns off.
        EXPECT_EQ(v.line(), "");
        EXPECT_FALSE(v.ok->IsEnabled()) << "nothing to confirm";
        tick(v.axes[1], true);
        EXPECT_EQ(v.line(), "G10 L2 P1 Y18.4");
        EXPECT_TRUE(v.ok->IsEnabled());
        press(v.ok);
    });
    ASSERT_TRUE(opened);
    // Exactly one kind-0 command, and the log shows the same line prefixed with "» ".
    EXPECT_EQ(sent(), std::vector<std::string>{"0 G10 L2 P1 Y18.4"}) << "exactly the line shown";
    EXPECT_EQ(pr_log, std::vector<std::string>{"» G10 L2 P1 Y18.4"});
}

TEST_F(ProbeZeroTest, CancelSendsNothingAndKeepsTheChoice)
{
    ASSERT_TRUE(with_dialog([](ZeroView &v) {
        ASSERT_EQ(v.axes.size(), 3u);
        tick(v.axes[0], false);
        press(v.cancel);
    }));
    EXPECT_TRUE(sent().empty());
    EXPECT_TRUE(pr_log.empty());
    ASSERT_TRUE(with_dialog([](ZeroView &v) {
        ASSERT_EQ(v.axes.size(), 3u);
        // The unticked X from the cancelled opening is still unticked when the dialog opens again.
        EXPECT_FALSE(v.axes[0]->GetValue()) << "the choice made before";
        EXPECT_EQ(v.line(), "G10 L2 P1 Y18.4");
        v.dialog->EndModal(wxID_CANCEL);
    }));
    EXPECT_TRUE(sent().empty());
}

TEST_F(ProbeZeroTest, TitleAndButtonNameTheActiveWorkSystem)
{
    corner(1);
    ASSERT_TRUE(with_dialog([](ZeroView &v) {
        EXPECT_EQ(v.dialog->GetTitle(), "Set as the G55 zero?");
        ASSERT_TRUE(v.ok);
        EXPECT_EQ(v.ok->GetLabel(), "Set as the G55 zero");
        EXPECT_EQ(v.line(), "G10 L2 P2 X31.2 Y18.4");
        press(v.ok);
    }));
    EXPECT_EQ(sent(), std::vector<std::string>{"0 G10 L2 P2 X31.2 Y18.4"});
}

TEST_F(ProbeZeroTest, NoResultNoDialog)
{
    // Only stage 2 with can_zero set opens a dialog. Stages 0, 1 and 3, or can_zero false, return
    // without one.
    for (int stage : {0, 1, 3}) {
        model().stage = stage;
        EXPECT_FALSE(with_dialog([](ZeroView &) {})) << stage;
    }
    model().stage = 2;
    model().can_zero = false;
    EXPECT_FALSE(with_dialog([](ZeroView &) {}));
    EXPECT_TRUE(sent().empty());
}

TEST_F(ProbeZeroTest, InShadowModeOkClosesAndNothingIsSent)
{
    model().shadow = true;
    // In shadow mode OK still closes the dialog, but nothing reaches the bridge or the log.
    ASSERT_TRUE(with_dialog([](ZeroView &v) { press(v.ok); }));
    EXPECT_TRUE(sent().empty());
    EXPECT_TRUE(pr_log.empty());
}

TEST_F(ProbeZeroTest, SpaceOnACheckBoxAndReturnOnOkThroughXdotool)
{
    ASSERT_TRUE(with_dialog([](ZeroView &v) {
        // xdotool needs the X window id, so this waits until the dialog is on screen and has one
        // before focusing it.
        ASSERT_TRUE(pump(3000, [&v] { return v.dialog->IsShownOnScreen() && su_xid(v.dialog); }));
        sh("xdotool windowfocus --sync " + std::to_string(su_xid(v.dialog)));
        v.axes[0]->SetFocus();
        ASSERT_TRUE(pump(3000, [&v] { return wxWindow::FindFocus() == v.axes[0]; }));
        sh("xdotool key space");
        EXPECT_TRUE(pump(3000, [&v] { return !v.axes[0]->GetValue(); })) << "space unticks X";
        EXPECT_EQ(v.line(), "G10 L2 P1 Y18.4");
        v.ok->SetFocus();
        ASSERT_TRUE(pump(3000, [&v] { return wxWindow::FindFocus() == v.ok; }));
        sh("xdotool key Return");
        EXPECT_TRUE(pump(3000, [&v] { return !v.dialog->IsModal(); })) << "Return confirms";
    }));
    EXPECT_EQ(sent(), std::vector<std::string>{"0 G10 L2 P1 Y18.4"});
}

}  // namespace
