// The AI menu under the top bar's AI chip, the start and end of the window's AI models, the two
// desktop hooks the toolkit-free models use (clipboard and URL handler) and the paste flow that
// brings an AI's program back from the clipboard.
#include <cstring>
#include <vector>

#include <wx/app.h>
#include <wx/clipbrd.h>
#include <wx/dataobj.h>
#include <wx/menu.h>
#include <wx/msgdlg.h>
#include <wx/utils.h>

#include "foundation/plat.h"
#include "pages/activity.h"
#include "pages/pages.h"
#include "panels/panel_port.h"
#include "studio/studio_ai.h"
#include "studio/studio_ai_copy.h"
#include "studio/studio_ai_menu.h"
#include "studio/studio_aiact.h"
#include "widgets/fonts.h"
#include "widgets/studio_port.h"

namespace {

// Set by ai_start and cleared by ai_end. open_url refuses while it is null.
StudioFrame *ai_frame = nullptr;

bool ai_self_test(StudioFrame *frame)
{
    studio_vars *v = studio_vars_of(frame);
    return v && v->self_test;
}

void ai_picture(const char *path, const char *title) { activity_image(path, title); }

}  // namespace

bool clip_set(const char *text)
{
    // Fails when there is no clipboard or it cannot be opened. Flush keeps the text on the
    // clipboard after the program ends.
    if (!wxTheClipboard || !wxTheClipboard->Open()) return false;
    bool ok = wxTheClipboard->SetData(new wxTextDataObject(U(text)));
    if (ok) wxTheClipboard->Flush();   // the text stays when the program ends
    wxTheClipboard->Close();
    return ok;
}

bool open_url(const char *url)
{
    // Refuses with no frame, in a self-test, and for a null or empty URL.
    if (!ai_frame || ai_self_test(ai_frame) || !url || !url[0]) return false;
    return wxLaunchDefaultBrowser(U(url));
}

void ai_paste(StudioFrame *frame)
{
    wxString text;
    // Takes Unicode or plain text. The clipboard is closed before the model checks it.
    if (wxTheClipboard && wxTheClipboard->Open()) {
        if (wxTheClipboard->IsSupported(wxDataFormat(wxDF_UNICODETEXT)) || wxTheClipboard->IsSupported(wxDF_TEXT)) {
            wxTextDataObject data;
            if (wxTheClipboard->GetData(data)) text = data.GetText();
        }
        wxTheClipboard->Close();
    }
    char msg[6000] = "";
    int r;
    if (!text.empty()) {
        wxScopedCharBuffer utf8 = text.utf8_str();
        r = sai_paste_check(utf8.data() ? utf8.data() : "", msg, sizeof msg);
    } else {
        r = sai_paste_check(nullptr, msg, sizeof msg);
    }
    // The check runs even in a self-test; only the dialogs are skipped. A result of 2 asks before
    // loading. Any other result only reports the message, when there is one.
    if (ai_self_test(frame)) return;
    wxWindow *parent = studio_top(frame);
    if (r == 2) {
        wxMessageDialog ask(parent, U(msg), U(sai_paste_title()), wxOK | wxCANCEL | wxICON_QUESTION);
        stock_labels(&ask);
        if (ask.ShowModal() == wxID_OK) sai_paste_load();
    } else if (msg[0]) {
        wxMessageBox(U(msg), U(sai_paste_title()), wxOK | wxICON_INFORMATION, parent);
    }
}

void ai_menu_fill(wxMenu *popup, const sai_menu_entry_t *entries, int count)
{
    // A stack of open menus, with the popup at the bottom. An entry's level fixes the depth it
    // goes into. For example, a level-0 submenu pushes a menu, a level-1 item after it goes into
    // that submenu, and a following level-0 entry cuts the stack back to the popup.
    std::vector<wxMenu *> stack{popup};
    for (int i = 0; i < count; i++) {
        const sai_menu_entry_t &e = entries[i];
        size_t depth = (size_t)(e.level < 0 ? 0 : e.level) + 1;
        if (stack.size() > depth) stack.resize(depth);
        wxMenu *top = stack.back();
        // An entry with an id becomes an item with id plus 100. One with text but no id opens a
        // submenu. One with empty text becomes a separator.
        if (e.id) {
            wxMenuItem *item = e.checked ? top->AppendCheckItem(100 + e.id, U(e.text)) : top->Append(100 + e.id, U(e.text));
            if (e.checked) item->Check(true);
            item->Enable(e.enabled);
        } else if (e.text[0]) {
            wxMenu *sub = new wxMenu;
            top->AppendSubMenu(sub, U(e.text));
            stack.push_back(sub);
        } else {
            top->AppendSeparator();
        }
    }
}

void ai_menu(StudioFrame *frame, wxWindow *window, int x, int y)
{
    enum { CAPACITY = 16 };
    sai_menu_entry_t entries[CAPACITY];
    int n = sai_menu(entries, CAPACITY);
    wxMenu popup;
    ai_menu_fill(&popup, entries, n);
    int choice = window->GetPopupMenuSelectionFromUser(popup, wxPoint(x, y));
    // Below 100 means no model item was picked. The model handles the command first, and only ids
    // it does not handle reach the switch.
    if (choice < 100 || sai_menu_command(choice - 100)) return;
    switch (choice) {
    case 102: studio_command(frame, 123); break;
    case 103: studio_command(frame, 124); break;
    case 104: studio_command(frame, 125); break;
    case 106: ai_paste(frame); break;
    default: break;
    }
}

void ai_start(StudioFrame *frame, const char *folder, bool on)
{
    ai_frame = frame;
    // Static, so the pointers handed to the models stay valid after this returns.
    static const sai_host_t hooks = {clip_set, open_url};
    sai_set_host(&hooks);
    if (folder) sai_test_dir(folder);
    static const sac_host_t act = {activity_wake, ai_picture};
    sac_set_host(&act);
    sai_init(on);
}

void ai_end(void)
{
    // The activity model ends first. Clearing its host afterwards means no wake or picture hook
    // reaches the window once both models have ended.
    sac_end();
    sai_end();
    sac_set_host(nullptr);
    ai_frame = nullptr;
}
