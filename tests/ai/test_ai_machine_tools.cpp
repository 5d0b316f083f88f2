// The machine tools on real twins: the status view and machine_status, MDI lines, the program
// check, making a machine ready, and copying a set-up or loading an example onto a practice
// machine; the user's window as a real-time kr5sim with its control port.
#include <gtest/gtest.h>

#include <string>
#include <sys/stat.h>

#include "ai/ai_check.h"
#include "ai/ai_helpers.h"
#include "ai/ai_mdi.h"
#include "ai/ai_osrc.h"
#include "ai/ai_prepare.h"
#include "ai/ai_session.h"
#include "ai/ai_setup.h"
#include "ai/ai_status.h"
#include "ai_pool_fixture.h"
#include "child.h"
#include "foundation/json.h"
#include "foundation/plat.h"

namespace {

// Drives the AI machine tools against live simulator child processes, covering the status view,
// MDI lines, the program check, making a machine ready, copying a set-up and loading an example.
// The pool fixture supplies practice machines such as "sandbox". MtWindow starts a real-time child
// with a control port to stand for the user's window, and its confirmation policy is fixed on the
// command line. Most tests go through AiMachineTools::tool, which parses JSON arguments, runs
// ai_tools_call and hands back the parsed answer. Others take a machine on a PoolCall with
// use_twin and call the lower helpers directly, then release_twin it before another call needs
// that machine. MT_BLANK is the place operation reused wherever a blank must be on the table.
const char *const MT_BLANK = "{\"op\":\"place\",\"shape\":\"block\",\"size\":[60,40,10],\"material\":\"6061-T6\","
                             "\"fixture\":\"tape\",\"at\":[100,75]}";

// The user's window: a kr5sim in real time with its control port, the answer fixed by the policy.
struct MtWindow {
    // Declared first on purpose: the in-class initializers of state and file below read child.dir,
    // and members are initialized in declaration order.
    ChildTwin child;
    // file is the control file the child is told to write; the constructor treats its appearance
    // as the sign that the window is up.
    std::string state = child.dir / "state", file = state + "/ai.json";
    explicit MtWindow(const char *policy, const char *world = nullptr)
    {
        // The return value is ignored, so a state directory left over from before is simply
        // reused.
        mkdir(state.c_str(), 0700);
        setenv("FERROWVALE_STATE_DIR", state.c_str(), 1);
        // The policy becomes the value of --control-confirm; the tests pass "yes" or "no" and so
        // fix the user's answer to every confirmation in advance.
        std::vector<std::string> args = {"--tcp", "0", "--control", "0", "--control-file", file, "--control-confirm",
                                         policy};
        // The world directory is optional and is appended only when a path is given.
        if (world) args.insert(args.end(), {"--world", world});
        child.start(args);
        unsetenv("FERROWVALE_STATE_DIR");
        struct stat st;
        // Polls every 50 ms until the control file exists or KR5_CHILD_WAIT_S has passed; on a
        // timeout the constructor returns without reporting anything.
        for (double end = plat_now() + KR5_CHILD_WAIT_S; plat_now() < end && stat(file.c_str(), &st) != 0;)
            plat_sleep(0.05);
    }
};

}   // namespace

// Each test gets its own ai_session, built after the pool fixture is set up and freed before it is
// torn down.
class AiMachineTools : public AiPoolTest {
protected:
    ai_session *session = nullptr;
    void SetUp() override
    {
        AiPoolTest::SetUp();
        session = ai_session_new(nullptr, nullptr);
    }
    void TearDown() override
    {
        // Freed in the reverse order of SetUp, so the session is gone before the pool it used is
        // torn down.
        ai_session_free(session);
        AiPoolTest::TearDown();
    }
    // A whole tool call: the text and the structured content.
    json_node *tool(const char *name, const char *args, std::string *text = nullptr)
    {
        // The arguments are parsed here and freed right after the call, so ai_tools_call must not
        // keep the node.
        json_node *a = json_parse(args, nullptr, 0);
        jb_buf out = {};
        char err[300] = "";
        // EXPECT rather than ASSERT, so a failed call still falls through and parses whatever was
        // written into out; err holds at most 299 characters.
        EXPECT_TRUE(ai_tools_call(session, name, a, &out, nullptr, nullptr, nullptr, err, sizeof err)) << err;
        json_free(a);
        // The caller owns the returned tree and must json_free it; every test below does so.
        json_node *r = json_parse(out.text, nullptr, 0);
        // Only the first content item's text is copied, and only when the caller asked for it.
        if (text) *text = json_str(json_path(r, "content.0.text"));
        jb_free(&out);
        return r;
    }
};

