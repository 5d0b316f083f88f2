// A job in set-ups: the requests refused before anything is saved, every set-up's program saved
// with the job within the call, and G54's Z of a later set-up that names no zero.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <string>
#include <vector>

#include "ai/ai_gen.h"
#include "ai/ai_gen_setups.h"
#include "ai/ai_helpers.h"
#include "ai/ai_machines.h"
#include "ai/ai_runs.h"
#include "ai/ai_setup.h"
#include "ai/ai_twin.h"
#include "ai_library_fixture.h"
#include "ai_results_fixture.h"
#include "cam/cam_job.h"
#include "prog/progstore.h"

// The cases show the new Z as z0 + (t - t0), rounded to 0.001 mm. For example, -50 + (12 - 10) =
// -48, and -20.1234 + 0.0016 = -20.1218, which becomes -20.122. EXPECT_DOUBLE_EQ allows only a few
// ULPs of difference, so the rounding has to land on the same double as the literal.
TEST(AiGenSetups, ALaterSetupsZMovesWithTheToolOffset)
{
    // z0 is the first set-up's G54 Z, t0 is its tool offset, t is the later set-up's tool offset,
    // and z is the Z expected back.
    struct {
        double z0, t0, t, z;
    } cases[] = {{-50, 10, 12, -48}, {-50.0004, 10, 10, -50}, {-50, 10.00049, 10, -50}, {-20.1234, 0, 0.0016, -20.122}};
    // The three inputs are streamed so a failing case names itself.
    for (auto &k : cases) EXPECT_DOUBLE_EQ(setup_next_z(k.z0, k.t0, k.t), k.z) << k.z0 << " " << k.t0 << " " << k.t;
}

// This is an empty subclass, so these tests get their own suite name and take everything else from
// AiLibraryTest.
class AiGenSetupsTest : public AiLibraryTest {};

TEST_F(AiGenSetupsTest, RefusedJobsSaveNothing)
{
    // Nine set-ups, one more than the 1 to 8 the first error allows. Only the first entry gets no
    // comma, so the list reads {"features":[]},{"features":[]},... for nine items.
    std::string nine = "{\"name\":\"nine.nc\",\"setups\":[";
    for (int k = 0; k < 9; k++) nine += std::string(k ? "," : "") + "{\"features\":[]}";
    nine += "]}";
    struct {
        std::string args;
        const char *starts;
    } cases[] = {
        {nine, "setups: a list of 1 to 8 setups (too many)"},
        {"{\"name\":\"both.nc\",\"features\":[],\"setups\":[{\"features\":[]}]}", "features or setups, not both"},
        {"{\"name\":\"nest.nc\",\"nest\":{},\"setups\":[{\"features\":[]}]}", "setups or nest, not both yet"},
    };
    for (auto &k : cases) {
        // Each case goes through the same program_generate tool a client would call.
        LibCall call(t_generate_gcode, "program_generate", k.args.c_str());
        EXPECT_FALSE(call.ok) << k.args;
        // rfind(prefix, 0) can only match at position 0, so this checks that the error starts with
        // the expected text.
        EXPECT_EQ(call.error().rfind(k.starts, 0), 0u) << call.error();
    }
    // A set-up's program is named after the job with -N before the extension, so nine-1.nc is
    // checked too. Neither the job nor its first set-up may exist after a refusal.
    for (const char *name : {"nine.nc", "nine-1.nc", "both.nc", "nest.nc"}) EXPECT_FALSE(progstore_has(name)) << name;
}

