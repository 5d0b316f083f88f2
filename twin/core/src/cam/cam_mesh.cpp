// Mesh reading: tells the format from the bytes, reads STL (binary in place, or ASCII) and OBJ
// into a triangle soup (3MF and glTF have files of their own), then welds exactly equal corners
// with one sort, so that every mesh comes out sorted, without duplicates and in millimetres.
#include "cam/cam_mesh.h"
#include "cam/cam_expr.h"
#include "cam/cam_import.h"
#include "cam/cam_mesh_soup.h"
#include "cam/cam_parfor.h"
#include "foundation/cam_math.h"
#include "foundation/le.h"

#include <algorithm>
#include <cmath>
#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/mman.h>

// Largest magnitude in millimetres that soup_v accepts for any coordinate, after scaling.
static const double cm_far = 1e12;

void cam_mesh_init(cam_mesh_t *m) { memset(m, 0, sizeof *m); }

// Re-initialising after the frees leaves a zeroed record, so freeing the same mesh twice releases
// nothing the second time.
void cam_mesh_free(cam_mesh_t *m)
{
    free(m->vertices);
    free(m->triangles);
    cam_mesh_init(m);
}

// A large block on huge pages where the system allows it: a 5,000,000-triangle file takes over a
// gigabyte, and faulting that in 4 KiB pages costs as much as reading it. Freed with free().
static void *cm_alloc(size_t bytes)
{
    // 2 MiB, the alignment used for huge pages; any request under 4 MiB goes to plain malloc
    // instead.
    const size_t huge = (size_t)2 << 20;
    if (bytes < 2 * huge) return malloc(bytes);
    void *p = nullptr;
    if (posix_memalign(&p, huge, bytes) != 0) return nullptr;
#ifdef MADV_HUGEPAGE
    // The advice is only a hint and its result is not checked, so the block is usable whether or
    // not huge pages are granted.
    madvise(p, bytes, MADV_HUGEPAGE);
#endif
    return p;
}

// ---- the soup ----------------------------------------------------------------------------------

