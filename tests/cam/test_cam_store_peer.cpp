// admesh reads the STL that meshes are stored as: its volume and its count of facets with
// unconnected edges agree with the mesh's own measures (admesh 0.98 sums the volume in single
// precision: 1e-5 of it over ten thousand facets).
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "cam/cam_mesh.h"

namespace {

// A closed sphere of radius r as OBJ text: rings x segments quads, fans at the poles.
std::string peer_sphere(double r, int rings, int segs)
{
    std::string s = "v 0 0 " + std::to_string(r) + "\nv 0 0 " + std::to_string(-r) + "\n";
    for (int i = 1; i < rings; i++)
        for (int j = 0; j < segs; j++) {
            double a = M_PI * i / rings, b = 2 * M_PI * j / segs;
            char line[120];
            snprintf(line, sizeof line, "v %.17g %.17g %.17g\n", r * sin(a) * cos(b), r * sin(a) * sin(b), r * cos(a));
            s += line;
        }
    auto at = [segs](int i, int j) { return 3 + (i - 1) * segs + (j % segs); };
    for (int j = 0; j < segs; j++) {
        s += "f 1 " + std::to_string(at(1, j)) + " " + std::to_string(at(1, j + 1)) + "\n";
        s += "f 2 " + std::to_string(at(rings - 1, j + 1)) + " " + std::to_string(at(rings - 1, j)) + "\n";
        for (int i = 1; i + 1 < rings; i++)
            s += "f " + std::to_string(at(i, j)) + " " + std::to_string(at(i + 1, j)) + " " + std::to_string(at(i + 1, j + 1)) +
                 " " + std::to_string(at(i, j + 1)) + "\n";
    }
    return s;
}

// admesh's report on the mesh's STL; empty when admesh cannot run.
std::string peer_admesh(const cam_mesh_t *m)
{
    size_t len = 0;
    uint8_t *stl = cam_mesh_stl(m, &len);
    char name[] = "/tmp/kr5_peer_XXXXXX";
    int fd = mkstemp(name);
    if (fd < 0 || !stl) return "";
    bool ok = write(fd, stl, len) == (ssize_t)len;
    close(fd);
    free(stl);
    std::string out;
    if (FILE *p = ok ? popen(("timeout 60 admesh " + std::string(name) + " </dev/null 2>&1").c_str(), "r") : nullptr) {
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
        pclose(p);
    }
    remove(name);
    return out;
}

double peer_after(const std::string &text, const char *label)
{
    size_t at = text.find(label);
    return at == std::string::npos ? NAN : atof(text.c_str() + text.find(':', at) + 1);
}

}  // namespace

TEST(CamStorePeer, AdmeshMeasuresTheStoredStlAlike)
{
    if (system("command -v admesh >/dev/null 2>&1") != 0) GTEST_SKIP() << "admesh is missing (scripts/install-deps.sh)";
    const std::string cube = "v 0 0 0\nv 20 0 0\nv 20 20 0\nv 0 20 0\nv 0 0 20\nv 20 0 20\nv 20 20 20\nv 0 20 20\n"
                             "f 1 4 3 2\nf 5 6 7 8\nf 1 2 6 5\nf 2 3 7 6\nf 3 4 8 7\nf 4 1 5 8\n";
    for (const std::string &obj : {cube, peer_sphere(15, 50, 100)}) {
        cam_mesh_t m;
        char err[300];
        ASSERT_TRUE(cam_mesh_read(obj.data(), obj.size(), "obj", nullptr, &m, err, 1, sizeof err)) << err;
        cam_mesh_info_t info;
        cam_mesh_info(&m, &info);
        std::string report = peer_admesh(&m);
        ASSERT_NE(report.find("Number of facets"), std::string::npos) << report;
        EXPECT_NEAR(peer_after(report, "Volume   :"), info.volume, 5e-5 * info.volume) << m.nt;
        EXPECT_EQ(peer_after(report, "Total disconnected facets"), 0) << m.nt;
        EXPECT_EQ(peer_after(report, "Number of facets"), m.nt);
        EXPECT_TRUE(info.closed);
        cam_mesh_free(&m);
    }
}
