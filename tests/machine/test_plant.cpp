// Plant state and physics: ideal steps with hard stops and disabled drives, position validity,
// motion statistics, a board restart, and the fixed physics step with modelled drives.
#include <cmath>

#include <gtest/gtest.h>

#include "machine/drive.h"
#include "machine/machine.h"
#include "plant_util.h"
#include "sim/mcu.h"

TEST(PlantSteps, PastTheHardStopIsLost)
{
    expect_plant([](plant_run &c) {
        CHECK_EQ(c, std::string(plant_pos_why(0)), std::string("not homed"));
        CHECK_EQ(c, plant_pos_valid(), 0);
        plant_on_enable(7);
        plant_on_step(1, 1);   // up, past the stop
        plant_on_step(1, 1);
        CHECK_EQ(c, plant_pos(0), 209.02);
        CHECK_EQ(c, plant.lost[0], 2);
        CHECK_EQ(c, plant.behind[0], 2);
        CHECK_EQ(c, plant.pulses[0], 2);
        CHECK_EQ(c, plant_lost(0), 2);
        CHECK_EQ(c, plant_behind(0), 2.0 / 800);
        CHECK_EQ(c, std::string(plant_pos_why(0)), std::string("lost steps"));
        plant_on_step(1, 0);   // back down is taken
        CHECK_EQ(c, plant_pos(0), 209.02 - 1.0 / 800);
        CHECK_EQ(c, plant.lost[0], 2);
    }, x_at_max_stop);
}

TEST(PlantSteps, DisabledAxisOnlyCountsIgnored)
{
    expect_plant([](plant_run &c) {
        plant_on_enable(5);   // Y disabled
        plant_on_step(2, 0);
        plant_on_step(2 | 4, 0);
        CHECK_EQ(c, plant.ignored[1], 2);
        CHECK_EQ(c, plant.pulses[1], 2);
        CHECK_EQ(c, plant_pos(1), 75.0);
        CHECK_EQ(c, plant.steps[1], 0);
        CHECK_EQ(c, plant_pos(2), -40 - 1.0 / 800);   // Z's dir_sign is -1
        CHECK_EQ(c, plant.ignored[2], 0);
    });
}

// Steps of X at ticks t0 + i * every, from scheduled events.
static int g_left;
static uint64_t g_every;
static void step_event(uint64_t)
{
    plant_on_step(1, 0);
    if (--g_left > 0) sim_schedule(sim.now + g_every, step_event, 0);
}

TEST(PlantSteps, PeakSpeedAndSpeedChange)
{
    expect_plant([](plant_run &c) {
        plant_on_enable(7);
        uint64_t w0 = (sim.now / 240000 + 1) * 240000;
        g_left = 800;                     // 800 steps within one 10 ms window: 100 mm/s
        g_every = 300;
        sim_schedule(w0, step_event, 0);
        run_until(w0 + 240000 * 4 + 10);
        plant_on_enable(7);               // the firmware's start has disabled the drives meanwhile
        plant_on_step(1, 0);              // one step in window 4 closes windows 0 to 3
        CHECK_EQ(c, plant.peak_speed[0], 100.0);
        CHECK_EQ(c, plant.peak_dv[0], 0.0);   // not before five windows were closed
        plant_stats_flush();
        CHECK_EQ(c, plant.peak_dv[0], 100.0);
        CHECK_EQ(c, plant.travel_min[0], 100 - 801.0 / 800);
        CHECK_EQ(c, plant.travel_max[0], 100.0);
        plant_stats_reset();
        CHECK_EQ(c, plant.peak_speed[0], 0.0);
        CHECK_EQ(c, plant.travel_min[0], 100 - 801.0 / 800);
        CHECK_EQ(c, plant.travel_max[0], 100 - 801.0 / 800);
    });
}

