// The assistant window and its cloud-agreement sheet: every control writes straight into the chat
// model and the window redraws only from the model's panel record and conversation items. Also the
// window side of the model's hooks and the module functions the main window calls.
#include "pages/assistant.h"

#include <algorithm>
#include <cstring>
#include <string>

#include <wx/app.h>
#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/choice.h>
#include <wx/combobox.h>
#include <wx/dcclient.h>
#include <wx/filefn.h>
#include <wx/image.h>
#include <wx/log.h>
#include <wx/msgdlg.h>
#include <wx/panel.h>
#include <wx/richtext/richtextctrl.h>
#include <wx/sizer.h>
#include <wx/stattext.h>
#include <wx/stc/stc.h>
#include <wx/textctrl.h>

#include "foundation/bridge.h"
#include "foundation/tr_format.h"
#include "pages/pages.h"
#include "studio/studio_ai.h"
#include "studio/studio_chat.h"
#include "studio/studio_keys.h"
#include "studio_support/studio_viewer.h"
#include "widgets/fonts.h"
#include "widgets/studio_port.h"
#include "widgets/text.h"
#include "widgets/tokens.h"

namespace {

// The one assistant window, created on the first assistant_open and set back to null by its
// destructor; every module function checks it before use.
AssistantWindow *assistant = nullptr;
// Set by asst_start and cleared by assistant_end; assistant_poll and assistant_end do nothing
// while it is false, and assistant_open starts the model again when it is false.
bool assistant_started = false;
// The frame given to asst_start; the context and ask hooks read it and give up while it is null.
StudioFrame *frame_of = nullptr;
bool asst_quiet = false;   // Sync is rewriting the model box: its events are not the user's

// True only when the frame has its vars record and that record's self_test flag is set; a frame
// without vars counts as a normal run.
bool asst_self_test(StudioFrame *frame)
{
    studio_vars *v = studio_vars_of(frame);
    return v && v->self_test;
}

// The control's text in UTF-8; "" when it does not convert.
std::string asst_utf8(const wxString &text)
{
    // An empty control gives "" at once, without converting.
    if (text.empty()) return "";
    wxScopedCharBuffer b = text.utf8_str();
    // A conversion with no data or zero length also gives "", so a std::string is never built from
    // a null pointer.
    if (!b.data() || !b.length()) return "";
    return std::string(b.data(), b.length());
}

// Unpacks 0xRRGGBB and ignores the top byte, e.g. 0x336699 gives red 0x33, green 0x66, blue 0x99.
wxColour asst_rgb(uint32_t rgb)
{
    return wxColour((unsigned char)(rgb >> 16), (unsigned char)(rgb >> 8), (unsigned char)rgb);
}

// ---- the model's hooks ----------------------------------------------------------------------------

// Any thread: only queues a call that the window thread runs later.
void asst_wake(void)
{
    // Without a running app the wake is dropped; otherwise assistant_poll runs later on the window
    // thread, where it polls the model and redraws the window if it is on screen.
    if (wxTheApp) wxTheApp->CallAfter([] { assistant_poll(); });
}

// Hands the model the text of the frame's first listing and the job's name without its folders,
// e.g. "jobs/plate.nc" becomes "plate.nc"; returns null before asst_start.
char *asst_context(void)
{
    if (!frame_of) return nullptr;
    const bridge_state_t *st = studio_state();
    std::string text;
    // With no listing the context goes out with an empty program text.
    if (wxStyledTextCtrl *listing = studio_listing(frame_of, 0)) text = asst_utf8(listing->GetText());
    const char *name = "";
    if (st) {
        // Only '/' is taken as a folder separator here; a name without one is passed whole.
        const char *slash = strrchr(st->job.name, '/');
        name = slash ? slash + 1 : st->job.name;
    }
    return sch_context(name, text.c_str(), st);
}

void asst_access(void) { sai_assistant_access(); }

// Answers yes without a dialog when there is no frame or in a self-test; otherwise a modal
// OK/Cancel question, true only for OK.
bool asst_ask(const char *title, const char *text)
{
    if (!frame_of || asst_self_test(frame_of)) return true;
    wxMessageDialog box(studio_top(frame_of), U(text), U(title), wxOK | wxCANCEL | wxICON_QUESTION);
    return box.ShowModal() == wxID_OK;
}

int asst_view_open(const char *path, const char *title) { return siv_open(path, title); }

// The hooks record and the folder text are static, so what sch_init is handed stays valid after
// this function returns.
void asst_start(StudioFrame *frame)
{
    static sch_hooks_t hooks;
    static char test_dir[1100];
    assistant_started = true;
    frame_of = frame;
    // Reset to all-empty first, so the hook left unset in each branch (ask in a self-test, dir
    // otherwise) stays empty.
    hooks = sch_hooks_t{};
    hooks.wake = asst_wake;
    hooks.context = asst_context;
    hooks.access = asst_access;
    hooks.protect = skey_protect;
    hooks.unprotect = skey_unprotect;
    hooks.in_keyring = skey_in_keyring;
    hooks.forget = skey_forget;
    hooks.view_open = asst_view_open;
    hooks.view_end = siv_end;
    // In a self-test the model's folder is the folder of sai_window_file(): the later of the last
    // '/' and the last '\', e.g. "out/run/w.png" gives "out/run"; a name with neither gives ".".
    if (asst_self_test(frame)) {
        snprintf(test_dir, sizeof test_dir, "%s", sai_window_file());
        char *cut = std::max(strrchr(test_dir, '/'), strrchr(test_dir, '\\'));
        if (cut) *cut = 0;
        else snprintf(test_dir, sizeof test_dir, ".");
        hooks.dir = test_dir;
    } else {
        // Only outside a self-test can the model ask the user, through a modal dialog.
        hooks.ask = asst_ask;
    }
    sch_init(&hooks);
}

}  // namespace

