// Clocks, threads, events, futex waits, wakers, polling, interrupts and the watchdog.
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <ctime>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <vector>

#include "foundation/plat.h"

TEST(PlatClock, SleepAdvancesMonotonicTime)
{
    double t0 = plat_now();
    plat_sleep(0.02);
    plat_sleep(-1);  // returns at once
    // plat_now counts in seconds, and the negative sleep adds nothing, so only the 0.02 s sleep
    // has to show in the difference.
    EXPECT_GE(plat_now() - t0, 0.02);
    // Unlike plat_now, plat_utc is expected to give seconds since the Unix epoch, so any
    // present-day clock is above 1.7e9.
    EXPECT_GT(plat_utc(), 1.7e9);
}

TEST(PlatEvent, SetsAreRememberedOnceUntilConsumed)
{
    plat_event *e = plat_event_new();
    plat_event_set(e);
    // The second set, made before any wait, merges with the first instead of counting twice.
    plat_event_set(e);
    // A zero timeout makes the wait only check: the first check takes the stored set and the
    // second finds none.
    EXPECT_TRUE(plat_event_wait(e, 0));
    EXPECT_FALSE(plat_event_wait(e, 0));
    plat_event_free(e);
    plat_event_free(nullptr);  // accepted, does nothing
}

TEST(PlatEvent, UnlimitedWaitEndsWithASetFromAnotherThread)
{
    plat_event *e = plat_event_new();
    plat_thread *t = plat_thread_start([](void *p) {
        // The delay lets the main thread reach its wait first, so the set really ends a blocked
        // wait with no time limit (-1).
        plat_sleep(0.05);
        plat_event_set((plat_event *)p);
    }, e);
    EXPECT_TRUE(plat_event_wait(e, -1));
    plat_thread_join(t);
    plat_event_free(e);
}

TEST(PlatFutex, WaitReturnsWhenTheWordChanges)
{
    // The word is static because a captureless lambda, which plat_thread_start needs as a plain
    // function pointer, cannot capture a local.
    static std::atomic<uint32_t> word{0};
    // Resets the word each run, since a static keeps its value if the test is repeated in one
    // process.
    word = 0;
    plat_thread *t = plat_thread_start([](void *) {
        plat_sleep(0.05);
        word.store(1);
        plat_wake_all(&word);
    }, nullptr);
    // The loop covers early returns from plat_wait_while; staying under 4 s shows that the wake,
    // not the 5 s timeout, ended the wait.
    double t0 = plat_now();
    while (word.load() == 0) plat_wait_while(&word, 0, 5.0);
    EXPECT_LT(plat_now() - t0, 4.0);
    plat_thread_join(t);
    // A word that already differs returns at once.
    plat_wait_while(&word, 0, 5.0);
}

// Reads until read stops returning bytes and returns the total; this relies on the waker's
// descriptor being non-blocking, or the read after the last byte would hang.
static int pipe_bytes(plat_waker *w)
{
    char buf[64];
    int n = 0, r;
    while ((r = (int)read(plat_waker_fd(w), buf, sizeof buf)) > 0) n += r;
    return n;
}

TEST(PlatWaker, ManyWakesFromManyThreadsLeaveOneByte)
{
    plat_waker *w = plat_waker_new();
    ASSERT_NE(w, nullptr);
    plat_thread *ts[4];
    for (auto &t : ts)
        t = plat_thread_start([](void *p) {
            // Four threads make 40000 wakes in all, but a wake only writes while none is pending,
            // so exactly one byte reaches the pipe.
            for (int i = 0; i < 10000; i++) plat_waker_wake((plat_waker *)p);
        }, w);
    for (auto t : ts) plat_thread_join(t);
    EXPECT_EQ(pipe_bytes(w), 1);
    // pipe_bytes has already emptied the pipe; drain also clears the pending state, which lets the
    // next wake write a byte again.
    plat_waker_drain(w);
    plat_waker_wake(w);
    EXPECT_EQ(pipe_bytes(w), 1);
    plat_waker_wake(nullptr);  // accepted, does nothing
    plat_waker_free(w);
    plat_waker_free(nullptr);  // accepted, does nothing
}

