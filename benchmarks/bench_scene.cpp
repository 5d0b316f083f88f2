// Loading the machine scene from the built-in design model and archive, beside its floor: the
// JSON reader over the model's JSON chunk alone, which every load parses first.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "foundation/builtin.h"
#include "foundation/json.h"
#include "foundation/plat.h"
#include "view/scene.h"

namespace {

// Returns the embedded file's bytes, or an empty string when the name is not found; an empty model
// then fails scene_load, and the run skips with its error.
std::string builtin(const char *name)
{
    const builtin_file *f = builtin_find(name);
    return f ? std::string(f->begin, f->end) : std::string();
}

void BM_SceneLoad(benchmark::State &state)
{
    std::string glb = builtin("/out/web/kr5.glb"), archive = builtin("/twin/machine/kr5.machine.json");
    uint32_t n = 0;
    // In the binary glTF layout, the first chunk's byte length sits at offset 12, right after the
    // 12-byte file header; a shorter file leaves n at 0.
    if (glb.size() >= 28) memcpy(&n, &glb[12], 4);
    // The chunk's data starts at 20, after its 8-byte chunk header; if the stated length overruns
    // the file, the chunk stays empty and the parse fails.
    std::string chunk = glb.size() >= 20 + (size_t)n ? glb.substr(20, n) : std::string();
    double load_s = 0, parse_s = 0;
    char err[300];
    for (auto _ : state) {
        static scene_t s;
        double t0 = plat_now();
        bool ok = scene_load(&s, glb.data(), glb.size(), archive.c_str(), err, sizeof err);
        double t1 = plat_now();
        scene_free(&s);
        double t2 = plat_now();
        // The parse sits outside t0 to t1, so it feeds only parse_s and not the manual iteration
        // time.
        json_node *j = json_parse(chunk.c_str(), err, sizeof err);
        double t3 = plat_now();
        json_free(j);
        if (!ok || !j) {
            state.SkipWithError(err);
            break;
        }
        // Because of UseManualTime, the reported time is the load alone, without scene_free.
        state.SetIterationTime(t1 - t0);
        load_s += t1 - t0;
        parse_s += t3 - t2;
    }
    double iters = (double)state.iterations();
    state.counters["ms_per_load"] = iters > 0 ? load_s * 1000 / iters : 0;
    // The load's cost in whole-chunk parses: for example, 40 ms of load over 5 ms of parse gives
    // 8.
    state.counters["x_json_parse"] = parse_s > 0 ? load_s / parse_s : 0;
}
BENCHMARK(BM_SceneLoad)->Unit(benchmark::kMillisecond)->UseManualTime();

}  // namespace
