// Collision zones on the built-in machine: the setter's plunger, cuttable fixtures, counting
// collisions and near misses, and casting moves.
#include <cmath>
#include <cstring>

#include <gtest/gtest.h>

#include "machine/plant.h"
#include "machine/zone.h"
#include "plant_util.h"

namespace {

// Machine position of a table-frame tip (origin 100, 75; tip on the table at z -80).
void at(double x, double y, double z, double out[3])
{
    // Converts a table-frame tip position to machine coordinates. For example, (-75, 75, 28)
    // becomes (25, 150, -52).
    out[0] = x + 100;
    out[1] = y + 75;
    out[2] = z - 80;
}

std::string hit_name(int part, int item)
{
    // Part numbers from 100 up index plant_groups offset by 100, and lower ones index
    // spindle_parts. The result reads "part/item".
    const char *p = part >= 100 ? plant_groups[part - 100].name : plant_cfg.spindle_parts[part].name;
    return std::string(p) + "/" + plant_cfg.zone_items[item].name;
}

zone_fixture fixture(const char *name, bool cuttable, double z1)
{
    zone_fixture f = {};
    // snprintf cuts an overlong name to fit and always terminates it.
    snprintf(f.name, sizeof f.name, "%s", name);
    f.is_box = 1;
    f.cuttable = cuttable;
    f.half_len = 20;
    f.half_wid = 10;
    f.angle_deg = 30;
    f.z0 = 0;
    f.z1 = z1;
    return f;
}

} // namespace

TEST(Zone, ToolPressesThePlungerWithinItsOvertravel)
{
    expect_plant([](plant_run &r) {
        double prev[3], pos[3];
        int part = -1, item = -1;
        at(-75, 75, 28, prev);
        double z = 28;
        bool hit = false;
        // The tool is lowered from z 28 in 0.01 mm steps until the first hit or z 20. prev trails
        // by one step, so each zone_hit call tests a 0.01 mm segment.
        while (!hit && z > 20) {
            z -= 0.01;
            at(-75, 75, z, pos);
            hit = zone_hit(prev, pos, &part, &item) != 0;
            memcpy(prev, pos, sizeof prev);
        }
        CHECK(r, hit);
        // Floating-point decrements place the hit within the single step just below 24.
        CHECK(r, z < 24 && z > 23.98);   // one step past 3 mm below the top
        CHECK_EQ(r, hit_name(part, item), std::string("tool/setter_plunger"));
    });
}

TEST(Zone, SidewaysIntoThePlungerCollidesAtOnce)
{
    expect_plant([](plant_run &r) {
        double prev[3], pos[3];
        int part = -1, item = -1;
        // In plan the contact distance is 3 + 8 = 11 mm from the plunger axis at x -75. -63.9 is
        // 11.1 mm away and -64.1 is 10.9 mm.
        at(-63.9, 75, 26, prev);   // just clear of the plunger in plan (3 + 8 mm)
        at(-64.1, 75, 26, pos);
        // Moving sideways at z 26 collides on the first segment that breaks the 11 mm circle.
        CHECK_EQ(r, zone_hit(prev, pos, &part, &item), 1);
        CHECK_EQ(r, hit_name(part, item), std::string("tool/setter_plunger"));
    });
}

TEST(Zone, CuttableFixtureIsCutByTheToolAndHitByTheNut)
{
    expect_plant([](plant_run &r) {
        zone_fixture f = fixture("plate", true, 30);
        plant_set_fixture(&f, 1);
        double pos[3];
        int part = -1, item = -1;
        at(5, 5, 20, pos);   // tool 10 mm into the plate, nut above it
        // Passing pos as both ends tests a single point. With a cuttable plate, the tool inside
        // counts as cutting, not collision, 30 - 20 = 10 mm deep.
        CHECK_EQ(r, zone_hit(pos, pos, &part, &item), 0);
        CHECK(r, std::fabs(plant_cut_into() - 10) < 1e-9);
        at(5, 5, 10, pos);   // nut from 25.5 down into the plate
        // At table z 10 the nut reaches into the plate, and that is reported as a collision.
        CHECK_EQ(r, zone_hit(pos, pos, &part, &item), 1);
        CHECK_EQ(r, hit_name(part, item), std::string("nut/plate"));
        // Clearing the fixtures also clears the cut depth and the nut's collision.
        plant_set_fixture(nullptr, 0);
        CHECK_EQ(r, plant_cut_into(), 0.0);
        CHECK_EQ(r, zone_hit(pos, pos, &part, &item), 0);
    });
}

TEST(Zone, FarFromTheItemsOnlyTheTableCounts)
{
    expect_plant([](plant_run &r) {
        double pos[3];
        int part = -1, item = -1;
        at(100, -80, -0.5, pos);
        // Half a millimetre below the table surface, the tool hits the table; half a millimetre
        // above it, nothing is hit.
        CHECK_EQ(r, zone_hit(pos, pos, &part, &item), 1);
        CHECK_EQ(r, hit_name(part, item), std::string("tool/table"));
        at(100, -80, 0.5, pos);
        CHECK_EQ(r, zone_hit(pos, pos, &part, &item), 0);
    });
}

