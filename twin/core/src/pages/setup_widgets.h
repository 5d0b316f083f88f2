// The drawn widgets of the set-up page: the strip of the seven set-up steps, a block of wrapped
// text that sizes itself, the three-axis position readout, rows of command and jog keys, and the
// machine's tool table. They read the studio model and paint; the page gives them content.
// Window thread only.
#pragma once

#include <functional>
#include <vector>

#include <wx/string.h>

#include "widgets/drawn.h"

// The strip of steps beside the page: "Power" to "Cut", each done, current or still to do.
class SetupSteps : public Drawn {
public:
    int shown = -1;      // the card the page shows
    int info_rev = -1;   // the studio model's info revision last drawn

    SetupSteps(wxWindow *parent, StudioFrame *frame);
    wxString AccName(int id) override;
    int AccState(int id) override;
    void Draw(wxGraphicsContext *gc, const wxSize &size) override;
    void Clicked(int id) override;
    wxString TipFor(int) override { return wxString(); }
};

// Wrapped text whose minimum height follows its width; the page re-lays out when it changes.
class TextBlock : public Drawn {
public:
    wxString text;
    bool warn = false;
    int measured_w = -1;
    std::function<void()> relayout;

    TextBlock(wxWindow *parent, StudioFrame *frame, std::function<void()> relayout);
    void Measure();
    void Draw(wxGraphicsContext *gc, const wxSize &size) override;
    void WheelElsewhere(int steps) override;
    wxString TipFor(int) override { return wxString(); }

private:
    void OnSize(wxSizeEvent &e);
};

// The large X, Y and Z readout of the Zero card.
class PosBlock : public Drawn {
public:
    int drawn_rev = -1;   // the readouts revision last drawn

    PosBlock(wxWindow *parent, StudioFrame *frame);
    void Draw(wxGraphicsContext *gc, const wxSize &size) override;
    void WheelElsewhere(int steps) override;
    wxString TipFor(int) override { return wxString(); }
};

// One key of a row: a studio command, or (cmd -1) the page's own with its callbacks. An empty
// enabled callback counts as enabled, an empty lit callback as not lit.
struct KeyItem {
    int cmd = -1;
    std::function<wxString()> label;
    std::function<bool()> enabled;
    std::function<bool()> lit;
    std::function<void()> action;
};

class KeyRow : public Drawn {
public:
    std::vector<KeyItem> items;
    int cols;
    bool primary;
    wxString drawn_sig;
    int held_cmd = -1;   // the jog command held, -1 none

    KeyRow(wxWindow *parent, StudioFrame *frame, int cols, bool primary);
    using wxWindow::Update;   // the toolkit's immediate repaint stays reachable
    KeyRow &Cmd(int cmd);
    KeyRow &Own(std::function<wxString()> label, std::function<bool()> enabled,
                std::function<void()> action, std::function<bool()> lit = {});
    // Repaints when forced or when a label, enabled or lit state changed; unforced, nothing
    // while the row is not on screen.
    void Update(bool force);
    // Key i's box in a row `width` wide.
    void KeyBox(int i, double width, double *x, double *y, double *w) const;

    wxString AccName(int id) override;
    int AccState(int id) override;
    void Draw(wxGraphicsContext *gc, const wxSize &size) override;
    void Clicked(int id) override;
    bool Pressed(int id) override;
    void Released(int id) override;
    void Wheel(int id, int steps, bool ctrl) override;
    void WheelElsewhere(int steps) override;
    wxString TipFor(int id) override;
    bool Acts(int id) override;

private:
    const KeyItem *ItemOf(int id) const;
    bool Enabled(const KeyItem &k) const;
    bool Lit(const KeyItem &k) const;
    wxString Label(const KeyItem &k) const;
};

// The machine's tool table card with the tool in the spindle marked; it scrolls by itself.
class ToolTable : public Drawn {
public:
    wxString drawn_sig;
    int scroll = 0;    // px
    int content = 0;   // px, of the last drawing

    ToolTable(wxWindow *parent, StudioFrame *frame);
    using wxWindow::Update;
    void Update(bool force);
    void Draw(wxGraphicsContext *gc, const wxSize &size) override;
    void Wheel(int id, int steps, bool ctrl) override;
    void WheelElsewhere(int steps) override;
    wxString TipFor(int) override { return wxString(); }
};
