// The part library as the window shows it: the store's records read into rows, filtered and
// searched, the picked part, the thumbnails, and the save and load requests to the twin with
// their dialogs, answers and the automatic save after a finished run.
#include "pages/parts_lib.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/dialog.h>
#include <wx/image.h>
#include <wx/msgdlg.h>
#include <wx/sizer.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>
#include <wx/toplevel.h>

#include "foundation/bridge.h"
#include "foundation/json.h"
#include "foundation/prefs.h"
#include "pages/library.h"
#include "pages/pages.h"
#include "prog/parts.h"
#include "studio/sm_private.h"
#include "studio/studio.h"
#include "studio/studio_info.h"
#include "studio_edit/studio_edit.h"
#include "studio_setup/studio_inspect.h"
#include "ui/bridge.h"
#include "widgets/dialogs.h"
#include "widgets/fonts.h"
#include "widgets/studio_port.h"
#include "widgets/tokens.h"

// The single model shared here: parts_fill replaces rows and folder; the table's search, pills and
// clicks set query, filter and pick.
PartsLib pl;

// Latest save serial; each send increments it first, so requests start at 1 and 0 matches no
// answer.
static int32_t part_save_sent = 0;
// Serial of the latest dialog save; only failures answering it are shown, so automatic saves,
// which never set it, fail silently.
static int32_t part_save_asked = 0;
// Serial of the latest load; answers with any other serial are drained and ignored.
static int32_t part_load_sent = 0;
// Id of the latest load, resent with force when the user accepts the warning.
static wxString part_load_id;

static const wxString PL_DOT = wxString::FromUTF8(" · ");

// ---- rows ------------------------------------------------------------------------------------

static PartRow pl_row(json_node *o)
{
    // Every key is read with a default, so a record lacking any of them still gives a row.
    PartRow r;
    r.id = U(json_str(json_get(o, "id"), ""));
    r.folder = U(json_str(json_get(o, "folder"), ""));
    const char *name = json_str(json_get(o, "name"), "");
    r.name = name[0] ? U(name) : r.id;
    const char *prog = json_str(json_path(o, "program.name"), "");
    if (prog[0]) {
        r.program = U(prog);
        json_node *v = json_path(o, "program.version");
        // The version is added only when it is numeric, and is truncated to an integer: "bracket"
        // with version 3 shows as "bracket v3".
        if (v && v->kind == JSON_NUMBER) r.program += wxString::Format(" v%d", (int)json_num(v, 0));
    }
    const char *mname = json_str(json_path(o, "machine.name"), "");
    // The machine named "window" shows its label, or a fixed phrase when the label is empty; other
    // machines show their name as it stands.
    if (!strcmp(mname, "window")) {
        const char *label = json_str(json_path(o, "machine.label"), "");
        r.machine = label[0] ? U(label) : T("parts", "the window's machine");
    } else {
        r.machine = U(mname);
    }
    const char *mat = json_str(json_get(o, "material"), "");
    r.material = U(mat[0] ? mat : json_str(json_path(o, "setup.stock.material"), ""));
    json_node *size = json_path(o, "setup.stock.size");
    // Needs three or more entries: [40, 30, 12.5] gives "40 × 30 × 12.5"; otherwise size stays
    // empty.
    if (size && size->kind == JSON_ARRAY && size->count > 2)
        r.size = wxString::Format(wxString::FromUTF8("%g × %g × %g"), json_num(json_at(size, 0), 0),
                                  json_num(json_at(size, 1), 0), json_num(json_at(size, 2), 0));
    r.created = U(json_str(json_get(o, "created"), ""));
    const char *by = json_str(json_get(o, "made_by"), "user");
    // Only a value starting "ai:" counts as AI, shown without those three characters, so "ai:x"
    // reads "AI · x"; a missing value counts as the user.
    r.by_ai = !strncmp(by, "ai:", 3);
    r.made_by = r.by_ai ? wxString::Format(T("parts", "AI · %s"), U(by + 3)) : T("parts", "You");
    r.notes = U(json_str(json_get(o, "notes"), ""));
    json_node *table = json_path(o, "tools.table");
    if (table && table->kind == JSON_OBJECT)
        for (size_t i = 0; i < table->count; i++) {
            if (!r.tools.empty()) r.tools += PL_DOT;
            r.tools += "T" + U(table->keys[i]) + " " + U(sm_tool_label(json_str(table->items[i], "")));
        }
    const char *spindle = json_str(json_path(o, "tools.spindle"), "");
    if (r.tools.empty() && spindle[0]) r.tools = U(sm_tool_label(spindle));
    r.report = U(json_str(json_path(o, "inspection.report"), ""));
    r.stl = U(json_str(json_path(o, "files.stl"), ""));
    r.machine_s = json_path_num(o, "results.machine_s", -1);
    json_node *insp = json_get(o, "inspection");
    // checks stays -1 (not measured) without an inspection object; with one but no checks key it
    // becomes 0 and the row counts as inspected.
    if (insp && insp->kind == JSON_OBJECT) {
        r.checks = (int)json_num(json_get(insp, "checks"), 0);
        r.passed = (int)json_num(json_get(insp, "passed"), 0);
        r.out_of_tolerance = (int)json_num(json_get(insp, "out_of_tolerance"), 0);
    }
    return r;
}

