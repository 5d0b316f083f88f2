// Shape summaries: what an imported shape is at a glance (size, outlines and holes, area, sharp
// corners, the largest tool that fits, where it narrows, symmetry) as a record, JSON members, one
// line of text and a PNG picture.
#pragma once

#include <cstddef>
#include <cstdint>

#include "cam/cam_path.h"

struct cam_shape_t;
struct jb_buf;

struct cam_summary_t {
    cam_box_t bbox;
    int closed_outlines, open_paths;
    int regions, islands;   // loops of the shape's region with positive and negative area
    double area_mm2;
    double length_mm;
    int sharp_inner_corners;
    double sharpest_inner_corner[2];
    double min_inner_radius_mm;   // +infinity when no arc turns that way
    int sharp_outer_corners;
    double sharpest_outer_corner[2];
    double min_outer_radius_mm;
    double largest_tool_mm;
    double narrowest_mm;   // 0 when it never splits
    uint8_t left_right, top_bottom;
};

// 1, or 0 with a sentence in err when the region cannot be built.
int cam_shape_summary(const cam_shape_t *shape, cam_summary_t *s, char *err, size_t errn);
// Appends the members (no braces) to an object the caller writes around them.
void cam_summary_json(jb_buf *b, const cam_summary_t *s);
void cam_summary_text(const cam_summary_t *s, char *text, size_t size);
// A picture W pixels wide as PNG bytes the caller frees; title may be null. 0 when it cannot be made.
int cam_shape_png(const cam_shape_t *shape, const cam_summary_t *s, int width, const char *title, uint8_t **png,
                  size_t *len);
