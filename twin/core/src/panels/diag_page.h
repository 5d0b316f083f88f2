// The electrical diagnostics page's parts: the diagram of the power and drive chain, the strip
// of input LEDs with the fault injection under it, and the details card of the selected part.
#pragma once

#include <string>

#include <wx/panel.h>

#include "widgets/drawn.h"

class DiagramView : public Drawn {
public:
    DiagramView(wxWindow *parent, StudioFrame *frame, int *selected);
    int *selected;
    int seen_rev = -1;
    void Draw(wxGraphicsContext *gc, const wxSize &size) override;
    void Clicked(int id) override;
    // The box of a part at a view size, as drawn.
    static wxRect2DDouble Box(int part, double W, double H);
};

class DiagBottom : public Drawn {
public:
    DiagBottom(wxWindow *parent, StudioFrame *frame);
    int seen_rev = -1;
    double alarm_y = 0;   // the drive-alarm row's top at the last paint
    void Draw(wxGraphicsContext *gc, const wxSize &size) override;
    void Clicked(int id) override;
};

class DiagDetails : public Drawn {
public:
    DiagDetails(wxWindow *parent, StudioFrame *frame, int *selected);
    int *selected;
    int seen_rev = -1;
    int seen_info = -1;
    int seen_sel = -1;
    std::string seen_key;
    bool model_shown = false;   // the last paint had the "Model and data" section
    using wxWindow::Update;
    void Update(bool force);
    void Draw(wxGraphicsContext *gc, const wxSize &size) override;
};

class DiagPage : public wxPanel {
public:
    DiagPage(wxWindow *parent, StudioFrame *frame);
    int selected = 4;
    DiagramView *diagram;
    DiagBottom *bottom;
    DiagDetails *details;
};

// The state colour of a diagram part.
wxColour diag_colour(int state);