static bool cm_fail(cam_soup_t *s, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
// Writes the formatted message into the soup's fixed buffer, truncated to its size, and returns
// false so that callers can end with `return cm_fail(...)`.
static bool cm_fail(cam_soup_t *s, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(s->msg, sizeof s->msg, fmt, ap);
    va_end(ap);
    return false;
}

bool soup_v(cam_soup_t *s, double x, double y, double z)
{
    // Written as a negated test because NaN fails every comparison: NaN, infinities and values
    // beyond cm_far all take the error branch.
    if (!(fabs(x) <= cm_far && fabs(y) <= cm_far && fabs(z) <= cm_far)) {
        char gx[32], gy[32], gz[32], gf[32];
        cam_expr_g(gx, sizeof gx, x), cam_expr_g(gy, sizeof gy, y), cam_expr_g(gz, sizeof gz, z);
        cam_expr_g(gf, sizeof gf, cm_far);
        return cm_fail(s, "a vertex at (%s, %s, %s) mm - not a number, or further out than %s", gx, gy, gz, gf);
    }
    // When full, capacity starts at 1024 and doubles (1024, 2048, 4096, ...) up to SOUP_MAX_V; a
    // full soup at that cap is an error.
    if (s->nv == s->capv) {
        if (s->nv >= SOUP_MAX_V) return cm_fail(s, "more than %ld vertices", (long)SOUP_MAX_V);
        long cap = s->capv ? std::min(s->capv * 2, (long)SOUP_MAX_V) : 1024;
        double *v = (double *)realloc(s->v, (size_t)cap * 3 * sizeof(double));
        // realloc failing leaves the old block in s->v, still owned by the soup and freed by the
        // caller.
        if (!v) return cm_fail(s, "out of memory (%ld vertices)", cap);
        s->v = v, s->capv = cap;
    }
    // Vertex i occupies doubles 3i to 3i+2; nv is bumped after its slot is taken.
    double *p = s->v + s->nv++ * 3;
    p[0] = x, p[1] = y, p[2] = z;
    return true;
}

// Allocates only while the arrays are still null, so it must come before any soup_v or soup_t3
// call; with an exact count the fill never has to grow.
bool soup_reserve(cam_soup_t *s, long nv, long nt)
{
    if (!s->v && nv > 0) {
        if (!(s->v = (double *)cm_alloc((size_t)nv * 3 * sizeof(double)))) return cm_fail(s, "out of memory (%ld vertices)", nv);
        s->capv = nv;
    }
    if (!s->t && nt > 0) {
        if (!(s->t = (int *)cm_alloc((size_t)nt * 3 * sizeof(int)))) return cm_fail(s, "out of memory (%ld triangles)", nt);
        s->capt = nt;
    }
    return true;
}

// Same doubling scheme as soup_v, capped at SOUP_MAX_T; indices are stored as int.
bool soup_t3(cam_soup_t *s, long a, long b, long c)
{
    if (s->nt == s->capt) {
        if (s->nt >= SOUP_MAX_T)
            return cm_fail(s, "more than %d triangles - make the mesh coarser", (int)SOUP_MAX_T);
        long cap = s->capt ? std::min(s->capt * 2, (long)SOUP_MAX_T) : 1024;
        int *t = (int *)realloc(s->t, (size_t)cap * 3 * sizeof(int));
        if (!t) return cm_fail(s, "out of memory (%ld triangles)", cap);
        s->t = t, s->capt = cap;
    }
    int *p = s->t + s->nt++ * 3;
    p[0] = (int)a, p[1] = (int)b, p[2] = (int)c;
    return true;
}

// Appends to a 600-byte notes buffer, "; " between entries; when fewer than three bytes remain the
// note is dropped, otherwise snprintf truncates it to the room left.
void mesh_note(char *notes, const char *text)
{
    size_t len = strlen(notes);
    if (len + 3 > 599) return;
    if (len) memcpy(notes + len, "; ", 3), len += 2;
    snprintf(notes + len, 600 - len, "%s", text);
}

// A transform is a 3x4 row-major affine matrix: each row is three linear terms followed by a
// translation.
void xf_identity(double out[12])
{
    static const double id[12] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0};
    memcpy(out, id, sizeof id);
}

// Treats both as 4x4 with an implied bottom row 0 0 0 1, so the translation column also gets a's
// own translation; applying out equals applying b then a. out must not be the same array as a or
// b, because it is written while b is still being read.
void xf_mul(double out[12], const double a[12], const double b[12])
{
    for (int r = 0; r < 3; r++) {
        const double *ar = a + 4 * r;
        for (int c = 0; c < 4; c++)
            out[4 * r + c] = ar[0] * b[c] + ar[1] * b[4 + c] + ar[2] * b[8 + c] + (c == 3 ? ar[3] : 0);
    }
}

// Determinant of the 3x3 linear part only; the translation does not enter, and a negative value
// means the transform mirrors.
double xf_det(const double a[12])
{
    return a[0] * (a[5] * a[10] - a[6] * a[9]) - a[1] * (a[4] * a[10] - a[6] * a[8]) +
           a[2] * (a[4] * a[9] - a[5] * a[8]);
}

// ---- STL ---------------------------------------------------------------------------------------

static const char cm_stl_neither[] =
    "STL: neither binary (84 + 50 bytes a triangle) nor ASCII (\"solid ...\")";

// Lower-cases each byte of p and compares it with word, so word must itself be lower case; false
// when p is shorter than word.
static bool cm_ci_prefix(const uint8_t *p, size_t len, const char *word)
{
    size_t n = strlen(word);
    if (len < n) return false;
    for (size_t i = 0; i < n; i++)
        if (tolower(p[i]) != word[i]) return false;
    return true;
}

