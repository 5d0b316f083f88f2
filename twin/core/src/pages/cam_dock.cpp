// The CAM page's views in the bottom dock: the checks list, the versions list (a double-click
// takes a version back) and the listing of the selected set-up's generated program. The lists are
// virtual: they fetch at most 64 rows once per model revision, and only while on screen.
#include <algorithm>
#include <vector>

#include "editor/listing.h"
#include "foundation/i18n.h"
#include "pages/cam_page.h"
#include "widgets/fonts.h"
#include "widgets/icons.h"
#include "widgets/tokens.h"

// The most rows either dock list fetches from the model per revision.
enum { DOCK_ROWS = 64 };

// Set by cam_dock_create and cleared in the list's destructor, so relang and update skip a list
// that has been destroyed.
static CamList *dock_checks = nullptr, *dock_versions = nullptr;
static wxStyledTextCtrl *dock_preview = nullptr;
// -1 makes the first update load the preview whatever the model's sequence number is.
static int preview_seq = -1;

CamList::CamList(wxWindow *parent, StudioFrame *main, bool versions_list)
    : wxListCtrl(parent, wxID_ANY, wxDefaultPosition, wxDefaultSize,
                 wxLC_REPORT | wxLC_VIRTUAL | wxLC_SINGLE_SEL | wxBORDER_NONE),
      frame(main), versions(versions_list)
{
    Columns();
    if (!versions) return;
    // Activating a row, by double-click or Enter, takes that version back; the page is updated,
    // with force, only when the model accepts it.
    Bind(wxEVT_LIST_ITEM_ACTIVATED, [this](wxListEvent &e) {
        long item = e.GetIndex();
        if (item < 0 || item >= static_cast<long>(version_rows.size())) return;
        if (cam_scm.version_take(version_rows[static_cast<size_t>(item)].version)) cam_update(frame, true);
    });
}

CamList::~CamList()
{
    if (dock_checks == this) dock_checks = nullptr;
    if (dock_versions == this) dock_versions = nullptr;
}

void CamList::Columns()
{
    struct column {
        const char *title;
        int width;
    };
    static const column version_cols[] = {
        {i18n_mark("camdock", "Version"), 70}, {i18n_mark("camdock", "Time"), 130},
        {i18n_mark("camdock", "Who"), 210},    {i18n_mark("camdock", "Note"), 380},
        {i18n_mark("camdock", "Program"), 90},
    };
    static const column setup_cols[] = {
        {i18n_mark("camdock", "Setup"), 128},         {i18n_mark("camdock", "Program"), 196},
        {i18n_mark("camdock", "Time"), 60},           {i18n_mark("camdock", "Collisions"), 52},
        {i18n_mark("camdock", "Chatter margin"), 76}, {i18n_mark("camdock", "Cut into the part"), 84},
        {i18n_mark("camdock", "Verdict"), 400},
    };
    static const column nest_cols[] = {
        {i18n_mark("camdock", "Check"), 150},
        {i18n_mark("camdock", "Result"), 300},
        {i18n_mark("camdock", "What it means"), 560},
    };
    static const column plain_cols[] = {{i18n_mark("camdock", "Check"), 240}, {i18n_mark("camdock", "Result"), 760}};

    // The checks list picks one of three layouts: per set-up when there is at least one set-up,
    // per nest part when there are parts but no set-ups, otherwise two plain columns.
    by_setups = !versions && cam_scm.setups() >= 1;
    by_nest = !versions && !by_setups && cam_scm.parts() > 0;
    const column *cols = versions ? version_cols : by_setups ? setup_cols : by_nest ? nest_cols : plain_cols;
    // The count must match the length of the chosen array: 5, 7, 3 or 2.
    size_t n = versions ? 5 : by_setups ? 7 : by_nest ? 3 : 2;
    // Rows are dropped and the count set to zero before the columns change, so no old rows are
    // drawn under new columns.
    DeleteAllItems();
    DeleteAllColumns();
    SetItemCount(0);
    for (size_t k = 0; k < n; k++) AppendColumn(T("camdock", cols[k].title), wxLIST_FORMAT_LEFT, cols[k].width);
    if (versions)
        SetToolTip(T("camdock", "Double-click: the job as it was in that version (Ctrl+Z gives the job back)"));
    // Images 0, 1 and 2 are the check, info and alert icons that OnGetItemColumnImage returns by
    // state.
    if (by_setups || by_nest) {
        wxVector<wxBitmapBundle> images;
        images.push_back(icon_bundle("check", tok.good, 12, false));
        images.push_back(icon_bundle("info", tok.ink_faint, 12, false));
        images.push_back(icon_bundle("alert", tok.warn, 12, false));
        SetSmallImages(images);
        total_attr.SetFont(GetFont().Bold());
    } else {
        SetSmallImages(wxVector<wxBitmapBundle>());
    }
    // -1 makes the next Sync fetch again whatever the revision.
    rows_rev = -1;
}

