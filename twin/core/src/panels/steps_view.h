// The recovery steps popup: a borderless popup holding a drawn view of the alarm's steps.
#pragma once

#include <wx/popupwin.h>

#include "widgets/drawn.h"

class MachineBar;

class StepsView : public Drawn {
public:
    StepsView(wxWindow *popup, StudioFrame *frame, MachineBar *bar);
    MachineBar *bar;
    // Lays the view out at a width and returns its height; draws and registers hits only with `draw`.
    double Lay(wxGraphicsContext *gc, double width, bool draw);
    void Draw(wxGraphicsContext *gc, const wxSize &size) override;
    void Clicked(int id) override;
};

class StepsPop : public wxPopupWindow {
public:
    StepsPop(wxWindow *parent, StudioFrame *frame, MachineBar *bar);
    StepsView *view;
};
