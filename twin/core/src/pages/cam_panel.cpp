// The CAM job page's form panel: its fixed widgets, the six keys and their model calls, and the
// tick that decides whether the form is rebuilt, refreshed or left alone while the user types.
#include <cstring>

#include <wx/button.h>
#include <wx/sizer.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

#include "pages/cam_page.h"
#include "studio/studio.h"
#include "widgets/fonts.h"
#include "widgets/tokens.h"

// The model's entry points, filled in by position, so the order here has to follow the member
// order of cam_calls. Every call made by these pages goes through this table.
cam_calls cam_scm = {
    scm_poll,      scm_view,      scm_selected,   scm_row,       scm_fields,   scm_field,    scm_choice,
    scm_set,       scm_choose,    scm_reads,      scm_why,       scm_part_count, scm_removable, scm_remove,
    scm_move,      scm_import,    scm_generate,   scm_simulate,  scm_busy,     scm_undo,     scm_end,
    scm_parts,     scm_part_name, scm_view3d,     scm_nest3d,
    scm_init,      scm_rows,      scm_select,     scm_setups,    scm_add_shape, scm_add_op,  scm_add_setup,
    scm_add_part,  scm_source_name, scm_turn_name, scm_op_name,  scm_versions, scm_version_take, scm_checks,
    scm_preview,
};

// This is the one live form panel. cam_update syncs it only while this pointer is set.
CamPanel *panel_of = nullptr;

wxSize CamBody::GetBestVirtualSize() const
{
    wxSize best = wxScrolledWindow::GetBestVirtualSize();
    // Only the height comes from the children. The virtual width is pinned to the visible client
    // width, so the body, which scrolls vertically only, never gets a virtual area wider than it
    // is shown.
    return wxSize(GetClientSize().x, best.y);
}

CamPanel::CamPanel(wxWindow *parent, StudioFrame *main)
    : wxPanel(parent, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxTAB_TRAVERSAL | wxBORDER_NONE), frame(main)
{
    // The -1 leaves the minimum height to the sizer. The width never drops below 360 px.
    SetMinSize(wxSize(360, -1));
    SetBackgroundColour(tok.panel);
    auto *col = new wxBoxSizer(wxVERTICAL);
    header = new CamHead(this, frame);
    col->Add(header, 0, wxEXPAND);
    body = new CamBody(this, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxVSCROLL);
    // The horizontal rate of 0 turns horizontal scrolling off. A vertical scroll step is 16 px.
    body->SetScrollRate(0, 16);
    body->SetBackgroundColour(tok.panel);
    col->Add(body, 1, wxEXPAND | wxLEFT | wxRIGHT, 14);
    // Sync fills this line with the model's error text, unless a field's visible warning already
    // says the same thing.
    status = new wxStaticText(this, wxID_ANY, "");
    status->SetForegroundColour(tok.bad);
    col->Add(status, 0, wxEXPAND | wxLEFT | wxRIGHT | wxTOP, 14);
    auto *edit = new wxBoxSizer(wxHORIZONTAL);
    import = new wxButton(this, wxID_ANY, "");
    remove = new wxButton(this, wxID_ANY, "");
    up = new wxButton(this, wxID_ANY, "", wxDefaultPosition, wxSize(36, -1));
    down = new wxButton(this, wxID_ANY, "", wxDefaultPosition, wxSize(36, -1));
    edit->Add(import, 0, wxRIGHT, 6);
    edit->Add(remove, 0, wxRIGHT, 6);
    edit->Add(up, 0, wxRIGHT, 4);
    edit->Add(down, 0);
    col->Add(edit, 0, wxEXPAND | wxLEFT | wxRIGHT | wxTOP, 14);
    // The footer row holds the footer text and, when there is room, the simulate and generate
    // keys. FitKeys moves those two keys between this row and wrap_area.
    footer_row = new wxBoxSizer(wxHORIZONTAL);
    footer = new wxStaticText(this, wxID_ANY, "");
    footer->SetFont(ui_font(this, 9, false));
    footer->SetForegroundColour(tok.ink_faint);
    simulate = new wxButton(this, wxID_ANY, "");
    generate = new wxButton(this, wxID_ANY, "");
    footer_row->Add(footer, 1, wxALIGN_CENTER_VERTICAL | wxRIGHT, 8);
    footer_row->Add(simulate, 0, wxRIGHT, 8);
    footer_row->Add(generate, 0);
    col->Add(footer_row, 0, wxEXPAND | wxALL, 14);
    wrap_area = new wxBoxSizer(wxVERTICAL);
    col->Add(wrap_area, 0, wxEXPAND | wxLEFT | wxRIGHT | wxBOTTOM, 14);
    // wrap_area stays hidden until FitKeys picks a layout that puts the keys into it.
    col->Show(wrap_area, false);
    SetSizer(col);
    // Each key calls the model and then runs an unforced update. The panel, tree and 3D scenes
    // therefore redraw only if the model's revision moved.
    auto key = [this](wxButton *b, auto act) {
        b->Bind(wxEVT_BUTTON, [this, act](wxCommandEvent &) {
            act();
            cam_update(frame, false);
        });
    };
    key(import, [] { cam_scm.import(); });
    key(remove, [] { cam_scm.remove(); });
    key(up, [] { cam_scm.move(-1); });
    key(down, [] { cam_scm.move(1); });
    key(generate, [] { cam_scm.generate(sm_state()); });
    key(simulate, [] { cam_scm.simulate(); });
    Bind(wxEVT_SIZE, &CamPanel::OnSize, this);
    // The labels start empty. Words sets them and makes the first FitKeys pass, which is why it
    // runs last.
    Words();
}

