// Build-time generator of the KR-5's design model, a glTF 2.0 binary (GLB) that the desktop
// 3D view and the browser view load. The model is authored here from simple solids; what must
// agree with the machine archive (the table top, the spindle stack, the reference tool) is read
// from it. Metres, Z up, at the pose x_c = y_t = z_up = 0; the root node turns it Y up.
//
//   make_kr5_glb ARCHIVE OUTPUT
#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "foundation/json.h"

namespace {

struct Mesh {
    std::vector<float> v;          // 6 a vertex, mm: position, unit normal
    std::vector<uint32_t> idx;

    uint32_t vertex(double x, double y, double z, double nx, double ny, double nz)
    {
        double l = sqrt(nx * nx + ny * ny + nz * nz);
        float a[6] = {(float)x, (float)y, (float)z, (float)(nx / l), (float)(ny / l), (float)(nz / l)};
        v.insert(v.end(), a, a + 6);
        return (uint32_t)(v.size() / 6 - 1);
    }
    void tri(uint32_t a, uint32_t b, uint32_t c) { idx.insert(idx.end(), {a, b, c}); }
};

// An axis-aligned box with flat faces, wound outward.
void box(Mesh &m, double x0, double x1, double y0, double y1, double z0, double z1)
{
    const double lo[3] = {x0, y0, z0}, hi[3] = {x1, y1, z1};
    for (int axis = 0; axis < 3; axis++)
        for (int side = 0; side < 2; side++) {
            int u = (axis + 1) % 3, w = (axis + 2) % 3;
            double n[3] = {0, 0, 0};
            n[axis] = side ? 1 : -1;
            uint32_t q[4];
            for (int k = 0; k < 4; k++) {
                double p[3];
                p[axis] = side ? hi[axis] : lo[axis];
                p[u] = (k == 1 || k == 2) ? hi[u] : lo[u];
                p[w] = k >= 2 ? hi[w] : lo[w];
                q[k] = m.vertex(p[0], p[1], p[2], n[0], n[1], n[2]);
            }
            if (side) m.tri(q[0], q[1], q[2]), m.tri(q[0], q[2], q[3]);
            else m.tri(q[0], q[2], q[1]), m.tri(q[0], q[3], q[2]);
        }
}

// A closed cylinder of `sides` sides (a multiple of 4, so that its box is exactly 2r wide)
// along `axis` (0 X, 1 Y, 2 Z) from a0 to a1 through the point (c0, c1) of the other two axes.
void cylinder(Mesh &m, int axis, double c0, double c1, double r, double a0, double a1, int sides)
{
    int u = (axis + 1) % 3, w = (axis + 2) % 3;
    auto put = [&](double along, double cu, double cw, double nu, double nw, double na) {
        double p[3], n[3];
        p[axis] = along, p[u] = cu, p[w] = cw;
        n[axis] = na, n[u] = nu, n[w] = nw;
        return m.vertex(p[0], p[1], p[2], n[0], n[1], n[2]);
    };
    // c0 and c1 are the coordinates on axes u and w.
    uint32_t base = (uint32_t)(m.v.size() / 6);
    for (int i = 0; i < sides; i++) {
        double a = 2 * M_PI * i / sides, cs = cos(a), sn = sin(a);
        if (i * 4 % sides == 0) cs = round(cs), sn = round(sn);   // exact extremes
        put(a0, c0 + r * cs, c1 + r * sn, cs, sn, 0);
        put(a1, c0 + r * cs, c1 + r * sn, cs, sn, 0);
    }
    for (int i = 0; i < sides; i++) {
        uint32_t a = base + 2 * i, b = base + 2 * ((i + 1) % sides);
        m.tri(a, b, a + 1), m.tri(b, b + 1, a + 1);
    }
    for (int end = 0; end < 2; end++) {
        double along = end ? a1 : a0, na = end ? 1 : -1;
        uint32_t centre = put(along, c0, c1, 0, 0, na), first = (uint32_t)(m.v.size() / 6);
        for (int i = 0; i < sides; i++) {
            double a = 2 * M_PI * i / sides, cs = cos(a), sn = sin(a);
            if (i * 4 % sides == 0) cs = round(cs), sn = round(sn);
            put(along, c0 + r * cs, c1 + r * sn, 0, 0, na);
        }
        for (int i = 0; i < sides; i++) {
            uint32_t a = first + i, b = first + (i + 1) % sides;
            if (end) m.tri(centre, a, b);
            else m.tri(centre, b, a);
        }
    }
}

struct Material {
    const char *name;
    float rgb[3];   // linear
};

const Material MATERIALS[] = {
    {"frame_anodised", {0.046f, 0.050f, 0.056f}},
    {"aluminium", {0.58f, 0.59f, 0.61f}},
    {"rail_steel", {0.40f, 0.41f, 0.43f}},
    {"motor_black", {0.030f, 0.030f, 0.032f}},
    {"spindle_white", {0.78f, 0.78f, 0.76f}},
    {"brass", {0.56f, 0.40f, 0.12f}},
    {"box_blue", {0.030f, 0.090f, 0.30f}},
    {"screw_dark", {0.0173891f, 0.0173891f, 0.01960665f}},
    {"tool_carbide", {0.62f, 0.62f, 0.64f}},
    {"accent_orange", {0.80f, 0.22f, 0.02f}},
};
enum { FRAME, ALU, RAIL, MOTOR, SPINDLE, BRASS, BOX, SCREW, TOOL, ACCENT };

struct Node {
    std::string name;
    int mesh = -1;
    double translation[3] = {0, 0, 0};
    double rotation[4] = {0, 0, 0, 1};
    bool trs = false;
    std::vector<int> children;
};

struct Prim {
    int mesh_index;   // into meshes
    int material;
};

struct Model {
    std::vector<Mesh> meshes;          // geometry in mm
    std::vector<int> mesh_material;
    std::vector<bool> wide_index;      // u32 indices
    std::vector<Node> nodes;

