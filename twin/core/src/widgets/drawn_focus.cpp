// Keyboard focus among a drawn widget's items, and what the widget says to tests and
// assistive tools.
#include <algorithm>

#include <wx/brush.h>
#include <wx/graphics.h>
#include <wx/pen.h>

#include "widgets/drawn.h"
#include "widgets/fonts.h"
#include "widgets/studio_port.h"
#include "widgets/tokens.h"

// Ids 0 to 162 count as commands; casting to unsigned turns negative ids into large values, so
// they fail the test.
static bool is_cmd(int id) { return (unsigned)id <= 162; }

int Drawn::NextFocus(int from, bool forward) const
{
    // The candidates are items whose Acts is true, with disabled commands left out.
    std::vector<int> c;
    for (size_t i = 0; i < hits.size(); i++) {
        int id = hits[i].id;
        if (!const_cast<Drawn *>(this)->Acts(id)) continue;
        if (is_cmd(id) && !studio_cmd_enabled((unsigned)id)) continue;   // the keyboard skips them
        c.push_back((int)i);
    }
    if (c.empty()) return -1;
    // Items are sorted into 20-pixel rows by their vertical centre, then left to right. A rect
    // with y=15 and height 10 (centre 20) is in row 1, after one with y=0 and height 30 (centre
    // 15) in row 0. The stable sort keeps paint order when two items tie.
    std::stable_sort(c.begin(), c.end(), [&](int a, int b) {
        const wxRect &ra = hits[a].rect, &rb = hits[b].rect;
        int rowa = (ra.y + ra.height / 2) / 20, rowb = (rb.y + rb.height / 2) / 20;
        if (rowa != rowb) return rowa < rowb;
        return ra.x < rb.x;
    });
    auto at = std::find(c.begin(), c.end(), from);
    // A start that is not a candidate, such as -1 or hits.size(), gives the first item going
    // forward or the last going back.
    if (at == c.end()) return forward ? c.front() : c.back();
    // -1 past either end tells the caller to move on to another widget.
    if (forward) return at + 1 == c.end() ? -1 : *(at + 1);
    return at == c.begin() ? -1 : *(at - 1);
}

// The widget accepts Tab focus only when at least one item can take the mark.
bool Drawn::AcceptsFocusFromKeyboard() const { return NextFocus(-1, true) >= 0; }

void Drawn::MarkOff()
{
    focus_shown = false;
    if (kbd_drawn == this) kbd_drawn = nullptr;
}

void Drawn::OnFocus(wxFocusEvent &e)
{
    if (e.GetEventType() == wxEVT_SET_FOCUS) {
        if (tab_dir != 0) {
            // Focus that arrives by Tab starts at the first item, or at the last when tabbing
            // backward.
            focus_item = tab_dir > 0 ? NextFocus(-1, true) : NextFocus((int)hits.size(), false);
            focus_shown = focus_item >= 0;
            if (focus_shown) kbd_drawn = this;
        }
        // Reset here so that focus gained by a click or any other way shows no mark.
        tab_dir = 0;
    } else {
        MarkOff();
    }
    Refresh(false);
    e.Skip();
}

void Drawn::OnKey(wxKeyEvent &e)
{
    if (KeyFirst(e)) return;
    int code = e.GetKeyCode();
    if (code == WXK_TAB && !e.ControlDown() && !e.AltDown()) {
        bool forward = !e.ShiftDown();
        // With no mark showing, Tab starts at the first item and Shift+Tab at the last.
        int next = focus_shown ? NextFocus(focus_item, forward)
                               : forward ? NextFocus(-1, true)
                                         : NextFocus((int)hits.size(), false);
        if (next >= 0) {
            focus_item = next;
            focus_shown = true;
            kbd_drawn = this;
            Refresh(false);
        } else {
            // Past the last item, the direction is stored for the next widget's OnFocus and the
            // toolkit moves focus to it.
            tab_dir = forward ? 1 : -1;
            if (GetParent()) Navigate(forward ? wxNavigationKeyEvent::IsForward
                                              : wxNavigationKeyEvent::IsBackward);
        }
        return;
    }
    // Space acts like a click on the marked item.
    if (code == WXK_SPACE && focus_shown && focus_item >= 0 && focus_item < (int)hits.size()) {
        Clicked(hits[focus_item].id);
        Refresh(false);
        return;
    }
    e.Skip();
}

void Drawn::DrawFocusMark(wxGraphicsContext *gc)
{
    const wxRect &r = hits[focus_item].rect;
    gc->SetPen(wxPen(tok.accent, 2, wxPENSTYLE_SOLID));
    gc->SetBrush(*wxTRANSPARENT_BRUSH);
    // Inset by 1 pixel so that the 2-pixel pen lies within the item's rectangle.
    gc->DrawRoundedRectangle(r.x + 1, r.y + 1, r.width - 2, r.height - 2, 4);
}

void drawn_tab_key(bool tab, bool shift) { tab_dir = !tab ? 0 : shift ? -1 : 1; }

// True only while the widget that shows the mark also has focus, so Space goes to that widget.
bool drawn_takes_space(void) { return kbd_drawn && kbd_drawn->HasFocus(); }

wxString Drawn::AccName(int id)
{
    if (is_cmd(id)) return U(studio_cmd_label((unsigned)id));
    // Items that are not commands are named by the first line of their tooltip.
    return TipFor(id).BeforeFirst('\n');
}

int Drawn::AccState(int id)
{
    if (!is_cmd(id)) return 0;
    // Bit 1 means disabled and bit 2 means checked; items that are not commands always give 0.
    return (studio_cmd_enabled((unsigned)id) ? 0 : 1) | (studio_cmd_checked((unsigned)id) ? 2 : 0);
}

wxString Drawn::TipFor(int id)
{
    return is_cmd(id) ? U(studio_cmd_tip(id)) : wxString();
}

void Drawn::AccCheck(int *acting, int *unnamed, int *unnamed_commands, wxArrayString *list)
{
    // The loop runs over a copy, so subclass hooks called inside it can change hits without
    // disturbing the iteration.
    for (const Hit &h : std::vector<Hit>(hits)) {
        if (!Acts(h.id)) continue;
        if (acting) (*acting)++;
        if (!h.name.empty()) continue;
        wxString n = AccName(h.id);
        // A name made only of whitespace counts as no name.
        if (!n.Trim(true).Trim(false).empty()) continue;
        if (unnamed) (*unnamed)++;
        if (unnamed_commands && is_cmd(h.id)) (*unnamed_commands)++;
        // The list stops growing at 40 entries, while the counters keep counting.
        if (list && list->size() <= 39) list->Add(wxString::Format("%s:%d", PaintName(), h.id));
    }
}
