// Shape library: named shapes kept as numbered versions in "_shapes" under the program store's
// folder, one folder per shape; outlines as paths JSON in "v%04d.json", meshes as a binary STL
// "v%04d.stl" beside their record. Versions only grow and are never rewritten.
#pragma once

#include <cstddef>

struct cam_mesh_t;
struct cam_shape_t;
struct jb_buf;
struct json_node;

// The library folder ("%s/_shapes" in the program store), created; false when it cannot be.
bool cam_store_root(char *buf, size_t size);
// "name@N" or "name vN" into the name and N (capped at 1,000,000); otherwise the whole text and 0.
void cam_store_ref(const char *ref, char *name, size_t size, int *version);
// The newest version of the unbroken run from 1; 0 when there is none.
int cam_store_last(const char *name);
// {"fill":...,"paths":[{"closed":...,"v":[[x,y,bulge],...]},...]}
void cam_store_paths_json(jb_buf *b, const cam_shape_t *shape);
// Fills shape (taken as uninitialised) from a "shape" node; false with the reason in err.
bool cam_store_paths_parse(json_node *node, cam_shape_t *shape, char *err, size_t errn);
// The version written, or the newest when it holds the same content (*same set); -1 with a
// sentence in err. spec, summary (a JSON object's text) and author may be null.
int cam_store_save(const char *name, const cam_shape_t *shape, json_node *spec, const char *summary,
                   const char *author, bool *same, char *path, size_t pathn, char *err, size_t errn);
int cam_store_save_mesh(const char *name, const cam_mesh_t *mesh, json_node *spec, const char *summary,
                        const char *author, bool *same, char *path, size_t pathn, char *err, size_t errn);
// version <= 0: the newest. The version loaded, or 0 with the record empty and a sentence in err.
int cam_store_load(const char *name, int version, cam_shape_t *shape, char *err, size_t errn);
bool cam_store_is_mesh(const char *name, int version);
int cam_store_load_mesh(const char *name, int version, cam_mesh_t *mesh, char *err, size_t errn);
// The library as a JSON array, newest first; the number of shapes.
int cam_store_list(jb_buf *b);
