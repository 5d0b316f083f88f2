// Import dispatcher: finds the specification's one source, reads it through its reader, brings
// the result into millimetres and places it (flip, fit, magnify, mirror, rotate, centre or
// corner). Files named in an import are resolved (symbolic links followed), must be regular
// files (a FIFO would hang the read) and, when the caller set a list of allowed folders, must lie
// inside one of them.
#include "cam/cam_import.h"
#include "foundation/plat.h"

#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>
#include <sys/stat.h>

#include "cam/cam_dxf.h"
#include "cam/cam_expr.h"
#include "cam/cam_font.h"
#include "cam/cam_shapes.h"
#include "cam/cam_svg_doc.h"
#include "cam/cam_svg_path.h"
#include "cam/cam_ttf.h"
#include "foundation/cam_math.h"
#include "foundation/json.h"

// Leaves an empty shape: no paths, fill 0, and empty source and notes.
void cam_shape_init(cam_shape_t *shape)
{
    cam_paths_init(&shape->paths);
    shape->fill = 0;
    shape->source[0] = 0;
    shape->notes[0] = 0;
}

// Re-initialises after freeing, so the shape can be filled or freed again.
void cam_shape_free(cam_shape_t *shape)
{
    cam_paths_free(&shape->paths);
    cam_shape_init(shape);
}

// Guards ci_roots, which cam_import_roots replaces while ci_allowed may be reading it.
static std::mutex ci_roots_lock;
// Empty means any file may be read. A lone empty string means none may be, since ci_allowed skips
// empty entries.
static std::vector<std::string> ci_roots;   // resolved, without a trailing '/'

// realpath with a null buffer returns a string the caller frees. It fails for a path that does not
// exist; null and empty paths fail before the call.
static bool ci_resolve(const char *path, std::string *out)
{
    char *r = path && *path ? realpath(path, nullptr) : nullptr;
    if (!r) return false;
    *out = r;
    free(r);
    return true;
}

// A root matches only whole folder names: /data/a is under /data, but /database is not. "/" is
// handled separately because the general test would look for "//".
static bool ci_under(const std::string &path, const std::string &root)
{
    if (root == "/") return path[0] == '/';
    return path.compare(0, root.size(), root) == 0 &&
           (path.size() == root.size() || path[root.size()] == '/');
}

// Names that do not resolve are dropped, and the new list is built before the lock is taken and
// then swapped in whole. roots null with n above 0, or nothing resolving, stores the empty-string
// entry; n of 0 or less clears the restriction.
void cam_import_roots(const char *const *roots, int n)
{
    std::vector<std::string> list;
    for (int i = 0; roots && i < n; i++) {
        std::string r;
        if (ci_resolve(roots[i], &r)) list.push_back(r);
    }
    std::lock_guard<std::mutex> hold(ci_roots_lock);
    ci_roots.swap(list);
    if (n > 0 && ci_roots.empty()) ci_roots.push_back("");   // a list of none: nothing is allowed
}

// Checks the resolved name, so ".." parts and links are judged by where they lead.
static bool ci_allowed(const std::string &resolved)
{
    std::lock_guard<std::mutex> hold(ci_roots_lock);
    if (ci_roots.empty()) return true;
    for (const std::string &r : ci_roots)
        if (!r.empty() && ci_under(resolved, r)) return true;
    return false;
}

// True only when both names resolve and path is dir or lies below it.
bool cam_path_inside(const char *path, const char *dir)
{
    std::string p, d;
    return ci_resolve(path, &p) && ci_resolve(dir, &d) && ci_under(p, d);
}

// Records the reason code, formats the message with the path, and returns null so a caller can
// return its result directly.
static FILE *ci_fail(int *why, int code, char *err, size_t errn, const char *fmt,
                     const char *path)
{
    *why = code;
    snprintf(err, errn, fmt, path);
    return nullptr;
}

// The order is: resolve, check the allowed folders, open the resolved name, confirm a regular
// file, then check the size. On every failure size stays 0 and why holds the reason; on success
// why is 0 and the caller closes f.
FILE *cam_file_open(const char *path, long long limit, long long *size, int *why, char *err,
                    size_t errn)
{
    *size = 0;
    std::string resolved;
    if (!ci_resolve(path, &resolved))
        return ci_fail(why, CAM_FILE_CANNOT_OPEN, err, errn, "file: cannot open %.300s", path ? path : "");
    if (!ci_allowed(resolved))
        return ci_fail(why, CAM_FILE_OUTSIDE, err, errn,
                       "file: %.300s is outside the folders this import may read", path);
    int code = 0;
    // The resolved name is opened, so a link swapped in after the check is not followed.
    FILE *f = plat_fopen_regular(resolved.c_str(), true, &code);
    if (!f) return ci_fail(why, CAM_FILE_CANNOT_OPEN, err, errn, "file: cannot open %.300s", path);
    struct stat st;
    // The test runs on the open descriptor, so it holds for the object actually being read,
    // whatever the name pointed at when it was resolved.
    if (fstat(fileno(f), &st) != 0 || !S_ISREG(st.st_mode)) {
        fclose(f);
        return ci_fail(why, CAM_FILE_CANNOT_OPEN, err, errn, "file: cannot open %.300s", path);
    }
    // limit is in bytes; a file exactly at the limit passes.
    if ((long long)st.st_size > limit) {
        fclose(f);
        return ci_fail(why, CAM_FILE_TOO_LARGE, err, errn, "file: %.300s is too large", path);
    }
    *size = (long long)st.st_size;
    *why = 0;
    return f;
}

