// The tool-tip trail and the playback track. Every growth is checked: when memory runs out the
// arrays stay as they were, the sample or point is dropped and the shortage is written once.
#include "view/trail.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "foundation/plat.h"
#include "ui/bridge.h"
#include "view/scene.h"
#include "view/vmesh.h"

namespace {

// Starting capacity of the playback track in samples; each later growth doubles it.
const int32_t TRACK_FIRST = 4096;
// pb_pose drops passed samples only once more than this many lie behind both the display clock and
// the last sample handed out, so one memmove clears thousands of samples instead of shifting the
// array every frame.
const int32_t TRACK_KEEP = 8192;       // passed samples gathered before they are dropped in one block
const double DISPLAY_LAG = 0.075;      // s of playback time behind the twin
const int32_t TRAIL_FIRST = 65536;
const int32_t LIMIT_LOW = 1000, LIMIT_HIGH = 2000000;
const uint32_t LINE_MASK = 0x1FFFFF;

const float PLAIN[3] = {1.0f, 0.144359f, 0.0f};
const float NO_VALUE[3] = {0.477f, 0.514766f, 0.563945f};
const float CHATTERS[3] = {0.638283f, 0.010023f, 0.010023f};
const float NEAR_LIMIT[3] = {0.868899f, 0.354692f, 0.015325f};
const float STABLE[3] = {0.027212f, 0.342392f, 0.059254f};

int32_t g_limit;   // 0 until read

void copy3(float out[3], const float c[3]) { out[0] = c[0], out[1] = c[1], out[2] = c[2]; }

// Grows one array to `cap` items; false leaves it as it was.
template <typename T> bool regrow(T **a, int64_t items)
{
    void *p = realloc(*a, (size_t)items * sizeof(T));
    if (!p) return false;
    *a = (T *)p;
    return true;
}

int32_t tag_of(double v)
{
    // NaN, infinities and magnitudes past the int64 range give tag 0 rather than an undefined
    // conversion.
    if (!(fabs(v) < 9.0e18)) return 0;
    // Truncates through int64 and uint32, so 5.7 gives 5 and -1.0 keeps its low 32 bits and reads
    // back as -1.
    return (int32_t)(uint32_t)(uint64_t)(int64_t)v;
}

bool track_append(pb_t *pb, const pb_sample_t &s)
{
    // The capacity doubles from TRACK_FIRST (4096, 8192, ...); when the next size would pass
    // INT32_MAX, the sample is dropped like any failed allocation.
    if (pb->count == pb->capacity) {
        int64_t cap = pb->capacity > 0 ? 2 * (int64_t)pb->capacity : TRACK_FIRST;
        if (cap > INT32_MAX || !regrow(&pb->samples, cap)) {
            if (!pb->nomem)
                fprintf(stderr, "kr5sim: out of memory for the playback track at %d samples; samples are dropped\n",
                        pb->count);
            pb->nomem = true;
            return false;
        }
        pb->capacity = (int32_t)cap;
    }
    pb->samples[pb->count++] = s;
    return true;
}

bool same_value(float a, float b, float tol)
{
    // Two NaNs count as equal so a run of samples without a value can still merge; a NaN next to a
    // number never does.
    if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b);
    return fabsf(a - b) <= tol;
}

// Whether sample p continues the straight run of equal values the last point lies on.
bool continues_run(const trail_t *tr, const double pos[3], const float v[4], uint32_t tag)
{
    if (!tr->run_known || tag != tr->last_tag) return false;
    const float *lv = tr->last_val;
    // Tolerances grow with the trail's scales but never fall below a floor: feed within 2% of its
    // scale or 2, force 3% or 0.5, chip 3% or 0.2, margin 0.02 flat.
    if (!same_value(v[0], lv[0], fmaxf(0.02f * tr->scale[0], 2)) ||
        !same_value(v[1], lv[1], fmaxf(0.03f * tr->scale[1], 0.5f)) ||
        !same_value(v[2], lv[2], fmaxf(0.03f * tr->scale[2], 0.2f)) || !same_value(v[3], lv[3], 0.02f))
        return false;
    // A change in whether force is positive flips force and chip colouring between a value and
    // NO_VALUE, so it always ends the run.
    if ((v[1] > 0) != (lv[1] > 0)) return false;
    double d[3], b = 0, dd = 0;
    // b is the distance along the run's unit direction, and dd - b*b is the squared distance off
    // the line. Example: start (0,0,0), dir (1,0,0), pos (3,0.004,0): b = 3 and dd - b*b = 1.6e-5,
    // under 2.5e-5 (about 0.005 mm), so the point extends the run.
    for (int k = 0; k < 3; k++) d[k] = pos[k] - tr->run_start[k], b += d[k] * tr->run_dir[k], dd += d[k] * d[k];
    return b > 0 && dd - b * b < 2.5e-5;
}

