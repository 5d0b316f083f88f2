// Workpiece set-up. For now only the entry the machine archive loader calls.
#include "setup.h"

void setup_load(json_node *) {}
