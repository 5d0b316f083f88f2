// The tool mesh: the tool's outline in the (radius, height) half-plane as a few profile strips,
// each revolved into a band of columns, with helical grooves cut into the fluted strips and a
// smooth shell around them for motion blur. Strips and colours are file-scope, rebuilt per tool.
#include "view/tool_mesh.h"

#include <cmath>
#include <cstdint>
#include <numbers>

#include "stock/stock.h"
#include "view/scene.h"
#include "view/vmesh.h"

namespace {

const double TAN30 = 0.5773502691896257;
const int MAX_STRIPS = 12;
const int MAX_POINTS = 160;
const int MAX_COLUMNS = 160;
const int PROBE_COLUMNS = 64;
const int BLUR_COLUMNS = 64;

struct strip {
    double r[MAX_POINTS], z[MAX_POINTS];   // mm, z = 0 at the tip
    int n;
    bool fluted;
    double core;                           // mm
};

strip g_strips[MAX_STRIPS];
int g_n_strips;
double g_fluted_step;                      // longest step along a fluted side, mm
bool g_probe;
double g_ball_top;                         // mm, the probe's ball
float g_land[3], g_gully[3], g_shank[3], g_blur[3], g_ruby[3], g_stem[3];
tool_build_t g_last;

// One strip's revolved points (mm) and groove depths, column-major within a point.
double g_pts[MAX_POINTS * MAX_COLUMNS][3];
double g_depth[MAX_POINTS * MAX_COLUMNS];

double clampd(double v, double lo, double hi) { return !(v >= lo) ? lo : v > hi ? hi : v; }   // NaN gives lo

strip *new_strip(bool fluted, double core)
{
    if (g_n_strips >= MAX_STRIPS) return nullptr;
    strip *s = &g_strips[g_n_strips++];
    s->n = 0, s->fluted = fluted, s->core = core;
    return s;
}

void add_point(strip *s, double r, double z)
{
    if (!s || s->n >= MAX_POINTS) return;
    s->r[s->n] = r, s->z[s->n] = z, s->n++;
}

void t_line(double r0, double z0, double r1, double z1, int k, bool fluted, double core = 0)
{
    k = k < 1 ? 1 : k > MAX_POINTS - 1 ? MAX_POINTS - 1 : k;
    strip *s = new_strip(fluted, core);
    for (int j = 0; j <= k; j++) add_point(s, r0 + (r1 - r0) * j / k, z0 + (z1 - z0) * j / k);
}

// An arc around (rc, zc) of radius rho from its lowest point upward through `sweep`.
void t_arc(double rc, double zc, double rho, double sweep, int k, bool fluted, double core = 0)
{
    k = k < 1 ? 1 : k > MAX_POINTS - 1 ? MAX_POINTS - 1 : k;
    strip *s = new_strip(fluted, core);
    for (int j = 0; j <= k; j++) add_point(s, rc + rho * sin(j * sweep / k), zc - rho * cos(j * sweep / k));
}

void t_side(double r, double z0, double z1, bool fluted, double core = 0)
{
    if (!(z1 > z0 + 1e-9)) return;
    double step = fmax(0.35 * r, 0.2);
    if (fluted) step = fmin(step, fmax(g_fluted_step, 0.02));
    // A side longer than a strip holds is stepped more coarsely rather than cut short, which
    // would leave a gap in the tool (fine cutters on a long reach: a tight helix over many mm).
    double segs = fmin(ceil((z1 - z0) / step), MAX_POINTS - 1);
    strip *s = new_strip(fluted, core);
    for (int j = 0; j <= segs; j++) add_point(s, r, z0 + (z1 - z0) * j / segs);
}

int columns_for(int flutes)
{
    int per = flutes <= 2 ? 32 : flutes == 3 ? 28 : 24;
    int u = flutes * per;
    return u < 48 ? 48 : u > MAX_COLUMNS ? MAX_COLUMNS : u;
}

void flute_shape(const stock_tool_t *t, double R, tool_flute_t *f)
{
    f->gully = 0;
    if (t->kind == TOOL_V) {
        f->floor = 0.4, f->land_end = 0.05, f->relief_end = 0.12;
    } else if (t->kind == TOOL_DRILL) {
        f->floor = 0.22, f->land_end = 0.1, f->relief_end = 0.28;
    } else if (t->kind >= TOOL_TSLOT) {
        f->floor = 0.5, f->land_end = 0.14, f->relief_end = 0.38, f->gully = 0.16 * R;
    } else {
        int n = f->flutes;
        f->floor = n <= 1 ? 0.45 : n == 2 ? 0.55 : n == 3 ? 0.6 : 0.66;
        f->land_end = 0.07, f->relief_end = n <= 1 ? 0.45 : 0.3;
    }
}

// Flat, ball, bull, V and drill: tip, fluted side, plain side, and a tapered shank when the tool
// has one. Returns the radius at the top.
double profile_cutter(const stock_tool_t *t, double R, double top, tool_flute_t *f)
{
    bool shank = t->shank > t->diameter;
    double zs = shank ? fmin(t->reach, top) : top, rs = t->shank / 2, D = 2 * R, h = 0;
    switch (t->kind) {
    case TOOL_BALL:
        t_arc(0, R, R, std::numbers::pi / 2, 20, true);
        h = R;
        break;
    case TOOL_BULL: {
        double rc = clampd(t->corner, 0, R);
        t_line(0, 0, R - rc, 0, 4, true);
        t_arc(R - rc, rc, rc, std::numbers::pi / 2, 10, true);
        h = rc;
        break;
    }
    case TOOL_V:
    case TOOL_DRILL:
        // The parser keeps angles inside 1..179 degrees; so does this, so no tip is infinitely tall.
        h = R / tan(clampd(t->angle, 1, 179) * std::numbers::pi / 360);
        t_line(0, 0, R, h, 10, true);
        break;
    default: t_line(0, 0, R, 0, 6, true); break;
    }
    double low = fmin(top, h), F;
    if (shank) {
        F = fmax(fmin(zs, top - 0.5), low);
    } else {
        F = t->kind == TOOL_DRILL ? 10 * D : t->kind == TOOL_V ? h + D / 2 : 3 * D;
        F = fmax(fmin(fmin(F, zs), top - 0.5), low);
    }
    f->flute_end = F;
    f->run_out = t->kind == TOOL_V ? 0.3 * R : fmin(0.35 * F, R);
    t_side(R, fmin(h, zs), fmin(zs, F), true);
    t_side(R, fmin(zs, F), zs, false);
    if (!shank) return R;
    double r_end = rs, z_end = zs + (rs - R) / TAN30;
    if (z_end > top) z_end = top, r_end = R + (top - zs) * TAN30;
    t_line(R, zs, r_end, z_end, 2, false);
    t_side(r_end, z_end, top, false);
    return r_end;   // rs unless the taper was cut at the top
}

// The touch probe: a ruby ball on a thin stem.
double profile_probe(double R, double top)
{
    double beta = std::numbers::pi - asin(0.35);
    t_arc(0, R, R, beta, 24, false);
    g_ball_top = R - R * cos(beta);
    t_side(0.35 * R, g_ball_top, top, false);
    return 0.35 * R;
}

// T-slot, dovetail, lollipop and thread: a head below a neck.
double profile_undercut(const stock_tool_t *t, double R, double top, tool_flute_t *f)
{
    double rn = clampd(t->neck / 2, 0, R), T = t->head_t > 0 ? t->head_t : 0;
    f->run_out = 0;
    switch (t->kind) {
    case TOOL_TSLOT:
        t_line(0, 0, R, 0, 6, true);
        t_side(R, 0, T, true, rn);
        t_line(R, T, rn, T, 4, true, rn);
        break;
    case TOOL_DOVETAIL: {
        double w = fmax(R - T / tan(clampd(t->angle, 1, 179) * std::numbers::pi / 180), rn);
        t_line(0, 0, R, 0, 6, true);
        t_line(R, 0, w, T, 6, true, rn);
        if (w > rn) t_line(w, T, rn, T, 3, true, rn);
        break;
    }
    case TOOL_LOLLIPOP: {
        double beta = std::numbers::pi - asin(fmin(rn / R, 1));
        t_arc(0, R, R, beta, 28, true);
        T = R - R * cos(beta);
        f->run_out = 0.35 * R;
        break;
    }
    default:
        t_line(0, 0, rn, 0, 2, false);
        t_line(rn, 0, R, T / 2, 4, true, rn);
        t_line(R, T / 2, rn, T, 4, true, rn);
        break;
    }
    f->flute_end = T;
    t_side(rn, T, top, false);
    return rn;
}

// Groove depth (0 on the land, about 1 at the gully floor) at point (theta, z) of a fluted strip.
double groove(const tool_flute_t *f, double theta, double z)
{
    double J = 1;
    if (f->run_out > 0 && z > f->flute_end - f->run_out) {
        if (z >= f->flute_end) return 0;
        double t = (f->flute_end - z) / f->run_out;
        J = t * t * (3 - 2 * t);
    }
    double p = f->flutes * (theta - f->twist * z) / (2 * std::numbers::pi);
    p -= floor(p);
    double G;
    if (p < f->land_end) {
        G = 0;
    } else if (p < f->relief_end) {
        double s = (p - f->land_end) / (f->relief_end - f->land_end);
        G = 0.045 * s * s * (3 - 2 * s);
    } else {
        double s = (p - f->relief_end) / (1 - f->relief_end);
        G = 1 - (0.045 * pow(s, 8) + 0.955 - (0.955 - f->floor) * sin(std::numbers::pi * pow(s, 1.357)));
    }
    return G * J / (1 - f->floor);
}

// The outline normal (nr, nz) of a strip at point i: outward across the profile.
void tool_outline_normal(const strip *st, int i, double *nr, double *nz)
{
    int a = i > 0 ? i - 1 : i, b = i + 1 < st->n ? i + 1 : i;
    double dr = st->r[b] - st->r[a], dz = st->z[b] - st->z[a], len = sqrt(dr * dr + dz * dz);
    if (len > 0) *nr = dz / len, *nz = -dr / len;
    else *nr = 1, *nz = 0;
}

void tool_colour(const strip *st, double z, double depth, float out[3])
{
    const float *c = g_shank;
    if (g_probe) {
        c = z <= g_ball_top + 1e-6 ? g_ruby : g_stem;
    } else if (st->fluted) {
        double k = sqrt(clampd(depth, 0, 1));
        for (int i = 0; i < 3; i++) out[i] = (float)(g_land[i] + (g_gully[i] - g_land[i]) * k);
        return;
    }
    for (int i = 0; i < 3; i++) out[i] = c[i];
}

void tool_colour_blur(float out[3])
{
    for (int i = 0; i < 3; i++) out[i] = g_blur[i];
}

struct mesh_place {
    double cx, cy, zb;   // metres, the Z slide's frame
};

// Revolves one strip into u columns (the last repeats the seam). `f` cuts grooves (null: none);
// `offset` >= 0 makes the blur shell: no grooves, every point pushed out along the outline.
void tool_strip_mesh(vmesh_t *m, const strip *st, int u, const tool_flute_t *f, double offset, const mesh_place &at)
{
    int P = st->n;
    if (P < 1 || u < 1) return;
    int64_t v0 = m->n_vertices;
    if (!mesh_room(m, v0 + (int64_t)P * (u + 1), m->n_indices + (int64_t)u * (P - 1) * 6)) return;
    bool blur = offset >= 0;
    for (int i = 0; i < P; i++) {
        double nr, nz;
        tool_outline_normal(st, i, &nr, &nz);
        double r = st->r[i], z = st->z[i];
        if (blur) r += offset * nr, z += offset * nz;
        for (int j = 0; j < u; j++) {
            double th = 2 * std::numbers::pi * j / u, D = f && st->fluted && !blur ? groove(f, th, st->z[i]) : 0,
                   rr = r;
            if (D != 0) {
                if (f->gully > 0) rr = r > st->core ? fmax(st->core, r - f->gully * D) : r;
                else rr = r * (1 - (1 - f->floor) * D);
            }
            double *p = g_pts[i * u + j];
            p[0] = rr * cos(th), p[1] = rr * sin(th), p[2] = z;
            g_depth[i * u + j] = D;
        }
    }
    for (int i = 0; i < P; i++) {
        double nr, nz;
        tool_outline_normal(st, i, &nr, &nz);
        int ip = i + 1 < P ? i + 1 : i, im = i > 0 ? i - 1 : i;
        for (int j = 0; j <= u; j++) {
            int jj = j % u, jp = (jj + 1) % u, jm = (jj + u - 1) % u;
            double th = 2 * std::numbers::pi * jj / u;
            const double *p = g_pts[i * u + jj];
            const double *a1 = g_pts[i * u + jp], *a0 = g_pts[i * u + jm];
            const double *b1 = g_pts[ip * u + jj], *b0 = g_pts[im * u + jj];
            double a[3] = {a1[0] - a0[0], a1[1] - a0[1], a1[2] - a0[2]};
            double b[3] = {b1[0] - b0[0], b1[1] - b0[1], b1[2] - b0[2]};
            double n[3] = {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
            double mo[3] = {nr * cos(th), nr * sin(th), nz};
            double len = sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]);
            double dot = n[0] * mo[0] + n[1] * mo[1] + n[2] * mo[2];
            if (len < 1e-9 || dot < -0.2 * len) n[0] = mo[0], n[1] = mo[1], n[2] = mo[2];
            else n[0] /= len, n[1] /= len, n[2] /= len;
            float col[3];
            if (blur) tool_colour_blur(col);
            else tool_colour(st, st->z[i], g_depth[i * u + jj], col);
            float *o = m->vertices + VMESH_FLOATS * (v0 + (int64_t)i * (u + 1) + j);
            o[0] = (float)(0.001 * p[0] + at.cx), o[1] = (float)(0.001 * p[1] + at.cy);
            o[2] = (float)(0.001 * p[2] + at.zb);
            o[3] = (float)n[0], o[4] = (float)n[1], o[5] = (float)n[2];
            o[6] = col[0], o[7] = col[1], o[8] = col[2];
        }
    }
    uint32_t *ix = m->indices + m->n_indices;
    for (int i = 0; i + 1 < P; i++)
        for (int j = 0; j < u; j++) {
            uint32_t a = (uint32_t)(v0 + (int64_t)i * (u + 1) + j), w = (uint32_t)u;
            *ix++ = a, *ix++ = a + 1, *ix++ = a + w + 2;
            *ix++ = a, *ix++ = a + w + 2, *ix++ = a + w + 1;
        }
    m->n_vertices += P * (u + 1);
    m->n_indices += u * (P - 1) * 6;
}