// Drops the older half of the points.
void trail_halve(trail_t *tr)
{
    // With 5 points h = 2: the two oldest go and the three newest move to the front.
    int32_t h = tr->count / 2, keep = tr->count - h;
    memmove(tr->pos, tr->pos + 3 * (size_t)h, 3 * sizeof(float) * (size_t)keep);
    memmove(tr->col, tr->col + 3 * (size_t)h, 3 * sizeof(float) * (size_t)keep);
    memmove(tr->val, tr->val + 4 * (size_t)h, 4 * sizeof(float) * (size_t)keep);
    memmove(tr->tags, tr->tags + h, sizeof(uint32_t) * (size_t)keep);
    tr->count = keep;
    // Every kept point has a new index, so the whole array is marked for upload.
    tr->dirty_first = 0, tr->dirty_last = keep - 1;
}

// Room for one more point; false (arrays kept, the shortage noted once) when memory runs out.
bool trail_room(trail_t *tr)
{
    if (tr->count < tr->capacity) return true;
    // Grows to twice the current count; the first growth allocates TRAIL_FIRST points.
    int64_t cap = tr->capacity > 0 ? 2 * (int64_t)tr->count : TRAIL_FIRST;
    // Arrays that did grow keep their new block; the capacity moves only when all four did.
    bool ok = cap <= INT32_MAX && regrow(&tr->pos, 3 * cap) && regrow(&tr->col, 3 * cap) &&
              regrow(&tr->val, 4 * cap) && regrow(&tr->tags, cap);
    if (ok) {
        tr->capacity = (int32_t)cap;
        return true;
    }
    if (!tr->nomem)
        fprintf(stderr, "kr5sim: out of memory for the tool-tip trail at %d points; points are dropped\n", tr->count);
    tr->nomem = true;
    return false;
}

}  // namespace

// ---- playback track -------------------------------------------------------------------------------

void pb_reset(pb_t *pb)
{
    // The samples array and its capacity stay for reuse; reported = -1 makes the first pb_passed
    // start at index 0.
    pb->count = 0, pb->segment = 0, pb->reported = -1;
    pb->speed = 1.0;
    pb->started = false;
}

void pb_free(pb_t *pb)
{
    free(pb->samples);
    *pb = pb_t{};
}

void pb_push(pb_t *pb, const path_sample_t *p)
{
    pb_sample_t s = {p->t,           p->x,          p->y, p->z, (float)p->feed, (float)p->force, (float)p->chip,
                     (float)p->margin, tag_of(p->tag)};
    track_append(pb, s);
}

void pb_clock(pb_t *pb, const double pos[3], double twin_time, double speed)
{
    pb->twin_time = twin_time;
    if (speed > 0) pb->speed = speed;
    // Seeds an empty track with the twin's own position so pb_pose has something to draw before
    // any path sample arrives; the values are zero and the tag is 0.
    if (pb->count == 0) track_append(pb, pb_sample_t{twin_time, pos[0], pos[1], pos[2], 0, 0, 0, 0, 0});
}

