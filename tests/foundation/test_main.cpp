// The kr5sim program's one-shot modes, run as a child process.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "../support/child.h"

namespace {

// Runs the built program as a child with args and returns its exit code and captured standard
// output and standard error.
Outcome kr5sim(std::vector<const char *> args) { return run_child(KR5SIM_EXE, args); }

}  // namespace

TEST(Kr5sim, VersionLine)
{
    Outcome r = kr5sim({"--version"});
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, "Ferrowvale Studio 1.2.1 (2026-10-16), public build\n");
}

TEST(Kr5sim, WakerCheck)
{
    Outcome none = kr5sim({"--waker-check", "0"});
    EXPECT_EQ(none.code, 1);
    // A zero-second check sees no polls and exits with 1.
    EXPECT_EQ(none.out, "{\"waker\": \"none\", \"polls\": 0}\n");

    Outcome ok = kr5sim({"--waker-check", "0.3"});
    EXPECT_EQ(ok.code, 0);
    // The poll count varies from run to run, so only the prefix is compared; rfind(…, 0) == 0
    // tests for a starting match.
    EXPECT_EQ(ok.out.rfind("{\"waker\": \"ok\", \"polls\": ", 0), 0u) << ok.out;
}

TEST(Kr5sim, UnknownArgumentsGiveUsage)
{
    // A --waker-check with no value fails like an unknown option: exit 2, nothing on standard
    // output, usage on standard error.
    for (auto args : std::vector<std::vector<const char *>>{{"--nonsense"}, {"--waker-check"}}) {
        Outcome r = kr5sim(args);
        EXPECT_EQ(r.code, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err.rfind("usage: kr5sim", 0), 0u) << r.err;
    }
}

TEST(Kr5sim, StartupTraceFollowsTheSwitch)
{
    // Only the exact value "0" turns tracing off; "00" and "yes" both turn it on.
    struct Case { const char *value; bool traced; } cases[] = {
        {"0", false}, {"00", true}, {"yes", true},
    };
    for (auto &c : cases) {
        setenv("FERROWVALE_STARTUP_TRACE", c.value, 1);
        Outcome r = kr5sim({"--version"});
        // The variable is cleared at once so it does not reach the children of later tests.
        unsetenv("FERROWVALE_STARTUP_TRACE");
        // The first line comes at once, though a loaded machine may show some milliseconds.
        bool traced = r.err.rfind("kr5sim: start    0.", 0) == 0 &&
                      r.err.find(" s  main\n") == std::string("kr5sim: start    0.000").size() &&
                      r.err.find(" s  the language packs\n") != std::string::npos;
        EXPECT_EQ(traced, c.traced) << c.value << ": " << r.err;
        if (!c.traced) {
            EXPECT_EQ(r.err, "") << c.value;
        }
    }
}

TEST(Kr5sim, ThreadsOptionNeedsACountOfAtLeastOne)
{
    // A count that is zero, negative, has trailing text or is empty gives usage and exit 2.
    for (auto bad : {"0", "-3", "4x", ""}) {
        Outcome r = kr5sim({"--threads", bad, "--pool-check", "10"});
        EXPECT_EQ(r.code, 2) << bad;
        EXPECT_EQ(r.err.rfind("usage: kr5sim", 0), 0u) << bad << ": " << r.err;
    }
}

// --threads takes effect where it stands: the pool check after it sees it, one before it not.
TEST(Kr5sim, PoolCheckRunsEveryItemOnceWithTheThreadsGivenBeforeIt)
{
    Outcome r = kr5sim({"--threads", "2", "--pool-check", "1000"});
    EXPECT_EQ(r.code, 0) << r.err;
    // All items run with no errors; us_per_loop varies, so only the prefix is compared.
    EXPECT_EQ(r.out.rfind("{\"threads\": 2, \"loops\": 1000, \"items\": 32694, \"errors\": 0, "
                          "\"us_per_loop\": ", 0), 0u) << r.out;

    setenv("FERROWVALE_THREADS", "3", 1);
    // --threads comes after --pool-check here, so the check uses the environment's 3.
    r = kr5sim({"--pool-check", "5", "--threads", "2"});
    unsetenv("FERROWVALE_THREADS");
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out.rfind("{\"threads\": 3, \"loops\": 5, ", 0), 0u) << r.out;

    r = kr5sim({"--threads", "1", "--pool-check", "x"});   // no count: 100,000 loops
    EXPECT_EQ(r.out.rfind("{\"threads\": 1, \"loops\": 100000, ", 0), 0u) << r.out;
}

