// Operating a machine: machine_control's override bytes and move lines from their builders and
// its actions on a practice machine and on the user's window (a real-time kr5sim that says yes
// or no); setup_workpiece and setup_work_zero on a practice machine; window_show on the window;
// program_edit and the difference in words.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <string>
#include <thread>
#include <vector>

#include "ai/ai_control.h"
#include "ai/ai_edit.h"
#include "ai/ai_parts_show.h"
#include "ai/ai_setup_tools.h"
#include "ai_results_fixture.h"
#include "foundation/json.h"
#include "ui/api_control.h"
#include "ui/bridge.h"

namespace {

// Runs mc_override_bytes into a 39-byte buffer and keeps only the n bytes it reports, as ints, so
// a whole sequence can be compared with EXPECT_EQ and printed on failure.
std::vector<int> op_bytes(double feed, double spindle, double rapid)
{
    uint8_t out[39];
    int n = mc_override_bytes(feed, spindle, rapid, out);
    return std::vector<int>(out, out + n);
}

// Builds an expected byte sequence: the first byte, then count copies of byte, then the extra
// bytes. For example, op_run(0x90, 0x91, 3, seven 0x93) gives 0x90, three 0x91 and seven 0x93,
// which is 11 bytes.
std::vector<int> op_run(int first, int byte, int count, std::vector<int> more = {})
{
    std::vector<int> v = {first};
    v.insert(v.end(), (size_t)count, byte);
    v.insert(v.end(), more.begin(), more.end());
    return v;
}

// A handler called with its arguments; the call keeps its text, error and result.
struct OpCall {
    // The pool call itself; its c member holds the text, error, is_error flag and the machine
    // taken, which the tests read directly.
    PoolCall call;
    bool ok;
    json_node *out = nullptr;
    // The arguments are set before rs_do runs the handler, and the output is parsed only
    // afterwards, so out reflects what the handler wrote.
    OpCall(uint32_t no, ai_tool_fn handler, const std::string &args, const char *client = "claude") : call(no, client)
    {
        call.args(args.c_str());
        ok = rs_do(call, handler);
        out = json_parse(call.out().c_str(), nullptr, 0);
    }
    // out is owned by the OpCall and freed here, so each parsed result lives exactly as long as
    // its OpCall.
    ~OpCall() { json_free(out); }
    std::string text() const { return call.c.text; }
    std::string error() const { return call.c.error; }
    std::string str(const char *path) const { return json_str(json_path(out, path), "<none>"); }
    double num(const char *path) const { return json_path_num(out, path, -999); }
};

}   // namespace

// A -1 leaves that channel out and produces no bytes for it. With all three at 100, each channel
// gives a single byte, so there are three in all. Feed 137 gives 11 bytes, spindle 120 gives 3 and
// rapid 50 gives 1, which is the 15 that the sandbox override reports later.
TEST(AiOverride, TheRealTimeBytes)
{
    struct {
        double feed, spindle, rapid;
        std::vector<int> bytes;
    } cases[] = {
        {137, -1, -1, op_run(0x90, 0x91, 3, std::vector<int>(7, 0x93))},
        {72, -1, -1, op_run(0x90, 0x92, 2, std::vector<int>(8, 0x94))},
        {-1, 120, -1, op_run(0x99, 0x9A, 2)},
        {-1, -1, 50, {0x96}},
        {150, -1, -1, op_run(0x90, 0x91, 5)},
        {95, -1, -1, op_run(0x90, 0x94, 5)},
        {-1, 10, -1, op_run(0x99, 0x9B, 9)},
        {-1, -1, 25, {0x97}},
        {100, 100, 100, {0x90, 0x99, 0x95}},
    };
    for (auto &k : cases) EXPECT_EQ(op_bytes(k.feed, k.spindle, k.rapid), k.bytes) << k.feed << " " << k.spindle << " " << k.rapid;
    // The longest combination tried must still fit the 39-byte buffer that op_bytes hands to
    // mc_override_bytes.
    EXPECT_LE(op_bytes(19, 19, 25).size(), 39u);
}

