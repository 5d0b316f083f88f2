// Batch sender: the scenario files of a batch run, streamed to the controller as a G-code sender
// would (Grbl character counting), the controller's answers counted, and the '%' directives of
// the scenario run in virtual time. It is also the host-side sink of the controller's output.
// One sender per process; everything runs on the simulation thread.
#pragma once

#include <cstddef>
#include <cstdint>

// What the sender counted, for the run summary.
struct sender_stats_t {
    uint64_t lines_sent, errors, ok, alarms, resets, lines_skipped;
    char last_status[151];   // the last line that began with '<'
    char last_alarm[61];     // the last "ALARM:" line
    bool echo;               // --echo: the controller's lines printed with virtual time
};

extern sender_stats_t sender_stats;

enum { SENDER_LINE_MAX = 511 };   // characters of a scenario line
// A batch run's virtual-time limit when --max-time is not given.
static const double SENDER_MAX_TIME_S = 3600;

// Reads a scenario file into the script; several files form one script in the order they were
// loaded. 1 when read; 0 when the file cannot be read (a pipe or folder is not waited on);
// -1 when its content is refused; err says why.
int sender_load(const char *path, char *err, size_t errlen);

void sender_poll(void);                 // sends what may be sent now, runs due directives
bool sender_done(void);                 // the scenario is over
bool sender_started(void);              // the controller's banner has arrived
bool batch_done(void);                  // the batch run's stop predicate: poll, then done
void sender_on_output(uint8_t byte);    // one byte the controller sent
// The controller's output as batch runs and replays take it: the event trace, then the sender.
void sender_sink(uint8_t byte);
const char *sender_inject(const char *line);   // a copy of the line, queued ahead of the script
void rt_push(uint8_t byte);             // a real-time byte, at once (jog cancel waits its turn)
int sender_directive(const char *line); // 1 finished, 0 to be tried again at the next poll
bool sender_machine_quiet(void);
