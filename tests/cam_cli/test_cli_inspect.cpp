// Probing, inspection, reports and verification through the command line: the probe-report log,
// programs on standard output or in files, the frame's table, report options and names, the
// verdicts, the report files read back by qpdf, pdftotext and Python's csv module, and the
// programs run by the real program against its own kernel and touch probe.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "../inspect/probe_sim.h"
#include "cli_run.h"
#include "foundation/audit.h"
#include "foundation/json.h"
#include "foundation/sha256.h"
#include "inspect/inspect.h"
#include "inspect/irep.h"
#include "inspect/probe.h"
#include "prog/progstore.h"

namespace {

// A fresh folder that is the programs' root and the audit log's folder while it lives.
struct cin_folder {
    // Exercises the probing, inspection, report and verification commands through cli_run, and in
    // the last tests through the built program in a shell. Probe and inspection programs are also
    // built directly with probe_program and inspect_plan and run against probe_sim's shapes to
    // produce [PRB:...] report logs; those logs are fed back with --prb, so the command's
    // evaluation can be compared with known geometry. The report tests read a stored inspection
    // record and check the CSV and PDF against the report module itself, qpdf, pdftotext and
    // Python's csv module, then look for the written files in the audit log. Verification checks a
    // file's hash against that same log. Each test that writes files makes a cin_folder first.
    std::string dir = cli_tmpdir();
    cin_folder()
    {
        progstore_set_root((dir + "/work").c_str());
        audit_set_dir((dir + "/logs").c_str());
    }
    ~cin_folder()
    {
        // Both are reset before the folder is deleted, so later tests neither store programs nor
        // write audit records into a removed folder.
        audit_set_dir(nullptr);
        progstore_set_root(nullptr);
        cli_sh("rm -rf " + dir);
    }
};

// The caller owns the tree and must json_free it.
json_node *cin_json(const std::string &text) { return json_parse(text.c_str(), nullptr, 0); }

// The first line of an output, and what follows it.
std::string cin_head(const std::string &out) { return out.substr(0, out.find('\n') + 1); }
// With no line feed, find gives npos and npos + 1 wraps to 0, so the head is empty and the tail is
// the whole output.
std::string cin_tail(const std::string &out) { return out.substr(out.find('\n') + 1); }

// Corner cycle job shared by the probe tests; the evaluated corner is expected back at its "at"
// point, X -150, Y -125.
const char cin_corner[] =
    R"({"cycle":"corner","corner":"front-left","at":[-150,-125],"z":-51,"safe_z":-30,"probe":{"d":2}})";

// Builds the program with probe_program as the command would; when map is given it also receives
// the plan JSON, and a buffer without text gives an empty string.
std::string cin_program(const char *cycle, std::string *map = nullptr)
{
    probe_job_t job = psim_job(cycle);
    jb_buf prog = {}, plan = {};
    char msg[300] = "";
    EXPECT_EQ(probe_program(&job, &prog, &plan, msg, sizeof msg), 1) << msg;
    std::string text = prog.text ? prog.text : "";
    if (map) *map = plan.text ? plan.text : "";
    jb_free(&prog);
    jb_free(&plan);
    return text;
}

TEST(CliInspect, ThePrbLogTakesTheFirstReportOfEachLine)
{
    std::string log;
    // 300 lines, each with a good report whose X is the line's index, followed by a failing second
    // report on the same line.
    for (int i = 0; i < 300; i++)
        log += "<Idle|MPos:0,0,0> [PRB:" + std::to_string(i) + ",2.5,-3:1] [PRB:-1,-1,-1:0]\n";
    cin_folder f;
    cli_write(f.dir + "/run.log", log);
    std::vector<probe_prb_t> r(300);
    for (int max : {(int)PRB_PROBE, (int)PRB_INSPECT}) {
        // Reading stops at max entries; entry max - 1 has X max - 1, so each entry came from its
        // own line's first report.
        ASSERT_EQ(prb_read_log((f.dir + "/run.log").c_str(), r.data(), max), max);
        EXPECT_EQ(r[max - 1].xyz[0], max - 1);
        EXPECT_EQ(r[max - 1].xyz[1], 2.5);
        EXPECT_EQ(r[max - 1].ok, 1);
    }
    // Lines without a report, or with one that does not read, are skipped; the last line needs
    // no line feed; a report never runs on into the next line.
    cli_write(f.dir + "/mixed.log", "ok\n[PRB:1,2\n,3:1]\n[PRB:1,2,3,4\n:1]\nerror:5\n[PRB:7,8,9:0]");
    // Traced: "[PRB:1,2" and "[PRB:1,2,3,4" do not read on their lines, and their continuations do
    // not start a report, so only the unterminated last line counts.
    ASSERT_EQ(prb_read_log((f.dir + "/mixed.log").c_str(), r.data(), 10), 1);
    EXPECT_EQ(r[0].xyz[2], 9);
    EXPECT_EQ(r[0].ok, 0);
    // A log that cannot be opened yields no reports.
    EXPECT_EQ(prb_read_log((f.dir + "/missing.log").c_str(), r.data(), 10), 0);
}

TEST(CliInspect, ProbeProgramOnStandardOutputOrInAFile)
{
    cin_folder f;
    std::string map, program = cin_program(cin_corner, &map);
    cli_result r = cli_run({"--cam-probe", cin_corner});
    ASSERT_EQ(r.code, 0) << r.out;
    // Without --out, the first line is the plan as probe_program built it, wrapped in an ok
    // object, and the program text follows it.
    EXPECT_EQ(cin_head(r.out), "{\"ok\":true,\"plan\":" + map + "}\n");
    EXPECT_TRUE(cli_jq_ok(cin_head(r.out)));
    EXPECT_EQ(cin_tail(r.out), program);

    cli_result file = cli_run({"--cam-probe", cin_corner, "--out", f.dir + "/p.nc"});
    EXPECT_EQ(file.code, 0);
    // With --out, standard output keeps only the plan line.
    EXPECT_EQ(file.out, cin_head(r.out));
    EXPECT_EQ(cli_slurp(f.dir + "/p.nc"), program);

    const std::string nowhere = f.dir + "/no/such/p.nc";
    cli_result bad = cli_run({"--cam-probe", cin_corner, "--out", nowhere});
    EXPECT_EQ(bad.code, 1);
    EXPECT_EQ(bad.out, cin_head(r.out));
    // An unwritable file still prints the plan line, but the exit code is 1 and the path is named
    // on standard error.
    EXPECT_EQ(bad.err, "kr5sim: cannot write " + nowhere + "\n");
}

TEST(CliInspect, ProbeReportsAreEvaluated)
{
    cin_folder f;
    psim_shape block = {};
    block.kind = PSIM_BLOCK;
    // The block spans X -150 to -50 and Y -125 to -25, so its front-left corner is the job's "at"
    // point; ball radius 1 matches the job's probe d of 2.
    block.cx = -100, block.cy = -75, block.hw = 50, block.hh = 50, block.top = -45.5, block.ball_r = 1;
    std::string log = "ok\n";
    for (const probe_prb_t &p : psim_run(block, cin_program(cin_corner))) {
        char line[160];
        // Each report is followed by an ok line, as a controller's log would show, with three
        // decimals.
        snprintf(line, sizeof line, "[PRB:%.3f,%.3f,%.3f:%d]\nok\n", p.xyz[0], p.xyz[1], p.xyz[2], p.ok);
        log += line;
    }
    cli_write(f.dir + "/run.log", log);
    cli_result r = cli_run({"--cam-probe", cin_corner, "--prb", f.dir + "/run.log"});
    ASSERT_EQ(r.code, 0) << r.out;
    EXPECT_EQ(r.out.rfind("{\"ok\":true,\"probe\":{", 0), 0u) << r.out;
    EXPECT_TRUE(cli_jq_ok(r.out));
    json_node *n = cin_json(r.out);
    EXPECT_NEAR(json_path_num(n, "probe.result.x", NAN), -150, 0.005) << r.out;
    EXPECT_NEAR(json_path_num(n, "probe.result.y", NAN), -125, 0.005) << r.out;
    json_free(n);
    // Without reports the cycle stopped at once: the evaluator's own message.
    cli_result none = cli_run({"--cam-probe", cin_corner, "--prb", f.dir + "/missing.log"});
    EXPECT_EQ(none.code, 1);
    // The cycle's plan is known, so the message counts the reports found against those expected.
    EXPECT_EQ(none.out.rfind("{\"ok\":false,\"error\":\"the cycle stopped after 0 of", 0), 0u) << none.out;
}

TEST(CliInspect, ProbeAndInspectFailuresAreErrorObjects)
{
    cin_folder f;
    // A valid job and frame, so each case below fails for its single named reason.
    const std::string job = R"({"tool":"flat 6","features":[{"op":"face","x0":0,"y0":0,"x1":10,"y1":10,"depth":1}]})";
    const std::string frame = R"({"off":[0,0],"top_mpos":-10,"safe_z":0,"blank":[0,0,20,20],"probe":{"d":2}})";
    const char *const top = "the frame wants top_mpos (machine Z of the probe's tip on the top) and safe_z";
    const char *const frame_msg = "--frame FRAME: where program mm are on the machine and the probe (JSON)";
    cli_write(f.dir + "/bad.json", "{\"cycle\":");
    struct {
        std::vector<std::string> args;
        std::string error;
    } cases[] = {
        {{"--cam-probe", "{x"}, "the job is not JSON"},
        {{"--cam-probe", f.dir + "/bad.json"}, "the job is not JSON"},
        {{"--cam-probe", f.dir + "/missing.json"}, "the job is not JSON"},
        {{"--cam-probe", R"({"cycle":"drill"})"}, "cycle: edge, corner, bore, boss, surface, calibrate, pocket or web - got 'drill'"},
        {{"--cam-inspect", "{x", "--frame", frame}, "the job is not JSON"},
        {{"--cam-inspect", "{x"}, "the job is not JSON"},
        {{"--cam-inspect", job}, frame_msg},
        {{"--cam-inspect", job, "--frame", "{x"}, frame_msg},
        {{"--cam-inspect", job, "--frame", f.dir + "/missing.json"}, frame_msg},
        {{"--cam-inspect", job, "--frame", R"({"top_mpos":-10})"}, top},
        {{"--cam-inspect", job, "--frame", R"({"top_mpos":"-10","safe_z":0})"}, top},
        {{"--cam-inspect", job, "--frame", R"({"top_mpos":-10,"safe_z":0})"}, "no probe ball"},
        {{"--cam-inspect", R"({"features":[]})", "--frame", frame},
         "no features: the job's features (as program_generate took them) say what to measure"},
    };
    // Every failure exits with 1, puts one error object on standard output and leaves standard
    // error empty; a missing job file reads as not JSON, and a bad job is reported before a
    // missing frame.
    for (const auto &c : cases) {
        cli_result r = cli_run(c.args);
        EXPECT_EQ(r.code, 1) << c.args[1];
        EXPECT_EQ(r.out, "{\"ok\":false,\"error\":\"" + c.error + "\"}\n") << c.args[1];
        EXPECT_EQ(r.err, "");
    }
}

TEST(CliInspect, TheFrameFillsThePlan)
{
    struct {
        const char *frame, *job;
        bool ok;
        double tool_d, v_angle;
    } cases[] = {
        {R"({"top_mpos":-50,"safe_z":-40})", R"({"tool":"v 6 60"})", true, 6, 60},
        {R"({"top_mpos":-50,"safe_z":-40})", R"({"tool":"vbit 6 60"})", true, 6, 0},
        {R"({"top_mpos":-50,"safe_z":-40})", R"({"tool":"flat 3"})", true, 3, 0},
        {R"({"top_mpos":-50,"safe_z":-40})", R"({"tool":"spoon 9"})", true, 6, 0},
        {R"({"top_mpos":-50,"safe_z":-40})", R"({})", true, 6, 0},
        {R"({"top_mpos":"-50","safe_z":-40})", R"({})", false, 6, 0},
        {R"({"top_mpos":-50,"safe_z":null})", R"({})", false, 6, 0},
    };
    for (const auto &c : cases) {
        json_node *frame = cin_json(c.frame), *job = cin_json(c.job);
        // Zeroed so every field the reader leaves untouched reads 0.
        auto *plan = (inspect_plan_t *)calloc(1, sizeof(inspect_plan_t));
        char err[600] = "";
        EXPECT_EQ(frame_read(frame, job, plan, err, sizeof err), c.ok) << c.frame << c.job;
        if (!c.ok) {
            EXPECT_STREQ(err, "the frame wants top_mpos (machine Z of the probe's tip on the top) and safe_z");
        }
        // These fields are checked after a failed read as well: the tool defaults, the "{}" probe
        // text and env_on false are still in place.
        EXPECT_EQ(plan->job_tool_d, c.tool_d) << c.job;
        EXPECT_EQ(plan->job_v_angle, c.v_angle) << c.job;
        EXPECT_STREQ(plan->probe_json, "{}");
        EXPECT_FALSE(plan->env_on);
        free(plan);
        json_free(frame);
        json_free(job);
    }
    // A three-number blank fills only its first three entries; a null inside env's min leaves that
    // axis unbounded.
    json_node *frame = cin_json(R"({"off":[-180,-140],"blank":[0,0,120],"top_mpos":-50,"safe_z":-40,"height":20,
        "probe":{"d":2,"name":"ruby"},"env":{"min":[-200,null,-78]}})");
    auto *plan = (inspect_plan_t *)calloc(1, sizeof(inspect_plan_t));
    char err[600] = "";
    // A null job is accepted; only the frame is read.
    ASSERT_TRUE(frame_read(frame, nullptr, plan, err, sizeof err)) << err;
    EXPECT_EQ(plan->origin[0], -180);
    EXPECT_EQ(plan->origin[1], -140);
    EXPECT_EQ(plan->blank[2], 120);
    EXPECT_EQ(plan->blank[3], 0);
    EXPECT_EQ(plan->top_z, -50);
    EXPECT_EQ(plan->safe_z, -40);
    EXPECT_EQ(plan->height, 20);
    EXPECT_EQ(plan->ball_d, 2);
    EXPECT_STREQ(plan->probe_json, R"({"d":2,"name":"ruby"})");
    EXPECT_TRUE(plan->env_on);
    EXPECT_EQ(plan->env_min[0], -200);
    EXPECT_EQ(plan->env_min[1], -INFINITY);
    EXPECT_EQ(plan->env_min[2], -78);
    // Absent max bounds are all +infinity.
    for (double m : plan->env_max) EXPECT_EQ(m, INFINITY);
    json_free(frame);
    // A probe too long to keep whole is refused: cut short it would spoil every cycle's text.
    frame = cin_json(R"({"top_mpos":-50,"safe_z":-40,"probe":{"d":2,"note":")" + std::string(400, 'x') + "\"}}");
    EXPECT_FALSE(frame_read(frame, nullptr, plan, err, sizeof err));
    // 400 x's in the note alone already exceed the 399-character limit.
    EXPECT_NE(strstr(err, "\"probe\" is longer than 399 characters"), nullptr) << err;
    json_free(frame);
    free(plan);
}

