// The program page in a test frame: keys, timers, the find box, line menus and the relayout
// against a stand-in model; the library tree over a private program store; the side card.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <wx/button.h>
#include <wx/frame.h>
#include <wx/menu.h>
#include <wx/sizer.h>
#include <wx/stattext.h>
#include <wx/stc/stc.h>
#include <wx/textctrl.h>
#include <wx/treectrl.h>
#include <wx/generic/treectlg.h>

#include "canvas.h"
#include "editor/editor.h"
#include "editor/program_side.h"
#include "foundation/json.h"
#include "prog/progstore.h"
#include "studio_cam/scm.h"
#include "studio_edit/studio_edit.h"
#include "test_files.h"
#include "widgets/studio_port.h"
#include "widgets/text.h"
#include "widgets/tokens.h"
#include "wx_env.h"

// ---- the stand-in model: while `on`, the wrapped entries record their calls and answer here ----

struct pp_fake_t {
    // While false, every sed_* wrapper below passes straight to the real function.
    bool on = false;
    // Each intercepted call, in order, as text such as "goto 7" or "key 81 0".
    std::vector<std::string> calls;
    // key_taken answers sed_key. goto_ok answers sed_goto only for lines above 0. button0 answers
    // sed_button_enabled(0) alone. busy answers sgn_tool_busy even while on is false.
    bool key_taken = true, goto_ok = true, comparing = false, button0 = true, busy = false;
    std::string head;
    // Copied into sed_menu's buffer, cut at the caller's capacity.
    std::vector<sed_item_t> menu;
    // Non-empty JSON replaces the store's output whether or not on is set.
    std::string list_json;       // progstore_list's answer while non-empty
    std::string programs_json;   // progstore_programs' answer while non-empty
    // How many examples sm_examples reports, named ex0, ex1, … and labelled "Example 0", ….
    int examples = 0;
};
// SetUp assigns a fresh pp_fake_t, so answers and calls never carry over between tests.
static pp_fake_t pp_fake;

static void pp_call(const std::string &s) { pp_fake.calls.push_back(s); }

