// DXF drawings: the text is cut once into (group code, value) pairs that point into one copy of
// it; sections, blocks and entities are then read by index ranges, so an insert re-reads its
// block's pairs without parsing. Curves are sampled adaptively at a tolerance that follows each
// insert's scale; counters bound what arrays and self-repeating blocks can multiply.
#include "cam/cam_dxf.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cam/cam_expr.h"
#include "cam/cam_join.h"
#include "foundation/cam_math.h"

// Limits on the work one drawing can cause. cx_max_pairs caps the pairs read, cx_max_verts caps
// the vertices placed over all paths, cx_max_depth caps insert nesting and sizes the insert stack,
// cx_max_copies caps rows times columns of one insert, and cx_max_ctrl caps the control, fit and
// weight points kept per spline.
enum {
    cx_max_pairs = 40000000,
    cx_max_verts = 2000000,
    cx_max_depth = 16,
    cx_max_copies = 100000,
    cx_max_ctrl = 200000,
};
// Held as a double so that adding the pair counts of many repeated copies cannot overflow;
// cx_entity checks it before each entity and cx_repeat checks it before each counted copy.
static const double cx_max_visits = 200000000.0;
// A path with any vertex whose x or y lies beyond this, after placing, is dropped and counted in
// far_out.
static const double cx_far = 1e9;
static const double cx_pi = 3.141592653589793;

// Shared by every limit that stops the whole read: the vertex limit, the visited-pairs limit and
// an insert whose rows times columns exceed cx_max_copies.
static const char cx_too_large[] =
    "DXF: more than 2000000 segments, or 200000000 entities with every insert's copies counted (blocks "
    "repeated in arrays, or within themselves?) - too large to cut";
static const char cx_oom[] = "DXF: out of memory";

// The kinds counted and left out, in the order the note names them.
enum { cx_kinds = 10 };
// Indexed by the kind numbers in cx_map; the last entry also counts unlisted types and splines
// that have neither a usable knot form nor fit points.
static const char *const cx_kind_name[cx_kinds] = {"TEXT", "MTEXT", "HATCH", "DIMENSION", "POINT",
                                                   "SOLID", "LEADER", "3D entities", "IMAGE", "other entities"};
struct cx_map_t {
    const char *type;
    int kind;
};
// Searched linearly by cx_count_kind with an exact, case-sensitive compare, so a type name in
// other case falls into the last kind.
static const cx_map_t cx_map[] = {
    {"TEXT", 0},     {"ATTDEF", 0},     {"ATTRIB", 0},     {"MTEXT", 1},          {"HATCH", 2},
    {"DIMENSION", 3}, {"ARC_DIMENSION", 3}, {"POINT", 4},  {"SOLID", 5},          {"TRACE", 5},
    {"WIPEOUT", 5},  {"LEADER", 6},     {"MLEADER", 6},    {"MULTILEADER", 6},    {"TOLERANCE", 6},
    {"3DFACE", 7},   {"3DSOLID", 7},    {"REGION", 7},     {"BODY", 7},           {"MESH", 7},
    {"SURFACE", 7},  {"IMAGE", 8},
};

// mm per unit by $INSUNITS code; 0: not said.
static const double cx_units[17] = {0,     25.4,   304.8,     1609344, 1,        10,    1000, 1000000, 0.0000254,
                                    0.0254, 914.4, 0.0000001, 0.000001, 0.001, 100,  10000,   100000};

// code lies in 0..1071 (cx_code); v points into st->text as a nul-terminated, trimmed string, or
// at the text's final terminator, an empty value, when the file ends after a code line.
struct cx_pair_t {
    int code;
    const char *v;
};

// name points into st->text or at a literal; first and end bound the entity pairs that each insert
// re-reads; bx, by is the base point (10/20), which is subtracted before an insert scales the
// block.
struct cx_block_t {
    const char *name;
    int first, end;   // entity pairs [first, end)
    double bx, by;
};

// Example: cx_move(3, 4) is {1, 0, 0, 1, 3, 4}, and a 90° turn is {0, 1, -1, 0, 0, 0}.
struct cx_xf_t {
    double m[6];   // x' = a x + c y + e, y' = b x + d y + f
};

// What the reader left out, by reason; all ints, so that a copy's counts can be added again.
struct cx_counts_t {
    // One counter per cx_kind_name entry.
    int kinds[cx_kinds];
    // Each counter feeds one note in cx_write_notes.
    int on_layers, paper, off_plane, meshes, fit_splines, missing, nested, self, far_out;
};

// Allocated zeroed by cam_dxf_doc; every pointer it owns is released in cx_state_free.
struct cx_state_t {
    // The one mutable copy of the input; pairs, block names and off-layer names all point into it,
    // so it must outlive them.
    char *text;
    cx_pair_t *pairs;
    int npairs;
    cx_block_t *blocks;
    int nblocks;
    // Names point into text; filled by cx_tables, used only when no layer list was given.
    const char **off;   // layers off or frozen
    int noff;
    // Each entry points into lbuf; names after the 64th are not kept.
    const char *list[64];   // the caller's layer list, trimmed in `lbuf`
    int nlist;
    // True once a non-empty list is given; from then on only listed layers are read and the off
    // list is not consulted.
    bool listed;
    char *lbuf;
    // Block indices of the inserts now being read; depth is its height and equals the depth
    // argument passed down, so the check depth < cx_max_depth in cx_insert keeps pushes inside the
    // array.
    int stack[cx_max_depth];
    int depth;
    cam_paths_t out;   // the new paths, in drawing units
    // Vertices of placed paths only; the path being built is added in cx_put's check.
    long verts;
    // Pairs read so far, counting every copy of every block, including copies counted by
    // cx_repeat.
    double visits;
    double tol;   // drawing tolerance
    // tol divided by the current transform's largest scale, so a chord error met in block units
    // stays within tol once placed. Example: tol 0.01 and an insert scaled by 10 give ltol 0.001.
    double ltol;  // local tolerance of the entity being read
    cx_counts_t c;
    long made;   // paths begun, so that a copy that made none can be repeated by its counts
    // Kept from the first failure onward; cx_put checks it, and later failures do not overwrite
    // it.
    const char *fail;   // the first failure, or null
};

// ---- small helpers

static bool cx_eq(const char *a, const char *b) { return !strcmp(a, b); }

static char cx_lower(char c) { return c >= 'A' && c <= 'Z' ? (char)(c - 'A' + 'a') : c; }

// ASCII case-insensitive; names of 256 or more characters never match. Example: "Walls" and
// "WALLS" match, "Wall" and "Walls" do not.
static bool cx_same_name(const char *a, const char *b)
{
    size_t n = 0;
    for (; a[n] && b[n]; n++)
        if (cx_lower(a[n]) != cx_lower(b[n])) return false;
    return !a[n] && !b[n] && n < 256;
}

// Returns false so that callers can write `return cx_failed(...)`; only the first reason is kept.
static bool cx_failed(cx_state_t *st, const char *why)
{
    if (!st->fail) st->fail = why;
    return false;
}

// Grows by doubling from 16 elements; on failure the old block and *cap are left as they were, so
// the caller still owns and frees the old array. Example: cap 0 and need 17 give 16, then 32.
template <typename T> static bool cx_grow(T **arr, int *cap, int need)
{
    if (need <= *cap) return true;
    int c = *cap ? *cap : 16;
    while (c < need) c *= 2;
    void *p = realloc(*arr, sizeof(T) * (size_t)c);
    if (!p) return false;
    *arr = (T *)p;
    *cap = c;
    return true;
}