// A 50 x 40 x 20 blank, its top at machine Z -10, the program's zero at machine (100, 50), and
// a 20 x 15 x 5 pocket in it.
const char cin_pocket_job[] =
    R"({"tool":"flat 6","features":[{"op":"pocket","shape":"rect","x0":10,"y0":8,"x1":30,"y1":23,"depth":5,"tool":"flat 4"}]})";
// The offset maps the pocket's X 10 to 30 and Y 8 to 23 to machine X 110 to 130 and Y 58 to 73, a
// centre of (120, 65.5) with half sizes 10 and 7.5; the floor lies 5 below the top at -10, at -15.
const char cin_pocket_frame[] =
    R"({"off":[100,50],"top_mpos":-10,"safe_z":0,"blank":[0,0,50,40],"height":20,"probe":{"d":2}})";

TEST(CliInspect, InspectionPlanAndProgram)
{
    cin_folder f;
    cli_result r = cli_run({"--cam-inspect", cin_pocket_job, "--frame", cin_pocket_frame});
    ASSERT_EQ(r.code, 0) << r.out;
    std::string head = cin_head(r.out);
    ASSERT_TRUE(cli_jq_ok(head)) << head;
    json_node *n = cin_json(head);
    int cycles = (int)json_num(json_get(n, "cycles"), 0);
    // At least three cycles for a single pocket.
    EXPECT_GE(cycles, 3);
    EXPECT_EQ(std::string(json_str(json_get(n, "reference"))).rfind("depths from a touch on the top at X ", 0), 0u);
    // Features are numbered from 1 in the plan.
    EXPECT_EQ(json_path_num(n, "plan.features.0.feature", 0), 1);
    json_free(n);
    std::string program = cin_tail(r.out);
    // The program probes with G38.2 moves.
    EXPECT_NE(program.find("G38.2"), std::string::npos);

    cli_result file = cli_run({"--cam-inspect", cin_pocket_job, "--frame", cin_pocket_frame, "--out", f.dir + "/i.nc"});
    EXPECT_EQ(file.code, 0);
    // With --out, standard output keeps only the summary line, as with --cam-probe.
    EXPECT_EQ(file.out, head);
    EXPECT_EQ(cli_slurp(f.dir + "/i.nc"), program);
    cli_result bad = cli_run({"--cam-inspect", cin_pocket_job, "--frame", cin_pocket_frame, "--out", f.dir + "/x/i.nc"});
    EXPECT_EQ(bad.code, 1);
    EXPECT_EQ(bad.out, head);
    EXPECT_EQ(bad.err, "kr5sim: cannot write " + f.dir + "/x/i.nc\n");
}

