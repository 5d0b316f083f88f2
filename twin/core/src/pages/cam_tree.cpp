// The CAM job tree: the job's name and undo key, one row for each row of the job model, the job's
// status and the add keys with their menus. It draws what the model returns and hands every
// click back to it; creating it starts the model.
#include <algorithm>
#include <cstring>

#include <wx/graphics.h>
#include <wx/menu.h>

#include "pages/cam_page.h"
#include "studio/studio.h"
#include "widgets/draw_prims.h"
#include "widgets/fonts.h"
#include "widgets/icons.h"
#include "widgets/studio_port.h"
#include "widgets/text.h"
#include "widgets/tokens.h"

// Each drawn row gets the hit id TREE_ROW plus its index. This leaves room for 900 row ids, from
// 3000 to 3899. The keys and the undo icon have fixed ids above that range.
enum {
    TREE_ROW = 3000,
    TREE_ROW_LAST = 3899,
    TREE_SHAPE = 3900,
    TREE_OP = 3901,
    TREE_UNDO = 3902,
    TREE_SETUP = 3903,
    TREE_PART = 3904,
    TREE_MORE = 3905,
};
// A key's menu item has the id base + choice + 1. Inside "More…" the base is MENU_STEP times the
// submenu's position plus one. The two disabled placeholders use 999 and 998, which lie below
// MENU_STEP, so they never decode as a submenu choice.
enum { MENU_NO_SHAPES = 999, MENU_NO_SETUP = 998, MENU_STEP = 1000 };

CamTree *tree_of = nullptr;
static StudioFrame *frame_of = nullptr;
// The model is handed the address of this host. Its static storage keeps that pointer valid for
// the whole run.
static scm_host_t host;

static int tree_popup(wxWindow *window, wxMenu *menu) { return window->GetPopupMenuSelectionFromUser(*menu); }
// Every popup in the tree goes through this pointer. Assigning another function changes how menus
// are shown and answered.
int (*cam_popup)(wxWindow *window, wxMenu *menu) = tree_popup;

// The model's log lines go to the console and the editor's log once there is a window for them.
static void tree_say(const char *line)
{
    if (frame_of) studio_log(line);
}

static bool tree_is_key(int id)
{
    return id == TREE_SHAPE || id == TREE_OP || id == TREE_SETUP || id == TREE_PART || id == TREE_MORE;
}

static wxString tree_key_text(int id)
{
    switch (id) {
    case TREE_SHAPE: return T("cam", "Shape…");
    case TREE_OP: return T("cam", "Operation…");
    case TREE_SETUP: return T("cam", "Setup…");
    case TREE_PART: return T("cam", "Part…");
    default: return T("cam", "More…");
    }
}

static const char *tree_icon(int kind)
{
    static const char *const icons[] = {"setup", "shape", "shape", "op",     "op",     "program", "tool",
                                        "alert", "reset", "layers", "layers", "shape", "op"};
    // Any kind outside 0 to 12 is clamped into the 13-entry table, so a negative kind gets the
    // first icon and a large kind gets the last.
    return icons[std::clamp(kind, 0, 12)];
}

// The tree's own selection colour, in step with the palette's theme.
static wxColour tree_selection(void) { return tok.dark ? wxColour(0x1F, 0x3B, 0x52) : wxColour(0xCC, 0xE8, 0xFF); }

// A menu text shows '&' as a mnemonic mark unless it is doubled.
static wxString tree_menu_text(const char *text)
{
    wxString t = U(text);
    // "A&B" becomes "A&&B", which the menu shows as "A&B".
    t.Replace("&", "&&");
    return t;
}

CamTree::CamTree(wxWindow *parent, StudioFrame *main) : Drawn(parent, main, wxSize(312, -1)) {}

CamTree::~CamTree()
{
    // Only the tree that is still registered clears the globals, so destroying an older tree
    // leaves a newer tree's pointers alone.
    if (tree_of != this) return;
    tree_of = nullptr;
    frame_of = nullptr;   // the model's later lines have no window to go to
}

