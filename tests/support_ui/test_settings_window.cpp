// The settings window on a private Xvfb over a private state folder: the indented audit rows, the
// About page, typing while the timer fires, OK that cannot save, Escape, the token on the real
// clipboard (xclip), the region names from the system's locale data, the assistant's requests and
// what an apply asks of the main window.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include <wx/checkbox.h>
#include <wx/choice.h>
#include <wx/listbox.h>
#include <wx/scrolwin.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

#include "fake_main.h"
#include "foundation/i18n.h"
#include "foundation/prefs.h"
#include "studio_support/studio_prefs.h"
#include "support_ui/settings_window.h"
#include "widgets/tokens.h"

namespace settings_test {

// Counts how often each main-window hook fires, and keeps every log line passed to the log hook.
struct frame_calls {
    int level = 0, appearance = 0, relang = 0;
    std::vector<std::string> log;
};
// The hooks set in open() capture nothing, so they reach the current case's counts through this
// pointer, which SetUp points at the fixture's member.
frame_calls *fc;

// Linear search of the window's controls by row number. Returns nullptr when no control has that
// row, as on the About page.
const SettingsWindow::Ctl *ctl_of(SettingsWindow *w, int row)
{
    for (const auto &c : w->controls)
        if (c.row == row) return &c;
    return nullptr;
}

// Reads the whole file. A file that cannot be opened gives an empty string.
std::string slurp(const std::string &path)
{
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

} // namespace settings_test
using namespace settings_test;

struct SettingsWin : testing::Test {
    fake_main m;
    frame_calls calls;
    std::string dir, file;
    void SetUp() override
    {
        // mkdtemp fills in the X's in place, so the template must be a writable array and not a
        // string literal.
        char tmpl[] = "/tmp/kr5-setwin-XXXXXX";
        dir = mkdtemp(tmpl);
        file = dir + "/settings.json";
        // The environment is changed before prefs_load, so the preferences are read from the empty
        // private folder and not from any earlier state.
        unsetenv("KR5TWIN_STATE_DIR");
        setenv("FERROWVALE_STATE_DIR", dir.c_str(), 1);
        // The programs' and the log's folders, which the hints and the About page make, stay out
        // of the home folder.
        setenv("FERROWVALE_WORKDIR", (dir + "/programs").c_str(), 1);
        setenv("FERROWVALE_LOGDIR", (dir + "/logs").c_str(), 1);
        prefs_load();
        // English is selected, so the label checks below compare against English text.
        i18n_init("en", false);
        fc = &calls;
        tokens_set(false);
        open(false);
    }
    // Opens the main window and then installs the four hooks, each of which only records into the
    // counts behind fc.
    void open(bool self_test)
    {
        m.open(self_test);
        studio_hook.log = [](const char *line) { fc->log.push_back(line); };
        studio_hook.level_changed = [](StudioFrame *) { fc->level++; };
        studio_hook.appearance = [](StudioFrame *) { fc->appearance++; };
        studio_hook.relang = [](StudioFrame *) { fc->relang++; };
    }
    void TearDown() override
    {
        m.close();
        EXPECT_EQ(settings_window(), nullptr) << "the window goes with the main window";
        i18n_select("en");
        // Gives the owner back full rights before the folder is removed. The state folder is unset
        // and the preferences are reloaded, so the next case starts without this folder.
        chmod(dir.c_str(), 0700);
        unsetenv("FERROWVALE_STATE_DIR");
        prefs_load();
        (void)!system(("rm -rf '" + dir + "'").c_str());
    }
    // Opens the window on the given page and waits up to 2 seconds for it to be on screen. Returns
    // nullptr if no window was made.
    SettingsWindow *opened(int page)
    {
        settings_open(m.frame(), page);
        SettingsWindow *w = settings_window();
        if (w) pump(2000, [w] { return w->IsShownOnScreen(); });
        settle();
        return w;
    }
};

TEST_F(SettingsWin, LogPageIndentsTheCategoriesAndAboutIsAWrappedNote)
{
    SettingsWindow *w = opened(3);
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(w->pages->GetSelection(), 3);
    EXPECT_EQ(w->GetTitle(), "Settings");
    EXPECT_GE(w->GetSize().x, 860);
    const SettingsWindow::Ctl *detail = ctl_of(w, 26);
    ASSERT_NE(detail, nullptr);
    // Row 26 sets the left edge, and each of the six category choices in rows 27 to 32 must sit
    // exactly 24 pixels to its right.
    int base = detail->control->GetPosition().x;
    int indented = 0;
    for (int row = 27; row <= 32; row++) {
        const SettingsWindow::Ctl *c = ctl_of(w, row);
        ASSERT_NE(c, nullptr) << row;
        ASSERT_NE(dynamic_cast<wxChoice *>(c->control), nullptr) << row;
        EXPECT_EQ(c->control->GetPosition().x - base, 24) << row;
        indented++;
    }
    EXPECT_EQ(indented, 6);
    EXPECT_EQ(static_cast<wxChoice *>(ctl_of(w, 27)->control)->GetString(0), "As above");

    // SetSelection sends no event, so the list-box event is built by hand; that is what makes the
    // window switch pages.
    w->pages->SetSelection(5);
    wxCommandEvent pick(wxEVT_LISTBOX, w->pages->GetId());
    pick.SetInt(5);
    pick.SetEventObject(w->pages);
    w->pages->GetEventHandler()->ProcessEvent(pick);
    settle();
    EXPECT_EQ(spf_page(), 5);
    // The About page is a note, so it builds no settings controls.
    EXPECT_TRUE(w->controls.empty()) << "the About page is a note";
    wxStaticText *about = nullptr;
    for (wxWindow *child : w->page_area->GetChildren())
        if (auto *t = dynamic_cast<wxStaticText *>(child)) about = t;
    ASSERT_NE(about, nullptr);
    std::string text = about->GetLabel().utf8_string();
    EXPECT_EQ(text.rfind("Ferrowvale Studio 1.2.1", 0), 0u) << text;
    // The limit of 650 leaves room over the 640-pixel wrap width. The height check shows the text
    // really broke into many lines.
    EXPECT_LE(about->GetBestSize().x, 650) << "wrapped at 640 px";
    EXPECT_GT(about->GetBestSize().y, 12 * about->GetCharHeight()) << "the long notice takes lines of its own";
}

TEST_F(SettingsWin, TypingWhileTheTimerFiresKeepsTextAndCaret)
{
    SettingsWindow *w = opened(0);
    ASSERT_NE(w, nullptr);
    // Row 6 is a text field. Typing into it must survive the window's periodic refresh from the
    // model.
    wxTextCtrl *rate = ctl_of(w, 6)->text;
    ASSERT_NE(rate, nullptr);
    sh("xdotool windowfocus --sync " + std::to_string(xid_of(w)));
    rate->SetFocus();
    pump(2000, [rate] { return wxWindow::FindFocus() == rate; });
    ASSERT_EQ(wxWindow::FindFocus(), rate);
    sh("xdotool type --delay 30 '12,5'");
    pump(2000, [rate] { return rate->GetValue() == "12,5"; });
    // The caret is moved into the middle of the text, so a refresh that reset it would be caught.
    rate->SetInsertionPoint(2);
    spf_set(6, "99");   // the model moves underneath while the field has the focus
    spf_choose(7, 1);
    pump(1200, [] { return false; });   // two timer periods
    // The focused field keeps its text and caret, while row 7's checkbox, which has no focus,
    // takes the new value from the model.
    EXPECT_EQ(rate->GetValue(), "12,5");
    EXPECT_EQ(rate->GetInsertionPoint(), 2);
    EXPECT_TRUE(static_cast<wxCheckBox *>(ctl_of(w, 7)->control)->GetValue()) << "the rest follows the model";
}

TEST_F(SettingsWin, OkThatCannotSaveKeepsTheWindowWithNoteTwo)
{
    SettingsWindow *w = opened(0);
    ASSERT_NE(w, nullptr);
    // A folder with the settings file's name makes the save fail.
    mkdir(file.c_str(), 0700);   // a folder where the file would go
    // Even a forced close keeps the window open when the save fails, and the note says why.
    w->Close(true);
    settle();
    EXPECT_TRUE(w->IsShown());
    EXPECT_EQ(w->note->GetLabel(), "Not saved: the settings file cannot be written");
    EXPECT_EQ(w->note->GetForegroundColour(), tok.good);
    rmdir(file.c_str());
    // Once the folder is gone the save succeeds, and the window hides.
    w->Close(false);
    EXPECT_FALSE(w->IsShown());
}

TEST_F(SettingsWin, EscapeInATextFieldHidesAndDropsTheEdit)
{
    SettingsWindow *w = opened(0);
    ASSERT_NE(w, nullptr);
    // Row 4 is a text field whose typed text reaches the model while the user types, as the wait
    // on spf_field(4) shows.
    wxTextCtrl *currency = ctl_of(w, 4)->text;
    sh("xdotool windowfocus --sync " + std::to_string(xid_of(w)));
    currency->SetFocus();
    pump(2000, [currency] { return wxWindow::FindFocus() == currency; });
    sh("xdotool type --delay 30 'CHF'");
    pump(2000, [] { return std::string(spf_field(4)->value) == "CHF"; });
    ASSERT_STREQ(spf_field(4)->value, "CHF");
    sh("xdotool key Escape");
    pump(2000, [w] { return !w->IsShown(); });
    EXPECT_FALSE(w->IsShown());
    // Escape hides the window, puts the field's model value back to empty and stops the refresh
    // timer.
    EXPECT_STREQ(spf_field(4)->value, "") << "the edit is dropped";
    EXPECT_FALSE(w->timer.IsRunning());
}

TEST_F(SettingsWin, CopiedTokenIsOnTheClipboard)
{
    // The settings file is written before the window opens, so page 2 loads this token.
    std::ofstream(file) << "{\"ai\": {\"token\": \"0123456789abcdef0123456789abcdef\"}}";
    SettingsWindow *w = opened(2);
    ASSERT_NE(w, nullptr);
    wxTextCtrl *token = ctl_of(w, 16)->text;
    ASSERT_NE(token, nullptr);
    EXPECT_FALSE(token->IsEditable());
    // Masking is read straight from the GTK entry, because wxTextCtrl gives no way to ask for it.
    GtkEntry *entry = GTK_ENTRY(token->GetHandle());
    EXPECT_FALSE(gtk_entry_get_visibility(entry)) << "masked";
    wxCheckBox *reveal = nullptr;
    for (wxWindow *child : w->page_area->GetChildren())
        if (auto *box = dynamic_cast<wxCheckBox *>(child); box && box->GetLabel() == "Show") reveal = box;
    ASSERT_NE(reveal, nullptr);
    reveal->SetValue(true);
    wxCommandEvent tick(wxEVT_CHECKBOX, reveal->GetId());
    tick.SetInt(1);
    tick.SetEventObject(reveal);
    // SetValue sends no event, so the checkbox event is dispatched by hand to unmask the field.
    reveal->GetEventHandler()->ProcessEvent(tick);
    EXPECT_TRUE(gtk_entry_get_visibility(entry)) << "shown on asking";
    // Action 17 copies the token. Note kind 3 is expected afterwards.
    spf_action(17);
    EXPECT_EQ(spf_note_kind(), 3);
    std::string out = dir + "/clip.txt";
    // xclip asks this process for the text: keep the event loop turning while it waits.
    (void)!system(("timeout 5 xclip -o -selection clipboard > '" + out + "' 2>/dev/null &").c_str());
    // Polls until xclip has written something. The clipboard text is served by this process's
    // event loop, which pump keeps turning.
    pump(5000, [&] { return !slurp(out).empty(); });
    EXPECT_EQ(slurp(out), "0123456789abcdef0123456789abcdef");
}

TEST_F(SettingsWin, RegionNamesFromTheLocaleData)
{
    char name[120];
    // region_name fails for an unknown tag and for an empty tag.
    ASSERT_TRUE(region_name("de-DE", name, sizeof name));
    EXPECT_STRNE(name, "");
    EXPECT_FALSE(region_name("xx-QQ", name, sizeof name));
    EXPECT_FALSE(region_name("", name, sizeof name));

    // The region list names each region beside its tag.
    ASSERT_NE(opened(0), nullptr);
    int region = spf_find("ui.region"), named = 0;
    for (int i = 0; i < spf_field(region)->choices; i++)
        named += std::string(spf_choice(region, i)).find("   ") != std::string::npos;
    EXPECT_GT(named, 0);
}

TEST_F(SettingsWin, AssistantRequestOnlyWhileTheWindowIsHidden)
{
    // With the window hidden, both settings are taken and saved at once, and nothing is logged.
    EXPECT_TRUE(settings_ai_set(m.frame(), "cost.rate=42.5;ui.currency=EUR"));
    EXPECT_NE(slurp(file).find("\"rate\": 42.5"), std::string::npos) << slurp(file);
    EXPECT_NE(slurp(file).find("\"currency\": \"EUR\""), std::string::npos);
    EXPECT_TRUE(calls.log.empty());

    // A trailing semicolon still returns true, but one line is logged with nothing after its
    // colon.
    EXPECT_TRUE(settings_ai_set(m.frame(), "cost.rate=1;"));
    ASSERT_EQ(calls.log.size(), 1u);
    EXPECT_EQ(calls.log[0], "an AI's setting not taken: ");

    SettingsWindow *w = opened(0);
    ASSERT_NE(w, nullptr);
    std::string before = slurp(file);
    // While the window is shown, the request is refused: the file stays byte for byte the same,
    // and the model keeps the earlier rate of 1.
    EXPECT_FALSE(settings_ai_set(m.frame(), "cost.rate=7"));
    EXPECT_EQ(slurp(file), before);
    EXPECT_STREQ(spf_field(6)->value, "1");
}

TEST_F(SettingsWin, ApplyTellsTheMainWindow)
{
    SettingsWindow *w = opened(0);
    ASSERT_NE(w, nullptr);
    prefs_applied();   // the serials this function compares start from this run's
    // Counts are cleared after prefs_applied, so only the applies below are counted.
    calls = frame_calls();
    // A new level fires both the level hook and the appearance hook, once each.
    spf_set(0, "0");   // a new level
    spf_apply();
    EXPECT_EQ(calls.level, 1);
    EXPECT_EQ(calls.appearance, 1);
    int relang = calls.relang;
    // Changing only the language fires the language hook once and leaves the other two counts as
    // they were.
    spf_set(1, "de");
    spf_apply();
    EXPECT_EQ(calls.relang, relang + 1) << "one Relang for the new language";
    EXPECT_EQ(calls.level, 1);
    EXPECT_EQ(calls.appearance, 1);
    // Switches back to English and applies, so TearDown starts from the default language.
    spf_set(1, "en");
    spf_apply();
}
