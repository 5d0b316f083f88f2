// The set-up functions the set-up, status and program tools share: the set-up view of the blank
// on the table, sending a set-up and telling a taken one from a refused one, rewriting the spec
// for a turn or a new hold, the tool in the spindle against the one asked for, and the Z room
// over the blank for that tool.
#pragma once

#include <cstddef>

#include "ai/ai_runs.h"
#include "foundation/json.h"

struct ai_call;

// The room the set-up leaves the tool in the spindle; zero unless valid, but for homed, home Z,
// shadow and the limits.
struct ai_room {
    bool valid;
    double above_blank;       // mm the tool tip stands over the blank's top at the top of Z
    double program_z_max;     // the highest Z a program can command now
    double z0_above_top;      // where the program's Z0 puts the tip over the blank's top
    double tool_offset;
    bool probe;
    bool xy0_on_blank;
    bool g54_unset;
    double work_z;
    double fixture_over_top;
    bool homed;
    double home_z;
    bool shadow;
    double seed;
    ai_limits limits;
};

const char *material_name(const char *key);   // its long name; "" for null
void put_setup_view(jb_buf *b, const json_node *frame);
// The state answer after the set-up (the caller frees it), or null with the call's error set.
json_node *setup_send(ai_call *c, const char *spec, json_node **frame, bool *refused, bool *changed, char *reason,
                      size_t size);
bool setup_must(ai_call *c, const char *spec, const char *what);
void spec_turned(jb_buf *b, const json_node *spec, double angle);
void spec_held(jb_buf *b, const json_node *spec, const char *fixture, char sides, double protrude);
void room_of(ai_room *r, ai_call *c, const json_node *frame);
void room_words_as(const ai_room *r, char *out, size_t size, bool little_room);
void put_room(jb_buf *b, const ai_room *r);
bool tool_took(const json_node *frame, const char *spec, char *reason, size_t size);
bool tool_must(ai_call *c, const char *spec, const char *what);
void spec_no_stickout(const char *spec, char *out, size_t size);