// A NAN coordinate means the axis is not given. machine true writes G53 and false writes G90. A
// feed of 0 gives G0, while 300 gives G1 with F300. With safe_z, a retract to the safe height is
// written first, except when Z is the only axis moved. Z always follows X and Y on a separate
// line.
TEST(AiMoveLines, FromTheTarget)
{
    struct {
        double t[3];
        bool machine;
        double feed;
        bool safe_z;
        std::vector<std::string> lines;
    } cases[] = {
        {{12.5, NAN, NAN}, false, 0, true, {"G53 G0 Z-1.500", "G90 G0 X12.5000"}},
        {{NAN, NAN, -1}, false, 300, true, {"G90 G1 Z-1.0000 F300"}},
        {{1, 2, 3}, true, 0, false, {"G53 G0 X1.0000 Y2.0000", "G53 G0 Z3.0000"}},
        {{NAN, 7, 2}, false, 0, true, {"G53 G0 Z-1.500", "G90 G0 Y7.0000", "G90 G0 Z2.0000"}},
    };
    for (auto &k : cases) {
        std::string out[3];
        // -1.5 is the safe height for the retract line, which is written with three decimals;
        // target lines use four. out has room for the at most three lines the cases expect.
        int n = mc_move_lines(k.t, k.machine, k.feed, k.safe_z, -1.5, out);
        EXPECT_EQ(std::vector<std::string>(out, out + n), k.lines);
    }
}

TEST(AiDiffSummary, InWords)
{
    struct {
        const char *now, *next, *words;
    } cases[] = {
        {"G0 X1\nG0 X2\n", "G0 X1\nG0 X2", "the same text as the program loaded now (2 lines)"},
        {"G0 X1", "G0 X1\n", "the same text as the program loaded now (1 line)"},
        {"", "G0 X1\nG0 X2\n", "2 lines (no program is loaded now)"},
        {"A\nB\nC\nD\n", "A\nX\nY\nD\n", "4 lines; against the program loaded now: lines 2 to 3 differ (2 lines there, 2 before)"},
        {"A\nB\nC\n", "A\nC\n", "2 lines; against the program loaded now: lines 2 to 2 differ (0 lines there, 1 before)"},
    };
    for (auto &k : cases) {
        char en[300], loc[900];
        // Both the English and the localized buffers are filled, but only the English text is
        // checked.
        ai_diff_summary(k.now, k.next, en, sizeof en, loc, sizeof loc);
        EXPECT_STREQ(en, k.words) << k.now << " -> " << k.next;
    }
}

class AiOperate : public AiPoolTest {};

