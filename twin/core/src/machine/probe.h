// Touch probe and tool setter: when each closes the controller's one probe input, and the pin
// the contact reaches through the setter wire.
#pragma once

#include <cstdint>

struct setter_rec {
    uint8_t pressed;
    double trigger_mm;       // plunger travel at which it switches when not pressed
    double release_mm;       // travel below which it releases when pressed
    int32_t presses;         // makes the bounce events of earlier presses void
};

struct tp_rec {
    uint8_t contact;         // the ball touches the material
    uint8_t seat_open;       // the probe's switch has opened (typical model)
    double touch_at[3];
    double dir[3];
    double pretravel_mm;
    double prev_tip[3];
    double motion[3];        // smoothed motion per step group with ideal steps
    uint8_t prev_valid;
};

extern setter_rec setter;
extern tp_rec tp;

bool probe_contact(const double tip[3]);
bool setter_pressed(const double p[3]);   // p: the tip in the table frame
double tp_update(const double prev[3], const double tip[3], const double motion[3]);
double tp_touch(const double point[3], const double dir[3]);
bool tp_seat_open(const double tip[3], bool contact);
bool plant_tp_typical(void);
void apply_probe_pin(void);
void pl_setter_init(void);
bool pl_setter_pressed(double travel_mm);   // with the plunger pushed down by travel_mm
void pl_setter_changed(bool pressed, uint64_t tick);

bool plant_setter(double xyz[3]);   // the plunger's top in machine mm; false without a plunger
bool plant_probe_seen(void);        // the probe pin read back as a contact
// False without a workpiece; outputs untouched unless a probe is mounted.
bool plant_tp_state(bool *contact, bool *triggered, double *deflection, double *pretravel);
