// The machine scene: the design model's meshes sorted into the moving groups with their outline
// edges, the drag chains, cables and service loop from the machine archive's "viewer" section,
// and the numbers that turn machine positions (mm, Z up) into scene coordinates (metres).
#pragma once

#include <cstddef>
#include <cstdint>

// Groups, the unit by which parts move.
enum {
    SCENE_FIXED = 0,      // the frame, any top node of another name
    SCENE_Y_TABLE = 1,    // moves with Y
    SCENE_X_CARRIAGE = 2, // moves with X
    SCENE_Z_SLIDE = 3,    // moves with X and Z
    SCENE_BOX = 4,        // the control box, fixed
    SCENE_LOOSE = 5,      // cable routes tied to no axis
    SCENE_GROUPS = 6
};

// One per distinct (group, 8-bit sRGB colour), in the order first met.
struct scene_part_t {
    int32_t group;
    float color[3];        // linear
    int32_t fastener;      // the screws' dark finish
    float metalness, roughness;
    int32_t n_vertices, n_indices, n_edge_vertices;
    float *vertices;       // 6 a vertex: position (m, the group's frame), unit normal
    uint32_t *indices;     // triangles
    float *edges;          // 3 a vertex, in pairs: the outline's line segments
};

struct scene_tube_t {
    int32_t group;
    int32_t n_vertices, n_indices;
    float *vertices;       // 6 a vertex: position (m), unit normal
    uint32_t *indices;
};

struct scene_chain_t {
    double h, w, pitch, R, L, fixed, side, z, move, lift, fill;
    int32_t loop_sign;
    int32_t links;
    bool along_x;
};

struct scene_t {
    scene_part_t *parts;
    int32_t n_parts;
    float root[16];              // the root node's turn, row-major, no translation
    double x_centre, y_centre;   // mm
    double z_bottom;             // mm
    double table_top;            // mm, model frame, at z_up = 0
    double power_on[3];          // mm
    scene_chain_t chain_x, chain_y;
    scene_tube_t *tubes;
    int32_t n_tubes;
    scene_tube_t loop[3];        // the service loop at z_up 0, 40 and 80 mm
    int64_t triangles, edges;
    bool tool_found;
    float tool_centre[2];        // m, the Z slide's frame
    float tool_tip;              // m, the Z slide's frame, at z_up = 0
    double tool_length, tool_radius;   // mm
};

// Builds the scene from the GLB bytes (not kept) and the machine archive's text. False with a
// sentence in err; the scene is then empty.
bool scene_load(scene_t *s, const void *glb, size_t glb_len, const char *archive, char *err,
                size_t errlen);
void scene_free(scene_t *s);

// The six groups' offsets (x, y, z metres, model frame) at machine position pos (mm).
void scene_offsets(const scene_t *s, const double pos[3], float out[SCENE_GROUPS * 3]);
// The tool tip at machine position pos in the Y table's frame (metres).
void scene_tip_on_table(const scene_t *s, const double pos[3], float out[3]);
// One row-major 4x4 a link placing the unit link box; end = the moving end along the chain's
// axis (mm, model frame). Returns the links written.
int scene_chain_links(const scene_chain_t *c, float *out, double end);
// The service loop's vertices for z_up = Z - Z bottom (mm): loop[0].n_vertices x 6 floats.
void scene_loop_vertices(const scene_t *s, float *out, double z_up);
