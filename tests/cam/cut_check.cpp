// The cut check: the design written as a closed heightfield STL whose vertices sit at the twin's
// cell centres (so that the twin's raster reads the design's own heights), the program wrapped in
// a scenario that homes, sets the program zero on the blank and answers tool changes, kr5sim run
// on it, and its summary read.
#include "cut_check.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <regex>
#include <vector>

#include <sys/statvfs.h>
#include <unistd.h>

#include "child.h"
#include "foundation/builtin.h"
#include "foundation/json.h"
#include "prog/gprev_lint.h"
#include "test_files.h"

namespace {

// Homing puts machine zero at the upper end of each axis' travel on the table: X 200, Y 150.
const double cc_home_x = 200, cc_home_y = 150;
// The blank stands centred on the table at this place, its top at this height.
const double cc_table_x = 100, cc_table_y = 75, cc_table_top = -60;

struct cc_stl {
    std::string bytes;
    uint32_t count = 0;
    void tri(const float a[3], const float b[3], const float c[3])
    {
        float rec[12] = {0, 0, 0, a[0], a[1], a[2], b[0], b[1], b[2], c[0], c[1], c[2]};
        bytes.append((const char *)rec, sizeof rec);
        bytes.append(2, '\0');
        count++;
    }
    void quad(const float a[3], const float b[3], const float c[3], const float d[3])
    {
        tri(a, b, c);
        tri(a, c, d);
    }
};

// The design's heightfield over the blank's cell centres, walled down to the blank's bottom.
std::string cc_design_stl(const cut_setup_t &s, const cut_design_t &design)
{
    int nx = (int)std::lround(s.w / s.cell), ny = (int)std::lround(s.d / s.cell);
    auto at = [&](int i, int j, bool bottom, float out[3]) {
        double x = (i + 0.5) * s.cell, y = (j + 0.5) * s.cell;
        out[0] = (float)x, out[1] = (float)y, out[2] = (float)(bottom ? -s.h : design(x, y));
    };
    cc_stl stl;
    float a[3], b[3], c[3], d[3];
    // Flat stretches become one rectangle each, runs along a row joined with the same run of the
    // rows after it: the part rastered from it is the same, and the file stays small (a quad for
    // every cell of a large blank is tens of megabytes, in a folder several checks share).
    std::vector<float> zs((size_t)nx * ny);
    for (int j = 0; j < ny; j++)
        for (int i = 0; i < nx; i++) {
            at(i, j, false, a);
            zs[(size_t)j * nx + i] = a[2];
        }
    auto z_at = [&](int i, int j) { return zs[(size_t)j * nx + i]; };
    auto flat = [&](int i, int j, float z) {
        return z_at(i, j) == z && z_at(i + 1, j) == z && z_at(i + 1, j + 1) == z && z_at(i, j + 1) == z;
    };
    struct cc_run {
        int i0, i1, j0;
        float z;
    };
    auto rect = [&](const cc_run &r, int j1) {
        at(r.i0, r.j0, false, a), at(r.i1, r.j0, false, b), at(r.i1, j1, false, c), at(r.i0, j1, false, d);
        stl.quad(a, b, c, d);
    };
    std::vector<cc_run> open, now;
    for (int j = 0; j + 1 < ny; j++) {
        now.clear();
        for (int i = 0; i + 1 < nx;) {
            float z = z_at(i, j);
            if (!flat(i, j, z)) {
                at(i, j, false, a), at(i + 1, j, false, b), at(i + 1, j + 1, false, c), at(i, j + 1, false, d);
                stl.quad(a, b, c, d);
                i++;
                continue;
            }
            int k = i + 1;
            while (k + 1 < nx && flat(k, j, z)) k++;
            now.push_back({i, k, j, z});
            i = k;
        }
        // A run the row before had too goes on from where it began; the others end here.
        size_t o = 0;
        for (cc_run &r : now) {
            while (o < open.size() && open[o].i0 < r.i0) rect(open[o++], j);
            if (o < open.size() && open[o].i0 == r.i0 && open[o].i1 == r.i1 && open[o].z == r.z) r.j0 = open[o++].j0;
        }
        while (o < open.size()) rect(open[o++], j);
        open.swap(now);
    }
    for (const cc_run &r : open) rect(r, ny - 1);
    // The rim counter-clockwise seen from above: a wall under each edge and a fan as the bottom.
    std::vector<std::pair<int, int>> rim;
    for (int i = 0; i + 1 < nx; i++) rim.push_back({i, 0});
    for (int j = 0; j + 1 < ny; j++) rim.push_back({nx - 1, j});
    for (int i = nx - 1; i > 0; i--) rim.push_back({i, ny - 1});
    for (int j = ny - 1; j > 0; j--) rim.push_back({0, j});
    float mid[3] = {(float)(s.w / 2), (float)(s.d / 2), (float)-s.h};
    for (size_t k = 0; k < rim.size(); k++) {
        auto p = rim[k], q = rim[(k + 1) % rim.size()];
        at(p.first, p.second, false, a), at(q.first, q.second, false, b);
        at(q.first, q.second, true, c), at(p.first, p.second, true, d);
        stl.quad(b, a, d, c);
        stl.tri(mid, c, d);
    }
    std::string head(80, ' ');
    head.append((const char *)&stl.count, 4);
    return head + stl.bytes;
}

// How much lower than the archive's own tool the tool's tip stands: its stick-out "L" over the
// archive's tool length (0 for a spec without one, which the twin mounts at the archive's length).
double cc_tip_below(const std::string &spec)
{
    size_t at = spec.find(" L");
    if (at == std::string::npos) return 0;
    double stick_out = strtod(spec.c_str() + at + 2, nullptr);
    const builtin_file *f = builtin_find("/twin/machine/kr5.machine.json");
    if (!f || !(stick_out > 0)) return 0;
    json_node *archive = json_parse(std::string(f->begin, f->end).c_str(), nullptr, 0);
    double length = json_path_num(archive, "collision.spindle.0.h.1", stick_out);
    json_free(archive);
    return stick_out - length;
}

// The scenario: home, the program zero on the blank's front left top corner, then the program
// with each tool change answered by mounting that tool.
std::string cc_scenario(const cut_setup_t &s, const std::string &program, double x0, double y0)
{
    char zero[160];
    snprintf(zero, sizeof zero, "G10 L2 P1 X%.4f Y%.4f Z%.4f\n", x0 - cc_home_x, y0 - cc_home_y,
             cc_table_top + cc_tip_below(s.tool));
    std::string out = std::string("$H\n") + zero + "G21 G90 G54\n%wait_idle\n";
    static const std::regex change("^\\s*T(\\d+)\\s*M0?6\\b.*", std::regex::icase);
    size_t from = 0;
    for (int n = 1; from < program.size(); n++) {
        size_t end = program.find('\n', from);
        if (end == std::string::npos) end = program.size();
        std::string line = program.substr(from, end - from);
        for (size_t k = 0; k < s.timed.size(); k++)
            if (s.timed[k].first == n) out += "%wait_idle\n%mark start " + std::to_string(k) + "\n";
        out += line + "\n";
        std::smatch m;
        if (std::regex_match(line, m, change)) {
            int t = std::stoi(m[1]);
            for (auto &tool : s.tools)
                if (tool.first == t) out += "%toolchange " + tool.second + "\n";
        }
        for (size_t k = 0; k < s.timed.size(); k++)
            if (s.timed[k].second == n) out += "%wait_idle\n%mark end " + std::to_string(k) + "\n";
        from = end + 1;
    }
    return out;
}

// Each timed range's seconds from the marks the run wrote at its start and end; -1 when one is
// missing.
std::vector<double> cc_marks(const std::string &events, size_t n, double hz)
{
    std::vector<double> start(n, -1), end(n, -1), out(n, -1);
    FILE *f = fopen(events.c_str(), "r");
    char line[600];
    while (f && fgets(line, sizeof line, f)) {
        unsigned long long tick = 0;
        char which[8];
        size_t k = 0;
        if (sscanf(line, "%llu mark %7s %zu", &tick, which, &k) != 3 || k >= n) continue;
        (strcmp(which, "start") ? end : start)[k] = (double)tick;
    }
    if (f) fclose(f);
    for (size_t k = 0; k < n && hz > 0; k++)
        if (start[k] >= 0 && end[k] >= start[k]) out[k] = (end[k] - start[k]) / hz;
    return out;
}

// The lint's errors for the program as the controller stands after the preamble.
std::string cc_lint(const std::string &program, double x0, double y0, double z0)
{
    gprev_ctx c = {};
    c.wcs[0][0] = x0 - cc_home_x, c.wcs[0][1] = y0 - cc_home_y, c.wcs[0][2] = z0;
    c.plane = 17;
    c.tool = 1;
    const double travel[3] = {cc_home_x + 2, cc_home_y + 2, 82}, rapid[3] = {3000, 3000, 1500},
                 accel[3] = {300, 300, 200};
    for (int a = 0; a < 3; a++) {
        c.travel_min[a] = -travel[a], c.travel_max[a] = 0;
        c.rapid[a] = rapid[a], c.accel[a] = accel[a];
    }
    c.spindle_min = 6000, c.spindle_max = 24000;
    static gprev_finding found[64];
    int32_t n = gprev_lint_text(program.c_str(), &c, found, 64);
    std::string errors;
    for (int32_t k = 0; k < n; k++)
        if (found[k].level == 'E') errors += "line " + std::to_string(found[k].line) + ": " + found[k].en + "\n";
    return errors;
}

}  // namespace

