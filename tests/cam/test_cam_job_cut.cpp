// Jobs cut on the twin: an example's own job against its part, a set-up of a job in set-ups, a
// nest of discs and rectangles cut out of a plate, and a contour that follows a stored contour
// program's outline.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "cam/cam_job.h"
#include "cam/cam_nest.h"
#include "cut_check.h"
#include "foundation/json.h"
#include "job_tree.h"
#include "prog/progstore.h"
#include "test_files.h"

namespace {

std::string cut_program(json_node *job, const gen_params_t *p)
{
    char err[2000] = "";
    char *text = cam_job_generate(job, p, nullptr, nullptr, nullptr, nullptr, err, sizeof err);
    EXPECT_TRUE(text) << err;
    std::string program = text ? text : "";
    free(text);
    return program;
}

// Inside the rectangle with its corners rounded to r.
bool cut_in_round_rect(double x, double y, double x0, double y0, double x1, double y1, double r)
{
    if (x < x0 || x > x1 || y < y0 || y > y1) return false;
    double cx = fmin(fmax(x, x0 + r), x1 - r), cy = fmin(fmax(y, y0 + r), y1 - r);
    return hypot(x - cx, y - cy) <= r;
}

// An example cut by its own job in its blank against its part, on a grid of that cell.
void cut_example(const char *id, double cell)
{
    std::string folder = std::string(KR5_SOURCE_DIR "/twin/examples/") + id;
    job_tree ex(json_load((folder + "/example.json").c_str(), nullptr, 0));
    job_tree job(json_load((folder + "/job.json").c_str(), nullptr, 0));
    ASSERT_TRUE(ex.n && job.n) << folder;
    gen_params_t p;
    gen_defaults(&p);
    cut_setup_t setup;
    setup.w = json_path_num(ex.n, "blank_mm.0", 0), setup.d = json_path_num(ex.n, "blank_mm.1", 0);
    setup.h = json_path_num(ex.n, "blank_mm.2", 0);
    setup.cell = cell;
    if (!strcmp(json_str(json_get(ex.n, "zero"), ""), "center-top")) setup.zero_x = setup.w / 2, setup.zero_y = setup.d / 2;
    setup.part_stl = folder + "/" + json_str(json_get(ex.n, "part"), "");
    setup.tool = json_str(json_get(job.n, "tool"), "");
    json_node *tools = json_get(ex.n, "tools");
    for (size_t i = 0; tools && i < tools->count && i < 16; i++) {
        p.tools[p.tool_count].number = atoi(tools->keys[i]);
        snprintf(p.tools[p.tool_count++].spec, sizeof p.tools[0].spec, "%s", tools->items[i]->text);
        setup.tools.push_back({atoi(tools->keys[i]), tools->items[i]->text});
    }
    std::string program = cut_program(job.n, &p);
    EXPECT_EQ(cut_ok(cut_run(setup, nullptr, program)), "") << id;
}

}  // namespace

// Examples cut by their own jobs, each long enough to run by itself. Round holes pocketed through
// the blank, the front panel's summary a line of many kilobytes:
TEST(CamJobCut, ExampleMotorMount) { cut_example("e01_motor_mount", 0.1); }
TEST(CamJobCut, ExampleFrontPanel) { cut_example("e02_front_panel", 0.1); }
// Holes through a thick plate bored with a helix and a wall lap to size, a 6 mm cutter in a
// 6.6 mm hole: a finer grid, since at 0.1 mm the walls of holes this small read a cell too wide
// whether bored or pocketed.
TEST(CamJobCut, ExampleBreadboardAdapter) { cut_example("e03_breadboard_adapter", 0.09); }
TEST(CamJobCut, ExampleWatchBridge) { cut_example("e10_watch_bridge", 0.1); }
// Deep full-width slots in a long cutter's reach; the fins' walls on the edges of the cells.
TEST(CamJobCut, ExampleHeatSink) { cut_example("e05_heat_sink", 0.25); }
// Parts freed from the plate down to a skin: the circle round each as wide as the cutter, its
// outline and, on the Geneva wheel and its locking disc, the gaps at the concave arcs.
TEST(CamJobCut, ExampleGearPair) { cut_example("e06_gear_pair", 0.1); }
TEST(CamJobCut, ExampleGeneva) { cut_example("e07_geneva", 0.1); }
// Slots through a thick plate that leave thin leaf springs.
TEST(CamJobCut, ExampleFlexureStage) { cut_example("e08_flexure_stage", 0.1); }
// Channels and wells 0.3 mm deep with a 0.5 mm cutter, ports through the chip: a finer grid.
TEST(CamJobCut, ExampleDropletChip) { cut_example("e09_droplet_chip", 0.05); }
// Triangular pockets with round corners between thin ribs.
TEST(CamJobCut, ExampleIsogridPanel) { cut_example("e14_isogrid_panel", 0.1); }

