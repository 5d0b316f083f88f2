// Limit sensors and random sources: the SplitMix64 sources, switching with hysteresis, scatter
// and drift, response times, faults on the sensors and the contacts reaching the inputs.
#include <cmath>
#include <vector>

#include <gtest/gtest.h>

#include "machine/machine.h"
#include "plant_util.h"
#include "sim/mcu.h"

// Tests the limit-sensor model at two levels. The first uses the bare functions on an sw_state and
// the switch_cfg that x_switch builds; the second uses the powered plant, where a sensor's change
// reaches the controller's inputs only after its response time. Each sensor has two ends, index 0
// the min and 1 the max, and each has its own on state. Random draws come from SplitMix64 states
// passed by pointer. With a null source, sensors switch exactly at their triggers and delays equal
// the response time. pl_sensor_fault changes an end's mode, and the level, reeval and cross calls
// after it must judge by the changed sensor.
TEST(PlantRandom, SourcesFromTheSeed)
{
    uint64_t state = 0;
    EXPECT_EQ(pl_rng_next(&state), 0xe220a8397b1dcdafull);   // SplitMix64's first output from 0
    // One step adds SplitMix64's fixed increment to the state.
    EXPECT_EQ(state, 0x9e3779b97f4a7c15ull);

    plant_seed(0);
    pl_rng_start();
    EXPECT_EQ(pl_sensor_source(), nullptr);   // seed 0: nominal sensors
    // The fault source starts from the seed plus a fixed offset, as seed 7 shows below, so it
    // never shares a stream with the sensor source.
    EXPECT_EQ(*pl_fault_source(), 0x632be59bd9b4e019ull);

    plant_seed(7);
    pl_rng_start();
    ASSERT_NE(pl_sensor_source(), nullptr);
    EXPECT_EQ(*pl_sensor_source(), 7u);
    EXPECT_EQ(*pl_fault_source(), 7 + 0x632be59bd9b4e019ull);
    // The seed is global plant state, so it is set back to 0 for nominal sensors.
    plant_seed(0);
}

TEST(PlantRandom, UniformAndNormal)
{
    uint64_t a = 42, b = 42;
    double u = pl_rng_uniform(&a);
    // A uniform draw keeps the top 53 bits and scales them by 2^-53, giving a value in [0, 1).
    EXPECT_EQ(u, (double)(pl_rng_next(&b) >> 11) * 0x1p-53);
    uint64_t c = 42, d = 42;
    double sum = 0;
    for (int i = 0; i < 12; i++) sum += pl_rng_uniform(&d);
    // A normal draw is twelve uniforms summed, less 6 (mean 0, variance 1). It uses exactly twelve
    // draws, so both states end up equal.
    EXPECT_EQ(pl_rng_normal(&c), sum - 6);
    EXPECT_EQ(c, d);
}

// Min end triggers at -2 mm and max at 202 mm, with 0.15 mm hysteresis, 1 ms response, 0.25 ms
// jitter and 3 µm repeatability sigma.
static switch_cfg x_switch(void)
{
    switch_cfg c = {};
    c.trigger[0] = -2;
    c.trigger[1] = 202;
    c.hyst_mm = 0.15;
    c.response_s = 0.001;
    c.jitter_s = 0.00025;
    c.repeat_sigma_mm = 0.003;
    return c;
}

// Moves the carriage through the positions and returns the positions at which an end changed.
static std::vector<double> edges(sw_state *s, const switch_cfg &c, const std::vector<double> &path, uint64_t *src)
{
    std::vector<double> out;
    for (double x : path)
        if (pl_switch_level(s, &c, 0, x, src)) out.push_back(x);
    return out;
}

static std::vector<double> ramp(double from, double to, double step)
{
    std::vector<double> v;
    // n counts the steps and the loop takes n + 1 points, ends included; 201.5 to 202.5 by 0.00125
    // gives n = 800.
    int n = (int)std::llround(std::fabs(to - from) / step);
    for (int i = 0; i <= n; i++) v.push_back(from + (to - from) * i / n);
    return v;
}