TEST_F(AiGenSetupsTest, WithoutVerifyEveryProgramIsSavedWithTheJob)
{
    // Two set-ups on plate.nc: a face and a pocket, then a contour with the blank turned about
    // "u". verify is false, so nothing is checked on a twin.
    const char *args =
        "{\"setup\":{\"spec\":{\"material\":\"6061-T6\"},\"tool\":\"flat 6\"},\"name\":\"plate.nc\",\"verify\":false,"
        "\"tool\":\"flat 6\",\"setups\":[{\"features\":[{\"op\":\"face\",\"x0\":0,\"y0\":0,\"x1\":40,\"y1\":30,"
        "\"depth\":0.5},{\"op\":\"pocket\",\"shape\":\"rect\",\"x0\":8,\"y0\":8,\"x1\":24,\"y1\":22,\"depth\":2}]},"
        "{\"turn\":\"u\",\"features\":[{\"op\":\"contour\",\"shape\":\"rect\",\"x0\":0,\"y0\":0,\"x1\":40,\"y1\":30,"
        "\"depth\":1}]}]}";
    LibCall call(t_generate_gcode, "program_generate", args);
    ASSERT_TRUE(call.ok) << call.error();
    json_node *setups = call.at("setups");
    ASSERT_TRUE(setups && setups->kind == JSON_ARRAY && setups->count == 2) << call.call.out();
    // The set-up programs are plate-1.nc and plate-2.nc, in the order the set-ups were given.
    EXPECT_STREQ(jstr(setups->items[0], "name", ""), "plate-1.nc");
    EXPECT_STREQ(jstr(setups->items[1], "name", ""), "plate-2.nc");
    EXPECT_STREQ(jstr(setups->items[1], "turn", ""), "u");
    // a blank turned over gets its zero on the front-left top corner unless the set-up says otherwise
    EXPECT_STREQ(jstr(setups->items[1], "zero", ""),
                 "G54 set again on the blank's front-left top corner (at the machine's front left)");
    // Each set-up program is saved as version 1 under its own name.
    EXPECT_EQ(jnum(setups->items[0], "saved.version", 0), 1);
    EXPECT_EQ(jnum(setups->items[1], "saved.version", 0), 1);
    EXPECT_EQ(call.num("total.setups"), 2);
    EXPECT_STREQ(jstr(call.answer, "verification.why", ""), "not asked for (verify false)");
    // The job is saved within this call, next to the set-up programs.
    EXPECT_GE(call.num("saved.job.version"), 1) << call.call.out();
    EXPECT_TRUE(progstore_has("plate-1.nc"));
    EXPECT_TRUE(progstore_has("plate-2.nc"));
    // The text opens with the count of set-ups and the first program's name and version.
    EXPECT_EQ(call.text().rfind("A job in 2 setups, a program each (saved): 1. plate-1.nc v1: ", 0), 0u) << call.text();
    EXPECT_NE(call.text().find(" 2. plate-2.nc v1 (turned over about u, G54 set again; written for the blank as it was): "),
              std::string::npos)
        << call.text();
    // This takes the last 26 characters, exactly the length of " Not tried (verify false).". If
    // the text were shorter, substr would throw std::out_of_range.
    EXPECT_EQ(call.text().substr(call.text().size() - 26), " Not tried (verify false).") << call.text();
    cam_job_meta_t meta{};
    char err[300];
    // This loads the saved job back from the job store. err receives the reason if it fails.
    json_node *job = cam_job_load("plate.nc", 0, &meta, err, sizeof err);
    ASSERT_TRUE(job) << err;
    // The saved job keeps its set-ups but not the verify flag.
    EXPECT_TRUE(json_get(job, "setups"));
    EXPECT_FALSE(json_get(job, "verify"));
    // The caller owns the loaded tree.
    json_free(job);
}

namespace {

// A practice machine with a 60 x 40 x 10 blank of 6061-T6, a flat 6 mm tool and G54 on the
// blank's front-left top corner.
bool setups_machine(PoolCall &call)
{
    // A failure returns false, and the error left in call.c is what the test's assertion prints.
    if (!rs_ready(call, "{\"op\":\"place\",\"shape\":\"block\",\"size\":[60,40,10],\"material\":\"6061-T6\","
                        "\"fixture\":\"tape\",\"at\":[100,75]}"))
        return false;
    // These are the arguments for t_setup_tool: a flat 6 mm tool on the sandbox machine.
    call.args("{\"machine\":\"sandbox\",\"spec\":\"flat 6\"}");
    if (!t_setup_tool(&call.c)) return false;
    // rs_zero's result is kept so that release_twin runs on both outcomes. The early returns above
    // skip it.
    bool ok = rs_zero(call);
    release_twin(&call.c);
    return ok;
}

// The snapshot files of the set-ups' workpieces still in the private folder.
std::string snapshots_left()
{
    std::string left;
    // A null dir ends the loop at once, so a missing folder gives "".
    DIR *dir = opendir(plat_private_dir());
    for (dirent *e = dir ? readdir(dir) : nullptr; e; e = readdir(dir))
        if (!strncmp(e->d_name, "ferrowvale-setup-", 17)) left += std::string(e->d_name) + " ";
    if (dir) closedir(dir);
    return left;
}

// The run of a job in set-ups followed to its end; its answer.
json_node *setups_checked(ai_run *r, std::string &out)
{
    // The loop polls 6000 times at 0.05 s, about 300 s at most. done is read under pool.lock, the
    // same lock other code takes to change it. After the limit the answer is asked for anyway.
    for (int i = 0; i < 6000; i++) {
        plat_mutex_lock(pool.lock);
        bool done = r->done != 0;
        plat_mutex_unlock(pool.lock);
        if (done) break;
        plat_sleep(0.05);
    }
    PoolCall status(3);
    // On failure the error goes into out and nullptr is returned. On success the parsed answer is
    // the caller's to free.
    if (!run_answer(&status.c, r)) {
        out = status.c.error;
        return nullptr;
    }
    out = status.out();
    return json_parse(out.c_str(), nullptr, 0);
}

}   // namespace

