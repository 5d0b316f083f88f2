// Drop-cutter: a bucket index over a triangle mesh's XY footprint, triangles sorted highest first,
// and the query every 3D kernel rests on: the tip height at which a cutter lowered through (x, y)
// first touches the mesh, optionally with the tool's shank and holder kept clear as well. The
// index is read-only once built, so any number of threads may query it at once.
#pragma once

#include <cstddef>
#include <cstdint>

#include "cam/cam_cutter.h"

struct cam_mesh_t;

struct cam_dc_tri_t {
    double p[3][3];   // corners in the mesh's order
    double top;       // highest corner z
    int32_t source;   // index in the mesh
    double box[4];    // lowest x, y, highest x, y
    double n[3];      // unit normal, z >= 0
};

// Columns of buckets whose highest triangle the query judges together before each bucket alone.
constexpr int32_t CAM_DC_STRIP = 8;

// A triangle's box (lowest x, y, highest x, y) and top rounded outward to floats.
struct cam_dc_fbox_t {
    float box[4];
    float top;
};

struct cam_dc_t {
    cam_dc_tri_t *tris;   // with an area; top descending, then source
    int32_t count;
    double x0, y0;        // bucket grid origin
    double cell;          // bucket edge, mm
    int32_t nx, ny;
    int32_t *starts;      // nx * ny + 1 running offsets into entries
    int32_t *entries;     // per entry: index into tris * 4, + 1 in the triangle's first column,
                          // + 2 in its first row; in tris order within a bucket
    double box[6];        // lowest x, y, z, highest x, y, z
    int32_t *head;        // per bucket: the index of its highest triangle, INT32_MAX when empty
    int32_t *strip;       // per row of buckets, per run of CAM_DC_STRIP columns: the least head
    int32_t nstrips;      // runs per row
    int32_t *block;       // per CAM_DC_STRIP rows of buckets, per run of columns: the least strip
    double *tops;         // per triangle its top, packed: the query finds where its buckets stop
    cam_dc_fbox_t *fbox;  // per triangle its box and top in floats, rounded outward: judged before its record is read
    double span[2];       // widest triangle box in x and in y: no triangle reaches further from its buckets
};

// A solid ring of the tool above its cutting end: its lower face z above the tip.
struct cam_ring_t {
    double radius;
    double z;
};

// Clears dc and builds it; cell <= 0 chooses the bucket size. 1, or 0 with dc empty and the
// sentence in err.
int cam_dc_build(cam_dc_t *dc, const cam_mesh_t *mesh, char *err, size_t err_size, double cell);
void cam_dc_free(cam_dc_t *dc);
// Tip height of the cutter resting on the mesh at (x, y), or floor when nothing is higher.
double cam_dc_drop(const cam_dc_t *dc, const cam_cutter_t *c, double x, double y, double floor);
// The same; who gets the index into tris of the carrying triangle (flatter face on a tie), -1 for
// the floor.
double cam_dc_drop_who(const cam_dc_t *dc, const cam_cutter_t *c, double x, double y, double floor, int32_t *who);
// Tip height at which neither the cutter nor a ring touches; *hit (when given) 1 when a ring
// raised it.
double cam_dc_drop_with(const cam_dc_t *dc, const cam_cutter_t *c, const cam_ring_t *rings, int nrings,
                        uint8_t *hit, double x, double y, double floor);
// The same two, faster along a row of close points: near holds a triangle (an index into tris,
// or -1) that carried the cutter close by, and gets the one that carries it here (unchanged when
// the floor does). The heights are those of the plain drops.
double cam_dc_drop_near(const cam_dc_t *dc, const cam_cutter_t *c, double x, double y, double floor, int32_t *near);
double cam_dc_drop_with_near(const cam_dc_t *dc, const cam_cutter_t *c, const cam_ring_t *rings, int nrings,
                             uint8_t *hit, double x, double y, double floor, int32_t *near);
// Tip height of the cutter at (x, y) touching one triangle; -infinity when it cannot.
double cam_dc_tri(const cam_dc_tri_t *t, const cam_cutter_t *c, double x, double y);
