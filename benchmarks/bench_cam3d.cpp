// Speed of the 3D kernels on a 200,000-triangle relief that OpenSCAD makes and admesh checks:
// drop queries per second, plain and with the holder's rings; a height grid on 1, 2, 8 and 16
// threads (target: 5 times faster on 8 than on 1); building the drop-cutter index beside admesh
// reading the same STL; 3D finishing of the relief by each strategy and 3D roughing of it, each
// with its peak memory; pencil on a grid of nearly its 20 million nodes (target: under 1 GiB);
// and the generator's time for 3D roughing and finishing jobs as a share of the twin's batch run
// of the programs they make (the cut check's run of kr5sim; target: at most 25 % each).
// Prints one line of JSON per measure.
//   kr5_bench_cam3d [drop] [grid] [finish] [rough] [pencil] [share] [gen]   (all but gen when none
//   is named; gen: the share's generation alone, without the twin)
// The twin's runs for the shares are taken KR5_BENCH_TWIN_RUNS times each (3 if unset), rough and
// both in turn, and their medians compared: one run on a loaded machine can swing by more than
// the finish adds.
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <sched.h>
#include <string>
#include <vector>
#include <algorithm>
#include <sys/wait.h>
#include <unistd.h>

#include "cam/cam_dropcutter.h"
#include "cam/cam_gen.h"
#include "cam/cam_gen_int.h"
#include "cam/cam_grid.h"
#include "cam/cam_moves.h"
#include "cam/cam_mesh.h"
#include "cam/cam_passes.h"
#include "cam/cam_rest_pencil.h"
#include "cam/cam_store.h"
#include "cam/cam_tp.h"
#include "bench_peak.h"
#include "cut_check.h"
#include "foundation/json.h"
#include "prog/progstore.h"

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

// Pencil over the whole relief with a 6 mm ball on the finest grid under 20 million nodes.
static void b3_pencil(const cam_dc_t *dc)
{
    cam_cutter_t ball = {CAM_CUT_BALL, 3, 3, 0};
    cam_finish_t f = {};
    f.area[0] = 0, f.area[1] = 0, f.area[2] = 60, f.area[3] = 40;
    f.floor = -1, f.strategy = 3;
    auto nodes = [&](double step) {
        double grow = ball.radius + step;
        return ceil((f.area[2] - f.area[0] + 2 * grow) / step + 1) * ceil((f.area[3] - f.area[1] + 2 * grow) / step + 1);
    };
    double step = 0.05;
    while (nodes(step * 0.999) <= 20000000) step *= 0.999;
    cam_lines3_t lines = {};
    char err[300] = "";
    bench_peak::reset_high_water();
    double t0 = b3_now();
    int ok = cam_pencil(dc, &ball, &f, &lines, err, sizeof err, step, 20);
    double s = b3_now() - t0;
    printf("{\"bench\":\"cam_pencil\",\"step\":%.5f,\"nodes\":%.0f,\"ok\":%s,\"lines\":%d,\"seconds\":%.3f,"
           "\"peak_mib\":%.1f,\"target_peak_mib\":1024}\n",
           step, nodes(step), ok ? "true" : "false", lines.count, s, bench_peak::high_water_mib());
    if (!ok) fprintf(stderr, "%s\n", err);
    cam_lines3_free(&lines);
}

// One job of the relief in a 60 x 40 x 20 blank made into a program: the seconds it took, and the
// program ("" when refused, with the sentence on stderr).
static std::string b3_generate(const char *features, double *seconds)
{
    gen_params_t p;
    gen_defaults(&p);
    snprintf(p.tool, sizeof p.tool, "flat 6 n2 L25");
    p.tools[0] = {1, "flat 6 n2 L25"}, p.tools[1] = {2, "ball 6 n2 L25"};
    p.tool_count = 2;
    p.blank = 1;
    p.blank_box[0] = 0, p.blank_box[1] = 0, p.blank_box[2] = 60, p.blank_box[3] = 40;
    p.blank_bottom = -20;
    char err[2000] = "";
    json_node *job = json_parse(features, err, sizeof err);
    gen_info_t info;
    double t0 = b3_now();
    char *text = job ? gen_program(job, &p, &info, err, sizeof err) : nullptr;
    *seconds = b3_now() - t0;
    json_free(job);
    if (!text) {
        fprintf(stderr, "kr5_bench_cam3d: %s\n", err);
        return "";
    }
    gen_info_free(&info);
    std::string out = text;
    free(text);
    return out;
}

// The program cut on the twin as the cut check runs it: the seconds, or a negative number when
// the run failed.
static double b3_twin(const std::string &program)
{
    cut_setup_t setup;
    setup.w = 60, setup.d = 40, setup.h = 20;
    setup.cell = 0.2;
    setup.max_time_s = 36000;   // the two-tool job runs past a batch run's hour
    setup.tool = "flat 6 n2 L25";
    setup.tools = {{1, "flat 6 n2 L25"}, {2, "ball 6 n2 L25"}};
    auto relief = [](double x, double y) {
        const double deg = M_PI / 180;
        return 9.5 + 2 * sin(x * 18 * deg) * cos(y * 18 * deg) + 1.5 * cos((x + y) * 6 * deg) - 20;
    };
    double t0 = b3_now();
    cut_run_t run = cut_run(setup, relief, program);
    double s = b3_now() - t0;
    if (run.code != 0) {
        fprintf(stderr, "kr5_bench_cam3d: the twin's run failed (%d): %s\n", run.code, run.err.c_str());
        return -1;
    }
    return s;
}

