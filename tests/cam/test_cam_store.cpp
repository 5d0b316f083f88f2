// The shape library in a temporary program store: references, versions and the "same" check,
// loading outlines and meshes with their refusals, the listing, and concurrent saves.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "cam/cam_import.h"
#include "cam/cam_mesh.h"
#include "cam/cam_store.h"
#include "foundation/json.h"
#include "prog/progstore.h"

namespace {

// A square outline of side s with its lower left corner at (x, 0).
void store_square(cam_shape_t *sh, double x, double s)
{
    // Builds one closed four-corner square; the third value of each vertex is stored as given, so
    // the corner at (x + s, s) carries 0.25 and the JSON check in
    // SameContentKeepsItsVersionAndAChangeMakesANewOne expects it back.
    cam_shape_init(sh);
    cam_path_t *p = cam_paths_add(&sh->paths);
    cam_path_init(p);
    p->closed = 1;
    cam_path_add(p, x, 0, 0), cam_path_add(p, x + s, 0, 0), cam_path_add(p, x + s, s, 0.25), cam_path_add(p, x, s, 0);
}

// Serializes only the shape's paths with cam_store_paths_json, so comparing two results compares
// the shapes to the decimals that get written; a buffer with no text gives an empty string.
std::string store_json(const cam_shape_t *sh)
{
    jb_buf b = {};
    cam_store_paths_json(&b, sh);
    std::string s = b.text ? b.text : "";
    jb_free(&b);
    return s;
}

}  // namespace

