// The CAM self-test's adaptive clearing checks against fakes of the planner: each fake brings in
// one fault, and the checks that guard against it must fail. The check group's source is built
// here again, its calls of the planner turned to the fake.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "cam/cam_aplan.h"
#include "cam_cli/selftest.h"
#include "cam_cli/selftest_adaptive.h"
#include "cli_run.h"

namespace {

enum sgaf_fault_t {
    SGAF_NONE,
    SGAF_PLUNGE,   // entries wherever the material is, on helixes however small
    SGAF_WANDER,   // a step of the walk out of the tool centre's room
};

sgaf_fault_t sgaf_fault = SGAF_NONE;

}   // namespace

int sgaf_plan(const cam_paths_t *area, const cam_paths_t *room, const cam_aplan_params_t *params, cam_aplan_t *plan,
              char *err, size_t err_size)
{
    cam_aplan_params_t p = *params;
    if (sgaf_fault == SGAF_PLUNGE) p.need_helix = 0;
    int ok = cam_adaptive_plan(area, room, &p, plan, err, err_size);
    for (int k = 0; ok && sgaf_fault == SGAF_WANDER && k < plan->count; k++)
        if (plan->moves[k].kind == 'f') {
            plan->moves[k].x = -5;
            break;
        }
    return ok;
}

#define cam_adaptive_plan sgaf_plan
#define adaptive_test sgaf_adaptive_test
#include "../../twin/core/src/cam_cli/selftest_adaptive.cpp"
#undef cam_adaptive_plan
#undef adaptive_test

namespace {

// The lines the group printed with that fault.
std::string sgaf_lines(sgaf_fault_t fault)
{
    sgaf_fault = fault;
    std::string dir = cli_tmpdir();
    cli_catch out(1, dir + "/out");
    sgaf_adaptive_test();
    std::string text = out.done();
    rmdir(dir.c_str());
    sgaf_fault = SGAF_NONE;
    return text;
}

// Whether the check whose name begins so failed.
bool sgaf_failed(const std::string &text, const char *name)
{
    for (size_t at = 0; at < text.size();) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(at, end - at);
        if (line.compare(5, strlen(name), name) == 0) return line.compare(0, 5, "FAIL ") == 0;
        at = end + 1;
    }
    ADD_FAILURE() << "no line for " << name << " in\n" << text;
    return false;
}

}   // namespace

TEST(SelftestAdaptiveFaults, TheChecksHoldOnTheRealPlanner)
{
    std::string text = sgaf_lines(SGAF_NONE);
    EXPECT_EQ(text.find("FAIL"), std::string::npos) << text;
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 3) << text;
}

TEST(SelftestAdaptiveFaults, EachFaultFailsTheChecksThatGuardIt)
{
    std::string plunge = sgaf_lines(SGAF_PLUNGE);
    EXPECT_FALSE(sgaf_failed(plunge, "adaptive: a plate with an island cleared")) << plunge;
    EXPECT_TRUE(sgaf_failed(plunge, "adaptive (finding 213): pockets across a 1 mm rib")) << plunge;
    EXPECT_TRUE(sgaf_failed(plunge, "adaptive (round 21): an island 5 mm off two walls")) << plunge;
    std::string wander = sgaf_lines(SGAF_WANDER);
    EXPECT_TRUE(sgaf_failed(wander, "adaptive: a plate with an island cleared")) << wander;
}
