// A preview context of a plain machine and a runner for small programs.
#pragma once

#include <gtest/gtest.h>

#include <vector>

#include "prog/gprev.h"

// Every axis gets the same rapid of 3000, acceleration of 500 and travel of -1000 to 1000, so
// times in the tests can be worked out by hand.
inline gprev_ctx plain_ctx()
{
    gprev_ctx c = {};
    c.plane = 17;
    c.tool = 1;
    for (int i = 0; i < 3; i++) {
        c.rapid[i] = 3000;
        c.accel[i] = 500;
        c.travel_min[i] = -1000;
        c.travel_max[i] = 1000;
    }
    return c;
}

struct Preview {
    gprev_t p = {};
    ~Preview() { gprev_free(&p); }
    void run(std::vector<const char *> lines, const gprev_ctx &c)
    {
        // lines.data() is only used during the call, while the vector is still alive.
        gprev_build(&p, lines.data(), nullptr, (int32_t)lines.size(), &c);
    }
    // xyz packs three doubles per point in the order x, y, z.
    double x(int i) const { return p.xyz[3 * i]; }
    double y(int i) const { return p.xyz[3 * i + 1]; }
    double z(int i) const { return p.xyz[3 * i + 2]; }
};
