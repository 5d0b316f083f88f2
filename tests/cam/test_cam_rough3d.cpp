// 3D roughing: the feature's defaults and refusals, the layers and the flat faces between them,
// rest roughing after a larger cutter, cancellation, the same program on one processor and on
// all; and on the twin the roughing of a relief, its finishing by each strategy after roughing,
// an engraving on the finished surface and pencil along a filleted pocket. Meshes are boxes and
// height fields written here into a temporary shape library, and the relief OpenSCAD makes at
// build time.

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cam/cam_gen.h"
#include "cam/cam_gen_int.h"
#include "cam/cam_mesh.h"
#include "cam/cam_moves.h"
#include "cam/cam_store.h"
#include "cam_fail_alloc.h"
#include "cut_check.h"
#include "foundation/json.h"
#include "gen_run.h"
#include "on_each_cpu_set.h"
#include "prog/progstore.h"


// Whole reliefs generated and cut take minutes under the sanitizers: the optimised build runs
// those checks, the sanitizer build the smaller ones over the same code.
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define R3_SANITIZED 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define R3_SANITIZED 1
#endif
#ifdef R3_SANITIZED
#define R3_OPTIMISED_ONLY() GTEST_SKIP() << "run in the optimised build"
#else
#define R3_OPTIMISED_ONLY() (void)0
#endif

