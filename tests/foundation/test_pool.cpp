// Worker pool: its size, serial fall-backs, and every index run exactly once.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <thread>
#include <vector>

#include "foundation/plat.h"
#include "foundation/pool.h"
#include "test_util.h"

namespace {

// Records which index ran, in what order, on which worker and thread.
struct Record {
    // One counter per index, raised on every call of record, so each_once fails on an index that
    // was skipped and also on one that ran twice.
    std::vector<std::atomic<int>> hits;
    std::vector<int> order;              // filled only by serial loops
    // Largest worker number seen by record; serial_in_order requires it to stay 0.
    std::atomic<int> max_worker{0};
    // The thread that built the Record. Calls from any other thread set other_thread instead of
    // adding to order.
    std::thread::id thread = std::this_thread::get_id();
    std::atomic<bool> other_thread{false};
    explicit Record(int n) : hits(n) {}
    // True only when every counter is exactly 1; with a Record of size 0 it is trivially true.
    bool each_once() const
    {
        for (auto &h : hits)
            if (h.load() != 1) return false;
        return true;
    }
    // Demands order to read 0, 1, 2, ... with exactly one entry per index, every call on worker 0
    // and on the building thread, and each index run once. For n = 3 order must be exactly 0, 1,
    // 2.
    bool serial_in_order() const
    {
        for (size_t i = 0; i < order.size(); i++)
            if (order[i] != (int)i) return false;
        return order.size() == hits.size() && max_worker == 0 && !other_thread && each_once();
    }
};

// Loop body shared by most tests: ctx is a Record whose hits must have at least i + 1 entries.
void record(void *ctx, int32_t i, int32_t worker)
{
    Record *r = (Record *)ctx;
    r->hits[i]++;
    if (worker > r->max_worker) r->max_worker = worker;
    // Order is kept only for calls on the building thread with worker 0, and it is capped at
    // hits.size() so a run that calls too often cannot grow it without bound.
    if (std::this_thread::get_id() != r->thread) r->other_thread = true;
    else if (worker == 0 && r->order.size() < r->hits.size()) r->order.push_back(i);
}

// Builds a Record on the calling thread, so on a pool worker this checks that a loop started there
// stays on that worker's own thread as worker 0.
bool serial_loop_in_order(int n)
{
    Record r(n);
    pool_for(n, record, &r);
    return r.serial_in_order();
}

// Runs a check in a new copy of the test program, where no worker has started yet.
#define EXPECT_IN_FRESH_PROCESS(check)                                                       \
    do {                                                                                     \
        GTEST_FLAG_SET(death_test_style, "threadsafe");                                     \
        EXPECT_EXIT(exit((check) ? 0 : 1), ::testing::ExitedWithCode(0), "");              \
    } while (0)

}  // namespace

// Expected pool_size_for(requested, env, cpus) results. With nothing requested 4, 16, 3, 2, 1 and
// 0 CPUs give 3, 8, 2, 2, 1 and 1. A request or env value above 32 gives 32, and request 5 beats
// env "2". Env values "0", "-2", "4x", "" give the same size as no env at all, and the overlong
// number gives 32.
TEST(Pool, SizeRule)
{
    struct { int32_t requested; const char *env; int32_t cpus, size; } cases[] = {
        {0, nullptr, 4, 3},  {0, nullptr, 16, 8}, {0, nullptr, 3, 2},  {0, nullptr, 2, 2},
        {0, nullptr, 1, 1},  {0, nullptr, 0, 1},  {64, nullptr, 4, 32}, {5, "2", 16, 5},
        {0, "1", 16, 1},     {0, "40", 4, 32},    {0, "0", 4, 3},      {0, "-2", 4, 3},
        {0, "4x", 16, 8},    {0, "", 4, 3},       {0, "99999999999999999999", 4, 32},
    };
    for (auto &c : cases)
        EXPECT_EQ(pool_size_for(c.requested, c.env, c.cpus), c.size)
            << c.requested << " " << (c.env ? c.env : "-") << " " << c.cpus;
}

// In a fresh process the request is clamped (64 becomes 32) and can still change. Once pool_for
// has run with 3, a later request of 5 leaves pool_threads at 3, and no worker number reaches 3.
TEST(Pool, RequestedSizeCountsUntilWorkersStart)
{
    EXPECT_IN_FRESH_PROCESS(([] {
        pool_set_threads(64);
        if (pool_threads() != 32) return false;
        pool_set_threads(3);
        Record r(200);
        pool_for(200, record, &r);
        pool_set_threads(5);
        return pool_threads() == 3 && r.each_once() && r.max_worker < 3;
    }()));
}

