// program_debug runs a program on the debugger's hidden copy to a line or a condition and stops
// virtual time there; program_restart builds (and may run) a restart from a file line.
#pragma once

struct ai_call;

int t_program_debug(ai_call *c);
int t_program_restart(ai_call *c);
