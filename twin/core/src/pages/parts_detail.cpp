// The part card: the picked part's picture, facts, inspection and notes, and the actions on its
// record (rename, notes, export the mesh, open the report, set it up again, its folder, delete).
#include <wx/filedlg.h>
#include <wx/brush.h>
#include <wx/graphics.h>
#include <wx/pen.h>
#include <wx/msgdlg.h>
#include <wx/textdlg.h>
#include <wx/utils.h>

#include "foundation/plat.h"
#include "pages/library.h"
#include "pages/pages.h"
#include "pages/parts_lib.h"
#include "prog/parts.h"
#include "widgets/drawn.h"
#include "widgets/fonts.h"
#include "widgets/icons.h"
#include "widgets/studio_port.h"
#include "widgets/text.h"
#include "widgets/tokens.h"

// These are hit ids for the card's clickable areas; they start at 4200 and run in sequence.
enum { PD_EXPORT = 4200, PD_REPORT, PD_LOAD, PD_FOLDER, PD_DELETE, PD_RENAME, PD_NOTES };

// The record's mesh: its own file name, else the store's usual one.
static wxString pd_mesh(const PartRow &r)
{
    return part_file(r, r.stl.empty() ? "workpiece.stl" : (const char *)r.stl.utf8_str());
}

static wxString pd_report(const PartRow &r)
{
    // An empty result means the record names no report; the report key is then drawn disabled and
    // a click does nothing.
    return r.report.empty() ? wxString() : part_file(r, r.report.utf8_str());
}

// A store failure is only logged, with the message the store wrote into msg.
static void pd_store_failed(const char *msg) { studio_log(msg); }

namespace {

// The card is redrawn from part_picked() on every paint, so it always shows the current pick, or
// just its background and left rule when nothing is picked.
class PartsDetail : public Drawn {
public:
    PartsDetail(wxWindow *parent, StudioFrame *f) : Drawn(parent, f, wxDefaultSize) {}

    // Each fact is a 96 px key column with its value starting at 100 px, and an empty value shows
    // a dash. y is passed by reference and moved 22 px, so successive calls stack one under
    // another.
    void Fact(wxGraphicsContext *gc, double x, double &y, double w, const wxString &key, const wxString &value,
              bool mono)
    {
        gc->SetFont(ui_font(this, 9.375, false), tok.ink_faint);
        text_in(gc, key, x, y, 96, 20, -1);
        gc->SetFont(mono ? mono_font(this, 9, false) : ui_font(this, 9.375, false), tok.ink);
        text_in(gc, value.empty() ? wxString::FromUTF8("—") : value, x + 100, y, w - 100, 20, -1);
        y += 22;
    }

