// The set-up page: building the seven cards once, and the one refresh pass that keeps them in step
// with the models.
#include "pages/setup_panel.h"

#include <wx/button.h>
#include <wx/choice.h>
#include <wx/panel.h>
#include <wx/sizer.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

#include "foundation/i18n.h"
#include "foundation/loc.h"
#include "pages/help_window.h"
#include "pages/mat_combo.h"
#include "pages/probe_panel.h"
#include "pages/setup_widgets.h"
#include "stock/tool_std.h"
#include "studio/studio.h"
#include "studio/studio_info.h"
#include "studio_setup/studio_setup.h"
#include "widgets/fonts.h"
#include "widgets/studio_port.h"
#include "widgets/text.h"
#include "widgets/tokens.h"

// One help topic per card; the empty topic for card 4 means that card gets no help key.
static const char *const help_topics[7] = {"setup.power", "setup.home", "setup.blank", "setup.tools", "", "program.list",
                                           "run.panel"};

// Only marked here, and translated where used (Card, Relabel), so a language change picks up the
// new text.
static const char *const hint_text_src =
    i18n_mark("setup", "The arrow keys and Page Up / Page Down jog too, unless a field has the keyboard; with Shift the "
                       "jog goes on until the key comes up");

// Selects the entry only when it is valid and differs, so that an idle refresh fires nothing.
static bool choose(wxChoice *c, int i)
{
    if (!c || i < 0 || i >= (int)c->GetCount() || c->GetSelection() == i) return false;
    c->SetSelection(i);
    return true;
}

static wxString trimmed(const char *text)
{
    // Only trailing whitespace is removed.
    wxString s = U(text);
    s.Trim(true);
    return s;
}

// The power key's command: power on before any snapshot, else the E-stop, the main switch, power on.
static int power_cmd(void)
{
    const bridge_state_t *s = sm_state();
    if (!s) return 1;
    if (s->estop_button) return 2;
    return s->mains ? 1 : 0;
}

// The tool setter's key: measure the reference tool until that is done, then set the offset.
static int setter_cmd(void)
{
    const bridge_state_t *s = sm_state();
    return s && s->job.macro.ref ? 22 : 21;
}

SetupPanel::SetupPanel(wxWindow *parent, StudioFrame *main)
    : wxScrolledWindow(parent, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxVSCROLL | wxBORDER_NONE, "panel"),
      frame(main)
{
    // Scrolls vertically in 16 px units; the width never goes below 380.
    SetMinSize(wxSize(380, -1));
    SetScrollRate(0, 16);
    SetBackgroundColour(tok.ground);
    // Skip keeps the default sizing. Wrapped texts depend on width, so only a width change
    // schedules a relayout, deferred with CallAfter until the resize has settled; height changes
    // are ignored.
    Bind(wxEVT_SIZE, [this](wxSizeEvent &e) {
        e.Skip();
        int w = GetClientSize().x;
        if (w != client_w) {
            client_w = w;
            CallAfter([this] { Relayout(); });
        }
    });
    auto *box = new wxBoxSizer(wxVERTICAL);
    // All seven cards are built once and start hidden; Sync shows exactly one.
    for (int k = 0; k < 7; k++) {
        cards[k] = Card(k);
        cards[k]->Hide();
        box->Add(cards[k], 0, wxEXPAND);
    }
    SetSizer(box);
    // Runs after the cards exist, because Keys registers the rows it sizes.
    RowHeights();
    // The choices must be filled before Sync(true), whose Fill selects entries in them.
    Lists();
    Sync(true);
}

SetupPanel::~SetupPanel() = default;

bool SetupPanel::Selfie() const
{
    // The self-test flag makes the actions skip file dialogs.
    studio_vars *v = studio_vars_of(frame);
    return v && v->self_test;
}

wxSize SetupPanel::GetBestVirtualSize() const
{
    wxSize s = wxScrolledWindow::GetBestVirtualSize();
    // Pinning the virtual width to the client width keeps the page from ever scrolling sideways;
    // only height grows.
    s.x = GetClientSize().x;
    return s;
}

