/*
 * Reports on standard error that a named part is not built, returning 2.
 */
#include "foundation/unbuilt.h"

#include <cstdio>

int unbuilt(const char *what)
{
    fprintf(stderr, "kr5sim: not built yet: %s\n", what);
    return 2;
}