void parts_fill(void)
{
    jb_buf b = {};
    parts_list(0, &b);
    char err[100];
    // An empty listing parses as an empty array; any root that isn't an array adds no rows, though
    // the old rows are still dropped.
    json_node *root = json_parse(b.text && b.text[0] ? b.text : "[]", err, sizeof err);
    jb_free(&b);
    std::vector<PartRow> old;
    // Old rows are set aside so thumbnails can be carried over by id; rows gone from the listing
    // lose theirs.
    old.swap(pl.rows);
    char dir[1100];
    pl.folder = parts_root_where(dir, sizeof dir) ? U(dir) : wxString();
    if (root && root->kind == JSON_ARRAY)
        for (size_t i = 0; i < root->count; i++) {
            json_node *o = json_at(root, i);
            if (!o || o->kind != JSON_OBJECT) continue;
            PartRow r = pl_row(o);
            // Carrying the bitmap and the tried flag means a refill rereads no top.png, and a
            // failed thumbnail is not retried.
            for (PartRow &was : old)
                if (was.id == r.id) {
                    r.thumb = was.thumb;
                    r.thumb_tried = was.thumb_tried;
                    break;
                }
            pl.rows.push_back(std::move(r));
        }
    json_free(root);
}

bool part_shown(const PartRow &row)
{
    // Filter 1 hides unmeasured rows and filter 2 hides rows with nothing out of tolerance; the
    // search is a case-blind substring test over name, program, material and notes only, so "ALU"
    // matches "Aluminium" but never a machine or tool.
    if (pl.filter == 1 && row.checks < 0) return false;
    if (pl.filter == 2 && row.out_of_tolerance < 1) return false;
    if (pl.query.empty()) return true;
    wxString q = pl.query.Lower();
    return row.name.Lower().Contains(q) || row.program.Lower().Contains(q) || row.material.Lower().Contains(q) ||
           row.notes.Lower().Contains(q);
}

PartRow *part_picked(void)
{
    for (PartRow &r : pl.rows)
        if (part_shown(r) && (pl.pick.empty() || r.id == pl.pick)) return &r;
    return nullptr;
}

// Only plain names of files inside the record's own folder: the record's text is not trusted to
// point anywhere else, and a link placed there is not followed.
wxString part_file(const PartRow &row, const char *file)
{
    // Refuses null, empty, dot-leading names (so "." and "..") and any slash or backslash.
    if (!file || !file[0] || file[0] == '.' || strchr(file, '/') || strchr(file, '\\')) return wxString();
    char path[1400];
    if (!parts_path(row.id.utf8_str(), file, path, sizeof path)) return wxString();
    struct stat st;
    // lstat sees a symbolic link as itself, so links fail the regular-file test, as do directories
    // and missing files.
    if (lstat(path, &st) != 0 || !S_ISREG(st.st_mode)) return wxString();
    return U(path);
}

