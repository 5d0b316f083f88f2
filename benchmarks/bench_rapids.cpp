// The rapid check beside the preview's program check on one program of 100,000 lines: trochoidal
// loops row after row over a 120 x 90 mm pocket, as adaptive clearing writes them, with a lift, a
// rapid and a plunge between rows. Times are the best of three runs; the peak memory is the
// process's resident peak while the rapid check runs. Target: at most 3x the program check's
// time (the preview's build and its check), peak below 110 MB. Prints one JSON object.
//   kr5_bench_rapids
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "cam_cli/cam_cli.h"
#include "prog/gprev.h"
#include "prog/gprev_check.h"

namespace {

const int BR_LINES = 100000;

std::string br_program()
{
    std::string t = "G21 G90 G17\nG0 Z5\n";
    char line[160];
    int lines = 2;
    for (double y = 3; lines < BR_LINES; y += 1.5) {
        if (y > 87) y = 3;
        snprintf(line, sizeof line, "G0 X3 Y%.3f\nG1 Z-2 F300\nG1 F900\n", y);
        t += line, lines += 3;
        for (double x = 3; x < 117 && lines < BR_LINES; x += 0.6) {
            // One loop: out along X by a step, round a circle of radius 1 and back to its start.
            snprintf(line, sizeof line, "G1 X%.3f Y%.3f\nG2 X%.3f Y%.3f I-1 J0\n", x + 0.6, y, x + 0.6, y);
            t += line, lines += 2;
        }
        t += "G0 Z5\n", lines++;
    }
    return t;
}

double br_now()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// The process's resident peak in MB, from /proc; reset to the current size by br_peak_reset.
double br_peak_mb()
{
    FILE *f = fopen("/proc/self/status", "r");
    if (!f) return -1;
    char row[256];
    double kb = -1;
    while (fgets(row, sizeof row, f))
        if (!strncmp(row, "VmHWM:", 6)) kb = atof(row + 6);
    fclose(f);
    return kb / 1024;
}

void br_peak_reset()
{
    if (FILE *f = fopen("/proc/self/clear_refs", "w")) {
        fputs("5", f);
        fclose(f);
    }
}

gprev_ctx br_ctx()
{
    gprev_ctx c = {};
    c.plane = 17;
    c.tool = 1;
    for (int i = 0; i < 3; i++) {
        c.rapid[i] = 3000, c.accel[i] = 500;
        c.travel_min[i] = -1000, c.travel_max[i] = 1000;
    }
    return c;
}

// A 130 x 100 mm plate's shadow, its top at work Z 0, with a flat 6 mm cutter mounted.
gprev_snap *br_plate()
{
    gprev_snap *snap = (gprev_snap *)calloc(1, sizeof(gprev_snap));
    char msg[200];
    if (!snap || !stock_parse_tool("flat 6 n2", &snap->tool, msg, sizeof msg)) {
        free(snap);
        return nullptr;
    }
    stock_shadow_t &s = snap->shadow;
    s.nx = 260, s.ny = 200, s.cell = 0.5, s.top = 0;
    s.h = (float *)malloc(sizeof(float) * 260 * 200);
    if (!s.h) {
        free(snap);
        return nullptr;
    }
    for (int i = 0; i < 260 * 200; i++) s.h[i] = 0;
    snap->has_shadow = 1;
    return snap;
}

}   // namespace

int main()
{
    std::string program = br_program();
    std::vector<std::string> rows;
    for (size_t at = 0; at < program.size();) {
        size_t nl = program.find('\n', at);
        rows.push_back(program.substr(at, nl - at));
        at = nl + 1;
    }
    std::vector<const char *> lines;
    for (const std::string &r : rows) lines.push_back(r.c_str());

    double radii[RG_TOOLS];
    rg_radii("3", radii);
    double rapid_s = 1e9, check_s = 1e9, peak = 0, area = 0;
    int found = 0, where = 0;
    for (int k = 0; k < 3; k++) {
        br_peak_reset();
        double t0 = br_now();
        found = rapids_into(program.c_str(), radii, RG_TOOLS, &area, &where);
        rapid_s = std::min(rapid_s, br_now() - t0);
        peak = std::max(peak, br_peak_mb());

        gprev_ctx c = br_ctx();
        gprev_snap *plate = br_plate();
        gprev_t p = {};
        t0 = br_now();
        gprev_build(&p, lines.data(), nullptr, (int32_t)lines.size(), &c);
        gprev_check_snap(&p, &c, plate, nullptr, nullptr, false);
        check_s = std::min(check_s, br_now() - t0);
        gprev_free(&p);
        gprev_snap_free(plate);
    }
    double ratio = rapid_s / check_s;
    printf("{\"lines\":%zu,\"rapids_into\":%d,\"rapid_check_ms\":%.1f,\"program_check_ms\":%.1f,\"ratio\":%.3f,"
           "\"ratio_limit\":3,\"peak_mb\":%.1f,\"peak_limit_mb\":110,\"ok\":%s}\n",
           rows.size(), found, rapid_s * 1000, check_s * 1000, ratio, peak,
           ratio <= 3 && peak < 110 && found == 0 ? "true" : "false");
    return 0;
}