TEST(PlantSteps, BoardRestartKeepsEverything)
{
    expect_plant([](plant_run &c) {
        plant_on_enable(7);
        for (int i = 0; i < 10; i++) plant_on_step(1, 0);
        plant_control_input(0x2, true);
        sim_mcu_power(false);   // the pins fall with the microcontroller
        sim_mcu_power(true);
        CHECK_EQ(c, mcu_gpio_get(0, 7), 0);
        plant_init();
        CHECK_EQ(c, plant_pos(0), 100 - 10.0 / 800);
        CHECK_EQ(c, plant.pulses[0], 10);
        CHECK_EQ(c, mcu_gpio_get(0, 7), 7);
        CHECK_EQ(c, mcu_gpio_get(1, 3), 3);
        CHECK_EQ(c, mcu_gpio_get(5, 1), 1);   // normally closed setter, not pressed
        CHECK_EQ(c, mcu_gpio_get(2, 0x2), 0x2);
    });
}

TEST(PlantSteps, InvalidReasonsAndJumps)
{
    expect_plant([](plant_run &c) {
        plant_pos_jumped(1, 0);
        CHECK_EQ(c, std::string(plant_pos_why(1)), std::string("not homed"));
        plant_pos_jumped(1, 0.25);
        CHECK_EQ(c, plant_pos_jump(1), 0.25);
        CHECK_EQ(c, std::string(plant_pos_why(1)), std::string("power-up jump"));
        plant_pos_invalid(7, "blocked");   // ignored
        CHECK_EQ(c, std::string(plant_pos_why(7)), std::string(""));
        CHECK_EQ(c, plant_pos_jump(7), 0.0);
        plant_foreground();                // nothing homed
        CHECK_EQ(c, plant_pos_valid(), 0);
    });
}

// ---- modelled drives -----------------------------------------------------------------------------

static void modelled_near_stop(void)
{
    plant_drive_model(1);
    char msg[300];
    plant_load_machine_text(builtin_archive().c_str(), msg, sizeof msg);
    plant_cfg.power_on_pos[0] = 208.52;
}

static double g_at[3];
static void read_at(uint64_t k) { g_at[k] = plant_pos(0); }

TEST(PlantPhysics, HardStopBlocksAndMarksTheAxis)
{
    expect_plant([](plant_run &c) {
        CHECK(c, drive_cfg.modelled);
        run_until(sim.now + 300 * MS);   // the firmware's start switches the enables off
        plant_on_enable(7);
        uint64_t t0 = sim.now;
        for (int i = 0; i < 800; i++) plant_on_step(1, 1);   // 1 mm up; the stop is 0.5 mm away
        for (uint64_t k = 0; k < 3; k++) sim_schedule(t0 + 2400 * 10 + 600 * (k + 1), read_at, k);   // inside one step
        run_until(t0 + 100 * MS);
        CHECK(c, g_at[1] > g_at[0]);
        CHECK(c, std::fabs((g_at[2] - g_at[1]) - (g_at[1] - g_at[0])) < 1e-9);   // linear between the steps
        CHECK_EQ(c, plant_pos(0), 209.02);
        CHECK_EQ(c, std::string(plant_pos_why(0)), std::string("blocked"));
        CHECK(c, std::fabs(plant_gap(0) - 0.5) < 1e-9);
        CHECK_EQ(c, plant_lost(0), 400);
        CHECK_EQ(c, plant.steps[0], 800);
        CHECK(c, drive_at_rest());   // pressed against the stop
    }, modelled_near_stop);
}

static void modelled_below_trigger(void)
{
    modelled_near_stop();
    plant_cfg.power_on_pos[0] = 201.75;
}

TEST(PlantPhysics, SwitchEdgeIsTimedInsideTheStep)
{
    expect_plant([](plant_run &c) {
        run_until(sim.now + 300 * MS);
        plant_on_enable(7);
        uint64_t t0 = sim.now;
        for (int i = 0; i < 800; i++) plant_on_step(1, 1);   // 201.75 to 202.75, through the trigger
        run_until(t0 + 100 * MS);
        CHECK(c, plant_sensor_on(0, 1));
        std::string lines = c.lines();
        size_t at = lines.find(" in port1=0x0002\n");
        CHECK(c, at != std::string::npos);
        size_t begin = lines.rfind('\n', at);
        uint64_t tick = std::stoull(lines.substr(begin + 1, at - begin - 1)) - 24000;   // less the response
        CHECK(c, (tick - t0) % 2400 != 0);   // not on a step's edge
        CHECK_EQ(c, std::string(plant_pos_why(0)), std::string("not homed"));
    }, modelled_below_trigger);
}