namespace {

// A call holding a practice machine, homed, optionally with a blank placed.
bool mt_ready(PoolCall &call, const char *machine, const char *blank)
{
    // 80 bytes leave room for the braces, the key and a machine name of around 60 characters.
    char args[80];
    snprintf(args, sizeof args, "{\"machine\":\"%s\"}", machine);
    call.args(args);
    // true lets use_twin start a twin that is not running yet; the confirmation is asked for the
    // "setup" action before anything changes on the machine.
    if (!use_twin(&call.c, true) || !confirm(&call.c, "setup", "Set the machine up for a test")) return false;
    // ready_did clears alarms and homes; with a null list it does not report the steps it took.
    if (!ready_did(&call.c, nullptr)) return false;
    // A null blank means homed only; otherwise the blank is placed and a failure is reported as
    // "placing the blank".
    return !blank || setup_must(&call.c, blank, "placing the blank");
}

std::string mt_str(json_node *j, const char *path) { return json_str(json_path(j, path), "<none>"); }

}   // namespace

// put_status_view turns one frame into the status object. The cases show that homed 3 reads as
// false and 7 as true, that the clock only appears when asked for, and that numbers are shaped for
// reading.
TEST(AiStatusView, WrittenFromTheFrame)
{
    struct {
        const char *frame;
        bool clock;
        const char *has, *lacks;
    } cases[] = {
        {"{\"homed\":3}", false, "\"homed\":false", "\"clock\""},
        {"{\"homed\":7}", false, "\"homed\":true", "\"clock\""},
        {"{\"state\":\"Alarm\",\"alarm\":99}", false, "\"alarm\":{\"code\":99,\"text\":\"unknown alarm\"}", nullptr},
        {"{\"factor\":0}", true, "\"clock\":{\"factor\":\"fastest\"", "to_end_done"},
        {"{\"factor\":2,\"to_end\":1,\"to_end_frac\":0.41234,\"to_end_left_s\":12.6}", true,
         "\"to_end\":true,\"to_end_done\":0.412,\"to_end_left_s\":13", nullptr},
        {"{\"ctl\":{\"ov\":[137.9,50,120]}}", false, "\"overrides\":{\"feed\":137,\"rapid\":50,\"spindle\":120}", nullptr},
    };
    // Traced through the fifth case: to_end_frac 0.41234 comes out as 0.412 and to_end_left_s 12.6
    // as 13. In the last case the feed override 137.9 comes out as 137, cut off rather than
    // rounded.
    for (auto &k : cases) {
        json_node *f = json_parse(k.frame, nullptr, 0);
        jb_buf b = {};
        put_status_view(&b, f, k.clock);
        std::string v = b.text;
        EXPECT_NE(v.find(k.has), std::string::npos) << v;
        if (k.lacks) {
            EXPECT_EQ(v.find(k.lacks), std::string::npos) << v;
        }
        // Whatever the case, the written view must still parse as JSON.
        json_node *back = json_parse(b.text, nullptr, 0);
        EXPECT_NE(back, nullptr) << v;
        json_free(back);
        jb_free(&b);
        json_free(f);
    }
    jb_buf none = {};
    // With no frame at all the view falls back to zero, an empty state, no alarm and not homed.
    put_status_view(&none, nullptr, false);
    EXPECT_EQ(std::string(none.text).rfind("{\"virtual_time_s\":0,\"state\":\"\",\"alarm\":null,\"homed\":false,", 0), 0u)
        << none.text;
    jb_free(&none);
}

// A fresh practice machine comes up in ALARM:11 and not homed, and since it is not the real-time
// window its status carries no clock.
TEST_F(AiMachineTools, StatusOfAFreshPracticeMachineAndItsProgramInPages)
{
    std::string text;
    json_node *r = tool("machine_status", "{\"machine\":\"sandbox\"}", &text);
    EXPECT_EQ(text.rfind("[sandbox: a practice machine - the user does not see it]\n", 0), 0u) << text;
    EXPECT_NE(text.find("Alarm (ALARM:11"), std::string::npos) << text;
    EXPECT_NE(text.find("NOT homed"), std::string::npos) << text;
    EXPECT_EQ(json_path_num(r, "structuredContent.status.alarm.code", 0), 11);
    EXPECT_FALSE(json_path(r, "structuredContent.status.clock"));
    json_free(r);

    std::string program;
    // 1000 lines, each "G0 X" followed by i mod 50, so no line is empty and the lines can be
    // counted by their newlines.
    for (int i = 1; i <= 1000; i++) program += "G0 X" + std::to_string(i % 50) + "\n";
    PoolCall load(900);
    load.args("{\"machine\":\"sandbox\"}");
    ASSERT_TRUE(use_twin(&load.c, true)) << load.c.error;
    jb_buf b = {};
    // The job command only loads the program under the name long.nc; nothing is run.
    jb_puts(&b, "{\"cmd\":\"job\",\"name\":\"long.nc\",\"text\":");
    jb_str(&b, program.c_str());
    jb_puts(&b, "}");
    json_free(rqj(&load.c, &b, 60));
    release_twin(&load.c);

    // A first page of 400 lines; next_offset 400 points at the line after it.
    r = tool("machine_status", "{\"machine\":\"sandbox\",\"detail\":\"program\",\"offset\":0,\"limit\":400}", &text);
    EXPECT_EQ(json_path_num(r, "structuredContent.program.returned_lines", -1), 400);
    EXPECT_EQ(json_path_num(r, "structuredContent.program.next_offset", -1), 400);
    std::string page = mt_str(r, "structuredContent.program.text");
    // The page must be an exact prefix of the loaded text, ending on a line break, so paging never
    // splits or rewrites a line.
    EXPECT_EQ(page, program.substr(0, page.size()));
    EXPECT_EQ(std::count(page.begin(), page.end(), '\n'), 400);
    json_free(r);
    // An offset past the 1000 lines gives an empty page and no next_offset, which marks the end.
    r = tool("machine_status", "{\"machine\":\"sandbox\",\"detail\":\"program\",\"offset\":1200}");
    EXPECT_EQ(mt_str(r, "structuredContent.program.text"), "");
    EXPECT_EQ(json_path_num(r, "structuredContent.program.returned_lines", -1), 0);
    EXPECT_FALSE(json_path(r, "structuredContent.program.next_offset"));
    json_free(r);

    // An unknown detail value is an error whose text starts by listing the accepted values.
    r = tool("machine_status", "{\"detail\":\"all\"}", &text);
    EXPECT_TRUE(json_flag(json_get(r, "isError"), false));
    EXPECT_EQ(text.rfind("detail: \"brief\" (default), \"full\" (also the controller's modes", 0), 0u) << text;
    json_free(r);
}

