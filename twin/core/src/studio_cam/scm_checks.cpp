// The checks of the job: the twin's set-up check, each operation's problems and the nest's order.
#include "studio_cam/scm_internal.h"

// No operation is refused before the generator's own checks are in.
bool op_bad(const scm_op_t *, char *msg) {
    if (msg) msg[0] = 0;
    return false;
}

// Nothing to take until the results of generation are held.
void checks_take(void) {}

// The parts in cutting order: those the layout placed first, in its order, then the rest by
// index. No layout is held yet, so the order is the parts' own.
int nest_order(bool, int out[SCM_PARTS]) {
    int n = 0;
    for (int p = 0; p < scm_c.nest.n_parts && p < SCM_PARTS; p++) out[n++] = p;
    return n;
}
