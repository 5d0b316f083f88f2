// Mesh import and placement: reads the mesh file a small JSON specification names and brings it
// into the machine's millimetres with Z up, sized, turned, mirrored and moved where the user
// asked, by default with its highest point at Z 0. Every message ends with a valid example.
#include "cam/cam_expr.h"
#include "cam/cam_import.h"
#include "cam/cam_mesh.h"
#include "foundation/cam_math.h"
#include "foundation/json.h"

#include <cmath>
#include <cstdio>
#include <cstring>

// The sample specification quoted at the end of most messages.
static const char mp_relief[] =
    "{\"name\": \"relief\", \"file\": \"C:/models/relief.stl\", \"width_mm\": 50, \"depth_mm\": 3, "
    "\"center\": [30, 25], \"top\": 0}";
// MP_FAR is the largest coordinate, in mm, allowed after placement. MP_MAX_SIZE bounds scale,
// width_mm and depth_mm. MP_MAX_TURN bounds rotate, in degrees.
static const double MP_FAR = 100000, MP_MAX_SIZE = 10000, MP_MAX_TURN = 3600;

// The example of a placement key: a part with that one key set.
static void mp_example(char *buf, size_t size, const char *key_value)
{
    // Truncated to the caller's buffer, which is 200 bytes at every call.
    snprintf(buf, size, "{\"name\": \"part\", \"file\": \"C:/models/part.stl\", %s, \"center\": [30, 25], \"top\": 0}",
             key_value);
}

// printf's %g with a decimal point whatever the locale.
struct mp_g {
    char s[40];
    explicit mp_g(double x) { cam_expr_g(s, sizeof s, x); }
};

// The import's number rule; anything else gives not-a-number, which every range check refuses.
static double mp_num(json_node *n)
{
    double v;
    return cam_import_num_node(n, &v) ? v : NAN;
}

// A NaN from mp_num fails v > 0 and is refused.
static bool mp_size_ok(double v) { return v > 0 && v <= MP_MAX_SIZE; }

void box_of(const cam_mesh_t *m, double min[3], double max[3])
{
    // The first vertex starts both bounds, and later vertices widen them.
    for (int k = 0; k < 3; k++) min[k] = max[k] = m->nv ? m->vertices[k] : 0;
    for (int i = 1; i < m->nv; i++)
        for (int k = 0; k < 3; k++) {
            double x = m->vertices[3 * i + k];
            if (x < min[k]) min[k] = x;
            if (x > max[k]) max[k] = x;
        }
}

double cam_mesh_transform(cam_mesh_t *m, const double xf[12])
{
    for (int i = 0; i < m->nv; i++) {
        // The vertex is copied to p so every row uses the original coordinates, not ones already
        // overwritten.
        double *v = m->vertices + 3 * i, p[3] = {v[0], v[1], v[2]};
        for (int r = 0; r < 3; r++) v[r] = xf[4 * r] * p[0] + xf[4 * r + 1] * p[1] + xf[4 * r + 2] * p[2] + xf[4 * r + 3];
    }
    // This is the determinant of the 3 × 3 linear part only. The translation column (xf[3], xf[7],
    // xf[11]) does not affect orientation.
    double det = xf[0] * (xf[5] * xf[10] - xf[6] * xf[9]) - xf[1] * (xf[4] * xf[10] - xf[6] * xf[8]) +
                 xf[2] * (xf[4] * xf[9] - xf[5] * xf[8]);
    if (det < 0)
        for (int t = 0; t < m->nt; t++) {
            int *c = m->triangles + 3 * t, keep = c[1];
            c[1] = c[2], c[2] = keep;
        }
    return det;
}

