// The contour strategy: each loop entered once, then per layer a ramp along it and a lap; over tabs
// the laps below the tab top rise to it and come down behind it.
#include <cmath>
#include <cstdio>
#include <cstring>
#include <utility>

#include "cam/cam_gen_int.h"
#include "cam/cam_ops.h"
#include "cam/cam_region.h"

// Caps the tabs per loop; s_k and the ends and cuts arrays in ctr_tab_lap are sized from it.
static const int ctr_max_tabs = 32;

// Arc length from the loop's first vertex to the start of segment i.
static double ctr_base(const cam_path_t *loop, int i)
{
    // Sums segments 0 .. i-1 one by one, so the cost grows with i; ctr_tab_lap calls it once per
    // lap.
    double b = 0;
    for (int k = 0; k < i; k++) {
        cam_seg_t s;
        cam_path_seg(loop, k, &s);
        b += cam_seg_length(&s);
    }
    return b;
}

// Whether arc length s (mod L) lies strictly inside one of the tab intervals.
static bool ctr_in_tab(const double *s_k, int n, double T, double L, double s)
{
    for (int k = 0; k < n; k++) {
        // The distance is taken round the loop. With L = 100, a tab at 5 and s = 97, fmod gives 92
        // and fmin(92, 8) gives 8, which is inside a tab of T = 20 but not one of T = 12.
        double d = fmod(fabs(s - s_k[k]), L);
        d = fmin(d, L - d);
        if (d < T / 2 - 1e-9) return true;
    }
    return false;
}

// The piece of a segment between arc lengths a and b from its start.
static void ctr_piece(const cam_seg_t *seg, double a, double b, cam_seg_t *out)
{
    double pa[2], pb[2];
    // Both points are taken on the whole segment, so b counts from the segment's start, not from
    // a.
    cam_seg_at(seg, pa, a);
    cam_seg_at(seg, pb, b);
    cam_seg_t tail;
    part(seg, pa, true, &tail);
    part(&tail, pb, false, out);
}

// One layer's lap below the tab top; returns the segment the next lap starts on.
static int ctr_tab_lap(cam_tp_t *tp, const cam_cut_t *cut, const cam_path_t *loop, int seg_i, double z, double tab_top,
                       const double *s_k, int n_tabs, double T, double L)
{
    int n = cam_path_segs(loop);
    double Zc = tp->pos[2];
    // Horizontal length of the descent from the current height to z: from -2 to -3 at a slope of
    // 0.1 it is 10 mm. The walk covers this ramp and then a full lap.
    double ramp = Zc > z ? (Zc - z) / cut->ramp_slope : 0;
    double b = ctr_base(loop, seg_i);
    double walked = 0;
    int at = seg_i;
    double ends[2 * ctr_max_tabs];
    // Tab ends may fall below 0 or past L; adding 2 L before the fmod below folds them back onto
    // the loop.
    for (int k = 0; k < n_tabs; k++) ends[2 * k] = s_k[k] - T / 2, ends[2 * k + 1] = s_k[k] + T / 2;
    // The count stops the walk after 100 n + 100 segments, whatever walked has reached.
    for (int count = 0; walked < L + ramp - 1e-9 && count < 100 * n + 100; count++) {
        cam_seg_t seg;
        cam_path_seg(loop, at, &seg);
        double len = cam_seg_length(&seg);
        double p0 = fmod(b + walked, L);
        double cuts[2 * ctr_max_tabs + 2];
        int m = 0;
        for (int k = 0; k < 2 * n_tabs; k++) {
            double t = fmod(ends[k] - p0 + 2 * L, L);
            if (t > 1e-9 && t < len - 1e-9) cuts[m++] = t;
        }
        // Tab ends and the ramp's end split the segment, so each piece lies wholly in or out of a
        // tab and is either ramping or flat.
        if (ramp - walked > 1e-9 && ramp - walked < len - 1e-9) cuts[m++] = ramp - walked;
        for (int i = 1; i < m; i++)
            for (int j = i; j > 0 && cuts[j - 1] > cuts[j]; j--) std::swap(cuts[j - 1], cuts[j]);
        cuts[m++] = len;
        double from = 0;
        for (int k = 0; k < m; k++) {
            double to = cuts[k];
            if (to - from < 1e-9) continue;
            // Piece ends follow the ramp but never go below z. A piece whose middle lies in a tab
            // is held at tab_top, climbing to it at feed and coming down from it at plunge.
            double za = fmax(z, Zc - (from + walked) * cut->ramp_slope);
            double zb = fmax(z, Zc - (to + walked) * cut->ramp_slope);
            if (ctr_in_tab(s_k, n_tabs, T, L, fmod(p0 + (from + to) / 2, L))) za = fmax(za, tab_top), zb = fmax(zb, tab_top);
            if (tp->pos[2] < za - 1e-9) cam_tp_feed(tp, NAN, NAN, za, cut->feed);
            else if (tp->pos[2] > za + 1e-9) cam_tp_feed(tp, NAN, NAN, za, cut->plunge);
            cam_seg_t piece;
            ctr_piece(&seg, from, to, &piece);
            cam_tp_seg(tp, &piece, zb, zb < za - 1e-9 ? cut->feed_ramp : cut->feed);
            from = to;
        }
        walked += len;
        at = (at + 1) % n;
    }
    double here = fmod(b + walked, L);
    // Drops to z only when the lap ends above it and outside every tab, so the next lap starts at
    // its own layer.
    if (tp->pos[2] > z + 1e-9 && !ctr_in_tab(s_k, n_tabs, T, L, here)) cam_tp_feed(tp, NAN, NAN, z, cut->plunge);
    return at;
}

