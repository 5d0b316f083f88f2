// Stand-in until the cycles are built: a cycle block passes its check, its words taken as used.
#include "kn_cycle.h"

#include "kn_ngc_read.h"

int kn_cycle_check(const kn_kernel *, ngc_block *b)
{
    for (const char *c = "EHIJKLPQR"; *c; c++) b->used |= NGC_W(*c);
    return 0;
}
