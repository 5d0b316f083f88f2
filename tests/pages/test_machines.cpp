// The machine switcher on the tests' private X server: each machine's ui.json (written, read back
// with jq, read with its rules, and kept to the machine the window started with), the switch's
// guards against a registry in a private state folder with the window's log, restart and close
// recorded through the frame stand-in, the popup's geometry, and its keys typed with xdotool.
#include "setup_env.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include <wx/srchctrl.h>

#include "foundation/json.h"
#include "pages/machines.h"
#include "pages/pages.h"
#include "session/machines.h"
#include "studio/studio_aiact.h"

namespace {

// A private state folder holding the registry, set before anything reads it.
struct sw_home {
    std::string dir;
    sw_home()
    {
        // mkdtemp replaces the trailing X's in place, so the template must be a writable array
        // rather than a string literal.
        char t[] = "/tmp/kr5-switch-XXXXXX";
        dir = mkdtemp(t) ? t : "/tmp";
        // The last argument 1 overwrites any value already in the environment, so the registry
        // that registry() writes at dir/state/machines.json is the one these tests read.
        setenv("FERROWVALE_STATE_DIR", (dir + "/state").c_str(), 1);
        (void)!system(("mkdir -p '" + dir + "/state'").c_str());
    }
    // home lives at namespace scope, so the folder is removed only when the test program exits and
    // is shared by every test in it.
    ~sw_home() { (void)!system(("rm -rf '" + dir + "'").c_str()); }
} home;

// Reads the whole file byte for byte, so trailing newlines can be compared exactly; a file that
// cannot be opened gives an empty string.
std::string read_text(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    std::stringstream b;
    b << f.rdbuf();
    return b.str();
}

// Truncates and replaces the file each time, so every case starts from exactly the given text.
void write_text(const std::string &path, const std::string &text)
{
    std::ofstream f(path, std::ios::binary);
    f << text;
}

// lstat does not follow links, so a dangling symbolic link still counts as present.
bool exists(const std::string &path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// Asks mach_ui_file for the path of that machine's ui.json in a 1200-byte buffer, and gives an
// empty string when it reports failure.
std::string ui_of(const char *id)
{
    char path[1200];
    return mach_ui_file(id, path, sizeof path) ? path : "";
}

// A registry of "default" (current) and n - 1 more, written afresh.
void registry(int n)
{
    std::string text = R"({"current":"default","machines":[{"id":"default","name":"KR-5 · Bench","model":"KR-5"})";
    // Ids m1 to m3 take these names and later ids become "Spare i": registry(4) gives default,
    // Mill Alpha, mill beta and Gamma lathe, and registry(32) adds Spare 4 to Spare 31.
    static const char *const names[] = {"Mill Alpha", "mill beta", "Gamma lathe"};
    for (int i = 1; i < n; i++)
        text += ",{\"id\":\"m" + std::to_string(i) + "\",\"name\":\"" + (i <= 3 ? names[i - 1] : "Spare " + std::to_string(i)) +
                "\",\"model\":\"KR-5\"}";
    write_text(home.dir + "/state/machines.json", text + "]}\n");
    // Called only after the file is in place, so it loads the registry that was just written.
    mach_init("KR-5");
}

std::string disk_current(void)
{
    // Reads the registry back from disk, not from memory, so the tests check what a switch
    // actually stored; a missing "current" gives "".
    json_node *root = json_parse(read_text(home.dir + "/state/machines.json").c_str(), nullptr, 0);
    std::string id = json_str(json_get(root, "current"), "");
    json_free(root);
    return id;
}

// What the window stand-in was asked for.
struct sw_calls {
    // Global so the capture-less hook lambdas can reach it; SetUp resets it before each test.
    int restarts = 0, closes = 0;
    std::string panes_in;   // the layout object handed to the panes, "null" for none
    int panes_reads = 0;
    std::string panes_out = "{}";
} calls;

// Replaces the frame's log, restart, close, top-window and panes actions with recorders, so a
// switch can run without ending the test program.
struct SwitcherTest : SetupTest {
    void SetUp() override
    {
        SetupTest::SetUp();
        calls = sw_calls();
        // With self_test set, loading is refused, saving writes nothing and switching is turned
        // down, so each test starts with it cleared.
        sut.vars.self_test = false;
        studio_hook.log = [](const char *line) { sut.log.push_back(line); };
        studio_hook.restart = [] { calls.restarts++; };
        studio_hook.close = [](StudioFrame *) { calls.closes++; };
        // No top window here; SwitcherPopup replaces this hook when it needs a real parent.
        studio_hook.top = [](StudioFrame *) { return (wxTopLevelWindow *)nullptr; };
        // Serialises what load hands to the panes, or writes "null" when nothing is handed over,
        // so the tests can compare plain strings.
        studio_hook.panes_read = [](StudioFrame *, const json_node *panes) {
            calls.panes_reads++;
            jb_buf b = {};
            if (panes) jb_json(&b, panes);
            else jb_puts(&b, "null");
            calls.panes_in = b.text;
            jb_free(&b);
        };
        studio_hook.panes_text = [](StudioFrame *) { return wxString::FromUTF8(calls.panes_out); };
        registry(4);
        // Clears the practice machines, so list heights start from zero practice rows.
        sac_rows_from(nullptr);
    }
    void TearDown() override
    {
        // Closes a popup left open, so the next test's open() starts afresh; sm_snap is reset
        // because SwitchGuards marks a job running and an example busy.
        if (SwitchPop *p = machines_menu_window())
            if (p->IsShown()) p->Dismiss();
        sm_snap = sm_snap_state_t{};
        SetupTest::TearDown();
    }
};

TEST_F(SwitcherTest, LayoutIsWrittenAsOneLine)
{
    int ws = 3, dock[6] = {0, 0, 0, 0, 0, 0};
    // No ui.json exists yet for the current machine, so load reports false.
    ASSERT_FALSE(machines_ui_load(su_frame(), &ws, dock, nullptr));   // none yet
    // The text the panes hook returns; save embeds it unchanged as the "panes" object.
    calls.panes_out = R"({"right":360,"dock_run":200})";
    const int pages[6] = {1, 0, 3, 9, 2, 5};
    machines_ui_save(su_frame(), 2, pages, false);
    std::string path = ui_of("default");
    EXPECT_EQ(read_text(path),
              R"({"workspace":2,"folded":false,"dock":[1,0,3,9,2,5],"panes":{"right":360,"dock_run":200}})" "\n");
    // jq -c prints one line per JSON value, so a count of 1 shows that the file holds a single
    // document.
    EXPECT_EQ(sh("jq -c . '" + path + "' | wc -l"), "1");
    EXPECT_EQ(sh("jq -c '[.workspace, .folded, .dock, .panes.right, .panes.dock_run]' '" + path + "'"),
              "[2,false,[1,0,3,9,2,5],360,200]");
    // After saving, no file named path.tmp is left beside ui.json.
    EXPECT_FALSE(exists(path + ".tmp"));

    // read back: every value lands, the panes go to the frame
    int back[6] = {7, 7, 7, 7, 7, 7};
    bool folded = true;
    // back starts as all 7s, so each of the six slots is shown to be overwritten by the file's
    // values.
    ASSERT_TRUE(machines_ui_load(su_frame(), &ws, back, &folded));
    EXPECT_EQ(ws, 2);
    EXPECT_FALSE(folded);
    EXPECT_EQ(std::vector<int>(back, back + 6), std::vector<int>(pages, pages + 6));
    EXPECT_EQ(calls.panes_in, R"({"right":360,"dock_run":200})");
}

TEST_F(SwitcherTest, LayoutReadingRules)
{
    // Each case starts from ws 0, all dock slots 6 and folded true. A non-number or huge workspace
    // falls to 3, fractions are truncated (4.7 becomes 4), and dock entries are clamped to 0..9
    // (15 becomes 9, -3 becomes 0). Non-number dock entries and entries past the sixth leave their
    // slots alone, a dock object is ignored, and folded counts only as the boolean true. A
    // workspace of -2 is kept as it stands.
    struct {
        const char *file;
        int workspace;
        std::vector<int> dock;
        bool folded;
        const char *panes;
    } cases[] = {
        {R"({"workspace":"x","dock":[4.9,15]})", 3, {4, 9, 6, 6, 6, 6}, false, "null"},
        {R"({"workspace":4.7,"dock":[12,-3],"folded":true})", 4, {9, 0, 6, 6, 6, 6}, true, "null"},
        {R"({"dock":["a",null,2,3,4,5,6,7],"folded":1,"panes":{"right":400}})", 3, {6, 6, 2, 3, 4, 5}, false,
         R"({"right":400})"},
        // numbers beyond any int are not numbers here
        {R"({"workspace":1e300,"dock":[1e300,-1e300]})", 3, {9, 0, 6, 6, 6, 6}, false, "null"},
        {R"({"workspace":-2,"dock":{"0":1}})", -2, {6, 6, 6, 6, 6, 6}, false, "null"},
    };
    std::string path = ui_of("default");
    for (auto &c : cases) {
        // Written without a trailing newline, which load still accepts.
        write_text(path, c.file);
        int ws = 0, dock[6] = {6, 6, 6, 6, 6, 6};
        bool folded = true;
        ASSERT_TRUE(machines_ui_load(su_frame(), &ws, dock, &folded)) << c.file;
        EXPECT_EQ(ws, c.workspace) << c.file;
        EXPECT_EQ(std::vector<int>(dock, dock + 6), c.dock) << c.file;
        EXPECT_EQ(folded, c.folded) << c.file;
        EXPECT_EQ(calls.panes_in, c.panes) << c.file;
    }
}

TEST_F(SwitcherTest, DamagedLayoutAndTheSelfTestTouchNothing)
{
    std::string path = ui_of("default");
    // A truncated object, an empty file, an array and a bare number are each rejected before any
    // output is touched, and the panes are never read.
    for (const char *bad : {"{\"workspace\":2", "", "[1,2]", "4"}) {
        write_text(path, bad);
        int ws = 5, dock[6] = {1, 2, 3, 4, 5, 6};
        bool folded = true;
        calls.panes_reads = 0;
        EXPECT_FALSE(machines_ui_load(su_frame(), &ws, dock, &folded)) << bad;
        EXPECT_EQ(ws, 5);
        EXPECT_EQ(dock[0], 1);
        EXPECT_TRUE(folded);
        EXPECT_EQ(calls.panes_reads, 0);
    }
    // A valid file, so the refusals that follow come from the self-test flag alone.
    write_text(path, R"({"workspace":1})");
    sut.vars.self_test = true;
    int ws = 5, dock[6] = {1, 2, 3, 4, 5, 6};
    EXPECT_FALSE(machines_ui_load(su_frame(), &ws, dock, nullptr));
    EXPECT_EQ(ws, 5);
    // Under the self-test, save leaves the file exactly as it was.
    machines_ui_save(su_frame(), 0, dock, true);
    EXPECT_EQ(read_text(path), R"({"workspace":1})");
}

// The layout at close belongs to the machine the window started with, even after a switch.
TEST_F(SwitcherTest, LayoutGoesToTheMachineTheWindowRuns)
{
    // left is the file of the machine the window started on; target belongs to the machine being
    // switched to.
    std::string left = ui_of("default"), target = ui_of("m1");
    write_text(target, R"({"workspace":1,"folded":false,"dock":[0,0,0,0,0,0],"panes":{}})" "\n");
    int ws = 3, dock[6] = {0, 1, 2, 3, 4, 5};
    // The load ties the window to default, the machine current at that point.
    machines_ui_load(su_frame(), &ws, dock, nullptr);
    machines_switch(su_frame(), "m1");
    ASSERT_EQ(disk_current(), "m1");
    // After the switch, m1 is current on disk, yet the save still goes to default's file and the
    // target keeps its bytes.
    machines_ui_save(su_frame(), 4, dock, true);
    EXPECT_EQ(sh("jq -c '[.workspace, .folded]' '" + left + "'"), "[4,true]");
    EXPECT_EQ(read_text(target), R"({"workspace":1,"folded":false,"dock":[0,0,0,0,0,0],"panes":{}})" "\n");
}

TEST_F(SwitcherTest, SwitchGuards)
{
    auto nothing = [](const char *what) {
        EXPECT_EQ(disk_current(), "default") << what;
        EXPECT_EQ(calls.restarts, 0) << what;
        EXPECT_EQ(calls.closes, 0) << what;
    };
    // An unknown id, the current id and a null id each return at once, with no message and no
    // change.
    machines_switch(su_frame(), "nope");
    machines_switch(su_frame(), "default");
    machines_switch(su_frame(), nullptr);
    EXPECT_TRUE(sut.log.empty());
    nothing("unknown or current");

    // Each of the three refusals below logs one line and leaves the registry, restarts and closes
    // untouched.
    sut.vars.self_test = true;
    machines_switch(su_frame(), "m1");
    sut.vars.self_test = false;
    // Running and busy are only checked while a snapshot is present, so have is set first.
    sm_snap.have = true;
    sm_snap.snap.job.running = 1;
    machines_switch(su_frame(), "m1");
    sm_snap.snap.job.running = 0;
    sm_snap.snap.example.busy = 1;
    machines_switch(su_frame(), "m1");
    EXPECT_EQ(sut.log, (std::vector<std::string>{"» The self-test keeps to its own machine",
                                                 "» Stop the program before switching machines",
                                                 "» Stop the program before switching machines"}));
    nothing("refused");
    // Cleared so that the last attempt gets past the guards and reaches the registry write.
    sm_snap.snap.example.busy = 0;

    // a registry that cannot be written: the switch stops without a word
    sut.log.clear();
    // A folder at the name machines.json.<pid>.new stops the switch's new registry file from being
    // written there.
    std::string blocker = home.dir + "/state/machines.json." + std::to_string(getpid()) + ".new";
    ASSERT_EQ(mkdir(blocker.c_str(), 0700), 0);
    machines_switch(su_frame(), "m1");
    rmdir(blocker.c_str());
    EXPECT_TRUE(sut.log.empty());
    nothing("registry not written");
}

TEST_F(SwitcherTest, SwitchMakesTheMachineCurrentAndClosesTheWindow)
{
    // The switch writes m1 as current and logs the new machine's name from the registry. It then
    // records one restart and one close.
    machines_switch(su_frame(), "m1");
    EXPECT_EQ(disk_current(), "m1");
    ASSERT_EQ(sut.log.size(), 1u);
    EXPECT_EQ(sut.log[0], "» Switching to Mill Alpha: this machine is kept as it is, the program starts again with that one");
    EXPECT_EQ(calls.restarts, 1);
    EXPECT_EQ(calls.closes, 1);
}

TEST(SwitcherGeometry, Heights)
{
    // 4 rows with 2 practice machines give a 525 px list; the popup adds the 44 px above it, for
    // 569 px.
    EXPECT_EQ(switch_list_height(4, 2), 525);
    EXPECT_EQ(switch_list_height(4, 2) + 44, 569);
    EXPECT_EQ(switch_list_height(0, 0), switch_list_height(0, 1));   // "None now" keeps a row
    // One row with no practice machines: 142.56 + 108.01 + 33.67 + 51 = 335.24, truncated to 335.
    EXPECT_EQ(switch_list_height(1, 0), (int)(3 * 47.52 + 108.01 + 33.67 + 51));
}

TEST(SwitcherGeometry, SelectionSteps)
{
    // Moving down past the last row or from no selection wraps to 0, and moving up from 0 or from
    // no selection wraps to the last row. An empty list gives -1 in both directions, and a single
    // row stays at 0.
    struct {
        int selected, rows, dir, want;
    } steps[] = {
        {-1, 4, 1, 0}, {3, 4, 1, 0}, {0, 4, -1, 3}, {2, 4, -1, 1}, {-1, 4, -1, 3},
        {-1, 0, 1, -1}, {-1, 0, -1, -1}, {0, 1, 1, 0}, {0, 1, -1, 0},
    };
    for (auto &s : steps)
        EXPECT_EQ(switch_step(s.selected, s.rows, s.dir), s.want) << s.selected << " " << s.rows << " " << s.dir;
}

TEST_F(SwitcherTest, LastWorkspaceOfAMachine)
{
    std::string path = home.dir + "/last.json";
    // Only workspaces 0 to 5 are accepted and fractions are truncated (5.9 becomes 5); anything
    // else, or a file that does not parse, gives -1.
    struct {
        std::string text;
        int want;
    } cases[] = {
        {R"({"workspace":2})", 2}, {R"({"workspace":5.9})", 5}, {R"({"workspace":6})", -1},
        {R"({"workspace":-1})", -1}, {R"({"dock":[1]})", -1}, {"not json", -1},
        // only the first 2,047 bytes are read
        {R"({"workspace":1,"pad":")" + std::string(2100, 'x') + "\"}", -1},
        {R"({"workspace":1,"pad":")" + std::string(2000, 'x') + "\"}", 1},
    };
    // The 2100-character pad makes a 2124-byte file, which is cut inside the string and fails to
    // parse; the 2000-character pad makes 2024 bytes, which fit.
    for (auto &c : cases) {
        write_text(path, c.text);
        EXPECT_EQ(switch_last_workspace(path.c_str()), c.want) << c.text.substr(0, 40);
    }
    EXPECT_EQ(switch_last_workspace((home.dir + "/missing.json").c_str()), -1);
    // A folder cannot be read as a file, so it gives -1 like a missing one.
    EXPECT_EQ(switch_last_workspace(home.dir.c_str()), -1);   // a folder
}

