// The program generator beside the twin. gen_program on a 500-feature job of faces and slots
// (trochoidal and in layers) over a 70 x 50 blank: its wall time as a share of the twin's batch
// run of the program it wrote (kr5sim cutting the blank, the cut check's run; target: at most
// 2 %). Prints one JSON object.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "cam/cam_gen.h"
#include "cut_check.h"
#include "foundation/json.h"

namespace {

double bench_gen_now()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Small faces and slots spread over the blank, each a little deeper than the one before it.
std::string bench_gen_job(int count)
{
    std::string job = "[";
    char f[300];
    for (int k = 0; k < count; k++) {
        double x = 4 + (k * 7) % 52, y = 6 + (k * 11) % 36, depth = 0.1 + 0.001 * k;
        if (k % 3 == 0)
            snprintf(f, sizeof f, "{\"op\":\"face\",\"x0\":%g,\"y0\":%g,\"x1\":%g,\"y1\":%g,\"depth\":%g}", x, y,
                     x + 6, y + 3, depth);
        else
            snprintf(f, sizeof f,
                     "{\"op\":\"slot\",\"x0\":%g,\"y0\":%g,\"x1\":%g,\"y1\":%g,\"width\":%g,\"depth\":%g,"
                     "\"strategy\":\"%s\"}",
                     x, y, x + 5, y, k % 3 == 1 ? 5.0 : 4.0, depth, k % 3 == 1 ? "trochoidal" : "layers");
        job += (k ? "," : "") + std::string(f);
    }
    return job + "]";
}

}  // namespace

int main()
{
    const int features = 500;
    std::string text = bench_gen_job(features);
    char err[2000];
    json_node *job = json_parse(text.c_str(), err, sizeof err);
    if (!job) {
        fprintf(stderr, "kr5_bench_gen: %s\n", err);
        return 1;
    }
    gen_params_t p;
    gen_defaults(&p);
    snprintf(p.tool, sizeof p.tool, "flat 4 n3");
    const int reps = 5;
    double best = 1e9;
    std::string program;
    int lines = 0;
    for (int i = 0; i < reps; i++) {
        gen_info_t info;
        double t0 = bench_gen_now();
        char *out = gen_program(job, &p, &info, err, sizeof err);
        double t = bench_gen_now() - t0;
        if (!out) {
            fprintf(stderr, "kr5_bench_gen: %s\n", err);
            return 1;
        }
        best = t < best ? t : best;
        program = out;
        lines = info.lines;
        free(out);
        gen_info_free(&info);
    }
    json_free(job);
    cut_setup_t setup;
    setup.w = 70, setup.d = 50, setup.h = 10;
    setup.cell = 0.25;
    setup.tool = "flat 4 n3";
    double t0 = bench_gen_now();
    cut_run_t run = cut_run(setup, [](double, double) { return 0.0; }, program);
    double twin_s = bench_gen_now() - t0;
    if (run.code != 0) {
        fprintf(stderr, "kr5_bench_gen: the twin's run failed (%d): %s\n%.2000s\n", run.code, run.err.c_str(),
                run.out.c_str());
        return 1;
    }
    printf("{\"features\":%d,\"lines\":%d,\"gen_ms\":%.4g,\"twin_run_s\":%.4g,\"gen_share_pct\":%.3g,"
           "\"target_pct\":2}\n",
           features, lines, best * 1000, twin_s, 100 * best / twin_s);
    return 0;
}