// The whole value as a number, else def; clamped to [-1e15, 1e15].
static double cx_num(const char *v, double def)
{
    // The whole value must parse: "1.5x" or an empty value gives def.
    const char *end = nullptr;
    double x = cam_strtod(v, &end);
    if (!end || end == v || *end) return def;
    return x < -1e15 ? -1e15 : x > 1e15 ? 1e15 : x;
}

// Starts at i0 + 1 to pass the entity's own group-0 pair; the first pair with the code wins, so
// repeated codes (vertex lists) need their own loops.
static double cx_get(const cx_state_t *st, int i0, int i1, int code, double def)
{
    for (int i = i0 + 1; i < i1; i++)
        if (st->pairs[i].code == code) return cx_num(st->pairs[i].v, def);
    return def;
}

static const char *cx_get_text(const cx_state_t *st, int i0, int i1, int code)
{
    for (int i = i0 + 1; i < i1; i++)
        if (st->pairs[i].code == code) return st->pairs[i].v;
    return nullptr;
}

// Clamps before the cast so that the conversion to long stays in range; fractions truncate toward
// zero.
static long cx_get_int(const cx_state_t *st, int i0, int i1, int code, long def)
{
    double x = cx_get(st, i0, i1, code, (double)def);
    return x < -2e9 ? -2000000000L : x > 2e9 ? 2000000000L : (long)x;
}

// Index of the next group-0 pair after i, or to.
static int cx_next(const cx_state_t *st, int i, int to)
{
    for (i++; i < to; i++)
        if (st->pairs[i].code == 0) break;
    return i;
}

// The bound on npairs lets callers probe one past a range end without reading outside the array.
static bool cx_is(const cx_state_t *st, int i, int code, const char *v)
{
    return i < st->npairs && st->pairs[i].code == code && cx_eq(st->pairs[i].v, v);
}

// ---- reading the pairs

static char *cx_trim(char *s, char *e)
{
    while (s < e && (*s == ' ' || *s == '\t')) s++;
    while (e > s && (e[-1] == ' ' || e[-1] == '\t')) e--;
    *e = 0;
    // The nul written at e ends the string where the newline or carriage return stood, which is
    // how every pair value becomes a string inside text.
    return s;
}

// The next line from *p, with its carriage return dropped and blanks trimmed; null at the end.
static char *cx_line(char **p, char *end)
{
    // Null only at the end of text, which ends the pair loop.
    if (*p >= end) return nullptr;
    char *s = *p, *nl = (char *)memchr(s, '\n', (size_t)(end - s));
    char *e = nl ? nl : end;
    *p = nl ? nl + 1 : end;
    // Drops the carriage return of CRLF files before trimming.
    if (e > s && e[-1] == '\r') e--;
    return cx_trim(s, e);
}

// Accepts one to five digits and at most 1071; signs, blanks inside and longer numbers fail.
// Example: "10" gives 10, "-1" and "999999" are rejected.
static bool cx_code(const char *s, int *code)
{
    int n = 0, len = 0;
    for (; s[len]; len++) {
        if (s[len] < '0' || s[len] > '9' || len >= 5) return false;
        n = n * 10 + (s[len] - '0');
    }
    *code = n;
    return len > 0 && n <= 1071;
}

static bool cx_only_blanks(const char *p, const char *end)
{
    for (; p < end; p++)
        if (*p != ' ' && *p != '\t' && *p != '\r' && *p != '\n') return false;
    return true;
}

// Copies the text, then reads code line and value line in turn; on failure err is written and the
// caller frees what was allocated.
static bool cx_read_pairs(cx_state_t *st, const char *text, char *err, size_t errn)
{
    size_t len = strlen(text);
    st->text = (char *)realloc(nullptr, len + 1);
    if (!st->text) {
        snprintf(err, errn, "%s", cx_oom);
        return false;
    }
    memcpy(st->text, text, len + 1);
    char *p = st->text, *end = st->text + len;
    int cap = 0;
    long line = 1;
    // line counts only code lines (1, 3, 5, ...), so the reported number is the file line of the
    // bad code.
    for (;; line += 2) {
        char *c = cx_line(&p, end);
        // An empty code line followed only by blanks ends the file without error, so trailing
        // blank lines do not fail.
        if (!c || (!*c && cx_only_blanks(p, end))) break;
        int code = 0;
        if (!cx_code(c, &code)) {
            snprintf(err, errn, "DXF: line %ld is not a group code (\"%.20s\") - an ASCII DXF, e.g. from \"Save as "
                                "DXF\" in the CAD program", line, c);
            return false;
        }
        // Null when the file ends after a code line; the pair then gets an empty value.
        char *v = cx_line(&p, end);
        // The pair cap is checked before growing, so a huge file stops at cx_max_pairs rather than
        // growing without bound.
        if (st->npairs >= cx_max_pairs || !cx_grow(&st->pairs, &cap, st->npairs + 1)) {
            snprintf(err, errn, "DXF: too large (more than %ld pairs) or out of memory", (long)cx_max_pairs);
            return false;
        }
        st->pairs[st->npairs++] = {code, v ? v : end};
    }
    return true;
}

// ---- sections

static bool cx_add_off(cx_state_t *st, int *cap, const char *name)
{
    // On failure the reason goes to st->fail, which cx_sections turns into a failed read.
    if (!cx_grow(&st->off, cap, st->noff + 1)) return cx_failed(st, cx_oom);
    st->off[st->noff++] = name;
    return true;
}

// Records LAYER table entries that are off (negative colour in 62) or frozen (bit 1 of 70); colour
// defaults to 1, so a layer without 62 counts as on.
static void cx_tables(cx_state_t *st, int from, int to)
{
    int cap = 0;
    for (int i = from; i < to; i = cx_next(st, i, to)) {
        if (!cx_is(st, i, 0, "LAYER")) continue;
        int j = cx_next(st, i, to);
        const char *name = cx_get_text(st, i, j, 2);
        long colour = cx_get_int(st, i, j, 62, 1), flags = cx_get_int(st, i, j, 70, 0);
        // Stops at the first allocation failure, leaving st->fail set.
        if (name && (colour < 0 || (flags & 1)) && !cx_add_off(st, &cap, name)) return;
    }
}

// Each BLOCK's header pairs are [i, first) and its entities [first, end), up to ENDBLK or the
// section end.
static void cx_blocks(cx_state_t *st, int from, int to)
{
    int cap = 0;
    for (int i = from; i < to; i = cx_next(st, i, to)) {
        if (!cx_is(st, i, 0, "BLOCK")) continue;
        int first = cx_next(st, i, to), end = first;
        while (end < to && !cx_is(st, end, 0, "ENDBLK")) end = cx_next(st, end, to);
        const char *name = cx_get_text(st, i, first, 2);
        // The block name comes from code 2, else from code 3, else is empty.
        if (!name) name = cx_get_text(st, i, first, 3);
        if (!cx_grow(&st->blocks, &cap, st->nblocks + 1)) {
            cx_failed(st, cx_oom);
            return;
        }
        st->blocks[st->nblocks++] = {name ? name : "", first, end, cx_get(st, i, first, 10, 0), cx_get(st, i, first, 20, 0)};
        // Resumes the scan at ENDBLK so the block's entities are not searched for BLOCK.
        i = end;
    }
}

