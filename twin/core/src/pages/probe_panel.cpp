// The probe panel: builds its cards once, hands each part the functions for its texts, states
// and actions, carries typed text into the probing model and keeps controls, visibility and
// heights in step with it; the probing path goes into the 3D view. The measuring, results and
// reports cards are in probe_insp.cpp.
#include "pages/probe_panel.h"

#include <cmath>

#include <wx/choice.h>
#include <wx/clipbrd.h>
#include <wx/dataobj.h>
#include <wx/radiobut.h>
#include <wx/sizer.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

#include "foundation/loc.h"
#include "pages/probe_cards.h"
#include "pages/probe_insp.h"
#include "pages/probe_parts.h"
#include "pages/probe_zero.h"
#include "studio/sgn.h"
#include "studio/studio.h"
#include "studio_setup/studio_inspect.h"
#include "studio_setup/studio_probe.h"
#include "view/overlay.h"
#include "view/view3d.h"
#include "view/view3d_window.h"
#include "widgets/fonts.h"
#include "widgets/studio_port.h"
#include "widgets/tokens.h"

// Indexed by grid row, giving the spr_label index for that row's caption; row 7's caption is
// rewritten again by Fill whenever the cycle changes, so its entry here only matters until then.
static const int pn_row_label[8] = {2, 3, 4, 5, 6, 7, 9, 8};

// The size is scaled by 0.75 before it reaches ui_font, so a 12.5 label asks for 9.375; muted
// picks the faint ink, otherwise the soft one.
wxStaticText *ProbePanel::Label(wxWindow *parent, const wxString &text, double size, bool muted)
{
    auto *l = new wxStaticText(parent, wxID_ANY, text);
    l->SetFont(ui_font(parent, size * 0.75, false));
    l->SetForegroundColour(muted ? tok.ink_faint : tok.ink_soft);
    return l;
}

// If the clipboard cannot be opened the text is dropped without a word; the new data object is
// handed to the clipboard, which owns it from then on.
void pr_clip(const wxString &text)
{
    if (!wxTheClipboard->Open()) return;
    wxTheClipboard->SetData(new wxTextDataObject(text));
    wxTheClipboard->Close();
}

// Null whenever the frame has no 3D view or the view is not ready, so callers test the result
// before using it.
view3d *pr_view_model(StudioFrame *frame)
{
    View3D *v = studio_view3d(frame);
    return v && view3d_ok(v) ? view3d_model(v) : nullptr;
}

// Accepts null, so callers can pass pr_view_model's result straight through.
void pr_view_dirty(view3d *m)
{
    if (m) v3d_dirty(m);
}

// ---- construction -------------------------------------------------------------------------------

ProbePanel::ProbePanel(wxWindow *parent, StudioFrame *frame_, std::function<void()> relayout_)
    : wxPanel(parent, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxTAB_TRAVERSAL | wxBORDER_NONE, "panel"),
      frame(frame_), relayout(std::move(relayout_))
{
    // The order matters: the cards must exist before BuildProbing and BuildInsp add parts to them,
    // and Words must fill the texts before the forced Sync, which runs even if the panel is not
    // yet on screen.
    SetBackgroundColour(tok.panel);
    // Every part gets this function, so a part whose height changes re-lays the panel and then the
    // outer owner.
    part_relayout = [this] { Relayout(); };
    auto *column = new wxBoxSizer(wxVERTICAL);
    // Seven cards stacked in one column, 10 pixels apart, with no gap under the last.
    for (int i = 0; i < 7; i++) {
        cards[i] = new PrCard(this);
        column->Add(cards[i], 0, wxEXPAND | wxBOTTOM, i < 6 ? 10 : 0);
    }
    BuildProbing();
    BuildInsp();
    SetSizer(column);
    Words();
    Sync(true);
}

ProbePanel::~ProbePanel()
{
    // Parts die with the window tree; their functions point back here and must not outlive it.
    for (PrPart *p : all_parts) p->relayout = nullptr;
}

// Own sizers first, so the outer hook sees the panel's new minimum size when it lays out the
// parent.
void ProbePanel::Relayout()
{
    Layout();
    if (relayout) relayout();
}

// False when the frame has no variables record.
bool ProbePanel::SelfTest()
{
    studio_vars *v = studio_vars_of(frame);
    return v && v->self_test;
}

