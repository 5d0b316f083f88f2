// The inspection's results: the twin's height grid, the ball dropped onto the stock, checks
// predicted on an analytic block, a whole plan run through the tests' prober and taken back, the
// verdicts with the grid rule, and the result JSON against a checked-in text.
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/json.h"
#include "inspect/inspect_int.h"
#include "inspect/probe.h"
#include "plan_ptr.h"
#include "probe_sim.h"

namespace {

// A block 20 high with a 20 x 15 x 5 pocket (program x 10..30, y 8..23), its rim chamfered 1 mm
// at 45 degrees, its floor optionally tilted; heights sampled at cell centres as the twin does.
struct ires_twin {
    // Edge of the square cells the heights are snapped to, and the tolerance the predictions are
    // held to.
    double cell;
    double tilt;   // the floor's rise over the pocket's X
    // Counts ires_top calls. Nothing here reads it.
    int calls;
};

// Heights from the block's bottom: the top at 20, the pocket's floor at 15 plus the tilt's ramp,
// and within 1 mm outside the rim the chamfer's 19 + e. At (9.5, 15): qx = 0.5, qy < 0, e = 0.5,
// so the height is 19.5.
double ires_height(const ires_twin *t, double x, double y)
{
    // qx and qy are positive outside the pocket in that axis and negative inside it.
    double qx = std::fmax(10 - x, x - 30), qy = std::fmax(8 - y, y - 23);
    if (qx < 0 && qy < 0) return 15 + t->tilt * (x - 10) / 20;
    // e is the distance from the pocket's rectangle, 0 along one side and diagonal past its
    // corners.
    double e = std::hypot(std::fmax(qx, 0), std::fmax(qy, 0));
    return e < 1 ? 19 + e : 20;
}

// The top callback the predictions use. It snaps the point to the nearest multiple of the cell,
// reports that centre when asked, and samples the height there.
double ires_top(void *ctx, double *centre, double x, double y)
{
    auto *t = (ires_twin *)ctx;
    t->calls++;
    double cx = std::round(x / t->cell) * t->cell, cy = std::round(y / t->cell) * t->cell;
    if (centre) centre[0] = cx, centre[1] = cy;
    return ires_height(t, cx, cy);
}

// A 50 x 40 x 20 blank, its top at machine Z -10, the program's zero at machine (100, 50).
plan_ptr ires_plan(const char *features, double ball_d, const char *options = "{}")
{
    // The same 50 x 40 x 20 blank as the planner tests, but the plan is made here and must
    // succeed.
    plan_ptr p(new inspect_plan_t{});
    p->origin[0] = 100;
    p->origin[1] = 50;
    p->top_z = -10;
    p->safe_z = 0;
    p->blank[2] = 50;
    p->blank[3] = 40;
    p->height = 20;
    p->ball_d = ball_d;
    p->job_tool_d = 6;
    snprintf(p->probe_json, sizeof p->probe_json, "{\"d\":%g}", ball_d);
    char err[200] = "", msg[400] = "";
    json_node *f = json_parse(features, err, sizeof err);
    json_node *o = json_parse(options, err, sizeof err);
    EXPECT_EQ(inspect_plan(p.get(), f, o, msg, sizeof msg), 1) << msg;
    json_free(f);
    json_free(o);
    return p;
}

// The report as text, or "" when inspect_report wrote nothing.
std::string ires_report(const inspect_plan_t *p)
{
    jb_buf b = {};
    inspect_report(p, &b);
    std::string s = b.text ? b.text : "";
    jb_free(&b);
    return s;
}

// Class f with form class K, so the pocket gets form checks such as flatness.
const char ires_form[] = R"({"tol":{"class":"fK"}})";
// The pocket matches ires_height's: x 10..30, y 8..23 and 5 deep from the top at 20.
const char ires_pocket[] = R"([{"op":"pocket","shape":"rect","x0":10,"y0":8,"x1":30,"y1":23,"depth":5,"tool":"flat 4"}])";

inspect_check_t *ires_check(inspect_plan_t *p, const char *name)
{
    // A static stand-by that is reset on each miss and filled with NaN measures. After a failure
    // is recorded the caller can still read fields, which reads as not a number instead of
    // crashing.
    static inspect_check_t none;
    none = {};
    snprintf(none.name, sizeof none.name, "missing");
    none.measured = none.predicted = NAN;
    for (int i = 0; i < p->n_items; i++)
        for (int k = 0; k < p->items[i].n_checks; k++)
            if (!strcmp(p->items[i].checks[k].name, name)) return &p->items[i].checks[k];
    ADD_FAILURE() << "no check " << name << " in " << ires_report(p);
    return &none;
}


} // namespace

