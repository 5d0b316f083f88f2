// The main frame's construction: the window tree of bars, middle area, pages and docks, the
// scene and the 3D view, the bindings, the timers and the environment switches; its layout
// count, and the least of workspaces, docks and close that the frame needs so far.
#include "window/studio_frame.h"

#include <cstdlib>
#include <cstring>

#include <gtk/gtk.h>
#include <wx/panel.h>
#include <wx/settings.h>
#include <wx/simplebook.h>
#include <wx/sizer.h>
#include <wx/stattext.h>
#include <wx/button.h>

#include "editor/console.h"
#include "editor/editor.h"
#include "editor/listing.h"
#include "editor/messages.h"
#include "foundation/i18n.h"
#include "foundation/loc.h"
#include "foundation/plat.h"
#include "foundation/tr_format.h"
#include "pages/pages.h"
#include "panels/panel_port.h"
#include "panels/panels.h"
#include "studio/studio.h"
#include "studio/studio_ai.h"
#include "studio_setup/studio_inspect.h"
#include "studio_setup/studio_probe.h"
#include "studio_setup/studio_setup.h"
#include "studio_edit/studio_edit.h"
#include "studio_cam/scm_port.h"
#include "studio_support/studio_gen.h"
#include "support_ui/generator_dialog.h"
#include "support_ui/support_ui.h"
#include "ui/bridge.h"
#include "view/pickbar.h"
#include "view/srnd.h"
#include "view/view3d.h"
#include "view/view3d_window.h"
#include "view/view_port.h"
#include "widgets/fonts.h"
#include "widgets/titlebar.h"
#include "widgets/tokens.h"
#include "window/gui_app.h"
#include "studio/sgn.h"
#include "studio/studio_info.h"

// ---- the GTK header bar -------------------------------------------------------------------------

static void decorations_off(GtkWidget *w, gpointer)
{
    GdkWindow *g = gtk_widget_get_window(w);
    if (g) gdk_window_set_decorations(g, (GdkWMDecoration)0);
}

// The desktop's title bar gives way to the drawn one: an empty header bar that takes no room.
static void empty_header_bar(wxFrame *f)
{
    GtkWidget *win = f->GetHandle();
    GtkWidget *bar = gtk_header_bar_new();
    GtkWidget *box = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
    gtk_header_bar_set_custom_title(GTK_HEADER_BAR(bar), box);
    gtk_header_bar_set_show_close_button(GTK_HEADER_BAR(bar), FALSE);
    gtk_header_bar_set_title(GTK_HEADER_BAR(bar), f->GetTitle().utf8_str());
    gtk_widget_set_size_request(bar, -1, 0);
    GtkCssProvider *css = gtk_css_provider_new();
    gtk_css_provider_load_from_data(css,
                                    "* { min-height: 0; min-width: 0; padding: 0; margin: 0; border: none; "
                                    "background: none; box-shadow: none; }",
                                    -1, nullptr);
    gtk_style_context_add_provider(gtk_widget_get_style_context(bar), GTK_STYLE_PROVIDER(css), 600);
    gtk_style_context_add_provider(gtk_widget_get_style_context(box), GTK_STYLE_PROVIDER(css), 600);
    g_object_unref(css);
    gtk_window_set_titlebar(GTK_WINDOW(win), bar);
    gtk_widget_hide(bar);   // shown, GTK 3 still gives it one pixel
    g_signal_connect_after(win, "realize", G_CALLBACK(decorations_off), nullptr);
    g_signal_connect_after(win, "map", G_CALLBACK(decorations_off), nullptr);
}

// ---- hooks the frame fills ----------------------------------------------------------------------


static int frame_workspace(StudioFrame *f) { return f && f->top_bar ? f->top_bar->workspace : -1; }

