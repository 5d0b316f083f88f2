// Worker pool: one parallel loop at a time, its index range handed out to a fixed set of threads
// and the caller. Bodies get the index and a worker number (0 is the caller) so each index writes
// only its own slot and results do not depend on the number of threads.
#pragma once

#include <cstdint>

typedef void (*pool_body)(void *context, int32_t index, int32_t worker);

// Runs body for every index 0 to n-1 and returns when all are done. Runs serially on the caller
// when the thread is marked alone, the pool has one thread, or another loop is running.
void pool_for(int32_t n, pool_body body, void *context);

int32_t pool_threads(void);            // 1 to 32, resolved once
bool pool_idle(void);                  // no loop running at this moment (another may start at once)
void pool_set_threads(int32_t n);      // the --threads value; ignored once workers run
int32_t pool_here(void);               // 1 on a thread marked alone, else pool_threads()
void pool_alone(bool on);

// The sizing rule behind pool_threads: a requested count, else the THREADS environment text,
// else from the processor count.
int32_t pool_size_for(int32_t requested, const char *env, int32_t cpus);
