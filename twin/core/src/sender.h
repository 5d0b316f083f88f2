// Batch sender: the scenario files of a batch run, streamed to the controller as a G-code
// sender would. Only loading the script and the counts are here so far.
#pragma once

#include <cstdint>

// What the sender counted, for the run summary.
struct sender_stats_t {
    uint64_t lines_sent, errors, ok, alarms, resets, lines_skipped;
    char last_status[151];   // the last line that began with '<'
    char last_alarm[61];     // the last "ALARM:" line
    bool echo;               // --echo: the controller's lines printed with virtual time
};

extern sender_stats_t sender_stats;

// Reads a scenario file into the script; 0 when the file cannot be read, else 1. Several files
// form one script, in the order they were loaded.
int sender_load(const char *path);

void sender_on_output(uint8_t byte);   // one byte the controller sent
