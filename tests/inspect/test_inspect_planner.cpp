// The inspection planner over small jobs: pockets, holes, slots and faced areas with their touch
// depths, floors and refusals; the tolerance class; drilled holes widened later and floors pierced
// by deeper holes; the top reference and its fallback; chamfers and V grooves; and input that is
// wrong in shape or size.
#include <cmath>
#include <cstring>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "cam/cam_path.h"
#include "foundation/json.h"
#include "inspect/inspect_int.h"
#include "inspect/probe.h"
#include "plan_ptr.h"

namespace {

// A 50 x 40 x 20 blank, its top at machine Z -10, the program's zero at machine (100, 50).
plan_ptr tpl_new(double ball_d, double x1 = 50, double y1 = 40)
{
    // Value-initialised, so every member not set below stays zero, blank[0] and blank[1] among
    // them. The blank therefore runs from program 0,0 to x1,y1, and each test that widens it (100
    // x 80 for the chamfers and grooves) or shrinks it (7 x 7) does so only through the two
    // defaults.
    plan_ptr p(new inspect_plan_t{});
    p->origin[0] = 100;
    p->origin[1] = 50;
    p->top_z = -10;
    p->safe_z = 0;
    p->blank[2] = x1;
    p->blank[3] = y1;
    p->height = 20;
    p->ball_d = ball_d;
    p->job_tool_d = 6;
    // The probe's own description holds only the ball diameter. %g prints 3 as "3" and 1 as "1",
    // so it matches the ball_d set just above.
    snprintf(p->probe_json, sizeof p->probe_json, "{\"d\":%g}", ball_d);
    return p;
}

// ok is inspect_plan's return: 1 when the plan was made, 0 with the reason in msg.
struct tpl_run_t {
    int ok;
    std::string msg;
};

// Plans the features with the options; every cycle text must be a probe job the probe code reads.
tpl_run_t tpl_run(inspect_plan_t *plan, const std::string &features, const char *options = "{}")
{
    // One err buffer serves both parses, so a failing options parse overwrites the features'
    // error. Only the features' result is checked, and options are written by hand in every test.
    char err[200] = "", msg[400] = "";
    json_node *f = json_parse(features.c_str(), err, sizeof err);
    json_node *o = json_parse(options, err, sizeof err);
    EXPECT_NE(f, nullptr) << err;
    // inspect_plan fills the plan in place: items, cycles, the reference and the tolerance class.
    // The caller keeps ownership of f and o, which are freed below.
    int ok = inspect_plan(plan, f, o, msg, sizeof msg);
    // Runs whatever ok says, so a failed plan is also checked for cycle texts it has already
    // written. Each text must parse and pass probe_job_read, and a failure prints the offending
    // cycle text.
    for (int i = 0; i < plan->n_cycles; i++) {
        char jerr[200] = "", jmsg[400] = "";
        json_node *root = json_parse(plan->cycles[i], jerr, sizeof jerr);
        EXPECT_NE(root, nullptr) << plan->cycles[i] << ": " << jerr;
        probe_job_t job;
        EXPECT_EQ(probe_job_read(root, &job, jmsg, sizeof jmsg), 1) << plan->cycles[i] << ": " << jmsg;
        json_free(root);
    }
    json_free(f);
    json_free(o);
    // msg is copied into the std::string, so the result outlives this call's stack buffers.
    return {ok, msg};
}

// Linear search by name over the item's checks, returning nullptr when the name is absent. Tests
// that dereference the result straight away rely on the check being there.
const inspect_check_t *tpl_check(const inspect_item_t &it, const char *name)
{
    for (int i = 0; i < it.n_checks; i++)
        if (!strcmp(it.checks[i].name, name)) return &it.checks[i];
    return nullptr;
}

// Names joined by single spaces in the item's order, so a comparison against this string also pins
// the order of the checks.
std::string tpl_names(const inspect_item_t &it)
{
    std::string s;
    for (int i = 0; i < it.n_checks; i++) s += std::string(s.empty() ? "" : " ") + it.checks[i].name;
    return s;
}

// Any index outside the cycles, the -1 of "no cycle" included, gives an empty string. find and
// rfind on it then fail instead of reading past the array.
std::string tpl_cycle(const inspect_plan_t &p, int i) { return i >= 0 && i < p.n_cycles ? p.cycles[i] : ""; }

} // namespace

