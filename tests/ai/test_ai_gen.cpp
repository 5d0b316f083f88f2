// program_generate: the request's checks, the blank in a set-up's G54, the tool table, the
// clearance over a fixture, and a generated pocket tried within the call on a hidden copy of a
// practice machine, saved with its job - and a long one handed to a run behind the call.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "ai/ai_choose.h"
#include "ai/ai_gen.h"
#include "ai/ai_helpers.h"
#include "ai/ai_osum.h"
#include "ai/ai_results.h"
#include "ai/ai_runs.h"
#include "ai/ai_setup.h"
#include "ai_library_fixture.h"
#include "ai_results_fixture.h"
#include "cam/cam_job.h"
#include "prog/progstore.h"

TEST(AiGen, TheBlankInTheSetupsZero)
{
    // The twin box is given as the x, y and z of one corner and then the other: x 10..50, y
    // 20..50, z -5..15.
    const double twin[6] = {10, 20, -5, 50, 50, 15};
    struct {
        const char *zero;
        gen_box_t want;
    } cases[] = {
        {"center-top", {-20, -15, 20, 15, 0, -20}},
        {"front-left-top", {0, 0, 40, 30, 0, -20}},
        {"", {10, 20, 50, 50, 15, -5}},
        {nullptr, {10, 20, 50, 50, 15, -5}},
    };
    for (auto &k : cases) {
        gen_box_t b;
        setup_box(twin, k.zero, &b);
        const char *z = k.zero ? k.zero : "(none)";
        EXPECT_DOUBLE_EQ(b.x0, k.want.x0) << z;
        EXPECT_DOUBLE_EQ(b.y0, k.want.y0) << z;
        EXPECT_DOUBLE_EQ(b.x1, k.want.x1) << z;
        EXPECT_DOUBLE_EQ(b.y1, k.want.y1) << z;
        EXPECT_DOUBLE_EQ(b.top, k.want.top) << z;
        EXPECT_DOUBLE_EQ(b.bottom, k.want.bottom) << z;
    }
    gen_box_t b;
    setup_box(twin, "center-top", &b);
    jb_buf j{};
    put_blank(&j, &b);
    // put_blank writes a fragment that starts with a comma, to be appended after an existing
    // member.
    EXPECT_STREQ(j.text, ",\"blank\":{\"box_mm\":[-20,-15,20,15],\"top_mm\":0,\"bottom_mm\":-20}");
    jb_free(&j);
}

TEST(AiGen, OnlyNumberedToolsWithASpecJoinTheTable)
{
    gen_params_t p;
    gen_defaults(&p);
    p.tool_count = 0;
    // Only "2" survives. "x" and "4x" are not numbers, "0" and "-1" are not positive, "3" has an
    // empty spec, and "5" is not a string.
    json_node *t = json_parse("{\"2\":\"flat 3\",\"x\":\"ball 6\",\"0\":\"drill 5\",\"3\":\"\",\"-1\":\"flat 2\","
                              "\"4x\":\"flat 1\",\"5\":7}",
                              nullptr, 0);
    table_of(&p, t);
    json_free(t);
    ASSERT_EQ(p.tool_count, 1);
    EXPECT_EQ(p.tools[0].number, 2);
    EXPECT_STREQ(p.tools[0].spec, "flat 3");
}

TEST(AiGen, VerifyIsOnlyOffWhenSaidSo)
{
    struct {
        const char *args;
        bool want;
    } cases[] = {
        {"{}", true},          {"{\"verify\":true}", true},  {"{\"verify\":false}", false},
        {"{\"verify\":0}", false}, {"{\"verify\":2}", true}, {"{\"verify\":\"no\"}", true},
        {"{\"verify\":null}", true},
    };
    for (auto &k : cases) {
        json_node *a = json_parse(k.args, nullptr, 0);
        EXPECT_EQ(verify_asked(a), k.want) << k.args;
        json_free(a);
    }
}