const wxBitmap &part_thumb(PartRow &row)
{
    // The flag is set first, so each row tries top.png at most once; after a failure the invalid
    // default bitmap is returned.
    if (!row.thumb_tried) {
        row.thumb_tried = true;
        wxString path = part_file(row, "top.png");
        wxImage img;
        if (!path.empty() && img.LoadFile(path, wxBITMAP_TYPE_PNG) && img.IsOk()) row.thumb = wxBitmap(img);
    }
    return row.thumb;
}

int library_parts_count(void) { return (int)pl.rows.size(); }

// ---- requests --------------------------------------------------------------------------------

static wxString pl_stem(const char *name)
{
    wxString s = U(name);
    // "bracket.nc" gives "bracket" and "a.b.nc" gives "a.b"; with no dot, or nothing before it as
    // in ".nc", the whole name is kept.
    wxString before = s.BeforeLast('.');
    return before.empty() ? s : before;
}

static const char *pl_job(void)
{
    const bridge_state_t *s = sm_state();
    return s ? s->job.name : "";
}

static void pl_send(bridge_cmd_kind_t kind, int32_t id, char *text)
{
    bridge_cmd_t c;
    memset(&c, 0, sizeof c);
    c.kind = kind;
    // The serial rides in value so answers can be matched to their request.
    c.value = id;
    c.text = text;
    bridge_command(&c);
}

void part_save_send(const wxString &name, const wxString &notes)
{
    jb_buf b = {};
    jb_puts(&b, "{\"name\":");
    jb_str(&b, name.utf8_str());
    if (!notes.empty()) {
        jb_puts(&b, ",\"notes\":");
        jb_str(&b, notes.utf8_str());
    }
    const sin_view_t *v = sin_view();
    // Inspection counts go along only when the view's state is 2 and it inspected the current job;
    // 10 ok, 2 out and 1 not judged send checks 13, passed 10, out_of_tolerance 2.
    if (v && v->state == 2 && !strcmp(v->cut_program, pl_job()))
        jb_putf(&b, ",\"inspection\":{\"checks\":%d,\"passed\":%d,\"out_of_tolerance\":%d}",
                v->n_ok + v->n_out + v->n_not_judged, v->n_ok, v->n_out);
    jb_puts(&b, "}");
    char *text = jb_take(&b);
    pl_send((bridge_cmd_kind_t)33, ++part_save_sent, text);
    free(text);
}

void part_load_send(const wxString &id, bool force)
{
    jb_buf b = {};
    jb_puts(&b, "{\"id\":");
    jb_str(&b, id.utf8_str());
    // Force is true only for the retry the user accepts in parts_answers.
    jb_puts(&b, force ? ",\"force\":true}" : ",\"force\":false}");
    char *text = jb_take(&b);
    pl_send((bridge_cmd_kind_t)34, ++part_load_sent, text);
    free(text);
    part_load_id = id;
}

