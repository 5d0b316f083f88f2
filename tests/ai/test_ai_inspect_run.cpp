// The part inspection on a practice machine: a pocket and an undersized bore cut into a wax block
// with a flat 6, the ideal touch probe put in, planned, then inspected and recorded;
// continue refuses a work offset moved by 0.002 mm and takes one moved by 0.0005 mm.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "ai/ai_control.h"
#include "ai/ai_inspect.h"
#include "ai/ai_inspect_report.h"
#include "ai/ai_setup_tools.h"
#include "cam/cam_job.h"
#include "ai_results_fixture.h"
#include "py_peer.h"
#include "foundation/json.h"
#include "prog/progstore.h"

namespace {

// Feature 1, a pocket, is cut to size; feature 2, a bore, is declared 10 mm but cut 9.4 mm.
const char *const IR_FEATURES =
    R"([{"op":"pocket","shape":"rect","x0":2,"y0":5,"x1":16,"y1":15,"depth":2,"tool":"flat 6"},)"
    R"({"op":"pocket","shape":"circle","cx":24,"cy":10,"d":10,"depth":2,"tool":"flat 6"}])";

// A 32 x 20 x 10 wax block held with tape at (100, 75).
const char *const IR_BLANK = "{\"op\":\"place\",\"shape\":\"block\",\"size\":[32,20,10],\"material\":\"wax\","
                             "\"fixture\":\"tape\",\"at\":[100,75]}";

// Runs a shell command and returns all it wrote to standard output, empty if popen fails; callers
// add 2>&1 so error messages land in the text too.
std::string ir_shell(const std::string &cmd)
{
    std::string text;
    if (FILE *p = popen(cmd.c_str(), "r")) {
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, p)) > 0) text.append(buf, n);
        pclose(p);
    }
    return text;
}

// The members of the answer whose type the tool's output schema does not allow (clients check it).
std::string ir_misfits(const json_node *answer)
{
    std::string misfits;
    for (const ai_tool &t : tools) {
        if (strcmp(t.name, "inspect_part")) continue;
        json_node *schema = json_parse(t.output_schema, nullptr, 0);
        json_node *props = json_get(schema, "properties");
        for (size_t i = 0; props && i < props->count; i++) {
            json_node *v = json_get(const_cast<json_node *>(answer), props->keys[i]);
            if (!v) continue;
            const char *type = json_str(json_get(props->items[i], "type"), "");
            int kind = !strcmp(type, "object") ? JSON_OBJECT : !strcmp(type, "array") ? JSON_ARRAY
                     : !strcmp(type, "string") ? JSON_STRING : JSON_NUMBER;
            if (v->kind != kind) misfits += std::string(props->keys[i]) + " ";
        }
        json_free(schema);
    }
    return misfits;
}

// Sends the lines, then waits for the machine to report idle.
bool ir_lines(PoolCall &call, const std::vector<const char *> &lines)
{
    return send_lines(&call.c, lines.data(), (int)lines.size()) && until(&call.c, "idle", 120, 120);
}

bool ir_tool(PoolCall &call, const char *spec)
{
    // Puts the named tool into the sandbox machine's spindle through setup_tool.
    call.args((std::string("{\"machine\":\"sandbox\",\"spec\":\"") + spec + "\"}").c_str());
    return t_setup_tool(&call.c) != 0;
}

