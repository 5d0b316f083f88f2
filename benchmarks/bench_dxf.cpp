// Speed of the DXF reader, driven by benchmarks/bench_dxf.py, which sets it beside ezdxf's
// readfile on the same drawings.
//   kr5_bench_dxf FILE...   reads each FILE with cam_dxf_doc (best of three) and prints one line of
//                           JSON per file: seconds, paths and the notes
#include <chrono>
#include <cstdio>
#include <string>

#include "cam/cam_dxf.h"

namespace {

double now()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

std::string slurp(const char *path)
{
    std::string s;
    FILE *f = fopen(path, "rb");
    if (!f) return s;
    char buf[1 << 16];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
    fclose(f);
    return s;
}

}  // namespace

int main(int argc, char **argv)
{
    for (int a = 1; a < argc; a++) {
        std::string text = slurp(argv[a]);
        double best = 1e9;
        int paths = 0;
        char notes[600] = "", err[300] = "";
        bool ok = true;
        for (int run = 0; run < 3 && ok; run++) {
            cam_paths_t set;
            cam_paths_init(&set);
            double t0 = now();
            ok = cam_dxf_doc(text.c_str(), nullptr, &set, nullptr, notes, sizeof notes, err, sizeof err);
            double t = now() - t0;
            best = t < best ? t : best;
            paths = set.n;
            cam_paths_free(&set);
        }
        if (!ok) {
            printf("{\"file\": \"%s\", \"error\": \"%s\"}\n", argv[a], err);
            return 1;
        }
        printf("{\"file\": \"%s\", \"seconds\": %.6f, \"paths\": %d, \"notes\": \"%s\"}\n", argv[a], best, paths, notes);
    }
    return 0;
}