// Two practice machines of the AI activity model and the window's own.
const char *const two_practice =
    R"({"pid":4242,"started":"2026-03-04T09:05:00Z","connections":2,"pool":{"machines":[)"
    R"({"name":"window","kind":"window","status":"Idle"},)"
    R"({"name":"practice-1","kind":"practice","generation":1,"status":"Idle","last_client":"Cursor"},)"
    R"({"name":"practice-2","kind":"practice","generation":2,"status":"Run"}]}})";

struct SwitcherPopup : SwitcherTest {
    // Counted records repaints, so a test can see the chip redrawn when the popup closes.
    Counted<wxWindow> *anchor = nullptr;   // the top bar: its chip is drawn pressed while the popup shows
    void SetUp() override
    {
        SwitcherTest::SetUp();
        // The popup now gets the real top window as its parent.
        studio_hook.top = [](StudioFrame *) { return (wxTopLevelWindow *)wxTheApp->GetTopWindow(); };
        wxTheApp->SetTopWindow(top);
        anchor = new Counted<wxWindow>(top, wxID_ANY, wxPoint(0, 0), wxSize(400, 48));
        // keys reach the main window's char hook first, as in the program
        top->Bind(wxEVT_CHAR_HOOK, [](wxKeyEvent &e) {
            // Unhandled keys are skipped on to normal processing, so letters still reach the
            // search field.
            if (!machines_menu_key(e.GetKeyCode(), e.ShiftDown())) e.Skip();
        });
        settle();
    }
    SwitchPop *open()
    {
        // The popup is anchored to the top bar at (54, 45), and settle() lets it appear before the
        // window is fetched.
        machines_menu(su_frame(), anchor, wxPoint(54, 45));
        settle();
        return machines_menu_window();
    }
};