extern "C" {
// With the linker's symbol wrapping, calls to the mangled sed_key(int, int, bool) reach the
// __wrap_ function, and __real_ reaches the real one. The same pairing holds for every entry
// below.
bool __real__Z7sed_keyiib(int, int, bool);
bool __wrap__Z7sed_keyiib(int key, int mods, bool focused)
{
    if (!pp_fake.on) return __real__Z7sed_keyiib(key, mods, focused);
    // Records the code and mods as the model receives them, so tests see the page's translation
    // from wx key codes.
    pp_call("key " + std::to_string(key) + " " + std::to_string(mods));
    return pp_fake.key_taken;
}
bool __real__Z8sed_gotoi(int);
bool __wrap__Z8sed_gotoi(int line)
{
    if (!pp_fake.on) return __real__Z8sed_gotoi(line);
    pp_call("goto " + std::to_string(line));
    return pp_fake.goto_ok && line > 0;
}
bool __real__Z8sed_findPKcb(const char *, bool);
bool __wrap__Z8sed_findPKcb(const char *text, bool forward)
{
    if (!pp_fake.on) return __real__Z8sed_findPKcb(text, forward);
    pp_call(std::string("find ") + text + (forward ? " forward" : " back"));
    return true;
}
int __real__Z11sed_replacePKcS0_b(const char *, const char *, bool);
int __wrap__Z11sed_replacePKcS0_b(const char *text, const char *with, bool all)
{
    if (!pp_fake.on) return __real__Z11sed_replacePKcS0_b(text, with, all);
    pp_call(std::string("replace ") + text + " " + with + (all ? " all" : " one"));
    return 1;
}
int __real__Z8sed_menuiP10sed_item_ti(int, sed_item_t *, int);
int __wrap__Z8sed_menuiP10sed_item_ti(int line, sed_item_t *items, int capacity)
{
    if (!pp_fake.on) return __real__Z8sed_menuiP10sed_item_ti(line, items, capacity);
    int n = 0;
    // Never writes past capacity; the return value is the number of items written.
    for (; n < capacity && n < (int)pp_fake.menu.size(); n++) items[n] = pp_fake.menu[(size_t)n];
    return n;
}
void __real__Z16sed_line_commandii(int, int);
void __wrap__Z16sed_line_commandii(int line, int id)
{
    if (!pp_fake.on) return __real__Z16sed_line_commandii(line, id);
    pp_call("command " + std::to_string(line) + " " + std::to_string(id));
}
bool __real__Z13sed_comparingv(void);
// Outside on, the real comparison state is reported.
bool __wrap__Z13sed_comparingv(void) { return pp_fake.on ? pp_fake.comparing : __real__Z13sed_comparingv(); }
const char *__real__Z16sed_compare_headv(void);
const char *__wrap__Z16sed_compare_headv(void)
{
    return pp_fake.on ? pp_fake.head.c_str() : __real__Z16sed_compare_headv();
}
bool __real__Z18sed_button_enabledi(int);
bool __wrap__Z18sed_button_enabledi(int k)
{
    // Only button 0 is answered here; other indices go to the real function even while on is set.
    return pp_fake.on && k == 0 ? pp_fake.button0 : __real__Z18sed_button_enabledi(k);
}
// There is no __real_ counterpart, so examples are always listed from pp_fake.examples, at most
// max of them.
int __wrap__Z11sm_examplesiPA32_cPA200_c(int max, char (*ids)[32], char (*labels)[200])
{
    int n = 0;
    for (; n < max && n < pp_fake.examples; n++) {
        snprintf(ids[n], 32, "ex%d", n);
        snprintf(labels[n], 200, "Example %d", n);
    }
    return n;
}
// Loading an example is only recorded; nothing is loaded.
void __wrap__Z15sm_example_loadPKc(const char *id) { pp_call(std::string("example ") + id); }
void __real__Z14progstore_listPKcP6jb_buf(const char *, jb_buf *);
void __wrap__Z14progstore_listPKcP6jb_buf(const char *name, jb_buf *out)
{
    // Faked whenever list_json is set, independent of on.
    if (pp_fake.list_json.empty()) return __real__Z14progstore_listPKcP6jb_buf(name, out);
    jb_puts(out, pp_fake.list_json.c_str());
}
char *__real__Z14progstore_loadPKciPcm(const char *, int, char *, size_t);
char *__wrap__Z14progstore_loadPKciPcm(const char *name, int version, char *msg, size_t size)
{
    // Every load is recorded, then passed through to the real store. Tests can therefore check
    // both the call and the text it loaded.
    pp_call(std::string("load ") + name + " " + std::to_string(version));
    return __real__Z14progstore_loadPKciPcm(name, version, msg, size);
}
int __real__Z18progstore_programsP6jb_buf(jb_buf *);
int __wrap__Z18progstore_programsP6jb_buf(jb_buf *out)
{
    // The faked answer returns 1 alongside the JSON.
    if (pp_fake.programs_json.empty()) return __real__Z18progstore_programsP6jb_buf(out);
    jb_puts(out, pp_fake.programs_json.c_str());
    return 1;
}
// Always answered from busy, so the tool runner can be tested with the page gone.
bool __wrap__Z13sgn_tool_busyv(void) { return pp_fake.busy; }
}

// ---- the fixture --------------------------------------------------------------------------------

static int pp_ticks, pp_arranges;
// Console lines that reach studio_hook.log.
static std::vector<std::string> pp_logged;
// Only its address is used, reinterpreted as the StudioFrame pointer handed to the page; no
// StudioFrame object is built.
static char pp_frame_token;

// Lets a drawn widget paint what waits to be painted: until its paint count passes `before`, or
// for the whole wait when it does not; its paint count.
static uint64_t pp_paint(Drawn *w, uint64_t before, int turns = 100)
{
    // Stops as soon as renders passes before, or after turns rounds. Each round yields pending
    // events and calls wxWindow::Update, qualified so the base repaint runs, with 5 ms between
    // rounds; 100 turns is at least 0.5 s.
    for (int i = 0; i < turns && w->renders <= before; i++) {
        wxTheApp->Yield(true);
        w->wxWindow::Update();
        wxMilliSleep(5);
    }
    return w->renders;
}