// The first pocket, x 10..30 and y 8..23, is 20 x 15 with centre (20, 15.5), and the origin (100,
// 50) puts that at machine (120, 65.5). Its depth of 12 puts the floor at -10 - 12 = -22. The wall
// touch z of -17.5 is the half-depth height -16 less the 3 mm ball's 1.5 mm radius.
TEST(InspectPlanner, PocketTouchedHalfwayWithFloorAndRefusals)
{
    auto p = tpl_new(3);
    auto r = tpl_run(p.get(), R"([{"op":"pocket","shape":"rect","x0":10,"y0":8,"x1":30,"y1":23,"depth":12,"tool":"flat 4"},
        {"op":"pocket","shape":"rect","x0":35,"y0":5,"x1":45,"y1":15,"depth":2},
        {"op":"bore","points":[[40,30]],"d":3.8,"depth":5}])");
    ASSERT_EQ(r.ok, 1) << r.msg;
    // Refused features still get an item, so three features give three items, two of them with
    // only a why.
    ASSERT_EQ(p->n_items, 3);
    const inspect_item_t &it = p->items[0];
    EXPECT_STREQ(it.what, "rect 20 x 15");
    EXPECT_EQ(tpl_names(it), "size_x size_y center_x center_y depth");
    // rfind(..., 0) == 0 is a starts-with test. Only the head of the cycle text is fixed, and the
    // members after z are free.
    EXPECT_EQ(tpl_cycle(*p, it.main_cycle).rfind("{\"cycle\":\"pocket\",\"center\":[120.000000,65.500000],"
                                                 "\"size\":[20.000000,15.000000],\"z\":-17.500000,",
                                                 0),
              0u)
        << tpl_cycle(*p, it.main_cycle);
    // The floor is touched at the pocket's centre, at the pocket's depth below the blank's top.
    EXPECT_EQ(tpl_cycle(*p, it.floor_cycle).rfind("{\"cycle\":\"surface\",\"at\":[120.000000,65.500000],\"surface_z\":-22.000000", 0), 0u);
    // The depth check's nominal is the feature's depth, 12, even though the floor is found at
    // machine Z -22.
    EXPECT_DOUBLE_EQ(tpl_check(it, "depth")->nominal, 12);
    EXPECT_NEAR(tpl_check(it, "size_x")->tol, 0.1, 1e-12);   // class f, 6 .. 30
    EXPECT_STREQ(p->items[1].why, "2 mm deep: too shallow for a 3 mm ball (2.1 mm at least)");
    EXPECT_STREQ(p->items[2].why, "d 3.8: a 3 mm ball does not fit with room to move - a 2.8 mm ball would");
    // A refused item carries no checks at all, not checks marked as not measured.
    EXPECT_EQ(p->items[1].n_checks + p->items[2].n_checks, 0);
    // After inspect_plan returns, the plan holds no features node, so freeing f in tpl_run leaves
    // no pointer behind in the plan.
    EXPECT_EQ(p->features, nullptr);
}

