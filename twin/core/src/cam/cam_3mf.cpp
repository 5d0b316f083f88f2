// 3MF packages: the root model part named by the package relationship, objects with their
// meshes and components (also in other model parts, through the production extension's path),
// and the build items placed with their transforms in the model's unit. The XML is read by a
// small tag scanner: only elements and attributes matter here, never character data.
#include "cam/cam_mesh_soup.h"
#include "foundation/cam_math.h"
#include "foundation/cam_zip.h"

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// The kinds an object can have. `model` and `surface` are placed as TMF_MODEL; `support` and
// `solidsupport` are TMF_SUPPORT; any other type is TMF_OTHER. An object with no type attribute
// keeps the zeroed kind, TMF_MODEL, so it is placed.
enum { TMF_MODEL, TMF_SUPPORT, TMF_OTHER };
// Lists double from 8 or 16 and are never grown past 1,000,000 entries: 524,288 at most.
enum { TMF_MAX_PARTS = 64, TMF_MAX_DEPTH = 16, TMF_MAX_PLACED = 1000000, TMF_LIST_CAP = 524288 };

// A build item's or component's reference to an object by id, with its own transform.
struct tmf_ref_t {
    long id;
    char *path;          // entities decoded; empty: the object's own part (or the root part)
    // Three rows of four: output coordinate r is xf[4r]·x + xf[4r+1]·y + xf[4r+2]·z + xf[4r+3], so
    // the last column is the translation.
    double xf[12];
};

// A growable list: n entries in use out of cap allocated, grown through tmf_grow.
struct tmf_refs_t {
    tmf_ref_t *r;
    long n, cap;
};

// One object as read from its part: its mesh in local coordinates and the components it places.
struct tmf_obj_t {
    // Index into parts of the part the object was read from; components without a path are looked
    // up there.
    int part;
    long id;
    int kind;
    double *v;           // model units
    long nv, capv;
    // Three vertex indices per triangle, each already checked to be below nv when the triangle was
    // read.
    int *t;              // into v
    long nt, capt;
    tmf_refs_t comps;
};

// Pairs an object id with its position in objs, so duplicate ids can be told apart by order of
// reading.
struct tmf_idx_t {
    long id, pos;
};

// A model part already read. `entry` is its zip entry index, which identifies the part so it is
// read only once.
struct tmf_part_t {
    int entry;
    char *name;
    tmf_idx_t *idx;      // sorted by id, then position
    long nidx;
};

// All the state of one read. Objects from every part share one list in reading order, so a part's
// objects are the run appended while that part was scanned.
struct tmf_ctx_t {
    cam_zip_t zip;
    tmf_part_t parts[TMF_MAX_PARTS];
    int nparts;
    // Sum of the uncompressed sizes of the parts read so far, kept within CAM_ZIP_MAX.
    uint64_t total;
    double unit;         // mm per model unit
    tmf_obj_t *objs;
    long nobj, capobj;
    tmf_refs_t items;
    // `placed` counts every tmf_emit call, nested components and skipped kinds included.
    // `nsupport` and `nother` count skipped placements for the closing note.
    long placed, nsupport, nother;
    cam_soup_t *s;
};

// The scanner's view of one tag while a part is read.
struct tmf_tag_t {
    // Points into the part's text just after the last colon, so `m:object` and `object` both match
    // "object".
    const char *name;    // local name
    size_t nlen;
    // The span after the name up to the '>', or up to the '/' of a self-closing tag.
    const char *attrs, *attrs_end;
    // `closing` is set for `</name>`, `empty` for `<name .../>`.
    bool closing, empty;
    int line;
};

