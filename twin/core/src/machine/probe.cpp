// Touch probe and tool setter. Stand-in until their models are built: the setter is never
// pressed and the probe never touches; the probe pin already follows the plant's contact
// through the setter wire.
#include "machine/probe.h"

#include "machine/machine.h"
#include "machine/pins.h"
#include "machine/plant.h"
#include "machine/plant_power.h"
#include "sim/mcu.h"
#include "sim/trace.h"

setter_rec setter;
tp_rec tp;

bool probe_contact(const double *) { return false; }
bool setter_pressed(const double *) { return false; }
double tp_update(const double *, const double *, const double *) { return 0; }
double tp_touch(const double *, const double *) { return 0; }
bool tp_seat_open(const double *, bool) { return false; }
bool plant_tp_typical(void) { return plant_cfg.probe_typical; }

void apply_probe_pin(void)
{
    int level = pl_wire(plant_wiring.setter, plant.probe_contact != plant_cfg.setter_nc);
    if (level == plant.probe_pin) return;
    plant.probe_pin = (uint8_t)level;
    mcu_gpio_in(PORT_PROBE, (uint16_t)level, 1);
    trace_input(PORT_PROBE, mcu_gpio_get(PORT_PROBE, 0xffff));
}

void pl_setter_init(void) { setter = setter_rec{}; }
void pl_setter_changed(bool pressed, uint64_t) { setter.pressed = pressed; }
