// The crash-report dialog offered once at start after an unexpected end, the diagnostics dialog,
// and the diagnostics package measured and written as a ZIP: a file stands at its path only when
// every member was written.
#include "support_ui/support_dialogs.h"
#include "support_ui/support_ui.h"

#include <array>
#include <cstdio>
#include <cstring>
#include <memory>

#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/datetime.h>
#include <wx/dialog.h>
#include <wx/filedlg.h>
#include <wx/filename.h>
#include <wx/msgdlg.h>
#include <wx/panel.h>
#include <wx/sizer.h>
#include <wx/stattext.h>
#include <wx/stream.h>
#include <wx/textctrl.h>
#include <wx/utils.h>
#include <wx/zipstrm.h>

#include "foundation/i18n.h"
#include "foundation/plat.h"
#include "foundation/tr_format.h"
#include "studio/studio_ai.h"
#include "studio_setup/studio_setup.h"
#include "studio_support/studio_about.h"
#include "studio_support/studio_crash.h"
#include "widgets/dialogs.h"
#include "widgets/fonts.h"
#include "widgets/studio_port.h"
#include "widgets/tokens.h"

// The five part numbers the dialog offers, in box order; box k sets bit 1u << diag_parts[k] in the
// mask, so part 4 is never asked for from here.
static const int diag_parts[5] = {0, 1, 2, 3, 5};

static bool diag_self_test(StudioFrame *frame)
{
    studio_vars *v = studio_vars_of(frame);
    return v && v->self_test;
}

static wxWindow *diag_parent(StudioFrame *frame) { return (wxWindow *)studio_top(frame); }

// ---- the crash-report dialog ------------------------------------------------------------------

wxSizer *crash_part(wxWindow *parent, int title_kind, int text_kind)
{
    auto *row = new wxBoxSizer(wxHORIZONTAL);
    // The spaces pad the chip's text inside its well-coloured background.
    wxStaticText *chip = dlg_words(parent, " " + U(scr_text(title_kind)) + " ", 0, 8.6, true, tok.ink_soft);
    chip->SetBackgroundColour(tok.well);
    row->Add(chip, 0, wxALIGN_CENTER_VERTICAL | wxRIGHT, 8);
    row->Add(dlg_words(parent, U(scr_text(text_kind)), 440, 9, false, tok.ink_faint), 0, wxALIGN_CENTER_VERTICAL);
    return row;
}

// Copies the text report to where the user chose; the dialog says so only when that failed.
static void crash_save(wxDialog *dialog, const wxString &report)
{
    // The save dialog proposes the report's own file name.
    wxFileDialog ask(dialog, U(scr_text(13)), wxEmptyString, wxFileName(report).GetFullName(), U(sab_text(16)),
                     wxFD_SAVE | wxFD_OVERWRITE_PROMPT);
    if (ask.ShowModal() != wxID_OK) return;
    char *body = nullptr;
    size_t len = 0;
    std::string to = ask.GetPath().utf8_string();
    // The copy counts only when the report was read and the whole body written; the body is freed
    // either way.
    bool ok = plat_read_regular(report.utf8_string().c_str(), false, &body, &len) &&
              plat_write_file(to.c_str(), body, len, nullptr);
    free(body);
    if (ok) return;
    char text[1400];
    // TRANSLATORS: %s is the path the user chose for the copy of the crash report.
    tr_snprintf(text, sizeof text, i18n_gettext("crash", "The report could not be saved as %s. Choose another folder and try again."),
                to.c_str());
    wxMessageBox(U(text), U(scr_text(0)), wxOK | wxICON_ERROR, dialog);
}