wxWindow *cam_tree_create(wxWindow *parent, StudioFrame *frame)
{
    // frame_of and the host are set before init, so any line the model says during init already
    // reaches the log.
    frame_of = frame;
    host.say = tree_say;
    host.author = "operator";
    cam_scm.init(&host);
    auto *tree = new CamTree(parent, frame);
    // A seen_rev of -1 matches no revision, so the first update always repaints the tree.
    tree->seen_rev = -1;
    tree->over.clear();
    tree->SetMinSize(wxSize(312, -1));
    tree_of = tree;
    return tree;
}

// One chip of the header; returns the x after it, or x itself when there is no room.
static double tree_chip(wxGraphicsContext *gc, wxWindow *w, double x, double right, const wxString &text, bool violet)
{
    set_font(gc, ui_font(w, 8.25, true), violet ? tok.violet : tok.ink_soft);
    // The chip is clipped to the room that is left. With x = 100, right = 150 and a text 60 px
    // wide, the width is min(50, 72) = 50. Below 16 px the chip is not drawn at all.
    double width = std::min(right - x, text_w(gc, text) + 12);
    if (width < 16) return x;
    fill_rect(gc, x, 12, width, 18, violet ? tok.violet_ground : tok.raised, 4);
    frame_rect(gc, x, 12, width, 18, violet ? tok.violet_line : tok.line, 4, 1);
    set_font(gc, ui_font(w, 8.25, true), violet ? tok.violet : tok.ink_soft);
    text_in(gc, text, x + 6, 12, width - 12, 18, -1);
    return x + width + 6;
}

wxString cam_job_name(const scm_view_t *v)
{
    if (v->title[0]) return U(v->title);
    wxString file = U(v->program_name);
    // The ".nc" suffix is dropped in any letter case, so "Bracket.NC" becomes "Bracket". A name of
    // exactly ".nc" becomes empty.
    if (file.length() >= 3 && file.Right(3).Lower() == ".nc") file.RemoveLast(3);
    return file;
}

static wxString tree_context(void)
{
    const sm_top_bar_t *bar = sm_top_bar();
    const sm_readouts_t *read = sm_readouts();
    const scm_view_t *v = cam_scm.view();
    wxString line = bar ? U(bar->machine) : wxString();
    // The job's description is preferred. The workpiece from the readouts is used only when the
    // description is empty. Either one follows the machine name after a middle dot.
    if (v && v->description[0]) line << U(" · ") << U(v->description);
    else if (read && read->workpiece[0]) line << U(" · ") << U(read->workpiece);
    return line;
}

static void tree_header(CamTree *t, wxGraphicsContext *gc, double W, const scm_view_t *v)
{
    set_font(gc, ui_font(t, 9, false), tok.ink_faint);
    wxString job = T("cam", "Job");
    text_in(gc, job, 14, 12, W - 28, 18, -1);
    double x = 14 + text_w(gc, job) + 8;
    // When undo is offered, 22 px are kept free at the right, so the chips stop short of the undo
    // icon.
    double undo_w = v->can_undo ? 22 : 0;
    if (v->version_no > 0) {
        x = tree_chip(gc, t, x, W - 14 - undo_w, wxString::Format("v%d", v->version_no), false);
        // The change chip follows the version chip and exists only when there is a version. It is
        // violet when ai_unchanged is nonzero.
        if (v->changed[0]) tree_chip(gc, t, x, W - 14 - undo_w, U(v->changed), v->ai_unchanged != 0);
    }
    if (v->can_undo) {
        double ux = W - 32;
        // hits.size() before AddHit is the index this area is about to get. Comparing hovered with
        // it tells whether the pointer is over this area. The keys and rows use the same pattern.
        if (t->hovered == static_cast<int>(t->hits.size())) fill_rect(gc, ux - 3, 11, 20, 20, tok.raised, 4);
        draw_icon(gc, t, "undo", ux, 14, 14, tok.ink_soft, false);
        t->AddHit(wxRect(static_cast<int>(ux) - 3, 11, 20, 20), TREE_UNDO, wxString());
    }
    set_font(gc, ui_font(t, 12, true), tok.ink);
    text_in(gc, cam_job_name(v), 14, 34, W - 28, 22, -1);
    set_font(gc, ui_font(t, 9, false), tok.ink_soft);
    text_in(gc, tree_context(), 14, 57, W - 28, 18, -1);
    // This line separates the header from the rows, which start 6 px below it, at y = 91.
    fill_rect(gc, 0, 85, W, 1, tok.line, 0);
}

