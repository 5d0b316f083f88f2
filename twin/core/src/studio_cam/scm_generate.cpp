// Generating, simulating and the nest's layout as the page starts them.
#include <cstdlib>

#include "studio_cam/scm_internal.h"

// The nest as the layout would be asked for it; null when there is no nest to lay out or its
// holes do not read. The tool and set-up members come with the layout call itself.
char *lay_args(void) {
    if (!scm_c.nest.on || scm_c.nest.n_parts < 1) return nullptr;
    char *nest = nest_json_of(scm_c.ops, scm_c.n_ops, &scm_c.nest);
    if (nest && nest[0] && nest[1]) return nest;
    free(nest);
    return nullptr;
}

// No layout is held until the layout call is made.
bool lay_fresh(void) { return false; }

// The layout call is not made yet: nothing is started.
void lay_cycle(void) {}
