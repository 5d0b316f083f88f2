// Joining open pieces: duplicates are found through keys sorted on a grid of 4e cells, chain ends
// through an end table sorted on a grid of tolerance cells, so n pieces cost about n log n.
#include "cam/cam_join.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

#include <algorithm>

// cam_paths_join drives everything through one cj_state_t, which holds the path set, a removed
// flag and a used flag per path, and the sorted end table. It first drops copies, then builds the
// end table from the open paths that survive. Next it grows each unused open path from its tail
// and, after one reversal, from its head, each time taking the nearest unused end and flagging the
// attached path removed. A second copy pass catches chains that turned out equal, and cj_compact
// finally frees the flagged paths.
struct cj_end_t {
    double cx, cy, x, y;
    int path, end;
};

// Dedup key: vertex count, closed flag, the path's key cell and its index.
struct cj_key_t {
    int n, closed;
    double cx, cy;
    int path;
};

// removed marks paths to free at the end; used marks paths already in a chain, so cj_find skips
// their ends.
struct cj_state_t {
    cam_paths_t *set;
    unsigned char *removed, *used;
    cj_end_t *ends;
    int nends;
    double tol;
};

// realloc from null acts as malloc; a zero size is raised to 1 so an empty set still gets a block
// and is not taken for a failed allocation.
static void *cj_alloc(size_t size) { return realloc(nullptr, size ? size : 1); }

static int cj_cmp3(double a, double b) { return a < b ? -1 : a > b ? 1 : 0; }

// Cell x and cell y come first so all ends of one cell sit together for cj_find's binary search;
// the remaining keys only make the order total.
static int cj_end_cmp(const cj_end_t *a, const cj_end_t *b)
{
    int c = cj_cmp3(a->cx, b->cx);
    if (!c) c = cj_cmp3(a->cy, b->cy);
    if (!c) c = cj_cmp3(a->x, b->x);
    if (!c) c = cj_cmp3(a->y, b->y);
    if (!c) c = (a->path > b->path) - (a->path < b->path);
    if (!c) c = (a->end > b->end) - (a->end < b->end);
    return c;
}

// Only paths with the same vertex count and closed flag can be copies, so those lead, then the key
// cell.
static int cj_key_cmp(const cj_key_t *a, const cj_key_t *b)
{
    int c = (a->n > b->n) - (a->n < b->n);
    if (!c) c = (a->closed > b->closed) - (a->closed < b->closed);
    if (!c) c = cj_cmp3(a->cx, b->cx);
    if (!c) c = cj_cmp3(a->cy, b->cy);
    if (!c) c = (a->path > b->path) - (a->path < b->path);
    return c;
}

// A square test, each axis within e, rather than a round distance.
static bool cj_near(const double *a, const double *b, double e)
{
    return fabs(a[0] - b[0]) <= e && fabs(a[1] - b[1]) <= e;
}

// B matches A vertex for vertex, forwards at some shift or backwards with negated bulges.
static bool cj_same(const cam_path_t *a, const cam_path_t *b, double e)
{
    // Callers compare only paths of equal count, so b->n equals n. A closed path is tried at every
    // rotation s and an open one only unrotated, with bulges checked for the n-1 segments of an
    // open path. Backwards, b is walked down from `anchor` and each bulge is taken negated from
    // one vertex lower. For open n = 3, a0, a1, a2 meet b2, b1, b0, and a's bulge 0 meets minus
    // b's bulge 1.
    int n = a->n, shifts = a->closed ? n : 1;
    int bulges = a->closed ? n : n - 1;
    for (int s = 0; s < shifts; s++) {
        bool ok = true;
        for (int k = 0; k < n && ok; k++) {
            const double *va = a->v[k], *vb = b->v[(k + s) % n];
            ok = cj_near(va, vb, e) && (k >= bulges || fabs(va[2] - vb[2]) <= 1e-6);
        }
        if (ok) return true;
        int anchor = a->closed ? s : n - 1;
        ok = true;
        for (int k = 0; k < n && ok; k++) {
            const double *va = a->v[k], *vb = b->v[((anchor - k) % n + n) % n];
            const double *vbb = b->v[((anchor - k - 1) % n + n) % n];
            ok = cj_near(va, vb, e) && (k >= bulges || fabs(va[2] + vbb[2]) <= 1e-6);
        }
        if (ok) return true;
    }
    return false;
}

// Rounds to the nearest cell of side 4e, so points within e of each other land in the same or a
// neighbouring cell.
static void cj_cell4(const double *v, double e, double *cx, double *cy)
{
    *cx = floor(v[0] / (4 * e) + 0.5);
    *cy = floor(v[1] / (4 * e) + 0.5);
}