TEST(Zone, FixturesBeyondTheItemLimitAreNotAdded)
{
    expect_plant([](plant_run &r) {
        zone_fixture many[60];
        for (auto &f : many) f = fixture("clamp", false, 5);
        // 60 fixtures are offered, but the item count stops at PLANT_MAX_ZONE_ITEMS.
        plant_set_fixture(many, 60);
        CHECK_EQ(r, plant_cfg.n_zone_items, PLANT_MAX_ZONE_ITEMS);
    });
}

TEST(Zone, RepeatedCollisionCountsOncePerTenthOfASecond)
{
    expect_plant([](plant_run &r) {
        double p0[3] = {1, 2, 3}, p1[3] = {4, 5, 6};
        uint64_t t = sim.now;
        note_collision("tool", "table", p0, t);
        // At 24000 ticks a millisecond, 100 repeats of the same pair within 0.1 s add nothing
        // after the first.
        for (uint64_t k = 1; k <= 100; k++) note_collision("tool", "table", p1, t + k * 24000);   // each 1 ms
        CHECK_EQ(r, plant.collisions, 1);
        // 2400000 ticks is 100 ms after the last repeat, so the same pair counts again.
        note_collision("tool", "table", p1, t + 100 * 24000 + 2400000);
        CHECK_EQ(r, plant.collisions, 2);
        // A different pair counts at once and sets setter_hit.
        note_collision("nut", "setter_body", p1, t + 100 * 24000 + 2400001);
        CHECK_EQ(r, plant.collisions, 3);
        CHECK(r, plant.setter_hit != 0);
        CHECK_EQ(r, std::string(plant.first_collision), std::string("tool/table"));
        // The first collision keeps its own name, position and tick, even after later collisions.
        CHECK_EQ(r, plant.first_collision_at[0], 1.0);
        CHECK_EQ(r, plant.first_collision_tick, t);
        CHECK_EQ(r, std::string(plant.last_collision), std::string("nut/setter_body"));
        CHECK(r, r.mentions("collision tool/table 1.0000 2.0000 3.0000"));
    });
}

TEST(Zone, NearMissKeepsTheSmallestAndCountsOncePerHalfSecond)
{
    expect_plant([](plant_run &r) {
        double pos[3];
        at(100, -80, 0.5, pos);
        // Half a millimetre above the table counts as a near miss with 0.5 mm kept.
        near_check(pos);
        CHECK_EQ(r, plant.near_misses, 1);
        CHECK(r, std::fabs(plant.nearest_mm - 0.5) < 1e-9);
        CHECK_EQ(r, std::string(plant.nearest_pair), std::string("tool/table"));
        at(100, -80, 0.25, pos);
        near_check(pos);   // within 5 ms of the last test: not tested
        CHECK(r, std::fabs(plant.nearest_mm - 0.5) < 1e-9);
        // 120000 ticks is 5 ms, so the next check is tested and lowers the nearest distance to
        // 0.25 mm without counting the pair again.
        run_until(sim.now + 120000);
        near_check(pos);   // tested, same pair within 0.5 s: not counted again
        CHECK_EQ(r, plant.near_misses, 1);
        CHECK(r, std::fabs(plant.nearest_mm - 0.25) < 1e-9);
        // The logged position is in machine coordinates: 100 + 100 = 200, -80 + 75 = -5, 0.5 - 80
        // = -79.5.
        CHECK(r, r.mentions("near miss tool/table 0.50 mm at 200.000 -5.000 -79.500 (line 0:0)"));
        // 12000000 ticks is 500 ms, so the same pair counts again.
        run_until(sim.now + 12000000);
        near_check(pos);
        CHECK_EQ(r, plant.near_misses, 2);
    });
}

TEST(Zone, CastFindsTheFirstHitAndStartsInsideAtZero)
{
    expect_plant([](plant_run &r) {
        double a[3], b[3], t = -1;
        char msg[64] = "";
        // The move is 40 mm long, and contact comes at 40 - 11 = 29 mm, so t = 29/40 = 0.725.
        at(-35, 75, 22, a);   // 40 mm from the plunger's axis, moving onto it below its
        at(-75, 75, 22, b);   // overtravel: the circles (3 + 8) touch after 29 mm
        CHECK(r, plant_zone_cast(a, b, &t, msg, sizeof msg));
        CHECK(r, std::fabs(t - 29.0 / 40) < 1e-9);
        CHECK_EQ(r, std::string(msg), std::string("tool/setter_plunger"));
        at(-75, 75, 10, a);   // inside the setter's body
        at(-75, 75, 60, b);
        CHECK(r, plant_zone_cast(a, b, &t, msg, sizeof msg));
        // A cast that starts inside an item reports t = 0.
        CHECK_EQ(r, t, 0.0);
        at(100, -80, 50, a);
        at(90, -80, 40, b);
        // The segment stays above the table, away from every item, so the cast finds nothing.
        CHECK(r, !plant_zone_cast(a, b, &t, msg, sizeof msg));
        // A snapshot gives the same cast result as the live zones; it is released with
        // plant_zone_snap_free.
        zone_snap_t *s = plant_zone_snap();
        CHECK(r, s != nullptr);
        at(-35, 75, 22, a);
        at(-75, 75, 22, b);
        CHECK(r, plant_zone_cast_snap(s, a, b, &t, msg, sizeof msg));
        CHECK(r, std::fabs(t - 29.0 / 40) < 1e-9);
        plant_zone_snap_free(s);
    });
}
