// The CAM form: the selected row's fields as controls in the panel's body, each handing what the
// user does straight back to the model, with the model's reading and refusal shown live.
#include <algorithm>
#include <cstring>

#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/choice.h>
#include <wx/filedlg.h>
#include <wx/settings.h>
#include <wx/sizer.h>
#include <wx/statbmp.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>
#include <wx/tglbtn.h>

#include "pages/cam_page.h"
#include "widgets/fonts.h"
#include "widgets/icons.h"
#include "widgets/studio_port.h"
#include "widgets/text.h"
#include "widgets/tokens.h"

// A null text becomes an empty label.
static wxString cfm_str(const char *t) { return U(t ? t : ""); }

static wxStaticText *cfm_label(wxWindow *parent, const wxString &text, const wxColour &ink, double pt = 9, bool bold = false)
{
    auto *s = new wxStaticText(parent, wxID_ANY, text);
    s->SetFont(ui_font(parent, pt, bold));
    s->SetForegroundColour(ink);
    return s;
}

static wxStaticText *cfm_wrapped(wxWindow *parent, const wxString &text, const wxColour &ink, int width, double pt = 9,
                             bool bold = false)
{
    wxStaticText *s = cfm_label(parent, text, ink, pt, bold);
    if (width > 0) wrap_words(s, width);
    return s;
}

int CamPanel::FormWidth() const
{
    // The body's width less its scroll bar; below 200 px, as before the first layout, 320 is used.
    int w = body->GetClientSize().x - wxSystemSettings::GetMetric(wxSYS_VSCROLL_X, body);
    return w < 200 ? 320 : w;
}

void CamPanel::Build()
{
    // Everything in the body is destroyed and built again from the model's fields.
    builds++;
    auto *form = new wxBoxSizer(wxVERTICAL);
    int W = FormWidth();
    std::string focus_key;
    long caret = -1;
    wxWindow *focus = wxWindow::FindFocus();
    // The focused edit is remembered by its field key and caret, so focus can return to the
    // rebuilt control with the same key.
    for (const Ctl &c : ctls)
        if (c.edit && c.edit == focus && !c.key.empty()) focus_key = c.key, caret = c.edit->GetInsertionPoint();
    // The scroll position is saved before the children go; it is restored only if the same row is
    // still selected, otherwise the form starts at its top.
    saved_scroll = body->GetViewStart().y;
    body->DestroyChildren();
    ctls.clear();
    int n = cam_scm.fields();
    for (int i = 0; i < n; i++) {
        const scm_field_t *f = cam_scm.field(i);
        // A null field ends the form early; the fields after it are not built.
        if (!f) break;
        switch (f->kind) {
        // Kinds 0 to 5 are the labelled input rows.
        case 0: case 1: case 2: case 3: case 4: case 5: BuildShared(form, i, f, W); break;
        case 6: {
            // A kind 6 field with no tag is a plain note; with a tag it is a card with the tag and
            // the text wrapped to the space left beside it.
            if (!f->origin_tag || !f->origin_tag[0]) {
                form->Add(cfm_wrapped(body, cfm_str(f->label), tok.ink_soft, W), 0, wxTOP | wxBOTTOM, 6);
                break;
            }
            auto *card = new wxPanel(body, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxBORDER_SIMPLE);
            card->SetBackgroundColour(tok.panel);
            auto *row = new wxBoxSizer(wxHORIZONTAL);
            auto *tag = new CamTag(card, frame, 1003, cfm_str(f->origin_tag), wxString());
            row->Add(tag, 0, wxALIGN_CENTER_VERTICAL | wxRIGHT, 8);
            row->Add(cfm_wrapped(card, cfm_str(f->label), tok.ink_faint, W - 28 - tag->GetMinSize().x, 8.625), 1,
                     wxALIGN_CENTER_VERTICAL);
            auto *in = new wxBoxSizer(wxVERTICAL);
            in->Add(row, 0, wxEXPAND | wxALL, 9);
            card->SetSizer(in);
            form->Add(card, 0, wxEXPAND | wxTOP | wxBOTTOM, 4);
            break;
        }
        case 7: BuildValueLine(form, f, W); break;
        case 8: BuildBox(form, f, W); break;
        case 9: BuildTurns(form, i, f, W); break;
        case 10: BuildParts(form, f); break;
        case 11: BuildFit(form, f, W); break;
        default: break;
        }
    }
    body->SetSizer(form);
    body->FitInside();
    int sel = cam_scm.selected();
    body->Scroll(0, sel == built_row ? saved_scroll : 0);
    built_row = sel;
    if (!focus_key.empty())
        for (const Ctl &c : ctls)
            if (c.key == focus_key && c.edit) {
                c.edit->SetFocus();
                if (caret >= 0) c.edit->SetInsertionPoint(caret);
            }
}

