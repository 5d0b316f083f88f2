// The problem-report dialog: the user's report with what is always sent, the diagnostics package
// and a picture of the window, sent through the support module or kept as a file; and its
// painted cards.
#include "support_ui/report_dialog.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/dcbuffer.h>
#include <wx/dcclient.h>
#include <wx/dcmemory.h>
#include <wx/dialog.h>
#include <wx/display.h>
#include <wx/filename.h>
#include <wx/graphics.h>
#include <wx/hyperlink.h>
#include <wx/msgdlg.h>
#include <wx/radiobut.h>
#include <wx/sizer.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>
#include <wx/timer.h>
#include <wx/utils.h>

#include "foundation/i18n.h"
#include "foundation/plat.h"
#include "foundation/tr_format.h"
#include "studio_support/studio_about.h"
#include "studio_support/studio_support.h"
#include "studio_support/studio_tickets.h"
#include "support_ui/support_dialogs.h"
#include "support_ui/support_ui.h"
#include "widgets/dialogs.h"
#include "widgets/fonts.h"
#include "widgets/studio_port.h"
#include "widgets/draw_prims.h"
#include "widgets/icons.h"
#include "widgets/tokens.h"

// The panel is painted as a rounded card. wxBG_STYLE_PAINT stops wx from erasing the background
// itself, so only Paint draws it.
Ground::Ground(wxWindow *parent, const wxColour &fill_colour, const wxColour &edge_colour)
    : wxPanel(parent, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxBORDER_NONE | wxTAB_TRAVERSAL),
      fill(fill_colour), edge(edge_colour)
{
    SetBackgroundStyle(wxBG_STYLE_PAINT);
    SetBackgroundColour(fill);
    Bind(wxEVT_PAINT, [this](wxPaintEvent &) { Paint(); });
}

// The clear fills the corners outside the rounded shape. The 0.5 offset and the one pixel shorter
// size put the one pixel edge on whole pixels. Without a graphics context only the plain
// background shows.
void Ground::Paint()
{
    wxAutoBufferedPaintDC dc(this);
    dc.SetBackground(wxBrush(GetBackgroundColour()));
    dc.Clear();
    wxGraphicsContext *gc = studio_renderer()->CreateContext(dc);
    if (!gc) return;
    wxSize s = GetClientSize();
    fill_rect(gc, 0, 0, s.x, s.y, fill, 6);
    frame_rect(gc, 0.5, 0.5, s.x - 1, s.y - 1, edge, 6, 1);
    delete gc;
}

DoneMark::DoneMark(wxWindow *parent) : wxWindow(parent, wxID_ANY)
{
    SetMinSize(wxSize(28, 28));
    SetBackgroundStyle(wxBG_STYLE_PAINT);
    Bind(wxEVT_PAINT, [this](wxPaintEvent &) { Paint(); });
}

// Clearing with the parent's colour blends the corners into the outcome panel. A radius of half
// the width turns a square control into a circle, and the check sits in its middle half, so 28
// pixels gives a 14 pixel icon at 7,7.
void DoneMark::Paint()
{
    wxAutoBufferedPaintDC dc(this);
    dc.SetBackground(wxBrush(GetParent()->GetBackgroundColour()));
    dc.Clear();
    wxGraphicsContext *gc = studio_renderer()->CreateContext(dc);
    if (!gc) return;
    wxSize s = GetClientSize();
    fill_rect(gc, 0, 0, s.x, s.y, tok.good_ground, s.x / 2.0);
    draw_icon(gc, this, "check", s.x * 0.25, s.y * 0.25, s.x * 0.5, tok.good, false);
    delete gc;
}

// This maps the interface language to the site's path part. "zh-CN" becomes "zh"; "de", "es", "fr"
// and "ja" match only exactly; anything else, such as "de-AT" or "zh-TW", gives "en".
const char *site_lang(void)
{
    const char *tag = i18n_tag();
    if (!strcmp(tag, "zh-CN")) return "zh";
    for (const char *l : {"de", "es", "fr", "ja"})
        if (!strcmp(tag, l)) return l;
    return "en";
}

// ---- the dialog -------------------------------------------------------------------------------


static const int report_parts[5] = {0, 1, 2, 3, 5};