// ---- construction -----------------------------------------------------------------------------------

AssistantWindow::AssistantWindow(StudioFrame *main_window)
    : wxFrame(studio_top(main_window), wxID_ANY, wxEmptyString, wxDefaultPosition, wxDefaultSize,
              wxDEFAULT_FRAME_STYLE | wxFRAME_FLOAT_ON_PARENT),
      main(main_window)
{
    // Item loads and inserts result pictures as PNG, which needs this handler; it is added once
    // for the whole program.
    if (!wxImage::FindHandler(wxBITMAP_TYPE_PNG)) wxImage::AddHandler(new wxPNGHandler);
    // Every control starts with an empty label; Words, at the end of the constructor, fills them
    // in.
    panel = new wxPanel(this);
    provider_label = new wxStaticText(panel, wxID_ANY, wxEmptyString);
    base_label = new wxStaticText(panel, wxID_ANY, wxEmptyString);
    model_label = new wxStaticText(panel, wxID_ANY, wxEmptyString);
    key_label = new wxStaticText(panel, wxID_ANY, wxEmptyString);
    status = new wxStaticText(panel, wxID_ANY, wxEmptyString, wxDefaultPosition, wxDefaultSize, wxST_ELLIPSIZE_END);
    status->SetForegroundColour(tok.ink_soft);
    provider = new wxChoice(panel, wxID_ANY);
    base = new wxTextCtrl(panel, wxID_ANY);
    key = new wxTextCtrl(panel, wxID_ANY, wxEmptyString, wxDefaultPosition, wxDefaultSize, wxTE_PASSWORD);
    message = new wxTextCtrl(panel, wxID_ANY, wxEmptyString, wxDefaultPosition, wxSize(-1, 64), wxTE_MULTILINE);
    model = new wxComboBox(panel, wxID_ANY, wxEmptyString, wxDefaultPosition, wxDefaultSize, 0, nullptr, wxCB_DROPDOWN);
    list_models = new wxButton(panel, wxID_ANY, wxEmptyString, wxDefaultPosition, wxDefaultSize, wxBU_EXACTFIT);
    save_key = new wxButton(panel, wxID_ANY, wxEmptyString, wxDefaultPosition, wxDefaultSize, wxBU_EXACTFIT);
    new_conversation = new wxButton(panel, wxID_ANY, wxEmptyString, wxDefaultPosition, wxDefaultSize, wxBU_EXACTFIT);
    send = new wxButton(panel, wxID_ANY, wxEmptyString);
    stop = new wxButton(panel, wxID_ANY, wxEmptyString);
    attach = new wxCheckBox(panel, wxID_ANY, wxEmptyString);
    view = new wxRichTextCtrl(panel, wxID_ANY, wxEmptyString, wxDefaultPosition, wxDefaultSize,
                              wxRE_READONLY | wxRE_MULTILINE);
    // The sheet must exist before the sizers below, which place it between the attach row and the
    // message row.
    BuildSheet();

    wxBoxSizer *main_sizer = new wxBoxSizer(wxVERTICAL);
    // Four columns, label and field twice over; only column 1 stretches.
    wxFlexGridSizer *grid = new wxFlexGridSizer(4, 6, 8);
    grid->AddGrowableCol(1, 1);
    grid->Add(provider_label, 0, wxALIGN_CENTER_VERTICAL);
    grid->Add(provider, 1, wxEXPAND);
    grid->Add(base_label, 0, wxALIGN_CENTER_VERTICAL);
    grid->Add(base, 1, wxEXPAND);
    grid->Add(model_label, 0, wxALIGN_CENTER_VERTICAL);
    wxBoxSizer *model_row = new wxBoxSizer(wxHORIZONTAL);
    model_row->Add(model, 1, wxEXPAND);
    model_row->Add(list_models, 0, wxLEFT, 6);
    grid->Add(model_row, 1, wxEXPAND);
    grid->Add(key_label, 0, wxALIGN_CENTER_VERTICAL);
    wxBoxSizer *key_row = new wxBoxSizer(wxHORIZONTAL);
    key_row->Add(key, 1, wxEXPAND);
    key_row->Add(save_key, 0, wxLEFT, 6);
    grid->Add(key_row, 1, wxEXPAND);
    main_sizer->Add(grid, 0, wxEXPAND | wxALL, 10);
    main_sizer->Add(view, 1, wxEXPAND | wxLEFT | wxRIGHT, 10);
    wxBoxSizer *attach_row = new wxBoxSizer(wxHORIZONTAL);
    attach_row->Add(attach, 1, wxALIGN_CENTER_VERTICAL);
    attach_row->Add(new_conversation, 0);
    main_sizer->Add(attach_row, 0, wxEXPAND | wxALL, 10);
    main_sizer->Add(sheet, 0, wxEXPAND | wxLEFT | wxRIGHT | wxBOTTOM, 10);
    // The sheet stays hidden until Send finds that a message needs the user's agreement.
    sheet->Hide();
    wxBoxSizer *message_row = new wxBoxSizer(wxHORIZONTAL);
    message_row->Add(message, 1, wxEXPAND);
    wxBoxSizer *buttons = new wxBoxSizer(wxVERTICAL);
    buttons->Add(send, 0, wxEXPAND | wxBOTTOM, 6);
    buttons->Add(stop, 0, wxEXPAND);
    message_row->Add(buttons, 0, wxLEFT, 8);
    main_sizer->Add(message_row, 0, wxEXPAND | wxLEFT | wxRIGHT, 10);
    main_sizer->Add(status, 0, wxEXPAND | wxALL, 10);
    panel->SetSizer(main_sizer);

    SetMinSize(wxSize(640, 420));
    SetSize(wxSize(760, 640));
    wxTopLevelWindow *top = studio_top(main);
    // Sits 24 px inside the right edge of the main window and 80 px below its top; a self-test
    // leaves the window where the system puts it.
    if (top && !asst_self_test(main)) {
        wxPoint at = top->GetPosition();
        Move(at.x + top->GetSize().x - GetSize().x - 24, at.y + 80);
    }

    // Each control writes into the model; the buttons then call Sync(false), which redraws only if
    // the model's revision moved.
    provider->Bind(wxEVT_CHOICE, [this](wxCommandEvent &) {
        sch_set_preset(provider->GetSelection());
        Sync(false);
    });
    // Sync rewrites this box with ChangeValue, which sends no text event, so no guard is needed
    // here.
    base->Bind(wxEVT_TEXT, [this](wxCommandEvent &) { sch_set_base(asst_utf8(base->GetValue()).c_str()); });
    // Rebuilding the model list in Sync can raise events on the box; asst_quiet makes those not
    // count as the user's choice.
    auto model_changed = [this](wxCommandEvent &) {
        if (!asst_quiet) sch_set_model(asst_utf8(model->GetValue()).c_str());
    };
    model->Bind(wxEVT_TEXT, model_changed);
    model->Bind(wxEVT_COMBOBOX, model_changed);
    key->Bind(wxEVT_TEXT, [this](wxCommandEvent &) { sch_set_key(asst_utf8(key->GetValue()).c_str()); });
    attach->Bind(wxEVT_CHECKBOX, [this](wxCommandEvent &) { sch_set_attach(attach->GetValue()); });
    list_models->Bind(wxEVT_BUTTON, [this](wxCommandEvent &) {
        sch_list_models();
        Sync(false);
    });
    save_key->Bind(wxEVT_BUTTON, [this](wxCommandEvent &) {
        sch_save_key();
        Sync(false);
    });
    new_conversation->Bind(wxEVT_BUTTON, [this](wxCommandEvent &) {
        sch_new();
        Sync(false);
    });
    send->Bind(wxEVT_BUTTON, [this](wxCommandEvent &) { Send(); });
    stop->Bind(wxEVT_BUTTON, [this](wxCommandEvent &) {
        sch_stop();
        Sync(false);
    });
    message->Bind(wxEVT_KEY_DOWN, &AssistantWindow::OnMessageKey, this);
    view->Bind(wxEVT_LEFT_DCLICK, &AssistantWindow::OnViewDoubleClick, this);
    // A close the user can cancel only hides the window, so the conversation and fields remain for
    // the next open; a forced close destroys it and the destructor clears the pointer.
    Bind(wxEVT_CLOSE_WINDOW, [this](wxCloseEvent &e) {
        if (!e.CanVeto()) {
            e.Skip();
            return;
        }
        e.Veto();
        Hide();
    });
    Words();
}

