// The workpiece as the browser view gets it: blocks of the view grid as the "stock" message and
// as the binary workpiece section.
#pragma once

#include <cstddef>
#include <cstdint>

// Whether a "stock" message has something to send; all marks everything for sending.
bool stock_ui_dirty(bool all);
// 1 when a message was produced; either buffer may be null.
int stock_ui_encode(char *json, size_t json_size, size_t *json_len, uint8_t *bin, size_t bin_size, size_t *bin_len,
                    bool all);
int stock_ui_json(char *buf, size_t size, bool all);   // the JSON's length, 0 when nothing
