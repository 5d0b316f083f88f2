// The twin's own touch probe as the peer: probe programs run in a batch run of kr5sim, and the
// [PRB:] lines of its echo evaluated. The block of --stock 50,150,25,125,-60,-80 stands at
// X -150 .. -50, Y -125 .. -25 in machine coordinates, its top met at Z -45.5 with an L30 probe.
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
#include "probe_sim.h"
#include "../support/test_files.h"

namespace {

struct tptwin_run {
    std::vector<probe_prb_t> reports;
};

// Runs the job's program in the twin after homing; twin_args go before the scenarios.
tptwin_run tptwin_probe(const probe_job_t &job, const std::string &twin_args)
{
    tptwin_run run;
    char dir[] = "/tmp/kr5probeXXXXXX";
    if (!mkdtemp(dir)) {
        ADD_FAILURE() << "no temporary folder";
        return run;
    }
    std::string path = std::string(dir) + "/probe.nc";
    jb_buf prog = {};
    char msg[300] = "";
    EXPECT_EQ(probe_program(&job, &prog, nullptr, msg, sizeof msg), 1) << msg;
    FILE *f = fopen(path.c_str(), "w");
    if (f) {
        fprintf(f, "$H\nG21 G90\n%%wait_idle\n%s", prog.text ? prog.text : "");
        fclose(f);
    }
    jb_free(&prog);
    std::string cmd = std::string("'") + test_twin_exe() + "' " + twin_args + " --echo '" + KR5_SOURCE_DIR +
                      "/scenarios/kr5-settings.nc' '" + path + "' 2>/dev/null";
    FILE *p = popen(cmd.c_str(), "r");
    if (!p) {
        ADD_FAILURE() << cmd;
        return run;
    }
    char text[4096];
    while (fgets(text, sizeof text, p)) {
        const char *at = strstr(text, "[PRB:");
        probe_prb_t r;
        if (at && probe_prb_parse(at, &r)) run.reports.push_back(r);
    }
    pclose(p);
    unlink(path.c_str());
    rmdir(dir);
    return run;
}

// The evaluated result of the run, or the message as "why".
std::string tptwin_eval(const probe_job_t &job, const tptwin_run &run, json_node **root)
{
    jb_buf b = {};
    char msg[400] = "", err[200] = "";
    *root = nullptr;
    if (probe_eval(&job, run.reports.data(), (int)run.reports.size(), &b, msg, sizeof msg))
        *root = json_parse(b.text, err, sizeof err);
    jb_free(&b);
    return *root ? "" : msg;
}

const char tptwin_block[] = "--stock 50,150,25,125,-60,-80 --tool 'probe 2 L30'";

} // namespace

TEST(ProbeTwin, BlockFacesCornerAndTop)
{
    struct {
        const char *job, *path;
        double value;
    } cases[] = {
        {R"({"cycle":"edge","side":"x-","face":-150,"along":-75,"z":-51,"safe_z":-30,"probe":{"d":2}})", "result.x", -150},
        {R"({"cycle":"edge","side":"y+","face":-25,"along":-100,"z":-51,"safe_z":-30,"probe":{"d":2}})", "result.y", -25},
        {R"({"cycle":"corner","corner":"front-left","at":[-150,-125],"z":-51,"safe_z":-30,"probe":{"d":2}})", "result.x", -150},
        {R"({"cycle":"corner","corner":"front-left","at":[-150,-125],"z":-51,"safe_z":-30,"probe":{"d":2}})", "result.y", -125},
        {R"({"cycle":"surface","at":[-100,-75],"surface_z":-45.5,"safe_z":-30,"probe":{"d":2}})", "result.z", -45.5},
    };
    for (auto &c : cases) {
        probe_job_t job = psim_job(c.job);
        tptwin_run run = tptwin_probe(job, tptwin_block);
        EXPECT_EQ((int)run.reports.size(), probe_g38_count(&job)) << c.job;
        json_node *root;
        std::string why = tptwin_eval(job, run, &root);
        EXPECT_EQ(why, "") << c.job;
        EXPECT_NEAR(json_path_num(root, c.path, NAN), c.value, 0.005) << c.job;
        json_free(root);
    }
}

TEST(ProbeTwin, TouchBesideTheBlockStopsTheCycle)
{
    // The twin raises its probe alarm for a G38.2 that meets nothing and reports no position for
    // it, so the run ends after the protected descent.
    probe_job_t job = psim_job(R"({"cycle":"edge","side":"x-","face":-160,"along":-75,"z":-51,"safe_z":-30,"probe":{"d":2}})");
    tptwin_run run = tptwin_probe(job, tptwin_block);
    json_node *root;
    EXPECT_EQ(tptwin_eval(job, run, &root),
              "the cycle stopped after 1 of its 4 probing moves: no [PRB:] for fast of touch 1 (an alarm? the "
              "machine's state says)");
}

TEST(ProbeTwin, TypicalProbeCalibratesOnATubesBore)
{
    // The tube's bore is held in cells: at the automatic 0.02 mm its diagonals stand 0.011 mm out,
    // which would read as pretravel; 0.005 mm cells keep them within 0.002.
    probe_job_t job = psim_job(R"({"cycle":"calibrate","center":[-100,-75],"d":20,"z":-51,"safe_z":-30,"probe":{"d":2}})");
    tptwin_run run = tptwin_probe(job, "--set touch_probe.model=typical --setup "
                                       "'{\"op\":\"place\",\"shape\":\"tube\",\"size\":[40,20,20],\"fixture\":\"fixed\","
                                       "\"at\":[100,75],\"res\":0.005}' --tool 'probe 2 L30'");
    ASSERT_EQ((int)run.reports.size(), 25);
    json_node *root;
    ASSERT_EQ(tptwin_eval(job, run, &root), "");
    EXPECT_NEAR(1 - json_path_num(root, "result.r_eff", NAN), 0.015, 0.002);
    EXPECT_NEAR(json_path_num(root, "result.center.0", NAN), -100, 0.005);
    EXPECT_NEAR(json_path_num(root, "result.center.1", NAN), -75, 0.005);
    json_free(root);
}
