// Platform layer, time and concurrency: clocks, threads, mutexes, the auto-reset event, futex
// waits, the self-pipe waker, signal set-up, the foreground watchdog and the waker self-test.
#include "foundation/plat.h"

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <linux/futex.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>

// The block is the new thread's argument, so it must stay alive until plat_thread_join frees it.
struct plat_thread {
    pthread_t handle;
    void (*fn)(void *);
    void *arg;
};

struct plat_mutex {
    pthread_mutex_t m;
};

// The flag is guarded by the mutex; a wait clears it again, which makes the event auto-reset.
struct plat_event {
    pthread_mutex_t m;
    pthread_cond_t cv;
    bool signalled;
};

// A non-blocking pipe whose read end can be polled; pending coalesces wakes so that at most one
// byte is written per drain.
struct plat_waker {
    int rd;
    int wr;
    std::atomic<int32_t> pending;
};

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
// The leak check reads the whole of the zero-filled data at every exit, page by page, and a
// sanitized test run starts the program thousands of times: in huge pages those reads are a few
// faults instead of thousands. Only regions nothing has touched yet take them: this runs first.
extern "C" char __bss_start[], _end[];
// Priority 101 is the earliest that user code may take, so this runs before other constructors
// touch the data; the range is rounded inward to 2 MiB boundaries and is only advised when it
// holds at least one whole huge page.
__attribute__((constructor(101))) static void plat_zero_data_huge()
{
    const uintptr_t huge = (uintptr_t)2 << 20;
    uintptr_t lo = ((uintptr_t)__bss_start + huge - 1) & ~(huge - 1), hi = (uintptr_t)_end & ~(huge - 1);
    if (hi > lo) madvise((void *)lo, hi - lo, MADV_HUGEPAGE);
}
#endif
#endif

// Callers never check these handles, so running out of them ends the process with a reason.
[[noreturn]] static void fatal(const char *what)
{
    // errno describes the failing call; plat_thread_try copies pthread_create's result code into
    // errno for this.
    fprintf(stderr, "kr5sim: %s failed (%s); the system is out of resources\n", what,
            strerror(errno));
    abort();
}

static double ts_seconds(const timespec &ts)
{
    return (double)ts.tv_sec + (double)ts.tv_nsec * 1e-9;
}

static timespec seconds_ts(double s)
{
    timespec ts;
    // floor keeps the nanoseconds non-negative for negative input (-0.25 gives -1 s and 750000000
    // ns); the clamp covers rounding up to a whole second.
    double whole = floor(s);
    ts.tv_sec = (time_t)whole;
    ts.tv_nsec = (long)((s - whole) * 1e9);
    if (ts.tv_nsec > 999999999) ts.tv_nsec = 999999999;
    return ts;
}

// ---- clocks ---------------------------------------------------------------------------------

double plat_now(void)
{
    timespec ts;
    // The monotonic clock is unaffected by changes to the wall clock, so it suits intervals and
    // deadlines.
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts_seconds(ts);
}

double plat_utc(void)
{
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return ts_seconds(ts);
}

void plat_sleep(double seconds)
{
    // Zero, negative and NaN durations return at once.
    if (!(seconds > 0)) return;
    timespec req = seconds_ts(seconds), rem;
    while (nanosleep(&req, &rem) != 0 && errno == EINTR) req = rem;
}

// ---- threads --------------------------------------------------------------------------------

void (*plat_thread_hook)(void);

static void *thread_main(void *p)
{
    plat_thread *t = (plat_thread *)p;
    // The hook runs in every new thread before its function.
    if (plat_thread_hook) plat_thread_hook();
    t->fn(t->arg);
    return nullptr;
}

plat_thread *plat_thread_try(void (*fn)(void *), void *arg)
{
    plat_thread *t = (plat_thread *)calloc(1, sizeof *t);
    if (!t) return nullptr;
    t->fn = fn;
    t->arg = arg;
    int rc = pthread_create(&t->handle, nullptr, thread_main, t);
    if (rc != 0) {
        free(t);
        // pthread_create returns its error code instead of setting errno.
        errno = rc;
        return nullptr;
    }
    return t;
}

plat_thread *plat_thread_start(void (*fn)(void *), void *arg)
{
    plat_thread *t = plat_thread_try(fn, arg);
    // Unlike plat_thread_try, this never returns null.
    if (!t) fatal("starting a thread");
    return t;
}

void plat_thread_join(plat_thread *t)
{
    if (!t) return;
    pthread_join(t->handle, nullptr);
    free(t);
}

