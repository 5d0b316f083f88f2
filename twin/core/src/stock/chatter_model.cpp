// Chatter modal model: the tool tip's frequency response, the zeroth-order directional factors,
// the modal set the time-domain methods integrate and the teeth's cutting-coefficient matrix.
// Plain computation, no shared state.
#include <cmath>

#include "stock/chatter_in.h"

namespace chatter {

bool bend_present(const chatter_model_t &m) { return m.c_bend > 0 && m.fn_bend > 0; }

static std::complex<double> receptance(double c, double fn, double zeta, double f)
{
    double r = f / fn;
    return std::complex<double>(c, 0) / std::complex<double>(1 - r * r, 2 * zeta * r);
}

std::complex<double> frf_at(const chatter_model_t &m, int axis, double f)
{
    std::complex<double> g = axis == 0 ? receptance(m.c_x, m.fn_x, m.zeta_s, f)
                                       : receptance(m.c_y, m.fn_y, m.zeta_s, f);
    g += receptance(m.c_tool, m.fn_tool, m.zeta_t, f);
    if (bend_present(m)) g += receptance(m.c_bend, m.fn_bend, m.zeta_b, f);
    return g;
}

void frf_xy(const chatter_model_t &m, double f, std::complex<double> *gx, std::complex<double> *gy)
{
    // The tool's and bending terms are the same on both axes: worked once, added in frf_at's order.
    std::complex<double> t = receptance(m.c_tool, m.fn_tool, m.zeta_t, f);
    *gx = receptance(m.c_x, m.fn_x, m.zeta_s, f);
    *gy = receptance(m.c_y, m.fn_y, m.zeta_s, f);
    *gx += t, *gy += t;
    if (bend_present(m)) {
        std::complex<double> b = receptance(m.c_bend, m.fn_bend, m.zeta_b, f);
        *gx += b, *gy += b;
    }
}

factors_t factors(double phi, double Kr)
{
    double s2 = sin(2 * phi), c2 = cos(2 * phi);
    return {0.5 * (c2 - 2 * Kr * phi + Kr * s2), 0.5 * (-s2 - 2 * phi + Kr * c2), 0.5 * (2 * phi - s2 + Kr * c2),
            0.5 * (-c2 - 2 * Kr * phi - Kr * s2)};
}

double mode_add(mode_set_t *set, double c, double fn, double zeta, double ux, double uy, double q0)
{
    if (!(c > 0) || !(fn > 0) || set->n >= MODES_MAX) return set->f_max;
    int i = set->n++;
    double k = 1 / c, w = 2 * M_PI * fn, m = k / (w * w);
    set->k[i] = k, set->m[i] = m, set->b[i] = 2 * zeta * sqrt(k * m);
    set->ux[i] = ux, set->uy[i] = uy, set->q0[i] = q0;
    if (fn > set->f_max) set->f_max = fn;
    return set->f_max;
}

void td_modes(const chatter_model_t &m, const double dir[2], int kind, mode_set_t *set)
{
    *set = {};
    double c = dir[0], s = dir[1];
    if (kind == 2) {
        mode_add(set, m.c_bend, m.fn_bend, m.zeta_b, 1, 0, 1e-6);
        mode_add(set, m.c_bend, m.fn_bend, m.zeta_b, 0, 1, 1e-6);
        return;
    }
    bool bend = kind == 0;
    const double along[2][2] = {{c, -s}, {s, c}};   // machine X and Y in the feed frame
    for (int a = 0; a < 2; a++) {
        double ux = along[a][0], uy = along[a][1];
        mode_add(set, a ? m.c_y : m.c_x, a ? m.fn_y : m.fn_x, m.zeta_s, ux, uy, 0);
        mode_add(set, m.c_tool, m.fn_tool, m.zeta_t, ux, uy, 1e-6);
        if (bend) mode_add(set, m.c_bend, m.fn_bend, m.zeta_b, ux, uy, 1e-6);
    }
    if (kind == 1 && bend_present(m)) set->c_static = m.c_bend;
}

bool bend_apart(const chatter_model_t &m, double *six)
{
    if (six) *six = 0;
    if (!bend_present(m)) return false;
    double f3 = fmax(m.fn_y, fmax(m.fn_x, m.fn_tool));
    if (six) *six = 6 * f3;
    return m.fn_bend >= 6 * f3;
}

void mat_mul(int n, const double *A, const double *B, double *R)
{
    for (int i = 0; i < n; i++)
        for (int j = 0; j < n; j++) {
            double s = 0;
            for (int k = 0; k < n; k++) s += A[i * n + k] * B[k * n + j];
            R[i * n + j] = s;
        }
}

void coef_matrix(int N, double omega, double t, double pst, double pex, double Kr, double h[4])
{
    h[0] = h[1] = h[2] = h[3] = 0;
    for (int j = 0; j < N; j++) {
        double phi = fmod(j * 2 * M_PI / N + omega * t, 2 * M_PI);
        if (phi < 0) phi += 2 * M_PI;
        if (!(pst <= phi && phi <= pex)) continue;
        double s = sin(phi), c = cos(phi);
        h[0] += s * (-c - Kr * s);
        h[1] += c * (-c - Kr * s);
        h[2] += s * (s - Kr * c);
        h[3] += c * (s - Kr * c);
    }
}

void unit_dir(const double in[2], double out[2])
{
    double n = in ? hypot(in[0], in[1]) : 0;
    if (!(n > 0) || !std::isfinite(n)) {
        out[0] = 1, out[1] = 0;
        return;
    }
    out[0] = in[0] / n, out[1] = in[1] / n;
}

}   // namespace chatter
