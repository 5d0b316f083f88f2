// The program page: builds the controls, fills the editor model's hooks and hands the model every
// button, key, notification, timer, find-box Enter and menu choice. It computes nothing itself.
#include "editor/program_page.h"

#include <cstdlib>
#include <cstring>

#include <wx/button.h>
#include <wx/filedlg.h>
#include <wx/menu.h>
#include <wx/sizer.h>
#include <wx/stattext.h>
#include <wx/stc/stc.h>
#include <wx/textctrl.h>
#include <wx/treectrl.h>
#include <wx/generic/treectlg.h>
#include <wx/wrapsizer.h>

#include "editor/editor.h"
#include "editor/listing.h"
#include "editor/program_side.h"
#include "studio/sgn.h"
#include "studio_edit/studio_edit.h"
#include "widgets/fonts.h"
#include "widgets/studio_port.h"
#include "widgets/tokens.h"

// The one page the model's hooks reach; the constructor sets it, the destructor clears it, and
// every hook does nothing while it is null.
static ProgramPage *page_ = nullptr;

// Line menu ids are the model's item id plus 6000, for at most 48 items.
enum { PAGE_MENU_BASE = 6000, PAGE_MENU_MAX = 48 };

static int page_popup_default(wxWindow *over, wxMenu &menu, const wxPoint &at)
{
    return over->GetPopupMenuSelectionFromUser(menu, at);
}
// Replaceable so a test can answer the menu itself; the default shows it modally over the window.
int (*program_popup)(wxWindow *over, wxMenu &menu, const wxPoint &at) = page_popup_default;

// ---- the hooks ----------------------------------------------------------------------------------

static long page_sci(void *page, int view, unsigned m, unsigned long w, long l)
{
    // A page pointer other than the live page answers 0, so calls for a destroyed page never reach
    // its controls.
    if (!page_ || page != page_) return 0;
    // View 0 is the editor, any other value the compare view.
    wxStyledTextCtrl *c = view == 0 ? page_->editor : page_->compare;
    return (long)c->SendMsg((int)m, (wxUIntPtr)w, (wxIntPtr)l);
}

static long page_sci_editor(void *page, unsigned m, unsigned long w, long l) { return page_sci(page, 0, m, w, l); }
static long page_sci_compare(void *page, unsigned m, unsigned long w, long l) { return page_sci(page, 1, m, w, l); }
// Pixel sizes are handed back unscaled.
static int page_scale(int px) { return px; }
static void page_log(const char *line) { studio_log(line); }

static void page_start(void)
{
    if (page_) studio_command(page_->frame, 68);
}

static void page_open(void)
{
    if (page_) studio_command(page_->frame, 64);
}

static void page_relayout(void)
{
    if (page_) page_->Relayout();
}

static void page_focus_machine(void)
{
    if (page_) studio_focus_view(page_->frame);
}

static void page_focus_editor(void)
{
    if (!page_) return;
    studio_set_workspace(page_->frame, 2);
    if (page_) page_->editor->SetFocus();
}

static void page_pauses_changed(void)
{
    // Breakpoints changed: both listings are redrawn, skipping either one the frame has not made.
    if (!page_) return;
    for (int k = 0; k < 2; k++)
        if (wxStyledTextCtrl *l = studio_listing(page_->frame, k)) listing_breakpoints(l);
}

static void page_generate(void)
{
    if (page_) studio_generator_open(page_->frame);
}

static void page_status(void)
{
    if (page_) page_->Status();
}

static void page_later(int kind, int ms)
{
    // Only kinds 0 to 2 have a timer; a positive delay starts it once, anything else stops it.
    if (!page_ || kind < 0 || kind > 2) return;
    wxTimer &t = page_->timers[kind];
    if (ms > 0) t.StartOnce(ms);
    else t.Stop();
}

static void page_find_box(int kind, const char *text)
{
    if (page_) page_->ShowFind(kind, text);
}

static void page_menu(int line, int x, int y)
{
    if (page_) page_->LineMenu(line, x, y);
}

static void page_save_file(const char *name)
{
    if (page_) page_->SaveFile(name);
}

static bool page_optimize(const char *, const char *, const char *arguments) { return sgn_optimize(arguments); }
static bool page_tool_busy(void) { return sgn_tool_busy(); }

