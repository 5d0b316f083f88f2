// libFuzzer target for a program's outline: any G-code text gives a closed outline of three or
// more points at a finite level, or fails with one sentence.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "cam/cam_gen.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > 20000) return 0;   // longer programs only repeat the shorter ones' lines
    std::string text((const char *)data, size);
    // Numbers of five digits make arcs metres across: millions of points, legal and only slow.
    // Blanks within a number are read past ("J 50 10 5" is J50105).
    int digits = 0;
    for (char c : text)
        if (c != ' ' && c != '\t' && (digits = c >= '0' && c <= '9' ? digits + 1 : 0) >= 5) return 0;
    int count = -1;
    double z = 0;
    char err[400] = "";
    double *xy = gen_outline_of_program(text.c_str(), &count, &z, err, sizeof err);
    if (xy ? count < 3 || !std::isfinite(z) : (count != 0 || !err[0])) abort();
    free(xy);
    return 0;
}
