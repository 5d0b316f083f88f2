// Tool motion through the workpiece: every physics step's tip motion, taken into the blank's
// frame, joins the pending cut chunk; the touch probe finds its first touch and overtravel;
// the parts above the cutter (holder, shank, neck, probe body) are checked against the material.
#include <cmath>
#include <cstring>

#include "machine/hy.h"
#include "machine/machine.h"
#include "machine/zone.h"
#include "sim/sim.h"
#include "stock/stock_cut.h"

// Contacts of the same part that recur within 100 ms of simulated time count as one contact in
// holder_check and neck_check.
static const uint64_t REPORT_TICKS = 100 * SIM_MS;

// Touch-probe state: contact is set while stock_probe_touch reports a touch, at is the first
// touching point found by bisection, dir is the unit approach direction, smooth is a 1/64-weighted
// running average of step vectors, and checked is the last blank-frame tip at which the holder and
// neck checks ran.
static struct {
    uint8_t contact, overtravel;
    double at[3], dir[3], smooth[3];
    double checked[3];
    uint8_t checked_set;
} probe;

// The last simulated time a holder or neck contact was seen, the part named in the last holder
// report, and flags saying whether any report has been made yet.
static uint64_t holder_tick, neck_tick;
static char holder_part[16];
static uint8_t holder_told, neck_told;

void stock_move_reset(void)
{
    // Only the probe state is cleared here.
    memset(&probe, 0, sizeof probe);
}

void local_tip(const double m[3], double b[3])
{
    // u and v go through the blank's rotation; z is measured from the blank's base z0, less the
    // tool's extra length.
    stock_to_local(&b[0], &b[1], m[0], m[1]);
    b[2] = m[2] - stock.z0 - plant_cfg.tool_extra_mm;
    // A warm part has grown: the tip meets it where the cold part's point would be scaled.
    double dt;
    if (stock_part_dt(&dt) && dt != 0 && stock_mat.alpha_um_m_k > 0) {
        // Example: alpha 23 um/m/K and dt 10 K give s = 1.00023, so a point 100 mm from the blank
        // origin maps to about 99.977 mm.
        double s = 1 + stock_mat.alpha_um_m_k * 1e-6 * dt;
        for (int a = 0; a < 3; a++) b[a] /= s;
    }
}

void machine_of(const double b[3], double m[3])
{
    // Inverse of local_tip's frame change only; no thermal scale is undone, so on a warm part a
    // round trip differs by that scale.
    stock_to_machine(&m[0], &m[1], b[0], b[1]);
    m[2] = b[2] + stock.z0 + plant_cfg.tool_extra_mm;
}

double spindle_rpm(void)
{
    vfd_status_t s;
    hy_status(&s);
    // The drive's reported speed comes first, with fabs because a reversed drive may report a
    // negative rpm; the spindle hook is next; 0 when neither answers.
    if (s.present) return fabs(s.rpm);
    double speed;
    bool ccw;
    if (stock_hook.spindle && stock_hook.spindle(&speed, &ccw)) return speed;
    return 0;
}

bool spindle_ccw(void)
{
    vfd_status_t s;
    hy_status(&s);
    if (s.present) return s.reverse || s.rpm < 0;
    double speed;
    bool ccw = false;
    // Counter-clockwise only when the hook exists, succeeds and sets ccw.
    return stock_hook.spindle && stock_hook.spindle(&speed, &ccw) && ccw;
}

// The grid's cells whose centres may lie within r of (u, v), clamped to the grid.
static bool cells_near(double u, double v, double r, int *i0, int *i1, int *j0, int *j1)
{
    // Cell i spans [i*c - hx, (i+1)*c - hx); example c = 1, hx = 10, u = 0, r = 2 gives i0 = 8 and
    // i1 = 12.
    double c = stock.cell;
    *i0 = (int)fmax(0, floor((u - r + stock.hx) / c)), *i1 = (int)fmin(stock.nx - 1, ceil((u + r + stock.hx) / c));
    *j0 = (int)fmax(0, floor((v - r + stock.hy) / c)), *j1 = (int)fmin(stock.ny - 1, ceil((v + r + stock.hy) / c));
    // False when the disc lies wholly before the grid's first row or column, or when clamping
    // leaves an empty range.
    return (u + r + stock.hx) / c >= 0 && (v + r + stock.hy) / c >= 0 && *i0 <= *i1 && *j0 <= *j1;
}

