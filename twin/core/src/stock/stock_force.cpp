// Cutting forces of the mounted tool in the material in use: per tooth a tangential, radial and
// axial force, each a cutting term proportional to the chip thickness plus an edge term,
// integrated over the engagement. The per-tooth kernel's input is gathered here too.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "stock/stock_cut.h"

// Linear in chip thickness h, speed v and rake angle in degrees.
static double law(const double c[4], double h, double v, double rake)
{
    return c[0] + c[1] * h + c[2] * v + c[3] * rake;
}

// Tangential, radial and axial cutting coefficients from shear stress, shear angle and friction
// angle, with the helix angle as the obliquity; all three are zero when the denominator W is zero
// or NaN.
void oblique_k(const stock_mat_t *m, double k[3], double h, double v)
{
    const double deg = M_PI / 180;
    double rake = stock_defaults.rake_deg;
    double i = stock_defaults.helix_deg * deg, an = rake * deg;
    double ts = law(m->tau, h, v, rake), pn = law(m->phin, h, v, rake) * deg, b = law(m->beta, h, v, rake) * deg;
    double bn = atan(tan(b) * cos(i)), ti = tan(i);
    double W = sin(pn) * sqrt(pow(cos(pn + bn - an), 2) + ti * ti * pow(sin(bn), 2));
    if (!(fabs(W) > 0)) {
        k[0] = k[1] = k[2] = 0;
        return;
    }
    k[0] = ts * (cos(bn - an) + ti * ti * sin(bn)) / W;
    k[1] = ts * sin(bn - an) / (cos(i) * W);
    k[2] = ts * (ti * cos(bn - an) - ti * sin(bn)) / W;
}

static bool scaling(const stock_mat_t *m)
{
    return stock_defaults.variation && m->oblique;
}

// Factors per direction comparing the coefficients at this h and v with those at the material's
// reference point, clamped to [0.25, 4]; e.g. a ratio 3 stays 3 and 10 becomes 4. Factors stay 1
// without scaling or when either coefficient is not positive.
void stock_shear_scale(const stock_mat_t *m, double s[3], double h, double v)
{
    s[0] = s[1] = s[2] = 1;
    if (!scaling(m)) return;
    double k[3], r[3];
    oblique_k(m, k, fmax(h, 0), fmax(v, 10));
    oblique_k(m, r, m->h_ref, m->v_ref);
    for (int a = 0; a < 3; a++)
        if (k[a] > 0 && r[a] > 0) s[a] = fmin(fmax(k[a] / r[a], 0.25), 4);
}

// 16-point Gauss-Legendre: the positive nodes and their weights.
static const double GL_X[8] = {0.0950125098376374, 0.2816035507792589, 0.4580167776572274, 0.6178762444026438,
                               0.7554044083550030, 0.8656312023878318, 0.9445750230732326, 0.9894009349916499};
static const double GL_W[8] = {0.1894506104550685, 0.1826034150449236, 0.1691565193950025, 0.1495959888165767,
                               0.1246289712555339, 0.0951585116824928, 0.0622535239386479, 0.0271524594117541};

// Fills the mean x, y, z forces and torque over a revolution of N teeth across the engagement
// [phs, phe], plus a peak force estimate and the peak chip thickness.
void mean_forces(double out[6], double ap, double fz, double phs, double phe, double v)
{
    const stock_mat_t &m = stock_mat;
    double N = stock_tool.flutes, R = stock_tool.radius, A = N * ap / (2 * M_PI);
    // Peak chip is fz if the engagement spans pi/2, else fz times the larger end sine; e.g. 0.5 to
    // 1.2 radians gives about 0.932 fz.
    double hmax = phs <= M_PI / 2 && M_PI / 2 <= phe ? fz : fz * fmax(sin(phs), sin(phe));
    double s[3];
    stock_shear_scale(&m, s, hmax, v);
    out[4] = ap * hypot(m.ktc * s[0] * hmax + m.kte, m.krc * s[1] * hmax + m.kre);
    out[5] = hmax;
    if (scaling(&m)) {
        double fx = 0, fy = 0, fzz = 0, T = 0, half = (phe - phs) / 2, mid = (phe + phs) / 2;
        // Sixteen-point quadrature mapped onto [phs, phe]; nodes with k below 8 are the mirrored
        // negative ones.
        for (int k = 0; k < 16; k++) {
            double x = k < 8 ? -GL_X[k] : GL_X[k - 8], w = GL_W[k % 8] * half;
            double phi = mid + half * x, h = fz * sin(phi);
            stock_shear_scale(&m, s, h, v);
            double Ft = m.ktc * s[0] * h + m.kte, Fr = m.krc * s[1] * h + m.kre, Fa = m.kac * s[2] * h + m.kae;
            fx += (-Ft * cos(phi) - Fr * sin(phi)) * w;
            fy += (Ft * sin(phi) - Fr * cos(phi)) * w;
            fzz += Fa * w;
            T += Ft * w;
        }
        out[0] = A * fx, out[1] = A * fy, out[2] = A * fzz, out[3] = R * A * T;
        return;
    }
    // With constant coefficients the same integrals have this closed form.
    double D = phe - phs, S1 = sin(phe) - sin(phs), C1 = cos(phe) - cos(phs);
    double C2 = cos(2 * phe) - cos(2 * phs), S2 = sin(2 * phe) - sin(2 * phs), Z = D / 2 - S2 / 4;
    out[0] = A * (m.ktc * fz * C2 / 4 - m.kte * S1 - m.krc * fz * Z + m.kre * C1);
    out[1] = A * (m.ktc * fz * Z - m.kte * C1 + m.krc * fz * C2 / 4 - m.kre * S1);
    out[2] = A * (-m.kac * fz * C1 + m.kae * D);
    out[3] = R * A * (-m.ktc * fz * C1 + m.kte * D);
}

