// The machine scene: the built-in design model and archive, fixture models from the in-memory
// writer, the refusals of broken input, and the archive's chains, loop and tool.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "foundation/builtin.h"
#include "glb_writer.h"
#include "view/scene.h"

namespace {

// Axes as the KR-5's, a service loop of two points per shape, no tool.
const char *const ARCHIVE = R"({"axes": [{"travel": [0, 200]}, {"travel": [0, 150]}, {"travel": [-80, 0]}],
  "viewer": {"service_loop": {"0.0": [[0, 0, 0], [0, 0, 10]], "40.0": [[0, 0, 0], [0, 0, 20]],
                              "80.0": [[0, 0, 0], [0, 0, 30]]}}})";

// Each instance loads one model and archive in its constructor and frees the scene in its
// destructor whatever the outcome, so a refused load is freed too; the refusal cases rely on that
// scene being left empty.
struct Loaded {
    bool ok;
    scene_t s;
    char err[300];
    // The archive defaults to ARCHIVE, which has three axes, a two-point service loop per shape
    // and no tool entry, so model tests need no archive of their own.
    Loaded(const std::string &glb, const std::string &archive = ARCHIVE)
    {
        // The model is binary and may hold zero bytes, so its length is passed along with its
        // data, while the archive goes in as a C string; err can hold up to 300 bytes.
        ok = scene_load(&s, glb.data(), glb.size(), archive.c_str(), err, sizeof err);
    }
    ~Loaded() { scene_free(&s); }
    // Sums the index counts over all parts. For example, two groups that each keep two triangles
    // give 2 × 6 = 12.
    int64_t indices() const
    {
        int64_t n = 0;
        for (int i = 0; i < s.n_parts; i++) n += s.parts[i].n_indices;
        return n;
    }
};

// Returns the bytes of a file built into the program, found by its path, or an empty string when
// builtin_find has no such file.
std::string builtin(const char *name)
{
    const builtin_file *f = builtin_find(name);
    return f ? std::string(f->begin, f->end) : std::string();
}

std::string kr5_glb() { return builtin("/out/web/kr5.glb"); }
std::string kr5_archive() { return builtin("/twin/machine/kr5.machine.json"); }

// A model whose root has one child of that name holding one mesh node (`mesh_node` is its JSON
// without "mesh"; the mesh is the writer's last).
std::string one_mesh(GlbWriter &w, const char *group, const std::string &mesh_node = "{")
{
    // The mesh taken is the writer's newest, so callers must add their mesh with w.mesh before
    // calling here.
    int mesh = (int)w.meshes.size() - 1;
    // Node 0 is the root with child 1, node 1 carries the group name with child 2, and node 2
    // holds the mesh. With the default "{" the last node becomes {"mesh":N}. A longer prefix such
    // as a TRS or matrix object gets a comma first, so "{\"scale\":[2,1,1]" becomes
    // {"scale":[2,1,1],"mesh":N}.
    w.nodes = {"{\"children\":[1]}", std::string("{\"name\":\"") + group + "\",\"children\":[2]}",
               mesh_node + (mesh_node.size() > 1 ? "," : "") + "\"mesh\":" + std::to_string(mesh) + "}"};
    return w.glb();
}

// Three points packed as x, y, z triples: the origin, 0.01 along X and 0.01 along Y.
const std::vector<float> TRI = {0, 0, 0, 0.01f, 0, 0, 0, 0.01f, 0};

// ctype is the glTF index component type: 5121 for unsigned byte, 5123 for unsigned short, 5125
// for unsigned int. A position stride of 12 packs three floats tightly, and an index stride of 0
// means packed indices.
std::string triangle_in(const char *group, int ctype = 5123, int pos_stride = 12, int idx_stride = 0)
{
    GlbWriter w;
    int pos = w.positions(TRI, pos_stride);
    int ix = w.indices({0, 1, 2}, ctype, idx_stride);
    w.mesh(GlbWriter::prim(pos, ix));
    return one_mesh(w, group);
}