// Binary STL: 80-byte header, 32-bit count at byte 80, then 50 bytes a triangle: a 12-byte normal
// (skipped by the +12), three 12-byte corners, and 2 trailing bytes. Each triangle gets three
// fresh vertices; cm_finish later merges shared corners.
static bool cm_stl_binary(const uint8_t *d, uint32_t n, double k, cam_soup_t *s)
{
    if (n > SOUP_MAX_T)
        return cm_fail(s, "STL: %u triangles - more than %d; make the mesh coarser", n, (int)SOUP_MAX_T);
    // The count is known: one block each instead of a series of doublings.
    if (n && !soup_reserve(s, 3 * (long)n, (long)n)) return false;
    for (uint32_t i = 0; i < n; i++) {
        // Example: triangle 2 starts at 84 + 100 = 184, and its first corner at 196.
        const uint8_t *f = d + 84 + 50 * (size_t)i + 12;
        long base = s->nv;
        for (int c = 0; c < 3; c++, f += 12)
            if (!soup_v(s, soup_f32(f) * k, soup_f32(f + 4) * k, soup_f32(f + 8) * k)) return false;
        if (!soup_t3(s, base, base + 1, base + 2)) return false;
    }
    return true;
}

static bool cm_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// Only tokens that are exactly "vertex", in any case, are used; every other word (solid, facet,
// normal, loop, endfacet...) is skipped, so normals are ignored. Each third vertex closes a
// triangle. Scanning stops at the first NUL byte.
static bool cm_stl_ascii(const char *text, double k, cam_soup_t *s)
{
    const char *p = text;
    int line = 1;
    long count = 0;
    for (;;) {
        while (cm_space(*p)) line += *p++ == '\n';
        if (!*p) break;
        const char *tok = p;
        while (*p && !cm_space(*p)) p++;
        if (p - tok != 6 || !cm_ci_prefix((const uint8_t *)tok, 6, "vertex")) continue;
        double xyz[3];
        // Errors report the line where the vertex keyword stood, even when its numbers run onto
        // later lines.
        int at = line;
        for (int c = 0; c < 3; c++) {
            while (cm_space(*p)) line += *p++ == '\n';
            const char *end = nullptr;
            xyz[c] = cam_strtod(p, &end);
            // A null end means no number could be read at p.
            if (!end) return cm_fail(s, "STL line %d: a vertex without three numbers", at);
            p = end;
        }
        if (!soup_v(s, xyz[0] * k, xyz[1] * k, xyz[2] * k)) return false;
        if (++count % 3 == 0 && !soup_t3(s, s->nv - 3, s->nv - 2, s->nv - 1)) return false;
    }
    if (count % 3) return cm_fail(s, "STL: the last facet has %d vertices, not 3", (int)(count % 3));
    return true;
}

static char *cm_text_copy(const uint8_t *d, size_t len, cam_soup_t *s)
{
    char *t = (char *)malloc(len + 1);
    if (!t) return cm_fail(s, "out of memory"), nullptr;
    if (len) memcpy(t, d, len);
    t[len] = 0;
    return t;
}

// A size that exactly matches the header's count means binary even when the header begins with
// "solid"; e.g. 184 bytes with count 2 is binary. Only a "solid" file without that match is parsed
// as ASCII.
static bool cm_stl(const uint8_t *d, size_t len, double k, cam_soup_t *s)
{
    // Fewer than five bytes cannot even hold "solid".
    if (len < 5) return cm_fail(s, "%s", cm_stl_neither);
    // The count is widened to 64 bits so that 50 * n cannot overflow.
    uint64_t n = len >= 84 ? le32_get(d + 80) : 0;
    bool exact = len >= 84 && (uint64_t)len == 84 + 50 * n;
    if (cm_ci_prefix(d, len, "solid") && !exact) {
        char *t = cm_text_copy(d, len, s);
        bool ok = t && cm_stl_ascii(t, k, s);
        free(t);
        return ok;
    }
    if (!exact) {
        // Whole triangles that fit after the header; e.g. 200 bytes with a count of 2 gives room
        // 2, and a note that 16 bytes were left out.
        uint64_t room = len >= 84 ? (len - 84) / 50 : 0;
        if (len < 84 || room < n) return cm_fail(s, "%s", cm_stl_neither);
        char note[100];
        snprintf(note, sizeof note, "%zu bytes after the STL's last triangle left out", (size_t)(len - 84 - 50 * n));
        mesh_note(s->notes, note);
    }
    return cm_stl_binary(d, (uint32_t)n, k, s);
}

