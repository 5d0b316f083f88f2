// Hardware-in-the-loop log: items the twin adds while a log is written.
#pragma once

#include <cstdint>

void hil_log_input(int port, uint16_t level);