// FNV-1a of the programs: the same programs from another build, byte for byte.
static uint64_t b3_hash(const std::string &s)
{
    uint64_t h = 0xcbf29ce484222325ull;
    for (unsigned char ch : s) h = (h ^ ch) * 0x100000001b3ull;
    return h;
}

static double b3_median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? -1 : v.size() % 2 ? v[v.size() / 2] : 0.5 * (v[v.size() / 2 - 1] + v[v.size() / 2]);
}

// Roughing alone, then roughing and a ball's finish in one program: each generator's time beside
// the twin's run of what it added (the medians of several runs, taken in turn).
static void b3_share(cam_mesh_t *relief, bool twin)
{
    char root[] = "/tmp/kr5-bench-cam3d-store-XXXXXX";
    if (!mkdtemp(root)) return;
    progstore_set_root(root);
    gen_import_roots();
    for (int i = 0; i < relief->nv; i++) relief->vertices[3 * i + 2] -= 20;
    char err[600] = "", path[1200];
    bool same = false;
    if (cam_store_save_mesh("relief", relief, nullptr, nullptr, nullptr, &same, path, sizeof path, err, sizeof err) <= 0) {
        fprintf(stderr, "kr5_bench_cam3d: %s\n", err);
    } else {
        const char *rough = R"({"op":"rough3d","geometry":"relief","tool":1,"area":[-3,-3,63,43]})";
        const char *finish = R"({"op":"finish3d","geometry":"relief","tool":2,"area":[-3,-3,63,43]})";
        double gen_rough = 0, gen_finish = 0, gen_both = 0;
        std::string p_rough = b3_generate((std::string("[") + rough + "]").c_str(), &gen_rough);
        std::string p_finish = b3_generate((std::string("[") + finish + "]").c_str(), &gen_finish);
        std::string p_both = b3_generate((std::string("[") + rough + "," + finish + "]").c_str(), &gen_both);
        if (!twin)
            printf("{\"bench\":\"gen_3d\",\"rough_seconds\":%.3f,\"finish_seconds\":%.3f,\"both_seconds\":%.3f,"
                   "\"programs_hash\":\"%016llx\"}\n",
                   gen_rough, gen_finish, gen_both, (unsigned long long)b3_hash(p_rough + '\0' + p_finish + '\0' + p_both));
        const char *env = getenv("KR5_BENCH_TWIN_RUNS");
        int runs = env && atoi(env) > 0 ? atoi(env) : 3;
        std::vector<double> t_rough, t_both;
        for (int i = 0; i < runs && twin && !p_rough.empty() && !p_both.empty(); i++) {
            double a = b3_twin(p_rough), b = b3_twin(p_both);
            if (a <= 0 || b <= 0) break;
            t_rough.push_back(a), t_both.push_back(b);
        }
        double twin_rough = (int)t_rough.size() == runs ? b3_median(t_rough) : -1;
        double twin_both = (int)t_both.size() == runs ? b3_median(t_both) : -1;
        auto spread = [](const std::vector<double> &v) { return *std::max_element(v.begin(), v.end()) - *std::min_element(v.begin(), v.end()); };
        if (twin_rough > 0)
            printf("{\"bench\":\"gen_rough3d_share\",\"gen_seconds\":%.3f,\"twin_seconds\":%.3f,\"share_pct\":%.3g,"
                   "\"target_pct\":25,\"twin_runs\":%d,\"twin_spread_seconds\":%.3f}\n",
                   gen_rough, twin_rough, 100 * gen_rough / twin_rough, runs, spread(t_rough));
        if (twin_rough > 0 && twin_both > twin_rough)
            printf("{\"bench\":\"gen_finish3d_share\",\"gen_seconds\":%.3f,\"twin_seconds\":%.3f,\"share_pct\":%.3g,"
                   "\"target_pct\":25,\"twin_both_seconds\":%.3f,\"twin_runs\":%d,\"twin_both_spread_seconds\":%.3f}\n",
                   gen_finish, twin_both - twin_rough, 100 * gen_finish / (twin_both - twin_rough), twin_both, runs,
                   spread(t_both));
        else if (twin && twin_rough > 0)
            printf("{\"bench\":\"gen_finish3d_share\",\"gen_seconds\":%.3f,\"twin_both_seconds\":%.3f,"
                   "\"twin_rough_seconds\":%.3f,\"unsteady\":true}\n",
                   gen_finish, twin_both, twin_rough);
    }
    progstore_set_root(nullptr);
    std::string rm = std::string("rm -rf '") + root + "'";
    b3_run(rm);
}

int main(int argc, char **argv)
{
    auto wanted = [&](const char *name) {
        if (argc < 2) return true;
        for (int i = 1; i < argc; i++)
            if (!strcmp(argv[i], name)) return true;
        return false;
    };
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
    for (int with = 0; with < 2 && wanted("drop"); with++) {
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
        if (!wanted("grid")) break;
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
    for (int strategy = 0; strategy < 4 && wanted("finish"); strategy++) {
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
    if (wanted("rough")) {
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
    if (wanted("pencil")) b3_pencil(&dc);
    cam_dc_free(&dc);
    if (wanted("share") || wanted("gen")) b3_share(&m, wanted("share"));
    cam_mesh_free(&m);
    return 0;
}
