// Line execution, block execution and interpreter jobs: one G-code line of a channel is read,
// checked and applied in a fixed order of effects, its motion handed to the planner; work that
// cannot finish at once becomes the channel's job, which answers the line when it ends.
#pragma once

#include "kn_kernel.h"

// Pending-job bits of a job slot, in the order the chain hands the slot on.
enum {
    KN_JOB_PAUSE = 0x001, KN_JOB_END = 0x002, KN_JOB_ARC = 0x004, KN_JOB_CYCLE = 0x008,
    KN_JOB_SPLINE = 0x010, KN_JOB_PROBE = 0x020, KN_JOB_COMP = 0x040, KN_JOB_G66 = 0x080,
    KN_JOB_THREAD = 0x100, KN_JOB_TAP = 0x200, KN_JOB_HM = 0x400, KN_JOB_RETURN = 0x800
};

// 0 ok, 1-253 an error code, KN_BUSY (offer the line again) or KN_LATER (a job answers).
// A jog line is the text after "$J=".
uint32_t kn_ngc_exec(kn_kernel *k, int ch, char *line, int jog);
// Whether the channel's held line would be turned away again for a reason only an interrupt
// can end (no planner room yet, motion not yet stopped), without the clock having a say.
bool kn_ngc_held_waits(const kn_kernel *k, int ch);
// At a subroutine's return: the modal state M73 saved at this call level comes back, as by a
// block holding only M72; 0 when there is none, else that block's result.
uint32_t kn_ngc_auto_restore(kn_kernel *k, int ch);
void kn_ngc_sync_position(kn_kernel *k);
void kn_ngc_jobs_cancel(kn_kernel *k);
bool kn_ngc_job_holds_motion(const kn_job *job);
// Whether the board's clock can time a dwell of that many seconds; longer ones are refused.
bool kn_ngc_dwell_fits(const kn_kernel *k, double s);
// Seconds in ticks of the board's clock; 0 for none and for what the clock cannot time.
uint64_t kn_ngc_ticks(const kn_kernel *k, double s);
// Hands a job slot to its first pending job; 1 when none is left (the slot is done).
int kn_ngc_next_job(kn_job *job);
// A job's deadline that does not run while the machine is held; true once it has passed.
bool kn_ngc_deadline_passed(kn_kernel *k, kn_job *job);
