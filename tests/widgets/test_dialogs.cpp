/*
 * Tests for two dialog helpers. dlg_words makes a static text whose label is wrapped to a pixel
 * width, with a given point size, weight and optional colour. dlg_foot_band makes a raised panel
 * on the dialog whose top row is a rule in the line colour, and that rule must be redrawn across
 * the full width after the band grows. Each test builds its widgets on a fresh parentless dialog
 * held by Dialog, and the dialog goes away when the test ends.
 */
#include <gtest/gtest.h>

#include <wx/app.h>
#include <wx/dcmemory.h>
#include <wx/dcscreen.h>
#include <wx/dialog.h>
#include <wx/panel.h>
#include <wx/stattext.h>
#include <wx/tokenzr.h>
#include <wx/utils.h>

#include "widgets/dialogs.h"
#include "widgets/fonts.h"
#include "widgets/tokens.h"
#include "wx_env.h"

namespace {

// Destroy rather than delete lets wx tear the top-level dialog down at idle time, and the labels
// made on it go with it.
struct Dialog {
    wxDialog *dialog = new wxDialog(nullptr, wxID_ANY, "d");
    ~Dialog() { dialog->Destroy(); }
};

}  // namespace

TEST(DialogWords, WrapsWithinTheWidth)
{
    Dialog d;
    wxString text = "The workpiece set-up changed after the program was checked; check it again "
                    "before you start the run, or the tool may touch the clamps.\n\nShort.";
    // Width 300, 10 pt, not bold. The invalid colour asks for no colour of its own.
    wxStaticText *label = dlg_words(d.dialog, text, 300, 10, false, wxColour());
    // wxTOKEN_RET_EMPTY_ALL keeps the empty token between the two newlines, so the blank line is
    // counted and the width check sees it.
    wxStringTokenizer lines(label->GetLabel(), "\n", wxTOKEN_RET_EMPTY_ALL);
    int count = 0;
    while (lines.HasMoreTokens()) {
        wxString line = lines.GetNextToken();
        int w = 0, h = 0;
        label->GetTextExtent(line, &w, &h);
        EXPECT_LE(w, 300) << line;
        count++;
    }
    EXPECT_GE(count, 4);   // at least two lines, the blank one and "Short."
    EXPECT_TRUE(label->GetLabel().EndsWith("\n\nShort."));
    EXPECT_EQ(label->GetName(), "staticText");

    // A width of 0 turns wrapping off: the label keeps the text exactly, newlines included.
    wxStaticText *whole = dlg_words(d.dialog, text, 0, 10, false, wxColour());
    EXPECT_EQ(whole->GetLabel(), text);
}

TEST(DialogWords, FontAndColour)
{
    Dialog d;
    wxStaticText *plain = new wxStaticText(d.dialog, wxID_ANY, "plain");
    wxStaticText *a = dlg_words(d.dialog, "a", 0, 12, true, wxColour());
    // An invalid colour sets no foreground, so the label shows the same inherited colour as a
    // plain wxStaticText.
    EXPECT_FALSE(a->UseForegroundColour());
    EXPECT_EQ(a->GetForegroundColour(), plain->GetForegroundColour());
    // Bold gives weight 600, not wx's 700.
    EXPECT_EQ(a->GetFont().GetNumericWeight(), 600);
    EXPECT_EQ(a->GetFont().GetFractionalPointSize(), 12);
    EXPECT_EQ(a->GetFont().GetFaceName(), ui_font(d.dialog, 12, true).GetFaceName());

    wxStaticText *b = dlg_words(d.dialog, "b", 0, 10, false, wxColour(200, 10, 20));
    EXPECT_EQ(b->GetForegroundColour(), wxColour(200, 10, 20));
    EXPECT_EQ(b->GetFont().GetNumericWeight(), 400);
}

TEST(DialogFootBand, RuleRunsAcrossTheWholeWidth)
{
    tokens_set(true);   // a rule far from the toolkit's own colours
    Dialog d;
    d.dialog->SetBackgroundColour(tok.ground);
    wxPanel *band = dlg_foot_band(d.dialog);
    EXPECT_EQ(band->GetBackgroundColour(), tok.raised);
    EXPECT_EQ(band->GetName(), "panel");
    // The band is first painted at 120 px wide, then widened to 360 and painted again. The check
    // looks at the part exposed by the widening.
    d.dialog->SetClientSize(400, 80);
    band->SetSize(0, 40, 120, 40);
    d.dialog->Show();
    settle();
    band->SetSize(0, 40, 360, 40);
    band->Refresh();
    settle();

    // The screen as the X server holds it.
    wxPoint at = band->GetScreenPosition();
    // Row 0 of the grab is the rule, row 1 is the band's ground just below it.
    wxBitmap shot(360, 2, 24);
    {
        wxMemoryDC mem(shot);
        wxScreenDC screen;
        mem.Blit(0, 0, 360, 2, &screen, at.x, at.y);
    }
    wxImage im = shot.ConvertToImage();
    int ruled = 0;
    for (int x = 0; x < 360; x++)
        if (wxColour(im.GetRed(x, 0), im.GetGreen(x, 0), im.GetBlue(x, 0)) == tok.line) ruled++;
    // One of the 360 pixels may differ.
    EXPECT_GE(ruled, 359);
    // x = 200 lies in the span added when the band grew from 120 px.
    EXPECT_EQ(wxColour(im.GetRed(200, 1), im.GetGreen(200, 1), im.GetBlue(200, 1)), tok.raised);
}
