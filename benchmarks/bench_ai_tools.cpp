// The dispatcher's program-file check of a generated 32 MiB program beside the preview's own
// line reader over the same text (the check should reach at least 0.5 times its rate), and the
// listing of the whole tool table (well under 1 ms). Prints one JSON object.
#include <cstdio>
#include <string>

#include "ai/ai_tools.h"
#include "foundation/plat.h"
#include "prog/gprev.h"

namespace {

const int BENCH_TOOLS_ROUNDS = 3, BENCH_TOOLS_LISTS = 200;

std::string bench_tools_program(void)
{
    std::string t;
    char line[120];
    for (int i = 0; t.size() < (32u << 20) - 100; i++) {
        snprintf(line, sizeof line, "G1 X%.3f Y%.3f Z-%.3f F%d (pass %d)\n", i * 0.013, (i % 500) * 0.02,
                 (i % 7) * 0.1, 600 + i % 300, i / 1000);
        t += line;
    }
    return t;
}

}   // namespace

int main()
{
    std::string text = bench_tools_program();
    double check_s = 1e9, preview_s = 1e9;
    bool ok = false;
    for (int round = 0; round < BENCH_TOOLS_ROUNDS; round++) {
        char err[800];
        double t0 = plat_now();
        ok = ai_program_check("bench.nc", text.data(), text.size(), err, sizeof err);
        double t1 = plat_now();
        std::string line;
        size_t start = 0;
        gprev_words w;
        while (start < text.size()) {
            size_t end = text.find('\n', start);
            line.assign(text, start, end - start);
            parse(line.c_str(), &w);
            start = end + 1;
        }
        double t2 = plat_now();
        check_s = t1 - t0 < check_s ? t1 - t0 : check_s;
        preview_s = t2 - t1 < preview_s ? t2 - t1 : preview_s;
    }
    double t0 = plat_now();
    for (int i = 0; i < BENCH_TOOLS_LISTS; i++) {
        jb_buf b{};
        ai_tools_list(&b, "2025-06-18");
        jb_free(&b);
    }
    double list_ms = (plat_now() - t0) * 1000.0 / BENCH_TOOLS_LISTS;
    printf("{\"bytes\":%zu,\"read\":%s,\"check_s\":%.4f,\"preview_s\":%.4f,\"rate_ratio\":%.3f,\"rate_limit\":0.5,"
           "\"list_ms\":%.4f,\"list_limit_ms\":1}\n",
           text.size(), ok ? "true" : "false", check_s, preview_s, check_s > 0 ? preview_s / check_s : -1.0, list_ms);
    return 0;
}
