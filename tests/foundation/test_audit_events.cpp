// Audit of the operator and the machine: commands from the window with their rate limits, the
// gamepad's channel, and the machine events found between two snapshots.
#include <cstring>

#include "audit_fixture.h"
#include "foundation/bridge.h"
#include "foundation/i18n.h"
#include "foundation/txt.h"

namespace {

// The program's alarm table lives above this layer; one of its texts stands in for it here.
const char *alarm_text(int32_t code)
{
    // Only code 9 has a text; any other code gives an empty text.
    return code == 9 ? i18n_gettext("alarm", "Homing: no limit switch found within the search distance. Check the "
                                             "travel settings and the wiring")
                     : "";
}

class AuditEvents : public AuditTest {
protected:
    void SetUp() override
    {
        AuditTest::SetUp();
        // Points the alarm text hook at alarm_text so alarm records carry the text above.
        txt_hook.alarm = alarm_text;
        bridge_state_t any = {};
        audit_machine_state(&any);   // not running: forgets the previous snapshot
        audit_init("window");
    }
    static void line(const char *text)
    {
        bridge_cmd_t c = {};
        c.kind = BRIDGE_LINE;
        c.text = (char *)text;
        audit_bridge_cmd(&c);
    }
    static void rt(int byte)
    {
        bridge_cmd_t c = {};
        c.kind = BRIDGE_RT;
        c.byte = byte;
        audit_bridge_cmd(&c);
    }
    static bridge_state_t idle()
    {
        bridge_state_t s = {};
        strcpy(s.state, "Idle");
        // t is the machine's time, which the alarm record carries as "vt" (1.5 in the alarm test).
        s.t = 1.5;
        return s;
    }
};

TEST_F(AuditEvents, JogsAndOverridesAreRecordedAtMostOnceASecond)
{
    // Five identical jogs in one burst make one record and the two overrides one more; after the
    // 1.2 s pause each kind is recorded again, giving 4.
    for (int i = 0; i < 5; i++) line("$J=G91X1F100");
    rt(0x91);
    rt(0x92);
    plat_sleep(1.2);
    line("$J=G91X1F100");
    rt(0x93);
    auto recs = records();
    ASSERT_EQ(recs.size(), 4u);
    EXPECT_EQ(recs[0].str("act"), "operator.jog");
    EXPECT_EQ(recs[0].str("msg"), "Jog G91X1F100");
    EXPECT_EQ(recs[0].str("data.line"), "$J=G91X1F100");
    EXPECT_EQ(recs[0].str("who.kind"), "user");
    EXPECT_EQ(recs[0].str("via"), "window");
    EXPECT_EQ(recs[1].str("act"), "operator.override");
    // The override byte is written as a hex string.
    EXPECT_EQ(recs[1].str("data.byte"), "0x91");
    EXPECT_EQ(recs[2].str("act"), "operator.jog");
    EXPECT_EQ(recs[3].str("act"), "operator.override");
}

TEST_F(AuditEvents, CommandLinesByKind)
{
    // $H, $X and setting changes are level 1, while $$ and other G-code go to level 2 as MDI
    // commands.
    struct { const char *line, *action; int level; const char *msg; } cases[] = {
        {"$H", "operator.home", 1, "Home ($H)"},
        {"$X", "operator.unlock", 1, "Unlock ($X)"},
        {"$10=1", "operator.setting", 1, "Change controller setting $10=1"},
        {"$$", "operator.mdi", 2, "MDI command $$"},
        {"G0 X1", "operator.mdi", 2, "MDI command G0 X1"},
    };
    for (auto &c : cases) line(c.line);
    // An empty line writes nothing, so six calls give five records.
    line("");
    auto recs = records();
    ASSERT_EQ(recs.size(), 5u);
    for (size_t i = 0; i < 5; i++) {
        EXPECT_EQ(recs[i].str("act"), cases[i].action);
        EXPECT_EQ(recs[i].num("lvl"), cases[i].level);
        EXPECT_EQ(recs[i].str("msg"), cases[i].msg);
    }
}

TEST_F(AuditEvents, OtherCommands)
{
    bridge_cmd_t c = {};
    c.kind = BRIDGE_INPUT;
    strcpy(c.name, "estop");
    c.flag = 1;
    audit_bridge_cmd(&c);
    c = {};
    c.kind = BRIDGE_JOB_LOAD;
    strcpy(c.name, "part.nc");
    // 11 bytes: two 5-byte lines and the newline between them.
    c.text = (char *)"G0 X1\nG0 X2";
    audit_bridge_cmd(&c);
    c = {};
    c.kind = BRIDGE_CONTROL;
    strcpy(c.name, "policy");
    c.value = 2;
    audit_bridge_cmd(&c);
    c = {};
    c.kind = BRIDGE_TOOL_TABLE;
    c.flag = 1;
    audit_bridge_cmd(&c);
    c = {};
    // Kind 33 matches no known command and writes nothing, so five commands give four records.
    c.kind = (bridge_cmd_kind_t)33;
    audit_bridge_cmd(&c);
    auto recs = records();
    ASSERT_EQ(recs.size(), 4u);
    EXPECT_EQ(recs[0].str("act"), "operator.estop");
    EXPECT_EQ(recs[0].str("sev"), "warn");
    EXPECT_EQ(recs[0].str("data.input"), "estop");
    EXPECT_EQ(recs[1].str("msg"), "Load program part.nc (2 lines)");
    EXPECT_EQ(recs[1].num("data.bytes"), 11);
    EXPECT_EQ(recs[2].str("cat"), "ai");
    EXPECT_EQ(recs[2].num("data.policy"), 2);
    EXPECT_EQ(recs[3].str("act"), "setup.tool_table");
    EXPECT_EQ(recs[3].str("data.tools"), "");
}

TEST_F(AuditEvents, TheGamepadsRecordsNameItsChannel)
{
    // A gamepad record names "gamepad" as its channel, while a window command right after still
    // says "window".
    audit_pad(2, "operator.feed_hold", "{\"byte\":\"0x21\"}", "Feed hold");
    line("$H");
    auto recs = records();
    ASSERT_EQ(recs.size(), 2u);
    EXPECT_EQ(recs[0].str("via"), "gamepad");
    EXPECT_EQ(recs[1].str("via"), "window");
}

TEST_F(AuditEvents, AnAlarmIsRecordedOnceAndTheFirstSnapshotOnlySetsTheBaseline)
{
    audit_set_level(3);
    bridge_state_t s = idle();
    s.alarm = 3;
    strcpy(s.state, "Alarm");
    audit_machine_state(&s);   // the baseline, alarm or not
    // The return to Idle may or may not write a record, so base counts whatever is already there
    // and the checks start after it.
    s = idle();
    audit_machine_state(&s);
    auto base = records().size();
    s.alarm = 9;
    strcpy(s.state, "Alarm");
    audit_machine_state(&s);
    // The same alarm snapshot again writes nothing: the two new records are the alarm and the
    // state change, alarm first.
    audit_machine_state(&s);
    auto recs = records();
    ASSERT_EQ(recs.size() - base, 2u);
    EXPECT_EQ(recs[base].str("act"), "machine.alarm");
    EXPECT_EQ(recs[base].str("sev"), "error");
    EXPECT_EQ(recs[base].str("msg"), "Alarm ALARM:9 Homing: no limit switch found within the search distance. "
                                     "Check the travel settings and the wiring");
    EXPECT_EQ(recs[base].str("who.name"), "machine");
    EXPECT_EQ(recs[base].num("vt"), 1.5);
    EXPECT_EQ(recs[base + 1].str("act"), "machine.state");
    EXPECT_EQ(recs[base + 1].str("msg"), "State Idle → Alarm");
    // The state change is written at level 3, which this test has set.
    EXPECT_EQ(recs[base + 1].num("lvl"), 3);
}

TEST_F(AuditEvents, TheStateChangeNeedsTheDetailedLevel)
{
    // At the fixture's level 2 the same change writes the alarm only; the level-3 state record is
    // filtered out.
    bridge_state_t s = idle();
    audit_machine_state(&s);
    s.alarm = 9;
    strcpy(s.state, "Alarm");
    audit_machine_state(&s);
    auto recs = records();
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].str("act"), "machine.alarm");
}

