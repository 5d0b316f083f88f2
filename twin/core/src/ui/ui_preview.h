// Program preview: the loaded program's preview kept up to date for every view, its collision
// check on the thread "kr5-check", its fields of the state record and its message to the views.
#pragma once

#include "foundation/bridge.h"
#include "prog/gprev.h"

void preview_ctx(gprev_ctx *c);           // where a preview starts from, taken from the live twin
void ui_preview_ctx(gprev_ctx *c);
void preview_update(bridge_state_t *s);   // the rebuild decision, then the state's preview fields
void preview_publish(void);               // the preview to the window and the browsers
const gprev_t *ui_preview_path(void);     // updated now
const gprev_t *ui_preview_now(void);      // updated, with a running check waited for
const gprev_t *ui_preview_peek(void);
// The preview's run time up to a program line (at its last point before a later line) and its
// total time; false without a preview.
bool ui_preview_time(int line, double *at, double *total);
// Browsers get every k-th point (k from the point count), the last one and each kind change.
int32_t preview_stride(int32_t n);
bool preview_sent(const uint8_t *kind, int32_t n, int32_t k, int32_t i);
// The issues of a G-code file as "precheck" trace events; their number, -1 when unreadable.
int ui_precheck_file(const char *path);
