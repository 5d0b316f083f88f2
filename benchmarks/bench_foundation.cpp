// Throughput of the JSON reader and builder and of SHA-256, in bytes per second.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "foundation/json.h"
#include "foundation/sha256.h"

namespace {

// A document shaped like the program's own: objects of short members, number arrays, text.
std::string sample_document(int records)
{
    jb_buf b = {};
    jb_puts(&b, "{\"records\":[");
    for (int i = 0; i < records; i++) {
        if (i) jb_puts(&b, ",");
        jb_putf(&b, "{\"id\":%d,\"name\":", i);
        jb_str(&b, "spindle \xC3\xBC" "ber \"load\"\n");
        jb_puts(&b, ",\"pos\":[");
        for (int k = 0; k < 3; k++) {
            if (k) jb_puts(&b, ",");
            jb_num(&b, i * 0.125 + k / 3.0);
        }
        jb_puts(&b, "],\"ok\":true,\"note\":null}");
    }
    jb_puts(&b, "]}");
    char *t = jb_take(&b);
    std::string s = t;
    free(t);
    return s;
}

void BM_JsonParse(benchmark::State &state)
{
    std::string doc = sample_document(2000);
    for (auto _ : state) {
        json_node *n = json_parse(doc.c_str(), nullptr, 0);
        benchmark::DoNotOptimize(n);
        json_free(n);
    }
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)doc.size());
}
BENCHMARK(BM_JsonParse);

void BM_JsonBuild(benchmark::State &state)
{
    std::string doc = sample_document(2000);
    json_node *n = json_parse(doc.c_str(), nullptr, 0);
    size_t out = 0;
    for (auto _ : state) {
        jb_buf b = {};
        jb_json(&b, n);
        out = b.len;
        jb_free(&b);
    }
    json_free(n);
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)out);
}
BENCHMARK(BM_JsonBuild);

void BM_Sha256(benchmark::State &state)
{
    std::vector<unsigned char> data((size_t)state.range(0));
    for (size_t i = 0; i < data.size(); i++) data[i] = (unsigned char)(i * 131 + 7);
    char hex[65];
    for (auto _ : state) {
        sha256_hex(data.data(), data.size(), hex);
        benchmark::DoNotOptimize(hex);
    }
    state.SetBytesProcessed((int64_t)state.iterations() * state.range(0));
}
BENCHMARK(BM_Sha256)->Arg(64)->Arg(1 << 20);

}  // namespace

BENCHMARK_MAIN();