// Each bad argument must be refused while parsing, leaving c.machine null, so no machine is ever
// taken for a call that cannot run. A null error means only the refusal is checked, as for an
// empty edits list.
TEST_F(AiOperate, ArgumentsRefusedBeforeAnyMachine)
{
    struct {
        ai_tool_fn handler;
        const char *args, *error;
    } cases[] = {
        {t_machine_control, R"({"action":"fly"})", "machine_control wants action: home, unlock, reset, hold, resume, "
                                                    "stop, move, power_on, power_off, estop, estop_release, restart, "
                                                    "speed, to_end, pause_sim, resume_sim, override"},
        {t_machine_control, R"({"action":"restart","drive":"L4"})", "drive: L0, L1, L2 or L3"},
        {t_machine_control, R"({"action":"restart","machine":"window"})",
         "the window's machine is the user's: it is not restarted by the AI (a practice machine is, e.g. \"sandbox\")"},
        {t_setup_workpiece, R"({"size":[10,10,5],"fixture":"tape","sides":"v"})",
         "sides: for fixture clamps only (the edges the strap clamps hold)"},
        {t_setup_workpiece, R"({"size":[10,10,5],"protrude":0.4})", "protrude: how far the blank's top stands over the "
                                                                    "jaws, 0.5 to 30 mm (5 if left out) - e.g. 3 for a "
                                                                    "6 mm plate in the low-profile vise"},
        {t_setup_workpiece, R"({"size":[10,10,5],"protrude":31})", "protrude: how far the blank's top stands over the "
                                                                   "jaws, 0.5 to 30 mm (5 if left out) - e.g. 3 for a 6 "
                                                                   "mm plate in the low-profile vise"},
        {t_setup_workpiece, R"({"op":"save","path":"/tmp/a.txt"})",
         "path: a .json file (the window's setup file: one line of JSON)"},
        {t_setup_workpiece, R"({"op":"turn"})", "op: place (default), remove, flip, save or open"},
        {t_set_work_zero, R"({"corner":"back-right"})", "corner: front-left-top or center-top"},
        {t_part_load, R"({})", "part_load wants id (part_list lists the records)"},
        {t_window_show, R"({})", "window_show wants something to show: workspace, view, trail, path, close_up, "
                                 "trail_colour, stock_colour, dock or setup_step"},
        {t_window_show, R"({"view":"left"})", "view: one of iso, front, right, top"},
        {t_program_edit, R"({"edits":[]})", nullptr},
    };
    for (auto &k : cases) {
        OpCall op(1001, k.handler, k.args);
        EXPECT_FALSE(op.ok) << k.args;
        if (k.error) {
            EXPECT_EQ(op.error(), k.error);
        }
        EXPECT_EQ(op.call.c.machine, nullptr) << k.args << ": no machine taken";
    }
    // Twenty set_s edits go over the limit of 16. rfind(prefix, 0) == 0 checks that the error
    // starts with the usage text, leaving its example free to change.
    std::string twenty = "{\"edits\":[";
    for (int i = 0; i < 20; i++) twenty += std::string(i ? "," : "") + "{\"op\":\"set_s\",\"value\":1000}";
    OpCall many(1002, t_program_edit, twenty + "]}");
    EXPECT_EQ(many.error().rfind("program_edit wants edits (1 to 16, applied in order), e.g. ", 0), 0u) << many.error();
}

