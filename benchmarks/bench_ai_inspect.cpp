// The inspection record's picture: 640 x 420 pixels shaded from a heights grid, and the same
// count of lookups through a full grid set (388 coarse and 160 fine grids, the point in the last
// one) with mgrid_top. Each should stay under 0.2 s. Prints one JSON object.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "ai/ai_inspect_record.h"
#include "ai/ai_mgrid.h"
#include "foundation/json.h"
#include "foundation/plat.h"

int main()
{
    // N is the side of the square heights grid, so the grid holds 300 × 300 = 90,000 values.
    const int W = 640, H = 420, N = 300;
    std::string z;
    for (int j = 0; j < N; j++)
        for (int i = 0; i < N; i++) {
            char v[32];
            // Inside 100 < i < 200 and 80 < j < 220 the height is -3, a pocket floor; elsewhere it
            // is a ripple of at most 0.01. A comma goes before every value but the first, where i
            // = j = 0.
            snprintf(v, sizeof v, "%s%.4f", i || j ? "," : "", (i > 100 && i < 200 && j > 80 && j < 220) ? -3.0
                                                                  : 0.01 * sin(i * 0.1));
            z += v;
        }
    std::string text = "{\"x0\":0.25,\"y0\":0.25,\"cell\":0.5,\"nx\":300,\"ny\":300,\"z\":[" + z + "]}";
    json_node *answer = json_parse(text.c_str(), nullptr, 0);
    inspect_grid_t grid = {};
    if (!inspect_grid_of(answer, &grid)) return 1;
    json_node *result = json_parse("{\"features\":[{\"feature\":1,\"at\":[75,75],\"checks\":[{\"verdict\":\"ok\"}]}],"
                                   "\"reference\":{\"at\":[10,10]}}", nullptr, 0);
    // 150 / 640 and 98.4375 / 420 both give 0.234375, so the lookups below step by the same
    // distance in x and in y.
    double blank[4] = {0, 0, 150, 98.4375};
    double best = INFINITY;
    size_t len = 0;
    for (int r = 0; r < 5; r++) {
        double t0 = plat_now();
        uint8_t *png = record_picture(&grid, blank, result, W, H, &len);
        best = fmin(best, plat_now() - t0);
        free(png);
    }
    mgrid_t *g = (mgrid_t *)calloc(1, sizeof(mgrid_t));
    // The coarse grids and all fine grids but the last sit near x = 1000 and x = -1000, far from
    // the looked-up points, which lie only in the last fine grid, the one read from the answer.
    for (int i = 0; i < MGRID_COARSE; i++) g->coarse[i] = inspect_grid_t{1000.0 + i * 10, 1000, 0.5, 10, 10, nullptr};
    for (int i = 0; i < MGRID_FINE - 1; i++) g->fine[i] = inspect_grid_t{-1000.0 - i * 10, -1000, 0.05, 10, 10, nullptr};
    g->fine[MGRID_FINE - 1] = grid;
    g->n_coarse = MGRID_COARSE;
    g->n_fine = MGRID_FINE;
    g->cell = 0.5;
    // sum gathers every lookup and is printed as check, so the lookups' results are used.
    double lookups = INFINITY, sum = 0;
    for (int r = 0; r < 5; r++) {
        double t0 = plat_now();
        for (int j = 0; j < H; j++)
            for (int i = 0; i < W; i++) sum += mgrid_top(g, nullptr, (i + 0.5) * 150.0 / W, (j + 0.5) * 98.4375 / H);
        lookups = fmin(lookups, plat_now() - t0);
    }
    free(g);
    printf("{\"pixels\":%d,\"png_bytes\":%lu,\"picture_s\":%.4f,\"grids\":%d,\"lookups_s\":%.4f,\"check\":%.1f,"
           "\"under_0_2_s\":%s}\n", W * H, (unsigned long)len, best, MGRID_COARSE + MGRID_FINE, lookups, sum,
           best < 0.2 && lookups < 0.2 ? "true" : "false");
    json_free(answer);
    json_free(result);
    return 0;
}
