// State view, block view and trace ring.
#include <gtest/gtest.h>

#include <string.h>

#include "kn_channel.h"
#include "kn_state.h"
#include "kn_view.h"
#include "test_board.h"

// Each test starts a fresh test board; k points at its kernel and v is the record that each
// kn_view call overwrites.
struct KernelView : ::testing::Test {
    test_board b;
    kn_kernel *k = b.k;
    kn_view_rec v;
    void SetUp() override { b.start(); }
};

TEST_F(KernelView, StampSizeAndBasics)
{
    kn_view(k, &v);
    // The stamp packs the record's size in its low 16 bits and 4 in its high 16 bits; the two
    // checks below take each half apart.
    EXPECT_EQ(v.stamp, 0x00040438u);
    EXPECT_EQ(v.stamp & 0xFFFF, sizeof(kn_view_rec));
    EXPECT_EQ(v.stamp >> 16, 4u);
    EXPECT_EQ(v.capacity, 100);
    EXPECT_EQ(v.axes, 3);
    EXPECT_EQ(v.ov_feed, 100);
    EXPECT_EQ(v.plane, 17);
    EXPECT_EQ(v.units, 21);
    EXPECT_EQ(v.distance, 90);
    EXPECT_EQ(v.feed_mode, 94);
    EXPECT_EQ(v.spindle_mode, 5);
    EXPECT_EQ(b.guard_depth, 0);
    // The guarded section is left as often as it is entered, so the depth is back at 0 after two
    // or more guard calls.
    EXPECT_GE(b.guard_calls, 2);
}

TEST_F(KernelView, WithoutBoardOnlyTheFixedFields)
{
    // A kernel zeroed by hand with no board: the view fills only the stamp, the capacity and the
    // quiescent flag, and even KN_RUN leaves the record's state field at 0.
    kn_kernel *bare = new kn_kernel;
    memset(bare, 0, sizeof *bare);
    bare->state = KN_RUN;
    kn_view(bare, &v);
    kn_view_rec expect;
    memset(&expect, 0, sizeof expect);
    expect.stamp = KN_VIEW_STAMP;
    expect.capacity = 100;
    expect.quiescent = 1;
    EXPECT_EQ(memcmp(&v, &expect, sizeof v), 0);
    delete bare;
}

TEST_F(KernelView, AlarmAndHoldFlags)
{
    kn_alarm_raise(k, 10);
    kn_view(k, &v);
    EXPECT_EQ(v.state, 10);
    EXPECT_EQ(v.alarm, 10);
    EXPECT_EQ(v.critical, 1);

    kn_state_set(k, KN_HOLD);
    k->hold_sub = 1;
    kn_view(k, &v);
    EXPECT_EQ(v.substate, 1);
    EXPECT_EQ(v.critical, 0);
    k->hold_sub = 0;
    kn_view(k, &v);
    EXPECT_EQ(v.substate, 0);
}

TEST_F(KernelView, PositionsAndOffsets)
{
    k->set.steps_per_mm[0] = 800;
    k->set.steps_per_mm[1] = 0;            // unset: no millimetres
    k->steps[0] = 1600;
    k->steps[1] = 50;
    k->gc.coord_system = 1;
    k->gc.coord[1][0] = 10;
    k->gc.g92[0] = 0.5;
    k->gc.tlo[2] = -3.25;
    k->homed = 0x7;
    k->set.soft_limits = 1;
    kn_view(k, &v);
    EXPECT_EQ(v.steps[0], 1600);
    // 1600 steps at 800 steps/mm give 2.0 mm; Y with 0 steps/mm reports 0 mm rather than dividing.
    EXPECT_DOUBLE_EQ(v.machine[0], 2.0);
    EXPECT_EQ(v.machine[1], 0.0);
    // X's work offset is the active system's 10 plus G92's 0.5, and Z's includes the tool length
    // offset.
    EXPECT_DOUBLE_EQ(v.work_offset[0], 10.5);
    EXPECT_DOUBLE_EQ(v.work_offset[2], -3.25);
    EXPECT_EQ(v.coord_system, 1);
    EXPECT_EQ(v.soft_limits, 1);
    EXPECT_EQ(v.steps[3], 0);              // beyond the kernel's axes
}

