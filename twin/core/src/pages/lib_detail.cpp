// The machine card beside the machines view: the picked row's name, tags and state, the world a
// registered machine keeps, the window's workspaces, and the actions on that machine (rename,
// open, copy, its folder, factory reset, or the AI activity window for a practice machine).
#include <algorithm>
#include <cstdio>
#include <string>

#include <wx/brush.h>
#include <wx/graphics.h>
#include <wx/pen.h>
#include <wx/textdlg.h>
#include <wx/toplevel.h>
#include <wx/utils.h>

#include "foundation/json.h"
#include "foundation/plat.h"
#include "machine/geom.h"
#include "pages/library.h"
#include "pages/pages.h"
#include "panels/panel_port.h"
#include "panels/panels.h"
#include "session/machines.h"
#include "session/world.h"
#include "studio/sm_private.h"
#include "studio/studio.h"
#include "studio/studio_info.h"
#include "view/view3d.h"
#include "view/view3d_window.h"
#include "widgets/drawn.h"
#include "widgets/fonts.h"
#include "widgets/icons.h"
#include "widgets/studio_port.h"
#include "widgets/text.h"
#include "widgets/tokens.h"

// Hit ids for the card's keys. LD_OPEN to LD_RESET follow LD_RENAME as 3501 to 3504, and LD_VIEW
// sits apart at 3200. Each id is passed to AddHit while painting and comes back to Clicked and
// TipFor.
enum { LD_RENAME = 3500, LD_OPEN, LD_COPY, LD_FOLDER, LD_RESET, LD_VIEW = 3200 };

// Maps palette numbers to theme tokens. Any number not listed gives tok.ink, and the card uses 7
// for that default text colour.
static wxColour ld_pal(int i)
{
    switch (i) {
    case 1: return tok.panel;
    case 2: return tok.raised;
    case 4: return tok.line;
    case 8: return tok.ink_soft;
    case 9: return tok.ink_faint;
    case 13: return tok.violet;
    case 14: return tok.good;
    case 30: return tok.violet_ground;
    case 32: return tok.good_ground;
    default: return tok.ink;
    }
}

// Built with FromUTF8 so the middle dot is read as one character whatever the narrow encoding of
// the build.
static const wxString LD_DOT = wxString::FromUTF8(" · ");

// The confirmation of the factory reset lasts 5 s after a first click.
static bool ld_reset_armed(void) { return plat_now() - lib.reset_at < 5; }

// Copying needs sm_level above 1 and a free slot under MACH_MAX. The same test sets the key's
// enabled look and guards the click.
static bool ld_copy_enabled(void) { return sm_level() > 1 && mach_count() < MACH_MAX; }

// When a save time is recorded for the id, it is shown through when_short. Otherwise the machine
// in the window reads "not yet", since it is saved as the window closes, and any other machine
// reads as the factory state.
static wxString ld_saved(const char *id, bool window)
{
    char saved[64];
    if (mach_world_saved(id, saved, sizeof saved))
        return wxString::Format(T("lib", "As the window closes (last %s)"), when_short(saved));
    return window ? wxString::Format(T("lib", "As the window closes (last %s)"), T("lib", "not yet"))
                  : T("lib", "Factory state");
}

// Travel arrives in millimetres and is shown in metres with one decimal: 12345 mm on X prints "X
// 12.3 m".
static wxString ld_odometer(double x_mm, double y_mm, double z_mm, double spindle_h)
{
    return wxString::Format(T("lib", "X %.1f m · Y %.1f m · Z %.1f m · spindle %.1f h"), x_mm / 1000, y_mm / 1000,
                            z_mm / 1000, spindle_h);
}

// Depth-first search of the child windows. Each child is tested before its own children, so the
// first TopBar in that order wins. Returns null for a null window or when no bar exists.
static TopBar *ld_top_bar(wxWindow *w)
{
    if (!w) return nullptr;
    for (wxWindow *c : w->GetChildren()) {
        if (TopBar *t = dynamic_cast<TopBar *>(c)) return t;
        if (TopBar *t = ld_top_bar(c)) return t;
    }
    return nullptr;
}

