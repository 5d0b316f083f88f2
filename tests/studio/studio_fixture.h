// Apparatus for the studio model's tests: a snapshot builder that sets the twin's state fields by
// their JSON key paths, a recording bridge that keeps each command the model sends, in order, and
// a stepped clock behind plat_now.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "foundation/bridge.h"

// A snapshot as the twin's state reader leaves it before any member: overrides at 100 %.
// set() takes a key path ("job.running", "ctl.ov", "ctl.modal[0]", "job.example.busy"); setting a
// member of "cut", "spindle", "drives" or "shadow" marks that group present, as the reader does.
// An unknown path fails the test.
struct snap_builder {
    bridge_state_t s;
    snap_builder();
    snap_builder &set(const char *path, double value);
    snap_builder &set(const char *path, int value) { return set(path, (double)value); }
    snap_builder &set(const char *path, unsigned value) { return set(path, (double)value); }
    snap_builder &set(const char *path, const char *text);
    snap_builder &set(const char *path, std::initializer_list<double> values);
    const bridge_state_t *get() const { return &s; }
};

// A bridge command as the model sent it, its text copied.
struct recorded_cmd {
    bridge_cmd_t cmd;
    std::string text;
};

// Attaches the window bridge (once per process) and takes the commands queued since the last take.
std::vector<recorded_cmd> bridge_recorded(void);

// From the first call on, plat_now answers this clock instead of the system's; clock_off goes back.
void clock_set(double seconds);
void clock_step(double seconds);
void clock_off(void);

// Puts the model back where a test expects it: an empty program, a last snapshot that runs
// nothing, the settings at Engineer, light, not shop; with `forget` also no snapshot at all.
void studio_fresh(bool forget);