int stock_cut_load(const stock_load_cut_t *cut, stock_load_t *out)
{
    *out = stock_load_t{};
    const stock_tool_t &t = stock_tool;
    // Returns 0 with a zeroed result unless radius, ktc, flutes, ap, fz and rpm are all positive
    // and the tool kind is no later than TOOL_BULL.
    if (!(t.radius > 0 && stock_mat.ktc > 0 && t.flutes > 0 && cut->ap > 0 && cut->fz > 0 && cut->rpm > 0) ||
        t.kind > TOOL_BULL)
        return 0;
    double D = t.diameter, R = t.radius;
    // ae is clamped to [0.001, D]; kappa is the engagement angle, e.g. ae equal to R gives pi/2.
    double ae = fmin(fmax(cut->ae, 0.001), D), kappa = acos(fmax(1 - ae / R, -1.0));
    double phs = M_PI - kappa, phe = M_PI;
    // 's' or a full-width cut engages 0 to pi, 'u' 0 to kappa, and otherwise pi - kappa to pi.
    if (cut->milling == 's' || ae >= D - 1e-6)
        phs = 0;
    else if (cut->milling == 'u')
        phs = 0, phe = kappa;
    double f[6];
    mean_forces(f, cut->ap, cut->fz, phs, phe, M_PI * D * cut->rpm / 1000);
    out->torque_nm = f[3] / 1000;
    // Power is torque times angular speed rpm * 2pi / 60.
    out->power_w = out->torque_nm * cut->rpm * 2 * M_PI / 60;
    // The larger of the mean resultant and the peak estimate.
    out->force_n = fmax(hypot(f[0], f[1]), f[4]);
    out->defl_mm = stock_comp.on ? out->force_n * tool_compliance(cut->ap) : 0;
    return 1;
}

// ---- the per-tooth kernel's input ---------------------------------------------------------------

static std::vector<kern_run> g_runs;
static std::vector<int> g_seg_run;
static std::vector<double> g_seg_len, g_seg_dir;   // horizontal length, unit direction (2 per segment)
static const double (*g_pts)[3];
static int g_n;
static kern_rec *g_recs;
static int g_nrec, g_force_cap;

// Splits the path into runs of similar plan direction, starting a new run when a segment turns
// more than 45 degrees from the run's first direction; e.g. east then north gives dot 0, below
// 0.7071 h, so a new run. Segments with no plan length stay in the current run, and each run sums
// 3-D lengths.
void kernel_groups(const double (*pts)[3], int n, const double dir[2])
{
    g_nrec = 0;
    g_runs.clear();
    g_pts = pts, g_n = n;
    if (n < 2) {
        g_n = 0;
        return;
    }
    g_seg_run.assign(n - 1, 0);
    g_seg_len.assign(n - 1, 0);
    g_seg_dir.assign(2 * (n - 1), 0);
    kern_run run = {{dir[0], dir[1]}, 0};
    bool given = false;
    for (int k = 0; k + 1 < n; k++) {
        double dx = pts[k + 1][0] - pts[k][0], dy = pts[k + 1][1] - pts[k][1], h = hypot(dx, dy);
        double l3 = sqrt(dx * dx + dy * dy + pow(pts[k + 1][2] - pts[k][2], 2));
        if (h > 1e-6) g_seg_len[k] = h, g_seg_dir[2 * k] = dx / h, g_seg_dir[2 * k + 1] = dy / h;
        if (h > 1e-9) {
            double ux = dx / h, uy = dy / h;
            if (!given) {
                run.dir[0] = ux, run.dir[1] = uy, given = true;
            } else if (dx * run.dir[0] + dy * run.dir[1] < 0.7071 * h) {
                g_runs.push_back(run);
                run = kern_run{{ux, uy}, 0};
            }
        }
        run.len += l3;
        g_seg_run[k] = (int)g_runs.size();
    }
    g_runs.push_back(run);
}