TEST(AiGen, TitlesAreOneShortLine)
{
    std::string water;
    // Each 水 is three bytes, so 80 of them are 240 bytes. They are still accepted, which shows the
    // limit counts characters, not bytes.
    for (int i = 0; i < 80; i++) water += "\xe6\xb0\xb4";   // 水
    struct {
        std::string value;
        bool ok;
    } cases[] = {
        {"\"" + water + "\"", true},
        {"\"" + water + "x\"", false},
        {"\"" + std::string(80, 'a') + "\"", true},
        {"\"" + std::string(81, 'a') + "\"", false},
        {"\"a\\tb\"", false},
        {"\"a\\nb\"", false},
        {"\"a\\u007fb\"", false},
        {"12", false},
    };
    for (auto &k : cases) {
        json_node *v = json_parse(k.value.c_str(), nullptr, 0);
        ASSERT_TRUE(v) << k.value;
        // A tab, a newline or DEL (0x7f) anywhere fails, as does a value that is not a string.
        EXPECT_EQ(gen_line_ok(v, 80), k.ok) << k.value;
        json_free(v);
    }
    // An absent value (null) passes: the line is optional.
    EXPECT_TRUE(gen_line_ok(nullptr, 80));
}

// A name proves nothing: only the window's own interface, or a session marked as the window's.
TEST(AiGen, TheWindowIsKnownByItsInterfaceNotByAName)
{
    ai_call c{};
    snprintf(c.client, sizeof c.client, "Ferrowvale Studio window");
    // A client string that names the window does not make it the window; only window_ui does.
    EXPECT_FALSE(from_window(&c));
    c.window_ui = 1;
    EXPECT_TRUE(from_window(&c));
}

TEST(AiGen, TheEstimateRule)
{
    gen_info_t info{};
    info.feed = 1000;
    // Worked through: 9900 mm at F1000 is 9.9 min = 594 s. 300 mm of rapid adds 6 s, which is 3000
    // mm/min. Together they give 600 s.
    info.feed_len = 9900;   // 594 s
    info.rapid_len = 300;   // 6 s
    EXPECT_NEAR(gen_estimate_s(&info), 600, 1e-9);
    // 600 s against a 45 s limit goes behind the call, and 100 s does not. A 1 s estimate also
    // goes behind against a 3 s limit.
    EXPECT_TRUE(gen_goes_behind(600, 45));
    EXPECT_FALSE(gen_goes_behind(100, 45));
    EXPECT_TRUE(gen_goes_behind(1, 3));
}

namespace {

// The options for a room over the blank: how far the tool can rise and a fixture's height.
struct Room {
    ai_call c{};
    gen_job_t j{};
    // Builds a known, valid room in which the tool can rise `rise` over the blank's top, Z0 is at
    // that top, and a fixture stands `fixture` over it. The call's args are parsed here and freed
    // in the destructor.
    Room(double rise, double fixture, const char *args = "{}")
    {
        c.args = json_parse(args, nullptr, 0);
        gen_defaults(&j.p);
        j.room.valid = true;
        j.room_known = true;
        j.room.above_blank = rise;
        j.room.program_z_max = rise;
        j.room.z0_above_top = 0;
        j.room.fixture_over_top = fixture;
    }
    ~Room() { json_free(c.args); }
};

}   // namespace

TEST(AiGen, TheClearanceKeepsWithinTheRoom)
{
    struct {
        double rise, fixture;
        const char *args;
        double want;
        const char *note;
    } cases[] = {
        {40, 4.05, "{}", 6.1, "safe_z 5.0 -> 6.1 (the fixture stands "},
        {5.5, 4.05, "{}", 5.2, "safe_z 5.0 -> 5.2 (the fixture stands "},
        {3.2, 0, "{}", 2.9, "safe_z 5.0 -> 2.9 (this setup lets the tool rise 3.20 mm over the blank)"},
        {40, 0, "{\"safe_z\":8}", 8, ""},
        {40, 1, "{}", 5, ""},
    };
    for (auto &k : cases) {
        Room r(k.rise, k.fixture, k.args);
        ASSERT_TRUE(gen_values(&r.c, &r.j)) << r.c.error;
        EXPECT_NEAR(r.j.p.safe_z, k.want, 1e-9) << k.rise << " " << k.fixture;
        // The adjust text is checked only by its start; the fixture cases leave the height's
        // wording unchecked.
        EXPECT_EQ(std::string(r.j.adjust).rfind(k.note, 0), 0u) << r.j.adjust;
        // The rise is copied into the job whether or not safe_z changed.
        EXPECT_NEAR(r.j.rise, k.rise, 1e-9);
    }
    Room low(0.7, 0);
    // A 0.7 mm rise leaves no room: gen_values refuses, and the error names the rise.
    EXPECT_FALSE(gen_values(&low.c, &low.j));
    EXPECT_EQ(std::string(low.c.error).rfind("no room to move the tool over the blank (it can rise 0.70 mm over its top):", 0),
              0u)
        << low.c.error;
}

