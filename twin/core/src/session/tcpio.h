// Real-time inputs, the input log and replay. Everything that reaches the twin from outside in
// real time enters here: it is stamped with a tick from the wall clock, scheduled at that tick
// and written as one line of the input log, so that replaying the log reproduces the run.
// Twin thread only; nothing here is thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>

// The longest log line a reader takes, line feed excluded. Longer host inputs are logged as
// several lines at one tick.
enum { IO_LOG_LINE_MAX = 65535 };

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
// Where inputs land when their tick comes. Tests point them at watchers of their own.
struct io_effects {
    size_t (*host)(const void *bytes, size_t count, int32_t tag);   // to the host link
    void (*lines)(int lines);                                       // modem lines
    size_t (*mpg)(const uint8_t *bytes, size_t count);              // to the handwheel host
    void (*pin)(uint32_t flags, bool on);                           // a panel input
    bool (*fault)(const char *wire, const char *mode);              // a wiring fault
    void (*cut)(void);                                              // a sender's unfinished line goes
};
extern io_effects io_effect;

uint64_t io_stamp_take(void);   // the next input's tick, remembered
void io_reset(void);            // a new run: no input stamped yet, host lines as the link has them

bool io_input_line(const void *bytes, size_t len, int32_t tag);   // host bytes with an exec tag
bool io_input_bytes(const void *bytes, size_t len);
bool io_input_mpg(const void *bytes, size_t len);                 // to the handwheel host
bool io_input_pendant(const char *text, char *reason, size_t size);
bool io_input_pin(uint32_t pin, int level);
bool io_input_lines(bool dtr, bool rts);      // the lines the program's own side asserts
bool io_sender_lines(int lines);              // those a connected TCP sender asserts (bits 0, 1)
bool io_sender_cut(void);                     // the sender went away in the middle of a line
bool io_input_fault(const char *wire, const char *mode);
bool io_input_setup(const char *text);
bool io_input_tool(const char *spec);
bool io_input_stock(const char *path);
bool io_input_refine(const char *text);       // "set X0 X1 Y0 Y1 RES NAME", "remove NAME", "clear"
bool io_input_part(const char *name, double x, double y, double z);   // empty name: no part

// ---- the input log -----------------------------------------------------------------------------
// What the log's header needs from the run set-up.
struct io_log_head {
    const char *branch_log;       // the log a branched run was replayed from, or null
    uint64_t branch_tick;
    const char *const *faults;    // the power-on faults as "WIRE=MODE"
    int n_faults;
};

// Opens the --record file, private to the user and written in place; 0 with err.
int log_open(const char *path, char *err, size_t errlen);
bool log_active(void);            // a log file is open or a recording takes the lines
void log_header(const io_log_head *h);
void log_input(const char *format, ...) __attribute__((format(printf, 1, 2)));
void log_line(const char *text);
void log_flush(void);             // what is logged so far into the file
// Writes "# end", closes and moves the file into place; 0 with err when any write failed.
int log_close(uint64_t end_tick, char *err, size_t errlen);

// ---- replay ------------------------------------------------------------------------------------
// Reads a log, applies its header and schedules its inputs up to limit; end gets the earlier of
// the limit and the log's end. 0 with err ("cannot read %s", ...) when it cannot.
int replay_schedule(const char *path, uint64_t limit, uint64_t *end, char *err, size_t errlen);
// replay_schedule, then the controller's output to the batch sender and virtual time to the end:
// the log's end line, or for a log cut off without one, the machine quiet after its last input.
int replay_run(const char *path, uint64_t limit, char *err, size_t errlen);
int replay_fidelity(const char *path);   // 1 live, 0 batch (also when unreadable)
int replay_mpg(const char *path);        // the handwheel mode, -1 when none

// The handwheel port: on the loopback address unless any is set, which warns. -1 with err.
int io_listen_handwheel(int port, bool any, char *err, size_t errlen);
