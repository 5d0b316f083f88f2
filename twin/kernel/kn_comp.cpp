// Cutter radius compensation. The tool centre runs on the programmed path offset by the radius
// to the left (G41) or right (G42). One move is held back until the next shows the corner:
// inside corners end both moves where their offset paths meet, outside corners and reversals
// get an arc around the programmed corner point. Moves without motion in the plane wait behind
// the held move so that they come after its corner.
#include "kn_comp.h"

#include <math.h>
#include <string.h>

#include "kn_arc.h"
#include "kn_error.h"
#include "kn_home.h"
#include "kn_line.h"
#include "kn_math.h"
#include "kn_planner.h"
#include "kn_stop.h"

// Tolerance below which a length, a cross product or a projection margin counts as zero: it
// decides degenerate moves, parallel tangents and whether a meeting point lies on a path.
static const double TINY = 1e-9;

// A point or direction in the compensation plane, whose x and y are the axes named by axes[0] and
// axes[1].
struct vec {
    double x, y;
};

static vec v_of(const double *p) { return {p[0], p[1]}; }
static vec sub(vec a, vec b) { return {a.x - b.x, a.y - b.y}; }
static vec add(vec a, vec b) { return {a.x + b.x, a.y + b.y}; }
static vec mul(vec a, double f) { return {a.x * f, a.y * f}; }
static double dot(vec a, vec b) { return a.x * b.x + a.y * b.y; }
static double cross(vec a, vec b) { return a.x * b.y - a.y * b.x; }
static double len(vec a) { return kn_sqrt(dot(a, a)); }
// A zero-length vector gives {0,0} rather than dividing by zero, so a move without length has no
// tangent.
static vec unit(vec a)
{
    double l = len(a);
    return l > 0 ? mul(a, 1 / l) : vec{0, 0};
}
// Rotates 90 degrees counterclockwise: tangent (1,0) gives (0,1), so positive side() offsets to
// the left of travel.
static vec left_normal(vec t) { return {-t.y, t.x}; }

// ---------------------------------------------------------------------------------------------
// Geometry of one move

static double side(const kn_comp *c) { return c->side < 0 ? -1.0 : 1.0; }

// Lines use the start-to-end direction at both ends. Arcs take the radius vector rotated 90
// degrees and scaled by dir/r, so dir +1 runs counterclockwise: centre (0,0), point (1,0), dir +1
// gives (0,1). A point on the centre gives {0,0}.
static vec tangent(const kn_comp_seg *m, bool at_end)
{
    if (m->kind == 0) return unit(sub(v_of(m->end), v_of(m->start)));
    vec p = v_of(at_end ? m->end : m->start), ctr = v_of(m->centre);
    double r = len(sub(p, ctr));
    if (!(r > 0)) return {0, 0};
    return mul(vec{-(p.y - ctr.y), p.x - ctr.x}, m->dir / r);
}

// The offset point of a path point with its tangent.
static vec offset(const kn_comp *c, vec p, vec t) { return add(p, mul(left_normal(t), side(c) * c->radius)); }

// The tool-centre point at the programmed end of a move, using the tangent there.
static vec offset_end(const kn_comp *c, const kn_comp_seg *m) { return offset(c, v_of(m->end), tangent(m, true)); }

// The radius of an arc's offset path at its start or end.
static double offset_radius(const kn_comp *c, const kn_comp_seg *m, bool at_end)
{
    // When dir and side agree, the tool runs inside the arc and the radius shrinks. For r 10, tool
    // radius 2, a counterclockwise arc with G41 gives 8; with G42 it gives 12.
    double r = len(sub(v_of(at_end ? m->end : m->start), v_of(m->centre)));
    return r - m->dir * side(c) * c->radius;
}

// Signed turn from one tangent to the next in (-pi, pi]; positive is a left turn.
static double turn_angle(vec from, vec to) { return kn_atan2(cross(from, to), dot(from, to)); }

// Angle from a to b about ctr, measured in the arc's direction and mapped to [0, 2pi). For a at 0
// and b at pi/2 with dir -1, it is -pi/2 + 2pi = 3pi/2.
static double angle_in_dir(vec ctr, vec a, vec b, int dir)
{
    double v = kn_atan2(cross(sub(a, ctr), sub(b, ctr)), dot(sub(a, ctr), sub(b, ctr))) * dir;
    return v < 0 ? v + KN_TWO_PI : v;
}