// ---- OBJ ---------------------------------------------------------------------------------------

struct cm_obj_t {
    // The soup being filled; it starts empty, so OBJ vertex number i is soup vertex i - 1.
    cam_soup_t *s;
    long nv;            // OBJ vertices so far
    // Scratch array for one face's corners, reused across faces and freed by cm_obj.
    long *corners;
    long ncap;
    int line;
};

static bool cm_blank(char c) { return c == ' ' || c == '\t'; }

// Reads the three numbers after "v "; anything after the third (such as a weight or colour) is
// ignored.
static bool cm_obj_vertex(cm_obj_t *o, const char *p, double k)
{
    double xyz[3];
    for (int c = 0; c < 3; c++) {
        while (cm_blank(*p)) p++;
        const char *end = nullptr;
        xyz[c] = cam_strtod(p, &end);
        if (!end) return cm_fail(o->s, "OBJ line %d: a vertex without three numbers", o->line);
        p = end;
    }
    if (!soup_v(o->s, xyz[0] * k, xyz[1] * k, xyz[2] * k)) return false;
    o->nv++;
    return true;
}

// One corner: optional sign, then digits; the rest of the token, e.g. "/2/3", is skipped. A
// negative number counts back from the last vertex read: with nv = 10, "-1" gives index 10, soup
// slot 9. Zero and out-of-range numbers fail.
static bool cm_obj_corner(cm_obj_t *o, const char **pp, long *out)
{
    const char *p = *pp;
    bool neg = *p == '-';
    if (*p == '+' || *p == '-') p++;
    if (*p < '0' || *p > '9')
        return cm_fail(o->s, "OBJ line %d: a face corner that is not a vertex number", o->line);
    long long v = 0;
    for (; *p >= '0' && *p <= '9'; p++)
        if (v <= 999999999999LL) v = v * 10 + (*p - '0');
    // The texture and normal references after a slash are not used.
    while ((unsigned char)*p >= '!') p++;
    *pp = p;
    long long given = neg ? -v : v;
    long long idx = neg ? o->nv + 1 - v : v;
    if (idx < 1 || idx > o->nv)
        return cm_fail(o->s, "OBJ line %d: vertex %lld - there are %ld so far", o->line, given, o->nv);
    *out = (long)idx - 1;
    return true;
}

// Collects all corners, then fans from the first: n corners give n - 2 triangles, e.g. a b c d
// gives (a,b,c) and (a,c,d). Fewer than three corners add nothing and raise no error.
static bool cm_obj_face(cm_obj_t *o, const char *p)
{
    long n = 0;
    for (;;) {
        while (*p == ' ' || *p == '\t' || *p == '\r' || *p == '\n') p++;
        if (!*p) break;
        if ((unsigned char)*p < '!')
            return cm_fail(o->s, "OBJ line %d: a face corner that is not a vertex number", o->line);
        if (n == o->ncap) {
            long cap = o->ncap ? o->ncap * 2 : 16;
            // The scratch doubles from 16; the last size under the 1,000,000 limit is 524,288, so
            // a face can hold at most that many corners.
            long *c = cap <= 1000000 ? (long *)realloc(o->corners, (size_t)cap * sizeof(long)) : nullptr;
            if (!c) return cm_fail(o->s, "OBJ line %d: a face with too many corners", o->line);
            o->corners = c, o->ncap = cap;
        }
        if (!cm_obj_corner(o, &p, &o->corners[n])) return false;
        n++;
    }
    for (long i = 1; i + 1 < n; i++)
        if (!soup_t3(o->s, o->corners[0], o->corners[i], o->corners[i + 1])) return false;
    return true;
}

