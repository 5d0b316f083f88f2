// An inspection end to end on the twin: a pocket cut into a block in a batch run, the touch probe
// put in, the plan's probe program run in the same scenario, and the [PRB:] lines of its echo taken
// back into the plan and judged. The block of --stock 50,150,25,125,-60,-80 stands at X -150 .. -50,
// Y -125 .. -25 in machine coordinates; G54 is set so that the program's X and Y are the table's.
// Its cells are 0.1 mm: the pocket's walls fall on cell edges, and the probe's touch test, which
// the twin runs every physics step, is some fifteen times cheaper than on the automatic 0.02 mm cells.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/json.h"
#include "inspect/probe.h"
#include "plan_ptr.h"
#include "../support/test_files.h"

namespace {

// The pocket 20 x 15 x 4 round the table's (100, 75) cut by a flat 6 in two passes of 2 mm: a line
// along the middle, then rings 5.5 and 3 mm in from the walls, the last one to size.
std::string itw_pocket()
{
    std::string g = "M3 S12000\nG0 X100 Y75\nG0 Z-58\nG1 Z-60 F300\n";
    for (double z : {-62.0, -64.0}) {
        char pass[400];
        snprintf(pass, sizeof pass,
                 "G1 Z%.1f F150\nG1 X97.5 F900\nX102.5\nX104.5 Y73\nX95.5\nY77\nX104.5\nY73\n"
                 "X107 Y70.5\nX93\nY79.5\nX107\nY70.5\nX100 Y75\n",
                 z);
        g += pass;
    }
    return g + "G0 Z-10\nM5\n";
}

// The reports of the whole scenario: home, the program zero, the pocket, the probe, the program.
std::vector<probe_prb_t> itw_run(const std::string &probe_program, std::string *tail)
{
    std::vector<probe_prb_t> reports;
    char dir[] = "/tmp/kr5inspXXXXXX";
    if (!mkdtemp(dir)) {
        ADD_FAILURE() << "no temporary folder";
        return reports;
    }
    std::string path = std::string(dir) + "/inspect.nc";
    FILE *f = fopen(path.c_str(), "w");
    if (f) {
        fprintf(f, "$H\nG10 L2 P1 X-200 Y-150 Z0\nG21 G90 G54\n%%wait_idle\n%s%%wait_idle\n%%tool probe 2 L30\n%s",
                itw_pocket().c_str(), probe_program.c_str());
        fclose(f);
    }
    std::string cmd = std::string("'") + test_twin_exe() + "' --stock 50,150,25,125,-60,-80,0.1 --tool 'flat 6 n2 L15.5' --set "
                      "cutting.dynamics.tool_fn_hz=0 --echo '" KR5_SOURCE_DIR "/scenarios/kr5-settings.nc' '" +
                      path + "' 2>&1";
    FILE *p = popen(cmd.c_str(), "r");
    if (!p) {
        ADD_FAILURE() << cmd;
        return reports;
    }
    char text[4096];
    while (fgets(text, sizeof text, p)) {
        const char *at = strstr(text, "[PRB:");
        probe_prb_t r;
        if (at && probe_prb_parse(at, &r)) reports.push_back(r);
        else if (!strncmp(text, "error", 5) || !strncmp(text, "ALARM", 5)) *tail += text;
    }
    pclose(p);
    unlink(path.c_str());
    rmdir(dir);
    return reports;
}

// A check of the report's first feature: its measured value, verdict and tolerance class.
struct itw_check {
    double measured = NAN;
    std::string verdict = "missing", cls;
};

itw_check itw_of(const std::string &report, const char *name)
{
    itw_check c;
    json_node *root = json_parse(report.c_str(), nullptr, 0);
    json_node *checks = json_path(root, "features.0.checks");
    for (size_t k = 0; checks && k < checks->count; k++) {
        json_node *e = json_at(checks, k);
        if (strcmp(json_str(json_get(e, "name"), ""), name)) continue;
        c.measured = json_num(json_get(e, "measured"), NAN);
        c.verdict = json_str(json_get(e, "verdict"), "none");
        c.cls = json_str(json_path(e, "tol_basis.class"), "");
    }
    json_free(root);
    return c;
}

} // namespace

TEST(InspectTwin, PocketCutProbedAndJudged)
{
    // Machine X = x - 200, Y = y - 150; the block's top -60 seen by the L30 probe's ball centre.
    plan_ptr p(new inspect_plan_t{});
    p->origin[0] = -200, p->origin[1] = -150;
    p->top_z = -60 + 30 - 15.5 - 1;
    p->top_twin = -60;
    p->safe_z = -30;
    p->blank[0] = 50, p->blank[1] = 25, p->blank[2] = 150, p->blank[3] = 125;
    p->height = 20;
    p->ball_d = 2;
    p->job_tool_d = 6;
    snprintf(p->probe_json, sizeof p->probe_json, "{\"d\":2}");
    char err[200] = "", msg[400] = "";
    json_node *features = json_parse(
        R"([{"op":"pocket","shape":"rect","x0":90,"y0":67.5,"x1":110,"y1":82.5,"depth":4,"tool":"flat 6"}])", err,
        sizeof err);
    json_node *options = json_parse(R"({"tol":{"class":"m"}})", err, sizeof err);
    ASSERT_EQ(inspect_plan(p.get(), features, options, msg, sizeof msg), 1) << msg;
    json_free(features);
    json_free(options);

    jb_buf prog = {};
    ASSERT_EQ(inspect_cycles(p.get(), &prog, nullptr, 0, msg, sizeof msg), 1) << msg;
    std::string program = prog.text ? prog.text : "";
    jb_free(&prog);
    std::string problems;
    std::vector<probe_prb_t> reports = itw_run(program, &problems);
    EXPECT_EQ(problems, "");
    ASSERT_EQ(inspect_cycles(p.get(), nullptr, reports.data(), (int)reports.size(), msg, sizeof msg), 1)
        << msg << " (" << reports.size() << " reports)";

    p->twin_cell = 0.1;
    jb_buf b = {};
    inspect_report(p.get(), &b);
    std::string report = b.text ? b.text : "";
    jb_free(&b);
    struct {
        const char *name;
        double nominal;
    } want[] = {{"size_x", 20}, {"size_y", 15}, {"depth", 4}};
    for (auto &w : want) {
        itw_check c = itw_of(report, w.name);
        EXPECT_NEAR(c.measured, w.nominal, 0.05) << w.name << "\n" << report;
        EXPECT_EQ(c.verdict, "ok") << w.name;
        EXPECT_EQ(c.cls, "m") << w.name;
    }
}
