// The main frame's key table over a host that records what it is asked to do.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <wx/defs.h>

#include "window/frame_logic.h"

namespace {

// Each host callback writes into this object's vectors or reads its fields, so a test sets fields
// before a key and checks the vectors after. The defaults are jog step 2, no handwheel axis,
// workspace 3, state "Idle", not typing and not arranging.
struct Recorder {
    std::vector<int> commands;
    std::vector<std::string> calls;
    int step = 2, mpg_axis = 0, workspace = 3;
    std::string state = "Idle";
    bool typing = false, arranging = false, ss_takes = false;
    std::vector<int> ss_keys;
    // st is the key state that fk_key keeps from one call to the next, so a sequence of presses
    // and releases must share one Recorder.
    fk_host host;
    fk_state st;

    Recorder()
    {
        // Every callback casts user back through self, so host holds a pointer to this object; a
        // copied Recorder's host would still point at the original.
        host.user = this;
        host.command = [](void *u, int cmd) { self(u)->commands.push_back(cmd); };
        // Always reports the jog as started. The first Up press in the jog test, with step 2,
        // records "jog 3 step".
        host.jog_press = [](void *u, int dir, bool held) {
            self(u)->calls.push_back("jog " + std::to_string(dir) + (held ? " held" : " step"));
            return true;
        };
        host.jog_release = [](void *u) { self(u)->calls.push_back("release"); };
        host.mpg_turn = [](void *u, int n) { self(u)->calls.push_back("mpg " + std::to_string(n)); };
        host.jog_step = [](void *u) { return self(u)->step; };
        host.mpg_axis = [](void *u) { return self(u)->mpg_axis; };
        host.workspace = [](void *u) { return self(u)->workspace; };
        host.state = [](void *u) { return self(u)->state.c_str(); };
        host.typing = [](void *u) { return self(u)->typing; };
        host.arranging = [](void *u) { return self(u)->arranging; };
        // Records the arrange key and returns ss_takes, which decides whether the setup takes the
        // key; the third argument is ignored.
        host.ss_key = [](void *u, int key, int) {
            self(u)->ss_keys.push_back(key);
            return self(u)->ss_takes;
        };
        // Always declines Space, so Space reaches the frame's own table: a first press sends 69
        // and a repeat sends nothing.
        host.takes_space = [](void *) { return false; };
        host.cam_undo = [](void *u) { self(u)->calls.push_back("cam undo"); };
    }
    static Recorder *self(void *u) { return static_cast<Recorder *>(u); }
    // Defaults to a fresh press; pass down=false for a release and repeat=true for auto-repeat.
    bool key(int code, int mods, bool down = true, bool repeat = false)
    {
        return fk_key(&st, &host, code, mods, down, repeat);
    }
};

}   // namespace