class AiGenSetupsTwin : public AiLibraryTest {};

// Faced and pocketed, then turned over with a contour: both checked behind the call, the second
// on what the first left.
TEST_F(AiGenSetupsTwin, TheSecondSetupIsCheckedOnWhatTheFirstLeft)
{
    // The third argument, 1, overwrites any value already in the environment.
    setenv("FERROWVALE_WAIT_MAX_S", "150", 1);
    {
        // The PoolCall ends with this block, before program_generate runs.
        PoolCall setup(1);
        ASSERT_TRUE(setups_machine(setup)) << setup.c.error;
    }
    const char *args =
        "{\"machine\":\"sandbox\",\"name\":\"two.nc\",\"tool\":\"flat 6\",\"setups\":[{\"features\":[{\"op\":\"face\","
        "\"x0\":0,\"y0\":0,\"x1\":20,\"y1\":10,\"depth\":0.2},{\"op\":\"pocket\",\"shape\":\"rect\",\"x0\":3,\"y0\":1,"
        "\"x1\":17,\"y1\":9,\"depth\":0.5}]},{\"turn\":\"u\",\"features\":[{\"op\":\"contour\",\"shape\":\"rect\","
        "\"x0\":40,\"y0\":25,\"x1\":55,\"y1\":35,\"depth\":0.3}]}]}";
    LibCall call(t_generate_gcode, "program_generate", args, 2);
    ASSERT_TRUE(call.ok) << call.error();
    // The call returns before the checks finish. The run's id is the only handle to follow them.
    std::string id = jstr(call.answer, "verification.check_run", "");
    ASSERT_FALSE(id.empty()) << call.call.out();
    ai_run *r = run_find(id.c_str());
    ASSERT_TRUE(r);
    auto done = [r] {
        plat_mutex_lock(pool.lock);
        bool d = r->done != 0;
        plat_mutex_unlock(pool.lock);
        return d;
    };
    // This polls for up to 6000 × 0.05 s, like setups_checked.
    for (int i = 0; i < 6000 && !done(); i++) plat_sleep(0.05);
    PoolCall status(3);
    ASSERT_TRUE(run_answer(&status.c, r)) << status.c.error;
    json_node *a = json_parse(status.out().c_str(), nullptr, 0);
    json_node *setups = json_get(a, "setups");
    ASSERT_TRUE(setups && setups->kind == JSON_ARRAY && setups->count == 2) << status.out();
    EXPECT_TRUE(jflag(setups->items[0], "ran")) << status.out();
    EXPECT_TRUE(jflag(setups->items[1], "ran")) << status.out();
    // Both set-ups are counted as checked, and the second carries its turn into the answer.
    EXPECT_EQ(jnum(a, "total.checked", 0), 2) << status.out();
    EXPECT_STREQ(jstr(setups->items[1], "turn", ""), "u");
    json_free(a);
    // the workpieces handed from set-up to set-up are gone with the run's end
    std::string left;
    // This is the same scan as snapshots_left: no set-up workpiece file may remain once the run is
    // done.
    DIR *dir = opendir(plat_private_dir());
    for (dirent *e = dir ? readdir(dir) : nullptr; e; e = readdir(dir))
        if (!strncmp(e->d_name, "ferrowvale-setup-", 17)) left += std::string(e->d_name) + " ";
    if (dir) closedir(dir);
    EXPECT_EQ(left, "");
    EXPECT_EQ(std::string(status.c.text).rfind("A job in 2 setups, checked behind the call setup after setup", 0), 0u)
        << status.c.text;
}