void StudioFrame::FillHooks()
{
    studio_hook.command = [](StudioFrame *f, int id) { f->Command(id); };
    studio_hook.vars = [](StudioFrame *f) { return &f->vars; };
    studio_hook.focus_view = [](StudioFrame *f) { f->FocusView(); };
    studio_hook.view3d = [](StudioFrame *f) { return f->view; };
    studio_hook.workspace = [](StudioFrame *f) { return f->top_bar ? f->top_bar->workspace : -1; };
    studio_hook.top = [](StudioFrame *f) { return (wxTopLevelWindow *)f; };
    studio_hook.cmd_label = [](unsigned id) { return sm_cmd_label(id); };
    studio_hook.cmd_tip = [](int id) { return sm_cmd_tip((sm_cmd_t)id); };
    studio_hook.cmd_enabled = [](unsigned id) { return sm_cmd_enabled(id); };
    studio_hook.cmd_checked = [](unsigned id) { return sm_cmd_checked(id); };
    studio_hook.sab_controller = sab_controller;
    studio_hook.look = sm_look;
    studio_hook.shop = sm_shop;
    studio_hook.state = sm_state;
    studio_hook.tick = [](StudioFrame *f) { f->Tick(); };
    studio_hook.log = on_log;
    studio_hook.set_workspace = [](StudioFrame *f, int ws) { f->SetWorkspace(ws); };
    studio_hook.arrange = [](StudioFrame *f, int ws) { f->Arrange(ws); };
    studio_hook.accepts_files = text_accepts_files;
    studio_hook.generator_open = generator_open;
    studio_hook.panes_read = [](StudioFrame *f, const json_node *panes) { panes_parse(panes, f->pane_size); };
    studio_hook.panes_text = [](StudioFrame *f) {
        wxString text;
        panes_json(f->pane_size, &text);
        return text;
    };
    studio_hook.hide_pages = [](StudioFrame *f) { f->HidePages(); };
    studio_hook.top_bar_update = [](StudioFrame *f) {
        if (f->top_bar) f->top_bar->Update(true);
    };
    scm_port *cam = scm_port_get();
    cam->sgn_start_job = [](const char *job, const char *name, const char *title, const char *description, bool verify,
                            const bridge_state_t *state, char *reason) {
        return sgn_start_job(job, name, title, description, verify, state, reason, 700);
    };
    cam->sgn_start_setups = [](const char *job, const char *name, const char *title, const char *description,
                               bool verify, const bridge_state_t *state, char *reason) {
        return sgn_start_setups(job, name, title, description, verify, state, reason, 700);
    };
    cam->sgn_start_nest = [](const char *features, const char *nest, const char *name, const char *title,
                             const char *description, bool verify, const bridge_state_t *state, char *reason) {
        return sgn_start_nest(features, nest, name, title, description, verify, state, reason, 700);
    };
    cam->sgn_generated = sgn_generated;
    studio_hook.listing = [](StudioFrame *f, int k) { return k == 0 ? f->dock_listing : k == 1 ? f->shop_listing : nullptr; };
    studio_hook.pane_edge = [](StudioFrame *f, wxWindow *w, const wxPoint &p, int *side) { return f->PaneEdge(w, p, side); };
    studio_hook.sash_begin = [](StudioFrame *f, int pane, const wxPoint &at) { f->SashBegin(pane, at); };
    studio_hook.sash_move = [](StudioFrame *f, const wxPoint &at) { f->SashMove(at); };
    studio_hook.sash_end = [](StudioFrame *f) { f->SashEnd(); };
    studio_hook.pane_to = [](StudioFrame *f, int pane, int size) { f->PaneTo(pane, size); };
    studio_hook.view_dirty = [](StudioFrame *f) { f->ViewDirty(); };
    studio_hook.menus = [](StudioFrame *f) { return (const std::vector<std::pair<wxString, wxMenu *>> *)&f->title_menus; };
    studio_hook.menus_sync = [](StudioFrame *f) { f->MenusSync(); };
    studio_hook.menu_count_id = menu_count_id;
    studio_hook.level_changed = [](StudioFrame *f) { f->LevelChanged(); };
    studio_hook.appearance = [](StudioFrame *f) { f->Appearance(); };
    studio_hook.relang = [](StudioFrame *f) { f->CallAfter([f] { f->Relang(); }); };
    studio_hook.close = [](StudioFrame *f) { f->CallAfter([f] { f->Close(false); }); };
    studio_hook.restart = [] { gui_restart = true; };
    view_hook.pick = [](StudioFrame *f, double x, double y) { return f->Pick(x, y); };
    panel_hook.model_text = [](StudioFrame *f) { return f->ModelText(); };
    panel_hook.restart_open = restart_open;
    panel_hook.dock_yield = [](StudioFrame *f, bool yield) { f->DockYield(yield); };
    panel_hook.ai_menu = ai_menu;
    panel_hook.speed_menu = [](StudioFrame *f) {
        wxWindow *bar = (wxWindow *)f->machine_bar;
        f->SpeedMenu(bar, wxRect(bar->ScreenToClient(wxGetMousePosition()), wxSize(1, 1)));
    };
    view_hook.workspace = frame_workspace;
    view_hook.cmd_shown = [](unsigned id) { return sm_cmd_shown(id); };
    view_hook.menu_title = sm_menu_title;
    view_hook.ss_arranging = ss_arranging;
    view_hook.ss_frame = ss_frame;
    view_hook.ss_hover = ss_hover;
    view_hook.ss_drag_begin = ss_drag_begin;
    view_hook.ss_drag_move = ss_drag_move;
    view_hook.ss_drag_end = ss_drag_end;
    view_hook.ss_view_rev = ss_view_rev;
    panel_hook.command = [](StudioFrame *f, int cmd) { f->Command(cmd); };
    panel_hook.tick = [](StudioFrame *f) { f->Tick(); };
    panel_hook.log = on_log;
    panel_hook.workspace = frame_workspace;
    panel_hook.set_workspace = [](StudioFrame *f, int ws) { f->SetWorkspace(ws); };
    panel_hook.dock_page = [](StudioFrame *f) { return f->dock_tabs ? f->dock_tabs->page : 0; };
    panel_hook.dock_folded = [](StudioFrame *f) { return f->dock_tabs && f->dock_tabs->folded; };
    panel_hook.set_dock = [](StudioFrame *f, int page) { f->SetDock(page); };
    panel_hook.dock_tabs_of = [](StudioFrame *, int ws, int *pages) { return dock_tabs_of(ws, pages); };
    panel_hook.dock_tabs = [](StudioFrame *f) { return f->dock_tabs; };
    panel_hook.listing_show = [](wxWindow *l, int line) { listing_show(static_cast<wxStyledTextCtrl *>(l), line); };
    panel_hook.listing_follows = [](StudioFrame *) { return listing_follows(); };
    panel_hook.listing_set_follow = [](StudioFrame *, bool on) { listing_set_follow(on); };
    panel_hook.listing_bars_source = [](StudioFrame *) { return listing_bars_source(); };
    panel_hook.focus_view = [](StudioFrame *f) { f->FocusView(); };
    panel_hook.dock_listing = [](StudioFrame *f) { return (wxWindow *)f->dock_listing; };
    panel_hook.library_shown = library_shown;
    panel_hook.switcher_shown = [](StudioFrame *) { return machines_menu_shown(); };
    panel_hook.aicalls_count = [](StudioFrame *f) { return aicalls_count(f->ai_calls); };
    panel_hook.right_panel = [](StudioFrame *f) { return f->right_panel; };
}

