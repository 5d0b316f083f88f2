// Spindle drive. For now only the entry the machine archive loader calls, and a drive that
// never answers on the bus.
#include "hy.h"

bool hy_load(json_node *, char *, size_t) { return true; }
void hy_from_bus(uint8_t, rs485_line_t) {}
