// What the chatter tests share: a machine with the built-in one's modes (185 and 230 Hz structure,
// a 2,600 Hz tool) but softer, so that limits lie within the table, and a half-immersion cut.
#pragma once

#include <gtest/gtest.h>

#include <cmath>

#include "stock/chatter_in.h"

inline const double X[2] = {1, 0};   // feeding along +X

inline chatter_model_t kr5_model(void)
{
    chatter_model_t m = {};
    m.c_x = 4e-4, m.c_y = 3e-4, m.fn_x = 185, m.fn_y = 230;
    m.c_tool = 1.5e-4, m.fn_tool = 2600;
    m.zeta_s = 0.03, m.zeta_t = 0.03, m.zeta_b = 0.03;
    return m;
}

// With the tool's bending mode far above the others: it lies apart.
inline chatter_model_t kr5_bent(void)
{
    chatter_model_t m = kr5_model();
    m.c_bend = 5e-5, m.fn_bend = 18000;
    return m;
}

struct cut_t {
    int N = 2;
    double dir[2] = {1, 0};
    double pst = M_PI / 2, pex = M_PI, Kt = 700, Kr = 0.3;
};