// Restarting an existing practice machine builds it anew and raises its slot's generation by
// exactly one. A move before homing and a speed change on a practice machine are both refused with
// advice.
TEST_F(AiOperate, ControlOnAPracticeMachine)
{
    OpCall fresh(1010, t_machine_control, R"({"action":"restart","machine":"sandbox"})");
    ASSERT_TRUE(fresh.ok) << fresh.error();
    EXPECT_EQ(fresh.text(), "A fresh KR-5 twin 'sandbox': powered up, not homed, empty table.");
    uint32_t gen = slot_find("sandbox", false)->generation;
    OpCall again(1011, t_machine_control, R"({"action":"restart","machine":"sandbox"})");
    ASSERT_TRUE(again.ok) << again.error();
    EXPECT_EQ(slot_find("sandbox", false)->generation, gen + 1);

    OpCall unhomed(1012, t_machine_control, R"({"action":"move","machine":"sandbox","x":5})");
    EXPECT_EQ(unhomed.error(), "the machine is not homed: machine_control {action: \"home\"} first");
    OpCall clock(1013, t_machine_control, R"({"action":"speed","machine":"sandbox","factor":2})");
    EXPECT_EQ(clock.error(), "speed is the window's clock: a practice machine runs as fast as it can already (lockstep)");

    OpCall home(1014, t_machine_control, R"({"action":"home","machine":"sandbox"})");
    ASSERT_TRUE(home.ok) << home.error();
    EXPECT_TRUE(json_flag(json_path(home.out, "status.homed"), false)) << home.call.out();
    // Homing an already homed, idle machine does nothing and says so in did.0 and in the text. The
    // text is checked only as a prefix, because a status summary follows.
    OpCall nothing(1015, t_machine_control, R"({"action":"home","machine":"sandbox"})");
    EXPECT_EQ(nothing.str("did.0"), "nothing: already homed and idle (force: true homes again)");
    EXPECT_EQ(nothing.text().rfind("home on practice machine sandbox (the user does not see it): done (\"nothing: "
                                   "already homed and idle (force: true homes again)\"). Now Idle, homed.", 0), 0u)
        << nothing.text();

    OpCall ov(1016, t_machine_control, R"({"action":"override","machine":"sandbox","feed":137,"spindle":120,"rapid":50})");
    ASSERT_TRUE(ov.ok) << ov.error();
    EXPECT_FALSE(ov.call.c.is_error) << ov.text();
    EXPECT_EQ(ov.num("status.overrides.feed"), 137) << ov.call.out();
    EXPECT_EQ(ov.num("status.overrides.spindle"), 120);
    EXPECT_EQ(ov.num("status.overrides.rapid"), 50);
    EXPECT_EQ(ov.str("did.0"), "override: feed 137 % spindle 120 % rapid 50 % (the controller's real-time bytes, 15 of them)");
    // Rapid accepts only 25, 50 or 100, so 30 is refused. A string value gets its own wording, an
    // override with no channel at all is refused, and so are a move with no axis and an unknown
    // frame.
    struct {
        const char *args, *error;
    } refused[] = {
        {R"({"action":"override","machine":"sandbox","rapid":30})", "override: feed and spindle 10 .. 200 %, rapid 25, 50 or 100 %"},
        {R"({"action":"override","machine":"sandbox","feed":"fast"})",
         "override: feed and spindle 10 .. 200 %, rapid 25, 50 or 100 % (numbers)"},
        {R"({"action":"override","machine":"sandbox"})",
         "override wants feed (10 .. 200 %), spindle (10 .. 200 %) and/or rapid (25, 50 or 100 %)"},
        {R"({"action":"move","machine":"sandbox","safe_z":false})", "move wants x, y and/or z (mm)"},
        {R"({"action":"move","machine":"sandbox","x":1,"frame":"table"})", "frame: \"work\" (G54, the default) or \"machine\" (MPos)"},
    };
    for (auto &k : refused) {
        OpCall bad(1017, t_machine_control, k.args);
        EXPECT_EQ(bad.error(), k.error);
    }

    // In the machine frame with safe_z false there is no retract line. X and Y go together and Z
    // follows, and the result of each sent line is kept under lines.
    OpCall move(1018, t_machine_control, R"({"action":"move","machine":"sandbox","x":-10,"y":-20,"z":-3,"frame":"machine","safe_z":false})");
    ASSERT_TRUE(move.ok) << move.error();
    EXPECT_EQ(move.str("did.0"), "G53 G0 X-10.0000 Y-20.0000");
    EXPECT_EQ(move.str("did.1"), "G53 G0 Z-3.0000");
    EXPECT_EQ(move.str("lines.1.result"), "ok") << move.call.out();
    EXPECT_EQ(move.num("status.position_mm.machine_mpos.1"), -20);
    EXPECT_FALSE(move.call.c.is_error);
    // Beyond the travel: the alarm, its advice in next, and the call marked.
    OpCall beyond(1019, t_machine_control, R"({"action":"move","machine":"sandbox","x":5,"frame":"machine"})");
    ASSERT_TRUE(beyond.ok) << beyond.error();
    EXPECT_TRUE(beyond.call.c.is_error);
    EXPECT_EQ(beyond.str("next").rfind("line 2 ran into ALARM:2 ", 0), 0u) << beyond.call.out();
    EXPECT_NE(beyond.text().find(": FAILED ("), std::string::npos) << beyond.text();
}