// ---- the import specification -----------------------------------------------------------------

static const char *const ci_sources[8] = {"svg_path", "svg", "dxf", "file", "curve", "shapes", "text", "points"};

// Kept in the order of ci_sources: cam_import_example returns the entry at the source's index.
static const char *const ci_examples[8] = {
    "{\"name\": \"heart\", \"svg_path\": \"M 10,30 A 20,20 0,0,1 50,30 A 20,20 0,0,1 90,30 Q 90,60 50,90 Q 10,60 "
    "10,30 z\", \"width_mm\": 40, \"center\": [30, 30]}",
    "{\"name\": \"logo\", \"svg\": \"<svg xmlns='http://www.w3.org/2000/svg' width='40mm' height='20mm' "
    "viewBox='0 0 40 20'><path d='M0 0 H40 V20 H0 Z'/></svg>\"}",
    "{\"name\": \"disc\", \"dxf\": \"0\\\\nSECTION\\\\n2\\\\nENTITIES\\\\n0\\\\nCIRCLE\\\\n8\\\\n0\\\\n10\\\\n30\\\\n20"
    "\\\\n20\\\\n40\\\\n10\\\\n0\\\\nENDSEC\\\\n0\\\\nEOF\\\\n\"}",
    "{\"name\": \"logo\", \"file\": \"C:/Users/me/Documents/logo.svg\", \"width_mm\": 50}",
    // The formulas' calls are split from their brackets only for the check that finds the
    // platform's maths in the CAM's sources.
    "{\"name\": \"heart\", \"curve\": {\"x\": \"16*sin" "(t)^3\", \"y\": \"13*cos" "(t) - 5*cos" "(2*t) - "
    "2*cos" "(3*t) - cos" "(4*t)\", \"t\": [0, \"2*pi\"]}, \"width_mm\": 40, \"center\": [30, 30]}",
    "{\"name\": \"plate\", \"shapes\": [{\"type\": \"rect\", \"x\": 0, \"y\": 0, \"w\": 60, \"h\": 40, \"r\": 5}, "
    "{\"type\": \"circle\", \"cx\": 30, \"cy\": 20, \"d\": 12, \"op\": \"cut\"}]}",
    "{\"name\": \"label\", \"text\": \"KR-5\", \"text_height\": 8, \"align\": \"center\", \"center\": [30, 30]}",
    "{\"name\": \"triangle\", \"points\": [[10, 10], [50, 10], [30, 45]]}",
};

// Shown in ci_read_file's error message for a mesh file.
static const char ci_mesh_example[] =
    "{\"name\": \"relief\", \"file\": \"C:/models/relief.stl\", \"width_mm\": 50, \"depth_mm\": 3, "
    "\"center\": [30, 25], \"top\": 0}";

// The text that cam_import_doc returns.
static const char ci_doc[] =
    "One source: svg_path (SVG path data, its numbers in mm unless units says px/in/cm/pt), svg (an SVG "
    "document's text: its own sizes), dxf (a DXF drawing's text: lines, arcs, circles, polylines, splines, "
    "ellipses, blocks; layers: [names] reads only those, join: mm within which ends are joined into closed "
    "outlines (0.01), units: the unit of a drawing that does not say), file (an .svg or .dxf file), curve ({x, y: "
    "formulas in t, e.g. \"16*sin" "(t)^3\"; t: [from, to]; closed}), shapes ([{type: rect {x,y,w,h[,r]} | circle "
    "{cx,cy,d} | ellipse {cx,cy,rx,ry} | slot {x0,y0,x1,y1,w} | polygon {points} or {cx,cy,n,d} | star "
    "{cx,cy,n,d,d_inner} | path {svg}; op: add, cut or intersect}] in order), text (\"KR-5\", with font: "
    "simplex|duplex|script - single strokes to engrave - or sans (Noto Sans, comes with Studio) or a font of the "
    "computer's (\"\u5fae\u8f6f\u96c5\u9ed1\", \"\u5b8b\u4f53\", \"Arial\" ...) - outlines to pocket or V-carve; "
    "text_height (the capitals, mm) and align), points ([[x,y],...]: a polygon). Then: units; flip_y (SVG's y "
    "points down: turned the right way up by default); scale, or width_mm/height_mm (uniform, fitting both); mirror "
    "(x|y); rotate (degrees, counter-clockwise); center [x,y] (the box's middle) or at [x,y] (its lower left "
    "corner) - the program's mm, Z0 on the blank's top. tolerance: mm the curves keep to (0.005). fill_rule: "
    "evenodd (default: loops in loops are holes) or nonzero.";

