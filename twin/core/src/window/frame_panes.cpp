// Panes, sashes and docks: the pane table, fitting the stored sizes to the window so that the 3D
// view keeps room, the sash bands and drags, the dock's pages and folding, the 3D pick, and the
// small frame services the docks and pages use.
#include <algorithm>
#include <cstring>
#include <string>

#include <wx/choice.h>
#include <wx/combobox.h>
#include <wx/simplebook.h>
#include <wx/stc/stc.h>
#include <wx/textctrl.h>

#include "editor/console.h"
#include "editor/editor.h"
#include "editor/listing.h"
#include "editor/messages.h"
#include "foundation/json.h"
#include "pages/pages.h"
#include "panels/panels.h"
#include "studio/studio.h"
#include "studio/studio_info.h"
#include "studio_edit/studio_edit.h"
#include "view/pickbar.h"
#include "view/srnd.h"
#include "view/view3d.h"
#include "view/view3d_window.h"
#include "window/gui_app.h"
#include "window/studio_frame.h"

// ---- the pane table -----------------------------------------------------------------------------

struct fp_pane {
    // Key of this pane in the stored JSON object; panes_parse and panes_json match entries by it.
    const char *name;
    // def is the size used when nothing is stored, and min is the smallest size parsing, fitting
    // and clamping will accept.
    int def, min;
};

// The index is the pane number used everywhere else. Entries 0–7 line up with the side windows in
// ApplyPanes, 5 is the program side, and 8–11 are the dock heights that pane_dock hands out.
static const fp_pane PANES[12] = {
    {"right", 400, 320},        {"setup_steps", 216, 160}, {"setup_panel", 380, 300}, {"cam_tree", 312, 160},
    {"cam_panel", 360, 300},    {"program_side", 400, 300}, {"shop_left", 520, 400}, {"shop_right", 480, 380},
    {"dock_run", 216, 96},      {"dock_setup", 216, 96},   {"dock_cam", 216, 96},    {"dock_program", 216, 96},
};

// Each accessor below returns an empty name or 0 for an index outside 0–11 rather than reading
// past the table.
static bool fp_valid(int i) { return i >= 0 && i < 12; }

const char *pane_name(int i) { return fp_valid(i) ? PANES[i].name : ""; }
int pane_default(int i) { return fp_valid(i) ? PANES[i].def : 0; }
int pane_min(int i) { return fp_valid(i) ? PANES[i].min : 0; }

// Gives the pane that shrinks first when the view is short of width: workspace 0 gives
// setup_panel, 1 gives cam_panel, 2 gives program_side and 3 gives right, or shop_right in shop
// mode. Any other workspace gives -1.
int pane_primary(int workspace, bool shop)
{
    static const int primary[4] = {2, 4, 5, 0};
    if (workspace == 3 && shop) return 7;
    return workspace >= 0 && workspace < 4 ? primary[workspace] : -1;
}

// The second pane beside the 3D view: setup_steps for workspace 0, cam_tree for 1, shop_left for
// shop mode in 3. Every other case gives -1.
int pane_secondary(int workspace, bool shop)
{
    if (workspace == 3) return shop ? 6 : -1;
    return workspace == 0 ? 1 : workspace == 1 ? 3 : -1;
}

// Workspace 0–3 map to dock_setup, dock_cam, dock_program and dock_run, in that order.
int pane_dock(int workspace)
{
    static const int dock[4] = {9, 10, 11, 8};
    return workspace >= 0 && workspace < 4 ? dock[workspace] : -1;
}

// sizes must hold 12 entries. A 0 means "use the default". A value is kept only if it is a number
// within min..4000, so {"right":200} stays 0 because it is under 320. A null obj leaves all 12 at
// 0, and fractions are truncated.
void panes_parse(const json_node *obj, int *sizes)
{
    for (int i = 0; i < 12; i++) {
        sizes[i] = 0;
        json_node *v = obj ? json_get(const_cast<json_node *>(obj), PANES[i].name) : nullptr;
        if (!v || v->kind != JSON_NUMBER) continue;
        int n = (int)json_num(v, 0);
        if (n >= PANES[i].min && n <= 4000) sizes[i] = n;
    }
}