TEST(PlatWaker, DrainClearsThePendingWake)
{
    plat_waker *w = plat_waker_new();
    plat_waker_wake(w);
    pollfd p = {plat_waker_fd(w), POLLIN, 0};
    // plat_poll's timeout of 0 makes it report readiness without waiting.
    EXPECT_EQ(plat_poll(&p, 1, 0), 1);
    plat_waker_drain(w);
    EXPECT_EQ(plat_poll(&p, 1, 0), 0);
    plat_waker_free(w);
}

TEST(PlatWaker, SelfTestLosesNothing)
{
    EXPECT_EQ(plat_waker_check(0), 0);
    EXPECT_GT(plat_waker_check(0.3), 0);
}

TEST(PlatPoll, NegativeSecondsReturnAtOnce)
{
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pollfd p = {fds[0], POLLIN, 0};
    double t0 = plat_now();
    // plat_poll_s takes seconds; a negative value must return at once, unlike poll, where a
    // negative timeout waits forever.
    EXPECT_EQ(plat_poll_s(&p, 1, -1.0), 0);
    EXPECT_EQ(plat_poll_s(&p, 1, 0.05), 0);
    EXPECT_GE(plat_now() - t0, 0.05);
    EXPECT_LT(plat_now() - t0, 1.0);
    close(fds[0]);
    close(fds[1]);
}

TEST(PlatThread, LowerRaisesNiceByFiveUpToNineteen)
{
    // 10 + 5 = 15 and 0 + 5 = 5, while 17 + 5 = 22 is capped at 19.
    struct Case { int before, after; } cases[] = {{10, 15}, {17, 19}, {0, 5}};
    for (auto &c : cases) {
        // Static for the same reason as the futex word: the captureless thread lambda reads and
        // writes them.
        static int before, after;
        before = c.before;
        plat_thread *t = plat_thread_start([](void *) {
            pid_t tid = (pid_t)syscall(SYS_gettid);
            // On Linux, setpriority with a thread id changes only that thread, so each case works
            // on its own fresh thread.
            setpriority(PRIO_PROCESS, (id_t)tid, before);
            plat_thread_lower();
            after = getpriority(PRIO_PROCESS, (id_t)tid);
        }, nullptr);
        plat_thread_join(t);
        EXPECT_EQ(after, c.after) << "nice " << c.before;
    }
}

TEST(PlatThread, AtLeastOneProcessor)
{
    EXPECT_GE(plat_cpus(), 1);
}

static std::atomic<int> g_caught;

TEST(PlatInterrupt, HandlerDefersTheCallbackToThePollLoop)
{
    plat_on_interrupt([](int sig) { g_caught = sig; });
    ASSERT_GE(plat_interrupt_fd(), 0);
    EXPECT_EQ(plat_interrupt_poll(), 0);
    raise(SIGTERM);
    // raise runs the handler before it returns, so a 0 here proves the handler only records the
    // signal and leaves the callback for later.
    EXPECT_EQ(g_caught.load(), 0);  // nothing ran inside the handler
    pollfd p = {plat_interrupt_fd(), POLLIN, 0};
    EXPECT_EQ(plat_poll(&p, 1, 1000), 1);
    // The callback runs inside plat_interrupt_poll, which returns the signal it handled; the next
    // call finds nothing pending and returns 0.
    EXPECT_EQ(plat_interrupt_poll(), SIGTERM);
    EXPECT_EQ(g_caught.load(), SIGTERM);
    EXPECT_EQ(plat_interrupt_poll(), 0);
    // Puts both signals back to their default action so later tests see ordinary signal handling.
    signal(SIGTERM, SIG_DFL);
    signal(SIGINT, SIG_DFL);
}

// ---- watchdog (each case runs in a child process) -------------------------------------------

static std::atomic<bool> g_in_foreground;
// The question the watchdog asks; it answers true only once the test says the foreground is stuck.
static bool fg_stuck(void) { return g_in_foreground.load(); }

// Processor time used by the calling thread alone, in seconds.
static double thread_cpu(void)
{
    timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return (double)ts.tv_sec + (double)ts.tv_nsec * 1e-9;
}

