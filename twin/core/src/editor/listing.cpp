// Program listings: the record per control, the colours, margins and markers, the lexer that
// colours G-code, line numbers with thin spaces, the current and stopped line with the dimming of
// the lines run, error and breakpoint marks, and the line menu.
#include "editor/listing.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <wx/menu.h>
#include <wx/msgdlg.h>
#include <wx/toplevel.h>

#include "editor/listing_lst.h"
#include "studio_edit/studio_edit.h"
#include "widgets/fonts.h"
#include "widgets/studio_port.h"
#include "widgets/tokens.h"

// One record per listing control. It is made on the control's first lst_of and erased when the
// control is destroyed.
static std::map<wxStyledTextCtrl *, Lst> lsts;
// Shared by every listing: when set, listing_line moves the marks without scrolling.
static bool nofollow = false;
// Reset to 0 by each listing_program.
int bars_source = 0;

// The markers that make up the current-line marks.
static const int marks[8] = {0, 1, 3, 4, 5, 6, 7, 8};

// LST_DIM is an indicator number and the other two are marker numbers. Markers 0 to 8 make up the
// current-line marks, and 9 to 23 are the bars of margin 2.
enum { LST_DIM = 8, LST_ERROR = 2, LST_BREAK = 24 };

Lst &lst_of(wxStyledTextCtrl *ctrl) { return lsts[ctrl]; }

static void lst_number_view(wxStyledTextCtrl *c);

// Sets one bit per marker number: {3, 7} gives 0x88.
static int lst_mask(std::initializer_list<int> markers)
{
    int m = 0;
    for (int k : markers) m |= 1 << k;
    return m;
}

wxStyledTextCtrl *listing_create(wxWindow *parent)
{
    auto *c = new wxStyledTextCtrl(parent, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxBORDER_NONE,
                                   "stcwindow");
    listing_colours(c);
    c->SetReadOnly(true);
    c->SetUndoCollection(false);
    c->EmptyUndoBuffer();
    c->SetModEventMask(0);   // nobody listens, and a long program's styling would send millions
    // Scrolling and resizing show lines that may have no number yet; the update comes before
    // the paint.
    c->Bind(wxEVT_STC_UPDATEUI, [c](wxStyledTextEvent &e) {
        lst_number_view(c);
        e.Skip();
    });
    c->Bind(wxEVT_SIZE, [c](wxSizeEvent &e) {
        // Deferred so the numbers are set after the resize has been handled.
        c->CallAfter([c] { lst_number_view(c); });
        e.Skip();
    });
    c->Bind(wxEVT_DESTROY, [c](wxWindowDestroyEvent &e) {
        // Only the control's own destroy event drops its record.
        if (e.GetEventObject() == c) lsts.erase(c);
        e.Skip();
    });
    return c;
}

void base_style(wxStyledTextCtrl *ctrl, wxWindow *window, double size)
{
    ctrl->StyleSetFont(wxSTC_STYLE_DEFAULT, mono_font(window, size, false));
    ctrl->StyleSetForeground(wxSTC_STYLE_DEFAULT, tok.ink);
    ctrl->StyleSetBackground(wxSTC_STYLE_DEFAULT, tok.panel);
    // StyleClearAll copies the default style to every style, so it must come before any style's
    // own settings.
    ctrl->StyleClearAll();
    ctrl->StyleSetForeground(wxSTC_STYLE_LINENUMBER, tok.ink_faint);
    ctrl->StyleSetBackground(wxSTC_STYLE_LINENUMBER, tok.raised);
    ctrl->SetMarginType(0, wxSTC_MARGIN_NUMBER);
    // Makes margin 0 wide enough for a five-digit number plus padding.
    ctrl->SetMarginWidth(0, ctrl->TextWidth(wxSTC_STYLE_LINENUMBER, "_99999"));
    ctrl->SetMarginType(1, wxSTC_MARGIN_SYMBOL);
    ctrl->SetMarginWidth(1, 14);
    ctrl->SetCaretLineVisible(false);
    ctrl->SetCaretForeground(tok.ink);
    ctrl->SetSelBackground(true, tok.accent_ground);
    ctrl->SetWrapMode(wxSTC_WRAP_NONE);
    ctrl->SetUseHorizontalScrollBar(false);
    ctrl->SetCodePage(wxSTC_CP_UTF8);
}

