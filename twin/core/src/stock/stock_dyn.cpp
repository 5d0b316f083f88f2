// Flexibility of the tool at its tip: the tool as a stepped cantilever in its collet plus the
// joint.
#include <cmath>

#include "machine/machine.h"
#include "stock/stock_cut.h"

// The beam: cutting diameter (the neck for the undercut kinds), stick-out, fluted length at the
// tip and where a thicker shank begins.
struct beam {
    double d, Ls, Lf, lR, shank;
};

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
    if (!(Ic > 0 && Ip > 0 && Is > 0 && stock_comp.tool_e_n_mm2 > 0)) return stock_comp.joint_mm_n;
    double e = fmax(b.Ls - ap / 2, 0.1);
    double f = fmax(e - (b.Ls - b.Lf), 0.0), o = fmax(e - (b.Ls - b.lR), f);
    double c = pow(f, 3) / Ic + (pow(o, 3) - pow(f, 3)) / Ip + (pow(e, 3) - pow(o, 3)) / Is;
    return c / (3 * stock_comp.tool_e_n_mm2) + stock_comp.joint_mm_n;
}
