// The electrical diagram model: parts, LEDs, wire labels and the two fault actions.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "studio/sm_private.h"
#include "studio/studio_info.h"
#include "studio_fixture.h"

namespace {

// Filled by the log callback that FaultInjection installs and removes.
std::vector<std::string> logged;

snap_builder diagram_snap(void)
{
    snap_builder b;
    // homed and pos_valid at 7; later tests set 5, which clears bit 1, to change part 10.
    b.set("mains", 1).set("v24", 1).set("mcu", 1).set("state", "Idle").set("homed", 7).set("pos_valid", 7);
    // These members are written directly; bus, the wire names and the modes have no key path in
    // the builder's table.
    b.s.drives.present = 1;
    b.s.drives.km1 = b.s.drives.bus = 1;
    for (auto &d : b.s.drives.state) strcpy(d, "ready");
    b.s.n_wires = 3;
    strcpy(b.s.wire_name[0], "x_max");
    strcpy(b.s.wire_name[1], "estop_km1");
    strcpy(b.s.wire_name[2], "vfd_relay");
    // Every mode entry is set, not only the three wires in use.
    for (auto &m : b.s.wire_mode) strcpy(m, "ok");
    return b;
}

std::vector<std::string> led_labels(void)
{
    const sd_led_t *l;
    int n = sd_leds(&l);
    std::vector<std::string> out;
    for (int i = 0; i < n; i++) out.push_back(l[i].label);
    return out;
}

}  // namespace

TEST(SdDiagram, BadIndices)
{
    studio_fresh(false);
    sd_update(diagram_snap().get());
    // Out-of-range indices on either side fall back to part 0.
    EXPECT_EQ(sd_part(20), sd_part(0));
    EXPECT_EQ(sd_part(-1), sd_part(0));
    EXPECT_STREQ(sd_details(15), "");
    EXPECT_STREQ(sd_wire_label(-1), "");
    EXPECT_EQ(sd_wire_mode(12), 0);
    EXPECT_STREQ(sd_mode_name(5), "");
    // 4 is the last mode with a name; 5 gives empty text.
    EXPECT_STREQ(sd_mode_name(4), "Glitches");
}

TEST(SdDiagram, LedsAndWireLabels)
{
    studio_fresh(false);
    snap_builder b = diagram_snap();
    // With two max inputs Y has separate − and + LEDs; bit 4 of limits lights only the + one,
    // l[2].
    b.s.max_inputs = 2;
    b.s.limits = 1u << 4;   // the Y max switch
    sd_update(b.get());
    EXPECT_EQ(led_labels(), (std::vector<std::string>{"X limit", "Y− limit", "Y+ limit", "Z limit", "Tool setter", "E-stop",
                                                      "Drive alarm"}));
    const sd_led_t *l;
    sd_leds(&l);
    EXPECT_FALSE(l[1].lit);
    EXPECT_TRUE(l[2].lit);
    b.s.max_inputs = 7;
    sd_update(b.get());
    EXPECT_EQ(led_labels().size(), 9u);
    EXPECT_STREQ(sd_wire_label(0), "X+ limit");
    EXPECT_STREQ(sd_wire_label(1), "KM1 circuit");
    EXPECT_STREQ(sd_wire_label(2), "VFD fault relay");
    EXPECT_STREQ(sd_wire_label(3), "");
    // Four labels in a row stay intact.
    const char *a = sd_wire_label(0), *c = sd_wire_label(1), *d = sd_wire_label(2), *e = sd_wire_label(0);
    EXPECT_STREQ(a, "X+ limit");
    EXPECT_STREQ(c, "KM1 circuit");
    EXPECT_STREQ(d, "VFD fault relay");
    EXPECT_STREQ(e, "X+ limit");
    EXPECT_STREQ(sd_wire_id(1), "estop_km1");
}

