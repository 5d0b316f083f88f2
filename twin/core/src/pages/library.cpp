// The library page: its frame of five columns, the machine rows they share, the page timer that
// follows the AI activity model, and the painters every column draws with.
#include "pages/library.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <wx/brush.h>
#include <wx/graphics.h>
#include <wx/pen.h>
#include <wx/panel.h>
#include <wx/sizer.h>
#include <wx/textdlg.h>
#include <wx/timer.h>
#include <wx/toplevel.h>

#include "foundation/json.h"
#include "foundation/plat.h"
#include "pages/pages.h"
#include "pages/parts_lib.h"
#include "session/machines.h"
#include "studio/studio.h"
#include "studio/studio_aiact.h"
#include "studio/studio_info.h"
#include "widgets/fonts.h"
#include "widgets/icons.h"
#include "widgets/studio_port.h"
#include "widgets/text.h"
#include "widgets/tokens.h"

// lib holds the rows and choices that all the columns read; page holds the column windows and the
// timer.
Lib lib;
LibPage page;

static const wxString DOT = wxString::FromUTF8(" · ");
// It starts at -1, so a partial update before any full one still refills, unless the bar's
// revision is itself -1.
static int32_t lib_bar_seen = -1;   // the machine bar's revision at the last update

// The result refers to the member of the global tok, so it follows the current token values. An
// index outside 0 to 19 falls back to 7 (ink).
const wxColour &lib_pal(int i)
{
    static const token_ref order[] = {&Tokens::ground, &Tokens::panel, &Tokens::raised, &Tokens::well,
                                      &Tokens::line, &Tokens::line_strong, &Tokens::edge, &Tokens::ink,
                                      &Tokens::ink_soft, &Tokens::ink_faint, &Tokens::accent,
                                      &Tokens::accent_ground, &Tokens::orange, &Tokens::violet,
                                      &Tokens::good, &Tokens::good_fill, &Tokens::warn, &Tokens::warn_fill,
                                      &Tokens::warn_fill_ink, &Tokens::bad};
    return tok.*order[i >= 0 && i < 20 ? i : 7];
}

wxWindow *library_window(void) { return page.panel; }

static wxString lib_lower(const wxString &s) { return s.Lower(); }

// ---- rows -------------------------------------------------------------------------------------

std::string model_low(const mach_t *machine)
{
    // A null machine or an empty model falls back to "KR-5". Only ASCII capitals are lowered, so
    // "KR-5" becomes "kr-5".
    std::string m = machine && machine->model[0] ? machine->model : "KR-5";
    for (char &c : m)
        if (c >= 'A' && c <= 'Z') c = (char)(c - 'A' + 'a');
    return m;
}

// Returns null when the machine has no world directory or world.json fails to load, and the load
// error text is dropped. A non-null result is the caller's to release with json_free, as
// lib_other_row does.
json_node *world_of(const char *id)
{
    char dir[1100];
    if (!mach_world_dir(id, dir, sizeof dir)) return nullptr;
    std::string path = std::string(dir) + "/world.json";
    char err[120];
    return json_load(path.c_str(), err, sizeof err);
}

// The format is translated before it is filled in, so a translation may reorder the surrounding
// words.
static wxString lib_fmt(const char *context, const char *format, const wxString &a)
{
    return wxString::Format(T(context, format), a);
}

static wxString lib_fmt2(const char *context, const char *format, const wxString &a, const wxString &b)
{
    return wxString::Format(T(context, format), a, b);
}

