// The protocol's foreground pass: events from the interrupt side, overrides, module polls,
// startup lines, real-time requests, line dispatch with its answers and the error latch,
// channel jobs, the sleep timer, the host watch and the store flush.
#pragma once

#include "kn_kernel.h"

void kn_proto_poll(kn_kernel *k);
// A calm state: the next pass would change nothing before the tick returned, as long as nothing
// reaches the kernel from outside its passes first (interrupts, received bytes, transmit bytes
// taken); 0 when it may act.
uint64_t kn_proto_calm_until(kn_kernel *k);
void kn_proto_start(kn_kernel *k);
// Runs the startup lines, then answers channel answer_ch - 1 (0: nobody) with code.
void kn_proto_startup_lines(kn_kernel *k, int answer_ch, uint32_t code);

// Steps other modules use.
void kn_proto_answer(kn_kernel *k, int ch, uint32_t code);
void kn_proto_auto_start(kn_kernel *k);
bool kn_proto_take_status(kn_kernel *k, int ch);
bool kn_proto_file_job(const kn_kernel *k, int ch);