// The slot runs from (10, 10) to (20, 20): sqrt(10^2 + 10^2) = 14.1421 between its ends at 45
// degrees. Its probed length of 20.142136 is that plus the 6 mm width. The side of (sqrt 0.5, sqrt
// 0.5) is (-sqrt 0.5, sqrt 0.5), which is the slot_normal checked below.
TEST(InspectPlanner, SlotsBossesAndFacedAreas)
{
    auto p = tpl_new(2);
    auto r = tpl_run(p.get(), R"([{"op":"slot","x0":10,"y0":10,"x1":20,"y1":20,"width":"6 H7","depth":4},
        {"op":"contour","shape":"circle","cx":25,"cy":20,"d":12,"side":"outside","depth":6,"tool":"flat 6"},
        {"op":"face","x0":-10,"y0":-10,"x1":20,"y1":12,"depth":0.5},
        {"op":"contour","shape":"rect","x0":0,"y0":0,"x1":5,"y1":5,"side":"on","depth":3},
        {"op":"thread","points":[[1,1]]},{"op":"finish3d"},{"op":"perlage"}])");
    ASSERT_EQ(r.ok, 1) << r.msg;
    ASSERT_EQ(p->n_items, 7);
    const inspect_item_t &slot = p->items[0];
    EXPECT_STREQ(slot.what, "slot 6 wide, 14.1421 long");
    // "6 H7" splits into a nominal of 6 and the fit H7, whose upper limit here is +0.012 mm.
    EXPECT_STREQ(tpl_check(slot, "width")->fit, "H7");
    EXPECT_NEAR(tpl_check(slot, "width")->tol_upper, 0.012, 1e-9);
    // The probe measures across the slot ("axes" "y") in a frame turned 45 degrees to the slot's
    // line.
    EXPECT_NE(tpl_cycle(*p, slot.main_cycle).find("\"axes\":\"y\",\"angle_deg\":45.000000000,"), std::string::npos);
    EXPECT_NE(tpl_cycle(*p, slot.main_cycle).find("\"size\":[20.142136,6.000000]"), std::string::npos);
    EXPECT_NEAR(slot.slot_normal[0], -std::sqrt(0.5), 1e-12);
    EXPECT_NE(tpl_check(slot, "depth"), nullptr);
    // The blank stands round the boss: the ring the tool cut beside it is the room to come down.
    const inspect_item_t &boss = p->items[1];
    // The boss's cycle z of -14 follows the same rule as the pocket: -10 - 6/2 - 1 for its depth
    // of 6 and the 2 mm ball. The kerf of 6 is the flat 6 tool's diameter.
    EXPECT_EQ(boss.kind, 3);
    EXPECT_NE(tpl_cycle(*p, boss.main_cycle).find("{\"cycle\":\"boss\",\"center\":[125.000000,70.000000],\"d\":12.000000,"
                                                  "\"points\":4,\"z\":-14.000000,\"kerf\":6.000000,"),
              std::string::npos)
        << tpl_cycle(*p, boss.main_cycle);
    // A boss has no depth check, unlike the pocket and the slot.
    EXPECT_EQ(tpl_check(boss, "depth"), nullptr);
    const inspect_item_t &face = p->items[2];
    // The face runs x -10..20 and y -10..12, and within the blank's 0..50 x 0..40 that leaves x
    // 0..20 and y 0..12. Its centre is therefore (10, 6), not the (5, 1) of the unclipped
    // rectangle.
    EXPECT_DOUBLE_EQ(face.centre[0], 10);
    EXPECT_DOUBLE_EQ(face.centre[1], 6);
    // A faced area gets only a depth check.
    EXPECT_EQ(tpl_names(face), "depth");
    // Items 3 to 6 are refusals, one item for each feature in order: a contour on the line, a
    // thread, a 3D finish and perlage.
    EXPECT_STREQ(p->items[3].why, "a contour on the line: no face of the part to touch");
    EXPECT_NE(std::string(p->items[4].why).find("a thread's pitch diameter is under its crests"), std::string::npos);
    EXPECT_EQ(std::string(p->items[5].why).rfind("3D surfaces: not measured yet", 0), 0u);
    EXPECT_STREQ(p->items[6].why, "not measured");
}

// Each of these class strings is refused with the same message: a wrong case in either letter, too
// many letters, an unknown letter, or an empty string.
TEST(InspectPlanner, ToleranceClass)
{
    const char *bore = R"([{"op":"bore","points":[[20,20]],"d":10,"depth":8}])";
    for (const char *cls : {"fk", "mKK", "q", "Lf", ""}) {
        auto p = tpl_new(3);
        std::string opt = std::string("{\"tol\":{\"class\":\"") + cls + "\"}}";
        auto r = tpl_run(p.get(), bore, opt.c_str());
        EXPECT_EQ(r.ok, 0) << cls;
        EXPECT_EQ(r.msg.rfind("tol.class: ISO 2768-1's class - f (fine, the default)", 0), 0u) << cls << ": " << r.msg;
    }
    auto p = tpl_new(3);
    // "cL" sets both letters: c for sizes and L for form.
    ASSERT_EQ(tpl_run(p.get(), bore, R"({"tol":{"class":"cL"}})").ok, 1);
    EXPECT_EQ(p->class1, 'c');
    EXPECT_EQ(p->class2, 'L');
    // With a form class the bore is probed at 8 points instead of 4, and it gains circularity and
    // perpendicular checks.
    EXPECT_NE(tpl_cycle(*p, p->items[0].main_cycle).find("\"points\":8,"), std::string::npos);
    EXPECT_NE(tpl_check(p->items[0], "circularity"), nullptr);
    EXPECT_NE(tpl_check(p->items[0], "perpendicular"), nullptr);
    auto q = tpl_new(3);
    // A size tolerance given alone leaves the class at its default f with no second letter.
    ASSERT_EQ(tpl_run(q.get(), bore, R"({"tol":{"size":0.02}})").ok, 1);
    EXPECT_EQ(q->class1, 'f');
    EXPECT_EQ(q->class2, 0);
    // So the bore keeps 4 points and has no form checks, and its diameter takes the given 0.02
    // with given set.
    EXPECT_NE(tpl_cycle(*q, q->items[0].main_cycle).find("\"points\":4,"), std::string::npos);
    EXPECT_EQ(tpl_check(q->items[0], "circularity"), nullptr);
    EXPECT_DOUBLE_EQ(tpl_check(q->items[0], "diameter")->tol, 0.02);
    EXPECT_TRUE(tpl_check(q->items[0], "diameter")->given);
}

