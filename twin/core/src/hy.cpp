// Spindle drive. For now only the entry the machine archive loader calls.
#include "hy.h"

bool hy_load(json_node *, char *, size_t) { return true; }
