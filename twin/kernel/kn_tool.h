// Tool change and tool length measurement: M6 in the modes of $341 (wait only, manual touch-off
// with "$TPW", at a tool setter placed at G59.3, or automatic at the setter), the host's
// acknowledge that sets the channel's waiting lines aside, cycle start, "$TPW", "$TLR" and the
// reference tool length the measurements are taken against.
#pragma once

#include "kn_kernel.h"

// The interpreter's check of an M6 block: 0 or an error code.
int kn_tool_check(kn_kernel *k);
// M6 executed on the channel; the interpreter then runs kn_tool_job, which answers the line.
void kn_tool_begin(kn_kernel *k, int ch);
int kn_tool_job(kn_kernel *k, kn_job *job);
// The protocol's poll, every pass: true when it did something.
bool kn_tool_poll(kn_kernel *k);
bool kn_tool_idle(const kn_kernel *k);   // its poll does nothing while this holds
void kn_tool_ack(kn_kernel *k, int ch);                 // real-time 0xA3
bool kn_tool_holds_lines(kn_kernel *k, int ch);
void kn_tool_cycle_start(kn_kernel *k);
// "$TPW": KN_LATER while kn_tool_tpw_job measures, or an error code.
uint32_t kn_tool_tpw(kn_kernel *k);
int kn_tool_tpw_job(kn_kernel *k, kn_job *job);
uint32_t kn_tool_tlr(kn_kernel *k);                     // "$TLR": always 0
// The reference's X and Y in mm; true when they lie within 5 mm of G59.3's.
bool kn_tool_ref_at_setter(kn_kernel *k, double *x, double *y);
void kn_tool_homed(kn_kernel *k, uint8_t axes);
void kn_tool_cancel(kn_kernel *k);
