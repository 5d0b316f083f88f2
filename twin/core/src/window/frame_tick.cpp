// The periodic tick, idle handling and frame pacing: the tick takes every mailbox of the bridge,
// feeds the screen models and refreshes every view in one fixed order; `Frame` paces the 3D
// view's frames to the display, letting idle events drive them while they are cheap.
#include <algorithm>
#include <cstdlib>

#include <wx/display.h>
#include <wx/utils.h>

#include "editor/console.h"
#include "editor/editor.h"
#include "editor/listing.h"
#include "editor/messages.h"
#include "foundation/audit.h"
#include "foundation/plat.h"
#include "foundation/prefs.h"
#include "pages/pages.h"
#include "panels/panels.h"
#include "studio/sm_private.h"
#include "studio/studio.h"
#include "studio/studio_ai.h"
#include "studio_setup/studio_inspect.h"
#include "studio_setup/studio_probe.h"
#include "studio_setup/studio_setup.h"
#include "studio_edit/studio_edit.h"
#include "studio_support/support.h"
#include "support_ui/support_ui.h"
#include "ui/bridge.h"

#include "view/overlay.h"
#include "view/pickbar.h"
#include "view/srnd.h"
#include "view/view3d.h"
#include "view/view3d_window.h"
#include "window/gui_app.h"
#include "studio/sgn.h"
#include "studio/studio_info.h"
#include "window/studio_frame.h"

#ifdef __WXGTK__
#include <gdk/gdkx.h>
#endif

// ---- rules without a window ---------------------------------------------------------------------

int frame_fps_override(const char *value)
{
    // Null gives 0 (no override). Any other string is clamped to 10–240 fps, so "500" gives 240
    // and a non-number gives 10.
    if (!value) return 0;
    long v = strtol(value, nullptr, 10);
    return (int)std::clamp(v, 10L, 240L);
}

frame_pace_t frame_pace(int refresh, int fps_override, bool renderer, bool software)
{
    frame_pace_t p = {};
    // The override wins. Otherwise the display's refresh rate is used if it is at least 20, else
    // 60. A software renderer is capped at 30.
    p.fps = fps_override > 0 ? fps_override : refresh >= 20 ? refresh : 60;
    if (renderer && software) p.fps = std::min(p.fps, 30);
    p.period = 1.0 / p.fps;
    if (!renderer) return p;
    // The swap interval is refresh/fps rounded with a quarter-frame bias. 144 Hz at 60 fps gives
    // (144+15)/60=2, 60 Hz at 30 fps gives (60+7)/30=2, and an unknown refresh keeps 1.
    p.swap = 1;
    if (refresh >= 20) {
        int t = (refresh + p.fps / 4) / p.fps;
        if (t > 0) p.swap = t;
    }
    return p;
}

line_mark_t frame_line_mark(int32_t bar_line, int32_t stop_line)
{
    // A machine bar line is keyed by itself and drawn unshaded. Otherwise the stop line is keyed
    // by its negative, so equal numbers from the two sources still differ, and it is shaded when
    // positive.
    if (bar_line != 0) return {bar_line, bar_line, false};
    return {-stop_line, stop_line, stop_line > 0};
}

int frame_err_count(const bridge_state_t *s)
{
    // Only a check run reports errors, and at most 64 are counted.
    return s && s->job.checkrun ? std::clamp(s->job.n_err, 0, 64) : 0;
}

uint32_t frame_err_hash(const bridge_state_t *s)
{
    if (!s || !s->job.checkrun) return 0;
    // Uses the 32-bit FNV offset basis and prime over each error's code (shifted 20 bits) and
    // line. Without a check run the result is 0.
    uint32_t h = 2166136261u;
    for (int i = 0, n = frame_err_count(s); i < n; i++)
        h = (h ^ ((uint32_t)s->job.err_code[i] << 20) ^ (uint32_t)s->job.err_line[i]) * 16777619u;
    return h;
}

// ---- the tick -----------------------------------------------------------------------------------

void app_icons_on(void);   // widgets/draw_prims.h, whose command type clashes with the model's

static view3d *model_of(View3D *v) { return v ? view3d_model(v) : nullptr; }