// Whether P lies on a move's offset path from A to B.
static bool on_the_way(const kn_comp_seg *m, vec ctr, vec a, vec b, vec p)
{
    // Only the projection of P onto A-B is checked, with a margin of TINY at each end. A segment
    // of no length accepts nothing.
    if (m->kind == 0) {
        vec l = sub(b, a);
        double l2 = dot(l, l);
        if (kn_sqrt(l2) <= TINY) return false;
        double f = dot(sub(p, a), l) / l2;
        return f >= -TINY && f <= 1 + TINY;
    }
    // A sweep of about zero is taken as a full turn. Angles just short of 2pi count as lying at A.
    double sweep = angle_in_dir(ctr, a, b, m->dir), beta = angle_in_dir(ctr, a, p, m->dir);
    if (sweep <= 1e-12) sweep = KN_TWO_PI;
    return beta <= sweep + TINY || beta >= KN_TWO_PI - TINY;
}

// Points where a line through p with unit direction u meets a circle; false when it misses.
static bool line_circle(vec p, vec u, vec m, double rho, vec out[2])
{
    // With u a unit vector, solving |d + s u|^2 = rho^2 gives s = -b -/+ sqrt(disc). out[0] is the
    // earlier point along u. A tangent line gives two equal points.
    vec d = sub(p, m);
    double b = dot(u, d);
    double disc = b * b - (dot(d, d) - rho * rho);
    if (disc < 0) return false;
    double q = kn_sqrt(disc);
    out[0] = add(p, mul(u, -b - q));
    out[1] = add(p, mul(u, -b + q));
    return true;
}

// a is the distance from m1 to the chord along the line of centres, and sqrt(h2) is half the
// chord. For m1 (0,0) r1 5 and m2 (8,0) r2 5: a = 4, h2 = 9, points (4,3) and (4,-3). Concentric
// circles are refused.
static bool circle_circle(vec m1, double r1, vec m2, double r2, vec out[2])
{
    vec d = sub(m2, m1);
    double dist = len(d);
    if (dist < TINY) return false;
    double a = (r1 * r1 - r2 * r2 + dist * dist) / (2 * dist);
    double h2 = r1 * r1 - a * a;
    if (h2 < 0) return false;
    vec u = mul(d, 1 / dist), mid = add(m1, mul(u, a)), n = mul(left_normal(u), kn_sqrt(h2));
    out[0] = add(mid, n);
    out[1] = sub(mid, n);
    return true;
}

// ---------------------------------------------------------------------------------------------
// Listing

static vec current(const kn_comp *c) { return {c->position[c->axes[0]], c->position[c->axes[1]]}; }

// The target keeps the move's other axes and puts q in the plane. An entry starting at the current
// compensated position is listed only outside a trial and while fewer than 8 are listed. The
// position always advances, so trial runs still follow the offset path.
static void comp_list(kn_comp *c, uint8_t kind, int32_t turns, vec ctr, vec q, const double *target,
                 const kn_line_data *req, int trial)
{
    double t[KN_AXES_MAX];
    memcpy(t, target, sizeof t);
    t[c->axes[0]] = q.x;
    t[c->axes[1]] = q.y;
    if (!trial && c->out_count < 8) {
        kn_comp_out *o = &c->out[c->out_count++];
        memset(o, 0, sizeof *o);
        o->kind = kind;
        o->turns = turns;
        o->centre[0] = ctr.x;
        o->centre[1] = ctr.y;
        memcpy(o->start, c->position, sizeof o->start);
        memcpy(o->target, t, sizeof o->target);
        o->req = *req;
    }
    memcpy(c->position, t, sizeof t);
}

// A straight entry to q carrying the move's own other-axis target and request.
static void out_line(kn_comp *c, vec q, const kn_comp_seg *m, int trial)
{
    comp_list(c, 0, 0, {0, 0}, q, m->target, &m->req, trial);
}

// The held move up to q (an arc keeps its centre and direction).
static void out_held(kn_comp *c, vec q, int trial)
{
    // The sign of turns carries the arc's direction.
    const kn_comp_seg *h = &c->held_seg;
    if (h->kind == 1) comp_list(c, 1, h->dir * h->turns, v_of(h->centre), q, h->target, &h->req, trial);
    else out_line(c, q, h, trial);
}

// A corner arc around a programmed point; the other axes stay where the path is.
static void out_corner(kn_comp *c, vec ctr, int dir, vec q, const kn_line_data *req, int trial)
{
    // The target is the current position, so only the plane axes change. turns is just the
    // direction, ±1.
    comp_list(c, 1, dir, ctr, q, c->position, req, trial);
}

// Each waiting move is listed as a line to q, so its other axes move after the held move has
// reached q.
static void out_trailing(kn_comp *c, vec q, int trial)
{
    for (int i = 0; i < c->trailing_count; i++) out_line(c, q, &c->trailing[i], trial);
    c->trailing_count = 0;
}