void CamPanel::BuildShared(wxBoxSizer *form, int i, const scm_field_t *f, int W)
{
    Ctl rec;
    rec.field = i;
    rec.key = f->key ? f->key : "";
    auto *row = new wxBoxSizer(wxHORIZONTAL);
    // Every kind but 4 has a 130 px label column; kind 4 is a check box that carries its own
    // label.
    if (f->kind != 4) row->Add(cfm_label(body, cfm_str(f->label), tok.ink_soft), 0, wxALIGN_CENTER_VERTICAL | wxFIXED_MINSIZE);
    if (f->kind != 4) row->GetItem(static_cast<size_t>(0))->SetMinSize(wxSize(130, -1));
    CamTag *own_row_tag = nullptr;
    if (f->kind == 0 || f->kind == 3) {
        auto *c = new wxChoice(body, wxID_ANY);
        c->SetMinSize(wxSize(60, -1));
        for (int k = 0; k < f->n_choices; k++) c->Append(cfm_str(cam_scm.choice(i, k)));
        // The choice selects nothing when the model's choice lies outside its list.
        if (f->chosen >= 0 && f->chosen < f->n_choices) c->SetSelection(f->chosen);
        c->Bind(wxEVT_CHOICE, [this, i](wxCommandEvent &e) {
            cam_scm.choose(i, e.GetSelection());
            cam_update(frame, false);
        });
        row->Add(c, 1, wxALIGN_CENTER_VERTICAL);
        rec.control = c;
    } else if (f->kind == 1) {
        auto *t = new wxTextCtrl(body, wxID_ANY, cfm_str(f->value), wxDefaultPosition, wxSize(110, -1));
        rec.control = rec.edit = t;
        row->Add(t, 0, wxALIGN_CENTER_VERTICAL);
        int unit_w = 0;
        if (f->unit && f->unit[0]) {
            wxStaticText *u = cfm_label(body, cfm_str(f->unit), tok.ink_soft);
            unit_w = u->GetBestSize().x;
            row->Add(u, 0, wxALIGN_CENTER_VERTICAL | wxLEFT, 6);
        }
        if (f->origin != 0 && f->origin_tag && f->origin_tag[0]) {
            auto *tag = new CamTag(body, frame, f->origin, cfm_str(f->origin_tag), cfm_str(f->origin_tip));
            // 246 is the 130 px label, the 110 px box and a 6 px gap; e.g. W 400, a unit 20 px
            // wide and a tag 60 px wide need 332 and fit on the row; otherwise the tag gets its
            // own line under the box.
            if (246 + unit_w + 6 + tag->GetMinSize().x <= W) row->Add(tag, 0, wxALIGN_CENTER_VERTICAL | wxLEFT, 6);
            else own_row_tag = tag;
        }
        // The reading starts hidden; Reads shows it when the model reads the text.
        rec.reading = cfm_label(body, "", tok.ink_faint, 8.625);
        rec.reading->Hide();
        row->Add(rec.reading, 0, wxALIGN_CENTER_VERTICAL | wxLEFT, 8);
    } else if (f->kind == 2 || f->kind == 5) {
        auto *t = new wxTextCtrl(body, wxID_ANY, cfm_str(f->value));
        rec.control = rec.edit = t;
        row->Add(t, 1, wxALIGN_CENTER_VERTICAL);
        if (f->kind == 5) {
            auto *b = new wxButton(body, wxID_ANY, T("cam", "Browse…"));
            b->Bind(wxEVT_BUTTON, [this, i, t](wxCommandEvent &) { Browse(i, t); });
            row->Add(b, 0, wxALIGN_CENTER_VERTICAL | wxLEFT, 6);
        }
    } else {
        wxString text = cfm_str(f->label);
        auto *c = new wxCheckBox(body, wxID_ANY, text);
        c->SetFont(ui_font(body, 9, false));
        // A check box label wider than W less 24 px is broken into lines.
        if (c->GetTextExtent(text).x > W - 24) c->SetLabel(wrap_lines(c, text, W - 24));
        c->SetValue(f->chosen == 1);
        // A check box only tells the model; unlike the choices it does not call cam_update.
        c->Bind(wxEVT_CHECKBOX, [i](wxCommandEvent &e) { cam_scm.choose(i, e.IsChecked() ? 1 : 0); });
        row->Add(c, 1, wxALIGN_CENTER_VERTICAL);
        rec.control = c;
    }
    if (rec.edit) {
        if (f->hint && f->hint[0]) rec.edit->SetHint(cfm_str(f->hint));
        wxTextCtrl *t = rec.edit;
        // Every change to the text goes to the model at once, and Reads refreshes the reading and
        // warning with typed set, so the body is laid out again.
        t->Bind(wxEVT_TEXT, [this, i, t](wxCommandEvent &) {
            cam_scm.set(i, t->GetValue().utf8_str());
            Reads(i, true);
        });
    }
    form->Add(row, 0, wxEXPAND | wxTOP | wxBOTTOM, 4);
    if (own_row_tag) {
        auto *line = new wxBoxSizer(wxHORIZONTAL);
        line->AddSpacer(130);
        line->Add(own_row_tag, 0);
        form->Add(line, 0, wxBOTTOM, 4);
    }
    // Number fields and the "points" text field get a warning line under the box, wrapped to the
    // width right of the label column.
    if (f->kind == 1 || (f->kind == 2 && rec.key == "points")) {
        rec.warning = cfm_label(body, "", tok.ink_faint, 8.625);
        rec.warning->Hide();
        rec.wrap = W - 130;
        auto *line = new wxBoxSizer(wxHORIZONTAL);
        line->AddSpacer(130);
        line->Add(rec.warning, 1);
        form->Add(line, 0, wxEXPAND | wxBOTTOM, 2);
    }
    if (f->remark && f->remark[0]) {
        auto *line = new wxBoxSizer(wxHORIZONTAL);
        line->AddSpacer(130);
        line->Add(cfm_wrapped(body, cfm_str(f->remark), tok.ink_faint, W - 130, 8.625), 1);
        form->Add(line, 0, wxEXPAND | wxBOTTOM, 4);
    }
    ctls.push_back(rec);
    // Shows the model's first reading; typed is false because Build lays the body out afterwards.
    Reads(i, false);
}

