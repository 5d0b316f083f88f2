// The set-up page's material chooser: an owner-drawn combo box listing the offered materials with
// the names they go by in the user's region, in which the user may also type any name the set-up
// model's alias table knows. While the typed text is no listed name, an extra first entry says
// what it was taken for; Enter or a click on it chooses that material. Window thread only.
#pragma once

#include <functional>
#include <vector>

#include <wx/odcombo.h>

class MatCombo : public wxOwnerDrawnComboBox {
public:
    std::function<void()> changed;   // run after the user chose a material
    std::vector<wxString> names;
    std::vector<wxString> also;
    bool search = false;   // the list carries the typed-text entry first
    bool quiet = false;    // the chooser is changing its own text
    int hit = -1;          // the material the typed text names, -1 none
    int shown = -1;        // the material shown as chosen, -1 none
    char line[400] = "";   // what the typed text was taken for
    wxString typed;

    explicit MatCombo(wxWindow *parent);
    // Refills the list after a change of language or catalogue.
    void Lists();
    // Shows material i as chosen.
    void Show_(int i);
    void Typed(const wxString &text);
    // Chooses the material the typed text names; true when it did.
    bool TakeHit();
    // Enters or leaves search mode.
    void Special(bool on);
    // The explanation cut into lines at the chooser's width.
    std::vector<wxString> Wrapped(const wxString &text, const wxFont &font) const;

protected:
    void OnDrawItem(wxDC &dc, const wxRect &rect, int item, int flags) const override;
    wxCoord OnMeasureItem(size_t item) const override;
    wxCoord OnMeasureItemWidth(size_t item) const override;

private:
    void OnText(wxCommandEvent &e);
    void OnEnter(wxCommandEvent &e);
    void OnPick(wxCommandEvent &e);
    void OnLeave(wxFocusEvent &e);
    bool FocusInside() const;
};
