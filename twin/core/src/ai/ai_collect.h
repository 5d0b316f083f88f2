// The thread of a run: it follows the job on the run's twin, collects what happened into the
// run's result and words, and ends the run.
#pragma once

struct ai_call;
struct ai_run;

// The thread body for a run (its argument): a call of its own on the run's machine, the
// collection, then run_finish.
void run_thread(void *run);
// Follows the job on the call's twin and fills the run; sets the run's error when it fails.
void run_collect(ai_run *r, ai_call *c);
