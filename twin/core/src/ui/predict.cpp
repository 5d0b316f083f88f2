// Run prediction. Stand-in until the background twin's worker exists: no file is ever set, so
// prediction is off and every call does nothing.
#include "ui/predict.h"

#include <cstdio>
#include <cstring>

bool predict_set_file(const char *, char *err, size_t errsz)
{
    snprintf(err, errsz, "not built yet: run prediction");
    return false;
}

bool predict_on(void) { return false; }

const char *predict_state_name(int32_t state)
{
    static const char *const names[] = {"off", "idle", "preparing", "running", "done", "failed"};
    return state >= 0 && state <= 5 ? names[state] : "?";
}

void predict_status(predict_status_t *out) { memset(out, 0, sizeof *out); }
void predict_run_start(const char *) {}
void predict_run_missed(const char *) {}
void predict_run_end(double) {}
void predict_stop(void) {}
