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
void kn_motion_abort(kn_kernel *) {}
void kn_motion_drives_reinit(kn_kernel *) {}

// Halting must reach the board even before the step generator exists.
void kn_motion_halt(kn_kernel *k, uint8_t axes)
{
    if (k->port && k->port->halt) k->port->halt(k->port->user, axes);
    k->mo.halted |= axes;
}

bool kn_motion_idle_held(kn_kernel *k)
{
    return !k->mo.moving && k->mo.head == k->mo.tail && !k->mo.park_active;
}

bool kn_motion_idle(kn_kernel *k)
{
    kn_guard(k, 1);
    bool idle = kn_motion_idle_held(k);
    kn_guard(k, 0);
    return idle;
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
bool kn_ym_start(kn_kernel *, int, uint8_t) { return true; }
bool kn_ym_rx(kn_kernel *, int, uint8_t) { return false; }
void kn_ym_abort(kn_kernel *, int) {}
int kn_file_line(kn_kernel *, int) { return 0; }
void kn_file_job_dropped(kn_kernel *, int) {}
void kn_oword_store_clear(kn_kernel *, int) {}
void kn_home_inputs(kn_kernel *, uint8_t) {}
double kn_hm_dz(const kn_kernel *, double, double) { return 0; }

// No system parameter is known until that table is built.
bool kn_param_system(const kn_kernel *, uint32_t, const char *, float *) { return false; }

bool kn_oword_in_m98(const kn_kernel *) { return false; }
int kn_oword_m98_find(kn_kernel *, int, double) { return 0; }