TEST_F(AuditEvents, ARunsStartAndEnd)
{
    bridge_state_t s = idle();
    audit_machine_state(&s);
    s.job.running = 1;
    strcpy(s.job.name, "part.nc");
    // One line gives the singular "1 line" in the start message.
    s.job.lines = 1;
    audit_machine_state(&s);
    bridge_state_t e = s;
    e.job.running = 0;
    e.job.end = 8;
    // End code 8 with failed set is expected to read "refused" at severity warn, the job message
    // going into data.message.
    e.job.failed = 1;
    strcpy(e.job.msg, "error:9 G-code locked out");
    // The end snapshot has no name, yet the record names part.nc, the name seen when the run
    // started.
    strcpy(e.job.name, "");
    audit_machine_state(&e);
    auto recs = records();
    ASSERT_EQ(recs.size(), 2u);
    EXPECT_EQ(recs[0].str("msg"), "Run started: part.nc (1 line)");
    EXPECT_EQ(recs[1].str("act"), "program.run_end");
    EXPECT_EQ(recs[1].str("msg"), "part.nc ended: refused");
    EXPECT_EQ(recs[1].str("sev"), "warn");
    EXPECT_EQ(recs[1].str("data.message"), "error:9 G-code locked out");
    EXPECT_EQ(recs[1].str("data.name"), "part.nc");
}

