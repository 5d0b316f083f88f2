// Opening programs, drops and recent files: the file dialog, the recent-menu action, the check of
// what was dropped, and the two drop targets (the main window and the program text views).
#include <cstring>
#include <string>

#include <wx/dataobj.h>
#include <wx/dnd.h>
#include <wx/filedlg.h>
#include <wx/filename.h>
#include <wx/stc/stc.h>

#include "foundation/i18n.h"
#include "foundation/plat.h"
#include "studio/studio.h"
#include "window/studio_frame.h"

// Each message gets a "» " prefix before it goes to the frame's log. Every refusal or open error
// in this file is reported this way.
static void ff_line(StudioFrame *f, const std::string &text) { f->Log(("» " + text).c_str()); }

bool drop_gcode_name(const char *path)
{
    // A null path counts as empty, so it has no extension and is refused. The extension is taken
    // after the last dot and lowercased, so "a.b.NC" matches "nc".
    wxString ext = wxFileName(wxString::FromUTF8(path ? path : "")).GetExt().Lower();
    for (const char *ok : {"nc", "gcode", "ngc", "tap", "txt", "cnc"})
        if (ext == ok) return true;
    return false;
}

void StudioFrame::OpenProgram()
{
    // The filter string alternates description and pattern, which gives two choices: the G-code
    // set and all files. Only the descriptions are translated; the patterns stay fixed.
    wxString wild = wxString::FromUTF8(i18n_gettext("menu", "G-code (*.nc *.gcode *.ngc *.tap *.txt *.cnc)")) +
                    "|*.nc;*.gcode;*.ngc;*.tap;*.txt;*.cnc|" + wxString::FromUTF8(i18n_gettext("menu", "All files")) +
                    "|*.*";
    wxFileDialog dlg(this, wxString::FromUTF8(sm_cmd_label(64)), wxString(), wxString(), wild,
                     wxFD_OPEN | wxFD_FILE_MUST_EXIST);
    if (dlg.ShowModal() != wxID_OK) return;
    char err[400] = "";
    // On failure, sm_open_file writes its message into err, bounded by sizeof err. A successful
    // open rebuilds the menus through CallAfter, so the menus are not replaced while the event
    // that led here is still being handled.
    if (sm_open_file(dlg.GetPath().utf8_str(), err, sizeof err)) CallAfter([this] { BuildMenus(); });
    else ff_line(this, err);
}

void StudioFrame::OpenRecent(int index)
{
    const char *paths[8];
    int n = sm_recent(paths, 8);
    // This is the same gate as command 64, which opens a file. When that command is hidden or
    // disabled, nothing changes and the menus are not rebuilt.
    if (!sm_cmd_shown(64) || !sm_cmd_enabled(64)) {
        ff_line(this, i18n_gettext("recent", "Not while a program runs: stop it first"));
        return;
    }
    // Index 8 is one past the eight path slots. It lines up with the "Clear the list" id in
    // fm_recent: 7178 = 7170 + 8.
    if (index == 8) {
        sm_recent_clear();
    } else if (index >= 0 && index < n) {
        std::string path = paths[index];
        char err[400] = "";
        // A path that no longer exists is taken off the list and reported, not opened. An index
        // outside 0..n-1, such as 5 when n is 3, does nothing here but still reaches the rebuild.
        if (plat_file_exists(path.c_str())) {
            if (!sm_open_file(path.c_str(), err, sizeof err)) ff_line(this, err);
        } else {
            sm_recent_remove(path.c_str());
            wxString text = wxString::Format(
                wxString::FromUTF8(i18n_gettext("recent", "%s is no longer there: taken off the list")),
                wxString::FromUTF8(path));
            ff_line(this, text.utf8_string());
        }
    }
    // The rebuild is reached after any clear, removal or open, so the recent submenu reflects the
    // list as it now stands.
    CallAfter([this] { BuildMenus(); });
}

wxString StudioFrame::DropWhat(const wxArrayString &files, wxString *why)
{
    // Cleared first, so a reason left from an earlier call is never reported again.
    why->clear();
    // Only a single file qualifies. Two files are refused with the "Drop one" message, even when
    // both have G-code extensions.
    if (files.size() == 1 && drop_gcode_name(files[0].utf8_str())) {
        // When command 64 is hidden, the result is empty and why stays empty, so DropFiles refuses
        // without logging anything.
        if (!sm_cmd_shown(64)) return wxString();
        if (!sm_cmd_enabled(64)) {
            *why = wxString::FromUTF8(i18n_gettext("drop", "Not while a program runs: stop it, then drop the file again"));
            return wxString();
        }
        return files[0];
    }
    *why = wxString::FromUTF8(i18n_gettext("drop", "Drop one G-code file to open it (.nc, .gcode, .ngc, .tap, .txt, .cnc)"));
    return wxString();
}