AssistantWindow::~AssistantWindow()
{
    // Destroyed with the main window: the hooks and the tick must not reach it afterwards.
    if (assistant == this) assistant = nullptr;
}

void AssistantWindow::BuildSheet()
{
    // The sheet is a child of the main panel, and sits in its sizer, not in a separate dialog.
    sheet = new wxPanel(panel);
    sheet->SetBackgroundColour(tok.panel);
    sheet_title = new wxStaticText(sheet, wxID_ANY, wxEmptyString);
    sheet_list = new wxStaticText(sheet, wxID_ANY, wxEmptyString);
    sheet_note = new wxStaticText(sheet, wxID_ANY, wxEmptyString);
    sheet_footnote = new wxStaticText(sheet, wxID_ANY, wxEmptyString);
    sheet_local = new wxButton(sheet, wxID_ANY, wxEmptyString, wxDefaultPosition, wxDefaultSize, wxBU_EXACTFIT);
    sheet_send = new wxButton(sheet, wxID_ANY, wxEmptyString, wxDefaultPosition, wxDefaultSize, wxBU_EXACTFIT);
    wxBoxSizer *s = new wxBoxSizer(wxVERTICAL);
    s->Add(sheet_title, 0, wxLEFT | wxRIGHT | wxTOP, 14);
    s->Add(sheet_list, 0, wxLEFT | wxRIGHT | wxTOP, 6);
    s->Add(sheet_note, 0, wxLEFT | wxRIGHT | wxTOP, 8);
    wxBoxSizer *row = new wxBoxSizer(wxHORIZONTAL);
    row->Add(sheet_footnote, 1, wxALIGN_CENTER_VERTICAL);
    row->Add(sheet_local, 0, wxLEFT, 8);
    row->Add(sheet_send, 0, wxLEFT, 8);
    s->Add(row, 0, wxEXPAND | wxALL, 12);
    sheet->SetSizer(s);
    wxFont bold = sheet_title->GetFont();
    bold.MakeBold();
    sheet_title->SetFont(bold);
    sheet_note->SetForegroundColour(tok.ink_soft);
    sheet_footnote->SetForegroundColour(tok.ink_faint);

    // Draws a 1 px border in line_strong round the sheet and a 3 px violet strip along its top
    // edge.
    sheet->Bind(wxEVT_PAINT, [this](wxPaintEvent &) {
        wxPaintDC dc(sheet);
        wxSize size = sheet->GetClientSize();
        dc.SetBackground(wxBrush(sheet->GetBackgroundColour()));
        dc.Clear();
        dc.SetPen(wxPen(tok.line_strong, 1));
        dc.SetBrush(*wxTRANSPARENT_BRUSH);
        dc.DrawRectangle(0, 0, size.x, size.y);
        dc.SetPen(*wxTRANSPARENT_PEN);
        dc.SetBrush(wxBrush(tok.violet));
        dc.DrawRectangle(0, 0, size.x, 3);
    });
    // Escape while focus is inside the sheet closes it; every other key goes on as usual.
    sheet->Bind(wxEVT_CHAR_HOOK, [this](wxKeyEvent &e) {
        if (e.GetKeyCode() == WXK_ESCAPE) HideSheet();
        else e.Skip();
    });
    // The sheet must be hidden before Send, because Send sends nothing while the sheet is shown.
    sheet_send->Bind(wxEVT_BUTTON, [this](wxCommandEvent &) {
        sch_cloud_agree();
        HideSheet();
        Send();
    });
    // Switches the model to the local choice and forces a full Sync so the provider fields show
    // it; the message stays in its box for the user to send.
    sheet_local->Bind(wxEVT_BUTTON, [this](wxCommandEvent &) {
        sch_use_local();
        HideSheet();
        Sync(true);
        message->SetFocus();
    });
}

