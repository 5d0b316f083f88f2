// What the utility windows share: closing a window or pressing Escape in it hides it, so the
// frame keeps it for the next time.
#include "support_ui/support_ui.h"

#include <wx/toplevel.h>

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
