// Triangle meshes that the 3D CAM machines: the mesh record every mesh user shares, and the
// readers of STL, OBJ, 3MF and glTF/GLB that fill it with one welded mesh in millimetres.
#pragma once

#include <cstddef>
#include <cstdint>

struct jb_buf;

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

// What arrived: box, area, signed volume (positive for outward corner order), the edges used by
// one triangle only or badly (-1 when not counted), and the area facing down above the base.
struct cam_mesh_info_t {
    double min[3];
    double max[3];
    double area;
    double volume;
    int open_edges;
    int bad_edges;
    bool closed;
    double down;
};

void cam_mesh_info(const cam_mesh_t *m, cam_mesh_info_t *info);
// Appends the summary's members to a JSON object the caller has opened.
void cam_mesh_summary_json(jb_buf *b, const cam_mesh_t *m, const cam_mesh_info_t *info);
// One line: size, box in Z, closed or open, and what faces down.
void cam_mesh_summary_text(const cam_mesh_t *m, const cam_mesh_info_t *info, char *text, size_t size);
// A binary STL of the mesh (84 + 50 bytes a triangle), the caller's to free; null and 0 when
// memory runs out.
uint8_t *cam_mesh_stl(const cam_mesh_t *m, size_t *len);
// A shaded isometric preview as PNG bytes (the caller frees them); 0 when the mesh has no
// vertices or the picture cannot be made.
int cam_mesh_png(const cam_mesh_t *m, int width, const char *caption, uint8_t **png, size_t *len);

struct json_node;

// Reads the mesh file an import specification names and places it (cam_mesh_place). m is taken
// as uninitialised; 1, or 0 with m empty and one sentence, ending with an example, in err.
int cam_mesh_import(json_node *spec, cam_mesh_t *m, char *err, size_t errn);
// Applies "up", the size, "rotate", "mirror" and the position of a specification, in this
// order. 0 with a message leaves the mesh partly moved; the caller frees it.
int cam_mesh_place(cam_mesh_t *m, json_node *spec, char *err, size_t errn);
// Every vertex through the 3 x 4 transform (rows); a mirroring one (negative determinant) swaps
// the second and third corner of every triangle, so outward faces stay outward. The determinant.
double cam_mesh_transform(cam_mesh_t *m, const double xf[12]);
// The smallest and largest x, y and z; all 0 for a mesh without vertices.
void box_of(const cam_mesh_t *m, double min[3], double max[3]);