static void lst_marker(wxStyledTextCtrl *c, int marker, int symbol, const wxColour &colour)
{
    c->MarkerDefine(marker, symbol, colour, colour);
}

void listing_colours(wxStyledTextCtrl *ctrl)
{
    if (!ctrl) return;
    base_style(ctrl, ctrl->GetParent(), sz.mono_pt);
    const wxColour fg[8] = {tok.ink, tok.code_blue, tok.code_violet, tok.ink,
                            tok.code_orange, tok.code_grey, tok.ink_faint, tok.violet};
    // Styles 0 to 7 are the lexer's. Styles 20 to 27 are bold copies that bold_line swaps in.
    for (int s = 0; s < 8; s++) {
        ctrl->StyleSetForeground(s, fg[s]);
        ctrl->StyleSetForeground(s + 20, fg[s]);
        ctrl->StyleSetBold(s + 20, true);
    }
    // Markers 0, 3, 4 and 1 mark a running line, and 5, 7, 8 and 6 a stopped one. Marker 2 is the
    // error background.
    lst_marker(ctrl, 0, wxSTC_MARK_BACKGROUND, tok.accent_ground);
    lst_marker(ctrl, 1, wxSTC_MARK_SHORTARROW, tok.accent);
    lst_marker(ctrl, 2, wxSTC_MARK_BACKGROUND, tok.bad_ground);
    lst_marker(ctrl, 3, wxSTC_MARK_FULLRECT, tok.accent_ground);
    lst_marker(ctrl, 4, wxSTC_MARK_LEFTRECT, tok.accent);
    lst_marker(ctrl, 5, wxSTC_MARK_BACKGROUND, tok.bad_ground);
    lst_marker(ctrl, 6, wxSTC_MARK_SHORTARROW, tok.bad);
    lst_marker(ctrl, 7, wxSTC_MARK_FULLRECT, tok.bad_ground);
    lst_marker(ctrl, 8, wxSTC_MARK_LEFTRECT, tok.bad);
    lst_marker(ctrl, LST_BREAK, wxSTC_MARK_CIRCLE, tok.bad);
    wxFont mono = mono_font(ctrl->GetParent(), sz.mono_pt, false);
    const wxColour num_fg[3] = {tok.code_dim, tok.accent_text, tok.bad};
    const wxColour num_bg[3] = {tok.panel, tok.accent_ground, tok.bad_ground};
    // Styles 40, 41 and 42 colour the margin number of an ordinary line, the current line and the
    // stopped line; the last two are bold.
    for (int i = 0; i < 3; i++) {
        ctrl->StyleSetFont(40 + i, mono);
        ctrl->StyleSetForeground(40 + i, num_fg[i]);
        ctrl->StyleSetBackground(40 + i, num_bg[i]);
        ctrl->StyleSetBold(40 + i, i > 0);
    }
    // Lines already run are dimmed by recolouring their text with this indicator.
    ctrl->IndicatorSetStyle(LST_DIM, wxSTC_INDIC_TEXTFORE);
    ctrl->IndicatorSetForeground(LST_DIM, tok.ink_soft);
    // base_style left margin 0 as a number margin; the columns replace that.
    listing_columns(ctrl);
}