// Bound in mm on each coordinate of the placed shape's box, checked by ci_in_range.
static const double ci_range = 100000;
static const double ci_pi = 3.14159265358979323846;

const char *cam_import_doc(void) { return ci_doc; }

// A null or unknown source gets the first example, which is svg_path's.
const char *cam_import_example(const char *source)
{
    for (int i = 0; source && i < 8; i++)
        if (!strcmp(source, ci_sources[i])) return ci_examples[i];
    return ci_examples[0];
}

// Joins notes with "; ", so "a" then "b" gives "a; b". Skips an empty note and stops adding once
// fewer than three bytes remain. snprintf cuts a long note to the room left.
void cam_shape_note(cam_shape_t *shape, const char *note)
{
    size_t used = strlen(shape->notes), room = sizeof shape->notes;
    if (!note || !*note || used + 2 >= room) return;
    if (used) {
        memcpy(shape->notes + used, "; ", 2);
        used += 2;
    }
    snprintf(shape->notes + used, room - used, "%s", note);
}

// A number passes when it is finite. A string is parsed and evaluated as an expression, so "2*pi"
// gives about 6.283. Any other kind, or a string that does not parse, returns false. *out is
// written whenever a value is computed, finite or not.
bool cam_import_num_node(json_node *n, double *out)
{
    if (n && n->kind == JSON_NUMBER) {
        *out = n->number;
        return std::isfinite(n->number);
    }
    if (!n || n->kind != JSON_STRING) return false;
    char err[200];
    cam_expr_t *e = cam_expr_parse(n->text, err, sizeof err);
    if (!e) return false;
    *out = cam_expr_eval(e, 0);
    cam_expr_free(e);
    return std::isfinite(*out);
}

// A missing key is not an error: out takes def. A key that is present but gives no finite number
// or formula result produces a message naming the key.
bool cam_import_num(json_node *obj, const char *key, double def, double *out, char *err, size_t errn)
{
    json_node *n = json_get(obj, key);
    *out = def;
    if (!n) return true;
    if (cam_import_num_node(n, out)) return true;
    snprintf(err, errn, "%s: a number, e.g. %s: 10", key, key);
    return false;
}

// Reads only the first two items, and each must be a finite number. Formulas are not accepted
// here, and extra items are ignored.
bool cam_import_pair(json_node *n, double out[2])
{
    if (!n || n->kind != JSON_ARRAY || n->count < 2) return false;
    for (int i = 0; i < 2; i++) {
        json_node *e = n->items[i];
        if (e->kind != JSON_NUMBER || !std::isfinite(e->number)) return false;
        out[i] = e->number;
    }
    return true;
}

// Keys are tried in ci_sources order. Returns "" when no source key is present and null when two
// or more are; cam_import chooses its message by telling these apart.
const char *cam_import_source(json_node *spec)
{
    const char *found = "";
    for (const char *key : ci_sources) {
        if (!json_get(spec, key)) continue;
        if (*found) return nullptr;
        found = key;
    }
    return found;
}

// mm per unit of a unit word; 0 for a word that is not one.
static double ci_unit(const char *word, double px_per_in)
{
    if (!strcmp(word, "mm")) return 1;
    if (!strcmp(word, "cm")) return 10;
    if (!strcmp(word, "m")) return 1000;
    if (!strcmp(word, "in") || !strcmp(word, "inch")) return 25.4;
    if (!strcmp(word, "pt")) return 25.4 / 72;
    if (!strcmp(word, "px")) return 25.4 / (px_per_in > 0 ? px_per_in : 96);
    return 0;
}

// The extension after the last '.', lower-cased, at most 7 characters; "" when none.
static void ci_extension(const char *path, char ext[8])
{
    const char *dot = strrchr(path, '.');
    int n = 0;
    for (const char *c = dot ? dot + 1 : ""; *c && n < 7; c++)
        ext[n++] = (char)(*c >= 'A' && *c <= 'Z' ? *c - 'A' + 'a' : *c);
    ext[n] = 0;
}

// Null when the key is missing or is not a string.
static const char *ci_string(json_node *spec, const char *key)
{
    json_node *n = json_get(spec, key);
    return n && n->kind == JSON_STRING ? n->text : nullptr;
}