void StudioFrame::TickSnapshot(const bridge_state_t *s, double now)
{
    // Every 20th tick, and on the first snapshot, the setting is read again. Command 35 goes out
    // only when the value has changed.
    if (ticks % 20 == 1 || lite_sent < 0) {
        int lite = !prefs_bool("sim.full_at_speed", false);
        if (lite != lite_sent) {
            bridge_cmd_t c = {};
            c.kind = (bridge_cmd_kind_t)35;
            c.flag = (uint8_t)lite;
            bridge_command(&c);
            lite_sent = lite;
        }
    }
    // A new to_end value clears to_end_drawn so that Frame draws again.
    if (s->to_end != to_end_seen) to_end_seen = s->to_end, to_end_drawn = false;
    Logged("state", 1);
    sm_update(s);
    sai_update(s);
    // -1 means no snapshot has been seen yet: the current sequence is taken without acting, so
    // drafts from before start-up do not open. While a report dialog is open the sequence is not
    // advanced, and the draft opens later.
    if (draft_seq == -1) {
        draft_seq = s->ai.draft_seq;
    } else if (s->ai.draft_seq > draft_seq && !report_dialog_open()) {
        draft_seq = s->ai.draft_seq;
        if (!vars.self_test) {
            // The strings are copied now because the snapshot buffer is refilled on the next tick,
            // before CallAfter runs.
            wxString draft = wxString::FromUTF8(s->ai.draft), client = wxString::FromUTF8(s->ai.draft_client);
            int kind = s->ai.draft_kind;
            CallAfter([this, draft, client, kind] {
                report_dialog(this, wxString(), draft.utf8_str(), kind, client.utf8_str());
            });
        }
    }
    if (show_seq == -1) {
        show_seq = s->ai.show_seq;
    } else if (s->ai.show_seq > show_seq) {
        show_seq = s->ai.show_seq;
        wxString text = wxString::FromUTF8(s->ai.show);
        CallAfter([this, text] { WindowShow(text.utf8_str()); });
    }
    if (settings_seq == -1) {
        settings_seq = s->ai.settings_seq;
    } else if (s->ai.settings_seq > settings_seq && settings_ai_set(this, s->ai.settings)) {
        settings_seq = s->ai.settings_seq;
    }
    ss_update(s);
    spr_update(s);
    sin_update(s);
    inspect_dock_sync(inspect_dock);
    sed_state(sm_state());
    audit_machine_state(s);
    // Set only once: the time from start to the first state.
    if (first_state_s < 0) first_state_s = now - t_start;
}

void StudioFrame::TickProgram()
{
    int32_t version = 0, id = 0;
    char name[96];
    char *text = nullptr;
    // The program text belongs to this side after the take and is freed after every consumer has
    // seen it.
    if (bridge_take_program(&version, &id, name, sizeof name, &text)) {
        Logged("program", 1);
        listing_program(dock_listing, text);
        listing_program(shop_listing, text);
        sm_program(name, text);
        sed_program(version, id, name, text);
        if (view3d *m = model_of(view)) v3d_program(m, (uint32_t)id);
        prog_id = id;
        pickbar_set(pick_bar, wxString());
        sai_program(name, text);
        // Resetting the keys makes TickMarks redraw the line and error marks on the new listing.
        line_key = -1;
        err_hash = (uint32_t)-1;
        free(text);
    }
    char line[1100];
    // Drains every pending controller line in this tick.
    while (bridge_take_line(line, sizeof line)) {
        Logged("line", 1);
        console_dock->Controller(line);
        sed_log(line);
    }
    bridge_profile_t p = {};
    if (bridge_take_profile(&p)) {
        Logged("profile", 1);
        sed_profile(&p);
        listing_profile(dock_listing, &p);
        listing_profile(shop_listing, &p);
        sm_profile(&p);
        analysis_profile(analysis_page, &p);
        free(p.lines);
    }
}

void StudioFrame::TickMarks()
{
    const sm_machine_bar_t *bar = sm_machine_bar();
    line_mark_t mark = frame_line_mark(bar ? bar->line : 0, sm_stop_line());
    // The listings are touched only when the line or its shading changes.
    if (mark.key != line_key) {
        line_key = mark.key;
        listing_line(dock_listing, mark.line, mark.shade);
        listing_line(shop_listing, mark.line, mark.shade);
    }
    const bridge_state_t *st = sm_state();
    if (!st) return;
    uint32_t h = frame_err_hash(st);
    if (h == err_hash) return;
    err_hash = h;
    // The last argument is true once the job has stopped running.
    listing_errors(dock_listing, st->job.err_line, frame_err_count(st), !st->job.running);
}

