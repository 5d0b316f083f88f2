// Menus and title: the menu set built from the command table (submenus for dotted menu keys,
// separators between groups and kinds, check and radio items), the frame's own edit, recent,
// language and unit items, their refresh before a menu opens, two popups, and the title.
#include <cstdlib>
#include <cstring>
#include <string>

#include <wx/accel.h>
#include <wx/menu.h>
#include <wx/stc/stc.h>
#include <wx/textctrl.h>

#include "foundation/i18n.h"
#include "foundation/loc.h"
#include "foundation/prefs.h"
#include "panels/panels.h"
#include "session/world.h"
#include "studio/studio.h"
#include "studio_setup/studio_setup.h"
#include "support_ui/support_ui.h"
#include "view/view3d.h"
#include "view/view3d_window.h"
#include "widgets/titlebar.h"
#include "window/studio_frame.h"

// ---- item texts ---------------------------------------------------------------------------------

bool menu_key_is_accel(const char *key)
{
    // A null or empty key is not an accelerator. An F key needs a digit 1-9 right after the F:
    // "F10" passes, while a lone "F" falls through and fails the prefix test.
    if (!key || !key[0]) return false;
    if (key[0] == 'F' && key[1] >= '1' && key[1] <= '9') return true;
    if (strncmp(key, "Ctrl+", 5) != 0 && strncmp(key, "Alt+", 4) != 0) return false;
    // The prefix test guarantees a '+' exists, so last is never null. The rule is exactly one
    // character after the last '+': "Ctrl+Shift+S" passes, "Ctrl+Space" fails because last[2] is
    // set, and "Ctrl++" fails because last[1] is the terminator.
    const char *last = strrchr(key, '+');
    if (!last[1] || last[2]) return false;
    char c = last[1];
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == ',';
}

static wxString fm_doubled(const std::string &s)
{
    wxString out = wxString::FromUTF8(s);
    // In menu labels, "&" marks a mnemonic, so a literal "&" in a name must be doubled to show as
    // itself.
    out.Replace("&", "&&");
    return out;
}

wxString menu_recent_text(int i, const char *path)
{
    // The path is split at the last '/' into name and directory, and a path without '/' gets an
    // empty directory. For example, i = 2 and "/jobs/a&b.nc" give "&2  a&&b.nc    /jobs", where
    // the item number is the mnemonic.
    std::string p = path ? path : "";
    size_t slash = p.rfind('/');
    std::string name = slash == std::string::npos ? p : p.substr(slash + 1);
    std::string dir = slash == std::string::npos ? "" : p.substr(0, slash);
    return wxString::Format("&%d  %s    %s", i, fm_doubled(name), fm_doubled(dir));
}

wxString menu_label(sm_cmd_t cmd)
{
    wxString text = wxString::FromUTF8(sm_cmd_label(cmd));
    // Commands 81 to 83 get a "Lite" suffix unless the pref sim.full_at_speed is on. These three,
    // like 159, never show a key.
    if (cmd >= 81 && cmd <= 83 && !prefs_bool("sim.full_at_speed", false))
        return text + "    " + wxString::FromUTF8(i18n_gettext("clock", "Lite"));
    if (cmd == 159) {
        // No count is shown while stk_busy() reports busy, or when nothing is unread.
        int unread = stk_busy() ? 0 : stk_unread();
        return unread > 0 ? text + wxString::Format("    %d", unread) : text;
    }
    const sm_cmd_info_t *info = sm_cmd_info(cmd);
    if (!info || !info->key[0]) return text;
    wxString key = wxString::FromUTF8(info->key);
    // A tab makes the toolkit parse the key as a real accelerator. Hint-only keys are set off with
    // spaces, so they display without binding anything.
    return text + (menu_key_is_accel(info->key) ? "\t" : "    ") + key;
}

int menu_count_id() { return 6259; }

// ---- building -----------------------------------------------------------------------------------

static bool fm_checkable(int c)
{
    // Listed commands become check items, but only when they are not radio items (see
    // fm_commands).
    static const int checks[] = {10, 71, 73, 98, 99, 100, 111, 134, 148};
    for (int k : checks)
        if (k == c) return true;
    return false;
}

struct fm_target {
    std::string key;
    wxMenu *menu;
    // The value 255 means the last radio letter is unknown, and it blocks the letter separator. As
    // a result, the first item of a menu or group never gets a separator before it.
    int last;   // the last radio letter, 255 for nothing yet
};

