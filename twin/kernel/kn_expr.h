// Expressions and parameters: the evaluator of bracketed expressions, functions and parameter
// references in G-code words, and the parameter table with its scoping by call level.
// Every operation returns 0 or a kernel error code; a failed assignment changes nothing.
#pragma once

#include "kn_kernel.h"

// Parameters. `number` 0 means the named parameter `name` (lower case, at most 31 characters).
int kn_param_get(const kn_kernel *k, uint32_t number, const char *name, double *value);
int kn_param_set(kn_kernel *k, uint32_t number, const char *name, double value);
void kn_param_drop(kn_kernel *k, uint8_t level);
bool kn_param_exists(const kn_kernel *k, const char *name);
// True when the table cannot take this parameter: a read-only system parameter.
bool kn_param_read_only(const kn_kernel *k, uint32_t number, const char *name);

// Readers over normalised block text (no blanks, letters in upper case); `pos` is an index into
// `text` that moves past what was read.
int kn_expr_ref(const kn_kernel *k, const char *text, size_t *pos, uint32_t *number,
                char name[32], int depth);
int kn_expr_value(const kn_kernel *k, const char *text, size_t *pos, double *value);
int kn_expr_word(const kn_kernel *k, const char *text, size_t *pos, float *value);
