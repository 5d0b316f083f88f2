// Tooth-level cutting-force kernel. The map holds, per slice of the axial depth and per 1.5 degree
// bin of the half circle ahead of the tool, whether material was met; the forces then follow the
// teeth over a few revolutions per bin (runout, minimum chip) and add the slices up over one
// revolution of 240 positions. Everything is static: one cut at a time, no allocation.
#include "stock/tk.h"

#include <cmath>
#include <cstring>

#include "foundation/plat.h"

static const int REV = 240, TEETH = 8, LUT = 4097;

static const double BIN = M_PI / 120;   // 1.5 degrees
static bool g_ready;
static double g_cc[REV], g_sc[REV];     // cosine and sine of each bin's centre
static double g_cs[REV], g_ss[REV];     // and of each bin's start
static double g_edge[TK_BINS + 1];      // cos(i * 1.5 deg), the bins' boundaries
static int16_t g_lut[LUT];              // x = k/2048 - 1 -> largest bin i <= 119 with cos(i * 1.5 deg) >= x
// Per group of slices, bin and tooth: the unit forces, the tool's teeth packed side by side.
static double (&g_unit)[TK_SLICES * TK_BINS * TEETH][4] =
    plat_pages_of<double[TK_SLICES * TK_BINS * TEETH][4]>();   // mapped on first touch
static double g_pos[REV][2];

static void tables(void)
{
    if (g_ready) return;
    for (int i = 0; i < REV; i++) {
        g_cc[i] = cos((i + 0.5) * BIN), g_sc[i] = sin((i + 0.5) * BIN);
        g_cs[i] = cos(i * BIN), g_ss[i] = sin(i * BIN);
    }
    for (int i = 0; i <= TK_BINS; i++) g_edge[i] = cos(i * BIN);
    for (int k = 0; k < LUT; k++) {
        double x = k / 2048.0 - 1;
        int i = TK_BINS - 1;
        while (i > 0 && g_edge[i] < x) i--;
        g_lut[k] = (int16_t)i;
    }
    g_ready = true;
}

// The largest bin i <= 119 with cos(i * 1.5 deg) >= x; 0 when none.
static int bin_at(double x)
{
    double k = floor((x + 1) * 2048);
    int i = g_lut[k < 0 ? 0 : k > LUT - 1 ? LUT - 1 : (int)k];
    while (i > 0 && g_edge[i] < x) i--;
    while (i < TK_BINS - 1 && g_edge[i + 1] >= x) i++;
    return i;
}

// The bins a cell across y - half .. y + half covers on a circle of radius r.
static bool bin_range(double r, double y, double half, int *a, int *b)
{
    if (!(r > 0) || !std::isfinite(y) || !std::isfinite(half) || r <= y - half || -r >= y + half) return false;
    double o = y + half >= r - 2 * half ? 1 : (y + half) / r;
    double w = y - half <= 2 * half - r ? -1 : (y - half) / r;
    *b = bin_at(w);
    *a = bin_at(o);
    if (*a > *b) *a = *b;
    return true;
}

double tk_radius(const tk_tool_t *t, double *sk, double *ck, double z)
{
    double R = t->radius;
    if (t->kind == 1 && z < R) {
        double r = sqrt(fmax((2 * R - z) * z, 0.0));
        *sk = r / R, *ck = (R - z) / R;
        return r;
    }
    double c = t->corner;
    if (t->kind == 2 && c > 0 && z < c) {
        double s = sqrt(fmax((2 * c - z) * z, 0.0));
        *sk = s / c, *ck = (c - z) / c;
        return R - c + s;
    }
    if (t->kind == 3 && tan(t->half_angle) * z < R) {
        *sk = cos(t->half_angle), *ck = sin(t->half_angle);
        return tan(t->half_angle) * z;
    }
    *sk = 1, *ck = 0;
    return R;
}

