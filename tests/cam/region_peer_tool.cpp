// Writes 200 random shapes with our regions and offsets of them as JSON, for the Shapely peer
// script (region_peer.py). Usage: region_peer_tool OUT.json [SHAPES]. Bulges are kept; the script
// flattens both sides alike.
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "cam/cam_region.h"

namespace {

// The same xorshift step from a fixed seed: every run with the same SHAPES count writes the same
// file.
struct peer_rng {
    uint64_t s = 0x9e3779b97f4a7c15ull;
    double next()
    {
        s ^= s << 13;
        s ^= s >> 7;
        s ^= s << 17;
        return (double)(s >> 11) / 9007199254740992.0;
    }
    double in(double lo, double hi) { return lo + (hi - lo) * next(); }
};

using peer_loop = std::vector<std::array<double, 3>>;

// Adds one closed loop keeping each vertex's bulge (q[2]) for the segment that leaves it; every
// input loop gets tag -1.
void peer_add(cam_paths_t *set, const peer_loop &l)
{
    cam_path_t *p = cam_paths_add(set);
    if (!p) abort();
    for (auto &q : l)
        if (!cam_path_add(p, q[0], q[1], q[2])) abort();
    p->closed = 1;
    p->tag = -1;
}

peer_loop peer_reverse(const peer_loop &l)
{
    // The bulge of the segment i -> i+1 becomes the negated bulge of i+1 -> i.
    peer_loop r;
    size_t n = l.size();
    for (size_t k = 0; k < n; k++) {
        size_t i = n - 1 - k;
        // For n = 2 with {A, bA}, {B, bB}: k = 0 gives {B, -bA} and k = 1 gives {A, -bB}, so the
        // arc B -> A is the arc A -> B turned round.
        r.push_back({l[i][0], l[i][1], -l[(i + n - 1) % n][2]});
    }
    return r;
}

// One shape: its outer loop (counter-clockwise) and maybe a hole (clockwise) well inside.
std::vector<peer_loop> peer_shape(peer_rng &g)
{
    double cx = g.in(-10, 10), cy = g.in(-10, 10), s = g.in(3, 12);
    // 0 rectangle, 1 disc, 2 rounded rectangle, 3 star.
    int kind = (int)(g.next() * 4);
    peer_loop outer;
    double inner = s * 0.5;   // the radius of a disc the outer loop surely holds
    if (kind == 0) {
        double h = s * g.in(0.5, 1);
        // Half-width s and half-height h of at most s, counter-clockwise; the largest centred disc
        // inside has radius h.
        outer = {{cx - s, cy - h, 0}, {cx + s, cy - h, 0}, {cx + s, cy + h, 0}, {cx - s, cy + h, 0}};
        inner = h;
    } else if (kind == 1) {
        // Two vertices with bulge 1 each: two half circles, a disc of radius s.
        outer = {{cx, cy - s, 1}, {cx, cy + s, 1}};
        inner = s;
    } else if (kind == 2) {
        // The corner radius r stays under h; bulge tan(pi/8) makes each corner a quarter circle,
        // by the usual bulge = tan(angle / 4) rule.
        double h = s * g.in(0.5, 1), r = h * g.in(0.1, 0.9), b = std::tan(M_PI / 8);
        outer = {{cx - s + r, cy - h, 0}, {cx + s - r, cy - h, b}, {cx + s, cy - h + r, 0},
                 {cx + s, cy + h - r, b}, {cx + s - r, cy + h, 0}, {cx - s + r, cy + h, b},
                 {cx - s, cy + h - r, 0}, {cx - s, cy - h + r, b}};
        inner = h;
    } else {
        // 5 to 8 points: tips at radius s, notches at rin, all turned by turn.
        int k = 5 + (int)(g.next() * 4);
        double rin = s * g.in(0.35, 0.6), turn = g.in(0, M_PI);
        for (int i = 0; i < 2 * k; i++) {
            double a = turn + M_PI * i / k, r = i % 2 ? rin : s;
            outer.push_back({cx + r * std::cos(a), cy + r * std::sin(a), 0});
        }
        // The notch vertices form a regular k-gon inside the star with inradius rin cos(pi/k); for
        // k = 5 and rin = 0.5 s that is about 0.40 s.
        inner = rin * std::cos(M_PI / k);
    }
    std::vector<peer_loop> shape{outer};
    // 40% of shapes get a hole centred on (cx, cy), a disc of radius r or a square of half-side r;
    // r of at most 0.6 inner keeps even the square's corner (0.85 inner out) inside, and
    // peer_reverse makes it clockwise.
    if (g.next() < 0.4) {
        double r = inner * g.in(0.2, 0.6);
        if (g.next() < 0.5) shape.push_back(peer_reverse({{cx, cy - r, 1}, {cx, cy + r, 1}}));
        else shape.push_back(peer_reverse({{cx - r, cy - r, 0}, {cx + r, cy - r, 0}, {cx + r, cy + r, 0}, {cx - r, cy + r, 0}}));
    }
    return shape;
}

void peer_write_loops(FILE *f, const cam_paths_t &set, bool tags)
{
    fputc('[', f);
    for (int i = 0; i < set.n; i++) {
        // Input loops are written with tag -1; result loops keep the tag cam_region or cam_offset
        // gave them. Vertices go out as x, y and bulge, unflattened.
        fprintf(f, "%s{\"tag\":%d,\"v\":[", i ? "," : "", tags ? set.p[i].tag : -1);
        for (int k = 0; k < set.p[i].n; k++)
            fprintf(f, "%s[%.17g,%.17g,%.17g]", k ? "," : "", set.p[i].v[k][0], set.p[i].v[k][1], set.p[i].v[k][2]);
        fputs("]}", f);
    }
    fputc(']', f);
}

// The input set as shapes (lists of loops, outer first) for the script, and as paths for us.
void peer_write_set(FILE *f, const std::vector<std::vector<peer_loop>> &shapes, cam_paths_t *set)
{
    fputc('[', f);
    for (size_t i = 0; i < shapes.size(); i++) {
        cam_paths_t one;
        cam_paths_init(&one);
        // Each shape goes through its own set so its loops are written as one group, then appended
        // to the combined set passed to cam_region.
        for (auto &l : shapes[i]) peer_add(&one, l);
        fputs(i ? "," : "", f);
        peer_write_loops(f, one, false);
        if (!cam_paths_append(set, &one)) abort();
        cam_paths_free(&one);
    }
    fputc(']', f);
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc < 2) {
        fprintf(stderr, "usage: region_peer_tool OUT.json [SHAPES]\n");
        return 2;
    }
    int count = argc > 2 ? atoi(argv[2]) : 200;
    std::string tmp = std::string(argv[1]) + ".tmp";
    FILE *f = fopen(tmp.c_str(), "w");
    if (!f) {
        fprintf(stderr, "cannot write %s\n", tmp.c_str());
        return 1;
    }
    peer_rng g;
    fputs("[\n", f);
    for (int i = 0; i < count; i++) {
        // Draw order per case: shape a, shape b, then a 30% chance of a second shape in a, then
        // the offset; changing it changes every case after.
        std::vector<std::vector<peer_loop>> sa{peer_shape(g)}, sb{peer_shape(g)};
        if (g.next() < 0.3) sa.push_back(peer_shape(g));
        cam_paths_t a, b, out;
        cam_paths_init(&a);
        cam_paths_init(&b);
        // op cycles 0..3 with the case index, so each cam_region operation gets a quarter of the
        // cases.
        int op = i % 4;
        // An offset of magnitude 0.2 to 2.5 with a random sign, applied to set a alone.
        double d = g.in(0.2, 2.5) * (g.next() < 0.5 ? -1 : 1);
        fprintf(f, "%s{\"op\":%d,\"d\":%.17g,\"a\":", i ? ",\n" : "", op, d);
        peer_write_set(f, sa, &a);
        fputs(",\"b\":", f);
        peer_write_set(f, sb, &b);
        char err[200] = "";
        // A failure reports the case index and stops with status 1 before the rename, so OUT.json
        // is not written.
        if (!cam_region(&a, 1, &b, 1, op, &out, err, sizeof err)) {
            fprintf(stderr, "shape %d: %s\n", i, err);
            return 1;
        }
        fputs(",\"region\":", f);
        peer_write_loops(f, out, true);
        cam_paths_free(&out);
        // out was freed just above, so the offset fills it afresh.
        if (!cam_offset(&a, &out, err, sizeof err, d)) {
            fprintf(stderr, "shape %d: %s\n", i, err);
            return 1;
        }
        fputs(",\"offset\":", f);
        peer_write_loops(f, out, true);
        fputs("}", f);
        cam_paths_free(&out);
        cam_paths_free(&a);
        cam_paths_free(&b);
    }
    fputs("\n]\n", f);
    // fflush and ferror catch write errors the unchecked fputs and fprintf calls would hide,
    // before the rename makes the file visible.
    if (fflush(f) != 0 || ferror(f) || fclose(f) != 0 || rename(tmp.c_str(), argv[1]) != 0) {
        fprintf(stderr, "cannot write %s\n", argv[1]);
        return 1;
    }
    return 0;
}