void StudioFrame::TickViews()
{
    Logged("views", 1);
    messages_dock->Update(false);
    // The warning count is copied before Sync so the tabs show the current number.
    dock_tabs->warnings = messages_dock->warnings;
    dock_tabs->Sync();
    top_bar->Update(false);
    machine_bar->Update(false);
    right_panel->Update(false);
    diag_update(diag_page, false);
    program_update(program_page, false);
    setup_update(this, false);
    cam_update(this);
    tooltable_update(tools_dock);
    aicalls_update(ai_calls);
    cam_dock_update(this);
    for (ShopPart *p : shop_part) p->Sync(false);
    analysis_update(analysis_page, false);
    sgn_poll();
    assistant_poll();
    viewer_sync();
    restart_sync();
    aibar_sync(ai_bar, false);
    const sai_view_t *av = sai_view();
    // The title changes only when the assistant's view revision moves.
    if (av->revision != ai_view_rev) {
        ai_view_rev = av->revision;
        SetTitle(wxString::FromUTF8(av->window_title));
    }
}

void StudioFrame::Tick()
{
    JogWatch();
    // The snapshot is static and refilled by each take. Consumers must copy what they keep.
    static bridge_state_t snap;
    bool got = bridge_take_state(&snap);
    double now = plat_now();
    ticks++;
    // Clearing news stops OnIdle ticking again until the bridge posts more.
    news.exchange(0);
    if (ticks % 20 == 1) app_icons_on();
    // Support status is polled every 120 ticks, offset by 60.
    if (!vars.self_test && ticks % 120 == 60 && prefs_bool("support.poll", true) && stk_due(now)) stk_status();
    if (got) TickSnapshot(&snap, now);
    double period = sm_tick(now);
    if (period > 0) {
        // The interval is set only when the timer starts.
        if (!manual_timer.IsRunning()) manual_timer.Start((int)(period * 1000));
    } else if (manual_timer.IsRunning()) {
        manual_timer.Stop();
    }
    // A null state tells the model that nothing new arrived.
    if (view3d *m = model_of(view)) v3d_take(m, got ? &snap : nullptr);
    TickProgram();
    if (view3d_ok(view)) {
        const spath_t *path = v3d_path(view3d_model(view));
        // The plan and the pass kinds are sent on only when their serials change.
        if (path && path->version != path_serial) {
            path_serial = path->version;
            sm_plan(path->lines, path->times, path->lines && path->times ? path->count : 0);
        }
        int32_t n = 0, rev = 0;
        const uint8_t *kinds = sm_pass_kinds(&n, &rev);
        if (rev != pass_serial) {
            pass_serial = rev;
            v3d_path_passes(view3d_model(view), kinds, n);
        }
    }
    int seq = 0;
    const char *result = sgn_last_result(nullptr, &seq);
    if (seq != tool_serial) {
        Logged("tool result", 1);
        tool_serial = seq;
        sm_program_ops(result);
    }
    static bridge_lobes_t lobes;
    if (bridge_take_lobes(&lobes)) {
        Logged("lobes", 1);
        analysis_lobes(analysis_page, &lobes);
    }
    parts_answers(this);
    parts_autosave(this);
    char machine[64];
    if (bridge_take_machine_switch(machine, sizeof machine)) machines_switch(this, machine);
    lint_report_t lint = {};
    if (bridge_take_lint(&lint)) {
        sed_lint(&lint);
        free(lint.findings);
    }
    static curve_row_t cbuf[256];
    // Each mailbox is drained until a take returns less than 1.
    for (int n; (n = bridge_take_curve(cbuf, 256)) >= 1;) {
        Logged("curves", n);
        curves_view->Add(cbuf[0].v, n);
        analysis_curves(analysis_page, cbuf[0].v, n);
    }
    // The patch loop reuses the row buffer's memory for its 128 patches.
    curve_patch_t *patches = reinterpret_cast<curve_patch_t *>(cbuf);
    for (int n; (n = bridge_take_curve_patch(patches, 128)) >= 1;) {
        Logged("patches", n);
        curves_view->Patch(&patches[0].t, n);
        analysis_curve_patch(analysis_page, &patches[0].t, n);
    }
    sm_restart_take();
    curves_view->Tick();
    outline_view->Update(false);
    library_update(this, false);
    TickMarks();
    TickViews();
    Frame();
    // The flag keeps a self-test step from starting again from within itself.
    if (self_test && !self_test_in_step && gui_selftest_hook.finished && !gui_selftest_hook.finished(self_test)) {
        self_test_in_step = true;
        gui_selftest_hook.run(self_test);
        self_test_in_step = false;
    }
}

void StudioFrame::OnTimer(wxTimerEvent &e)
{
    // Timer id 4 only draws a frame. Every other timer runs the full tick.
    if (e.GetId() == 4) Frame();
    else Tick();
}

