// The workpiece checks over 20,000 points: writing the tops request, reading the tops from the
// twin's answer and judging the cut with cut_check, beside json_parse of the same answer. The
// three together should take at most the parse time. Prints one JSON object.
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "ai/ai_checks.h"
#include "foundation/json.h"
#include "foundation/plat.h"

namespace {

const int BENCH_CHECKS_POINTS = 20000, BENCH_CHECKS_ROUNDS = 7;

// Points of a pocket 1 mm deep over a 200 x 100 grid, every fifth one just outside it.
std::vector<ai_shape_pt> bench_checks_points(void)
{
    std::vector<ai_shape_pt> pts;
    for (int i = 0; i < BENCH_CHECKS_POINTS; i++)
        pts.push_back({(i % 200) * 0.25, (i / 200) * 0.25, 1, 2, i % 5 ? 'i' : 'o', 0, 0});
    return pts;
}

// The answer as the twin writes it, four decimals a top, some without one.
std::string bench_checks_answer(const std::vector<ai_shape_pt> &pts)
{
    std::string a = "{\"ok\":true,\"tops\":[";
    char top[32];
    for (size_t i = 0; i < pts.size(); i++) {
        if (i % 97 == 0) snprintf(top, sizeof top, "%snull", i ? "," : "");
        else snprintf(top, sizeof top, "%s%.4f", i ? "," : "", pts[i].kind == 'o' ? 0.0 : -1.0 + (i % 7) * 0.001);
        a += top;
    }
    return a + "]}";
}

}   // namespace

int main()
{
    std::vector<ai_shape_pt> pts = bench_checks_points();
    std::string answer = bench_checks_answer(pts);
    std::vector<double> before(pts.size(), 0.0), after(pts.size());
    double parse_s = 1e9, ours_s = 1e9;
    size_t request_bytes = 0;
    bool found = false;
    for (int round = 0; round < BENCH_CHECKS_ROUNDS; round++) {
        double t0 = plat_now();
        json_node *a = json_parse(answer.c_str(), nullptr, 0);
        double t1 = plat_now();
        jb_buf b = {}, out = {};
        probe_tops_request(&b, pts.data(), (int)pts.size());
        bool read = probe_tops_read(a, (int)pts.size(), after.data());
        char msg[600];
        jb_puts(&out, "{\"x\":0");
        found = cut_check(pts.data(), (int)pts.size(), before.data(), after.data(), &out, msg, 0.05) && read;
        double t2 = plat_now();
        request_bytes = b.len;
        jb_free(&b);
        jb_free(&out);
        json_free(a);
        parse_s = fmin(parse_s, t1 - t0);
        ours_s = fmin(ours_s, t2 - t1);
    }
    printf("{\"points\":%d,\"request_bytes\":%zu,\"parse_ms\":%.3f,\"write_read_check_ms\":%.3f,\"ratio\":%.3f,"
           "\"target\":1,\"found\":%s}\n",
           BENCH_CHECKS_POINTS, request_bytes, parse_s * 1000, ours_s * 1000, ours_s / parse_s, found ? "true" : "false");
    return 0;
}