TEST(InspectResult, GridTopAndBallDrop)
{
    char err[200];
    // Cell centres are at x 10 and 10.5, with the second height null.
    json_node *g = json_parse(R"({"x0":10,"y0":0,"cell":0.5,"nx":2,"ny":1,"z":[7,null]})", err, sizeof err);
    inspect_grid_t grid;
    ASSERT_TRUE(inspect_grid_of(g, &grid));
    double c[2];
    // 9.75 is the first cell's lower face, 10 - 0.5 / 2, so it still falls in it.
    EXPECT_EQ(inspect_grid_top(&grid, c, 9.75, 0), 7);
    EXPECT_EQ(c[0], 10);
    EXPECT_EQ(c[1], 0);
    // Just past the grid's edge the result is -HUGE_VAL, and both centre coordinates become NaN.
    EXPECT_EQ(inspect_grid_top(&grid, c, 9.74, 0), -HUGE_VAL);
    EXPECT_TRUE(std::isnan(c[0]) && std::isnan(c[1]));
    // A null height also gives -HUGE_VAL, but the centre is still reported.
    EXPECT_EQ(inspect_grid_top(&grid, c, 10.5, 0), -HUGE_VAL) << "a null height";
    EXPECT_EQ(c[0], 10.5);
    // Cell size 0, zero columns, and z as an object rather than an array are each refused.
    for (const char *bad : {R"({"cell":0,"nx":1,"ny":1,"z":[]})", R"({"cell":1,"nx":0,"ny":1,"z":[]})",
                            R"({"cell":1,"nx":1,"ny":1,"z":{}})"}) {
        json_node *b = json_parse(bad, err, sizeof err);
        EXPECT_FALSE(inspect_grid_of(b, &grid)) << bad;
        json_free(b);
    }
    json_free(g);

    // A plateau at 7 for x < 10, a step 5 mm up beyond it.
    struct step_t {
        // Snaps to 0.1 cells like the twin. The step's edge is the face of the last low cell,
        // centre 9.9, at 9.95.
        static double top(void *, double *centre, double x, double y)
        {
            double cx = std::round(x / 0.1) * 0.1, cy = std::round(y / 0.1) * 0.1;
            if (centre) centre[0] = cx, centre[1] = cy;
            return cx < 10 - 1e-9 ? 7 : 12;
        }
    };
    inspect_in::twin_t tw = {step_t::top, nullptr, 0.1, nullptr};
    // Far from the step, the ball of radius 1.5 sits on the plateau: its centre is 7 + 1.5 = 8.5.
    EXPECT_NEAR(inspect_in::ball_drop(&tw, 5, 5, 1.5), 8.5, 1e-9);
    // Centre 1 mm left of the step's edge (at 9.95, the last low cell's face): it rests on the
    // edge, sqrt(1.5^2 - (1 - 0.05)^2) above the step's top.
    double z = inspect_in::ball_drop(&tw, 9, 5, 1.5);
    // sqrt(2.25 - 0.9025) = 1.1608, so the centre is at 13.1608.
    EXPECT_NEAR(z, 12 + std::sqrt(1.5 * 1.5 - 0.95 * 0.95), 1e-9);
}

