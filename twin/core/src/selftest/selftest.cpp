// The GUI self-test, its least so far: the library check, the text scan over every offered
// workspace, the About and notices windows, "My reports" and the toolkit assertion count; each failed check is noted on standard error and
// makes the window's exit code 1; then the window closes.
#include "selftest/selftest.h"

#include <cstdio>
#include <string>

#include <wx/dcmemory.h>
#include <wx/dialog.h>
#include <wx/listbox.h>

#include "pages/pages.h"
#include "panels/panels.h"
#include "studio/studio.h"
#include "studio_support/studio_about.h"
#include "support_ui/about_window.h"
#include "support_ui/reports_pane.h"
#include "widgets/drawn.h"
#include "widgets/fonts.h"
#include "window/gui_app.h"
#include "window/studio_frame.h"

SelfTest::SelfTest(StudioFrame *f, const char *folder) : frame(f) { (void)folder; }

void SelfTest::Check(const char *name, bool ok, const char *note)
{
    if (ok) return;
    failed.push_back(name);
    args.exit_code = 1;
    fprintf(stderr, "kr5sim: self-test: %s failed%s%s\n", name, note && *note ? ": " : "", note ? note : "");
}

// The library page opens on its command and closes on the next; the page is walked only when it
// opened as required.
void SelfTest::LibraryCheck()
{
    int ws = frame->top_bar->workspace;
    frame->Command(120);
    bool opened = library_shown(frame) && frame->library_page->IsShownOnScreen() &&
                  !frame->right_panel->IsShownOnScreen();
    if (!opened) {
        frame->Command(120);
        Check("library_page", false, "the library page did not open");
        return;
    }
    const char *keys = library_test_keys(frame);
    std::string note = std::string("library: ") + keys;
    Check("library_keys_fit", !*keys, note.c_str());
    frame->Command(120);
    Check("library_page", !library_shown(frame) && (ws != 3 || frame->right_panel->IsShownOnScreen()),
          "the library page did not close");
}

static void draw_off_screen(wxWindow *w)
{
    for (wxWindow *c : w->GetChildren()) {
        if (!c->IsShownOnScreen() || c->IsTopLevel()) continue;
        wxSize s = c->GetClientSize();
        if (Drawn *d = dynamic_cast<Drawn *>(c); d && s.x > 0 && s.y > 0) {
            wxBitmap bmp(s.x, s.y, 24);
            wxMemoryDC dc(bmp);
            d->Render(dc, wxDefaultSize);
        }
        draw_off_screen(c);
    }
}

void lang_scan(StudioFrame *frame)
{
    int ws = frame->top_bar->workspace;
    for (int w = 0; w < 6; w++) {
        if (!sm_workspace_shown(w)) continue;
        frame->SetWorkspace(w);
        frame->Layout();
        draw_off_screen(frame);
    }
    frame->SetWorkspace(ws);
}

template <class T> static T *find_in(wxWindow *w)
{
    for (wxWindow *c : w->GetChildren()) {
        if (auto *t = dynamic_cast<T *>(c)) return t;
        if (T *t = find_in<T>(c)) return t;
    }
    return nullptr;
}

// The About and notices windows open through their hooks without a modal loop, show their
// texts, and close.
void SelfTest::AboutCheck()
{
    wxString line = about_display(frame);
    wxDialog *about = about_dialog_test(frame, line);
    bool titled = about->IsShown() && about->GetTitle().utf8_string() == sab_about(line.utf8_str())->title;
    Check("about_window", titled && !about->IsModal(), "the About window did not show its title");
    wxDialog *notices = notices_dialog_test(about);
    wxListBox *list = find_in<wxListBox>(notices);
    int listed = list ? (int)list->GetCount() : 0;
    char note[120];
    snprintf(note, sizeof note, "%d of %d notices listed", listed, sab_notices());
    Check("notices_window", notices->IsShown() && listed == sab_notices(), note);
    notices->Destroy();
    about->Destroy();
}

// "My reports" opens through its hook without a modal loop, reads as its store, and closes.
void SelfTest::ReportsCheck()
{
    wxDialog *d = reports_test_open(frame, about_display(frame));
    bool shown = d && d->IsShown() && !d->IsModal() && reports_test_window() == d &&
                 d->GetTitle() == T("report", "My reports");
    Check("reports_window", shown, "the My reports window did not show");
    std::string look = reports_test_look();
    Check("reports_look", look.rfind("rows ", 0) == 0, look.c_str());
    reports_test_close();
    Check("reports_closed", !reports_test_window() && reports_test_look() == "closed", "the window stayed");
}

void SelfTest::Run()
{
    switch (stage++) {
    case 0: LibraryCheck(); break;
    case 1: lang_scan(frame); break;
    case 2: AboutCheck(); break;
    case 3: ReportsCheck(); break;
    case 4: {
        char note[700];
        snprintf(note, sizeof note, "%d wx asserts, the first: %s", asserts, assert_first);
        Check("no_wx_asserts", asserts == 0, note);
        break;
    }
    default:
        finished = true;
        frame->CallAfter([f = frame] { f->Close(false); });   // not from inside the tick
    }
}

void selftest_wire(void)
{
    gui_selftest_hook.create = [](StudioFrame *f, const char *folder) -> void * { return new SelfTest(f, folder); };
    gui_selftest_hook.run = [](void *t) { static_cast<SelfTest *>(t)->Run(); };
    gui_selftest_hook.finished = [](void *t) { return static_cast<SelfTest *>(t)->finished; };
    gui_selftest_hook.destroy = [](void *t) { delete static_cast<SelfTest *>(t); };
}
