// Tool setter and touch probe on the built-in machine: switching points, bounces, the wire, and
// the typical probe's pretravel and release.
#include <array>
#include <cmath>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "machine/plant.h"
#include "machine/probe.h"
#include "plant_util.h"

// Tests the tool setter and the touch probe of the built-in machine. The setter triggers at 0.2 mm
// of travel and, once pressed, releases only below 0.19 mm; pl_setter_changed records each press
// or release and the time it starts from. A press then makes plant.probe_contact bounce open
// twice, 1200 ticks each time, 3,000 and 9,000 ticks after it, and a newer change voids the
// bounces of an older one. A 0.1 mm travel toward the sensor makes the touch probe's pretravel
// 0.005 mm downward, 0.02 mm along X and 0.01 mm at 60° in the XY plane; tp_touch also records the
// last pretravel and counts touches. The seat opens past the pretravel and closes again only
// within 0.002 mm of the touch.
TEST(Setter, TriggersAndReleasesAtItsTravel)
{
    expect_plant([](plant_run &r) {
        CHECK(r, std::fabs(setter.trigger_mm - 0.2) < 1e-12);
        CHECK(r, std::fabs(setter.release_mm - 0.19) < 1e-12);
        CHECK(r, !pl_setter_pressed(0.199));
        CHECK(r, pl_setter_pressed(0.2));
        CHECK(r, !pl_setter_pressed(-0.1));
        pl_setter_changed(true, sim.now);
        CHECK(r, pl_setter_pressed(0.191));
        CHECK(r, !pl_setter_pressed(0.189));
        double top[3];
        CHECK(r, plant_setter(top));
        CHECK_EQ(r, top[0], 25.0);
        CHECK_EQ(r, top[1], 150.0);
        CHECK_EQ(r, top[2], -53.0);
    });
}

TEST(Setter, BouncesTwiceAfterThePress)
{
    expect_plant([](plant_run &r) {
        uint64_t t = sim.now + 1000;
        run_until(t);
        plant.probe_contact = 1;
        pl_setter_changed(true, t);
        // period 0.25 ms: opens at 0.125 and 0.375 ms (3,000 and 9,000 ticks) for 0.05 ms (1,200)
        std::vector<std::pair<uint64_t, int>> edges;
        int last = 1;
        while (sim.now < t + 20000) {
            run_until(sim.now + 1);
            if (plant.probe_contact != last) edges.push_back({sim.now - t, last = plant.probe_contact});
        }
        std::vector<std::pair<uint64_t, int>> want = {{3000, 0}, {4200, 1}, {9000, 0}, {10200, 1}};
        CHECK(r, edges == want);
    });
}

TEST(Setter, BouncesOfAnEarlierPressAreVoid)
{
    expect_plant([](plant_run &r) {
        uint64_t t = sim.now + 1000;
        run_until(t);
        plant.probe_contact = 1;
        pl_setter_changed(true, t);
        pl_setter_changed(false, t + 10);
        pl_setter_changed(true, t + 100);
        int first_open = -1;
        while (sim.now < t + 5000 && first_open < 0) {
            run_until(sim.now + 1);
            if (!plant.probe_contact) first_open = (int)(sim.now - t);
        }
        // The second press at t + 100 bounces 3,000 ticks later, at 3100; the first press's bounce
        // at 3000 must not appear.
        CHECK_EQ(r, first_open, 3100);   // the second press's first bounce, not the first's
    });
}

TEST(Setter, NormallyClosedWithAnOpenWireReadsTriggered)
{
    expect_plant([](plant_run &r) {
        CHECK(r, !plant_probe_seen());
        CHECK(r, plant_set_fault("setter", "open"));
        // apply_probe_pin brings the open wire to the probe pin, and a normally closed contact
        // with an open wire reads as triggered.
        apply_probe_pin();
        CHECK(r, plant_probe_seen());
    });
}

TEST(TouchProbe, TypicalPretravelByDirection)
{
    expect_plant([](plant_run &r) {
        plant_cfg.probe_typical = 1;
        const double at[3] = {10, 20, -30};
        const double s60 = std::sqrt(3.0) / 2;
        const struct {
            double dir[3], pretravel;
        } cases[] = {{{0, 0, -1}, 0.005}, {{1, 0, 0}, 0.02}, {{0.5, s60, 0}, 0.01}};
        for (auto &c : cases) CHECK(r, std::fabs(tp_touch(at, c.dir) - c.pretravel) < 1e-12);
        CHECK(r, std::fabs(plant.last_pretravel_mm - 0.01) < 1e-12);
        CHECK_EQ(r, plant.touches, 3);
    });
}

TEST(TouchProbe, TypicalSwitchOpensAtPretravelAndClosesAfterTheHysteresis)
{
    expect_plant([](plant_run &r) {
        plant_cfg.probe_typical = 1;
        const double at[3] = {10, 20, -30}, down[3] = {0, 0, -1};
        tp_touch(at, down);
        auto tip = [&](double d) { return std::array<double, 3>{10, 20, -30 - d}; };
        CHECK(r, !tp_seat_open(tip(0.0049).data(), true));
        CHECK(r, tp_seat_open(tip(0.0051).data(), true));
        tp.seat_open = 1;
        CHECK(r, tp_seat_open(tip(0.0021).data(), true));
        CHECK(r, !tp_seat_open(tip(0.0019).data(), true));
        // With the last argument false, the seat stays closed even 0.01 mm past the touch.
        CHECK(r, !tp_seat_open(tip(0.01).data(), false));
    });
}