static int page_tool_progress(char *buf, size_t size)
{
    // A null or empty buffer answers 0 without asking the tool; otherwise the length of what it
    // wrote, never more than size.
    if (!buf || !size) return 0;
    sgn_tool_progress(buf, size);
    return (int)strnlen(buf, size);
}

static void page_tool_cancel(void) { sgn_tool_cancel(); }

sed_hooks_t program_hooks(ProgramPage *p)
{
    // Zeroed first so every hook not set here stays null.
    sed_hooks_t h = {};
    h.page = p;
    h.sci_editor = page_sci_editor;
    h.sci_compare = page_sci_compare;
    h.h_scale = page_scale;
    h.mono_face = "DejaVu Sans Mono";
    h.font_size = 10;
    h.sans_face = "DejaVu Sans";
    h.h_log = page_log;
    h.h_start = page_start;
    h.h_open = page_open;
    h.h_relayout = page_relayout;
    h.h_focus_machine = page_focus_machine;
    h.h_focus_editor = page_focus_editor;
    h.h_pauses_changed = page_pauses_changed;
    h.h_generate = page_generate;
    h.h_status = page_status;
    h.h_later = page_later;
    h.h_find_box = page_find_box;
    h.h_menu = page_menu;
    h.h_save_file = page_save_file;
    h.h_optimize = page_optimize;
    h.h_tool_busy = page_tool_busy;
    h.h_tool_progress = page_tool_progress;
    h.h_tool_cancel = page_tool_cancel;
    return h;
}

// ---- construction -------------------------------------------------------------------------------

static wxStyledTextCtrl *page_stc(wxWindow *parent, const char *name)
{
    auto *c = new wxStyledTextCtrl(parent, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxBORDER_NONE, name);
    return c;
}