void SetupPanel::RowHeights()
{
    for (KeyRow *r : rows) {
        // Lines = ceil(items / cols), with cols of 0 treated as 1. Height = lines × (button + 8) −
        // 8: 5 keys in 2 columns with a 32 px button give 3 lines, 3×40−8 = 112 px.
        int n = (int)r->items.size(), lines = (n + r->cols - 1) / (r->cols > 0 ? r->cols : 1);
        r->SetMinSize(wxSize(-1, lines > 0 ? lines * (sz.button + 8) - 8 : 0));
    }
}

KeyRow &SetupPanel::Keys(wxPanel *card, wxSizer *sizer, int cols, bool primary)
{
    // Registering the row lets RowHeights size it and Sync update its keys. The 40 px minimum
    // holds until RowHeights runs.
    auto *r = new KeyRow(card, frame, cols, primary);
    r->SetMinSize(wxSize(-1, 40));
    sizer->Add(r, 0, wxEXPAND | wxBOTTOM, 8);
    rows.push_back(r);
    return *r;
}

TextBlock *SetupPanel::Text(wxPanel *card, wxSizer *sizer)
{
    // The block receives a callback that relays out the page, and is listed so that Colours can
    // re-measure it.
    auto *b = new TextBlock(card, frame, [this] { Relayout(); });
    b->SetMinSize(wxSize(-1, 1));
    sizer->Add(b, 0, wxEXPAND | wxTOP | wxBOTTOM, 6);
    blocks.push_back(b);
    return b;
}

wxStaticText *SetupPanel::Head(wxPanel *card, wxSizer *sizer, std::function<wxString()> text)
{
    auto *h = new wxStaticText(card, wxID_ANY, text().Upper());
    h->SetFont(ui_font(h, 8.5, true));
    h->SetForegroundColour(tok.ink_faint);
    sizer->Add(h, 0, wxTOP | wxBOTTOM, 8);
    // The text function is kept so that Relabel can recompute the upper-cased heading in a new
    // language.
    heads.emplace_back(h, std::move(text));
    return h;
}

wxStaticText *SetupPanel::Label(wxWindow *parent, const wxString &text)
{
    auto *l = new wxStaticText(parent, wxID_ANY, text);
    l->SetFont(ui_font(l, sz.text_pt - 0.5, false));
    l->SetForegroundColour(tok.ink_soft);
    return l;
}

// A label's top margin that centres it on the control alone, not on the control with its note.
static int label_top(wxWindow *label, wxWindow *control)
{
    // Half the difference between control height and text height. A 28 px control with 16 px text
    // gives a 6 px margin; a difference under 2 gives 0.
    int d = control->GetBestSize().y - label->GetCharHeight();
    return d < 2 ? 0 : d / 2;
}

void SetupPanel::Field(wxPanel *card, int i)
{
    // Label, text control and a hidden note under it fill two cells of the shared grid, so every
    // field lines up with the shape, material and fixture rows.
    field_labels[i] = Label(card, wxString());
    auto *col = new wxBoxSizer(wxVERTICAL);
    fields[i] = new wxTextCtrl(card, wxID_ANY);
    notes[i] = new wxStaticText(card, wxID_ANY, wxString());
    notes[i]->SetFont(ui_font(notes[i], 8.625, false));
    notes[i]->Hide();
    col->Add(fields[i], 0, wxEXPAND);
    col->Add(notes[i], 0, wxEXPAND | wxTOP, 2);
    grid->Add(field_labels[i], 0, wxTOP, label_top(field_labels[i], fields[i]));
    grid->Add(col, 1, wxEXPAND);
    // Fires on every edit. Fill writes with ChangeValue, which raises no event, so model refreshes
    // are not echoed back into the model.
    fields[i]->Bind(wxEVT_TEXT, [this, i](wxCommandEvent &) { OnField(i, fields[i]->GetValue()); });
}

