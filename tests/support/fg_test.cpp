// The twin as the runtime tests set it up: a fresh scheduler, chip and firmware RAM, wired as a
// run wires them, with a foreground of the test's own in place of the firmware's main.
#include "fg_test.h"

#include <gtest/gtest.h>

#include <string>

#include "board/board.h"
#include "entry/run.h"
#include "sim/fw_ram.h"
#include "sim/mcu.h"
#include "sim/sim.h"
#include "sim/sim_link.h"

std::function<void()> fg_body;
int fg_entries;

// The foreground in place of the firmware's main.
static void test_fg_main(void)
{
    fg_entries++;
    if (fg_body) fg_body();
    else
        for (;;) sim_yield();
}

static void fresh(const char *link, const std::vector<const char *> &params, double quantum_us)
{
    fg_body = nullptr;
    fg_entries = 0;
    run_wire();
    sim_hook.fg_main = test_fg_main;
    fw_ram_init();
    fw_ram_reset();
    mcu_reset();
    link_board lb = sim_link_board_builtin();
    sim_link_board(&lb);
    board_desc bd = board_desc_builtin();
    board_describe(&bd);
    sim_link_seed(0);
    sim_set_tx_sink(nullptr);
    char err[200];
    ASSERT_TRUE(sim_link_choose(link, params.data(), (int)params.size(), err, sizeof err, 0)) << err;
    sim_init(quantum_us);
}

static std::vector<std::function<void()>> g_at;

void at_tick(uint64_t tick, std::function<void()> fn)
{
    g_at.push_back(std::move(fn));
    sim_schedule(tick, [](uint64_t i) { g_at[i](); }, g_at.size() - 1);
}

void twin_reset(double quantum_us) { fresh("uart", {}, quantum_us); }

void twin_link(const char *link, std::vector<const char *> params, double quantum_us)
{
    fresh(link, params, quantum_us);
}

void twin_board(const char *link, std::vector<const char *> params, double quantum_us)
{
    fresh(link, params, quantum_us);
    fg_body = [] { kn_twin_enter(); };
}