TEST_F(SwitcherPopup, SizesFollowRowsAndPracticeMachines)
{
    registry(4);
    // The activity text lists three machines but only the two practice ones are counted; the
    // window's own is not.
    sac_rows_from(two_practice);
    ASSERT_EQ(switch_practice_count(), 2);
    SwitchPop *p = open();
    ASSERT_TRUE(p);
    EXPECT_TRUE(machines_menu_shown());
    EXPECT_EQ(p->list->GetSize(), wxSize(468, 525));
    EXPECT_EQ(p->GetSize(), wxSize(468, 569));
    // The list sits below the 44 px search field, so the popup's height is the list's plus 44.
    EXPECT_EQ(p->list->GetPosition(), wxPoint(0, 44));
    EXPECT_EQ(p->field->GetDescriptiveText(), "Find a machine (type its name)");
    // Nothing is selected on opening, so Down picks the first row.
    EXPECT_EQ(p->list->selected, -1);

    // the hits of a paint: four rows, two "View" keys, the two footer keys
    su_render(p->list, p->list->GetSize());
    std::vector<int> ids;
    for (auto &h : p->list->hits) ids.push_back(h.id);
    // Rows take 2000 plus their index, the View keys 2101 and 2102 for the two practice machines,
    // and the footer keys 2200 and 2201.
    EXPECT_EQ(ids, (std::vector<int>{2000, 2001, 2002, 2003, 2101, 2102, 2200, 2201}));
    EXPECT_EQ(p->list->hits[4].name, "View (read-only) practice-1");
    EXPECT_EQ(p->list->hits[1].name, "Mill Alpha");

    // The filter ignores case, so "BETA" keeps only row 2, "mill beta"; the first hit is selected
    // and the list shrinks to one row.
    p->field->SetValue("BETA");   // the field's own typing
    EXPECT_EQ(p->list->rows, std::vector<int>{2});
    EXPECT_EQ(p->list->selected, 0);
    EXPECT_EQ(p->list->GetSize(), wxSize(468, switch_list_height(1, 2)));
    p->field->SetValue("zzz");
    EXPECT_TRUE(p->list->rows.empty());
    EXPECT_EQ(p->list->selected, -1);

    // opening again starts afresh
    p->Dismiss();
    // Cleared before reopening, so the height below counts no practice machines.
    sac_rows_from(nullptr);
    p = open();
    EXPECT_TRUE(p->field->GetValue().empty());
    EXPECT_EQ(p->list->rows.size(), 4u);
    EXPECT_EQ(p->GetSize(), wxSize(468, switch_list_height(4, 0) + 44));
}