void unit_cut(const tk_tool_t *t, double f[3], double h)
{
    if (t->kc11 > 0) {
        double ft = t->kc11 * pow(h, 1 - t->mc), d = t->ktc * h + t->kte;
        f[0] = ft;
        f[1] = d > 0 ? (t->krc * h + t->kre) * ft / d : 0;
        f[2] = d > 0 ? (t->kac * h + t->kae) * ft / d : 0;
        return;
    }
    double s[3] = {1, 1, 1};
    int n = t->points;
    if (n >= 2) {
        if (h <= t->h[0]) {
            for (int k = 0; k < 3; k++) s[k] = t->factor[0][k];
        } else if (h >= t->h[n - 1]) {
            for (int k = 0; k < 3; k++) s[k] = t->factor[n - 1][k];
        } else {
            int i = 1;
            while (i < n - 1 && h > t->h[i]) i++;
            double q = log(h / t->h[i - 1]) / log(t->h[i] / t->h[i - 1]);
            for (int k = 0; k < 3; k++) s[k] = t->factor[i - 1][k] + (t->factor[i][k] - t->factor[i - 1][k]) * q;
        }
    }
    f[0] = s[0] * t->ktc * h + t->kte;
    f[1] = s[1] * t->krc * h + t->kre;
    f[2] = s[2] * t->kac * h + t->kae;
}

void tk_eng_begin(tk_eng_t *map, double depth)
{
    tables();
    int n = depth > 0 ? (int)ceil(depth / 0.02) : 1;
    map->n = n < 1 ? 1 : n > TK_SLICES ? TK_SLICES : n;
    map->dz = depth > 0 ? depth / map->n : 0.02;
    map->inv_dz = depth > 0 ? 1 / map->dz : 50;
    memset(map->marks, 0, sizeof map->marks);
}

static void mark(tk_eng_t *map, int i, int k, int a, int b)
{
    map->marks[i][a]++, map->marks[k + 1][b + 1]++;
    map->marks[i][b + 1]--, map->marks[k + 1][a]--;
}

void tk_eng_cell(tk_eng_t *map, const tk_tool_t *tool, double y, double half, double z0, double z1)
{
    double dz = map->dz;
    double f0 = ceil(z0 / dz - 0.5), f1 = floor(z1 / dz - 0.5);
    if (!(f0 <= f1)) {
        if (!(z1 - z0 >= 0.25 * dz)) return;
        f0 = f1 = floor((z0 + z1) / 2 / dz);
    }
    f0 = fmax(f0, 0), f1 = fmin(f1, map->n - 1);
    if (!(f0 <= f1)) return;
    int i0 = (int)f0, i1 = (int)f1, a, b;
    if (tool->kind < 1 || tool->kind > 3) {
        if (bin_range(tool->radius, y, half, &a, &b)) mark(map, i0, i1, a, b);
        return;
    }
    for (int i = i0; i <= i1; i++) {
        double sk, ck, r = tk_radius(tool, &sk, &ck, (i + 0.5) * dz);
        if (bin_range(r, y, half, &a, &b)) mark(map, i, i, a, b);
    }
}

void tk_eng_end(tk_eng_t *map)
{
    static int32_t row[TK_BINS + 1];
    memset(row, 0, sizeof row);
    for (int i = 0; i < map->n; i++) {
        int32_t run = 0;
        for (int j = 0; j < TK_BINS; j++) {
            run += map->marks[i][j];
            row[j] += run;   // column sums of the row sums: the two-dimensional running sum
            map->engaged[i][j] = row[j] > 0;
        }
    }
}

// One revolution of the teeth over the cut surface s, each tooth cutting when it reaches past the
// surface by the minimum chip hth or more (the surface then lies at that tooth's offset).
static void teeth(int Z, const double *off, double step, double hth, double *s)
{
    for (int t = 0; t < Z; t++) {
        double ref = *s - step, h = off[t] - ref;
        *s = h <= 0 || h < hth ? ref : off[t];
    }
}

// The same revolution with each tooth's unit forces and its count of ploughing passes into add
// (zero for a tooth that does not reach the surface); the largest chip into *hmax.
static void teeth_add(const tk_tool_t *tool, int Z, const double *off, double step, double hth, double sks,
                      double hmin, const double *fmin_, double *s, double (*add)[4], double *hmax)
{
    for (int t = 0; t < Z; t++) {
        double ref = *s - step, h = off[t] - ref;
        add[t][0] = add[t][1] = add[t][2] = add[t][3] = 0;
        if (h <= 0) {
            *s = ref;
        } else if (h < hth) {
            double q = h * sks / hmin;
            for (int c = 0; c < 3; c++) add[t][c] = fmin_[c] * q;
            add[t][3] = 1;
            *s = ref;
        } else {
            unit_cut(tool, add[t], h * sks);
            *hmax = fmax(*hmax, h * sks);
            *s = off[t];
        }
    }
}

static void add_rev(double (*u)[4], const double (*add)[4], int Z)
{
    for (int t = 0; t < Z; t++)
        for (int c = 0; c < 4; c++) u[t][c] += add[t][c];
}