TEST(AiGen, TheMaterialIsReadAsItsCode)
{
    Room r(40, 0, "{\"material\":\"EN AW-6061\",\"tool\":\"flat 4\",\"cutting\":{\"rpm\":9000,\"ap\":0.5}}");
    snprintf(r.j.spindle_tool, sizeof r.j.spindle_tool, "flat 6");
    ASSERT_TRUE(gen_values(&r.c, &r.j)) << r.c.error;
    // The request's material text is kept as given, while the code it maps to ("6061-T6") is what
    // the generator uses.
    EXPECT_STREQ(r.j.p.material, "6061-T6");
    EXPECT_STREQ(r.j.p.material_text, "EN AW-6061");
    // The request's tool wins over the tool in the spindle. With no name given, the program is
    // "generated.nc".
    EXPECT_STREQ(r.j.p.tool, "flat 4");
    EXPECT_STREQ(r.j.p.name, "generated.nc");
    EXPECT_EQ(r.j.p.rpm, 9000);
    EXPECT_EQ(r.j.p.ap, 0.5);
    // Only the values given under "cutting" are set; the feed stays 0.
    EXPECT_EQ(r.j.p.feed, 0);
}

class AiGenTest : public AiLibraryTest {};

TEST_F(AiGenTest, RequestsRefusedBeforeAnythingIsWritten)
{
    std::string many(81, 'a');
    struct {
        std::string args;
        const char *starts;
    } cases[] = {
        {"{\"title\":\"" + many + "\",\"features\":[]}",
         "title: one line of text, at most 80 characters (kept with the job for the window's header, not in the "
         "program) - e.g."},
        {"{\"description\":\"a\\nb\",\"features\":[]}", "description: one line of text, at most 200 characters"},
        {"{\"name\":\"x.nc\"}", "program_generate wants features: [{\"op\":\"pocket\",...}, ...] - or,"},
        {"{\"features\":{\"op\":\"pocket\"}}", "program_generate wants features:"},
        {"{\"setup\":{},\"features\":[{\"op\":\"face\",\"x0\":0,\"y0\":0,\"x1\":5,\"y1\":5,\"depth\":1},"
         "{\"op\":\"pocket\",\"from_program\":\"heart\",\"depth\":2}]}",
         "feature 2: from_program 'heart' is neither a program in the working folder (program_versions) nor the one "
         "loaded on the machine"},
    };
    for (auto &k : cases) {
        LibCall call(t_generate_gcode, "program_generate", k.args.c_str());
        EXPECT_FALSE(call.ok) << k.args;
        EXPECT_EQ(call.error().rfind(k.starts, 0), 0u) << call.error();
    }
    // None of the refused requests saved anything, under either the asked name or the default one.
    EXPECT_FALSE(progstore_has("x.nc"));
    EXPECT_FALSE(progstore_has("generated.nc"));
}

TEST_F(AiGenTest, WithoutVerifyTheProgramIsSavedWithItsJob)
{
    const char *args = "{\"setup\":{\"spec\":{\"material\":\"6061-T6\"},\"tool\":\"flat 6\"},\"name\":\"plain.nc\","
                       "\"title\":\"A plain pocket\",\"verify\":false,\"features\":[{\"op\":\"pocket\",\"shape\":\"rect\","
                       "\"x0\":5,\"y0\":5,\"x1\":25,\"y1\":20,\"depth\":1}]}";
    LibCall call(t_generate_gcode, "program_generate", args);
    ASSERT_TRUE(call.ok) << call.error();
    EXPECT_EQ(jnum(call.answer, "saved.version", 0), 1);
    // With verify false, no try runs and the reason is given both in the answer and in its text.
    EXPECT_FALSE(jflag(call.answer, "verification.ran"));
    EXPECT_STREQ(jstr(call.answer, "verification.why", ""), "not asked for (verify false)");
    EXPECT_STREQ(jstr(call.answer, "material", ""), "6061-T6");
    EXPECT_GT(jnum(call.answer, "lines", 0), 5);
    EXPECT_NE(call.text().find("1 feature(s) as "), std::string::npos) << call.text();
    EXPECT_NE(call.text().find("; not asked for (verify false)."), std::string::npos) << call.text();
    // The operations are kept beside version 1 as the extra "ops"; the returned string is freed by
    // the caller.
    char *ops = progstore_get_extra("plain.nc", 1, "ops");
    EXPECT_TRUE(ops && strstr(ops, "pocket")) << (ops ? ops : "no ops kept");
    free(ops);
    cam_job_meta_t meta{};
    char err[300];
    json_node *job = cam_job_load("plain.nc", 1, &meta, err, sizeof err);
    ASSERT_TRUE(job) << err;
    EXPECT_STREQ(jstr(job, "title", ""), "A plain pocket");
    // The job keeps the title but not verify or setup.
    EXPECT_FALSE(json_get(job, "verify"));
    EXPECT_FALSE(json_get(job, "setup"));
    json_free(job);
}