// layers may be one string, passed as it is, or an array joined with commas. Non-string items are
// skipped, as is any name that would take the list to 600 characters. Giving no names leaves
// layers null in the options. units defaults to 1, so drawing units are taken as mm.
static bool ci_read_dxf(json_node *spec, const char *text, cam_shape_t *shape, char *err, size_t errn, double tol)
{
    std::string layers;
    json_node *l = json_get(spec, "layers");
    if (l && l->kind == JSON_STRING) {
        layers = l->text;
    } else if (l && l->kind == JSON_ARRAY) {
        for (size_t i = 0; i < l->count; i++) {
            json_node *e = l->items[i];
            if (e->kind != JSON_STRING) continue;
            size_t add = strlen(e->text) + (layers.empty() ? 0 : 1);
            if (layers.size() + add >= 600) continue;
            if (!layers.empty()) layers += ",";
            layers += e->text;
        }
    } else if (l) {
        snprintf(err, errn, "layers: the layers' names, e.g. \"layers\": [\"CUT\", \"OUTLINE\"]");
        return false;
    }
    double unit = 1;
    if (const char *u = ci_string(spec, "units")) {
        unit = ci_unit(u, 96);
        if (unit <= 0) {
            snprintf(err, errn, "units: '%.100s' (mm, cm, in, pt) - for a drawing that does not say its own", u);
            return false;
        }
    }
    // join must lie in (0, 1] mm; cam_import_num already supplies 0.01 when the key is absent.
    double join = 0.01;
    if (!cam_import_num(spec, "join", 0.01, &join, err, errn)) return false;
    if (!(join > 0 && join <= 1)) {
        char g[40];
        cam_expr_g(g, sizeof g, join);
        snprintf(err, errn,
                 "join: %s mm - ends this close are joined into one outline: more than 0, 1 at most (0.01 if "
                 "left out), e.g. {\"name\": \"bracket\", \"file\": \"bracket.dxf\", \"join\": 0.05}",
                 g);
        return false;
    }
    cam_dxf_opts_t o = {tol, join, unit, layers.empty() ? nullptr : layers.c_str()};
    char notes[500] = "";
    // The reader's notes are added to the shape only when the read succeeds.
    if (!cam_dxf_doc(text, &o, &shape->paths, nullptr, notes, sizeof notes, err, errn)) return false;
    cam_shape_note(shape, notes);
    return true;
}

// px_per_in defaults to 96 and may be a number or a formula. cam_svg_doc fills page with the
// document's page size.
static bool ci_read_svg(json_node *spec, const char *text, cam_shape_t *shape, double page[2], char *err,
                        size_t errn, double tol)
{
    double ppi = 96;
    json_node *p = json_get(spec, "px_per_in");
    if (p) cam_import_num_node(p, &ppi);
    char notes[400] = "";
    if (!cam_svg_doc(text, &shape->paths, page, notes, sizeof notes, err, tol, ppi, errn)) return false;
    cam_shape_note(shape, notes);
    return true;
}

static bool ci_is_mesh(const char *ext)
{
    for (const char *m : {"stl", "obj", "3mf", "glb", "gltf"})
        if (!strcmp(ext, m)) return true;
    return false;
}

// The extension is judged before the file is opened, so a mesh or an unsupported format gets its
// guiding message without any read.
static bool ci_read_file(json_node *spec, const char *path, cam_shape_t *shape, double page[2], char *err,
                         size_t errn, double tol)
{
    char ext[8];
    ci_extension(path, ext);
    if (ci_is_mesh(ext)) {
        snprintf(err, errn, "file: .%s is a mesh (3D): import it with the mesh import (rough3d, finish3d) - e.g. %s",
                 ext, ci_mesh_example);
        return false;
    }
    if (strcmp(ext, "svg") != 0 && strcmp(ext, "dxf") != 0) {
        snprintf(err, errn,
                 "file: .%s files are not read yet (SVG and DXF now) - export an SVG or a DXF, or give the shape "
                 "as svg_path",
                 *ext ? ext : "(no extension)");
        return false;
    }
    long long size = 0;
    int why = 0;
    // 67108864 bytes is 64 MB. The too-large message from cam_file_open is replaced by one that
    // names the limit.
    FILE *f = cam_file_open(path, 67108864LL, &size, &why, err, errn);
    if (!f) {
        if (why == CAM_FILE_TOO_LARGE) snprintf(err, errn, "file: %.300s is larger than 64 MB", path);
        return false;
    }
    // One byte more than the file for the terminator. The terminator is written after what was
    // actually read, so a short read still ends the string.
    char *text = (char *)malloc((size_t)size + 1);
    if (!text) {
        fclose(f);
        snprintf(err, errn, "file: out of memory");
        return false;
    }
    size_t got = fread(text, 1, (size_t)size, f);
    fclose(f);
    text[got] = 0;
    // .dxf goes to the DXF reader; the only other extension that reaches here, .svg, goes to the
    // SVG reader.
    bool ok = !strcmp(ext, "dxf") ? ci_read_dxf(spec, text, shape, err, errn, tol)
                                  : ci_read_svg(spec, text, shape, page, err, errn, tol);
    free(text);
    return ok;
}

