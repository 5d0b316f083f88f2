// The inspection plan's building blocks: ISO 2768-1 and -2 general tolerances, the limits of
// items, checks and cycles, the smaller-ball suggestion, the tool of a feature, and the form
// checks of rectangles and round features with their extra cycles, each a probe job the probe
// code accepts.
#include <cmath>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "foundation/json.h"
#include "inspect/inspect_int.h"
#include "inspect/probe.h"
#include "plan_ptr.h"

namespace {

using tplan_ptr = plan_ptr;

// A plan over a blank 12 mm high, its top at machine Z -40, zero at machine (-150, -100).
tplan_ptr tplan_new(char class1, char class2)
{
    tplan_ptr p(new inspect_plan_t{});
    p->origin[0] = -150;
    p->origin[1] = -100;
    p->top_z = -40;
    p->safe_z = -20;
    p->height = 12;
    p->ball_d = 2;
    p->job_tool_d = 6;
    snprintf(p->probe_json, sizeof p->probe_json, "{\"d\":2}");
    p->class1 = class1;
    p->class2 = class2;
    return p;
}

// Every cycle of the plan is a job the probe code accepts.
void tplan_cycles_accepted(const inspect_plan_t &plan)
{
    // Each cycle string is parsed as JSON and then read as a probe job. An ASSERT failure here
    // returns only from this helper, so the later cycles are skipped while the calling test keeps
    // running.
    for (int i = 0; i < plan.n_cycles; i++) {
        char err[200] = "", msg[400] = "";
        json_node *root = json_parse(plan.cycles[i], err, sizeof err);
        ASSERT_NE(root, nullptr) << plan.cycles[i] << ": " << err;
        probe_job_t job;
        // probe_job_read returns 1 when it accepts the job. Otherwise msg holds its reason, which
        // is printed next to the cycle text.
        EXPECT_EQ(probe_job_read(root, &job, msg, sizeof msg), 1) << plan.cycles[i] << ": " << msg;
        json_free(root);
    }
}

} // namespace

TEST(InspectTolerance, Iso2768)
{
    // In each case, part picks ISO 2768-1 (inspect_iso2768) or ISO 2768-2 (inspect_iso2768_2). It
    // then gives the class letter, the table, the nominal size and the expected tolerance.
    struct {
        int part;
        char cls;
        int table;
        double size, tol;
    } cases[] = {
        {1, 'm', INSPECT_LINEAR, 50, 0.3},       {1, 'f', INSPECT_LINEAR, 0.3, 0.05},  {1, 'f', INSPECT_LINEAR, 3, 0.05},
        {1, 'c', INSPECT_LINEAR, 3.01, 0.3},     {1, 'm', INSPECT_LINEAR, 4000, 2},     {1, 'c', INSPECT_EDGE, 5, 1},
        {1, 'f', INSPECT_EDGE, 7, 1},            {1, 'm', INSPECT_ANGLE, 60, 1.0 / 3},  {1, 'c', INSPECT_ANGLE, 8, 1.5},
        {1, 'v', INSPECT_ANGLE, 500, 1.0 / 3},   {1, 'x', INSPECT_LINEAR, 50, 0.15},   {2, 'K', INSPECT_STRAIGHT, 50, 0.2},
        {2, 'L', INSPECT_PERPENDICULAR, 500, 1.5}, {2, 'L', INSPECT_CIRCULAR, 5, 0.5},  {2, 'H', INSPECT_STRAIGHT, 120, 0.2},
        {2, 'H', INSPECT_PERPENDICULAR, 80, 0.2}, {2, 'H', INSPECT_CIRCULAR, 1e6, 0.1}, {2, 0, INSPECT_STRAIGHT, 10, 0.05},
    };
    // Bounds are inclusive at the top: size 3 in class f still gets 0.05, while 3.01 in class c
    // falls in the next band and gets 0.3. Size 0.3 lies below the first band and still gets 0.05.
    // Angles are in degrees, so 1.0/3 is 20 arc minutes. The cases with 'x' and 0 fix what the
    // functions return for a letter outside the standard classes.
    for (auto &c : cases) {
        double tol = c.part == 1 ? inspect_iso2768(c.cls, c.table, c.size) : inspect_iso2768_2(c.cls, c.table, c.size);
        EXPECT_NEAR(tol, c.tol, 1e-15) << c.part << " " << c.cls << " " << c.table << " " << c.size;
    }
    // NaN means the class has no value for that size, as with 'v' below 3 mm or 'f' above 2000 mm,
    // or the size is past the table's end.
    EXPECT_TRUE(std::isnan(inspect_iso2768('v', INSPECT_LINEAR, 2)));
    EXPECT_TRUE(std::isnan(inspect_iso2768('f', INSPECT_LINEAR, 2500)));
    EXPECT_TRUE(std::isnan(inspect_iso2768('m', INSPECT_LINEAR, 4000.5)));
    EXPECT_TRUE(std::isnan(inspect_iso2768_2('K', INSPECT_STRAIGHT, 3001)));
}