// ---- construction -------------------------------------------------------------------------------

StudioFrame::StudioFrame(const unsigned char *model, size_t model_len, const char *machine_json_,
                         const char *selftest_dir)
    : wxFrame(nullptr, wxID_ANY, wxString::FromUTF8(sm_app_title()), wxDefaultPosition, wxDefaultSize,
              wxDEFAULT_FRAME_STYLE, "frame"),
      machine_json(machine_json_)
{
    the_frame = this;
    vars.self_test = selftest_dir != nullptr;
    SetBackgroundColour(tok.ground);
    FillHooks();
    BuildTitleBar();
    BuildMenus();
    frame_drop_target(this);
    auto *sizer = new wxBoxSizer(wxVERTICAL);
    if (title_bar) sizer->Add(title_bar, 0, wxEXPAND);
    top_bar = new TopBar(this, this);
    sizer->Add(top_bar, 0, wxEXPAND);
    SetTitle(GetTitle());
    middle = new wxPanel(this);
    middle->SetBackgroundColour(tok.ground);
    BuildViewColumn(model, model_len);
    BuildMiddle();
    Arrange(3);
    sizer->Add(middle, 1, wxEXPAND);
    placeholder = new wxPanel(this);
    placeholder->SetBackgroundColour(tok.panel);
    placeholder_text = new wxStaticText(placeholder, wxID_ANY, "");
    placeholder_text->SetFont(ui_font(this, 12, false));
    placeholder_text->SetForegroundColour(tok.ink_soft);
    auto *ps = new wxBoxSizer(wxVERTICAL);
    ps->AddStretchSpacer();
    ps->Add(placeholder_text, 0, wxALIGN_CENTER);
    ps->AddStretchSpacer();
    placeholder->SetSizer(ps);
    sizer->Add(placeholder, 1, wxEXPAND);
    placeholder->Hide();
    BuildPages();
    for (wxWindow *w : {library_page, diag_window(diag_page), analysis_window(analysis_page)}) {
        sizer->Add(w, 1, wxEXPAND);
        w->Hide();
    }
    sizer->Add(ai_bar, 0, wxEXPAND);
    sizer->Add((wxWindow *)machine_bar, 0, wxEXPAND);
    SetSizer(sizer);
    settings_rev_seen = sm_settings_rev();
    if (selftest_dir && gui_selftest_hook.create) self_test = gui_selftest_hook.create(this, selftest_dir);
    Bind_();
    tick_timer.SetOwner(this, 1);
    legacy_timer.SetOwner(this, 2);
    manual_timer.SetOwner(this, 3);
    frame_timer.SetOwner(this, 4);
    tick_timer.Start(250);
    ReadSwitches();
    for (void (*set)(void (*)(const char *)) : {sm_on_log, sd_on_log, ss_on_log, spr_on_log, sai_on_log})
        set(on_log);
    sm_hook.inspect_rows = sin_rows;
    viewer_init(this);
    static char ai_dir[1100];
    const char *ai_folder = nullptr;
    if (selftest_dir) {
        snprintf(ai_dir, sizeof ai_dir, "%s/ai", selftest_dir);
        plat_mkdir(ai_dir);
        ai_folder = ai_dir;
    }
    ai_start(this, ai_folder, gui_ai_on_start);
    sgn_host_t runner = {on_log, gui_wake, ai_folder, nullptr};
    sgn_init(&runner);
    Appearance();
    int ws = 3;
    bool folded = false;
    if (!vars.self_test && machines_ui_load(this, &ws, dock_of, &folded)) {
        dock_tabs->page = -1;
        ApplyPanes();
        SetWorkspace(sm_workspace_shown(ws) ? ws : 3);
        if (dock_tabs->page < 0) SetDock(dock_of[3]);
        FoldDock(folded);
    }
}