TEST(PlatWatchdogDeathTest, SpinningForegroundEndsAfterThreeSecondsOfProcessorTime)
{
    // The threadsafe style re-runs the test binary for the child instead of forking a process that
    // may already hold other threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            plat_watchdog(fg_stuck);
            plat_watchdog_thread();
            plat_sleep(1.2);  // one calm tick records the starting processor time
            g_in_foreground = true;
            double c0 = thread_cpu();
            bool said = false;
            for (;;) {
                // Printing at 2.9 s puts this line before the watchdog's message in the expected
                // output, which shows the end came only after close to 3 s of processor time.
                if (!said && thread_cpu() - c0 >= 2.9) {
                    fprintf(stderr, "spun 2.9 s\n");
                    said = true;
                }
            }
        },
        testing::ExitedWithCode(3),
        "spun 2.9 s\n\nkr5sim: the controller firmware's foreground has run 3 s of processor time "
        "without yielding \\(a wait loop without a yield point\\?\\)\n");
}

// The foreground counts as stuck for 4.5 s, past the 3 s limit, but sleeping uses no processor
// time, so the child reaches exit(0).
TEST(PlatWatchdogDeathTest, SleepingForegroundIsNeverEnded)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            plat_watchdog(fg_stuck);
            plat_watchdog_thread();
            plat_sleep(1.2);
            g_in_foreground = true;
            plat_sleep(4.5);  // stuck by the question, but using no processor time
            exit(0);
        },
        testing::ExitedWithCode(0), "");
}

// Tables taken from mapped pages start as zero values, class members included, and two tables
// never share memory.
TEST(PlatPages, TablesStartZeroedAndApart)
{
    struct counters {
        std::atomic<int64_t> n;
        double v[1000];
    };
    // plat_pages_of returns a reference to a fresh object of the given type; here the type is an
    // array of 65536 words.
    uint32_t(&a)[1 << 16] = plat_pages_of<uint32_t[1 << 16]>();
    counters &c = plat_pages_of<counters>();
    EXPECT_EQ(a[0], 0u);
    EXPECT_EQ(a[(1 << 16) - 1], 0u);
    EXPECT_EQ(c.n.load(), 0);
    EXPECT_EQ(c.v[999], 0.0);
    a[5] = 7;
    c.n++;
    EXPECT_EQ(c.n.load(), 1);
    EXPECT_EQ(a[5], 7u);
    // The two objects' byte ranges must not overlap: one must end at or before the other begins.
    EXPECT_TRUE((char *)&c >= (char *)(&a + 1) || (char *)(&c + 1) <= (char *)&a);
}

// A table costs nothing until it is used: taking one writes none of its pages.
TEST(PlatPages, TakingATableTouchesNoPage)
{
    struct table {
        std::atomic<int32_t> seq;
        // 1 << 20 doubles make about 8 MiB, so the table spans about 2049 pages of 4096 bytes.
        double v[1 << 20];
    };
    table &t = plat_pages_of<table>();
    long page = sysconf(_SC_PAGESIZE);
    // Rounds the table's address down to the start of its page.
    uintptr_t lo = (uintptr_t)&t & ~(uintptr_t)(page - 1);
    // Rounds up to whole pages; with 4096-byte pages, a table of 8388616 bytes starting 100 bytes
    // into a page gives (100 + 8388616 + 4095) / 4096 = 2049 pages.
    size_t pages = ((uintptr_t)(&t + 1) - lo + (size_t)page - 1) / (size_t)page;
    std::vector<unsigned char> in(pages);
    ASSERT_EQ(mincore((void *)lo, pages * (size_t)page, in.data()), 0);
    size_t resident = 0;
    // mincore sets the low bit of a page's byte when that page is resident.
    for (unsigned char b : in) resident += b & 1;
    // A small allowance of two resident pages is tolerated; more means taking the table wrote into
    // it.
    EXPECT_LE(resident, 2u) << "of " << pages << " pages";
    // Reading a page nobody has written still gives zero.
    EXPECT_EQ(t.v[12345], 0.0);
}
