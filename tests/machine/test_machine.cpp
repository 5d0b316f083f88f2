// Machine archive loader: the built-in archive's figures, the switch trigger points, the wiring,
// the board, collision geometry, overrides and the loader's messages.
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "machine/drive.h"
#include "machine/machine.h"
#include "machine_util.h"

// Copies the first plant_n_wires entries of wire_names into strings, so a whole wire list can be
// compared, order included, with one EXPECT_EQ.
static std::vector<std::string> wires(void)
{
    std::vector<std::string> out;
    for (int i = 0; i < plant_n_wires; i++) out.push_back(wire_names[i]);
    return out;
}

TEST(MachineArchive, BuiltInAxesAndTriggers)
{
    ASSERT_EQ(load(builtin_archive()), "");
    EXPECT_STREQ(plant_cfg.name, "KR-5");
    // Expected figures for X, Y and Z, in the order of plant_cfg.switches; the trailing << a on
    // each check names the failing axis index.
    struct { double trig_min, trig_max, stop_min, stop_max, steps; int dir; } axes[3] = {
        {-2, 202, -8.02, 209.02, 800, -1}, {-2, 152, -9.02, 158.02, 800, 1}, {-82, 2, -88.02, 8.02, 800, -1}};
    for (int a = 0; a < 3; a++) {
        const switch_cfg &sw = plant_cfg.switches[a];
        EXPECT_DOUBLE_EQ(sw.trigger[0], axes[a].trig_min) << a;
        EXPECT_DOUBLE_EQ(sw.trigger[1], axes[a].trig_max) << a;
        // With the built-in targets and gaps, neither end of any switch is dead, so the trigger
        // points checked above are live.
        EXPECT_FALSE(sw.dead[0] || sw.dead[1]) << a;
        EXPECT_DOUBLE_EQ(sw.hyst_mm, 0.15);
        EXPECT_DOUBLE_EQ(sw.response_s, 0.001);
        EXPECT_DOUBLE_EQ(sw.ready_s, 0.03);
        EXPECT_DOUBLE_EQ(plant_cfg.hard_stop_min[a], axes[a].stop_min);
        EXPECT_DOUBLE_EQ(plant_cfg.hard_stop_max[a], axes[a].stop_max);
        EXPECT_DOUBLE_EQ(plant_cfg.steps_per_mm[a], axes[a].steps);
        EXPECT_EQ(plant_cfg.dir_sign[a], axes[a].dir);
    }
    EXPECT_EQ(plant_cfg.power_on_pos[0], 100);
    EXPECT_EQ(plant_cfg.power_on_pos[1], 75);
    EXPECT_EQ(plant_cfg.power_on_pos[2], -40);
    EXPECT_EQ(plant_cfg.switches_nc, 1);
    EXPECT_EQ(plant_cfg.separate_inputs, 3);
    EXPECT_EQ(plant_cfg.tool_extra_mm, 0);
}

TEST(MachineArchive, BuiltInWiring)
{
    ASSERT_EQ(load(builtin_archive()), "");
    std::vector<std::string> expected = {"x_min", "x_max", "y_min", "y_max", "z_switch", "setter",
                                         "alm", "estop", "estop_km1", "rs485", "vfd_relay"};
    EXPECT_EQ(wires(), expected);
    // limit[axis][end] holds an index into the wire list. X's ends are wires 0 and 1, while Z's
    // min and max both point to wire 4, z_switch, one input serving both ends.
    EXPECT_EQ(plant_wiring.limit[0][0], 0);
    EXPECT_EQ(plant_wiring.limit[0][1], 1);
    EXPECT_EQ(plant_wiring.limit[2][0], 4);
    EXPECT_EQ(plant_wiring.limit[2][1], 4);
    EXPECT_EQ(plant_wiring.setter, 5);
    EXPECT_EQ(plant_wiring.km1, 8);
    EXPECT_EQ(plant_wiring.rs485, 9);
    EXPECT_EQ(plant_wiring.vfd_relay, 10);
    EXPECT_EQ(plant_wiring.flex[0], 1);      // X
    EXPECT_EQ(plant_wiring.flex[2], 2);      // Y
    EXPECT_EQ(plant_wiring.flex[4], 5);      // X and Z
    EXPECT_EQ(plant_wiring.flex[6], 0);      // in the box: flexes with every axis
    EXPECT_DOUBLE_EQ(plant_cfg.input_filter_s, 20e-6);
    EXPECT_DOUBLE_EQ(plant_cfg.glitch_s, 50e-6);
    EXPECT_DOUBLE_EQ(1 / plant_cfg.intermittent_per_mm, 200);   // mean flexing travel between dropouts
    EXPECT_DOUBLE_EQ(plant_cfg.boot_s, 0.05);
}