CamPanel::~CamPanel()
{
    // The global is cleared only if it still names this panel. A newer panel registered in the
    // meantime keeps its pointer.
    if (panel_of == this) panel_of = nullptr;
}

void CamPanel::OnSize(wxSizeEvent &e)
{
    // Skip lets the default size handling lay out the sizer. FitKeys is then deferred with
    // CallAfter, so it reads the client size after that layout has run.
    e.Skip();
    CallAfter([this] { FitKeys(); });
}

void CamPanel::Words()
{
    import->SetLabel(T("cam", "Import"));
    remove->SetLabel(T("cam", "Remove"));
    up->SetLabel(U("↑"));
    down->SetLabel(U("↓"));
    generate->SetLabel(T("cam", "Generate program"));
    simulate->SetLabel(T("cam", "Simulate on a copy"));
    // Clearing the minimum size and the cached best size lets each button's best width follow its
    // new label. FitKeys measures that width.
    for (wxButton *b : {import, remove, generate, simulate}) {
        b->SetMinSize(wxDefaultSize);
        b->InvalidateBestSize();
    }
    // Setting seen to -1 makes the next Sync run in full even if the model's revision has not
    // moved.
    seen = -1;
    Layout();
    FitKeys();
}

void CamPanel::Colours()
{
    SetBackgroundColour(tok.panel);
    body->SetBackgroundColour(tok.panel);
    status->SetForegroundColour(tok.bad);
    footer->SetForegroundColour(tok.ink_faint);
    seen = -1;
    Refresh(true);
}

void CamPanel::FitKeys()
{
    // FitKeys can be reached before both sizers exist, so it stops until they do.
    if (!footer_row || !wrap_area) return;
    int cw = GetClientSize().x;
    // A panel that has not been sized yet has no width to decide on.
    if (cw <= 0) return;
    int S = simulate->GetBestSize().x + generate->GetBestSize().x;
    // The layout is picked from the width of both keys, S. Take S = 250. A client width of 354 or
    // more keeps both keys in the footer row (0). A width from 286 to 353 puts them on one row
    // below (1). Anything narrower stacks them one per row (2).
    int want = cw >= S + 104 ? 0 : cw >= S + 36 ? 1 : 2;
    // If the layout has not changed, no sizer is touched, so repeated size events cost nothing.
    if (want == layout) return;
    layout = want;
    for (wxButton *b : {simulate, generate}) {
        // A window can sit in only one sizer. Each key is taken out of whichever sizer holds it
        // before it is added again.
        if (wxSizer *holder = b->GetContainingSizer()) holder->Detach(b);
    }
    // Clear(false) deletes the nested row sizers made by the previous pass but no windows. The
    // keys were already detached just above.
    wrap_area->Clear(false);
    if (layout == 0) {
        footer_row->Add(simulate, 0, wxRIGHT, 8);
        footer_row->Add(generate, 0);
    } else if (layout == 1) {
        auto *row = new wxBoxSizer(wxHORIZONTAL);
        row->AddStretchSpacer();
        row->Add(simulate, 0, wxRIGHT, 8);
        row->Add(generate, 0);
        wrap_area->Add(row, 0, wxEXPAND);
    } else {
        auto *one = new wxBoxSizer(wxHORIZONTAL), *two = new wxBoxSizer(wxHORIZONTAL);
        one->AddStretchSpacer();
        one->Add(simulate, 0);
        two->AddStretchSpacer();
        two->Add(generate, 0);
        wrap_area->Add(one, 0, wxEXPAND);
        wrap_area->Add(two, 0, wxEXPAND | wxTOP, 6);
    }
    // wrap_area is shown only when it holds the keys, so layout 0 leaves no empty bottom margin.
    GetSizer()->Show(wrap_area, layout != 0);
    Layout();
}

