// Real-time inputs, the input log and replay. Everything that reaches the twin from outside in
// real time enters here: it is stamped with a tick from the wall clock, scheduled at that tick
// and written as one line of the input log, so that replaying the log reproduces the run.
// Twin thread only; nothing here is thread-safe.
//
// Stand-in: only what the real-time loop calls, until the inputs and the log are built.
#pragma once

#include <cstddef>
#include <cstdint>

// The stamp state: the last input's tick, the inputs noted and the wall time (plat_now seconds)
// until which the real-time loop polls fast.
struct io_stamp_t {
    uint64_t last;
    uint64_t inputs;
    double busy_until;
};
extern io_stamp_t io_stamp;

// ---- the real-time loop's clock ----------------------------------------------------------------
// The loop keeps its anchor here; stamps follow it. Until the loop runs, the clock is stopped and
// every input is stamped one tick after the current one.
struct rt_clock_t {
    uint64_t anchor_tick;
    double anchor_wall;        // plat_now seconds
    double factor;
    uint8_t running, paused, fastest, lockstep;
};
extern rt_clock_t rt_clock;

bool loop_at_rest(void);       // no job runs and the controller is off or quiet
bool waiting_operator(void);   // a job waits for the operator

// ---- inputs ------------------------------------------------------------------------------------
uint64_t io_stamp_take(void);   // the next input's tick, remembered
void io_reset(void);            // a new run: no input stamped yet, host lines as the link has them

bool io_input_bytes(const void *bytes, size_t len);
bool io_input_mpg(const void *bytes, size_t len);                 // to the handwheel host
bool io_input_lines(bool dtr, bool rts);      // the lines the program's own side asserts
bool io_sender_lines(int lines);              // those a connected TCP sender asserts (bits 0, 1)

// ---- the input log -----------------------------------------------------------------------------
// What the log's header needs from the run set-up.
struct io_log_head {
    const char *branch_log;       // the log a branched run was replayed from, or null
    uint64_t branch_tick;
    const char *const *faults;    // the power-on faults as "WIRE=MODE"
    int n_faults;
};

// Opens the --record file (written as "%s.tmp", moved over at the end); 0 with err.
int log_open(const char *path, char *err, size_t errlen);
bool log_active(void);            // a log file is open or a recording takes the lines
void log_header(const io_log_head *h);
// Writes "# end", closes and moves the file into place; 0 with err when any write failed.
int log_close(uint64_t end_tick, char *err, size_t errlen);

// The handwheel port: on the loopback address unless any is set, which warns. -1 with err.
int io_listen_handwheel(int port, bool any, char *err, size_t errlen);