// A set-up of the job in set-ups that the set-up checks give as their example, as a job of its own:
// set-up 2, the face after the turn-over.
TEST(CamJobCut, ASetupOfAJobInSetups)
{
    job_tree job(R"({"name": "plate.nc", "setups": [{"features": [{"op": "pocket", "shape": "rect", "x0": 8, "y0": 8,
        "x1": 24, "y1": 22, "depth": 3}]}, {"turn": "u", "features": [{"op": "face", "x0": 0, "y0": 0, "x1": 40,
        "y1": 30, "depth": 1}]}]})");
    char err[2000] = "";
    job_tree two(cam_job_setup(job.n, 2, err, sizeof err));
    ASSERT_TRUE(two.n) << err;
    std::string program = cut_program(two.n, nullptr);
    cut_setup_t setup;
    setup.w = 40, setup.d = 30, setup.h = 4;
    setup.tool = "flat 6 n3";
    EXPECT_EQ(cut_ok(cut_run(setup, [](double, double) { return -1.0; }, program)), "") << program;
}

// Set-up 1 of the same job: the pocket on the top as the blank first stands, its corners the
// default tool's radius.
TEST(CamJobCut, TheFirstSetupOfAJobInSetups)
{
    job_tree job(R"({"name": "plate.nc", "setups": [{"features": [{"op": "pocket", "shape": "rect", "x0": 8, "y0": 8,
        "x1": 24, "y1": 22, "depth": 3}]}, {"turn": "u", "features": [{"op": "face", "x0": 0, "y0": 0, "x1": 40,
        "y1": 30, "depth": 1}]}]})");
    char err[2000] = "";
    job_tree one(cam_job_setup(job.n, 1, err, sizeof err));
    ASSERT_TRUE(one.n) << err;
    std::string program = cut_program(one.n, nullptr);
    cut_setup_t setup;
    setup.w = 40, setup.d = 30, setup.h = 5;
    setup.tool = "flat 6 n3";
    auto pocket = [](double x, double y) { return cut_in_round_rect(x, y, 8, 8, 24, 22, 3) ? -3.0 : 0.0; };
    EXPECT_EQ(cut_ok(cut_run(setup, pocket, program)), "") << program;
}

// Three discs and two rectangles cut out of a 3 mm plate without tabs: each cut-out's band goes
// through it, the parts stand. The gap keeps the bands apart: where two bands meet in a cusp the
// wall measure reads the other band as a cut wall.
TEST(CamJobCut, ANestCutOutOfAPlate)
{
    job_tree job(R"({"name":"plates.nc","tool":"flat 3 n2 L15","nest":{"plate":[0,0,100,80],"depth":3.3,"tabs":0,"gap":7,
        "parts":[{"shapes":[{"type":"circle","cx":0,"cy":0,"d":20}],"count":3},
                 {"shapes":[{"type":"rect","x0":0,"y0":0,"x1":30,"y1":20}],"count":2}]}})");
    cam_nest_t r;
    char err[2000] = "";
    job_tree nested(cam_job_nested(job.n, &r, err, sizeof err));
    ASSERT_TRUE(nested.n) << err;
    ASSERT_EQ(r.n, 5);
    std::string program = cut_program(nested.n, nullptr);
    // Each part's own points: a disc about its origin, a rectangle from its origin.
    auto outside = [&](double x, double y) {
        double nearest = INFINITY;
        for (int c = 0; c < r.n; c++) {
            const cam_nest_place_t &at = r.places[c];
            static const int cs[4] = {1, 0, -1, 0}, sn[4] = {0, 1, 0, -1};
            double u = cs[at.turn] * (x - at.x) + sn[at.turn] * (y - at.y);
            double v = -sn[at.turn] * (x - at.x) + cs[at.turn] * (y - at.y);
            double d = at.part == 0 ? hypot(u, v) - 10 : hypot(fmax(fmax(-u, u - 30), 0), fmax(fmax(-v, v - 20), 0));
            nearest = fmin(nearest, d);
        }
        return nearest;
    };
    cut_setup_t setup;
    setup.w = 100, setup.d = 80, setup.h = 3;
    setup.tool = "flat 3 n2";   // the archive's stick-out, which G54's Z was set with
    auto design = [&](double x, double y) {
        double d = outside(x, y);
        return d > 0 && d < 3 ? -3.0 : 0.0;
    };
    std::string placed;
    for (int c = 0; c < r.n; c++)
        placed += "part " + std::to_string(r.places[c].part) + " turn " + std::to_string(r.places[c].turn) + " at " +
                  std::to_string(r.places[c].x) + ", " + std::to_string(r.places[c].y) + "\n";
    cut_run_t run = cut_run(setup, design, program);
    EXPECT_EQ(cut_ok(run), "") << placed << program;
    cam_nest_free(&r);
}

