// Macro calls: G65 with the built-in macros P1-P7 or a macro file, and the modal macros G66
// (called after every G0/G1 move) and G66.1 (every block is a call), cancelled by G67.
#pragma once

#include "kn_kernel.h"

struct ngc_block;

int kn_macro_check(kn_kernel *k, ngc_block *b);   // 0 or an error code
// True when the block's effect is the macro layer's: G65, G66, G66.1, or a call under G66.1.
bool kn_macro_block(const kn_kernel *k, const ngc_block *b);
uint32_t kn_macro_exec(kn_kernel *k, int ch, ngc_block *b);   // 0 or an error code
// Calls macro P (the word values of letters A-Z, given in `mask`) L times.
int call_macro(kn_kernel *k, int ch, uint32_t mask, const float *values);
int run_macro(kn_kernel *k, uint32_t mask, const float *values);   // built-in macros
bool g66_due(const kn_kernel *k, const ngc_block *b);
int job_g66(kn_kernel *k, kn_job *job);
