// Stand-in for the "My reports" window until it is built: nothing opens.
#include "support_ui/support_ui.h"

#include <wx/toplevel.h>

void reports_dialog(StudioFrame *frame, const wxString &display) { (void)frame, (void)display; }

// Closing a window or pressing Escape in it hides it: the frame keeps it for the next time.
void hide_on_close(wxTopLevelWindow *window)
{
    window->Bind(wxEVT_CLOSE_WINDOW, [window](wxCloseEvent &e) {
        if (!e.CanVeto()) return e.Skip();
        e.Veto();
        window->Hide();
    });
    window->Bind(wxEVT_CHAR_HOOK, [window](wxKeyEvent &e) {
        if (e.GetKeyCode() == WXK_ESCAPE) window->Hide();
        else e.Skip();
    });
}
