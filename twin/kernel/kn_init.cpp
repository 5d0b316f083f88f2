// Start-up: clears the kernel record, takes the board's shape, loads the settings, brings every
// module to its start state, greets the hosts and runs the protocol start.
#include "kn_init.h"

#include <string.h>

#include "kn_aux.h"
#include "kn_channel.h"
#include "kn_error.h"
#include "kn_hold.h"
#include "kn_ngc_modal.h"
#include "kn_proto.h"
#include "kn_report.h"
#include "kn_settings.h"
#include "kn_spindle.h"
#include "kn_store.h"
#include "kn_tick.h"
#include "kn_view.h"

static uint8_t axis_count(uint8_t board_axes)
{
    // A board reporting 0 axes gets 3, and one reporting 8 gets 6.
    if (board_axes == 0) return 3;
    return board_axes > KN_AXES_MAX ? KN_AXES_MAX : board_axes;
}

static void open_channels(kn_kernel *k)
{
    for (int i = 0; i < KN_CHANNELS; i++) k->ch[i].open = (k->port->open_channels >> i) & 1;
    // An MPG port forces channel 2 open whatever the board's open bits say.
    if (k->port->mpg_port) k->ch[2].open = 1;
}

static void arm_auto_report(kn_kernel *k)
{
    // Nothing is armed without an interval or a clock. For example, 200 ms at a clock of 1 MHz is
    // due 200000 ticks from now.
    if (!k->set.autoreport_ms || !k->port->now) return;
    k->auto_armed = 1;
    k->auto_next = kn_now(k) + (uint64_t)k->set.autoreport_ms * (k->port->clock / 1000);
}

void kn_init(kn_kernel *k, const kn_port *port)
{
    // The clear must come first; every default that follows overwrites a zero.
    memset(k, 0, sizeof *k);
    k->port = port;
    k->ov_feed = k->ov_rapid = k->ov_spindle = 100;
    k->booting = 1;
    k->axes = axis_count(port->axes);
    k->boot_tick = kn_now(k);
    k->trace_mask = ~(1u << KN_TR_TICK);
    open_channels(k);

    // Loaded before kn_settings_changed and arm_auto_report, which both read k->set.
    kn_store_load(k);
    kn_settings_changed(k);
    arm_auto_report(k);

    kn_aux_init(k);
    kn_motion_abort(k);
    kn_motion_drives_reinit(k);
    kn_ngc_reset(k, 0);
    kn_spindle_init(k);

    for (int i = 0; i < KN_CHANNELS; i++) kn_report_banner(k, i);
    for (int i = 0; i < KN_CHANNELS; i++) k->ch[i].report |= 0x2000;   // spindle load at start
    kn_trace(k, KN_TR_START, k->bad_blocks != 0, 0, 0);
    // Blocks that failed to read are reported to every channel as a settings-read error.
    if (k->bad_blocks) kn_out_status(k, KN_CH_ALL, KN_E_SETTINGS_READ);

    kn_proto_start(k);
    kn_changed(k);
}

void kn_poll(kn_kernel *k) { kn_proto_poll(k); }

uint64_t kn_calm_until(kn_kernel *k) { return kn_proto_calm_until(k); }
