// The assistant's background twins: a kr5sim process with the lockstep API on a random token,
// ended with its client, and the one connection to it, one request line per answer.
#pragma once

#include <cstddef>

#include "foundation/json.h"

struct ai_twin;

// Starts a twin with the drive level ("L0" .. "L3") and an EEPROM image (or null) and connects
// to it; null with the reason.
ai_twin *ai_twin_start_nvs(const char *level, const char *nvs, char *err, size_t size);
// The answer when its "ok" is true (the caller frees it); null with the reason otherwise.
json_node *ai_twin_request(ai_twin *t, const char *line, char *err, size_t size, double limit_s);
json_node *ai_twin_requestf(ai_twin *t, char *err, size_t size, double limit_s, const char *fmt, ...)
    __attribute__((format(printf, 5, 6)));
double ai_twin_time(const ai_twin *t);   // virtual seconds as last reported, 0 for none
void ai_twin_close(ai_twin *t);          // null allowed
// The program background twins run; null: this one.
void ai_twin_program(const char *exe);
