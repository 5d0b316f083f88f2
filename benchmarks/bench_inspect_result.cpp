// Speed of predicting an inspection on the twin: 96 rect pockets probed with a 1 mm ball over
// height callbacks whose fine cells are 0.01 mm, reporting the top() calls per prediction; and
// loading the newest of 10,000 inspection records beside `ls -t` of their folder.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <sys/time.h>

#include <benchmark/benchmark.h>

#include "foundation/json.h"
#include "foundation/plat.h"
#include "inspect/inspect.h"
#include "inspect/irep.h"
#include "prog/progstore.h"

namespace {

// Passed as the opaque context of the height callback so that each lookup made during a prediction
// can be counted.
struct bir_twin {
    long long calls;
};

// A 100 x 70 block 20 high with 96 pockets 5 x 4 x 3 on an 8 mm by 8.5 mm pitch.
double bir_height(double x, double y)
{
    // Pockets start at 2 mm on an 8 mm pitch in x and 8.5 mm in y, so fx and fy are the offsets
    // inside one pitch cell; for example, x = 13 gives fx = 3, which is under 5 and so falls in
    // the second column's pocket (10 to 15).
    double fx = std::fmod(x - 2, 8), fy = std::fmod(y - 2, 8.5);
    // The bounds keep the grid to 12 columns and 8 rows, which is x below 98 and y below 70; the
    // fmod offsets are only meaningful once x and y exceed 2.
    bool inside = x > 2 && y > 2 && x < 2 + 12 * 8 && y < 2 + 8 * 8.5 && fx < 5 && fy < 4;
    // The pocket floor at 17 is the block's top at 20 less the 3 mm depth.
    return inside ? 17 : 20;
}

double bir_top(void *ctx, double *centre, double x, double y)
{
    ((bir_twin *)ctx)->calls++;
    // Snapping to the nearest 0.01 mm models the fine cells: x = 3.456 becomes 3.46, and that
    // snapped centre is reported back when the caller asks for it.
    double cx = std::round(x / 0.01) * 0.01, cy = std::round(y / 0.01) * 0.01;
    if (centre) centre[0] = cx, centre[1] = cy;
    return bir_height(cx, cy);
}

double bir_cell(void *, double, double)
{
    // The same 0.01 mm as the snap step in bir_top, so cell size and cell centres agree.
    return 0.01;
}

void BM_InspectPredictFine(benchmark::State &state)
{
    std::string f = "[";
    for (int j = 0; j < 8; j++)
        for (int i = 0; i < 12; i++) {
            char one[200];
            // The pocket rectangles match bir_height exactly (5 wide from 2 + 8i, 4 high from 2 +
            // 8.5j); f.size() > 1 holds once the first object follows the opening bracket, so
            // commas go only between objects.
            snprintf(one, sizeof one,
                     "%s{\"op\":\"pocket\",\"shape\":\"rect\",\"x0\":%g,\"y0\":%g,\"x1\":%g,\"y1\":%g,\"depth\":3,"
                     "\"tool\":\"flat 2\"}",
                     f.size() > 1 ? "," : "", 2 + i * 8.0, 2 + j * 8.5, 7 + i * 8.0, 6 + j * 8.5);
            f += one;
        }
    f += "]";
    char err[200], msg[400];
    json_node *features = json_parse(f.c_str(), err, sizeof err);
    auto *p = new inspect_plan_t{};
    p->origin[0] = 100, p->origin[1] = 50;
    p->top_z = -10;
    p->blank[2] = 100, p->blank[3] = 72;
    p->height = 20;
    p->ball_d = 1;
    p->job_tool_d = 2;
    snprintf(p->probe_json, sizeof p->probe_json, "{\"d\":1}");
    // Planning happens once, before timing; only the prediction is measured.
    if (!inspect_plan(p, features, nullptr, msg, sizeof msg)) state.SkipWithError(msg);
    // The count accumulates over every iteration and is divided by the iteration count when
    // reported.
    bir_twin tw = {0};
    for (auto _ : state) inspect_predict_fine(p, bir_top, bir_cell, &tw, 0.05);
    state.counters["items"] = p->n_items;
    state.counters["top_calls"] = state.iterations() ? (double)tw.calls / (double)state.iterations() : 0;
    inspect_free(p);
    delete p;
    json_free(features);
}
BENCHMARK(BM_InspectPredictFine)->Unit(benchmark::kMillisecond);

} // namespace

// The newest of 10,000 records, each with its own modification time, against `ls -t | head -1`.
void BM_IrepLoadLast(benchmark::State &state)
{
    char root[] = "/tmp/kr5-bench-irep-XXXXXX";
    if (!mkdtemp(root)) {
        state.SkipWithError("no temporary folder");
        return;
    }
    std::string dir = std::string(root) + "/_inspections";
    plat_mkdir(dir.c_str());
    for (int i = 0; i < 10000; i++) {
        char path[300];
        // 7919 shares no factor with 10000, so the names are a permutation of 0 to 9999: each file
        // is written once, and name order differs from creation order (i = 1 gives part-07919, i =
        // 2 gives part-05838).
        snprintf(path, sizeof path, "%s/part-%05d.json", dir.c_str(), (i * 7919) % 10000);
        FILE *f = fopen(path, "w");
        if (!f) continue;
        fprintf(f, "{\"record\":%d}\n", i);
        fclose(f);
        // Modification times rise with i, so the newest file is i = 9999, named part-02081.json,
        // not the last by name.
        timeval when[2] = {{1700000000 + i, 0}, {1700000000 + i, 0}};
        utimes(path, when);
    }
    progstore_set_root(root);
    char err[300], name[200], path[1200];
    for (auto _ : state) {
        size_t len = 0;
        char *text = irep_record_load("last", &len, path, sizeof path, name, sizeof name, err, sizeof err);
        if (!text) state.SkipWithError(err);
        free(text);
    }
    // The ls comparison runs after the benchmark loop and is averaged over five runs.
    double t0 = plat_now();
    std::string ls = "ls -t '" + dir + "' | head -1 > /dev/null";
    for (int k = 0; k < 5; k++)
        if (system(ls.c_str()) != 0) break;
    state.counters["ls_t_ms"] = (plat_now() - t0) / 5 * 1000;
    progstore_set_root(nullptr);
    std::string rm = std::string("rm -rf '") + root + "'";
    if (system(rm.c_str()) != 0) state.SkipWithError("could not remove the records");
}
BENCHMARK(BM_IrepLoadLast)->Unit(benchmark::kMillisecond);