// Each live path gets one key cell, the smallest in x then y among its vertices, or among just its
// two ends for an open path, which reversal does not change. After sorting, each key scans keys of
// its count and flag in columns cx-1 to cx+1 and rows cy-1 to cy+1. Of two copies the higher index
// is removed, so the earlier one survives. Returns 0 only when the keys cannot be allocated,
// before any path is flagged.
static int cj_dedup(cj_state_t *st, double e, int *twice)
{
    cam_paths_t *set = st->set;
    cj_key_t *keys = (cj_key_t *)cj_alloc(sizeof(cj_key_t) * (size_t)set->n);
    if (!keys) return 0;
    int nk = 0;
    for (int i = 0; i < set->n; i++) {
        const cam_path_t *p = &set->p[i];
        if (st->removed[i]) continue;
        cj_key_t k = {p->n, p->closed ? 1 : 0, 0, 0, i};
        bool first = true;
        for (int j = 0; j < p->n; j++) {
            if (!p->closed && j != 0 && j != p->n - 1) continue;
            double cx, cy;
            cj_cell4(p->v[j], e, &cx, &cy);
            if (first || cx < k.cx || (cx == k.cx && cy < k.cy)) k.cx = cx, k.cy = cy;
            first = false;
        }
        keys[nk++] = k;
    }
    std::sort(keys, keys + nk, [](const cj_key_t &a, const cj_key_t &b) { return cj_key_cmp(&a, &b) < 0; });
    for (int i = 0; i < nk; i++) {
        const cj_key_t *ki = &keys[i];
        if (st->removed[ki->path]) continue;
        for (double cx = ki->cx - 1; cx <= ki->cx + 1; cx++) {
            // the keys of the same count and closed flag in cell column cx with cy - 1 <= cell y
            int lo = 0, hi = nk;
            // The probe's path of -1 sorts before every real key with equal fields, so lo lands on
            // the first key at or after cell (cx, cy-1).
            while (lo < hi) {
                int mid = (lo + hi) / 2;
                cj_key_t probe = {ki->n, ki->closed, cx, ki->cy - 1, -1};
                if (cj_key_cmp(&keys[mid], &probe) < 0) lo = mid + 1; else hi = mid;
            }
            for (int j = lo; j < nk; j++) {
                const cj_key_t *kj = &keys[j];
                if (kj->n != ki->n || kj->closed != ki->closed || kj->cx != cx || kj->cy > ki->cy + 1) break;
                if (j == i || ki->n < 2) continue;
                // a is the lower path index; XOR-ing both indices with a leaves the other one.
                int a = ki->path < kj->path ? ki->path : kj->path, b = ki->path ^ kj->path ^ a;
                if (st->removed[a] || st->removed[b]) continue;
                if (cj_same(&set->p[a], &set->p[b], e)) {
                    st->removed[b] = 1;
                    (*twice)++;
                }
            }
        }
    }
    free(keys);
    return 1;
}

static bool cj_chainable(const cj_state_t *st, int i)
{
    const cam_path_t *p = &st->set->p[i];
    return !st->removed[i] && !p->closed && p->n >= 2;
}

// Makes two entries per chainable path, end 0 for its first vertex and end 1 for its last, in
// cells of side tol found by floor. The table is built once and is not updated as paths grow.
static int cj_build_ends(cj_state_t *st)
{
    cam_paths_t *set = st->set;
    st->ends = (cj_end_t *)cj_alloc(sizeof(cj_end_t) * 2 * (size_t)set->n);
    if (!st->ends) return 0;
    st->nends = 0;
    for (int i = 0; i < set->n; i++) {
        if (!cj_chainable(st, i)) continue;
        const cam_path_t *p = &set->p[i];
        for (int end = 0; end < 2; end++) {
            const double *v = p->v[end ? p->n - 1 : 0];
            st->ends[st->nends++] = {floor(v[0] / st->tol), floor(v[1] / st->tol), v[0], v[1], i, end};
        }
    }
    std::sort(st->ends, st->ends + st->nends, [](const cj_end_t &a, const cj_end_t &b) { return cj_end_cmp(&a, &b) < 0; });
    return 1;
}

// Index of the nearest unused end within tol of P in a square, or -1.
static int cj_find(const cj_state_t *st, const double *pt)
{
    // An end within tol on both axes lies in the point's cell or one of its eight neighbours, so
    // nine binary searches cover every candidate. Ends of used paths, the growing path's own
    // included, are skipped; the smallest squared distance wins, with ties going to the lower
    // table index.
    double gx = floor(pt[0] / st->tol), gy = floor(pt[1] / st->tol);
    int best = -1;
    double best_d = 0;
    for (int dx = -1; dx <= 1; dx++) {
        for (int dy = -1; dy <= 1; dy++) {
            double cx = gx + dx, cy = gy + dy;
            int lo = 0, hi = st->nends;
            while (lo < hi) {
                int mid = (lo + hi) / 2;
                const cj_end_t *m = &st->ends[mid];
                if (m->cx < cx || (m->cx == cx && m->cy < cy)) lo = mid + 1; else hi = mid;
            }
            for (int k = lo; k < st->nends && st->ends[k].cx == cx && st->ends[k].cy == cy; k++) {
                const cj_end_t *en = &st->ends[k];
                if (st->used[en->path]) continue;
                double ddx = en->x - pt[0], ddy = en->y - pt[1];
                if (fabs(ddx) > st->tol || fabs(ddy) > st->tol) continue;
                double d = ddx * ddx + ddy * ddy;
                if (best < 0 || d < best_d || (d == best_d && k < best)) best = k, best_d = d;
            }
        }
    }
    return best;
}

