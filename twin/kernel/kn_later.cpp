// Stand-ins for operations of modules that are not built yet. Each does the least its present
// callers need and nothing more; the owning module replaces it when it is built.
#include "kn_later.h"

#include <string.h>

#include "kn_expr.h"
#include "kn_ngc_read.h"
#include "kn_settings.h"

// --- spindle-synchronised motion
// Without the spindle synchronisation a synchronised block stands at rest.
void kn_sync_sample(kn_kernel *, uint64_t) {}
bool kn_sync_phase(kn_kernel *k, double *)
{
    k->mo.speed = 0;
    return true;
}

// --- O-word blocks
bool kn_oword_collecting(kn_kernel *, int) { return false; }
void kn_oword_collect_refused(kn_kernel *, int, const char *) {}
int kn_oword_collect(kn_kernel *, int, const char *) { return 0; }
bool kn_oword_take(kn_kernel *, int, const char *, uint32_t *) { return false; }
int kn_oword_m98(kn_kernel *, int, double, int) { return 0; }
int kn_oword_m99(kn_kernel *, int) { return 0; }

// --- YMODEM upload
bool kn_ym_start(kn_kernel *, int, uint8_t) { return true; }
bool kn_ym_rx(kn_kernel *, int, uint8_t) { return false; }
void kn_ym_abort(kn_kernel *, int) {}
bool kn_ym_poll(kn_kernel *) { return false; }

// --- device channel
void kn_dev_poll(kn_kernel *) {}
void kn_dev_reset(kn_kernel *) {}
uint32_t kn_dev_break_check(kn_kernel *, uint32_t, uint32_t) { return 0; }

// --- files and O-word store
int kn_file_line(kn_kernel *, int) { return 0; }
void kn_file_job_dropped(kn_kernel *, int) {}
void kn_file_close(kn_kernel *, int) {}
void kn_file_close_all(kn_kernel *) {}
bool kn_file_cycle_start(kn_kernel *) { return false; }
void kn_file_failed(kn_kernel *, int) {}
void kn_file_program_end(kn_kernel *) {}
char *kn_file_report(kn_kernel *, char *dst) { return dst; }
void kn_oword_store_clear(kn_kernel *, int) {}
// Without the file module there is no file system: every file command is refused.
uint32_t kn_file_cmd(kn_kernel *, int, char *) { return 3; }
uint32_t kn_file_cmd_all(kn_kernel *, int, char *) { return 3; }
uint32_t kn_file_cmd_rewind(kn_kernel *, int, char *) { return 3; }
uint32_t kn_file_cmd_dump(kn_kernel *, int, char *) { return 3; }
uint32_t kn_file_cmd_delete(kn_kernel *, int, char *) { return 3; }
uint32_t kn_file_cmd_mkdir(kn_kernel *, int, char *) { return 3; }
uint32_t kn_file_cmd_rmdir(kn_kernel *, int, char *) { return 3; }
uint32_t kn_file_cmd_format(kn_kernel *, int, char *) { return 3; }
uint32_t kn_file_cmd_info(kn_kernel *, int, char *) { return 3; }
uint32_t kn_file_cmd_mount(kn_kernel *, int, char *) { return 3; }
uint32_t kn_file_cmd_unmount(kn_kernel *, int, char *) { return 3; }
uint32_t kn_file_cmd_cwd(kn_kernel *, int, char *) { return 3; }

// --- O-words, cutter compensation, cycle/spline/macro block checks
bool kn_oword_in_m98(const kn_kernel *) { return false; }
int kn_oword_m98_find(kn_kernel *, int, double) { return 0; }
void kn_oword_reset(kn_kernel *k)
{
    if (k->ow.call_level) kn_param_drop(k, 1);
    k->ow.depth = k->ow.sub_count = k->ow.call_level = k->ow.skipping_def = 0;
}

void kn_comp_reset(kn_kernel *k) { memset(&k->comp, 0, sizeof k->comp); }
void kn_comp_on(kn_kernel *, const double *, int, int, int, float) {}
int kn_comp_move(kn_kernel *, const kn_comp_seg *, int) { return 0; }
void kn_comp_off(kn_kernel *, int) {}
void kn_comp_flush(kn_kernel *, int) {}
bool kn_comp_drain(kn_kernel *) { return true; }
void kn_comp_drop(kn_kernel *) {}

// The block checks of cycles, splines and macros are not built yet: their words pass as used.
static void use_words(ngc_block *b, const char *letters)
{
    for (const char *c = letters; *c; c++) b->used |= NGC_W(*c);
}

int kn_cycle_check(const kn_kernel *, ngc_block *b)
{
    use_words(b, "EHIJKLPQR");
    return 0;
}

int kn_spline_check(const kn_kernel *, ngc_block *b)
{
    use_words(b, "IJPQ");
    return 0;
}

int kn_macro_check(kn_kernel *, ngc_block *) { return 0; }