void holder_check(const double tip[3])
{
    if (!stock.active) return;
    double nm = plant_cfg.near_miss_mm, c = stock.cell, P[3];
    machine_of(tip, P);
    // Part 0 is not checked here; neck_check handles the tool itself.
    for (int k = 1; k < plant_cfg.n_spindle_parts; k++) {
        const spindle_part &part = plant_cfg.spindle_parts[k];
        // zb is the part's lower end in the blank frame: tip z, with the extra length that
        // local_tip removed added back, plus the part's h0.
        double zb = tip[2] + plant_cfg.tool_extra_mm + part.h0, r = part.r;
        int i0, i1, j0, j1;
        // A part whose bottom is at or above the blank's top can only near-miss, and only within
        // near_miss_mm above the top.
        if (zb >= stock.height) {
            if (!(zb < stock.height + nm) || !cells_near(tip[0], tip[1], r + nm, &i0, &i1, &j0, &j1)) continue;
            double best = HUGE_VAL;
            for (int j = j0; j <= j1; j++)
                for (int i = i0; i <= i1; i++) {
                    float b, t;
                    stock_cell(i, j, &b, &t);
                    // Empty cells are skipped, and so are cells whose top lies more than the
                    // near-miss distance below the part's bottom.
                    if (!(b < t) || !(t > zb - nm)) continue;
                    double g = hypot((i + 0.5) * c - stock.hx - tip[0], (j + 0.5) * c - stock.hy - tip[1]) - r;
                    // g is the horizontal gap from the cell centre to the part's circle, negative
                    // inside it; h is the vertical gap. With both positive the distance is
                    // diagonal, e.g. g = 3, h = 4 gives 5; otherwise the positive one, or h.
                    double h = zb - t, d = g > 0 && h > 0 ? hypot(g, h) : g > 0 ? g : h;
                    if (d > 1e-6 && d < nm && d < best) best = d;
                }
            // Only the closest near miss of each part is reported.
            if (best < nm) plant_near_with(part.name, "stock", best, P);
            continue;
        }
        // A part reaching below the blank's top collides with any cell whose centre lies within
        // its radius and whose material top rises above the part's bottom.
        if (!cells_near(tip[0], tip[1], r, &i0, &i1, &j0, &j1)) continue;
        for (int j = j0; j <= j1; j++)
            for (int i = i0; i <= i1; i++) {
                double du = (i + 0.5) * c - stock.hx - tip[0], dv = (j + 0.5) * c - stock.hy - tip[1];
                if (du * du + dv * dv > r * r) continue;
                float b, t;
                stock_cell(i, j, &b, &t);
                if (!(b < t) || !(t > zb)) continue;
                // The tick is refreshed on each contact, so a continuous contact counts once and a
                // break longer than REPORT_TICKS counts again.
                if (holder_told && !strcmp(holder_part, part.name) && sim.now - holder_tick < REPORT_TICKS) {
                    holder_tick = sim.now;   // the same contact goes on
                    return;
                }
                // A new contact is recorded, counted and reported, and the check stops at this
                // first hit.
                holder_told = 1, holder_tick = sim.now;
                snprintf(holder_part, sizeof holder_part, "%s", part.name);
                stock.holder_hits++;
                snprintf(stock.holder_hit, sizeof stock.holder_hit, "%s", part.name);
                plant_collision_with(part.name, "stock", P);
                return;
            }
    }
}

// A cylinder of the tool from z0 to z1 above the tip holds material.
static bool cylinder_in(const double tip[3], double r, double z0, double z1)
{
    // False for a non-positive radius, an empty span, or a blank whose top is at or below the
    // cylinder's lower end.
    if (!(r > 0) || !(z0 < z1) || !(stock.height > tip[2] + z0)) return false;
    int i0, i1, j0, j1;
    if (!cells_near(tip[0], tip[1], r, &i0, &i1, &j0, &j1)) return false;
    double c = stock.cell;
    for (int j = j0; j <= j1; j++)
        for (int i = i0; i <= i1; i++) {
            double du = (i + 0.5) * c - stock.hx - tip[0], dv = (j + 0.5) * c - stock.hy - tip[1];
            if (du * du + dv * dv > r * r) continue;
            // The lower end is raised 0.01 mm, and more than 0.01 mm of material is needed, so
            // grazing the boundary does not count.
            if (material_in(i, j, tip[2] + z0 + 0.01, tip[2] + z1) > 0.01) return true;
        }
    return false;
}