static void tree_turn_row(CamTree *t, wxGraphicsContext *gc, double W, double y, const scm_row_t &r, bool selected,
                          bool hot)
{
    // A turn row is always 50 px tall: Draw uses its default h for it. The box fills 42 px of
    // that, starting 4 px down.
    fill_rect(gc, 10, y + 4, W - 21, 42, selected ? tree_selection() : tok.raised, 6);
    wxDash dashes[2] = {3, 2};
    wxGraphicsPenInfo info(hot ? tok.accent_text : tok.accent, 1);
    info.Style(wxPENSTYLE_USER_DASH).Dashes(2, dashes).Join(wxJOIN_ROUND).Cap(wxCAP_ROUND);
    gc->SetPen(gc->CreatePen(info));
    gc->SetBrush(*wxTRANSPARENT_BRUSH);
    wxGraphicsPath outline = gc->CreatePath();
    outline.AddRoundedRectangle(10.5, y + 4.5, W - 22, 41, 6);
    // the path already lies on pixel centres: the context's own half-pixel shift would blur it
    bool offset = gc->OffsetEnabled();
    gc->DisableOffset();
    gc->StrokePath(outline);
    // The offset is turned back on only if it was on before, so the context's earlier setting is
    // kept.
    if (offset) gc->EnableOffset(true);
    draw_icon(gc, t, "reset", 18, y + 18, 14, tok.accent, false);
    set_font(gc, ui_font(t, 9.375, true), tok.accent_text);
    text_in(gc, U(r.title), 38, y + 7, W - 57, 19, -1);
    set_font(gc, ui_font(t, 8.625, false), tok.ink_faint);
    text_in(gc, U(r.line), 38, y + 25, W - 57, 17, -1);
}

// Any row but a turn; returns its height.
static double tree_row(CamTree *t, wxGraphicsContext *gc, double W, double y, const scm_row_t &r, bool selected,
                       bool hot)
{
    // A row with a second line is 40.8 px tall. A row with only a title is 26 px tall.
    double h = r.line[0] ? 40.8 : 26;
    if (selected) fill_rect(gc, 0, y, W - 1, h, tree_selection(), 0);
    else if (hot) fill_rect(gc, 0, y, W - 1, h, tok.raised, 0);
    // Rows at depth 0 and rows of kind 10 are drawn as groups with a chevron and an icon. Kind 10
    // is indented a further 16 px.
    bool group = r.depth == 0 || r.kind == 10;
    double x0 = 44;
    if (group) {
        double d = r.kind == 10 ? 16 : 0;
        draw_icon(gc, t, r.open ? "chev" : "chevr", 10 + d, y + 5, 12, tok.ink_faint, false);
        draw_icon(gc, t, tree_icon(r.kind), 28 + d, y + 4, 14, tok.ink_soft, false);
        x0 = 48 + d;
    } else if (r.kind == 5) {
        draw_icon(gc, t, "program", 44, y + 4, 14, tok.ink_soft, false);
        x0 = 64;
    } else if (r.kind == 11) {
        draw_icon(gc, t, "shape", 60, y + 4, 14, tok.ink_soft, false);
        x0 = 80;
    }
    // 14 px of margin and 20 px for the right-hand status icon are kept clear of the text.
    double avail = W - 14 - 20 - x0;
    bool amber_label = r.depth != 0 && (r.kind == 7 || r.bad);
    wxString label = U(r.title);
    set_font(gc, ui_font(t, 9.375, group), amber_label ? tok.warn : tok.ink);
    // With a by_other badge, 30 px are taken from the label's room: 22 for the badge and the rest
    // for the gap.
    double room = r.by_other ? avail - 30 : avail;
    // a box of room + 1 cuts the label exactly as one of its own width + 1 would
    text_in(gc, label, x0, y + 3, room + 1, 19, -1);
    if (r.by_other) {
        // The badge sits 6 px after the label's drawn width, capped at the room the label had, so
        // it follows a short label closely.
        double bx = x0 + std::min(text_w(gc, label), room) + 6;
        fill_rect(gc, bx, y + 4, 22, 18, tok.violet_ground, 4);
        frame_rect(gc, bx, y + 4, 22, 18, tok.violet_line, 4, 1);
        set_font(gc, ui_font(t, 8.25, true), tok.violet);
        text_in(gc, "AI", bx, y + 4, 22, 18, 0);
    }
    bool amber = r.bad || r.short_;
    if (r.line[0]) {
        set_font(gc, ui_font(t, 8.625, false), amber ? tok.warn : tok.ink_faint);
        text_in(gc, U(r.line), x0, y + 21, avail, 17, -1);
    }
    // The alert icon wins over the check icon. A row shows the check only when it is ok and none
    // of bad, short_ or kind 7 holds.
    if (amber || r.kind == 7) draw_icon(gc, t, "alert", W - 28, y + (h - 14) / 2, 14, tok.warn, false);
    else if (r.ok) draw_icon(gc, t, "check", W - 28, y + (h - 14) / 2, 14, tok.good, false);
    return h;
}

