// The CAM job and setup-sheet tools: a kept job read back with its operations numbered and
// worded, the summary of the first twelve; a kept job changed by those numbers and generated
// again as the next version, or left alone when one edit cannot be made; the setup sheet of a generated job written into the
// reports folder (the region's paper, each program's version and SHA-256, the Z clearance and
// the top view, the job's texts escaped), what each feature became found through the optimiser's
// parent or by generating again, opened in headless chromium; and the refusals.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "ai/ai_job_tools.h"
#include "ai/ai_setup_sheet.h"
#include "ai/ai_setup_tools.h"
#include "ai_gen_tools_fixture.h"
#include "cam/cam_job.h"
#include "foundation/loc.h"
#include "foundation/sha256.h"
#include "inspect/ssheet.h"

using AiJobGet = AiLibraryTest;
using AiJobEdit = AiLibraryTest;

// Tests here set ui.region to choose the sheet's paper; TearDown gives loc_set nullptr for
// ui.region before the base class's teardown runs, so the next test does not begin with the region
// the last one chose.
class AiSetupSheet : public AiLibraryTest {
protected:
    void TearDown() override
    {
        loc_set("ui.region", nullptr);
        AiLibraryTest::TearDown();
    }
};

namespace {

// Parses the job text and keeps it as a CAM job written by "ai:claude" that points at the given
// program version. Only the job is stored, with no program text, so a program version such as 4 is
// just a number that job_get reports back. A failed ASSERT here returns from this helper only, not
// from the calling test.
void keep_job(const char *name, const std::string &job_text, int program = 1)
{
    char err[700] = "";
    json_node *job = json_parse(job_text.c_str(), err, sizeof err);
    ASSERT_NE(job, nullptr) << err;
    bool same = false;
    // cam_job_save returns the job's new version, 1 or more on success; whether the text matched
    // the last kept one is written to same, which no caller reads.
    EXPECT_GE(cam_job_save(name, job, "ai:claude", "made for the test", program, &same, err, sizeof err), 1) << err;
    json_free(job);
}

// Gives the one-line wording job_get uses for one feature, written into a 200-byte buffer;
// EachFormOfOperation checks that a very long feature still fits well inside it.
std::string words(const char *feature)
{
    json_node *f = json_parse(feature, nullptr, 0);
    char out[200];
    job_op_words(f, out, sizeof out);
    json_free(f);
    return out;
}

// The title holds markup, an ampersand and quotes so the sheet's escaping can be checked. The
// drill uses tool 2 from the tools table, and the 120 x 80 x 10 blank is the one
// TheMachinesBlankBeforeTheJobs expects to be replaced by the machine's own.
const char sheet_job[] =
    "{\"title\":\"<b>Bracket</b> & \\\"co\\\"\",\"tool\":\"flat 6 n3 L20\",\"tools\":{\"1\":\"flat 6 n3 L20\",\"2\":\"drill 5 118 n2 L30\"},"
    "\"material\":\"6061-T6\",\"blank\":{\"shape\":\"block\",\"size\":[120,80,10],\"fixture\":\"vise\"},"
    "\"features\":[{\"op\":\"pocket\",\"x0\":5,\"y0\":5,\"x1\":30,\"y1\":20,\"depth\":3},"
    "{\"op\":\"drill\",\"points\":[[40,10]],\"tool\":2,\"depth\":8}]}";

// The job generated and kept as program_generate keeps it: the program's version with what each
// feature became beside it, and the job with that version. The program's text.
std::string generate_and_keep(const char *name)
{
    char err[700] = "";
    json_node *job = json_parse(sheet_job, err, sizeof err);
    gen_info_t info = {};
    gen_params_t params;
    gen_defaults(&params);
    // The tool table matches the job's "tools" numbers 1 and 2, so the drill feature's tool 2
    // resolves to the drill.
    params.tools[0] = {1, "flat 6 n3 L20"};
    params.tools[1] = {2, "drill 5 118 n2 L30"};
    params.tool_count = 2;
    // info is filled with what each feature became; the setup sheet later needs it, so it is
    // stored next to the program version below.
    char *program = cam_job_generate(job, &params, nullptr, nullptr, nullptr, &info, err, sizeof err);
    EXPECT_NE(program, nullptr) << err;
    std::string text = program ? program : "";
    bool same = false;
    char path[1400];
    // The program is stored first because the job must be saved with that version number. In a
    // fresh store, with no parent (0), the first version is 1. If generation fails, -1 makes the
    // version check fail and "" is returned.
    int version = program ? progstore_save(name, program, "generator", "generated", 0, nullptr, &same, path, sizeof path,
                                           err, sizeof err)
                          : -1;
    EXPECT_EQ(version, 1) << err;
    jb_buf ops = {};
    // The per-feature record becomes JSON and is kept as the "ops" extra of that exact version,
    // which is where setup_sheet looks first.
    ssheet_ops_json(&info, &ops);
    EXPECT_TRUE(progstore_put_extra(name, version, "ops", ops.text, err, sizeof err)) << err;
    jb_free(&ops);
    EXPECT_GE(cam_job_save(name, job, "generator", "generated", version, &same, err, sizeof err), 1) << err;
    free(program);
    gen_info_free(&info);
    json_free(job);
    return text;
}

// Reads the whole file in binary; a file that cannot be opened gives "", so a size or hash
// comparison fails instead of crashing.
std::string file_text(const std::string &path)
{
    std::string out;
    FILE *f = fopen(path.c_str(), "rb");
    char buf[4096];
    for (size_t n; f && (n = fread(buf, 1, sizeof buf, f)) > 0;) out.append(buf, n);
    if (f) fclose(f);
    return out;
}

std::string sha_of(const std::string &text)
{
    // 64 hex digits plus the terminating NUL.
    char hex[65];
    sha256_hex(text.data(), text.size(), hex);
    return hex;
}

}   // namespace