// The block on the table, G54 on its front-left top corner, the pocket and the bore cut.
bool ir_cut()
{
    PoolCall call(950);
    bool ok = rs_ready(call, IR_BLANK) && ir_tool(call, "flat 6") && rs_zero(call);
    // With the 6 mm cutter's 3 mm radius, the centre's rectangle X5..13, Y8..12 cuts X2..16,
    // Y5..15, feature 1's size; the circle of radius 1.7 round (24, 10) cuts 2 x (1.7 + 3) = 9.4
    // mm, short of the 10 mm feature 2 declares.
    ok = ok && ir_lines(call, {"G21 G90 G54", "M3 S12000", "G0 Z5", "G0 X9 Y10", "G1 Z-2 F150", "G1 X13 F600", "Y12",
                               "X5", "Y8", "X13", "Y10", "G0 Z5", "G0 X24 Y10", "G1 Z-2 F150", "G1 X25.7 F600",
                               "G2 X25.7 Y10 I-1.7 J0", "G1 X24", "G0 Z5", "M5", "G4 P6"});
    if (!ok) ADD_FAILURE() << call.c.error << " " << call.c.twin_error;
    // The twin is given back so the later calls can take the machine.
    release_twin(&call.c);
    return ok;
}

struct IrCall {
    PoolCall call;
    bool ok;
    json_node *out = nullptr;
    // Runs one tool call through rs_do at construction, inspect_part unless another handler is
    // given, and keeps its output parsed for at to read by path.
    IrCall(uint32_t no, const std::string &args, ai_tool_fn handler = t_inspect_part) : call(no)
    {
        call.c.tool = "inspect_part";
        call.args(args.c_str());
        ok = rs_do(call, handler);
        out = json_parse(call.out().c_str(), nullptr, 0);
    }
    ~IrCall() { json_free(out); }
    json_node *at(const char *path) const { return json_path(out, path); }
};

class AiInspectRun : public AiPoolTest {
protected:
    void SetUp() override
    {
        AiPoolTest::SetUp();
        plat_mkdir((scratch.dir + "/work").c_str());
        // Inspection records and programs go under the scratch work directory.
        progstore_set_root((scratch.dir + "/work").c_str());
    }
    void TearDown() override
    {
        progstore_set_root(nullptr);
        AiPoolTest::TearDown();
    }
};

