// The workspace panels the main frame holds. Stand-ins so far: drawn widgets of their sizes that
// paint their ground; their updates do nothing yet.
#pragma once

#include <cstdint>
#include <vector>

#include "widgets/drawn.h"

class StudioFrame;

// A drawn panel that paints only its ground colour.
class GroundPanel : public Drawn {
public:
    GroundPanel(wxWindow *parent, StudioFrame *frame, const wxSize &size);
    void Draw(wxGraphicsContext *gc, const wxSize &size) override;
};

class TopBar : public GroundPanel {
public:
    TopBar(wxWindow *parent, StudioFrame *frame);
    int workspace = 3;   // the current workspace, 0 Setup … 5 Diagnostics
    wxRect machine_rect;
    using wxWindow::Update;
    void Update(bool force);
};

class MachineBar : public GroundPanel {
public:
    MachineBar(wxWindow *parent, StudioFrame *frame);
    using wxWindow::Update;
    void Update(bool force);
};

class RightPanel : public GroundPanel {
public:
    RightPanel(wxWindow *parent, StudioFrame *frame);
    using wxWindow::Update;
    void Update(bool force);
};

class DockTabs : public GroundPanel {
public:
    DockTabs(wxWindow *parent, StudioFrame *frame);
    int page = 0;          // the dock book's page, 0-9
    bool folded = false;
    int messages = 0;      // the messages' count for the badge
    void Sync();
};

class Outline : public GroundPanel {
public:
    Outline(wxWindow *parent, StudioFrame *frame);
    using wxWindow::Update;
    void Update(bool force);
};

class CurvesView : public GroundPanel {
public:
    CurvesView(wxWindow *parent, StudioFrame *frame);
    std::vector<int> batches;   // rows per Add, kept until the view is built
    void Add(const void *rows, int n);
    void Patch(const void *rows, int n);
    void Tick();
};

class ShopPart : public GroundPanel {
public:
    ShopPart(wxWindow *parent, StudioFrame *frame, int index);
    int index;
    void Sync(bool force);
};

class DiagPage;
class AnalysisPage;
struct bridge_profile_t;
struct bridge_lobes_t;

DiagPage *diag_create(wxWindow *parent, StudioFrame *frame);
void diag_update(DiagPage *page, bool force);
wxWindow *diag_window(DiagPage *page);

AnalysisPage *analysis_create(wxWindow *parent, StudioFrame *frame);
wxWindow *analysis_window(AnalysisPage *page);
void analysis_profile(AnalysisPage *page, const bridge_profile_t *p);
void analysis_lobes(AnalysisPage *page, const bridge_lobes_t *l);
void analysis_curves(AnalysisPage *page, const void *rows, int n);
void analysis_curve_patch(AnalysisPage *page, const void *rows, int n);
void analysis_update(AnalysisPage *page, bool force);