TEST(AiJobWords, EachFormOfOperation)
{
    // Each case traces one wording rule. A number tool becomes "(T2)" and a string tool is shown
    // as written; "rect" becomes "rectangle"; a geometry name is cut to its first 20 characters
    // ("hexagon_with_a_long_"); text is quoted; points are counted; a feature without op starts
    // with "?"; a string d is printed after "D" unchanged.
    const struct {
        const char *feature, *words;
    } cases[] = {
        {R"({"op":"pocket","geometry":"heart","depth":4,"tool":2})", "pocket heart, 4 mm deep (T2)"},
        {R"({"op":"pocket","shape":"circle","d":8,"cx":10,"cy":5,"depth":3,"fit":"H7"})",
         "pocket circle D8 at X10 Y5, 3 mm deep, H7"},
        {R"({"op":"contour","shape":"rect","x0":0,"x1":40,"y0":-5,"y1":20.5,"tool":"flat 3 n2"})",
         "contour rectangle X0..40 Y-5..20.5 (flat 3 n2)"},
        {R"({"op":"contour","shape":"hexagon_with_a_long_name","depth":1})", "contour hexagon_with_a_long_, 1 mm deep"},
        {R"({"op":"engrave","text":"Serial 0042","depth":0.2})", "engrave \"Serial 0042\", 0.2 mm deep"},
        {R"({"op":"drill","points":[[1,2],[3,4],[5,6]],"d":5,"depth":8})", "drill at 3 point(s) D5, 8 mm deep"},
        {R"({"d":8,"depth":2})", "? D8, 2 mm deep"},
        {R"({"op":"bore","d":"Ø8 H7","points":[[0,0]]})", "bore at 1 point(s) DØ8 H7"},
    };
    for (const auto &k : cases) EXPECT_EQ(words(k.feature), k.words) << k.feature;
    // A 300-character geometry must still give at most 159 characters, whatever the 200-byte
    // buffer would allow.
    std::string many = "{\"op\":\"engrave\",\"geometry\":\"" + std::string(300, 'g') + "\",\"text\":\"x\",\"depth\":1}";
    EXPECT_LE(words(many.c_str()).size(), 159u);
}

TEST_F(AiJobGet, ThirteenOperationsListedTwelveInTheText)
{
    std::string features;
    // Thirteen drills, the i-th at X = 5·i with depth i mm, so each one can be told apart by its
    // depth in the summary.
    for (int i = 1; i <= 13; i++)
        features += std::string(i > 1 ? "," : "") + "{\"op\":\"drill\",\"points\":[[" + std::to_string(i * 5) +
                    ",5]],\"depth\":" + std::to_string(i) + "}";
    // The job is kept pointing at program version 4 while its own version is 1; the two numbers
    // are reported separately.
    keep_job("plate.nc", "{\"tool\":\"flat 6 n3 L20\",\"title\":\"Plate\",\"features\":[" + features + "]}", 4);
    LibCall got(t_job_get, "job_get", R"({"name":"plate.nc"})");
    ASSERT_TRUE(got.ok) << got.error();
    EXPECT_EQ(json_get(got.answer, "operations")->count, 13u);
    EXPECT_EQ(got.num("version"), 1);
    EXPECT_EQ(got.num("program_version"), 4);
    EXPECT_EQ(got.str("author"), "ai:claude");
    // Index 12 is the thirteenth operation; features are numbered from 1. A job without setups
    // gives its operations no "setup" member.
    EXPECT_EQ(got.num("operations.12.feature"), 13);
    EXPECT_EQ(got.str("operations.12.words"), "drill at 1 point(s), 13 mm deep");
    EXPECT_EQ(got.at("operations.0.setup"), nullptr);
    EXPECT_EQ(json_get(got.answer, "versions")->count, 1u);
    EXPECT_EQ(got.str("job.title"), "Plate");
    std::string t = got.text();
    // rfind(prefix, 0) == 0 checks that the text starts with the prefix.
    EXPECT_EQ(t.rfind("plate.nc: its CAM job (version 1, ai:claude, ", 0), 0u) << t;
    EXPECT_NE(t.find(") - 13 operation(s): 1 drill at 1 point(s), 1 mm deep; 2 drill"), std::string::npos) << t;
    // The summary words only the first twelve and ends with "... (13 in all)", so "13 drill" must
    // not appear anywhere in it.
    EXPECT_NE(t.find("; 12 drill at 1 point(s), 12 mm deep; ... (13 in all). job_edit changes it and generates it again."),
              std::string::npos)
        << t;
    EXPECT_EQ(t.find("13 drill"), std::string::npos) << t;
}