// A stored program's closed outline becomes a polygon feature, said in the answer.
TEST_F(AiGenTest, AnOutlineFromAStoredProgram)
{
    const char *square = "G21 G90\nG0 Z5\nG0 X10 Y10\nG1 Z-1 F200\nG1 X30 Y10 F600\nG1 X30 Y30\nG1 X10 Y30\n"
                         "G1 X10 Y10\nG0 Z5\nM30\n";
    bool unchanged = false;
    char path[700], msg[300];
    // The square is saved first so that from_program can find it in the working folder;
    // progstore_save returns 1 once it is saved.
    ASSERT_EQ(progstore_save("square.nc", square, "operator", "test", 0, nullptr, &unchanged, path, sizeof path, msg,
                             sizeof msg),
              1)
        << msg;
    LibCall call(t_generate_gcode, "program_generate",
                 "{\"setup\":{\"spec\":{\"material\":\"6061-T6\"},\"tool\":\"flat 3\"},\"verify\":false,"
                 "\"name\":\"inside.nc\",\"features\":[{\"op\":\"pocket\",\"from_program\":\"square.nc\","
                 "\"offset\":-2,\"depth\":1}]}");
    ASSERT_TRUE(call.ok) << call.error();
    std::string from = jstr(call.answer, "outlines_from_programs", "");
    // The answer and its text both say where the outline came from, including the Z at which its
    // tool centre ran.
    EXPECT_EQ(from.rfind("square.nc: an outline of ", 0), 0u) << from;
    EXPECT_NE(from.find(" points (its tool centre at Z-1.000)"), std::string::npos) << from;
    EXPECT_EQ(call.text().rfind("From square.nc: an outline of ", 0), 0u) << call.text();
    cam_job_meta_t meta{};
    char err[300];
    json_node *job = cam_job_load("inside.nc", 1, &meta, err, sizeof err);
    ASSERT_TRUE(job) << err;
    EXPECT_STREQ(jstr(job, "features.0.from_program", ""), "square.nc");   // the job keeps what was asked
    json_free(job);
}

// A client calling itself the window is an AI client: its jobs are the AI's, not the operator's.
TEST_F(AiGenTest, TheJobsAuthorIsTheWindowOnlyFromTheWindow)
{
    // Without window_ui, a client that calls itself the window is an AI client, and the author is
    // "ai:" plus its name. With window_ui set, the author is the operator.
    struct {
        uint8_t window_ui;
        const char *author;
    } cases[] = {{0, "ai:Ferrowvale Studio window"}, {1, "operator"}};
    int version = 0;
    for (auto &k : cases) {
        PoolCall call(1, "Ferrowvale Studio window");
        call.c.tool = "program_generate";
        call.c.window_ui = k.window_ui;
        std::string args = "{\"setup\":{\"spec\":{\"material\":\"6061-T6\"},\"tool\":\"flat 6\"},\"verify\":false,"
                           "\"name\":\"who.nc\",\"features\":[{\"op\":\"face\",\"x0\":0,\"y0\":0,\"x1\":20,\"y1\":"
                           "20,\"depth\":" + std::to_string(++version) + "}]}";
        call.args(args.c_str());
        ASSERT_TRUE(t_generate_gcode(&call.c)) << call.c.error;
        cam_job_meta_t meta{};
        char err[300];
        json_node *job = cam_job_load("who.nc", 0, &meta, err, sizeof err);
        ASSERT_TRUE(job) << err;
        EXPECT_STREQ(meta.author, k.author);
        json_free(job);
    }
}

