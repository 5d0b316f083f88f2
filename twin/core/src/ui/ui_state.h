// The twin state record: filled from the live twin on the simulation thread, written as the
// browser's "state" message (left open for the caller's own members) and read back from it.
#pragma once

#include <cstddef>

#include "foundation/bridge.h"
#include "foundation/json.h"

// Zeroes the record and fills it from the live twin, the job group last; no homing group, no
// preview fields, no shadow or playback groups. speed: the measured run speed.
void fill_state(bridge_state_t *s, double speed);

// fill_state, the shadow group, then the homing expectation.
void ui_fill_state(bridge_state_t *s, double speed);

// The state message without its closing brace, cut to the buffer; the length the whole text
// has, so that callers can size their buffers from it.
int ui_state_json_open(const bridge_state_t *s, char *buf, size_t size);
// The same appended to a growing buffer, whole.
void ui_state_json_put(const bridge_state_t *s, jb_buf *out);

// Fills the record back from a state message; false, with the record untouched, when the text is
// not JSON.
bool ui_state_from_json(const char *text, bridge_state_t *s);

// Runs the commands the window queued through the bridge, on the calling thread.
void ui_run_commands(void);

// For tests: forgets the homing and lag bases and the axes seen homed.
void ui_state_forget(void);
