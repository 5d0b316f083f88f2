// Small workpiece view grids built in code for the display tiles and carving: a centred blank of
// nx x ny cells, every array present as the bridge's copy has them.
#pragma once

#include <cmath>
#include <cstdint>
#include <vector>

#include "ui/bridge.h"

struct StockGrid {
    std::vector<float> top, bot, hi, dmin, dmax, glo, ghi;
    std::vector<uint8_t> cut, cover, hshare;
    std::vector<uint32_t> line;
    stock_copy_t c = {};

    StockGrid(int nx, int ny, double cell, double height)
    {
        size_t n = (size_t)(nx > 0 && ny > 0 ? nx * ny : 0);
        top.assign(n, (float)height), bot.assign(n, 0), hi.assign(n, (float)height);
        dmin.assign(n, NAN), dmax.assign(n, NAN), glo.assign(2 * n, NAN), ghi.assign(2 * n, NAN);
        cut.assign(n, 0), cover.assign(n, 255), hshare.assign(n, 255), line.assign(n, 0);
        c.nx = nx, c.ny = ny, c.cell = cell;
        c.u0 = -nx * cell / 2, c.v0 = -ny * cell / 2;
        c.height = height;
        c.color[0] = 0.8f, c.color[1] = 0.7f, c.color[2] = 0.6f;
        c.cap = n;
        bind();
    }
    // Copies point at their own arrays.
    StockGrid(const StockGrid &o) { *this = o; }
    StockGrid &operator=(const StockGrid &o)
    {
        top = o.top, bot = o.bot, hi = o.hi, dmin = o.dmin, dmax = o.dmax, glo = o.glo, ghi = o.ghi;
        cut = o.cut, cover = o.cover, hshare = o.hshare, line = o.line, c = o.c;
        bind();
        return *this;
    }
    void bind()
    {
        c.top = top.data(), c.bot = bot.data(), c.ptop = hi.data(), c.dlo = dmin.data(), c.dhi = dmax.data();
        c.glo = glo.data(), c.ghi = ghi.data(), c.cut = cut.data(), c.cover = cover.data();
        c.pfrac = hshare.data(), c.tags = line.data();
    }
    size_t k(int i, int j) const { return (size_t)j * c.nx + i; }
    // Cells [i0, i1) x [j0, j1) cut down to z from above.
    void pocket(int i0, int j0, int i1, int j1, float z)
    {
        for (int j = j0; j < j1; j++)
            for (int i = i0; i < i1; i++) top[k(i, j)] = hi[k(i, j)] = z, cut[k(i, j)] |= 1;
    }
    void gap(int i, int j, float lo, float hi_, int slot = 0)
    {
        glo[2 * k(i, j) + slot] = lo, ghi[2 * k(i, j) + slot] = hi_;
        c.gaps = 1;
    }
};