TEST_F(AiJobGet, SetupsNumberedEachAnew)
{
    // In a job split into setups, each operation is numbered setup.feature and the count starts
    // again in each setup: the third operation is setup 2, feature 1, shown as "2.1".
    keep_job("two.nc", R"({"tool":"flat 6","setups":[{"features":[{"op":"face","depth":0.5},{"op":"drill","points":[[1,1]]}]},
                                                     {"turn":"u","features":[{"op":"face","depth":0.5}]}]})");
    LibCall got(t_job_get, "job_get", R"({"name":"two.nc","version":1})");
    ASSERT_TRUE(got.ok) << got.error();
    EXPECT_EQ(got.num("operations.2.setup"), 2);
    EXPECT_EQ(got.num("operations.2.feature"), 1);
    EXPECT_EQ(got.text().rfind("two.nc: its CAM job in setups (version 1, ", 0), 0u) << got.text();
    EXPECT_NE(got.text().find("3 operation(s): 1.1 face, 0.5 mm deep; 1.2 drill at 1 point(s); 2.1 face"), std::string::npos)
        << got.text();
}

TEST_F(AiJobGet, Refusals)
{
    char err[200];
    bool same;
    // byhand.nc exists only as a program typed by hand, with no CAM job kept beside it.
    ASSERT_EQ(progstore_save("byhand.nc", "G0 X1\n", "user", "", 0, nullptr, &same, nullptr, 0, err, sizeof err), 1) << err;
    const struct {
        const char *args, *error;
    } cases[] = {
        {"{}", "job_get wants name: a program program_generate or the window's CAM page made (program_versions lists "
               "the programs)"},
        {R"({"name":"byhand.nc"})", "program byhand.nc: "},
        {R"({"name":"../byhand.nc"})", "name: letters, digits, blanks, . _ - only"},
    };
    for (const auto &k : cases) {
        LibCall call(t_job_get, "job_get", k.args);
        EXPECT_FALSE(call.ok) << k.args;
        // Only the start of each error is fixed; the full reason for byhand.nc is checked on its
        // own below.
        EXPECT_EQ(call.error().rfind(k.error, 0), 0u) << k.args << ": " << call.error();
    }
    LibCall hand(t_job_get, "job_get", R"({"name":"byhand.nc"})");
    EXPECT_NE(hand.error().find(" - a program written line by line has no CAM job; program_generate keeps one with every "
                                "version it makes"),
              std::string::npos)
        << hand.error();
}

namespace {

// Three operations told apart by their op and depth; "setup" stands for the machine, so that the
// job is generated again without one.
const char three_ops[] =
    R"({"setup":{"spec":{"material":"6061-T6"},"tool":"flat 6"},"title":"Three","features":[)"
    R"({"op":"face","x0":0,"y0":0,"x1":30,"y1":20,"depth":0.5},)"
    R"({"op":"pocket","shape":"rect","x0":5,"y0":5,"x1":15,"y1":15,"depth":1},)"
    R"({"op":"pocket","shape":"circle","cx":22,"cy":10,"d":8,"depth":1.5}]})";

// The kept job's operations as "op depth" words, in order.
std::string ops_of(const char *name, int version = 0)
{
    // Version 0 loads the newest kept job, as the later check of safe_z after an edit shows. Each
    // depth is cut to three characters of std::to_string: 1.5 gives "1.500000", then "1.5"; a
    // depth of 2 gives "2.0"; a missing depth gives "-".
    cam_job_meta_t meta{};
    char err[300] = "";
    json_node *job = cam_job_load(name, version, &meta, err, sizeof err);
    // The load error is returned as the result so that a failed comparison shows why.
    if (!job) return std::string("no job: ") + err;
    json_node *features = json_get(job, "features");
    std::string out;
    for (size_t k = 0; features && k < features->count; k++) {
        json_node *f = features->items[k], *depth = json_get(f, "depth");
        out += std::string(k ? "|" : "") + json_str(json_get(f, "op")) + " " +
               (depth ? std::to_string(depth->number).substr(0, 3) : "-");
    }
    json_free(job);
    return out;
}

}   // namespace

