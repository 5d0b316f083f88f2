// Triangle meshes that the 3D CAM machines: the mesh record every mesh user shares, and the
// readers of STL, OBJ, 3MF and glTF/GLB that fill it with one welded mesh in millimetres.
#pragma once

#include <cstddef>

// A welded triangle mesh: vertices sorted by x, then y, then z, none twice; triangles in the
// file's corner order, none with two equal corners; arrays sized to their counts.
struct cam_mesh_t {
    double *vertices;    // nv triples, mm
    int nv;
    int *triangles;      // nt triples of vertex indices
    int nt;
    char notes[600];     // what the last read left out or assumed, "; " between remarks
};

void cam_mesh_init(cam_mesh_t *m);
void cam_mesh_free(cam_mesh_t *m);
// Reads a mesh from len bytes. kind: "stl", "obj", "3mf", "glb", "gltf", or null/empty to tell
// from the bytes. dir: the folder of the file the bytes came from (glTF buffers beside it), or
// null. scale multiplies STL and OBJ coordinates (not above 0: 1). 1, or 0 with m empty and the
// sentence in err.
int cam_mesh_read(const void *data, size_t len, const char *kind, const char *dir, cam_mesh_t *m,
                  char *err, double scale, size_t errn);
// Reads a file (1 GiB at most) through the import's file opening; the kind from its extension.
int cam_mesh_load(const char *path, cam_mesh_t *m, char *err, size_t errn, double scale);
// 1 when the name ends in a mesh extension (stl, obj, 3mf, glb, gltf; any case).
int cam_mesh_is_file(const char *name);