TEST(CliInspect, NumberedToolsSizeTheirFeatures)
{
    // The slot is 30 long, from X 10 to 40, and cut with tool number 2.
    const std::string slot = R"("features":[{"op":"slot","x0":10,"y0":20,"x1":40,"y1":20,"depth":3,"tool":2}])";
    struct {
        std::string tools;
        const char *what;
    } cases[] = {{R"("tools":{"2":"flat 3"},)", "slot 3 wide, 30 long"}, {"", "slot 6 wide, 30 long"}};
    for (const auto &c : cases) {
        cli_result r = cli_run({"--cam-inspect", "{" + c.tools + slot + "}", "--frame", cin_pocket_frame});
        ASSERT_EQ(r.code, 0) << r.out;
        json_node *n = cin_json(cin_head(r.out));
        EXPECT_STREQ(json_str(json_path(n, "plan.features.0.what")), c.what) << r.out;
        json_free(n);
    }
}

TEST(CliInspect, InspectionReportsAreTakenBack)
{
    cin_folder f;
    // The cycles as the command plans them, run against the pocket (walls and top) and against
    // its floor, each cycle's reports in turn.
    json_node *job = cin_json(cin_pocket_job), *frame = cin_json(cin_pocket_frame);
    auto *plan = (inspect_plan_t *)calloc(1, sizeof(inspect_plan_t));
    char err[600] = "";
    // Builds the same plan as the command, from the same job and frame.
    ASSERT_TRUE(frame_read(frame, job, plan, err, sizeof err)) << err;
    ASSERT_EQ(inspect_plan(plan, json_get(job, "features"), frame, err, sizeof err), 1) << err;
    psim_shape pocket = {};
    pocket.kind = PSIM_POCKET;
    pocket.cx = 120, pocket.cy = 65.5, pocket.hw = 10, pocket.hh = 7.5, pocket.top = -10, pocket.ball_r = 1;
    // The floor is a block whose top is the pocket's floor at -15, so touches from the floor cycle
    // land there.
    psim_shape floor = pocket;
    floor.kind = PSIM_BLOCK;
    floor.top = -15;
    std::string log;
    for (int i = 0; i < plan->n_cycles; i++) {
        probe_job_t cycle = psim_job(plan->cycles[i]);
        jb_buf prog = {};
        ASSERT_EQ(probe_program(&cycle, &prog, nullptr, err, sizeof err), 1) << err;
        // The first item's floor cycle runs against the floor; every other cycle runs against the
        // pocket.
        for (const probe_prb_t &p : psim_run(i == plan->items[0].floor_cycle ? floor : pocket, prog.text)) {
            char line[160];
            // Four decimals and no ok lines between reports, unlike ProbeReportsAreEvaluated's
            // log.
            snprintf(line, sizeof line, "[PRB:%.4f,%.4f,%.4f:%d]\n", p.xyz[0], p.xyz[1], p.xyz[2], p.ok);
            log += line;
        }
        jb_free(&prog);
    }
    // Frees the plan's own allocations before the calloc'd struct itself.
    inspect_free(plan);
    free(plan);
    json_free(job);
    json_free(frame);
    cli_write(f.dir + "/run.log", log);

    cli_result r = cli_run({"--cam-inspect", cin_pocket_job, "--frame", cin_pocket_frame, "--prb", f.dir + "/run.log"});
    ASSERT_EQ(r.code, 0) << r.out;
    ASSERT_TRUE(cli_jq_ok(r.out));
    EXPECT_EQ(r.out.rfind("{\"ok\":true,\"inspection\":{\"features\":[", 0), 0u) << r.out;
    // With --prb, the single line ends the output and no program follows.
    EXPECT_EQ(r.out.find('\n'), r.out.size() - 1) << "no program after the result";
    json_node *n = cin_json(r.out);
    double checks = json_path_num(n, "inspection.summary.checks", 0);
    EXPECT_GT(checks, 3);
    EXPECT_EQ(json_path_num(n, "inspection.summary.ok", -1), checks) << r.out;
    // 20 is the pocket's X extent, 30 - 10.
    EXPECT_NEAR(json_path_num(n, "inspection.features.0.checks.0.measured", NAN), 20, 0.01) << r.out;
    json_free(n);

    // Short of reports, the evaluation's own message.
    cli_write(f.dir + "/short.log", log.substr(0, log.find('\n') + 1));
    // Only the first report line is kept, far short of the plan's cycles.
    cli_result shortof =
        cli_run({"--cam-inspect", cin_pocket_job, "--frame", cin_pocket_frame, "--prb", f.dir + "/short.log"});
    EXPECT_EQ(shortof.code, 1);
    EXPECT_NE(shortof.out.find("the cycle stopped after"), std::string::npos) << shortof.out;
}