namespace {

gen_params_t r3_params(const char *tool)
{
    gen_params_t p;
    gen_defaults(&p);
    snprintf(p.tool, sizeof p.tool, "%s", tool);
    return p;
}

// Boxes {x0, y0, z0, x1, y1, z1} as one mesh, faces outward; the caller frees it.
void r3_boxes(cam_mesh_t *m, const std::vector<std::array<double, 6>> &boxes)
{
    cam_mesh_init(m);
    m->nv = 8 * (int)boxes.size(), m->nt = 12 * (int)boxes.size();
    m->vertices = (double *)malloc(sizeof(double) * 3 * m->nv);
    m->triangles = (int *)malloc(sizeof(int) * 3 * m->nt);
    const int t[36] = {0, 2, 1, 1, 2, 3, 4, 5, 6, 5, 7, 6, 0, 1, 4, 1, 5, 4,
                       2, 6, 3, 3, 6, 7, 0, 4, 2, 2, 4, 6, 1, 3, 5, 3, 7, 5};
    for (size_t b = 0; b < boxes.size(); b++) {
        const auto &x = boxes[b];
        for (int i = 0; i < 8; i++) {
            double *v = m->vertices + 3 * (8 * b + i);
            v[0] = i & 1 ? x[3] : x[0], v[1] = i & 2 ? x[4] : x[1], v[2] = i & 4 ? x[5] : x[2];
        }
        for (int k = 0; k < 36; k++) m->triangles[36 * b + k] = t[k] + 8 * (int)b;
    }
}

// The moves of a program: X, Y, Z after each line with a G0 or G1 motion (modal), and whether it fed.
struct r3_move_t {
    double x, y, z;
    bool feed;
};
std::vector<r3_move_t> r3_moves(const gen_run_t &r)
{
    std::vector<r3_move_t> out;
    double at[3] = {NAN, NAN, NAN};
    int g = 0;
    for (const std::string &l : r.lines) {
        if (l.empty() || l[0] == '(' || l.find("G53") != std::string::npos) continue;
        bool axis = false;
        for (size_t i = 0; i < l.size(); i++) {
            char c = l[i];
            if (i && l[i - 1] != ' ') continue;
            if (c == 'G') {
                double v = std::atof(l.c_str() + i + 1);
                if (v >= 0 && v <= 3 && v == (int)v) g = (int)v;
            }
            if (c == 'X' || c == 'Y' || c == 'Z') at[c - 'X'] = std::atof(l.c_str() + i + 1), axis = true;
        }
        if (axis) out.push_back({at[0], at[1], at[2], g != 0});
    }
    return out;
}

// Maxima (or minima) over discs of a grid: each row's sparse table answers a span in two looks,
// so a disc is one look per row it crosses.
std::vector<double> r3_disc(const std::vector<double> &in, int nx, int ny, double radius_nodes, bool max)
{
    auto pick = [max](double a, double b) { return max ? std::fmax(a, b) : std::fmin(a, b); };
    int levels = 1;
    while ((1 << levels) <= 2 * (int)radius_nodes + 1) levels++;
    std::vector<std::vector<double>> table(levels, in);
    for (int k = 1; k < levels; k++)
        for (int j = 0; j < ny; j++)
            for (int i = 0; i < nx; i++) {
                size_t at = (size_t)j * nx + i;
                int other = std::min(i + (1 << (k - 1)), nx - 1);
                table[k][at] = pick(table[k - 1][at], table[k - 1][(size_t)j * nx + other]);
            }
    int rn = (int)std::floor(radius_nodes);
    std::vector<double> out(in.size());
    for (int j = 0; j < ny; j++)
        for (int i = 0; i < nx; i++) {
            double v = max ? -INFINITY : INFINITY;
            for (int dj = -rn; dj <= rn; dj++) {
                int row = j + dj;
                if (row < 0 || row >= ny) continue;
                int half = (int)std::floor(std::sqrt(radius_nodes * radius_nodes - (double)dj * dj));
                int a = std::max(i - half, 0), b = std::min(i + half, nx - 1), k = 0;
                while ((2 << k) <= b - a + 1) k++;
                v = pick(v, pick(table[k][(size_t)row * nx + a], table[k][(size_t)row * nx + b - (1 << k) + 1]));
            }
            out[(size_t)j * nx + i] = v;
        }
    return out;
}

// The lowest a flat end mill of radius r may cut over a part of w x d (nothing around it, the
// blank's bottom at -h) and still leave `allowance` beside and over it: the part grown by the
// allowance sideways and up, opened by the tool's disc. A valley narrower than the tool keeps
// material the tool cannot reach; roughing is judged against what it can.
cut_design_t r3_reachable(const cut_design_t &part, double w, double d, double h, double r, double allowance)
{
    const double f = 0.1;
    int margin = (int)std::ceil((2 * r + allowance) / f) + 1;
    int nx = (int)std::lround(w / f) + 1 + 2 * margin, ny = (int)std::lround(d / f) + 1 + 2 * margin;
    std::vector<double> z((size_t)nx * ny, -h);
    for (int j = margin; j < ny - margin; j++)
        for (int i = margin; i < nx - margin; i++) z[(size_t)j * nx + i] = part((i - margin) * f, (j - margin) * f);
    std::vector<double> centre = r3_disc(z, nx, ny, (r + allowance) / f, true);
    for (double &v : centre) v += allowance;
    auto low = std::make_shared<std::vector<double>>(r3_disc(centre, nx, ny, r / f, false));
    return [low, nx, margin, f](double x, double y) {
        return (*low)[(size_t)(std::lround(y / f) + margin) * nx + std::lround(x / f) + margin];
    };
}

// The relief OpenSCAD makes from data/3d/relief.scad: its top over (x, y), its base at Z0.
double r3_relief(double x, double y)
{
    const double deg = M_PI / 180;
    return 9.5 + 2 * std::sin(x * 18 * deg) * std::cos(y * 18 * deg) + 1.5 * std::cos((x + y) * 6 * deg);
}

// The relief's STL read and moved by (dx, dy, dz) into the shape library as "relief"; "" when
// stored, else why not (no STL without OpenSCAD and admesh).
std::string r3_store_relief(double dx, double dy, double dz)
{
    std::string stl = std::string(KR5_3D_MESHES) + "/relief.stl", text;
    FILE *f = fopen(stl.c_str(), "rb");
    if (!f) return "no " + stl + " (OpenSCAD and admesh make it)";
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
    fclose(f);
    cam_mesh_t mesh;
    cam_mesh_init(&mesh);
    char err[800] = "", path[1200];
    if (cam_mesh_read(text.data(), text.size(), "stl", nullptr, &mesh, err, 1, sizeof err) != 1) return err;
    for (int i = 0; i < mesh.nv; i++)
        mesh.vertices[3 * i] += dx, mesh.vertices[3 * i + 1] += dy, mesh.vertices[3 * i + 2] += dz;
    bool same = false;
    int ok = cam_store_save_mesh("relief", &mesh, nullptr, nullptr, nullptr, &same, path, sizeof path, err, sizeof err);
    cam_mesh_free(&mesh);
    return ok > 0 ? "" : err;
}

// A figure of the twin's comparison with the design ("stock.part.<name>"), NaN when missing.
// A run on the twin that went through cleanly: no error or alarm line, collision, rapid or
// stopped cut, and no holder touching the work; what names the case in a failure.
void r3_clean(const cut_run_t &run, const std::string &what = "")
{
    EXPECT_EQ(run.errors, 0) << what << run.out;
    EXPECT_EQ(run.alarms, 0) << what;
    EXPECT_EQ(run.collisions, 0) << what;
    EXPECT_EQ(run.rapid_cuts, 0) << what;
    EXPECT_EQ(run.stopped_cuts, 0) << what;
    EXPECT_EQ(run.holder_hits, 0) << what;
}

double r3_part(const cut_run_t &run, const char *name)
{
    json_node *sum = json_parse(run.out.c_str(), nullptr, 0);
    double v = json_path_num(sum, (std::string("stock.part.") + name).c_str(), NAN);
    json_free(sum);
    return v;
}

// A height field z(x, y) over [x0, x1] x [y0, y1] on a grid of `step` as one closed mesh: walls
// down to `bottom` and a flat bottom, faces outward; the caller frees it.
void r3_height_mesh(cam_mesh_t *m, const std::function<double(double, double)> &z, double x0, double y0, double x1,
                    double y1, double step, double bottom)
{
    int n = (int)std::lround((x1 - x0) / step), k = (int)std::lround((y1 - y0) / step);
    cam_mesh_init(m);
    m->nv = 2 * (n + 1) * (k + 1);
    m->vertices = (double *)malloc(sizeof(double) * 3 * m->nv);
    auto top = [&](int i, int j) { return j * (n + 1) + i; };
    auto low = [&](int i, int j) { return (n + 1) * (k + 1) + j * (n + 1) + i; };
    for (int j = 0; j <= k; j++)
        for (int i = 0; i <= n; i++) {
            double x = x0 + i * step, y = y0 + j * step, *v = m->vertices + 3 * top(i, j), *w = m->vertices + 3 * low(i, j);
            v[0] = w[0] = x, v[1] = w[1] = y, v[2] = z(x, y), w[2] = bottom;
        }
    std::vector<int> t;
    auto quad = [&](int a, int b, int c, int d) { t.insert(t.end(), {a, b, c, a, c, d}); };
    for (int j = 0; j < k; j++)
        for (int i = 0; i < n; i++) {
            quad(top(i, j), top(i + 1, j), top(i + 1, j + 1), top(i, j + 1));
            quad(low(i, j), low(i, j + 1), low(i + 1, j + 1), low(i + 1, j));
        }
    for (int i = 0; i < n; i++) {
        quad(top(i, 0), low(i, 0), low(i + 1, 0), top(i + 1, 0));
        quad(top(i + 1, k), low(i + 1, k), low(i, k), top(i, k));
    }
    for (int j = 0; j < k; j++) {
        quad(top(0, j + 1), low(0, j + 1), low(0, j), top(0, j));
        quad(top(n, j), low(n, j), low(n, j + 1), top(n, j + 1));
    }
    m->nt = (int)t.size() / 3;
    m->triangles = (int *)malloc(sizeof(int) * t.size());
    memcpy(m->triangles, t.data(), sizeof(int) * t.size());
}
}  // namespace

