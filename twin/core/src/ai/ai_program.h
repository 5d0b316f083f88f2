// The tools that work on a whole program: checked on a hidden copy, simulated to its end on a
// hidden copy, or run on the machine itself.
#pragma once

struct ai_call;

int t_program_check(ai_call *c);
int t_program_simulate(ai_call *c);
int t_program_run(ai_call *c);