void StudioFrame::BuildTitleBar()
{
    if (getenv("FERROWVALE_NATIVE_TITLEBAR")) return;
    empty_header_bar(this);
    title_bar = new TitleBar(this, this);
}

void StudioFrame::BuildViewColumn(const unsigned char *model, size_t model_len)
{
    view_column = new wxPanel(middle);
    auto *col = new wxBoxSizer(wxVERTICAL);
    char err[300] = "";
    scene_ok = model && scene_load(&scene, model, model_len, machine_json, err, sizeof err);
    if (scene_ok) {
        ss_init(&scene);
        view = view3d_create(view_column, this, &scene, &view_error);
    } else {
        view_error = wxString::FromUTF8(model ? err : "no 3D model");
    }
    if (view && view3d_ok(view)) {
        col->Add(view3d_window(view), 1, wxEXPAND);
        v3d_motors(view3d_model(view), machine_json);
        gboolean anim = TRUE;
        GtkSettings *gs = gtk_settings_get_default();
        if (gs) g_object_get(gs, "gtk-enable-animations", &anim, nullptr);
        bool uat = !vars.self_test || getenv("FERROWVALE_LIVE_UAT");
        v3d_glides(view3d_model(view), anim && uat);
    } else {
        char text[600];
        tr_snprintf(text, sizeof text, i18n_gettext("view3d", "The 3D view is not available: %s"),
                    (const char *)view_error.utf8_str());
        view_text = new wxStaticText(view_column, wxID_ANY, wxString::FromUTF8(text));
        col->Add(view_text, 1, wxEXPAND | wxALL, 16);
    }
    pick_bar = pickbar_create(view_column, this);
    col->Add((wxWindow *)pick_bar, 0, wxEXPAND);
    shop_part[3] = new ShopPart(view_column, this, 3);
    col->Add(shop_part[3], 0, wxEXPAND);
    shop_part[3]->Hide();
    dock_tabs = new DockTabs(view_column, this);
    col->Add(dock_tabs, 0, wxEXPAND);
    BuildDockBook();
    dock_book->SetMinSize(wxSize(-1, dock_height));
    col->Add(dock_book, 0, wxEXPAND);
    view_column->SetSizer(col);
}

