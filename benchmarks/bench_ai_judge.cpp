// Judging a run, at the sizes the limits allow: the semi-finishing remedy over a 4,000,000-cell
// grid of chattered points, a run summary narrowed by a 1,000,000-line optimiser's plan (each under
// 0.5 s), and the summary of a 24 MiB line profile, read and summed, beside python3's json.load of
// the same text (at least twice as fast). Prints one JSON object.
// Usage: kr5_bench_ai_judge
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "ai/ai_osum.h"
#include "ai/ai_remedy.h"
#include "bench_ai_profile.h"
#include "foundation/plat.h"
#include "prog/opt_model.h"
#include "prog/opt_out.h"

namespace {

// 24 << 20 is 25,165,824 bytes.
const size_t BENCH_JUDGE_PROFILE = 24u << 20;

// 2,000 chattered lines spread over 24 m square: with a 6 mm tool the grid is 2,000 by 2,000 cells.
double bench_judge_semi(int *boxes)
{
    const int lines = 2000;
    std::string program;
    std::vector<cam_line_tag_t> tags((size_t)lines);
    jb_buf rows{};
    jb_puts(&rows, "[");
    for (int i = 0; i < lines; i++) {
        char line[80];
        // 7919 and 104729 share no factor with 2000, so each index permutation visits every
        // multiple of 11.995 mm from 0 to 1999 × 11.995 = 23,978.005 exactly once, in X and in Y.
        snprintf(line, sizeof line, "G1 X%.3f Y%.3f\n", (i * 7919 % lines) * 11.995, (i * 104729 % lines) * 11.995);
        program += line;
        tags[(size_t)i] = cam_line_tag_t{0.5, 0, 1, 1, 1, 0};
        // The per_line rows number lines from 1, one row for each program line.
        jb_putf(&rows, "%s{\"line\":%d,\"margin\":2,\"ap_mm\":0.5}", i ? "," : "", i + 1);
    }
    jb_puts(&rows, "]");
    json_node *per_line = json_parse(rows.text, nullptr, 0);
    jb_free(&rows);
    json_node *features = json_parse("[{\"op\":\"finish3d\",\"geometry\":\"g\"}]", nullptr, 0);
    gen_info_t info{};
    info.lines = lines, info.map = tags.data(), info.feat_count = 1;
    snprintf(info.feats[0].op, sizeof info.feats[0].op, "finish3d");
    gen_params_t p;
    gen_defaults(&p);
    why_rec job{}, feats[REMEDY_FEATS] = {};
    char adjust[ADJUST_SIZE] = "";
    remedy_state_t r;
    remedy_init(&r, features, nullptr, false, &job, feats, 2, adjust, sizeof adjust);
    r.program = program.c_str();
    r.per_line = per_line;
    // Only remedy_semi is timed, and each round's output is freed; one more untimed call below
    // keeps its output to count the boxes.
    double t = bench_ai::best_of_three([&] {
        json_node *out = nullptr;
        remedy_semi(&r, &p, &info, 0, 1, &out, 2, 0.5);
        json_free(out);
    });
    json_node *out = nullptr;
    remedy_semi(&r, &p, &info, 0, 1, &out, 2, 0.5);
    const json_node *semi = json_get(json_at(out, 0), "semi");
    const json_node *areas = json_get((json_node *)semi, "areas");
    *boxes = areas ? (int)areas->count : semi ? 1 : 0;
    json_free(out);
    remedy_free(&r);
    json_free(features);
    json_free(per_line);
    return t;
}

std::string bench_judge_rows(int lines, double rpm)
{
    std::string s = "{\"per_line\":[";
    char row[200];
    for (int i = 1; i <= lines; i++) {
        // Every line whose number divides by 3 runs at 0.99 of rpm, and force_n cycles from 10 to
        // 34.5 in steps of 0.5 as i % 50 runs from 0 to 49.
        snprintf(row, sizeof row,
                 "%s{\"line\":%d,\"rpm\":%.0f,\"force_n\":%.1f,\"cut_mm\":2,\"removed_mm3\":1,\"ap_mm\":1,\"chip_mm\":0.02,"
                 "\"load_pct\":40}",
                 i > 1 ? "," : "", i, i % 3 ? rpm : rpm * 0.99, 10 + i % 50 * 0.5);
        s += row;
    }
    return s + "]}";
}

double bench_judge_plan(int lines)
{
    std::vector<opt_line_t> ol((size_t)lines);
    std::vector<int32_t> map((size_t)lines);
    // Each line gets new_z NaN and group -1, and map sends index i to line i + 1, matching the
    // rows numbered from 1.
    for (int i = 0; i < lines; i++) ol[(size_t)i].new_z = NAN, ol[(size_t)i].group = -1, map[(size_t)i] = i + 1;
    opt_model_t m{};
    m.lines = ol.data(), m.n = lines, m.map = map.data(), m.nmap = lines, m.nseg = 1;
    opt_result_t res{};
    res.model = &m;
    // Both replies are built from identical text, so first and opt agree line for line.
    json_node *first = json_parse(bench_judge_rows(lines, 10000).c_str(), nullptr, 0);
    json_node *opt = json_parse(bench_judge_rows(lines, 10000).c_str(), nullptr, 0);
    double t = bench_ai::best_of_three([&] {
        osum_t s{};
        double peak;
        int32_t line;
        // peak and line are written by the call and left unread.
        osum_by_plan(&s, first, opt, &res, &peak, &line, 30);
    });
    json_free(first);
    json_free(opt);
    return t;
}

}   // namespace

