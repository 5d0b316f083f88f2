// Workspaces and arrangement: the switch between the six workspaces with the frame frozen, the
// middle panel's arrangement per workspace and shop mode, the dock page chosen on a switch, the
// reaction to a new user level, and the timing marks the self-test collects.
#include <cstdlib>

#include <wx/simplebook.h>
#include <wx/sizer.h>

#include "editor/editor.h"
#include "foundation/plat.h"
#include "pages/pages.h"
#include "panels/panels.h"
#include "studio/studio.h"
#include "studio_edit/studio_edit.h"
#include "studio_setup/studio_setup.h"
#include "view/view3d.h"
#include "view/view3d_window.h"
#include "window/studio_frame.h"

// FERROWVALE_WS_FAST, under that name only: fast unless it begins with '0'.
static bool fw_fast(void)
{
    static int fast = -1;
    if (fast < 0) {
        const char *v = getenv("FERROWVALE_WS_FAST");
        fast = v && v[0] == '0' ? 0 : 1;
    }
    return fast == 1;
}

void StudioFrame::WsMark(const char *name)
{
    if (ws_marking && !ws_marks.empty()) ws_marks.back().push_back({name, plat_now()});
}

void StudioFrame::SetWorkspace(int w)
{
    if (w < 0 || w > 5) return;
    ws_marking = ws_timing;
    if (ws_marking) {
        ws_marks.emplace_back();
        WsMark("start");
    }
    Freeze();
    SetWorkspaceFrozen(w);
    WsMark("frozen_end");
    Thaw();
    WsMark("thaw");
    ws_marking = false;
}

static void fw_show(wxWindow *w, bool show)
{
    if (w) w->Show(show);
}

void StudioFrame::SetWorkspaceFrozen(int w)
{
    int old = top_bar->workspace;
    if (library_shown(this)) library_show(this, false);
    WsMark("library");
    if (old == 0 && w != 0) setup_leave(this);
    view3d *m = view ? view3d_model(view) : nullptr;
    if (m) {
        if (w != 1) {
            v3d_frame_back(m);
            cam_view3d_leave(this);
        } else if (old != 1) {
            v3d_frame_stock(m);
        }
    }
    WsMark("camera");
    top_bar->workspace = w;
    top_bar->Update(true);
    WsMark("top");
    if (w != 0 && ss_arranging()) ss_arrange(false);

    int pages[5];
    int n = dock_tabs_of(w, pages);
    bool listed = false, any_shown = false;
    int first_shown = -1;
    for (int i = 0; i < n; i++) {
        listed |= pages[i] == dock_of[w];
        if (sm_cmd_shown((sm_cmd_t)(135 + pages[i])) && first_shown < 0) first_shown = pages[i], any_shown = true;
    }
    if ((!listed || !sm_cmd_shown((sm_cmd_t)(135 + dock_of[w]))) && any_shown) dock_of[w] = first_shown;
    if (w <= 3 && dock_tabs->page != dock_of[w] && sm_cmd_shown((sm_cmd_t)(135 + dock_of[w]))) {
        bool t = typing();
        dock_tabs->page = dock_of[w];
        dock_book->SetSelection((size_t)dock_of[w]);
        if (t) FocusView();
        dock_tabs->Refresh();
    }
    WsMark("dock");

    wxWindow *program = program_window(program_page);
    bool p = program && program->IsShown();
    wxWindow *full[4] = {middle, diag_window(diag_page), analysis_window(analysis_page), placeholder};
    bool was[4];
    for (int i = 0; i < 4; i++) was[i] = full[i] && full[i]->IsShown();

    if (w <= 3) {
        middle->Show();
        WsMark("middle.show");
        Arrange(w);
    } else {
        middle->Hide();
        WsMark("middle.show");
        fw_show(program, false);
    }
    WsMark("arrange");
    fw_show(full[1], w == 5);
    WsMark("diag.show");
    if ((w == 2) != p) program_shown(program_page, w == 2);
    WsMark("program.shown");
    fw_show(full[2], w == 4);
    WsMark("analysis.show");
    fw_show(placeholder, false);
    WsMark("placeholder.show");
    bool changed = false;
    for (int i = 0; i < 4; i++) changed |= full[i] && full[i]->IsShown() != was[i];
    if (changed || !fw_fast()) Layout();
    WsMark("frame.layout");
    if (!fw_fast()) middle->Layout();
    WsMark("middle.layout");
    switch (w) {
    case 0: setup_update(this, true); break;
    case 1: cam_update(this, true); break;
    case 2: program_update(program_page, true); break;
    case 3: right_panel->Update(true); break;
    case 4: analysis_update(analysis_page, true); break;
    case 5: diag_update(diag_page, true); break;
    }
    WsMark("update");
}

