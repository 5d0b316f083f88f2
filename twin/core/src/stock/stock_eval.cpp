// Evaluation of one cut chunk: engagement, feed per tooth, forces (per tooth or mean), torque and
// power, the chatter check, the force over a tooth period, the stress at the flute root and
// signs of a jammed tool. The results set the spindle's load and the feed drives' outside forces
// and go to the run statistics.
#include <cmath>
#include <complex>
#include <cstring>

#include "machine/drive.h"
#include "machine/hy.h"
#include "sim/cost.h"
#include "sim/hil.h"
#include "sim/sim.h"
#include "sim/trace.h"
#include "stock/stock_cut.h"
#include "stock/tk.h"
#include "stock/wear.h"

// Set when the resonance trace is written; while it stays set, later resonant chunks are only
// counted.
uint8_t stock_resonance_told;
// Replaced only by a side cut deeper than the recorded one.
static stock_wall_t g_wall;
static chatter_job *g_queued;   // this chunk's check, queued for the chatter thread

const stock_wall_t *stock_wall(void) { return &g_wall; }
// Clearing zeroes ap and valid, so the next side cut of any depth is recorded.
void stock_wall_clear(void) { g_wall = stock_wall_t{}; }

// The deepest side cut so far: how far the tool bends away from the wall over the cut's height.
static void wall_note(const stock_cut_t &c, const double dir[2], double across)
{
    // The travel direction's left normal, turned by the blank's angle into machine axes. The
    // structure's compliance along it excludes the tool's own beam, which beam_unit gives per
    // height, but keeps the joint. err[k] is the deflection at each of 11 heights, from the tip up
    // to ap, under the across force applied at ap/2.
    double ang = stock.angle, nu = -dir[1], nv = dir[0];
    double n[2] = {nu * cos(ang) - nv * sin(ang), nu * sin(ang) + nv * cos(ang)};
    double M[3][3], ct = tool_compliance(c.ap) - stock_comp.joint_mm_n;
    compliance_now(M, c.ap);
    double Cn = 0;
    for (int i = 0; i < 2; i++)
        for (int j = 0; j < 2; j++) Cn += n[i] * (M[i][j] - (i == j ? ct : 0)) * n[j];
    g_wall.ap = c.ap, g_wall.force_n = across, g_wall.valid = 1;
    for (int k = 0; k <= 10; k++) {
        g_wall.z[k] = k * c.ap / 10;
        g_wall.err[k] = (beam_unit(g_wall.z[k], c.ap / 2) + Cn) * fabs(across);
    }
}

// The force over one tooth period from the mean-force coefficients: harmonics 0 to 7 and the
// peak, averaged over the helix lag.
static void tooth_signal(stock_cut_t &c, double ap, bool scaled)
{
    // Samples one tooth period at 128 angles and adds each tooth lying inside [phi_in, phi_out].
    // The chip is fz·sin(phi), the edge force is linear in it, and the shear factors scale it when
    // scaled is set. This needs at least one flute.
    const stock_mat_t &m = stock_mat;
    const int S = 128;
    int N = stock_tool.flutes;
    double period = 2 * M_PI / N, fx[S], fy[S];
    for (int s = 0; s < S; s++) {
        fx[s] = fy[s] = 0;
        for (int j = 0; j < N; j++) {
            double phi = fmod(s * period / S + j * period, 2 * M_PI);
            if (phi < c.phi_in || phi > c.phi_out) continue;
            double h = c.fz * sin(phi), k[3] = {1, 1, 1};
            if (scaled) stock_shear_scale(&m, k, h, c.vc);
            double Ft = (m.ktc * k[0] * h + m.kte) * ap, Fr = (m.krc * k[1] * h + m.kre) * ap;
            fx[s] += -Ft * cos(phi) - Fr * sin(phi);
            fy[s] += Ft * sin(phi) - Fr * cos(phi);
        }
    }
    const stock_tool_t &t = stock_tool;
    // The helix lag in radians over the depth: tan(helix)·ap/R, for kinds up to TOOL_BULL only.
    double psi = t.kind <= TOOL_BULL && t.radius > 0 ? tan(stock_defaults.helix_deg * M_PI / 180) * ap / t.radius : 0;
    for (int k = 0; k < 8; k++) {
        std::complex<double> X = 0, Y = 0;
        for (int s = 0; s < S; s++) {
            std::complex<double> w = std::polar(1.0, -2 * M_PI * k * s / S);
            X += fx[s] * w, Y += fy[s] * w;
        }
        // Magnitude of the joint X and Y harmonic, doubled for k above 0 to give a one-sided
        // amplitude. The helix spread damps it by sinc(k·N·psi/2): with k 1, N 4 and psi 0.3, x is
        // 0.6 and the factor is about 0.94.
        double a = sqrt(std::norm(X) + std::norm(Y)) / S * (k ? 2 : 1);
        if (k && psi > 0) {
            double x = k * N * psi / 2;
            a *= fabs(sin(x) / x);
        }
        c.amp_n[k] = a;
    }
    // The peak is taken from a moving average over the samples the helix lag spans. With N 4 and
    // psi 0.3 that is (int)(0.3·128·4/2π) = 24 samples; the window is at least one sample.
    int win = (int)(psi * S * N / (2 * M_PI));
    double peak = 0;
    for (int s = 0; s < S; s++) {
        double ax = 0, ay = 0;
        int w = win >= 1 ? win : 1;
        for (int q = 0; q < w; q++) ax += fx[(s + q) % S], ay += fy[(s + q) % S];
        peak = fmax(peak, hypot(ax / w, ay / w));
    }
    c.peak_n = peak;
}