// The add keys that fit from x = 12, the others into `over`, and "More…" when it is wanted.
static void tree_keys(CamTree *t, wxGraphicsContext *gc, double W, double y)
{
    int ids[3] = {TREE_SHAPE, TREE_OP, TREE_SETUP};
    // When there are parts, Part… takes the second place and Operation… the third, so Setup… is
    // not among the keys.
    if (cam_scm.parts() > 0) ids[1] = TREE_PART, ids[2] = TREE_OP;
    wxString labels[3];
    double lw[3];
    set_font(gc, ui_font(t, 9, false), tok.ink);
    for (int k = 0; k < 3; k++) labels[k] = tree_key_text(ids[k]), lw[k] = text_w(gc, labels[k]);
    // n keys need their label widths, plus `extra` of padding each, plus 8 px between neighbours.
    // An extra of 42 includes the plus icon; 24 is 12 px on each side of the label.
    auto keys_width = [&](int n, double extra) {
        double sum = 8.0 * (n - 1);
        for (int k = 0; k < n; k++) sum += lw[k] + extra;
        return sum;
    };
    // With no setups, "More…" is always drawn, so its 30 px key and the gap before it are taken
    // off the room.
    bool more = cam_scm.setups() <= 0;
    double room = more ? W - 62 : W - 24;
    int shown = 3;
    // With W = 312, setups present and labels 40, 60 and 45 px wide, the keys with the plus icon
    // need 16 + 82 + 102 + 87 = 287 px. The room is 288 px, so all three keys are drawn with the
    // icon.
    bool plus = keys_width(3, 42) <= room;
    // If even the plain keys do not fit, "More…" is turned on and only two keys, or one, are kept.
    // The keys left out go into over for the "More…" menu.
    if (!plus && keys_width(3, 24) > room) {
        more = true;
        room = W - 62;
        shown = keys_width(2, 24) <= room ? 2 : 1;
    }
    t->over.clear();
    for (int k = shown; k < 3; k++) t->over.push_back(CamTree::Over{ids[k], labels[k]});
    double x = 12;
    for (int k = 0; k < shown; k++) {
        double width = lw[k] + (plus ? 42 : 24);
        bool hot = t->hovered == static_cast<int>(t->hits.size());
        fill_rect(gc, x, y, width, 26, hot ? tok.raised : tok.panel, 4);
        frame_rect(gc, x, y, width, 26, tok.edge, 4, 1);
        double lx = x + 12;
        if (plus) {
            draw_icon(gc, t, "plus", x + 12, y + 7, 12, tok.ink_soft, false);
            lx = x + 30;
        }
        set_font(gc, ui_font(t, 9, false), tok.ink);
        text_in(gc, labels[k], lx, y, lw[k] + 1, 26, -1);
        t->AddHit(wxRect(static_cast<int>(x), static_cast<int>(y), static_cast<int>(width), 26), ids[k], wxString());
        x += width + 8;
    }
    if (more) {
        bool hot = t->hovered == static_cast<int>(t->hits.size());
        fill_rect(gc, W - 42, y, 30, 26, hot ? tok.raised : tok.panel, 4);
        frame_rect(gc, W - 42, y, 30, 26, tok.edge, 4, 1);
        draw_icon(gc, t, "more", W - 34, y + 6, 14, tok.ink_soft, false);
        t->AddHit(wxRect(static_cast<int>(W) - 42, static_cast<int>(y), 30, 26), TREE_MORE, wxString());
    }
}