// The dialog is made but not shown; the caller picks modal or modeless and destroys it. A null
// time gives an empty one in the heading.
wxDialog *crash_make(wxWindow *parent, const char *when, const char *report)
{
    auto *d = new wxDialog(parent, wxID_ANY, U(scr_text(0)), wxDefaultPosition, wxDefaultSize,
                           wxCAPTION | wxSYSTEM_MENU | wxCLOSE_BOX);
    auto *outer = new wxBoxSizer(wxVERTICAL);
    auto *row = new wxBoxSizer(wxHORIZONTAL);
    wxStaticText *mark = dlg_words(d, " ! ", 0, 11, true, tok.warn);
    mark->SetBackgroundColour(tok.warn_ground);
    row->Add(mark, 0, wxRIGHT, 12);
    auto *column = new wxBoxSizer(wxVERTICAL);
    char heading[600];
    tr_snprintf(heading, sizeof heading, scr_text(1), when ? when : "");
    column->Add(dlg_words(d, U(heading), 520, 11.5, true, tok.ink));
    column->Add(dlg_words(d, U(scr_text(2)), 520, 9, false, tok.ink_soft), 0, wxTOP, 4);
    column->Add(dlg_words(d, U(scr_text(3)), 0, 9, true, tok.ink), 0, wxTOP, 12);
    // Three chip rows from the text pairs (4, 5), (6, 7) and (8, 9).
    for (int k = 4; k <= 8; k += 2) column->Add(crash_part(d, k, k + 1), 0, wxTOP, 4);
    column->Add(dlg_words(d, U(scr_text(10)), 520, 8.6, false, tok.ink_faint), 0, wxTOP, 12);
    row->Add(column, 1);
    outer->Add(row, 0, wxEXPAND | wxLEFT | wxRIGHT | wxTOP, 18);

    wxPanel *band = dlg_foot_band(d);
    auto *band_col = new wxBoxSizer(wxVERTICAL);
    auto *buttons = new wxBoxSizer(wxHORIZONTAL);
    auto *open = new wxButton(band, wxID_ANY, U(scr_text(11)));
    auto *save = new wxButton(band, wxID_ANY, U(scr_text(12)));
    auto *ok = new wxButton(band, wxID_OK, U(scr_text(14)));
    buttons->Add(open, 0, wxRIGHT, 8);
    buttons->Add(save);
    buttons->AddStretchSpacer();
    buttons->Add(ok);
    band_col->AddSpacer(12);
    band_col->Add(buttons, 0, wxEXPAND | wxLEFT | wxRIGHT, 20);
    band_col->AddSpacer(12);
    band->SetSizer(band_col);
    outer->Add(band, 0, wxEXPAND | wxTOP, 18);
    d->SetSizerAndFit(outer);
    ok->SetDefault();
    // Escape acts as OK, the only way to dismiss.
    d->SetEscapeId(wxID_OK);
    d->CentreOnParent(wxBOTH);

    // The path is copied into the save handler so it stays valid after the report pointer is gone.
    wxString path = U(report);
    open->Bind(wxEVT_BUTTON, [](wxCommandEvent &) { wxLaunchDefaultApplication(U(scr_dir())); });
    save->Bind(wxEVT_BUTTON, [d, path](wxCommandEvent &) { crash_save(d, path); });
    // Ends the modal loop when modal and hides when shown modeless, so one dialog serves both
    // crash_prompt and the test; the close handler does not skip, so closing never destroys the
    // dialog.
    auto close = [d] {
        if (d->IsModal()) d->EndModal(wxID_OK);
        else d->Hide();
    };
    ok->Bind(wxEVT_BUTTON, [close](wxCommandEvent &) { close(); });
    d->Bind(wxEVT_CLOSE_WINDOW, [close](wxCloseEvent &) { close(); });
    return d;
}

wxDialog *crash_prompt_test(StudioFrame *frame, const char *when, const char *report)
{
    wxDialog *d = crash_make(diag_parent(frame), when, report);
    show(d, true);
    return d;
}