// Which of the file's axes points up, as the rotation that turns it to Z.
static bool mp_up(cam_mesh_t *m, json_node *spec, char *err, size_t errn)
{
    // Each entry is a rotation with determinant 1, so corner order is kept. For "y", the rows give
    // x' = x, y' = -z and z' = y, which sends (0, 1, 0) to (0, 0, 1).
    static const struct {
        const char *name;
        double xf[12];
    } ups[] = {
        {"z", {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0}},   {"-z", {1, 0, 0, 0, 0, -1, 0, 0, 0, 0, -1, 0}},
        {"y", {1, 0, 0, 0, 0, 0, -1, 0, 0, 1, 0, 0}},  {"-y", {1, 0, 0, 0, 0, 0, 1, 0, 0, -1, 0, 0}},
        {"x", {0, 0, -1, 0, 0, 1, 0, 0, 1, 0, 0, 0}},  {"-x", {0, 0, 1, 0, 0, 1, 0, 0, -1, 0, 0, 0}},
    };
    json_node *n = json_get(spec, "up");
    // A missing key means "z". A value that is not a string becomes "", which matches no entry and
    // leads to the message.
    const char *up = !n ? "z" : n->kind == JSON_STRING ? n->text : "";
    for (const auto &u : ups)
        if (!strcmp(up, u.name)) {
            if (strcmp(up, "z")) cam_mesh_transform(m, u.xf);
            return true;
        }
    char ex[200];
    mp_example(ex, sizeof ex, "\"up\": \"y\"");
    // %.20s caps how much of the user's text is echoed.
    snprintf(err, errn, "up: '%.20s' - which of the file's axes points up: z, -z, y, -y, x or -x (\"y\" for most OBJ exports), e.g. %s",
             up, ex);
    return false;
}

static bool mp_size(cam_mesh_t *m, json_node *spec, char *err, size_t errn)
{
    double min[3], max[3];
    box_of(m, min, max);
    // h scales X and Y together and v scales Z. Both scale about the origin, and mp_position moves
    // the mesh afterwards.
    double h = 1, v = 1;
    json_node *scale = json_get(spec, "scale"), *width = json_get(spec, "width_mm"), *depth = json_get(spec, "depth_mm");
    // scale takes precedence, and width_mm is ignored when scale is present. depth_mm then
    // replaces only the Z factor. A mesh 100 wide and 20 high with width_mm 50 and depth_mm 3
    // gives h = 0.5 and v = 0.15.
    if (scale) {
        double s = mp_num(scale);
        if (!mp_size_ok(s)) {
            char ex[200];
            mp_example(ex, sizeof ex, "\"scale\": 0.5");
            snprintf(err, errn, "scale: %s - more than 0, up to 10000 (all three axes alike), e.g. %s", mp_g(s).s, ex);
            return false;
        }
        h = v = s;
    } else if (width) {
        double w = mp_num(width), sx = max[0] - min[0];
        // A mesh with no extent along X cannot be sized by width.
        if (!mp_size_ok(w) || !(sx > 0)) {
            snprintf(err, errn, "width_mm: %s - its size along X, more than 0, up to 10000 (the mesh %s mm wide now), e.g. %s",
                     mp_g(w).s, mp_g(sx).s, mp_relief);
            return false;
        }
        h = v = w / sx;
    }
    if (depth) {
        double d = mp_num(depth), sz = max[2] - min[2];
        if (!mp_size_ok(d) || !(sz > 0)) {
            snprintf(err, errn, "depth_mm: %s - its size along Z, more than 0, up to 10000 (the mesh %s mm high now), e.g. %s",
                     mp_g(d).s, mp_g(sz).s, mp_relief);
            return false;
        }
        v = d / sz;
    }
    // The transform is skipped when neither factor changed.
    if (h != 1 || v != 1) {
        double xf[12] = {h, 0, 0, 0, 0, h, 0, 0, 0, 0, v, 0};
        cam_mesh_transform(m, xf);
    }
    return true;
}