// Only positive sizes are written, so default panes drop out. For example, sizes[0]=450 and the
// rest 0 give {"right":450}, and all zeros give {}.
void panes_json(const int *sizes, wxString *out)
{
    std::string s = "{";
    for (int i = 0; i < 12; i++) {
        if (sizes[i] <= 0) continue;
        // The comma goes before every entry except the first, because the string holds only "{"
        // until then.
        if (s.size() > 1) s += ",";
        s += std::string("\"") + PANES[i].name + "\":" + std::to_string(sizes[i]);
    }
    *out = wxString::FromUTF8(s + "}");
}

// Fills out from stored sizes or defaults, then keeps at least 368 px of width for the 3D view.
// The primary pane shrinks first, then the secondary takes what is left, but neither goes below
// its min. Workspace 0 at W=800 gives room 432: setup_panel 380+216 > 432, so
// P=max(min(380,216),300)=300 and S=max(min(216,132),160)=160. The mins win even though 460 > 432.
void pane_fit_sizes(int workspace, bool shop, int W, int H, bool yield, const int *stored, int *out)
{
    for (int i = 0; i < 12; i++) out[i] = stored[i] > 0 ? stored[i] : PANES[i].def;
    int P = pane_primary(workspace, shop), S = pane_secondary(workspace, shop);
    if (P < 0) return;
    if (W > 400) {
        int room = W - 368, s_side = S >= 0 ? out[S] : 0;
        if (out[P] + s_side > room) {
            out[P] = std::max(std::min(out[P], room - s_side), PANES[P].min);
            if (S >= 0) out[S] = std::max(std::min(out[S], room - out[P]), PANES[S].min);
        }
    }
    int D = pane_dock(workspace);
    // The dock may take the height minus 272 px, or minus 224 px while yielding, never under its
    // min. H=500 with no yield gives min(216,228)=216.
    if (D >= 0 && H > 300) out[D] = std::max(std::min(out[D], H - (yield ? 224 : 272)), PANES[D].min);
}

// Returns the value to store, where 0 means "default". The pane may grow by room beyond cur, and
// px<1 asks for the default. A result equal to the default is stored as 0. For right at cur 400,
// room 50 and px 600: limit 450, size 450.
int pane_clamp(int i, int cur, int room, int px)
{
    if (!fp_valid(i)) return 0;
    int limit = std::max(PANES[i].min, cur + room);
    int want = px >= 1 ? px : PANES[i].def;
    int size = std::max(std::min(want, limit), PANES[i].min);
    return size == PANES[i].def ? 0 : size;
}

// Docks grow as the pointer moves up. Panes 1, 3 and 6 sit left of the view and grow to the right,
// and every other pane grows to the left. The result is at least 1, so pane_clamp treats it as an
// explicit size, not a reset.
int pane_drag(int i, int size0, int dx, int dy)
{
    int n = pane_is_dock(i) ? size0 - dy : (i == 1 || i == 3 || i == 6) ? size0 + dx : size0 - dx;
    return n <= 0 ? 1 : n;
}

// Hit test on the 3D view's borders: the right 4-px strip gives kind 2 and the left 4-px strip
// gives kind 1, with the right tested first. The bottom strip gives kind 3 only while the dock is
// in use and the pick bar is hidden. Workspace 2 has no right pane and non-shop workspace 3 has no
// left pane. Those give -1 with kind 0. kind may be null.
int pane_view_edge(int workspace, bool shop, bool dock_in_use, bool pick_shown, int w, int h, int x, int y,
                   int *kind)
{
    bool run_shop = workspace == 3 && shop;
    int pane = -1, k = 0;
    if (x >= w - 4) {
        static const int right[4] = {2, 4, -1, 0};
        pane = run_shop ? 7 : workspace >= 0 && workspace < 4 ? right[workspace] : -1;
        k = 2;
    } else if (x <= 3) {
        static const int left[4] = {1, 3, 5, -1};
        pane = run_shop ? 6 : workspace >= 0 && workspace < 4 ? left[workspace] : -1;
        k = 1;
    } else if (y >= h - 4 && dock_in_use && !pick_shown) {
        pane = pane_dock(workspace);
        k = 3;
    }
    if (pane < 0) k = 0;
    if (kind) *kind = k;
    return pane;
}

