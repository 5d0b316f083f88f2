// The features the generator cuts itself (chamfer, engrave, V-carve) and the surface of 3D work:
// meshes from the shape library with the job's holes capped, the tool as a 3D cutter, the rest
// tool, the holder's rings, hole tops on a surface and the inspection points of surfaces and
// V-carvings. Meshes are small boxes written here into a temporary shape library.

#include <cmath>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cam/cam_gen.h"
#include "cam/cam_gen_int.h"
#include "cam/cam_region.h"
#include "cam/cam_store.h"
#include "foundation/json.h"
#include "gen_run.h"
#include "on_each_cpu_set.h"
#include "prog/progstore.h"

namespace {

gen_params_t gin_params(const char *tool)
{
    gen_params_t p;
    gen_defaults(&p);
    snprintf(p.tool, sizeof p.tool, "%s", tool);
    return p;
}

bool gin_has(const gen_run_t &r, const std::string &part)
{
    return r.text.find(part) != std::string::npos;
}

// The lowest Z the program goes to in the work's frame.
double gin_lowest(const gen_run_t &r)
{
    double low = INFINITY;
    for (const std::string &l : r.lines) {
        size_t z = l.find('Z');
        if (l[0] == '(' || l.find("G53") != std::string::npos || z == std::string::npos) continue;
        low = std::fmin(low, std::stod(l.substr(z + 1)));
    }
    return low;
}

// A box mesh from (x0, y0, z0) to (x1, y1, z1), faces outward; the caller frees it.
void gin_box(cam_mesh_t *m, double x0, double y0, double z0, double x1, double y1, double z1)
{
    cam_mesh_init(m);
    m->nv = 8, m->nt = 12;
    m->vertices = (double *)malloc(sizeof(double) * 24);
    m->triangles = (int *)malloc(sizeof(int) * 36);
    for (int i = 0; i < 8; i++) {
        m->vertices[3 * i] = i & 1 ? x1 : x0;
        m->vertices[3 * i + 1] = i & 2 ? y1 : y0;
        m->vertices[3 * i + 2] = i & 4 ? z1 : z0;
    }
    const int t[36] = {0, 2, 1, 1, 2, 3, 4, 5, 6, 5, 7, 6, 0, 1, 4, 1, 5, 4,
                       2, 6, 3, 3, 6, 7, 0, 4, 2, 2, 4, 6, 1, 3, 5, 3, 7, 5};
    memcpy(m->triangles, t, sizeof t);
}

// A generator state for calling the helpers directly, with the job's tool taken in.
struct gin_state_t {
    gen_state_t *g;
    gen_params_t p;
    json_node *f = nullptr;
    char err[1200] = "";
    gen_op_t o;
    gin_state_t(const char *tool, const char *feature, const char *op)
    {
        p = gin_params(tool);
        g = (gen_state_t *)calloc(1, sizeof(gen_state_t));
        cam_tp_init(&g->tp);
        g->cut.safe_z = 5;
        EXPECT_EQ(use_tool(g, &p, mat_of("6061"), tool, 1, err, sizeof err), 1) << err;
        f = json_parse(feature, nullptr, 0);
        EXPECT_TRUE(f) << feature;
        o = {f, err, sizeof err, op, g};
    }
    ~gin_state_t()
    {
        json_free(f);
        json_free((json_node *)g->features);
        prog_free(g);
        free(g);
    }
};

}  // namespace

// A temporary program store with its shape library.
class CamGenInline : public ::testing::Test {
protected:
    std::string root;
    void SetUp() override
    {
        char tmpl[] = "/tmp/kr5_inline_XXXXXX";
        ASSERT_TRUE(mkdtemp(tmpl));
        root = tmpl;
        progstore_set_root(root.c_str());
        gen_import_roots();   // the library's meshes may be read
    }
    void TearDown() override
    {
        progstore_set_root(nullptr);
        std::filesystem::remove_all(root);
    }
    // Stores a box as the shape `name`; its version.
    int store_box(const char *name, double x0, double y0, double z0, double x1, double y1, double z1)
    {
        cam_mesh_t m;
        gin_box(&m, x0, y0, z0, x1, y1, z1);
        char err[600] = "", path[1200];
        bool same = false;
        int v = cam_store_save_mesh(name, &m, nullptr, nullptr, nullptr, &same, path, sizeof path, err, sizeof err);
        cam_mesh_free(&m);
        EXPECT_GT(v, 0) << err;
        return v;
    }
};