wxPanel *SetupPanel::Card(int k)
{
    auto *card = new wxPanel(this, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxTAB_TRAVERSAL | wxBORDER_NONE);
    card->SetBackgroundColour(tok.ground);
    auto *s = new wxBoxSizer(wxVERTICAL);
    auto *title_row = new wxBoxSizer(wxHORIZONTAL);
    // Card 2's title comes from the set-up model and is kept current by Fill; the others use step
    // names.
    titles[k] = new wxStaticText(card, wxID_ANY, k == 2 ? U(ss_panel()->title) : U(sm_step_name(k)));
    titles[k]->SetFont(ui_font(titles[k], 13, true));
    titles[k]->SetForegroundColour(tok.ink);
    title_row->Add(titles[k], 1, wxALIGN_CENTER_VERTICAL);
    // Each card's title row holds the title and, when the card has a help topic, a help key beside
    // it.
    if (*help_topics[k]) title_row->Add(help_key(card, frame, help_topics[k]), 0, wxALIGN_CENTER_VERTICAL | wxLEFT, 8);
    s->Add(title_row, 0, wxEXPAND | wxBOTTOM, 12);

    // The three closures call the command function on each use, so a key built from power_cmd or
    // setter_cmd changes command as the machine state changes.
    auto cmd_key = [this](std::function<int()> c) {
        return std::make_tuple([c] { return U(sm_cmd_label(c())); }, [c] { return sm_cmd_enabled(c()); },
                               [this, c] { studio_command(frame, c()); });
    };
    switch (k) {
    case 0: {
        auto [l, e, a] = cmd_key(power_cmd);
        Keys(card, s, 1, true).Own(l, e, a);
        Keys(card, s, 2, false).Cmd(0).Cmd(1).Cmd(3).Cmd(5);
        power_text = Text(card, s);
        break;
    }
    case 1:
        Keys(card, s, 1, true).Cmd(4);
        Keys(card, s, 2, false).Cmd(5).Cmd(3);
        home_text = Text(card, s);
        break;
    case 2: {
        // Two columns with the control column growing. Rows go: shape, material, fields 0-2,
        // fixture, fields 3-6.
        grid = new wxFlexGridSizer(2, 8, 10);
        grid->AddGrowableCol(1);
        row_labels[0] = Label(card, U(ss_label(0)));
        shape = new wxChoice(card, wxID_ANY);
        shape->SetMinSize(wxSize(80, -1));
        shape->Bind(wxEVT_CHOICE, [this](wxCommandEvent &e) { OnShape(e.GetSelection()); });
        grid->Add(row_labels[0], 0, wxALIGN_CENTER_VERTICAL);
        grid->Add(shape, 1, wxEXPAND);

        row_labels[1] = Label(card, U(ss_label(1)));
        material = new MatCombo(card);
        material->SetMinSize(wxSize(80, -1));
        // Any change in the material combo triggers a forced refresh.
        material->changed = [this] { Sync(true); };
        mat_note = new wxStaticText(card, wxID_ANY, wxString());
        mat_note->SetFont(ui_font(mat_note, 8.625, false));
        mat_note->SetForegroundColour(tok.ink_faint);
        mat_note->SetMinSize(wxSize(40, -1));
        auto *mcol = new wxBoxSizer(wxVERTICAL);
        mcol->Add(material, 0, wxEXPAND);
        mcol->Add(mat_note, 0, wxEXPAND | wxTOP, 3);
        grid->Add(row_labels[1], 0, wxTOP, label_top(row_labels[1], material));
        grid->Add(mcol, 1, wxEXPAND);

        for (int i = 0; i < 3; i++) Field(card, i);
        row_labels[2] = Label(card, U(ss_label(2)));
        fixture = new wxChoice(card, wxID_ANY);
        fixture->SetMinSize(wxSize(80, -1));
        fixture->Bind(wxEVT_CHOICE, [](wxCommandEvent &e) { ss_set_fixture(e.GetSelection()); });
        grid->Add(row_labels[2], 0, wxALIGN_CENTER_VERTICAL);
        grid->Add(fixture, 1, wxEXPAND);
        for (int i = 3; i < 7; i++) Field(card, i);
        s->Add(grid, 0, wxEXPAND | wxBOTTOM, 14);

        work_text = Text(card, s);
        auto button = [](int j) {
            return std::make_tuple([j] { return U(ss_button_label(j)); }, [j] { return ss_panel()->buttons[j]; });
        };
        {
            // Button 0 is the wide primary key; buttons 1-4 sit two per row below it, and the file
            // buttons 5-7 three per row.
            auto [l, e] = button(0);
            Keys(card, s, 1, true).Own(l, e, [this] {
                ss_run(0);
                Sync(true);
            });
        }
        KeyRow &moves = Keys(card, s, 2, false);
        for (int j = 1; j <= 4; j++) {
            auto [l, e] = button(j);
            moves.Own(l, e, [this, j] { OnButton(j); });
        }
        KeyRow &files = Keys(card, s, 3, false);
        for (int j = 5; j <= 7; j++) {
            auto [l, e] = button(j);
            files.Own(l, e, [this, j] { OnButton(j); });
        }
        // These rows and the part heading are kept as members because Levels shows or hides them
        // by user level.
        arrange_row = &Keys(card, s, 1, false);
        arrange_row->Own([] { return U(ss_label(9)); }, {}, [this] { studio_command(frame, 111); },
                         [] { return ss_arranging(); });
        part_head = Head(card, s, [] { return U(ss_label(6)); });
        part_row = &Keys(card, s, 2, false);
        part_row->Own([] { return U(ss_label(7)); }, {}, [this] { OnPart(false); });
        part_row->Own([] { return U(ss_label(8)); }, {}, [this] { OnPart(true); });
        break;
    }
    case 3: {
        auto *row = new wxBoxSizer(wxHORIZONTAL);
        row_labels[3] = Label(card, U(ss_label(3)));
        tools = new wxChoice(card, wxID_ANY);
        tools->SetMinSize(wxSize(80, -1));
        row->Add(row_labels[3], 0, wxALIGN_CENTER_VERTICAL | wxRIGHT, 10);
        row->Add(tools, 1);
        s->Add(row, 0, wxEXPAND | wxBOTTOM, 8);
        // The change key follows the model's can_set_up flag, not the chooser's selection.
        Keys(card, s, 1, false).Own([] { return U(ss_label(5)); }, [] { return ss_panel()->can_set_up; },
                                    [this] { OnToolChange(); });
        Head(card, s, [] { return T("panel", "Tool setter"); });
        auto [l, e, a] = cmd_key(setter_cmd);
        Keys(card, s, 1, true).Own(l, e, a);
        Keys(card, s, 2, false).Cmd(21).Cmd(22);
        tool_text = Text(card, s);
        break;
    }
    case 4: {
        pos = new PosBlock(card, frame);
        pos->SetMinSize(wxSize(-1, 96));
        s->Add(pos, 0, wxEXPAND | wxBOTTOM, 12);
        Head(card, s, [] { return T("panel", "Manual"); });
        KeyRow &steps = Keys(card, s, 5, false);
        for (int c = 35; c <= 39; c++) steps.Cmd(c);
        KeyRow &jogs = Keys(card, s, 2, false);
        for (int c = 28; c <= 33; c++) jogs.Cmd(c);
        Head(card, s, [] { return T("panel", "Work zero"); });
        Keys(card, s, 1, true).Cmd(19);
        Keys(card, s, 2, false).Cmd(16).Cmd(17).Cmd(18).Cmd(20);
        hint_text = Text(card, s);
        // Set once here rather than by Sync; Relabel sets it again on a language change.
        hint_text->text = T("setup", hint_text_src);
        // The probe panel relays out this page through its callback.
        probe = probe_panel_new(card, frame, [this] { Relayout(); });
        s->Add(probe, 0, wxEXPAND | wxTOP, 12);
        break;
    }
    case 5:
        Keys(card, s, 1, true).Cmd(64);
        Keys(card, s, 2, false).Cmd(65).Cmd(67).Own([] { return U(sm_workspace_name(2)) + " →"; }, {},
                                                    [this] { studio_command(frame, 128); });
        program_text = Text(card, s);
        break;
    case 6:
        Keys(card, s, 1, true).Cmd(68);
        Keys(card, s, 2, false).Cmd(71).Own([] { return U(sm_workspace_name(3)) + " →"; }, {},
                                            [this] { studio_command(frame, 129); });
        cut_text = Text(card, s);
        break;
    }
    auto *outer = new wxBoxSizer(wxVERTICAL);
    // Gives each card a 16 px margin on every side.
    outer->Add(s, 1, wxEXPAND | wxALL, 16);
    card->SetSizer(outer);
    return card;
}