// ---- fitting and applying -----------------------------------------------------------------------

static int fp_workspace(const StudioFrame *f) { return f->top_bar ? f->top_bar->workspace : 3; }

// Stored-or-default size before fitting to the window. pane_fit holds the fitted one.
int StudioFrame::PaneSize(int i) const
{
    if (!fp_valid(i)) return 0;
    return pane_size[i] > 0 ? pane_size[i] : PANES[i].def;
}

// Without middle, W and H are 0, so pane_fit_sizes only fills in stored sizes and defaults.
void StudioFrame::PaneFits(int *out) const
{
    wxSize c = middle ? middle->GetClientSize() : wxSize(0, 0);
    pane_fit_sizes(fp_workspace(this), sm_shop(), c.x, c.y, dock_yield, pane_size, out);
}

void StudioFrame::ApplyPanes()
{
    int f[12];
    PaneFits(f);
    // pane_fit is the cache that PaneTo and SashBegin read as the pane's current size.
    memcpy(pane_fit, f, sizeof f);
    // Slot i sets the minimum width of pane i. Slot 5 is null because the program side is sized
    // only in workspace 2, below.
    wxWindow *sides[8] = {right_panel, setup_steps, setup_panel, cam_tree, cam_panel, nullptr,
                          shop_left_column, shop_right_column};
    for (int i = 0; i < 8; i++)
        if (sides[i]) sides[i]->SetMinSize(wxSize(f[i], -1));
    int ws = fp_workspace(this);
    if (ws == 2) {
        view_column->SetMinSize(wxSize(f[5], -1));
        if (wxWindow *side = program_side(program_page)) side->SetMinSize(wxSize(f[5], 340));
    }
    int D = pane_dock(ws);
    // 216 is the dock height kept when the workspace has no dock.
    dock_height = D >= 0 ? f[D] : 216;
    // DockYield runs before the Layout call so that the new dock height is already the book's
    // minimum.
    DockYield(dock_yield);
    middle->Layout();
}

// Yielding takes 48 px off the dock but never goes under 96, so 216 becomes 168.
void StudioFrame::DockYield(bool yield)
{
    dock_yield = yield;
    dock_book->SetMinSize(wxSize(-1, std::max(96, yield ? dock_height - 48 : dock_height)));
    view_column->Layout();
}

void StudioFrame::PaneTo(int i, int px)
{
    if (!fp_valid(i)) return;
    // Starts from the fitted size, which is what the user sees, rather than the stored one.
    int cur = pane_fit[i] > 0 ? pane_fit[i] : PaneSize(i);
    // room is how far the pane may still grow. It stays effectively unlimited unless a visible
    // window bounds it. The program side keeps 360 px of the program window. Other panes keep 240
    // px of view height for docks and 360 px of view width for sides, so a 1000-px-wide view lets
    // right grow from 400 up to 1040.
    int room = 100000;
    if (i == 5) {
        wxWindow *pw = program_window(program_page);
        room = std::max(0, (pw ? pw->GetSize().x : 0) - 360);
    } else if (view_ok() && view3d_window(view)->IsShownOnScreen()) {
        wxSize vs = ((wxWindow *)view3d_window(view))->GetSize();
        room = std::max(0, pane_is_dock(i) ? vs.y - 240 : vs.x - 360);
    }
    pane_size[i] = pane_clamp(i, cur, room, px);
    ApplyPanes();
}

// ---- sashes -------------------------------------------------------------------------------------

