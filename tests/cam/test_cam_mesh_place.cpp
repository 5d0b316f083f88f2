// Mesh import and placement: sizes, turns, mirrors and positions on a box read from OBJ, units by
// file kind, and every refusal with its example.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cam/cam_mesh.h"
#include "foundation/json.h"

namespace {

// Many refusals end with this exact example, so its text must match the importer's byte for byte.
const char place_relief[] = "{\"name\": \"relief\", \"file\": \"C:/models/relief.stl\", \"width_mm\": 50, "
                            "\"depth_mm\": 3, \"center\": [30, 25], \"top\": 0}";

// The other refusal example: the part spec with one key/value pair put before its center and top.
std::string place_part(const char *kv)
{
    return std::string("{\"name\": \"part\", \"file\": \"C:/models/part.stl\", ") + kv +
           ", \"center\": [30, 25], \"top\": 0}";
}

// An outward box from (0, 0, 0) to (x, y, z) as OBJ text.
std::string place_box(double x, double y, double z)
{
    char s[400];
    // Twelve values fill the eight corners; the faces are listed counter-clockwise seen from
    // outside, as for the cube, so the volume comes out positive.
    snprintf(s, sizeof s,
             "v 0 0 0\nv %g 0 0\nv %g %g 0\nv 0 %g 0\nv 0 0 %g\nv %g 0 %g\nv %g %g %g\nv 0 %g %g\n"
             "f 1 4 3 2\nf 5 6 7 8\nf 1 2 6 5\nf 2 3 7 6\nf 3 4 8 7\nf 4 1 5 8\n",
             x, x, y, y, z, x, z, x, y, z, y, z);
    return s;
}

// GLB stores its header and chunk lengths as little-endian 32-bit numbers.
std::string place_le32(uint32_t v) { return std::string{(char)v, (char)(v >> 8), (char)(v >> 16), (char)(v >> 24)}; }

// One triangle (0,0,0) (10,0,0) (0,10,0) in metres as GLB, its positions in the binary chunk.
std::string place_glb()
{
    // Nine floats are 36 bytes, the byteLength both the buffer view and the buffer declare.
    const float pos[9] = {0, 0, 0, 10, 0, 0, 0, 10, 0};
    std::string bin((const char *)pos, sizeof pos);
    // componentType 5126 is glTF's FLOAT; with no indices the three positions form the one
    // triangle in order.
    std::string j = "{\"asset\":{\"version\":\"2.0\"},\"scene\":0,\"scenes\":[{\"nodes\":[0]}],\"nodes\":[{\"mesh\":0}],"
                    "\"meshes\":[{\"primitives\":[{\"attributes\":{\"POSITION\":0}}]}],"
                    "\"accessors\":[{\"bufferView\":0,\"componentType\":5126,\"count\":3,\"type\":\"VEC3\"}],"
                    "\"bufferViews\":[{\"buffer\":0,\"byteLength\":36}],\"buffers\":[{\"byteLength\":36}]}";
    while (j.size() % 4) j += ' ';
    // The 28 counts the 12-byte file header and the two 8-byte chunk headers; the JSON chunk was
    // padded with spaces above because GLB chunks must be 4-byte aligned, while the 36-byte binary
    // already is.
    return "glTF" + place_le32(2) + place_le32((uint32_t)(28 + j.size() + bin.size())) + place_le32((uint32_t)j.size()) +
           "JSON" + j + place_le32((uint32_t)bin.size()) + std::string("BIN\0", 4) + bin;
}

// A folder of mesh files for the imports, removed at the end.
struct PlaceFiles {
    std::string dir;
    PlaceFiles()
    {
        // mkdtemp writes the made name back into tmpl; on failure dir stays empty and the fopen
        // calls in put fail their ASSERT.
        char tmpl[] = "/tmp/kr5_place_XXXXXX";
        dir = mkdtemp(tmpl) ? tmpl : "";
        put("box.obj", place_box(100, 10, 20));
        // A triangle with no height, for the depth_mm refusal.
        put("flat.obj", "v 0 0 0\nv 10 0 0\nv 0 10 0\nf 1 2 3\n");
        put("tri.glb", place_glb());
    }
    ~PlaceFiles()
    {
        // Files that are never written, such as notes.txt and gone.stl, are not listed; remove on
        // the folder succeeds only once it is empty.
        for (const char *f : {"box.obj", "flat.obj", "tri.glb"}) remove((dir + "/" + f).c_str());
        remove(dir.c_str());
    }
    void put(const char *name, const std::string &bytes)
    {
        FILE *f = fopen((dir + "/" + name).c_str(), "wb");
        // A fatal assertion here returns from put alone, not from the test that called it.
        ASSERT_TRUE(f);
        fwrite(bytes.data(), 1, bytes.size(), f);
        fclose(f);
    }
    // The specification with every "@" replaced by this folder.
    std::string spec(const char *text) const
    {
        std::string s;
        // Expected messages pass through here too, so a path quoted in an error matches the real
        // folder.
        for (const char *p = text; *p; p++) s += *p == '@' ? dir : std::string(1, *p);
        return s;
    }
};

// Parses a JSON spec and imports it; the destructor frees m whatever the outcome, so the import
// must leave m freeable even when it refuses.
struct PlaceImport {
    cam_mesh_t m;
    char err[1200] = "";
    int ok;
    explicit PlaceImport(const std::string &spec)
    {
        char perr[200];
        json_node *j = json_parse(spec.c_str(), perr, sizeof perr);
        EXPECT_TRUE(j) << spec;
        ok = cam_mesh_import(j, &m, err, sizeof err);
        json_free(j);
    }
    ~PlaceImport() { cam_mesh_free(&m); }
    bool has(double x, double y, double z) const
    {
        for (int i = 0; i < m.nv; i++) {
            const double *v = m.vertices + 3 * i;
            // A vertex matches when all three coordinates agree within 1e-9.
            if (fabs(v[0] - x) < 1e-9 && fabs(v[1] - y) < 1e-9 && fabs(v[2] - z) < 1e-9) return true;
        }
        return false;
    }
};

}  // namespace

