// Programs changed by intent (program_edit) and loaded onto machines without starting them
// (program_load, through the user's window with their yes), and the difference between two
// program texts in words, which the window's own paste check uses too.
#pragma once

#include <cstddef>

struct ai_call;

extern const char PROGRAM_EDIT_INPUT[], PROGRAM_EDIT_OUTPUT[], PROGRAM_LOAD_INPUT[], PROGRAM_LOAD_OUTPUT[];
int t_program_edit(ai_call *c);
int t_program_load(ai_call *c);
int t_open_in_window(ai_call *c);
// How the new text differs from the one loaded now: English into en, the user's language into loc.
void ai_diff_summary(const char *now, const char *next, char *en, size_t en_size, char *loc, size_t loc_size);