void crash_prompt(StudioFrame *frame, const wxString &display)
{
    // Housekeeping runs before the self-test check, so it happens in every run.
    scr_housekeep();
    if (diag_self_test(frame)) return;
    char raw[1400], when[40], text[1500];
    // Nothing is shown without a pending report or when composing its text fails.
    if (!scr_pending(raw, sizeof raw, when, sizeof when)) return;
    if (!scr_compose(raw, display.utf8_string().c_str(), text, sizeof text)) return;
    wxDialog *d = crash_make(diag_parent(frame), when, text);
    d->ShowModal();
    d->Destroy();
}

// ---- the package as a ZIP ---------------------------------------------------------------------

// A plain byte sink over a file, or only a count without one. Not seekable, so the measured and
// the written archive take the same form.
class DiagOut : public wxOutputStream {
public:
    // With a null file the stream only counts, which lets the archive be measured without writing.
    explicit DiagOut(FILE *file) : f(file) {}
    bool IsSeekable() const override { return false; }
    wxFileOffset GetLength() const override { return (wxFileOffset)count; }
    uint64_t count = 0;

protected:
    size_t OnSysWrite(const void *bytes, size_t size) override
    {
        // Without a file every byte counts as written; a short write marks the stream failed,
        // which IsOk reports later, and only the bytes written are counted.
        size_t done = f ? fwrite(bytes, 1, size, f) : size;
        if (done < size) m_lasterror = wxSTREAM_WRITE_ERROR;
        count += done;
        return done;
    }
    wxFileOffset OnSysTell() const override { return (wxFileOffset)count; }

private:
    FILE *f;
};

// Writes the members in order; false at the first that fails (the rest are not added).
static bool diag_members(wxZipOutputStream &zip, const ssp_entry_t *entries, int count)
{
    // All members share one time stamp.
    wxDateTime stamp = wxDateTime::Now();
    for (int k = 0; k < count; k++) {
        if (!zip.PutNextEntry(wxString::FromUTF8(entries[k].name), stamp)) return false;
        // A member of size zero gets only its entry; no data is written for it.
        if (entries[k].size && !zip.WriteAll(entries[k].data, (size_t)entries[k].size)) return false;
    }
    return true;
}

// The zip stream is closed and destroyed inside the inner scope before the count is read, so the
// size includes the archive's closing records. Write failures are not reported; the count is
// returned as it stands.
uint64_t diag_zip_size(const ssp_entry_t *entries, int count)
{
    DiagOut out(nullptr);
    {
        // Compression level 9, member names stored as UTF-8.
        wxZipOutputStream zip(out, 9, wxConvUTF8);
        diag_members(zip, entries, count);
        zip.Close();
    }
    return out.count;
}

bool diag_zip(const ssp_entry_t *entries, int count, const char *path)
{
    if (!path || !*path) return false;
    // The archive is written beside the target, e.g. "d.zip.part" for "d.zip", and renamed only
    // when every step succeeded.
    std::string part = std::string(path) + ".part";
    FILE *f = plat_fopen_private(part.c_str(), "wb");
    bool ok = f != nullptr;
    if (f) {
        DiagOut out(f);
        {
            wxZipOutputStream zip(out, 9, wxConvUTF8);
            ok = diag_members(zip, entries, count);
            // Each step is written with && ok after it, so flushing and closing still run after an
            // earlier failure.
            ok = zip.Close() && ok;
        }
        ok = out.IsOk() && ok;
        ok = fflush(f) == 0 && ok;
        ok = fclose(f) == 0 && ok;
        ok = ok && plat_rename(part.c_str(), path);
    }
    // Any failure removes the partial file, so nothing is left at either name.
    if (!ok && plat_file_exists(part.c_str())) plat_remove(part.c_str());
    return ok;
}

int diag_files(StudioFrame *frame, const wxString &display, unsigned mask, ssp_entry_t **out)
{
    (void)frame;   // the frame keeps no machine archive text of its own
    std::string shown = display.utf8_string();
    const char *name = nullptr;
    // An empty program text is passed as null.
    const char *program = sai_program_text(&name);
    ssp_work work = {};
    work.display = shown.c_str();
    work.archive = nullptr;
    work.program_name = name;
    work.program_text = program && *program ? program : nullptr;
    work.setup_json = ss_json();
    // The returned count and entries are the caller's to release with ssp_free.
    return ssp_collect(mask, &work, out);
}

