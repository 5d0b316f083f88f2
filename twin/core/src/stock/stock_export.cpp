// Workpiece exports. Stand-in until the mesher and the PNG writer exist: every export is
// refused, nothing is written.
#include "stock/stock_export.h"

long stock_export_stl(const char *, int, const double *, bool, double) { return -1; }
bool stock_write_stl(const char *, double) { return false; }
bool stock_export_png(const char *, bool, double, double) { return false; }
bool stock_write_png(const char *, double, double) { return false; }