void StudioFrame::Arrange(int w)
{
    bool shop = w == 3 && sm_shop();
    auto *s = new wxBoxSizer(wxHORIZONTAL);
    if (wxSizer *old = middle->GetSizer()) old->Clear(false);
    WsMark("arrange.start");
    fw_show(shop_left_column, shop);
    fw_show(shop_right_column, shop);
    fw_show(shop_part[3], shop);
    WsMark("arrange.shop_parts");
    fw_show(dock_tabs, !shop);
    if (shop) {
        dock_book->Hide();
        s->Add(shop_left_column, 0, wxEXPAND);
    } else {
        dock_book->Show(!dock_tabs->folded);
    }
    WsMark("arrange.dock");
    fw_show(setup_steps, w == 0);
    fw_show(setup_panel, w == 0);
    WsMark("arrange.setup_show");
    fw_show(cam_tree, w == 1);
    fw_show(cam_panel, w == 1);
    WsMark("arrange.cam_show");
    fw_show(right_panel, w == 3 && !shop);
    WsMark("arrange.right_show");
    wxWindow *program = program_window(program_page);
    fw_show(program, w == 2);
    WsMark("arrange.program_show");
    if (w == 0) s->Add(setup_steps, 0, wxEXPAND);
    if (w == 1) s->Add(cam_tree, 0, wxEXPAND);
    wxWindow *side = program_side(program_page);
    if (w == 2) {
        bool big = sed_big();
        fw_show(side, !big);
        fw_show(view_column, !big);
        s->Add(program, 1, wxEXPAND);
        if (!big) {
            int width = pane_size[5] > 0 ? pane_size[5] : 400;
            auto *col = new wxBoxSizer(wxVERTICAL);
            view_column->SetMinSize(wxSize(width, -1));
            col->Add(view_column, 1, wxEXPAND);
            if (side) {
                side->SetMinSize(wxSize(width, 340));
                col->Add(side, 0, wxEXPAND);
            }
            s->Add(col, 0, wxEXPAND);
        }
    } else {
        fw_show(side, false);
        view_column->Show();
        view_column->SetMinSize(wxDefaultSize);
        s->Add(view_column, 1, wxEXPAND);
    }
    if (w == 3 && !shop) s->Add(right_panel, 0, wxEXPAND);
    if (shop) s->Add(shop_right_column, 0, wxEXPAND);
    if (w == 0) s->Add(setup_panel, 0, wxEXPAND);
    if (w == 1) s->Add(cam_panel, 0, wxEXPAND);
    middle->SetSizer(s, true);
    WsMark("arrange.sizer");
    wxSize before = view_column->GetSize();
    ApplyPanes();
    WsMark("arrange.apply_panes");
    if (!fw_fast() || view_column->GetSize() == before) view_column->Layout();
    WsMark("arrange.left_layout");
}

void StudioFrame::LevelChanged()
{
    CallAfter([this] { BuildMenus(); });
    if (!sm_workspace_shown(top_bar->workspace)) SetWorkspace(3);
    if (dock_tabs->page >= 0 && !sm_cmd_shown((sm_cmd_t)(135 + dock_tabs->page))) SetDock(0);
    if (!sm_cmd_shown(111) && ss_arranging()) ss_arrange(false);
    right_panel->scroll = 0;
    top_bar->Update(true);
    right_panel->Update(true);
    dock_tabs->Refresh();
    setup_update(this, true);
}