void CamPanel::BuildValueLine(wxBoxSizer *form, const scm_field_t *f, int W)
{
    auto *row = new wxBoxSizer(wxHORIZONTAL);
    wxStaticText *label = cfm_label(body, cfm_str(f->label), tok.ink_soft);
    label->SetMinSize(wxSize(130, -1));
    row->Add(label, 0, wxTOP | wxFIXED_MINSIZE, 1);
    auto *column = new wxBoxSizer(wxVERTICAL);
    auto *first = new wxBoxSizer(wxHORIZONTAL);
    wxStaticText *value = cfm_label(body, cfm_str(f->value), tok.ink);
    first->Add(value, 0, wxALIGN_CENTER_VERTICAL);
    wxStaticText *detail = nullptr;
    if (f->unit && f->unit[0]) {
        detail = cfm_label(body, cfm_str(f->unit), tok.ink_soft, 9);
        first->Add(detail, 0, wxALIGN_CENTER_VERTICAL | wxLEFT, 5);
    }
    // A is the width right of the label column, V the value's width and D the detail's width with
    // its 5 px gap.
    int A = W - 130, V = value->GetBestSize().x, D = detail ? detail->GetBestSize().x + 5 : 0;
    CamTag *under = nullptr;
    if (f->origin_tag && f->origin_tag[0]) {
        auto *tag = new CamTag(body, frame, f->origin, cfm_str(f->origin_tag), cfm_str(f->origin_tip));
        int G = tag->GetMinSize().x;
        // The tag stays on the value's line if everything fits in A; otherwise it goes on a line
        // of its own beneath.
        if (V + D + G + 6 <= A) first->Add(tag, 0, wxALIGN_CENTER_VERTICAL | wxLEFT, 6);
        else under = tag;
    }
    // A detail that pushes past A is wrapped to what is left beside the value, but never narrower
    // than 40 px.
    if (detail && V + D > A) wrap_words(detail, std::max(40, A - V - 5));
    column->Add(first, 0);
    if (under) column->Add(under, 0, wxTOP, 2);
    if (f->remark && f->remark[0]) column->Add(cfm_wrapped(body, cfm_str(f->remark), tok.ink_faint, A, 8.625), 0, wxTOP, 1);
    row->Add(column, 1);
    form->Add(row, 0, wxEXPAND | wxTOP | wxBOTTOM, 4);
}

