// The tests' prober: G90/G91 moves of a probe program against one analytic shape. A horizontal
// G38 move triggers where the ball's centre is its effective radius (ball less pretravel less
// the three-lobed term of the move's direction) from the material; a downward one where the tip
// is the vertical pretravel under the top.
#include "probe_sim.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include <gtest/gtest.h>

namespace {

double psim_sdf(const psim_shape &s, double x, double y)
{
    double dx = x - s.cx, dy = y - s.cy;
    if (s.kind == PSIM_BOSS) return std::hypot(dx, dy) - s.hw;
    if (s.kind == PSIM_RING) return s.hw - std::hypot(dx, dy);
    double a = s.angle_deg * M_PI / 180, c = std::cos(a), n = std::sin(a);
    double lx = dx * c + dy * n, ly = -dx * n + dy * c;
    double qx = std::fabs(lx) - s.hw, qy = std::fabs(ly) - s.hh;
    double box = std::hypot(std::fmax(qx, 0), std::fmax(qy, 0)) + std::fmin(std::fmax(qx, qy), 0);
    return s.kind == PSIM_BLOCK ? box : -box;
}

double psim_top(const psim_shape &s, double x, double y)
{
    return s.top + s.sx * (x - s.cx) + s.sy * (y - s.cy);
}

// Positive while the ball is clear of the material on a horizontal move along (ux, uy).
double psim_gap(const psim_shape &s, const double p[3], double ux, double uy)
{
    if (p[2] >= psim_top(s, p[0], p[1])) return INFINITY;
    double a = 3 * s.phase_deg * M_PI / 180;
    double c3 = 4 * ux * ux * ux - 3 * ux, s3 = 3 * uy - 4 * uy * uy * uy;
    double eff = s.ball_r - (s.pretravel_xy + s.lobing * std::cos(a) * c3 + s.lobing * std::sin(a) * s3);
    return psim_sdf(s, p[0], p[1]) - eff;
}

// Where a probing move from p to q first touches: the fraction of the way, or -1.
double psim_contact(const psim_shape &s, const double p[3], const double q[3])
{
    double d[3] = {q[0] - p[0], q[1] - p[1], q[2] - p[2]};
    double len = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
    if (!(len > 0)) return -1;
    if (std::fabs(d[2]) > 1e-12) {
        if (std::fabs(d[0]) + std::fabs(d[1]) > 1e-12) std::abort();   // the programs never mix them
        if (psim_sdf(s, p[0], p[1]) >= 0 || d[2] > 0) return -1;
        double zc = psim_top(s, p[0], p[1]) - s.pretravel_z;
        if (p[2] <= zc) return 0;
        return q[2] <= zc ? (p[2] - zc) / (p[2] - q[2]) : -1;
    }
    double ux = d[0] / len, uy = d[1] / len;
    auto at = [&](double f, double out[3]) {
        for (int i = 0; i < 3; i++) out[i] = p[i] + f * d[i];
    };
    double pt[3], prev = 0;
    int steps = (int)std::ceil(len / 0.01);
    for (int i = 0; i <= steps; i++) {
        double f = (double)i / steps;
        at(f, pt);
        if (psim_gap(s, pt, ux, uy) <= 0) {
            if (i == 0) return 0;
            double lo = prev, hi = f;
            for (int k = 0; k < 200 && hi - lo > 1e-16; k++) {
                double mid = (lo + hi) / 2;
                at(mid, pt);
                (psim_gap(s, pt, ux, uy) <= 0 ? hi : lo) = mid;
            }
            return hi;
        }
        prev = f;
    }
    return -1;
}

} // namespace

probe_job_t psim_job(const char *text)
{
    char err[200] = "", msg[600] = "";
    probe_job_t job = {};
    json_node *root = json_parse(text, err, sizeof err);
    EXPECT_NE(root, nullptr) << err;
    EXPECT_EQ(probe_job_read(root, &job, msg, sizeof msg), 1) << text << ": " << msg;
    json_free(root);
    return job;
}

std::vector<probe_prb_t> psim_run(const psim_shape &s, const std::string &program)
{
    std::vector<probe_prb_t> out;
    std::istringstream in(program);
    std::string text;
    double pos[3] = {0, 0, 0};
    bool relative = false, touching = false;
    while (std::getline(in, text)) {
        if (text.empty() || text[0] == '(') continue;
        std::istringstream words(text);
        std::string w, motion;
        double target[3] = {NAN, NAN, NAN};
        while (words >> w) {
            if (w == "G90") relative = false;
            else if (w == "G91") relative = true;
            else if (w == "G0" || w.rfind("G38.", 0) == 0) motion = w;
            else if (w[0] >= 'X' && w[0] <= 'Z') target[w[0] - 'X'] = strtod(w.c_str() + 1, nullptr);
        }
        if (motion.empty()) continue;
        double q[3];
        for (int i = 0; i < 3; i++) q[i] = std::isnan(target[i]) ? pos[i] : relative ? pos[i] + target[i] : target[i];
        if (motion == "G0") {
            memcpy(pos, q, sizeof pos);
            continue;
        }
        probe_prb_t r = {};
        if (motion == "G38.4") {
            // The touch just made lets go at once.
            r.ok = touching ? 1 : 0;
            if (!touching) memcpy(pos, q, sizeof pos);
        } else {
            double f = psim_contact(s, pos, q);
            if (f >= 0)
                for (int i = 0; i < 3; i++) pos[i] += f * (q[i] - pos[i]);
            else
                memcpy(pos, q, sizeof pos);
            r.ok = f >= 0 ? 1 : 0;
            touching = f >= 0;
        }
        memcpy(r.xyz, pos, sizeof pos);
        out.push_back(r);
    }
    return out;
}