void StudioFrame::BuildDockBook()
{
    dock_book = new wxSimplebook(view_column);
    auto *page0 = new wxPanel(dock_book);
    auto *row = new wxBoxSizer(wxHORIZONTAL);
    dock_listing = listing_create(page0);
    text_accepts_files(dock_listing, this);
    listing_menu_attach(dock_listing, this);
    outline_view = new Outline(page0, this);
    row->Add(dock_listing, 1, wxEXPAND);
    row->Add(outline_view, 0, wxEXPAND);
    page0->SetSizer(row);
    curves_view = new CurvesView(dock_book, this);
    console_dock = new Console(dock_book, this);
    messages_dock = new Messages(dock_book, this);
    tools_dock = tooltable_create(dock_book, this);
    ai_calls = aicalls_create(dock_book, this);
    wxWindow *pages[10] = {page0, curves_view, console_dock, messages_dock->panel, tools_dock, ai_calls,
                           cam_dock_create(dock_book, this, 0), cam_dock_create(dock_book, this, 1),
                           cam_dock_create(dock_book, this, 2), nullptr};
    pages[9] = inspect_dock = inspect_dock_create(dock_book, this);
    for (wxWindow *p : pages) dock_book->AddPage(p, "", false);
}

void StudioFrame::BuildMiddle()
{
    setup_steps = setup_steps_create(middle, this);
    right_panel = new RightPanel(middle, this);
    shop_left_column = new wxPanel(middle);
    auto *left = new wxBoxSizer(wxVERTICAL);
    shop_part[0] = new ShopPart(shop_left_column, this, 0);
    shop_part[1] = new ShopPart(shop_left_column, this, 1);
    shop_listing = listing_create(shop_left_column);
    text_accepts_files(shop_listing, this);
    listing_menu_attach(shop_listing, this);
    listing_big(shop_listing);
    shop_part[2] = new ShopPart(shop_left_column, this, 2);
    left->Add(shop_part[0], 0, wxEXPAND);
    left->Add(shop_part[1], 0, wxEXPAND);
    left->Add(shop_listing, 1, wxEXPAND);
    left->Add(shop_part[2], 0, wxEXPAND);
    shop_left_column->SetSizer(left);
    shop_left_column->SetMinSize(wxSize(520, -1));
    shop_left_column->Hide();
    shop_right_column = new wxPanel(middle);
    auto *right = new wxBoxSizer(wxVERTICAL);
    for (int i = 4; i < 7; i++) {
        shop_part[i] = new ShopPart(shop_right_column, this, i);
        right->Add(shop_part[i], i == 6 ? 1 : 0, wxEXPAND);
    }
    shop_right_column->SetSizer(right);
    shop_right_column->SetMinSize(wxSize(480, -1));
    shop_right_column->Hide();
    setup_panel = setup_panel_create(middle, this);
    cam_tree = cam_tree_create(middle, this);
    cam_panel = cam_panel_create(middle, this);
    program_page = program_create(middle, this);
    program_window(program_page)->Hide();
}

