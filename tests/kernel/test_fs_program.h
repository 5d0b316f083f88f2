// A kernel on the spindle board with the in-memory file system: host lines streamed one at a
// time until the controller is idle again, and its parameters read back.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "kn_expr.h"
#include "kn_tick.h"
#include "test_board_fs.h"
#include "test_board_spindle.h"

struct FsProgramTest : ::testing::Test {
    spindle_board b;
    test_fs fs;
    kn_kernel *k = b.k;
    int settle_ms = 2000;   // the longest a line may take to settle

    void SetUp() override
    {
        b.fit_pwm();
        test_fs_fit(b, fs);
        b.start();
        b.run_ms(1);
        b.take();
    }
    bool idle() const
    {
        const kn_file_state &f = k->ch[0].file;
        return !f.current && !f.pending && !k->ch[0].job.handler && !k->ch[0].held && kn_motion_idle(k);
    }
    // One host line; an earlier error's latch is let go first.
    std::string stream(const std::string &line)
    {
        k->last_answer = 0;
        b.line(line);
        for (int i = 0; i < settle_ms && !idle(); i++) b.run_ms(1);
        return b.take();
    }
    double param(uint32_t n, const char *name = "")
    {
        double v = -1;
        EXPECT_EQ(kn_param_get(k, n, name, &v), 0) << n << name;
        return v;
    }
};
