// Two tools that act through the twin's control port: a part-library record set up again on a
// machine as it was cut (part_load), and the user's window asked to show something (window_show).
#pragma once

struct ai_call;

extern const char PART_LOAD_DESC[], PART_LOAD_INPUT[], PART_LOAD_OUTPUT[];
extern const char WINDOW_SHOW_DESC[], WINDOW_SHOW_INPUT[], WINDOW_SHOW_OUTPUT[];
int t_part_load(ai_call *c);
int t_window_show(ai_call *c);
