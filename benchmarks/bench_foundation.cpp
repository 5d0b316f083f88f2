// Throughput of the JSON reader and builder and of SHA-256, in bytes per second, each beside a
// common tool on the same bytes: python3's json module and coreutils' sha256sum. The tools' own
// CPU time is what counts for them (python3 times its loop, sha256sum its user time), and the
// ratios are printed after the table. The audit log's writing speed is set beside SHA-256's,
// since every byte it writes is hashed once.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <sys/resource.h>
#include <unistd.h>
#include <vector>

#if KR5_BENCH_SIMDJSON
#include <simdjson.h>
#endif

#include "bench_report.h"
#include "foundation/audit.h"
#include "foundation/json.h"
#include "foundation/plat.h"
#include "foundation/sha256.h"

namespace {

// The document closed and taken out of its buffer.
std::string closed(jb_buf *b)
{
    jb_puts(b, "]}");
    char *t = jb_take(b);
    std::string s = t;
    free(t);
    return s;
}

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
    return closed(&b);
}

std::vector<unsigned char> sample_bytes(size_t n)
{
    std::vector<unsigned char> data(n);
    for (size_t i = 0; i < n; i++) data[i] = (unsigned char)(i * 131 + 7);
    return data;
}

// The bytes in a temporary file, removed when this goes.
struct TempFile {
    std::string path;
    TempFile(const void *bytes, size_t len)
    {
        char tmpl[] = "/tmp/kr5-bench-XXXXXX";
        int fd = mkstemp(tmpl);
        if (fd < 0) return;
        bool ok = write(fd, bytes, len) == (ssize_t)len;
        close(fd);
        path = tmpl;
        if (!ok) unlink(tmpl), path.clear();
    }
    ~TempFile()
    {
        if (!path.empty()) unlink(path.c_str());
    }
};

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

// json.loads on the same document, as CPU seconds per call that python3 measures itself; each
// result is dropped as the next is made, as json_free goes with each parse above.
void BM_JsonParse_python3(benchmark::State &state)
{
    std::string doc = sample_document(2000);
    TempFile file(doc.data(), doc.size());
    if (file.path.empty()) return state.SkipWithError("cannot write a temporary file");
    std::string cmd = "python3 -c 'import json, sys, time\n"
                      "t = open(sys.argv[1], encoding=\"utf-8\").read()\n"
                      "json.loads(t)\n"
                      "s = time.process_time()\n"
                      "for _ in range(100): json.loads(t)\n"
                      "print((time.process_time() - s) / 100)' " + file.path + " 2>/dev/null";
    for (auto _ : state) {
        double seconds = 0;
        FILE *p = popen(cmd.c_str(), "r");
        bool ok = p && fscanf(p, "%lf", &seconds) == 1;
        if (p) pclose(p);
        if (!ok || seconds <= 0) return state.SkipWithError("python3 did not run");
        state.SetIterationTime(seconds);
    }
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)doc.size());
}
BENCHMARK(BM_JsonParse_python3)->UseManualTime()->Iterations(3);

// Numbers as the program's height maps and traces hold them: rows of a hundred values of up to
// four decimals, some whole.
std::string number_arrays(int rows)
{
    jb_buf b = {};
    jb_puts(&b, "{\"rows\":[");
    uint32_t r = 1;
    for (int i = 0; i < rows; i++) {
        jb_puts(&b, i ? ",[" : "[");
        for (int k = 0; k < 100; k++) {
            r = r * 1103515245u + 12345u;
            double v = (int)(r >> 8) % 2000000 / (k % 5 ? 1e4 : 1.0) - 100;
            if (k) jb_puts(&b, ",");
            jb_num(&b, v);
        }
        jb_puts(&b, "]");
    }
    return closed(&b);
}

// The larger documents, made once: records (about 8 MB) and number arrays (about 23 MB), and
// number arrays of the size of a long run's results (about 2.4 MB).
enum Doc { RECORDS, NUMBERS, SOME_NUMBERS };
const std::string &big_document(Doc which)
{
    static const std::string records = sample_document(80000), arrays = number_arrays(28000),
                             some = number_arrays(3000);
    return which == RECORDS ? records : which == NUMBERS ? arrays : some;
}

void json_big(benchmark::State &state, Doc which)
{
    const std::string &doc = big_document(which);
    json_free(json_parse(doc.c_str(), nullptr, 0));   // untimed: the first touch of fresh memory
    for (auto _ : state) {
        json_node *n = json_parse(doc.c_str(), nullptr, 0);
        if (!n) return state.SkipWithError("the document did not parse");
        benchmark::DoNotOptimize(n);
        json_free(n);
    }
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)doc.size());
}
void BM_JsonRecords(benchmark::State &state) { json_big(state, RECORDS); }
void BM_JsonNumbers(benchmark::State &state) { json_big(state, NUMBERS); }
void BM_JsonSomeNumbers(benchmark::State &state) { json_big(state, SOME_NUMBERS); }
BENCHMARK(BM_JsonRecords)->Unit(benchmark::kMillisecond)->MinTime(1);
BENCHMARK(BM_JsonNumbers)->Unit(benchmark::kMillisecond)->MinTime(1);
BENCHMARK(BM_JsonSomeNumbers)->Unit(benchmark::kMillisecond)->MinTime(1);

