// The tool-tip trail and the playback track. Path samples arrive from the twin in bursts; the
// track keeps the recent ones and runs a display clock a little behind the twin's, giving the pose
// to draw each frame and the samples passed since the last frame. Those become trail points:
// coloured by the chosen quantity, merged along straight runs, limited in number, with the range
// of changed points kept for the renderer.
#pragma once

#include <cstdint>

struct scene_t;
struct path_sample_t;

// One path sample as the view keeps it.
struct pb_sample_t {
    double t;                // s
    double x, y, z;          // machine position, mm
    float feed;              // mm/min
    float force;             // N
    float chip;              // um
    float margin;            // chatter margin, above 1 chatters
    int32_t tag;             // source line in the low 21 bits, program tag above
};

struct pb_t {
    pb_sample_t *samples;
    int32_t count, capacity;
    int32_t segment;         // the sample at or before the display time
    int32_t reported;        // the last sample handed out by pb_passed; -1 at the start
    double twin_time;        // s
    double speed;            // playback speed
    double display_time;     // s
    double last_frame;       // s, the window's clock
    bool started;            // the display clock has been set
    bool nomem;              // growth failed: noted once, the samples that did not fit dropped
};

void pb_reset(pb_t *pb);
void pb_free(pb_t *pb);
void pb_push(pb_t *pb, const path_sample_t *p);
// The twin's position (mm), time and playback speed (kept unless above 0).
void pb_clock(pb_t *pb, const double pos[3], double twin_time, double speed);
// Advances the display clock to `now` (the window's clock, s) and writes the pose to draw (mm);
// false when the track is empty.
bool pb_pose(pb_t *pb, double pos[3], double now);
// The samples the display clock passed since the previous call, consecutive from *first.
int pb_passed(pb_t *pb, const pb_sample_t **first);

enum { TRAIL_PLAIN, TRAIL_FEED, TRAIL_FORCE, TRAIL_CHIP, TRAIL_MARGIN, TRAIL_LINE };

struct trail_t {
    float *pos;              // 3 a point, metres in the Y table's frame
    float *col;              // 3 a point, linear rgb
    float *val;              // 4 a point: feed, force, chip thickness, chatter margin
    uint32_t *tags;
    int32_t count, capacity;
    int32_t dirty_first, dirty_last;   // changed since the last upload; empty when last < first
    double run_start[3], run_dir[3];   // mm; the straight run the last point lies on
    double last[3];                    // mm
    float last_val[4];
    uint32_t last_tag;
    bool has_last, run_known;
    int32_t mode;            // TRAIL_*
    // The program tag of the current program: what its tags carry above bit 21, which is
    // (program version mod 2047) + 1. Points of other programs are grey in line mode.
    uint32_t prog_tag;
    float scale[3];          // feed, force, chip thickness: they only grow
    bool recolor;            // a scale grew under its mode: recolour all before the next upload
    bool nomem;              // growth failed: noted once, the points that did not fit dropped
};

void trail_add(trail_t *tr, const scene_t *s, const pb_sample_t *p);
void trail_set(trail_t *tr, const scene_t *s, int32_t i, const double pos[3], const float val[4], uint32_t tag);
void trail_color(const trail_t *tr, const float val[4], uint32_t tag, float out[3]);
void trail_recolor(trail_t *tr);
void trail_clear(trail_t *tr);
void trail_free(trail_t *tr);
// The most points a trail holds: FERROWVALE_TRAIL_MAX (1,000 .. 2,000,000), read once.
int32_t trail_limit(void);
