// Run prediction: with a program file known in advance, each run of it that starts on the real
// machine in shadow mode also runs flat out on a background twin set up like the machine; its
// run time is the prediction. The calls below run on the simulation thread; the background run
// has a worker thread of its own.
#pragma once

#include <cstddef>
#include <cstdint>

#include "foundation/bridge.h"

struct ai_twin;
struct json_node;

enum { PREDICT_OFF = 0, PREDICT_IDLE, PREDICT_PREPARING, PREDICT_RUNNING, PREDICT_DONE, PREDICT_FAILED };

struct predict_status_t {
    int32_t state;
    double s;                 // the predicted run time
    double progress;          // the background run's virtual time so far
    double real;              // the real run's time
    char msg[240];
};

// The assistant's twin client, which sits in a layer above this one; filled at run set-up.
struct predict_twin_hooks {
    ai_twin *(*start_nvs)(const char *level, const char *nvs, char *err, size_t size);
    json_node *(*request)(ai_twin *t, const char *line, char *err, size_t size, double limit_s);
    double (*time)(const ai_twin *t);
    void (*close)(ai_twin *t);
};
extern predict_twin_hooks predict_hook;

bool predict_set_file(const char *path, char *err, size_t size);
bool predict_on(void);
const char *predict_state_name(int32_t state);
void predict_status(predict_status_t *out);
void predict_run_start(const char *line);
void predict_run_missed(const char *line);
void predict_run_end(double real_s);
void predict_stop(void);
void predict_fill(bridge_state_t *s);      // the state record's prediction group
// The line as runs are recognised by: before ";" or a line end, upper case, without blanks and
// comments, at most 159 characters.
void predict_canonical(const char *line, char *out, size_t size);