// The box is 100 wide (X), 10 deep (Y) and 20 high (Z); its corner (100, 0, 20) is followed.
TEST(CamMeshPlace, PlacementsLandWhereAsked)
{
    PlaceFiles files;
    // Cases, each with the file's corner (100, 0, 20) followed. Default: XY untouched, top at Z 0,
    // so Z -20..0. width_mm 60 scales all axes by 0.6 (60 x 6 x 12); depth_mm then sets Z alone to
    // 4. With width_mm and scale both given, scale 2 decides (200 wide); "1/2" is read as a
    // fraction. up "y" makes the file's Y the height: Z 0..10, and its Z runs along -Y, so the
    // corner lands at (100, -20, 0).
    struct {
        const char *keys;
        // Turns are about the box's middle (50, 5) in XY: -450 is a clockwise quarter turn, taking
        // the corner's offset (50, -5) to (-5, -50), so (45, -45); +450 takes it to (5, 50), so
        // (55, 55). Either way the box spans X 45..55 and Y -45..55.
        double min[3], max[3];
        double corner[3];   // where (100, 0, 20) goes
    } cases[] = {
        {"", {0, 0, -20}, {100, 10, 0}, {100, 0, 0}},
        {",\"width_mm\": 60", {0, 0, -12}, {60, 6, 0}, {60, 0, 0}},
        {",\"width_mm\": 60, \"depth_mm\": 4", {0, 0, -4}, {60, 6, 0}, {60, 0, 0}},
        {",\"width_mm\": 60, \"scale\": 2", {0, 0, -40}, {200, 20, 0}, {200, 0, 0}},
        {",\"scale\": \"1/2\"", {0, 0, -10}, {50, 5, 0}, {50, 0, 0}},
        {",\"up\": \"y\", \"bottom\": 0", {0, -20, 0}, {100, 0, 10}, {100, -20, 0}},
        {",\"rotate\": -450", {45, -45, -20}, {55, 55, 0}, {45, -45, 0}},
        {",\"rotate\": 450", {45, -45, -20}, {55, 55, 0}, {55, 55, 0}},
        {",\"mirror\": \"y\"", {0, 0, -20}, {100, 10, 0}, {100, 10, 0}},
        {",\"mirror\": \"x\"", {0, 0, -20}, {100, 10, 0}, {0, 0, 0}},
        {",\"top\": 5", {0, 0, -15}, {100, 10, 5}, {100, 0, 5}},
        {",\"bottom\": -2", {0, 0, -2}, {100, 10, 18}, {100, 0, 18}},
        {",\"top\": 5, \"bottom\": -2", {0, 0, -15}, {100, 10, 5}, {100, 0, 5}},
        {",\"center\": [30, 25]", {-20, 20, -20}, {80, 30, 0}, {80, 20, 0}},
        {",\"at\": [1, 2], \"top\": 0", {1, 2, -20}, {101, 12, 0}, {101, 2, 0}},
    };
    // Mirrors flip about the box's middle, sending the corner to Y 10 or X 0. top or bottom moves
    // Z so that end lands there; given both, top wins. center puts the box's middle at (30, 25): X
    // -20..80, Y 20..30; at puts its lower left corner at (1, 2).
    for (const auto &c : cases) {
        PlaceImport p(files.spec(("{\"file\": \"@/box.obj\"" + std::string(c.keys) + "}").c_str()));
        ASSERT_TRUE(p.ok) << c.keys << ": " << p.err;
        double min[3], max[3];
        box_of(&p.m, min, max);
        for (int k = 0; k < 3; k++) {
            EXPECT_NEAR(min[k], c.min[k], 1e-9) << c.keys << " axis " << k;
            EXPECT_NEAR(max[k], c.max[k], 1e-9) << c.keys << " axis " << k;
        }
        EXPECT_TRUE(p.has(c.corner[0], c.corner[1], c.corner[2])) << c.keys;
        // Mirrors and turns keep the faces outward: the volume stays that of the box.
        cam_mesh_info_t info;
        cam_mesh_info(&p.m, &info);
        // Each case has a single mesh piece filling its box, so a negative or smaller volume shows
        // a winding gone wrong.
        EXPECT_NEAR(info.volume, (max[0] - min[0]) * (max[1] - min[1]) * (max[2] - min[2]), 1e-6) << c.keys;
    }
}