// The ream at (10.005, 9.995) lies within 0.0071 of the first drilled point, so it is taken as the
// same hole.
TEST(InspectPlanner, DrilledHoleWidenedLaterIsMeasuredThere)
{
    auto p = tpl_new(3);
    auto r = tpl_run(p.get(), R"([{"op":"drill","points":[[10,10],[20,10]],"depth":8,"tool":"flat 5"},
        {"op":"ream","points":[[10.005,9.995]],"d":"6 H7","depth":8}])");
    ASSERT_EQ(r.ok, 1) << r.msg;
    // The drill's two points give two items and the ream's one point gives a third: three in all.
    ASSERT_EQ(p->n_items, 3);
    EXPECT_STREQ(p->items[0].why, "widened by feature 2 after it (ream): measured there");
    // The first drilled hole is refused and gets no cycle. It is measured only through the ream's
    // item.
    EXPECT_EQ(p->items[0].main_cycle, -1);
    EXPECT_STREQ(p->items[1].why, "");
    // The untouched second hole keeps its drilled size, d 5 from the flat 5 tool.
    EXPECT_STREQ(p->items[1].what, "hole d 5 at 20, 10");
    EXPECT_EQ(p->items[2].hole, 1);
    EXPECT_GE(p->items[2].main_cycle, 0);
    // The ream's item takes the H7 fit from its "6 H7" diameter.
    EXPECT_STREQ(tpl_check(p->items[2], "diameter")->fit, "H7");
}

TEST(InspectPlanner, FloorPiercedByDeeperHoleKeepsItsDepthWithTheReason)
{
    // A 5 mm drill reaches 0.3 + 2.5 round its point: just inside, then just outside the floor's touch.
    struct {
        double dx;
        bool pierced;
    } cases[] = {{2.79, true}, {2.81, false}};
    for (auto &c : cases) {
        auto p = tpl_new(3);
        std::string f = R"([{"op":"pocket","shape":"rect","x0":10,"y0":10,"x1":30,"y1":30,"depth":5},
            {"op":"drill","points":[[)" + std::to_string(20 + c.dx) + R"(,20]],"depth":10,"tool":"flat 5"}])";
        // The drill goes 10 deep, below the pocket's floor at 5.
        ASSERT_EQ(tpl_run(p.get(), f).ok, 1);
        const inspect_check_t *depth = tpl_check(p->items[0], "depth");
        // The depth check stays in both cases. Only its floor cycle is dropped, and the reason is
        // attached to the check itself.
        ASSERT_NE(depth, nullptr) << c.dx;
        EXPECT_EQ(p->items[0].floor_cycle >= 0, !c.pierced) << c.dx;
        // why is nullptr when there is nothing to say, and it is mapped to "" so that STREQ can
        // compare the two cases alike.
        EXPECT_STREQ(depth->why ? depth->why : "",
                     c.pierced ? "a deeper feature goes through its floor where the probe would touch it: not measured" : "")
            << c.dx;
    }
}

