// Zeroth-order stability lobes: per spindle speed from 1,000 to 30,000 rpm in 20 rpm bins, the
// smallest limit depth of any lobe and its chatter frequency. Tables are built for Kt = 1 under a
// key that rounds every cut and model value, so that neighbouring cuts share one, and kept in two
// caches of 1,024 (cut tables and bending tables), the least recently used giving way.
#include <cmath>
#include <cstring>
#include <immintrin.h>
#include <vector>

#include "foundation/plat.h"
#include "foundation/pool.h"
#include "stock/chatter_in.h"

namespace chatter {

static double hi_floor = 1000;   // the bending tables' lowest speed

// Mapped on first touch: most processes never check a cut (plat_pages).
static lobe_table_t (&cache)[CACHE_TABLES] = plat_pages_of<lobe_table_t[CACHE_TABLES]>();
static lobe_table_t (&cache_hi)[CACHE_TABLES] = plat_pages_of<lobe_table_t[CACHE_TABLES]>();
static int32_t ages;

static int64_t round_i(double v) { return (int64_t)llround(v); }
static int64_t log_key(double c) { return c > 0 ? round_i(20 * log(c)) : -100000; }

int bin_of(double rpm)
{
    double b = floor((rpm - 1000) / 20 + 0.5);
    if (!(b >= 0 && b < BINS)) return b < 0 ? -1 : BINS;
    return (int)b;
}

cut_key_t cut_key(const chatter_model_t &m, int N, const double dir[2], double pst, double pex, double Kr)
{
    cut_key_t k = {};
    bool bend = bend_present(m);
    double turn = fmod(atan2(dir[1], dir[0]) + 2 * M_PI, M_PI);
    int64_t v[16] = {N,
                     round_i(20 * pst),
                     round_i(20 * pex),
                     round_i(100 * Kr),
                     round_i(turn * 36 / M_PI),
                     log_key(m.c_x),
                     log_key(m.c_y),
                     round_i(m.fn_x),
                     round_i(m.fn_y),
                     log_key(m.c_tool),
                     round_i(m.fn_tool),
                     round_i(1000 * m.zeta_s),
                     round_i(1000 * m.zeta_t),
                     bend ? log_key(m.c_bend) : -100000,
                     bend ? round_i(m.fn_bend) : 0,
                     bend ? round_i(1000 * m.zeta_b) : 0};
    memcpy(k.v, v, sizeof v);
    return k;
}

// ---- the roots at one frequency -----------------------------------------------------------------

void zoa_point(const chatter_model_t &m, int N, const factors_t &A, const double dir[2], double out[4], double Kt,
               double detA, double f)
{
    typedef std::complex<double> cx;
    cx Gx, Gy;
    frf_xy(m, f, &Gx, &Gy);
    double c = dir[0], s = dir[1];
    cx Pxx = c * c * Gx + s * s * Gy, Pyy = s * s * Gx + c * c * Gy, Pxy = (Gy - Gx) * c * s;
    cx a1 = A.xx * Pxx + (A.xy + A.yx) * Pxy + A.yy * Pyy;
    cx a0 = detA * (Pxx * Pyy - Pxy * Pxy);
    cx L[2];
    if (a0.real() == 0 && a0.imag() == 0) {   // |a0| is 0 exactly then, without its square root
        L[0] = L[1] = -1.0 / a1;
    } else {
        cx w = std::sqrt(a1 * a1 - 4.0 * a0);
        L[0] = -(a1 + w) / (2.0 * a0);
        L[1] = -(a1 - w) / (2.0 * a0);
    }
    for (int r = 0; r < 2; r++) {
        double re = L[r].real(), im = L[r].imag();
        if (re != 0) {
            double kappa = im / re;
            out[2 + r] = M_PI - 2 * atan(kappa);
            out[r] = -2 * M_PI * re * (1 + kappa * kappa) / (N * Kt);
        } else {
            out[2 + r] = M_PI;
            out[r] = 0;
        }
    }
}

// ---- building a table in blocks -----------------------------------------------------------------

namespace {

struct block_t {
    double lim[BINS];
    float limf[BINS], freq[BINS];
};

struct scan_t {
    const chatter_model_t *m;
    int N;
    const double *dir;
    factors_t A;
    double detA, Kt, f_lo, g, floor_rpm;
    int n_lin, n, blocks, first_bin;
    block_t *out;
};

double step_freq(const scan_t &s, int j)
{
    if (j <= s.n_lin) return s.f_lo + 0.5 * j;
    return (s.f_lo + 0.5 * s.n_lin) * exp((j - s.n_lin) * s.g);
}

// One lobe's piece of a root's segment: the bins between its speeds r0 and r1 take the depth
// and frequency found along it, where they are lower.
inline void lay(const scan_t &s, block_t *b, double r0, double r1, double d0, double f0, double d1, double f1)
{
    if (!(r0 > 0) || !(r1 > 0) || fmax(r0, r1) < s.floor_rpm || fmin(r0, r1) > 30000) return;
    int lo = (int)fmax(s.first_bin, ceil((fmin(r0, r1) - 1000) / 20));
    int hi = (int)fmin(BINS - 1, floor((fmax(r0, r1) - 1000) / 20));
    // When every bin's speed lies between r0 and r1 (the rounded bounds may let one slip out by a
    // hair), t stays in [0, 1] and d below cannot fall under the lesser of d0 and d0 + (d1 - d0)
    // as rounded: a bin already at or below that keeps its values, and its division is spared.
    bool inside = 1000 + 20.0 * lo >= fmin(r0, r1) && 1000 + 20.0 * hi <= fmax(r0, r1);
    double floor_d = inside ? fmin(d0, d0 + (d1 - d0)) : -INFINITY;
    for (int bin = lo; bin <= hi; bin++) {
        if (b->lim[bin] <= floor_d && (double)b->limf[bin] <= floor_d) continue;
        double speed = 1000 + 20.0 * bin;
        double t = r1 == r0 ? 0 : (speed - r0) / (r1 - r0);
        double d = d0 + (d1 - d0) * t;
        if (d < b->lim[bin]) b->lim[bin] = d;
        if (d < (double)b->limf[bin]) {
            b->limf[bin] = (float)d;
            b->freq[bin] = (float)(f0 + (f1 - f0) * t);
        }
    }
}

// The lobes a segment may cross: from those whose speeds lie above 30,000 rpm to those below the
// lowest speed.
inline void lobes(const scan_t &s, double f1, double e1, double *k_lo, double *k_hi)
{
    int N = s.N;
    *k_lo = fmax(0, floor(60 * f1 / (30000.0 * N) - e1 / (2 * M_PI)) - 1);
    *k_hi = ceil(60 * f1 / (s.floor_rpm * N) - e1 / (2 * M_PI));
}

// One root's segment between two frequency steps, laid over every lobe it crosses.
void segment(const scan_t &s, block_t *b, double d0, double f0, double e0, double d1, double f1, double e1)
{
    int N = s.N;
    double k_lo, k_hi;
    lobes(s, f1, e1, &k_lo, &k_hi);
    for (double k = k_lo; k <= k_hi + 1; k++) {
        double r0 = 60 * f0 / ((e0 / (2 * M_PI) + k) * N), r1 = 60 * f1 / ((e1 / (2 * M_PI) + k) * N);
        lay(s, b, r0, r1, d0, f0, d1, f1);
    }
}

// The same, four lobes at a time: their speeds from the same divisions, and only the lobes whose
// speeds hold a bin between them laid, in order. Adjacent frequency steps seldom span a bin.
__attribute__((target("avx2"))) void segment_avx2(const scan_t &s, block_t *b, double d0, double f0, double e0,
                                                  double d1, double f1, double e1)
{
    int N = s.N;
    double k_lo, k_hi;
    lobes(s, f1, e1, &k_lo, &k_hi);
    const __m256d a0 = _mm256_set1_pd(60 * f0), a1 = _mm256_set1_pd(60 * f1), n = _mm256_set1_pd(N);
    const __m256d c0 = _mm256_set1_pd(e0 / (2 * M_PI)), c1 = _mm256_set1_pd(e1 / (2 * M_PI));
    // The bins between the speeds by a product and a margin, not a division: a lobe passed on
    // that holds none is dropped again by lay's own test.
    const __m256d step = _mm256_set_pd(3, 2, 1, 0), base = _mm256_set1_pd(1000), per = _mm256_set1_pd(0.05);
    const __m256d slack = _mm256_set1_pd(1e-6);
    for (double k = k_lo; k <= k_hi + 1; k += 4) {
        __m256d kv = _mm256_add_pd(_mm256_set1_pd(k), step);
        __m256d r0 = _mm256_div_pd(a0, _mm256_mul_pd(_mm256_add_pd(c0, kv), n));
        __m256d r1 = _mm256_div_pd(a1, _mm256_mul_pd(_mm256_add_pd(c1, kv), n));
        __m256d lo = _mm256_ceil_pd(
            _mm256_sub_pd(_mm256_mul_pd(_mm256_sub_pd(_mm256_min_pd(r0, r1), base), per), slack));
        __m256d hi = _mm256_floor_pd(
            _mm256_add_pd(_mm256_mul_pd(_mm256_sub_pd(_mm256_max_pd(r0, r1), base), per), slack));
        int some = _mm256_movemask_pd(_mm256_cmp_pd(hi, lo, _CMP_GE_OQ));
        if (!some) continue;
        double v0[4], v1[4];
        _mm256_storeu_pd(v0, r0);
        _mm256_storeu_pd(v1, r1);
        for (int l = 0; l < 4 && k + l <= k_hi + 1; l++)
            if (some >> l & 1) lay(s, b, v0[l], v1[l], d0, f0, d1, f1);
    }
}

bool usable(double d) { return d > 0 && std::isfinite(d); }

void zoa_block(void *context, int32_t index, int32_t)
{
    static const bool avx2 = __builtin_cpu_supports("avx2");
    const scan_t &s = *(const scan_t *)context;
    block_t *b = &s.out[index];
    for (int i = 0; i < BINS; i++) b->lim[i] = INFINITY, b->limf[i] = INFINITY, b->freq[i] = 0;
    int from = (int)((int64_t)index * (s.n + 1) / s.blocks), to = (int)((int64_t)(index + 1) * (s.n + 1) / s.blocks);
    double prev[4] = {NAN, NAN, 0, 0}, prev_f = 0;
    for (int j = from > 0 ? from - 1 : 0; j < to; j++) {
        double f = step_freq(s, j), now[4];
        zoa_point(*s.m, s.N, s.A, s.dir, now, s.Kt, s.detA, f);
        for (int r = 0; r < 2; r++) {
            if (!usable(now[r])) now[r] = NAN;
            if (j >= from && usable(now[r]) && usable(prev[r]))
                (avx2 ? segment_avx2 : segment)(s, b, prev[r], prev_f, prev[2 + r], now[r], f, now[2 + r]);
        }
        memcpy(prev, now, sizeof prev);
        prev_f = f;
    }
}

}   // namespace

void build_scan(lobe_table_t *t, const chatter_model_t &m, int N, const double dir[2], double pst, double pex,
                double Kt, double Kr, double f_lo, double f_hi, double f_top, double zeta, double floor_rpm)
{
    for (int i = 0; i < BINS; i++) t->lim[i] = INFINITY, t->freq[i] = 0;
    double lin = trunc(2 * (f_hi - f_lo));
    if (!(lin >= 0)) return;
    scan_t s = {};
    s.m = &m, s.N = N, s.dir = dir, s.Kt = Kt, s.f_lo = f_lo;
    factors_t a = factors(pex, Kr), b = factors(pst, Kr);
    s.A = {a.xx - b.xx, a.xy - b.xy, a.yx - b.yx, a.yy - b.yy};
    s.detA = s.A.xx * s.A.yy - s.A.yx * s.A.xy;
    s.g = log(1 + fmin(fmax(zeta, 0.005), 0.1) * 0.0625);
    s.n_lin = (int)lin;
    s.n = s.n_lin;
    double f_lin = f_lo + 0.5 * s.n_lin;
    if (f_top > 1.000000001 * f_hi && f_top > f_lin) s.n += (int)ceil(log(f_top / f_lin) / s.g);
    s.floor_rpm = floor_rpm > 1000 ? floor_rpm : 1000;
    s.first_bin = floor_rpm > 1000 ? (int)fmax(0, ceil((floor_rpm - 1000) / 20 - 1e-9)) : 0;
    s.blocks = (s.n < 31 ? s.n : 31) + 1;
    std::vector<block_t> blocks(s.blocks);
    s.out = blocks.data();
    pool_for(s.blocks, zoa_block, &s);
    for (const block_t &blk : blocks)
        for (int i = 0; i < BINS; i++)
            if ((double)t->lim[i] > blk.lim[i]) t->lim[i] = blk.limf[i], t->freq[i] = blk.freq[i];
}

void build(lobe_table_t *t, const chatter_model_t &m, int N, const double dir[2], double pst, double pex, double Kt,
           double Kr)
{
    double f_lo = fmax(10, 0.5 * fmin(m.fn_x, m.fn_y));
    double f_hi = 3 * fmax(m.fn_x, fmax(m.fn_y, m.fn_tool));
    double f_top = bend_present(m) && !bend_apart(m, nullptr) ? 3 * m.fn_bend : f_hi;
    build_scan(t, m, N, dir, pst, pex, Kt, Kr, f_lo, f_hi, f_top, m.zeta_b, 1000);
}

void build_hi(lobe_table_t *t, const chatter_model_t &m, int N, double pst, double pex, double Kt, double Kr)
{
    chatter_model_t b = m;
    b.c_x = b.c_y = b.c_tool = 0;
    b.fn_x = b.fn_y = b.fn_tool = 1;
    const double x[2] = {1, 0};
    double half = 0.5 * m.fn_bend;
    build_scan(t, b, N, x, pst, pex, Kt, Kr, half, half, 3 * m.fn_bend, m.zeta_b, hi_floor);
}

// ---- the caches ---------------------------------------------------------------------------------

// The slots' key hashes, uses and ages side by side: a lookup reads these instead of touching
// 1,024 tables each several pages apart.
struct slot_index_t {
    uint64_t hash[CACHE_TABLES];
    int32_t age[CACHE_TABLES];
    bool used[CACHE_TABLES];
};
static slot_index_t index_of[2];

static lobe_table_t *env_get(lobe_table_t *slots, const cut_key_t &key, bool *fresh)
{
    ++ages;
    int which = slots == cache ? 0 : 1;
    slot_index_t &x = index_of[which];
    // Successive chunks of one cut ask for the same table: the last one found is tried first
    // (a key is held by one slot at most).
    static lobe_table_t *last[2];
    lobe_table_t *&hint = last[which];
    if (hint && hint->used && !memcmp(&hint->key, &key, sizeof key)) {
        hint->age = x.age[hint - slots] = ages;
        *fresh = false;
        return hint;
    }
    uint64_t h = fnv(&key, sizeof key);
    for (int i = 0; i < CACHE_TABLES; i++)
        if (x.used[i] && x.hash[i] == h && !memcmp(&slots[i].key, &key, sizeof key)) {
            slots[i].age = x.age[i] = ages;
            *fresh = false;
            return hint = &slots[i];
        }
    int pick = 0;
    for (int i = 1; i < CACHE_TABLES; i++)
        if (!x.used[i] || (x.used[pick] && x.age[i] < x.age[pick])) pick = i;
    lobe_table_t *t = &slots[pick];
    memset(t, 0, sizeof *t);
    t->key = key;
    t->used = x.used[pick] = true;
    t->age = x.age[pick] = ages;
    x.hash[pick] = h;
    *fresh = true;
    return hint = t;
}

static double key_compliance(int64_t v) { return v <= -100000 ? 0 : exp(v / 20.0); }

bool cut_env(const chatter_model_t &m, int N, const double dir[2], cut_env_t *env, double pst, double pex, double Kr)
{
    cut_key_t k = cut_key(m, N, dir, pst, pex, Kr);
    const int64_t *v = k.v;
    if (v[7] <= 0 || v[8] <= 0 || v[10] <= 0) return false;
    env->key = k;
    env->model = {key_compliance(v[5]), key_compliance(v[6]), (double)v[7],       (double)v[8],
                  key_compliance(v[9]), (double)v[10],        v[11] / 1000.0,     v[12] / 1000.0,
                  key_compliance(v[13]), (double)v[14],       v[15] / 1000.0};
    env->pst = v[1] / 20.0, env->pex = v[2] / 20.0, env->Kr = v[3] / 100.0;
    env->dir[0] = cos(v[4] * M_PI / 36), env->dir[1] = sin(v[4] * M_PI / 36);
    bool fresh;
    env->table = env_get(cache, k, &fresh);
    if (fresh) build(env->table, env->model, N, env->dir, env->pst, env->pex, 1, env->Kr);
    env->hi = nullptr;
    if (!bend_apart(env->model, nullptr)) return true;
    cut_key_t bk = {};
    int64_t b[16] = {v[0], v[1], v[2], v[3], v[13], v[14], v[15], round_i(hi_floor)};
    memcpy(bk.v, b, sizeof b);
    env->hi = env_get(cache_hi, bk, &fresh);
    if (fresh) build_hi(env->hi, env->model, N, env->pst, env->pex, 1, env->Kr);
    return true;
}

double lim_at(const cut_env_t &env, int bin)
{
    double L = env.table->lim[bin];
    if (env.hi && env.hi->lim[bin] < L) L = env.hi->lim[bin];
    return L;
}

// ---- the direct entries -------------------------------------------------------------------------

static lobe_table_t at_cut, at_hi, curve_cut, curve_hi;

static double pair_at(const lobe_table_t &t, const lobe_table_t *hi, int bin)
{
    if (bin < 0 || bin >= BINS) return INFINITY;
    double v = t.lim[bin];
    if (hi && hi->lim[bin] < v) v = hi->lim[bin];
    return v;
}

double zoa_at(const chatter_model_t &m, int N, const double dir[2], int bin, double pst, double pex, double Kt,
              double Kr)
{
    build(&at_cut, m, N, dir, pst, pex, Kt, Kr);
    bool apart = bend_apart(m, nullptr);
    if (apart) build_hi(&at_hi, m, N, pst, pex, Kt, Kr);
    return pair_at(at_cut, apart ? &at_hi : nullptr, bin);
}

}   // namespace chatter