TEST_F(AiOperate, TheWindowAsksForEveryChange)
{
    // WindowTwin("no") answers no to every question; pointing window_file at its file makes
    // machine "window" talk to this twin.
    WindowTwin no("no");
    snprintf(pool.window_file, sizeof pool.window_file, "%s", no.file.c_str());
    // Each of these actions needs the user's consent in the window, so each is refused with the
    // user's refusal as the error.
    for (const char *action : {"home", "power_on", "resume", "unlock"}) {
        OpCall op(1020, t_machine_control, std::string("{\"action\":\"") + action + "\",\"machine\":\"window\"}");
        EXPECT_FALSE(op.ok) << action;
        EXPECT_EQ(op.error().rfind("The user did not allow this in the window (", 0), 0u) << op.error();
    }
    OpCall hold(1021, t_machine_control, R"({"action":"hold","machine":"window"})");
    EXPECT_TRUE(hold.ok) << hold.error() << ": a hold asks nothing";
    // The default here is true, so a hold that omitted status.homed would fail, not pass.
    EXPECT_FALSE(json_flag(json_path(hold.out, "status.homed"), true)) << "nothing homed it";
    EXPECT_EQ(hold.str("next"), "the controller wants homing: machine_control {action: \"home\"}");
    OpCall fastest(1022, t_machine_control, R"({"action":"speed","machine":"window","factor":0})");
    ASSERT_TRUE(fastest.ok) << fastest.error();
    EXPECT_EQ(fastest.str("did.0"), "speed: the fastest (the window's picture 10 frames a second)");
    // 2000 is above the 1000 limit. A factor of 0 means the fastest speed, as the previous call
    // shows.
    OpCall wrong(1023, t_machine_control, R"({"action":"speed","machine":"window","factor":2000})");
    EXPECT_EQ(wrong.error(), "speed wants factor: 0.5 .. 1000 times real time, or 0 for the fastest the computer goes");

    // The twin's audit log, read after it ends, must show that no refused action sent a line, the
    // mains, a start or the resume byte to the machine.
    std::string log = no.audit_after_end();
    for (const char *sent : {"\"cmd\":\"line\"", "\"name\":\"mains\"", "\"name\":\"start\"", "\"byte\":\"~\""})
        EXPECT_EQ(log.find(sent), std::string::npos) << sent << " reached the machine: " << log;
}

// The window's show items reach the control port of a window in this process.
TEST_F(AiOperate, TheWindowShowsWhatIsAsked)
{
    std::string file = scratch.dir + "/state/ai.json";
    bridge_attach();
    // This test needs api_control_open to return a positive value, otherwise it stops at once.
    api_control_policy(2);   // nothing is asked: a question would be refused
    ASSERT_GT(api_control_open(0, "tok-show", file.c_str()), 0);
    // The window's control port answers only while api_control_poll runs, so a thread polls it
    // every millisecond while the handlers run on the test thread. done stops the thread, and the
    // thread is joined before the port is closed.
    std::atomic<bool> done{false};
    std::thread window([&] {
        while (!done) {
            api_control_poll();
            plat_sleep(0.001);
        }
    });
    snprintf(pool.window_file, sizeof pool.window_file, "%s", file.c_str());
    // The what string follows a fixed order set by the handler, not the order of the JSON keys.
    // For example, dock comes before workspace in the arguments but after it in the output.
    struct {
        const char *args, *what;
    } cases[] = {
        {R"({"dock":"versions","workspace":"cam"})", "workspace.cam;view.dock=1;view.dock_versions"},
        {R"({"trail":false,"setup_step":"zero"})", "setup.step=4;view.trail=0"},
        {R"({"close_up":1,"stock_colour":"deviation","view":"top","trail_colour":"chip","path":true})",
         "view.top;view.trail_chip;view.stock_deviation;view.path=1;view.close_up=1"},
    };
    for (auto &k : cases) {
        OpCall shown(1024, t_window_show, k.args);
        EXPECT_TRUE(shown.ok) << shown.error();
        EXPECT_EQ(shown.str("what"), k.what);
        int32_t seq = 0;
        // The port's latest show request must be exactly the string the handler reported, which
        // shows the request reached the window.
        EXPECT_STREQ(api_control_show(&seq), k.what);
    }
    done = true;
    window.join();
    api_control_close();
}

