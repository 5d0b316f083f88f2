// Hardware-in-the-loop log. Stand-in until the HIL log is built: no log is ever written or
// replayed.
#include "sim/hil.h"

void hil_log_input(int, uint16_t) {}
void hil_log_step(uint16_t, uint16_t) {}
void hil_log_enable(uint16_t) {}
void hil_log_pc(const char *) {}
bool hil_replaying(void) { return false; }