bool diag_write(StudioFrame *frame, const wxString &display, unsigned mask, const char *path, char *err, size_t err_size)
{
    ssp_entry_t *entries = nullptr;
    int n = diag_files(frame, display, mask, &entries);
    bool ok = diag_zip(entries, n, path);
    ssp_free(entries, n);
    // On failure err receives the path, which the error message shows.
    if (!ok && err && err_size && err != path) snprintf(err, err_size, "%s", path ? path : "");
    return ok;
}

// ---- the diagnostics dialog -------------------------------------------------------------------

wxString diag_browse_folder(const wxString &path)
{
    // Steps up one level when the file's folder does not exist: "/a/b/c.zip" with no "/a/b" gives
    // "/a". An empty path gives an empty folder.
    wxString folder = wxFileName(path).GetPath();
    if (!folder.empty() && !wxFileName::DirExists(folder)) folder = wxFileName(folder).GetPath();
    return folder;
}

typedef std::array<wxCheckBox *, 5> diag_boxes;

static void diag_save(StudioFrame *frame, wxDialog *d, const wxString &display, const diag_boxes &boxes, wxTextCtrl *field)
{
    unsigned mask = 0;
    for (int k = 0; k < 5; k++)
        if (boxes[k]->GetValue()) mask |= 1u << diag_parts[k];
    std::string path = field->GetValue().utf8_string();
    char reports[1400];
    // When the chosen file lies directly in the reports folder, ssp_reports_dir is called again
    // with true before writing.
    if (ssp_reports_dir(reports, sizeof reports, false) &&
        wxFileName(U(path.c_str())).GetPath() == U(reports))
        ssp_reports_dir(reports, sizeof reports, true);
    char err[1400] = "";
    // On success a line goes to the studio log and the dialog closes.
    if (diag_write(frame, display, mask, path.c_str(), err, sizeof err)) {
        char line[1600];
        tr_snprintf(line, sizeof line, ssp_text(8), path.c_str());
        studio_log(line);
        if (d->IsModal()) d->EndModal(wxID_OK);
        else d->Hide();
        return;
    }
    char text[1600];
    // On failure the dialog stays open, so another path can be chosen.
    tr_snprintf(text, sizeof text, ssp_text(9), err);
    wxMessageBox(U(text), d->GetTitle(), wxOK | wxICON_ERROR, d);
}