TEST_F(AiMachineTools, MdiLinesAndTheirFates)
{
    {
        // The homing call sits in its own block, so its PoolCall is destroyed before the tool
        // calls below take the machine.
        PoolCall home(800);
        ASSERT_TRUE(mt_ready(home, "sandbox", nullptr)) << home.c.error;
        release_twin(&home.c);
    }
    std::string text;
    // Once the machine is homed, both lines are accepted.
    json_node *r = tool("machine_mdi", "{\"machine\":\"sandbox\",\"lines\":[\"G0 X-10\",\"G4 P0\"]}", &text);
    EXPECT_EQ(mt_str(r, "structuredContent.lines.0.result"), "ok") << text;
    EXPECT_EQ(mt_str(r, "structuredContent.lines.1.result"), "ok") << text;
    EXPECT_FALSE(json_flag(json_get(r, "isError"), true));
    json_free(r);

    // The G1 here carries no feed and is refused. The line after it is then not sent at all, and
    // the answer counts it as "not sent".
    r = tool("machine_mdi", "{\"machine\":\"sandbox\",\"lines\":[\"G1 X-1\",\"G0 X-2\"]}", &text);
    EXPECT_EQ(mt_str(r, "structuredContent.lines.0.result"), "error") << text;
    EXPECT_GT(json_path_num(r, "structuredContent.lines.0.code", 0), 0);
    EXPECT_NE(mt_str(r, "structuredContent.lines.0.meaning"), "<none>");
    EXPECT_EQ(mt_str(r, "structuredContent.lines.1.result"), "not_sent");
    EXPECT_EQ(mt_str(r, "structuredContent.lines.1.why").rfind("line 1 was refused (error:", 0), 0u);
    EXPECT_NE(text.find(": 0 ok, 1 refused or alarmed, 1 not sent."), std::string::npos) << text;
    EXPECT_TRUE(json_flag(json_get(r, "isError"), false));
    json_free(r);

    // Past the soft limits: the line runs into ALARM:2 and stops the lines after it.
    r = tool("machine_mdi", "{\"machine\":\"sandbox\",\"lines\":[\"G53 G0 X5000\",\"G0 X-1\"]}", &text);
    EXPECT_EQ(mt_str(r, "structuredContent.lines.0.result"), "alarm") << text;
    EXPECT_EQ(json_path_num(r, "structuredContent.lines.0.alarm", 0), 2) << text;
    EXPECT_EQ(mt_str(r, "structuredContent.lines.0.next").rfind("the target is outside the machine's travel", 0), 0u);
    EXPECT_EQ(mt_str(r, "structuredContent.lines.1.why"),
              "line 1 ran into ALARM:2, which stops the controller, so the lines after it were not sent");
    EXPECT_EQ(json_path_num(r, "structuredContent.alarms.0.code", 0), 2) << "the alarm the controller printed";
    EXPECT_NE(text.find(" Line 1 ran into ALARM:2 "), std::string::npos) << text;
    json_free(r);

    // 80 lines is over the limit of 64; the first item gets no leading comma.
    std::string many = "{\"machine\":\"sandbox\",\"lines\":[";
    for (int i = 0; i < 80; i++) many += i ? ",\"G4 P0\"" : "\"G4 P0\"";
    r = tool("machine_mdi", (many + "]}").c_str(), &text);
    EXPECT_EQ(text.rfind("machine_mdi takes 1 to 64 lines at a time (a longer program: program_run)", 0), 0u) << text;
    json_free(r);
    // Leaving lines out entirely gives a usage error that shows the expected form.
    r = tool("machine_mdi", "{\"machine\":\"sandbox\"}", &text);
    EXPECT_EQ(text.rfind("machine_mdi wants lines: [\"G0 X10\", ...] (", 0), 0u) << text;
    json_free(r);
}