    void Draw(wxGraphicsContext *gc, const wxSize &size) override
    {
        double W = size.x, H = size.y, x = 18, y = 16, w = W - 36;
        gc->SetPen(*wxTRANSPARENT_PEN);
        gc->SetBrush(wxBrush(tok.panel));
        gc->DrawRectangle(0, 0, W, H);
        gc->SetBrush(wxBrush(tok.line));
        gc->DrawRectangle(0, 0, 1, H);
        PartRow *r = part_picked();
        if (!r) return;
        gc->SetFont(ui_font(this, 8.625, true), tok.ink_faint);
        text_in(gc, T("parts", "Selected part"), x, y, w, 18, -1);
        y += 20;
        gc->SetFont(ui_font(this, 11.25, true), tok.ink);
        // The name's width is clamped to 0..w-24 so the pencil still fits 8 px after it; the
        // rename hit box is 22 px square, starting 4 px after the name.
        double wn = std::max(0.0, std::min(w - 24, text_w(gc, r->name)));
        text_in(gc, r->name, x, y, wn + 1, 22, -1);
        draw_icon(gc, this, "pencil", x + wn + 8, y + 4, 14, hovered == PD_RENAME ? tok.ink : tok.ink_faint, false);
        AddHit(wxRect((int)(x + wn + 4), (int)y, 22, 22), PD_RENAME, T("machines", "Rename…"));
        y += 22;
        gc->SetFont(ui_font(this, 9, false), tok.ink_faint);
        text_in(gc, wxString::Format(T("parts", "Saved %s by %s"), when_short(r->created.utf8_str()), r->made_by), x, y,
                w, 18, -1);
        y += 28;
        // The picture is 190 px tall with the same rounded outline drawn over it; moving y by 200
        // leaves a 10 px gap.
        picture(gc, part_thumb(*r), x, y, w, 190, 8);
        gc->SetPen(wxPen(tok.line, 1));
        gc->SetBrush(*wxTRANSPARENT_BRUSH);
        gc->DrawRoundedRectangle(x, y, w, 190, 8);
        y += 200;
        wxString material = r->material;
        // The blank's size is joined to the material with a middle dot only when the record has
        // one.
        if (!r->size.empty()) material += wxString::FromUTF8(" · ") + r->size;
        Fact(gc, x, y, w, T("parts", "Program"), r->program, true);
        Fact(gc, x, y, w, T("parts", "Material · blank"), material, false);
        Fact(gc, x, y, w, T("parts", "Machine"), r->machine, false);
        Fact(gc, x, y, w, T("parts", "Tools"), r->tools, true);
        Fact(gc, x, y, w, T("parts", "Machine time"), part_duration(r->machine_s), true);
        y += 4;
        gc->SetPen(*wxTRANSPARENT_PEN);
        gc->SetBrush(wxBrush(tok.line));
        gc->DrawRectangle(x, y, w, 1);
        y += 8;
        wxString insp = T("parts", "Inspection");
        gc->SetFont(ui_font(this, 8.625, true), tok.ink_soft);
        double lw = text_w(gc, insp);
        text_in(gc, insp, x, y, lw + 1, 18, -1);
        double cw;
        inspection_chip(gc, this, *r, x + lw + 8, y, &cw);
        y += 26;
        gc->SetPen(*wxTRANSPARENT_PEN);
        gc->SetBrush(wxBrush(tok.line));
        gc->DrawRectangle(x, y, w, 1);
        y += 8;
        wxString notes = T("parts", "Notes");
        gc->SetFont(ui_font(this, 8.625, true), tok.ink_soft);
        lw = text_w(gc, notes);
        text_in(gc, notes, x, y, lw + 1, 18, -1);
        draw_icon(gc, this, "pencil", x + lw + 8, y + 2, 13, hovered == PD_NOTES ? tok.ink : tok.ink_faint, false);
        AddHit(wxRect((int)(x + lw + 4), (int)y, 22, 18), PD_NOTES, T("parts", "Notes…"));
        y += 22;
        gc->SetFont(ui_font(this, 9, false), r->notes.empty() ? tok.ink_faint : tok.ink_soft);
        // Notes wrap to at most 3 lines, and y moves by the height text_wrap returns plus 10.
        y += text_wrap(gc, r->notes.empty() ? T("parts", "None yet.") : r->notes, x, y, w, 3, true) + 10;
        // The two 28 px rows of keys, 8 px apart, sit 18 px above the bottom but never above the
        // end of the notes, so tall content pushes them down. For example, H = 600 gives a top of
        // 518, with the second row ending at 582.
        double top = std::max(H - 18 - 28 - 8 - 28, y);
        // The widths allow for the 8 px gaps: w = 400 gives half = 196 and third = 128.
        double half = (w - 8) / 2, third = (w - 16) / 3;
        Key(gc, x, top, half, PD_EXPORT, T("parts", "Export STL…"), !pd_mesh(*r).empty(), true);
        Key(gc, x + half + 8, top, half, PD_REPORT, T("parts", "Open the inspection report"), !pd_report(*r).empty(),
            false);
        // This key is enabled exactly when command 115 is, the same test Acts applies.
        Key(gc, x, top + 36, third, PD_LOAD, T("parts", "Make another one as it was…"), studio_cmd_enabled(115), false);
        Key(gc, x + third + 8, top + 36, third, PD_FOLDER, T("machines", "Show its folder"), true, false);
        Key(gc, x + 2 * (third + 8), top + 36, third, PD_DELETE, T("parts", "Delete…"), true, false);
    }

