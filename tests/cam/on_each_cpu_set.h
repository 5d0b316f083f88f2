// Multithreaded results must not depend on how many processors run them.
#pragma once

#include <sched.h>

#include <functional>

#include <gtest/gtest.h>

// Calls `run` three times pinned to the first processor allowed and three times on all of them,
// in turn, then puts the affinity back.
inline void on_one_and_all_processors(const std::function<void()> &run)
{
    cpu_set_t all, one;
    ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
    CPU_ZERO(&one);
    for (int c = 0; c < CPU_SETSIZE; c++)
        if (CPU_ISSET(c, &all)) {
            CPU_SET(c, &one);
            break;
        }
    for (int round = 0; round < 3; round++)
        for (const cpu_set_t *set : {&one, &all}) {
            ASSERT_EQ(sched_setaffinity(0, sizeof *set, set), 0);
            run();
        }
    sched_setaffinity(0, sizeof all, &all);
}
