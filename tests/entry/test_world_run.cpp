// Batch runs with a world: the next run starts where the last one left the machine, the EEPROM
// is written through to the world's file, and one holding only blank defaults is set aside.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <regex>
#include <string>

#include "child.h"
#include "foundation/builtin.h"
#include "foundation/plat.h"
#include "session/world.h"
#include "test_files.h"

namespace {

std::string text_of(const std::string &path)
{
    std::vector<uint8_t> b = file_bytes(path);
    return std::string(b.begin(), b.end());
}

std::string line_with(const std::string &text, const std::string &key)
{
    size_t at = text.find(key);
    if (at == std::string::npos) return "";
    return text.substr(at, text.find('\n', at) - at);
}

std::string first(const std::string &text, const char *pattern)
{
    std::smatch m;
    return std::regex_search(text, m, std::regex(pattern)) ? m.str(0) : "";
}

}  // namespace

TEST(WorldRun, NextRunStartsWhereTheLastEnded)
{
    TempDir dir;
    std::string world = dir / "w", moves = dir / "moves.nc", empty = dir / "empty.nc";
    write_text(moves, "$H\n");   // from the power-on position to the switches
    write_text(empty, "");
    Outcome a = run_child(KR5SIM_EXE, {"--world", world.c_str(), "--tool", "ball 3", moves.c_str()});
    ASSERT_EQ(a.code, 0) << a.err;
    std::string saved = text_of(world + "/world.json");
    EXPECT_NE(saved.find("\"tool\": \"ball 3"), std::string::npos) << saved;
    EXPECT_NE(a.out.find("  \"world\": {\"dir\": \"" + world + "\", \"loaded\": false,"), std::string::npos) << a.out;
    EXPECT_TRUE(plat_file_exists((world + "/eeprom.bin").c_str()));

    Outcome b = run_child(KR5SIM_EXE, {"--world", world.c_str(), empty.c_str()});
    ASSERT_EQ(b.code, 0) << b.err;
    EXPECT_NE(b.err.find("kr5sim: world " + world + ": the machine as the last session left it"), std::string::npos)
        << b.err;
    std::string pos_a = first(a.out, "\"pos_mm\": \\[[^\\]]*\\]"), pos_b = first(b.out, "\"pos_mm\": \\[[^\\]]*\\]");
    EXPECT_NE(pos_a, "");
    EXPECT_NE(pos_a, "\"pos_mm\": [100.000000, 75.000000, -40.000000]");
    EXPECT_EQ(pos_a, pos_b);
    std::string again = text_of(world + "/world.json");
    EXPECT_EQ(line_with(again, "\"tool\""), line_with(saved, "\"tool\""));
    EXPECT_EQ(line_with(again, "\"pos\""), line_with(saved, "\"pos\""));

    // An EEPROM file holding only what the firmware writes on blank storage is set aside and
    // replaced by the factory image.
    std::string blank = dir / "blank.bin";
    Outcome c = run_child(KR5SIM_EXE, {"--nvs", "blank", "--save-nvs", blank.c_str(), empty.c_str()});
    ASSERT_EQ(c.code, 0) << c.err;
    write_text(world + "/eeprom.bin", text_of(blank));
    // A file set aside from the same path in this second; the seconds around it too, should the
    // clock tick over or be stepped while the twin starts.
    for (int k = -2; k < 6; k++) {
        time_t t = time(nullptr) + k;
        struct tm tm;
        char stamp[32];
        localtime_r(&t, &tm);
        strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &tm);
        write_text(world + "/eeprom-unreadable-" + stamp + ".bin", "kept before");
    }
    Outcome d = run_child(KR5SIM_EXE, {"--world", world.c_str(), empty.c_str()});
    ASSERT_EQ(d.code, 0) << d.err;
    EXPECT_NE(d.err.find("holds only the kernel's blank defaults (homing off, 200 mm of travel): kept as " + world +
                         "/eeprom-unreadable-"),
              std::string::npos)
        << d.err;
    EXPECT_NE(d.err.find("-2.bin; the machine starts with the KR-5 factory settings"), std::string::npos) << d.err;
    const builtin_file *factory = builtin_find("@kr5-kernel.nvs");
    ASSERT_NE(factory, nullptr);
    EXPECT_EQ(text_of(world + "/eeprom.bin"), std::string(factory->begin, factory->end));
}

TEST(WorldRun, WorkpieceCellsAreKept)
{
    TempDir dir;
    std::string world = dir / "w", empty = dir / "empty.nc";
    write_text(empty, "");
    Outcome r = run_child(KR5SIM_EXE, {"--world", world.c_str(), "--stock", "0 100 0 50 -60 -80", empty.c_str()});
    ASSERT_EQ(r.code, 0) << r.err;
    std::string saved = text_of(world + "/world.json");
    EXPECT_NE(saved.find("\"cells\": true,"), std::string::npos) << saved;
    EXPECT_TRUE(plat_file_exists((world + "/stock.snap").c_str()));


    // Another session holds the folder: the run goes on, keeps nothing and says so.
    std::string state = dir / "state";
    setenv("FERROWVALE_STATE_DIR", state.c_str(), 1);
    char name[64];
    snprintf(name, sizeof name, "FerrowvaleStudioWorld%016llx",
             (unsigned long long)world_hash(world.data(), world.size(), WORLD_HASH0));
    plat_lockfile *held = plat_instance_lock(name);
    ASSERT_NE(held, nullptr);
    r = run_child(KR5SIM_EXE, {"--world", world.c_str(), empty.c_str()});
    plat_instance_unlock(held);
    unsetenv("FERROWVALE_STATE_DIR");
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.err.find("kr5sim: another session has the world in " + world +
                         " open: this session starts from the factory state and keeps nothing\n"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(r.out.find("\"world\": {"), std::string::npos);
}
