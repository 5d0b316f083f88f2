// Power chain, control inputs and wiring faults: mains and the 24 V supply, boot and reboot,
// e-stop and KM1, the motor-fault input, dropouts, glitches, intermittent and RS-485 wires.
#include <gtest/gtest.h>

#include "machine/machine.h"
#include "plant_util.h"
#include "sim/mcu.h"

// Drives the plant model through its power chain and its control and wiring inputs, checking what
// reaches port 2 of the simulated controller and the log lines the plant writes. Each body runs
// inside expect_plant, which hands it a plant_run; CHECK records failures there, while has and
// mentions search the plant's log. plant_control_input and plant_set_fault change inputs and wires
// at once, and run_until advances sim.now so that timed effects such as hold-up, boot and dropouts
// can happen. sim.now counts ticks: the glitch test puts its 20 µs start 480 ticks out, so 24
// ticks make a microsecond. plant_set_fault returns whether the plant accepted the wire name and
// mode.
TEST(PlantPower, MainsBackWithinTheHoldUpKeeps24V)
{
    expect_plant([](plant_run &c) {
        plant_control_input(PLANT_IN_MAINS, false);
        // A 40 ms gap ends before the 80 ms at which the next test sees the 24 V drop, so only the
        // mains change should be logged, with no 24 V change and no boot.
        run_until(sim.now + 40 * MS);
        plant_control_input(PLANT_IN_MAINS, true);
        run_until(sim.now + 300 * MS);
        CHECK(c, plant_24v_on());
        CHECK(c, sim.powered);
        CHECK(c, c.mentions("power mains off"));
        CHECK(c, !c.mentions("power 24V"));
        CHECK(c, !c.mentions("boots"));
    });
}

TEST(PlantPower, MainsOffAndOnAgain)
{
    expect_plant([](plant_run &c) {
        uint64_t off = sim.now;
        plant_control_input(PLANT_IN_MAINS, false);
        run_until(off + 200 * MS);
        // The 24 V supply and the sensors are both expected to go off 80 ms after the mains.
        CHECK(c, c.has(off + 80 * MS, "power 24V off"));
        CHECK(c, c.has(off + 80 * MS, "power sensors off"));
        CHECK(c, !sim.powered);
        CHECK_EQ(c, plant.limit_bits, 0);      // unpowered sensors do not conduct
        uint64_t on = sim.now;
        plant_control_input(PLANT_IN_MAINS, true);
        run_until(on + 400 * MS);
        // On return the order is 24 V at 100 ms, sensors ready at 130 ms, then the controller boot
        // at 150 ms.
        CHECK(c, c.has(on + 100 * MS, "power 24V on"));
        CHECK(c, c.has(on + 150 * MS, "power controller boots"));
        CHECK(c, c.has(on + 130 * MS, "power sensors ready"));
        CHECK(c, sim.powered);
        CHECK_EQ(c, plant.limit_bits, 0x1f);   // all six sensors clear, normally closed
        // After a cold boot, axis 0's reason from plant_pos_why must be the controller restart.
        CHECK_EQ(c, std::string(plant_pos_why(0)), std::string("controller restart"));
    });
}

TEST(PlantPower, Reboot)
{
    expect_plant([](plant_run &c) {
        uint64_t t = sim.now;
        plant_mcu_reboot();
        run_until(t + 100 * MS);
        // The reset is logged one tick after the call, and the boot follows 50 ms after that.
        CHECK(c, c.has(t + 1, "power controller resets ($REBOOT)"));
        CHECK(c, c.has(t + 1 + 50 * MS, "power controller boots"));
        CHECK(c, sim.powered);
    });
}

TEST(PlantPower, ControlInputsReachPort2)
{
    expect_plant([](plant_run &c) {
        plant_control_input(0x2 | 0x8, true);   // feed hold and door
        // The input bits land on port 2 unchanged, so 0x2 | 0x8 reads back as 0xa.
        CHECK_EQ(c, mcu_gpio_get(2, 0xff), 0xa);
        plant_control_input(0x8, false);
        CHECK_EQ(c, mcu_gpio_get(2, 0xff), 0x2);
        plant_control_input(PLANT_IN_ESTOP, true);
        CHECK(c, plant_estop_pressed());
        // The e-stop shows as bit 0x40 of port 2, and the motor-fault input as bit 0x100.
        CHECK_EQ(c, mcu_gpio_get(2, 0x40), 0x40);
        plant_control_input(PLANT_IN_ESTOP, false);
        CHECK_EQ(c, mcu_gpio_get(2, 0x40), 0);
        plant_control_input(PLANT_IN_MOTOR_FAULT, true);
        CHECK_EQ(c, mcu_gpio_get(2, 0x100), 0x100);
    });
}