TEST(MachineArchive, WiringFollowsSpindleAndRelay)
{
    // Renaming the spindle key hides that section from the loader. Both wires that depend on it
    // go, so 11 become 9, and their indices read -1.
    ASSERT_EQ(load(archive_with("\"spindle\": {\n    \"description\"", "\"spindle_\": {\n    \"description\"")), "");
    EXPECT_EQ(plant_n_wires, 9);
    EXPECT_EQ(plant_wiring.rs485, -1);
    EXPECT_EQ(plant_wiring.vfd_relay, -1);

    // With the spindle kept but its relay off, only vfd_relay drops: 10 wires remain, and rs485
    // moves up to last place at index 9.
    ASSERT_EQ(load(archive_with("\"vfd_relay\": true", "\"vfd_relay\": false")), "");
    EXPECT_EQ(plant_n_wires, 10);
    EXPECT_STREQ(wire_names[9], "rs485");
    EXPECT_EQ(plant_wiring.vfd_relay, -1);

    // Shared inputs rename the first wire x_switch and lower separate_inputs from 3 to 2.
    ASSERT_EQ(load(archive_with("\"inputs\": \"separate\"", "\"inputs\": \"shared\"")), "");
    EXPECT_STREQ(wire_names[0], "x_switch");
    EXPECT_EQ(plant_cfg.separate_inputs, 2);
}

TEST(MachineArchive, BuiltInBoard)
{
    ASSERT_EQ(load(builtin_archive()), "");
    const board_cfg_t &b = board_cfg;
    EXPECT_EQ(b.present, 1);
    EXPECT_STREQ(b.id, "kr5-ctl-rt1062");
    EXPECT_EQ(b.step_timer_hz, 24000000);
    EXPECT_EQ(b.timer_period_extra, 1);
    EXPECT_EQ(b.timer_max_cycles, 1048575);
    // The built-in list of estop, feed_hold, cycle_start and motor_fault gives these four bits, 54
    // in all.
    EXPECT_EQ(b.signals, 16 | 2 | 4 | 32);
    EXPECT_EQ(b.debounced, 15);
    EXPECT_EQ(b.debounce_ms, 40);
    EXPECT_EQ(b.link_default, LINK_USB_CDC);
    EXPECT_EQ(b.reboot, 1);
    EXPECT_EQ(b.rtc, 1);
    EXPECT_EQ(b.mpg, 0);
    EXPECT_EQ(b.fg_cost_line_us, 15);
    EXPECT_EQ(b.fg_cost_plan_block_us, 5);
    EXPECT_EQ(b.fg_cost_segment_us, 3);
    EXPECT_STREQ(b.twin_marker, "KR-5 twin");
    EXPECT_EQ(b.mcu_mhz, 600);
    for (int k = 0; k < 3; k++) EXPECT_EQ(b.link_present[k], 1);
    const link_cfg &usb = b.links[LINK_USB_CDC], &uart = b.links[LINK_UART], &tel = b.links[LINK_TELNET];
    EXPECT_EQ(usb.kind, LINK_USB_CDC);
    EXPECT_EQ(usb.frame_us, 125);
    EXPECT_EQ(usb.host_in_latency_us, 500);
    EXPECT_EQ(usb.jitter_us, 250);
    EXPECT_EQ(uart.baud, 115200);
    EXPECT_EQ(uart.adapter_packet, 62);
    EXPECT_EQ(uart.adapter_timer_ms, 16);
    EXPECT_EQ(uart.poll_us, 50);       // a link that exists takes the defaults
    EXPECT_EQ(tel.packet, 1460);
    EXPECT_EQ(tel.rx_capacity, 2920);
    EXPECT_EQ(tel.tx_buffer, 1024);
}