// Besides adding the part to the card's body, it records the part in all_parts, which Fill refits
// and the destructor unhooks; the typed pointer is returned so the caller can set fields.
template <class P> static P *pn_add(ProbePanel *pp, PrCard *card, P *part)
{
    card->body->Add(part, 0, wxEXPAND);
    pp->all_parts.push_back(part);
    return part;
}

// A non-empty reason always wins; otherwise cycle 5 shows no hint and the other cycles show the
// touch line.
static wxString pn_start_hint()
{
    const spr_panel_t *p = spr_panel();
    if (p->why[0]) return U(p->why);
    return p->cycle == 5 ? wxString() : U(p->touch_line);
}

// Fills cards 0 to 3: the head, the probing form with its buttons and calibration parts, the
// results, and the twin part.
void ProbePanel::BuildProbing()
{
    PrCard *c = cards[0];
    head = pn_add(this, c, new PrHead(c, frame, part_relayout));

    c = cards[1];
    auto *title = pn_add(this, c, new PrTitle(c, frame, part_relayout));
    // The lambdas read the label each time they are called, so a language change reaches the title
    // without rebuilding the part.
    title->title = [] { return U(spr_label(0)); };
    title->subtitle = [] { return U(spr_label(1)); };
    title->help_topic = "probe.panel";
    auto *seg = pn_add(this, c, new PrSeg(c, frame, part_relayout));
    seg->on_pick = [this] { Sync(true); };

    // Two columns, 4 pixels between rows and 8 between columns; only column 1, the controls, grows
    // with the width.
    grid = new wxFlexGridSizer(2, 4, 8);
    grid->AddGrowableCol(1);
    // Captions start empty; Words and Fill give them their text.
    for (int j = 0; j < 8; j++) row_labels[j] = Label(c, wxString(), 12.5, false);

    auto *r0 = new wxBoxSizer(wxHORIZONTAL);
    corner = new wxChoice(c, wxID_ANY, wxDefaultPosition, wxSize(110, -1));
    // wxRB_GROUP starts a new group, so outside/inside, the two point counts and the two start
    // choices each toggle only within their own pair.
    outside = new wxRadioButton(c, wxID_ANY, wxString(), wxDefaultPosition, wxDefaultSize, wxRB_GROUP);
    inside = new wxRadioButton(c, wxID_ANY, wxString());
    r0->Add(corner, 0, wxALIGN_CENTER_VERTICAL | wxRIGHT, 8);
    r0->Add(outside, 0, wxALIGN_CENTER_VERTICAL | wxRIGHT, 8);
    r0->Add(inside, 0, wxALIGN_CENTER_VERTICAL);

    auto *r1 = new wxBoxSizer(wxHORIZONTAL);
    side = new wxChoice(c, wxID_ANY, wxDefaultPosition, wxSize(140, -1));
    r1->Add(side, 0, wxALIGN_CENTER_VERTICAL);

    auto *r2 = new wxBoxSizer(wxHORIZONTAL);
    points[0] = new wxRadioButton(c, wxID_ANY, wxString(), wxDefaultPosition, wxDefaultSize, wxRB_GROUP);
    points[1] = new wxRadioButton(c, wxID_ANY, wxString());
    r2->Add(points[0], 0, wxALIGN_CENTER_VERTICAL | wxRIGHT, 8);
    r2->Add(points[1], 0, wxALIGN_CENTER_VERTICAL);

    // Fields 0 and 1 are narrower; fields 4 and 5 are the X and Y boxes placed in the start row
    // below, not in a field_row.
    for (int i = 0; i < 6; i++) {
        static const int widths[6] = {56, 56, 72, 72, 72, 72};
        fields[i] = new wxTextCtrl(c, wxID_ANY, wxString(), wxDefaultPosition, wxSize(widths[i], -1), wxTE_RIGHT);
        units[i] = Label(c, wxString(), 12, false);
        reasons[i] = Label(c, wxString(), 11.5, true);
        // Hidden until Field finds a reason for that field.
        reasons[i]->Hide();
    }
    corner_note = Label(c, wxString(), 11.5, true);
    ring_note = Label(c, wxString(), 11.5, true);
    // One field's cell: the box, its unit and an optional note on a line, with the field's reason
    // underneath.
    auto field_row = [&](int i, wxStaticText *note) {
        auto *v = new wxBoxSizer(wxVERTICAL);
        auto *h = new wxBoxSizer(wxHORIZONTAL);
        h->Add(fields[i], 0, wxALIGN_CENTER_VERTICAL | wxRIGHT, 6);
        h->Add(units[i], 0, wxALIGN_CENTER_VERTICAL | wxRIGHT, 6);
        if (note) h->Add(note, 1, wxALIGN_CENTER_VERTICAL);
        v->Add(h, 0, wxEXPAND);
        v->Add(reasons[i], 0, wxEXPAND | wxTOP, 2);
        return v;
    };

    // The start row: the two start radios, then an X/Y line that Fill shows only when the start is
    // at a given point.
    auto *r7 = new wxBoxSizer(wxVERTICAL);
    auto *radios = new wxBoxSizer(wxHORIZONTAL);
    start[0] = new wxRadioButton(c, wxID_ANY, wxString(), wxDefaultPosition, wxDefaultSize, wxRB_GROUP);
    start[1] = new wxRadioButton(c, wxID_ANY, wxString());
    radios->Add(start[0], 0, wxALIGN_CENTER_VERTICAL | wxRIGHT, 8);
    radios->Add(start[1], 0, wxALIGN_CENTER_VERTICAL);
    r7->Add(radios, 0);
    auto *xy = new wxBoxSizer(wxHORIZONTAL);
    x_label = Label(c, "X", 12.5, false);
    y_label = Label(c, "Y", 12.5, false);
    xy->Add(x_label, 0, wxALIGN_CENTER_VERTICAL | wxRIGHT, 4);
    xy->Add(fields[4], 0, wxRIGHT, 8);
    xy->Add(y_label, 0, wxALIGN_CENTER_VERTICAL | wxRIGHT, 4);
    xy->Add(fields[5], 0, wxRIGHT, 8);
    xy->Add(units[4], 0, wxALIGN_CENTER_VERTICAL);
    xy->Add(units[5], 0, wxALIGN_CENTER_VERTICAL);
    // Both fields share units[4], placed after Y; Fill hides units[5] again after every ShowItems.
    units[5]->Hide();
    xy_row = xy;
    r7->Add(xy, 0, wxTOP, 4);
    r7->Add(reasons[4], 0, wxEXPAND | wxTOP, 2);
    r7->Add(reasons[5], 0, wxEXPAND | wxTOP, 2);

    // Row order must match pn_row_label and the vis array in Fill; row 3 holds field 1 and row 4
    // holds field 0.
    wxSizer *rows[8] = {r0, r1, r2, field_row(1, corner_note), field_row(0, nullptr), field_row(2, nullptr),
                        field_row(3, ring_note), r7};
    for (int j = 0; j < 8; j++) {
        row_sizers[j] = rows[j];
        grid->Add(row_labels[j], 0, wxALIGN_CENTER_VERTICAL);
        grid->Add(rows[j], 1, wxEXPAND);
    }
    c->body->Add(grid, 0, wxEXPAND);

    // Each control's event writes its choice into the probing model and then runs a non-forced
    // Sync, which refills the form only if the model's revision moved.
    auto sync_after = [this](auto fn) {
        return [this, fn](wxCommandEvent &) {
            fn();
            Sync(false);
        };
    };
    corner->Bind(wxEVT_CHOICE, sync_after([this] { spr_set_corner(corner->GetSelection()); }));
    side->Bind(wxEVT_CHOICE, sync_after([this] { spr_set_side(side->GetSelection()); }));
    outside->Bind(wxEVT_RADIOBUTTON, sync_after([] { spr_set_inside(false); }));
    inside->Bind(wxEVT_RADIOBUTTON, sync_after([] { spr_set_inside(true); }));
    points[0]->Bind(wxEVT_RADIOBUTTON, sync_after([] { spr_set_points(false); }));
    points[1]->Bind(wxEVT_RADIOBUTTON, sync_after([] { spr_set_points(true); }));
    start[0]->Bind(wxEVT_RADIOBUTTON, sync_after([] { spr_set_at_given(false); }));
    start[1]->Bind(wxEVT_RADIOBUTTON, sync_after([] { spr_set_at_given(true); }));
    for (int i = 0; i < 6; i++)
        fields[i]->Bind(wxEVT_TEXT, [this, i](wxCommandEvent &) {
            // Fill updates fields with ChangeValue, which sends no text event, so only the user's
            // typing reaches this handler and the model is not fed its own text back.
            wxString typed = fields[i]->GetValue();
            wxScopedCharBuffer utf8 = typed.utf8_str();
            // A null UTF-8 buffer is passed on as an empty string.
            spr_set_field(i, utf8.data() ? utf8.data() : "");
            // Field runs here directly because the Sync below refills only when the revision
            // changes, yet the reason and tint should track every keystroke.
            Field(i);
            Sync(false);
        });

    pn_add(this, c, new PrSep(c, frame, part_relayout));
    checks = pn_add(this, c, new PrChecks(c, frame, part_relayout));
    // The first button, active once there is a non-empty plan, asks for the probing path in the 3D
    // view; the second starts the cycle when the model is ready, with a different label in cycle
    // 5.
    start_btns = pn_add(this, c,
                        new PrBtns(c, frame, part_relayout,
                                   {{[] { return U(spr_label(19)); },
                                     [] {
                                         const char *plan = spr_plan(nullptr);
                                         return plan && *plan;
                                     },
                                     false,
                                     [this] {
                                         path_wanted = true;
                                         // Resetting to -1 keeps ShowPath from skipping the draw
                                         // when the plan's answer count equals the last one shown.
                                         path_answer = -1;
                                         ShowPath();
                                     },
                                     {}},
                                    {[] { return U(spr_label(spr_panel()->cycle == 5 ? 21 : 20)); },
                                     [] { return spr_panel()->ready; }, true,
                                     [this] {
                                         spr_start();
                                         Sync(true);
                                     },
                                     {}}},
                                   30));
    pn_add(this, c, new PrText(c, frame, part_relayout, pn_start_hint, 11.5, {}));
    sep2 = pn_add(this, c, new PrSep(c, frame, part_relayout));
    auto *cal = pn_add(this, c, new PrResult(c, frame, part_relayout));
    cal->rows_only = true;
    cal_result = cal;
    cal_note = pn_add(this, c, new PrText(c, frame, part_relayout, [] { return U(spr_panel()->cal_note); }, 11.5, {}));
    // Both buttons act only while the calibration is not yet kept: the first drops it and starts
    // over, the second keeps it.
    keep_btns = pn_add(this, c,
                       new PrBtns(c, frame, part_relayout,
                                  {{[] { return U(spr_label(26)); }, [] { return !spr_panel()->cal_kept; }, false,
                                    [this] {
                                        spr_cal_drop();
                                        spr_again();
                                        Sync(true);
                                    },
                                    {}},
                                   {[] { return U(spr_label(25)); }, [] { return !spr_panel()->cal_kept; }, true,
                                    [this] {
                                        spr_cal_keep();
                                        Sync(true);
                                    },
                                    {}}},
                                  30));

    c = cards[2];
    result = pn_add(this, c, new PrResult(c, frame, part_relayout));
    fail_text = pn_add(this, c,
                       new PrText(c, frame, part_relayout, [] { return U(spr_panel()->fail_text); }, 12,
                                  [] { return tok.bad; }));
    // Copy the program to the clipboard (only when there is one), probe again, or open the zero
    // dialog, which needs can_zero and no shadow and is skipped during the self-test.
    result_btns = pn_add(this, c,
                         new PrBtns(c, frame, part_relayout,
                                    {{[] { return U(spr_label(22)); },
                                      [] {
                                          const char *t = spr_program();
                                          return t && *t;
                                      },
                                      false,
                                      [] {
                                          const char *t = spr_program();
                                          if (t && *t) pr_clip(U(t));
                                      },
                                      {}},
                                     {[] { return U(spr_label(23)); }, {}, false,
                                      [this] {
                                          spr_again();
                                          Sync(true);
                                      },
                                      {}},
                                     {[] { return U(spr_label(24)); },
                                      [] { return spr_panel()->can_zero && !spr_panel()->shadow; }, true,
                                      [this] {
                                          if (!SelfTest()) zero_dialog(this);
                                          Sync(true);
                                      },
                                      {}}},
                                    30));
    turn_note = pn_add(this, c, new PrText(c, frame, part_relayout, [] { return U(spr_panel()->turn_note); }, 11.5, {}));

    c = cards[3];
    pn_add(this, c, new PrTwin(c, frame, part_relayout));
}

