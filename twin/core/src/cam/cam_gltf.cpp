// glTF 2.0 and GLB: the JSON (from the GLB container or the text), the buffers (data URIs, the
// binary chunk, files beside the asset), then the scene's node tree walked with each node's
// transform, appending the triangle primitives in millimetres with Z up. Compressed, quantized,
// sparse and instanced content is refused with how to export it instead.
#include "cam/cam_expr.h"
#include "cam/cam_import.h"
#include "cam/cam_mesh_soup.h"
#include "foundation/cam_math.h"
#include "foundation/json.h"
#include "foundation/le.h"
#include "foundation/plat.h"

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// Caps on buffers, node nesting, accessor element count and placed primitives.
enum { GL_MAX_BUFFERS = 16, GL_MAX_DEPTH = 64, GL_MAX_COUNT = 15000000, GL_MAX_PRIMS = 4000000 };

struct gl_buf_t {
    const uint8_t *bytes;
    size_t len;
    uint8_t *owned;      // freed with the context; null for the binary chunk
};

// Holds the state of one read; gl_read frees its buffers, visited flags and parsed root whichever
// step failed.
struct gl_ctx_t {
    json_node *root;
    gl_buf_t bufs[GL_MAX_BUFFERS];
    size_t nbufs;
    const uint8_t *bin;  // the GLB binary chunk, or null
    size_t binlen;
    const char *dir;
    // One flag per entry of "nodes", so each node is placed at most once.
    bool *visited;
    size_t nnodes;
    // prims counts placed primitives against GL_MAX_PRIMS; left_out counts skipped point and line
    // primitives.
    long prims, left_out;
    // The soup receiving vertices, triangles, notes and the failure message.
    cam_soup_t *s;
};

// A validated accessor.
struct gl_view_t {
    // first points at element 0 inside its buffer, and element i starts stride·i bytes after it.
    const uint8_t *first;
    size_t stride, count;
    int comps, ctype;
};