// ---- reports -----------------------------------------------------------------------------------

std::string cin_record() { return cli_slurp(std::string(KR5_SOURCE_DIR) + "/tests/inspect/data/irep_record.json"); }

// 64 hex digits plus the terminating NUL.
std::string cin_sha(const std::string &bytes)
{
    char sha[65];
    sha256_hex(bytes.data(), bytes.size(), sha);
    return sha;
}

TEST(CliInspect, ReportOptionsAreChecked)
{
    cin_folder f;
    cli_write(f.dir + "/r.json", cin_record());
    const std::vector<std::vector<std::string>> cases = {
        {"--paper", "A4"}, {"--unit", "inch"}, {"--format", "html"}, {"--format", ""}, {"--unit", "in", "--paper", "legal"}};
    for (const auto &extra : cases) {
        std::vector<std::string> args = {"--inspect-report", f.dir + "/r.json", "--out", f.dir + "/rep"};
        args.insert(args.end(), extra.begin(), extra.end());
        cli_result r = cli_run(args);
        EXPECT_EQ(r.code, 2) << extra[1];
        EXPECT_EQ(r.out, "");
        // Exit 2, nothing on standard output, and the accepted values on standard error.
        EXPECT_EQ(r.err, "--format csv|pdf|both, --unit mm|in, --paper a4|letter\n");
    }
    // No output folder is created when the options are refused.
    EXPECT_EQ(cli_sh("ls " + f.dir + "/rep 2>/dev/null"), "") << "nothing written";
}

