// Work that only makes the twin faster must not change what a run does: the summary of the
// pocketing benchmark's first lines is kept from an earlier build and must come out the same,
// but for the wall-clock figures and the firmware's RAM size, which follows the code.

// g++ 12 with AddressSanitizer warns wrongly inside std::regex (GCC bug 105616); it has to be
// turned off before the first include.
#if defined(__SANITIZE_ADDRESS__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include "child.h"

namespace {

std::string read_text(const std::string &path)
{
    std::ifstream f(path);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

std::string without_build_figures(std::string text)
{
    for (const char *key : {"wall_s", "speed_x", "firmware_ram"})
        text = std::regex_replace(text, std::regex(std::string("\"") + key + "\": [0-9.]+"),
                                  std::string("\"") + key + "\": 0");
    return text;
}

}  // namespace

TEST(RunSummary, SpeedWorkKeepsThePocketRunAsItWas)
{
    std::string data = KR5_TEST_DATA;
    Outcome r = run_child(KR5SIM_EXE, {KR5_SCENARIOS "/kr5-settings.nc", (data + "/pocket-start.nc").c_str()});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(without_build_figures(r.out), read_text(data + "/pocket-start.summary"));
}
