// World persistence: the machine's state kept between runs in one folder per machine (where the
// axes stood, the tool and its table, wear, the set-up and its cuts, temperatures, the clock, the
// probe calibration, the odometer). One world per process, held under a single-instance lock.
// Twin thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

// What could not be restored at open.
enum { WORLD_LOST_ALL = 1, WORLD_LOST_POS = 2, WORLD_LOST_TOOL = 4, WORLD_LOST_SETUP = 8, WORLD_LOST_CUTS = 16 };
// What the command line sets itself, so the world leaves it alone.
enum { WORLD_SKIP_POS = 1, WORLD_SKIP_TOOL = 2, WORLD_SKIP_WORK = 4 };

// The touch probe's calibration; lengths mm.
struct json_node;

struct probe_cal {
    double ball_d, r_eff, lobing, phase_deg, ring_d, max_dev;
    char when[40], by[64], model[16];
};

struct world_odo_t {
    double travel_mm[3], reversals[3];
    double spindle_h, on_h;
};

// Opens the world in dir (created when missing); reset removes what was saved first. Off
// seconds below 0: the time since the save. True when open, also when the saved state could
// not all be read (world_lost tells); false with the reason in err when the folder cannot be
// made or another process holds it.
bool world_open(const char *dir, bool reset, int skip, char *err, size_t size, double off_s);
// Saves (or removes, when discarded) and lets go of the folder. True when saved or removed, or
// when no world is open.
bool world_close(char *err, size_t size);
// Saves at once what the close would save, without letting go; the saved time becomes
// world_saved_at. False with the reason when no world is open or the save failed.
bool world_save_now(char *err, size_t size);
// From the real-time loop at every pass: saves after 2 s at rest when anything changed.
void world_autosave(bool at_rest, double wall_s);
void world_discard(void);

const char *world_dir(void);        // "" when none is open
const char *world_eeprom(void);     // null while no world is open
bool world_loaded(void);
const char *world_saved_at(void);   // "" when not loaded
double world_off_s(void);           // 0 when not loaded
int world_lost(const char **kept);  // the lost bits; kept: the name the saved file was kept as
// The names of the lost parts (bits 2, 4, 8, 16), translated and joined by ", ".
void world_lost_parts(int bits, char *out, size_t size);
// The run summary's "world" line; nothing while no world is open.
void world_summary(FILE *f);

bool world_in_use(const char *dir);       // another process holds its lock
const char *world_refused(void);          // the folder another process held at open, or ""
void world_refused_test(const char *text);

// "window.txt": this process and its window; 0 removes it.
bool world_window_note(unsigned long long window_id);
bool world_window_of(const char *dir, unsigned long *pid, unsigned long long *window_id);
const char *world_note(void);             // the note for the window, null when there is none

void world_probe_cal_set(const probe_cal *cal);   // null forgets it
bool world_probe_cal(probe_cal *out);
// Reads a calibration object's members into out; a missing "model" takes model_def.
void probe_cal_read(json_node *n, probe_cal *out, const char *model_def);
bool world_probe_cal(probe_cal *out);

// One step the physics executed on an axis (+1 or -1); the third argument is not used.
void world_odo_step(int axis, int dir, int unused);
// Seconds of spindle running time.
void world_odo_spindle(double s);
void world_odometer(world_odo_t *out);

// The input log's world lines, through the log's line writer; log_path (may be null) gets the
// workpiece beside it as "%s.stock". A replay offers each '#' line back: true when it was one.
void world_head(void (*line)(const char *text), const char *log_path);
bool world_head_line(const char *line, const char *log_path);

// The 64-bit FNV-1a variant of change hashes and lock names, continued from h (start with
// WORLD_HASH0).
constexpr uint64_t WORLD_HASH0 = 0x14650FB0739D0383ull;
uint64_t world_hash(const void *bytes, size_t n, uint64_t h);
