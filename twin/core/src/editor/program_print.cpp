// Printed programs: the paper copy's look, the page geometry in screen pixels with 15 mm
// margins, pagination by range formatting up to 5,000 pages, the header line, printing through
// the toolkit's printer and the page count on A4 in memory.
#include "editor/program_print.h"

#include <algorithm>
#include <cmath>

#include <wx/datetime.h>
#include <wx/dcmemory.h>

#include "foundation/i18n.h"
#include "widgets/fonts.h"
#include "widgets/studio_port.h"

wxStyledTextCtrl *paper_copy(wxWindow *window, wxStyledTextCtrl *listing)
{
    auto *p = new wxStyledTextCtrl();
    p->Hide();
    p->Create(window, wxID_ANY, wxDefaultPosition, wxSize(10, 10), wxBORDER_NONE);
    p->SetCodePage(wxSTC_CP_UTF8);
    wxFont font(9, wxFONTFAMILY_TELETYPE, wxFONTSTYLE_NORMAL, wxFONTWEIGHT_NORMAL);
    p->StyleSetFont(wxSTC_STYLE_DEFAULT, font);
    p->StyleSetForeground(wxSTC_STYLE_DEFAULT, *wxBLACK);
    p->StyleSetBackground(wxSTC_STYLE_DEFAULT, *wxWHITE);
    p->StyleClearAll();
    p->StyleSetFont(wxSTC_STYLE_LINENUMBER, font);
    p->StyleSetForeground(wxSTC_STYLE_LINENUMBER, wxColour(85, 85, 85));
    p->StyleSetBackground(wxSTC_STYLE_LINENUMBER, *wxWHITE);
    wxCharBuffer text = listing->GetTextRaw();
    p->SetTextRaw(text.data() ? text.data() : "");
    for (int m = 1; m <= 4; m++) p->SetMarginWidth(m, 0);
    p->SetMarginType(0, wxSTC_MARGIN_NUMBER);
    p->SetMarginWidth(0, p->TextWidth(wxSTC_STYLE_LINENUMBER, wxString::Format("_%d", std::max(999, p->GetLineCount()))));
    p->SetPrintColourMode(wxSTC_PRINT_BLACKONWHITE);
    p->SetPrintWrapMode(wxSTC_WRAP_WORD);
    return p;
}

ProgramPrintout::ProgramPrintout(const wxString &title_, wxStyledTextCtrl *paper_)
    : wxPrintout(title_), paper(paper_), title(title_)
{
}

// Draws in screen pixels: the user scale is printer over screen resolution.
bool ProgramPrintout::Geometry()
{
    int sx, sy, px, py;
    GetPPIScreen(&sx, &sy);
    GetPPIPrinter(&px, &py);
    wxDC *dc = GetDC();
    if (!dc || sx <= 0 || sy <= 0 || px <= 0 || py <= 0) return false;
    double scale = (double)px / sx;
    dc->SetUserScale(scale, scale);
    int pw, ph;
    GetPageSizePixels(&pw, &ph);
    int w = (int)(pw / scale), h = (int)(ph / scale), m = (int)(15 * sx / 25.4);
    page_rect = wxRect(0, 0, w, h);
    print_rect = wxRect(m, m, std::max(10, w - 2 * m), std::max(10, h - 2 * m));
    header_at = wxPoint(m, (int)(sx * 8 / 25.4));
    return true;
}

void ProgramPrintout::OnPreparePrinting()
{
    starts.clear();
    wxDC *dc = GetDC();
    if (!dc) return;
    Geometry();
    int length = paper->GetLength(), start = 0;
    while (starts.size() < 5000) {
        starts.push_back(start);
        int next = paper->FormatRange(false, start, length, dc, dc, print_rect, page_rect);
        if (next <= start || next >= length) break;
        start = next;
    }
}

bool ProgramPrintout::HasPage(int page) { return page >= 1 && page <= (int)starts.size(); }

void ProgramPrintout::GetPageInfo(int *min, int *max, int *from, int *to)
{
    *min = *from = 1;
    *max = *to = std::max(1, (int)starts.size());
}

bool ProgramPrintout::OnPrintPage(int page)
{
    wxDC *dc = GetDC();
    if (!dc || page < 1 || page > (int)starts.size()) return false;
    Geometry();
    wxString date = wxDateTime::Now().Format("%Y-%m-%d");
    wxString head = wxString::Format(wxString::FromUTF8(i18n_gettext("print", "%s · page %d of %d · printed %s")), title,
                                     page, (int)starts.size(), date);
    dc->SetFont(wxFont(9, wxFONTFAMILY_SWISS, wxFONTSTYLE_NORMAL, wxFONTWEIGHT_NORMAL));
    dc->SetTextForeground(*wxBLACK);
    dc->DrawText(head, header_at);
    int end = page < (int)starts.size() ? starts[(size_t)page] : paper->GetLength();
    paper->FormatRange(true, starts[(size_t)page - 1], end, dc, dc, print_rect, page_rect);
    return true;
}

bool program_print(wxWindow *window, wxStyledTextCtrl *listing, const wxString &title, const wxPrintData *data)
{
    if (!listing || listing->GetLength() == 0) return false;
    wxStyledTextCtrl *paper = paper_copy(window, listing);
    wxPrintDialogData dialog;
    if (data) dialog.SetPrintData(*data);
    wxPrinter printer(&dialog);
    ProgramPrintout printout(title, paper);
    bool printed = printer.Print(window, &printout, data == nullptr);
    paper->Destroy();
    if (printed || wxPrinter::GetLastError() != wxPRINTER_ERROR) return true;
    studio_log(i18n_gettext("print", "» Printing failed: the printer or its driver refused the job"));
    return false;
}

int program_print_pages(wxStyledTextCtrl *listing, const wxString &title)
{
    if (!listing) return 0;
    wxStyledTextCtrl *paper = paper_copy(listing->GetParent(), listing);
    wxMemoryDC probe;
    wxSize ppi = probe.GetPPI();
    if (ppi.x <= 0 || ppi.y <= 0) ppi = wxSize(96, 96);
    int w = (int)std::lround(8.267716535433072 * ppi.x), h = (int)std::lround(11.692913385826772 * ppi.y);
    int pages = 0;
    {
        wxBitmap bm(w, h, 24);
        wxMemoryDC dc(bm);
        ProgramPrintout po(title, paper);
        po.SetDC(&dc);
        po.SetPageSizePixels(w, h);
        po.SetPPIScreen(ppi.x, ppi.y);
        po.SetPPIPrinter(ppi.x, ppi.y);
        po.OnPreparePrinting();
        if (!po.starts.empty() && po.OnPrintPage(1)) pages = (int)po.starts.size();
        po.SetDC(nullptr);
    }
    paper->Destroy();
    return pages;
}