TEST_F(AiMachineTools, ReadyFromAlarms)
{
    // Drives ready_did from two starting states on one twin: the fresh ALARM:11 state, then a
    // limit alarm.
    PoolCall call(700);
    call.args("{\"machine\":\"sandbox\"}");
    ASSERT_TRUE(use_twin(&call.c, true)) << call.c.error;
    jb_buf steps = {};
    ASSERT_TRUE(ready_did(&call.c, &steps)) << call.c.error;
    // steps collects the quoted step names; from ALARM:11 homing alone is enough.
    EXPECT_STREQ(steps.text, "\"home ($H)\"") << "ALARM:11 homes without a reset";
    jb_free(&steps);
    // A limit switch: ALARM:1 with the position still known.
    const char *hit[] = {"G53 G0 X5000"};
    // The X limit input is raised before the move, so the move runs into an alarm.
    json_free(rq(&call.c, "{\"cmd\":\"input\",\"name\":\"limit_x\",\"value\":1}", 30));
    send_lines(&call.c, hit, 1);
    settle(&call.c, 1);
    json_node *s = rq(&call.c, "{\"cmd\":\"state\"}", 60);
    int alarm = (int)jnum(s, "frame.alarm", 0);
    json_free(s);
    // The switch is released again before ready_did, so the recovery is not blocked by an input
    // that is still held.
    json_free(rq(&call.c, "{\"cmd\":\"input\",\"name\":\"limit_x\",\"value\":0}", 30));
    // Both alarm codes are accepted, because the move can be stopped by either ALARM:1 or ALARM:2.
    ASSERT_TRUE(alarm == 1 || alarm == 2) << alarm;
    ASSERT_TRUE(ready_did(&call.c, &steps)) << call.c.error;
    std::string did = steps.text;
    char reset[64];
    snprintf(reset, sizeof reset, "\"reset (Ctrl-X) out of ALARM:%d\"", alarm);
    // The reset step must come first and name the alarm that was actually seen.
    EXPECT_EQ(did.rfind(reset, 0), 0u) << did;
    EXPECT_NE(did.find("\"unlock ($X): the position was still known\""), std::string::npos) << did;
    jb_free(&steps);
}

// check_into on a blank that has been placed and homed. Each case gives a program, whether G54 is
// set first, the expected passed and clean flags, and a fragment the report must contain.
TEST_F(AiMachineTools, CheckOnAPracticeMachine)
{
    PoolCall call(600);
    ASSERT_TRUE(mt_ready(call, "sandbox", MT_BLANK)) << call.c.error;
    struct {
        const char *name, *text;
        bool set_zero, passed, clean;
        const char *has;
    } cases[] = {
        {"g54.nc", "G53 G0 X-50\nM30\n", false, true, false, "\"kind\":\"setup\",\"text\":\" G54 is not set"},
        {"clean.nc", "G0 X1 Y1 Z5\nM30\n", true, true, true, "\"ok\":true"},
        {"bad.nc", "G0 X1\nG1 X2\nM30", true, false, false, "\"refused\":[{\"line\":2,"},
        {"deep.nc", "G0 X1\nG53 G0 Z-500\nM30\n", true, false, false,
         "\"interrupted\":{\"at_line\":"},
    };
    for (auto &k : cases) {
        // g54.nc comes first and needs no zero, so it runs before any G54 has been set and gets
        // the "G54 is not set" note.
        if (k.set_zero) {
            // G54 on the blank's front-left top corner, from where the tool stands over it.
            const char *to_corner[] = {"G53 G0 X-70 Y-55"};
            ASSERT_TRUE(send_lines(&call.c, to_corner, 1)) << call.c.error;
            until(&call.c, "idle", 30, 30);
            json_node *s = rq(&call.c, "{\"cmd\":\"state\"}", 60);
            ai_room room;
            // room_of derives, from the current frame, how high the tool stands above the blank's
            // top; the test stops if that cannot be worked out.
            room_of(&room, &call.c, json_get(s, "frame"));
            json_free(s);
            ASSERT_TRUE(room.valid);
            char zero[80];
            // G10 L20 P1 makes the current position G54 X0 Y0, with Z set so that Z0 lies on the
            // blank's top.
            snprintf(zero, sizeof zero, "G10 L20 P1 X0 Y0 Z%.3f", room.z0_above_top);
            const char *set[] = {zero};
            send_lines(&call.c, set, 1);
            until(&call.c, "idle", 10, 10);
        }
        jb_buf b = {};
        bool clean = false, passed = false;
        ASSERT_TRUE(check_into(&call.c, &b, k.text, k.name, &clean, &passed)) << call.c.error;
        std::string j = b.text;
        EXPECT_EQ(passed, k.passed) << k.name << ": " << j;
        EXPECT_EQ(clean, k.clean) << k.name << ": " << j;
        EXPECT_NE(j.find(k.has), std::string::npos) << k.name << ": " << j;
        json_node *back = json_parse(b.text, nullptr, 0);
        ASSERT_NE(back, nullptr) << j;
        // The reported line count is the number of newlines plus one. "G53 G0 X-50\nM30\n" has 2
        // newlines and so 3 lines, counting the empty one after the last break; "G0 X1\nG1
        // X2\nM30" also has 2 and so 3.
        long feeds = std::count(k.text, k.text + strlen(k.text), '\n');
        EXPECT_EQ(json_path_num(back, "lines", 0), feeds + 1) << k.name;
        if (!strcmp(k.name, "deep.nc")) {
            EXPECT_EQ(mt_str(back, "interrupted.meaning").rfind("ALARM:2 in a check means a move leaves", 0), 0u) << j;
        }
        json_free(back);
        jb_free(&b);
    }
    // After deep.nc was cut short by an alarm, the check must still leave the machine Idle.
    json_node *s = rq(&call.c, "{\"cmd\":\"state\"}", 60);
    EXPECT_STREQ(jstr(s, "frame.state", ""), "Idle") << "ready again after the interrupted check";
    json_free(s);
}

