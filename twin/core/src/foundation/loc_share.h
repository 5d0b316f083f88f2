// What the number reader (loc_parse.cpp) takes from the locale state (loc.cpp); one module in
// two files, so nothing here is for other modules.
#pragma once

#include <cstddef>

#include "foundation/loc.h"

// The current unit of a kind (metric while the thread writes English); "mm" above 13.
const unit_def *loc_unit(unsigned int kind);

// The general number of an already displayed value in that unit: "%g" for a base unit, else
// fixed decimals without trailing zeros.
void loc_gnum(char *buf, size_t size, const unit_def *u, double shown);
