// Surface location error: the modes run through 160 tooth periods of the regenerative force plus
// the nominal chip's force until the vibration repeats from period to period; the wall lies
// where the tool stood, along the tooth's normal, as a tooth passed the entry and exit angles.
// The per-step coefficients of one period live in a buffer each thread keeps.
#include <climits>
#include <cmath>
#include <cstring>
#include <vector>

#include "stock/chatter_in.h"
#include "stock/chatter_sle.h"

namespace chatter {

namespace {

constexpr int SLE_STEPS_MAX = 16384, SLE_ARRAYS = 8;

struct memo_t {
    sle_key_t key;
    double out[2];
    bool ok;
};

memo_t g_memo[8];
uint64_t g_memo_next, g_computed;

// Round half away from zero; fixed values for what no finite input gives.
int64_t rnd(double v)
{
    if (std::isnan(v)) return INT64_MIN + 1;
    if (!(fabs(v) < 9e18)) return v > 0 ? INT64_MAX : INT64_MIN;
    return (int64_t)llround(v);
}

// A compliance that is not positive has no logarithm: one value below every real one.
int64_t rnd_log(double c) { return c > 0 ? rnd(50 * log(c)) : INT64_MIN; }

struct sle_run_t {
    const mode_set_t *set;
    const double *hxx, *hxy, *hyx, *hyy, *f0x, *f0y;
    double *px, *py;
    int m, i_st, i_ex;
    double dt, cut, c, g, pst, pex;
};

// The step of a period at which a tooth stands at angle phi.
int step_of(double phi, double step_angle, int m)
{
    double i = fmod(floor(phi / step_angle + 0.5), m);
    return (int)(i < 0 ? i + m : i);
}

// With the mode count fixed so that the loops over the modes unroll; the arithmetic is the same
// whatever the count.
template <int NM> bool simulate(const sle_run_t &r, double out[2])
{
    const mode_set_t &set = *r.set;
    const int n = NM >= 0 ? NM : set.n;
    double q[MODES_MAX], v[MODES_MAX] = {};
    for (int k = 0; k < n; k++) q[k] = set.q0[k];
    double e_st = 0, e_st_prev = 0, e_ex = 0;
    bool stat = r.c > 0;
    int idx = 0;
    for (int64_t i = 0, T = 160 * (int64_t)r.m; i < T; i++) {
        double x = 0, y = 0;
        for (int k = 0; k < n; k++) x += q[k] * set.ux[k], y += q[k] * set.uy[k];
        double dx = x, dy = y;
        if (i >= r.m) dx -= r.px[idx], dy -= r.py[idx];
        double hxx = r.hxx[idx], hxy = r.hxy[idx], hyx = r.hyx[idx], hyy = r.hyy[idx];
        double Fx = r.cut * (hxx * dx + hxy * dy + r.f0x[idx]), Fy = r.cut * (hyx * dx + hyy * dy + r.f0y[idx]);
        if (stat) {
            double g = r.g, D = (1 - g * hxx) * (1 - g * hyy) - g * g * hxy * hyx;
            if (D <= 1e-9) return false;
            double fx = ((1 - g * hyy) * Fx + g * hxy * Fy) / D;
            double fy = ((1 - g * hxx) * Fy + g * hyx * Fx) / D;
            Fx = fx, Fy = fy;
            x += r.c * Fx, y += r.c * Fy;
        }
        if (idx == r.i_st) e_st_prev = e_st, e_st = sin(r.pst) * x + cos(r.pst) * y;
        if (idx == r.i_ex) e_ex = sin(r.pex) * x + cos(r.pex) * y;
        r.px[idx] = x, r.py[idx] = y;
        for (int k = 0; k < n; k++) {
            v[k] += r.dt * (set.ux[k] * Fx + set.uy[k] * Fy - set.b[k] * v[k] - set.k[k] * q[k]) / set.m[k];
            q[k] += r.dt * v[k];
        }
        if (!std::isfinite(x) || !std::isfinite(y) || fabs(x) > 1 || fabs(y) > 1) return false;
        if (++idx == r.m) idx = 0;
    }
    if (!(fabs(e_st - e_st_prev) <= 0.05 * fmax(fabs(e_st), 1e-6) + 1e-6)) return false;
    out[0] = 1000 * e_st, out[1] = 1000 * e_ex;
    return true;
}

}   // namespace

uint64_t sle_computed(void) { return g_computed; }

}   // namespace chatter