void listing_columns(wxStyledTextCtrl *ctrl)
{
    if (!ctrl) return;
    bool big = lst_of(ctrl).big;
    // Margin 0 shows the arrows, the rects and the breakpoints. Margin 1 shows the right-aligned
    // numbers and no markers. Margin 2 shows the full rects and bar markers 9 to 23.
    ctrl->SetMarginType(0, wxSTC_MARGIN_COLOUR);
    ctrl->SetMarginWidth(0, big ? 22 : 18);
    ctrl->SetMarginMask(0, lst_mask({1, 3, 4, 6, 7, 8, LST_BREAK}));
    ctrl->SetMarginBackground(0, tok.panel);
    ctrl->SetMarginType(1, wxSTC_MARGIN_RTEXT);
    ctrl->SetMarginWidth(1, big ? 59 : 47);
    ctrl->SetMarginMask(1, 0);
    int bars = 0;
    for (int k = 9; k <= 23; k++) bars |= 1 << k;
    ctrl->SetMarginType(2, wxSTC_MARGIN_COLOUR);
    ctrl->SetMarginWidth(2, big ? 39 : 35);
    ctrl->SetMarginMask(2, lst_mask({3, 7}) | bars);
    ctrl->SetMarginBackground(2, tok.panel);
    ctrl->SetMarginLeft(6);
    bar_images(ctrl);
}

void listing_big(wxStyledTextCtrl *ctrl)
{
    if (!ctrl) return;
    // Pads each line to 26 px. A text height of 17 gives 9: 4 above and 5 below. A text taller
    // than 26 gets no padding.
    int e = 26 - ctrl->TextHeight(0);
    ctrl->SetExtraAscent(std::max(0, e / 2));
    ctrl->SetExtraDescent(std::max(0, e - e / 2));
    // big widens the columns and makes listing_line bold the current line.
    lst_of(ctrl).big = true;
    listing_columns(ctrl);
}

// ---- the lexer ----------------------------------------------------------------------------------

static int lst_letter_style(char up)
{
    // G gets 1, M gets 2, F, S and T get 4, N gets 6, axis and parameter letters get 3, and any
    // other letter gets 0. Style 5 is for comments and 7 for '#'.
    switch (up) {
    case 'G': return 1;
    case 'M': return 2;
    case 'F': case 'S': case 'T': return 4;
    case 'N': return 6;
    default: return strchr("XYZIJKRPQABCUVW", up) ? 3 : 0;
    }
}

static bool lst_number_byte(char b) { return (b >= '0' && b <= '9') || b == '.' || b == '+' || b == '-'; }