// Each newline in the copy is replaced by NUL so that every line is a C string; a trailing '\r'
// stays and is skipped or ends the number. A record counts only when its keyword is one character
// followed by a blank, so "vt", "vn", "usemtl", "o" and comments are ignored.
static bool cm_obj_text(cm_obj_t *o, char *text, size_t len, double k)
{
    long lines = 0;
    char *end = text + len;
    for (char *p = text; p < end; o->line++) {
        char *eol = (char *)memchr(p, '\n', (size_t)(end - p));
        char *next = eol ? eol + 1 : end;
        if (eol) *eol = 0;
        while (cm_blank(*p)) p++;
        // Testing p[0] before p[1] keeps the read inside the line's NUL.
        if (p[0] && p[1] && cm_blank(p[1])) {
            bool ok = true;
            if (p[0] == 'v') ok = cm_obj_vertex(o, p + 2, k);
            else if (p[0] == 'f') ok = cm_obj_face(o, p + 2);
            else if (p[0] == 'l' || p[0] == 'p') lines++;
            if (!ok) return false;
        }
        p = next;
    }
    if (lines) {
        char note[100];
        snprintf(note, sizeof note, "%ld OBJ line%s and points left out (not surfaces)", lines, lines == 1 ? "" : "s");
        mesh_note(o->s->notes, note);
    }
    return true;
}

static bool cm_obj(const uint8_t *d, size_t len, double k, cam_soup_t *s)
{
    // A private copy, because cm_obj_text cuts the lines in place and the input is const.
    char *t = cm_text_copy(d, len, s);
    if (!t) return false;
    cm_obj_t o = {s, 0, nullptr, 0, 1};
    bool ok = cm_obj_text(&o, t, len, k);
    free(o.corners);
    free(t);
    return ok;
}

// ---- finishing ---------------------------------------------------------------------------------

// A vertex's sort record. The coordinates are kept as unsigned numbers whose order is that of
// the doubles (finite here, -0 already +0), so that the sort compares integers.
struct cm_key_t {
    uint64_t x, y, z, pos;
};

// Negative doubles get every bit flipped and non-negative ones get the sign bit set, so unsigned
// order follows numeric order: -1.0 sorts below +0 (0x8000000000000000), which sorts below 1.0.
static uint64_t cm_order(double v)
{
    uint64_t u;
    memcpy(&u, &v, 8);
    return u >> 63 ? ~u : u | (uint64_t)1 << 63;
}

// Inverse of cm_order: a set top bit marks a non-negative value, whose bit is cleared; otherwise
// every bit is flipped back.
static double cm_value(uint64_t u)
{
    u = u >> 63 ? u & ~((uint64_t)1 << 63) : ~u;
    double v;
    memcpy(&v, &u, 8);
    return v;
}

// A type of its own (not a function pointer), so that the sort inlines the comparison.
struct cm_key_less {
    bool operator()(const cm_key_t &a, const cm_key_t &b) const
    {
        if (a.x != b.x) return a.x < b.x;
        if (a.y != b.y) return a.y < b.y;
        if (a.z != b.z) return a.z < b.z;
        // Position breaks ties between equal points, keeping them in original order and the order
        // total.
        return a.pos < b.pos;
    }
};

// The keys in their order: eight runs sorted on the parallel loop, then merged in pairs, the
// merges of a round side by side. The order is total (the position breaks ties), so it is the
// one a single sort gives; without room for the merges, a single sort it is.
namespace {
struct cm_sort_t {
    cm_key_t *from, *to;
    long n, run;   // run: the length of the sorted runs merged in this round
};
}   // namespace