void CamTree::Draw(wxGraphicsContext *gc, const wxSize &size)
{
    double W = size.x, H = size.y;
    const scm_view_t *v = cam_scm.view();
    int sel = cam_scm.selected();
    fill_rect(gc, 0, 0, W, H, tok.panel, 0);
    fill_rect(gc, W - 1, 0, 1, H, tok.line, 0);
    // Without a view, only the background and the right border are drawn.
    if (!v) return;
    tree_header(this, gc, W, v);
    double y = 91;
    int n = cam_scm.rows();
    scm_row_t r;
    // Rows are drawn only while they start above the key strip, so rows past the panel's height
    // get no hit area.
    for (int i = 0; i < n && y < H - 48; i++) {
        if (!cam_scm.row(i, &r)) break;
        bool hot = hovered == static_cast<int>(hits.size());
        double h = 50;
        if (r.kind == 8) tree_turn_row(this, gc, W, y, r, i == sel, hot);
        else h = tree_row(this, gc, W, y, r, i == sel, hot);
        AddHit(wxRect(0, static_cast<int>(y), static_cast<int>(W), static_cast<int>(h)), TREE_ROW + i, wxString());
        y += h;
    }
    bool failed = v->error[0] != 0;
    set_font(gc, ui_font(this, 8.625, false), failed ? tok.bad : tok.ink_soft);
    // A model error replaces the status text and is drawn in the bad colour, wrapped to at most
    // two lines.
    text_wrap(gc, U(failed ? v->error : v->status), 14, H - 88, W - 28, 2, true);
    fill_rect(gc, 0, H - 48, W, 1, tok.line, 0);
    tree_keys(this, gc, W, H - 37);
}

wxMenu *CamTree::KeyMenu(int key, int base)
{
    // The menu is new, and the caller owns it. Clicked deletes it after the popup, and
    // AppendSubMenu in tree_more takes it over.
    auto *menu = new wxMenu;
    if (key == TREE_PART) {
        int n = cam_scm.rows();
        scm_row_t r;
        for (int i = 0; i < n; i++)
            if (cam_scm.row(i, &r) && r.kind == 2 && r.index >= 0 && r.tag[0])
                menu->Append(base + r.index + 1, tree_menu_text(r.tag), wxString());
        if (!menu->GetMenuItemCount()) {
            menu->Append(base + MENU_NO_SHAPES, T("cam", "No shapes yet: import one with Shape…"), wxString());
            menu->Enable(base + MENU_NO_SHAPES, false);
        }
        return menu;
    }
    const char *(*name)(int) = key == TREE_SHAPE   ? cam_scm.source_name
                               : key == TREE_SETUP ? cam_scm.turn_name
                                                   : cam_scm.op_name;
    // The counts are fixed: 6 shape sources, 3 set-up turns and 9 operations. Item k asks for name
    // k - 1.
    int count = key == TREE_SHAPE ? 6 : key == TREE_SETUP ? 3 : 9;
    for (int k = 1; k <= count; k++) menu->Append(base + k, tree_menu_text(name(k - 1)), wxString());
    return menu;
}