// Each form of edit on version 1 of a three-operation job: the changed job generated and kept as
// the next version beside the program's, and job_get reading the change back.
TEST_F(AiJobEdit, EachEditGeneratesTheNextVersion)
{
    keep_job("three.nc", three_ops);
    const struct {
        const char *edits, *ops;
    } cases[] = {
        {R"([{"feature":3,"move":1}])", "pocket 1.5|face 0.5|pocket 1.0"},
        {R"([{"feature":1,"move":3,"set":{"depth":0.2}}])", "pocket 1.0|pocket 1.5|face 0.2"},
        {R"([{"insert":4,"op":{"op":"pocket","shape":"circle","cx":8,"cy":12,"d":9,"depth":2}}])",
         "face 0.5|pocket 1.0|pocket 1.5|pocket 2.0"},
        {R"([{"insert":1,"op":{"op":"face","x0":0,"y0":0,"x1":30,"y1":20,"depth":0.3}}])",
         "face 0.3|face 0.5|pocket 1.0|pocket 1.5"},
        {R"([{"feature":2,"set":{"depth":null,"x1":12}},{"feature":2,"set":{"depth":0.8}}])",
         "face 0.5|pocket 0.8|pocket 1.5"},
        {R"([{"feature":1,"remove":true},{"feature":1,"move":2}])", "pocket 1.5|pocket 1.0"},
    };
    // keep_job stored no program text, so each successful edit stores program versions 1 to 6 in
    // turn. The job versions run one ahead: 2 to 7.
    int program = 0;
    for (const auto &k : cases) {
        SCOPED_TRACE(k.edits);
        std::string args = std::string(R"({"name":"three.nc","version":1,"verify":false,"edits":)") + k.edits + "}";
        LibCall edit(t_job_edit, "job_edit", args.c_str());
        ASSERT_TRUE(edit.ok) << edit.error();
        program++;
        EXPECT_EQ(progstore_last("three.nc"), program);
        EXPECT_EQ(edit.num("saved.version"), program) << edit.call.out();
        EXPECT_EQ(ops_of("three.nc"), k.ops);
        // The number of edits is read from the edit text: "},{" appears only where two edit
        // objects follow each other.
        int edits = std::string(k.edits).find("},{") == std::string::npos ? 1 : 2;
        EXPECT_EQ(edit.text().rfind("three.nc version 1's job changed (" + std::to_string(edits) +
                                        " edit(s)) and generated again: ",
                                    0),
                  0u)
            << edit.text();
        LibCall got(t_job_get, "job_get", R"({"name":"three.nc"})");
        ASSERT_TRUE(got.ok) << got.error();
        EXPECT_EQ(got.num("program_version"), program);
        // strcspn finds the first space, so the expected op is the first word of the case's list.
        EXPECT_EQ(got.str("operations.0.op"), std::string(k.ops, strcspn(k.ops, " ")));
        EXPECT_EQ(got.str("job.title"), "Three");
    }
    // the depth removed from operation 2 and set again: the members it kept in order, then those set
    cam_job_meta_t meta{};
    char err[300] = "";
    // Job version 6 is the one made by the fifth case, where operation 2 lost its depth and got it
    // back.
    json_node *job = cam_job_load("three.nc", 6, &meta, err, sizeof err);
    ASSERT_TRUE(job) << err;
    json_node *second = json_path(job, "features.1");
    std::string members;
    for (size_t k = 0; second && k < second->count; k++) members += std::string(k ? " " : "") + second->keys[k];
    // x1 was already present but was set, so it moves after y1. Members that are kept stay in
    // place, and set members follow in the order they were set, with depth last.
    EXPECT_EQ(members, "op shape x0 y0 y1 x1 depth");
    json_free(job);
    // without its depth the pocket reaches the generator so, which refuses it: nothing is kept
    LibCall gone(t_job_edit, "job_edit", R"({"name":"three.nc","version":1,"edits":[{"feature":2,"set":{"depth":null}}]})");
    EXPECT_FALSE(gone.ok);
    EXPECT_EQ(gone.error(), "pocket wants depth (a number)");
    EXPECT_EQ(progstore_last("three.nc"), program);
    EXPECT_EQ(cam_job_last("three.nc"), program + 1);
    // the job's own values, the call's "verify" not kept with it
    LibCall values(t_job_edit, "job_edit",
                   R"({"name":"three.nc","version":1,"verify":false,"edits":[{"set":{"safe_z":8,"title":"Three again"}}]})");
    ASSERT_TRUE(values.ok) << values.error();
    job = cam_job_load("three.nc", 0, &meta, err, sizeof err);
    ASSERT_TRUE(job) << err;
    EXPECT_EQ(json_num(json_get(job, "safe_z"), 0), 8);
    EXPECT_STREQ(json_str(json_get(job, "title")), "Three again");
    EXPECT_FALSE(json_get(job, "verify"));
    EXPECT_STREQ(meta.note, "job_edit");
    json_free(job);
}

