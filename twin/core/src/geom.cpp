// Geometric and thermal errors. For now only the entry the machine archive loader calls: the
// error model stays off.
#include "geom.h"

bool geom_load(json_node *, char *, size_t) { return true; }