// ---- the per-tooth kernel ------------------------------------------------------------------------

static tk_tool_t g_kin;
static tk_eng_t g_map;
static struct {
    bool have;
    stock_mat_t mat;
    double vc;
} g_table;   // the material and speed the size-effect table was made for

// Refreshes the kernel's tool and material each chunk. The V tool's full angle in degrees becomes
// a half angle in radians, and the runout is half the TIR. The size-effect table exists only with
// variation on, an oblique material and no kc11; otherwise it is dropped.
static void kernel_input(double vc)
{
    const stock_tool_t &t = stock_tool;
    const stock_mat_t &m = stock_mat;
    tk_tool_t &k = g_kin;
    k.kind = (int32_t)t.kind;
    k.radius = t.radius, k.corner = t.corner, k.half_angle = t.kind == TOOL_V ? t.angle * M_PI / 360 : 0;
    k.flutes = t.flutes;
    k.helix = t.kind == TOOL_V ? 0 : stock_defaults.helix_deg * M_PI / 180;
    k.lever = stock_comp.flute_length_d * t.diameter;
    k.runout = stock_tool_tir_mm(&t) / 2, k.runout_phase = stock_tool_phase();
    k.h_min = stock_kern.h_min_ratio * stock_kern.edge_mm;
    k.ktc = m.ktc, k.krc = m.krc, k.kac = m.kac, k.kte = m.kte, k.kre = m.kre, k.kae = m.kae;
    k.kc11 = m.kc11, k.mc = m.mc;
    if (!(stock_defaults.variation && m.oblique && m.kc11 <= 0)) {
        k.points = 0, g_table.have = false;
        return;
    }
    // The table is rebuilt only when the material's bytes differ or the speed has moved by more
    // than 0.1 %.
    if (g_table.have && !memcmp(&g_table.mat, &m, sizeof m) && fabs(vc - g_table.vc) <= 0.001 * g_table.vc) return;
    k.points = TK_POINTS;
    for (int i = 0; i < TK_POINTS; i++) {
        // Log-spaced chip thicknesses from 0.0001, each step ten to the 3.5/23; i = 23 reaches
        // about 0.316.
        k.h[i] = 0.0001 * pow(10, 3.5 * i / 23);
        stock_shear_scale(&m, k.factor[i], k.h[i], vc);
    }
    g_table.have = true, g_table.mat = m, g_table.vc = vc;
}