// The chamfer's depth from its width and the V-bit's angle, and its refusals.
TEST(CamGenInlineChamfer, DepthFromWidthAndTheRefusals)
{
    const char *rect = R"("shape":"rect","x0":10,"y0":10,"x1":40,"y1":30)";
    struct row_t {
        const char *tool;
        const char *keys;
        double depth;   // NaN: refused with the sentence
        const char *sentence;
    } rows[] = {
        {"v 10 60", R"("width":0.4)", 0.693, ""},
        {"v 6 90", R"("width":0.5)", 0.5, ""},
        {"v 10 60", R"("width":5.5)", NAN,
         "feature 1 (chamfer): chamfer: a width of 5.5 mm wants 9.53 mm deep - the 10 mm V-bit's cone is 8.66 mm "
         "high (a width up to 5.00 mm) - e.g. {\"op\": \"chamfer\", \"shape\": \"rect\", \"x0\": 0, \"y0\": 0, "
         "\"x1\": 60, \"y1\": 40, \"width\": 0.5} (a V-bit: its tip along the edges)"},
        {"v 6 90", R"("width":3.5)", NAN, "chamfer: a width of 3.5 mm wants 3.50 mm deep - the 6 mm V-bit's cone is 3.00 mm high (a width up to 3.00 mm)"},
        {"v 6 90", R"("width":0)", NAN, "chamfer: a width of 0 mm wants 0.00 mm deep"},
        {"v 6 90", R"("depth":1)", NAN, "chamfer wants width (a number)"},
        {"flat 6 n2", R"("width":0.5)", NAN,
         "chamfer wants a V-bit or a chamfer mill in the spindle (e.g. tool \"v 6 90\")"},
    };
    for (const row_t &row : rows) {
        gen_run_t r;
        gen_run(std::string(R"([{"op":"chamfer",)") + rect + "," + row.keys + "}]", gin_params(row.tool), &r);
        if (std::isnan(row.depth)) {
            EXPECT_NE(r.err.find(row.sentence), std::string::npos) << row.tool << " " << row.keys << "\n" << r.err;
            continue;
        }
        ASSERT_EQ(r.err, "") << row.keys;
        EXPECT_NEAR(gin_lowest(r), -row.depth, 0.0006) << row.keys;
        EXPECT_TRUE(gin_has(r, "its edges chamfered")) << r.text;
    }
}

// Over a faced top the chamfer starts at the faced depth and says so; its tip stays on the edges.
TEST(CamGenInlineChamfer, FromAFacedTopAlongTheEdges)
{
    gen_run_t faced;
    gen_params_t p = gin_params("flat 6 n2");
    p.tools[0] = {1, "v 6 90"}, p.tools[1] = {2, "flat 6 n2"};
    p.tool_count = 2;
    gen_run(R"([{"op":"face","x0":0,"y0":0,"x1":60,"y1":40,"depth":1},
                {"op":"chamfer","shape":"rect","x0":10,"y0":10,"x1":40,"y1":30,"width":0.5,"tool":1}])",
            p, &faced);
    ASSERT_EQ(faced.err, "");
    EXPECT_TRUE(gin_has(faced, "its edges chamfered 0.500 mm, from Z-1.000, the top faced before")) << faced.text;
    EXPECT_NEAR(gin_lowest(faced), -1.5, 1e-9);
    // After the tool change the tip stays on the rectangle's edges at the chamfer's floor.
    size_t k = 0;
    while (k < faced.lines.size() && faced.lines[k] != "T1 M6") k++;
    ASSERT_LT(k, faced.lines.size());
    double at[3] = {NAN, NAN, NAN};
    int on_floor = 0;
    for (; k < faced.lines.size(); k++) {
        const std::string &l = faced.lines[k];
        if (l[0] == '(' || l.find("G53") != std::string::npos) continue;
        for (int a = 0; a < 3; a++) {
            size_t i = l.find("XYZ"[a]);
            if (i != std::string::npos) at[a] = std::stod(l.substr(i + 1));
        }
        if (!(at[2] < -1.5 + 1e-9)) continue;
        bool edge = ((at[0] == 10 || at[0] == 40) && at[1] >= 10 && at[1] <= 30) ||
                    ((at[1] == 10 || at[1] == 30) && at[0] >= 10 && at[0] <= 40);
        EXPECT_TRUE(edge) << l;
        on_floor++;
    }
    EXPECT_GE(on_floor, 4);
}