// The machine open in the window is read from the live machine bar and readouts, not from its
// saved world.
static Row lib_window_row(StudioFrame *frame, const mach_t *m)
{
    Row r;
    r.id = U(m->id);
    r.name = U(m->name);
    r.line = lib_fmt("lib", "%s · open · its world saved as the window closes", U(model_low(m).c_str()));
    r.kind = 0;
    r.in_window = true;
    const sm_machine_bar_t *bar = sm_machine_bar();
    // A missing bar is treated as state kind 0.
    int kind = bar ? bar->state_kind : 0;
    // Kind 2 gets dot 1 and the good colour, kind 4 gets the bad colour (19), and every other kind
    // gets soft ink.
    r.dot = kind == 2 ? 1 : 2;
    r.state = bar ? U(bar->state) : wxString();
    r.colour = lib_pal(kind == 2 ? 14 : kind == 4 ? 19 : 8);
    // a fraction below 0 means no program has started
    if (bar && bar->program[0] && bar->fraction >= 0) {
        // The progress follows the program after a dot, so a program "a.nc" with progress "40%"
        // gives " a.nc · 40%".
        r.where = wxString(" ") + U(bar->program);
        if (bar->progress[0]) r.where += DOT + U(bar->progress);
    }
    const sm_readouts_t *ro = sm_readouts();
    wxString work = ro ? U(ro->workpiece) : wxString();
    wxString tool = ro ? U(ro->tool) : wxString();
    r.work = work;
    // The dot goes in only when both workpiece and tool are present. When both are empty the cell
    // shows a dash.
    if (!work.empty() && !tool.empty()) r.work += DOT;
    r.work += tool;
    if (r.work.empty()) r.work = wxString::FromUTF8("—");
    static const char *const spaces[] = {"Setup", "CAM", "Program", "Run", "Analysis", "Diagnostics"};
    int ws = studio_workspace(frame);
    // A workspace index outside 0 to 5 falls back to 3, the Run workspace.
    if (ws < 0 || ws > 5) ws = 3;
    r.workspace = lib_fmt("lib", "%s workspace", T("workspace", spaces[ws]));
    return r;
}

// A machine that is not in the window is built from what is on disk. Its state is always Off, and
// it is not homed.
static Row lib_other_row(const mach_t *m)
{
    Row r;
    r.id = U(m->id);
    r.name = U(m->name);
    wxString model = U(model_low(m).c_str());
    char saved[64];
    // With a saved world the line gives the save time through when_short; without one it says
    // factory state.
    if (mach_world_saved(m->id, saved, sizeof saved))
        r.line = lib_fmt2("lib", "%s · world saved %s", model, when_short(saved));
    else
        r.line = lib_fmt("lib", "%s · factory state", model);
    r.dot = 2;
    r.state = T("lib", "Off");
    r.colour = lib_pal(8);
    r.where = DOT + T("lib", "not homed (a controller starts cold)");
    json_node *world = world_of(m->id);
    // A world that fails to load shows a dash.
    r.work = world ? work_of(world) : wxString::FromUTF8("—");
    json_free(world);
    return r;
}