static void fm_recent(StudioFrame *f, wxMenu *target)
{
    const char *paths[8];
    int n = sm_recent(paths, 8);
    auto *sub = new wxMenu;
    // Up to eight paths take ids 7170 to 7177. An empty list shows a disabled placeholder with
    // wxID_ANY, so MenusSync never touches it.
    for (int i = 0; i < n; i++) sub->Append(7170 + i, menu_recent_text(i + 1, paths[i]));
    if (n == 0) sub->Append(wxID_ANY, wxString::FromUTF8(i18n_gettext("recent", "(none)")))->Enable(false);
    sub->AppendSeparator();
    sub->Append(7178, wxString::FromUTF8(i18n_gettext("recent", "Clear the list")))->Enable(n > 0);
    target->AppendSubMenu(sub, wxString::FromUTF8(i18n_gettext("recent", "Recent programs")));
    // BuildMenus resets this pointer to null first. It stays null when command 64 is not shown,
    // because this function is then never called.
    f->recent_menu = sub;
}

static void fm_languages(wxMenu *m)
{
    i18n_rescan();
    auto *lang = new wxMenu;
    const char *tag = i18n_tag();
    // The cap of 40 keeps the language ids at 7100 to 7139, below the units ids that start at
    // 7150.
    int count = std::min(i18n_count(), 40);
    for (int i = 0; i < count; i++) {
        const i18n_catalog *c = i18n_lang(i);
        if (!c) continue;
        wxString text = wxString::FromUTF8(c->name);
        if (strcmp(c->name, c->english_name) != 0) text += " (" + wxString::FromUTF8(c->english_name) + ")";
        // The item whose catalog tag equals the current tag is checked. Each name is shown
        // natively, with the English name in parentheses when the two differ.
        lang->AppendRadioItem(7100 + i, text)->Check(strcmp(c->tag, tag) == 0);
    }
    m->AppendSubMenu(lang, wxString::FromUTF8("Language / 语言"));
    auto *units = new wxMenu;
    char buf[64];
    const char *now = prefs_str("ui.units", "auto", buf, sizeof buf);
    units->AppendRadioItem(7150, wxString::FromUTF8(i18n_gettext(nullptr, "As the region measures")))
        ->Check(strcmp(now, "auto") == 0);
    // The cap of 19 keeps the system ids at 7151 to 7169, just below the recent ids at 7170.
    int systems = std::min((int)q_systems(), 19);
    for (int i = 0; i < systems; i++) {
        const char *id = q_system_at(i);
        // Only "metric" and "imperial" get translated labels. Any other system shows its raw id.
        const char *label = strcmp(id, "metric") == 0     ? i18n_gettext(nullptr, "Metric (mm)")
                             : strcmp(id, "imperial") == 0 ? i18n_gettext(nullptr, "Inch")
                                                           : id;
        units->AppendRadioItem(7151 + i, wxString::FromUTF8(label))->Check(strcmp(now, id) == 0);
    }
    m->AppendSubMenu(units, wxString::FromUTF8(i18n_gettext(nullptr, "Units")));
    m->AppendSeparator();
}

static void fm_edit(wxMenu *m)
{
    struct {
        int id;
        const char *label, *key;
    } items[] = {{wxID_UNDO, "Undo", "Ctrl+Z"}, {wxID_REDO, "Redo", "Ctrl+Y"}, {0, nullptr, nullptr},
                 {wxID_CUT, "Cut", ""},         {wxID_COPY, "Copy", "Ctrl+C"}, {wxID_PASTE, "Paste", "Ctrl+V"},
                 {0, nullptr, nullptr},         {wxID_SELECTALL, "Select all", "Ctrl+A"}};
    for (auto &it : items) {
        if (!it.label) {
            m->AppendSeparator();
            continue;
        }
        wxString text = wxString::FromUTF8(i18n_gettext("edit", it.label));
        // A key is appended after a tab, which makes it an accelerator. Cut has an empty key, so
        // it gets no accelerator here.
        if (it.key[0]) text += wxString("\t") + it.key;
        m->Append(it.id, text);
    }
}

