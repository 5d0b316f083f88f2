// Reading the twin's workpiece and controller for the tools: the controller's interpreter and
// planner at this moment.
#pragma once

struct ai_call;
struct jb_buf;
struct src;

// {"t","state","line","line_text","modal","position","speed",["cut"],["offsets"],"planner":{...},
// "pause"}, or null when the twin does not answer.
void put_inspect(ai_call *c, jb_buf *b, const src *lines, bool detailed);
// Refines the twin's grid where the program's CAM job will probe its fits; writes the call's
// fits text and, with a builder, the regions.
void fit_regions(ai_call *c, const char *program, jb_buf *b);
