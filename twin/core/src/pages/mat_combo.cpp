// The material chooser: a thin view over the set-up model's material names and typed search.
// Its own text changes are made quietly so that they never count as typing; the steps that must
// wait for the toolkit (opening the list, putting text back) are posted to run after the event.
#include "pages/mat_combo.h"

#include <algorithm>

#include <wx/dcclient.h>
#include <wx/settings.h>
#include <wx/textctrl.h>
#include <wx/vlbox.h>

#include "studio_setup/studio_setup.h"
#include "widgets/fonts.h"
#include "widgets/tokens.h"

// The combo is editable (wxCB_DROPDOWN), and wxTE_PROCESS_ENTER is needed so that Enter arrives as
// wxEVT_TEXT_ENTER, which OnEnter turns into TakeHit.
MatCombo::MatCombo(wxWindow *parent)
    : wxOwnerDrawnComboBox(parent, wxID_ANY, wxEmptyString, wxDefaultPosition, wxDefaultSize, 0, nullptr,
                           wxCB_DROPDOWN | wxTE_PROCESS_ENTER)
{
    Bind(wxEVT_TEXT, &MatCombo::OnText, this);
    Bind(wxEVT_TEXT_ENTER, &MatCombo::OnEnter, this);
    Bind(wxEVT_COMBOBOX, &MatCombo::OnPick, this);
    // Focus loss is bound on the inner text control because that is where focus sits while the
    // user types; the check allows GetTextCtrl to return null.
    if (wxTextCtrl *t = GetTextCtrl()) t->Bind(wxEVT_KILL_FOCUS, &MatCombo::OnLeave, this);
}

// Refilling clears the list, which also drops the typed-text entry, so search is reset to false by
// hand rather than through Special. quiet stays set for the whole refill so that Clear and Append
// never reach Typed. At the end the material shown before is shown again by its index.
void MatCombo::Lists()
{
    quiet = true;
    Clear();
    names.clear();
    also.clear();
    search = false;
    for (int i = 0; i < ss_materials(); i++) {
        names.push_back(U(ss_material_name(i)));
        also.push_back(U(ss_material_also(i)));
        Append(names.back());
    }
    quiet = false;
    Show_(shown);
}

// Search mode is left first, so that list index i is again material i. A valid list index is
// selected; otherwise, if only names holds i, just the text is set. A negative i changes nothing
// on screen but is still remembered.
void MatCombo::Show_(int i)
{
    shown = i;
    if (search) Special(false);
    quiet = true;
    if (i >= 0 && i < (int)GetCount() && i != GetSelection()) SetSelection(i);
    else if (i >= 0 && i < (int)names.size() && GetValue() != names[i]) ChangeValue(names[i]);
    quiet = false;
}

// Inserting or deleting entry 0 can disturb the text box, so the text and caret are saved first
// and put back with ChangeValue, which raises no text event. Entry 0 holds the typed text itself.
void MatCombo::Special(bool on)
{
    quiet = true;
    wxString text = GetValue();
    long caret = GetInsertionPoint();
    // Once this entry is in, every material sits one place lower, which is why OnPick,
    // OnMeasureItem and OnDrawItem subtract 1 while search is true.
    if (on && !search) Insert(text, 0);
    if (!on && search) Delete(0);
    search = on;
    ChangeValue(text);
    SetInsertionPoint(caret);
    quiet = false;
}

bool MatCombo::FocusInside() const
{
    wxWindow *f = FindFocus();
    return f && (f == this || f == GetTextCtrl());
}

// Empty text or an exact material name leaves search mode. Any other text asks ss_material_search
// for the material it names (hit, -1 none) and for the explanation, written into line.
void MatCombo::Typed(const wxString &text)
{
    bool listed = std::find(names.begin(), names.end(), text) != names.end();
    if (text.empty() || listed) {
        if (search) Special(false);
        return;
    }
    hit = ss_material_search(text.utf8_str(), line, (int)sizeof line);
    typed = text;
    if (search) {
        quiet = true;
        // While already searching, entry 0 is renamed in place rather than inserted again, so the
        // list keeps a single typed-text entry.
        SetString(0, typed);
        quiet = false;
        GetPopupControl();   // made now when it does not exist yet
        // Heights are asked again on a full refresh; a list not yet shown has no scroll bar to set.
        if (IsPopupShown()) GetVListBoxComboPopup()->RefreshAll();
    } else {
        Special(true);
    }
    // The list is opened only for the user's own typing, meaning focus is inside and the list is
    // still closed. The posted step checks again because the state may have changed before it
    // runs, and it puts the caret back where typing left it.
    if (IsPopupShown() || !FocusInside()) return;
    long caret = GetInsertionPoint();
    CallAfter([this, caret] {
        if (!search || IsPopupShown()) return;
        Popup();
        SetInsertionPoint(caret);
    });
}

// TakeHit does nothing outside search mode or without a match. The list closes before the model is
// told, and Show_(hit) then leaves search mode and shows the chosen name.
bool MatCombo::TakeHit()
{
    if (!search || hit < 0) return false;
    Dismiss();
    ss_set_material_typed(hit, typed.utf8_str());
    Show_(hit);
    if (changed) changed();
    return true;
}

void MatCombo::OnText(wxCommandEvent &e)
{
    // Changes the chooser makes itself run with quiet set, so only real typing reaches Typed; Skip
    // lets the base combo see the event too.
    if (!quiet) Typed(GetValue());
    e.Skip();
}

void MatCombo::OnEnter(wxCommandEvent &)
{
    TakeHit();
}