TEST(PlantSwitch, NominalTriggerAndReleaseWithoutSeed)
{
    switch_cfg c = x_switch();
    sw_state s = {};
    // Starting at 100 mm, between both triggers, leaves both ends off.
    pl_switch_init(&s, &c, 0, nullptr, 100, 24e6);
    EXPECT_FALSE(s.state[0] || s.state[1]);
    std::vector<double> up = ramp(201.5, 202.5, 0.00125), down = ramp(202.5, 201.5, 0.00125);
    std::vector<double> on = edges(&s, c, up, nullptr);
    ASSERT_EQ(on.size(), 1u);
    EXPECT_NEAR(on[0], 202, 1e-9);
    EXPECT_TRUE(s.state[1]);
    std::vector<double> off = edges(&s, c, down, nullptr);
    ASSERT_EQ(off.size(), 1u);
    // Without a source, release comes exactly one hysteresis below the trigger.
    EXPECT_NEAR(off[0], 202 - 0.15, 1e-9);
    EXPECT_EQ(pl_switch_delay(&c, nullptr, 24e6), 24000u);   // exactly the response time
}

TEST(PlantSwitch, SameSeedSameScatter)
{
    switch_cfg c = x_switch();
    // The path crosses the min trigger going down and comes back, 4000 steps of 0.25 µm each way.
    std::vector<double> path = ramp(-1.5, -2.5, 0.00025), back = ramp(-2.5, -1.5, 0.00025);
    path.insert(path.end(), back.begin(), back.end());
    std::vector<double> runs[2];
    std::vector<uint64_t> delays[2];
    for (int r = 0; r < 2; r++) {
        // Each run restarts from source 99, so the scattered edges and drawn delays must repeat
        // exactly.
        uint64_t src = 99;
        sw_state s = {};
        pl_switch_init(&s, &c, 0, &src, 0, 24e6);
        runs[r] = edges(&s, c, path, &src);
        for (int i = 0; i < 4; i++) delays[r].push_back(pl_switch_delay(&c, &src, 24e6));
    }
    EXPECT_EQ(runs[0], runs[1]);
    EXPECT_EQ(delays[0], delays[1]);
    ASSERT_EQ(runs[0].size(), 2u);
    EXPECT_NE(runs[0][0], -2.0);                 // scattered, but only by a few sigma
    EXPECT_NEAR(runs[0][0], -2, 0.02);
    EXPECT_NEAR(runs[0][1], -2 + 0.15, 0.02);
}

TEST(PlantSwitch, DriftMovesTheMinTriggerDown)
{
    switch_cfg c = x_switch();
    sw_state s = {};
    pl_switch_init(&s, &c, 0, nullptr, 0, 24e6);
    // End 0 gets the drift mode at 60,000 µm a minute from tick 0, so after 24e6 ticks (1 s) its
    // trigger has moved down 1 mm to -3.
    pl_sensor_fault(&s, 0, 2, 60000, 0);   // 60,000 µm a minute
    EXPECT_EQ(pl_switch_level(&s, &c, 24000000, -2.99, nullptr), 0);
    EXPECT_EQ(pl_switch_level(&s, &c, 24000000, -3.01, nullptr), 1);
    pl_sensor_fault(&s, 0, 0, 0, 24000000);  // "ok" clears the drift
    // With the drift cleared the trigger is back at -2, so -2.5 stays on. Release comes at -1.85,
    // which -1.8 passes.
    EXPECT_EQ(pl_switch_reeval(&s, &c, 48000000, -2.5, 24e6), 0);
    EXPECT_EQ(pl_switch_reeval(&s, &c, 48000000, -1.8, 24e6), 1);   // released past the hysteresis
}