// Two triangles sharing the edge from the origin along Y, the second turned by `fold` degrees.
std::string folded_pair(double fold)
{
    double a = fold * M_PI / 180;
    // The fourth point is (-0.01 cos a, 0, 0.01 sin a). At a fold of 0 it is (-0.01, 0, 0), in the
    // first triangle's plane. At 90 it is (0, 0, 0.01), standing upright over the shared edge from
    // point 0 to point 2.
    std::vector<float> p = {0, 0, 0, 0.01f, 0, 0, 0, 0.01f, 0, (float)(-0.01 * cos(a)), 0, (float)(0.01 * sin(a))};
    GlbWriter w;
    int pos = w.positions(p);
    // The triangles (0, 1, 2) and (0, 2, 3) share the edge from point 0 to point 2.
    int ix = w.indices({0, 1, 2, 0, 2, 3});
    w.mesh(GlbWriter::prim(pos, ix));
    return one_mesh(w, "fixed_frame");
}

}  // namespace

// ---- the built-in model -----------------------------------------------------------------------------

TEST(Scene, BuiltInModelLoadsWithItsPlaceholderTool)
{
    Loaded l(kr5_glb(), kr5_archive());
    ASSERT_TRUE(l.ok) << l.err;
    EXPECT_TRUE(l.s.tool_found);
    EXPECT_NEAR(l.s.tool_centre[0], 0, 1e-6);   // on the spindle axis
    EXPECT_NEAR(l.s.tool_centre[1], 0, 1e-6);
    EXPECT_NEAR(l.s.tool_tip, 0.059, 1e-6);     // the placeholder's lowest Z, tool h0 = 0
    EXPECT_DOUBLE_EQ(l.s.tool_length, 15.5);
    EXPECT_DOUBLE_EQ(l.s.tool_radius, 3.0);
    bool groups[SCENE_GROUPS] = {};
    int fasteners = 0;
    for (int i = 0; i < l.s.n_parts; i++) {
        // Each part's group is used as an index into an array of SCENE_GROUPS, so it must be below
        // that count. Groups 0 to 4 are those named by the top nodes (frame, Y_table, X_carriage,
        // Z_slide, control_box).
        groups[l.s.parts[i].group] = true;
        fasteners += l.s.parts[i].fastener;
    }
    for (int g = 0; g < 5; g++) EXPECT_TRUE(groups[g]) << "group " << g;
    EXPECT_GT(fasteners, 0);
    EXPECT_GT(l.s.edges, 0);
    // The model's root turns Z up into Y up: model Z becomes view Y.
    EXPECT_NEAR(l.s.root[1 * 4 + 2], 1, 1e-6);
    EXPECT_NEAR(l.s.root[2 * 4 + 1], -1, 1e-6);
}

TEST(Scene, PlaceholderIsDroppedFromTheParts)
{
    std::string archive = kr5_archive();
    size_t at = archive.find("\"id\": \"tool\"");
    ASSERT_NE(at, std::string::npos);
    std::string no_tool = archive;
    // The search text `"id": "tool"` and its replacement `"id": "bit" ` are both 12 characters,
    // the replacement padded with a space, so the archive keeps its length and stays valid JSON.
    no_tool.replace(at, 12, "\"id\": \"bit\" ");
    Loaded with(kr5_glb(), archive), without(kr5_glb(), no_tool);
    ASSERT_TRUE(with.ok && without.ok) << with.err << without.err;
    // Without a tool entry nothing is searched for and the placeholder stays a part of its own.
    EXPECT_FALSE(without.s.tool_found);
    // Length and radius read the same with no tool entry, so they do not come from that entry.
    EXPECT_DOUBLE_EQ(without.s.tool_length, 15.5);
    EXPECT_DOUBLE_EQ(without.s.tool_radius, 3.0);
    EXPECT_EQ(without.s.n_parts, with.s.n_parts + 1);
    EXPECT_GT(without.s.triangles, with.s.triangles);
}