TEST(SdDiagram, FaultInjection)
{
    studio_fresh(false);
    logged.clear();
    sd_on_log([](const char *line) { logged.push_back(line); });
    snap_builder b = diagram_snap();
    sd_update(b.get());
    // Drains earlier commands so that only sd_fault's commands are counted.
    bridge_recorded();
    // Wire 1 is estop_km1, and mode 2 is sent as "short".
    sd_fault(1, 2);
    std::vector<recorded_cmd> sent = bridge_recorded();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].cmd.kind, BRIDGE_FAULT);
    EXPECT_STREQ(sent[0].cmd.name, "estop_km1");
    EXPECT_STREQ(sent[0].cmd.arg, "short");
    EXPECT_EQ(logged, (std::vector<std::string>{"» Fault injected: estop_km1 short"}));
    // The advice names the fault behind a drive alarm.
    b.set("alarm", 17).set("state", "Alarm");
    strcpy(b.s.drives.state[0], "alarm");
    sm_update(b.get());
    EXPECT_NE(std::string(sm_recovery()->cause).find("injected \"estop_km1 Short\""), std::string::npos)
        << sm_recovery()->cause;

    // Nothing is sent for a bad wire or mode, or during a replay.
    sd_update(diagram_snap().get());
    // Wires 12 and -1 lie outside the three wires, and mode 7 lies outside the named modes.
    sd_fault(12, 2);
    sd_fault(0, 7);
    sd_fault(-1, 1);
    b = diagram_snap();
    b.s.play.replay = 1;
    sd_update(b.get());
    // With replay set, neither a fault nor a drive alarm is sent.
    sd_fault(0, 1);
    sd_drive_alarm(0);
    EXPECT_TRUE(bridge_recorded().empty());
    // Removed because the callback writes into logged, which outlives the test.
    sd_on_log(nullptr);
}

TEST(SdDiagram, DriveAlarmOnlyFromAReadyOrDisabledDrive)
{
    studio_fresh(false);
    const struct {
        const char *state;
        bool sent;
    } cases[] = {{"ready", true}, {"disabled", true}, {"boot", false}, {"off", false}, {"alarm", false}};
    for (auto &c : cases) {
        snap_builder b = diagram_snap();
        // Only drive 1 changes, and each case drains the queue first, so the count belongs to this
        // alarm alone.
        strcpy(b.s.drives.state[1], c.state);
        sd_update(b.get());
        bridge_recorded();
        sd_drive_alarm(1);
        std::vector<recorded_cmd> sent = bridge_recorded();
        ASSERT_EQ(sent.size(), c.sent ? 1u : 0u) << c.state;
        if (!c.sent) continue;
        EXPECT_STREQ(sent[0].cmd.name, "y_drive");
        EXPECT_STREQ(sent[0].cmd.arg, "alarm");
    }
    snap_builder b = diagram_snap();
    b.s.drives.present = 0;
    sd_update(b.get());
    EXPECT_TRUE(sd_drive_alarm_ok(2));   // the ideal drive model: the common fault input
    // With drives absent, 3 is refused while 2 is allowed.
    EXPECT_FALSE(sd_drive_alarm_ok(3));
}

TEST(SdDiagram, PartsAndRevision)
{
    studio_fresh(false);
    snap_builder b = diagram_snap();
    // Setting spindle.* marks the spindle group present, which is why part 12 is present here and
    // absent from the fresh snapshot at the end.
    b.set("spindle.rpm", 9000).set("spindle.pump", 0);
    strcpy(b.s.spindle.vfd, "ready");
    // pos_valid 5 clears bit 1 while homed stays 7, giving part 10 state 3.
    b.set("state", "Alarm").set("alarm", 9).set("pos_valid", 5);
    sd_update(b.get());
    EXPECT_EQ(sd_part(13)->state, 3);
    EXPECT_EQ(sd_part(14)->state, 3);
    EXPECT_STREQ(sd_part(14)->value, "off");
    EXPECT_EQ(sd_part(2)->state, 3);
    EXPECT_STREQ(sd_part(2)->value, "ALARM:9");
    EXPECT_EQ(sd_part(10)->state, 3);   // homed, no longer valid
    EXPECT_EQ(sd_part(9)->state, 0);
    EXPECT_TRUE(sd_part(12)->present);
    EXPECT_EQ(std::string(sd_details(10)).rfind("Y axis · ", 0), 0u) << sd_details(10);
    int rev = sd_rev();
    sd_update(b.get());
    // An identical snapshot leaves the revision alone; turning mcu off raises it by exactly one.
    EXPECT_EQ(sd_rev(), rev);
    b.set("mcu", 0);
    sd_update(b.get());
    EXPECT_EQ(sd_rev(), rev + 1);
    EXPECT_STREQ(sd_part(2)->value, "off");
    EXPECT_EQ(sd_part(2)->state, 4);
    b = diagram_snap();
    b.set("homed", 5);
    sd_update(b.get());
    // homed 5 with pos_valid 7 gives state 1 instead.
    EXPECT_EQ(sd_part(10)->state, 1);
    EXPECT_FALSE(sd_part(12)->present);
}
