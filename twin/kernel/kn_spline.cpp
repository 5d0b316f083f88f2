// Splines. The parameter step halves until the curve's midpoint lies within 0.1 mm of the
// chord's, and doubles again on flat stretches, so pieces stay short only where the curve bends.
#include "kn_spline.h"

#include <math.h>
#include <string.h>

#include "kn_error.h"
#include "kn_hm_move.h"
#include "kn_home.h"
#include "kn_ngc_exec.h"
#include "kn_ngc_read.h"
#include "kn_ngc_target.h"
#include "kn_planner.h"
#include "kn_stop.h"

int kn_spline_check(const kn_kernel *k, ngc_block *b)
{
    bool i = ngc_has(b, 'I'), j = ngc_has(b, 'J');
    if (b->motion == NGC_G5) {
        if (!ngc_has(b, 'P') || !ngc_has(b, 'Q')) return KN_E_VALUE_MISSING;
        if (k->gc.motion != NGC_G5 && !(i && j)) return KN_E_VALUE_MISSING;
    } else {
        if (!i || !j) return KN_E_VALUE_MISSING;
        if (b->value['I' - 'A'] == 0 && b->value['J' - 'A'] == 0) return KN_E_OUT_OF_RANGE;
    }
    const char letters[4] = {'I', 'J', 'P', 'Q'};
    for (int n = 0; n < 4; n++) {
        double v = ngc_has(b, letters[n]) ? ngc_take(b, letters[n]) : 0;
        if (b->inch) v *= 25.4;
        // Slots 0 and 2 (I, P) take the first scale factor and slots 1 and 3 (J, Q) the second; a
        // missing word stays 0.
        if (b->scaling) v *= b->scale[n & 1];
        b->spline[n] = v;
    }
    b->spline_ij = i || j;
    double turn = k->gc.rotation[b->coord_system];
    // Both offset pairs, (I,J) and (P,Q), are turned by the coordinate system's rotation.
    if (turn != 0)
        for (int n = 0; n < 4; n += 2) turn_xy(&b->spline[n], &b->spline[n + 1], turn);
    return 0;
}

float bez_eval(const float c[4][2], int i, float t)
{
    float u = 1 - t;
    return u * u * u * c[0][i] + 3 * u * u * t * c[1][i] + 3 * u * t * t * c[2][i] + t * t * t * c[3][i];
}

void spline_start(kn_kernel *k, const ngc_block *b, const double *prev, const kn_line_data *feed)
{
    kn_spline *s = &k->spline;
    const double *pos = k->gc.position;
    double start[2] = {pos[0], pos[1]}, end[2] = {b->target[0], b->target[1]};
    double first[2], second[2];
    for (int i = 0; i < 2; i++) {
        if (b->motion == NGC_G5) {
            first[i] = b->spline_ij ? start[i] + b->spline[i] : start[i] - prev[i];
            second[i] = end[i] + b->spline[2 + i];
        } else {
            // The single quadratic control c becomes two cubic controls, each two thirds of the
            // way from its end toward c: start 0, c 3 and end 6 give controls 2 and 4.
            double c = start[i] + b->spline[i];
            first[i] = start[i] + 2.0 / 3.0 * (c - start[i]);
            second[i] = end[i] + 2.0 / 3.0 * (c - end[i]);
        }
        s->ctrl[0][i] = (float)start[i];
        s->ctrl[1][i] = (float)first[i];
        s->ctrl[2][i] = (float)second[i];
        s->ctrl[3][i] = (float)end[i];
        s->last[i] = (float)start[i];
    }
    s->t = 0;
    s->dt = 0.1f;
    memcpy(s->target, pos, sizeof s->target);
    s->feed = *feed;
    s->cancelled = 0;
}

static float off_chord(const kn_spline *s, float t_mid, float t_end)
{
    // Deviation is |dx| + |dy| between the curve at t_mid and the midpoint of the chord from the
    // last emitted point to the curve at t_end.
    float mx = (s->last[0] + bez_eval(s->ctrl, 0, t_end)) / 2, my = (s->last[1] + bez_eval(s->ctrl, 1, t_end)) / 2;
    return fabsf(bez_eval(s->ctrl, 0, t_mid) - mx) + fabsf(bez_eval(s->ctrl, 1, t_mid) - my);
}

bool spline_next(kn_spline *s, float *t, float point[2])
{
    float t0 = s->t;
    if (t0 >= 1) return false;
    float t1 = fminf(1, t0 + s->dt);
    bool halved = false;
    // Halve the step while the curve bows more than 0.1 off the chord, but not below 0.002.
    while (t1 - t0 >= 0.002f) {
        if (off_chord(s, (t0 + t1) / 2, t1) <= 0.1f) break;
        t1 = (t0 + t1) / 2;
        halved = true;
    }
    // Only an unhalved step grows. It doubles while it is at most 0.1 and the doubled end stays
    // below 1, so 0.1 becomes 0.2 and stops there.
    if (!halved)
        while (t1 - t0 <= 0.1f && 2 * (t1 - t0) + t0 < 1) {
            float t2 = t0 + 2 * (t1 - t0);
            if (off_chord(s, t1, t2) > 0.1f) break;
            t1 = t2;
        }
    s->dt = t1 - t0;
    s->t = t1;
    for (int i = 0; i < 2; i++) s->last[i] = point[i] = bez_eval(s->ctrl, i, t1);
    // At the end the point snaps to the last control point, so float rounding cannot leave the
    // curve short of the target.
    if (t1 >= 1)
        for (int i = 0; i < 2; i++) s->last[i] = point[i] = s->ctrl[3][i];
    *t = t1;
    return true;
}

uint32_t kn_spline_run(kn_kernel *k)
{
    kn_spline *s = &k->spline;
    bool check = k->state == KN_CHECK;
    // The check state has no planner to fill, so it walks the whole curve in one call; otherwise
    // at most 16 pieces go per call.
    for (int n = 0; (check || n < 16) && !s->cancelled && s->t < 1; n++) {
        if (!check && kn_motion_room(k) < 1) return KN_BUSY;
        float t, p[2];
        spline_next(s, &t, p);
        s->target[0] = p[0];
        s->target[1] = p[1];
        if (!kn_home_within(k, s->target)) {
            s->cancelled = 1;
            kn_proto_soft_limit(k);
            return KN_LATER;
        }
        if (check) continue;
        kn_line_data ld = s->feed;
        // Only the final piece keeps the stop flag, so the pieces in between blend.
        if (t < 1) ld.flags &= (uint8_t)~KN_MF_STOP;
        if (hm_line(k, s->target, &ld) == KN_BUSY) return KN_BUSY;
    }
    return (s->t < 1 && !s->cancelled) ? KN_BUSY : 0;
}

int job_spline(kn_kernel *k, kn_job *job)
{
    uint32_t r = kn_spline_run(k);
    if (r == KN_BUSY) return 0;
    if (r == KN_LATER) {
        job->result = KN_LATER;
        job->pending = 0;
        return 1;
    }
    return kn_ngc_next_job(job);
}