// The generator's operations reach the caller's progress while it plans them.
TEST_F(AiGenTest, TheGeneratorsProgressIsTheCallsProgress)
{
    static std::vector<std::string> seen;
    seen.clear();
    PoolCall call(1);
    call.c.tool = "program_generate";
    // A lambda with no captures converts to the progress pointer, which is why seen is a static.
    // Each message is recorded in order.
    call.c.progress = [](const void *, const char *text) { seen.push_back(text); };
    call.args("{\"setup\":{\"spec\":{\"material\":\"6061-T6\"},\"tool\":\"flat 6\"},\"verify\":false,\"features\":["
              "{\"op\":\"face\",\"x0\":0,\"y0\":0,\"x1\":20,\"y1\":20,\"depth\":0.5},{\"op\":\"pocket\",\"shape\":"
              "\"circle\",\"cx\":10,\"cy\":10,\"d\":10,\"depth\":1}]}");
    ASSERT_TRUE(t_generate_gcode(&call.c)) << call.c.error;
    std::string all;
    for (auto &t : seen) all += t + "|";
    // The texts are joined with "|", so each search matches one whole message.
    EXPECT_NE(all.find("planning operation 1 of 2: face|"), std::string::npos) << all;
    EXPECT_NE(all.find("planning operation 2 of 2: pocket|"), std::string::npos) << all;
}

namespace {

// A practice machine with a 60 x 40 x 10 blank of 6061-T6, a flat 6 mm tool and G54 on the
// blank's front-left top corner.
bool gen_machine(PoolCall &call)
{
    // Stops at the first step that fails, leaving the reason in call.c.error. On the success path,
    // the twin is released before returning.
    if (!rs_ready(call, "{\"op\":\"place\",\"shape\":\"block\",\"size\":[60,40,10],\"material\":\"6061-T6\","
                        "\"fixture\":\"tape\",\"at\":[100,75]}"))
        return false;
    call.args("{\"machine\":\"sandbox\",\"spec\":\"flat 6\"}");
    if (!t_setup_tool(&call.c)) return false;
    bool ok = rs_zero(call);
    release_twin(&call.c);
    return ok;
}

}   // namespace

class AiGenTwin : public AiLibraryTest {};

TEST_F(AiGenTwin, APocketIsTriedWithinTheCallCheckedAndSaved)
{
    // A sanitized build generates and prepares slowly: the call's wait must leave the try room.
    setenv("FERROWVALE_WAIT_MAX_S", "150", 1);
    {
        PoolCall setup(1);
        // The machine is set up in a scope of its own so that its PoolCall ends before the
        // generate call starts.
        ASSERT_TRUE(gen_machine(setup)) << setup.c.error;
    }
    const char *args = "{\"machine\":\"sandbox\",\"name\":\"pocket.nc\",\"cutting\":{\"rpm\":11000},\"features\":["
                       "{\"op\":\"pocket\",\"shape\":\"rect\",\"x0\":15,\"y0\":10,\"x1\":45,\"y1\":30,\"depth\":1}]}";
    LibCall call(t_generate_gcode, "program_generate", args, 2);
    ASSERT_TRUE(call.ok) << call.error();
    EXPECT_EQ(jnum(call.answer, "saved.version", 0), 1) << call.call.out();
    EXPECT_EQ(jnum(call.answer, "cutting.rpm", 0), 11000);
    json_node *ops = call.at("operations");
    ASSERT_TRUE(ops && ops->kind == JSON_ARRAY && ops->count == 1) << call.call.out();
    EXPECT_STREQ(jstr(ops->items[0], "op", ""), "pocket");
    json_node *v = call.at("verification");
    ASSERT_TRUE(v) << call.call.out();
    EXPECT_TRUE(jflag(v, "completed")) << call.call.out();
    EXPECT_GE(jnum(v, "generated_times", 0), 1);
    // The try may be written between one and four times.
    EXPECT_LE(jnum(v, "generated_times", 9), 4);
    EXPECT_GT(jnum(v, "time_s", 0), 0);
    json_node *check = json_get(v, "cut_check");
    ASSERT_TRUE(check) << call.call.out();
    EXPECT_GT(jnum(check, "probes_inside", 0), 0) << call.call.out();
    EXPECT_EQ(jnum(check, "gouges", -1), 0) << call.call.out();
    EXPECT_NE(call.text().find("on a twin with the same setup it ran"), std::string::npos) << call.text();
    EXPECT_NE(call.text().find(" Checked: the twin shows"), std::string::npos) << call.text();
    char *kept = progstore_get_extra("pocket.nc", 1, "ops");
    EXPECT_TRUE(kept != nullptr);
    free(kept);
    cam_job_meta_t meta{};
    char err[300];
    json_node *job = cam_job_load("pocket.nc", 1, &meta, err, sizeof err);
    ASSERT_TRUE(job) << err;
    EXPECT_EQ(jnum(job, "cutting.rpm", 0), 11000);
    // The job's author is the AI client, while the program's version list names the generator as
    // its author.
    EXPECT_STREQ(meta.author, "ai:claude");
    EXPECT_EQ(meta.program, 1);
    json_free(job);
    jb_buf versions{};
    progstore_list("pocket.nc", &versions);
    EXPECT_NE(std::string(versions.text ? versions.text : "").find("\"author\":\"generator\""), std::string::npos)
        << (versions.text ? versions.text : "");
    jb_free(&versions);
    // the hidden copy is given back
    plat_mutex_lock(pool.lock);
    // The pool's lock is held while the hidden "~gen" machine is looked up and its busy flag is
    // read.
    ai_machine *gen = slot_find("~gen", false);
    bool busy = gen && gen->busy;
    plat_mutex_unlock(pool.lock);
    EXPECT_FALSE(busy);
}

