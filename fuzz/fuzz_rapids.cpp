// libFuzzer target for the rapid check: the first line is the "--tool-r" text, the rest a
// program; every input gives a count of 0 or more with its area and line, or -1 for a grid that
// cannot be had.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "cam_cli/cam_cli.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > 3000) return 0;   // longer programs only repeat the moves of short ones, more slowly
    std::string text((const char *)data, size);
    size_t nl = text.find('\n');
    std::string spec = text.substr(0, nl), program = nl == std::string::npos ? "" : text.substr(nl + 1);
    double radii[RG_TOOLS];
    rg_radii(spec.c_str(), radii);
    // Tools wider than 20 mm stamp the same cells as narrow ones, only many more of them each.
    for (double r : radii)
        if (r > 10) return 0;
    double area = -1;
    int line = -1;
    int count = rapids_into(program.c_str(), radii, RG_TOOLS, &area, &line);
    if (count < -1 || area < 0 || line < 0 || (count == 0 && (area != 0 || line != 0))) abort();
    return 0;
}