TEST(MachineArchive, NoBoardStillLoads)
{
    // Without a board section the loader still succeeds and falls back to defaults: the UART link
    // at 115200 baud is the only and default link, and the signal mask is 56.
    ASSERT_EQ(load(archive_with("\"board\": {", "\"board_\": {")), "");
    EXPECT_EQ(board_cfg.present, 0);
    EXPECT_EQ(board_cfg.signals, 56);
    EXPECT_EQ(board_cfg.link_present[LINK_UART], 1);
    EXPECT_EQ(board_cfg.link_present[LINK_USB_CDC], 0);
    EXPECT_EQ(board_cfg.links[LINK_UART].baud, 115200);
    EXPECT_EQ(board_cfg.step_timer_hz, 24000000);
    EXPECT_EQ(board_cfg.mpg, 0);
    EXPECT_EQ(board_cfg.link_default, LINK_UART);
}

TEST(MachineArchive, SignalListsAreUnions)
{
    // Each value replaces the built-in list. An empty list gives 0, and a name the loader does not
    // know (bogus) adds no bit. A bare string instead of a list gives 56, the same mask as an
    // archive with no board.
    struct { const char *list; int mask; } cases[] = {
        {"[]", 0}, {"[\"motor_warning\", \"bogus\", \"reset\"]", 64 | 1}, {"\"estop\"", 56}};
    for (auto &c : cases) {
        ASSERT_EQ(load(archive_with("\"signals\": [\"estop\", \"feed_hold\", \"cycle_start\", \"motor_fault\"]",
                                    std::string("\"signals\": ") + c.list)),
                  "");
        EXPECT_EQ(board_cfg.signals, c.mask) << c.list;
    }
}

