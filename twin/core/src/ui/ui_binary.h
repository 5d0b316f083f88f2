// Binary frames ("KR5F", little-endian): the fast-changing part of the twin for browsers that
// ask for it, 60 times a second.
#pragma once

#include <cstddef>
#include <cstdint>

#include "foundation/json.h"
#include "ui/bridge.h"

void ui_publish_binary(void);
void ui_event(uint64_t tick, int kind, const char *text);
// Appends one section (type, payload) with its header and padding.
void section_append(jb_buf *b, int type, const void *data, size_t len);

// What the publisher gathers between frames.
void ui_binary_sample(const path_sample_t *p);
void ui_binary_row(const curve_row_t *r);
void ui_binary_workpiece(const void *data, size_t len);   // a workpiece section for mode 2 clients
void ui_binary_clear(void);