TEST(InspectResult, PredictsPocketFloorAndChamfer)
{
    const char *features = R"([{"op":"pocket","shape":"rect","x0":10,"y0":8,"x1":30,"y1":23,"depth":5,"tool":"flat 4"},
        {"op":"chamfer","shape":"rect","x0":10,"y0":8,"x1":30,"y1":23,"width":1,"tool":"v 6 90"}])";
    // Each prediction must hold to within the cell, so the finer grid tightens every bound.
    for (double cell : {0.05, 0.02}) {
        plan_ptr p = ires_plan(features, 1, ires_form);
        ires_twin tw = {cell, 0, 0};
        inspect_predict(p.get(), ires_top, &tw, cell);
        SCOPED_TRACE(cell);
        // The top at 20 is the block's own height, not the machine's -10.
        EXPECT_EQ(p->top_predicted, 20);
        EXPECT_NEAR(ires_check(p.get(), "size_x")->predicted, 20, cell + 1e-9);
        EXPECT_NEAR(ires_check(p.get(), "size_y")->predicted, 15, cell + 1e-9);
        EXPECT_NEAR(ires_check(p.get(), "center_x")->predicted, 20, cell / 2);
        EXPECT_NEAR(ires_check(p.get(), "center_y")->predicted, 15.5, cell / 2);
        // Depth is 20 - 15 exactly, since both sample flat cells.
        EXPECT_EQ(ires_check(p.get(), "depth")->predicted, 5);
        EXPECT_NEAR(ires_check(p.get(), "flatness")->predicted, 0, 1e-9);
        EXPECT_NEAR(ires_check(p.get(), "chamfer_width")->predicted, 1, cell);
        EXPECT_NEAR(ires_check(p.get(), "chamfer_angle")->predicted, 45, 1);
    }
    // The floor rises 0.1 over the pocket's 20 mm.
    plan_ptr tilted = ires_plan(features, 1, ires_form);
    ires_twin tw = {0.05, 0.1, 0};
    inspect_predict(tilted.get(), ires_top, &tw, 0.05);
    EXPECT_NEAR(ires_check(tilted.get(), "flatness")->predicted, 0, 0.05) << "a plane fits the tilt away";

    // Nothing without a top callback or a cell size.
    plan_ptr none = ires_plan(features, 1, ires_form);
    // Each call alone leaves predictions untouched, so size_x stays NaN from planning.
    inspect_predict(none.get(), nullptr, &tw, 0.05);
    inspect_predict(none.get(), ires_top, &tw, 0);
    EXPECT_TRUE(std::isnan(ires_check(none.get(), "size_x")->predicted));
}

TEST(InspectResult, GrooveFromFourTouches)
{
    // A 90-degree groove 4 wide and 2 deep centred on the line, flanks touched at +-0.8 and +-1.4,
    // the ball's centre r * sqrt(2) above each flank.
    inspect_item_t it = {};
    // With r = 0.5 and T = 10, the touch at 0.8 gives z = 10 - 2 + 0.8 + 0.70711 = 9.50711.
    double off[4] = {0.8, 1.4, -0.8, -1.4}, z[4], r = 0.5, T = 10, out[4];
    for (int j = 0; j < 4; j++) {
        it.touch_off[j] = off[j];
        z[j] = T - 2 + std::fabs(off[j]) + r * std::sqrt(2.0);
    }
    ASSERT_TRUE(inspect_in::groove_of(&it, z, r, T, out));
    EXPECT_NEAR(out[0], 4, 1e-9);
    EXPECT_NEAR(out[1], 2, 1e-9);
    EXPECT_NEAR(out[2], 90, 1e-9);
    EXPECT_NEAR(out[3], 0, 1e-9);
    // Two touches on one flank at one height mean a flat flank, from which no angle follows.
    z[1] = z[0];
    EXPECT_FALSE(inspect_in::groove_of(&it, z, r, T, out)) << "a flat flank";
    // On failure, the outputs are set to NaN.
    EXPECT_TRUE(std::isnan(out[0]));
}

