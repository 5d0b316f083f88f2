// The messages dock: rebuilds its text from the machine info record at most twice a second and
// only when the record changed, keeping the reader's scroll place.
#include "editor/messages.h"

#include <cstring>
#include <string>

#include <wx/sizer.h>

#include "foundation/i18n.h"
#include "foundation/plat.h"
#include "studio/studio_info.h"
#include "widgets/fonts.h"
#include "widgets/tokens.h"

Messages::Messages(wxWindow *parent, StudioFrame *frame)
{
    (void)frame;
    panel = new wxPanel(parent, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxBORDER_NONE | wxTAB_TRAVERSAL);
    text = new wxStyledTextCtrl(panel, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxBORDER_NONE, "messages");
    // The text is rebuilt wholesale on every update, so no undo history is kept.
    text->SetUndoCollection(false);
    auto *box = new wxBoxSizer(wxVERTICAL);
    box->Add(text, 1, wxEXPAND);
    panel->SetSizer(box);
    Colours();
}

void Messages::Colours()
{
    wxFont regular = ui_font(panel, 9.5, false);
    text->StyleSetFont(wxSTC_STYLE_DEFAULT, regular);
    text->StyleSetForeground(wxSTC_STYLE_DEFAULT, tok.ink);
    text->StyleSetBackground(wxSTC_STYLE_DEFAULT, tok.panel);
    // StyleClearAll copies the default style into every style, so styles 1 to 3 must be set after
    // it.
    text->StyleClearAll();
    text->StyleSetFont(1, ui_font(panel, 9.5, true));
    text->StyleSetForeground(1, tok.ink_soft);
    text->StyleSetForeground(2, tok.bad);
    text->StyleSetForeground(3, tok.ink_faint);
    // Margin 0 is hidden and margin 1 only pads the text off the left edge.
    text->SetMarginWidth(0, 0);
    text->SetMarginWidth(1, 10);
    text->SetWrapMode(wxSTC_WRAP_WORD);
    text->SetUseHorizontalScrollBar(false);
    text->SetCaretLineVisible(false);
    text->SetCodePage(wxSTC_CP_UTF8);
    text->SetSelBackground(true, tok.accent_ground);
    panel->SetBackgroundColour(tok.panel);
    text->SetReadOnly(true);
    // Resets the stored revision so the revision check no longer skips the next Update; the
    // half-second check still can unless forced.
    revision = -1;
}

static int msg_lines(const char *s)
{
    // Counts lines without a trailing empty one: "" gives 0, "a\nb\n" gives 2 and "a\n\nb" gives
    // 3.
    if (!*s) return 0;
    int n = 1;
    for (const char *p = s; *p; p++) n += *p == '\n' && p[1];
    return n;
}

// Appends the UTF-8 text with its style.
static void msg_put(wxStyledTextCtrl *t, const char *s, int style)
{
    int at = t->GetLength();
    // The bytes go in raw, so the styling below works in byte positions from the old end to the
    // new end.
    t->AppendTextRaw(s);
    t->StartStyling(at);
    t->SetStyling(t->GetLength() - at, style);
}

void Messages::Update(bool force)
{
    const sm_info_t *inf = sm_info();
    double now = plat_now();
    // Without force a build needs both a new revision and half a second since the last build; a
    // change inside that half second waits for a later call.
    if (!force && (inf->rev == revision || now - built_at < 0.5)) return;
    revision = inf->rev;
    built_at = now;
    warnings = msg_lines(inf->warnings);
    struct {
        const char *heading, *text;
        bool red;
    } groups[10] = {
        {i18n_mark("dock", "Warnings"), inf->warnings, true},
        {nullptr, inf->position, true},
        {i18n_mark("dock", "Program"), inf->program, false},
        {i18n_mark("dock", "Program check"), inf->check, inf->check_bad},
        {i18n_mark("dock", "Example part"), inf->example, false},
        {i18n_mark("dock", "Drives"), inf->power, inf->power_warn},
        {nullptr, inf->drives, false},
        {i18n_mark("dock", "Spindle drive"), inf->spindle, inf->spindle_warn},
        {i18n_mark("dock", "Workpiece"), inf->cut, inf->cut_warn},
        {nullptr, inf->model, false},
    };
    // ClearAll would scroll back to the top, so the first visible line is put back after the
    // rebuild.
    int first = text->GetFirstVisibleLine();
    // The control is read-only between builds and would refuse the clear and the appends.
    text->SetReadOnly(false);
    text->ClearAll();
    for (const auto &g : groups) {
        if (!*g.text) continue;
        if (g.heading) {
            // A blank line separates each headed group from whatever came before it.
            if (text->GetLength() > 0) msg_put(text, "\n", 0);
            msg_put(text, (std::string(i18n_gettext("dock", g.heading)) + "\n").c_str(), 1);
        }
        msg_put(text, (std::string(g.text) + "\n").c_str(), g.red ? 2 : 0);
    }
    if (text->GetLength() == 0) msg_put(text, i18n_gettext("dock", "No messages"), 0);
    text->SetReadOnly(true);
    text->SetFirstVisibleLine(first);
}
