// Hardware-in-the-loop log. Stand-in until the HIL log is built: no log is ever written.
#include "hil.h"

void hil_log_input(int, uint16_t) {}
