// A job in set-ups: every set-up's program written for the blank as it was and saved with the job
// within the call, then checked behind it set-up after set-up on what the ones before left.
#pragma once

struct ai_call;
struct ai_run;
struct gen_setups;

int generate_setups(ai_call *c);
// The body of the thread "mcp gen setups"; the run holds the set-ups record.
void gen_setups_thread(void *run);
// Checks set-up k (from 1) through the closed loop; 1 when it came to its end, else 0 with its
// message set.
int setup_loop(ai_run *r, ai_call *c, gen_setups *s, int k);
// G54's Z of a later set-up without a zero of its own: the set-up before's Z moved by the change of
// the tool offset, to a micrometre.
double setup_next_z(double z_before, double offset_before, double offset_now);
