// The set-up functions the set-up, status and program tools share: the set-up view of the blank
// on the table, sending a set-up and telling a taken one from a refused one, the refusal answers,
// rewriting the spec for a turn or a new hold, a blank's work zero in machine coordinates, the
// tool in the spindle against the one asked for and the Z room over the blank for that tool; and
// the tools setup_tool and setup_part.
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

// What a tool spec may say; the end of setup_tool's description and of two of its errors.
#define SETUP_TOOL_SPEC_HELP                                                                                        \
    "Tool spec: kind and diameter in mm, then options. Kinds: 'flat D', 'ball D', 'bull D RC' (corner radius), 'v D " \
    "ANGLE' (V-bit), 'drill D ANGLE', 'tslot D THICKNESS dNECK', 'dovetail D ANGLE dNECK', 'thread D PITCH', 'probe "  \
    "D' (a touch probe with a ball of D; ' typical' a kinematic one: it triggers its pretravel past the touch, "       \
    "scattered with a seed; ' ideal' at the touch, the default). Options: 'nN' flutes (default 2), 'LMM' stick-out "   \
    "from the collet (the length reference tool sticks out 15.5 mm), ' sD lR' a shank of diameter D and the reach R "   \
    "below it, ' tirU' the cutter's runout in the collet, TIR in um (a precision collet's class, or as measured; "      \
    "default: the machine's). Examples: 'flat 6 n3 L20', 'ball 3 n2 L16', 'v 6 60 L18', 'flat 1.5 n2 s4 l5 L14', "    \
    "'flat 0.2 n2 s4 l1 L15 tir3', 'probe 2 L30 typical'."

// The two tools' rows: description, input and output schema.
extern const char SETUP_TOOL_DESC[], SETUP_TOOL_INPUT[], SETUP_TOOL_OUTPUT[];
extern const char SETUP_PART_DESC[], SETUP_PART_INPUT[], SETUP_PART_OUTPUT[];
int t_setup_tool(ai_call *c);
int t_set_part(ai_call *c);

const char *material_name(const char *key);   // its long name; "" for null
void put_setup_view(jb_buf *b, const json_node *frame);
// The state answer after the set-up (the caller frees it), or null with the call's error set.
json_node *setup_send(ai_call *c, const char *spec, json_node **frame, bool *refused, bool *changed, char *reason,
                      size_t size);
bool setup_must(ai_call *c, const char *spec, const char *what);
// Null, or why no set-up may change now (a missing frame reads as all zero).
const char *setup_blocked(const json_node *frame);
// The answers of a refused placing and a refused turn-over: the handler succeeds with its result
// marked as an error. turn: "u" or "v"; turned: the blank was turned about Z before the refusal.
bool place_refused(ai_call *c, const json_node *frame, const char *reason);
void flip_refused(ai_call *c, const char *turn, const json_node *frame, bool turned, const char *reason);
void spec_turned(jb_buf *b, const json_node *spec, double angle);
void spec_held(jb_buf *b, const json_node *spec, const char *fixture, char sides, double protrude);
// The machine position of the blank's work zero ("front-left-top" or "center-top") moved by offset
// (mm), each rounded to 0.001 mm; the machine Z (also out[2]).
double zero_mpos(const json_node *frame, const json_node *stock, const char *corner, const double offset[3],
                 double out[3]);
void room_of(ai_room *r, ai_call *c, const json_node *frame);
void room_words_as(const ai_room *r, char *out, size_t size, bool little_room);
void put_room(jb_buf *b, const ai_room *r);
bool tool_took(const json_node *frame, const char *spec, char *reason, size_t size);
bool tool_must(ai_call *c, const char *spec, const char *what);
void spec_no_stickout(const char *spec, char *out, size_t size);
