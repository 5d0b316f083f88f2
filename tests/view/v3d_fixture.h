// A view model over a small scene with the identity turn, for the view-model tests.
#pragma once

#include <cmath>
#include <cstring>
#include <vector>

#include "ui/bridge.h"
#include "view/scene.h"
#include "view/view3d.h"

inline scene_t v3d_test_scene()
{
    scene_t s = {};
    s.x_centre = 100, s.y_centre = 75, s.z_bottom = -80, s.table_top = 59;
    for (int i = 0; i < 4; i++) s.root[5 * i] = 1;
    return s;
}

// A block grid of nx x ny cells, tops at `top` above the base.
struct TestGrid {
    std::vector<float> top, bot, ptop;
    std::vector<uint8_t> cut, cover, pfrac;
    std::vector<uint32_t> tags;
    stock_copy_t c = {};
    TestGrid(int nx, int ny, double cell, float h = 20)
    {
        size_t n = (size_t)nx * ny;
        top.assign(n, h), bot.assign(n, 0), ptop.assign(n, h), cut.assign(n, 0), cover.assign(n, 255);
        pfrac.assign(n, 0), tags.assign(n, 0);
        c.nx = nx, c.ny = ny, c.cell = cell, c.u0 = -nx * cell / 2, c.v0 = -ny * cell / 2;
        c.x0 = 100, c.y0 = 75, c.z0 = -60, c.height = h;
        c.top = top.data(), c.bot = bot.data(), c.ptop = ptop.data(), c.cut = cut.data(), c.cover = cover.data();
        c.pfrac = pfrac.data(), c.tags = tags.data();
    }
};
