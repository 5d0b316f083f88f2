// The assistant's connection to a twin: a background kr5sim process driven in lockstep, the
// user's window through its control port, or the window's own channel in this process. One
// request line per answer line, with a timeout each.
#pragma once

#include <cstddef>

#include "foundation/json.h"

struct ai_twin;

// Starts a background twin with the drive model ("L0" .. "L3"; null or empty: the program's
// own) and an EEPROM image (null or empty: none), connects and waits for its controller's
// greeting; null with the reason.
ai_twin *ai_twin_start_nvs(const char *drive, const char *nvs, char *err, size_t size);
ai_twin *ai_twin_start(const char *drive, char *err, size_t size);
// The window through its control file (null: "ai.json" in the state folder), as the client
// (null or empty: "AI"); null with the reason.
ai_twin *ai_twin_attach(const char *control_file, const char *client, char *err, size_t size);
// The window's own channel in this process, as the client (null or empty: "user").
ai_twin *ai_twin_attach_own(const char *client, char *err, size_t size);
// The answer when its "ok" is true (the caller frees it); null with the reason otherwise.
json_node *ai_twin_request(ai_twin *t, const char *line, char *err, size_t size, double limit_s);
json_node *ai_twin_requestf(ai_twin *t, char *err, size_t size, double limit_s, const char *fmt, ...)
    __attribute__((format(printf, 5, 6)));
bool ai_twin_alive(ai_twin *t);
bool ai_twin_is_window(const ai_twin *t);
const char *ai_twin_banner(const ai_twin *t);   // "" for null
double ai_twin_time(const ai_twin *t);          // simulated seconds as last reported, 0 for none
void ai_twin_close(ai_twin *t);                 // null allowed
// The program background twins run; null: this one.
void ai_twin_program(const char *exe);

// "ai.json" in the state folder, null without one; a static buffer.
const char *ai_twin_window_file(void);
// "ai-window.json" beside the control file (null: in the state folder): the window says there
// that it is open. A static buffer; null when there is no folder for it.
const char *ai_window_presence_file(const char *control_file);
// Whether the window is open and whether its AI switch is on, from the live processes the two
// files name.
void ai_window_presence(const char *control_file, bool *open, bool *ai_on);