bool pb_pose(pb_t *pb, double pos[3], double now)
{
    if (pb->count == 0) return false;
    // The display runs DISPLAY_LAG seconds of wall time behind the twin, scaled by playback speed,
    // so the next sample is usually already there to interpolate toward.
    double target = pb->twin_time - DISPLAY_LAG * pb->speed;
    // The first call, or a gap bigger than 0.5 s plus the speed, jumps straight to the target
    // instead of chasing it.
    if (!pb->started || fabs(target - pb->display_time) > 0.5 + pb->speed) {
        pb->display_time = target;
        pb->started = true;
    } else {
        double dt = now - pb->last_frame;
        // A long frame (over 0.1 s) advances as if 0.1 s passed and then closes 40% of the gap, so
        // a stall does not shoot past the twin.
        if (dt > 0.1) {
            pb->display_time += 0.1 * pb->speed;
            pb->display_time += 0.4 * (target - pb->display_time);
        } else if (dt >= 0) {
            // A normal frame advances by the elapsed time times speed and then closes 4*dt of the
            // gap to the target (about 7% at 60 frames a second). A clock running backward leaves
            // display_time alone.
            pb->display_time += dt * pb->speed;
            pb->display_time += 4 * dt * (target - pb->display_time);
        }
    }
    pb->last_frame = now;
    while (pb->segment + 1 < pb->count && pb->samples[pb->segment + 1].t <= pb->display_time) pb->segment++;

    // k is the lower of the display segment and the first sample not yet handed out, so the trim
    // never drops either of them.
    int32_t k = pb->segment < pb->reported + 1 ? pb->segment : pb->reported + 1;
    if (k > TRACK_KEEP) {
        // The sample just before k stays as index 0; since reported >= k - 1, reported stays at or
        // above 0 after the shift.
        int32_t drop = k - 1;
        memmove(pb->samples, pb->samples + drop, sizeof(pb_sample_t) * (size_t)(pb->count - drop));
        pb->count -= drop, pb->segment -= drop, pb->reported -= drop;
    }

    const pb_sample_t *a = &pb->samples[pb->segment];
    pos[0] = a->x, pos[1] = a->y, pos[2] = a->z;
    // Between two samples the pose is linear in time; at the last sample, or when two samples
    // share a time, it stays on sample a.
    if (pb->segment + 1 < pb->count && pb->display_time > a->t) {
        const pb_sample_t *b = a + 1;
        double span = b->t - a->t;
        if (span > 0) {
            double f = (pb->display_time - a->t) / span;
            pos[0] = a->x + (b->x - a->x) * f, pos[1] = a->y + (b->y - a->y) * f, pos[2] = a->z + (b->z - a->z) * f;
        }
    }
    return true;
}

int pb_passed(pb_t *pb, const pb_sample_t **first)
{
    // Hands out reported+1 .. segment inclusive. The pointer points into samples, so a later
    // pb_push or pb_pose can move what it points at.
    int n = pb->count > 0 ? pb->segment - pb->reported : 0;
    if (n <= 0) {
        *first = nullptr;
        return 0;
    }
    *first = &pb->samples[pb->reported + 1];
    pb->reported = pb->segment;
    return n;
}

// ---- trail --------------------------------------------------------------------------------------

int32_t trail_limit(void)
{
    // Cached after the first call, so a change to the variable later has no effect.
    if (g_limit) return g_limit;
    g_limit = LIMIT_HIGH;
    char buf[64], *end = nullptr;
    if (plat_getenv("FERROWVALE_TRAIL_MAX", buf, sizeof buf)) {
        long v = strtol(buf, &end, 10);
        // Only a whole decimal number with nothing after it and inside 1,000 .. 2,000,000 replaces
        // the default; anything else leaves 2,000,000.
        if (end != buf && *end == 0 && v >= LIMIT_LOW && v <= LIMIT_HIGH) g_limit = (int32_t)v;
    }
    return g_limit;
}

void trail_color(const trail_t *tr, const float v[4], uint32_t tag, float out[3])
{
    // Scales not yet positive fall back to 1000, 20 and 20 so the colour ramp never divides by
    // zero.
    float fs = tr->scale[0] > 0 ? tr->scale[0] : 1000, ks = tr->scale[1] > 0 ? tr->scale[1] : 20,
          cs = tr->scale[2] > 0 ? tr->scale[2] : 20;
    switch (tr->mode) {
    case TRAIL_FEED: return scene_turbo(out, v[0] / fs);
    case TRAIL_FORCE: return v[1] > 0 ? scene_turbo(out, v[1] / ks) : copy3(out, NO_VALUE);
    // Chip colouring also depends on force: a point without positive force is NO_VALUE whatever
    // its chip value.
    case TRAIL_CHIP: return v[1] > 0 ? scene_turbo(out, v[2] / cs) : copy3(out, NO_VALUE);
    case TRAIL_MARGIN:
        // A NaN or non-positive margin fails every test and comes out NO_VALUE.
        return copy3(out, v[3] > 1 ? CHATTERS : v[3] > 0.8f ? NEAR_LIMIT : v[3] > 0 ? STABLE : NO_VALUE);
    case TRAIL_LINE:
        // Only tags whose bits above 21 match this program's prog_tag get a line colour, from the
        // low 21 bits; tag 0 and other programs are grey.
        if (tag != 0 && (tag >> 21) == tr->prog_tag) return scene_line_color(tag & LINE_MASK, out);
        return copy3(out, NO_VALUE);
    default: return copy3(out, PLAIN);
    }
}