TEST_F(AiMachineTools, SetupCopyFromTheWindow)
{
    // The "yes" policy makes every confirmation in the window succeed.
    MtWindow w("yes");
    // Points the pool at this window's control file, so the machine name "window" reaches the
    // child started above.
    snprintf(pool.window_file, sizeof pool.window_file, "%s", w.file.c_str());
    PoolCall cut(500);
    cut.args("{\"machine\":\"window\"}");
    // false, because the window's twin is already running and must not be started as a practice
    // machine.
    ASSERT_TRUE(use_twin(&cut.c, false)) << cut.c.error;
    json_free(rq(&cut.c, "{\"cmd\":\"factor\",\"factor\":0}", 30));   // the window's clock at its fastest
    ASSERT_TRUE(mt_ready(cut, "window", MT_BLANK)) << cut.c.error;
    // A short groove 1 mm deep into the blank's top, at its centre (table X 100, Y 75).
    json_node *st = rq(&cut.c, "{\"cmd\":\"state\"}", 60);
    json_node *sum = rq(&cut.c, "{\"cmd\":\"summary\"}", 60);
    double d[3];
    // d holds, for each axis, work position minus machine position, and is used to turn work
    // coordinates into machine coordinates.
    for (int i = 0; i < 3; i++) {
        char pos[16], mpos[16];
        snprintf(pos, sizeof pos, "frame.pos.%d", i);
        snprintf(mpos, sizeof mpos, "frame.mpos.%d", i);
        d[i] = jnum(st, pos, 0) - jnum(st, mpos, 0);
    }
    // The target Z is entry 4 of the stock block less 1 mm, moved into machine coordinates by
    // subtracting d[2], and then adjusted by the tool offset.
    double z = jnum(sum, "summary.stock.block.4", 0) - 1 - d[2] + jnum(st, "frame.tool_offset", 0);
    json_free(st);
    json_free(sum);
    char over[80], down[40];
    // Table X 100 and Y 75 are moved into machine coordinates with d, matching the blank's "at" in
    // MT_BLANK.
    snprintf(over, sizeof over, "G53 G0 X%.3f Y%.3f", 100 - d[0], 75 - d[1]);
    snprintf(down, sizeof down, "G53 G1 Z%.3f F300", z);
    // Over the centre, spindle on, plunge, a 5 mm relative feed in X, back to absolute with Z at
    // machine 0, spindle off. The last line sets G54 to X-40 Y-35 Z-60, which the copy is later
    // expected to carry.
    const char *lines[] = {over, "M3 S10000", down, "G91 G1 X5 F300", "G90 G53 G0 Z0", "M5", "G10 L2 P1 X-40 Y-35 Z-60"};
    ASSERT_TRUE(send_lines(&cut.c, lines, 7)) << cut.c.error;
    // Waits until the machine is idle, for up to 120 and 60 (the two limits until takes); the
    // state is read after the wait either way, so a failure can show the state and the alarm.
    bool idle = until(&cut.c, "idle", 120, 60);
    st = rq(&cut.c, "{\"cmd\":\"state\"}", 60);
    ASSERT_TRUE(idle) << jstr(st, "frame.state", "?") << " " << jnum(st, "frame.alarm", 0);
    json_free(st);
    sum = rq(&cut.c, "{\"cmd\":\"summary\"}", 60);
    double removed = jnum(sum, "summary.stock.removed_mm3", 0);
    json_free(sum);
    release_twin(&cut.c);
    // Stock must actually have been removed, otherwise the copy below proves nothing.
    ASSERT_GT(removed, 1.0);

    std::string text;
    // The copy goes from the window onto the practice machine and must carry the cut stock, the
    // tool and the G54 set by the last line sent above.
    json_node *r = tool("setup_copy", "{\"from\":\"window\",\"to\":\"sandbox\"}", &text);
    ASSERT_FALSE(json_flag(json_get(r, "isError"), true)) << text;
    EXPECT_NE(text.find("from the workpiece as it is on window ("), std::string::npos) << text;
    EXPECT_EQ(mt_str(r, "structuredContent.tool"), "flat 6 n2 L15.5");
    json_node *g54 = json_path(r, "structuredContent.g54_offset_mpos");
    ASSERT_TRUE(g54 && g54->count == 3) << text;
    EXPECT_NEAR(json_num(json_at(g54, 0), 0), -40, 1e-3);
    EXPECT_NEAR(json_num(json_at(g54, 2), 0), -60, 1e-3);
    EXPECT_TRUE(json_flag(json_path(r, "structuredContent.workpiece.on_table"), false));
    json_free(r);
    PoolCall copy(501);
    copy.args("{\"machine\":\"sandbox\"}");
    ASSERT_TRUE(use_twin(&copy.c, false));
    sum = rq(&copy.c, "{\"cmd\":\"summary\"}", 60);
    // The practice machine's removed volume must match the window's within 0.001 mm3.
    EXPECT_NEAR(jnum(sum, "summary.stock.removed_mm3", 0), removed, 0.001);
    json_free(sum);

    // A snapshot that does not match the blank it is loaded on.
    osrc *s = osrc_new();
    snprintf(s->snapshot_machine, sizeof s->snapshot_machine, "window");
    PoolCall from(502);
    from.args("{\"machine\":\"window\"}");
    ASSERT_TRUE(use_twin(&from.c, false));
    snap_take(&from.c, s);
    release_twin(&from.c);
    ASSERT_NE(s->snapshot[0], 0) << s->snapshot_error;
    // Off by 0.002 mm3, more than the 0.001 tolerance used above, so apply_setup must refuse to
    // load it.
    s->removed_mm3 += 0.002;
    EXPECT_FALSE(apply_setup(&copy.c, s));
    EXPECT_EQ(std::string(copy.c.error).rfind("the workpiece as it is on window could not be copied here (the blank "
                                              "differs?)", 0), 0u) << copy.c.error;
    osrc_free(s);
    release_twin(&copy.c);

    // With stock "fresh", the copy starts from an untouched blank, and the removed volume must
    // stay near zero.
    r = tool("setup_copy", "{\"from\":\"window\",\"to\":\"sandbox\",\"stock\":\"fresh\"}", &text);
    EXPECT_NE(text.find("from a fresh blank (stock: fresh)"), std::string::npos) << text;
    json_free(r);
    ASSERT_TRUE(use_twin(&copy.c, false));
    sum = rq(&copy.c, "{\"cmd\":\"summary\"}", 60);
    EXPECT_LT(jnum(sum, "summary.stock.removed_mm3", 1), 0.001);
    json_free(sum);
    release_twin(&copy.c);

    // The copy is refused when source and target are the same machine, and when the target is the
    // user's window instead of a practice machine.
    struct {
        const char *args, *error;
    } bad[] = {
        {"{\"from\":\"sandbox\",\"to\":\"sandbox\"}", "from and to are the same machine"},
        {"{\"from\":\"sandbox\",\"to\":\"window\"}", "setup_copy copies onto a practice machine (to: \"sandbox\""},
    };
    for (auto &k : bad) {
        r = tool("setup_copy", k.args, &text);
        EXPECT_EQ(text.rfind(k.error, 0), 0u) << text;
        json_free(r);
    }
}