ProgramPage::ProgramPage(wxWindow *parent, StudioFrame *frame_)
    : wxPanel(parent, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxBORDER_NONE | wxTAB_TRAVERSAL), frame(frame_)
{
    for (int k = 0; k < 3; k++) {
        // Each timer is its own owner, so its timer event reaches the handler bound on it; a
        // firing runs the model's timer k, then the frame's tick.
        timers[k].SetOwner(&timers[k]);
        timers[k].Bind(wxEVT_TIMER, [this, k](wxTimerEvent &) {
            sed_timer(k);
            studio_tick(frame);
        });
    }
    // Set before the controls and sed_init, so hooks called while building reach this page.
    page_ = this;

    auto *row = new wxBoxSizer(wxHORIZONTAL);
    tree = new wxGenericTreeCtrl(this, wxID_ANY, wxDefaultPosition, wxSize(250, -1),
                                 wxBORDER_NONE | wxTR_HIDE_ROOT | wxTR_LINES_AT_ROOT | wxTR_HAS_BUTTONS,
                                 wxDefaultValidator, "library");
    row->Add(tree, 0, wxEXPAND, 0);
    auto *main = new wxBoxSizer(wxVERTICAL);
    auto *wrap = new wxWrapSizer(wxHORIZONTAL, wxREMOVE_LEADING_SPACES);
    for (int k = 0; k < 8; k++) {
        buttons[k] = new wxButton(this, wxID_ANY, U(sed_button_text(k)), wxDefaultPosition, wxDefaultSize,
                                  wxBU_EXACTFIT);
        buttons[k]->Bind(wxEVT_BUTTON, [this, k](wxCommandEvent &) {
            sed_button(k);
            // Focus goes back to the editor only while this is the hooks' page and the editor is
            // on screen, so a click does not leave it on the button.
            if (page_ == this && editor->IsShownOnScreen()) editor->SetFocus();
            studio_tick(frame);
        });
        wrap->Add(buttons[k], 0, wxRIGHT | wxBOTTOM, 4);
    }
    main->Add(wrap, 0, wxEXPAND | wxALL, 6);

    find_panel = new wxPanel(this, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxBORDER_NONE | wxTAB_TRAVERSAL);
    auto *boxes = new wxBoxSizer(wxHORIZONTAL);
    find_box = new wxTextCtrl(find_panel, wxID_ANY, "", wxDefaultPosition, wxSize(260, -1), wxTE_PROCESS_ENTER,
                              wxDefaultValidator, "find");
    replace_box = new wxTextCtrl(find_panel, wxID_ANY, "", wxDefaultPosition, wxSize(260, -1), wxTE_PROCESS_ENTER,
                                 wxDefaultValidator, "replace");
    boxes->Add(find_box, 0, wxRIGHT, 6);
    boxes->Add(replace_box, 0, 0, 0);
    find_panel->SetSizer(boxes);
    for (wxTextCtrl *box : {find_box, replace_box}) {
        bool in_replace = box == replace_box;
        box->Bind(wxEVT_TEXT_ENTER, [this, in_replace](wxCommandEvent &) {
            // Shift and Ctrl are read from the keyboard at the moment Enter arrives.
            FindEnter(in_replace, wxGetKeyState(WXK_SHIFT), wxGetKeyState(WXK_CONTROL));
        });
        box->Bind(wxEVT_KEY_DOWN, [this](wxKeyEvent &e) {
            // Escape closes the find row; every other key goes on to the text box.
            if (e.GetKeyCode() == WXK_ESCAPE) HideFind();
            else e.Skip();
        });
    }
    main->Add(find_panel, 0, wxEXPAND | wxLEFT | wxRIGHT | wxBOTTOM, 6);
    // Hidden until the model asks for a box through ShowFind.
    find_panel->Hide();

    editor_column = new wxBoxSizer(wxVERTICAL);
    editor = page_stc(this, "editor");
    studio_accepts_files(editor, frame);
    editor_column->Add(editor, 1, wxEXPAND, 0);
    compare_column = new wxBoxSizer(wxVERTICAL);
    compare_head = new wxStaticText(this, wxID_ANY, "");
    compare = page_stc(this, "compare");
    compare_column->Add(compare_head, 0, wxEXPAND | wxALL, 4);
    compare_column->Add(compare, 1, wxEXPAND, 0);
    // The compare column sits under the editor inside the editor column; Relayout shows or hides
    // it as the model compares.
    editor_column->Add(compare_column, 1, wxEXPAND | wxTOP, 2);
    main->Add(editor_column, 1, wxEXPAND, 0);
    // Fixed height and no autoresize, so changing status text never moves the layout.
    status = new wxStaticText(this, wxID_ANY, "", wxDefaultPosition, wxSize(-1, 54), wxST_NO_AUTORESIZE,
                              "status");
    main->Add(status, 0, wxEXPAND | wxALL, 6);
    row->Add(main, 1, wxEXPAND, 0);

    // Made on the parent, not on this page, so the side card sits beside the page.
    side = new ProgramSide(parent, frame);
    side->SetMinSize(wxSize(360, -1));

    SetSizer(row);
    // With the container lexer the controls ask for styling through STYLENEEDED, which OnStc hands
    // to the model.
    editor->SetLexer(wxSTC_LEX_CONTAINER);
    compare->SetLexer(wxSTC_LEX_CONTAINER);

    static const wxEventTypeTag<wxStyledTextEvent> stc_events[] = {
        wxEVT_STC_STYLENEEDED, wxEVT_STC_SAVEPOINTREACHED, wxEVT_STC_SAVEPOINTLEFT,     wxEVT_STC_UPDATEUI,
        wxEVT_STC_MODIFIED,    wxEVT_STC_MARGINCLICK,      wxEVT_STC_MARGIN_RIGHT_CLICK,
    };
    for (const auto &type : stc_events) {
        // Each view's events reach the model tagged with its view index, 0 editor and 1 compare.
        editor->Bind(type, [this](wxStyledTextEvent &e) { OnStc(e, 0); });
        compare->Bind(type, [this](wxStyledTextEvent &e) { OnStc(e, 1); });
    }
    auto touch = [](wxEvent &e) {
        sed_user_touch();
        // Skip lets the editor still handle the click, wheel or key after the model notes the
        // user's activity.
        e.Skip();
    };
    editor->Bind(wxEVT_LEFT_DOWN, touch);
    editor->Bind(wxEVT_MOUSEWHEEL, touch);
    editor->Bind(wxEVT_KEY_DOWN, touch);
    tree->Bind(wxEVT_TREE_ITEM_ACTIVATED, &ProgramPage::Activated, this);

    // The hooks are built only now because page_sci sends messages to the editor and compare
    // views, which must already exist.
    sed_hooks_t h = program_hooks(this);
    sed_init(&h);
    sed_allow(true);
    Colours();
    Relayout();
}