#if KR5_BENCH_SIMDJSON
// simdjson's DOM parser on the same bytes, in this loop: one parser kept across documents, as
// its own documentation uses it. Both sides parse once untimed first.
void simdjson_big(benchmark::State &state, Doc which)
{
    const std::string &doc = big_document(which);
    simdjson::padded_string padded(doc);
    simdjson::dom::parser parser;
    simdjson::dom::element first;
    if (parser.parse(padded).get(first)) return state.SkipWithError("simdjson refused the document");
    for (auto _ : state) {
        simdjson::dom::element root;
        if (parser.parse(padded).get(root)) return state.SkipWithError("simdjson refused the document");
        benchmark::DoNotOptimize(root);
    }
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)doc.size());
}
void BM_JsonRecords_simdjson(benchmark::State &state) { simdjson_big(state, RECORDS); }
void BM_JsonNumbers_simdjson(benchmark::State &state) { simdjson_big(state, NUMBERS); }
void BM_JsonSomeNumbers_simdjson(benchmark::State &state) { simdjson_big(state, SOME_NUMBERS); }
BENCHMARK(BM_JsonRecords_simdjson)->Unit(benchmark::kMillisecond)->MinTime(1);
BENCHMARK(BM_JsonNumbers_simdjson)->Unit(benchmark::kMillisecond)->MinTime(1);
BENCHMARK(BM_JsonSomeNumbers_simdjson)->Unit(benchmark::kMillisecond)->MinTime(1);
#endif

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

void sha256_run(benchmark::State &state, bool portable)
{
    std::vector<unsigned char> data = sample_bytes((size_t)state.range(0));
    char hex[65];
    sha256_force_portable(portable);
    for (auto _ : state) {
        sha256_hex(data.data(), data.size(), hex);
        benchmark::DoNotOptimize(hex);
    }
    sha256_force_portable(false);
    state.SetLabel(portable || !sha256_hardware() ? "portable" : "SHA instructions");
    state.SetBytesProcessed((int64_t)state.iterations() * state.range(0));
}

void BM_Sha256(benchmark::State &state) { sha256_run(state, false); }
BENCHMARK(BM_Sha256)->Arg(64)->Arg(1 << 20)->Arg(64 << 20);

void BM_Sha256_portable(benchmark::State &state) { sha256_run(state, true); }
BENCHMARK(BM_Sha256_portable)->Arg(64)->Arg(64 << 20);

// sha256sum on the same 64 MiB from the page cache (a first run warms it), as its user CPU time.
void BM_Sha256_sha256sum(benchmark::State &state)
{
    std::vector<unsigned char> data = sample_bytes((size_t)state.range(0));
    TempFile file(data.data(), data.size());
    if (file.path.empty()) return state.SkipWithError("cannot write a temporary file");
    std::string cmd = "sha256sum " + file.path + " >/dev/null 2>&1";
    if (system(cmd.c_str()) != 0) return state.SkipWithError("sha256sum did not run");
    for (auto _ : state) {
        rusage before, after;
        getrusage(RUSAGE_CHILDREN, &before);
        if (system(cmd.c_str()) != 0) return state.SkipWithError("sha256sum did not run");
        getrusage(RUSAGE_CHILDREN, &after);
        state.SetIterationTime((double)(after.ru_utime.tv_sec - before.ru_utime.tv_sec) +
                               (double)(after.ru_utime.tv_usec - before.ru_utime.tv_usec) * 1e-6);
    }
    state.SetBytesProcessed((int64_t)state.iterations() * state.range(0));
}
BENCHMARK(BM_Sha256_sha256sum)->Arg(64 << 20)->UseManualTime()->Iterations(3);