// A temporary program store with its shape library.
class CamRough3d : public ::testing::Test {
protected:
    std::string root;
    void SetUp() override
    {
        char tmpl[] = "/tmp/kr5_rough3d_XXXXXX";
        ASSERT_TRUE(mkdtemp(tmpl));
        root = tmpl;
        progstore_set_root(root.c_str());
        gen_import_roots();
    }
    void TearDown() override
    {
        progstore_set_root(nullptr);
        std::filesystem::remove_all(root);
    }
    void store(const char *name, const std::vector<std::array<double, 6>> &boxes)
    {
        cam_mesh_t m;
        r3_boxes(&m, boxes);
        char err[600] = "", path[1200];
        bool same = false;
        EXPECT_GT(cam_store_save_mesh(name, &m, nullptr, nullptr, nullptr, &same, path, sizeof path, err, sizeof err), 0)
            << err;
        cam_mesh_free(&m);
    }
};

// A 6 mm flat end mill with no keys: 0.3 left, 0.6 beside the tool, layers of min(1.5, ap) and the
// feed raised by 1 / (2 sqrt(0.09)) up to the machine's most.
TEST_F(CamRough3d, DefaultsFromTheTool)
{
    store("plate", {{0, 0, -10, 20, 20, -6.6}});
    gen_params_t p = r3_params("flat 6 n2");
    gen_state_t *g = (gen_state_t *)calloc(1, sizeof(gen_state_t));
    cam_tp_init(&g->tp);
    char err[1200] = "";
    ASSERT_EQ(use_tool(g, &p, mat_of("6061"), "flat 6 n2", 1, err, sizeof err), 1) << err;
    g->cut.safe_z = 5;
    double feed0 = g->cut.feed, ap = g->cut.ap;
    json_node *f = json_parse(R"({"op":"rough3d","geometry":"plate","area":[2,2,18,18]})", nullptr, 0);
    gen_op_t o = {f, err, sizeof err, "rough3d", g};
    ASSERT_EQ(op_rough3d(g, &o, &p), 1) << err;
    double s = std::fmin(1.5, ap);
    int n = (int)std::ceil(6.3 / s);
    ASSERT_EQ(g->cut_count, 1);
    EXPECT_STREQ(g->cuts[0].strategy, "rough3d");
    EXPECT_NEAR(g->cuts[0].ae, 0.6, 1e-12);
    EXPECT_NEAR(g->cuts[0].ap, 6.3 / n, 1e-6);
    EXPECT_NEAR(g->cuts[0].feed, std::round(std::fmin(g->feed_max, feed0 * 6 / (2 * std::sqrt(5.4 * 0.6)))), 1e-9);
    EXPECT_EQ(g->leave_wall, 0.3);
    EXPECT_TRUE(g->surf_set);
    EXPECT_NEAR(g->surf_offset, 0.3 + 6.3 / n, 1e-6);
    json_free(f);
    prog_free(g);
    free(g);
}

// A terrace 2.3 under the top adds a layer at -2.0 (its Z + the allowance), unless a layer of the
// stepdown lies within 0.05 of it.
TEST_F(CamRough3d, FlatFacesAddLayers)
{
    store("terrace", {{0, 0, -10, 20, 20, -6}, {5, 5, -6, 15, 15, -2.3}});
    store("even", {{0, 0, -10, 20, 20, -4.3}, {5, 5, -4.3, 15, 15, -2.3}});
    struct row_t {
        const char *geometry;
        double stepdown;
        const char *comment;
    } rows[] = {
        {"terrace", 1.5, ": 5 layers from Z-1.425 down to Z-5.700, 0.3 mm left on the part"},
        {"even", 1.01, ": 4 layers from Z-1.000 down to Z-4.000, 0.3 mm left on the part"},
    };
    for (const row_t &row : rows) {
        gen_run_t r;
        char job[300];
        snprintf(job, sizeof job, R"([{"op":"rough3d","geometry":"%s","area":[0,0,20,20],"stepdown":%g}])",
                 row.geometry, row.stepdown);
        gen_run(job, r3_params("flat 6 n2"), &r);
        ASSERT_EQ(r.err, "") << row.geometry;
        EXPECT_NE(r.text.find(row.comment), std::string::npos) << r.text.substr(0, 800);
        // The terrace's layer is cut: moves at Z-2.
        bool at_terrace = false;
        for (const r3_move_t &m : r3_moves(r)) at_terrace = at_terrace || (m.feed && std::fabs(m.z + 2) < 1e-6);
        EXPECT_TRUE(at_terrace) << row.geometry;
    }
}