bool chatter_sle_key(const chatter_model_t *model, int N, const double dir[2], sle_key_t *key, double rpm,
                     double pst, double pex, double Kt, double Kr, double ap, double fz)
{
    if (N <= 0 || !(rpm > 0) || !(ap > 0)) return false;
    double u[2];
    chatter::unit_dir(dir, u);
    const chatter_model_t &m = *model;
    bool bend = chatter::bend_present(m);
    double turn = fmod(atan2(u[1], u[0]) + 2 * M_PI, M_PI);
    const int64_t v[20] = {N,
                           chatter::rnd(100 * pst),
                           chatter::rnd(100 * pex),
                           chatter::rnd(Kt),
                           chatter::rnd(100 * Kr),
                           chatter::rnd(turn * 180 / M_PI / 5),
                           chatter::rnd(rpm / 50),
                           chatter::rnd(20 * ap),
                           chatter::rnd(10000 * fz),
                           chatter::rnd_log(m.c_tool),
                           chatter::rnd_log(m.c_x),
                           chatter::rnd_log(m.c_y),
                           chatter::rnd(m.fn_tool),
                           chatter::rnd(m.fn_x),
                           chatter::rnd(m.fn_y),
                           chatter::rnd(1000 * m.zeta_t),
                           chatter::rnd(1000 * m.zeta_s),
                           bend ? chatter::rnd_log(m.c_bend) : -100000,
                           bend ? chatter::rnd(m.fn_bend) : 0,
                           bend ? chatter::rnd(1000 * m.zeta_b) : 0};
    memcpy(key->v, v, sizeof v);
    return true;
}

bool chatter_sle_compute(const chatter_model_t *model, int N, const double dir[2], double out[2], double rpm,
                         double pst, double pex, double Kt, double Kr, double ap, double fz)
{
    if (N <= 0 || !(rpm > 0) || !(ap > 0) || !std::isfinite(pst) || !std::isfinite(pex)) return false;
    double u[2];
    chatter::unit_dir(dir, u);
    chatter::mode_set_t set;
    td_modes(*model, u, chatter::bend_apart(*model, nullptr) ? 1 : 0, &set);
    double tau = 60 / (rpm * N), omega = 2 * M_PI * rpm / 60;
    double steps = fmin(fmax(ceil(set.f_max * tau * 40), 400), chatter::SLE_STEPS_MAX);
    if (!std::isfinite(steps)) return false;
    // Kept for the thread's life: the cut asks for one of these per new chunk.
    thread_local std::vector<double> buffer;
    if (buffer.empty()) buffer.resize((size_t)chatter::SLE_ARRAYS * chatter::SLE_STEPS_MAX);
    double *b = buffer.data();
    chatter::sle_run_t r = {};
    r.set = &set;
    r.m = (int)steps;
    r.dt = tau / r.m;
    double *hxx = b, *hxy = b + chatter::SLE_STEPS_MAX, *hyx = b + 2 * chatter::SLE_STEPS_MAX,
           *hyy = b + 3 * chatter::SLE_STEPS_MAX;
    double *f0x = b + 4 * chatter::SLE_STEPS_MAX, *f0y = b + 5 * chatter::SLE_STEPS_MAX;
    r.hxx = hxx, r.hxy = hxy, r.hyx = hyx, r.hyy = hyy, r.f0x = f0x, r.f0y = f0y;
    r.px = b + 6 * chatter::SLE_STEPS_MAX, r.py = b + 7 * chatter::SLE_STEPS_MAX;
    for (int i = 0; i < r.m; i++) {
        double h[4], t = i * r.dt;
        chatter::coef_matrix(N, omega, t, pst, pex, Kr, h);
        hxx[i] = h[0], hxy[i] = h[1], hyx[i] = h[2], hyy[i] = h[3];
        double fx = 0, fy = 0;
        for (int j = 0; j < N; j++) {
            double phi = fmod(j * 2 * M_PI / N + omega * t, 2 * M_PI);
            if (phi < 0) phi += 2 * M_PI;
            if (!(pst <= phi && phi <= pex)) continue;
            double sn = sin(phi), cs = cos(phi);
            fx += fz * sn * (-cs - Kr * sn);
            fy += fz * sn * (sn - Kr * cs);
        }
        f0x[i] = fx, f0y[i] = fy;
        r.px[i] = r.py[i] = 0;
    }
    r.i_st = chatter::step_of(pst, omega * r.dt, r.m), r.i_ex = chatter::step_of(pex, omega * r.dt, r.m);
    r.cut = Kt * ap, r.c = set.c_static, r.g = r.c * Kt * ap, r.pst = pst, r.pex = pex;
    switch (set.n) {
    case 2: return chatter::simulate<2>(r, out);
    case 3: return chatter::simulate<3>(r, out);
    case 4: return chatter::simulate<4>(r, out);
    case 6: return chatter::simulate<6>(r, out);
    default: return chatter::simulate<-1>(r, out);
    }
}

bool chatter_sle(const chatter_model_t *model, int N, const double dir[2], double out[2], double rpm, double pst,
                 double pex, double Kt, double Kr, double ap, double fz)
{
    sle_key_t key;
    if (!chatter_sle_key(model, N, dir, &key, rpm, pst, pex, Kt, Kr, ap, fz)) return false;
    for (const chatter::memo_t &e : chatter::g_memo)
        if (!memcmp(&e.key, &key, sizeof key)) {
            out[0] = e.out[0], out[1] = e.out[1];
            return e.ok;
        }
    chatter::memo_t &slot = chatter::g_memo[chatter::g_memo_next++ % 8];
    slot.key = key;
    chatter::g_computed++;
    double got[2];
    slot.ok = chatter_sle_compute(model, N, dir, got, rpm, pst, pex, Kt, Kr, ap, fz);
    slot.out[0] = slot.ok ? got[0] : 0, slot.out[1] = slot.ok ? got[1] : 0;
    if (slot.ok) out[0] = got[0], out[1] = got[1];
    return slot.ok;
}