static void cm_sort_runs(void *ctx, int32_t begin, int32_t end)
{
    const cm_sort_t *k = (const cm_sort_t *)ctx;
    for (int32_t i = begin; i < end; i++) {
        // Run i covers keys [i*run, i*run + run), clamped to n, so the last runs may be short or
        // empty.
        long a = std::min(k->n, i * k->run), b = std::min(k->n, a + k->run);
        std::sort(k->from + a, k->from + b, cm_key_less());
    }
}

static void cm_merge_runs(void *ctx, int32_t begin, int32_t end)
{
    const cm_sort_t *k = (const cm_sort_t *)ctx;
    for (int32_t i = begin; i < end; i++) {
        // Pair i merges runs 2i and 2i+1 of `from` into the same place in `to`; empty runs past
        // the end still copy the rest through.
        long a = std::min(k->n, 2 * i * k->run), m = std::min(k->n, a + k->run), b = std::min(k->n, m + k->run);
        std::merge(k->from + a, k->from + m, k->from + m, k->from + b, k->to + a, cm_key_less());
    }
}

static void cm_sort(cm_key_t *keys, long n)
{
    const int runs = 8;
    // Below 65,536 keys, or when the spare block cannot be had, a single sort is used.
    cm_key_t *spare = n >= 65536 ? (cm_key_t *)malloc((size_t)n * sizeof(cm_key_t)) : nullptr;
    if (!spare) {
        std::sort(keys, keys + n, cm_key_less());
        return;
    }
    // run is n / 8 rounded up; e.g. n = 100,000 gives 12,500, then 25,000 and 50,000 over the
    // merge rounds of 4, 2 and 1 pairs.
    cm_sort_t k = {keys, spare, n, (n + runs - 1) / runs};
    cam_par_for_shared(runs, 1, 1, cm_sort_runs, &k);
    for (int pairs = runs / 2; pairs >= 1; pairs /= 2) {
        cam_par_for_shared(pairs, 1, 1, cm_merge_runs, &k);
        // After each round the merged data is in `to`; the swap makes it the next round's source.
        std::swap(k.from, k.to);
        k.run *= 2;
    }
    // Three rounds leave the keys in the spare block.
    memcpy(keys, k.from, (size_t)n * sizeof(cm_key_t));
    free(spare);
}

// Keeps the original block when shrinking fails.
static void *cm_shrink(void *block, size_t bytes)
{
    void *p = bytes ? realloc(block, bytes) : nullptr;
    return p ? p : block;
}

