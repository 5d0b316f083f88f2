// The machines a tool call works on: the user's window, practice machines and hidden copies,
// each one slot of the tool pool: named, taken, waited for, started or attached again,
// described for the result and let go.
#pragma once

#include <cstdint>

struct ai_twin;
struct ai_call;
struct jb_buf;
struct mach_t;
struct osrc;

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
    char *frame_json;          // the last state frame a run read (malloc'd), or null
    double frame_time;         // plat_now() when it was kept
    char last_tool[32];
    double last_tool_time;     // UTC seconds
};

// The name of the machine the call means; never null.
const char *machine_arg(ai_call *c);
// Takes the machine machine_arg names, makes sure its twin runs and writes the machine block;
// false with the call failed.
bool use_twin(ai_call *c, bool may_start);
// Takes a slot by name, waiting up to 30 s while another call holds it.
bool acquire_slot_as(ai_call *c, const char *name, bool hidden);
// The first free hidden copy "~<base>1" .. "~<base><count>", else waits for "~<base>1".
bool acquire_hidden(ai_call *c, const char *base, int count);
// Lets go of the call's machine unless a run took it over.
void release_twin(ai_call *c);
// Marks a slot of the pool free and wakes a call waiting for it; under pool.lock.
void slot_let_go(ai_machine *m);
// The slot with that name; with create the first free slot, zeroed and named. Under the pool's
// mutex; null when there is none.
ai_machine *slot_find(const char *name, bool create);
bool ensure_twin(ai_call *c, bool may_start);
// The call's machine block and the notices the machine passes on.
void machine_block(ai_call *c, ai_machine *m);
// Takes the slot "window" and its connection without starting anything and writes the machine
// block; false with the call failed: the refusal (null: none) followed by " - " and the slot's
// sentence.
bool use_window(ai_call *c, const char *refusal);
// The window's presence and the practice machines, for machine_status.
void put_machines(jb_buf *b);
// One record of the window's machine library; window_id is the window's machine.
void put_machine(jb_buf *b, const mach_t *record, const char *window_id);
// What a generated program starts from, in the call's "started from" text.
void say_started(ai_call *c, const osrc *src);
// Saves the machine's workpiece into a temporary snapshot for the set-up source.
void snap_take(ai_call *c, osrc *src);