TEST(Scene, BuiltInArchivePlacesTipChainsAndLoop)
{
    Loaded l(kr5_glb(), kr5_archive());
    ASSERT_TRUE(l.ok) << l.err;
    const double pos[3] = {150, 25, -40};
    float tip[3];
    scene_tip_on_table(&l.s, pos, tip);
    EXPECT_NEAR(tip[0], 0.05, 1e-6);
    EXPECT_NEAR(tip[1], -0.05, 1e-6);
    EXPECT_NEAR(tip[2], 0.099, 1e-6);
    float off[SCENE_GROUPS * 3];
    scene_offsets(&l.s, pos, off);
    // There are three floats per group for six groups. The fixed frame stays at zero, and the Z
    // slide's entry carries the X carriage's 0.05 together with 0.04 of its own.
    const float want[SCENE_GROUPS * 3] = {0, 0, 0, 0, 0.05f, 0, 0.05f, 0, 0, 0.05f, 0, 0.04f, 0, 0, 0, 0, 0, 0};
    for (int i = 0; i < SCENE_GROUPS * 3; i++) EXPECT_NEAR(off[i], want[i], 1e-6) << i;

    // The loop has three shapes, stored under the keys 0.0, 40.0 and 80.0. At 10 the blend is a
    // quarter of the way from shape 0 to shape 1, giving 0.75 × a + 0.25 × b. At 120, past the
    // last key, shape 2 is used exactly.
    int n = l.s.loop[0].n_vertices;
    ASSERT_GT(n, 0);
    std::vector<float> at10((size_t)n * 6), at120((size_t)n * 6);
    scene_loop_vertices(&l.s, at10.data(), 10);
    scene_loop_vertices(&l.s, at120.data(), 120);
    // Vertices are six floats each; only the first three are compared, and only every 37th vertex,
    // to keep the run short.
    for (int i = 0; i < n; i += 37)
        for (int k = 0; k < 3; k++) {
            const float *a = l.s.loop[0].vertices + i * 6, *b = l.s.loop[1].vertices + i * 6;
            EXPECT_NEAR(at10[(size_t)i * 6 + k], 0.75f * a[k] + 0.25f * b[k], 1e-6);
            EXPECT_EQ(at120[(size_t)i * 6 + k], l.s.loop[2].vertices[i * 6 + k]);
        }
    EXPECT_EQ(l.s.n_tubes, 3);
    EXPECT_EQ(l.s.chain_x.links, 20);
    EXPECT_EQ(l.s.chain_y.links, 24);
}

TEST(Scene, ChainBendsWhereItsLengthPutsIt)
{
    scene_chain_t c = {};
    // All lengths are in millimetres: R is the bend radius, L the chain length, fixed the fixed
    // end, and side and z the chain's placement.
    c.h = 22, c.w = 42, c.pitch = 20, c.R = 38, c.L = 400, c.fixed = 150, c.side = 204.5, c.z = 340;
    c.lift = 1, c.fill = 0.85, c.loop_sign = -1, c.links = 20, c.along_x = true;
    float m[20 * 16];
    // One 16-float matrix is written per link, and the count of links placed is returned. The
    // third argument, 150, puts the moving end where the fixed end is.
    ASSERT_EQ(scene_chain_links(&c, m, 150), 20);
    // L = lower run + πR + upper run. With both ends at 150 the two runs are equal: (400 − π·38) /
    // 2 = 140.31, so the bend starts at b = 150 − 140.31 = 9.69. z0 is (z + lift + h/2) in metres,
    // that is (340 + 1 + 11) / 1000.
    const double b = 9.69, lower = 140.31, z0 = (340 + 1 + 11) / 1000.0;
    for (int i = 0; i < 20; i++) {
        // Each link is placed at the middle of its pitch, s = (i + 0.5) · 20. The matrices are
        // row-major, so elements 3, 7 and 11 are the X, Y and Z translation in metres; X is scaled
        // back to millimetres.
        double s = (i + 0.5) * 20, p = m[i * 16 + 3] * 1000, z = m[i * 16 + 11];
        // Y is the side offset, 204.5 mm, for every link.
        EXPECT_NEAR(m[i * 16 + 7], 0.2045, 1e-6);
        if (s <= lower) {   // the lower run leaves the fixed end towards -X (D = -1)
            EXPECT_NEAR(p, 150 - s, 0.01) << i;
            EXPECT_NEAR(z, z0, 1e-6) << i;
        } else if (s <= lower + M_PI * 38) {
            // In the bend the chain turns through θ = (s − lower) / R, so its X is b − R sin θ.
            EXPECT_NEAR(p, b - 38 * sin((s - lower) / 38), 0.02) << i;
        } else {
            EXPECT_NEAR(p, b + (s - lower - M_PI * 38), 0.02) << i;
            // The upper run lies a full bend diameter higher: 2 × 38 mm = 0.076 m.
            EXPECT_NEAR(z, z0 + 0.076, 1e-6) << i;
        }
    }
    // The last link's centre is at s = 390; adding half a pitch, 10 mm, reaches s = 400, which
    // must land on the moving end at 150.
    EXPECT_NEAR(m[19 * 16 + 3] * 1000 + 10, 150, 0.02);   // s = 400 lands on the moving end

    // A pitch of 0 gives no links rather than a division by zero; links stop at 10,000.
    std::string pitchless = R"({"axes": [], "viewer": {"chains": {"x": {"L": 400, "pitch": 0}, "y": {"L": 1e9, "pitch": 1}},
      "service_loop": {"0.0": [[0, 0, 0], [0, 0, 1]], "40.0": [[0, 0, 0], [0, 0, 1]], "80.0": [[0, 0, 0], [0, 0, 1]]}}})";
    GlbWriter w;
    // A model of one bare root node, so only the archive's chains are under test.
    w.nodes = {"{}"};
    Loaded l(w.glb(), pitchless);
    ASSERT_TRUE(l.ok) << l.err;
    EXPECT_EQ(l.s.chain_x.links, 0);
    EXPECT_EQ(l.s.chain_y.links, 10000);
}