static bool mp_rotate(cam_mesh_t *m, json_node *spec, char *err, size_t errn)
{
    json_node *n = json_get(spec, "rotate");
    if (!n) return true;
    double deg = mp_num(n);
    // The negated comparison also refuses NaN.
    if (!(fabs(deg) <= MP_MAX_TURN)) {
        char ex[200];
        mp_example(ex, sizeof ex, "\"rotate\": 90");
        snprintf(err, errn, "rotate: %s - degrees about Z, counter-clockwise, up to 3600 either way, e.g. %s", mp_g(deg).s, ex);
        return false;
    }
    double min[3], max[3], s, c;
    box_of(m, min, max);
    // fmod brings the angle into (-360, 360) degrees before the conversion to radians.
    cam_sincos(&s, &c, fmod(deg, 360) * (3.141592653589793 / 180));
    double cx = (min[0] + max[0]) / 2, cy = (min[1] + max[1]) / 2;
    // Rotates about the box's middle in XY: the translation is centre minus R·centre, so the
    // middle stays where it was.
    double xf[12] = {c, -s, 0, cx - c * cx + s * cy, s, c, 0, cy - s * cx - c * cy, 0, 0, 1, 0};
    cam_mesh_transform(m, xf);
    return true;
}

static bool mp_mirror(cam_mesh_t *m, json_node *spec, char *err, size_t errn)
{
    json_node *n = json_get(spec, "mirror");
    if (!n) return true;
    // A value that is not a string becomes "" and falls to the message.
    const char *axis = n->kind == JSON_STRING ? n->text : "";
    double min[3], max[3];
    box_of(m, min, max);
    if (!strcmp(axis, "x")) {
        // x' = min + max - x flips the mesh inside its own box. The determinant of -1 makes
        // cam_mesh_transform swap corners.
        double xf[12] = {-1, 0, 0, min[0] + max[0], 0, 1, 0, 0, 0, 0, 1, 0};
        cam_mesh_transform(m, xf);
    } else if (!strcmp(axis, "y")) {
        double xf[12] = {1, 0, 0, 0, 0, -1, 0, min[1] + max[1], 0, 0, 1, 0};
        cam_mesh_transform(m, xf);
    } else {
        char ex[200];
        mp_example(ex, sizeof ex, "\"mirror\": \"x\"");
        snprintf(err, errn, "mirror: '%.20s' - \"x\" (left-right) or \"y\" (front-back), e.g. %s", axis, ex);
        return false;
    }
    return true;
}

static bool mp_position(cam_mesh_t *m, json_node *spec, char *err, size_t errn)
{
    double min[3], max[3], dx = 0, dy = 0, dz, to[2];
    box_of(m, min, max);
    json_node *center = json_get(spec, "center"), *at = json_get(spec, "at");
    // center takes precedence over at.
    if (center || at) {
        if (!cam_import_pair(center ? center : at, to)) {
            snprintf(err, errn, "%s: [x, y] - where %s goes, e.g. %s", center ? "center" : "at",
                     center ? "its box's middle" : "its box's lower left corner", mp_relief);
            return false;
        }
        dx = to[0] - (center ? (min[0] + max[0]) / 2 : min[0]);
        dy = to[1] - (center ? (min[1] + max[1]) / 2 : min[1]);
    }
    json_node *top = json_get(spec, "top"), *bottom = json_get(spec, "bottom");
    // top takes precedence over bottom, and with neither the highest point goes to Z 0. A key that
    // is not a number gives NaN from mp_num, which isfinite refuses below.
    dz = top ? mp_num(top) - max[2] : bottom ? mp_num(bottom) - min[2] : -max[2];
    if (!std::isfinite(dz)) {
        snprintf(err, errn, "top / bottom: a number - the Z its highest (lowest) point goes to, e.g. %s", mp_relief);
        return false;
    }
    double xf[12] = {1, 0, 0, dx, 0, 1, 0, dy, 0, 0, 1, dz};
    cam_mesh_transform(m, xf);
    return true;
}

