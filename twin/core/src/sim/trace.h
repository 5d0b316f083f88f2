// Event trace: the twin's record of what happened and when. Step pulses, controller output,
// input port changes and named events pass through it; it keeps running FNV-1a 64 hashes and
// counts that make two runs comparable, writes the --steps and --events files, copies lines
// and events into the recording and hands them to up to four listeners.
#pragma once

#include <cstdint>
#include <cstdio>

struct trace_rec {
    uint64_t steps_hash;
    uint64_t output_hash;
    uint64_t input_hash;
    uint64_t step_events;
    uint64_t output_bytes;
    uint64_t input_events;
    uint64_t answers_hash;     // "ok" and "error:" lines
    uint64_t others_hash;      // other lines after the first answer, status reports excepted
    uint8_t answers_seen;
    int64_t pos[3];            // X, Y, Z step counts
    uint64_t blocks;
    FILE *step_file;
    FILE *event_file;
};

extern trace_rec trace;

// kind 0 an event, 1 an output line
typedef void (*trace_listener)(uint64_t tick, int kind, const char *text);

void trace_init(void);
void trace_event(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void trace_event_at(uint64_t tick, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void trace_step(uint16_t step_bits, uint16_t dir_bits);
void trace_output(uint8_t byte);
void trace_input(int port, uint16_t value);
void trace_listen(trace_listener fn);
uint64_t trace_fp_a(void);
uint64_t trace_fp_b(void);
uint64_t trace_combined(void);