TEST(InspectPlanner, TopReferenceWhereNoFeatureReaches)
{
    // The inset is max(1 + 3, 3) = 4: the corners are (4, 4), (46, 4), (4, 36), (46, 36).
    struct {
        const char *features;
        double x, y;
    } cases[] = {
        {R"([{"op":"pocket","shape":"rect","x0":20,"y0":15,"x1":30,"y1":25,"depth":5}])", 4, 4},
        {R"([{"op":"pocket","shape":"rect","x0":0,"y0":0,"x1":10,"y1":10,"depth":5}])", 46, 4},
    };
    for (auto &c : cases) {
        auto p = tpl_new(3);
        ASSERT_EQ(tpl_run(p.get(), c.features).ok, 1);
        // top_at is in program coordinates. The cycle below adds the origin (100, 50) to get the
        // machine point.
        EXPECT_DOUBLE_EQ(p->top_at[0], c.x);
        EXPECT_DOUBLE_EQ(p->top_at[1], c.y);
        char ref[200], head[100];
        snprintf(ref, sizeof ref, "depths from a touch on the top at X %.2f Y %.2f, where no feature reaches", c.x, c.y);
        EXPECT_STREQ(p->reference, ref);
        // surface_z is the blank's top as set up, top_z -10.
        snprintf(head, sizeof head, "{\"cycle\":\"surface\",\"at\":[%.6f,%.6f],\"surface_z\":-10.000000,", c.x + 100, c.y + 50);
        EXPECT_EQ(tpl_cycle(*p, p->top_cycle).rfind(head, 0), 0u) << tpl_cycle(*p, p->top_cycle);
    }
    // A 7 x 7 blank with a d 5 bore at its centre leaves no corner that no feature reaches, so
    // there is no top cycle, and depths fall back to the top as set up.
    auto small = tpl_new(3, 7, 7);
    ASSERT_EQ(tpl_run(small.get(), R"([{"op":"bore","points":[[3.5,3.5]],"d":5,"depth":4}])").ok, 1);
    EXPECT_EQ(small->top_cycle, -1);
    EXPECT_STREQ(small->reference, "no top left untouched to measure from: depths from the blank's top as set up");
}

TEST(InspectPlanner, FeaturesPastTheItemLimitStillBlockTheTop)
{
    std::string pts;
    // 120 drilled points spaced 0.05 apart along Y = 20, from X 20 to 25.95.
    for (int i = 0; i < 120; i++) pts += (i ? "," : "") + ("[" + std::to_string(20 + 0.05 * i) + ",20]");
    auto p = tpl_new(3);
    std::string f = R"([{"op":"drill","tool":"flat 5","depth":6,"points":[)" + pts +
                    R"(]},{"op":"pocket","shape":"rect","x0":0,"y0":0,"x1":10,"y1":10,"depth":5}])";
    ASSERT_EQ(tpl_run(p.get(), f).ok, 1);
    // The drill alone fills every item, so the pocket, feature 2, gets none.
    EXPECT_EQ(p->n_items, INSPECT_ITEMS);
    EXPECT_EQ(p->items[INSPECT_ITEMS - 1].feature, 1);
    // The pocket still pushes the top touch off (4, 4) to (46, 4), as in
    // TopReferenceWhereNoFeatureReaches, even though it has no item.
    EXPECT_DOUBLE_EQ(p->top_at[0], 46);
    EXPECT_DOUBLE_EQ(p->top_at[1], 4);
}