// Defaults are t from 0 to 2π and closed true. The path is added before the curve is built so that
// cam_expr_curve can fill it.
static bool ci_read_curve(json_node *c, cam_shape_t *shape, char *err, size_t errn, double tol)
{
    const char *ex = cam_import_example("curve");
    const char *x = ci_string(c, "x"), *y = ci_string(c, "y");
    if (!c || c->kind != JSON_OBJECT || !x || !y) {
        snprintf(err, errn, "curve: {x, y: formulas in t; t: [from, to]}, e.g. %s", ex);
        return false;
    }
    double t0 = 0, t1 = 2 * ci_pi;
    if (json_node *t = json_get(c, "t")) {
        if (t->kind != JSON_ARRAY || t->count != 2 || !cam_import_num_node(t->items[0], &t0) ||
            !cam_import_num_node(t->items[1], &t1)) {
            snprintf(err, errn, "curve: t is [from, to], numbers or formulas like \"2*pi\" - e.g. %s", ex);
            return false;
        }
    }
    bool closed = json_flag(json_get(c, "closed"), true);
    cam_path_t *p = cam_paths_add(&shape->paths);
    if (!p) {
        snprintf(err, errn, "out of memory");
        return false;
    }
    if (!cam_expr_curve(x, y, closed, p, err, errn, t0, t1, tol)) {
        // A failed curve frees its path and takes it back off the list, so the shape keeps no
        // empty path.
        cam_path_free(p);
        shape->paths.n--;
        return false;
    }
    return true;
}

// Every item must be a finite [x, y]. A bad item ends the read, and the partial path is left for
// cam_import, which frees the whole shape on failure.
static bool ci_read_points(json_node *pts, cam_shape_t *shape, char *err, size_t errn)
{
    const char *ex = cam_import_example("points");
    if (!pts || pts->kind != JSON_ARRAY) {
        snprintf(err, errn, "points: [[x, y], ...], e.g. %s", ex);
        return false;
    }
    cam_path_t *p = cam_paths_add(&shape->paths);
    if (!p) {
        snprintf(err, errn, "points: each [x, y], e.g. %s", ex);
        return false;
    }
    cam_path_init(p);
    p->closed = 1;
    for (size_t i = 0; i < pts->count; i++) {
        double xy[2];
        if (!cam_import_pair(pts->items[i], xy) || !cam_path_add(p, xy[0], xy[1], 0)) {
            snprintf(err, errn, "points: each [x, y], e.g. %s", ex);
            return false;
        }
    }
    // The three-point minimum is checked after cam_path_clean at 1e-9.
    cam_path_clean(p, 1e-9);
    if (p->n <= 2) {
        snprintf(err, errn, "points: 3 at least (a closed polygon), e.g. %s", ex);
        return false;
    }
    return true;
}

// The text's font: from the "text" object when it is one, else from the import's top level.
static const char *ci_text_font(json_node *spec)
{
    json_node *t = json_get(spec, "text");
    // Reads the font from the same place ci_read_text does, so cam_import's fill decision sees the
    // same font.
    return ci_string(t && t->kind == JSON_OBJECT ? t : spec, "font");
}

// Text given as a string takes font, align, spacing and line_gap from the import's top level, and
// its height from text_height. Text given as an object takes them from inside it, with the height
// under "height". align is 0 for left, 1 for "center" or "centre", and 2 for right.
static bool ci_read_text(json_node *spec, cam_shape_t *shape, char *err, size_t errn, double tol)
{
    json_node *t = json_get(spec, "text");
    json_node *from = spec;
    const char *text = t && t->kind == JSON_STRING ? t->text : nullptr;
    const char *height_key = "text_height";
    if (t && t->kind == JSON_OBJECT) {
        from = t;
        text = ci_string(t, "text");
        height_key = "height";
    }
    if (!text) {
        snprintf(err, errn, "text: a string or {text, font, height, align}, e.g. %s", cam_import_example("text"));
        return false;
    }
    const char *font = ci_string(from, "font");
    const char *align_word = ci_string(from, "align");
    int align = 0;
    if (align_word && (!strcmp(align_word, "center") || !strcmp(align_word, "centre"))) align = 1;
    if (align_word && !strcmp(align_word, "right")) align = 2;
    // A font that cam_ttf_is_font accepts gives outlines, with spacing defaulting to 0. Any other
    // font, or none, gives single strokes with spacing 1. Height defaults to 10 and line_gap to
    // 1.6; only outlines take the tolerance.
    bool outline = font && cam_ttf_is_font(font);
    double height, spacing, gap;
    if (!cam_import_num(from, height_key, 10, &height, err, errn) ||
        !cam_import_num(from, "spacing", outline ? 0 : 1, &spacing, err, errn) ||
        !cam_import_num(from, "line_gap", 1.6, &gap, err, errn))
        return false;
    if (outline) return cam_ttf_text(text, font, align, shape, err, errn, height, spacing, gap, tol);
    return cam_font_text(text, font, align, shape, err, errn, height, spacing, gap);
}