TEST(InspectPlan, LimitsAndChecks)
{
    using namespace inspect_in;
    tplan_ptr plan = tplan_new('m', 0);
    plan->tol_depth = 0.05;
    // Every item slot is filled, so the next item_new call has no room and returns nullptr.
    for (int i = 0; i < INSPECT_ITEMS; i++) ASSERT_NE(item_new(plan.get(), i + 1, 0, "pocket", "pocket %d", i + 1), nullptr);
    EXPECT_EQ(item_new(plan.get(), 97, 0, "pocket", "one too many"), nullptr);
    inspect_item_t *it = &plan->items[0];
    // A new item starts with no cycle (-1) and with NaN in lean_dz until a form check sets it.
    EXPECT_EQ(it->main_cycle, -1);
    EXPECT_EQ(it->straight_check[1], -1);
    EXPECT_TRUE(std::isnan(it->lean_dz));
    // A size check with no given tolerance takes the class1 general value, 0.3 for 50 mm in class
    // m, so given stays false.
    for (int i = 0; i < INSPECT_CHECKS; i++) ASSERT_NE(check_add(plan.get(), it, "size_x", INSPECT_SRC_SIZE, 50), nullptr);
    EXPECT_EQ(check_add(plan.get(), it, "depth", INSPECT_SRC_DEPTH, 5), nullptr);
    EXPECT_EQ(it->n_checks, INSPECT_CHECKS);
    EXPECT_EQ(it->checks[0].tol, 0.3);
    EXPECT_FALSE(it->checks[0].given);

    inspect_item_t *other = &plan->items[1];
    // A depth check takes plan->tol_depth and is marked given, not the general tolerance.
    inspect_check_t *depth = check_add(plan.get(), other, "depth", INSPECT_SRC_DEPTH, 5);
    EXPECT_EQ(depth->tol, 0.05);
    EXPECT_TRUE(depth->given);
    // The angle source switches the lookup to the angle table, so the tolerance is in degrees.
    inspect_check_t *angle = check_add(plan.get(), other, "chamfer_angle", INSPECT_SRC_ANGLE, 45);
    EXPECT_EQ(angle->table, INSPECT_ANGLE);
    EXPECT_EQ(angle->tol, 0.5);

    // cycle_add formats like printf and returns the new cycle's index. Once every slot is filled,
    // the next call returns -1.
    for (int i = 0; i < INSPECT_CYCLES; i++)
        ASSERT_EQ(cycle_add(plan.get(), "{\"cycle\":\"surface\",\"at\":[%.6f,%.6f],\"surface_z\":%.6f", -140.0 + i % 5, -90.0, -40.0), i);
    EXPECT_EQ(cycle_add(plan.get(), "{\"cycle\":\"surface\",\"at\":[0,0],\"surface_z\":-40"), -1);
    // The format leaves the object open because cycle_add appends safe_z and the plan's probe_json
    // as "probe" and then closes it.
    EXPECT_STREQ(plan->cycles[0], R"({"cycle":"surface","at":[-140.000000,-90.000000],"surface_z":-40.000000,"safe_z":-20.000000,"probe":{"d":2}})");

    // Long texts are cut on a character boundary.
    inspect_plan_t *p = plan.get();
    // Setting n_items back to zero makes the next item reuse slot 0.
    p->n_items = 0;
    // The fifth two-byte é in op, and the é after 62 letters in what, would not fit whole, so each
    // is dropped instead of split.
    it = item_new(p, 1, 0, "pocket\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9", "%s", std::string(62, 'a').append("\xC3\xA9").c_str());
    EXPECT_STREQ(it->op, "pocket\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9");
    EXPECT_EQ(std::string(it->what), std::string(62, 'a'));
}