// 200,000 records with a small data object from one thread, then the flush, into a fresh
// folder: records per second (wall clock, the writer thread included) and the bytes written.
void BM_AuditLog(benchmark::State &state)
{
    const int records = 200000;
    char tmpl[] = "/tmp/kr5-bench-audit-XXXXXX";
    if (!mkdtemp(tmpl)) return state.SkipWithError("cannot make a temporary folder");
    std::string dir = tmpl;
    unsetenv("FERROWVALE_AUDIT_LEVEL");
    long long bytes = 0;
    int round = 0;
    for (auto _ : state) {
        state.PauseTiming();
        std::string logs = dir + "/" + std::to_string(round++);
        audit_set_dir(logs.c_str());
        audit_set_retention(0, 0);
        audit_init("bench");
        state.ResumeTiming();
        for (int i = 0; i < records; i++) {
            char data[64];
            snprintf(data, sizeof data, "{\"i\":%d,\"axis\":\"x\",\"ok\":true}", i);
            audit_event ev = {};
            ev.level = 1;
            ev.category = "machine";
            ev.action = "bench.record";
            ev.vt = i * 0.001;
            ev.msg = "A record of the benchmark";
            ev.data = data;
            ev.ok = -1;
            ev.ms = -1;
            audit_emit(&ev);
        }
        audit_flush();
        state.PauseTiming();
        audit_close();
        struct Sum { static void add(const char *, long long size, void *u) { *(long long *)u += size; } };
        plat_list_dir(logs.c_str(), Sum::add, &bytes);
        state.ResumeTiming();
    }
    audit_set_dir(nullptr);
    std::string rm = "rm -rf '" + dir + "'";
    if (system(rm.c_str()) != 0) state.SkipWithError("cannot remove the temporary folder");
    state.counters["records/s"] = benchmark::Counter((double)records * (double)state.iterations(),
                                                     benchmark::Counter::kIsRate);
    state.counters["bytes"] = (double)bytes / (double)state.iterations();
    state.SetBytesProcessed(bytes);
}
BENCHMARK(BM_AuditLog)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// A record its category's level does not want: one lookup, no allocation.
void BM_AuditFilteredOut(benchmark::State &state)
{
    audit_event ev = {};
    ev.level = 4;
    ev.category = "machine";
    ev.action = "bench.filtered";
    for (auto _ : state) audit_emit(&ev);
}
BENCHMARK(BM_AuditFilteredOut);

// The usual table, then each of our figures against the tool's on the same bytes.
class RatioReporter : public bench_peak::Reporter {
public:
    explicit RatioReporter(OutputOptions o) : Reporter(o) {}
    void ReportRuns(const std::vector<Run> &runs) override
    {
        Reporter::ReportRuns(runs);
        for (const Run &r : runs) {
            auto c = r.counters.find("bytes_per_second");
            std::string name = r.run_name.function_name;
            if (!r.run_name.args.empty()) name += "/" + r.run_name.args;
            if (!r.error_occurred && r.run_type == Run::RT_Iteration && c != r.counters.end())
                rate[name] = c->second.value;
            auto items = r.counters.find("items_per_second");
            if (!r.error_occurred && r.run_type == Run::RT_Iteration && items != r.counters.end())
                calls[name] = items->second.value;
        }
    }
    void Finalize() override
    {
        ConsoleReporter::Finalize();
        if (!rate.empty()) printf("\nthe same bytes, ours and a common tool's (MiB/s as above):\n");
        compare("JSON parse", "BM_JsonParse", "python3 json.loads", "BM_JsonParse_python3");
        compare("JSON records", "BM_JsonRecords", "simdjson (0.5x)", "BM_JsonRecords_simdjson");
        compare("JSON numbers", "BM_JsonNumbers", "simdjson (0.25x)", "BM_JsonNumbers_simdjson");
        compare("JSON numbers 2 MB", "BM_JsonSomeNumbers", "simdjson", "BM_JsonSomeNumbers_simdjson");
        compare("SHA-256", "BM_Sha256/67108864", "sha256sum", "BM_Sha256_sha256sum/67108864");
        compare("SHA-256 portable", "BM_Sha256_portable/67108864", "sha256sum",
                "BM_Sha256_sha256sum/67108864");
        if (calls.count("BM_Snprintf"))
            printf("\nvalue labels against snprintf(\"%%.*f\") of the same values (time per call, "
                   "at most 2x wanted):\n");
        for (const char *ours : {"BM_Q", "BM_Qg", "BM_LocNum"}) per_call(ours + 3, ours);
        const char *audit = "BM_AuditLog", *sha = "BM_Sha256/67108864";
        if (rate.count(audit) && rate.count(sha) && rate[sha] > 0)
            printf("\naudit log: %.0f MiB/s written, %.2f of hashing those bytes once at SHA-256's rate "
                   "(target 0.5 or more)\n",
                   rate[audit] / (1024.0 * 1024.0), rate[audit] / rate[sha]);
    }

private:
    std::map<std::string, double> rate, calls;
    void per_call(const char *what, const std::string &ours)
    {
        const std::string base = "BM_Snprintf";
        if (!calls.count(ours) || !calls.count(base) || calls[ours] <= 0) return;
        double ns = 1e9 / calls[ours], base_ns = 1e9 / calls[base];
        printf("  %-8s %6.1f ns   snprintf %6.1f ns   %4.2fx\n", what, ns, base_ns, ns / base_ns);
    }
    void compare(const char *what, const std::string &ours, const char *tool,
                 const std::string &theirs)
    {
        if (!rate.count(ours) || !rate.count(theirs) || rate[theirs] <= 0) return;
        const double mib = 1024.0 * 1024.0;
        printf("  %-17s %6.0f   %-19s %6.0f   %5.2fx\n", what, rate[ours] / mib, tool,
               rate[theirs] / mib, rate[ours] / rate[theirs]);
    }
};

}  // namespace

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    RatioReporter reporter(bench_peak::console_options());
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
