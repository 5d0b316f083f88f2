// Printed programs: the paper copy's look, the page geometry in screen pixels with 15 mm
// margins, pagination by range formatting up to 5,000 pages, the header line, printing through
// the toolkit's printer and the page count on A4 in memory.
#include "editor/program_print.h"

#include <algorithm>
#include <cmath>
#include <memory>

#include <wx/datetime.h>
#include <wx/dcmemory.h>
#include <wx/dcprint.h>
#ifdef __WXGTK__
#include <wx/gtk/print.h>
#endif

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

#ifdef __WXGTK__
// GTK's printer DC loses the text's place when it fills a text background (the text lands in the
// page's corner), and Scintilla turns that fill on after its first transparent text: every line
// number but the first went to the corner. The paper's own DC on the same job keeps text
// transparent; Scintilla paints the numbers' background itself.
class PaperDCImpl : public wxGtkPrinterDCImpl {
public:
    PaperDCImpl(wxPrinterDC *owner, const wxPrintData &data) : wxGtkPrinterDCImpl(owner, data) {}
    void SetBackgroundMode(int) override { wxGtkPrinterDCImpl::SetBackgroundMode(wxBRUSHSTYLE_TRANSPARENT); }
};

class PaperDC : public wxPrinterDC {
public:
    explicit PaperDC(const wxPrintData &data) : wxPrinterDC(new PaperDCImpl(this, data)) {}
};

// The paper's DC for the job's page being printed, or null to draw on the printer's own.
static std::unique_ptr<wxDC> paper_dc(const wxPrintData *job, wxDC *printer)
{
    if (!job || !dynamic_cast<wxPrinterDC *>(printer) || !dynamic_cast<wxGtkPrinterDCImpl *>(printer->GetImpl()))
        return nullptr;
    auto *native = dynamic_cast<wxGtkPrintNativeData *>(job->GetNativeData());
    if (!native || !native->GetPrintContext()) return nullptr;
    wxPrintData data(*job);
    data.ConvertFromNative();   // the resolution the job was given, as the printer's DC has it
    auto dc = std::make_unique<PaperDC>(data);
    if (!dc->IsOk() || dc->GetPPI() != printer->GetPPI()) return nullptr;
    return dc;
}
#else
static std::unique_ptr<wxDC> paper_dc(const wxPrintData *, wxDC *) { return nullptr; }
#endif

bool ProgramPrintout::OnPrintPage(int page)
{
    wxDC *dc = GetDC();
    if (!dc || page < 1 || page > (int)starts.size()) return false;
    std::unique_ptr<wxDC> paper_side = paper_dc(job, dc);
    if (paper_side) SetDC(paper_side.get());
    DrawPage(page);
    if (paper_side) SetDC(dc);
    return true;
}

void ProgramPrintout::DrawPage(int page)
{
    wxDC *dc = GetDC();
    Geometry();
    wxString date = wxDateTime::Now().Format("%Y-%m-%d");
    wxString head = wxString::Format(wxString::FromUTF8(i18n_gettext("print", "%s · page %d of %d · printed %s")), title,
                                     page, (int)starts.size(), date);
    dc->SetFont(wxFont(9, wxFONTFAMILY_SWISS, wxFONTSTYLE_NORMAL, wxFONTWEIGHT_NORMAL));
    dc->SetTextForeground(*wxBLACK);
    dc->DrawText(head, header_at);
    int end = page < (int)starts.size() ? starts[(size_t)page] : paper->GetLength();
    paper->FormatRange(true, starts[(size_t)page - 1], end, dc, dc, print_rect, page_rect);
}

bool program_print(wxWindow *window, wxStyledTextCtrl *listing, const wxString &title, const wxPrintData *data)
{
    if (!listing || listing->GetLength() == 0) return false;
    wxStyledTextCtrl *paper = paper_copy(window, listing);
    wxPrintDialogData dialog;
    if (data) dialog.SetPrintData(*data);
    wxPrinter printer(&dialog);
    ProgramPrintout printout(title, paper);
    printout.job = &dialog.GetPrintData();   // shares its native data with the job's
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