TEST(InspectPlanner, ChamferTouches)
{
    // A 90-degree bit and a 1 mm ball; the blank 100 x 80 unless the chamfer runs round it.
    struct {
        const char *features;
        double bx, by;
        const char *why;
        double ex, ey, nx, ny;
    } cases[] = {
        {R"([{"op":"pocket","shape":"rect","x0":10,"y0":10,"x1":50,"y1":30,"depth":5},
             {"op":"chamfer","shape":"rect","x0":10,"y0":10,"x1":50,"y1":30,"width":0.35,"tool":"v 6 90"}])",
         100, 80, "", 30, 10, 0, -1},
        {R"([{"op":"pocket","shape":"rect","x0":10,"y0":10,"x1":50,"y1":30,"depth":5},
             {"op":"chamfer","shape":"rect","x0":10,"y0":10,"x1":50,"y1":30,"width":0.3,"tool":"v 6 90"}])",
         100, 80, "a chamfer 0.3 wide: too narrow for a 1 mm ball", 0, 0, 0, 0},
        {R"([{"op":"pocket","shape":"rect","x0":10,"y0":10,"x1":40,"y1":60,"depth":5},
             {"op":"chamfer","shape":"rect","x0":10,"y0":10,"x1":40,"y1":60,"width":1,"tool":"v 6 90"}])",
         100, 80, "", 10, 35, -1, 0},
        {R"([{"op":"bore","points":[[70,20]],"d":8,"depth":5},
             {"op":"chamfer","shape":"rect","x0":0,"y0":0,"x1":30,"y1":50,"width":1,"tool":"v 6 90"}])",
         30, 50, "", 15, 0, 0, 1},
        {R"([{"op":"drill","points":[[70,20]],"tool":"flat 8","depth":5},
             {"op":"chamfer","shape":"circle","cx":70,"cy":20,"d":8,"width":1,"tool":"v 6 90"}])",
         100, 80, "", 74, 20, 1, 0},
        {R"([{"op":"drill","points":[[70,20]],"tool":"flat 6","depth":5},
             {"op":"chamfer","shape":"circle","cx":70,"cy":20,"d":8,"width":1,"tool":"v 6 90"}])",
         100, 80,
         "a chamfer whose material side the job does not say (no pocket, contour or hole with this outline, nor the "
         "blank's edge): not measured",
         0, 0, 0, 0},
    };
    for (auto &c : cases) {
        auto p = tpl_new(1, c.bx, c.by);
        ASSERT_EQ(tpl_run(p.get(), c.features).ok, 1) << c.features;
        // The pocket or hole is item 0, so the chamfer is item 1.
        const inspect_item_t &ch = p->items[1];
        EXPECT_STREQ(ch.why, c.why) << c.features;
        // A refused chamfer has no checks and no first touch cycle.
        if (c.why[0]) {
            EXPECT_EQ(ch.n_checks, 0);
            EXPECT_EQ(ch.touch_cycle[0], -1);
            continue;
        }
        // kind 6 marks a chamfer item.
        EXPECT_EQ(ch.kind, 6);
        EXPECT_DOUBLE_EQ(ch.edge[0], c.ex) << c.features;
        EXPECT_DOUBLE_EQ(ch.edge[1], c.ey) << c.features;
        EXPECT_DOUBLE_EQ(ch.normal[0], c.nx) << c.features;
        EXPECT_DOUBLE_EQ(ch.normal[1], c.ny) << c.features;
        EXPECT_EQ(tpl_names(ch), "chamfer_width chamfer_depth chamfer_angle");
        EXPECT_DOUBLE_EQ(tpl_check(ch, "chamfer_angle")->nominal, 45);
        EXPECT_DOUBLE_EQ(tpl_check(ch, "chamfer_angle")->tol, 1);   // the shorter leg up to 10 mm
        // The first touch: the ball's centre 0.3 W - r sin 45 into the material, on the face.
        double W = tpl_check(ch, "chamfer_width")->nominal, a = 0.3 * W - 0.5 * std::sqrt(0.5);
        // The top -10, less the face's drop 0.7 W at 0.3 W from the edge, plus r sin 45 - r. For W
        // = 0.35 that is -10 - 0.245 + 0.35355 - 0.5 = -10.39145.
        double z = -10 + 0.3 * W - W + 0.5 * std::sqrt(0.5) - 0.5;
        char head[120];
        snprintf(head, sizeof head, "{\"cycle\":\"surface\",\"at\":[%.6f,%.6f],\"surface_z\":%.6f,", c.ex + a * c.nx + 100,
                 c.ey + a * c.ny + 50, z);
        EXPECT_NEAR(ch.touch_off[0], a, 1e-12);
        EXPECT_EQ(tpl_cycle(*p, ch.touch_cycle[0]).rfind(head, 0), 0u) << tpl_cycle(*p, ch.touch_cycle[0]);
        // A chamfer needs a second touch as well as the first.
        EXPECT_GE(ch.touch_cycle[1], 0);
    }
}