struct ProgramPageTest : testing::Test {
    TempDir store;
    wxFrame *top = nullptr;
    ProgramPage *page = nullptr;
    // Compared only as a pointer value by the hooks; see pp_frame_token.
    StudioFrame *frame = reinterpret_cast<StudioFrame *>(&pp_frame_token);

    void SetUp() override
    {
        // Every test starts with a fresh fake, zeroed counters and an empty log.
        pp_fake = pp_fake_t{};
        pp_ticks = pp_arranges = 0;
        pp_logged.clear();
        studio_hook = {};
        // tick counts every page tick; arrange counts only calls with ws equal to 2, the enlarged
        // arrangement the relayout test checks.
        studio_hook.tick = [](StudioFrame *) { pp_ticks++; };
        studio_hook.arrange = [](StudioFrame *, int ws) { pp_arranges += ws == 2; };
        studio_hook.log = [](const char *line) { pp_logged.push_back(line); };
        tokens_set(false);
        // Saves and loads go to the fixture's own TempDir.
        progstore_set_root(store.path.c_str());
        // The page sits beside its side card in a shown 1100 × 600 frame, and the layout gives
        // widgets real sizes before any test measures them.
        top = new wxFrame(nullptr, wxID_ANY, "page", wxDefaultPosition, wxSize(1100, 600));
        page = program_create(top, frame);
        auto *row = new wxBoxSizer(wxHORIZONTAL);
        row->Add(page, 1, wxEXPAND);
        row->Add(program_side(page), 0, wxEXPAND);
        top->SetSizer(row);
        top->Show();
        top->Layout();
    }
    void TearDown() override
    {
        // Turned off first so that sed_big and sed_button below reach the real model. A page left
        // enlarged by a test is restored before the frame goes.
        pp_fake.on = false;
        if (sed_big()) sed_button(7);
        top->Destroy();
        // Lets the frame's pending destruction run before the store root is cleared.
        wxTheApp->Yield(true);
        progstore_set_root(nullptr);
        studio_hook = {};
    }
    sed_hooks_t hooks() { return program_hooks(page); }
    void save(const char *name, const char *text, const char *reason)
    {
        char path[600], msg[300];
        bool same = false;
        // A result of 1 or more is success, with author "ann"; on failure the store's message is
        // printed.
        ASSERT_GE(progstore_save(name, text, "ann", reason, 0, nullptr, &same, path, sizeof path, msg, sizeof msg), 1)
            << msg;
    }
    wxTreeItemId child(wxTreeItemId parent, size_t k)
    {
        wxTreeItemIdValue cookie;
        wxTreeItemId it = page->tree->GetFirstChild(parent, cookie);
        // Gives an invalid id when parent has k or fewer children.
        for (size_t i = 0; i < k && it.IsOk(); i++) it = page->tree->GetNextChild(parent, cookie);
        return it;
    }
    // The root's first child holds the programs; the second, used below, holds the examples.
    wxTreeItemId programs() { return child(page->tree->GetRootItem(), 0); }
    void activate(wxTreeItemId item)
    {
        wxTreeEvent e(wxEVT_TREE_ITEM_ACTIVATED, page->tree, item);
        // Sent through the tree's own handling, as a double-click or Enter on the item would be.
        page->tree->ProcessWindowEvent(e);
    }
    void enter(wxTextCtrl *box)
    {
        // Sent through the box's own handling, as pressing Enter would be.
        wxCommandEvent e(wxEVT_TEXT_ENTER, box->GetId());
        e.SetEventObject(box);
        box->ProcessWindowEvent(e);
    }
};

// ---- keys ---------------------------------------------------------------------------------------