// ---- texts and model state --------------------------------------------------------------------------

void AssistantWindow::Words()
{
    // The labels come from the model by index, 0 for the title through 11 for the stop button.
    SetTitle(U(sch_label(0)));
    provider_label->SetLabel(U(sch_label(1)));
    base_label->SetLabel(U(sch_label(2)));
    model_label->SetLabel(U(sch_label(3)));
    list_models->SetLabel(U(sch_label(4)));
    key_label->SetLabel(U(sch_label(5)));
    save_key->SetLabel(U(sch_label(6)));
    attach->SetLabel(U(sch_label(7)));
    new_conversation->SetLabel(U(sch_label(8)));
    message->SetHint(U(sch_label(9)));
    send->SetLabel(U(sch_label(10)));
    stop->SetLabel(U(sch_label(11)));
    // Clearing the provider list drops its selection; Sync puts it back because it compares the
    // selection with the model's preset.
    provider->Clear();
    for (int i = 0; i < sch_presets(); i++) provider->Append(U(sch_preset_label(i)));
    // -1 makes the next Sync redraw even if the model's revision has not moved.
    last_rev = -1;
    panel->Layout();
}

void AssistantWindow::Sync(bool force)
{
    const sch_panel_t *p = sch_panel();
    // Nothing happens unless forced or the model's revision changed since the last Sync.
    if (!force && (int32_t)p->rev == last_rev) return;
    last_rev = (int32_t)p->rev;
    // A new conversation wipes the view and the picture map and starts counting shown items from
    // zero; Words resets last_rev, so it is set again afterwards.
    if ((int32_t)p->conversation != last_conversation) {
        last_conversation = (int32_t)p->conversation;
        view->Clear();
        pictures.clear();
        items_shown = 0;
        Words();
        last_rev = (int32_t)p->rev;
    }
    // Only items not yet drawn are added, e.g. with 5 shown and a count of 7, Item(5) and Item(6);
    // items already drawn are never redrawn.
    while (items_shown < p->count) {
        Item(items_shown);
        items_shown++;
    }
    view->ShowPosition(view->GetLastPosition());

    // Each field is written only when it differs, so a value the user is typing is not replaced by
    // the same text.
    if (provider->GetSelection() != p->preset) provider->SetSelection(p->preset);
    wxString text = U(p->base);
    if (base->GetValue() != text) base->ChangeValue(text);
    text = U(p->model);
    asst_quiet = true;
    if (model->GetValue() != text) model->ChangeValue(text);
    // The model list is rebuilt only when its revision changes; Clear empties the box, so the
    // typed text is saved and put back.
    if ((int32_t)p->models_rev != last_models_rev) {
        last_models_rev = (int32_t)p->models_rev;
        wxString typed = model->GetValue();
        model->Clear();
        for (int i = 0; i < sch_models(); i++) model->Append(U(sch_model_at(i)));
        model->ChangeValue(typed);
    }
    asst_quiet = false;
    // The key box is emptied only when the key revision changes; between changes it keeps what the
    // user types.
    if ((int32_t)p->key_rev != last_key_rev) {
        last_key_rev = (int32_t)p->key_rev;
        key->ChangeValue(wxEmptyString);
    }
    key->SetHint(U(p->key_hint));

    // Which buttons work follows only the model's flags, never this window's own state.
    key->Enable(p->key_ok);
    save_key->Enable(p->key_ok);
    attach->SetValue(p->attach);
    send->Enable(p->send_ok);
    stop->Enable(p->stop_ok);
    list_models->Enable(p->list_ok);
    new_conversation->Enable(p->new_ok);
    status->SetLabelText(U(p->status));
}