TEST(InspectResult, WholePlanThroughTheProber)
{
    // A 2 mm ball, so the simulated ball radius below is 1.
    plan_ptr p = ires_plan(ires_pocket, 2);
    ASSERT_GE(p->n_cycles, 3);
    // Each cycle's program and reports on its own: the top and the walls against the pocket,
    // the floor against a block whose top is the floor.
    psim_shape pocket = {};
    pocket.kind = PSIM_POCKET;
    // The pocket's machine centre is (120, 65.5) and its half sizes are 10 and 7.5, from the 20 x
    // 15 pocket.
    pocket.cx = 120, pocket.cy = 65.5, pocket.hw = 10, pocket.hh = 7.5, pocket.top = -10, pocket.ball_r = 1;
    psim_shape floor = pocket;
    floor.kind = PSIM_BLOCK;
    // The floor lies 5 below the top at -10.
    floor.top = -15;
    const inspect_item_t &it = p->items[0];
    std::string all;
    std::vector<probe_prb_t> reports;
    for (int i = 0; i < p->n_cycles; i++) {
        char err[200], msg[300] = "";
        json_node *root = json_parse(p->cycles[i], err, sizeof err);
        probe_job_t job;
        ASSERT_EQ(probe_job_read(root, &job, msg, sizeof msg), 1) << msg;
        json_free(root);
        jb_buf prog = {};
        ASSERT_EQ(probe_program(&job, &prog, nullptr, msg, sizeof msg), 1) << msg;
        all += prog.text;
        // The floor cycle is run against the block whose top is the floor, and every other cycle
        // against the pocket.
        std::vector<probe_prb_t> r = psim_run(i == it.floor_cycle ? floor : pocket, prog.text);
        reports.insert(reports.end(), r.begin(), r.end());
        jb_free(&prog);
    }
    jb_buf prog = {};
    char msg[400] = "";
    // With a program buffer and no reports, inspect_cycles writes every cycle's program. It must
    // equal the cycles programmed one by one and joined in order.
    ASSERT_EQ(inspect_cycles(p.get(), &prog, nullptr, 0, msg, sizeof msg), 1) << msg;
    EXPECT_EQ(prog.text, all);
    jb_free(&prog);

    // With reports and no program buffer, the same call takes the results back into the checks.
    ASSERT_EQ(inspect_cycles(p.get(), nullptr, reports.data(), (int)reports.size(), msg, sizeof msg), 1) << msg;
    EXPECT_NEAR(ires_check(p.get(), "size_x")->measured, 20, 0.01);
    EXPECT_NEAR(ires_check(p.get(), "size_y")->measured, 15, 0.01);
    EXPECT_NEAR(ires_check(p.get(), "center_x")->measured, 20, 0.01);
    EXPECT_NEAR(ires_check(p.get(), "center_y")->measured, 15.5, 0.01);
    EXPECT_NEAR(p->top_measured, -10, 0.01);
    for (int k = 0; k < it.n_checks; k++) EXPECT_TRUE(std::isfinite(it.checks[k].measured)) << it.checks[k].name;
    std::string rep = ires_report(p.get());
    char want[100];
    // Every check of the pocket is counted and judged ok, and none is out or not measured.
    snprintf(want, sizeof want, "\"summary\":{\"checks\":%d,\"ok\":%d,\"out\":0,\"not_measured\":0,", it.n_checks,
             it.n_checks);
    EXPECT_NE(rep.find(want), std::string::npos) << rep;

    plan_ptr short_of = ires_plan(ires_pocket, 2);
    // Two reports short of what was asked, the call fails and names where the cycle stopped.
    EXPECT_EQ(inspect_cycles(short_of.get(), nullptr, reports.data(), (int)reports.size() - 2, msg, sizeof msg), 0);
    EXPECT_NE(strstr(msg, "the cycle stopped after"), nullptr) << msg;
    EXPECT_NEAR(ires_check(short_of.get(), "size_x")->measured, 20, 0.01) << "what was taken stays";

    // Bad cycles and bad results.
    free(short_of->cycles[0]);
    // A truncated JSON text in the first cycle.
    short_of->cycles[0] = strdup("{\"cycle\":");
    EXPECT_EQ(inspect_cycles(short_of.get(), nullptr, nullptr, 0, msg, sizeof msg), 0);
    // Cycles are numbered from 1 in the message.
    EXPECT_EQ(std::string(msg).rfind("cycle 1: ", 0), 0u) << msg;
    char err[200];
    json_node *strings = json_parse(R"({"result":{"center":["a","b"],"size":["20","15"]}})", err, sizeof err);
    // Strings where numbers belong leave the measures NaN, replacing the 20 taken before.
    inspect_take(short_of.get(), it.main_cycle, strings);
    EXPECT_TRUE(std::isnan(ires_check(short_of.get(), "size_x")->measured));
    inspect_check_t before = *ires_check(short_of.get(), "size_y");
    json_node *good = json_parse(R"({"result":{"center":[1,2],"size":[3,4]}})", err, sizeof err);
    // Cycle -1 and n_cycles are just outside the range, and a null result follows. None of them
    // may change a check, as the memcmp shows.
    for (int c : {-1, short_of->n_cycles}) inspect_take(short_of.get(), c, good);
    inspect_take(short_of.get(), it.main_cycle, nullptr);
    EXPECT_TRUE(std::isnan(ires_check(short_of.get(), "size_y")->measured));
    EXPECT_EQ(memcmp(&before, ires_check(short_of.get(), "size_y"), sizeof before), 0);
    json_free(strings);
    json_free(good);
}