// Every sentence of the feature and the driver, byte for byte where the whole is fixed.
TEST_F(CamRough3d, Refusals)
{
    store("plate", {{0, 0, -10, 20, 20, -6.3}});
    store("high", {{0, 0, 1, 20, 20, 5}});
    store("deep", {{0, 0, -50, 20, 20, -40.3}});
    // A slot 7 wide between two walls: a 6 mm cutter's centre has 0.28 mm there.
    store("slot", {{0, 0, -10, 20, 20, -8}, {0, 0, -8, 20, 6.5, 0}, {0, 13.5, -8, 20, 20, 0}});
    struct row_t {
        const char *tool;
        const char *keys;
        const char *sentence;
    } rows[] = {
        {"ball 6 n2", "", "rough3d wants a flat or bull-nose end mill in the spindle (e.g. tool \"flat 6 n2 L20\")"},
        {"flat 6 n2", R"(,"allowance":6)",
         "rough3d: allowance 6 mm (0 to 5: what is left on the part for the finish, 0.3 if left out), ae 0.6 mm (2 to "
         "50 % of the tool: the walk's width, 10 % if left out)"},
        {"flat 6 n2", R"(,"ae":0.1)", "rough3d: allowance 0.3 mm (0 to 5"},
        {"flat 6 n2", R"(,"rest_from":"ball 10 n2")",
         "rough3d: rest_from - a flat or bull-nose end mill that roughed before (a ball's or a V-bit's is not a "
         "roughing), rest_allowance 0.3 mm (0 to 5: what it left on the part, this one's if left out), rest_stepdown "
         "2.5 mm (its layers' step, up to twice its diameter; a quarter of it if left out) - e.g. {\"op\": "
         "\"rough3d\", \"geometry\": \"relief\", \"tool\": 4, \"rest_from\": 2}"},
        {"flat 6 n2", R"(,"rest_from":"flat 10 n2","rest_stepdown":21)", "rest_stepdown 21 mm (its layers' step"},
        {"flat 6 n2", R"(,"rest_from":"flat 10 n2","rest_allowance":-1)", "rest_allowance -1 mm (0 to 5"},
        {"flat 6 n2", R"(,"stepdown":0.01)",
         "rough3d: stepdown 0.01 mm - each layer's depth, 0.05 at least and the tool's diameter twice at most, e.g. "
         "{\"op\": \"rough3d\", \"geometry\": \"relief\", \"stepdown\": "},
        {"flat 6 n2", R"(,"geometry":"deep","stepdown":0.2)",
         "rough3d: 200 layers of 0.2 mm from Z0 down to Z-40 - 150 at most: a deeper stepdown, e.g. {\"op\": "
         "\"rough3d\", \"geometry\": \"relief\", \"stepdown\": 0.3}"},
        {"flat 6 n2", R"(,"geometry":"high")",
         "rough3d: nothing to rough - the mesh (Z 1.00 to 5.00) is not under the blank's top Z0"},
        {"flat 6 n2", R"(,"geometry":"slot","area":[0,0,20,20],"stepdown":4)",
         "rough3d: the layer at Z-3.850 cannot be walked: adaptive: no room to enter the pocket by a helix"},
    };
    for (const row_t &row : rows) {
        gen_run_t r;
        std::string keys = row.keys;
        std::string job = std::string(R"([{"op":"rough3d")") + (keys.find("geometry") == std::string::npos
                                                                     ? R"(,"geometry":"plate")"
                                                                     : "") +
                          keys + "}]";
        gen_run(job, r3_params(row.tool), &r);
        EXPECT_NE(r.err.find(row.sentence), std::string::npos) << job << "\n" << r.err;
    }
    // The deep layer's sentence proposes layers no deeper than the radius.
    gen_run_t r;
    gen_run(R"([{"op":"rough3d","geometry":"slot","area":[0,0,20,20],"stepdown":4}])", r3_params("flat 6 n2"), &r);
    EXPECT_NE(r.err.find("where a short plunge is taken: e.g. {\"op\": \"rough3d\", \"geometry\": \"relief\", "
                         "\"stepdown\": 3.00}"),
              std::string::npos)
        << r.err;
    // The shank of a stepped tool would rub an area inside the blank; over the whole blank it does not.
    store("shankplate", {{0, 0, -10, 20, 20, -8}});
    gen_params_t p = r3_params("flat 2 n2 s4 l6 L10");
    p.blank = 1;
    p.blank_box[0] = 0, p.blank_box[1] = 0, p.blank_box[2] = 20, p.blank_box[3] = 20;
    p.blank_bottom = -20;
    gen_run_t inside, whole;
    gen_run(R"([{"op":"rough3d","geometry":"shankplate","stepdown":4,"ae":1,"area":[5,5,15,15]}])", p, &inside);
    EXPECT_NE(inside.err.find("rough3d: 7.7 mm deep in an area inside the blank, but the cutter reaches 6 mm below "
                              "its 4 mm shank - the shank would rub the walls the area leaves standing"),
              std::string::npos)
        << inside.err;
    gen_run(R"([{"op":"rough3d","geometry":"shankplate","stepdown":4,"ae":1}])", p, &whole);
    EXPECT_EQ(whole.err, "");
}