void AssistantWindow::Item(int number)
{
    sch_item_t it;
    // An item the model does not return draws nothing.
    if (!sch_item(number, &it)) return;
    view->SetInsertionPointEnd();
    // In the dark theme colour 0 is drawn in the theme's ink; every other colour, and colour 0 in
    // the light theme, comes from the model's packed value.
    wxColour colour = tok.dark && it.colour == 0 ? tok.ink : asst_rgb(sch_colour(it.colour));
    if (it.label && it.label[0]) {
        view->BeginBold();
        view->BeginTextColour(colour);
        view->WriteText(U(it.label));
        view->EndTextColour();
        view->EndBold();
    }
    // Every kind except 5 is plain coloured text; kind 5 is a picture with its alt text and
    // caption.
    if (it.kind != 5) {
        view->BeginTextColour(colour);
        view->WriteText(U(it.text));
        view->EndTextColour();
        return;
    }
    wxImage picture;
    bool loaded = false;
    // The picture is loaded only if its file exists; otherwise, or if loading fails, the alt text
    // stands in.
    if (it.path && it.path[0] && wxFileExists(U(it.path))) {
        wxLogNull quiet;   // a picture that does not load shows its alt text instead
        loaded = picture.LoadFile(U(it.path), wxBITMAP_TYPE_PNG) && picture.IsOk();
    }
    if (loaded) {
        // Pictures wider than the view less 40 px, but at least 200 px, are scaled down with the
        // aspect kept: 1600×900 in an 840 px view becomes 800×450; the 64-bit product keeps large
        // sizes from overflowing.
        int widest = std::max(view->GetClientSize().x - 40, 200);
        if (picture.GetWidth() > widest) {
            int height = (int)std::max<int64_t>(1, (int64_t)picture.GetHeight() * widest / picture.GetWidth());
            picture.Rescale(widest, height, wxIMAGE_QUALITY_HIGH);
        }
        // The insertion point before the picture is written is recorded so a double-click there
        // opens this picture.
        pictures[view->GetInsertionPoint()] = it.number;
        view->WriteImage(picture, wxBITMAP_TYPE_PNG);
        view->WriteText("\n");
    } else if (it.alt && it.alt[0]) {
        view->WriteText(U(it.alt));
        view->WriteText("\n");
    }
    if (it.caption && it.caption[0]) {
        // Captions always use the model's colour 2.
        view->BeginTextColour(asst_rgb(sch_colour(2)));
        view->WriteText(U(it.caption));
        view->EndTextColour();
    }
}