TEST_F(AuditEvents, PowerCollisionsAndFaults)
{
    bridge_state_t s = idle();
    audit_machine_state(&s);
    s.mains = 1;
    s.mcu = 1;
    s.collisions = 2;
    strcpy(s.spindle.fault, "OC1");
    s.homed = 7;
    s.estop = 1;
    // One snapshot with several changes gives one record each, in the order homed, estop, power,
    // collision, spindle fault.
    audit_machine_state(&s);
    s.v24 = 1;   // only the main switch and the controller count
    // The second snapshot differs only in v24 and adds no record; all five come from the first.
    audit_machine_state(&s);
    auto recs = records();
    ASSERT_EQ(recs.size(), 5u);
    EXPECT_EQ(recs[0].str("act"), "machine.homed");
    EXPECT_EQ(recs[1].str("act"), "machine.estop");
    EXPECT_EQ(recs[2].str("msg"), "Power: main switch on, controller running");
    // collisions 2 is reported as the running total.
    EXPECT_EQ(recs[3].str("msg"), "Collision (2 in total)");
    EXPECT_EQ(recs[4].str("data.fault"), "OC1");
}

}  // namespace

namespace {

// The user's language: the message in English stays, the translation joins it with its tag.
class AuditEventsGerman : public AuditEvents {
protected:
    void SetUp() override
    {
        AuditEvents::SetUp();
        // German is made current after the base SetUp has started the log.
        i18n_init("de", false);
    }
    void TearDown() override
    {
        // English is restored before the base closes the log, so later tests start in English.
        i18n_select("en");
        AuditEvents::TearDown();
    }
};

TEST_F(AuditEventsGerman, TheRunsEndSaysTheSameInBothLanguages)
{
    bridge_state_t s = idle();
    audit_machine_state(&s);
    s.job.running = 1;
    strcpy(s.job.name, "part.nc");
    audit_machine_state(&s);
    s.job.running = 0;
    s.job.end = 8;
    strcpy(s.job.msg, "error:9 G-code locked out");
    audit_machine_state(&s);
    s.alarm = 9;
    strcpy(s.state, "Alarm");
    audit_machine_state(&s);
    auto recs = records();
    // The run's start, its end and the alarm; "msg" stays English while "msg_loc" and "lang" carry
    // the German.
    ASSERT_EQ(recs.size(), 3u);
    EXPECT_EQ(recs[1].str("msg"), "part.nc ended: refused");
    EXPECT_EQ(recs[1].str("msg_loc"), "part.nc beendet: abgelehnt");
    EXPECT_EQ(recs[1].str("lang"), "de");
    EXPECT_EQ(recs[2].str("msg_loc"), "Alarm ALARM:9 Referenzfahrt: Innerhalb der Suchstrecke wurde kein Endschalter "
                                      "gefunden. Prüfen Sie die Verfahrwegeinstellungen und die Verdrahtung");
    EXPECT_NE(recs[2].str("msg").find("no limit switch found"), std::string::npos);
}

TEST_F(AuditEventsGerman, OnlyATranslationThatDiffersIsWritten)
{
    // audit takes its format as it is, and its record has no msg_loc.
    audit(1, 0, "system", "a.plain", nullptr, nullptr, "Export %d", 1);
    audit_tr(1, 0, "system", "a.same", nullptr, nullptr, "Macro: %.90s", "m1");
    // audit_tr looks up the format: "Macro: %.90s" has a German text and gets msg_loc, while a
    // format with no translation gets neither msg_loc nor lang.
    audit_tr(1, 0, "system", "a.none", nullptr, nullptr, "No translation %d", 2);
    auto recs = records();
    ASSERT_EQ(recs.size(), 3u);
    EXPECT_FALSE(recs[0].has("msg_loc"));
    EXPECT_EQ(recs[1].str("msg_loc"), "Makro: m1");
    EXPECT_EQ(recs[1].str("lang"), "de");
    EXPECT_FALSE(recs[2].has("msg_loc"));
    EXPECT_FALSE(recs[2].has("lang"));
}

}  // namespace
