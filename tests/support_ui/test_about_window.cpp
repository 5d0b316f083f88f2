// The About and notices windows and the report dialog's painted cards on a private Xvfb: the grid
// rows, the copied version block read back by xclip with the confirmation box's caption, the manual
// opened only after the About box's modal loop ends, the notices list and the saved notices text.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include <gtk/gtk.h>

#include <wx/button.h>
#include <wx/dialog.h>
#include <wx/listbox.h>
#include <wx/sizer.h>
#include <wx/textctrl.h>

#include "fake_main.h"
#include "foundation/i18n.h"
#include "studio_support/studio_about.h"
#include "support_ui/about_window.h"
#include "support_ui/report_dialog.h"
#include "widgets/tokens.h"

namespace {

std::string about_slurp(const std::string &path)
{
    std::string text;
    if (FILE *f = fopen(path.c_str(), "rb")) {
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
        fclose(f);
    }
    return text;
}

wxButton *about_button(wxWindow *w, const char *label)
{
    for (wxWindow *c : w->GetChildren()) {
        if (auto *b = dynamic_cast<wxButton *>(c); b && b->GetLabel() == wxString::FromUTF8(label)) return b;
        if (wxButton *b = about_button(c, label)) return b;
    }
    return nullptr;
}

wxFlexGridSizer *about_grid(wxSizer *s)
{
    for (wxSizerItem *item : s->GetChildren())
        if (wxSizer *sub = item->GetSizer()) {
            if (auto *g = dynamic_cast<wxFlexGridSizer *>(sub)) return g;
            if (wxFlexGridSizer *g = about_grid(sub)) return g;
        }
    return nullptr;
}

template <class T> T *about_find(wxWindow *w)
{
    for (wxWindow *c : w->GetChildren()) {
        if (auto *t = dynamic_cast<T *>(c)) return t;
        if (T *t = about_find<T>(c)) return t;
    }
    return nullptr;
}

void about_click(wxButton *b)
{
    wxCommandEvent e(wxEVT_BUTTON, b->GetId());
    e.SetEventObject(b);
    b->GetEventHandler()->ProcessEvent(e);
}

// Answers the first native message box that opens, keeping its title.
struct box_answer {
    std::string title;
    bool seen = false;
    wxTimer timer;
    box_answer()
    {
        timer.Bind(wxEVT_TIMER, [this](wxTimerEvent &) {
            GList *all = gtk_window_list_toplevels();
            for (GList *l = all; l; l = l->next)
                if (GTK_IS_MESSAGE_DIALOG(l->data) && gtk_widget_get_visible(GTK_WIDGET(l->data)) && !seen) {
                    const char *t = gtk_window_get_title(GTK_WINDOW(l->data));
                    title = t ? t : "";
                    seen = true;
                    gtk_dialog_response(GTK_DIALOG(l->data), GTK_RESPONSE_OK);
                }
            g_list_free(all);
        });
        timer.Start(50);
    }
};

class AboutWin : public testing::Test {
protected:
    fake_main m;
    void SetUp() override
    {
        tokens_set(false);
        m.open(false);
    }
    void TearDown() override { m.close(); }
};

TEST_F(AboutWin, DisplayRowOnlyWithADisplayLine)
{
    for (const char *line : {"", "1920 × 1080 at 100 %"}) {
        wxDialog *d = about_dialog_test(m.frame(), wxString::FromUTF8(line));
        wxFlexGridSizer *grid = about_grid(d->GetSizer());
        ASSERT_NE(grid, nullptr);
        EXPECT_EQ(grid->GetItemCount() / 2, *line ? 5u : 4u) << line;
        EXPECT_EQ(d->GetTitle().utf8_string(), sab_about(line)->title);
        d->Destroy();
    }
    settle();
}

TEST_F(AboutWin, CopiesTheVersionBlockOfItsDisplayLine)
{
    const char *line = "2560 × 1440 at 125 %";
    std::string want = sab_copy(line);
    wxDialog *d = about_dialog_test(m.frame(), wxString::FromUTF8(line));
    wxString title = d->GetTitle();
    wxButton *copy = about_button(d, sab_text(8));
    ASSERT_NE(copy, nullptr);
    sab_copy("");   // the window keeps its own copy of the block
    {
        box_answer box;
        about_click(copy);
        EXPECT_TRUE(box.seen) << "the confirmation box";
        EXPECT_EQ(box.title, title.utf8_string());
    }
    char dir[] = "/tmp/kr5-about-XXXXXX";
    ASSERT_TRUE(mkdtemp(dir));
    std::string out = std::string(dir) + "/clip.txt";
    // xclip asks this process for the text: keep the event loop turning while it waits.
    (void)!system(("timeout 5 xclip -o -selection clipboard > '" + out + "' 2>/dev/null &").c_str());
    pump(5000, [&] { return !about_slurp(out).empty(); });
    EXPECT_EQ(about_slurp(out), want);
    (void)!system((std::string("rm -rf '") + dir + "'").c_str());
    d->Destroy();
    settle();
}

struct manual_call {
    int calls = 0;
    bool modal_then = true;
    std::string topic;
    wxDialog *about = nullptr;
} manual_seen;

TEST_F(AboutWin, ManualOpensAfterTheBoxCloses)
{
    manual_seen = manual_call();
    about_manual = [](StudioFrame *, const char *topic) {
        manual_seen.calls++;
        manual_seen.topic = topic ? topic : "(null)";
        manual_seen.modal_then = manual_seen.about->IsModal() || manual_seen.about->IsShown();
    };
    wxDialog *d = about_make(m.frame(), wxString());
    manual_seen.about = d;
    wxButton *manual = about_button(d, sab_text(6));
    ASSERT_NE(manual, nullptr);
    d->CallAfter([manual] { about_click(manual); });
    EXPECT_EQ(d->ShowModal(), wxID_CLOSE);
    pump(2000, [] { return manual_seen.calls > 0; });
    EXPECT_EQ(manual_seen.calls, 1);
    EXPECT_FALSE(manual_seen.modal_then);
    EXPECT_EQ(manual_seen.topic, "");
    d->Destroy();
    settle();
}

TEST_F(AboutWin, NoticesListAndTheirTexts)
{
    ASSERT_GT(sab_notices(), 0) << "this build carries its notices";
    wxDialog *d = notices_dialog_test(m.top);
    auto *list = about_find<wxListBox>(d);
    auto *text = about_find<wxTextCtrl>(d);
    ASSERT_TRUE(list && text);
    ASSERT_EQ((int)list->GetCount(), sab_notices());
    for (int i = 0; i < sab_notices(); i++) {
        const sab_notice_t *n = sab_notice(i);
        std::string want = std::string(n->name) + (n->version[0] ? " " : "") + n->version + "  \xc2\xb7  " + n->licence;
        EXPECT_EQ(list->GetString(i).utf8_string(), want);
    }
    EXPECT_EQ(list->GetSelection(), 0);
    EXPECT_EQ(text->GetValue().utf8_string(), sab_notice(0)->text);
    int last = sab_notices() - 1;
    list->SetSelection(last);
    wxCommandEvent pick(wxEVT_LISTBOX, list->GetId());
    pick.SetInt(last);
    pick.SetEventObject(list);
    list->GetEventHandler()->ProcessEvent(pick);
    EXPECT_EQ(text->GetValue().utf8_string(), sab_notice(last)->text);
    wxButton *save = about_button(d, sab_text(14));
    ASSERT_NE(save, nullptr);
    EXPECT_TRUE(save->IsEnabled());

    // Growing the window grows the list in height only, the text both ways.
    wxSize list_size = list->GetSize(), text_size = text->GetSize();
    d->SetSize(d->GetSize() + wxSize(120, 90));
    d->Layout();
    EXPECT_EQ(list->GetSize().x, list_size.x);
    EXPECT_GT(list->GetSize().y, list_size.y);
    EXPECT_GT(text->GetSize().x, text_size.x);
    EXPECT_GT(text->GetSize().y, text_size.y);
    d->Destroy();
    settle();
}

TEST(AboutNotices, SavedTextIsTheWholeNotices)
{
    char dir[] = "/tmp/kr5-notices-XXXXXX";
    ASSERT_TRUE(mkdtemp(dir));
    std::string path = std::string(dir) + "/THIRD-PARTY-NOTICES.txt";
    char err[1400] = "";
    ASSERT_TRUE(notices_save(path.c_str(), err, sizeof err)) << err;
    EXPECT_EQ(about_slurp(path), sab_notices_all());

    // A folder that is not there: refused with the path in the sentence, nothing written.
    std::string bad = std::string(dir) + "/missing/THIRD-PARTY-NOTICES.txt";
    EXPECT_FALSE(notices_save(bad.c_str(), err, sizeof err));
    EXPECT_NE(std::string(err).find(bad), std::string::npos) << err;
    (void)!system((std::string("rm -rf '") + dir + "'").c_str());
}

// ---- the report dialog's cards ----------------------------------------------------------------

int card_asserts = 0;

TEST_F(AboutWin, CardOfOnePixelAndTheCardsColours)
{
    card_asserts = 0;
    wxAssertHandler_t before = wxSetAssertHandler([](const wxString &, int, const wxString &, const wxString &,
                                                     const wxString &) { card_asserts++; });
    auto *tiny = new Ground(m.top, tok.violet_ground, tok.violet_line);
    tiny->SetSize(200, 200, 1, 1);
    auto *card = new Ground(m.top, tok.violet_ground, tok.violet_line);
    card->SetSize(0, 0, 80, 40);
    settle();
    wxImage a = grab(tiny);
    wxImage b = grab(card);
    wxSetAssertHandler(before);
    EXPECT_EQ(card_asserts, 0);
    EXPECT_EQ(a.GetWidth(), 1);
    EXPECT_EQ(wxColour(b.GetRed(40, 20), b.GetGreen(40, 20), b.GetBlue(40, 20)), tok.violet_ground);
    int edged = 0;   // the outline lies on the card's top rows
    for (int y = 0; y < 3; y++) edged += wxColour(b.GetRed(40, y), b.GetGreen(40, y), b.GetBlue(40, y)) == tok.violet_line;
    EXPECT_EQ(edged, 1);
    EXPECT_EQ(card->GetBackgroundColour(), tok.violet_ground) << "children without a ground show the fill";
}

TEST_F(AboutWin, DoneMarkFollowsTheTheme)
{
    auto *mark = new DoneMark(m.top);
    mark->SetSize(10, 10, 28, 28);
    bool dark = tok.dark;
    wxColour seen[2], ink[2];
    for (int k = 0; k < 2; k++) {
        tokens_set(k == 0 ? dark : !dark);
        wxImage im = grab(mark);
        seen[k] = wxColour(im.GetRed(4, 14), im.GetGreen(4, 14), im.GetBlue(4, 14));
        EXPECT_EQ(seen[k], tok.good_ground) << "theme " << k;
        // The check's stroke is the only ok_ink on the disc.
        int inked = 0;
        for (int y = 7; y < 21; y++)
            for (int x = 7; x < 21; x++)
                inked += abs(im.GetRed(x, y) - tok.good.Red()) + abs(im.GetGreen(x, y) - tok.good.Green()) +
                             abs(im.GetBlue(x, y) - tok.good.Blue()) < 60;
        EXPECT_GT(inked, 0) << "theme " << k;
    }
    tokens_set(dark);
    EXPECT_NE(seen[0], seen[1]);
}

TEST(ReportSite, LanguageSegment)
{
    const struct {
        const char *tag, *want;
    } cases[] = {{"zh-CN", "zh"}, {"ja", "ja"}, {"de", "de"}, {"pt", "en"}, {"en", "en"}};
    for (const auto &c : cases) {
        i18n_init(c.tag, false);
        EXPECT_STREQ(site_lang(), c.want) << c.tag << " read as " << i18n_tag();
    }
    i18n_init("en", false);
}

}   // namespace