int StudioFrame::PaneEdge(wxWindow *w, const wxPoint &p, int *kind)
{
    // kind is cleared first so every early return reports "no edge".
    if (kind) *kind = 0;
    if (!w || !middle->IsShown() || library_shown(this)) return -1;
    int ws = fp_workspace(this);
    bool shop = ws == 3 && sm_shop();
    // A folded dock, or shop mode, has no top border to drag.
    bool dock_in_use = !dock_tabs->folded && ws >= 0 && ws <= 3 && !shop;
    wxSize s = w->GetClientSize();
    if (view_ok() && w == (wxWindow *)view3d_window(view))
        return pane_view_edge(ws, shop, dock_in_use, pick_bar && ((wxWindow *)pick_bar)->IsShown(), s.x, s.y, p.x,
                              p.y, kind);
    // Edges on the panes themselves: the right panel's left border in run, and the right borders
    // of cam_tree and setup_steps. A dock is matched on the top border of its tabs.
    int pane = -1, k = 0;
    if (w == (wxWindow *)right_panel && ws == 3 && !shop && p.x <= 3) pane = 0, k = 2;
    else if (w == cam_tree && ws == 1 && p.x >= s.x - 4) pane = 3, k = 1;
    else if (w == setup_steps && ws == 0 && p.x >= s.x - 4) pane = 1, k = 1;
    else if (w == (wxWindow *)dock_tabs && dock_in_use && p.y <= 3) pane = pane_dock(ws), k = 3;
    if (kind) *kind = k;
    return pane;
}

// Must come before SashMove. The start point is in screen coordinates so that relayout during the
// drag does not shift it.
void StudioFrame::SashBegin(int i, const wxPoint &screen)
{
    if (!fp_valid(i)) return;
    sash_pane = i;
    vars.sash_pane = i;
    sash_from = screen;
    sash_size0 = pane_fit[i] > 0 ? pane_fit[i] : PaneSize(i);
}

// Each move works from the starting size and the total offset, so a clamp on one step is not
// carried into the next.
void StudioFrame::SashMove(const wxPoint &screen)
{
    if (sash_pane < 0) return;
    PaneTo(sash_pane, pane_drag(sash_pane, sash_size0, screen.x - sash_from.x, screen.y - sash_from.y));
}

// Clearing sash_pane makes later SashMove calls no-ops. The view is marked dirty so it redraws at
// its final size.
void StudioFrame::SashEnd()
{
    sash_pane = -1;
    vars.sash_pane = -1;
    ViewDirty();
}

void StudioFrame::ViewDirty()
{
    if (view && view3d_model(view)) v3d_dirty(view3d_model(view));
}

// ---- the dock -----------------------------------------------------------------------------------

int dock_tabs_of(int workspace, int *pages)
{
    // Page numbers shown in each workspace's dock. Any workspace other than 0–2 uses the run list,
    // so pages must hold 5. Returns the count.
    static const int setup[] = {9, 4}, cam[] = {6, 5, 7, 8}, program[] = {2}, run[] = {0, 1, 2, 3, 5};
    const int *from = workspace == 0 ? setup : workspace == 1 ? cam : workspace == 2 ? program : run;
    int n = workspace == 0 ? 2 : workspace == 1 ? 4 : workspace == 2 ? 1 : 5;
    for (int i = 0; i < n; i++) pages[i] = from[i];
    return n;
}

void StudioFrame::FoldDock(bool fold)
{
    // Nothing happens when the fold state is unchanged.
    if (dock_tabs->folded == fold) return;
    dock_tabs->folded = fold;
    dock_book->Show(!fold);
    view_column->Layout();
    dock_tabs->Refresh();
}

void StudioFrame::SetDock(int page)
{
    // Pages 0–9 are accepted and dock_of remembers the choice per workspace. Opening a page also
    // unfolds the dock.
    if (page < 0 || page > 9) return;
    // Read before the switch. If an edit control had focus, focus moves to the 3D view afterwards.
    bool t = typing();
    dock_tabs->page = page;
    int ws = fp_workspace(this);
    if (ws >= 0 && ws < 6) dock_of[ws] = page;
    FoldDock(false);
    dock_book->SetSelection((size_t)page);
    // The console page focuses its entry and returns early, skipping the focus change and the page
    // refreshes below.
    if (page == 2) {
        console_dock->entry->SetFocus();
        dock_tabs->Refresh();
        return;
    }
    if (t) FocusView();
    dock_tabs->Refresh();
    // Pages 1, 3, 4 and 5 are refreshed at once rather than waiting for the tick.
    if (page == 1) curves_view->Refresh();
    else if (page == 3) messages_dock->Update(true);
    else if (page == 4) tooltable_update(tools_dock, true);
    else if (page == 5) aicalls_update(ai_calls, true);
}