// Reads the sections; the entity range in *from, *to, the header's mm per unit in *units.
static bool cx_sections(cx_state_t *st, int *from, int *to, double *units)
{
    bool found = false;
    *units = 0;
    // Stops one short of the end because each match reads the name pair at i + 1.
    for (int i = 0; i + 1 < st->npairs; i++) {
        if (!cx_is(st, i, 0, "SECTION") || st->pairs[i + 1].code != 2) continue;
        const char *name = st->pairs[i + 1].v;
        int s = i + 2, e = s;
        while (e < st->npairs && !cx_is(st, e, 0, "ENDSEC")) e++;
        if (cx_eq(name, "HEADER")) {
            for (int k = s; k + 1 < e; k++) {
                if (!cx_is(st, k, 9, "$INSUNITS") || st->pairs[k + 1].code != 70) continue;
                double code = cx_num(st->pairs[k + 1].v, -1);
                *units = code >= 0 && code <= 16 && code == (int)code ? cx_units[(int)code] : 0;
            }
        } else if (cx_eq(name, "TABLES")) {
            cx_tables(st, s, e);
        } else if (cx_eq(name, "BLOCKS")) {
            cx_blocks(st, s, e);
        } else if (cx_eq(name, "ENTITIES") && !found) {
            found = true;
            *from = s;
            *to = e;
        }
        // The loop's i++ then lands on ENDSEC, so the next SECTION is found after it.
        i = e - 1;
    }
    // A file that starts with a group-0 pair other than SECTION is read as a bare list of
    // entities.
    if (!found && st->npairs > 0 && st->pairs[0].code == 0 && !cx_eq(st->pairs[0].v, "SECTION")) {
        found = true;
        *from = 0;
        *to = st->npairs;
    }
    // A table or block failure counts as failure even when entities were found.
    return found && !st->fail;
}

// ---- transforms

static cx_xf_t cx_mul(const cx_xf_t &p, const cx_xf_t &q)   // p after q
{
    const double *a = p.m, *b = q.m;
    // Applying the result equals applying q, then p. Example: p = cx_move(1, 0), q = scale 2: (1,
    // 0) goes to (2, 0), then to (3, 0).
    return {{a[0] * b[0] + a[2] * b[1], a[1] * b[0] + a[3] * b[1], a[0] * b[2] + a[2] * b[3],
             a[1] * b[2] + a[3] * b[3], a[0] * b[4] + a[2] * b[5] + a[4], a[1] * b[4] + a[3] * b[5] + a[5]}};
}

static cx_xf_t cx_move(double x, double y) { return {{1, 0, 0, 1, x, y}}; }

// The largest singular value of the linear part, at least 1e-9.
static double cx_norm(const cx_xf_t &t)
{
    const double *m = t.m;
    double s = m[0] * m[0] + m[1] * m[1] + m[2] * m[2] + m[3] * m[3], det = m[0] * m[3] - m[1] * m[2];
    double q = s * s - 4 * det * det;
    // Uses s = sum of squares and det: n = sqrt((s + sqrt(s² − 4 det²)) / 2). Example: scales 3
    // and 1 give s = 10, det = 3, q = 64, n = sqrt(9) = 3; a uniform scale of 2 gives q = 0 and n
    // = 2.
    double n = sqrt((s + sqrt(q > 0 ? q : 0)) / 2);
    // The floor keeps ltol = tol / norm finite for a block squashed to nothing.
    return n > 1e-9 ? n : 1e-9;
}

// The object coordinate system from the extrusion 210/220/230; false when not in the plane.
static bool cx_ocs(const cx_state_t *st, int i0, int i1, cx_xf_t *ocs)
{
    double x = cx_get(st, i0, i1, 210, 0), y = cx_get(st, i0, i1, 220, 0), z = cx_get(st, i0, i1, 230, 1);
    // Only extrusions along +Z or −Z are in the drawing's plane; the length of Z is not used, only
    // its sign.
    if (fabs(x) > 1e-9 || fabs(y) > 1e-9 || fabs(z) < 1e-9) return false;
    *ocs = {{z < 0 ? -1.0 : 1.0, 0, 0, 1, 0, 0}};
    return true;
}

// ---- paths

static cam_path_t *cx_new_path(cx_state_t *st)
{
    // Refuses to start a path once placed vertices reach the limit.
    if (st->verts > cx_max_verts - 1) return cx_failed(st, cx_too_large), nullptr;
    cam_path_t *p = cam_paths_add(&st->out);
    if (!p) return cx_failed(st, cx_oom), nullptr;
    cam_path_init(p);
    // Counted as soon as the path exists, even if it is later dropped, since cx_copy only needs to
    // know whether a copy began any path.
    st->made++;
    p->v = (double(*)[3])realloc(nullptr, sizeof(double[3]) * 4);   // most pieces are short
    // Removes the slot just added so out holds no path without vertex storage.
    if (!p->v) return st->out.n--, cx_failed(st, cx_oom), nullptr;
    p->cap = 4;
    return p;
}

static bool cx_put(cx_state_t *st, cam_path_t *p, double x, double y, double bulge)
{
    if (st->fail) return false;
    // Counts the path under construction as well, since verts only includes placed paths.
    if (st->verts + p->n + 1 > cx_max_verts - 1) return cx_failed(st, cx_too_large);
    if (!cam_path_add(p, x, y, bulge)) return cx_failed(st, cx_oom);
    return true;
}

// Only ever removes the last path, the one being built or placed.
static void cx_drop_last(cx_state_t *st)
{
    cam_path_free(&st->out.p[st->out.n - 1]);
    st->out.n--;
}

// True when the linear part is a rotation with uniform scale, or its mirror, within a tolerance
// relative to the scale. Example: {2, 0, 0, 2} is similar; {1, 0, 0, 2} is not, and then cx_place
// counts chords before transforming.
static bool cx_similar(const cx_xf_t &t)
{
    const double *m = t.m;
    double tol = 1e-9 * (fabs(m[0]) + fabs(m[1]));
    bool rot = fabs(m[0] - m[3]) <= tol && fabs(m[1] + m[2]) <= tol;
    bool mirror = fabs(m[0] + m[3]) <= tol && fabs(m[1] - m[2]) <= tol;
    return rot || mirror;
}

// Places the last new path with t; drops it when it lies further out than 1e9 units.
static bool cx_place(cx_state_t *st, const cx_xf_t &t)
{
    cam_path_t *p = &st->out.p[st->out.n - 1];
    if (!cx_similar(t)) {   // arcs become chords: count them first
        double norm = cx_norm(t), segs = 0;
        for (int i = 0; i < cam_path_segs(p); i++) {
            cam_seg_t seg;
            cam_path_seg(p, i, &seg);
            // Each arc is counted at its radius times the largest scale, so the count bounds what
            // the transform can add.
            segs += seg.arc ? cam_arc_steps(seg.r * norm, seg.sweep, st->tol) : 1;
        }
        if ((double)st->verts + segs > (double)cx_max_verts) return cx_failed(st, cx_too_large);
    }
    if (!cam_path_transform(p, t.m, st->tol)) return cx_failed(st, cx_oom);
    for (int i = 0; i < p->n; i++) {
        const double *v = p->v[i];
        // Any coordinate beyond cx_far, a NaN coordinate (v != v) or a bulge that is not finite
        // drops the whole path; that is not a failure, so true is returned.
        if (fabs(v[0]) > cx_far || fabs(v[1]) > cx_far || !std::isfinite(v[2]) || v[0] != v[0] || v[1] != v[1]) {
            cx_drop_last(st);
            st->c.far_out++;
            return true;
        }
    }
    st->verts += p->n;
    // Reaching the limit exactly also fails, which keeps verts below cx_max_verts for the checks
    // in cx_new_path and cx_put.
    if (st->verts >= cx_max_verts) return cx_failed(st, cx_too_large);
    return true;
}

// Cleans the last new path and places it when more than one vertex is left.
static bool cx_finish(cx_state_t *st, const cx_xf_t &t)
{
    cam_path_t *p = &st->out.p[st->out.n - 1];
    // An open path has no segment after its last vertex, so that vertex's bulge is cleared.
    if (!p->closed && p->n > 0) p->v[p->n - 1][2] = 0;
    cam_path_clean(p, 1e-12);
    // A path of fewer than two vertices is dropped without a count and without failing.
    if (p->n < 2) {
        cx_drop_last(st);
        return true;
    }
    return cx_place(st, t);
}

