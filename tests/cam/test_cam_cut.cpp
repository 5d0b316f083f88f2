// Programs from the toolpath record cut on the twin: a circular pocket made with a helix entry
// and rings passes the cut check against its design; rings too wide and a rapid through the blank
// fail it on the figures that show them, and a run stopped at its time limit fails it.
#include <cmath>
#include <string>

#include <gtest/gtest.h>

#include "cam/cam_gen.h"
#include "cam/cam_moves.h"
#include "cam/cam_post.h"
#include "cut_check.h"

namespace {

cam_cut_t cut_pocket_data()
{
    cam_cut_t c = {};
    c.r = 3, c.feed = 600, c.plunge = 200, c.feed_ramp = 360, c.ap = 1, c.ae = 2.4;
    c.safe_z = 5, c.ramp_slope = 0.0524, c.top = 0;
    return c;
}

void cut_circle(cam_path_t *loop, double cx, double cy, double r)
{
    cam_path_init(loop);
    cam_path_add(loop, cx + r, cy, 1);
    cam_path_add(loop, cx - r, cy, 1);
    loop->closed = 1;
}

std::string cut_written(cam_tp_t *tp)
{
    cam_line_tag_t *map = nullptr;
    int32_t count = 0;
    char *text = cam_post_grbl(tp, &map, &count);
    std::string out = text ? text : "";
    free(text);
    free(map);
    cam_tp_free(tp);
    return out;
}

void cut_header(cam_tp_t *tp)
{
    cam_tp_init(tp);
    cam_tp_line(tp, CAM_LINE_MODE, "G21 G90 G17 G94 G54", -1);
    cam_tp_line(tp, 0, "M3 S12000", -1);
    cam_tp_line(tp, 0, "G4 P3", -1);
    cam_tp_top(tp, 60);   // homed: machine Z 0 over the program zero on the blank's top
}

void cut_footer(cam_tp_t *tp, const cam_cut_t &c)
{
    cam_op_retract(tp, &c);
    cam_tp_line(tp, 0, "M5", -1);
    cam_tp_line(tp, 0, "M30", -1);
}

// Round (30, 20): a helix at the centre, then rings of the given radii, at Z -1 and -2.
std::string cut_pocket_program(double grow)
{
    cam_cut_t c = cut_pocket_data();
    cam_tp_t tp;
    cut_header(&tp);
    const double radii[3] = {1.2, 3.6, 6.0};
    double pitch = fmin(fmax(2 * M_PI * radii[0] * c.ramp_slope, 0.05), c.ap);
    reach_over(&tp, &c, nullptr, 30, 20, c.top + 0.5, 0);
    for (double z : {-1.0, -2.0}) {
        helix(&tp, &c, 30, 20, radii[0], z, pitch);
        for (double r : radii) {
            cam_path_t ring;
            cut_circle(&ring, 30, 20, r + (r == radii[2] ? grow : grow / 2));
            const double start[2] = {ring.v[0][0], ring.v[0][1]};
            cam_tp_feed(&tp, start[0], start[1], NAN, c.feed);
            lap_from(&tp, &ring, 0, start, c.feed);
            cam_path_free(&ring);
        }
        cam_tp_feed(&tp, 30 + radii[0], 20, NAN, c.feed);
    }
    cut_footer(&tp, c);
    return cut_written(&tp);
}

double cut_pocket_design(double x, double y) { return std::hypot(x - 30, y - 20) < 9 ? -2 : 0; }

TEST(CamCut, APocketOfRingsPassesAndRingsTooWideFail)
{
    cut_setup_t setup;
    std::string program = cut_pocket_program(0);
    cut_run_t run = cut_run(setup, cut_pocket_design, program);
    EXPECT_EQ(cut_ok(run), "") << program;

    run = cut_run(setup, cut_pocket_design, cut_pocket_program(0.2));
    EXPECT_NE(cut_ok(run).find("wall_median_mm"), std::string::npos) << cut_ok(run);

    // A run the twin ends at its time limit has not cut the rest: never a pass.
    setup.max_time_s = 5;
    run = cut_run(setup, cut_pocket_design, program);
    EXPECT_NE(run.code, 0);
    EXPECT_NE(cut_ok(run).find("stopped at its time limit"), std::string::npos) << cut_ok(run);
}

TEST(CamCut, ARapidThroughTheBlankFails)
{
    cam_cut_t c = cut_pocket_data();
    cam_tp_t tp;
    cut_header(&tp);
    reach_over(&tp, &c, nullptr, -5, 20, -1, 0);
    cam_tp_rapid(&tp, 65, 20, NAN);
    cut_footer(&tp, c);
    cut_run_t run = cut_run(cut_setup_t(), [](double, double) { return 0.0; }, cut_written(&tp));
    EXPECT_NE(cut_ok(run).find("rapid_cuts"), std::string::npos) << cut_ok(run);
}

}  // namespace