void CamList::Sync(bool force)
{
    const scm_view_t *v = cam_scm.view();
    if (!v) return;
    int rev = versions ? v->versions_rev : v->checks_rev;
    // If set-ups or parts appeared or went away, the columns are rebuilt first, before the rows
    // are fetched for the new layout.
    if (!versions) {
        bool setups = cam_scm.setups() > 0;
        bool nest = !setups && cam_scm.parts() > 0;
        if (by_setups != setups || by_nest != nest) Columns();
    }
    // Rows are fetched only when forced, or when the revision changed and the list is on screen.
    if (!force && (rev == rows_rev || !IsShownOnScreen())) return;
    rows_rev = rev;
    int n = 0;
    if (versions) {
        version_rows.resize(DOCK_ROWS);
        // The model fills at most 64 slots; its count is held to 0..64, e.g. 80 gives 64 and -1
        // gives 0, and the vector shrinks to it.
        n = std::clamp(cam_scm.versions(version_rows.data(), DOCK_ROWS), 0, static_cast<int>(DOCK_ROWS));
        version_rows.resize(static_cast<size_t>(n));
    } else {
        check_rows.resize(DOCK_ROWS);
        n = std::clamp(cam_scm.checks(check_rows.data(), DOCK_ROWS), 0, static_cast<int>(DOCK_ROWS));
        check_rows.resize(static_cast<size_t>(n));
    }
    SetItemCount(n);
    Refresh(true);
}

const scm_check_t *CamList::Check(long item) const
{
    // Null for the versions list or a row outside the fetched rows.
    if (versions || item < 0 || item >= static_cast<long>(check_rows.size())) return nullptr;
    return &check_rows[static_cast<size_t>(item)];
}

wxString CamList::OnGetItemText(long item, long column) const
{
    if (versions) {
        if (item < 0 || item >= static_cast<long>(version_rows.size())) return wxString();
        const scm_version_t &r = version_rows[static_cast<size_t>(item)];
        switch (column) {
        case 0: return wxString::Format("v%d", r.version);
        case 1: return U(r.when);
        case 2: return U(r.who);
        case 3: return U(r.note);
        // Versions read as "v3"; a program number below 1 shows a dash.
        case 4: return r.program >= 1 ? wxString::Format("v%d", r.program) : U("—");
        default: return wxString();
        }
    }
    const scm_check_t *c = Check(item);
    if (!c || column < 0) return wxString();
    if (by_setups) {
        const char *cells[] = {c->check, c->program, c->time, c->collisions, c->chatter, c->cut_in, c->result};
        if (column > 6) return wxString();
        // In the set-up layout the set-up and verdict columns are always shown; other empty cells
        // show a dash, except in rows of kind 0, where they stay blank.
        if (column == 0 || column == 6 || cells[column][0]) return U(cells[column]);
        return c->kind != 0 ? U("—") : wxString();
    }
    if (by_nest) return U(column == 0 ? c->check : column == 1 ? c->result : c->means);
    return U(column == 0 ? c->check : c->result);
}

wxItemAttr *CamList::OnGetItemAttr(long item) const
{
    const scm_check_t *c = Check(item);
    // Only rows of kind 3 in the set-up layout are drawn bold.
    return by_setups && c && c->kind == 3 ? &total_attr : nullptr;
}

int CamList::OnGetItemColumnImage(long item, long column) const
{
    const scm_check_t *c = Check(item);
    if (!c || c->kind == 0) return -1;
    // An icon appears only in the verdict column of the set-up layout or the result column of the
    // nest layout, and never for rows of kind 0.
    if (!(by_setups && column == 6) && !(by_nest && column == 1)) return -1;
    // A state above 0 gives the check, 0 gives info and below 0 gives the alert.
    return c->state > 0 ? 0 : c->state == 0 ? 1 : 2;
}

wxWindow *cam_dock_create(wxWindow *parent, StudioFrame *frame, int kind)
{
    // Kind 0 is the checks list, 1 the versions list, and any other kind is the program listing.
    if (kind == 0 || kind == 1) {
        auto *list = new CamList(parent, frame, kind == 1);
        (kind == 0 ? dock_checks : dock_versions) = list;
        return list;
    }
    wxStyledTextCtrl *listing = listing_create(parent);
    dock_preview = listing;
    preview_seq = -1;
    listing->Bind(wxEVT_DESTROY, [listing](wxWindowDestroyEvent &e) {
        // Skip lets the listing's own destroy handling run too; the pointer is cleared only if it
        // still points at this listing.
        e.Skip();
        if (dock_preview == listing) dock_preview = nullptr;
    });
    return listing;
}

void cam_dock_relang(StudioFrame *)
{
    if (dock_checks) dock_checks->Columns();
    if (dock_versions) dock_versions->Columns();
}

void cam_dock_update(StudioFrame *, bool force)
{
    if (dock_checks) dock_checks->Sync(force);
    if (dock_versions) dock_versions->Sync(force);
    // The preview is refreshed only when forced or on screen, and only when the model's sequence
    // number changed.
    if (!dock_preview || !(force || dock_preview->IsShownOnScreen())) return;
    int32_t seq = 0;
    const char *text = cam_scm.preview(&seq);
    if (seq == preview_seq) return;
    preview_seq = seq;
    listing_program(dock_preview, text);
}
