// Window place, close and shut-down: the place on the screen kept in "window.json" beside the
// settings file, the per-machine layout handed to the machine library, the close sequence that
// ends every long-lived model, thread and view in a fixed order, and the frame's destructor.
#include <algorithm>
#include <cstdio>
#include <string>

#include <wx/display.h>
#include <wx/menu.h>

#include "ai/ai_host.h"
#include "editor/messages.h"
#include "foundation/json.h"
#include "foundation/prefs.h"
#include "pages/pages.h"
#include "panels/panels.h"
#include "studio/sgn.h"
#include "studio/studio.h"
#include "studio/studio_info.h"
#include "studio/studio_ai.h"
#include "studio_setup/studio_probe.h"
#include "studio_setup/studio_setup.h"
#include "support_ui/support_ui.h"
#include "ui/bridge.h"
#include "view/view3d_window.h"
#include "widgets/titlebar.h"
#include "window/gui_app.h"
#include "window/studio_frame.h"

// window.json sits in the directory of the settings file, so "a/b/prefs.json" gives
// "a/b/window.json". A path without '/' uses ".". Without a settings file the result is empty,
// which turns off reading and saving the place.
wxString window_file()
{
    const char *prefs = prefs_file();
    if (!prefs || !prefs[0]) return wxString();
    std::string p = prefs;
    size_t slash = p.rfind('/');
    std::string dir = slash == std::string::npos ? "." : p.substr(0, slash);
    return wxString::FromUTF8(dir + "/window.json");
}

// Anything under 400×300 counts as missing.
bool place_usable(const place_box &saved) { return saved.w >= 400 && saved.h >= 300; }

// A saved box is shrunk to the area and pushed inside it. With area {0,0,1920,1040} and saved
// {1800,100,800,600}, W is 800 and X=max(min(1800,1120),0)=1120. Without one, the default area is
// centred with at most 1600×1000: a 1920×1080 area gives {160,40,1600,1000}.
place_box place_pick(const place_box *saved, const place_box *area, const place_box &def)
{
    if (saved && area && place_usable(*saved)) {
        int W = std::min(saved->w, area->w), H = std::min(saved->h, area->h);
        int X = std::max(std::min(saved->x, area->x + area->w - W), area->x);
        int Y = std::max(std::min(saved->y, area->y + area->h - H), area->y);
        return {X, Y, W, H};
    }
    int W = std::min(def.w, 1600), H = std::min(def.h, 1000);
    return {def.x + (def.w - W) / 2, def.y + (def.h - H) / 2, W, H};
}

static place_box fl_box(const wxRect &r) { return {r.x, r.y, r.width, r.height}; }

void StudioFrame::Place()
{
    wxString path = window_file();
    bool have = false, max = false;
    place_box saved = {0, 0, 0, 0};
    if (!path.empty()) {
        char err[200];
        json_node *doc = json_load(path.utf8_str(), err, sizeof err);
        if (doc) {
            have = true;
            // Missing keys read as 0, which makes the box unusable, so the default is used.
            saved.w = (int)json_num(json_get(doc, "w"), 0);
            saved.h = (int)json_num(json_get(doc, "h"), 0);
            saved.y = (int)json_num(json_get(doc, "y"), 0);
            saved.x = (int)json_num(json_get(doc, "x"), 0);
            json_node *m = json_get(doc, "max");
            max = m && m->kind == JSON_BOOL && m->flag;
            // The help window's place is read from the same document before it is freed.
            help_place_read(doc);
            json_free(doc);
        }
    }
    place_box area = {0, 0, 0, 0};
    bool on_display = false;
    if (have && place_usable(saved)) {
        // The test point is 16 px below the top centre of the saved box. The saved area is used
        // only when that point lies in a display's client area.
        int d = wxDisplay::GetFromPoint(wxPoint(saved.x + saved.w / 2, saved.y + 16));
        if (d != wxNOT_FOUND) {
            wxRect client = wxDisplay((unsigned)d).GetClientArea();
            on_display = client.Contains(wxPoint(saved.x + saved.w / 2, saved.y + 16));
            area = fl_box(client);
        }
    }
    int home = wxDisplay::GetFromWindow(this);
    // When the frame is on no known display, display 0 is used.
    place_box def = fl_box(wxDisplay((unsigned)(home == wxNOT_FOUND ? 0 : home)).GetClientArea());
    place_box r = place_pick(have ? &saved : nullptr, on_display ? &area : nullptr, def);
    SetSize(r.x, r.y, r.w, r.h);
    // Maximizing after SetSize leaves the picked box as the size to restore to.
    if (max) Maximize(true);
}