TEST_F(AiInspectRun, PlannedInspectedRecordedAndContinued)
{
    ASSERT_TRUE(ir_cut());
    std::string base = std::string(R"({"machine":"sandbox","features":)") + IR_FEATURES;
    // Inspecting with the cutter still in the spindle is refused; the probe then goes in through
    // its own call.
    IrCall cutter(950, base + "}");
    EXPECT_FALSE(cutter.ok);
    EXPECT_EQ(std::string(cutter.call.c.error).rfind("the spindle holds flat 6", 0), 0u) << cutter.call.c.error;
    PoolCall put(949);
    ASSERT_TRUE(ir_tool(put, "probe 2 L30 ideal")) << put.c.error;
    release_twin(&put.c);

    // A plan moves nothing on the machine, yet reports the touches it would make and that both
    // features can be measured.
    IrCall plan(951, base + R"(,"plan":1})");
    ASSERT_TRUE(plan.ok) << plan.call.c.error;
    EXPECT_EQ(ir_misfits(plan.out), "");
    EXPECT_GT(json_num(plan.at("plan.touches"), 0), 0) << plan.call.out();
    EXPECT_EQ(json_str(plan.at("plan.planned_with"), ""), std::string("probe 2 L30 ideal (in the spindle)"));
    EXPECT_NE(std::string(plan.call.c.text).find(", nothing moved: 2 of 2 feature(s) measured"), std::string::npos)
        << plan.call.c.text;

    // ISO 2768-2's letter adds form touches, each marked; one letter adds none.
    for (const char *cls : {"mK", "m"}) {
        // Each form touch in the plan's points is flagged form and their count must equal
        // form_touches; the one-letter class m gives none.
        IrCall form(958, base + R"(,"plan":true,"tol":{"class":")" + cls + R"("}})");
        ASSERT_TRUE(form.ok) << form.call.c.error;
        json_node *points = form.at("plan.points");
        int marked = 0;
        for (size_t i = 0; points && i < points->count; i++) marked += json_flag(json_get(json_at(points, i), "form"), false);
        bool two = cls[1] != 0;
        EXPECT_EQ(marked > 0, two) << cls << " " << form.call.out();
        EXPECT_EQ(json_num(form.at("plan.form_touches"), -1) > 0, two) << cls;
        EXPECT_STREQ(json_str(form.at("plan.tol_class"), ""), cls);
        if (two) {
            EXPECT_EQ(json_num(form.at("plan.form_touches"), -1), marked) << form.call.out();
        }
    }

    // The real run: feature 2's diameter, cut 9.4 for 10, must be out and feature 1's sizes ok,
    // and every check carries a nominal, a measured value and a tolerance.
    IrCall run(952, base + "}");
    ASSERT_TRUE(run.ok) << run.call.c.error;
    EXPECT_FALSE(run.call.c.is_error) << run.call.out();
    EXPECT_EQ(ir_misfits(run.out), "");
    json_node *features = run.at("features");
    ASSERT_TRUE(features && features->kind == JSON_ARRAY && features->count == 2) << run.call.out();
    bool out_found = false;
    for (size_t f = 0; f < features->count; f++) {
        json_node *checks = json_get(json_at(features, f), "checks");
        ASSERT_TRUE(checks && checks->count > 0) << run.call.out();
        for (size_t k = 0; k < checks->count; k++) {
            json_node *ck = json_at(checks, k);
            std::string name = json_str(json_get(ck, "name"), "");
            EXPECT_TRUE(json_get(ck, "nominal") && json_get(ck, "measured")) << name;
            EXPECT_TRUE(json_get(ck, "tol") || json_get(ck, "tol_lower")) << name;
            if (f == 1 && name == "diameter") {
                EXPECT_STREQ(json_str(json_get(ck, "verdict"), ""), "out") << run.call.out();
                out_found = true;
            }
            if (f == 0 && (name == "size_x" || name == "size_y")) {
                EXPECT_STREQ(json_str(json_get(ck, "verdict"), ""), "ok") << run.call.out();
            }
        }
    }
    EXPECT_TRUE(out_found) << run.call.out();
    std::string record = json_str(run.at("record"), ""), name = json_str(run.at("inspection"), "");
    ASSERT_FALSE(record.empty()) << run.call.out();
    std::string text = read_file(record);
    json_node *rec = json_parse(text.c_str(), nullptr, 0);
    EXPECT_STREQ(json_str(json_get(rec, "record"), ""), "inspection");
    // The features were given directly, so the record names no program and its name begins
    // "features-".
    EXPECT_EQ(json_path(rec, "program")->kind, JSON_NULL);
    EXPECT_EQ(name.rfind("features-", 0), 0u) << name;
    EXPECT_GT(json_path_num(rec, "image.w", 0), 0);
    EXPECT_NE(std::string(json_str(json_get(rec, "controller"), "")).find("[VER:"), std::string::npos);
    json_free(rec);
    int audited = 0;
    // Exactly one program.inspection audit record is written, counting 9 checks with the one out.
    for (const Rec &r : records())
        if (r.str("act") == "program.inspection") {
            audited++;
            EXPECT_EQ(r.str("msg"), "Inspection " + name + " recorded: 9 checks, 1 out");
        }
    EXPECT_EQ(audited, 1);

    // jq reads the kept record as plain JSON; its picture is 640 wide.
    std::string jq = ir_shell("jq -r '.record + \" \" + (.image.w|tostring)' '" + record + "' 2>&1");
    EXPECT_EQ(jq, "inspection 640\n") << jq;
    PoolCall report(957);
    // Asking for pdf only leaves csv out of the answer.
    report.args(("{\"inspection\":\"" + name + "\",\"format\":\"pdf\"}").c_str());
    ASSERT_TRUE(t_inspect_report(&report.c)) << report.c.error;
    json_node *rj = json_parse(report.out().c_str(), nullptr, 0);
    std::string pdf = json_str(json_path(rj, "pdf.file"), "");
    EXPECT_FALSE(json_get(rj, "csv"));
    json_free(rj);
    std::string q = ir_shell("qpdf --check '" + pdf + "' 2>&1");
    EXPECT_NE(q.find("No syntax or stream encoding errors"), std::string::npos) << q;

    // The work offset moved: by 0.002 mm refused, by 0.0005 mm taken.
    PoolCall move(953);
    // The G54 X offset is read from the twin's state and set 0.002 mm away with G10 L2 P1;
    // continuing the last inspection is then refused because the recorded offset differs.
    move.args("{\"machine\":\"sandbox\"}");
    ASSERT_TRUE(use_twin(&move.c, true));
    json_node *s = rq(&move.c, "{\"cmd\":\"state\"}", 60);
    double x = json_path_num(json_get(s, "frame"), "ctl.wcs_off.0", NAN);
    json_free(s);
    char line[80];
    snprintf(line, sizeof line, "G10 L2 P1 X%.4f", x + 0.002);
    ASSERT_TRUE(ir_lines(move, {line}));
    release_twin(&move.c);
    IrCall refused(954, base + R"(,"continue":"last","only":[1]})");
    EXPECT_FALSE(refused.ok);
    EXPECT_NE(std::string(refused.call.c.error).find(" differs - another work offset (the part set up again?): "),
              std::string::npos) << refused.call.c.error;

    PoolCall back(955);
    back.args("{\"machine\":\"sandbox\"}");
    ASSERT_TRUE(use_twin(&back.c, true));
    // Both moves start from the same x, so this sets the offset to 0.0005 mm from the recorded one
    // rather than adding to the first move.
    snprintf(line, sizeof line, "G10 L2 P1 X%.4f", x + 0.0005);
    ASSERT_TRUE(ir_lines(back, {line}));
    release_twin(&back.c);
    IrCall taken(956, base + R"(,"continue":"last","only":[1]})");
    ASSERT_TRUE(taken.ok) << taken.call.c.error;
    // The second batch counts as batch 2, continues the first, and still reports both features
    // because feature 2 is carried over from the first.
    EXPECT_EQ(json_num(taken.at("batch.batches"), 0), 2) << taken.call.out();
    EXPECT_STREQ(json_str(taken.at("batch.continues"), ""), name.c_str());
    EXPECT_EQ(json_path(taken.out, "features")->count, 2u) << "the first batch's feature 2 stays";

    // A third batch names both before it, in order.
    std::string second = json_str(taken.at("inspection"), "");
    IrCall third(959, base + R"(,"continue":"last","only":[2]})");
    ASSERT_TRUE(third.ok) << third.call.c.error;
    EXPECT_EQ(json_num(third.at("batch.batches"), 0), 3);
    EXPECT_NE(std::string(third.call.c.text).find(" (batch 3, going on from " + second), std::string::npos)
        << third.call.c.text;
    json_node *kept = json_parse(read_file(json_str(third.at("record"), "")).c_str(), nullptr, 0);
    jb_buf names = {};
    jb_json(&names, json_get(kept, "batches"));
    // batches lists the earlier inspections oldest first, and continues names only the one just
    // before.
    EXPECT_EQ(std::string(names.text ? names.text : ""), "[\"" + name + "\",\"" + second + "\"]");
    EXPECT_STREQ(json_str(json_get(kept, "continues"), ""), second.c_str());
    jb_free(&names);
    json_free(kept);
}

