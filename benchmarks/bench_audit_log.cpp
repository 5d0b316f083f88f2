// The audit-log viewer's model on a day file of a million records: loading it (slg_open) and a
// search beside `grep -F -c` over the same file, which they should take at most twice as long as;
// a filter change, which should take at most six frames (100 ms); and following 1,000 appended
// lines (slg_tick), which should fit one 16.7 ms frame. Usage: kr5_bench_audit_log [records]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "foundation/audit.h"
#include "foundation/plat.h"
#include "studio_support/studio_log.h"

static double bench_now(void)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

static void bench_lines(FILE *f, unsigned from, unsigned count)
{
    for (unsigned i = from; i < from + count; i++)
        fprintf(f,
                "{\"ts\":\"2026-01-01T10:%02u:%02u.%03u+01:00\",\"seq\":%u,\"sev\":\"%s\",\"cat\":\"%s\",\"act\":\"job.run\","
                "\"who\":{\"kind\":\"%s\",\"name\":\"operator\"},\"mc\":\"Mill\",\"msg\":\"ran part %u.nc\"%s}\n",
                i / 60000 % 60, i / 1000 % 60, i % 1000, i, i % 7 ? "info" : "warn", i % 3 ? "machine" : "program",
                i % 5 ? "user" : "ai", i, i % 11 ? "" : ",\"corr\":\"c-needle\"");
}

int main(int argc, char **argv)
{
    unsigned records = argc > 1 ? (unsigned)atol(argv[1]) : 1000000;
    char tmpl[] = "/tmp/kr5-bench-audit-log-XXXXXX";
    if (!mkdtemp(tmpl)) return 1;
    std::string dir = tmpl, path = dir + "/audit-2026-01-01.jsonl";
    FILE *f = fopen(path.c_str(), "wb");
    if (!f) return 1;
    bench_lines(f, 0, records);
    fclose(f);
    audit_set_dir(dir.c_str());

    double t = bench_now();
    // The count goes to a file: with its output on /dev/null GNU grep stops at the first match.
    std::string cmd = "grep -F -c c-needle '" + path + "' > '" + dir + "/count.txt'";
    if (system(cmd.c_str()) < 0) return 1;
    double grep_s = bench_now() - t;
    long grep_count = -1;
    if (FILE *c = fopen((dir + "/count.txt").c_str(), "r")) {
        if (fscanf(c, "%ld", &grep_count) != 1) grep_count = -1;
        fclose(c);
    }

    t = bench_now();
    slg_open();
    slg_choose_day(1);
    double open_s = bench_now() - t;
    t = bench_now();
    slg_search("c-needle");
    double search_s = bench_now() - t;
    int search_rows = slg_rows();
    slg_search("");
    t = bench_now();
    slg_set_filter(0, 1);
    double filter_s = bench_now() - t;

    f = fopen(path.c_str(), "ab");
    if (!f) return 1;
    bench_lines(f, records, 1000);
    fclose(f);
    t = bench_now();
    int tick = slg_tick();
    double tick_s = bench_now() - t;

    printf("{\"records\":%d,\"grep_count\":%ld,\"search_rows\":%d,\"grep_s\":%.3f,\"open_s\":%.3f,\"search_s\":%.3f,\"filter_ms\":%.1f,\"tick_ms\":%.2f,"
           "\"tick\":%d,\"open_ok\":%s,\"search_ok\":%s,\"filter_ok\":%s,\"tick_ok\":%s}\n",
           slg_total(), grep_count, search_rows, grep_s, open_s, search_s, filter_s * 1000, tick_s * 1000, tick,
           open_s <= 2 * grep_s ? "true" : "false", search_s <= 2 * grep_s ? "true" : "false",
           filter_s <= 0.1 ? "true" : "false", tick_s <= 0.0167 ? "true" : "false");
    slg_end();
    std::string rm = "rm -rf '" + dir + "'";
    return system(rm.c_str()) == 0 ? 0 : 1;
}