// Engraving: the tools it takes, the faced top it notes, and the area it records.
TEST(CamGenInlineEngrave, ToolsAndAFacedTop)
{
    gen_run_t bad;
    gen_run(R"([{"op":"engrave","text":"KR","x":5,"y":5,"height":5,"depth":0.2}])", gin_params("drill 3"), &bad);
    EXPECT_NE(bad.err.find("engrave wants a V-bit or a small end mill"), std::string::npos) << bad.err;
    gen_params_t p = gin_params("flat 6 n2");
    p.tools[0] = {1, "v 6 90"}, p.tools[1] = {2, "flat 6 n2"};
    p.tool_count = 2;
    gen_run_t r;
    gen_run(R"([{"op":"face","x0":0,"y0":0,"x1":60,"y1":40,"depth":1},
                {"op":"engrave","text":"KR","x":10,"y":10,"height":8,"depth":0.3,"tool":1}])",
            p, &r);
    ASSERT_EQ(r.err, "");
    EXPECT_NE(std::string(r.info.notes).find("feature 2 (engrave) is 0.3 mm deep, but a face before it took the top "
                                             "there down to Z-1.000: it cuts nothing"),
              std::string::npos)
        << r.info.notes;
    EXPECT_NEAR(gin_lowest(r), -1, 1e-9);   // the face; the strokes stay at -0.3 in the air
    EXPECT_TRUE(gin_has(r, "G1 Z-0.3 F")) << r.text;
}

// Engraving on a stored mesh: the strokes follow its top at the depth, the clearance height must
// stand over it, and a stroke off the mesh is refused.
TEST_F(CamGenInline, EngravingUnderAStoredSurface)
{
    store_box("insert", 0, 0, -4, 60, 40, -1.5);
    store_box("riser", 0, 0, -4, 60, 40, 2);
    gen_run_t r;
    gen_run(R"([{"op":"engrave","text":"KR","x":10,"y":10,"height":8,"depth":0.2,"surface":"insert"}])",
            gin_params("v 6 90"), &r);
    ASSERT_EQ(r.err, "");
    EXPECT_TRUE(gin_has(r, "on insert v1, 0.2 mm deep under its surface")) << r.text;
    EXPECT_NEAR(gin_lowest(r), -1.7, 1e-9);
    const std::string example =
        "engrave: surface - a mesh from geometry_import to engrave on, e.g. {\"op\": \"engrave\", \"text\": \"KR\", "
        "\"x\": 0, \"y\": 0, \"height\": 5, \"depth\": 0.2, \"surface\": \"insert\"}";
    struct row_t {
        const char *features;
        double safe_z;
        const char *sentence;
    } rows[] = {
        {R"([{"op":"engrave","text":"KR","x":10,"y":10,"height":8,"depth":0.2,"surface":""}])", 5, example.c_str()},
        {R"([{"op":"engrave","text":"KR","x":70,"y":10,"height":8,"depth":0.2,"surface":"insert"}])", 5,
         "on insert v1: the surface is not under the stroke at X"},
        {R"([{"op":"engrave","text":"KR","x":10,"y":10,"height":8,"depth":0.2,"surface":"riser"}])", 2.5,
         "engrave: the blank's top is at Z2, the clearance height Z2.5 not over it - the work zero on the blank's "
         "top (setup_work_zero {\"corner\": \"front-left-top\"}), or safe_z over it, e.g. {\"safe_z\": 7, "
         "\"features\": [{\"op\": \"engrave\", \"geometry\": \"relief\"}]}"},
    };
    for (const row_t &row : rows) {
        gen_params_t p = gin_params("v 6 90");
        p.safe_z = row.safe_z;
        gen_run_t bad;
        gen_run(row.features, p, &bad);
        EXPECT_NE(bad.err.find(row.sentence), std::string::npos) << row.features << "\n" << bad.err;
    }
}

