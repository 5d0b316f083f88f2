// The program generator run in a test on a feature list: the program's text and lines, or the
// sentence it refused with, and what it tells of the run.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "cam/cam_gen.h"
#include "foundation/json.h"

struct gen_run_t {
    std::string text, err;
    std::vector<std::string> lines;
    gen_info_t info = {};
    gen_run_t() = default;
    gen_run_t(const gen_run_t &) = delete;
    gen_run_t &operator=(const gen_run_t &) = delete;
    ~gen_run_t() { gen_info_free(&info); }
};

inline void gen_run(const std::string &features, const gen_params_t &p, gen_run_t *r)
{
    json_node *f = json_parse(features.c_str(), nullptr, 0);
    ASSERT_TRUE(f) << features;
    char err[2000] = "";
    char *text = gen_program(f, &p, &r->info, err, sizeof err);
    json_free(f);
    r->err = err;
    if (!text) return;
    r->text = text;
    free(text);
    size_t at = 0;
    while (at < r->text.size()) {
        size_t end = r->text.find('\n', at);
        if (end == std::string::npos) end = r->text.size();
        r->lines.push_back(r->text.substr(at, end - at));
        at = end + 1;
    }
}
