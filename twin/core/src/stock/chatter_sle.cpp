// Surface location error: the modes run through 160 tooth periods of the regenerative force plus
// the nominal chip's force until the vibration repeats from period to period; the wall lies
// where the tool stood, along the tooth's normal, as a tooth passed the entry and exit angles.
// The per-step coefficients of one period live in a buffer each thread keeps. Several requests of
// the same period run side by side in vector lanes, each lane rounding as the plain loop does.
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "stock/chatter_in.h"
#include "stock/chatter_sle.h"

namespace chatter {

namespace {

constexpr int SLE_STEPS_MAX = 16384, SLE_ARRAYS = 8, SLE_LANES = 8;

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

namespace chatter {

namespace {

// A request's run: its modes, steps and one period's coefficients in the buffer b (8 arrays of
// SLE_STEPS_MAX). False when the arguments are unusable.
bool sle_setup(const chatter_model_t &model, int N, const double dir[2], double rpm, double pst, double pex,
               double Kt, double Kr, double ap, double fz, double *b, mode_set_t *set, sle_run_t *r)
{
    if (N <= 0 || !(rpm > 0) || !(ap > 0) || !std::isfinite(pst) || !std::isfinite(pex)) return false;
    double u[2];
    unit_dir(dir, u);
    td_modes(model, u, bend_apart(model, nullptr) ? 1 : 0, set);
    double tau = 60 / (rpm * N), omega = 2 * M_PI * rpm / 60;
    double steps = fmin(fmax(ceil(set->f_max * tau * 40), 400), SLE_STEPS_MAX);
    if (!std::isfinite(steps)) return false;
    *r = sle_run_t{};
    r->set = set;
    r->m = (int)steps;
    r->dt = tau / r->m;
    double *hxx = b, *hxy = b + SLE_STEPS_MAX, *hyx = b + 2 * SLE_STEPS_MAX, *hyy = b + 3 * SLE_STEPS_MAX;
    double *f0x = b + 4 * SLE_STEPS_MAX, *f0y = b + 5 * SLE_STEPS_MAX;
    r->hxx = hxx, r->hxy = hxy, r->hyx = hyx, r->hyy = hyy, r->f0x = f0x, r->f0y = f0y;
    r->px = b + 6 * SLE_STEPS_MAX, r->py = b + 7 * SLE_STEPS_MAX;
    for (int i = 0; i < r->m; i++) {
        double h[4], t = i * r->dt;
        coef_matrix(N, omega, t, pst, pex, Kr, h);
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
        r->px[i] = r->py[i] = 0;
    }
    r->i_st = step_of(pst, omega * r->dt, r->m), r->i_ex = step_of(pex, omega * r->dt, r->m);
    r->cut = Kt * ap, r->c = set->c_static, r->g = r->c * Kt * ap, r->pst = pst, r->pex = pex;
    return true;
}

// Kept for the thread's life: the cut asks for one of these per new chunk.
double *sle_buffer(int lane)
{
    thread_local std::vector<double> buffer[SLE_LANES];
    if (buffer[lane].empty()) buffer[lane].resize((size_t)SLE_ARRAYS * SLE_STEPS_MAX);
    return buffer[lane].data();
}

bool simulate_one(const sle_run_t &r, double out[2])
{
    switch (r.set->n) {
    case 2: return simulate<2>(r, out);
    case 3: return simulate<3>(r, out);
    case 4: return simulate<4>(r, out);
    case 6: return simulate<6>(r, out);
    default: return simulate<-1>(r, out);
    }
}

// Four or eight runs of the same mode count, period and use of the static compliance, one to a
// lane: each lane's arithmetic is simulate's, operation for operation (no fused multiply-adds).
// A step is one long chain of dependent operations, so eight lanes cost little more than four.
// The lanes' coefficients and past displacements lie interleaved in w, step by step. A lane whose
// run has failed is set to rest so that it costs no slow arithmetic.
template <int W> struct vec {
    typedef double d __attribute__((vector_size(8 * W)));
    typedef int64_t m __attribute__((vector_size(8 * W)));
};

template <int NM, int W>
inline __attribute__((always_inline)) void lanes_body(const sle_run_t *const *run, int L, void *wbuf,
                                                      double (*out)[2], bool *ok)
{
#if defined(__clang__)
#pragma clang fp contract(off)
#endif
    typedef typename vec<W>::d vd;
    typedef typename vec<W>::m vm;
    vd *w = (vd *)wbuf;
    const int n = NM >= 0 ? NM : run[0]->set->n;
    const int per = run[0]->m;
    vd q[MODES_MAX], v[MODES_MAX], ux[MODES_MAX], uy[MODES_MAX], b[MODES_MAX], k[MODES_MAX], m[MODES_MAX];
    vd dt, cut, c, g;
    int i_st[W], i_ex[W];
    double e_st[W] = {}, e_st_prev[W] = {}, e_ex[W] = {}, s_st[W], c_st[W], s_ex[W], c_ex[W];
    unsigned live = (1u << L) - 1;
    for (int l = 0; l < W; l++) {
        const sle_run_t &r = *run[l < L ? l : 0];   // spare lanes repeat the first run, at rest
        for (int j = 0; j < n; j++) {
            q[j][l] = l < L ? r.set->q0[j] : 0, v[j][l] = 0;
            ux[j][l] = r.set->ux[j], uy[j][l] = r.set->uy[j], b[j][l] = r.set->b[j], k[j][l] = r.set->k[j];
            m[j][l] = r.set->m[j];
        }
        dt[l] = r.dt, cut[l] = l < L ? r.cut : 0, c[l] = r.c, g[l] = r.g;
        i_st[l] = l < L ? r.i_st : -1, i_ex[l] = l < L ? r.i_ex : -1;
        s_st[l] = sin(r.pst), c_st[l] = cos(r.pst), s_ex[l] = sin(r.pex), c_ex[l] = cos(r.pex);
        if (l < L) ok[l] = false;
        for (int i = 0; i < per; i++) {
            vd *at = w + (size_t)8 * i;
            at[0][l] = r.hxx[i], at[1][l] = r.hxy[i], at[2][l] = r.hyx[i], at[3][l] = r.hyy[i];
            at[4][l] = r.f0x[i], at[5][l] = r.f0y[i], at[6][l] = 0, at[7][l] = 0;
        }
    }
    const bool stat = run[0]->c > 0;
    const vd zero = {}, one = zero + 1;
    auto rest = [&](int l) {
        live &= ~(1u << l);
        for (int j = 0; j < n; j++) q[j][l] = 0, v[j][l] = 0;
        cut[l] = 0, g[l] = 0;
        i_st[l] = i_ex[l] = -1;
    };
    int idx = 0;
    for (int64_t i = 0, T = 160 * (int64_t)per; i < T && live; i++) {
        vd *at = w + (size_t)8 * idx;
        vd hxx = at[0], hxy = at[1], hyx = at[2], hyy = at[3];
        vd x = zero, y = zero;
        for (int j = 0; j < n; j++) x += q[j] * ux[j], y += q[j] * uy[j];
        vd dx = x, dy = y;
        if (i >= per) dx -= at[6], dy -= at[7];
        vd Fx = cut * (hxx * dx + hxy * dy + at[4]), Fy = cut * (hyx * dx + hyy * dy + at[5]);
        vm bad = vm{};
        if (stat) {
            vd D = (one - g * hxx) * (one - g * hyy) - g * g * hxy * hyx;
            bad = D <= 1e-9;
            vd fx = ((one - g * hyy) * Fx + g * hxy * Fy) / D;
            vd fy = ((one - g * hxx) * Fy + g * hyx * Fx) / D;
            Fx = fx, Fy = fy;
            x += c * Fx, y += c * Fy;
        }
        int64_t any_bad = 0;
        for (int l = 0; l < W; l++) any_bad |= bad[l];
        if (__builtin_expect(any_bad != 0, 0)) {
            for (int l = 0; l < W; l++)
                if (bad[l] && (live >> l & 1)) rest(l);
            for (int l = 0; l < W; l++)
                if (!(live >> l & 1)) x[l] = y[l] = Fx[l] = Fy[l] = 0;
        }
        for (int l = 0; l < W; l++) {
            if (idx == i_st[l]) e_st_prev[l] = e_st[l], e_st[l] = s_st[l] * x[l] + c_st[l] * y[l];
            if (idx == i_ex[l]) e_ex[l] = s_ex[l] * x[l] + c_ex[l] * y[l];
        }
        at[6] = x, at[7] = y;
        for (int j = 0; j < n; j++) {
            v[j] += dt * (ux[j] * Fx + uy[j] * Fy - b[j] * v[j] - k[j] * q[j]) / m[j];
            q[j] += dt * v[j];
        }
        vd ax = x < 0 ? -x : x, ay = y < 0 ? -y : y;
        vm over = (!(ax <= 1)) | (!(ay <= 1));   // not finite, or beyond 1 mm
        int64_t any_over = 0;
        for (int l = 0; l < W; l++) any_over |= over[l];
        if (__builtin_expect(any_over != 0, 0))
            for (int l = 0; l < W; l++)
                if (over[l] && (live >> l & 1)) rest(l);
        if (++idx == per) idx = 0;
    }
    for (int l = 0; l < L; l++)
        if ((live >> l & 1) && fabs(e_st[l] - e_st_prev[l]) <= 0.05 * fmax(fabs(e_st[l]), 1e-6) + 1e-6) {
            out[l][0] = 1000 * e_st[l], out[l][1] = 1000 * e_ex[l];
            ok[l] = true;
        }
}

template <int NM>
__attribute__((target("avx2"))) void lanes_avx2(const sle_run_t *const *run, int L, void *w, double (*out)[2], bool *ok)
{
    lanes_body<NM, 4>(run, L, w, out, ok);
}

// Eight lanes in one register; the target brings fused multiply-adds, which would round
// differently, so contraction is off (for clang, by the pragma in lanes_body).
template <int NM>
#if !defined(__clang__)
__attribute__((optimize("fp-contract=off")))
#endif
__attribute__((target("avx512f"))) void lanes_avx512(const sle_run_t *const *run, int L,
                                                                                void *w, double (*out)[2], bool *ok)
{
    lanes_body<NM, 8>(run, L, w, out, ok);
}

template <int NM> void lanes_sse(const sle_run_t *const *run, int L, void *w, double (*out)[2], bool *ok)
{
    lanes_body<NM, 4>(run, L, w, out, ok);
}

template <int NM> void lanes_n(const sle_run_t *const *run, int L, void *w, double (*out)[2], bool *ok)
{
    static const bool avx2 = __builtin_cpu_supports("avx2"), avx512 = __builtin_cpu_supports("avx512f");
    if (L > 4 && avx512) return lanes_avx512<NM>(run, L, w, out, ok);
    for (int at = 0; at < L; at += 4) {
        int l = L - at < 4 ? L - at : 4;
        avx2 ? lanes_avx2<NM>(run + at, l, w, out + at, ok + at) : lanes_sse<NM>(run + at, l, w, out + at, ok + at);
    }
}

// False when the interleaved buffer cannot be had: the caller then runs them one by one.
bool lanes(const sle_run_t *const *run, int L, double (*out)[2], bool *ok)
{
    thread_local struct held {
        void *at;
        ~held() { free(at); }
    } buffer = {nullptr};
    if (!buffer.at) buffer.at = aligned_alloc(64, (size_t)8 * SLE_STEPS_MAX * SLE_LANES * sizeof(double));
    if (!buffer.at) return false;
    switch (run[0]->set->n) {
    case 2: lanes_n<2>(run, L, buffer.at, out, ok); break;
    case 3: lanes_n<3>(run, L, buffer.at, out, ok); break;
    case 4: lanes_n<4>(run, L, buffer.at, out, ok); break;
    case 6: lanes_n<6>(run, L, buffer.at, out, ok); break;
    default: lanes_n<-1>(run, L, buffer.at, out, ok); break;
    }
    return true;
}

}   // namespace

}   // namespace chatter

bool chatter_sle_compute(const chatter_model_t *model, int N, const double dir[2], double out[2], double rpm,
                         double pst, double pex, double Kt, double Kr, double ap, double fz)
{
    chatter::mode_set_t set;
    chatter::sle_run_t r;
    double *b = chatter::sle_buffer(0);
    if (!chatter::sle_setup(*model, N, dir, rpm, pst, pex, Kt, Kr, ap, fz, b, &set, &r)) return false;
    return chatter::simulate_one(r, out);
}

void chatter_sle_compute_many(sle_req_t *const *reqs, int n)
{
    using namespace chatter;
    mode_set_t set[SLE_LANES];
    sle_run_t run[SLE_LANES];
    int ready[SLE_LANES], nready = 0;
    for (int i = 0; i < n; i++) {
        sle_req_t &q = *reqs[i];
        int lane = nready;
        q.ok = false;
        if (sle_setup(q.model, q.N, q.dir, q.rpm, q.pst, q.pex, q.Kt, q.Kr, q.ap, q.fz, sle_buffer(lane), &set[lane],
                      &run[lane]))
            ready[nready++] = i;
        if (nready < SLE_LANES && i + 1 < n) continue;
        // The ready runs by mode count, period and use of the static compliance, eight at a time.
        bool done[SLE_LANES] = {};
        for (int a = 0; a < nready; a++) {
            if (done[a]) continue;
            const sle_run_t *group[SLE_LANES];
            int at[SLE_LANES], L = 0;
            for (int b = a; b < nready && L < SLE_LANES; b++)
                if (!done[b] && set[b].n == set[a].n && run[b].m == run[a].m && (run[b].c > 0) == (run[a].c > 0))
                    group[L] = &run[b], at[L++] = b, done[b] = true;
            double got[SLE_LANES][2];
            bool fine[SLE_LANES];
            if (L == 1 || !lanes(group, L, got, fine))
                for (int l = 0; l < L; l++) fine[l] = simulate_one(*group[l], got[l]);
            for (int l = 0; l < L; l++) {
                sle_req_t &r = *reqs[ready[at[l]]];
                r.ok = fine[l];
                if (fine[l]) r.out[0] = got[l][0], r.out[1] = got[l][1];
            }
        }
        nready = 0;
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
