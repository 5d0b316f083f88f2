// The machines a tool call works on: the user's window, practice machines and hidden copies,
// each one slot of the tool pool.
#pragma once

#include <cstdint>

struct ai_twin;

struct ai_machine {
    char name[24];             // empty for a free slot
    ai_twin *twin;
    bool own_channel;          // the window reached through its own channel in this process
    uint32_t busy;             // the call number holding it; 0 when free
    char design_part[640];
    uint32_t generation;       // how many twins this background machine has had
    double started;            // UTC seconds
    char drive_model[8];       // empty: the pool's
    char last_client[64];
    double last_use;           // UTC seconds
    char news[700];            // for the next call that describes the machine
    char status[160];          // from note_status
    double status_time;        // UTC seconds
    char last_tool[32];
    double last_tool_time;     // UTC seconds
};

struct ai_call;

// Lets go of the call's machine unless a run took it over.
void release_twin(ai_call *c);