// ---- fixed texts --------------------------------------------------------------------------------

static void pn_set(wxStaticText *l, const wxString &text)
{
    if (l->GetLabelText() != text) l->SetLabelText(text);
}

// Runs at construction and whenever the language serial moves; clearing the choices drops their
// selection, which the forced Fill that follows restores from the model.
void ProbePanel::Words()
{
    ClassWords();
    for (int j = 0; j < 8; j++) pn_set(row_labels[j], U(spr_label(pn_row_label[j])));
    corner->Clear();
    for (int i = 0; i < 4; i++) corner->Append(U(spr_corner_name(i)));
    side->Clear();
    for (int i = 0; i < 4; i++) side->Append(U(spr_side_name(i)));
    outside->SetLabel(U(spr_label(11)));
    inside->SetLabel(U(spr_label(12)));
    pn_set(units[0], U(spr_label(17)));
    // Field 0 has its own unit label; fields 1 to 5 share q_sym(0).
    for (int i = 1; i < 6; i++) pn_set(units[i], U(q_sym(0)));
    pn_set(ring_note, U(spr_label(18)));
    // Forces the next Fill to rewrite the cycle-dependent labels.
    relabel_cycle = -1;
}

// ---- one field's reason and tint ----------------------------------------------------------------

void ProbePanel::Field(int i)
{
    // Indices outside 0 to 5 are ignored. The reason shows only for a shown field with a non-empty
    // reason, and a visibility change re-lays the panel; a field that is not bad gets its default
    // background back.
    if (i < 0 || i > 5) return;
    const spr_field_t &f = spr_panel()->fields[i];
    wxStaticText *r = reasons[i];
    bool show = fields[i]->IsShown() && f.reason[0];
    wxColour ink = f.bad ? tok.bad : tok.ink_faint;
    if (r->GetForegroundColour() != ink) r->SetForegroundColour(ink);
    pn_set(r, U(f.reason));
    if (r->IsShown() != show) {
        r->Show(show);
        Relayout();
    }
    wxColour ground = f.bad ? tok.bad_ground : fields[i]->GetDefaultAttributes().colBg;
    if (fields[i]->GetBackgroundColour() != ground) {
        fields[i]->SetBackgroundColour(ground);
        fields[i]->Refresh();
    }
}