// This builds a bit mask of the report_parts that are on by default. For example, if parts 0, 2
// and 5 are on, the mask is 1|4|32 = 37. Bit 4 is never set, because 4 is not in report_parts.
static unsigned report_mask(void)
{
    unsigned mask = 0;
    for (int p : report_parts)
        if (ssp_part_default(p)) mask |= 1u << p;
    return mask;
}

// Section headings are size 9 and bold, in the main ink.
static wxStaticText *report_label(wxWindow *parent, const wxString &text)
{
    return dlg_words(parent, text, 0, 9, true, tok.ink);
}

class ReportDialog : public wxDialog {
public:
    ReportDialog(StudioFrame *frame, const wxString &display, const char *text, int kind, const char *client);
    ~ReportDialog() override;

    void Shot();
    bool Fill(stk_report_t *r);
    void Send(bool keep);
    void Waiting();
    void Poll();
    void Outcome(bool ok, const wxString &title, const wxString &detail);
    void WhatIsIn();
    void SeeAll();

    StudioFrame *frame;
    wxString display, client;
    wxImage picture;
    wxPanel *form = nullptr, *outcome = nullptr;
    wxRadioButton *kinds[3] = {};
    wxTextCtrl *text = nullptr, *reply = nullptr;
    wxCheckBox *package = nullptr, *shot = nullptr;
    DoneMark *mark = nullptr;
    wxStaticText *title = nullptr, *detail = nullptr;
    wxButton *send = nullptr, *save = nullptr, *cancel = nullptr, *folder = nullptr, *centre = nullptr,
             *again = nullptr;
    wxString kept;
    // poll watches a send in progress; sizer waits for the background size estimate.
    wxTimer poll, sizer;
    ssp_entry_t *entries = nullptr;
    int entry_count = 0;
    // The value stays -1 until the size thread finishes. It is atomic because that thread writes
    // it while the timer reads it.
    std::atomic<int64_t> size{-1};
    std::thread size_thread;
    // These are files written for this report, removed in the destructor when no send job still
    // needs them.
    std::vector<std::string> temps;
};

