// One client's session with the tool host: its name and how it reaches the tools, whether it is
// the window's own user interface, its last failed call and what it was told once already.
#pragma once

#include <cstdint>

struct plat_mutex;

struct ai_session {
    plat_mutex *lock;          // guards the fields below
    char client[64];           // "AI" at creation; "user" for the window's own interface
    char via[16];              // "mcp" at creation
    uint64_t fail_hash;        // fingerprint of the last failed call
    uint32_t fail_count;       // how many times in a row it failed
    uint8_t told_ai_off;       // told that the window's AI switch is off
    uint8_t window_ui;         // the window's own user interface: acts as the user
    uint8_t told_not_window;   // told that its machine is not the one in the user's window
    // A probe calibration measured but not yet kept on the machine.
    int32_t cal_counter;
    char cal_id[16];           // "cal%d"
    char cal_machine[24];
    double cal_ball_mm;
    char *cal_result;          // JSON text; null when none is pending
};

ai_session *ai_session_new(const char *drive, const char *control_file);   // null on failure
void ai_session_via(ai_session *s, const char *via);       // at most 15 characters, "mcp" when empty
void ai_session_client(ai_session *s, const char *name);   // at most 63 characters, "AI" when empty
void ai_session_window_ui(ai_session *s, bool on);
void ai_session_free(ai_session *s);   // null allowed
