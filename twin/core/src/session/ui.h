// Twin UI: what the twin tells the user while it runs. Only console notes so far, and the
// tool change the views are told of.
#pragma once

// A ":: " note for the window's console, the API's data stream and the browsers.
void ui_note(const char *text);

// Before a tool change, while the simulation runs: the views take the controller's view afresh.
void ui_tool_changing(void);

#include <cstddef>

struct bridge_state_t;

// The browser's {"type":"state",...} frame of this state, left open; its length, 0 when it does
// not fit the buffer.
int ui_state_json_open(const bridge_state_t *s, char *buf, size_t size);