cut_run_t cut_run(const cut_setup_t &s, const cut_design_t &design, const std::string &program)
{
    cut_run_t r;
    TempDir dir;
    double x0 = cc_table_x - s.w / 2, y0 = cc_table_y - s.d / 2;
    double zx = x0 + s.zero_x, zy = y0 + s.zero_y;
    std::string stl = s.part_stl.empty() ? dir / "design.stl" : s.part_stl, nc = dir / "scenario.nc";
    if ((s.part_stl.empty() && !file_put(stl, cc_design_stl(s, design))) ||
        !file_put(nc, cc_scenario(s, program, zx, zy))) {
        // Say why and how much room is left: a full disk on a shared runner must read as such.
        int e = errno;
        struct statvfs fs = {};
        std::string room = statvfs("/tmp", &fs) == 0
                               ? ", " + std::to_string((unsigned long long)fs.f_bavail * fs.f_frsize >> 20) + " MB free in /tmp"
                               : "";
        r.err = "cut check: cannot write into " + dir.path + ": " + strerror(e) + room;
        return r;
    }
    char stock[200], part[700];
    snprintf(stock, sizeof stock, "%.4f,%.4f,%.4f,%.4f,%.4f,%.4f,%g", x0, x0 + s.w, y0, y0 + s.d, cc_table_top,
             cc_table_top - s.h, s.cell);
    if (s.part_stl.empty()) snprintf(part, sizeof part, "%s@%.4f,%.4f,%.4f", stl.c_str(), x0, y0, cc_table_top);
    else snprintf(part, sizeof part, "%s@%.4f,%.4f,%.4f", stl.c_str(), zx, zy, cc_table_top);
    // The check judges the program, not the twin: the test run may hand it an optimised twin of
    // the same tree (the sanitizer build's own is several times slower and checked elsewhere).
    const char *twin = test_twin_exe();
    std::string events = dir / "events.txt";
    std::vector<const char *> args = {"--stock", stock, "--tool", s.tool.c_str(), "--part", part, "--set",
                                      "cutting.dynamics.tool_fn_hz=0"};
    if (!s.timed.empty()) args.insert(args.end(), {"--events", events.c_str()});
    char limit[40];
    snprintf(limit, sizeof limit, "%g", s.max_time_s);
    if (s.max_time_s > 0) args.insert(args.end(), {"--max-time", limit});
    args.insert(args.end(), {KR5_SCENARIOS "/kr5-settings.nc", nc.c_str()});
    Outcome o = run_child(twin, args);
    r.code = o.code, r.out = o.out, r.err = o.err;
    // The twin ends a run at its limit with status 0: the rest of the program was never cut.
    if (r.code == 0 && r.err.find("stopped at --max-time") != std::string::npos) {
        r.code = -1;
        r.err += "cut check: the run stopped at its time limit before the program's end\n";
    }
    r.lint = cc_lint(program, zx, zy, cc_table_top + cc_tip_below(s.tool));
    char why[200];
    json_node *sum = json_parse(o.out.c_str(), why, sizeof why);
    if (!sum) {
        r.code = r.code ? r.code : -1;
        r.err += std::string("cut check: the summary does not read: ") + why + "\n";
        return r;
    }
    r.errors = json_path_num(sum, "errors", -1), r.alarms = json_path_num(sum, "alarms", -1);
    r.collisions = json_path_num(sum, "collisions", -1);
    r.rapid_cuts = json_path_num(sum, "stock.rapid_cuts", -1), r.stopped_cuts = json_path_num(sum, "stock.stopped_cuts", -1);
    r.holder_hits = json_path_num(sum, "stock.holder_hits", -1);
    r.cells = json_path_num(sum, "stock.part.cells", 0), r.in_tol = json_path_num(sum, "stock.part.in_tol", 0);
    r.over = json_path_num(sum, "stock.part.over", -1);
    r.wall_median_mm = json_path_num(sum, "stock.part.wall_median_mm", NAN);
    r.wall_rms_mm = json_path_num(sum, "stock.part.wall_rms_mm", NAN);
    r.wall_left_mm = json_path_num(sum, "stock.part.wall_left_mm", NAN);
    r.wall_cut_mm = json_path_num(sum, "stock.part.wall_cut_mm", NAN);
    r.sim_s = json_path_num(sum, "sim_s", -1);
    if (!s.timed.empty()) r.timed_s = cc_marks(events, s.timed.size(), json_path_num(sum, "tick_hz", 0));
    json_free(sum);
    return r;
}