TEST(PlantSwitch, ChipHoldsOnDeadNeverSwitches)
{
    switch_cfg c = x_switch();
    c.dead[1] = 1;
    sw_state s = {};
    // Although 300 is beyond the 202 mm max trigger, the dead max end starts off.
    pl_switch_init(&s, &c, 0, nullptr, 300, 24e6);
    EXPECT_FALSE(s.state[1]);
    pl_sensor_fault(&s, 0, 1, 0, 0);
    // A chip on the min end turns it on in mid travel, at 100 mm.
    EXPECT_EQ(pl_switch_reeval(&s, &c, 0, 100, 24e6), 1);
    EXPECT_TRUE(s.state[0]);
    double th;
    EXPECT_FALSE(pl_switch_cross(&s, &c, 0, 0, 100, -10, nullptr, &th));   // stuck: left alone
    EXPECT_FALSE(pl_switch_cross(&s, &c, 1, 0, 100, 300, nullptr, &th));   // dead: left alone
}

// Steps inside the band of positions that change nothing, then a change of the sensor: the next
// step must judge by the sensor as it now is.
TEST(PlantSwitch, AStepAfterAChangeOfTheSensorSeesIt)
{
    // Each case starts at a position, steps to at without changing an end, then alters the sensor;
    // the next step must report a change.
    struct Case {
        const char *what;
        double start, at;
        uint64_t now;
        void (*change)(sw_state *, switch_cfg *);
    } cases[] = {
        {"a chip on the min end", 0, -1.5, 0, [](sw_state *s, switch_cfg *) { pl_sensor_fault(s, 0, 1, 0, 0); }},
        {"the min trigger drifting up past the carriage", 0, -1.5, 24000000,
         [](sw_state *s, switch_cfg *) { pl_sensor_fault(s, 0, 2, -60000, 0); }},
        {"the max end, on, wired dead", 300, 300, 0, [](sw_state *, switch_cfg *c) { c->dead[1] = 1; }},
    };
    for (auto &k : cases) {
        switch_cfg c = x_switch();
        sw_state s = {};
        pl_switch_init(&s, &c, 0, nullptr, k.start, 24e6);
        uint8_t was[2] = {s.state[0], s.state[1]};
        EXPECT_EQ(pl_switch_level(&s, &c, 0, k.start, nullptr), 0) << k.what;
        EXPECT_EQ(pl_switch_level(&s, &c, 0, k.at, nullptr), 0) << k.what;
        k.change(&s, &c);
        EXPECT_NE(pl_switch_level(&s, &c, k.now, k.at, nullptr), 0) << k.what;
        EXPECT_TRUE(s.state[0] != was[0] || s.state[1] != was[1]) << k.what;
    }
}

// pl_switch_cross takes the end, the time, the positions from and to, and the source; it writes
// the threshold crossed into th.
TEST(PlantSwitch, CrossingsBothWays)
{
    switch_cfg c = x_switch();
    sw_state s = {};
    pl_switch_init(&s, &c, 0, nullptr, 0, 24e6);
    double th = 0;
    EXPECT_FALSE(pl_switch_cross(&s, &c, 0, 0, 0, -1.9, nullptr, &th));
    EXPECT_TRUE(pl_switch_cross(&s, &c, 0, 0, -1.9, -2.1, nullptr, &th));
    EXPECT_EQ(th, -2);
    EXPECT_FALSE(pl_switch_cross(&s, &c, 0, 0, -2.1, -1.9, nullptr, &th));   // release is at -1.85
    EXPECT_TRUE(pl_switch_cross(&s, &c, 0, 0, -1.9, -1.8, nullptr, &th));
    EXPECT_DOUBLE_EQ(th, -1.85);
    EXPECT_TRUE(pl_switch_cross(&s, &c, 1, 0, 201, 203, nullptr, &th));
    EXPECT_EQ(th, 202);
}

// ---- sensors to inputs, in a powered plant -----------------------------------------------------

static void x_near_max(void) { plant_cfg.power_on_pos[0] = 202 - 2.0 / 800; }

