// Workpiece model. For now only the entry the machine archive loader calls; the cutting
// defaults it reads are kept by the workpiece model once that exists.
#include "stock.h"

void stock_load(json_node *) {}
