// Modal state and word checks: the interpreter's reset values and program end, the checks of
// a read block in their fixed order with the controller's error codes, the values the checks
// resolve into the block, and the effects of the non-modal commands and of M70-M73.
#pragma once

#include "kn_kernel.h"
#include "kn_ngc_read.h"

// Report-request bits the interpreter queues.
enum {
    KN_RP_WCO = 1, KN_RP_OVERRIDES = 2, KN_RP_SPINDLE = 4, KN_RP_COOLANT = 8, KN_RP_TOOL = 16,
    KN_RP_COORD = 256, KN_RP_SCALING = 512, KN_RP_DIAMETER = 16384
};

void kn_ngc_reset(kn_kernel *k, int keep);
// Program end (M2, M30, M99 outside a subprogram).
void kn_ngc_program_end(kn_kernel *k);

// Checks a read block from channel `ch` and resolves its values: 0 or the first refusal.
int kn_ngc_check(kn_kernel *k, ngc_block *b, int ch);

// Effects of the block's non-modal command: G10, G92 family, G52, G28.1, G30.1.
void kn_ngc_non_modal(kn_kernel *k, const ngc_block *b);
// M70 and M73 save the modal state, M71 invalidates the save; M72 puts a valid save into the
// block for the effects after it and restores what took effect before it.
void kn_ngc_modal_state(kn_kernel *k, ngc_block *b, bool check);
// The block's move in the compensation plane (its motion request left empty).
void comp_seg(const kn_kernel *k, const ngc_block *b, kn_comp_seg *seg);
