// Reports: the real-time status report, the "[GC:" state line, the banner, the probe line and
// the long listings ("$#", "$I", "$N", help) that run as channel jobs.
#pragma once

#include "kn_kernel.h"

void kn_report_status(kn_kernel *k, int ch, bool full);
void kn_report_add(kn_kernel *k, uint32_t bits);
void kn_report_banner(kn_kernel *k, int ch);
void kn_report_modes(kn_kernel *k, int ch);
void kn_report_probe(kn_kernel *k, int ch);

// Machine position in mm and the work offset per axis (machine minus offset is the work
// position, also on a rotated system and with the height map); *dz gets the map's correction.
void kn_report_offsets(kn_kernel *k, double *machine, double *offset, double *dz);

int kn_job_params(kn_kernel *k, kn_job *job);
int kn_job_build_info(kn_kernel *k, kn_job *job);
int kn_job_startup_lines(kn_kernel *k, kn_job *job);
int kn_job_help(kn_kernel *k, kn_job *job);
