// The persistent world: its file as written, what is restored and what is refused, files kept
// aside, the lock between processes, and the autosave at rest. In process, on the built-in
// machine archive; the locks live in a private state folder.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <ctime>
#include <dirent.h>
#include <regex>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "foundation/json.h"
#include "foundation/plat.h"
#include "machine/geom.h"
#include "machine_util.h"
#include "session/job.h"
#include "session/world.h"
#include "sim/rtc.h"
#include "sim/sim.h"
#include "stock/setup.h"
#include "stock/stock.h"
#include "stock/wear.h"
#include "test_files.h"

namespace {

std::string read_text(const std::string &path)
{
    std::vector<uint8_t> b = file_bytes(path);
    return std::string(b.begin(), b.end());
}

std::vector<std::string> names_in(const std::string &dir)
{
    std::vector<std::string> names;
    if (DIR *d = opendir(dir.c_str())) {
        while (dirent *e = readdir(d))
            if (e->d_name[0] != '.') names.push_back(e->d_name);
        closedir(d);
    }
    return names;
}

int count_prefixed(const std::string &dir, const std::string &prefix)
{
    int n = 0;
    for (auto &name : names_in(dir)) n += name.rfind(prefix, 0) == 0;
    return n;
}

// A saved world with these members in place of the defaults below.
std::string world_json(const std::string &members)
{
    return "{\"world\": 1, \"saved_at\": \"2026-01-01T00:00:00Z\", \"saved_epoch\": " +
           std::to_string((long long)plat_utc() - 10) + (members.empty() ? "" : ", " + members) + "}\n";
}

class World : public ::testing::Test {
  protected:
    TempDir state, folder;
    std::string dir = folder / "w";
    void SetUp() override
    {
        setenv("FERROWVALE_STATE_DIR", state.path.c_str(), 1);
        ASSERT_EQ(load(builtin_archive()), "");
        job_tool_table_clear();
        job_tool_auto(false);
        wear_reset();
        stock_remove();
        world_probe_cal_set(nullptr);
        sim.now = 0;
    }
    void TearDown() override
    {
        char err[400];
        world_discard();
        world_close(err, sizeof err);
        stock_remove();
    }
    // Opens the world with a saved file, stderr captured.
    std::string open_with(const std::string &text, int skip = 0, double off = 0)
    {
        plat_mkdir(dir.c_str());
        write_text(dir + "/world.json", text);
        char err[400] = "";
        testing::internal::CaptureStderr();
        bool ok = world_open(dir.c_str(), false, skip, err, sizeof err, off);
        std::string said = testing::internal::GetCapturedStderr();
        EXPECT_TRUE(ok) << err;
        return said;
    }
};

// The saved file is the format's text, key for key and blank for blank, and it comes back.
TEST_F(World, SavedFileIsTheFormatAndRestores)
{
    char err[400];
    ASSERT_TRUE(world_open(dir.c_str(), false, 0, err, sizeof err, -1)) << err;
    EXPECT_FALSE(world_loaded());
    for (int a = 0; a < 3; a++) plant_cfg.power_on_pos[a] = 10.0 * (a + 1) * (a == 2 ? -1 : 1);
    ASSERT_TRUE(stock_set_tool("ball 3", err, sizeof err)) << err;
    std::string tool = stock_tool_spec();
    job_tool_table_set(10, "drill 3 \"x\"");
    job_tool_table_set(2, "flat 6");
    job_tool_auto(true);
    probe_cal cal = {2, 0.9985, 0.0012, 45.25, 25, 0.0031, "2026-12-01", "Ann", "typical"};
    world_probe_cal_set(&cal);
    rtc_write(1700000000);
    for (int k = 0; k < 6; k++) geom_set_thermal(k, 0);
    geom_set_thermal(0, 1.5);
    stock_set_part_thermal(0.25, 0.125);
    world_odo_step(0, 1, 0);
    jb_buf wear = {};
    wear_save(&wear);
    std::string wear_text = wear.text ? wear.text : "";
    jb_free(&wear);
    ASSERT_TRUE(world_close(err, sizeof err)) << err;

    std::string text = read_text(dir + "/world.json");
    std::regex stamp("\"saved_at\": \"\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ\",\n \"saved_epoch\": \\d+,");
    EXPECT_TRUE(std::regex_search(text, stamp)) << text;
    text = std::regex_replace(text, stamp, "STAMP");
    double mm = 1.0 / plant_cfg.steps_per_mm[0];
    char odo[200];
    snprintf(odo, sizeof odo, "%.3f", mm);
    EXPECT_EQ(text, "{\n \"world\": 1,\n STAMP\n \"version\": \"1.2.1\",\n"
                    " \"pos\": [10.000000, 20.000000, -30.000000],\n \"tool\": \"" +
                        tool +
                        "\",\n"
                        " \"tool_table\": {\"2\": \"flat 6\", \"10\": \"drill 3 \\\"x\\\"\"},\n"
                        " \"tool_auto\": true,\n \"wear\": " + wear_text + ",\n \"setup\": null,\n \"cells\": false,\n"
                        " \"thermal\": {\"screws\": [1.500000, 0.000000, 0.000000], \"spindle_um\": 0.000000, "
                        "\"frame\": 0.000000, \"ambient\": 0.000000, \"part_heat\": 0.250000, \"part_offset\": "
                        "0.125000},\n"
                        " \"rtc\": 1700000000,\n"
                        " \"probe_cal\": {\"ball_d\": 2.000000, \"r_eff\": 0.998500, \"lobing\": 0.001200, "
                        "\"phase_deg\": 45.2500, \"ring_d\": 25.000000, \"max_dev\": 0.003100, \"when\": "
                        "\"2026-12-01\", \"by\": \"Ann\", \"model\": \"typical\"},\n"
                        " \"odometer\": {\"travel_mm\": [" +
                        odo + ", 0.000, 0.000], \"reversals\": [0, 0, 0], \"spindle_h\": 0.000000, \"on_h\": 0.000000}\n}\n");

    // Everything back from the file, the machine off for no time.
    ASSERT_EQ(load(builtin_archive()), "");
    job_tool_table_clear();
    job_tool_auto(false);
    world_probe_cal_set(nullptr);
    rtc_write(0);
    ASSERT_TRUE(world_open(dir.c_str(), false, 0, err, sizeof err, 0)) << err;
    EXPECT_TRUE(world_loaded());
    EXPECT_EQ(world_lost(nullptr), 0);
    EXPECT_EQ(plant_cfg.power_on_pos[2], -30);
    EXPECT_STREQ(stock_tool_spec(), tool.c_str());
    EXPECT_STREQ(job_tool_table_get(10), "drill 3 \"x\"");
    EXPECT_TRUE(job_tool_auto_on());
    probe_cal back;
    ASSERT_TRUE(world_probe_cal(&back));
    EXPECT_EQ(back.r_eff, 0.9985);
    EXPECT_STREQ(back.by, "Ann");
    EXPECT_EQ(rtc_now(), 1700000000);
    world_odo_t o;
    world_odometer(&o);
    EXPECT_NEAR(o.travel_mm[0], mm, 0.0005);
}

// A position the machine cannot be at is refused and named; the file is kept before it is
// written over.
TEST_F(World, PositionOutsideTheStopsIsLost)
{
    std::string said = open_with(world_json("\"pos\": [100, 75, -40]"));
    EXPECT_EQ(said, "");
    EXPECT_EQ(world_lost(nullptr), 0);
    EXPECT_EQ(plant_cfg.power_on_pos[0], 100);

    char err[400];
    world_discard();
    world_close(err, sizeof err);
    ASSERT_EQ(load(builtin_archive()), "");
    double before = plant_cfg.power_on_pos[0];
    said = open_with(world_json("\"pos\": [250, 75, -40]"));
    EXPECT_NE(said.find("kr5sim: world: the axes' position is not one the machine can be at: they start at the "
                        "power-on position\n"),
              std::string::npos)
        << said;
    const char *kept;
    EXPECT_EQ(world_lost(&kept), WORLD_LOST_POS);
    EXPECT_EQ(plant_cfg.power_on_pos[0], before);
    EXPECT_EQ(std::string(kept).rfind("world-", 0), 0u) << kept;
    EXPECT_EQ(read_text(dir + "/" + kept), read_text(dir + "/world.json"));   // copied, the file stays

    char parts[200];
    world_lost_parts(WORLD_LOST_POS | WORLD_LOST_CUTS, parts, sizeof parts);
    EXPECT_STREQ(parts, "the axes' position, the workpiece's cuts");
    world_lost_parts(0, parts, sizeof parts);
    EXPECT_STREQ(parts, "");
}

// A file that is not a world is moved aside whole and the next start begins afresh.
TEST_F(World, NotAWorldIsMovedAside)
{
    std::string said = open_with("{\"world\": 2}");
    EXPECT_NE(said.find("kr5sim: the world in " + dir + " cannot be read (not a world): the machine starts from "
                        "the factory state\n"),
              std::string::npos)
        << said;
    const char *kept;
    EXPECT_EQ(world_lost(&kept), WORLD_LOST_ALL);
    EXPECT_FALSE(world_loaded());
    EXPECT_FALSE(plat_file_exists((dir + "/world.json").c_str()));
    EXPECT_EQ(read_text(dir + "/" + kept), "{\"world\": 2}");
    EXPECT_EQ(std::string(kept).rfind("world-unreadable-", 0), 0u) << kept;

    char err[400];
    world_discard();
    world_close(err, sizeof err);
    ASSERT_TRUE(world_open(dir.c_str(), false, 0, err, sizeof err, -1));
    EXPECT_FALSE(world_loaded());
    EXPECT_EQ(world_lost(nullptr), 0);
}

// With every name of the second taken, nothing kept before is written over, and the unreadable
// file itself is not saved over either.
TEST_F(World, KeptNamesRunOutWithoutOverwriting)
{
    // The names carry the wall clock's second, so a clock stepped during the run (as on a machine
    // that has just booted) can leave the window written below; the run is then made again.
    for (int attempt = 1;; attempt++) {
        plat_mkdir(dir.c_str());
        long first = (long)plat_utc() - 1;
        for (long s = first; s < first + 4; s++) {
            time_t t = (time_t)s;
            struct tm tm;
            char stamp[32];
            localtime_r(&t, &tm);
            strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &tm);
            write_text(dir + "/world-unreadable-" + stamp + ".json", "kept 1");
            for (int n = 2; n <= 99; n++)
                write_text(dir + "/world-unreadable-" + stamp + "-" + std::to_string(n) + ".json", "kept");
        }
        std::string said = open_with("not json");
        long now = (long)plat_utc();
        if (now < first || now >= first + 4) {
            ASSERT_LT(attempt, 3) << "the wall clock keeps stepping";
            char err[400];
            world_discard();
            world_close(err, sizeof err);
            plat_remove_tree(dir.c_str());
            continue;
        }
        EXPECT_NE(said.find("could not be kept as"), std::string::npos) << said;
        EXPECT_EQ(read_text(dir + "/world.json"), "not json");
        char err[400];
        EXPECT_FALSE(world_close(err, sizeof err));
        EXPECT_EQ(read_text(dir + "/world.json"), "not json");
        EXPECT_EQ(count_prefixed(dir, "world-unreadable-"), 4 * 99);
        return;
    }
}