bool StudioFrame::DropFiles(const wxArrayString &files)
{
    wxString why;
    wxString path = DropWhat(files, &why);
    if (path.empty()) {
        if (!why.empty()) ff_line(this, why.utf8_string());
        return false;
    }
    char err[400] = "";
    // The result goes back to the drop targets as the drop's outcome: true only when a file was
    // actually opened.
    if (!sm_open_file(path.utf8_str(), err, sizeof err)) {
        ff_line(this, err);
        return false;
    }
    Raise();
    CallAfter([this] { BuildMenus(); });
    return true;
}

// ---- drop targets -------------------------------------------------------------------------------

// The main window's target: G-code files only.
class ProgramDrop : public wxFileDropTarget {
public:
    explicit ProgramDrop(StudioFrame *f) : frame(f) {}
    // Copy is reported for any drag, whatever it carries. Unwanted drops are therefore refused
    // after release, with the reason logged, not during the drag.
    wxDragResult OnDragOver(wxCoord, wxCoord, wxDragResult) override { return wxDragCopy; }
    // Copy is forced as the default result handed to the base class, whatever the source
    // suggested.
    wxDragResult OnData(wxCoord x, wxCoord y, wxDragResult) override { return wxFileDropTarget::OnData(x, y, wxDragCopy); }
    bool OnDropFiles(wxCoord, wxCoord, const wxArrayString &files) override { return frame->DropFiles(files); }

private:
    StudioFrame *frame;
};

// The window takes ownership of the target.
void frame_drop_target(StudioFrame *frame) { frame->SetDropTarget(new ProgramDrop(frame)); }

// A program text view's target: a dropped file opens as the program, dropped text goes in.
class TextOrFileDrop : public wxDropTarget {
public:
    // The composite owns the two data objects and the target owns the composite. The raw pointers
    // are kept only to read whichever format arrives. Files are the preferred format (true), so a
    // drop offering both opens the file.
    TextOrFileDrop(wxStyledTextCtrl *c, StudioFrame *f) : ctrl(c), frame(f)
    {
        files = new wxFileDataObject;
        text = new wxTextDataObject;
        data = new wxDataObjectComposite;
        data->Add(files, true);
        data->Add(text);
        SetDataObject(data);
    }
    // Drag feedback for entering, hovering and leaving comes from the text control itself.
    wxDragResult OnEnter(wxCoord x, wxCoord y, wxDragResult def) override { return ctrl->DoDragEnter(x, y, def); }
    wxDragResult OnDragOver(wxCoord x, wxCoord y, wxDragResult def) override { return ctrl->DoDragOver(x, y, def); }
    void OnLeave() override { ctrl->DoDragLeave(); }
    wxDragResult OnData(wxCoord x, wxCoord y, wxDragResult suggested) override
    {
        // GetData fills the composite from the drop. If that fails, the drop is refused.
        if (!GetData()) return wxDragNone;
        if (data->GetReceivedFormat() == wxDF_FILENAME) {
            // The text control's drag feedback is cleared first, because nothing is inserted when
            // a file is dropped.
            ctrl->DoDragLeave();
            return frame->DropFiles(files->GetFilenames()) ? wxDragCopy : wxDragNone;
        }
        // Text goes in at the drop point. On success, the suggested result, copy or move, is
        // passed back unchanged.
        return ctrl->DoDropText(x, y, text->GetText()) ? suggested : wxDragNone;
    }

private:
    wxStyledTextCtrl *ctrl;
    StudioFrame *frame;
    wxDataObjectComposite *data;
    wxFileDataObject *files;
    wxTextDataObject *text;
};

void text_accepts_files(wxWindow *text, StudioFrame *frame)
{
    // Windows that are not styled text controls get no target.
    auto *ctrl = dynamic_cast<wxStyledTextCtrl *>(text);
    if (ctrl) ctrl->SetDropTarget(new TextOrFileDrop(ctrl, frame));
}
