// Stand-in until splines are built: a spline block passes its check, its words taken as used.
#include "kn_spline.h"

#include "kn_ngc_read.h"

int kn_spline_check(const kn_kernel *, ngc_block *b)
{
    for (const char *c = "IJPQ"; *c; c++) b->used |= NGC_W(*c);
    return 0;
}
