// Coroutines for the firmware's foreground: a stack of its own, entered and left by an x86-64
// register switch that keeps the callee-saved registers and the floating-point control words.
#pragma once

#include <cstddef>
#include <cstdint>

struct coro {
    uintptr_t sp;          // where the registers were saved at the last switch-out
    void *stack;           // owned; null for the scheduler, which runs on the thread's stack
    void (*entry)(void);   // null for the scheduler
    coro *return_to;       // where control goes when the entry returns
    int32_t started;
    size_t stack_size;     // bytes mapped for the stack, for coro_destroy
};

extern coro co_fg;      // the firmware's foreground
extern coro co_sched;   // the scheduler, on the thread's own stack

void coro_create(coro *c, void (*entry)(void), size_t stack_size, coro *return_to);
void coro_switch(coro *from, coro *to);
void coro_destroy(coro *c);
const char *coro_backend(void);

void fg_entry(void);
void fg_entry_once(void);   // what the first entry of a run's process does, however it is entered

// FERROWVALE_TEST_FG_HOLD_MS and FERROWVALE_TEST_FG_SPIN_MS act only while this is on.
void fg_test_switch(bool on);