ReportDialog::ReportDialog(StudioFrame *f, const wxString &display_line, const char *given, int kind,
                           const char *assistant)
    : wxDialog((wxWindow *)studio_top(f), wxID_ANY, T("report", "Report a problem"), wxDefaultPosition, wxDefaultSize,
               wxCAPTION | wxSYSTEM_MENU | wxCLOSE_BOX),
      frame(f), display(display_line), client(U(assistant ? assistant : ""))
{
    // The picture is taken before any of this dialog is built or shown, so it holds the main
    // window as the user saw it.
    Shot();
    bool ai = !client.empty();
    auto *outer = new wxBoxSizer(wxVERTICAL);
    form = new wxPanel(this);
    auto *col = new wxBoxSizer(wxVERTICAL);
    if (ai) {
        auto *band = new Ground(form, tok.violet_ground, tok.violet_line);
        auto *in = new wxBoxSizer(wxVERTICAL);
        char head[200];
        tr_snprintf(head, sizeof head, i18n_gettext("report", "AI · %s"), client.utf8_string().c_str());
        in->Add(dlg_words(band, U(head), 0, 8.25, true, tok.violet), 0, wxLEFT | wxRIGHT | wxTOP, 10);
        in->Add(dlg_words(band, T("report", "Drafted this report for you. Whether it goes is yours: read it, change anything."),
                          370, 9.5, false, tok.ink),
                0, wxALL, 10);
        band->SetSizer(in);
        col->Add(band, 0, wxEXPAND);
    } else {
        col->Add(dlg_words(form, T("report", "Report a problem or suggest something"), 520, 11.5, true, tok.ink));
        col->Add(dlg_words(form, T("report", "We answer under Help > My reports and in the customer centre's “My tickets”."), 520,
                           9, false, tok.ink_soft),
                 0, wxTOP, 4);
    }
    col->Add(report_label(form, T("report", "This is")), 0, wxTOP, 14);
    auto *kind_row = new wxBoxSizer(wxHORIZONTAL);
    const char *kind_names[3] = {i18n_mark("report", "A problem"), i18n_mark("report", "How to use it"),
                                 i18n_mark("report", "An idea")};
    for (int k = 0; k < 3; k++) {
        kinds[k] = new wxRadioButton(form, wxID_ANY, T("report", kind_names[k]), wxDefaultPosition, wxDefaultSize,
                                     k == 0 ? wxRB_GROUP : 0);
        kind_row->Add(kinds[k], 0, wxRIGHT, 16);
    }
    // A kind outside 0..2 falls back to "A problem".
    kinds[kind >= 0 && kind <= 2 ? kind : 0]->SetValue(true);
    col->Add(kind_row, 0, wxTOP, 4);
    col->Add(report_label(form, T("report", "What happened")), 0, wxTOP, 12);
    text = new wxTextCtrl(form, wxID_ANY, U(given ? given : ""), wxDefaultPosition, wxSize(520, 110), wxTE_MULTILINE);
    // GTK's multi-line field has no hint: the words stand as its tool tip instead.
    text->SetToolTip(T("report", "What you did, what you expected, what you saw"));
    // GTK cannot cap a multi-line field: Fill keeps the first 8,000 bytes.
    col->Add(text, 0, wxTOP, 4);
    col->Add(report_label(form, T("report", "Replies go to")), 0, wxTOP, 12);
    reply = new wxTextCtrl(form, wxID_ANY, wxEmptyString, wxDefaultPosition, wxSize(260, -1));
    reply->SetHint(T("report", "an e-mail address (optional: the replies are in Studio and the customer centre too)"));
    col->Add(reply, 0, wxTOP, 4);

    col->Add(report_label(form, T("report", "Always sent with it")), 0, wxTOP, 12);
    auto *sent = new Ground(form, tok.raised, tok.line);
    auto *grid = new wxFlexGridSizer(2, 4, 8);
    grid->AddGrowableCol(1);
    const sab_about_t *about = sab_about(display.utf8_string().c_str());
    char version[300];
    snprintf(version, sizeof version, "%s %s (%s)", about->product, sab_version(), sab_build());
    std::string lang = about->language_units;
    // Only the part before the first " · " is kept. For "English · metric" that leaves "English".
    if (size_t dot = lang.find(" · "); dot != std::string::npos) lang.resize(dot);
    wxSize screen = wxGetDisplaySize();
    char system_line[500];
    // For example, a 1920×1080 screen at a scale factor of 1.25 reads "1920 × 1080 125 %".
    snprintf(system_line, sizeof system_line, "%s · %s · %d × %d %d %%", sab_os(), lang.c_str(), screen.x, screen.y,
             (int)lround(GetDPIScaleFactor() * 100));
    grid->Add(dlg_words(sent, T("report", "Version"), 0, 9, false, tok.ink_faint));
    grid->Add(dlg_words(sent, U(version), 390, 9, false, tok.ink));
    grid->Add(dlg_words(sent, T("report", "System"), 0, 9, false, tok.ink_faint));
    grid->Add(dlg_words(sent, U(system_line), 390, 9, false, tok.ink));
    grid->Add(dlg_words(sent, T("report", "Recent records"), 0, 9, false, tok.ink_faint));
    auto *records = new wxPanel(sent);
    records->SetBackgroundColour(tok.raised);
    auto *rec = new wxBoxSizer(wxVERTICAL);
    rec->Add(dlg_words(records,
                       T("report", "The audit log's last 50 records in short: what was done and how it ended - no program's "
                         "contents, your own folder written ~."),
                       310, 9, false, tok.ink));
    auto *see = new wxHyperlinkCtrl(records, wxID_ANY, T("report", "See all…"), wxEmptyString);
    rec->Add(see);
    records->SetSizer(rec);
    grid->Add(records, 1, wxEXPAND);
    auto *sent_in = new wxBoxSizer(wxVERTICAL);
    sent_in->Add(grid, 1, wxEXPAND | wxALL, 10);
    sent->SetSizer(sent_in);
    col->Add(sent, 0, wxEXPAND | wxTOP, 4);

    package = new wxCheckBox(form, wxID_ANY, T("report", "Attach the diagnostics package"));
    col->Add(package, 0, wxTOP, 12);
    wxHyperlinkCtrl *what = nullptr;
    if (ai) {
        col->Add(dlg_words(form, T("report", "An AI cannot tick this for you."), 496, 9, false, tok.ink_faint), 0, wxLEFT, 24);
    } else {
        // The line names the parts that are actually attached.
        wxString parts;
        for (int p : report_parts)
            if (ssp_part_default(p)) parts += (parts.empty() ? "" : ", ") + U(ssp_part_text(p));
        auto *row = new wxBoxSizer(wxHORIZONTAL);
        row->Add(dlg_words(form, parts, 386, 9, false, tok.ink_faint), 0, wxRIGHT, 8);
        what = new wxHyperlinkCtrl(form, wxID_ANY, T("report", "What is in it…"), wxEmptyString);
        row->Add(what);
        col->Add(row, 0, wxLEFT, 24);
    }
    shot = new wxCheckBox(form, wxID_ANY, T("report", "Attach a picture of the window"));
    shot->Enable(picture.IsOk());
    col->Add(shot, 0, wxTOP, 8);
    // This is the site address plus the language, for example site + "/de/privacy/".
    wxString privacy = U(sab_site()) + "/" + site_lang() + "/privacy/";
    col->Add(new wxHyperlinkCtrl(form, wxID_ANY, T("report", "What is sent: the privacy page"), privacy), 0, wxTOP, 12);
    form->SetSizer(col);
    outer->Add(form, 0, wxALL, 20);

    // The outcome panel shares the dialog with the form, and only one of them is shown at a time.
    // It stays hidden until a send or save gives a result.
    outcome = new wxPanel(this);
    auto *orow = new wxBoxSizer(wxHORIZONTAL);
    mark = new DoneMark(outcome);
    mark->SetSize(28, 28);
    orow->Add(mark, 0, wxRIGHT, 12);
    auto *ocol = new wxBoxSizer(wxVERTICAL);
    title = dlg_words(outcome, wxEmptyString, 480, 11.5, true, tok.ink);
    detail = dlg_words(outcome, wxEmptyString, 480, 9, false, tok.ink_soft);
    ocol->Add(title);
    ocol->Add(detail, 0, wxTOP, 4);
    orow->Add(ocol, 1);
    outcome->SetSizer(orow);
    outcome->Hide();
    outer->Add(outcome, 0, wxEXPAND | wxALL, 20);

    auto *rule = new wxWindow(this, wxID_ANY, wxDefaultPosition, wxSize(-1, 1));
    rule->SetBackgroundColour(tok.line);
    outer->Add(rule, 0, wxEXPAND);
    auto *buttons = new wxBoxSizer(wxHORIZONTAL);
    save = new wxButton(this, wxID_ANY, T("report", "Save as a file…"));
    save->SetToolTip(T("report", "Without a connection: kept as a file, to upload on the website's support page when online"));
    folder = new wxButton(this, wxID_ANY, U(i18n_gettext("machines", "Show its folder")));
    centre = new wxButton(this, wxID_ANY, T("report", "Open the customer centre"));
    cancel = new wxButton(this, wxID_CANCEL, ai ? T("report", "Don't send") : U(i18n_gettext("dialog", "Cancel")));
    again = new wxButton(this, wxID_ANY, T("report", "Send again"));
    send = new wxButton(this, wxID_OK, T("report", "Send"));
    buttons->Add(save);
    buttons->AddStretchSpacer();
    for (wxButton *b : {folder, centre, cancel, again, send}) buttons->Add(b, 0, wxLEFT, 8);
    // The folder, centre and again buttons stay hidden until an outcome needs them. An AI draft
    // has no save button.
    folder->Hide(), centre->Hide(), again->Hide();
    if (ai) save->Hide();
    outer->Add(buttons, 0, wxEXPAND | wxALL, 12);
    // The dialog's size is fitted to the form. Every later switch of panel calls Layout and Fit
    // again.
    SetSizerAndFit(outer);
    send->SetDefault();
    CentreOnParent(wxBOTH);

    send->Bind(wxEVT_BUTTON, [this](wxCommandEvent &) { Send(false); });
    save->Bind(wxEVT_BUTTON, [this](wxCommandEvent &) { Send(true); });
    again->Bind(wxEVT_BUTTON, [this](wxCommandEvent &) {
        // Again resends the kept file. The view changes to Waiting only if stk_send_file accepted
        // the job.
        if (!kept.empty() && stk_send_file(kept.utf8_string().c_str())) Waiting();
    });
    folder->Bind(wxEVT_BUTTON, [this](wxCommandEvent &) { wxLaunchDefaultApplication(wxFileName(kept).GetPath()); });
    centre->Bind(wxEVT_BUTTON, [](wxCommandEvent &) {
        wxLaunchDefaultBrowser(U(sab_site()) + "/" + site_lang() + "/account/");
    });
    cancel->Bind(wxEVT_BUTTON, [this](wxCommandEvent &) {
        if (IsModal()) EndModal(wxID_CANCEL);
        else Hide();
    });
    see->Bind(wxEVT_HYPERLINK, [this](wxHyperlinkEvent &) { SeeAll(); });
    if (what) what->Bind(wxEVT_HYPERLINK, [this](wxHyperlinkEvent &) { WhatIsIn(); });

    // The diagnostics files are listed once, and their zipped size is estimated on a
    // lowered-priority thread so the dialog opens without waiting. If the thread cannot start,
    // size becomes 0 and the timer stops without relabelling.
    entry_count = diag_files(frame, display, report_mask(), &entries);
    try {
        size_thread = std::thread([this] {
            plat_thread_name("report size");
            plat_thread_lower();
            size.store((int64_t)diag_zip_size(entries, entry_count));
        });
    } catch (...) {
        size.store(0);
    }
    // The check runs every 250 ms. A negative size means the thread is still working, and 0 leaves
    // the label alone. A positive size is shown in 1024-based units with no decimals, so 3,500,000
    // bytes reads "about 3 MB".
    sizer.Bind(wxEVT_TIMER, [this](wxTimerEvent &) {
        int64_t n = size.load();
        if (n < 0) return;
        sizer.Stop();
        if (n > 0) {
            char label[300];
            tr_snprintf(label, sizeof label, i18n_gettext("report", "Attach the diagnostics package (about %s)"),
                        wxFileName::GetHumanReadableSize(wxULongLong((unsigned long long)n), "", 0,
                                                         wxSIZE_CONV_TRADITIONAL)
                            .utf8_string()
                            .c_str());
            package->SetLabel(U(label));
            Layout();
            Fit();
        }
    });
    sizer.Start(250);
    poll.Bind(wxEVT_TIMER, [this](wxTimerEvent &) { Poll(); });
}