TEST(InspectPlan, SmallerBallAndToolOfAFeature)
{
    using namespace inspect_in;
    tplan_ptr plan = tplan_new('m', 0);
    inspect_item_t *it = item_new(plan.get(), 1, 0, "pocket", "pocket");
    snprintf(it->why, sizeof it->why, "too narrow for the ball");
    // With 1.2 the reason stays as it is. With 3.8 a ball-size suggestion is appended after " - ".
    ball_would(it, 1.2);
    EXPECT_STREQ(it->why, "too narrow for the ball");
    ball_would(it, 3.8);
    EXPECT_STREQ(it->why, "too narrow for the ball - a 2.8 mm ball would");

    char err[200];
    // plan->tools maps tool numbers to tool descriptions.
    json_node *tools = json_parse(R"({"1":"flat 6","2":"flat 3.175"})", err, sizeof err);
    plan->tools = tools;
    plan->job_v_angle = 0;
    struct {
        const char *feature;
        double d, angle;
    } cases[] = {
        {R"({"tool":2})", 3.175, 90},     {R"({"tool":"flat 4"})", 4, 90}, {R"({"tool":"nonsense"})", 6, 90},
        {R"({"tool":7})", 6, 90},         {R"({})", 6, 90},
    };
    for (auto &c : cases) {
        json_node *f = json_parse(c.feature, err, sizeof err);
        EXPECT_EQ(tool_d(plan.get(), f), c.d) << c.feature;
        EXPECT_EQ(tool_angle(plan.get(), f), c.angle) << c.feature;
        json_free(f);
    }
    // With a job V angle set, a feature without a tool gets that angle instead of 90.
    plan->job_v_angle = 60;
    json_node *f = json_parse(R"({"d":"Ø8 H7","depth":"deep"})", err, sizeof err);
    EXPECT_EQ(tool_angle(plan.get(), f), 60);
    // knum takes the number out of a text such as "Ø8 H7" and gives NaN when the text holds none.
    EXPECT_EQ(knum(f, "d"), 8);
    EXPECT_TRUE(std::isnan(knum(f, "depth")));
    json_free(f);
    // tools is cleared before the free, so the plan no longer points at freed nodes.
    plan->tools = nullptr;
    json_free(tools);
}

