// Toolpaths in the view: the program's preview or a path another page shows, with an optional
// ghost behind it, turned into seven lists of scene segments (feeds, dashed rapids, pass kinds,
// the highlighted layer range, the dashed ghost) and red boxes at the preview's problem spots.
// Also the tool's point at a time of the path and paths built from G-code text.
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "prog/gprev.h"
#include "session/job.h"
#include "view/scene.h"
#include "view/view3d.h"

namespace {

// Ceiling on one segment list's size in points, two per segment; lines_push refuses a segment that
// would pass it, and that refusal ends the pass that was filling the list.
const int32_t LIST_MAX = 20000000;     // points
// Shared dash budget: once a pass has cut this many rapid pieces, later rapids are drawn solid,
// and once the ghost's estimated dash count passes it, later ghost segments are drawn solid.
const int32_t DASH_BUDGET = 200000;
// A rapid is cut into pieces of about RAPID_PIECE mm, and the first RAPID_ON of each piece is
// drawn. A 12 mm rapid gives floor(12/5) = 2 pieces of 6 mm, each drawn for 3.6 mm.
const double RAPID_PIECE = 5, RAPID_ON = 0.6;
const int32_t RAPID_PIECES_MAX = 400;
// Ghost dash pattern in mm: 1.5 drawn, then 1.0 blank, repeating every 2.5. Ghost segments longer
// than GHOST_SKIP are left out.
const double GHOST_PERIOD = 2.5, GHOST_ON = 1.5, GHOST_SKIP = 5000;

void table_point(const scene_t *s, const double mm[3], float out[3])
{
    // Maps a machine-mm point into scene space. With no scene every point collapses to the origin.
    if (s) scene_tip_on_table(s, mm, out);
    else out[0] = out[1] = out[2] = 0;
}

// Appends one segment; false when the list is full or cannot grow.
bool lines_push(path_lines_t *l, const scene_t *s, const double a[3], const double b[3])
{
    // count is in points, so one segment needs two more. The check comes before any growth, so a
    // full list stays unchanged.
    if (l->count + 2 > LIST_MAX) return false;
    if (l->count + 2 > l->cap) {
        // Grows from the current capacity, or from 256 for an empty list, doubling until it holds
        // count + 2. With count 256 and cap 256 the new capacity is 512.
        int64_t cap = l->cap > 0 ? l->cap : 256;
        while (cap <= (int64_t)l->count + 1) cap *= 2;
        // The clamp cannot drop below count + 2, because the check above already kept count + 2
        // within LIST_MAX.
        if (cap > LIST_MAX) cap = LIST_MAX;
        // If realloc fails, the old buffer and its points stay valid and the list keeps what it
        // had.
        float *p = (float *)realloc(l->pts, (size_t)cap * 3 * sizeof(float));
        if (!p) return false;
        l->pts = p;
        l->cap = (int32_t)cap;
    }
    table_point(s, a, l->pts + 3 * l->count);
    table_point(s, b, l->pts + 3 * (l->count + 1));
    l->count += 2;
    return true;
}

void lerp(const double a[3], const double b[3], double u, double out[3])
{
    for (int i = 0; i < 3; i++) out[i] = a[i] + (b[i] - a[i]) * u;
}

void point_of(const float *pts, int i, double out[3])
{
    for (int k = 0; k < 3; k++) out[k] = pts[3 * i + k];
}

double dist3(const double a[3], const double b[3])
{
    return sqrt((b[0] - a[0]) * (b[0] - a[0]) + (b[1] - a[1]) * (b[1] - a[1]) + (b[2] - a[2]) * (b[2] - a[2]));
}

// Which list a feed move of that program line goes to.
int feed_list(const view3d *v, int32_t line)
{
    // Line numbers below 1 go to list 0, the plain feed list. A path without line numbers passes 0
    // here.
    if (line < 1) return 0;
    bool in_range = v->layer_first <= line && line <= v->layer_last;
    // Without a pass table, or for a line past its end, only the highlighted layer range can move
    // a feed out of list 0.
    if (!v->passes || line >= v->n_passes) return in_range ? 5 : 0;
    if (in_range) return 5;
    // The layer range wins over the pass kind. Pass kinds 2 to 4 pick lists 2 to 4, and any other
    // kind falls back to list 0.
    uint8_t k = v->passes[line];
    return k >= 2 && k <= 4 ? k : 0;
}

bool rapid(view3d *v, const double a[3], const double b[3], int32_t *pieces)
{
    double len = dist3(a, b);
    // Rapids of RAPID_PIECE mm or less, and every rapid after the budget is spent, are drawn
    // solid. Long rapids are capped: 3000 mm gives 600 pieces, cut to 400.
    int n = len <= RAPID_PIECE || *pieces >= DASH_BUDGET ? 0 : (int)fmin(floor(len / RAPID_PIECE), RAPID_PIECES_MAX);
    if (n == 0) return lines_push(&v->lists[1], v->scene, a, b);
    for (int j = 0; j < n; j++) {
        double p[3], q[3];
        // Piece j runs from j/n to (j + 0.6)/n of the way along, leaving the rest of each piece as
        // a gap.
        lerp(a, b, (double)j / n, p);
        lerp(a, b, (j + RAPID_ON) / n, q);
        if (!lines_push(&v->lists[1], v->scene, p, q)) return false;
    }
    *pieces += n;
    return true;
}

void path_pass(view3d *v, const spath_t *p)
{
    int32_t pieces = 0;
    // Starts at 1 because kinds[i] describes the move that ends at point i and starts at point i -
    // 1.
    for (int i = 1; i < p->count; i++) {
        uint8_t k = p->kinds[i];
        // Kind 0 marks a break: no segment joins point i - 1 to point i.
        if (k == 0) continue;
        double a[3], b[3];
        point_of(p->pts, i - 1, a);
        point_of(p->pts, i, b);
        bool ok;
        if (k == 1) ok = rapid(v, a, b, &pieces);
        else ok = lines_push(&v->lists[feed_list(v, p->lines ? p->lines[i] : 0)], v->scene, a, b);
        // The first refusal stops the whole pass, so every later segment of the path is dropped
        // from all lists.
        if (!ok) return;
    }
}

// Dashes of the ghost along a → b from the pattern's phase; false on a refusal.
bool ghost_dashes(view3d *v, const double a[3], const double b[3], double len, double *phase)
{
    // s walks along the segment. phase carries the dash pattern across segments, so a dash can
    // continue across a joint. Starting at phase 0 with len 4: 0 to 1.5 is drawn, 1.5 to 2.5 is
    // blank, then the phase wraps and 2.5 to 4 is drawn.
    double s = 0;
    while (s < len) {
        // One subtraction is enough, because a run never carries the phase past the end of its
        // current on or off stretch, so the phase never exceeds one period.
        if (*phase >= GHOST_PERIOD) *phase -= GHOST_PERIOD;
        bool on = *phase < GHOST_ON;
        // A run ends at the next on/off boundary or at the end of the segment, whichever comes
        // first.
        double run = fmin((on ? GHOST_ON : GHOST_PERIOD) - *phase, len - s);
        if (on) {
            double p[3], q[3];
            lerp(a, b, s / len, p);
            lerp(a, b, (s + run) / len, q);
            if (!lines_push(&v->lists[6], v->scene, p, q)) return false;
        }
        s += run;
        *phase += run;
    }
    return true;
}

void ghost_pass(view3d *v)
{
    double phase = 0, total = 0;
    for (int i = 1; i < v->n_ghost; i++) {
        // A break restarts the dash pattern, so every stretch that follows a gap begins with a
        // drawn dash.
        if (v->ghost_kinds[i] == 0) {
            phase = 0;
            continue;
        }
        double a[3], b[3];
        point_of(v->ghost_pts, i - 1, a);
        point_of(v->ghost_pts, i, b);
        double len = dist3(a, b);
        // Segments that are not finite or are longer than GHOST_SKIP are skipped. They still leave
        // the phase unchanged.
        if (!std::isfinite(len) || len > GHOST_SKIP) continue;
        // Estimates the dashes this segment adds: floor(len / 2.5) + 1, so a 10 mm segment counts
        // 5. Once the running total passes the budget, the rest of the ghost is drawn solid.
        total += floor(len / GHOST_PERIOD) + 1;
        bool ok = total > DASH_BUDGET || len <= 0 ? lines_push(&v->lists[6], v->scene, a, b)
                                                  : ghost_dashes(v, a, b, len, &phase);
        if (!ok) return;
    }
}

void path_marks(view3d *v, const spath_t *p)
{
    // The marks mesh is rebuilt from scratch on every call. With no scene it ends up empty.
    vmesh_begin(&v->marks_mesh);
    const float red[3] = {0.9f, 0.1f, 0.1f};
    // At most 16 marks are read, the size of spath_t.marks. Each becomes a red box reaching from 2
    // below to 2 above the mark's third coordinate.
    for (int i = 0; v->scene && i < p->n_marks && i < 16; i++) {
        const float *m = p->marks[i];
        vmesh_box(&v->marks_mesh, v->scene, red, m[0], m[1], 2, 2, 0, m[2] - 2.0, m[2] + 2.0);
    }
    vmesh_end(&v->marks_mesh);
}

template <class T> bool dup(T **dst, const T *src, int64_t n)
{
    // A null source frees the destination and leaves it null, and counts as success, so optional
    // arrays such as lines or times follow the source.
    if (!src) {
        free(*dst);
        *dst = nullptr;
        return true;
    }
    // Always allocates at least one element, so a non-null source gives a non-null copy even when
    // n is 0. If realloc fails, *dst stays untouched.
    T *p = (T *)realloc(*dst, (size_t)(n < 1 ? 1 : n) * sizeof(T));
    if (!p) return false;
    memcpy(p, src, (size_t)n * sizeof(T));
    *dst = p;
    return true;
}

double round_to(double x, double step)
{
    // Snaps x to the nearest multiple of step: round_to(12.34567, 0.01) gives 12.35.
    return round(x / step) * step;
}

void path_preview_ctx(const bridge_state_t *snap, int flags, bool tool_len, gprev_ctx *c)
{
    // Starts from zeros plus fixed defaults. Without a snapshot these defaults are all the preview
    // gets.
    memset(c, 0, sizeof *c);
    c->plane = 17;
    for (int a = 0; a < 3; a++) c->rapid[a] = 5000;
    if (!snap) return;
    // A work-offset index outside 0 to 8 falls back to 0.
    int w = snap->ctl.wcs >= 0 && snap->ctl.wcs <= 8 ? snap->ctl.wcs : 0;
    c->wcs_active = w;
    c->wcs_rot[w] = snap->ctl.wcs_rot;
    for (int a = 0; a < 3; a++) {
        // A per-axis rapid rate is taken only when positive, so a zero or missing rate keeps the
        // 5000 default.
        if (snap->max_rate[a] > 0) c->rapid[a] = snap->max_rate[a];
        // Any nonzero flags keep only the rates and the work rotation. Offsets, home and positions
        // stay zero.
        if (flags != 0) continue;
        c->wcs[w][a] = snap->ctl.wcs_off[a];
        c->g92[a] = snap->ctl.g92[a];
        c->home[a] = snap->ctl.home[a];
        c->mpos[a] = round_to(snap->mpos[a], 0.0001);
        // The display offset is the displayed position minus the rounded machine position, rounded
        // to 0.01.
        c->disp[a] = round_to(snap->pos[a] - c->mpos[a], 0.01);
    }
    if (tool_len) c->tlo = snap->ctl.tlo;
}

}  // namespace

