// Tool wear. Stand-in until the wear books are built: wear tracking is off, so mounting a tool
// books nothing.
#include "stock/wear.h"

void wear_tool_in(const char *, double) {}

void wear_note(double, double, double) {}

void wear_json(FILE *f) { fprintf(f, "\"wear\": {\"track\": false, \"effect\": false, \"alpha_deg\": 10, \"tools\": []}"); }
int wear_current(void) { return -1; }
const wear_tool_t *wear_get(int) { return nullptr; }
double wear_vb_mm(const wear_tool_t *) { return 0; }
double wear_edge_um(const wear_tool_t *) { return 0; }