namespace {

// The painted card for the library's picked row. Draw lays the card out from top to bottom, each
// helper returning the y where the next part starts. The hits carry only the fixed ids above, so
// Clicked reads picked() again to know which row is meant.
class LibDetail : public Drawn {
public:
    LibDetail(wxWindow *parent, StudioFrame *f) : Drawn(parent, f, wxDefaultSize) {}

    // Drawn's hovered index is compared with the number of hits added so far, so this is true for
    // the hit that the next AddHit will add. Each key must therefore ask Next() before its own
    // AddHit.
    bool Next() const { return hovered == (int)hits.size(); }

    // Draws a 1 px rule across the card inside 16 px margins, with the bold title below it, and
    // returns the y 38 px under the rule where the group's rows begin.
    double Group(wxGraphicsContext *gc, double y, double W, const wxString &title)
    {
        gc->SetPen(*wxTRANSPARENT_PEN);
        gc->SetBrush(wxBrush(ld_pal(4)));
        gc->DrawRectangle(16, y, W - 32, 1);
        set_font(gc, ui_font(this, 9.375, true), ld_pal(7));
        text_in(gc, title, 16, y + 12, W - 32, 18, -1);
        return y + 38;
    }

    // The key fills a 90 px column at x 16 and the value runs from x 112 to 16 px before the right
    // edge. Rows step down by 24.125.
    double Kv(wxGraphicsContext *gc, double y, double W, const wxString &key, const wxString &value, bool mono)
    {
        set_font(gc, ui_font(this, 9.375, false), ld_pal(8));
        text_in(gc, key, 16, y, 90, 20, -1);
        set_font(gc, mono ? mono_font(this, 9, false) : ui_font(this, 9.375, false), ld_pal(7));
        text_in(gc, value, 112, y, W - 128, 20, -1);
        return y + 24.125;
    }

    // The ground and the 1 px left border are painted even without a picked row. In that case it
    // returns before adding any hit, so nothing on the card is clickable.
    void Draw(wxGraphicsContext *gc, const wxSize &size) override
    {
        double W = size.x, H = size.y;
        gc->SetPen(*wxTRANSPARENT_PEN);
        gc->SetBrush(wxBrush(ld_pal(1)));
        gc->DrawRectangle(0, 0, W, H);
        gc->SetBrush(wxBrush(ld_pal(4)));
        gc->DrawRectangle(0, 0, 1, H);
        Row *r = picked();
        if (!r) return;
        // Only kind 0 rows come from the registry. "window" means that registry machine is the one
        // open in the window, and only it gets live state, workspaces and the reset key.
        bool registry = r->kind == 0, window = registry && r->in_window;
        set_font(gc, ui_font(this, 9, false), ld_pal(9));
        text_in(gc, T("lib", "Selected machine"), 16, 16, W - 32, 18, -1);
        set_font(gc, ui_font(this, 12, true), ld_pal(7));
        // The name's width is clamped to 0 through W - 56 so the pencil after it stays on the
        // card. With W 300, a 280 px name is cut to 244 and the pencil lands at x 268.
        double n = std::max(0.0, std::min(text_w(gc, r->name), W - 56));
        text_in(gc, r->name, 16, 34, n + 1, 24, -1);
        if (registry) {
            draw_icon(gc, this, "pencil", 24 + n, 39, 14, ld_pal(Next() ? 7 : 9), false);
            // The pencil's hit starts 4 px left of the icon and is 22 px wide, covering the icon
            // with a margin.
            AddHit(wxRect((int)(20 + n), 34, 22, 24), LD_RENAME, T("machines", "Rename…"));
        }
        Tags(gc, *r, window);
        // The "Now" group starts at y 96, below the tag row drawn at y 64.
        double y1 = Group(gc, 96, W, T("lib", "Now"));
        if (r->dot != 0) {
            gc->SetPen(*wxTRANSPARENT_PEN);
            gc->SetBrush(wxBrush(ld_pal(r->dot == 1 ? 14 : 9)));
            gc->DrawRoundedRectangle(16, y1 + 6, 8, 8, 4);
        }
        // A dot of 1 is green and makes the state text bold. Any other non-zero dot is drawn
        // faint, and a dot of 0 draws none. The row's own colour, when valid, overrides the
        // state's ink.
        set_font(gc, ui_font(this, 9.75, r->dot == 1), r->colour.IsOk() ? r->colour : ld_pal(8));
        double s = text_w(gc, r->state);
        text_in(gc, r->state, 30, y1, s + 1, 20, -1);
        wxString detail = r->where;
        // For the window's machine, the detail comes from the live machine bar (its program, then
        // its place after a dot) instead of the row's stored place.
        if (window) {
            const sm_machine_bar_t *bar = sm_machine_bar();
            detail = wxString(" ") + U(bar ? bar->program : "");
            if (bar && bar->where[0]) detail += LD_DOT + U(bar->where);
        }
        set_font(gc, ui_font(this, 9.75, false), ld_pal(7));
        text_in(gc, detail, 30 + s, y1, W - 46 - s, 20, -1);
        if (registry) {
            // World returns the y after its last row, and the workspaces group starts 8 px below
            // it.
            double y = World(gc, *r, window, Group(gc, y1 + 30, W, T("lib", "This machine's world")), W);
            if (window) Workspaces(gc, Group(gc, y + 8, W, T("lib", "Workspaces (restored when you come back)")), W);
        }
        // The keys are anchored to the card's bottom edge (H - 114), independent of how far the
        // groups above reached.
        Buttons(gc, *r, window, W, H);
    }

