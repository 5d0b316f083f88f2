// Lockstep API. Stand-in until the API server exists: no client, so nothing wants data and
// what is handed over has nobody to go to.
#include "ui/api.h"

bool api_active(void) { return false; }
bool api_wants_data(void) { return false; }
void api_line(const char *) {}
void api_sample(const path_sample_t *) {}
void api_curve(const curve_row_t *) {}
void api_curve_patch(double, double) {}
