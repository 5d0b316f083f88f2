// Pockets beside the twin. gen_program on a 100 x 80 pocket with a 2,000-point outline and 20
// islands, in rings and in zigzag: its wall time as a share of the twin's batch run of the program
// it wrote (kr5sim cutting the blank, the cut check's run; target: at most 5 %), with the offsets
// and the corner point tests it took. Prints one JSON object per strategy.
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "cam/cam_gen.h"
#include "cam/cam_walls.h"
#include "cut_check.h"
#include "foundation/json.h"

namespace {

double bench_pocket_now()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// A rounded-off rectangle 100 x 80 about (60, 45) as 2,000 points, and a 5 x 4 grid of islands.
std::string bench_pocket_job(const char *strategy)
{
    std::string pts;
    char f[200];
    for (int i = 0; i < 2000; i++) {
        double a = 2 * M_PI * i / 2000, c = std::cos(a), s = std::sin(a);
        double x = 60 + 50 * std::copysign(std::pow(std::fabs(c), 0.25), c);
        double y = 45 + 40 * std::copysign(std::pow(std::fabs(s), 0.25), s);
        snprintf(f, sizeof f, "%s[%.4f,%.4f]", i ? "," : "", x, y);
        pts += f;
    }
    std::string job = R"([{"op":"pocket","depth":3,"strategy":")" + std::string(strategy) +
                      R"(","shapes":[{"type":"polygon","points":[)" + pts + "]}";
    for (int k = 0; k < 20; k++) {
        snprintf(f, sizeof f, R"(,{"type":"circle","cx":%d,"cy":%d,"d":5,"op":"cut"})", 24 + 18 * (k % 5),
                 18 + 18 * (k / 5));
        job += f;
    }
    return job + "]}]";
}

int bench_pocket_one(const char *strategy)
{
    std::string text = bench_pocket_job(strategy);
    char err[2000];
    json_node *job = json_parse(text.c_str(), err, sizeof err);
    if (!job) {
        fprintf(stderr, "kr5_bench_pocket: %s\n", err);
        return 1;
    }
    gen_params_t p;
    gen_defaults(&p);
    snprintf(p.tool, sizeof p.tool, "flat 6 n2 L15.5");
    double best = 1e9;
    std::string program;
    pocket_counts_t counts = {};
    for (int i = 0; i < 3; i++) {
        gen_info_t info;
        *pocket_counts() = {};
        double t0 = bench_pocket_now();
        char *out = gen_program(job, &p, &info, err, sizeof err);
        double t = bench_pocket_now() - t0;
        if (!out) {
            fprintf(stderr, "kr5_bench_pocket: %s\n", err);
            json_free(job);
            return 1;
        }
        best = t < best ? t : best;
        counts = *pocket_counts();
        program = out;
        free(out);
        gen_info_free(&info);
    }
    json_free(job);
    cut_setup_t setup;
    setup.w = 120, setup.d = 90, setup.h = 10;
    setup.cell = 0.25;
    setup.tool = "flat 6 n2 L15.5";
    double t0 = bench_pocket_now();
    cut_run_t run = cut_run(setup, [](double, double) { return 0.0; }, program);
    double twin_s = bench_pocket_now() - t0;
    if (run.code != 0) {
        fprintf(stderr, "kr5_bench_pocket: the twin's run failed (%d): %s\n%.2000s\n", run.code, run.err.c_str(),
                run.out.c_str());
        return 1;
    }
    printf("{\"strategy\":\"%s\",\"gen_ms\":%.4g,\"twin_run_s\":%.4g,\"gen_share_pct\":%.3g,\"target_pct\":5,"
           "\"offsets\":%lld,\"corner_tests\":%lld}\n",
           strategy, best * 1000, twin_s, 100 * best / twin_s, (long long)counts.offsets,
           (long long)counts.corner_tests);
    return 0;
}

}  // namespace

int main() { return bench_pocket_one("rings") || bench_pocket_one("zigzag"); }
