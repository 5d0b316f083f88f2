// Speed of the DXF reader, driven by benchmarks/bench_dxf.py, which sets it beside ezdxf's
// readfile on the same drawings.
//   kr5_bench_dxf FILE...   reads each FILE with cam_dxf_doc (best of three) and prints one line of
//                           JSON per file: seconds, paths and the notes
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "cam/cam_dxf.h"

int main(int argc, char **argv)
{
    for (int a = 1; a < argc; a++) {
        std::stringstream file;
        file << std::ifstream(argv[a], std::ios::binary).rdbuf();
        std::string text = file.str();
        double best = 1e9;
        int paths = 0;
        char notes[600] = "", err[300] = "";
        bool ok = true;
        for (int run = 0; run < 3 && ok; run++) {
            cam_paths_t set;
            cam_paths_init(&set);
            auto t0 = std::chrono::steady_clock::now();
            ok = cam_dxf_doc(text.c_str(), nullptr, &set, nullptr, notes, sizeof notes, err, sizeof err);
            double t = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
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