TEST(MachineArchive, BuiltInSetterProbeAndCollision)
{
    ASSERT_EQ(load(builtin_archive()), "");
    const plant_cfg_t &c = plant_cfg;
    EXPECT_EQ(c.setter_overtravel_mm, 3);
    EXPECT_EQ(c.setter_nc, 1);
    EXPECT_EQ(c.pretravel_mm, 0.2);
    EXPECT_DOUBLE_EQ(c.pretravel_mm - c.reset_hyst_mm, 0.19);    // release point
    EXPECT_EQ(c.bounces, 2);
    EXPECT_DOUBLE_EQ(c.bounce_s, 0.0005);
    EXPECT_EQ(c.probe_typical, 0);
    ASSERT_EQ(c.n_styli, 3);
    EXPECT_EQ(c.styli[1].ball_d_mm, 1.0);
    EXPECT_EQ(c.styli[1].body_from_mm, 10);
    // Only the sum of the two lateral figures is fixed by this check.
    EXPECT_DOUBLE_EQ(c.pretravel_xy_mm + c.lobing_xy_mm, 0.02);

    EXPECT_EQ(c.table_origin[0], 100);
    EXPECT_EQ(c.table_origin[1], 75);
    EXPECT_EQ(c.ref_tip_on_table_z, -80);
    EXPECT_EQ(c.near_miss_mm, 1.0);
    ASSERT_EQ(c.n_spindle_parts, 6);
    EXPECT_EQ(c.n_spindle_base, 6);
    EXPECT_STREQ(c.spindle_parts[0].name, "tool");
    EXPECT_EQ(c.spindle_parts[0].h1, 15.5);
    EXPECT_STREQ(c.spindle_parts[5].name, "cap");
    EXPECT_EQ(c.spindle_parts[5].h0, 237);

    ASSERT_EQ(c.n_zone_items, 8);
    EXPECT_EQ(c.n_zone_base, 8);
    const zone_item &table = c.zone_items[0];
    EXPECT_STREQ(table.name, "table");
    EXPECT_EQ(table.min[0], -150);
    EXPECT_EQ(table.max[1], 110);
    EXPECT_EQ(table.max[2], 0);
    const zone_item &plunger = c.zone_items[4];
    EXPECT_STREQ(plunger.name, "setter_plunger");
    EXPECT_EQ(plunger.probe, 1);
    EXPECT_EQ(plunger.is_box, 0);
    EXPECT_EQ(plunger.min[0], -83);
    EXPECT_EQ(plunger.max[1], 83);
    EXPECT_EQ(plunger.max[2], 27);
    // The setter's top as the tool meets it: machine Z -53 at machine X 25, Y 150.
    EXPECT_EQ(c.ref_tip_on_table_z + plunger.max[2], -53);
    EXPECT_EQ(c.table_origin[0] + plunger.cx, 25);
    EXPECT_EQ(c.table_origin[1] + plunger.cy, 150);
    const zone_item &port = c.zone_items[5];
    EXPECT_EQ(port.is_box, 1);
    EXPECT_EQ(port.min[1], 89);

    ASSERT_EQ(plant_n_groups, 3);
    EXPECT_STREQ(plant_groups[0].name, "z_slide");
    EXPECT_EQ(plant_groups[0].moves, 2);
    EXPECT_EQ(plant_groups[1].moves, 1);
    EXPECT_EQ(plant_groups[2].moves, 0);
    EXPECT_EQ(plant_group_floor, 85);
}

TEST(MachineArchive, SpindleMustStartWithTheTool)
{
    // Deleting the tool entry leaves the spindle list starting with another part, which the loader
    // rejects with this message.
    EXPECT_EQ(load(archive_with("{\"id\": \"tool\",    \"r\": 3,    \"h\": [0, 15.5]},", "")),
              "machine archive: collision.spindle must start with the tool");
    EXPECT_EQ(plant_cfg.n_zone_items, 0);    // the table items are skipped
}

TEST(MachineArchive, StyliKeepTheFirstEightWithABall)
{
    std::string list = "\"styli\": [";
    // Ten styli with ball diameters 1, 0, 3, 4 up to 10. The second has ball 0 and is skipped, so
    // the eight kept are 1, 3, 4, 5, 6, 7, 8 and 9, and the tenth is dropped.
    for (int i = 0; i < 10; i++) list += std::string(i ? ", " : "") + "{\"ball_d_mm\": " + (i == 1 ? "0" : std::to_string(i + 1)) + "}";
    list += "],";
    // The new list goes in front of the archive's own, whose key becomes old_styli, so the loader
    // reads only the new one.
    std::string text = archive_with("\"styli\": [", list + "\"old_styli\": [");
    ASSERT_EQ(load(text), "");
    ASSERT_EQ(plant_cfg.n_styli, 8);
    EXPECT_EQ(plant_cfg.styli[0].ball_d_mm, 1);
    EXPECT_EQ(plant_cfg.styli[1].ball_d_mm, 3);    // the element with ball 0 does not count
    EXPECT_EQ(plant_cfg.styli[7].ball_d_mm, 9);
    EXPECT_EQ(plant_cfg.styli[7].stylus_d_mm, 1.5);  // from the probe's geometry
}

// Lateral switching model, for checking the trigger offsets.
static double overlap(double g, double s)
{
    // The log is finite only for g below s, where u lies between 0 and 1. At g 1, s 2 it gives
    // about -1.1546, and at g 1, s 1.4 about 0.2603; their difference, about 1.415, is the
    // stainless shift checked below.
    double u = std::exp((g - s) / 0.7);
    return 1.0 * std::log(u / (1 - u));
}