// Commands are walked in table order, taking those whose menu key is K or starts with K plus ".".
// A dotted key's submenu is created at its first command, and later commands with the same key
// join it even when other items come between them.
static void fm_commands(StudioFrame *f, wxMenu *m, const std::string &K)
{
    std::vector<fm_target> subs;
    int own_last = 0;
    bool prev_sub = false;
    for (sm_cmd_t c = 0; c < SM_CMD_COUNT; c++) {
        const sm_cmd_info_t *info = sm_cmd_info(c);
        std::string k = info ? info->menu : "";
        // The "K." prefix keeps a key such as "files" out of the "file" menu.
        if (k != K && k.compare(0, K.size() + 1, K + ".") != 0) continue;
        if (!sm_cmd_shown(c)) continue;
        wxMenu *target;
        int *last;
        if (k != K) {
            fm_target *t = nullptr;
            for (auto &s : subs)
                if (s.key == k) t = &s;
            if (!t) {
                // A separator sets a new submenu off from the preceding items, but submenus that
                // follow one another stay together.
                if (m->GetMenuItemCount() > 0 && !prev_sub) m->AppendSeparator();
                auto *sub = new wxMenu;
                m->AppendSubMenu(sub, wxString::FromUTF8(sm_menu_title(k.c_str())));
                subs.push_back({k, sub, 255});
                t = &subs.back();
            }
            target = t->menu, last = &t->last;
            prev_sub = true;
        } else {
            // Going back to the menu's own items after a submenu adds a separator. Resetting
            // own_last to 255 stops the letter test from adding a second one.
            if (prev_sub) m->AppendSeparator(), own_last = 255;
            target = m, last = &own_last;
            prev_sub = false;
        }
        int letter = (unsigned char)info->radio;
        bool always = c == 6 || c == 74 || c == 112 || c == 160 || c == 162;
        // A separator goes in when the radio letter changes, so radio groups 'a','a' followed by a
        // plain item (letter 0) are split. Commands 6, 74, 112, 160 and 162 always start a new
        // group, unless they come first in their target.
        if (target->GetMenuItemCount() > 0 && *last != 255 && (always || letter != *last)) target->AppendSeparator();
        wxItemKind kind = info->radio ? wxITEM_RADIO : fm_checkable((int)c) ? wxITEM_CHECK : wxITEM_NORMAL;
        // The id 6100 + c is how MenuItem and MenusSync find the item again.
        target->Append((int)(6100 + c), menu_label(c), wxString(), kind);
        *last = letter;
        // The recent submenu comes right after command 64's item, in whichever menu that item
        // landed.
        if (c == 64) fm_recent(f, target);
    }
}

static void fm_collect(wxMenu *m, std::vector<wxAcceleratorEntry> &out)
{
    for (wxMenuItem *it : m->GetMenuItems()) {
        if (it->GetSubMenu()) {
            fm_collect(it->GetSubMenu(), out);
            continue;
        }
        // GetAccel builds a new entry from the item's label. Its flags and key are copied, then it
        // is deleted here.
        wxAcceleratorEntry *a = it->GetAccel();
        if (a) {
            out.emplace_back(a->GetFlags(), a->GetKeyCode(), it->GetId());
            delete a;
        }
    }
}

void StudioFrame::BuildMenus()
{
    auto *bar = new wxMenuBar;
    // Cleared so a pointer into a replaced menu is not kept when fm_recent does not run.
    recent_menu = nullptr;
    static const char *keys[] = {"file", "edit", "view", "machine", "program", "sim", "ai", "tools", "help"};
    for (const char *K : keys) {
        auto *m = new wxMenu;
        // The edit menu gets only the fixed items. The tools menu gets the language and units
        // submenus before its commands.
        if (strcmp(K, "edit") == 0) {
            fm_edit(m);
        } else {
            if (strcmp(K, "tools") == 0) fm_languages(m);
            fm_commands(this, m, K);
        }
        // A menu left empty, for example because none of its commands is shown, is dropped from
        // the bar.
        if (m->GetMenuItemCount() > 0) bar->Append(m, wxString::FromUTF8(sm_menu_title(K)));
        else delete m;
    }
    // With the drawn title bar, the menus are detached from a throwaway bar, and their
    // accelerators go into the frame's own table, since no native bar will bind them. Open menus
    // are closed before the old ones are deleted.
    if (title_bar) {
        std::vector<std::pair<wxString, wxMenu *>> menus;
        std::vector<wxAcceleratorEntry> accels;
        while (bar->GetMenuCount() > 0) {
            wxString title = bar->GetMenuLabel(0);
            wxMenu *m = bar->Remove(0);
            menus.push_back({title, m});
            fm_collect(m, accels);
        }
        delete bar;
        title_bar->CloseMenus();
        for (auto &m : title_menus) delete m.second;
        title_menus = menus;
        wxAcceleratorTable table(accels.size(), accels.empty() ? nullptr : accels.data());
        SetAcceleratorTable(accels.empty() ? wxAcceleratorTable() : table);
        title_bar->MenusChanged();
    } else {
        // With a native bar, title_menus only points into the bar, which owns the menus. The old
        // bar is deleted after the new one is set.
        title_menus.clear();
        for (size_t i = 0; i < bar->GetMenuCount(); i++) title_menus.push_back({bar->GetMenuLabel(i), bar->GetMenu(i)});
        wxMenuBar *old = GetMenuBar();
        SetMenuBar(bar);
        delete old;
    }
    // Bound once only; each rebuild would otherwise add another handler. Skip lets other handlers
    // of the event still run.
    if (!menu_open_bound) {
        menu_open_bound = true;
        Bind(wxEVT_MENU_OPEN, [this](wxMenuEvent &e) {
            MenusSync();
            e.Skip();
        });
    }
}