ProgramPage::~ProgramPage()
{
    // Stops the timers so no sed_timer call arrives for a page that is gone; page_ is cleared only
    // when it still points here.
    for (wxTimer &t : timers) t.Stop();
    if (page_ == this) page_ = nullptr;
}

// ---- members ------------------------------------------------------------------------------------

void ProgramPage::OnStc(wxStyledTextEvent &e, int view)
{
    wxEventType t = e.GetEventType();
    // Scintilla's own notification codes for the events bound in the constructor; any other event
    // type gives 0 and reaches no model.
    int code = t == wxEVT_STC_STYLENEEDED         ? 2000
               : t == wxEVT_STC_SAVEPOINTREACHED  ? 2002
               : t == wxEVT_STC_SAVEPOINTLEFT     ? 2003
               : t == wxEVT_STC_UPDATEUI          ? 2007
               : t == wxEVT_STC_MODIFIED          ? 2008
               : t == wxEVT_STC_MARGINCLICK       ? 2010
               : t == wxEVT_STC_MARGIN_RIGHT_CLICK ? 2031
                                                  : 0;
    if (code) {
        sed_notification_t n = {};
        n.view = view;
        n.code = code;
        n.position = e.GetPosition();
        n.modification = e.GetModificationType();
        n.lines_added = e.GetLinesAdded();
        n.margin = e.GetMargin();
        n.updated = e.GetUpdated();
        sed_notify(&n);
    }
    // Skipped so other handlers of the same event still run.
    e.Skip();
}

void ProgramPage::Status()
{
    wxString s = U(sed_status());
    // The label is set only when it changed, which spares a redraw on every tick.
    if (status->GetLabel() != s) status->SetLabel(s);
    compare_head->SetLabel(U(sed_compare_head()));
}

void ProgramPage::Relayout()
{
    bool comparing = sed_comparing(), big = sed_big();
    // The tree shows only outside large mode; it is in the wrong state exactly when its shown flag
    // equals big.
    if (tree->IsShown() == big) {
        tree->Show(!big);
        if (IsShown()) {
            StudioFrame *f = frame;
            // Arranging workspace 2 is put off until the current event returns, and only while the
            // page is on screen.
            CallAfter([f] { studio_arrange(f, 2); });
        }
    }
    for (int k = 0; k < 8; k++) {
        wxString label = U(sed_button_text(k));
        if (buttons[k]->GetLabel() != label) {
            buttons[k]->SetLabel(label);
            // Resetting the initial size lets an exact-fit button take the best size of its new
            // label.
            buttons[k]->SetInitialSize(wxDefaultSize);
        }
        buttons[k]->Enable(sed_button_enabled(k));
    }
    editor_column->Show(compare_column, comparing, true);
    compare_head->SetLabel(U(sed_compare_head()));
    Status();
    Layout();
}

void ProgramPage::ShowFind(int kind, const char *text)
{
    box_kind = kind;
    find_box->SetHint(U(sed_box_cue(kind, false)));
    replace_box->SetHint(U(sed_box_cue(kind, true)));
    // The replace box shows only for kind 2, replace.
    replace_box->Show(kind == 2);
    // A null text keeps whatever the find box held; ChangeValue sends no text event.
    if (text) find_box->ChangeValue(U(text));
    find_panel->Show();
    find_panel->Layout();
    Layout();
    find_box->SetFocus();
    // All text selected, so typing replaces the old search.
    find_box->SelectAll();
}

void ProgramPage::HideFind()
{
    find_panel->Hide();
    Layout();
    editor->SetFocus();
}

void ProgramPage::FindEnter(bool in_replace, bool shift, bool ctrl)
{
    std::string what = find_box->GetValue().utf8_string();
    std::string with = replace_box->GetValue().utf8_string();
    StudioFrame *f = frame;
    if (box_kind == 1) {
        // Go to line: text that is not a number gives atoi 0; the row closes only when the model
        // accepts the line.
        if (sed_goto(atoi(what.c_str()))) HideFind();
    } else if (box_kind == 2 && in_replace) sed_replace(what.c_str(), with.c_str(), ctrl);
    else sed_find(what.c_str(), !shift);
    studio_tick(f);
}

