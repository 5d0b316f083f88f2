// Spindle encoder: the spindle's angle integrated from the drive's speed, read by the board as
// a quadrature count with an index, and the spindle trace that sets the angle beside the axes.
#pragma once

#include <cstddef>
#include <cstdint>

struct json_node;

// Reads "spindle.encoder.ppr"; false with a message in msg.
bool spenc_load(json_node *root, char *msg, size_t size);
uint32_t spenc_ppr(void);                      // lines a revolution; 0 without an encoder
void spenc_reset(uint64_t tick);               // the drive's power-on: standing, counts at 0
void spenc_motion(uint64_t tick, double rev_s);   // the speed from tick on
// Low 32 bits: the quadrature count; high 32 bits: the index pulses. *index_at: the last index
// crossed, in quadrature counts.
uint64_t spenc_quad(uint64_t tick, int64_t *index_at);
int64_t spenc_pulses(uint64_t tick);           // line edges counted up to tick
// The board's encoder input: count, index pulses, last index position.
void spenc_port_read(uint64_t tick, int32_t out[3]);
bool spenc_trace_open(const char *path);
void spenc_trace_close(void);                  // false from ferror is the caller's to see
bool spenc_trace_failed(void);                 // a write to the trace failed