TEST(MachineArchive, TriggerPointsFollowTargetAndGap)
{
    const std::string steel = "\"target\": [\"steel\", \"steel\"]";
    struct {
        const char *from, *to;
        bool dead;
        double offset;
    } cases[] = {
        {steel.c_str(), "\"target\": [\"aluminium\", \"aluminium\"]", true, 0},   // 0.8 mm sensing at 1 mm
        {steel.c_str(), "\"target\": [\"brass\", \"brass\"]", true, 0},           // 0.9 mm
        {steel.c_str(), "\"target\": [\"stainless\", \"stainless\"]", false, overlap(1, 1.4) - overlap(1, 2)},
        {"\"anchor\": \"cad\"", "\"anchor\": \"model\"", false, overlap(1, 2) + 3},
        {"\"gap_mm\": [1.0, 1.0]", "\"gap_mm\": [2.0, 0.5]", true, 0},
    };
    for (auto &c : cases) {
        ASSERT_EQ(load(archive_with(c.from, c.to)), "") << c.to;
        const switch_cfg &x = plant_cfg.switches[0];
        // The gap case has different ends. The min end, with a gap of 2, is dead and keeps its
        // nominal -2. The max end's gap of 0.5 moves its trigger by overlap(0.5, 2) - overlap(1,
        // 2), about -0.863, to about 201.137.
        if (std::string(c.to).find("gap_mm") != std::string::npos) {
            EXPECT_TRUE(x.dead[0]);
            EXPECT_EQ(x.trigger[0], -2);
            EXPECT_FALSE(x.dead[1]);
            EXPECT_NEAR(x.trigger[1], 202 + overlap(0.5, 2) - overlap(1, 2), 1e-12);
            continue;
        }
        // Dead cases expect offset 0, so a dead end keeps its nominal point. For the model anchor
        // the offset is about -1.1546 + 3 = 1.845, giving -3.845 and 203.845.
        EXPECT_EQ(x.dead[0], c.dead) << c.to;
        EXPECT_EQ(x.dead[1], c.dead) << c.to;
        EXPECT_NEAR(x.trigger[0], -2 - c.offset, 1e-12) << c.to;
        EXPECT_NEAR(x.trigger[1], 202 + c.offset, 1e-12) << c.to;
        EXPECT_EQ(plant_cfg.switches[1].trigger[0], -2) << "Y keeps its nominal points";
    }
    // Stainless: the weaker target is seen later, about 1.4 mm beyond the nominal point.
    ASSERT_EQ(load(archive_with(steel, "\"target\": [\"stainless\", \"steel\"]")), "");
    EXPECT_NEAR(plant_cfg.switches[0].trigger[0], -3.415, 0.001);
    // Only the min end gets stainless here; the max end stays steel and keeps 202.
    EXPECT_EQ(plant_cfg.switches[0].trigger[1], 202);
}

TEST(MachineArchive, LoaderMessages)
{
    // Each entry pairs a piece of archive text and its replacement with the message the edited
    // archive must load with.
    archive_edit cases[] = {
        {"\"steps_per_mm\": 800, \"dir_sign\": -1", "\"steps_per_mm\": \"800\", \"dir_sign\": -1",
         "machine archive: axes.0.steps_per_mm is not a number"},
        {"\"steps_per_mm\": 800, \"dir_sign\": -1", "\"dir_sign\": -1", "machine archive: missing axes.0.steps_per_mm"},
        {"\"power_on_pos\": [100, 75, -40]", "\"power_on_pos\": [100, 75]", "machine archive: missing power_on_pos.2"},
        {"\"gap_design_mm\": 1.0", "\"gap_design_mm\": 2.0",
         "machine archive: axes.0.switch: design gap beyond the sensing distance"},
        {"\"target\": [\"steel\", \"steel\"]", "\"target\": [\"steel\", \"unobtainium\"]",
         "machine archive: target material 'unobtainium' is not in sensor_materials"},
        {"\"target\": [\"steel\", \"steel\"]", "\"target\": [\"steel\"]", "machine archive: missing axes.0.switch.target.1"},
        {"\"contact\": \"NC\",\n    \"x\"", "\"x\"", "machine archive: missing tool_setter.contact"},
        {"\"overtravel\": 3.0", "\"overtravel\": true", "machine archive: tool_setter.overtravel is not a number"},
        {"\"table_items\": [", "\"items\": [", "machine archive: missing collision.table_items"},
        {"\"ref_tip_on_table_z\": -80", "\"ref_tip\": -80", "machine archive: missing collision.table.ref_tip_on_table_z"},
        {"\"model\": \"ideal\"", "\"model\": \"fancy\"", "touch_probe.model: 'fancy' is neither ideal nor typical"},
    };
    expect_messages(cases);
}

