// What the recordings and the HIL log read from the machine, the controller and the workpiece:
// they sit below those layers and reach them through the records filled here.
#include "entry/feed.h"

#include <cstring>

#include "board/ctl.h"
#include "foundation/bridge.h"
#include "machine/drive.h"
#include "machine/geom.h"
#include "machine/hy.h"
#include "machine/machine.h"
#include "machine/plant.h"
#include "machine/probe.h"
#include "session/rt.h"
#include "session/sender.h"
#include "session/ui.h"
#include "sim/hil.h"
#include "sim/mcu.h"
#include "sim/rec.h"
#include "sim/sim.h"
#include "stock/stock.h"
#include "ui/ui_state.h"

static void machine_part(rec_sample_t *s)
{
    for (int a = 0; a < 3; a++) s->pos[a] = plant_pos(a), s->lost[a] = plant_lost(a);
    memcpy(s->tip, geom_on() ? geom_last_tip() : s->pos, sizeof s->tip);
    s->ctl_on = sim.powered;
    if (s->ctl_on) {
        ctl_mpos(&s->mpos[0], &s->mpos[1], &s->mpos[2]);
        s->feed = ctl_rate();
    }
    s->drives = drive_cfg.modelled;
    s->km1 = drive_km1();
    s->bus48 = drive_bus_on();
    for (int a = 0; a < 3; a++) s->ferr_mm[a] = drive[a].ferr, s->drive_state[a] = drive_state_name(a);
}

static void feed_spindle_part(rec_sample_t *s)
{
    vfd_status_t v;
    hy_status(&v);
    s->spindle = v.present;
    s->vfd_state = v.state;
    s->vfd_mains = v.mains;
    s->f_out = v.f_out_hz;
    s->rpm = v.rpm;
    s->amps = v.current_a;
    s->load_pct = v.load_pct;
    s->torque_nm = v.torque_nm;
    s->bus_v = v.bus_v;
    s->run = v.run;
    s->pump = v.pump;
    static char fault[sizeof v.fault + 1];
    memcpy(fault, v.fault, sizeof v.fault);
    fault[sizeof v.fault] = 0;
    s->fault = fault;
    double speed = 0;
    bool ccw = false;
    if (sim.powered && ctl_spindle(&speed, &ccw)) s->cmd_rpm = speed;
}

static void controller_part(rec_sample_t *s)
{
    s->mains = plant_mains_on();
    s->v24 = plant_24v_on();
    if (sim.powered) {
        s->state = ctl_state_text();
        s->alarm = ctl_alarm();
        s->homed = (unsigned)ctl_homed();
        s->limits = plant_limits_seen();
        s->probe = plant.probe_pin;
        s->door = mcu_gpio_get(2, 1u << 3) != 0;
        s->estop = mcu_gpio_get(2, 1u << 6) != 0;
        s->motor_fault = mcu_gpio_get(2, 1u << 8) != 0;
    }
    s->estop_button = plant_estop_pressed();
    s->setter_pressed = setter.pressed;
    s->sensor[0] = plant_sensor_on(0, 0);
    s->sensor[1] = plant_sensor_on(0, 1);
    s->sensor[2] = plant_sensor_on(1, 0);
    s->sensor[3] = plant_sensor_on(1, 1);
    s->sensor[4] = plant_sensor_on(2, 0) || plant_sensor_on(2, 1);
}

static void cut_part(rec_sample_t *s)
{
    s->work = plant_work_active();
    if (!s->work) return;
    s->cutting = stock.cutting;
    const stock_cut_t &c = stock.last_cut;
    s->mrr = c.mrr;
    s->ap = c.ap;
    s->ae = c.ae;
    s->fz = c.fz;
    s->cut_rpm = c.rpm;
    s->fx = c.fx;
    s->fy = c.fy;
    s->fz_n = c.fz_axial;
    s->cut_torque = c.torque;
    s->power_w = c.power;
    s->kc = c.kc;
    s->removed = stock.removed_mm3;
}

static void sample(rec_sample_t *s)
{
    machine_part(s);
    feed_spindle_part(s);
    controller_part(s);
    cut_part(s);
}

static int ui_state(char *buf, size_t size)
{
    static bridge_state_t st;   // large: kept off the stack
    ui_fill_state(&st, rt_speed());
    return ui_state_json_open(&st, buf, size);
}

static const char *machine_name(void) { return plant_cfg.name; }

static void steps_per_mm(double out[3]) { memcpy(out, plant_cfg.steps_per_mm, 3 * sizeof *out); }

static void from_bus(uint8_t byte, uint32_t baud, uint8_t parity) { hy_from_bus(byte, rs485_line_t{baud, parity}); }

static void coolant(bool on) { hy_coolant(on); }

static void on_enable(uint8_t bits) { plant_on_enable(bits); }

void feed_wire(void)
{
    rec_hook = rec_source{sample, ui_state, ctl_pulse_us, machine_name, drive_model_name, plant_max_inputs};
    hil_hook = hil_source{steps_per_mm, plant_on_step, on_enable, coolant, from_bus, plant_init, sender_directive};
}
