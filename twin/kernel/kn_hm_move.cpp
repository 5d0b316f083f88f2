// Height-map moves. A piece is at most a quarter of the map's smaller grid spacing and never
// over 1 mm, so the correction between two piece ends is close to linear.
#include "kn_hm_move.h"

#include <math.h>
#include <string.h>

#include "kn_line.h"
#include "kn_math.h"
#include "kn_ngc_exec.h"
#include "kn_ngc_read.h"
#include "kn_planner.h"
#include "kn_probe.h"

// The map applies only when it is switched on and there are at least three axes, because the
// correction is always added to axis 2.
static bool map_on(const kn_kernel *k) { return k->hm.on && k->axes >= 3; }

// The piece count depends on the XY length alone: piece = min(0.25 × smaller grid spacing, 1). For
// example, dx=2 and dy=5 give piece 0.5, so an XY length of 3 gives 6 pieces. A Z-only move (xy=0)
// stays as one piece, and the count is clamped to 4e9.
static void setup_line(kn_kernel *k, const double *target, const kn_line_data *ld)
{
    kn_hm_line *h = &k->hm_line;
    memcpy(h->seg_start, h->last, sizeof h->seg_start);
    memcpy(h->target, target, sizeof h->target);
    double dx = target[0] - h->seg_start[0], dy = target[1] - h->seg_start[1];
    double xy = kn_sqrt(dx * dx + dy * dy);
    double len2 = 0;
    for (int i = 0; i < k->axes; i++) len2 += (target[i] - h->seg_start[i]) * (target[i] - h->seg_start[i]);
    double grid = k->hm.dx < k->hm.dy ? k->hm.dx : k->hm.dy;
    double piece = 0.25 * grid < 1 ? 0.25 * grid : 1;
    double n = (xy > 0 && piece > 0) ? ceil(xy / piece) : 1;
    h->pieces = n < 1 ? 1 : n > 4e9 ? 4000000000u : (uint32_t)n;
    h->done = 0;
    h->req = *ld;
    // An inverse-time feed becomes a rate over the whole move length (length × F). Every piece
    // then runs at that same rate, so the whole move still takes 1/F.
    if (h->req.flags & KN_MF_INVERSE) {
        h->req.feed = kn_sqrt(len2) * h->req.feed;
        h->req.flags &= (uint8_t)~KN_MF_INVERSE;
    }
    // The stop flag is removed from the shared request and put back only on the last piece, so the
    // pieces in between blend.
    h->end_at_rest = (h->req.flags & KN_MF_STOP) != 0;
    h->req.flags &= (uint8_t)~KN_MF_STOP;
    h->continuing = 1;
}

uint32_t hm_line(kn_kernel *k, const double *target, const kn_line_data *ld)
{
    kn_hm_line *h = &k->hm_line;
    // With the map off, the move passes through whole. last is updated only when the move is
    // accepted, so the next line still starts from the right point.
    if (!map_on(k)) {
        uint32_t r = kn_motion_line(k, target, ld);
        if (r != KN_BUSY) memcpy(h->last, target, sizeof h->last);
        return r;
    }
    // A new target, or no line in progress, starts a new split. Calling again with the same target
    // resumes from done.
    if (!h->continuing || memcmp(h->target, target, sizeof h->target) != 0) setup_line(k, target, ld);
    while (h->done < h->pieces) {
        uint32_t n = h->done + 1;
        double p[KN_AXES_MAX];
        for (int i = 0; i < KN_AXES_MAX; i++)
            p[i] = n == h->pieces ? h->target[i] : h->seg_start[i] + (h->target[i] - h->seg_start[i]) * n / h->pieces;
        // The correction uses the XY of each piece end. h->last and h->target keep the uncorrected
        // coordinates.
        p[2] += kn_hm_dz(k, p[0], p[1]);
        kn_line_data req = h->req;
        if (n == h->pieces && h->end_at_rest) req.flags |= KN_MF_STOP;
        // When the planner is full, done is left unchanged, so this same piece is queued again on
        // the next call.
        if (kn_motion_room(k) < 1 || kn_motion_line(k, p, &req) == KN_BUSY) return KN_BUSY;
        h->done = n;
    }
    h->continuing = 0;
    memcpy(h->last, h->target, sizeof h->last);
    return 0;
}