// Three set-ups on scripted twins: the first clean, the second's run stopped by an alarm. The
// second started from the workpiece the first left, G54's X and Y carried over as no zero was
// named and its Z moved with the longer stick-out of its own tool; the third is never checked.
TEST_F(AiGenSetupsTwin, ASetupThatDoesNotComeToItsEndStopsTheOnesAfterIt)
{
    setenv("FERROWVALE_WAIT_MAX_S", "150", 1);
    {
        PoolCall setup(1);
        ASSERT_TRUE(setups_machine(setup)) << setup.c.error;
    }
    // The scripted twin reads its tries from this folder and writes log.jsonl into it.
    std::string dir = scratch.dir + "/script";
    plat_mkdir(dir.c_str());
    // The tries are keyed by program name. three-2.nc's only try raises alarm 1, and three-3.nc
    // has no entry.
    std::ofstream(dir + "/tries.json") << "{\"three-1.nc\":[{\"margin\":0.5,\"load\":0.5}],"
                                          "\"three-2.nc\":[{\"margin\":0.5,\"load\":0.5,\"alarm\":1}]}";
    setenv("SCRIPT_TWIN_DIR", dir.c_str(), 1);
    setenv("SCRIPT_TWIN_EXE", test_twin_exe(), 1);
    ai_twin_program(KR5_SOURCE_DIR "/tests/ai/script_twin.py");
    // Set-up 2 names its own tool, "flat 6 L20", and no zero, so its G54 is carried over with Z
    // moved. Set-up 3 is a plain face.
    const char *args =
        "{\"machine\":\"sandbox\",\"name\":\"three.nc\",\"tool\":\"flat 6\",\"setups\":[{\"features\":[{\"op\":"
        "\"face\",\"x0\":0,\"y0\":0,\"x1\":20,\"y1\":10,\"depth\":0.2}]},{\"tool\":\"flat 6 L20\",\"features\":["
        "{\"op\":\"pocket\",\"shape\":\"rect\",\"x0\":3,\"y0\":1,\"x1\":17,\"y1\":9,\"depth\":0.5}]},{\"features\":["
        "{\"op\":\"face\",\"x0\":30,\"y0\":20,\"x1\":50,\"y1\":30,\"depth\":0.2}]}]}";
    std::string out;
    json_node *a = nullptr;
    {
        LibCall call(t_generate_gcode, "program_generate", args, 2);
        // The run is looked up only if the call succeeded, and followed only if it was found.
        ai_run *r = call.ok ? run_find(jstr(call.answer, "verification.check_run", "")) : nullptr;
        a = r ? setups_checked(r, out) : nullptr;
        // The usual twin is restored before the ASSERTs, because a failed ASSERT returns from the
        // test and would otherwise leave the script in place.
        ai_twin_program(test_twin_exe());
        ASSERT_TRUE(call.ok) << call.error();
        ASSERT_TRUE(r) << call.call.out();
    }
    json_node *setups = json_get(a, "setups");
    ASSERT_TRUE(setups && setups->kind == JSON_ARRAY && setups->count == 3) << out;
    EXPECT_TRUE(jflag(setups->items[0], "ran")) << out;
    EXPECT_FALSE(jflag(setups->items[1], "ran")) << out;
    EXPECT_STREQ(jstr(setups->items[1], "zero", ""), "the setup before's");
    EXPECT_FALSE(jflag(setups->items[2], "ran"));
    // Set-up 3 is never tried because set-up 2 stopped. Only set-up 1 counts as checked.
    EXPECT_STREQ(jstr(setups->items[2], "why", ""), "a setup before it did not come to its end") << out;
    EXPECT_EQ(jnum(a, "total.checked", 0), 1) << out;
    EXPECT_NE(std::string(jstr(a, "setups_meaning", "")), "");
    json_free(a);

    // What the scripted twins saw: the workpieces saved and loaded, set-up 1's G54 at its program's
    // start, and the G54 set for set-up 2.
    std::vector<json_node *> seen;
    std::ifstream in(dir + "/log.jsonl");
    // The log has one JSON object per line. Lines that do not parse are skipped.
    for (std::string line; std::getline(in, line);)
        if (json_node *e = json_parse(line.c_str(), nullptr, 0)) seen.push_back(e);
    json_node *first = nullptr, *g10 = nullptr;
    size_t carried_at = 0;
    for (size_t i = 0; i < seen.size(); i++) {
        json_node *load = seen[i];
        // first is the earliest entry for set-up 1's program. It supplies G54 and the tool offset
        // the later zero is compared against.
        if (!first && !strcmp(jstr(load, "job", ""), "three-1.nc")) first = load;
        if (!json_get(load, "stock_load")) continue;
        for (json_node *save : seen) {
            // This pairs each load with the save of the same stock name. The "?" default stops
            // entries without stock_save from matching.
            if (strcmp(jstr(save, "stock_save", "?"), jstr(load, "stock_load", ""))) continue;
            double saved = jnum(save, "removed_mm3", -1), loaded = jnum(load, "removed_mm3", -1);
            EXPECT_GT(saved, 0) << "set-up 1 cut nothing";
            EXPECT_NEAR(loaded, saved, 0.001);
            // carried_at keeps the first load that matched a save. 0 means none was found, so a
            // load at index 0 could not count.
            if (!carried_at) carried_at = i;
        }
    }
    ASSERT_GT(carried_at, 0u) << "set-up 2 did not start from a workpiece a try of set-up 1 left";
    // G54 set again on set-up 2's twin: "G92.1", then "G10 L2 P1 ...", after the workpiece came
    for (size_t i = carried_at; i + 1 < seen.size() && !g10; i++)
        if (!strcmp(jstr(seen[i], "line", ""), "G92.1")) g10 = seen[i + 1];
    ASSERT_TRUE(first && json_get(first, "g54") && json_get(first, "g54")->count == 3);
    ASSERT_TRUE(g10);
    double x = NAN, y = NAN, z = NAN;
    // The X, Y and Z of the new G54 are read from the G10 L2 P1 line. Fewer than three numbers
    // fails.
    ASSERT_EQ(sscanf(jstr(g10, "line", ""), "G10 L2 P1 X%lf Y%lf Z%lf", &x, &y, &z), 3) << jstr(g10, "line", "");
    json_node *g54 = json_get(first, "g54");
    // If the offsets were equal, the Z check below would hold without Z having moved at all.
    EXPECT_NE(jnum(first, "tool_offset", 0), jnum(g10, "tool_offset", 0)) << "the tools' offsets should differ";
    EXPECT_NEAR(x, g54->items[0]->number, 0.00005);
    EXPECT_NEAR(y, g54->items[1]->number, 0.00005);
    // X and Y are carried unchanged, and Z goes through setup_next_z with both tools' offsets. The
    // 0.00005 tolerance is well inside its 0.001 rounding.
    EXPECT_NEAR(z, setup_next_z(g54->items[2]->number, jnum(first, "tool_offset", NAN), jnum(g10, "tool_offset", NAN)),
                0.00005);
    // set-up 2's own try ran on a twin of its own that loaded that workpiece too, with that G54
    size_t set_at = 0, try_load = 0, try_g10 = 0, job = 0;
    // The log is walked in order until set-up 2's job entry. Each step needs the one before it:
    // the G10 found above, then the latest stock load after it, then a G10 after that load.
    for (size_t i = 0; i < seen.size() && !job; i++) {
        if (seen[i] == g10) set_at = i;
        if (set_at && json_get(seen[i], "stock_load")) try_load = i;
        if (try_load && !strncmp(jstr(seen[i], "line", ""), "G10 L2 P1 ", 10)) try_g10 = i;
        if (!strcmp(jstr(seen[i], "job", ""), "three-2.nc")) job = i;
    }
    ASSERT_GT(job, 0u);
    ASSERT_GT(try_load, set_at) << "set-up 2's try did not start from the workpiece set-up 1 left";
    // Set-up 2's own try must load the same stock, with the same removed volume, that the set-up 1
    // try left.
    EXPECT_STREQ(jstr(seen[try_load], "stock_load", ""), jstr(seen[carried_at], "stock_load", "?"));
    EXPECT_NEAR(jnum(seen[try_load], "removed_mm3", -1), jnum(seen[carried_at], "removed_mm3", -2), 0.001);
    ASSERT_GT(try_g10, try_load);
    // That try's G10 line must be exactly the G54 set when the workpiece was handed over.
    EXPECT_STREQ(jstr(seen[try_g10], "line", ""), jstr(g10, "line", "?"));
    for (json_node *e : seen) json_free(e);
    EXPECT_EQ(snapshots_left(), "") << "the workpieces are removed also after a set-up failed";
}