// The text before the first full stop reads as the number n.
static bool cfm_leads(const wxString &t, long *n)
{
    // No full stop, or one at the start, fails; "1. Cut" gives 1, "12.5 mm" gives 12, and "x. y"
    // fails because "x" is no number.
    int dot = t.Find('.');
    if (dot <= 0) return false;
    return t.Left(dot).ToLong(n);
}

void CamPanel::BuildBox(wxBoxSizer *form, const scm_field_t *f, int W)
{
    // Origin 5 draws the box in warning colours.
    bool caution = f->origin == 5;
    auto *box = new wxPanel(body, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxBORDER_SIMPLE);
    box->SetBackgroundColour(caution ? tok.warn_ground : tok.raised);
    wxColour ink = caution ? tok.warn : tok.ink;
    auto *in = new wxBoxSizer(wxVERTICAL);
    auto *title = new wxBoxSizer(wxHORIZONTAL);
    const char *icon = f->icon && f->icon[0] ? f->icon : "info";
    title->Add(new wxStaticBitmap(box, wxID_ANY, icon_bundle(icon, ink, 14, false)), 0, wxALIGN_CENTER_VERTICAL | wxRIGHT, 6);
    title->Add(cfm_label(box, cfm_str(f->label), ink, 9, true), 0, wxALIGN_CENTER_VERTICAL);
    in->Add(title, 0, wxLEFT | wxRIGHT | wxTOP, 10);
    wxString value = cfm_str(f->value);
    wxArrayString lines = wxSplit(value, '\n', 0);
    long number = 0;
    // A tab anywhere makes a two-column table, name before the first tab; text starting "1." makes
    // a numbered list split at the first space; anything else is one paragraph.
    if (value.Find('\t') != wxNOT_FOUND) {
        auto *grid = new wxFlexGridSizer(2, 3, 10);
        grid->AddGrowableCol(1);
        for (const wxString &l : lines) {
            grid->Add(cfm_label(box, l.BeforeFirst('\t'), tok.ink_soft));
            grid->Add(cfm_wrapped(box, l.AfterFirst('\t'), tok.ink, W - 92), 1, wxEXPAND);
        }
        in->Add(grid, 0, wxEXPAND | wxALL, 10);
    } else if (cfm_leads(value, &number) && number == 1) {
        auto *grid = new wxFlexGridSizer(2, 3, 4);
        grid->AddGrowableCol(1);
        for (const wxString &l : lines) {
            grid->Add(cfm_label(box, l.BeforeFirst(' '), tok.ink));
            grid->Add(cfm_wrapped(box, l.AfterFirst(' '), tok.ink, W - 50), 1, wxEXPAND);
        }
        in->Add(grid, 0, wxEXPAND | wxALL, 10);
    } else {
        in->Add(cfm_wrapped(box, value, tok.ink_soft, W - 22), 0, wxALL, 10);
    }
    box->SetSizer(in);
    // number stays 0 unless the text starts with a number, so a box with a tab is named "table"
    // whatever its first line reads.
    box->SetName(value.Find('\t') != wxNOT_FOUND ? "table" : number == 1 ? "list" : "paragraph");
    form->Add(box, 0, wxEXPAND | wxTOP | wxBOTTOM, 6);
}