// V-carving: the V-bit and max_depth checks, and a region wider than the V reaches leaves a floor
// with its comment, note and inspection points.
TEST(CamGenInlineVcarve, DepthChecksAndTheFloorLeft)
{
    struct row_t {
        const char *tool;
        const char *keys;
        const char *sentence;
    } rows[] = {
        {"flat 3 n2", "", "vcarve wants a V-bit in the spindle (e.g. tool \"v 6 60\": 6 mm across, 60 degrees)"},
        {"v 6 90", R"(,"max_depth":3.2)",
         "vcarve: max_depth 3.2 mm - more than 0, and the 6 mm 90 degree V-bit's cone is 3.000 mm high (its sides "
         "cut no deeper)"},
        {"v 6 90", R"(,"max_depth":0)", "vcarve: max_depth 0 mm - more than 0"},
    };
    const char *bar = R"({"op":"vcarve","shape":"rect","x0":10,"y0":10,"x1":40,"y1":14)";
    for (const row_t &row : rows) {
        gen_run_t r;
        gen_run(std::string("[") + bar + row.keys + "}]", gin_params(row.tool), &r);
        EXPECT_NE(r.err.find(row.sentence), std::string::npos) << row.keys << "\n" << r.err;
    }
    // A 4 mm bar with the 90 degree bit: 2 mm deep along its middle, no floor.
    gen_run_t narrow;
    gen_run(std::string("[") + bar + "}]", gin_params("v 6 90"), &narrow);
    ASSERT_EQ(narrow.err, "");
    EXPECT_NEAR(gin_lowest(narrow), -2, 1e-3);
    EXPECT_TRUE(gin_has(narrow, "(vcarve X10..40 Y10..14 R0: the V-bit's tip along its middle lines")) << narrow.text;
    EXPECT_FALSE(gin_has(narrow, "a floor of"));
    // 10 mm wide, 1 mm at most: a floor 30 - 2 by 10 - 2 is left.
    gen_run_t wide;
    gen_run(R"([{"op":"vcarve","shape":"rect","x0":10,"y0":10,"x1":40,"y1":20,"max_depth":1}])", gin_params("v 6 90"),
            &wide);
    ASSERT_EQ(wide.err, "");
    EXPECT_TRUE(gin_has(wide, "(a floor of 224.0 mm2 is left 1.000 mm deep: an end mill's - pocket the shape with "
                              "offset -1.000 first)"))
        << wide.text;
    EXPECT_NE(std::string(wide.info.notes)
                  .find("vcarve X10..40 Y10..20 R0: wider than the V-bit reaches down, a floor of 224.0 mm2 is left "
                        "1.000 mm deep - clear it with an end mill first: pocket the same shape with \"offset\": "
                        "-1.000 and \"depth\": 1.000, then V-carve"),
              std::string::npos)
        << wide.info.notes;
    int v = 0, o = 0;
    for (int32_t i = 0; i < wide.info.probe_count; i++) {
        const gen_probe_t &q = wide.info.probes[i];
        if (q.kind == 'v') {
            v++;
            // On the flanks only: within the V's reach of the edge, at the V's depth there.
            EXPECT_LE(q.tol, 1 - 0.06 + 1e-6);
            EXPECT_NEAR(q.z, q.tol, 1e-5);
            EXPECT_NEAR(q.slope, 1, 1e-6);
        } else if (q.kind == 'o') {
            o++;
            bool outside = q.x < 10 - 0.05 || q.x > 40 + 0.05 || q.y < 10 - 0.05 || q.y > 20 + 0.05;
            EXPECT_TRUE(outside) << q.x << " " << q.y;
        }
    }
    EXPECT_GT(v, 10);
    EXPECT_GT(o, 10);
}

// The points of a V-carving: none in a groove too narrow to probe, but still the ring round it.
TEST(CamGenInlineVcarve, ProbesOfANarrowGroove)
{
    gin_state_t s("v 6 90", "{}", "vcarve");
    cam_paths_t region;
    cam_paths_init(&region);
    round_rect(cam_paths_add(&region), 10, 10, 30, 10.1, 0);
    vcarve_probes(s.g, &region, false, 1, 3);
    int v = 0, o = 0;
    for (int32_t i = 0; i < s.g->probe_count; i++) v += s.g->probes[i].kind == 'v', o += s.g->probes[i].kind == 'o';
    EXPECT_EQ(v, 0);
    EXPECT_GT(o, 0);
    EXPECT_GT(s.g->bands[0].n, 0);   // the region itself is the feature's band
    cam_paths_free(&region);
}

