// Machine scene loading: reads the design model (GLB) into one vertex and index array per
// (group, colour), finds the outline edges, and builds the chains, cables and service loop of
// the machine archive's "viewer" section. One load at a time: the loader's state is file-scope.
#include "view/scene.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "foundation/i18n.h"
#include "foundation/json.h"

namespace {

const int MAX_DEPTH = 64;            // deeper node trees are cycles
// The cap on chain links that load_chain computes.
const int MAX_LINKS = 10000;
// Route points beyond this count are ignored by route_tube.
const int MAX_ROUTE_POINTS = 4096;
const double MAX_ROUTE_MM = 1e6;
// A base colour whose channels differ from this by at most 0.003 in total marks a part as a
// fastener in find_bucket.
const float FASTENER[3] = {0.0173891f, 0.0173891f, 0.01960665f};

// One bucket per group and 8-bit sRGB colour. Its part's arrays grow through scene_grow, with vcap
// counted in floats and icap in indices.
struct bucket {
    int32_t group;
    uint32_t key;     // 24-bit sRGB
    scene_part_t part;
    size_t vcap;      // floats
    size_t icap;
};

// Loader state, reset by each load.
json_node *g_gltf;
// Points into the caller's GLB buffer; it is not owned and is used only during scene_load.
const uint8_t *g_bin;
uint64_t g_bin_len;
bucket *g_buckets;
int g_n_buckets, g_cap_buckets;
bool *g_seen;        // nodes walked: each node has one parent, so a second visit is refused
scene_t *g_target;   // the scene whose placeholder tool is searched for
// The lower end of the tool's h range from the archive's collision.spindle entry, in mm.
double g_h0;         // mm
// Set by any failed allocation; scene_load turns it into the out-of-memory message.
bool g_nomem;

const char *txt_range(void)
{
    return i18n_gettext("scene", "the 3D model has a node or accessor out of range");
}

// ---- small maths ------------------------------------------------------------------------------

void mat_identity(float m[16])
{
    memset(m, 0, 16 * sizeof(float));
    m[0] = m[5] = m[10] = m[15] = 1;
}

// Row-major product a×b. The result is built in r first, so out may be the same array as a or b.
void mat_mul(const float a[16], const float b[16], float out[16])
{
    float r[16];
    for (int i = 0; i < 4; i++)
        for (int j = 0; j < 4; j++) {
            float v = 0;
            for (int k = 0; k < 4; k++) v += a[i * 4 + k] * b[k * 4 + j];
            r[i * 4 + j] = v;
        }
    memcpy(out, r, sizeof r);
}

// Inverse by cofactors; false when the determinant is (nearly) zero.
bool mat_inverse(const float m[16], float out[16])
{
    double a[16], inv[16];
    for (int i = 0; i < 16; i++) a[i] = m[i];
    inv[0] = a[5] * a[10] * a[15] - a[5] * a[11] * a[14] - a[9] * a[6] * a[15] + a[9] * a[7] * a[14] +
             a[13] * a[6] * a[11] - a[13] * a[7] * a[10];
    inv[4] = -a[4] * a[10] * a[15] + a[4] * a[11] * a[14] + a[8] * a[6] * a[15] - a[8] * a[7] * a[14] -
             a[12] * a[6] * a[11] + a[12] * a[7] * a[10];
    inv[8] = a[4] * a[9] * a[15] - a[4] * a[11] * a[13] - a[8] * a[5] * a[15] + a[8] * a[7] * a[13] +
             a[12] * a[5] * a[11] - a[12] * a[7] * a[9];
    inv[12] = -a[4] * a[9] * a[14] + a[4] * a[10] * a[13] + a[8] * a[5] * a[14] - a[8] * a[6] * a[13] -
              a[12] * a[5] * a[10] + a[12] * a[6] * a[9];
    inv[1] = -a[1] * a[10] * a[15] + a[1] * a[11] * a[14] + a[9] * a[2] * a[15] - a[9] * a[3] * a[14] -
             a[13] * a[2] * a[11] + a[13] * a[3] * a[10];
    inv[5] = a[0] * a[10] * a[15] - a[0] * a[11] * a[14] - a[8] * a[2] * a[15] + a[8] * a[3] * a[14] +
             a[12] * a[2] * a[11] - a[12] * a[3] * a[10];
    inv[9] = -a[0] * a[9] * a[15] + a[0] * a[11] * a[13] + a[8] * a[1] * a[15] - a[8] * a[3] * a[13] -
             a[12] * a[1] * a[11] + a[12] * a[3] * a[9];
    inv[13] = a[0] * a[9] * a[14] - a[0] * a[10] * a[13] - a[8] * a[1] * a[14] + a[8] * a[2] * a[13] +
              a[12] * a[1] * a[10] - a[12] * a[2] * a[9];
    inv[2] = a[1] * a[6] * a[15] - a[1] * a[7] * a[14] - a[5] * a[2] * a[15] + a[5] * a[3] * a[14] +
             a[13] * a[2] * a[7] - a[13] * a[3] * a[6];
    inv[6] = -a[0] * a[6] * a[15] + a[0] * a[7] * a[14] + a[4] * a[2] * a[15] - a[4] * a[3] * a[14] -
             a[12] * a[2] * a[7] + a[12] * a[3] * a[6];
    inv[10] = a[0] * a[5] * a[15] - a[0] * a[7] * a[13] - a[4] * a[1] * a[15] + a[4] * a[3] * a[13] +
              a[12] * a[1] * a[7] - a[12] * a[3] * a[5];
    inv[14] = -a[0] * a[5] * a[14] + a[0] * a[6] * a[13] + a[4] * a[1] * a[14] - a[4] * a[2] * a[13] -
              a[12] * a[1] * a[6] + a[12] * a[2] * a[5];
    inv[3] = -a[1] * a[6] * a[11] + a[1] * a[7] * a[10] + a[5] * a[2] * a[11] - a[5] * a[3] * a[10] -
             a[9] * a[2] * a[7] + a[9] * a[3] * a[6];
    inv[7] = a[0] * a[6] * a[11] - a[0] * a[7] * a[10] - a[4] * a[2] * a[11] + a[4] * a[3] * a[10] +
             a[8] * a[2] * a[7] - a[8] * a[3] * a[6];
    inv[11] = -a[0] * a[5] * a[11] + a[0] * a[7] * a[9] + a[4] * a[1] * a[11] - a[4] * a[3] * a[9] -
              a[8] * a[1] * a[7] + a[8] * a[3] * a[5];
    inv[15] = a[0] * a[5] * a[10] - a[0] * a[6] * a[9] - a[4] * a[1] * a[10] + a[4] * a[2] * a[9] +
              a[8] * a[1] * a[6] - a[8] * a[2] * a[5];
    double det = a[0] * inv[0] + a[1] * inv[4] + a[2] * inv[8] + a[3] * inv[12];
    // The negated test also rejects a NaN determinant.
    if (!(fabs(det) >= 1e-30)) return false;
    for (int i = 0; i < 16; i++) out[i] = (float)(inv[i] / det);
    return true;
}

// Treats p as a point with w = 1 and ignores the bottom row, so only affine matrices give correct
// results.
void mat_point(const float m[16], const double p[3], float out[3])
{
    for (int i = 0; i < 3; i++)
        out[i] = (float)(m[i * 4] * p[0] + m[i * 4 + 1] * p[1] + m[i * 4 + 2] * p[2] + m[i * 4 + 3]);
}

void normalise(float v[3])
{
    float len = sqrtf(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
    if (len > 0)
        for (int i = 0; i < 3; i++) v[i] /= len;
}

uint64_t fmix64(uint64_t x)
{
    // The MurmurHash3 64-bit finaliser: it spreads every input bit into the low bits that the
    // tables use as slot indices.
    x ^= x >> 33;
    x *= 0xff51afd7ed558ccdull;
    x ^= x >> 33;
    x *= 0xc4ceb9fe1a85ec53ull;
    x ^= x >> 33;
    return x;
}

// The tables mask with size-1, so their sizes must be powers of two; n of 0 or 1 gives 1.
size_t pow2_at_least(size_t n)
{
    size_t p = 1;
    while (p < n) p <<= 1;
    return p;
}

// Capacity starts at 1024 elements and doubles until it covers need. For example, need 3000 from
// cap 0 gives 4096. On failure the old block is kept and g_nomem is set.
bool scene_grow(void **p, size_t *cap, size_t need, size_t elem)
{
    if (need <= *cap && *p) return true;
    size_t c = *cap ? *cap : 1024;
    while (c < need) c *= 2;
    void *q = realloc(*p, c * elem);
    if (!q) {
        g_nomem = true;
        return false;
    }
    *p = q;
    *cap = c;
    return true;
}

// ---- glTF nodes and accessors -----------------------------------------------------------------

// The node's local matrix, row-major.
void node_matrix(json_node *node, float out[16])
{
    json_node *m = json_get(node, "matrix");
    if (m && m->kind == JSON_ARRAY) {
        for (int r = 0; r < 4; r++)
            for (int c = 0; c < 4; c++) out[r * 4 + c] = (float)json_num(json_at(m, (size_t)(c * 4 + r)), 0);
        return;
    }
    // Without a matrix the node is built as T·R·S. A missing translation is 0, a missing rotation
    // is the identity quaternion (w=1), and a missing scale is 1.
    json_node *t = json_get(node, "translation"), *q = json_get(node, "rotation"), *s = json_get(node, "scale");
    double tx = json_num(json_at(t, 0), 0), ty = json_num(json_at(t, 1), 0), tz = json_num(json_at(t, 2), 0);
    double x = json_num(json_at(q, 0), 0), y = json_num(json_at(q, 1), 0), z = json_num(json_at(q, 2), 0),
           w = json_num(json_at(q, 3), 1);
    double sx = json_num(json_at(s, 0), 1), sy = json_num(json_at(s, 1), 1), sz = json_num(json_at(s, 2), 1);
    double r[9] = {1 - 2 * (y * y + z * z), 2 * (x * y - z * w),     2 * (x * z + y * w),
                   2 * (x * y + z * w),     1 - 2 * (x * x + z * z), 2 * (y * z - x * w),
                   2 * (x * z - y * w),     2 * (y * z + x * w),     1 - 2 * (x * x + y * y)};
    double scale[3] = {sx, sy, sz}, tr[3] = {tx, ty, tz};
    for (int i = 0; i < 3; i++) {
        // Multiplying column j by scale j applies the scale before the rotation.
        for (int j = 0; j < 3; j++) out[i * 4 + j] = (float)(r[i * 3 + j] * scale[j]);
        out[i * 4 + 3] = (float)tr[i];
    }
    out[12] = out[13] = out[14] = 0;
    out[15] = 1;
}

// A view of one accessor: p points into the binary chunk, and stride is in bytes. ctype is the
// glTF component code (5126 float, 5125 uint32, 5123 uint16); any other code is read as one byte.
struct acc_t {
    const uint8_t *p;
    uint64_t stride;
    int64_t count;
    int ctype, ncomp;
};

// A whole number from the JSON tree within 0 ... limit, or -1.
int64_t whole(json_node *n, double def, double limit)
{
    double v = json_num(n, def);
    if (!(v >= 0 && v <= limit)) return -1;
    // Fractions are truncated: 2.7 gives 2.
    return (int64_t)v;
}

bool accessor(int64_t index, acc_t *a)
{
    if (index < 0) return false;
    json_node *acc = json_at(json_get(g_gltf, "accessors"), (size_t)index);
    if (!acc) return false;
    int64_t view_index = whole(json_get(acc, "bufferView"), -1, 1e9);
    json_node *view = view_index < 0 ? nullptr : json_at(json_get(g_gltf, "bufferViews"), (size_t)view_index);
    if (!view) return false;
    const char *type = json_str(json_get(acc, "type"), "");
    // Any type other than VEC3, VEC2 or SCALAR counts as 4 components.
    a->ncomp = !strcmp(type, "VEC3") ? 3 : !strcmp(type, "VEC2") ? 2 : !strcmp(type, "SCALAR") ? 1 : 4;
    a->ctype = (int)whole(json_get(acc, "componentType"), 0, 1e9);   // out of range: no known type
    uint64_t size = a->ctype == 5125 || a->ctype == 5126 ? 4 : a->ctype == 5123 ? 2 : 1;
    int64_t stride = whole(json_get(view, "byteStride"), 0, 1 << 20);
    int64_t start_view = whole(json_get(view, "byteOffset"), 0, 1e15);
    int64_t start_acc = whole(json_get(acc, "byteOffset"), 0, 1e15);
    double count = json_num(json_get(acc, "count"), 0);
    if (stride < 0 || start_view < 0 || start_acc < 0 || !(count >= 1 && count <= 1e12)) return false;
    a->stride = stride > 0 ? (uint64_t)stride : size * (uint64_t)a->ncomp;
    a->count = (int64_t)count;
    uint64_t start = (uint64_t)start_view + (uint64_t)start_acc;
    // The last element must end inside the binary chunk. For example, 10 float VEC3s with no
    // byteStride need 12×9 + 12 = 120 bytes after start.
    if (a->stride * (uint64_t)(a->count - 1) + size * (uint64_t)a->ncomp + start > g_bin_len) return false;
    a->p = g_bin + start;
    return true;
}

float read_f32(const uint8_t *p)
{
    float f;
    memcpy(&f, p, 4);
    return f;
}

uint32_t read_index(const acc_t *a, int64_t i)
{
    const uint8_t *p = a->p + a->stride * (uint64_t)i;
    if (a->ctype == 5125) {
        uint32_t v;
        memcpy(&v, p, 4);
        return v;
    }
    if (a->ctype == 5123) {
        uint16_t v;
        memcpy(&v, p, 2);
        return v;
    }
    return p[0];
}

// ---- parts --------------------------------------------------------------------------------------

uint32_t srgb_key(const float c[3])
{
    uint32_t key = 0;
    for (int i = 0; i < 3; i++) {
        double v = c[i] <= 0.0031308 ? 12.92 * c[i] : 1.055 * pow(c[i], 1 / 2.4) - 0.055;
        long b = lround(v * 255);
        key = key << 8 | (uint32_t)(b < 0 ? 0 : b > 255 ? 255 : b);
    }
    return key;
}

// A linear search. A new bucket may move the array, so a returned pointer is good only until the
// next new bucket.
bucket *find_bucket(int32_t group, const float c[3])
{
    uint32_t key = srgb_key(c);
    for (int i = 0; i < g_n_buckets; i++)
        if (g_buckets[i].group == group && g_buckets[i].key == key) return &g_buckets[i];
    if (g_n_buckets == g_cap_buckets) {
        int cap = g_cap_buckets ? g_cap_buckets * 2 : 16;
        bucket *b = (bucket *)realloc(g_buckets, (size_t)cap * sizeof *b);
        if (!b) {
            g_nomem = true;
            return nullptr;
        }
        g_buckets = b;
        g_cap_buckets = cap;
    }
    bucket *b = &g_buckets[g_n_buckets++];
    memset(b, 0, sizeof *b);
    b->group = group;
    b->key = key;
    scene_part_t *p = &b->part;
    p->group = group;
    memcpy(p->color, c, sizeof p->color);
    float d = fabsf(c[0] - FASTENER[0]) + fabsf(c[1] - FASTENER[1]) + fabsf(c[2] - FASTENER[2]);
    p->fastener = d <= 0.003f;
    // Parts with luma above 0.35 get metalness 0.35 and roughness 0.42; darker parts get 0.15 and
    // 0.6.
    bool light = 0.3 * c[0] + 0.59 * c[1] + 0.11 * c[2] > 0.35;
    p->metalness = light ? 0.35f : 0.15f;
    p->roughness = light ? 0.42f : 0.6f;
    return b;
}

void primitive_color(json_node *prim, float c[3])
{
    // A primitive without a material, or without a base colour factor, is 0.8 grey; alpha is not
    // read.
    c[0] = c[1] = c[2] = 0.8f;
    json_node *mi = json_get(prim, "material");
    if (!mi) return;
    int64_t index = whole(mi, -1, 1e9);
    if (index < 0) return;
    json_node *f = json_path(json_at(json_get(g_gltf, "materials"), (size_t)index), "pbrMetallicRoughness");
    f = json_get(f, "baseColorFactor");
    for (int i = 0; i < 3; i++) c[i] = (float)json_num(json_at(f, (size_t)i), 0.8);
}

// Appends one triangle primitive to its part. False: the model is refused (or memory ran out).
bool add_primitive(json_node *prim, const float m[16], int32_t group)
{
    // Non-triangle modes are skipped without refusing the model.
    if (json_num(json_get(prim, "mode"), 4) != 4) return true;
    json_node *attrs = json_get(prim, "attributes");
    acc_t pos, nor, idx;
    if (!accessor(whole(json_get(attrs, "POSITION"), -1, 1e9), &pos) || pos.ctype != 5126 || pos.ncomp != 3)
        return false;
    // Indices are required, so a primitive without them refuses the model.
    if (!accessor(whole(json_get(prim, "indices"), -1, 1e9), &idx)) return false;
    // Normals are used only if they are float VEC3 and cover every position; otherwise each vertex
    // gets (0, 0, 1) before the transform.
    bool normals = accessor(whole(json_get(attrs, "NORMAL"), -1, 1e9), &nor) && nor.ctype == 5126 &&
                   nor.ncomp == 3 && nor.count >= pos.count;
    // Every index is checked before anything is appended, so a refusal leaves the part unchanged.
    for (int64_t i = 0; i < idx.count; i++)
        if (read_index(&idx, i) >= (uint64_t)pos.count) return false;

    float c[3];
    primitive_color(prim, c);
    bucket *b = find_bucket(group, c);
    if (!b) return false;
    scene_part_t *p = &b->part;
    // Keeps whole triangles only: 10 indices become 9.
    int64_t n_idx = idx.count / 3 * 3;
    // Keeps vertex floats (6 per vertex) and index counts within int32.
    if ((int64_t)p->n_vertices + pos.count > INT32_MAX / 6 || (int64_t)p->n_indices + n_idx > INT32_MAX) {
        g_nomem = true;
        return false;
    }
    if (!scene_grow((void **)&p->vertices, &b->vcap, (size_t)(p->n_vertices + pos.count) * 6, sizeof(float)) ||
        !scene_grow((void **)&p->indices, &b->icap, (size_t)(p->n_indices + n_idx), sizeof(uint32_t)))
        return false;

    float *v = p->vertices + (size_t)p->n_vertices * 6;
    for (int64_t i = 0; i < pos.count; i++, v += 6) {
        const uint8_t *q = pos.p + pos.stride * (uint64_t)i;
        double x[3] = {read_f32(q), read_f32(q + 4), read_f32(q + 8)};
        mat_point(m, x, v);
        float n[3] = {0, 0, 1};
        if (normals) {
            const uint8_t *r = nor.p + nor.stride * (uint64_t)i;
            n[0] = read_f32(r), n[1] = read_f32(r + 4), n[2] = read_f32(r + 8);
        }
        // Normals go through the upper 3×3 of m only and are then renormalised.
        for (int k = 0; k < 3; k++) v[3 + k] = m[k * 4] * n[0] + m[k * 4 + 1] * n[1] + m[k * 4 + 2] * n[2];
        normalise(v + 3);
    }
    uint32_t *out = p->indices + p->n_indices;
    // Indices are offset by the vertex count already in the part, because every primitive of a
    // bucket shares one array.
    for (int64_t i = 0; i < n_idx; i++) out[i] = read_index(&idx, i) + (uint32_t)p->n_vertices;
    p->n_vertices += (int32_t)pos.count;
    p->n_indices += (int32_t)n_idx;
    return true;
}

// The mesh is the placeholder tool when its box in the Z slide's frame has the reference tool's
// width and height and its bottom on the table top. Takes it as found then.
bool is_placeholder(json_node *prims, const float m[16])
{
    scene_t *s = g_target;
    float lo[3] = {INFINITY, INFINITY, INFINITY}, hi[3] = {-INFINITY, -INFINITY, -INFINITY};
    for (size_t i = 0; i < prims->count; i++) {
        int64_t ai = whole(json_get(json_get(json_at(prims, i), "attributes"), "POSITION"), -1, 1e9);
        json_node *acc = ai < 0 ? nullptr : json_at(json_get(g_gltf, "accessors"), (size_t)ai);
        json_node *mn = json_get(acc, "min"), *mx = json_get(acc, "max");
        if (!mn || !mx) return false;
        // The 8 corners of the accessor's min/max box: bit j of k picks max or min for axis j.
        for (int k = 0; k < 8; k++) {
            double p[3];
            for (int j = 0; j < 3; j++) p[j] = json_num(json_at(k >> j & 1 ? mx : mn, (size_t)j), 0);
            float q[3];
            mat_point(m, p, q);
            for (int j = 0; j < 3; j++) lo[j] = fminf(lo[j], q[j]), hi[j] = fmaxf(hi[j], q[j]);
        }
    }
    if (!prims->count) return false;
    // Tool sizes are mm and the model is compared in metres. The tolerances are 0.3 mm on size and
    // 0.5 mm on the bottom.
    double d = 2 * s->tool_radius / 1000, len = s->tool_length / 1000;
    double floor = (s->table_top + g_h0) / 1000;
    if (fabs(hi[0] - lo[0] - d) > 0.0003 || fabs(hi[1] - lo[1] - d) > 0.0003 || fabs(hi[2] - lo[2] - len) > 0.0003 ||
        fabs(lo[2] - floor) > 0.0005)
        return false;
    s->tool_found = true;
    // tool_tip is stored as the box bottom minus g_h0, in metres.
    s->tool_tip = (float)(lo[2] - g_h0 / 1000);
    s->tool_centre[0] = (lo[0] + hi[0]) / 2;
    s->tool_centre[1] = (lo[1] + hi[1]) / 2;
    return true;
}

// Walks one node and its children under the parent's world matrix. Meshes are stored in the frame
// of their group's top node: m = inv_top · world. Any refusal aborts the whole walk.
bool visit(int64_t index, const float parent[16], int32_t group, const float inv_top[16], int depth)
{
    json_node *node = index < 0 ? nullptr : json_at(json_get(g_gltf, "nodes"), (size_t)index);
    // A node index seen twice, or a depth beyond MAX_DEPTH, refuses the model.
    if (!node || depth > MAX_DEPTH || g_seen[index]) return false;
    g_seen[index] = true;
    float local[16], w[16];
    node_matrix(node, local);
    mat_mul(parent, local, w);
    json_node *mesh_index = json_get(node, "mesh");
    if (mesh_index) {
        int64_t mi = whole(mesh_index, -1, 1e9);
        json_node *mesh = mi < 0 ? nullptr : json_at(json_get(g_gltf, "meshes"), (size_t)mi);
        json_node *prims = json_get(mesh, "primitives");
        if (!mesh) return false;
        float m[16];
        mat_mul(inv_top, w, m);
        // The placeholder is searched for only in the Z slide group and only until it is found.
        // The placeholder's mesh is then left out of the parts.
        if (group == SCENE_Z_SLIDE && g_target && !g_target->tool_found && prims && prims->kind == JSON_ARRAY &&
            is_placeholder(prims, m))
            return true;
        for (size_t i = 0; prims && i < prims->count; i++)
            if (!add_primitive(json_at(prims, i), m, group)) return false;
    }
    json_node *kids = json_get(node, "children");
    for (size_t i = 0; kids && i < kids->count; i++)
        if (!visit(whole(json_at(kids, i), -1, 1e9), w, group, inv_top, depth + 1)) return false;
    return true;
}

// The four known names give 1 to 4 in list order; any other name gives SCENE_FIXED.
int32_t group_of(const char *name)
{
    static const char *const names[] = {"Y_table", "X_carriage", "Z_slide", "control_box"};
    for (int i = 0; i < 4; i++)
        if (!strcmp(name, names[i])) return i + 1;
    return SCENE_FIXED;
}

// ---- outline edges ------------------------------------------------------------------------------

struct weld_cell {
    // A position rounded to 1e-4 model units.
    int64_t q[3];
    int32_t id;   // -1: empty
};

struct edge_entry {
    // The key is the directed edge (u<<32 | v) + 1; the +1 keeps 0 free as the empty mark even for
    // an edge from id 0 to id 0.
    uint64_t key;   // 0: empty
    float n[3];
    int32_t a, b;
    // 1: waiting for the opposite edge of a neighbouring face; 2: matched.
    int32_t state;
};

bool emit_line(scene_part_t *p, size_t *cap, int32_t a, int32_t b)
{
    // Copies only the positions (the first 3 of 6 floats) of both ends; cap is the caller's count
    // for this part's edge array.
    if (!scene_grow((void **)&p->edges, cap, (size_t)(p->n_edge_vertices + 2) * 3, sizeof(float))) return false;
    float *e = p->edges + (size_t)p->n_edge_vertices * 3;
    memcpy(e, p->vertices + (size_t)a * 6, 3 * sizeof(float));
    memcpy(e + 3, p->vertices + (size_t)b * 6, 3 * sizeof(float));
    p->n_edge_vertices += 2;
    return true;
}

// Gives vertices at the same rounded position one shared id, so faces that are split by normals
// still count as neighbours. For example, x=0.01 and x=0.010001 both round to 100. The table is
// twice the vertex count and uses linear probing.
int32_t *weld(const scene_part_t *p)
{
    size_t size = pow2_at_least((size_t)p->n_vertices * 2 < 2 ? 2 : (size_t)p->n_vertices * 2);
    weld_cell *table = (weld_cell *)malloc(size * sizeof *table);
    int32_t *ids = (int32_t *)malloc(((size_t)p->n_vertices + 1) * sizeof *ids);
    if (!table || !ids) {
        free(table);
        free(ids);
        g_nomem = true;
        return nullptr;
    }
    for (size_t i = 0; i < size; i++) table[i].id = -1;
    int32_t next = 0;
    for (int32_t v = 0; v < p->n_vertices; v++) {
        int64_t q[3];
        for (int k = 0; k < 3; k++) q[k] = (int64_t)llround(10000.0 * p->vertices[(size_t)v * 6 + k]);
        uint64_t h = fmix64(((uint64_t)q[0] * 73856093u) ^ ((uint64_t)q[1] * 19349663u) ^ ((uint64_t)q[2] * 83492791u));
        size_t slot = h & (size - 1);
        while (table[slot].id >= 0 && memcmp(table[slot].q, q, sizeof q)) slot = (slot + 1) & (size - 1);
        if (table[slot].id < 0) {
            memcpy(table[slot].q, q, sizeof q);
            table[slot].id = next++;
        }
        ids[v] = table[slot].id;
    }
    free(table);
    return ids;
}

edge_entry *edge_slot(edge_entry *table, size_t size, uint64_t key)
{
    size_t slot = fmix64(key) & (size - 1);
    while (table[slot].key && table[slot].key != key) slot = (slot + 1) & (size - 1);
    return &table[slot];
}

// Lines where two faces meet at 35 degrees or more, and along edges with one face.
bool scene_outline(scene_part_t *p)
{
    int32_t *ids = weld(p);
    if (!ids) return false;
    // There is at most one entry per directed edge, one per index, so the table stays at most half
    // full.
    size_t size = pow2_at_least(p->n_indices * (size_t)2 < 1 ? 1 : (size_t)p->n_indices * 2);
    edge_entry *table = (edge_entry *)calloc(size, sizeof *table);
    size_t cap = 0;
    bool ok = table != nullptr;
    if (!ok) g_nomem = true;
    for (int32_t t = 0; ok && t + 2 < p->n_indices; t += 3) {
        const uint32_t *tri = p->indices + t;
        int32_t id[3] = {ids[tri[0]], ids[tri[1]], ids[tri[2]]};
        // Triangles that collapse after welding add no edges.
        if (id[0] == id[1] || id[1] == id[2] || id[0] == id[2]) continue;
        const float *p0 = p->vertices + (size_t)tri[0] * 6, *p1 = p->vertices + (size_t)tri[1] * 6,
                    *p2 = p->vertices + (size_t)tri[2] * 6;
        float e1[3] = {p1[0] - p0[0], p1[1] - p0[1], p1[2] - p0[2]};
        float e2[3] = {p2[0] - p0[0], p2[1] - p0[1], p2[2] - p0[2]};
        float n[3] = {e1[1] * e2[2] - e1[2] * e2[1], e1[2] * e2[0] - e1[0] * e2[2], e1[0] * e2[1] - e1[1] * e2[0]};
        normalise(n);
        for (int e = 0; ok && e < 3; e++) {
            uint64_t u = (uint32_t)id[e], v = (uint32_t)id[(e + 1) % 3];
            int32_t ra = (int32_t)tri[e], rb = (int32_t)tri[(e + 1) % 3];
            // Looks for the same edge walked the other way by an earlier face. Normals whose dot
            // is at most 0.819152 (cos 35°) make a crease line.
            edge_entry *twin = edge_slot(table, size, (v << 32 | u) + 1);
            if (twin->key && twin->state == 1) {
                if (n[0] * twin->n[0] + n[1] * twin->n[1] + n[2] * twin->n[2] <= 0.819152f) ok = emit_line(p, &cap, ra, rb);
                twin->state = 2;
                continue;
            }
            edge_entry *own = edge_slot(table, size, (u << 32 | v) + 1);
            // A second face using the same directed edge is ignored.
            if (own->key) continue;
            own->key = (u << 32 | v) + 1;
            memcpy(own->n, n, sizeof n);
            own->a = ra;
            own->b = rb;
            own->state = 1;
        }
    }
    // Edges still waiting have only one face and become boundary lines.
    for (size_t i = 0; ok && i < size; i++)
        if (table[i].key && table[i].state == 1) ok = emit_line(p, &cap, table[i].a, table[i].b);
    free(table);
    free(ids);
    return ok;
}

// ---- tubes --------------------------------------------------------------------------------------

struct vec3 {
    // Spline points, in mm.
    double x, y, z;
};

vec3 operator+(vec3 a, vec3 b) { return {a.x + b.x, a.y + b.y, a.z + b.z}; }
vec3 operator-(vec3 a, vec3 b) { return {a.x - b.x, a.y - b.y, a.z - b.z}; }
vec3 operator*(vec3 a, double k) { return {a.x * k, a.y * k, a.z * k}; }
double dot(vec3 a, vec3 b) { return a.x * b.x + a.y * b.y + a.z * b.z; }
vec3 cross(vec3 a, vec3 b) { return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x}; }
double len(vec3 a) { return sqrt(dot(a, a)); }
vec3 unit(vec3 a)
{
    double l = len(a);
    return l > 0 ? a * (1 / l) : a;
}

// The point at u (0 ... 1) of the centripetal Catmull-Rom spline through the points.
vec3 curve_point(const vec3 *pts, int n, double u)
{
    // f selects the segment k and the local t. For example, n=3 and u=0.75 give f=1.5, k=1, t=0.5,
    // and u=1 clamps to the last segment at t=1.
    double f = (n - 1) * u;
    int k = (int)floor(f);
    double t = f - k;
    if (k >= n - 1) k = n - 2, t = 1;
    if (k < 0) k = 0, t = 0;
    // Ends get mirrored phantom points, such as 2·pts[0] − pts[1], so the first and last segments
    // have neighbours.
    vec3 p0 = k <= 0 ? pts[0] * 2 - pts[1] : pts[k - 1];
    vec3 p1 = pts[k], p2 = pts[k + 1];
    vec3 p3 = k + 2 >= n ? pts[n - 1] * 2 - pts[n - 2] : pts[k + 2];
    double d01 = sqrt(len(p1 - p0)), d12 = sqrt(len(p2 - p1)), d23 = sqrt(len(p3 - p2));
    // Near-zero spans are replaced so the tangent formulas never divide by zero.
    if (d12 < 1e-4) d12 = 1;
    if (d01 < 1e-4) d01 = d12;
    if (d23 < 1e-4) d23 = d12;
    vec3 m1 = ((p1 - p0) * (1 / d01) - (p2 - p0) * (1 / (d01 + d12)) + (p2 - p1) * (1 / d12)) * d12;
    vec3 m2 = ((p2 - p1) * (1 / d12) - (p3 - p1) * (1 / (d12 + d23)) + (p3 - p2) * (1 / d23)) * d12;
    vec3 c2 = p1 * -3 + p2 * 3 - m1 * 2 - m2;
    vec3 c3 = p1 * 2 - p2 * 2 + m1 + m2;
    // Hermite form of the segment, with the tangents m1 and m2 scaled to the span.
    return p1 + m1 * t + c2 * (t * t) + c3 * (t * t * t);
}

vec3 rotate(vec3 v, vec3 k, double angle)
{
    double c = cos(angle), s = sin(angle);
    // Rodrigues' rotation of v about the unit axis k.
    return v * c + cross(k, v) * s + k * (dot(k, v) * (1 - c));
}

// A tube of 8 sides along the spline through the points (mm), in metres.
bool make_tube(const vec3 *pts, int n, double dia, int32_t group, scene_tube_t *t)
{
    // 16 rings per point, at least 32. For example, 2 points give 32 rings and 5 give 80.
    int segs = 16 * n > 32 ? 16 * n : 32;
    double table[201];
    table[0] = 0;
    vec3 prev = curve_point(pts, n, 0);
    // A table of arc length at 201 samples of u, so rings can be spaced evenly by length.
    for (int j = 1; j <= 200; j++) {
        vec3 q = curve_point(pts, n, j / 200.0);
        table[j] = table[j - 1] + len(q - prev);
        prev = q;
    }
    double total = table[200];
    t->group = group;
    t->n_vertices = 9 * (segs + 1);
    t->n_indices = 48 * segs;
    t->vertices = (float *)malloc((size_t)t->n_vertices * 6 * sizeof(float));
    t->indices = (uint32_t *)malloc((size_t)t->n_indices * sizeof(uint32_t));
    if (!t->vertices || !t->indices) {
        g_nomem = true;
        return false;
    }
    vec3 tan_prev = {0, 0, 0}, nrm = {0, 0, 0};
    for (int k = 0; k <= segs; k++) {
        double s = k * total / segs;
        int lo = 0, hi = 200;
        // A binary search for the sample interval holding s, then linear interpolation back to u.
        while (hi - lo > 1) {
            int mid = (lo + hi) / 2;
            if (table[mid] <= s) lo = mid;
            else hi = mid;
        }
        double span = table[hi] - table[lo];
        double u = (lo + (span > 0 ? (s - table[lo]) / span : 0)) / 200.0;
        if (u > 1) u = 1;
        vec3 c = curve_point(pts, n, u);
        // Tangent by a central difference of ±1e-4 in u, clamped to 0…1.
        double ua = u + 1e-4 > 1 ? 1 : u + 1e-4, ub = u - 1e-4 < 0 ? 0 : u - 1e-4;
        vec3 d = curve_point(pts, n, ua) - curve_point(pts, n, ub);
        double dl = len(d);
        vec3 tan = d * (1 / (dl > 0 ? dl : 1));
        // The first normal is perpendicular to the tangent and chosen from the axis the tangent
        // leans on least.
        if (k == 0) {
            double ax[3] = {fabs(tan.x), fabs(tan.y), fabs(tan.z)};
            int a = 0;
            for (int i = 0; i < 3; i++)
                if (ax[i] <= ax[a]) a = i;
            vec3 axis = {a == 0 ? 1.0 : 0, a == 1 ? 1.0 : 0, a == 2 ? 1.0 : 0};
            nrm = cross(tan, unit(cross(tan, axis)));
        } else {
            // Later normals are turned by the angle between successive tangents (parallel
            // transport), so the tube does not twist.
            vec3 x = cross(tan_prev, tan);
            if (len(x) > 1e-9) {
                double cosang = dot(tan_prev, tan);
                nrm = rotate(nrm, unit(x), acos(cosang < -1 ? -1 : cosang > 1 ? 1 : cosang));
            }
        }
        tan_prev = tan;
        vec3 bin = cross(tan, nrm);
        // 9 vertices per ring: j=8 repeats j=0's position, so the last quad closes the ring on its
        // own vertices.
        for (int j = 0; j < 9; j++) {
            double a = 2 * M_PI * j / 8;
            vec3 dir = nrm * -cos(a) + bin * sin(a);
            vec3 p = c * (1 / 1000.0) + dir * (dia / 2 / 1000);
            float *v = t->vertices + ((size_t)k * 9 + j) * 6;
            v[0] = (float)p.x, v[1] = (float)p.y, v[2] = (float)p.z;
            v[3] = (float)dir.x, v[4] = (float)dir.y, v[5] = (float)dir.z;
        }
    }
    uint32_t *ix = t->indices;
    for (int k = 0; k < segs; k++)
        for (int j = 0; j < 8; j++) {
            uint32_t a = (uint32_t)(9 * k + j);
            // Two triangles per quad between ring k and ring k+1, giving 8 × 6 = 48 indices per
            // segment.
            uint32_t tri[6] = {a, a + 9, a + 1, a + 9, a + 10, a + 1};
            memcpy(ix, tri, sizeof tri);
            ix += 6;
        }
    return true;
}

// A tube along a JSON list of [x, y, z] points; 0 when it gives none (fewer than two points, or a
// point out of all reach), -1 when memory ran out.
int route_tube(json_node *list, double dia, int32_t group, scene_tube_t *t)
{
    int n = list && list->kind == JSON_ARRAY ? (int)(list->count < MAX_ROUTE_POINTS ? list->count : MAX_ROUTE_POINTS) : 0;
    if (n < 2) return 0;
    vec3 *pts = (vec3 *)malloc((size_t)n * sizeof *pts);
    if (!pts) {
        g_nomem = true;
        return -1;
    }
    for (int i = 0; i < n; i++) {
        json_node *p = json_at(list, (size_t)i);
        pts[i] = {json_num(json_at(p, 0), 0), json_num(json_at(p, 1), 0), json_num(json_at(p, 2), 0)};
        // No cable runs a kilometre; beyond that the spline's sums overflow into NaN.
        if (!(fabs(pts[i].x) <= MAX_ROUTE_MM && fabs(pts[i].y) <= MAX_ROUTE_MM && fabs(pts[i].z) <= MAX_ROUTE_MM)) {
            free(pts);
            return 0;
        }
    }
    bool ok = make_tube(pts, n, dia, group, t);
    free(pts);
    return ok ? 1 : -1;
}

// All fields are zero afterwards, so scene_free can call it again on an unused or failed tube.
void tube_free(scene_tube_t *t)
{
    free(t->vertices);
    free(t->indices);
    memset(t, 0, sizeof *t);
}

// ---- the archive's numbers ------------------------------------------------------------------------

void load_chain(json_node *archive, const char *key, bool along_x, scene_chain_t *c)
{
    json_node *n = json_get(json_path(archive, "viewer.chains"), key);
    memset(c, 0, sizeof *c);
    // Values are mm. Missing ones default to 0, except pitch and fill, which default to 1.
    c->h = json_num(json_get(n, "h"), 0);
    c->w = json_num(json_get(n, "w"), 0);
    c->pitch = json_num(json_get(n, "pitch"), 1);
    c->R = json_num(json_get(n, "R"), 0);
    c->L = json_num(json_get(n, "L"), 0);
    c->fixed = json_num(json_get(n, "fixed"), 0);
    // A chain along X takes its side offset from y and its travel from move_dx; a chain along Y
    // uses x and move_dy.
    c->side = json_num(json_get(n, along_x ? "y" : "x"), 0);
    c->z = json_num(json_get(n, "z"), 0);
    c->move = json_num(json_get(n, along_x ? "move_dx" : "move_dy"), 0);
    c->lift = json_num(json_get(n, "lift"), 0);
    c->fill = json_num(json_get(n, "fill"), 1);
    double sign = json_num(json_get(n, "loop_sign"), -1);
    c->loop_sign = std::isfinite(sign) && fabs(sign) < 1e9 ? (int32_t)sign : -1;
    // For example, L=500 and pitch=18 give round(27.8) = 28 links, capped at MAX_LINKS.
    double links = c->pitch > 0 ? round(c->L / c->pitch) : 0;
    c->links = links > 0 ? (int32_t)(links < MAX_LINKS ? links : MAX_LINKS) : 0;
    c->along_x = along_x;
}

void read_tool(json_node *archive)
{
    json_node *list = json_path(archive, "collision.spindle");
    // If several entries have id "tool", the last one sets the values.
    for (size_t i = 0; list && list->kind == JSON_ARRAY && i < list->count; i++) {
        json_node *e = json_at(list, i);
        if (strcmp(json_str(json_get(e, "id"), ""), "tool")) continue;
        json_node *h = json_get(e, "h");
        g_target->tool_radius = json_num(json_get(e, "r"), 0);
        g_h0 = json_num(json_at(h, 0), 0);
        // The tool length is the span of h: h[1] − h[0].
        g_target->tool_length = json_num(json_at(h, 1), 0) - g_h0;
    }
}

bool load_cables(scene_t *s, json_node *archive)
{
    json_node *routes = json_path(archive, "viewer.routes");
    size_t n = routes && routes->kind == JSON_OBJECT ? routes->count : 0;
    // One slot per route; a route that gives no tube leaves no gap, since n_tubes only counts made
    // tubes.
    s->tubes = (scene_tube_t *)calloc(n ? n : 1, sizeof *s->tubes);
    if (!s->tubes) {
        g_nomem = true;
        return false;
    }
    for (size_t i = 0; i < n; i++) {
        const char *name = routes->keys[i];
        const char *axis = json_str(json_get(json_path(archive, "viewer.route_groups"), name), "");
        // Routes listed as "x" or "y" ride that axis; any other route is loose.
        int32_t group = !strcmp(axis, "x") ? SCENE_X_CARRIAGE : !strcmp(axis, "y") ? SCENE_Y_TABLE : SCENE_LOOSE;
        double dia = json_num(json_get(json_path(archive, "viewer.cable_dia"), name), 6);
        int made = route_tube(routes->items[i], dia, group, &s->tubes[s->n_tubes]);
        if (made < 0) return false;
        s->n_tubes += made;
    }
    return true;
}

bool load_loop(scene_t *s, json_node *archive, char *err, size_t errlen)
{
    // These shapes sit at z_up 0, 40 and 80, the points between which scene_loop_vertices blends.
    static const char *const keys[3] = {"0.0", "40.0", "80.0"};
    for (int i = 0; i < 3; i++) {
        json_node *shape = json_get(json_path(archive, "viewer.service_loop"), keys[i]);
        int made = route_tube(shape, 16, SCENE_X_CARRIAGE, &s->loop[i]);
        if (made < 0) return false;
        // The loop is drawn by blending the shapes vertex by vertex.
        if (!made || s->loop[i].n_vertices != s->loop[0].n_vertices) {
            snprintf(err, errlen, i18n_gettext("scene", "machine archive: no service loop shape %s"), keys[i]);
            return false;
        }
    }
    return true;
}

// ---- the loader's steps -------------------------------------------------------------------------

void reset_loader(void)
{
    // Frees only arrays still held by buckets; build_parts zeroes the ones it hands to the scene.
    for (int i = 0; i < g_n_buckets; i++) {
        free(g_buckets[i].part.vertices);
        free(g_buckets[i].part.indices);
        free(g_buckets[i].part.edges);
    }
    free(g_buckets);
    free(g_seen);
    g_seen = nullptr;
    json_free(g_gltf);
    g_gltf = nullptr;
    g_bin = nullptr;
    g_bin_len = 0;
    g_buckets = nullptr;
    g_n_buckets = g_cap_buckets = 0;
    g_target = nullptr;
    g_h0 = 0;
    g_nomem = false;
}

uint32_t u32_at(const uint8_t *p)
{
    return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

bool read_glb(const uint8_t *b, size_t len, char *err, size_t errlen)
{
    // A GLB needs a 12-byte header and an 8-byte JSON chunk header, with the JSON text at byte 20.
    // The binary chunk's length is at n+20 and its data at n+28.
    if (len < 28 || u32_at(b) != 0x46546C67u) {
        snprintf(err, errlen, "%s", i18n_gettext("scene", "the 3D model is not a GLB file"));
        return false;
    }
    uint64_t n = u32_at(b + 12);
    if (n + 28 > len) {
        snprintf(err, errlen, "%s", i18n_gettext("scene", "the 3D model is cut short"));
        return false;
    }
    char *text = (char *)malloc(n + 1);
    if (!text) {
        g_nomem = true;
        return false;
    }
    memcpy(text, b + 20, n);
    text[n] = 0;
    g_gltf = json_parse(text, err, errlen);
    free(text);
    if (!g_gltf) return false;
    g_bin = b + n + 28;
    g_bin_len = u32_at(b + n + 20);
    // The binary length is clamped to the bytes that remain, so the accessor checks stay inside
    // the buffer.
    if (g_bin_len > len - (n + 28)) g_bin_len = len - (n + 28);
    return true;
}

// The root's children, each the top node of its group.
bool walk_model(scene_t *s, char *err, size_t errlen)
{
    json_node *nodes = json_get(g_gltf, "nodes");
    json_node *root = json_at(nodes, (size_t)whole(json_path(g_gltf, "scenes.0.nodes.0"), 0, 1e9));
    bool ok = root != nullptr;
    float r[16];
    if (ok) {
        node_matrix(root, r);
        memcpy(s->root, r, sizeof r);
        s->root[3] = s->root[7] = s->root[11] = 0;
    }
    g_seen = (bool *)calloc(nodes && nodes->count ? nodes->count : 1, sizeof *g_seen);
    if (!g_seen) g_nomem = true, ok = false;
    json_node *kids = json_get(root, "children");
    for (size_t i = 0; ok && kids && i < kids->count; i++) {
        int64_t ci = whole(json_at(kids, i), -1, 1e9);
        json_node *child = ci < 0 ? nullptr : json_at(nodes, (size_t)ci);
        float local[16], w[16], v[16];
        ok = child != nullptr;
        if (!ok) break;
        node_matrix(child, local);
        mat_mul(r, local, w);
        // Each top node's world matrix must be invertible; visit then rebuilds it from r.
        ok = mat_inverse(w, v) && visit(ci, r, group_of(json_str(json_get(child, "name"), "")), v, 1);
    }
    if (!ok && !g_nomem) snprintf(err, errlen, "%s", txt_range());
    return ok;
}

// Each part's arrays belong either to its bucket or to the scene, never both, so a failure partway
// is freed exactly once, by reset_loader or scene_free.
bool build_parts(scene_t *s)
{
    s->parts = (scene_part_t *)calloc(g_n_buckets ? (size_t)g_n_buckets : 1, sizeof *s->parts);
    if (!s->parts) {
        g_nomem = true;
        return false;
    }
    for (int i = 0; i < g_n_buckets; i++) {
        scene_part_t *p = &g_buckets[i].part;
        if (!scene_outline(p)) return false;
        s->parts[s->n_parts] = *p;
        memset(p, 0, sizeof *p);   // the scene owns the arrays now
        s->triangles += s->parts[s->n_parts].n_indices / 3;
        s->edges += s->parts[s->n_parts].n_edge_vertices / 2;
        s->n_parts++;
    }
    return true;
}

}  // namespace

void scene_free(scene_t *s)
{
    if (!s) return;
    for (int i = 0; i < s->n_parts; i++) {
        free(s->parts[i].vertices);
        free(s->parts[i].indices);
        free(s->parts[i].edges);
    }
    free(s->parts);
    for (int i = 0; s->tubes && i < s->n_tubes; i++) tube_free(&s->tubes[i]);
    free(s->tubes);
    for (int i = 0; i < 3; i++) tube_free(&s->loop[i]);
    memset(s, 0, sizeof *s);
}

bool scene_load(scene_t *s, const void *glb, size_t glb_len, const char *archive_text, char *err, size_t errlen)
{
    memset(s, 0, sizeof *s);
    mat_identity(s->root);
    reset_loader();
    if (errlen) err[0] = 0;
    json_node *archive = json_parse(archive_text ? archive_text : "", err, errlen);
    if (!archive) return false;

    // table_top defaults to 59 mm.
    s->table_top = json_num(json_path(archive, "viewer.table_top_z"), 59);
    g_target = s;
    read_tool(archive);
    s->tool_tip = (float)((s->table_top + g_h0) / 1000);
    // With no usable tool size the placeholder is not searched for. Only a missing length brings
    // in the 15.5 mm and 3.0 mm defaults.
    if (!(s->tool_radius > 0 && s->tool_length > 0)) {
        g_target = nullptr;
        if (!(s->tool_length > 0)) s->tool_length = 15.5, s->tool_radius = 3.0;
    }

    bool ok = read_glb((const uint8_t *)glb, glb ? glb_len : 0, err, errlen) && walk_model(s, err, errlen);
    // The glTF tree is freed before the parts are built; the outlines need only the buckets.
    json_free(g_gltf);
    g_gltf = nullptr;
    ok = ok && build_parts(s);
    if (ok) {
        // Centres are travel midpoints. For example, travel 0 to 300 gives an x_centre of 150.
        s->x_centre = (json_num(json_path(archive, "axes.0.travel.0"), 0) + json_num(json_path(archive, "axes.0.travel.1"), 0)) / 2;
        s->y_centre = (json_num(json_path(archive, "axes.1.travel.0"), 0) + json_num(json_path(archive, "axes.1.travel.1"), 0)) / 2;
        s->z_bottom = json_num(json_path(archive, "axes.2.travel.0"), 0);
        for (int i = 0; i < 3; i++) s->power_on[i] = json_num(json_at(json_get(archive, "power_on_pos"), (size_t)i), 0);
        load_chain(archive, "x", true, &s->chain_x);
        load_chain(archive, "y", false, &s->chain_y);
        ok = load_cables(s, archive) && load_loop(s, archive, err, errlen);
    }
    // A memory failure replaces any other message.
    if (!ok && g_nomem) snprintf(err, errlen, "%s", i18n_gettext("scene", "out of memory while loading the 3D model"));
    json_free(archive);
    reset_loader();
    // On failure the scene is left all zero.
    if (!ok) scene_free(s);
    return ok;
}

// Per-group offsets in metres. The Y table moves against Y, the X carriage and Z slide share the X
// offset, and the Z slide also rises by Z − z_bottom. For example, x=200 with x_centre=150 gives
// 0.05.
void scene_offsets(const scene_t *s, const double pos[3], float out[SCENE_GROUPS * 3])
{
    memset(out, 0, SCENE_GROUPS * 3 * sizeof(float));
    float dx = (float)((pos[0] - s->x_centre) / 1000);
    out[SCENE_Y_TABLE * 3 + 1] = (float)((s->y_centre - pos[1]) / 1000);
    out[SCENE_X_CARRIAGE * 3] = dx;
    out[SCENE_Z_SLIDE * 3] = dx;
    out[SCENE_Z_SLIDE * 3 + 2] = (float)((pos[2] - s->z_bottom) / 1000);
}

void scene_tip_on_table(const scene_t *s, const double pos[3], float out[3])
{
    out[0] = (float)((pos[0] - s->x_centre) / 1000);
    out[1] = (float)((pos[1] - s->y_centre) / 1000);
    out[2] = (float)((pos[2] - s->z_bottom + s->table_top) / 1000);
}

// Fills out (16 floats per link) with row-major link matrices. For example, fixed 0, end 200, L
// 600, R 50 and loop_sign -1 give b = (200 − 442.92)/2 ≈ −121.46, so d = −1 and lr ≈ 121.46.
int scene_chain_links(const scene_chain_t *c, float *out, double end)
{
    if (c->links <= 0) return 0;
    double b = (end + c->fixed + c->loop_sign * (c->L - M_PI * c->R)) / 2;
    double d = b >= c->fixed ? 1 : -1;
    double lr = fabs(b - c->fixed);
    double u = c->fill * c->pitch / 1000, h = c->h / 1000, w = c->w / 1000, side = c->side / 1000;
    for (int i = 0; i < c->links; i++) {
        double s = (i + 0.5) * c->pitch, p, rise, th;
        // Links run along the lower straight, then round a half circle of radius R that rises 2R,
        // then back along the upper straight.
        if (s <= lr) {
            p = c->fixed + d * s;
            rise = 0;
            th = d > 0 ? 0 : M_PI;
        } else if (s <= lr + M_PI * c->R) {
            double phi = c->R > 0 ? (s - lr) / c->R : 0;
            p = b + d * c->R * sin(phi);
            rise = c->R - c->R * cos(phi);
            th = d > 0 ? phi : M_PI - phi;
        } else {
            p = b - (s - lr - M_PI * c->R) * d;
            rise = 2 * c->R;
            th = d > 0 ? M_PI : 0;
        }
        double z = (c->z + c->lift + c->h / 2 + rise) / 1000, co = cos(th), si = sin(th);
        p /= 1000;
        float *m = out + (size_t)i * 16;
        double rows[16];
        if (c->along_x) {
            // Each link is scaled by u along its run, w across and h in height, and turned by th
            // about the cross axis.
            double r[16] = {u * co, 0, -h * si, p, 0, w, 0, side, u * si, 0, h * co, z, 0, 0, 0, 1};
            memcpy(rows, r, sizeof r);
        } else {
            double r[16] = {w, 0, 0, side, 0, u * co, -h * si, p, 0, u * si, h * co, z, 0, 0, 0, 1};
            memcpy(rows, r, sizeof r);
        }
        for (int k = 0; k < 16; k++) m[k] = (float)rows[k];
    }
    return c->links;
}

void scene_loop_vertices(const scene_t *s, float *out, double z_up)
{
    const scene_tube_t *a = &s->loop[0], *b = &s->loop[0];
    double t = 0;
    // Below 0 (and for NaN) shape 0 is used alone, 0–40 blends shapes 0 and 1, 40–80 blends 1 and
    // 2, and above 80 shape 2 is used. For example, z_up 60 gives halfway between shapes 1 and 2.
    if (z_up > 80) a = b = &s->loop[2];
    else if (z_up > 40) a = &s->loop[1], b = &s->loop[2], t = (z_up - 40) / 40;
    else if (z_up >= 0) b = &s->loop[1], t = z_up / 40;
    if (!a->vertices || !b->vertices) return;
    for (int32_t i = 0; i < a->n_vertices; i++) {
        const float *p = a->vertices + (size_t)i * 6, *q = b->vertices + (size_t)i * 6;
        float *o = out + (size_t)i * 6;
        // out must hold 6 floats per vertex; the blended normals are renormalised.
        for (int k = 0; k < 6; k++) o[k] = (float)(p[k] + (q[k] - p[k]) * t);
        normalise(o + 3);
    }
}
