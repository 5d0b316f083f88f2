// The CAM self-test's 3D checks against fakes of the strategies they check: each fake brings in
// one fault, and the check that guards against it must fail. The check group's source is built
// here again, its calls of the finishing and roughing turned to the fakes.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <string>

#include "cam/cam_gen_int.h"
#include "cam/cam_passes.h"
#include "cam_cli/selftest.h"
#include "cam_cli/selftest_3d.h"
#include "cli_run.h"

namespace {

enum sg3f_fault_t {
    SG3F_NONE,
    SG3F_REST_ALL,          // a rest finishing that forgets the cutter before and cuts everywhere
    SG3F_FINISH_GOES_ON,    // finishing that never looks at its cancel flag
    SG3F_ROUGH_GOES_ON,     // roughing that never looks at its cancel flag
};

sg3f_fault_t sg3f_fault = SG3F_NONE;
// The filleted boss's two ridge finishings, which the cancellation row only needs to have been
// made, made at once with nothing in them.
bool sg3f_quick = false;

}   // namespace

int sg3f_finish3d(cam_tp_t *tp, const cam_cut_t *cut, const cam_dc_t *dc, const cam_cutter_t *c, const cam_finish_t *f,
                  const char *label, cam_op_info_t *info, char *err, size_t err_size)
{
    if (sg3f_quick && !f->cancel) return 1;
    // Going on to the end is taken as done at once: what the row looks at is the answer.
    if (sg3f_fault == SG3F_FINISH_GOES_ON && f->cancel) return 1;
    cam_finish_t g = *f;
    if (sg3f_fault == SG3F_REST_ALL) g.rest = nullptr;
    return cam_op_finish3d(tp, cut, dc, c, &g, label, info, err, err_size);
}

int sg3f_rough3d(cam_tp_t *tp, const cam_cut_t *cut, const cam_dc_t *dc, const cam_rough3d_t *r, const char *label,
                 cam_op_info_t *info, char *err, size_t err_size)
{
    if (sg3f_fault == SG3F_ROUGH_GOES_ON && r->cancel) return 1;
    return cam_op_rough3d(tp, cut, dc, r, label, info, err, err_size);
}

#define cam_op_finish3d sg3f_finish3d
#define cam_op_rough3d sg3f_rough3d
#define finish3d_test sg3f_finish3d_test
#define rough3d_rest_test sg3f_rough3d_rest_test
#include "../../twin/core/src/cam_cli/selftest_3d.cpp"
#undef cam_op_finish3d
#undef cam_op_rough3d
#undef finish3d_test
#undef rough3d_rest_test

namespace {

// The lines one part of the group printed with that fault: the boss's (pencil and rest) or the
// filleted boss's (cancellation and ridges, the ridges' finishings left empty), each cheaper
// than the whole group.
std::string sg3f_lines(sg3f_fault_t fault, void (*part)(void))
{
    sg3f_fault = fault;
    sg3f_quick = part == sg3_ridges;
    std::string dir = cli_tmpdir();
    cli_catch out(1, dir + "/out");
    part();
    std::string text = out.done();
    rmdir(dir.c_str());
    sg3f_fault = SG3F_NONE;
    sg3f_quick = false;
    return text;
}

// The line of the check whose name begins so; empty when there is none.
std::string sg3f_line(const std::string &text, const char *name)
{
    for (size_t at = 0; at < text.size();) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(at, end - at);
        if (line.size() > 5 && line.compare(5, strlen(name), name) == 0) return line;
        at = end + 1;
    }
    ADD_FAILURE() << "no line for " << name << " in\n" << text;
    return "";
}

const char *const sg3f_rest = "3D rest: a 2 mm ball after a 6 mm one";
const char *const sg3f_cancel = "3D finishing and roughing cancelled (cam_job)";

}   // namespace

TEST(Selftest3dFaults, TheRestAndCancelChecksHoldOnTheRealStrategies)
{
    std::string boss = sg3f_lines(SG3F_NONE, sg3_boss);
    EXPECT_EQ(sg3f_line(boss, sg3f_rest).rfind("ok   ", 0), 0u) << boss;
    std::string ridges = sg3f_lines(SG3F_NONE, sg3_ridges);
    EXPECT_EQ(sg3f_line(ridges, sg3f_cancel), std::string("ok   ") + sg3_names[7] + ": both") << ridges;
}

TEST(Selftest3dFaults, ARestFinishThatCutsEverywhereFailsOnItsHeight)
{
    std::string line = sg3f_line(sg3f_lines(SG3F_REST_ALL, sg3_boss), sg3f_rest);
    EXPECT_EQ(line.rfind("FAIL ", 0), 0u) << line;
    EXPECT_NE(line.find(" want 3.1 at most;"), std::string::npos) << line;
}

TEST(Selftest3dFaults, AStrategyThatIgnoresASetCancelFlagFails)
{
    struct Case {
        sg3f_fault_t fault;
        const char *says;
    } cases[] = {
        {SG3F_FINISH_GOES_ON, "finish3d went on '', rough3d stopped 'cancelled'"},
        {SG3F_ROUGH_GOES_ON, "finish3d stopped 'cancelled', rough3d went on ''"},
    };
    for (const Case &c : cases) {
        std::string line = sg3f_line(sg3f_lines(c.fault, sg3_ridges), sg3f_cancel);
        EXPECT_EQ(line, std::string("FAIL ") + sg3_names[7] + ": " + c.says);
    }
}