TEST(InspectResult, VerdictsAndTheGridRule)
{
    plan_ptr p(new inspect_plan_t{});
    p->class1 = 'f';
    p->class2 = 'K';
    // No top cycle and no top measures, so only the item's check shows in the report.
    p->top_cycle = -1;
    p->top_measured = p->top_predicted = NAN;
    p->twin_cell = 0.05;
    p->n_items = 1;
    inspect_item_t &it = p->items[0];
    it.feature = 1;
    it.main_cycle = it.floor_cycle = it.form_cycle = -1;
    // The lean's height over its run. It scales a perpendicular's grid allowance by 8 / 3.7 =
    // 2.162.
    it.lean_dz = -3.7;
    it.lean_h = 8;
    struct {
        const char *name;
        int table;
        double nominal, tol, lower, upper, measured, cell;
        const char *verdict, *why;
    } cases[] = {
        {"size_x", INSPECT_LINEAR, 10, NAN, 0, 0.04, 10.02, 0, "not judged",
         "the twin's grid (0.050 mm, its simulation resolution - not the machine's) is coarser than a quarter of the "
         "fit's zone (0.0100 mm): not judged in the twin"},
        {"size_x", INSPECT_LINEAR, 10, NAN, 0, 0.04, 10.02, 0.008, "ok", nullptr},
        {"size_x", INSPECT_LINEAR, 10, NAN, 0, 0.04, 10.05, 0.008, "out", nullptr},
        {"perpendicular", INSPECT_PERPENDICULAR, 0, 0.2, NAN, NAN, 0.05, 0, "not judged",
         "the twin's grid (0.050 mm, its simulation resolution - not the machine's; 0.108 scaled to the wall's height) "
         "is coarser than a quarter of the tolerance (0.0500 mm): not judged in the twin"},
        {"flatness", INSPECT_STRAIGHT, 0, 0.01, NAN, NAN, 0.005, 0, "ok", nullptr},
        {"size_y", INSPECT_LINEAR, 2500, NAN, NAN, NAN, 2500.1, 0, "no tolerance", nullptr},
        {"size_y", INSPECT_LINEAR, 10, 0.1, NAN, NAN, NAN, 0, "not measured", nullptr},
    };
    for (auto &c : cases) {
        it.n_checks = 1;
        inspect_check_t &k = it.checks[0];
        k = {};
        snprintf(k.name, sizeof k.name, "%s", c.name);
        k.table = c.table;
        k.nominal = c.nominal;
        // Linear checks without a given tolerance take class f's value for their nominal.
        k.tol = c.table == INSPECT_LINEAR && !std::isfinite(c.tol) ? inspect_iso2768('f', INSPECT_LINEAR, c.nominal) : c.tol;
        // A fit's limits replace the single tolerance, so the report judges by the limits.
        if (std::isfinite(c.lower)) k.tol = NAN;
        k.tol_lower = c.lower, k.tol_upper = c.upper;
        snprintf(k.fit, sizeof k.fit, "%s", std::isfinite(c.lower) ? "H7" : "");
        k.measured = c.measured;
        k.predicted = k.length = NAN;
        k.twin_cell = c.cell;
        std::string rep = ires_report(p.get());
        std::string want = std::string("\"verdict\":\"") + c.verdict + "\"";
        if (c.why) want += std::string(",\"why\":\"") + c.why + "\"";
        EXPECT_NE(rep.find(want), std::string::npos) << c.name << " " << c.verdict << "\n" << rep;
        // The summary's not_judged and no_tolerance counts must be 1 exactly when this case's
        // verdict is the one counted.
        bool judged = strcmp(c.verdict, "not judged") != 0, tolerant = strcmp(c.verdict, "no tolerance") != 0;
        EXPECT_EQ(rep.find("\"not_judged\":1") != std::string::npos, !judged) << rep;
        EXPECT_EQ(rep.find("\"no_tolerance\":1") != std::string::npos, !tolerant) << rep;
    }
}