void SetupPanel::Lists()
{
    shape->Clear();
    // Fixed counts: six shapes, eight fixtures.
    for (int i = 0; i < 6; i++) shape->Append(U(ss_shape_name(i)));
    material->Lists();
    mat_note->SetLabel(U(ss_material_note()));
    int w = material->GetSize().x;
    // The material note wraps at no less than 160 px while the combo is still narrow.
    wrap_words(mat_note, w < 160 ? 160 : w);
    fixture->Clear();
    for (int i = 0; i < 8; i++) fixture->Append(U(ss_fixture_name(i)));
    // -1 makes the next Relayout rewrap the material note whatever the combo width.
    note_w = -1;
    tools->Clear();
    tool_map.clear();
    bool inch = q_sizes_inch();
    // Two passes put standard tools matching the current inch setting first, then the rest. With
    // tools 0 and 1 metric and 2 inch, inch mode lists 2, 0, 1, and tool_map is {2, 0, 1}.
    for (int pass = 0; pass < 2; pass++)
        for (int i = 0; i < ss_tools(); i++) {
            bool first = i < TOOL_STD_COUNT && tool_std[i].inch == inch;
            if (first != (pass == 0)) continue;
            tools->Append(U(ss_tool_name(i)));
            tool_map.push_back(i);
        }
    // -2 differs from every model value including -1, so the next Fill always reselects the tool.
    tool_seen = -2;
}

