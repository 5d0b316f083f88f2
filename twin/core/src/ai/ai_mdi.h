// Sending lines to a machine's controller as an operator types them at the MDI console, one at a
// time, each line's fate reported; and the machine_mdi tool.
#pragma once

#include <cstdint>

struct ai_call;
struct jb_buf;

// What became of the lines of one mdi_lines run.
struct mdi_send {
    int32_t ok;
    int32_t refused;        // answered with an error or ran into an alarm (at most 1)
    int32_t not_sent;
    int32_t not_answered;
    int32_t still_going;    // still running when the call had to answer, or queued behind one
    int32_t refused_line;   // 1-based
    int32_t refused_code;   // the error code, or minus the alarm code
};

// Writes the JSON array of per-line results into b. deadline: plat_now() seconds by which the
// call must answer, +infinity for none.
void mdi_lines(ai_call *c, const char *const *lines, int count, jb_buf *b, mdi_send *r, double timeout_s,
               double deadline);
// Waits until the controller answered the line with that id, at most wait_s (on the window in
// slices of a wall second, ending early when the call is cancelled).
void mdi_answered(ai_call *c, int id, double wait_s);
// The advice after an alarm the controller ran into.
const char *mdi_alarm_next(int code);
int t_machine_mdi(ai_call *c);