// Arc vertices: one (or two for more than a half turn), and the end point when asked.
static bool cx_arc_pts(cx_state_t *st, cam_path_t *p, double cx, double cy, double r, double a, double s, bool end)
{
    double c, sn;
    // A sweep up to a half turn uses one bulge; a larger one is split into two equal halves.
    // Example: 270° gives vertices at a and a + 135°, each with the bulge of 135°.
    if (fabs(s) <= cx_pi + 1e-9) {
        cam_sincos(&sn, &c, a);
        if (!cx_put(st, p, cx + r * c, cy + r * sn, cam_bulge_of(s))) return false;
    } else {
        for (int k = 0; k < 2; k++) {
            cam_sincos(&sn, &c, a + k * s / 2);
            if (!cx_put(st, p, cx + r * c, cy + r * sn, cam_bulge_of(s / 2))) return false;
        }
    }
    // With end set, a last vertex with bulge 0 closes the arc at a + s.
    if (!end) return true;
    cam_sincos(&sn, &c, a + s);
    return cx_put(st, p, cx + r * c, cy + r * sn, 0);
}

// Two vertices on opposite sides, each with bulge 1 (a half circle), on a closed path.
static bool cx_circle_path(cx_state_t *st, double cx, double cy, double r, const cx_xf_t &t)
{
    cam_path_t *p = cx_new_path(st);
    if (!p || !cx_put(st, p, cx + r, cy, 1) || !cx_put(st, p, cx - r, cy, 1)) return false;
    p->closed = 1;
    return cx_place(st, t);
}

// ---- the curve sampler

struct cx_curve_t {
    // Maps a curve parameter to a point; cx_sample only calls this.
    void (*at)(const cx_curve_t *c, double t, double out[2]);
    const double *pts;   // control points (x, y, w) or fit points (x, y)
    const double *knots;
    int n, degree;
    // Centre, major-axis vector (mx, my) and minor-axis vector (nx, ny) of an ellipse; unused by
    // splines.
    double cx, cy, mx, my, nx, ny;   // ellipse
};

static double cx_chord_dev(const double *a, const double *b, const double *m)
{
    double dx = b[0] - a[0], dy = b[1] - a[1], len = cam_hypot(dx, dy);
    // A chord of near zero length measures the midpoint's distance from a, so a curve that returns
    // to its start is still split.
    if (len <= 1e-12) return cam_hypot(m[0] - a[0], m[1] - a[1]);
    return fabs(dx * (m[1] - a[1]) - dy * (m[0] - a[0])) / len;
}

// Bisects [t0, t1] until the midpoint lies within ltol of the chord. At least two levels are
// always split, so even a segment whose midpoint falls on the chord gives four pieces; depth 14
// caps a call at 16384 pieces. Each call emits only its end point, plus the start when asked, so
// neighbouring calls share points.
static bool cx_sample(cx_state_t *st, cam_path_t *p, const cx_curve_t *c, double t0, double t1, int depth, bool start)
{
    double a[2], b[2], m[2];
    c->at(c, t0, a);
    c->at(c, t1, b);
    c->at(c, (t0 + t1) / 2, m);
    if (start && !cx_put(st, p, a[0], a[1], 0)) return false;
    if (depth != 14 && (cx_chord_dev(a, b, m) > st->ltol || depth < 2)) {
        double tm = (t0 + t1) / 2;
        return cx_sample(st, p, c, t0, tm, depth + 1, false) && cx_sample(st, p, c, tm, t1, depth + 1, false);
    }
    return cx_put(st, p, b[0], b[1], 0);
}

static void cx_ellipse_at(const cx_curve_t *c, double t, double out[2])
{
    double s, co;
    cam_sincos(&s, &co, t);
    out[0] = c->cx + c->mx * co + c->nx * s;
    out[1] = c->cy + c->my * co + c->ny * s;
}

// de Boor's algorithm in homogeneous coordinates.
static void cx_bspline_at(const cx_curve_t *c, double t, double out[2])
{
    const double *k = c->knots;
    int p = c->degree, s = p;
    while (s < c->n - 1 && t >= k[s + 1]) s++;
    // cx_spline allows degree at most 15, so the degree + 1 points fit.
    double d[16][3];
    for (int j = 0; j <= p; j++) {
        const double *q = c->pts + 3 * (s - p + j);
        // Points are multiplied by their weights so that the rational curve is blended in
        // homogeneous form and divided out at the end.
        d[j][0] = q[0] * q[2], d[j][1] = q[1] * q[2], d[j][2] = q[2];
    }
    for (int r = 1; r <= p; r++) {
        for (int j = p; j >= r; j--) {
            int i = s - p + j;
            double den = k[i + p - r + 1] - k[i];
            double al = den != 0 ? (t - k[i]) / den : 0;
            for (int q = 0; q < 3; q++) d[j][q] = (1 - al) * d[j - 1][q] + al * d[j][q];
        }
    }
    // A zero weight falls back to 1 to avoid dividing by zero.
    double w = d[p][2] != 0 ? d[p][2] : 1;
    out[0] = d[p][0] / w;
    out[1] = d[p][1] / w;
}

// Uniform Catmull-Rom through the fit points; t runs from 0 to n - 1.
static void cx_fit_at(const cx_curve_t *c, double t, double out[2])
{
    int k = (int)t;
    if (k > c->n - 2) k = c->n - 2;
    double u = t - k;
    int idx[4] = {k - 1, k, k + 1, k + 2};
    double q[4][2];
    for (int j = 0; j < 4; j++) {
        int i = idx[j] < 0 ? 0 : idx[j] > c->n - 1 ? c->n - 1 : idx[j];
        q[j][0] = c->pts[2 * i], q[j][1] = c->pts[2 * i + 1];
    }
    for (int a = 0; a < 2; a++) {
        double p0 = q[0][a], p1 = q[1][a], p2 = q[2][a], p3 = q[3][a];
        out[a] = 0.5 * (2 * p1 + (p2 - p0) * u + (2 * p0 - 5 * p1 + 4 * p2 - p3) * u * u +
                        (3 * p1 - p0 - 3 * p2 + p3) * u * u * u);
    }
}

// ---- entities

static bool cx_read_range(cx_state_t *st, int from, int to, const cx_xf_t &t, const char *layer, int depth);

static void cx_count_kind(cx_state_t *st, const char *type)
{
    for (const cx_map_t &m : cx_map)
        if (cx_eq(type, m.type)) {
            st->c.kinds[m.kind]++;
            return;
        }
    // Types not in cx_map are counted under "other entities".
    st->c.kinds[cx_kinds - 1]++;
}

// A layer list wins over the off list; both compare names without regard to case.
static bool cx_layer_ok(const cx_state_t *st, const char *layer)
{
    if (st->listed) {
        for (int i = 0; i < st->nlist; i++)
            if (cx_same_name(st->list[i], layer)) return true;
        return false;
    }
    for (int i = 0; i < st->noff; i++)
        if (cx_same_name(st->off[i], layer)) return false;
    return true;
}

static bool cx_line_ent(cx_state_t *st, int i, int j, const cx_xf_t &t)
{
    double x0 = cx_get(st, i, j, 10, 0), y0 = cx_get(st, i, j, 20, 0);
    double x1 = cx_get(st, i, j, 11, 0), y1 = cx_get(st, i, j, 21, 0);
    // A zero-length line is dropped without a count.
    if (fabs(x1 - x0) < 1e-12 && fabs(y1 - y0) < 1e-12) return true;
    cam_path_t *p = cx_new_path(st);
    if (!p || !cx_put(st, p, x0, y0, 0) || !cx_put(st, p, x1, y1, 0)) return false;
    return cx_place(st, t);
}