// The driver's own refusals: a grid too fine for the area, and a set cancel flag.
TEST_F(CamRough3d, DriverRefusesAGridTooLargeAndStopsWhenCancelled)
{
    cam_mesh_t m;
    r3_boxes(&m, {{0, 0, -10, 20, 20, -4}});
    cam_dc_t dc = {};
    char err[300] = "";
    ASSERT_EQ(cam_dc_build(&dc, &m, err, sizeof err, 0), 1) << err;
    cam_cut_t cut = {};
    cut.r = 3, cut.feed = 800, cut.plunge = 300, cut.feed_ramp = 300, cut.ap = 1.5, cut.safe_z = 5, cut.ramp_slope = 0.05;
    const double layers[2] = {-1.85, -3.7};
    cam_rough3d_t r = {};
    r.ae = 0.6, r.allowance = 0.3;
    const double area[4] = {0, 0, 20, 20};
    memcpy(r.area, area, sizeof area), memcpy(r.reach, area, sizeof area);
    r.layer_z = layers, r.layers = 2, r.floor = -11;
    cam_op_info_t info;
    r.cell = 1e-6;
    cam_tp_t tp;
    cam_tp_init(&tp);
    EXPECT_EQ(cam_op_rough3d(&tp, &cut, &dc, &r, "plate", &info, err, sizeof err), 0);
    EXPECT_STREQ(err, "rough3d: the area is too large for a grid of 0.000001 mm");
    r.cell = 0;
    std::atomic<int32_t> cancel(1);
    r.cancel = &cancel;
    EXPECT_EQ(cam_op_rough3d(&tp, &cut, &dc, &r, "plate", &info, err, sizeof err), 0);
    EXPECT_STREQ(err, "cancelled");
    cancel = 0;
    ASSERT_EQ(cam_op_rough3d(&tp, &cut, &dc, &r, "plate", &info, err, sizeof err), 1) << err;
    EXPECT_EQ(info.rings, 2u);
    EXPECT_GT(info.swept, 0);
    cam_tp_free(&tp);
    cam_dc_free(&dc);
    cam_mesh_free(&m);
}

// Rest roughing after a 10 mm cutter with its layers 2.5 apart: a 4 mm cutter cuts in the 6 mm
// slot the larger one could not enter, and nothing in the open part it cleared.
TEST_F(CamRough3d, RestCutsOnlyWhatTheLargerCutterLeft)
{
    store("slot", {{0, 0, -10, 40, 20, -5}, {20, 0, -5, 40, 7, 0}, {20, 13, -5, 40, 20, 0}});
    gen_params_t p = r3_params("flat 4 n2");
    gen_run_t rest, plain;
    gen_run(R"([{"op":"rough3d","geometry":"slot","area":[0,0,40,20],"rest_from":"flat 10 n2","rest_stepdown":2.5}])",
            p, &rest);
    ASSERT_EQ(rest.err, "");
    EXPECT_NE(rest.text.find("0.3 mm left on the part, adaptive 0.4 mm beside the tool - only what the larger cutter "
                             "before left [rest])"),
              std::string::npos);
    gen_run(R"([{"op":"rough3d","geometry":"slot","area":[0,0,40,20]}])", p, &plain);
    ASSERT_EQ(plain.err, "");
    int open_rest = 0, slot_rest = 0, open_plain = 0;
    for (const r3_move_t &m : r3_moves(rest)) {
        if (!m.feed || !(m.z < -0.5)) continue;
        open_rest += m.x < 12;
        slot_rest += m.x > 22 && m.y > 7 && m.y < 13;
    }
    for (const r3_move_t &m : r3_moves(plain)) open_plain += m.feed && m.z < -0.5 && m.x < 12;
    EXPECT_EQ(open_rest, 0);
    EXPECT_GT(slot_rest, 10);
    EXPECT_GT(open_plain, 10);
}

// A rest roughing after a 10 mm tool and a waterline finish with pencil: the same program byte for
// byte, and the same counts, on one processor and on all.
TEST_F(CamRough3d, TheSameOnOneProcessorAndOnAll)
{
    R3_OPTIMISED_ONLY();
    store("slot", {{0, 0, -10, 40, 20, -5}, {20, 0, -5, 40, 7, -1}, {20, 13, -5, 40, 20, -1}});
    gen_params_t p = r3_params("flat 4 n2");
    p.tools[0] = {1, "flat 4 n2"}, p.tools[1] = {2, "ball 2 n2"};
    p.tool_count = 2;
    const char *job = R"([{"op":"rough3d","geometry":"slot","area":[16,3,28,17],"rest_from":"flat 10 n2","tool":1},
                          {"op":"finish3d","geometry":"slot","area":[19,6,25,14],"strategy":"waterline","scallop":0.1,
                           "tool":2},
                          {"op":"finish3d","geometry":"slot","area":[19,6,25,14],"strategy":"pencil","tool":2}])";
    gen_run_t first;
    gen_run(job, p, &first);
    ASSERT_EQ(first.err, "");
    ASSERT_GT(first.lines.size(), 200u);
    on_one_and_all_processors([&] {
        gen_run_t again;
        gen_run(job, p, &again);
        EXPECT_TRUE(again.text == first.text);
        EXPECT_EQ(again.info.probe_count, first.info.probe_count);
        EXPECT_EQ(again.info.feat_total, first.info.feat_total);
    });
}