TEST(PlantPower, EstopWireFaults)
{
    expect_plant([](plant_run &c) {
        // An open wire: the controller sees the e-stop without a press.
        CHECK(c, plant_set_fault("estop", "open"));
        // With the wire open, bit 0x40 reads as a press even though the button is released; "ok"
        // restores it.
        CHECK_EQ(c, mcu_gpio_get(2, 0x40), 0x40);
        CHECK(c, plant_set_fault("estop", "ok"));
        CHECK_EQ(c, mcu_gpio_get(2, 0x40), 0);
        // A short hides the press from the controller, but KM1 still drops and clears the alarm.
        CHECK(c, plant_set_fault("x_drive", "alarm"));
        // A drive alarm raises the motor-fault bit, which the short-circuit case below must then
        // see cleared.
        CHECK_EQ(c, mcu_gpio_get(2, 0x100), 0x100);
        CHECK(c, plant_set_fault("estop", "short"));
        plant_control_input(PLANT_IN_ESTOP, true);
        CHECK_EQ(c, mcu_gpio_get(2, 0x40), 0);
        // Pressing e-stop under a shorted wire leaves 0x40 clear, yet dropping KM1 also takes the
        // drive alarm off bit 0x100.
        CHECK_EQ(c, mcu_gpio_get(2, 0x100), 0);
        // An open KM1 wire drops the contactor with the button released.
        plant_control_input(PLANT_IN_ESTOP, false);
        // The alarm is raised again so that the open KM1 wire alone accounts for the bit clearing.
        CHECK(c, plant_set_fault("x_drive", "alarm"));
        CHECK_EQ(c, mcu_gpio_get(2, 0x100), 0x100);
        CHECK(c, plant_set_fault("estop_km1", "open"));
        CHECK_EQ(c, mcu_gpio_get(2, 0x100), 0);
    });
}

TEST(PlantPower, UnwiredAlmChainShowsOnlyTheOutsideFault)
{
    expect_plant([](plant_run &c) {
        // With the ALM chain unwired, neither a drive alarm nor an open alm wire reaches bit
        // 0x100; only the outside motor-fault input does.
        CHECK(c, plant_set_fault("y_drive", "alarm"));
        CHECK_EQ(c, mcu_gpio_get(2, 0x100), 0);
        CHECK(c, plant_set_fault("alm", "open"));
        CHECK_EQ(c, mcu_gpio_get(2, 0x100), 0);
        plant_control_input(PLANT_IN_MOTOR_FAULT, true);
        CHECK_EQ(c, mcu_gpio_get(2, 0x100), 0x100);
    }, nullptr, archive_with("\"wired\": true", "\"wired\": false"));
}

TEST(PlantPower, AlmWireOpenIsAFault)
{
    expect_plant([](plant_run &c) {
        CHECK_EQ(c, mcu_gpio_get(2, 0x100), 0);
        CHECK(c, plant_set_fault("alm", "open"));
        // With the chain wired, an open alm wire reads as a fault on its own.
        CHECK_EQ(c, mcu_gpio_get(2, 0x100), 0x100);
        CHECK(c, plant_set_fault("alm", "short"));
        CHECK(c, plant_set_fault("z_drive", "alarm"));
        CHECK_EQ(c, mcu_gpio_get(2, 0x100), 0);   // the short bridges the opened chain
        CHECK(c, plant_set_fault("vfd_relay", "open"));
        CHECK_EQ(c, mcu_gpio_get(2, 0x100), 0);   // in series before the shorted wire
    });
}

// The glitch is logged at once but drops the x_min input only after 480 ticks (20 µs). Port 0 goes
// from 0x0007 to 0x0006 and back 1200 ticks (50 µs) later.
TEST(PlantFaults, GlitchStartsAfterTheInputFilter)
{
    expect_plant([](plant_run &c) {
        uint64_t t = sim.now;
        CHECK(c, plant_set_fault("x_min", "glitch"));
        run_until(t + 2 * MS);
        CHECK(c, c.has(t, "fault x_min glitch"));
        CHECK(c, c.has(t + 480, "dropout x_min 0.000050"));   // 20 µs later, 50 µs long
        CHECK(c, c.has(t + 480, "in port0=0x0006"));
        CHECK(c, c.has(t + 480 + 1200, "in port0=0x0007"));
        // A glitch of 10 µs is shorter than the filter, so no dropout may be logged for y_min.
        plant_cfg.glitch_s = 10e-6;                               // shorter than the filter
        uint64_t t2 = sim.now;
        CHECK(c, plant_set_fault("y_min", "glitch"));
        run_until(t2 + 2 * MS);
        CHECK(c, !c.mentions("dropout y_min"));
    });
}