// The machine stood off for an hour: the clock moved on and the heat went down as if it had.
TEST_F(World, OffTimeMovesTheClockAndCools)
{
    std::string text = "{\"world\": 1, \"saved_at\": \"x\", \"saved_epoch\": " +
                       std::to_string((long long)plat_utc() - 3600) +
                       ", \"thermal\": {\"screws\": [2, 1, 0.5], \"spindle_um\": 8, \"frame\": 1, \"ambient\": 0.5, "
                       "\"part_heat\": 3, \"part_offset\": 0}, \"rtc\": 5000}";
    open_with(text, 0, -1);
    EXPECT_NEAR(world_off_s(), 3600, 2);
    int64_t off = (int64_t)world_off_s();
    EXPECT_EQ(rtc_now(), 5000 + off);
    double cooled[6], heat, offset;
    for (int k = 0; k < 6; k++) cooled[k] = geom_thermal_get(k);
    stock_part_thermal(&heat, &offset);

    const double saved[6] = {2, 1, 0.5, 8, 1, 0.5};
    geom_set_thermal(5, saved[5]);
    for (int k = 0; k < 5; k++) geom_set_thermal(k, saved[k]);
    stock_set_part_thermal(3, 0);
    geom_thermal_cool(world_off_s());
    stock_part_cool(world_off_s());
    for (int k = 0; k < 6; k++) EXPECT_DOUBLE_EQ(cooled[k], geom_thermal_get(k)) << k;
    EXPECT_LT(cooled[0], 2);
    double want_heat, want_offset;
    stock_part_thermal(&want_heat, &want_offset);
    EXPECT_DOUBLE_EQ(heat, want_heat);
}