// Both timers stop and the thread is joined before the entries are freed, because the thread reads
// them.
ReportDialog::~ReportDialog()
{
    sizer.Stop();
    poll.Stop();
    if (size_thread.joinable()) size_thread.join();
    ssp_free(entries, entry_count);
    // A job still running reads the files it carries: they stay, in the process's own folder
    // that goes when the process ends.
    if (!stk_busy())
        for (const std::string &path : temps) remove(path.c_str());
}

// The main window's client area is blitted into a 24-bit bitmap. A missing or empty window leaves
// the picture invalid, and the constructor then disables the picture checkbox.
void ReportDialog::Shot()
{
    wxWindow *top = (wxWindow *)studio_top(frame);
    if (!top) return;
    wxSize s = top->GetClientSize();
    if (s.x <= 0 || s.y <= 0) return;
    wxClientDC dc(top);
    wxBitmap bmp(s.x, s.y, 24);
    wxMemoryDC mem(bmp);
    mem.Blit(0, 0, s.x, s.y, &dc, 0, 0);
    mem.SelectObject(wxNullBitmap);
    picture = bmp.ConvertToImage();
}

// This returns false when the trimmed text is empty.
bool ReportDialog::Fill(stk_report_t *r)
{
    memset(r, 0, sizeof *r);
    // The kind is taken from the radio buttons, with "A problem" when neither of the other two is
    // set.
    r->kind = kinds[1]->GetValue() ? 1 : kinds[2]->GetValue() ? 2 : 0;
    wxString t = text->GetValue();
    t.Trim(true).Trim(false);
    std::string body = t.utf8_string();
    size_t cut = std::min(body.size(), (size_t)8000);
    while (cut < body.size() && cut > 0 && ((unsigned char)body[cut] & 0xC0) == 0x80) cut--;   // whole characters
    snprintf(r->text, sizeof r->text, "%s", body.substr(0, cut).c_str());
    wxString to = reply->GetValue();
    to.Trim(true).Trim(false);
    snprintf(r->reply_to, sizeof r->reply_to, "%s", to.utf8_string().c_str());
    r->ai_draft = !client.empty();
    int at = wxDisplay::GetFromWindow(this);
    // The screen recorded is the display holding the dialog, or display 0 when none is found.
    wxRect area = wxDisplay(at == wxNOT_FOUND ? 0u : (unsigned)at).GetGeometry();
    snprintf(r->screen, sizeof r->screen, "%dx%d@%d%%", area.width, area.height, (int)lround(GetDPIScaleFactor() * 100));
    return r->text[0] != 0;
}

