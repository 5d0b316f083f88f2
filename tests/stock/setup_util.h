// What the set-up's tests share: a catalogue with two materials, a bare table and spindle,
// no hooks, and no set-up left behind.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "foundation/json.h"
#include "machine/machine.h"
#include "stock/setup.h"
#include "stock/setup_check.h"
#include "stock/stock.h"

inline void setup_archive(const char *json)
{
    char err[200];
    json_node *root = json_parse(json, err, sizeof err);
    ASSERT_NE(root, nullptr) << err;
    stock_load(root);
    setup_load(root);
    json_free(root);
}

class SetupTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        setup_archive(R"({"cutting":{"stock_res_mm":0.5,"materials":[
            {"key":"6061-T6","name":"Aluminum alloy 6061-T6","density_g_cm3":2.7},
            {"key":"MDF","name":"MDF","density_g_cm3":0.75}]}})");
        setup_hook = setup_hooks{};
        stock_hook.spindle = nullptr;
        plant_cfg.n_zone_items = plant_cfg.n_zone_base = 1;
        plant_cfg.n_spindle_parts = plant_cfg.n_spindle_base = 0;
        plant_cfg.tool_extra_mm = 0;
    }
    void TearDown() override
    {
        char why[300];
        if (setup_current() || stock_active()) setup_restore(R"({"op":"remove"})", why, sizeof why);
        setup_hook = setup_hooks{};
        stock_hook.spindle = nullptr;
    }

    setup_spec_t parse(const char *json)
    {
        setup_spec_t s;
        char op[16], msg[512] = "";
        EXPECT_TRUE(setup_parse(json, &s, op, sizeof op, msg, sizeof msg)) << json << ": " << msg;
        return s;
    }
    // Builds without a context; the refusal is empty when it was built.
    std::string build(const char *json, setup_geom_t *g)
    {
        setup_spec_t s = parse(json);
        return setup_build(&s, nullptr, g) ? "" : g->refusal;
    }
    double table_z() { return setup_table_frame(nullptr, nullptr); }
};