wxMenuItem *StudioFrame::MenuItem(int id)
{
    // FindItem also searches submenus, so items inside dotted-key submenus are found.
    for (auto &m : title_menus)
        if (wxMenuItem *it = m.second->FindItem(id)) return it;
    return nullptr;
}

int StudioFrame::MenuFind(const wxString &text)
{
    for (size_t i = 0; i < title_menus.size(); i++)
        if (wxMenuItem::GetLabelText(title_menus[i].first) == text) return (int)i;
    return -1;
}

bool StudioFrame::CmdOn(int c)
{
    view3d *m = view ? view3d_model(view) : nullptr;
    if (c == 98) return trail_shown;
    if (c == 99) return path_shown;
    if (c == 100) return m && v3d_pip_on(m);
    // Command ranges map onto mode indices: 104 asks whether trail mode 2 is on, and 110 whether
    // stock mode 2 is on. Without a view, both are off.
    if (c >= 102 && c <= 107) return m && (int)v3d_trail_mode_of(m) == c - 102;
    if (c >= 108 && c <= 110) return m && (int)v3d_stock_mode_of(m) == c - 108;
    if (c == 111) return ss_arranging();
    // Command 128 is on when workspace 2 is shown.
    if (c >= 126 && c <= 131) return top_bar->workspace == c - 126;
    if (c == 134) return !dock_tabs->folded;
    if (c >= 135 && c <= 144) return dock_tabs->page == c - 135;
    // Anything the frame does not track itself is asked of the command table, with a bounds check
    // on c.
    return c >= 0 && c < SM_CMD_COUNT && sm_cmd_checked((sm_cmd_t)c);
}

void StudioFrame::MenusSync()
{
    for (int c = 0; c < SM_CMD_COUNT; c++) {
        wxMenuItem *it = MenuItem(6100 + c);
        if (!it) continue;
        it->Enable(sm_cmd_enabled((sm_cmd_t)c));
        it->SetItemLabel(menu_label((sm_cmd_t)c));
        bool on = CmdOn(c);
        // A radio item is only ever checked, never unchecked. The toolkit moves the check away
        // from the others in its group.
        if (it->IsRadio()) {
            if (on) it->Check(true);
        } else if (it->IsCheckable()) {
            it->Check(on);
        }
    }
    bool open = sm_cmd_enabled(64);
    const char *paths[8];
    int n = sm_recent(paths, 8);
    // The values j 0 to 8 cover ids 7170 to 7178, all off while command 64 is disabled. "Clear the
    // list" (j = 8) also needs a path; with n = 0, the path ids do not exist and it stays off.
    for (int j = 0; j <= 8; j++)
        if (wxMenuItem *it = MenuItem(7170 + j)) it->Enable(open && (n > 0 || j < 8));
}

void StudioFrame::EditCommand(int id)
{
    // Edit commands act on the focused control. Any other kind of control, or no focus at all,
    // leaves the command unused.
    wxWindow *w = wxWindow::FindFocus();
    if (!w) return;
    if (auto *stc = dynamic_cast<wxStyledTextCtrl *>(w)) {
        bool ro = stc->GetReadOnly();
        switch (id) {
        case wxID_UNDO: stc->Undo(); break;
        case wxID_REDO: stc->Redo(); break;
        // A read-only styled text view still allows copy, undo and select-all, but not cut or
        // paste.
        case wxID_CUT: if (!ro) stc->Cut(); break;
        case wxID_COPY: stc->Copy(); break;
        case wxID_PASTE: if (!ro) stc->Paste(); break;
        case wxID_SELECTALL: stc->SelectAll(); break;
        default: break;
        }
    } else if (auto *t = dynamic_cast<wxTextCtrl *>(w)) {
        switch (id) {
        case wxID_UNDO: t->Undo(); break;
        case wxID_REDO: t->Redo(); break;
        case wxID_CUT: t->Cut(); break;
        case wxID_COPY: t->Copy(); break;
        case wxID_PASTE: t->Paste(); break;
        case wxID_SELECTALL: t->SelectAll(); break;
        default: break;
        }
    }
}