TEST(InspectForm, RectanglesGetPerpendicularityAndStraightness)
{
    using namespace inspect_in;
    tplan_ptr plan = tplan_new('f', 'K');
    inspect_item_t *it = item_new(plan.get(), 1, 0, "pocket", "pocket 60 x 30");
    EXPECT_NEAR(second_depth(plan.get(), 8, 4, 0), 0.3, 1e-12);
    // The pocket's centre (30, 15) maps to machine (-150+30, -100+15) = (-120, -85), as in the
    // first cycle below.
    form_rect(plan.get(), it, "pocket", 30, 15, 60, 30, 8, 4, 0);
    ASSERT_EQ(it->n_checks, 3);
    EXPECT_STREQ(it->checks[0].name, "perpendicular");
    EXPECT_EQ(it->checks[0].tol, 0.4);
    EXPECT_NEAR(it->lean_dz, -3.7, 1e-12);
    EXPECT_EQ(it->lean_h, 8);
    EXPECT_STREQ(it->checks[1].name, "straight_y0");
    EXPECT_STREQ(it->checks[2].name, "straight_y1");
    EXPECT_EQ(it->checks[1].tol, 0.2);
    EXPECT_EQ(it->straight_check[0], 1);
    EXPECT_EQ(it->straight_check[1], 2);
    // One pocket cycle measures perpendicularity and two edge cycles measure straightness. Face
    // -100 is the wall at part Y 15-15 = 0, and face -70 is the wall at 15+15 = 30.
    ASSERT_EQ(plan->n_cycles, 3);
    EXPECT_EQ(it->form_cycle, 0);
    EXPECT_EQ(std::string(plan->cycles[0]).rfind(R"({"cycle":"pocket","center":[-120.000000,-85.000000],"size":[60.000000,30.000000],"z":-41.300000,)", 0), 0u)
        << plan->cycles[0];
    EXPECT_EQ(std::string(plan->cycles[1]).rfind(R"({"cycle":"edge","side":"y+","face":-100.000000,"along":-120.000000,"points":5,"span":54.000000,"clear":3.000000,"z":-45.000000,)", 0), 0u)
        << plan->cycles[1];
    EXPECT_NE(std::string(plan->cycles[2]).find(R"("side":"y-","face":-70.000000)"), std::string::npos) << plan->cycles[2];
    EXPECT_EQ(plan->form_touches, 14);
    tplan_cycles_accepted(*plan);

    // A pocket 19 mm long has no straightness checks; a shallow one no second depth.
    inspect_item_t *small = item_new(plan.get(), 2, 0, "pocket", "pocket 19 x 10");
    // At 19 mm long, only the perpendicular check is added.
    form_rect(plan.get(), small, "pocket", 10, 5, 19, 10, 8, 4, 0);
    EXPECT_EQ(small->n_checks, 1);
    inspect_item_t *shallow = item_new(plan.get(), 3, 0, "pocket", "pocket 30 x 20");
    // At depth 2.5, there is no second depth far enough apart, so the check carries a reason and
    // no pocket cycle is made.
    form_rect(plan.get(), shallow, "pocket", 10, 5, 30, 20, 2.5, 1.2, 0);
    EXPECT_STREQ(shallow->checks[0].why,
                 "the wall (under its edge's chamfer) too short to tell a lean: two depths max(1 mm, a fifth of it) apart");
    EXPECT_EQ(shallow->form_cycle, -1);

    // A web's walls are touched from outside, and a short stylus keeps the second depth out.
    plan->stylus = 2;
    inspect_item_t *web = item_new(plan.get(), 4, 0, "contour", "web 40 x 20");
    int before = plan->n_cycles;
    form_rect(plan.get(), web, "web", 20, 10, 40, 20, 10, 3, 0);
    EXPECT_STREQ(web->checks[0].why,
                 "the probe's stylus too short to touch the wall at two depths far enough apart to tell a lean");
    // Only the two edge cycles are added. The web's Y 0 wall is touched from its y- side, while
    // the pocket's Y 0 wall was touched from y+.
    ASSERT_EQ(plan->n_cycles, before + 2);
    EXPECT_NE(std::string(plan->cycles[before]).find(R"("side":"y-","face":-100.000000)"), std::string::npos);
    tplan_cycles_accepted(*plan);
}

TEST(InspectForm, RoundFeaturesGetCircularityAndPerpendicularity)
{
    using namespace inspect_in;
    tplan_ptr plan = tplan_new('m', 'K');
    inspect_item_t *bore = item_new(plan.get(), 1, 0, "bore", "bore 20");
    inspect_check_t *dia = check_add(plan.get(), bore, "diameter", INSPECT_SRC_SIZE, 20);
    snprintf(dia->fit, sizeof dia->fit, "H7");
    dia->tol_lower = 0;
    dia->tol_upper = 0.021;
    // With the H7 band set, the circularity zone is the band's width, 0.021 - 0 = 0.021.
    form_round(plan.get(), bore, "bore", 30, 20, 20, 10, 5, 0);
    ASSERT_EQ(bore->n_checks, 3);
    EXPECT_STREQ(bore->checks[1].name, "circularity");
    EXPECT_NEAR(bore->checks[1].tol, 0.021, 1e-15);
    EXPECT_STREQ(bore->checks[2].name, "perpendicular");
    EXPECT_EQ(bore->form_cycle, 0);
    EXPECT_EQ(plan->form_touches, 8);
    tplan_cycles_accepted(*plan);

    // Without a fit the zone is twice the general tolerance: 5 mm in class f gives 0.1.
    plan->class1 = 'f';
    inspect_item_t *small = item_new(plan.get(), 2, 0, "bore", "bore 5");
    check_add(plan.get(), small, "diameter", INSPECT_SRC_SIZE, 5);
    form_round(plan.get(), small, "bore", 10, 10, 5, 4, 2, 0);
    EXPECT_NEAR(small->checks[1].tol, 0.1, 1e-15);
}
