// The mesh readers' working set, shared by cam_mesh.cpp, cam_3mf.cpp and cam_gltf.cpp only:
// the triangle soup that every format appends to before the weld, and the 3 x 4 transforms.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "foundation/le.h"

enum { SOUP_MAX_V = 15000000, SOUP_MAX_T = 5000000, SOUP_MSG = 400 };

struct cam_soup_t {
    double *v;          // nv triples
    long nv, capv;
    int *t;             // nt triples into v
    long nt, capt;
    char msg[SOUP_MSG]; // the read's one failure sentence
    char notes[600];
};

// Appends a vertex (checked finite and within 1e12 mm); false with the message in s->msg.
bool soup_v(cam_soup_t *s, double x, double y, double z);
bool soup_t3(cam_soup_t *s, long a, long b, long c);
// Room for nv vertices and nt triangles in all (within the limits); false when memory is short.
bool soup_reserve(cam_soup_t *s, long nv, long nt);
// Appends a remark to 600-byte notes: "; " between remarks, dropped whole when it cannot start.
void mesh_note(char *notes, const char *text);
// Affine 3 x 4 transforms in row order; out = a . b (b applied first). out may alias neither.
void xf_mul(double out[12], const double a[12], const double b[12]);
double xf_det(const double a[12]);
void xf_identity(double out[12]);

// A little-endian 32-bit float, as STL and glTF store them.
inline float soup_f32(const uint8_t *p)
{
    uint32_t u = le32_get(p);
    float f;
    memcpy(&f, &u, 4);
    return f;
}

// The 3MF and glTF branches; true when the soup was filled, false with s->msg set.
bool tmf_read(const uint8_t *data, size_t len, cam_soup_t *s);
bool gl_read(const uint8_t *data, size_t len, bool glb, const char *dir, cam_soup_t *s);