void StudioFrame::OnIdle(wxIdleEvent &e)
{
    // Frame sets idle_more when it wants the next frame from idle rather than from a timer.
    idle_more = false;
    if (news.load()) {
        Tick();
    } else if (!legacy && view) {
        // While animating, idle draws only when no frame timer is pending. Otherwise the view says
        // when a frame is due.
        if (animating && !frame_timer.IsRunning()) Frame();
        else if (view3d_due(view)) Frame();
    }
    if (idle_more) e.RequestMore();
}

// ---- frames -------------------------------------------------------------------------------------

void StudioFrame::FrameNow()
{
    // In legacy mode frames come only from the tick and the legacy timer.
    if (!legacy) Frame();
}

void StudioFrame::Frame()
{
    // No view, or a hidden middle, ends the animation.
    if (!view || !view3d_ok(view) || !middle->IsShown()) {
        animating = false;
        return;
    }
    view3d *m = view3d_model(view);
    // Legacy mode draws every time and keeps a 15 ms timer running while the model moves.
    if (legacy) {
        view3d_render(view, false);
        if (m && v3d_moving(m)) {
            if (!legacy_timer.IsRunning()) legacy_timer.Start(15);
        } else if (legacy_timer.IsRunning()) {
            legacy_timer.Stop();
        }
        return;
    }
    // Guards against a render that re-enters through event handling.
    if (in_render) return;
    // Once the to_end state has been drawn, frames stop until a new to_end arrives.
    if (to_end_seen && to_end_drawn) {
        animating = false;
        return;
    }
    in_render = true;
    int64_t before = vars.frames_drawn;
    bool was = animating;
    view3d_render(view, false);
    in_render = false;
    to_end_drawn = to_end_seen;
    // Nothing moving, dirty or busy in the overlay ends the animation and its quick-frame count.
    if (!m || (!v3d_moving(m) && !v3d_is_dirty(m) && !overlay_busy())) {
        animating = false;
        quick_frames = 0;
        return;
    }
    animating = true;
    // Pacing is worked out again at the start of each animation.
    if (!was) FramePace();
    double now = plat_now();
    srnd_t *r = view3d_renderer(view);
    // No frame was actually drawn, so it is retried after half a period.
    if (vars.frames_drawn == before) {
        if (r && !frame_timer.IsRunning()) frame_timer.StartOnce(std::max(1, (int)(500 * frame_period)));
        return;
    }
    // An occluded or minimized window is checked again every 100 ms instead of drawing.
    if (r && (srnd_occluded(r) || IsIconized())) {
        last_frame_t = now;
        if (!frame_timer.IsRunning()) frame_timer.StartOnce(100);
        return;
    }
    // Frames start out driven by idle events. When three frames in a row arrive less than half a
    // period apart, pacing moves to the timer. At 60 fps that is about 8.3 ms. A slower frame
    // resets the count.
    if (quick_frames < 3) {
        if (!was || now - last_frame_t >= 0.5 * frame_period) {
            quick_frames = 0, last_frame_t = now, idle_more = true;
            return;
        }
        quick_frames++;
        last_frame_t = now;
        if (quick_frames < 3) {
            idle_more = true;
            return;
        }
    } else {
        last_frame_t = now;
    }
    // Timer pacing rounds one period to whole milliseconds, so 1/60 s gives 17 ms.
    if (!frame_timer.IsRunning()) frame_timer.StartOnce(std::max(1, (int)(1000 * frame_period + 0.5)));
}

void StudioFrame::FramePace()
{
    srnd_t *r = view ? view3d_renderer(view) : nullptr;
    int d = wxDisplay::GetFromWindow(this);
    // An unknown display gives refresh 0, which frame_pace turns into 60 fps.
    int refresh = d == wxNOT_FOUND ? 0 : wxDisplay((unsigned)d).GetCurrentMode().refresh;
    frame_pace_t p = frame_pace(refresh, fps_override, r != nullptr, r && srnd_software(r));
    frame_period = p.period;
    quick_frames = 0;
    if (r) srnd_swap_interval(r, p.swap);
}

// Key state polling works on X11 only; elsewhere the release event or deactivation ends the jog.
void StudioFrame::JogWatch()
{
    // Only a held jog key that asked to be watched is polled.
    if (keys.held_jog_key < 0 || !keys.held_jog_watch) return;
#ifdef __WXGTK__
    // On GTK, key polling is skipped unless the display is X11.
    if (!GDK_IS_X11_DISPLAY(gdk_display_get_default())) return;
#endif
    // While the key is still down the jog goes on. Otherwise it is released here.
    if (wxGetKeyState((wxKeyCode)keys.held_jog_key)) return;
    keys.held_jog_key = -1;
    keys.held_jog_watch = false;
    sm_jog_release();
}
