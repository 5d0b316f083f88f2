// Calls of the studio model that its own modules are still adding: the frame calls each only
// when the program carries it, so the window builds and runs before they land.
#pragma once

#include <cstdint>

#define KR5_LATER __attribute__((weak))

bool sm_jog_press(int direction, bool held) KR5_LATER;
void sm_jog_release(void) KR5_LATER;
void sm_mpg_turn(int detents) KR5_LATER;
void sm_on_log(void (*fn)(const char *line)) KR5_LATER;
void sd_on_log(void (*fn)(const char *line)) KR5_LATER;
void sm_restart_take(void) KR5_LATER;
const char *sm_keys_text(void) KR5_LATER;
void sgn_poll(void) KR5_LATER;
bool sgn_abandoned(void) KR5_LATER;