// What a sanitized child writes when it finds a fault is a report, from the line it starts on;
// its ordinary complaints are not.
TEST(ChildReports, SanitizerReportsAreFoundInAChildsStandardError)
{
    const struct {
        const char *err, *report;
    } cases[] = {
        {"kr5sim: note\n==12==ERROR: AddressSanitizer: heap-use-after-free on address 0x6020\n    #0 0x55 in f\n",
         "==12==ERROR: AddressSanitizer: heap-use-after-free on address 0x6020\n    #0 0x55 in f\n"},
        {"\n=================================================================\n==7==ERROR: LeakSanitizer: detected "
         "memory leaks\n\nDirect leak of 100 byte(s)\n",
         "==7==ERROR: LeakSanitizer: detected memory leaks\n\nDirect leak of 100 byte(s)\n"},
        {"ok\ntwin/core/src/sim/sim.cpp:40:12: runtime error: signed integer overflow\nSUMMARY: "
         "UndefinedBehaviorSanitizer: undefined-behavior twin/core/src/sim/sim.cpp:40:12\n",
         "twin/core/src/sim/sim.cpp:40:12: runtime error: signed integer overflow\nSUMMARY: "
         "UndefinedBehaviorSanitizer: undefined-behavior twin/core/src/sim/sim.cpp:40:12\n"},
        {"==3==ERROR: UndefinedBehaviorSanitizer: SEGV on unknown address\n",
         "==3==ERROR: UndefinedBehaviorSanitizer: SEGV on unknown address\n"},
        {"kr5sim: cannot listen on port 2323 for the sender (in use?)\nerror: 20 (unsupported command)\n", ""},
        {"WARNING: AddressSanitizer failed to allocate 0x100000000 bytes\n", ""},
        {"", ""},
    };
    // A report starts at its first sanitizer line. Earlier lines, including the separator line of
    // '=' signs, are dropped; a warning or ordinary error output gives an empty string.
    for (auto &c : cases) EXPECT_EQ(sanitizer_report(c.err), c.report) << c.err;
}

// A child of a child keeps its standard error to itself: its reports go to files instead,
// written where the options in its environment say.
TEST(ChildReports, ReportsOfAGrandchildAreReadFromTheirFiles)
{
    // UBSAN_OPTIONS is saved so the test can check that SanitizerLogs puts it back.
    const char *before = getenv("UBSAN_OPTIONS");
    std::string kept = before ? before : "";
    {
        SanitizerLogs logs;
        EXPECT_EQ(logs.reports(), "");
        // The shell strips everything up to the last "log_path=" in UBSAN_OPTIONS and writes a
        // report to that path plus ".9". logs.reports() must then find it there.
        Outcome r = run_child("/bin/sh", {"-c", "printf '==9==ERROR: LeakSanitizer: detected memory leaks\\n' "
                                                "> \"${UBSAN_OPTIONS##*log_path=}.9\""});
        EXPECT_EQ(r.code, 0) << r.err;
        EXPECT_EQ(logs.reports(), "==9==ERROR: LeakSanitizer: detected memory leaks\n");
    }
    const char *after = getenv("UBSAN_OPTIONS");
    // Once logs is destroyed, the variable is present or absent as before, with the same text.
    EXPECT_EQ(after != nullptr, before != nullptr);
    EXPECT_EQ(after ? after : "", kept);
}