// ---- following the probing model ----------------------------------------------------------------

void pr_refit(PrPart *p)
{
    // The part's wanted height is rounded up and kept between 1 and 1e6, so 37.2 becomes 38 and 0
    // or NaN becomes 1; the layout hook runs only when that minimum height changes, while the
    // repaint always happens because the content can change at the same height.
    double h = std::ceil(p->Height(p->GetClientSize().x));
    int want = h >= 1 ? (int)std::min(h, 1e6) : 1;
    if (want != p->GetMinSize().y) {
        p->SetMinSize(wxSize(-1, want));
        if (p->relayout) p->relayout();
    }
    p->Refresh(false);
}

void ProbePanel::Fill()
{
    const spr_panel_t *p = spr_panel();
    bool changed = false;
    int cy = p->cycle;
    // Row visibility by cycle: row 0 in cycle 1, row 1 in cycle 0, row 2 except in cycles 4 and 5,
    // row 3 in cycle 1, row 4 when field 0 is shown, row 5 in cycles 2 and 3, row 6 in cycle 5,
    // row 7 always.
    bool vis[8] = {cy == 1, cy == 0, cy != 4 && cy != 5, cy == 1, p->fields[0].shown, cy == 2 || cy == 3, cy == 5, true};
    for (int j = 0; j < 8; j++) {
        if (row_labels[j]->IsShown() == vis[j]) continue;
        row_labels[j]->Show(vis[j]);
        // The third argument also shows or hides the controls inside the row's sizer, not just the
        // sizer.
        grid->Show(row_sizers[j], vis[j], true);
        changed = true;
    }

    // The point-count names and the start row's texts depend on the cycle, so they are rewritten
    // only when the cycle differs from the last one labelled.
    if (cy != relabel_cycle) {
        relabel_cycle = cy;
        points[0]->SetLabel(U(spr_points_name(false)));
        points[1]->SetLabel(U(spr_points_name(true)));
        pn_set(row_labels[7], U(spr_label(cy == 5 ? 10 : 8)));
        start[0]->SetLabel(U(spr_label(cy == 5 ? 15 : 13)));
        start[1]->SetLabel(U(spr_label(cy == 5 ? 16 : 14)));
        changed = true;
    }

    if (corner->GetSelection() != p->corner) corner->SetSelection(p->corner);
    if (side->GetSelection() != p->side) side->SetSelection(p->side);
    auto radio = [](wxRadioButton *r, bool on) {
        if (r->GetValue() != on) r->SetValue(on);
    };
    radio(outside, !p->inside);
    radio(inside, p->inside);
    // The second point radio means 2 points in cycle 0, 3 in cycle 1 and 8 in the others.
    bool second = cy == 0 ? p->points == 2 : cy == 1 ? p->points == 3 : p->points == 8;
    radio(points[1], second);
    radio(points[0], !second);
    radio(start[0], !p->at_given);
    radio(start[1], p->at_given);

    // The X caption's visibility stands for the whole X/Y line's.
    if (x_label->IsShown() != p->at_given) {
        xy_row->ShowItems(p->at_given);
        changed = true;
    }
    units[5]->Hide();

    // A focused field keeps the text being typed; only fields without focus are brought back to
    // the model's text.
    wxWindow *focus = wxWindow::FindFocus();
    for (int i = 0; i < 6; i++) {
        wxString want = U(p->fields[i].text);
        if (focus != fields[i] && fields[i]->GetValue() != want) fields[i]->ChangeValue(want);
        Field(i);
    }
    if (corner_note->GetLabelText() != U(p->note)) {
        corner_note->SetLabelText(U(p->note));
        changed = true;
    }

    // The form's controls are disabled in shadow mode and at stage 1.
    bool on = !p->shadow && p->stage != 1;
    wxWindow *controls[] = {corner, side, outside, inside, points[0], points[1], start[0], start[1],
                            fields[0], fields[1], fields[2], fields[3], fields[4], fields[5]};
    for (wxWindow *w : controls)
        if (w->IsThisEnabled() != on) w->Enable(on);

    // R is the results view, stages 2 and 3 outside cycle 5. Cards 0 and 1 give way to it (card 1
    // stays in cycle 5), card 2 shows it, or in cycle 5 only at stage 3, and card 3 joins it only
    // when not_shadow is set.
    bool R = (p->stage == 2 || p->stage == 3) && cy != 5;
    auto show = [&changed](wxWindow *w, bool s) {
        if (w->IsShown() == s) return;
        w->Show(s);
        changed = true;
    };
    show(cards[0], !R);
    show(cards[1], cy == 5 || !R);
    show(cards[2], cy == 5 ? p->stage == 3 : R);
    show(cards[3], R && p->not_shadow);
    // The calibration parts appear only in cycle 5 at stage 2.
    bool cal = cy == 5 && p->stage == 2;
    for (wxWindow *w : {(wxWindow *)sep2, (wxWindow *)cal_result, (wxWindow *)cal_note, (wxWindow *)keep_btns})
        show(w, cal);
    show(result, p->stage == 2 && cy != 5);
    show(fail_text, p->stage == 3);
    show(turn_note, R && p->turn_note[0]);

    // Every part is refitted because its texts may change without any visibility change; the panel
    // is re-laid once at the end if anything was shown or hidden.
    for (PrPart *part : all_parts) pr_refit(part);
    if (changed) Relayout();
}