static bool mp_range(const cam_mesh_t *m, char *err, size_t errn)
{
    // The first vertex beyond MP_FAR on any axis is the one reported.
    for (int i = 0; i < m->nv; i++) {
        const double *v = m->vertices + 3 * i;
        if (fabs(v[0]) <= MP_FAR && fabs(v[1]) <= MP_FAR && fabs(v[2]) <= MP_FAR) continue;
        snprintf(err, errn,
                 "the mesh lands at (%s, %s, %s) mm - more than %s mm from the origin: its units, scale or width_mm, "
                 "and center, at, top or bottom - e.g. %s",
                 mp_g(v[0]).s, mp_g(v[1]).s, mp_g(v[2]).s, mp_g(MP_FAR).s, mp_relief);
        return false;
    }
    return true;
}

int cam_mesh_place(cam_mesh_t *m, json_node *spec, char *err, size_t errn)
{
    // && stops at the first failing step, whose message stays in err. The mesh keeps whatever
    // moves were already applied.
    return mp_up(m, spec, err, errn) && mp_size(m, spec, err, errn) && mp_rotate(m, spec, err, errn) &&
           mp_mirror(m, spec, err, errn) && mp_position(m, spec, err, errn) && mp_range(m, err, errn);
}

// The keys whose value must be a text, each with its example.
static bool mp_texts(json_node *spec, char *err, size_t errn)
{
    // Types are checked before the file is read, so a wrongly typed key fails without loading
    // anything. An absent key passes.
    static const char *const keys[][2] = {{"units", "\"units\": \"in\""}, {"up", "\"up\": \"y\""}, {"mirror", "\"mirror\": \"x\""}};
    for (const auto &k : keys) {
        json_node *n = json_get(spec, k[0]);
        if (!n || n->kind == JSON_STRING) continue;
        char ex[200];
        mp_example(ex, sizeof ex, k[1]);
        snprintf(err, errn, "%s: a text, e.g. %s", k[0], ex);
        return false;
    }
    return true;
}

// Millimetres per unit of the file's own numbers; 0 for an unknown unit.
static double mp_unit(const char *units)
{
    static const struct {
        const char *name;
        double mm;
    } table[] = {{"mm", 1}, {"cm", 10}, {"m", 1000}, {"in", 25.4}};
    for (const auto &u : table)
        if (!strcmp(units, u.name)) return u.mm;
    return 0;
}

int cam_mesh_import(json_node *spec, cam_mesh_t *m, char *err, size_t errn)
{
    // Starting empty means every early return leaves m empty, as the header promises.
    cam_mesh_init(m);
    if (!mp_texts(spec, err, errn)) return 0;
    json_node *file = json_get(spec, "file");
    if (!file || file->kind != JSON_STRING || !cam_mesh_is_file(file->text)) {
        snprintf(err, errn, "file: a mesh - .stl, .obj, .3mf, .glb or .gltf, e.g. %s", mp_relief);
        return 0;
    }
    // "mm" is the fallback when "units" is absent. mp_texts has already refused a value that is
    // not a string.
    const char *units = json_str(json_get(spec, "units"), "mm");
    // The unit becomes the reader's scale, so file numbers arrive in mm. A coordinate of 2 in
    // inches becomes 50.8.
    double unit = mp_unit(units);
    if (!unit) {
        char ex[200];
        mp_example(ex, sizeof ex, "\"units\": \"in\"");
        snprintf(err, errn, "units: '%s' - mm, cm, m or in (STL and OBJ do not say theirs), e.g. %s", units, ex);
        return 0;
    }
    char why[600];
    if (!cam_mesh_load(file->text, m, why, sizeof why, unit)) {
        // %.600s bounds the reader's sentence.
        snprintf(err, errn, "%.600s - e.g. %s", why, mp_relief);
        return 0;
    }
    if (cam_mesh_place(m, spec, err, errn)) return 1;
    // A placement failure frees the partly moved mesh, so the caller receives it empty.
    cam_mesh_free(m);
    return 0;
}
