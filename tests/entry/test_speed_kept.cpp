// Work that only makes the twin faster must not change what a run does: the summary of the
// pocketing benchmark's first lines is kept from an earlier build and must come out the same,
// but for the wall-clock figures.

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

std::string without_wall_clock(std::string text)
{
    text = std::regex_replace(text, std::regex("\"wall_s\": [0-9.]+"), "\"wall_s\": 0");
    return std::regex_replace(text, std::regex("\"speed_x\": [0-9.]+"), "\"speed_x\": 0");
}

// AddressSanitizer puts redzones between the firmware's variables, so its RAM sections grow.
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define RAM_HAS_REDZONES 1
#endif
#endif
#ifdef __SANITIZE_ADDRESS__
#define RAM_HAS_REDZONES 1
#endif

std::string without_ram_size_if_sanitized(std::string text)
{
#ifdef RAM_HAS_REDZONES
    return std::regex_replace(text, std::regex("\"firmware_ram\": [0-9]+"), "\"firmware_ram\": 0");
#else
    return text;
#endif
}

}  // namespace

TEST(RunSummary, SpeedWorkKeepsThePocketRunAsItWas)
{
    std::string data = KR5_TEST_DATA;
    Outcome r = run_child(KR5SIM_EXE, {KR5_SCENARIOS "/kr5-settings.nc", (data + "/pocket-start.nc").c_str()});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(without_ram_size_if_sanitized(without_wall_clock(r.out)),
              without_ram_size_if_sanitized(read_text(data + "/pocket-start.summary")));
}
