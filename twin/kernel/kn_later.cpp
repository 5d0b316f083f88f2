// Stand-ins for operations of modules that are not built yet. Each does the least its present
// callers need and nothing more; the owning module replaces it when it is built.
#include "kn_later.h"

// The real start decides Idle or Alarm and runs the startup lines; starting is all we need.
void kn_proto_start(kn_kernel *k)
{
    k->booting = 0;
    k->started = 1;
}

void kn_proto_poll(kn_kernel *) {}
void kn_proto_host_lost(kn_kernel *, int) {}
void kn_report_banner(kn_kernel *, int) {}
void kn_settings_changed(kn_kernel *) {}
void kn_store_load(kn_kernel *) {}
void kn_aux_init(kn_kernel *) {}
void kn_aux_release(kn_kernel *, int) {}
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

void kn_ngc_reset(kn_kernel *, int) {}

bool kn_ngc_turned(const kn_kernel *k, int system)
{
    return system >= 0 && system < KN_COORD_SYSTEMS && k->gc.rotation[system] != 0;
}

// Unrotated until the coordinate transforms are built.
void kn_ngc_work_xy(const kn_kernel *k, int system, double *x, double *y, double mx, double my)
{
    *x = mx - k->gc.coord[system][0] - k->gc.tlo[0] - k->gc.g92[0];
    *y = my - k->gc.coord[system][1] - k->gc.tlo[1] - k->gc.g92[1];
}

void kn_spindle_init(kn_kernel *) {}
float kn_spindle_actual(const kn_kernel *) { return 0; }
bool kn_laser(const kn_kernel *) { return false; }
float kn_spindle_target(kn_kernel *, float speed) { return speed > 0 ? speed : 0; }

float kn_spindle_duty(kn_kernel *, float, float *max_duty)
{
    *max_duty = 1;
    return 0;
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