TEST(InspectResult, ReportMatchesTheExpectedText)
{
    plan_ptr p(new inspect_plan_t{});
    p->class1 = 'm';
    p->top_z = -10;
    p->twin_cell = 0.05;
    snprintf(p->reference, sizeof p->reference, "the top touched at one point");
    // The top has a cycle but NaN measured, so "top_vs_setup" comes out null.
    p->top_cycle = 0;
    p->n_cycles = 1;
    p->top_at[0] = 5, p->top_at[1] = 6;
    p->top_measured = NAN;
    p->top_predicted = 20;
    p->n_items = 2;
    inspect_item_t &a = p->items[0];
    a.feature = 1;
    snprintf(a.op, sizeof a.op, "pocket");
    snprintf(a.what, sizeof a.what, "rect pocket 20 x 15");
    a.centre[0] = 20, a.centre[1] = 15.5;
    a.n_checks = 2;
    // Checks set by position. Both checks leave the table's lengths NaN and have no fit.
    a.checks[0] = {"size_x", 20, 0.2, 20.012344, 19.999996, INSPECT_LINEAR, false, NAN, NAN, NAN, "", 0, nullptr};
    a.checks[1] = {"depth", 5, 0.1, 15.000004, -0.000004, INSPECT_LINEAR, false, NAN, NAN, NAN, "", 0, nullptr};
    inspect_item_t &b = p->items[1];
    b.feature = 2;
    b.hole = 3;
    snprintf(b.op, sizeof b.op, "drill");
    // A name with quotes must come out escaped, and the parse below checks that the report is
    // valid JSON.
    snprintf(b.what, sizeof b.what, "hole \"3\"");
    snprintf(b.why, sizeof b.why, "too small for the ball");
    std::string rep = ires_report(p.get());
    std::ifstream f(KR5_SOURCE_DIR "/tests/inspect/data/inspect_result.json", std::ios::binary);
    std::stringstream want;
    want << f.rdbuf();
    // The checked-in text ends with a newline that the report itself does not have.
    EXPECT_EQ(rep + "\n", want.str());
    EXPECT_NE(rep.find("\"top_vs_setup\":null"), std::string::npos);
    char err[200];
    json_node *root = json_parse(rep.c_str(), err, sizeof err);
    EXPECT_NE(root, nullptr) << err;
    json_free(root);
}