// ---- the refresh --------------------------------------------------------------------------------

void ProbePanel::Sync(bool force)
{
    // The models are told the visibility even when the refresh goes no further: a non-forced Sync
    // while hidden stops there.
    bool shown = IsShownOnScreen();
    spr_visible(shown);
    sin_shown(shown);
    if (!force && !shown) return;
    // A language change rewrites the fixed texts and turns this into a forced refresh.
    if (loc_serial() != loc_seen) {
        loc_seen = loc_serial();
        Words();
        force = true;
    }
    spr_update(nullptr);
    int seq = 0;
    sgn_last_result(nullptr, &seq);
    int rev = spr_panel()->rev;
    // Forced, both the reports and the form are re-read; otherwise the reports only when the last
    // result's sequence moved and the form only when the revision did, so with both unchanged only
    // InspSync and the path run.
    if (force) {
        result_seen = seq;
        RepRead();
        rev_seen = rev;
        Fill();
    } else {
        if (seq != result_seen) {
            result_seen = seq;
            RepRead();
        }
        if (rev != rev_seen) {
            rev_seen = rev;
            Fill();
        }
    }
    InspSync(force);
    if (path_wanted) ShowPath();
}

// Redraws only when the plan's answer count differs from the one last drawn; a plan that is empty
// or cannot be built clears a path already drawn, and the built path is freed after showing it.
void ProbePanel::ShowPath()
{
    View3D *v = studio_view3d(frame);
    if (!v || !view3d_ok(v)) return;
    view3d *m = view3d_model(v);
    int answered = 0;
    const char *plan = spr_plan(&answered);
    if (!m || answered == path_answer) return;
    path_answer = answered;
    spath_t path = {};
    if (plan && *plan && spath_build(plan, sm_state(), 0, &path)) {
        v3d_path_show(m, &path);
        path_drawn = true;
    } else if (path_drawn) {
        v3d_path_show(m, nullptr);
        path_drawn = false;
    }
    spath_free(&path);
}