// An edit that cannot be made names its number and reason; nothing is generated or kept.
TEST_F(AiJobEdit, AnEditThatCannotBeMadeChangesNothing)
{
    keep_job("three.nc", three_ops);
    // sides.nc is split into two setups, so edits on it must name a setup.
    keep_job("sides.nc", R"({"tool":"flat 6","setups":[{"features":[{"op":"face","depth":0.5}]},
                                                        {"turn":"u","features":[{"op":"face","depth":0.5}]}]})");
    char err[200];
    bool same;
    ASSERT_EQ(progstore_save("byhand.nc", "G0 X1\n", "user", "", 0, nullptr, &same, nullptr, 0, err, sizeof err), 1) << err;
    // Some reasons are checked in full with this suffix; others are checked only by their opening
    // words.
    const char *tail = " (nothing changed, nothing generated)";
    const struct {
        const char *args;
        std::string error;
    } cases[] = {
        {"{}", "job_edit wants name: a program program_generate or the window's CAM page made (job_get shows its job)"},
        {R"({"name":"three.nc","edits":[]})",
         "job_edit wants edits: [{feature: 2, set: {depth: 3}}, {feature: 4, remove: true}, {insert: 1, op: {op: "
         "\"face\", ...}}, {set: {safe_z: 8}}] - feature k as job_get numbers them"},
        {R"({"name":"../three.nc","edits":[{"set":{}}]})", "name: letters, digits, blanks, . _ - only"},
        {R"({"name":"byhand.nc","edits":[{"set":{}}]})", "program byhand.nc: "},
        {R"({"name":"three.nc","edits":[{"feature":1,"remove":true},{"feature":1,"remove":true},{"feature":1,"remove":true}]})",
         std::string("edit 3: the last operation removed: a job has one at least") + tail},
        {R"({"name":"three.nc","edits":[{"insert":5,"op":{"op":"face"}}]})",
         std::string("edit 1: insert: k from 1 to 4 (4: at the end) and op: the new operation, as program_generate's "
                     "features take it ({op: \"pocket\", ...})") + tail},
        {R"({"name":"three.nc","edits":[{"insert":2,"op":{"depth":1}}]})", "edit 1: insert: k from 1 to 4"},
        {R"({"name":"three.nc","edits":[{"feature":2,"set":{"depth":2}},{"set":{"name":"other.nc"}}]})",
         std::string("edit 2: \"name\" is not set here") + tail},
        {R"({"name":"three.nc","edits":[{"set":{"features":[]}}]})", "edit 1: \"features\" is not set here"},
        {R"({"name":"three.nc","edits":[{"feature":4,"set":{"depth":1}}]})",
         std::string("edit 1: feature 4: the job has 3 operation(s)") + tail},
        {R"({"name":"three.nc","edits":[{"feature":1,"insert":1,"op":{"op":"face"}}]})",
         "edit 1: feature or insert, not both"},
        {R"({"name":"three.nc","edits":[{"feature":1,"move":4}]})",
         std::string("edit 1: move: with feature k alone (not remove or insert) - the place it moves to, 1 to 3; the "
                     "others keep their order") + tail},
        {R"({"name":"three.nc","edits":[{"feature":1,"move":2,"remove":true}]})", "edit 1: move: with feature k alone"},
        {R"({"name":"three.nc","edits":[{"insert":1,"move":2,"op":{"op":"face"}}]})", "edit 1: move: with feature k alone"},
        {R"({"name":"three.nc","edits":[{"feature":2}]})",
         "edit 1: feature 2: set: {...} its values to change, remove: true, or move: the place it moves to"},
        {R"({"name":"three.nc","edits":["depth 2"]})",
         "edit 1: an edit is an object: {feature, set} | {feature, remove: true} | {feature, move} | {insert, op} | {set}"},
        {R"({"name":"three.nc","edits":[{"feature":1,"set":3}]})", "edit 1: set: an object of the values to change"},
        {R"({"name":"three.nc","edits":[{}]})",
         "edit 1: an edit without feature or insert sets the job's own values: {set: {...}}"},
        {R"({"name":"three.nc","edits":[{"setup":1,"set":{"safe_z":4}}]})", "edit 1: setup: this job has no setups"},
        {R"({"name":"sides.nc","edits":[{"feature":1,"remove":true}]})",
         std::string("edit 1: a job in 2 setups: say which one (setup: 1 .. 2)") + tail},
        {R"({"name":"sides.nc","edits":[{"setup":2,"feature":2,"set":{"depth":1}}]})",
         "edit 1: feature 2: the job has 1 operation(s) in that setup"},
        {R"({"name":"sides.nc","edits":[{"setup":1,"set":{"features":[]}}]})", "edit 1: \"features\" is not set here"},
    };
    for (const auto &k : cases) {
        LibCall call(t_job_edit, "job_edit", k.args);
        EXPECT_FALSE(call.ok) << k.args;
        EXPECT_EQ(call.error().rfind(k.error, 0), 0u) << k.args << ": " << call.error();
    }
    LibCall hand(t_job_edit, "job_edit", R"({"name":"byhand.nc","edits":[{"set":{}}]})");
    EXPECT_NE(hand.error().find(" - a program written line by line has no CAM job (program_edit changes its lines)"),
              std::string::npos)
        << hand.error();
    // keep_job stored jobs only, so any program under these names would mean a refused edit had
    // still been generated.
    EXPECT_FALSE(progstore_has("three.nc"));
    EXPECT_FALSE(progstore_has("sides.nc"));
    EXPECT_EQ(cam_job_last("three.nc"), 1);
    EXPECT_EQ(cam_job_last("sides.nc"), 1);
}