TEST(MachineArchive, FirstMessageStaysButProbeModelReplacesIt)
{
    // With both faults, only the steps_per_mm message comes back. The probe model fault added next
    // replaces it.
    std::string text = archive_with("\"steps_per_mm\": 800, \"dir_sign\": -1", "\"dir_sign\": -1");
    // 30 is the length of the matched power_on_pos text, so exactly that text is replaced.
    text.replace(text.find("\"power_on_pos\": [100, 75, -40]"), 30, "\"power_on_pos\": [100, 75]");
    EXPECT_EQ(load(text), "machine archive: missing axes.0.steps_per_mm");
    // 16 is likewise the length of the matched model text.
    text.replace(text.find("\"model\": \"ideal\""), 16, "\"model\": \"fancy\"");
    EXPECT_EQ(load(text), "touch_probe.model: 'fancy' is neither ideal nor typical");
}

TEST(MachineArchive, UnparsableTextKeepsTheConfiguration)
{
    ASSERT_EQ(load(builtin_archive()), "");
    char msg[200];
    // The text ends after the colon, so parsing fails on an empty token. The name, and the wire
    // count below, are still those of the built-in archive.
    EXPECT_FALSE(plant_load_machine_text("{\"name\": ", msg, sizeof msg));
    EXPECT_STREQ(msg, "unexpected token near ''");
    EXPECT_STREQ(plant_cfg.name, "KR-5");
    // A path that cannot be opened fails the same way and also leaves the configuration as it was.
    EXPECT_FALSE(plant_load_machine("/nonexistent/kr5.machine.json", msg, sizeof msg));
    EXPECT_STREQ(msg, "cannot open /nonexistent/kr5.machine.json");
    EXPECT_EQ(plant_n_wires, 11);
}

TEST(MachineArchive, LoadsFromAFile)
{
    char msg[200];
    // KR5_MACHINE_JSON names the archive file on disk; on failure msg holds the reason and is
    // printed.
    EXPECT_TRUE(plant_load_machine(KR5_MACHINE_JSON, msg, sizeof msg)) << msg;
    EXPECT_EQ(plant_cfg.switches[2].trigger[0], -82);
}

// ---- overrides (process-wide, so each case runs in a child) ---------------------------------

static std::string load_with_sets(std::vector<std::string> sets, const std::string &text = builtin_archive())
{
    // Stops at the first override that plant_override refuses and returns "refused " plus that
    // override. This tells a refusal apart from a message returned by load, which applies the
    // accepted overrides.
    for (auto &s : sets)
        if (!plant_override(s.c_str())) return "refused " + s;
    return load(text);
}