void SetupPanel::SetText(TextBlock *b, const wxString &text, bool warn)
{
    // Unchanged text and warning make this a no-op, so touched counts only real changes.
    if (!b || (b->text == text && b->warn == warn)) return;
    b->text = text;
    b->warn = warn;
    touched++;
    b->Measure();
    b->Refresh(false);
}

bool SetupPanel::Below(int i)
{
    const ss_panel_t *p = ss_panel();
    const char *why = ss_field_why(i);
    bool complaint = why && *why;
    // A complaint from ss_field_why takes the place of the field's reading and is drawn in the
    // warning ink.
    wxString text = U(complaint ? why : ss_field_reads(i));
    bool shown_field = p->fields[i].shown;
    // The note shows only under a shown field, and only with text.
    bool visible = shown_field && !text.empty();
    wxStaticText *n = notes[i];
    bool was = n->IsShown(), changed = false;
    int w = fields[i]->GetSize().x;
    // Wraps to the field's width once the field has a width.
    wxString wrapped = w >= 1 ? wrap_lines(n, text, w) : text;
    if (n->GetLabel() != wrapped) {
        n->SetLabel(wrapped);
        touched++;
        // Rewrapped text counts as a layout change only when the note is visible.
        changed = visible;
    }
    wxColour ink = complaint ? tok.bad : tok.ink_faint;
    if (n->GetForegroundColour() != ink) n->SetForegroundColour(ink);
    if (was != visible) {
        n->Show(visible);
        touched++;
        changed = true;
    }
    // Tinted only for a complaint on a shown field. The cached tint (-1 at start) makes the first
    // pass always set the background.
    int t = complaint && shown_field ? 1 : 0;
    if (tint[i] != t) {
        tint[i] = t;
        fields[i]->SetBackgroundColour(t ? tok.bad_ground : fields[i]->GetDefaultAttributes().colBg);
        fields[i]->Refresh();
    }
    return changed;
}

