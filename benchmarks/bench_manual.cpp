// Speed of the manual: a search over 5,000 pieces of 2 KB with 1 to 8 words beside GNU
// `grep -F -i -c` of the first word over the same text, and a 200 KB page read as themed,
// highlighted HTML and as plain text (both well under the window's 300 ms search delay).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>

#include "manual/studio_help.h"

static const char *const bm_words[] = {"spindle", "speed", "feed", "probe", "edge", "tool", "axis", "zero"};

static std::string bm_dir;

static void bm_put(const std::string &name, const std::string &text)
{
    FILE *f = fopen((bm_dir + "/" + name).c_str(), "wb");
    if (!f) abort();
    fwrite(text.data(), 1, text.size(), f);
    fclose(f);
}

// 5,000 pieces of about 2 KB whose words repeat with different periods, so that each extra
// query word narrows the matches; the same texts one per line for grep.
static void bm_manual(void)
{
    if (!bm_dir.empty()) return;
    char t[] = "/tmp/kr5-bench-manual-XXXXXX";
    if (!mkdtemp(t)) abort();
    bm_dir = t;
    mkdir((bm_dir + "/en").c_str(), 0700);
    bm_put("manifest.json", "{\"languages\":[\"en\"]}");
    bm_put("en/index.json", "{\"title\":\"bench\"}");
    std::string search = "[", lines;
    for (int i = 0; i < 5000; i++) {
        std::string x;
        for (int k = 0; x.size() < 2000; k++) {
            x += (k % 7 == 0) ? "Lorem " : "ipsum dolor ";
            if ((i + k) % 97 == 0) x += bm_words[(i + k) % 8], x += ' ';
        }
        char head[128];
        snprintf(head, sizeof head, "%s{\"f\":\"p%d.html\",\"a\":\"\",\"t\":\"\",\"c\":\"P\",\"b\":\"B\",\"x\":\"", i ? "," : "", i / 4);
        search += head + x + "\"}";
        lines += x + "\n";
    }
    bm_put("en/search.json", search + "]");
    bm_put("text.txt", lines);
    std::string page = "<html><head><title>Page</title></head><body>";
    while (page.size() < 200000) page += "<p style=\"color:@note-bg@\">The spindle speed <b>and</b> the feed &amp; tool.</p>\n";
    bm_put("en/page.html", page + "</body></html>");
    setenv("FERROWVALE_MANUAL_DIR", bm_dir.c_str(), 1);
    if (!shp_load("en")) abort();
}

static void BM_ManualSearch(benchmark::State &state)
{
    bm_manual();
    std::string q;
    for (int i = 0; i < state.range(0); i++) q += std::string(bm_words[i]) + " ";
    static shp_hit_t hits[200];
    int pages = 0;
    for (auto _ : state) benchmark::DoNotOptimize(shp_search(q.c_str(), hits, 200, nullptr, &pages));
    state.counters["pages"] = pages;
}
BENCHMARK(BM_ManualSearch)->DenseRange(1, 8)->Unit(benchmark::kMillisecond);

static void BM_GrepFirstWord(benchmark::State &state)
{
    bm_manual();
    std::string cmd = "grep -F -i -c spindle '" + bm_dir + "/text.txt'";
    for (auto _ : state) {
        FILE *p = popen(cmd.c_str(), "r");
        char buf[64] = "";
        if (!p || !fgets(buf, sizeof buf, p)) state.SkipWithError("grep did not answer");
        if (p) pclose(p);
    }
}
BENCHMARK(BM_GrepFirstWord)->Unit(benchmark::kMillisecond);

static void BM_PageHtml(benchmark::State &state)
{
    bm_manual();
    const char *names[] = {"note-bg"}, *values[] = {"#E1F2F6"};
    for (auto _ : state) free(shp_page_html("page.html", names, values, 1, "spindle feed", "#FFE58F"));
}
BENCHMARK(BM_PageHtml)->Unit(benchmark::kMillisecond);

static void BM_PageText(benchmark::State &state)
{
    bm_manual();
    char *html = shp_page_html("page.html", nullptr, nullptr, 0, nullptr, nullptr);
    for (auto _ : state) free(shp_page_text(html));
    free(html);
}
BENCHMARK(BM_PageText)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
