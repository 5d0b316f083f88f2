// Putting a setup source onto a twin: a fresh twin made ready and set up, the later set-ups of a
// job, and the tools setup_copy and setup_example.
#pragma once

struct ai_call;
struct osrc;

// Restarts the call's machine's twin fresh, makes it ready and applies the source.
bool prepare(ai_call *c, const osrc *s);
bool apply_setup(ai_call *c, const osrc *s);
bool apply_next(ai_call *c, const osrc *s);
int t_setup_copy(ai_call *c);
int t_setup_example(ai_call *c);
int t_load_example(ai_call *c);