void StudioFrame::OnClose(wxCloseEvent &e)
{
    auto step = [this](const char *name) {
        if (close_log) close_log(name);
    };
    // The layout is saved before anything closes. Each step is reported to close_log when one is
    // set.
    machines_ui_save(this, top_bar->workspace, dock_of, dock_tabs->folded);
    step("layout");
    wxString path = window_file();
    // Self-tests leave the saved place alone.
    if (!vars.self_test && !path.empty()) {
        wxPoint p = GetPosition();
        wxSize s = GetSize();
        // Writing to .tmp and renaming keeps the old window.json if the write or close fails. In
        // that case the temp file is removed.
        wxString tmp = path + ".tmp";
        FILE *fp = fopen(tmp.utf8_str(), "w");
        if (fp) {
            fprintf(fp, "{\"x\":%d,\"y\":%d,\"w\":%d,\"h\":%d,\"max\":%s%s}\n", p.x, p.y, s.x, s.y,
                    IsMaximized() ? "true" : "false", help_place_json());
            bool ok = fclose(fp) == 0;
            if (!ok || rename(tmp.utf8_str(), path.utf8_str()) != 0) remove(tmp.utf8_str());
        }
        step("place");
    }
    if (wxWindow *help = help_window()) help->Destroy();
    step("manual");
    assistant_end();
    step("assistant_end");
    cam_end();
    step("cam_end");
    sgn_end();
    step("sgn_end");
    ai_end();
    step("ai_end");
    if (vars.self_test) {
        char err[200];
        json_free(ai_host_admin("{\"cmd\":\"quit\",\"why\":\"the self-test ended\"}", false, nullptr, err, sizeof err, 5.0));
        step("host_quit");
    }
    siv_end();
    step("siv_end");
    slg_end();
    step("slg_end");
    // alive is cleared and the news callback removed before the bridge is stopped, so no more news
    // is posted to a frame that is going away.
    alive.exchange(false);
    bridge_on_news(nullptr);
    step("news_off");
    bridge_cmd_t stop = {};
    stop.kind = (bridge_cmd_kind_t)7;
    bridge_command(&stop);
    step("stop");
    // Timers stop before the view is destroyed, so no tick or frame reaches it afterwards.
    for (wxTimer *t : {&tick_timer, &legacy_timer, &manual_timer, &frame_timer}) t->Stop();
    step("timers");
    if (view) view3d_destroy(view);
    step("view3d_destroy");
    // Skipping lets the default close handling go on to destroy the window.
    e.Skip();
}

StudioFrame::~StudioFrame()
{
    // Repeats the shut-down steps that must hold even if OnClose did not run. It clears the log
    // hooks and the global frame pointer, then stops the timers before the view is deleted.
    alive.exchange(false);
    for (void (*set)(void (*)(const char *)) : {sm_on_log, sd_on_log, ss_on_log, spr_on_log, sai_on_log}) set(nullptr);
    sm_hook.inspect_rows = nullptr;
    the_frame = nullptr;
    for (wxTimer *t : {&tick_timer, &legacy_timer, &manual_timer, &frame_timer}) t->Stop();
    if (view) view3d_delete(view);
    view = nullptr;
    if (self_test && gui_selftest_hook.destroy) gui_selftest_hook.destroy(self_test);
    self_test = nullptr;
    delete messages_dock;   // a plain object; its panel goes with the window tree
    messages_dock = nullptr;
    // Open menus are closed before the menu objects held in title_menus are deleted.
    if (title_bar) {
        title_bar->CloseMenus();
        for (auto &m : title_menus) delete m.second;
        title_menus.clear();
    }
    scene_free(&scene);
}