int main()
{
    int boxes = 0;
    double semi_s = bench_judge_semi(&boxes);
    double plan_s = bench_judge_plan(1000000);
    int rows = 0;
    std::string profile = bench_ai::profile_text(BENCH_JUDGE_PROFILE, &rows);
    char dir[] = "/tmp/kr5-bench-judge-XXXXXX";
    if (!mkdtemp(dir)) return 1;
    std::string path = std::string(dir) + "/profile.json";
    if (FILE *f = fopen(path.c_str(), "wb")) {
        fwrite(profile.data(), 1, profile.size(), f);
        fclose(f);
    }
    osum_t sum{};
    double lines_s = bench_ai::best_of_three([&] {
        json_node *p = json_parse(profile.c_str(), nullptr, 0);
        // sum is reset each round, so the printed removed_mm3 comes from one pass; the timed span
        // includes json_parse as well as osum_lines.
        sum = osum_t{};
        osum_lines(&sum, p);
        json_free(p);
    });
    double python_s = bench_ai::python_json_load_s(path);
    // The file goes first so that rmdir finds the directory empty.
    remove(path.c_str());
    rmdir(dir);
    bool ok = semi_s < 0.5 && plan_s < 0.5 && python_s > 0 && python_s >= 2 * lines_s;
    // 1999 × 11.995 / 12 = 1998.17, which floors to 1998; adding one gives 1999 cells a side, so
    // semi_cells prints 3,996,001.
    long side = (long)floor(1999 * 11.995 / 12) + 1;   // the points' span over 12 mm cells (a 6 mm tool)
    printf("{\"semi_cells\":%ld,\"semi_boxes\":%d,\"remedy_semi_s\":%.4f,\"plan_lines\":1000000,"
           "\"osum_by_plan_s\":%.4f,\"limit_s\":0.5,\"profile_mib\":%.1f,\"profile_rows\":%d,\"removed_mm3\":%.1f,"
           "\"osum_lines_s\":%.4f,\"python_json_load_s\":%.4f,\"ok\":%s}\n",
           side * side, boxes, semi_s, plan_s, profile.size() / 1048576.0, rows, sum.removed_mm3, lines_s, python_s,
           ok ? "true" : "false");
    return 0;
}