static bool cx_arc_ent(cx_state_t *st, int i, int j, const cx_xf_t &t, bool arc)
{
    double cx = cx_get(st, i, j, 10, 0), cy = cx_get(st, i, j, 20, 0), r = cx_get(st, i, j, 40, 0);
    cx_xf_t ocs;
    if (!cx_ocs(st, i, j, &ocs)) {
        st->c.off_plane++;
        return true;
    }
    // A radius not above 1e-12 gives nothing.
    if (!(r > 1e-12)) return true;
    cx_xf_t to = cx_mul(t, ocs);
    double a0 = cx_get(st, i, j, 50, 0), a1 = cx_get(st, i, j, 51, 360);
    // Sweeps are put into (0, 360]; equal angles give a full turn. Example: 350° to 10° gives
    // fmod(−340, 360) = −340, plus 360 = 20°.
    double sweep = fmod(a1 - a0, 360.0);
    if (sweep <= 1e-9) sweep += 360;
    // Circles and arcs within 1e-9° of a full turn become a closed two-vertex circle.
    if (!arc || sweep >= 359.999999999) return cx_circle_path(st, cx, cy, r, to);
    double start = fmod(a0, 360.0);
    if (start < 0) start += 360;
    cam_path_t *p = cx_new_path(st);
    if (!p || !cx_arc_pts(st, p, cx, cy, r, start * cx_pi / 180, sweep * cx_pi / 180, true)) return false;
    return cx_place(st, to);
}

static bool cx_lwpolyline(cx_state_t *st, int i, int j, const cx_xf_t &t)
{
    cx_xf_t ocs;
    if (!cx_ocs(st, i, j, &ocs)) {
        st->c.off_plane++;
        return true;
    }
    cam_path_t *p = cx_new_path(st);
    if (!p) return false;
    p->closed = (cx_get_int(st, i, j, 70, 0) & 1) ? 1 : 0;
    // Each 10 pair starts a vertex; the 20 and 42 pairs that follow set the latest vertex's y and
    // bulge, and any before the first 10 are ignored.
    for (int k = i + 1; k < j; k++) {
        const cx_pair_t &q = st->pairs[k];
        if (q.code == 10 && !cx_put(st, p, cx_num(q.v, 0), 0, 0)) return false;
        if (p->n == 0) continue;
        if (q.code == 20) p->v[p->n - 1][1] = cx_num(q.v, 0);
        if (q.code == 42) p->v[p->n - 1][2] = cx_num(q.v, 0);
    }
    return cx_finish(st, cx_mul(t, ocs));
}

// A POLYLINE and its VERTEX entities up to the first SEQEND; *next after it.
static bool cx_polyline(cx_state_t *st, int i, int j, int to, const cx_xf_t &t, int *next)
{
    long flags = cx_get_int(st, i, j, 70, 0);
    // Flags 16 or 64 mark a mesh: no path is made and its vertices are only walked past.
    bool mesh = (flags & 16) || (flags & 64);
    int k = j;
    cam_path_t *p = nullptr;
    cx_xf_t ocs = {{1, 0, 0, 1, 0, 0}};
    bool plane = cx_ocs(st, i, j, &ocs);
    if (!mesh && plane) {
        p = cx_new_path(st);
        if (!p) return false;
        p->closed = (flags & 1) ? 1 : 0;
    }
    while (k < to && cx_is(st, k, 0, "VERTEX")) {
        int e = cx_next(st, k, to);
        long vf = cx_get_int(st, k, e, 70, 0);
        // Vertices flagged 16 or 128 are skipped; the others give x, y and bulge.
        if (p && !(vf & 16) && !(vf & 128) &&
            !cx_put(st, p, cx_get(st, k, e, 10, 0), cx_get(st, k, e, 20, 0), cx_get(st, k, e, 42, 0)))
            return false;
        // These pairs lie after j, which cx_entity does not count, so they are counted here.
        st->visits += e - k;
        k = e;
    }
    // A SEQEND after the vertices is consumed; a missing one is tolerated.
    if (k < to && cx_is(st, k, 0, "SEQEND")) k = cx_next(st, k, to);
    *next = k;
    if (mesh) st->c.meshes++;
    else if (!plane) st->c.off_plane++;
    return !p || cx_finish(st, cx_mul(t, ocs));
}

static bool cx_ellipse(cx_state_t *st, int i, int j, const cx_xf_t &t)
{
    cx_xf_t ocs;
    if (!cx_ocs(st, i, j, &ocs)) {
        st->c.off_plane++;
        return true;
    }
    double cx = cx_get(st, i, j, 10, 0), cy = cx_get(st, i, j, 20, 0);
    double mx = cx_get(st, i, j, 11, 0), my = cx_get(st, i, j, 21, 0), ratio = cx_get(st, i, j, 40, 1);
    double t0 = cx_get(st, i, j, 41, 0), t1 = cx_get(st, i, j, 42, 2 * cx_pi);
    double major = cam_hypot(mx, my);
    // A major axis of near zero length or a ratio outside (0, 1e6] gives nothing.
    if (!(major > 1e-12) || !(ratio > 0) || ratio > 1000000) return true;
    double sweep = fmod(t1 - t0, 2 * cx_pi);
    if (sweep <= 1e-12) sweep += 2 * cx_pi;
    double start = fmod(t0, 2 * cx_pi);
    if (start < 0) start += 2 * cx_pi;
    bool closed = sweep >= 2 * cx_pi - 1e-9;
    // A negative extrusion z flips the sweep direction through sg; no OCS transform is applied to
    // the points.
    double sg = cx_get(st, i, j, 230, 1) < 0 ? -1 : 1;
    cam_path_t *p = cx_new_path(st);
    if (!p) return false;
    p->closed = closed;
    // A ratio of 1 is a circle, drawn with exact arcs, starting at the angle of the major axis
    // plus the start parameter.
    if (fabs(ratio - 1) <= 1e-9) {
        if (!cx_arc_pts(st, p, cx, cy, major, sg * start + cam_atan2(my, mx), sg * sweep, !closed)) return false;
        return cx_place(st, t);
    }
    // The minor axis is the major axis turned 90° and scaled by ratio, mirrored when sg is −1.
    cx_curve_t c = {cx_ellipse_at, nullptr, nullptr, 0, 0, cx, cy, mx, my, sg * ratio * -my, sg * ratio * mx};
    double v = sweep / (cx_pi / 2) - 1e-9;
    // n = ceil(sweep / quarter turn), less a 1e-9 slack. Example: a full turn gives 4 pieces, a
    // 100° sweep gives 2.
    int n = (int)v < v ? (int)v + 1 : (int)v;
    if (n < 1) n = 1;
    for (int k = 0; k < n; k++) {
        // The last piece ends exactly at start + sweep, so rounding cannot leave a gap.
        double a = start + sweep * k / n, b = k == n - 1 ? start + sweep : start + sweep * (k + 1) / n;
        if (!cx_sample(st, p, &c, a, b, 0, k == 0)) return false;
    }
    // A closed ellipse's last point repeats its first, so it is removed.
    if (closed && p->n > 1) p->n--;
    return cx_place(st, t);
}

// Control points are stored as (x, y, w) triples and fit points as (x, y) pairs; capacities count
// doubles.
struct cx_spline_t {
    double *ctrl, *knots, *fit, *weights;
    int nctrl, nknots, nfit, nweights, capc, capk, capf, capw;
};

