// Real peers of the mesh readers: admesh writes a test solid as binary and ASCII STL, assimp
// converts it to OBJ, glTF, GLB and 3MF, gltf-transform writes Draco, meshopt and quantized copies,
// and the Khronos validator checks every glTF and GLB before it is read. Every plain copy must
// weld to the same vertices (glTF's metres and Y up undone) and triangles as the STL; the
// compressed and quantized ones are refused. Skipped when the tools are not installed.
#include <algorithm>
#include <array>
#include <cmath>
#include <string>
#include <vector>
#include <cstring>
#include <unistd.h>

#include <gtest/gtest.h>

#include "../foundation/py_peer.h"
#include "../support/test_files.h"
#include "cam/cam_mesh.h"

namespace {

const std::string peer_web = std::string(KR5_SOURCE_DIR) + "/twin/web";

// A closed sphere of 16 x 8 facets around (5, -3, 2), radius 20, written as ASCII STL. Its
// coordinates have 3 decimals, so that assimp's 6 digits in 3MF write them whole.
void peer_sphere(const std::string &path)
{
    std::string s = "solid sphere\n";
    auto at = [](int i, int j) {
        double th = M_PI * j / 8, ph = 2 * M_PI * i / 16;
        auto r3 = [](double x) { return round(x * 1000) / 1000; };
        return std::array<double, 3>{r3(5 + 20 * sin(th) * cos(ph)), r3(-3 + 20 * sin(th) * sin(ph)), r3(2 + 20 * cos(th))};
    };
    auto facet = [&](std::array<double, 3> a, std::array<double, 3> b, std::array<double, 3> c) {
        char buf[400];
        snprintf(buf, sizeof buf, "facet normal 0 0 0\nouter loop\nvertex %.9g %.9g %.9g\nvertex %.9g %.9g %.9g\n"
                 "vertex %.9g %.9g %.9g\nendloop\nendfacet\n", a[0], a[1], a[2], b[0], b[1], b[2], c[0], c[1], c[2]);
        s += buf;
    };
    for (int i = 0; i < 16; i++)
        for (int j = 0; j < 8; j++) {
            if (j > 0) facet(at(i, j), at(i + 1, j + 1), at(i + 1, j));
            if (j < 7) facet(at(i, j), at(i, j + 1), at(i + 1, j + 1));
        }
    write_file(path, s + "endsolid sphere\n");
}

std::vector<std::array<double, 3>> peer_vertices(const cam_mesh_t &m, bool gltf)
{
    std::vector<std::array<double, 3>> v;
    for (int i = 0; i < m.nv; i++) {
        const double *p = m.vertices + 3 * i;
        if (gltf) v.push_back({p[0] / 1000, p[2] / 1000, -p[1] / 1000});
        else v.push_back({p[0], p[1], p[2]});
    }
    std::sort(v.begin(), v.end());
    return v;
}

bool peer_has(const std::string &tool) { return !run("command -v " + tool + " 2>/dev/null").empty(); }

int peer_status(const std::string &cmd)
{
    int st = -1;
    run(cmd + " >/dev/null 2>&1", &st);
    return st;
}

}  // namespace

TEST(CamMeshPeer, ConvertedCopiesReadAlike)
{
    std::string gt = peer_web + "/node_modules/.bin/gltf-transform";
    if (!peer_has("admesh") || !peer_has("assimp") || !peer_has("node") || access(gt.c_str(), X_OK) != 0)
        GTEST_SKIP() << "admesh, assimp-utils or the npm tools are missing (scripts/install-deps.sh)";
    TempDir d;
    peer_sphere(d / "sphere.stl");
    ASSERT_EQ(peer_status("admesh -b '" + (d / "solid.stl") + "' -a '" + (d / "solid_ascii.stl") + "' '" +
                          (d / "sphere.stl") + "'"), 0);
    for (const char *f : {"obj:obj", "gltf2:gltf", "glb2:glb", "3mf:3mf"}) {
        std::string fmt(f, strchr(f, ':')), ext = strchr(f, ':') + 1;
        ASSERT_EQ(peer_status("assimp export '" + (d / "solid.stl") + "' '" + (d / ("solid." + ext).c_str()) + "' -f" + fmt), 0) << fmt;
    }
    for (const char *op : {"draco", "meshopt", "quantize"})
        ASSERT_EQ(peer_status("'" + gt + "' " + op + " '" + (d / "solid.glb") + "' '" + (d / op).c_str() + ".glb'"), 0) << op;
    std::string check = "node '" + std::string(KR5_SOURCE_DIR) + "/tests/cam/validate_gltf.js' '";
    for (const char *name : {"solid.gltf", "solid.glb", "draco.glb", "meshopt.glb", "quantize.glb"})
        EXPECT_EQ(peer_status(check + (d / name) + "'"), 0) << name << " fails the glTF validator";

    cam_mesh_t ref, m;
    char err[400];
    ASSERT_TRUE(cam_mesh_load((d / "solid.stl").c_str(), &ref, err, sizeof err, 1)) << err;
    EXPECT_EQ(ref.nt, 16 * 14);
    EXPECT_EQ(ref.nv, 16 * 7 + 2);
    auto want = peer_vertices(ref, false);
    for (const char *name : {"solid_ascii.stl", "solid.obj", "solid.3mf", "solid.gltf", "solid.glb"}) {
        ASSERT_TRUE(cam_mesh_load((d / name).c_str(), &m, err, sizeof err, 1)) << name << ": " << err;
        EXPECT_EQ(m.nt, ref.nt) << name;
        auto got = peer_vertices(m, strstr(name, ".gl") != nullptr);
        ASSERT_EQ(got.size(), want.size()) << name;
        double worst = 0;
        for (size_t i = 0; i < got.size(); i++)
            for (int k = 0; k < 3; k++) worst = std::max(worst, fabs(got[i][k] - want[i][k]));
        EXPECT_LT(worst, 1e-5) << name;
        cam_mesh_free(&m);
    }
    cam_mesh_free(&ref);
    struct {
        const char *name, *err;
    } refused[] = {
        {"draco.glb", "glTF: it needs KHR_draco_mesh_compression to be read - a compressed mesh: export it without compression (Draco, meshopt)"},
        {"meshopt.glb", "glTF: it needs EXT_meshopt_compression to be read - a compressed mesh: export it without compression (Draco, meshopt)"},
        {"quantize.glb", "glTF: it needs KHR_mesh_quantization to be read - export it without"},
    };
    for (auto &r : refused) {
        EXPECT_FALSE(cam_mesh_load((d / r.name).c_str(), &m, err, sizeof err, 1)) << r.name;
        EXPECT_STREQ(err, r.err) << r.name;
        EXPECT_EQ(m.nv, 0);
    }
}