// True when the focused window, or its parent or grandparent, is a text, styled-text, combo or
// choice control. A focus window not shown on screen counts as not typing.
bool StudioFrame::typing() const
{
    wxWindow *w = wxWindow::FindFocus();
    if (!w || !w->IsShownOnScreen()) return false;
    for (int i = 0; i < 3 && w; i++, w = w->GetParent())
        if (dynamic_cast<wxTextCtrl *>(w) || dynamic_cast<wxStyledTextCtrl *>(w) || dynamic_cast<wxComboBox *>(w) ||
            dynamic_cast<wxChoice *>(w))
            return true;
    return false;
}

// ---- other services -----------------------------------------------------------------------------

const char *listing_line_text(int line, void *frame)
{
    // The returned pointer refers to this static buffer and is valid only until the next call.
    static std::string text;
    StudioFrame *f = static_cast<StudioFrame *>(frame);
    // line is 1-based. Lines outside the listing give nullptr.
    if (!f || !f->dock_listing || line < 1 || line > f->dock_listing->GetLineCount()) return nullptr;
    text = f->dock_listing->GetLineText(line - 1).utf8_string();
    while (!text.empty() && strchr(" \t\r\n", text.back())) text.pop_back();
    return text.c_str();
}

bool StudioFrame::Pick(double x, double y)
{
    ss_camera_t cam;
    view3d *m = view ? view3d_model(view) : nullptr;
    if (m && view3d_camera(view, &cam)) {
        // The result is static and its text is read right after sp_pick.
        static sp_pick_t r;
        // Adapts listing_line_text to the callback's StudioFrame* argument.
        auto line_text = [](int line, StudioFrame *f) { return listing_line_text(line, f); };
        // On a hit the pick bar shows the text. A hit on a program line also scrolls the listing,
        // selects the line in the editor and, in the run workspace, switches the dock to page 0.
        if (sp_pick(m, &scene, &cam, prog_id, trail_shown, line_text, x, y, this, &r)) {
            pickbar_set(pick_bar, wxString::FromUTF8(r.text));
            if (r.line > 0) {
                listing_show(dock_listing, r.line);
                sed_select(r.line);
                if (fp_workspace(this) == 3 && dock_tabs->page != 0) SetDock(0);
            }
            return true;
        }
    }
    // A miss or a missing camera clears the pick bar.
    pickbar_set(pick_bar, wxString());
    return false;
}

void StudioFrame::Log(const char *line)
{
    if (console_dock) console_dock->Append(line);
    sed_log(line);
}

// Pages that were never created are null and are skipped.
void StudioFrame::HidePages()
{
    for (wxWindow *w : {(wxWindow *)middle, diag_window(diag_page), analysis_window(analysis_page),
                        (wxWindow *)placeholder})
        if (w) w->Hide();
}

void StudioFrame::FocusView()
{
    if (view_ok()) view3d_window(view)->SetFocus();
}

wxString StudioFrame::ModelText()
{
    // With no renderer the description is null, and with no loaded scene the triangle count is 0.
    const char *renderer = view && view3d_renderer(view) ? srnd_describe(view3d_renderer(view)) : nullptr;
    int32_t ports[3] = {args.opts.sender_port, args.opts.browser_port, args.opts.mtconnect_port};
    std::string why = view_error.utf8_string();
    return wxString::FromUTF8(sm_model_text(renderer, scene_ok ? scene.triangles : 0, why.c_str(),
                                            ports, args.opts.shadow_target, args.opts.replay_name));
}
