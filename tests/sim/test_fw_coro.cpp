// Coroutines: a stack of their own, resumption after the yield point, their own
// floating-point control state.
#include <gtest/gtest.h>

#include <cfenv>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fg_test.h"
#include "foundation/plat.h"
#include "sim/fw_coro.h"
#include "sim/sim.h"

namespace {

coro g_main, g_co;
std::vector<int> g_trace;
int g_entered;

void counting_entry(void)
{
    g_entered++;
    int local = 40;   // lives on the coroutine's stack across switches
    for (;;) {
        g_trace.push_back(++local);
        coro_switch(&g_co, &g_main);
    }
}

TEST(Coro, BackEndName) { EXPECT_STREQ(coro_backend(), "x86-64 register switch"); }

TEST(Coro, ResumesAfterItsYieldPointAndStartsAfreshWhenDestroyed)
{
    g_trace.clear();
    g_entered = 0;
    coro_create(&g_co, counting_entry, 64 * 1024, &g_main);
    for (int i = 0; i < 3; i++) coro_switch(&g_main, &g_co);
    EXPECT_EQ(g_trace, (std::vector<int>{41, 42, 43}));
    EXPECT_EQ(g_entered, 1);

    coro_destroy(&g_co);
    coro zero = {};
    EXPECT_EQ(memcmp(&g_co, &zero, sizeof zero), 0);
    coro_create(&g_co, counting_entry, 64 * 1024, &g_main);
    coro_switch(&g_main, &g_co);
    EXPECT_EQ(g_trace.back(), 41);
    EXPECT_EQ(g_entered, 2);
    coro_destroy(&g_co);
}

uintptr_t g_frame;

__attribute__((noinline)) void aligned_entry(void)
{
    g_frame = (uintptr_t)__builtin_frame_address(0);
}

TEST(Coro, EntryRunsOnAnAlignedStackAndReturnsToItsCaller)
{
    g_frame = 1;
    coro_create(&g_co, aligned_entry, 64 * 1024, &g_main);
    coro_switch(&g_main, &g_co);   // the entry returns: control comes back here
    EXPECT_EQ(g_frame % 16, 0u);
    EXPECT_GE(g_frame, (uintptr_t)g_co.stack);
    EXPECT_LT(g_frame, (uintptr_t)g_co.stack + 64 * 1024);
    coro_destroy(&g_co);
}

int g_fg_round_start, g_fg_round_kept;

void rounding_entry(void)
{
    g_fg_round_start = fegetround();
    fesetround(FE_UPWARD);
    coro_switch(&g_co, &g_main);
    g_fg_round_kept = fegetround();
    coro_switch(&g_co, &g_main);
}

TEST(Coro, ForegroundKeepsItsOwnFloatingPointControl)
{
    fesetround(FE_TONEAREST);
    coro_create(&g_co, rounding_entry, 64 * 1024, &g_main);   // inherits "to nearest"
    fesetround(FE_TOWARDZERO);
    coro_switch(&g_main, &g_co);
    EXPECT_EQ(g_fg_round_start, FE_TONEAREST);
    EXPECT_EQ(fegetround(), FE_TOWARDZERO);   // the foreground's change stayed there
    fesetround(FE_DOWNWARD);
    coro_switch(&g_main, &g_co);
    EXPECT_EQ(g_fg_round_kept, FE_UPWARD);
    EXPECT_EQ(fegetround(), FE_DOWNWARD);
    fesetround(FE_TONEAREST);
    coro_destroy(&g_co);
}

TEST(CoroDeathTest, StackThatCannotBeHadEndsTheProgram)
{
    size_t huge = SIZE_MAX / 2;
    EXPECT_EXIT(coro_create(&g_co, counting_entry, huge, &g_main), testing::ExitedWithCode(2),
                "^coro: cannot allocate a 9223372036854775807 byte stack\n$");
}

// The watchdog's test switches act only under fg_test_switch. Each case runs in a fresh
// process, because only the first foreground of a process reads them.
void hold_hook_case(bool on)
{
    setenv("FERROWVALE_TEST_FG_HOLD_MS", on ? "60" : "3600000", 1);
    fg_test_switch(on);
    twin_reset();
    double t0 = plat_now();
    sim_run(0, nullptr);
    double waited = plat_now() - t0;
    exit((on ? waited >= 0.06 : waited < 60) ? 0 : 1);   // off: the hour-long hold never came
}

TEST(CoroDeathTest, TestHooksActOnlyUnderTheTestSwitch)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(hold_hook_case(true), testing::ExitedWithCode(0), "");
    EXPECT_EXIT(hold_hook_case(false), testing::ExitedWithCode(0), "");
}

}  // namespace