void part_save_dialog(StudioFrame *frame)
{
    const char *job = pl_job();
    wxString def = pl_stem(job);
    sed_info_t info;
    memset(&info, 0, sizeof info);
    sed_info(&info);
    wxDialog dlg(studio_top(frame), wxID_ANY, T("parts", "Save to the part library"));
    wxBoxSizer *col = new wxBoxSizer(wxVERTICAL);
    wxFlexGridSizer *grid = new wxFlexGridSizer(2, 8, 16);
    grid->AddGrowableCol(1);
    grid->Add(dlg_words(&dlg, T("parts", "Name"), 0, 9, false, tok.ink), 0, wxALIGN_CENTER_VERTICAL);
    wxTextCtrl *name = new wxTextCtrl(&dlg, wxID_ANY, def, wxDefaultPosition, wxSize(420, -1));
    grid->Add(name, 1, wxEXPAND);
    grid->Add(dlg_words(&dlg, T("parts", "Notes"), 0, 9, false, tok.ink), 0, wxTOP, 4);
    wxTextCtrl *notes = new wxTextCtrl(&dlg, wxID_ANY, "", wxDefaultPosition, wxSize(420, 72), wxTE_MULTILINE);
    notes->SetHint(T("parts", "For whom, what it fits, what to watch"));
    grid->Add(notes, 1, wxEXPAND);
    col->Add(grid, 0, wxEXPAND | wxLEFT | wxRIGHT | wxTOP, 20);
    // No job reads "no program"; a version of 1 or more is appended, as in "job.nc v3", keeping
    // the extension that the default name drops.
    wxString prog = !job[0] ? T("parts", "no program")
                   : info.version >= 1 ? wxString::Format("%s v%d", U(job), info.version)
                                       : U(job);
    wxString words = wxString::Format(
        T("parts", "Saved with it: the workpiece as cut (an STL and a picture), the program %s, the blank and its "
                   "fixture, the tool table, this run's report; the inspection's record when there is one."),
        prog);
    col->Add(dlg_words(&dlg, words, 480, 9, false, tok.ink_faint), 0, wxLEFT | wxRIGHT | wxTOP, 20);
    wxCheckBox *autosave =
        new wxCheckBox(&dlg, wxID_ANY, T("parts", "Save after every run from now on (named by the program and the time)"));
    autosave->SetValue(prefs_bool("parts.autosave", false));
    col->Add(autosave, 0, wxLEFT | wxRIGHT | wxTOP, 20);
    wxBoxSizer *keys = new wxBoxSizer(wxHORIZONTAL);
    keys->AddStretchSpacer();
    wxButton *ok = new wxButton(&dlg, wxID_OK, T("parts", "Save"));
    ok->SetDefault();
    keys->Add(ok, 0, wxRIGHT, 8);
    keys->Add(new wxButton(&dlg, wxID_CANCEL), 0);
    col->Add(keys, 0, wxEXPAND | wxALL, 12);
    dlg.SetSizerAndFit(col);
    stock_labels(&dlg);
    // Set again after stock_labels has gone over the dialog, so Save is the label applied last.
    ok->SetLabel(T("parts", "Save"));
    dlg.Centre(wxBOTH);
    name->SetFocus();
    name->SelectAll();
    if (dlg.ShowModal() != wxID_OK) return;
    prefs_set_bool("parts.autosave", autosave->GetValue());
    wxString n = name->GetValue();
    // A name that is blank after trimming falls back to the proposed one.
    n.Trim(true).Trim(false);
    part_save_send(n.empty() ? def : n, notes->GetValue());
    // Only this serial's failure is shown; see part_save_asked.
    part_save_asked = part_save_sent;
}

void part_load_start(StudioFrame *frame)
{
    PartRow *r = part_picked();
    if (!r) return;
    wxString prog = r->program.empty() ? T("parts", "no program") : r->program;
    wxMessageDialog dlg(studio_top(frame),
                        wxString::Format(T("parts", "Set up “%s” on this machine as it was cut: its blank and fixture, "
                                                    "the tools, G54 and the program %s. What is on the machine now is "
                                                    "replaced; nothing starts."),
                                         r->name, prog),
                        T("parts", "Make another one as it was"), wxOK | wxCANCEL | wxICON_QUESTION);
    dlg.SetOKCancelLabels(T("parts", "Set up"), wxGetStockLabel(wxID_CANCEL));
    stock_labels(&dlg);
    // Copied before the modal loop, so the request does not read through r afterwards.
    wxString id = r->id;
    if (dlg.ShowModal() == wxID_OK) part_load_send(id, false);
}