TEST_F(AiMachineTools, TheWindowAsksAndShowsItsClock)
{
    // With the "no" policy the user's answer is always a refusal.
    MtWindow w("no");
    snprintf(pool.window_file, sizeof pool.window_file, "%s", w.file.c_str());
    std::string text;
    json_node *r = tool("machine_status", "{\"machine\":\"window\"}", &text);
    EXPECT_EQ(text.rfind("[window: the user's machine]", 0), 0u) << text;
    // The window runs in real time, so unlike a practice machine its status carries a clock.
    EXPECT_TRUE(json_path(r, "structuredContent.status.clock")) << text;
    json_free(r);
    r = tool("machine_mdi", "{\"machine\":\"window\",\"lines\":[\"G0 X1\"]}", &text);
    EXPECT_TRUE(json_flag(json_get(r, "isError"), false));
    // The refusal text must name what was asked for, including the count and the MDI line itself.
    EXPECT_NE(text.find("The user did not allow this in the window ("), std::string::npos) << text;
    EXPECT_NE(text.find("): Send 1 MDI line(s): G0 X1"), std::string::npos) << text;
    json_free(r);
}

TEST_F(AiMachineTools, ExamplesListedAndLoaded)
{
    std::string text;
    // Without an id the tool only lists the examples; the first listed id is the one loaded below.
    json_node *r = tool("setup_example", "{}", &text);
    std::string id = mt_str(r, "structuredContent.examples.0.id");
    ASSERT_NE(id, "<none>") << text;
    EXPECT_NE(mt_str(r, "structuredContent.examples.0.material_name"), "<none>");
    json_free(r);
    r = tool("setup_example", "{\"id\":\"no_such\"}", &text);
    EXPECT_EQ(text.rfind("unknown example 'no_such': see setup_example", 0), 0u) << text;
    json_free(r);
    // With a machine and an id the example is loaded onto that machine and left ready, without
    // being started.
    r = tool("setup_example", ("{\"machine\":\"sandbox\",\"id\":\"" + id + "\"}").c_str(), &text);
    ASSERT_TRUE(json_flag(json_path(r, "structuredContent.ready"), false)) << text;
    EXPECT_NE(text.find("loaded, not started."), std::string::npos) << text;
    json_free(r);
    // The slot is read under the pool lock, and its label is copied before the lock is released.
    plat_mutex_lock(pool.lock);
    ai_machine *m = slot_find("sandbox", false);
    std::string label = m ? m->design_part : "";
    plat_mutex_unlock(pool.lock);
    EXPECT_EQ(label, "example:" + id);

    // A hidden copy of that machine comes up as the same example.
    PoolCall copy(350);
    copy.args("{\"machine\":\"sandbox\"}");
    // on_copy makes a hidden copy of the machine named in the arguments; the copy's slot gets a
    // "~" name, while the answer still names the machine it was copied from.
    ASSERT_TRUE(on_copy(&copy.c, "chk", 2)) << copy.c.error;
    EXPECT_STREQ(copy.c.machine->name, "~chk1");
    EXPECT_STREQ(copy.c.machine_name, "sandbox") << "the answer names the machine it copies";
    EXPECT_EQ(std::string(copy.c.machine->design_part), "example:" + id);
    EXPECT_STREQ(copy.c.started_from, "");
}