// Nothing happens while a job is busy. An empty report returns focus to the text field with a
// bell. A package that cannot be made ends with an outcome, and nothing is sent.
void ReportDialog::Send(bool keep)
{
    if (stk_busy()) return;
    // The report is owned by the unique_ptr and freed on every return from this method.
    auto r = std::make_unique<stk_report_t>();
    if (!Fill(r.get())) {
        text->SetFocus();
        wxBell();
        return;
    }
    if (package->GetValue()) {
        // In the process's own folder: no other user can plant or read it there.
        const char *dir = plat_private_dir();
        std::string path = std::string(dir ? dir : "") + "/ferrowvale-report-bundle.zip";
        char err[1400] = "";
        if (!dir || !diag_write(frame, display, report_mask(), path.c_str(), err, sizeof err)) {
            Outcome(false, T("report", "The diagnostics package could not be made"), U(err));
            return;
        }
        temps.push_back(path);
        snprintf(r->bundle, sizeof r->bundle, "%s", path.c_str());
    }
    // A picture that cannot be saved is left out without a message, and the report still goes.
    if (shot->GetValue() && picture.IsOk()) {
        const char *dir = plat_private_dir();
        std::string path = std::string(dir ? dir : "") + "/ferrowvale-report-screenshot.jpg";
        wxImage jpeg = picture;
        jpeg.SetOption(wxIMAGE_OPTION_QUALITY, 85);
        if (dir && jpeg.SaveFile(U(path.c_str()), wxBITMAP_TYPE_JPEG)) {
            temps.push_back(path);
            snprintf(r->screenshot, sizeof r->screenshot, "%s", path.c_str());
        }
    }
    // Keeping writes the report to a file through stk_keep. The outcome then offers the folder and
    // a later send.
    if (keep) {
        char path[1200], err[400];
        if (stk_keep(r.get(), path, sizeof path, err, sizeof err)) {
            kept = U(path);
            char line[1600];
            tr_snprintf(line, sizeof line,
                        i18n_gettext("report", "%s - upload it on the website's support page, or send it from here later."),
                        path);
            Outcome(true, T("report", "Kept as a file"), U(line));
            folder->Show();
            again->Show();
            Layout();
            Fit();
        } else {
            Outcome(false, T("report", "Not kept"), U(err));
        }
        return;
    }
    if (stk_send(r.get())) Waiting();
}