void CamPanel::BuildTurns(wxBoxSizer *form, int i, const scm_field_t *f, int W)
{
    auto *row = new wxBoxSizer(wxHORIZONTAL);
    wxStaticText *label = cfm_label(body, cfm_str(f->label), tok.ink_soft);
    label->SetMinSize(wxSize(130, -1));
    row->Add(label, 0, wxALIGN_CENTER_VERTICAL | wxFIXED_MINSIZE);
    // The value is the list of allowed angles, e.g. "0,180" presses the 0° and 180° buttons.
    wxArrayString allowed = wxSplit(cfm_str(f->value), ',', 0);
    static const char *const nums[4] = {"0", "90", "180", "270"};
    for (int k = 0; k < 4; k++) {
        auto *t = new wxToggleButton(body, wxID_ANY, U(nums[k]) + U("°"), wxDefaultPosition, wxSize(44, -1));
        t->SetName(nums[k]);
        t->SetValue(allowed.Index(U(nums[k])) != wxNOT_FOUND);
        t->Bind(wxEVT_TOGGLEBUTTON, [this, i, k, t](wxCommandEvent &) {
            // When the model refuses the change the button is put back, so it always shows what
            // the model holds.
            if (!cam_scm.choose(i, k)) t->SetValue(!t->GetValue());
            cam_update(frame, false);
        });
        row->Add(t, 0, wxRIGHT, 4);
    }
    form->Add(row, 0, wxEXPAND | wxTOP | wxBOTTOM, 4);
    if (f->remark && f->remark[0]) {
        auto *line = new wxBoxSizer(wxHORIZONTAL);
        line->AddSpacer(130);
        line->Add(cfm_wrapped(body, cfm_str(f->remark), tok.ink_faint, W - 130, 8.625), 1);
        form->Add(line, 0, wxEXPAND | wxBOTTOM, 4);
    }
}

void CamPanel::BuildParts(wxBoxSizer *form, const scm_field_t *f)
{
    form->Add(cfm_label(body, cfm_str(f->label), tok.ink_soft), 0, wxTOP, 4);
    auto *card = new wxPanel(body, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxBORDER_SIMPLE);
    card->SetBackgroundColour(tok.panel);
    auto *grid = new wxFlexGridSizer(4, 4, 10);
    grid->AddGrowableCol(0);
    for (const wxString &h : {T("camparts", "Part"), T("camparts", "Count"), T("camparts", "Placed"), T("camparts", "Turns")})
        grid->Add(cfm_label(card, h, tok.ink_faint), 0, wxALIGN_CENTER_VERTICAL);
    wxFont mono(wxFontInfo(8.625).Family(wxFONTFAMILY_TELETYPE));
    wxArrayString lines = wxSplit(cfm_str(f->value), '\n', 0);
    int r = 0;
    for (const wxString &l : lines) {
        wxArrayString items = wxSplit(l, '\t', 0);
        // A line with fewer than four tab-separated items is skipped and does not advance the part
        // number, so parts are counted only among complete lines.
        if (items.size() < 4) continue;
        grid->Add(cfm_label(card, items[0], tok.ink), 0, wxALIGN_CENTER_VERTICAL);
        auto *count = new wxTextCtrl(card, wxID_ANY, items[1], wxDefaultPosition, wxSize(40, -1));
        int part = r;
        count->Bind(wxEVT_TEXT, [part, count](wxCommandEvent &) { cam_scm.part_count(part, count->GetValue().utf8_str()); });
        grid->Add(count, 0, wxALIGN_CENTER_VERTICAL);
        auto *placed = cfm_label(card, items[2], tok.ink);
        placed->SetFont(mono);
        grid->Add(placed, 0, wxALIGN_CENTER_VERTICAL);
        wxString turns = items[3];
        // A turns cell starting with "!" is drawn bold in warning ink, without the "!".
        bool mark = turns.StartsWith("!");
        wxFont tf(wxFontInfo(9).Family(wxFONTFAMILY_TELETYPE).Bold(mark));
        auto *t = cfm_label(card, mark ? turns.Mid(1) : turns, mark ? tok.warn : tok.ink);
        t->SetFont(tf);
        t->SetName("turns");
        grid->Add(t, 0, wxALIGN_CENTER_VERTICAL);
        Ctl rec;
        // The count box is recorded with field -1 so Reads never touches it; its key "parts#" plus
        // the part number lets Build put focus back after a rebuild.
        rec.field = -1;
        rec.control = rec.edit = count;
        rec.key = "parts#" + std::to_string(r);
        ctls.push_back(rec);
        r++;
    }
    auto *in = new wxBoxSizer(wxVERTICAL);
    in->Add(grid, 1, wxEXPAND | wxALL, 8);
    card->SetSizer(in);
    form->Add(card, 0, wxEXPAND | wxTOP | wxBOTTOM, 4);
}

