// Lockstep API: the publishers' side of its data stream.
#pragma once

#include "ui/bridge.h"

bool api_active(void);         // a lockstep client owns the clock
bool api_wants_data(void);     // some client takes lines, samples or curves
void api_line(const char *text);
void api_sample(const path_sample_t *p);
void api_curve(const curve_row_t *r);
void api_curve_patch(double t, double value);