TEST_F(AiMachineTools, AWorkZeroTheControllerRefusesFailsTheCopy)
{
    PoolCall call(400);
    ASSERT_TRUE(mt_ready(call, "sandbox", nullptr)) << call.c.error;
    osrc *s = osrc_new();
    // A set-up with a G54 whose X is NaN, so the work-zero line sent to the controller is refused.
    s->spec = strdup(MT_BLANK);
    s->has_g54 = 1;
    s->g54[0] = NAN;
    EXPECT_FALSE(apply_setup(&call.c, s));
    EXPECT_EQ(std::string(call.c.error).rfind("the work zero was not set on the copy: [error:", 0), 0u) << call.c.error;
    // Once the X is a real number the same source is applied without error.
    s->g54[0] = -20;
    EXPECT_TRUE(apply_setup(&call.c, s)) << call.c.error;
    osrc_free(s);
}

TEST_F(AiMachineTools, WhereASetupSourceComesFrom)
{
    PoolCall both(300);
    both.args("{\"example\":\"e01_motor_mount\",\"setup\":{\"tool\":\"flat 3\"}}");
    // false: a missing machine is an error here rather than an empty source.
    osrc *s = osrc_from_call_as(&both.c, false);
    ASSERT_NE(s, nullptr) << both.c.error;
    EXPECT_STREQ(s->example, "e01_motor_mount") << "an example wins over a given setup";
    EXPECT_EQ(s->spec, nullptr);
    osrc_free(s);

    PoolCall no_spec(301);
    // A set-up with no spec is refused with the message checked below.
    no_spec.args("{\"setup\":{\"tool\":\"flat 3\",\"part\":\"/tmp/p.stl\"}}");
    EXPECT_EQ(osrc_from_call_as(&no_spec.c, false), nullptr);
    EXPECT_STREQ(no_spec.c.error, "setup wants spec (the workpiece's setup as the twin's state shows it: setup.spec)");

    PoolCall given(302);
    // Each part of the given set-up is kept as its JSON text, or as a string or numbers where the
    // field is plain.
    given.args("{\"setup\":{\"spec\":{\"shape\":\"block\"},\"tools\":{\"1\":\"flat 3\"},\"g54\":[1,2,3],\"part\":\"p.stl\"}}");
    s = osrc_from_call_as(&given.c, false);
    ASSERT_NE(s, nullptr) << given.c.error;
    EXPECT_STREQ(s->spec, "{\"shape\":\"block\"}");
    EXPECT_STREQ(s->tools, "{\"1\":\"flat 3\"}");
    EXPECT_TRUE(s->has_g54);
    EXPECT_EQ(s->g54[2], 3);
    EXPECT_STREQ(s->part, "p.stl");
    osrc_free(s);

    // No machine yet: an empty source when that is allowed, else the machine's own error.
    PoolCall missing(303);
    missing.args("{\"machine\":\"sandbox-none\"}");
    // true: when the machine does not exist yet, the result is an empty source instead of an
    // error.
    s = osrc_from_call_as(&missing.c, true);
    ASSERT_NE(s, nullptr) << missing.c.error;
    EXPECT_FALSE(s->spec || s->example[0]);
    osrc_free(s);
    PoolCall refused(304);
    refused.args("{\"machine\":\"sandbox-none\"}");
    EXPECT_EQ(osrc_from_call_as(&refused.c, false), nullptr);
    EXPECT_STREQ(refused.c.error, "no machine 'sandbox-none' yet");
}

