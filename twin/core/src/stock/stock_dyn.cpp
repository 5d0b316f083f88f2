// Flexibility at the tool tip: the tool as a stepped cantilever in its collet, the joint, the
// frame and the feed drives; the tool-tip dynamics the chatter check takes; forced resonance.
#include <cmath>
#include <cstring>

#include "machine/drive.h"
#include "machine/machine.h"
#include "machine/plant.h"
#include "stock/stock_cut.h"

// The beam: cutting diameter (the neck for the undercut kinds), stick-out, fluted length at the
// tip and where a thicker shank begins.
struct beam {
    double d, Ls, Lf, lR, shank;
};

// Takes the beam from the mounted tool. The stick-out is the first spindle part's h1 plus the
// tool's extra length, or 15 mm when the plant lists no parts, and the fluted length never exceeds
// it. A shank counts only when it is thicker than the cutting diameter; the cutting diameter then
// runs up to the reach, capped at the stick-out.
static beam beam_now(void)
{
    const stock_tool_t &t = stock_tool;
    beam b;
    b.d = t.kind >= TOOL_TSLOT && t.neck > 0 ? t.neck : t.diameter;
    b.Ls = plant_cfg.n_spindle_parts > 0 ? plant_cfg.spindle_parts[0].h1 + plant_cfg.tool_extra_mm : 15;
    b.Lf = fmin(b.d * stock_comp.flute_length_d, b.Ls);
    bool shank = t.shank > b.d;
    b.lR = shank ? fmin(t.reach, b.Ls) : b.Ls;
    b.shank = shank ? t.shank : b.d;
    return b;
}

static double second_moment(double dia)
{
    return M_PI * pow(dia, 4) / 64;
}

double tool_compliance(double ap)
{
    beam b = beam_now();
    double Ic = second_moment(stock_comp.flute_core * b.d), Ip = second_moment(b.d), Is = second_moment(b.shank);
    // A section or modulus that is zero, negative or NaN leaves only the joint.
    if (!(Ic > 0 && Ip > 0 && Is > 0 && stock_comp.tool_e_n_mm2 > 0)) return stock_comp.joint_mm_n;
    double e = fmax(b.Ls - ap / 2, 0.1);
    // Deflection at the load point, ap/2 above the tip, of a stepped cantilever: e is the lever to
    // the clamp, and f and o are where the flute core and the plain section end, measured from the
    // load, so each section adds its difference of cubes over its I. With Ls 30, Lf 10, no shank
    // and ap 4: e 28, f 8, o 28.
    double f = fmax(e - (b.Ls - b.Lf), 0.0), o = fmax(e - (b.Ls - b.lR), f);
    double c = pow(f, 3) / Ic + (pow(o, 3) - pow(f, 3)) / Ip + (pow(e, 3) - pow(o, 3)) / Is;
    return c / (3 * stock_comp.tool_e_n_mm2) + stock_comp.joint_mm_n;
}

// L2 carries the drive's own flexibility.
double drive_compliance(int axis)
{
    if (axis < 0 || axis > 2 || drive_cfg.l2) return 0;
    const stock_comp_t &k = stock_comp;
    // Linear in the distance from bk_at between the two calibrated points, with the same slope
    // beyond them: points at 0 and 500 mm with 1e-5 and 3e-5 mm/N give 2e-5 at 250 mm.
    double x = fabs(plant_pos(axis) - k.bk_at[axis]), x0 = k.drive_at[axis][0], x1 = k.drive_at[axis][1];
    double c0 = k.drive[axis][0], c1 = k.drive[axis][1];
    if (!std::isfinite(x)) x = 0;   // no plant position yet: at the bearing
    return x1 - x0 > 1e-9 ? c0 + (c1 - c0) * (x - x0) / (x1 - x0) : c0;
}

void compliance_now(double m[3][3], double ap)
{
    double ct = tool_compliance(ap);
    for (int i = 0; i < 3; i++)
        for (int j = 0; j < 3; j++) m[i][j] = stock_comp.frame[i][j];
    // The tool's compliance goes on the X and Y diagonal only; under L2 an axis with a frame
    // stiffness then loses its portal term.
    m[0][0] += ct, m[1][1] += ct;
    for (int a = 0; a < 3; a++) {
        m[a][a] += drive_compliance(a);
        if (drive_cfg.l2 && drive_cfg.axes[a].frame_k_n_mm > 0) m[a][a] -= stock_comp.portal[a];
    }
}

// Second moment of the section at distance s from the tip.
static double moment_at(const beam &b, double s)
{
    double dia = s <= b.Lf ? stock_comp.flute_core * b.d : s <= b.lR ? b.d : b.shank;
    return second_moment(dia);
}

