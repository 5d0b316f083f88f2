// Import, generation and setup sheets through the command line: member orders, files named per
// set-up and read back by sha256sum and wc, the mesh's triangles as admesh counts them, the
// sheet's paper, file, audit record and tidy's verdict, and the real program end to end.
#include <gtest/gtest.h>

#include <cstring>

#include "cam/cam_gen.h"
#include "cam/cam_import.h"
#include "cli_run.h"
#include "foundation/audit.h"
#include "foundation/json.h"
#include "prog/progstore.h"

namespace {

// Exercises the command line's CAM commands (import, program generation and setup sheets) through
// cli_run, and the built program through a shell in the last test. Each test that touches files
// first makes a ccc_folder, which points the program store at a fresh temporary folder and deletes
// that folder when the test ends, so saves from one test never reach another. Outputs are parsed
// with the JSON helpers, and their claims are checked against independent tools: sha256sum and wc
// for generated files, admesh for a mesh's facet count, and tidy for the sheet's HTML. ccc_face is
// the small face feature the jobs here share.
const char *const ccc_face = R"({"op":"face","x0":0,"y0":0,"x1":8,"y1":6,"depth":0.2})";

// Two set-ups with one face each, two features in all, which SetupsAreWrittenOneFileEach checks
// against the summed feature count; the second carries a turn and a wider, deeper face.
std::string ccc_two_setups()
{
    return std::string(R"({"name":"plate.nc","setups":[{"features":[)") + ccc_face +
           R"(]},{"turn":"u","features":[{"op":"face","x0":0,"y0":0,"x1":10,"y1":6,"depth":0.3}]}]})";
}

// The members' keys of a JSON object line, in order.
std::vector<std::string> ccc_keys(const std::string &line)
{
    std::vector<std::string> keys;
    json_node *n = json_parse(line.c_str(), nullptr, 0);
    // A parse failure or a non-object line yields an empty list, so a malformed line fails the
    // caller's comparison rather than crashing.
    for (size_t i = 0; n && n->kind == JSON_OBJECT && i < n->count; i++) keys.push_back(n->keys[i]);
    json_free(n);
    return keys;
}

// Scratch folder whose work subfolder is the program store's root while the object lives.
struct ccc_folder {
    // Initialised before the constructor body runs, so the root set below is built from this new
    // folder.
    std::string dir = cli_tmpdir();
    ccc_folder() { progstore_set_root((dir + "/work").c_str()); }
    ~ccc_folder()
    {
        // Cleared before the folder is removed, so the store never keeps pointing into a deleted
        // folder.
        progstore_set_root(nullptr);
        cli_sh("rm -rf " + dir);
    }
};

TEST(CliCam, FactsFormatLengthsAndRates)
{
    gen_info_t info = {};
    info.lines = 3, info.feat_total = 2, info.feed_len = 12.5, info.rapid_len = 3.0004;
    info.rpm = 12000.4, info.feed = 800.6;
    jb_buf b = {};
    char sha[65];
    // gen_facts writes a member list without braces into b and the program's hex hash into sha.
    gen_facts(&b, "G0 X1\n", &info, sha);
    // Rounding traced: rapid 3.0004 prints as 3, rpm 12000.4 as 12000, feed 800.6 as 801, while
    // cut 12.5 keeps its fraction; bytes 6 is the length of "G0 X1" plus its line feed.
    EXPECT_EQ(std::string(b.text), "\"lines\":3,\"features\":2,\"bytes\":6,\"sha256\":\"" + std::string(sha) +
                                       "\",\"cut_mm\":12.5,\"rapid_mm\":3,\"rpm\":12000,\"feed\":801");
    EXPECT_EQ(strlen(sha), 64u);
    jb_free(&b);
}

// The element's lines, bytes and hash as wc and sha256sum give them for its file.
std::string ccc_peer_facts(const std::string &file)
{
    // Prints "lines bytes hash" followed by the line feed from cut, the same layout as the
    // snprintf in the test below, so a single string compare checks all three; wc -l counts line
    // feeds.
    return cli_sh("printf '%s %s ' $(wc -l < " + file + ") $(wc -c < " + file + "); sha256sum " + file +
                  " | cut -c1-64");
}

TEST(CliCam, SetupsAreWrittenOneFileEach)
{
    ccc_folder f;
    cli_sh("mkdir -p " + f.dir + "/a " + f.dir + "/out.d");
    // Only the last extension is split off, so a/b.tar.nc becomes a/b.tar-1.nc and a/b.tar-2.nc,
    // as checked in the loop.
    cli_result r = cli_run({"--cam-gen", ccc_two_setups(), "--out", f.dir + "/a/b.tar.nc"});
    ASSERT_EQ(r.code, 0) << r.out;
    ASSERT_TRUE(cli_jq_ok(r.out));
    json_node *n = json_parse(r.out.c_str(), nullptr, 0);
    json_node *setups = json_get(n, "setups");
    // Asserted so the loop below never indexes past the list.
    ASSERT_TRUE(setups && setups->count == 2) << r.out;
    double lines = 0, bytes = 0, features = 0;
    std::string hashes;
    for (int k = 0; k < 2; k++) {
        json_node *e = setups->items[k];
        std::string file = json_str(json_get(e, "out"));
        EXPECT_EQ(file, f.dir + "/a/b.tar-" + std::to_string(k + 1) + ".nc");
        char mine[200];
        // The -1 defaults make a missing member print as -1 and fail the compare with the tools'
        // figures.
        snprintf(mine, sizeof mine, "%.0f %.0f %s\n", json_num(json_get(e, "lines"), -1),
                 json_num(json_get(e, "bytes"), -1), json_str(json_get(e, "sha256")));
        EXPECT_EQ(ccc_peer_facts(file), mine);
        // A successful write adds no written member; GenerationFailures sees written:false when
        // the write fails.
        EXPECT_EQ(json_get(e, "written"), nullptr);
        lines += json_num(json_get(e, "lines"), 0), bytes += json_num(json_get(e, "bytes"), 0);
        features += json_num(json_get(e, "features"), 0);
        hashes += std::string(json_str(json_get(e, "sha256"))) + "\n";
    }
    EXPECT_EQ(json_num(json_get(n, "lines"), -1), lines);
    EXPECT_EQ(json_num(json_get(n, "bytes"), -1), bytes);
    EXPECT_EQ(json_num(json_get(n, "features"), -1), features);
    EXPECT_EQ(features, 2);
    cli_write(f.dir + "/hashes", hashes);
    // The top-level hash is the SHA-256 of the set-ups' hashes in order, each followed by a line
    // feed, so hashing that list with sha256sum must reproduce it.
    EXPECT_EQ(std::string(json_str(json_get(n, "sha256"))) + "\n", cli_sh("sha256sum " + f.dir + "/hashes | cut -c1-64"));
    json_free(n);
    // Names without an extension of their own take "-k" at the end.
    for (const char *out : {".hidden", "out.d/part"}) {
        cli_result named = cli_run({"--cam-gen", ccc_two_setups(), "--out", f.dir + "/" + out});
        EXPECT_EQ(named.code, 0) << named.out;
        for (int k = 1; k <= 2; k++) {
            // ".hidden" counts as having no extension, and the dot in "out.d" belongs to the
            // folder, so the files are .hidden-1 and out.d/part-1 and so on.
            std::string file = f.dir + "/" + out + "-" + std::to_string(k);
            EXPECT_NE(named.out.find("\"out\":\"" + file + "\""), std::string::npos) << named.out;
            EXPECT_FALSE(cli_slurp(file).empty()) << file;
        }
    }
}

TEST(CliCam, GenerationFailures)
{
    ccc_folder f;
    cli_result bad = cli_run({"--cam-gen", "{not json"});
    // Input that cannot be read as a job exits with 2; a job that reads but fails, below, exits
    // with 1.
    EXPECT_EQ(bad.code, 2);
    EXPECT_EQ(bad.out, "{\"ok\":false,\"error\":\"the job is not JSON\"}\n");
    cli_result missing = cli_run({"--cam-gen", f.dir + "/missing.json"});
    EXPECT_EQ(missing.code, 2);
    cli_result setups = cli_run({"--cam-gen", R"({"setups":[]})"});
    EXPECT_EQ(setups.code, 1);
    // An empty list is refused before any generation, and the message gives the allowed range.
    EXPECT_EQ(setups.out.rfind("{\"ok\":false,\"error\":\"setups: a list of 1 to 8 setups (none given)", 0), 0u)
        << setups.out;
    cli_result failing = cli_run({"--cam-gen", R"({"setups":[{"features":[{"op":"face"}]}]})"});
    EXPECT_EQ(failing.code, 1);
    // A face without coordinates fails inside the set-up, and the error names it by its 1-based
    // number.
    EXPECT_EQ(failing.out.rfind("{\"ok\":false,\"error\":\"setup 1 (", 0), 0u) << failing.out;
    // An output that cannot be written is no success, for a plain job and a set-up alike.
    for (const std::string &job : {std::string("{\"features\":[") + ccc_face + "]}", ccc_two_setups()}) {
        // The folder "no/such" does not exist, so the write fails; the exit code is 1, yet the
        // output is still one valid JSON object.
        cli_result r = cli_run({"--cam-gen", job, "--out", f.dir + "/no/such/p.nc"});
        EXPECT_EQ(r.code, 1);
        EXPECT_NE(r.out.find(",\"written\":false"), std::string::npos) << r.out;
        EXPECT_TRUE(cli_jq_ok(r.out));
    }
}

TEST(CliCam, ImportPrintsItsMembersInOrder)
{
    ccc_folder f;
    const std::string spec = R"({"shapes":[{"type":"circle","d":20}]})";
    cli_result plain = cli_run({"--cam-import", spec});
    EXPECT_EQ(plain.code, 0) << plain.out;
    EXPECT_TRUE(cli_jq_ok(plain.out));
    EXPECT_EQ(ccc_keys(plain.out), (std::vector<std::string>{"ok", "source", "summary", "text", "notes", "shape"}));
    EXPECT_NE(plain.out.find("\"source\":\"shapes\""), std::string::npos);
    // Both runs store the same spec under the same name: the first reports version 1 with same
    // false, the second finds the stored copy identical and stays at version 1 with same true.
    cli_result saved = cli_run({"--cam-import", spec, "--save", "disc", "--png", f.dir + "/disc.png"});
    cli_result again = cli_run({"--cam-import", spec, "--save", "disc"});
    EXPECT_EQ(saved.code, 0) << saved.out;
    EXPECT_EQ(ccc_keys(saved.out),
              (std::vector<std::string>{"ok", "source", "summary", "text", "notes", "version", "same", "path", "shape"}));
    EXPECT_NE(saved.out.find("\"version\":1,\"same\":false"), std::string::npos) << saved.out;
    EXPECT_NE(again.out.find("\"version\":1,\"same\":true"), std::string::npos) << again.out;
    // The first four bytes are the PNG signature.
    EXPECT_EQ(cli_slurp(f.dir + "/disc.png").substr(0, 4), "\x89PNG");
    cli_result bad = cli_run({"--cam-import", "[oops"});
    EXPECT_EQ(bad.code, 2);
    EXPECT_EQ(bad.out, "{\"ok\":false,\"error\":\"the spec is not JSON\"}\n");
    cli_result nopng = cli_run({"--cam-import", spec, "--png", f.dir + "/no/such/x.png"});
    EXPECT_EQ(nopng.code, 1);
    // An unwritable PNG turns a good import into exit 1, with png_written:false as the last
    // member.
    EXPECT_NE(nopng.out.find(",\"png_written\":false}"), std::string::npos) << nopng.out;
}

TEST(CliCam, ImportOfAMeshCountsItsTriangles)
{
    ccc_folder f;
    const std::string stl = f.dir + "/tet.stl";
    // A tetrahedron of four facets written as ASCII STL.
    cli_write(stl, "solid t\n"
                   "facet normal 0 0 -1\nouter loop\nvertex 0 0 0\nvertex 0 10 0\nvertex 10 0 0\nendloop\nendfacet\n"
                   "facet normal 0 -1 0\nouter loop\nvertex 0 0 0\nvertex 10 0 0\nvertex 0 0 10\nendloop\nendfacet\n"
                   "facet normal -1 0 0\nouter loop\nvertex 0 0 0\nvertex 0 0 10\nvertex 0 10 0\nendloop\nendfacet\n"
                   "facet normal 1 1 1\nouter loop\nvertex 10 0 0\nvertex 0 10 0\nvertex 0 0 10\nendloop\nendfacet\n"
                   "endsolid t\n");
    bool ok = false;
    std::string report = cli_sh("admesh " + stl + " 2>/dev/null", &ok);
    size_t at = report.find("Number of facets");
    // Skipped when admesh is absent or its report lacks the facet count.
    if (!ok || at == std::string::npos) GTEST_SKIP() << "admesh is missing (scripts/install-deps.sh)";
    // Reads the number after the colon that follows "Number of facets".
    int facets = atoi(report.c_str() + report.find(':', at) + 1);
    cam_import_roots(nullptr, 0);   // any folder: the fixture lives in the temporary folder
    cli_result r = cli_run({"--cam-import", "{\"file\":\"" + stl + "\"}"});
    EXPECT_EQ(r.code, 0) << r.out;
    EXPECT_TRUE(cli_jq_ok(r.out));
    EXPECT_EQ(ccc_keys(r.out), (std::vector<std::string>{"ok", "source", "summary", "text", "notes", "shape"}));
    EXPECT_NE(r.out.find("\"source\":\"file\""), std::string::npos);
    EXPECT_NE(r.out.find("\"shape\":{\"kind\":\"mesh\",\"triangles\":" + std::to_string(facets) + ","),
              std::string::npos)
        << r.out;
}

TEST(CliCam, SheetPaperFileAndAuditRecord)
{
    ccc_folder f;
    const std::string job = std::string("{\"name\":\"plate.nc\",\"features\":[") + ccc_face + "]}";
    struct {
        std::vector<std::string> extra;
        const char *page;
    } papers[] = {{{"--paper", "a4"}, "size: A4"}, {{"--paper", "letter"}, "size: letter"}, {{"--paper", "x"}, "size: A4"}};
    for (const auto &p : papers) {
        std::vector<std::string> args = {"--cam-sheet", job, "--out", "-"};
        args.insert(args.end(), p.extra.begin(), p.extra.end());
        cli_result r = cli_run(args);
        EXPECT_EQ(r.code, 0) << r.err;
        EXPECT_NE(r.out.find(p.page), std::string::npos) << p.extra[1];
        // With --out "-" the HTML itself goes to standard output, beginning with its doctype.
        EXPECT_EQ(r.out.rfind("<!doctype html>", 0), 0u);
    }
    // The audit folder is set only around this single run, so the log holds exactly one record of
    // the sheet's hash.
    audit_set_dir((f.dir + "/logs").c_str());
    const std::string file = f.dir + "/s.html";
    cli_result r = cli_run({"--cam-sheet", job, "--out", file});
    audit_set_dir(nullptr);
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_TRUE(cli_jq_ok(r.out));
    json_node *n = json_parse(r.out.c_str(), nullptr, 0);
    std::string sha = json_str(json_get(n, "sha256"));
    EXPECT_EQ(sha + "\n", cli_sh("sha256sum " + file + " | cut -c1-64"));
    EXPECT_EQ(json_num(json_get(n, "bytes"), -1), atof(cli_sh("wc -c < " + file).c_str()));
    json_free(n);
    // grep -c counts the log lines that hold the sheet's hash.
    std::string records = cli_sh("cat " + f.dir + "/logs/* 2>/dev/null | grep -c " + sha);
    EXPECT_EQ(records, "1\n");
    EXPECT_NE(cli_sh("cat " + f.dir + "/logs/* | grep " + sha).find("cli"), std::string::npos);
    bool tidy = false;
    // tidy -e reports errors only; its exit status becomes tidy.
    cli_sh("tidy -e -q " + file + " 2>&1", &tidy);
    EXPECT_TRUE(tidy);
    cli_result bad = cli_run({"--cam-sheet", "{x"});
    // Unlike --cam-gen, a sheet job that is not JSON exits with 1, prints nothing on standard
    // output and reports on standard error.
    EXPECT_EQ(bad.code, 1);
    EXPECT_EQ(bad.out, "");
    EXPECT_EQ(bad.err, "kr5sim: the job is not JSON\n");
}

// The real program: a generated program runs on the controller kernel as a batch scenario.
TEST(CliCam, EndToEndThroughTheProgram)
{
    ccc_folder f;
    const std::string prog = f.dir + "/p.nc";
    bool ok = false;
    std::string out = cli_sh(std::string(KR5_SIM) + " --cam-gen '{\"features\":[" + ccc_face + "]}' --out " + prog, &ok);
    EXPECT_TRUE(ok) << out;
    EXPECT_TRUE(cli_jq_ok(out));
    // The generated file is run as a batch scenario from inside the temporary folder.
    std::string run = cli_sh("cd " + f.dir + " && " + KR5_SIM + " " + prog + " 2>&1", &ok);
    EXPECT_TRUE(ok) << run;
    EXPECT_NE(run.find("\"errors\": 0, \"alarms\": 0"), std::string::npos) << run;
    size_t sent = run.find("\"lines_sent\": "), answered = run.find("\"ok\": ");
    ASSERT_NE(sent, std::string::npos);
    ASSERT_NE(answered, std::string::npos);
    // The offset 14 is the length of "\"lines_sent\": " and 6 that of "\"ok\": "; more than five
    // lines were sent and every one was answered ok.
    EXPECT_GT(atoi(run.c_str() + sent + 14), 5);
    EXPECT_EQ(atoi(run.c_str() + sent + 14), atoi(run.c_str() + answered + 6));
}

}   // namespace
