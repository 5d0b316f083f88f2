// Shadow mode's state, shared by its link and relay (shadow.cpp) and its comparison
// (shadow_cmp.cpp). Not for other modules; tests reach in to put the twin and the clock aside.
#pragma once

#include <cstddef>
#include <cstdint>

#include "prog/gprev.h"

struct gprev_guard;

enum { SH_RING = 1024, SH_ALARMS = 16, SH_MSAMPLES = 256, SH_TSAMPLES = 16384, SH_SETS = 1024 };
constexpr size_t SH_CAP = 4194304;   // bytes waiting for a peer, the twin or a release before they are given up

struct sh_buf {
    uint8_t *p;
    size_t n, cap;
};

struct sh_qline {
    sh_qline *next;
    size_t len;
    char text[];
};

struct sh_alarm {
    int32_t code;
    double t;
};

struct sh_side {                  // what one side said to the settings and identity queries
    char set[SH_SETS][20];
    char firmware[32], kernel[48], caps[256];
};

struct sh_msample {
    double t, pos[3], speed;
    uint8_t comparable;
};

struct sh_tsample {
    double t, pos[3];
};

// What shadow mode reads of and gives to its twin; the live twin's unless a test puts its own.
struct shadow_twin_ops {
    bool (*running)(void);        // powered and booted
    int32_t (*state)(void);       // 0 idle, 4 homing
    int32_t (*homed)(void);       // bit per axis
    void (*mpos)(double pos[3]);
    void (*input)(const void *bytes, size_t len);
    void (*preview_ctx)(gprev_ctx *c);
    gprev_guard *(*checker_new)(const gprev_ctx *c);   // null when it cannot be made
    double (*now)(void);          // the monotonic clock, seconds
};
extern shadow_twin_ops shadow_twin;

struct shadow_t {
    // link
    uint8_t on, serial, connecting, told_down, told_dropped;
    char host[64];
    int32_t port;
    int fd = -1;                  // serial port or socket, -1 while closed
    uint8_t up;
    double next_try, link_t;
    sh_buf to_mach, to_sender;
    // line assembly
    char mline[1024];
    size_t mline_n;
    char sline[1025];
    size_t sline_n;
    uint8_t s_eol;
    // feeding the twin
    sh_qline *q_head, *q_tail;
    size_t q_bytes;               // the queue's lines with their nodes, at most SH_CAP
    uint8_t q_told;               // a full queue was told since it was last empty
    uint64_t in_flight;
    uint32_t fl_len[SH_RING];
    uint32_t fl_head, fl_count;
    // line bookkeeping
    uint32_t n_lines, n_real, n_twin, n_cmp;
    char text[SH_RING][48];
    // resets
    uint32_t reset_lines;
    double reset_t;
    uint8_t real_resync, twin_resync, twin_ready, synced;
    double last_query, sender_query;
    uint8_t real_ours, s_utf8;
    // guard
    uint8_t guard, guard_held, guard_pass;
    gprev_guard *checker;
    sh_buf g_line, g_held;        // g_held at most SH_CAP
    uint8_t g_cut;                // held bytes overflowed: line bytes are dropped until a reset
    uint32_t g_held_n, g_checked, g_stops;
    char g_msg[512];

    // comparison: answers and mismatches
    char ans_real[SH_RING][16], ans_twin[SH_RING][16];
    uint32_t mismatches;
    char note[512];
    // alarms
    sh_alarm al_real[SH_ALARMS], al_twin[SH_ALARMS];
    uint32_t n_al_real, n_al_twin, n_al_cmp;
    // settings and identity
    int32_t set_phase;
    uint32_t set_line;
    sh_side real_side, twin_side;
    char set_msg[640], id_msg[400];
    int32_t set_diff, id_diff;
    // the machine's view
    char state[12];
    double mpos[3], wco[3];
    uint8_t have_status;
    double status_t, real_homed_t, real_ack_t;
    double feed, speed, load;
    int32_t ov[3], alarm;
    uint8_t flood, mist, spindle, estop;
    char pins[16];
    // path
    sh_msample ms[SH_MSAMPLES];
    uint32_t ms_head, ms_count;
    sh_tsample *ts;               // SH_TSAMPLES entries, made when shadow mode starts
    uint32_t ts_head, ts_count;
    double lag, dev_now, dev_max;
    uint8_t lag_valid;
    uint32_t twin_mask;
    double twin_homed_t;
    // runs
    uint8_t run_on;
    double run_t0, run_wait, run_twin_end, run_real_end, run_twin, run_real, twin_wait;
};
extern shadow_t SH;

double sh_now(void);
void sh_say(const char *text);    // a note, and on standard error
void sh_tell(const char *text);   // a note only
void sh_add_line(const char *line, size_t len, bool from_sender);
void sh_to_mach(const void *bytes, size_t len);

// The comparison's side of the relay (shadow_cmp.cpp).
void cmp_link_up(void);           // what coming up resets
void cmp_machine_line(const char *line);
void cmp_twin_answer(const char *line);
void cmp_twin_alarm(const char *line);
void cmp_twin_collect(const char *line);   // a setting or identity line while collecting
bool cmp_collecting(void);
void cmp_answers(void);           // the resync-aware answer comparison
void cmp_settings_start(int sender_fd);
void cmp_pass(void);              // homing, path, deviation, alarms, run end
void cmp_sender_line(const char *line);    // the run bookkeeping of one sender line
void cmp_run_drop(void);          // a reset ends the run without a report
bool cmp_quiet(void);             // every line answered on both sides, the twin idle
double cmp_query_interval(void);
void cmp_stop(void);