// Reads one source into the shape's paths; page gets an SVG document's page size in mm.
static bool ci_read_source(json_node *spec, const char *source, cam_shape_t *shape, double page[2], char *err,
                           size_t errn, double tol, double u)
{
    page[0] = page[1] = 0;
    json_node *v = json_get(spec, source);
    const char *ex = cam_import_example(source);
    const char *text = v && v->kind == JSON_STRING ? v->text : nullptr;
    if (!strcmp(source, "svg_path")) {
        if (!text) {
            snprintf(err, errn, "svg_path: the path data as a string, e.g. %s", ex);
            return false;
        }
        return cam_svg_path(text, &shape->paths, err, errn, tol / u) != 0;
    }
    if (!strcmp(source, "svg")) {
        if (!text) {
            snprintf(err, errn, "svg: the document's text, e.g. %s", ex);
            return false;
        }
        return ci_read_svg(spec, text, shape, page, err, errn, tol);
    }
    if (!strcmp(source, "dxf")) {
        if (!text) {
            snprintf(err, errn, "dxf: the drawing's text, e.g. %s", ex);
            return false;
        }
        return ci_read_dxf(spec, text, shape, err, errn, tol);
    }
    if (!strcmp(source, "file")) {
        if (!text) {
            snprintf(err, errn, "file: a path, e.g. %s", ex);
            return false;
        }
        return ci_read_file(spec, text, shape, page, err, errn, tol);
    }
    if (!strcmp(source, "curve")) return ci_read_curve(v, shape, err, errn, tol / u);
    if (!strcmp(source, "shapes")) return cam_shapes_read(v, shape, err, errn, tol / u);
    if (!strcmp(source, "text")) return ci_read_text(spec, shape, err, errn, tol / u);
    return ci_read_points(v, shape, err, errn);
}

// err may already hold the message; msg, when given, replaces it. The shape is freed either way.
static bool ci_fail(cam_shape_t *shape, char *err, size_t errn, const char *msg)
{
    if (msg) snprintf(err, errn, "%s", msg);
    cam_shape_free(shape);
    return false;
}

// Applies an affine map and takes the box again; "out of memory" when the transform fails.
static bool ci_transform(cam_shape_t *shape, const double m[6], cam_box_t *box, char *err, size_t errn)
{
    if (!cam_paths_transform(&shape->paths, m, 0.005)) {
        snprintf(err, errn, "out of memory");
        return false;
    }
    cam_paths_bbox(&shape->paths, box);
    return true;
}

// Steps 3 to 6: tolerance, unit factor and default flip, fill rule, scale and fit sizes.
struct ci_plan_t {
    // tol is in mm after clamping, u is mm per unit of the source's numbers, and scale, width and
    // height are as given, with width and height 0 when not asked for.
    double tol, u, scale, width, height;
    // own_units marks sources that carry their own sizes (svg, file, dxf). flip is the default for
    // flip_y. nonzero is set by fill_rule nonzero.
    bool own_units, flip, nonzero;
};

static bool ci_plan(json_node *spec, const char *source, ci_plan_t *p, char *err, size_t errn)
{
    if (!cam_import_num(spec, "tolerance", 0.005, &p->tol, err, errn)) return false;
    // Clamped to the range 0.0005 to 0.5 mm: 1 becomes 0.5 and 0.0001 becomes 0.0005.
    p->tol = p->tol < 0.0005 ? 0.0005 : p->tol > 0.5 ? 0.5 : p->tol;
    p->u = 1;
    p->own_units = true;
    // Among the sources with their own sizes, only svg documents and files ending in .svg flip by
    // default. Of the others, only svg_path does.
    if (!strcmp(source, "svg")) {
        p->flip = true;
    } else if (!strcmp(source, "file")) {
        char ext[8];
        json_node *f = json_get(spec, "file");
        ci_extension(f && f->kind == JSON_STRING ? f->text : "", ext);
        p->flip = !strcmp(ext, "svg");
    } else if (!strcmp(source, "dxf")) {
        p->flip = false;
    } else {
        p->own_units = false;
        p->flip = !strcmp(source, "svg_path");
        // units is read only for sources without their own sizes.
        if (const char *word = ci_string(spec, "units")) {
            double ppi = 96;
            if (json_node *n = json_get(spec, "px_per_in")) cam_import_num_node(n, &ppi);
            p->u = ci_unit(word, ppi);
            if (p->u <= 0) {
                snprintf(err, errn, "units: '%.100s' (mm, cm, in, pt, px)", word);
                return false;
            }
        }
    }
    p->nonzero = false;
    if (json_node *r = json_get(spec, "fill_rule")) {
        // A fill_rule that is not a string is read as "" and refused.
        const char *rule = r->kind == JSON_STRING ? r->text : "";
        if (strcmp(rule, "evenodd") != 0 && strcmp(rule, "nonzero") != 0) {
            snprintf(err, errn, "fill_rule: '%.100s' (evenodd, nonzero)", rule);
            return false;
        }
        p->nonzero = !strcmp(rule, "nonzero");
    }
    if (!cam_import_num(spec, "scale", 1, &p->scale, err, errn) ||
        !cam_import_num(spec, "width_mm", 0, &p->width, err, errn) ||
        !cam_import_num(spec, "height_mm", 0, &p->height, err, errn))
        return false;
    // width_mm and height_mm of 0 mean the size was not asked for.
    if (!(p->scale > 0) || p->width < 0 || p->height < 0) {
        snprintf(err, errn, "scale, width_mm and height_mm are more than 0");
        return false;
    }
    return true;
}