void SetupPanel::Fill()
{
    // Fill copies the set-up model into the controls. Each control is written only when it
    // differs, so an idle pass changes nothing; labels or visibility that move trigger one
    // relayout at the end.
    const ss_panel_t *p = ss_panel();
    bool layout = false;
    wxString title = U(p->title);
    if (titles[2]->GetLabel() != title) titles[2]->SetLabel(title), touched++, layout = true;
    if (choose(shape, p->shape)) touched++;
    if (choose(fixture, p->fixture)) touched++;
    wxWindow *focus = wxWindow::FindFocus();
    // While the user types in the material combo, or while a search has a hit, the model's
    // material is not pushed back into it. An active search without a hit is cleared.
    bool in_chooser = focus && (focus == material || focus == material->GetTextCtrl());
    if (!in_chooser && !(material->search && material->hit >= 0) && (material->shown != p->material || material->search)) {
        material->Show_(p->material);
        touched++;
    }
    for (int i = 0; i < 7; i++) {
        const ss_field_t &f = p->fields[i];
        wxString label = U(f.label);
        if (field_labels[i]->GetLabel() != label) field_labels[i]->SetLabel(label), touched++, layout = true;
        wxString value = U(f.text);
        // A focused field keeps what the user is typing.
        if (fields[i]->GetValue() != value && focus != fields[i]) fields[i]->ChangeValue(value), touched++;
        if (field_labels[i]->IsShown() != f.shown) {
            field_labels[i]->Show(f.shown);
            fields[i]->Show(f.shown);
            touched++;
            layout = true;
        }
        if (Below(i)) layout = true;
        if (fields[i]->IsEnabled() != f.enabled) fields[i]->Enable(f.enabled), touched++;
        // Equality means a mismatch, because editable is the opposite of read_only.
        if (fields[i]->IsEditable() == f.read_only) fields[i]->SetEditable(!f.read_only), touched++;
    }
    SetText(work_text, trimmed(p->info), p->info_warns);
    // The tool chooser follows the model only when the model's tool changed and the chooser lacks
    // focus.
    if (p->tool != tool_seen && wxWindow::FindFocus() != tools) {
        tool_seen = p->tool;
        if (p->tool >= 0) {
            for (size_t k = 0; k < tool_map.size(); k++)
                if (tool_map[k] == p->tool && choose(tools, (int)k)) touched++;
        } else if (tools->GetSelection() == wxNOT_FOUND && tools->GetCount() > 0) {
            tools->SetSelection(0);
            touched++;
        }
    }
    if (layout) Relayout();
}

void SetupPanel::Sync(bool force)
{
    const sm_info_t *inf = sm_info();
    int step = inf->step;
    // When the model's step moves, a user choice equal to the old step is dropped. Step 1 picked
    // by the user, model goes to 2: card 2 shows. Card 4 picked during step 1 stays.
    if (step != step_seen) {
        if (choice == step_seen) choice = -1;
        step_seen = step;
    }
    // With no choice, a step outside 0-6 shows the last card.
    int want = choice >= 0 ? choice : step >= 0 && step <= 6 ? step : 6;
    if (want != shown) {
        // Leaving card 4 tells the probe panel first.
        if (shown == 4 && probe) probe_panel_leave(probe);
        for (int k = 0; k < 7; k++)
            if (k != want && cards[k]->IsShown()) cards[k]->Hide();
        cards[want]->Show();
        shown = want;
        touched++;
        Relayout();
        // A newly shown card starts at the top and forces a full refresh below.
        Scroll(0, 0);
        force = true;
    }
    // A user-level change may show or hide the arrange and part rows.
    if (sm_level() != level_seen) Levels();
    // A language change rebuilds every list before refilling, since the names are translated.
    if (loc_serial() != loc_seen) {
        loc_seen = loc_serial();
        Lists();
        ss_rev = (int)ss_panel()->rev;
        Fill();
        force = true;
    } else if (force) {
        ss_rev = (int)ss_panel()->rev;
        Fill();
    } else {
        // On idle passes Fill runs only when the set-up model's revision moved.
        if ((int)ss_panel()->rev != ss_rev) {
            ss_rev = (int)ss_panel()->rev;
            Fill();
        }
        // An unchanged info revision takes the cheap path: keys, position readout (only if its
        // revision moved) and probe, then return.
        if (inf->rev == info_rev) {
            for (KeyRow *r : rows) r->Update(false);
            if (pos && pos->IsShownOnScreen() && pos->drawn_rev != sm_readouts()->rev) {
                pos->drawn_rev = sm_readouts()->rev;
                pos->Refresh(false);
            }
            if (shown == 4 && probe) probe_panel_sync(probe, false);
            return;
        }
    }
    info_rev = inf->rev;
    SetText(power_text, trimmed(inf->power), inf->power_warn);
    // The info record's position note says which homed axes can no longer be trusted.
    wxString home = trimmed(sm_readouts()->homing);
    // A non-empty position note is appended to the homing text and marks the block as a warning.
    bool note = inf->position[0] != 0;
    if (note) home += "\n" + U(inf->position);
    home.Trim(true);
    SetText(home_text, home, note);
    SetText(tool_text, trimmed(inf->tool), inf->macro_failed);
    SetText(program_text, trimmed(inf->program), false);
    SetText(cut_text, trimmed(inf->cut), inf->cut_warn);
    // Forced passes redraw every key row; otherwise rows decide for themselves.
    for (KeyRow *r : rows) r->Update(force);
    if (pos && (force || (pos->IsShownOnScreen() && pos->drawn_rev != sm_readouts()->rev))) {
        pos->drawn_rev = sm_readouts()->rev;
        pos->Refresh(false);
    }
    if (shown == 4 && probe) probe_panel_sync(probe, force);
}