// Each test gets its own temporary folder as the program store's root, so the versions and
// listings it checks start from nothing.
class CamStore : public ::testing::Test {
protected:
    std::string root;
    char err[1200] = "";
    char path[1200] = "";
    bool same = false;
    void SetUp() override
    {
        // mkdtemp rewrites the trailing XXXXXX in place, which is why the template is a writable
        // array and not a string literal.
        char tmpl[] = "/tmp/kr5_store_XXXXXX";
        ASSERT_TRUE(mkdtemp(tmpl));
        root = tmpl;
        progstore_set_root(root.c_str());
    }
    void TearDown() override
    {
        // The store root is unset before the folder is deleted, so nothing after the test still
        // points at the removed path.
        progstore_set_root(nullptr);
        std::filesystem::remove_all(root);
    }
    std::string shapes() const
    {
        char r[1100];
        // cam_store_root fails when no shapes folder can be had, as SavesThatCannotBeDoneSaySo
        // shows for a root under a regular file.
        EXPECT_TRUE(cam_store_root(r, sizeof r));
        return r;
    }
    int save(const char *name, double x, double s)
    {
        cam_shape_t sh;
        store_square(&sh, x, s);
        // The metadata's size_mm [5,6] is what the listing reports for outlines; save returns the
        // version number (1, 2, ...) or -1, and sets same and path.
        int v = cam_store_save(name, &sh, nullptr, "{\"size_mm\":[5,6]}", nullptr, &same, path, sizeof path, err, sizeof err);
        cam_shape_free(&sh);
        return v;
    }
    int save_cube(const char *name)
    {
        // A tetrahedron of four triangles in OBJ text; sizeof obj - 1 leaves out the closing NUL.
        const char obj[] = "v 0 0 0\nv 2 0 0\nv 0 2 0\nv 0 0 2\nf 1 3 2\nf 1 2 4\nf 1 4 3\nf 2 3 4\n";
        cam_mesh_t m;
        EXPECT_TRUE(cam_mesh_read(obj, sizeof obj - 1, "obj", nullptr, &m, err, 1, sizeof err));
        // Author "cli" is passed here; outlines pass none and their records show "user", so the
        // listing tells the two apart.
        int v = cam_store_save_mesh(name, &m, nullptr, nullptr, "cli", &same, path, sizeof path, err, sizeof err);
        cam_mesh_free(&m);
        return v;
    }
    // Replaces only the first occurrence of from; the ASSERT ends just this helper, not the
    // calling test, when from is missing.
    void rewrite(const std::string &file, const std::string &from, const std::string &to)
    {
        std::ifstream in(file);
        std::string s((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        size_t at = s.find(from);
        ASSERT_NE(at, std::string::npos) << file;
        s.replace(at, from.size(), to);
        std::ofstream(file) << s;
    }
};

// Cases show the rules: "@N" or " vN"/" VN" at the end splits off a version, 2000000 is capped to
// 1000000, and a bare "@", "@x", a trailing space or no space before v keeps the whole text with
// version 0.
TEST(CamStoreRef, SplitsNameAndVersion)
{
    struct {
        const char *ref, *name;
        int version;
    } cases[] = {
        {"gear@7", "gear", 7},           {"gear V3", "gear", 3},           {"gear@", "gear@", 0},
        {"gear@2000000", "gear", 1000000}, {"base plate v4", "base plate", 4}, {"heart@x", "heart@x", 0},
        {"my part v2 ", "my part v2", 0}, {"gear", "gear", 0},             {"gearv3", "gearv3", 0},
    };
    for (const auto &c : cases) {
        char name[64];
        int v = -1;
        cam_store_ref(c.ref, name, sizeof name, &v);
        EXPECT_STREQ(name, c.name) << c.ref;
        EXPECT_EQ(v, c.version) << c.ref;
    }
}

TEST_F(CamStore, SameContentKeepsItsVersionAndAChangeMakesANewOne)
{
    // First save makes version 1 with same false; saving identical content again returns 1 with
    // same true and no new file; a change of 1e-6 in the side is enough for version 2.
    EXPECT_EQ(save("plate", 0, 10), 1);
    EXPECT_FALSE(same);
    EXPECT_EQ(save("plate", 0, 10), 1);
    EXPECT_TRUE(same);
    EXPECT_EQ(path, shapes() + "/plate/v0001.json");
    EXPECT_EQ(save("plate", 0, 10.000001), 2);
    EXPECT_FALSE(same);
    EXPECT_EQ(cam_store_last("plate"), 2);

    // path now names the v0002 record: its time has the 20-character form with T at index 10 and Z
    // at the end, and its hash 16 characters.
    json_node *rec = json_load(path, err, sizeof err);
    ASSERT_TRUE(rec) << err;
    EXPECT_STREQ(json_str(json_get(rec, "author")), "user");
    EXPECT_EQ(json_num(json_get(rec, "version"), 0), 2);
    std::string when = json_str(json_get(rec, "time"));
    EXPECT_TRUE(when.size() == 20 && when[10] == 'T' && when[19] == 'Z') << when;
    EXPECT_EQ(strlen(json_str(json_get(rec, "hash"))), 16u);
    json_free(rec);

    // Loading gives back what was saved, to the written decimals.
    cam_shape_t sh, back;
    store_square(&sh, 0, 10.000001);
    // Version 0 asks for the latest, here 2.
    ASSERT_EQ(cam_store_load("plate", 0, &back, err, sizeof err), 2) << err;
    EXPECT_EQ(store_json(&back), store_json(&sh));
    EXPECT_EQ(store_json(&back), "{\"fill\":\"evenodd\",\"paths\":[{\"closed\":true,\"v\":[[0,0,0],[10.000001,0,0],"
                                 "[10.000001,10.000001,0.25],[0,10.000001,0]]}]}");
    cam_shape_free(&sh);
    cam_shape_free(&back);
}

TEST_F(CamStore, MeshesRoundTripAndEachKindRefusesTheOther)
{
    ASSERT_EQ(save_cube("block"), 1) << err;
    EXPECT_EQ(path, shapes() + "/block/v0001.json");
    EXPECT_EQ(save_cube("block"), 1);
    EXPECT_TRUE(same);
    ASSERT_EQ(save("disc", 0, 5), 1);
    // The kind check is asked with version 0 and with version 1; both answer by the shape's stored
    // kind.
    EXPECT_TRUE(cam_store_is_mesh("block", 0));
    EXPECT_FALSE(cam_store_is_mesh("disc", 1));

    const char obj[] = "v 0 0 0\nv 2 0 0\nv 0 2 0\nv 0 0 2\nf 1 3 2\nf 1 2 4\nf 1 4 3\nf 2 3 4\n";
    cam_mesh_t want, got;
    ASSERT_TRUE(cam_mesh_read(obj, sizeof obj - 1, "obj", nullptr, &want, err, 1, sizeof err));
    // Vertices come back bit for bit equal to a fresh read of the same OBJ, so the stored form
    // loses no precision for these values.
    ASSERT_EQ(cam_store_load_mesh("block", 1, &got, err, sizeof err), 1) << err;
    ASSERT_EQ(got.nv, want.nv);
    EXPECT_EQ(std::vector<double>(got.vertices, got.vertices + 3 * got.nv),
              std::vector<double>(want.vertices, want.vertices + 3 * want.nv));
    EXPECT_EQ(got.nt, 4);
    cam_mesh_free(&want);
    cam_mesh_free(&got);

    // Each loader refuses the other kind with a message naming the operations that take it, and
    // leaves its output empty.
    EXPECT_EQ(cam_store_load_mesh("disc", 0, &got, err, sizeof err), 0);
    EXPECT_STREQ(err, "shape 'disc' is an outline (2D), not a mesh: pocket, contour, engrave or vcarve it, e.g. {\"op\": "
                      "\"pocket\", \"geometry\": \"disc\", \"depth\": 2} - or geometry_import a mesh (.stl, .obj, .3mf, .glb) for 3D");
    cam_shape_t sh;
    EXPECT_EQ(cam_store_load("block", 0, &sh, err, sizeof err), 0);
    EXPECT_STREQ(err, "shape 'block' is a mesh (3D): rough3d and finish3d take it, e.g. {\"op\": \"finish3d\", \"geometry\": "
                      "\"block\", \"scallop\": 0.01}");
    EXPECT_EQ(sh.paths.n, 0);
}

TEST_F(CamStore, LoadsThatCannotBeDoneSaySo)
{
    ASSERT_EQ(save("pair", 0, 1), 1);
    ASSERT_EQ(save("pair", 0, 2), 2);
    ASSERT_EQ(save_cube("solid"), 1);
    std::string dir = shapes();
    // Cutting the latest record off mid-object makes it unreadable JSON, while version 1 stays
    // intact.
    std::ofstream(dir + "/pair/v0002.json") << "{\"name\": ";
    // Points the mesh record at a file outside its own folder, which the loader must refuse.
    rewrite(dir + "/solid/v0001.json", "\"file\":\"v0001.stl\"", "\"file\":\"../x.stl\"");

    cam_shape_t sh;
    cam_mesh_t m;
    struct {
        const char *name;
        int version;
        bool mesh;
        const char *err;
    } cases[] = {
        {"pair", 4, false, "shape 'pair' has versions 1 to 2, not 4"},
        {"pair", 0, false, "shape 'pair' version 2 cannot be read"},
        {"ghost", 0, false, "no shape 'ghost' (geometry_import makes one: {\"name\": \"ghost\", \"svg_path\": \"M ... Z\"})"},
        {"ghost", 0, true,
         "no shape 'ghost' (geometry_import makes one from a mesh: {\"name\": \"ghost\", \"file\": \"C:/models/ghost.stl\", \"top\": 0})"},
        {"pair", 3, true, "shape 'pair' has versions 1 to 2, not 3 - e.g. \"geometry\": \"pair@2\""},
        {"pair", 2, true,
         "shape 'pair' version 2 cannot be read (its JSON) - import it again, e.g. {\"name\": \"pair\", \"file\": "
         "\"C:/models/pair.stl\", \"top\": 0}"},
        {"solid", 1, true,
         "shape 'solid' version 1 names a file other than its own (../x.stl) - import it again, e.g. {\"name\": \"solid\", "
         "\"file\": \"C:/models/solid.stl\", \"top\": 0}"},
    };
    // Every case must return 0 with the exact message and empty output; version 0 means latest, so
    // "pair" at 0 hits the broken version 2, and the mesh loader's messages add an example for
    // importing again.
    for (const auto &c : cases) {
        int v = c.mesh ? cam_store_load_mesh(c.name, c.version, &m, err, sizeof err)
                       : cam_store_load(c.name, c.version, &sh, err, sizeof err);
        EXPECT_EQ(v, 0) << c.err;
        EXPECT_STREQ(err, c.err);
        EXPECT_TRUE(c.mesh ? m.nv == 0 && !m.vertices : sh.paths.n == 0);
    }
    // Looking up a missing shape leaves no folder behind.
    EXPECT_FALSE(std::filesystem::exists(dir + "/ghost"));
}

TEST_F(CamStore, SavesThatCannotBeDoneSaySo)
{
    // A folder where the STL of version 1 goes.
    std::filesystem::create_directories(shapes() + "/stuck/v0001.stl");
    // A folder where the STL must go makes the write fail; -1 comes back and the last version
    // stays 0, so no record of the failed save remains.
    EXPECT_EQ(save_cube("stuck"), -1);
    EXPECT_EQ(err, "could not write " + shapes() + "/stuck/v0001.stl");
    EXPECT_EQ(cam_store_last("stuck"), 0);

    std::ofstream(root + "/file") << "x";
    // A root below a regular file can never be created, so saving and finding the shapes folder
    // both fail.
    progstore_set_root((root + "/file/sub").c_str());
    EXPECT_EQ(save("any", 0, 1), -1);
    EXPECT_STREQ(err, "no folder for the shapes (the programs' working folder: --workdir)");
    char r[100];
    EXPECT_FALSE(cam_store_root(r, sizeof r));
}

TEST_F(CamStore, ListsNewestFirstThenByName)
{
    ASSERT_EQ(save("old", 0, 1), 1);
    ASSERT_EQ(save("b-now", 0, 1), 1);
    ASSERT_EQ(save("a-now", 0, 1), 1);
    ASSERT_EQ(save_cube("new"), 1);
    std::filesystem::create_directories(shapes() + "/empty");
    std::string dir = shapes();
    std::string now;
    {
        json_node *rec = json_load((dir + "/a-now/v0001.json").c_str(), err, sizeof err);
        now = json_str(json_get(rec, "time"));
        json_free(rec);
    }
    // Replacing the opening of the time value with a new time plus ,"x":" moves the old value into
    // an extra key, so the record stays valid JSON.
    rewrite(dir + "/b-now/v0001.json", "\"time\":\"", "\"time\":\"" + now + "\"" + ",\"x\":\"");
    rewrite(dir + "/old/v0001.json", "\"time\":\"", "\"time\":\"1999-01-01T00:00:00Z\",\"x\":\"");
    rewrite(dir + "/new/v0001.json", "\"time\":\"", "\"time\":\"2999-01-01T00:00:00Z\",\"x\":\"");
    jb_buf b = {};
    // The empty folder has no versions and is not counted; ties on time fall back to name order
    // (a-now before b-now), and the mesh entry, saved without metadata, shows size_mm [0,0] and
    // kind mesh.
    EXPECT_EQ(cam_store_list(&b), 4);
    EXPECT_EQ(std::string(b.text),
              "[{\"name\":\"new\",\"versions\":1,\"time\":\"2999-01-01T00:00:00Z\",\"author\":\"cli\",\"size_mm\":[0,0],\"kind\":\"mesh\"},"
              "{\"name\":\"a-now\",\"versions\":1,\"time\":\"" + now + "\",\"author\":\"user\",\"size_mm\":[5,6]},"
              "{\"name\":\"b-now\",\"versions\":1,\"time\":\"" + now + "\",\"author\":\"user\",\"size_mm\":[5,6]},"
              "{\"name\":\"old\",\"versions\":1,\"time\":\"1999-01-01T00:00:00Z\",\"author\":\"user\",\"size_mm\":[5,6]}]");
    jb_free(&b);
}

// Two processes of twenty threads each save different outlines under one name at once.
TEST_F(CamStore, ConcurrentSavesLoseNone)
{
    // Each of 20 threads saves a square at a distinct x (proc * 100 + t), so all 40 saves across
    // both processes differ in content; the count of results below 1 is returned.
    auto run = [](int proc) {
        std::vector<std::thread> threads;
        std::vector<int> got(20);
        for (int t = 0; t < 20; t++)
            threads.emplace_back([proc, t, &got] {
                cam_shape_t sh;
                store_square(&sh, proc * 100 + t, 1);
                bool same;
                char e[1200];
                got[t] = cam_store_save("busy", &sh, nullptr, nullptr, nullptr, &same, nullptr, 0, e, sizeof e);
                cam_shape_free(&sh);
            });
        for (auto &th : threads) th.join();
        int bad = 0;
        for (int v : got) bad += v < 1;
        return bad;
    };
    pid_t child = fork();
    ASSERT_GE(child, 0);
    // _exit ends the child with its failure count as status, skipping test teardown so the child
    // does not remove the shared folder.
    if (child == 0) _exit(run(1));
    EXPECT_EQ(run(0), 0);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    // 40 saves with 40 distinct hashes across v0001 to v0040, each record's version matching its
    // file name, show that no save overwrote another or took a duplicate number.
    EXPECT_EQ(cam_store_last("busy"), 40);
    std::set<std::string> hashes;
    for (int v = 1; v <= 40; v++) {
        char file[1200];
        snprintf(file, sizeof file, "%s/busy/v%04d.json", shapes().c_str(), v);
        json_node *rec = json_load(file, err, sizeof err);
        ASSERT_TRUE(rec) << file << ": " << err;
        EXPECT_EQ(json_num(json_get(rec, "version"), 0), v);
        hashes.insert(json_str(json_get(rec, "hash")));
        json_free(rec);
    }
    EXPECT_EQ(hashes.size(), 40u);
}