    // Tags sit on the row at y 64. tw receives each tag's width so the next one starts 6 px after
    // it. A registry machine not in the window shows only its first tag, and kind 2 rows show
    // none.
    void Tags(wxGraphicsContext *gc, const Row &r, bool window)
    {
        double x = 16, tw = 0;
        if (r.kind == 0) {
            tag(gc, this, x, 64, T("lib", "In the window"), ld_pal(2), ld_pal(8), &tw);
            if (!window) return;
            x += tw + 6;
            tag(gc, this, x, 64, T("machines", "Viewing"), ld_pal(32), ld_pal(14), &tw);
            x += tw + 6;
            tag(gc, this, x, 64, wxString::Format(T("lib", "AI calls it %s"), "window"), ld_pal(2), ld_pal(8), &tw);
        } else if (r.kind == 1) {
            tag(gc, this, x, 64, T("lib", "Practice · AI"), ld_pal(30), ld_pal(13), &tw);
        }
    }

    // The window's machine is read from live state. Any other registry machine is read from its
    // saved world JSON, which is freed here. Missing fields leave their values empty, and work
    // zero and temperature are filled only for the window's machine.
    double World(wxGraphicsContext *gc, const Row &r, bool window, double y, double W)
    {
        std::string id(r.id.utf8_str());
        wxString pos, tool, hold, zero, temp, odo;
        if (window) {
            const bridge_state_t *st = sm_state();
            const sm_readouts_t *ro = sm_readouts();
            if (st) pos = wxString::Format("X%.3f Y%.3f Z%.3f", st->mpos[0], st->mpos[1], st->mpos[2]);
            tool = U(ro ? ro->tool : "");
            hold = U(ro ? ro->workpiece : "");
            if (st)
                zero = wxString::Format("%s X%g Y%g Z%g", U(ro ? ro->wcs : ""), st->ctl.wcs_off[0], st->ctl.wcs_off[1],
                                        st->ctl.wcs_off[2]);
            temp = wxString::Format(T("lib", "Spindle growth %.1f µm · frame %+.2f K"), geom_thermal_get(3),
                                    geom_thermal_get(4));
            world_odo_t o;
            world_odometer(&o);
            odo = ld_odometer(o.travel_mm[0], o.travel_mm[1], o.travel_mm[2], o.spindle_h);
        } else if (json_node *world = world_of(id.c_str())) {
            json_node *p = json_get(world, "pos");
            // A position needs an array of at least three numbers; otherwise the row stays blank.
            if (p && p->kind == JSON_ARRAY && p->count > 2)
                pos = wxString::Format("X%.3f Y%.3f Z%.3f", json_num(json_at(p, 0), 0), json_num(json_at(p, 1), 0),
                                       json_num(json_at(p, 2), 0));
            const char *spec = json_str(json_get(world, "tool"), "");
            tool = spec[0] ? U(sm_tool_label(spec)) : wxString();
            // The saved workpiece text is cut at its first middle dot and trailing spaces are
            // removed, so only the part before the dot is shown.
            hold = work_of(world).BeforeFirst(wxUniChar(0xB7));
            hold.Trim(true);
            json_node *travel = json_path(world, "odometer.travel_mm");
            odo = ld_odometer(json_num(json_at(travel, 0), 0), json_num(json_at(travel, 1), 0),
                              json_num(json_at(travel, 2), 0), json_num(json_path(world, "odometer.spindle_h"), 0));
            json_free(world);
        }
        y = Kv(gc, y, W, T("lib", "Table position"), pos, true);
        y = Kv(gc, y, W, T("lib", "Tool in the spindle"), tool, false);
        y = Kv(gc, y, W, T("lib", "Workholding"), hold, false);
        y = Kv(gc, y, W, T("lib", "Work zero"), zero, true);
        y = Kv(gc, y, W, T("lib", "Temperature"), temp, false);
        y = Kv(gc, y, W, T("lib", "Odometer"), odo, false);
        return Kv(gc, y, W, T("lib", "Saved"), ld_saved(id.c_str(), window), false);
    }

