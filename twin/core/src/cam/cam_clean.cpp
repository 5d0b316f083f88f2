// Path cleaning and arc fitting: vertices go when the path moves by less than the tolerance in
// total (the deviation already spent near each vertex is kept), and runs of chords that follow a
// circle become one arc of at most a half turn.
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "cam/cam_path.h"
#include "foundation/cam_math.h"

static const double cc_two_pi = 6.283185307179586;

static bool cc_straight(double bulge) { return fabs(bulge) < 1e-12; }

static double cc_dist(const double *a, const double *b) { return cam_hypot(b[0] - a[0], b[1] - a[1]); }

// Merges every vertex closer than tol to the last kept one into it; true when any went.
static bool cc_merge(cam_path_t *path, double *spent, double tol)
{
    int k = 0;
    for (int i = 1; i < path->n; i++) {
        double d = cc_dist(path->v[i], path->v[k]);
        if (d < tol) {
            path->v[k][2] = path->v[i][2];   // the segment leaving the merged point is i's
            spent[k] = fmax(spent[i], spent[k]) + d;
        } else {
            k++;
            memcpy(path->v[k], path->v[i], sizeof(double[3]));
            spent[k] = spent[i];
        }
    }
    bool changed = k + 1 != path->n;
    path->n = k + 1;
    if (path->closed && path->n > 1) {
        int last = path->n - 1;
        double d = cc_dist(path->v[last], path->v[0]);
        if (d < tol) {
            spent[last - 1] = fmax(spent[last], spent[last - 1]) + d;
            path->n--;
            changed = true;
        }
    }
    return changed;
}

static void cc_remove(cam_path_t *path, double *spent, int o)
{
    int rest = path->n - o - 1;
    memmove(path->v[o], path->v[o + 1], sizeof(double[3]) * (size_t)rest);
    memmove(spent + o, spent + o + 1, sizeof(double) * (size_t)rest);
    path->n--;
}

// Removes vertices that lie on the straight line between their neighbours, within what is left
// of the tolerance near them; true when any went.
static bool cc_straighten(cam_path_t *path, double *spent, double tol)
{
    bool changed = false;
    int o = path->closed ? 0 : 1;
    while (path->n >= 3 && o < (path->closed ? path->n : path->n - 1)) {
        int n = path->n, p = (o + n - 1) % n, q = (o + 1) % n;
        const double *vp = path->v[p], *vo = path->v[o], *vq = path->v[q];
        double lx = vq[0] - vp[0], ly = vq[1] - vp[1], len = cam_hypot(lx, ly);
        if (!cc_straight(vp[2]) || !cc_straight(vo[2]) || len < tol) {
            o++;
            continue;
        }
        double ox = vo[0] - vp[0], oy = vo[1] - vp[1];
        double h = fabs(lx * oy - ly * ox) / len, t = (ox * lx + oy * ly) / len;
        double s = fmax(spent[o], spent[p]) + h;
        if (!(h < tol && t > 0 && t < len) || !(s < tol)) {
            o++;
            continue;
        }
        cc_remove(path, spent, o);
        spent[p > o ? p - 1 : p] = s;
        changed = true;
    }
    return changed;
}

void cam_path_clean(cam_path_t *path, double tol)
{
    if (path->n < 2) return;
    double stack[256];
    double *spent = stack;
    if (path->n > 256) {
        spent = (double *)realloc(nullptr, sizeof(double) * (size_t)path->n);
        if (!spent) return;
    }
    memset(spent, 0, sizeof(double) * (size_t)path->n);
    bool changed = true;
    while (changed && path->n > 1) {
        changed = cc_merge(path, spent, tol);
        if (cc_straighten(path, spent, tol)) changed = true;
    }
    if (!path->closed) path->v[path->n - 1][2] = 0;
    if (spent != stack) free(spent);
}

