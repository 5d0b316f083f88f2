// The lobe diagram: the cut's parameters from the workpiece's last chatter check or a default
// slot, the speed axis around the spindle's range, the curve and the time-domain points under the
// chatter lock (the background check shares the lobe tables).
#include "ui/ui_lobes.h"

#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "board/ctl.h"
#include "foundation/json.h"
#include "stock/chatter.h"
#include "stock/stock.h"
#include "stock/stock_cut.h"
#include "ui/ws.h"

namespace {

// Holds what cut_for gathers for one diagram: the modal model, the engagement angles pst to pex,
// the force coefficients (Kr as a ratio to Kt), the force direction and the model's speed range lo
// to hi, which ui_lobes uses to place the speed axis.
struct lobe_cut {
    chatter_model_t model;
    double pst, pex, Kt, Kr, dir[2], lo, hi;
};

// The last cut's dynamics, or the default slot's; false when the stock has none.
bool cut_for(bridge_lobes_t *lb, lobe_cut *c)
{
    // The dynamics record is read as one flat run of 24 doubles, indexed through v below.
    double d[12][2];
    if (stock_last_dynamics(d)) {
        const double *v = &d[0][0];
        memcpy(&c->model, v, sizeof c->model);
        c->pst = v[11], c->pex = v[12], c->Kt = v[13], c->Kr = v[14], c->dir[0] = v[15], c->dir[1] = v[16];
        lb->ap = v[17], lb->ae = v[18], lb->rpm_now = v[19], lb->margin = v[20], lb->best_rpm = v[21];
        c->lo = v[22], c->hi = v[23];
        lb->from_cut = 1;
        return true;
    }
    // With no recorded cut, the default is a full slot: engagement from 0 to pi and a radial depth
    // equal to the tool's diameter.
    c->pst = 0, c->pex = M_PI;
    // Kr becomes the ratio krc/ktc, and 0 when ktc is not positive, so the division is never by
    // zero.
    c->Kt = stock_mat.ktc, c->Kr = stock_mat.ktc > 0 ? stock_mat.krc / stock_mat.ktc : 0;
    c->dir[0] = 1, c->dir[1] = 0;
    lb->ae = stock_tool.diameter, lb->ap = 1;
    double speed;
    bool ccw;
    // The current spindle speed when it turns, else 18000 as the operating point.
    lb->rpm_now = ctl_spindle(&speed, &ccw) && speed > 0 ? speed : 18000;
    double rec[FRF_VALUES];
    static_assert(sizeof rec == sizeof c->model, "the dynamics record is the modal model");
    // On failure, ae, ap and rpm_now have already been written to lb; ui_lobes clears the record
    // again.
    if (!stock_chatter_frf(rec, &c->lo, &c->hi, lb->ap)) return false;
    memcpy(&c->model, rec, sizeof rec);
    return true;
}

// A non-finite limit is drawn as 1000; finite values are clamped to float's range so the cast can
// never give infinity.
float depth_of(double d) { return std::isfinite(d) ? (float)fmin(fmax(d, -FLT_MAX), FLT_MAX) : 1000.0f; }

void put_num(jb_buf *b, const char *format, double v)
{
    // JSON has no NaN or infinity, so those go out as null.
    if (std::isfinite(v)) jb_putf(b, format, v);
    else jb_puts(b, "null");
}

}   // namespace

