// The G-code writer: a toolpath record as a program for the KR-5's Grbl-style controller, with a
// line map that traces every program line to its feature, layer and kind of cut.
#pragma once

#include <cstdint>

#include "cam/cam_tp.h"

// The longest line the controller takes, without its end of line.
enum { CAM_POST_LINE_MAX = 255 };

// The program text ("" for an empty record) and one tag per line in *map, *count lines; the caller
// frees both. Null, no map and a count of 0 when out of memory, when the record failed, or when a
// line would be longer than the controller takes: then too_long (when given) gets that line's
// number from 1 and its length.
char *cam_post_grbl(const cam_tp_t *tp, cam_line_tag_t **map, int32_t *count, int32_t too_long[2] = nullptr);