wxMenu *program_menu_build(const sed_item_t *items, int count)
{
    auto *root = new wxMenu;
    // menus[1] is the submenu opened by a level 0 heading, menus[2] the one opened by a level 1
    // heading.
    wxMenu *menus[3] = {root, nullptr, nullptr};
    for (int i = 0; i < count && i < PAGE_MENU_MAX; i++) {
        const sed_item_t &it = items[i];
        int level = it.level <= 0 ? 0 : it.level == 1 ? 1 : 2;
        // An item whose level has no submenu open yet falls back to the root menu.
        wxMenu *target = menus[level] ? menus[level] : root;
        wxString text = U(it.text);
        if (it.id != 0) {
            // Command items carry 6000 + id: id 3 becomes 6003, which LineMenu maps back to 3.
            int id = PAGE_MENU_BASE + it.id;
            wxMenuItem *m = it.mark ? target->AppendCheckItem(id, text) : target->Append(id, text);
            if (it.mark) m->Check(true);
            m->Enable(it.enabled);
        } else if (it.text[0]) {
            auto *sub = new wxMenu;
            target->AppendSubMenu(sub, text);
            if (it.level <= 1) menus[it.level <= 0 ? 1 : 2] = sub;
        } else target->AppendSeparator();
    }
    return root;
}

void ProgramPage::LineMenu(int line, int x, int y)
{
    sed_item_t items[PAGE_MENU_MAX];
    int n = sed_menu(line, items, PAGE_MENU_MAX);
    wxMenu *menu = program_menu_build(items, n);
    // A negative x lets the toolkit place the menu at its default position.
    wxPoint at = x < 0 ? wxDefaultPosition : wxPoint(x, y);
    StudioFrame *f = frame;
    int got = program_popup(editor, *menu, at);
    // The caller owns the built menu and deletes it once the choice is back.
    delete menu;
    // No choice or any id below 6000 runs no line command.
    if (got >= PAGE_MENU_BASE) sed_line_command(line, got - PAGE_MENU_BASE);
    studio_tick(f);
}

void ProgramPage::SaveFile(const char *name)
{
    // The dialog is titled with button 1's label, starts at the model's file name and asks before
    // overwriting.
    wxFileDialog dlg(this, U(sed_button_text(1)), "", U(name), U(sed_file_types()),
                     wxFD_SAVE | wxFD_OVERWRITE_PROMPT, wxDefaultPosition, wxDefaultSize, "filedlg");
    // Cancelling saves nothing.
    if (dlg.ShowModal() != wxID_OK) return;
    sed_save_file(dlg.GetPath().utf8_string().c_str());
}

// Packs a colour as 0xRRGGBB: red 0x12, green 0x34, blue 0x56 give 0x123456.
static uint32_t page_rgb(const wxColour &c) { return ((uint32_t)c.Red() << 16) | ((uint32_t)c.Green() << 8) | c.Blue(); }

void ProgramPage::Colours()
{
    bool d = tok.dark;
    auto fixed = [d](uint32_t light, uint32_t dark) { return d ? dark : light; };
    // SED_COLOURS entries in the model's order; fixed pairs give the first value in light mode and
    // the second when tok.dark is set.
    const uint32_t pal[SED_COLOURS] = {
        page_rgb(tok.ink),           page_rgb(tok.panel),          page_rgb(tok.code_blue),
        page_rgb(tok.code_violet),   page_rgb(tok.ink),            fixed(0x37506B, 0x9FB7CF),
        page_rgb(tok.code_orange),   page_rgb(tok.code_orange),    page_rgb(tok.code_orange),
        page_rgb(tok.ink_faint),     page_rgb(tok.code_grey),      page_rgb(tok.violet),
        fixed(0x087F9E, 0x3FD3F0),   page_rgb(tok.ink_faint),      page_rgb(tok.ink_soft),
        page_rgb(tok.ink_faint),     page_rgb(tok.raised),         page_rgb(tok.bad),
        page_rgb(tok.bad_ground),    fixed(0x8A5A00, 0xFFC83D),    fixed(0xFFF6DA, 0x2E2410),
        page_rgb(tok.ink_soft),      page_rgb(tok.raised),         page_rgb(tok.ink_faint),
        fixed(0xB07400, 0xFFC83D),   page_rgb(tok.bad),            page_rgb(tok.raised),
        page_rgb(tok.bad_fill),      page_rgb(tok.accent),         page_rgb(tok.bad),
        fixed(0xB07400, 0xFFC83D),   page_rgb(tok.ink_faint),      page_rgb(tok.accent_ground),
        fixed(0xF2F7FA, 0x14202A),   fixed(0xFFF6DA, 0x2E2410),    fixed(0xE6F4EA, 0x10291A),
        fixed(0xEEF2FF, 0x1A2233),   fixed(0xFCEBEA, 0x3A1714),    page_rgb(tok.line_strong),
    };
    sed_colours(pal);
    editor->SetCaretForeground(tok.ink);
    for (wxStyledTextCtrl *c : {editor, compare}) c->SetSelBackground(true, tok.accent_ground);
    SetBackgroundColour(tok.raised);
    tree->SetBackgroundColour(tok.panel);
    tree->SetForegroundColour(tok.ink);
    status->SetForegroundColour(tok.ink_soft);
    compare_head->SetForegroundColour(tok.ink_soft);
    side->Refresh();
    Refresh();
}