TEST(InspectPlanner, VGrooveSections)
{
    struct {
        const char *feature;
        // The groove's item is items[1], after the bore.
        const char *what;   // the first item's
        // The count of items the groove gives. 0 means a single refused item, and a negative value
        // is an upper bound on the count.
        int sections;
        const char *why;
    } cases[] = {
        {R"({"op":"engrave","svg_path":"M 5 20 L 45 20","depth":3,"tool":"v 6 90"})", "V groove 6.00 wide, 3.00 deep", 1, ""},
        {R"({"op":"engrave","svg_path":"M 5 20 L 45 20 M 5 21 L 45 21","depth":3,"tool":"v 6 90"})", "engrave", 0,
         "nowhere straight and clear of the rest for a 1 mm ball (1.91 mm wide at the least, 3.5 long): not measured"},
        {R"({"op":"vcarve","shape":"rect","x0":20,"y0":5,"x1":30,"y1":65,"depth":5,"tool":"v 12 90"})",
         "V groove 10.00 wide, 5.00 deep", -2, ""},
        {R"({"op":"engrave","svg_path":"M 5 20 L 45 20","depth":1,"tool":"flat 2"})", "engrave", 0,
         "engraved with an end mill: its groove's walls are upright - not measured yet"},
    };
    for (auto &c : cases) {
        auto p = tpl_new(1, 100, 80);
        // The bore goes first, so a plan whose groove is refused still has one measurable item and
        // returns ok. With nothing measurable, inspect_plan fails with "nothing to measure".
        std::string f = std::string("[{\"op\":\"bore\",\"points\":[[80,60]],\"d\":8,\"depth\":5},") + c.feature + "]";
        ASSERT_EQ(tpl_run(p.get(), f).ok, 1) << c.feature;
        ASSERT_GE(p->n_items, 2);
        const inspect_item_t &g = p->items[1];
        EXPECT_STREQ(g.what, c.what) << c.feature;
        EXPECT_STREQ(g.why, c.why) << c.feature;
        // Items after the bore, that is the groove's sections.
        int n = p->n_items - 1;
        if (c.sections >= 0) EXPECT_EQ(n, c.sections ? c.sections : 1) << c.feature;
        else EXPECT_LE(n, -c.sections) << c.feature;
        if (c.why[0]) continue;
        EXPECT_EQ(g.kind, 7);
        // hole holds 1 on the first section's item.
        EXPECT_EQ(g.hole, 1);
        EXPECT_EQ(tpl_names(g), "groove_width groove_depth groove_angle groove_offset");
        // Four touches across the groove, two on each flank.
        for (int i = 0; i < 4; i++) EXPECT_GE(g.touch_cycle[i], 0);
        // The third touch mirrors the first about the groove's middle line.
        EXPECT_DOUBLE_EQ(g.touch_off[2], -g.touch_off[0]);
        // The engraved line runs along X, so its normal is in Y. The carved rectangle's long sides
        // run along Y, so its normal is in X.
        EXPECT_NEAR(std::fabs(g.normal[strstr(c.feature, "vcarve") ? 0 : 1]), 1, 1e-9) << "across the groove";
    }
    // The carved rectangle's section lies on its middle line.
    auto p = tpl_new(1, 100, 80);
    ASSERT_EQ(tpl_run(p.get(), std::string("[") + cases[2].feature + "]").ok, 1);
    // x 20..30 has its middle at 25. The 0.02 allows for the section being placed on a sampled
    // line.
    EXPECT_NEAR(p->items[0].edge[0], 25, 0.02);
}

TEST(InspectPlanner, RayOutOfASquare)
{
    // A closed 10 x 10 square from (0, 0), ray-cast from its centre.
    cam_paths_t sq;
    cam_paths_init(&sq);
    cam_path_t *path = cam_paths_add(&sq);
    cam_path_init(path);
    for (auto &v : {std::pair{0, 0}, {10, 0}, {10, 10}, {0, 10}}) cam_path_add(path, v.first, v.second, 0);
    path->closed = 1;
    const double c[2] = {5, 5}, px[2] = {1, 0}, diag[2] = {std::sqrt(0.5), std::sqrt(0.5)};
    // Along +X from (5, 5), the wall at x 10 is 5 away.
    EXPECT_NEAR(inspect_in::ray_out(&sq, c, px, 20), 5, 1e-5);
    // Along the diagonal, the corner (10, 10) is 5 * sqrt 2 away.
    EXPECT_NEAR(inspect_in::ray_out(&sq, c, diag, 20), 5 * std::sqrt(2.0), 1e-5);
    // The last argument caps the distance: with 3 the wall at 5 is never reached, and exactly 3
    // comes back.
    EXPECT_DOUBLE_EQ(inspect_in::ray_out(&sq, c, px, 3), 3);
    cam_paths_free(&sq);
}