void CamPanel::Sync(bool force)
{
    const scm_view_t *v = cam_scm.view();
    if (!v) return;
    // An unforced call with no new revision does nothing. seen records the revision that was last
    // handled.
    if (!force && v->rev == seen) return;
    seen = v->rev;
    // The focused window is read before any rebuild, so the checks below can tell whether the user
    // is typing in one of the form's edits.
    wxWindow *focus = wxWindow::FindFocus();
    bool rebuild = false, refresh = false;
    if (ctls.empty()) {
        // When there are no controls yet, a build happens if it is forced or if the field set
        // differs from the one last built.
        rebuild = force || v->fields_rev != built;
    } else if (force) {
        rebuild = true;
    } else if (v->fields_rev == built) {
        // The field set is unchanged, so only the values are copied into the existing edits.
        refresh = true;
    } else {
        bool typing = false;
        for (const Ctl &c : ctls)
            if (c.edit && c.edit == focus) typing = true;
        // A rebuild while the user types in a field would destroy that edit. So the rebuild waits,
        // unless the selection has moved off built_row. Setting seen to -1 makes the next tick try
        // again.
        if (!typing || cam_scm.selected() != built_row) rebuild = true;
        else seen = -1;
    }
    if (rebuild) {
        built = v->fields_rev;
        Build();
    } else if (refresh) {
        for (const Ctl &c : ctls) {
            // compare returns 0 when the first six characters equal "parts#". Controls with that
            // key prefix are skipped by the refresh.
            if (!c.key.compare(0, 6, "parts#")) continue;
            const scm_field_t *f = cam_scm.field(c.field);
            // The focused edit is never overwritten. ChangeValue, unlike SetValue, sends no text
            // event, so a refresh is not fed back to the model as an edit.
            if (!f || !c.edit || c.edit == focus) continue;
            wxString value = U(f->value);
            if (c.edit->GetValue() != value) c.edit->ChangeValue(value);
        }
    }
    // the fixed widgets
    scm_row_t row{};
    int sel = cam_scm.selected();
    // have is true only when there is a selection and its row could be read. Every row test below
    // depends on it.
    bool have = sel >= 0 && cam_scm.row(sel, &row);
    header->Refresh(false);
    wxString message = U(v->error);
    for (const Ctl &c : ctls)
        if (!message.empty() && c.warning && c.warning->IsShown()) {
            wxString shown = c.warning->GetLabel();
            shown.Replace("\n", " ");
            if (shown == message || c.warning->GetLabel() == message) message.clear();
        }
    // Labels are set only when they change, to avoid needless relabelling and layout.
    if (status->GetLabel() != message) status->SetLabel(message);
    import->Show(have && row.kind == 2 && row.index == -2);
    remove->Enable(cam_scm.removable());
    up->Enable(have && row.kind == 4);
    down->Enable(have && row.kind == 4);
    if (footer->GetLabel() != U(v->same)) footer->SetLabel(U(v->same));
    // Generate is refused while the model is busy or while sim_fresh is set.
    generate->Enable(!cam_scm.busy() && !v->sim_fresh);
    simulate->Enable(v->can_simulate);
    Layout();
}

wxWindow *cam_panel_create(wxWindow *parent, StudioFrame *frame)
{
    panel_of = new CamPanel(parent, frame);
    return panel_of;
}

void cam_update(StudioFrame *frame, bool force)
{
    // When the tree is on screen, the update polls the model and repaints the tree only when the
    // view revision differs from the one it last drew. It then syncs the panel, if the panel is
    // shown, and the 3D scenes.
    if (tree_of && tree_of->IsShownOnScreen()) {
        cam_scm.poll(sm_state());
        const scm_view_t *v = cam_scm.view();
        if (v && (force || v->rev != tree_of->seen_rev)) {
            tree_of->seen_rev = v->rev;
            tree_of->Refresh(false);
        }
        if (panel_of && panel_of->IsShownOnScreen()) panel_of->Sync(force);
        if (frame) view3d_setups(frame), view3d_nest(frame);
        return;
    }
    if (panel_of && panel_of->IsShownOnScreen()) {
        cam_scm.poll(sm_state());
        panel_of->Sync(force);
        if (frame) view3d_setups(frame), view3d_nest(frame);
    } else if (force) {
        cam_scm.poll(sm_state());
    }
}

void cam_undo(StudioFrame *frame)
{
    // Only an undo that actually happened triggers a refresh, and that refresh is forced.
    if (cam_scm.undo()) cam_update(frame, true);
}

void cam_relang(StudioFrame *frame)
{
    // The new labels are set first, so the forced update that follows rebuilds the form in the new
    // language.
    if (panel_of) panel_of->Words();
    cam_update(frame, true);
}

void cam_colours(StudioFrame *frame)
{
    if (panel_of) panel_of->Colours();
    if (tree_of) tree_of->Refresh(false);
    cam_update(frame, true);
}

void cam_end(void) { cam_scm.end(); }
