// The stability lobe diagram of the tool in the spindle: the zeroth-order limit over the
// spindle's speeds, thirteen time-domain points and the operating point, for the last real cut
// when there was one, else for a full slot 1 mm deep. Simulation thread only.
#pragma once

#include <cstddef>

#include "ui/bridge.h"

// Fills the record; n_zoa 0 when no dynamics can be had.
void ui_lobes(bridge_lobes_t *lb);
// The browsers' "lobes" message of a record (malloc'd, *len its length); null when it has no
// points.
char *ui_lobes_json(const bridge_lobes_t *lb, size_t *len);
// Computes the diagram and sends it to every browser when it has points.
void ui_lobes_browsers(void);
