// Brings the built-in machine up on the test twin with its factory settings: booted to its
// banner, then homed or unlocked. The caller's sink takes the controller's output and gathers
// it in out.
#pragma once

#include <cstdint>
#include <string>

#include "board/ctl.h"
#include "entry/run.h"
#include "fg_test.h"
#include "foundation/builtin.h"
#include "machine/plant.h"
#include "machine_util.h"
#include "session/job.h"
#include "sim/nvs_emu.h"
#include "sim/sim_link.h"
#include "sim/trace.h"
#include "twin_loop.h"
#include "ui/ui_output.h"

// The usual sink: the controller's output gathered in g_out and passed on to the window's console.
inline std::string g_out;
inline void out_byte(uint8_t b)
{
    g_out += (char)b;
    ui_output_byte(b);
}

// "" or what went wrong; before runs on the fresh board, before the firmware's first turn.
inline std::string twin_machine_up(void (*sink)(uint8_t), const std::string &out, bool home = true,
                                   void (*before)(void) = nullptr)
{
    char msg[300];
    run_wire();
    twin_engine = 1;
    if (!plant_load_machine_text(builtin_archive().c_str(), msg, sizeof msg)) return msg;
    const builtin_file *f = builtin_find("@kr5-kernel.nvs");
    if (!f) return "no factory image";
    nvs_emu_init_data(f->begin, (size_t)(f->end - f->begin));
    trace_init();
    twin_board("usb_cdc");   // a fresh chip, firmware RAM and scheduler, whatever ran before
    if (before) before();
    sim_set_tx_sink(sink);
    if (!run_until([&] { return out.find("for help]") != std::string::npos; }, 5)) return "no banner: " + out;
    run_for(0.2);
    job_manual(home ? "$H" : "$X");
    if (!run_until([] { return ctl_state() == CTL_IDLE && job_quiet(); }, 60)) return "not idle: " + out;
    return "";
}
