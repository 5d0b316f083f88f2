// The part library's rows read afresh from 1,000 records, as every search keystroke does, beside
// python3 reading and json.load-ing the same 1,000 part.json files; target: within 2× of python.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "foundation/plat.h"
#include "pages/parts_lib.h"
#include "prog/parts.h"
#include "prog/progstore.h"

// Library root shared by both benchmarks and main; while empty the library is not yet built.
static std::string bpl_dir;

// Builds the 1,000 records once per process, whichever benchmark runs first.
static void bpl_library(void)
{
    if (!bpl_dir.empty()) return;
    char t[] = "/tmp/kr5-bench-parts-XXXXXX";
    bpl_dir = mkdtemp(t) ? t : "/tmp";
    // Set before parts_create so every part lands under the new root.
    progstore_set_root(bpl_dir.c_str());
    for (int i = 0; i < 1000; i++) {
        char name[40], id[200], msg[300];
        snprintf(name, sizeof name, "bracket %04d", i);
        // A part that cannot be created is skipped, so the library can hold fewer than 1,000; the
        // `rows` counter shows the real count.
        if (!parts_create(name, id, sizeof id, nullptr, 0, msg, sizeof msg)) continue;
        char rec[800];
        // Records vary: made_by changes for every part number divisible by 3, the program version
        // is i % 7 and machine_s is 60 + i.
        snprintf(rec, sizeof rec,
                 "{\"part\":1,\"name\":\"%s\",\"tags\":[],\"made_by\":\"%s\",\"created\":\"2026-03-04T09:05:00Z\","
                 "\"program\":{\"name\":\"bracket.nc\",\"version\":%d},\"machine\":{\"name\":\"window\",\"label\":\"Mill A\"},"
                 "\"setup\":{\"stock\":{\"material\":\"aluminium 6061\",\"size\":[60,40,20]}},"
                 "\"tools\":{\"table\":{\"1\":\"T1 D6 flat\",\"2\":\"T2 D3 ball\"}},\"results\":{\"machine_s\":%d},"
                 "\"inspection\":{\"checks\":12,\"passed\":11,\"out_of_tolerance\":1},\"notes\":\"for the jig\"}",
                 name, i % 3 ? "user" : "ai:Cursor", i % 7, 60 + i);
        parts_write(id, rec, msg, sizeof msg);
    }
}

static void BM_parts_fill(benchmark::State &state)
{
    bpl_library();
    // Each iteration re-reads every record, as a search keystroke does.
    for (auto _ : state) parts_fill();
    state.counters["rows"] = library_parts_count();
}
BENCHMARK(BM_parts_fill)->Unit(benchmark::kMillisecond);

// python3 reads and parses the same files; its own clock, so its start-up is left out.
static void BM_python_json_load(benchmark::State &state)
{
    bpl_library();
    std::string cmd = "python3 -c 'import json,glob,time\nfs=sorted(glob.glob(\"" + bpl_dir +
                      "/Parts/*/part.json\"))\nt=time.perf_counter()\nfor f in fs:\n  json.load(open(f))\n"
                      "print(time.perf_counter()-t)'";
    for (auto _ : state) {
        FILE *p = popen(cmd.c_str(), "r");
        double s = 0;
        if (p) {
            if (fscanf(p, "%lf", &s) != 1) s = 0;
            pclose(p);
        }
        // Python's own measured seconds replace the benchmark's clock (UseManualTime); a missing
        // answer is recorded as 0.
        state.SetIterationTime(s);
    }
}
// Five runs only, since each starts a Python process.
BENCHMARK(BM_python_json_load)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    // Removes the generated library when one was made.
    if (!bpl_dir.empty()) (void)!system(("rm -rf '" + bpl_dir + "'").c_str());
    return 0;
}