static bool cx_spline_pairs(cx_state_t *st, int i, int j, cx_spline_t *sp)
{
    for (int k = i + 1; k < j; k++) {
        const cx_pair_t &q = st->pairs[k];
        double x = cx_num(q.v, 0);
        if (q.code == 10) {
            // Keeps at most one point beyond the cap, enough for cx_spline to see the limit was
            // passed without storing the rest.
            if (sp->nctrl >= cx_max_ctrl + 1) continue;
            if (!cx_grow(&sp->ctrl, &sp->capc, 3 * (sp->nctrl + 1))) return cx_failed(st, cx_oom);
            double *c = sp->ctrl + 3 * sp->nctrl++;
            c[0] = x, c[1] = 0, c[2] = 1;
        } else if (q.code == 20 && sp->nctrl > 0) {
            sp->ctrl[3 * (sp->nctrl - 1) + 1] = x;
        } else if (q.code == 41) {   // weights may come before the control points
            if (sp->nweights >= cx_max_ctrl + 1) continue;
            if (!cx_grow(&sp->weights, &sp->capw, sp->nweights + 1)) return cx_failed(st, cx_oom);
            // An unparsable weight counts as 1.
            sp->weights[sp->nweights++] = cx_num(q.v, 1);
        } else if (q.code == 40) {
            if (sp->nknots >= cx_max_ctrl + 21) continue;
            if (!cx_grow(&sp->knots, &sp->capk, sp->nknots + 1)) return cx_failed(st, cx_oom);
            sp->knots[sp->nknots++] = x;
        } else if (q.code == 11) {
            if (sp->nfit >= cx_max_ctrl + 1) continue;
            if (!cx_grow(&sp->fit, &sp->capf, 2 * (sp->nfit + 1))) return cx_failed(st, cx_oom);
            double *f = sp->fit + 2 * sp->nfit++;
            f[0] = x, f[1] = 0;
        } else if (q.code == 21 && sp->nfit > 0) {
            sp->fit[2 * (sp->nfit - 1) + 1] = x;
        }
    }
    return true;
}

static bool cx_spline_curve(cx_state_t *st, cam_path_t *p, const cx_spline_t *sp, int degree, bool rational)
{
    // The knot form needs more control points than the degree and exactly nctrl + degree + 1
    // knots. Example: degree 3 with 4 control points needs 8 knots.
    if (degree < sp->nctrl && sp->nknots == sp->nctrl + degree + 1) {
        // Weights apply only with the rational flag and one weight per control point; otherwise
        // all weights are 1.
        bool weighted = rational && sp->nweights == sp->nctrl;
        for (int k = 0; k < sp->nctrl; k++) sp->ctrl[3 * k + 2] = weighted ? sp->weights[k] : 1;
        cx_curve_t c = {cx_bspline_at, sp->ctrl, sp->knots, sp->nctrl, degree, 0, 0, 0, 0, 0, 0};
        const double *k = sp->knots;
        bool first = true;
        for (int i = degree + 1; i <= sp->nctrl; i++) {
            // Samples each non-empty knot span inside [k[degree], k[nctrl]]; repeated knots give
            // empty spans and are passed over.
            if (!(k[i] > k[i - 1]) || k[i - 1] < k[degree] || k[i] > k[sp->nctrl]) continue;
            if (!cx_sample(st, p, &c, k[i - 1], k[i], 0, first)) return false;
            first = false;
        }
        return true;
    }
    // Without a usable knot form, two or more fit points give a Catmull-Rom curve, noted as such.
    if (sp->nfit >= 2) {
        st->c.fit_splines++;
        cx_curve_t c = {cx_fit_at, sp->fit, nullptr, sp->nfit, 0, 0, 0, 0, 0, 0, 0};
        for (int k = 0; k + 1 < sp->nfit; k++)
            if (!cx_sample(st, p, &c, k, k + 1, 0, k == 0)) return false;
        return true;
    }
    // Neither form: counted as other entities; the empty path is dropped by cx_spline.
    st->c.kinds[cx_kinds - 1]++;
    return true;
}

static bool cx_spline(cx_state_t *st, int i, int j, const cx_xf_t &t)
{
    // Degree defaults to 3 when code 71 is missing.
    long flags = cx_get_int(st, i, j, 70, 0), degree = cx_get_int(st, i, j, 71, 3);
    cx_spline_t sp = {};
    bool ok = cx_spline_pairs(st, i, j, &sp);
    // Too many points or knots, or a degree outside 1..15, is counted and left out instead of
    // failing the read.
    if (ok && (sp.nctrl > cx_max_ctrl || sp.nfit > cx_max_ctrl || sp.nknots > cx_max_ctrl + 20 || degree < 1 ||
               degree > 15)) {
        st->c.kinds[cx_kinds - 1]++;
    } else if (ok) {
        cam_path_t *p = cx_new_path(st);
        ok = p && cx_spline_curve(st, p, &sp, (int)degree, (flags & 4) != 0);
        if (ok) {
            cam_path_clean(p, 1e-12);
            if (p->n < 2) {
                cx_drop_last(st);
            } else {
                const double *a = p->v[0], *b = p->v[p->n - 1];
                // Closed (bit 1) or periodic (bit 2) splines whose ends meet within tol become
                // closed, dropping the repeated end point.
                if (p->n >= 3 && (flags & 3) && fabs(a[0] - b[0]) <= st->tol && fabs(a[1] - b[1]) <= st->tol) {
                    p->closed = 1;
                    p->n--;
                }
                ok = cx_place(st, t);
            }
        }
    }
    // Freed on every path out, success or failure.
    free(sp.ctrl);
    free(sp.knots);
    free(sp.fit);
    free(sp.weights);
    return ok;
}

// The first block whose name matches without regard to case wins.
static int cx_find_block(const cx_state_t *st, const char *name)
{
    for (int b = 0; b < st->nblocks; b++)
        if (cx_same_name(st->blocks[b].name, name)) return b;
    return -1;
}

// A copy of a block that made no paths depends on nothing but its block, layer, depth and the
// insert stack, so the next copies of the same insert add its counts without reading it again,
// while doing so cannot cross the visited-pairs limit (the copy read for real then fails).
struct cx_repeat_t {
    // Set after the first copy that began no path.
    bool known;
    // What that copy added to each counter.
    cx_counts_t delta;
    double visits;
};

// Adds the recorded counts instead of reading the block; this relies on cx_counts_t holding only
// ints. Returns false when nothing is recorded or when adding would pass cx_max_visits, so the
// caller reads the copy for real and fails there.
static bool cx_repeat(cx_state_t *st, const cx_repeat_t *rep)
{
    if (!rep->known || st->visits + rep->visits > cx_max_visits) return false;
    int *to = (int *)&st->c;
    const int *d = (const int *)&rep->delta;
    for (size_t i = 0; i < sizeof(cx_counts_t) / sizeof(int); i++) to[i] += d[i];
    st->visits += rep->visits;
    return true;
}

static bool cx_copy(cx_state_t *st, cx_repeat_t *rep, const cx_block_t &bl, const cx_xf_t &t, const char *layer,
                    int depth)
{
    // Snapshots the counters so that a copy that makes no path can be recorded as a delta.
    cx_counts_t before = st->c;
    double visits = st->visits;
    long made = st->made;
    if (!cx_read_range(st, bl.first, bl.end, t, layer, depth)) return false;
    // Only the first such copy is recorded; a copy that made paths leaves rep unknown, so the next
    // copy is read again.
    if (st->made == made && !rep->known) {
        rep->known = true;
        rep->visits = st->visits - visits;
        int *d = (int *)&rep->delta;
        const int *now = (const int *)&st->c, *was = (const int *)&before;
        for (size_t i = 0; i < sizeof(cx_counts_t) / sizeof(int); i++) d[i] = now[i] - was[i];
    }
    return true;
}

