// Adaptive clearing beside the twin. cam_adaptive_plan on a 100 x 80 pocket with a 6 mm tool at
// ae 0.6: its steps per second, the share of its time spent bringing the material distance up to
// date, and its wall time as a share of the twin's batch run of the program gen_program writes for
// the same pocket (kr5sim cutting the blank, the cut check's run; target: at most 10 %). Prints
// one JSON object.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "cam/cam_aplan.h"
#include "cam/cam_gen.h"
#include "cam/cam_region.h"
#include "cut_check.h"
#include "foundation/json.h"

namespace {

double bench_adaptive_now()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

const char bench_adaptive_job[] =
    R"([{"op":"pocket","shape":"rect","x0":10,"y0":5,"x1":110,"y1":85,"depth":3,"strategy":"adaptive","ae":0.6}])";

}  // namespace

int main()
{
    cam_paths_t area, room;
    cam_paths_init(&area);
    cam_path_t *p = cam_paths_add(&area);
    p->closed = 1;
    cam_path_add(p, 10, 5, 0), cam_path_add(p, 110, 5, 0), cam_path_add(p, 110, 85, 0), cam_path_add(p, 10, 85, 0);
    char err[2000];
    if (!cam_offset(&area, &room, err, sizeof err, -3.2)) {
        fprintf(stderr, "kr5_bench_adaptive: %s\n", err);
        return 1;
    }
    cam_aplan_params_t params = {3, 0.6, 0, 0, nullptr, 1};
    double best = 1e9, edt_s = 0;
    int64_t steps = 0, edt_cells = 0;
    for (int i = 0; i < 3; i++) {
        cam_aplan_t plan;
        *aplan_counts() = {};
        double t0 = bench_adaptive_now();
        int ok = cam_adaptive_plan(&area, &room, &params, &plan, err, sizeof err);
        double t = bench_adaptive_now() - t0;
        if (!ok) {
            fprintf(stderr, "kr5_bench_adaptive: %s\n", err);
            return 1;
        }
        if (t < best) best = t, edt_s = aplan_counts()->edt_ns * 1e-9, edt_cells = aplan_counts()->edt_cells;
        steps = plan.steps;
        cam_aplan_free(&plan);
    }
    cam_paths_free(&area), cam_paths_free(&room);

    json_node *job = json_parse(bench_adaptive_job, err, sizeof err);
    gen_params_t gp;
    gen_defaults(&gp);
    snprintf(gp.tool, sizeof gp.tool, "flat 6 n2 L15.5");
    gen_info_t info;
    char *program = job ? gen_program(job, &gp, &info, err, sizeof err) : nullptr;
    json_free(job);
    if (!program) {
        fprintf(stderr, "kr5_bench_adaptive: %s\n", err);
        return 1;
    }
    gen_info_free(&info);
    cut_setup_t setup;
    setup.w = 120, setup.d = 90, setup.h = 10;
    setup.cell = 0.25;
    setup.tool = "flat 6 n2 L15.5";
    double t0 = bench_adaptive_now();
    cut_run_t run = cut_run(setup, [](double, double) { return 0.0; }, program);
    double twin_s = bench_adaptive_now() - t0;
    free(program);
    if (run.code != 0) {
        fprintf(stderr, "kr5_bench_adaptive: the twin's run failed (%d): %s\n%.2000s\n", run.code, run.err.c_str(),
                run.out.c_str());
        return 1;
    }
    printf("{\"plan_ms\":%.4g,\"steps\":%lld,\"steps_per_s\":%.4g,\"edt_share_pct\":%.3g,\"edt_cells\":%lld,"
           "\"twin_run_s\":%.4g,\"plan_share_pct\":%.3g,\"target_pct\":10}\n",
           best * 1000, (long long)steps, steps / best, 100 * edt_s / best, (long long)edt_cells, twin_s,
           100 * best / twin_s);
    return 0;
}