void path_rebuild(view3d *v)
{
    // Counts are reset but the buffers are kept, so a rebuild reuses the earlier allocations.
    for (auto &l : v->lists) l.count = 0;
    const spath_t *p = v3d_path(v);
    if (p->pts && p->kinds) path_pass(v, p);
    // The ghost is drawn only while a set path is shown.
    if (v->set_shown && v->ghost_pts && v->ghost_kinds) ghost_pass(v);
    // Every version is bumped even when a list ends up empty, so a list that was cleared is also
    // noticed as changed.
    for (auto &l : v->lists) l.version++;
    // Marks come from the active path. A set path always has n_marks 0, so only the program
    // preview shows boxes.
    path_marks(v, p);
    v->dirty = true;
}

void v3d_path_show(view3d *v, const spath_t *path)
{
    if (!path) {
        // Hiding an already hidden set path does nothing and skips the rebuild.
        if (!v->set_shown) return;
        v->set_shown = false;
        path_rebuild(v);
        return;
    }
    spath_t *s = &v->set_path;
    // A negative count is treated as an empty path.
    int64_t n = path->count > 0 ? path->count : 0;
    // The && stops at the first failed copy, so some arrays may already hold new data while others
    // are stale. The count of 0 below keeps any of them from being read.
    bool ok = dup(&s->pts, path->pts, 3 * n) && dup(&s->kinds, path->kinds, n) && dup(&s->lines, path->lines, n) &&
              dup(&s->times, path->times, n);
    // A non-empty path must bring points and kinds. Without them it is refused like a failed copy,
    // and the program preview shows instead.
    if (!ok || (n > 0 && (!s->pts || !s->kinds))) {
        s->count = 0;
        v->set_shown = false;
        path_rebuild(v);
        return;
    }
    s->count = (int32_t)n;
    s->cap = n;
    s->version++;
    s->n_marks = 0;
    v->set_shown = true;
    path_rebuild(v);
}