// The rows are built in a fixed order. Registered machines come first, and the current one is
// always rebuilt live. Practice machines from the activity table follow, then the real-machine
// placeholder unless in site mode. Last, the search query filters the whole list.
void fill(StudioFrame *frame, bool full)
{
    std::vector<Row> cache;
    // On a partial fill the old rows move into cache so unchanged machines can be copied without
    // reading their world files again. A full fill leaves cache empty, so every row is rebuilt.
    if (!full) cache.swap(lib.rows);
    lib.rows.clear();
    const mach_t *cur = mach_current();
    int n = mach_count();
    for (int i = 0; i < n; i++) {
        const mach_t *m = mach_at(i);
        if (!m) continue;
        if (cur && !strcmp(cur->id, m->id)) {
            lib.rows.push_back(lib_window_row(frame, m));
            continue;
        }
        const Row *kept = nullptr;
        wxString id = U(m->id);
        for (const Row &c : cache)
            if (c.kind == 0 && c.id == id && !c.in_window) {
                kept = &c;
                break;
            }
        lib.rows.push_back(kept ? *kept : lib_other_row(m));
    }
    // By this code's use, the table's columns are: 0 id, 1 generation, 2 place, 4 state, 5 client,
    // 6 usage, 7 since. A row whose generation is a dash is skipped.
    int practice = sac_rows(SAC_MACHINES);
    for (int i = 0; i < practice; i++) {
        if (!strcmp(sac_cell(SAC_MACHINES, i, 1), "—")) continue;
        Row r;
        r.id = U(sac_cell(SAC_MACHINES, i, 0));
        r.name = r.id;
        r.line = lib_fmt2("lib", "Practice · generation %s · since %s", U(sac_cell(SAC_MACHINES, i, 1)),
                          U(sac_cell(SAC_MACHINES, i, 7)));
        r.kind = 1;
        // The state cell is compared with the translated "Busy", so it must hold translated text.
        bool busy = U(sac_cell(SAC_MACHINES, i, 4)) == T("AI activity", "Busy");
        r.dot = busy ? 1 : 2;
        r.state = U(sac_cell(SAC_MACHINES, i, 4));
        r.colour = lib_pal(busy ? 14 : 8);
        r.where = DOT + U(sac_cell(SAC_MACHINES, i, 2));
        const char *client = sac_cell(SAC_MACHINES, i, 5);
        if (client[0]) {
            r.where += DOT + U(client);
            const char *used = sac_cell(SAC_MACHINES, i, 6);
            if (used[0]) r.where += wxString(" ") + U(used);
        }
        r.work = wxString::FromUTF8("—");
        // Keeps the row's index in the activity table.
        r.practice = i;
        lib.rows.push_back(r);
    }
    const char *shots = getenv("FERROWVALE_DESIGN_SHOTS");
    if (!(shots && !strncmp(shots, "site", 4))) {
        Row r;
        r.id = "real";
        r.name = T("lib", "Real KR-5");
        r.line = T("lib", "Shadow mode: shows here once a real machine is connected");
        r.kind = 2;
        r.state = T("lib", "Later: compared with the twin, read-only");
        r.colour = lib_pal(9);
        r.work = wxString::FromUTF8("—");
        lib.rows.push_back(r);
    }
    // The match is a case-insensitive substring test on the name or the line. An empty query keeps
    // every row.
    if (!lib.query.empty()) {
        wxString q = lib_lower(lib.query);
        std::vector<Row> kept;
        for (Row &r : lib.rows)
            if (lib_lower(r.name).Contains(q) || lib_lower(r.line).Contains(q)) kept.push_back(r);
        lib.rows.swap(kept);
    }
}

// Returns the first non-real row whose id equals pick, or the window row when pick is empty.
// Failing that it returns the first row, which may be the real-machine row, or null when there are
// no rows.
Row *picked(void)
{
    for (Row &r : lib.rows) {
        if (r.kind == 2) continue;
        if (lib.pick.empty() ? r.in_window : r.id == lib.pick) return &r;
    }
    return lib.rows.empty() ? nullptr : &lib.rows[0];
}

// ---- page ------------------------------------------------------------------------------------

static void lib_refresh(wxWindow *w)
{
    if (w) w->Refresh(false);
}

// Nothing happens while the page is hidden. A full update always refills the rows and the parts. A
// partial one refills only when the bar's revision has moved since the last update, and it reuses
// the cached rows.
void library_update(StudioFrame *frame, bool full)
{
    if (!page.panel || !page.panel->IsShown()) return;
    const sm_machine_bar_t *bar = sm_machine_bar();
    int32_t rev = bar ? bar->rev : 0;
    if (full) {
        lib_bar_seen = rev;
        fill(frame, true);
        parts_fill();
    } else {
        if (rev == lib_bar_seen) return;
        lib_bar_seen = rev;
        fill(frame, false);
    }
    bool parts = lib.view == 6;
    // The columns are swapped only when the parts view's visibility actually changes, so Layout
    // does not run on every update.
    if (page.parts_main && parts != page.parts_main->IsShown()) {
        if (page.main) page.main->Show(!parts);
        if (page.detail) page.detail->Show(!parts);
        page.parts_main->Show(parts);
        if (page.parts_detail) page.parts_detail->Show(parts);
        page.panel->Layout();
        // parts_main_place runs after the panel's Layout.
        if (parts) parts_main_place(page.parts_main);
    }
    lib_refresh(page.nav);
    lib_refresh(page.main);
    lib_refresh(page.detail);
    lib_refresh(page.parts_main);
    lib_refresh(page.parts_detail);
}