// Appends a record for point (u, v) near segment seg: signed sideways offset, depths a and b above
// the path height at the projected point, floored at zero, and an edge flag for offsets beyond
// radius plus envelope less 1.5 cells.
void kernel_note(int seg, double u, double v, bool side, const double dir[2], double a, double b)
{
    if (seg < 0 || seg + 1 >= g_n) return;
    const double *p = g_pts[seg], *q = g_pts[seg + 1];
    double ox = u - p[0], oy = v - p[1], lat, Z;
    double L = g_seg_len[seg];
    if (L > 0) {
        double ex = g_seg_dir[2 * seg], ey = g_seg_dir[2 * seg + 1];
        double s = fmin(fmax((ox * ex + oy * ey) / L, 0.0), 1.0);
        Z = p[2] + s * (q[2] - p[2]);
        lat = ex * oy - ey * ox;
    } else {
        // A segment with no plan length measures the offset along dir and uses its lower end as
        // height.
        lat = ox * dir[0] + oy * dir[1];
        Z = fmin(p[2], q[2]);
    }
    if (side) lat = -lat;
    // Capacity starts at 4096 and doubles; if growing fails the record is dropped.
    if (g_nrec == g_force_cap) {
        int cap = g_force_cap ? 2 * g_force_cap : 4096;
        kern_rec *grown = (kern_rec *)realloc(g_recs, (size_t)cap * sizeof *grown);
        if (!grown) return;
        g_recs = grown, g_force_cap = cap;
    }
    kern_rec &r = g_recs[g_nrec++];
    r.lat = (float)lat;
    r.a = (float)fmax(a - Z, 0.0);
    r.b = (float)fmax(b - Z, 0.0);
    r.edge = fabs(lat) > stock_tool.radius + stock_tool_env() - 1.5 * stock.cell;
    r.run = (uint16_t)g_seg_run[seg];
}

// The buffer can move when kernel_note grows it.
const kern_rec *kernel_records(int *n)
{
    *n = g_nrec;
    return g_recs;
}

const kern_run *kernel_runs(int *n)
{
    *n = (int)g_runs.size();
    return g_runs.data();
}

int kernel_run_of(int seg)
{
    return seg >= 0 && seg + 1 < g_n ? g_seg_run[seg] : -1;
}

static double path_distance(double u, double v, const double (*pts)[3], int n)
{
    if (n < 2) return HUGE_VAL;
    double best = HUGE_VAL;
    for (int k = 0; k + 1 < n; k++) {
        double ex = pts[k + 1][0] - pts[k][0], ey = pts[k + 1][1] - pts[k][1], L2 = ex * ex + ey * ey;
        double s = L2 > 0 ? fmin(fmax(((u - pts[k][0]) * ex + (v - pts[k][1]) * ey) / L2, 0.0), 1.0) : 0;
        best = fmin(best, hypot(u - pts[k][0] - s * ex, v - pts[k][1] - s * ey));
    }
    return best;
}

// Only depths above *largest count; points farther than reach less 1.5 cells from the path raise
// *peripheral instead.
void ap_note(double *largest, double *peripheral, double u, double v, const double (*pts)[3], int n, double d,
             double reach)
{
    if (!(d > *largest)) return;
    if (path_distance(u, v, pts, n) > reach - 1.5 * stock.cell)
        *peripheral = fmax(*peripheral, d);
    else
        *largest = d;
}

void spread_note(double *bins, double value, double width)
{
    int b = 0;
    // Bins by power of two of the width in thousandths: width 0.005 gives 5, ilogb 2, bin 3;
    // widths under 0.001 use bin 0.
    if (width * 1000 >= 1) b = std::min(ilogb(width * 1000) + 1, SPREAD_BINS - 1);
    bins[2 * b] = fmin(bins[2 * b], value);
    bins[2 * b + 1] = fmax(bins[2 * b + 1], value);
    // The last slot keeps the widest width seen.
    bins[2 * SPREAD_BINS] = fmax(bins[2 * SPREAD_BINS], width);
}