TEST_F(AiGenTwin, ALongProgramGoesBehindTheCall)
{
    {
        PoolCall setup(1);
        ASSERT_TRUE(gen_machine(setup)) << setup.c.error;
    }
    const char *args = "{\"machine\":\"sandbox\",\"name\":\"long.nc\",\"cutting\":{\"feed\":100},\"features\":["
                       "{\"op\":\"face\",\"x0\":0,\"y0\":0,\"x1\":60,\"y1\":40,\"depth\":2}]}";
    LibCall call(t_generate_gcode, "program_generate", args, 2);
    ASSERT_TRUE(call.ok) << call.error();
    EXPECT_EQ(jnum(call.answer, "saved.version", 0), 1) << call.call.out();
    // Facing 60 × 40 at F100 is estimated too long to try within the call. The program is saved,
    // and its check is handed to run r1.
    EXPECT_FALSE(jflag(call.answer, "verification.ran"));
    const char *run = jstr(call.answer, "verification.check_run", "");
    EXPECT_STREQ(run, "r1") << call.call.out();
    std::string why = jstr(call.answer, "verification.why", "");
    EXPECT_EQ(why.rfind("about ", 0), 0u) << why;
    EXPECT_NE(why.find(" s of machining: too long to try within this call, so its full check runs on as r1, as a closed "
                       "loop"),
              std::string::npos)
        << why;
    ai_run *r = run_find("r1");
    ASSERT_TRUE(r);
    auto done = [r] {
        plat_mutex_lock(pool.lock);
        bool d = r->done != 0;
        plat_mutex_unlock(pool.lock);
        return d;
    };
    // the closed loop's first try is stopped: the loop ends there and says so in the run's report
    r->stop_requested.store(1);
    // Waits for the run to finish, for at most 1200 × 0.05 s = 60 s, reading done under the pool's
    // lock.
    for (int i = 0; i < 1200 && !done(); i++) plat_sleep(0.05);
    PoolCall status(3);
    ASSERT_TRUE(run_answer(&status.c, r)) << status.c.error;
    json_node *a = json_parse(status.out().c_str(), nullptr, 0);
    EXPECT_STREQ(jstr(a, "closed_loop.ended", ""), "stopped") << status.out();
    EXPECT_EQ(jnum(a, "closed_loop.tries", 0), 1) << status.out();
    EXPECT_FALSE(jflag(a, "completed"));
    json_free(a);
    // written again from the same job, the program is the call's: no second version
    EXPECT_EQ(progstore_last("long.nc"), 1);
}

