// A program's outline at its deepest level (layers, arcs by I/J and by R, inches, skipped arcs)
// and the fit way of features with ISO 286 fits against their tools.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cam/cam_gen.h"
#include "foundation/json.h"

namespace {

struct outline_run_t {
    std::vector<double> xy;
    double z = NAN;
    std::string err;
};

outline_run_t outline_of(const std::string &program)
{
    outline_run_t r;
    int n = 0;
    char err[400] = "";
    double *xy = gen_outline_of_program(program.c_str(), &n, &r.z, err, sizeof err);
    if (xy) r.xy.assign(xy, xy + 2 * n);
    free(xy);
    r.err = err;
    return r;
}

// The 50 x 20 rectangle at Z-1.5, a closed circle at Z-1, the rectangle again at Z-3.
std::string outline_layers(double scale, const char *units)
{
    char text[2000];
    auto s = [&](double v) { return v / scale; };
    snprintf(text, sizeof text,
             "%s G90 (rectangle; then a circle)\nG0 Z5\nG0 X0 Y0\nG1 Z%.7f F300 ; down\nG1 X%.7f\nY%.7f\nX0\nY0\n"
             "G0 Z5\nG0 X%.7f Y%.7f\nG1 Z%.7f\nG2 X%.7f Y%.7f I%.7f J0\nG0 Z5\nX0 Y0\nG1 Z%.7f\nX%.7f\nY%.7f\nX0\nY0\n"
             "G0 Z5\nM30\n",
             units, s(-1.5), s(50), s(20), s(10), s(10), s(-1), s(10), s(10), s(5), s(-3), s(50), s(20));
    return text;
}

TEST(CamGenOutline, TheDeepestLevelsClosedRun)
{
    for (auto [scale, units] : {std::pair<double, const char *>{1, "G21"}, {25.4, "G20"}}) {
        outline_run_t r = outline_of(outline_layers(scale, units));
        ASSERT_EQ(r.xy.size(), 8u) << units << ": " << r.err;
        EXPECT_NEAR(r.z, -3, 1e-4);
        const double want[8] = {0, 0, 50, 0, 50, 20, 0, 20};
        for (int k = 0; k < 8; k++) EXPECT_NEAR(r.xy[(size_t)k], want[k], 1e-4) << units << " coordinate " << k;
    }
}

TEST(CamGenOutline, ArcsByCentreAndByRadius)
{
    // A full circle by I and J alone: its steps of 0.2 mm or less round the centre.
    outline_run_t circle = outline_of("G0 X10 Y10 Z5\nG1 Z-1\nG2 X10 Y10 I5\nG0 Z5\n");
    ASSERT_EQ(circle.xy.size(), 2u * 158) << circle.err;
    for (size_t k = 0; k < circle.xy.size(); k += 2)
        EXPECT_NEAR(hypot(circle.xy[k] - 15, circle.xy[k + 1] - 10), 5, 1e-9);
    // Two R arcs of a quarter turn each make a lens: R's sign and the direction pick the short arc.
    outline_run_t lens = outline_of("G0 X0 Y0 Z1\nG1 Z-2\nG2 X10 Y0 R7.0710678\nG2 X0 Y0 R7.0710678\n");
    ASSERT_GT(lens.xy.size(), 8u) << lens.err;
    double lo = INFINITY, hi = -INFINITY;
    for (size_t k = 1; k < lens.xy.size(); k += 2) lo = fmin(lo, lens.xy[k]), hi = fmax(hi, lens.xy[k]);
    EXPECT_NEAR(hi, 7.0710678 - 5, 1e-3);
    EXPECT_NEAR(lo, -(7.0710678 - 5), 1e-3);
    // Incremental moves and a G53 move that leaves the position unknown until it is set again.
    outline_run_t inc = outline_of("G0 X0 Y0 Z1\nG53 G0 Z0\nG91 G1 X5 Z-3\nG90 G0 Z1\nX0 Y0\nG1 Z-1\n"
                                   "G91 G1 X10\nY10\nX-10\nY-10\nG90\n");
    ASSERT_EQ(inc.xy.size(), 8u) << inc.err;
    EXPECT_NEAR(inc.z, -1, 1e-9);
    EXPECT_EQ(inc.xy[4], 10);
    EXPECT_EQ(inc.xy[5], 10);
}

TEST(CamGenOutline, RefusalsSayWhy)
{
    // The last side's G3 has an R under half its 20 mm chord: skipped, so the run never closes.
    outline_run_t skipped = outline_of("G0 X0 Y0 Z5\nG1 Z-2\nX50\nY20\nX0\nG3 X0 Y0 R5\n");
    EXPECT_TRUE(skipped.xy.empty());
    EXPECT_EQ(skipped.err, "the program's cut at its deepest level (Z-2.000) draws no closed outline (a path that comes "
                           "back to where it began)");
    outline_run_t none = outline_of("G0 X0 Y0 Z5\nG0 X10\n(G1 X5 Z-1)\n");
    EXPECT_EQ(none.err, "the program cuts no level path (G1, G2, G3 in X and Y) to take an outline from");
}

struct fit_case_t {
    const char *feature;
    int code;
    const char *text;   // a part of the sentence
};

TEST(CamGenFitWay, ToolsAgainstFits)
{
    gen_params_t p;
    gen_defaults(&p);
    snprintf(p.tool, sizeof p.tool, "flat 10 n3 L30");
    const char *table[][2] = {{"1", "reamer 6 H7"}, {"2", "flat 6 n3 L20"}, {"3", "drill 5"}, {"4", "flat 4 n2"},
                              {"5", "reamer 5 H7"}};
    for (auto &t : table) {
        p.tools[p.tool_count].number = atoi(t[0]);
        snprintf(p.tools[p.tool_count++].spec, sizeof p.tools[0].spec, "%s", t[1]);
    }
    const fit_case_t cases[] = {
        {R"({"op":"bore","points":[[0,0]],"d":10,"fit":"H7","depth":5})", 7,
         ": cut to 10.0075, the middle of its zone - the 10 mm end mill is too big (9.91 mm at most); or ream it"},
        {R"({"op":"bore","points":[[0,0]],"d":10,"fit":"H7","depth":5,"tool":2})", 0,
         ": cut to 10.0075, the middle of its zone, with T2 (flat 6 n3 L20)"},
        {R"({"op":"bore","points":[[0,0]],"d":10,"fit":"H7","depth":5,"tool":4})", 8,
         ": a 4 mm end mill's helix leaves a core in a 10.0075 mm hole (5.00 mm at least) - a bigger one, or pocket it"},
        {R"({"op":"pocket","x0":0,"y0":0,"x1":30,"y1":20,"fit":"H8","depth":2,"tool":3})", 6,
         ": pocket wants an end mill (flat, bull or ball) - drill 5"},
        {R"({"op":"ream","points":[[0,0]],"d":6,"fit":"H8","depth":5,"tool":1})", 11,
         ": an H7 reamer makes H7 holes - a reamer of its class"},
        {R"({"op":"ream","points":[[0,0]],"d":6,"fit":"H7","depth":5,"tool":5})", 10,
         ": a 5 mm reamer makes 5 mm holes - a reamer of its size"},
        {R"({"op":"ream","points":[[0,0]],"d":6,"fit":"H7","depth":5,"tool":2})", 9,
         ": a ream wants a reamer - flat 6 n3 L20 is not one (a reamer 6 H7 after a 5.8 mm drilling)"},
        {R"({"op":"ream","points":[[0,0]],"d":6,"fit":"H7","depth":5,"tool":1})", 0,
         ": reamed with T1 after a 5.8 mm drilling (in the job before it)"},
        {R"({"op":"drill","points":[[0,0]],"d":6,"fit":"H7","depth":5})", 4,
         "a drilled hole takes no fit (ISO 286): bore it with an end mill, or ream it after a drilling"},
        {R"({"op":"pocket","x0":0,"y0":0,"x1":30,"y1":20,"depth":2})", 1, "no fit on it"},
        {R"({"op":"bore","points":[[0,0]],"d":10,"fit":"H7","depth":5,"tool":9})", 5, "tool of that number is not in the machine's tool table"},
        {R"({"op":"bore","points":[[0,0]],"d":10,"fit":"Q7","depth":5})", 2, "fit 'Q7': the classes here are"},
        {R"({"op":"slot","x0":0,"y0":0,"x1":30,"y1":0,"width":8,"fit":"N9","depth":2})", 7,
         "8 N9 (0/-0.036): cut to 7.9820, the middle of its zone - the 10 mm end mill is too big (7.98 mm at most)"},
        {R"({"op":"contour","side":"outside","x0":0,"y0":0,"x1":30,"y1":20,"fit":"h9","depth":2})", 0,
         ": cut to 19.9740, the middle of its zone, with T0 (flat 10 n3 L30)"},
    };
    for (auto &c : cases) {
        json_node *f = json_parse(c.feature, nullptr, 0);
        ASSERT_TRUE(f) << c.feature;
        gen_fit_t fit;
        EXPECT_EQ(gen_fit_way(f, &p, &fit), c.code == 0) << c.feature;
        EXPECT_EQ(fit.code, c.code) << c.feature << "\n" << fit.text;
        EXPECT_NE(std::string(fit.text).find(c.text), std::string::npos) << c.feature << "\n" << fit.text;
        json_free(f);
    }
    // The reamer's suggestion and speed for a hole fit with a class.
    json_node *f = json_parse(R"({"op":"ream","points":[[0,0]],"d":8,"fit":"H7","depth":5,"tool":1})", nullptr, 0);
    gen_fit_t fit;
    gen_fit_way(f, &p, &fit);
    json_free(f);
    EXPECT_EQ(fit.ream_d, 8);
    EXPECT_STREQ(fit.ream_class, "H7");
    EXPECT_NEAR(fit.drill_d, 7.7, 1e-12);
    // In 6061-T6 the reamer runs at a quarter of its vc (250 m/min); in 304 (50 m/min) the spindle's
    // lowest speed, 3000 rpm, is too fast for a 6 mm reamer: said, not refused.
    f = json_parse(R"({"op":"ream","points":[[0,0]],"d":6,"fit":"H7","depth":5,"tool":1})", nullptr, 0);
    EXPECT_EQ(gen_fit_way(f, &p, &fit), 1);
    EXPECT_NEAR(fit.ream_speed, 62.5, 1e-9);
    EXPECT_FALSE(fit.ream_fast);
    snprintf(p.material, sizeof p.material, "304");
    EXPECT_EQ(gen_fit_way(f, &p, &fit), 1);
    json_free(f);
    EXPECT_NEAR(fit.ream_speed_want, 12.5, 1e-9);
    EXPECT_NEAR(fit.ream_speed, M_PI * 6 * 3000 / 1000, 1e-9);
    EXPECT_TRUE(fit.ream_fast);
    const std::string tail = "; the spindle's lowest speed runs the reamer faster than it wants - said, not refused";
    std::string text = fit.text;
    EXPECT_EQ(text.substr(text.size() - tail.size()), tail);
}

}  // namespace