static bool cx_insert(cx_state_t *st, int i, int j, const cx_xf_t &t, const char *layer, int depth)
{
    const char *name = cx_get_text(st, i, j, 2);
    int b = cx_find_block(st, name ? name : "");
    cx_xf_t ocs;
    // Checks run in this order: missing block, nesting depth, self-insertion, plane; each is
    // counted and skipped without failing.
    if (b < 0) return st->c.missing++, true;
    if (depth >= cx_max_depth) return st->c.nested++, true;
    for (int k = 0; k < st->depth; k++)
        if (st->stack[k] == b) return st->c.self++, true;
    if (!cx_ocs(st, i, j, &ocs)) return st->c.off_plane++, true;
    double px = cx_get(st, i, j, 10, 0), py = cx_get(st, i, j, 20, 0);
    double sx = cx_get(st, i, j, 41, 1), sy = cx_get(st, i, j, 42, 1);
    // Rotation in degrees, taken mod 360 and turned to radians.
    double rot = fmod(cx_get(st, i, j, 50, 0), 360.0) * cx_pi / 180;
    double cs = cx_get(st, i, j, 44, 0), rs = cx_get(st, i, j, 45, 0);
    long cols = cx_get_int(st, i, j, 70, 1), rows = cx_get_int(st, i, j, 71, 1);
    if (cols < 1) cols = 1;
    if (rows < 1) rows = 1;
    // Example: 400 columns by 300 rows are 120000 copies, more than cx_max_copies, so the read
    // fails.
    if ((double)cols * (double)rows > (double)cx_max_copies) return cx_failed(st, cx_too_large);
    double s, c;
    cam_sincos(&s, &c, rot);
    const cx_block_t &bl = st->blocks[b];
    // Rotation, then the insert point, then the OCS, then the parent transform.
    cx_xf_t place = cx_mul(cx_mul(cx_mul(t, ocs), cx_move(px, py)), {{c, s, -s, c, 0, 0}});
    // x' = sx (x − bx): the block's base point lands on the insert point before rotation.
    cx_xf_t scale = {{sx, 0, 0, sy, -sx * bl.bx, -sy * bl.by}};
    // Pushed so that nested inserts of this block are found in the stack; popped after all copies.
    st->stack[st->depth++] = b;
    cx_repeat_t rep = {};
    bool ok = true;
    for (long r = 0; r < rows && ok; r++)
        for (long k = 0; k < cols && ok; k++)
            if (!cx_repeat(st, &rep))
                ok = cx_copy(st, &rep, bl, cx_mul(place, cx_mul(cx_move(k * cs, r * rs), scale)), layer, depth + 1);
    st->depth--;
    return ok;
}

// Passes over the entities of the given types that follow i.
static int cx_skip_followers(const cx_state_t *st, int i, int to)
{
    // Loops until the next pair that is none of these types.
    while (i < to && (cx_is(st, i, 0, "VERTEX") || cx_is(st, i, 0, "ATTRIB") || cx_is(st, i, 0, "SEQEND")))
        i = cx_next(st, i, to);
    return i;
}

// Reads one entity at i; *next receives the index after it and what it swallowed.
static bool cx_entity(cx_state_t *st, int i, int to, const cx_xf_t &t, const char *in_layer, int depth, int *next)
{
    const char *type = st->pairs[i].v;
    int j = cx_next(st, i, to);
    *next = j;
    // Checked before each entity, so repeated blocks stop at cx_max_visits.
    if (st->visits > cx_max_visits) return cx_failed(st, cx_too_large);
    // Set per entity because t changes with each insert level.
    st->ltol = st->tol / cx_norm(t);
    const char *layer = cx_get_text(st, i, j, 8);
    if (in_layer && (!layer || cx_eq(layer, "0"))) layer = in_layer;
    if (!layer) layer = "0";
    bool poly = cx_eq(type, "POLYLINE"), ins = cx_eq(type, "INSERT");
    // A nonzero code 67 marks paper space; such entities are counted and skipped.
    if (cx_get_int(st, i, j, 67, 0) != 0) {
        st->c.paper++;
    } else if (!cx_layer_ok(st, layer)) {
        st->c.on_layers++;
        // Skips a hidden POLYLINE's vertices and a hidden INSERT's attributes so they are not read
        // or counted.
        if (poly || ins) *next = cx_skip_followers(st, j, to);
    } else if (cx_eq(type, "LINE")) {
        if (!cx_line_ent(st, i, j, t)) return false;
    } else if (cx_eq(type, "CIRCLE") || cx_eq(type, "ARC")) {
        if (!cx_arc_ent(st, i, j, t, cx_eq(type, "ARC"))) return false;
    } else if (cx_eq(type, "LWPOLYLINE")) {
        if (!cx_lwpolyline(st, i, j, t)) return false;
    } else if (poly) {
        if (!cx_polyline(st, i, j, to, t, next)) return false;
    } else if (cx_eq(type, "SPLINE")) {
        if (!cx_spline(st, i, j, t)) return false;
    } else if (cx_eq(type, "ELLIPSE")) {
        if (!cx_ellipse(st, i, j, t)) return false;
    } else if (ins) {
        if (!cx_insert(st, i, j, t, layer, depth)) return false;
        *next = cx_skip_followers(st, j, to);
    } else if (!cx_eq(type, "VERTEX") && !cx_eq(type, "SEQEND") && !cx_eq(type, "ENDBLK") &&
               !cx_eq(type, "VIEWPORT") && !cx_eq(type, "XLINE") && !cx_eq(type, "RAY")) {
        cx_count_kind(st, type);
    }
    // Counts only [i, j); cx_polyline counts its vertices itself.
    st->visits += j - i;
    return true;
}

static bool cx_read_range(cx_state_t *st, int from, int to, const cx_xf_t &t, const char *layer, int depth)
{
    int i = from;
    while (i < to && st->pairs[i].code != 0) i++;
    while (i < to) {
        int next = i + 1;
        if (!cx_entity(st, i, to, t, layer, depth, &next)) return false;
        i = next;
    }
    return true;
}

// ---- finishing

struct cx_notes_t {
    char *buf;
    size_t size, len;
};

static void cx_say(cx_notes_t *nt, const char *note)
{
    // Stops adding once fewer than three bytes are left, the room for a separator and one
    // character.
    if (!nt->buf || nt->len + 3 >= nt->size) return;
    int w = snprintf(nt->buf + nt->len, nt->size - nt->len, "%s%s", nt->len ? "; " : "", note);
    size_t add = w < 0 ? 0 : (size_t)w;
    // snprintf returns the untruncated length, so len is clamped to the last byte.
    nt->len = nt->len + add < nt->size ? nt->len + add : nt->size - 1;
}

