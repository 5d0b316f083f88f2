// Stand-ins for operations of modules that are not built yet. Each does the least its present
// callers need and nothing more; the owning module replaces it when it is built.
#include "kn_later.h"

#include <string.h>

#include "kn_expr.h"
#include "kn_ngc_read.h"
#include "kn_settings.h"

// --- non-volatile store
// Without the store every start is a first start: factory defaults.
void kn_store_load(kn_kernel *k)
{
    kn_settings_default(k);
    kn_settings_sane(k);
}

void kn_store_flush(kn_kernel *k) { k->store_dirty = 0; }
bool kn_store_pending(kn_kernel *k) { return k->store_dirty != 0; }
bool kn_store_coords(kn_kernel *) { return true; }
bool kn_store_tools(kn_kernel *) { return true; }

void kn_store_read_g92(kn_kernel *k, double offsets[KN_AXES_MAX])
{
    for (int i = 0; i < KN_AXES_MAX; i++) offsets[i] = k->gc.g92_stored[i];
}

bool kn_store_settings(kn_kernel *k)
{
    k->store_dirty |= 0x02;
    return true;
}

// --- system commands
// Only "$<number>=<value>" until the command table exists; every other "$" line is refused.
uint32_t kn_sys_exec(kn_kernel *k, int, char *line)
{
    const char *p = line + 1;
    uint32_t number = 0;
    bool digits = false;
    for (; *p >= '0' && *p <= '9'; p++, digits = true) number = number * 10 + (uint32_t)(*p - '0');
    if (!digits || *p != '=' || number > 65535) return 3;
    uint32_t code = kn_setting_set(k, number, p + 1);
    return code == KN_BUSY ? 8 : code;
}

// --- auxiliary I/O
void kn_aux_init(kn_kernel *k) { k->aux.report_result = -2; }
void kn_aux_release(kn_kernel *, int) {}
void kn_aux_refresh(kn_kernel *) {}
void kn_aux_drop(kn_kernel *) {}
// No synchronised output is queued before the auxiliary module exists; a begun block only
// consumes its masks.
void kn_aux_take(kn_aux *, kn_block *, int32_t) {}
void kn_aux_block(kn_kernel *, kn_block *b) { b->aux_set = b->aux_clear = 0; }
void kn_aux_tick(kn_kernel *) {}

// --- spindle-synchronised motion
// Without the spindle synchronisation a synchronised block stands at rest.
void kn_sync_sample(kn_kernel *, uint64_t) {}
bool kn_sync_phase(kn_kernel *k, double *)
{
    k->mo.speed = 0;
    return true;
}

// --- interpreter and coordinate transforms
// Every G-code line runs and is answered "ok" until the interpreter exists.
uint32_t kn_ngc_exec(kn_kernel *, int, char *, int) { return 0; }
void kn_ngc_jobs_cancel(kn_kernel *) {}
bool kn_ngc_job_holds_motion(const kn_job *) { return false; }

// Position from the step counters, without the height map.
void kn_ngc_sync_position(kn_kernel *k)
{
    for (int i = 0; i < k->axes; i++) {
        float spm = k->set.steps_per_mm[i];
        k->gc.position[i] = spm > 0 ? k->steps[i] / (double)spm : 0.0;
    }
}

// --- O-word blocks
bool kn_oword_collecting(kn_kernel *, int) { return false; }
void kn_oword_collect_refused(kn_kernel *, int, const char *) {}

// --- spindle and coolant
void kn_spindle_init(kn_kernel *k) { k->sp.coolant_out = 255; }
void kn_spindle_config(kn_kernel *) {}
bool kn_spindle_poll(kn_kernel *) { return false; }
float kn_spindle_actual(const kn_kernel *) { return 0; }
void kn_spindle_sync(kn_kernel *) {}

bool kn_spindle_variable(const kn_kernel *k)
{
    const kn_port *p = k->port;
    if (p->spindle_kind == 1) return (k->set.pwm_options & 1) && k->set.spindle_max > k->set.spindle_min;
    return p->spindle_kind == 2 && p->rs485_out;
}

bool kn_laser(const kn_kernel *) { return false; }
float kn_spindle_target(kn_kernel *, float speed) { return speed > 0 ? speed : 0; }

float kn_spindle_duty(kn_kernel *, float, float *max_duty)
{
    *max_duty = 1;
    return 0;
}

void kn_spindle_override(kn_kernel *) {}
void kn_spindle_hold(kn_kernel *, bool) {}
void kn_spindle_hold_done(kn_kernel *) {}
void kn_spindle_stop_ov(kn_kernel *) {}
void kn_spindle_suspend(kn_kernel *) {}
bool kn_spindle_resume(kn_kernel *, bool) { return false; }
bool kn_spindle_restoring(const kn_kernel *) { return false; }
void kn_spindle_release(kn_kernel *) {}
void kn_spindle_off(kn_kernel *) {}
void kn_spindle_sleep(kn_kernel *) {}
void kn_spindle_reset(kn_kernel *) {}
void kn_spindle_settings_changed(kn_kernel *) {}
void kn_spindle_tap(kn_kernel *, bool) {}
void kn_spindle_sync_lost(kn_kernel *) {}
void kn_spindle_report(kn_kernel *) {}
bool kn_spindle_load_changed(kn_kernel *, float *load) { *load = 0; return false; }
void kn_coolant_toggle(kn_kernel *, uint8_t) {}

// --- tool change
bool kn_tool_poll(kn_kernel *) { return false; }
void kn_tool_cancel(kn_kernel *) {}
void kn_tool_ack(kn_kernel *, int) {}
bool kn_tool_holds_lines(kn_kernel *, int) { return false; }
void kn_tool_cycle_start(kn_kernel *) {}
bool kn_tool_ref_at_setter(kn_kernel *, double *x, double *y) { *x = *y = 0; return false; }

// --- YMODEM upload
bool kn_ym_start(kn_kernel *, int, uint8_t) { return true; }
bool kn_ym_rx(kn_kernel *, int, uint8_t) { return false; }
void kn_ym_abort(kn_kernel *, int) {}
bool kn_ym_poll(kn_kernel *) { return false; }

// --- device channel
void kn_dev_poll(kn_kernel *) {}
void kn_dev_reset(kn_kernel *) {}

// --- files and O-word store
int kn_file_line(kn_kernel *, int) { return 0; }
void kn_file_job_dropped(kn_kernel *, int) {}
void kn_file_close(kn_kernel *, int) {}
void kn_file_close_all(kn_kernel *) {}
bool kn_file_cycle_start(kn_kernel *) { return false; }
void kn_file_failed(kn_kernel *, int) {}
char *kn_file_report(kn_kernel *, char *dst) { return dst; }
void kn_oword_store_clear(kn_kernel *, int) {}

// --- homing, probe and height map
void kn_home_inputs(kn_kernel *, uint8_t) {}
void kn_home_cancel(kn_kernel *) {}
void kn_probe_off(kn_kernel *) {}
void kn_probe_tick(kn_kernel *, uint64_t) {}
bool kn_home_within(kn_kernel *, const double *) { return true; }
double kn_hm_dz(const kn_kernel *, double, double) { return 0; }

// --- system parameters, O-words, cutter compensation, cycle/spline/macro block checks
// No system parameter is known until that table is built.
bool kn_param_system(const kn_kernel *, uint32_t, const char *, float *) { return false; }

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