void v3d_path_ghost(view3d *v, const float *points, const uint8_t *kinds, int n)
{
    // Any failure, including n of 0 or a null array, drops both ghost arrays together, so they
    // never disagree.
    bool ok = n > 0 && points && kinds && dup(&v->ghost_pts, points, 3 * (int64_t)n) &&
              dup(&v->ghost_kinds, kinds, n);
    if (!ok) {
        free(v->ghost_pts), free(v->ghost_kinds);
        v->ghost_pts = nullptr, v->ghost_kinds = nullptr;
    }
    v->n_ghost = ok ? n : 0;
    // The ghost only appears alongside a set path, so a rebuild is needed only then.
    if (v->set_shown) path_rebuild(v);
}

void v3d_path_passes(view3d *v, const uint8_t *kinds, int n)
{
    bool ok = kinds && n > 0 && dup(&v->passes, kinds, n);
    if (!ok) {
        free(v->passes);
        v->passes = nullptr;
    }
    v->n_passes = ok ? n : 0;
    // Pass kinds also change the program preview's lists, so this always rebuilds.
    path_rebuild(v);
}

void v3d_path_layer(view3d *v, int first, int last)
{
    // An unchanged range skips the rebuild.
    if (first == v->layer_first && last == v->layer_last) return;
    v->layer_first = first, v->layer_last = last;
    path_rebuild(v);
}