TEST_F(SwitcherPopup, ThirtyOfAFullRegistryAreListed)
{
    // 32 machines: only indices 0 to 29 are listed.
    registry(32);
    ASSERT_EQ(mach_count(), 32);
    SwitchPop *p = open();
    ASSERT_TRUE(p);
    EXPECT_EQ(p->list->rows.size(), 30u);
    EXPECT_EQ(p->list->rows.back(), 29);
    // The spares listed are indices 4 to 29, which makes 26; Spare 30 and Spare 31 lie past the
    // cut and stay hidden.
    p->field->SetValue("spare");   // the spares among the first 30, none past them
    EXPECT_EQ(p->list->rows.size(), 26u);
    EXPECT_EQ(p->list->rows.back(), 29);
}

TEST_F(SwitcherPopup, ClicksPostTheirCommands)
{
    SwitchPop *p = open();
    ASSERT_TRUE(p);
    // A click on the current machine's row does nothing and leaves the popup open.
    p->list->Clicked(2000);   // the current machine: the popup stays
    settle();
    EXPECT_TRUE(p->IsShown());
    // The popup closes inside the click itself, before any events are pumped.
    p->list->Clicked(2100);
    EXPECT_FALSE(p->IsShown());
    settle();
    p = open();
    p->list->Clicked(2201);
    settle();
    p = open();
    p->list->Clicked(2200);
    settle();
    // The clicks on 2100, 2201 and 2200 post 124, 120 and 120 in that order; none of them changes
    // the current machine.
    EXPECT_EQ(sut.commands, (std::vector<int>{124, 120, 120}));
    EXPECT_EQ(disk_current(), "default");
}

