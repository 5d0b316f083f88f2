// The closed loop of program generation behind the call: each version run on a fresh twin, its
// worst chatter remedied in the next, every version saved.
#pragma once

struct ai_call;
struct ai_run;

// Runs the loop on the run from the program saved as that version; writes the run's result.
// False when the loop did not run to its end.
bool gen_loop_run(ai_run *r, ai_call *c, const char *program, int version);
