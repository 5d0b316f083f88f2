// The material chooser on the private X server: text typed with xdotool, Enter, a click into the
// open list and leaving the field, checked by the chooser's value and the set-up model's draft.
#include "setup_env.h"

#include <algorithm>

#include <wx/dcclient.h>
#include <wx/textctrl.h>
#include <wx/vlbox.h>

#include "foundation/builtin.h"
#include "foundation/json.h"
#include "pages/mat_combo.h"
#include "stock/material.h"
#include "stock/setup.h"
#include "studio_setup/studio_setup.h"
#include "widgets/fonts.h"

namespace {

int index_of(const char *key)
{
    // A linear search of the loaded catalogue by key; a key not found gives -1.
    for (int i = 0; i < ss_materials(); i++)
        if (!strcmp(setup_material_at(i)->key, key)) return i;
    return -1;
}

// The machine archive's material catalogue, as the program loads it.
void load_catalogue(void)
{
    // The catalogue is loaded once per process and shared by every test; a failed ASSERT returns
    // early with loaded still false, so the next test tries again.
    static bool loaded;
    if (loaded) return;
    const builtin_file *f = builtin_find("/twin/machine/kr5.machine.json");
    ASSERT_NE(f, nullptr);
    // The built-in file is a byte range, copied here so that json_parse gets a NUL-terminated
    // string.
    std::string text(f->begin, f->end);
    char err[200];
    json_node *root = json_parse(text.c_str(), err, sizeof err);
    ASSERT_NE(root, nullptr) << err;
    setup_load(root);
    json_free(root);
    loaded = true;
}

struct MatComboTest : SetupTest {
    MatCombo *combo = nullptr;
    // A second field, so a test can move the focus out of the chooser.
    wxTextCtrl *other = nullptr;
    int changes = 0;

