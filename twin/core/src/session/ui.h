// Twin UI: what the twin tells the user while it runs. Console notes, the controller's output
// read line by line for the job streamer, its watch tick, and the tool change the views are told of.
#pragma once

#include <cstdint>

// A ":: " note for the window's console, the API's data stream and the browsers.
void ui_note(const char *text);

// Before a tool change, while the simulation runs: the views take the controller's view afresh.
void ui_tool_changing(void);

// Every byte the controller sends: whole lines (at most 511 characters, carriage returns
// dropped) go to the job streamer, then its pending note to the console.
void ui_output_byte(uint8_t byte);

// After each simulation slice: the job streamer's watch, at most every 799,992 ticks.
void ui_job_tick(void);
