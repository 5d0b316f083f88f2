// Publishing: path samples and curve rows after each simulation slice, the state and the other
// messages 30 times a second, to the browsers, the window's bridge and the API's data stream.
#pragma once

#include <cstdint>

#include "ui/bridge.h"

void ui_sample(void);
// The translated name of curve column 0..14 and its unit symbol; "" for other columns.
const char *ui_curve_name(int col, const char **unit);
int ui_curve_qty(int col);               // the quantity kind, -1 for a fixed unit or beyond 14
const char *ui_curve_key(int col);       // "t", "feed", ...; "" beyond 14
void ui_publish(double speed);
// The browser port: the export hook and the message handler set, the address with its token
// printed; false when it cannot listen (the message is out). Closing drops every browser.
bool ui_browser_open(int port, bool any, const char *root);
void ui_browser_close(void);
void ui_publish_stock_all(void);         // the next publication sends the whole workpiece view
double ui_publish_speed(void);           // the speed of the last publication

// For tests: the wall clock, the chatter answers the hold queue reads and the cut's check id
// (null: the real ones), and a fresh start.
void ui_publish_test_hooks(double (*wall)(void), int (*answer)(int64_t id, double *margin), int64_t (*check)(void));
void ui_publish_forget(void);
