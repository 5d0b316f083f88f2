// A tool runner of the tests' own for the job page: it fills the page's port and really does the
// work on a thread of its own, generating a plain job or one in set-ups, storing the programs and
// the job, and, with "verify", cutting them on the twin; the completions come back on the test's
// "window" thread when it pumps.
#pragma once

#include "../cam/cut_check.h"
#include "studio_cam/scm_port.h"

// Fills the port; the blank, the tool and the design part are the twin's, as the cut check sets
// them up.
void tool_runner_start(double w, double d, double h, const char *tool, const cut_design_t &design);
void tool_runner_stop(void);
// Runs the completions of finished calls on this thread; true when one ran.
bool tool_runner_pump(void);
// Pumps until the runner is idle, at most seconds long; false on time-out.
bool tool_runner_wait(double seconds);
// The removed volume of the last twin run, -1 when none.
double tool_runner_removed(void);
// The twin's seconds over an operation's lines (first to last) in the last program cut with
// "verify", -1 when they were not timed.
double tool_runner_time(int first, int last);