void StudioFrame::BuildPages()
{
    library_page = library_create(this, this);
    diag_page = diag_create(this, this);
    analysis_page = analysis_create(this, this);
    ai_bar = aibar_create(this, this);
    machine_bar = new MachineBar(this, this);
}

void StudioFrame::Bind_()
{
    Bind(wxEVT_IDLE, &StudioFrame::OnIdle, this);
    Bind(wxEVT_CLOSE_WINDOW, &StudioFrame::OnClose, this);
    Bind(wxEVT_CHAR_HOOK, &StudioFrame::OnCharHook, this);
    Bind(wxEVT_MENU, &StudioFrame::OnMenu, this, 6100, 6262);
    for (int id : {wxID_UNDO, wxID_REDO, wxID_CUT, wxID_COPY, wxID_PASTE, wxID_SELECTALL})
        Bind(wxEVT_MENU, [this](wxCommandEvent &e) { EditCommand(e.GetId()); }, id);
    Bind(wxEVT_MENU, [this](wxCommandEvent &e) {
        const i18n_catalog *c = i18n_lang(e.GetId() - 7100);
        if (c) LanguageChoose(c->tag);
    }, 7100, 7139);
    Bind(wxEVT_MENU, [this](wxCommandEvent &e) {
        if (e.GetId() == 7150) return UnitsChoose("auto");
        const char *id = q_system_at(e.GetId() - 7151);
        if (id[0]) UnitsChoose(id);
    }, 7150, 7169);
    Bind(wxEVT_MENU, [this](wxCommandEvent &e) { OpenRecent(e.GetId() - 7170); }, 7170, 7178);
    middle->Bind(wxEVT_SIZE, [this](wxSizeEvent &e) {
        e.Skip();
        int f[12];
        PaneFits(f);
        if (memcmp(f, pane_fit, sizeof f) != 0) CallAfter([this] { ApplyPanes(); });
    });
    Bind(wxEVT_TIMER, &StudioFrame::OnTimer, this);
    Bind(wxEVT_ACTIVATE, &StudioFrame::OnActivate, this);
    Bind(wxEVT_DPI_CHANGED, [this](wxDPIChangedEvent &e) {
        e.Skip();
        CallAfter([this] { Appearance(); });
    });
    Bind(wxEVT_SYS_COLOUR_CHANGED, [this](wxSysColourChangedEvent &e) {
        if (sm_look() == 0) Appearance();
        e.Skip();
    });
}

// FERROWVALE_UAT_LEGACY and FERROWVALE_FPS, under these names only.
void StudioFrame::ReadSwitches()
{
    const char *v = getenv("FERROWVALE_UAT_LEGACY");
    if (v) legacy = strtol(v, nullptr, 10) != 0;
    srnd_trail_whole = legacy;
    studio_legacy = legacy;
    fps_override = frame_fps_override(getenv("FERROWVALE_FPS"));
}

void StudioFrame::OnActivate(wxActivateEvent &e)
{
    if (!e.GetActive() && keys.held_jog_key >= 0) {
        keys.held_jog_key = -1;
        sm_jog_release();
    }
    if (title_bar) {
        if (!e.GetActive()) title_bar->CloseMenus();
        title_bar->Refresh();
    }
    e.Skip();
}

bool StudioFrame::Layout()
{
    layouts++;
    return wxFrame::Layout();
}

bool StudioFrame::view_ok() const { return view3d_ok(view); }

void buttons_fit(wxWindow *root)
{
    for (wxWindow *w : root->GetChildren()) {
        if (w->IsTopLevel()) continue;
        if (dynamic_cast<wxButton *>(w)) {
            w->SetMinSize(wxDefaultSize);
            w->InvalidateBestSize();
        }
        buttons_fit(w);
    }
}