TEST_F(AiInspectRun, RefusedBeforeAnyMachine)
{
    struct {
        const char *args, *error;
    } cases[] = {
        {R"({})", "inspect_part wants program (the name of a program program_generate made: the features of its job) or "
                  "features (as program_generate takes them)"},
        {R"({"features":{"op":"pocket"}})", "inspect_part wants program (the name of a program program_generate made: "
                                            "the features of its job) or features (as program_generate takes them)"},
    };
    for (auto &k : cases) {
        IrCall c(960, k.args);
        EXPECT_FALSE(c.ok) << k.args;
        EXPECT_STREQ(c.call.c.error, k.error) << k.args;
    }
    // continue must be "last" or a record's name; a number is refused.
    IrCall odd(963, R"({"features":[],"continue":7})");
    EXPECT_FALSE(odd.ok);
    EXPECT_STREQ(odd.call.c.error, "continue: \"last\", or the name of the inspection record it goes on from");
    IrCall none(961, R"({"program":"nothing-here"})");
    EXPECT_FALSE(none.ok);
    EXPECT_EQ(std::string(none.call.c.error).rfind("program nothing-here: no job kept with it (", 0), 0u)
        << none.call.c.error;
    // A job saved in setups is refused by program name; the error asks for the features of the
    // setup on the table instead.
    json_node *job = json_parse(R"({"tool":"flat 6","setups":[{"features":[{"op":"pocket","shape":"rect","x0":0,)"
                                R"("y0":0,"x1":10,"y1":10,"depth":1}]}]})", nullptr, 0);
    const char *names[] = {"plate-1"};
    int32_t versions[] = {1};
    bool unchanged = false;
    char err[300];
    ASSERT_GT(cam_job_save_setups("plate", job, "test", "", names, versions, 1, &unchanged, err, sizeof err), 0) << err;
    json_free(job);
    IrCall setups(962, R"({"program":"plate"})");
    EXPECT_FALSE(setups.ok);
    EXPECT_STREQ(setups.call.c.error, "program plate: a job in setups - give the features of the setup on the table "
                                      "(features: [...])");
    // None of these refusals takes a machine from the pool.
    EXPECT_EQ(pool.machines[0].name[0], 0) << "no machine was taken";
}

