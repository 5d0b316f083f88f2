// The scan and the choice of mode, the usage line, and the shared file readers.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>

#include "cli_run.h"
#include "prog/progstore.h"

namespace {

// The exact byte length of the usage text on standard error, final newline included. Any change to
// the usage wording must change this number.
const size_t ccl_usage_len = 490;

TEST(CamCli, NoModeWritesTheUsageLine)
{
    // An unknown option, modes without their values, and an --out value followed by a mode without
    // one. Every case must exit 2 with nothing on standard output and the usage on standard error.
    const std::vector<std::vector<std::string>> cases = {{"--cam-foo"}, {"--cam-gen"}, {"--cam-rapids"},
                                                         {"--out", "x", "--cam-rapids"}};
    for (const auto &args : cases) {
        cli_result r = cli_run(args);
        EXPECT_EQ(r.code, 2) << args[0];
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err.size(), ccl_usage_len);
        EXPECT_EQ(r.err.rfind("kr5sim --cam-selftest | --cam-import SPEC", 0), 0u);
        EXPECT_EQ(r.err.back(), '\n');
    }
}

TEST(CamCli, TheModeOrderPicksOne)
{
    // The probe comes before the import; the rapid check before generation.
    cli_result probe = cli_run({"--cam-import", "{}", "--cam-probe", "{}"});
    EXPECT_EQ(probe.code, 1);
    EXPECT_EQ(probe.out.rfind("{\"ok\":false,\"error\":\"cycle: ", 0), 0u) << probe.out;
    cli_result rapids = cli_run({"--cam-gen", "{}", "--cam-rapids", "/nonexistent/a.nc"});
    EXPECT_EQ(rapids.code, 2);
    EXPECT_EQ(rapids.err, "cannot read /nonexistent/a.nc\n");
    // "inch" is not an accepted unit (mm or in). The refusal lists the accepted formats, units and
    // papers, and the sheet mode does not run.
    cli_result report = cli_run({"--cam-sheet", "{}", "--inspect-report", "last", "--unit", "inch"});
    EXPECT_EQ(report.code, 2);
    EXPECT_EQ(report.out, "");
    EXPECT_EQ(report.err, "--format csv|pdf|both, --unit mm|in, --paper a4|letter\n");
}

// --out takes "--png" as its file name although it looks like an option. The test works in a
// temporary folder and returns to the old one before its checks, so a failed check does not leave
// the process in the folder being removed.
TEST(CamCli, AValueIsTheNextWordWhateverItIs)
{
    std::string dir = cli_tmpdir();
    char cwd[PATH_MAX];
    ASSERT_TRUE(getcwd(cwd, sizeof cwd));
    ASSERT_EQ(chdir(dir.c_str()), 0);
    cli_result r = cli_run({"--cam-gen",
                            R"({"features":[{"op":"face","x0":0,"y0":0,"x1":10,"y1":10,"depth":0.5}]})",
                            "--out", "--png"});
    std::string written = cli_slurp("--png");
    remove("--png");
    ASSERT_EQ(chdir(cwd), 0);
    rmdir(dir.c_str());
    EXPECT_EQ(r.code, 0) << r.out;
    EXPECT_NE(written.find("G"), std::string::npos);
}

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
// Set only when the compiler reports AddressSanitizer through __has_feature.
#define CLI_SANITIZED 1
#endif
#endif

// A --workdir given after --cam-selftest must still be in force while the self-test runs. The
// store's root must lie under that folder.
TEST(CamCli, WorkdirAfterTheSelfTestIsSetBeforeIt)
{
#ifdef CLI_SANITIZED
    // The whole self-test runs here; its 3D rows take many minutes under the sanitizers, and the
    // optimised build checks the same order of the words.
    GTEST_SKIP() << "the self-test's run is checked in the optimised build";
#endif
    std::string dir = cli_tmpdir();
    cli_result r = cli_run({"--cam-selftest", "--workdir", dir});
    char root[1200] = "";
    bool made = progstore_root(root, sizeof root);
    // Clears the global store root, so later tests do not use the folder deleted below.
    progstore_set_root(nullptr);
    EXPECT_NE(r.out.find("{\"passed\":"), std::string::npos);   // the self-test ran to its summary
    EXPECT_TRUE(made);
    EXPECT_EQ(std::string(root).rfind(dir, 0), 0u) << root;
    cli_sh("rm -rf " + dir);
}

// In these cases, an argument beginning with '[' or '{' comes back as it is, even invalid JSON
// such as "{x". Other arguments are read as files: an empty file gives "" and a missing one gives
// null.
TEST(CamCli, ReadTextTakesJsonOrAFile)
{
    std::string dir = cli_tmpdir();
    cli_write(dir + "/spec.json", "{\"a\":1}");
    cli_write(dir + "/empty", "");
    struct {
        std::string arg;
        const char *want;
    } cases[] = {{"[1,2]", "[1,2]"}, {"{x", "{x"}, {dir + "/spec.json", "{\"a\":1}"}, {dir + "/empty", ""},
                 {dir + "/missing", nullptr}};
    for (const auto &c : cases) {
        char *text = read_text(c.arg.c_str());
        if (!c.want) {
            EXPECT_EQ(text, nullptr) << c.arg;
        } else {
            ASSERT_NE(text, nullptr) << c.arg;
            EXPECT_STREQ(text, c.want);
        }
        free(text);
    }
    EXPECT_EQ(put_file((dir + "/out.txt").c_str(), "abc"), 1);
    EXPECT_EQ(cli_slurp(dir + "/out.txt"), "abc");
    // put_file returns 1 after writing and 0 when the folder does not exist.
    EXPECT_EQ(put_file((dir + "/no/such/dir.txt").c_str(), "abc"), 0);
    cli_sh("rm -rf " + dir);
}

}   // namespace