TEST_F(ProgramPageTest, KeysReachTheModelAsItsCodes)
{
    // Traced from the cases: 'q' arrives as 81, both Enter keys as 256 with mods passed through,
    // mods 8|1 as 1 (the 8 is dropped), F5 as 266 and the menu key as 268.
    pp_fake.on = true;
    struct {
        int key, mods;
        const char *call;
    } cases[] = {
        {'q', 0, "key 81 0"},       {WXK_NUMPAD_ENTER, 0, "key 256 0"}, {WXK_RETURN, 2, "key 256 2"},
        {'5', 8 | 1, "key 53 1"},   {WXK_WINDOWS_MENU, 4, "key 268 4"}, {WXK_F5, 0, "key 266 0"},
    };
    for (auto &c : cases) {
        pp_fake.calls.clear();
        EXPECT_TRUE(program_key(page, c.key, c.mods)) << c.call;
        EXPECT_EQ(pp_fake.calls, std::vector<std::string>{c.call});
    }
    pp_fake.calls.clear();
    // F2 and a null page are refused without calling the model, which the empty log below
    // confirms.
    EXPECT_FALSE(program_key(page, WXK_F2, 0));
    EXPECT_FALSE(program_key(nullptr, 'q', 0));
    EXPECT_TRUE(pp_fake.calls.empty());
    pp_fake.key_taken = false;
    // A key the model does not take is reported as not handled.
    EXPECT_FALSE(program_key(page, 'q', 0));
}

// ---- timers -------------------------------------------------------------------------------------

TEST_F(ProgramPageTest, TimersStartOnceRestartAndStop)
{
    sed_hooks_t h = hooks();
    // h_later(index, ms) starts that timer; 0 ms stops it.
    h.h_later(2, 5000);
    EXPECT_TRUE(page->timers[2].IsRunning());
    h.h_later(2, 0);
    EXPECT_FALSE(page->timers[2].IsRunning());
    // Index 5 starts none of the page's timers.
    h.h_later(5, 50);
    for (wxTimer &t : page->timers) EXPECT_FALSE(t.IsRunning());
    h.h_later(1, 5000);
    // A second call replaces the 5000 ms start with a 30 ms one-shot.
    h.h_later(1, 30);
    EXPECT_TRUE(page->timers[1].IsRunning());
    EXPECT_EQ(page->timers[1].GetInterval(), 30);
    EXPECT_TRUE(page->timers[1].IsOneShot());
    // Stopped so that no timer fires after the frame is gone.
    h.h_later(1, 0);
}

// ---- the find box -------------------------------------------------------------------------------

TEST_F(ProgramPageTest, FindBoxGoesToALineOnlyWhenTheModelAgrees)
{
    pp_fake.on = true;
    sed_hooks_t h = hooks();
    // "7 lines" gives goto 7, which succeeds and hides the panel. "x7" gives goto 0, which fails
    // and leaves the panel shown. Each Enter ticks once, hence 2 ticks.
    h.h_find_box(1, "7 lines");
    EXPECT_TRUE(page->find_panel->IsShown());
    EXPECT_FALSE(page->replace_box->IsShown());
    enter(page->find_box);
    EXPECT_FALSE(page->find_panel->IsShown());
    h.h_find_box(1, "x7");
    enter(page->find_box);
    EXPECT_TRUE(page->find_panel->IsShown());
    EXPECT_EQ(pp_fake.calls, (std::vector<std::string>{"goto 7", "goto 0"}));
    EXPECT_EQ(pp_ticks, 2);
}

TEST_F(ProgramPageTest, FindBoxOfKindTwoFindsFromTheFindBoxAndReplacesFromTheOther)
{
    pp_fake.on = true;
    sed_hooks_t h = hooks();
    // Kind 2 shows the replace box. From the recorded calls, the first FindEnter flag chooses
    // replace, the second searches backwards and the third replaces all.
    h.h_find_box(2, "G1");
    EXPECT_TRUE(page->replace_box->IsShown());
    page->replace_box->ChangeValue("G0");
    enter(page->find_box);
    page->FindEnter(false, true, false);
    page->FindEnter(true, false, true);
    page->FindEnter(true, false, false);
    EXPECT_EQ(pp_fake.calls,
              (std::vector<std::string>{"find G1 forward", "find G1 back", "replace G1 G0 all", "replace G1 G0 one"}));
    EXPECT_TRUE(page->find_panel->IsShown());
}

// ---- line menus ---------------------------------------------------------------------------------

static sed_item_t pp_item(int id, int level, const char *text, bool mark = false)
{
    sed_item_t it = {};
    it.id = id;
    it.level = level;
    it.enabled = true;
    it.mark = mark;
    snprintf(it.text, sizeof it.text, "%s", text);
    return it;
}