// Written without a machine: the job's blank; the region's paper; each program named with its
// version and the SHA-256 of its stored text; the Z clearance and the top view; the job's title
// escaped; the audit line and the file's own SHA-256.
TEST_F(AiSetupSheet, WrittenForTheRegionWithEachProgramsHash)
{
    // en-US makes the paper default to letter, and the file is named after the program's stem with
    // "-setup-sheet.html".
    std::string program = generate_and_keep("bracket.nc");
    loc_set("ui.region", "en-US");
    LibCall us(t_setup_sheet, "setup_sheet", R"({"program":"bracket.nc"})");
    ASSERT_TRUE(us.ok) << us.error();
    EXPECT_EQ(us.str("paper"), "letter");
    std::string file = us.str("file");
    EXPECT_EQ(file.substr(file.rfind('/') + 1), "bracket-setup-sheet.html");
    std::string html = file_text(file);
    // The reported size and hash must match the file as it is on disk.
    EXPECT_EQ(us.num("bytes"), (double)html.size());
    EXPECT_EQ(us.str("sha256"), sha_of(html));
    EXPECT_EQ(us.str("programs.0.name"), "bracket.nc");
    EXPECT_EQ(us.num("programs.0.version"), 1);
    EXPECT_EQ(us.str("programs.0.sha256"), sha_of(program));
    // The sheet names the program with its version, lines and the SHA-256's first eight digits.
    int lines = 0;
    // Counts newline characters only, so a last line without a final newline would not be counted.
    for (char ch : program) lines += ch == '\n';
    std::string named = "bracket.nc v1 · " + std::to_string(lines) + " lines · SHA-256 " + sha_of(program).substr(0, 8);
    EXPECT_NE(html.find(named), std::string::npos) << named;
    EXPECT_NE(html.find("Z clearance"), std::string::npos);
    EXPECT_NE(html.find("<svg"), std::string::npos);
    // The title appears escaped in the HTML, and its raw markup must not appear there.
    EXPECT_NE(html.find("&lt;b&gt;Bracket&lt;/b&gt; &amp;"), std::string::npos);
    EXPECT_EQ(html.find("<b>Bracket"), std::string::npos);
    ASSERT_NE(us.at("z_clearance"), nullptr);
    EXPECT_EQ(us.at("z_clearance")->kind, JSON_ARRAY);
    EXPECT_EQ(us.text().rfind("The setup sheet of bracket.nc: " + file + " - print it for the operator. Its Z clearance: ", 0),
              0u)
        << us.text();
    // The day's audit file records the sheet's hash.
    EXPECT_NE(audit_slurp(today_file()).find(us.str("sha256")), std::string::npos);

    loc_set("ui.region", "de-DE");
    LibCall de(t_setup_sheet, "setup_sheet", R"({"program":"bracket.nc"})");
    ASSERT_TRUE(de.ok) << de.error();
    EXPECT_EQ(de.str("paper"), "a4");
    // A paper given in the call overrides the one chosen from the region.
    LibCall given(t_setup_sheet, "setup_sheet", R"({"program":"bracket.nc","paper":"letter"})");
    EXPECT_EQ(given.str("paper"), "letter");

    // An empty KR5_NODE means node was not found for this build. Exit status 77 from the script is
    // treated as a skip, and any other non-zero status is a failure.
    if (!*KR5_NODE) GTEST_SKIP() << "node is not installed (scripts/install-deps.sh)";
    int status;
    std::string out = gt_output(std::string(KR5_NODE) + " " KR5_SOURCE_DIR "/tests/ai/sheet_page.mjs '" + file + "'", &status);
    if (status == 77) GTEST_SKIP() << "chromium or twin/web's packages are missing";
    ASSERT_EQ(status, 0) << out;
    json_node *page = json_parse(out.c_str(), nullptr, 0);
    ASSERT_NE(page, nullptr) << out;
    EXPECT_EQ(json_get(page, "errors")->count, 0u) << out;
    std::string text = json_str(json_get(page, "text"));
    EXPECT_NE(text.find(named), std::string::npos) << text.substr(0, 400);
    // In the rendered page the browser decodes the escapes, so the title reads exactly as the job
    // wrote it.
    EXPECT_NE(text.find("<b>Bracket</b> & \"co\""), std::string::npos) << "the title shows as written";
    EXPECT_GE(json_num(json_get(page, "views"), 0), 1);
    json_free(page);
}