void parts_autosave(StudioFrame *)
{
    // Both persist across calls: the run list revision last seen and the start time of the last
    // run saved.
    static int rev = 0;
    static double last = 0;
    int now_rev = sm_runs_rev();
    if (now_rev == rev) return;
    // Taken before the preference check, so runs that finish while autosave is off are never saved
    // later when it is turned on.
    rev = now_rev;
    const sm_run_t *runs = nullptr;
    int n = sm_runs(&runs);
    if (n <= 0 || !prefs_bool("parts.autosave", false)) return;
    const sm_run_t &run = runs[n - 1];
    // Only the newest run counts, and only if it is not a check and its end is 1.
    if (run.check || run.end != 1) return;
    // A revision change without a new run does not save the same run twice.
    if (run.started_utc == last) return;
    last = run.started_utc;
    char stamp[40];
    time_t t = time(nullptr);
    struct tm tmv;
    localtime_r(&t, &tmv);
    // Appends local time as " YYYY-MM-DD HH-MM" to the run's stem, so "bracket.nc" becomes
    // "bracket YYYY-MM-DD HH-MM".
    strftime(stamp, sizeof stamp, " %Y-%m-%d %H-%M", &tmv);
    part_save_send(pl_stem(run.name) + U(stamp), wxString());
}

void parts_answers(StudioFrame *frame)
{
    wxWindow *top = studio_top(frame);
    bool saved = false;
    int32_t id;
    bool ok, flag;
    char part_id[200], folder[1100], msg[400];
    // Drains every save answer; any of them, success or failure, earns one library refresh at the
    // end.
    while (bridge_take_part_saved(&id, &ok, part_id, sizeof part_id, folder, sizeof folder, msg, sizeof msg) > 0) {
        saved = true;
        if (!ok && id == part_save_asked) {
            wxMessageDialog box(top, T("parts", "Not saved to the part library: ") + U(msg),
                                T("parts", "Save to the part library"), wxOK | wxICON_WARNING);
            stock_labels(&box);
            box.ShowModal();
        }
    }
    while (bridge_take_part_loaded(&id, &ok, &flag, msg, sizeof msg) > 0) {
        // Stale answers are taken off the queue and ignored.
        if (id != part_load_sent) continue;
        if (ok) {
            // Showing the page hid the workspace pages: going back to the workspace brings them
            // again; without a frame only the page goes.
            if (library_shown(frame)) studio_set_workspace(frame, studio_workspace(frame));
            if (library_shown(frame)) library_show(frame, false);
        } else if (flag) {
            wxMessageDialog box(top, U(msg) + "\n\n" + T("parts", "Set it up this way all the same?"),
                                T("parts", "Make another one as it was"), wxYES_NO | wxNO_DEFAULT | wxICON_WARNING);
            stock_labels(&box);
            if (box.ShowModal() == wxID_YES) part_load_send(part_load_id, true);
        } else {
            wxMessageDialog box(top, T("parts", "Not set up from the part library: ") + U(msg),
                                T("parts", "Make another one as it was"), wxOK | wxICON_WARNING);
            stock_labels(&box);
            box.ShowModal();
        }
    }
    // Load answers do not refresh the library here.
    if (saved && library_shown(frame)) library_update(frame, true);
}

void library_parts(StudioFrame *frame)
{
    if (!library_shown(frame)) library_show(frame, true);
    lib.view = 6;
    // An empty pick makes the first shown row the picked one.
    pl.pick.clear();
    library_update(frame, true);
}

int library_test_parts(void)
{
    if (!page.parts_main || !page.parts_main->IsShownOnScreen()) return -1;
    // Painted now so both windows draw the current rows; the count uses the same part_shown test
    // as the table.
    page.parts_main->Refresh(false);
    page.parts_main->Update();
    if (page.parts_detail) {
        page.parts_detail->Refresh(false);
        page.parts_detail->Update();
    }
    int n = 0;
    for (const PartRow &r : pl.rows)
        if (part_shown(r)) n++;
    return n;
}

wxString library_test_part(void)
{
    PartRow *r = part_picked();
    // Empty unless a row is picked and the card is on screen.
    if (!r || !page.parts_detail || !page.parts_detail->IsShownOnScreen()) return wxString();
    return r->name;
}