// The relief OpenSCAD made, its base 20 under the blank's top in a 60 x 40 x 20 blank, roughed with
// a 6 mm flat end mill: nothing cut into the relief raised by the allowance, no collision, rapid
// or stopped cut, and no more than a layer's step (+ 0.05) left wherever the tool can reach.
TEST(CamRough3dCut, ReliefRoughedOnTheTwin)
{
    char root[] = "/tmp/kr5_rough3d_cut_XXXXXX";
    ASSERT_TRUE(mkdtemp(root));
    progstore_set_root(root);
    gen_import_roots();
    std::string why = r3_store_relief(0, 0, -20);
    gen_params_t p = r3_params("flat 6 n2 L25");
    p.blank = 1;
    p.blank_box[0] = 0, p.blank_box[1] = 0, p.blank_box[2] = 60, p.blank_box[3] = 40;
    p.blank_bottom = -20;
    gen_run_t r;
    // Wide walks in layers of the radius keep the run short on the twin; the centre may go past the
    // blank's sides by the radius, to reach the relief's edges from outside.
    if (why.empty())
        gen_run(R"([{"op":"rough3d","geometry":"relief","ae":2.4,"stepdown":3,"area":[-3,-3,63,43]}])", p, &r);
    progstore_set_root(nullptr);
    std::filesystem::remove_all(root);
    if (why.rfind("no ", 0) == 0) GTEST_SKIP() << why;
    ASSERT_EQ(why, "");
    ASSERT_EQ(r.err, "");
    cut_setup_t setup;
    setup.w = 60, setup.d = 40, setup.h = 20;
    setup.cell = 0.2;
    setup.tool = "flat 6 n2 L25";
    auto relief = [](double x, double y) { return r3_relief(x, y) - 20; };
    // Judged against what a 6 mm flat end mill can reach of the relief grown by the allowance: a
    // hollow narrower than the tool keeps what no flat end reaches, however thin the layers. That
    // surface stands on or over the relief raised by the allowance, so nothing cut into it is
    // nothing cut into the raised relief either.
    cut_run_t run = cut_run(setup, r3_reachable(relief, 60, 40, 20, 3, 0.3), r.text);
    ASSERT_EQ(run.code, 0) << run.err;
    r3_clean(run);
    EXPECT_EQ(run.over, 0) << run.out;
    EXPECT_LE(r3_part(run, "max_under_mm"), 3 + 0.05) << run.out;
    EXPECT_EQ(run.lint, "");
}

// Part of the relief in a 12 x 8 x 20 blank (small enough for the twin to cut in seconds), roughed
// with a 6 mm flat end mill and finished with a 6 mm ball in a two-tool job, once for each row of
// the finish's keys: the finished surface lies within the scallop and the tolerance of the relief,
// nothing cut into it, no collision, rapid or stopped cut.
static void r3_rough_then_finish(const std::vector<const char *> &finishes)
{
    char root[] = "/tmp/kr5_finish3d_cut_XXXXXX";
    ASSERT_TRUE(mkdtemp(root));
    progstore_set_root(root);
    gen_import_roots();
    // The blank stands over X20..32 Y13..21 of the relief; the relief goes on round it.
    std::string why = r3_store_relief(-20, -13, -20);
    if (why.rfind("no ", 0) == 0) {
        progstore_set_root(nullptr);
        std::filesystem::remove_all(root);
        GTEST_SKIP() << why;
    }
    ASSERT_EQ(why, "");
    gen_params_t p = r3_params("flat 6 n2 L25");
    p.tools[0] = {1, "flat 6 n2 L25"}, p.tools[1] = {2, "ball 6 n2 L25"};
    p.tool_count = 2;
    p.blank = 1;
    p.blank_box[0] = 0, p.blank_box[1] = 0, p.blank_box[2] = 12, p.blank_box[3] = 8;
    p.blank_bottom = -20;
    cut_setup_t setup;
    setup.w = 12, setup.d = 8, setup.h = 20;
    setup.cell = 0.2;
    setup.tool = "flat 6 n2 L25";
    setup.tools = {{1, "flat 6 n2 L25"}, {2, "ball 6 n2 L25"}};
    auto relief = [](double x, double y) { return r3_relief(x + 20, y + 13) - 20; };
    for (const char *keys : finishes) {
        // Both tools' centres go past the blank's sides, to take its edges from outside.
        std::string job =
            std::string(R"([{"op":"rough3d","geometry":"relief","tool":1,"ae":2.4,"stepdown":3,"area":[-3,-3,15,11]},)") +
            R"({"op":"finish3d","geometry":"relief","tool":2,"scallop":0.02,"area":[-3,-3,15,11])" + keys + "}]";
        gen_run_t r;
        gen_run(job, p, &r);
        ASSERT_EQ(r.err, "") << job;
        cut_run_t run = cut_run(setup, relief, r.text);
        ASSERT_EQ(run.code, 0) << run.err;
        r3_clean(run, keys);
        EXPECT_LE(r3_part(run, "max_over_mm"), 0.03) << keys << run.out;
        // The scallop, the tolerance and 0.02.
        EXPECT_LE(r3_part(run, "rms_mm"), 0.02 + 0.01 + 0.02) << keys << run.out;
        EXPECT_LE(r3_part(run, "max_under_mm"), 0.1) << keys << run.out;
        EXPECT_EQ(run.lint, "") << keys;
    }
    progstore_set_root(nullptr);
    std::filesystem::remove_all(root);
}

// Steep and shallow (the default), then parallel passes.
TEST(CamRough3dCut, ReliefRoughedThenFinished)
{
    R3_OPTIMISED_ONLY();
    r3_rough_then_finish({"", R"(,"strategy":"parallel")"});
}

// Waterlines alone, and the default after a semi-finish that left 0.2.
TEST(CamRough3dCut, ReliefFinishedByWaterlinesAndAfterASemiFinish)
{
    R3_OPTIMISED_ONLY();
    r3_rough_then_finish({R"(,"strategy":"waterline")", R"(,"semi":{"allowances":[0.2],"area":[-3,-3,15,11]})"});
}

