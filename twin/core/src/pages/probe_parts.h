// The parts of the probing cards: what the spindle holds, a title with its help key, the choice
// of the six probing cycles, a separator, the dry run's checks, the results table, the "twin
// only" badge, wrapped text and the hint that moves under its control when it grows too tall.
// They read the probing model's view record at every Draw and Height. Window thread only.
#pragma once

#include <functional>

#include <wx/colour.h>

#include "pages/probe_cards.h"

enum { PR_SEG_HIT = 1000, PR_HELP_HIT = 1900 };

// "In the spindle", the probe's line and its calibration chip, with the calibration sentence.
class PrHead : public PrPart {
public:
    using PrPart::PrPart;
    // Whether the chip goes under the line at `width`.
    bool ChipUnder(int width);
    void Draw(wxGraphicsContext *gc, const wxSize &size) override;
    double Height(int width) override;
};

// A card's title and subtitle, with a help key when it has a manual topic.
class PrTitle : public PrPart {
public:
    std::function<wxString()> title;
    std::function<wxString()> subtitle;
    const char *help_topic = nullptr;   // not copied: callers pass constants

    using PrPart::PrPart;
    void Draw(wxGraphicsContext *gc, const wxSize &size) override;
    double Height(int) override { return 26; }
    void Clicked(int id) override;
    wxString TipFor(int id) override;
};

// The six probing cycles in three columns; a pick sets the model's cycle, then `on_pick`.
class PrSeg : public PrPart {
public:
    std::function<void()> on_pick;

    using PrPart::PrPart;
    void Draw(wxGraphicsContext *gc, const wxSize &size) override;
    double Height(int) override { return 70; }
    void Clicked(int id) override;
    bool Acts(int id) override;
    wxString AccName(int id) override;
    int AccState(int id) override;
};

class PrSep : public PrPart {
public:
    using PrPart::PrPart;
    void Draw(wxGraphicsContext *gc, const wxSize &size) override;
    double Height(int) override { return 17; }
};

// The dry run's checks: a glyph by level, the name, and the detail beside it or below.
class PrChecks : public PrPart {
public:
    using PrPart::PrPart;
    // Whether check i's name and detail fit side by side in `text_w` pixels.
    bool OneLine(int i, double text_w);
    double RowH(int i, int width);
    void Draw(wxGraphicsContext *gc, const wxSize &size) override;
    double Height(int width) override;
};

// A result: the header with its column headings, the rows, the compensation line and the touches;
// with `rows_only` the rows alone.
class PrResult : public PrPart {
public:
    bool rows_only = false;

    using PrPart::PrPart;
    void Draw(wxGraphicsContext *gc, const wxSize &size) override;
    double Height(int width) override;
};

// The "In the twin only" badge and what the twin's numbers do not show.
class PrTwin : public PrPart {
public:
    using PrPart::PrPart;
    void Draw(wxGraphicsContext *gc, const wxSize &size) override;
    double Height(int width) override;
};

// Wrapped text at `px` pixels (0.75 pt a pixel), in `colour` or the muted text colour.
class PrText : public PrPart {
public:
    std::function<wxString()> text;
    std::function<wxColour()> colour;
    double px;

    PrText(wxWindow *parent, StudioFrame *frame, std::function<void()> relayout, std::function<wxString()> text,
           double px, std::function<wxColour()> colour);
    void Draw(wxGraphicsContext *gc, const wxSize &size) override;
    double Height(int width) override;
};

// A hint under a control, starting under the left edge of `anchor`.
class PrUnderList : public PrPart {
public:
    std::function<wxString()> text;
    wxWindow *anchor = nullptr;
    std::function<bool()> shown;

    using PrPart::PrPart;
    int Indent(int width);
    void Draw(wxGraphicsContext *gc, const wxSize &size) override;
    double Height(int width) override;
};

// A hint beside a control that gives way to a `PrUnderList` when it would need more than 2.5
// lines; `*moved` tells both which one shows, `on_moved` runs after the event that changed it.
class PrBesideHint : public PrPart {
public:
    std::function<wxString()> text;
    bool *moved = nullptr;
    std::function<void()> on_moved;

    using PrPart::PrPart;
    double Lines(int width);
    void Draw(wxGraphicsContext *gc, const wxSize &size) override;
    double Height(int width) override;
};
