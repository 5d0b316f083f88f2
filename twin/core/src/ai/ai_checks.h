// Reading the twin's workpiece and controller for the tools: the workpiece's top at points, the
// machined workpiece against the shapes a CAM job meant to cut, the cut in one sentence, the grid
// made finer where the probe will touch a program's fits, and the controller's interpreter and
// planner at this moment.
#pragma once

#include <cstddef>

struct ai_call;
struct jb_buf;
struct json_node;
struct src;

// One point where the shapes of a job say how deep the workpiece should be cut.
struct ai_shape_pt {
    double x, y;      // program mm
    float depth;      // mm below the program's Z0, positive
    float wall;       // mm to the nearest wall of its shape
    char kind;        // 'i' cut down to depth, 'o' untouched, 's'/'v' a side as deep as its distance says
    float slope;      // depth per mm of sideways error ('s', 'v')
    float leave;      // mm that may stay ('s', 'v')
};

// The workpiece's top at each point (NaN where the twin gives no number); false unless the twin
// gave one top per point.
bool probe_tops(ai_call *c, const ai_shape_pt *pts, int count, double *tops);
// Its two halves: the request for the points, and the tops read from the twin's answer.
void probe_tops_request(jb_buf *b, const ai_shape_pt *pts, int count);
bool probe_tops_read(const json_node *answer, int count, double *tops);
// Adds the comparison's members to an open object and the sentence to msg (600 bytes); true when
// a gouge or material left was found. cell: the twin's grid in mm.
bool cut_check(const ai_shape_pt *pts, int count, const double *before, const double *after, jb_buf *b, char *msg,
               double cell);
// What was cut, in one sentence (at most 399 bytes, "" when nothing was); tool_d 0: no tool's width.
void shape_words(const json_node *cut_shape, char *out, double tool_d);

// {"t","state","line","line_text","modal","position","speed",["cut"],["offsets"],"planner":{...},
// "pause"}, or null when the twin does not answer.
void put_inspect(ai_call *c, jb_buf *b, const src *lines, bool detailed);
// Refines the twin's grid where the program's CAM job will probe its fits; writes the call's
// fits text and, with a builder, the regions. Never fails the call.
void fit_regions(ai_call *c, const char *program, jb_buf *b);
// The same for a job already read (null: none kept); the job stays the caller's.
void fit_regions_job(ai_call *c, const char *program, json_node *job, jb_buf *b);
void fit_detail_none(ai_call *c, jb_buf *b, const char *text);
