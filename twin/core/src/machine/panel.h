// Operator panel routing: which way the cycle-start and feed-hold buttons reach the controller
// (the board's control inputs, real-time bytes from the sender, or the handwheel's stream), and
// pressing them that way for the gamepad, the window and the controller API.
#pragma once

#include <cstddef>
#include <cstdint>

enum { PANEL_CYCLE_START = 0, PANEL_FEED_HOLD = 1 };
enum { PANEL_SENDER = 0, PANEL_PIN = 1, PANEL_MPG = 2 };

// Where a press goes; the caller owns the context.
struct pad_sinks_t {
    void *ctx;
    void (*byte)(void *ctx, uint8_t b);                   // a real-time byte on the sender's line
    void (*pin)(void *ctx, uint32_t bit, int level);      // a control input
    void (*mpg)(void *ctx, const uint8_t *bytes, int n);  // bytes on the handwheel line
};

// Both buttons back to "sender".
void panel_reset(void);
// 0 "cycle_start", 1 "feed_hold", -1 for any other name.
int panel_find(const char *name);
// Applies a routing spec ("cycle_start=pin feed_hold=sender"): 1 when every item is valid and
// applied, else 0 with a message in err and nothing changed.
int panel_set(const char *spec, char *err, size_t size);
// "cycle_start=%s feed_hold=%s".
void panel_spec(char *buf, size_t size);
const char *panel_name(int button);
const char *panel_via_name(int way);
int panel_via(int button);
void panel_press(int button, bool pressed, const pad_sinks_t *sinks);
