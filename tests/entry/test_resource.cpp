// The program's resources (embedded, else beside the program, never the working folder) and
// the --scene-info mode over the built-in model and archive.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <regex>
#include <string>
#include <unistd.h>

#include "child.h"
#include "entry/resource.h"
#include "foundation/builtin.h"
#include "foundation/plat.h"
#include "test_files.h"

namespace {

TEST(Resource, EmbeddedFileComesFirst)
{
    size_t n = 0;
    // The embedded entry is found, so the fallback name is never looked up; n is its size in
    // bytes.
    char *glb = read_resource("/out/web/kr5.glb", "no-such-file", &n);
    ASSERT_NE(glb, nullptr);
    const builtin_file *f = builtin_find("/out/web/kr5.glb");
    ASSERT_EQ(n, (size_t)(f->end - f->begin));
    EXPECT_EQ(memcmp(glb, "glTF", 4), 0);
    // The returned buffer carries a zero byte past its n bytes.
    EXPECT_EQ(glb[n], 0);
    free(glb);
}

TEST(Resource, FallbackIsBesideTheProgramNeverTheWorkingFolder)
{
    // The process id in the name keeps separate test runs from sharing one probe file.
    std::string name = "resource-probe-" + std::to_string(getpid()) + ".txt";
    char *beside = plat_beside_exe(name.c_str());
    ASSERT_NE(beside, nullptr);
    FILE *f = fopen(beside, "w");
    ASSERT_NE(f, nullptr);
    fputs("beside", f);
    fclose(f);
    size_t n = 0;
    char *got = read_resource("/no/such/entry", name.c_str(), &n);
    // The probe is deleted before the assertions, so it is gone even if one of them fails.
    unlink(beside);
    free(beside);
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(std::string(got, n), "beside");
    free(got);

    // The same name in the working folder only is not found.
    TempDir dir;
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    f = fopen((dir / name.c_str()).c_str(), "w");
    ASSERT_NE(f, nullptr);
    fputs("working folder", f);
    fclose(f);
    ASSERT_EQ(chdir(dir.path.c_str()), 0);
    got = read_resource("/no/such/entry", name.c_str(), &n);
    // The old working folder comes back before anything is asserted, so a failure cannot leave the
    // process in the temporary folder.
    ASSERT_EQ(chdir(cwd), 0);
    EXPECT_EQ(got, nullptr);
    // A resource that is not found leaves n at zero.
    EXPECT_EQ(n, 0u);
    free(got);
}

TEST(Resource, SceneInfoPrintsTheBuiltInScene)
{
    Outcome r = run_child(KR5SIM_EXE, {"--scene-info"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.err, "");
    std::smatch m;
    // Tubes, loop vertices and chain links are fixed counts; the load time must have exactly three
    // decimals.
    std::regex form(R"(\{ "meshes": (\d+), "fastener_meshes": (\d+), "triangles": (\d+), "edges": (\d+), )"
                    R"("tubes": 3, "loop_vertices": 441, "chain_links": \[20, 24\], "load_s": \d+\.\d{3} \}\n)");
    ASSERT_TRUE(std::regex_match(r.out, m, form)) << r.out;
    EXPECT_GT(std::stoi(m[1]), 5);      // parts of five groups
    EXPECT_GT(std::stoi(m[2]), 0);      // the screws' finish
    // Fastener meshes are counted among all the meshes, so there are fewer of them.
    EXPECT_LT(std::stoi(m[2]), std::stoi(m[1]));
    EXPECT_GT(std::stol(m[3]), 1000);
    EXPECT_GT(std::stol(m[4]), 0);
}

}  // namespace
