// Start-up of a kernel on a board.
#include <gtest/gtest.h>

#include "kn_init.h"
#include "kn_view.h"
#include "test_board.h"

TEST(KernelInit, AxisCountFromTheBoard)
{
    // Boards 0 and 3 give three axes, 4 and 6 their own number, and 9 is held to six.
    struct { uint8_t board, axes; } cases[] = {{0, 3}, {3, 3}, {4, 4}, {6, 6}, {9, 6}};
    for (auto &c : cases) {
        test_board b(c.board);
        b.start();
        EXPECT_EQ(b.k->axes, c.axes) << int(c.board);
    }
}

TEST(KernelInit, StartState)
{
    test_board b;
    // now, set before start, becomes boot_tick. The start trace entry's ms is 0, counted from it.
    b.now = 480000;
    b.k->changes = 12345;                  // whatever was in memory is cleared
    b.start();
    kn_kernel *k = b.k;
    EXPECT_GE(k->changes, 1);
    EXPECT_EQ(k->port, &b.port);
    EXPECT_EQ(k->boot_tick, 480000u);
    EXPECT_EQ(k->ov_feed, 100);
    EXPECT_EQ(k->ov_rapid, 100);
    EXPECT_EQ(k->ov_spindle, 100);
    // Every trace kind but bit 6 is on, and each of the three channels has report bit 0x2000 set.
    EXPECT_EQ(k->trace_mask, ~(1u << 6));
    EXPECT_EQ(k->booting, 0);
    EXPECT_EQ(k->started, 1);
    for (int ch = 0; ch < 3; ch++) EXPECT_EQ(k->ch[ch].report & 0x2000, 0x2000) << ch;
    kn_trace_entry e;
    uint32_t next;
    ASSERT_EQ(kn_trace_read(k, 0, &e, 1, &next), 1);
    EXPECT_EQ(e.kind, KN_TR_START);
    EXPECT_EQ(e.a, 0);
    EXPECT_EQ(e.ms, 0u);
}

TEST(KernelInit, OpenChannels)
{
    // Bits of open_channels open channels 0 to 2. mpg_port opens channel 2 even when its bit is
    // clear.
    struct { uint8_t bits, mpg, open[3]; } cases[] = {
        {0x1, 0, {1, 0, 0}}, {0x3, 0, {1, 1, 0}}, {0x1, 1, {1, 0, 1}}, {0x4, 0, {0, 0, 1}},
    };
    for (auto &c : cases) {
        test_board b;
        b.port.open_channels = c.bits;
        b.port.mpg_port = c.mpg;
        b.start();
        for (int ch = 0; ch < 3; ch++) EXPECT_EQ(b.k->ch[ch].open, c.open[ch]) << int(c.bits) << ch;
    }
}

TEST(KernelInit, AutomaticReportsStayUnarmedWithoutInterval)
{
    test_board b;
    b.start();
    EXPECT_EQ(b.k->auto_armed, 0);
}