// The buttons are disabled so a second send cannot start. The outcome panel shows "Sending…"
// without the check mark, and polling begins every 250 ms.
void ReportDialog::Waiting()
{
    send->Disable(), save->Disable(), again->Disable();
    form->Hide();
    outcome->Show();
    mark->Hide();
    title->SetForegroundColour(tok.ink);
    title->SetLabel(T("report", "Sending…"));
    detail->SetLabel(wxEmptyString);
    Layout();
    Fit();
    poll.Start(250);
}

// Each tick returns until the job is no longer busy.
void ReportDialog::Poll()
{
    stk_view_t *v = stk_view();
    if (v->busy.load()) return;
    poll.Stop();
    // A result below 1 is a failure. If the job kept the report as a file, the folder button and
    // Again are offered, and Again becomes the default.
    if (v->result < 1) {
        kept = U(v->kept);
        wxString text_out;
        if (!kept.empty()) {
            char line[1600];
            tr_snprintf(line, sizeof line,
                        i18n_gettext("report", "Kept as a file: %s. Send it again from here when online, or upload it "
                                               "on the website's support page."),
                        v->kept);
            text_out = U(line) + "\n";
        }
        text_out += U(v->error);
        title->SetForegroundColour(tok.bad);
        title->SetLabel(T("report", "The support service did not answer"));
        detail->SetLabel(text_out);
        detail->Wrap(480);
        folder->Show(!kept.empty());
        again->Show(!kept.empty());
        again->Enable();
        if (!kept.empty()) again->SetDefault();
        send->Hide(), save->Hide();
        cancel->SetLabel(U(i18n_gettext("report", "Close")));
    } else {
        // On success the ticket is shown with the check mark, and the centre button replaces the
        // others.
        char line[200];
        tr_snprintf(line, sizeof line, i18n_gettext("report", "Received: ticket %s"), v->ticket);
        title->SetForegroundColour(tok.ink);
        title->SetLabel(U(line));
        detail->SetLabel(T("report", "Replies come under Help > My reports and in the customer centre's “My tickets”; the Help "
                           "menu shows a count when there is a new one."));
        detail->Wrap(480);
        save->Hide(), again->Hide(), folder->Hide(), send->Hide();
        centre->Show();
        cancel->SetLabel(U(i18n_gettext("report", "Close")));
        cancel->SetDefault();
        mark->Show();
    }
    Layout();
    Fit();
}

