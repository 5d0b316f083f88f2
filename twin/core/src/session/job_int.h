// The job streamer's own state, shared by its two files (job.cpp: the line transport;
// job_run.cpp: run control). Nothing else includes this.
#pragma once

#include <cstddef>
#include <cstdint>

enum { JOB_RING = 4096, JOB_IDS = 512, JOB_RX = 1000, JOB_ERRS = 64, JOB_TOOLS = 100 };

struct job_sent {
    int32_t length;              // bytes sent, the newline included
    uint8_t job, dollar, quiet, empty, check_enter;
    uint32_t id;                 // tracked manual id, 0 untracked
};

struct job_queued {
    char *text;
    uint8_t quiet;
    uint32_t id;
};

struct job_id {
    uint32_t id;
    int32_t state, code;
};

struct job_state {
    // the program
    char **lines;
    int *src_line;
    int n_lines;
    char name[256];
    char *text_all;
    int32_t version;
    // the run
    bool running, stopping, failed;
    int end_code;
    char msg[1024];
    int next, acked;
    int restart_line;
    double t0, t_end;
    uint64_t hold_sent;
    bool reset_sent;
    int idle_count;
    // the transport
    job_sent inflight[JOB_RING];
    uint32_t if_head, if_tail;
    int32_t rx_used;
    job_queued manual_q[JOB_RING];
    uint32_t mq_head, mq_tail;
    job_id mid[JOB_IDS];
    uint32_t mid_seq;
    bool cancel_wait, mpg_mode, clearing;
    // the check
    bool check, check_phase, check_own, check_clear, check_reset;
    int n_err;
    int err_line[JOB_ERRS], err_code[JOB_ERRS];
    // single block
    int run_to, pressed_at;
    char note[1024];
};

extern job_state J;

// job.cpp
uint32_t job_in_flight(void);
uint32_t job_queued_count(void);
bool job_manual_raw(const char *line);                   // quiet, untracked, no refusals
bool job_manual_quiet(const char *line);                 // quiet, untracked, the usual refusals
void job_send_counted(const char *line, bool job, bool quiet, uint32_t tag, uint32_t id, bool check_enter);
bool job_can_send(const char *line);
void job_begin(bool check);
void job_end(int code, const char *msg, bool failure);
void job_send_rt(uint8_t byte);
bool job_controller_busy(void);
void job_send_reset(void);

// job_run.cpp
void job_note(const char *text);
void job_macro_read(const char *line);                   // before the transport sees the line
// After the transport: the run's consequences of a line; popped is the answered entry or null.
void job_run_line(const char *line, const job_sent *popped);
bool job_check_pump(void);                               // true when the check owns the pump
bool job_tc_active(void);
void job_tc_clear(void);
void job_run_begin(void);
