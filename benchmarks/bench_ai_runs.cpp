// What a run keeps of the twin's take answers: run_keep_data over answers holding 100,000
// short-move samples (and a curve row each), beside json_parse of the same answers. Keeping
// should take at most 0.5 times the parse time. Prints one JSON object.
#include <cstdio>
#include <string>
#include <vector>

#include "ai/ai_runs.h"
#include "foundation/plat.h"

namespace {

const int BENCH_RUNS_SAMPLES = 100000, BENCH_RUNS_PER_TAKE = 500, BENCH_RUNS_ROUNDS = 5;

// Take answers as the twin sends them: 0.01 mm moves 2 ms apart, cutting, on changing lines.
std::vector<std::string> bench_runs_answers(void)
{
    std::vector<std::string> out;
    char row[300];
    for (int i = 0; i < BENCH_RUNS_SAMPLES; i += BENCH_RUNS_PER_TAKE) {
        std::string a = "{\"ok\":true,\"t\":1,\"state\":\"Run\",\"lines\":[\"ok\"],\"samples\":[";
        for (int k = i; k < i + BENCH_RUNS_PER_TAKE; k++) {
            snprintf(row, sizeof row, "%s[%.3f,%.4f,%.4f,-1.5,600,%.2f,0.012,0.4,%d]", k > i ? "," : "", k * 0.002,
                     k * 0.01, (k % 100) * 0.01, 20.0 + k % 7, k / 50);
            a += row;
        }
        a += "],\"curves\":[";
        for (int k = i; k < i + BENCH_RUNS_PER_TAKE; k++) {
            snprintf(row, sizeof row, "%s[%.3f,600,600,12000,11800,35,20,0.06,220,0.012,0.4,0.001,0.001,0.002,0.5]",
                     k > i ? "," : "", k * 0.002);
            a += row;
        }
        out.push_back(a + "],\"curve_patches\":[]}");
    }
    return out;
}

}   // namespace

int main()
{
    std::vector<std::string> answers = bench_runs_answers();
    std::vector<json_node *> parsed;
    double parse_s = 1e9, keep_s = 1e9;
    int kept_samples = 0, kept_curves = 0;
    for (int round = 0; round < BENCH_RUNS_ROUNDS; round++) {
        double t0 = plat_now();
        for (const std::string &a : answers) parsed.push_back(json_parse(a.c_str(), nullptr, 0));
        double t1 = plat_now();
        ai_run *r = (ai_run *)calloc(1, sizeof(ai_run));
        for (json_node *j : parsed) run_keep_data(r, j);
        double t2 = plat_now();
        parse_s = t1 - t0 < parse_s ? t1 - t0 : parse_s;
        keep_s = t2 - t1 < keep_s ? t2 - t1 : keep_s;
        kept_samples = r->sample_count;
        kept_curves = r->curve_count;
        run_free(r);
        for (json_node *j : parsed) json_free(j);
        parsed.clear();
    }
    printf("{\"samples\":%d,\"kept_samples\":%d,\"kept_curves\":%d,\"parse_s\":%.4f,\"keep_s\":%.4f,\"ratio\":%.3f,"
           "\"limit\":0.5}\n",
           BENCH_RUNS_SAMPLES, kept_samples, kept_curves, parse_s, keep_s, parse_s > 0 ? keep_s / parse_s : -1.0);
    return 0;
}
