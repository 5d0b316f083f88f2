// What the assistant's run benchmarks share: a line profile of a given size with rows as the
// twin writes them (its cutting values, some lines with events named in an array), the best of
// three timings, and python3's json.load of a file timed as the figure to beat.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdio>
#include <string>

#include "foundation/plat.h"

namespace bench_ai {

// The best of three timings of a call, in seconds.
template <class F> double best_of_three(F f)
{
    double best = 1e9;
    for (int i = 0; i < 3; i++) {
        double t0 = plat_now();
        f();
        best = fmin(best, plat_now() - t0);
    }
    return best;
}

// A profile object of about bytes, complete, with *rows lines.
inline std::string profile_text(size_t bytes, int *rows)
{
    static const char *const events[] = {"", "\"near_miss\"", "\"collision\",\"near_miss\""};
    std::string p = "{\"have\":true,\"complete\":true,\"total_s\":12345.678,\"lines_s\":12300.5,\"start_s\":0.1,"
                    "\"other_s\":45.1,\"lines_timed\":0,\"limits\":[],\"per_line\":[";
    char row[600];
    int n = 0;
    while (p.size() < bytes - sizeof row) {
        n++;
        snprintf(row, sizeof row,
                 "%s{\"line\":%d,\"t_s\":%.6f,\"move_s\":%.6f,\"kind\":\"feed\",\"mm\":0.4000,\"blocks\":1,"
                 "\"f_prog\":1500.0,\"f_max\":%.1f,\"f_reach\":1500.0,\"f_axis\":3000.0,\"limit\":\"%s\",\"why\":\"%s\","
                 "\"removed_mm3\":%.4f,\"cut_mm\":%.3f,\"air_mm\":0.000,\"force_n\":%.1f,\"chip_mm\":%.4f,"
                 "\"margin\":%.3f,\"load_pct\":%.1f,\"ae_mm\":2.000,\"ap_mm\":%.3f,\"power_w\":%.1f,\"best_s\":14000,"
                 "\"deflection_mm\":0.0021,\"best_alim_mm\":1.250,\"rpm\":12000,\"s\":12000%s%s%s}",
                 n > 1 ? "," : "", n, 0.01 + n % 97 * 0.0003, 0.009 + n % 7 * 0.001, 1400.0 + n % 100,
                 n % 13 ? "corner" : "starved", n % 13 ? "corner" : "the sender could not keep up", n % 9 * 0.5,
                 n % 4 * 1.5, 20.0 + n % 40, 0.02 + n % 5 * 0.001, 0.4 + n % 11 * 0.1, 30.0 + n % 50,
                 0.5 + n % 3 * 0.25, 100.0 + n % 50, n % 211 ? "" : ",\"events\":[", n % 211 ? "" : events[1 + n % 2],
                 n % 211 ? "" : "]");
        p += row;
    }
    *rows = n;
    return p + "]}";
}

// python3's json.load of the file, the best of three, in seconds; negative when it did not run.
inline double python_json_load_s(const std::string &path)
{
    std::string cmd = "python3 -c \"import json,sys,time; t=time.perf_counter(); json.load(open(sys.argv[1])); "
                      "print(time.perf_counter()-t)\" '" + path + "'";
    double best = -1;
    for (int i = 0; i < 3; i++) {
        FILE *f = popen(cmd.c_str(), "r");
        double t = -1;
        if (f) {
            if (fscanf(f, "%lf", &t) != 1) t = -1;
            pclose(f);
        }
        if (t > 0 && (best < 0 || t < best)) best = t;
    }
    return best;
}

}   // namespace bench_ai