// A version the optimiser wrote from its parent with as many lines takes the parent's record; a
// version edited by hand whose text the job no longer gives has none.
TEST_F(AiSetupSheet, WhatEachFeatureBecameFromTheParentOrNotAtAll)
{
    std::string program = generate_and_keep("bracket.nc");
    // Inserting "1" after the first " F" changes one feed value, for example F300 to F1300, while
    // keeping the same number of lines.
    std::string faster = program;
    size_t f = faster.find(" F");
    ASSERT_NE(f, std::string::npos);
    faster.insert(f + 2, "1");
    char err[300];
    bool same;
    // Saved by "optimizer" with parent version 1, this becomes version 2 and has no "ops" extra of
    // its own.
    ASSERT_EQ(progstore_save("bracket.nc", faster.c_str(), "optimizer", "faster", 1, nullptr, &same, nullptr, 0, err,
                             sizeof err),
              2)
        << err;
    LibCall optimised(t_setup_sheet, "setup_sheet", R"({"program":"bracket.nc"})");
    ASSERT_TRUE(optimised.ok) << optimised.error();
    EXPECT_EQ(optimised.num("programs.0.version"), 2);
    EXPECT_EQ(optimised.str("programs.0.sha256"), sha_of(faster));

    // A hand-written text with parent 2 becomes version 3. Its text no longer matches the job's,
    // and the sheet refuses it.
    ASSERT_EQ(progstore_save("bracket.nc", "G0 X0\n", "user", "by hand", 2, nullptr, &same, nullptr, 0, err, sizeof err), 3)
        << err;
    LibCall by_hand(t_setup_sheet, "setup_sheet", R"({"program":"bracket.nc"})");
    EXPECT_FALSE(by_hand.ok);
    EXPECT_EQ(by_hand.error(), "version 3 of bracket.nc: what each feature became is not kept with it (program_generate "
                               "keeps it beside the versions it writes from now on; one edited by hand has none) - "
                               "program_generate the job again, or give the version it wrote");
}

TEST_F(AiSetupSheet, Refusals)
{
    generate_and_keep("bracket.nc");
    char err[300];
    bool same;
    ASSERT_EQ(progstore_save("byhand.nc", "G0 X1\n", "user", "", 0, nullptr, &same, nullptr, 0, err, sizeof err), 1) << err;
    const struct {
        const char *args, *error;
    } cases[] = {
        {"{}", "setup_sheet wants program: the name program_generate was given (its job is kept with it)"},
        {R"({"program":"bracket.nc","paper":"A4"})",
         "paper: a4 or letter (left out: the region's - Letter in the United States and Canada)"},
        {R"({"program":"bracket.nc","paper":2})",
         "paper: a4 or letter (left out: the region's - Letter in the United States and Canada)"},
        {R"({"program":"byhand.nc"})", "program byhand.nc: no job kept with it ("},
        {R"({"program":"../bracket.nc"})", "program: letters, digits, blanks, . _ - only"},
        {R"({"program":"sub/bracket.nc"})", "program: letters, digits, blanks, . _ - only"},
    };
    for (const auto &k : cases) {
        LibCall call(t_setup_sheet, "setup_sheet", k.args);
        EXPECT_FALSE(call.ok) << k.args;
        EXPECT_EQ(call.error().rfind(k.error, 0), 0u) << k.args << ": " << call.error();
    }
    LibCall a4(t_setup_sheet, "setup_sheet", R"({"program":"bracket.nc","paper":"a4"})");
    EXPECT_TRUE(a4.ok) << a4.error();
    EXPECT_EQ(a4.str("paper"), "a4");
}

