// Copy and paste for an outside AI (sai_, the AI switch's module): the "Copy for an AI" text with the
// program, the machine and what the twin found, the program taken out of an AI's answer, and the
// pasted program that waits for the user's OK before it loads into the twin. Window thread only.
#pragma once

#include <cstddef>

struct bridge_state_t;

// The whole text for an AI chat; the caller frees it. name may be null or empty, text and s null.
char *sai_context(const char *name, const char *text, const bridge_state_t *s);
// The G-code program in an AI's answer, or null when it holds none; the caller frees it.
char *sai_extract_program(const char *answer);
// The text for the current program onto the clipboard; the clipboard hook's result, 0 on failure.
int sai_copy(void);
// 2: a program waits to load (msg asks the user); 1: a program runs, nothing waits; 0: no G-code.
int sai_paste_check(const char *answer, char *msg, size_t size);
int sai_paste_load(void);   // 1 when a waiting program was sent to the twin
const char *sai_paste_title(void);
