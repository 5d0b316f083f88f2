// Tool wear. Stand-in until the wear books are built: wear tracking is off, so mounting a tool
// books nothing.
#include "stock/wear.h"

void wear_tool_in(const char *, double) {}

void wear_note(double, double, double) {}

void wear_json(FILE *f) { fprintf(f, "\"wear\": {\"track\": false, \"effect\": false, \"alpha_deg\": 10, \"tools\": []}"); }