TEST(FrameKeys, TableOfCommands)
{
    // Each row gives a key, its modifiers, whether it is an auto-repeat, whether fk_key should
    // report it used, and the exact commands it should send.
    struct {
        const char *what;
        int code, mods;
        bool repeat;
        bool used;
        std::vector<int> commands;
    } cases[] = {
        {"Shift+F9", WXK_F9, FK_SHIFT, false, true, {11}},
        {"F2", WXK_F2, 0, false, true, {1}},
        {"Ctrl+F7 swallowed", WXK_F7, FK_CTRL, false, true, {}},
        {"Alt+F3 to the desktop", WXK_F3, FK_ALT, false, false, {}},
        {"Alt+F10 swallowed", WXK_F10, FK_ALT, false, true, {}},
        {"F10", WXK_F10, 0, false, true, {12}},
        {"repeated F5", WXK_F5, 0, true, true, {}},
        {"/", '/', 0, false, true, {156}},
        {"?", '?', FK_SHIFT, false, true, {156}},
        {"Alt+5", '5', FK_ALT, false, true, {130}},
        {"Alt+7", '7', FK_ALT, false, false, {}},
        {"3", '3', 0, false, true, {37}},
        {"6 repeated", '6', 0, true, true, {40}},
        {"Y", 'Y', 0, false, true, {47}},
        {"Ctrl+0", '0', FK_CTRL, false, true, {63}},
        {"Ctrl+2", '2', FK_CTRL, false, true, {42}},
        {"Ctrl+Tab", WXK_TAB, FK_CTRL, false, true, {132}},
        {"Ctrl+Shift+Tab", WXK_TAB, FK_CTRL | FK_SHIFT, false, true, {133}},
        {"Ctrl+Q", 'Q', FK_CTRL, false, true, {162}},
        {"Ctrl+Z outside CAM", 'Z', FK_CTRL, false, false, {}},
        {"Ctrl+K", 'K', FK_CTRL, false, false, {}},
        {"Ctrl+Alt+X", 'X', FK_CTRL | FK_ALT, false, false, {}},
        {"Ctrl+Right", WXK_RIGHT, FK_CTRL, false, true, {59}},
        {"Ctrl+Down", WXK_DOWN, FK_CTRL, false, true, {54}},
        {"Ctrl+keypad Up", WXK_NUMPAD_UP, FK_CTRL, false, false, {}},
        {"Ctrl+Page Up", WXK_PAGEUP, FK_CTRL, false, false, {}},
        {"Esc while idle", WXK_ESCAPE, 0, false, false, {}},
        {"Space", WXK_SPACE, 0, false, true, {69}},
        {"Space repeated", WXK_SPACE, 0, true, true, {}},
        {"plain Tab", WXK_TAB, 0, false, false, {}},
        {"Alt+Left", WXK_LEFT, FK_ALT, false, false, {}},
    };
    // A fresh Recorder per row keeps state left by one key, such as a held jog, from reaching the
    // next row.
    for (auto &c : cases) {
        Recorder r;
        EXPECT_EQ(r.key(c.code, c.mods, true, c.repeat), c.used) << c.what;
        EXPECT_EQ(r.commands, c.commands) << c.what;
    }
}

// All three presses report used, but only the first, non-repeat press sends its command.
TEST(FrameKeys, RepeatedCtrlXResetsOnce)
{
    Recorder r;
    EXPECT_TRUE(r.key('X', FK_CTRL));
    EXPECT_TRUE(r.key('X', FK_CTRL, true, true));
    EXPECT_TRUE(r.key('X', FK_CTRL, true, true));
    EXPECT_EQ(r.commands, std::vector<int>{3});
}

// With state "Jog", Esc sends 34; the table shows that the same key while "Idle" goes unused.
TEST(FrameKeys, EscStopsAJogOnly)
{
    Recorder r;
    r.state = "Jog";
    EXPECT_TRUE(r.key(WXK_ESCAPE, 0));
    EXPECT_EQ(r.commands, std::vector<int>{34});
}

// Workspace 1 sends Ctrl+Z to cam_undo; under the default workspace 3 the table shows it unused.
TEST(FrameKeys, CtrlZUndoesInCam)
{
    Recorder r;
    r.workspace = 1;
    EXPECT_TRUE(r.key('Z', FK_CTRL));
    EXPECT_EQ(r.calls, std::vector<std::string>{"cam undo"});
}

// While typing, characters, arrows and Ctrl shortcuts pass through unused, but F4 still sends 5
// and a held jog key's release still stops the jog.
TEST(FrameKeys, WhileTypingOnlyFunctionKeysAndReleases)
{
    Recorder r;
    r.typing = true;
    EXPECT_FALSE(r.key('3', 0));
    EXPECT_FALSE(r.key(WXK_RIGHT, 0));
    EXPECT_FALSE(r.key('Q', FK_CTRL));
    EXPECT_TRUE(r.key(WXK_F4, 0));
    EXPECT_EQ(r.commands, std::vector<int>{5});
    // Sets the held key directly, as if an earlier Shift+Up had started a held jog.
    r.st.held_jog_key = WXK_UP;
    EXPECT_TRUE(r.key(WXK_UP, 0, false));
    EXPECT_EQ(r.calls, std::vector<std::string>{"release"});
}

