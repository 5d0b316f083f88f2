// Speed of the 3D kernels on a 200,000-triangle relief that OpenSCAD makes and admesh checks:
// drop queries per second, plain and with the holder's rings; a height grid on 1, 2, 8 and 16
// threads (target: 5 times faster on 8 than on 1); building the drop-cutter index beside admesh
// reading the same STL; 3D finishing of the relief by each strategy and 3D roughing of it, each
// with its peak memory.
// Prints one line of JSON per measure.
//   kr5_bench_cam3d
#include <chrono>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <sched.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

#include "cam/cam_dropcutter.h"
#include "cam/cam_gen.h"
#include "cam/cam_gen_int.h"
#include "cam/cam_grid.h"
#include "cam/cam_moves.h"
#include "cam/cam_mesh.h"
#include "cam/cam_passes.h"
#include "cam/cam_tp.h"
#include "bench_peak.h"

static double b3_now()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

static bool b3_run(const std::string &command)
{
    int rc = system(command.c_str());
    return rc != -1 && WIFEXITED(rc) && WEXITSTATUS(rc) == 0;
}

// Keeps the process on the first k processors it may use (the parallel loop asks the same set).
static int b3_cpus(const cpu_set_t *all, int k)
{
    cpu_set_t set;
    CPU_ZERO(&set);
    int n = 0;
    for (int c = 0; c < CPU_SETSIZE && n < k; c++)
        if (CPU_ISSET(c, all)) CPU_SET(c, &set), n++;
    sched_setaffinity(0, sizeof set, &set);
    return n;
}