void CamTree::Act(int key, int choice)
{
    switch (key) {
    case TREE_SHAPE: cam_scm.add_shape(choice); break;
    case TREE_SETUP: cam_scm.add_setup(choice); break;
    case TREE_PART: cam_scm.add_part(choice); break;
    default: cam_scm.add_op(choice); break;
    }
    // Every add is followed by an unforced update, which redraws whatever the add changed.
    cam_update(frame, false);
}

// The "More…" menu: the keys left out as submenus, then "Nest…" or why a set-up is not offered.
static void tree_more(CamTree *t)
{
    // over is copied because a repaint while the menu is open runs tree_keys, which clears and
    // refills t->over. Decoding uses the list the menu was built from.
    std::vector<CamTree::Over> entries = t->over;
    wxMenu menu;
    for (size_t p = 0; p < entries.size(); p++)
        menu.AppendSubMenu(t->KeyMenu(entries[p].id, MENU_STEP * static_cast<int>(p + 1)), entries[p].label);
    if (!entries.empty()) menu.AppendSeparator();
    wxMenu *shapes = nullptr;
    if (cam_scm.parts() < 1) {
        // The "Nest…" submenu uses base 0, so its ids start at 1 and fall below MENU_STEP.
        shapes = t->KeyMenu(TREE_PART, 0);
        menu.AppendSubMenu(shapes, T("cam", "Nest…"));
    } else {
        menu.Append(MENU_NO_SETUP, T("cam", "Setup… (not with a nest yet)"), wxString());
        menu.Enable(MENU_NO_SETUP, false);
    }
    int r = cam_popup(t, &menu);
    if (r >= 1 && r < MENU_STEP) {
        // An id below MENU_STEP is either a Nest item or a disabled placeholder. FindItem confirms
        // that the id belongs to the Nest submenu before it is taken as part index r - 1.
        if (shapes && r < MENU_NO_SHAPES && shapes->FindItem(r)) {
            cam_scm.add_part(r - 1);
            cam_update(t->frame, false);
        }
        return;
    }
    // A cancelled popup returns a value below 1, so nothing happens.
    if (r < MENU_STEP) return;
    // Take r = 2004. Then p = 2004 / 1000 - 1 = 1, the second entry, and c = 2004 % 1000 - 1 = 3,
    // its fourth item.
    size_t p = static_cast<size_t>(r / MENU_STEP - 1);
    int c = r % MENU_STEP - 1;
    if (p < entries.size() && c >= 0 && c <= 997) t->Act(entries[p].id, c);
}

void CamTree::Clicked(int id)
{
    if (id == TREE_UNDO) {
        if (cam_scm.undo()) cam_update(frame, true);
    } else if (id >= TREE_ROW && id <= TREE_ROW_LAST) {
        cam_scm.select(id - TREE_ROW);
        cam_update(frame, false);
    } else if (id == TREE_SHAPE || id == TREE_OP || id == TREE_SETUP || id == TREE_PART) {
        wxMenu *menu = KeyMenu(id, 0);
        int r = cam_popup(this, menu);
        delete menu;
        // The range stops at 998, so the disabled 999 placeholder never reaches Act.
        if (r >= 1 && r <= MENU_NO_SETUP) Act(id, r - 1);
    } else if (id == TREE_MORE) {
        tree_more(this);
    }
}

wxString CamTree::TipFor(int id)
{
    const scm_view_t *v = cam_scm.view();
    return id == TREE_UNDO && v ? U(v->undo_tip) : wxString();
}

wxString CamTree::AccName(int id)
{
    if (id >= TREE_ROW && id <= TREE_ROW_LAST) {
        scm_row_t r;
        if (!cam_scm.row(id - TREE_ROW, &r)) return Drawn::AccName(id);
        wxString name = U(r.title);
        if (r.line[0]) name << " - " << U(r.line);
        return name;
    }
    if (tree_is_key(id)) return tree_key_text(id);
    if (id == TREE_UNDO) {
        const scm_view_t *v = cam_scm.view();
        // Only the first line of the undo tip is used as the accessible name.
        return v ? U(v->undo_tip).BeforeFirst('\n') : wxString();
    }
    return Drawn::AccName(id);
}