// The run's axial depth: the deepest tenth of its contact left out.
static double run_depth(const kern_rec *recs, int n, int run, bool inner)
{
    // Drops the deepest tenth of the contact. The run's records are binned into 64 bins by depth b
    // over the deepest, each weighted by its contact b - a, and a running sum is taken until it
    // reaches 90 %. The answer is the deepest record at or below that bin's upper edge. With bmax
    // 3, a 0.05 spike at 3 and 0.9 of contact at b 1, bin 21 crosses 90 %, the edge is 1.03 and ap
    // is 1. Edge records are left out when inner is set.
    double bmax = 0, sum = 0, bins[64] = {};
    for (int k = 0; k < n; k++)
        if (recs[k].run == run && !(inner && recs[k].edge)) bmax = fmax(bmax, recs[k].b), sum += recs[k].b - recs[k].a;
    if (!(bmax > 0)) return 0;
    for (int k = 0; k < n; k++)
        if (recs[k].run == run && !(inner && recs[k].edge)) bins[(int)(recs[k].b / bmax * 63.999)] += recs[k].b - recs[k].a;
    double depth = bmax + 1e-9, run_sum = 0;
    for (int k = 1; k <= 64; k++) {
        run_sum += bins[k - 1];
        if (run_sum >= 0.9 * sum) {
            depth = bmax * k / 64 + 1e-9;
            break;
        }
    }
    double ap = 0;
    for (int k = 0; k < n; k++)
        if (recs[k].run == run && !(inner && recs[k].edge) && recs[k].b <= depth) ap = fmax(ap, recs[k].b);
    return ap;
}

// What the per-tooth kernel gave over the chunk's runs, in the chunk's travel frame.
struct tooth_sum {
    double f[3], torque, peak, moment, hmax, plough, rev, amp[8];
};

// One kernel call per run. A run with any non-edge record ignores its edge records for the depth,
// and the cells are clipped to that depth. Each run's along and across force, with across reversed
// under ccw, is turned into blank axes by the run's own direction and weighted by its length. The
// mean is projected back onto the chunk's direction. Peaks, moment and largest chip are maxima
// over the runs, and the revolution and harmonics come from the longest run. False when no run
// gave force, so the caller falls back to mean forces.
static bool tooth_forces(tooth_sum *o, double fz, bool ccw, const double dir[2])
{
    int nruns, nrec;
    const kern_run *runs = kernel_runs(&nruns);
    const kern_rec *recs = kernel_records(&nrec);
    double W = 0, u = 0, v = 0, longest = -1, half = stock.cell / 2;
    *o = tooth_sum{};
    for (int g = 0; g < nruns; g++) {
        bool inner = false;
        for (int k = 0; k < nrec && !inner; k++) inner = recs[k].run == g && !recs[k].edge;
        double ap = run_depth(recs, nrec, g, inner);
        if (!(ap > 0)) continue;
        tk_eng_begin(&g_map, ap);
        for (int k = 0; k < nrec; k++)
            if (recs[k].run == g && fmin(recs[k].b, ap) > recs[k].a)
                tk_eng_cell(&g_map, &g_kin, recs[k].lat, half, recs[k].a, fmin(recs[k].b, ap));
        tk_eng_end(&g_map);
        double r[TK_OUT];
        tk_forces(&g_kin, &g_map, r, fz);
        if (r[0] == 0) continue;
        double w = fmax(runs[g].len, 1e-9), du = runs[g].dir[0], dv = runs[g].dir[1];
        double along = r[1], across = ccw ? -r[2] : r[2];
        W += w;
        u += (along * du - across * dv) * w, v += (along * dv + across * du) * w;
        o->f[2] += r[3] * w, o->torque += r[4] * w, o->plough += r[17] * w;
        o->peak = fmax(o->peak, r[5]), o->moment = fmax(o->moment, r[6]), o->hmax = fmax(o->hmax, r[16]);
        if (runs[g].len > longest) {
            longest = runs[g].len, o->rev = r[15];
            for (int k = 0; k < 8; k++) o->amp[k] = r[7 + k];
        }
    }
    if (!(W > 0)) return false;
    u /= W, v /= W;
    o->f[0] = u * dir[0] + v * dir[1], o->f[1] = -u * dir[1] + v * dir[0];
    o->f[2] /= W, o->torque /= W, o->plough /= W;
    return true;
}

// ---- the chatter check's input ------------------------------------------------------------------------

