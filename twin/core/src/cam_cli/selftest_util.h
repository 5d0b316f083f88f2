// The CAM self-test's shared fixtures: a reader of G-code words, a line counter, a flattener of
// toolpaths, measures of nests and of PDF files, the generator's progress callback, the height
// fields of made-up parts, test meshes, and measures of what the 3D strategies left. None keeps
// state of its own; each allocates at most its result.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

struct cam_cutter_t;
struct cam_dc_t;
struct cam_lines3_t;
struct cam_mesh_t;
struct cam_nest_params_t;
struct cam_nest_part_t;
struct cam_nest_t;
struct cam_paths_t;
struct cam_shape_t;
struct cam_tp_t;

// ---- program text ------------------------------------------------------------------------------
// One program line's words outside comments: whether it has X or Y, Z, M6 and G53, and its last
// Z (not a number when none). Reads at most len bytes.
void words_of(const char *line, size_t len, uint8_t *has_xy, uint8_t *has_z, uint8_t *has_m6, uint8_t *has_g53,
              double *z);
// The lines that are the word, or begin with it and a blank; 0 for a null or empty text.
int count_lines(const char *text, const char *word);

// ---- toolpaths ---------------------------------------------------------------------------------
// src with its arcs as feed moves about 0.1 um from the circle, raw lines and comments left out;
// out is taken as uninitialised and left empty when memory runs out.
void tp_flat(const cam_tp_t *src, cam_tp_t *out);

// ---- nests -------------------------------------------------------------------------------------
// The largest overlap (mm2) of two placed copies grown by half the gap, and the farthest a copy
// reaches past the plate less its margin (mm, at least 0).
void nest_check(const cam_nest_part_t *parts, int nparts, const cam_nest_params_t *params, const cam_nest_t *nest,
                double *overlap, double *reach);

// ---- PDF files ---------------------------------------------------------------------------------
// 1 when the file's cross-reference table points every object at its "N 0 obj" line, with the
// number of objects; else 0.
int pdf_xref_ok(const void *bytes, size_t len, int *objects);

// ---- the generator's progress ------------------------------------------------------------------
struct job_progress_t {
    int calls;
    int cancel_at;                   // the feature index at which to cancel
    std::atomic<int32_t> *cancel;    // the generator's cancel flag; null never cancels
    char text[200];                  // "index/count op" of every call, ", " between them
};

// The generator's progress callback; user is a job_progress_t.
void job_progress(void *user, int index, int count, const char *op);

// ---- made-up parts: top heights in mm, -infinity outside the part ------------------------------
// A 24 x 16 pocket 6 deep about the origin with two ribs 1 wide at X2.5 and X7.5.
double ribs_h(double x, double y);
// A plate 120 x 70: a floor rising to a ridge, a leaning and a bowing wall, an elliptical pocket
// and a hole whose wall leans.
double if_top(double x, double y);
// A 16 x 12 boss with R3 corners, 10 degrees of draft and an R2 fillet down to the floor at -5.
double fillet_h(double x, double y);
// h, lowered by a V groove of the depth and half angle (degrees) along the segment.
double gr_cut(double h, double x, double y, double x0, double y0, double x1, double y1, double depth,
              double half_angle);
// A plate 120 x 70 with five V grooves and a strip carved to a ridge.
double gr_top(double x, double y);

// ---- test geometry -----------------------------------------------------------------------------
// Adds the closed rectangle (x0, 0) to (x1, h).
void rect(cam_paths_t *paths, double x0, double x1, double h);
// A hemisphere of radius 20 about the origin, n vertices round and `rings` rings down to Z 0,
// on a 60 x 60 plate. m is taken as uninitialised; false when out of memory.
bool dome_mesh(cam_mesh_t *m, int n, int rings);
// An n x n grid over X and Y from -20 to 20 at the heights h gives. As dome_mesh.
bool field_mesh(cam_mesh_t *m, double (*h)(double x, double y), int n);

// ---- what 3D toolpaths left --------------------------------------------------------------------
// The deepest a cutter (r > 0 a ball, else a flat end of radius -r) moving along tp reaches into
// the dome of dome_mesh grown by the allowance a (and under the plate's top); *past gets how far
// the cuts go outside the area {x0, y0, x1, y1}. -1e9 for a toolpath without moves.
double dome_into(const cam_tp_t *tp, const double area[4], double *past, double r, double a);
// The deepest a ball of radius r along the polylines reaches into a 10 x 10 x 5 boss on a plate;
// the nearest and farthest the samples under Z 0.05 stay from its walls (not a number when
// none), and the polylines' length. -1e9 without polylines.
double boss_into(const cam_lines3_t *lines, double *foot_min, double *foot_max, double *length, double r);
// Lowers the cells of a grid of 0.05 mm cells (cell 0, 0 centred on x0, y0) to a ball of radius
// r whose lowest point is at x, y, z.
void ball_at(float *grid, int cols, int rows, double x0, double y0, double r, double x, double y, double z);
// The most a ball's toolpath leaves over the best the ball can do on the mesh, measured normal to
// the surface inside the area; *gouge the deepest it cuts under the surface, where {x, y, slope}
// of the most left. 99 (and gouge 99) when the grids or the flattened toolpath cannot be had.
double ridge_left(const cam_tp_t *tp, const cam_dc_t *dc, const cam_cutter_t *ball, const double area[4],
                  double *gouge, double where[3]);

// ---- failure texts -----------------------------------------------------------------------------
// What went wrong in a check, one clause a failure; cut to what fits.
struct st_bad_t {
    char text[480];
    size_t len;
    bool empty() const { return len == 0; }
    const char *c_str() const { return text; }
    void clear() { text[0] = 0, len = 0; }
};
// Appends one clause (" what gave G want W;") to the detail.
void st_clause(st_bad_t *bad, const char *format, ...) __attribute__((format(printf, 2, 3)));

// A bounded text that a check's failures are appended to; bad is set by the first.
struct st_text_t {
    char text[1601];
    size_t len;
    size_t most;   // bytes kept; 0 keeps what fits
    bool bad;
};
st_text_t st_text(size_t most);
void st_add(st_text_t *t, const char *format, ...) __attribute__((format(printf, 2, 3)));

// ---- shapes ------------------------------------------------------------------------------------
// The import of a JSON spec text into shape (taken as uninitialised); 0 with "json: ..." or the
// import's sentence in err and the shape empty.
int shape_of(const char *json, cam_shape_t *shape, char *err, size_t errn);
