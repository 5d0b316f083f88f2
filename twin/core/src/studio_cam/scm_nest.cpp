// The nest's form: its plate, gaps, depth and tabs.
#include "studio_cam/scm_internal.h"

// The nest row has no fields yet.
void nest_fields(void) {}
