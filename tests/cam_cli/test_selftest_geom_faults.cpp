// The CAM self-test's maths, region and import checks against fakes of the code they check: each
// fake brings in one fault, and the check that guards against it must fail with what it wanted.
// The check groups' sources are built here again, their calls of that code turned to the fakes.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "cam/cam_dxf.h"
#include "cam/cam_path.h"
#include "cam/cam_region.h"
#include "cam_cli/selftest.h"
#include "cam_cli/selftest_import.h"
#include "cam_cli/selftest_math.h"
#include "cam_cli/selftest_region.h"
#include "cli_run.h"
#include "foundation/cam_math.h"
#include "foundation/json.h"

namespace {

enum sgf_fault_t {
    SGF_NONE,
    SGF_MINUS_ZERO,   // a negative number that rounds to zero written "-0"
    SGF_ONE_OFF,      // "0.1" read one unit above the nearest double
    SGF_CHORDS,       // offsets give chords where arcs were
    SGF_SLOW,         // every reading takes 6 s of processor time
};

sgf_fault_t sgf_fault = SGF_NONE;

}   // namespace

int sgf_cam_fmt(char *buf, size_t size, int decimals, double x)
{
    int n = cam_fmt(buf, size, decimals, x);
    if (sgf_fault == SGF_MINUS_ZERO && x < 0 && !strcmp(buf, "0")) return snprintf(buf, size, "-0");
    return n;
}

double sgf_cam_strtod(const char *text, const char **end)
{
    double x = cam_strtod(text, end);
    if (sgf_fault == SGF_ONE_OFF && text && !strcmp(text, "0.1")) x = nextafter(x, 1.0);
    return x;
}

int sgf_cam_offset(const cam_paths_t *paths, cam_paths_t *out, char *err, size_t errn, double d)
{
    int ok = cam_offset(paths, out, err, errn, d);
    for (int i = 0; ok && sgf_fault == SGF_CHORDS && i < out->n; i++) {
        int count = 0;
        double(*pts)[2] = cam_path_points(&out->p[i], &count, 0.001);
        if (!pts) continue;
        cam_path_t *p = &out->p[i];
        p->n = 0;
        for (int k = 0; k < count; k++) cam_path_add(p, pts[k][0], pts[k][1], 0);
        free(pts);
    }
    return ok;
}

clock_t sgf_clock(void)
{
    static clock_t extra = 0;
    if (sgf_fault == SGF_SLOW) extra += 6 * CLOCKS_PER_SEC;   // 6 s between the two calls that time a reading
    return clock() + extra;
}

#define cam_fmt sgf_cam_fmt
#define cam_strtod sgf_cam_strtod
#define cam_offset sgf_cam_offset
#define clock sgf_clock
#define math_test sgf_math_test
#define region_test sgf_region_test
#define offset_fuzz_test sgf_offset_fuzz_test
#define import_test sgf_import_test
#define import_dxf sgf_import_dxf
#include "../../twin/core/src/cam_cli/selftest_import.cpp"
#include "../../twin/core/src/cam_cli/selftest_math.cpp"
#include "../../twin/core/src/cam_cli/selftest_region.cpp"
#undef cam_fmt
#undef cam_strtod
#undef cam_offset
#undef clock
#undef math_test
#undef region_test
#undef offset_fuzz_test
#undef import_test
#undef import_dxf

namespace {

// The lines a check group printed with that fault.
std::string sgf_lines(sgf_fault_t fault, void (*group)(void))
{
    sgf_fault = fault;
    std::string dir = cli_tmpdir();
    cli_catch out(1, dir + "/out");
    group();
    std::string text = out.done();
    rmdir(dir.c_str());
    sgf_fault = SGF_NONE;
    return text;
}

// The line of the check whose name begins so.
std::string sgf_line(const std::string &text, const char *name)
{
    for (size_t at = 0; at < text.size();) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(at, end - at);
        if (line.compare(5, strlen(name), name) == 0) return line;
        at = end + 1;
    }
    return "";
}

}   // namespace

// Without a fault every check of the groups holds.
TEST(SelftestGeomFaults, TheChecksHoldOnTheRealCode)
{
    for (auto group : {sgf_math_test, sgf_region_test}) {
        std::string text = sgf_lines(SGF_NONE, group);
        EXPECT_EQ(text.find("FAIL"), std::string::npos) << text;
    }
}

// Each fault fails the check that guards it, saying what it wanted; the others still hold.
TEST(SelftestGeomFaults, EachFaultFailsTheCheckThatGuardsIt)
{
    struct {
        sgf_fault_t fault;
        void (*group)(void);
        const char *check;
        const char *says;
    } cases[] = {
        {SGF_MINUS_ZERO, sgf_math_test, "math: numbers written", "-0.0004 with 3 decimals gave -0 want 0;"},
        {SGF_ONE_OFF, sgf_math_test, "math: numbers read", "0.1 gave 0.10000000000000002 ending at 3 want 0.1000000000000000"},
        {SGF_CHORDS, sgf_region_test, "offset: a circle shrunk by 3", "arcs want 2;"},
        {SGF_SLOW, sgf_import_test, "dxf: an exploded hatch of 20 000 lines", "s want under 5 s;"},
    };
    for (const auto &c : cases) {
        std::string text = sgf_lines(c.fault, c.group);
        std::string line = sgf_line(text, c.check);
        EXPECT_EQ(line.compare(0, 5, "FAIL "), 0) << line;
        EXPECT_NE(line.find(c.says), std::string::npos) << line;
        EXPECT_NE(line.find(" want "), std::string::npos) << line;
    }
}

// The well-formed drawings the import checks read are valid DXF to ezdxf, the reference DXF
// library, and hold the entities the checks count on (the hostile D4 and D6 are left out).
TEST(SelftestGeomPeer, EzdxfReadsTheWellFormedDrawings)
{
    std::string dir = cli_tmpdir();
    std::string files;
    for (const char *name : {"D1", "D2", "D3", "D5"}) {
        jb_buf text = {};
        ASSERT_TRUE(import_dxf(name, &text));
        cli_write(dir + "/" + name + ".dxf", text.text);
        jb_free(&text);
        files += " '" + dir + "/" + name + ".dxf'";
    }
    std::string cmd = "/usr/bin/python3 '" KR5_DXF_PEER "'" + files + " > '" + dir + "/peer' 2>&1";
    int code = system(cmd.c_str());
    std::string said = cli_slurp(dir + "/peer");
    for (const char *name : {"D1", "D2", "D3", "D5", "peer"}) remove((dir + "/" + name + (name[0] == 'D' ? ".dxf" : "")).c_str());
    rmdir(dir.c_str());
    if (WIFEXITED(code) && WEXITSTATUS(code) == 77) GTEST_SKIP() << said;
    EXPECT_EQ(code, 0) << said;
    EXPECT_NE(said.find("D1.dxf: ok CIRCLE INSERT LINE LINE LINE LINE LINE LINE TEXT\n"), std::string::npos) << said;
    EXPECT_NE(said.find("D2.dxf: ok LWPOLYLINE\n"), std::string::npos) << said;
    EXPECT_NE(said.find("D3.dxf: ok ELLIPSE ELLIPSE SPLINE\n"), std::string::npos) << said;
    EXPECT_NE(said.find("D5.dxf: ok LINE LINE LINE LINE LINE LINE LWPOLYLINE\n"), std::string::npos) << said;
}