int chatter_zoa_curve(const chatter_model_t *model, int N, const double dir[2], int count, double *out, double pst,
                      double pex, double Kt, double Kr, double rpm0, double drpm)
{
    double d[2];
    chatter::unit_dir(dir, d);
    build(&chatter::curve_cut, *model, N, d, pst, pex, Kt, Kr);
    bool apart = chatter::bend_apart(*model, nullptr);
    if (apart) build_hi(&chatter::curve_hi, *model, N, pst, pex, Kt, Kr);
    for (int i = 0; i < count; i++)
        out[i] = pair_at(chatter::curve_cut, apart ? &chatter::curve_hi : nullptr, chatter::bin_of(rpm0 + i * drpm));
    return count;
}

double chatter_zoa_limit(const chatter_model_t *model, int N, const double dir[2], double rpm, double pst, double pex,
                         double Kt, double Kr)
{
    double d[2];
    chatter::unit_dir(dir, d);
    int bin = chatter::bin_of(rpm);
    if (bin < 0 || bin >= chatter::BINS) return INFINITY;
    return chatter::zoa_at(*model, N, d, bin, pst, pex, Kt, Kr);
}

double chatter_set_rpm_floor(double rpm)
{
    bool usable = std::isfinite(rpm) && rpm > 1000;
    chatter::hi_floor = usable ? fmin(rpm, 30000) : 1000;
    return usable ? fmin(rpm, 30000) : rpm;
}

double chatter_rpm_floor(void) { return chatter::hi_floor; }