    void SetUp() override
    {
        SetupTest::SetUp();
        load_catalogue();
        // Every test starts with material 0 chosen, so names[0] is the name the chooser shows.
        ss_set_material(0);
        combo = new MatCombo(top);
        combo->SetSize(10, 10, 260, -1);
        other = new wxTextCtrl(top, wxID_ANY, "", wxPoint(10, 200), wxSize(200, -1));
        combo->changed = [this] { changes++; };
        // The names are filled before Show_(0) selects the first of them.
        combo->Lists();
        combo->Show_(0);
        settle();
        sh("xdotool windowfocus --sync " + std::to_string(su_xid(top)));
        combo->GetTextCtrl()->SetFocus();
        // Focus can arrive on the combo or on its inner text control, and either counts; the
        // assert prints all three windows when it fails.
        pump(2000, [this] { return inside(); });
        ASSERT_TRUE(inside()) << wxWindow::FindFocus() << " " << combo << " " << combo->GetTextCtrl();
        // The shown name is selected, so the typed text replaces it instead of adding to it.
        combo->GetTextCtrl()->SelectAll();
    }
    void TearDown() override
    {
        if (combo->IsPopupShown()) combo->Dismiss();
        settle();
        SetupTest::TearDown();
    }
    bool inside() const
    {
        wxWindow *f = wxWindow::FindFocus();
        return f && (f == combo || f == combo->GetTextCtrl());
    }
    void type(const std::string &text)
    {
        // The text sits inside single quotes in the shell command, so it must contain none itself.
        sh("xdotool type --delay 20 '" + text + "'");
        // Waits until every typed character has reached the field, compared as UTF-8.
        pump(2000, [&] { return combo->GetValue() == wxString::FromUTF8(text); });
        settle();
    }
    void key(const char *name)
    {
        sh(std::string("xdotool key ") + name);
        settle();
    }
};

TEST_F(MatComboTest, AListedNameTypedExactlyChoosesNothing)
{
    int before = ss_panel()->material, other_one = index_of("7075-T6");
    ASSERT_GE(other_one, 0);
    // The listed name of 7075-T6, typed exactly as shown.
    std::string name = ss_material_name(other_one);
    type(name);
    EXPECT_EQ(combo->GetValue(), wxString::FromUTF8(name));
    EXPECT_FALSE(combo->search);
    // An exact match adds no explanation entry, chooses nothing and sends no change.
    EXPECT_EQ(combo->GetCount(), (unsigned)ss_materials()) << "no extra entry";
    EXPECT_EQ(ss_panel()->material, before);
    EXPECT_EQ(changes, 0);
}

TEST_F(MatComboTest, AnAliasOpensTheListAndEnterChoosesItsMaterial)
{
    int want = index_of("7075-T6");
    ASSERT_GE(want, 0);
    // An alias: it enters search mode, sets hit to 7075-T6's index and puts the typed text first
    // in the list.
    type("3.4365");
    EXPECT_TRUE(combo->search);
    EXPECT_EQ(combo->hit, want);
    EXPECT_EQ(combo->GetString(0), "3.4365") << "the explanation entry first";
    EXPECT_TRUE(pump(2000, [this] { return combo->IsPopupShown(); })) << "the list opened";
    EXPECT_STREQ(combo->line, "3.4365 (EN AW-7075) → Aluminum alloy 7075-T6 (its cutting data)");
    key("Return");
    // Choosing goes through the event loop, so the test waits for the draft to change.
    pump(2000, [want] { return ss_panel()->material == want; });
    EXPECT_EQ(ss_panel()->material, want);
    EXPECT_EQ(combo->GetValue(), "Aluminum alloy 7075-T6");
    EXPECT_FALSE(combo->search);
    EXPECT_EQ(changes, 1);
    // The set-up model keeps the alias the person wrote beside the material's name.
    EXPECT_STREQ(ss_material_shown("7075-T6"), "Aluminum alloy 7075-T6 (you wrote 3.4365)");
}

TEST_F(MatComboTest, AnUnknownNameExplainsAndEnterDoesNothing)
{
    int before = ss_panel()->material;
    type("Unobtainium");
    EXPECT_TRUE(combo->search);
    EXPECT_EQ(combo->hit, -1);
    EXPECT_STREQ(combo->line, "No material called “Unobtainium”. Choose the closest from the list, or add this "
                              "material to the machine archive later.");
    // The explanation is wrapped with the chooser's 8.625 pt font and fills at least two lines at
    // this width.
    std::vector<wxString> lines = combo->Wrapped(wxString::FromUTF8(combo->line), ui_font(combo, 8.625, false));
    EXPECT_GE(lines.size(), 2u) << "wrapped at the chooser's width";
    key("Return");
    EXPECT_EQ(ss_panel()->material, before);
    EXPECT_EQ(changes, 0);

    // A click on the explanation entry puts the typed text back, the caret at its end.
    if (!combo->IsPopupShown()) combo->Popup();
    ASSERT_TRUE(pump(2000, [this] { return combo->IsPopupShown(); }));
    wxWindow *list = combo->GetPopupControl()->GetControl();
    // (20, 6) in the list's client area lies in its first entry, the explanation.
    wxPoint at = list->ClientToScreen(wxPoint(20, 6));
    sh("xdotool mousemove --sync " + std::to_string(at.x) + " " + std::to_string(at.y) + " click 1");
    pump(2000, [this] { return !combo->IsPopupShown(); });
    settle();
    EXPECT_EQ(combo->GetValue(), "Unobtainium");
    // The caret sits at the end of the restored text.
    EXPECT_EQ(combo->GetInsertionPoint(), combo->GetLastPosition());
    EXPECT_EQ(ss_panel()->material, before);
}

TEST_F(MatComboTest, LeavingTheFieldShowsTheChosenNameAgain)
{
    type("Unobtainium");
    // Closing the list first lets the focus move to the other field.
    if (combo->IsPopupShown()) combo->Dismiss();
    settle();
    other->SetFocus();
    // Leaving the field drops the typed text, brings back the chosen material's name and ends
    // search mode.
    pump(2000, [this] { return combo->GetValue() == combo->names[0]; });
    EXPECT_EQ(combo->GetValue(), combo->names[0]);
    EXPECT_FALSE(combo->search);
}

TEST_F(MatComboTest, RelabellingEndsSearchAndBadInputDoesNothing)
{
    combo->Typed("Unobtainium");
    ASSERT_TRUE(combo->search);
    // Relabelling ends search mode and shows the chosen name again.
    combo->Lists();
    EXPECT_FALSE(combo->search);
    EXPECT_EQ(combo->GetValue(), combo->names[0]);
    combo->Typed("Unobtainium");
    // An empty text ends search mode.
    combo->Typed("");
    EXPECT_FALSE(combo->search) << "an empty text leaves search mode";
    // Indexes past the end and below zero leave the draft's material at 0.
    combo->Show_(ss_materials() + 3);
    combo->Show_(-1);
    EXPECT_EQ(ss_panel()->material, 0);
    // With no hit, TakeHit reports false.
    EXPECT_FALSE(combo->TakeHit());
}

TEST_F(MatComboTest, LongUnbrokenWordsAreCutAtTheWidth)
{
    wxFont font = ui_font(combo, 8.625, false);
    wxClientDC dc(combo);
    dc.SetFont(font);
    wxString word(30, 'W');
    // Wide enough for the space and 26 letters of the word: more than 23 after the space.
    combo->SetSize(10, 10, dc.GetTextExtent("Typed " + word.Left(26)).x + 16, -1);
    // The same wrap width that Wrapped uses: the chooser's width less 16, and never below 80.
    int limit = std::max(80, combo->GetSize().x - 16);
    std::vector<wxString> lines = combo->Wrapped("Typed " + word + " here", font);
    ASSERT_GE(lines.size(), 2u);
    // A word too long for any line is split at the width instead of being moved whole to the next
    // line.
    EXPECT_TRUE(lines[0].StartsWith("Typed W")) << "cut at the width, not at the space: " << lines[0];
    for (const wxString &l : lines) EXPECT_LE(dc.GetTextExtent(l).x, limit) << l;
    // Here "Typed" and eight W's fit on the first line, so the long word starts on the next one.
    std::vector<wxString> short_word = combo->Wrapped("Typed " + word.Left(8) + " " + word, font);
    EXPECT_EQ(short_word[0], "Typed " + word.Left(8)) << "a short last word moves to the next line";
    // An empty text gives no lines.
    EXPECT_TRUE(combo->Wrapped("", font).empty());
}

}  // namespace
