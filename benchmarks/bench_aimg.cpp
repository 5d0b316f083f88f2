// Speed of the analysis pictures: the shaded surface of a 2,000 x 2,000 grid on the largest
// three-dimensional canvas, a toolpath plan of 1,000,000 samples, and the deviation map at
// 1,600 x 1,200 beside python3-pil filling the same pixels. Each gives its share of one second
// ("of_1s"; the table adds the peak resident size); the map also its ratio to Pillow ("x_pil", above 1 is
// faster than Pillow).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench_peak.h"
#include "foundation/json.h"
#include "inspect/aimg.h"
#include "inspect/aimg_int.h"

namespace {

// A pocketed grid: the middle third 6 mm deep, each cell cut by a line of its row.
void bench_aimg_grid(aimg_scene_t *s, int n)
{
    *s = {};
    s->nx = s->ny = n;
    // At 0.05 mm a cell, the 2,000-cell grid spans 100 mm a side, the 2000 x 0.05 that hi[0] and
    // hi[1] take below; lo stays at zero from the reset above.
    s->res = 0.05;
    s->height = 20;
    s->cs = 1;
    s->colour = 0xC0C4C8;
    s->top = (float *)malloc(sizeof(float) * n * n);
    s->line = (uint32_t *)malloc(sizeof(uint32_t) * n * n);
    for (int v = 0; v < n; v++)
        for (int u = 0; u < n; u++) {
            // The bounds are strict: for n = 2000, n / 3 is 666, so the pocket covers u and v from
            // 667 to 1332, 666 cells a side.
            bool pocket = u > n / 3 && u < 2 * n / 3 && v > n / 3 && v < 2 * n / 3;
            // The pocket floor waves between 13.5 and 14.5 with u, which gives the shading slopes;
            // elsewhere the top stays at the height of 20.
            s->top[v * n + u] = pocket ? 14 + 0.5f * sinf(u * 0.05f) : 20;
            // Pocket cells carry line v + 1, starting at 1, so none shares the 0 left on cells
            // outside.
            s->line[v * n + u] = pocket ? (uint32_t)(v + 1) : 0;
        }
    s->hi[0] = s->hi[1] = n * s->res;
    s->hi[2] = 20;
    s->present = true;
}

void bench_aimg_finish(benchmark::State &state)
{
    // An iteration count turned into a rate and inverted reads as seconds per iteration: 4
    // iterations in 2 s give 0.5, half of one second.
    state.counters["of_1s"] = benchmark::Counter((double)state.iterations(),
                                                 benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_AimgSurface(benchmark::State &state)
{
    aimg_scene_t s;
    bench_aimg_grid(&s, 2000);
    aimg_page_t pg = {nullptr, 16, 56, 1600 - 16 - 170, 1200 - 26, 0};
    // Reset after the grid is built, so the peak belongs to the drawing loop rather than to
    // whatever ran before it.
    bench_peak::reset_high_water();
    for (auto _ : state) {
        // The canvas is made and freed in every iteration, so its cost is part of the time.
        img_t *d3 = aimg::d3_begin(&pg);
        aimg_cam_t cam;
        aimg::cam_view(&cam, "iso");
        aimg::cam_fit(&cam, s.lo, s.hi, d3->w, d3->h);
        aimg_legend_t lg = {2, 14, 20, 0.02, 0.1, 1, 2000};
        aimg::draw_surface(d3, &cam, &s, &lg);
        benchmark::DoNotOptimize(d3->px[0]);
        img_free(d3);
    }
    bench_aimg_finish(state);
    aimg::scene_free(&s);
}
BENCHMARK(BM_AimgSurface)->Unit(benchmark::kMillisecond);

void BM_AimgToolpathPlan(benchmark::State &state)
{
    std::vector<run_sample_t> samples(1000000);
    for (size_t i = 0; i < samples.size(); i++) {
        // The samples trace a spiral about (50, 50) at 0.001 rad a sample, 1,000 rad in all, its
        // radius shrinking linearly from 40 to 20 at the last sample; each 1,000 samples share a
        // line number, from 1 to 1,000.
        double a = i * 0.001;
        samples[i] = {(float)(i * 0.001), (float)(50 + 40 * cos(a) * (1 - i * 5e-7)),
                      (float)(50 + 40 * sin(a) * (1 - i * 5e-7)), -1, 800, (float)(i % 50), 20, 0.5f,
                      (float)(i / 1000 + 1)};
    }
    aimg_src_t src = {"bench", nullptr, samples.data(), (int32_t)samples.size(), nullptr, 0, 0, nullptr, nullptr, ""};
    aimg_opts_t o = {"toolpath", "top", "feed", 1600, 1200, 0, 0, false};
    bench_peak::reset_high_water();
    for (auto _ : state) {
        jb_buf png = {}, js = {};
        char words[1600], err[500];
        // A refused drawing marks the benchmark skipped with the drawer's message instead of
        // reporting a time.
        if (!aimg_draw(&src, nullptr, &o, &png, &js, words, sizeof words, err, sizeof err)) state.SkipWithError(err);
        jb_free(&png);
        jb_free(&js);
    }
    bench_aimg_finish(state);
}
BENCHMARK(BM_AimgToolpathPlan)->Unit(benchmark::kMillisecond);

std::string bench_aimg_b64(const void *p, size_t n)
{
    jb_buf b = {};
    jb_base64(&b, p, n);
    std::string s = b.text;
    jb_free(&b);
    return s;
}

// Pillow filling the map of the same grid, pixel by pixel, with the same colour rule; its seconds.
double bench_aimg_pil(int nx, int ny, double scale, double left, double bottom, double wx0, double wy0, int w, int h)
{
    char cmd[1400];
    // The script uses the same deviation formula as the grid below, with 0.25 mm cells and the
    // same 0.02 band. Its sums are never negative, so both modulos agree. At u = v = 0 the
    // deviation is -0.3 and t = (0.3 - 0.02) / 0.28 = 1, the darkest red; within plus or minus
    // 0.02 the pixel is green.
    snprintf(cmd, sizeof cmd,
             "/usr/bin/python3 -c '\n"
             "import time\nfrom PIL import Image\n"
             "nx,ny,sc,left,bottom,wx0,wy0,w,h=%d,%d,%.17g,%.17g,%.17g,%.17g,%.17g,%d,%d\n"
             "def dev(u,v): return 0.3*((u*7+v*3)%%11-5)/5\n"
             "def mix(a,b,t):\n t=min(max(t,0),1)\n return tuple(round(a[k]+(b[k]-a[k])*t) for k in range(3))\n"
             "t0=time.perf_counter()\nim=Image.new(\"RGB\",(1600,1200),(255,255,255))\npx=im.load()\n"
             "for i in range(h):\n y=wy0+(bottom-(i+0.5))/sc\n iv=int(y/0.25) if y>=0 else -1\n"
             " for j in range(w):\n  x=wx0+(j+0.5-left)/sc\n  iu=int(x/0.25) if x>=0 else -1\n"
             "  if 0<=iu<nx and 0<=iv<ny:\n   d=dev(iu,iv)\n"
             "   px[j,i]=mix((243,165,165),(165,15,21),(-d-0.02)/0.28) if d<-0.02 else "
             "mix((169,201,241),(8,81,156),(d-0.02)/0.28) if d>0.02 else (77,175,98)\n"
             "print(time.perf_counter()-t0)\n'",
             nx, ny, scale, left, bottom, wx0, wy0, w, h);
    FILE *f = popen(cmd, "r");
    // Without python3 or PIL the seconds are NaN, and so is the x_pil ratio.
    if (!f) return NAN;
    double s = NAN;
    if (fscanf(f, "%lf", &s) != 1) s = NAN;
    pclose(f);
    return s;
}

void BM_AimgDeviationMap(benchmark::State &state)
{
    const int nx = 400, ny = 300;
    std::vector<float> top((size_t)nx * ny, 20), dev((size_t)nx * ny);
    std::vector<uint32_t> line((size_t)nx * ny, 3);
    for (int v = 0; v < ny; v++)
        for (int u = 0; u < nx; u++) dev[(size_t)v * nx + u] = 0.3f * (float)((u * 7 + v * 3) % 11 - 5) / 5;
    // The arrays go in as base64 of their raw 4-byte values, in the machine's byte order.
    std::string js = "{\"stock\":{\"nx\":400,\"ny\":300,\"res\":0.25,\"height\":20,\"top\":\"" +
                     bench_aimg_b64(top.data(), top.size() * 4) + "\",\"line\":\"" +
                     bench_aimg_b64(line.data(), line.size() * 4) + "\",\"dev\":\"" +
                     bench_aimg_b64(dev.data(), dev.size() * 4) + "\"}}";
    char err[500];
    json_node *scene = json_parse(js.c_str(), err, sizeof err);
    aimg_src_t src = {"bench", scene, nullptr, 0, nullptr, 0, 0, nullptr, nullptr, ""};
    aimg_opts_t o = {"deviation", nullptr, nullptr, 1600, 1200, 0, 0.02, false};
    bench_peak::reset_high_water();
    // Timed around the whole loop and divided by its iterations, to give seconds per drawing for
    // the comparison with Pillow.
    auto t0 = std::chrono::steady_clock::now();
    for (auto _ : state) {
        jb_buf png = {}, sum = {};
        char words[1600];
        if (!aimg_draw(&src, nullptr, &o, &png, &sum, words, sizeof words, err, sizeof err)) state.SkipWithError(err);
        jb_free(&png);
        jb_free(&sum);
    }
    double ours = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() / state.iterations();
    bench_aimg_finish(state);
    // The same window as the map: the blank 100 x 75 mm widened by 4 mm each side.
    double ax0 = 62, ay0 = 64, aw = 1600 - 16 - 190 - 8 - ax0, ah = 1200 - 26 - 24 - ay0;
    // The window is 108 x 81 mm from (-4, -3), scaled by the smaller fit: aw = 1324 and ah = 1086
    // give 1324 / 108 = 12.26 against 13.41, so the width decides. Then left = 62 and bottom =
    // 1103.5, and Pillow fills 1,386 x 1,103 pixels.
    double ww = 108, wh = 81, sc = std::min(aw / ww, ah / wh);
    double left = ax0 + (aw - ww * sc) / 2, bottom = ay0 + ah - (ah - wh * sc) / 2;
    double pil = bench_aimg_pil(nx, ny, sc, left, bottom, -4, -3, (int)(left + ww * sc), (int)bottom);
    // Pillow's seconds over ours: above 1 means the map is faster.
    state.counters["x_pil"] = pil / ours;
    json_free(scene);
}
BENCHMARK(BM_AimgDeviationMap)->Unit(benchmark::kMillisecond);

}   // namespace