// The tool as a 3D cutter, the rest tool and the holder's rings.
TEST(CamGenInline3d, CutterRestToolAndRings)
{
    struct cutter_row_t {
        const char *tool;
        int kind;
        double radius;
        const char *sentence;
    } cutters[] = {
        {"ball 6 n2", CAM_CUT_BALL, 3, ""},
        {"bull 6 r1 n2", CAM_CUT_BULL, 3, ""},
        {"v 6 90", CAM_CUT_V, 3, ""},
        {"drill 5", -1, 0,
         "finish3d wants an end mill (flat, ball or bull nose) or a V-bit in the spindle - e.g. tool \"ball 3 n2 "
         "L20\" for finishing, \"flat 6 n2 L20\" for roughing"},
    };
    for (const cutter_row_t &row : cutters) {
        gin_state_t s(row.tool, "{}", "finish3d");
        cam_cutter_t c;
        if (row.kind < 0) {
            EXPECT_EQ(cutter_of(s.g, &s.o, &c), 0);
            EXPECT_STREQ(s.err, row.sentence);
            continue;
        }
        ASSERT_EQ(cutter_of(s.g, &s.o, &c), 1) << row.tool << ": " << s.err;
        EXPECT_EQ(c.kind, row.kind) << row.tool;
        EXPECT_EQ(c.radius, row.radius) << row.tool;
    }
    struct rest_row_t {
        const char *op;
        const char *feature;
        double radius;   // 0: refused
        const char *sentence;
    } rests[] = {
        {"rough3d", R"({"rest_from":"flat 10 n2"})", 5, ""},
        {"rough3d", R"({"rest_from":2})", 4, ""},
        {"rough3d", R"({"rest_from":"T2"})", 4, ""},
        {"finish3d", R"({"rest_from":"ball 3 n2"})", 0,
         "finish3d: rest_from ball 3 n2 - the larger tool that finished before this one (its spec, or its number in "
         "the tool table): this one goes only where that left material, e.g. {\"op\": \"finish3d\", \"geometry\": "
         "\"relief\", \"tool\": 3, \"rest_from\": \"ball 6 n2 L20\"}"},
        {"rough3d", R"({"rest_from":"drill 10"})", 0, "rough3d: rest_from drill 10 - the larger tool that roughed"},
        {"rough3d", R"({"rest_from":7})", 0, "rough3d: rest_from 7 - the larger tool"},
        {"rough3d", R"({"rest_from":[1]})", 0,
         "rough3d: rest_from (a spec) - the larger tool that roughed before this one (its spec, or its number in the "
         "tool table): this one goes only where that left material, e.g. {\"op\": \"rough3d\", \"geometry\": "
         "\"relief\", \"tool\": 4, \"rest_from\": 2}"},
    };
    for (const rest_row_t &row : rests) {
        gin_state_t s("flat 6 n2", row.feature, row.op);
        s.p.tools[0] = {2, "flat 8 n2"};
        s.p.tool_count = 1;
        cam_cutter_t c, rest;
        ASSERT_EQ(cutter_of(s.g, &s.o, &c), 1);
        int ok = rest_cutter(&s.p, &s.o, &c, &rest);
        if (row.radius > 0) {
            EXPECT_EQ(ok, 1) << row.feature << ": " << s.err;
            EXPECT_EQ(rest.radius, row.radius) << row.feature;
        } else {
            EXPECT_EQ(ok, 0) << row.feature;
            EXPECT_EQ(std::string(s.err).find(row.sentence), 0u) << s.err;
        }
    }
    // The default holder (rings over a 15.5 mm stick-out) under a tool sticking out 20.5: 5 higher.
    gin_state_t s("flat 6 n2 L20.5", "{}", "rough3d");
    cam_ring_t rings[7];
    int n = rings_of(s.g, &s.p, rings);
    ASSERT_EQ(n, 4);
    EXPECT_EQ(rings[0].radius, 9.5);
    EXPECT_EQ(rings[0].z, 20.5);
    EXPECT_EQ(rings[3].z, 55);
    // A reduced-shank tool adds its shank as a ring at its reach.
    gin_state_t t("flat 2 n2 s4 l6", "{}", "rough3d");
    n = rings_of(t.g, &t.p, rings);
    ASSERT_GE(n, 1);
    EXPECT_EQ(rings[n - 1].radius, 2);
    EXPECT_EQ(rings[n - 1].z, 6);
}

