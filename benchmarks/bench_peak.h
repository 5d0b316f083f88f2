// Peak resident size beside each speed figure: the kernel's high-water mark of this process
// (VmHWM), read after a measurement and then reset, so each figure shows what that measurement
// itself reached (the program's own code and data included). Linux only; elsewhere none is given.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace bench_peak {

// The high-water mark in MiB, or a negative number when the kernel does not say.
inline double high_water_mib()
{
    FILE *f = fopen("/proc/self/status", "r");
    if (!f) return -1;
    char line[256];
    double kib = -1;
    while (fgets(line, sizeof line, f))
        if (!strncmp(line, "VmHWM:", 6)) kib = strtod(line + 6, nullptr);
    fclose(f);
    return kib < 0 ? -1 : kib / 1024;
}

// Starts the high-water mark again from what is resident now.
inline void reset_high_water()
{
    if (FILE *f = fopen("/proc/self/clear_refs", "w")) {
        fputs("5", f);
        fclose(f);
    }
}

}  // namespace bench_peak