void hm_arc_start(kn_kernel *k, const ngc_block *b, const kn_line_data *ld)
{
    kn_hm_arc *a = &k->hm_arc;
    a->axis1 = b->axis1;
    a->axis2 = b->axis2;
    a->axis_lin = b->axis_lin;
    memcpy(a->start, k->hm_line.last, sizeof a->start);
    memcpy(a->end, b->target, sizeof a->end);
    // Offsets exist only for axes 0 to 2. The centre is the start point plus the offset, and the
    // radius is the offset's length.
    double o1 = b->axis1 < 3 ? b->arc_offset[b->axis1] : 0, o2 = b->axis2 < 3 ? b->arc_offset[b->axis2] : 0;
    a->centre[0] = a->start[a->axis1] + o1;
    a->centre[1] = a->start[a->axis2] + o2;
    a->radius = kn_sqrt(o1 * o1 + o2 * o2);
    double a0 = kn_atan2(a->start[a->axis2] - a->centre[1], a->start[a->axis1] - a->centre[0]);
    double a1 = kn_atan2(a->end[a->axis2] - a->centre[1], a->end[a->axis1] - a->centre[0]);
    double sweep = a1 - a0;
    int extra = b->turns > 1 ? b->turns - 1 : 0;
    // A clockwise sweep is negative and a counter-clockwise one positive. When start equals end,
    // the sweep is a full circle, and each turn beyond the first adds 2π. For example, a0=0 and
    // a1=π/2 give π/2 counter-clockwise or −3π/2 clockwise.
    if (b->clockwise) {
        if (sweep >= -1e-12) sweep -= KN_TWO_PI;
        sweep -= KN_TWO_PI * extra;
    } else {
        if (sweep <= 1e-12) sweep += KN_TWO_PI;
        sweep += KN_TWO_PI * extra;
    }
    a->start_angle = a0;
    a->sweep = sweep;
    double tol = k->set.arc_tolerance, r = a->radius;
    // This is the angle whose chord strays from the arc by the tolerance. For example, r=10 and
    // tol=0.01 give about 0.0894 rad, so a quarter turn takes 18 pieces. If the radius is not
    // above the tolerance, or the tolerance is not positive, quarter turns are used.
    double chord = (r > tol && tol > 0) ? 2 * kn_acos(1 - tol / r) : KN_TWO_PI / 4;
    double n = ceil(fabs(sweep) / chord);
    a->pieces = n < 1 ? 1 : (uint32_t)n;
    a->done = 0;
    a->req = *ld;
    if (a->req.flags & KN_MF_INVERSE) {
        // The inverse-time length is the helix length: the arc length r·sweep combined with the
        // travel along the linear axis.
        double lin = a->axis_lin < KN_AXES_MAX ? a->end[a->axis_lin] - a->start[a->axis_lin] : 0;
        a->req.feed = kn_sqrt(r * sweep * r * sweep + lin * lin) * a->req.feed;
        a->req.flags &= (uint8_t)~KN_MF_INVERSE;
    }
    a->active = 1;
}

uint32_t hm_go(kn_kernel *k)
{
    kn_hm_line *h = &k->hm_line;
    // A line left unfinished is completed before any further arc pieces are queued.
    if (h->continuing && hm_line(k, h->target, &h->req) == KN_BUSY) return KN_BUSY;
    kn_hm_arc *a = &k->hm_arc;
    while (a->active && a->done < a->pieces) {
        uint32_t n = a->done + 1;
        double p[KN_AXES_MAX], f = (double)n / a->pieces;
        // Axes outside the arc plane move linearly. The two plane axes are then placed on the
        // circle, except at the last piece, which uses the exact end.
        for (int i = 0; i < KN_AXES_MAX; i++) p[i] = a->start[i] + (a->end[i] - a->start[i]) * f;
        if (n == a->pieces) {
            memcpy(p, a->end, sizeof p);
        } else {
            double ang = a->start_angle + a->sweep * f;
            p[a->axis1] = a->centre[0] + a->radius * kn_cos(ang);
            p[a->axis2] = a->centre[1] + a->radius * kn_sin(ang);
        }
        kn_line_data req = a->req;
        if (n < a->pieces) req.flags &= (uint8_t)~KN_MF_STOP;
        // done advances before the piece is sent. If hm_line is busy, it keeps that piece as a
        // continuing line, which the check above resumes.
        a->done = n;
        if (hm_line(k, p, &req) == KN_BUSY) return KN_BUSY;
    }
    a->active = 0;
    return 0;
}

// Returns 0 while pieces are still waiting, so the job stays current. Otherwise it goes on to the
// next one.
int job_hm(kn_kernel *k, kn_job *job)
{
    if (hm_go(k) == KN_BUSY) return 0;
    return kn_ngc_next_job(job);
}