void plat_thread_name(const char *name)
{
    (void)name;  // threads keep their default names on this platform
}

void plat_thread_lower(void)
{
    pid_t tid = (pid_t)syscall(SYS_gettid);
    // getpriority can legitimately return -1, so only errno tells a failure apart; on Linux a
    // thread id addresses that one thread.
    errno = 0;
    int nice_now = getpriority(PRIO_PROCESS, (id_t)tid);
    if (errno != 0) return;
    // The nice value rises by 5 but never past 19: 0 becomes 5, and 14 or more becomes 19.
    setpriority(PRIO_PROCESS, (id_t)tid, (nice_now < 14 ? nice_now : 14) + 5);
}

int plat_cpus(void)
{
    long n = sysconf(_SC_NPROCESSORS_ONLN);
    cpu_set_t set;
    CPU_ZERO(&set);
    // The affinity mask is preferred over the online count, and the result is at least 1.
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        int c = CPU_COUNT(&set);
        if (c > 0) n = c;
    }
    return n < 1 ? 1 : (int)n;
}

// ---- mutexes and events ---------------------------------------------------------------------

plat_mutex *plat_mutex_new(void)
{
    plat_mutex *m = (plat_mutex *)calloc(1, sizeof *m);
    if (!m) fatal("allocating a mutex");
    pthread_mutex_init(&m->m, nullptr);
    return m;
}

void plat_mutex_free(plat_mutex *m)
{
    if (!m) return;
    pthread_mutex_destroy(&m->m);
    free(m);
}

// Both return the pthread error code, 0 on success.
int plat_mutex_lock(plat_mutex *m) { return pthread_mutex_lock(&m->m); }
int plat_mutex_unlock(plat_mutex *m) { return pthread_mutex_unlock(&m->m); }

plat_event *plat_event_new(void)
{
    plat_event *e = (plat_event *)calloc(1, sizeof *e);
    if (!e) fatal("allocating an event");
    pthread_mutex_init(&e->m, nullptr);
    pthread_cond_init(&e->cv, nullptr);
    return e;
}

void plat_event_free(plat_event *e)
{
    if (!e) return;
    pthread_cond_destroy(&e->cv);
    pthread_mutex_destroy(&e->m);
    free(e);
}

void plat_event_set(plat_event *e)
{
    pthread_mutex_lock(&e->m);
    // The flag is set under the lock, so a waiter cannot miss it between testing the flag and
    // starting to wait.
    e->signalled = true;
    pthread_cond_signal(&e->cv);
    pthread_mutex_unlock(&e->m);
}

bool plat_event_wait(plat_event *e, double timeout_s)
{
    // A negative timeout waits for about 1e9 s; the deadline is taken from the realtime clock
    // because that is the default clock of a condition variable.
    if (timeout_s < 0) timeout_s = 1e9;
    timespec deadline = seconds_ts(plat_utc() + timeout_s);
    pthread_mutex_lock(&e->m);
    while (!e->signalled) {
        // A timeout ends the loop, while a spurious wake goes back to waiting.
        if (pthread_cond_timedwait(&e->cv, &e->m, &deadline) != 0) break;
    }
    // The result says whether the event was set, and the flag is cleared, so one set releases one
    // wait.
    bool was = e->signalled;
    e->signalled = false;
    pthread_mutex_unlock(&e->m);
    return was;
}

// ---- futex waits ----------------------------------------------------------------------------

static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t), "futex words are plain 32-bit");

void plat_wait_while(std::atomic<uint32_t> *word, uint32_t expected, double timeout_s)
{
    timespec rel, *relp = nullptr;
    if (timeout_s >= 0) {
        rel = seconds_ts(timeout_s);
        relp = &rel;
    }
    // The kernel returns at once when the word no longer equals expected; callers must test the
    // word again after each return, and a negative timeout waits with no limit.
    syscall(SYS_futex, (uint32_t *)word, FUTEX_WAIT_PRIVATE, expected, relp, nullptr, 0);
}

