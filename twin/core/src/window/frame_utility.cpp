// Frame utility commands: exporting the run curves, showing parts of the window on the control
// port's request, the two-click factory reset, and the About box with its display line.
#include <cmath>
#include <cstdlib>
#include <string>

#include <wx/filedlg.h>

#include "foundation/audit.h"
#include "foundation/i18n.h"
#include "foundation/json.h"
#include "foundation/plat.h"
#include "foundation/tr_format.h"
#include "pages/pages.h"
#include "panels/panels.h"
#include "session/world.h"
#include "studio/studio.h"
#include "support_ui/support_ui.h"
#include "view/srnd.h"
#include "view/view3d_window.h"
#include "window/gui_app.h"
#include "window/studio_frame.h"

wxString export_csv_path(const wxString &path)
{
    return path.Lower().EndsWith(".csv") ? path : path + ".csv";
}

void StudioFrame::ExportCurves()
{
    if (curves_view->count == 0) {
        Log(i18n_gettext(nullptr, "» Export curves: no data yet (it comes once the machine moves)"));
        return;
    }
    if (vars.self_test) return;
    wxFileDialog dlg(this, wxString::FromUTF8(sm_cmd_label(116)), wxString(), "kr5-curves.csv",
                     wxString::FromUTF8(i18n_gettext(nullptr, "CSV (*.csv)")) + "|*.csv",
                     wxFD_SAVE | wxFD_OVERWRITE_PROMPT);
    if (dlg.ShowModal() != wxID_OK) return;
    wxString path = export_csv_path(dlg.GetPath());
    int n = curves_view->Export(path);
    char line[1400];
    if (n >= 0)
        tr_snprintf(line, sizeof line, i18n_gettext(nullptr, "» Export curves: %d samples, %d curves → %s"), n, 14,
                    (const char *)path.utf8_str());
    else
        tr_snprintf(line, sizeof line, i18n_gettext(nullptr, "» Export curves: %s could not be written"),
                    (const char *)path.utf8_str());
    Log(line);
}

// The commands a show request from the control port may run: views, workspaces, docks and the
// layout reset; anything else would let the port act on the machine.
static bool fu_show_allowed(int c)
{
    return (c >= 94 && c <= 111) || (c >= 126 && c <= 144) || c == 149;
}

static void fu_refused(const std::string &key)
{
    jb_buf b = {};
    jb_puts(&b, "{\"key\":");
    jb_str(&b, key.c_str());
    jb_puts(&b, "}");
    char *data = jb_take(&b);
    audit_tr(1, 1, "ai", "window.show_refused", nullptr, data ? data : "{}",
             "A window-show request named %.200s, which it may not run", key.c_str());
    free(data);
    jb_free(&b);
}

void StudioFrame::WindowShow(const char *spec)
{
    if (!spec) return;
    shows.push_back(wxString::FromUTF8(spec));
    std::string all = spec;
    size_t at = 0;
    while (at <= all.size()) {
        size_t end = all.find(';', at);
        if (end == std::string::npos) end = all.size();
        std::string entry = all.substr(at, end - at);
        at = end + 1;
        if (entry.empty()) continue;
        size_t eq = entry.find('=');
        std::string key = entry.substr(0, eq);
        std::string value = eq == std::string::npos ? "" : entry.substr(eq + 1);
        if (key == "setup.step") {
            char *stop = nullptr;
            long step = strtol(value.c_str(), &stop, 10);
            if (value.empty() || *stop || step < 0 || step > 6) continue;
            if (top_bar->workspace != 0) Command(126);
            setup_select(this, (int)step);
            continue;
        }
        sm_cmd_t c = sm_cmd_find(key.c_str());
        if (c >= SM_CMD_COUNT) continue;
        if (!fu_show_allowed((int)c)) {
            fu_refused(key);
            continue;
        }
        if (!sm_cmd_enabled(c)) continue;
        if (value.empty()) Command((int)c);
        else if (CmdOn((int)c) != (value == "1")) Command((int)c);
    }
}

void StudioFrame::FactoryReset()
{
    if (!world_dir()[0] || vars.self_test) {
        Log((std::string("» ") + i18n_gettext("settings", "This window keeps no saved machine (another window has "
                                                          "it, or it runs a self-test): nothing to reset."))
                .c_str());
        return;
    }
    double now = this->now ? this->now() : plat_now();
    if (now - reset_click > 5.0) {
        reset_click = now;
        Log((std::string("» ") +
             i18n_gettext("settings", "Click \"Factory reset…\" again within 5 seconds to confirm: the machine's "
                                      "saved state goes and the program starts again."))
                .c_str());
        return;
    }
    audit_tr(1, 1, "operator", "machine.factory_reset", nullptr, nullptr,
             "Factory reset: the machine's saved state removed, the program starts again");
    world_discard();
    gui_restart = true;
    CallAfter([this] { Close(false); });
}

void StudioFrame::About()
{
    wxString line = about_display(this);
    if (vars.self_test) Log(sab_copy(line.utf8_str()));
    else about_dialog(this, line);
}

wxString about_display(StudioFrame *frame)
{
    int percent = (int)lround(frame->GetDPIScaleFactor() * 100);
    if (frame->view && view3d_renderer(frame->view))
        return wxString::Format("%s · %d %%", wxString::FromUTF8(srnd_describe(view3d_renderer(frame->view))), percent);
    return wxString::Format("%d %%", percent);
}
