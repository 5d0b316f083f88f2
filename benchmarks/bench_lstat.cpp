// Cost of the run line statistics on the simulation thread while a run collects: per planned
// block its plan, start and rate reports (set beside the time per planned block of
// BM_GcodeShortMoves, its "blocks" rate: the share should stay within 2 %), and per cut chunk.
#include <benchmark/benchmark.h>

#include "board/ctl.h"
#include "board/lstat.h"
#include "sim/sim.h"
#include "stock/stock.h"

namespace {

// A run of 1000 lines collecting, with no controller behind the facade.
struct collecting {
    collecting()
    {
        twin_engine = 0;
        lstat_begin(1, 1000);
    }
    ~collecting()
    {
        lstat_end(1);
        twin_engine = 1;
    }
};

void BM_LstatBlock(benchmark::State &state)
{
    collecting run;
    lstat_blk b = {};
    b.feed = b.nominal = b.max_speed = 3000;
    b.junction_speed = 1000;
    b.accel = 500;
    b.length = 0.5f;
    uint32_t line = 1;
    for (auto _ : state) {
        int32_t tag = (int32_t)(1u << 21 | line);
        lstat_block(tag, &b);
        lstat_exec(tag);
        lstat_rate(2900);
        sim.now += 24000;
        line = line % 1000 + 1;
    }
}
BENCHMARK(BM_LstatBlock);

void BM_LstatChunk(benchmark::State &state)
{
    collecting run;
    stock_cut_t cut = {};
    cut.fx = 80;
    cut.ae = 1;
    cut.ap = 2;
    double vol = 0.2, len = 0.5;
    uint32_t line = 1;
    for (auto _ : state) {
        uint32_t tag = 1u << 21 | line;
        lstat_chunk(&tag, &vol, &len, 1, &cut, false, false, false);
        line = line % 1000 + 1;
    }
}
BENCHMARK(BM_LstatChunk);

} // namespace