// A rectangle engraved 0.2 deep with a 90 degree V-bit on the relief finished as above, a
// three-tool job: the groove follows the finished surface, nothing cut deeper than its V under the
// surface, no collision, rapid or stopped cut.
TEST(CamRough3dCut, EngravedOnTheFinishedRelief)
{
    R3_OPTIMISED_ONLY();
    char root[] = "/tmp/kr5_engrave3d_cut_XXXXXX";
    ASSERT_TRUE(mkdtemp(root));
    progstore_set_root(root);
    gen_import_roots();
    std::string why = r3_store_relief(-20, -13, -20);
    gen_params_t p = r3_params("flat 6 n2 L25");
    p.tools[0] = {1, "flat 6 n2 L25"}, p.tools[1] = {2, "ball 6 n2 L25"}, p.tools[2] = {3, "v 6 90 L25"};
    p.tool_count = 3;
    p.blank = 1;
    p.blank_box[0] = 0, p.blank_box[1] = 0, p.blank_box[2] = 12, p.blank_box[3] = 8;
    p.blank_bottom = -20;
    gen_run_t r;
    if (why.empty())
        gen_run(R"([{"op":"rough3d","geometry":"relief","tool":1,"ae":2.4,"stepdown":3,"area":[-3,-3,15,11]},
                    {"op":"finish3d","geometry":"relief","tool":2,"scallop":0.02,"area":[-3,-3,15,11]},
                    {"op":"engrave","svg_path":"M 3.1 2.1 L 8.9 2.1 L 8.9 5.9 L 3.1 5.9 Z","depth":0.2,"surface":"relief","tool":3}])",
                p, &r);
    progstore_set_root(nullptr);
    std::filesystem::remove_all(root);
    if (why.rfind("no ", 0) == 0) GTEST_SKIP() << why;
    ASSERT_EQ(why, "");
    ASSERT_EQ(r.err, "");
    EXPECT_NE(r.text.find("0.2 mm deep under its surface"), std::string::npos) << r.text.substr(0, 3000);
    cut_setup_t setup;
    setup.w = 12, setup.d = 8, setup.h = 20;
    setup.cell = 0.2;
    setup.tool = "flat 6 n2 L25";
    setup.tools = {{1, "flat 6 n2 L25"}, {2, "ball 6 n2 L25"}, {3, "v 6 90 L25"}};
    // The relief, less the V: at a distance d from the rectangle's nearest point, 0.2 - d under
    // the surface there.
    auto design = [](double x, double y) {
        double px = std::clamp(x, 3.1, 8.9), py = std::clamp(y, 2.1, 5.9);
        if (px > 3.1 && px < 8.9 && py > 2.1 && py < 5.9) {
            double to[4] = {x - 3.1, 8.9 - x, y - 2.1, 5.9 - y};
            int k = (int)(std::min_element(to, to + 4) - to);
            px = k == 0 ? 3.1 : k == 1 ? 8.9 : px, py = k == 2 ? 2.1 : k == 3 ? 5.9 : py;
        }
        double d = std::hypot(x - px, y - py), surface = r3_relief(x + 20, y + 13) - 20;
        return std::fmin(surface, r3_relief(px + 20, py + 13) - 20 - 0.2 + d);
    };
    cut_run_t run = cut_run(setup, design, r.text);
    ASSERT_EQ(run.code, 0) << run.err;
    r3_clean(run);
    EXPECT_EQ(run.over, 0) << run.out;
    EXPECT_LE(r3_part(run, "max_under_mm"), 0.1) << run.out;
    // The groove is there (its sides are walls to the twin, not measured as surface): the V-bit's
    // feed moves along the rectangle go 0.2 under the surface, as deep there as the tolerance.
    gen_run_t v;
    auto t3 = std::find_if(r.lines.begin(), r.lines.end(), [](const std::string &l) { return l.rfind("T3", 0) == 0; });
    ASSERT_NE(t3, r.lines.end());
    v.lines.assign(t3, r.lines.end());
    double deepest = 0;
    int on = 0;
    for (const r3_move_t &m : r3_moves(v)) {
        if (!m.feed || !(std::fabs(m.x - 3.1) < 1e-3 || std::fabs(m.x - 8.9) < 1e-3 || std::fabs(m.y - 2.1) < 1e-3 ||
                         std::fabs(m.y - 5.9) < 1e-3))
            continue;
        on++;
        deepest = std::fmax(deepest, r3_relief(m.x + 20, m.y + 13) - 20 - m.z);
    }
    EXPECT_GT(on, 4);
    EXPECT_NEAR(deepest, 0.2, 0.02);
    EXPECT_EQ(run.lint, "");
}

