// Chamfers, engravings and V-carvings cut on the twin against their designs: the chamfer's 45
// degree band round a boss, the V's groove along the strokes (text and a closed square), and the V
// touching the outline (text, and a shape with a hole wider than the V in places).
#include <cmath>
#include <string>

#include <gtest/gtest.h>

#include "cam/cam_gen.h"
#include "cam/cam_gen_int.h"
#include "cam/cam_medial_axis.h"
#include "cam/cam_region.h"
#include "cut_check.h"
#include "foundation/json.h"
#include "gen_run.h"

namespace {

std::string gic_program(const std::string &features, const gen_params_t &p)
{
    gen_run_t r;
    gen_run(features, p, &r);
    EXPECT_EQ(r.err, "") << features;
    return r.text;
}

// The strokes of an engraving or the region of a V-carving, as the generator reads the feature.
void gic_groove(const char *feature, cam_paths_t *paths)
{
    json_node *f = json_parse(feature, nullptr, 0);
    ASSERT_TRUE(f);
    double depth;
    bool vcarve;
    char err[400];
    ASSERT_EQ(gen_groove(f, paths, &depth, &vcarve, err, sizeof err), 1) << err;
    json_free(f);
}

// One feature cut with a 90 degree V-bit in a blank w x d x h on a 0.05 mm grid: the setup, the
// program, and the feature's strokes or region.
struct gic_vjob_t {
    cut_setup_t setup;
    std::string program;
    cam_paths_t groove;
    gic_vjob_t() { cam_paths_init(&groove); }
    ~gic_vjob_t() { cam_paths_free(&groove); }
};

void gic_vjob(const char *feature, double w, double d, double h, gic_vjob_t *j)
{
    j->setup.w = w, j->setup.d = d, j->setup.h = h;
    j->setup.cell = 0.05;
    j->setup.tool = "v 6 90 L15.5";
    gen_params_t p;
    gen_defaults(&p);
    snprintf(p.tool, sizeof p.tool, "v 6 90 L15.5");
    j->program = gic_program(std::string("[") + feature + "]", p);
    cam_paths_free(&j->groove);
    gic_groove(feature, &j->groove);
}

}  // namespace

// A 60 x 40 boss with corners of 4 stands after an outside contour 1.2 deep, its groove clear of
// the blank's sides; its top edges then get a 0.8 mm chamfer with a 90 degree V-bit from the tool
// table.
TEST(CamGenInlineCut, ChamferRoundABoss)
{
    cut_setup_t setup;
    setup.w = 80, setup.d = 60, setup.h = 4;
    setup.cell = 0.08;   // the flank's walls measured within a twentieth of a millimetre
    setup.tool = "flat 6 n2 L15.5";
    setup.tools = {{1, "v 6 90 L15.5"}, {2, "flat 6 n2 L15.5"}};
    gen_params_t p;
    gen_defaults(&p);
    snprintf(p.tool, sizeof p.tool, "flat 6 n2 L15.5");
    p.tools[0] = {1, "v 6 90 L15.5"}, p.tools[1] = {2, "flat 6 n2 L15.5"};
    p.tool_count = 2;
    std::string program = gic_program(
        R"([{"op":"contour","shape":"rect","x0":10,"y0":10,"x1":70,"y1":50,"r":4,"side":"outside","depth":1.2},
            {"op":"chamfer","shape":"rect","x0":10,"y0":10,"x1":70,"y1":50,"r":4,"width":0.8,"tool":1}])",
        p);
    ASSERT_FALSE(program.empty());
    cam_paths_t boss;
    cam_paths_init(&boss);
    round_rect(cam_paths_add(&boss), 10, 10, 70, 50, 4);
    auto design = [&](double x, double y) {
        double d = cam_paths_dist(&boss, x, y);
        if (cam_paths_inside(&boss, 0, x, y)) return -std::fmax(0.0, 0.8 - d);
        return d < 6 ? -1.2 : 0.0;
    };
    cut_run_t run = cut_run(setup, design, program);
    EXPECT_EQ(cut_ok(run), "") << run.out << run.err;
    cam_paths_free(&boss);
}