TEST_F(AiInspectRun, TooLongForTheWindowsWaitIsSplitIntoBatches)
{
    WindowTwin w("yes");
    snprintf(pool.window_file, sizeof pool.window_file, "%s", w.file.c_str());
    // The machine runs at full speed while it is homed and set up, then goes back to real time so
    // the inspection's estimated length counts against the window's wait.
    IrCall fastest(970, R"({"action":"speed","machine":"window","factor":0})", t_machine_control);
    ASSERT_TRUE(fastest.ok) << fastest.call.c.error;
    IrCall home(971, R"({"action":"home","machine":"window"})", t_machine_control);
    ASSERT_TRUE(home.ok) << home.call.c.error;
    IrCall place(972, R"({"shape":"block","size":[32,20,10],"fixture":"tape","at":[100,75],"machine":"window"})",
                 t_setup_workpiece);
    ASSERT_TRUE(place.ok) << place.call.c.error;
    PoolCall zero(973);
    zero.args(R"({"machine":"window","spec":"probe 2 L30"})");
    ASSERT_TRUE(t_setup_tool(&zero.c)) << zero.c.error;
    ASSERT_TRUE(rs_zero(zero)) << zero.c.twin_error;
    release_twin(&zero.c);
    IrCall real_time(974, R"({"action":"speed","machine":"window","factor":1})", t_machine_control);
    ASSERT_TRUE(real_time.ok) << real_time.call.c.error;

    // Too long for one call, the run is refused with its time estimate and a split into batches,
    // one feature each, to be continued with continue: "last".
    IrCall run(975, std::string(R"({"machine":"window","features":)") + IR_FEATURES + "}");
    EXPECT_FALSE(run.ok);
    std::string error = run.call.c.error;
    EXPECT_EQ(error.rfind("this inspection takes about ", 0), 0u) << error;
    EXPECT_NE(error.find("measure it in calls that fit - only: [1]; only: [2], each after the first with continue: "
                         "\"last\""), std::string::npos) << error;
    EXPECT_EQ(w.audit_text().find("inspecting the part"), std::string::npos) << "nothing was started";
}

}   // namespace