static bool gl_fail(gl_ctx_t *c, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
// Formats into the soup's message and returns false, so callers can return it directly.
static bool gl_fail(gl_ctx_t *c, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(c->s->msg, sizeof c->s->msg, fmt, ap);
    va_end(ap);
    return false;
}

// An index or count as "%.0f" writes it, from the CAM's own number text.
struct gl_num_t {
    char t[48];
};
static gl_num_t gl_n(double x)
{
    gl_num_t n;
    cam_fmt(n.t, sizeof n.t, 0, x);
    return n;
}

// A missing member gives def and a member of another kind gives NaN, which every gl_whole check
// then rejects.
static double gl_num(json_node *n, double def)
{
    if (!n) return def;
    return n->kind == JSON_NUMBER ? n->number : NAN;
}

// True for a whole number in [lo, hi]; NaN fails the comparisons.
static bool gl_whole(double x, double lo, double hi) { return x >= lo && x <= hi && x == (double)(long long)x; }

static json_node *gl_entry(json_node *list, double index)
{
    if (!list || list->kind != JSON_ARRAY || !gl_whole(index, 0, (double)list->count - 1)) return nullptr;
    return json_at(list, (size_t)index);
}

// ---- container and buffers ---------------------------------------------------------------------

static bool gl_glb(gl_ctx_t *c, const uint8_t *d, size_t len, const uint8_t **json, size_t *jlen)
{
    // The GLB header holds the magic, the version at 4 and the total length at 8, which is not
    // read. The first chunk has its length at 12, its type at 16 and its data at 20.
    bool magic = len >= 8 && !memcmp(d, "glTF", 4);
    if (len < 20 || !magic) {
        // A file under 20 bytes that starts with the magic is reported by its version field.
        if (magic) return gl_fail(c, "glTF: version %u - only glTF 2.0 is read", le32_get(d + 4));
        return gl_fail(c, "GLB: not a binary glTF file");
    }
    if (le32_get(d + 4) != 2) return gl_fail(c, "glTF: version %u - only glTF 2.0 is read", le32_get(d + 4));
    uint64_t L = le32_get(d + 12);
    // Comparing L with len - 20 keeps the JSON inside the data.
    if (memcmp(d + 16, "JSON", 4) || L > len - 20) return gl_fail(c, "GLB: its first chunk is not the JSON");
    *json = d + 20, *jlen = (size_t)L;
    // A BIN chunk is taken only when its 8-byte header fits after the JSON and its length fits the
    // rest; otherwise there is simply no binary chunk. For example, with len 1000 and L 200 the
    // header is at 220, the data at 228, and at most 772 bytes.
    if (len - 20 - L > 7 && !memcmp(d + 24 + L, "BIN", 4)) {
        uint64_t B = le32_get(d + 20 + L);
        if (B <= len - 28 - L) c->bin = d + 28 + L, c->binlen = (size_t)B;
    }
    return true;
}

static int gl_b64(char ch)
{
    // Gives the value of a standard base64 symbol, and -1 for any other character.
    if (ch >= 'A' && ch <= 'Z') return ch - 'A';
    if (ch >= 'a' && ch <= 'z') return ch - 'a' + 26;
    if (ch >= '0' && ch <= '9') return ch - '0' + 52;
    return ch == '+' ? 62 : ch == '/' ? 63 : -1;
}

// Decodes the base64 after ";base64," up to the first '=' into an owned buffer. Each symbol adds 6
// bits and a byte comes out per 8, so 6 symbols give 4 bytes with 4 bits unused. Any character
// outside the alphabet fails.
static bool gl_data_uri(gl_ctx_t *c, size_t i, const char *uri, gl_buf_t *b)
{
    const char *p = strstr(uri, ";base64,");
    if (!p) return gl_fail(c, "glTF: buffer %zu's data URI is not base64", i);
    p += 8;
    size_t n = strcspn(p, "=");
    // n·3/4 + 1 bytes hold every full byte that n symbols can give.
    uint8_t *out = (uint8_t *)malloc(n * 3 / 4 + 1);
    if (!out) return gl_fail(c, "glTF: out of memory");
    size_t o = 0;
    uint32_t acc = 0;
    int bits = 0;
    for (size_t k = 0; k < n; k++) {
        int v = gl_b64(p[k]);
        if (v < 0) return free(out), gl_fail(c, "glTF: buffer %zu's data URI is not base64", i);
        acc = acc << 6 | (uint32_t)v, bits += 6;
        if (bits >= 8) bits -= 8, out[o++] = (uint8_t)(acc >> bits);
    }
    b->bytes = b->owned = out, b->len = o;
    return true;
}

static int gl_hex(char ch)
{
    if (ch >= '0' && ch <= '9') return ch - '0';
    if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
    if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
    return -1;
}

// The file name with its %XX escapes decoded; false when it may not name a file beside the
// asset (checked after decoding, so an escaped "../" cannot climb out).
static bool gl_file_name(const char *uri, char *out, size_t outn)
{
    size_t o = 0;
    size_t n = strlen(uri);
    for (size_t k = 0; k < n && o + 1 < outn; k++) {
        // A '%' not followed by two hex digits is copied as it is.
        int h = k + 2 < n ? gl_hex(uri[k + 1]) : -1;
        int l = h >= 0 ? gl_hex(uri[k + 2]) : -1;
        if (uri[k] == '%' && h >= 0 && l >= 0) {
            char ch = (char)(h * 16 + l);
            // An escaped NUL fails.
            if (!ch) return false;
            out[o++] = ch, k += 2;
        } else {
            out[o++] = uri[k];
        }
    }
    out[o] = 0;
    return o > 0 && !strpbrk(out, "/\\:") && !strstr(out, "..");
}

// Reads a buffer file beside the asset into owned memory. The uri may be at most 199 characters,
// the joined path must fit, and a path that exists must lie inside dir.
static bool gl_file(gl_ctx_t *c, size_t i, const char *uri, gl_buf_t *b)
{
    char name[200], path[1100];
    bool ok = c->dir && strlen(uri) <= 199 && gl_file_name(uri, name, sizeof name);
    ok = ok && snprintf(path, sizeof path, "%s/%s", c->dir, name) < (int)sizeof path;
    // The name is checked, but a link beside the asset could still point anywhere.
    ok = ok && (!plat_file_exists(path) || cam_path_inside(path, c->dir));
    if (!ok)
        return gl_fail(c, "glTF: buffer %zu is in a file (%.200s) - one beside the .gltf (a name, no folders up), or a .glb",
                       i, uri);
    long long size = 0;
    int why = 0;
    char msg[400];
    // The open is limited to 1 GiB. A path outside dir reports cam_file_open's own message, while
    // other failures give the read message.
    FILE *f = cam_file_open(path, 1073741824LL, &size, &why, msg, sizeof msg);
    if (!f && why == CAM_FILE_OUTSIDE) return gl_fail(c, "%s", msg);
    // The extra byte keeps malloc from getting 0 for an empty file.
    uint8_t *bytes = f ? (uint8_t *)malloc((size_t)size + 1) : nullptr;
    ok = bytes && fread(bytes, 1, (size_t)size, f) == (size_t)size;
    if (f) fclose(f);
    if (!ok) return free(bytes), gl_fail(c, "glTF: cannot read buffer %zu's file %.200s", i, uri);
    b->bytes = b->owned = bytes, b->len = (size_t)size;
    return true;
}

// Fills c->bufs from "buffers", each from a data URI, a file or, for buffer 0 with no uri, the GLB
// binary chunk.
static bool gl_buffers(gl_ctx_t *c)
{
    json_node *list = json_get(c->root, "buffers");
    size_t n = list && list->kind == JSON_ARRAY ? list->count : 0;
    if (n > GL_MAX_BUFFERS) return gl_fail(c, "glTF: %zu buffers - 16 at most", n);
    for (size_t i = 0; i < n; i++) {
        json_node *bn = json_at(list, i);
        json_node *u = json_get(bn, "uri");
        gl_buf_t *b = &c->bufs[i];
        bool ok;
        if (u && u->kind == JSON_STRING && !strncmp(u->text, "data:", 5)) ok = gl_data_uri(c, i, u->text, b);
        else if (u && u->kind == JSON_STRING) ok = gl_file(c, i, u->text, b);
        else if (i == 0 && c->bin) b->bytes = c->bin, b->len = c->binlen, ok = true;
        else ok = gl_fail(c, "glTF: buffer %zu has no uri and there is no binary chunk", i);
        // Counted before ok is checked, so gl_read frees the owned memory of every buffer filled
        // so far.
        c->nbufs = i + 1;
        if (!ok) return false;
        double bl = gl_num(json_get(bn, "byteLength"), 0);
        // The data may be longer than byteLength but not shorter; a missing byteLength reads as 0.
        if (bl > (double)b->len)
            return gl_fail(c, "glTF: buffer %zu has %zu bytes, its byteLength says %s", i, b->len, gl_n(bl).t);
    }
    return true;
}

// Required extensions for materials, textures and punctual lights are passed over. The first other
// one fails, with a compression hint when its name holds draco or meshopt.
static bool gl_required(gl_ctx_t *c)
{
    json_node *req = json_get(c->root, "extensionsRequired");
    for (size_t i = 0; req && req->kind == JSON_ARRAY && i < req->count; i++) {
        const char *e = json_str(json_at(req, i), "");
        if (!strncmp(e, "KHR_materials_", 14) || !strncmp(e, "KHR_texture_", 12) || !strcmp(e, "KHR_lights_punctual"))
            continue;
        bool packed = strstr(e, "draco") || strstr(e, "meshopt");
        return gl_fail(c, "glTF: it needs %.60s to be read%s", e,
                       packed ? " - a compressed mesh: export it without compression (Draco, meshopt)" : " - export it without");
    }
    return true;
}

// ---- accessors ---------------------------------------------------------------------------------

static int gl_csize(int ctype) { return ctype <= 5121 ? 1 : ctype <= 5123 ? 2 : 4; }

// Validates accessor index for positions (comps 3, VEC3) or indices (comps 1, SCALAR) and returns
// a view of its first element. The view must lie inside its buffer. The last element must end
// within the view: (count−1)·stride + byteOffset + element size ≤ view length, so 100 tightly
// packed float VEC3s need 1188 + 12 = 1200 bytes.
static bool gl_acc(gl_ctx_t *c, int comps, double index, gl_view_t *out)
{
    json_node *a = gl_entry(json_get(c->root, "accessors"), index);
    if (!a) return gl_fail(c, "glTF: no accessor %s", gl_n(index).t);
    if (json_get(a, "sparse")) return gl_fail(c, "glTF: accessor %s is sparse - export without sparse accessors", gl_n(index).t);
    const char *type = json_str(json_get(a, "type"), "");
    double ct = gl_num(json_get(a, "componentType"), NAN), count = gl_num(json_get(a, "count"), NAN);
    bool ctype_ok = ct == 5120 || ct == 5121 || ct == 5122 || ct == 5123 || ct == 5125 || ct == 5126;
    if (strcmp(type, comps == 3 ? "VEC3" : "SCALAR") || !ctype_ok || !gl_whole(count, 0, GL_MAX_COUNT))
        return gl_fail(c, "glTF: accessor %s (%.12s, component type %s) is not what a mesh's %s are", gl_n(index).t,
                       type, gl_n(ct).t, comps == 3 ? "positions" : "indices");
    json_node *v = gl_entry(json_get(c->root, "bufferViews"), gl_num(json_get(a, "bufferView"), NAN));
    if (!v) return gl_fail(c, "glTF: accessor %s has no buffer view", gl_n(index).t);
    double buf = gl_num(json_get(v, "buffer"), NAN), voff = gl_num(json_get(v, "byteOffset"), 0);
    double vlen = gl_num(json_get(v, "byteLength"), NAN), aoff = gl_num(json_get(a, "byteOffset"), 0);
    double vstride = gl_num(json_get(v, "byteStride"), 0);
    // Element sizes follow glTF's component type codes: 5120 and 5121 take 1 byte, 5122 and 5123
    // take 2, 5125 and 5126 take 4.
    double esize = comps * gl_csize((int)ct);
    double stride = vstride > 0 ? vstride : esize;
    // An explicit stride must be whole, at least one element and at most 252 bytes.
    bool ok = gl_whole(buf, 0, (double)c->nbufs - 1) && gl_whole(voff, 0, 1e15) && gl_whole(vlen, 0, 1e15) &&
              gl_whole(aoff, 0, vlen) && (vstride == 0 || (gl_whole(vstride, esize, 252)));
    ok = ok && voff + vlen <= (double)c->bufs[(size_t)buf].len;
    ok = ok && (count == 0 || vlen >= (count - 1) * stride + aoff + esize);
    if (!ok) return gl_fail(c, "glTF: accessor %s reaches past its buffer view (or the view past its buffer)", gl_n(index).t);
    out->first = c->bufs[(size_t)buf].bytes + (size_t)voff + (size_t)aoff;
    out->stride = (size_t)stride, out->count = (size_t)count;
    out->comps = comps, out->ctype = (int)ct;
    return true;
}

// Reads index i as 1, 2 or 4 little-endian bytes, by component type.
static uint32_t gl_index(const gl_view_t *v, size_t i)
{
    const uint8_t *p = v->first + i * v->stride;
    return v->ctype == 5121 ? p[0] : v->ctype == 5123 ? le16_get(p) : le32_get(p);
}

// ---- nodes -------------------------------------------------------------------------------------

static bool gl_vec(json_node *n, double *out, int k)
{
    // A missing member keeps the defaults and a non-array fails. Only the first k entries are
    // read, and a shorter array leaves the rest at their defaults; non-number entries become NaN,
    // which gl_local rejects.
    if (!n) return true;
    if (n->kind != JSON_ARRAY) return false;
    for (int i = 0; i < k && (size_t)i < n->count; i++) out[i] = gl_num(json_at(n, (size_t)i), NAN);
    return true;
}

// Builds the local transform as a row-major 3×4 matrix. It is either the top three rows of a
// column-major 16-entry "matrix", or rotation·scale with translation from TRS. Any non-finite
// entry fails.
static bool gl_local(json_node *node, double L[12])
{
    json_node *mat = json_get(node, "matrix");
    if (mat && mat->kind == JSON_ARRAY && mat->count == 16) {
        for (int r = 0; r < 3; r++)
            for (int col = 0; col < 4; col++) L[4 * r + col] = gl_num(json_at(mat, (size_t)(4 * col + r)), NAN);
    } else {
        double t[3] = {0, 0, 0}, q[4] = {0, 0, 0, 1}, s[3] = {1, 1, 1};
        if (!gl_vec(json_get(node, "translation"), t, 3) || !gl_vec(json_get(node, "rotation"), q, 4) ||
            !gl_vec(json_get(node, "scale"), s, 3))
            return false;
        double x = q[0], y = q[1], z = q[2], w = q[3];
        // The quaternion's rotation matrix, exact for a unit quaternion; each column is then
        // scaled by s.
        double R[3][3] = {{1 - 2 * (y * y + z * z), 2 * (x * y - z * w), 2 * (x * z + y * w)},
                          {2 * (x * y + z * w), 1 - 2 * (x * x + z * z), 2 * (y * z - x * w)},
                          {2 * (x * z - y * w), 2 * (y * z + x * w), 1 - 2 * (x * x + y * y)}};
        for (int r = 0; r < 3; r++) {
            for (int col = 0; col < 3; col++) L[4 * r + col] = R[r][col] * s[col];
            L[4 * r + 3] = t[r];
        }
    }
    for (int i = 0; i < 12; i++)
        if (!std::isfinite(L[i])) return false;
    return true;
}

// Appends the triangles of a primitive whose positions start at soup vertex base. Mode 4 takes
// each three corners, 5 a strip and 6 a fan around corner 0; without indices the corners are the
// positions in order. swap reverses each triangle when the transform mirrors.
static bool gl_triangles(gl_ctx_t *c, int mode, const gl_view_t *idx, bool has_idx, size_t npos, long base, bool swap)
{
    size_t k = has_idx ? idx->count : npos;
    if (k < 3) return true;
    // For example, 5 corners give 1 triangle in mode 4 and 3 as a strip or fan.
    size_t ntri = mode == 4 ? k / 3 : k - 2;
    for (size_t j = 0; j < ntri; j++) {
        size_t a, b, d;
        if (mode == 4) a = 3 * j, b = 3 * j + 1, d = 3 * j + 2;
        else if (mode == 6) a = 0, b = j + 1, d = j + 2;
        else if ((j + 2) % 2 == 0) a = j, b = j + 1, d = j + 2;
        else a = j, b = j + 2, d = j + 1;
        size_t corner[3] = {a, b, d};
        for (size_t &v : corner) {
            if (has_idx) v = gl_index(idx, v);
            // Every corner, indexed or not, must name one of this primitive's positions.
            if (v >= npos) return gl_fail(c, "glTF: an index past its positions (%zu)", npos);
        }
        if (!soup_t3(c->s, base + (long)corner[0], base + (long)corner[swap ? 2 : 1], base + (long)corner[swap ? 1 : 2]))
            return false;
    }
    return true;
}

// Places one primitive under world transform W. It counts the primitive, refuses compressed ones,
// skips points and lines, then appends its positions transformed and its triangles. Each placement
// appends its own copy of the vertices.
static bool gl_primitive(gl_ctx_t *c, json_node *prim, const double W[12])
{
    if (++c->prims > GL_MAX_PRIMS)
        return gl_fail(c, "glTF: more than 4 million primitives placed (nodes sharing meshes) - too many for a part to machine");
    json_node *ext = json_get(prim, "extensions");
    if (json_get(ext, "KHR_draco_mesh_compression") || json_get(ext, "EXT_meshopt_compression"))
        return gl_fail(c, "glTF: the mesh is compressed (Draco or meshopt) - export it uncompressed");
    double mode = gl_num(json_get(prim, "mode"), 4);
    // Modes other than 4, 5 and 6 are counted for a note and not read.
    if (mode != 4 && mode != 5 && mode != 6) return c->left_out++, true;
    json_node *pos = json_get(json_get(prim, "attributes"), "POSITION");
    json_node *ind = json_get(prim, "indices");
    gl_view_t pv = {}, iv = {};
    if (pos) {
        if (!gl_acc(c, 3, gl_num(pos, NAN), &pv)) return false;
        if (pv.ctype != 5126) return gl_fail(c, "glTF: positions stored as integers (quantized) - export them as floats");
    }
    if (ind) {
        if (!gl_acc(c, 1, gl_num(ind, NAN), &iv)) return false;
        if (iv.ctype != 5121 && iv.ctype != 5123 && iv.ctype != 5125)
            return gl_fail(c, "glTF: indices that are not unsigned integers");
    }
    // With neither positions nor indices there is nothing to add.
    if (!pos && !ind) return true;
    // Triangle corners are numbered from the soup's vertex count before this primitive.
    long base = c->s->nv;
    for (size_t i = 0; i < pv.count; i++) {
        const uint8_t *p = pv.first + i * pv.stride;
        double x = soup_f32(p), y = soup_f32(p + 4), z = soup_f32(p + 8);
        double w[3];
        for (int r = 0; r < 3; r++) w[r] = W[4 * r] * x + W[4 * r + 1] * y + W[4 * r + 2] * z + W[4 * r + 3];
        // glTF's metres with Y up become millimetres with Z up.
        if (!soup_v(c->s, 1000 * w[0], -1000 * w[2], 1000 * w[1])) return false;
    }
    // A negative determinant means W mirrors, so triangle winding is reversed.
    return gl_triangles(c, (int)mode, &iv, ind != nullptr, pv.count, base, xf_det(W) < 0);
}

// Places node n under parent transform P and recurses into its children. Reaching a node twice
// fails, which refuses cycles and shared children, and nesting beyond 64 fails too.
static bool gl_node(gl_ctx_t *c, const double P[12], int depth, double n)
{
    if (depth > GL_MAX_DEPTH) return gl_fail(c, "glTF: nodes nested more than 64 deep (one within itself?)");
    json_node *node = gl_entry(json_get(c->root, "nodes"), n);
    if (!node) return gl_fail(c, "glTF: no node %s", gl_n(n).t);
    if (c->visited[(size_t)n])
        return gl_fail(c, "glTF: node %s is reached twice - a node has one parent (its children shared, or a cycle)", gl_n(n).t);
    c->visited[(size_t)n] = true;
    if (json_get(json_get(node, "extensions"), "EXT_mesh_gpu_instancing"))
        return gl_fail(c, "glTF: node %s is instanced on the GPU (EXT_mesh_gpu_instancing) - export the copies as nodes of their own",
                       gl_n(n).t);
    double L[12], W[12];
    if (!gl_local(node, L)) return gl_fail(c, "glTF: node %s's transform is not a number", gl_n(n).t);
    // W = P·L, so the node's own transform applies first.
    xf_mul(W, P, L);
    json_node *mi = json_get(node, "mesh");
    if (mi) {
        json_node *mesh = gl_entry(json_get(c->root, "meshes"), gl_num(mi, NAN));
        json_node *prims = json_get(mesh, "primitives");
        if (!prims || prims->kind != JSON_ARRAY) return gl_fail(c, "glTF: node %s's mesh is not there", gl_n(n).t);
        for (size_t i = 0; i < prims->count; i++)
            if (!gl_primitive(c, json_at(prims, i), W)) return false;
    }
    json_node *kids = json_get(node, "children");
    for (size_t i = 0; kids && kids->kind == JSON_ARRAY && i < kids->count; i++)
        if (!gl_node(c, W, depth + 1, gl_num(json_at(kids, i), NAN))) return false;
    return true;
}

// The default scene's nodes, or else every node that is no node's child.
static bool gl_walk(gl_ctx_t *c)
{
    // The roots are the default scene's nodes, taking scene 0 when none is named, or else the
    // nodes no other node lists as a child.
    json_node *nodes = json_get(c->root, "nodes");
    c->nnodes = nodes && nodes->kind == JSON_ARRAY ? nodes->count : 0;
    // At least one flag is allocated, so an empty node list still gets a buffer.
    c->visited = (bool *)calloc(c->nnodes ? c->nnodes : 1, sizeof(bool));
    if (!c->visited) return gl_fail(c, "glTF: out of memory");
    double id[12];
    xf_identity(id);
    json_node *scene = gl_entry(json_get(c->root, "scenes"), gl_num(json_get(c->root, "scene"), 0));
    json_node *roots = json_get(scene, "nodes");
    if (scene && roots && roots->kind == JSON_ARRAY) {
        for (size_t i = 0; i < roots->count; i++)
            if (!gl_node(c, id, 0, gl_num(json_at(roots, i), NAN))) return false;
        return true;
    }
    bool *child = (bool *)calloc(c->nnodes ? c->nnodes : 1, sizeof(bool));
    if (!child) return gl_fail(c, "glTF: out of memory");
    for (size_t i = 0; i < c->nnodes; i++) {
        json_node *kids = json_get(json_at(nodes, i), "children");
        for (size_t k = 0; kids && kids->kind == JSON_ARRAY && k < kids->count; k++) {
            double v = gl_num(json_at(kids, k), NAN);
            if (gl_whole(v, 0, (double)c->nnodes - 1)) child[(size_t)v] = true;
        }
    }
    bool ok = true;
    // When every node is some node's child nothing is placed, and gl_document then reports no
    // triangles.
    for (size_t i = 0; ok && i < c->nnodes; i++)
        if (!child[i]) ok = gl_node(c, id, 0, (double)i);
    free(child);
    return ok;
}

static bool gl_document(gl_ctx_t *c, const uint8_t *json, size_t jlen)
{
    // Copies the JSON into NUL-terminated text for json_parse. It then checks required extensions,
    // loads buffers and walks the scene, in that order, since the walk reads the buffers. It fails
    // when no triangle came out, and notes any point or line primitives left out.
    char *text = (char *)malloc(jlen + 1);
    if (!text) return gl_fail(c, "out of memory");
    memcpy(text, json, jlen);
    text[jlen] = 0;
    char jerr[300];
    c->root = json_parse(text, jerr, sizeof jerr);
    free(text);
    if (!c->root) return gl_fail(c, "glTF: its JSON: %s", jerr);
    if (!gl_required(c) || !gl_buffers(c) || !gl_walk(c)) return false;
    if (!c->s->nt) return gl_fail(c, "glTF: no triangles in its scene");
    if (c->left_out) {
        char note[100];
        snprintf(note, sizeof note, "glTF: %ld primitive%s of points or lines left out", c->left_out, c->left_out == 1 ? "" : "s");
        mesh_note(c->s->notes, note);
    }
    return true;
}

// data is the GLB file when glb is set and the glTF JSON text otherwise, and dir is the folder for
// buffer files. Triangles go into s, and on failure it returns false with s->msg set. What the
// read allocated is freed on either path.
bool gl_read(const uint8_t *data, size_t len, bool glb, const char *dir, cam_soup_t *s)
{
    // Zero-initialised, so cleanup finds null pointers for steps never reached.
    gl_ctx_t c = {};
    c.s = s, c.dir = dir;
    const uint8_t *json = data;
    size_t jlen = len;
    bool ok = (!glb || gl_glb(&c, data, len, &json, &jlen)) && gl_document(&c, json, jlen);
    for (size_t i = 0; i < c.nbufs; i++) free(c.bufs[i].owned);
    free(c.visited);
    json_free(c.root);
    return ok;
}
