// The probe job a cycle hands the probing library, built from the tool's arguments, the machine's
// state frame and the twin's summary, in machine coordinates; and the named checks a dry run
// reports instead of stopping at the first fault.
#pragma once

#include <cstddef>

#include "foundation/json.h"

struct ai_call;

// A dry run's checks: "shadow", "probe" and "machine" in first, "safe_z" and "depth" in second,
// and what the plan needs to say where a machine that is not homed will be.
struct probe_checks {
    jb_buf first, second;
    bool not_homed;
    bool shift_used;              // planned where homing will put the machine
    double shift[3];
    char shift_from[3][12];       // "measured", "archive" or "homed"
};

void probe_checks_free(probe_checks *k);
// Appends {"key":name,"level":level,"text":text[,data]} with a comma before all but the first;
// data: JSON members without the leading comma, or empty.
void check_add(jb_buf *b, const char *name, const char *level, const char *text, const char *data);
// Builds the probe job of a cycle (PROBE_EDGE .. PROBE_CALIBRATE) into job and the probe's ball
// diameter into ball_d; 1 on success. Without checks (a real run) the first fault is the message
// and 0; with checks (a dry run) the readiness, depth and safe-height faults become checks, and
// only the faults that leave no job return 0.
int probe_job_of(ai_call *c, int cycle, const json_node *frame, const json_node *summary, jb_buf *job, double *ball_d,
                 char *msg, size_t size, probe_checks *checks);