TEST(PlantInputs, MaxSensorReachesItsInputAfterTheResponseTime)
{
    expect_plant([](plant_run &c) {
        CHECK_EQ(c, mcu_gpio_get(1, 1), 1);   // normally closed: a sensor that sees nothing conducts
        plant_on_enable(7);
        uint64_t t = sim.now;
        plant_on_step(1, 1);                  // X's direction bit set moves it up (dir_sign -1)
        // After one step X is still 1/800 mm short of the trigger.
        CHECK(c, !plant_sensor_on(0, 1));
        plant_on_step(1, 1);
        CHECK(c, plant_sensor_on(0, 1));
        CHECK_EQ(c, mcu_gpio_get(1, 1), 1);   // not yet
        // 30,000 ticks covers the 24,000-tick (1 ms) response time, so the input has changed by
        // then.
        run_until(t + 30000);
        CHECK_EQ(c, mcu_gpio_get(1, 1), 0);
        // X's max is bit 0 of port 1, so only bit 1 (0x0002) is still set.
        CHECK(c, c.has(t + 24000, "in port1=0x0002"));   // Y's max input keeps its bit
        CHECK_EQ(c, plant.limit_edges[0], 1);
        CHECK_EQ(c, plant.limit_bits & 8, 0);
        CHECK_EQ(c, plant_limits_seen() & 8, 0);
    }, x_near_max);
}

// With jitter on, a later change may be drawn shorter than an earlier one.
static void x_near_max_with_jitter(void)
{
    x_near_max();
    // Seed 3 gives a sensor source, so the response delays jitter.
    plant_seed(3);
}

TEST(PlantInputs, TwoQuickCrossingsKeepTheirOrder)
{
    expect_plant([](plant_run &c) {
        plant_on_enable(7);
        uint64_t t = sim.now;
        // Four steps up turn the max end on, and the 400 steps back turn it off again before
        // either change has reached the input.
        for (int i = 0; i < 4; i++) plant_on_step(1, 1);   // on
        for (int i = 0; i < 400; i++) plant_on_step(1, 0); // and off again within the same tick
        run_until(t + 100000);
        std::string lines = c.lines();
        // The off line must come before the on line after it, even if the second delay was drawn
        // shorter.
        size_t off = lines.find("in port1=0x0002"), on = lines.find("in port1=0x0003", off);
        CHECK(c, off != std::string::npos && on != std::string::npos);
        CHECK_EQ(c, plant.limit_edges[0], 2);
        CHECK_EQ(c, mcu_gpio_get(1, 1), 1);
    }, x_near_max_with_jitter);
}

TEST(PlantInputs, ChipOnTheSharedZWireAndOk)
{
    expect_plant([](plant_run &c) {
        CHECK_EQ(c, mcu_gpio_get(0, 4), 4);
        CHECK(c, plant_set_fault("z_switch", "chip"));
        // 48,000 ticks are two response times.
        run_until(sim.now + 48000);
        CHECK_EQ(c, mcu_gpio_get(0, 4), 0);   // on in mid travel
        CHECK(c, plant_set_fault("z_switch", "ok"));
        run_until(sim.now + 48000);
        CHECK_EQ(c, mcu_gpio_get(0, 4), 4);
        CHECK(c, !plant_set_fault("setter", "chip"));   // not a limit-sensor wire
        // Index 3 has no limit switch, so its switch point reads NaN.
        CHECK(c, std::isnan(plant_switch_at(3, 0)));
    });
}

TEST(PlantInputs, SwitchPointFollowsDrift)
{
    expect_plant([](plant_run &c) {
        CHECK(c, plant_set_fault("x_min", "drift:60000"));
        uint64_t t = sim.now;
        run_until(t + 24000000);
        // At 60,000 µm a minute (1 mm a second), the min point must sit at -2 minus the elapsed
        // seconds, while the max end stays at 202.
        CHECK(c, std::fabs(plant_switch_at(0, 0) - (-2 - (double)(sim.now - t) / 24e6)) < 1e-9);
        CHECK_EQ(c, plant_switch_at(0, 1), 202.0);
        // A drift needs a numeric rate; an empty or wordy one is refused.
        CHECK(c, !plant_fault_valid("x_min", "drift:"));
        CHECK(c, !plant_fault_valid("x_min", "drift:fast"));
    });
}
