// Spindle drive. Stand-in until the drive model is built: there is no drive, so it takes no
// faults, its fault relay never trips, and it never answers on the bus.
#include "machine/hy.h"

bool hy_load(json_node *, char *, size_t) { return true; }
void hy_init(bool) {}
void hy_mains(bool, double) {}
bool hy_coolant(bool) { return false; }
bool hy_fault(const char *) { return false; }
bool hy_fault_relay(void) { return false; }
void hy_from_bus(uint8_t, rs485_line_t) {}
void hy_set_load(double) {}