// With every run slot taken by runs still going, neither the closed loop nor the ordinary run
// that stands in for it can start: the reason is the pool's refusal and no run is named.
TEST_F(AiGenTwin, AFullRunPoolLeavesTheProgramSavedAndUnchecked)
{
    {
        PoolCall setup(1);
        ASSERT_TRUE(gen_machine(setup)) << setup.c.error;
    }
    plat_mutex_lock(pool.lock);
    // Every empty run slot is filled with a placeholder run named "busy", so no run can start. The
    // refusal reports the pool's size, 16.
    for (ai_run *&r : pool.runs)
        if (!r) {
            r = (ai_run *)calloc(1, sizeof(ai_run));
            snprintf(r->id, sizeof r->id, "busy");
        }
    plat_mutex_unlock(pool.lock);
    const char *args = "{\"machine\":\"sandbox\",\"name\":\"full.nc\",\"cutting\":{\"feed\":100},\"features\":["
                       "{\"op\":\"face\",\"x0\":0,\"y0\":0,\"x1\":60,\"y1\":40,\"depth\":2}]}";
    LibCall call(t_generate_gcode, "program_generate", args, 2);
    ASSERT_TRUE(call.ok) << call.error();
    EXPECT_EQ(jnum(call.answer, "saved.version", 0), 1) << call.call.out();
    // With no free slot, no run is named, yet the program is still saved as version 1.
    EXPECT_FALSE(call.at("verification.check_run")) << call.call.out();
    EXPECT_EQ(std::string(jstr(call.answer, "verification.why", "")).rfind("too many runs at once (16)", 0), 0u)
        << call.call.out();
}

// A program that changes tools is tried as written: the twin's models choose nothing for it.
TEST_F(AiGenTwin, AProgramWithAToolChangeGetsNoChoice)
{
    {
        PoolCall setup(1);
        ASSERT_TRUE(gen_machine(setup)) << setup.c.error;
        setup.args("{\"machine\":\"sandbox\",\"tools\":{\"1\":\"flat 6\",\"2\":\"drill 3 118\"}}");
        // Tool 2 is a drill, so the program carries an M6 tool change.
        ASSERT_TRUE(rs_do(setup, t_setup_tool)) << setup.c.error;
    }
    static int asked;
    asked = 0;
    auto *real = choose_rq;
    // Counts every question put to the models while passing each one through to the twin.
    choose_rq = [](ai_call *c, const char *request, double limit) {
        asked++;
        return rq(c, "%s", limit, request);
    };
    const char *args = "{\"machine\":\"sandbox\",\"name\":\"two.nc\",\"features\":["
                       "{\"op\":\"pocket\",\"shape\":\"rect\",\"x0\":15,\"y0\":10,\"x1\":25,\"y1\":20,\"depth\":0.5},"
                       "{\"op\":\"drill\",\"points\":[[40,20]],\"depth\":2,\"tool\":2}]}";
    LibCall call(t_generate_gcode, "program_generate", args, 2);
    // The hook is restored before any ASSERT can return from the test.
    choose_rq = real;
    ASSERT_TRUE(call.ok) << call.error();
    EXPECT_NE(std::string(jstr(call.answer, "gcode", "")).find("M6"), std::string::npos);
    EXPECT_EQ(asked, 0);
    // With a tool change, no depth of cut is adjusted.
    EXPECT_EQ(std::string(jstr(call.answer, "verification.adjusted", "?")).find("depth of cut"), std::string::npos)
        << call.call.out();
}

