// Semi-discretization: over each step of a tooth period the cutting matrix is frozen at the
// step's middle and the delayed displacement is linear, so a step maps the state exactly through
// one matrix exponential; 120 periods of those maps, renormalised, give the growth per period,
// and a bisection on the growth gives the limit depth.
#include <cmath>
#include <cstring>

#include "foundation/plat.h"
#include "stock/chatter_in.h"
#include "stock/chatter_sdm.h"

namespace chatter {

namespace {

constexpr int TAYLOR = 14, D_MAX = 2 * MODES_MAX;

sdm_step_t (&g_steps)[SDM_STEPS_MAX] = plat_pages_of<sdm_step_t[SDM_STEPS_MAX]>();   // mapped on first touch
double g_ring[(SDM_STEPS_MAX + 1) * MODES_MAX];

// R = A * B for d x d matrices (row-major, width d).
void mul(int d, const double *A, const double *B, double *R)
{
    for (int i = 0; i < d; i++)
        for (int j = 0; j < d; j++) {
            double s = 0;
            for (int k = 0; k < d; k++) s += A[i * d + k] * B[k * d + j];
            R[i * d + j] = s;
        }
}

// The top row of blocks of exp(W), W = [[X, y*I, 0], [0, 0, I], [0, 0, 0]]: only powers of X
// appear in W's powers, so the 6n x 6n exponential reduces to 2n x 2n products.
void block_exp(int d, const double *X, double y, double *E11, double *E12, double *E13)
{
    double norm = 0;
    for (int i = 0; i < d; i++) {
        double r = y;
        for (int j = 0; j < d; j++) r += fabs(X[i * d + j]);
        norm = fmax(norm, r);
    }
    norm = fmax(norm, 1);   // the identity block's rows
    int s = 0;
    while (norm > 0.5 && s < 1000) norm *= 0.5, s++;
    double scale = ldexp(1.0, -s), z = scale;
    double Xs[D_MAX * D_MAX], pw[D_MAX * D_MAX], nx[D_MAX * D_MAX];
    int dd = d * d;
    for (int i = 0; i < dd; i++) Xs[i] = X[i] * scale, pw[i] = 0, E11[i] = E12[i] = E13[i] = 0;
    for (int i = 0; i < d; i++) pw[i * d + i] = 1;
    y *= scale;
    double fact[TAYLOR + 1];
    fact[0] = 1;
    for (int k = 1; k <= TAYLOR; k++) fact[k] = fact[k - 1] * k;
    for (int k = 0; k <= TAYLOR; k++) {
        for (int i = 0; i < dd; i++) {
            E11[i] += pw[i] / fact[k];
            if (k + 1 <= TAYLOR) E12[i] += pw[i] * y / fact[k + 1];
            if (k + 2 <= TAYLOR) E13[i] += pw[i] * y * z / fact[k + 2];
        }
        if (k < TAYLOR) {
            mul(d, pw, Xs, nx);
            memcpy(pw, nx, sizeof(double) * dd);
        }
    }
    // Squaring the block triangle: [[T11, T12, T13], [0, I, zI], [0, 0, I]].
    double a[D_MAX * D_MAX], b[D_MAX * D_MAX], c[D_MAX * D_MAX];
    for (int r = 0; r < s; r++) {
        mul(d, E11, E11, a);
        mul(d, E11, E12, b);
        mul(d, E11, E13, c);
        for (int i = 0; i < dd; i++) {
            double t12 = E12[i];
            E13[i] = c[i] + z * t12 + E13[i];
            E12[i] = b[i] + t12;
            E11[i] = a[i];
        }
        z *= 2;
    }
}

void step_matrices(const mode_set_t &set, const double H[MODES_MAX * MODES_MAX], double dt, sdm_step_t *out)
{
    int n = set.n, d = 2 * n;
    double X[D_MAX * D_MAX] = {}, B[D_MAX * MODES_MAX] = {};
    for (int a = 0; a < n; a++) {
        X[a * d + n + a] = dt;
        for (int b = 0; b < n; b++) {
            double Hab = H[a * n + b];
            X[(n + a) * d + b] = -((a == b ? set.k[a] : 0) - Hab) / set.m[a] * dt;
            B[(n + a) * n + b] = -Hab / set.m[a];
        }
        X[(n + a) * d + n + a] = -set.b[a] / set.m[a] * dt;
    }
    double G0[D_MAX * D_MAX], G1[D_MAX * D_MAX];
    block_exp(d, X, dt, out->P, G0, G1);
    for (int i = 0; i < d; i++)
        for (int b = 0; b < n; b++) {
            double r1 = 0, r2 = 0;
            for (int v = n; v < d; v++) {
                r1 += (G0[i * d + v] - G1[i * d + v]) * B[v * n + b];
                r2 += G1[i * d + v] * B[v * n + b];
            }
            out->R1[i * n + b] = r1, out->R2[i * n + b] = r2;
        }
}

}   // namespace

int sdm_steps(const mode_set_t &set, int N, double rpm, int m)
{
    double tau = 60 / (N * rpm);
    double k = ceil(16 * set.f_max * tau);
    if (!(k >= m)) k = m;   // also a NaN from a speed that does not turn
    return (int)fmax(fmin(k, SDM_STEPS_MAX), 10);
}

void sdm_build(const mode_set_t &set, int N, int k, double ap, double rpm, double pst, double pex, double Kt,
               double Kr)
{
    int n = set.n;
    double tau = 60 / (N * rpm), dt = tau / k, omega = 2 * M_PI * rpm / 60;
    double last[4] = {NAN, NAN, NAN, NAN};
    for (int j = 0; j < k; j++) {
        double h[4];
        coef_matrix(N, omega, (j + 0.5) * dt, pst, pex, Kr, h);
        // Steps out of the cut (and equal ones in a row) share their matrices.
        if (j > 0 && !memcmp(h, last, sizeof h)) {
            g_steps[j] = g_steps[j - 1];
            continue;
        }
        memcpy(last, h, sizeof h);
        double H[MODES_MAX * MODES_MAX];
        for (int a = 0; a < n; a++)
            for (int b = 0; b < n; b++) {
                double ax = set.ux[a], ay = set.uy[a], bx = set.ux[b], by = set.uy[b];
                H[a * n + b] = Kt * ap * (ax * (h[0] * bx + h[1] * by) + ay * (h[2] * bx + h[3] * by));
            }
        step_matrices(set, H, dt, &g_steps[j]);
    }
}

const sdm_step_t *sdm_step(int j) { return j >= 0 && j < SDM_STEPS_MAX ? &g_steps[j] : nullptr; }

}   // namespace chatter