// ---- fixture models ---------------------------------------------------------------------------------

TEST(Scene, RootWithoutChildrenHasNoParts)
{
    GlbWriter w;
    // The rotation quaternion (x, y, z, w) is a quarter turn of −90° about X.
    w.nodes = {"{\"name\":\"KR-5\",\"translation\":[1,2,3],\"rotation\":[-0.70710678,0,0,0.70710678]}"};
    Loaded l(w.glb());
    ASSERT_TRUE(l.ok) << l.err;
    EXPECT_EQ(l.s.n_parts, 0);
    EXPECT_EQ(l.s.triangles, 0);
    // Matrices are read row by row, root[r*4+c], so root[3] is where the node's X translation of 1
    // would land.
    EXPECT_EQ(l.s.root[3], 0);   // the turn is kept, the translation is not
    EXPECT_NEAR(l.s.root[6], 1, 1e-6);
    EXPECT_EQ(l.s.loop[0].n_vertices, l.s.loop[2].n_vertices);
    // The centres are the midpoints of the ARCHIVE axis travels, (0+200)/2 and (0+150)/2; z_bottom
    // is the low end of the Z travel.
    EXPECT_DOUBLE_EQ(l.s.x_centre, 100);
    EXPECT_DOUBLE_EQ(l.s.y_centre, 75);
    EXPECT_DOUBLE_EQ(l.s.z_bottom, -80);
}

TEST(Scene, TopNodeNamesChooseTheGroup)
{
    const struct {
        const char *name;
        int group;
    } cases[] = {{"fixed_frame", 0}, {"frame", 0}, {"Y_table", 1}, {"X_carriage", 2}, {"Z_slide", 3},
                 {"control_box", 4}, {"z_slide", 0}};
    for (auto &c : cases) {
        Loaded l(triangle_in(c.name));
        ASSERT_TRUE(l.ok) << l.err;
        ASSERT_EQ(l.s.n_parts, 1) << c.name;
        EXPECT_EQ(l.s.parts[0].group, c.group) << c.name;
    }
}