    void Key(wxGraphicsContext *gc, double x, double y, double w, int id, const wxString &label, bool enabled,
             bool primary)
    {
        // The hit area matches the drawn button, with the label passed along with it.
        button(gc, this, x, y, w, 28, label, hovered == id, enabled, primary, nullptr);
        AddHit(wxRect((int)x, (int)y, (int)w, 28), id, label);
    }

    void Clicked(int id) override
    {
        PartRow *r = part_picked();
        if (!r) return;
        PartRow row = *r;   // the refresh below rebuilds the rows
        char msg[300];
        if (id == PD_EXPORT) {
            wxString from = pd_mesh(row);
            // Nothing is offered when the record has no mesh file.
            if (from.empty()) return;
            wxFileDialog dlg(this, T("parts", "Export STL…"), "", row.name + ".stl", "STL (*.stl)|*.stl",
                             wxFD_SAVE | wxFD_OVERWRITE_PROMPT);
            if (dlg.ShowModal() != wxID_OK) return;
            wxString to = dlg.GetPath();
            // The copy may overwrite because the save dialog has already asked about overwriting;
            // both success and failure are written to the log.
            wxString line = wxCopyFile(from, to, true)
                                ? wxString::Format(T("parts", "» Part library: %s exported to %s"), row.name, to)
                                : wxString::Format(T("parts", "» Part library: %s could not be written"), to);
            studio_log(line.utf8_str());
        } else if (id == PD_REPORT) {
            wxString report = pd_report(row);
            if (!report.empty()) wxLaunchDefaultApplication(report);
        } else if (id == PD_LOAD) {
            studio_command(frame, 115);
        } else if (id == PD_FOLDER) {
            if (!row.folder.empty()) wxLaunchDefaultApplication(row.folder);
        } else if (id == PD_DELETE) {
            wxMessageDialog dlg(this,
                                wxString::Format(T("parts", "Delete the part “%s”? It goes into the library's trash and "
                                                            "can be restored for 30 days."),
                                                 row.name),
                                T("parts", "Delete…"), wxYES_NO | wxNO_DEFAULT | wxICON_QUESTION);
            stock_labels(&dlg);
            if (dlg.ShowModal() != wxID_YES) return;
            // After a deletion the pick is cleared so the card empties, and the library is rebuilt
            // at once.
            if (parts_delete(row.id.utf8_str(), msg, sizeof msg)) {
                pl.pick.clear();
                library_update(frame, true);
            } else {
                pd_store_failed(msg);
            }
        } else if (id == PD_RENAME) {
            wxTextEntryDialog dlg(this, T("machines", "Name"), T("machines", "Rename…"), row.name,
                                  wxOK | wxCANCEL | wxCENTRE);
            stock_labels(&dlg);
            if (dlg.ShowModal() != wxID_OK) return;
            wxString name = dlg.GetValue();
            // Trailing whitespace is trimmed, and a blank name changes nothing.
            name.Trim(true);
            if (name.empty()) return;
            // Only the name is passed; the other two values go as null.
            if (parts_update(row.id.utf8_str(), name.utf8_str(), nullptr, nullptr, msg, sizeof msg))
                library_update(frame, true);
            else
                pd_store_failed(msg);
        } else if (id == PD_NOTES) {
            wxTextEntryDialog dlg(this, T("parts", "Notes"), T("parts", "Notes…"), row.notes,
                                  wxOK | wxCANCEL | wxTE_MULTILINE);
            stock_labels(&dlg);
            if (dlg.ShowModal() != wxID_OK) return;
            // Notes are passed as typed; unlike a name, they may be empty.
            if (parts_update(row.id.utf8_str(), nullptr, nullptr, dlg.GetValue().utf8_str(), msg, sizeof msg))
                library_update(frame, true);
            else
                pd_store_failed(msg);
        }
    }

    // Every id acts except PD_LOAD while command 115 is disabled.
    bool Acts(int id) override { return id != PD_LOAD || studio_cmd_enabled(115); }
};

}   // namespace

wxWindow *parts_detail_create(wxWindow *parent, StudioFrame *frame) { return new PartsDetail(parent, frame); }