// Keys as a person types them, through the X server.
struct SwitcherKeys : SwitcherPopup {
    SwitchPop *p = nullptr;
    void SetUp() override
    {
        SwitcherPopup::SetUp();
        // Focuses the X window of the top frame and waits for it, so xdotool's keys reach the char
        // hook.
        sh("xdotool windowfocus --sync " + std::to_string(su_xid(top)));
        p = open();
        ASSERT_TRUE(p);
    }
    void key(const char *name)
    {
        // The 30 ms delay between keys, followed by settle(), lets each key be handled before the
        // next one arrives.
        sh(std::string("xdotool key --delay 30 ") + name);
        settle();
    }
};

TEST_F(SwitcherKeys, TypingSearchesWithTheShiftAsPressed)
{
    key("shift+m");
    EXPECT_EQ(p->field->GetValue(), "M");
    // "m" ignoring case matches Mill Alpha, mill beta and Gamma lathe, but not "KR-5 · Bench".
    EXPECT_EQ(p->list->rows, (std::vector<int>{1, 2, 3}));   // case ignored: "Gamma" too
    EXPECT_EQ(p->list->selected, 0);
    // "mill a" matches only "Mill Alpha"; "mill beta" has a "b" after the space.
    key("BackSpace m i l l space a");
    EXPECT_EQ(p->field->GetValue(), "mill a");
    EXPECT_EQ(p->list->rows, std::vector<int>{1});
    key("x");
    EXPECT_TRUE(p->list->rows.empty());
    EXPECT_EQ(p->list->selected, -1);
    // With no rows, a step gives -1 in both directions and Return has nothing to act on.
    key("Down Up Return");
    EXPECT_EQ(p->list->selected, -1);
    EXPECT_TRUE(p->IsShown());
    EXPECT_EQ(disk_current(), "default");
    int repaints = anchor->repaints;
    key("Escape");
    EXPECT_FALSE(p->IsShown());
    EXPECT_GT(anchor->repaints, repaints) << "the chip no longer drawn pressed";
    // Once the popup is closed, the key handler declines keys, so they pass on to the window.
    EXPECT_FALSE(machines_menu_key(WXK_DOWN, false));
}

TEST_F(SwitcherKeys, DownUpAndEnterSwitch)
{
    key("Down");
    EXPECT_EQ(p->list->selected, 0);
    // The first row is the current machine, so Return leaves everything as it was.
    key("Return");   // the current machine: nothing
    EXPECT_TRUE(p->IsShown());
    // From 0, two Downs reach 2 and Up returns to 1, which is m1, "Mill Alpha".
    key("Down Down Up");
    EXPECT_EQ(p->list->selected, 1);
    key("Return");
    EXPECT_FALSE(p->IsShown());
    // The switch runs only after the popup has gone, so the test waits up to 2000 ms for the close
    // hook.
    pump(2000, [] { return calls.closes > 0; });
    EXPECT_EQ(disk_current(), "m1");
    EXPECT_EQ(calls.restarts, 1);
    EXPECT_EQ(calls.closes, 1);
}

}   // namespace