void neck_check(const double tip[3])
{
    if (!stock.active) return;
    const stock_tool_t &t = stock_tool;
    // Ls, the height above the tip where the tool ends, is part 0's top plus the extra length; 15
    // mm when no spindle parts are configured.
    double Ls = plant_cfg.n_spindle_parts > 0 ? plant_cfg.spindle_parts[0].h1 + plant_cfg.tool_extra_mm : 15;
    const char *part = nullptr, *text = nullptr;
    // A shank is only checked when it is wider than the cutting diameter.
    bool shank = t.shank > t.diameter;
    if (t.kind == TOOL_PROBE) {
        if (t.body_d > t.diameter && t.body_from > 0 && cylinder_in(tip, t.body_d / 2, t.body_from, Ls))
            part = "probe_body", text = "probe_body";
    } else if (t.kind >= TOOL_TSLOT) {
        double r = t.radius;
        // For a lollipop the neck starts where it meets the ball, r + sqrt(r^2 - (neck/2)^2); e.g.
        // r = 3 and neck 2 give about 5.83 mm. Other kinds use head_t.
        double head = t.kind == TOOL_LOLLIPOP ? r + sqrt(fmax(r * r - t.neck * t.neck / 4, 0.0)) : t.head_t;
        // With a wider shank the neck ends at the reach and the shank takes over from there;
        // otherwise the neck runs to Ls.
        if (cylinder_in(tip, t.neck / 2, head, shank ? fmin(Ls, t.reach) : Ls))
            part = "tool_neck", text = "neck";
        else if (shank && cylinder_in(tip, t.shank / 2, t.reach, Ls))
            part = "tool_shank", text = "shank";
    } else if (shank && cylinder_in(tip, t.shank / 2, t.reach, Ls)) {
        part = "tool_shank", text = "shank";
    }
    if (!part) return;
    // Reported when nothing has been told yet, or when no contact has been seen for more than
    // REPORT_TICKS; neck_tick follows every contact.
    if (!neck_told || sim.now - neck_tick > REPORT_TICKS) {
        stock.holder_hits++;
        snprintf(stock.holder_hit, sizeof stock.holder_hit, "%s", text);
        double P[3];
        machine_of(tip, P);
        plant_collision_with(part, "stock", P);
    }
    neck_told = 1, neck_tick = sim.now;
}

static void probe_step(const double from[3], const double to[3])
{
    double step[3];
    // The running average keeps a motion direction over roughly 64 steps, so a short or zero last
    // step still has an approach direction.
    for (int a = 0; a < 3; a++) step[a] = to[a] - from[a], probe.smooth[a] += (step[a] - probe.smooth[a]) / 64;
    if (stock_probe_touch(to, nullptr)) {
        if (!probe.contact) {
            // Forty halvings of the step fraction narrow it to 2^-40 of the step; hi always stays
            // on the touching side.
            double lo = 0, hi = 1;
            for (int k = 0; k < 40; k++) {
                double mid = (lo + hi) / 2, p[3];
                for (int a = 0; a < 3; a++) p[a] = from[a] + mid * step[a];
                if (stock_probe_touch(p, nullptr))
                    hi = mid;
                else
                    lo = mid;
            }
            for (int a = 0; a < 3; a++) probe.at[a] = from[a] + hi * step[a];
            double n = sqrt(probe.smooth[0] * probe.smooth[0] + probe.smooth[1] * probe.smooth[1] +
                            probe.smooth[2] * probe.smooth[2]);
            // With no motion history the direction defaults to straight down.
            for (int a = 0; a < 3; a++) probe.dir[a] = n > 0 ? probe.smooth[a] / n : a == 2 ? -1 : 0;
            probe.contact = 1, probe.overtravel = 0;
        }
        if (!probe.overtravel) {
            double past = 0;
            // past is the travel since first touch projected on the approach direction; overtravel
            // is reported once per contact when it exceeds the stylus travel.
            for (int a = 0; a < 3; a++) past += (to[a] - probe.at[a]) * probe.dir[a];
            if (past > plant_cfg.stylus_travel_mm) {
                probe.overtravel = 1;
                plant_collision_with("probe", "stock", to);
            }
        }
    } else {
        // Losing contact lets the next touch bisect again and find a new first-touch point.
        probe.contact = 0;
    }
    double tip[3];
    local_tip(to, tip);
    // The holder and neck checks run on the first step and afterwards only once the blank-frame
    // tip has moved at least 0.25 mm on some axis.
    bool moved = !probe.checked_set;
    for (int a = 0; a < 3 && !moved; a++) moved = fabs(tip[a] - probe.checked[a]) >= 0.25;
    if (!moved) return;
    memcpy(probe.checked, tip, sizeof tip);
    probe.checked_set = 1;
    holder_check(tip);
    neck_check(tip);
}

void stock_move(const double from[3], const double to[3], uint64_t t0, uint64_t t1)
{
    if (!stock.active) return;
    // A probe removes no material; its motion only feeds touch and collision tests.
    if (stock_tool.kind == TOOL_PROBE) return probe_step(from, to);
    double a[3], b[3];
    local_tip(from, a);
    local_tip(to, b);
    // The end point is passed first, then the start, together with the step's time span.
    stock_admit(b, a, t0, t1);
}

bool stock_probe_mounted(void) { return stock_tool.kind == TOOL_PROBE; }
int stock_probe_model(void) { return stock_tool.kind == TOOL_PROBE ? stock_tool.probe_model : 0; }