TEST(CliInspect, ReportOptionsFollowTheLanguage)
{
    struct {
        const char *tag;
        bool english;
        int cjk;
    } cases[] = {{"de", false, 0}, {"en", false, 0}, {"ru", true, 0}, {"zh-CN", false, 1}, {"ja", false, 2}};
    for (const auto &c : cases) {
        irep_opts_t o;
        // The second argument sets inch, as the loop's checks show; letter and plain stay off.
        report_opts(c.tag, true, false, &o);
        EXPECT_EQ(o.english, c.english) << c.tag;
        EXPECT_EQ(o.cjk, c.cjk) << c.tag;
        EXPECT_TRUE(o.inch);
        EXPECT_FALSE(o.letter || o.plain);
    }
}

TEST(CliInspect, ReportFilesAuditAndPeers)
{
    cin_folder f;
    const std::string record = cin_record(), sha = cin_sha(record);
    cli_sh("mkdir -p " + f.dir + "/x");
    cli_write(f.dir + "/x/bracket-1.json", record);
    const std::string out = f.dir + "/rep";
    // --unit is given twice and the later "in" wins.
    cli_result r = cli_run({"--inspect-report", f.dir + "/x/bracket-1.json", "--out", out, "--unit", "mm", "--unit",
                            "in", "--paper", "letter"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_TRUE(cli_jq_ok(r.out));
    json_node *n = cin_json(r.out);
    std::vector<std::string> keys;
    for (size_t i = 0; n && i < n->count; i++) keys.push_back(n->keys[i]);
    // Members appear in this order, csv before pdf.
    EXPECT_EQ(keys, (std::vector<std::string>{"inspection", "record_sha256", "csv", "pdf"}));
    EXPECT_STREQ(json_str(json_get(n, "inspection")), "bracket-1");
    EXPECT_EQ(json_str(json_get(n, "record_sha256")), sha);
    const std::string csv = json_str(json_path(n, "csv.file")), pdf = json_str(json_path(n, "pdf.file"));
    EXPECT_EQ(csv, out + "/bracket-1.csv");
    EXPECT_EQ(pdf, out + "/bracket-1.pdf");
    EXPECT_EQ(json_str(json_path(n, "pdf.sha256")) + std::string("\n"), cli_sh("sha256sum " + pdf + " | cut -c1-64"));
    EXPECT_EQ(json_path_num(n, "csv.bytes", 0), cli_slurp(csv).size());
    // csv.kept is present as a boolean; a first write into the folder keeps no PDF.
    EXPECT_EQ(json_get(json_get(n, "csv"), "kept")->kind, JSON_BOOL);
    EXPECT_FALSE(json_get(json_get(n, "pdf"), "kept")->flag);
    json_free(n);

    // In inches, as the report module writes them for this record.
    json_node *rec = cin_json(record);
    irep_opts_t o = {};
    o.inch = true;
    size_t len = 0;
    // The same record and hash with inch set must reproduce the written CSV byte for byte.
    char *want = irep_csv(rec, sha.c_str(), &o, &len);
    EXPECT_EQ(cli_slurp(csv), std::string(want, len));
    free(want);
    json_free(rec);

    // The peers: qpdf finds the PDF sound, pdftotext reads it, Python's csv module the CSV.
    bool ok = false;
    cli_sh("qpdf --check " + pdf + " >/dev/null 2>&1", &ok);
    EXPECT_TRUE(ok);
    EXPECT_NE(cli_sh("pdftotext " + pdf + " - 2>/dev/null", &ok).find("bracket"), std::string::npos);
    EXPECT_TRUE(ok);
    // The sections stand apart by blank lines; every row of the table has the same cells.
    std::string rows = cli_sh(std::string(KR5_PYTHON3) + " -c 'import csv,sys; r=list(csv.reader(open(sys.argv[1], encoding=\"utf-8-sig\", "
                              "newline=\"\"))); w=set(len(x) for x in r if len(x) > 2); print(len(r) > 3 and len(w) == 1)' " + csv, &ok);
    EXPECT_TRUE(ok);
    EXPECT_EQ(rows, "True\n");

    // The audit log names the files and who made them.
    std::string log = cli_sh("cat " + f.dir + "/logs/*");
    EXPECT_NE(log.find("program.inspection_report"), std::string::npos) << log;
    EXPECT_NE(log.find("\"by\":\"command line\""), std::string::npos) << log;
    EXPECT_NE(log.find("\"proc\":\"cli\""), std::string::npos) << log;

    // Again into the same folder: the identical files are kept.
    cli_result again = cli_run({"--inspect-report", f.dir + "/x/bracket-1.json", "--out", out, "--unit", "in",
                                "--paper", "letter", "--format", "pdf"});
    ASSERT_EQ(again.code, 0) << again.err;
    EXPECT_EQ(again.out.find("\"csv\""), std::string::npos);
    EXPECT_NE(again.out.find("\"kept\":true"), std::string::npos) << again.out;
}

// The real program in the user's language: a CJK font for Chinese, English for a language the
// PDF's fonts cannot write, the language itself for one they can; read back by pdftotext.
TEST(CliInspect, ReportLanguagesThroughTheProgram)
{
    cin_folder f;
    struct {
        const char *tag, *title;
    } cases[] = {{"zh-CN", "检测报告"}, {"ru", "Inspection report"}, {"de", "Prüfbericht"}};
    for (const auto &c : cases) {
        const std::string out = f.dir + "/" + c.tag;
        bool ok = false;
        // Language, log folder and work folder all come from the environment and options, so the
        // run writes only into the temporary folder.
        std::string line = cli_sh(std::string("FERROWVALE_LANG=") + c.tag + " FERROWVALE_LOGDIR=" + f.dir + "/logs " +
                                      KR5_SIM + " --workdir " + f.dir + "/work --inspect-report " + KR5_SOURCE_DIR +
                                      "/tests/inspect/data/irep_record.json --format pdf --out " + out,
                                  &ok);
        ASSERT_TRUE(ok) << c.tag << line;
        EXPECT_TRUE(cli_jq_ok(line));
        // The PDF is named after the record's file without its .json.
        const std::string pdf = out + "/irep_record.pdf";
        cli_sh("qpdf --check " + pdf + " >/dev/null 2>&1", &ok);
        EXPECT_TRUE(ok) << c.tag;
        // The report's title in the expected language starts the extracted text.
        EXPECT_EQ(cli_sh("pdftotext " + pdf + " - 2>/dev/null").rfind(c.title, 0), 0u) << c.tag;
    }
}

TEST(CliInspect, ReportRecordNamesAndFailures)
{
    cin_folder f;
    const std::string record = cin_record(), out = f.dir + "/rep";
    cli_sh("mkdir -p " + f.dir + "/x");
    struct {
        const char *file, *name;
    } names[] = {{".json", ".json"}, {"a.json.json", "a.json"}, {"plain", "plain"}, {"q.JSON", "q.JSON"}};
    for (const auto &c : names) {
        cli_write(f.dir + "/x/" + c.file, record);
        cli_result r = cli_run({"--inspect-report", f.dir + "/x/" + c.file, "--out", out, "--format", "csv"});
        ASSERT_EQ(r.code, 0) << r.err;
        EXPECT_EQ(r.out.rfind("{\"inspection\":\"" + std::string(c.name) + "\",", 0), 0u) << r.out;
    }
    // By name and as the newest of the records folder.
    char path[1500], name[200], err[300];
    // irep_record_name gives the record's path and name; the write returns the record's hash.
    ASSERT_EQ(irep_record_name("bracket", "2025-01-31T23:59:58", path, sizeof path, name, sizeof name, err, sizeof err), 1)
        << err;
    char sha[65];
    ASSERT_EQ(irep_record_write(path, record.data(), record.size(), sha, err, sizeof err), 1) << err;
    // "last", the bare name and the name with .json all reach the record just written.
    for (const std::string &which : {std::string("last"), std::string(name), std::string(name) + ".json"}) {
        cli_result r = cli_run({"--inspect-report", which, "--out", out, "--format", "csv"});
        EXPECT_EQ(r.code, 0) << r.err;
        EXPECT_EQ(r.out.rfind("{\"inspection\":\"" + std::string(name) + "\",\"record_sha256\":\"" + sha + "\"", 0), 0u)
            << r.out;
    }
    // Failures go to standard error alone.
    cli_write(f.dir + "/x/broken.json", "{\"format\":");
    cli_sh("mkfifo " + f.dir + "/x/pipe");
    struct {
        std::string record;
        const char *err;
    } bad[] = {{"nothing-like-it", "no record nothing-like-it (in "},
               {"../x", "inspection: a record's name as inspect_part gave it, not a path"},
               {f.dir + "/x", "the record cannot be read"},
               {f.dir + "/x/pipe", "the record cannot be read"},
               {f.dir + "/x/broken.json", "the record is not JSON: "}};
    for (const auto &c : bad) {
        cli_result r = cli_run({"--inspect-report", c.record, "--out", out});
        EXPECT_EQ(r.code, 1) << c.record;
        EXPECT_EQ(r.out, "");
        // Every failure message is a single line on standard error, with standard output empty.
        EXPECT_EQ(r.err.rfind(c.err, 0), 0u) << r.err;
        EXPECT_EQ(r.err.back(), '\n');
    }
    // No record at all yet.
    cli_sh("rm -rf " + f.dir + "/work");
    cli_result none = cli_run({"--inspect-report", "last"});
    EXPECT_EQ(none.code, 1);
    EXPECT_EQ(none.err.rfind("no inspection recorded yet in ", 0), 0u) << none.err;
}

// ---- verification ------------------------------------------------------------------------------

TEST(CliInspect, VerdictsAndExitCodes)
{
    struct {
        bool found, whole;
        const char *verdict;
        int code;
    } cases[] = {
        {true, true, "recorded, and the audit log's chain is whole", 0},
        {true, false, "recorded, but the audit log's chain is NOT complete: the record cannot be vouched for", 1},
        {false, true, "not found: no record of the audit log holds this file's SHA-256", 1},
        {false, false, "not found, and the audit log's chain is NOT complete", 1},
    };
    for (const auto &c : cases) {
        irep_check_t check = {};
        // 64 characters: "7" padded with zeros.
        snprintf(check.sha256, sizeof check.sha256, "%064d", 7);
        check.found = c.found;
        check.chain_whole = c.whole;
        snprintf(check.ts, sizeof check.ts, "2025-01-31T23:59:58.001-05:00");
        snprintf(check.act, sizeof check.act, "program.inspection");
        snprintf(check.chain, sizeof check.chain, "Intact: \"1 file\"");
        std::string dir = cli_tmpdir();
        // Captures descriptor 1 into a file until done() returns what was written.
        cli_catch out(1, dir + "/out");
        // The quotes in the name show that the file name is escaped in the JSON.
        int code = verify_answer("a \"b\".pdf", &check);
        std::string text = out.done();
        rmdir(dir.c_str());
        EXPECT_EQ(code, c.code) << c.verdict;
        // The audit member appears only when the hash was found.
        std::string audit = c.found ? ",\"audit\":{\"time\":\"2025-01-31T23:59:58.001-05:00\",\"act\":\"program.inspection\"}" : "";
        EXPECT_EQ(text, "{\"file\":\"a \\\"b\\\".pdf\",\"sha256\":\"" + std::string(check.sha256) + "\",\"found\":" +
                            (c.found ? "true" : "false") + audit + ",\"chain_whole\":" + (c.whole ? "true" : "false") +
                            ",\"chain\":\"Intact: \\\"1 file\\\"\",\"verdict\":\"" + c.verdict + "\"}\n");
        EXPECT_TRUE(cli_jq_ok(text));
    }
}

TEST(CliInspect, VerifyAgainstTheAuditLog)
{
    cin_folder f;
    const std::string sheet = f.dir + "/s.html";
    // cin_folder's audit folder receives the sheet's record, which the verification below looks
    // up.
    cli_result made = cli_run({"--cam-sheet", R"({"name":"p.nc","features":[{"op":"face","x0":0,"y0":0,"x1":8,"y1":6,"depth":0.2}]})",
                               "--out", sheet});
    ASSERT_EQ(made.code, 0) << made.err;
    cli_result r = cli_run({"--inspect-verify", sheet});
    EXPECT_EQ(r.code, 0) << r.out;
    EXPECT_TRUE(cli_jq_ok(r.out));
    json_node *n = cin_json(r.out);
    EXPECT_TRUE(json_get(n, "found")->flag) << r.out;
    EXPECT_TRUE(json_get(n, "chain_whole")->flag) << r.out;
    EXPECT_NE(json_get(n, "audit"), nullptr);
    EXPECT_EQ(json_str(json_get(n, "sha256")) + std::string("\n"), cli_sh("sha256sum " + sheet + " | cut -c1-64"));
    json_free(n);

    cli_write(f.dir + "/other.txt", "nobody wrote this down");
    cli_result other = cli_run({"--inspect-verify", f.dir + "/other.txt"});
    EXPECT_EQ(other.code, 1);
    EXPECT_EQ(other.out.find("\"audit\""), std::string::npos);
    // An unrecorded file exits with 1 and has no audit member, while the chain itself is still
    // whole.
    EXPECT_NE(other.out.find("\"found\":false,\"chain_whole\":true"), std::string::npos) << other.out;

    cli_result missing = cli_run({"--inspect-verify", f.dir + "/missing.pdf"});
    // An unreadable file exits with 2 and reports only on standard error.
    EXPECT_EQ(missing.code, 2);
    EXPECT_EQ(missing.out, "");
    EXPECT_EQ(missing.err, f.dir + "/missing.pdf cannot be read\n");
}

// ---- the real program --------------------------------------------------------------------------

// A program run by kr5sim after homing, against a 100 x 100 x 20 block at X -150 .. -50,
// Y -125 .. -25 whose top the L30 probe meets at Z -45.5: its answers, and whether they held
// no error or alarm line.
std::string cin_twin_run(const std::string &dir, const std::string &program, bool *clean)
{
    // Homes, sets millimetres and absolute moves, and waits for idle before the program's own
    // lines.
    cli_write(dir + "/run.nc", "$H\nG21 G90\n%wait_idle\n" + program);
    // Standard error is dropped, so clean judges only the run's standard output.
    std::string out = cli_sh(std::string(KR5_SIM) + " --stock 50,150,25,125,-60,-80 --tool 'probe 2 L30' --echo '" +
                             KR5_SOURCE_DIR + "/scenarios/kr5-settings.nc' " + dir + "/run.nc 2>/dev/null");
    *clean = out.find("error:") == std::string::npos && out.find("ALARM") == std::string::npos;
    return out;
}

TEST(CliInspect, ProgramsRunOnTheTwinAndTheirReportsComeBack)
{
    cin_folder f;
    const std::string sim = KR5_SIM;
    bool ok = false;
    // A probe cycle's program and an inspection's of a faced area on the block, run one after
    // the other; a message between them tells their reports apart.
    std::string line = cli_sh(sim + " --cam-probe '" + cin_corner + "' --out " + f.dir + "/probe.nc", &ok);
    ASSERT_TRUE(ok) << line;
    EXPECT_TRUE(cli_jq_ok(line));
    const std::string job = R"({"tool":"flat 6","features":[{"op":"face","x0":20,"y0":20,"x1":60,"y1":60,"depth":0.2}]})";
    // The program's zero is the block's front-left corner, and top_mpos -45.5 is where the probe
    // meets the block's top.
    const std::string frame =
        R"({"off":[-150,-125],"top_mpos":-45.5,"safe_z":-30,"blank":[0,0,100,100],"height":20,"probe":{"d":2}})";
    line = cli_sh(sim + " --cam-inspect '" + job + "' --frame '" + frame + "' --out " + f.dir + "/insp.nc", &ok);
    ASSERT_TRUE(ok) << line;
    EXPECT_TRUE(cli_jq_ok(line));
    bool clean = false;
    std::string run = cin_twin_run(
        f.dir, cli_slurp(f.dir + "/probe.nc") + "(MSG,inspection)\n" + cli_slurp(f.dir + "/insp.nc"), &clean);
    EXPECT_TRUE(clean) << run;
    size_t mark = run.find("[MSG:inspection]");
    ASSERT_NE(mark, std::string::npos) << run;
    // Everything before the mark belongs to the probe cycle; the inspection's reports start at the
    // mark.
    cli_write(f.dir + "/probe.log", run.substr(0, mark));
    cli_write(f.dir + "/insp.log", run.substr(mark));

    line = cli_sh(sim + " --cam-probe '" + cin_corner + "' --prb " + f.dir + "/probe.log", &ok);
    EXPECT_TRUE(ok) << line;
    EXPECT_TRUE(cli_jq_ok(line));
    json_node *n = cin_json(line);
    // The twin's reports give back the block's corner, as the simulated ones do in
    // ProbeReportsAreEvaluated.
    EXPECT_NEAR(json_path_num(n, "probe.result.x", NAN), -150, 0.005) << line;
    EXPECT_NEAR(json_path_num(n, "probe.result.y", NAN), -125, 0.005) << line;
    json_free(n);
    line = cli_sh(sim + " --cam-inspect '" + job + "' --frame '" + frame + "' --prb " + f.dir + "/insp.log", &ok);
    EXPECT_TRUE(ok) << line;
    EXPECT_TRUE(cli_jq_ok(line));
    n = cin_json(line);
    EXPECT_GT(json_path_num(n, "inspection.summary.checks", 0), 0) << line;
    // Every planned check got its reports from the run.
    EXPECT_EQ(json_path_num(n, "inspection.summary.not_measured", -1), 0) << line;
    json_free(n);
}

}   // namespace
