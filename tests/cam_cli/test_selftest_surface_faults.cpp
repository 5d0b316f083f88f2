// The CAM self-test's checks on a dome kept in a program store of their own, built again against
// a generator that refuses every job: each check fails, and its store still goes as a whole
// folder, the saved dome in it.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <string>

#include "cam/cam_gen.h"
#include "cam_cli/cam_cli.h"
#include "cam_cli/selftest.h"
#include "cam_cli/selftest_surface.h"
#include "cli_run.h"
#include "foundation/plat.h"
#include "prog/progstore.h"

namespace {
int ssff_asked = 0, ssff_in_store = 0;   // jobs refused, and of those asked with the dome's store there
}   // namespace

char *ssff_gen_text(json_node *, const char *, gen_info_t *info, char *err, size_t errn)
{
    ssff_asked++;
    if (access(progstore_set_root_of(), F_OK) == 0) ssff_in_store++;
    *info = gen_info_t{};
    snprintf(err, errn, "refused for the test");
    return nullptr;
}

#define gen_text ssff_gen_text
#define surface_engrave_test ssff_surface_engrave_test
#define rough3d_plunge_test ssff_rough3d_plunge_test
#define surface_hole_test ssff_surface_hole_test
#define rest_allow_test ssff_rest_allow_test
#define semi_test ssff_semi_test
#define level_fit_test ssff_level_fit_test
#define m6_across_test ssff_m6_across_test
#include "../../twin/core/src/cam_cli/selftest_surface.cpp"
#undef gen_text
#undef surface_engrave_test
#undef rough3d_plunge_test
#undef surface_hole_test
#undef rest_allow_test
#undef semi_test
#undef level_fit_test
#undef m6_across_test

TEST(SelftestSurfaceFaults, FailingChecksStillRemoveTheirStores)
{
    std::string root_before = progstore_set_root_of();
    std::string dir = cli_tmpdir();
    cli_catch out(1, dir + "/out");
    for (void (*test)(void) : {ssff_surface_engrave_test, ssff_rough3d_plunge_test, ssff_surface_hole_test,
                               ssff_rest_allow_test, ssff_semi_test})
        test();
    std::string text = out.done();
    rmdir(dir.c_str());
    size_t lines = 0;
    for (size_t at = 0; at < text.size(); lines++) {
        EXPECT_EQ(text.compare(at, 5, "FAIL "), 0) << text;
        size_t end = text.find('\n', at);
        at = end == std::string::npos ? text.size() : end + 1;
    }
    EXPECT_EQ(lines, 5u) << text;
    EXPECT_GE(ssff_asked, 5);
    EXPECT_EQ(ssff_in_store, ssff_asked);
    EXPECT_EQ(progstore_set_root_of(), root_before);
    for (const char *what : {"kr5-camsurf", "kr5-camplunge", "kr5-camrest", "kr5-camsemi"}) {
        char path[600];
        snprintf(path, sizeof path, "%s/%s-%lu", plat_temp_dir(), what, (unsigned long)plat_pid());
        EXPECT_NE(access(path, F_OK), 0) << path;
    }
}