    void Workspaces(wxGraphicsContext *gc, double y, double W)
    {
        int ws = studio_workspace(frame);
        // A workspace index outside 0 to 5 is shown as workspace 3. View presets 0 to 3 take the
        // labels of commands 94 to 97, and any other preset reads as turned by hand.
        y = Kv(gc, y, W, T("lib", "Workspace"), U(sm_workspace_name(ws < 0 || ws > 5 ? 3 : ws)), false);
        wxString view;
        View3D *v = studio_view3d(frame);
        if (const view3d *m = v ? view3d_model(v) : nullptr) {
            int preset = v3d_preset_of(m);
            view = preset >= 0 && preset <= 3 ? U(sm_cmd_label((sm_cmd_t)(94 + preset))) : T("lib", "turned by hand");
            if (v3d_following(m)) view += LD_DOT + T("view", "Follow tool");
        }
        y = Kv(gc, y, W, "3D", view, false);
        const bridge_state_t *st = sm_state();
        y = Kv(gc, y, W, T("lib", "Editor"), U(st ? st->job.name : ""), false);
        // Without a dock_page hook the dock counts as page 0. The page is clamped to 0 through 9,
        // picking a label from commands 135 to 144.
        int dock = panel_hook.dock_page ? panel_hook.dock_page(frame) : 0;
        Kv(gc, y, W, T("lib", "Dock"), U(sm_cmd_label((sm_cmd_t)(135 + std::max(0, std::min(9, dock))))), false);
    }

    void Key(wxGraphicsContext *gc, double x, double y, double w, double h, const wxString &label, bool enabled,
             bool primary, const char *icon, int id)
    {
        // The label doubles as the hit's text, and hover is decided by Next() before AddHit adds
        // this key.
        button(gc, this, x, y, w, h, label, Next(), enabled, primary, icon);
        AddHit(wxRect((int)x, (int)y, (int)w, (int)h), id, label);
    }

    // A practice machine (kind 1) gets one full-width View key. A registry machine gets Open
    // (disabled and labelled Viewing when it is already in the window), two half-width keys and
    // the reset key. With W 300 the half keys are 130 px wide, at x 16 and x 154, with an 8 px
    // gap.
    void Buttons(wxGraphicsContext *gc, const Row &r, bool window, double W, double H)
    {
        double yb = H - 114;
        if (r.kind == 1) {
            Key(gc, 16, yb, W - 32, 30, T("lib", "View"), true, true, nullptr, LD_VIEW);
            return;
        }
        if (r.kind != 0) return;
        Key(gc, 16, yb, W - 32, 30, window ? T("machines", "Viewing") : T("machines", "Open"), !window, true, nullptr,
            LD_OPEN);
        double h = (W - 40) / 2;
        Key(gc, 16, yb + 38, h, 26, T("machines", "Copy as a new machine…"), ld_copy_enabled(), false, "copy",
            LD_COPY);
        Key(gc, 24 + h, yb + 38, h, 26, T("machines", "Show its folder"), true, false, "folder", LD_FOLDER);
        wxString reset = ld_reset_armed() ? T("lib", "Click again to reset to the factory state")
                                          : T("lib", "Factory reset… (two clicks within 5 s)");
        // The reset key is enabled only for the machine in the window and above level 1, the same
        // test Clicked repeats.
        Key(gc, 16, yb + 72, W - 32, 26, reset, window && sm_level() > 1, false, nullptr, LD_RESET);
    }