// Appends path j (from its second vertex) to path i; P takes j's first bulge.
static int cj_attach(cam_path_t *pi, cam_path_t *pj)
{
    // j's first vertex meets i's last and is dropped, so 4 vertices plus 3 give 6. i's last vertex
    // keeps its position but takes j's first bulge, which describes the segment leaving it.
    // Capacity at least doubles; a failed realloc leaves i as it was and answers 0.
    int need = pi->n + pj->n - 1;
    if (need > pi->cap) {
        int cap = pi->cap * 2 > need ? pi->cap * 2 : need;
        void *v = realloc(pi->v, sizeof(double[3]) * (size_t)cap);
        if (!v) return 0;
        pi->v = (double(*)[3])v;
        pi->cap = cap;
    }
    pi->v[pi->n - 1][2] = pj->v[0][2];
    memcpy(pi->v[pi->n], pj->v[1], sizeof(double[3]) * (size_t)(pj->n - 1));
    pi->n = need;
    return 1;
}

static int cj_chain(cj_state_t *st, int i, int *joined)
{
    cam_paths_t *set = st->set;
    // Marking i used first keeps cj_find from offering i's own ends.
    st->used[i] = 1;
    int reverses = 0;
    // The tail grows until no end is near. The path is then reversed so the head becomes the tail,
    // and the second reversal restores the original direction once the head is done too.
    while (reverses < 2) {
        cam_path_t *pi = &set->p[i];
        int k = cj_find(st, pi->v[pi->n - 1]);
        if (k < 0) {
            cam_path_reverse(pi);
            reverses++;
            continue;
        }
        int j = st->ends[k].path;
        cam_path_t *pj = &set->p[j];
        st->removed[j] = st->used[j] = 1;
        // A match at j's last vertex means j runs backwards from there, so it is reversed to start
        // at the matched point.
        if (st->ends[k].end == 1) cam_path_reverse(pj);
        // A failed attach stops with the chain partly built, while j stays flagged removed.
        if (!cj_attach(pi, pj)) return 0;
        (*joined)++;
    }
    cam_path_t *pi = &set->p[i];
    // A path of at least three vertices whose first and last points lie within tol becomes closed,
    // and the last vertex is dropped as a repeat of the first.
    if (pi->n >= 3 && cj_near(pi->v[0], pi->v[pi->n - 1], st->tol)) {
        pi->closed = 1;
        pi->n--;
    }
    return 1;
}

// Frees the removed paths and closes the gaps.
static void cj_compact(cj_state_t *st)
{
    // Survivors move down in order; each struct copy carries its vertex array along.
    cam_paths_t *set = st->set;
    int k = 0;
    for (int i = 0; i < set->n; i++) {
        if (st->removed[i]) {
            cam_path_free(&set->p[i]);
            continue;
        }
        set->p[k++] = set->p[i];
    }
    set->n = k;
}

int cam_paths_join(cam_paths_t *set, int *joined, int *twice, double tol)
{
    *joined = *twice = 0;
    // A negative, zero or NaN tolerance fails at once with nothing touched.
    if (!(tol > 0)) return 0;
    cj_state_t st = {set, nullptr, nullptr, nullptr, 0, tol};
    st.removed = (unsigned char *)cj_alloc((size_t)set->n);
    st.used = (unsigned char *)cj_alloc((size_t)set->n);
    int ok = st.removed && st.used;
    if (ok) {
        memset(st.removed, 0, (size_t)set->n);
        memset(st.used, 0, (size_t)set->n);
    }
    // Copies are matched at the smaller of tol and 0.0001, so chaining can bridge gaps that the
    // copy test treats as different.
    double e = tol < 0.0001 ? tol : 0.0001;
    ok = ok && cj_dedup(&st, e, twice) && cj_build_ends(&st);
    if (!ok) {   // nothing changed yet
        *twice = 0;
        free(st.removed);
        free(st.used);
        free(st.ends);
        return 0;
    }
    // Chains start from paths in input order, so each chain is held by its lowest-indexed path and
    // keeps that path's place.
    for (int i = 0; i < set->n && ok; i++) {
        if (cj_chainable(&st, i) && !st.used[i]) ok = cj_chain(&st, i, joined);
    }
    // This pass also sees the closed paths that chaining made. Compaction runs even after a
    // failure, so flagged paths are always freed.
    if (ok) ok = cj_dedup(&st, e, twice);
    cj_compact(&st);
    free(st.removed);
    free(st.used);
    free(st.ends);
    return ok;
}