// The held move ends at its own offset end; the corner to whatever comes next is left pending.
static void cut(kn_comp *c, int trial)
{
    const kn_comp_seg *h = &c->held_seg;
    vec e = offset_end(c, h);
    out_held(c, e, trial);
    out_trailing(c, e, trial);
    // The end tangent and the programmed corner point are kept, so that the next kn_comp_move can
    // add the corner arc from this end.
    c->held = 0;
    c->entry = 0;
    c->corner_pending = 1;
    vec t = tangent(h, true);
    c->corner_dir[0] = t.x;
    c->corner_dir[1] = t.y;
    c->corner_point[0] = h->end[0];
    c->corner_point[1] = h->end[1];
}

// Mode 2 marks compensation running with moves taken. Callers that must stay in mode 1 set it back
// afterwards.
static void hold(kn_comp *c, const kn_comp_seg *m)
{
    c->held_seg = *m;
    c->held = 1;
    c->mode = 2;
}

// ---------------------------------------------------------------------------------------------
// A new move

// The first arc after switching on: a new centre on the line from its offset end towards its
// centre, so that the offset path starts where the tool is and ends where it should.
static int entry_arc(kn_comp *c, const kn_comp_seg *m)
{
    // The new centre c2 = p + u*rho must be as far from a as from p. |a-c2|^2 = rho^2 gives rho =
    // d2/(2*kk). For p (0,0), u (0,1) and a (2,2): kk 2, d2 8, rho 2, c2 (0,2).
    vec a = current(c), ctr = v_of(m->centre);
    vec p = offset_end(c, m);
    if (len(sub(p, ctr)) <= TINY) return KN_E_BAD_TARGET;
    vec u = unit(sub(ctr, p));
    double kk = dot(sub(a, p), u), d2 = dot(sub(a, p), sub(a, p));
    // kk near zero means a lies square to u and no finite centre exists. The margin grows with the
    // distance squared.
    if ((1 + d2) * TINY >= fabs(kk)) return KN_E_BAD_TARGET;
    double rho = d2 / (2 * kk);
    // The programmed radius about c2 whose offset path has radius rho. The held arc starts on it,
    // in the direction of the tool, so its offset start is the tool position.
    double rho_prog = m->dir * side(c) * c->radius + rho;
    if (!(rho > 0) || rho_prog <= TINY) return KN_E_BAD_TARGET;
    vec c2 = add(p, mul(u, rho));
    if (len(sub(a, c2)) <= TINY) return KN_E_BAD_TARGET;
    kn_comp_seg held = *m;
    vec start = add(c2, mul(unit(sub(a, c2)), rho_prog));
    held.centre[0] = c2.x;
    held.centre[1] = c2.y;
    held.start[0] = start.x;
    held.start[1] = start.y;
    hold(c, &held);
    return 0;
}

// Where the offset paths of the held move and the new one meet at an inside corner.
static int inside_point(const kn_comp *c, const kn_comp_seg *m, vec s, vec t_new, vec e, vec t_h, vec *x)
{
    // Candidates come from circle-circle, line-circle or line-line meetings, depending on which of
    // the two moves are arcs.
    const kn_comp_seg *h = &c->held_seg;
    vec cand[2];
    int n = 2;
    if (h->kind == 1 && m->kind == 1) {
        if (!circle_circle(v_of(h->centre), offset_radius(c, h, true), v_of(m->centre),
                           offset_radius(c, m, false), cand))
            return KN_E_BAD_TARGET;
    } else if (h->kind == 1) {
        if (!line_circle(s, t_new, v_of(h->centre), offset_radius(c, h, true), cand)) return KN_E_BAD_TARGET;
    } else if (m->kind == 1) {
        if (!line_circle(e, t_h, v_of(m->centre), offset_radius(c, m, false), cand)) return KN_E_BAD_TARGET;
    } else {
        double den = cross(t_h, t_new);
        if (fabs(den) <= TINY) return KN_E_BAD_TARGET;
        // Meeting of the line e + t_h*lambda with the line through s along t_new: lambda =
        // cross(s-e, t_new)/cross(t_h, t_new).
        cand[0] = add(e, mul(t_h, cross(sub(s, e), t_new) / den));
        n = 1;
    }
    vec corner = v_of(h->end);
    *x = cand[0];
    // Of two meetings, the one nearer the programmed corner is taken.
    if (n == 2 && len(sub(cand[1], corner)) < len(sub(cand[0], corner))) *x = cand[1];
    // The point must lie on the held move's offset path, from where the tool is to e, and on the
    // new move's offset path, from s to its offset end. Otherwise the corner is refused.
    if (!on_the_way(h, v_of(h->centre), current(c), e, *x) ||
        !on_the_way(m, v_of(m->centre), s, offset_end(c, m), *x))
        return KN_E_BAD_TARGET;
    return 0;
}

