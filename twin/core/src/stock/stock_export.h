// Workpiece exports: binary STL in a chosen frame and the PNG height map.
#pragma once

// frame 0 machine, 1 program (less origin), 2 blank; the triangle count, -1 on failure.
long stock_export_stl(const char *path, int frame, const double origin[3], bool flush, double cell);
bool stock_write_stl(const char *path, double cell);
bool stock_export_png(const char *path, bool flush, double cell, double tol);
bool stock_write_png(const char *path, double cell, double tol);