// Clears a drawn path, tells both models the panel is hidden, and clears both overlays, marking
// the view dirty only when one of them was showing.
void ProbePanel::Leave()
{
    View3D *v = studio_view3d(frame);
    view3d *m = v && view3d_ok(v) ? view3d_model(v) : nullptr;
    if (m && path_drawn) v3d_path_show(m, nullptr);
    path_wanted = path_drawn = false;
    path_answer = -1;
    spr_visible(false);
    sin_shown(false);
    touches_wanted = marks_wanted = false;
    if (overlay_touch.shown || overlay_marks.shown) {
        overlay_touch.shown = 0;
        overlay_marks.shown = 0;
        pr_view_dirty(m);
    }
}

// Reapplies the theme's colours to the panel, cards and labels, then a forced Sync lets Field
// retint the reasons and the parts redraw.
void ProbePanel::Colours()
{
    SetBackgroundColour(tok.panel);
    for (PrCard *c : cards) c->SetBackgroundColour(tok.panel);
    class_label->SetForegroundColour(tok.ink_soft);
    for (wxStaticText *l : row_labels) l->SetForegroundColour(tok.ink_soft);
    for (wxStaticText *l : units) l->SetForegroundColour(tok.ink_soft);
    corner_note->SetForegroundColour(tok.ink_faint);
    ring_note->SetForegroundColour(tok.ink_faint);
    Sync(true);
    Refresh();
}

