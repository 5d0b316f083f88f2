// Twin UI. Stand-in until the browser view and the window's bridge exist: notes go to
// standard error, where a user of the command line sees them, and the controller's lines only
// to the job streamer.
#include "session/ui.h"

#include <cstdio>
#include <cstring>

#include "board/ctl.h"
#include "session/job.h"
#include "sim/sim.h"

void ui_note(const char *text) { fprintf(stderr, ":: %s\n", text); }

// No view keeps the controller's view of its own yet.
void ui_tool_changing(void) {}

static struct {
    char line[512];
    size_t n;
    uint64_t last_tick;
    bool ticked;
} U;

void ui_output_byte(uint8_t byte)
{
    if (byte == '\r') return;
    if (byte != '\n') {
        if (U.n < sizeof U.line - 1) U.line[U.n++] = (char)byte;
        return;
    }
    U.line[U.n] = 0;
    U.n = 0;
    job_output_line(U.line);
    if (const char *note = job_take_note()) ui_note(strncmp(note, ":: ", 3) ? note : note + 3);
}

void ui_job_tick(void)
{
    if (U.ticked && sim.now - U.last_tick < 799992) return;
    U.ticked = true;
    U.last_tick = sim.now;
    job_watch((double)sim.now / (double)SIM_HZ, sim.powered ? ctl_state_text() : "Off");
}

