// Browser messages: every text message a browser sends, on the simulation thread.
#pragma once

#include <cstddef>
#include <cstdint>

void ui_on_message(const char *text, size_t len);
// Saves an uploaded mesh (Base64) as "kr5sim-KIND-HASH.stl" in the process's private folder,
// reusing a file there whose bytes hash to its name; path gets the name even when it fails.
bool save_upload(const char *kind, const char *b64, size_t b64_len, char *path, size_t size);
// The real-time byte a browser's "rt" text names: "reset", "0x.." or its first character; -1 none.
int ui_rt_byte(const char *text);
uint32_t ui_pin_mask(const char *name);   // the board input a pin name sets, 0 for none
void ui_pad(const char *text);            // a gamepad state, applied when it parses
