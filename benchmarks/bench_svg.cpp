// Reading an SVG document: cam_svg_doc over a 20 MB drawing-program export of many small closed
// curves, in MB/s (the target is at least 20), with Inkscape's --query-all on the same file as
// the peer's floor ("inkscape_MBps", 0 when Inkscape is not installed).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "cam/cam_path.h"
#include "cam/cam_svg_doc.h"

namespace svg_bench {

// An Inkscape export: namespaces, the named view, a layer and paths in its layout.
std::string export_of(size_t bytes)
{
    std::string doc =
        "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"no\"?>\n"
        "<svg width=\"500mm\" height=\"500mm\" viewBox=\"0 0 500 500\" version=\"1.1\" id=\"svg1\"\n"
        "   xmlns:inkscape=\"http://www.inkscape.org/namespaces/inkscape\"\n"
        "   xmlns:sodipodi=\"http://sodipodi.sourceforge.net/DTD/sodipodi-0.dtd\"\n"
        "   xmlns=\"http://www.w3.org/2000/svg\" xmlns:svg=\"http://www.w3.org/2000/svg\">\n"
        "  <sodipodi:namedview id=\"namedview1\" pagecolor=\"#ffffff\" inkscape:document-units=\"mm\" />\n"
        "  <defs id=\"defs1\" />\n"
        "  <g inkscape:label=\"Layer 1\" inkscape:groupmode=\"layer\" id=\"layer1\">\n";
    uint64_t x = 88172645463325252ull;
    char buf[400];
    for (int i = 0; doc.size() < bytes; i++) {
        x ^= x << 13, x ^= x >> 7, x ^= x << 17;
        double px = (double)(x % 4900000) / 10000, py = (double)((x >> 24) % 4900000) / 10000;
        snprintf(buf, sizeof buf,
                 "    <path\n       style=\"fill:#000000;stroke:none;stroke-width:0.264583\"\n"
                 "       d=\"m %.4f,%.4f c 0.5523,0 1,0.4477 1,1 0,0.5523 -0.4477,1 -1,1 -0.5523,0 -1,-0.4477 -1,-1 "
                 "0,-0.5523 0.4477,-1 1,-1 z\"\n       id=\"path%d\" />\n",
                 px, py, i);
        doc += buf;
    }
    return doc + "  </g>\n</svg>\n";
}

// MB/s of `inkscape --query-all` on the text, 0 when it cannot run.
double inkscape_mbps(const std::string &doc)
{
    if (system("inkscape --version >/dev/null 2>&1") != 0) return 0;
    char path[] = "/tmp/kr5-bench-svg-XXXXXX";
    int fd = mkstemp(path);
    if (fd < 0) return 0;
    FILE *f = fdopen(fd, "wb");
    fwrite(doc.data(), 1, doc.size(), f);
    fclose(f);
    auto t0 = std::chrono::steady_clock::now();
    int rc = system(("inkscape --query-all '" + std::string(path) + "' >/dev/null 2>&1").c_str());
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    remove(path);
    return rc == 0 ? (double)doc.size() / 1e6 / s : 0;
}

void BM_CamSvgDocument(benchmark::State &state)
{
    const std::string doc = export_of(20000000);
    int paths = 0;
    for (auto _ : state) {
        cam_paths_t set;
        cam_paths_init(&set);
        char notes[600], err[600];
        double page[2];
        if (!cam_svg_doc(doc.c_str(), &set, page, notes, sizeof notes, err, 0, 0, sizeof err)) state.SkipWithError(err);
        paths = set.n;
        cam_paths_free(&set);
    }
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)doc.size());
    state.counters["MBps"] = benchmark::Counter((double)doc.size() / 1e6, benchmark::Counter::kIsIterationInvariantRate);
    state.counters["paths"] = paths;
    state.counters["inkscape_MBps"] = inkscape_mbps(doc);
}
BENCHMARK(BM_CamSvgDocument)->Unit(benchmark::kMillisecond)->MinTime(3);

}  // namespace svg_bench