void MatCombo::OnPick(wxCommandEvent &)
{
    int n = GetSelection();
    // Picking the typed-text entry without a match chooses nothing, and the typed text is put back
    // after the toolkit has finished replacing it.
    if (search && n == 0) {
        if (!TakeHit())
            CallAfter([this] {
                quiet = true;
                ChangeValue(typed);
                SetInsertionPointEnd();
                quiet = false;
            });
        return;
    }
    // For example, with search on, n = 3 gives m = 2, the third material.
    int m = search ? n - 1 : n;
    if (m < 0 || m >= (int)names.size()) return;
    ss_set_material(m);
    CallAfter([this, m] { Show_(m); });
    if (changed) changed();
}

void MatCombo::OnLeave(wxFocusEvent &e)
{
    // Leaving the field with typed text and no open list drops the typed text and shows the chosen
    // material again.
    if (search && !IsPopupShown()) CallAfter([this] { Show_(shown); });
    e.Skip();
}

wxCoord MatCombo::OnMeasureItem(size_t item) const
{
    // For example, with h = 16 then s = 14: a matched typed-text row is 38 px, an unmatched
    // explanation wrapped to 3 lines is 8 + 42 = 50 px, a material with a regional name is 38 px
    // and one without is 24 px.
    int h = GetCharHeight(), s = (int)(0.9 * h);
    if (search && item == 0) {
        if (hit >= 0) return h + s + 8;
        return 8 + s * (int)Wrapped(U(line), ui_font(const_cast<MatCombo *>(this), 8.625, false)).size();
    }
    size_t m = search ? item - 1 : item;
    return m < also.size() && !also[m].empty() ? h + s + 8 : h + 8;
}

wxCoord MatCombo::OnMeasureItemWidth(size_t) const { return -1; }

void MatCombo::OnDrawItem(wxDC &dc, const wxRect &rect, int item, int flags) const
{
    if (item < 0) return;
    bool face = flags & wxODCB_PAINTING_CONTROL, selected = flags & wxODCB_PAINTING_SELECTED;
    int x = rect.x + 6, h = GetCharHeight(), s = (int)(0.9 * h);
    wxColour hl_text = wxSystemSettings::GetColour(wxSYS_COLOUR_HIGHLIGHTTEXT);
    wxColour name_ink = selected ? hl_text : GetForegroundColour(), dim = selected ? hl_text : tok.ink_faint;
    wxFont small = ui_font(const_cast<MatCombo *>(this), 8.625, false);
    // In search mode the closed control's face draws nothing; the text entry already shows the
    // typed text.
    if (search && face) return;   // the text entry shows the typed text
    if (search && item == 0) {
        wxColour ground = selected ? wxSystemSettings::GetColour(wxSYS_COLOUR_HIGHLIGHT) : tok.accent_ground;
        dc.SetPen(*wxTRANSPARENT_PEN);
        dc.SetBrush(wxBrush(ground));
        dc.DrawRectangle(rect);
        // Without a match, entry 0 shows only the wrapped explanation, its lines s px apart
        // starting 4 px down.
        if (hit < 0) {
            dc.SetFont(small);
            dc.SetTextForeground(selected ? hl_text : tok.ink_soft);
            std::vector<wxString> lines = Wrapped(U(line), small);
            for (size_t i = 0; i < lines.size(); i++) dc.DrawText(lines[i], x, rect.y + 4 + (int)i * s);
            return;
        }
        dc.SetFont(GetFont());
        dc.SetTextForeground(selected ? hl_text : tok.ink);
        // With a match, the material's name is drawn with the explanation on the line below it in
        // the accent colour.
        if (hit < (int)names.size()) dc.DrawText(names[hit], x, rect.y + 4);
        dc.SetFont(small);
        dc.SetTextForeground(selected ? hl_text : tok.accent_text);
        dc.DrawText(U(line), x, rect.y + h + 4);
        return;
    }
    int m = search ? item - 1 : item;
    if (m < 0 || m >= (int)names.size()) return;
    dc.SetFont(GetFont());
    dc.SetTextForeground(name_ink);
    // The closed control shows only the name, centred vertically; list rows add the regional name
    // 16 px in, below the name.
    if (face) {
        dc.DrawText(names[m], x, rect.y + (rect.height - dc.GetCharHeight()) / 2);
        return;
    }
    dc.DrawText(names[m], x, rect.y + 4);
    if (also[m].empty()) return;
    dc.SetFont(small);
    dc.SetTextForeground(dim);
    dc.DrawText(also[m], rect.x + 16, rect.y + h + 4);
}

// Lines are built greedily, one character at a time, within max(80, width - 16) px. On overflow
// the line breaks at its last space. The whole line is kept instead when there is no space or it
// is the first character, when the part after the space is over 23 characters, or when the
// overflowing character is itself a space, which is then dropped. For example, "steel alloy"
// overflowing on "s" gives "steel" and carries "alloys".
std::vector<wxString> MatCombo::Wrapped(const wxString &text, const wxFont &font) const
{
    std::vector<wxString> lines;
    wxClientDC dc(const_cast<MatCombo *>(this));
    dc.SetFont(font);
    int limit = std::max(80, GetSize().x - 16);
    wxString cur;
    for (wxUniChar c : text) {
        if (cur.empty() || dc.GetTextExtent(cur + c).x <= limit) {
            cur += c;
            continue;
        }
        size_t sp = cur.rfind(' ');
        bool whole = sp == wxString::npos || sp == 0 || cur.length() - sp - 1 > 23 || c == ' ';
        if (whole) {
            lines.push_back(cur);
            cur = c == ' ' ? wxString() : wxString(c);
        } else {
            lines.push_back(cur.substr(0, sp));
            cur = cur.substr(sp + 1) + c;
        }
    }
    if (!cur.empty()) lines.push_back(cur);
    return lines;
}