TEST_F(AiOperate, TheBlankAndItsZero)
{
    // set_work_zero cannot run before a blank is placed, because the zero is taken from the blank.
    OpCall none(1030, t_set_work_zero, R"({"machine":"sandbox"})");
    EXPECT_EQ(none.error(), "no blank on the table: call setup_workpiece first");

    OpCall placed(1031, t_setup_workpiece, R"({"machine":"sandbox","size":[60,40,10],"material":"6061","fixture":"tape","angle":270})");
    ASSERT_TRUE(placed.ok) << placed.error();
    EXPECT_FALSE(placed.call.c.is_error) << placed.call.out();
    EXPECT_EQ(placed.str("setup.material"), "6061-T6");
    EXPECT_EQ(placed.str("setup.material_as"), "6061");
    EXPECT_NE(placed.text().find(" The material 6061 is read as 6061-T6, the nearest grade in this machine's table (for "
                                 "its cutting data)."), std::string::npos) << placed.text();
    // 0.5 and 30 are the inclusive limits of protrude; 0.4 and 31 are refused in
    // ArgumentsRefusedBeforeAnyMachine.
    for (const char *protrude : {"0.5", "30"}) {
        OpCall vise(1040, t_setup_workpiece, std::string(R"({"machine":"sandbox","size":[60,40,10],"protrude":)") + protrude + "}");
        EXPECT_TRUE(vise.ok) << protrude << ": " << vise.error();
    }
    // The blank is placed again at 270 degrees, because the vise placements above replaced the
    // taped one. A flip about v then leaves it at 90, since 270 + 180 wraps to 90.
    OpCall again(1041, t_setup_workpiece, R"({"machine":"sandbox","size":[60,40,10],"material":"6061","fixture":"tape","angle":270})");
    ASSERT_TRUE(again.ok) << again.error();
    OpCall flipped(1032, t_setup_workpiece, R"({"machine":"sandbox","op":"flip","turn":"v"})");
    ASSERT_TRUE(flipped.ok) << flipped.error();
    EXPECT_TRUE(json_flag(json_get(flipped.out, "flipped"), false)) << flipped.call.out();
    EXPECT_EQ(flipped.num("setup.angle_deg"), 90);

    // The zero is sent as three lines: G92.1 clears any G92 offset, G10 L2 P1 sets the G54 offset,
    // and G54 selects it.
    OpCall zero(1033, t_set_work_zero, R"({"machine":"sandbox"})");
    ASSERT_TRUE(zero.ok) << zero.error();
    EXPECT_EQ(zero.str("sent.0"), "G92.1");
    EXPECT_EQ(zero.str("sent.1").rfind("G10 L2 P1 X", 0), 0u);
    EXPECT_EQ(zero.str("sent.2"), "G54");
    PoolCall look(1034);
    look.args(R"({"machine":"sandbox"})");
    // The twin's state is read directly, bypassing the handlers. use_twin must be paired with
    // release_twin after the read.
    ASSERT_TRUE(use_twin(&look.c, false));
    json_node *s = rq(&look.c, "{\"cmd\":\"state\"}", 60);
    for (int a = 0; a < 3; a++) {
        char g54[40], mpos[40], g92[40];
        snprintf(g54, sizeof g54, "frame.ctl.wcs_off.%d", a);
        snprintf(mpos, sizeof mpos, "g54_mpos.%d", a);
        snprintf(g92, sizeof g92, "frame.ctl.g92.%d", a);
        // For each axis, the G54 offset in the controller must equal the g54_mpos the tool
        // reported, and the G92 offset must be zero.
        EXPECT_NEAR(json_path_num(s, g54, 1e9), zero.num(mpos), 0.001) << a;
        EXPECT_NEAR(json_path_num(s, g92, 1e9), 0, 1e-9) << a;
    }
    json_free(s);
    release_twin(&look.c);

    // The setup file: written once, then only over a setup file and only with overwrite.
    std::string path = scratch.dir + "/blank.json", other = scratch.dir + "/notes.json";
    // A .json file that is not a setup file, used to show that overwrite does not reach other
    // files.
    audit_spit(other, "{\"hello\":1}\n");
    OpCall saved(1035, t_setup_workpiece, R"({"machine":"sandbox","op":"save","path":")" + path + "\"}");
    ASSERT_TRUE(saved.ok) << saved.error();
    std::vector<uint8_t> bytes = file_bytes(path);
    std::string text(bytes.begin(), bytes.end());
    // A setup file is a single line of JSON, so it must contain exactly one newline.
    EXPECT_EQ(rs_count(text, "\n"), 1u) << text;
    OpCall twice(1036, t_setup_workpiece, R"({"machine":"sandbox","op":"save","path":")" + path + "\"}");
    EXPECT_EQ(twice.error(), path + " is there already: overwrite: true to write over it");
    OpCall over(1037, t_setup_workpiece, R"({"machine":"sandbox","op":"save","overwrite":true,"path":")" + path + "\"}");
    EXPECT_TRUE(over.ok) << over.error();
    OpCall foreign(1038, t_setup_workpiece, R"({"machine":"sandbox","op":"save","overwrite":true,"path":")" + other + "\"}");
    EXPECT_EQ(foreign.error(), other + " is there already and is not a setup file: not written over (another path)");
    // Opening the saved file restores the setup, including the material resolved to 6061-T6.
    OpCall opened(1039, t_setup_workpiece, R"({"machine":"sandbox","op":"open","path":")" + path + "\"}");
    ASSERT_TRUE(opened.ok) << opened.error();
    EXPECT_EQ(opened.str("setup.material"), "6061-T6");
    EXPECT_EQ(opened.text(), "The workpiece on practice machine sandbox (the user does not see it) is set up from " + path + ".");
}

