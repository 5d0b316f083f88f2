// One client's session with the tool host: its name and how it reaches the tools, whether it is
// the window's own user interface, and what it was told once already.
#pragma once

#include <cstdint>

struct plat_mutex;

struct ai_session {
    plat_mutex *lock;          // guards the fields below
    char client[64];           // "AI" at creation; "user" for the window's own interface
    char via[16];              // "mcp" at creation
    uint8_t told_ai_off;       // told that the window's AI switch is off
    uint8_t told_not_window;   // told that its machine is not the one in the user's window
    uint8_t window_ui;         // the window's own user interface: acts as the user
};