void set_colours(void)
{
    static const float land[3] = {0.69f, 0.71f, 0.74f}, gully[3] = {0.30f, 0.318f, 0.345f},
                       shank[3] = {0.64f, 0.66f, 0.69f}, blur[3] = {0.80f, 0.815f, 0.835f},
                       ruby[3] = {0.69f, 0.063f, 0.165f}, stem[3] = {0.725f, 0.741f, 0.761f};
    vmesh_linear(land, g_land), vmesh_linear(gully, g_gully), vmesh_linear(shank, g_shank);
    vmesh_linear(blur, g_blur), vmesh_linear(ruby, g_ruby), vmesh_linear(stem, g_stem);
}

}  // namespace

void scene_tool_mesh(vmesh_t *tool_mesh, vmesh_t *blur, const scene_t *s, const stock_tool_t *t, double extra)
{
    vmesh_begin(tool_mesh);
    if (blur) vmesh_begin(blur);
    set_colours();
    double R = fmax(t->radius, 0.02), top = fmax(1.0, s->tool_length + extra);
    tool_flute_t f = {};
    f.flutes = t->flutes <= 0 ? 2 : t->flutes;
    g_probe = t->kind == TOOL_PROBE;
    int u = g_probe ? PROBE_COLUMNS : columns_for(f.flutes);
    bool twisted = t->kind <= TOOL_BULL || t->kind == TOOL_DRILL;
    f.twist = twisted ? TAN30 / R : 0;
    g_fluted_step = f.twist > 0 ? 2 * (2 * std::numbers::pi / u) / f.twist : 1e9;
    flute_shape(t, R, &f);
    g_n_strips = 0;
    double top_r;
    if (g_probe) top_r = profile_probe(R, top);
    else if (t->kind >= TOOL_TSLOT) top_r = profile_undercut(t, R, top, &f);
    else top_r = profile_cutter(t, R, top, &f);
    t_line(top_r, top, 0, top, 1, false);

    mesh_place at = {s->tool_centre[0], s->tool_centre[1], s->tool_tip - extra / 1000};
    for (int k = 0; k < g_n_strips; k++) tool_strip_mesh(tool_mesh, &g_strips[k], u, g_probe ? nullptr : &f, -1, at);
    if (blur && !g_probe)
        for (int k = 0; k < g_n_strips; k++)
            if (g_strips[k].fluted) tool_strip_mesh(blur, &g_strips[k], BLUR_COLUMNS, nullptr, 0.012 * R + 0.004, at);
    vmesh_end(tool_mesh);
    if (blur) vmesh_end(blur);
    g_last = tool_build_t{u, top, g_n_strips, !g_probe, f};
}

const tool_build_t *scene_tool_last(void) { return &g_last; }

double scene_spin_rev_s(double rpm)
{
    double a = fabs(rpm);
    if (!(a >= 1)) return 0;
    return fmin(a / 1500, 1.0) * 1.95 + 0.25;
}

float scene_spin_blur(double rpm)
{
    double x = (fabs(rpm) - 150) / 2850;
    if (!(x >= 0)) return 0;
    if (x > 1) return 0.72f;
    return (float)(0.72 * x * x * (3 - 2 * x));
}