TEST_F(AiOperate, ProgramEdits)
{
    // The \\n pairs become \n escapes inside the JSON string, so the handler receives a four-line
    // program.
    const char *program = "G90 G21\\nM3 S10000\\nG1 X10 F500\\nM30\\n";
    // Every edit is checked before any is applied. The first edit's value of 0 passes, and the
    // second's 45000 fails, so the whole call fails naming edit 2, counted from 1.
    OpCall bad(1040, t_program_edit, std::string(R"({"gcode":")") + program +
                                         R"(","edits":[{"op":"set_s","value":0},{"op":"set_s","value":45000}]})");
    EXPECT_EQ(bad.error(), "edit 2 (set_s): 45000 is out of range");
    // With save false, the edited G-code is only returned: version stays 0 and the text says it
    // was not saved.
    OpCall top(1041, t_program_edit, std::string(R"({"gcode":")") + program + R"(","save":false,"edits":[{"op":"set_s","value":30000}]})");
    ASSERT_TRUE(top.ok) << top.error();
    EXPECT_NE(top.str("gcode").find("S30000"), std::string::npos) << top.call.out();
    EXPECT_EQ(top.num("version"), 0);
    std::string t = top.text();
    EXPECT_EQ(t.rfind("edited.nc: ", 0), 0u) << t;
    EXPECT_NE(t.find(" - 1 line(s) changed (not saved: save false)."), std::string::npos) << t;
    // Setting the spindle speed to the S10000 it already has changes no line, so there is nothing
    // to save.
    OpCall same(1042, t_program_edit, std::string(R"({"gcode":")") + program + R"(","edits":[{"op":"set_s","value":10000}]})");
    ASSERT_TRUE(same.ok) << same.error();
    EXPECT_NE(same.text().find(" - 0 line(s) changed (nothing to save)."), std::string::npos) << same.text();
}
