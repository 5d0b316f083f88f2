// The window's model of the part library: the records as display rows, their filter, search and
// pick, thumbnails, and the save and load requests that go to the twin with their answers.
// Window thread only.
#pragma once

#include <vector>

#include <wx/bitmap.h>
#include <wx/string.h>

class StudioFrame;

struct PartRow {
    wxString id, folder, name, program, machine, material, size, created, made_by, notes, tools;
    wxString report, stl;
    double machine_s = -1;
    int checks = -1;   // -1 not measured
    int passed = 0;
    int out_of_tolerance = 0;
    bool by_ai = false;
    wxBitmap thumb;
    bool thumb_tried = false;
};

struct PartsLib {
    std::vector<PartRow> rows;
    wxString query;
    wxString pick;
    wxString folder;
    int filter = 0;   // 0 all, 1 inspected, 2 out of tolerance
};

extern PartsLib pl;

void parts_fill(void);
bool part_shown(const PartRow &row);
PartRow *part_picked(void);
wxString part_file(const PartRow &row, const char *file);   // empty when missing or refused
const wxBitmap &part_thumb(PartRow &row);
void part_save_dialog(StudioFrame *frame);
void part_save_send(const wxString &name, const wxString &notes);
void part_load_start(StudioFrame *frame);
void part_load_send(const wxString &id, bool force);
int library_parts_count(void);
int library_test_parts(void);
wxString library_test_part(void);

// Drawn by the part table and the card.
class wxGraphicsContext;
class wxWindow;
void inspection_chip(wxGraphicsContext *gc, wxWindow *window, const PartRow &row, double x, double y, double *width);
wxString part_duration(double seconds);   // "—" below 0
