// Helpers of the drive tests: a powered plant in a child with a forced drive model on a variant
// of the built-in archive.
#pragma once

#include <functional>
#include <string>

#include "machine/drive.h"
#include "machine/machine.h"
#include "plant_util.h"

inline std::string g_text;
inline int g_level;

inline void force_level(void)
{
    plant_drive_model(g_level);
    char msg[300];
    plant_load_machine_text(g_text.c_str(), msg, sizeof msg);
}

inline void expect_drives(int level, const std::string &text, const std::function<void(plant_run &)> &body,
                          void (*also)(void) = nullptr)
{
    g_text = text;
    g_level = level;
    static void (*g_also)(void);
    g_also = also;
    expect_plant(body, [] {
        force_level();
        if (g_also) g_also();
    }, text);
}


// The firmware's start switches the enable outputs off; tests that enable wait for it first.
inline void firmware_started(void) { run_until(sim.now + 300 * MS); }

inline std::string states(void)
{
    return std::string(drive_state_name(0)) + " " + drive_state_name(1) + " " + drive_state_name(2);
}