static void cx_write_notes(const cx_state_t *st, cx_notes_t *nt, double header, double m, int joined, int twice)
{
    char s[600], g[32];
    // Noted only when the header gave no unit; m is then the caller's unit or 1.
    if (!(header > 0)) {
        cam_expr_g(g, sizeof g, m);
        snprintf(s, sizeof s, "the drawing does not say its units ($INSUNITS): read as %s mm each", g);
        cx_say(nt, s);
    }
    int closed = cam_paths_count(&st->out, 1), open = st->out.n - closed;
    snprintf(s, sizeof s, "%d closed outline%s, %d open line%s", closed, closed == 1 ? "" : "s", open,
             open == 1 ? "" : "s");
    cx_say(nt, s);
    if (joined) snprintf(s, sizeof s, "%d pieces joined end to end", joined), cx_say(nt, s);
    if (twice) snprintf(s, sizeof s, "%d drawn twice: counted once", twice), cx_say(nt, s);
    size_t len = 0;
    for (int k = 0; k < cx_kinds; k++) {
        if (!st->c.kinds[k]) continue;
        // Builds one note such as "left out: 3 TEXT, 1 HATCH".
        int w = snprintf(s + len, sizeof s - len, "%s%d %s", len ? ", " : "left out: ", st->c.kinds[k], cx_kind_name[k]);
        // Clamps len on truncation so the next snprintf starts inside s.
        len = w > 0 && len + (size_t)w < sizeof s ? len + (size_t)w : sizeof s - 1;
    }
    if (len) cx_say(nt, s);
    if (st->c.on_layers)
        snprintf(s, sizeof s, "%d on layers %s", st->c.on_layers, st->listed ? "not asked for" : "that are off or frozen"),
            cx_say(nt, s);
    if (st->c.paper) snprintf(s, sizeof s, "%d in paper space (layouts) left out", st->c.paper), cx_say(nt, s);
    if (st->c.off_plane || st->c.meshes)
        snprintf(s, sizeof s, "%d not in the drawing's plane, %d meshes: left out", st->c.off_plane, st->c.meshes),
            cx_say(nt, s);
    if (st->c.fit_splines)
        snprintf(s, sizeof s, "%d spline%s with fit points only: a smooth curve through them", st->c.fit_splines,
                 st->c.fit_splines == 1 ? "" : "s"),
            cx_say(nt, s);
    if (st->c.missing || st->c.nested || st->c.self)
        snprintf(s, sizeof s, "%d inserts of blocks not in the file, %d blocks nested deeper than %d, %d blocks "
                              "inserted within themselves: left out", st->c.missing, st->c.nested, (int)cx_max_depth, st->c.self),
            cx_say(nt, s);
    if (st->c.far_out)
        snprintf(s, sizeof s, "%d entities further out than 1e+09 drawing units: left out", st->c.far_out), cx_say(nt, s);
}

// Splits on commas and trims spaces around each name; an empty name between commas is kept as "".
// Example: " A, B " gives "A" and "B".
static void cx_layer_list(cx_state_t *st, const char *layers)
{
    if (!layers || !*layers) return;
    size_t len = strlen(layers);
    st->lbuf = (char *)realloc(nullptr, len + 1);
    if (!st->lbuf) {
        cx_failed(st, cx_oom);
        return;
    }
    memcpy(st->lbuf, layers, len + 1);
    st->listed = true;
    char *p = st->lbuf;
    for (;;) {
        char *comma = strchr(p, ',');
        char *e = comma ? comma : p + strlen(p);
        char *name = p;
        while (name < e && *name == ' ') name++;
        char *ne = e;
        while (ne > name && ne[-1] == ' ') ne--;
        *ne = 0;
        // Names past the 64th are not kept.
        if (st->nlist < 64) st->list[st->nlist++] = name;
        if (!comma) break;
        p = comma + 1;
    }
}

static void cx_state_free(cx_state_t *st)
{
    free(st->text);
    free(st->pairs);
    free(st->blocks);
    free(st->off);
    free(st->lbuf);
    cam_paths_free(&st->out);
}

// Copies why into err and frees the state's contents; the state struct itself is freed by
// cam_dxf_doc.
static bool cx_fail_with(cx_state_t *st, char *err, size_t errn, const char *why)
{
    snprintf(err, errn, "%s", why);
    cx_state_free(st);
    return false;
}

// Runs the steps in order: pairs, sections and units, tolerance, layer list, entities in drawing
// units, scaling to mm, joining, then handing over to set.
static bool cx_run(cx_state_t *st, const char *text, const cam_dxf_opts_t *o, cam_paths_t *set,
                   double *mm_per_unit, char *notes, size_t notesn, char *err, size_t errn)
{
    if (!cx_read_pairs(st, text, err, errn)) return cx_state_free(st), false;
    int from = 0, to = 0;
    double header = 0;
    if (!cx_sections(st, &from, &to, &header))
        return cx_fail_with(st, err, errn, st->fail ? st->fail : "DXF: no ENTITIES section - is it a DXF file? (0 / "
                                                                 "SECTION / 2 / ENTITIES ... 0 / ENDSEC / 0 / EOF)");
    if (mm_per_unit) *mm_per_unit = header;
    // mm per unit: from $INSUNITS, else the caller's unit, else 1.
    double m = header > 0 ? header : o->unit > 0 ? o->unit : 1;
    // The tolerance in mm is turned into drawing units. Example: the default 0.005 mm with a 25.4
    // mm unit gives about 0.000197 units.
    st->tol = (o->tolerance > 0 ? o->tolerance : 0.005) / m;
    cx_layer_list(st, o->layers);
    cx_xf_t id = {{1, 0, 0, 1, 0, 0}};
    if (st->fail || !cx_read_range(st, from, to, id, nullptr, 0)) return cx_fail_with(st, err, errn, st->fail);
    double scale[6] = {m, 0, 0, m, 0, 0};
    // Skipped when the units are already 1 mm.
    if (m != 1 && !cam_paths_transform(&st->out, scale, o->tolerance)) return cx_fail_with(st, err, errn, cx_oom);
    int joined = 0, twice = 0;
    // Joins with a gap of 0.01 unless the caller gives one, after scaling to mm.
    if (st->out.n && !cam_paths_join(&st->out, &joined, &twice, o->join > 0 ? o->join : 0.01))
        return cx_fail_with(st, err, errn, cx_oom);
    // Nothing to cut; the hint about layers appears only when layers hid something.
    if (!st->out.n) {
        snprintf(err, errn, "DXF: no lines, arcs, circles, polylines, splines or ellipses in the drawing%s",
                 st->c.on_layers ? " on the layers read (layers off or frozen are left out; layers: [...] chooses)" : "");
        return cx_state_free(st), false;
    }
    // On a failed add, set->n goes back to before so set keeps only its old paths.
    int before = set->n;   // room first, then the new paths are moved over without copying
    for (int i = 0; i < st->out.n; i++) {
        if (!cam_paths_add(set)) {
            set->n = before;
            return cx_fail_with(st, err, errn, cx_oom);
        }
    }
    // The path structs are moved as bytes, so their vertex arrays now belong to set.
    memcpy(set->p + before, st->out.p, sizeof(cam_path_t) * (size_t)st->out.n);
    cx_notes_t nt = {notes, notesn, 0};
    cx_write_notes(st, &nt, header, m, joined, twice);
    // Zeroed before cx_state_free because the paths now live in set.
    st->out.n = 0;   // moved to the caller's set
    cx_state_free(st);
    return true;
}

// Public entry: returns false with err written on failure; on success the paths are added to set
// and notes and *mm_per_unit are filled.
bool cam_dxf_doc(const char *text, const cam_dxf_opts_t *opts, cam_paths_t *set, double *mm_per_unit,
                 char *notes, size_t notesn, char *err, size_t errn)
{
    static const char save_ascii[] = "DXF: %s - save it as ASCII DXF (R12 or later)";
    // Missing options are all zero, which cx_run turns into its defaults.
    cam_dxf_opts_t o = opts ? *opts : cam_dxf_opts_t{0, 0, 0, nullptr};
    if (mm_per_unit) *mm_per_unit = 0;
    // notes is empty on every failure path.
    if (notes && notesn) notes[0] = 0;
    if (!text) return snprintf(err, errn, save_ascii, "no text"), false;
    // A binary DXF starts with this prefix and is refused before any reading.
    if (!strncmp(text, "AutoCAD Binary DXF", 18)) return snprintf(err, errn, save_ascii, "a binary DXF is not read"), false;
    cx_state_t *st = (cx_state_t *)realloc(nullptr, sizeof(cx_state_t));
    if (!st) return snprintf(err, errn, "%s", cx_oom), false;
    memset(st, 0, sizeof *st);
    cam_paths_init(&st->out);
    bool ok = cx_run(st, text, &o, set, mm_per_unit, notes, notesn, err, errn);
    // cx_run has already freed everything the state owns, so only the struct is freed here.
    free(st);
    return ok;
}