// A pocket with a 0.5 mm fillet round its floor, roughed with a 2 mm flat end mill and its crease
// then taken by pencil with a 2 mm ball: both run clean on the twin, nothing cut into the pocket's
// design, and the pencil runs along the fillet round the floor.
TEST(CamRough3dCut, PencilAlongAFilletedPocket)
{
    R3_OPTIMISED_ONLY();
    // Z0 round a 10 x 8 pocket 3 deep; its floor rises into the walls on a 0.5 radius.
    auto design = [](double x, double y) {
        double t = std::fmin(std::fmin(x - 5, 15 - x), std::fmin(y - 4, 12 - y));
        if (t < 0) return 0.0;
        if (t >= 0.5) return -3.0;
        return -3 + 0.5 - std::sqrt(0.25 - (0.5 - t) * (0.5 - t));
    };
    cam_mesh_t m;
    r3_height_mesh(&m, design, 0, 0, 20, 16, 0.05, -6);
    char root[] = "/tmp/kr5_pencil_cut_XXXXXX";
    ASSERT_TRUE(mkdtemp(root));
    progstore_set_root(root);
    gen_import_roots();
    char err[600] = "", path[1200];
    bool same = false;
    int stored = cam_store_save_mesh("pocket", &m, nullptr, nullptr, nullptr, &same, path, sizeof path, err, sizeof err);
    cam_mesh_free(&m);
    gen_params_t p = r3_params("flat 2 n2 L15");
    p.tools[0] = {1, "flat 2 n2 L15"}, p.tools[1] = {2, "ball 2 n2 L15"};
    p.tool_count = 2;
    p.blank = 1;
    p.blank_box[0] = 0, p.blank_box[1] = 0, p.blank_box[2] = 20, p.blank_box[3] = 16;
    p.blank_bottom = -6;
    gen_run_t r;
    if (stored > 0)
        gen_run(R"([{"op":"rough3d","geometry":"pocket","tool":1,"allowance":0,"ae":0.8,"stepdown":1,"area":[4,3,16,13]},
                    {"op":"finish3d","geometry":"pocket","tool":2,"strategy":"pencil","area":[4,3,16,13]}])",
                p, &r);
    progstore_set_root(nullptr);
    std::filesystem::remove_all(root);
    ASSERT_GT(stored, 0) << err;
    ASSERT_EQ(r.err, "");
    EXPECT_EQ(r.text.find("pencil - 0 runs"), std::string::npos) << r.text.substr(0, 3000);
    cut_setup_t setup;
    setup.w = 20, setup.d = 16, setup.h = 6;
    setup.cell = 0.1;
    setup.tool = "flat 2 n2 L15";
    setup.tools = {{1, "flat 2 n2 L15"}, {2, "ball 2 n2 L15"}};
    cut_run_t run = cut_run(setup, design, r.text);
    ASSERT_EQ(run.code, 0) << run.err;
    r3_clean(run);
    EXPECT_EQ(run.over, 0) << run.out;
    EXPECT_EQ(run.lint, "");
    // The ball's feed moves after its tool change ride the crease: its centre 1 from the floor's
    // plane at most a little over the fillet, near the walls.
    gen_run_t ball;
    auto t2 = std::find_if(r.lines.begin(), r.lines.end(), [](const std::string &l) { return l.rfind("T2", 0) == 0; });
    ASSERT_NE(t2, r.lines.end());
    ball.lines.assign(t2, r.lines.end());
    int along = 0;
    for (const r3_move_t &mv : r3_moves(ball)) {
        if (!mv.feed || !(mv.z < -2)) continue;
        double t = std::fmin(std::fmin(mv.x - 5, 15 - mv.x), std::fmin(mv.y - 4, 12 - mv.y));
        along += t > 0.5 && t < 1.5;
    }
    EXPECT_GT(along, 8);
}

// An allocation failing anywhere in the driver: refused with a sentence (never "cancelled" and
// never success with a broken toolpath), and everything it built freed (LeakSanitizer checks).
TEST(CamRough3dOom, AFailedAllocationIsRefusedWithASentence)
{
    cam_mesh_t m;
    r3_boxes(&m, {{0, 0, -10, 20, 20, -4}, {6, 6, -4, 14, 14, -1}});
    cam_dc_t dc = {};
    char err[400] = "";
    ASSERT_EQ(cam_dc_build(&dc, &m, err, sizeof err, 0), 1) << err;
    cam_cut_t cut = {};
    cut.r = 2, cut.feed = 800, cut.plunge = 300, cut.feed_ramp = 300, cut.ap = 1.5, cut.safe_z = 5, cut.ramp_slope = 0.05;
    const double layers[2] = {-1.85, -3.7}, area[4] = {0, 0, 20, 20};
    cam_cutter_t rest;
    ASSERT_EQ(cam_cutter(&rest, CAM_CUT_FLAT, err, sizeof err, 8, 0, 0), 1);
    for (int with_rest = 0; with_rest < 2; with_rest++) {
        cam_rough3d_t r = {};
        r.ae = 0.4, r.allowance = 0.3;
        memcpy(r.area, area, sizeof area), memcpy(r.reach, area, sizeof area);
        r.layer_z = layers, r.layers = 2, r.floor = -11;
        r.rest = with_rest ? &rest : nullptr, r.rest_stepdown = 2;
        int refused = 0;
        for (int k = 1; k < 5000; k = k * 3 / 2 + 1) {
            cam_tp_t tp;
            cam_tp_init(&tp);
            cam_op_info_t info;
            err[0] = 0;
            cam_fail_nth(k);
            int ok = cam_op_rough3d(&tp, &cut, &dc, &r, "plate", &info, err, sizeof err);
            cam_fail_nth(0);
            if (ok) {
                EXPECT_FALSE(tp.failed) << k;
            } else {
                refused++;
                EXPECT_NE(err[0], 0) << k;
                EXPECT_STRNE(err, "cancelled") << k;
            }
            cam_tp_free(&tp);
        }
        EXPECT_GT(refused, 3) << with_rest;
    }
    cam_dc_free(&dc);
    cam_mesh_free(&m);
}

// The cancel flag set once the roughing has begun (as the window's Stop does): the roughing stops
// at its next layer and the job ends "cancelled", no program.
TEST_F(CamRough3d, CancelledOnceBegun)
{
    store("plate", {{0, 0, -10, 20, 20, -6.6}});
    std::atomic<int32_t> cancel(0);
    gen_params_t p = r3_params("flat 6 n2");
    p.cancel = &cancel;
    p.user = &cancel;
    p.progress = [](void *user, int, int, const char *op) {
        if (!strcmp(op, "rough3d")) ((std::atomic<int32_t> *)user)->store(1);
    };
    gen_run_t r;
    gen_run(R"([{"op":"rough3d","geometry":"plate"}])", p, &r);
    EXPECT_EQ(r.text, "");
    EXPECT_EQ(r.err, "cancelled");
}