// A 3D feature's mesh: the geometry must be a stored mesh, and the job's holes are capped.
TEST_F(CamGenInline, MeshOfCapsTheJobsHoles)
{
    store_box("plate", 0, 0, -10, 60, 40, 0);
    gin_state_t s("ball 6 n2", R"({"op":"finish3d","geometry":"plate"})", "finish3d");
    s.g->features = json_parse(R"([{"op":"drill","points":[[30,20],[80,20]],"d":6,"depth":5},
                                   {"op":"finish3d","geometry":"plate"}])",
                               nullptr, 0);
    cam_mesh_t mesh;
    cam_dc_t dc;
    char label[200];
    ASSERT_EQ(mesh_of(s.g, &s.o, &s.p, &mesh, &dc, label), 1) << s.err;
    // The point off the plate is skipped: its drops miss the mesh.
    EXPECT_STREQ(label, "plate v1, 1 hole(s) of the job's capped");
    EXPECT_EQ(mesh.nt, 12 + 24);
    EXPECT_EQ(dc.count, 12 + 24);
    EXPECT_STREQ(s.g->surf_next, "plate");
    EXPECT_EQ(s.g->surf_next_v, 1);
    // The disc lies at the plate's top, 3.05 mm round the hole.
    double far = 0;
    for (int v = mesh.nv - 25; v < mesh.nv; v++) {
        EXPECT_NEAR(mesh.vertices[3 * v + 2], 0, 1e-9);
        far = std::fmax(far, std::hypot(mesh.vertices[3 * v] - 30, mesh.vertices[3 * v + 1] - 20));
    }
    EXPECT_NEAR(far, 3.05, 1e-9);
    cam_dc_free(&dc);
    cam_mesh_free(&mesh);
    gin_state_t cut("ball 6 n2", R"({"op":"finish3d","geometry":"plate","holes":"cut"})", "finish3d");
    cut.g->features = json_parse(R"([{"op":"drill","points":[[30,20]],"d":6,"depth":5}])", nullptr, 0);
    ASSERT_EQ(mesh_of(cut.g, &cut.o, &cut.p, &mesh, &dc, label), 1) << cut.err;
    EXPECT_STREQ(label, "plate v1");
    EXPECT_EQ(mesh.nt, 12);
    cam_dc_free(&dc);
    cam_mesh_free(&mesh);
    gin_state_t none("ball 6 n2", R"({"op":"rough3d","geometry":"relief"})", "rough3d");
    EXPECT_EQ(mesh_of(none.g, &none.o, &none.p, &mesh, &dc, label), 0);
    EXPECT_STREQ(none.err,
                 "rough3d: geometry - a mesh from geometry_import, e.g. {\"op\": \"rough3d\", \"geometry\": \"relief\"} "
                 "after geometry_import {\"name\": \"relief\", \"file\": \"C:/models/relief.stl\", \"top\": 0}");
}

// The surface a 3D feature leaves: hole tops on it, its lowest point, heights under a cutter and
// inspection points on it.
TEST_F(CamGenInline, TheSurfaceOfLaterFeatures)
{
    store_box("step", 0, 0, -10, 30, 40, -2);
    gin_state_t s("flat 6 n2", R"({"op":"rough3d","geometry":"step"})", "rough3d");
    cam_mesh_t mesh;
    cam_dc_t dc;
    char label[200];
    ASSERT_EQ(mesh_of(s.g, &s.o, &s.p, &mesh, &dc, label), 1) << s.err;
    EXPECT_EQ(hole_top(s.g, 15, 20, 2), 0);   // no surface set yet
    const double box[4] = {0, 0, 30, 40};
    surf_set(s.g, box, 0);
    s.g->feature_index = 1;
    EXPECT_NEAR(hole_top(s.g, 15, 20, 2), -2, 1e-9);
    EXPECT_EQ(hole_top(s.g, 45, 20, 2), 0);   // outside the surface's box
    EXPECT_TRUE(s.g->surf_loaded);
    surf_set(s.g, box, -0.3);                 // the same mesh stays loaded, with the offset
    EXPECT_TRUE(s.g->surf_loaded);
    EXPECT_NEAR(hole_top(s.g, 15, 20, 2), -2.3, 1e-9);
    const double wide[4] = {-10, -10, 40, 50};
    EXPECT_NEAR(surface_low(&dc, wide, 1), -2, 1e-9);   // misses off the mesh do not count
    cam_cutter_t ball;
    char why[200];
    ASSERT_EQ(cam_cutter(&ball, CAM_CUT_BALL, why, sizeof why, 4, 0, 0), 1);
    gen_rest_on_t user = {&dc, ball};
    EXPECT_NEAR(rest_on(&user, 15, 20), -2, 1e-9);
    EXPECT_TRUE(std::isnan(rest_on(&user, 50, 20)));
    // Points on the top only: the walls are too steep and off the mesh nothing lands.
    surface_probes(s.g, &dc, wide, nullptr, nullptr, 0, 0.01, 0.5, 10);
    int count = s.g->probe_count;
    ASSERT_GT(count, 50);
    for (int i = 0; i < count; i++) {
        const gen_probe_t &q = s.g->probes[i];
        EXPECT_EQ(q.kind, 's');
        EXPECT_NEAR(q.z, 2, 1e-6);
        EXPECT_EQ(q.slope, 0);
        EXPECT_NEAR(q.tol2, 0.01, 1e-7);
        EXPECT_TRUE(q.x > 0 && q.x < 30 && q.y > 0 && q.y < 40) << q.x << " " << q.y;
    }
    // Below z_max only, and none where the cutter stands higher than the tolerance.
    s.g->probe_count = 0;
    surface_probes(s.g, &dc, wide, nullptr, nullptr, 0, 0.01, 0.5, -3);
    EXPECT_EQ(s.g->probe_count, 0);
    cam_cutter_t big;
    ASSERT_EQ(cam_cutter(&big, CAM_CUT_FLAT, why, sizeof why, 20, 0, 0), 1);
    cam_ring_t ring = {30, 1};
    surface_probes(s.g, &dc, wide, &big, &ring, 1, 0.01, 0.5, 10);
    EXPECT_EQ(s.g->probe_count, count);   // the flat top: every point reached
    cam_dc_free(&dc);
    cam_mesh_free(&mesh);
}

