// Coroutines for the firmware's foreground. The firmware's main never returns, so it runs on a
// stack of its own; the scheduler switches into it and it switches back at its yield point.
// A switch is an ordinary call for the compiler, so only the callee-saved registers and the
// floating-point control words (SSE control register, x87 control word) are kept.
#include "sim/fw_coro.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/mman.h>
#include <unistd.h>

#include "foundation/plat.h"
#include "sim/sim.h"

// Under AddressSanitizer every switch is announced, so that it knows which stack is in use.
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define CORO_ASAN 1
#endif
#endif
#if !defined(CORO_ASAN) && defined(__SANITIZE_ADDRESS__)
#define CORO_ASAN 1
#endif
#ifdef CORO_ASAN
#include <sanitizer/asan_interface.h>
#include <sanitizer/common_interface_defs.h>
#endif

coro co_fg;
coro co_sched;

static coro *starting;   // the coroutine being entered for the first time
static bool g_test_switch;

extern "C" void coro_switch_x64(uintptr_t *save_sp, uintptr_t resume_sp);
extern "C" void coro_start(void);

// Saved frame, from the stack pointer up: control slot (MXCSR low 32 bits, x87 control word
// above), r15, r14, r13, r12, rbx, rbp, return address.
asm(R"(
    .text
    .globl coro_switch_x64
    .type coro_switch_x64, @function
coro_switch_x64:
    pushq %rbp
    pushq %rbx
    pushq %r12
    pushq %r13
    pushq %r14
    pushq %r15
    subq $8, %rsp
    stmxcsr (%rsp)
    fnstcw 4(%rsp)
    movq %rsp, (%rdi)
    movq %rsi, %rsp
    ldmxcsr (%rsp)
    fldcw 4(%rsp)
    addq $8, %rsp
    popq %r15
    popq %r14
    popq %r13
    popq %r12
    popq %rbx
    popq %rbp
    ret
    .size coro_switch_x64, .-coro_switch_x64
)");

static uint64_t control_slot_now(void)
{
    uint32_t mxcsr;
    uint16_t x87;
    asm volatile("stmxcsr %0" : "=m"(mxcsr));
    asm volatile("fnstcw %0" : "=m"(x87));
    return (uint64_t)mxcsr | (uint64_t)x87 << 32;
}

#ifdef CORO_ASAN
// A coroutine without a stack of its own runs on the thread's, whose bounds ASan tells at the
// first switch away from it.
static thread_local const void *t_thread_stack;
static thread_local size_t t_thread_stack_size;
static thread_local coro *t_switching_from;

// fake_stack: where ASan keeps the frames it moved off the stack left; null when that stack is
// done with, so that it frees them.
static void asan_leave(coro *from, coro *to, void **fake_stack)
{
    t_switching_from = from;
    if (to->stack) __sanitizer_start_switch_fiber(fake_stack, to->stack, to->stack_size);
    else __sanitizer_start_switch_fiber(fake_stack, t_thread_stack, t_thread_stack_size);
}

static void asan_arrive(void *fake_stack)
{
    const void *bottom;
    size_t size;
    __sanitizer_finish_switch_fiber(fake_stack, &bottom, &size);
    if (t_switching_from && !t_switching_from->stack) {
        t_thread_stack = bottom;
        t_thread_stack_size = size;
    }
}
#endif

// `ending`: the coroutine left has returned from its entry and is never resumed.
static void switch_to(coro *from, coro *to, bool ending)
{
    if (to->entry && !to->started) {
        to->started = 1;
        starting = to;
    }
#ifdef CORO_ASAN
    void *fake_stack = nullptr;
    asan_leave(from, to, ending ? nullptr : &fake_stack);
    coro_switch_x64(&from->sp, to->sp);
    asan_arrive(fake_stack);
#else
    (void)ending;
    coro_switch_x64(&from->sp, to->sp);
#endif
}

extern "C" void coro_start(void)
{
#ifdef CORO_ASAN
    asan_arrive(nullptr);
#endif
    coro *self = starting;
    starting = nullptr;
    self->entry();
    switch_to(self, self->return_to, true);
    abort();   // a finished coroutine was resumed
}

// The stack with one inaccessible page below it, so that running off its end stops the
// program instead of writing over other memory.
static void *stack_map(size_t size)
{
    long page = sysconf(_SC_PAGESIZE);
    size_t guard = page > 0 ? (size_t)page : 4096;
    if (size > SIZE_MAX - guard) return nullptr;
    void *m = mmap(nullptr, size + guard, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (m == MAP_FAILED) return nullptr;
    mprotect(m, guard, PROT_NONE);
    return (char *)m + guard;
}

static void stack_unmap(void *stack, size_t size)
{
    long page = sysconf(_SC_PAGESIZE);
    size_t guard = page > 0 ? (size_t)page : 4096;
    munmap((char *)stack - guard, size + guard);
}

void coro_create(coro *c, void (*entry)(void), size_t stack_size, coro *return_to)
{
    void *stack = stack_map(stack_size);
    if (!stack) {
        fprintf(stderr, "coro: cannot allocate a %lu byte stack\n", (unsigned long)stack_size);
        exit(2);
    }
    memset(c, 0, sizeof *c);
    c->stack = stack;
    c->stack_size = stack_size;
    c->entry = entry;
    c->return_to = return_to;

    uintptr_t top = ((uintptr_t)stack + stack_size) & ~(uintptr_t)15;
    uint64_t *f = (uint64_t *)top;
    *--f = 0;                          // coro_start's own return address: none
    *--f = (uint64_t)(uintptr_t)coro_start;
    for (int i = 0; i < 6; i++) *--f = 0;   // rbp, rbx, r12, r13, r14, r15
    *--f = control_slot_now();
    c->sp = (uintptr_t)f;
}

void coro_switch(coro *from, coro *to) { switch_to(from, to, false); }

void coro_destroy(coro *c)
{
#ifdef CORO_ASAN
    // Frames left on the stack leave their redzones behind; a later mapping there starts clean.
    if (c->stack) __asan_unpoison_memory_region(c->stack, c->stack_size);
#endif
    if (c->stack) stack_unmap(c->stack, c->stack_size);
    memset(c, 0, sizeof *c);
}

const char *coro_backend(void) { return "x86-64 register switch"; }

void fg_test_switch(bool on) { g_test_switch = on; }

// Milliseconds from a test variable, read as it is named (no second prefix); 0 when unset or
// outside 1 ms to one hour.
static long test_ms(const char *name)
{
    const char *v = getenv(name);
    if (!v || !*v) return 0;
    char *end;
    errno = 0;
    long ms = strtol(v, &end, 10);
    if (errno || *end || ms < 1 || ms > 3600000) return 0;
    return ms;
}

// Lets the watchdog be tested: a foreground that starts late or spins without yielding.
static void test_hooks(void)
{
    if (long ms = test_ms("FERROWVALE_TEST_FG_HOLD_MS")) plat_sleep(ms / 1000.0);
    if (long ms = test_ms("FERROWVALE_TEST_FG_SPIN_MS")) {
        double end = plat_now() + ms / 1000.0;
        while (plat_now() < end) {
        }
    }
}

void fg_entry_once(void)
{
    static bool first = true;
    if (first) {
        first = false;
        if (g_test_switch) test_hooks();
    }
}

void fg_entry(void)
{
    fg_entry_once();
    if (sim_hook.fg_main) sim_hook.fg_main();
    sim.fg_returned = 1;
}

#undef CORO_ASAN