void ui_lobes(bridge_lobes_t *lb)
{
    *lb = bridge_lobes_t{};
    stock_chatter_sync();
    lobe_cut c;
    // Cleared a second time because a failing cut_for may have written fields into lb.
    if (!cut_for(lb, &c)) {
        *lb = bridge_lobes_t{};
        return;
    }
    snprintf(lb->tool, sizeof lb->tool, "%s", stock_tool.spec);
    snprintf(lb->material, sizeof lb->material, "%s", stock_mat.key);

    double low = c.lo, high = c.hi, end;
    // The negated test also sends a NaN lower bound to the default range.
    if (!(low > 0)) {
        low = 6000, lb->rpm0 = 4000;
    } else {
        // Starts the axis 2000 below the range, rounded down to a hundred, and never below 1000;
        // for lo 8000 this gives rpm0 6000, for lo 2500 it gives 1000.
        lb->rpm0 = trunc(fmax(low - 2000, 1000) / 100) * 100;
    }
    if (!(high > low)) high = 24000, end = 26000;
    else end = fmin(high + 2000, 30000);
    lb->rpm_range[0] = low, lb->rpm_range[1] = high;
    lb->step = 100;
    // The point count at 100 steps from rpm0 to end, capped at the 400 slots; for lo 8000 and hi
    // 20000, end is 22000 and n is 161, while the default range 4000 to 26000 gives 221.
    double n = floor((end - lb->rpm0) / 100) + 1;
    lb->n_zoa = n >= 1 ? (int)fmin(n, 400) : 0;

    int N = stock_tool.flutes;
    // The lock is held across both the curve and the thirteen points and released only after the
    // last one.
    stock_chatter_lock(true);
    double zoa[400];
    if (lb->n_zoa) chatter_zoa_curve(&c.model, N, c.dir, lb->n_zoa, zoa, c.pst, c.pex, c.Kt, c.Kr, lb->rpm0, 100);
    for (int i = 0; i < lb->n_zoa; i++) lb->zoa[i] = depth_of(zoa[i]);
    lb->n_td = 13;
    for (int i = 0; i < 13; i++) {
        // Thirteen evenly spaced speeds across the range, ends included; for 6000 to 24000 they
        // step by 1500.
        double rpm = low + (high - low) * i / 12;
        lb->td_rpm[i] = (float)fmin(fmax(rpm, -FLT_MAX), FLT_MAX);
        lb->td_ap[i] = depth_of(chatter_td_limit(&c.model, N, c.dir, rpm, c.pst, c.pex, c.Kt, c.Kr));
    }
    stock_chatter_lock(false);
}

char *ui_lobes_json(const bridge_lobes_t *lb, size_t *len)
{
    *len = 0;
    // An empty record yields no message, and *len stays 0.
    if (lb->n_zoa <= 0) return nullptr;
    jb_buf b = {};
    jb_putf(&b, "{\"type\":\"lobes\",\"from_cut\":%d,\"tool\":", lb->from_cut);
    jb_strn(&b, lb->tool, strnlen(lb->tool, sizeof lb->tool));
    jb_puts(&b, ",\"material\":");
    jb_strn(&b, lb->material, strnlen(lb->material, sizeof lb->material));
    const char *keys[5] = {",\"ae\":", ",\"ap\":", ",\"rpm_now\":", ",\"margin\":", ",\"best_rpm\":"};
    const char *formats[5] = {"%.3f", "%.3f", "%.0f", "%.3f", "%.0f"};
    const double values[5] = {lb->ae, lb->ap, lb->rpm_now, lb->margin, lb->best_rpm};
    for (int k = 0; k < 5; k++) {
        jb_puts(&b, keys[k]);
        put_num(&b, formats[k], values[k]);
    }
    jb_puts(&b, ",\"rpm_range\":[");
    put_num(&b, "%.0f", lb->rpm_range[0]);
    jb_puts(&b, ",");
    put_num(&b, "%.0f", lb->rpm_range[1]);
    jb_puts(&b, "],\"rpm0\":");
    put_num(&b, "%.0f", lb->rpm0);
    jb_puts(&b, ",\"step\":");
    put_num(&b, "%.0f", lb->step);
    jb_puts(&b, ",\"zoa\":[");
    // The counts are clamped to the record's array sizes, so a damaged record cannot make the
    // writer read past them.
    int nz = lb->n_zoa < 400 ? lb->n_zoa : 400, nt = lb->n_td < 32 ? (lb->n_td > 0 ? lb->n_td : 0) : 32;
    for (int i = 0; i < nz; i++) {
        if (i) jb_puts(&b, ",");
        put_num(&b, "%.4f", lb->zoa[i]);
    }
    jb_puts(&b, "],\"td\":[");
    for (int i = 0; i < nt; i++) {
        jb_puts(&b, i ? ",[" : "[");
        put_num(&b, "%.0f", lb->td_rpm[i]);
        jb_puts(&b, ",");
        put_num(&b, "%.4f", lb->td_ap[i]);
        jb_puts(&b, "]");
    }
    jb_puts(&b, "]}");
    *len = b.len;
    return jb_take(&b);
}

void ui_lobes_browsers(void)
{
    bridge_lobes_t lb;
    ui_lobes(&lb);
    size_t len;
    char *text = ui_lobes_json(&lb, &len);
    if (text) ws_broadcast(text, len);
    free(text);
}