TEST_F(AiMachineTools, BriefStatusWhileARunHoldsTheMachine)
{
    // A run is made by hand and put into a pool slot, with a cached frame two seconds old, so the
    // brief status is written from the run's view of the machine.
    ai_run *r = (ai_run *)calloc(1, sizeof(ai_run));
    snprintf(r->id, sizeof r->id, "r7");
    snprintf(r->program, sizeof r->program, "plate.nc");
    r->lines_answered = 12;
    r->lines = 40;
    plat_mutex_lock(pool.lock);
    ai_machine *m = slot_find("sandbox", true);
    m->frame_json = strdup("{\"state\":\"Run\",\"homed\":7,\"t\":3.5}");
    // Dated 2 s back, which the answer reports as "2.0 s ago".
    m->frame_time = plat_now() - 2;
    r->machine = m;
    pool.runs[3] = r;
    plat_mutex_unlock(pool.lock);
    std::string text;
    json_node *res = tool("machine_status", "{\"machine\":\"sandbox\"}", &text);
    EXPECT_NE(text.find("'sandbox': Run, homed; running plate.nc (run r7), line 12 of 40 - as the run read it 2.0 s ago."),
              std::string::npos) << text;
    EXPECT_EQ(mt_str(res, "structuredContent.running.run"), "r7");
    EXPECT_EQ(mt_str(res, "structuredContent.status.state"), "Run");
    json_free(res);
    plat_mutex_lock(pool.lock);
    // The twin stays null, which proves the status came from the cached frame and not from asking
    // a twin.
    EXPECT_EQ(m->twin, nullptr) << "the twin was not asked";
    free(m->frame_json);
    m->frame_json = nullptr;
    // The run is marked done and its frame is freed under the lock, so the run no longer holds the
    // machine once the test ends.
    r->done = 1;
    plat_mutex_unlock(pool.lock);
}

TEST_F(AiMachineTools, PreparingTheWindowSavesItsMachineFirst)
{
    TempDir world;
    {
        // The first window is stopped with SIGTERM and waited on, so it ends normally and leaves
        // its saved world in the directory.
        MtWindow first("yes", world.path.c_str());   // leaves a saved world behind at its end
        kill(first.child.proc->pid, SIGTERM);
        plat_proc_wait(first.child.proc, KR5_CHILD_WAIT_S);
    }
    // saved_at has a resolution of whole seconds, so without this pause the save done by prepare
    // could carry the same time and the comparison below would fail.
    plat_sleep(1.1);   // the saved time has whole seconds
    MtWindow w("yes", world.path.c_str());
    snprintf(pool.window_file, sizeof pool.window_file, "%s", w.file.c_str());
    PoolCall call(200);
    call.args("{\"machine\":\"window\"}");
    ASSERT_TRUE(use_twin(&call.c, false)) << call.c.error;
    json_node *s = rq(&call.c, "{\"cmd\":\"state\"}", 60);
    std::string before = jstr(s, "frame.world.saved_at", "");
    json_free(s);
    ASSERT_NE(before, "");
    osrc *src = osrc_new();
    prepare(&call.c, src);   // the window's own twin stays; only its world matters here
    osrc_free(src);
    s = rq(&call.c, "{\"cmd\":\"state\"}", 60);
    // A changed saved_at shows that prepare saved the window's world before going on.
    EXPECT_NE(jstr(s, "frame.world.saved_at", ""), before);
    json_free(s);
    release_twin(&call.c);

    // A window without a world of its own keeps everything as it was.
    MtWindow bare("yes");
    snprintf(pool.window_file, sizeof pool.window_file, "%s", bare.file.c_str());
    // The pool is emptied, so the "window" slot from the previous window is not reused for bare.
    pool_empty();
    PoolCall other(201);
    other.args("{\"machine\":\"window\"}");
    ASSERT_TRUE(use_twin(&other.c, false)) << other.c.error;
    ai_twin *attached = other.c.machine->twin;
    src = osrc_new();
    // bare was started without a world, so prepare fails with the message checked below and leaves
    // the attached twin as it was.
    EXPECT_FALSE(prepare(&other.c, src));
    osrc_free(src);
    EXPECT_STREQ(other.c.error, "the window's machine could not be saved first: no machine world is open");
    EXPECT_EQ(other.c.machine->twin, attached);
}
