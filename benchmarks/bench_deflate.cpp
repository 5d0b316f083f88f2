// Speed and size of the zlib compressor, the DEFLATE decoder and the PNG writer, driven by
// scripts/bench-deflate.py, which sets them beside python3's zlib at level 6.
//   kr5_bench_deflate picture ROWS_FILE     draws a 4096 x 4096 picture, times img_png and writes
//                                           its filtered rows
//   kr5_bench_deflate measure FILE...       times img_zlib on FILE and cam_inflate on FILE.z6
// One line of JSON per measurement on standard output, with the peak resident size it reached.
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "bench_peak.h"
#include "foundation/cam_zip.h"
#include "foundation/img.h"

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

// A height map in the colour ramp with contour lines, a toolpath and labels, as the analysis
// pictures look.
img_t *draw_picture()
{
    const int n = 4096;
    img_t *im = img_new(n, n, 0xF8F8F8);
    if (!im) return nullptr;
    for (int y = 0; y < n; y++)
        for (int x = 0; x < n; x++) {
            double h = 0.5 + 0.25 * std::sin(x / 300.0) * std::cos(y / 410.0) + 0.2 * std::sin((x + y) / 900.0);
            int32_t c = img_shade(img_ramp(std::floor(h * 24) / 24), 0.9 + 0.1 * std::cos(x / 50.0));
            uint8_t *p = im->px + ((size_t)y * n + x) * 3;
            p[0] = (uint8_t)(c >> 16), p[1] = (uint8_t)(c >> 8), p[2] = (uint8_t)c;
        }
    for (int k = 0; k < 400; k++) {
        double y = 40 + k * 10;
        img_line(im, 0x202020, 40, y, n - 40, y + 5, 1.5);
    }
    for (int k = 0; k < 200; k++) img_disc(im, 0xFFFFFF, 0x000000, 100 + (k * 397) % 3900, 100 + (k * 1013) % 3900, 12, 2);
    for (int k = 0; k < 100; k++) img_label(im, 3, 0x000000, 0xFFFFFF, 0, "Z -1.250 mm  F 800", 60, 60 + k * 40);
    img_colorbar(im, "depth mm", nullptr, 3900, 200, 3960, 3800, -3, 0);
    return im;
}

template <class F>
double best_of(int runs, F f)
{
    double best = 1e30;
    for (int i = 0; i < runs; i++) {
        double t0 = now();
        f();
        best = std::fmin(best, now() - t0);
    }
    return best;
}

int picture(const char *rows_path)
{
    img_t *im = draw_picture();
    if (!im) return 1;
    uint8_t *png = nullptr;
    size_t len = 0;
    double t = best_of(3, [&] {
        free(png);
        if (!img_png(im, &png, &len)) exit(1);
    });
    printf("{\"what\":\"png\",\"bytes\":%zu,\"seconds\":%.6f,\"peak_mib\":%.1f}\n", len, t, bench_peak::high_water_mib());
    // The filtered rows are what the IDAT chunk holds, compressed.
    uint32_t idat = (uint32_t)png[33] << 24 | png[34] << 16 | png[35] << 8 | png[36];
    size_t raw = (size_t)im->h * (im->w * 3 + 1);
    uint8_t *rows = (uint8_t *)malloc(raw);
    char msg[200];
    if (!rows || !cam_inflate(png + 41 + 2, idat - 6, rows, raw, msg, sizeof msg)) return 1;
    FILE *f = fopen(rows_path, "wb");
    if (!f || fwrite(rows, 1, raw, f) != raw) return 1;
    fclose(f);
    free(rows);
    free(png);
    img_free(im);
    return 0;
}

int measure(const char *path)
{
    bench_peak::reset_high_water();
    std::string in = slurp(path), z6 = slurp((std::string(path) + ".z6").c_str());
    uint8_t *z = nullptr;
    size_t zlen = 0;
    double tz = best_of(3, [&] {
        free(z);
        if (!img_zlib((const uint8_t *)in.data(), in.size(), &z, &zlen)) exit(1);
    });
    free(z);
    std::string out(in.size(), '\0');
    char msg[200];
    double ti = best_of(5, [&] {
        if (!cam_inflate((const uint8_t *)z6.data() + 2, z6.size() - 6, (uint8_t *)out.data(), out.size(), msg,
                         sizeof msg))
            exit(1);
    });
    if (out != in) return 1;
    printf("{\"what\":\"%s\",\"input\":%zu,\"bytes\":%zu,\"zlib_s\":%.6f,\"inflate_s\":%.6f,\"peak_mib\":%.1f}\n", path,
           in.size(), zlen, tz, ti, bench_peak::high_water_mib());
    return 0;
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc == 3 && !strcmp(argv[1], "picture")) return picture(argv[2]);
    if (argc >= 3 && !strcmp(argv[1], "measure")) {
        for (int i = 2; i < argc; i++)
            if (measure(argv[i])) return 1;
        return 0;
    }
    fprintf(stderr, "usage: kr5_bench_deflate picture ROWS | measure FILE...\n");
    return 2;
}