int cam_op_contour(cam_tp_t *tp, const cam_cut_t *cut, const cam_paths_t *outlines, char side, const double *layer_z,
                   int layers, double depth, const cam_tabs_t *tabs, const char *label, cam_op_info_t *info, char *err,
                   size_t err_size)
{
    memset(info, 0, sizeof *info);
    double r = cut->r;
    cam_paths_t loops;
    cam_paths_init(&loops);
    // 'n' follows the outlines themselves, taking closed ones of two vertices or more; 'o' offsets
    // outward by r, and any other side offsets inward by -r.
    if (side == 'n') {
        for (int k = 0; k < outlines->n; k++) {
            const cam_path_t &src = outlines->p[k];
            if (!src.closed || src.n < 2) continue;
            cam_path_t *dst = cam_paths_add(&loops);
            if (!dst || !cam_path_copy(dst, &src)) {
                if (dst) dst->n = 0;
                cam_paths_free(&loops);
                snprintf(err, err_size, "contour: out of memory");
                return 0;
            }
        }
    } else if (!cam_offset(outlines, &loops, err, err_size, side == 'o' ? r : -r)) {
        return 0;
    }
    if (loops.n == 0) {
        if (side == 'i') snprintf(err, err_size, "contour: inside the outline there is no room for the tool (%s mm)", gen_g(2 * r).s);
        else snprintf(err, err_size, "contour: no closed outline to go round");
        cam_paths_free(&loops);
        return 0;
    }
    info->count_a = loops.n;
    info->area = cam_paths_area(outlines);
    // Tabs need a count, a height and a depth greater than that height; 2 mm tabs on a 6 mm cut
    // give tab_top = 2 - 6 = -4.
    bool tabbed = tabs && tabs->count > 0 && tabs->height > 0 && depth > tabs->height;
    double tab_top = tabbed ? tabs->height - depth : NAN;
    if (tabbed)
        cam_tp_comment(tp, "%s, %s mm deep: %d %s, %d %s of %s mm on each outline%s, %s mm high", label, gen_g(depth).s,
                       layers, layers == 1 ? "layer" : "layers", tabs->count, tabs->count == 1 ? "tab" : "tabs",
                       gen_g(tabs->width).s, tabs->no_holes ? ", none in its holes" : "", gen_g(tabs->height).s);
    else
        cam_tp_comment(tp, "%s, %s mm deep: %d %s", label, gen_g(depth).s, layers, layers == 1 ? "layer" : "layers");
    // Length of loop a tab takes under the tool centre: the tool's diameter plus the tab width, so
    // r = 3 and width 4 give 10.
    double T = 2 * r + (tabs ? tabs->width : 0);
    for (int li = 0; li < loops.n; li++) {
        cam_path_t *loop = &loops.p[li];
        if (side == 'o') cam_path_reverse(loop);
        double L = cam_path_length(loop);
        int n_tabs = 0;
        double s_k[ctr_max_tabs];
        if (tabbed) {
            bool hole = false;
            if (tabs->no_holes) {
                // An odd number of other loops around this loop's first vertex makes it a hole,
                // which no_holes leaves without tabs.
                int around = 0;
                for (int k = 0; k < loops.n; k++)
                    if (k != li && cam_path_winding(&loops.p[k], loop->v[0][0], loop->v[0][1]) != 0) around++;
                hole = around % 2 == 1;
            }
            if (!hole) {
                // Tabs are dropped until L is at least twice their span. With L = 100, T = 10 and
                // 8 asked, 2 n T goes 160, 140, 120, and the count stops at 5 with 100.
                n_tabs = tabs->count < ctr_max_tabs ? tabs->count : ctr_max_tabs;
                while (n_tabs > 0 && L < 2 * n_tabs * T) n_tabs--;
                // A loop left without its tabs is said, so that a part coming free is no surprise.
                if (!n_tabs) {
                    cam_tp_comment(tp, "contour: loop %d (%s mm) is too short for %d tabs of %s mm - cut without them",
                                   li + 1, gen_f(L, 1).s, tabs->count, gen_g(tabs->width).s);
                    if (!info->tabless_loop) {
                        info->tabless_loop = li + 1, info->tabless_len = L;
                        info->tabless_outer = cam_path_area(loop) * (side == 'o' ? -1 : 1) > 0;
                    }
                }
            }
            for (int k = 0; k < n_tabs; k++) {
                // Centres sit midway in equal parts of the loop: 5 tabs on L = 100 land at 10, 30,
                // 50, 70 and 90.
                s_k[k] = (k + 0.5) * L / n_tabs;
                // tab_xy reports at most 128 tabs over all loops; tabs past that are still cut.
                if (info->tabs >= 128) continue;
                int seg_i;
                double p[2], dir[2];
                loop_way(loop, L, s_k[k], &seg_i, p, dir);
                info->tab_xy[info->tabs][0] = p[0], info->tab_xy[info->tabs][1] = p[1];
                info->tabs++;
            }
        }
        if (!tp->known[2] || tp->pos[2] < cut->safe_z - 1e-9) cam_tp_rapid(tp, NAN, NAN, cut->safe_z);
        // Entry is at the stock top or 0, whichever is lower: rapids to 1 and 0.5 above it, then a
        // plunge feed down to it.
        double t = fmin(cut->top, 0);
        cam_tp_rapid(tp, loop->v[0][0], loop->v[0][1], NAN);
        cam_tp_rapid(tp, NAN, NAN, t + 1);
        cam_tp_rapid(tp, NAN, NAN, t + 0.5);
        cam_tp_feed(tp, NAN, NAN, t, cut->plunge);
        int seg_i = 0;
        double p[2] = {loop->v[0][0], loop->v[0][1]};
        for (int j = 0; j < layers; j++) {
            double z = layer_z[j];
            cam_tp_layer(tp, j, z);
            cam_tp_cuts(tp, 0, j ? layer_z[j - 1] - z : t - z, cut->ap);
            // Loops without tabs, and layers at or above tab_top, take the plain ramp; a negative
            // ramp_loop result keeps the previous start.
            if (!n_tabs || z >= tab_top - 1e-9) {
                int v = ramp_loop(tp, cut, loop, seg_i, p, z);
                if (v >= 0) seg_i = v, p[0] = loop->v[v][0], p[1] = loop->v[v][1];
            } else {
                seg_i = ctr_tab_lap(tp, cut, loop, seg_i, z, tab_top, s_k, n_tabs, T, L);
                p[0] = loop->v[seg_i][0], p[1] = loop->v[seg_i][1];
            }
        }
        cam_tp_layer(tp, -1, 0);
        // Spring laps run flat with no tab handling, so only loops without tabs get them.
        if (cut->spring > 0 && !n_tabs) {
            cam_tp_cuts(tp, 1, depth, depth);
            for (int k = 0; k < cut->spring; k++) lap_from(tp, loop, seg_i, p, cut->feed);
        }
        if (!tp->known[2] || tp->pos[2] < cut->safe_z - 1e-9) cam_tp_rapid(tp, NAN, NAN, cut->safe_z);
    }
    cam_paths_free(&loops);
    if (tp->failed) {
        snprintf(err, err_size, "contour: out of memory for the toolpath");
        return 0;
    }
    return 1;
}