double chatter_sdm_growth(const chatter_model_t *model, int N, const double dir[2], int m, double ap, double rpm,
                          double pst, double pex, double Kt, double Kr)
{
    if (N <= 0 || !(rpm > 0)) return INFINITY;
    double u[2];
    chatter::unit_dir(dir, u);
    chatter::mode_set_t set;
    td_modes(*model, u, 0, &set);
    int n = set.n, d = 2 * n, k = sdm_steps(set, N, rpm, m);
    sdm_build(set, N, k, ap, rpm, pst, pex, Kt, Kr);
    double x[chatter::D_MAX] = {}, nx[chatter::D_MAX];
    for (int a = 0; a < n; a++) x[a] = set.q0[a];
    int ring_n = (k + 1) * n;
    memset(chatter::g_ring, 0, sizeof(double) * ring_n);
    int at = 0;   // the present step's slot; q_{i-k} lies one below, q_{i-k+1} two below
    double sum = 0;
    for (int p = 0; p < 120; p++) {
        for (int j = 0; j < k; j++) {
            double *now = chatter::g_ring + at * n;
            for (int a = 0; a < n; a++) now[a] = x[a];
            const double *q1 = chatter::g_ring + ((at + k) % (k + 1)) * n;
            const double *q2 = chatter::g_ring + ((at + k - 1) % (k + 1)) * n;
            const chatter::sdm_step_t &s = chatter::g_steps[j];
            for (int i = 0; i < d; i++) {
                double v = 0;
                for (int c = 0; c < d; c++) v += s.P[i * d + c] * x[c];
                for (int b = 0; b < n; b++) v += s.R1[i * n + b] * q1[b] + s.R2[i * n + b] * q2[b];
                nx[i] = v;
            }
            memcpy(x, nx, sizeof(double) * d);
            at = at == 0 ? k : at - 1;
        }
        double sq = 0;
        for (int i = 0; i < d; i++) sq += x[i] * x[i];
        for (int i = 0; i < ring_n; i++) sq += chatter::g_ring[i] * chatter::g_ring[i];
        double norm = sqrt(sq);
        if (!(norm > 0) || !std::isfinite(norm)) return INFINITY;
        if (p >= 40) sum += log(norm);
        for (int i = 0; i < d; i++) x[i] /= norm;
        for (int i = 0; i < ring_n; i++) chatter::g_ring[i] /= norm;
    }
    return exp(sum / 80);
}

double chatter_sdm_limit(const chatter_model_t *model, int N, const double dir[2], int m, double rpm, double pst,
                         double pex, double Kt, double Kr)
{
    if (N <= 0 || !(rpm > 0)) return 0;
    double u[2];
    chatter::unit_dir(dir, u);
    auto stable = [&](double ap) { return chatter_sdm_growth(model, N, u, m, ap, rpm, pst, pex, Kt, Kr) < 1; };
    double lo = 0, hi = 20;
    bool hi_known_unstable = false;
    int bin = chatter::bin_of(rpm);
    double z = bin >= 0 && bin < chatter::BINS ? chatter::zoa_at(*model, N, u, bin, pst, pex, Kt, Kr) : INFINITY;
    if (std::isfinite(z) && z > 0 && 4 * z < 20) {
        if (stable(4 * z)) lo = 4 * z;
        else hi = 4 * z, hi_known_unstable = true;
    }
    if (!hi_known_unstable && stable(hi)) return INFINITY;
    for (int i = 0; i < 16; i++) {
        double mid = 0.5 * (lo + hi);
        if (stable(mid)) lo = mid;
        else hi = mid;
    }
    return lo;
}
