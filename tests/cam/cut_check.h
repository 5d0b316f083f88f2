// The cut check: a program cut on the twin (kr5sim as a child) in a blank with a design part to
// compare with, judged by the run's summary and by the program lint.
#pragma once

#include <cmath>
#include <functional>
#include <string>
#include <utility>
#include <vector>

// The blank: program X 0..w, Y 0..d, Z -h..0 (program zero on its top, front left corner, unless
// moved by zero_x and zero_y).
struct cut_setup_t {
    double w = 60, d = 40, h = 10;
    double cell = 0.1;
    // In the spindle at the start; a stick-out "L" moves the program zero's Z with the tip.
    std::string tool = "flat 6 n2";
    // What each "T%d M6" mounts: a tool of the first one's stick-out, as no length offset follows.
    std::vector<std::pair<int, std::string>> tools;
    double zero_x = 0, zero_y = 0;   // the program zero from the blank's front left top corner
    std::string part_stl;            // a design mesh in program coordinates, over the design
    // Program line ranges (first, last, from 1) whose time on the twin is measured: the twin comes
    // to rest before and after each, so that its own time is apart from the lines around it.
    std::vector<std::pair<int, int>> timed;
    double max_time_s = 0;   // the run's limit of virtual seconds; 0: a batch run's own (an hour)
};

// The design's top over the blank in program coordinates: Z at (x, y), 0 for the blank's top.
// (With a zero moved, x and y are still counted from the blank's front left corner.)
using cut_design_t = std::function<double(double x, double y)>;

struct cut_run_t {
    int code = -1;
    std::string out, err;   // the summary and kr5sim's messages
    std::string lint;       // the lint's errors, one a line
    // The summary's figures that cut_ok judges.
    double errors = -1, alarms = -1, collisions = -1, rapid_cuts = -1, stopped_cuts = -1, holder_hits = -1;
    double cells = 0, in_tol = 0, over = -1;
    double wall_median_mm = NAN, wall_rms_mm = NAN, wall_left_mm = NAN, wall_cut_mm = NAN;
    double sim_s = -1;             // the run's simulated seconds, the preamble's included
    std::vector<double> timed_s;   // each timed range's seconds, -1 when not measured
};

// Runs the program; a run that could not start or read, or stopped at its time limit, has code
// other than 0.
cut_run_t cut_run(const cut_setup_t &setup, const cut_design_t &design, const std::string &program);
// "" when the cut passes; else every figure that fails it, named as in the summary, and the
// lint's errors.
std::string cut_ok(const cut_run_t &run);