// Direction of the corner arc: +1 counterclockwise, -1 clockwise. Outside of a reversal, the arc
// turns the way the path turns, so a left turn of pi/2 gives +1.
static int corner_dir(const kn_comp *c, double phi)
{
    if (fabs(phi) > KN_PI - 1e-5) return c->side < 0 ? 1 : -1;   // a reversal turns away from the work
    return phi > 0 ? 1 : -1;
}

int kn_comp_move(kn_kernel *k, const kn_comp_seg *m, int trial)
{
    kn_comp *c = &k->comp;
    double s_f = side(c);
    // An arc whose offset radius would vanish or go negative at either end cannot be offset. In
    // mode 3, after switching off, arcs are refused because only a line may leave compensation.
    if (m->kind == 1) {
        if (offset_radius(c, m, false) <= TINY || offset_radius(c, m, true) <= TINY) return KN_E_BAD_TARGET;
        if (c->mode == 3) return KN_E_BAD_COMMAND;
    }
    // A move with no length in the plane waits behind the held move, up to 4 of them. Beyond that,
    // or with nothing held, the held move is ended first and the line is listed where the tool
    // stands.
    if (m->kind == 0 && len(sub(v_of(m->end), v_of(m->start))) <= TINY) {
        if (c->held && c->trailing_count < 4) {
            c->trailing[c->trailing_count++] = *m;
            return 0;
        }
        if (c->held) cut(c, trial);
        out_line(c, current(c), m, trial);
        return 0;
    }
    // The leaving line goes to its programmed end without offset, and that ends compensation.
    if (m->kind == 0 && c->mode == 3) {
        out_line(c, v_of(m->end), m, trial);
        c->mode = 0;
        return 0;
    }
    // First move after switching on. An arc gets an entry centre. A line is held with entry set
    // and mode kept at 1; its end is only known once the next move gives the offset start s.
    if (c->mode == 1 && !c->held && !c->corner_pending) {
        if (m->kind == 1) return entry_arc(c, m);
        hold(c, m);
        c->mode = 1;
        c->entry = 1;
        return 0;
    }
    vec t_new = tangent(m, false);
    vec s = offset(c, v_of(m->start), t_new);
    // After a cut, the held move already ended at its offset end, so an inside corner cannot be
    // made and is refused. Otherwise the corner arc goes round the kept point to s.
    if (c->corner_pending && !c->held) {
        vec t_old = {c->corner_dir[0], c->corner_dir[1]};
        double phi = turn_angle(t_old, t_new);
        if (fabs(phi) >= 1e-5) {
            bool reversal = fabs(phi) > KN_PI - 1e-5;
            if (!reversal && s_f * phi > 0) return KN_E_BAD_TARGET;
            out_corner(c, v_of(c->corner_point), corner_dir(c, phi), s, &m->req, trial);
        }
        c->corner_pending = 0;
    } else if (c->held && c->entry) {
        out_held(c, s, trial);
        out_trailing(c, s, trial);
        c->entry = 0;
    } else if (c->held) {
        // Example with G41 (side +1): held along +x, new along +y gives phi +pi/2 and s_f*phi > 0,
        // an inside corner, so both moves end at the meeting point. A right turn there is outside
        // and gets e plus the corner arc.
        const kn_comp_seg *h = &c->held_seg;
        vec t_h = tangent(h, true);
        vec e = offset(c, v_of(h->end), t_h);
        double phi = turn_angle(t_h, t_new);
        if (fabs(phi) < 1e-5) {
            out_held(c, e, trial);
            out_trailing(c, e, trial);
        } else if (fabs(phi) <= KN_PI - 1e-5 && s_f * phi > 0) {
            vec x;
            int err = inside_point(c, m, s, t_new, e, t_h, &x);
            if (err) return err;
            out_held(c, x, trial);
            out_trailing(c, x, trial);
        } else {
            // The corner arc is listed with the held move's request.
            kn_line_data req = h->req;
            vec corner = v_of(h->end);
            out_held(c, e, trial);
            out_trailing(c, e, trial);
            out_corner(c, corner, corner_dir(c, phi), s, &req, trial);
        }
    }
    // The waiting moves were listed behind the held move's end, so the new move starts held with
    // none.
    c->trailing_count = 0;
    hold(c, m);
    return 0;
}