namespace {

// The programs the tries ran, and the run each try reports: for the first wanting ones, the cut
// at the spindle's limit on the first cutting line and chattering there where a faster spindle
// would be steadier; then clean.
std::vector<std::string> tried;
// The number of tries, counted from the first, whose report asks for a remedy.
size_t wanting;

int32_t first_cutting_line(const char *program)
{
    double z = 0;
    int32_t n = 1;
    for (const char *p = program; *p; n++) {
        const char *end = strchr(p, '\n');
        std::string line(p, end ? (size_t)(end - p) : strlen(p));
        size_t at = line.find('Z');
        // Z is modal: a line without a Z word keeps the depth from the lines before it.
        if (at != std::string::npos) z = atof(line.c_str() + at + 1);
        bool feed = line.rfind("G1 ", 0) == 0;
        bool across = line.find('X') != std::string::npos || line.find('Y') != std::string::npos;
        if (feed && across && z < 0) return n;
        if (!end) break;
        p = end + 1;
    }
    return 0;
}

// Stands in for the twin's try. It records each program and reports it as completed in 12 s. For
// the first `wanting` tries, it reports the first cutting line at 125 % load with a steadier
// S15000; after that, per_line is empty, which reads as clean.
bool overloaded_try(ai_call *, ai_run *, const char *program, osum_t *s, json_node **profile)
{
    tried.push_back(program);
    *s = osum_t{};
    s->completed = true;
    s->time_s = 12;
    char row[200] = "";
    if (tried.size() <= wanting)
        snprintf(row, sizeof row,
                 "{\"line\":%d,\"load_pct\":125,\"margin\":2,\"ap_mm\":1,\"ae_mm\":2,\"s\":11000,\"rpm\":11000,"
                 "\"best_s\":15000,\"best_alim_mm\":4}",
                 (int)first_cutting_line(program));
    char text[300];
    snprintf(text, sizeof text, "{\"have\":true,\"complete\":true,\"total_s\":12,\"per_line\":[%s]}", row);
    *profile = json_parse(text, nullptr, 0);
    return true;
}

}   // namespace

// A run that wants a remedy every time: four versions within the call, each written from the
// remedies before it. The steadier speed the runs offer is taken only when the request leaves the
// speed free; fixed under "cutting", it stays in every version.
TEST_F(AiGenTest, FourRemediedVersionsWithinTheCall)
{
    const struct {
        const char *cutting, *name, *speeds;
        size_t wanting, tries;
        bool speed_changed;
    } cases[] = {{",\"cutting\":{\"rpm\":11000}", "four.nc", "11000", 9, 4, false}, {"", "free.nc", "", 1, 2, true}};
    for (const auto &k : cases) {
        SCOPED_TRACE(k.cutting);
        tried.clear();
        wanting = k.wanting;
        auto *real_run = gen_try_run;
        auto *real_rq = choose_rq;
        gen_try_run = overloaded_try;
        // The models answer nothing, so only the try reports drive the remedies.
        choose_rq = [](ai_call *, const char *, double) -> json_node * { return nullptr; };
        std::string args = std::string("{\"setup\":{\"spec\":{\"material\":\"6061-T6\",\"size\":[60,40,10]},\"tool\":"
                                       "\"flat 6\"},\"name\":\"") +
                           k.name + "\"" + k.cutting +
                           ",\"features\":[{\"op\":\"pocket\",\"shape\":\"rect\",\"x0\":15,\"y0\":10,\"x1\":45,\"y1\":30,"
                           "\"depth\":2}]}";
        LibCall call(t_generate_gcode, "program_generate", args.c_str(), 2);
        // The hooks are restored before any ASSERT can return from the test.
        gen_try_run = real_run;
        choose_rq = real_rq;
        ASSERT_TRUE(call.ok) << call.error();
        EXPECT_EQ(jnum(call.answer, "verification.generated_times", 0), (double)k.tries) << call.call.out();
        ASSERT_EQ(tried.size(), k.tries) << call.call.out();
        std::set<std::string> speeds;
        for (size_t i = 0; i < tried.size(); i++) {
            EXPECT_GT(first_cutting_line(tried[i].c_str()), 0);
            // Matches an S word not preceded by a letter and collects each speed used in any
            // version.
            std::regex s_word("[^A-Za-z]S([0-9.]+)");
            for (std::sregex_iterator m(tried[i].begin(), tried[i].end(), s_word), end; m != end; ++m)
                speeds.insert((*m)[1]);
            if (i) {
                // Each version must differ from the one before it, since each is written from the
                // remedies so far.
                EXPECT_NE(tried[i], tried[i - 1]) << "version " << i + 1 << " is the one before again";
            }
        }
        std::string adjusted = jstr(call.answer, "verification.adjusted", "");
        // The change to 15000 appears in the adjusted text exactly when the speed was left free.
        EXPECT_EQ(adjusted.find(" -> 15000 (line ") != std::string::npos, k.speed_changed) << adjusted;
        if (k.speeds[0]) {
            EXPECT_EQ(speeds, std::set<std::string>{k.speeds});
            EXPECT_EQ(jnum(call.answer, "cutting.rpm", 0), 11000);
        }
        // Only the last version tried is saved.
        EXPECT_EQ(progstore_last(k.name), 1);   // one version kept: the last one tried
    }
}