// Only the head, the readiness lines, the start buttons and the inspection parts are checked.
wxString ProbePanel::Overflow()
{
    std::vector<PrPart *> parts = {head, checks, start_btns};
    parts.insert(parts.end(), insp_parts.begin(), insp_parts.end());
    return pr_overflow(parts);
}

// ---- facades ------------------------------------------------------------------------------------

wxWindow *probe_panel_new(wxWindow *parent, StudioFrame *frame, std::function<void()> relayout)
{
    return new ProbePanel(parent, frame, std::move(relayout));
}

void probe_panel_sync(wxWindow *window, bool force)
{
    if (auto *p = dynamic_cast<ProbePanel *>(window)) p->Sync(force);
}

void probe_panel_leave(wxWindow *window)
{
    if (auto *p = dynamic_cast<ProbePanel *>(window)) p->Leave();
}

void probe_panel_colours(wxWindow *window)
{
    if (auto *p = dynamic_cast<ProbePanel *>(window)) p->Colours();
}

wxString probe_panel_overflow(wxWindow *window)
{
    auto *p = dynamic_cast<ProbePanel *>(window);
    // Any other window gets the text "no probe panel" in place of the overflow report.
    return p ? p->Overflow() : wxString("no probe panel");
}

// Asks for the path as the path button does and reports whether one was drawn.
bool probe_panel_test_path(wxWindow *window)
{
    auto *p = dynamic_cast<ProbePanel *>(window);
    if (!p) return false;
    p->path_wanted = true;
    p->path_answer = -1;
    p->ShowPath();
    return p->path_drawn;
}

// Asks for the touch overlay and reports whether it is shown with at least one touch.
bool probe_panel_test_touches(wxWindow *window)
{
    auto *p = dynamic_cast<ProbePanel *>(window);
    if (!p) return false;
    p->touches_wanted = true;
    p->ShowTouches(true);
    return overlay_touch.shown && overlay_touch.count > 0;
}