// ---------------------------------------------------------------------------------------------
// Switching and queue

void kn_comp_reset(kn_kernel *k) { memset(&k->comp, 0, sizeof k->comp); }

void kn_comp_on(kn_kernel *k, const double position[KN_AXES_MAX], int first, int second, int normal,
                float radius, int left)
{
    kn_comp *c = &k->comp;
    // Clears any held move, pending corner and listed entries. Mode 1 means switched on with no
    // move taken yet.
    memset(c, 0, sizeof *c);
    c->axes[0] = (uint8_t)first;
    c->axes[1] = (uint8_t)second;
    c->axes[2] = (uint8_t)normal;
    c->radius = radius;
    c->side = left ? 1 : -1;
    c->mode = 1;
    memcpy(c->position, position, sizeof c->position);
}

void kn_comp_off(kn_kernel *k, int trial)
{
    kn_comp *c = &k->comp;
    // A held move ends at its offset end, leaving a corner pending.
    if (c->held) cut(c, trial);
    // Nothing moved compensated yet, so compensation is simply off. Otherwise mode 3 waits for a
    // line to leave the offset path.
    if (c->mode == 1 && !c->corner_pending) {
        c->mode = 0;
        return;
    }
    c->corner_pending = 0;
    c->mode = (c->mode == 1 || c->mode == 2) ? 3 : 0;
}

void kn_comp_flush(kn_kernel *k, int trial)
{
    if (k->comp.held) cut(&k->comp, trial);
}

bool kn_comp_active(const kn_kernel *k) { return k->comp.mode != 0; }
int kn_comp_listed(const kn_kernel *k) { return k->comp.out_count - k->comp.out_next; }
bool kn_comp_waiting(const kn_kernel *k) { return k->comp.held != 0; }

bool kn_comp_held(const kn_kernel *k, int32_t *line)
{
    const kn_comp *c = &k->comp;
    if (!c->held) return false;
    // The last waiting move comes after the held one, so its line number is reported.
    const kn_comp_seg *m = c->trailing_count ? &c->trailing[c->trailing_count - 1] : &c->held_seg;
    *line = (int32_t)m->req.line_number;
    return true;
}

static bool soft_limit_stop(kn_kernel *k)
{
    // Listed entries and any arc in progress are dropped. The return of true tells kn_comp_drain's
    // caller there is nothing left to feed.
    k->comp.out_count = k->comp.out_next = 0;
    k->comp.arc_active = 0;
    kn_proto_soft_limit(k);
    return true;
}

bool kn_comp_drain(kn_kernel *k)
{
    kn_comp *c = &k->comp;
    // Entries go to the planner in order. On KN_BUSY, out_next stays put so the next call resumes
    // at the same entry.
    while (c->out_next < c->out_count) {
        kn_comp_out *o = &c->out[c->out_next];
        if (o->kind == 0) {
            // The compensated target is checked against the limits before it is queued.
            if (!kn_home_within(k, o->target)) return soft_limit_stop(k);
            if (kn_motion_line(k, o->target, &o->req) == KN_BUSY) return false;
            c->out_next++;
            continue;
        }
        if (!c->arc_active) {
            // The arc's centre is passed as an offset from its start in the two plane axes.
            double off[2] = {o->centre[0] - o->start[c->axes[0]], o->centre[1] - o->start[c->axes[1]]};
            c->arc.req = o->req;
            // An arc that kn_motion_arc_begin turns down is skipped. Once begun, arc_active keeps
            // it from being begun again after a busy planner.
            if (!kn_motion_arc_begin(k, &c->arc, o->start, o->target, off, c->axes[0], c->axes[1],
                                     c->axes[2], o->turns)) {
                c->out_next++;
                continue;
            }
            if (!kn_motion_arc_within(k, &c->arc)) return soft_limit_stop(k);
            c->arc_active = 1;
        }
        while (c->arc.pieces_done < c->arc.pieces)
            if (kn_motion_arc_piece(k, &c->arc, &o->req) == KN_BUSY) return false;
        c->arc_active = 0;
        c->out_next++;
    }
    // Everything reached the planner, so the list starts again at zero.
    c->out_count = c->out_next = 0;
    return true;
}

void kn_comp_drop(kn_kernel *k)
{
    kn_comp *c = &k->comp;
    // The held move, waiting moves, pending corner and list are discarded without being listed.
    // Mode, radius, side and position stay as they are.
    c->held = c->entry = c->corner_pending = 0;
    c->trailing_count = 0;
    c->out_count = c->out_next = 0;
    c->arc_active = 0;
}