TEST(Scene, IndexTypesAndStridesReadTheSameTriangle)
{
    const struct {
        int ctype, pos_stride, idx_stride;
    } cases[] = {{5121, 12, 0}, {5123, 12, 0}, {5125, 12, 0}, {5123, 20, 4}, {5121, 24, 3}, {5125, 16, 8}};
    for (auto &c : cases) {
        Loaded l(triangle_in("Y_table", c.ctype, c.pos_stride, c.idx_stride));
        ASSERT_TRUE(l.ok) << l.err;
        ASSERT_EQ(l.s.n_parts, 1);
        const scene_part_t &p = l.s.parts[0];
        ASSERT_EQ(p.n_vertices, 3);
        ASSERT_EQ(p.n_indices, 3);
        EXPECT_EQ(p.indices[1], 1u) << c.ctype;
        // With six floats per vertex, element 6 is point 1's X and element 13 is point 2's Y.
        EXPECT_NEAR(p.vertices[6], 0.01f, 1e-7) << c.ctype << " " << c.pos_stride;
        EXPECT_NEAR(p.vertices[13], 0.01f, 1e-7) << c.ctype << " " << c.pos_stride;
        EXPECT_EQ(p.vertices[5], 1.0f);   // no NORMAL: (0, 0, 1)
        EXPECT_EQ(l.s.triangles, 1);
    }
}

TEST(Scene, PrimitivesAndColoursMakeParts)
{
    // Primitives over one triangle's points, each with its own indices, material and mode.
    struct Prim {
        std::vector<uint32_t> ix;
        int material, mode;
    };
    // Both top nodes point at the same mesh, so every primitive is counted once under each group.
    auto build = [](const char *group_a, const char *group_b, std::vector<Prim> prims,
                    std::vector<std::vector<float>> colours) {
        GlbWriter w;
        int pos = w.positions(TRI);
        for (auto &c : colours) w.material(c[0], c[1], c[2]);
        std::string list;
        // Primitives are joined by commas into the mesh's list. Mode 1 is glTF lines, 4 is
        // triangles, and −1 leaves the mode out.
        for (auto &p : prims) list += (list.empty() ? "" : ",") + GlbWriter::prim(pos, w.indices(p.ix), p.material, p.mode);
        int mesh = w.mesh(list);
        w.nodes = {"{\"children\":[1,2]}",
                   std::string("{\"name\":\"") + group_a + "\",\"mesh\":" + std::to_string(mesh) + "}",
                   std::string("{\"name\":\"") + group_b + "\",\"mesh\":" + std::to_string(mesh) + "}"};
        return w.glb();
    };
    const struct {
        const char *what, *a, *b;
        std::vector<Prim> prims;
        std::vector<std::vector<float>> colours;
        int parts;
        int64_t indices;
    } cases[] = {
        {"lines add nothing", "frame", "frame", {{{0, 1, 2}, -1, 1}}, {}, 0, 0},
        {"7 indices add 6", "frame", "control_box", {{{0, 1, 2, 2, 1, 0, 1}, -1, 4}}, {}, 2, 12},
        {"colours rounding alike share a part", "frame", "frame",
         {{{0, 1, 2}, 0, -1}, {{0, 2, 1}, 1, -1}}, {{0.2f, 0.2f, 0.2f}, {0.2002f, 0.2f, 0.2f}}, 1, 12},
        {"distinct colours part", "frame", "frame",
         {{{0, 1, 2}, 0, -1}, {{0, 2, 1}, 1, -1}}, {{0.2f, 0.2f, 0.2f}, {0.21f, 0.2f, 0.2f}}, 2, 12},
        {"one colour in two groups", "Y_table", "X_carriage", {{{0, 1, 2}, 0, -1}}, {{0.2f, 0.2f, 0.2f}}, 2, 6},
    };
    for (auto &c : cases) {
        Loaded l(build(c.a, c.b, c.prims, c.colours));
        ASSERT_TRUE(l.ok) << c.what << ": " << l.err;
        EXPECT_EQ(l.s.n_parts, c.parts) << c.what;
        EXPECT_EQ(l.indices(), c.indices) << c.what;
    }
}