// 50 entries are cut to 48 menu items.
TEST_F(ProgramPageTest, LineMenuKeepsFortyEightItemsAndFallsBackToTheRoot)
{
    std::vector<sed_item_t> items;
    for (int i = 1; i <= 50; i++) items.push_back(pp_item(i, 0, "entry"));
    wxMenu *m = program_menu_build(items.data(), (int)items.size());
    EXPECT_EQ(m->GetMenuItemCount(), 48u);
    delete m;

    // A level-2 item with no open submenu falls back to the root, and its id gains 6000 (7 becomes
    // 6007). The id-0 "Sub" opens a submenu that takes the level-1 item (6008), and the empty id-0
    // item becomes a root separator.
    sed_item_t nested[] = {pp_item(7, 2, "deep"), pp_item(0, 0, "Sub"), pp_item(8, 1, "in sub"), pp_item(0, 0, "")};
    m = program_menu_build(nested, 4);
    ASSERT_EQ(m->GetMenuItemCount(), 3u);
    EXPECT_EQ(m->FindItemByPosition(0)->GetId(), 6007);
    wxMenu *sub = m->FindItemByPosition(1)->GetSubMenu();
    ASSERT_NE(sub, nullptr);
    EXPECT_NE(sub->FindItem(6008), nullptr);
    EXPECT_TRUE(m->FindItemByPosition(2)->IsSeparator());
    delete m;
}

TEST_F(ProgramPageTest, ChoosingACheckEntryRunsItsCommandOnce)
{
    pp_fake.on = true;
    pp_fake.menu = {pp_item(1, 0, "Breakpoint", true), pp_item(0, 0, ""), pp_item(3, 0, "Start here")};
    // Static because the popup replacement is a captureless lambda and cannot capture locals.
    static bool pp_checked;
    auto saved = program_popup;
    program_popup = [](wxWindow *, wxMenu &menu, const wxPoint &) {
        wxMenuItem *it = menu.FindItem(6001);
        pp_checked = it && it->IsCheckable() && it->IsChecked();
        return 6001;
    };
    hooks().h_menu(4, -1, -1);
    // 5999 runs no command, yet each h_menu call ticks, hence the 2 ticks.
    program_popup = [](wxWindow *, wxMenu &, const wxPoint &) { return 5999; };
    hooks().h_menu(4, 10, 10);
    program_popup = saved;
    EXPECT_TRUE(pp_checked);
    EXPECT_EQ(pp_fake.calls, std::vector<std::string>{"command 4 1"});
    EXPECT_EQ(pp_ticks, 2);
}

// ---- relayout -----------------------------------------------------------------------------------

TEST_F(ProgramPageTest, RelayoutShowsTheComparisonAndHidesTheTreeWhenEnlarged)
{
    EXPECT_FALSE(page->compare->IsShown());
    pp_fake.on = true;
    pp_fake.comparing = true;
    pp_fake.head = "Compared with v3";
    hooks().h_relayout();
    EXPECT_TRUE(page->compare->IsShown());
    EXPECT_TRUE(page->compare_head->IsShown());
    EXPECT_EQ(page->compare_head->GetLabel(), "Compared with v3");

    // Clicking button 7 enlarges the page: the tree hides, the label becomes "Restore", one ws 2
    // arrangement is made, and button 0 keeps the 300 px minimum set here.
    page->buttons[0]->SetInitialSize(wxSize(300, -1));
    wxCommandEvent click(wxEVT_BUTTON, page->buttons[7]->GetId());
    click.SetEventObject(page->buttons[7]);
    page->buttons[7]->ProcessWindowEvent(click);
    wxTheApp->Yield(true);
    EXPECT_FALSE(page->tree->IsShown());
    EXPECT_EQ(pp_arranges, 1);
    EXPECT_EQ(page->buttons[7]->GetLabel(), "Restore");
    EXPECT_EQ(page->buttons[0]->GetMinSize().x, 300);
    // A later relayout while enlarged makes no further arrangement.
    hooks().h_relayout();
    wxTheApp->Yield(true);
    EXPECT_EQ(pp_arranges, 1);
}

