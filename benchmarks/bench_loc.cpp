// Calls per second of the value labels the window and the browser view draw every frame (Q, Qg,
// loc_num) beside snprintf("%.*f") of the same values, with the allocations each call makes,
// counted by wrapping malloc. Ours should take at most twice snprintf's time and allocate nothing.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "foundation/i18n.h"
#include "foundation/loc.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(memory_sanitizer)
#define KR5_NO_MALLOC_COUNT 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define KR5_NO_MALLOC_COUNT 1
#endif

// Read by the other benchmarks of the binary that count allocations too.
std::atomic<long> g_allocs;

#ifndef KR5_NO_MALLOC_COUNT
// Every allocation of the process passes here; glibc's own allocator does the work.
extern "C" {
void *__libc_malloc(size_t);
void *__libc_calloc(size_t, size_t);
void *__libc_realloc(void *, size_t);
void *malloc(size_t n) noexcept
{
    g_allocs.fetch_add(1, std::memory_order_relaxed);
    return __libc_malloc(n);
}
void *calloc(size_t n, size_t size) noexcept
{
    g_allocs.fetch_add(1, std::memory_order_relaxed);
    return __libc_calloc(n, size);
}
void *realloc(void *p, size_t n) noexcept
{
    g_allocs.fetch_add(1, std::memory_order_relaxed);
    return __libc_realloc(p, n);
}
}
#endif

namespace {

// Lengths as a drawing shows them: small and large, with fractions.
const std::vector<double> &values()
{
    static std::vector<double> v = [] {
        std::vector<double> out(1024);
        uint64_t x = 88172645463325252ull;
        for (double &d : out) {
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            d = (double)(x % 20000000) / 1000.0 - 5000.0;
        }
        return out;
    }();
    return v;
}

// Allocations per call over one pass of the values, outside the timed loop.
template <class F> double allocs_per_call(F call)
{
    const std::vector<double> &v = values();
    long before = g_allocs.load();
    for (double d : v) call(d);
    return (double)(g_allocs.load() - before) / (double)v.size();
}

template <class F> void run(benchmark::State &state, F call)
{
    i18n_init("en", false);
    const std::vector<double> &v = values();
    call(v[0]);   // the first call builds the locale state
    double allocs = allocs_per_call(call);
    size_t i = 0;
    for (auto _ : state) {
        call(v[i++ & 1023]);
    }
    state.SetItemsProcessed((int64_t)state.iterations());
#ifndef KR5_NO_MALLOC_COUNT
    state.counters["allocs/call"] = allocs;
#else
    (void)allocs;
#endif
}

void BM_Snprintf(benchmark::State &state)
{
    static char buf[96];
    run(state, [](double d) {
        snprintf(buf, sizeof buf, "%.*f", 3, d);
        benchmark::DoNotOptimize(buf);
    });
}
BENCHMARK(BM_Snprintf);

void BM_Q(benchmark::State &state)
{
    run(state, [](double d) { benchmark::DoNotOptimize(Q(Q_LEN, 3, d)); });
}
BENCHMARK(BM_Q);

void BM_Qg(benchmark::State &state)
{
    run(state, [](double d) { benchmark::DoNotOptimize(Qg(Q_LEN, d)); });
}
BENCHMARK(BM_Qg);

void BM_LocNum(benchmark::State &state)
{
    static char buf[96];
    run(state, [](double d) { benchmark::DoNotOptimize(loc_num(buf, sizeof buf, 3, d)); });
}
BENCHMARK(BM_LocNum);

}  // namespace
