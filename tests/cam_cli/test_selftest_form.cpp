// The CAM self-test's form and byte-for-byte inspection checks against a planner that reads the
// tolerance class wrongly: each fault must fail the check that guards against it. The inspection
// bench and the groups' sources are built here again, their planner turned to the fake.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <string>

#include "cam_cli/selftest.h"
#include "cli_run.h"
#include "foundation/json.h"
#include "inspect/inspect.h"

namespace {

enum sfm_fault_t {
    SFM_NONE,
    SFM_TAKES_HM,        // "Hm" and "mKH" read as "mH"
    SFM_REFUSES_MH,      // "mH" refused
    SFM_ONE_LETTER_FORM, // a one-letter class plans ISO 2768-2's form touches
};

sfm_fault_t sfm_fault = SFM_NONE;

}   // namespace

int sfm_inspect_plan(inspect_plan_t *plan, json_node *features, json_node *options, char *msg, size_t size)
{
    json_node *cls = json_path(options, "tol.class");
    const char *was = json_str(cls, "");
    if (sfm_fault == SFM_TAKES_HM && (!strcmp(was, "Hm") || !strcmp(was, "mKH"))) json_set_text(cls, "mH");
    if (sfm_fault == SFM_REFUSES_MH && !strcmp(was, "mH")) json_set_text(cls, "mX");
    if (sfm_fault == SFM_ONE_LETTER_FORM && strlen(was) == 1) {
        char both[3] = {was[0], 'H', 0};
        json_set_text(cls, both);
    }
    return inspect_plan(plan, features, options, msg, size);
}

#define inspect_plan sfm_inspect_plan
#define ip_top sfm_ip_top
#define ip_grid_top sfm_ip_grid_top
#define ip_trigger sfm_ip_trigger
#define ip_preset sfm_ip_preset
#define ip_probe_all sfm_ip_probe_all
#define ip_fingerprint sfm_ip_fingerprint
#define inspect_part_test sfm_inspect_part_test
#define inspect_form_test sfm_inspect_form_test
#define inspect_bytes_test sfm_inspect_bytes_test
#define inspect_groove_test sfm_inspect_groove_test
#include "../../twin/core/src/cam_cli/selftest_inspect.cpp"
#include "../../twin/core/src/cam_cli/selftest_form.cpp"
#undef inspect_plan
#undef ip_top
#undef ip_grid_top
#undef ip_trigger
#undef ip_preset
#undef ip_probe_all
#undef ip_fingerprint
#undef inspect_part_test
#undef inspect_form_test
#undef inspect_bytes_test
#undef inspect_groove_test

namespace {

std::string sfm_line(sfm_fault_t fault, void (*group)(void))
{
    sfm_fault = fault;
    std::string dir = cli_tmpdir();
    cli_catch out(1, dir + "/out");
    group();
    std::string text = out.done();
    rmdir(dir.c_str());
    sfm_fault = SFM_NONE;
    return text;
}

}   // namespace

TEST(SelftestForm, EachClassFaultFailsItsCheckSayingWhere)
{
    struct {
        sfm_fault_t fault;
        void (*group)(void);
        const char *said;
    } cases[] = {
        {SFM_TAKES_HM, sfm_inspect_form_test, " {\"tol\":{\"class\":\"Hm\"}} not refused ("},
        {SFM_TAKES_HM, sfm_inspect_form_test, " {\"tol\":{\"class\":\"mKH\"}} not refused ("},
        {SFM_REFUSES_MH, sfm_inspect_form_test, " plan {\"tol\":{\"class\":\"mH\"}}: "},
        {SFM_ONE_LETTER_FORM, sfm_inspect_bytes_test, " class {\"tol\":{\"class\":\"f\"}}: "},
    };
    for (auto &c : cases) {
        std::string line = sfm_line(c.fault, c.group);
        EXPECT_EQ(line.compare(0, 5, "FAIL "), 0) << "fault " << c.fault << ": " << line;
        EXPECT_NE(line.find(c.said), std::string::npos) << "fault " << c.fault << ": " << line;
    }
}

// The bench's made-up part where the inspection's tests lean on it: the pocket 0.03 wider than
// drawn, the second hole 0.2 off its centre, the chamfers' slopes.
TEST(SelftestForm, TheMadeUpPartsHeights)
{
    struct {
        double x, y, h;
    } cases[] = {
        {9.99, 20, -5},   {50.01, 20, -5},  {50.02, 20, -0.995}, {80, 25, -4},
        {105.2 + 2.9, 45, -20}, {105 - 2.9, 45, 0}, {60, 68, -0.5}, {103, 15, -20},     {108.5, 15, -0.5},
        {0.25, 35, -0.75},
    };
    for (auto &c : cases) EXPECT_NEAR(sfm_ip_top(c.x, c.y), c.h, 1e-9) << c.x << " " << c.y;
    EXPECT_EQ(sfm_ip_top(-0.1, 5), -INFINITY);
    const ip_part_t part = {-180, -140, -50, nullptr};
    // Down onto the plain top: the ball's lowest point on it, wherever the move started.
    double from[3] = {-180 + 90, -140 + 50, -45}, down[3] = {0, 0, -1}, at[3];
    ASSERT_TRUE(sfm_ip_trigger(&part, from, down, at, 10));
    EXPECT_NEAR(at[2], -50, 1e-12);
    EXPECT_FALSE(sfm_ip_trigger(&part, from, down, at, 4));
    // Sideways at the pocket's wall: the ball's front meets it 1 mm ahead.
    double across[3] = {-180 + 30, -140 + 25, -52}, east[3] = {1, 0, 0};
    ASSERT_TRUE(sfm_ip_trigger(&part, across, east, at, 30));
    EXPECT_NEAR(at[0], -180 + 50.015 - 1, 0.0004);   // within a step or two
    EXPECT_FALSE(sfm_ip_trigger(&part, across, east, at, 10));
}