void CamPanel::BuildFit(wxBoxSizer *form, const scm_field_t *f, int W)
{
    // Origin 6 is the failed fit: red ground and a red stripe; otherwise the stripe is warning ink
    // for origin 5 and accent ink for the rest.
    bool failed = f->origin == 6;
    auto *card = new wxPanel(body, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxBORDER_SIMPLE);
    card->SetBackgroundColour(failed ? tok.bad_ground : tok.raised);
    auto *row = new wxBoxSizer(wxHORIZONTAL);
    auto *stripe = new wxPanel(card, wxID_ANY, wxDefaultPosition, wxSize(3, -1));
    stripe->SetBackgroundColour(failed ? tok.bad : f->origin == 5 ? tok.warn : tok.accent);
    row->Add(stripe, 0, wxEXPAND);
    auto *col = new wxBoxSizer(wxVERTICAL);
    wxArrayString lines = wxSplit(cfm_str(f->value), '\n', 0);
    if (failed) {
        col->Add(cfm_wrapped(card, cfm_str(f->label), tok.bad, W - 23, 9, true), 0, wxBOTTOM, 2);
        for (const wxString &l : lines) {
            long n = 0;
            // A line such as "2. Move the part" is shown as a step, its number apart and the rest
            // wrapped beside it; other lines are wrapped whole.
            if (cfm_leads(l, &n) && n > 0 && l.Find(". ") != wxNOT_FOUND) {
                auto *step = new wxBoxSizer(wxHORIZONTAL);
                step->Add(cfm_label(card, l.BeforeFirst(' '), tok.ink), 0, wxRIGHT, 4);
                step->Add(cfm_wrapped(card, l.AfterFirst(' '), tok.ink, W - 41), 1);
                col->Add(step, 0, wxTOP, 2);
            } else {
                col->Add(cfm_wrapped(card, l, tok.ink, W - 23), 0, wxTOP, 2);
            }
        }
    } else {
        auto *grid = new wxFlexGridSizer(2, 2, 6);
        grid->AddGrowableCol(1);
        for (size_t k = 0; k < lines.size(); k++) {
            wxStaticText *name = cfm_label(card, lines[k].BeforeFirst('\t'), tok.ink_faint);
            name->SetMinSize(wxSize(56, -1));
            grid->Add(name, 0, wxFIXED_MINSIZE);
            wxString value = lines[k].AfterFirst('\t');
            auto *cell = new wxBoxSizer(wxHORIZONTAL);
            // Character 31 splits a value into a bold fixed-width lead and the wrapped rest; the
            // rest's width leaves room for the lead, but is never below 80 px.
            int sep = value.Find(wxUniChar(31));
            int first_w = 0;
            if (sep != wxNOT_FOUND) {
                wxStaticText *m = cfm_label(card, value.Left(sep), tok.ink);
                m->SetFont(mono_font(card, 9, true));
                first_w = m->GetBestSize().x;
                cell->Add(m, 0, wxRIGHT, 4);
                value = value.Mid(sep + 1);
            }
            cell->Add(cfm_wrapped(card, value, tok.ink, std::max(80, W - 85 - first_w)), 0);
            // Only the last line of the grid gets the tag and the remark.
            if (k + 1 == lines.size()) {
                if (f->mark != 0 && f->origin_tag && f->origin_tag[0])
                    cell->Add(new CamTag(card, frame, f->mark > 0 ? 1001 : 1002, cfm_str(f->origin_tag), wxString()), 0,
                              wxLEFT, 6);
                if (f->remark && f->remark[0]) cell->Add(cfm_label(card, cfm_str(f->remark), tok.ink_faint, 8.625), 0, wxLEFT, 6);
            }
            grid->Add(cell, 1, wxEXPAND);
        }
        col->Add(grid, 0, wxEXPAND);
    }
    row->Add(col, 1, wxEXPAND | wxALL, 8);
    card->SetSizer(row);
    form->Add(card, 0, wxEXPAND | wxTOP | wxBOTTOM, 4);
}