TEST_F(ProgramPageTest, ButtonRowCheckNamesAButtonWiderThanItsLabel)
{
    // Empty while every button is its best width. Widening button 2 by 10 px makes it reported as
    // "<label> <width> for <best>".
    EXPECT_EQ(program_test_keys(page), "");
    wxButton *b = page->buttons[2];
    b->SetSize(b->GetBestSize().x + 10, b->GetSize().y);
    wxString want = wxString::Format("%s %d for %d", b->GetLabel(), b->GetBestSize().x + 10, b->GetBestSize().x);
    EXPECT_EQ(program_test_keys(page), want);
    EXPECT_EQ(program_test_keys(nullptr), "no page");
}

TEST_F(ProgramPageTest, HooksWithoutAPageDoNothingButTheToolRunnerStillAnswers)
{
    // Hooks taken before the frame is destroyed then do nothing and tick nothing, and sci_editor
    // answers 0. The tool runner still answers from sgn_tool_busy.
    sed_hooks_t h = hooks();
    top->Destroy();
    wxTheApp->Yield(true);
    // A new frame, so that TearDown has one to destroy.
    top = new wxFrame(nullptr, wxID_ANY, "empty");
    pp_ticks = 0;
    h.h_later(1, 10);
    h.h_find_box(1, "3");
    h.h_menu(1, -1, -1);
    h.h_relayout();
    h.h_status();
    EXPECT_EQ(h.sci_editor(h.page, 2006, 0, 0), 0);
    pp_fake.busy = true;
    EXPECT_TRUE(h.h_tool_busy());
    EXPECT_FALSE(sed_button_enabled(6));
    program_update(nullptr, true);
    EXPECT_EQ(pp_ticks, 0);
}

TEST_F(ProgramPageTest, UpdateOnAHiddenPageDoesNothingEvenWhenForced)
{
    auto *side = static_cast<ProgramSide *>(program_side(page));
    // While hidden, a forced update leaves the side card's key untouched; once shown, the same
    // update sets one.
    page->Hide();
    int key = side->last_key;
    program_update(page, true);
    EXPECT_EQ(side->last_key, key);
    page->Show();
    program_update(page, true);
    EXPECT_NE(side->last_key, -1);
}

// ---- the library tree ---------------------------------------------------------------------------

TEST_F(ProgramPageTest, LibraryListsTwoHundredProgramsWithTheirVersionsNewestFirst)
{
    // Two saves of p0 make v1 and v2. The faked list names 205 programs and the tree keeps 200.
    save("p0", "G0 X1\n", "");
    save("p0", "G0 X2\n", "Saved in the editor");
    pp_fake.programs_json = "[";
    for (int i = 0; i < 205; i++) pp_fake.programs_json += (i ? ",{\"name\":\"p" : "{\"name\":\"p") + std::to_string(i) + "\"}";
    pp_fake.programs_json += "]";
    pp_fake.examples = 3;
    program_shown(page, true);
    EXPECT_EQ(page->tree->GetChildrenCount(programs(), false), 200u);
    wxTreeItemId p0;
    for (size_t k = 0; k < 200 && !p0.IsOk(); k++)
        if (page->tree->GetItemText(child(programs(), k)) == "p0") p0 = child(programs(), k);
    ASSERT_TRUE(p0.IsOk());
    ASSERT_EQ(page->tree->GetChildrenCount(p0, false), 2u);
    wxString newest = page->tree->GetItemText(child(p0, 0)), oldest = page->tree->GetItemText(child(p0, 1));
    // Newest first. v2 ends with its save reason; v1 had an empty reason and ends at the author.
    EXPECT_TRUE(newest.StartsWith(wxString::FromUTF8("v2 · "))) << newest;
    EXPECT_TRUE(newest.EndsWith(wxString::FromUTF8(" · ann · Saved in the editor"))) << newest;
    EXPECT_TRUE(oldest.EndsWith(wxString::FromUTF8(" · ann"))) << oldest;
    wxTreeItemId examples = child(page->tree->GetRootItem(), 1);
    EXPECT_EQ(page->tree->GetChildrenCount(examples, false), 3u);
    // The third example, ex2, is loaded by id.
    activate(child(examples, 2));
    EXPECT_EQ(pp_fake.calls, std::vector<std::string>{"example ex2"});
}

