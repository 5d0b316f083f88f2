// Stand-ins for operations of modules that are not built yet. Each does the least its present
// callers need and nothing more; the owning module replaces it when it is built.
#include "kn_later.h"

#include <string.h>

#include "kn_expr.h"
#include "kn_ngc_read.h"

// The real start decides Idle or Alarm and runs the startup lines; starting is all we need.
void kn_proto_start(kn_kernel *k)
{
    k->booting = 0;
    k->started = 1;
}

void kn_proto_poll(kn_kernel *) {}
void kn_proto_host_lost(kn_kernel *, int) {}
void kn_report_banner(kn_kernel *, int) {}

void kn_report_add(kn_kernel *k, uint32_t bits)
{
    for (int i = 0; i < KN_CHANNELS; i++) k->ch[i].report |= (uint16_t)bits;
}

void kn_settings_changed(kn_kernel *) {}
void kn_store_load(kn_kernel *) {}
bool kn_store_coords(kn_kernel *) { return true; }
bool kn_store_tools(kn_kernel *) { return true; }

void kn_store_read_g92(kn_kernel *k, double offsets[KN_AXES_MAX])
{
    for (int i = 0; i < KN_AXES_MAX; i++) offsets[i] = k->gc.g92_stored[i];
}

void kn_aux_init(kn_kernel *) {}
void kn_aux_release(kn_kernel *, int) {}
void kn_aux_drop(kn_kernel *) {}
// No synchronised output is queued before the auxiliary module exists; a begun block only
// consumes its masks.
void kn_aux_take(kn_aux *, kn_block *, int32_t) {}
void kn_aux_block(kn_kernel *, kn_block *b) { b->aux_set = b->aux_clear = 0; }
void kn_aux_tick(kn_kernel *) {}

// Without the spindle synchronisation a synchronised block stands at rest.
void kn_sync_sample(kn_kernel *, uint64_t) {}
bool kn_sync_phase(kn_kernel *k, double *)
{
    k->mo.speed = 0;
    return true;
}

// Position from the step counters, without the height map.
void kn_ngc_sync_position(kn_kernel *k)
{
    for (int i = 0; i < k->axes; i++) {
        float spm = k->set.steps_per_mm[i];
        k->gc.position[i] = spm > 0 ? k->steps[i] / (double)spm : 0.0;
    }
}

void kn_spindle_init(kn_kernel *) {}
float kn_spindle_actual(const kn_kernel *) { return 0; }
void kn_spindle_sync(kn_kernel *) {}
bool kn_laser(const kn_kernel *) { return false; }
float kn_spindle_target(kn_kernel *, float speed) { return speed > 0 ? speed : 0; }

float kn_spindle_duty(kn_kernel *, float, float *max_duty)
{
    *max_duty = 1;
    return 0;
}

bool kn_spindle_variable(const kn_kernel *k)
{
    const kn_port *p = k->port;
    return p->spindle_kind == 2 ||
           (p->spindle_kind == 1 && (k->set.pwm_options & 1) && k->set.spindle_max > k->set.spindle_min);
}

bool kn_ym_start(kn_kernel *, int, uint8_t) { return true; }
bool kn_ym_rx(kn_kernel *, int, uint8_t) { return false; }
void kn_ym_abort(kn_kernel *, int) {}
int kn_file_line(kn_kernel *, int) { return 0; }
void kn_file_job_dropped(kn_kernel *, int) {}
void kn_oword_store_clear(kn_kernel *, int) {}
void kn_home_inputs(kn_kernel *, uint8_t) {}
void kn_probe_tick(kn_kernel *, uint64_t) {}
bool kn_home_within(kn_kernel *, const double *) { return true; }
double kn_hm_dz(const kn_kernel *, double, double) { return 0; }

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
