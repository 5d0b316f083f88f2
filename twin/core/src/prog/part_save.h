// Part save and load: records the part the twin just made in the part library, and sets such a
// part up again (blank, tools, work zero, program) after checking it would be the same part.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

struct jb_buf;
struct json_node;

// What saving and loading need of the layers above.
struct part_hooks {
    bool (*program_zero)(double zero[3]);      // the program zero in machine coordinates
    char *(*scene_text)(int max_cells);        // the workpiece scene JSON (caller frees), or null
    // The top view of a scene as Base64 PNG text appended to png; false with a message.
    bool (*draw)(const char *label, json_node *scene, jb_buf *png, char *msg, size_t size);
    void (*summary)(FILE *f, double wall_s);   // the run summary
    // Hands a part to the example loader; on true it owns text (malloc'd).
    bool (*load)(const char *title, const char *setup_cmd, const char *tool, const char *table_json,
                 const char *program, char *text, double rot, int wcs, const double zero[3], char *msg,
                 size_t size);
};
extern part_hooks part_hook;

void sha_hex(const void *bytes, size_t len, char out[65]);
// The mesh step for a blank of half-extents u, v with cells of c mm.
double part_mesh_step(double c, double u, double v);
// The first of G54 .. G59.3 in the text outside comments: 0 .. 8, or -1.
int part_text_wcs(const char *text);
// The tools 2 .. 99 the text calls (outside comments) that have_tool(n) denies, as "T3, T12".
void part_missing_tools(const char *text, bool (*have_tool)(int n, void *user), void *user, char *out,
                        size_t size);

bool part_save(json_node *req, jb_buf *answer, char *msg, size_t size);
bool part_load(const char *id, bool force, jb_buf *answer, bool *refused, char *msg, size_t size);