void CamPanel::Browse(int i, wxTextCtrl *edit)
{
    studio_vars *vars = studio_vars_of(frame);
    // A self-test never opens the file dialog.
    if (vars && vars->self_test) return;
    wxFileDialog dialog(this, T("cam", "SVG file"), "", "", "SVG (*.svg)|*.svg|*|*", wxFD_OPEN | wxFD_FILE_MUST_EXIST);
    if (dialog.ShowModal() != wxID_OK) return;
    // ChangeValue sends no text event, so the model is given the path directly.
    edit->ChangeValue(dialog.GetPath());
    cam_scm.set(i, dialog.GetPath().utf8_str());
}

void CamPanel::Reads(int field, bool typed)
{
    bool changed = false;
    for (Ctl &c : ctls) {
        // Only the edits of this field that have a reading or a warning line are refreshed.
        if (c.field != field || !c.edit || (!c.reading && !c.warning)) continue;
        wxString text = c.edit->GetValue();
        wxString why = cfm_str(cam_scm.why(field, text.utf8_str()));
        // The model's refusal wins: the reading is asked for only when there is no refusal.
        wxString reads = why.empty() ? cfm_str(cam_scm.reads(field, text.utf8_str())) : wxString();
        // Changes a label only when its text or visibility differs, and notes those changes, since
        // only they need a new layout.
        auto put = [&changed](wxStaticText *s, const wxString &t, const wxColour &ink, bool show) {
            if (!s) return;
            if (s->GetLabel() != t) s->SetLabel(t), changed = true;
            if (s->GetForegroundColour() != ink) s->SetForegroundColour(ink);
            if (s->IsShown() != show) s->Show(show), changed = true;
        };
        // The "points" field uses its warning line for both: the refusal in bad ink, or else the
        // reading in faint ink, hidden when both are empty.
        if (c.key == "points") {
            put(c.warning, why.empty() ? reads : why, why.empty() ? tok.ink_faint : tok.bad, !(why.empty() && reads.empty()));
            put(c.reading, "", tok.ink_faint, false);
        } else {
            put(c.reading, reads, tok.ink_faint, !reads.empty());
            wxString line = c.wrap > 0 && !why.empty() ? wrap_lines(c.warning ? static_cast<wxWindow *>(c.warning) : body, why, c.wrap) : why;
            put(c.warning, line, why.empty() ? tok.ink_faint : tok.bad, !why.empty());
        }
        // A refused text turns the edit's ground to bad_ground; an accepted one goes back to the
        // system window colour.
        wxColour ground = why.empty() ? wxSystemSettings::GetColour(wxSYS_COLOUR_WINDOW) : tok.bad_ground;
        if (c.edit->GetBackgroundColour() != ground) {
            c.edit->SetBackgroundColour(ground);
            c.edit->Refresh();
        }
    }
    // Layout follows only a typed change that altered a label's text or visibility; Build does its
    // own layout.
    if (changed && typed) {
        body->Layout();
        body->FitInside();
    }
}