// The variable is set in a fresh process before anything reads the size, so the pool has one
// thread and every loop runs on the caller in index order.
TEST(Pool, OneThreadRunsEveryLoopSeriallyInOrder)
{
    EXPECT_IN_FRESH_PROCESS(([] {
        setenv("FERROWVALE_THREADS", "1", 1);
        return pool_threads() == 1 && serial_loop_in_order(50);
    }()));
}

// A count of 0 or below runs no index, and a count of 1 runs its one index on the caller as worker
// 0.
TEST(Pool, EmptyAndSingleLoops)
{
    Record none(1);
    pool_for(0, record, &none);
    pool_for(-3, record, &none);
    EXPECT_EQ(none.hits[0], 0);
    EXPECT_TRUE(serial_loop_in_order(1));
}

// pool_alone(true) marks the calling thread: pool_here then reports 1 and its loops run in order
// on the caller. Clearing the mark makes pool_here equal pool_threads again.
TEST(Pool, ThreadMarkedAloneRunsSerially)
{
    pool_set_threads(4);
    pool_alone(true);
    EXPECT_EQ(pool_here(), 1);
    EXPECT_TRUE(serial_loop_in_order(40));
    pool_alone(false);
    EXPECT_EQ(pool_here(), pool_threads());
}

// Each of 64 outer indices runs an inner loop of 7 from inside a pool body; bad counts inner loops
// that did not run serially on the worker that started them.
TEST(Pool, NestedLoopRunsSeriallyOnItsWorker)
{
    pool_set_threads(4);
    struct Outer {
        Record r{64};
        std::atomic<int> bad{0};
    } outer;
    pool_for(
        64,
        [](void *ctx, int32_t i, int32_t w) {
            Outer *o = (Outer *)ctx;
            record(&o->r, i, w);
            if (!serial_loop_in_order(7)) o->bad++;
        },
        &outer);
    EXPECT_TRUE(outer.r.each_once());
    EXPECT_EQ(outer.bad, 0);
}

TEST(Pool, RandomLoopsRunEveryIndexExactlyOnce)
{
    pool_set_threads(4);
    Record r(64);
    // Fixed nonzero seed for the xorshift steps below, so every run sees the same loop sizes.
    uint64_t x = 88172645463325252ull;
    long errors = 0;
    for (int loop = 0; loop < 100000; loop++) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        // n lies in 2..64, so it never exceeds the 64 counters; counters at n and above must stay
        // 0.
        int n = (int)(x % 63) + 2;
        // Reset each round so every round checks exactly one pool_for call.
        for (auto &h : r.hits) h = 0;
        pool_for(n, [](void *ctx, int32_t i, int32_t) { ((Record *)ctx)->hits[i]++; }, &r);
        // One error for each index below n not hit exactly once, and for each index at or above n
        // hit at all.
        for (int i = 0; i < 64; i++) errors += r.hits[i] != (i < n ? 1 : 0);
    }
    EXPECT_EQ(errors, 0);
}

// Two threads run loops at the same time on separate Records. After 20 loops each, every counter
// must read 20, so no loop loses or takes the other's indices.
TEST(Pool, LoopsFromTwoThreadsBothComplete)
{
    pool_set_threads(4);
    Record a(250), b(250);
    auto body = [](void *ctx, int32_t i, int32_t) { ((Record *)ctx)->hits[i]++; };
    std::thread other([&] {
        for (int k = 0; k < 20; k++) pool_for(250, body, &a);
    });
    for (int k = 0; k < 20; k++) pool_for(250, body, &b);
    other.join();
    for (int i = 0; i < 250; i++) {
        EXPECT_EQ(a.hits[i], 20) << i;
        EXPECT_EQ(b.hits[i], 20) << i;
    }
}

// A fresh process, so no worker exists yet. Under the address cap no worker can get a stack, yet
// all 300 indices must run on the caller as worker 0, and pool_threads still reports the 4
// requested.
TEST(Pool, WorkersThatCannotStartAreNotWaitedFor)
{
    EXPECT_IN_FRESH_PROCESS(([] {
        pool_set_threads(4);
        Record r(300);
        {
            AddressCap cap(1 << 20);  // no room for a thread's stack
            // If the limit cannot be set the check fails rather than passing without testing
            // anything.
            if (!cap.set) return false;
            pool_for(300, record, &r);
        }
        return pool_threads() == 4 && r.each_once() && r.max_worker == 0;
    }()));
}
