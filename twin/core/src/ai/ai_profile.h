// run_profile: where a run's time went, line by line, from the profile kept with a run or the
// live profile of a machine's last program.
#pragma once

#include <cstddef>

struct ai_call;
struct ai_run;

int t_run_profile(ai_call *c);
// The newest done run with a line profile (id null) or the run with that id, held so that its
// slot is not reused while it is read; null when there is none. run_release lets go.
ai_run *profile_hold(const char *id);