wxDialog *diag_make(StudioFrame *frame, const wxString &display)
{
    auto *d = new wxDialog(diag_parent(frame), wxID_ANY, U(ssp_text(0)), wxDefaultPosition, wxDefaultSize,
                           wxCAPTION | wxSYSTEM_MENU | wxCLOSE_BOX);
    auto *outer = new wxBoxSizer(wxVERTICAL);
    outer->Add(dlg_words(d, U(ssp_text(1)), 600, 11.5, true, tok.ink), 0, wxLEFT | wxRIGHT | wxTOP, 20);
    outer->Add(dlg_words(d, U(ssp_text(2)), 600, 9, false, tok.ink_soft), 0, wxLEFT | wxRIGHT, 20);
    auto *list = new wxBoxSizer(wxVERTICAL);
    // Shared, so the save handler keeps the box array alive after this function returns.
    auto boxes = std::make_shared<diag_boxes>();
    for (int k = 0; k < 5; k++) {
        int part = diag_parts[k];
        auto *row = new wxBoxSizer(wxHORIZONTAL);
        (*boxes)[k] = new wxCheckBox(d, wxID_ANY, U(ssp_part_text(part)));
        (*boxes)[k]->SetValue(ssp_part_default(part));
        row->Add((*boxes)[k], 0, wxALIGN_CENTER_VERTICAL);
        // A part's note is shown only when it is non-empty.
        if (ssp_part_note(part)[0])
            row->Add(dlg_words(d, U(ssp_part_note(part)), 0, 9, false, tok.ink_faint), 0, wxALIGN_CENTER_VERTICAL | wxLEFT, 4);
        // Rows after the first get a 4 px gap above.
        list->Add(row, 0, k ? wxTOP : 0, 4);
    }
    outer->Add(list, 0, wxLEFT | wxRIGHT | wxTOP, 12);

    auto *path_row = new wxBoxSizer(wxHORIZONTAL);
    char path[1400];
    ssp_default_path(path, sizeof path);
    auto *field = new wxTextCtrl(d, wxID_ANY, wxFileName(U(path)).GetFullPath());
    field->SetFont(mono_font(field, 8.6, false));
    auto *browse = new wxButton(d, wxID_ANY, U(ssp_text(3)));
    path_row->Add(field, 1, wxALIGN_CENTER_VERTICAL | wxRIGHT, 8);
    path_row->Add(browse, 0, wxALIGN_CENTER_VERTICAL);
    outer->Add(path_row, 0, wxEXPAND | wxLEFT | wxRIGHT | wxTOP, 8);

    wxPanel *band = dlg_foot_band(d);
    auto *band_col = new wxBoxSizer(wxVERTICAL);
    auto *buttons = new wxBoxSizer(wxHORIZONTAL);
    auto *cancel = new wxButton(band, wxID_CANCEL, U(ssp_text(4)));
    auto *save = new wxButton(band, wxID_OK, U(ssp_text(5)));
    buttons->AddStretchSpacer();
    buttons->Add(cancel, 0, wxRIGHT, 8);
    buttons->Add(save);
    band_col->AddSpacer(12);
    band_col->Add(buttons, 0, wxEXPAND | wxLEFT | wxRIGHT, 20);
    band_col->AddSpacer(12);
    band->SetSizer(band_col);
    outer->Add(band, 0, wxEXPAND | wxTOP, 16);
    d->SetSizerAndFit(outer);
    save->SetDefault();
    // Escape cancels.
    d->SetEscapeId(wxID_CANCEL);
    d->CentreOnParent(wxBOTH);

    // The file dialog starts in the field's folder, or its parent when that folder is missing; a
    // confirmed choice replaces the field's text.
    browse->Bind(wxEVT_BUTTON, [d, field](wxCommandEvent &) {
        wxString now = field->GetValue();
        wxFileDialog ask(d, U(ssp_text(6)), diag_browse_folder(now), wxFileName(now).GetFullName(), U(ssp_text(7)),
                         wxFD_SAVE | wxFD_OVERWRITE_PROMPT);
        if (ask.ShowModal() == wxID_OK) field->SetValue(ask.GetPath());
    });
    auto close = [d] {
        if (d->IsModal()) d->EndModal(wxID_CANCEL);
        else d->Hide();
    };
    cancel->Bind(wxEVT_BUTTON, [close](wxCommandEvent &) { close(); });
    d->Bind(wxEVT_CLOSE_WINDOW, [close](wxCloseEvent &) { close(); });
    // Saving goes through diag_save, which closes the dialog only when the package was written.
    save->Bind(wxEVT_BUTTON, [frame, d, display, boxes, field](wxCommandEvent &) { diag_save(frame, d, display, *boxes, field); });
    return d;
}

wxDialog *diag_dialog_test(StudioFrame *frame, const wxString &display)
{
    wxDialog *d = diag_make(frame, display);
    show(d, true);
    return d;
}

void diag_dialog(StudioFrame *frame, const wxString &display)
{
    // In a self test the dialog is not made at all.
    if (diag_self_test(frame)) return;
    wxDialog *d = diag_make(frame, display);
    d->ShowModal();
    d->Destroy();
}