// The blank as the call's machine has it set up, not the job's.
TEST_F(AiSetupSheet, TheMachinesBlankBeforeTheJobs)
{
    generate_and_keep("bracket.nc");
    // setup_workpiece gives the sandbox machine a 100 x 60 x 6 blank, and a sheet that names that
    // machine shows this blank instead of the job's 120 x 80 x 10.
    LibCall place(t_setup_workpiece, "setup_workpiece", R"({"machine":"sandbox","size":[100,60,6],"fixture":"tape"})");
    ASSERT_TRUE(place.ok) << place.error();
    LibCall sheet(t_setup_sheet, "setup_sheet", R"({"program":"bracket.nc","machine":"sandbox"})");
    ASSERT_TRUE(sheet.ok) << sheet.error();
    std::string html = file_text(sheet.str("file"));
    EXPECT_NE(html.find("100.0 mm × 60.0 mm × 6.0 mm"), std::string::npos);
    EXPECT_EQ(html.find("120.0 mm × 80.0 mm × 10.0 mm"), std::string::npos);
}

// A job in two set-ups: a program each, named for its set-up, with its own version and hash; the
// second turned over.
TEST_F(AiSetupSheet, AJobInSetupsHasAProgramEach)
{
    char err[700] = "";
    json_node *job = json_parse(
        "{\"name\":\"cover.nc\",\"tool\":\"flat 6 n3 L20\",\"blank\":{\"shape\":\"block\",\"size\":[60,40,12],"
        "\"fixture\":\"vise\"},\"setups\":[{\"features\":[{\"op\":\"pocket\",\"x0\":-10,"
        "\"y0\":-8,\"x1\":10,\"y1\":8,\"depth\":2}]},{\"turn\":\"u\",\"features\":[{\"op\":\"pocket\",\"x0\":-5,"
        "\"y0\":-5,\"x1\":5,\"y1\":5,\"depth\":1}]}]}",
        err, sizeof err);
    ASSERT_NE(job, nullptr) << err;
    const char *names[2] = {"cover-1.nc", "cover-2.nc"};
    int32_t versions[2];
    std::string texts[2];
    for (int k = 1; k <= 2; k++) {
        char name[200];
        // Each setup's program is named from the job's name with the setup number, cover-1.nc and
        // cover-2.nc, and is generated from the part that cam_job_setup takes out.
        cam_job_setup_name(job, k, name, sizeof name);
        ASSERT_STREQ(name, names[k - 1]);
        json_node *part = cam_job_setup(job, k, err, sizeof err);
        ASSERT_NE(part, nullptr) << err;
        gen_info_t info = {};
        char *program = cam_job_generate(part, nullptr, nullptr, nullptr, nullptr, &info, err, sizeof err);
        ASSERT_NE(program, nullptr) << err;
        texts[k - 1] = program;
        bool same;
        versions[k - 1] = progstore_save(name, program, "generator", "generated", 0, nullptr, &same, nullptr, 0, err,
                                         sizeof err);
        jb_buf ops = {};
        ssheet_ops_json(&info, &ops);
        // Each setup's program gets its own "ops" extra, just as generate_and_keep stores one.
        EXPECT_TRUE(progstore_put_extra(name, versions[k - 1], "ops", ops.text, err, sizeof err)) << err;
        jb_free(&ops);
        free(program);
        gen_info_free(&info);
        json_free(part);
    }
    bool same;
    // Saves one job covering both setups, linking each program name to the version it was stored
    // as.
    ASSERT_GE(cam_job_save_setups("cover.nc", job, "generator", "generated", names, versions, 2, &same, err, sizeof err), 1)
        << err;
    json_free(job);
    LibCall sheet(t_setup_sheet, "setup_sheet", R"({"program":"cover.nc","paper":"a4"})");
    ASSERT_TRUE(sheet.ok) << sheet.error();
    json_node *programs = sheet.at("programs");
    // The sheet lists one program for each setup, in setup order, each at version 1 with the hash
    // of its own text.
    ASSERT_TRUE(programs && programs->count == 2) << sheet.call.out();
    for (int k = 0; k < 2; k++) {
        EXPECT_EQ(json_str(json_get(programs->items[k], "name")), std::string(names[k]));
        EXPECT_EQ(json_num(json_get(programs->items[k], "version"), 0), 1);
        EXPECT_EQ(json_str(json_get(programs->items[k], "sha256")), sha_of(texts[k]));
    }
    std::string html = file_text(sheet.str("file"));
    EXPECT_EQ(sheet.str("file").substr(sheet.str("file").rfind('/') + 1), "cover-setup-sheet.html");
    EXPECT_NE(html.find("cover-2.nc v1"), std::string::npos);
    EXPECT_NE(html.find("Setup 2 of 2"), std::string::npos);
}