double beam_unit(double a, double b)
{
    beam bm = beam_now();
    double E = stock_comp.tool_e_n_mm2;
    if (!(E > 0 && bm.d > 0)) return 0;
    // p and q are the two heights' distances from the clamp. The 200-slice midpoint sum of
    // (q-s)(p-s)/I runs up to the nearer one, so a height at or beyond the stick-out gives 0.
    double p = fmax(bm.Ls - a, 0.0), q = fmax(bm.Ls - b, 0.0), F = fmin(p, q), sum = 0;
    const int n = 200;
    for (int k = 0; k < n; k++) {
        double s = (k + 0.5) * F / n;   // from the clamp
        double I = moment_at(bm, bm.Ls - s);
        if (I > 0) sum += (q - s) * (p - s) / I * (F / n);
    }
    return sum / E;
}

double tool_bend_hz(void)
{
    // Kept for the last nine inputs; recomputed only when one of them differs.
    static double key[9], memo;
    static bool have;
    beam b = beam_now();
    const stock_comp_t &k = stock_comp;
    if (!(k.on && b.d > 0 && b.Ls > 0 && k.tool_density > 0 && k.flute_area > 0)) return 0;
    double in[9] = {b.d, b.Ls, b.shank, b.lR, k.flute_core, k.flute_length_d, k.tool_e_n_mm2, k.tool_density, k.flute_area};
    if (have && !memcmp(in, key, sizeof in)) return memo;
    // Rayleigh: the static shape under a unit tip load, integrated from the clamp.
    const int n = 400;
    // Under a unit tip load the moment at distance s from the tip is s. Summing s/EI from the
    // clamp gives each slice's slope and deflection. A fluted slice's mass uses flute_area of the
    // full disc.
    double ds = b.Ls / n, slope = 0, y = 0, ys[n], ms[n];
    for (int e = 0; e < n; e++) {
        double s = b.Ls - (e + 0.5) * ds;   // distance from the tip
        bool fluted = s <= b.Lf;
        double dia = fluted ? b.d : s <= b.lR ? b.d : b.shank;
        double area = fluted ? k.flute_area * M_PI * b.d * b.d / 4 : M_PI * dia * dia / 4;
        double I = moment_at(b, s);
        slope += s / (k.tool_e_n_mm2 * I) * ds;
        y += slope * ds;
        ys[e] = y, ms[e] = k.tool_density * 1e-9 * area * ds;
    }
    double my2 = 0;
    for (int e = 0; e < n; e++) my2 += ms[e] * ys[e] * ys[e];
    // Rayleigh's quotient: the tip deflection under the unit load over the sum of m·y².
    memo = my2 > 0 ? sqrt(1000 * y / my2) / (2 * M_PI) : 0;
    memcpy(key, in, sizeof in);
    have = true;
    return memo;
}

void frf_fill(double rec[FRF_VALUES], double ap)
{
    const stock_comp_t &k = stock_comp;
    const stock_dyn_t &d = stock_dyn;
    rec[0] = k.frame[0][0] + drive_compliance(0);
    rec[1] = k.frame[1][1] + drive_compliance(1);
    rec[2] = d.structure_hz[0], rec[3] = d.structure_hz[1];
    rec[4] = k.joint_mm_n, rec[5] = d.tool_hz;
    rec[6] = d.zeta[0], rec[7] = d.zeta[1];
    // tool_compliance includes the joint, which has its own entry, so the joint is taken out here,
    // never below zero.
    rec[8] = fmax(tool_compliance(ap) - k.joint_mm_n, 0.0);
    rec[9] = tool_bend_hz();
    rec[10] = d.zeta[2];
}

int stock_chatter_frf(double rec[FRF_VALUES], double *rpm_min, double *rpm_max, double ap)
{
    // Returns 0 with the outputs untouched unless both dynamics and compliance are on.
    if (!(stock_dyn.on && stock_comp.on)) return 0;
    frf_fill(rec, ap);
    *rpm_min = stock_dyn.rpm_range[0], *rpm_max = stock_dyn.rpm_range[1];
    return 1;
}

bool resonance_check(stock_cut_t *c, double ref)
{
    c->res_k = 0, c->res_hz = c->res_mode_hz = 0;
    if (!stock_dyn.on) return false;
    double modes[4] = {stock_dyn.structure_hz[0], stock_dyn.structure_hz[1], stock_dyn.tool_hz,
                       stock_comp.on ? tool_bend_hz() : 0};
    double best = -1;
    // Only harmonics 1 to 7 are tried. One under a tenth of ref, under 1 N, or no stronger than a
    // match already found is skipped, so the strongest matching harmonic wins. At a 500 Hz tooth
    // frequency, harmonic 3 (1500 Hz) matches a 1540 Hz mode, which is within 75 Hz.
    for (int k = 1; k < 8; k++) {
        double a = c->amp_n[k], f = k * c->tpf_hz;
        if (a < 0.1 * ref || a < 1 || a <= best) continue;
        for (double m : modes)
            if (m > 0 && fabs(m - f) <= 0.05 * f) {
                best = a, c->res_k = k, c->res_hz = f, c->res_mode_hz = m;
                break;
            }
    }
    return c->res_k != 0;
}
