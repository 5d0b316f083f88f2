// kr5sim's start-up check of the firmware's RAM and its EEPROM image options.
#include <gtest/gtest.h>

#include <vector>

#include "../support/child.h"
#include "test_files.h"

namespace {

// Runs kr5sim as a child process and checks its exit code and output. An executable without the
// firmware's RAM sections stops with code 2. The EEPROM image options create a write-through file
// and prefer it to the start image once it exists. A path that cannot be written is fatal for the
// write-through file but only reported for the saved copy, and a missing option value prints
// usage.
TEST(Cli, MissingRamSectionsStopTheProgram)
{
    Outcome r = run_child(KR5SIM_BARE, {"--version"});
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(r.err, "kr5sim: the firmware's RAM sections are missing (see src/fw_ram)\n");
    EXPECT_EQ(r.out, "");
}

TEST(Cli, WriteThroughFileIsCreatedFromTheStartImage)
{
    TempDir dir;
    std::string src = dir / "src.nvs", through = dir / "through.nvs", saved = dir / "saved.nvs";
    FILE *f = fopen(src.c_str(), "wb");
    fputs("KR5", f);
    fclose(f);

    Outcome r = run_child(KR5SIM_EXE, {"--nvs", src.c_str(), "--nvs-through", through.c_str(),
                                       "--save-nvs", saved.c_str()});
    EXPECT_EQ(r.code, 0) << r.err;
    // The 3-byte start image is padded with 0xFF to 4096 bytes in both files.
    std::vector<uint8_t> want(4096, 0xFF);
    want[0] = 'K', want[1] = 'R', want[2] = '5';
    EXPECT_EQ(file_bytes(through), want);
    EXPECT_EQ(file_bytes(saved), want);

    // An existing write-through file wins over the start image.
    r = run_child(KR5SIM_EXE, {"--nvs", "blank", "--nvs-through", through.c_str(), "--save-nvs",
                               saved.c_str()});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(file_bytes(saved), want);
}

TEST(Cli, EepromFileProblems)
{
    TempDir dir;
    std::string bad = dir / "no/such/through.nvs", saved = dir / "no/saved.nvs";
    // A write-through file that cannot be created ends the run with code 2.
    Outcome r = run_child(KR5SIM_EXE, {"--nvs-through", bad.c_str()});
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(r.err, "kr5sim: cannot write " + bad + "\n");

    r = run_child(KR5SIM_EXE, {"--save-nvs", saved.c_str()});   // reported, not fatal
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.err, "kr5sim: cannot write " + saved + "\n");

    // --nvs without a value prints usage and exits with 2.
    r = run_child(KR5SIM_EXE, {"--nvs"});
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(r.err.rfind("usage: kr5sim", 0), 0u) << r.err;
}

}  // namespace