// Welds exactly equal vertices: sorts keys, writes one vertex per group over the front of s->v in
// x, y, z order, remaps triangles and drops those whose corners merged. Overwriting s->v is
// harmless since the keys hold the values and slot nw - 1 never passes i. On success the arrays
// move to m.
static bool cm_finish(cam_soup_t *s, const char *kind, cam_mesh_t *m)
{
    if (s->nt == 0) return cm_fail(s, "%s: no triangles", kind);
    cm_key_t *keys = (cm_key_t *)cm_alloc((size_t)s->nv * sizeof(cm_key_t));
    if (!keys) return cm_fail(s, "out of memory (%ld vertices)", s->nv);
    for (long i = 0; i < s->nv; i++) {
        const double *v = s->v + 3 * i;
        // Adding +0 turns -0 into +0 and leaves every other value alone.
        keys[i] = {cm_order(v[0] + 0.0), cm_order(v[1] + 0.0), cm_order(v[2] + 0.0), (uint64_t)i};
    }
    cm_sort(keys, s->nv);
    // The soup's vertex slots become the welded number of each original vertex.
    int *weld = (int *)cm_alloc((size_t)s->nv * sizeof(int));
    if (!weld) return free(keys), cm_fail(s, "out of memory (%ld vertices)", s->nv);
    long nw = 0;
    for (long i = 0; i < s->nv; i++) {
        // A new group starts whenever any coordinate differs from the previous key; e.g. keys
        // (0,0,0), (0,0,0), (1,0,0) weld to 0, 0, 1, with nw = 2.
        if (i == 0 || keys[i].x != keys[i - 1].x || keys[i].y != keys[i - 1].y || keys[i].z != keys[i - 1].z) {
            double *w = s->v + 3 * nw++;
            w[0] = cm_value(keys[i].x), w[1] = cm_value(keys[i].y), w[2] = cm_value(keys[i].z);
        }
        // Indexed by original position, so triangles keep referring to soup numbers until
        // remapped.
        weld[keys[i].pos] = (int)(nw - 1);
    }
    free(keys);
    long kept = 0;
    for (long i = 0; i < s->nt; i++) {
        int a = weld[s->t[3 * i]], b = weld[s->t[3 * i + 1]], c = weld[s->t[3 * i + 2]];
        if (a == b || b == c || a == c) continue;
        int *t = s->t + 3 * kept++;
        t[0] = a, t[1] = b, t[2] = c;
    }
    free(weld);
    long dropped = s->nt - kept;
    if (!kept) return cm_fail(s, "no triangles%s", " (all of them had two corners at one place)");
    if (dropped) {
        char note[100];
        snprintf(note, sizeof note, "%ld triangle%s with two corners at one place dropped", dropped, dropped == 1 ? "" : "s");
        mesh_note(s->notes, note);
    }
    m->vertices = (double *)cm_shrink(s->v, (size_t)nw * 3 * sizeof(double));
    m->triangles = (int *)cm_shrink(s->t, (size_t)kept * 3 * sizeof(int));
    m->nv = (int)nw, m->nt = (int)kept;
    memcpy(m->notes, s->notes, sizeof m->notes);
    // Nulled so that the caller's frees in cam_mesh_read do not release the blocks now owned by m.
    s->v = nullptr, s->t = nullptr;
    return true;
}

// ---- entry points ------------------------------------------------------------------------------

static const char *cm_detect(const uint8_t *d, size_t len)
{
    // Three bytes or fewer hold no magic: a leading '{' means glTF text, anything else OBJ.
    if (len <= 3) return len && d[0] == '{' ? "gltf" : "obj";
    if (memcmp(d, "glTF", 4) == 0) return "glb";
    if (memcmp(d, "PK\3\4", 4) == 0) return "3mf";
    if (d[0] == '{') return "gltf";
    // "solid" is tested before the exact binary size; cm_stl then settles which STL form it is.
    if (cm_ci_prefix(d, len, "solid")) return "stl";
    if (len >= 84 && (uint64_t)len == 84 + 50 * (uint64_t)le32_get(d + 80)) return "stl";
    return "obj";
}

// Only STL and OBJ receive the scale k; 3MF and glTF readers are called without it. dir is passed
// to the glTF reader only.
static bool cm_read_kind(const uint8_t *d, size_t len, const char *kind, const char *dir, double k,
                         cam_soup_t *s)
{
    if (!strcmp(kind, "stl")) return cm_stl(d, len, k, s);
    if (!strcmp(kind, "obj")) return cm_obj(d, len, k, s);
    if (!strcmp(kind, "3mf")) return tmf_read(d, len, s);
    if (!strcmp(kind, "glb")) return gl_read(d, len, true, dir, s);
    if (!strcmp(kind, "gltf")) return gl_read(d, len, false, dir, s);
    char shown[64];
    // Copied into 64 bytes to bound the length of an unknown kind in the message.
    snprintf(shown, sizeof shown, "%s", kind);
    return cm_fail(s, "a mesh of kind \"%s\" - stl, obj, 3mf, glb or gltf", shown);
}