// This is used for results known at once: a package that could not be made, and kept or not kept.
void ReportDialog::Outcome(bool ok, const wxString &head, const wxString &body)
{
    form->Hide();
    outcome->Show();
    mark->Hide();
    title->SetForegroundColour(ok ? tok.ink : tok.bad);
    title->SetLabel(head);
    detail->SetLabel(body);
    detail->Wrap(480);
    Layout();
    Fit();
}

// The list shows one bullet per part that is on by default, with the part's note after a dash when
// the note is non-empty.
void ReportDialog::WhatIsIn()
{
    wxString lines;
    for (int p : report_parts) {
        if (!ssp_part_default(p)) continue;
        lines += wxString::FromUTF8("• ") + U(ssp_part_text(p));
        if (const char *note = ssp_part_note(p); note && *note) lines += " - " + U(note);
        lines += "\n";
    }
    wxMessageBox(lines, T("report", "What is in the diagnostics package"), wxOK | wxICON_INFORMATION, this);
}

void ReportDialog::SeeAll()
{
    // The report is filled from the current fields, so the JSON shows exactly what Send would
    // carry. The text is copied into the control before the JSON is released with free.
    stk_report_t *r = new stk_report_t;
    Fill(r);
    char *json = stk_report_json(r);
    delete r;
    wxDialog d(this, wxID_ANY, T("report", "Always sent with it"), wxDefaultPosition, wxSize(640, 480),
               wxCAPTION | wxSYSTEM_MENU | wxCLOSE_BOX | wxRESIZE_BORDER);
    auto *s = new wxBoxSizer(wxVERTICAL);
    s->Add(new wxTextCtrl(&d, wxID_ANY, U(json ? json : ""), wxDefaultPosition, wxDefaultSize,
                          wxTE_MULTILINE | wxTE_READONLY),
           1, wxEXPAND | wxALL, 12);
    free(json);
    s->Add(d.CreateButtonSizer(wxOK), 0, wxEXPAND | wxALL, 12);
    d.SetSizer(s);
    stock_labels(&d);
    d.ShowModal();
}

// This flag keeps a second report dialog from opening while one is modal.
static bool report_is_open = false;

bool report_dialog_open(void) { return report_is_open; }

void report_dialog(StudioFrame *frame, const wxString &display, const char *text, int kind, const char *client)
{
    // The call is ignored while a report is open or under self test. The flag is cleared only
    // after the modal loop ends and the dialog is destroyed.
    if (report_is_open) return;
    studio_vars *v = studio_vars_of(frame);
    if (v && v->self_test) return;
    report_is_open = true;
    auto *d = new ReportDialog(frame, display, text, kind, client);
    d->ShowModal();
    d->Destroy();
    report_is_open = false;
}

// The test dialog is not modal and does not set report_is_open. The caller owns and destroys it.
wxDialog *report_test_open(StudioFrame *frame, const wxString &display, const char *text, int kind, const char *client)
{
    auto *d = new ReportDialog(frame, display, text, kind, client);
    show(d, true);
    return d;
}