// ---- entry points -------------------------------------------------------------------------------

ProgramPage *program_create(wxWindow *parent, StudioFrame *frame) { return new ProgramPage(parent, frame); }

wxWindow *program_window(wxPanel *page) { return page; }

void program_shown(wxPanel *page, bool shown)
{
    if (!page) return;
    // The model is told both when the page shows and when it hides; only showing refills the
    // library and relays the page out.
    sed_show(shown);
    if (!shown) return;
    auto *p = static_cast<ProgramPage *>(page);
    p->FillLibrary();
    p->Relayout();
}

void program_update(wxPanel *page, bool force)
{
    // A hidden page leaves its side card unrefreshed.
    if (!page || !page->IsShown()) return;
    static_cast<ProgramPage *>(page)->side->Update(force);
}

void program_colours(wxPanel *page)
{
    if (page) static_cast<ProgramPage *>(page)->Colours();
}

wxWindow *program_side(wxPanel *page) { return page ? static_cast<ProgramPage *>(page)->side : nullptr; }

int program_key_code(int key_code)
{
    switch (key_code) {
    case WXK_RETURN:
    case WXK_NUMPAD_ENTER: return SED_KEY_ENTER;
    case WXK_ESCAPE: return SED_KEY_ESC;
    case WXK_BACK: return SED_KEY_BACKSPACE;
    case WXK_DELETE: return SED_KEY_DELETE;
    case WXK_UP: return SED_KEY_UP;
    case WXK_DOWN: return SED_KEY_DOWN;
    case WXK_LEFT: return SED_KEY_LEFT;
    case WXK_RIGHT: return SED_KEY_RIGHT;
    case WXK_HOME: return SED_KEY_HOME;
    case WXK_END: return SED_KEY_END;
    case WXK_F5: return SED_KEY_F5;
    case WXK_F10: return SED_KEY_F10;
    case WXK_MENU:
    case WXK_WINDOWS_MENU: return SED_KEY_MENU;
    default: break;
    }
    // Named keys are mapped above; a lower-case letter is raised, 'q' giving 'Q'; other codes 0 to
    // 255 pass as they are and larger ones give -1.
    if (key_code >= 'a' && key_code <= 'z') return key_code - 'a' + 'A';
    if (key_code >= 0 && key_code <= 255) return key_code;
    return -1;
}

bool program_key(wxPanel *page, int key_code, int modifiers)
{
    if (!page) return false;
    auto *p = static_cast<ProgramPage *>(page);
    int code = program_key_code(key_code);
    if (code < 0) return false;
    wxWindow *focus = wxWindow::FindFocus();
    // The model is told whether focus is in the editor or one of the find boxes.
    bool in_page = focus && (focus == p->editor || focus == p->find_box || focus == p->replace_box);
    // Only the low three modifier bits reach the model; its answer says whether it took the key.
    return sed_key(code, modifiers & 7, in_page);
}

wxString program_test_keys(wxPanel *page)
{
    if (!page) return "no page";
    auto *p = static_cast<ProgramPage *>(page);
    for (wxButton *b : p->buttons) {
        if (!b->IsShown()) continue;
        int w = b->GetSize().x, best = b->GetBestSize().x;
        // The first shown button wider than its best size by over 4 pixels is reported, as in
        // "Open 90 for 80".
        if (w > best + 4) return wxString::Format("%s %d for %d", b->GetLabel(), w, best);
    }
    return "";
}