// The speed the controller commands: from the spindle drive when a recorded log drives the machine.
static double commanded_rpm(void)
{
    // Replay takes the spindle drive's set speed; otherwise the hook's, or 0 when there is no hook
    // or it fails.
    if (hil_replaying()) return hy_set_rpm();
    double speed;
    bool ccw;
    return stock_hook.spindle && stock_hook.spindle(&speed, &ccw) ? speed : 0;
}

static void chatter_input(chatter_in_t *j, stock_cut_t &c, const double dir[2])
{
    const stock_mat_t &m = stock_mat;
    frf_fill(j->frf, c.ap);
    c.ktc_eff = m.ktc;
    j->kt = m.ktc, j->kr = m.ktc > 0 ? m.krc / m.ktc : 0;
    double eng = c.phi_out - c.phi_in;
    if (stock_defaults.variation && m.oblique && eng > 1e-9) {
        double edge = stock_kern.edge_mm > 0 ? stock_kern.edge_mm : 0.005;
        // The mean chip over the engagement arc, fz·(cos phi_in - cos phi_out)/eng, is never below
        // the edge radius, 0.005 when none is set.
        double h = fmax((cos(c.phi_in) - cos(c.phi_out)) * c.fz / eng, edge), k[3];
        stock_shear_scale(&m, k, h, c.vc);
        c.ktc_eff = m.ktc * k[0];
        // For 1800 N/mm²: ln 7.4955 × 50 rounds to 375, and exp(7.5) gives about 1808.
        j->kt = exp(round(50 * log(c.ktc_eff)) / 50);   // 2 % steps, so that equal cuts meet in the caches
        j->kr = round(1000 * m.krc * k[1] / j->kt) / 1000;
    }
    double ang = stock.angle;
    j->rpm = c.rpm, j->phi_in = c.phi_in, j->phi_out = c.phi_out;
    // The travel direction is turned by the blank's angle into machine axes, as the tool-tip
    // dynamics are.
    j->dir[0] = dir[0] * cos(ang) - dir[1] * sin(ang), j->dir[1] = dir[0] * sin(ang) + dir[1] * cos(ang);
    j->ap = c.ap, j->ae = c.ae, j->fz = c.fz;
    j->cmd_rpm = commanded_rpm();
    j->t = (double)sim.now / SIM_HZ;
    j->rpm_range[0] = stock_dyn.rpm_range[0], j->rpm_range[1] = stock_dyn.rpm_range[1];
    j->flutes = stock_tool.flutes;
}

static void report_stress(stock_cut_t &c, double moment)
{
    const stock_tool_t &t = stock_tool;
    double dc = stock_strength.core_d * t.diameter;
    // Bending stress at the core diameter, 32M/(π·dc³). The largest is kept together with its cut.
    // Each overload is counted, but only the first is traced.
    c.root_mpa = dc > 0 ? 32 * moment / (M_PI * dc * dc * dc) : 0;
    if (c.root_mpa > stock.max_root_mpa) stock.max_root_mpa = c.root_mpa, stock.at_max_stress = c;
    double limit = stock_strength.allowable * stock_strength.trs_mpa;
    if (c.root_mpa > limit) {
        if (stock.tool_overloads++ == 0)
            trace_event("tool overload: %s at %.0f MPa in bending at the flute root, over the %.0f MPa it takes (%.0f %% "
                        "of carbide's %.0f MPa): at risk of breaking - %.4f mm per tooth, ap %.2f, %.1f N at the tool "
                        "(line %u:%d)",
                        t.label, c.root_mpa, limit, stock_strength.allowable * 100, stock_strength.trs_mpa, c.fz, c.ap,
                        c.peak_n, c.line >> 21, (int)(c.line & 0x1FFFFF));
    }
}