// A contour inside the outline that a stored contour program cuts.
TEST(CamJobCut, AContourFromAStoredProgram)
{
    TempDir dir;
    progstore_set_root((dir / "programs").c_str());
    job_tree contour(R"({"name":"frame.nc","tool":"flat 4 n2","features":[{"op":"contour","side":"on",
        "shape":"rect","x0":6,"y0":6,"x1":30,"y1":22,"depth":1}]})");
    std::string frame = cut_program(contour.n, nullptr);
    char path[1200], msg[300];
    ASSERT_EQ(progstore_save("frame.nc", frame.c_str(), nullptr, nullptr, 0, nullptr, nullptr, path, sizeof path, msg,
                             sizeof msg),
              1)
        << msg;
    job_tree inside(R"({"name":"hollow.nc","tool":"flat 4 n2","features":[{"op":"contour","side":"inside",
        "from_program":"frame.nc","depth":2}]})");
    std::string program = cut_program(inside.n, nullptr);
    progstore_set_root(nullptr);
    EXPECT_NE(program.find("(contour inside a polygon of 4 points"), std::string::npos) << program;
    cut_setup_t setup;
    setup.w = 36, setup.d = 28, setup.h = 5;
    setup.tool = "flat 4 n2";
    auto band = [](double x, double y) {
        return cut_in_round_rect(x, y, 6, 6, 30, 22, 2) && !cut_in_round_rect(x, y, 10, 10, 26, 18, 0) ? -2.0 : 0.0;
    };
    EXPECT_EQ(cut_ok(cut_run(setup, band, program)), "") << program;
}

// A pocket that clears the outline a stored contour program cuts, its corners the tool's radius.
TEST(CamJobCut, APocketFromAStoredProgram)
{
    TempDir dir;
    progstore_set_root((dir / "programs").c_str());
    job_tree contour(R"({"name":"frame.nc","tool":"flat 4 n2","features":[{"op":"contour","side":"on",
        "shape":"rect","x0":6,"y0":6,"x1":30,"y1":22,"depth":1}]})");
    std::string frame = cut_program(contour.n, nullptr);
    char path[1200], msg[300];
    ASSERT_EQ(progstore_save("frame.nc", frame.c_str(), nullptr, nullptr, 0, nullptr, nullptr, path, sizeof path, msg,
                             sizeof msg),
              1)
        << msg;
    job_tree cleared(R"({"name":"tray.nc","tool":"flat 4 n2","features":[{"op":"pocket","from_program":"frame.nc",
        "depth":2}]})");
    std::string program = cut_program(cleared.n, nullptr);
    progstore_set_root(nullptr);
    EXPECT_NE(program.find("polygon of 4 points"), std::string::npos) << program;
    cut_setup_t setup;
    setup.w = 36, setup.d = 28, setup.h = 5;
    setup.tool = "flat 4 n2";
    auto tray = [](double x, double y) { return cut_in_round_rect(x, y, 6, 6, 30, 22, 2) ? -2.0 : 0.0; };
    EXPECT_EQ(cut_ok(cut_run(setup, tray, program)), "") << program;
}
