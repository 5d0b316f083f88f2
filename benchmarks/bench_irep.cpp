// Speed of the inspection reports: the PDF of a 96-feature record with a 960 x 640 picture,
// compressed, as a ratio to qpdf rewriting the same file ("to_qpdf", at most 1 is the target),
// and its CSV beside python3's csv module writing the same rows ("to_py", at most 1).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <unistd.h>

#include "foundation/img.h"
#include "foundation/json.h"
#include "inspect/irep.h"

namespace {

// Given as the sha argument of every PDF and CSV call, so every iteration renders identical input.
const char bench_irep_sha[] = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// 96 pockets and holes with two checks each, and the twin's picture.
json_node *bench_irep_record()
{
    // The 96 rectangles lie on a 12 by 8 grid, 50 by 60 px on a 78 by 76 px pitch, each a
    // different colour.
    img_t *im = img_new(960, 640, 0xE8ECF0);
    for (int i = 0; i < 96; i++)
        img_rect(im, 0x3070B0 + i * 1111, 20 + (i % 12) * 78, 20 + (i / 12) * 76, 70 + (i % 12) * 78, 80 + (i / 12) * 76);
    uint8_t *png = nullptr;
    size_t png_len = 0;
    // The picture is embedded as base64 PNG text inside the record, so the PDF must decode and
    // recompress it.
    img_png(im, &png, &png_len);
    img_free(im);
    jb_buf b = {};
    jb_puts(&b, "{\"id\":\"bench\",\"time\":\"2025-01-31T23:59:58.001-05:00\",\"studio\":\"bench\",\"result\":{\"features\":[");
    for (int i = 1; i <= 96; i++)
        jb_putf(&b,
                "%s{\"feature\":%d,\"op\":\"pocket\",\"what\":\"rect %d x 15, corner r 2\",\"checks\":["
                "{\"name\":\"size_x\",\"nominal\":%d,\"tol\":0.1,\"tol_basis\":{\"standard\":\"ISO 2768-1\",\"class\":\"f\"},"
                "\"predicted\":%d.001,\"measured\":%d.004,\"deviation\":0.004,\"twin_diff\":0.003,\"verdict\":\"ok\"},"
                "{\"name\":\"diameter\",\"nominal\":6,\"tol\":0.012,\"tol_lower\":0,\"tol_upper\":0.012,\"fit\":\"H7\","
                "\"tol_basis\":{\"standard\":\"ISO 286\",\"fit\":\"H7\"},\"predicted\":6.006,\"measured\":6.02,"
                "\"deviation\":0.02,\"twin_diff\":0.014,\"verdict\":\"out\",\"why\":\"the wall is 0.02 mm out\"}]}",
                i > 1 ? "," : "", i, i, i, i, i);
    // 192 is 96 features times two checks, one passing and one failing each.
    jb_puts(&b, "],\"summary\":{\"checks\":192,\"ok\":96,\"out\":96}},\"image\":{\"w\":960,\"h\":640,\"png\":\"");
    jb_base64(&b, png, png_len);
    jb_puts(&b, "\"}}");
    free(png);
    char err[300];
    // A parse failure returns null.
    json_node *r = json_parse(b.text, err, sizeof err);
    jb_free(&b);
    return r;
}

void bench_irep_save(const std::string &path, const void *bytes, size_t len)
{
    FILE *f = fopen(path.c_str(), "wb");
    // A file that cannot be opened is skipped silently; the external tool then fails and its time
    // becomes NaN.
    if (!f) return;
    fwrite(bytes, 1, len, f);
    fclose(f);
}

// Seconds of one run of the command, the best of three.
double bench_irep_run(const std::string &cmd)
{
    double best = INFINITY;
    for (int i = 0; i < 3; i++) {
        auto t0 = std::chrono::steady_clock::now();
        // Any nonzero exit, such as a missing tool, yields NaN, which carries into the ratio
        // counter instead of a misleading number.
        if (system(cmd.c_str()) != 0) return NAN;
        best = std::fmin(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    }
    return best;
}

void BM_IrepPdf(benchmark::State &state)
{
    json_node *r = bench_irep_record();
    irep_opts_t o = {};
    size_t len = 0;
    uint8_t *last = nullptr;
    // The clock spans the whole loop, including each free, and is divided by the iteration count
    // for seconds per report.
    auto t0 = std::chrono::steady_clock::now();
    for (auto _ : state) {
        // Only the previous report is freed, so the last one survives the loop to be saved for the
        // comparison.
        free(last);
        last = irep_pdf(r, bench_irep_sha, &o, &len);
        if (!last) state.SkipWithError("no PDF");
    }
    double ours = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() / state.iterations();
    // The process id keeps concurrent runs from sharing a file.
    std::string in = "/tmp/kr5-bench-irep-" + std::to_string(getpid()) + ".pdf";
    bench_irep_save(in, last, len);
    free(last);
    double qpdf = bench_irep_run("qpdf '" + in + "' '" + in + ".out' 2>/dev/null");
    state.counters["to_qpdf"] = ours / qpdf;
    remove(in.c_str());
    remove((in + ".out").c_str());
    json_free(r);
}
BENCHMARK(BM_IrepPdf)->Unit(benchmark::kMillisecond);

void BM_IrepCsv(benchmark::State &state)
{
    json_node *r = bench_irep_record();
    irep_opts_t o = {};
    size_t len = 0;
    char *last = nullptr;
    auto t0 = std::chrono::steady_clock::now();
    for (auto _ : state) {
        free(last);
        last = irep_csv(r, bench_irep_sha, &o, &len);
        if (!last) state.SkipWithError("no CSV");
    }
    double ours = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() / state.iterations();
    std::string in = "/tmp/kr5-bench-irep-" + std::to_string(getpid()) + ".csv";
    bench_irep_save(in, last, len);
    free(last);
    // python3 reads the rows once, then times writing them back as CSV.
    std::string cmd = "/usr/bin/python3 -c \"import csv,io,sys,time; rows=list(csv.reader(open(sys.argv[1],"
                      "encoding='utf-8-sig',newline=''))); n=200; t0=time.perf_counter()\n"
                      "for _ in range(n): w=csv.writer(io.StringIO(),lineterminator='\\r\\n'); w.writerows(rows)\n"
                      "print((time.perf_counter()-t0)/n)\" '" +
                      in + "'";
    FILE *f = popen(cmd.c_str(), "r");
    double py = NAN;
    if (f) {
        // If nothing numeric is printed, py stays NaN and so does to_py.
        if (fscanf(f, "%lf", &py) != 1) py = NAN;
        pclose(f);
    }
    state.counters["to_py"] = ours / py;
    remove(in.c_str());
    json_free(r);
}
BENCHMARK(BM_IrepCsv)->Unit(benchmark::kMicrosecond);

}   // namespace