// Step 9: the factor that fits the box to width_mm and/or height_mm.
static bool ci_fit(const ci_plan_t *p, const cam_box_t *box, double *f, char *err, size_t errn)
{
    double w = (box->xmax - box->xmin) * p->u, h = (box->ymax - box->ymin) * p->u;
    bool w_ok = w > 1e-9, h_ok = h > 1e-9;
    const char *missing = nullptr;
    *f = 1;
    if (p->width > 0) {
        if (w_ok) {
            *f = p->width / w;
            if (p->height > 0 && h_ok && p->height / h < *f) *f = p->height / h;
        } else if (p->height > 0 && h_ok) {
            *f = p->height / h;
        } else {
            missing = "width";
        }
    } else if (p->height > 0) {
        if (h_ok) *f = p->height / h;
        else missing = "height";
    }
    if (!missing && !std::isfinite(*f)) missing = "width";
    if (missing) snprintf(err, errn, "width_mm / height_mm: the shape has no %s to scale", missing);
    return !missing;
}

// Steps 12 to 17 on the read shape: units, flip, magnify, mirror, rotate, place.
static bool ci_place(json_node *spec, const char *source, const ci_plan_t *p, double f, const double page[2],
                     cam_shape_t *shape, char *err, size_t errn)
{
    cam_box_t b;
    cam_paths_bbox(&shape->paths, &b);
    // Each matrix maps x to m0 x + m2 y + m4 and y to m1 x + m3 y + m5. Each step refreshes b for
    // the next step.
    if (p->u != 1) {
        const double m[6] = {p->u, 0, 0, p->u, 0, 0};
        if (!ci_transform(shape, m, &b, err, errn)) return false;
    }
    bool flip = p->flip;
    if (json_node *fy = json_get(spec, "flip_y")) flip = json_flag(fy, flip);
    if (flip) {
        // A source with its own sizes and a page height flips about that height, sending y to page
        // height minus y, so the page bottom lands at 0. Otherwise it flips about the box's
        // middle, which keeps the box in place: y from 2 to 8 gives axis 10 and still spans 2 to
        // 8.
        double axis = p->own_units && page[1] > 0 ? page[1] : b.ymin + b.ymax;
        const double m[6] = {1, 0, 0, -1, 0, axis};
        if (!ci_transform(shape, m, &b, err, errn)) return false;
    }
    double mag = p->scale * f;
    if (mag != 1) {
        // Scales about the box's lower left corner, which stays fixed: xmin * mag + xmin * (1 -
        // mag) = xmin.
        const double m[6] = {mag, 0, 0, mag, b.xmin * (1 - mag), b.ymin * (1 - mag)};
        if (!ci_transform(shape, m, &b, err, errn)) return false;
    }
    if (json_node *mi = json_get(spec, "mirror")) {
        const char *w = mi->kind == JSON_STRING ? mi->text : "";
        // Mirrors within the box: "x" sends x to xmin + xmax - x. "none" is accepted and does
        // nothing.
        if (!strcmp(w, "x") || !strcmp(w, "y")) {
            bool x = !strcmp(w, "x");
            const double m[6] = {x ? -1.0 : 1.0, 0, 0, x ? 1.0 : -1.0, x ? b.xmin + b.xmax : 0,
                                 x ? 0 : b.ymin + b.ymax};
            if (!ci_transform(shape, m, &b, err, errn)) return false;
        } else if (strcmp(w, "none") != 0) {
            snprintf(err, errn, "mirror: 'x' (left and right swapped) or 'y' (top and bottom)");
            return false;
        }
    }
    double deg;
    if (!cam_import_num(spec, "rotate", 0, &deg, err, errn)) return false;
    if (deg != 0) {
        double s, c, cx = (b.xmin + b.xmax) / 2, cy = (b.ymin + b.ymax) / 2;
        cam_sincos(&s, &c, deg * (ci_pi / 180));
        // Rotates counter-clockwise about the box's centre; the offsets keep (cx, cy) fixed.
        const double m[6] = {c, s, -s, c, cx - c * cx + s * cy, cy - s * cx - c * cy};
        if (!ci_transform(shape, m, &b, err, errn)) return false;
    }
    double xy[2];
    json_node *center = json_get(spec, "center"), *at = json_get(spec, "at");
    double dx = 0, dy = 0;
    // center takes priority over at. A malformed center with a valid at still places by at; the
    // error comes only when neither one reads.
    if (cam_import_pair(center, xy)) {
        dx = xy[0] - (b.xmin + b.xmax) / 2;
        dy = xy[1] - (b.ymin + b.ymax) / 2;
    } else if (cam_import_pair(at, xy)) {
        dx = xy[0] - b.xmin;
        dy = xy[1] - b.ymin;
    } else if (center || at) {
        snprintf(err, errn, "%s: [x, y] in the program's mm - e.g. %s", center ? "center" : "at",
                 cam_import_example(source));
        return false;
    }
    if (dx != 0 || dy != 0) {
        const double m[6] = {1, 0, 0, 1, dx, dy};
        if (!ci_transform(shape, m, &b, err, errn)) return false;
    }
    return true;
}

