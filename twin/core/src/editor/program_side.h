// The "Program check" side card beside the program page: the editor's first button, the counts
// of check findings, the program check's result and the program's summary line.
#pragma once

#include "widgets/drawn.h"

class ProgramSide : public Drawn {
public:
    ProgramSide(wxWindow *parent, StudioFrame *frame);
    int last_key = -1;
    using wxWindow::Update;   // the toolkit's immediate repaint stays reachable

    wxString AccName(int id) override;
    int AccState(int id) override;
    void Draw(wxGraphicsContext *gc, const wxSize &size) override;
    void Clicked(int id) override;

    void Update(bool force);
    void Line(wxGraphicsContext *gc, const wxString &text, int align, double x, double y, double w, double h);
    double Wrap(wxGraphicsContext *gc, const wxString &text, double x, double y, double max_w, double max_h);
};

// The card's change key: findings, the modified flag, the machine information's revision and
// whether the first button is enabled, wrapping in 32 bits.
int side_change_key(int errors, int warnings, int notes, bool modified, int revision, bool enabled);
// How many characters of a text start a wrapped line at most max_w wide: the length shrinks by
// tenths until it fits, then moves back to the last space past its first third.
size_t side_line_length(wxGraphicsContext *gc, const wxString &text, double max_w);