// Another session holding the folder keeps this one out, and says whose folder it was.
TEST_F(World, SecondSessionIsRefused)
{
    plat_mkdir(dir.c_str());
    char name[64];
    snprintf(name, sizeof name, "FerrowvaleStudioWorld%016llx",
             (unsigned long long)world_hash(dir.data(), dir.size(), WORLD_HASH0));
    plat_lockfile *other = plat_instance_lock(name);
    ASSERT_NE(other, nullptr);
    EXPECT_TRUE(world_in_use(dir.c_str()));
    char err[400];
    EXPECT_FALSE(world_open(dir.c_str(), false, 0, err, sizeof err, -1));
    EXPECT_EQ(std::string(err), "another session has the world in " + dir + " open");
    EXPECT_EQ(std::string(world_refused()), dir);
    EXPECT_EQ(world_eeprom(), nullptr);
    plat_instance_unlock(other);
    EXPECT_FALSE(world_in_use(dir.c_str()));
    EXPECT_TRUE(world_open(dir.c_str(), false, 0, err, sizeof err, -1)) << err;
}

// The lock is the folder's, whatever name leads to it: relative, with "./", through a link.
TEST_F(World, OneLockWhateverTheFolderIsCalled)
{
    plat_mkdir(dir.c_str());
    std::string link = folder / "link";
    ASSERT_EQ(symlink(dir.c_str(), link.c_str()), 0);
    char name[64];
    snprintf(name, sizeof name, "FerrowvaleStudioWorld%016llx",
             (unsigned long long)world_hash(dir.data(), dir.size(), WORLD_HASH0));
    plat_lockfile *other = plat_instance_lock(name);
    ASSERT_NE(other, nullptr);
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    ASSERT_EQ(chdir(folder.path.c_str()), 0);
    for (const char *as : {"w", "./w", "w/", "link", link.c_str()}) {
        char err[400] = "";
        EXPECT_TRUE(world_in_use(as)) << as;
        EXPECT_FALSE(world_open(as, false, 0, err, sizeof err, -1)) << as;
        EXPECT_EQ(std::string(err), std::string("another session has the world in ") + as + " open");
    }
    plat_instance_unlock(other);
    char err[400];
    EXPECT_TRUE(world_open("w", false, 0, err, sizeof err, -1)) << err;
    EXPECT_FALSE(world_in_use(dir.c_str()));   // this session's own
    ASSERT_EQ(chdir(cwd), 0);
}