    int add_mesh(Mesh m, int material, bool wide)
    {
        meshes.push_back(std::move(m));
        mesh_material.push_back(material);
        wide_index.push_back(wide);
        return (int)meshes.size() - 1;
    }
    int add_node(int parent, const char *name, int mesh)
    {
        Node n;
        n.name = name;
        n.mesh = mesh;
        nodes.push_back(n);
        int id = (int)nodes.size() - 1;
        if (parent >= 0) nodes[parent].children.push_back(id);
        return id;
    }
    // One mesh node of its own solid.
    int part(int parent, const char *name, int material, Mesh m, bool wide = false)
    {
        return add_node(parent, name, add_mesh(std::move(m), material, wide));
    }
};

struct Spindle {
    std::string id;
    double r, h0, h1;
};

struct Inputs {
    double table_top = 59;
    double table_size[2] = {300, 220};
    std::vector<Spindle> stack;
};

bool read_archive(const char *path, Inputs &in)
{
    char err[300] = "cannot read it";
    std::ifstream file(path, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    json_node *a = file ? json_parse(text.c_str(), err, sizeof err) : nullptr;
    if (!a) {
        fprintf(stderr, "make_kr5_glb: %s: %s\n", path, err);
        return false;
    }
    in.table_top = json_num(json_path(a, "viewer.table_top_z"), 59);
    in.table_size[0] = json_num(json_path(a, "collision.table.size.0"), 300);
    in.table_size[1] = json_num(json_path(a, "collision.table.size.1"), 220);
    json_node *list = json_path(a, "collision.spindle");
    for (size_t i = 0; list && i < list->count; i++) {
        json_node *e = json_at(list, i);
        json_node *h = json_get(e, "h");
        in.stack.push_back({json_str(json_get(e, "id"), ""), json_num(json_get(e, "r"), 0), json_num(json_at(h, 0), 0),
                            json_num(json_at(h, 1), 0)});
    }
    json_free(a);
    if (in.stack.empty() || in.stack[0].id != "tool") {
        fprintf(stderr, "make_kr5_glb: %s: collision.spindle must begin with the tool\n", path);
        return false;
    }
    return true;
}

// A screw head (the dark finish), shared by every screw node, seated on a face pointing +Z in
// its own frame; nodes turn and place it.
int screw_mesh(Model &md)
{
    Mesh m;
    cylinder(m, 2, 0, 0, 5, 0, 4, 12);
    return md.add_mesh(std::move(m), SCREW, false);
}

// A screw node at p whose head points along `dir` (0 +X, 1 -Y, 2 +Z, 3 -X).
void screw(Model &md, int parent, int mesh, double x, double y, double z, int dir)
{
    int id = md.add_node(parent, "screw", mesh);
    Node &n = md.nodes[id];
    n.trs = true;
    n.translation[0] = x / 1000, n.translation[1] = y / 1000, n.translation[2] = z / 1000;
    const double h = sqrt(0.5);
    const double q[4][4] = {{0, h, 0, h}, {h, 0, 0, h}, {0, 0, 0, 1}, {0, -h, 0, h}};
    memcpy(n.rotation, q[dir], sizeof n.rotation);
}

void build(Model &md, const Inputs &in)
{
    double tt = in.table_top, tx = in.table_size[0] / 2, ty = in.table_size[1] / 2;
    int root = md.add_node(-1, "KR-5", -1);
    int frame = md.add_node(root, "frame", -1);
    int table = md.add_node(root, "Y_table", -1);
    int carriage = md.add_node(root, "X_carriage", -1);
    int slide = md.add_node(root, "Z_slide", -1);
    int cbox = md.add_node(root, "control_box", -1);
    int sm = screw_mesh(md);
    Mesh m;

    // The fixed frame: base, Y rails and screw, Y motor, columns, beam with its X rails and
    // screw, X motor, the chain tray on the beam.
    box(m = {}, -200, 200, -250, 250, -20, 0);
    md.part(frame, "base_plate", FRAME, m, true);
    m = {};
    box(m, -100, -80, -230, 230, 0, 15);
    box(m, 80, 100, -230, 230, 0, 15);
    md.part(frame, "y_rails", RAIL, m, true);
    m = {};
    cylinder(m, 1, 20, 0, 8, -240, 230, 16);
    md.part(frame, "y_screw", RAIL, m, true);
    m = {};
    cylinder(m, 1, 35, 0, 28, -300, -240, 24);
    md.part(frame, "y_motor", MOTOR, m, true);
    m = {};
    box(m, -175, -155, 182, 227, 0, 160);
    box(m, 155, 175, 182, 227, 0, 160);
    box(m, -175, 175, 182, 227, 160, 335);
    md.part(frame, "beam_and_columns", FRAME, m, true);
    m = {};
    box(m, -175, 175, 175, 182, 195, 210);
    box(m, -175, 175, 175, 182, 295, 310);
    md.part(frame, "x_rails", RAIL, m, true);
    m = {};
    cylinder(m, 0, 170, 255, 8, -175, 175, 16);
    md.part(frame, "x_screw", RAIL, m, true);
    m = {};
    cylinder(m, 0, 205, 290, 28, -265, -175, 24);
    md.part(frame, "x_motor", MOTOR, m, true);
    m = {};
    box(m, -160, 175, 180, 229, 335, 340);
    md.part(frame, "chain_tray", ALU, m, true);
    m = {};
    box(m, -190, -150, -40, 160, 0, 3);
    md.part(frame, "y_chain_tray", ALU, m, true);
    for (int sx = -1; sx <= 1; sx += 2)
        for (int sy = -1; sy <= 1; sy += 2) screw(md, frame, sm, sx * 185, sy * 235, 0, 2);
    for (int i = 0; i < 4; i++) screw(md, frame, sm, -150 + i * 100, 182, 320, 1);

    // The Y table: the plate with its slots, bearing blocks, the nut bracket, the chain arm.
    m = {};
    box(m, -tx, tx, -ty, ty, tt - 24, tt - 4);
    for (int i = -2; i <= 2; i++) box(m, -tx, tx, i * 45 - 12, i * 45 + 12, tt - 4, tt);
    md.part(table, "table_plate", ALU, m);
    m = {};
    for (int i = -2; i < 2; i++) box(m, -tx, tx, i * 45 + 12, i * 45 + 33, tt - 4, tt - 0.5);
    md.part(table, "table_slots", FRAME, m);
    m = {};
    for (int sx = -1; sx <= 1; sx += 2)
        for (int sy = -1; sy <= 1; sy += 2) box(m, sx * 90 - 14, sx * 90 + 14, sy * 60 - 20, sy * 60 + 20, 15, tt - 24);
    md.part(table, "y_blocks", RAIL, m);
    m = {};
    box(m, -20, 20, -20, 20, 28, tt - 24);
    cylinder(m, 1, 20, 0, 13, -18, 18, 16);
    md.part(table, "y_nut", BRASS, m);
    m = {};
    box(m, -180, -tx, -10, 10, 40, tt - 4);
    md.part(table, "y_chain_arm", ACCENT, m);
    for (int sx = -1; sx <= 1; sx += 2) screw(md, table, sm, sx * (tx - 10), -ty, tt - 14, 1);

    // The X carriage: the plate, Z rails, the bearing blocks on the X rails, the Z motor on
    // top, the arm to chain X's moving end.
    m = {};
    box(m, -75, 75, 89, 138, 144, 416);
    md.part(carriage, "x_carriage_plate", ALU, m);
    m = {};
    box(m, -65, -45, 75, 89, 144, 416);
    box(m, 45, 65, 75, 89, 144, 416);
    box(m, -60, 60, 138, 175, 190, 215);
    box(m, -60, 60, 138, 175, 290, 315);
    md.part(carriage, "z_rails_x_blocks", RAIL, m);
    m = {};
    cylinder(m, 2, 0, 113, 28, 416, 476, 24);
    md.part(carriage, "z_motor", MOTOR, m);
    m = {};
    box(m, 25, 55, 100, 215, 416, 426);
    md.part(carriage, "x_chain_arm", ACCENT, m);
    for (int sx = -1; sx <= 1; sx += 2)
        for (int sz = 0; sz < 2; sz++) screw(md, carriage, sm, sx * 30, 89, 380 + sz * 20, 1);

    // The Z slide: the plate, its blocks, the spindle clamp, the loop bracket, the spindle
    // stack of the archive's collision list and the placeholder tool.
    m = {};
    box(m, -73.5, 73.5, 45, 65, 154, 314);
    md.part(slide, "z_slide_plate", ALU, m);
    m = {};
    box(m, -65, -45, 65, 75, 170, 300);
    box(m, 45, 65, 65, 75, 170, 300);
    md.part(slide, "z_blocks", RAIL, m);
    m = {};
    box(m, -45, 45, 20, 45, 200, 260);
    md.part(slide, "spindle_clamp", ACCENT, m);
    m = {};
    box(m, 20, 40, 50, 70, 314, 400);
    md.part(slide, "loop_bracket", ALU, m);
    for (const Spindle &s : in.stack) {
        if (s.id == "tool") continue;
        m = {};
        cylinder(m, 2, 0, 0, s.r, tt + s.h0, tt + s.h1, s.id == "nut" ? 8 : 32);
        int mat = s.id == "nut" || s.id == "shaft" ? RAIL : s.id == "nose" || s.id == "cap" ? MOTOR : SPINDLE;
        md.part(slide, s.id.c_str(), mat, m);
    }
    const Spindle &tool = in.stack[0];
    m = {};
    cylinder(m, 2, 0, 0, tool.r, tt + tool.h0, tt + tool.h1, 16);
    md.part(slide, "tool_placeholder", TOOL, m);
    for (int sx = -1; sx <= 1; sx += 2)
        for (int sz = 0; sz < 2; sz++) screw(md, slide, sm, sx * 60, 45, 175 + sz * 115, 1);

    // The control box beside the machine, its cable gland on top.
    m = {};
    box(m, 280, 400, 40, 200, 0, 176);
    md.part(cbox, "control_box_case", BOX, m);
    m = {};
    cylinder(m, 2, 330, 120, 9, 176, 182, 16);
    md.part(cbox, "cable_gland", MOTOR, m);
    for (int i = 0; i < 2; i++) screw(md, cbox, sm, 300 + i * 80, 40, 160, 1);

    // Z up becomes Y up: a quarter turn about X.
    md.nodes[root].trs = true;
    md.nodes[root].rotation[0] = -sqrt(0.5);
    md.nodes[root].rotation[3] = sqrt(0.5);
}

// ---- writing --------------------------------------------------------------------------------------

void putf(std::string &s, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void putf(std::string &s, const char *fmt, ...)
{
    char buf[512];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    s += buf;
}

void pad4(std::string &bin)
{
    while (bin.size() % 4) bin.push_back(0);
}

std::string write_glb(const Model &md)
{
    std::string bin, views, accs, meshes, nodes, mats;
    int n_views = 0, n_accs = 0;
    for (size_t i = 0; i < md.meshes.size(); i++) {
        const Mesh &m = md.meshes[i];
        size_t nv = m.v.size() / 6;
        // Positions and normals interleaved in metres.
        pad4(bin);
        size_t vstart = bin.size();
        float lo[3] = {INFINITY, INFINITY, INFINITY}, hi[3] = {-INFINITY, -INFINITY, -INFINITY};
        for (size_t k = 0; k < nv; k++) {
            float f[6];
            for (int j = 0; j < 3; j++) {
                f[j] = m.v[k * 6 + j] / 1000.0f;
                f[3 + j] = m.v[k * 6 + 3 + j];
                lo[j] = fminf(lo[j], f[j]);
                hi[j] = fmaxf(hi[j], f[j]);
            }
            bin.append((const char *)f, sizeof f);
        }
        putf(views, "%s{\"buffer\":0,\"byteOffset\":%zu,\"byteLength\":%zu,\"byteStride\":24,\"target\":34962}",
             n_views ? "," : "", vstart, nv * 24);
        int vview = n_views++;
        pad4(bin);
        size_t istart = bin.size();
        bool wide = md.wide_index[i];
        for (uint32_t x : m.idx) {
            if (wide) bin.append((const char *)&x, 4);
            else {
                uint16_t y = (uint16_t)x;
                bin.append((const char *)&y, 2);
            }
        }
        putf(views, ",{\"buffer\":0,\"byteOffset\":%zu,\"byteLength\":%zu,\"target\":34963}", istart,
             m.idx.size() * (wide ? 4 : 2));
        int iview = n_views++;
        putf(accs,
             "%s{\"bufferView\":%d,\"componentType\":5126,\"count\":%zu,\"type\":\"VEC3\","
             "\"min\":[%.9g,%.9g,%.9g],\"max\":[%.9g,%.9g,%.9g]}",
             n_accs ? "," : "", vview, nv, lo[0], lo[1], lo[2], hi[0], hi[1], hi[2]);
        putf(accs, ",{\"bufferView\":%d,\"byteOffset\":12,\"componentType\":5126,\"count\":%zu,\"type\":\"VEC3\"}",
             vview, nv);
        putf(accs, ",{\"bufferView\":%d,\"componentType\":%d,\"count\":%zu,\"type\":\"SCALAR\"}", iview,
             wide ? 5125 : 5123, m.idx.size());
        putf(meshes, "%s{\"primitives\":[{\"attributes\":{\"POSITION\":%d,\"NORMAL\":%d},\"indices\":%d,"
                     "\"material\":%d,\"mode\":4}]}",
             i ? "," : "", n_accs, n_accs + 1, n_accs + 2, md.mesh_material[i]);
        n_accs += 3;
    }
    pad4(bin);
    for (size_t i = 0; i < sizeof MATERIALS / sizeof MATERIALS[0]; i++) {
        const Material &m = MATERIALS[i];
        putf(mats, "%s{\"name\":\"%s\",\"pbrMetallicRoughness\":{\"baseColorFactor\":[%.9g,%.9g,%.9g,1],"
                   "\"metallicFactor\":0.3,\"roughnessFactor\":0.5}}",
             i ? "," : "", m.name, m.rgb[0], m.rgb[1], m.rgb[2]);
    }
    for (size_t i = 0; i < md.nodes.size(); i++) {
        const Node &n = md.nodes[i];
        putf(nodes, "%s{\"name\":\"%s\"", i ? "," : "", n.name.c_str());
        if (n.mesh >= 0) putf(nodes, ",\"mesh\":%d", n.mesh);
        if (n.trs) {
            if (n.translation[0] || n.translation[1] || n.translation[2])
                putf(nodes, ",\"translation\":[%.9g,%.9g,%.9g]", n.translation[0], n.translation[1], n.translation[2]);
            putf(nodes, ",\"rotation\":[%.9g,%.9g,%.9g,%.9g]", n.rotation[0], n.rotation[1], n.rotation[2],
                 n.rotation[3]);
        }
        if (!n.children.empty()) {
            nodes += ",\"children\":[";
            for (size_t k = 0; k < n.children.size(); k++) putf(nodes, "%s%d", k ? "," : "", n.children[k]);
            nodes += "]";
        }
        nodes += "}";
    }
    std::string json = "{\"asset\":{\"version\":\"2.0\",\"generator\":\"kr5 make_kr5_glb\"},\"scene\":0,"
                       "\"scenes\":[{\"name\":\"KR-5\",\"nodes\":[0]}],\"nodes\":[" +
                       nodes + "],\"meshes\":[" + meshes + "],\"materials\":[" + mats + "],\"accessors\":[" + accs +
                       "],\"bufferViews\":[" + views + "],\"buffers\":[{\"byteLength\":" + std::to_string(bin.size()) +
                       "}]}";
    while (json.size() % 4) json.push_back(' ');
    std::string out;
    auto u32 = [&](uint32_t x) { out.append((const char *)&x, 4); };
    u32(0x46546C67u);
    u32(2);
    u32((uint32_t)(12 + 8 + json.size() + 8 + bin.size()));
    u32((uint32_t)json.size());
    u32(0x4E4F534Au);   // "JSON"
    out += json;
    u32((uint32_t)bin.size());
    u32(0x004E4942u);   // "BIN"
    out += bin;
    return out;
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc != 3) {
        fprintf(stderr, "usage: make_kr5_glb ARCHIVE OUTPUT\n");
        return 2;
    }
    Inputs in;
    if (!read_archive(argv[1], in)) return 1;
    Model md;
    build(md, in);
    std::string glb = write_glb(md);
    std::string tmp = std::string(argv[2]) + ".tmp";
    FILE *f = fopen(tmp.c_str(), "wb");
    bool ok = f && fwrite(glb.data(), 1, glb.size(), f) == glb.size();
    ok = f && fclose(f) == 0 && ok;
    if (!ok || rename(tmp.c_str(), argv[2]) != 0) {
        fprintf(stderr, "make_kr5_glb: cannot write %s\n", argv[2]);
        remove(tmp.c_str());
        return 1;
    }
    return 0;
}
