// Scrubbing speed beside jq: the diagnostics package over 7 day files of 24 MiB and a crash
// report composed over 8 day files of 2 MiB, each against `jq -c .` re-printing the same lines.
// The scrubbing should take at most half of jq's time. Usage: kr5_bench_support [MiB per day]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

#include "foundation/audit.h"
#include "foundation/plat.h"
#include "studio_support/studio_crash.h"
#include "studio_support/studio_support.h"

// Seconds on the steady clock as a double; only the difference between two calls means anything,
// because the epoch is the clock's own.
static double bench_now(void)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Appends JSON lines until at least `bytes` are written, so a day file can overshoot by up to one
// line. When the file cannot be opened, the whole process exits with status 1.
static void bench_day(const std::string &path, size_t bytes)
{
    FILE *f = fopen(path.c_str(), "wb");
    if (!f) exit(1);
    char line[600];
    size_t n = 0;
    // i feeds seq, the job path and data.n, so no two lines are alike; the milliseconds field
    // wraps every 1000 lines.
    for (unsigned i = 0; n < bytes; i++) {
        int len = snprintf(line, sizeof line,
                           "{\"ts\":\"2026-01-01T10:00:00.%03u+01:00\",\"seq\":%u,\"pid\":77,\"proc\":\"studio\","
                           "\"act\":\"job.run\",\"who\":{\"kind\":\"user\",\"name\":\"Anna\"},\"mc\":\"Mill\","
                           "\"msg\":\"ran /home/anna/jobs/part %u.nc with G1 X20 Y30 F500\","
                           "\"data\":{\"file\":\"/home/anna/x.nc\",\"n\":%u,\"k\":[1,2,3],\"o\":{\"a\":{\"b\":1}}}}\n",
                           i % 1000, i, i, i);
        fwrite(line, 1, (size_t)len, f);
        n += (size_t)len;
    }
    fclose(f);
}

static double bench_jq(const std::string &files)
{
    double t = bench_now();
    // Each path in `files` already carries a leading space, so the list is pasted straight into
    // the shell line. A nonzero status only prints a message, and the elapsed time is still
    // returned.
    std::string cmd = "cat " + files + " | jq -c . > /dev/null";
    if (system(cmd.c_str()) != 0) fprintf(stderr, "jq failed\n");
    return bench_now() - t;
}

int main(int argc, char **argv)
{
    // atol reads a non-number as 0, which makes every big day file empty.
    size_t mib = argc > 1 ? (size_t)atol(argv[1]) : 24;
    char tmpl[] = "/tmp/kr5-bench-support-XXXXXX";
    if (!mkdtemp(tmpl)) return 1;
    std::string dir = tmpl, state = dir + "/state", logs = dir + "/logs", small = dir + "/small";
    plat_mkdir(state.c_str()), plat_mkdir(logs.c_str()), plat_mkdir(small.c_str());
    setenv("FERROWVALE_STATE_DIR", state.c_str(), 1);

    std::string big_files, small_files;
    time_t now = time(nullptr);
    // Day 0 is today, then one day back per step, named by the local date. The big set takes days
    // 0 to 6 (seven files), and the small set takes all eight.
    for (int d = 0; d < 8; d++) {
        time_t t = now - d * 86400;
        struct tm local;
        localtime_r(&t, &local);
        char name[40];
        strftime(name, sizeof name, "audit-%Y-%m-%d.jsonl", &local);
        // mib << 20 turns MiB into bytes, for example 24 into 25,165,824.
        if (d < 7) bench_day(logs + "/" + name, mib << 20), big_files += " " + logs + "/" + name;
        bench_day(small + "/" + name, 2u << 20), small_files += " " + small + "/" + name;
    }

    audit_set_dir(logs.c_str());
    double t = bench_now();
    ssp_entry_t *e = nullptr;
    // Only the collect call is timed; freeing the entries happens after the clock stops.
    int n = ssp_collect(8, nullptr, &e);
    double collect = bench_now() - t;
    ssp_free(e, n);
    double jq_big = bench_jq(big_files);
    printf("ssp_collect, 7 days of %zu MiB: %.3f s; jq -c .: %.3f s; ratio %.2f\n", mib, collect, jq_big,
           collect / jq_big);

    audit_set_dir(small.c_str());
    std::string raw = std::string(scr_dir()) + "/crash-20990101-000000.raw";
    FILE *f = fopen(raw.c_str(), "wb");
    if (!f) return 1;
    fputs("ferrowvale-crash 1\nwhen: 2099-01-01T00:00:00Z\nwhy: signal\n", f);
    fclose(f);
    char txt[1400];
    t = bench_now();
    // Only this call is timed. ok decides the exit status below.
    bool ok = scr_compose(raw.c_str(), "", txt, sizeof txt);
    double compose = bench_now() - t;
    double jq_small = bench_jq(small_files);
    printf("scr_compose over 8 x 2 MiB: %.3f s (%s); jq -c .: %.3f s; ratio %.2f\n", compose, ok ? "ok" : "failed",
           jq_small, compose / jq_small);
    std::string rm = "rm -rf '" + dir + "'";
    // Exit status 0 needs both a successful removal of the temporary folder and a composed report;
    // the count from ssp_collect is never checked.
    return system(rm.c_str()) == 0 && ok ? 0 : 1;
}
