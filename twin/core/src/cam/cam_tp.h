// The toolpath record: the moves every CAM strategy appends and the G-code writer turns into a
// program. While it stores them it keeps the tool's position, drops moves too short to matter,
// holds a rapid descent back until the tool stands over the place it goes down, counts cuts at an
// unknown place, sums the lengths, caps arc feeds and stamps each move with its tag.
#pragma once

#include <cstddef>
#include <cstdint>

struct cam_seg_t;

// Traces a move, and a program line, back to its cut.
struct cam_line_tag_t {
    float ap;           // depth of cut
    float ae;           // width of cut
    uint8_t cut;        // 0 clearing, 1 finishing, 2 floor
    uint16_t feature;   // from 1; 0 none
    uint16_t layer;     // from 1; 0 none
    float layer_z;
};

enum { CAM_MOVE_RAPID = 0, CAM_MOVE_FEED = 1, CAM_MOVE_ARC = 2, CAM_MOVE_LINE = 3, CAM_MOVE_COMMENT = 4 };
// Raw-line flags: the line changes the motion mode; it takes the machine somewhere unknown.
enum { CAM_LINE_MODE = 1, CAM_LINE_LOST = 2 };

struct cam_move_t {
    uint8_t kind;
    uint8_t cw;      // arc: G2, else G3
    uint8_t flags;   // raw line: CAM_LINE_MODE, CAM_LINE_LOST
    cam_line_tag_t tag;
    double x, y, z;   // end point; NaN: axis not given
    double cx, cy;    // arc centre, absolute
    double feed;      // mm/min; -1 for rapids and comments, a raw line's own feed or -1
    size_t text;      // offset into the text pool (raw lines and comments)
};

struct cam_tp_t {
    cam_move_t *moves;
    int32_t n;
    int32_t cap;
    char *text;   // NUL-terminated texts one after the other, reached by offset
    size_t text_len;
    size_t text_cap;
    uint8_t entry_kind;   // the feature's first entry: 'h' helix, 'r' ramp, 'p' plunge, 0 none
    float entry_d;
    float entry_angle;   // degrees
    float entry_feed;
    double pos[3];
    uint8_t known[3];
    uint8_t top;    // over an unknown place: every Z move is a descent
    uint8_t held;   // a pure-Z rapid descent waits for X and Y
    double held_z;
    double held_from;
    int32_t blind_moves;
    cam_line_tag_t tag;
    double feed_len;
    double rapid_len;
    double arc_accel;   // mm/s^2 capping arc feeds; 0 or less: no cap
    uint8_t failed;     // sticky: an allocation failed
};

void cam_tp_init(cam_tp_t *tp);
void cam_tp_free(cam_tp_t *tp);
void cam_tp_cuts(cam_tp_t *tp, int cut, double ap, double ae);
void cam_tp_floor(cam_tp_t *tp, double v);
void cam_tp_layer(cam_tp_t *tp, int index, double z);
void cam_tp_entry(cam_tp_t *tp, int kind, double d, double angle, double feed);
void cam_tp_top(cam_tp_t *tp, double z);
// NaN: axis unchanged.
void cam_tp_rapid(cam_tp_t *tp, double x, double y, double z);
void cam_tp_feed(cam_tp_t *tp, double x, double y, double z, double feed);
// From the current position to (x, y) about (cx, cy); a given z makes it a helix.
void cam_tp_arc(cam_tp_t *tp, int cw, double x, double y, double z, double cx, double cy, double feed);
void cam_tp_seg(cam_tp_t *tp, const cam_seg_t *seg, double z, double feed);
void cam_tp_comment(cam_tp_t *tp, const char *format, ...) __attribute__((format(printf, 2, 3)));
void cam_tp_line(cam_tp_t *tp, int flags, const char *format, double feed, ...)
    __attribute__((format(printf, 3, 5)));
// Slows feeds from move `first` on where the path bends inward (left), so that the cutting edge
// runs no more than `allow` times the set feed.
void cam_tp_inner_feeds(cam_tp_t *tp, int first, double r_clear, double r_finish, double feed, double allow);
