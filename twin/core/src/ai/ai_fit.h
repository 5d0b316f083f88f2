// The fit report of a generated operation: its tolerance zone, where the path aims, the twin's
// estimate of the finishing pass's give and what size that leaves, the spring passes and why,
// and all of it said in plain words.
#pragma once

#include "ai/ai_remedy.h"
#include "cam/cam_gen.h"
#include "foundation/json.h"

// Appends ,"fit":{...}; reason may be null, feature is the feature's JSON (null allowed).
void put_fit(jb_buf *b, const gen_feat_t *op, const why_t *reason, const json_node *feature);
// 1 with the estimated sizes (first, second), the material left and the basis ("reamer",
// "spring", "deflection"); 0 without an estimate.
int fit_estimate(const gen_feat_t *op, double sizes[2], double *left, const char **basis);