// ---- sending and the keys -----------------------------------------------------------------------------

void AssistantWindow::Send()
{
    // A non-empty message first asks the model whether it would go to a cloud service without
    // agreement; if so the sheet opens with the service's name and the message stays unsent.
    if (!sheet->IsShown() && !message->IsEmpty()) {
        char name[300] = "";
        if (sch_cloud_question(name, sizeof name)) {
            ShowSheet(name);
            return;
        }
    }
    if (sheet->IsShown()) return;
    // The message box is emptied only when the model takes the message; a refused message stays
    // for the user to change.
    if (sch_send(asst_utf8(message->GetValue()).c_str())) message->ChangeValue(wxEmptyString);
    Sync(false);
}

void AssistantWindow::OnMessageKey(wxKeyEvent &e)
{
    int code = e.GetKeyCode();
    // Enter without Shift sends and is consumed, so it adds no line break; Shift+Enter falls
    // through and adds one.
    if ((code == WXK_RETURN || code == WXK_NUMPAD_ENTER) && !e.ShiftDown()) {
        if (!sheet->IsShown()) Send();
        return;
    }
    if (code == WXK_ESCAPE && sheet->IsShown()) {
        HideSheet();
        return;
    }
    e.Skip();
}

void AssistantWindow::OnViewDoubleClick(wxMouseEvent &e)
{
    long at = -1;
    // A click that hits no character position goes on as a normal double-click.
    if (view->HitTest(e.GetPosition(), &at) == wxTE_HT_UNKNOWN || at < 0) {
        e.Skip();
        return;
    }
    for (const auto &entry : pictures)
        if (entry.first == at || entry.first == at - 1) {
            sch_open_picture(entry.second);
            return;
        }
    e.Skip();
}