TEST_F(ProgramPageTest, LibraryOpensTheVersionOfANameWithAColon)
{
    save("a:b", "G0 X1\n", "");
    save("a:b", "G0 X2\n", "");
    save("a:b", "G0 X3\n", "");
    pp_fake.programs_json = "[{\"name\":\"a:b\"}]";
    program_shown(page, true);
    wxTreeItemId entry = child(programs(), 0);
    ASSERT_EQ(page->tree->GetItemText(entry), "a:b");
    // Children run v3, v2, v1, so index 1 opens version 2 of the full name "a:b".
    activate(child(entry, 1));   // v2
    EXPECT_EQ(pp_fake.calls, std::vector<std::string>{"load a:b 2"});
    EXPECT_EQ(page->editor->GetText(), "G0 X2\n");
    EXPECT_EQ(pp_ticks, 1);
    // Activating the programs group itself loads nothing and does not tick.
    activate(programs());
    EXPECT_EQ(pp_ticks, 1);
    EXPECT_EQ(pp_fake.calls.size(), 1u);
}

TEST_F(ProgramPageTest, LibraryRecordWithoutVersionOpensTheNewestAndALoadErrorGoesToTheConsole)
{
    save("bar", "G0 X1\n", "");
    save("bar", "G0 X2\n", "");
    // The faked record has no version: it shows as v0 with its time text as stored, and opening it
    // loads the newest, 2.
    pp_fake.list_json = "[{\"time\":\"not a time\",\"author\":\"ann\"}]";
    program_shown(page, true);
    wxTreeItemId entry = child(programs(), 0);
    ASSERT_EQ(page->tree->GetChildrenCount(entry, false), 1u);
    EXPECT_EQ(page->tree->GetItemText(child(entry, 0)), wxString::FromUTF8("v0 · not a time · ann"));
    activate(child(entry, 0));
    EXPECT_EQ(pp_fake.calls, std::vector<std::string>{"load bar 2"});
    // With the root moved away from the store, the load fails and one console line starting "» "
    // is logged.
    progstore_set_root((store.path + "/none/../../..").c_str());
    pp_logged.clear();
    activate(child(entry, 0));
    ASSERT_EQ(pp_logged.size(), 1u);
    EXPECT_EQ(pp_logged[0].rfind("» ", 0), 0u);
}

TEST(ProgramLibraryWhen, StoredTimesAreWordedLocally)
{
    char when[64], who[120];
    // A time that does not parse is passed through as written, and the author is kept.
    scm_when_who("garbage", "ann", when, sizeof when, who, sizeof who);
    EXPECT_STREQ(when, "garbage");
    EXPECT_STREQ(who, "ann");
    char now[40];
    time_t t = time(nullptr);
    struct tm u;
    gmtime_r(&t, &u);
    strftime(now, sizeof now, "%Y-%m-%dT%H:%M:%SZ", &u);
    scm_when_who(now, "", when, sizeof when, who, sizeof who);
    // The current UTC time words as five characters.
    EXPECT_EQ(strlen(when), 5u) << when;   // today: the time alone
    scm_when_who("2001-02-03T04:05:06Z", "", when, sizeof when, who, sizeof who);
    // A date whose day may shift a day in the local zone still begins "2001-02-0".
    EXPECT_EQ(strncmp(when, "2001-02-0", 9), 0) << when;
}

// ---- the side card ------------------------------------------------------------------------------

TEST(ProgramSideKey, EachFactChangesTheKeyAndLargeValuesWrap)
{
    int base = side_change_key(1, 2, 3, false, 4, true);
    // For (1,2,3,false,4,true) the first three facts add 16 here, the fifth adds 131 × 4 = 524 and
    // the sixth adds 1 << 29.
    EXPECT_EQ(base, 7 + 6 + 3 + 131 * 4 + (1 << 29));
    EXPECT_NE(side_change_key(1, 2, 3, true, 4, true), base);
    EXPECT_NE(side_change_key(1, 2, 3, false, 4, false), base);
    // The fourth fact adds 1 << 30, as 3 << 29 = (1 << 29) + (1 << 30) shows.
    EXPECT_EQ(side_change_key(0, 0, 0, true, 0, true), (int)(3u << 29));
    // 1610612736 + 131 × 16777216 passes the int range. The expectation sums in unsigned and
    // casts, matching a key that wraps.
    EXPECT_EQ(side_change_key(0, 0, 0, true, 1 << 24, true), (int)((3u << 29) + 131u * (1u << 24)));
}

