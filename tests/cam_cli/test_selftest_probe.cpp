// The CAM self-test's touch-probe check against fakes of the evaluation it checks: each fake
// brings in one fault, and the check must fail saying where. The group's source is built here
// again, its calls of the evaluation turned to the fake.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <string>

#include "cam_cli/selftest.h"
#include "cli_run.h"
#include "inspect/probe.h"

namespace {

enum spf_fault_t {
    SPF_NONE,
    SPF_NO_COMPENSATION,   // the job's pretravel, lobing and phase ignored
    SPF_RING_OFF,          // the ring gauge taken 0.1 mm larger than it is
};

spf_fault_t spf_fault = SPF_NONE;

}   // namespace

int spf_probe_eval(const probe_job_t *job, const probe_prb_t *reports, int count, jb_buf *out, char *msg, size_t msgsz)
{
    static probe_job_t faulty;
    faulty = *job;
    if (spf_fault == SPF_NO_COMPENSATION) {
        faulty.pretravel_xy = faulty.lobing_c = faulty.lobing_s = faulty.pretravel_z = 0;
    }
    if (spf_fault == SPF_RING_OFF && job->cycle == PROBE_CALIBRATE) faulty.d += 0.1;
    return probe_eval(&faulty, reports, count, out, msg, msgsz);
}

#define probe_eval spf_probe_eval
#define probe_cycles_test spf_probe_cycles_test
#include "../../twin/core/src/cam_cli/selftest_probe.cpp"
#undef probe_eval
#undef probe_cycles_test

namespace {

// The line the check printed with that fault.
std::string spf_line(spf_fault_t fault)
{
    spf_fault = fault;
    std::string dir = cli_tmpdir();
    cli_catch out(1, dir + "/out");
    spf_probe_cycles_test();
    std::string text = out.done();
    rmdir(dir.c_str());
    spf_fault = SPF_NONE;
    return text;
}

}   // namespace

TEST(SelftestProbe, TheRealCyclesHold)
{
    std::string line = spf_line(SPF_NONE);
    EXPECT_EQ(line.compare(0, 5, "ok   "), 0) << line;
}

TEST(SelftestProbe, EachEvaluationFaultFailsTheCheckSayingWhere)
{
    struct {
        spf_fault_t fault;
        const char *said;
    } cases[] = {
        // 0.0973 mm beyond the face: what the job's probe data should have taken off.
        {SPF_NO_COMPENSATION, " edge compensated result.x -120.152680"},
        {SPF_RING_OFF, " calibrate r_eff 0.97000"},
    };
    for (auto &c : cases) {
        std::string line = spf_line(c.fault);
        EXPECT_EQ(line.compare(0, 5, "FAIL "), 0) << line;
        EXPECT_NE(line.find(c.said), std::string::npos) << line;
    }
}

// The analytic probe's pretravel: lobing of three lobes about its phase, pretravel_z downward.
TEST(SelftestProbe, TypicalProbePretravelByDirection)
{
    struct {
        double u[3];
        double pre;
    } cases[] = {
        {{1, 0, 0}, 0.08 + 0.02 * std::cos(-30 * M_PI / 180)},
        {{0, 1, 0}, 0.08 + 0.02 * std::cos(240 * M_PI / 180)},
        {{-1, 0, 0}, 0.08 + 0.02 * std::cos(510 * M_PI / 180)},
        {{0, 0, -1}, 0.04},
    };
    for (auto &c : cases) EXPECT_NEAR(tp_pre(&tp_typical, c.u), c.pre, 1e-12) << c.u[0] << " " << c.u[1];
    EXPECT_EQ(tp_pre(&tp_ideal, cases[0].u), 0);
}

// A move that meets nothing is reported untriggered, and the evaluation says so rather than
// measuring from where the move stopped.
TEST(SelftestProbe, ABoreMissedByTheTouchesIsRefused)
{
    char msg[TP_MSG];
    tp_surface_t far_bore = {1, 0, 0, 0, 10, 0, 0, 0};
    json_node *r = tp_run("{\"cycle\":\"bore\",\"center\":[-100,-75],\"d\":20,\"points\":4,\"z\":-60,\"safe_z\":-30,"
                          "\"probe\":{\"d\":2}}",
                          &tp_ideal, &far_bore, 1, -1, msg, nullptr);
    EXPECT_EQ(r, nullptr);
    EXPECT_NE(std::string(msg).find("met nothing"), std::string::npos) << msg;
    json_free(r);
    r = tp_run("{not json", &tp_ideal, &far_bore, 1, -1, msg, nullptr);
    EXPECT_EQ(r, nullptr);
    EXPECT_EQ(std::string(msg).rfind("job not JSON: ", 0), 0u) << msg;
}