const spath_t *v3d_path(const view3d *v)
{
    // A shown set path takes the place of the program's preview everywhere the active path is
    // read.
    return v->set_shown ? &v->set_path : &v->prog_path;
}

bool v3d_path_shown(const view3d *v)
{
    return v->set_shown;
}

double v3d_path_len(const view3d *v)
{
    const spath_t *p = v3d_path(v);
    // The last time is the path's length in seconds. A path with fewer than two points, or without
    // times, reports 0.
    return p->count >= 2 && p->times ? p->times[p->count - 1] : 0;
}

bool v3d_path_at(const view3d *v, float out[3], int32_t *line, double t)
{
    const spath_t *p = v3d_path(v);
    if (p->count < 2 || !p->times) return false;
    // Binary search for the first point whose time is at least t. A t past the end picks the last
    // point. With times {0, 2, 5} and t = 3 it finds k = 2, and u = (3 - 2)/(5 - 2) puts the tool
    // a third of the way from point 1 to point 2.
    int lo = 0, hi = p->count - 1;
    if (t > p->times[hi]) lo = hi;
    while (lo < hi) {
        int mid = (lo + hi) / 2;
        if (p->times[mid] >= t) hi = mid;
        else lo = mid + 1;
    }
    int k = lo;
    double mm[3], a[3], b[3];
    point_of(p->pts, k, b);
    // The first point, or a move whose time does not advance, gives the move's end point as is,
    // with no division by a zero span.
    if (k == 0 || p->times[k] <= p->times[k - 1]) {
        memcpy(mm, b, sizeof mm);
    } else {
        point_of(p->pts, k - 1, a);
        // u is clamped to 0..1, so a t before the start stays on the first point.
        double u = fmin(fmax((t - p->times[k - 1]) / (p->times[k] - p->times[k - 1]), 0.0), 1.0);
        lerp(a, b, u, mm);
    }
    table_point(v->scene, mm, out);
    // The line reported is that of the move being travelled, the one ending at point k.
    if (line) *line = p->lines ? p->lines[k] : 0;
    return true;
}