TEST_F(ProgramPageTest, SideCardRepaintsOnlyWhenItsKeyChanges)
{
    auto *side = static_cast<ProgramSide *>(program_side(page));
    side->SetSize(360, 400);
    side->Update(false);
    ASSERT_GT(pp_paint(side, 0), 0u);
    uint64_t painted = side->renders;
    // Up to 10 turns each, to drain paints queued by the first show.
    for (int i = 0; i < 2; i++) painted = pp_paint(side, painted, 10);   // the first paints' stragglers
    side->Update(false);
    // The same facts give the same key, so there is no repaint.
    EXPECT_EQ(pp_paint(side, painted, 20), painted);
    pp_fake.on = true;
    // A disabled button 0 changes the key and brings a repaint.
    pp_fake.button0 = false;
    side->Update(false);
    EXPECT_GT(pp_paint(side, painted), painted);
    EXPECT_EQ(side->AccState(5000), 1);
    EXPECT_EQ(side->AccState(5001), 0);
    EXPECT_EQ(side->AccName(5001), "Save version Ctrl+S");
}

TEST_F(ProgramPageTest, SideCardDisabledButtonIsMutedAndEveryClickTicks)
{
    auto *side = static_cast<ProgramSide *>(program_side(page));
    pp_fake.on = true;
    pp_fake.button0 = false;
    Canvas c(360, 300);
    // With button 0 disabled, drawing leaves one hit area, 5000, at (16, 14) sized 328 × 44. Pixel
    // (20, 18) inside it has tok.raised.
    side->hits.clear();
    side->Draw(c.gc, wxSize(360, 300));
    ASSERT_EQ(side->hits.size(), 1u);
    EXPECT_EQ(side->hits[0].id, 5000);
    EXPECT_EQ(side->hits[0].rect, wxRect(16, 14, 328, 44));
    wxImage im = c.image();
    EXPECT_EQ(wxColour(im.GetRed(20, 18), im.GetGreen(20, 18), im.GetBlue(20, 18)), tok.raised);
    // Every click ticks, whether or not its id is a button; 5007 also enlarges the page.
    side->Clicked(1);
    EXPECT_EQ(pp_ticks, 1);
    side->Clicked(5007);
    EXPECT_EQ(pp_ticks, 2);
    EXPECT_TRUE(sed_big());
}

TEST_F(ProgramPageTest, SideCardWrapsByTenthsAndStopsAtItsHeight)
{
    auto *side = static_cast<ProgramSide *>(program_side(page));
    Canvas c(360, 300);
    set_font(c.gc, wxFont(wxFontInfo(10)), *wxBLACK);
    wxString word(20, 'W');
    double thirteen = text_w(c.gc, word.Left(13));
    // The limit fits 13 W's plus 0.5. Lengths tried run 20, 18, 16, 14, 12, shrinking by a tenth
    // of 20 each time, so 12 is the first that fits.
    EXPECT_EQ(side_line_length(c.gc, word, thirteen + 0.5), 12u);   // 20, 18, 16, 14, 12
    // The line breaks after "aaaa " (5 characters) rather than inside the long word.
    EXPECT_EQ(side_line_length(c.gc, "aaaa bbbbbbbbbbbbbbb", text_w(c.gc, "aaaa bbbbbb")), 5u);
    double ah = 0;
    text_extent(c.gc, "Ag", nullptr, &ah);
    EXPECT_EQ(side->Wrap(c.gc, "", 0, 0, 300, 300), 0);
    // A line is 1.3 × the "Ag" height and an empty line counts half, so "a\n\nb" is 2.5 lines
    // high.
    EXPECT_NEAR(side->Wrap(c.gc, "a\n\nb", 0, 0, 300, 300), 2.5 * 1.3 * ah, 1e-9);
    // With only 2.5 lines of room, four lines stop after 2.
    EXPECT_NEAR(side->Wrap(c.gc, "a\nb\nc\nd", 0, 0, 300, 2.5 * 1.3 * ah), 2 * 1.3 * ah, 1e-9);
}