bool library_shown(StudioFrame *) { return page.panel && page.panel->IsShown(); }

void library_show(StudioFrame *frame, bool show)
{
    if (!page.panel || page.panel->IsShown() == show) return;
    // Showing resets the pick and the view to All. The panel is shown before library_update,
    // because the update returns early while the panel is hidden.
    if (show) {
        lib.pick.clear();
        lib.view = 0;
        studio_hide_pages(frame);
        page.panel->Show();
        if (wxTopLevelWindow *top = studio_top(frame)) top->Layout();
        sac_show(true);
        // The first tick comes after 50 ms; each tick then schedules the next.
        if (page.timer) page.timer->StartOnce(50);
        library_update(frame, true);
        studio_top_bar_update(frame);
    } else {
        page.panel->Hide();
        if (page.timer) page.timer->Stop();
        sac_show(false);
        studio_top_bar_update(frame);
        if (wxTopLevelWindow *top = studio_top(frame)) top->Layout();
    }
}

void library_words(StudioFrame *)
{
    if (page.main) libmain_words(page.main);
    if (page.parts_main) parts_main_words(page.parts_main);
}

namespace {

// Its own owner, so it goes when the page does.
class LibTimer : public wxTimer {
public:
    explicit LibTimer(StudioFrame *f) : frame(f) {}
    StudioFrame *frame;
    void Notify() override
    {
        // The tick's returned time sets the next wait in seconds, with a floor of 200 ms. For
        // example, 1.5 gives 1500 ms and 0.05 gives 200 ms. A value of 0 or less waits 2000 ms.
        double t = sac_tick(plat_now());
        const sac_view_t *v = sac_view();
        // A new activity revision forces a full update, and so a full refill.
        if (v && v->revision != lib.sac_seen) {
            lib.sac_seen = v->revision;
            library_update(frame, true);
        }
        // Once the page is hidden the timer stops rescheduling itself; library_show starts it
        // again.
        if (!page.panel || !page.panel->IsShown()) return;
        int ms = 2000;
        if (t > 0) {
            ms = (int)(t * 1000);
            if (ms < 200) ms = 200;
        }
        StartOnce(ms);
    }
};

}   // namespace

wxWindow *library_create(wxWindow *parent, StudioFrame *frame)
{
    // The five columns share one horizontal sizer, and the parts pair starts hidden. Only one pair
    // is shown at a time, chosen by view 6 in library_update.
    wxPanel *panel = new wxPanel(parent, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxTAB_TRAVERSAL | wxBORDER_NONE);
    panel->SetBackgroundColour(lib_pal(0));
    page.panel = panel;
    page.nav = libnav_create(panel, frame);
    page.main = libmain_create(panel, frame);
    page.detail = libdetail_create(panel, frame);
    page.parts_main = parts_main_create(panel, frame);
    page.parts_detail = parts_detail_create(panel, frame);
    page.nav->SetMinSize(wxSize(240, -1));
    page.detail->SetMinSize(wxSize(360, -1));
    page.parts_detail->SetMinSize(wxSize(400, -1));
    wxBoxSizer *row = new wxBoxSizer(wxHORIZONTAL);
    row->Add(page.nav, 0, wxEXPAND);
    row->Add(page.main, 1, wxEXPAND);
    row->Add(page.detail, 0, wxEXPAND);
    row->Add(page.parts_main, 1, wxEXPAND);
    row->Add(page.parts_detail, 0, wxEXPAND);
    page.parts_main->Hide();
    page.parts_detail->Hide();
    panel->SetSizer(row);
    page.timer = new LibTimer(frame);
    // When the panel itself is destroyed, the timer is deleted and page is reset. The page
    // functions then see a null panel instead of dangling pointers.
    panel->Bind(wxEVT_DESTROY, [panel](wxWindowDestroyEvent &e) {
        if (e.GetEventObject() == panel) {
            delete page.timer;
            page = LibPage();
        }
        e.Skip();
    });
    return panel;
}

