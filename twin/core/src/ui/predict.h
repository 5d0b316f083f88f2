// Run prediction: each run of a known program that starts on the real machine in shadow mode is
// also run flat out on a background twin set up like the machine.
#pragma once

#include <cstddef>
#include <cstdint>

struct predict_status_t {
    int32_t state;                // 0 off, 1 idle, 2 preparing, 3 running, 4 done, 5 failed
    double s, progress, real;
    char msg[240];
};

bool predict_set_file(const char *path, char *err, size_t errsz);
bool predict_on(void);
const char *predict_state_name(int32_t state);
void predict_status(predict_status_t *out);
void predict_run_start(const char *line);
void predict_run_missed(const char *line);
void predict_run_end(double real_s);
void predict_stop(void);