int32_t v3d_path_bucket(const view3d *v, int i)
{
    // An out-of-range list index reads as 0 points.
    return i >= 0 && i < V3D_LISTS ? v->lists[i].count : 0;
}

int32_t v3d_path_points(const view3d *v, int32_t *total)
{
    if (total) {
        *total = 0;
        for (auto &l : v->lists) *total += l.count;
    }
    // Returns the active path's point count. *total gets the points across all seven segment
    // lists.
    return v3d_path(v)->count;
}

void v3d_paths_free(view3d *v)
{
    spath_free(&v->prog_path);
    spath_free(&v->set_path);
    free(v->ghost_pts), free(v->ghost_kinds), free(v->passes);
    v->ghost_pts = nullptr, v->ghost_kinds = nullptr, v->passes = nullptr;
    v->n_ghost = v->n_passes = 0;
    for (auto &l : v->lists) {
        free(l.pts);
        // Each list is reset to an empty one after its buffer is freed, so a later rebuild starts
        // from nothing.
        l = path_lines_t{};
    }
    vmesh_free(&v->marks_mesh);
}

bool spath_build(const char *text, const bridge_state_t *snap, int flags, spath_t *out)
{
    int *nums = nullptr, n = 0;
    char **lines = job_split(text ? text : "", &nums, &n);
    // Bit 1 of flags leaves the tool length out, both for Z and for the preview's tool offset.
    bool tool_len = snap && !(flags & 1);
    double tl = tool_len ? snap->tool_offset : 0;
    // out is emptied first, so every failure below leaves it empty.
    spath_free(out);
    if (!lines || n <= 0) {
        job_split_free(lines, nums, n);
        return false;
    }
    gprev_ctx ctx;
    path_preview_ctx(snap, flags, tool_len, &ctx);
    gprev_t pv = {};
    gprev_build(&pv, lines, nums, n, &ctx);
    job_split_free(lines, nums, n);
    int64_t k = pv.n;
    if (k > 0) {
        out->pts = (float *)malloc((size_t)k * 3 * sizeof(float));
        out->kinds = (uint8_t *)malloc((size_t)k);
        out->lines = (int32_t *)malloc((size_t)k * sizeof(int32_t));
        // Times are copied only when the preview produced them. A missing buffer counts as a
        // failure only when they exist.
        out->times = pv.time ? (float *)malloc((size_t)k * sizeof(float)) : nullptr;
    }
    if (k <= 0 || !out->pts || !out->kinds || !out->lines || (pv.time && !out->times)) {
        spath_free(out);
        gprev_free(&pv);
        return false;
    }
    for (int64_t i = 0; i < k; i++) {
        out->pts[3 * i] = pv.xyz[3 * i];
        out->pts[3 * i + 1] = pv.xyz[3 * i + 1];
        // Z is lowered by the tool offset here, so stored points give the tool tip rather than the
        // spindle.
        out->pts[3 * i + 2] = (float)(pv.xyz[3 * i + 2] - tl);
        // Only the low two bits of each preview kind are kept, giving the 0 to 3 range that
        // spath_t.kinds uses.
        out->kinds[i] = pv.kind[i] & 3;
        out->lines[i] = pv.line ? pv.line[i] : 0;
        if (out->times) out->times[i] = pv.time[i];
    }
    out->count = (int32_t)k;
    out->cap = k;
    out->version = 1;
    gprev_free(&pv);
    return true;
}

void spath_free(spath_t *p)
{
    if (!p) return;
    free(p->pts), free(p->kinds), free(p->lines), free(p->times);
    // Zeroing the record leaves null pointers, so a second call frees nothing.
    memset(p, 0, sizeof *p);
}

void spath_zero(const bridge_state_t *snap, double out[3])
{
    spath_t p = {};
    out[0] = out[1] = out[2] = 0;
    // Runs a one-line program moving to X0 Y0 Z0 under the snapshot's offsets. Its last point is
    // where work zero lies in machine mm, tool length included. On failure the result stays at the
    // origin.
    if (spath_build("G90 G0 X0 Y0 Z0\n", snap, 0, &p) && p.count > 0)
        for (int i = 0; i < 3; i++) out[i] = p.pts[3 * (p.count - 1) + i];
    spath_free(&p);
}
