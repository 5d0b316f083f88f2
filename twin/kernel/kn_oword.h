// O-word flow control and subroutines: the O-word statements, the blocks they collect, M98 and
// M99 subprogram calls, and the channel's O-word store.
#pragma once

#include <stdint.h>

#include "kn_kernel.h"

bool kn_oword_take(kn_kernel *k, int ch, const char *line, uint32_t *code);
bool kn_oword_collecting(kn_kernel *k, int ch);
int kn_oword_collect(kn_kernel *k, int ch, const char *line);
void kn_oword_collect_refused(kn_kernel *k, int ch, const char *line);
void kn_oword_store_clear(kn_kernel *k, int ch);
void kn_oword_reset(kn_kernel *k);
// A stacked source ended: 1 when reading goes on in the source below it, 0 when reading waits
// (the modes M73 saved come back once motion stops, and then with a job of their own), -1 when
// the channel's source must close.
int kn_oword_eof(kn_kernel *k, int ch);
// The O-word store stopped being the channel's source.
void kn_oword_file_gone(kn_kernel *k, int ch);
bool kn_oword_in_m98(const kn_kernel *k);
int kn_oword_m98_find(kn_kernel *k, int ch, double p);
int kn_oword_m98(kn_kernel *k, int ch, double p, int l);
int kn_oword_m99(kn_kernel *k, int ch);
// Runs macro file P L times; for G65 (`g65`) #i takes values[i] for each bit i of `mask`.
int kn_oword_macro(kn_kernel *k, int ch, int32_t p, int l, bool g65, const double *values, uint32_t mask);
