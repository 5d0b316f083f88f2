// Cutting forces. Stand-ins until the force model is built: the cut driver's contact records,
// depth and width notes are taken and dropped, and the part heat never changes the frame.
#include "stock/stock_cut.h"

void kernel_groups(int, const double *) {}
void kernel_note(int, double, double, bool, const double *, double, double) {}
void ap_note(double *, double *, double, double, int, double, double) {}
void spread_note(double *, double, double) {}
bool stock_part_dt(void) { return false; }
