// Operations of modules that are not built yet, which the built modules already call. Each is
// an inert stand-in in kn_later.cpp doing the least its callers need; the owning module
// replaces it (and moves its declaration) when it is built.
#pragma once

#include "kn_kernel.h"

struct ngc_block;

// non-volatile store (built)
#include "kn_store.h"
// system commands (built)
#include "kn_sys.h"
// auxiliary I/O (built)
#include "kn_aux.h"
// motion (built: the planner and tick modules declare these)
#include "kn_hold.h"
#include "kn_planner.h"
#include "kn_shaper.h"
#include "kn_tick.h"
// spindle-synchronised motion
void kn_sync_sample(kn_kernel *k, uint64_t now);
bool kn_sync_phase(kn_kernel *k, double *tau);   // true: no further phases in this tick
// line execution (built)
#include "kn_ngc_exec.h"
// O-word blocks
bool kn_oword_collecting(kn_kernel *k, int ch);
void kn_oword_collect_refused(kn_kernel *k, int ch, const char *line);
int kn_oword_collect(kn_kernel *k, int ch, const char *line);
bool kn_oword_take(kn_kernel *k, int ch, const char *line, uint32_t *code);
int kn_oword_m98(kn_kernel *k, int ch, double p, int l);
int kn_oword_m99(kn_kernel *k, int ch);
// spindle and coolant (built)
#include "kn_spindle.h"
// tool change (built)
#include "kn_tool.h"
// YMODEM upload
bool kn_ym_start(kn_kernel *k, int ch, uint8_t byte);
bool kn_ym_rx(kn_kernel *k, int ch, uint8_t byte);
void kn_ym_abort(kn_kernel *k, int ch);
bool kn_ym_poll(kn_kernel *k);
// device channel
void kn_dev_poll(kn_kernel *k);
void kn_dev_reset(kn_kernel *k);
uint32_t kn_dev_break_check(kn_kernel *k, uint32_t line_number, uint32_t tag);
// files and O-word store
int kn_file_line(kn_kernel *k, int ch);
void kn_file_job_dropped(kn_kernel *k, int ch);
void kn_file_close(kn_kernel *k, int ch);
void kn_file_close_all(kn_kernel *k);
bool kn_file_cycle_start(kn_kernel *k);
void kn_file_failed(kn_kernel *k, int ch);
void kn_file_program_end(kn_kernel *k);
char *kn_file_report(kn_kernel *k, char *dst);
void kn_oword_store_clear(kn_kernel *k, int ch);
uint32_t kn_file_cmd(kn_kernel *k, int ch, char *value);
uint32_t kn_file_cmd_all(kn_kernel *k, int ch, char *value);
uint32_t kn_file_cmd_rewind(kn_kernel *k, int ch, char *value);
uint32_t kn_file_cmd_dump(kn_kernel *k, int ch, char *value);
uint32_t kn_file_cmd_delete(kn_kernel *k, int ch, char *value);
uint32_t kn_file_cmd_mkdir(kn_kernel *k, int ch, char *value);
uint32_t kn_file_cmd_rmdir(kn_kernel *k, int ch, char *value);
uint32_t kn_file_cmd_format(kn_kernel *k, int ch, char *value);
uint32_t kn_file_cmd_info(kn_kernel *k, int ch, char *value);
uint32_t kn_file_cmd_mount(kn_kernel *k, int ch, char *value);
uint32_t kn_file_cmd_unmount(kn_kernel *k, int ch, char *value);
uint32_t kn_file_cmd_cwd(kn_kernel *k, int ch, char *value);
// homing (built)
#include "kn_home.h"
// probe and height map (built)
#include "kn_probe.h"
// system parameters (built)
#include "kn_sysparam.h"
// O-word flow control and subroutines
bool kn_oword_in_m98(const kn_kernel *k);
int kn_oword_m98_find(kn_kernel *k, int ch, double p);
// O-word reset
void kn_oword_reset(kn_kernel *k);
// cutter radius compensation
void kn_comp_reset(kn_kernel *k);
void kn_comp_on(kn_kernel *k, const double position[KN_AXES_MAX], int first, int second,
                int normal, float radius);
int kn_comp_move(kn_kernel *k, const kn_comp_seg *seg, int trial);
void kn_comp_off(kn_kernel *k, int trial);
void kn_comp_flush(kn_kernel *k, int trial);
bool kn_comp_drain(kn_kernel *k);
void kn_comp_drop(kn_kernel *k);
// drilling cycles, tapping and threading; splines and macro calls: their block checks
int kn_cycle_check(const kn_kernel *k, ngc_block *b);
int kn_spline_check(const kn_kernel *k, ngc_block *b);
int kn_macro_check(kn_kernel *k, ngc_block *b);