void plat_wake_all(std::atomic<uint32_t> *word)
{
    // INT_MAX wakes every waiter on the word.
    syscall(SYS_futex, (uint32_t *)word, FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
}

void plat_wake_one(std::atomic<uint32_t> *word)
{
    syscall(SYS_futex, (uint32_t *)word, FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

// ---- wakers and polling ---------------------------------------------------------------------

plat_waker *plat_waker_new(void)
{
    plat_waker *w = (plat_waker *)calloc(1, sizeof *w);
    if (!w) return nullptr;
    int fds[2];
    // Non-blocking, so a wake never blocks and a drain stops when the pipe is empty; close-on-exec
    // keeps the fds out of child programs.
    if (pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) {
        free(w);
        return nullptr;
    }
    w->rd = fds[0];
    w->wr = fds[1];
    return w;
}

void plat_waker_free(plat_waker *w)
{
    if (!w) return;
    close(w->rd);
    close(w->wr);
    free(w);
}

// A null waker gives -1.
int plat_waker_fd(plat_waker *w) { return w ? w->rd : -1; }

// Async-signal-safe: one atomic exchange and at most one write of one byte.
void plat_waker_wake(plat_waker *w)
{
    if (!w) return;
    // Only the first wake after a drain writes a byte; the ones after it see pending already set.
    if (w->pending.exchange(1) == 0) {
        ssize_t r = write(w->wr, "w", 1);
        (void)r;  // a full pipe already holds a wake
    }
}

void plat_waker_drain(plat_waker *w)
{
    if (!w) return;
    char junk[64];
    // Reading ends when the empty non-blocking pipe returns -1.
    while (read(w->rd, junk, sizeof junk) > 0) {
    }
    // pending is cleared only after the pipe is emptied, so the next wake writes a byte again.
    w->pending.store(0, std::memory_order_relaxed);
}

int plat_poll(struct pollfd *fds, int n, int timeout_ms)
{
    // The timeout is in milliseconds; a negative one waits with no limit.
    return poll(fds, (nfds_t)n, timeout_ms);
}

int plat_poll_s(struct pollfd *fds, int n, double timeout_s)
{
    // Zero, negative and NaN become 0, so this call never blocks without limit.
    if (!(timeout_s > 0)) timeout_s = 0;
    timespec ts = seconds_ts(timeout_s);
    return ppoll(fds, (nfds_t)n, &ts, nullptr);
}

// ---- process set-up and interrupts ----------------------------------------------------------

void *plat_pages(size_t bytes)
{
    // MAP_NORESERVE reserves no swap; the pages come zero-filled on first touch, and a failure
    // aborts.
    void *p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (p == MAP_FAILED) {
        fprintf(stderr, "kr5sim: out of memory for a table of %zu bytes\n", bytes);
        abort();
    }
    return p;
}

void plat_init(void)
{
    // With SIGPIPE ignored, a write to a closed pipe or socket fails with EPIPE instead of ending
    // the process.
    signal(SIGPIPE, SIG_IGN);
}

// The handler only records the signal and wakes the waker; the main loop polls plat_interrupt_fd
// and calls plat_interrupt_poll, which runs the callback outside signal context.
static void (*g_interrupt_cb)(int);
static plat_waker *g_interrupt_waker;
static std::atomic<int> g_interrupt_sig;

static void on_interrupt_signal(int sig)
{
    // Only async-signal-safe work happens in the handler: an atomic store and plat_waker_wake.
    g_interrupt_sig.store(sig);
    plat_waker_wake(g_interrupt_waker);
}

void plat_on_interrupt(void (*cb)(int sig))
{
    g_interrupt_cb = cb;
    // The waker is made once and reused; if making it fails, it stays null and plat_waker_wake
    // ignores it.
    if (!g_interrupt_waker) g_interrupt_waker = plat_waker_new();
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_interrupt_signal;
    sigemptyset(&sa.sa_mask);
    // SA_RESTART resumes system calls that the signal interrupted.
    sa.sa_flags = SA_RESTART;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGHUP, &sa, nullptr);   // the terminal closed
}

int plat_interrupt_fd(void) { return plat_waker_fd(g_interrupt_waker); }

int plat_interrupt_poll(void)
{
    // Several signals before one poll collapse into the last one stored.
    if (g_interrupt_sig.load(std::memory_order_relaxed) == 0) return 0;
    plat_waker_drain(g_interrupt_waker);
    int sig = g_interrupt_sig.exchange(0);
    if (sig && g_interrupt_cb) g_interrupt_cb(sig);
    return sig;
}

// ---- foreground watchdog --------------------------------------------------------------------

static const char WATCHDOG_MSG[] =
    "\nkr5sim: the controller firmware's foreground has run 3 s of processor time without "
    "yielding (a wait loop without a yield point?)\n";
static_assert(sizeof WATCHDOG_MSG - 1 == 130, "the watchdog message is 130 bytes");

// The watched thread's CPU clock is paired with clock_known; walls counts consecutive stuck ticks,
// and cpu0 is the CPU time at the last tick that was not stuck, -1 when unknown.
static struct {
    bool (*stuck)(void);
    pthread_t thread;
    std::atomic<clockid_t> clock;
    std::atomic<int> clock_known;
    int walls;
    double cpu0 = -1.0;
} g_wd;

[[noreturn]] static void watchdog_fire(void)
{
    // write and _exit are async-signal-safe, so the handler may end the process with status 3.
    ssize_t r = write(2, WATCHDOG_MSG, sizeof WATCHDOG_MSG - 1);
    (void)r;
    _exit(3);
}

static void watchdog_tick(int)
{
    // errno is saved and restored because the handler interrupts arbitrary code.
    int saved_errno = errno;
    bool (*stuck)(void) = g_wd.stuck;
    timespec ts;
    // With the thread's CPU clock, the watchdog fires at the first stuck tick once 3 s of CPU have
    // passed since the last tick that was not stuck.
    if (g_wd.clock_known.load() && clock_gettime(g_wd.clock.load(), &ts) == 0) {
        double cpu = ts_seconds(ts);
        if (!stuck || !stuck()) {
            g_wd.walls = 0;
            g_wd.cpu0 = cpu;
        } else {
            g_wd.walls++;
            if (cpu >= 0 && g_wd.cpu0 >= 0) {
                if (cpu - g_wd.cpu0 >= 3.0) watchdog_fire();
            } else if (g_wd.walls > 2) {
                watchdog_fire();
            }
        }
    } else if (!stuck || !stuck()) {
        g_wd.walls = 0;
        g_wd.cpu0 = -1.0;
    } else if (++g_wd.walls > 2) {
        watchdog_fire();
    }
    errno = saved_errno;
}

void plat_watchdog(bool (*stuck)(void))
{
    g_wd.stuck = stuck;
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = watchdog_tick;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    sigaction(SIGALRM, &sa, nullptr);
    itimerval it;
    // The timer fires every second, with the first tick one second after set-up.
    it.it_value.tv_sec = 1;
    it.it_value.tv_usec = 0;
    it.it_interval = it.it_value;
    setitimer(ITIMER_REAL, &it, nullptr);
}

void plat_watchdog_thread(void)
{
    pthread_t self = pthread_self();
    // Registering the same thread again changes nothing.
    if (g_wd.clock_known.load() && pthread_equal(g_wd.thread, self)) return;
    clockid_t id;
    if (pthread_getcpuclockid(self, &id) != 0) return;
    g_wd.thread = self;
    // clock_known drops to 0 while the clock id changes, so the handler uses the clock only after
    // the new id is stored.
    g_wd.clock_known.store(0);
    g_wd.clock.store(id);
    g_wd.clock_known.store(1);
}

// ---- waker self-test ------------------------------------------------------------------------

static struct {
    plat_waker *w;
    std::atomic<uint64_t> wakes;
    std::atomic<uint32_t> stop;
} g_wc;

static void waker_storm(void *)
{
    // A pseudo-random spin of 0 to 255 empty iterations varies the gaps between wakes; the empty
    // asm keeps the compiler from removing the loop.
    uint32_t x = 1;
    while (!g_wc.stop.load(std::memory_order_relaxed)) {
        g_wc.wakes.fetch_add(1);
        plat_waker_wake(g_wc.w);
        x = x * 1103515245u + 12345u;
        for (uint32_t i = 0; i < (x >> 24); i++) asm volatile("");
    }
}

long plat_waker_check(double seconds)
{
    g_wc.w = plat_waker_new();
    if (!g_wc.w) return 0;
    g_wc.wakes.store(0);
    g_wc.stop.store(0);
    plat_thread *storm = plat_thread_start(waker_storm, nullptr);
    long polls = 0;
    double end = plat_now() + seconds;
    while (plat_now() < end) {
        // Wakes counted before the poll that did not arrive within 200 ms count as a failure.
        uint64_t before = g_wc.wakes.load();
        pollfd p = {plat_waker_fd(g_wc.w), POLLIN, 0};
        int r = plat_poll(&p, 1, 200);
        if (r > 0) {
            plat_waker_drain(g_wc.w);
        } else if (r == 0 && g_wc.wakes.load() != before) {
            // A failure returns ~polls, which is -(polls + 1) and thus negative; success returns
            // the number of poll rounds, and 0 means no waker could be made.
            polls = ~polls;
            break;
        }
        polls++;
    }
    g_wc.stop.store(1);
    plat_thread_join(storm);
    plat_waker_free(g_wc.w);
    g_wc.w = nullptr;
    return polls;
}
