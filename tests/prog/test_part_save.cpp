// Part save and load: the mesh step, the work-offset and tool words of a program, the load's
// checks and its differences.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "foundation/json.h"
#include "prog/part_save.h"
#include "prog/parts.h"
#include "prog/progstore.h"
#include "test_files.h"

namespace {

// Checks the part-save helpers and part_load. part_mesh_step is probed with four inputs,
// part_text_wcs reads work-offset words outside comments, and part_missing_tools lists called
// tools that a predicate rejects. The load tests build real records through LoadingLibrary. It
// points the program store at a temporary folder and installs fake_load as part_hook.load, so each
// successful load leaves its arguments in g_loaded for the assertions. The cases are tools missing
// from the table with and without force, the zero and work offset handed on, a stored text whose
// SHA-256 no longer matches, and an unknown id.
TEST(PartSave, MeshStep)
{
    // Each case gives a requested step and two sizes, and expects an exact double: 0.05 with 100
    // by 75 gives 0.2, and 0.01 with 5 by 5 gives 0.02.
    EXPECT_DOUBLE_EQ(part_mesh_step(0.05, 100, 75), 0.2);
    EXPECT_DOUBLE_EQ(part_mesh_step(0.1, 30, 20), 0.1);
    EXPECT_DOUBLE_EQ(part_mesh_step(0.05, 300, 300), 0.5);
    EXPECT_DOUBLE_EQ(part_mesh_step(0.01, 5, 5), 0.02);
}

TEST(PartSave, WorkOffsetWordsOutsideComments)
{
    struct {
        const char *text;
        int wcs;
    } cases[] = {{"(use G55 here)\nG0 X1", -1}, {"%G55\nG0", -1},     {"  %G55", -1},
                 {"X1 G55", 1},                 {"G55\nG54", 1},       {"G54.1 G59.4 G59.2", 7},
                 {"; G56\nG57", 3},             {"(a(b)G58)G59", 5},   {"AG55 g56", 2},
                 {"G540 G59.3", 8},             {"(x))G55", 1},        {"", -1}};
    // Offsets count from G54 as 0, so G55 is 1, G59 is 5 and G59.2 is 7. The first recognised word
    // wins. Parentheses nest, so G58 in "(a(b)G58)" stays hidden. A stray ")" is ignored. ";"
    // hides the rest of its line, and so does a line starting with "%", even after spaces. Lower
    // case counts, but G540, G54.1, G59.4 and a G glued to a letter do not. No word at all, the
    // empty text included, gives -1.
    for (auto &c : cases) EXPECT_EQ(part_text_wcs(c.text), c.wcs) << c.text;
}

// Answers true only for 5; the expectations below show which other numbers still go unreported.
bool only_1_and_5(int n, void *) { return n == 5; }

TEST(PartSave, MissingToolsInOrder)
{
    char out[300];
    // The answer is in number order, not call order, and lists T12 once though it is called twice.
    // T4 inside parentheses and XT7 are not reported, and neither are T1 nor T100.
    part_missing_tools("T12 M6\nT3 M6\n(T4)\nT1 T5 T12 XT7 T100", only_1_and_5, nullptr, out, sizeof out);
    EXPECT_STREQ(out, "T3, T12");
    // With nothing to report, out is still written, as an empty string.
    part_missing_tools("T1 M6", only_1_and_5, nullptr, out, sizeof out);
    EXPECT_STREQ(out, "");
}

// Copies of every argument fake_load receives, held as std::string so they remain after
// part_load's own buffers are gone.
struct Loaded {
    std::string title, setup, tool, table, program, text;
    int wcs;
    double zero[3];
};
Loaded g_loaded;

bool fake_load(const char *title, const char *setup_cmd, const char *tool, const char *table_json,
               const char *program, char *text, double, int wcs, const double zero[3], char *, size_t)
{
    g_loaded = {title, setup_cmd, tool, table_json, program, text, wcs, {zero[0], zero[1], zero[2]}};
    // fake_load frees text itself, so the load hands over a heap copy; g_loaded has already copied
    // it by this point.
    free(text);
    return true;
}

// Gives each test its own store root and load hook, and clears both on destruction so later tests
// see neither.
struct LoadingLibrary {
    TempDir dir;
    LoadingLibrary()
    {
        progstore_set_root(dir.path.c_str());
        part_hook.load = fake_load;
    }
    ~LoadingLibrary()
    {
        progstore_set_root(nullptr);
        part_hook.load = nullptr;
    }
    // The record names plate.nc version 1 with the SHA-256 of program_text. With stored false the
    // text is only hashed, so the store's version 1 stays whatever an earlier call saved.
    std::string record(const char *program_text, const char *table, const char *zero, bool stored = true)
    {
        char path[1200], msg[300], sha[65], id[200];
        bool u;
        // In a fresh root the first save of plate.nc becomes version 1, matching the record's
        // "version":1.
        if (stored) progstore_save("plate.nc", program_text, "", "", 0, nullptr, &u, path, sizeof path, msg, sizeof msg);
        sha_hex(program_text, strlen(program_text), sha);
        EXPECT_TRUE(parts_create("plate", id, sizeof id, nullptr, 0, msg, sizeof msg));
        std::string rec = std::string("{\"part\":1,\"name\":\"Plate\",\"machine\":{\"model\":\"\"},") +
                          "\"program\":{\"name\":\"plate.nc\",\"version\":1,\"sha256\":\"" + sha +
                          "\",\"lines\":1},\"setup\":{\"op\":\"place\",\"shape\":\"block\",\"size\":[40,30,6],"
                          "\"material\":\"6061-T6\",\"fixture\":\"tape\"},\"tools\":{\"spindle\":\"flat 6 n2\","
                          "\"table\":" +
                          table + "},\"zero\":" + zero + "}";
        EXPECT_TRUE(parts_write(id, rec.c_str(), msg, sizeof msg));
        return id;
    }
};

TEST(PartLoad, RefusesToolsOutsideTheTableUnlessForced)
{
    LoadingLibrary lib;
    // T12 and T3 are called but the table holds only tool 1, and the zero is null.
    std::string id = lib.record("T12 M6\nT3 M6\nM30\n", "{\"1\":\"flat 6 n2\"}", "null");
    jb_buf out = {};
    char msg[1000];
    bool refused = false;
    // Unforced, the load fails and sets refused, naming the missing tools in number order.
    EXPECT_FALSE(part_load(id.c_str(), false, &out, &refused, msg, sizeof msg));
    EXPECT_TRUE(refused);
    EXPECT_STREQ(msg, "\"Plate\" would not be set up as it was cut: the program calls T3, T12, not in its tool table "
                      "(to load it anyway: force)");
    // Forced, the load succeeds and reports the same finding under "differs" in its answer.
    ASSERT_TRUE(part_load(id.c_str(), true, &out, &refused, msg, sizeof msg)) << msg;
    EXPECT_FALSE(refused);
    std::string answer = out.text;
    jb_free(&out);
    EXPECT_NE(answer.find("\"zero\":null,\"started\":false,\"differs\":\"the program calls T3, T12"), std::string::npos)
        << answer;
    EXPECT_EQ(g_loaded.setup.rfind("{\"op\":\"place\",\"shape\":\"block\"", 0), 0u);
    EXPECT_EQ(g_loaded.tool, "flat 6 n2");
    EXPECT_EQ(g_loaded.text, "T12 M6\nT3 M6\nM30\n");
    // With a null zero, the offset index passed to the hook is above 8, outside the range
    // part_text_wcs returns.
    EXPECT_GT(g_loaded.wcs, 8);
}

TEST(PartLoad, ZeroAndProgramChecks)
{
    LoadingLibrary lib;
    std::string id = lib.record("G55 G0 X0\nM30\n", "{\"1\":\"flat 6 n2\"}",
                                "{\"wcs\":\"G55\",\"offset\":[1.5,2,-3],\"rot\":0}");
    jb_buf out = {};
    char msg[1000];
    bool refused;
    ASSERT_TRUE(part_load(id.c_str(), false, &out, &refused, msg, sizeof msg)) << msg;
    // G55 arrives as index 1, and the offset's z of -3 reaches the hook unchanged.
    EXPECT_EQ(g_loaded.wcs, 1);
    EXPECT_DOUBLE_EQ(g_loaded.zero[2], -3);
    jb_free(&out);

    // The stored text changed under the same version number: refused.
    std::string changed = lib.record("G0 X1\n", "{\"1\":\"flat 6 n2\"}", "null", false);
    // Version 1 still holds "G55 G0 X0\nM30\n", whose hash differs from that of "G0 X1\n", so even
    // a forced load is refused.
    EXPECT_FALSE(part_load(changed.c_str(), true, &out, &refused, msg, sizeof msg));
    EXPECT_STREQ(msg, "\"Plate\": plate.nc version 1 is not the text it was cut with (its SHA-256 differs)");
    EXPECT_FALSE(part_load("nope", false, &out, &refused, msg, sizeof msg));
    EXPECT_STREQ(msg, "no record \"nope\" in the part library");
    jb_free(&out);
}

}  // namespace