// A program with a chamfer and an engraving is the same byte for byte on one processor and on all.
TEST(CamGenInlineChamfer, SameProgramOnOneProcessorAndOnAll)
{
    gen_params_t p = gin_params("v 6 90");
    const char *job = R"([{"op":"chamfer","shape":"rect","x0":5,"y0":5,"x1":55,"y1":35,"r":4,"width":0.8},
                          {"op":"engrave","text":"KR-5","x":10,"y":12,"height":8,"depth":0.3}])";
    gen_run_t first;
    gen_run(job, p, &first);
    ASSERT_EQ(first.err, "");
    on_one_and_all_processors([&] {
        gen_run_t again;
        gen_run(job, p, &again);
        EXPECT_EQ(again.text, first.text);
        EXPECT_EQ(again.info.probe_count, first.info.probe_count);
    });
}

// 3D finishing's figures from the tool and the keys, seen in the comments and in the tolerance of
// the surface points (the tolerance + the scallop, or nothing for a flat, + 0.02).
TEST_F(CamGenInline, FinishFiguresFromTheToolAndKeys)
{
    store_box("plate", 0, 0, -6, 20, 20, -1);
    struct row_t {
        const char *tool;
        const char *keys;
        const char *comment;
        double probe_tol;
    } rows[] = {
        {"ball 4 n2", "", "0 waterline runs 0.3995 mm apart, then", 0.04},
        {"flat 4 n2", "", "0 waterline runs 0.4 mm apart, then", 0.03},
        {"ball 6 n2", R"(,"stepover":0.8)", "passes 0.8 mm apart", 0.01 + (3 - std::sqrt(9 - 0.16)) + 0.02},
    };
    for (const row_t &row : rows) {
        gen_run_t r;
        gen_run(std::string(R"([{"op":"finish3d","geometry":"plate","area":[2,2,8,8])") + row.keys + "}]",
                gin_params(row.tool), &r);
        ASSERT_EQ(r.err, "") << row.tool;
        EXPECT_TRUE(gin_has(r, row.comment)) << row.tool << "\n" << r.text.substr(0, 1500);
        ASSERT_GT(r.info.probe_count, 0);
        EXPECT_EQ(r.info.probes[0].kind, 's');
        EXPECT_NEAR(r.info.probes[0].z, 1, 1e-6);
        EXPECT_NEAR(r.info.probes[0].tol2, row.probe_tol, 1e-4) << row.tool;
        // The tip on the plate's top.
        EXPECT_NEAR(gin_lowest(r), -1, 1e-3) << row.tool;
    }
}