// Saved after 2 s at rest, not 1.5; an axis moved and brought back to the same hundredth is no
// change.
TEST_F(World, AutosaveAfterTwoSecondsOfRest)
{
    char err[400];
    ASSERT_TRUE(world_open(dir.c_str(), false, 0, err, sizeof err, -1)) << err;
    std::string file = dir + "/world.json";
    sim.now = SIM_HZ;
    world_autosave(true, 100);   // armed: this is the state as saved
    job_tool_table_set(5, "flat 4");
    world_autosave(false, 100.5);
    world_autosave(true, 101);
    world_autosave(true, 102.5);
    EXPECT_FALSE(plat_file_exists(file.c_str()));
    world_autosave(true, 103);
    EXPECT_TRUE(plat_file_exists(file.c_str()));

    plat_remove(file.c_str());
    plant_cfg.power_on_pos[0] += 5;
    plant_cfg.power_on_pos[0] -= 4.996;   // 0.004 mm off: the same hundredth
    world_autosave(true, 104);
    EXPECT_FALSE(plat_file_exists(file.c_str()));
    plant_cfg.power_on_pos[0] += 0.02;
    world_autosave(true, 104.5);   // within a second of the last check
    EXPECT_FALSE(plat_file_exists(file.c_str()));
    world_autosave(true, 105);
    EXPECT_TRUE(plat_file_exists(file.c_str()));
}