    void Rename(const Row &r)
    {
        wxTextEntryDialog dlg(this, T("machines", "Name"), T("machines", "Rename…"), r.name,
                              wxOK | wxCANCEL | wxCENTRE);
        stock_labels(&dlg);
        // Only trailing spaces are trimmed. An empty name or a rename the registry refuses changes
        // nothing.
        if (dlg.ShowModal() != wxID_OK) return;
        wxString name = dlg.GetValue();
        name.Trim(true);
        if (name.empty() || !mach_rename(r.id.utf8_str(), name.utf8_str())) return;
        sm_top_bar_names();   // the window's own machine may be the one renamed
        if (TopBar *t = ld_top_bar(studio_top(frame))) t->Update(true);
        library_update(frame, true);
    }

    void Folder(const Row &r)
    {
        // The world folder is created before it is opened so the system has a folder to show. A
        // path that does not fit the buffer makes mach_world_dir fail, and then nothing happens.
        char dir[1100];
        if (!mach_world_dir(r.id.utf8_str(), dir, sizeof dir)) return;
        plat_mkdir(dir);
        wxLaunchDefaultApplication(U(dir));
    }

    template <class F> void Later(F fn)
    {
        // Runs fn later through CallAfter on the main window, or on this card when there is none,
        // so the work starts after the current click has been handled.
        wxWindow *top = studio_top(frame);
        (top ? top : static_cast<wxWindow *>(this))->CallAfter(fn);
    }

    // Each branch repeats the condition that enabled its key, so a click on a disabled or foreign
    // key does nothing.
    void Clicked(int id) override
    {
        Row *r = picked();
        if (!r) return;
        bool registry = r->kind == 0, window = registry && r->in_window;
        StudioFrame *f = frame;
        if (id == LD_RENAME && registry) {
            Rename(*r);
        } else if (id == LD_OPEN && registry && !window) {
            // The id is copied into a std::string so the deferred switch does not depend on the
            // row still existing when it runs.
            std::string target(r->id.utf8_str());
            Later([f, target] { machines_switch(f, target.c_str()); });
        } else if (id == LD_COPY && registry && ld_copy_enabled()) {
            library_new(frame, true);
        } else if (id == LD_FOLDER && registry) {
            Folder(*r);
        } else if (id == LD_RESET && window && sm_level() > 1) {
            // The first click stores the time and so arms the reset. A click while armed stores
            // -10, which is more than 5 s behind any time of 0 or more and so reads as disarmed.
            // Command 118 is sent on both clicks, and the repaint shows the changed label.
            lib.reset_at = ld_reset_armed() ? -10 : plat_now();
            studio_command(frame, 118);
            Refresh(false);
        } else if (id == LD_VIEW && r->kind == 1) {
            // Practice machines open their view through command 124, run after the click returns.
            Later([f] { studio_command(f, 124); });
        }
    }

    // Only the rename and reset keys have tooltips; the other keys show their labels through their
    // hits.
    wxString TipFor(int id) override
    {
        if (id == LD_RENAME) return T("machines", "Rename…");
        if (id == LD_RESET)
            return T("lib", "The machine's saved state removed and the program started again in the factory state "
                            "(only the machine in the window)");
        return wxString();
    }
};

}   // namespace

wxWindow *libdetail_create(wxWindow *parent, StudioFrame *frame) { return new LibDetail(parent, frame); }