// Semi-finishes before the finish, each over its area and with what it leaves, and the refusals.
TEST_F(CamGenInline, SemiFinishesThenTheFinishAndTheRefusals)
{
    store_box("plate", 0, 0, -6, 20, 20, -1);
    gen_run_t r;
    gen_run(R"([{"op":"finish3d","geometry":"plate","area":[2,2,8,8],"allowance":0.1,"strategy":"parallel",
                 "semi":{"allowances":[0.6,0.3],"area":[3,3,6,6]}}])",
            gin_params("ball 4 n2"), &r);
    ASSERT_EQ(r.err, "");
    size_t a = r.text.find("semi-finish 1 of 2, 0.60 mm left"), b = r.text.find("semi-finish 2 of 2, 0.30 mm left");
    size_t c = r.text.find("(plate v1: 0 waterline runs");
    ASSERT_NE(a, std::string::npos) << r.text.substr(0, 2000);
    ASSERT_NE(b, std::string::npos);
    ASSERT_NE(c, std::string::npos);
    EXPECT_LT(a, b);
    EXPECT_LT(b, c);
    EXPECT_NEAR(gin_lowest(r), -0.9, 1e-3);   // the finish leaves 0.1
    struct row_t {
        const char *tool;
        const char *keys;
        const char *sentence;
    } rows[] = {
        {"ball 4 n2", R"("strategy":"spiral")", "finish3d: strategy spiral (steep_shallow - the default -, parallel"},
        {"ball 4 n2", R"("scallop":2)", "scallop 2 mm (more than 0, 1 at most"},
        {"bull 4 r1 n2", R"("strategy":"pencil")", "finish3d: pencil wants a ball end mill"},
        {"ball 4 n2", R"("allowance":0.2,"strategy":"pencil")", "finish3d: allowance 0.2 mm - what a semi-finish"},
        {"ball 4 n2", R"("semi":{"allowances":[0.6,0.3],"area":[3,3,6,6],"areas":[[3,3,6,6]]})", "finish3d: semi - "},
        {"ball 4 n2", R"("semi":{"allowances":[0.3,0.298],"area":[3,3,6,6]})", "finish3d: semi - "},
        {"ball 4 n2", R"("semi":{"allowances":[0.3],"area":[30,30,36,36]})",
         "finish3d: semi's area X30..36 Y30..36 is outside this finish's (X2..8 Y2..8)"},
        {"drill 4", R"("angle":0)", "finish3d wants an end mill (flat, ball or bull nose) or a V-bit in the spindle"},
    };
    for (const row_t &row : rows) {
        gen_run_t bad;
        gen_run(std::string(R"([{"op":"finish3d","geometry":"plate","area":[2,2,8,8],)") + row.keys + "}]",
                gin_params(row.tool), &bad);
        EXPECT_NE(bad.err.find(row.sentence), std::string::npos) << row.keys << "\n" << bad.err;
    }
}

// 3D finishing's programs are the same byte for byte on one processor and on all: waterlines
// down a block's walls, steep and shallow over it and the plate, and pencil along its foot.
TEST_F(CamGenInline, FinishesTheSameOnOneProcessorAndOnAll)
{
    // A block standing on a plate: two boxes in one mesh.
    cam_mesh_t plate, block, both;
    gin_box(&plate, 0, 0, -10, 20, 20, -8), gin_box(&block, 6, 6, -8, 14, 14, -2);
    cam_mesh_init(&both);
    both.nv = 16, both.nt = 24;
    both.vertices = (double *)malloc(sizeof(double) * 48), both.triangles = (int *)malloc(sizeof(int) * 72);
    memcpy(both.vertices, plate.vertices, sizeof(double) * 24), memcpy(both.vertices + 24, block.vertices, sizeof(double) * 24);
    for (int i = 0; i < 36; i++) both.triangles[i] = plate.triangles[i], both.triangles[36 + i] = block.triangles[i] + 8;
    char err[600] = "", path[1200];
    bool same = false;
    EXPECT_GT(cam_store_save_mesh("block", &both, nullptr, nullptr, nullptr, &same, path, sizeof path, err, sizeof err), 0)
        << err;
    cam_mesh_free(&plate), cam_mesh_free(&block), cam_mesh_free(&both);
    gen_params_t p = gin_params("ball 2 n2");
    const char *job = R"([{"op":"finish3d","geometry":"block","area":[4,8,8,12],"strategy":"waterline","scallop":0.05},
                          {"op":"finish3d","geometry":"block","area":[4,8,8,12],"scallop":0.05},
                          {"op":"finish3d","geometry":"block","area":[4,8,8,12],"strategy":"pencil"}])";
    gen_run_t first;
    gen_run(job, p, &first);
    ASSERT_EQ(first.err, "");
    ASSERT_TRUE(gin_has(first, "waterline runs")) << first.text.substr(0, 1500);
    ASSERT_GT(first.lines.size(), 200u) << first.text;
    on_one_and_all_processors([&] {
        gen_run_t again;
        gen_run(job, p, &again);
        EXPECT_TRUE(again.text == first.text);
        EXPECT_EQ(again.info.probe_count, first.info.probe_count);
    });
}