TEST(Scene, PartsTakeColourFinishAndDefaults)
{
    const struct {
        std::vector<float> rgb;   // empty: no material
        float r;
        int fastener;
        float metalness;
    } cases[] = {
        {{}, 0.8f, 0, 0.35f},
        {{0.0173891f, 0.0173891f, 0.01960665f}, 0.0173891f, 1, 0.15f},
        {{0.0183891f, 0.0183891f, 0.01960665f}, 0.0183891f, 1, 0.15f},   // 0.002 off
        {{0.0193891f, 0.0193891f, 0.01960665f}, 0.0193891f, 0, 0.15f},   // 0.004 off
    };
    for (auto &c : cases) {
        GlbWriter w;
        int pos = w.positions(TRI);
        int mat = c.rgb.empty() ? -1 : w.material(c.rgb[0], c.rgb[1], c.rgb[2]);
        w.mesh(GlbWriter::prim(pos, w.indices({0, 1, 2}), mat));
        Loaded l(one_mesh(w, "frame"));
        ASSERT_TRUE(l.ok) << l.err;
        ASSERT_EQ(l.s.n_parts, 1);
        EXPECT_FLOAT_EQ(l.s.parts[0].color[0], c.r);
        EXPECT_EQ(l.s.parts[0].fastener, c.fastener) << c.r;
        EXPECT_FLOAT_EQ(l.s.parts[0].metalness, c.metalness) << c.r;
    }
}

TEST(Scene, OutlinesFollowCreasesAndBorders)
{
    const struct {
        const char *what;
        std::string glb;
        int64_t lines;
    } cases[] = {
        {"a lone triangle", triangle_in("frame"), 3},
        {"coplanar neighbours: only the border", folded_pair(0), 4},
        {"folded by 30 degrees", folded_pair(30), 4},
        {"folded by 40 degrees: the shared edge too", folded_pair(40), 5},
        {"folded by 90 degrees", folded_pair(90), 5},
    };
    for (auto &c : cases) {
        Loaded l(c.glb);
        ASSERT_TRUE(l.ok) << l.err;
        EXPECT_EQ(l.s.edges, c.lines) << c.what;
        EXPECT_EQ(l.s.parts[0].n_edge_vertices, 2 * c.lines) << c.what;
    }
}

TEST(Scene, TrsNodeEqualsItsMatrix)
{
    // A quarter turn about Z, X stretched twice, moved by (0.1, 0.2, 0.3), under the Y table.
    std::string trs = R"({"translation":[0.1,0.2,0.3],"rotation":[0,0,0.70710678,0.70710678],"scale":[2,1,1])";
    // glTF matrices are column-major. The columns (0, 2, 0) and (−1, 0, 0) are the X stretch of 2
    // followed by the quarter turn, and the last column is the move.
    std::string mat = R"({"matrix":[0,2,0,0, -1,0,0,0, 0,0,1,0, 0.1,0.2,0.3,1])";
    GlbWriter a, b;
    // Both writers get the same triangle, with normal (1, 0, 0) at all three points.
    for (GlbWriter *w : {&a, &b}) w->mesh(GlbWriter::prim(w->positions(TRI), w->indices({0, 1, 2}), -1, -1, w->floats3({1, 0, 0, 1, 0, 0, 1, 0, 0})));
    Loaded la(one_mesh(a, "Y_table", trs)), lb(one_mesh(b, "Y_table", mat));
    ASSERT_TRUE(la.ok && lb.ok) << la.err << lb.err;
    const float *va = la.s.parts[0].vertices, *vb = lb.s.parts[0].vertices;
    for (int i = 0; i < 18; i++) EXPECT_NEAR(va[i], vb[i], 1e-6) << i;
    EXPECT_NEAR(va[6], 0.1f, 1e-6);    // (0.01, 0, 0) -> (0.1, 0.22, 0.3)
    EXPECT_NEAR(va[7], 0.22f, 1e-6);
    EXPECT_NEAR(va[8], 0.3f, 1e-6);
    EXPECT_NEAR(va[9], 0, 1e-6);       // normal (1, 0, 0) turned and made unit: (0, 1, 0)
    EXPECT_NEAR(va[10], 1, 1e-6);
}

TEST(Scene, ShortNormalsCountAsAbsent)
{
    GlbWriter w;
    int pos = w.positions(TRI);
    // Only two normals are given for three points, so NORMAL is ignored and every vertex gets the
    // default (0, 0, 1).
    w.mesh(GlbWriter::prim(pos, w.indices({0, 1, 2}), -1, -1, w.floats3({1, 0, 0, 1, 0, 0})));
    Loaded l(one_mesh(w, "frame"));
    ASSERT_TRUE(l.ok) << l.err;
    EXPECT_EQ(l.s.parts[0].vertices[3], 0);
    EXPECT_EQ(l.s.parts[0].vertices[5], 1);
}