// Angle of b - q from a0, in the fitting direction, in [0, 2 pi).
static double cc_turned(const double *b, double qx, double qy, double a0, double dir)
{
    double ang = cam_atan2(b[1] - qy, b[0] - qx);
    double d = fmod(dir > 0 ? ang - a0 : a0 - ang, cc_two_pi);
    return d < 0 ? d + cc_two_pi : d;
}

static bool cc_near_circle(const double *a, const double *b, double qx, double qy, double r, double tol)
{
    double mx = (a[0] + b[0]) / 2, my = (a[1] + b[1]) / 2;
    return fabs(cam_hypot(mx - qx, my - qy) - r) <= tol;
}

// The bulge of one circle through vertices i .. j within tol, or 0 when none fits.
static double cc_fit(const cam_path_t *path, int i, int j, double tol)
{
    const double *A = path->v[i], *M = path->v[(i + j) / 2], *B = path->v[j];
    double ux = M[0] - A[0], uy = M[1] - A[1], wx = B[0] - A[0], wy = B[1] - A[1];
    double D = 2 * (ux * wy - uy * wx);
    if (fabs(D) < 1e-18) return 0;
    double uu = ux * ux + uy * uy, ww = wx * wx + wy * wy;
    double ox = (wy * uu - uy * ww) / D, oy = (ux * ww - wx * uu) / D, R = cam_hypot(ox, oy);
    if (!(tol < R && R <= 5000)) return 0;
    double qx = A[0] + ox, qy = A[1] + oy, dir = D > 0 ? 1 : -1;
    double a0 = cam_atan2(A[1] - qy, A[0] - qx), prev = 0;
    for (int k = i + 1; k <= j; k++) {
        const double *v = path->v[k];
        if (fabs(cam_hypot(v[0] - qx, v[1] - qy) - R) > tol) return 0;
        double d = cc_turned(v, qx, qy, a0, dir);
        if (d < prev - 1e-12 || d > 3.141592654589793) return 0;
        prev = d;
        if (k < j && !cc_near_circle(v, path->v[k + 1], qx, qy, R, tol)) return 0;
    }
    if (!cc_near_circle(A, path->v[i + 1], qx, qy, R, tol) || !(prev > 1e-9)) return 0;
    return cam_tan(dir * prev / 4);
}

// Replaces the longest run from i that one circle fits by an arc; the end of the run, or i when
// nothing fits. The bulge goes to *bulge.
static int cc_fit_run(const cam_path_t *path, int i, int last, double tol, double *bulge)
{
    int good = -1, bad = last + 1;
    for (int step = 3;; step *= 2) {
        int e = i + step;
        if (e > last) break;
        double b = cc_fit(path, i, e, tol);
        if (b == 0) {
            bad = e;
            break;
        }
        good = e, *bulge = b;
    }
    if (good < 0) return i;
    while (bad - good > 1) {
        int mid = (good + bad) / 2;
        double b = cc_fit(path, i, mid, tol);
        if (b != 0) good = mid, *bulge = b;
        else bad = mid;
    }
    return good;
}

int cam_path_fit_arcs(cam_path_t *path, double tol)
{
    if (path->n <= 3) return 1;
    bool closed = path->closed;
    if (closed && !cam_path_add(path, path->v[0][0], path->v[0][1], 0)) return 0;
    int n = path->n, w = 0;
    for (int i = 0; i < n; w++) {
        memmove(path->v[w], path->v[i], sizeof(double[3]));
        if (i + 3 < n && cc_straight(path->v[i][2])) {
            int last = i + 1;
            while (last < n - 1 && cc_straight(path->v[last][2])) last++;
            double bulge = 0;
            int end = last >= i + 3 ? cc_fit_run(path, i, last, tol, &bulge) : i;
            if (end > i) {
                path->v[w][2] = bulge;
                i = end;
                continue;
            }
        }
        i++;
    }
    path->n = w;
    if (closed) path->n--;   // the appended copy of the first vertex
    cam_path_clean(path, tol);
    return 1;
}