TEST(CamMeshPlace, UnitsScaleStlAndObjOnly)
{
    PlaceFiles files;
    struct {
        const char *file, *units;
        double width;
    } cases[] = {
        {"box.obj", "mm", 100}, {"box.obj", "cm", 1000}, {"box.obj", "in", 2540},
        {"tri.glb", "mm", 10000}, {"tri.glb", "cm", 10000},   // glTF is in metres
    };
    for (const auto &c : cases) {
        PlaceImport p(files.spec(("{\"file\": \"@/" + std::string(c.file) + "\", \"units\": \"" + c.units + "\"}").c_str()));
        ASSERT_TRUE(p.ok) << p.err;
        double min[3], max[3];
        box_of(&p.m, min, max);
        EXPECT_NEAR(max[0] - min[0], c.width, 1e-9) << c.file << " " << c.units;
    }
}

TEST(CamMeshPlace, TransformSwapsCornersOnlyWhenItMirrors)
{
    cam_mesh_t m;
    char err[200];
    // 32 is the whole text: three 8-character vertex lines and one 8-character face line.
    ASSERT_TRUE(cam_mesh_read("v 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 3\n", 32, "obj", nullptr, &m, err, 1, sizeof err));
    std::vector<int> before(m.triangles, m.triangles + 3);
    const double turn[12] = {0, -1, 0, 0, 1, 0, 0, 0, 0, 0, 1, 0}, flip[12] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, -2, 0};
    // The turn returns 1 and keeps the corner order; the flip returns -2 and swaps each triangle's
    // last two corners, so faces stay outward.
    EXPECT_DOUBLE_EQ(cam_mesh_transform(&m, turn), 1);
    EXPECT_EQ(std::vector<int>(m.triangles, m.triangles + 3), before);
    EXPECT_DOUBLE_EQ(cam_mesh_transform(&m, flip), -2);
    EXPECT_EQ(std::vector<int>(m.triangles, m.triangles + 3), (std::vector<int>{before[0], before[2], before[1]}));
    cam_mesh_free(&m);
    // An empty mesh must still overwrite the 9s with a box whose min and max sum to zero on each
    // axis.
    double min[3] = {9, 9, 9}, max[3] = {9, 9, 9};
    cam_mesh_init(&m);
    box_of(&m, min, max);
    for (int k = 0; k < 3; k++) EXPECT_EQ(min[k] + max[k], 0);
}