// "KR-5" engraved 0.3 deep with a 90 degree V-bit: a V groove along the strokes.
TEST(CamGenInlineCut, EngravedTextAlongItsStrokes)
{
    gic_vjob_t j;
    gic_vjob(R"({"op":"engrave","text":"KR-5","x":3,"y":3,"height":8,"depth":0.3})", 40, 14, 3, &j);
    ASSERT_FALSE(j.program.empty());
    auto design = [&](double x, double y) { return -std::fmax(0.0, 0.3 - cam_paths_dist(&j.groove, x, y)); };
    cut_run_t run = cut_run(j.setup, design, j.program);
    EXPECT_EQ(cut_ok(run), "") << run.out << run.err;
}

// "KR" V-carved with a 90 degree V-bit down to its cone's height: the V touches the outline.
TEST(CamGenInlineCut, VCarvedTextTouchesItsOutline)
{
    gic_vjob_t j;
    gic_vjob(R"({"op":"vcarve","text":"KR","font":"sans","text_height":10,"center":[12,8]})", 24, 16, 5, &j);
    ASSERT_FALSE(j.program.empty());
    auto design = [&](double x, double y) {
        if (!cam_paths_inside(&j.groove, 0, x, y)) return 0.0;
        return -std::fmin(cam_paths_dist(&j.groove, x, y), 3.0);
    };
    cut_run_t run = cut_run(j.setup, design, j.program);
    EXPECT_EQ(cut_ok(run), "") << run.out << run.err;
}

// A 30 x 12 rectangle with round corners and a 6 mm hole, V-carved down to the cone's height: the
// V touches the outline and the hole; past the cap, where the shape is wider than the V, the
// middle lines and the flat part's outline are cut at the cap and the V stands between them.
TEST(CamGenInlineCut, VCarvedRoundedRectangleWithAHole)
{
    gic_vjob_t j;
    gic_vjob(R"({"op":"vcarve","shapes":[{"type":"rect","x":5,"y":4,"w":30,"h":12,"r":3},
                {"type":"circle","cx":20,"cy":10,"d":6,"op":"cut"}]})",
             40, 20, 5, &j);
    ASSERT_FALSE(j.program.empty());
    cam_paths_t flat;
    cam_maxis_t axis = {};
    char err[300];
    ASSERT_TRUE(cam_offset(&j.groove, &flat, err, sizeof err, -3)) << err;
    ASSERT_TRUE(cam_medial_axis(&j.groove, &axis, err, sizeof err, 0.002)) << err;
    auto to_axis = [&](double x, double y) {
        double best = INFINITY;
        for (int k = 0; k < axis.n; k++) {
            const cam_mchain_t &c = axis.chains[k];
            int segs = c.closed ? c.n : c.n - 1;
            for (int i = 0; i < segs; i++) {
                const cam_mpt_t &a = c.pts[i], &b = c.pts[(i + 1) % c.n];
                double dx = b.x - a.x, dy = b.y - a.y, l2 = dx * dx + dy * dy;
                double t = l2 > 0 ? std::fmin(1.0, std::fmax(0.0, ((x - a.x) * dx + (y - a.y) * dy) / l2)) : 0;
                best = std::fmin(best, std::hypot(x - a.x - t * dx, y - a.y - t * dy));
            }
        }
        return best;
    };
    auto design = [&](double x, double y) {
        if (!cam_paths_inside(&j.groove, 0, x, y)) return 0.0;
        double d = cam_paths_dist(&j.groove, x, y);
        if (d <= 3) return -d;
        return -std::fmax(0.0, 3 - std::fmin(cam_paths_dist(&flat, x, y), to_axis(x, y)));
    };
    cut_run_t run = cut_run(j.setup, design, j.program);
    EXPECT_EQ(cut_ok(run), "") << run.out << run.err;
    cam_maxis_free(&axis);
    cam_paths_free(&flat);
}

// A closed square path engraved 0.3 deep with the V-bit: a V groove all the way round.
TEST(CamGenInlineCut, EngravedClosedSquare)
{
    gic_vjob_t j;
    gic_vjob(R"({"op":"engrave","svg_path":"M 5 5 L 25 5 L 25 15 L 5 15 Z","depth":0.3})", 30, 20, 3, &j);
    ASSERT_FALSE(j.program.empty());
    auto design = [&](double x, double y) { return -std::fmax(0.0, 0.3 - cam_paths_dist(&j.groove, x, y)); };
    cut_run_t run = cut_run(j.setup, design, j.program);
    EXPECT_EQ(cut_ok(run), "") << run.out << run.err;
}
