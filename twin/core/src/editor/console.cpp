// The MDI console: appends styled lines to a log cut back in one deletion, filters the
// controller's output (status reports only when asked for, the banner replaced by our own line,
// error and alarm codes explained), and sends typed lines with a history Up and Down recall.
#include "editor/console.h"

#include <cstring>

#include <wx/sizer.h>

#include "board/ctl.h"
#include "editor/listing.h"
#include "foundation/i18n.h"
#include "prog/txt.h"
#include "studio/studio.h"
#include "ui/bridge.h"
#include "widgets/fonts.h"
#include "widgets/studio_port.h"
#include "widgets/tokens.h"

Console::Console(wxWindow *parent, StudioFrame *frame)
    : wxPanel(parent, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxBORDER_NONE | wxTAB_TRAVERSAL)
{
    (void)frame;
    log = new wxStyledTextCtrl(this, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxBORDER_NONE);
    // The log is only appended to and cut back, so it keeps no undo history.
    log->SetUndoCollection(false);
    entry = new wxTextCtrl(this, wxID_ANY, wxEmptyString, wxDefaultPosition, wxDefaultSize,
                           wxTE_PROCESS_ENTER | wxBORDER_SIMPLE, wxDefaultValidator, "mdi");
    auto *box = new wxBoxSizer(wxVERTICAL);
    box->Add(log, 1, wxEXPAND);
    box->Add(entry, 0, wxEXPAND | wxALL, 4);
    SetSizer(box);
    Words();
    Colours();
    // The entry is cleared only when Send took the line, so a refused line stays there for another
    // try.
    entry->Bind(wxEVT_TEXT_ENTER, [this](wxCommandEvent &) {
        if (Send(entry->GetValue())) entry->Clear();
    });
    entry->Bind(wxEVT_KEY_DOWN, &Console::OnKey, this);
}

void Console::Append(const char *text)
{
    if (!text) text = "";
    int before = log->GetLength();
    log->SetReadOnly(false);
    log->AppendTextRaw(text);
    log->AppendTextRaw("\n");
    // A line that begins with the marker Send puts before echoed lines gets style 1, the soft ink
    // that Colours sets. The styled span runs to the end of the text, newline included.
    if (!strncmp(text, "\xC2\xBB", 2)) {
        log->StartStyling(before);
        log->SetStyling(log->GetLength() - before, 1);
    }
    int lines = log->GetLineCount();
    // The log is cut back in one deletion, and only past 2200 lines, down to the last 2000. At
    // 2201 lines the first 201 go, so the next cut comes about 200 appends later.
    if (lines > 2200) log->DeleteRange(0, log->PositionFromLine(lines - 2000));
    log->SetReadOnly(true);
    log->GotoPos(log->GetLength());
}

static bool con_status_report(const char *line)
{
    size_t n = strlen(line);
    return n > 1 && line[0] == '<' && line[n - 1] == '>';
}

void Console::Controller(const char *line)
{
    if (!line) return;
    if (con_status_report(line)) {
        // Status reports are dropped unless Send owes one for a sent "?". Each report shown uses
        // one up.
        if (status_owed <= 0) return;
        status_owed--;
    }
    if (!strcmp(line, "[MSG:]")) return;
    // These lines are counted and still shown.
    if (strstr(line, "to unlock") || strstr(line, "Homing cycle required")) lock_notes++;
    if (ctl_banner(line)) {
        // The banner is counted and replaced by the studio's own line.
        banners++;
        Append(studio_sab_controller());
        return;
    }
    char buf[400];
    // txt_explain gives a text in buf for a code it knows. Otherwise it returns null and the raw
    // line is shown.
    const char *explained = txt_explain(line, buf, sizeof buf);
    Append(explained ? explained : line);
}

bool Console::Send(const wxString &text)
{
    wxString trimmed = text;
    trimmed.Trim(true).Trim(false);
    if (trimmed.empty()) return false;
    const bridge_state_t *s = sm_state();
    // While an example part is being set up, the line is refused with a note, and false keeps it
    // in the entry.
    if (s && s->example.busy) {
        Append(i18n_gettext("dock", "» Not sent: an example part is being set up - Enter sends the line once it is ready"));
        return false;
    }
    std::string line(trimmed.utf8_str());
    // Any "?" in the line owes one status report, so the controller's answer is shown.
    if (line.find('?') != std::string::npos) status_owed++;
    bridge_cmd_t c = {};
    c.kind = BRIDGE_LINE;
    c.text = line.data();
    bridge_command(&c);
    Append(("\xC2\xBB " + line).c_str());
    // A repeat of the last line sent is not stored again. Past 100 lines the oldest is dropped.
    if (history.empty() || history.back() != line) {
        history.push_back(line);
        if (history.size() > 100) history.erase(history.begin());
    }
    // After each send, recall restarts at the fresh line.
    history_at = (int)history.size();
    return true;
}

void Console::OnKey(wxKeyEvent &event)
{
    int key = event.GetKeyCode(), count = (int)history.size();
    if (key == WXK_UP) {
        // Up at the oldest line passes the key on. Otherwise it steps back and shows that line.
        if (history_at <= 0) {
            event.Skip();
            return;
        }
        entry->ChangeValue(wxString::FromUTF8(history[(size_t)--history_at]));
    } else if (key == WXK_DOWN) {
        // Down steps forward. Stepping past the newest line, for example from 2 with 3 lines, sets
        // history_at to 3 and empties the entry.
        if (history_at < count && ++history_at < count) entry->ChangeValue(wxString::FromUTF8(history[(size_t)history_at]));
        else history_at = count, entry->ChangeValue(wxEmptyString);
    } else {
        event.Skip();
        return;
    }
    entry->SetInsertionPointEnd();
}

void Console::Words()
{
    entry->SetHint(T("dock", i18n_mark("dock", "MDI: type a line of G-code or a $ command, Enter sends it (↑ ↓ the lines before)")));
}

void Console::Colours()
{
    base_style(log, this, 9);
    // Margin 0 is hidden, so the log shows no line numbers.
    log->SetMarginWidth(0, 0);
    log->SetMarginWidth(1, 6);
    log->StyleSetForeground(0, tok.ink);
    log->StyleSetForeground(1, tok.ink_soft);
    log->SetReadOnly(true);
    SetBackgroundColour(tok.raised);
    entry->SetFont(mono_font(this, 9.5, false));
    Refresh();
}