// ---- refusals ---------------------------------------------------------------------------------------

TEST(Scene, BrokenModelsAreRefused)
{
    const std::string range = "the 3D model has a node or accessor out of range";
    std::string good = triangle_in("frame");
    std::string cut = good;
    uint32_t past = (uint32_t)good.size();
    // A GLB header is 12 bytes, and the JSON chunk's length follows at offset 12. Setting that
    // length to the whole file size makes the chunk run past the end.
    memcpy(&cut[12], &past, 4);
    std::string magic = good;
    magic[0] = 'x';

    GlbWriter far_index;
    far_index.mesh(GlbWriter::prim(far_index.positions(TRI), far_index.indices({0, 1, 3})));
    GlbWriter shorts;   // POSITION of u16 components
    // Eighteen zero bytes hold three VEC3 points of unsigned shorts (5123), where POSITION must be
    // floats.
    shorts.mesh(GlbWriter::prim(shorts.accessor(shorts.view(std::string(18, '\0')), 5123, "VEC3", 3), shorts.indices({0, 1, 2})));
    GlbWriter no_idx;
    no_idx.mesh(GlbWriter::prim(no_idx.positions(TRI), -1));
    GlbWriter past_bin;   // more points than the BIN chunk holds, its length declared long
    // The view holds 36 bytes, three float points, while the accessor claims 400. pack then
    // declares the BIN chunk 1 MiB long, so only the accessor's bounds against the real bytes can
    // catch it.
    past_bin.mesh(GlbWriter::prim(past_bin.accessor(past_bin.view(std::string(36, '\0')), 5126, "VEC3", 400),
                                  past_bin.indices({0, 1, 2})));
    // Called only to set the writer's nodes; the returned file is not used.
    one_mesh(past_bin, "frame");
    std::string past_bin_glb = GlbWriter::pack(past_bin.json(), past_bin.bin, 1 << 20);
    GlbWriter cycle;
    cycle.mesh(GlbWriter::prim(cycle.positions(TRI), cycle.indices({0, 1, 2})));
    // Node 2 lists node 1 as its child, closing the loop 1 → 2 → 1.
    cycle.nodes = {"{\"children\":[1]}", "{\"name\":\"Y_table\",\"children\":[2]}", "{\"mesh\":0,\"children\":[1]}"};
    GlbWriter shared;   // one node under two parents: the hierarchy must be a tree
    shared.mesh(GlbWriter::prim(shared.positions(TRI), shared.indices({0, 1, 2})));
    shared.nodes = {"{\"children\":[1,2]}", "{\"name\":\"Y_table\",\"children\":[3]}",
                    "{\"name\":\"X_carriage\",\"children\":[3]}", "{\"mesh\":0}"};
    GlbWriter flat;   // a group top that squashes everything flat
    flat.nodes = {"{\"children\":[1]}", "{\"name\":\"Y_table\",\"scale\":[1,1,0]}"};
    GlbWriter lost;
    // The root names child 7, but only two nodes exist.
    lost.nodes = {"{\"children\":[1,7]}", "{\"name\":\"Y_table\"}"};

    const struct {
        const char *what;
        std::string glb, err;
    } cases[] = {
        {"27 bytes", good.substr(0, 27), "the 3D model is not a GLB file"},
        {"other magic", magic, "the 3D model is not a GLB file"},
        {"JSON chunk past the end", cut, "the 3D model is cut short"},
        {"JSON chunk no JSON", GlbWriter::pack("{\"nodes\":[", ""), ""},
        {"child out of range", lost.glb(), range},
        {"group matrix not invertible", flat.glb(), range},
        {"POSITION not floats", one_mesh(shorts, "frame"), range},
        {"no indices", one_mesh(no_idx, "frame"), range},
        {"accessor past the BIN chunk", past_bin_glb, range},
        {"index past the points", one_mesh(far_index, "frame"), range},
        {"node cycle", cycle.glb(), range},
        {"node with two parents", shared.glb(), range},
    };
    for (auto &c : cases) {
        Loaded l(c.glb);
        EXPECT_FALSE(l.ok) << c.what;
        if (!c.err.empty()) EXPECT_EQ(std::string(l.err), c.err) << c.what;
        else EXPECT_NE(l.err[0], 0) << c.what;   // the JSON reader's own message
        // A failed load leaves an empty scene.
        EXPECT_EQ(l.s.n_parts, 0) << c.what;
        EXPECT_EQ(l.s.parts, nullptr) << c.what;
        EXPECT_EQ(l.s.loop[0].vertices, nullptr) << c.what;
    }
}

