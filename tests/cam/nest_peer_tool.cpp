// Writes random nests and medial axes as JSON for the Shapely peer script (nest_peer.py). Usage:
// nest_peer_tool OUT.json [SEEDS]. Each nest holds its settings and every placed copy's outline,
// moved with cam_nest_matrix and flattened; each axis holds its polygon and sampled chain points.
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "cam/cam_medial_axis.h"
#include "cam/cam_nest.h"

namespace {

// Xorshift generator: each call scrambles the 64-bit state with three shift-xors and scales its
// top 53 bits into [0, 1). A state of zero would stay zero, so every seed used below must be
// nonzero.
struct nest_peer_rng {
    uint64_t s;
    double next()
    {
        s ^= s << 13;
        s ^= s >> 7;
        s ^= s << 17;
        return (double)(s >> 11) / 9007199254740992.0;
    }
    double in(double lo, double hi) { return lo + (hi - lo) * next(); }
    // Truncates a draw in [0, 1) scaled by n, giving 0..n-1; below(4) is one of 0, 1, 2 or 3.
    int below(int n) { return (int)(next() * n); }
};

using nest_peer_loop = std::vector<std::array<double, 2>>;

// Appends l as one closed loop of straight segments (bulge 0) with the given tag; failing to add
// the path or a point aborts, so OUT.json is never renamed into place.
void nest_peer_add(cam_paths_t *set, const nest_peer_loop &l, int tag)
{
    cam_path_t *p = cam_paths_add(set);
    if (!p) abort();
    for (auto &q : l)
        if (!cam_path_add(p, q[0], q[1], 0)) abort();
    p->closed = 1;
    p->tag = tag;
}

// n vertices on a circle of radius r about the origin, the first at (r, 0); clockwise negates each
// angle, so the same points come in the opposite turn.
nest_peer_loop nest_peer_gon(double r, int n, bool clockwise)
{
    nest_peer_loop l;
    for (int k = 0; k < n; k++) {
        double a = 2 * M_PI * k / n * (clockwise ? -1 : 1);
        l.push_back({r * std::cos(a), r * std::sin(a)});
    }
    return l;
}

// Rectangle, disc (a 256-gon), L, star or ring, in its own coordinates.
void nest_peer_part(nest_peer_rng &g, cam_paths_t *s)
{
    // a and b lie in [5, 30); the order of the draws fixes what each seed makes, so moving one
    // changes every later shape.
    double a = g.in(5, 30), b = g.in(5, 30);
    switch (g.below(5)) {
    case 0: nest_peer_add(s, {{0, 0}, {a, 0}, {a, b}, {0, b}}, -1); break;
    case 1: nest_peer_add(s, nest_peer_gon(a / 2, 256, false), -1); break;
    case 2: {
        // The leg thickness range is never empty: min(a, b) is at least 5, so its upper bound is
        // at least 3, above 2.
        double t = g.in(2, 0.6 * std::fmin(a, b));
        nest_peer_add(s, {{0, 0}, {a, 0}, {a, t}, {t, t}, {t, b}, {0, b}}, -1);
        break;
    }
    case 3: {
        nest_peer_loop l;
        // 5 to 8 points: the 2n vertices alternate radius a/5 (even k) and a/2 (odd k), each pi/n
        // apart.
        int n = 5 + g.below(4);
        for (int k = 0; k < 2 * n; k++) {
            double r = k % 2 ? a / 2 : a / 5, ang = M_PI * k / n;
            l.push_back({r * std::cos(ang), r * std::sin(ang)});
        }
        nest_peer_add(s, l, -1);
        break;
    }
    default:
        // A ring: the outer loop counter-clockwise at radius a/2 + 6 and a clockwise hole at
        // radius a/2, so its wall is 6 mm; only the hole is tagged 0.
        nest_peer_add(s, nest_peer_gon(a / 2 + 6, 256, false), -1);
        nest_peer_add(s, nest_peer_gon(a / 2, 256, true), 0);
    }
}

void nest_peer_loops(FILE *f, const cam_paths_t &set)
{
    fprintf(f, "[");
    for (int i = 0; i < set.n; i++) {
        int count = 0;
        // Flattens the path, bulges included, at 0.001 into a malloc'd point array, freed once
        // written; %.17g keeps every double exact through the text.
        double(*pts)[2] = cam_path_points(&set.p[i], &count, 0.001);
        fprintf(f, "%s[", i ? "," : "");
        for (int k = 0; k < count; k++) fprintf(f, "%s[%.17g,%.17g]", k ? "," : "", pts[k][0], pts[k][1]);
        fprintf(f, "]");
        free(pts);
    }
    fprintf(f, "]");
}

void nest_peer_nest(FILE *f, int seed)
{
    // seed + 1 is at least 1 and the multiplier is odd, so the state is nonzero for every seed of
    // 0 or more.
    nest_peer_rng g = {0x9e3779b97f4a7c15ull * (uint64_t)(seed + 1)};
    int kinds = 1 + g.below(4);
    // Sized before the loop and never resized, so the &shapes[i] pointers kept in parts stay valid
    // through cam_nest.
    std::vector<cam_paths_t> shapes((size_t)kinds);
    std::vector<cam_nest_part_t> parts;
    for (int i = 0; i < kinds; i++) {
        cam_paths_init(&shapes[(size_t)i]);
        nest_peer_part(g, &shapes[(size_t)i]);
        // Each kind asks for 1 to 6 copies.
        parts.push_back({&shapes[(size_t)i], 1 + g.below(6), g.below(16)});
    }
    cam_nest_params_t pr = {};
    // The plate's corner lies in [-50, 50) on each axis and its sides are 60 to 200 long.
    pr.x0 = g.in(-50, 50), pr.y0 = g.in(-50, 50);
    pr.x1 = pr.x0 + g.in(60, 200), pr.y1 = pr.y0 + g.in(60, 200);
    pr.gap = g.in(0, 4), pr.margin = g.in(0, 5), pr.holes_filled = g.below(2);
    cam_nest_t r;
    char err[300];
    // A failed nest ends the tool with status 1 and the seed, before the rename, leaving only the
    // .tmp file.
    if (!cam_nest(parts.data(), kinds, &pr, &r, err, sizeof err)) {
        fprintf(stderr, "seed %d: %s\n", seed, err);
        exit(1);
    }
    // The separator before every record but the first relies on seeds counting from 0, as main
    // does.
    fprintf(f, "%s{\"plate\":[%.17g,%.17g,%.17g,%.17g],\"gap\":%.17g,\"margin\":%.17g,\"copies\":[", seed ? ",\n" : "",
            pr.x0, pr.y0, pr.x1, pr.y1, pr.gap, pr.margin);
    for (int i = 0; i < r.n; i++) {
        cam_paths_t moved;
        // Each placed copy starts from a fresh copy of its part's shape, moved by the nest's
        // matrix and then flattened when written.
        if (!cam_paths_copy(&moved, &shapes[(size_t)r.places[i].part])) abort();
        double m[6];
        cam_nest_matrix(&r.places[i], m);
        cam_paths_transform(&moved, m, 0.001);
        fprintf(f, "%s{\"part\":%d,\"copy\":%d,\"loops\":", i ? "," : "", r.places[i].part, r.places[i].copy);
        nest_peer_loops(f, moved);
        fprintf(f, "}");
        cam_paths_free(&moved);
    }
    fprintf(f, "]}");
    cam_nest_free(&r);
    for (cam_paths_t &s : shapes) cam_paths_free(&s);
}

// A random star-shaped polygon and up to 200 of its axis points.
void nest_peer_axis(FILE *f, int seed)
{
    nest_peer_rng g = {0x2545f4914f6cdd1dull * (uint64_t)(seed + 1)};
    cam_paths_t region;
    cam_paths_init(&region);
    nest_peer_loop l;
    // 3 to 14 vertices; vertex k's angle lies in [k, k + 0.8)/n of a turn, so the angles rise with
    // k and the loop goes once round the origin counter-clockwise.
    int n = 3 + g.below(12);
    for (int k = 0; k < n; k++) {
        double r = g.in(3, 20), a = 2 * M_PI * (k + g.in(0, 0.8)) / n;
        l.push_back({r * std::cos(a), r * std::sin(a)});
    }
    nest_peer_add(&region, l, -1);
    cam_maxis_t m;
    char err[200];
    if (!cam_medial_axis(&region, &m, err, sizeof err, 0.002)) {
        fprintf(stderr, "axis %d: %s\n", seed, err);
        exit(1);
    }
    fprintf(f, "%s{\"loops\":", seed ? ",\n" : "");
    nest_peer_loops(f, region);
    fprintf(f, ",\"points\":[");
    int written = 0;
    // Walks each chain in strides of 1 to 4 points and stops after 200 points in all; the strides
    // draw from g after the axis is built, so they too are fixed per seed.
    for (int c = 0; c < m.n; c++)
        for (int k = 0; k < m.chains[c].n && written < 200; k += 1 + g.below(4))
            fprintf(f, "%s[%.17g,%.17g,%.17g]", written++ ? "," : "", m.chains[c].pts[k].x, m.chains[c].pts[k].y,
                    m.chains[c].pts[k].r);
    fprintf(f, "]}");
    cam_maxis_free(&m);
    cam_paths_free(&region);
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc < 2) {
        fprintf(stderr, "usage: nest_peer_tool OUT.json [SEEDS]\n");
        return 2;
    }
    // atoi gives 0 for a non-number, which writes empty lists.
    int seeds = argc > 2 ? atoi(argv[2]) : 100;
    // Writing to OUT.json.tmp and renaming only after fclose succeeds means OUT.json never holds a
    // half-written file.
    std::string tmp = std::string(argv[1]) + ".tmp";
    FILE *f = fopen(tmp.c_str(), "w");
    if (!f) {
        fprintf(stderr, "cannot write %s\n", tmp.c_str());
        return 1;
    }
    fprintf(f, "{\"nests\":[");
    // Both loops run seeds 0 to seeds - 1, the order the separators in nest_peer_nest and
    // nest_peer_axis expect.
    for (int s = 0; s < seeds; s++) nest_peer_nest(f, s);
    fprintf(f, "],\n\"axes\":[");
    for (int s = 0; s < seeds; s++) nest_peer_axis(f, s);
    fprintf(f, "]}\n");
    if (fclose(f) != 0 || rename(tmp.c_str(), argv[1]) != 0) {
        fprintf(stderr, "cannot write %s\n", argv[1]);
        return 1;
    }
    return 0;
}