void SetupPanel::Relayout()
{
    // Nothing to lay out before Sync has shown the first card.
    if (shown < 0) return;
    cards[shown]->Layout();
    Layout();
    FitInside();
    if (shown == 2 && mat_note) {
        int w = material->GetSize().x;
        // The material note is rewrapped only when the combo is at least 41 px wide and its width
        // changed. Its new height needs a second layout pass.
        if (w >= 41 && w != note_w) {
            note_w = w;
            mat_note->SetLabel(U(ss_material_note()));
            wrap_words(mat_note, w);
            cards[shown]->Layout();
            Layout();
            FitInside();
        }
    }
}

void SetupPanel::Levels()
{
    level_seen = sm_level();
    arrange_row->Show(sm_cmd_shown(111));
    // Part loading appears only above user level 2.
    bool parts = level_seen > 2;
    part_head->Show(parts);
    part_row->Show(parts);
    touched++;
    Relayout();
}

void SetupPanel::Relabel()
{
    for (int k = 0; k < 7; k++)
        if (k != 2) titles[k]->SetLabel(U(sm_step_name(k)));
    for (int i = 0; i < 4; i++) row_labels[i]->SetLabel(U(ss_label(i)));
    for (auto &h : heads) h.first->SetLabel(h.second().Upper());
    // The hint is not set by Sync, so it is translated and re-measured here.
    hint_text->text = T("setup", hint_text_src);
    hint_text->Measure();
    hint_text->Refresh(false);
    Lists();
    Sync(true);
    Relayout();
}

void SetupPanel::Colours()
{
    SetBackgroundColour(tok.ground);
    for (int k = 0; k < 7; k++) {
        cards[k]->SetBackgroundColour(tok.ground);
        titles[k]->SetForegroundColour(tok.ink);
    }
    for (auto &h : heads) h.first->SetForegroundColour(tok.ink_faint);
    for (int i = 0; i < 7; i++) field_labels[i]->SetForegroundColour(tok.ink_soft);
    for (int i = 0; i < 4; i++) row_labels[i]->SetForegroundColour(tok.ink_soft);
    mat_note->SetForegroundColour(tok.ink_faint);
    for (int i = 0; i < 7; i++) tint[i] = -1;   // the tint's colours moved with the theme
    RowHeights();
    // Fonts or metrics may follow the theme, so row heights and text blocks are measured again.
    for (TextBlock *b : blocks) b->Measure();
    if (probe) probe_panel_colours(probe);
    Relayout();
    Sync(true);
    Refresh();
}

// Depth first over the shown card: the first shown child whose right edge passes the page.
static bool outside_walk(wxWindow *page, wxWindow *parent, int limit, wxString *out)
{
    for (wxWindow *c : parent->GetChildren()) {
        // Hidden windows and separate top-level windows are not part of the card's layout.
        if (!c->IsShown() || c->IsTopLevel()) continue;
        wxRect r = c->GetScreenRect();
        // Right edge is the last pixel column in page coordinates. With limit 381 (client 380 +
        // 1), a child at x 300 and 83 px wide ends at 382 and reports "1 px past".
        int right = page->ScreenToClient(r.GetTopLeft()).x + r.width - 1;
        if (r.width > 0 && right > limit) {
            wxString label;
            if (auto *t = dynamic_cast<wxStaticText *>(c)) label = t->GetLabel();
            else if (c->IsKindOf(wxCLASSINFO(wxButton))) label = c->GetLabel();
            else label = c->GetClassInfo()->GetClassName();
            *out = wxString::Format("%s (%d px past)", label, right - limit);
            return true;
        }
        if (outside_walk(page, c, limit, out)) return true;
    }
    return false;
}

wxString SetupPanel::TestOutside()
{
    // Lays out first so the positions checked are current.
    if (shown < 0) return wxString();
    cards[shown]->Layout();
    Layout();
    wxString out;
    // Out stays empty when no child passes the edge.
    outside_walk(this, cards[shown], GetClientSize().x + 1, &out);
    return out;
}