TEST(Scene, BrokenArchivesAreRefused)
{
    std::string model = triangle_in("frame");
    std::string unequal = ARCHIVE;
    // A third point makes shape 40.0 longer than the others; the error names the shape that breaks
    // the rule.
    unequal.replace(unequal.find("[[0, 0, 0], [0, 0, 20]]"), 23, "[[0, 0, 0], [0, 0, 20], [0, 5, 20]]");
    std::string missing = ARCHIVE;
    // The keys are matched as text, so "80" does not stand for "80.0".
    missing.replace(missing.find("\"80.0\""), 6, "\"80\"");
    std::string one_point = ARCHIVE;
    one_point.replace(one_point.find("[[0, 0, 0], [0, 0, 10]]"), 23, "[[0, 0, 0]]");
    const struct {
        const char *what;
        std::string archive, err;
    } cases[] = {
        {"no JSON", "{\"axes\": [", ""},
        {"a shape missing", missing, "machine archive: no service loop shape 80.0"},
        {"a shape of one point", one_point, "machine archive: no service loop shape 0.0"},
        {"shapes of unequal points", unequal, "machine archive: no service loop shape 40.0"},
    };
    for (auto &c : cases) {
        Loaded l(model, c.archive);
        EXPECT_FALSE(l.ok) << c.what;
        if (!c.err.empty()) EXPECT_EQ(std::string(l.err), c.err) << c.what;
        else EXPECT_NE(l.err[0], 0) << c.what;
        EXPECT_EQ(l.s.n_parts, 0) << c.what;
        EXPECT_EQ(l.s.parts, nullptr) << c.what;
    }
}

TEST(Scene, CableRoutesTakeGroupAndNeedTwoPoints)
{
    std::string archive = ARCHIVE;
    // The routes are spliced in just before "service_loop". Their order a, c, d is kept once b
    // (one point) and e are dropped, which gives the order of the tube checks below.
    archive.replace(archive.find("\"service_loop\""), 0,
                    R"("routes": {"a": [[0, 0, 0], [10, 0, 0]], "b": [[0, 0, 0]], "c": [[0, 0, 0], [0, 10, 0], [0, 10, 10]],
                                   "d": [[0, 0, 0], [0, 0, 5]], "e": [[0, 0, 0], [8e90, 0, 5], [0, 1, 0]]},
                       "route_groups": {"a": "x", "c": "xy", "d": "y"}, "cable_dia": {"a": 10}, )");
    Loaded l(triangle_in("frame"), archive);
    ASSERT_TRUE(l.ok) << l.err;
    ASSERT_EQ(l.s.n_tubes, 3);   // "b" has one point, "e" one out of all reach
    EXPECT_EQ(l.s.tubes[0].group, SCENE_X_CARRIAGE);
    EXPECT_EQ(l.s.tubes[1].group, SCENE_LOOSE);
    EXPECT_EQ(l.s.tubes[2].group, SCENE_Y_TABLE);
    // 32 segments of 8 sides; the ring's points lie the diameter's half from the centre line.
    EXPECT_EQ(l.s.tubes[0].n_vertices, 9 * 33);
    EXPECT_EQ(l.s.tubes[0].n_indices, 48 * 32);
    const float *v = l.s.tubes[0].vertices;
    // Route a runs along X from the origin, so the first ring's radius shows in Y and Z. Route d
    // runs along Z, so its ring shows in X and Y.
    EXPECT_NEAR(hypot(v[1], v[2]), 0.005, 1e-6);   // 10 mm along X
    EXPECT_NEAR(hypot(l.s.tubes[2].vertices[0], l.s.tubes[2].vertices[1]), 0.003, 1e-6);   // 6 mm default
}
