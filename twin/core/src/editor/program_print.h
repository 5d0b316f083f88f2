// Printed programs: a hidden black-on-white copy of a listing laid out by Scintilla's range
// formatting on pages with a header line, through the print dialog or into memory for a page
// count. Window thread only.
#pragma once

#include <vector>

#include <wx/print.h>
#include <wx/stc/stc.h>

wxStyledTextCtrl *paper_copy(wxWindow *window, wxStyledTextCtrl *listing);

class ProgramPrintout : public wxPrintout {
public:
    ProgramPrintout(const wxString &title, wxStyledTextCtrl *paper);
    wxStyledTextCtrl *paper;   // not owned
    wxString title;
    std::vector<int> starts;   // text position where each page begins
    wxRect page_rect, print_rect;
    wxPoint header_at;
    const wxPrintData *job = nullptr;   // the printer's data while printing, not owned

    void OnPreparePrinting() override;
    bool HasPage(int page) override;
    bool OnPrintPage(int page) override;
    void GetPageInfo(int *min, int *max, int *from, int *to) override;

private:
    bool Geometry();
    void DrawPage(int page);
};

// False for an empty listing, before any dialog; a cancel is true; a printer error is false and
// logged. `data` null: the system print dialog; else printed with that data and no dialog.
bool program_print(wxWindow *window, wxStyledTextCtrl *listing, const wxString &title,
                   const wxPrintData *data = nullptr);
// Lays the listing out on A4 pages without a printer: the page count, 0 when page 1 cannot be drawn.
int program_print_pages(wxStyledTextCtrl *listing, const wxString &title);