// One style byte per byte of the text.
static void lst_lex(const char *t, size_t n, std::vector<char> &st)
{
    st.assign(n, 0);
    size_t i = 0;
    while (i < n) {
        char b = t[i];
        // A '(' comment ends after its ')' on the same line, or at the line end when it is
        // unclosed. A ';' comment runs to the line end.
        if (b == '(' || b == ';') {
            size_t nl = i;
            while (nl < n && t[nl] != '\n') nl++;
            size_t end = nl;
            if (b == '(') {
                const void *close = memchr(t + i, ')', nl - i);
                if (close) end = (size_t)((const char *)close - t) + 1;
            }
            std::fill(st.begin() + (long)i, st.begin() + (long)end, 5);
            i = end;
        } else if ((b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z')) {
            // Clearing bit 0x20 turns an ASCII letter upper case.
            int s = lst_letter_style((char)(b & ~0x20));
            size_t j = i + 1;
            while (j < n) {
                // A word takes the number bytes after its letter, plus a single space when a digit
                // or '.' follows. So "X 10.5" is one word, while "X -1" stops at the space and "G1
                // X" stops before the X.
                if (lst_number_byte(t[j])) j++;
                else if (t[j] == ' ' && j + 1 < n && (lst_number_byte(t[j + 1]) && t[j + 1] != '+' && t[j + 1] != '-'))
                    j++;
                else break;
            }
            std::fill(st.begin() + (long)i, st.begin() + (long)j, (char)s);
            i = j;
        } else {
            // A '#' alone gets style 7; every other byte keeps 0.
            if (b == '#') st[i] = 7;
            i++;
        }
    }
}

// Hands the style bytes to the control in one message: a message per run of one style costs
// millions of them on a long program.
static void lst_apply(wxStyledTextCtrl *c, int from, char *st, size_t n)
{
    c->StartStyling(from);
    c->SetStyleBytes((int)n, st);
}

// Numbers are set for the lines on screen and those around them only, as they come into view:
// setting each of a long program's lines costs Scintilla a notification and a redraw apiece.
static void lst_number_view(wxStyledTextCtrl *c)
{
    const Lst &r = lst_of(c);
    int total = (int)r.numbered.size(), k = std::max(c->LinesOnScreen(), 1);
    int from = std::max(0, c->GetFirstVisibleLine() - k), to = std::min(total, c->GetFirstVisibleLine() + 2 * k + 1);
    for (int i = from; i < to; i++)
        if (!r.numbered[(size_t)i]) margin_of(c, i);
}

void listing_program(wxStyledTextCtrl *ctrl, const char *text)
{
    if (!ctrl) return;
    if (!text) text = "";
    ctrl->SetReadOnly(false);
    // The text is set raw, so the lexer's byte count from strlen matches the control's positions.
    ctrl->SetTextRaw(text);
    size_t n = strlen(text);
    std::vector<char> st;
    lst_lex(text, n, st);
    lst_apply(ctrl, 0, st.data(), n);
    ctrl->SetReadOnly(true);
    // A new program drops every marker and all dimming, zeroes the bars and the current line, and
    // clears the numbers so only the view is numbered again.
    ctrl->MarkerDeleteAll(-1);
    ctrl->SetIndicatorCurrent(LST_DIM);
    ctrl->IndicatorClearRange(0, ctrl->GetLength());
    Lst &r = lst_of(ctrl);
    int total = ctrl->GetLineCount();
    r.bars.assign((size_t)total, 0);
    r.line = 0;
    r.stopped = false;
    bars_source = 0;
    ctrl->MarginTextClearAll();
    r.numbered.assign((size_t)total, false);
    ctrl->SetFirstVisibleLine(0);
    lst_number_view(ctrl);
}

void margin_of(wxStyledTextCtrl *ctrl, int line)
{
    if (!ctrl || line < 0) return;
    Lst &r = lst_of(ctrl);
    if ((size_t)line < r.numbered.size()) r.numbered[(size_t)line] = true;
    char digits[16], text[48];
    // line is 0-based and is shown as line + 1.
    int nd = snprintf(digits, sizeof digits, "%d", line + 1), k = 0;
    for (int d = 0; d < nd; d++) {
        int after = nd - d;
        // A thin space goes before each group of three digits, counted from the right: 1234567
        // shows as 1 234 567.
        if (d > 0 && after % 3 == 0) text[k++] = '\xE2', text[k++] = '\x80', text[k++] = '\x89';
        text[k++] = digits[d];
    }
    text[k] = 0;
    // r.line is 1-based. The current line gets 41, or 42 when it is stopped; every other line gets
    // 40.
    char style = line + 1 == r.line ? (r.stopped ? 42 : 41) : 40;
    // Scintilla's own messages take the UTF-8 text as it is: no round trip through wxString for
    // each of a long program's lines. One style for the whole number.
    enum { sci_margin_set_text = 2530, sci_margin_set_style = 2532 };
    ctrl->SendMsg(sci_margin_set_text, (wxUIntPtr)line, (wxIntPtr)text);
    ctrl->SendMsg(sci_margin_set_style, (wxUIntPtr)line, style);
}

// ---- the current line ---------------------------------------------------------------------------

static void lst_follow(wxStyledTextCtrl *c, int n)
{
    int f = c->GetFirstVisibleLine(), k = c->LinesOnScreen();
    // Keeps the current line about a third of the way down. The view scrolls when the line is
    // above it, below it, or further down than that third, so it follows forward. With k = 30 and
    // n = 50 the target is 39.
    int target = std::max(0, (n - 1) - k / 3);
    if (n <= f || n > f + k || f < target) c->SetFirstVisibleLine(target);
}

void listing_line(wxStyledTextCtrl *ctrl, int n, bool stopped)
{
    if (!ctrl) return;
    Lst &r = lst_of(ctrl);
    int total = ctrl->GetLineCount(), o = r.line, len = ctrl->GetLength();
    // n and r.line count from 1; 0 or a line past the end means there is no current line.
    bool o_ok = o >= 1 && o <= total, n_ok = n >= 1 && n <= total;
    for (int m : marks) {
        // With no valid old line, every current-line marker is cleared.
        if (o_ok) ctrl->MarkerDelete(o - 1, m);
        else ctrl->MarkerDeleteAll(m);
    }
    r.stopped = stopped && n >= 1;
    ctrl->SetIndicatorCurrent(LST_DIM);
    int start = 0;
    // Going back, or with no old line, the dimming is cleared and starts over from the top. Going
    // forward, it is kept and extended from the old line's start.
    if (!o_ok || o > n) {
        ctrl->IndicatorClearRange(0, len);
        r.line = n_ok ? n : 0;
    } else {
        start = ctrl->PositionFromLine(o - 1);
        if (start == 0) ctrl->IndicatorClearRange(0, len);
        r.line = n <= total ? n : 0;
    }
    // The old and new lines are renumbered so their number style changes.
    if (o_ok) margin_of(ctrl, o - 1);
    if (r.line) margin_of(ctrl, r.line - 1);
    if (r.big && r.line != o) {
        if (o_ok) bold_line(ctrl, o, false);
        if (r.line >= 1 && r.line <= total) bold_line(ctrl, r.line, true);
    }
    if (!n_ok) return;
    int s = ctrl->PositionFromLine(n - 1);
    if (s > start) ctrl->IndicatorFillRange(start, s - start);
    static const int running[4] = {0, 3, 4, 1}, halted[4] = {5, 7, 8, 6};
    for (int m : r.stopped ? halted : running) ctrl->MarkerAdd(n - 1, m);
    if (!nofollow) lst_follow(ctrl, n);
}

void bold_line(wxStyledTextCtrl *ctrl, int n, bool on)
{
    if (!ctrl) return;
    int a = ctrl->PositionFromLine(n - 1), b = ctrl->GetLineEndPosition(n - 1);
    if (b <= a) return;
    std::vector<char> st((size_t)(b - a));
    for (int p = a; p < b; p++) {
        int s = ctrl->GetStyleAt(p);
        // Only the lexer styles 0 to 7 and their bold copies 20 to 27 are swapped; other styles
        // are kept.
        if (on && s >= 0 && s <= 7) s += 20;
        else if (!on && s >= 20 && s <= 27) s -= 20;
        st[(size_t)(p - a)] = (char)s;
    }
    lst_apply(ctrl, a, st.data(), st.size());
}

void listing_show(wxStyledTextCtrl *ctrl, int n)
{
    if (!ctrl || n < 1 || n > ctrl->GetLineCount()) return;
    ctrl->SetSelection(ctrl->PositionFromLine(n - 1), ctrl->GetLineEndPosition(n - 1));
    int f = ctrl->GetFirstVisibleLine(), k = ctrl->LinesOnScreen();
    // Scrolls only when the line is among the top two or bottom two visible lines, then places it
    // a third of the way down.
    if (n <= f + 2 || n >= f + k - 1) ctrl->SetFirstVisibleLine(std::max(0, (n - 1) - k / 3));
}

void listing_set_follow(bool on) { nofollow = !on; }
bool listing_follows(void) { return !nofollow; }

// ---- errors and breakpoints ---------------------------------------------------------------------

void listing_errors(wxStyledTextCtrl *ctrl, const int *lines, int count, bool scroll)
{
    if (!ctrl) return;
    // Replaces all error marks; lines out of range are skipped.
    ctrl->MarkerDeleteAll(LST_ERROR);
    int total = ctrl->GetLineCount();
    for (int i = 0; lines && i < count; i++)
        if (lines[i] >= 1 && lines[i] <= total) ctrl->MarkerAdd(lines[i] - 1, LST_ERROR);
    // Scrolls so the first error shows with two lines above it.
    if (scroll && lines && count > 0 && lines[0] > 0) ctrl->SetFirstVisibleLine(std::max(0, lines[0] - 3));
}

void listing_breakpoints(wxStyledTextCtrl *ctrl)
{
    if (!ctrl) return;
    // Re-reads every line's breakpoint, with one sed_brk_on call per line.
    ctrl->MarkerDeleteAll(LST_BREAK);
    int total = ctrl->GetLineCount();
    for (int n = 1; n <= total; n++)
        if (sed_brk_on(n)) ctrl->MarkerAdd(n - 1, LST_BREAK);
}

bool listing_breakpoint_shown(wxStyledTextCtrl *ctrl, int n)
{
    if (!ctrl || n < 1 || n > ctrl->GetLineCount()) return false;
    return (ctrl->MarkerGet(n - 1) >> LST_BREAK) & 1;
}

int listing_error_marks(wxStyledTextCtrl *ctrl)
{
    int count = 0;
    // Counts by walking the error markers; a null control counts 0.
    for (int l = ctrl ? ctrl->MarkerNext(0, 1 << LST_ERROR) : -1; l >= 0; l = ctrl->MarkerNext(l + 1, 1 << LST_ERROR))
        count++;
    return count;
}

// ---- the line menu ------------------------------------------------------------------------------

static void lst_menu(wxStyledTextCtrl *c, StudioFrame *frame, wxContextMenuEvent &e)
{
    int line;
    wxPoint at;
    // A menu opened from the keyboard has no position, so it uses the caret's line and opens just
    // under it. A click uses the line under the pointer.
    if (e.GetPosition() == wxDefaultPosition) {
        int pos = c->GetCurrentPos();
        line = c->LineFromPosition(pos) + 1;
        at = c->PointFromPosition(pos);
        at.y += c->TextHeight(line - 1);
    } else {
        at = c->ScreenToClient(e.GetPosition());
        line = c->LineFromPosition(c->PositionFromPoint(at)) + 1;
    }
    sed_item_t items[8];
    // At most 8 items are taken; an id of 0 is a separator.
    int n = sed_listing_menu(line, items, 8);
    if (n <= 0) return;
    wxMenu menu;
    for (int i = 0; i < n && i < 8; i++) {
        if (items[i].id == 0) {
            menu.AppendSeparator();
            continue;
        }
        // Menu ids are the items' ids plus 7000, so a dismissed menu's result below 7000 does
        // nothing.
        menu.Append(7000 + items[i].id, wxString::FromUTF8(items[i].text));
        menu.Enable(7000 + items[i].id, items[i].enabled);
    }
    int got = c->GetPopupMenuSelectionFromUser(menu, at);
    if (got < 7000) return;
    // Item 3 asks for confirmation first. sed_restart_question gives the message text, and with
    // true the title.
    if (got == 7003) {
        int answer = wxMessageBox(wxString::FromUTF8(sed_restart_question(false)),
                                  wxString::FromUTF8(sed_restart_question(true)), wxOK | wxCANCEL | wxICON_INFORMATION,
                                  studio_top(frame));
        if (answer != wxOK) return;
    }
    // The command gets the line and the item id, and then the frame is ticked.
    sed_listing_command(line, got - 7000);
    studio_tick(frame);
}

void listing_menu_attach(wxStyledTextCtrl *ctrl, StudioFrame *frame)
{
    if (!ctrl) return;
    ctrl->Bind(wxEVT_CONTEXT_MENU, [ctrl, frame](wxContextMenuEvent &e) { lst_menu(ctrl, frame, e); });
}