TEST(MachineOverrides, Messages)
{
    // Every set here is accepted by plant_override, since a refusal would read "refused ...". The
    // value is all text after the first '=', so '1=2' and an empty value reach the number check,
    // and the loader rejects each one when it applies it.
    struct { const char *set, *msg; } cases[] = {
        {"axes.0.switch.hyst_mm=abc", "--set axes.0.switch.hyst_mm: 'abc' is not a number"},
        {"axes.0.switch.hyst_mm=0.2x", "--set axes.0.switch.hyst_mm: '0.2x' is not a number"},
        {"axes.0.switch.hyst_mm=", "--set axes.0.switch.hyst_mm: '' is not a number"},
        {"axes.0.switch.hyst_mm=nan", "--set axes.0.switch.hyst_mm: 'nan' is not a number"},
        {"axes.0.switch=1", "--set axes.0.switch: not a number, true/false or text"},
        {"axes.0.switch.nope=1", "--set axes.0.switch.nope: no such entry in the machine archive"},
        {"drives.alm.vfd_relay=yes", "--set drives.alm.vfd_relay: 'yes' is not true or false"},
        {"axes.0.switch.hyst_mm=1=2", "--set axes.0.switch.hyst_mm: '1=2' is not a number"},
    };
    for (auto &c : cases) EXPECT_EQ(in_child([&] { return load_with_sets({c.set}); }), c.msg) << c.set;
}

TEST(MachineOverrides, ChangeTheTreeBeforeReading)
{
    EXPECT_EQ(in_child([] {
                  // min=-3 becomes the X min trigger, and typical sets probe_typical. The value 0
                  // is read as false, so the relay wire goes and 10 remain, and the name takes
                  // text with spaces.
                  std::string r = load_with_sets({"axes.0.switch.min=-3", "touch_probe.model=typical",
                                                  "drives.alm.vfd_relay=0", "name=KR-5 test bench"});
                  return r + "|" + std::to_string(plant_cfg.switches[0].trigger[0]) + "|" +
                         std::to_string(plant_cfg.probe_typical) + "|" + std::to_string(plant_n_wires) + "|" + plant_cfg.name;
              }),
              "|-3.000000|1|10|KR-5 test bench");
    // A null entry takes what the value reads as.
    EXPECT_EQ(in_child([] { return load_with_sets({"cutting.runout.phase_deg=12.5", "cutting.runout.phase_deg=true"}); }),
              "--set cutting.runout.phase_deg: 'true' is not a number");
    // Every later load applies them again.
    EXPECT_EQ(in_child([] {
                  std::string r = load_with_sets({"axes.1.switch.max=155"});
                  // The second load gets no sets yet still reads max 155. Both loads return "", so
                  // only the number is left in the result.
                  r += load(builtin_archive());
                  return r + std::to_string(plant_cfg.switches[1].trigger[1]);
              }),
              "155.000000");
}

TEST(MachineOverrides, SeventeenthIsRefused)
{
    EXPECT_EQ(in_child([] {
                  std::string r;
                  // Sixteen identical overrides are each accepted (1). The seventeenth returns 0,
                  // and plant_overrides still counts 16.
                  for (int i = 0; i < 16; i++) r += std::to_string(plant_override("axes.0.switch.hyst_mm=0.1"));
                  r += std::to_string(plant_override("axes.0.switch.hyst_mm=0.1"));
                  int n;
                  plant_overrides(&n);
                  return r + "|" + std::to_string(n);
              }),
              "11111111111111110|16");
    // An override with no '=' is refused at once.
    EXPECT_EQ(in_child([] { return std::to_string(plant_override("axes.0.switch.hyst_mm")); }), "0");
}

TEST(MachineOverrides, LongPathIsCut)
{
    // The 140-character path appears in the message cut to 127 characters.
    std::string path(140, 'a');
    EXPECT_EQ(in_child([&] { return load_with_sets({path + "=1"}); }),
              "--set " + path.substr(0, 127) + ": no such entry in the machine archive");
}

TEST(MachineOverrides, ForcedHandwheelOption)
{
    EXPECT_EQ(in_child([] {
                  // Forcing 2 before the load wins over the built-in board's mpg of 0.
                  plant_mpg_force(2);
                  std::string r = load(builtin_archive());
                  return r + std::to_string(board_cfg.mpg);
              }),
              "2");
}