// m is zeroed first, so it is empty after any failure. Null data counts as empty, a missing kind
// is detected from the bytes, and a scale that is not positive (NaN included) means 1. Nothing is
// written to err when errn is 0.
int cam_mesh_read(const void *data, size_t len, const char *kind, const char *dir, cam_mesh_t *m,
                  char *err, double scale, size_t errn)
{
    cam_mesh_init(m);
    const uint8_t *d = (const uint8_t *)data;
    if (!d) len = 0;
    if (!kind || !*kind) kind = cm_detect(d, len);
    cam_soup_t *s = (cam_soup_t *)calloc(1, sizeof(cam_soup_t));
    if (!s) return snprintf(err, errn, "out of memory"), 0;
    double k = scale > 0 ? scale : 1;
    bool ok = cm_read_kind(d, len, kind, dir, k, s) && cm_finish(s, kind, m);
    if (!ok && errn) snprintf(err, errn, "%s", s->msg);
    // After success these are null and freeing them does nothing; after failure they release the
    // partial soup.
    free(s->v);
    free(s->t);
    free(s);
    if (!ok) cam_mesh_free(m);
    return ok;
}

// The extension after the last '.' of the file name, lower-cased, when it is a mesh's; else "".
static const char *cm_mesh_ext(const char *name)
{
    static const char *const kinds[] = {"stl", "obj", "3mf", "glb", "gltf"};
    const char *base = name;
    for (const char *p = name; *p; p++)
        if (*p == '/' || *p == '\\') base = p + 1;
    const char *dot = strrchr(base, '.');
    if (!dot || strlen(dot + 1) > 7) return "";
    char ext[8] = {0};
    for (int i = 0; dot[1 + i]; i++) ext[i] = (char)tolower((unsigned char)dot[1 + i]);
    for (const char *k : kinds)
        if (!strcmp(ext, k)) return k;
    return "";
}

// 0 for a null name or one without a mesh extension.
int cam_mesh_is_file(const char *name) { return name && *cm_mesh_ext(name); }

int cam_mesh_load(const char *path, cam_mesh_t *m, char *err, size_t errn, double scale)
{
    cam_mesh_init(m);
    const char *base = path;
    for (const char *p = path; *p; p++)
        if (*p == '/' || *p == '\\') base = p + 1;
    // A name starting with '.' gets no kind from its extension, leaving detection to the bytes.
    const char *kind = base[0] != '.' ? cm_mesh_ext(base) : "";
    char dir[1000];
    // The directory given to the glTF reader: "part.obj" gives ".", "/part.stl" gives "/",
    // "models/part.gltf" gives "models", cut to 999 characters.
    if (base == path) snprintf(dir, sizeof dir, ".");
    else if (base == path + 1) snprintf(dir, sizeof dir, "/");
    else snprintf(dir, sizeof dir, "%.*s", (int)std::min<size_t>(base - 1 - path, 999), path);
    char msg[SOUP_MSG];
    long long size = 0;
    int why = 0;
    FILE *f = cam_file_open(path, 1073741824LL, &size, &why, msg, sizeof msg);
    if (!f) {
        // Two known reasons get messages naming the path; any other keeps the message
        // cam_file_open wrote.
        if (why == CAM_FILE_CANNOT_OPEN) snprintf(msg, sizeof msg, "cannot open %s", path);
        if (why == CAM_FILE_TOO_LARGE) snprintf(msg, sizeof msg, "cannot read %s (or larger than 1 GB)", path);
        snprintf(err, errn, "%s", msg);
        return 0;
    }
    uint8_t *bytes = (uint8_t *)cm_alloc((size_t)size + 1);
    // Any short read counts as failure, so a file that shrinks after its size was taken is
    // rejected.
    bool ok = bytes && fread(bytes, 1, (size_t)size, f) == (size_t)size;
    fclose(f);
    if (!ok) {
        free(bytes);
        snprintf(msg, sizeof msg, "cannot read %s (or larger than 1 GB)", path);
        snprintf(err, errn, "%s", msg);
        return 0;
    }
    // An empty kind is passed as null so that cam_mesh_read detects the format from the bytes.
    int r = cam_mesh_read(bytes, (size_t)size, *kind ? kind : nullptr, dir, m, err, scale, errn);
    free(bytes);
    return r;
}