int main()
{
    char dir[] = "/tmp/kr5-bench-cam3d-XXXXXX";
    if (!mkdtemp(dir)) return 1;
    std::string stl = std::string(dir) + "/relief.stl";
    std::string scad = std::string(KR5_SOURCE_DIR) + "/tests/cam/data/3d/relief.scad";
    if (!b3_run("openscad -o '" + stl + "' '" + scad + "' >/dev/null 2>&1")) {
        printf("{\"bench\":\"cam3d\",\"skipped\":\"openscad is missing (scripts/install-deps.sh)\"}\n");
        rmdir(dir);
        return 0;
    }
    double t0 = b3_now();
    bool admesh = b3_run("admesh '" + stl + "' >/dev/null 2>&1");
    double admesh_s = b3_now() - t0;
    cam_mesh_t m;
    char err[300];
    if (!cam_mesh_load(stl.c_str(), &m, err, sizeof err, 1)) {
        fprintf(stderr, "%s\n", err);
        return 1;
    }
    unlink(stl.c_str());
    rmdir(dir);
    cam_dc_t dc;
    t0 = b3_now();
    if (!cam_dc_build(&dc, &m, err, sizeof err, 0)) {
        fprintf(stderr, "%s\n", err);
        return 1;
    }
    double build_s = b3_now() - t0;
    printf("{\"bench\":\"cam_dc_build\",\"triangles\":%d,\"seconds\":%.4f,\"admesh_seconds\":%.4f,\"admesh\":%s}\n",
           m.nt, build_s, admesh_s, admesh ? "true" : "false");

    cam_cutter_t ball = {CAM_CUT_BALL, 3, 3, 0};
    cam_ring_t rings[2] = {{3, 12}, {10, 40}};
    for (int with = 0; with < 2; with++) {
        int n = 0;
        double sum = 0;
        t0 = b3_now();
        for (double y = 2; y < 38; y += 0.37)
            for (double x = 2; x < 58; x += 0.41, n++)
                sum += with ? cam_dc_drop_with(&dc, &ball, rings, 2, nullptr, x, y, -1) : cam_dc_drop(&dc, &ball, x, y, -1);
        double s = b3_now() - t0;
        printf("{\"bench\":\"cam_dc_drop%s\",\"drops\":%d,\"per_second\":%.0f,\"mean_z\":%.4f}\n", with ? "_with" : "", n,
               n / s, sum / n);
    }

    cpu_set_t all;
    sched_getaffinity(0, sizeof all, &all);
    double one = 0;
    for (int k : {1, 2, 8, 16}) {
        int used = b3_cpus(&all, k);
        cam_grid_t g;
        t0 = b3_now();
        if (!cam_grid_drop_with(&g, &dc, &ball, rings, 2, 301, 0, 0, 0.2, -1, 201, err, sizeof err)) {
            fprintf(stderr, "%s\n", err);
            return 1;
        }
        double s = b3_now() - t0;
        if (k == 1) one = s;
        cam_grid_free(&g);
        printf("{\"bench\":\"cam_grid_drop_with\",\"threads\":%d,\"processors\":%d,\"seconds\":%.4f,\"speedup\":%.2f%s}\n",
               k, used, s, one / s, k == 8 ? ",\"target_speedup\":5" : "");
    }
    sched_setaffinity(0, sizeof all, &all);

    // 3D finishing of the whole relief with a 6 mm ball, each strategy, and peak memory beside it.
    const char *names[4] = {"parallel", "waterline", "steep_shallow", "pencil"};
    for (int strategy = 0; strategy < 4; strategy++) {
        cam_finish_t f = {};
        f.stepover = cam_step_for_scallop(3, 0.01), f.spacing = 0.2, f.tolerance = 0.01;
        f.area[0] = 0, f.area[1] = 0, f.area[2] = 60, f.area[3] = 40;
        f.floor = -1, f.strategy = strategy, f.steep_angle = 45, f.z_step = f.stepover;
        f.z_top = dc.box[5] - 1e-6, f.z_bottom = 0, f.ridge = 0.02, f.top = dc.box[5] + 1, f.scallop = 0.01;
        cam_cut_t cut = {};
        cut.r = 3, cut.feed = 1000, cut.plunge = 300, cut.safe_z = dc.box[5] + 5, cut.top = dc.box[5];
        cam_tp_t tp;
        cam_tp_init(&tp);
        cam_op_info_t info;
        bench_peak::reset_high_water();
        t0 = b3_now();
        int ok = cam_op_finish3d(&tp, &cut, &dc, &ball, &f, "relief", &info, err, sizeof err);
        double s = b3_now() - t0;
        printf("{\"bench\":\"cam_op_finish3d\",\"strategy\":\"%s\",\"ok\":%s,\"moves\":%d,\"seconds\":%.3f,"
               "\"peak_mib\":%.1f}\n",
               names[strategy], ok ? "true" : "false", tp.n, s, bench_peak::high_water_mib());
        cam_tp_free(&tp);
    }

    // 3D roughing of the whole relief with a 6 mm flat end mill: 0.3 left, 0.6 beside the tool,
    // layers of 1.2 from 1 over its top down to its lowest + 0.3; peak memory beside it.
    {
        double top = dc.box[5] + 1, zb = 6.3;   // the relief's lowest (9.5 - 2 - 1.5) + the allowance
        int n = (int)((top - zb) / 1.2 + 1);
        double layers[150];
        for (int i = 1; i <= n; i++) layers[i - 1] = i == n ? zb : top - i * (top - zb) / n;
        cam_rough3d_t r = {};
        r.ae = 0.6, r.allowance = 0.3;
        r.area[0] = 0, r.area[1] = 0, r.area[2] = 60, r.area[3] = 40;
        memcpy(r.reach, r.area, sizeof r.reach);
        r.layer_z = layers, r.layers = n, r.top = top, r.floor = -1;
        cam_cut_t cut = {};
        cut.r = 3, cut.feed = 928, cut.plunge = 300, cut.feed_ramp = 334, cut.ap = 1.2, cut.ramp_slope = 0.05;
        cut.feed_link = 3000, cut.safe_z = top + 5, cut.top = top;
        cam_tp_t tp;
        cam_tp_init(&tp);
        cam_op_info_t info;
        bench_peak::reset_high_water();
        t0 = b3_now();
        int ok = cam_op_rough3d(&tp, &cut, &dc, &r, "relief", &info, err, sizeof err);
        double s = b3_now() - t0;
        printf("{\"bench\":\"cam_op_rough3d\",\"layers\":%d,\"ok\":%s,\"moves\":%d,\"seconds\":%.3f,"
               "\"peak_mib\":%.1f}\n",
               n, ok ? "true" : "false", tp.n, s, bench_peak::high_water_mib());
        if (!ok) fprintf(stderr, "%s\n", err);
        cam_tp_free(&tp);
    }
    cam_dc_free(&dc);
    cam_mesh_free(&m);
    return 0;
}
