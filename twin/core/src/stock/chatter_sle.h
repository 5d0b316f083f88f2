// Surface location error: where a stable cut leaves the wall, from the tool's steady forced
// vibration at the instants a tooth passes the entry and exit angles.
#pragma once

#include <cstdint>

#include "stock/chatter.h"

// A request quantised: equal keys give equal answers.
struct sle_key_t {
    int64_t v[20];
};

// The key of a request; false for N, rpm or ap not positive.
bool chatter_sle_key(const chatter_model_t *model, int N, const double dir[2], sle_key_t *key, double rpm,
                     double pst, double pex, double Kt, double Kr, double ap, double fz);
// out: the errors (µm) at pst and pex; false when the cut chatters, has not settled or the
// arguments are unusable. Any number of threads may run it at once.
bool chatter_sle_compute(const chatter_model_t *model, int N, const double dir[2], double out[2], double rpm,
                         double pst, double pex, double Kt, double Kr, double ap, double fz);
// The same behind a memo of the last 8 requests; out untouched on a fresh failure. One thread.
bool chatter_sle(const chatter_model_t *model, int N, const double dir[2], double out[2], double rpm, double pst,
                 double pex, double Kt, double Kr, double ap, double fz);
// One request of a batch and its answer.
struct sle_req_t {
    chatter_model_t model;
    int32_t N;
    double dir[2], rpm, pst, pex, Kt, Kr, ap, fz;
    double out[2];   // as chatter_sle_compute fills it when ok
    bool ok;
};
// Several requests side by side in vector lanes, each answered exactly as chatter_sle_compute
// answers it alone. Any number of threads may run it at once.
void chatter_sle_compute_many(sle_req_t *const *reqs, int n);
