// The MDI console: what controller output shows, the log's cut, sending with its refusals and
// the history walked with Up and Down.
#include "editor_env.h"

#include <vector>

#include "editor/console.h"
#include "prog/txt.h"
#include "studio/sm_private.h"
#include "ui/bridge.h"

// Each test starts with no example part busy, the bridge attached, and the bridge's command queue
// drained by the con_sent call below, so that only lines this test sends are seen; the Console is
// built on the base fixture's shown frame.
struct ConsoleTest : EditorTest {
    Console *con = nullptr;
    void SetUp() override
    {
        EditorTest::SetUp();
        sm_snap = sm_snap_state_t{};
        bridge_attach();
        con_sent();
        con = new Console(top, nullptr);
    }
    void TearDown() override
    {
        // Clears the snapshot again before the base teardown destroys the frame and the console
        // with it.
        sm_snap = sm_snap_state_t{};
        EditorTest::TearDown();
    }
    std::string log() { return std::string(con->log->GetText().utf8_str()); }
    int count(const std::string &what)
    {
        std::string s = log();
        int n = 0;
        // The search restarts one byte past each hit, so overlapping occurrences are each counted.
        for (size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + 1)) n++;
        return n;
    }
    void key(int code)
    {
        // Only the key code is set and the event goes straight to OnKey, not through the event
        // loop.
        wxKeyEvent e(wxEVT_KEY_DOWN);
        e.m_keyCode = code;
        con->OnKey(e);
    }
    // The lines sent to the controller since the last call.
    static std::vector<std::string> con_sent(void)
    {
        // The lambda captures nothing, so it collects into this static; clearing it first makes
        // each call return only BRIDGE_LINE texts queued since the previous drain, with a null
        // text kept as an empty string.
        static std::vector<std::string> lines;
        lines.clear();
        bridge_run_commands([](const bridge_cmd_t *c) {
            if (c->kind == BRIDGE_LINE) lines.push_back(c->text ? c->text : "");
        });
        return lines;
    }
};

TEST_F(ConsoleTest, AStatusReportShowsOnlyWhenOneWasAskedFor)
{
    const char *report = "<Run|MPos:1,2,3>";
    // Before any request the report is dropped; after the line ending in "?" is sent, two reports
    // arrive but exactly one shows, next to the echoed line with its "» " prefix.
    con->Controller(report);
    EXPECT_EQ(count(report), 0);
    ASSERT_TRUE(con->Send("G0 X1?"));
    EXPECT_EQ(con_sent(), std::vector<std::string>{"G0 X1?"});
    con->Controller(report);
    con->Controller(report);
    EXPECT_EQ(count(report), 1);
    EXPECT_EQ(count("» G0 X1?\n"), 1);
}

TEST_F(ConsoleTest, ControllerLinesAreFilteredCountedAndExplained)
{
    char explained[400];
    ASSERT_TRUE(txt_explain("error:2", explained, sizeof explained));
    studio_hook.sab_controller = [] { return "Built-in controller 9"; };
    const struct {
        const char *line, *shown;
    } cases[] = {
        {"[MSG:Pgm End]", "[MSG:Pgm End]"},
        {"[MSG:]", nullptr},
        {"error:2", explained},
        {"error:999", "error:999"},
        {"Grbl 1.1h ['$' for help]", "Built-in controller 9"},
        {"[MSG:'$H'|'$X' to unlock]", "[MSG:'$H'|'$X' to unlock]"},
    };
    for (const auto &k : cases) {
        // The log's line count includes the empty line after the last line feed, so index lines -
        // 1 is where the next shown line lands; a null "shown" means the line must add nothing.
        int lines = con->log->GetLineCount();
        con->Controller(k.line);
        if (!k.shown) {
            EXPECT_EQ(con->log->GetLineCount(), lines) << k.line;
            continue;
        }
        EXPECT_EQ(std::string(con->log->GetLineText(lines - 1).utf8_str()), k.shown) << k.line;
    }
    // Each case list holds one banner and one unlock note, and each is counted once.
    EXPECT_EQ(con->banners, 1);
    EXPECT_EQ(con->lock_notes, 1);
    studio_hook.sab_controller = nullptr;
    // With the hook cleared the banner is replaced by the studio's own version line instead.
    con->Controller("Grbl 1.1h ['$' for help]");
    EXPECT_EQ(count("Ferrowvale Studio 1.2.1 (2026-10-16), public build\n"), 1) << "unset: our version line";
}

TEST_F(ConsoleTest, TheLogIsCutBackToTwoThousandLines)
{
    for (int i = 1; i <= 2201; i++) con->Append(("line " + std::to_string(i)).c_str());
    EXPECT_EQ(con->log->GetLineCount(), 2001) << "2,000 lines and the empty one after the last";
    EXPECT_EQ(con->log->GetLineText(0), "line 202");
    con->Append("» a note");
    int last = con->log->PositionFromLine(con->log->GetLineCount() - 2);
    EXPECT_EQ(con->log->GetStyleAt(last), 1);
    EXPECT_EQ(con->log->GetStyleAt(con->log->PositionFromLine(0)), 0);
}

TEST_F(ConsoleTest, HistoryKeepsRepeatsApartAndUpAndDownWalkIt)
{
    // A line of only blanks is refused and leaves the history untouched.
    EXPECT_FALSE(con->Send("   \t "));
    EXPECT_TRUE(con->history.empty());
    // The adjacent repeat is dropped and the padded entry trimmed, but a repeat with another line
    // between stays.
    for (const char *line : {"G0 X1", "G0 X1", "  G0 X2 ", "G0 X1"}) con->Send(line);
    EXPECT_EQ(con->history, (std::vector<std::string>{"G0 X1", "G0 X2", "G0 X1"}));
    std::vector<std::string> walked;
    // Up walks from the newest entry back and stays on the oldest, so the fourth press repeats it.
    for (int i = 0; i < 4; i++) key(WXK_UP), walked.push_back(std::string(con->entry->GetValue().utf8_str()));
    EXPECT_EQ(walked, (std::vector<std::string>{"G0 X1", "G0 X2", "G0 X1", "G0 X1"})) << "Up stops at the oldest";
    // From the oldest, the first Down gives the middle entry, the next the newest, and the third
    // empties the entry.
    key(WXK_DOWN);
    EXPECT_EQ(con->entry->GetValue(), "G0 X2");
    key(WXK_DOWN);
    key(WXK_DOWN);
    EXPECT_EQ(con->entry->GetValue(), "") << "Down past the newest empties the entry";
    con->entry->ChangeValue("typed");
    key(WXK_DOWN);
    EXPECT_EQ(con->entry->GetValue(), "");
    // 105 sends keep only the last 100, so the oldest left is Y5.
    for (int i = 0; i < 105; i++) con->Send(wxString::Format("G0 Y%d", i));
    EXPECT_EQ(con->history.size(), 100u);
    EXPECT_EQ(con->history.front(), "G0 Y5");
}

TEST_F(ConsoleTest, NothingIsSentWhileAnExamplePartIsBeingSetUp)
{
    // A busy example part refuses the send: nothing reaches the bridge or the history, and the
    // log's first line explains why.
    sm_snap.have = true;
    sm_snap.snap.example.busy = 1;
    EXPECT_FALSE(con->Send("G0 X1"));
    EXPECT_TRUE(con_sent().empty());
    EXPECT_TRUE(con->history.empty());
    EXPECT_EQ(std::string(con->log->GetLineText(0).utf8_str()),
              "» Not sent: an example part is being set up - Enter sends the line once it is ready");
}
