// Part heat: the workpiece as one lumped heat capacity, warmed by a share of the cutting power
// and cooled through its fixture to the machine. Its rise, with the frame's, makes the part
// expand, so a part cut warm comes out undersized when it cools.
#include <cmath>
#include <cstring>

#include "machine/geom.h"
#include "stock/stock_cut.h"

static double g_t;        // the part's temperature rise (K)
static double g_offset;   // imposed by a script (K)
static const char *g_fixture;

void stock_heat_fixture(const char *kind) { g_fixture = kind; }

// A part on tape or held by nothing loses its heat slowly; a vise or clamps draw it off.
static double conductance(void)
{
    const char *kind = g_fixture;
    if (!kind) {
        const setup_spec_t *s = setup_current();
        kind = s ? setup_fixture_name(s->fixture) : nullptr;
    }
    bool poor = kind && (!strcmp(kind, "none") || !strcmp(kind, "tape"));
    return poor ? stock_part_th.g_poor_w_k : stock_part_th.g_good_w_k;
}

// Heat capacity (J/K) and conductance (W/K); false when the model does not apply.
static bool part_cg(double *cp, double *g)
{
    if (!stock.active || !(stock_mat.cp_j_kg_k > 0) || !(stock_mat.density > 0)) return false;
    double left = fmax(stock.volume_mm3 - stock.removed_mm3, 1);
    *cp = stock_mat.density * 1e-6 * left * stock_mat.cp_j_kg_k;
    *g = conductance();
    return *cp > 0 && *g > 0;
}

double stock_heat_step(double dt)
{
    double cp, g;
    if (!part_cg(&cp, &g)) return 1;
    double tss = stock.cutting ? stock_part_th.heat_share * fmax(stock.last_cut.power, 0) / g : 0;
    double k = geom_texp(-dt * g / cp);
    g_t = (g_t - tss) * k + tss;
    return k;
}

void stock_part_cool(double t)
{
    double cp, g;
    if (t > 0 && part_cg(&cp, &g)) g_t *= geom_texp(-t * g / cp);
}

bool stock_part_dt(double *dt)
{
    *dt = 0;
    if (!geom_on()) return false;
    *dt = geom_frame_dt() + g_t + g_offset;
    return true;
}

void stock_set_part_dt(double offset)
{
    stock_flush();
    g_offset = offset;
}

void stock_part_thermal(double *t, double *offset)
{
    *t = g_t;
    *offset = g_offset;
}

void stock_set_part_thermal(double t, double offset)
{
    stock_flush();
    g_t = t, g_offset = offset;
}