// The format attribute lets the variadic arguments be checked against the format string.
static bool tmf_fail(tmf_ctx_t *c, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
// Writes the message into the soup's msg, truncated to fit, and returns false, so callers can
// write `return tmf_fail(...)`.
static bool tmf_fail(tmf_ctx_t *c, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(c->s->msg, sizeof c->s->msg, fmt, ap);
    va_end(ap);
    return false;
}

// Grows a list of `elem`-byte entries to hold one more: from `first`, doubling, never past `max`.
static bool tmf_grow(void **list, long *cap, long n, size_t elem, long first, long max)
{
    // Returns at once while there is room, so callers call it before every append.
    if (n < *cap) return true;
    // Example: with first 16 the capacity goes 0, 16, 32, 64 and so on.
    long want = *cap ? *cap * 2 : first;
    // When doubling would pass max, there is one last growth to exactly max; once cap has reached
    // max, growth fails.
    if (want > max) {
        if (*cap >= max) return false;
        want = max;
    }
    // On failure the old block stays in *list, and its owner still frees it.
    void *p = realloc(*list, (size_t)want * elem);
    if (!p) return false;
    *list = p, *cap = want;
    return true;
}

// ---- attributes --------------------------------------------------------------------------------

static bool tmf_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// The raw value of an attribute: unprefixed names match only unprefixed attributes; with
// `prefixed`, only an attribute written with some prefix and that local name matches.
static bool tmf_xattr(const tmf_tag_t *t, const char *name, bool prefixed, const char **val,
                      size_t *vlen)
{
    // Walks name="value" pairs in order. It gives up at the first text that is not such a pair, so
    // attributes after it are not seen.
    const char *p = t->attrs, *end = t->attrs_end;
    size_t want = strlen(name);
    for (;;) {
        while (p < end && tmf_blank(*p)) p++;
        const char *an = p;
        while (p < end && !tmf_blank(*p) && *p != '=') p++;
        const char *ae = p;
        while (p < end && tmf_blank(*p)) p++;
        if (an == ae || p >= end || *p != '=') return false;
        for (p++; p < end && tmf_blank(*p);) p++;
        if (p >= end || (*p != '"' && *p != '\'')) return false;
        // The value ends at the next occurrence of its opening quote. It is returned raw, with
        // entities not decoded.
        const char *close = (const char *)memchr(p + 1, *p, (size_t)(end - p - 1));
        if (!close) return false;
        // `colon` is non-null exactly when the attribute has a prefix; `local` is the part after
        // the last colon.
        const char *colon = (const char *)memchr(an, ':', (size_t)(ae - an));
        const char *local = an;
        for (const char *q = an; q < ae; q++)
            if (*q == ':') local = q + 1;
        // Example: a prefixed lookup of "path" matches `p:path` but not `path`; an unprefixed
        // lookup matches only `path`.
        bool match = prefixed ? colon && (size_t)(ae - local) == want && !memcmp(local, name, want)
                              : (size_t)(ae - an) == want && !memcmp(an, name, want);
        if (match) {
            *val = p + 1, *vlen = (size_t)(close - p - 1);
            return true;
        }
        // Moves on past the closing quote to the next attribute.
        p = close + 1;
    }
}

// Reads a number attribute. The value must be 1 to 63 characters; blanks around it are allowed,
// but trailing text or a non-finite result fails.
static bool tmf_xnum(const tmf_tag_t *t, const char *name, double *out)
{
    const char *v;
    size_t n;
    if (!tmf_xattr(t, name, false, &v, &n) || n < 1 || n > 63) return false;
    char buf[64];
    memcpy(buf, v, n);
    buf[n] = 0;
    const char *p = buf, *end = nullptr;
    while (tmf_blank(*p)) p++;
    // A null end is taken to mean that no number was read.
    double x = cam_strtod(p, &end);
    if (!end) return false;
    while (tmf_blank(*end)) end++;
    if (*end || !std::isfinite(x)) return false;
    *out = x;
    return true;
}

// Ids must lie in 0 to 2147483647. The cast truncates, so "3.7" gives 3.
static bool tmf_xid(const tmf_tag_t *t, const char *name, long *out)
{
    double x;
    if (!tmf_xnum(t, name, &x) || x < 0 || x > 2147483647.0) return false;
    *out = (long)x;
    return true;
}

// Twelve numbers m00 m01 m02 m10 ... m32 into the row-order transform (rows m.0, m.1, m.2).
static bool tmf_xform(const tmf_tag_t *t, double xf[12])
{
    // With no transform attribute the result is the identity, and that counts as success.
    xf_identity(xf);
    const char *v;
    size_t n;
    if (!tmf_xattr(t, "transform", false, &v, &n)) return true;
    // A value longer than the buffer fails rather than being cut short.
    if (n > 511) return false;
    char buf[512];
    memcpy(buf, v, n);
    buf[n] = 0;
    double m[12];
    const char *p = buf;
    for (int i = 0; i < 12; i++) {
        while (tmf_blank(*p)) p++;
        const char *end = nullptr;
        m[i] = cam_strtod(p, &end);
        // Each of the first eleven numbers must be followed by a blank before the next one.
        if (!end || !std::isfinite(m[i]) || (i < 11 && !tmf_blank(*end))) return false;
        p = end;
    }
    // Transposes the column-listed values into rows. Example: xf[3], row 0's translation, takes
    // m[9], the tenth number, which is m30.
    for (int r = 0; r < 3; r++)
        for (int c = 0; c < 4; c++) xf[4 * r + c] = m[3 * c + r];
    return true;
}

// Decodes only the five predefined entities; any other `&` sequence, numeric ones included, is
// copied unchanged. The output is never longer than the input, so n+1 bytes suffice. The caller
// frees the result; it is null when memory runs out.
static char *tmf_decode(const char *v, size_t n)
{
    static const char *const ents[][2] = {{"&amp;", "&"}, {"&lt;", "<"}, {"&gt;", ">"},
                                         {"&quot;", "\""}, {"&apos;", "'"}};
    char *out = (char *)malloc(n + 1), *o = out;
    if (!out) return nullptr;
    for (size_t i = 0; i < n;) {
        bool done = false;
        for (auto &e : ents) {
            size_t el = strlen(e[0]);
            if (n - i >= el && !memcmp(v + i, e[0], el)) {
                *o++ = e[1][0], i += el, done = true;
                break;
            }
        }
        if (!done) *o++ = v[i++];
    }
    *o = 0;
    return out;
}

// ---- elements ----------------------------------------------------------------------------------

static bool tmf_is(const tmf_tag_t *t, const char *name)
{
    // Matches the local name exactly, so the prefix is ignored.
    return t->nlen == strlen(name) && !memcmp(t->name, name, t->nlen);
}

// Sets c->unit in millimetres per model unit. With no unit attribute the default of 1 set in
// tmf_read stays.
static bool tmf_unit(tmf_ctx_t *c, const tmf_tag_t *t)
{
    static const struct { const char *name; double mm; } units[] = {
        {"micron", 0.001}, {"millimeter", 1}, {"centimeter", 10}, {"inch", 25.4}, {"foot", 304.8}, {"meter", 1000}};
    const char *v;
    size_t n;
    if (!tmf_xattr(t, "unit", false, &v, &n)) return true;
    for (auto &u : units)
        if (n == strlen(u.name) && !memcmp(v, u.name, n)) return c->unit = u.mm, true;
    // At most 40 characters of the unknown value are quoted in the message.
    return tmf_fail(c, "3MF: unit \"%.*s\" - micron, millimeter, centimeter, inch, foot or meter",
                    (int)std::min<size_t>(n, 40), v);
}

// Appends an object with its id and kind. It belongs to the part being scanned, which is nparts-1
// because tmf_part counts the part before scanning it.
static bool tmf_object_open(tmf_ctx_t *c, const tmf_tag_t *t, const char *part, long *cur)
{
    tmf_obj_t o = {};
    if (!tmf_xid(t, "id", &o.id)) return tmf_fail(c, "3MF %s line %d: an object without its id", part, t->line);
    if (!tmf_grow((void **)&c->objs, &c->capobj, c->nobj, sizeof(tmf_obj_t), 16, TMF_LIST_CAP))
        return tmf_fail(c, "3MF: too many objects");
    const char *v;
    size_t n;
    o.part = c->nparts - 1;
    if (tmf_xattr(t, "type", false, &v, &n)) {
        bool model = (n == 5 && !memcmp(v, "model", 5)) || (n == 7 && !memcmp(v, "surface", 7));
        bool support = (n == 7 && !memcmp(v, "support", 7)) || (n == 12 && !memcmp(v, "solidsupport", 12));
        o.kind = model ? TMF_MODEL : support ? TMF_SUPPORT : TMF_OTHER;
    }
    c->objs[c->nobj] = o;
    *cur = t->empty ? -1 : c->nobj;
    c->nobj++;
    return true;
}

// Appends a vertex, in model units, to the current object.
static bool tmf_vertex(tmf_ctx_t *c, const tmf_tag_t *t, const char *part, tmf_obj_t *o)
{
    double x, y, z;
    if (!tmf_xnum(t, "x", &x) || !tmf_xnum(t, "y", &y) || !tmf_xnum(t, "z", &z))
        return tmf_fail(c, "3MF %s line %d: a vertex without its x, y and z", part, t->line);
    // Each entry is three doubles, capped at SOUP_MAX_V vertices per object.
    if (!tmf_grow((void **)&o->v, &o->capv, o->nv, 3 * sizeof(double), 256, SOUP_MAX_V))
        return tmf_fail(c, "3MF: out of memory, or more than %ld vertices", (long)SOUP_MAX_V);
    double *p = o->v + 3 * o->nv++;
    p[0] = x, p[1] = y, p[2] = z;
    return true;
}

// Each corner must name a vertex already read for this object.
static bool tmf_triangle(tmf_ctx_t *c, const tmf_tag_t *t, const char *part, tmf_obj_t *o)
{
    double v[3];
    static const char *const names[3] = {"v1", "v2", "v3"};
    for (int i = 0; i < 3; i++)
        if (!tmf_xnum(t, names[i], &v[i]) || v[i] < 0 || v[i] >= (double)o->nv)
            return tmf_fail(c, "3MF %s line %d: a triangle whose corners are not its object's vertices", part, t->line);
    if (!tmf_grow((void **)&o->t, &o->capt, o->nt, 3 * sizeof(int), 256, SOUP_MAX_T))
        return tmf_fail(c, "3MF: out of memory, or more than %d triangles", (int)SOUP_MAX_T);
    int *p = o->t + 3 * o->nt++;
    // Indices are read as numbers, and the cast truncates any fraction.
    p[0] = (int)v[0], p[1] = (int)v[1], p[2] = (int)v[2];
    return true;
}

// Reads objectid, transform and the prefixed path attribute of the production extension, decoded,
// and appends the reference to `list`.
static bool tmf_ref(tmf_ctx_t *c, const tmf_tag_t *t, const char *part, tmf_refs_t *list, const char *what)
{
    tmf_ref_t r = {};
    if (!tmf_xid(t, "objectid", &r.id) || !tmf_xform(t, r.xf))
        return tmf_fail(c, "3MF %s line %d: a %s without its objectid, or with a bad transform", part, t->line, what);
    const char *v = "";
    size_t n = 0;
    // The result is ignored: when there is no path, v and n keep "" and 0, and the decoded path is
    // an empty string.
    tmf_xattr(t, "path", true, &v, &n);
    r.path = tmf_decode(v, n);
    if (!r.path || !tmf_grow((void **)&list->r, &list->cap, list->n, sizeof(tmf_ref_t), 8, TMF_LIST_CAP)) {
        free(r.path);
        return tmf_fail(c, "3MF: out of memory");
    }
    list->r[list->n++] = r;
    return true;
}

// Per-part scanning state. `root` marks the root part; only there do the model unit and the build
// count.
struct tmf_scan_t {
    bool root, in_build;
    long cur;            // the object being read, or -1
};

// Handles one tag. Closing tags only end an object or the build; other nesting is not tracked, so
// a vertex or triangle anywhere inside an object's element attaches to that object.
static bool tmf_element(tmf_ctx_t *c, tmf_scan_t *sc, const tmf_tag_t *t, const char *part)
{
    if (t->closing) {
        if (tmf_is(t, "object")) sc->cur = -1;
        if (tmf_is(t, "build")) sc->in_build = false;
        return true;
    }
    tmf_obj_t *o = sc->cur >= 0 ? &c->objs[sc->cur] : nullptr;
    // In a non-root part the unit is ignored, so every part is scaled by the root part's unit.
    if (tmf_is(t, "model")) return !sc->root || tmf_unit(c, t);
    // A build in a non-root part, or a self-closing `<build/>`, opens no build.
    if (tmf_is(t, "build")) return sc->in_build = sc->root && !t->empty, true;
    if (tmf_is(t, "object")) return tmf_object_open(c, t, part, &sc->cur);
    // Vertices, triangles and components outside an object are ignored.
    if (tmf_is(t, "vertex")) return !o || tmf_vertex(c, t, part, o);
    if (tmf_is(t, "triangle")) return !o || tmf_triangle(c, t, part, o);
    if (tmf_is(t, "component")) return !o || tmf_ref(c, t, part, &o->comps, "component");
    // Items outside the root part's build are ignored.
    if (tmf_is(t, "item")) return !sc->in_build || tmf_ref(c, t, part, &c->items, "build item");
    return true;
}

// ---- the scanner -------------------------------------------------------------------------------

static const char *tmf_after(const char *p, const char *end, const char *stop)
{
    // The position just past the first `stop` in [p, end), or null when there is none.
    size_t n = strlen(stop);
    const char *q = (const char *)memmem(p, (size_t)(end - p), stop, n);
    return q ? q + n : nullptr;
}

// The '>' that ends a tag, outside quotes; null when there is none.
static const char *tmf_tag_end(const char *p, const char *end)
{
    // Tracks the open quote, so a '>' inside an attribute value does not end the tag.
    char quote = 0;
    for (; p < end; p++) {
        if (quote) quote = *p == quote ? 0 : quote;
        else if (*p == '"' || *p == '\'') quote = *p;
        else if (*p == '>') return p;
    }
    return nullptr;
}

// Steps from each '<' to the matching tag end; text between tags is skipped. Lines are counted as
// the scan moves forward from `counted`, so each byte is counted once.
static bool tmf_scan(tmf_ctx_t *c, const char *text, size_t size, const char *part, bool root)
{
    tmf_scan_t sc = {root, false, -1};
    const char *p = text, *end = text + size, *counted = text;
    int line = 1;
    while (p < end) {
        const char *lt = (const char *)memchr(p, '<', (size_t)(end - p));
        if (!lt) break;
        for (; counted < lt; counted++) line += *counted == '\n';
        p = lt + 1;
        const char *skip = nullptr;
        size_t left = (size_t)(end - lt);
        // Comments and CDATA are tested before the plain `<!` case, which ends at the first '>'.
        if (left >= 2 && lt[1] == '?') skip = "?>";
        else if (left >= 4 && !memcmp(lt, "<!--", 4)) skip = "-->";
        else if (left >= 9 && !memcmp(lt, "<![CDATA[", 9)) skip = "]]>";
        else if (left >= 2 && lt[1] == '!') skip = ">";
        if (skip) {
            // An unterminated comment, CDATA section or declaration ends the scan with success,
            // and the rest of the part goes unread.
            p = tmf_after(lt + 2, end, skip);
            if (!p) return true;
            continue;
        }
        tmf_tag_t t = {};
        t.line = line;
        const char *q = lt + 1;
        // A '/' straight after '<' marks a closing tag.
        t.closing = q < end && *q == '/';
        q += t.closing;
        const char *ns = q;
        while (q < end && !tmf_blank(*q) && *q != '/' && *q != '>') q++;
        t.name = ns;
        // Keeps only the local name, after the last colon.
        for (const char *r = ns; r < q; r++)
            if (*r == ':') t.name = r + 1;
        t.nlen = (size_t)(q - t.name);
        const char *gt = tmf_tag_end(q, end);
        if (!gt) return tmf_fail(c, "3MF %s: a tag never closed (line %d)", part, line);
        t.attrs = q, t.attrs_end = gt;
        // A '/' just before the '>' marks a self-closing tag and is left out of the attributes.
        if (gt > q && gt[-1] == '/') t.attrs_end = gt - 1, t.empty = true;
        if (!tmf_element(c, &sc, &t, part)) return false;
        p = gt + 1;
    }
    return true;
}

// Orders by id, then by position, so among duplicate ids the earliest read comes first.
static bool tmf_idx_less(const tmf_idx_t &a, const tmf_idx_t &b)
{
    return a.id != b.id ? a.id < b.id : a.pos < b.pos;
}

// Indexes the objects appended since `first`, which are this part's. At least one entry is
// allocated, so a part with no objects still gets a non-null index.
static bool tmf_index(tmf_ctx_t *c, tmf_part_t *pt, long first)
{
    long n = c->nobj - first;
    pt->idx = (tmf_idx_t *)malloc((size_t)(n ? n : 1) * sizeof(tmf_idx_t));
    if (!pt->idx) return tmf_fail(c, "3MF: out of memory");
    for (long i = 0; i < n; i++) pt->idx[i] = {c->objs[first + i].id, first + i};
    std::sort(pt->idx, pt->idx + n, tmf_idx_less);
    pt->nidx = n;
    return true;
}

// The earliest object of that id in the part, or -1.
static long tmf_object(const tmf_ctx_t *c, int part, long id)
{
    const tmf_part_t *pt = &c->parts[part];
    const tmf_idx_t *e = pt->idx + pt->nidx;
    // Searching with position -1 lands on the first entry with this id, because every real
    // position is 0 or more.
    const tmf_idx_t *f = std::lower_bound((const tmf_idx_t *)pt->idx, e, tmf_idx_t{id, -1}, tmf_idx_less);
    return f < e && f->id == id ? f->pos : -1;
}

// Returns the index of the part in that zip entry, reading and scanning it the first time it is
// named. Returns -1 with a message on failure. Parts are read only as the root, build items and
// components first need them.
static int tmf_part(tmf_ctx_t *c, const char *name)
{
    int entry = cam_zip_find(&c->zip, name);
    for (int i = 0; i < c->nparts; i++)
        if (entry >= 0 && c->parts[i].entry == entry) return i;
    // The comma expressions set the message and return -1.
    if (entry < 0) return tmf_fail(c, "3MF: the package has no part %.200s", name), -1;
    if (c->nparts == TMF_MAX_PARTS) return tmf_fail(c, "3MF: more than 64 model parts"), -1;
    uint64_t size = c->zip.entries[entry].size;
    // Written as a subtraction so that total + size cannot overflow; total never exceeds
    // CAM_ZIP_MAX.
    if (size > CAM_ZIP_MAX - c->total)
        return tmf_fail(c, "3MF: its model parts come to more than %u MB", 1024u), -1;
    c->total += size;
    char zmsg[200];
    uint8_t *text = cam_zip_read(&c->zip, entry, &size, 0, zmsg, sizeof zmsg);
    if (!text) return tmf_fail(c, "3MF: %s", zmsg), -1;
    tmf_part_t *pt = &c->parts[c->nparts];
    *pt = {entry, strdup(name), nullptr, 0};
    if (!pt->name) return free(text), tmf_fail(c, "3MF: out of memory"), -1;
    // The count is raised before scanning, so tmf_object_open records this index; the first part
    // read, the root, gets index 0.
    int index = c->nparts++;
    long first = c->nobj;
    bool ok = tmf_scan(c, (const char *)text, (size_t)size, name, index == 0) && tmf_index(c, pt, first);
    // The text can be freed after scanning, because what is kept is copied out: numbers are parsed
    // and paths are decoded.
    free(text);
    return ok ? index : -1;
}

// ---- placing -----------------------------------------------------------------------------------

static bool tmf_emit(tmf_ctx_t *c, long pos, const double xf[12], int depth)
{
    // The depth limit stops a component that contains itself: its recursion fails at depth 17.
    if (depth > TMF_MAX_DEPTH) return tmf_fail(c, "3MF: components nested more than 16 deep (one within itself?)");
    // Counting every call bounds the work when components multiply. For example, 10 components
    // each placing 10 others give 100 placements per item.
    if (++c->placed > TMF_MAX_PLACED)
        return tmf_fail(c, "3MF: more than a million objects placed (components within components)");
    const tmf_obj_t *o = &c->objs[pos];
    // Support and other objects are counted and skipped along with their components.
    if (o->kind != TMF_MODEL) return (o->kind == TMF_SUPPORT ? c->nsupport++ : c->nother++), true;
    cam_soup_t *s = c->s;
    // The soup's vertex count before appending, added to the object's local indices.
    long base = s->nv;
    for (long i = 0; i < o->nv; i++) {
        const double *v = o->v + 3 * i;
        double p[3];
        // Transforms, then scales to millimetres. Example: with unit inch and the identity, local
        // (1,0,0) becomes (25.4,0,0).
        for (int r = 0; r < 3; r++) p[r] = (xf[4 * r] * v[0] + xf[4 * r + 1] * v[1] + xf[4 * r + 2] * v[2] + xf[4 * r + 3]) * c->unit;
        if (!soup_v(s, p[0], p[1], p[2])) return false;
    }
    // A mirroring transform (negative determinant) reverses the winding; swapping the second and
    // third corners restores it.
    bool swap = xf_det(xf) < 0;
    for (long i = 0; i < o->nt; i++) {
        const int *t = o->t + 3 * i;
        if (!soup_t3(s, base + t[0], base + t[swap ? 2 : 1], base + t[swap ? 1 : 2])) return false;
    }
    long ncomp = o->comps.n;
    for (long i = 0; i < ncomp; i++) {
        // Reading another part may move the object list: fetch the component afresh.
        const tmf_ref_t *r = &c->objs[pos].comps.r[i];
        // A component without a path refers to an object in its own object's part.
        int part = r->path[0] ? tmf_part(c, r->path) : c->objs[pos].part;
        if (part < 0) return false;
        // Fetched again because tmf_part may have reallocated objs.
        r = &c->objs[pos].comps.r[i];
        long q = tmf_object(c, part, r->id);
        if (q < 0)
            return tmf_fail(c, "3MF: a component refers to object %ld%s%.200s, which is not there", r->id,
                            r->path[0] ? " in " : "", r->path);
        double w[12];
        // w = xf·r->xf: the component's transform applies first, then the parent's.
        xf_mul(w, xf, r->xf);
        if (!tmf_emit(c, q, w, depth + 1)) return false;
    }
    return true;
}

// The root part's name from the package relationships, or the usual one.
static char *tmf_root_name(tmf_ctx_t *c)
{
    // With no readable `_rels/.rels`, rels stays null and the default name is used.
    int e = cam_zip_find(&c->zip, "_rels/.rels");
    uint64_t n = 0;
    char zmsg[200];
    uint8_t *rels = e >= 0 ? cam_zip_read(&c->zip, e, &n, 0, zmsg, sizeof zmsg) : nullptr;
    char *name = nullptr;
    const char *p = (const char *)rels, *end = p + n;
    // The first `<Relationship` whose Type ends in "3dmodel" and which has a Target supplies the
    // name.
    while (!name && p && (p = (const char *)memmem(p, (size_t)(end - p), "<Relationship", 13))) {
        p += 13;
        const char *gt = (const char *)memchr(p, '>', (size_t)(end - p));
        tmf_tag_t t = {};
        // With no '>', the attributes run to the end of the file.
        t.attrs = p, t.attrs_end = gt ? gt : end;
        const char *type, *target;
        size_t tn, gn;
        if (tmf_xattr(&t, "Type", false, &type, &tn) && tn >= 7 && !memcmp(type + tn - 7, "3dmodel", 7) &&
            tmf_xattr(&t, "Target", false, &target, &gn))
            name = strndup(target, gn);
    }
    free(rels);
    return name ? name : strdup("/3D/3dmodel.model");
}

// Frees everything the context owns. It runs after success or failure alike, since calloc zeroed
// every count and pointer.
static void tmf_free(tmf_ctx_t *c)
{
    for (long i = 0; i < c->nobj; i++) {
        tmf_obj_t *o = &c->objs[i];
        free(o->v), free(o->t);
        for (long k = 0; k < o->comps.n; k++) free(o->comps.r[k].path);
        free(o->comps.r);
    }
    free(c->objs);
    for (long k = 0; k < c->items.n; k++) free(c->items.r[k].path);
    free(c->items.r);
    for (int i = 0; i < c->nparts; i++) free(c->parts[i].name), free(c->parts[i].idx);
    cam_zip_close(&c->zip);
}

// Reads the root part, which also collects the build items, then places each item with its
// transform.
static bool tmf_place(tmf_ctx_t *c)
{
    char *root = tmf_root_name(c);
    if (!root) return tmf_fail(c, "3MF: out of memory");
    int part = tmf_part(c, root);
    free(root);
    if (part < 0) return false;
    if (!c->items.n) return tmf_fail(c, "3MF: the build has no items - nothing is placed");
    for (long i = 0; i < c->items.n; i++) {
        const tmf_ref_t *r = &c->items.r[i];
        // An item without a path refers to the root part, index 0.
        int ip = r->path[0] ? tmf_part(c, r->path) : 0;
        if (ip < 0) return false;
        long q = tmf_object(c, ip, r->id);
        // Items are numbered from 1 in the message.
        if (q < 0) return tmf_fail(c, "3MF: build item %d refers to object %ld, which is not there", (int)(i + 1), r->id);
        if (!tmf_emit(c, q, r->xf, 0)) return false;
    }
    // Counts are of placements, so an object placed twice counts twice.
    if (c->nsupport + c->nother) {
        char note[120];
        snprintf(note, sizeof note, "3MF: %ld support and %ld other object%s left out", c->nsupport, c->nother,
                 c->nsupport + c->nother == 1 ? "" : "s");
        mesh_note(c->s->notes, note);
    }
    return true;
}

// Entry point: on false, s->msg holds the reason.
bool tmf_read(const uint8_t *data, size_t len, cam_soup_t *s)
{
    tmf_ctx_t *c = (tmf_ctx_t *)calloc(1, sizeof(tmf_ctx_t));
    if (!c) return snprintf(s->msg, sizeof s->msg, "3MF: out of memory"), false;
    c->s = s;
    // The default unit is millimetres, used unless the root model names another.
    c->unit = 1;
    char zmsg[200];
    bool ok = cam_zip_open(&c->zip, data, len, zmsg, sizeof zmsg) != 0;
    // When the zip cannot be opened its message is kept, and the short-circuit skips placing.
    if (!ok) tmf_fail(c, "3MF: %s", zmsg);
    ok = ok && tmf_place(c);
    tmf_free(c);
    free(c);
    return ok;
}