// Traced: Up steps once, its repeat does nothing, Shift+Up holds, Shift+Left is ignored while Up
// is held, Left's release is not used, and Up's release stops the jog and resets held_jog_key to
// -1.
TEST(FrameKeys, StepJogOncePerPressHeldJogUntilItsRelease)
{
    Recorder r;
    EXPECT_TRUE(r.key(WXK_UP, 0));
    EXPECT_TRUE(r.key(WXK_UP, 0, true, true));   // auto-repeat: nothing more
    EXPECT_TRUE(r.key(WXK_UP, FK_SHIFT));         // Shift holds
    EXPECT_EQ(r.st.held_jog_key, WXK_UP);
    EXPECT_TRUE(r.key(WXK_LEFT, FK_SHIFT));       // a second held key is ignored
    EXPECT_FALSE(r.key(WXK_LEFT, 0, false));      // its release is not ours
    EXPECT_TRUE(r.key(WXK_UP, 0, false));
    EXPECT_EQ(r.st.held_jog_key, -1);
    EXPECT_EQ(r.calls, (std::vector<std::string>{"jog 3 step", "jog 3 held", "release"}));
    // With step 5, a plain press holds; in_char_hook makes fk_key set held_jog_watch.
    r.step = 5;   // hold to jog without Shift
    r.calls.clear();
    r.st.in_char_hook = true;
    EXPECT_TRUE(r.key(WXK_NUMPAD_PAGEUP, 0));
    EXPECT_EQ(r.calls, std::vector<std::string>{"jog 5 held"});
    EXPECT_TRUE(r.st.held_jog_watch) << "pressed through the key hook: polled for its release";
}

// With mpg_axis 0, '.' is still used but turns nothing. With axis 1, '.' turns 1 and Shift+','
// turns -10.
TEST(FrameKeys, HandwheelKeysTurnOnlyWithAnAxis)
{
    Recorder r;
    EXPECT_TRUE(r.key('.', 0));
    EXPECT_TRUE(r.calls.empty());
    r.mpg_axis = 1;
    EXPECT_TRUE(r.key('.', 0));
    EXPECT_TRUE(r.key(',', FK_SHIFT));
    EXPECT_EQ(r.calls, (std::vector<std::string>{"mpg 1", "mpg -10"}));
}

// When the setup takes them, Left, keypad Enter and Esc reach ss_key as FK_ARRANGE codes and do
// not jog. Once it declines, Down jogs, Return goes unused, Ctrl+Q still sends 162 and Ctrl+E goes
// unused.
TEST(FrameKeys, ArrangeModeOffersKeysToTheSetupFirst)
{
    Recorder r;
    r.arranging = true;
    r.ss_takes = true;
    EXPECT_TRUE(r.key(WXK_LEFT, 0));
    EXPECT_TRUE(r.key(WXK_NUMPAD_ENTER, 0));
    EXPECT_TRUE(r.key(WXK_ESCAPE, 0));
    EXPECT_EQ(r.ss_keys, (std::vector<int>{FK_ARRANGE_LEFT, FK_ARRANGE_ENTER, FK_ARRANGE_ESC}));
    EXPECT_TRUE(r.calls.empty()) << "a taken arrow does not jog";
    r.ss_takes = false;
    EXPECT_TRUE(r.key(WXK_DOWN, 0));
    EXPECT_EQ(r.calls, std::vector<std::string>{"jog 2 step"}) << "an arrow not taken jogs";
    EXPECT_FALSE(r.key(WXK_RETURN, 0));
    EXPECT_TRUE(r.key('Q', FK_CTRL));
    EXPECT_EQ(r.commands, std::vector<int>{162});
    EXPECT_FALSE(r.key('E', FK_CTRL));
}

// A symbol maps to a digit or punctuation mark only on the matching hardware code, for example '&'
// on code 10 gives '1', while letters keep their own code on any hardware code.
TEST(FrameKeys, LayoutMappingByHardwareCode)
{
    struct {
        int code, hardware, mapped;
    } cases[] = {
        {'&', 10, '1'}, {0xE9, 11, '2'}, {'"', 12, '3'}, {'\'', 13, '4'}, {'(', 14, '5'}, {0xE0, 19, '0'},
        {';', 59, ','}, {':', 60, '.'}, {'!', 61, '/'}, {'Q', 10, 'Q'}, {'A', 59, 'A'}, {'Z', 99, 'Z'}, {'k', 45, 'k'},
    };
    // The message names both inputs, so a failing row can be found.
    for (auto &c : cases) EXPECT_EQ(fk_layout_code(c.code, c.hardware), c.mapped) << c.code << "/" << c.hardware;
}