// ---- the cloud-agreement sheet ----------------------------------------------------------------------

void AssistantWindow::ShowSheet(const char *name)
{
    char title[600];
    // The title is the model's label 15 with the service's name put in; a null name becomes "".
    tr_snprintf(title, sizeof title, sch_label(15), name ? name : "");
    sheet_title->SetLabelText(U(title));
    wxString list = wxString::FromUTF8("\u2022 ") + U(sch_label(16));
    // The bullet about the attached program is listed only when the model says one is attached.
    if (sch_attached()) list += wxString::FromUTF8("\n\u2022 ") + U(sch_label(17));
    list += wxString::FromUTF8("\n\u2022 ") + U(sch_label(18));
    sheet_list->SetLabelText(list);
    sheet_note->SetLabelText(U(sch_label(19)));
    sheet_footnote->SetLabelText(U(sch_label(20)));
    sheet_local->SetLabel(U(sch_label(21)));
    sheet_send->SetLabel(U(sch_label(22)));
    // The first Layout gives the sheet its width; the note is wrapped to that width less its 14 px
    // margins each side, if that is over 120 px, and laid out again.
    sheet->Show();
    panel->Layout();
    int width = sheet->GetClientSize().x - 28;
    if (width > 120) wrap_words(sheet_note, width);
    panel->Layout();
    // Focus goes to the button that agrees and sends.
    sheet_send->SetFocus();
}

void AssistantWindow::HideSheet()
{
    sheet->Hide();
    panel->Layout();
}

// True only when Send kept the message back: the sheet is shown, the message is untouched, no
// conversation item was added and the model is not busy; the sheet and box are then cleared again.
bool AssistantWindow::TestCloud(const char *text)
{
    int before = sch_panel()->count;
    message->ChangeValue(U(text));
    Send();
    bool held = sheet->IsShown() && asst_utf8(message->GetValue()) == (text ? text : "") &&
                sch_panel()->count == before && !sch_busy();
    HideSheet();
    message->ChangeValue(wxEmptyString);
    return held;
}

// ---- module functions -------------------------------------------------------------------------------

void assistant_open(StudioFrame *frame)
{
    // The model starts once and the window is built once; later opens reuse both.
    if (!assistant_started) asst_start(frame);
    if (!assistant) assistant = new AssistantWindow(frame);
    // A forced Sync brings the window up to date before it appears.
    assistant->Sync(true);
    if (asst_self_test(frame)) {
        // A self-test shows the window without taking focus from the main window.
        assistant->ShowWithoutActivating();
    } else {
        assistant->Show();
        assistant->Raise();
    }
}

void assistant_poll(void)
{
    if (!assistant_started) return;
    sch_poll();
    // The model is polled even when the window is hidden; the window redraws only when shown.
    if (assistant && assistant->IsShown()) assistant->Sync(false);
}

void assistant_relang(void)
{
    if (!assistant) return;
    // Words empties the provider list, so a forced Sync must follow to restore it and the fields.
    assistant->Words();
    assistant->Sync(true);
}

void assistant_end(void)
{
    if (!assistant_started) return;
    // The window is kept; after this a later assistant_open starts the model again through
    // asst_start.
    sch_end();
    assistant_started = false;
}

AssistantWindow *assistant_window(void) { return assistant; }

bool assistant_test_cloud_sheet(const char *text) { return assistant && assistant->TestCloud(text); }