void library_new(StudioFrame *frame, bool copy)
{
    Row *r = picked();
    const mach_t *source = nullptr;
    // A copy has a source only when the picked row is a registered machine found by its id. Asking
    // to copy a practice row keeps the copy title but starts from the current model.
    if (r && r->kind == 0) {
        const mach_t *m = mach_find(r->id.utf8_str());
        if (m && copy) source = m;
    }
    const mach_t *cur = mach_current();
    wxString name, title;
    if (source) {
        name = wxString::Format(T("machines", "%s (copy)"), U(source->name));
        title = T("machines", "Copy as a new machine…");
    } else {
        wxString machine = U(cur ? cur->name : "KR-5");
        // The default takes the first word of the current name, so "KR-5 Mill" gives "New KR-5".
        name = wxString::Format(T("machines", "New %s"), machine.BeforeFirst(' '));
        title = copy ? T("machines", "Copy as a new machine…") : T("machines", "New machine…");
    }
    wxWindow *top = studio_top(frame);
    wxTextEntryDialog dlg(top, T("machines", "The new machine's name"), title, name, wxOK | wxCANCEL | wxCENTRE);
    stock_labels(&dlg);
    if (dlg.ShowModal() != wxID_OK) return;
    wxString v = dlg.GetValue();
    // Trailing blanks are trimmed, and a cancelled dialog or a blank name adds nothing.
    v.Trim(true);
    if (v.empty()) return;
    // The new machine takes the current machine's model, not the source's.
    std::string model = cur && cur->model[0] ? cur->model : "KR-5";
    std::string src = source ? source->id : "";
    // The page is refilled only when the add succeeds.
    if (mach_add(v.utf8_str(), model.c_str(), source ? src.c_str() : nullptr)) library_update(frame, true);
}

// ---- painters ---------------------------------------------------------------------------------

void button(wxGraphicsContext *gc, wxWindow *window, double x, double y, double w, double h,
            const wxString &label, bool hovered, bool enabled, bool primary, const char *icon)
{
    set_font(gc, ui_font(window, 9.375, primary), lib_pal(7));
    wxColour ink;
    if (primary) {
        wxColour fillc = lib_pal(10);
        // A disabled key is lightened in light themes and darkened in dark ones; hover shifts the
        // fill the other way.
        if (!enabled)
            fillc = fillc.ChangeLightness(tok.dark ? 60 : 150);
        else if (hovered)
            fillc = fillc.ChangeLightness(tok.dark ? 115 : 88);
        gc->SetPen(*wxTRANSPARENT_PEN);
        gc->SetBrush(wxBrush(fillc));
        gc->DrawRoundedRectangle(x, y, w, h, 6);
        ink = acc_ink();
    } else {
        gc->SetPen(wxPen(lib_pal(6), 1));
        gc->SetBrush(wxBrush(lib_pal(hovered && enabled ? 2 : 1)));
        gc->DrawRoundedRectangle(x, y, w, h, 4);
        ink = lib_pal(enabled ? 7 : 9);
    }
    set_font(gc, ui_font(window, 9.375, primary), ink);
    double lw = text_w(gc, label);
    if (icon) {
        // The icon and its 19-wide gap are centred together with the label. For w 200 and label
        // width 100, the icon starts at x + 40.5.
        double ix = x + (w - lw - 19) / 2;
        draw_icon(gc, window, icon, ix, y + (h - 13) / 2, 13, ink, false);
        text_in(gc, label, ix + 19, y, lw + 1, h, -1);
    } else {
        text_in(gc, label, x + (w - lw) / 2, y, lw + 1, h, -1);
    }
}

void tag(wxGraphicsContext *gc, wxWindow *window, double x, double y, const wxString &label,
         const wxColour &back, const wxColour &ink, double *width)
{
    set_font(gc, ui_font(window, 8.625, true), ink);
    // The tag is the text width plus 12 and 18 high, with its label centred. Its width goes out
    // through width when that is given, so callers can place what comes next.
    double w = text_w(gc, label) + 12;
    gc->SetPen(*wxTRANSPARENT_PEN);
    gc->SetBrush(wxBrush(back));
    gc->DrawRoundedRectangle(x, y, w, 18, 4);
    text_in(gc, label, x, y, w, 18, 0);
    if (width) *width = w;
}