void StudioFrame::ExamplesMenu()
{
    // The static buffers hold up to 60 ids and labels filled by sm_examples, which returns how
    // many it filled.
    static char ids[60][32], labels[60][200];
    int n = sm_examples(60, ids, labels);
    wxMenu menu;
    menu.Append(1, wxString::FromUTF8(
                       i18n_gettext("menu", "Demo program demo.nc (loads the program only, the blank stays)")));
    if (n > 0) {
        menu.AppendSeparator();
        menu.Append(2, wxString::FromUTF8(i18n_gettext("menu", "Example parts: blank, tool table, homing, G54 zero "
                                                               "and the part to compare with, all set up in one go")))
            ->Enable(false);
        for (int i = 0; i < n; i++) menu.Append(100 + i, wxString::FromUTF8(labels[i]));
    }
    // Id 1 loads the demo and ids 100 to 100+n-1 load an example. The disabled header (2), or
    // dismissing the popup, loads nothing.
    int choice = GetPopupMenuSelectionFromUser(menu);
    if (choice == 1) sm_example_load("demo");
    else if (choice >= 100 && choice < 100 + n) sm_example_load(ids[choice - 100]);
}

void StudioFrame::SpeedMenu(wxWindow *w, const wxRect &r)
{
    wxMenu menu;
    menu.Append(wxID_ANY, wxString::FromUTF8(i18n_gettext("menu-bar", "Speed")))->Enable(false);
    // Commands 74 to 83 become radio items. 84 is a check item after a separator. The ids are the
    // same 6100 + c as in the menu bar.
    for (sm_cmd_t c = 74; c <= 84; c++) {
        if (c == 84) menu.AppendSeparator();
        wxMenuItem *it = menu.Append((int)(6100 + c), menu_label(c), wxString(), c == 84 ? wxITEM_CHECK : wxITEM_RADIO);
        it->Enable(sm_cmd_enabled(c));
        if (sm_cmd_checked(c)) it->Check(true);
    }
    w->PopupMenu(&menu, r.x, r.y);
}

// ---- the title ----------------------------------------------------------------------------------

// The comparison mark of the title, chosen once per run from three switches read under these names.
static const char *fm_mark(void)
{
    static const char *mark = nullptr;
    static bool read = false;
    // The three switches are read once and cached. "OLD_PAINT" wins over the others. The buffered
    // mark needs DIRECT_PAINT to start with '0'. "RIGHT_OLD" applies only when neither of the
    // others is chosen. With none set, mark stays null.
    if (!read) {
        read = true;
        bool old = getenv("FERROWVALE_UAT_OLD_PAINT") != nullptr;
        const char *d = getenv("FERROWVALE_DIRECT_PAINT");
        bool buffered = d && d[0] == '0' && !old;
        bool right_old = getenv("FERROWVALE_RIGHT_OLD") && !old && !buffered;
        if (old) mark = " — UAT 对照：0.9.0 的旧画法 / comparison: the paint as up to 0.9.0";
        else if (right_old) mark = " — UAT 对照：右栏第 10 轮的画法 / comparison: the right column as in round 10";
        else if (buffered) mark = " — UAT 对照：经缓冲的画法 / comparison: the paint through a buffer";
    }
    return mark;
}

void StudioFrame::SetTitle(const wxString &title)
{
    wxString t = title;
    const char *mark = fm_mark();
    // The suffix tests keep the mark and the "not saved" note from being appended twice when the
    // title given already carries them.
    if (mark && !t.EndsWith(wxString::FromUTF8(mark))) t += wxString::FromUTF8(mark);
    wxString not_saved = wxString::FromUTF8(i18n_gettext("title", " — not saved"));
    // The note is added whenever world_refused() returns a non-empty text.
    if (world_refused()[0] && !t.Contains(not_saved)) t += not_saved;
    wxFrame::SetTitle(t);
    // The drawn title bar paints the title itself, so it is refreshed here.
    if (title_bar) title_bar->Refresh();
}