// A workpiece's cuts go into stock.snap beside the set-up command that places the blank again,
// and come back with it.
TEST_F(World, WorkpieceCutsAreSnapshotted)
{
    char err[400];
    ASSERT_TRUE(world_open(dir.c_str(), false, 0, err, sizeof err, -1)) << err;
    ASSERT_TRUE(setup_stock_spec("0 100 0 50 -60 -80", err, sizeof err)) << err;
    ASSERT_TRUE(world_close(err, sizeof err)) << err;
    std::string text = read_text(dir + "/world.json");
    EXPECT_NE(text.find("\"cells\": true,"), std::string::npos) << text;
    EXPECT_NE(text.find("\"setup\": {\"op\":\"place\",\"shape\":\"block\",\"size\":[100,50,20]"), std::string::npos)
        << text;
    struct stat st;
    ASSERT_EQ(stat((dir + "/stock.snap").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);   // private, like the world's other files

    ASSERT_TRUE(setup_stock_spec("", err, sizeof err)) << err;
    ASSERT_EQ(setup_current(), nullptr);
    testing::internal::CaptureStderr();
    ASSERT_TRUE(world_open(dir.c_str(), false, 0, err, sizeof err, -1)) << err;
    std::string said = testing::internal::GetCapturedStderr();
    EXPECT_EQ(world_lost(nullptr), 0) << said;
    ASSERT_NE(setup_current(), nullptr);
    EXPECT_EQ(setup_current()->size[0], 100);
    ASSERT_TRUE(world_close(err, sizeof err)) << err;

    // A world whose set-up cannot be restored keeps its cuts on disk and names the set-up.
    said = open_with(world_json("\"setup\": {\"op\": \"place\", \"fixture\": \"glue\"}, \"cells\": true"));
    EXPECT_NE(said.find("kr5sim: world: the setup: "), std::string::npos) << said;
    EXPECT_EQ(world_lost(nullptr), WORLD_LOST_SETUP);
    EXPECT_TRUE(plat_file_exists((dir + "/stock.snap").c_str()));
}

// The input log's world lines give back what they wrote.
TEST_F(World, LogHeadLinesApply)
{
    std::string said = open_with(world_json("\"rtc\": 1234"));
    static std::vector<std::string> lines;
    lines.clear();
    world_head([](const char *l) { lines.push_back(l); }, nullptr);
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[0], "# world 2026-01-01T00:00:00Z off 0.000");
    rtc_write(0);
    plant_cfg.power_on_pos[1] = 0;
    for (auto &l : lines) EXPECT_TRUE(world_head_line(l.c_str(), nullptr)) << l;
    EXPECT_EQ(rtc_now(), 1234);
    EXPECT_FALSE(world_head_line("# tool flat 6", nullptr));
    EXPECT_TRUE(world_head_line("# pos0 1 2 -3", nullptr));
    EXPECT_EQ(plant_cfg.power_on_pos[1], 2);
}

}  // namespace
