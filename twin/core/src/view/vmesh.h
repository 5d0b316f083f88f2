// Coloured vertex meshes built at run time (workpiece tiles, fixtures, handles, the tool): the
// record and its growth, the primitives that append shapes to it, and the view's colour helpers.
// Positions given to the primitives are machine millimetres; they land in the Y table's frame
// (metres) by the same conversion as scene_tip_on_table.
#pragma once

#include <cstdint>

struct scene_t;

// Owned by its user, zero-initialised; the arrays only grow.
struct vmesh_t {
    float *vertices;        // 9 a vertex: position (m), normal, linear colour
    uint32_t *indices;      // three a triangle
    int32_t n_vertices, n_indices;
    uint32_t version;       // vertex data changed: the renderer rewrites its vertex buffer
    uint32_t generation;    // rebuilt: the renderer re-makes both buffers
    int64_t vcap;           // floats
    int64_t icap;           // indices
    // Vertices [dirty_lo, dirty_hi) that no longer match what they show since the mesh was last
    // built; empty when dirty_hi <= dirty_lo. The workpiece tiles mark the top corners of the
    // cells that changed, and clear the range when they rebuild.
    int32_t dirty_lo, dirty_hi;
};

enum { VMESH_FLOATS = 9 };

void vmesh_begin(vmesh_t *m);   // empties the mesh, keeping its arrays
void vmesh_end(vmesh_t *m);     // version and generation + 1
void vmesh_free(vmesh_t *m);

// Room for that many vertices and indices in all; false (the mesh untouched) when memory runs out.
bool mesh_room(vmesh_t *m, int64_t vertices, int64_t indices);

// One vertex at index i of a vertex array: position (mm) turned into the table frame, the normal
// made unit length (left as given when zero), colour linear.
void put_vertex(float *v, const scene_t *s, int64_t i, const float col[3], double x, double y, double z, double nx,
                double ny, double nz);
// Four corners (mm) given counter-clockwise seen from the side the normal points to; nothing is
// appended when room cannot be made.
void quad(vmesh_t *m, const scene_t *s, const double p[4][3], const float col[3], double nx, double ny, double nz);

// The primitives take sRGB colours (0..1) and store them made linear with the 0.35 factor.
void vmesh_box(vmesh_t *m, const scene_t *s, const float srgb[3], double cx, double cy, double hx, double hy,
               double turn, double z0, double z1);
void vmesh_cyl(vmesh_t *m, const scene_t *s, const float srgb[3], int sides, double cx, double cy, double r_out,
               double r_in, double z0, double z1, double start);
void vmesh_rod(vmesh_t *m, const scene_t *s, const float srgb[3], double cx, double cy, double dir, double length,
               double radius, double z);

// sRGB to linear times 0.35, the display colour of coloured meshes.
void vmesh_linear(const float srgb[3], float out[3]);
// sRGB to linear.
void srgb3(float out[3], double r, double g, double b);
// The turbo scale at x (0..1, clamped; NaN gives its first stop), linear.
void scene_turbo(float out[3], double x);
// One colour a program line, linear.
void scene_line_color(uint32_t line, float out[3]);