TEST(CamMeshPlace, RefusalsEndWithTheirExampleAndLeaveNoMesh)
{
    PlaceFiles files;
    std::string relief = place_relief;
    // Every refusal ends with an example spec and leaves the mesh empty.
    struct {
        const char *spec;
        std::string err;
    } cases[] = {
        {"{\"name\": \"x\"}", "file: a mesh - .stl, .obj, .3mf, .glb or .gltf, e.g. " + relief},
        {"{\"file\": \"@/notes.txt\"}", "file: a mesh - .stl, .obj, .3mf, .glb or .gltf, e.g. " + relief},
        {"{\"file\": \"@/box.obj\", \"units\": \"ft\"}",
         "units: 'ft' - mm, cm, m or in (STL and OBJ do not say theirs), e.g. " + place_part("\"units\": \"in\"")},
        {"{\"file\": \"@/box.obj\", \"mirror\": 1}", "mirror: a text, e.g. " + place_part("\"mirror\": \"x\"")},
        {"{\"file\": \"@/box.obj\", \"up\": \"w\"}",
         "up: 'w' - which of the file's axes points up: z, -z, y, -y, x or -x (\"y\" for most OBJ exports), e.g. " +
             place_part("\"up\": \"y\"")},
        {"{\"file\": \"@/box.obj\", \"scale\": 0}",
         "scale: 0 - more than 0, up to 10000 (all three axes alike), e.g. " + place_part("\"scale\": 0.5")},
        {"{\"file\": \"@/box.obj\", \"width_mm\": 20000}",
         "width_mm: 20000 - its size along X, more than 0, up to 10000 (the mesh 100 mm wide now), e.g. " + relief},
        {"{\"file\": \"@/flat.obj\", \"depth_mm\": 3}",
         "depth_mm: 3 - its size along Z, more than 0, up to 10000 (the mesh 0 mm high now), e.g. " + relief},
        {"{\"file\": \"@/box.obj\", \"rotate\": -3700}",
         "rotate: -3700 - degrees about Z, counter-clockwise, up to 3600 either way, e.g. " + place_part("\"rotate\": 90")},
        {"{\"file\": \"@/box.obj\", \"mirror\": \"z\"}",
         "mirror: 'z' - \"x\" (left-right) or \"y\" (front-back), e.g. " + place_part("\"mirror\": \"x\"")},
        {"{\"file\": \"@/box.obj\", \"center\": [1]}", "center: [x, y] - where its box's middle goes, e.g. " + relief},
        {"{\"file\": \"@/box.obj\", \"at\": [\"1\", 2]}", "at: [x, y] - where its box's lower left corner goes, e.g. " + relief},
        {"{\"file\": \"@/box.obj\", \"top\": [1]}",
         "top / bottom: a number - the Z its highest (lowest) point goes to, e.g. " + relief},
        {"{\"file\": \"@/box.obj\", \"at\": [99990, 0]}",
         "the mesh lands at (100090, 0, -20) mm - more than 100000 mm from the origin: its units, scale or width_mm, "
         "and center, at, top or bottom - e.g. " + relief},
        {"{\"file\": \"@/gone.stl\"}", files.spec("cannot open @/gone.stl - e.g. ") + relief},
    };
    for (const auto &c : cases) {
        PlaceImport p(files.spec(c.spec));
        EXPECT_FALSE(p.ok) << c.spec;
        EXPECT_EQ(p.err, c.err) << c.spec;
        // A refusal must leave no counts and no arrays behind, so the destructor has nothing to
        // free.
        EXPECT_TRUE(p.m.nv == 0 && p.m.nt == 0 && !p.m.vertices && !p.m.triangles) << c.spec;
    }
}