void trail_set(trail_t *tr, const scene_t *s, int32_t i, const double pos[3], const float val[4], uint32_t tag)
{
    if (i < 0 || i >= tr->capacity) return;   // no point there to write
    float *p = tr->pos + 3 * (size_t)i, *v = tr->val + 4 * (size_t)i;
    // Millimetres become metres about the scene's x and y centres; z is measured up from z_bottom
    // and lifted by table_top.
    p[0] = (float)((pos[0] - s->x_centre) / 1000);
    p[1] = (float)((pos[1] - s->y_centre) / 1000);
    p[2] = (float)((pos[2] - s->z_bottom + s->table_top) / 1000);
    for (int k = 0; k < 4; k++) v[k] = val[k];
    tr->tags[i] = tag;
    trail_color(tr, val, tag, tr->col + 3 * (size_t)i);
    // An empty dirty range (last < first) starts at i; otherwise it only widens to cover i.
    if (tr->dirty_last < tr->dirty_first) tr->dirty_first = tr->dirty_last = i;
    else if (i < tr->dirty_first) tr->dirty_first = i;
    else if (i > tr->dirty_last) tr->dirty_last = i;
}

void trail_add(trail_t *tr, const scene_t *s, const pb_sample_t *p)
{
    // Also sets the default scales on a trail that was zero-initialised instead of cleared.
    if (!(tr->scale[0] > 0)) tr->scale[0] = 1000, tr->scale[1] = 20, tr->scale[2] = 20;
    double pos[3] = {p->x, p->y, p->z};
    // Samples less than 1e-4 mm away from the last one (summed over the axes) add nothing; this
    // also keeps the later run length above zero.
    if (tr->has_last &&
        fabs(pos[0] - tr->last[0]) + fabs(pos[1] - tr->last[1]) + fabs(pos[2] - tr->last[2]) < 1e-4)
        return;
    float v[4] = {p->feed, p->force, p->chip, p->margin};
    for (int k = 0; k < 3; k++)
        if (v[k] > tr->scale[k]) {
            // A scale jumps to 1.25 times the new maximum, so a slowly rising value does not force
            // a full recolour on every sample. Index k maps to mode k + 1: feed, force, chip.
            tr->scale[k] = 1.25f * v[k];
            if (tr->mode == k + 1) tr->recolor = true;
        }
    uint32_t tag = (uint32_t)p->tag;
    if (tr->count > 0 && continues_run(tr, pos, v, tag)) {
        // Merging moves the last point forward along the run. last_val, last_tag and the run
        // itself stay unchanged, so later samples are compared with the run's first values and
        // drift cannot build up.
        trail_set(tr, s, tr->count - 1, pos, v, tag);
        for (int k = 0; k < 3; k++) tr->last[k] = pos[k];
        return;
    }
    // At the limit the older half goes before room is checked, so the count stays at or below
    // trail_limit().
    if (tr->count >= trail_limit()) trail_halve(tr);
    if (!trail_room(tr)) return;
    trail_set(tr, s, tr->count, pos, v, tag);
    tr->count++;
    for (int k = 0; k < 4; k++) tr->last_val[k] = v[k];
    tr->last_tag = tag;
    if (tr->has_last) {
        double d[3] = {pos[0] - tr->last[0], pos[1] - tr->last[1], pos[2] - tr->last[2]};
        double len = sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
        // The new run goes from the previous point through this one; the first point of a trail
        // has no run, so nothing merges into it.
        for (int k = 0; k < 3; k++) tr->run_start[k] = tr->last[k], tr->run_dir[k] = d[k] / len;
        tr->run_known = true;
    }
    for (int k = 0; k < 3; k++) tr->last[k] = pos[k];
    tr->has_last = true;
}

void trail_recolor(trail_t *tr)
{
    tr->recolor = false;
    // Called after a scale grew under the current mode; every colour changes, so the whole range
    // is marked.
    for (int32_t i = 0; i < tr->count; i++) trail_color(tr, tr->val + 4 * (size_t)i, tr->tags[i], tr->col + 3 * (size_t)i);
    if (tr->count > 0) tr->dirty_first = 0, tr->dirty_last = tr->count - 1;
}

void trail_clear(trail_t *tr)
{
    // The arrays, capacity and nomem stay, so the next points reuse the memory without allocating.
    tr->count = 0;
    tr->has_last = tr->run_known = tr->recolor = false;
    tr->dirty_first = 0, tr->dirty_last = -1;
    // These are the same default scales that trail_add and trail_color fall back to.
    tr->scale[0] = 1000, tr->scale[1] = 20, tr->scale[2] = 20;
}

void trail_free(trail_t *tr)
{
    free(tr->pos);
    free(tr->col);
    free(tr->val);
    free(tr->tags);
    *tr = trail_t{};
}
