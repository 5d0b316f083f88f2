// libFuzzer target for the probe-report log of the probe and inspection commands: any text gives
// at most the reports asked for, each with the flag 0 or 1, and a report never reads past its line.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "cam_cli/cam_cli.h"
#include "inspect/probe.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string text((const char *)data, size);
    probe_prb_t reports[8];
    int n = prb_read_text(text.data(), reports, 8);
    if (n < 0 || n > 8) abort();
    for (int i = 0; i < n; i++)
        if (reports[i].ok != 0 && reports[i].ok != 1) abort();
    return 0;
}