void stock_eval(const eval_in *in)
{
    stock_cut_t &c = stock.last_cut;
    const stock_tool_t &t = stock_tool;
    const stock_mat_t &m = stock_mat;
    // Cleared first, so a chunk that queues no check passes its lines to no job at the end.
    g_queued = nullptr;
    chatter_awaited_clear();
    double R = t.radius, cell = stock.cell;
    // Reset, so every field a branch below does not set stays zero.
    c = stock_cut_t{};
    c.t = (double)in->last / SIM_HZ;
    c.line = in->tag;
    c.mrr = in->dt > 0 ? in->V / in->dt : 0;
    // The band holds cell centres, so one cell is added to its width, which is capped at the
    // diameter; an empty band leaves ae 0.
    if (in->band[1] >= in->band[0]) c.ae = fmin(in->band[1] - in->band[0] + cell, 2 * R);
    c.ap = in->ap;
    // A deep or wide note that the removed volume cannot account for gives way to the volume's.
    if (in->len > 2 * cell && c.ae > 0) {
        // With 20 mm³ over 10 mm at ae 2, ap_v is 1, and a noted ap of 2 (over 1.5) becomes 1.
        // Otherwise ae is checked the same way against the noted depth.
        double ap_v = in->vol / (in->len * c.ae);
        if (c.ap > 1.5 * ap_v) {
            c.ap = ap_v;
        } else if (c.ap > 0) {
            double ae_v = in->vol / (in->len * c.ap);
            if (c.ae > 1.5 * ae_v) c.ae = ae_v;
        }
    }
    c.feed = in->dt > 0 ? in->path / in->dt : 0;
    c.rpm = spindle_rpm();
    c.vc = M_PI * t.diameter * c.rpm / 1000;
    bool ccw = spindle_ccw();
    // Below 100 rpm no forces are made. The volume cut with the spindle standing accumulates, and
    // a trace is written for the first such cut or whenever the total was zero.
    if (c.rpm < 100) {
        if (stock.stopped_cuts++ == 0 || stock.stopped_spindle_mm3 == 0)
            trace_event("cut with the spindle standing %.3f mm3 at %.3f %.3f %.3f", in->V, in->P[0], in->P[1], in->P[2]);
        stock.stopped_spindle_mm3 += in->V;
    } else {
        double w = c.rpm * 2 * M_PI / 60;
        const double *a = in->pts[0], *b = in->pts[in->n - 1];
        double chord = hypot(b[0] - a[0], b[1] - a[1]);
        int N = t.flutes > 0 ? t.flutes : 1;
        // A plunge has a chord under two cells with more depth change than chord. Power is the
        // removal rate times the plunge energy, and the axial force is power over feed.
        if (chord < 2 * cell && fabs(b[2] - a[2]) > chord) {
            c.milling = 'p', c.phi_in = 0, c.phi_out = M_PI, c.ktc_eff = m.ktc;
            c.power = c.mrr * m.plunge;
            c.torque = c.power / w;
            c.edge_peak = c.fz_axial = c.feed > 1e-9 ? c.power / c.feed : 0;
            c.fz = c.h_max = c.feed * 60 / (N * c.rpm);
            wear_note(&m.life, in->dt, M_PI, c.vc);
        } else {
            // mm per tooth from mm/s: 10 mm/s at 3000 rpm with 2 flutes gives 600/6000 = 0.1.
            c.fz = c.feed * 60 / (N * c.rpm);
            // The band is widened by half a cell on each side and mirrored under ccw, so that left
            // and right keep their sense relative to the rotation.
            double lo = in->band[0] - cell / 2, hi = in->band[1] + cell / 2;
            if (ccw) {
                double l = lo;
                lo = -hi, hi = -l;
            }
            bool left = hi >= R - cell, right = lo <= cell - R;
            // A band touching neither side on a path shorter than R/2 is given the side its centre
            // leans to.
            if (!left && !right && in->path < R / 2) left = lo + hi > 0, right = !left;
            // Engagement angle from ae: R 5 and ae 2.5 give acos(0.5), that is π/3.
            double kap = R > 0 ? acos(fmin(fmax(1 - c.ae / R, -1.0), 1.0)) : 0;
            if (c.ae >= 2 * R - cell || (left && right))
                c.milling = 's', c.phi_in = 0, c.phi_out = M_PI;
            else if (left)
                c.milling = 'u', c.phi_in = 0, c.phi_out = kap;
            else if (right)
                c.milling = 'd', c.phi_in = M_PI - kap, c.phi_out = M_PI;
            else
                c.milling = 'r', c.phi_in = acos(fmin(hi / R, 1.0)), c.phi_out = acos(fmax(lo / R, -1.0));
            // A ball's effective diameter at depth ap is 2·sqrt((2R-ap)·ap): R 3 and ap 1 give
            // about 4.47.
            double deff = t.kind == TOOL_BALL && c.ap > 0 && c.ap < R ? 2 * sqrt((2 * R - c.ap) * c.ap) : t.diameter;
            wear_note(&m.life, in->dt, c.phi_out - c.phi_in, M_PI * deff * c.rpm / 1000);
            double kappa = ccw ? -in->kappa : in->kappa, eng = c.phi_out - c.phi_in;
            if (fabs(kappa) > 1e-6) {
                double cbar = eng > 1e-9 ? (sin(c.phi_out) - sin(c.phi_in)) / eng : cos(c.phi_in);
                double rho = t.kind == TOOL_BALL ? R : t.kind == TOOL_BULL ? t.corner : 0;
                double Rc = rho > 0 && c.ap > 0 && c.ap < rho ? sqrt((2 * rho - c.ap) * c.ap) + R - rho : R;
                // The feed scales by 1 - Rc·κ·c̄, held between 0.001 and 10. c̄ is the mean of
                // cos(phi) over the arc, and Rc is the contact radius at the depth for a ball or
                // bull nose.
                double factor = fmin(fmax(1 - Rc * kappa * cbar, 0.001), 10);
                // The factor stands for the wider bite of a concave wall, which the band already
                // shows when the tool nearly fills the arc (a bore's wall lap): raised beyond the
                // feed the removed volume accounts for, it made chips the material never gave.
                // The depth is the deepest contact the forces will see, not only the depth noted.
                double deep = c.ap;
                int nrec = 0;
                const kern_rec *recs = stock_kern.tooth ? kernel_records(&nrec) : nullptr;
                for (int k = 0; k < nrec; k++) deep = fmax(deep, (double)recs[k].b);
                if (factor > 1 && in->len > 1e-9 && deep > 0 && c.ae > 0)
                    factor = fmin(factor, fmax(1.0, in->vol / (in->len * deep * c.ae)));
                c.fz *= factor;
            }
            // The previous cost state is saved here and restored before the jam check.
            uint8_t was = cost_enter(5);
            double f[6];
            tooth_sum ts = {};
            // The per-tooth kernel is used only when enabled and for kinds up to TOOL_V;
            // kernel_input runs just before it. When the kernel gives no force, mean forces are
            // used, with their lateral sign reversed under ccw.
            bool tooth = stock_kern.tooth && t.kind <= TOOL_V && (kernel_input(c.vc), tooth_forces(&ts, c.fz, ccw, in->dir));
            if (tooth) {
                f[0] = ts.f[0], f[1] = ts.f[1], f[2] = ts.f[2], f[3] = ts.torque, f[4] = ts.peak, f[5] = ts.hmax;
                c.tooth = 1, c.plough = ts.plough, c.rev_n = ts.rev;
            } else {
                mean_forces(f, c.ap, c.fz, c.phi_in, c.phi_out, c.vc);
                if (ccw) f[1] = -f[1];
            }
            c.edge_peak = f[4], c.h_max = f[5], c.fz_axial = f[2];
            double ang = stock.angle, du = in->dir[0], dv = in->dir[1];
            double u = f[0] * du - f[1] * dv, v = f[0] * dv + f[1] * du;   // travel frame to the blank's
            // Blank axes to machine axes by the blank's angle.
            c.fx = u * cos(ang) - v * sin(ang), c.fy = u * sin(ang) + v * cos(ang);
            // N mm to N m; power is ω·torque in W.
            c.torque = f[3] / 1000, c.power = w * c.torque;
            c.ktc_eff = m.ktc;
            chatter_job *queued = nullptr;
            bool checked = false;
            // A check runs only with dynamics and compliance on and a positive depth. A returned
            // job means it was queued; a null one means it was checked in line, and that check is
            // told once the record is complete.
            if (stock_dyn.on && stock_comp.on && c.ap > 0) {
                cost_set(6);
                chatter_in_t job = {};
                chatter_input(&job, c, in->dir);
                queued = chatter_check(&job, &c);
                checked = !queued;
                cost_set(5);
            }
            // Only for cuts narrower than a slot, and only when deeper than the wall already
            // recorded.
            if (c.ae < 2 * R - cell && stock_comp.on && c.ap > g_wall.ap) wall_note(c, in->dir, f[1]);
            // 12000 rpm with 3 flutes gives 600 Hz.
            c.tpf_hz = c.rpm * N / 60;
            if (tooth) {
                for (int k = 0; k < 8; k++) c.amp_n[k] = ts.amp[k];
                c.peak_n = ts.peak;
            } else {
                tooth_signal(c, c.ap, stock_defaults.variation && m.oblique);
            }
            double ref = 0;
            // The reference is the strongest harmonic from 1 to 7; the mean force is left out.
            for (int k = 1; k < 8; k++) ref = fmax(ref, c.amp_n[k]);
            if (stock_dyn.on && resonance_check(&c, ref)) {
                stock.resonance_chunks++;
                if (!stock_resonance_told) {
                    stock_resonance_told = 1;
                    trace_event("forced vibration at resonance with %s: harmonic %d of the tooth frequency (%.0f Hz, "
                                "%.1f N) within 5 %% of the mode at %.0f Hz (line %u:%d)",
                                t.label, c.res_k, c.res_hz, c.amp_n[c.res_k], c.res_mode_hz, c.line >> 21,
                                (int)(c.line & 0x1FFFFF));
                }
            }
            cost_set(4);
            // Kinds up to TOOL_BULL only. Without the kernel's moment, the peak force acts on a
            // lever of the flute length less half the depth, at least a tenth of the diameter.
            if (t.kind <= TOOL_BULL && t.diameter > 0)
                report_stress(c, tooth ? ts.moment
                                       : c.peak_n * fmax(0.1 * t.diameter,
                                                         stock_comp.flute_length_d * t.diameter - c.ap / 2));
            if (queued) {
                // The queued job gets a copy of the finished record, for its report when
                // collected.
                queued->cut = c, queued->report = 1;
                snprintf(queued->label, sizeof queued->label, "%s", t.label);
            } else if (checked) {
                chatter_told(&c, t.label, stock_tool_gen());
            }
            cost_set(was);
            g_queued = queued;
            // A tooth feed over a tenth of the diameter counts as a jam: the first one is traced,
            // and torque is capped at 3 N m with the power to match.
            if (c.fz > 0.1 * t.diameter) {
                if (stock.jams++ == 0)
                    trace_event("cut jam: %.0f rpm, %.3f mm per tooth at %.3f %.3f %.3f", c.rpm, c.fz, in->P[0], in->P[1],
                                in->P[2]);
                if (c.torque > 3) c.torque = 3, c.power = 3 * w;
            }
        }
    }
    c.kc = c.mrr > 0 ? c.power / c.mrr : 0;
    // The force is the larger of the lateral resultant and the edge peak; it also sets the
    // deflection.
    double F = fmax(hypot(c.fx, c.fy), c.edge_peak);
    c.deflection = stock_comp.on ? F * tool_compliance(c.ap) : 0;
    stock.max_ap = fmax(stock.max_ap, c.ap);
    stock.max_ae = fmax(stock.max_ae, c.ae);
    if (c.mrr > stock.max_mrr) stock.peak_cut = c, stock.max_mrr = c.mrr;
    stock.max_force = fmax(stock.max_force, F);
    stock.max_torque = fmax(stock.max_torque, c.torque);
    stock.max_power = fmax(stock.max_power, c.power);
    stock.max_fz = fmax(stock.max_fz, c.fz);
    // These outputs are set for every chunk, including a standing spindle's, whose values stay
    // zero.
    hy_set_load(c.torque);
    drive_set_force(0, c.fx);
    drive_set_force(1, c.fy);
    drive_set_force(2, c.fz_axial);
    if (stock_hook.chunk_stats)
        stock_hook.chunk_stats(in->tags, in->mm3, in->mm, in->nlines, &c, in->rapid, c.rpm < 100, chatter_pending());
    // Passed last, after the statistics hook has seen that a check is pending.
    if (g_queued) chatter_job_lines(g_queued, in->tags, in->mm3, in->nlines);
}
