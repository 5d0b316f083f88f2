// CAM jobs round the generator in a temporary program store: job versions (the file's line, the
// unchanged save, two writers at once, the full series, the example's own job, jq reading every
// file), set-ups of a job, nesting of a job with its placed features, a program's outline and the
// fit way, and one table of the refusals of each.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "cam/cam_gen.h"
#include "cam/cam_job.h"
#include "cam/cam_nest.h"
#include "foundation/json.h"
#include "job_tree.h"
#include "prog/progstore.h"
#include "test_files.h"

namespace {

// Reads the file's bytes whole, trailing newline included, so a saved version line compares equal
// to jq's output, which also ends each value with a newline.
std::string job_read(const std::string &path)
{
    std::vector<uint8_t> v = file_bytes(path);
    return std::string(v.begin(), v.end());
}

// What jq makes of a file: its compact form, one line.
std::string job_jq(const std::string &path)
{
    // The path is wrapped in single quotes for the shell, and stderr is merged so that a jq parse
    // error lands in the string and makes the comparison with the file fail.
    std::string cmd = "jq -c . '" + path + "' 2>&1";
    std::string out;
    // If popen fails the result stays empty, which never equals a saved line, since every saved
    // line ends in a newline.
    if (FILE *p = popen(cmd.c_str(), "r")) {
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
        pclose(p);
    }
    return out;
}

// A program store of its own, no examples folder.
class CamJob : public ::testing::Test {
protected:
    TempDir dir;
    std::string root;
    void SetUp() override
    {
        // Each test gets a fresh store root under its own temporary directory, so version numbers
        // always start at 1.
        root = dir / "programs";
        progstore_set_root(root.c_str());
        // With the examples variable unset, a program with no stored versions cannot answer from a
        // test-made examples index; TearDown unsets it again because one test sets it.
        unsetenv("FERROWVALE_EXAMPLES_DIR");
    }
    void TearDown() override
    {
        // Clears the root set in SetUp before the temporary directory goes away.
        progstore_set_root(nullptr);
        unsetenv("FERROWVALE_EXAMPLES_DIR");
    }
    // Builds the path of one version file: the program's folder, then job-v and the version
    // zero-padded to four digits, e.g. ("shelf", 1) gives root + "/shelf/job-v0001.json".
    std::string version_file(const char *folder, int v)
    {
        // 40 bytes hold "/job-v", any int's digits and ".json".
        char name[40];
        snprintf(name, sizeof name, "/job-v%04d.json", v);
        return root + "/" + folder + name;
    }
    // Parses the job text, saves it with no author and program 0, and returns the version number,
    // or -1 with the refusal copied into err; a null author shows up as "operator" in the files.
    int save(const char *name, const char *job, const char *note, bool *unchanged, std::string *err = nullptr)
    {
        job_tree j(job);
        char why[600] = "";
        int v = cam_job_save(name, j.n, nullptr, note, 0, unchanged, why, sizeof why);
        if (err) *err = why;
        return v;
    }
};

using CamJobVersions = CamJob;

TEST_F(CamJobVersions, SameJobKeepsOneVersionAndTheLineReadsAlikeInJq)
{
    const char *job = R"({"name":"shelf.nc","features":[{"op":"pocket","x0":0,"y0":0,"x1":10,"y1":5,"depth":1.5}]})";
    // Starts true so the next check proves that the first save reports a new version.
    bool unchanged = true;
    EXPECT_EQ(save("shelf.nc", job, nullptr, &unchanged), 1);
    EXPECT_FALSE(unchanged);
    EXPECT_EQ(save("shelf.nc", job, nullptr, &unchanged), 1);
    EXPECT_TRUE(unchanged);
    EXPECT_EQ(save("shelf.nc", job, "a note alone", &unchanged), 1) << "a note alone is no change";
    EXPECT_TRUE(unchanged);
    // A version file is a single JSON line: version, name, time, author, note, program and then
    // the job, closed by "}\n".
    std::string line = job_read(version_file("shelf", 1));
    const std::string head = R"({"version":1,"name":"shelf.nc","time":")";
    EXPECT_EQ(line.substr(0, head.size()), head);
    size_t at = line.find(R"(","author":"operator","note":"","program":0,"job":{)");
    // The time string fills exactly 20 characters between the head and the author member.
    EXPECT_EQ(at, head.size() + 20) << line;   // "2026-12-15T11:25:07Z"
    EXPECT_EQ(line.substr(line.size() - 2), "}\n");
    // Neither the unchanged save nor the note-only save wrote a second file.
    EXPECT_FALSE(std::ifstream(version_file("shelf", 2)).good());
    // Members in another order are another job.
    const char *moved = R"({"features":[{"op":"pocket","x0":0,"y0":0,"x1":10,"y1":5,"depth":1.5}],"name":"shelf.nc"})";
    // Jobs are compared by their text, so the same members in another order make version 2.
    EXPECT_EQ(save("shelf.nc", moved, "reordered", &unchanged), 2);
    EXPECT_FALSE(unchanged);
    // jq -c keeps member order and prints one compact line, so equality shows that each file is
    // valid, compact JSON on one line.
    for (int v = 1; v <= 2; v++) EXPECT_EQ(job_jq(version_file("shelf", v)), job_read(version_file("shelf", v)));
    cam_job_meta_t meta;
    char err[600];
    // Version 0 asks for the newest.
    job_tree loaded(cam_job_load("shelf.nc", 0, &meta, err, sizeof err));
    ASSERT_TRUE(loaded.n) << err;
    // The loaded job keeps the member order of the job that was saved.
    EXPECT_EQ(job_text(loaded.n), job_text(job_tree(moved).n));
    EXPECT_EQ(meta.version, 2);
    EXPECT_STREQ(meta.author, "operator");
    EXPECT_STREQ(meta.note, "reordered");
    EXPECT_EQ(strlen(meta.time), 20u);
}

TEST_F(CamJobVersions, LoadingListingAndReadersMakeNoFolder)
{
    for (int v = 1; v <= 3; v++) {
        // Each job differs in n, so the three saves make versions 1, 2 and 3.
        std::string job = "{\"name\":\"shelf.nc\",\"n\":" + std::to_string(v) + "}";
        ASSERT_EQ(save("shelf.nc", job.c_str(), nullptr, nullptr), v);
    }
    char err[600] = "";
    // Asking past the last version returns null, and the message names the last version.
    EXPECT_EQ(cam_job_load("shelf.nc", 4, nullptr, err, sizeof err), nullptr);
    EXPECT_STREQ(err, "no job version 4 for the program 'shelf.nc' (its last: 3)");
    job_tree two(cam_job_load("shelf.nc", 2, nullptr, err, sizeof err));
    EXPECT_EQ(job_text(two.n), R"({"name":"shelf.nc","n":2})");
    jb_buf b = {};
    cam_job_list("shelf.nc", &b);
    job_tree list(b.text);
    jb_free(&b);
    ASSERT_TRUE(list.n && list.n->kind == JSON_ARRAY && list.n->count == 3);
    // The list is in ascending version order: item 2 is version 3.
    EXPECT_EQ(json_num(json_get(list.n->items[2], "version"), 0), 3);
    EXPECT_STREQ(json_str(json_get(list.n->items[0], "author"), ""), "operator");
    // A gap ends the series: version 5 alone is not seen.
    rename(version_file("shelf", 3).c_str(), version_file("shelf", 5).c_str());
    EXPECT_EQ(cam_job_last("shelf.nc"), 2);
    EXPECT_EQ(save("shelf.nc", R"({"n":9})", nullptr, nullptr), 3);

    struct stat st;
    // None of last, load or list may create root/never; the stat call below fails only if the
    // folder is absent.
    EXPECT_EQ(cam_job_last("never.nc"), 0);
    EXPECT_EQ(cam_job_load("never.nc", 0, nullptr, err, sizeof err), nullptr);
    EXPECT_STREQ(err, "no job for the program 'never.nc' (program_generate saves one with each program)");
    b = {};
    cam_job_list("never.nc", &b);
    EXPECT_STREQ(b.text, "[]");
    jb_free(&b);
    EXPECT_NE(stat((root + "/never").c_str(), &st), 0) << "a reader made the program's folder";
}

TEST_F(CamJobVersions, TheExampleAnswersForAProgramWithoutVersions)
{
    std::string ex = dir / "examples";
    // The index lists a path that climbs out of the folder, a nested path, an empty id and a plain
    // "demo2"; the check below expects the job from demo2/job.json, not the nested one listed
    // before it or the one under etc.
    std::string files[][2] = {
        {"index.json", R"({"examples":[{"id":"../../etc"},{"id":"nested/demo2"},{"id":""},{"id":"demo2"}]})"},
        {"nested/demo2/job.json", R"({"name":"demo2.nc","from":"nested"})"},
        {"demo2/job.json", R"({"name":"demo2.nc","from":"demo2"})"},
    };
    for (auto &f : files) {
        std::string path = ex + "/" + f[0];
        // mkdir -p on the file's dirname creates any missing parents; system returns 0 on success.
        ASSERT_EQ(system(("mkdir -p \"$(dirname '" + path + "')\"").c_str()), 0);
        ASSERT_TRUE(file_put(path, f[1]));
    }
    // Under "../../etc" seen from the examples' jobs, a job that must never be read.
    ASSERT_EQ(system(("mkdir -p '" + dir.path + "/etc'").c_str()), 0);
    ASSERT_TRUE(file_put(dir / "etc/job.json", R"({"name":"demo2.nc","from":"etc"})"));
    setenv("FERROWVALE_EXAMPLES_DIR", ex.c_str(), 1);
    cam_job_meta_t meta;
    char err[600] = "";
    job_tree job(cam_job_load("demo2.nc", 0, &meta, err, sizeof err));
    ASSERT_TRUE(job.n) << err;
    EXPECT_STREQ(json_str(json_get(job.n, "from"), ""), "demo2");
    EXPECT_STREQ(meta.author, "example");
    EXPECT_STREQ(meta.note, "the example's own job (twin/examples)");
    // Version 0 in the metadata marks a job that came from an example rather than from the store.
    EXPECT_EQ(meta.version, 0);
    // A stored version wins over the example.
    ASSERT_EQ(save("demo2.nc", R"({"name":"demo2.nc","from":"kept"})", nullptr, nullptr), 1);
    job_tree kept(cam_job_load("demo2.nc", 0, &meta, err, sizeof err));
    EXPECT_STREQ(json_str(json_get(kept.n, "from"), ""), "kept");
    // The shipped examples answer too.
    job_tree shipped(cam_job_load("e01_motor_mount.nc", 0, nullptr, err, sizeof err));
    ASSERT_TRUE(shipped.n) << err;
    EXPECT_STREQ(json_str(json_get(shipped.n, "zero"), ""), "center-top");
}

TEST_F(CamJobVersions, TwoProcessesSavingAtOnceGetTwoWholeVersions)
{
    // Version 1 exists first, so each child succeeds only if it gets a version above 1.
    ASSERT_EQ(save("race.nc", R"({"n":0})", nullptr, nullptr), 1);
    pid_t kids[2];
    for (int k = 0; k < 2; k++) {
        kids[k] = fork();
        ASSERT_GE(kids[k], 0);
        if (kids[k] == 0) {
            // The 20000-byte pad makes each write large, so interleaved writes would leave a line
            // that is not JSON.
            std::string job = "{\"n\":" + std::to_string(k + 1) + ",\"pad\":\"" + std::string(20000, 'x') + "\"}";
            job_tree j(job.c_str());
            char err[600];
            // _exit leaves the child without running the atexit handlers and static destructors it
            // shares with the parent test process.
            _exit(cam_job_save("race.nc", j.n, nullptr, nullptr, 0, nullptr, err, sizeof err) > 1 ? 0 : 1);
        }
    }
    for (pid_t kid : kids) {
        int status = 0;
        waitpid(kid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    // Both saves got distinct numbers, 2 and 3.
    EXPECT_EQ(cam_job_last("race.nc"), 3);
    std::vector<int> seen;
    for (int v = 2; v <= 3; v++) {
        std::string line = job_read(version_file("race", v));
        // jq printing the same line proves that each version file is one whole JSON value.
        EXPECT_EQ(job_jq(version_file("race", v)), line) << "version " << v << " is not whole";
        job_tree file(line.c_str());
        seen.push_back((int)json_path_num(file.n, "job.n", -1));
    }
    // Either child may save first, so both assignments of n to versions 2 and 3 are accepted.
    EXPECT_TRUE((seen == std::vector<int>{1, 2}) || (seen == std::vector<int>{2, 1}));
}

TEST_F(CamJobVersions, TheFullSeriesRefusesAnotherSave)
{
    ASSERT_EQ(save("full.nc", R"({"n":1})", nullptr, nullptr), 1);
    // The files for versions 2 to 9999 are stubs; only their presence counts toward the last
    // version.
    for (int v = 2; v <= 9999; v++) ASSERT_TRUE(file_put(version_file("full", v), "{}\n"));
    EXPECT_EQ(cam_job_last("full.nc"), 9999);
    std::string err;
    // Four digits allow at most 9999 versions, so version 10000 is refused with -1.
    EXPECT_EQ(save("full.nc", R"({"n":2})", nullptr, nullptr, &err), -1);
    EXPECT_EQ(err, "cam_job: the program 'full.nc' keeps 9999 job versions, the most there can be");
}

TEST_F(CamJobVersions, ASetupJobKeepsItsProgramsVersionsAndHashes)
{
    bool unchanged = false;
    char path[1200], msg[300];
    // Stores cover-1.nc as version 1 so that its hash can be recorded in the setup job.
    ASSERT_EQ(progstore_save("cover-1.nc", "G0 X0\n", nullptr, nullptr, 0, nullptr, nullptr, path, sizeof path, msg,
                             sizeof msg),
              1);
    const char *job = R"({"name":"cover.nc","setups":[{"features":[{"op":"face"}]}]})";
    job_tree j(job);
    const char *names[1] = {"cover-1.nc"};
    int32_t versions[1] = {1};
    char err[600] = "";
    // Setup 1's program is given by the parallel names and versions arrays, with count 1.
    ASSERT_EQ(cam_job_save_setups("cover.nc", j.n, "me", nullptr, names, versions, 1, &unchanged, err, sizeof err), 1)
        << err;
    job_tree file(job_read(version_file("cover", 1)).c_str());
    json_node *entry = json_path(file.n, "programs");
    ASSERT_TRUE(entry && entry->count == 1);
    char hash[40];
    // The expected hash is progstore_hash over the 6 bytes of the program text, printed as 16
    // lowercase hex digits.
    snprintf(hash, sizeof hash, "%016llx", (unsigned long long)progstore_hash("G0 X0\n", 6));
    EXPECT_EQ(job_text(entry), std::string(R"([{"setup":1,"name":"cover-1.nc","version":1,"hash":")") + hash + "\"}]");
    // A setup job records 0 as its program; its programs are listed per setup under "programs".
    EXPECT_EQ(json_num(json_get(file.n, "program"), -1), 0);
    EXPECT_EQ(job_jq(version_file("cover", 1)), job_read(version_file("cover", 1)));
    EXPECT_EQ(cam_job_save_setups("cover.nc", j.n, "me", nullptr, names, versions, 1, &unchanged, err, sizeof err), 1);
    EXPECT_TRUE(unchanged);
    // The programs entry now records version 0 with an empty hash, which makes the record new and
    // the save version 2.
    versions[0] = 0;   // the same job with another program version is a new version
    EXPECT_EQ(cam_job_save_setups("cover.nc", j.n, "me", nullptr, names, versions, 1, &unchanged, err, sizeof err), 2);
    EXPECT_FALSE(unchanged);
    jb_buf b = {};
    cam_job_list("cover.nc", &b);
    job_tree list(b.text);
    jb_free(&b);
    EXPECT_EQ(job_text(json_get(list.n->items[1], "programs")), R"([{"setup":1,"name":"cover-1.nc","version":0,"hash":""}])");
}

TEST(CamJobNames, StemsOfProgramNames)
{
    const char *cases[][2] = {{"plate.nc", "plate"},         {"a.b/plate.nc", "a.b/plate"},
                              {"plate.backup7", "plate.backup7"}, {".nc", ".nc"},
                              {"plate.n c", "plate.n c"},    {"dir\\part.tap", "dir\\part"},
                              {"plate", "plate"},            {"", ""}};
    for (auto &c : cases) {
        char out[200];
        name_stem(c[0], out);
        EXPECT_STREQ(out, c[1]) << c[0];
    }
    char out[200];
    // A 300-character name comes out cut to 199 characters, so the output buffer must hold 200
    // bytes.
    name_stem(std::string(300, 'a').c_str(), out);
    EXPECT_EQ(strlen(out), 199u);
}

TEST_F(CamJob, ShapesOfAJobAndItsSetups)
{
    job_tree plain(R"({"features":[{"op":"face"},{"op":"pocket","geometry":"heart@2"},{"geometry":""}]})");
    jb_buf b = {};
    cam_job_shapes(plain.n, &b);
    // Features are numbered from 1 across the whole list, so the pocket is feature 2; the feature
    // with an empty geometry is left out, and "heart@2" splits into the name heart and version 2.
    EXPECT_STREQ(b.text, R"([{"feature":2,"geometry":"heart@2","name":"heart","version":2,"last":0,"mesh":false}])");
    jb_free(&b);
    job_tree setups(R"({"setups":[{"features":[{"geometry":"a"}]},{"features":[{"op":"face"},{"geometry":"b v3"}]}]})");
    b = {};
    cam_job_shapes(setups.n, &b);
    // In a setup job the numbering starts again within each setup, and "b v3" splits into b and
    // version 3.
    EXPECT_STREQ(b.text, R"([{"setup":1,"feature":1,"geometry":"a","name":"a","version":0,"last":0,"mesh":false},)"
                         R"({"setup":2,"feature":2,"geometry":"b v3","name":"b","version":3,"last":0,"mesh":false}])");
    jb_free(&b);
}

// Every sentence of the job versions' saves and loads.
TEST_F(CamJobVersions, RefusalsSayWhatIsWrong)
{
    char err[600] = "";
    job_tree obj(R"({"a":1})"), list(R"([1])");
    // An empty name gets the same sentence as a job that is not an object.
    EXPECT_EQ(cam_job_save("", obj.n, nullptr, nullptr, 0, nullptr, err, sizeof err), -1);
    EXPECT_STREQ(err, "cam_job: a program's name and its job (program_generate's arguments, an object)");
    err[0] = 0;
    EXPECT_EQ(cam_job_save("x.nc", list.n, nullptr, nullptr, 0, nullptr, err, sizeof err), -1);
    EXPECT_STREQ(err, "cam_job: a program's name and its job (program_generate's arguments, an object)");
    err[0] = 0;
    // A job without setups, handed to the setup save, gets the setups sentence.
    EXPECT_EQ(cam_job_save_setups("x.nc", obj.n, nullptr, nullptr, nullptr, nullptr, 1, nullptr, err, sizeof err), -1);
    EXPECT_STREQ(err, "cam_job: a job in setups is kept with each setup's program (1 to 8)");
    // A version file without a job, and one that is no JSON.
    ASSERT_EQ(save("bad.nc", R"({"a":1})", nullptr, nullptr), 1);
    // Version 2 is valid JSON without a job; version 3 is cut off mid-value.
    ASSERT_TRUE(file_put(version_file("bad", 2), "{\"version\":2}\n"));
    ASSERT_TRUE(file_put(version_file("bad", 3), "{\"version\":"));
    EXPECT_EQ(cam_job_load("bad.nc", 2, nullptr, err, sizeof err), nullptr);
    EXPECT_EQ(std::string(err), version_file("bad", 2) + ": no job in it");
    // Version 0 loads the newest, 3, and its parse error is prefixed with the file's path and ":
    // ".
    EXPECT_EQ(cam_job_load("bad.nc", 0, nullptr, err, sizeof err), nullptr);
    EXPECT_EQ(std::string(err).rfind(version_file("bad", 3) + ": ", 0), 0u) << err;
    EXPECT_GT(strlen(err), version_file("bad", 3).size() + 2);
    // A damaged newest version does not stop a save.
    EXPECT_EQ(save("bad.nc", R"({"a":1})", nullptr, nullptr), 4);
    // A null name is treated as empty in the message.
    EXPECT_EQ(cam_job_load(nullptr, 0, nullptr, err, sizeof err), nullptr);
    EXPECT_STREQ(err, "no job for the program '' (program_generate saves one with each program)");
}

}  // namespace
