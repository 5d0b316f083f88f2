// The least of a board for the benchmarks: a virtual clock, a store, and slices turned into
// step counts. Header-only so each benchmark file can start its own.
#pragma once

#include <string.h>

#include "board/board_port.h"
#include "kn_init.h"
#include "kn_kernel.h"
#include "kn_tick.h"

namespace bench {

// A stand-alone board holds a kernel on the heap, a clock that only tick moves, a count of steps,
// and a 4,096-byte store that the port reads and writes.
struct bench_board {
    kn_port port{};
    kn_kernel *k = new kn_kernel;
    uint64_t now = 0;
    uint64_t steps = 0;
    uint8_t nvs[4096] = {};

    bench_board();
    ~bench_board() { delete k; }
    // The clock moves by 24000 before the motion tick, so each tick sees a later time.
    void tick()
    {
        now += 24000;
        kn_motion_tick(k);
    }
};

inline bench_board *bb(void *u) { return static_cast<bench_board *>(u); }
inline uint64_t cb_now(void *u) { return bb(u)->now; }
inline void cb_step(void *u, uint64_t, int, int) { bb(u)->steps++; }

// Only axes whose bit is set in moving are stepped; every step of any axis adds one to steps.
inline void cb_slice(void *u, const kn_slice *s)
{
    for (int axis = 0; axis < KN_AXES_MAX; axis++)
        if (s->moving & (1u << axis)) kn_slice_steps(s, axis, cb_step, u);
}

// No-ops, since the benchmarks need none of these outputs.
inline void cb_mask(void *, uint8_t) {}
inline void cb_coolant(void *, uint8_t) {}

inline bool cb_nvs_read(void *u, uint32_t addr, void *buf, uint32_t len)
{
    return board_port_mem_read(bb(u)->nvs, sizeof bb(u)->nvs, addr, buf, len);
}

inline bool cb_nvs_write(void *u, uint32_t addr, const void *data, uint32_t len)
{
    return board_port_mem_write(bb(u)->nvs, sizeof bb(u)->nvs, addr, data, len);
}

inline bench_board::bench_board()
{
    // Cleared before kn_init, since new gives the kernel no set value.
    memset(k, 0, sizeof *k);
    port.user = this;
    port.now = cb_now;
    port.nvs_size = sizeof nvs;
    port.nvs_read = cb_nvs_read;
    port.nvs_write = cb_nvs_write;
    port.slice = cb_slice;
    port.enable = cb_mask;
    port.halt = cb_mask;
    port.coolant = cb_coolant;
    board_port_kr5(&port);
    // Set after board_port_kr5, so this is the value kn_init sees, whatever that call left here.
    port.open_channels = 1;
    kn_init(k, &port);
}

} // namespace bench