TEST(PlantFaults, GlitchNeedsPower)
{
    // in_child returns the lambda's string, and an empty string means every check held; the
    // machine is loaded and sim_init called without powering the plant up.
    std::string failed = in_child([] {
        char msg[300];
        if (!plant_load_machine_text(builtin_archive().c_str(), msg, sizeof msg)) return std::string("load failed");
        sim_init(50);
        std::string out;
        // Glitch and drive-alarm modes must be refused without power, while a plain wire mode such
        // as open is still accepted.
        if (plant_set_fault("x_min", "glitch")) out += "glitch accepted unpowered; ";
        if (plant_set_fault("x_drive", "alarm")) out += "drive alarm accepted unpowered; ";
        if (!plant_set_fault("x_min", "open")) out += "a wire mode was refused unpowered; ";
        return out;
    });
    EXPECT_EQ(failed, "");
}

TEST(PlantFaults, Rs485Wire)
{
    expect_plant([](plant_run &c) {
        CHECK(c, plant_rs485_ok());
        CHECK(c, plant_set_fault("rs485", "short"));
        CHECK(c, !plant_rs485_ok());
        CHECK(c, plant_set_fault("rs485", "intermittent"));
        // Intermittent leaves the link working until the wire flexes.
        CHECK(c, plant_rs485_ok());
        // Flexing travel brings dropouts (the wire flexes with every axis); the RS-485 wire has no
        // dead time, so the first one starts at once.
        pl_flex(0, 1e6);
        CHECK(c, c.mentions("dropout rs485"));
        // One tick lets the dropout that pl_flex started take effect on plant_rs485_ok.
        run_until(sim.now + 1);
        CHECK(c, !plant_rs485_ok());
    });
}

TEST(PlantFaults, IntermittentLimitWireDropsOutWhileItsAxisMoves)
{
    expect_plant([](plant_run &c) {
        CHECK(c, plant_set_fault("y_max", "intermittent"));
        plant_on_enable(7);
        // At 800 steps a millimetre, the direction flips every 800 steps, moving X back and forth
        // by 1 mm five times.
        for (int i = 0; i < 800 * 5; i++) plant_on_step(1, (i / 800) % 2 ? 0 : 1);   // X back and forth
        CHECK(c, !c.mentions("dropout y_max"));            // Y's wire does not flex with X
        // The direction bit flips every 8000 steps (10 mm); 48,000 steps add up to 60 mm of Y
        // travel.
        for (int i = 0; i < 800 * 60; i++) plant_on_step(2, (i / 8000) % 2 ? 2 : 0);   // 60 mm of Y
        CHECK(c, !c.mentions("dropout y_max"));            // the first dropout is 100 mm or more away
        // 480,000 more steps are 600 mm of Y, far past the 100 mm before the first dropout can
        // come.
        for (int i = 0; i < 800 * 600; i++) plant_on_step(2, (i / 8000) % 2 ? 2 : 0);
        CHECK(c, c.mentions("dropout y_max"));
    });
}

TEST(PlantFaults, WhatIsValid)
{
    ASSERT_EQ(load(builtin_archive()), "");
    // Each row gives a wire name, a mode and whether plant_fault_valid must accept the pair; drift
    // and trip modes carry a value after the colon, and an empty value is refused.
    struct { const char *name, *mode; bool ok; } cases[] = {
        {"x_drive", "alarm", true},       {"z_drive", "alm_reversed", true}, {"y_drive", "open", false},
        {"vfd", "trip:E01", true},        {"vfd", "trip:", false},           {"vfd", "silent", true},
        {"vfd", "alarm", false},          {"x_min", "open", true},           {"z_switch", "chip", true},
        {"z_switch", "drift:-12.5", true}, {"setter", "chip", false},        {"alm", "drift:1", false},
        {"estop_km1", "glitch", true},    {"rs485", "intermittent", true},   {"estop", "loose", false},
        {"spindle", "ok", false},         {"x_switch", "ok", false},
    };
    for (auto &c : cases) EXPECT_EQ(plant_fault_valid(c.name, c.mode), c.ok) << c.name << "=" << c.mode;
}

TEST(PlantFaults, WireNamesAndModes)
{
    ASSERT_EQ(load(builtin_archive()), "");
    EXPECT_STREQ(plant_wire_name(0), "x_min");
    EXPECT_STREQ(plant_wire_name(10), "vfd_relay");
    // Wire indices run from 0 to 10; index 11 and negative indices give an empty name.
    EXPECT_STREQ(plant_wire_name(11), "");
    EXPECT_STREQ(plant_wire_name(-1), "");
    EXPECT_STREQ(plant_wire_mode(3), "intermittent");
    // Mode index 3 is intermittent, and index 4 lies past the last mode, so it gives an empty
    // string.
    EXPECT_STREQ(plant_wire_mode(4), "");
}
