// Probe input and height map: the probe edge caught by the input interrupt and confirmed by the
// step tick, the end of a probing move, and the grid of surface heights by which the
// interpreter corrects Z, with its "$HM" commands, its listing and the probe-point log.
#pragma once

#include "kn_kernel.h"

void kn_probe_off(kn_kernel *k);
// Input interrupt, while probing: a probe edge starts or releases a trigger.
void kn_probe_edge(kn_kernel *k, uint64_t now);
// Step tick: a trigger held 3 ms stops the move; a release of 1 ms drops it as a bounce.
void kn_probe_confirm(kn_kernel *k, uint64_t now);
// Ends a probing move once motion has stopped: the result is the trigger position, or where the
// axes stand when nothing touched. True on contact; *z gets the result's Z in mm.
bool kn_probe_finish(kn_kernel *k, double *z);

bool kn_hm_on(const kn_kernel *k);
// Correction in mm at machine X, Y: bilinear inside the grid, the nearest edge's outside it.
double kn_hm_dz(const kn_kernel *k, double x, double y);
void kn_hm_log_open(kn_kernel *k);
void kn_hm_log_close(kn_kernel *k);
void kn_hm_log_point(kn_kernel *k, const double *point);   // point: mm per axis
// "$HM" commands: text is what follows "$HM", value what follows "=" (null without "=").
// 0, KN_LATER (the listing job answers) or an error code.
uint32_t kn_hm_cmd(kn_kernel *k, int ch, const char *text, const char *value);
int kn_job_hm(kn_kernel *k, kn_job *job);