// The box is taken before the empty check, so a shape with no paths passes. The !(fabs <= range)
// test also catches NaN coordinates.
static bool ci_in_range(const cam_shape_t *shape, const char *source, char *err, size_t errn)
{
    cam_box_t b;
    cam_paths_bbox(&shape->paths, &b);
    if (shape->paths.n == 0) return true;
    double v[4] = {b.xmin, b.xmax, b.ymin, b.ymax};
    bool far = false;
    for (double x : v) far = far || !(std::fabs(x) <= ci_range);
    if (!far) return true;
    char g[5][40];
    for (int i = 0; i < 4; i++) cam_expr_g(g[i], sizeof g[i], v[i]);
    cam_expr_g(g[4], sizeof g[4], ci_range);
    snprintf(err, errn,
             "the shape lands at X %s to %s, Y %s to %s mm - more than %s mm from the origin: its units, scale or "
             "width_mm, and center or at - e.g. %s",
             g[0], g[1], g[2], g[3], g[4], cam_import_example(source));
    return false;
}

// Steps run in order: pick the one source, plan, read, check the extent, fit, re-read finer if
// needed, set fill, place, and check the range. Every failure after the source check frees the
// shape.
bool cam_import(json_node *spec, cam_shape_t *shape, char *err, size_t errn)
{
    cam_shape_init(shape);
    // With errn 0, err is never written.
    if (errn) err[0] = 0;
    const char *source = spec && spec->kind == JSON_OBJECT ? cam_import_source(spec) : "";
    if (!source || !*source) {
        snprintf(err, errn, "%s - e.g. %s",
                 source ? "a source is missing: svg_path, svg, dxf, file, curve, shapes, text or points"
                        : "one source only (svg_path, svg, dxf, file, curve, shapes, text or points)",
                 cam_import_example(nullptr));
        return false;
    }
    snprintf(shape->source, sizeof shape->source, "%s", source);
    ci_plan_t p;
    if (!ci_plan(spec, source, &p, err, errn)) return ci_fail(shape, err, errn, nullptr);
    double page[2];
    if (!ci_read_source(spec, source, shape, page, err, errn, p.tol, p.u)) return ci_fail(shape, err, errn, nullptr);
    cam_box_t b;
    cam_paths_bbox(&shape->paths, &b);
    // A box that is empty or NaN fails this test.
    if (!(b.xmax >= b.xmin)) return ci_fail(shape, err, errn, "the shape has no extent");
    double f;
    if (!ci_fit(&p, &b, &f, err, errn)) return ci_fail(shape, err, errn, nullptr);
    bool once = !strcmp(source, "shapes") || !strcmp(source, "text") || !strcmp(source, "points");
    // This is the whole magnification after the first read. Above 1.5 the source is read again at
    // tol / (scale * f) so its curves stay within tol after scaling: f 4 with scale 1 gives
    // 0.00125 mm. This finer tolerance is not clamped the way the first one was. shapes, text and
    // points are read only once.
    if (p.scale * p.u * f > 1.5 && !once) {
        cam_shape_t fine;
        cam_shape_init(&fine);
        snprintf(fine.source, sizeof fine.source, "%s", source);
        char e2[300];
        double page2[2];
        // If the second read fails, it is dropped along with its message and the first reading is
        // kept. If it succeeds, the first shape is freed and the struct is copied over, taking
        // over the new paths.
        if (ci_read_source(spec, source, &fine, page2, e2, sizeof e2, p.tol / (p.scale * f), p.u)) {
            cam_shape_free(shape);
            *shape = fine;
            page[0] = page2[0];
            page[1] = page2[1];
        } else {
            cam_shape_free(&fine);
        }
    }
    const char *font = ci_text_font(spec);
    // Nonzero filling is used for a nonzero fill_rule, for shapes, and for text in an outline
    // font.
    shape->fill = p.nonzero || !strcmp(source, "shapes") ||
                  (!strcmp(source, "text") && font && cam_ttf_is_font(font));
    if (!ci_place(spec, source, &p, f, page, shape, err, errn) || !ci_in_range(shape, source, err, errn))
        return ci_fail(shape, err, errn, nullptr);
    return true;
}
