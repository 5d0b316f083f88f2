// Controller facade. Stand-in until the facade is built: the few questions the batch sender and
// the run summary ask, read from the kernel's state view.
#include "ctl.h"

#include <cstring>

#include "board.h"
#include "board_step.h"

// The n >= 9 test keeps the tail compare inside the string, so a line shorter than nine bytes can
// match only by its "Grbl" start.
int32_t ctl_homed(void) { return 0; }
int32_t ctl_limit_invert(void) { return 0; }

enum { FW_IDLE = 0, FW_ALARM = 1, FW_HOLD = 5, FW_SLEEP = 8, FW_TOOL = 9, FW_ESTOP = 10 };

bool ctl_banner(const char *line)
{
    size_t n = strlen(line);
    return !strncmp(line, "Grbl", 4) || (n >= 9 && !strcmp(line + n - 9, "for help]"));
}

int32_t ctl_state(void)
{
    // Maps the kernel's state number to the host's numbering: FW_HOLD 5 reads as host[5] = 2. A
    // value above 10 reads as 0.
    static const int32_t host[] = {0, 5, 8, 4, 1, 2, 3, 7, 9, 10, 6};
    uint8_t s = kn_twin_view()->state;
    return s <= 10 ? host[s] : 0;
}

bool ctl_critical(void) { return kn_twin_view()->critical; }

static bool at_rest_state(uint8_t s) { return s == FW_IDLE || s == FW_ALARM || s == FW_SLEEP || s == FW_ESTOP; }

bool ctl_hold_done(void)
{
    const kn_view_rec *v = kn_twin_view();
    // A hold that is still pending is never done. Otherwise a hold whose substate is 0, or any
    // resting state, counts as done.
    if (v->hold_pending) return false;
    return (v->state == FW_HOLD && v->substate == 0) || at_rest_state(v->state);
}

bool ctl_quiet(void)
{
    const kn_view_rec *v = kn_twin_view();
    // Under a critical state only the receive buffer matters: it is quiet once the buffer is
    // empty, whatever the motion.
    if (v->critical) return v->rx_waiting == 0;
    return at_rest_state(v->state) && v->quiescent && !kn_twin_motion();
}

int32_t ctl_rx_count(void) { return kn_twin_view()->rx_waiting; }

bool ctl_tool_change(void) { return kn_twin_view()->state == FW_TOOL || kn_twin_view()->tool_change_pending; }

void ctl_mpos(double out[3])
{
    const kn_view_rec *v = kn_twin_view();
    for (int a = 0; a < 3; a++) out[a] = v->machine[a];
}