// Each case holds one fault or more, and the expected message is the first one reported: the cases
// pin the order of the checks.
TEST(InspectPlanner, FailuresInTheirOrder)
{
    struct {
        const char *features, *options;
        double ball;
        const char *msg;
    } cases[] = {
        {R"({"op":"pocket"})", "{}", 3, "no features: the job's features (as program_generate took them) say what to measure"},
        {"[]", R"({"tol":{"class":"x"}})", 0, "tol.class: "},
        {"[]", "{}", 3, "no features: "},
        {R"([{"op":"bore","points":[[5,5]],"d":8,"depth":5}])", "{}", 0, "no probe ball"},
        {R"([{"op":"pocket","shape":"rect","x0":0,"y0":0,"x1":9,"y1":9,"depth":2}])", "{}", 3,
         "nothing to measure: 2 mm deep: too shallow for a 3 mm ball (2.1 mm at least)"},
        {R"([{"op":"bore","points":[[5,5]],"d":8,"depth":5}])", R"({"features":[]})", 3, "nothing to measure: no feature chosen"},
        {R"([{"op":"drill","depth":5}])", "{}", 3, "nothing to measure: no holes in it"},
    };
    for (auto &c : cases) {
        auto p = tpl_new(c.ball);
        auto r = tpl_run(p.get(), c.features, c.options);
        EXPECT_EQ(r.ok, 0) << c.features;
        EXPECT_EQ(r.msg.rfind(c.msg, 0), 0u) << r.msg;
    }
    // Only the chosen features get items.
    auto p = tpl_new(3);
    ASSERT_EQ(tpl_run(p.get(), R"([{"op":"bore","points":[[5,5]],"d":8,"depth":5},{"op":"bore","points":[[25,5]],"d":8,"depth":5}])",
                      R"({"features":[2]})")
                  .ok,
              1);
    ASSERT_EQ(p->n_items, 1);
    EXPECT_EQ(p->items[0].feature, 2);
}

// Every malformed feature is refused or skipped without failing the plan. The last bore is valid
// and keeps ok at 1.
TEST(InspectPlanner, WrongShapesAndSizesStayWithinTheLimits)
{
    // Members of the wrong types, points that are not pairs, and far too many features.
    auto p = tpl_new(3);
    auto r = tpl_run(p.get(), R"([{"op":7,"depth":"x"},{"op":"bore","points":[5,[1],[1,"a"],null,[20,20]],"d":"junk","depth":8},
        {"op":"pocket","shape":"circle","cx":"a","d":[],"depth":{}},{"op":"slot","width":-3,"depth":8},
        {"op":"chamfer","shape":"circle","width":"wide"},{"op":"engrave","text":5,"depth":1,"tool":"v 6 90"},
        {"op":"vcarve","shape":"rect","x0":0,"y0":0,"x1":0,"y1":0,"tool":"v 6 90"},
        {"op":"face","x0":1e300,"x1":-1e300,"depth":1},{"op":"bore","points":[[20,20]],"d":10,"depth":8}])");
    EXPECT_EQ(r.ok, 1) << r.msg;
    EXPECT_LE(p->n_items, INSPECT_ITEMS);
    std::string many = "[";
    // 10000 identical pockets, far past every limit.
    for (int i = 0; i < 10000; i++)
        many += std::string(i ? "," : "") + R"({"op":"pocket","shape":"rect","x0":1,"y0":1,"x1":11,"y1":11,"depth":6,"tool":"flat 2"})";
    many += "]";
    auto q = tpl_new(3);
    // Class mK adds form checks, so each pocket uses more cycles, and the cycle array fills up as
    // well.
    ASSERT_EQ(tpl_run(q.get(), many, R"({"tol":{"class":"mK"}})").ok, 1);
    EXPECT_EQ(q->n_items, INSPECT_ITEMS);
    // Items and cycles each stop exactly at their limits instead of overflowing.
    EXPECT_EQ(q->n_cycles, INSPECT_CYCLES);
    for (int i = 0; i < q->n_items; i++) EXPECT_LE(q->items[i].n_checks, INSPECT_CHECKS);
}
