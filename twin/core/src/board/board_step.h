// Step output and line status: motion slices from the firmware become step events emitted on
// the step and direction pins at their exact ticks, with the step-pulse delay after a direction
// change; beside them the board keeps when each program line began to execute, the feed in
// force and when motion stopped, for the run statistics and the controller facade.
#pragma once

#include <cstdint>

#include "kn_kernel.h"

void board_step_port(kn_port *p);     // the slice, halt and planner callbacks
uint16_t board_step_dir_pins(void);   // direction outputs for the present direction state
void systick_isr(int irq);            // every millisecond

int32_t kn_twin_exec_tag(void);
bool kn_twin_motion(void);
bool kn_twin_out_pending(void);      // steps due or line status waiting
void kn_twin_steps_check(int64_t counted[3], int64_t sent[3], uint32_t *mismatches);
void kn_twin_ls_flush(void);