void picture(wxGraphicsContext *gc, const wxBitmap &bitmap, double x, double y, double w, double h, double radius)
{
    gc->SetPen(*wxTRANSPARENT_PEN);
    gc->SetBrush(wxBrush(lib_pal(3)));
    gc->DrawRoundedRectangle(x, y, w, h, radius);
    // The well background is drawn even when the bitmap is unusable.
    if (!bitmap.IsOk() || bitmap.GetWidth() <= 0 || bitmap.GetHeight() <= 0) return;
    double bw = bitmap.GetWidth(), bh = bitmap.GetHeight();
    // The bitmap is scaled to fit while keeping its shape, then centred. A 200 by 100 bitmap in a
    // 100 by 100 box gets s 0.5 and is drawn 100 by 50, 25 below the top.
    double s = std::min(w / bw, h / bh);
    gc->DrawBitmap(bitmap, x + (w - bw * s) / 2, y + (h - bh * s) / 2, bw * s, bh * s);
}

// ---- dates and summaries ---------------------------------------------------------------------

long long iso_utc(const char *iso)
{
    int y, mo, d, h, mi, s;
    // Any text after the seconds, a zone suffix included, is ignored, so the fields are taken as
    // UTC. Returns -1 on a parse failure.
    if (!iso || sscanf(iso, "%d-%d-%dT%d:%d:%d", &y, &mo, &d, &h, &mi, &s) != 6) return -1;
    // days from civil: years start in March so the leap day ends the year
    long long yy = mo <= 2 ? (long long)y - 1 : y;
    long long era = (yy >= 0 ? yy : yy - 399) / 400;
    long long yoe = yy - era * 400;
    long long doy = (153 * (mo + (mo > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    long long doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // 719468 is the day count from the March-based epoch to 1970-01-01. For example, 1970-03-01
    // gives yy 1970, era 4, yoe 370, doy 0 and doe 135139. That yields days 59, which is January
    // plus February.
    long long days = era * 146097 + doe - 719468;
    return days * 86400 + h * 3600LL + mi * 60LL + s;
}

wxString when_short(const char *iso)
{
    // Anything not longer than "YYYY-MM-DDTHH:MM" yields an empty string.
    if (!iso || strlen(iso) <= 15) return wxString();
    char local[64];
    snprintf(local, sizeof local, "%s", iso);
    size_t n = strlen(iso);
    // Only a time ending in Z is converted, through its epoch seconds, by plat_time_iso. Any other
    // time is used as it stands.
    long long t = iso[n - 1] == 'Z' ? iso_utc(iso) : -1;
    if (t >= 0) plat_time_iso(local, sizeof local, (double)t);
    if (strlen(local) < 16) return wxString();
    // atoi drops leading zeros, so the result reads month-day followed by HH:MM.
    int month = atoi(local + 5), day = atoi(local + 8);
    return wxString::Format("%d-%d %.5s", month, day, local + 11);
}

wxString work_of(json_node *world)
{
    wxString out = U(json_str(json_path(world, "setup.stock.material"), ""));
    json_node *size = json_path(world, "setup.stock.size");
    // The size is added only after a material and only when it has three or more entries, as in
    // "steel 100×50×20".
    if (!out.empty() && size && size->kind == JSON_ARRAY && size->count > 2)
        out += wxString::FromUTF8(" ") +
               wxString::Format(wxString::FromUTF8("%g×%g×%g"), json_num(json_at(size, 0), 0),
                                json_num(json_at(size, 1), 0), json_num(json_at(size, 2), 0));
    const char *tool = json_str(json_get(world, "tool"), "");
    if (tool[0]) {
        if (!out.empty()) out += DOT;
        out += U(sm_tool_label(tool));
    }
    // A world with no material and no tool shows a dash.
    return out.empty() ? wxString::FromUTF8("—") : out;
}