std::string cut_ok(const cut_run_t &r)
{
    if (r.code != 0) return "kr5sim exit " + std::to_string(r.code) + ": " + r.err;
    std::string failed;
    auto fails = [&](bool bad, const char *name, double v) {
        if (bad) failed += (failed.empty() ? "" : "; ") + std::string(name) + " " + std::to_string(v);
    };
    const std::pair<const char *, double> zero[] = {{"errors", r.errors},         {"alarms", r.alarms},
                                                    {"collisions", r.collisions}, {"rapid_cuts", r.rapid_cuts},
                                                    {"stopped_cuts", r.stopped_cuts}, {"holder_hits", r.holder_hits},
                                                    {"over", r.over}};
    for (auto &z : zero) fails(z.second != 0, z.first, z.second);
    fails(!(r.cells > 0) || !(r.in_tol >= 0.98 * r.cells), "in_tol", r.cells > 0 ? r.in_tol / r.cells : 0);
    fails(!(std::fabs(r.wall_median_mm) <= 0.03), "wall_median_mm", r.wall_median_mm);
    fails(!(r.wall_rms_mm <= 0.05), "wall_rms_mm", r.wall_rms_mm);
    fails(!(r.wall_left_mm <= 0.15), "wall_left_mm", r.wall_left_mm);
    fails(!(r.wall_cut_mm >= -0.15), "wall_cut_mm", r.wall_cut_mm);
    if (!r.lint.empty()) failed += (failed.empty() ? "lint: " : "; lint: ") + r.lint;
    return failed;
}
