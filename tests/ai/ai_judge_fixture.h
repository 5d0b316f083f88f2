// What the tests of judging a generated program build by hand: the generator's information about
// a small program (line tags, operations, features), per-line rows, and a remedy record with its
// reasons and adjustments text.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "ai/ai_remedy.h"
#include "cam/cam_gen.h"
#include "foundation/json.h"

// The generator's information about a program of the given lines.
struct JudgeInfo {
    gen_info_t info{};
    std::vector<cam_line_tag_t> tags;
    std::vector<gen_layer_t> layers;
    explicit JudgeInfo(int lines, double rpm = 10000, double feed = 1000, double ap = 2, double ae = 3)
        : tags((size_t)lines)
    {
        info.lines = lines;
        info.map = tags.data();
        info.rpm = rpm, info.feed = feed, info.ap = ap, info.ae = ae;
    }
    JudgeInfo(const JudgeInfo &) = delete;
    // Feature i (from 0) of that kind, with no fit and no allowances.
    gen_feat_t &feat(int i, const char *op, const char *strategy = "")
    {
        if (info.feat_count < i + 1) info.feat_count = i + 1;
        gen_feat_t &g = info.feats[i];
        snprintf(g.op, sizeof g.op, "%s", op);
        snprintf(g.strategy, sizeof g.strategy, "%s", strategy);
        g.fit_nominal = g.fit_lower = g.fit_upper = g.fit_mid = NAN;
        g.fit2_nominal = g.fit2_lower = g.fit2_upper = g.fit2_mid = NAN;
        g.leave_wall = g.leave_floor = NAN;
        g.defl = NAN;
        g.rpm = info.rpm, g.feed = info.feed, g.ap = info.ap, g.ae = info.ae;
        return g;
    }
    // Lines first..last of feature (from 1) in that cut class, depth step and layer.
    void tag(int first, int last, int feature, int cut, float step, int layer = 1)
    {
        for (int l = first; l <= last; l++) tags[(size_t)l - 1] = cam_line_tag_t{step, 0, (uint8_t)cut, (uint16_t)feature, (uint16_t)layer, 0};
    }
};

// A parsed JSON text that frees itself.
struct Json {
    json_node *n;
    explicit Json(const std::string &text) : n(json_parse(text.c_str(), nullptr, 0)) {}
    ~Json() { json_free(n); }
    Json(const Json &) = delete;
    operator json_node *() const { return n; }
};

// A remedy record over the features and "cutting" given, with its own reasons and text.
struct JudgeRemedy {
    why_rec job{};
    why_rec feats[REMEDY_FEATS]{};
    char adjust[ADJUST_SIZE] = "";
    Json features, cutting;
    remedy_state_t r{};
    gen_params_t p{};
    JudgeRemedy(const std::string &features_json, const std::string &cutting_json, double first_ap,
                bool speed_fixed = false)
        : features(features_json), cutting(cutting_json)
    {
        gen_defaults(&p);
        remedy_init(&r, features, cutting, speed_fixed, &job, feats, first_ap, adjust, sizeof adjust);
    }
    ~JudgeRemedy() { remedy_free(&r); }
};

inline std::string judge_text(const json_node *n)
{
    jb_buf b{};
    jb_json(&b, n);
    std::string s = b.text ? b.text : "";
    jb_free(&b);
    return s;
}