TEST_F(KernelView, QuiescentNeedsEmptyChannelZero)
{
    b.drain(0);
    kn_view(k, &v);
    EXPECT_EQ(v.quiescent, 1);
    // One byte waiting on channel 0 is enough to end quiescence.
    kn_rx(k, 0, 'G');
    kn_view(k, &v);
    EXPECT_EQ(v.quiescent, 0);
    EXPECT_EQ(v.rx_waiting, 1);
}

TEST_F(KernelView, BlockView)
{
    kn_block_view bv;
    memset(&bv, 0x5A, sizeof bv);
    EXPECT_FALSE(kn_view_block(k, 0, &bv));
    EXPECT_EQ(bv.tag, 0x5A5A5A5Au);        // nothing written
    k->mo.tail = 100;
    // With tail 100 and head 1 the ring wraps, so view index 0 is blocks[100], index 1 is
    // blocks[0], and index 2 lies past the two queued blocks.
    k->mo.head = 1;                        // two blocks, wrapping
    k->mo.blocks[100].exit_speed = 2;
    k->mo.blocks[0].tag = 77;
    k->mo.blocks[0].flags = 0x11;
    k->mo.blocks[0].prog_speed = 10;
    k->mo.blocks[0].target_mm[2] = -1.5f;
    EXPECT_FALSE(kn_view_block(k, 2, &bv));
    ASSERT_TRUE(kn_view_block(k, 1, &bv));
    EXPECT_EQ(bv.tag, 77u);
    EXPECT_EQ(bv.rapid, 1);
    EXPECT_EQ(bv.host, 1);
    // Speeds come out as 60 times the stored value: prog_speed 10 gives 600, and the entry speed
    // is the previous block's exit_speed of 2 times 60, so 120.
    EXPECT_DOUBLE_EQ(bv.speed, 600);
    EXPECT_DOUBLE_EQ(bv.entry_speed, 120);
    EXPECT_FLOAT_EQ(bv.target[2], -1.5f);
    EXPECT_EQ(b.guard_depth, 0);
}

TEST_F(KernelView, StampValidWhileIdle)
{
    uint64_t until = 0;
    int32_t c = kn_view_stamp(k, &until);
    EXPECT_EQ(c, k->changes);
    // While nothing moves, the stamp holds with no deadline (UINT64_MAX); once motion starts the
    // deadline is 0.
    EXPECT_EQ(until, UINT64_MAX);
    k->mo.moving = 1;
    kn_view_stamp(k, &until);
    EXPECT_EQ(until, 0u);
}

TEST_F(KernelView, TraceReadKeepsTheLast256)
{
    uint32_t start = k->trace_seq;
    for (int i = 0; i < 300; i++) kn_trace(k, KN_TR_SETTING, 0, i, 0);
    static kn_trace_entry e[400];
    uint32_t next = 0;
    int n = kn_trace_read(k, start, e, 400, &next);
    // 300 entries go into a ring that keeps 256, so the oldest 44 are gone: the first entry read
    // carries v1 44, and next points one past the newest.
    EXPECT_EQ(n, 256);
    EXPECT_EQ(next, start + 300);
    EXPECT_EQ(e[0].v1, 44);
    EXPECT_EQ(e[255].v1, 299);
    EXPECT_EQ(e[255].seq, start + 299);
    EXPECT_EQ(kn_trace_read(k, next, e, 400, &next), 0);
    EXPECT_EQ(next, start + 300);
    // in parts
    n = kn_trace_read(k, start + 290, e, 4, &next);
    EXPECT_EQ(n, 4);
    EXPECT_EQ(next, start + 294);
}

TEST_F(KernelView, TraceMaskAndTime)
{
    uint32_t seq = k->trace_seq;
    kn_trace(k, KN_TR_TICK, 0, 1, 2);      // masked off by default
    EXPECT_EQ(k->trace_seq, seq);
    // At 24000 ticks per millisecond, this is 3 ms plus 250 µs of 24 ticks each.
    b.now += 24000 * 3 + 24 * 250;         // 3.25 ms after boot
    kn_trace(k, KN_TR_ERROR, 20, 0, 0x1234);
    kn_trace_entry e;
    uint32_t next;
    ASSERT_EQ(kn_trace_read(k, seq, &e, 1, &next), 1);
    EXPECT_EQ(e.ms, 3u);
    EXPECT_EQ(e.us, 250);
    EXPECT_EQ(e.a, 20);
    EXPECT_EQ(e.v2, 0x1234);
}
