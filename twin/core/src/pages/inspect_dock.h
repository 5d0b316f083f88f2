// The dock page "Inspection results": the whole results table of the last measurement, drawn
// straight from the inspection model's view record in a page that scrolls. Window thread only.
#pragma once

#include <string>

#include <wx/scrolwin.h>

#include "widgets/drawn.h"

typedef struct _cairo_surface cairo_surface_t;

class InspectTable : public Drawn {
public:
    InspectTable(wxWindow *parent, StudioFrame *frame, const wxSize &size);
    ~InspectTable() override;
    // The minimum height the rows need; the width is free.
    void Fit() override;
    wxString AccName(int id) override;
    void Draw(wxGraphicsContext *gc, const wxSize &size) override;
    wxString TipFor(int id) override;
    bool Acts(int) override { return false; }

    // The last paint as a picture with what it was drawn from, and its column widths.
    cairo_surface_t *picture = nullptr;
    std::string picture_key;
    double picture_cols[7] = {};
};

class InspectPage : public wxScrolledWindow {
public:
    InspectTable *table = nullptr;
    int shown_rev = -1;
    int shown_serial = 0;

    InspectPage(wxWindow *parent, StudioFrame *frame);
};

// The table's height for the model's rows: 26 px without rows.
int inspect_table_height(void);