void tk_forces(const tk_tool_t *tool, const tk_eng_t *map, tk_out_t out, double fz)
{
    tables();
    memset(out, 0, TK_OUT * sizeof out[0]);
    int Z = tool->flutes < 1 ? 1 : tool->flutes > TEETH ? TEETH : tool->flutes, n = map->n;
    double R = tool->radius, hmin = tool->h_min;
    double k = tool->helix != 0 && R > 0 ? tan(tool->helix) / R : 0;
    double off[TEETH], top = -HUGE_VAL;
    for (int t = 0; t < Z; t++) {
        off[t] = tool->runout * cos(tool->runout_phase - 2 * M_PI * t / Z);
        top = fmax(top, off[t]);
    }
    static double r[TK_SLICES], sk[TK_SLICES], ck[TK_SLICES], db[TK_SLICES], lv[TK_SLICES];
    static int lag[TK_SLICES], group[TK_SLICES], rep[TK_SLICES];
    int ng = 0;
    for (int l = 0; l < n; l++) {
        double zl = (l + 0.5) * map->dz;
        r[l] = tk_radius(tool, &sk[l], &ck[l], zl);
        db[l] = map->dz / fmax(sk[l], 0.001);
        lv[l] = fmax(tool->lever - zl, 0.0);
        double bins = zl * k / BIN;   // only its remainder over a revolution matters
        lag[l] = std::isfinite(bins) && fabs(bins) < 1e15 ? (int)(llround(bins) % REV) : 0;
        if (l > 0 && fabs(sk[l] - sk[l - 1]) < 1e-9) {
            group[l] = group[l - 1];
        } else {
            rep[ng] = l;
            group[l] = ng++;
        }
    }
    // Unit forces per group and engaged bin: the teeth over seven revolutions, the last four counted.
    bool any = false;
    double hmax = 0;
    for (int g = 0; g < ng; g++) {
        int s0 = rep[g];
        double sks = sk[s0], fmin_[3] = {};
        double hth = hmin > 0 ? hmin / fmax(sks, 1e-6) : 0;
        if (hth > 0) unit_cut(tool, fmin_, hmin);
        // The bins any slice of the group meets, row by row.
        uint8_t met[TK_BINS] = {};
        for (int l = s0; l < n && group[l] == g; l++)
            for (int b = 0; b < TK_BINS; b++) met[b] |= map->engaged[l][b];
        for (int b = 0; b < TK_BINS; b++) {
            if (!met[b]) continue;
            // Summed here and stored once, Z teeth a bin: the table is large.
            double u[TEETH][4] = {};
            double s = top, step = fz * g_sc[b];
            // A revolution that leaves the surface where it found it repeats itself from there on.
            for (int rev = 0; rev < 3; rev++) {
                double before = s;
                teeth(Z, off, step, hth, &s);
                if (s == before) break;
            }
            // The first counted revolution; when it leaves the cut surface where it found it, the
            // three after it repeat it exactly and add the same forces again.
            double s3 = s, add[TEETH][4];
            teeth_add(tool, Z, off, step, hth, sks, hmin, fmin_, &s, add, &hmax);
            add_rev(u, add, Z);
            if (s == s3) {
                for (int rev = 4; rev < 7; rev++) add_rev(u, add, Z);
            } else {
                for (int rev = 4; rev < 7; rev++) {
                    teeth_add(tool, Z, off, step, hth, sks, hmin, fmin_, &s, add, &hmax);
                    add_rev(u, add, Z);
                }
            }
            for (int t = 0; t < Z; t++)
                for (int c = 0; c < 4; c++) g_unit[(g * TK_BINS + b) * Z + t][c] = u[t][c] * 0.25;
            any = true;
        }
    }
    if (!any) return;
    out[16] = hmax;
    // One revolution in 240 positions. Each tooth and slice meets every bin once a revolution, so
    // its engaged bins are walked once and added into their positions; every position still sums
    // its teeth and slices in the same order.
    double sum[4] = {}, peak = 0, mpeak = 0, plough = 0;
    long count = 0;
    int pitch = REV / Z;
    static double pos[6][REV];   // per position: the two forces, axial, torque, the two moments
    memset(pos, 0, sizeof pos);
    // Slices of one group with the same width, angles and radius (every slice of a flat end) give
    // a tooth the same forces in a bin: those are worked once, stamped with the run of such slices.
    static double same[TK_BINS][5];   // x, y, axial, torque, ploughing
    static uint64_t stamp[TK_BINS], run;
    auto alike = [&](int a, int b) {
        return group[a] == group[b] && !memcmp(&db[a], &db[b], sizeof(double)) &&
               !memcmp(&sk[a], &sk[b], sizeof(double)) && !memcmp(&ck[a], &ck[b], sizeof(double)) &&
               !memcmp(&r[a], &r[b], sizeof(double));
    };
    for (int t = 0; t < Z; t++) {
        for (int l = 0; l < n; l++) {
            int base = ((t * pitch - lag[l]) % REV + REV) % REV;   // the bin at position 0
            const uint8_t *on = map->engaged[l];
            double dbl = db[l], skl = sk[l], ckl = ck[l], rl = r[l], lvl = lv[l];
            bool shared = l + 1 < n && alike(l, l + 1), joined = l > 0 && alike(l, l - 1);
            if (shared || joined) {
                if (!joined) run++;
                for (int d = 0; d < TK_BINS; d++) {
                    if (!on[d]) continue;
                    int p = d - base;
                    if (p < 0) p += REV;
                    double *f = same[d];
                    if (stamp[d] != run) {
                        const double *u = g_unit[(group[l] * TK_BINS + d) * Z + t];
                        f[4] = u[3];
                        double Ft = u[0] * dbl, Fr = u[1] * dbl, Fa = u[2] * dbl;
                        double Frp = Fr * skl + Fa * ckl, Fax = Fa * skl + Fr * ckl;
                        f[0] = -Ft * g_cc[d] - Frp * g_sc[d], f[1] = Ft * g_sc[d] - Frp * g_cc[d];
                        f[2] = Fax, f[3] = Ft * rl, stamp[d] = run;
                    }
                    count++, plough += f[4];   // quarters: exact in any order
                    pos[0][p] += f[0], pos[1][p] += f[1], pos[2][p] += f[2], pos[3][p] += f[3];
                    pos[4][p] += f[0] * lvl, pos[5][p] += f[1] * lvl;
                }
                continue;
            }
            for (int d = 0; d < TK_BINS; d++) {
                if (!on[d]) continue;
                int p = d - base;
                if (p < 0) p += REV;
                const double *u = g_unit[(group[l] * TK_BINS + d) * Z + t];
                count++, plough += u[3];   // quarters: exact in any order
                double Ft = u[0] * dbl, Fr = u[1] * dbl, Fa = u[2] * dbl;
                double Frp = Fr * skl + Fa * ckl, Fax = Fa * skl + Fr * ckl;
                double x = -Ft * g_cc[d] - Frp * g_sc[d], y = Ft * g_sc[d] - Frp * g_cc[d];
                pos[0][p] += x, pos[1][p] += y, pos[2][p] += Fax, pos[3][p] += Ft * rl;
                pos[4][p] += x * lvl, pos[5][p] += y * lvl;
            }
        }
    }
    for (int p = 0; p < REV; p++) {
        double fx = pos[0][p], fy = pos[1][p], mx = pos[4][p], my = pos[5][p];
        g_pos[p][0] = fx, g_pos[p][1] = fy;
        sum[0] += fx, sum[1] += fy, sum[2] += pos[2][p], sum[3] += pos[3][p];
        peak = fmax(peak, fx * fx + fy * fy), mpeak = fmax(mpeak, mx * mx + my * my);
    }
    for (int c = 0; c < 4; c++) out[1 + c] = sum[c] / REV;
    out[5] = sqrt(peak), out[6] = sqrt(mpeak);
    out[17] = count > 0 ? plough / count : 0;
    for (int j = 0; j < 9; j++) {
        int m = j < 8 ? j * Z : 1;
        if (j == 8 && tool->flutes <= 1) break;
        double cx = 0, sx = 0, cy = 0, sy = 0;
        for (int p = 0; p < REV; p++) {
            int a = m * p % REV;
            cx += g_pos[p][0] * g_cs[a], sx -= g_pos[p][0] * g_ss[a];
            cy += g_pos[p][1] * g_cs[a], sy -= g_pos[p][1] * g_ss[a];
        }
        out[j < 8 ? 7 + j : 15] = sqrt(cx * cx + sx * sx + cy * cy + sy * sy) * (m > 0 ? 2 : 1) / REV;
    }
    uint8_t one = 1;
    memcpy(&out[0], &one, 1);   // the engaged flag, in the first byte
}
